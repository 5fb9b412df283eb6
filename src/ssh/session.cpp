#include "ssh/session_core.hpp"

#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/workers.hpp"
#include "ssh/text.hpp"

// The session owner: its socket watch, packet batches, keep-alives and termination,
// and the channel state machines the libssh callbacks drive.
namespace kestovarn::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

// Packets handled per socket wake-up before other work gets its turn; libssh reads at
// most 4 KiB per poll.
constexpr int max_polls_per_wake = 64;

void init_libssh() {
    static const int rc = ssh_init();
    (void)rc;
}

// Completions never run inline: they are queued on the handler's own executor, so a
// caller's coroutine resumes on its strand and never inside a libssh callback.
template <class Handler, class... Args>
void post_completion(Handler h, const asio::any_io_executor& fallback, Args... args) {
    auto ex = asio::prefer(asio::get_associated_executor(h, fallback), asio::execution::blocking.never);
    ex.execute([h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

void post_io(IoHandler h, const asio::any_io_executor& fallback, boost::system::error_code ec, std::size_t n) {
    post_completion(std::move(h), fallback, ec, n);
}

void post_done(DoneHandler h, const asio::any_io_executor& fallback, boost::system::error_code ec) {
    post_completion(std::move(h), fallback, ec);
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

// ---------------------------------------------------------------------------------------
// ChannelCore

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

// ---------------------------------------------------------------------------------------
// SessionCore

SessionCore::SessionCore(asio::any_io_executor ex, const SshOptions& hop, int fd)
    : strand_(asio::make_strand(common::worker_executor(ex))), hop_(hop), fd_(strand_), keepalive_(strand_), progress_(strand_) {
    init_libssh();
    progress_.expires_at(steady_clock::time_point::max());
    session_ = ssh_new();
    if (!session_) {
        ::close(fd);
        throw common::Error(std::string(msg::session_create_failed));
    }
    int off = 0;
    long verbosity = SSH_LOG_NOLOG;
    unsigned int port = hop.port;
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // The program resolves the OpenSSH configuration itself; libssh must not read it.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session_, SSH_OPTIONS_HOST, hop.host_name.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, hop.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    socket_t sock = fd;
    ssh_options_set(session_, SSH_OPTIONS_FD, &sock);
    ssh_set_blocking(session_, 0);
    int protocol = 0;
    socklen_t size = sizeof protocol;
    tcp_ = ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
    fd_.assign(fd);
    last_input_ = steady_clock::now();
}

SessionCore::~SessionCore() {
    if (!terminated_) free_libssh();
}

std::string SessionCore::last_error() const {
    if (!session_) return std::string(msg::session_closed);
    const char* text = ssh_get_error(session_);
    return text && *text ? text : std::string(msg::unknown_error);
}

void SessionCore::wake() { progress_.cancel(); }

asio::awaitable<void> SessionCore::progress() {
    co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<int> SessionCore::until_done(std::function<int()> step, int again, steady_clock::time_point deadline,
                                             std::string_view timeout_message, std::uint64_t secs, Step kind) {
    while (true) {
        if (terminated_) throw common::Error(std::string(msg::session_closed));
        int rc = 0;
        if (kind == Step::may_block) co_await common::run_blocking([&] { rc = step(); });
        else rc = step();
        if (rc != again) co_return rc;
        const auto now = steady_clock::now();
        if (now >= deadline) throw common::Error(format_msg(timeout_message, secs));
        const auto wait = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING ? asio::posix::descriptor_base::wait_write
                                                                           : asio::posix::descriptor_base::wait_read;
        // A wait the session's end aborts ends the step at once, as the session's closing.
        try {
            co_await common::with_deadline(fd_.async_wait(wait, asio::use_awaitable), deadline - now,
                                           format_msg(timeout_message, secs));
        } catch (const boost::system::system_error&) {
            if (terminated_) throw common::Error(std::string(msg::session_closed));
            throw;
        }
        last_input_ = steady_clock::now();
    }
}

void SessionCore::start_pump() {
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
        terminate(msg::watch_failed);
        return;
    }
    pumping_ = true;
    arm();
    keepalive_.expires_after(std::chrono::seconds(keepalive_interval_secs));
    keepalive_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this()](boost::system::error_code ec) { self->keepalive_tick(ec); }));
}

void SessionCore::arm() {
    if (!pumping_ || terminated_) return;
    if (!read_armed_) {
        read_armed_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                           self->read_armed_ = false;
                           // Only bytes from the server answer a keep-alive; taking our
                           // own output does not.
                           if (!ec) {
                               self->last_input_ = steady_clock::now();
                               ++self->input_seq_;
                               self->unanswered_probes_ = 0;
                           }
                           self->on_ready(ec);
                       }));
    }
    if (!write_armed_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
        write_armed_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_write,
                       asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                           self->write_armed_ = false;
                           self->on_ready(ec);
                       }));
    }
}

void SessionCore::on_ready(boost::system::error_code ec) {
    if (terminated_) return;
    if (ec) return terminate(ec.message());
    process();
}

void SessionCore::process() {
    in_batch_ = true;
    int rc = SSH_AGAIN;
    for (int i = 0; i < max_polls_per_wake; ++i) {
        rc = ssh_event_dopoll(event_, 0);
        if (rc != SSH_OK) break;
    }
    in_batch_ = false;
    if (rc == SSH_ERROR || !ssh_is_connected(session_)) return terminate(last_error());
    ack_now();
    service_channels();
    service_pending_opens();
    wake();
    arm();
}

void SessionCore::ack_now() {
    // A server that leaves Nagle on (OpenSSH does without a terminal) holds a small packet,
    // such as a channel open confirmation, until its previous one is acknowledged; our
    // kernel would delay that acknowledgement by up to 40 ms when we have nothing to send.
    // Quick-ack mode sends what the batch left owed now; it lapses by itself, so it is set
    // again after every batch.
    if (!tcp_) return;
    int one = 1;
    ::setsockopt(fd_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void SessionCore::service_channels() {
    service_scheduled_ = false;
    auto snapshot = channels_;
    for (auto* channel : snapshot) {
        if (terminated_) return;
        channel->service();
    }
}

void SessionCore::schedule_service() {
    if (service_scheduled_) return;
    service_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->terminated_) self->service_channels();
    });
}

void SessionCore::keepalive_tick(boost::system::error_code ec) {
    if (ec || terminated_) return;
    auto now = steady_clock::now();
    auto due = last_input_ + std::chrono::seconds(keepalive_interval_secs);
    if (now >= due) {
        // A server that stopped answering (hung, or a path that drops everything) ends
        // the session, so its users fail fast and reconnect instead of waiting forever.
        if (unanswered_probes_ >= keepalive_max_unanswered) return terminate(msg::keepalive_unanswered);
        send_keepalive();
        due = now + std::chrono::seconds(keepalive_interval_secs);
    }
    keepalive_.expires_at(due);
    keepalive_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this()](boost::system::error_code e) { self->keepalive_tick(e); }));
}

void SessionCore::send_keepalive() {
    // A global request with want-reply: the server must answer it (OpenSSH refuses it,
    // which is an answer too).
    ++unanswered_probes_;
    ssh_send_keepalive(session_);
    arm();
}

asio::awaitable<bool> SessionCore::probe(std::chrono::seconds limit) {
    if (terminated_) co_return false;
    const auto seen = input_seq_;
    send_keepalive();
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer guard(strand_, limit);
    guard.async_wait([expired, self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        self->wake();
    });
    while (!terminated_ && input_seq_ == seen) {
        if (*expired) {
            terminate(msg::keepalive_unanswered);
            break;
        }
        co_await progress();
    }
    guard.cancel();
    co_return !terminated_;
}

void SessionCore::adopt_pending_open(std::shared_ptr<ChannelCore> channel, std::function<int(ssh_channel)> open) {
    if (terminated_ || channel->dead) return channel->close();
    pending_opens_.push_back({std::move(channel), std::move(open)});
}

void SessionCore::service_pending_opens() {
    auto opens = std::exchange(pending_opens_, {});
    for (auto& p : opens) {
        if (terminated_) return;
        if (p.channel->dead) continue;
        int rc = p.open(p.channel->raw());
        if (rc == SSH_AGAIN) {
            pending_opens_.push_back(std::move(p));
            continue;
        }
        // Confirmed: the server holds a connection for it, which the close releases.
        p.channel->opened = rc == SSH_OK;
        p.channel->close();
    }
}

void SessionCore::add_channel(ChannelCore* channel) { channels_.push_back(channel); }

void SessionCore::remove_channel(ChannelCore* channel) { std::erase(channels_, channel); }

void SessionCore::hold(std::shared_ptr<void> carrier, std::function<void()> on_end) {
    carrier_ = std::move(carrier);
    carrier_end_ = std::move(on_end);
}

void SessionCore::terminate(std::string_view reason) {
    if (terminated_) return;
    terminated_ = true;
    ended_.store(true, std::memory_order_release);
    client_log()->debug(format_msg(msg::connection_ended_log, reason));
    auto snapshot = std::move(channels_);
    channels_.clear();
    for (auto* channel : snapshot) channel->session_ended();
    pending_opens_.clear();
    keepalive_.cancel();
    wake();
    free_libssh();
    if (carrier_end_) std::exchange(carrier_end_, {})();
    carrier_.reset();
}

namespace {

// The socket's identity, to tell it from another file that took its number.
std::optional<std::pair<dev_t, ino_t>> file_identity(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

void SessionCore::free_libssh() {
    boost::system::error_code ignored;
    fd_.cancel(ignored);
    if (event_) {
        if (session_) ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    // libssh leaves a socket it was handed (SSH_OPTIONS_FD) open, except on the error paths
    // where it closes it itself: the socket is closed here only while its number still
    // names the same socket, so a number another thread has since reused is never closed.
    std::optional<std::pair<dev_t, ino_t>> ours;
    if (session_ && ssh_get_fd(session_) == fd_.native_handle()) ours = file_identity(fd_.native_handle());
    if (session_) {
        if (ssh_is_connected(session_)) ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    if (!fd_.is_open()) return;
    if (ours && file_identity(fd_.native_handle()) == ours)
        fd_.close(ignored);
    else
        (void)fd_.release();
}

// ---------------------------------------------------------------------------------------
// Strand-side channel helpers

asio::awaitable<std::shared_ptr<ChannelCore>> open_channel_on_strand(std::shared_ptr<SessionCore> core, ChannelMode mode,
                                                                      std::function<int(ssh_channel)> open,
                                                                      std::optional<steady_clock::time_point> deadline) {
    if (!core->alive()) throw common::Error(std::string(msg::session_closed));
    ssh_channel raw = ssh_channel_new(core->raw());
    if (!raw) throw common::Error(core->last_error());
    auto channel = std::make_shared<ChannelCore>(core, mode);
    channel->attach(raw);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer guard(core->strand());
    if (deadline) {
        guard.expires_at(*deadline);
        guard.async_wait([expired, core](boost::system::error_code ec) {
            if (!ec) {
                *expired = true;
                core->wake();
            }
        });
    }
    while (true) {
        int rc = open(raw);
        core->arm();
        if (rc == SSH_OK) {
            channel->opened = true;
            co_return channel;
        }
        if (rc != SSH_AGAIN) {
            auto text = core->last_error();
            channel->close();
            throw common::Error(text);
        }
        // Giving up before the server answered (the deadline, or a caller cancelled by
        // its own time-out) leaves the channel to the session: freed now, a confirmation
        // arriving later would hold a connection open on the server.
        try {
            co_await core->progress();
        } catch (...) {
            core->adopt_pending_open(std::move(channel), std::move(open));
            throw;
        }
        if (!core->alive()) {
            channel->close();
            throw common::Error(std::string(msg::session_closed));
        }
        if (*expired) {
            core->adopt_pending_open(std::move(channel), std::move(open));
            throw common::Error(format_msg(msg::channel_timed_out, step_secs(core->hop())));
        }
    }
}

asio::awaitable<bool> exec_on_strand(std::shared_ptr<ChannelCore> channel, std::string command) {
    auto& core = channel->session();
    while (true) {
        if (channel->dead) co_return false;
        int rc = ssh_channel_request_exec(channel->raw(), command.c_str());
        core.arm();
        if (rc == SSH_OK) co_return true;
        if (rc != SSH_AGAIN) {
            // A refused request leaves the session up: what follows on the channel decides.
            if (!core.alive() || !ssh_is_connected(core.raw())) co_return false;
            if (!channel->remote_closed) ssh_channel_close(channel->raw());
            core.arm();
            co_return true;
        }
        co_await core.progress();
    }
}

WaitLimit::WaitLimit(std::shared_ptr<SessionCore> core, std::optional<steady_clock::duration> limit, Kind kind)
    : core_(std::move(core)), limit_(limit), kind_(kind), timer_(core_->strand()) {
    start();
}

void WaitLimit::progressed() {
    if (kind_ == Kind::without_progress && !*expired_) start();
}

void WaitLimit::start() {
    if (!limit_) return;
    timer_.expires_after(*limit_);
    timer_.async_wait([expired = expired_, core = core_](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        core->wake();
    });
}

asio::awaitable<void> write_all_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view data, WaitLimit& limit,
                                          std::string_view timeout_message) {
    auto& core = channel->session();
    while (!data.empty()) {
        if (channel->dead || !core.alive()) throw common::Error(std::string(msg::session_closed));
        if (channel->remote_closed) throw common::Error(std::string(msg::channel_closed_by_server));
        if (limit.expired()) throw common::Error(std::string(timeout_message));
        if (!(ssh_get_poll_flags(core.raw()) & SSH_WRITE_PENDING)) {
            int rc = ssh_channel_write(channel->raw(), data.data(), static_cast<uint32_t>(data.size()));
            core.arm();
            if (rc == SSH_ERROR) throw common::Error(core.last_error());
            if (rc > 0) {
                data.remove_prefix(static_cast<std::size_t>(rc));
                limit.progressed();
                continue;
            }
        }
        co_await core.progress();
    }
}

asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ChannelCore> channel, const WaitLimit& limit) {
    auto& core = channel->session();
    while (!channel->remote_closed && !channel->dead && core.alive() && channel->overflowed.empty() && !limit.expired())
        co_await core.progress();
}

// ---------------------------------------------------------------------------------------
// ChannelStream and SessionHandle

ChannelStream::ChannelStream(std::shared_ptr<ChannelCore> core, executor_type ex) : core_(std::move(core)), ex_(std::move(ex)) {}

ChannelStream& ChannelStream::operator=(ChannelStream&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
        ex_ = std::move(other.ex_);
    }
    return *this;
}

ChannelStream::~ChannelStream() { close(); }

void ChannelStream::close() {
    if (!core_) return;
    auto core = std::move(core_);
    core_.reset();
    auto strand = core->session().strand();
    asio::post(strand, [core = std::move(core)] { core->close(); });
}

namespace {

// Per-operation cancellation (the losing side of `||`): the slot is filled on the
// caller's thread, and the cancellation itself runs on the session's strand.
template <class Cancel>
void connect_cancellation(IoHandler& handler, const std::shared_ptr<ChannelCore>& core, std::uint64_t id, Cancel cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    std::weak_ptr<ChannelCore> weak = core;
    auto strand = core->session().strand();
    slot.assign([weak, strand, id, cancel](asio::cancellation_type) {
        asio::post(strand, [weak, id, cancel] {
            if (auto c = weak.lock()) ((*c).*cancel)(id);
        });
    });
}

}  // namespace

void ChannelStream::start_read(asio::mutable_buffer buf, IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_read);
    asio::post(core_->session().strand(),
               [core = core_, buf, h = std::move(handler), id]() mutable { core->read(buf, std::move(h), id); });
}

void ChannelStream::start_wait_read(IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_read);
    asio::post(core_->session().strand(),
               [core = core_, h = std::move(handler), id]() mutable { core->wait_read(std::move(h), id); });
}

void ChannelStream::start_write(asio::const_buffer buf, IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_write);
    asio::post(core_->session().strand(),
               [core = core_, buf, h = std::move(handler), id]() mutable { core->write(buf, std::move(h), id); });
}

void ChannelStream::start_shutdown_send(DoneHandler handler) {
    if (!core_) return post_done(std::move(handler), ex_, asio::error::bad_descriptor);
    asio::post(core_->session().strand(),
               [core = core_, h = std::move(handler)]() mutable { core->shutdown_send(std::move(h)); });
}

SessionHandle::SessionHandle(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

SessionHandle::~SessionHandle() { close(); }

void SessionHandle::close() {
    if (!core_) return;
    auto core = std::move(core_);
    core_.reset();
    auto strand = core->strand();
    asio::post(strand, [core = std::move(core)] { core->terminate(msg::closed_by_owner); });
}

namespace {

asio::awaitable<bool> probe_on_strand(std::shared_ptr<SessionCore> core, std::chrono::seconds limit) {
    co_return co_await core->probe(limit);
}

}  // namespace

asio::awaitable<bool> ssh_session_alive(const SessionHandle& session, std::optional<std::chrono::seconds> probe_limit) {
    if (!session) co_return false;
    auto core = session.core();
    // Without a probe the answer needs no turn on the session's strand.
    if (!probe_limit) co_return core->alive_snapshot();
    auto strand = core->strand();
    co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(core), *probe_limit), asio::use_awaitable);
}

SshSession::~SshSession() {
    session.close();
    for (auto it = jump_sessions.rbegin(); it != jump_sessions.rend(); ++it) it->close();
}

}  // namespace kestovarn::ssh
