// What a client asks of a daemon-owned proxy session (`ProxySessionSpec` with its SSH
// options, remote port policy and apply policy): the readers of the `proxy_session` field
// (request text or a parsed value, the same keys, types, defaults and required fields),
// the writers of the two nested records that are stored, and the rebuilding of a spec
// from a stored session record. The readers check form only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "common/ssh_access.hpp"
#include "daemon/job_store.hpp"
#include "daemon/session_store.hpp"
#include "records/words.hpp"

namespace kestovarn::daemon {

struct SshTargetSpec {
    std::optional<std::string> host_name;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::vector<std::filesystem::path> identity;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> known_hosts;
    std::vector<std::string> jump;
    bool accept_new = false;

    bool operator==(const SshTargetSpec&) const = default;

    // The SSH access group these stand for: the HostName as an `-o HostName=` argument.
    common::SshAccess ssh_access() const;
};

struct RemotePortPolicy {
    std::uint16_t preferred = 0;
    bool auto_pick = false;
    std::uint16_t range_size = 20;

    bool operator==(const RemotePortPolicy&) const = default;
    static RemotePortPolicy from_value(const nlohmann::json& value);
};

struct ApplyPolicy {
    bool vscode_settings = true;
    bool terminal_env = true;
    bool server_env = true;
    bool git = true;
    bool git_global = true;
    bool git_workspace = true;
    bool git_force_override = true;
    bool remote_status_file = true;
    bool verify_remote_port = true;
    std::string no_proxy = "localhost,127.0.0.1,::1";
    std::string proxy_support = "override";
    std::string server_dir = ".vscode-server";

    bool operator==(const ApplyPolicy&) const = default;
};

struct ProxySessionSpec {
    std::string target;
    std::optional<std::string> workspace_id;
    std::optional<SshTargetSpec> ssh;
    std::vector<std::string> workspace_paths;
    std::string local_proxy;
    records::IpAddr remote_bind;
    RemotePortPolicy remote_port_policy;
    records::ConnectMode connect_mode = records::ConnectMode::Auto;
    ApplyPolicy apply_policy;

    bool operator==(const ProxySessionSpec&) const = default;

    // Null gives none; errors from text carry the position.
    static std::optional<ProxySessionSpec> deserialize(common::json::TextReader& reader);
    static std::optional<ProxySessionSpec> from_value(const nlohmann::json& value);
    static ProxySessionSpec read(common::json::Input& in);
    // Throws the nested readers' errors or "invalid IP address syntax".
    static ProxySessionSpec from_session_record(const ProxySessionRecord& record);
};

// The identifiers of a session, all from the slug of its key (the workspace id when set,
// else the target): "session:{}", "v3-{}" and "proxy:{}".
std::string proxy_session_id(const ProxySessionSpec& spec);
std::string proxy_session_route_id(const ProxySessionSpec& spec);
std::string proxy_session_key(const ProxySessionSpec& spec);
// The local proxy URL with the remote bind address (an IPv6 one bracketed) and the
// preferred remote port in place of its authority (path kept, userinfo dropped: the
// credentials stay here); "http://" when it has no scheme.
std::string proxy_session_remote_url(const ProxySessionSpec& spec);

// Inserts or refreshes the session of `spec` from the session spec and its job's latest record
// (the job's remote URL when it has one, else the one the session request's target and port give),
// moves its remote setup to "required" when the job reaches apply_remote_settings (or
// healthy while still pending), keeps the stored route unless one is given, and saves
// sessions.json under the store's lock. Returns the stored record, or the save error.
asio::awaitable<ProxySessionRecord> upsert_proxy_session(SessionStoreFile& store, ProxySessionSpec spec,
                                                         DaemonJobRecord job,
                                                         std::optional<nlohmann::json> route = std::nullopt);

SshTargetSpec deserialize_ssh_target_spec(const nlohmann::json& value);
ApplyPolicy deserialize_apply_policy(const nlohmann::json& value);
// All twelve keys.
nlohmann::json serialize_apply_policy_value(const ApplyPolicy& policy);
// Only what is set. Throws "path contains invalid UTF-8 characters".
nlohmann::json serialize_ssh_target_value(const SshTargetSpec& spec);

}  // namespace kestovarn::daemon
