// The peer record commands: list, forget, bootstrap and ensure (reuse a usable record or
// install over SSH), refresh, diff, reconcile and version check (a descriptor fetched
// over SSH, adopted or only compared) and token rotation.
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "config/descriptor.hpp"
#include "config/identity.hpp"
#include "daemon/protocol.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/install.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/ssh_target.hpp"
#include "peers/peer_commands.hpp"
#include "peers/peer_views.hpp"
#include "peers/remote_peer.hpp"
#include "peers/route_intent.hpp"
#include "route/peer_check.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::peers {

namespace asio = boost::asio;
using daemon::NodeRequest;
using daemon::StatePtr;
using nlohmann::json;
using records::PeerBootstrapArgs;

namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon::peers">(); }

std::string alias_of(const PeerBootstrapArgs& b) { return b.alias.value_or(b.target); }

using common::or_null;

json peer_entry(const std::string& alias, const config::PeerRecord& r) {
    json entry = {{"alias", alias}};
    for (const auto& [key, value] :
         {std::pair{"node_id", &r.node_id}, {"node_name", &r.node_name}, {"service_instance_id", &r.service_instance_id},
          {"version", &r.version}, {"os", &r.os}, {"arch", &r.arch}, {"os_user", &r.os_user}, {"target", &r.target},
          {"trust", &r.trust}, {"remote_path", &r.remote_path}, {"control_endpoint", &r.control_endpoint}})
        entry[key] = or_null(*value);
    entry["data_dir"] = r.data_dir ? json(r.data_dir->string()) : json(nullptr);
    entry["control_api_version"] = or_null(r.control_api_version);
    entry["peer_protocol_version"] = or_null(r.peer_protocol_version);
    entry["features"] = r.features;
    for (const auto& [key, value] : {std::pair{"transport", &r.transport}, {"tls_transport", &r.tls_transport},
                                     {"quic_transport", &r.quic_transport}})
        entry[key] = *value ? json((*value)->to_string()) : json(nullptr);
    entry["transport_protocols"] = config::peer_transport_protocols(r);
    entry["auth"] = {
        {"token", r.token.has_value()},
        {"token_metadata",
         r.token_metadata ? json::parse(config::token_metadata_to_json(r.token_metadata)) : json(nullptr)},
        {"token_generation", r.token_metadata ? json(r.token_metadata->generation) : json(nullptr)},
        {"tls_server_cert_fingerprint", or_null(r.tls_server_cert_fingerprint)},
        {"tls_client_ca_fingerprint", or_null(r.tls_client_ca_fingerprint)}};
    entry["compatibility"] = route::check_saved_peer_version(alias, r);
    entry["last_seen_unix"] = or_null(r.last_seen_unix);
    return entry;
}

asio::awaitable<std::string> peer_list(StatePtr state, NodeRequest) {
    auto guard = co_await state->config_lock.lock_shared();
    json peers = json::array();
    // The map is ordered by the alias bytes.
    for (const auto& [alias, record] : state->config.peers) peers.push_back(peer_entry(alias, record));
    const auto& identity = state->config.identity;
    co_return daemon::with_api_version(
        {{"ok", true}, {"node_id", or_null(identity.node_id)}, {"node_name", or_null(identity.node_name)},
         {"peers", std::move(peers)}});
}

asio::awaitable<std::string> peer_forget(StatePtr state, NodeRequest request) {
    const auto alias = *request.alias;
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) {
        if (file.peers.erase(alias) == 0) throw common::Error(fmt::format("peer {} is not recorded", alias));
    });
    daemon::NodeResponse r;
    r.ok = true;
    r.message = fmt::format("peer {} forgotten", alias);
    co_return daemon::write_node_response(r);
}

asio::awaitable<std::string> peer_bootstrap(StatePtr state, NodeRequest request) {
    const auto& b = *request.bootstrap;
    const auto alias = alias_of(b);
    if (!b.force && co_await find_usable_peer_record(state, alias))
        co_return daemon::with_api_version(
            {{"ok", true}, {"message", fmt::format("peer {} already recorded", alias)}, {"alias", alias},
             {"changed", false}});
    co_return daemon::with_api_version(co_await bootstrap_peer_through_ssh(state, b));
}

asio::awaitable<std::string> peer_ensure(StatePtr state, NodeRequest request) {
    const auto& b = *request.bootstrap;
    const auto alias = alias_of(b);
    if (co_await find_usable_peer_record(state, alias))
        co_return daemon::with_api_version({{"ok", true},
                                            {"kind", "peer_ensure"},
                                            {"broker_api", "v0.2"},
                                            {"alias", alias},
                                            {"changed", false},
                                            {"state", "ready"},
                                            {"next_action", "reuse_recorded_peer"}});
    auto reply = co_await bootstrap_peer_through_ssh(state, b);
    reply["kind"] = "peer_ensure";
    reply["broker_api"] = "v0.2";
    reply["state"] = "bootstrapped";
    reply["requires_external_ssh"] = false;
    co_return daemon::with_api_version(std::move(reply));
}

// The descriptor commands: resolve under the lock (with a configuration copy), fetch
// without it.
struct Fetched {
    std::string alias;
    config::ConfigFile config;
    deploy::RemoteDescriptorFetch fetch;
};

// `for_adoption`: the fetch of a node to be recorded (its user and its token checked).
asio::awaitable<Fetched> fetch_peer_descriptor(const StatePtr& state, const PeerBootstrapArgs& b,
                                               std::string_view message, bool for_adoption = false) {
    Fetched out;
    out.alias = alias_of(b);
    auto target = peer_target_request(b);
    {
        auto guard = co_await state->config_lock.lock_shared();
        config::resolve_target_settings(state->config, target, out.alias);
        out.config = state->config;
    }
    log()->info("{} target={} alias={}", message, target.target, out.alias);
    std::optional<deploy::RecordedTokens> tokens;
    if (for_adoption) tokens = deploy::recorded_tokens(out.config);
    out.fetch = co_await deploy::fetch_remote_descriptor(std::move(target), std::move(tokens));
    co_return out;
}

asio::awaitable<std::string> peer_refresh(StatePtr state, NodeRequest request) {
    auto f =
        co_await fetch_peer_descriptor(state, *request.bootstrap, "refreshing peer descriptor through SSH", true);
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) { deploy::adopt_into(file, f.alias, f.fetch); });
    const auto& d = f.fetch.descriptor;
    json reply = {{"ok", true}, {"message", fmt::format("peer {} refreshed", f.alias)}, {"alias", f.alias},
                  {"target", f.fetch.target}, {"changed", true}};
    for (const char* key :
         {"node_id", "node_name", "version", "control_api_version", "peer_protocol_version", "transport_protocols"})
        reply[key] = d.is_object() && d.contains(key) ? d[key] : json(nullptr);
    co_return daemon::with_api_version(std::move(reply));
}

asio::awaitable<std::string> peer_diff(StatePtr state, NodeRequest request) {
    const auto f = co_await fetch_peer_descriptor(state, *request.bootstrap, "diffing peer descriptor through SSH");
    co_return daemon::with_api_version(diff_peer_descriptor(f.alias, f.config, f.fetch));
}

asio::awaitable<std::string> peer_reconcile(StatePtr state, NodeRequest request) {
    const auto f = co_await fetch_peer_descriptor(
        state, *request.bootstrap, "reconciling peer descriptor through SSH without mutating local records");
    co_return daemon::with_api_version(plan_peer_reconcile(f.alias, f.config, f.fetch));
}

asio::awaitable<std::string> peer_check_version(StatePtr state, NodeRequest request) {
    const auto f =
        co_await fetch_peer_descriptor(state, *request.bootstrap, "checking peer protocol versions through SSH");
    co_return daemon::with_api_version(check_peer_version(f.alias, f.fetch));
}

asio::awaitable<std::string> peer_rotate_token(StatePtr state, NodeRequest request) {
    co_return daemon::with_api_version(co_await rotate_peer_token_through_ssh(state, *request.bootstrap));
}

std::optional<std::string> text_member(const json& d, const char* key) {
    if (!d.is_object() || !d.contains(key) || !d[key].is_string()) return std::nullopt;
    return d[key].get<std::string>();
}

std::optional<std::string> text_at(const json& d, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!d.is_object() || !d.contains(p) || !d.at(p).is_string()) return std::nullopt;
    return d.at(p).get<std::string>();
}

std::optional<std::uint16_t> u16_member(const json& d, const char* key) {
    if (!d.is_object() || !d.contains(key) || !d[key].is_number_unsigned()) return std::nullopt;
    const auto n = d[key].get<std::uint64_t>();
    return n < 65536 ? std::optional(static_cast<std::uint16_t>(n)) : std::nullopt;
}

// The peer record after a rotation: the descriptor's facts over the existing record's.
config::PeerRecord rotated_record(const config::PeerRecord& old, const std::optional<json>& descriptor,
                                  const deploy::InstallRemoteArgs& args, const std::string& path,
                                  const std::string& token, std::optional<config::TokenMetadata> metadata) {
    const json d = descriptor.value_or(json());
    config::PeerRecord r;
    for (const auto& [key, field] :
         {std::pair{"node_id", &config::PeerRecord::node_id}, {"node_name", &config::PeerRecord::node_name},
          {"service_instance_id", &config::PeerRecord::service_instance_id}, {"version", &config::PeerRecord::version},
          {"os", &config::PeerRecord::os}, {"arch", &config::PeerRecord::arch},
          {"os_user", &config::PeerRecord::os_user}}) {
        const auto v = text_member(d, key);
        r.*field = v ? v : old.*field;
    }
    const auto dir = text_member(d, "data_dir");
    r.data_dir = dir ? std::optional<config::Path>(*dir) : old.data_dir;
    const auto api = u16_member(d, "control_api_version");
    r.control_api_version = api ? api : old.control_api_version;
    const auto proto = u16_member(d, "peer_protocol_version");
    r.peer_protocol_version = proto ? proto : old.peer_protocol_version;
    r.features = old.features;
    if (d.is_object() && d.contains("features") && d["features"].is_array() && !d["features"].empty()) {
        std::vector<std::string> features;
        bool texts = true;
        for (const auto& f : d["features"]) {
            texts = texts && f.is_string();
            if (f.is_string()) features.push_back(f.get<std::string>());
        }
        if (texts) r.features = std::move(features);
    }
    r.control_endpoint = text_at(d, "/endpoints/control").value_or("tcp://" + args.remote_control.to_string());
    r.transport = args.remote_tcp;
    r.tls_transport = args.remote_tls_transport;
    r.quic_transport = args.remote_quic_transport;
    if (descriptor)
        if (auto listed = deploy::decode_descriptor_reply(*descriptor)) r.transport_protocols = std::move(*listed);
    if (r.transport_protocols.empty()) {
        if (r.quic_transport) r.transport_protocols.push_back("quic");
        if (r.tls_transport) r.transport_protocols.push_back("tls-tcp");
        r.transport_protocols.push_back("plain-tcp");
    }
    const auto server_fp = text_at(d, "/auth/tls_server_cert_fingerprint");
    r.tls_server_cert_fingerprint = server_fp ? server_fp : old.tls_server_cert_fingerprint;
    const auto ca_fp = text_at(d, "/auth/tls_client_ca_fingerprint");
    r.tls_client_ca_fingerprint = ca_fp ? ca_fp : old.tls_client_ca_fingerprint;
    r.target = args.target;
    r.remote_path = path;
    r.trust = "ssh-token-rotate";
    r.token = token;
    if (metadata) {
        r.token_metadata = std::move(metadata);
    } else {
        config::TokenMetadata m;
        m.scope = "peer-control-transport";
        m.created_at_unix = common::unix_now_secs();
        m.rotated_at_unix = m.created_at_unix;
        const auto previous = old.token_metadata ? old.token_metadata->generation : 0;
        m.generation = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
        r.token_metadata = m;
    }
    return r;
}

constexpr daemon::HandlerRow rows[] = {
    {"peer_list", peer_list},         {"peer_forget", peer_forget},       {"peer_bootstrap", peer_bootstrap},
    {"peer_ensure", peer_ensure},     {"peer_refresh", peer_refresh},     {"peer_diff", peer_diff},
    {"peer_reconcile", peer_reconcile}, {"peer_check_version", peer_check_version},
    {"peer_rotate_token", peer_rotate_token},
};

}  // namespace

deploy::InstallRemoteArgs peer_target_request(const PeerBootstrapArgs& b) {
    deploy::InstallRemoteArgs t;
    static_cast<config::RemoteTargetArgs&>(t) = b;
    return t;
}

asio::awaitable<json> bootstrap_peer_through_ssh(StatePtr state, PeerBootstrapArgs bootstrap) {
    const auto alias = alias_of(bootstrap);
    const auto lock = peer_ensure_lock(alias);
    auto held = co_await lock->lock();
    auto target = peer_target_request(bootstrap);
    co_await complete_remote_peer_target(state, target, alias);
    log()->info("bootstrapping peer node through SSH target={} alias={}", target.target, alias);
    const auto installed = co_await deploy::install_remote_node(target);
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) { deploy::adopt_into(file, alias, installed); });
    co_return json{{"ok", true},
                   {"message", fmt::format("peer {} bootstrapped", alias)},
                   {"alias", alias},
                   {"target", installed.target},
                   {"node_id", or_null(installed.node_id)},
                   {"node_name", or_null(installed.node_name)},
                   {"remote_path", installed.remote_path},
                   {"remote_tcp", installed.transport.to_string()},
                   {"remote_control", installed.control.to_string()},
                   {"remote_tls_transport", or_null(installed.tls_transport, &config::SocketAddr::to_string)},
                   {"remote_quic_transport", or_null(installed.quic_transport, &config::SocketAddr::to_string)},
                   {"changed", true}};
}

asio::awaitable<json> rotate_peer_token_through_ssh(StatePtr state, PeerBootstrapArgs bootstrap) {
    const auto alias = alias_of(bootstrap);
    auto args = peer_target_request(bootstrap);
    {
        auto guard = co_await state->config_lock.lock_shared();
        config::resolve_target_settings(state->config, args, alias);
    }
    log()->info("rotating peer daemon token through SSH target={} alias={}", args.target, alias);
    auto session = co_await deploy::connect_ssh_target(args);
    std::string path;
    if (args.remote_path) {
        path = *args.remote_path;
    } else {
        path = co_await deploy::remote_binary_locator_script(session, args.remote_os);
    }
    // No token on the remote command line: the remote control client reads its own
    // config.toml, which the rotation rewrites.
    const auto rotate_line = deploy::node_control_command_line(path, args.remote_control, std::nullopt, "token-rotate");
    const auto out = co_await deploy::run_host_line_checked(session, rotate_line, args.remote_os);
    json reply;
    try {
        reply = json::parse(out);
    } catch (...) {
        common::rethrow_with_context(
            fmt::format("failed to parse remote token rotation from <{} bytes>", out.size()));
    }
    if (!reply.is_object() || reply.value("ok", json()) != true)
        throw common::Error(
            fmt::format("remote token rotation failed: {}", common::redact_json_value(reply).dump()));
    if (!reply.contains("token") || !reply["token"].is_string())
        throw common::Error("remote token rotation did not return a token");
    const std::string token = reply["token"];
    args.remote_token = token;
    std::optional<json> descriptor;
    try {
        const auto line = deploy::node_control_command_line(path, args.remote_control, std::nullopt, "descriptor");
        descriptor = json::parse(co_await deploy::run_host_line_checked(session, line, args.remote_os));
        deploy::parse_remote_descriptor_output(*descriptor, args);
    } catch (const std::exception&) {
        descriptor.reset();
    }
    std::optional<config::TokenMetadata> metadata;
    if (reply.contains("token_metadata") && !reply["token_metadata"].is_null()) {
        try {
            metadata = config::token_metadata_from_json(reply["token_metadata"]);
        } catch (const std::exception&) {
        }
    }

    json recorded_metadata;
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) {
        auto& profile = file.profiles[alias];
        if (!profile.target) profile.target = args.target;
        profile.remote_path = path;
        profile.remote_tcp = args.remote_tcp;
        profile.remote_control = args.remote_control;
        profile.remote_tls = args.remote_tls_transport;
        profile.remote_quic = args.remote_quic_transport;
        profile.remote_transport = "auto";
        profile.remote_token = token;
        const auto existing = file.peers.find(alias);
        auto record = rotated_record(existing != file.peers.end() ? existing->second : config::PeerRecord{}, descriptor,
                                     args, path, token, metadata);
        recorded_metadata = json::parse(config::token_metadata_to_json(record.token_metadata));
        config::upsert_peer(file, alias, std::move(record));
    });
    reply.erase("token");
    const auto member = [&](const char* key) {
        return descriptor && descriptor->is_object() && descriptor->contains(key) ? (*descriptor)[key] : json(nullptr);
    };
    co_return json{{"ok", true},
                   {"message", fmt::format("peer {} token rotated", alias)},
                   {"alias", alias},
                   {"target", args.target},
                   {"node_id", member("node_id")},
                   {"node_name", member("node_name")},
                   {"token_metadata", recorded_metadata},
                   {"remote_response", std::move(reply)},
                   {"changed", true}};
}

std::span<const daemon::HandlerRow> peer_command_rows() { return rows; }

}  // namespace kestovarn::peers
