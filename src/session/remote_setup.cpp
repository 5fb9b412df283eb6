#include "session/remote_setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/text.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/ssh_target.hpp"
#include "peers/session_target.hpp"
#include "protocol/frame.hpp"
#include "session/jsonc.hpp"
#include "session/messages.hpp"
#include "session/remote_setup_plan.hpp"
#include "session/scripts.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;

namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon::remote_setup">(); }

constexpr std::string_view admin_command = "kestovarn remote admin";
constexpr std::string_view fallback_class = "fallback_provider";

std::string session_fields(const ProxySessionSpec& spec) {
    return fmt::format("job_id={} session_id={} route_id={} peer={}", daemon::proxy_session_key(spec),
                       daemon::proxy_session_id(spec), daemon::proxy_session_route_id(spec), spec.target);
}

std::optional<std::string> string_member(const std::optional<nlohmann::json>& v, const char* key) {
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

RemoteArtifactStep settings_step(std::string server_dir, bool write) {
    return {std::move(server_dir), std::string(settings_relative_path),
            std::string(write ? msg::label_write_settings : msg::label_read_settings), write};
}

std::vector<deploy::RemoteAdminIntent> git_apply_intents(const ProxySessionSpec& spec, const std::string& url) {
    std::vector<deploy::RemoteAdminIntent> intents;
    const auto& p = spec.apply_policy;
    if (p.git_global) intents.push_back(deploy::admin::GitApply{"~/.gitconfig", std::nullopt, url, url});
    if (p.git_workspace)
        for (const auto& w : spec.workspace_paths) intents.push_back(deploy::admin::GitApply{std::nullopt, w, url, url});
    return intents;
}

}  // namespace

deploy::InstallRemoteArgs remote_setup_ssh_target(const config::ConfigFile& config, const ProxySessionSpec& spec) {
    auto target = peers::session_target_request(&config, spec);
    config::resolve_target_settings(config, target, spec.target);
    if (auto it = config.profiles.find(spec.target); it != config.profiles.end())
        target.target = it->second.target.value_or(spec.target);
    return target;
}

namespace {

// The read command's output; throws the lifecycle read errors.
asio::awaitable<ssh::CommandOutput> run_read_command(std::string command, const ssh::SshSession& session) {
    std::exception_ptr failure;
    ssh::CommandOutput out;
    try {
        out = co_await ssh::run_posix_script(session, std::move(command));
    } catch (const std::exception& e) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            throw common::Error(fmt::format(fmt::runtime(msg::artifact_read_failed), common::error_line(e)));
        }
    }
    if (out.exit_status != 0)
        throw common::Error(fmt::format(fmt::runtime(msg::artifact_read_status), out.exit_status,
                                        common::trim_ascii_space(out.stderr_text)));
    co_return out;
}

// `script` run by `sh`; a failure to run it at all reads "{label} failed to start".
asio::awaitable<ssh::CommandOutput> run_shell_script(std::string script, std::string label,
                                                     const ssh::SshSession& session) {
    try {
        co_return co_await ssh::run_posix_script(session, std::move(script));
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg::script_start_failed), label));
    }
}

}  // namespace

asio::awaitable<std::string> read_remote_artifact(RemoteArtifactStep step, const ssh::SshSession& session) {
    auto command = read_artifact_command(step.server_dir, step.relative_path);
    std::exception_ptr failure;
    ssh::CommandOutput out;
    try {
        out = co_await run_read_command(std::move(command), session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            common::rethrow_with_context(fmt::format(fmt::runtime(msg::step_failed), step.label));
        }
    }
    if (!common::is_valid_utf8(out.stdout_text)) throw common::Error(fmt::format(fmt::runtime(msg::step_non_utf8), step.label));
    co_return out.stdout_text;
}

asio::awaitable<void> write_remote_artifact(RemoteArtifactStep step, std::string content, const ssh::SshSession& session) {
    auto command = write_artifact_command(step.server_dir, step.relative_path, step.backup, content);
    std::exception_ptr failure;
    ssh::CommandOutput out;
    try {
        out = co_await ssh::run_posix_script(session, std::move(command), std::move(content));
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (failure) std::rethrow_exception(failure);
        // The exit status counts: a write the remote shell refused is a failed write.
        if (out.exit_status != 0)
            throw common::Error(fmt::format("remote command exited with status {}: {}", out.exit_status,
                                            common::trim_ascii_space(out.stderr_text)));
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg::step_failed), step.label));
    }
}

asio::awaitable<AdminResult> send_remote_admin_intent(std::vector<deploy::RemoteAdminIntent> intents, std::string label,
                                                      const ProxySessionSpec& spec, const ssh::SshSession& session) {
    for (const auto& intent : intents) {
        std::string request;
        try {
            request = deploy::serialize_remote_admin_intent(intent);
        } catch (...) {
            common::rethrow_with_context(std::string(msg::encode_intent_failed));
        }
        const auto fields = session_fields(spec) + " execution_backend=remote_shell_bootstrap fallback_used=true";
        ssh::CommandOutput out;
        std::string run_error;
        try {
            out = co_await ssh::run_posix_script(session, std::string(admin_command), request);
        } catch (const std::exception& e) {
            run_error = common::error_line(e);
        }
        if (!run_error.empty()) {
            log()->info("{} {} error={}", fmt::format(fmt::runtime(msg::helper_unavailable), label), fields, run_error);
            co_return AdminResult::fallback_needed;
        }
        if (out.exit_status != 0) {
            log()->info("{} {} status={} stderr={}", fmt::format(fmt::runtime(msg::helper_failed), label), fields,
                        out.exit_status, common::trim_ascii_space(out.stderr_text));
            co_return AdminResult::fallback_needed;
        }
        auto reply = nlohmann::json::parse(out.stdout_text, nullptr, false);
        if (reply.is_discarded()) {
            log()->info("{} {} error=not JSON", fmt::format(fmt::runtime(msg::helper_invalid_json), label), fields);
            co_return AdminResult::fallback_needed;
        }
        if (!reply.is_object() || reply.value("ok", nlohmann::json()) != true) {
            const auto error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                                   ? reply["error"].get<std::string>()
                                   : std::string("unknown error");
            log()->info("{} {} error={}", fmt::format(fmt::runtime(msg::helper_reported_failure), label), fields, error);
            co_return AdminResult::fallback_needed;
        }
    }
    co_return AdminResult::applied;
}

asio::awaitable<void> run_remote_setup_fallback_script(std::string label, std::string script,
                                                       const ProxySessionSpec& spec, const ssh::SshSession& session) {
    const auto reason = fmt::format(fmt::runtime(msg::fallback_reason), label);
    const auto out = co_await run_shell_script(std::move(script), label, session);
    if (out.exit_status != 0)
        throw common::Error(script_failure_message(label, out.exit_status, fallback_class, out.stderr_text, out.stdout_text));
    const nlohmann::json record = {{"class", fallback_class},
                                   {"execution_backend", "remote_shell_bootstrap"},
                                   {"fallback_used", true},
                                   {"reason", reason}};
    log()->info("{} {} label={} class={} execution_backend=remote_shell_bootstrap fallback_used=true external_action={}",
                msg::fallback_completed, session_fields(spec), label, fallback_class, record.dump());
}

nlohmann::json remote_setup_plan(const ProxySessionSpec& spec, const std::string& remote_url,
                                 const std::optional<nlohmann::json>& route_status) {
    const auto& p = spec.apply_policy;
    RemoteSetupPlanInput in;
    in.target = spec.target;
    in.workspace_id = spec.workspace_id.value_or(spec.target);
    in.workspace_paths = spec.workspace_paths;
    in.proxy_url = remote_url;
    in.bind_host = spec.remote_bind.to_string();
    in.port = proxy_url_port(remote_url, spec.remote_port_policy.preferred);
    in.connect_mode = std::string(records::word_of(spec.connect_mode));
    in.route_id = daemon::proxy_session_route_id(spec);
    in.job_id = daemon::proxy_session_key(spec);
    in.local_proxy_url = without_userinfo(spec.local_proxy);
    in.server_dir = p.server_dir;
    in.no_proxy = p.no_proxy;
    in.proxy_support = p.proxy_support;
    in.route_owner = string_member(route_status, "owner");
    in.selected_transport = string_member(route_status, "selected_transport");
    in.fallback_reason = string_member(route_status, "fallback_reason");
    in.terminal_env = p.terminal_env;
    return build_remote_setup_plan(in);
}

std::string plan_hash(const nlohmann::json& plan) {
    auto hex = common::sha256_hex(plan.dump());
    // No hash is better than a made-up one: the run ends before anything is written.
    if (!hex) throw common::Error(std::string(msg::plan_hash_failed));
    return std::move(*hex);
}

namespace {

RemoteArtifactStep own_values_step(const std::string& server_dir, bool write) {
    return {server_dir, std::string(own_values_relative_path),
            std::string(write ? msg::label_write_own_values : msg::label_read_own_values), false};
}

std::string remote_file_name(const std::string& server_dir, std::string_view relative_path) {
    return fmt::format("~/{}/{}", server_dir, relative_path);
}

// The record of the user's own values ({} when there is none). Throws when it does not parse.
asio::awaitable<nlohmann::json> read_own_values(const std::string& server_dir, const ssh::SshSession& session) {
    auto step = own_values_step(server_dir, false);
    const auto text = co_await read_remote_artifact(std::move(step), session);
    if (common::trim_ascii_space(text).empty()) co_return nlohmann::json::object();
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object())
        throw common::Error(fmt::format(fmt::runtime(msg::own_values_unreadable),
                                        remote_file_name(server_dir, own_values_relative_path)));
    co_return value;
}

// The settings text checked: a text that is neither blank nor a JSONC object is never written.
void check_settings(std::string_view text, const std::string& server_dir) {
    try {
        check_jsonc_object(text);
    } catch (const std::exception& e) {
        throw common::Error(fmt::format(fmt::runtime(msg::settings_not_jsonc),
                                        remote_file_name(server_dir, settings_relative_path), e.what()));
    }
}

std::vector<std::string> git_workspace_scopes(const ProxySessionSpec& spec) {
    const auto& p = spec.apply_policy;
    return p.git && p.git_workspace ? spec.workspace_paths : std::vector<std::string>{};
}

asio::awaitable<GitScopeValues> read_git_values(std::vector<std::string> workspace_paths,
                                                const ssh::SshSession& session) {
    auto script = build_git_read_script(workspace_paths);
    std::string label(msg::label_git_read);
    const auto out = co_await run_shell_script(std::move(script), std::move(label), session);
    if (out.exit_status != 0)
        throw common::Error(script_failure_message(msg::label_git_read, out.exit_status, fallback_class, out.stderr_text, {}));
    co_return parse_git_read_output(out.stdout_text, workspace_paths);
}

// The files a run edits, as they are before it writes anything.
struct SetupFiles {
    std::string settings_dir;
    std::string settings_text, env_text;
};

// Everything is read first: a file that cannot be read or parsed fails the run before
// anything is written.
asio::awaitable<SetupFiles> read_setup_files(const ProxySessionSpec& spec, const nlohmann::json& plan,
                                             const ssh::SshSession& session) {
    const auto& p = spec.apply_policy;
    SetupFiles files;
    // Steps are named values: g++ 12 mishandles aggregate temporaries in a co_await.
    files.settings_dir = plan.contains("server_dir") && plan["server_dir"].is_string()
                             ? plan["server_dir"].get<std::string>()
                             : std::string(".vscode-server");
    if (p.vscode_settings) {
        auto read_step = settings_step(files.settings_dir, false);
        files.settings_text = co_await read_remote_artifact(std::move(read_step), session);
        check_settings(files.settings_text, files.settings_dir);
        if (!plan.contains("values") || !plan["values"].is_object()) throw common::Error(std::string(msg::missing_values));
    }
    if (p.server_env) {
        RemoteArtifactStep read_step{p.server_dir, std::string(server_env_relative_path), std::string(msg::label_read_env),
                                     false};
        files.env_text = co_await read_remote_artifact(std::move(read_step), session);
    }
    co_return files;
}

// The user's own values, recorded before the first session changes them; a part already
// recorded is never recorded again (by then it may hold a session's values).
asio::awaitable<void> record_own_values(const ProxySessionSpec& spec, const SetupFiles& files,
                                        const std::vector<std::string>& session_urls, bool git_step,
                                        const ssh::SshSession& session) {
    const auto& p = spec.apply_policy;
    auto recorded = co_await read_own_values(p.server_dir, session);
    auto own = recorded;
    if (p.vscode_settings && !own.contains("settings"))
        own["settings"] = own_jsonc_proxy_settings(files.settings_text, session_urls);
    if (p.server_env && !own.contains("server_env")) own["server_env"] = server_env_proxy_lines(files.env_text, session_urls);
    if (git_step) {
        auto git_values = co_await read_git_values(git_workspace_scopes(spec), session);
        auto& git = own["git"];
        if (!git.is_object()) git = nlohmann::json::object();
        std::vector<std::string> scopes;
        if (p.git_global) scopes.emplace_back(git_global_scope);
        for (const auto& w : git_workspace_scopes(spec)) scopes.push_back(w);
        for (const auto& scope : scopes) {
            // A workspace that is no Git worktree has nothing to record, nor to set.
            if (git.contains(scope) || !git_values.contains(scope)) continue;
            auto entry = nlohmann::json::object();
            for (auto key : git_proxy_keys) {
                auto list = nlohmann::json::array();
                for (const auto& v : git_values[scope][std::string(key)])
                    if (std::find(session_urls.begin(), session_urls.end(), v) == session_urls.end()) list.push_back(v);
                entry[std::string(key)] = std::move(list);
            }
            git[scope] = std::move(entry);
        }
    }
    if (own != recorded) {
        auto step = own_values_step(p.server_dir, true);
        co_await write_remote_artifact(std::move(step), own.dump(2) + "\n", session);
    }
}

// The session's values written into each file the policy names, then the status file.
asio::awaitable<void> write_setup_files(const ProxySessionSpec& spec, const nlohmann::json& plan, const SetupFiles& files,
                                        const std::string& remote_url, bool git_step, const ssh::SshSession& session) {
    const auto& p = spec.apply_policy;
    if (p.vscode_settings) {
        auto write_step = settings_step(files.settings_dir, true);
        co_await write_remote_artifact(std::move(write_step), apply_jsonc_settings(files.settings_text, plan["values"]), session);
    }
    if (p.server_env) {
        const auto block = server_env_block(proxy_env_values(remote_url, p.no_proxy));
        RemoteArtifactStep write_step{p.server_dir, std::string(server_env_relative_path),
                                      std::string(msg::label_write_env), true};
        co_await write_remote_artifact(std::move(write_step), patch_server_env(files.env_text, block), session);
    }
    if (git_step) {
        std::string replace_arg;
        bool done = false;
        if (p.git_force_override) {
            auto intents = git_apply_intents(spec, remote_url);
            done = co_await send_remote_admin_intent(std::move(intents), std::string(msg::label_git_apply), spec,
                                                     session) == AdminResult::applied;
            replace_arg = "--replace-all";
        }
        if (!done) {
            auto script =
                build_git_apply_script(remote_url, replace_arg, p.git_global, p.git_workspace, spec.workspace_paths);
            co_await run_remote_setup_fallback_script(std::string(msg::label_git_apply), std::move(script), spec, session);
        }
    }
    if (p.remote_status_file) {
        RemoteArtifactStep step{p.server_dir, std::string(status_relative_path), std::string(msg::label_write_status),
                                false};
        co_await write_remote_artifact(std::move(step), plan.dump() + "\n", session);
    }
}

}  // namespace

asio::awaitable<RemoteSetupOutcome> apply_remote_setup(config::ConfigFile config, ProxySessionSpec spec,
                                                       std::string remote_url,
                                                       std::optional<nlohmann::json> route_status,
                                                       std::vector<std::string> session_urls) {
    deploy::InstallRemoteArgs target;
    try {
        target = remote_setup_ssh_target(config, spec);
    } catch (...) {
        common::rethrow_with_context(std::string(msg::target_for_setup));
    }
    auto session = co_await deploy::connect_ssh_target(target);
    const auto plan = remote_setup_plan(spec, remote_url, route_status);
    const auto hash = plan_hash(plan);
    const auto& p = spec.apply_policy;
    session_urls.push_back(remote_url);
    const bool git_step = p.git && (p.git_global || p.git_workspace);

    const auto files = co_await read_setup_files(spec, plan, session);
    co_await record_own_values(spec, files, session_urls, git_step, session);
    co_await write_setup_files(spec, plan, files, remote_url, git_step, session);
    co_return RemoteSetupOutcome{hash, hash, remote_url, false};
}

namespace {

// What `down` sets the Git values of each scope to: a key holding the session's URL gets the
// recorded values back (none: removed); other keys are left alone.
GitScopeValues git_changes(const GitScopeValues& current, const nlohmann::json& recorded, const std::string& url) {
    GitScopeValues changes;
    for (const auto& [scope, keys] : current) {
        for (const auto& [key, values] : keys) {
            if (std::find(values.begin(), values.end(), url) == values.end()) continue;
            std::vector<std::string> back;
            if (recorded.is_object() && recorded.contains(scope) && recorded[scope].is_object())
                if (auto it = recorded[scope].find(key); it != recorded[scope].end() && it->is_array())
                    for (const auto& v : *it)
                        if (v.is_string()) back.push_back(v.get<std::string>());
            changes[scope][key] = std::move(back);
        }
    }
    return changes;
}

// Whether the admin intents can make the changes: each changed scope loses every value of
// both keys, which is what a GitCleanup intent does.
bool removal_only(const GitScopeValues& changes, const GitScopeValues& current) {
    for (const auto& [scope, keys] : changes) {
        for (auto key : git_proxy_keys) {
            auto it = keys.find(std::string(key));
            const auto& now = current.at(scope);
            auto cur = now.find(std::string(key));
            const bool empty_now = cur == now.end() || cur->second.empty();
            if (it == keys.end() ? !empty_now : !it->second.empty()) return false;
        }
    }
    return true;
}

}  // namespace

asio::awaitable<void> clean_remote_setup(config::ConfigFile config, ProxySessionSpec spec, std::string remote_url,
                                         bool last_on_host) {
    deploy::InstallRemoteArgs target;
    try {
        target = remote_setup_ssh_target(config, spec);
    } catch (...) {
        common::rethrow_with_context(std::string(msg::target_for_cleanup));
    }
    auto session = co_await deploy::connect_ssh_target(target);
    const auto& p = spec.apply_policy;
    const auto recorded = co_await read_own_values(p.server_dir, session);
    const auto recorded_part = [&](const char* key) {
        auto it = recorded.find(key);
        return it == recorded.end() ? nlohmann::json::object() : *it;
    };

    auto read_step = settings_step(p.server_dir, false);
    const auto text = co_await read_remote_artifact(std::move(read_step), session);
    if (!common::trim_ascii_space(text).empty()) {
        check_settings(text, p.server_dir);
        if (auto restored = restore_jsonc_proxy_settings(text, remote_url, recorded_part("settings")); restored != text) {
            auto write_step = settings_step(p.server_dir, true);
            co_await write_remote_artifact(std::move(write_step), std::move(restored), session);
        }
    }

    // Git: every scope the session may have set, and those the record knows.
    std::vector<std::string> workspaces = spec.workspace_paths;
    const auto git_record = recorded_part("git");
    for (const auto& [scope, _] : git_record.items())
        if (scope != git_global_scope && std::find(workspaces.begin(), workspaces.end(), scope) == workspaces.end())
            workspaces.push_back(scope);
    const auto current = co_await read_git_values(workspaces, session);
    const auto changes = git_changes(current, git_record, remote_url);
    std::string git_part = "echo \"brackwell: no Git proxy values of this session\"";
    if (!changes.empty()) {
        bool by_admin = false;
        if (p.git && (p.git_global || p.git_workspace) && removal_only(changes, current)) {
            std::vector<deploy::RemoteAdminIntent> intents;
            for (const auto& [scope, _] : changes) {
                if (scope == git_global_scope) intents.push_back(deploy::admin::GitCleanup{std::string(scope), std::nullopt});
                else intents.push_back(deploy::admin::GitCleanup{std::nullopt, scope});
            }
            by_admin = co_await send_remote_admin_intent(std::move(intents), std::string(msg::label_git_cleanup), spec,
                                                         session) == AdminResult::applied;
        }
        git_part = by_admin ? std::string(git_part_by_admin) : build_git_restore_part(changes);
    }

    // The user's own proxy lines of server-env-setup that are gone come back after the block.
    if (auto lines = recorded.find("server_env"); lines != recorded.end() && lines->is_array() && !lines->empty()) {
        RemoteArtifactStep env_read{p.server_dir, std::string(server_env_relative_path), std::string(msg::label_read_env),
                                    false};
        const auto env_text = co_await read_remote_artifact(std::move(env_read), session);
        const auto wanted = lines->get<std::vector<std::string>>();
        if (auto restored = with_server_env_lines(env_text, wanted); restored != env_text) {
            RemoteArtifactStep env_write{p.server_dir, std::string(server_env_relative_path),
                                         std::string(msg::label_write_env), true};
            co_await write_remote_artifact(std::move(env_write), std::move(restored), session);
        }
    }

    auto script = build_remote_cleanup_script(p.server_dir, git_part, last_on_host);
    co_await run_remote_setup_fallback_script(std::string(msg::label_cleanup), std::move(script), spec, session);
}

}  // namespace kestovarn::session
