#include "diagnostics/doctor.hpp"

#include <functional>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "common/version.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/dependencies.hpp"
#include "daemon/protocol.hpp"
#include "daemon/repair.hpp"
#include "diagnostics/doctor_report.hpp"
#include "diagnostics/exchange.hpp"
#include "diagnostics/messages.hpp"
#include "diagnostics/render.hpp"

namespace kestovarn::diagnostics {
namespace {

using nlohmann::json;

using common::or_null;

json parse_status(const std::string& reply) {
    auto status = json::parse(reply, nullptr, false);
    if (status.is_discarded())
        return {{"ok", false}, {"kind", "daemon_status"}, {"error", msg::status_parse_failed}};
    return status;
}

template <class T>
boost::asio::awaitable<T> on_pool(boost::asio::any_io_executor pool, std::function<T()> work) {
    std::optional<T> result;
    std::function<void()> run = [&] { result = work(); };
    co_await common::run_blocking(std::move(pool), std::move(run));
    co_return std::move(*result);
}

}  // namespace

std::optional<json> clone_json_field(const json* value) {
    if (!value) return std::nullopt;
    return *value;
}

json doctor_output(const json& status, json report, const std::optional<std::string>& target) {
    const auto ok = status.is_object() && status.contains("ok") && status["ok"].is_boolean() && status["ok"].get<bool>();
    const auto member = [&report](std::string_view key) -> const json* {
        const auto found = report.find(key);
        return found != report.end() ? &*found : nullptr;
    };
    json out = json::object();
    out["ok"] = ok;
    out["kind"] = msg::doctor_kind;
    out["daemon_api"] = msg::daemon_api;
    out["target"] = or_null(target);
    out["status"] = common::redact_json_value(status);
    out["dependencies"] = clone_json_field(member("dependencies")).value_or(json::array());
    out["peer_report"] = clone_json_field(member("peer_report")).value_or(json(nullptr));
    out["report"] = std::move(report);
    return out;
}

json unavailable_doctor_report(json dependencies, const std::optional<std::string>& target) {
    json check = {{"name", "daemon_control"},
                  {"ok", false},
                  {"blocker", daemon::blocker::daemon_unavailable},
                  {"next_action", msg::install_command},
                  {"repair_action", daemon::attach_repair_actions(daemon::blocker::daemon_unavailable)},
                  {"retry_after_ms", msg::retry_after_ms}};
    json out = json::object();
    out["ok"] = false;
    out["kind"] = msg::doctor_kind;
    out["daemon_api"] = msg::daemon_api;
    out["version"] = common::version;
    out["target"] = or_null(target);
    out["checks"] = json::array({std::move(check)});
    out["dependencies"] = std::move(dependencies);
    out["blocker"] = daemon::blocker::daemon_unavailable;
    out["next_action"] = msg::install_command;
    out["repair_action"] = daemon::attach_repair_actions(daemon::blocker::daemon_unavailable);
    out["requires_elevation"] = true;
    return out;
}

boost::asio::awaitable<void> run_daemon_report_command(DoctorOptions options, config::ConfigFile config,
                                                       boost::asio::any_io_executor blocking) {
    json request = common::with_context(msg::encode_status_failed,
                                        [] { return daemon::NodeRequest::make("status").to_json_value(); });
    auto exchange = co_await exchange_with_daemon(options.endpoint, control_token(options.token, config),
                                                  std::move(request));
    if (exchange.reply && !options.report) {
        print_daemon_answer(*exchange.reply, options.json, AnswerOutput::as_received);
        co_return;
    }
    if (exchange.reply) {
        std::function<json()> build = [&] {
            const auto status = parse_status(*exchange.reply);
            auto report = build_doctor_report(config, status);
            if (options.target) report["peer_report"] = doctor_report_sections(config, status, *options.target);
            return doctor_output(status, std::move(report), options.target);
        };
        print_json_value(options.json, co_await on_pool(blocking, std::move(build)));
        co_return;
    }
    std::function<json()> build = [&] {
        auto out = unavailable_doctor_report(daemon::probe_local_dependencies(config, std::nullopt), options.target);
        if (options.report) {
            auto report = build_doctor_report(config, std::nullopt);
            if (options.target) {
                report["peer_report"] = doctor_report_sections(config, std::nullopt, *options.target);
                out["peer_report"] = report["peer_report"];
            }
            out["report"] = std::move(report);
        }
        return out;
    };
    print_unavailable_report(co_await on_pool(blocking, std::move(build)), exchange.error, options.json);
}

}  // namespace kestovarn::diagnostics
