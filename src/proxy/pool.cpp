#include "proxy/pool.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "config/endpoint.hpp"
#include "config/identity.hpp"
#include "proxy/bridge.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/tunnel.hpp"
#include "transport/quic/client.hpp"
#include "transport/tcp.hpp"
#include "transport/tls.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using common::Error;
using config::TransportMode;
using protocol::TransportProtocol;

const auto& log() { return common::logger_once<"kestovarn::controller::bridge_manager">(); }

std::string optional_endpoint(const std::optional<asio::ip::tcp::endpoint>& e) {
    return e ? fmt::format("Some({})", common::endpoint_text(*e)) : "None";
}

asio::awaitable<transport::PeerLink> connect_one(const ProxySettings& s, const BridgeTransports& transports,
                                                 TransportProtocol p) {
    auto it = transports.connectors.find(p);
    if (it == transports.connectors.end())
        throw Error(fmt::format("{} peer transport is not available in this build", protocol::to_string(p)));
    co_return co_await it->second(s, config::local_host_name());
}

asio::awaitable<transport::PeerLink> connect_with_context(const ProxySettings& s, const BridgeTransports& t,
                                                          TransportProtocol p, std::string context) {
    std::exception_ptr failure;
    try {
        co_return co_await connect_one(s, t, p);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        common::rethrow_with_context(std::move(context));
    }
}

asio::awaitable<transport::PeerLink> connect_auto(const ProxySettings& s, const BridgeTransports& t) {
    std::vector<TransportCandidateFailure> failures;
    for (TransportProtocol p : auto_transport_candidates(s)) {
        if (p == TransportProtocol::Quic && !s.remote_quic) continue;
        if (p == TransportProtocol::TlsTcp && !s.remote_tls) continue;
        try {
            co_return co_await connect_one(s, t, p);
        } catch (const std::exception& e) {
            failures.push_back({std::string(protocol::to_string(p)), common::error_line(e)});
        }
    }
    throw TransportCandidatesError(std::move(failures));
}

std::optional<asio::ip::udp::endpoint> udp_of(const std::optional<asio::ip::tcp::endpoint>& e) {
    if (!e) return std::nullopt;
    return asio::ip::udp::endpoint(e->address(), e->port());
}

asio::awaitable<transport::PeerLink> connect_plain_tcp(const ProxySettings& s, std::string node) {
    transport::TcpClientSettings tcp{config::tcp_endpoint_of(s.remote_tcp), s.remote_token, s.connect_timeout_secs};
    co_return co_await transport::connect_tcp_transport(std::move(tcp), std::move(node));
}

asio::awaitable<transport::PeerLink> connect_tls(const ProxySettings& s, std::string node) {
    transport::TlsClientSettings tls{config::tcp_endpoint_of(s.remote_tls),
                                     s.remote_ca,
                                     s.remote_name,
                                     s.remote_client_cert,
                                     s.remote_client_key,
                                     s.connect_timeout_secs,
                                     s.remote_token};
    co_return co_await transport::connect_tls_transport(std::move(tls), std::move(node));
}

asio::awaitable<transport::PeerLink> connect_quic(const ProxySettings& s, std::string node) {
    transport::quic::QuicClientSettings quic{udp_of(config::tcp_endpoint_of(s.remote_quic)),
                                             s.remote_ca,
                                             s.remote_name,
                                             s.remote_client_cert,
                                             s.remote_client_key,
                                             s.connect_timeout_secs,
                                             s.quic,
                                             s.remote_token};
    co_return co_await transport::quic::connect_quic_transport(std::move(quic), std::move(node));
}

std::optional<std::uint64_t> kernel_random() {
    std::uint64_t x = 0;
    for (;;) {
        const ssize_t n = ::getrandom(&x, sizeof x, 0);
        if (n == static_cast<ssize_t>(sizeof x)) return x;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

std::chrono::milliseconds secs(std::uint64_t s) {
    // Saturate far beyond any real wait instead of overflowing.
    constexpr std::uint64_t cap = 1'000'000'000'000ULL;
    return std::chrono::milliseconds(std::min(s, cap) * 1000);
}

// The failures of an auto connect's candidates, when that is what `failure` is.
std::optional<std::vector<TransportCandidateFailure>> candidate_failures_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportCandidatesError& e) {
        return e.failures();
    } catch (...) {
    }
    return std::nullopt;
}

// One slot: connect, publish, wait for the end, back off; until shutdown.
asio::awaitable<void> run_bridge_slot(std::shared_ptr<ControllerState> state,
                                      std::shared_ptr<const BridgeTransports> transports, std::uint64_t slot) {
    auto ex = co_await asio::this_coro::executor;
    const ProxySettings& s = state->settings;
    auto delay = secs(s.reconnect_delay_secs);
    const auto max_delay = std::max(secs(s.reconnect_max_delay_secs), delay);

    const auto stopping = [&state] { return state->shutdown_requested.load(std::memory_order_acquire); };

    while (!stopping()) {
        const std::uint32_t attempt = state->record_connect_attempt(slot);
        log()->info("connecting remote bridge slot={} attempt={}", slot, attempt);

        std::optional<transport::PeerLink> link;
        std::exception_ptr failure;
        std::string ended_by = std::string(msg_bridge_ended_no_reconnect);
        try {
            common::validate_quic_transport_options(s.quic);  // refuses zeros before any attempt
            auto connect = connect_bridge_transport(s, *transports);
            link.emplace(co_await common::with_deadline(
                std::move(connect), std::max<std::uint64_t>(s.connect_timeout_secs, 1),
                fmt::format("remote bridge connection timed out after {}s", s.connect_timeout_secs)));
        } catch (...) {
            failure = std::current_exception();
        }

        if (link) {
            auto started = start_remote_bridge(std::move(link->stream));
            const std::uint32_t generation = state->record_connected(slot, *link);
            delay = secs(s.reconnect_delay_secs);
            log()->info("remote bridge connected slot={} generation={}", slot, generation);
            publish_bridge(*state, slot, started.bridge);

            const auto woke = co_await (started.ended->wait() || wait_for_shutdown(state));

            // A link ended by the shutdown is the normal end, not a loss.
            if (stopping())
                log()->debug("remote bridge disconnected slot={} generation={}", slot, generation);
            else
                log()->warn("remote bridge disconnected slot={} generation={}", slot, generation);
            state->record_disconnected(slot);
            publish_bridge(*state, slot, nullptr);
            started.bridge->stop();
            if (woke.index() == 0 && !started.bridge->end_cause.empty())
                ended_by = fmt::format("{}: {}", msg_bridge_ended_no_reconnect, started.bridge->end_cause);
        } else {
            const std::string text = common::error_line(failure);
            state->record_connect_failure(slot, text, candidate_failures_of(failure),
                                          common::has_failure(failure, common::FailureClass::peer_update_required));
            log()->error("failed to connect remote bridge slot={} attempt={} error={}", slot, attempt, text);
            ended_by = text;
            publish_bridge(*state, slot, nullptr);
        }

        if (stopping()) co_return;  // nothing to retry for
        if (!state->reconnect_enabled) {
            log()->info("reconnect disabled; bridge manager exiting");
            // No bridge comes back: once the last slot's is gone the proxy ends with its error.
            // Before any bridge connected, the wait for the first one ends the proxy instead.
            {
                std::lock_guard lock(state->texts_mutex);
                state->bridges_ended_error = ended_by;
            }
            if (state->exited_slots.fetch_add(1) + 1 >= state->pool_size &&
                state->successful_connects.load() > 0)
                request_shutdown(*state);
            co_return;
        }
        const auto wait = jittered_wait(delay, max_delay, kernel_random());
        log()->warn("retrying remote bridge connection after jittered backoff slot={} base_retry_secs={} "
                    "next_retry_secs={}",
                    slot, std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
                    std::chrono::duration<double>(wait).count());
        asio::steady_timer backoff(ex, wait);
        auto r = co_await (backoff.async_wait(common::use_tuple) || wait_for_shutdown(state));
        if (r.index() == 1) co_return;
        delay = std::min(delay * 2, max_delay);
    }
}

}  // namespace

TransportCandidatesError::TransportCandidatesError(std::vector<TransportCandidateFailure> failures)
    : common::ClassifiedError(common::FailureClass::transport_candidates_failed, [&] {
          if (failures.empty()) return std::string("no remote transport candidates were usable");
          std::string text = "all remote transport candidates failed: ";
          for (std::size_t i = 0; i < failures.size(); ++i) {
              if (i) text += "; ";
              text += fmt::format("{}: {}", failures[i].protocol, failures[i].error);
          }
          return text;
      }()),
      failures_(std::move(failures)) {}

BridgeTransports default_bridge_transports() {
    BridgeTransports t;
    t.connectors[TransportProtocol::Tcp] = connect_plain_tcp;
    t.connectors[TransportProtocol::TlsTcp] = connect_tls;
    t.connectors[TransportProtocol::Quic] = connect_quic;
    return t;
}

std::vector<TransportProtocol> auto_transport_candidates(const ProxySettings& s) {
    switch (s.remote_transport) {
        case TransportMode::Auto: {
            std::vector<TransportProtocol> c{TransportProtocol::Quic, TransportProtocol::TlsTcp};
            if (s.allow_plain_tcp) c.push_back(TransportProtocol::Tcp);
            c.push_back(TransportProtocol::SshDirect);
            return c;
        }
        case TransportMode::Quic:
            return {TransportProtocol::Quic};
        case TransportMode::TlsTcp:
            return {TransportProtocol::TlsTcp};
        case TransportMode::DirectTcp:
            return {TransportProtocol::Tcp};
        case TransportMode::Tcp:
            return {TransportProtocol::SshDirect};
        case TransportMode::Exec:
            return {TransportProtocol::SshExec};
        case TransportMode::SshNative:
            return {TransportProtocol::SshNative};
        case TransportMode::QuicNative:
            return {TransportProtocol::QuicNative};
    }
    return {};
}

asio::awaitable<transport::PeerLink> connect_bridge_transport(const ProxySettings& s, const BridgeTransports& t) {
    switch (s.remote_transport) {
        case TransportMode::Quic:
            co_return co_await connect_with_context(
                s, t, TransportProtocol::Quic,
                fmt::format("failed to open remote QUIC peer transport at {}",
                            optional_endpoint(config::tcp_endpoint_of(s.remote_quic))));
        case TransportMode::TlsTcp:
            co_return co_await connect_with_context(
                s, t, TransportProtocol::TlsTcp,
                fmt::format("failed to open remote TLS peer transport at {}",
                            optional_endpoint(config::tcp_endpoint_of(s.remote_tls))));
        case TransportMode::DirectTcp:
            co_return co_await connect_with_context(
                s, t, TransportProtocol::Tcp,
                fmt::format("failed to open remote plain TCP peer transport {}",
                            common::endpoint_text(config::tcp_endpoint_of(s.remote_tcp))));
        case TransportMode::Tcp:
            co_return co_await connect_with_context(
                s, t, TransportProtocol::SshDirect,
                fmt::format("failed to open remote persistent helper at {} through SSH",
                            common::endpoint_text(config::tcp_endpoint_of(s.remote_tcp))));
        case TransportMode::Exec:
            co_return co_await connect_one(s, t, TransportProtocol::SshExec);
        case TransportMode::Auto:
            co_return co_await connect_auto(s, t);
        case TransportMode::SshNative:
            throw Error("ssh-native is a proxy data-plane mode and does not open a KVN remote helper");
        case TransportMode::QuicNative:
            throw Error(
                "quic-native is a native per-flow data-plane mode handled by the proxy runtime; it does not open a KVN "
                "remote helper");
    }
    throw Error("unknown remote transport");
}

std::chrono::milliseconds jittered_wait(std::chrono::milliseconds delay, std::chrono::milliseconds max_delay,
                                        std::optional<std::uint64_t> random) {
    const std::uint64_t base = std::max<std::uint64_t>(static_cast<std::uint64_t>(delay.count()), 1);
    const std::uint64_t cap = static_cast<std::uint64_t>(max_delay.count());
    const std::uint64_t upper = std::max(cap, base);
    const std::uint64_t range = std::max<std::uint64_t>(base / 4, 1);
    const std::uint64_t x = random ? *random : (((base << 13) | (base >> 51)) ^ upper);
    const std::uint64_t j = x % (range + 1);
    std::uint64_t w;
    if (x % 2 == 0) {
        const std::uint64_t sum = base + j < base ? UINT64_MAX : base + j;
        w = std::min(sum, upper);
    } else {
        w = std::max<std::uint64_t>(j > base ? 0 : base - j, 1);
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(w));
}

void start_bridge_pool(asio::any_io_executor ex, std::shared_ptr<ControllerState> state,
                       std::shared_ptr<const BridgeTransports> transports) {
    log()->info("starting route peer transport pool pool_size={}", state->pool_size);
    for (std::uint64_t slot = 0; slot < state->pool_size; ++slot)
        asio::co_spawn(common::spread_strand(ex), run_bridge_slot(state, transports, slot), asio::detached);
}

}  // namespace kestovarn::proxy
