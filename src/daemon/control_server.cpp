#include "daemon/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "daemon/dispatch.hpp"
#include "common/text.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using local = asio::local::stream_protocol;
using common::Error;

const auto& log() {
    static const auto logger = common::logger("kestovarn::node_daemon::control_server");
    return logger;
}

// Same time for every token of the right length.
bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

NodeRequest text_request(std::string_view trimmed) {
    NodeRequest request;
    if (trimmed.empty()) return NodeRequest::make("status");
    const auto words = common::split_unicode_space(trimmed);
    request.cmd = std::string(words.at(0));
    if (words.size() > 1) request.profile = std::string(words[1]);
    return request;
}

// Reads up to the first newline (or the end of the stream), at most control_line_max + 1 bytes.
template <class Socket>
asio::awaitable<std::string> read_request_line(Socket& socket) {
    std::string line;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        const std::string_view chunk(buf, n);
        const auto nl = chunk.find('\n');
        line.append(chunk.substr(0, nl == std::string_view::npos ? n : nl + 1));
        if (line.size() > control_line_max) {
            line.resize(control_line_max + 1);
            co_return line;
        }
        if (nl != std::string_view::npos || ec == asio::error::eof) co_return line;
        if (ec) common::throw_io_error(ec);
    }
}

template <class Socket>
asio::awaitable<void> handle_node_control_connection(Socket socket, StatePtr state) {
    try {
        asio::steady_timer deadline(co_await asio::this_coro::executor, control_read_timeout);
        auto read = co_await (read_request_line(socket) || deadline.async_wait(asio::use_awaitable));
        if (read.index() == 1) throw Error("control request timed out");
        auto line = std::get<0>(std::move(read));
        auto answer = co_await answer_control_line(state, std::move(line));
        if (!answer) throw Error("invalid utf-8 control request");
        co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
    } catch (const std::exception& e) {
        log()->warn("node control request failed error={}", e.what());
    }
}

// The answer itself, with the shutdown flagged once it is written.
template <class Socket>
asio::awaitable<void> serve_connection(Socket socket, StatePtr state) {
    co_await handle_node_control_connection(std::move(socket), state);
    if (state->shutting_down.load() && !state->shutdown_reply_written.exchange(true))
        state->shutdown_reply_notify.notify_all();
}

bool peer_is_owner_or_root(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// Accept errors that say the process is short of descriptors or memory for now are
// waited out like on the peer listeners; any other ends the listener.
template <class Acceptor>
asio::awaitable<void> accept_loop(Acceptor& acceptor, StatePtr state, bool check_peer_uid) {
    auto ex = co_await asio::this_coro::executor;
    std::chrono::steady_clock::duration pause = transport::accept_retry_first;
    for (;;) {
        if (state->shutting_down.load()) co_return;
        auto r = co_await (acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable)) ||
                           wait_for_daemon_shutdown(state));
        if (r.index() == 1) co_return;
        auto [ec, socket] = std::get<0>(std::move(r));
        if (ec) {
            if (!transport::is_transient_accept_error(ec)) transport::throw_io_error(ec);
            log()->warn("accepting node control connections failed, trying again in {} ms: {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), transport::io_error_text(ec));
            asio::steady_timer timer(ex, pause);
            auto waited = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                    wait_for_daemon_shutdown(state));
            if (waited.index() == 1) co_return;
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, transport::accept_retry_max);
            continue;
        }
        pause = transport::accept_retry_first;
        if (check_peer_uid && !peer_is_owner_or_root(socket.native_handle())) {
            log()->warn("node control request failed error=peer is neither the daemon's user nor root");
            continue;
        }
        auto socket_ex = socket.get_executor();
        asio::co_spawn(socket_ex, serve_connection(std::move(socket), state), asio::detached);
    }
}

local::acceptor bind_unix(const asio::any_io_executor& ex, const std::string& path) {
    const bool abstract = !path.empty() && path.front() == '\0';
    if (!abstract) {
        const std::filesystem::path p(path);
        if (p.has_filename() || p.filename() == "." || p.filename() == "..") {
            const auto parent = p.parent_path();
            if (!parent.empty()) {
                std::error_code ec;
                std::filesystem::create_directories(parent, ec);
                if (ec)
                    common::with_context(fmt::format("failed to create control socket dir {}", parent.string()),
                                         [&] { throw std::system_error(ec); });
            }
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0) {
            const int err = errno;
            common::with_context(fmt::format("failed to remove stale control socket {}", path),
                                 [&] { throw std::system_error(err, std::system_category()); });
        }
    }
    try {
        if (path.size() >= 108) {
            if (abstract) throw Error("abstract socket name must be shorter than SUN_LEN");
            throw std::system_error(ENAMETOOLONG, std::system_category());
        }
        local::acceptor acceptor(ex);
        acceptor.open();
        acceptor.bind(local::endpoint(path));
        // Only the owner (and root) may connect; the mode is set before anyone can.
        if (!abstract && ::chmod(path.c_str(), 0600) != 0) throw std::system_error(errno, std::system_category());
        acceptor.listen();
        return acceptor;
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to bind unix control socket {}", path));
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> answer_control_line(StatePtr state, std::string line) {
    if (line.size() > control_line_max) co_return write_node_error_response("bad_request", "control request too large");
    if (!common::is_valid_utf8(line)) co_return std::nullopt;
    const auto trimmed = common::trim_unicode_space(line);
    NodeRequest request;
    if (!trimmed.empty() && trimmed.front() == '{') {
        try {
            request = NodeRequest::deserialize(trimmed);
        } catch (const std::exception&) {
            co_return write_node_error_response("bad_request", "failed to parse node JSON request");
        }
        if (request.api_version && *request.api_version > control_api_version)
            co_return write_node_error_response(
                "bad_request", fmt::format("unsupported node control api_version {}", *request.api_version));
    } else {
        request = text_request(trimmed);
    }
    if (const auto token = state->token()) {
        if (!request.auth_token) co_return write_node_error_response("unauthorized", "node control token is required");
        if (!tokens_equal(*request.auth_token, *token))
            co_return write_node_error_response("unauthorized", "invalid node control token");
    }
    try {
        co_return co_await dispatch_node_request(state, std::move(request));
    } catch (const std::exception& e) {
        co_return write_node_error_response("request_failed", e.what());
    }
}

asio::awaitable<void> serve_node_control_listener(ControlEndpoint endpoint, StatePtr state) {
    auto ex = co_await asio::this_coro::executor;
    const auto display = proxy::format_control_endpoint(endpoint);
    if (const auto* address = std::get_if<tcp::endpoint>(&endpoint)) {
        auto acceptor = transport::bind_listener(ex, *address, "failed to bind TCP control listener");
        log()->info("node control listener ready endpoint={}", display);
        co_await accept_loop(acceptor, state, false);
    } else {
        const auto& path = std::get<proxy::UnixSocketPath>(endpoint).path;
        auto acceptor = bind_unix(ex, path);
        log()->info("node control listener ready endpoint={}", display);
        co_await accept_loop(acceptor, state, !path.empty() && path.front() == '\0');
    }
}

}  // namespace kestovarn::daemon
