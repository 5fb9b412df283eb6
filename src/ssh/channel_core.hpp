// Internal: one channel of a libssh session. Everything here runs on the session's
// strand: the libssh callbacks of the packets the session dispatches feed the channel's
// pending read and write, the operations of its stream.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

#include "ssh/channel_stream.hpp"
#include "ssh/session_core.hpp"

namespace kestovarn::ssh {

// What a channel does with the data it receives.
enum class ChannelMode {
    stream,   // stdout to the reader, stderr dropped
    collect,  // stdout and stderr gathered in memory
    upload,   // stdout kept up to `upload_stdout_limit`, stderr logged line by line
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
    // Upload mode: bytes of stdout kept in `out` (what a login printed before the command
    // started); the rest is dropped.
    std::size_t upload_stdout_limit = 0;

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

// Completions never run inline: they are queued on the handler's own executor (or
// `fallback`), so a caller's coroutine resumes on its strand and never inside a libssh
// callback.
void post_io(IoHandler h, const boost::asio::any_io_executor& fallback, boost::system::error_code ec, std::size_t n);
void post_done(DoneHandler h, const boost::asio::any_io_executor& fallback, boost::system::error_code ec);

}  // namespace kestovarn::ssh
