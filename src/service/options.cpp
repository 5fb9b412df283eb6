#include "service/options.hpp"

#include <cstdlib>
#include <map>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "remote/ports.hpp"
#include "service/provider.hpp"

namespace kestovarn::service {

using nlohmann::json;

namespace {

std::filesystem::path current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) throw common::Error("failed to locate current executable");
    return path;
}

std::filesystem::path required_home() {
    auto home = common::home_dir();
    if (!home) throw common::Error("cannot determine home directory");
    return *home;
}

std::optional<std::filesystem::path> path_setting(const std::optional<config::Path>& option,
                                                  const std::optional<config::Path>& configured) {
    if (option) return *option;
    if (configured) return config::expand_home_path(configured->string());
    return std::nullopt;
}

}  // namespace

std::string_view as_str(ServiceScope scope) {
    constexpr std::string_view words[] = {"auto", "user", "system"};
    return words[static_cast<std::size_t>(scope)];
}
std::string_view as_str(ScopeProbeState state) {
    constexpr std::string_view words[] = {"healthy", "present", "missing", "permission_denied", "unknown"};
    return words[static_cast<std::size_t>(state)];
}
std::string_view as_str(NextAction action) {
    constexpr std::string_view words[] = {"reuse", "start_or_repair", "install", "unavailable"};
    return words[static_cast<std::size_t>(action)];
}
std::string_view scope_title(SystemdScope scope) { return scope == SystemdScope::system ? "System" : "User"; }
bool is_installing(ServiceAction action) {
    return action == ServiceAction::print || action == ServiceAction::ensure || action == ServiceAction::install;
}

std::vector<std::pair<std::string, std::string>> parse_systemctl_properties(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            out.emplace_back(common::trim_unicode_space(line.substr(0, eq)),
                             common::trim_unicode_space(line.substr(eq + 1)));
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

ScopeProbe scope_probe_from_report(SystemdScope scope, std::vector<std::string> args, const json& report) {
    const auto text_of = [&](const char* key) {
        auto it = report.find(key);
        return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto out = text_of("stdout"), err = text_of("stderr");
    auto ok_it = report.find("ok");
    const bool ok = ok_it != report.end() && ok_it->is_boolean() && ok_it->get<bool>();
    std::map<std::string, std::string> seen;
    for (auto& [key, value] : parse_systemctl_properties(out))
        if (key == "LoadState" || key == "ActiveState" || key == "UnitFileState") seen[key] = value;
    const auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = seen.find(key);
        return it == seen.end() ? std::nullopt : std::optional(it->second);
    };
    const auto load = get("LoadState"), active = get("ActiveState"), file = get("UnitFileState");
    ScopeProbe probe;
    probe.scope = scope;
    // systemctl shows an unknown unit with an empty UnitFileState: empty counts as absent.
    const auto known = [](const std::optional<std::string>& v) { return v && !v->empty() && *v != "not-found"; };
    probe.exists = known(load) || known(file);
    probe.healthy = active && *active == "active";
    probe.permission_denied = is_dbus_permission_error(err);
    probe.state = probe.healthy             ? ScopeProbeState::healthy
                  : probe.exists            ? ScopeProbeState::present
                  : probe.permission_denied ? ScopeProbeState::permission_denied
                  : ok                      ? ScopeProbeState::missing
                                            : ScopeProbeState::unknown;
    probe.accessible = ok || probe.exists;
    probe.details = json{{"program", systemctl_program}, {"args", std::move(args)}, {"capture", report},
                         {"load_state", common::or_null(load)}, {"active_state", common::or_null(active)},
                         {"unit_file_state", common::or_null(file)}};
    return probe;
}

ScopeProbe probe_scope(SystemdScope scope) {
    std::vector<std::string> args = {"show", "--property=LoadState,ActiveState,UnitFileState", std::string(unit_name)};
    if (scope == SystemdScope::user) args.insert(args.begin(), "--user");
    auto report = run_provider_command(args);
    return scope_probe_from_report(scope, std::move(args), report);
}

InstallTargetSelection select_install_target(ServiceScope requested, std::vector<ScopeProbe> probes, bool privileged) {
    InstallTargetSelection s;
    s.requested_scope = requested;
    const auto find = [&](SystemdScope scope) -> const ScopeProbe* {
        for (const auto& p : probes)
            if (p.scope == scope) return &p;
        return nullptr;
    };
    switch (requested) {
        case ServiceScope::user:
            s.fallback_chain = {SystemdScope::user};
            s.selected_scope = s.preferred_install_scope = SystemdScope::user;
            break;
        case ServiceScope::system:
            s.fallback_chain = {SystemdScope::system};
            s.selected_scope = s.preferred_install_scope = SystemdScope::system;
            break;
        case ServiceScope::auto_: {
            s.fallback_chain = {SystemdScope::system, SystemdScope::user};
            s.preferred_install_scope = privileged ? SystemdScope::system : SystemdScope::user;
            const auto* sys = find(SystemdScope::system);
            const auto* user = find(SystemdScope::user);
            s.selected_scope = sys && sys->exists ? SystemdScope::system
                               : user && user->exists ? SystemdScope::user
                                                      : s.preferred_install_scope;
            break;
        }
    }
    const auto* selected = find(s.selected_scope);
    const std::string title(scope_title(s.selected_scope));
    if (selected && selected->healthy) {
        s.selected_reason = "selected existing healthy " + title + " service";
        s.next_action = NextAction::reuse;
    } else if (selected && selected->exists) {
        s.selected_reason = "selected existing " + title + " service for repair or restart";
        s.next_action = NextAction::start_or_repair;
    } else {
        s.next_action = NextAction::install;
        s.selected_reason = requested == ServiceScope::auto_
                                ? "no persistent service was found; selected " + title + " as the install target"
                            : requested == ServiceScope::user ? "user scope was requested explicitly"
                                                              : "system scope was requested explicitly";
    }
    s.probe_chain = std::move(probes);
    return s;
}

// What an install keeps in the configuration it writes: the daemon token (made when there
// is none), the node's identity, and each listener setting the file does not hold yet; the
// token the unit's daemon reads.
std::string keep_daemon_defaults(const ServiceArgs& args, const LocalServiceOptions& o, config::ConfigFile& config) {
    auto& d = config.daemon;
    std::string token;
    if (!args.token) {
        token = config::ensure_daemon_token(d);
    } else {
        token = *args.token;
        if (!d.token || *d.token != *args.token || !d.token_metadata) {
            config::TokenMetadata meta;
            meta.scope = "daemon-control-transport";
            meta.created_at_unix = common::unix_now_secs();
            meta.generation = 1;
            d.token_metadata = meta;
        }
        d.token = *args.token;
    }
    config::fill_node_identity_defaults(config);
    if (args.control) {
        d.control_endpoint = o.control_endpoint;
        d.control_listen.reset();
    } else if (!d.control_endpoint && !d.control_listen) {
        d.control_endpoint = o.control_endpoint;
    }
    if (!d.transport_listen) d.transport_listen = o.transport;
    if (!d.tls_transport_listen) d.tls_transport_listen = o.tls_transport;
    if (!d.quic_transport_listen) d.quic_transport_listen = o.quic_transport;
    if (!d.tls_cert && o.tls_cert) d.tls_cert = *o.tls_cert;
    if (!d.tls_key && o.tls_key) d.tls_key = *o.tls_key;
    if (!d.tls_client_ca && o.tls_client_ca) d.tls_client_ca = *o.tls_client_ca;
    if (d.report_to.empty()) d.report_to = o.report_to;
    return token;
}

LocalServiceOptions select_systemd_install_target(const ServiceArgs& args, const config::ConfigFile& config) {
    LocalServiceOptions o;
    if (is_installing(args.action)) o.config_read = config;
    o.source_executable = current_executable();
    std::vector<ScopeProbe> probes;
    probes.push_back(probe_scope(SystemdScope::system));
    probes.push_back(probe_scope(SystemdScope::user));
    const bool privileged = args.scope == ServiceScope::auto_ && check_unix_service_privilege();
    o.selection = select_install_target(args.scope, std::move(probes), privileged);

    if (args.no_copy) {
        o.installed_binary = o.source_executable;
        o.copy_binary = false;
    } else {
        auto home = required_home();
        o.installed_binary = args.install_dir ? *args.install_dir / "kestovarn" : home / ".local" / "bin" / "kestovarn";
    }

    auto& d = config.daemon;
    o.control_endpoint = args.control                ? *args.control
                         : d.control_endpoint        ? *d.control_endpoint
                         : d.control_listen          ? "tcp://" + d.control_listen->to_string()
                                                     : config::default_control_endpoint();
    if (!args.no_transport) {
        bool search = false;
        config::SocketAddr candidate;
        if (args.transport) {
            candidate = *args.transport;
        } else if (d.transport_listen) {
            candidate = *d.transport_listen;
        } else {
            candidate = config::default_transport_listen();
            search = true;
        }
        o.transport = search || candidate.port == 0 ? remote::pick_free_port(candidate) : candidate;
    }
    o.tls_transport = args.tls_transport ? args.tls_transport : d.tls_transport_listen;
    o.quic_transport = args.quic_transport ? args.quic_transport : d.quic_transport_listen;
    o.tls_cert = path_setting(args.tls_cert, d.tls_cert);
    o.tls_key = path_setting(args.tls_key, d.tls_key);
    o.tls_client_ca = path_setting(args.tls_client_ca, d.tls_client_ca);
    o.report_to = !args.report_to.empty() ? args.report_to : d.report_to;

    if (is_installing(args.action)) {
        o.config = config;
        o.token = keep_daemon_defaults(args, o, *o.config);
    } else {
        o.token = args.token ? args.token : d.token;
    }

    o.routes_path = d.routes_path ? config::expand_home_path(d.routes_path->string()) : config::routes_file_path();
    o.config_path = config::config_file_path();
    if (const char* home = std::getenv("KESTOVARN_HOME"); home && *home) o.kestovarn_home = std::filesystem::path(home);
    o.system_scope = o.selection.selected_scope == SystemdScope::system;
    o.requested_scope = args.scope;
    o.action = args.action;
    return o;
}

}  // namespace kestovarn::service
