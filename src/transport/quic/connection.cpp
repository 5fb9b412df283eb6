// ConnectionCore: one ngtcp2 connection with its GnuTLS session, packet input and
// output, the expiry timer, stream bookkeeping and closing.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "transport/io_error.hpp"
#include "transport/quic/core.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::transport::quic {

namespace {

constexpr std::size_t cid_length = 18;  // bytes of the connection IDs we issue

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }
StreamState* stream_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

void random_bytes(std::uint8_t* out, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) throw common::Error("random source failed");
}

ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

std::string reason_suffix(const ngtcp2_connection_close_error& e) {
    if (e.reasonlen == 0) return {};
    return fmt::format(" ({})", std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen));
}

}  // namespace

SockAddr SockAddr::from(const udp::endpoint& e) {
    SockAddr a;
    std::memcpy(&a.storage, e.data(), e.size());
    a.len = static_cast<socklen_t>(e.size());
    return a;
}

udp::endpoint SockAddr::endpoint() const {
    udp::endpoint e;
    std::memcpy(e.data(), &storage, len);
    e.resize(len);
    return e;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

asio::awaitable<void> Waker::wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_io_error(asio::error::operation_aborted);
}

asio::awaitable<void> Waker::wait(std::unique_lock<std::mutex>& held) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    try {
        // The initiation runs on this thread once the coroutine is suspended: the wait
        // is registered before the lock goes.
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this, &held](auto handler) {
                timer_.async_wait(std::move(handler));
                held.unlock();
            },
            token);
    } catch (...) {
        if (!held.owns_lock()) held.lock();
        throw;
    }
    held.lock();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_io_error(asio::error::operation_aborted);
}

// ngtcp2 callbacks: static functions (C callbacks), each forwarding to the core.
struct Callbacks {
    static void rand(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t cidlen,
                                     void* user_data) {
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = cidlen;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        auto* core = core_of(user_data);
        core->endpoint_->add_cid(*cid, core->shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        core_of(user_data)->endpoint_->remove_cid(*cid);
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto* core = core_of(user_data);
        core->established_ = true;
        core->half_open.release();
        core->handshake_wake.wake();
        return 0;
    }

    static int stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
        auto* core = core_of(user_data);
        if (!(stream_id & 0x2)) {
            auto state = std::make_shared<StreamState>(stream_id, core->strand_);
            ngtcp2_conn_set_stream_user_data(conn, stream_id, state.get());
            core->streams_.emplace(stream_id, state);
            core->incoming_.push_back(std::move(state));
            core->accept_wake.wake();
        }
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                                const std::uint8_t* data, size_t len, void* user_data, void* stream_user_data) {
        auto* s = stream_of(stream_user_data);
        if (!s) return 0;  // a unidirectional stream: nothing reads it
        if (s->released) {
            // Nobody will read these bytes: give the credit straight back.
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
            return 0;
        }
        if (len > 0 && s->pending_read.size() > 0 && s->rx_bytes == 0) {
            // Straight into the waiting reader's buffer, packet after packet of the batch
            // until it is full: the reader then takes the whole batch in one read.
            const auto n = std::min(len, s->pending_read.size());
            std::memcpy(s->pending_read.data(), data, n);
            s->pending_read += n;
            s->direct_bytes += n;  // credit goes back when the reader takes them
            data += n;
            len -= n;
        }
        while (len > 0) {
            if (s->rx.empty() || s->rx.back().bytes.size() == s->rx.back().bytes.capacity()) {
                s->rx.push_back(Chunk{core_of(user_data)->take_chunk()});
            }
            auto& back = s->rx.back().bytes;
            const auto n = std::min(len, back.capacity() - back.size());
            back.insert(back.end(), data, data + n);
            s->rx_bytes += n;
            data += n;
            len -= n;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
        s->read_wake.wake();
        core_of(user_data)->stream_data_read_ = true;
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t, uint64_t datalen, void* user_data,
                                        void* stream_user_data) {
        auto* s = stream_of(stream_user_data);
        if (!s) return 0;
        auto* core = core_of(user_data);
        s->acked_off += datalen;
        while (!s->tx.empty() && s->tx.front().offset + s->tx.front().bytes.size() <= s->acked_off) {
            core->give_chunk(std::move(s->tx.front().bytes));
            s->tx.pop_front();
        }
        core->wake_writer(*s);
        core->maybe_close_after_linger();
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                            void* user_data, void* stream_user_data) {
        auto* core = core_of(user_data);
        if (auto* s = stream_of(stream_user_data)) {
            // Closed by the peer's error code before a side of ours was done (its reset or
            // stop not reported on its own): that side ends with the peer's code, not as
            // a clean end or an already finished stream.
            if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->released && !s->reset_sent) {
                if (!s->fin_received && !s->reset_code) s->reset_code = app_error_code;
                if (!s->fin_requested && !s->stop_code) s->stop_code = app_error_code;
            }
            s->closed = true;
            s->tx.clear();
            s->read_wake.wake();
            s->write_wake.wake();
        }
        // Stream credit is not replenished by ngtcp2 itself: one closed, one more allowed.
        if (!ngtcp2_conn_is_local_stream(conn, stream_id) && !(stream_id & 0x2)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        core->streams_.erase(stream_id);
        core->maybe_close_after_linger();
        return 0;
    }

    static int stream_reset(ngtcp2_conn* conn, int64_t, uint64_t, uint64_t app_error_code, void*,
                            void* stream_user_data) {
        auto* s = stream_of(stream_user_data);
        if (!s) return 0;
        s->reset_code = app_error_code;
        if (s->rx_bytes > 0) ngtcp2_conn_extend_max_offset(conn, s->rx_bytes);
        s->rx.clear();
        s->rx_head = 0;
        s->rx_bytes = 0;
        s->read_wake.wake();
        return 0;
    }

    static int stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t app_error_code, void*, void* stream_user_data) {
        if (auto* s = stream_of(stream_user_data)) {
            s->stop_code = app_error_code;
            s->write_wake.wake();
        }
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void* stream_user_data) {
        auto* s = stream_of(stream_user_data);
        auto* core = core_of(user_data);
        if (!s) return 0;
        if (!s->queued && s->has_pending_send()) {
            if (auto it = core->streams_.find(s->id); it != core->streams_.end()) {
                s->queued = true;
                core->send_queue_.push_back(it->second);
            }
        }
        core->wake_writer(*s);
        return 0;
    }

    static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
        core_of(user_data)->open_wake.wake();
        return 0;
    }

    static ngtcp2_callbacks table(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.handshake_completed = handshake_completed;
        cb.stream_open = stream_open;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.stream_stop_sending = stream_stop_sending;
        cb.extend_max_stream_data = extend_max_stream_data;
        cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
        return cb;
    }
};

ConnectionCore::ConnectionCore(Strand strand, std::shared_ptr<EndpointBase> endpoint,
                               std::shared_ptr<const TlsCredentials> credentials,
                               std::shared_ptr<const TransportSettings> transport, const SockAddr& remote)
    : handshake_wake(strand),
      accept_wake(strand),
      open_wake(strand),
      ended_wake(strand),
      strand_(strand),
      endpoint_(std::move(endpoint)),
      credentials_(std::move(credentials)),
      transport_(std::move(transport)),
      local_(endpoint_->local()),
      remote_(remote),
      timer_(strand),
      linger_timer_(strand) {}

ConnectionCore::~ConnectionCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
}

void ConnectionCore::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_window = transport_->receive_window;
    settings.max_stream_window = transport_->stream_receive_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = transport_->max_bidi_streams;
    params.initial_max_stream_data_bidi_local = transport_->stream_receive_window;
    params.initial_max_stream_data_bidi_remote = transport_->stream_receive_window;
    params.initial_max_stream_data_uni = transport_->stream_receive_window;
    params.initial_max_data = transport_->receive_window;
    params.max_idle_timeout = transport_->max_idle_timeout_ms * NGTCP2_MILLISECONDS;
}

void ConnectionCore::configure_session(gnutls_session_t session) {
    session_ = session;
    conn_ref_.get_conn = conn_from_ref;
    conn_ref_.user_data = nullptr;
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (int rc = gnutls_priority_set_direct(session_, tls_priority, nullptr); rc < 0) {
        throw common::Error(gnutls_error_text(rc));
    }
    if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->cred); rc < 0) {
        throw common::Error(gnutls_error_text(rc));
    }
}

void ConnectionCore::init_client(const std::string& server_name) {
    server_ = false;
    gnutls_session_t session = nullptr;
    if (int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        rc < 0) {
        throw common::Error(gnutls_error_text(rc));
    }
    session_ = session;
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        throw common::Error("failed to configure the TLS client session for QUIC");
    }
    configure_session(session);
    boost::system::error_code ec;
    asio::ip::make_address(server_name, ec);
    if (ec) {  // SNI carries host names only
        if (!common::is_dns_name(server_name)) throw common::Error(fmt::format("invalid server name {}", server_name));
        if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rc < 0) {
            throw common::Error(gnutls_error_text(rc));
        }
    }
    gnutls_session_set_verify_cert(session, server_name.c_str(), 0);

    ngtcp2_cid dcid, scid;
    dcid.datalen = cid_length;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = cid_length;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    settings.handshake_timeout = UINT64_MAX;  // the caller's deadline bounds the connect
    ngtcp2_path path{{const_cast<sockaddr*>(local_.get()), local_.len},
                     {const_cast<sockaddr*>(remote_.get()), remote_.len},
                     nullptr};
    const auto callbacks = Callbacks::table(false);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        throw common::Error(ngtcp2_strerror(rv));
    }
    conn_ref_.user_data = conn_;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, transport_->keep_alive_interval_secs * NGTCP2_SECONDS);
}

void ConnectionCore::init_server(const ngtcp2_pkt_hd& header, const ngtcp2_cid& scid,
                                 const std::optional<ngtcp2_cid>& original_dcid) {
    server_ = true;
    gnutls_session_t session = nullptr;
    if (int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        rc < 0) {
        throw common::Error(gnutls_error_text(rc));
    }
    session_ = session;
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) {
        throw common::Error("failed to configure the TLS server session for QUIC");
    }
    configure_session(session);
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    if (original_dcid) {
        // The client's address is proven: no amplification limit towards it.
        params.original_dcid = *original_dcid;
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
        settings.token = header.token;
    } else {
        params.original_dcid = header.dcid;
    }
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
    ngtcp2_path path{{const_cast<sockaddr*>(local_.get()), local_.len},
                     {const_cast<sockaddr*>(remote_.get()), remote_.len},
                     nullptr};
    const auto callbacks = Callbacks::table(true);
    if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        throw common::Error(ngtcp2_strerror(rv));
    }
    conn_ref_.user_data = conn_;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, transport_->keep_alive_interval_secs * NGTCP2_SECONDS);
}

void ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t size, const SockAddr& from) {
    if (finished_) return;
    ngtcp2_path path{
        {const_cast<sockaddr*>(local_.get()), local_.len}, {const_cast<sockaddr*>(from.get()), from.len}, nullptr};
    ngtcp2_pkt_info pi{};
    ++reads_since_write_;
    read_bytes_since_write_ += size;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, now_ts());
    if (rv == 0) return;
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error e;
            ngtcp2_conn_get_connection_close_error(conn_, &e);
            const auto* fmt_text = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                                       ? msg::closed_by_peer_app
                                       : msg::closed_by_peer_transport;
            finish(asio::error::connection_aborted,
                   fmt::format(fmt::runtime(fmt_text), e.error_code, reason_suffix(e)));
            return;
        }
        case NGTCP2_ERR_CLOSING:
            return;
        case NGTCP2_ERR_DROP_CONN:
            finish(asio::error::connection_aborted, fmt::format(msg::connection_failed, ngtcp2_strerror(rv)));
            return;
        case NGTCP2_ERR_CRYPTO:
            fail(rv, fmt::format(msg::tls_failed, tls_failure_text()));
            return;
        default:
            fail(rv, fmt::format(msg::connection_failed, ngtcp2_strerror(rv)));
            return;
    }
}

std::string ConnectionCore::tls_failure_text() const {
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != 0) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            std::string text(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
            return text;
        }
    }
    const auto alert = ngtcp2_conn_get_tls_alert(conn_);
    if (const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))) {
        return fmt::format("TLS alert {}", name);
    }
    return fmt::format("TLS alert {}", alert);
}

void ConnectionCore::fail(int liberr, const std::string& text) {
    ngtcp2_connection_close_error ccerr;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                    0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[tx_packet_size];
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
        const std::uint8_t* data[1] = {buf};
        const std::size_t sizes[1] = {static_cast<std::size_t>(n)};
        endpoint_->send(data, sizes, &remote_, 1);
    }
    finish(liberr == NGTCP2_ERR_CRYPTO ? asio::error::connection_refused : asio::error::connection_aborted, text);
}

void ConnectionCore::close_now(std::uint64_t app_error_code, std::string_view reason) {
    if (finished_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[tx_packet_size];
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
        const std::uint8_t* data[1] = {buf};
        const std::size_t sizes[1] = {static_cast<std::size_t>(n)};
        endpoint_->send(data, sizes, &remote_, 1);
    }
    finish(asio::error::operation_aborted, msg::closed_locally);
}

bool ConnectionCore::all_acked() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        const auto& s = *entry.second;
        return s.reset_sent || (s.acked_off == s.end_off && !(s.fin_requested && !s.fin_sent));
    });
}

void ConnectionCore::close_gracefully() {
    if (finished_) return;
    if (!established_ || all_acked()) return close_now(0);
    closing_gracefully_ = true;
    linger_timer_.expires_after(graceful_close_linger);
    linger_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        const auto held = self->lock();
        self->close_now(0);
    });
}

void ConnectionCore::maybe_close_after_linger() {
    if (closing_gracefully_ && !finished_ && all_acked()) {
        // Not from inside an ngtcp2 callback: close on the next turn of the strand.
        asio::post(strand_, [self = shared_from_this()] {
            const auto held = self->lock();
            self->close_now(0);
        });
        closing_gracefully_ = false;
    }
}

void ConnectionCore::finish(boost::system::error_code code, std::string text) {
    if (finished_) return;
    finished_ = true;
    ended_.store(true, std::memory_order_release);
    half_open.release();
    close_code_ = code;
    close_text_ = std::move(text);
    timer_.cancel();
    linger_timer_.cancel();
    handshake_wake.wake();
    accept_wake.wake();
    open_wake.wake();
    ended_wake.wake();
    for (auto& [id, s] : streams_) {
        s->read_wake.wake();
        s->write_wake.wake();
    }
    for (auto& s : incoming_) {
        s->read_wake.wake();
        s->write_wake.wake();
    }
    send_queue_.clear();
    const auto remote = remote_address();
    common::logger("kestovarn::quic")
        ->debug("QUIC connection to {}:{} ended: {}", remote.address().to_string(), remote.port(), close_text_);
    // After our own callers are done with this turn: the endpoint may drop its reference.
    asio::post(strand_, [self = shared_from_this()] { self->endpoint_->connection_finished(self); });
}

void ConnectionCore::throw_close_error() const { throw IoError(close_code_, close_text_); }

void ConnectionCore::schedule_flush() {
    if (flush_posted_ || finished_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        const auto held = self->lock();
        self->flush_posted_ = false;
        self->flush();
    });
}

namespace {

// The vectors of a stream's unsent bytes, from sent_off on.
std::size_t collect_vecs(const StreamState& s, ngtcp2_vec* vecs, std::size_t max, bool& reaches_end) {
    std::size_t n = 0;
    std::uint64_t at = s.sent_off;
    for (const auto& c : s.tx) {
        if (n == max) break;
        const auto chunk_end = c.offset + c.bytes.size();
        if (chunk_end <= at) continue;
        const auto skip = at - c.offset;
        vecs[n].base = const_cast<std::uint8_t*>(c.bytes.data()) + skip;
        vecs[n].len = c.bytes.size() - skip;
        at = chunk_end;
        ++n;
    }
    reaches_end = at == s.end_off;
    return n;
}

}  // namespace

void ConnectionCore::after_read() {
    // A lone short packet of stream data, nothing of ours to send: the application usually
    // answers within moments (a reply, the next request), and the answer carries the
    // acknowledgement, which ngtcp2 would otherwise send on its own at once (its delay is an
    // eighth of the round trip): one packet and one wake-up on each side less per exchange.
    // Two packets or more, a full one, control frames, and anything of ours to send go out
    // now, as before, so bulk transfers and their recovery from loss are acknowledged as
    // ngtcp2 decides.
    const bool lone = established_ && reads_since_write_ == 1 && read_bytes_since_write_ < full_datagram &&
                      stream_data_read_ && send_queue_.empty();
    stream_data_read_ = false;
    if (!lone || finished_) return flush();
    if (answer_wait_until_ == 0) {
        answer_wait_until_ = now_ts() + std::chrono::duration_cast<std::chrono::nanoseconds>(answer_wait).count();
    }
    arm_timer();
}

void ConnectionCore::flush() {
    if (finished_ || tx_blocked_) return;
    const auto ts = now_ts();
    reads_since_write_ = 0;
    read_bytes_since_write_ = 0;
    stream_data_read_ = false;
    const auto waited = std::exchange(answer_wait_until_, 0);
    const std::size_t max_payload = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_packet_size);
    // A handshake sends a few packets: the full batch's buffer only once established.
    const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1,
                                                            established_ ? tx_batch : handshake_tx_batch);
    if (tx_buf_.size() < max_packets * tx_packet_size) tx_buf_.resize(max_packets * tx_packet_size);
    tx_sizes_.clear();
    tx_dest_.clear();
    tx_done_ = 0;
    std::uint8_t* out = tx_buf_.data();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};

    while (tx_sizes_.size() < max_packets) {
        while (!send_queue_.empty() && (send_queue_.front()->closed || !send_queue_.front()->has_pending_send())) {
            send_queue_.front()->queued = false;
            send_queue_.pop_front();
        }
        StreamState* s = send_queue_.empty() ? nullptr : send_queue_.front().get();
        ngtcp2_vec vecs[max_write_vecs];
        std::size_t nvecs = 0;
        std::int64_t stream_id = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        bool fin = false;
        if (s) {
            bool reaches_end = false;
            nvecs = collect_vecs(*s, vecs, max_write_vecs, reaches_end);
            stream_id = s->id;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            fin = s->fin_requested && reaches_end;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize datalen = -1;
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_payload, &datalen, flags, stream_id,
                                                 vecs, nvecs, ts);
        auto advance = [&] {
            if (!s || datalen < 0) return;
            s->sent_off += static_cast<std::uint64_t>(datalen);
            if (fin && s->sent_off == s->end_off) s->fin_sent = true;
            if (!s->has_pending_send()) {
                s->queued = false;
                send_queue_.pop_front();
            } else if (send_queue_.size() > 1) {
                // Round robin between streams with data.
                auto front = std::move(send_queue_.front());
                send_queue_.pop_front();
                send_queue_.push_back(std::move(front));
            }
        };
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_WRITE_MORE:
                    advance();
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // Re-queued by extend_max_stream_data when the peer gives credit.
                    s->queued = false;
                    send_queue_.pop_front();
                    continue;
                default:
                    fail(static_cast<int>(n),
                         fmt::format(msg::connection_failed, ngtcp2_strerror(static_cast<int>(n))));
                    return;
            }
        }
        advance();
        if (n == 0) break;
        tx_sizes_.push_back(static_cast<std::size_t>(n));
        tx_dest_.push_back(SockAddr{});
        std::memcpy(&tx_dest_.back().storage, ps.path.remote.addr, ps.path.remote.addrlen);
        tx_dest_.back().len = ps.path.remote.addrlen;
        out += tx_packet_size;
    }
    send_tx();
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // The answer came: the wait set for it would only wake the thread for nothing.
    if (waited != 0 && armed_expiry_ == waited) armed_expiry_ = UINT64_MAX;
    arm_timer();
}

void ConnectionCore::send_tx() {
    const std::size_t count = tx_sizes_.size() - tx_done_;
    if (count == 0) return;
    const std::uint8_t* data[tx_batch];
    for (std::size_t i = 0; i < count; ++i) data[i] = tx_buf_.data() + (tx_done_ + i) * tx_packet_size;
    const std::size_t left = endpoint_->send(data, tx_sizes_.data() + tx_done_, tx_dest_.data() + tx_done_, count);
    tx_done_ += count - left;
    if (left == 0) return;
    tx_blocked_ = true;
    endpoint_->when_writable(strand_, [self = shared_from_this()] {
        const auto held = self->lock();
        self->tx_blocked_ = false;
        if (self->finished_) return;
        self->send_tx();
        if (!self->tx_blocked_) self->flush();
    });
}

void ConnectionCore::arm_timer() {
    if (finished_) return;
    // An answer awaited holds back what falls due meanwhile (the acknowledgement).
    const auto expiry = std::max(ngtcp2_conn_get_expiry(conn_), answer_wait_until_);
    if (expiry <= now_ts()) {
        // Due already (the pacing gap after a full send is often shorter than the send
        // took): the next turn of the strand, without a timer's round trip.
        if (expiry_posted_) return;
        expiry_posted_ = true;
        asio::post(strand_, [self = shared_from_this()] {
            const auto held = self->lock();
            self->expiry_posted_ = false;
            self->on_timer();
        });
        return;
    }
    // A wait due no later is kept, and looks again when it fires: moving it would cancel
    // it, and the cancellation wakes the strand's thread (each packet sent or received
    // moves the expiry, mostly later).
    if (expiry >= armed_expiry_) return;
    armed_expiry_ = expiry;
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
        if (ec) return;
        const auto held = self->lock();
        if (self->armed_expiry_ != expiry) return;
        self->armed_expiry_ = UINT64_MAX;
        if (self->finished_) return;
        if (std::max(ngtcp2_conn_get_expiry(self->conn_), self->answer_wait_until_) > now_ts()) {
            self->arm_timer();  // moved later since
            return;
        }
        self->on_timer();
    });
}

void ConnectionCore::on_timer() {
    if (finished_) return;
    answer_wait_until_ = 0;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish(asio::error::timed_out, msg::idle_timed_out);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish(asio::error::timed_out, msg::handshake_timed_out);
        return;
    }
    if (rv != 0) {
        fail(rv, fmt::format(msg::connection_failed, ngtcp2_strerror(rv)));
        return;
    }
    flush();
}

std::shared_ptr<StreamState> ConnectionCore::open_stream() {
    if (ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return nullptr;
    auto state = std::make_shared<StreamState>(-1, strand_);
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, state.get()); rv != 0) {
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return nullptr;
        throw IoError(asio::error::connection_aborted, fmt::format(msg::connection_failed, ngtcp2_strerror(rv)));
    }
    state->id = id;
    streams_.emplace(id, state);
    return state;
}

std::shared_ptr<StreamState> ConnectionCore::take_incoming() {
    if (incoming_.empty()) return nullptr;
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    return s;
}

void ConnectionCore::consumed(StreamState& s, std::size_t n) {
    if (finished_ || n == 0) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // While an answer is awaited the credit goes with it (ngtcp2 sends credit only once
    // half a window is taken).
    if (answer_wait_until_ == 0) schedule_flush();
}

void ConnectionCore::append_tx(StreamState& s, std::span<const asio::const_buffer> buffers, std::size_t n) {
    std::size_t left = n;
    for (const auto& b : buffers) {
        auto* from = static_cast<const std::uint8_t*>(b.data());
        std::size_t blen = std::min(b.size(), left);
        left -= blen;
        while (blen > 0) {
            if (s.tx.empty() || s.tx.back().bytes.size() == s.tx.back().bytes.capacity()) {
                s.tx.push_back(Chunk{take_chunk(), s.end_off});
            }
            auto& back = s.tx.back().bytes;
            const auto k = std::min(blen, back.capacity() - back.size());
            back.insert(back.end(), from, from + k);  // within capacity: no reallocation
            s.end_off += k;
            from += k;
            blen -= k;
        }
        if (left == 0) break;
    }
}

std::size_t ConnectionCore::send_room(const StreamState& s) const {
    const auto buffered = s.end_off - s.acked_off;
    if (buffered >= stream_send_buffer) return 0;
    // ngtcp2 counts the stream's sent offset as ours does: the peer's limit is where the
    // sent bytes end plus what it has left.
    const auto limit = s.sent_off + ngtcp2_conn_get_max_stream_data_left(conn_, s.id) + stream_chunk;
    const auto by_credit = limit > s.end_off ? limit - s.end_off : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(stream_send_buffer - buffered, by_credit));
}

void ConnectionCore::wake_writer(StreamState& s) const {
    // Not for every acknowledgement or credit: with many streams each would free only a
    // sliver and every writer would wake for it.
    const auto room = send_room(s);
    if (room >= stream_chunk || (room > 0 && s.sent_off == s.end_off)) s.write_wake.wake();
}

std::vector<std::uint8_t> ConnectionCore::take_chunk() {
    std::vector<std::uint8_t> bytes;
    if (spare_chunks_.empty()) {
        bytes.reserve(stream_chunk);
    } else {
        bytes = std::move(spare_chunks_.back());
        spare_chunks_.pop_back();
    }
    return bytes;
}

void ConnectionCore::give_chunk(std::vector<std::uint8_t>&& bytes) {
    // Only whole chunks: a requeued remainder is sized to its bytes.
    if (bytes.capacity() != stream_chunk || spare_chunks_.size() >= spare_chunks) return;
    bytes.clear();
    spare_chunks_.push_back(std::move(bytes));
}

std::size_t ConnectionCore::write_now(StreamState& s, std::span<const asio::const_buffer> buffers) {
    std::unique_lock held(mutex_, std::try_to_lock);
    // Busy on its strand (reading packets, writing): the queued path, rather than wait here.
    if (!held.owns_lock()) return 0;
    if (finished_ || !established_ || tx_blocked_ || s.released || s.closed || s.stop_code || s.fin_requested ||
        s.reset_sent) {
        return 0;
    }
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    // Only what goes out at once: bytes beyond the peer's credit would wait here anyway.
    const std::uint64_t unsent = s.end_off - s.sent_off;
    const std::uint64_t credit =
        std::min(ngtcp2_conn_get_max_data_left(conn_), ngtcp2_conn_get_max_stream_data_left(conn_, s.id));
    const std::uint64_t can_send = credit > unsent ? credit - unsent : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({total, send_room(s), can_send}));
    if (n == 0) return 0;
    append_tx(s, buffers, n);
    if (!s.queued) {
        if (auto it = streams_.find(s.id); it != streams_.end()) {
            s.queued = true;
            send_queue_.push_back(it->second);
        }
    }
    flush();
    return n;
}

void ConnectionCore::stream_written(StreamState& s) {
    if (finished_ || s.closed) return;
    if (!s.queued && s.has_pending_send()) {
        if (auto it = streams_.find(s.id); it != streams_.end()) {
            s.queued = true;
            send_queue_.push_back(it->second);
        }
    }
    schedule_flush();
}

void ConnectionCore::release_stream(StreamState& s, std::optional<std::uint64_t> reset_code) {
    if (s.released) return;
    s.released = true;
    s.read_wake.wake();
    s.write_wake.wake();
    if (finished_ || s.closed) return;
    if (s.rx_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, s.rx_bytes);
    s.rx.clear();
    s.rx_head = 0;
    s.rx_bytes = 0;
    if (reset_code) {
        // ngtcp2 may still point into the sent bytes until stream_close: keep them.
        ngtcp2_conn_shutdown_stream(conn_, s.id, *reset_code);
        s.reset_sent = true;
    } else {
        if (!s.fin_received && !s.reset_code) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
        if (!s.fin_requested) {
            s.fin_requested = true;
            stream_written(s);
        }
    }
    schedule_flush();
}

}  // namespace kestovarn::transport::quic
