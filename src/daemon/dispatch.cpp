#include "daemon/dispatch.hpp"

#include <array>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::daemon {
namespace {

using Present = bool (*)(const NodeRequest&);

struct CommandRow {
    std::string_view canonical;
    std::array<std::string_view, 2> aliases;  // further spellings, empty when unused
    Present present;                          // the argument needed first; nullptr: none
    std::string_view missing;                 // its error text
    bool missing_in_band;                     // answered ok false / bad_request instead
};

constexpr bool has_id(const NodeRequest& r) { return r.id.has_value(); }
constexpr bool has_profile(const NodeRequest& r) { return r.profile.has_value(); }
constexpr bool has_route(const NodeRequest& r) { return r.route.has_value(); }
constexpr bool has_bootstrap(const NodeRequest& r) { return r.bootstrap.has_value(); }
constexpr bool has_alias(const NodeRequest& r) { return r.alias.has_value(); }
constexpr bool has_session(const NodeRequest& r) { return r.proxy_session.has_value(); }

constexpr CommandRow command_rows[] = {
    {"status", {"", ""}, nullptr, "", false},
    {"descriptor", {"describe", ""}, nullptr, "", false},
    {"links", {"", ""}, nullptr, "", false},
    {"shutdown", {"", ""}, nullptr, "", false},
    {"nodes", {"node_list", ""}, nullptr, "", false},
    {"jobs", {"job_list", ""}, nullptr, "", false},
    {"job_status", {"", ""}, has_id, "job_status requires id", false},
    {"job_events", {"", ""}, nullptr, "", false},
    {"ensure_proxy_session", {"", ""}, has_session, "ensure_proxy_session requires proxy_session spec", false},
    {"proxy_session_status", {"", ""}, nullptr, "", false},
    {"proxy_session_down", {"", ""}, nullptr, "", false},
    {"daemon_update", {"", ""}, nullptr, "", false},
    {"apply_remote_settings", {"", ""}, nullptr, "", false},
    {"node_ensure", {"", ""}, nullptr, "", false},
    {"node_start", {"", ""}, has_id, "node_start requires id", false},
    {"node_stop", {"", ""}, has_id, "node_stop requires id", false},
    {"node_restart", {"", ""}, has_id, "node_restart requires id", false},
    {"connect", {"", ""}, has_profile, "connect requires a profile", false},
    {"disconnect", {"", ""}, has_profile, "disconnect requires a profile", false},
    {"route_start", {"", ""}, nullptr, "", false},
    {"route_plan", {"", ""}, has_route, "route_plan requires route args", false},
    {"route_intent", {"", ""}, nullptr, "", false},
    {"route_stop", {"", ""}, nullptr, "", false},
    {"route_restart", {"", ""}, has_id, "route_restart requires id", false},
    {"route_list", {"routes", ""}, nullptr, "", false},
    {"peer_list", {"peers", ""}, nullptr, "", false},
    {"remote_peer_ensure", {"", ""}, nullptr, "", false},
    {"remote_peer_status", {"", ""}, nullptr, "", false},
    {"remote_peer_repair", {"", ""}, nullptr, "", false},
    {"remote_peer_update", {"", ""}, nullptr, "", false},
    {"token_rotate", {"", ""}, nullptr, "", false},
    {"peer_bootstrap", {"", ""}, has_bootstrap, "peer_bootstrap requires bootstrap args", false},
    {"peer_ensure", {"", ""}, has_bootstrap, "peer_ensure requires bootstrap args", true},
    {"peer_update", {"", ""}, has_bootstrap, "peer_update requires bootstrap args", true},
    {"peer_refresh", {"", ""}, has_bootstrap, "peer_refresh requires bootstrap args", false},
    {"peer_diff", {"", ""}, has_bootstrap, "peer_diff requires bootstrap args", false},
    {"peer_reconcile", {"", ""}, has_bootstrap, "peer_reconcile requires bootstrap args", false},
    {"peer_check_version", {"", ""}, has_bootstrap, "peer_check_version requires bootstrap args", false},
    {"peer_rotate_token", {"", ""}, has_bootstrap, "peer_rotate_token requires bootstrap args", false},
    {"peer_forget", {"", ""}, has_alias, "peer_forget requires alias", false},
    {"report", {"", ""}, nullptr, "", false},
};
static_assert(std::size(command_rows) == 41);

constexpr auto canonical_names = [] {
    std::array<std::string_view, std::size(command_rows)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = command_rows[i].canonical;
    return names;
}();

const CommandRow* find_command(std::string_view normalized) {
    if (normalized.empty()) return &command_rows[0];
    for (const auto& row : command_rows) {
        if (row.canonical == normalized) return &row;
        for (auto alias : row.aliases)
            if (!alias.empty() && alias == normalized) return &row;
    }
    return nullptr;
}

// Trimmed and ASCII lower-cased; hyphens unchanged.
std::string lowered(std::string_view cmd) { return common::ascii_lower(common::trim_unicode_space(cmd)); }

}  // namespace

std::string normalize_command_separators(std::string_view cmd) {
    auto out = lowered(cmd);
    for (auto& c : out)
        if (c == '-') c = '_';
    return out;
}

CommandClass classify_control_command(std::string_view cmd) {
    if (const auto* row = find_command(normalize_command_separators(cmd))) return {row->canonical, {}};
    return {std::nullopt, lowered(cmd)};
}

std::span<const std::string_view> control_command_names() { return canonical_names; }

boost::asio::awaitable<std::string> dispatch_node_request(StatePtr state, NodeRequest request) {
    const auto* row = find_command(normalize_command_separators(request.cmd));
    if (!row)
        co_return write_node_error_response("unknown_command",
                                            fmt::format("unknown node command {}", lowered(request.cmd)));
    if (row->present && !row->present(request)) {
        if (!row->missing_in_band) throw common::Error(std::string(row->missing));
        NodeResponse r;
        r.code = "bad_request";
        r.error = std::string(row->missing);
        co_return write_node_response(r);
    }
    const auto found = state->handlers ? state->handlers->find(row->canonical) : HandlerTable::const_iterator{};
    if (!state->handlers || found == state->handlers->end())
        throw common::Error(
            fmt::format("the `{}` control command is not available in this build", row->canonical));
    co_return co_await found->second(std::move(state), std::move(request));
}

}  // namespace kestovarn::daemon
