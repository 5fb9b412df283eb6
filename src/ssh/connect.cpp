#include "ssh/channel_ops.hpp"
#include "ssh/session_core.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "common/use_tuple.hpp"
#include "ssh/auth.hpp"
#include "ssh/host_key.hpp"
#include "ssh/text.hpp"
#include "transport/io_error.hpp"

// Connecting: TCP with a deadline, the SSH handshake and host-key decision, login, and
// jump chains where each hop runs over a direct-tcpip channel of the one before.
namespace kestovarn::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t relay_buffer_size = 64 * 1024;  // bytes per direction of a jump relay

// Resolves and connects within the hop's connect time-out; returns the socket's descriptor.
asio::awaitable<int> tcp_connect(const SshOptions& hop) {
    auto ex = co_await asio::this_coro::executor;
    auto secs = step_secs(hop);
    asio::steady_timer timer(ex, deadline_after(secs));
    asio::ip::tcp::resolver resolver(ex);
    auto resolved = co_await (resolver.async_resolve(hop.host_name, std::to_string(hop.port),
                                                     common::use_tuple) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) throw common::Error(format_msg(msg::connect_timed_out, secs));
    auto [rec, results] = std::get<0>(resolved);
    if (rec) {
        try {
            transport::throw_io_error(rec);
        } catch (...) {
            common::rethrow_with_context(format_msg(msg::resolve_failed, hop.host_name));
        }
    }
    if (results.empty()) throw common::Error(format_msg(msg::no_addresses, hop.host_name));
    boost::system::error_code last;
    for (const auto& entry : results) {
        asio::ip::tcp::socket sock(ex);
        auto r = co_await (sock.async_connect(entry.endpoint(), common::use_tuple) ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) throw common::Error(format_msg(msg::connect_timed_out, secs));
        auto [ec] = std::get<0>(r);
        if (ec) {
            last = ec;
            continue;
        }
        boost::system::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        co_return sock.release();
    }
    transport::throw_io_error(last);
}

// Key exchange and the host-key decision, on the session's strand.
asio::awaitable<void> handshake(std::shared_ptr<SessionCore> core) {
    auto secs = step_secs(core->hop());
    auto* s = core->raw();
    int rc = co_await core->until_done([s] { return ssh_connect(s); }, SSH_AGAIN, deadline_after(secs),
                                       msg::handshake_timed_out, secs);
    if (rc != SSH_OK) throw common::Error(core->last_error());
    if (!check_ssh_host_key(SshClientHandler::from(core->hop()), s)) throw common::Error(std::string(msg::host_key_refused));
}

asio::awaitable<void> authenticate(std::shared_ptr<SessionCore> core) {
    co_await authenticate_ssh_session(core, deadline_after(step_secs(core->hop())));
    core->start_pump();
}

// Connects, shakes hands and authenticates one hop over `fd`.
asio::awaitable<SessionHandle> connect_hop(const SshOptions& hop, int fd, std::string_view context,
                                           std::shared_ptr<void> carrier, std::function<void()> on_end) {
    auto ex = co_await asio::this_coro::executor;
    SessionHandle handle(std::make_shared<SessionCore>(ex, hop, fd));
    if (carrier) handle.core()->hold(std::move(carrier), std::move(on_end));
    try {
        co_await asio::co_spawn(handle.core()->strand(), handshake(handle.core()), asio::use_awaitable);
    } catch (...) {
        common::rethrow_with_context(format_msg(context, hop_label(hop)));
    }
    co_await asio::co_spawn(handle.core()->strand(), authenticate(handle.core()), asio::use_awaitable);
    co_return handle;
}

// Bytes between the previous hop's channel and our end of the socketpair.
struct JumpRelay {
    JumpRelay(ChannelStream c, asio::local::stream_protocol::socket s) : channel(std::move(c)), sock(std::move(s)) {}
    ChannelStream channel;
    asio::local::stream_protocol::socket sock;

    void close() {
        boost::system::error_code ignored;
        sock.close(ignored);
        channel.close();
    }
};

asio::awaitable<void> relay_channel_to_socket(std::shared_ptr<JumpRelay> r) {
    std::vector<char> buf(relay_buffer_size);
    while (true) {
        auto [ec, n] = co_await r->channel.async_read_some(asio::buffer(buf), common::use_tuple);
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(r->sock, asio::buffer(buf.data(), n), common::use_tuple);
        if (wec) break;
    }
    boost::system::error_code ignored;
    r->sock.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> relay_socket_to_channel(std::shared_ptr<JumpRelay> r) {
    std::vector<char> buf(relay_buffer_size);
    while (true) {
        auto [ec, n] = co_await r->sock.async_read_some(asio::buffer(buf), common::use_tuple);
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(r->channel, asio::buffer(buf.data(), n), common::use_tuple);
        if (wec) break;
    }
    co_await r->channel.async_shutdown_send(common::use_tuple);
}

asio::awaitable<ChannelStream> open_forward(std::shared_ptr<SessionCore> core, std::string host, std::uint16_t port,
                                            std::optional<steady_clock::time_point> deadline,
                                            asio::any_io_executor caller) {
    auto open = [host = std::move(host), port](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
    };
    auto channel = co_await open_channel_on_strand(core, ChannelMode::stream, std::move(open), deadline);
    co_return ChannelStream(std::move(channel), std::move(caller));
}

asio::awaitable<ChannelStream> open_direct_tcpip_within(const SessionHandle& session, const SshOptions& hop,
                                                        std::optional<steady_clock::time_point> deadline) {
    auto caller = co_await asio::this_coro::executor;
    try {
        if (!session) throw common::Error(std::string(msg::session_closed));
        auto core = session.core();
        co_return co_await asio::co_spawn(core->strand(), open_forward(core, hop.host_name, hop.port, deadline, caller),
                                          asio::use_awaitable);
    } catch (...) {
        common::rethrow_with_context(format_msg(msg::direct_tcpip_failed, hop_label(hop)));
    }
}

}  // namespace

asio::awaitable<SessionHandle> connect_ssh_direct(const SshOptions& hop) {
    client_log()->info(format_msg(msg::opening_log, hop.host_name, hop.port, hop.user));
    int fd = -1;
    try {
        fd = co_await tcp_connect(hop);
    } catch (...) {
        common::rethrow_with_context(format_msg(msg::tcp_connect_failed, hop_label(hop)));
    }
    auto handle = co_await connect_hop(hop, fd, msg::tcp_connect_failed, nullptr, nullptr);
    client_log()->info(format_msg(msg::authenticated_log, hop_label(hop)));
    co_return handle;
}

asio::awaitable<SessionHandle> connect_ssh_over_stream(ChannelStream stream, const SshOptions& hop) {
    auto ex = co_await asio::this_coro::executor;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        common::throw_errno(errno, format_msg(msg::stream_connect_failed, hop_label(hop)));
    auto relay_strand = asio::make_strand(ex);
    auto relay = std::make_shared<JumpRelay>(std::move(stream),
                                             asio::local::stream_protocol::socket(relay_strand, asio::local::stream_protocol(), fds[0]));
    asio::co_spawn(relay_strand, relay_channel_to_socket(relay), asio::detached);
    asio::co_spawn(relay_strand, relay_socket_to_channel(relay), asio::detached);
    std::weak_ptr<JumpRelay> weak = relay;
    auto on_end = [weak, relay_strand] {
        asio::post(relay_strand, [weak] {
            if (auto r = weak.lock()) r->close();
        });
    };
    auto handle = co_await connect_hop(hop, fds[1], msg::stream_connect_failed, relay, on_end);
    client_log()->info(format_msg(msg::authenticated_jump_log, hop_label(hop)));
    co_return handle;
}

asio::awaitable<ChannelStream> open_direct_tcpip_channel(const SessionHandle& session, const SshOptions& hop) {
    // One per proxied connection: detail for debugging, not an event of the connection.
    client_log()->debug(format_msg(msg::opening_channel_log, hop_label(hop)));
    co_return co_await open_direct_tcpip_within(session, hop, std::nullopt);
}

namespace {

// One hop over the current session: its channel, then its handshake and login; the
// current session then becomes a jump session.
asio::awaitable<void> next_hop(SshSession& out, SessionHandle& current, const SshOptions& hop,
                               std::string_view channel_context, std::string_view auth_context) {
    ChannelStream stream(nullptr, {});
    client_log()->info(format_msg(msg::opening_jump_channel_log, hop_label(hop)));
    try {
        stream = co_await open_direct_tcpip_within(current, hop, deadline_after(step_secs(hop)));
    } catch (...) {
        common::rethrow_with_context(format_msg(channel_context, hop_label(hop)));
    }
    SessionHandle next;
    try {
        next = co_await connect_ssh_over_stream(std::move(stream), hop);
    } catch (...) {
        common::rethrow_with_context(format_msg(auth_context, hop_label(hop)));
    }
    out.jump_sessions.push_back(std::move(current));
    current = std::move(next);
}

}  // namespace

asio::awaitable<SshSession> connect_ssh_session(SshTargetArgs args) {
    auto options = resolve_ssh_options(args);
    SshSession out;
    if (options.jump_chain.empty()) {
        try {
            out.session = co_await connect_ssh_direct(options);
        } catch (...) {
            common::rethrow_with_context(format_msg(msg::connect_target_failed, hop_label(options)));
        }
        out.options = std::move(options);
        co_return out;
    }
    const auto& chain = options.jump_chain;
    SessionHandle current;
    try {
        current = co_await connect_ssh_direct(chain.front());
    } catch (...) {
        common::rethrow_with_context(format_msg(msg::connect_first_jump_failed, hop_label(chain.front())));
    }
    for (std::size_t i = 1; i < chain.size(); ++i)
        co_await next_hop(out, current, chain[i], msg::jump_channel_failed, msg::jump_auth_failed);
    co_await next_hop(out, current, options, msg::final_channel_failed, msg::final_auth_failed);
    out.session = std::move(current);
    out.options = std::move(options);
    co_return out;
}

}  // namespace kestovarn::ssh
