#include "daemon/peer_store.hpp"

#include <array>
#include <type_traits>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "daemon/messages.hpp"
#include "daemon/store_text.hpp"

namespace kestovarn::daemon {

namespace {

namespace json = common::json;
using Record = PeerStatusRecord;

constexpr std::string_view record_name = "PeerStatusRecord";
constexpr std::string_view document_name = "PeerStore";

const std::array<json::Field<Record>, 18> record_fields{{
    {"target", true, false, [](Record& r, json::Input& in) { r.target = json::read_string(in); }},
    {"state", true, false, [](Record& r, json::Input& in) { r.state = json::read_string(in); }},
    {"health", false, false, [](Record& r, json::Input& in) { r.health = json::read_string(in); }},
    {"version", false, false, [](Record& r, json::Input& in) { r.version = read_opt_string(in); }},
    {"control_endpoint", false, false, [](Record& r, json::Input& in) { r.control_endpoint = read_opt_string(in); }},
    {"transport", false, false, [](Record& r, json::Input& in) { r.transport = read_opt_string(in); }},
    {"transport_protocols", false, false,
     [](Record& r, json::Input& in) { r.transport_protocols = json::read_string_list(in); }},
    {"service_manager", false, false, [](Record& r, json::Input& in) { r.service_manager = read_opt_string(in); }},
    {"descriptor_hash", false, false, [](Record& r, json::Input& in) { r.descriptor_hash = read_opt_string(in); }},
    {"install", false, false, [](Record& r, json::Input& in) { r.install = read_opt_value(in); }},
    {"dependency_report", false, false, [](Record& r, json::Input& in) { r.dependency_report = read_opt_value(in); }},
    {"update_required", true, false, [](Record& r, json::Input& in) { r.update_required = json::read_bool(in); }},
    {"blocker", false, false, [](Record& r, json::Input& in) { r.blocker = read_opt_string(in); }},
    {"repair_action", false, false,
     [](Record& r, json::Input& in) { r.repair_action = deserialize_repair_action(in); }},
    {"last_error", false, false, [](Record& r, json::Input& in) { r.last_error = read_opt_string(in); }},
    {"retry_after_ms", false, false, [](Record& r, json::Input& in) { r.retry_after_ms = read_opt_u64(in); }},
    {"recovery_attempts", false, false,
     [](Record& r, json::Input& in) { r.recovery_attempts = json::read_u32(in); }},
    {"updated_at_unix", true, false, [](Record& r, json::Input& in) { r.updated_at_unix = json::read_u64(in); }},
}};

const std::array<json::Field<PeerStore>, 2> document_fields{{
    {"version", true, false, [](PeerStore& d, json::Input& in) { d.version = json::read_u32(in); }},
    {"peers", true, false,
     [](PeerStore& d, json::Input& in) {
         in.map(json::expect_map, [&](json::MapInput& m) {
             while (const auto key = m.next_key()) {
                 std::string alias(*key);
                 d.peers.insert_or_assign(std::move(alias), deserialize_peer_status_record(m.value()));
             }
         });
     }},
}};

// J: the text object (insertion order) or the JSON value (sorted keys).
template <class J>
J record_object(const Record& r) {
    J out = J::object();
    auto text = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) out[std::string(key)] = *v;
    };
    auto value = [&](std::string_view key, const std::optional<nlohmann::json>& v) {
        if (v) out[std::string(key)] = J(*v);
    };
    out["target"] = r.target;
    out["state"] = r.state;
    out["health"] = r.health;
    text("version", r.version);
    text("control_endpoint", r.control_endpoint);
    text("transport", r.transport);
    if (!r.transport_protocols.empty()) {
        common::json::value_map_put_string_list(out, "transport_protocols", r.transport_protocols);
    }
    text("service_manager", r.service_manager);
    text("descriptor_hash", r.descriptor_hash);
    value("install", r.install);
    value("dependency_report", r.dependency_report);
    out["update_required"] = r.update_required;
    text("blocker", r.blocker);
    if (r.repair_action) {
        if constexpr (std::is_same_v<J, StoreObject>) serialize_repair_action_field(out, r.repair_action);
        else out[std::string(repair_action_key)] = r.repair_action->to_json();
    }
    text("last_error", r.last_error);
    if (r.retry_after_ms) out["retry_after_ms"] = *r.retry_after_ms;
    if (r.recovery_attempts != 0) out["recovery_attempts"] = r.recovery_attempts;
    out["updated_at_unix"] = r.updated_at_unix;
    return out;
}

}  // namespace

nlohmann::json PeerStatusRecord::to_json_value() const { return record_object<nlohmann::json>(*this); }

PeerStatusRecord deserialize_peer_status_record(json::Input& in) {
    return json::read_record(in, record_name, record_fields);
}

PeerStore deserialize_peer_store(std::string_view text) {
    json::TextReader reader(text);
    auto store = json::read_record(reader, document_name, document_fields);
    reader.end();
    return store;
}

std::string serialize_peer_store(const PeerStore& store) {
    StoreObject out = StoreObject::object();
    serialize_json_u32_field(out, "version", store.version);
    StoreObject peers = StoreObject::object();
    for (const auto& [alias, record] : store.peers) peers[alias] = record_object<StoreObject>(record);
    out["peers"] = std::move(peers);
    return common::with_context(msg::encode_state_failed, [&] { return store_text(out); });
}

void save_peer_store(const std::filesystem::path& path, const PeerStore& store) {
    common::write_file_atomic(path, serialize_peer_store(store));
}

PeerStore load_peer_store(const std::filesystem::path& path) {
    return load_store_file(path, deserialize_peer_store, [] { return PeerStore{}; });
}

PeerStoreFile open_peer_store(std::filesystem::path path, PeerStore store, asio::any_io_executor blocking) {
    return PeerStoreFile(std::move(path), std::move(store), &save_peer_store, std::move(blocking));
}

asio::awaitable<std::optional<PeerStatusRecord>> get_peer_status(PeerStoreFile& store, std::string alias) {
    co_return co_await store.read([&](const PeerStore& s) -> std::optional<PeerStatusRecord> {
        const auto it = s.peers.find(alias);
        if (it == s.peers.end()) return std::nullopt;
        return it->second;
    });
}

asio::awaitable<nlohmann::json> peer_status_lookup(PeerStoreFile& store) {
    const auto peers = co_await store.read([](const PeerStore& s) { return s.peers; });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [alias, record] : peers) out.push_back(record.to_json_value());
    co_return out;
}

asio::awaitable<void> upsert_peer_status(PeerStoreFile& store, std::string alias, PeerStatusRecord record) {
    auto change = [&](PeerStore& s) {
        s.version = 1;
        s.peers.insert_or_assign(std::move(alias), std::move(record));
    };
    co_await store.change(change);
}

}  // namespace kestovarn::daemon
