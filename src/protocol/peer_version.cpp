#include "protocol/peer_version.hpp"

#include "common/decimal.hpp"
#include "common/or_null.hpp"
#include "common/version.hpp"
#include "protocol/compatibility.hpp"
#include "protocol/transport_protocol.hpp"

namespace kestovarn::protocol {

std::optional<std::vector<std::uint64_t>> parse_binary_version(std::string_view text) {
    auto head = text.substr(0, text.find('-'));
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        auto dot = head.find('.', start);
        auto piece = head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto number = common::read_decimal(piece, {.plus = common::LeadingPlus::accepted});
        if (!number) return std::nullopt;
        numbers.push_back(number.value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

VersionOrder compare_binary_versions(std::string_view local, std::string_view remote) {
    auto l = parse_binary_version(local);
    auto r = parse_binary_version(remote);
    if (!l || !r) return VersionOrder::NotComparable;
    for (std::size_t i = 0; i < l->size() && i < r->size(); ++i) {
        if ((*l)[i] > (*r)[i]) return VersionOrder::LocalNewer;
        if ((*l)[i] < (*r)[i]) return VersionOrder::LocalOlder;
    }
    if (l->size() == r->size()) return VersionOrder::Equal;
    return l->size() > r->size() ? VersionOrder::LocalNewer : VersionOrder::LocalOlder;
}

nlohmann::json binary_version_item(std::string_view local, const std::optional<std::string>& remote,
                                   VersionWording wording) {
    const bool saved = wording == VersionWording::SavedPeer;
    nlohmann::json item = {{"name", "binary_version"}, {"ok", true}, {"local", std::string(local)}};
    item["remote"] = common::or_null(remote);
    auto order = remote ? compare_binary_versions(local, *remote) : VersionOrder::NotComparable;
    switch (order) {
        case VersionOrder::NotComparable:
            item["severity"] = "warning";
            item["message"] = saved ? "binary version is not recorded or cannot be compared"
                                    : "binary version could not be compared";
            break;
        case VersionOrder::Equal:
            item["severity"] = "info";
            if (!saved) item["message"] = "local and remote binaries report the same package version";
            break;
        case VersionOrder::LocalNewer:
            item["severity"] = "warning";
            item["message"] = saved ? "saved peer binary is older; refresh or bootstrap the peer when changing protocols"
                                    : "remote binary is older; bootstrap with --force to align versions";
            break;
        case VersionOrder::LocalOlder:
            item["severity"] = "warning";
            item["message"] = saved ? "saved peer binary is newer; consider upgrading the local binary"
                                    : "remote binary is newer; consider upgrading the local binary";
            break;
    }
    return item;
}

CompatibilitySummary compatibility_summary(const PeerVersionFacts& facts, VersionWording wording) {
    auto report = peer_compatibility_report(facts.local_control_api_version, facts.remote_control_api_version,
                                            facts.local_peer_protocol_version, facts.remote_peer_protocol_version,
                                            facts.local_features, facts.remote_features);
    CompatibilitySummary summary;
    summary.checks = std::move(report.checks);
    summary.checks.push_back(binary_version_item(facts.local_version, facts.remote_version, wording));
    summary.missing_features = std::move(report.missing_features);
    summary.common_features = std::move(report.common_features);
    summary.compatible = compatibility_verdict(summary.checks);
    return summary;
}

PeerVersionFacts local_version_facts() {
    PeerVersionFacts facts;
    facts.local_version = std::string(common::version);
    facts.local_features = local_data_plane_features();
    facts.local_control_api_version = common::control_api_version;
    facts.local_peer_protocol_version = common::peer_data_protocol_version;
    return facts;
}

namespace {

using common::or_null;

std::string next_action_of(const PeerVersionFacts& f, const CompatibilitySummary& summary) {
    if (f.remote_control_api_version && *f.remote_control_api_version > f.local_control_api_version)
        return "upgrade-local";
    if (f.remote_peer_protocol_version && *f.remote_peer_protocol_version > f.local_peer_protocol_version)
        return "upgrade-local";
    if (!f.remote_control_api_version) return "peer-bootstrap --force";
    if (!f.remote_peer_protocol_version || *f.remote_peer_protocol_version < f.local_peer_protocol_version)
        return "peer-bootstrap --force";
    if (!summary.missing_features.empty()) return "peer-bootstrap --force";
    if (!f.remote_version) return "none";
    switch (compare_binary_versions(f.local_version, *f.remote_version)) {
        case VersionOrder::LocalOlder: return "upgrade-local";
        case VersionOrder::LocalNewer: return "peer-bootstrap --force";
        default: return "none";
    }
}

std::string status_of(const PeerVersionFacts& f, const CompatibilitySummary& summary, const std::string& next) {
    if (!summary.compatible) return "incompatible";
    if (!f.remote_version) return "compatible-version-unknown";
    auto order = compare_binary_versions(f.local_version, *f.remote_version);
    if (order == VersionOrder::Equal) return "compatible";
    if (order == VersionOrder::LocalNewer && next == "peer-bootstrap --force") return "compatible-upgrade-remote";
    if (order == VersionOrder::LocalOlder && next == "upgrade-local") return "compatible-upgrade-local";
    return "compatible-version-unknown";
}

}  // namespace

nlohmann::json peer_version_compatibility(PeerVersionCheckInput input) {
    const auto& f = input.facts;
    auto summary = compatibility_summary(f, VersionWording::Remote);
    auto next = next_action_of(f, summary);
    nlohmann::json record;
    record["kind"] = input.kind;
    record["alias"] = input.alias;
    if (input.ok) record["ok"] = *input.ok;
    if (input.target) record["target"] = *input.target;
    if (input.recorded) record["recorded"] = *input.recorded;
    if (input.fresh) record["fresh"] = *input.fresh;
    record["compatible"] = summary.compatible;
    record["status"] = status_of(f, summary, next);
    record["next_action"] = next;
    record["local"] = {{"version", f.local_version},
                       {"control_api_version", f.local_control_api_version},
                       {"peer_protocol_version", f.local_peer_protocol_version},
                       {"features", f.local_features}};
    record["remote"] = {{"version", or_null(f.remote_version)},
                        {"control_api_version", or_null(f.remote_control_api_version)},
                        {"peer_protocol_version", or_null(f.remote_peer_protocol_version)},
                        {"features", f.remote_features},
                        {"common_features", summary.common_features},
                        {"missing_features", summary.missing_features},
                        {"os", or_null(f.remote_os)},
                        {"arch", or_null(f.remote_arch)}};
    record["checks"] = summary.checks;
    return record;
}

}  // namespace kestovarn::protocol
