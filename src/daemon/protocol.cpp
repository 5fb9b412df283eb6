#include "daemon/protocol.hpp"

#include <array>

#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "daemon/session_spec.hpp"

namespace kestovarn::daemon {
namespace {

namespace json = common::json;
using json::Field;
using json::Input;

template <class T>
std::optional<T> opt(Input& in, T (*read)(Input&)) {
    return json::read_optional(in, read);
}

std::optional<nlohmann::json> any_or_none(Input& in) {
    if (in.take_null()) return std::nullopt;
    return in.any();
}

// Kept as a value for the handlers, but only once the session reader accepts it (its
// duplicate keys included, which the value form no longer shows).
std::optional<nlohmann::json> proxy_session_value(Input& in) {
    if (in.take_null()) return std::nullopt;
    const auto value = in.buffered();
    json::BufferedInput check(value);
    ProxySessionSpec::read(check);
    return value.to_value();
}

const std::array<Field<NodeRequest>, 20> request_fields{{
    {"api_version", false, true, [](NodeRequest& r, Input& in) { r.api_version = opt(in, json::read_u16); }},
    {"auth_token", false, true, [](NodeRequest& r, Input& in) { r.auth_token = opt(in, json::read_string); }},
    {"cmd", false, true, [](NodeRequest& r, Input& in) { r.cmd = json::read_string(in); }},
    {"profile", false, true, [](NodeRequest& r, Input& in) { r.profile = opt(in, json::read_string); }},
    {"id", false, true, [](NodeRequest& r, Input& in) { r.id = opt(in, json::read_string); }},
    {"direction", false, true, [](NodeRequest& r, Input& in) { r.direction = opt(in, json::read_string); }},
    {"persist", false, true, [](NodeRequest& r, Input& in) { r.persist = opt(in, json::read_bool); }},
    {"proxy", false, true,
     [](NodeRequest& r, Input& in) { r.proxy = json::read_optional(in, [](Input& i) { return records::ProxyArgs::read(i); }); }},
    {"reverse", false, true,
     [](NodeRequest& r, Input& in) {
         r.reverse = json::read_optional(in, [](Input& i) { return records::ReverseTaskArgs::read(i); });
     }},
    {"route", false, true,
     [](NodeRequest& r, Input& in) { r.route = json::read_optional(in, [](Input& i) { return records::RouteArgs::read(i); }); }},
    {"bootstrap", false, true,
     [](NodeRequest& r, Input& in) {
         r.bootstrap = json::read_optional(in, [](Input& i) { return records::PeerBootstrapArgs::read(i); });
     }},
    {"alias", false, true, [](NodeRequest& r, Input& in) { r.alias = opt(in, json::read_string); }},
    {"node", false, true, [](NodeRequest& r, Input& in) { r.node = opt(in, json::read_string); }},
    {"status", false, true, [](NodeRequest& r, Input& in) { r.status = any_or_none(in); }},
    {"connect_mode", false, true, [](NodeRequest& r, Input& in) { r.connect_mode = opt(in, json::read_string); }},
    {"fallback_reason", false, true, [](NodeRequest& r, Input& in) { r.fallback_reason = opt(in, json::read_string); }},
    {"node_scope", false, true, [](NodeRequest& r, Input& in) { r.node_scope = opt(in, json::read_string); }},
    {"proxy_session", false, true, [](NodeRequest& r, Input& in) { r.proxy_session = proxy_session_value(in); }},
    {"update_source", false, true, [](NodeRequest& r, Input& in) { r.update_source = opt(in, json::read_string); }},
    {"remote_url", false, true, [](NodeRequest& r, Input& in) { r.remote_url = opt(in, json::read_string); }},
}};

NodeRequest read_request(Input& in) {
    NodeRequest request;
    in.map("struct NodeRequest", [&](json::MapInput& map) {
            std::array<bool, request_fields.size()> seen{};
            while (auto key = map.next_key()) {
                const auto index = json::field_index(request_fields, *key);
                if (index == request_fields.size()) {
                    map.value().skip();
                    continue;
                }
                if (seen[index]) map.value().fail_here(json::duplicate_field(*key));
                seen[index] = true;
                request_fields[index].read(request, map.value());
            }
    });
    return request;
}

template <class J>
J encode(const NodeRequest& r) {
    J o = J::object();
    if (r.api_version) o["api_version"] = *r.api_version;
    if (r.auth_token) o["auth_token"] = *r.auth_token;
    o["cmd"] = r.cmd;
    if (r.profile) o["profile"] = *r.profile;
    if (r.id) o["id"] = *r.id;
    if (r.direction) o["direction"] = *r.direction;
    if (r.persist) o["persist"] = *r.persist;
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        if (r.proxy) o["proxy"] = records::proxy_args_text_object(*r.proxy);
        if (r.reverse) o["reverse"] = records::reverse_task_args_text_object(*r.reverse);
        if (r.route) o["route"] = records::route_args_text_object(*r.route);
        if (r.bootstrap) o["bootstrap"] = records::peer_bootstrap_args_text_object(*r.bootstrap);
    } else {
        if (r.proxy) o["proxy"] = records::serialize_proxy_args(*r.proxy);
        if (r.reverse) o["reverse"] = records::serialize_reverse_task_args(*r.reverse);
        if (r.route) o["route"] = records::route_args_value(*r.route);
        if (r.bootstrap) o["bootstrap"] = records::peer_bootstrap_args_value(*r.bootstrap);
    }
    if (r.alias) o["alias"] = *r.alias;
    if (r.node) o["node"] = *r.node;
    if (r.status) o["status"] = *r.status;
    if (r.connect_mode) o["connect_mode"] = *r.connect_mode;
    if (r.fallback_reason) o["fallback_reason"] = *r.fallback_reason;
    if (r.node_scope) o["node_scope"] = *r.node_scope;
    if (r.proxy_session) o["proxy_session"] = *r.proxy_session;
    if (r.update_source) o["update_source"] = *r.update_source;
    if (r.remote_url) o["remote_url"] = *r.remote_url;
    return o;
}

NodeRequest with_fields(std::string cmd, auto&& fill) {
    auto r = NodeRequest::make(std::move(cmd));
    fill(r);
    return r;
}

}  // namespace

NodeRequest NodeRequest::make(std::string cmd) {
    NodeRequest r;
    r.api_version = control_api_version;
    r.cmd = std::move(cmd);
    return r;
}

NodeRequest NodeRequest::connect(std::string profile) {
    return with_fields("connect", [&](NodeRequest& r) { r.profile = std::move(profile); });
}
NodeRequest NodeRequest::disconnect(std::string profile) {
    return with_fields("disconnect", [&](NodeRequest& r) { r.profile = std::move(profile); });
}
NodeRequest NodeRequest::node_start(std::string id) {
    return with_fields("node_start", [&](NodeRequest& r) { r.id = std::move(id); });
}
NodeRequest NodeRequest::node_stop(std::string id) {
    return with_fields("node_stop", [&](NodeRequest& r) { r.id = std::move(id); });
}
NodeRequest NodeRequest::node_restart(std::string id) {
    return with_fields("node_restart", [&](NodeRequest& r) { r.id = std::move(id); });
}
NodeRequest NodeRequest::node_ensure(std::string scope_word) {
    return with_fields("node_ensure", [&](NodeRequest& r) { r.node_scope = std::move(scope_word); });
}
NodeRequest NodeRequest::route_plan(records::RouteArgs route) {
    return with_fields("route_plan", [&](NodeRequest& r) { r.route = std::move(route); });
}
NodeRequest NodeRequest::route_start_forward(std::string id, bool persist, records::ProxyArgs proxy) {
    return with_fields("route_start", [&](NodeRequest& r) {
        r.id = std::move(id);
        r.direction = "forward";
        r.persist = persist;
        r.proxy = std::move(proxy);
    });
}
NodeRequest NodeRequest::route_start_reverse(std::string id, bool persist, records::ReverseTaskArgs reverse,
                                             std::optional<std::string> connect_mode) {
    return with_fields("route_start", [&](NodeRequest& r) {
        r.id = std::move(id);
        r.direction = "reverse";
        r.persist = persist;
        r.reverse = std::move(reverse);
        r.connect_mode = std::move(connect_mode);
    });
}
NodeRequest NodeRequest::route_stop(std::string id) {
    return with_fields("route_stop", [&](NodeRequest& r) { r.id = std::move(id); });
}
NodeRequest NodeRequest::route_restart(std::string id) {
    return with_fields("route_restart", [&](NodeRequest& r) { r.id = std::move(id); });
}
NodeRequest NodeRequest::peer_command(std::string cmd, records::PeerBootstrapArgs bootstrap) {
    return with_fields(std::move(cmd), [&](NodeRequest& r) { r.bootstrap = std::move(bootstrap); });
}
NodeRequest NodeRequest::peer_forget(std::string alias) {
    return with_fields("peer_forget", [&](NodeRequest& r) { r.alias = std::move(alias); });
}
NodeRequest NodeRequest::daemon_update(std::optional<std::string> update_source) {
    return with_fields("daemon_update", [&](NodeRequest& r) { r.update_source = std::move(update_source); });
}

NodeRequest NodeRequest::with_auth_token(std::optional<std::string> token) && {
    if (token) auth_token = std::move(token);
    return std::move(*this);
}

std::string NodeRequest::to_json_line() const { return encode<nlohmann::ordered_json>(*this).dump() + "\n"; }

nlohmann::json NodeRequest::to_json_value() const {
    try {
        return encode<nlohmann::json>(*this);
    } catch (...) {
        common::rethrow_with_context(std::string(encode_request_failed));
    }
}

nlohmann::json encode_control_request_json(NodeRequest request, std::string_view cmd) {
    try {
        return request.to_json_value();
    } catch (const std::exception& e) {
        return {{"api_version", control_api_version}, {"cmd", std::string(cmd)}, {"encode_error", e.what()}};
    }
}

NodeRequest NodeRequest::deserialize(std::string_view text) {
    json::TextReader reader(text);
    auto request = read_request(reader);
    reader.end();
    return request;
}

NodeRequest NodeRequest::from_value(const nlohmann::json& value) {
    json::ValueInput in(value);
    return read_request(in);
}

void insert_auth_token(nlohmann::json& value, const std::optional<std::string>& token) {
    if (token && value.is_object() && !value.contains("auth_token")) value["auth_token"] = *token;
}

std::string pretty_document(const nlohmann::json& value) { return value.dump(2) + "\n"; }

std::string write_node_response(const NodeResponse& r) {
    nlohmann::ordered_json o;
    o["api_version"] = r.api_version;
    o["ok"] = r.ok;
    if (r.code) o["code"] = *r.code;
    if (r.message) o["message"] = *r.message;
    if (r.error) o["error"] = *r.error;
    if (r.data) o["data"] = *r.data;
    if (r.blocker) o["blocker"] = *r.blocker;
    if (r.repair_action) o["repair_action"] = *r.repair_action;
    return pretty_document_of(o);
}

std::string write_node_error_response(std::string_view code, std::string_view error) {
    try {
        NodeResponse r;
        r.code = std::string(code);
        r.error = std::string(error);
        return write_node_response(r);
    } catch (...) {
        return std::string(encode_failure_response);
    }
}

std::string with_api_version(nlohmann::json value) {
    if (value.is_object()) {
        if (!value.contains("api_version")) value["api_version"] = control_api_version;
        return pretty_document(value);
    }
    nlohmann::json wrapped;
    try {
        wrapped = {{"api_version", control_api_version}, {"ok", true}, {"data", std::move(value)}};
    } catch (...) {
        wrapped = {{"api_version", control_api_version},
                   {"ok", false},
                   {"code", "internal"},
                   {"error", "failed to encode control response"}};
    }
    return pretty_document(wrapped);
}

std::string message_response(std::string message) {
    NodeResponse r;
    r.ok = true;
    r.message = std::move(message);
    return write_node_response(r);
}

}  // namespace kestovarn::daemon
