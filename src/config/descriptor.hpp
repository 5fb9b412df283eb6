// The peer descriptor: a node's self-description (identity, platform, endpoints, offered
// transports, credential flags, never a secret), its reader, and the two JSON documents
// built offline from `config.toml`: the descriptor export and the inspection report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::config {

struct PeerDescriptorEndpoints {
    std::optional<std::string> control;
    std::optional<std::string> transport;
    std::optional<std::string> tls_transport;
    std::optional<std::string> quic_transport;
};

struct PeerDescriptorAuth {
    std::optional<bool> control_token;
    std::optional<bool> transport_token;
    std::optional<nlohmann::json> token_metadata;
    std::optional<std::uint64_t> token_generation;
    std::optional<bool> tls_server_cert;
    std::optional<bool> tls_client_ca;
    std::optional<std::string> tls_server_cert_fingerprint;
    std::optional<std::string> tls_client_ca_fingerprint;
};

struct PeerDescriptor {
    std::optional<bool> ok;
    std::optional<std::string> kind;
    std::optional<std::string> source;
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> service_instance_id;
    std::optional<std::string> version;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> os_user;
    std::optional<std::string> data_dir;
    std::optional<std::string> target;
    std::optional<std::string> control_endpoint;
    std::optional<std::uint16_t> control_api_version;
    std::optional<std::uint16_t> peer_protocol_version;
    std::vector<std::string> features;
    std::map<std::string, nlohmann::json> feature_bits;
    PeerDescriptorEndpoints endpoints;
    std::vector<std::string> transport_protocols;
    PeerDescriptorAuth auth;
    std::optional<nlohmann::json> routes_path;
    std::optional<bool> route_autostart;

    // `endpoints.control`, else `control_endpoint`.
    std::optional<std::string> control_text() const;
    std::optional<SocketAddr> plain_transport_addr() const;
    std::optional<SocketAddr> tls_transport_addr() const;
    std::optional<SocketAddr> quic_transport_addr() const;
    // The recorded list when not empty, else "quic", "tls-tcp", "plain-tcp" for the
    // endpoints that read as socket addresses.
    std::vector<std::string> effective_transport_protocols() const;
};

// A socket address with an optional leading "tcp://" removed once; nullopt otherwise.
std::optional<SocketAddr> parse_peer_socket_addr(std::string_view text);

// Throws "descriptor reports ok=false", or "failed to parse peer descriptor" over the
// decoding message.
PeerDescriptor parse_peer_descriptor(const nlohmann::json& value);

// Descriptor JSON text as a value, refused with "recursion limit exceeded" once arrays
// and objects nest deeper than common::json::max_depth: descriptors come from other nodes,
// and a deep value would exhaust the stack of whatever copies or walks it.
// Throws "failed to parse descriptor JSON" over the parser's message.
nlohmann::json parse_descriptor_json(std::string_view text);

// The recorded transport protocols, else those derived from the recorded addresses.
std::vector<std::string> peer_transport_protocols(const PeerRecord& record);

// Inserts or replaces `alias`, stamping last_seen_unix and filling empty protocols.
void upsert_peer(ConfigFile& config, const std::string& alias, PeerRecord record);

// The `config inspect` report; shows whether secrets are set, never their values.
nlohmann::json build_inspect_report(const ConfigFile& config);

// This node's endpoints from the daemon section: `control_endpoint`, else "tcp://" and
// `control_listen`; the three transport listen addresses as socket address texts.
PeerDescriptorEndpoints own_descriptor_endpoints(const DaemonConfig& daemon);
// This node's credential flags and fingerprints (never a secret); every member set.
PeerDescriptorAuth own_descriptor_auth(const DaemonConfig& daemon);

// The "endpoints" and "auth" members of a descriptor, keys sorted, every member written
// (an absent value as null).
void value_map_put_descriptor_endpoints(nlohmann::json& obj, const PeerDescriptorEndpoints& endpoints);
void value_map_put_descriptor_auth(nlohmann::json& obj, const PeerDescriptorAuth& auth);

// This node's descriptor from `config.toml` (identity completed by the caller).
nlohmann::json build_peer_descriptor(const ConfigFile& config);

}  // namespace kestovarn::config
