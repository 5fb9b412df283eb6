// Whether a peer node's program can work with this one: the compatibility summary (the
// protocol report plus a program-version item), the comparison of version texts, and the
// peer version record with its verdict and next step. Pure; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::protocol {

struct PeerVersionFacts {
    std::string local_version;
    std::vector<std::string> local_features;
    std::vector<std::string> remote_features;
    std::optional<std::string> remote_version;
    std::optional<std::string> remote_os;
    std::optional<std::string> remote_arch;
    std::optional<std::uint16_t> remote_control_api_version;
    std::optional<std::uint16_t> remote_peer_protocol_version;
    std::uint16_t local_control_api_version = 1;
    std::uint16_t local_peer_protocol_version = 1;
};

struct CompatibilitySummary {
    std::vector<nlohmann::json> checks;  // report items, then binary_version
    std::vector<std::string> missing_features;
    std::vector<std::string> common_features;
    bool compatible = false;
};

// Which side the binary_version messages speak of.
enum class VersionWording : std::uint8_t { Remote, SavedPeer };
enum class VersionOrder : std::uint8_t { Equal, LocalNewer, LocalOlder, NotComparable };

// The numbers before the first "-", split at "."; none when any piece is not a decimal
// number (an optional single "+" allowed) that fits 64 bits.
std::optional<std::vector<std::uint64_t>> parse_binary_version(std::string_view text);
VersionOrder compare_binary_versions(std::string_view local, std::string_view remote);
nlohmann::json binary_version_item(std::string_view local, const std::optional<std::string>& remote,
                                   VersionWording wording);
CompatibilitySummary compatibility_summary(const PeerVersionFacts& facts, VersionWording wording);

struct PeerVersionCheckInput {
    std::string kind;  // "peer_version_check" or "saved_peer_version_check"
    std::string alias;
    PeerVersionFacts facts;
    std::optional<std::string> target;
    std::optional<bool> ok;
    std::optional<bool> recorded;
    std::optional<bool> fresh;
};

// This program's own side of the facts (version, API and protocol numbers, features).
PeerVersionFacts local_version_facts();

// The record with `compatible`, `status`, `next_action`, `local`, `remote`, `checks`.
nlohmann::json peer_version_compatibility(PeerVersionCheckInput input);

}  // namespace kestovarn::protocol
