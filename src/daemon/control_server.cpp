#include "daemon/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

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
#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "common/unique_fd.hpp"
#include "daemon/dispatch.hpp"
#include "common/text.hpp"
#include "common/use_tuple.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using local = asio::local::stream_protocol;
using common::Error;

const auto& log() { return common::logger_once<"kestovarn::node_daemon::control_server">(); }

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
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), common::use_tuple);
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

// `waiting` is held until the request line is in; the listener closes the oldest waiting
// connection when too many are, and that one ends without an answer or a log line.
template <class Socket>
asio::awaitable<void> handle_node_control_connection(Socket socket, StatePtr state,
                                                     transport::PendingHandshakes::Slot waiting) {
    try {
        // A client that resets mid-line ends the handler at once, with the reset as its cause.
        auto line = co_await common::with_deadline(read_request_line(socket), control_read_timeout,
                                                   "control request timed out");
        if (!waiting.release()) co_return;
        auto answer = co_await answer_control_line(state, std::move(line));
        if (!answer) throw Error("invalid utf-8 control request");
        co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
    } catch (const std::exception& e) {
        if (waiting.release()) log()->warn("node control request failed error={}", common::error_chain(e).front());
    }
}

// The answer itself, with the shutdown flagged once it is written.
template <class Socket>
asio::awaitable<void> serve_connection(Socket socket, StatePtr state, transport::PendingHandshakes::Slot waiting) {
    co_await handle_node_control_connection(std::move(socket), state, std::move(waiting));
    if (state->shutting_down.load() && !state->shutdown_reply_written.exchange(true))
        state->shutdown_reply_notify.notify_all();
}

bool peer_is_owner_or_root(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// Who is on the other end, for the warning about waiting connections.
template <class Socket>
std::string peer_text(Socket& socket) {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<typename Socket::protocol_type, tcp>) {
        const auto peer = socket.remote_endpoint(ec);
        if (!ec) return common::endpoint_text(peer);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        return fmt::format("pid {} uid {}", cred.pid, cred.uid);
    return "an unknown peer";
}

// Accept errors that say the process is short of descriptors or memory for now are
// waited out like on the peer listeners; any other ends the listener.
template <class Acceptor>
asio::awaitable<void> accept_loop(Acceptor& acceptor, StatePtr state, bool check_peer_uid,
                                  std::shared_ptr<transport::PendingHandshakes> waiting) {
    auto ex = co_await asio::this_coro::executor;
    std::chrono::steady_clock::duration pause = transport::accept_retry_first;
    for (;;) {
        if (state->shutting_down.load()) co_return;
        auto r = co_await (acceptor.async_accept(asio::make_strand(ex), common::use_tuple) ||
                           wait_for_daemon_shutdown(state));
        if (r.index() == 1) co_return;
        auto [ec, socket] = std::get<0>(std::move(r));
        if (ec) {
            if (!transport::is_transient_accept_error(ec)) transport::throw_io_error(ec);
            log()->warn("accepting node control connections failed, trying again in {} ms: {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), transport::io_error_text(ec));
            asio::steady_timer timer(ex, pause);
            auto waited = co_await (timer.async_wait(common::use_tuple) ||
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
        // The descriptor stays open while its slot is held, so the shutdown hits this one.
        const int fd = socket.native_handle();
        auto slot = waiting->try_enter(peer_text(socket), [fd] { ::shutdown(fd, SHUT_RDWR); });
        if (!slot) continue;
        auto socket_ex = socket.get_executor();
        asio::co_spawn(socket_ex, serve_connection(std::move(socket), state, std::move(*slot)), asio::detached);
    }
}

// Whether some process accepts connections on the socket file at `path` (a full backlog
// counts as accepting); a refused or failed connect means the file is stale.
bool socket_answers(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    const common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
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
        const bool socket_file = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        if (socket_file && socket_answers(path))
            throw Error(fmt::format("a node daemon is already answering at unix://{}", path));
        if (socket_file && ::unlink(path.c_str()) != 0) {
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
        common::rethrow_with_class(common::FailureClass::bind_failed,
                                   fmt::format("failed to bind unix control socket {}", path));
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
    const auto cmd = request.cmd;
    try {
        co_return co_await dispatch_node_request(state, std::move(request));
    } catch (const std::exception& e) {
        // The whole chain: the outermost message alone rarely says why (a time-out, a
        // refusal, an answer too large).
        const auto error = common::error_line(e);
        log()->warn("node control request failed cmd={} error=\"{}\"", cmd, error);
        co_return write_node_error_response("request_failed", error);
    }
}

ControlListener bind_node_control_listener(const asio::any_io_executor& ex, const ControlEndpoint& endpoint) {
    if (const auto* address = std::get_if<tcp::endpoint>(&endpoint))
        return {transport::bind_listener(ex, *address, "failed to bind TCP control listener"), false};
    const auto& path = std::get<control::UnixSocketPath>(endpoint).path;
    return {bind_unix(ex, path), !path.empty() && path.front() == '\0'};
}

asio::awaitable<void> serve_node_control_listener(ControlListener listener, StatePtr state) {
    const auto display = control_display(*state);
    // Connections that have not sent their request line yet: the peer listeners' cap, but
    // over it the oldest is closed, so the owner's request always gets in.
    auto waiting = transport::PendingHandshakes::make("node control listener " + display);
    log()->info("node control listener ready endpoint={}", display);
    co_await std::visit(
        [&](auto& acceptor) { return accept_loop(acceptor, state, listener.check_peer_uid, waiting); },
        listener.acceptor);
}

}  // namespace kestovarn::daemon
