#include "daemon/profiles.hpp"


#include <fmt/format.h>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/paths.hpp"
#include "config/resolve.hpp"
#include "daemon/protocol.hpp"
#include "native/forward.hpp"

namespace kestovarn::daemon {
namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon">(); }

std::string config_path_text() {
    try {
        return config::config_file_path().string();
    } catch (const std::exception&) {
        return "~/.kestovarn/config.toml";
    }
}

}  // namespace

boost::asio::awaitable<void> run_profile_instance(records::ProxyArgs args, std::string profile) {
    try {
        co_await native::run_forward_proxy(std::move(args));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        log()->error("node profile instance stopped profile={} error={}", profile, common::error_line(e));
    } catch (const std::exception& e) {
        log()->error("node profile instance stopped profile={} error={}", profile, common::error_line(e));
    }
}

nlohmann::json profile_instance_status(const std::string& name, const TaskHandle& task) {
    return {{"id", "profile:" + name},
            {"kind", "profile-instance"},
            {"managed_by", "current-daemon"},
            {"name", name},
            {"scope", "user"},
            {"state", task.finished() ? "stopped" : "running"}};
}

records::ProxyArgs resolve_profile_args(const config::ConfigFile& config, const std::string& profile) {
    const auto found = config.profiles.find(profile);
    if (found == config.profiles.end())
        throw common::Error(fmt::format("profile {} not found in {}", profile, config_path_text()));
    records::ProxyArgs args;
    static_cast<config::TargetSettings&>(args) = config::default_proxy_args(found->second.target.value_or(profile));
    config::apply_config_sections(config, args, profile);
    return args;
}

boost::asio::awaitable<std::string> shutdown_node_daemon(StatePtr state) {
    state->shutting_down.store(true);
    state->shutdown_notify.notify_all();
    {
        auto table = co_await state->profile_tasks_lock.lock();
        for (auto& [name, task] : state->profile_tasks) task.abort();
        state->profile_tasks.clear();
        for (auto hook : state->shutdown_hooks) co_await hook(state);
        state->shutdown_notify.notify_all();
    }
    co_return message_response("node shutdown requested");
}

}  // namespace kestovarn::daemon
