#include "support/quic_flood.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kestovarn::test {

namespace {

constexpr std::size_t cid_length = 18;
constexpr std::size_t max_packet = 1452;

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) throw std::runtime_error("gnutls_rnd failed");
}

void rand_cb(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t cidlen, void*) {
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

// A long-header packet of QUIC version 1 whose type bits say Retry.
bool is_retry(const std::uint8_t* data, std::size_t size) {
    return size > 5 && (data[0] & 0x80) && (data[0] & 0x30) == 0x30 && data[1] == 0 && data[2] == 0 &&
           data[3] == 0 && data[4] == 1;
}

std::string key_of(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace

struct QuicInitialFlood::Client {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_cid scid{};

    Client(const ngtcp2_path& path, const std::vector<std::uint8_t>& token) {
        if (gnutls_certificate_allocate_credentials(&credentials) != 0 ||
            gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
            ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
            gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                       nullptr) != 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
            gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9) != 0) {
            throw std::runtime_error("failed to set up a TLS client session");
        }
        ref.get_conn = conn_of;
        gnutls_session_set_ptr(session, &ref);
        ngtcp2_cid dcid;
        dcid.datalen = cid_length;
        random_bytes(dcid.data, dcid.datalen);
        scid.datalen = cid_length;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        settings.token = {const_cast<std::uint8_t*>(token.data()), token.size()};
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = 16;
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_data = 1 << 20;
        ngtcp2_callbacks cb{};
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand_cb;
        cb.get_new_connection_id = new_cid_cb;
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                   this) != 0) {
            throw std::runtime_error("failed to make an ngtcp2 client connection");
        }
        ref.user_data = conn;
        ngtcp2_conn_set_tls_native_handle(conn, session);
    }
    ~Client() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The connection's next packet (its Initial); 0 when it has none.
    std::size_t write(std::uint8_t* out) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, out, max_packet, now());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Its CONNECTION_CLOSE, so the server lets go at once; 0 when it has none.
    std::size_t write_close(std::uint8_t* out) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, out, max_packet, &error, now());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
};

QuicInitialFlood::QuicInitialFlood(int port, OnRetry on_retry, std::vector<std::uint8_t> token)
    : on_retry_(on_retry), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
    }
    remote_.sin_family = AF_INET;
    remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote_.sin_port = htons(static_cast<std::uint16_t>(port));
}

QuicInitialFlood::~QuicInitialFlood() {
    std::uint8_t buf[max_packet];
    for (auto& [id, client] : clients_) {
        if (const auto n = client->write_close(buf); n > 0) send_packet(buf, n);
    }
    clients_.clear();
    ::close(fd_);
}

void QuicInitialFlood::send_packet(const std::uint8_t* data, std::size_t size) {
    // Blocking for room: a full socket buffer must not drop the flood's own packets.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
}

void QuicInitialFlood::send(std::size_t count) {
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    std::uint8_t buf[max_packet];
    for (std::size_t i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>(path, token_);
        const auto n = client->write(buf);
        if (n == 0) throw std::runtime_error("an ngtcp2 client connection wrote no Initial");
        send_packet(buf, n);
        ++initials_;
        if (on_retry_ == OnRetry::Follow) {
            clients_.emplace(key_of(client->scid.data, client->scid.datalen), std::move(client));
        }
        if (i % 16 == 15) read_answers();
    }
    read_answers();
}

void QuicInitialFlood::drain(std::chrono::milliseconds quiet) {
    for (int round = 0; round < 100; ++round) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return;
        read_answers();
    }
}

void QuicInitialFlood::read_answers() {
    std::uint8_t buf[65536];
    for (;;) {
        const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        answer(buf, static_cast<std::size_t>(n));
    }
}

void QuicInitialFlood::answer(const std::uint8_t* data, std::size_t size) {
    const bool retry = is_retry(data, size);
    ++(retry ? retries_ : answers_);
    if (on_retry_ != OnRetry::Follow) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, cid_length) != 0) return;
    const auto it = clients_.find(key_of(vc.dcid, vc.dcidlen));
    if (it == clients_.end()) return;
    auto& client = *it->second;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(client.conn, &path, &pi, data, size, now());
    if (rv == NGTCP2_ERR_DRAINING) {
        ++closed_;
        clients_.erase(it);
        return;
    }
    if (rv != 0 || !retry) return;
    std::uint8_t out[max_packet];
    if (const auto n = client.write(out); n > 0) send_packet(out, n);
}

}  // namespace kestovarn::test
