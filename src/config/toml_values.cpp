#include "config/toml_values.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "config/messages.hpp"

namespace kestovarn::config::detail {

namespace {

bool any_of(std::string_view text, auto pred) {
    for (char c : text) {
        if (pred(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace

void fail_at(const toml::node& node, std::string_view key, const std::string& message) {
    auto text = key.empty() ? message : fmt::format(msg::at_key, message, key);
    const auto& begin = node.source().begin;
    if (begin.line != 0) text = fmt::format(msg::at_position, text, begin.line, begin.column);
    throw common::Error(text);
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return common::json::found_string(node.as_string()->get());
        case toml::node_type::integer: return common::json::found_signed(node.as_integer()->get());
        case toml::node_type::floating_point: return common::json::found_float(node.as_floating_point()->get());
        case toml::node_type::boolean: return common::json::found_bool(node.as_boolean()->get());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "datetime";
    }
}

void fail_type(const toml::node& node, std::string_view key, std::string_view expected) {
    fail_at(node, key, fmt::format(msg::invalid_type, describe(node), expected));
}

std::string read_string(const toml::node& node, std::string_view key, std::string_view expected) {
    const auto* s = node.as_string();
    if (s == nullptr) fail_type(node, key, expected);
    return s->get();
}

std::string read_secret_string(const toml::node& node, std::string_view key) {
    const auto* s = node.as_string();
    if (s == nullptr) {
        auto kind = describe(node);
        kind = kind.substr(0, kind.find(" `"));
        fail_at(node, key, fmt::format(msg::invalid_type, kind, "a string"));
    }
    return s->get();
}

std::uint64_t read_unsigned(const toml::node& node, std::string_view key, std::uint64_t max, std::string_view name) {
    const auto* i = node.as_integer();
    if (i == nullptr) fail_type(node, key, name);
    const std::int64_t value = i->get();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
        fail_at(node, key, fmt::format(msg::invalid_value, describe(node), name));
    }
    return static_cast<std::uint64_t>(value);
}

bool read_bool(const toml::node& node, std::string_view key) {
    const auto* b = node.as_boolean();
    if (b == nullptr) fail_type(node, key, "a boolean");
    return b->get();
}

SocketAddr read_socket_addr(const toml::node& node, std::string_view key) {
    const auto* s = node.as_string();
    if (s == nullptr) fail_type(node, key, "socket address");
    auto addr = SocketAddr::parse(s->get());
    if (!addr) fail_at(node, key, std::string(msg::bad_socket_addr));
    return *addr;
}

std::vector<std::string> read_toml_text_list(const toml::node& node, std::string_view key, std::string_view element) {
    const auto* array = node.as_array();
    if (array == nullptr) fail_type(node, key, "a sequence");
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(read_string(item, key, element));
    return out;
}

WorkloadHint read_workload_hint(const toml::node& node, std::string_view key) {
    const auto variant = [&](std::string_view word) {
        if (auto hint = workload_hint_from_word(word)) return *hint;
        fail_at(node, key, fmt::format(msg::unknown_variant, word, "one of `large`, `concurrent`, `mixed`"));
    };
    if (const auto* s = node.as_string()) return variant(s->get());
    const auto* table = node.as_table();
    if (table == nullptr) fail_at(node, key, std::string(msg::wanted_string_or_table));
    if (table->empty()) fail_at(node, key, std::string(msg::wanted_one_found_zero));
    if (table->size() > 1) fail_at(node, key, std::string(msg::wanted_one_found_more));
    std::optional<WorkloadHint> hint;
    for (const auto& [word, value] : *table) {
        hint = variant(word.str());
        if (const auto* t = value.as_table()) {
            if (!t->empty()) fail_at(value, key, std::string(msg::expected_empty_table));
        } else if (const auto* a = value.as_array()) {
            if (!a->empty()) fail_at(value, key, std::string(msg::expected_empty_array));
        } else {
            fail_at(value, key, fmt::format(msg::expected_table_found, describe(value)));
        }
    }
    return *hint;
}

std::string length_text(std::string_view record, std::size_t fields) {
    return fmt::format("struct {} with {} {}", record, fields, fields == 1 ? "element" : "elements");
}

std::string toml_key(std::string_view segment) {
    const bool bare = !segment.empty() && !any_of(segment, [](unsigned char c) {
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    });
    if (bare) return std::string(segment);
    const bool has_control = any_of(segment, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    const bool needs_escape = segment.find('"') != std::string_view::npos || segment.find('\\') != std::string_view::npos;
    if (needs_escape && segment.find('\'') == std::string_view::npos && !has_control) {
        return "'" + std::string(segment) + "'";
    }
    return toml_string(segment, TomlStringForm::basic);
}

std::string toml_array(const std::vector<std::string>& items) {
    if (items.empty()) return "[]";
    if (items.size() == 1) return "[" + items.front() + "]";
    std::string out = "[\n";
    for (const auto& item : items) out += "    " + item + ",\n";
    out += "]";
    return out;
}

std::string toml_path(const Path& path) {
    if (!common::is_valid_utf8(path.native())) throw common::Error(std::string(msg::invalid_utf8_path));
    return toml_string(path.native());
}

std::string toml_unsigned(std::uint64_t value) { return std::to_string(value > toml_integer_max ? toml_integer_max : value); }

}  // namespace kestovarn::config::detail
