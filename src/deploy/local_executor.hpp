// The lifecycle executor for steps on this machine: shell commands and atomic file
// writes. Every other step kind fails with the executor interface's defaults.
#pragma once

#include "deploy/lifecycle.hpp"

namespace kestovarn::deploy {

class LocalExecutor final : public LifecycleExecutor {
public:
    // "sh -c {command}" with empty stdin, waited for on the calling thread; a signal
    // counts as status 1. stdin is refused.
    boost::asio::awaitable<LifecycleCommandOutput> run_command(std::string command,
                                                               std::optional<std::string> stdin_text) override;
    // Through a sibling "{name}.{ext}.tmp" ("file" without extension), opened without
    // following links and mode 0600, renamed over `target`.
    boost::asio::awaitable<void> write_artifact(std::string target, std::string contents) override;
};

// The temporary sibling write_artifact writes first.
std::filesystem::path local_artifact_temp_path(const std::filesystem::path& path);

}  // namespace kestovarn::deploy
