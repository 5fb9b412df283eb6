#include "ssh/channel_core.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ssh/text.hpp"

// The channel state machines the libssh callbacks drive.
namespace kestovarn::ssh {

namespace asio = boost::asio;

namespace {

template <class Handler, class... Args>
void post_completion(Handler h, const asio::any_io_executor& fallback, Args... args) {
    auto ex = asio::prefer(asio::get_associated_executor(h, fallback), asio::execution::blocking.never);
    ex.execute([h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

// Lines of one stderr chunk of an upload command.
void log_stderr_lines(std::string_view chunk) {
    if (invalid_utf8_offset(chunk) != std::string_view::npos) return;
    static const auto log = common::logger(std::string(msg::remote_stderr_target));
    while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        auto line = chunk.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        log->warn(std::string(line));
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
    }
}

}  // namespace

void post_io(IoHandler h, const asio::any_io_executor& fallback, boost::system::error_code ec, std::size_t n) {
    post_completion(std::move(h), fallback, ec, n);
}

void post_done(DoneHandler h, const asio::any_io_executor& fallback, boost::system::error_code ec) {
    post_completion(std::move(h), fallback, ec);
}

ChannelCore::ChannelCore(std::shared_ptr<SessionCore> session, ChannelMode mode)
    : session_(std::move(session)), mode_(mode) {}

ChannelCore::~ChannelCore() {
    // Normally closed on the strand before the last reference goes; this covers an
    // opener abandoned mid-way (its coroutine destroyed with the io_context).
    if (channel_) {
        ssh_remove_channel_callbacks(channel_, &callbacks_);
        session_->remove_channel(this);
    }
}

void ChannelCore::attach(ssh_channel channel) {
    channel_ = channel;
    std::memset(&callbacks_, 0, sizeof callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &ChannelCore::on_data;
    callbacks_.channel_eof_function = &ChannelCore::on_eof;
    callbacks_.channel_close_function = &ChannelCore::on_close;
    callbacks_.channel_exit_status_function = &ChannelCore::on_exit_status;
    callbacks_.channel_exit_signal_function = &ChannelCore::on_exit_signal;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
    session_->add_channel(this);
}

int ChannelCore::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* p) {
    auto* self = static_cast<ChannelCore*>(p);
    const char* bytes = static_cast<const char*>(data);
    switch (self->mode_) {
        case ChannelMode::collect: {
            auto& sink = is_stderr ? self->err : self->out;
            if (!self->overflowed.empty()) return static_cast<int>(len);
            if (len > self->collect_limit - sink.size()) {
                self->overflowed = is_stderr ? "stderr" : "stdout";
                self->session_->wake();
                return static_cast<int>(len);
            }
            sink.append(bytes, len);
            return static_cast<int>(len);
        }
        case ChannelMode::upload:
            if (is_stderr) log_stderr_lines(std::string_view(bytes, len));
            else if (self->out.size() < self->upload_stdout_limit)
                self->out.append(bytes, std::min<std::size_t>(len, self->upload_stdout_limit - self->out.size()));
            return static_cast<int>(len);
        case ChannelMode::stream: break;
    }
    if (is_stderr) return static_cast<int>(len);
    if (self->read_ && self->read_->wait_only) {
        self->buffered_ = len > 0;
        if (self->buffered_) self->complete_read({}, 0);
        return 0;
    }
    if (!self->read_) {
        self->buffered_ = len > 0;
        return 0;
    }
    // Packets of one batch fill the pending read together; it completes when full or
    // when the batch ends, so a large read takes many packets at once.
    auto& op = *self->read_;
    auto room = op.buf.size() - self->filled_;
    auto n = std::min<std::size_t>(len, room);
    std::memcpy(static_cast<char*>(op.buf.data()) + self->filled_, bytes, n);
    self->filled_ += n;
    self->buffered_ = n < len;
    if (self->filled_ == op.buf.size()) {
        self->complete_read({}, self->filled_);
    } else if (!self->session_->in_batch()) {
        self->session_->schedule_service();
    }
    return static_cast<int>(n);
}

void ChannelCore::on_eof(ssh_session, ssh_channel, void* p) {
    auto* self = static_cast<ChannelCore*>(p);
    self->remote_eof = true;
    if (self->read_ && !self->buffered_) self->complete_read(self->filled_ ? boost::system::error_code() : asio::error::eof, self->filled_);
}

void ChannelCore::on_close(ssh_session, ssh_channel, void* p) {
    auto* self = static_cast<ChannelCore*>(p);
    self->remote_eof = true;
    self->remote_closed = true;
    if (self->read_ && !self->buffered_) self->complete_read(self->filled_ ? boost::system::error_code() : asio::error::eof, self->filled_);
    if (self->write_) self->complete_write(asio::error::broken_pipe, 0);
}

void ChannelCore::on_exit_status(ssh_session, ssh_channel, int status, void* p) {
    static_cast<ChannelCore*>(p)->exit_status = static_cast<std::uint32_t>(status);
}

void ChannelCore::on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void*) {
    // A signal never sets the exit status.
}

// libssh calls that handle packets (write, read, eof, close, keep-alive, open) run the
// callbacks above inside them, which may complete the very operation the caller is
// working on: a completion with nothing pending does nothing, and callers re-check.
void ChannelCore::complete_read(boost::system::error_code ec, std::size_t n) {
    if (!read_) return;
    auto op = std::move(*read_);
    read_.reset();
    filled_ = 0;
    post_io(std::move(op.handler), session_->io_executor(), ec, n);
}

void ChannelCore::complete_write(boost::system::error_code ec, std::size_t n) {
    if (!write_) return;
    auto op = std::move(*write_);
    write_.reset();
    post_io(std::move(op.handler), session_->io_executor(), ec, n);
}

void ChannelCore::cancel_read(std::uint64_t id) {
    // Bytes already taken from the channel are delivered rather than lost.
    if (read_ && read_->id == id) complete_read(filled_ ? boost::system::error_code() : asio::error::operation_aborted, filled_);
}

void ChannelCore::cancel_write(std::uint64_t id) {
    if (write_ && write_->id == id) complete_write(asio::error::operation_aborted, 0);
}

void ChannelCore::read(asio::mutable_buffer buf, IoHandler handler, std::uint64_t id) {
    if (dead) return post_io(std::move(handler), session_->io_executor(), asio::error::connection_aborted, 0);
    if (buf.size() == 0) return post_io(std::move(handler), session_->io_executor(), {}, 0);
    if (spill_pos_ < spill_size_) {
        const auto n = std::min(buf.size(), spill_size_ - spill_pos_);
        std::memcpy(buf.data(), spill_.get() + spill_pos_, n);
        spill_pos_ += n;
        if (spill_pos_ == spill_size_) {  // given back as soon as it is read
            spill_.reset();
            spill_size_ = spill_pos_ = 0;
        }
        return post_io(std::move(handler), session_->io_executor(), {}, n);
    }
    if (buffered_) {
        const int n = take_buffered(buf);
        if (n > 0) {
            session_->arm();
            return post_io(std::move(handler), session_->io_executor(), {}, static_cast<std::size_t>(n));
        }
        if (n == SSH_ERROR) return post_io(std::move(handler), session_->io_executor(), asio::error::connection_reset, 0);
    }
    if (remote_eof) return post_io(std::move(handler), session_->io_executor(), asio::error::eof, 0);
    read_.emplace(ReadOp{buf, std::move(handler), id});
}

int ChannelCore::take_buffered(asio::mutable_buffer buf) {
    // libssh opens its receive window in full again after any read from its buffer, however
    // much it still holds: a read that left bytes there would let the sender queue another
    // window on top each time, and a reader slower than the sender would grow the buffer
    // without end. So everything held is taken at once, what `buf` cannot hold into the
    // spill; the buffer then never holds more than one window.
    buffered_ = false;
    const int held = ssh_channel_poll(channel_, 0);
    if (held == SSH_ERROR) return SSH_ERROR;
    if (held <= 0) return 0;  // nothing, or only the end of file
    const auto total = static_cast<std::size_t>(held);
    const auto first = std::min(total, buf.size());
    const int n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(first), 0);
    if (n <= 0) return n;
    const auto rest = total - static_cast<std::size_t>(n);
    if (rest == 0) return n;
    spill_ = std::make_unique_for_overwrite<char[]>(rest);
    while (spill_size_ < rest) {
        const int m = ssh_channel_read_nonblocking(channel_, spill_.get() + spill_size_,
                                                   static_cast<uint32_t>(rest - spill_size_), 0);
        if (m <= 0) break;
        spill_size_ += static_cast<std::size_t>(m);
    }
    if (spill_size_ == 0) spill_.reset();
    return n;
}

void ChannelCore::wait_read(IoHandler handler, std::uint64_t id) {
    if (dead) return post_io(std::move(handler), session_->io_executor(), asio::error::connection_aborted, 0);
    // The read that follows reports the end of file.
    if (spill_pos_ < spill_size_ || buffered_ || remote_eof) return post_io(std::move(handler), session_->io_executor(), {}, 0);
    read_.emplace(ReadOp{{}, std::move(handler), id, true});
}

void ChannelCore::write(asio::const_buffer buf, IoHandler handler, std::uint64_t id) {
    if (dead) return post_io(std::move(handler), session_->io_executor(), asio::error::connection_aborted, 0);
    if (remote_closed) return post_io(std::move(handler), session_->io_executor(), asio::error::broken_pipe, 0);
    if (buf.size() == 0) return post_io(std::move(handler), session_->io_executor(), {}, 0);
    write_.emplace(WriteOp{buf, std::move(handler), id});
    try_write();
}

void ChannelCore::try_write() {
    if (!write_ || dead) return;
    // Output the socket has not taken yet holds new data back: the socket's own
    // backpressure reaches the writers.
    if (ssh_get_poll_flags(session_->raw()) & SSH_WRITE_PENDING) return session_->arm();
    const auto id = write_->id;
    int rc = ssh_channel_write(channel_, write_->buf.data(), static_cast<uint32_t>(write_->buf.size()));
    // A close that arrived inside the call has already failed this write.
    const bool still_pending = write_ && write_->id == id && !dead;
    if (still_pending && rc > 0) {
        complete_write({}, static_cast<std::size_t>(rc));
    } else if (still_pending && rc == SSH_ERROR) {
        complete_write(asio::error::connection_reset, 0);
    }
    session_->arm();
}

void ChannelCore::shutdown_send(DoneHandler handler) {
    if (dead) return post_done(std::move(handler), session_->io_executor(), asio::error::connection_aborted);
    int rc = remote_closed ? SSH_OK : ssh_channel_send_eof(channel_);
    session_->arm();
    post_done(std::move(handler), session_->io_executor(), rc == SSH_ERROR ? asio::error::connection_reset : boost::system::error_code{});
}

void ChannelCore::service() {
    if (dead) return;
    if (read_ && filled_ > 0) complete_read({}, filled_);
    try_write();
}

void ChannelCore::release_channel() {
    if (!channel_) return;
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    session_->remove_channel(this);
    if (session_->alive()) {
        if (opened) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        session_->arm();
    }
    channel_ = nullptr;
}

void ChannelCore::close() {
    if (dead) return;
    dead = true;
    release_channel();
    if (read_) complete_read(filled_ ? boost::system::error_code() : asio::error::operation_aborted, filled_);
    if (write_) complete_write(asio::error::operation_aborted, 0);
}

void ChannelCore::session_ended() {
    if (dead) return;
    dead = true;
    // libssh frees the channel with its session.
    if (channel_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    channel_ = nullptr;
    if (read_) {
        if (filled_) {
            complete_read({}, filled_);
        } else {
            complete_read(remote_eof ? boost::system::error_code(asio::error::eof)
                                     : boost::system::error_code(asio::error::connection_aborted),
                          0);
        }
    }
    if (write_) complete_write(asio::error::connection_aborted, 0);
}

}  // namespace kestovarn::ssh
