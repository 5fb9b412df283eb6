#include "config/resolve.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "config/messages.hpp"
#include "config/paths.hpp"

namespace kestovarn::config {

namespace {

// The three words of a section, parsed before anything changes.
struct SectionWords {
    std::optional<DeployPolicy> deploy;
    std::optional<RemotePlatform> remote_os;
    std::optional<TransportMode> remote_transport;
};

[[noreturn]] void invalid_word(std::string_view key, const std::string& word) {
    throw common::Error(fmt::format(msg::invalid_setting_word, key, word));
}

SectionWords parse_section_words(const ProxyProfile& section) {
    SectionWords words;
    if (section.deploy) {
        words.deploy = deploy_policy_from_word(normalize_enum_word(*section.deploy));
        if (!words.deploy) invalid_word("deploy", *section.deploy);
    }
    if (section.remote_os) {
        words.remote_os = remote_platform_from_word(normalize_enum_word(*section.remote_os));
        if (!words.remote_os) invalid_word("remote_os", *section.remote_os);
    }
    if (section.remote_transport) {
        try {
            words.remote_transport = parse_transport_mode(*section.remote_transport);
        } catch (const common::Error&) {
            invalid_word("remote_transport", *section.remote_transport);
        }
    }
    return words;
}

template <class T>
void fill(std::optional<T>& field, const std::optional<T>& value) {
    if (!field && value) field = value;
}

void fill_path(std::optional<Path>& field, const std::optional<Path>& value) {
    if (!field && value) field = expand_home_path(value->native());
}

template <class T>
void override_with(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

std::optional<std::string> large_pool_warning(std::uint64_t size) {
    if (size >= 3) return std::string(msg::ssh_pool_large_warning);
    return std::nullopt;
}

void apply_ssh_session_pool(TargetSettings& r, std::uint64_t v, std::string_view label) {
    const std::uint64_t e = v == 0 ? 1 : v;
    const auto reason = [&] {
        return fmt::format(fmt::runtime(e == v ? msg::ssh_pool_loaded : msg::ssh_pool_clamped), label);
    };
    if (!r.ssh_session_pool_size && label == defaults_label) {
        r.ssh_session_pool_size = std::min(e, defaults_ssh_session_pool_cap);
        r.ssh_session_pool_source = std::string(defaults_label);
        if (e > defaults_ssh_session_pool_cap) {
            r.ssh_session_pool_reason = fmt::format(msg::ssh_pool_capped, v);
            r.ssh_session_pool_warning = std::string(msg::ssh_pool_cap_warning);
        } else {
            r.ssh_session_pool_reason = reason();
            r.ssh_session_pool_warning.reset();
        }
        return;
    }
    const bool replaces_defaults = label == profile_label && r.ssh_session_pool_source == defaults_label;
    if (!r.ssh_session_pool_size || replaces_defaults) {
        r.ssh_session_pool_size = e;
        r.ssh_session_pool_source = std::string(label);
        r.ssh_session_pool_reason = reason();
        r.ssh_session_pool_warning = large_pool_warning(e);
    }
}

// What `into` lacks of the group, from `from`; the two switches are either's.
void fill_ssh_access(SshAccess& into, const SshAccess& from) {
    if (into.ssh_args.empty()) into.ssh_args = from.ssh_args;
    fill(into.user, from.user);
    fill(into.port, from.port);
    if (into.identity.empty()) into.identity = from.identity;
    fill(into.config, from.config);
    fill(into.known_hosts, from.known_hosts);
    into.accept_new = into.accept_new || from.accept_new;
    into.insecure_ignore_host_key = into.insecure_ignore_host_key || from.insecure_ignore_host_key;
    if (into.jump.empty()) into.jump = from.jump;
}

std::vector<Path> expanded(const std::vector<Path>& paths) {
    std::vector<Path> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(expand_home_path(p.native()));
    return out;
}

}  // namespace

TargetSettings default_proxy_args(std::string target) {
    TargetSettings settings;
    settings.target = std::move(target);
    return settings;
}

void apply_settings_section(TargetSettings& r, const ProxyProfile& s, std::string_view label) {
    const auto words = parse_section_words(s);

    if (s.listen && r.listen == default_listen) r.listen = *s.listen;
    fill(r.tcp_target, s.tcp_target);
    if (r.ssh_args.empty()) r.ssh_args = s.ssh_args;
    fill(r.user, s.user);
    fill(r.port, s.port);
    if (r.identity.empty()) r.identity = expanded(s.identity);
    fill_path(r.config, s.config);
    fill_path(r.known_hosts, s.known_hosts);
    r.accept_new = r.accept_new || s.accept_new.value_or(false);
    r.insecure_ignore_host_key = r.insecure_ignore_host_key || s.insecure_ignore_host_key.value_or(false);
    if (r.jump.empty()) r.jump = s.jump;
    fill(r.remote_path, s.remote_path);
    fill_path(r.remote_bin, s.remote_bin);
    override_with(r.deploy, words.deploy);
    override_with(r.remote_os, words.remote_os);
    if (words.remote_transport && r.remote_transport == TransportMode::Auto &&
        *words.remote_transport != TransportMode::Auto) {
        r.remote_transport = *words.remote_transport;
        if (!r.transport_selection_source) {
            r.transport_selection_source = std::string(label);
            r.transport_selection_reason = fmt::format(msg::transport_loaded, label);
        }
    }
    override_with(r.remote_tcp, s.remote_tcp);
    override_with(r.remote_control, s.remote_control);
    fill(r.remote_quic, s.remote_quic);
    r.allow_plain_tcp = r.allow_plain_tcp || s.allow_plain_tcp.value_or(false);
    fill(r.remote_tls, s.remote_tls);
    r.set_quic_options(s.quic_options_over(r.quic_options()));
    fill_path(r.remote_ca, s.remote_ca);
    if (s.remote_name && r.remote_name == default_remote_name) r.remote_name = *s.remote_name;
    fill_path(r.remote_client_cert, s.remote_client_cert);
    fill_path(r.remote_client_key, s.remote_client_key);
    fill(r.remote_token, s.remote_token);
    fill(r.egress_proxy, s.egress_proxy);
    r.route_tuning() = s.route_tuning_over(r.route_tuning());
    if (s.transport_pool_size) {
        const auto v = *s.transport_pool_size;
        r.transport_pool_size = v == 0 ? 1 : v;
        r.transport_pool_source = std::string(label);
        r.transport_pool_reason = fmt::format(fmt::runtime(v == 0 ? msg::pool_clamped : msg::pool_loaded), label);
    }
    if (s.workload_hint) r.workload_hint = s.workload_hint;
    if (s.ssh_session_pool_size) apply_ssh_session_pool(r, *s.ssh_session_pool_size, label);
    fill(r.control_listen, s.control_listen);
    r.no_reconnect = r.no_reconnect || s.no_reconnect.value_or(false);

    if (r.ssh_session_pool_size && !r.ssh_session_pool_source) {
        r.ssh_session_pool_source = std::string(command_line_source);
        r.ssh_session_pool_reason = std::string(msg::ssh_pool_from_command_line);
        r.ssh_session_pool_warning = large_pool_warning(*r.ssh_session_pool_size);
    }
}

void apply_config_sections(const ConfigFile& config, TargetSettings& record,
                           const std::optional<std::string>& profile_name) {
    apply_settings_section(record, config.defaults, defaults_label);
    if (profile_name) {
        if (!config.profiles.empty()) {
            auto it = config.profiles.find(*profile_name);
            if (it == config.profiles.end()) it = config.profiles.find(record.target);
            if (it != config.profiles.end()) {
                if (it->second.target) record.target = *it->second.target;
                apply_settings_section(record, it->second, profile_label);
            }
        }
    } else if (const auto it = config.profiles.find(record.target); it != config.profiles.end()) {
        apply_settings_section(record, it->second, profile_label);
    }
    if (!record.control_listen) record.control_listen = config.daemon.control_listen;
}

void resolve_target_settings(const ConfigFile& config, RemoteTargetArgs& request,
                             const std::optional<std::string>& profile_name) {
    auto resolved = default_proxy_args(request.target);
    apply_config_sections(config, resolved, profile_name ? profile_name : std::optional<std::string>(request.target));

    if (profile_name || config.profiles.contains(request.target)) request.target = resolved.target;
    fill_ssh_access(request, resolved);
    fill(request.remote_path, resolved.remote_path);
    fill(request.remote_bin, resolved.remote_bin);
    fill(request.remote_token, resolved.remote_token);
    if (request.remote_os == RemotePlatform::Auto) request.remote_os = resolved.remote_os;
    if (request.remote_tcp == default_remote_tcp) request.remote_tcp = resolved.remote_tcp;
    if (request.remote_control == default_remote_control) request.remote_control = resolved.remote_control;
}

}  // namespace kestovarn::config
