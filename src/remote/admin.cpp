#include "remote/admin.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "protocol/frame.hpp"
#include "remote/admin_intents.hpp"
#include "remote/messages.hpp"

namespace kestovarn::remote {

namespace {

std::string read_stdin() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const bool valid = common::is_valid_utf8(text);
    if (std::cin.bad() || !valid) {
        try {
            throw common::Error(std::cin.bad() ? "read error" : "stream did not contain valid UTF-8");
        } catch (...) {
            common::rethrow_with_context(std::string(msg::admin_stdin_failed));
        }
    }
    return text;
}

}  // namespace

AdminIntent parse_admin_intent(std::string_view text) {
    try {
        auto doc = nlohmann::json::parse(text);
        if (!doc.is_object()) throw common::Error("expected an object with a \"command\" key");
        auto it = doc.find("command");
        if (it == doc.end()) throw common::Error("missing field `command`");
        if (!it->is_string()) throw common::Error("field `command` is not a string");
        const auto command = it->get<std::string>();
        for (const auto& kind : admin_intent_kinds)
            if (kind.command == command) return {&kind, std::move(doc)};
        throw common::Error(fmt::format("unknown variant `{}`", command));
    } catch (...) {
        common::rethrow_with_context(std::string(msg::admin_invalid_json));
    }
}

nlohmann::json admin_report(const AdminIntentKind& kind, const nlohmann::json* data, const std::string* error) {
    // nlohmann::json objects keep their keys sorted, which is the report's order.
    nlohmann::json report;
    if (data) report["data"] = *data;
    if (error) report["error"] = *error;
    report["execution_backend"] = "own_binary";
    report["external_action"] = {
        {"class", "required_provider"},
        {"execution_backend", "own_binary"},
        {"fallback_used", false},
        {"reason", fmt::format(fmt::runtime(msg::admin_reason), kind.kind)},
    };
    report["fallback_used"] = false;
    report["kind"] = kind.kind;
    report["native_api_available"] = true;
    report["ok"] = data != nullptr;
    return report;
}

void run_remote_admin(std::optional<std::string> json) {
    auto text = json ? std::move(*json) : read_stdin();
    auto intent = parse_admin_intent(text);
    try {
        const auto data = execute_remote_admin_intent(intent);
        std::cout << admin_report(*intent.kind, &data, nullptr).dump() << '\n' << std::flush;
    } catch (const std::exception& e) {
        const std::string error = e.what();
        std::cout << admin_report(*intent.kind, nullptr, &error).dump() << '\n' << std::flush;
        throw;
    }
}

}  // namespace kestovarn::remote
