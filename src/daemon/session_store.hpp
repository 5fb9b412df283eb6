// `sessions.json`: one record per daemon-owned proxy session, mirroring the job that runs
// it, with the state of its remote settings and its last handoff probe. Every change is
// made under the store's lock and followed, still under it, by a rewrite of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "daemon/file_store.hpp"
#include "daemon/repair.hpp"

namespace kestovarn::daemon {

// Remote-setup states and the next action each carries.
inline constexpr std::string_view remote_setup_pending = "pending";
inline constexpr std::string_view remote_setup_pending_next = "wait_for_proxy_session_job";
inline constexpr std::string_view remote_setup_required = "required";
inline constexpr std::string_view remote_setup_required_next = "apply_remote_settings";

// The state of the remote editor, terminal and Git settings of one session.
struct RemoteSetupStatus {
    std::string state;
    std::optional<std::string> last_hash;
    std::optional<std::string> desired_hash;
    std::optional<std::string> applied_hash;
    bool drift_detected = false;
    std::optional<std::string> remote_url;
    bool verified = false;
    std::optional<std::string> next_action;
    std::optional<std::string> last_error;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const RemoteSetupStatus&) const = default;
};

// "pending" / "wait_for_proxy_session_job", stamped now, nothing else set.
RemoteSetupStatus remote_setup_pending_status();
// The pending value with "required" / "apply_remote_settings".
RemoteSetupStatus remote_setup_required_status();
// Keys sorted; absent texts and false flags left out.
nlohmann::json to_json_value(const RemoteSetupStatus& status);
// Object or array form; null refused.
RemoteSetupStatus deserialize_remote_setup_status(common::json::Input& in);

// The handoff probe result a session keeps.
struct SessionHandoffProbe {
    std::string source;
    std::string state;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint64_t updated_at_unix = 0;  // the probe's own time

    bool operator==(const SessionHandoffProbe&) const = default;
};

// Keys sorted; the three optional keys only when present.
nlohmann::json to_json_value(const SessionHandoffProbe& probe);

struct ProxySessionRecord {
    std::string session_id;
    std::string target;
    std::optional<std::string> workspace_id;
    std::optional<nlohmann::json> ssh;  // the session spec's SSH target settings as stored
    std::vector<std::string> workspace_paths;
    std::string job_id;
    std::string route_id;
    std::string local_proxy;
    std::string remote_bind;  // an IP address; the port is `remote_port`
    std::uint16_t remote_port = 0;
    std::string remote_url;
    std::optional<nlohmann::json> apply_policy;  // the session spec's apply policy as stored
    std::string state;   // the job's state word
    std::string phase;   // the job's phase word
    std::string health;
    std::optional<std::string> blocker;
    std::optional<std::string> next_action;
    std::optional<RepairAction> repair_action;
    std::optional<std::string> last_error;
    RemoteSetupStatus remote_setup;
    std::optional<nlohmann::json> handoff_probe;
    std::uint32_t recovery_attempts = 0;
    std::optional<nlohmann::json> route;  // route description given by the upsert's caller
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const ProxySessionRecord&) const = default;
};

ProxySessionRecord deserialize_proxy_session_record(common::json::Input& in);

// The session object of status replies: the record as a JSON value (keys sorted) with the
// file's omissions and the local proxy's user information blanked (the file keeps it);
// `session_id` alone when the record cannot be encoded.
nlohmann::json proxy_session_status_json(const ProxySessionRecord& record);

struct SessionStore {
    std::uint32_t version = 1;  // kept as read and written back unchanged
    std::map<std::string, ProxySessionRecord> sessions;  // by session id, ascending

    bool operator==(const SessionStore&) const = default;
};

// Errors with line and column; only white space may follow.
SessionStore deserialize_session_store(std::string_view text);
// Throws "failed to encode daemon state store".
std::string serialize_session_store(const SessionStore& store);
void save_session_store(const std::filesystem::path& path, const SessionStore& store);
// Empty when missing; quarantine and empty when it does not parse; read failure throws.
SessionStore load_session_store(const std::filesystem::path& path);

using SessionStoreFile = StoreFile<SessionStore>;
SessionStoreFile open_session_store(std::filesystem::path path, SessionStore store, asio::any_io_executor blocking);

// A copy of the first record (in key order) whose `job_id` is `job_id`; else, for a job id
// "proxy:<slug>", the record of session "session:<slug>"; or none.
std::optional<ProxySessionRecord> find_proxy_session_record(const SessionStore& store, const std::string& job_id);
// The same, read from the store file.
asio::awaitable<std::optional<ProxySessionRecord>> get_proxy_session_record(SessionStoreFile& store,
                                                                            std::string job_id);
// Copies of every record in ascending session id order.
asio::awaitable<std::vector<ProxySessionRecord>> list_proxy_sessions(SessionStoreFile& store);

// The first record (key order) whose `session_id` or `job_id` matches gets the status, or
// the probe's object, and the time now; the file is saved in every case. Returns the
// updated record, none when nothing matched, or the save error.
asio::awaitable<std::optional<ProxySessionRecord>> set_session_remote_setup(SessionStoreFile& store,
                                                                            std::string session_id,
                                                                            std::string job_id,
                                                                            RemoteSetupStatus status);
asio::awaitable<std::optional<ProxySessionRecord>> record_session_handoff_probe(SessionStoreFile& store,
                                                                                std::string session_id,
                                                                                std::string job_id,
                                                                                SessionHandoffProbe probe);

}  // namespace kestovarn::daemon
