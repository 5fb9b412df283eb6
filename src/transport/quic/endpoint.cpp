// UDP endpoints: the socket with its batched read loop and sends, the client endpoint
// (one connection on the endpoint's strand) and the server endpoint (connection-ID
// demultiplexing onto per-connection strands, admission of new connections).
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>

#include <gnutls/crypto.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "transport/io_error.hpp"
#include "transport/quic/core.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::transport::quic {

namespace {

void set_buffer(int fd, int force_option, int option) {
    const int size = udp_socket_buffer;
    if (::setsockopt(fd, SOL_SOCKET, force_option, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
    }
}

}  // namespace

EndpointBase::EndpointBase(asio::any_io_executor executor, const udp::endpoint& address)
    : strand_(asio::make_strand(executor)), socket_(strand_) {
    socket_.open(address.protocol());
    if (address.address().is_v6()) socket_.set_option(asio::ip::v6_only(false));
    socket_.bind(address);
    socket_.non_blocking(true);
    set_buffer(socket_.native_handle(), SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer(socket_.native_handle(), SO_SNDBUFFORCE, SO_SNDBUF);
    local_ = SockAddr::from(socket_.local_endpoint());
}

std::size_t EndpointBase::send(const std::uint8_t* const* data, const std::size_t* sizes, const SockAddr* dest,
                               std::size_t count) {
    mmsghdr msgs[tx_batch];
    iovec iovs[tx_batch];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(count - done, tx_batch);
        for (std::size_t i = 0; i < n; ++i) {
            iovs[i].iov_base = const_cast<std::uint8_t*>(data[done + i]);
            iovs[i].iov_len = sizes[done + i];
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest[done + i].get());
            msgs[i].msg_hdr.msg_namelen = dest[done + i].len;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return count - done;
            ++done;  // the first datagram was refused (e.g. no route): it is lost, like on the wire
            continue;
        }
        done += static_cast<std::size_t>(sent);
    }
    return 0;
}

void EndpointBase::when_writable(Strand on, std::function<void()> fn) {
    asio::post(strand_, [self = shared_from_this(), on, fn = std::move(fn)]() mutable {
        self->socket_.async_wait(udp::socket::wait_write, [on, fn = std::move(fn)](boost::system::error_code) mutable {
            asio::post(on, std::move(fn));
        });
    });
}

void EndpointBase::start_reading() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

void EndpointBase::close() {
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.close(ec);
        self->closed();
    });
}

asio::awaitable<void> EndpointBase::read_loop(std::shared_ptr<EndpointBase> self) {
    std::vector<std::uint8_t> buffer(rx_batch * max_datagram);
    mmsghdr msgs[rx_batch];
    iovec iovs[rx_batch];
    SockAddr from[rx_batch];
    const std::uint8_t* data[rx_batch];
    std::size_t sizes[rx_batch];
    for (;;) {
        boost::system::error_code ec;
        co_await self->socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !self->socket_.is_open()) break;
        for (;;) {
            for (std::size_t i = 0; i < rx_batch; ++i) {
                iovs[i].iov_base = buffer.data() + i * max_datagram;
                iovs[i].iov_len = max_datagram;
                std::memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_name = from[i].get();
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(self->socket_.native_handle(), msgs, rx_batch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN, or an ICMP error reported on the socket: wait again
            }
            std::size_t kept = 0;
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
                from[kept] = from[i];
                from[kept].len = msgs[i].msg_hdr.msg_namelen;
                if (kept != static_cast<std::size_t>(i)) {
                    std::memcpy(buffer.data() + kept * max_datagram, buffer.data() + i * max_datagram, msgs[i].msg_len);
                }
                data[kept] = buffer.data() + kept * max_datagram;
                sizes[kept] = msgs[i].msg_len;
                ++kept;
            }
            self->deliver(std::span(data, kept), std::span(sizes, kept), std::span(from, kept));
            if (static_cast<std::size_t>(n) < rx_batch) break;
        }
    }
}

// Client: the connection shares the endpoint's strand, so packets go straight in.
void ClientEndpointCore::deliver(std::span<const std::uint8_t* const> data, std::span<const std::size_t> sizes,
                                 std::span<const SockAddr> from) {
    if (!connection) return;
    auto conn = connection;
    for (std::size_t i = 0; i < data.size(); ++i) conn->on_datagram(data[i], sizes[i], from[i]);
    conn->flush();
}

void ClientEndpointCore::connection_finished(const std::shared_ptr<ConnectionCore>& conn) {
    if (connection == conn) connection.reset();
    close();
}

ServerEndpointCore::ServerEndpointCore(asio::any_io_executor executor, const udp::endpoint& address,
                                       QuicServerConfig config)
    : EndpointBase(std::move(executor), address), config_(std::move(config)), incoming_wake_(strand_) {}

void ServerEndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& conn) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()),
                         key = cid_key(cid.data, cid.datalen), conn] {
        if (self->closed_ || conn->finished()) return;
        self->by_cid_.emplace(key, conn);
    });
}

void ServerEndpointCore::remove_cid(const ngtcp2_cid& cid) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()),
                         key = cid_key(cid.data, cid.datalen)] { self->by_cid_.erase(key); });
}

void ServerEndpointCore::connection_finished(const std::shared_ptr<ConnectionCore>& conn) {
    asio::post(strand_, [self = std::static_pointer_cast<ServerEndpointCore>(shared_from_this()), conn] {
        std::erase_if(self->by_cid_, [&](const auto& entry) { return entry.second == conn; });
        self->connections_.erase(conn.get());
        self->close_if_done();
    });
}

void ServerEndpointCore::close_if_done() {
    if (!accepting_ && connections_.empty() && !closed_) {
        boost::system::error_code ec;
        socket_.close(ec);
        closed();
    }
}

void ServerEndpointCore::closed() {
    closed_ = true;
    accepting_ = false;
    for (auto& conn : incoming_) asio::post(conn->strand(), [conn] { conn->close_now(0); });
    incoming_.clear();
    by_cid_.clear();
    connections_.clear();
    incoming_wake_.wake();
}

std::shared_ptr<ConnectionCore> ServerEndpointCore::admit(const std::uint8_t* data, std::size_t size,
                                                          const SockAddr& from) {
    if (!accepting_ || connections_.size() >= max_server_connections) return nullptr;
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, size) != 0) return nullptr;
    ngtcp2_cid scid;
    scid.datalen = 18;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return nullptr;
    auto conn = std::make_shared<ConnectionCore>(asio::make_strand(socket_.get_executor()), shared_from_this(),
                                                 config_.credentials, config_.transport, from);
    try {
        conn->init_server(header, scid);
    } catch (const std::exception& e) {
        common::logger("kestovarn::quic")->debug("QUIC connection refused: {}", common::error_line(e));
        return nullptr;
    }
    by_cid_.emplace(cid_key(header.dcid.data, header.dcid.datalen), conn);
    by_cid_.emplace(cid_key(scid.data, scid.datalen), conn);
    connections_.insert(conn.get());
    incoming_.push_back(conn);
    incoming_wake_.wake();
    return conn;
}

void ServerEndpointCore::deliver(std::span<const std::uint8_t* const> data, std::span<const std::size_t> sizes,
                                 std::span<const SockAddr> from) {
    // Group the batch by connection, then hand each group to its strand in one post.
    std::vector<std::pair<std::shared_ptr<ConnectionCore>, std::vector<Datagram>>> groups;
    for (std::size_t i = 0; i < data.size(); ++i) {
        ngtcp2_version_cid vc;
        const int rv = ngtcp2_pkt_decode_version_cid(&vc, data[i], sizes[i], 18);
        if (rv != 0) continue;
        std::shared_ptr<ConnectionCore> conn;
        if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
            conn = it->second;
        } else {
            conn = admit(data[i], sizes[i], from[i]);
            if (!conn) continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == conn; });
        if (group == groups.end()) {
            groups.emplace_back(conn, std::vector<Datagram>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(Datagram{std::vector<std::uint8_t>(data[i], data[i] + sizes[i]), from[i]});
    }
    for (auto& [conn, datagrams] : groups) {
        asio::post(conn->strand(), [conn = conn, datagrams = std::move(datagrams)] {
            for (const auto& d : datagrams) conn->on_datagram(d.bytes.data(), d.bytes.size(), d.from);
            conn->flush();
        });
    }
}

asio::awaitable<std::optional<QuicConnection>> ServerEndpointCore::accept() {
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

void ServerEndpointCore::stop_accepting() {
    accepting_ = false;
    for (auto& conn : incoming_) asio::post(conn->strand(), [conn] { conn->close_now(0); });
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
    conn->init_client(server_name);
    core_->connection = conn;
    core_->start_reading();
    asio::post(conn->strand(), [conn] { conn->flush(); });
    return QuicConnection(std::move(conn));
}

udp::endpoint QuicClientEndpoint::local_endpoint() const { return core_->local_endpoint(); }

QuicServerEndpoint QuicServerEndpoint::bind(asio::any_io_executor executor, const udp::endpoint& address,
                                            QuicServerConfig config) {
    QuicServerEndpoint endpoint;
    endpoint.core_ = std::make_shared<ServerEndpointCore>(std::move(executor), address, std::move(config));
    endpoint.core_->start_reading();
    return endpoint;
}

QuicServerEndpoint::~QuicServerEndpoint() { stop_accepting(); }

asio::awaitable<std::optional<QuicConnection>> QuicServerEndpoint::accept() {
    auto core = core_;
    co_return co_await run_on(core->strand(), core->accept());
}

void QuicServerEndpoint::stop_accepting() {
    if (!core_) return;
    asio::post(core_->strand(), [core = core_] { core->stop_accepting(); });
}

udp::endpoint QuicServerEndpoint::local_endpoint() const { return core_->local_endpoint(); }

}  // namespace kestovarn::transport::quic
