#include "deploy/unit_command.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/text.hpp"

namespace kestovarn::deploy {

using common::Error;
using common::is_valid_utf8;
using common::throw_with_cause;
using common::utf8_lossy;
namespace json = common::json;

namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// The value as a message shows it: control characters escaped, invalid bytes as U+FFFD.
std::string shown(std::string_view value) { return fmt::format("{:?}", utf8_lossy(value)); }

void check_utf8(std::string_view value, std::string_view what) {
    if (is_valid_utf8(value)) return;
    throw_with_cause(fmt::format("cannot write {} into a systemd unit", shown(value)), what);
}

void check_no_control(std::string_view value) {
    for (char c : value)
        if (is_control(c))
            throw Error(fmt::format("cannot write {} into a systemd unit: a unit file line cannot hold a control "
                                    "character",
                                    shown(value)));
}

// `text` as systemd gives it back after specifiers, escapes and variables (an IPv6
// address may carry "%" before its zone).
void append_literal(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '$') out += c;
        out += c;
    }
}

constexpr std::string_view invalid_text_message = "text contains invalid UTF-8 characters";

}  // namespace

UnitCommandLine::UnitCommandLine(std::string_view path) {
    check_utf8(path, json::invalid_utf8_path_message);
    for (char c : path)
        if (c == '\'' || c == '"' || c == '\\' || is_control(c))
            throw Error(fmt::format("systemd cannot start the program at {}: its path holds a quote, a backslash or a "
                                    "control character; install the program at a path without them",
                                    shown(path)));
    shell_ = "'" + std::string(path) + "'";
    unit_ = "'";
    for (char c : path) {
        if (c == '%') unit_ += '%';
        unit_ += c;
    }
    unit_ += "'";
}

UnitCommandLine& UnitCommandLine::bare(std::string_view word) {
    shell_ += " ";
    shell_ += word;
    unit_ += " ";
    append_literal(unit_, word);
    return *this;
}

UnitCommandLine& UnitCommandLine::text(std::string_view value) {
    check_utf8(value, invalid_text_message);
    return quoted(value);
}

UnitCommandLine& UnitCommandLine::path(std::string_view value) {
    check_utf8(value, json::invalid_utf8_path_message);
    return quoted(value);
}

UnitCommandLine& UnitCommandLine::quoted(std::string_view value) {
    check_no_control(value);
    shell_ += " '";
    unit_ += " '";
    for (char c : value) {
        if (c == '\'') {
            shell_ += "'\\''";
            unit_ += "'\\''";
            continue;
        }
        shell_ += c;
        append_literal(unit_, std::string_view(&c, 1));
    }
    shell_ += "'";
    unit_ += "'";
    return *this;
}

std::string unit_environment_word(std::string_view name, std::string_view path) {
    check_utf8(path, json::invalid_utf8_path_message);
    check_no_control(path);
    std::string out = "\"" + std::string(name) + "=";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        else if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace kestovarn::deploy
