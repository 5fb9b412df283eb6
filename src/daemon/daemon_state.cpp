#include "daemon/daemon_state.hpp"

#include <array>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/version.hpp"
#include "daemon/messages.hpp"
#include "daemon/store_text.hpp"

namespace kestovarn::daemon {

namespace {

namespace json = common::json;

constexpr std::string_view record_name = "DaemonStateRecord";
constexpr std::string_view document_name = "DaemonStateStore";

const std::array<json::Field<DaemonStateRecord>, 9> record_fields{{
    {"schema_version", true, false,
     [](DaemonStateRecord& r, json::Input& in) { r.schema_version = json::read_u32(in); }},
    {"version", true, false, [](DaemonStateRecord& r, json::Input& in) { r.version = json::read_string(in); }},
    {"health", true, false, [](DaemonStateRecord& r, json::Input& in) { r.health = json::read_string(in); }},
    {"update_state", true, false,
     [](DaemonStateRecord& r, json::Input& in) { r.update_state = json::read_string(in); }},
    {"update", false, false, [](DaemonStateRecord& r, json::Input& in) { r.update = read_opt_value(in); }},
    {"control_endpoint", false, false,
     [](DaemonStateRecord& r, json::Input& in) { r.control_endpoint = read_opt_string(in); }},
    {"name", false, false, [](DaemonStateRecord& r, json::Input& in) { r.name = read_opt_string(in); }},
    {"started_at_unix", true, false,
     [](DaemonStateRecord& r, json::Input& in) { r.started_at_unix = json::read_u64(in); }},
    {"updated_at_unix", true, false,
     [](DaemonStateRecord& r, json::Input& in) { r.updated_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<DaemonStateStore>, 2> document_fields{{
    {"version", true, false, [](DaemonStateStore& d, json::Input& in) { d.version = json::read_u32(in); }},
    {"daemon", true, false,
     [](DaemonStateStore& d, json::Input& in) { d.daemon = deserialize_daemon_state_record(in); }},
}};

// Update states after which a start completes a switch to a new program.
bool follows_switch(std::string_view update_state) {
    return update_state == "restart_daemon" || update_state == "switching";
}

}  // namespace

DaemonStateStore default_daemon_state_store() {
    DaemonStateStore store;
    store.daemon.version = std::string(common::version);
    store.daemon.health = "starting";
    store.daemon.update_state = "idle";
    store.daemon.started_at_unix = store.daemon.updated_at_unix = common::unix_now_secs();
    return store;
}

DaemonStateRecord deserialize_daemon_state_record(json::Input& in) {
    return json::read_record(in, record_name, record_fields);
}

DaemonStateStore deserialize_daemon_state_store(std::string_view text) {
    json::TextReader reader(text);
    auto store = json::read_record(reader, document_name, document_fields);
    reader.end();
    return store;
}

std::string serialize_daemon_state_store(const DaemonStateStore& store) {
    const auto& r = store.daemon;
    StoreObject daemon = StoreObject::object();
    serialize_json_u32_field(daemon, "schema_version", r.schema_version);
    daemon["version"] = r.version;
    daemon["health"] = r.health;
    daemon["update_state"] = r.update_state;
    if (r.update) serialize_json_value_field(daemon, "update", r.update);
    put_present(daemon, "control_endpoint", r.control_endpoint);
    put_present(daemon, "name", r.name);
    serialize_json_u64_field(daemon, "started_at_unix", r.started_at_unix);
    serialize_json_u64_field(daemon, "updated_at_unix", r.updated_at_unix);
    StoreObject out = StoreObject::object();
    serialize_json_u32_field(out, "version", store.version);
    out["daemon"] = std::move(daemon);
    return common::with_context(msg::encode_state_failed, [&] { return store_text(out); });
}

void save_daemon_state_store(const std::filesystem::path& path, const DaemonStateStore& store) {
    common::write_file_atomic(path, serialize_daemon_state_store(store));
}

DaemonStateStore load_daemon_state_store(const std::filesystem::path& path) {
    return load_store_file(path, deserialize_daemon_state_store, default_daemon_state_store);
}

DaemonStateStoreFile open_daemon_state_store(std::filesystem::path path, DaemonStateStore store,
                                             asio::any_io_executor blocking) {
    return DaemonStateStoreFile(std::move(path), std::move(store), &save_daemon_state_store, std::move(blocking));
}

nlohmann::json daemon_state_record_json(const DaemonStateRecord& r) {
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = r.schema_version;
    out["version"] = r.version;
    out["health"] = r.health;
    out["update_state"] = r.update_state;
    if (r.update) out["update"] = *r.update;
    if (r.control_endpoint) out["control_endpoint"] = *r.control_endpoint;
    if (r.name) out["name"] = *r.name;
    out["started_at_unix"] = r.started_at_unix;
    out["updated_at_unix"] = r.updated_at_unix;
    return out;
}

asio::awaitable<nlohmann::json> daemon_state_snapshot(DaemonStateStoreFile& store) {
    const auto record = co_await store.read([](const DaemonStateStore& s) { return s.daemon; });
    co_return daemon_state_record_json(record);
}

asio::awaitable<nlohmann::json> record_daemon_update_state(DaemonStateStoreFile& store, DaemonUpdateStatus update) {
    auto change = [&](DaemonStateStore& s) {
        const auto now = common::unix_now_secs();
        nlohmann::json object = {
            {"state", update.status},
            {"source", common::or_null(update.source)},
            {"staged_path", common::or_null(update.staged_path)},
            {"staged_hash", common::or_null(update.staged_hash)},
            {"staged_version", common::or_null(update.staged_version)},
            {"switch_script", common::or_null(update.switch_script)},
            {"backup_path", common::or_null(update.backup_path)},
            {"last_error", common::or_null(update.last_error)},
            {"updated_at_unix", now},
        };
        s.version = 1;
        s.daemon.version = std::string(common::version);
        s.daemon.health = update.status == "failed" ? "degraded" : "healthy";
        s.daemon.update_state = update.status;
        s.daemon.updated_at_unix = now;
        s.daemon.update = object;
        return object;
    };
    co_return co_await store.change(change);
}

asio::awaitable<std::optional<std::string>> awaited_staged_hash(DaemonStateStoreFile& store) {
    co_return co_await store.read([](const DaemonStateStore& s) -> std::optional<std::string> {
        if (!follows_switch(s.daemon.update_state) || !s.daemon.update || !s.daemon.update->is_object())
            return std::nullopt;
        const auto found = s.daemon.update->find("staged_hash");
        if (found == s.daemon.update->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    });
}

asio::awaitable<SwitchOutcome> record_daemon_start(DaemonStateStoreFile& store, std::string control_endpoint,
                                                   std::string name, std::optional<std::string> running_hash) {
    auto change = [&](DaemonStateStore& s) {
        const auto now = common::unix_now_secs();
        s.version = 1;
        s.daemon.version = std::string(common::version);
        s.daemon.health = "healthy";
        auto outcome = SwitchOutcome::none;
        if (follows_switch(s.daemon.update_state)) {
            if (!s.daemon.update || !s.daemon.update->is_object()) s.daemon.update = nlohmann::json::object();
            auto& update = *s.daemon.update;
            const auto staged = update.find("staged_hash");
            const bool replaced = staged == update.end() || !staged->is_string() ||
                                  (running_hash && *staged == *running_hash);
            if (replaced) {
                s.daemon.update_state = "healthy";
                update["state"] = "healthy";
                update["message"] = msg::restarted_after_update;
                outcome = SwitchOutcome::completed;
            } else {
                s.daemon.update_state = "failed";
                s.daemon.health = "degraded";
                update["state"] = "failed";
                update["last_error"] = msg::restarted_without_staged;
                outcome = SwitchOutcome::not_replaced;
            }
            update["updated_at_unix"] = now;
        } else {
            s.daemon.update_state = "idle";
        }
        s.daemon.control_endpoint = std::move(control_endpoint);
        s.daemon.name = std::move(name);
        s.daemon.started_at_unix = s.daemon.updated_at_unix = now;
        return outcome;
    };
    co_return co_await store.change(change);
}

}  // namespace kestovarn::daemon
