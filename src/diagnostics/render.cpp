#include "diagnostics/render.hpp"

#include <cstdio>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/repair.hpp"
#include "diagnostics/messages.hpp"

namespace kestovarn::diagnostics {
namespace {

// The error or one of its nested causes is a permission-denied system error.
bool has_permission_denied(const std::exception& e) {
    if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&e);
        boost_error && boost_error->code() == boost::system::errc::permission_denied)
        return true;
    if (const auto* std_error = dynamic_cast<const std::system_error*>(&e);
        std_error && std_error->code() == std::errc::permission_denied)
        return true;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return has_permission_denied(inner);
    } catch (...) {
    }
    return false;
}

std::string outermost_message(const std::exception_ptr& error) {
    auto chain = common::error_chain(error);
    return chain.empty() ? std::string() : chain.front();
}

void set_guidance(nlohmann::json& report, std::string_view failure_class, std::string_view message) {
    report["code"] = failure_class;
    report["blocker"] = failure_class;
    report["message"] = message;
    report["next_action"] = msg::install_command;
    report["requires_elevation"] = true;
}

}  // namespace

std::string json_output_text(bool compact, const nlohmann::json& value) {
    auto text = compact ? value.dump() : value.dump(2);
    text.push_back('\n');
    return text;
}

void print_json_value(bool compact, const nlohmann::json& value) {
    common::write_stdout(json_output_text(compact, value));
}

std::optional<nlohmann::json> describe_node_token_error(std::string_view reply) {
    auto value = nlohmann::json::parse(reply, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto code = value.find("code");
    if (code == value.end() || !code->is_string() || code->get_ref<const std::string&>() != msg::unauthorized_code)
        return std::nullopt;
    const auto found = value.find("error");
    const std::string error = found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
    std::string_view failure_class;
    if (error.find(msg::token_required_phrase) != std::string::npos) failure_class = daemon::blocker::node_control_token_required;
    else if (error.find(msg::token_invalid_phrase) != std::string::npos) failure_class = daemon::blocker::invalid_node_control_token;
    else return std::nullopt;
    set_guidance(value, failure_class, msg::stale_configuration);
    daemon::repair_hint(value, failure_class);
    return value;
}

bool is_access_denied(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (has_permission_denied(e)) return true;
    } catch (...) {
    }
    return outermost_message(error).find(msg::access_is_denied) != std::string::npos;
}

void describe_control_error(nlohmann::json& report, const std::exception_ptr& error) {
    const bool denied = is_access_denied(error);
    if (!report.is_object()) return;
    report["error"] = outermost_message(error);
    if (!denied) return;
    set_guidance(report, daemon::blocker::daemon_pipe_access_denied, msg::pipe_denied_message);
    report["retry_after_ms"] = msg::retry_after_ms;
    daemon::repair_hint(report, daemon::blocker::daemon_pipe_access_denied);
    auto job = report.find("job");
    if (job == report.end() || !job->is_object()) return;
    (*job)["state"] = "blocked";
    (*job)["phase"] = daemon::blocker::daemon_pipe_access_denied;
    (*job)["blocker"] = daemon::blocker::daemon_pipe_access_denied;
    daemon::repair_hint(*job, daemon::blocker::daemon_pipe_access_denied);
    (*job)["message"] = msg::pipe_denied_job_message;
}

void describe_job_status(nlohmann::json& report) {
    if (!report.is_object()) return;
    if (auto blocker = report.find("blocker"); blocker != report.end() && blocker->is_string())
        daemon::repair_hint(report, blocker->get<std::string>());
    auto job = report.find("job");
    if (job == report.end() || !job->is_object()) return;
    if (auto blocker = job->find("blocker"); blocker != job->end() && blocker->is_string())
        daemon::repair_hint(*job, blocker->get<std::string>());
    else if (auto phase = job->find("phase"); phase != job->end() && phase->is_string())
        daemon::repair_hint(*job, phase->get<std::string>());
}

std::optional<std::string> resolve_update_source(const std::optional<std::filesystem::path>& source) {
    if (!source) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*source, ec);
    if (ec)
        common::throw_errno(ec.value(),
                            fmt::format(fmt::runtime(msg::resolve_source_failed), common::utf8_lossy(source->native())));
    return common::utf8_lossy(canonical.native());
}

}  // namespace kestovarn::diagnostics
