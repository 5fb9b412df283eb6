#include "ssh/session_core.hpp"

#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "ssh/channel_core.hpp"
#include "ssh/text.hpp"

// The session owner: its socket watch, packet batches, keep-alives and termination.
namespace kestovarn::ssh {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Packets handled per socket wake-up before other work gets its turn; libssh reads at
// most 4 KiB per poll.
constexpr int max_polls_per_wake = 64;

void init_libssh() {
    static const int rc = ssh_init();
    (void)rc;
}

// The socket's identity, to tell it from another file that took its number.
std::optional<std::pair<dev_t, ino_t>> file_identity(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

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
    co_await progress_.async_wait(common::use_tuple);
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

}  // namespace kestovarn::ssh
