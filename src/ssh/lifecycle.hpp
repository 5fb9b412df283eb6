// The lifecycle executor interface (the steps a lifecycle workflow hands to an executor)
// and SshExecutor, which carries them out on a remote host over one SSH session.
// Operations an executor does not provide fail with the interface's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ssh/channels.hpp"

namespace kestovarn::ssh {

enum class ServiceControlAction : std::uint8_t { install, start, stop, status, rollback };

std::string_view service_control_action_name(ServiceControlAction action);

// What a command-like step returns; the workflow runner judges the status.
struct LifecycleCommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t status = 0;
};

class LifecycleExecutor {
public:
    virtual ~LifecycleExecutor() = default;

    virtual boost::asio::awaitable<LifecycleCommandOutput> run_command(std::string command,
                                                                       std::optional<std::string> stdin_text) = 0;
    virtual boost::asio::awaitable<void> stage_binary(std::string source, std::string destination);
    virtual boost::asio::awaitable<void> write_artifact(std::string target, std::string contents) = 0;
    virtual boost::asio::awaitable<std::string> read_artifact(std::string target);
    virtual boost::asio::awaitable<void> probe_tcp(boost::asio::ip::tcp::endpoint address);
    virtual boost::asio::awaitable<LifecycleCommandOutput> service_control(std::string service,
                                                                           ServiceControlAction action);
};

// Borrows the session, which must outlive every operation in flight. With `posix` the
// commands are POSIX scripts, run under `sh` (ssh/posix_script.hpp); else (PowerShell lines)
// as the login shell reads them.
class SshExecutor final : public LifecycleExecutor {
public:
    SshExecutor(const SshSession& session, bool posix) : session_(session), posix_(posix) {}

    boost::asio::awaitable<LifecycleCommandOutput> run_command(std::string command,
                                                               std::optional<std::string> stdin_text) override;
    boost::asio::awaitable<void> write_artifact(std::string target, std::string contents) override;
    boost::asio::awaitable<std::string> read_artifact(std::string target) override;
    boost::asio::awaitable<void> probe_tcp(boost::asio::ip::tcp::endpoint address) override;

private:
    const SshSession& session_;
    bool posix_;
};


}  // namespace kestovarn::ssh
