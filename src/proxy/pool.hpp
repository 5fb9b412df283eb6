// The route's pool of bridge slots: each slot connects one KVN link over the route's
// peer transport, publishes it for new streams, waits until it ends and reconnects
// after a doubling, jittered delay. Transports plug in as connectors by protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "protocol/transport_protocol.hpp"
#include "proxy/settings.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::proxy {

struct ControllerState;
struct TransportCandidateFailure;

// Opens one link (connect, preamble, KVN1 handshake) for a slot attempt.
using LinkConnector =
    std::function<boost::asio::awaitable<transport::PeerLink>(const ProxySettings& settings, std::string node_name)>;

// The peer transports this build can open, by the protocol they negotiate.
struct BridgeTransports {
    std::map<protocol::TransportProtocol, LinkConnector> connectors;
};

// Plain TCP, TLS and framed QUIC; the SSH connectors are added by their owners.
BridgeTransports default_bridge_transports();

// The error of an auto connect whose candidates all failed, of class
// transport_candidates_failed; it also carries the failures, which the status shows.
class TransportCandidatesError : public common::ClassifiedError {
public:
    explicit TransportCandidatesError(std::vector<TransportCandidateFailure> failures);
    const std::vector<TransportCandidateFailure>& failures() const { return failures_; }

private:
    std::vector<TransportCandidateFailure> failures_;
};

std::vector<protocol::TransportProtocol> auto_transport_candidates(const ProxySettings& settings);
boost::asio::awaitable<transport::PeerLink> connect_bridge_transport(const ProxySettings& settings,
                                                                      const BridgeTransports& transports);

// The wait before the next attempt: within a quarter of `delay` around it, at least
// 1 ms, never above max(max_delay, delay). `random` is one value of the kernel source.
std::chrono::milliseconds jittered_wait(std::chrono::milliseconds delay, std::chrono::milliseconds max_delay,
                                        std::optional<std::uint64_t> random);

// Spawns one task per slot; they end after a shutdown request (or, without
// reconnecting, after their attempt's bridge has ended).
void start_bridge_pool(boost::asio::any_io_executor ex, std::shared_ptr<ControllerState> state,
                       std::shared_ptr<const BridgeTransports> transports);

}  // namespace kestovarn::proxy
