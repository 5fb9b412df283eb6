// `peers.json`: the daemon's last known status of each remote peer, one record per peer
// alias. The remote-peer jobs store whole records; status replies read them as JSON.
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

inline constexpr std::string_view peer_health_unknown = "unknown";

struct PeerStatusRecord {
    std::string target;
    std::string state;
    std::string health{peer_health_unknown};
    std::optional<std::string> version;
    std::optional<std::string> control_endpoint;
    std::optional<std::string> transport;
    std::vector<std::string> transport_protocols;
    std::optional<std::string> service_manager;
    std::optional<std::string> descriptor_hash;
    std::optional<nlohmann::json> install;
    std::optional<nlohmann::json> dependency_report;
    bool update_required = false;
    std::optional<std::string> blocker;
    std::optional<RepairAction> repair_action;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint32_t recovery_attempts = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const PeerStatusRecord&) const = default;

    // Keys sorted, the file's omissions.
    nlohmann::json to_json_value() const;
};

PeerStatusRecord deserialize_peer_status_record(common::json::Input& in);

struct PeerStore {
    std::uint32_t version = 1;                     // 1 after every upsert
    std::map<std::string, PeerStatusRecord> peers;  // by alias, ascending

    bool operator==(const PeerStore&) const = default;
};

// Errors with line and column; only white space may follow.
PeerStore deserialize_peer_store(std::string_view text);
// Throws "failed to encode daemon state store".
std::string serialize_peer_store(const PeerStore& store);
void save_peer_store(const std::filesystem::path& path, const PeerStore& store);
// Empty when missing; quarantine and empty when it does not parse; read failure throws.
PeerStore load_peer_store(const std::filesystem::path& path);

using PeerStoreFile = StoreFile<PeerStore>;
PeerStoreFile open_peer_store(std::filesystem::path path, PeerStore store, asio::any_io_executor blocking);

asio::awaitable<std::optional<PeerStatusRecord>> get_peer_status(PeerStoreFile& store, std::string alias);
// A JSON array of every record's to_json_value, in alias order.
asio::awaitable<nlohmann::json> peer_status_lookup(PeerStoreFile& store);
// Replaces the alias's record whole, sets the version to 1 and saves; throws the save error.
asio::awaitable<void> upsert_peer_status(PeerStoreFile& store, std::string alias, PeerStatusRecord record);

}  // namespace kestovarn::daemon
