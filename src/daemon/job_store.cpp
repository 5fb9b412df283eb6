#include "daemon/job_store.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "daemon/messages.hpp"
#include "daemon/store_text.hpp"

namespace kestovarn::daemon {

namespace {

namespace json = common::json;

const json::WordTable& state_words() {
    static const json::WordTable words{{"queued"}, {"running"}, {"waiting_retry"},
                                       {"healthy"}, {"failed"},  {"cancelled"}};
    return words;
}

const json::WordTable& phase_words() {
    static const json::WordTable words{
        {"queued"},          {"reconciling"},          {"resolve_target"},     {"validate_local_proxy"},
        {"select_remote_port"}, {"ensure_local_proxy"}, {"ensure_peer"},        {"inspect_peer_descriptor"},
        {"dependency_check"}, {"stage_remote_peer"},    {"write_peer_config"},  {"install_peer_service"},
        {"start_peer_service"}, {"peer_health_probe"},  {"record_peer"},        {"ensure_transport"},
        {"plan_route"},      {"start_route"},          {"wait_route_ready"},   {"verify_remote_port"},
        {"apply_remote_settings"}, {"health_monitoring"}, {"stage_update"},    {"verify_update"},
        {"switch_binary"},   {"restart_daemon"},       {"rollback"},           {"healthy"},
        {"failed"},          {"cancelled"}};
    return words;
}

constexpr std::string_view record_name = "DaemonJobRecord";
constexpr std::string_view event_name = "DaemonJobEvent";
constexpr std::string_view document_name = "JobStore";

std::uint8_t read_u8(json::Input& in) { return static_cast<std::uint8_t>(json::read_unsigned(in, 0xFF, "u8")); }

const std::array<json::Field<DaemonJobRecord>, 17> record_fields{{
    {"id", true, false, [](DaemonJobRecord& r, json::Input& in) { r.id = json::read_string(in); }},
    {"kind", true, false, [](DaemonJobRecord& r, json::Input& in) { r.kind = json::read_string(in); }},
    {"state", true, false, [](DaemonJobRecord& r, json::Input& in) { r.state = read_job_state(in); }},
    {"phase", true, false, [](DaemonJobRecord& r, json::Input& in) { r.phase = read_job_phase(in); }},
    {"progress", true, false, [](DaemonJobRecord& r, json::Input& in) { r.progress = read_u8(in); }},
    {"blocker", false, false, [](DaemonJobRecord& r, json::Input& in) { r.blocker = read_opt_string(in); }},
    {"next_action", false, false, [](DaemonJobRecord& r, json::Input& in) { r.next_action = read_opt_string(in); }},
    {"repair_action", false, false,
     [](DaemonJobRecord& r, json::Input& in) { r.repair_action = deserialize_repair_action(in); }},
    {"last_error", false, false, [](DaemonJobRecord& r, json::Input& in) { r.last_error = read_opt_string(in); }},
    {"retry_after_ms", false, false,
     [](DaemonJobRecord& r, json::Input& in) { r.retry_after_ms = read_opt_u64(in); }},
    {"recovery_attempts", false, false,
     [](DaemonJobRecord& r, json::Input& in) { r.recovery_attempts = json::read_u32(in); }},
    {"target", false, false, [](DaemonJobRecord& r, json::Input& in) { r.target = read_opt_string(in); }},
    {"workspace_id", false, false, [](DaemonJobRecord& r, json::Input& in) { r.workspace_id = read_opt_string(in); }},
    {"route_id", false, false, [](DaemonJobRecord& r, json::Input& in) { r.route_id = read_opt_string(in); }},
    {"remote_url", false, false, [](DaemonJobRecord& r, json::Input& in) { r.remote_url = read_opt_string(in); }},
    {"created_at_unix", true, false,
     [](DaemonJobRecord& r, json::Input& in) { r.created_at_unix = json::read_u64(in); }},
    {"updated_at_unix", true, false,
     [](DaemonJobRecord& r, json::Input& in) { r.updated_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<DaemonJobEvent>, 5> event_fields{{
    {"job_id", true, false, [](DaemonJobEvent& e, json::Input& in) { e.job_id = json::read_string(in); }},
    {"state", true, false, [](DaemonJobEvent& e, json::Input& in) { e.state = read_job_state(in); }},
    {"phase", true, false, [](DaemonJobEvent& e, json::Input& in) { e.phase = read_job_phase(in); }},
    {"message", true, false, [](DaemonJobEvent& e, json::Input& in) { e.message = json::read_string(in); }},
    {"created_at_unix", true, false,
     [](DaemonJobEvent& e, json::Input& in) { e.created_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<JobStoreDocument>, 3> document_fields{{
    {"version", true, false, [](JobStoreDocument& d, json::Input& in) { d.version = json::read_u32(in); }},
    {"jobs", true, false,
     [](JobStoreDocument& d, json::Input& in) {
         in.map(json::expect_map, [&](json::MapInput& m) {
             while (const auto key = m.next_key()) {
                 std::string id(*key);
                 d.jobs.insert_or_assign(std::move(id), DaemonJobRecord::read(m.value()));
             }
         });
     }},
    {"events", true, false,
     [](JobStoreDocument& d, json::Input& in) {
         in.sequence(json::expect_sequence, [&](json::SeqInput& seq) {
             while (json::Input* e = seq.next()) d.events.push_back(DaemonJobEvent::read(*e));
         });
     }},
}};

// The record's keys and omissions, in declaration order; J is the text object (insertion
// order) or the JSON value (sorted keys).
template <class J>
J record_object(const DaemonJobRecord& r) {
    J out = J::object();
    auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) out[std::string(key)] = *v;
    };
    out["id"] = r.id;
    out["kind"] = r.kind;
    out["state"] = std::string(job_state_text(r.state));
    out["phase"] = std::string(job_phase_text(r.phase));
    out["progress"] = r.progress;
    put("blocker", r.blocker);
    put("next_action", r.next_action);
    if (r.repair_action) {
        J action = J::object();
        r.repair_action->put_members(action);
        out[std::string(repair_action_key)] = std::move(action);
    }
    put("last_error", r.last_error);
    if (r.retry_after_ms) out["retry_after_ms"] = *r.retry_after_ms;
    if (r.recovery_attempts != 0) out["recovery_attempts"] = r.recovery_attempts;
    put("target", r.target);
    put("workspace_id", r.workspace_id);
    put("route_id", r.route_id);
    put("remote_url", r.remote_url);
    out["created_at_unix"] = r.created_at_unix;
    out["updated_at_unix"] = r.updated_at_unix;
    return out;
}

StoreObject event_object(const DaemonJobEvent& e) {
    StoreObject out = StoreObject::object();
    out["job_id"] = e.job_id;
    out["state"] = std::string(job_state_text(e.state));
    out["phase"] = std::string(job_phase_text(e.phase));
    out["message"] = e.message;
    serialize_json_u64_field(out, "created_at_unix", e.created_at_unix);
    return out;
}

// Keeps the 64 most recently updated terminal jobs; among equal times the smaller id goes first.
void prune(JobStoreDocument& doc) {
    std::vector<const DaemonJobRecord*> terminal;
    for (const auto& [id, record] : doc.jobs) {
        if (is_terminal(record.state)) terminal.push_back(&record);
    }
    if (terminal.size() <= terminal_job_limit) return;
    std::stable_sort(terminal.begin(), terminal.end(),
                     [](const auto* a, const auto* b) { return a->updated_at_unix < b->updated_at_unix; });
    std::vector<std::string> drop;
    for (std::size_t i = 0; i < terminal.size() - terminal_job_limit; ++i) drop.push_back(terminal[i]->id);
    for (const auto& id : drop) doc.jobs.erase(id);
}

}  // namespace

bool is_terminal(JobState state) { return state >= JobState::healthy; }
std::string_view job_state_text(JobState state) { return state_words().written(static_cast<std::size_t>(state)); }
std::string_view job_phase_text(JobPhase phase) { return phase_words().written(static_cast<std::size_t>(phase)); }
nlohmann::json to_json_value(JobState state) { return std::string(job_state_text(state)); }
nlohmann::json to_json_value(JobPhase phase) { return std::string(job_phase_text(phase)); }
JobState read_job_state(json::Input& in) { return static_cast<JobState>(in.word(state_words())); }
JobPhase read_job_phase(json::Input& in) { return static_cast<JobPhase>(in.word(phase_words())); }

DaemonJobRecord DaemonJobRecord::create(std::string id, std::string_view kind) {
    DaemonJobRecord r;
    r.id = std::move(id);
    r.kind = std::string(kind);
    r.created_at_unix = r.updated_at_unix = common::unix_now_secs();
    return r;
}

DaemonJobRecord DaemonJobRecord::set_progress(JobState new_state, JobPhase new_phase, std::uint8_t new_progress) && {
    state = new_state;
    phase = new_phase;
    progress = std::min(new_progress, job_progress_max);
    updated_at_unix = common::unix_now_secs();
    if (new_state == JobState::failed) {
        retry_after_ms.reset();
    } else {
        last_error.reset();
        if (new_state != JobState::waiting_retry) retry_after_ms.reset();
    }
    return std::move(*this);
}

DaemonJobRecord DaemonJobRecord::set_progress(JobState s, JobPhase p, std::uint8_t progress_) const& {
    return DaemonJobRecord(*this).set_progress(s, p, progress_);
}

DaemonJobRecord DaemonJobRecord::with_next_action(std::string_view text) && {
    next_action = std::string(text);
    return std::move(*this);
}

DaemonJobRecord DaemonJobRecord::with_next_action(std::string_view text) const& {
    return DaemonJobRecord(*this).with_next_action(text);
}

DaemonJobRecord DaemonJobRecord::mark_failed(std::string error, std::optional<std::string> new_blocker) && {
    state = JobState::failed;
    phase = JobPhase::failed;
    progress = job_progress_max;
    last_error = std::move(error);
    repair_action = new_blocker ? repair_actions_for_failure(*new_blocker) : std::nullopt;
    blocker = std::move(new_blocker);
    retry_after_ms.reset();
    updated_at_unix = common::unix_now_secs();
    return std::move(*this);
}

DaemonJobRecord DaemonJobRecord::mark_failed(std::string error, std::optional<std::string> new_blocker) const& {
    return DaemonJobRecord(*this).mark_failed(std::move(error), std::move(new_blocker));
}

nlohmann::json DaemonJobRecord::serialize() const {
    if (repair_action && !encodable(repair_action->to_json())) {
        return nlohmann::json{{"id", id},
                              {"kind", kind},
                              {"state", to_json_value(JobState::failed)},
                              {"phase", to_json_value(JobPhase::failed)},
                              {"last_error", msg::encode_job_record_failed}};
    }
    return record_object<nlohmann::json>(*this);
}

DaemonJobRecord DaemonJobRecord::read(json::Input& in) { return json::read_record(in, record_name, record_fields); }
DaemonJobEvent DaemonJobEvent::read(json::Input& in) { return json::read_record(in, event_name, event_fields); }

JobStoreDocument deserialize_job_store(std::string_view text) {
    json::TextReader reader(text);
    auto document = json::read_record(reader, document_name, document_fields);
    reader.end();
    return document;
}

std::string serialize_job_store(const JobStoreDocument& document) {
    StoreObject out = StoreObject::object();
    serialize_json_u32_field(out, "version", document.version);
    StoreObject jobs = StoreObject::object();
    for (const auto& [id, record] : document.jobs) jobs[id] = record_object<StoreObject>(record);
    out["jobs"] = std::move(jobs);
    StoreObject events = StoreObject::array();
    for (const auto& e : document.events) events.push_back(event_object(e));
    out["events"] = std::move(events);
    return common::with_context(msg::encode_jobs_failed, [&] { return store_text(out); });
}

void save_job_store(const std::filesystem::path& path, const JobStoreDocument& document) {
    const auto text = serialize_job_store(document);
    common::with_context(fmt::format(msg::save_jobs_failed, common::display_path(path)),
                         [&] { common::write_file_atomic(path, text); });
}

namespace {

// Set aside rather than left for the next put to overwrite: a file this build cannot read or
// parse (a flipped byte, a word it does not know after a downgrade) would otherwise cost the
// whole job history.
void set_aside_job_store(const std::filesystem::path& path, std::string_view failed, std::string_view kept,
                         const std::string& error) {
    const auto log = common::logger(std::string(msg::jobs_log));
    const auto shown = common::display_path(path);
    try {
        quarantine_corrupt_store(path);
    } catch (const std::exception& q) {
        log->warn(fmt::format(fmt::runtime(kept), shown, error, common::error_line(q)));
        return;
    }
    log->warn(fmt::format(fmt::runtime(failed), shown, error));
}

}  // namespace

JobStoreDocument load_job_store(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        text = read_store_text(path);
    } catch (const std::exception& e) {
        set_aside_job_store(path, msg::job_read_failed, msg::job_read_failed_kept, common::error_line(e));
        return {};
    }
    if (!text) return {};
    try {
        return deserialize_job_store(*text);
    } catch (const std::exception& e) {
        set_aside_job_store(path, msg::job_parse_failed, msg::job_parse_failed_kept, common::error_line(e));
    }
    return {};
}

JobStore::JobStore(std::filesystem::path path, JobStoreDocument document, asio::any_io_executor blocking)
    : file_(std::move(path), std::move(document), &save_job_store, std::move(blocking)) {}

JobStore JobStore::load(std::filesystem::path path, asio::any_io_executor blocking) {
    auto document = load_job_store(path);
    return JobStore(std::move(path), std::move(document), std::move(blocking));
}

asio::awaitable<DaemonJobRecord> JobStore::put(DaemonJobRecord record, std::string message) {
    auto change = [&](JobStoreDocument& doc) {
        doc.jobs.insert_or_assign(record.id, record);
        doc.events.push_back({record.id, record.state, record.phase, std::move(message), common::unix_now_secs()});
        if (doc.events.size() > job_event_limit) {
            doc.events.erase(doc.events.begin(),
                             doc.events.begin() + static_cast<std::ptrdiff_t>(doc.events.size() - job_event_limit));
        }
        prune(doc);
    };
    co_await file_.change(change);
    co_return record;
}

asio::awaitable<std::optional<DaemonJobRecord>> JobStore::get(std::string id) {
    co_return co_await file_.read([&](const JobStoreDocument& doc) -> std::optional<DaemonJobRecord> {
        const auto it = doc.jobs.find(id);
        if (it == doc.jobs.end()) return std::nullopt;
        return it->second;
    });
}

asio::awaitable<std::vector<DaemonJobRecord>> JobStore::list() {
    co_return co_await file_.read([](const JobStoreDocument& doc) {
        std::vector<DaemonJobRecord> out;
        out.reserve(doc.jobs.size());
        for (const auto& [id, record] : doc.jobs) out.push_back(record);
        return out;
    });
}

asio::awaitable<std::vector<DaemonJobEvent>> JobStore::events(std::optional<std::string> job_id) {
    co_return co_await file_.read([&](const JobStoreDocument& doc) {
        std::vector<DaemonJobEvent> out;
        for (const auto& e : doc.events) {
            if (!job_id || e.job_id == *job_id) out.push_back(e);
        }
        return out;
    });
}

}  // namespace kestovarn::daemon
