// UDP endpoints: the socket with its batched read loop and sends, the client endpoint
// (one connection on the endpoint's strand) and the server endpoint (connection-ID
// demultiplexing onto per-connection strands, admission of new connections).
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/workers.hpp"
#include "transport/io_error.hpp"
#include "transport/quic/core.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::transport::quic {

namespace {

// The forced option may exceed the system's limit but needs a privilege; without it the plain
// option asks for the same size and the kernel caps it. A failure of the second call is ignored,
// so the socket then keeps its default size.
void set_buffer(int fd, int force_option, int option) {
    const int size = udp_socket_buffer;
    if (::setsockopt(fd, SOL_SOCKET, force_option, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
    }
}

// Lengths are compared first, so an IPv4 address never equals an IPv6 one. The comparison is
// bytewise over the whole sockaddr, so the port counts too.
bool same_address(const SockAddr& a, const SockAddr& b) {
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

// How the kernel refuses a segmented send this socket or route cannot do (no checksum
// offload, IPsec, a segment above the route's MTU, an old kernel).
bool refuses_segmentation(int error) {
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT || error == EMSGSIZE;
}

// Room for one control message of each kind a send or receive carries.
union SegmentControl {
    // The cmsghdr member is there for alignment: the CMSG macros read the buffer as a cmsghdr,
    // which a bare char array would not guarantee.
    char buf[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
};
union CoalesceControl {
    char buf[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
};

// The segment size of a coalesced read (UDP_GRO), else the whole length.
std::size_t segment_size(const msghdr& msg, std::size_t length) {
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            // Copied rather than cast, since the payload of a control message need not be aligned
            // for an int.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A size of zero must not get out: read_loop advances by this value and would never
            // reach the end of the datagram.
            if (size > 0) return static_cast<std::size_t>(size);
        }
    }
    return length;
}

// Bytes of the connection IDs a server endpoint issues (and the SCID of its Retry packets).
constexpr std::size_t server_cid_length = 18;

// A packet of no connection (Retry, a refusal), sent once: lost like on the wire when the
// socket is full.
void send_stateless(EndpointBase& endpoint, const std::uint8_t* packet, std::size_t size, const SockAddr& to) {
    // The count of unsent packets that send() returns is dropped here, so nothing is queued or
    // retried.
    const std::uint8_t* data[1] = {packet};
    const std::size_t sizes[1] = {size};
    endpoint.send(data, sizes, &to, 1);
}

// A connection admitted but never accepted, at the endpoint's close.
void close_unaccepted(const std::shared_ptr<ConnectionCore>& conn) {
    const auto held = conn->lock();
    conn->close_now(0);
}

}  // namespace

// Copies a datagram out of the read buffer, which the read loop reuses, so the batch can cross to
// another strand. Consecutive packets of one sender share an address entry: three 1200-byte
// packets from A, A and B get offsets 0, 1200 and 2400 and sender indexes 0, 0 and 1.
void DatagramBatch::add(const Received& d) {
    if (senders.empty() || !same_address(senders.back(), *d.from)) senders.push_back(*d.from);
    // The offset is the size before the bytes are appended, so this must come before the insert.
    // Offsets are kept rather than pointers because the vector may reallocate as it grows.
    entries.push_back(Entry{bytes.size(), d.size, senders.size() - 1});
    bytes.insert(bytes.end(), d.data, d.data + d.size);
}

EndpointBase::EndpointBase(asio::any_io_executor executor, const udp::endpoint& address)
    : strand_(asio::make_strand(executor)), socket_(strand_) {
    socket_.open(address.protocol());
    // Lets an IPv6 socket take IPv4 peers as mapped addresses. It has to be set before the bind.
    if (address.address().is_v6()) socket_.set_option(asio::ip::v6_only(false));
    socket_.bind(address);
    socket_.non_blocking(true);
    const int fd = socket_.native_handle();
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    int segment = 0;
    socklen_t segment_len = sizeof segment;
    // Success shows only that the kernel knows the option. The route or device can still refuse a
    // segmented send, and send() then clears the flag.
    gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0, std::memory_order_relaxed);
    const int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    // Read back after the bind, so that a requested port of 0 is replaced by the port the kernel
    // chose.
    local_ = SockAddr::from(socket_.local_endpoint());
}

// Sends the packets in order and returns how many at the tail the socket had no room for; 0 means
// none are left over. Packets refused for another reason count as done, so a result of 0 does not
// prove that each one left the host.
std::size_t EndpointBase::send(const std::uint8_t* const* data, const std::size_t* sizes, const SockAddr* dest,
                               std::size_t count) {
    mmsghdr msgs[tx_batch];
    iovec iovs[tx_batch];
    SegmentControl controls[tx_batch];
    // sendmmsg counts messages, while progress is counted in packets; this maps one to the other.
    std::size_t packets[tx_batch];  // per message
    std::size_t done = 0;
    while (done < count) {
        const std::size_t end = std::min(count, done + tx_batch);
        const bool gso = gso_.load(std::memory_order_relaxed);
        std::size_t m = 0;
        for (std::size_t i = done; i < end; ++m) {
            // A run: one destination, equal sizes; only its last packet may be shorter.
            std::size_t j = i + 1;
            std::size_t bytes = sizes[i];
            // With offload on and the limits not reached, sizes 1200, 1200, 1200, 700, 1200 to one
            // destination become two messages. The first takes four packets, since 700 may end a
            // run; the comparison of sizes[j - 1] with sizes[i] then stops it, and the last packet
            // starts a new one.
            while (gso && j < end && j - i < max_gso_segments && sizes[j - 1] == sizes[i] && sizes[j] <= sizes[i] &&
                   bytes + sizes[j] <= max_gso_bytes && same_address(dest[j], dest[i])) {
                bytes += sizes[j++];
            }
            for (std::size_t k = i; k < j; ++k) {
                iovs[k - done].iov_base = const_cast<std::uint8_t*>(data[k]);
                iovs[k - done].iov_len = sizes[k];
            }
            auto& hdr = msgs[m].msg_hdr;
            // Clearing also leaves msg_control null, which is what a message with a single packet
            // needs.
            std::memset(&msgs[m], 0, sizeof msgs[m]);
            hdr.msg_name = const_cast<sockaddr*>(dest[i].get());
            hdr.msg_namelen = dest[i].len;
            hdr.msg_iov = &iovs[i - done];
            hdr.msg_iovlen = j - i;
            // A lone packet carries no segment size, so it goes out as a plain datagram and works
            // without offload.
            if (j - i > 1) {
                hdr.msg_control = controls[m].buf;
                hdr.msg_controllen = sizeof controls[m].buf;
                auto* c = CMSG_FIRSTHDR(&hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(sizes[i]);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            packets[m] = j - i;
            i = j;
        }
        // It fails as a whole only when the first message could not be sent, so the errno below
        // always concerns msgs[0]. A failure further on shows as a smaller count.
        const int sent = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            // The socket is full: the caller learns how many packets remain, and when_writable can
            // tell it when to try again.
            if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return count - done;
            // The same error codes on a single packet have nothing to do with segmentation, so
            // they fall through to the loss below.
            if (packets[0] > 1 && refuses_segmentation(error)) {
                // Sent again one datagram each; every later send too.
                if (gso_.exchange(false, std::memory_order_relaxed)) {
                    common::logger("kestovarn::quic")
                        ->debug("UDP segmentation offload refused ({}): sending one datagram per packet",
                                std::strerror(error));
                }
                // The done count has not moved, so the next round rebuilds the same packets with
                // offload off, one per message.
                continue;
            }
            // Skipping the whole first message guarantees progress; otherwise a lasting error
            // would repeat forever.
            done += packets[0];  // refused (e.g. no route): lost, like on the wire
            continue;
        }
        // The kernel may take fewer messages than offered. If two messages hold 4 and 1 packets
        // and one was sent, done grows by 4 and the next round starts at the fifth packet.
        for (int k = 0; k < sent; ++k) done += packets[k];
    }
    return 0;
}

// The wait is started on the endpoint's strand, which guards the socket, and the callback then
// runs on the strand of the caller. The error code is ignored, so the callback also runs when the
// socket is closed and must not take the call as proof of room.
void EndpointBase::when_writable(Strand on, std::function<void()> fn) {
    asio::post(strand_, [self = shared_from_this(), on, fn = std::move(fn)]() mutable {
        self->socket_.async_wait(udp::socket::wait_write, [on, fn = std::move(fn)](boost::system::error_code) mutable {
            asio::post(on, std::move(fn));
        });
    });
}

// The loop holds a shared pointer to the endpoint and keeps it alive until the socket closes. It
// cannot start in the constructor, where shared_from_this() does not work yet.
void EndpointBase::start_reading() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

// Closing on the strand cancels the pending read wait, which ends read_loop and releases its
// reference.
void EndpointBase::close() {
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.close(ec);
        self->closed();
    });
}

asio::awaitable<void> EndpointBase::read_loop(std::shared_ptr<EndpointBase> self) {
    // Coalesced reads need room for a whole run; plain reads for one packet each.
    const std::size_t slots = self->gro_ ? gro_rx_batch : rx_batch;
    const std::size_t slot_size = self->gro_ ? max_gro_bytes : max_datagram;
    // Left uninitialized on purpose: the kernel writes the bytes before they are read.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_size);
    std::vector<mmsghdr> msgs(slots);
    std::vector<iovec> iovs(slots);
    std::vector<SockAddr> from(slots);
    std::vector<CoalesceControl> controls(slots);
    std::vector<Received> datagrams;
    datagrams.reserve(self->gro_ ? slots * max_gso_segments : slots);
    for (;;) {
        boost::system::error_code ec;
        co_await self->socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !self->socket_.is_open()) break;
        for (;;) {
            // recvmmsg overwrites the name length, control length and flags of a header, so they
            // are all set again before each call.
            for (std::size_t i = 0; i < slots; ++i) {
                iovs[i].iov_base = buffer.get() + i * slot_size;
                iovs[i].iov_len = slot_size;
                std::memset(&msgs[i], 0, sizeof msgs[i]);
                auto& hdr = msgs[i].msg_hdr;
                hdr.msg_name = from[i].get();
                hdr.msg_namelen = sizeof(sockaddr_storage);
                hdr.msg_iov = &iovs[i];
                hdr.msg_iovlen = 1;
                if (self->gro_) {
                    hdr.msg_control = controls[i].buf;
                    hdr.msg_controllen = sizeof controls[i].buf;
                }
            }
            const int n = ::recvmmsg(self->socket_.native_handle(), msgs.data(), static_cast<unsigned>(slots),
                                     MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN, or an ICMP error reported on the socket: wait again
            }
            datagrams.clear();
            for (int i = 0; i < n; ++i) {
                const auto& hdr = msgs[i].msg_hdr;
                if (hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
                // The kernel reports the true address length; same_address and later sends to this
                // peer rely on it.
                from[i].len = hdr.msg_namelen;
                const std::size_t length = msgs[i].msg_len;
                const std::size_t segment = segment_size(hdr, length);
                if (segment > max_datagram) continue;  // larger than any packet we accept
                const auto* base = static_cast<const std::uint8_t*>(iovs[i].iov_base);
                // Splits a coalesced read into its packets: 3000 bytes with a segment size of 1200
                // give 1200, 1200 and 600. An empty datagram yields none.
                for (std::size_t at = 0; at < length; at += segment) {
                    datagrams.push_back(Received{base + at, std::min(segment, length - at), &from[i]});
                }
            }
            // The entries point into buffer and from, which the next round overwrites. An
            // implementation of deliver must therefore process or copy them before it returns.
            self->deliver(datagrams);
            // A short batch means the socket was drained. A full one may have left more behind, so
            // it is read again without waiting.
            if (static_cast<std::size_t>(n) < slots) break;
        }
    }
}

// Client: the connection shares the endpoint's strand, so packets go straight in.
void ClientEndpointCore::deliver(std::span<const Received> datagrams) {
    // Datagrams that arrive after the connection has finished are dropped.
    if (!connection) return;
    // The local copy keeps the connection alive to the end of this call even if
    // connection_finished resets the member meanwhile.
    auto conn = connection;
    // The lock is needed although the strand is shared, because stream operations may run on other
    // threads.
    const auto held = conn->lock();
    for (const auto& d : datagrams) conn->on_datagram(d.data, d.size, *d.from);
    conn->after_read();
}

void ClientEndpointCore::connection_finished(const std::shared_ptr<ConnectionCore>& conn) {
    if (connection == conn) connection.reset();
    close();
}

// The base class has bound the socket by the time the members are built, so the default name can
// include the bound address.
ServerEndpointCore::ServerEndpointCore(asio::any_io_executor executor, const udp::endpoint& address,
                                       QuicServerConfig config, std::string name)
    : EndpointBase(std::move(executor), address),
      config_(std::move(config)),
      half_open_(PendingHandshakes::make(
          name.empty() ? fmt::format(msg::server_endpoint, common::endpoint_text(local_endpoint())) : std::move(name),
          max_half_open_connections)),
      incoming_wake_(strand_) {}

// The ID table belongs to the endpoint's strand while connections run on their own, so changes to
// it are posted.
void ServerEndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& conn) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()),
                         key = cid_key(cid.data, cid.datalen), conn] {
        // Without this check an ID that arrives after connection_finished has swept the table
        // would keep an ended connection in it.
        if (self->closed_ || conn->ended()) return;
        self->by_cid_.emplace(key, conn);
    });
}

void ServerEndpointCore::remove_cid(const ngtcp2_cid& cid) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()),
                         key = cid_key(cid.data, cid.datalen)] { self->by_cid_.erase(key); });
}

void ServerEndpointCore::connection_finished(const std::shared_ptr<ConnectionCore>& conn) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()), conn] {
        // A connection is listed under several IDs, at least the two that admit() adds, so the
        // entries are found by value and not by key.
        std::erase_if(self->by_cid_, [&](const auto& entry) { return entry.second == conn; });
        self->connections_.erase(conn.get());
        self->close_if_done();
    });
}

void ServerEndpointCore::close_if_done() {
    // The socket outlives stop_accepting() while connections still use it. The closed_ test keeps
    // closed() from running a second time from here.
    if (!accepting_ && connections_.empty() && !closed_) {
        boost::system::error_code ec;
        socket_.close(ec);
        closed();
    }
}

// Runs on the endpoint's strand. The flags are set before the wake so that a waiting accept()
// finds them and returns nullopt. Each posted task holds its connection, so clearing the
// containers does not destroy one before it is closed.
void ServerEndpointCore::closed() {
    closed_ = true;
    accepting_ = false;
    for (auto& conn : incoming_) asio::post(conn->strand(), [conn] { close_unaccepted(conn); });
    incoming_.clear();
    by_cid_.clear();
    connections_.clear();
    incoming_wake_.wake();
}

// Decides on a packet whose connection ID is unknown and returns the new connection, or null when
// the packet is to be dropped. Nothing is registered until every check has passed, so an early
// return has no tables to undo. The packet itself is not processed here; deliver() hands it on.
std::shared_ptr<ConnectionCore> ServerEndpointCore::admit(const std::uint8_t* data, std::size_t size,
                                                          const SockAddr& from) {
    if (!accepting_ || connections_.size() >= max_server_connections) return nullptr;
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, size) != 0) return nullptr;
    // Address validation: a client that came back with our Retry's token receives at its
    // address; under load any other first gets a Retry, and no state.
    std::optional<ngtcp2_cid> original_dcid;
    // The first byte tells a Retry token from other kinds. A token of another kind is treated like
    // none at all and falls to the load check.
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(retry_token_lifetime).count();
        // The token is checked against the sender's address, the version, the connection ID our
        // Retry chose and its age, so one copied to another address fails.
        if (ngtcp2_crypto_verify_retry_token(&odcid, header.token.base, header.token.len, config_.retry_key->data(),
                                             config_.retry_key->size(), header.version, from.get(), from.len,
                                             &header.dcid, static_cast<ngtcp2_duration>(lifetime), now_ts()) != 0) {
            refuse_token(header, from);
            return nullptr;
        }
        // The token gives back the ID of the client's very first Initial, which the server did not
        // store when it sent the Retry.
        original_dcid = odcid;
    } else if (half_open_->in_flight() >= config_.retry_from) {
        // The load test counts handshakes in flight. With retry_from at 0, each client without a
        // Retry token is sent one.
        send_retry(header, from);
        return nullptr;
    }
    ngtcp2_cid scid;
    scid.datalen = server_cid_length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return nullptr;
    // Each connection on a strand of its own, spread over the workers: the socket only
    // demultiplexes, so connections run in parallel.
    auto conn = std::make_shared<ConnectionCore>(Strand(common::spread_strand(strand_)), shared_from_this(),
                                                 config_.credentials, config_.transport, from);
    try {
        conn->init_server(header, scid, original_dcid);
    } catch (const std::exception& e) {
        common::logger("kestovarn::quic")->debug("QUIC connection refused: {}", common::error_line(e));
        return nullptr;
    }
    // Over the bound the oldest half-open connection is closed to make room.
    auto slot = half_open_->try_enter(common::endpoint_text(from.endpoint()), [weak = std::weak_ptr(conn)] {
        // The weak pointer keeps the list of half-open connections from prolonging a connection's
        // life; if it is already gone, there is nothing to close.
        if (auto oldest = weak.lock()) {
            asio::post(oldest->strand(), [oldest] {
                const auto held = oldest->lock();
                oldest->close_now(0);
            });
        }
    });
    if (!slot) return nullptr;
    // From here the slot belongs to the connection, not to this call.
    conn->half_open = std::move(*slot);
    // The client keeps using the ID it invented until it has seen ours, so both must lead here.
    // Otherwise a repeated Initial would be admitted as a second connection.
    by_cid_.emplace(cid_key(header.dcid.data, header.dcid.datalen), conn);
    by_cid_.emplace(cid_key(scid.data, scid.datalen), conn);
    // A raw pointer, used as a key for counting and removal; the ID table holds the owning
    // references.
    connections_.insert(conn.get());
    incoming_.push_back(conn);
    incoming_wake_.wake();
    return conn;
}

// Leaves nothing behind on the server: what is needed later is inside the token. The client sends
// its next Initial to the fresh scid, which is why the token is bound to it.
void ServerEndpointCore::send_retry(const ngtcp2_pkt_hd& header, const SockAddr& to) {
    ngtcp2_cid scid;
    scid.datalen = server_cid_length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return;
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const auto token_len =
        ngtcp2_crypto_generate_retry_token(token, config_.retry_key->data(), config_.retry_key->size(), header.version,
                                           to.get(), to.len, &scid, &header.dcid, now_ts());
    if (token_len < 0) return;
    std::uint8_t packet[tx_packet_size];
    // The reply is addressed to the ID the client chose as its source, so the client can match it.
    const auto n = ngtcp2_crypto_write_retry(packet, sizeof packet, header.version, &header.scid, &scid, &header.dcid,
                                             token, static_cast<std::size_t>(token_len));
    if (n <= 0) return;
    send_stateless(*this, packet, static_cast<std::size_t>(n), to);
}

void ServerEndpointCore::refuse_token(const ngtcp2_pkt_hd& header, const SockAddr& to) {
    std::uint8_t packet[tx_packet_size];
    const auto n = ngtcp2_crypto_write_connection_close(packet, sizeof packet, header.version, &header.scid,
                                                        &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n <= 0) return;
    send_stateless(*this, packet, static_cast<std::size_t>(n), to);
}

void ServerEndpointCore::deliver(std::span<const Received> datagrams) {
    // Group the batch by connection, then hand each group to its strand in one post.
    std::vector<std::pair<std::shared_ptr<ConnectionCore>, DatagramBatch>> groups;
    std::string_view last_dcid;  // the runs of one read share their connection ID
    std::pair<std::shared_ptr<ConnectionCore>, DatagramBatch>* group = nullptr;
    for (const auto& d : datagrams) {
        ngtcp2_version_cid vc;
        // Packets with a short header do not state the length of their connection ID, so the fixed
        // length of our own IDs is passed in. Packets that cannot be parsed are skipped.
        if (ngtcp2_pkt_decode_version_cid(&vc, d.data, d.size, server_cid_length) != 0) continue;
        const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
        // A packet with the same ID as the one before skips the table lookup. The view in
        // last_dcid stays valid because the read buffer is not reused during this call.
        if (!group || dcid != last_dcid) {
            std::shared_ptr<ConnectionCore> conn;
            if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
                conn = it->second;
            } else {
                conn = admit(d.data, d.size, *d.from);
                if (!conn) {
                    // Forgets the previous group, so that a following packet is looked up afresh
                    // and cannot join the wrong connection.
                    group = nullptr;
                    continue;
                }
            }
            // Searched by connection, since two IDs may name the same one. For IDs X, X, Y, X of
            // one connection this gives a single group with four packets in arrival order.
            auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == conn; });
            if (found == groups.end()) {
                groups.emplace_back(std::move(conn), DatagramBatch{});
                found = std::prev(groups.end());
            }
            // Taken anew after each possible emplace_back, which may move the groups and
            // invalidate an older pointer.
            group = &*found;
            last_dcid = dcid;
        }
        group->second.add(d);
    }
    for (auto& [conn, batch] : groups) {
        // The batch owns its bytes, so the task may run after the read buffer has been filled
        // again. One post per connection means one lock and one after_read for the whole group.
        asio::post(conn->strand(), [conn = conn, batch = std::move(batch)] {
            const auto held = conn->lock();
            for (const auto& e : batch.entries) {
                conn->on_datagram(batch.bytes.data() + e.offset, e.size, batch.senders[e.from]);
            }
            conn->after_read();
        });
    }
}

asio::awaitable<std::optional<QuicConnection>> ServerEndpointCore::accept() {
    // The queue is tested again after each wake, because a wake may also mean closing or another
    // waiter may have taken the connection.
    for (;;) {
        if (!incoming_.empty()) {
            auto conn = std::move(incoming_.front());
            incoming_.pop_front();
            co_return QuicConnection(std::move(conn));
        }
        if (closed_ || !accepting_) co_return std::nullopt;
        co_await incoming_wake_.wait();
    }
}

// Connections nobody accepted are closed, but they stay in connections_ until they report their
// end, so the socket remains open for their last packets. Accepted ones are not touched.
void ServerEndpointCore::stop_accepting() {
    accepting_ = false;
    for (auto& conn : incoming_) asio::post(conn->strand(), [conn] { close_unaccepted(conn); });
    incoming_.clear();
    incoming_wake_.wake();
    close_if_done();
}

// Public handles.

QuicClientEndpoint QuicClientEndpoint::bind(asio::any_io_executor executor) {
    QuicClientEndpoint endpoint;
    endpoint.core_ =
        std::make_shared<ClientEndpointCore>(std::move(executor), udp::endpoint(asio::ip::address_v4::any(), 0));
    return endpoint;
}

QuicConnection QuicClientEndpoint::connect(const QuicClientConfig& config, const udp::endpoint& remote,
                                           const std::string& server_name) {
    if (core_->connection) throw common::Error("QUIC client endpoint already has a connection");
    if (remote.address().is_v6()) throw common::Error("QUIC client endpoint on 0.0.0.0 cannot reach an IPv6 address");
    auto conn = std::make_shared<ConnectionCore>(core_->strand(), core_, config.credentials, config.transport,
                                                 SockAddr::from(remote));
    // Done before the connection is stored, so an exception leaves the endpoint without one.
    conn->init_client(server_name);
    core_->connection = conn;
    // Reading starts after the connection is set, since deliver() drops datagrams while there is
    // none.
    core_->start_reading();
    // The first flight is sent from the connection's strand, so connect() returns without waiting
    // for it.
    asio::post(conn->strand(), [conn] {
        const auto held = conn->lock();
        conn->flush();
    });
    return QuicConnection(std::move(conn));
}

udp::endpoint QuicClientEndpoint::local_endpoint() const { return core_->local_endpoint(); }

QuicServerEndpoint QuicServerEndpoint::bind(asio::any_io_executor executor, const udp::endpoint& address,
                                            QuicServerConfig config, std::string name) {
    QuicServerEndpoint endpoint;
    endpoint.core_ =
        std::make_shared<ServerEndpointCore>(std::move(executor), address, std::move(config), std::move(name));
    endpoint.core_->start_reading();
    return endpoint;
}

QuicServerEndpoint::~QuicServerEndpoint() { stop_accepting(); }

asio::awaitable<std::optional<QuicConnection>> QuicServerEndpoint::accept() {
    // The copy keeps the core alive while the accept is suspended, even if this handle is moved or
    // destroyed.
    auto core = core_;
    co_return co_await run_on(core->strand(), core->accept());
}

void QuicServerEndpoint::stop_accepting() {
    // A default-constructed or moved-from handle has no core, and its destructor comes through
    // here as well.
    if (!core_) return;
    asio::post(core_->strand(), [core = core_] { core->stop_accepting(); });
}

udp::endpoint QuicServerEndpoint::local_endpoint() const { return core_->local_endpoint(); }

}  // namespace kestovarn::transport::quic
