// Internal: the owner of one libssh session. Everything here runs on the session's
// strand. libssh works in non-blocking mode; the session's socket is watched with Asio,
// and on readiness libssh reads and dispatches packets, whose channel callbacks feed the
// pending operations of the channels (ssh/channel_core.hpp).
#pragma once

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ssh/session.hpp"

namespace kestovarn::ssh {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Seconds each connect step may take: the hop's connect time-out, at least 1.
inline std::uint64_t step_secs(const SshOptions& hop) { return std::max<std::uint64_t>(hop.connect_timeout_secs, 1); }
inline std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(secs, 1));
}

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    // Takes the connected socket (TCP or one end of a socketpair) by descriptor.
    SessionCore(boost::asio::any_io_executor ex, const SshOptions& hop, int fd);
    ~SessionCore();

    const Strand& strand() const { return strand_; }
    ssh_session raw() const { return session_; }
    const SshOptions& hop() const { return hop_; }
    bool alive() const { return !terminated_; }
    // alive() for callers off the strand: a snapshot, as any check before use is.
    bool alive_snapshot() const { return !ended_.load(std::memory_order_acquire); }

    // Handshake phase (on the strand): calls `step` until it stops returning `again`,
    // waiting on the socket in between, under `deadline`. Throws on time-out. A step that
    // may block (it talks to the local ssh-agent) runs on the blocking pool while the
    // strand waits; nothing else uses the session before its pump starts.
    enum class Step { quick, may_block };
    boost::asio::awaitable<int> until_done(std::function<int()> step, int again,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::string_view timeout_message, std::uint64_t secs,
                                           Step kind = Step::quick);
    // Channel phase: starts watching the socket for the life of the session.
    void start_pump();
    // Re-arms the socket watch after an operation queued output.
    void arm();
    // Has service() run on every channel soon (data arrived outside a packet batch).
    void schedule_service();
    bool in_batch() const { return in_batch_; }
    void add_channel(ChannelCore* channel);
    void remove_channel(ChannelCore* channel);
    // Keeps an object alive for the session's lifetime (the relay of a jump hop).
    void hold(std::shared_ptr<void> carrier, std::function<void()> on_end);
    // Takes over a channel whose open is still unanswered when its opener gave up: `open`
    // is polled after each batch of packets, and once the server has answered, the
    // channel is closed (if it was confirmed) and freed.
    void adopt_pending_open(std::shared_ptr<ChannelCore> channel, std::function<int(ssh_channel)> open);
    // Sends a keep-alive that the server must answer and waits up to `limit` for input;
    // without any the session is ended. True when the session is still up.
    boost::asio::awaitable<bool> probe(std::chrono::seconds limit);
    // Ends the session (idempotent): fails every channel, sends a disconnect, frees libssh.
    void terminate(std::string_view reason);

    std::string last_error() const;
    // Wakes every strand coroutine waiting in progress(): called after each batch of
    // packets, on termination and by deadlines.
    void wake();
    boost::asio::awaitable<void> progress();
    boost::asio::any_io_executor io_executor() const { return strand_.get_inner_executor(); }

private:
    void on_ready(boost::system::error_code ec);
    void process();
    void ack_now();
    void service_channels();
    void keepalive_tick(boost::system::error_code ec);
    void send_keepalive();
    void service_pending_opens();
    void free_libssh();

    struct PendingOpen {
        std::shared_ptr<ChannelCore> channel;
        std::function<int(ssh_channel)> open;
    };

    Strand strand_;
    SshOptions hop_;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    boost::asio::posix::stream_descriptor fd_;
    boost::asio::steady_timer keepalive_;
    boost::asio::steady_timer progress_;
    std::chrono::steady_clock::time_point last_input_;
    std::uint64_t input_seq_ = 0;         // read wake-ups so far
    std::uint32_t unanswered_probes_ = 0;  // keep-alives sent since the last input
    std::vector<PendingOpen> pending_opens_;
    std::vector<ChannelCore*> channels_;
    std::shared_ptr<void> carrier_;
    std::function<void()> carrier_end_;
    bool read_armed_ = false;
    bool write_armed_ = false;
    bool pumping_ = false;
    bool in_batch_ = false;
    bool service_scheduled_ = false;
    bool terminated_ = false;
    std::atomic<bool> ended_{false};  // terminated_, for readers on other threads
    bool tcp_ = false;  // the descriptor is a TCP socket (not a jump hop's socketpair)
};

}  // namespace kestovarn::ssh
