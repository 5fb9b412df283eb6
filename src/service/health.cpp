#include "service/health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/io_error.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "config/descriptor.hpp"
#include "config/endpoint.hpp"
#include "control/client.hpp"
#include "deploy/quoting.hpp"
#include "protocol/peer_version.hpp"
#include "protocol/transport_protocol.hpp"
#include "service/unit.hpp"

namespace kestovarn::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// The repair texts of the checks, one place.
namespace repair {
constexpr const char* control = "check daemon control endpoint configuration";
constexpr const char* listener = "restart the daemon or refresh the peer transport";
// The peer commands of this program's command line (`peer refresh` is none).
constexpr const char* peer_refresh = "kestovarn node control peer-refresh <alias>";
constexpr const char* peer_bootstrap = "kestovarn node control peer-bootstrap --force <alias>";
constexpr const char* config_init = "kestovarn config init";
constexpr const char* config_inspect = "kestovarn config inspect";
constexpr const char* config_permissions = "check file permissions and rerun kestovarn service status";
constexpr const char* routes_content = "inspect routes.json and remove duplicate or incompatible records";
constexpr const char* routes_read = "inspect routes.json or remove it after stopping the daemon";
constexpr const char* service_install = "kestovarn service install";
constexpr const char* upgrade_local = "upgrade the local kestovarn binary";
}  // namespace repair

json with_verdict(json item, bool ok, const char* next, const char* repair_text) {
    item["ok"] = ok;
    item["next_action"] = ok ? "none" : next;
    item["repair_action"] = ok ? json(nullptr) : json(repair_text);
    return item;
}

using common::or_null;

// A repair command with the peer's alias in place of "<alias>".
std::string for_alias(std::string_view command, const std::string& alias) {
    const bool plain = !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    std::string out(command);
    out.replace(out.find("<alias>"), 7, plain ? alias : deploy::posix_word(alias));
    return out;
}

bool inspectable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}


json config_item(const LocalServiceOptions& o, std::optional<config::ConfigFile>& kept) {
    ConfigFileCheck check{common::utf8_lossy_path(o.config_path), current_config_schema, config_state::Missing{}};
    if (!inspectable(o.config_path)) return config_file_health_check(std::move(check));
    std::string text;
    try {
        text = config::read_whole_file(o.config_path, config::config_file_limit);
    } catch (const std::exception& e) {
        check.state = config_state::Unreadable{e.what(), inspectable(o.config_path)};
        return config_file_health_check(std::move(check));
    }
    try {
        auto table = toml::parse(text);
        auto decoded = config::decode_config_toml(text);
        if (decoded.schema_version > current_config_schema) {
            check.state = config_state::Unparseable{fmt::format(
                "config schema_version {} is newer than this binary supports ({}); upgrade kestovarn",
                decoded.schema_version, current_config_schema)};
            return config_file_health_check(std::move(check));
        }
        check.state = config_state::Loaded{decoded.schema_version, table.contains("schema_version")};
        kept = std::move(decoded);
    } catch (const std::exception& e) {
        check.state = config_state::Unparseable{e.what()};
    }
    return config_file_health_check(std::move(check));
}

json route_store_item(const LocalServiceOptions& o) {
    RouteStoreCheck check{common::utf8_lossy_path(o.routes_path), current_route_store_version, route_state::Missing{}};
    if (!inspectable(o.routes_path)) return route_store_health_check(std::move(check));
    try {
        auto text = config::read_whole_file(o.routes_path, config::store_file_limit);
        auto document = json::parse(text);
        check.state = route_state::Loaded{std::move(document)};
    } catch (const std::exception& e) {
        check.state = route_state::Unreadable{e.what(), inspectable(o.routes_path)};
    }
    return route_store_health_check(std::move(check));
}

json binary_item(const LocalServiceOptions& o) {
    const bool source = inspectable(o.source_executable), installed = inspectable(o.installed_binary);
    const bool same = o.source_executable == o.installed_binary;
    const bool ok = source && (!o.copy_binary || installed || same);
    return with_verdict({{"source_exists", source}, {"installed_exists", installed}, {"copy_exe", o.copy_binary},
                         {"same_path", same}},
                        ok, "service-install", repair::service_install);
}

json token_metadata_json(const config::TokenMetadata& m) {
    return {{"created_at_unix", m.created_at_unix}, {"rotated_at_unix", or_null(m.rotated_at_unix)},
            {"scope", m.scope},                     {"expires_at_unix", or_null(m.expires_at_unix)},
            {"generation", m.generation}};
}

asio::awaitable<json> peer_document(const std::string& alias, const config::PeerRecord& peer) {
    json endpoints = json::object();
    endpoints["control"] = peer.control_endpoint ? endpoint_kind_label(*peer.control_endpoint)
                                                 : listener_health_check(listener::PeerControlUnrecorded{alias});
    endpoints["plain_tcp"] = co_await probe_tcp_listener(peer.transport);
    endpoints["tls_tcp"] = co_await probe_tcp_listener(peer.tls_transport);
    endpoints["quic"] = listener_health_check(listener::QuicListener{
        peer.quic_transport ? std::optional(peer.quic_transport->to_string()) : std::nullopt});

    auto facts = protocol::local_version_facts();
    facts.remote_version = peer.version;
    facts.remote_control_api_version = peer.control_api_version;
    facts.remote_peer_protocol_version = peer.peer_protocol_version;
    facts.remote_features = peer.features;
    facts.remote_os = peer.os;
    facts.remote_arch = peer.arch;
    auto summary = protocol::compatibility_summary(facts, protocol::VersionWording::SavedPeer);
    const char* next = "none";
    json repair_text = nullptr;
    if (summary.compatible) {
        if (peer.version &&
            protocol::compare_binary_versions(common::version, *peer.version) == protocol::VersionOrder::LocalNewer) {
            next = "peer-bootstrap --force";
            repair_text = for_alias(repair::peer_bootstrap, alias);
        }
    } else if ((peer.peer_protocol_version && *peer.peer_protocol_version > 1) ||
               (peer.control_api_version && *peer.control_api_version > 1)) {
        next = "upgrade-local";
        repair_text = repair::upgrade_local;
    } else {
        next = "peer-refresh";
        repair_text = for_alias(repair::peer_refresh, alias);
    }
    json compatibility = {
        {"ok", summary.compatible},
        {"status", summary.compatible ? "compatible" : "incompatible"},
        {"local",
         {{"version", facts.local_version}, {"control_api_version", facts.local_control_api_version},
          {"peer_protocol_version", facts.local_peer_protocol_version}, {"features", facts.local_features}}},
        {"remote",
         {{"version", or_null(peer.version)}, {"control_api_version", or_null(peer.control_api_version)},
          {"peer_protocol_version", or_null(peer.peer_protocol_version)}, {"features", peer.features},
          {"common_features", summary.common_features}, {"missing_features", summary.missing_features},
          {"os", or_null(peer.os)}, {"arch", or_null(peer.arch)}}},
        {"checks", summary.checks},
        {"next_action", next},
        {"repair_action", repair_text},
    };
    bool ok = true;
    for (const char* key : {"control", "plain_tcp", "tls_tcp", "quic"}) ok = ok && endpoints[key].value("ok", false) == true;
    ok = ok && summary.compatible;
    json doc = {{"alias", alias},
                {"node_id", or_null(peer.node_id)},
                {"node_name", or_null(peer.node_name)},
                {"version", or_null(peer.version)},
                {"os", or_null(peer.os)},
                {"arch", or_null(peer.arch)},
                {"trust", or_null(peer.trust)},
                {"control_api_version", or_null(peer.control_api_version)},
                {"peer_protocol_version", or_null(peer.peer_protocol_version)},
                {"features", peer.features},
                {"target", or_null(peer.target)},
                {"protocols", config::peer_transport_protocols(peer)},
                {"auth", {{"token", peer.token.has_value()},
                          {"token_metadata", peer.token_metadata ? token_metadata_json(*peer.token_metadata) : json(nullptr)}}},
                {"compatibility", std::move(compatibility)},
                {"last_seen_unix", or_null(peer.last_seen_unix)},
                {"endpoints", std::move(endpoints)}};
    const auto refresh = for_alias(repair::peer_refresh, alias);
    co_return with_verdict(std::move(doc), ok, "peer-refresh", refresh.c_str());
}

}  // namespace

json listener_health_check(ListenerCheck check) {
    return std::visit(
        [](auto& c) -> json {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, listener::ControlEndpoint>) {
                if (c.kind && !c.error) return with_verdict({{"endpoint", c.endpoint}, {"kind", *c.kind}}, true, "", nullptr);
                return with_verdict({{"endpoint", c.endpoint}, {"error", c.error.value_or("control endpoint could not be parsed")}},
                                    false, "repair-control-endpoint", repair::control);
            } else if constexpr (std::is_same_v<T, listener::PeerControlUnrecorded>) {
                return with_verdict({{"configured", false}, {"reachable", nullptr},
                                     {"message", "peer control endpoint is not recorded"}},
                                    false, "peer-refresh", for_alias(repair::peer_refresh, c.alias).c_str());
            } else if constexpr (std::is_same_v<T, listener::TcpListener>) {
                if (!c.probe) return with_verdict({{"configured", false}, {"reachable", nullptr}}, true, "", nullptr);
                return with_verdict({{"configured", true}, {"addr", c.probe->addr}, {"probe_addr", or_null(c.probe->probe_addr)},
                                     {"reachable", c.probe->reachable}, {"error", or_null(c.probe->error)}},
                                    c.probe->reachable, "repair-listener", repair::listener);
            } else {
                if (!c.addr) return with_verdict({{"configured", false}, {"reachable", nullptr}}, true, "", nullptr);
                return with_verdict({{"configured", true}, {"addr", *c.addr}, {"reachable", nullptr},
                                     {"message", "QUIC UDP listener reachability is not probed by service status yet"}},
                                    true, "", nullptr);
            }
        },
        check);
}

json config_file_health_check(ConfigFileCheck check) {
    return std::visit(
        [&](auto& s) -> json {
            using T = std::decay_t<decltype(s)>;
            json item = {{"path", check.path}};
            if constexpr (std::is_same_v<T, config_state::Missing>) {
                item["exists"] = false;
                item["message"] = "config file does not exist; run `kestovarn config init` or `kestovarn service install`";
                return with_verdict(std::move(item), false, "config-init", repair::config_init);
            } else if constexpr (std::is_same_v<T, config_state::Loaded>) {
                item["exists"] = true;
                item["schema_version"] = s.schema_version;
                item["current_schema_version"] = check.current_schema_version;
                item["schema_recorded"] = s.schema_recorded;
                item["legacy_without_schema"] = !s.schema_recorded;
                return with_verdict(std::move(item), true, "", nullptr);
            } else if constexpr (std::is_same_v<T, config_state::Unparseable>) {
                item["exists"] = true;
                item["current_schema_version"] = check.current_schema_version;
                item["error"] = s.error;
                return with_verdict(std::move(item), false, "repair-config", repair::config_inspect);
            } else {
                item["exists"] = s.exists;
                item["error"] = s.error;
                return with_verdict(std::move(item), false, "repair-config", repair::config_permissions);
            }
        },
        check.state);
}

json route_store_health_check(RouteStoreCheck check) {
    json item = {{"path", check.path}};
    if (std::holds_alternative<route_state::Missing>(check.state)) {
        item["exists"] = false;
        item["routes"] = 0;
        item["message"] = "route store does not exist yet";
        return with_verdict(std::move(item), true, "", nullptr);
    }
    if (auto* u = std::get_if<route_state::Unreadable>(&check.state)) {
        item["exists"] = u->exists;
        item["error"] = u->error;
        return with_verdict(std::move(item), false, "repair-route-store", repair::routes_read);
    }
    const auto& doc = std::get<route_state::Loaded>(check.state).document;
    json version = nullptr, routes = nullptr, duplicates = json::array();
    if (doc.is_object()) {
        if (auto it = doc.find("version"); it != doc.end() && it->is_number_unsigned()) version = *it;
        if (auto it = doc.find("version"); it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            version = *it;
        if (auto it = doc.find("routes"); it != doc.end() && it->is_array()) {
            routes = it->size();
            std::vector<std::string> seen;
            for (const auto& r : *it) {
                if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
                const auto id = r["id"].get<std::string>();
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                    if (std::find(duplicates.begin(), duplicates.end(), id) == duplicates.end()) duplicates.push_back(id);
                } else {
                    seen.push_back(id);
                }
            }
        }
    }
    const bool ok = version.is_number() && version.get<std::uint64_t>() == check.current_version && routes.is_number() &&
                    duplicates.empty();
    item["exists"] = true;
    item["version"] = version;
    item["current_version"] = check.current_version;
    item["routes"] = routes;
    item["duplicate_ids"] = duplicates;
    return with_verdict(std::move(item), ok, "repair-route-store", repair::routes_content);
}

json peer_refresh_check(std::vector<json> peers, bool config_available) {
    if (!config_available)
        return with_verdict({{"count", 0}, {"error", "config unavailable"}, {"peers", json::array()}}, false, "repair-config",
                            repair::config_inspect);
    std::vector<const json*> not_ok;
    for (const auto& p : peers)
        if (!(p.is_object() && p.contains("ok") && p["ok"] == true)) not_ok.push_back(&p);
    // One peer to refresh is named; for several the command keeps its placeholder.
    std::string refresh(repair::peer_refresh);
    if (not_ok.size() == 1 && not_ok.front()->is_object())
        if (const auto alias = not_ok.front()->find("alias"); alias != not_ok.front()->end() && alias->is_string())
            refresh = for_alias(repair::peer_refresh, alias->get<std::string>());
    return with_verdict({{"count", peers.size()}, {"peers", std::move(peers)}}, not_ok.empty(), "peer-refresh",
                        refresh.c_str());
}

json endpoint_kind_label(const std::string& endpoint) {
    try {
        auto parsed = control::parse_control_endpoint(endpoint);
        const char* kind = std::holds_alternative<control::UnixSocketPath>(parsed) ? "unix" : "tcp";
        return listener_health_check(listener::ControlEndpoint{endpoint, std::string(kind), std::nullopt});
    } catch (const std::exception& e) {
        return listener_health_check(listener::ControlEndpoint{endpoint, std::nullopt, std::string(e.what())});
    }
}

asio::awaitable<json> probe_tcp_listener(std::optional<config::SocketAddr> address) {
    if (!address) co_return listener_health_check(listener::TcpListener{});
    auto probe_address = *address;
    const bool unspecified =
        std::all_of(probe_address.bytes.begin(),
                    probe_address.bytes.begin() + (probe_address.family == config::SocketAddr::Family::V4 ? 4 : 16),
                    [](std::uint8_t b) { return b == 0; });
    if (unspecified) {
        probe_address.bytes = {};
        if (probe_address.family == config::SocketAddr::Family::V4) probe_address.bytes[0] = 127, probe_address.bytes[3] = 1;
        else probe_address.bytes[15] = 1;
    }
    listener::TcpProbe probe{address->to_string(), probe_address.to_string(), false, std::nullopt};
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, listener_probe_timeout);
    boost::system::error_code ec;
    auto result = co_await (socket.async_connect(config::tcp_endpoint_of(probe_address),
                                                 asio::redirect_error(asio::use_awaitable, ec)) ||
                            timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) probe.error = "TCP listener probe timed out after 500 ms";
    else if (ec) probe.error = common::io_error_text(ec);
    else probe.reachable = true;
    co_return listener_health_check(listener::TcpListener{std::move(probe)});
}

asio::awaitable<json> collect_service_health(const LocalServiceOptions& o) {
    std::optional<config::ConfigFile> kept;
    json health = json::object();
    health["config"] = config_item(o, kept);
    health["route_store"] = route_store_item(o);
    health["binary"] = binary_item(o);
    json listeners = json::object();
    listeners["control"] = endpoint_kind_label(o.control_endpoint);
    listeners["plain_tcp"] = co_await probe_tcp_listener(o.transport);
    listeners["tls_tcp"] = co_await probe_tcp_listener(o.tls_transport);
    listeners["quic"] = listener_health_check(
        listener::QuicListener{o.quic_transport ? std::optional(o.quic_transport->to_string()) : std::nullopt});
    health["listeners"] = std::move(listeners);
    if (!kept) {
        health["peers"] = peer_refresh_check({}, false);
    } else {
        std::vector<json> docs;
        for (const auto& [alias, peer] : kept->peers) docs.push_back(co_await peer_document(alias, peer));
        health["peers"] = peer_refresh_check(std::move(docs), true);
    }
    co_return health;
}

}  // namespace kestovarn::service
