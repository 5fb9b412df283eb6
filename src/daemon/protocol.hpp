// The node control protocol's messages: the request record `NodeRequest` with its line
// form (compact, declared key order), its object form (sorted keys), the reader of the
// daemon side and the constructors of the requests this program sends; the response
// envelope `NodeResponse` and the three response writers every handler answers through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/peer_bootstrap_args.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"
#include "records/route_args.hpp"

namespace kestovarn::daemon {

inline constexpr std::uint16_t control_api_version = 1;
inline constexpr std::string_view encode_request_failed = "failed to encode node control request";

struct NodeRequest {
    std::optional<std::uint16_t> api_version;
    std::optional<std::string> auth_token;
    std::string cmd;
    std::optional<std::string> profile;
    std::optional<std::string> id;
    std::optional<std::string> direction;
    std::optional<bool> persist;
    std::optional<records::ProxyArgs> proxy;
    std::optional<records::ReverseTaskArgs> reverse;
    std::optional<records::RouteArgs> route;
    std::optional<records::PeerBootstrapArgs> bootstrap;
    std::optional<std::string> alias;
    std::optional<std::string> node;
    std::optional<nlohmann::json> status;
    std::optional<std::string> connect_mode;
    std::optional<std::string> fallback_reason;
    std::optional<std::string> node_scope;
    // Kept as the client wrote it; the proxy-session handlers read it with their spec reader.
    std::optional<nlohmann::json> proxy_session;
    std::optional<std::string> update_source;
    std::optional<std::string> remote_url;

    // A request with api_version 1 and `cmd`, every other field absent.
    static NodeRequest make(std::string cmd);
    static NodeRequest connect(std::string profile);
    static NodeRequest disconnect(std::string profile);
    static NodeRequest node_start(std::string id);
    static NodeRequest node_stop(std::string id);
    static NodeRequest node_restart(std::string id);
    static NodeRequest node_ensure(std::string scope_word);
    static NodeRequest route_plan(records::RouteArgs route);
    static NodeRequest route_start_forward(std::string id, bool persist, records::ProxyArgs proxy);
    static NodeRequest route_start_reverse(std::string id, bool persist, records::ReverseTaskArgs reverse,
                                           std::optional<std::string> connect_mode);
    static NodeRequest route_stop(std::string id);
    static NodeRequest route_restart(std::string id);
    // peer_bootstrap, peer_ensure, ... peer_rotate_token: `cmd` names which.
    static NodeRequest peer_command(std::string cmd, records::PeerBootstrapArgs bootstrap);
    static NodeRequest peer_forget(std::string alias);
    static NodeRequest daemon_update(std::optional<std::string> update_source);

    // A copy of `token` replaces auth_token; none leaves the request unchanged.
    NodeRequest with_auth_token(std::optional<std::string> token) &&;

    // Compact, keys in declared order, absent top-level fields left out, one line feed.
    // Throws the encoder's error (a path that is not valid UTF-8).
    std::string to_json_line() const;
    // Sorted keys. Throws "failed to encode node control request" with the cause.
    nlohmann::json to_json_value() const;

    // The daemon side: exactly one JSON object, only JSON white space after it. Throws
    // the reader's own description.
    static NodeRequest deserialize(std::string_view text);
    static NodeRequest from_value(const nlohmann::json& value);
};

// The request's object form; when it cannot be encoded, the object {api_version 1, cmd
// `cmd`, encode_error the outermost message} instead, so a dry run still prints a request
// and the daemon's answer to it decides. Never fails.
nlohmann::json encode_control_request_json(NodeRequest request, std::string_view cmd);

// Adds auth_token when a token is given, `value` is an object and has none yet.
void insert_auth_token(nlohmann::json& value, const std::optional<std::string>& token);

struct NodeResponse {
    std::uint16_t api_version = control_api_version;
    bool ok = false;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> error;
    std::optional<nlohmann::json> data;
    std::optional<std::string> blocker;
    std::optional<nlohmann::json> repair_action;
};

// Pretty (two spaces), declared key order, absent fields left out, one line feed.
std::string write_node_response(const NodeResponse& response);
// ok false with `code` and `error`; never fails (the fixed 88-byte text as a last resort).
std::string write_node_error_response(std::string_view code, std::string_view error);
inline constexpr std::string_view encode_failure_response =
    "{\"api_version\":1,\"ok\":false,\"code\":\"internal\",\"error\":\"failed to encode node response\"}\n";
// An object gains api_version 1 when it lacks one; any other value is wrapped as data.
std::string with_api_version(nlohmann::json value);
// ok true with `message`: the record reply of connect, disconnect, report, shutdown.
std::string message_response(std::string message);

// Pretty JSON as every response document is written: two-space indentation, one line feed.
std::string pretty_document(const nlohmann::json& value);
template <class J>
std::string pretty_document_of(const J& value) {
    return value.dump(2) + "\n";
}

}  // namespace kestovarn::daemon
