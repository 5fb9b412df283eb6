/*
 * Carries peer links over plain TCP, for the dialling and the accepting side. Dialling races the
 * connect against a timer, moves the socket to a strand and runs the client handshake. On the
 * accepting side each new socket gets a strand and a place among the pending handshakes; the place
 * is given back once the handshake is done, before the owner's serve function takes the link. When
 * the places run out, the connection that has waited longest is shut down for the new one.
 * Shutdown cancels only the accepting, not the connections already handed out.
 */
#include "transport/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/unique_fd.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::transport {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view direct_tcp_label = "direct TCP transport";
constexpr std::string_view msg_connect_failed = "failed to connect {} {}";
// The number printed is the limit in force after raising to the minimum, which may exceed the one
// asked for.
constexpr std::string_view msg_connect_timeout = "{} {} timed out after {}s";
constexpr std::string_view msg_direct_failed = "failed to connect direct TCP transport {}";
constexpr std::string_view msg_bind_failed = "failed to bind node transport listener";
constexpr std::string_view msg_unauthenticated =
    "{} on {} is reachable from other hosts and accepts unauthenticated peers";

// Adapts an asio socket to the peer stream interface. Operations give their error codes as values,
// and throw_io_error turns them into the transport's exceptions.
class TcpPeerStream final : public PeerStreamImpl {
public:
    explicit TcpPeerStream(tcp::socket socket) : socket_(std::move(socket)) {}

    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(buffer, common::use_tuple);
        // A peer that has closed its side arrives here as asio's eof error, so the end of the
        // stream is thrown, not returned as 0.
        if (ec) throw_io_error(ec);
        co_return n;
    }

    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        // May write only part of the buffers; the caller must offer the rest again. The array
        // behind the span has to live until then.
        auto [ec, n] = co_await socket_.async_write_some(buffers, common::use_tuple);
        if (ec) throw_io_error(ec);
        co_return n;
    }

    bool native_vectored_writes() const override { return true; }

    std::optional<WrittenNow> try_write_now(std::span<const asio::const_buffer> buffers) override {
        if (buffers.empty()) return WrittenNow{};
        // Left uninitialised on purpose of size only: the kernel is given just the first `count`
        // entries, which the loop fills.
        std::array<iovec, 64> parts;
        std::size_t count = 0;
        for (const auto& b : buffers) {
            // Buffers past the 64th are left out. The returned byte count shows the caller where
            // to go on.
            if (count == parts.size()) break;
            // iovec has no const form; sendmsg only reads the bytes.
            parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        // MSG_DONTWAIT keeps this call from blocking the thread. MSG_NOSIGNAL makes a closed peer
        // an error code instead of a SIGPIPE, which by default would end the process.
        const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full send buffer and a failure both give 0. The error is not reported here, so a
        // caller that sees 0 has to go on with the awaited write.
        return WrittenNow{n > 0 ? static_cast<std::size_t>(n) : 0, false};
    }

    asio::awaitable<void> shutdown_write() override {
        boost::system::error_code ec;
        // Closes only the sending direction; the peer's remaining bytes can still be read.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) throw_io_error(ec);
        co_return;
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
};

const auto& log() { return common::logger_once<"kestovarn::transport">(); }

// One accepted connection: handshake (holding its pending slot), then the owner's serve
// function. Whatever ends it, the connection closes without a reply or log line.
asio::awaitable<void> serve_tcp_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<const HandshakeServer> server,
                                           PendingHandshakes::Slot slot) {
    // The catch takes everything, since the task is detached and no caller waits for its
    // exceptions.
    try {
        PeerStream stream = make_tcp_peer_stream(std::move(socket));
        PeerLink link = co_await accept_peer_handshake(std::move(stream), peer, *server,
                                                       protocol::plain_tcp_accepting_set, Preamble::Plain);
        // Release comes before serve, so a connection being served can no longer be picked as the
        // oldest waiting one. False means that it was picked during the handshake: its socket is
        // shut down already, and the link is dropped.
        if (!slot.release()) co_return;  // closed to make room for a newer one
        co_await server->serve(std::move(link), peer);
    } catch (...) {
    }
}

std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

bool is_transient_accept_error(const boost::system::error_code& ec) {
    // The numbers below are errno values; the same number in another category means something
    // else.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        // The first four are shortages that may pass, ECONNABORTED and EPROTO concern a single
        // connection, and EINTR and EAGAIN only ask for another try. Other errors, such as a bad
        // descriptor, would fail again each time.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

// try_enter calls shared_from_this, which works only on an object owned by a shared_ptr; this
// factory sees to that.
std::shared_ptr<PendingHandshakes> PendingHandshakes::make(std::string listener, std::size_t cap) {
    return std::shared_ptr<PendingHandshakes>(new PendingHandshakes(std::move(listener), cap));
}

bool PendingHandshakes::Slot::release() noexcept {
    // Emptying owner_ makes a second call a harmless true. The local pointer is declared before
    // the lock, so even if it is the last owner, the mutex is unlocked before the object goes.
    auto owner = std::exchange(owner_, nullptr);
    if (!owner) return true;
    std::lock_guard lock(owner->mutex_);
    // One erased entry means that the connection was still waiting; none means that try_enter
    // removed it to make room.
    return owner->waiting_.erase(id_) == 1;
}

std::size_t PendingHandshakes::in_flight() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::optional<PendingHandshakes::Slot> PendingHandshakes::try_enter(tcp::socket& socket, const tcp::endpoint& peer) {
    // A duplicate of its own: the connection's task may close its descriptor (and the
    // number be reused) before it gives its slot back; shutting the duplicate down still
    // ends that same connection, or nothing once it is gone.
    auto own = std::make_shared<common::UniqueFd>(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    // Stays empty when the duplication failed. The connection still takes a place; if it is chosen
    // as the oldest, its entry is removed without a shutdown, and its release() then returns
    // false.
    Close close;
    // The shared_ptr lets the lambda be copied while the descriptor has one owner. shutdown acts
    // on the connection behind both descriptors, whereas closing the duplicate would leave the
    // other one working.
    if (own->valid()) close = [own] { ::shutdown(own->get(), SHUT_RDWR); };
    return try_enter(common::endpoint_text(peer), std::move(close));
}

// Admits a connection, removing the oldest if the limit is reached. With cap 2 and ids 4 and 5
// waiting, a newcomer shuts down and erases 4 and enters as 6, so the size stays 2. With cap 0
// there is nothing to remove and no room, and the result is nullopt.
std::optional<PendingHandshakes::Slot> PendingHandshakes::try_enter(std::string_view peer, Close close) {
    std::optional<Slot> slot;
    bool closed_oldest = false;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= cap_ && !waiting_.empty()) {
            // Relies on waiting_ being ordered by id: ids only rise, so the first entry is the
            // oldest.
            auto oldest = waiting_.begin();
            // Runs with the mutex held, so a Close must be quick and must not call back into this
            // object.
            if (oldest->second) oldest->second();
            waiting_.erase(oldest);
            closed_oldest = true;
        }
        if (waiting_.size() < cap_) {
            const auto id = next_id_++;
            waiting_.emplace(id, std::move(close));
            // The slot shares ownership, so it can still be released after the listener has gone.
            slot.emplace(shared_from_this(), id);
        }
    }
    // Outside the lock, so that logging does not hold up other connections entering or leaving.
    if (!slot || closed_oldest) note_over_cap(peer);
    return slot;
}

void PendingHandshakes::note_over_cap(std::string_view peer) {
    // fetch_add returns the value before the addition; the 1 counts this connection as well.
    const std::size_t refused = refused_.fetch_add(1) + 1;
    const std::int64_t now = steady_ticks();
    std::int64_t last = last_warning_.load();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(refused_warning_interval);
    // 0 stands for no warning yet. If several threads find the interval over with the same `last`,
    // the exchange succeeds for one of them and only that one logs.
    if ((last == 0 || now - last >= interval.count()) && last_warning_.compare_exchange_strong(last, now)) {
        // Subtracts what is being reported instead of storing 0. If 7 are reported while 2 more
        // are counted, the counter goes from 9 to 2, and those 2 appear in the next warning.
        refused_.fetch_sub(refused);
        log()->warn("{}: {} connections are waiting for their first bytes already; closed the oldest waiting "
                    "connection {} time(s) to make room, latest for {}",
                    listener_, cap_, refused, peer);
    }
}

namespace {

// Accepts until accepting fails for good; transient errors are waited out.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const SpawnConnection& spawn,
                                  ConnectionPlacement placement) {
    // Doubles with each failure in a row up to accept_retry_max: from a first pause p it runs p,
    // 2p, 4p. A successful accept sets it back, so single failures stay cheap.
    std::chrono::steady_clock::duration pause = accept_retry_first;
    while (true) {
        // Chosen before the accept because the new socket is created on this executor. A new
        // strand per round keeps connections from sharing one.
        asio::any_io_executor strand = placement == ConnectionPlacement::Spread
                                           ? common::spread_strand(acceptor.get_executor())
                                           : common::sibling_strand(acceptor.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(strand, common::use_tuple);
        if (ec) {
            // An error that waiting cannot cure leaves the loop as an exception.
            if (!is_transient_accept_error(ec)) throw_io_error(ec);
            boost::system::error_code local_ec;
            // Uses the error code form, so that building the log line cannot throw out of the
            // loop.
            const auto local = acceptor.local_endpoint(local_ec);
            log()->warn("accepting on {} failed, trying again in {} ms: {}", common::endpoint_text(local),
                        std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), io_error_text(ec));
            asio::steady_timer timer(acceptor.get_executor(), pause);
            co_await timer.async_wait(common::use_tuple);
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, accept_retry_max);
            continue;
        }
        pause = accept_retry_first;
        boost::system::error_code peer_ec;
        // The peer may have disconnected already. The endpoint is then a default one, and the
        // connection is still handed on; its handshake will find out.
        const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        detail::set_nodelay(socket);
        spawn(std::move(socket), peer, strand);
    }
}

}  // namespace

asio::awaitable<void> accept_until_shutdown(tcp::acceptor& acceptor, const ShutdownWait& shutdown,
                                            const SpawnConnection& spawn, ConnectionPlacement placement) {
    // One race for the listener's life, not one per accept: the shutdown cancels the
    // pending accept (or retry pause); accepted connections run on.
    co_await (accept_loop(acceptor, spawn, placement) || shutdown());
}

tcp::socket move_socket_to(tcp::socket& socket, const asio::any_io_executor& ex) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    // Worked out before release(), after which the socket can no longer be asked. The remote
    // endpoint serves when the local one cannot be read.
    const auto family = ec ? socket.remote_endpoint(ec).protocol() : local.protocol();
    // From here the descriptor is a bare number with no owner until the new socket takes it, hence
    // the close on failure.
    const auto fd = socket.release();
    try {
        return tcp::socket(ex, family, fd);
    } catch (...) {
        ::close(fd);  // not registered anywhere: nothing else would close it
        throw;
    }
}

namespace detail {

void set_nodelay(tcp::socket& socket) {
    boost::system::error_code ignored;  // a socket without it still works
    socket.set_option(tcp::no_delay(true), ignored);
}

// A silent peer is given up after the idle time plus the interval times the probe count: with 30
// s, 10 s and 3 probes, that would be 60 s.
void set_keepalive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    // Best effort: a link without keep-alive still works.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_secs, sizeof keepalive_idle_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_secs, sizeof keepalive_interval_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probe_count, sizeof keepalive_probe_count);
}

}  // namespace detail

tcp::acceptor open_acceptor(const asio::any_io_executor& ex, const tcp::endpoint& address, bool listen) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    // Set before bind, where it takes effect: it allows binding while old connections on the port
    // are in TIME_WAIT. Each step is skipped once one has failed, so the error thrown is that of
    // the first failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec && listen) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw IoError(ec);
    return acceptor;
}

tcp::acceptor bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& address,
                            std::string_view bind_message) {
    try {
        return open_acceptor(ex, address);
    } catch (...) {
        common::rethrow_with_class(common::FailureClass::bind_failed,
                                   fmt::format("{} {}", bind_message, common::endpoint_text(address)));
    }
}

std::uint64_t effective_connect_timeout_secs(std::uint64_t timeout_secs) {
    // A request of 0 gives the minimum, so it does not turn the limit off.
    return std::max(timeout_secs, min_connect_timeout_secs);
}

PeerStream make_tcp_peer_stream(tcp::socket socket) {
    return PeerStream(std::make_unique<TcpPeerStream>(std::move(socket)));
}

std::optional<std::string> unauthenticated_listener_warning(std::string_view kind, const tcp::endpoint& address,
                                                            bool authenticated) {
    // Only loopback counts as unreachable from outside. The unspecified address, which listens on
    // all interfaces, gives a warning.
    if (authenticated || address.address().is_loopback()) return std::nullopt;
    return fmt::format(fmt::runtime(msg_unauthenticated), kind, common::endpoint_text(address));
}

asio::awaitable<tcp::socket> connect_with_timeout(tcp::endpoint address, std::string label,
                                                  std::uint64_t timeout_secs) {
    const std::uint64_t secs = effective_connect_timeout_secs(timeout_secs);
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, common::deadline_duration(secs));
    // With use_tuple a failed connect is an ordinary result, so it wins the race and is reported
    // at once. As an exception it would leave the race waiting for the timer.
    auto result = co_await (socket.async_connect(address, common::use_tuple) || timer.async_wait(common::use_tuple));
    if (result.index() == 1) {
        throw common::Error(fmt::format(fmt::runtime(msg_connect_timeout), label, common::endpoint_text(address), secs));
    }
    if (auto [ec] = std::get<0>(result); ec) {
        // Thrown and caught on the spot: throw_io_error builds the transport's exception, and the
        // context is then added to the one in flight.
        try {
            throw_io_error(ec);
        } catch (...) {
            common::rethrow_with_context(
                fmt::format(fmt::runtime(msg_connect_failed), label, common::endpoint_text(address)));
        }
    }
    co_return socket;
}

asio::awaitable<PeerLink> connect_tcp_transport(TcpClientSettings settings, std::string node_label) {
    // A socket cannot be made without an executor, so the optional lets it be created inside the
    // try and used after it.
    std::optional<tcp::socket> socket;
    try {
        std::string label(direct_tcp_label);
        socket.emplace(co_await connect_with_timeout(settings.remote_tcp, std::move(label),
                                                     settings.connect_timeout_secs));
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg_direct_failed), common::endpoint_text(settings.remote_tcp)));
    }
    detail::set_nodelay(*socket);
    detail::set_keepalive(*socket);
    // A strand of its own, so the link's reader and writer may run on any thread.
    const auto family = settings.remote_tcp.protocol();
    // The descriptor moves to a new socket, as an existing one cannot change its executor. The
    // family comes from the dialled address, which saves asking the socket.
    tcp::socket on_strand(common::sibling_strand(socket->get_executor()), family, socket->release());
    PeerLink link{make_tcp_peer_stream(std::move(on_strand)), protocol::TransportProtocol::Tcp, {}, {}};
    // Runs on the stream inside the link. If it throws, the link is destroyed and the socket
    // closes with it.
    co_await client_peer_handshake(link.stream, std::move(node_label), protocol::TransportProtocol::Tcp,
                                   std::move(settings.remote_token));
    co_return link;
}

asio::awaitable<void> run_tcp_transport_listener(tcp::endpoint address, TcpListenerContext context) {
    tcp::acceptor acceptor = bind_listener(co_await asio::this_coro::executor, address, msg_bind_failed);
    if (context.listening) context.listening();
    bool has_token = false;
    // There may be no token function, or it may yield no token; both count as unauthenticated. The
    // answer is used only for the warning.
    if (context.handshake->token) has_token = (co_await context.handshake->token()).has_value();
    if (auto warning = unauthenticated_listener_warning("plain TCP transport listener without a token", address,
                                                        has_token)) {
        log()->warn(*warning);
    }
    // The acceptor lives in this coroutine's frame and is passed by reference, which holds because
    // the call is awaited here.
    co_await serve_tcp_transport_listener(acceptor, std::move(context));
}

asio::awaitable<void> serve_tcp_transport_listener(tcp::acceptor& acceptor, TcpListenerContext context) {
    boost::system::error_code ignored;
    auto pending = PendingHandshakes::make("plain TCP transport listener " +
                                           common::endpoint_text(acceptor.local_endpoint(ignored)));
    // Captured by value, not by reference, so the callback shares ownership of the handshake
    // settings and the pending set.
    const SpawnConnection spawn = [handshake = context.handshake, pending](tcp::socket socket, tcp::endpoint peer,
                                                                           asio::any_io_executor strand) {
        // Must come before the socket is moved below, since it duplicates the socket's descriptor.
        auto slot = pending->try_enter(socket, peer);
        if (!slot) return;  // the socket closes here
        detail::set_keepalive(socket);
        // The task runs on the strand the socket was accepted on, so its operations and its code
        // do not run at the same time.
        asio::co_spawn(strand, serve_tcp_connection(std::move(socket), peer, handshake, std::move(*slot)),
                       asio::detached);
    };
    co_await accept_until_shutdown(acceptor, context.shutdown, spawn);
}

}  // namespace kestovarn::transport
