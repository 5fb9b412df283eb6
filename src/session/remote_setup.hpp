// Remote setup of a proxy session over one SSH session: the SSH target, the artifact reads
// and writes under the VS Code server directory, the editor settings and server-env block,
// the Git proxy values (the remote program's admin intents, else a shell script), the status
// file, and the cleanup that teardown runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/helper.hpp"
#include "deploy/install_args.hpp"
#include "session/spec.hpp"
#include "ssh/session.hpp"

namespace kestovarn::session {

struct RemoteSetupOutcome {
    std::string desired_hash;
    std::string applied_hash;
    std::string remote_url;
    bool verified = false;
};

// The session's target request resolved against the configuration, the profile named by
// the target supplying its own target text.
deploy::InstallRemoteArgs remote_setup_ssh_target(const config::ConfigFile& config, const ProxySessionSpec& spec);

struct RemoteArtifactStep {
    std::string server_dir;
    std::string relative_path;
    std::string label;
    bool backup = false;
};

// The file's text ("" when missing). Throws "{label} failed" or "{label} returned non-UTF-8 content".
boost::asio::awaitable<std::string> read_remote_artifact(RemoteArtifactStep step, const ssh::SshSession& session);
boost::asio::awaitable<void> write_remote_artifact(RemoteArtifactStep step, std::string content,
                                                   const ssh::SshSession& session);

enum class AdminResult { applied, fallback_needed };
// Sends each intent to "kestovarn remote admin" on the remote PATH; the first that is not
// acknowledged ends the loop with fallback_needed. Throws only when an intent cannot be encoded.
boost::asio::awaitable<AdminResult> send_remote_admin_intent(std::vector<deploy::RemoteAdminIntent> intents,
                                                             std::string label, const ProxySessionSpec& spec,
                                                             const ssh::SshSession& session);
// Runs `script` with "sh -s". Throws "{label} failed to start" or "{label} failed with status ...".
boost::asio::awaitable<void> run_remote_setup_fallback_script(std::string label, std::string script,
                                                              const ProxySessionSpec& spec,
                                                              const ssh::SshSession& session);

// The plan input of a session, its plan and the plan's hash (throws when the digest fails).
nlohmann::json remote_setup_plan(const ProxySessionSpec& spec, const std::string& remote_url,
                                 const std::optional<nlohmann::json>& route_status);
std::string plan_hash(const nlohmann::json& plan);

// Every file is read before any is written: a settings.json that is not blank and not a JSONC
// object fails the run with nothing changed. Before the first change on the host and server
// directory, the user's own proxy values are recorded beside the status file (values equal to
// one of `session_urls`, or to `remote_url`, are a session's and not recorded); a part
// already recorded is kept as it is.
boost::asio::awaitable<RemoteSetupOutcome> apply_remote_setup(config::ConfigFile config, ProxySessionSpec spec,
                                                              std::string remote_url,
                                                              std::optional<nlohmann::json> route_status,
                                                              std::vector<std::string> session_urls);

// Teardown's remote part. Only values equal to `remote_url`, the session's own, are touched:
// the editor settings and the Git values get the recorded user's values back (none recorded:
// removed), the user's recorded server-env lines are put back when gone, the status file and
// server-env block go, and with `last_on_host` the record too. Throws the first failing
// step's error; a settings.json that does not parse is left as it is.
boost::asio::awaitable<void> clean_remote_setup(config::ConfigFile config, ProxySessionSpec spec, std::string remote_url,
                                                bool last_on_host);

}  // namespace kestovarn::session
