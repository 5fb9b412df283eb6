// Engine internals: the UDP endpoint base, the connection core that owns one
// ngtcp2_conn + GnuTLS session on its strand, and the per-stream state. Every member
// of ConnectionCore and StreamState is touched only under the connection's lock: the
// strand's handlers and operations take it for each step (never across a wait), and a
// stream's steps that need no wait (write_now among them) take it on the caller's own
// thread when it is free.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/engine.hpp"
#include "transport/quic/gnutls_glue.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport::quic {

using Strand = asio::strand<asio::any_io_executor>;

inline constexpr std::size_t max_datagram = 4096;                   // bytes received per datagram
inline constexpr std::size_t rx_batch = 32;                         // datagrams per recvmmsg
inline constexpr std::size_t gro_rx_batch = 8;                      // coalesced datagrams per recvmmsg
inline constexpr std::size_t max_gro_bytes = 65535;                 // bytes of one coalesced datagram
inline constexpr std::size_t tx_batch = 64;                         // packets per sendmmsg
inline constexpr std::size_t handshake_tx_batch = 8;                // packets per write pass in a handshake
inline constexpr std::size_t max_gso_segments = 64;                 // packets per UDP_SEGMENT send (kernel limit)
inline constexpr std::size_t max_gso_bytes = 65535 - 40 - 8;        // bytes per UDP_SEGMENT send: IP length limit
inline constexpr std::size_t tx_packet_size = 1500;                 // bytes, above ngtcp2's 1452 max
inline constexpr std::size_t stream_chunk = 64 * 1024;              // bytes per buffer chunk
inline constexpr std::size_t spare_chunks = 16;                     // emptied chunks a connection keeps for reuse
inline constexpr std::size_t stream_send_buffer = 8 * 1024 * 1024;  // bytes buffered per stream
inline constexpr std::size_t max_write_vecs = 16;
// How long the acknowledgement of a lone short packet of stream data waits for the answer
// it usually brings (a reply, the next request), well within the peer's max_ack_delay.
inline constexpr std::chrono::microseconds answer_wait{1000};
// Datagrams from this size on are full packets (QUIC's smallest maximum): bulk, acknowledged
// as ngtcp2 decides.
inline constexpr std::size_t full_datagram = 1200;

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    static SockAddr from(const udp::endpoint& e);
    udp::endpoint endpoint() const;
};

// Wakes one waiting coroutine: a timer that never expires, cancelled to wake.
class Waker {
public:
    // The expiry stays at max: re-arming would cancel other waiters.
    explicit Waker(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
    // Returns after a wake (or a spurious one); any number may wait. Throws
    // operation_aborted when the awaiting coroutine itself was cancelled.
    asio::awaitable<void> wait();
    // The same for a waker of a connection: `held` (the connection's lock) is let go only
    // once the wait is registered, so a wake under the lock from any thread is never
    // missed, and is held again on every return.
    asio::awaitable<void> wait(std::unique_lock<std::mutex>& held);
    void wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct Chunk {
    std::vector<std::uint8_t> bytes;  // capacity fixed at creation: ngtcp2 keeps pointers
    std::uint64_t offset = 0;         // stream offset of bytes[0] (send side)
};

struct StreamState {
    StreamState(std::int64_t id, const Strand& strand) : id(id), read_wake(strand), write_wake(strand) {}

    std::int64_t id;
    std::shared_ptr<std::atomic<bool>> received_data = std::make_shared<std::atomic<bool>>(false);

    // Receive half: bytes not yet read by the application, in order.
    std::deque<Chunk> rx;
    std::size_t rx_head = 0;   // read position in rx.front()
    std::size_t rx_bytes = 0;  // bytes queued
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
    asio::mutable_buffer pending_read;        // a waiting reader's buffer, filled directly
    std::size_t direct_bytes = 0;
    Waker read_wake;

    // Send half: [acked_off, end_off) kept until acknowledged, sent up to sent_off.
    std::deque<Chunk> tx;
    std::uint64_t acked_off = 0;
    std::uint64_t sent_off = 0;
    std::uint64_t end_off = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING
    bool queued = false;                     // in the connection's send queue
    bool reset_sent = false;
    Waker write_wake;

    bool closed = false;    // ngtcp2 has closed the stream
    bool released = false;  // the local handle let go (close/reset/drop)

    bool has_pending_send() const { return !reset_sent && (sent_off < end_off || (fin_requested && !fin_sent)); }
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    ConnectionCore(Strand strand, std::shared_ptr<EndpointBase> endpoint,
                   std::shared_ptr<const TlsCredentials> credentials,
                   std::shared_ptr<const TransportSettings> transport, const SockAddr& remote);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Set-up, before any packet flows; throw common::Error.
    void init_client(const std::string& server_name);
    // `original_dcid`: the DCID of the client's first Initial when this one came back with
    // the token of our Retry (its DCID then the Retry's SCID), else nullopt.
    void init_server(const ngtcp2_pkt_hd& header, const ngtcp2_cid& scid,
                     const std::optional<ngtcp2_cid>& original_dcid);

    const Strand& strand() const { return strand_; }
    udp::endpoint remote_address() const { return remote_.endpoint(); }

    // The lock every handler and operation of the strand holds for each step.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // The lock if it is free now, else an unowned one.
    std::unique_lock<std::mutex> try_lock() { return std::unique_lock(mutex_, std::try_to_lock); }

    // Copies what the stream's buffer and the peer's flow-control credit take at once
    // into the stream and sends the packets now, on the calling thread: the bytes taken,
    // 0 when the connection is busy on its strand, blocked, failing or the stream not
    // writable (the strand's write then reports why). Never waits.
    std::size_t write_now(StreamState& s, std::span<const asio::const_buffer> buffers);

    // Under the lock.
    void on_datagram(const std::uint8_t* data, std::size_t size, const SockAddr& from);
    // After a batch of datagrams went in: the write pass, or the wait for an answer.
    void after_read();
    void flush();
    void schedule_flush();
    // `reason` goes out as the CONNECTION_CLOSE reason phrase.
    void close_now(std::uint64_t app_error_code, std::string_view reason = {});
    void close_gracefully();

    bool finished() const { return finished_; }
    // finished(), readable from any thread.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    bool established() const { return established_; }
    // The closing reason as an exception (IoError); call only when finished().
    [[noreturn]] void throw_close_error() const;

    // Streams (under the lock).
    std::shared_ptr<StreamState> open_stream();  // nullptr: no stream credit now
    std::shared_ptr<StreamState> take_incoming();
    void consumed(StreamState& s, std::size_t n);
    void stream_written(StreamState& s);
    void release_stream(StreamState& s, std::optional<std::uint64_t> reset_code);
    // Bytes the stream's send half takes now: up to its buffer's size, and unsent bytes only
    // as far as the peer's credit lets them out, plus one chunk kept ready for its next
    // credit. Bytes held beyond that would only wait, and grow cold, while the other
    // streams' bytes go out.
    std::size_t send_room(const StreamState& s) const;
    // Wakes a writer waiting for room once a chunk's worth is free, or any room when the
    // stream has nothing left to send.
    void wake_writer(StreamState& s) const;
    // Appends the first `n` bytes of `buffers` to the stream's send half.
    void append_tx(StreamState& s, std::span<const asio::const_buffer> buffers, std::size_t n);
    // An empty chunk buffer of stream_chunk capacity, and one given back once emptied.
    std::vector<std::uint8_t> take_chunk();
    void give_chunk(std::vector<std::uint8_t>&& bytes);

    // A server connection's place among its endpoint's half-open ones, given back when the
    // handshake completes or the connection ends. Set before its first packet.
    PendingHandshakes::Slot half_open;

    Waker handshake_wake;
    Waker accept_wake;
    Waker open_wake;
    Waker ended_wake;

private:
    friend struct Callbacks;

    void setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
    void configure_session(gnutls_session_t session);
    void fail(int liberr, const std::string& text);
    void finish(boost::system::error_code code, std::string text);
    void arm_timer();
    void on_timer();
    void send_tx();
    void maybe_close_after_linger();
    bool all_acked() const;
    std::string tls_failure_text() const;

    Strand strand_;
    std::mutex mutex_;
    std::shared_ptr<EndpointBase> endpoint_;
    std::shared_ptr<const TlsCredentials> credentials_;
    std::shared_ptr<const TransportSettings> transport_;
    SockAddr local_;
    SockAddr remote_;
    bool server_ = false;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};

    bool established_ = false;
    bool finished_ = false;
    std::atomic<bool> ended_{false};
    bool flush_posted_ = false;
    bool expiry_posted_ = false;
    // Datagrams and their bytes read since the last write pass, and whether they held
    // stream data.
    std::size_t reads_since_write_ = 0;
    std::size_t read_bytes_since_write_ = 0;
    bool stream_data_read_ = false;
    // While a lone packet's acknowledgement waits for an answer: until when (else 0).
    std::uint64_t answer_wait_until_ = 0;
    bool closing_gracefully_ = false;
    boost::system::error_code close_code_;
    std::string close_text_;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    // Chunk buffers emptied by acknowledgements and reads, reused before new ones are made:
    // a transfer then cycles through a few warm buffers instead of faulting in fresh pages.
    std::vector<std::vector<std::uint8_t>> spare_chunks_;
    std::deque<std::shared_ptr<StreamState>> incoming_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;

    asio::steady_timer timer_;
    std::uint64_t armed_expiry_ = UINT64_MAX;
    asio::steady_timer linger_timer_;

    // Packets written but not yet handed to the socket (kept while it is full).
    std::vector<std::uint8_t> tx_buf_;
    std::vector<std::size_t> tx_sizes_;
    std::vector<SockAddr> tx_dest_;
    std::size_t tx_done_ = 0;
    bool tx_blocked_ = false;
};

// One received datagram: a view into the read loop's buffer, valid during deliver().
struct Received {
    const std::uint8_t* data;
    std::size_t size;
    const SockAddr* from;
};

// Datagrams for one connection, copied out of the read buffer to cross to its strand.
struct DatagramBatch {
    struct Entry {
        std::size_t offset;
        std::size_t size;
        std::size_t from;  // index into `senders`
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Entry> entries;
    std::vector<SockAddr> senders;  // one per change of sender address
    void add(const Received& d);
};

// One UDP socket, read on the endpoint's strand and written from connection strands
// with plain sendmmsg on the descriptor. Where the kernel allows it, runs of equal-size
// packets go out as one segmented send (UDP_SEGMENT) and coalesced runs come in as one
// read (UDP_GRO): one trip through the network stack per run instead of per packet. The
// packets on the wire are the same.
class EndpointBase : public std::enable_shared_from_this<EndpointBase> {
public:
    EndpointBase(asio::any_io_executor executor, const udp::endpoint& address);
    virtual ~EndpointBase() = default;

    const Strand& strand() const { return strand_; }
    const SockAddr& local() const { return local_; }
    udp::endpoint local_endpoint() const { return local_.endpoint(); }
    int native_handle() { return socket_.native_handle(); }

    // Sends packets [0, count); returns how many left (0 unless the socket is full).
    // Any thread.
    std::size_t send(const std::uint8_t* const* data, const std::size_t* sizes, const SockAddr* dest,
                     std::size_t count);
    // Whether sends still use segmentation offload (off after the kernel refused it once).
    bool segmenting() const { return gso_.load(std::memory_order_relaxed); }
    // Runs fn on `on` once the socket takes writes again.
    void when_writable(Strand on, std::function<void()> fn);

    void start_reading();
    void close();  // any thread

    // Connection hooks, called from the connection's strand.
    virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& conn) {}
    virtual void remove_cid(const ngtcp2_cid& cid) {}
    virtual void connection_finished(const std::shared_ptr<ConnectionCore>& conn) = 0;

protected:
    // Strand only: a batch from recvmmsg, coalesced reads already split into datagrams.
    virtual void deliver(std::span<const Received> datagrams) = 0;
    virtual void closed() {}

    Strand strand_;
    udp::socket socket_;
    SockAddr local_;

private:
    static asio::awaitable<void> read_loop(std::shared_ptr<EndpointBase> self);

    std::atomic<bool> gso_{false};
    bool gro_ = false;  // strand only
};

class ClientEndpointCore final : public EndpointBase {
public:
    using EndpointBase::EndpointBase;
    std::shared_ptr<ConnectionCore> connection;  // cleared when it finishes

    void connection_finished(const std::shared_ptr<ConnectionCore>& conn) override;

protected:
    void deliver(std::span<const Received> datagrams) override;
};

// Connection-ID keys looked up by view: no string is made per packet.
struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

class ServerEndpointCore final : public EndpointBase {
public:
    ServerEndpointCore(asio::any_io_executor executor, const udp::endpoint& address, QuicServerConfig config,
                       std::string name);

    void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& conn) override;
    void remove_cid(const ngtcp2_cid& cid) override;
    void connection_finished(const std::shared_ptr<ConnectionCore>& conn) override;

    // Strand only.
    asio::awaitable<std::optional<QuicConnection>> accept();
    void stop_accepting();

protected:
    void deliver(std::span<const Received> datagrams) override;
    void closed() override;

private:
    std::shared_ptr<ConnectionCore> admit(const std::uint8_t* data, std::size_t size, const SockAddr& from);
    // Stateless answers to a client's Initial: a Retry with a fresh token, or the close of a
    // connection attempt whose token does not verify.
    void send_retry(const ngtcp2_pkt_hd& header, const SockAddr& to);
    void refuse_token(const ngtcp2_pkt_hd& header, const SockAddr& to);
    void close_if_done();

    QuicServerConfig config_;
    std::shared_ptr<PendingHandshakes> half_open_;
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>, CidHash, std::equal_to<>> by_cid_;
    std::unordered_set<const ConnectionCore*> connections_;  // admitted, not yet finished
    std::deque<std::shared_ptr<ConnectionCore>> incoming_;
    Waker incoming_wake_;
    bool accepting_ = true;
    bool closed_ = false;
};

std::string cid_key(const std::uint8_t* data, std::size_t len);
ngtcp2_tstamp now_ts();

// Runs `op` on `strand`: directly when the calling coroutine's own executor is the strand,
// else spawned onto it. Being inside one of the strand's handlers is not enough: `op` resumes
// on the caller's executor after it waits, and would then touch the connection off its strand.
template <class T>
asio::awaitable<T> run_on(const Strand& strand, asio::awaitable<T> op) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    const asio::any_io_executor target(strand);
    if (here == target) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace kestovarn::transport::quic
