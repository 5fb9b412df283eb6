#include "daemon/session_spec.hpp"

#include <array>

#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/slug.hpp"

namespace kestovarn::daemon {

namespace json = common::json;

namespace {

std::optional<std::string> opt_string(json::Input& in) { return json::read_optional(in, json::read_string); }
std::optional<std::filesystem::path> opt_path(json::Input& in) { return json::read_optional(in, json::read_path); }

const std::array<json::Field<SshTargetSpec>, 8> ssh_fields{{
    {"host_name", false, true, [](SshTargetSpec& r, json::Input& in) { r.host_name = opt_string(in); }},
    {"user", false, true, [](SshTargetSpec& r, json::Input& in) { r.user = opt_string(in); }},
    {"port", false, true, [](SshTargetSpec& r, json::Input& in) { r.port = json::read_optional(in, json::read_u16); }},
    {"identity", false, true, [](SshTargetSpec& r, json::Input& in) { r.identity = json::read_path_list(in); }},
    {"config", false, true, [](SshTargetSpec& r, json::Input& in) { r.config = opt_path(in); }},
    {"known_hosts", false, true, [](SshTargetSpec& r, json::Input& in) { r.known_hosts = opt_path(in); }},
    {"jump", false, true, [](SshTargetSpec& r, json::Input& in) { r.jump = json::read_string_list(in); }},
    {"accept_new", false, true, [](SshTargetSpec& r, json::Input& in) { r.accept_new = json::read_bool(in); }},
}};

const std::array<json::Field<RemotePortPolicy>, 3> port_fields{{
    {"preferred", true, false, [](RemotePortPolicy& r, json::Input& in) { r.preferred = json::read_u16(in); }},
    {"auto_pick", true, false, [](RemotePortPolicy& r, json::Input& in) { r.auto_pick = json::read_bool(in); }},
    {"range_size", false, true, [](RemotePortPolicy& r, json::Input& in) { r.range_size = json::read_u16(in); }},
}};

template <bool ApplyPolicy::*M>
void put_bool(ApplyPolicy& r, json::Input& in) {
    r.*M = json::read_bool(in);
}
template <std::string ApplyPolicy::*M>
void put_text(ApplyPolicy& r, json::Input& in) {
    r.*M = json::read_string(in);
}

const std::array<json::Field<ApplyPolicy>, 12> apply_fields{{
    {"vscode_settings", false, true, put_bool<&ApplyPolicy::vscode_settings>},
    {"terminal_env", false, true, put_bool<&ApplyPolicy::terminal_env>},
    {"server_env", false, true, put_bool<&ApplyPolicy::server_env>},
    {"git", false, true, put_bool<&ApplyPolicy::git>},
    {"git_global", false, true, put_bool<&ApplyPolicy::git_global>},
    {"git_workspace", false, true, put_bool<&ApplyPolicy::git_workspace>},
    {"git_force_override", false, true, put_bool<&ApplyPolicy::git_force_override>},
    {"remote_status_file", false, true, put_bool<&ApplyPolicy::remote_status_file>},
    {"verify_remote_port", false, true, put_bool<&ApplyPolicy::verify_remote_port>},
    {"no_proxy", false, true, put_text<&ApplyPolicy::no_proxy>},
    {"proxy_support", false, true, put_text<&ApplyPolicy::proxy_support>},
    {"server_dir", false, true, put_text<&ApplyPolicy::server_dir>},
}};

SshTargetSpec read_ssh(json::Input& in) { return json::read_record(in, "SshTargetSpec", ssh_fields); }
ApplyPolicy read_apply(json::Input& in) { return json::read_record(in, "ApplyPolicy", apply_fields); }

const std::array<json::Field<ProxySessionSpec>, 9> spec_fields{{
    {"target", true, false, [](ProxySessionSpec& r, json::Input& in) { r.target = json::read_string(in); }},
    {"workspace_id", false, true, [](ProxySessionSpec& r, json::Input& in) { r.workspace_id = opt_string(in); }},
    {"ssh", false, true, [](ProxySessionSpec& r, json::Input& in) { r.ssh = json::read_optional(in, read_ssh); }},
    {"workspace_paths", false, true,
     [](ProxySessionSpec& r, json::Input& in) { r.workspace_paths = json::read_string_list(in); }},
    {"local_proxy", true, false, [](ProxySessionSpec& r, json::Input& in) { r.local_proxy = json::read_string(in); }},
    {"remote_bind", true, false, [](ProxySessionSpec& r, json::Input& in) { r.remote_bind = records::read_ip_addr(in); }},
    {"remote_port_policy", true, false,
     [](ProxySessionSpec& r, json::Input& in) {
         r.remote_port_policy = json::read_record(in, "RemotePortPolicy", port_fields);
     }},
    {"connect_mode", true, false,
     [](ProxySessionSpec& r, json::Input& in) { r.connect_mode = records::read_connect_mode(in); }},
    {"apply_policy", true, false, [](ProxySessionSpec& r, json::Input& in) { r.apply_policy = read_apply(in); }},
}};

}  // namespace

common::SshAccess SshTargetSpec::ssh_access() const {
    common::SshAccess access;
    if (host_name) access.ssh_args = {"-o", "HostName=" + *host_name};
    access.user = user;
    access.port = port;
    access.identity = identity;
    access.config = config;
    access.known_hosts = known_hosts;
    access.accept_new = accept_new;
    access.jump = jump;
    return access;
}

RemotePortPolicy RemotePortPolicy::from_value(const nlohmann::json& value) {
    json::ValueInput in(value);
    return json::read_record(in, "RemotePortPolicy", port_fields);
}

ProxySessionSpec ProxySessionSpec::read(json::Input& in) { return json::read_record(in, "ProxySessionSpec", spec_fields); }

std::optional<ProxySessionSpec> ProxySessionSpec::deserialize(json::TextReader& reader) {
    if (reader.take_null()) return std::nullopt;
    return read(reader);
}

std::optional<ProxySessionSpec> ProxySessionSpec::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

SshTargetSpec deserialize_ssh_target_spec(const nlohmann::json& value) {
    json::ValueInput in(value);
    return read_ssh(in);
}

ApplyPolicy deserialize_apply_policy(const nlohmann::json& value) {
    json::ValueInput in(value);
    return read_apply(in);
}

ProxySessionSpec ProxySessionSpec::from_session_record(const ProxySessionRecord& record) {
    ProxySessionSpec spec;
    spec.target = record.target;
    spec.workspace_id = record.workspace_id;
    spec.workspace_paths = record.workspace_paths;
    spec.local_proxy = record.local_proxy;
    if (record.ssh) spec.ssh = deserialize_ssh_target_spec(*record.ssh);
    auto bind = records::IpAddr::parse(record.remote_bind);
    if (!bind) throw common::Error(std::string(records::invalid_ip_address_message));
    spec.remote_bind = *bind;
    // The record keeps neither the request's port policy nor its connect mode.
    spec.remote_port_policy = {record.remote_port, true, 20};
    spec.connect_mode = records::ConnectMode::ReverseLink;
    if (record.apply_policy) spec.apply_policy = deserialize_apply_policy(*record.apply_policy);
    return spec;
}

nlohmann::json serialize_apply_policy_value(const ApplyPolicy& p) {
    return nlohmann::json{{"vscode_settings", p.vscode_settings},
                          {"terminal_env", p.terminal_env},
                          {"server_env", p.server_env},
                          {"git", p.git},
                          {"git_global", p.git_global},
                          {"git_workspace", p.git_workspace},
                          {"git_force_override", p.git_force_override},
                          {"remote_status_file", p.remote_status_file},
                          {"verify_remote_port", p.verify_remote_port},
                          {"no_proxy", p.no_proxy},
                          {"proxy_support", p.proxy_support},
                          {"server_dir", p.server_dir}};
}

nlohmann::json serialize_ssh_target_value(const SshTargetSpec& s) {
    nlohmann::json out = nlohmann::json::object();
    if (s.host_name) out["host_name"] = *s.host_name;
    if (s.user) out["user"] = *s.user;
    if (s.port) out["port"] = *s.port;
    if (!s.identity.empty()) json::value_map_put_path_list(out, "identity", s.identity);
    if (s.config) json::value_map_put_opt_path(out, "config", s.config);
    if (s.known_hosts) json::value_map_put_opt_path(out, "known_hosts", s.known_hosts);
    if (!s.jump.empty()) out["jump"] = s.jump;
    if (s.accept_new) out["accept_new"] = true;
    return out;
}

namespace {

std::string session_slug(const ProxySessionSpec& spec) {
    return common::slugify_identifier(spec.workspace_id ? *spec.workspace_id : spec.target);
}

}  // namespace

std::string proxy_session_id(const ProxySessionSpec& spec) { return "session:" + session_slug(spec); }
std::string proxy_session_route_id(const ProxySessionSpec& spec) { return "v3-" + session_slug(spec); }
std::string proxy_session_key(const ProxySessionSpec& spec) { return "proxy:" + session_slug(spec); }

std::string proxy_session_remote_url(const ProxySessionSpec& spec) {
    // IPv6 hosts are bracketed so the port stays readable; userinfo of the local proxy
    // stays on this machine.
    const auto host = spec.remote_bind.family == config::SocketAddr::Family::V6 ? "[" + spec.remote_bind.to_string() + "]"
                                                                                : spec.remote_bind.to_string();
    const std::string host_port = host + ":" + std::to_string(spec.remote_port_policy.preferred);
    const std::string_view proxy = spec.local_proxy;
    const auto scheme_end = proxy.find("://");
    if (scheme_end == std::string_view::npos) return "http://" + host_port;
    const auto rest = proxy.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    const auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string out(proxy.substr(0, scheme_end + 3));
    out += host_port;
    out.append(path);
    return out;
}

asio::awaitable<ProxySessionRecord> upsert_proxy_session(SessionStoreFile& store, ProxySessionSpec spec,
                                                         DaemonJobRecord job, std::optional<nlohmann::json> route) {
    // Encoded before the lock: a path that is not UTF-8 fails without touching the store.
    std::optional<nlohmann::json> ssh;
    if (spec.ssh) ssh = serialize_ssh_target_value(*spec.ssh);
    auto change = [&](SessionStore& s) -> ProxySessionRecord {
        const auto id = proxy_session_id(spec);
        auto [it, inserted] = s.sessions.try_emplace(id);
        auto& r = it->second;
        if (inserted) {
            r.session_id = id;
            r.job_id = job.id;
            r.remote_setup = remote_setup_pending_status();
            r.created_at_unix = job.created_at_unix;
        }
        r.target = spec.target;
        r.workspace_id = spec.workspace_id;
        r.ssh = ssh;
        r.workspace_paths = spec.workspace_paths;
        r.route_id = proxy_session_route_id(spec);
        r.local_proxy = spec.local_proxy;
        r.remote_bind = spec.remote_bind.to_string();
        r.remote_port = spec.remote_port_policy.preferred;
        r.remote_url = job.remote_url ? *job.remote_url : proxy_session_remote_url(spec);
        r.apply_policy = serialize_apply_policy_value(spec.apply_policy);
        r.state = std::string(job_state_text(job.state));
        r.phase = std::string(job_phase_text(job.phase));
        r.health = is_terminal(job.state) ? std::string(job_state_text(job.state)) : "starting";
        r.blocker = job.blocker;
        r.next_action = job.next_action;
        r.repair_action = job.repair_action;
        r.last_error = job.last_error;
        r.recovery_attempts = job.recovery_attempts;
        r.updated_at_unix = job.updated_at_unix;
        if (job.phase == JobPhase::apply_remote_settings ||
            (job.phase == JobPhase::healthy && r.remote_setup.state == remote_setup_pending)) {
            r.remote_setup = remote_setup_required_status();
            r.remote_setup.updated_at_unix = job.updated_at_unix;
        }
        if (route) r.route = std::move(route);
        return r;
    };
    co_return co_await store.change(change);
}

}  // namespace kestovarn::daemon
