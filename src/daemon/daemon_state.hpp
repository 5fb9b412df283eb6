// `daemon_state.json`: the daemon's record of itself (program version, health, self-update
// state and details, control endpoint, node name, start and change times), one per data
// directory. Read once at start, then changed only under the store's lock, each change
// followed by a rewrite of the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "daemon/file_store.hpp"

namespace kestovarn::daemon {

struct DaemonStateRecord {
    std::uint32_t schema_version = 1;      // never compared
    std::string version;                   // program version that last wrote the record
    std::string health;                    // "starting" (new store only), "healthy", "degraded"
    std::string update_state;              // "idle", "pending", "staged", ... (any text read)
    std::optional<nlohmann::json> update;  // the last self-update step, kept whole
    std::optional<std::string> control_endpoint;  // "unix://..." or "tcp://..."
    std::optional<std::string> name;
    std::uint64_t started_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const DaemonStateRecord&) const = default;
};

struct DaemonStateStore {
    std::uint32_t version = 1;  // kept as read
    DaemonStateRecord daemon;

    bool operator==(const DaemonStateStore&) const = default;
};

// Version 1; schema 1, this program's version, "starting", "idle", both times now.
DaemonStateStore default_daemon_state_store();
// Errors with line and column; only white space may follow.
DaemonStateStore deserialize_daemon_state_store(std::string_view text);
DaemonStateRecord deserialize_daemon_state_record(common::json::Input& in);
// The pretty text (`update`, `control_endpoint`, `name` only when present); throws
// "failed to encode daemon state store".
std::string serialize_daemon_state_store(const DaemonStateStore& store);
// Writes the file; the write error is thrown unchanged.
void save_daemon_state_store(const std::filesystem::path& path, const DaemonStateStore& store);
// Reads the file at start: the default when missing, quarantine and the default when it
// does not parse; a read failure or a refused quarantine throws.
DaemonStateStore load_daemon_state_store(const std::filesystem::path& path);

using DaemonStateStoreFile = StoreFile<DaemonStateStore>;
DaemonStateStoreFile open_daemon_state_store(std::filesystem::path path, DaemonStateStore store,
                                             asio::any_io_executor blocking);

// The record as a JSON value (keys sorted): `update`, `control_endpoint` and `name` only
// when present.
nlohmann::json daemon_state_record_json(const DaemonStateRecord& record);
asio::awaitable<nlohmann::json> daemon_state_snapshot(DaemonStateStoreFile& store);

// One self-update step.
struct DaemonUpdateStatus {
    std::string status;
    std::optional<std::string> source;
    std::optional<std::string> staged_path;
    std::optional<std::string> staged_hash;
    std::optional<std::string> staged_version;
    std::optional<std::string> switch_script;
    std::optional<std::string> backup_path;
    std::optional<std::string> last_error;
};

// Records the step ("degraded" exactly for status "failed") and saves; returns the stored
// `update` object (every optional key present, null when absent), or the save error.
asio::awaitable<nlohmann::json> record_daemon_update_state(DaemonStateStoreFile& store, DaemonUpdateStatus update);

// What a start found of a self-update that waited for it.
enum class SwitchOutcome { none, completed, not_replaced };

// The write of every daemon start: version 1, this program's version, "healthy", the
// endpoint and name, both times now. After "restart_daemon" or "switching" the update is
// "healthy" with "daemon restarted after staged update" in `update`, unless `update` names
// a `staged_hash` that differs from `running_hash` (the SHA-256 of the running program):
// then the switch did not happen, and state and `update.state` are "failed", health
// "degraded". Any other update state becomes "idle".
asio::awaitable<SwitchOutcome> record_daemon_start(DaemonStateStoreFile& store, std::string control_endpoint,
                                                   std::string name, std::optional<std::string> running_hash);

// The `staged_hash` of an update that waits for this start, when there is one.
asio::awaitable<std::optional<std::string>> awaited_staged_hash(DaemonStateStoreFile& store);

}  // namespace kestovarn::daemon
