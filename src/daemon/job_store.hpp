// The job model and `jobs.json`: long operations of the daemon (proxy sessions, remote
// peers, self-update) are jobs whose owners move their records through the record
// functions below and store each step with JobStore::put, which appends an event, prunes
// and rewrites the whole file. Clients read records and events back as copies.
#pragma once

#include <cstddef>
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

constexpr std::size_t job_event_limit = 256;    // events kept for all jobs together
constexpr std::size_t terminal_job_limit = 64;  // jobs in a terminal state kept after a put
constexpr std::uint8_t job_progress_max = 100;  // percent

enum class JobState : std::uint8_t { queued, running, waiting_retry, healthy, failed, cancelled };

enum class JobPhase : std::uint8_t {
    queued, reconciling, resolve_target, validate_local_proxy, select_remote_port, ensure_local_proxy,
    ensure_peer, inspect_peer_descriptor, dependency_check, stage_remote_peer, write_peer_config,
    install_peer_service, start_peer_service, peer_health_probe, record_peer, ensure_transport, plan_route,
    start_route, wait_route_ready, verify_remote_port, apply_remote_settings, health_monitoring, stage_update,
    verify_update, switch_binary, restart_daemon, rollback, healthy, failed, cancelled,
};

// "healthy", "failed" and "cancelled" are terminal; only terminal jobs are pruned.
bool is_terminal(JobState state);
std::string_view job_state_text(JobState state);
std::string_view job_phase_text(JobPhase phase);
nlohmann::json to_json_value(JobState state);
nlohmann::json to_json_value(JobPhase phase);
// Exactly the written words (or a one-key object of the word and null).
JobState read_job_state(common::json::Input& in);
JobPhase read_job_phase(common::json::Input& in);

struct DaemonJobRecord {
    std::string id;    // unique in the store, chosen by the owner
    std::string kind;  // snake_case word chosen by the owner
    JobState state = JobState::queued;
    JobPhase phase = JobPhase::queued;
    std::uint8_t progress = 0;  // percent
    std::optional<std::string> blocker;
    std::optional<std::string> next_action;
    std::optional<RepairAction> repair_action;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint32_t recovery_attempts = 0;
    std::optional<std::string> target;
    std::optional<std::string> workspace_id;
    std::optional<std::string> route_id;
    std::optional<std::string> remote_url;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const DaemonJobRecord&) const = default;

    // A queued record stamped now (both times).
    static DaemonJobRecord create(std::string id, std::string_view kind);

    // The record functions: each returns the changed record, so calls chain.
    // State and phase; progress capped at 100; now. "failed" keeps `last_error` and drops
    // `retry_after_ms`; other states drop `last_error`, and `retry_after_ms` unless
    // "waiting_retry".
    DaemonJobRecord set_progress(JobState state, JobPhase phase, std::uint8_t progress) &&;
    DaemonJobRecord set_progress(JobState state, JobPhase phase, std::uint8_t progress) const&;
    // Sets `next_action` only (timestamps untouched).
    DaemonJobRecord with_next_action(std::string_view next_action) &&;
    DaemonJobRecord with_next_action(std::string_view next_action) const&;
    // "failed"/"failed"/100 with the error; the blocker and the catalogue's action for it.
    DaemonJobRecord mark_failed(std::string error, std::optional<std::string> blocker) &&;
    DaemonJobRecord mark_failed(std::string error, std::optional<std::string> blocker) const&;

    // The record as a JSON value (keys sorted) with the file's keys and omissions; when the
    // repair action cannot be encoded, an object of `id`, `kind`, "failed", "failed" and
    // `last_error` "failed to encode job record".
    nlohmann::json serialize() const;

    static DaemonJobRecord read(common::json::Input& in);
};

struct DaemonJobEvent {
    std::string job_id;
    JobState state = JobState::queued;
    JobPhase phase = JobPhase::queued;
    std::string message;
    std::uint64_t created_at_unix = 0;

    bool operator==(const DaemonJobEvent&) const = default;

    static DaemonJobEvent read(common::json::Input& in);
};

// The document of `jobs.json`.
struct JobStoreDocument {
    std::uint32_t version = 1;                       // kept as read, never compared
    std::map<std::string, DaemonJobRecord> jobs;     // by id, ascending byte order
    std::vector<DaemonJobEvent> events;              // oldest first

    bool operator==(const JobStoreDocument&) const = default;
};

// The reader of `jobs.json` (errors with line and column; only white space may follow).
JobStoreDocument deserialize_job_store(std::string_view text);
// The pretty text; throws "failed to encode daemon job store".
std::string serialize_job_store(const JobStoreDocument& document);
// Writes the file; throws "failed to save daemon job store {path}" around the write error.
void save_job_store(const std::filesystem::path& path, const JobStoreDocument& document);

// Reads `jobs.json` at daemon start; never fails. Missing: the empty store, silently.
// Unreadable (not UTF-8 included): a warning and the empty store. Not parsable: a warning,
// the file set aside as "jobs.json.corrupt-{secs}" (a refused rename only joins the
// warning) and the empty store.
JobStoreDocument load_job_store(const std::filesystem::path& path);

class JobStore {
public:
    JobStore(std::filesystem::path path, JobStoreDocument document, asio::any_io_executor blocking);
    // load_job_store and the store around it.
    static JobStore load(std::filesystem::path path, asio::any_io_executor blocking);

    const std::filesystem::path& path() const { return file_.path(); }

    // Inserts the record (replacing one with its id), appends an event with `message` and
    // now, trims the events to the 256 newest, prunes terminal jobs to the 64 most recently
    // updated (smaller id first among equal times), and saves. Returns the record, or the
    // save error with the change kept in memory.
    asio::awaitable<DaemonJobRecord> put(DaemonJobRecord record, std::string message);
    asio::awaitable<std::optional<DaemonJobRecord>> get(std::string id);
    // All records in ascending id order.
    asio::awaitable<std::vector<DaemonJobRecord>> list();
    // The events of one job (all of them when none is given), oldest first.
    asio::awaitable<std::vector<DaemonJobEvent>> events(std::optional<std::string> job_id);

private:
    StoreFile<JobStoreDocument> file_;
};

}  // namespace kestovarn::daemon
