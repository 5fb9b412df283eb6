#include "remote/admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "config/socket_addr.hpp"
#include "protocol/frame.hpp"
#include "remote/admin_intents.hpp"
#include "remote/messages.hpp"

namespace kestovarn::remote {

namespace {

std::string read_stdin() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const bool valid = common::is_valid_utf8(text);
    if (std::cin.bad() || !valid)
        common::throw_with_cause(std::string(msg::admin_stdin_failed),
                                 std::cin.bad() ? "read error" : "stream did not contain valid UTF-8");
    return text;
}

// The fields of each intent as the request carries them; null counts as absent.
enum class FieldKind { text, address };
struct IntentField {
    std::string_view key;
    FieldKind kind;
    bool required;
};
struct IntentFields {
    std::string_view command;
    std::vector<IntentField> fields;
};
const std::vector<IntentFields>& intent_fields() {
    using enum FieldKind;
    static const std::vector<IntentFields> table{
        {"checksum", {{"path", text, true}}},
        {"defaults", {{"preferred_transport", address, true}, {"preferred_control", address, true}}},
        {"status", {{"remote_tcp", address, false}, {"remote_path", text, false}}},
        {"doctor", {{"remote_tcp", address, false}, {"remote_path", text, false}}},
        {"git_apply",
         {{"config_path", text, false}, {"workspace_path", text, false}, {"http_proxy", text, false},
          {"https_proxy", text, false}}},
        {"git_cleanup", {{"config_path", text, false}, {"workspace_path", text, false}}},
    };
    return table;
}

void check_field(const IntentField& field, const nlohmann::json& value) {
    if (value.is_null()) return;
    if (!value.is_string())
        throw common::Error(fmt::format(fmt::runtime(msg::admin_bad_field), field.key, "a string"));
    if (field.kind == FieldKind::address && !config::SocketAddr::parse(value.get<std::string>()))
        throw common::Error(
            fmt::format(fmt::runtime(msg::admin_bad_address), field.key, value.get<std::string>()));
}

// The request's members in document order (repeated keys included), checked against the
// intent's fields: what a request lacks or repeats is a request error, before anything runs.
const AdminIntentKind& check_intent_request(const common::json::Buffered& request) {
    namespace json = common::json;
    const auto* members = std::get_if<json::Buffered::Members>(&request.data);
    if (!members) throw common::Error(fmt::format("invalid type: {}, expected an object with a \"command\" key",
                                                  request.describe()));
    const json::Buffered* command_value = nullptr;
    for (const auto& [key, value] : *members) {
        if (key != "command") continue;
        if (command_value) throw common::Error(json::duplicate_field(key));
        command_value = &value;
    }
    if (!command_value) throw common::Error(fmt::format("missing field `{}`", "command"));
    const auto* command = std::get_if<std::string>(&command_value->data);
    if (!command) throw common::Error("field `command` is not a string");
    const auto* kind = std::find_if(std::begin(admin_intent_kinds), std::end(admin_intent_kinds),
                                    [&](const auto& k) { return k.command == *command; });
    if (kind == std::end(admin_intent_kinds)) {
        std::vector<std::string_view> words;
        for (const auto& k : admin_intent_kinds) words.push_back(k.command);
        throw common::Error(json::unknown_variant(*command, json::expected_list(words)));
    }
    const auto& table = intent_fields();
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.command == *command; });
    for (const auto& field : entry->fields) {
        const json::Buffered* found = nullptr;
        for (const auto& [key, value] : *members) {
            if (key != field.key) continue;
            if (found) throw common::Error(json::duplicate_field(key));
            found = &value;
        }
        if (found) check_field(field, found->to_value());
        if (field.required && (!found || std::holds_alternative<std::nullptr_t>(found->data)))
            throw common::Error(fmt::format("missing field `{}`", field.key));
    }
    return *kind;
}

}  // namespace

AdminIntent parse_admin_intent(std::string_view text) {
    try {
        const auto request = common::json::parse_buffered(text);
        const auto& kind = check_intent_request(request);
        return {&kind, request.to_value()};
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
    // What an intent creates (a Git config, its directory) is the user's alone, whatever
    // umask the login shell left; files that exist keep their modes.
    ::umask(077);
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
