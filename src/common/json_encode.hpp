// The JSON field writers: each inserts one key and one typed value into a JSON object
// under construction. With nlohmann::json the object keeps its keys sorted by byte
// value (the value form); with nlohmann::ordered_json the keys stay in insertion order
// (the text form that records write in declaration order). A present key is replaced.
// An absent optional value is written as null; no writer leaves its key out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/quic_options.hpp"

namespace kestovarn::common::json {

inline constexpr std::string_view invalid_utf8_path_message = "path contains invalid UTF-8 characters";

// The path's bytes as text; throws invalid_utf8_path_message (classed path_not_utf8) when
// they are not valid UTF-8. No normalisation, no "~" expansion.
std::string path_text(const std::filesystem::path& path);

template <class J>
void value_map_put_str(J& obj, std::string_view key, std::string_view value) {
    obj[std::string(key)] = std::string(value);
}

template <class J>
void value_map_put_opt_string(J& obj, std::string_view key, const std::optional<std::string>& value) {
    if (value) obj[std::string(key)] = *value;
    else obj[std::string(key)] = nullptr;
}

template <class J>
void value_map_put_bool(J& obj, std::string_view key, bool value) {
    obj[std::string(key)] = value;
}

template <class J>
void value_map_put_opt_bool(J& obj, std::string_view key, std::optional<bool> value) {
    if (value) obj[std::string(key)] = *value;
    else obj[std::string(key)] = nullptr;
}

template <class J, class N>
void put_unsigned(J& obj, std::string_view key, N value) {
    obj[std::string(key)] = static_cast<std::uint64_t>(value);
}

template <class J, class N>
void put_opt_unsigned(J& obj, std::string_view key, const std::optional<N>& value) {
    if (value) obj[std::string(key)] = static_cast<std::uint64_t>(*value);
    else obj[std::string(key)] = nullptr;
}

template <class J>
void value_map_put_u16(J& obj, std::string_view key, std::uint16_t v) { put_unsigned(obj, key, v); }
template <class J>
void value_map_put_opt_u16(J& obj, std::string_view key, std::optional<std::uint16_t> v) { put_opt_unsigned(obj, key, v); }
template <class J>
void value_map_put_u32(J& obj, std::string_view key, std::uint32_t v) { put_unsigned(obj, key, v); }
template <class J>
void value_map_put_opt_u32(J& obj, std::string_view key, std::optional<std::uint32_t> v) { put_opt_unsigned(obj, key, v); }
template <class J>
void value_map_put_u64(J& obj, std::string_view key, std::uint64_t v) { put_unsigned(obj, key, v); }
template <class J>
void value_map_put_opt_u64(J& obj, std::string_view key, std::optional<std::uint64_t> v) { put_opt_unsigned(obj, key, v); }

// Any address type with to_string() giving "a.b.c.d:port" or "[v6]:port".
template <class J, class Addr>
void value_map_put_socket_addr(J& obj, std::string_view key, const Addr& addr) {
    obj[std::string(key)] = addr.to_string();
}

template <class J, class Addr>
void value_map_put_opt_socket_addr(J& obj, std::string_view key, const std::optional<Addr>& addr) {
    if (addr) obj[std::string(key)] = addr->to_string();
    else obj[std::string(key)] = nullptr;
}

// May fail: invalid_utf8_path_message, nothing inserted.
template <class J>
void value_map_put_opt_path(J& obj, std::string_view key, const std::optional<std::filesystem::path>& path) {
    if (path) {
        auto text = path_text(*path);
        obj[std::string(key)] = std::move(text);
    } else {
        obj[std::string(key)] = nullptr;
    }
}

template <class J>
void value_map_put_path(J& obj, std::string_view key, const std::filesystem::path& path) {
    auto text = path_text(path);
    obj[std::string(key)] = std::move(text);
}

// May fail at the first bad path; nothing inserted then.
template <class J>
void value_map_put_path_list(J& obj, std::string_view key, const std::vector<std::filesystem::path>& paths) {
    J list = J::array();
    for (const auto& p : paths) list.push_back(path_text(p));
    obj[std::string(key)] = std::move(list);
}

template <class J>
void value_map_put_string_list(J& obj, std::string_view key, const std::vector<std::string>& items) {
    J list = J::array();
    for (const auto& s : items) list.push_back(s);
    obj[std::string(key)] = std::move(list);
}

template <class J>
void value_map_put_opt_value(J& obj, std::string_view key, const std::optional<nlohmann::json>& value) {
    if (value) obj[std::string(key)] = J(*value);
    else obj[std::string(key)] = nullptr;
}

template <class J>
void value_map_put_value_list(J& obj, std::string_view key, const std::vector<nlohmann::json>& values) {
    J list = J::array();
    for (const auto& v : values) list.push_back(J(v));
    obj[std::string(key)] = std::move(list);
}

template <class J>
void value_map_put_quic_options(J& obj, std::string_view key, const QuicTransportOptions& options) {
    obj[std::string(key)] = J(options.to_json());
}

// ---- members with a fixed key ---------------------------------------------------------

template <class J>
void value_map_put_direction(J& obj, std::string_view word) { value_map_put_str(obj, "direction", word); }

template <class J>
void value_map_put_identity(J& obj, const std::vector<std::filesystem::path>& paths) {
    value_map_put_path_list(obj, "identity", paths);
}

template <class J>
void value_map_put_routes_path(J& obj, const std::filesystem::path& path) { value_map_put_path(obj, "routes_path", path); }

template <class J>
void value_map_put_data_dir(J& obj, const std::optional<std::filesystem::path>& path) {
    value_map_put_opt_path(obj, "data_dir", path);
}

// Feature names in ascending byte order, each with a copy of its value.
template <class J>
void value_map_put_feature_bits(J& obj, const std::map<std::string, nlohmann::json>& features) {
    J map = J::object();
    for (const auto& [name, value] : features) map[name] = J(value);
    obj["feature_bits"] = std::move(map);
}

template <class J>
void value_map_put_quic_runtime(J& obj, const QuicPlatformProfile& profile) {
    obj["quic_runtime"] = J(profile.to_json());
}

template <class J>
void value_map_put_linux_musl_sidecar(J& obj, const nlohmann::json& value) { obj["linux_musl_sidecar"] = J(value); }

}  // namespace kestovarn::common::json
