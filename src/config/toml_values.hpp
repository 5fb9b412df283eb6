// Internal to the configuration area: reading typed values out of toml++ nodes with the
// record decoding messages (and describing JSON values the same way), and the text forms of the written document (strings, keys,
// arrays). Kept apart from the record tables so both the reader and the writer share them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/document.hpp"
#include "config/toml_string.hpp"

namespace kestovarn::config::detail {

// The largest integer a TOML document can hold; larger unsigned values are written as this.
constexpr std::uint64_t toml_integer_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Throws `message` with the key path and the node's position added.
[[noreturn]] void fail_at(const toml::node& node, std::string_view key, const std::string& message);

// The found value of an "invalid type" or "invalid value" message ("integer `5`", "map").
std::string describe(const toml::node& node);

[[noreturn]] void fail_type(const toml::node& node, std::string_view key, std::string_view expected);

std::string read_string(const toml::node& node, std::string_view key, std::string_view expected = "a string");
// As read_string for a secret: a wrong value is described by its kind only, never its text.
std::string read_secret_string(const toml::node& node, std::string_view key);
std::uint64_t read_unsigned(const toml::node& node, std::string_view key, std::uint64_t max, std::string_view name);
bool read_bool(const toml::node& node, std::string_view key);
SocketAddr read_socket_addr(const toml::node& node, std::string_view key);
std::vector<std::string> read_toml_text_list(const toml::node& node, std::string_view key,
                                             std::string_view element = "a string");
WorkloadHint read_workload_hint(const toml::node& node, std::string_view key);

// "struct NAME with N elements" ("with 1 element" for one).
std::string length_text(std::string_view record, std::size_t fields);

// A header path segment: bare when it is a bare key, quoted otherwise.
std::string toml_key(std::string_view segment);
// An array value: "[]", "[x]", or one item per line indented by four spaces.
std::string toml_array(const std::vector<std::string>& items);
// A path's TOML string; throws "path contains invalid UTF-8 characters".
std::string toml_path(const Path& path);
std::string toml_unsigned(std::uint64_t value);

}  // namespace kestovarn::config::detail
