#include "config/descriptor.hpp"

#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/json_encode.hpp"
#include "common/or_null.hpp"
#include "common/user_account.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"
#include "config/messages.hpp"
#include "config/paths.hpp"
#include "config/toml_values.hpp"
#include "protocol/handshake.hpp"

namespace kestovarn::config {

namespace {

using json = nlohmann::json;

constexpr std::string_view tcp_scheme = "tcp://";
constexpr std::string_view uninitialized_node = "uninitialized-node";
constexpr std::string_view control_unset = "control-unset";
constexpr std::string_view unknown_user = "unknown-user";
// Transport words of descriptors and peer records, always in this relative order.
constexpr std::string_view quic_word = "quic";
constexpr std::string_view tls_word = "tls-tcp";
constexpr std::string_view plain_word = "plain-tcp";


[[noreturn]] void type_error(const json& v, std::string_view expected) {
    throw common::Error(fmt::format(msg::invalid_type, common::json::found(v), expected));
}

// Readers of one member; null counts as absent for the optional scalars.
void read_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) return;
    if (!v.is_string()) type_error(v, "a string");
    out = v.get<std::string>();
}

void read_flag(const json& v, std::optional<bool>& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) type_error(v, "a boolean");
    out = v.get<bool>();
}

template <class T>
void read_unsigned(const json& v, std::optional<T>& out, std::string_view name) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
        const auto value = v.get<std::uint64_t>();
        if (value > std::numeric_limits<T>::max()) {
            throw common::Error(fmt::format(msg::invalid_value, common::json::found(v), name));
        }
        out = static_cast<T>(value);
        return;
    }
    if (v.is_number_integer()) throw common::Error(fmt::format(msg::invalid_value, common::json::found(v), name));
    type_error(v, name);
}

void read_texts(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) type_error(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        if (!item.is_string()) type_error(item, "a string");
        out.push_back(item.get<std::string>());
    }
}

PeerDescriptorEndpoints read_endpoints(const json& v) {
    if (!v.is_object()) type_error(v, "struct PeerDescriptorEndpoints");
    PeerDescriptorEndpoints e;
    for (const auto& [k, item] : v.items()) {
        if (k == "control") read_text(item, e.control);
        if (k == "transport") read_text(item, e.transport);
        if (k == "tls_transport") read_text(item, e.tls_transport);
        if (k == "quic_transport") read_text(item, e.quic_transport);
    }
    return e;
}

PeerDescriptorAuth read_auth(const json& v) {
    if (!v.is_object()) type_error(v, "struct PeerDescriptorAuth");
    PeerDescriptorAuth a;
    for (const auto& [k, item] : v.items()) {
        if (k == "control_token") read_flag(item, a.control_token);
        if (k == "transport_token") read_flag(item, a.transport_token);
        if (k == "token_metadata" && !item.is_null()) a.token_metadata = item;
        if (k == "token_generation") read_unsigned(item, a.token_generation, "u64");
        if (k == "tls_server_cert") read_flag(item, a.tls_server_cert);
        if (k == "tls_client_ca") read_flag(item, a.tls_client_ca);
        if (k == "tls_server_cert_fingerprint") read_text(item, a.tls_server_cert_fingerprint);
        if (k == "tls_client_ca_fingerprint") read_text(item, a.tls_client_ca_fingerprint);
    }
    return a;
}

PeerDescriptor read_descriptor(const json& v) {
    if (!v.is_object()) type_error(v, "struct PeerDescriptor");
    PeerDescriptor d;
    for (const auto& [k, item] : v.items()) {
        if (k == "ok") read_flag(item, d.ok);
        else if (k == "kind") read_text(item, d.kind);
        else if (k == "source") read_text(item, d.source);
        else if (k == "schema_version") read_unsigned(item, d.schema_version, "u32");
        else if (k == "node_id") read_text(item, d.node_id);
        else if (k == "node_name") read_text(item, d.node_name);
        else if (k == "service_instance_id") read_text(item, d.service_instance_id);
        else if (k == "version") read_text(item, d.version);
        else if (k == "os") read_text(item, d.os);
        else if (k == "arch") read_text(item, d.arch);
        else if (k == "os_user") read_text(item, d.os_user);
        else if (k == "data_dir") read_text(item, d.data_dir);
        else if (k == "target") read_text(item, d.target);
        else if (k == "control_endpoint") read_text(item, d.control_endpoint);
        else if (k == "control_api_version") read_unsigned(item, d.control_api_version, "u16");
        else if (k == "peer_protocol_version") read_unsigned(item, d.peer_protocol_version, "u16");
        else if (k == "features") read_texts(item, d.features);
        else if (k == "feature_bits") {
            if (!item.is_object()) type_error(item, "a map");
            for (const auto& [name, bit] : item.items()) d.feature_bits[name] = bit;
        } else if (k == "endpoints") d.endpoints = read_endpoints(item);
        else if (k == "transport_protocols") read_texts(item, d.transport_protocols);
        else if (k == "auth") d.auth = read_auth(item);
        else if (k == "routes_path") {
            if (!item.is_null()) d.routes_path = item;
        } else if (k == "route_autostart") read_flag(item, d.route_autostart);
    }
    return d;
}




using common::or_null;

json paths(const std::vector<Path>& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back(common::display_path(p));
    return out;
}

json metadata_json(const std::optional<TokenMetadata>& m) { return json::parse(token_metadata_to_json(m)); }

json profile_entry(const std::string& name, const ProxyProfile& p) {
    return json{
        {"certs",
         {{"remote_ca", or_null(p.remote_ca, common::display_path)},
          {"remote_client_cert", or_null(p.remote_client_cert, common::display_path)},
          {"remote_client_key", or_null(p.remote_client_key, common::display_path)},
          {"remote_name", or_null(p.remote_name)}}},
        {"listen", or_null(p.listen, &config::SocketAddr::to_string)},
        {"name", name},
        {"reconnect",
         {{"connect_timeout_secs", or_null(p.connect_timeout_secs)},
          {"delay_secs", or_null(p.reconnect_delay_secs)},
          {"disabled", or_null(p.no_reconnect)},
          {"max_delay_secs", or_null(p.reconnect_max_delay_secs)}}},
        {"remote",
         {{"allow_plain_tcp", or_null(p.allow_plain_tcp)},
          {"bin", or_null(p.remote_bin, common::display_path)},
          {"control", or_null(p.remote_control, &config::SocketAddr::to_string)},
          {"os", or_null(p.remote_os)},
          {"path", or_null(p.remote_path)},
          {"quic", or_null(p.remote_quic, &config::SocketAddr::to_string)},
          {"tcp", or_null(p.remote_tcp, &config::SocketAddr::to_string)},
          {"tls", or_null(p.remote_tls, &config::SocketAddr::to_string)},
          {"token", p.remote_token.has_value()},
          {"transport", or_null(p.remote_transport)}}},
        {"ssh",
         {{"accept_new", or_null(p.accept_new)},
          {"config", or_null(p.config, common::display_path)},
          {"identity_files", paths(p.identity)},
          {"jump", p.jump},
          {"known_hosts", or_null(p.known_hosts, common::display_path)},
          {"port", or_null(p.port)},
          {"user", or_null(p.user)}}},
        {"target", p.target.value_or(name)},
    };
}

json peer_entry(const std::string& alias, const PeerRecord& r) {
    return json{
        {"alias", alias},
        {"arch", or_null(r.arch)},
        {"auth", {{"token", r.token.has_value()}, {"token_metadata", metadata_json(r.token_metadata)}}},
        {"control_api_version", or_null(r.control_api_version)},
        {"control_endpoint", or_null(r.control_endpoint)},
        {"features", r.features},
        {"last_seen_unix", or_null(r.last_seen_unix)},
        {"node_id", or_null(r.node_id)},
        {"node_name", or_null(r.node_name)},
        {"os", or_null(r.os)},
        {"peer_protocol_version", or_null(r.peer_protocol_version)},
        {"quic_transport", or_null(r.quic_transport, &config::SocketAddr::to_string)},
        {"remote_path", or_null(r.remote_path)},
        {"target", or_null(r.target)},
        {"tls_transport", or_null(r.tls_transport, &config::SocketAddr::to_string)},
        {"transport", or_null(r.transport, &config::SocketAddr::to_string)},
        {"transport_protocols", peer_transport_protocols(r)},
        {"trust", or_null(r.trust)},
        {"version", or_null(r.version)},
    };
}

std::optional<std::string> fingerprint_of(const std::optional<Path>& path) {
    if (!path) return std::nullopt;
    return sha256_file_fingerprint(expand_home_path(path->native()));
}

std::vector<std::string> derived_protocols(bool quic, bool tls, bool plain) {
    std::vector<std::string> out;
    if (quic) out.emplace_back(quic_word);
    if (tls) out.emplace_back(tls_word);
    if (plain) out.emplace_back(plain_word);
    return out;
}

}  // namespace

std::optional<SocketAddr> parse_peer_socket_addr(std::string_view text) {
    if (text.size() >= tcp_scheme.size() && text.starts_with(tcp_scheme)) text.remove_prefix(tcp_scheme.size());
    return SocketAddr::parse(text);
}

std::optional<std::string> PeerDescriptor::control_text() const {
    if (endpoints.control) return endpoints.control;
    return control_endpoint;
}

std::optional<SocketAddr> PeerDescriptor::plain_transport_addr() const {
    return endpoints.transport ? parse_peer_socket_addr(*endpoints.transport) : std::nullopt;
}

std::optional<SocketAddr> PeerDescriptor::tls_transport_addr() const {
    return endpoints.tls_transport ? parse_peer_socket_addr(*endpoints.tls_transport) : std::nullopt;
}

std::optional<SocketAddr> PeerDescriptor::quic_transport_addr() const {
    return endpoints.quic_transport ? parse_peer_socket_addr(*endpoints.quic_transport) : std::nullopt;
}

std::vector<std::string> PeerDescriptor::effective_transport_protocols() const {
    if (!transport_protocols.empty()) return transport_protocols;
    return derived_protocols(quic_transport_addr().has_value(), tls_transport_addr().has_value(),
                             plain_transport_addr().has_value());
}

nlohmann::json parse_descriptor_json(std::string_view text) {
    // The parser reports each value's depth before building it, so nothing deeper than
    // the limit is ever made.
    const json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
        if (static_cast<std::size_t>(depth) > common::json::max_depth) throw common::Error("recursion limit exceeded");
        return true;
    };
    return common::with_context(msg::descriptor_json_failed, [&] {
        try {
            return json::parse(text, limit);
        } catch (const json::exception& e) {
            throw common::Error(e.what());
        }
    });
}

PeerDescriptor parse_peer_descriptor(const nlohmann::json& value) {
    if (value.is_object()) {
        const auto ok = value.find("ok");
        if (ok != value.end() && ok->is_boolean() && !ok->get<bool>()) throw common::Error(std::string(msg::descriptor_not_ok));
    }
    return common::with_context(msg::descriptor_parse_failed, [&] { return read_descriptor(value); });
}

std::vector<std::string> peer_transport_protocols(const PeerRecord& record) {
    if (!record.transport_protocols.empty()) return record.transport_protocols;
    return derived_protocols(record.quic_transport.has_value(), record.tls_transport.has_value(),
                             record.transport.has_value());
}

void upsert_peer(ConfigFile& config, const std::string& alias, PeerRecord record) {
    record.last_seen_unix = common::unix_now_secs();
    record.transport_protocols = peer_transport_protocols(record);
    config.peers.insert_or_assign(alias, std::move(record));
}

nlohmann::json build_inspect_report(const ConfigFile& config) {
    const auto& id = config.identity;
    const auto& d = config.daemon;
    json profiles = json::array();
    for (const auto& [name, profile] : config.profiles) profiles.push_back(profile_entry(name, profile));
    json peers = json::array();
    for (const auto& [alias, record] : config.peers) peers.push_back(peer_entry(alias, record));
    return json{
        {"counts", {{"peers", config.peers.size()}, {"profiles", config.profiles.size()}}},
        {"current_schema_version", CONFIG_SCHEMA_VERSION},
        {"daemon",
         {{"auth", {{"token", d.token.has_value()}, {"token_metadata", metadata_json(d.token_metadata)}}},
          {"certs",
           {{"tls_cert", or_null(d.tls_cert, common::display_path)},
            {"tls_client_ca", or_null(d.tls_client_ca, common::display_path)},
            {"tls_key", or_null(d.tls_key, common::display_path)}}},
          {"control_endpoint", or_null(d.control_endpoint)},
          {"control_listen", or_null(d.control_listen, &config::SocketAddr::to_string)},
          {"quic_transport_listen", or_null(d.quic_transport_listen, &config::SocketAddr::to_string)},
          {"report_to", d.report_to},
          {"route_autostart", or_null(d.route_autostart)},
          {"routes_path", or_null(d.routes_path, common::display_path)},
          {"tls_transport_listen", or_null(d.tls_transport_listen, &config::SocketAddr::to_string)},
          {"transport_listen", or_null(d.transport_listen, &config::SocketAddr::to_string)}}},
        {"identity",
         {{"ca", or_null(id.ca, common::display_path)},
          {"cert", or_null(id.cert, common::display_path)},
          {"key", or_null(id.key, common::display_path)},
          {"node_id", or_null(id.node_id)},
          {"node_name", or_null(id.node_name)},
          {"secret", id.secret.has_value()}}},
        {"kind", "config_inspect"},
        {"ok", true},
        {"peers", peers},
        {"profiles", profiles},
        {"schema_version", config.schema_version},
    };
}

PeerDescriptorEndpoints own_descriptor_endpoints(const DaemonConfig& d) {
    const auto text = [](const std::optional<SocketAddr>& a) {
        return a ? std::optional<std::string>(a->to_string()) : std::nullopt;
    };
    std::optional<std::string> control = d.control_endpoint;
    if (!control && d.control_listen) control = std::string(tcp_scheme) + d.control_listen->to_string();
    return {std::move(control), text(d.transport_listen), text(d.tls_transport_listen), text(d.quic_transport_listen)};
}

PeerDescriptorAuth own_descriptor_auth(const DaemonConfig& d) {
    PeerDescriptorAuth auth;
    auth.control_token = d.token.has_value();
    auth.transport_token = d.token.has_value();
    auth.token_metadata = metadata_json(d.token_metadata);
    auth.token_generation = d.token_metadata ? std::optional(d.token_metadata->generation) : std::nullopt;
    auth.tls_server_cert = d.tls_cert.has_value() && d.tls_key.has_value();
    auth.tls_client_ca = d.tls_client_ca.has_value();
    auth.tls_server_cert_fingerprint = fingerprint_of(d.tls_cert);
    auth.tls_client_ca_fingerprint = fingerprint_of(d.tls_client_ca);
    return auth;
}

void value_map_put_descriptor_endpoints(json& obj, const PeerDescriptorEndpoints& e) {
    using namespace common::json;
    json out = json::object();
    value_map_put_opt_string(out, "control", e.control);
    value_map_put_opt_string(out, "transport", e.transport);
    value_map_put_opt_string(out, "tls_transport", e.tls_transport);
    value_map_put_opt_string(out, "quic_transport", e.quic_transport);
    obj["endpoints"] = std::move(out);
}

void value_map_put_descriptor_auth(json& obj, const PeerDescriptorAuth& a) {
    using namespace common::json;
    json out = json::object();
    value_map_put_opt_bool(out, "control_token", a.control_token);
    value_map_put_opt_bool(out, "transport_token", a.transport_token);
    value_map_put_opt_value(out, "token_metadata", a.token_metadata);
    value_map_put_opt_u64(out, "token_generation", a.token_generation);
    value_map_put_opt_bool(out, "tls_server_cert", a.tls_server_cert);
    value_map_put_opt_bool(out, "tls_client_ca", a.tls_client_ca);
    value_map_put_opt_string(out, "tls_server_cert_fingerprint", a.tls_server_cert_fingerprint);
    value_map_put_opt_string(out, "tls_client_ca_fingerprint", a.tls_client_ca_fingerprint);
    obj["auth"] = std::move(out);
}

nlohmann::json build_peer_descriptor(const ConfigFile& config) {
    const auto& d = config.daemon;
    const auto endpoints = own_descriptor_endpoints(d);
    const auto& control = endpoints.control;
    const auto user = common::login_name(unknown_user);
    json data_dir = nullptr;
    try {
        data_dir = common::json::path_text(resolve_data_dir());
    } catch (const std::exception& e) {
        // No data directory is reported as null; one that is not UTF-8 fails the export, as
        // a lossy path would be adopted as if it were the node's.
        if (common::has_failure(e, common::FailureClass::path_not_utf8)) throw;
    }
    json feature_bits = json::object();
    for (const auto& [name, bit] : protocol::local_feature_bits()) feature_bits[name] = bit;
    json descriptor = {
        {"arch", common::build_arch},
        {"control_api_version", common::control_api_version},
        {"data_dir", data_dir},
        {"feature_bits", feature_bits},
        {"features", protocol::local_data_plane_features()},
        {"kind", "peer_descriptor"},
        {"node_id", or_null(config.identity.node_id)},
        {"node_name", or_null(config.identity.node_name)},
        {"ok", true},
        {"os", common::build_os},
        {"os_user", user},
        {"peer_protocol_version", common::peer_data_protocol_version},
        {"route_autostart", or_null(d.route_autostart)},
        {"routes_path", or_null(d.routes_path, common::display_path)},
        {"schema_version", config.schema_version},
        {"service_instance_id", config.identity.node_id.value_or(std::string(uninitialized_node)) + "@" + user + ":" +
                                    control.value_or(std::string(control_unset))},
        {"source", "config-export"},
        {"transport_protocols",
         derived_protocols(d.quic_transport_listen.has_value(), d.tls_transport_listen.has_value(),
                           d.transport_listen.has_value())},
        {"version", common::version},
    };
    value_map_put_descriptor_auth(descriptor, own_descriptor_auth(d));
    value_map_put_descriptor_endpoints(descriptor, endpoints);
    return descriptor;
}

}  // namespace kestovarn::config
