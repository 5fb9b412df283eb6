#include "config/endpoint.hpp"
#include "route/preflight.hpp"

#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/quic_options.hpp"
#include "common/version.hpp"
#include "protocol/transport_protocol.hpp"
#include "proxy/entry.hpp"
#include "route/description.hpp"
#include "transport/handshake_io.hpp"
#include "transport/pem.hpp"
#include "transport/quic/client.hpp"

namespace kestovarn::route {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

PreflightProbeResult result(std::string protocol, const SocketAddr& a, std::optional<bool> reachable,
                            std::string status, std::string message) {
    return {std::move(protocol), a.to_string(), reachable, std::move(status), std::move(message)};
}

// The UDP endpoint of `a`; an IPv4-mapped address goes out as IPv4 (the client endpoint
// is bound to 0.0.0.0).
asio::ip::udp::endpoint udp_endpoint_of(const SocketAddr& a) {
    auto tcp = config::tcp_endpoint_of(a);
    auto ip = tcp.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return {ip, tcp.port()};
}

}  // namespace

json preflight_result_json(const PreflightProbeResult& r) {
    return json{{"protocol", r.protocol},
                {"endpoint", common::or_null(r.endpoint)},
                {"reachable", common::or_null(r.reachable)},
                {"status", r.status},
                {"message", r.message}};
}

asio::awaitable<PreflightProbeResult> probe_tcp_endpoint(std::string protocol, SocketAddr a,
                                                         std::chrono::milliseconds limit) {
    if (is_loopback(a))
        co_return result(std::move(protocol), a, std::nullopt, "skipped",
                         "loopback endpoint is local to the caller; probing it here would not prove reachability to "
                         "the peer daemon");
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        co_await socket.async_connect(config::tcp_endpoint_of(a), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    };
    auto ec = co_await common::value_within(connect(), limit);
    if (!ec)
        co_return result(std::move(protocol), a, false, "timeout",
                         fmt::format("TCP connect timed out after {} ms", limit.count()));
    if (*ec) co_return result(std::move(protocol), a, false, "connect-failed", common::os_error_text(ec->value()));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return result(std::move(protocol), a, true, "reachable", "TCP connect succeeded before route start");
}

asio::awaitable<PreflightProbeResult> probe_quic_endpoint(SocketAddr a, std::chrono::milliseconds limit,
                                                          const RouteProxySettings& args) {
    const std::string quic = "quic";
    if (is_loopback(a))
        co_return result(quic, a, std::nullopt, "skipped",
                         "loopback QUIC endpoint is local to the caller; probing it here would not prove reachability "
                         "to the peer daemon");
    if (!args.remote_ca)
        co_return result(quic, a, std::nullopt, "skipped", "QUIC handshake probe requires --remote-ca or profile remote_ca");
    if (args.remote_client_cert || args.remote_client_key)
        co_return result(quic, a, std::nullopt, "skipped",
                         "QUIC mTLS probing is not implemented yet; use TLS/TCP probing for mTLS routes");
    std::vector<transport::DerBytes> roots;
    try {
        co_await common::run_blocking([&] { roots = transport::load_certificates_pem(*args.remote_ca); });
    } catch (const std::exception& e) {
        co_return result(quic, a, false, "probe-config-error",
                         fmt::format("failed to load QUIC probe CA {}: {}", args.remote_ca->string(),
                                     common::error_line(e)));
    }
    common::QuicTransportOptions options;
    try {
        options = common::validate_quic_transport_options(args.quic_options());
    } catch (const std::exception& e) {
        co_return result(quic, a, false, "probe-config-error",
                         fmt::format("invalid QUIC probe transport config: {}", common::error_line(e)));
    }
    std::optional<transport::quic::QuicClientConnection> connection;
    std::string failure;
    try {
        connection = co_await transport::quic::create_quic_client_endpoint(
            std::move(roots), fmt::format("connect QUIC preflight endpoint {}", a.to_string()), limit,
            udp_endpoint_of(a), args.remote_name, options);
    } catch (const std::exception& e) {
        failure = common::error_line(e);
    }
    if (!connection) co_return result(quic, a, false, "handshake-failed", failure);
    transport::PeerStream peer;
    try {
        peer = transport::PeerStream(std::make_unique<transport::quic::QuicBiStream>(
            co_await transport::quic::open_quic_bidi_stream(limit, connection->connection, "open QUIC preflight stream")));
    } catch (const std::exception& e) {
        failure = common::error_line(e);
    }
    if (!peer) co_return result(quic, a, false, "stream-open-failed", failure);
    std::exception_ptr error;
    std::optional<protocol::PeerWelcome> welcome;
    auto handshake = [&]() -> asio::awaitable<bool> {
        try {
            welcome = co_await transport::client_peer_handshake(peer, "route-preflight",
                                                                protocol::TransportProtocol::Quic, args.remote_token);
        } catch (...) {
            error = std::current_exception();
        }
        co_return true;
    };
    auto done = co_await common::value_within(handshake(), limit);
    if (!done) {
        peer.close();
        co_return result(quic, a, false, "timeout",
                         fmt::format("QUIC peer handshake timed out after {} ms", limit.count()));
    }
    if (error) {
        peer.close();
        co_return result(quic, a, false, "peer-handshake-failed", common::error_line(error));
    }
    try {
        co_await peer.shutdown_write();
    } catch (const std::exception&) {
        // The verdict stands: the handshake completed.
    }
    peer.close();
    co_return result(quic, a, true, "reachable",
                     fmt::format("QUIC handshake succeeded before route start; remote node {}", welcome->node));
}

asio::awaitable<void> run_route_preflight(json& response, RouteProxySettings& args) {
    std::vector<PreflightProbeResult> results;
    if (args.remote_quic) results.push_back(co_await probe_quic_endpoint(*args.remote_quic, preflight_probe_timeout, args));
    if (args.remote_tls)
        results.push_back(co_await probe_tcp_endpoint("tls-tcp", *args.remote_tls, preflight_probe_timeout));
    if (args.allow_plain_tcp)
        results.push_back(co_await probe_tcp_endpoint("plain-tcp", args.remote_tcp, preflight_probe_timeout));
    results.push_back({"ssh-direct-tcpip", args.remote_tcp.to_string(), std::nullopt, "not-probed",
                       "SSH direct-tcpip reachability follows the SSH session and may work even when direct private "
                       "endpoints do not"});
    results.push_back({"ssh-exec", std::nullopt, std::nullopt, "not-probed",
                       "SSH exec fallback is validated when the route connects over SSH"});

    std::vector<json> failures;
    std::size_t reachable = 0;
    json all = json::array();
    for (const auto& r : results) {
        all.push_back(preflight_result_json(r));
        const bool direct = r.protocol == "quic" || r.protocol == "tls-tcp" || r.protocol == "plain-tcp";
        if (!direct || !r.reachable) continue;
        if (*r.reachable) ++reachable;
        else failures.push_back(all.back());
    }
    const bool all_failed = !failures.empty() && reachable == 0;
    std::optional<std::string> fallback;
    if (all_failed) fallback = "ssh-native";
    std::string selected = reachable > 0 ? "at least one direct peer transport was reachable before route start"
                           : all_failed
                               ? "all probed direct peer transports failed; SSH fallback is recommended before starting the route"
                               : "no failing direct peer transport was observed before route start";
    std::string hint = all_failed ? "use ssh-native fallback, or publish a peer endpoint reachable from this client"
                       : !failures.empty()
                           ? "publish a reachable peer endpoint, adjust firewall/NAT, or switch to an SSH fallback transport"
                           : "none";
    args.preflight_recommended_fallback = fallback;
    args.preflight_selected_reason = selected;
    args.preflight_repair_hint = hint;
    args.preflight_candidate_failures = failures;
    if (response.is_object()) {
        response["preflight"] = json{{"kind", "local-direct-transport-probe"},
                                     {"timeout_ms", preflight_probe_timeout.count()},
                                     {"results", std::move(all)},
                                     {"candidate_failures", failures},
                                     {"recommended_fallback", common::or_null(fallback)},
                                     {"selected_reason", selected},
                                     {"repair_hint", hint}};
    }
    refresh_decision_chain(response);
}

}  // namespace kestovarn::route
