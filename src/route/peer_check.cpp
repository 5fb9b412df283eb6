#include "route/peer_check.hpp"

#include "protocol/peer_version.hpp"

namespace kestovarn::route {

nlohmann::json check_saved_peer_version(const std::string& alias, const config::PeerRecord& record) {
    protocol::PeerVersionCheckInput input;
    input.kind = "saved_peer_version_check";
    input.alias = alias;
    input.facts = protocol::local_version_facts();
    input.facts.remote_version = record.version;
    input.facts.remote_control_api_version = record.control_api_version;
    input.facts.remote_peer_protocol_version = record.peer_protocol_version;
    input.facts.remote_features = record.features;
    input.facts.remote_os = record.os;
    input.facts.remote_arch = record.arch;
    input.recorded = true;
    input.fresh = false;
    return protocol::peer_version_compatibility(std::move(input));
}

nlohmann::json unrecorded_peer_check(const std::string& alias) {
    return nlohmann::json{
        {"kind", "saved_peer_version_check"},
        {"alias", alias},
        {"recorded", false},
        {"compatible", false},
        {"status", "unrecorded"},
        {"checks", nlohmann::json::array()},
        {"next_action", "peer-bootstrap"},
        {"message", "peer is not recorded locally; route start will try descriptor adoption then SSH bootstrap"}};
}

nlohmann::json route_peer_compatibility(const std::string& alias, const config::ConfigFile& config) {
    auto it = config.peers.find(alias);
    return it == config.peers.end() ? unrecorded_peer_check(alias) : check_saved_peer_version(alias, it->second);
}

}  // namespace kestovarn::route
