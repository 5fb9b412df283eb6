#include "session/remote_setup.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/helpers.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/remote_setup.hpp"
#include "peers/session_target.hpp"
#include "protocol/frame.hpp"
#include "session/jsonc.hpp"
#include "session/messages.hpp"
#include "session/scripts.hpp"
#include "ssh/channels.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;

namespace {

auto log() { return common::logger("kestovarn::node_daemon::remote_setup"); }

constexpr std::string_view admin_command = "kestovarn remote admin";
constexpr std::string_view script_command = "sh -s";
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

std::vector<deploy::RemoteAdminIntent> git_cleanup_intents(const ProxySessionSpec& spec) {
    std::vector<deploy::RemoteAdminIntent> intents;
    const auto& p = spec.apply_policy;
    if (p.git_global) intents.push_back(deploy::admin::GitCleanup{"~/.gitconfig", std::nullopt});
    if (p.git_workspace)
        for (const auto& w : spec.workspace_paths) intents.push_back(deploy::admin::GitCleanup{std::nullopt, w});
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
        out = co_await ssh::run_ssh_command_with_input(session, std::move(command), std::nullopt);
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
    auto command = write_artifact_command(step.server_dir, step.relative_path, step.backup);
    std::exception_ptr failure;
    ssh::CommandOutput out;
    try {
        out = co_await ssh::run_ssh_command_with_input(session, std::move(command), std::move(content));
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
            out = co_await ssh::run_ssh_command_with_input(session, std::string(admin_command), request);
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
    ssh::CommandOutput out;
    std::exception_ptr failure;
    try {
        out = co_await ssh::run_ssh_command_with_input(session, std::string(script_command), std::move(script));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            common::rethrow_with_context(fmt::format(fmt::runtime(msg::script_start_failed), label));
        }
    }
    if (out.exit_status != 0) {
        const auto err = common::trim_ascii_space(out.stderr_text), std_out = common::trim_ascii_space(out.stdout_text);
        const auto detail = !err.empty() && !std_out.empty() ? fmt::format("stderr: {}; stdout: {}", err, std_out)
                            : !err.empty()                   ? err
                            : !std_out.empty()               ? std_out
                                                             : std::string("no output");
        throw common::Error(fmt::format(fmt::runtime(msg::script_failed), label, out.exit_status, fallback_class, detail));
    }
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
    deploy::RemoteSetupPlanInput in;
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
    return deploy::build_remote_setup_plan(in);
}

std::string plan_hash(const nlohmann::json& plan) {
    const auto text = plan.dump();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

asio::awaitable<RemoteSetupOutcome> apply_remote_setup(config::ConfigFile config, ProxySessionSpec spec,
                                                       std::string remote_url,
                                                       std::optional<nlohmann::json> route_status) {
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

    // Steps are named values: g++ 12 mishandles aggregate temporaries in a co_await.
    if (p.vscode_settings) {
        const auto dir = plan.contains("server_dir") && plan["server_dir"].is_string()
                             ? plan["server_dir"].get<std::string>()
                             : std::string(".vscode-server");
        auto read_step = settings_step(dir, false);
        const auto text = co_await read_remote_artifact(std::move(read_step), session);
        if (!plan.contains("values") || !plan["values"].is_object()) throw common::Error(std::string(msg::missing_values));
        auto write_step = settings_step(dir, true);
        co_await write_remote_artifact(std::move(write_step), apply_jsonc_settings(text, plan["values"]), session);
    }
    if (p.server_env) {
        const auto block = server_env_block(deploy::proxy_env_values(remote_url, p.no_proxy));
        RemoteArtifactStep read_step{p.server_dir, std::string(server_env_relative_path), std::string(msg::label_read_env),
                                     false};
        const auto current = co_await read_remote_artifact(std::move(read_step), session);
        RemoteArtifactStep write_step{p.server_dir, std::string(server_env_relative_path),
                                      std::string(msg::label_write_env), true};
        co_await write_remote_artifact(std::move(write_step), patch_server_env(current, block), session);
    }
    if (p.git && (p.git_global || p.git_workspace)) {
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
    co_return RemoteSetupOutcome{hash, hash, remote_url, false};
}

asio::awaitable<void> clean_remote_setup(config::ConfigFile config, ProxySessionSpec spec) {
    deploy::InstallRemoteArgs target;
    try {
        target = remote_setup_ssh_target(config, spec);
    } catch (...) {
        common::rethrow_with_context(std::string(msg::target_for_cleanup));
    }
    auto session = co_await deploy::connect_ssh_target(target);
    const auto& p = spec.apply_policy;
    auto read_step = settings_step(p.server_dir, false);
    const auto text = co_await read_remote_artifact(std::move(read_step), session);
    if (!common::trim_ascii_space(text).empty()) {
        if (auto cleaned = remove_jsonc_proxy_settings(text); cleaned && *cleaned != text) {
            auto write_step = settings_step(p.server_dir, true);
            co_await write_remote_artifact(std::move(write_step), std::move(*cleaned), session);
        }
    }
    bool git_by_admin = false;
    if (p.git && (p.git_global || p.git_workspace)) {
        auto intents = git_cleanup_intents(spec);
        git_by_admin = co_await send_remote_admin_intent(std::move(intents), std::string(msg::label_git_cleanup), spec,
                                                         session) == AdminResult::applied;
    }
    auto script = build_remote_cleanup_script(p.server_dir, spec.workspace_paths, !git_by_admin);
    co_await run_remote_setup_fallback_script(std::string(msg::label_cleanup), std::move(script), spec, session);
}

}  // namespace kestovarn::session
