// The executor through which the lifecycle workflow runner acts on the local daemon's
// unit: it stages the program binary and performs the service-control actions (install,
// start, stop, status, uninstall) with systemd, taking everything from the options.
#pragma once

#include "deploy/lifecycle.hpp"
#include "service/options.hpp"

namespace kestovarn::service {

class ServiceExecutorAdapter final : public deploy::LifecycleExecutor {
public:
    explicit ServiceExecutorAdapter(const LocalServiceOptions& options) : options_(options) {}

    // The local daemon's plan has no command or artifact steps.
    boost::asio::awaitable<deploy::LifecycleCommandOutput> run_command(std::string command,
                                                                       std::optional<std::string> stdin_text) override;
    boost::asio::awaitable<void> write_artifact(std::string target, std::string contents) override;

    // Copies the program to the installed path through a sibling temporary file (mode
    // 0755) renamed over it, so the file a running service executes is never rewritten.
    boost::asio::awaitable<void> stage_binary(std::string source, std::string destination) override;
    // Failures come back as status 1 with the whole error chain in stderr.
    boost::asio::awaitable<deploy::LifecycleCommandOutput> service_control(std::string service,
                                                                           deploy::ServiceControlAction action) override;

private:
    const LocalServiceOptions& options_;
};

// Stages the binary as the executor does (blocking).
void stage_service_binary(const LocalServiceOptions& options);
// Performs one service-control action (blocking); throws on failure.
std::string perform_service_control(const LocalServiceOptions& options, deploy::ServiceControlAction action);

// A root-run unit must not run a file another user can change: the program and its
// directory must be owned by root and not group- or world-writable. Throws otherwise.
void check_root_service_program(const std::filesystem::path& program);

// USER, else USERNAME, else the effective user's account name, else "unknown".
std::string linger_user_name();

}  // namespace kestovarn::service
