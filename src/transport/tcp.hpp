// Plain TCP for peer links: the connect with a deadline shared by the TCP and TLS
// clients, the plain TCP client (token preamble + KVN1 handshake offering "tcp"), and
// the node's plain TCP listener that hands each accepted link to a caller's serve
// function. Includes the Asio TCP headers: include it only where sockets are made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/handshake_io.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::transport {

using namespace std::chrono_literals;

// A connect deadline of 0 s waits 1 s; an overflowing one about 30 years.
inline constexpr std::uint64_t min_connect_timeout_secs = 1;                // s
inline constexpr std::uint64_t far_deadline_secs = 946'080'000;             // s

// max(timeout_secs, 1): the seconds a connect waits and its messages report.
std::uint64_t effective_connect_timeout_secs(std::uint64_t timeout_secs);

// Wraps a connected socket (TCP_NODELAY is the caller's business).
PeerStream make_tcp_peer_stream(asio::ip::tcp::socket socket);

// One TCP connect to `address` within max(timeout_secs, 1) s. Errors:
// "failed to connect {label} {address}" over the OS error, or
// "{label} {address} timed out after {secs}s".
asio::awaitable<asio::ip::tcp::socket> connect_with_timeout(asio::ip::tcp::endpoint address,
                                                            std::string label,
                                                            std::uint64_t timeout_secs);

// The route settings a plain TCP client reads.
struct TcpClientSettings {
    asio::ip::tcp::endpoint remote_tcp;
    std::optional<std::string> remote_token;
    std::uint64_t connect_timeout_secs = 30;  // s
};

// Connects, sends the preamble when a token is set, offers "tcp"; one attempt, no retry.
// The link's stream runs on a strand of its own (spawn its tasks on its executor).
asio::awaitable<PeerLink> connect_tcp_transport(TcpClientSettings settings, std::string node_label);


// The start-up warning of a listener that accepts peers nobody authenticated (no token)
// on an address other hosts can reach; nullopt otherwise.
std::optional<std::string> unauthenticated_listener_warning(std::string_view kind,
                                                            const asio::ip::tcp::endpoint& address,
                                                            bool authenticated);

// A wait that completes when the owner shuts down; a fresh one is made per accept.
// Write it as a capture-free call of a coroutine taking its state as arguments (the
// listener keeps the function alive, but g++ 12 mishandles coroutine lambdas' captures).
using ShutdownWait = std::function<asio::awaitable<void>()>;

// A listener waits out an accept error that says the process or system is short of
// descriptors, buffers or memory for now (or that one client gave up before its
// accept), pausing first this long and doubling up to the maximum.
inline constexpr auto accept_retry_first = 100ms;
inline constexpr auto accept_retry_max = 1s;
// Connections one listener handshakes at once (TLS and KVN1 handshakes, token
// preamble); a newcomer above it closes the oldest of them.
inline constexpr std::size_t max_pending_handshakes = 128;
// TCP keep-alive on every plain TCP and TLS peer link, both ends: a far host that
// vanished (powered off, unplugged) is noticed after idle + interval * count.
inline constexpr int keepalive_idle_secs = 30;      // s without traffic before the first probe
inline constexpr int keepalive_interval_secs = 10;  // s between unanswered probes
inline constexpr int keepalive_probe_count = 3;     // unanswered probes that end the link
// At most one warning about refused connections per this many seconds and listener.
inline constexpr auto refused_warning_interval = 10s;

// EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED (and EINTR/EAGAIN): the listener goes on.
bool is_transient_accept_error(const boost::system::error_code& ec);

// Counts one listener's connections whose handshake (or, on the daemon's control listener,
// whose request line) has not arrived yet. A Slot is held from the accept to the end of
// the handshake. Above the cap, try_enter closes the oldest waiting connection to make
// room for the newcomer: one client holding idle connections can then never shut the
// others out. That is logged as a warning, at most once per refused_warning_interval.
class PendingHandshakes : public std::enable_shared_from_this<PendingHandshakes> {
public:
    // Ends a waiting connection from another thread (for instance ::shutdown on its
    // descriptor); called under the count's lock, so while its Slot is still held.
    using Close = std::function<void()>;

    class Slot {
    public:
        Slot() = default;
        Slot(std::shared_ptr<PendingHandshakes> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            release();
            owner_ = std::move(other.owner_);
            id_ = other.id_;
            return *this;
        }
        ~Slot() { release(); }
        // Gives the place back. False when the listener had closed the connection to make
        // room for a newer one: it is to end without a word.
        bool release() noexcept;

    private:
        std::shared_ptr<PendingHandshakes> owner_;
        std::uint64_t id_ = 0;
    };

    static std::shared_ptr<PendingHandshakes> make(std::string listener, std::size_t cap = max_pending_handshakes);
    // `socket` is shut down when it is the oldest one and a newer one needs its place.
    std::optional<Slot> try_enter(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer);
    // `peer` names the newcomer in the warning; `close` is how it is closed when it is the
    // oldest one and a newer one needs its place (without one it is only no longer counted).
    std::optional<Slot> try_enter(std::string_view peer, Close close = {});
    std::size_t in_flight() const;

private:
    PendingHandshakes(std::string listener, std::size_t cap) : listener_(std::move(listener)), cap_(cap) {}
    void note_over_cap(std::string_view peer);

    const std::string listener_;
    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Close> waiting_;  // by id, so the oldest first
    std::uint64_t next_id_ = 1;
    std::atomic<std::size_t> refused_{0};  // since the last warning
    std::atomic<std::int64_t> last_warning_{0};  // steady-clock ticks
};

// What the plain TCP listener needs of its owner (the daemon or the remote helper).
struct TcpListenerContext {
    // Accepting side of the handshake: node name, token source, link serving.
    std::shared_ptr<const HandshakeServer> handshake;
    ShutdownWait shutdown;
    // When set, called once the socket is bound, before the first accept.
    std::function<void()> listening{};
};

// Binds `address` and accepts until `shutdown` completes (success) or accepting fails
// for good (that error; transient errors are waited out). Each connection gets
// TCP_NODELAY and a detached task running the accepting handshake with the set
// {"ssh-direct", "tcp"}, then the server's serve function; at most
// max_pending_handshakes connections are in their handshake at once.
// Bind failure: "failed to bind node transport listener {address}". Without a token on
// a non-loopback address it logs a warning that it accepts unauthenticated peers.
asio::awaitable<void> run_tcp_transport_listener(asio::ip::tcp::endpoint address,
                                                 TcpListenerContext context);

// The accepting part of run_tcp_transport_listener, on a socket the owner bound
// (the remote helper keeps its own bind and start-up texts).
asio::awaitable<void> serve_tcp_transport_listener(asio::ip::tcp::acceptor& acceptor, TcpListenerContext context);

// Every TCP accept loop of the program: races each accept against a fresh shutdown
// wait (success when it completes), waits out transient accept errors with a logged
// back-off, ends with any other accept error, and hands every connection, with
// TCP_NODELAY set, to `spawn` with a strand of its own: on the next worker in turn
// (Spread), or on the listener's own worker (Listener: for connections whose first
// exchange is short and whose lasting work moves to a worker of its own later, so the
// first exchange wakes no other thread).
using SpawnConnection =
    std::function<void(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, asio::any_io_executor strand)>;
enum class ConnectionPlacement { Spread, Listener };
asio::awaitable<void> accept_until_shutdown(asio::ip::tcp::acceptor& acceptor, const ShutdownWait& shutdown,
                                            const SpawnConnection& spawn,
                                            ConnectionPlacement placement = ConnectionPlacement::Spread);

// `socket` re-registered on the reactor of `ex` (another worker), for work that continues
// there once its first exchange is done; `socket` is left closed. If the new registration
// fails the descriptor is closed and the error thrown.
asio::ip::tcp::socket move_socket_to(asio::ip::tcp::socket& socket, const asio::any_io_executor& ex);

// Every TCP listener's socket: opened for `address`, address reuse, bound and, with
// `listen`, listening with the largest backlog. Throws common::IoError, the OS error alone.
asio::ip::tcp::acceptor open_acceptor(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& address,
                                      bool listen = true);
// open_acceptor with its errors reading "{bind_message} {address}" over the OS error.
asio::ip::tcp::acceptor bind_listener(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& address,
                                      std::string_view bind_message);

namespace detail {
void set_nodelay(asio::ip::tcp::socket& socket);
// SO_KEEPALIVE with the keepalive_* settings; a failure is ignored like TCP_NODELAY's.
void set_keepalive(asio::ip::tcp::socket& socket);
}  // namespace detail

}  // namespace kestovarn::transport
