// Internal: the owner of one libssh session and its channels. Everything here runs on
// the session's strand. libssh works in non-blocking mode; the session's socket is
// watched with Asio, and on readiness libssh reads and dispatches packets, whose channel
// callbacks feed the pending operations.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// What a channel does with the data it receives.
enum class ChannelMode {
    stream,   // stdout to the reader, stderr dropped
    collect,  // stdout and stderr gathered in memory
    upload,   // stdout dropped, stderr logged line by line
};

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
public:
    ChannelCore(std::shared_ptr<SessionCore> session, ChannelMode mode);
    ~ChannelCore();

    // All below on the session's strand.
    void attach(ssh_channel channel);  // takes ownership, installs callbacks
    ssh_channel raw() const { return channel_; }
    SessionCore& session() const { return *session_; }

    // `id` names the operation for a cancellation that may arrive after it completed.
    void read(boost::asio::mutable_buffer buf, IoHandler handler, std::uint64_t id);
    // A read that takes no bytes: completes once data, end of file or an error is there.
    void wait_read(IoHandler handler, std::uint64_t id);
    void write(boost::asio::const_buffer buf, IoHandler handler, std::uint64_t id);
    void cancel_read(std::uint64_t id);
    void cancel_write(std::uint64_t id);
    std::atomic<std::uint64_t> next_op_id{1};
    void shutdown_send(DoneHandler handler);
    void close();
    // Retries a waiting write and completes a read that packets have partly filled.
    void service();
    // The session ended: every pending operation fails.
    void session_ended();

    bool remote_eof = false;
    bool remote_closed = false;
    bool dead = false;  // session gone or channel closed locally
    // Until the open succeeds the channel has no remote number: sending CHANNEL_CLOSE for it
    // would name another channel, or one sshd does not know (and disconnects for).
    bool opened = false;
    std::optional<std::uint32_t> exit_status;
    std::string out;  // collect mode
    std::string err;  // collect mode
    // Collect mode: bytes kept of each stream; the first byte past them names the stream
    // in `overflowed`, and the rest is dropped.
    std::size_t collect_limit = SIZE_MAX;
    std::string_view overflowed;

private:
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
    static void on_eof(ssh_session, ssh_channel, void* self);
    static void on_close(ssh_session, ssh_channel, void* self);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* self);
    static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* self);

    void complete_read(boost::system::error_code ec, std::size_t n);
    void complete_write(boost::system::error_code ec, std::size_t n);
    void try_write();
    // Takes every byte libssh holds for the reader: into `buf`, the rest into the spill.
    int take_buffered(boost::asio::mutable_buffer buf);
    void release_channel();

    std::shared_ptr<SessionCore> session_;
    ChannelMode mode_;
    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct callbacks_{};
    bool buffered_ = false;    // libssh holds data the reader has not taken yet
    std::size_t filled_ = 0;  // bytes already copied into the pending read
    // Bytes taken from libssh that the reader has not had yet; reads are served from here first.
    std::unique_ptr<char[]> spill_;
    std::size_t spill_size_ = 0;
    std::size_t spill_pos_ = 0;

    struct ReadOp {
        boost::asio::mutable_buffer buf;
        IoHandler handler;
        std::uint64_t id;
        bool wait_only = false;  // wait_read: leaves the data to the next read
    };
    struct WriteOp {
        boost::asio::const_buffer buf;
        IoHandler handler;
        std::uint64_t id;
    };
    std::optional<ReadOp> read_;
    std::optional<WriteOp> write_;
};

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

// A bound on a strand-side wait: once `limit` has passed, the session's waiters are woken
// and `expired()` reads true. With `Kind::without_progress`, `progressed()` starts the
// limit anew, so only time in which nothing moved counts. Without a limit it never expires.
class WaitLimit {
public:
    enum class Kind { total, without_progress };
    WaitLimit(std::shared_ptr<SessionCore> core, std::optional<std::chrono::steady_clock::duration> limit,
              Kind kind = Kind::total);
    bool expired() const { return *expired_; }
    void progressed();

private:
    void start();

    std::shared_ptr<SessionCore> core_;
    std::optional<std::chrono::steady_clock::duration> limit_;
    Kind kind_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

// Opens a channel of `mode` on the session's strand: `open` is called until it stops
// returning SSH_AGAIN. Throws with the library's error text.
// With a deadline the wait is bounded and expiry throws `timeout_message`.
boost::asio::awaitable<std::shared_ptr<ChannelCore>> open_channel_on_strand(
    std::shared_ptr<SessionCore> core, ChannelMode mode, std::function<int(ssh_channel)> open,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// Sends an exec request; returns false when the session could not take it.
boost::asio::awaitable<bool> exec_on_strand(std::shared_ptr<ChannelCore> channel, std::string command);
// Writes all of `data`, waiting for window and socket space; throws with the library's error,
// or `timeout_message` once `limit` expires.
boost::asio::awaitable<void> write_all_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view data,
                                                 WaitLimit& limit, std::string_view timeout_message);
// Waits until the server closes the channel, the session ends, a collecting channel overflows
// or `limit` expires.
boost::asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ChannelCore> channel, const WaitLimit& limit);

}  // namespace kestovarn::ssh
