#include "service/provider.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/or_null.hpp"

namespace kestovarn::service {

using nlohmann::json;

common::PlatformCommand provider_command_spec(std::string_view program, std::vector<std::string> args) {
    common::PlatformCommand command;
    command.program = std::string(program);
    command.args = std::move(args);
    command.description = std::string(provider_reason);
    return command;
}

json run_provider_command(const std::vector<std::string>& args) {
    json report = json::object();
    report["args"] = args;
    report["class"] = "required_provider";
    try {
        auto out = common::run_command_output(provider_command_spec(systemctl_program, args));
        report["ok"] = out.success;
        report["program"] = out.command.program;
        report["execution_backend"] = "provider_command";
        report["reason"] = provider_reason;
        report["status"] = common::or_null(out.code);
        report["stdout"] = out.stdout_text;
        report["stderr"] = out.stderr_text;
    } catch (const std::exception& e) {
        report["ok"] = false;
        report["program"] = systemctl_program;
        report["error"] = e.what();
    }
    return report;
}

void run_provider_command_checked(std::string_view program, const std::vector<std::string>& args) {
    auto out = common::run_command_output(provider_command_spec(program, args));
    if (!out.success) throw common::Error(fmt::format("{} exited with status {}", program, out.code.value_or(0)));
}

bool check_unix_service_privilege() {
    common::PlatformCommand command;
    command.program = "id";
    command.args = {"-u"};
    command.description = "check unix privilege level for service management";
    command.hint = "rerun with sudo/root or use --scope user";
    try {
        auto out = common::run_command_output(std::move(command));
        auto text = std::string_view(out.stdout_text);
        const auto blank = " \t\r\n\v\f";
        auto first = text.find_first_not_of(blank);
        if (first == std::string_view::npos) return false;
        text = text.substr(first, text.find_last_not_of(blank) - first + 1);
        return text == "0";
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kestovarn::service
