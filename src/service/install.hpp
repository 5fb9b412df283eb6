// Install with rollback: config.toml is snapshotted byte for byte, the daemon defaults are
// saved, the lifecycle workflow runs through the service executor, and a failed run puts
// the file back exactly as it was (or removes it when there was none).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "deploy/lifecycle.hpp"
#include "service/options.hpp"

namespace kestovarn::service {

struct SnapshotAbsent {};
using ConfigSnapshot = std::variant<SnapshotAbsent, std::string>;

void restore_config_snapshot(const std::filesystem::path& path, const ConfigSnapshot& snapshot);

// Runs the lifecycle workflow of `options.action` through the service executor; throws
// the workflow's error.
boost::asio::awaitable<void> run_service_lifecycle_workflow(const LocalServiceOptions& options,
                                                            deploy::LifecycleOperation operation);

boost::asio::awaitable<void> install_service_with_rollback(const LocalServiceOptions& options);

}  // namespace kestovarn::service
