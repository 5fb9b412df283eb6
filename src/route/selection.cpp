#include "route/selection.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "route/labels.hpp"

namespace kestovarn::route {

namespace {

using config::ProxyProfile;
using config::TransportMode;
using config::WorkloadHint;

const ProxyProfile* target_profile(const records::RouteArgs& route, const config::ConfigFile& config) {
    auto it = config.profiles.find(route.target);
    return it == config.profiles.end() ? nullptr : &it->second;
}

// First present of route, target profile, `[defaults]`.
template <class T, class P>
std::optional<T> first_present(const std::optional<T>& route, const ProxyProfile* profile, P member,
                               const ProxyProfile& defaults) {
    if (route) return route;
    if (profile && (profile->*member)) return profile->*member;
    return defaults.*member;
}

struct Sized {
    std::uint64_t size;
    std::string reason;
};

Sized clamp_loaded(std::uint64_t value, std::string_view name) {
    if (value == 0) return {1, fmt::format("loaded from {}; clamped to minimum 1", name)};
    return {value, fmt::format("loaded from {}", name)};
}

constexpr std::string_view explicit_pool_warning =
    "ssh-native session pools above 2 can lose to handshake and scheduling overhead; benchmark before relying on "
    "this explicit value";

std::string_view display_name(TransportMode mode) {
    switch (mode) {
        case TransportMode::Exec: return "ssh-exec";
        case TransportMode::Tcp: return "ssh-direct-tcpip";
        default: return config::word_of(mode);
    }
}

SocketAddr socket_of(const records::IpAddr& ip, std::uint16_t port) {
    SocketAddr addr;
    addr.family = ip.family;
    addr.bytes = ip.bytes;
    addr.port = port;
    return addr;
}

std::optional<std::filesystem::path> expand_path(const std::optional<std::filesystem::path>& route,
                                                 const ProxyProfile* profile,
                                                 std::optional<std::filesystem::path> ProxyProfile::*member,
                                                 const ProxyProfile& defaults) {
    if (route) return route;
    const auto& chosen = profile && (profile->*member) ? profile->*member : defaults.*member;
    if (!chosen) return std::nullopt;
    return config::expand_home_path(chosen->string());
}

// The route's SSH access group; the two host-key switches may also come from `[defaults]`.
config::SshAccess planned_ssh_access(const records::RouteArgs& route, const ProxyProfile& defaults) {
    auto access = route.ssh_access();
    access.accept_new = access.accept_new || defaults.accept_new.value_or(false);
    access.insecure_ignore_host_key = access.insecure_ignore_host_key || defaults.insecure_ignore_host_key.value_or(false);
    return access;
}

bool recorded_persistent_peer(const records::RouteArgs& route, const config::ConfigFile& config) {
    auto it = config.peers.find(route.target);
    if (it == config.peers.end()) return false;
    const auto& peer = it->second;
    return peer.remote_path && peer.control_endpoint &&
           (peer.transport || peer.tls_transport || peer.quic_transport);
}

config::RemotePlatform resolve_remote_os(const records::RouteArgs& route, const ProxyProfile* profile,
                                         const ProxyProfile& defaults) {
    if (route.remote_os != config::RemotePlatform::Auto) return route.remote_os;
    const auto& text = profile && profile->remote_os ? profile->remote_os : defaults.remote_os;
    return text ? parse_remote_os(*text) : config::RemotePlatform::Auto;
}

}  // namespace

bool is_loopback(const SocketAddr& addr) {
    if (addr.family == SocketAddr::Family::V4) return addr.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (addr.bytes[i] != 0) return false;
    return addr.bytes[15] == 1;
}

std::string route_id_for(const records::RouteArgs& route, std::string_view flow) {
    if (route.id) return *route.id;
    return fmt::format("{}:{}:{}", flow, route.target, route.listen_port);
}

namespace {

// A pool size set somewhere: its value, where (the source word) and under which name.
struct ExplicitSize {
    std::uint64_t value;
    std::string_view source;
    std::string_view name;
};

// The names a size goes by on the command line, in a target profile and in `[defaults]`.
struct SizeNames {
    std::string_view option, profile_key, defaults_key;
};

// The first of the route's, the target profile's and `[defaults]`'s settings of a size.
std::optional<ExplicitSize> explicit_size(const std::optional<std::uint64_t>& route, const ProxyProfile* profile,
                                          const ProxyProfile& defaults,
                                          std::optional<std::uint64_t> ProxyProfile::*member, SizeNames names) {
    if (route) return ExplicitSize{*route, "command-line", names.option};
    if (profile && profile->*member) return ExplicitSize{*(profile->*member), "profile", names.profile_key};
    if (defaults.*member) return ExplicitSize{*(defaults.*member), "defaults", names.defaults_key};
    return std::nullopt;
}

// The framed pool a route gets when nothing sets its size: the first row that matches its
// fixed target (or none) and its workload. The reason may name the workload ({}).
struct ImplicitPoolRow {
    bool fixed;
    std::optional<WorkloadHint> workload;  // none: any
    std::uint64_t size;
    std::string_view reason;
};

constexpr ImplicitPoolRow implicit_pool_rows[] = {
    {false, WorkloadHint::Concurrent, 4,
     "pool_policy=concurrent: implicit pool=4 default for multi-flow SOCKS/HTTP proxy routes"},
    {false, WorkloadHint::Mixed, 4, "pool_policy=mixed: implicit pool=4 default balances large and concurrent proxy traffic"},
    {false, std::nullopt, 1, "pool_policy=large: single-worker default favors one large transfer"},
    {true, WorkloadHint::Large, 1, "pool_policy=large: implicit single-worker default for fixed --tcp-target routes"},
    {true, std::nullopt, 1,
     "pool_policy={}: fixed --tcp-target routes stay at pool=1 unless --transport-pool-size is explicit"},
};

// Each timing and QUIC value from the route, else the target profile, else `[defaults]`,
// else built in; the workload hint the same way.
void resolve_tuning(PoolSizing& out, const records::RouteArgs& route, const ProxyProfile* profile,
                    const ProxyProfile& defaults) {
    auto timing = defaults.route_tuning_over({});
    if (profile) timing = profile->route_tuning_over(timing);
    out.route_tuning() = route.route_tuning_over(timing);
    out.reconnect_max_delay_secs = std::max(out.reconnect_max_delay_secs, out.reconnect_delay_secs);

    auto quic = defaults.quic_options_over({});
    if (profile) quic = profile->quic_options_over(quic);
    quic = route.quic_options_over(quic);
    out.quic = common::validate_quic_transport_options(quic);

    const bool fixed = route.tcp_target.has_value();
    out.workload_hint = first_present(route.workload_hint, profile, &ProxyProfile::workload_hint, defaults)
                            .value_or(fixed ? WorkloadHint::Large : WorkloadHint::Concurrent);
}

void resolve_transport_pool(PoolSizing& out, const records::RouteArgs& route, const ProxyProfile* profile,
                            const ProxyProfile& defaults) {
    const auto set = explicit_size(
        route.transport_pool_size, profile, defaults, &ProxyProfile::transport_pool_size,
        {"--transport-pool-size", "target profile transport_pool_size", "[defaults].transport_pool_size"});
    if (set) {
        auto sized = clamp_loaded(set->value, set->name);
        out.transport_pool_size = sized.size;
        out.transport_pool_source = std::string(set->source);
        out.transport_pool_reason = std::move(sized.reason);
        out.pool_policy = "explicit";
        return;
    }
    const bool fixed = route.tcp_target.has_value();
    const auto hint = std::string(config::word_of(out.workload_hint));
    out.transport_pool_source = "implicit";
    out.pool_policy = hint;
    for (const auto& row : implicit_pool_rows) {
        if (row.fixed != fixed || (row.workload && *row.workload != out.workload_hint)) continue;
        out.transport_pool_size = row.size;
        out.transport_pool_reason = fmt::format(fmt::runtime(row.reason), hint);
        return;
    }
}

void resolve_ssh_session_pool(PoolSizing& out, const records::RouteArgs& route, const ProxyProfile* profile,
                              const ProxyProfile& defaults) {
    const auto set = explicit_size(
        route.ssh_session_pool_size, profile, defaults, &ProxyProfile::ssh_session_pool_size,
        {"--ssh-session-pool-size", "target profile ssh_session_pool_size", "[defaults].ssh_session_pool_size"});
    // `[defaults]` may not take ssh-native past the two sessions an implicit pool has.
    if (set && set->source != "defaults") {
        auto sized = clamp_loaded(set->value, set->name);
        out.ssh_session_pool_size = sized.size;
        out.ssh_session_pool_source = std::string(set->source);
        out.ssh_session_pool_reason = std::move(sized.reason);
        if (set->value >= 3) out.ssh_session_pool_warning = std::string(explicit_pool_warning);
        return;
    }
    if (set) {
        const auto v = set->value;
        out.ssh_session_pool_source = "defaults";
        out.ssh_session_pool_size = v < 2 ? 1 : 2;
        if (v > 2) {
            out.ssh_session_pool_reason = fmt::format(
                "loaded from [defaults].ssh_session_pool_size={}; capped to pool=2 because only command-line/profile "
                "benchmark experiments may exceed the implicit-safe ssh-native range",
                v);
            out.ssh_session_pool_warning =
                "ssh-native defaults above 2 are not auto-selected; use --ssh-session-pool-size or a target profile "
                "for explicit benchmark experiments";
        } else {
            out.ssh_session_pool_reason = clamp_loaded(v, set->name).reason;
        }
        return;
    }
    const bool fixed = route.tcp_target.has_value();
    out.ssh_session_pool_source = "implicit";
    out.ssh_session_pool_size = fixed ? 1 : 2;
    out.ssh_session_pool_reason = fixed ? "implicit ssh-native single-session default for fixed --tcp-target routes"
                                        : "implicit ssh-native two-session default for multi-flow SOCKS/HTTP proxy routes";
}

}  // namespace

PoolSizing resolve_transport_pool_size(const records::RouteArgs& route, const config::ConfigFile& config) {
    const auto* profile = target_profile(route, config);
    const auto& defaults = config.defaults;
    PoolSizing out;
    resolve_tuning(out, route, profile, defaults);
    resolve_transport_pool(out, route, profile, defaults);
    resolve_ssh_session_pool(out, route, profile, defaults);
    if (route.no_reconnect) out.no_reconnect = true;
    else if (profile && profile->no_reconnect) out.no_reconnect = *profile->no_reconnect;
    else out.no_reconnect = defaults.no_reconnect.value_or(false);
    return out;
}

config::DeployPolicy parse_deploy_policy(config::DeployPolicy route_choice, const config::ConfigFile& config) {
    if (route_choice != config::DeployPolicy::Auto) return route_choice;
    if (!config.defaults.deploy) return config::DeployPolicy::Auto;
    auto word = common::ascii_lower(*config.defaults.deploy);
    if (word == "auto") return config::DeployPolicy::Auto;
    if (word == "always") return config::DeployPolicy::Always;
    if (word == "never") return config::DeployPolicy::Never;
    throw common::Error(fmt::format("invalid deploy value {}", quoted_lower(*config.defaults.deploy)));
}

config::RemotePlatform parse_remote_os(std::string_view text) {
    auto word = common::ascii_lower(text);
    if (word == "auto") return config::RemotePlatform::Auto;
    if (word == "unix" || word == "linux" || word == "macos") return config::RemotePlatform::Unix;
    if (word == "windows") return config::RemotePlatform::Windows;
    throw common::Error(fmt::format("invalid remote_os value {}", quoted_lower(text)));
}

namespace {

// What the forward transport rules look at: the route, its profile and `[defaults]`, and
// the peer endpoints and plain-TCP permission already merged from the three.
struct TransportInputs {
    const records::RouteArgs& route;
    const ProxyProfile* profile;
    const ProxyProfile& defaults;
    const RouteProxySettings& merged;
    bool persistent_peer;
    bool remote_owned;
};

struct TransportChoice {
    TransportMode mode;
    std::string source;
    std::string reason;
};

using TransportRule = std::optional<TransportChoice> (*)(const TransportInputs&);

TransportChoice plain_tcp(const TransportInputs& in) {
    std::string word = in.route.allow_plain_tcp                                      ? "cli"
                       : in.profile && in.profile->allow_plain_tcp.value_or(false) ? "profile"
                                                                                   : "benchmark-tuned default";
    auto reason =
        fmt::format("plain TCP peer transport is enabled by {}; use only for lab or private trusted links", word);
    return {TransportMode::DirectTcp, std::move(word), std::move(reason)};
}

TransportMode defaults_mode(const TransportInputs& in) {
    return in.defaults.remote_transport ? parse_route_transport_mode(*in.defaults.remote_transport) : TransportMode::Auto;
}

std::optional<TransportChoice> by_command_line(const TransportInputs& in) {
    const auto mode = in.route.remote_transport;
    if (mode == TransportMode::Auto) return std::nullopt;
    return TransportChoice{mode, "cli", fmt::format("selected by --remote-transport {}", display_name(mode))};
}

std::optional<TransportChoice> by_profile(const TransportInputs& in) {
    if (!in.profile || !in.profile->remote_transport) return std::nullopt;
    const auto mode = parse_route_transport_mode(*in.profile->remote_transport);
    if (mode == TransportMode::Auto) return std::nullopt;
    return TransportChoice{mode, "profile", "selected by target profile remote_transport"};
}

std::optional<TransportChoice> by_tls_endpoint(const TransportInputs& in) {
    if (!in.merged.remote_tls) return std::nullopt;
    return TransportChoice{TransportMode::TlsTcp, "topology",
                           fmt::format("direct TLS/TCP peer endpoint {} is configured; TLS is the production direct default",
                                       in.merged.remote_tls->to_string())};
}

std::optional<TransportChoice> by_quic_endpoint(const TransportInputs& in) {
    if (!in.merged.remote_quic) return std::nullopt;
    return TransportChoice{
        TransportMode::Quic, "topology",
        fmt::format("direct QUIC peer endpoint {} is configured; framed QUIC is selected while quic-native remains opt-in",
                    in.merged.remote_quic->to_string())};
}

// `[defaults]` asking for plain TCP gets it only where plain TCP is allowed.
std::optional<TransportChoice> by_defaults_plain_tcp(const TransportInputs& in) {
    if (defaults_mode(in) != TransportMode::DirectTcp || !in.merged.allow_plain_tcp) return std::nullopt;
    return plain_tcp(in);
}

std::optional<TransportChoice> by_defaults(const TransportInputs& in) {
    const auto mode = defaults_mode(in);
    if (mode == TransportMode::Auto || mode == TransportMode::DirectTcp) return std::nullopt;
    return TransportChoice{mode, "defaults", "selected by [defaults].remote_transport"};
}

std::optional<TransportChoice> by_plain_tcp_allowed(const TransportInputs& in) {
    if (!in.merged.allow_plain_tcp) return std::nullopt;
    return plain_tcp(in);
}

std::optional<TransportChoice> by_recorded_peer(const TransportInputs& in) {
    if (!in.persistent_peer) return std::nullopt;
    return TransportChoice{
        TransportMode::Tcp, "peer-default",
        "persistent remote peer is recorded; using KVN over libssh SSH direct-tcpip to the peer transport"};
}

std::optional<TransportChoice> ssh_native_fallback(const TransportInputs& in) {
    return TransportChoice{TransportMode::SshNative, "topology",
                           fmt::format("no reachable direct peer transport is configured for this {}; using ssh-native "
                                       "direct-tcpip as the SSH-only simple egress default",
                                       in.route.tcp_target ? "fixed --tcp-target route"
                                       : in.remote_owned   ? "remote-owned proxy route"
                                                           : "SOCKS/HTTP proxy route")};
}

// The forward transport: the first rule that applies; the last always does.
constexpr TransportRule transport_rules[] = {
    by_command_line,  by_profile,           by_tls_endpoint,  by_quic_endpoint,    by_defaults_plain_tcp,
    by_defaults,      by_plain_tcp_allowed, by_recorded_peer, ssh_native_fallback,
};

TransportChoice choose_transport(const TransportInputs& in) {
    for (auto rule : transport_rules)
        if (auto choice = rule(in)) return std::move(*choice);
    throw std::logic_error("no forward transport rule applied");
}

}  // namespace

RouteProxySettings select_forward_transport(const records::RouteArgs& route, const config::ConfigFile& config,
                                            std::string target, bool remote_owned) {
    const auto* profile = target_profile(route, config);
    const auto& defaults = config.defaults;
    auto sizing = resolve_transport_pool_size(route, config);

    RouteProxySettings s;
    s.remote_tcp = first_present(route.remote_tcp, profile, &ProxyProfile::remote_tcp, defaults)
                       .value_or(config::default_remote_tcp);
    s.remote_quic = first_present(route.remote_quic, profile, &ProxyProfile::remote_quic, defaults);
    s.allow_plain_tcp = route.allow_plain_tcp || (profile && profile->allow_plain_tcp.value_or(false)) ||
                        defaults.allow_plain_tcp.value_or(false);
    s.remote_tls = first_present(route.remote_tls, profile, &ProxyProfile::remote_tls, defaults);

    auto choice = choose_transport({route, profile, defaults, s, recorded_persistent_peer(route, config), remote_owned});
    s.remote_transport = choice.mode;
    s.transport_selection_source = std::move(choice.source);
    s.transport_selection_reason = std::move(choice.reason);

    s.target = std::move(target);
    s.listen = socket_of(route.bind, route.listen_port);
    s.tcp_target = route.tcp_target;
    s.remote_name = route.remote_name;
    s.ssh_access() = planned_ssh_access(route, defaults);
    s.remote_path = first_present(route.remote_path, profile, &ProxyProfile::remote_path, defaults);
    s.remote_token = first_present(route.remote_token, profile, &ProxyProfile::remote_token, defaults);
    s.egress_proxy = first_present(route.egress_proxy, profile, &ProxyProfile::egress_proxy, defaults);
    s.remote_bin = expand_path(route.remote_bin, profile, &ProxyProfile::remote_bin, defaults);
    s.remote_ca = expand_path(route.remote_ca, profile, &ProxyProfile::remote_ca, defaults);
    s.remote_client_cert = expand_path(std::nullopt, profile, &ProxyProfile::remote_client_cert, defaults);
    s.remote_client_key = expand_path(std::nullopt, profile, &ProxyProfile::remote_client_key, defaults);
    s.remote_control = first_present(route.remote_control, profile, &ProxyProfile::remote_control, defaults)
                           .value_or(config::default_remote_control);
    s.deploy = parse_deploy_policy(route.deploy, config);
    s.remote_os = resolve_remote_os(route, profile, defaults);

    s.route_tuning() = sizing.route_tuning();
    s.set_quic_options(sizing.quic);
    s.transport_pool_size = sizing.transport_pool_size;
    s.pool_policy = sizing.pool_policy;
    s.transport_pool_source = sizing.transport_pool_source;
    s.transport_pool_reason = sizing.transport_pool_reason;
    s.ssh_session_pool_size = sizing.ssh_session_pool_size;
    s.ssh_session_pool_source = sizing.ssh_session_pool_source;
    s.ssh_session_pool_reason = sizing.ssh_session_pool_reason;
    s.ssh_session_pool_warning = sizing.ssh_session_pool_warning;
    s.workload_hint = sizing.workload_hint;
    s.preflight_candidate_failures.clear();
    s.route_id = route_id_for(route, remote_owned ? "remote-via-local" : "local-via-remote");
    s.volatile_ = route.volatile_;
    return s;
}

ConnectDecision fallback_to_reverse_link(const records::RouteArgs& route, const config::ConfigFile& config) {
    if (route.connect_mode == records::ConnectMode::ReverseLink)
        return ConnectReverseLink{"--connect-mode reverse-link requested"};
    if (route.local_peer) return ConnectDirect{*route.local_peer};
    std::string reason;
    const auto& listen = config.daemon.transport_listen;
    if (!listen) {
        reason = "--direction remote-uses-local needs --local-peer or [daemon].transport_listen; run `kestovarn "
                 "daemon install --scope system --elevate` first";
    } else if (is_loopback(*listen)) {
        reason = fmt::format(
            "local daemon transport {} is loopback-only; pass --local-peer <reachable-ip:port>, or use a "
            "public/TLS/QUIC relay route when this machine is behind NAT",
            listen->to_string());
    } else {
        return ConnectDirect{*listen};
    }
    if (route.connect_mode == records::ConnectMode::Direct) return ConnectError{std::move(reason)};
    common::logger("kestovarn::route::selection")
        ->info("direct remote-uses-local peer transport is unavailable; using local-initiated reverse link error={}",
               reason);
    return ConnectReverseLink{std::move(reason)};
}

ReverseLinkPlan select_reverse_link_transport(const records::RouteArgs& route, const config::ConfigFile& config) {
    const auto* profile = target_profile(route, config);
    const auto& defaults = config.defaults;
    auto sizing = resolve_transport_pool_size(route, config);
    ReverseLinkPlan p;
    p.target = route.target;
    p.tcp_target = route.tcp_target;
    p.remote_listen = socket_of(route.bind, route.listen_port);
    p.ssh_access() = planned_ssh_access(route, defaults);
    p.remote_path = first_present(route.remote_path, profile, &ProxyProfile::remote_path, defaults);
    p.egress_proxy = first_present(route.egress_proxy, profile, &ProxyProfile::egress_proxy, defaults);
    p.remote_bin = expand_path(route.remote_bin, profile, &ProxyProfile::remote_bin, defaults);
    p.deploy = parse_deploy_policy(route.deploy, config);
    p.remote_os = resolve_remote_os(route, profile, defaults);
    p.route_tuning() = sizing.route_tuning();
    p.transport_pool_source = "fixed";
    p.transport_pool_reason =
        "reverse-link currently uses one SSH-established route link; transport pooling applies to forward peer "
        "transports";
    p.route_id = route_id_for(route, "remote-via-local-reverse-link");
    p.volatile_ = route.volatile_;
    return p;
}

RemoteDirectPlan select_remote_direct_transport(const records::RouteArgs& route, const config::ConfigFile& config,
                                                const SocketAddr& peer, std::string daemon_token) {
    RemoteDirectPlan plan;
    auto& s = plan.local_egress;
    s = select_forward_transport(route, config, "local-egress", true);
    if (!s.remote_quic && !s.remote_tls) {
        if (route.allow_plain_tcp) {
            s.remote_transport = TransportMode::DirectTcp;
            s.transport_selection_source = "cli";
            s.transport_selection_reason = fmt::format(
                "remote direct route uses local peer {}; plain TCP is allowed only because it was explicitly enabled "
                "for lab or private trusted links",
                peer.to_string());
        } else {
            s.remote_transport = TransportMode::Auto;
            s.transport_selection_source = "topology";
            s.transport_selection_reason = fmt::format(
                "remote direct route uses local peer {}; no direct TLS/QUIC material is configured, so peer transport "
                "auto-selection remains unresolved",
                peer.to_string());
        }
    }
    s.remote_token = std::move(daemon_token);
    // The host part is the route's own: `[defaults]` and the profile are not merged in.
    auto& r = plan.remote;
    r.target = route.target;
    r.ssh_access() = route.ssh_access();
    r.remote_path = route.remote_path;
    r.remote_bin = route.remote_bin;
    r.remote_os = route.remote_os;
    r.remote_tcp = route.remote_tcp.value_or(config.defaults.remote_tcp.value_or(config::default_remote_tcp));
    r.remote_control =
        route.remote_control.value_or(config.defaults.remote_control.value_or(config::default_remote_control));
    return plan;
}

}  // namespace kestovarn::route
