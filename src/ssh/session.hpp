// SSH sessions and channel streams. A connected session is driven by one strand of its
// own (libssh sessions are not thread-safe); every operation hops onto that strand and
// completes on the caller's executor. Channels are exposed as ordinary Asio duplex
// streams (async_read_some / async_write_some), so relays and framed links use them
// like sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "ssh/options.hpp"

namespace kestovarn::ssh {

inline constexpr std::uint32_t keepalive_interval_secs = 20;  // seconds without input before a keep-alive
inline constexpr std::uint32_t keepalive_max_unanswered = 3;  // keep-alives left unanswered before the session ends

class SessionCore;
class ChannelCore;

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One channel (exec stdio or direct-tcpip) as a duplex byte stream. Reads return the
// channel's data (an exec channel's stdout; stderr is not part of the stream) and end
// with boost::asio::error::eof when the server has finished sending. Dropping the stream
// closes the channel. Movable; at most one read and one write in flight.
class ChannelStream {
public:
    using executor_type = boost::asio::any_io_executor;

    ChannelStream() = default;
    ChannelStream(std::shared_ptr<ChannelCore> core, executor_type ex);
    ChannelStream(ChannelStream&&) noexcept = default;
    ChannelStream& operator=(ChannelStream&&) noexcept;
    ~ChannelStream();

    executor_type get_executor() const { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto buf = first_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { start_read(buf, IoHandler(std::move(handler))); }, token);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto buf = first_const_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { start_write(buf, IoHandler(std::move(handler))); }, token);
    }

    // Completes once the channel has bytes to read, has ended or failed, taking none of
    // them: a reader that waits here first needs no buffer while the channel is idle.
    template <class Token>
    auto async_wait_read(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) { start_wait_read(IoHandler(std::move(handler))); }, token);
    }

    // Sends end-of-file (the remote command sees its stdin end); call after the last write.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_shutdown_send(DoneHandler(std::move(handler))); }, token);
    }

    // Closes the channel now; pending operations complete with operation_aborted.
    void close();
    bool is_open() const { return core_ != nullptr; }

private:
    template <class B>
    static boost::asio::mutable_buffer first_buffer(const B& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    template <class B>
    static boost::asio::const_buffer first_const_buffer(const B& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::const_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    void start_read(boost::asio::mutable_buffer buf, IoHandler handler);
    void start_wait_read(IoHandler handler);
    void start_write(boost::asio::const_buffer buf, IoHandler handler);
    void start_shutdown_send(DoneHandler handler);

    std::shared_ptr<ChannelCore> core_;
    executor_type ex_;
};

// The program's handle to one running, authenticated libssh session. Dropping it ends
// the connection; channels still open on it then fail.
class SessionHandle {
public:
    SessionHandle() = default;
    explicit SessionHandle(std::shared_ptr<SessionCore> core);
    SessionHandle(SessionHandle&&) noexcept = default;
    SessionHandle& operator=(SessionHandle&&) noexcept;
    ~SessionHandle();

    const std::shared_ptr<SessionCore>& core() const { return core_; }
    explicit operator bool() const { return core_ != nullptr; }
    // Ends the connection now (idempotent).
    void close();

private:
    std::shared_ptr<SessionCore> core_;
};

// A connected, authenticated session to the final target, with the sessions of its jump
// hosts kept open while it lives.
struct SshSession {
    SshOptions options;
    std::vector<SessionHandle> jump_sessions;  // first hop first
    SessionHandle session;

    SshSession() = default;
    SshSession(SshSession&&) noexcept = default;
    SshSession& operator=(SshSession&&) noexcept = default;
    // Closes the target first, then the jump hosts from the last to the first.
    ~SshSession();
};

// Whether the session's connection still runs. With `probe_limit` the server must also
// answer a keep-alive within it; a session that does not is ended.
boost::asio::awaitable<bool> ssh_session_alive(const SessionHandle& session,
                                               std::optional<std::chrono::seconds> probe_limit = std::nullopt);

// Resolves, then connects every hop in order (each hop authenticated with its own
// options and host-key policy). Throws common::Error with the hop's context.
boost::asio::awaitable<SshSession> connect_ssh_session(SshTargetArgs args);

// One hop over a new TCP connection.
boost::asio::awaitable<SessionHandle> connect_ssh_direct(const SshOptions& hop);
// One hop over an already open channel of the previous hop.
boost::asio::awaitable<SessionHandle> connect_ssh_over_stream(ChannelStream stream, const SshOptions& hop);
// A direct-tcpip channel on `session` to the hop's host_name and port (originator
// 127.0.0.1 port 0).
boost::asio::awaitable<ChannelStream> open_direct_tcpip_channel(const SessionHandle& session, const SshOptions& hop);

}  // namespace kestovarn::ssh
