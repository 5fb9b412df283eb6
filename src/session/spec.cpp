#include "session/spec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"
#include "daemon/blocker_codes.hpp"
#include "session/messages.hpp"

namespace kestovarn::session {

namespace {

// Digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    return common::read_port(text, common::LeadingPlus::accepted);
}

// The authority of a URL: after the first "://", up to "/", "?" or "#", userinfo removed.
std::string_view host_port_of(std::string_view url) {
    auto rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest;
}

[[noreturn]] void fail(std::string_view message) { throw common::Error(std::string(message)); }

}  // namespace

std::string proxy_settings_owner_id(std::string_view text) { return "proxy:" + common::slugify_identifier(text); }

std::vector<std::uint16_t> remote_port_candidates(const daemon::RemotePortPolicy& policy) {
    const unsigned count = policy.auto_pick ? std::max<unsigned>(policy.range_size, 1) : 1;
    std::vector<std::uint16_t> ports;
    for (unsigned i = 0; i < count && policy.preferred + i <= 65535; ++i)
        ports.push_back(static_cast<std::uint16_t>(policy.preferred + i));
    return ports;
}

ProxySessionSpec with_preferred_remote_port(ProxySessionSpec spec, std::uint16_t port) {
    spec.remote_port_policy.preferred = port;
    return spec;
}

bool is_port_conflict_error(std::string_view code, std::optional<common::FailureClass> cause) {
    using common::FailureClass;
    if (code == daemon::blocker::remote_port_conflict) return true;
    // A session's route is a reverse one, and the registry compares a reverse route with
    // the reverse routes of the same host only: the port is taken there.
    if (code == daemon::blocker::route_start_failed) return cause == FailureClass::listener_owned;
    if (code == daemon::blocker::route_failed) return cause == FailureClass::bind_failed;
    return false;
}

void validate_local_proxy_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) fail(msg::local_no_scheme);
    const auto scheme = url.substr(0, sep);
    if (scheme != "http" && scheme != "socks5" && scheme != "socks5h")
        throw common::Error(fmt::format(fmt::runtime(msg::local_bad_scheme), scheme));
    const auto rest = host_port_of(url);
    if (rest.empty()) fail(msg::local_no_host);
    std::optional<std::string_view> port;
    if (rest.starts_with('[')) {
        if (auto close = rest.find(']'); close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (rest.substr(0, colon).find(':') != std::string_view::npos) return;  // bare IPv6
        port = rest.substr(colon + 1);
    }
    if (port && !parse_port(*port)) fail(msg::local_bad_port);
}

config::SocketAddr validate_remote_proxy_url(std::string_view url) {
    if (url.find("://") == std::string_view::npos) fail(msg::remote_no_scheme);
    const auto rest = host_port_of(url);
    std::string_view host, port_text;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) fail(msg::remote_bad_ipv6);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') fail(msg::remote_no_port);
        host = rest.substr(1, close - 1);
        port_text = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) fail(msg::remote_no_port);
        host = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto ip = records::IpAddr::parse(host);
    if (!ip) fail(msg::remote_host_not_ip);
    const auto port = parse_port(port_text);
    if (!port) fail(msg::remote_bad_port);
    config::SocketAddr addr;
    addr.family = ip->family;
    addr.bytes = ip->bytes;
    addr.port = *port;
    return addr;
}

std::uint16_t proxy_url_port(std::string_view url, std::uint16_t fallback) {
    if (url.find("://") == std::string_view::npos) return fallback;
    auto rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::optional<std::string_view> text;
    if (rest.starts_with('[')) {
        if (auto close = rest.find(']'); close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            text = rest.substr(close + 2);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        text = rest.substr(colon + 1);
    }
    if (!text) return fallback;
    return parse_port(*text).value_or(fallback);
}

std::string without_userinfo(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const auto start = sep + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

nlohmann::json proxy_session_spec_value(const ProxySessionSpec& spec) {
    nlohmann::json out = nlohmann::json::object();
    out["target"] = spec.target;
    if (spec.workspace_id) out["workspace_id"] = *spec.workspace_id;
    if (spec.ssh) out["ssh"] = daemon::serialize_ssh_target_value(*spec.ssh);
    if (!spec.workspace_paths.empty()) out["workspace_paths"] = spec.workspace_paths;
    out["local_proxy"] = spec.local_proxy;
    out["remote_bind"] = spec.remote_bind.to_string();
    out["remote_port_policy"] = {{"auto_pick", spec.remote_port_policy.auto_pick},
                                 {"preferred", spec.remote_port_policy.preferred},
                                 {"range_size", spec.remote_port_policy.range_size}};
    out["connect_mode"] = std::string(records::word_of(spec.connect_mode));
    out["apply_policy"] = daemon::serialize_apply_policy_value(spec.apply_policy);
    return out;
}

bool proxy_session_spec_equal(const ProxySessionSpec& stored, const ProxySessionSpec& requested) {
    const auto port = stored.remote_port_policy.preferred;
    if (port != requested.remote_port_policy.preferred) {
        const auto candidates = remote_port_candidates(requested.remote_port_policy);
        if (!requested.remote_port_policy.auto_pick ||
            std::find(candidates.begin(), candidates.end(), port) == candidates.end())
            return false;
    }
    auto normal = [port](ProxySessionSpec s) {
        s.remote_port_policy = {.preferred = port, .auto_pick = false, .range_size = 1};
        if (s.ssh) s.ssh->identity.clear();
        return proxy_session_spec_value(s);
    };
    return normal(stored) == normal(requested);
}

RemoteSetupStatus remote_setup_running_status(std::optional<std::string> desired_hash, std::string remote_url) {
    RemoteSetupStatus s;
    s.state = "running";
    s.next_action = "wait_for_remote_setup";
    s.desired_hash = std::move(desired_hash);
    s.remote_url = std::move(remote_url);
    s.updated_at_unix = common::unix_now_secs();
    return s;
}

RemoteSetupStatus remote_setup_applied_status(std::optional<std::string> desired_hash, std::string applied_hash,
                                              std::string remote_url, bool verified) {
    RemoteSetupStatus s;
    s.state = "applied";
    s.next_action = "monitor_remote_setup_drift";
    s.desired_hash = std::move(desired_hash);
    s.last_hash = applied_hash;
    s.applied_hash = std::move(applied_hash);
    s.remote_url = std::move(remote_url);
    s.verified = verified;
    s.updated_at_unix = common::unix_now_secs();
    return s;
}

RemoteSetupStatus remote_setup_failed_status(std::string last_error, std::optional<std::string> desired_hash,
                                             std::string remote_url) {
    RemoteSetupStatus s;
    s.state = "failed";
    s.next_action = "rerun_apply_remote_settings";
    s.last_error = std::move(last_error);
    s.desired_hash = std::move(desired_hash);
    s.remote_url = std::move(remote_url);
    s.updated_at_unix = common::unix_now_secs();
    return s;
}

}  // namespace kestovarn::session
