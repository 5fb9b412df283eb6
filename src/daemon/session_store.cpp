#include "daemon/session_store.hpp"

#include <array>
#include <type_traits>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/redact.hpp"
#include "daemon/messages.hpp"
#include "daemon/store_text.hpp"

namespace kestovarn::daemon {

namespace {

namespace json = common::json;
using Record = ProxySessionRecord;

constexpr std::string_view record_name = "ProxySessionRecord";
constexpr std::string_view setup_name = "RemoteSetupStatus";
constexpr std::string_view document_name = "SessionStore";

const std::array<json::Field<RemoteSetupStatus>, 10> setup_fields{{
    {"state", true, false, [](RemoteSetupStatus& s, json::Input& in) { s.state = json::read_string(in); }},
    {"last_hash", false, false, [](RemoteSetupStatus& s, json::Input& in) { s.last_hash = read_opt_string(in); }},
    {"desired_hash", false, false,
     [](RemoteSetupStatus& s, json::Input& in) { s.desired_hash = read_opt_string(in); }},
    {"applied_hash", false, false,
     [](RemoteSetupStatus& s, json::Input& in) { s.applied_hash = read_opt_string(in); }},
    {"drift_detected", false, false,
     [](RemoteSetupStatus& s, json::Input& in) { s.drift_detected = json::read_bool(in); }},
    {"remote_url", false, false, [](RemoteSetupStatus& s, json::Input& in) { s.remote_url = read_opt_string(in); }},
    {"verified", false, false, [](RemoteSetupStatus& s, json::Input& in) { s.verified = json::read_bool(in); }},
    {"next_action", false, false,
     [](RemoteSetupStatus& s, json::Input& in) { s.next_action = read_opt_string(in); }},
    {"last_error", false, false, [](RemoteSetupStatus& s, json::Input& in) { s.last_error = read_opt_string(in); }},
    {"updated_at_unix", true, false,
     [](RemoteSetupStatus& s, json::Input& in) { s.updated_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<Record>, 25> record_fields{{
    {"session_id", true, false, [](Record& r, json::Input& in) { r.session_id = json::read_string(in); }},
    {"target", true, false, [](Record& r, json::Input& in) { r.target = json::read_string(in); }},
    {"workspace_id", false, false, [](Record& r, json::Input& in) { r.workspace_id = read_opt_string(in); }},
    {"ssh", false, false, [](Record& r, json::Input& in) { r.ssh = read_opt_value(in); }},
    {"workspace_paths", false, false,
     [](Record& r, json::Input& in) { r.workspace_paths = json::read_string_list(in); }},
    {"job_id", true, false, [](Record& r, json::Input& in) { r.job_id = json::read_string(in); }},
    {"route_id", true, false, [](Record& r, json::Input& in) { r.route_id = json::read_string(in); }},
    {"local_proxy", true, false, [](Record& r, json::Input& in) { r.local_proxy = json::read_string(in); }},
    {"remote_bind", true, false, [](Record& r, json::Input& in) { r.remote_bind = json::read_string(in); }},
    {"remote_port", true, false, [](Record& r, json::Input& in) { r.remote_port = json::read_u16(in); }},
    {"remote_url", true, false, [](Record& r, json::Input& in) { r.remote_url = json::read_string(in); }},
    {"apply_policy", false, false, [](Record& r, json::Input& in) { r.apply_policy = read_opt_value(in); }},
    {"state", true, false, [](Record& r, json::Input& in) { r.state = json::read_string(in); }},
    {"phase", true, false, [](Record& r, json::Input& in) { r.phase = json::read_string(in); }},
    {"health", true, false, [](Record& r, json::Input& in) { r.health = json::read_string(in); }},
    {"blocker", false, false, [](Record& r, json::Input& in) { r.blocker = read_opt_string(in); }},
    {"next_action", false, false, [](Record& r, json::Input& in) { r.next_action = read_opt_string(in); }},
    {"repair_action", false, false,
     [](Record& r, json::Input& in) { r.repair_action = deserialize_repair_action(in); }},
    {"last_error", false, false, [](Record& r, json::Input& in) { r.last_error = read_opt_string(in); }},
    {"remote_setup", true, false,
     [](Record& r, json::Input& in) { r.remote_setup = deserialize_remote_setup_status(in); }},
    {"handoff_probe", false, false, [](Record& r, json::Input& in) { r.handoff_probe = read_opt_value(in); }},
    {"recovery_attempts", false, false,
     [](Record& r, json::Input& in) { r.recovery_attempts = json::read_u32(in); }},
    {"route", false, false, [](Record& r, json::Input& in) { r.route = read_opt_value(in); }},
    {"created_at_unix", true, false, [](Record& r, json::Input& in) { r.created_at_unix = json::read_u64(in); }},
    {"updated_at_unix", true, false, [](Record& r, json::Input& in) { r.updated_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<SessionStore>, 2> document_fields{{
    {"version", true, false, [](SessionStore& d, json::Input& in) { d.version = json::read_u32(in); }},
    {"sessions", true, false,
     [](SessionStore& d, json::Input& in) {
         in.map(json::expect_map, [&](json::MapInput& m) {
             while (const auto key = m.next_key()) {
                 std::string id(*key);
                 d.sessions.insert_or_assign(std::move(id), deserialize_proxy_session_record(m.value()));
             }
         });
     }},
}};

// J: the text object (insertion order) or the JSON value (sorted keys); same keys and
// omissions in both.
template <class J>
void put_text(J& out, std::string_view key, const std::optional<std::string>& v) {
    if (v) out[std::string(key)] = *v;
}

template <class J>
void put_value(J& out, std::string_view key, const std::optional<nlohmann::json>& v) {
    if (v) out[std::string(key)] = J(*v);
}

template <class J>
J setup_object(const RemoteSetupStatus& s) {
    J out = J::object();
    out["state"] = s.state;
    put_text(out, "last_hash", s.last_hash);
    put_text(out, "desired_hash", s.desired_hash);
    put_text(out, "applied_hash", s.applied_hash);
    if (s.drift_detected) out["drift_detected"] = true;
    put_text(out, "remote_url", s.remote_url);
    if (s.verified) out["verified"] = true;
    put_text(out, "next_action", s.next_action);
    put_text(out, "last_error", s.last_error);
    out["updated_at_unix"] = s.updated_at_unix;
    return out;
}

template <class J>
J record_object(const Record& r) {
    J out = J::object();
    out["session_id"] = r.session_id;
    out["target"] = r.target;
    put_text(out, "workspace_id", r.workspace_id);
    put_value(out, "ssh", r.ssh);
    if (!r.workspace_paths.empty()) common::json::value_map_put_string_list(out, "workspace_paths", r.workspace_paths);
    out["job_id"] = r.job_id;
    out["route_id"] = r.route_id;
    out["local_proxy"] = r.local_proxy;
    out["remote_bind"] = r.remote_bind;
    out["remote_port"] = r.remote_port;
    out["remote_url"] = r.remote_url;
    put_value(out, "apply_policy", r.apply_policy);
    out["state"] = r.state;
    out["phase"] = r.phase;
    out["health"] = r.health;
    put_text(out, "blocker", r.blocker);
    put_text(out, "next_action", r.next_action);
    if (r.repair_action) {
        if constexpr (std::is_same_v<J, StoreObject>) serialize_repair_action_field(out, r.repair_action);
        else out[std::string(repair_action_key)] = r.repair_action->to_json();
    }
    put_text(out, "last_error", r.last_error);
    out["remote_setup"] = setup_object<J>(r.remote_setup);
    put_value(out, "handoff_probe", r.handoff_probe);
    if (r.recovery_attempts != 0) out["recovery_attempts"] = r.recovery_attempts;
    put_value(out, "route", r.route);
    out["created_at_unix"] = r.created_at_unix;
    out["updated_at_unix"] = r.updated_at_unix;
    return out;
}

// The first record in key order whose session id or job id matches.
Record* find_session(SessionStore& store, const std::string& session_id, const std::string& job_id) {
    for (auto& [key, record] : store.sessions) {
        if (record.session_id == session_id || record.job_id == job_id) return &record;
    }
    return nullptr;
}

}  // namespace

RemoteSetupStatus remote_setup_pending_status() {
    RemoteSetupStatus s;
    s.state = remote_setup_pending;
    s.next_action = std::string(remote_setup_pending_next);
    s.updated_at_unix = common::unix_now_secs();
    return s;
}

RemoteSetupStatus remote_setup_required_status() {
    auto s = remote_setup_pending_status();
    s.state = remote_setup_required;
    s.next_action = std::string(remote_setup_required_next);
    return s;
}

nlohmann::json to_json_value(const RemoteSetupStatus& status) { return setup_object<nlohmann::json>(status); }

RemoteSetupStatus deserialize_remote_setup_status(json::Input& in) {
    return json::read_record(in, setup_name, setup_fields);
}

nlohmann::json to_json_value(const SessionHandoffProbe& probe) {
    nlohmann::json out = nlohmann::json::object();
    out["attempts"] = probe.attempts;
    if (probe.last_error) out["last_error"] = *probe.last_error;
    if (probe.latency_ms) out["latency_ms"] = *probe.latency_ms;
    if (probe.retry_after_ms) out["retry_after_ms"] = *probe.retry_after_ms;
    out["source"] = probe.source;
    out["state"] = probe.state;
    out["updated_at_unix"] = probe.updated_at_unix;
    return out;
}

ProxySessionRecord deserialize_proxy_session_record(json::Input& in) {
    return json::read_record(in, record_name, record_fields);
}

nlohmann::json proxy_session_status_json(const ProxySessionRecord& record) {
    auto out = record_object<nlohmann::json>(record);
    if (!encodable(out)) return nlohmann::json{{"session_id", record.session_id}};
    return common::redact_proxy_urls(out);
}

SessionStore deserialize_session_store(std::string_view text) {
    json::TextReader reader(text);
    auto store = json::read_record(reader, document_name, document_fields);
    reader.end();
    return store;
}

std::string serialize_session_store(const SessionStore& store) {
    StoreObject out = StoreObject::object();
    serialize_json_u32_field(out, "version", store.version);
    StoreObject sessions = StoreObject::object();
    for (const auto& [id, record] : store.sessions) sessions[id] = record_object<StoreObject>(record);
    out["sessions"] = std::move(sessions);
    return common::with_context(msg::encode_state_failed, [&] { return store_text(out); });
}

void save_session_store(const std::filesystem::path& path, const SessionStore& store) {
    common::write_file_atomic(path, serialize_session_store(store));
}

SessionStore load_session_store(const std::filesystem::path& path) {
    return load_store_file(path, deserialize_session_store, [] { return SessionStore{}; });
}

SessionStoreFile open_session_store(std::filesystem::path path, SessionStore store, asio::any_io_executor blocking) {
    return SessionStoreFile(std::move(path), std::move(store), &save_session_store, std::move(blocking));
}

std::optional<ProxySessionRecord> find_proxy_session_record(const SessionStore& store, const std::string& job_id) {
    for (const auto& [key, record] : store.sessions) {
        if (record.job_id == job_id) return record;
    }
    // A session first made by another job (`apply_remote_settings` names its job
    // "apply-settings:<slug>") is still the session of "proxy:<slug>".
    constexpr std::string_view ensure_prefix = "proxy:";
    if (!job_id.starts_with(ensure_prefix)) return std::nullopt;
    const auto session_id = "session:" + job_id.substr(ensure_prefix.size());
    for (const auto& [key, record] : store.sessions) {
        if (record.session_id == session_id) return record;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<ProxySessionRecord>> get_proxy_session_record(SessionStoreFile& store,
                                                                            std::string job_id) {
    co_return co_await store.read([&](const SessionStore& s) { return find_proxy_session_record(s, job_id); });
}

asio::awaitable<std::vector<ProxySessionRecord>> list_proxy_sessions(SessionStoreFile& store) {
    co_return co_await store.read([](const SessionStore& s) {
        std::vector<ProxySessionRecord> out;
        out.reserve(s.sessions.size());
        for (const auto& [key, record] : s.sessions) out.push_back(record);
        return out;
    });
}

asio::awaitable<std::optional<ProxySessionRecord>> set_session_remote_setup(SessionStoreFile& store,
                                                                            std::string session_id,
                                                                            std::string job_id,
                                                                            RemoteSetupStatus status) {
    auto change = [&](SessionStore& s) -> std::optional<ProxySessionRecord> {
        Record* record = find_session(s, session_id, job_id);
        if (!record) return std::nullopt;
        record->remote_setup = std::move(status);
        record->updated_at_unix = common::unix_now_secs();
        return *record;
    };
    co_return co_await store.change(change);
}

asio::awaitable<std::optional<ProxySessionRecord>> record_session_handoff_probe(SessionStoreFile& store,
                                                                                std::string session_id,
                                                                                std::string job_id,
                                                                                SessionHandoffProbe probe) {
    auto change = [&](SessionStore& s) -> std::optional<ProxySessionRecord> {
        Record* record = find_session(s, session_id, job_id);
        if (!record) return std::nullopt;
        record->handoff_probe = to_json_value(probe);
        record->updated_at_unix = common::unix_now_secs();
        return *record;
    };
    co_return co_await store.change(change);
}

}  // namespace kestovarn::daemon
