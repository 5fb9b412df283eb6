// What this node recorded about a peer against what the peer reports: the local view
// (peer record, profile, credentials of one alias) and the remote view (a fetched
// descriptor), the live version check, the field-by-field diff and the dry-run reconcile
// plan. Nothing here writes, and no token value ever stands in a view, diff or plan.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/descriptor.hpp"

namespace kestovarn::peers {

nlohmann::json local_peer_view(const std::string& alias, const config::PeerRecord* record,
                               const config::ProxyProfile* profile);
nlohmann::json remote_peer_view(const deploy::RemoteDescriptorFetch& fetched);

// The version check of a just fetched descriptor.
nlohmann::json check_peer_version(const std::string& alias, const deploy::RemoteDescriptorFetch& fetched);

// `peer_diff`'s document: every compared place where the local records of `alias` and
// the peer disagree, each with the command that repairs it.
nlohmann::json diff_peer_descriptor(const std::string& alias, const config::ConfigFile& config,
                                    const deploy::RemoteDescriptorFetch& fetched);

// `peer_reconcile`'s document: classified issues, their repair commands, the diff, the
// version check and whether a running daemon would have to be adopted.
nlohmann::json plan_peer_reconcile(const std::string& alias, const config::ConfigFile& config,
                                   const deploy::RemoteDescriptorFetch& fetched);

}  // namespace kestovarn::peers
