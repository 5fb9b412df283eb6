#include "protocol/compatibility.hpp"

#include <set>
#include <string_view>

namespace kestovarn::protocol {
namespace {

using nlohmann::json;

struct CheckMessages {
    std::string_view absent, newer, older, ok;
};

// Every report message, in one place. The control API accepts older remotes.
constexpr CheckMessages control_api_messages = {
    "remote descriptor does not advertise a control API version",
    "remote control API is newer than this binary supports",
    "remote control API is supported",
    "remote control API is supported",
};
constexpr CheckMessages peer_protocol_messages = {
    "remote descriptor does not advertise a peer data protocol version",
    "remote peer data protocol is newer than this binary supports",
    "remote peer data protocol is older than this binary requires",
    "remote peer data protocol matches",
};
constexpr std::string_view features_ok = "remote advertises all locally required data-plane features";
constexpr std::string_view features_missing = "remote is missing required data-plane features";

json check(std::string_view name, bool ok, json local, json remote, std::string_view message) {
    return json{{"name", name},       {"ok", ok},
                {"local", std::move(local)}, {"remote", std::move(remote)},
                {"severity", ok ? "info" : "error"}, {"message", message}};
}

json version_check(std::string_view name, std::uint16_t local, std::optional<std::uint16_t> remote,
                   bool older_ok, const CheckMessages& m) {
    if (!remote) return check(name, false, local, nullptr, m.absent);
    if (*remote > local) return check(name, false, local, *remote, m.newer);
    if (*remote < local && !older_ok) return check(name, false, local, *remote, m.older);
    return check(name, true, local, *remote, m.ok);
}

}  // namespace

bool compatibility_verdict(const std::vector<json>& checks) {
    for (const auto& c : checks) {
        if (c.value("severity", "") == "error") return false;
    }
    return true;
}

CompatibilityReport peer_compatibility_report(std::uint16_t local_control_api,
                                              std::optional<std::uint16_t> remote_control_api,
                                              std::uint16_t local_peer_protocol,
                                              std::optional<std::uint16_t> remote_peer_protocol,
                                              const std::vector<std::string>& local_features,
                                              const std::vector<std::string>& remote_features) {
    CompatibilityReport report;
    report.checks.push_back(version_check("control_api_version", local_control_api, remote_control_api,
                                          true, control_api_messages));
    report.checks.push_back(version_check("peer_protocol_version", local_peer_protocol,
                                          remote_peer_protocol, false, peer_protocol_messages));

    const std::set<std::string_view> remote(remote_features.begin(), remote_features.end());
    for (const auto& name : local_features) {
        (remote.contains(name) ? report.common_features : report.missing_features).push_back(name);
    }
    const bool ok = report.missing_features.empty();
    json features = check("features", ok, local_features, remote_features, ok ? features_ok : features_missing);
    if (!ok) features["missing"] = report.missing_features;
    report.checks.push_back(std::move(features));

    report.compatible = compatibility_verdict(report.checks);
    return report;
}

}  // namespace kestovarn::protocol
