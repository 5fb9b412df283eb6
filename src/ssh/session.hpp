// SSH sessions. A connected session is driven by one strand of its own (libssh sessions
// are not thread-safe); every operation hops onto that strand and completes on the
// caller's executor. Its channels are streams (ssh/channel_stream.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/channel_stream.hpp"
#include "ssh/options.hpp"

namespace kestovarn::ssh {

inline constexpr std::uint32_t keepalive_interval_secs = 20;  // seconds without input before a keep-alive
inline constexpr std::uint32_t keepalive_max_unanswered = 3;  // keep-alives left unanswered before the session ends

class SessionCore;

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
