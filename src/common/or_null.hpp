// An optional value as JSON: the value, or null when there is none.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestovarn::common {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The value as `to_json` writes it (a member such as `&SocketAddr::to_string`, or a function).
template <class T, class F>
nlohmann::json or_null(const std::optional<T>& value, F&& to_json) {
    return value ? nlohmann::json(std::invoke(std::forward<F>(to_json), *value)) : nlohmann::json(nullptr);
}

}  // namespace kestovarn::common
