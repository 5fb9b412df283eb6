// Version and feature compatibility of a remote node (from its descriptor) with this
// build: three checks, the missing and common features, and the verdict. Callers that
// add checks of their own recompute the verdict with compatibility_verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::protocol {

struct CompatibilityReport {
    std::vector<nlohmann::json> checks;  // control API, peer data protocol, features
    std::vector<std::string> missing_features;  // local order
    std::vector<std::string> common_features;   // local order
    bool compatible = false;
};

CompatibilityReport peer_compatibility_report(std::uint16_t local_control_api,
                                              std::optional<std::uint16_t> remote_control_api,
                                              std::uint16_t local_peer_protocol,
                                              std::optional<std::uint16_t> remote_peer_protocol,
                                              const std::vector<std::string>& local_features,
                                              const std::vector<std::string>& remote_features);

// True when no check has "severity" "error".
bool compatibility_verdict(const std::vector<nlohmann::json>& checks);

}  // namespace kestovarn::protocol
