#include "peers/peer_views.hpp"

#include "common/or_null.hpp"
#include "config/descriptor.hpp"
#include "peers/json_equal.hpp"
#include "protocol/peer_version.hpp"

namespace kestovarn::peers {

using nlohmann::json;

namespace {

using common::or_null;

json at_or_null(const json& value, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!value.is_object() || !value.contains(p)) return nullptr;
    return value.at(p);
}

json member_or_null(const json& value, const std::string& key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? json(nullptr) : *it;
}

// Where a view is read: a JSON pointer ("/auth/token") or a top-level member name.
json view_value(const json& view, const std::string& place) {
    return place.starts_with('/') ? at_or_null(view, place.c_str()) : member_or_null(view, place);
}

json token_metadata_json(const std::optional<config::TokenMetadata>& m) {
    return json::parse(config::token_metadata_to_json(m));
}

json derived_protocols(bool quic, bool tls, bool plain) {
    json out = json::array();
    if (quic) out.push_back("quic");
    if (tls) out.push_back("tls-tcp");
    if (plain) out.push_back("plain-tcp");
    return out;
}

}  // namespace

json local_peer_view(const std::string& alias, const config::PeerRecord* r, const config::ProxyProfile* p) {
    json peer = {{"recorded", r != nullptr}};
    json auth;
    if (r) {
        for (const auto& [key, value] :
             {std::pair{"target", &r->target}, {"node_id", &r->node_id}, {"node_name", &r->node_name},
              {"service_instance_id", &r->service_instance_id}, {"trust", &r->trust}, {"remote_path", &r->remote_path},
              {"control_endpoint", &r->control_endpoint}, {"version", &r->version}, {"os_user", &r->os_user}})
            peer[key] = or_null(*value);
        peer["transport"] = or_null(r->transport, &config::SocketAddr::to_string);
        peer["tls_transport"] = or_null(r->tls_transport, &config::SocketAddr::to_string);
        peer["quic_transport"] = or_null(r->quic_transport, &config::SocketAddr::to_string);
        peer["transport_protocols"] = config::peer_transport_protocols(*r);
        peer["control_api_version"] = or_null(r->control_api_version);
        peer["peer_protocol_version"] = or_null(r->peer_protocol_version);
        peer["features"] = r->features;
        peer["data_dir"] = r->data_dir ? json(r->data_dir->string()) : json(nullptr);
        peer["last_seen_unix"] = or_null(r->last_seen_unix);
        auth = {{"token", r->token.has_value()},
                {"token_metadata", r->token_metadata ? token_metadata_json(r->token_metadata) : json(nullptr)},
                {"token_scope", r->token_metadata ? json(r->token_metadata->scope) : json(nullptr)},
                {"token_generation", r->token_metadata ? json(r->token_metadata->generation) : json(nullptr)},
                {"tls_server_cert_fingerprint", or_null(r->tls_server_cert_fingerprint)},
                {"tls_client_ca_fingerprint", or_null(r->tls_client_ca_fingerprint)}};
    } else {
        for (const char* key : {"target", "node_id", "node_name", "service_instance_id", "trust", "remote_path",
                                "control_endpoint", "version", "transport", "tls_transport", "quic_transport",
                                "control_api_version", "peer_protocol_version", "os_user", "data_dir",
                                "last_seen_unix"})
            peer[key] = nullptr;
        peer["transport_protocols"] = json::array();
        peer["features"] = json::array();
        auth = {{"token", false},          {"token_metadata", nullptr},
                {"token_scope", nullptr},  {"token_generation", nullptr},
                {"tls_server_cert_fingerprint", nullptr}, {"tls_client_ca_fingerprint", nullptr}};
    }
    json profile = {{"recorded", p != nullptr}, {"remote_token", p && p->remote_token.has_value()}};
    profile["target"] = p ? or_null(p->target) : json(nullptr);
    profile["remote_path"] = p ? or_null(p->remote_path) : json(nullptr);
    profile["remote_transport"] = p ? or_null(p->remote_transport) : json(nullptr);
    profile["remote_control"] = p ? or_null(p->remote_control, &config::SocketAddr::to_string) : json(nullptr);
    profile["remote_tcp"] = p ? or_null(p->remote_tcp, &config::SocketAddr::to_string) : json(nullptr);
    profile["remote_tls"] = p ? or_null(p->remote_tls, &config::SocketAddr::to_string) : json(nullptr);
    profile["remote_quic"] = p ? or_null(p->remote_quic, &config::SocketAddr::to_string) : json(nullptr);
    return {{"alias", alias}, {"peer", std::move(peer)}, {"profile", std::move(profile)}, {"auth", std::move(auth)}};
}

json remote_peer_view(const deploy::RemoteDescriptorFetch& f) {
    const json& d = f.descriptor;
    json view = {{"target", f.target}, {"remote_path", f.remote_path}};
    for (const char* key : {"node_id", "node_name", "service_instance_id", "version", "control_api_version",
                            "peer_protocol_version", "features", "os_user", "data_dir"})
        view[key] = member_or_null(d, key);
    const json control = at_or_null(d, "/endpoints/control");
    view["control_endpoint"] = control.is_string() ? control : json("tcp://" + f.remote_control.to_string());
    view["remote_control"] = f.remote_control.to_string();
    view["transport"] = f.remote_tcp.to_string();
    view["tls_transport"] = or_null(f.remote_tls_transport, &config::SocketAddr::to_string);
    view["quic_transport"] = or_null(f.remote_quic_transport, &config::SocketAddr::to_string);
    json protocols = json::array();
    if (const json listed = member_or_null(d, "transport_protocols"); listed.is_array())
        for (const auto& p : listed)
            if (p.is_string()) protocols.push_back(p);
    if (protocols.empty())
        protocols = derived_protocols(f.remote_quic_transport.has_value(), f.remote_tls_transport.has_value(), true);
    view["transport_protocols"] = std::move(protocols);

    const json token_flag = at_or_null(d, "/auth/control_token");
    const json metadata = at_or_null(d, "/auth/token_metadata");
    const json scope = metadata.is_object() ? member_or_null(metadata, "scope") : json(nullptr);
    json generation = nullptr;
    if (d.is_object() && d.contains("/auth/token_generation"_json_pointer)) {
        generation = d.at("/auth/token_generation"_json_pointer);
    } else if (d.is_object() && d.contains("/auth/token_metadata/generation"_json_pointer)) {
        generation = d.at("/auth/token_metadata/generation"_json_pointer);
    }
    view["auth"] = {{"token", token_flag.is_boolean() ? token_flag : json(f.token.has_value())},
                    {"token_metadata", metadata},
                    {"token_scope", scope.is_string() ? scope : json(nullptr)},
                    {"token_generation", std::move(generation)},
                    {"tls_server_cert_fingerprint", at_or_null(d, "/auth/tls_server_cert_fingerprint")},
                    {"tls_client_ca_fingerprint", at_or_null(d, "/auth/tls_client_ca_fingerprint")}};
    return view;
}

json check_peer_version(const std::string& alias, const deploy::RemoteDescriptorFetch& fetched) {
    const json& d = fetched.descriptor;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const json v = member_or_null(d, key);
        return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    };
    const auto u16 = [&](const char* key) -> std::optional<std::uint16_t> {
        const json v = member_or_null(d, key);
        if (!v.is_number_integer() || v.is_number_float()) return std::nullopt;
        if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
        const auto n = v.get<std::uint64_t>();
        return n < 65536 ? std::optional(static_cast<std::uint16_t>(n)) : std::nullopt;
    };
    protocol::PeerVersionCheckInput input;
    input.kind = "peer_version_check";
    input.alias = alias;
    input.facts = protocol::local_version_facts();
    input.facts.remote_version = text("version");
    input.facts.remote_control_api_version = u16("control_api_version");
    input.facts.remote_peer_protocol_version = u16("peer_protocol_version");
    if (const json features = member_or_null(d, "features"); features.is_array())
        for (const auto& f : features)
            if (f.is_string()) input.facts.remote_features.push_back(f.get<std::string>());
    input.facts.remote_os = text("os");
    input.facts.remote_arch = text("arch");
    input.target = fetched.target;
    input.ok = true;
    return protocol::peer_version_compatibility(std::move(input));
}

json diff_peer_descriptor(const std::string& alias, const config::ConfigFile& config,
                          const deploy::RemoteDescriptorFetch& fetched) {
    struct Row {
        const char* field;
        const char* local;
        const char* remote;
        const char* action;
    };
    constexpr const char* refresh = "peer-refresh";
    constexpr const char* rotate = "peer-rotate-token";
    constexpr Row rows[] = {
        {"peer.target", "/peer/target", "target", refresh},
        {"peer.node_id", "/peer/node_id", "node_id", refresh},
        {"peer.node_name", "/peer/node_name", "node_name", refresh},
        {"peer.service_instance_id", "/peer/service_instance_id", "service_instance_id", refresh},
        {"peer.version", "/peer/version", "version", refresh},
        {"peer.remote_path", "/peer/remote_path", "remote_path", refresh},
        {"peer.control_endpoint", "/peer/control_endpoint", "control_endpoint", refresh},
        {"peer.transport", "/peer/transport", "transport", refresh},
        {"peer.tls_transport", "/peer/tls_transport", "tls_transport", refresh},
        {"peer.quic_transport", "/peer/quic_transport", "quic_transport", refresh},
        {"peer.transport_protocols", "/peer/transport_protocols", "transport_protocols", refresh},
        {"auth.token", "/auth/token", "/auth/token", rotate},
        {"auth.token_scope", "/auth/token_scope", "/auth/token_scope", rotate},
        {"auth.token_generation", "/auth/token_generation", "/auth/token_generation", rotate},
        {"auth.tls_server_cert_fingerprint", "/auth/tls_server_cert_fingerprint", "/auth/tls_server_cert_fingerprint",
         refresh},
        {"auth.tls_client_ca_fingerprint", "/auth/tls_client_ca_fingerprint", "/auth/tls_client_ca_fingerprint",
         refresh},
        {"profile.remote_control", "/profile/remote_control", "remote_control", refresh},
        {"profile.remote_tcp", "/profile/remote_tcp", "transport", refresh},
        {"profile.remote_tls", "/profile/remote_tls", "tls_transport", refresh},
        {"profile.remote_quic", "/profile/remote_quic", "quic_transport", refresh},
        {"profile.remote_token", "/profile/remote_token", "/auth/token", rotate},
    };
    const auto record = config.peers.find(alias);
    const auto profile = config.profiles.find(alias);
    const bool recorded = record != config.peers.end(), profiled = profile != config.profiles.end();
    const json local = local_peer_view(alias, recorded ? &record->second : nullptr,
                                       profiled ? &profile->second : nullptr);
    const json remote = remote_peer_view(fetched);
    json entries = json::array();
    const auto entry = [&](const char* field, json l, json r, const char* action) {
        if (!peer_json_equal(l, r))
            entries.push_back({{"field", field}, {"local", std::move(l)}, {"remote", std::move(r)}, {"action", action}});
    };
    if (!recorded) entry("peer.recorded", false, true, refresh);
    if (!profiled) entry("profile.recorded", false, true, refresh);
    for (const auto& row : rows) entry(row.field, view_value(local, row.local), view_value(remote, row.remote), row.action);
    std::string next = entries.empty() ? "none" : rotate;
    for (const auto& e : entries)
        if (e["action"] == refresh) {
            next = refresh;
            break;
        }
    return {{"ok", true},
            {"kind", "peer_diff"},
            {"alias", alias},
            {"target", fetched.target},
            {"changed", !entries.empty()},
            {"local", local},
            {"remote", remote},
            {"diff", std::move(entries)},
            {"next_action", std::move(next)}};
}

json plan_peer_reconcile(const std::string& alias, const config::ConfigFile& config,
                         const deploy::RemoteDescriptorFetch& fetched) {
    constexpr const char* doctor = "kestovarn doctor --json";
    const auto record = config.peers.find(alias);
    const auto profile = config.profiles.find(alias);
    const bool incomplete = record == config.peers.end() || profile == config.profiles.end();
    const json local = local_peer_view(alias, record != config.peers.end() ? &record->second : nullptr,
                                       profile != config.profiles.end() ? &profile->second : nullptr);
    const json remote = remote_peer_view(fetched);
    json diff = diff_peer_descriptor(alias, config, fetched);
    json version = check_peer_version(alias, fetched);

    json issues = json::array();
    const auto issue = [&](const char* code, const char* severity, const char* message, json repair) {
        issues.push_back({{"code", code}, {"severity", severity}, {"message", message}, {"repair_command", repair}});
        return &issues.back();
    };
    // Both present and not null, and different.
    const auto both_differ = [](const json& a, const json& b) {
        return !a.is_null() && !b.is_null() && !peer_json_equal(a, b);
    };
    if (incomplete)
        issue("missing_local_record", "warning",
              "remote daemon descriptor exists but the local peer/profile record is incomplete", doctor);
    if (both_differ(at_or_null(local, "/peer/node_id"), member_or_null(remote, "node_id")))
        issue("stale_remote_record", "warning", "local peer identity points at a different remote node id", doctor);
    if (!(version.is_object() && version.value("status", json()) == "compatible")) {
        const json compatible = member_or_null(version, "compatible");
        const bool fallback = compatible.is_boolean() && compatible.get<bool>();
        const json repair = version.is_object() && version.contains("next_action") ? version["next_action"]
                                                                                  : json("peer-bootstrap --force");
        auto* added = issue("version_mismatch", fallback ? "warning" : "error",
                            fallback ? "remote version differs but advertised protocols/features still allow fallback"
                                     : "remote version or feature set is incompatible with this binary",
                            repair);
        (*added)["fallback_when_compatible"] = fallback;
    }
    if (!peer_json_equal(at_or_null(local, "/auth/token"), at_or_null(remote, "/auth/token")) ||
        both_differ(at_or_null(local, "/auth/token_generation"), at_or_null(remote, "/auth/token_generation")))
        issue("token_mismatch", "warning",
              "local record and remote descriptor disagree about token presence or token generation", doctor);
    for (const std::string name : {"tls_server_cert_fingerprint", "tls_client_ca_fingerprint"}) {
        const auto pointer = "/auth/" + name;
        if (both_differ(at_or_null(local, pointer.c_str()), at_or_null(remote, pointer.c_str())))
            (*issue("certificate_mismatch", "warning", "local certificate fingerprint differs from the remote descriptor",
                    doctor))["field"] = name;
    }
    for (const std::string name : {"service_instance_id", "os_user", "data_dir"}) {
        const auto pointer = "/peer/" + name;
        if (both_differ(at_or_null(local, pointer.c_str()), member_or_null(remote, name)))
            (*issue("ownership_mismatch", "warning",
                    "local peer record points at a different daemon owner or service instance", doctor))["field"] = name;
    }
    json adoption = incomplete ? json{{"needed", true},
                                      {"mode", "adopt-existing-daemon"},
                                      {"command", doctor},
                                      {"will_replace_auth_material", false},
                                      {"note", "dry-run only; refresh/adoption must be invoked explicitly"}}
                               : json{{"needed", false}, {"mode", "none"}, {"will_replace_auth_material", false}};
    json repairs = json::array();
    for (const auto& i : issues)
        if (i.contains("repair_command")) repairs.push_back(i["repair_command"]);
    return {{"ok", true},
            {"kind", "peer_reconcile"},
            {"alias", alias},
            {"target", fetched.target},
            {"changed", false},
            {"dry_run", true},
            {"explicit_repair_required", true},
            {"local", local},
            {"remote", remote},
            {"diff", std::move(diff)},
            {"version", std::move(version)},
            {"issues", std::move(issues)},
            {"adoption_plan", std::move(adoption)},
            {"repair_commands", std::move(repairs)}};
}

}  // namespace kestovarn::peers
