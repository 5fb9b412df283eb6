#include "common/redact.hpp"
#include "common/text.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::common {

namespace {

constexpr std::array<std::string_view, 5> credential_words = {"token", "password", "passphrase", "secret",
                                                              "credential"};
constexpr std::array<std::string_view, 2> path_words = {"identity", "known_hosts"};

template <std::size_t N>
bool contains_any(const std::string& key, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (key.find(w) != std::string::npos) return true;
    return false;
}

// The last component of a slash-separated path, "" when there is none worth naming.
std::string last_component(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto next = path.find('/', at);
        if (next == std::string_view::npos) next = path.size();
        auto part = path.substr(at, next - at);
        if (!part.empty()) parts.push_back(part);
        at = next + 1;
    }
    // "." counts only when it is the whole path (then it names nothing either).
    std::vector<std::string_view> kept;
    for (auto p : parts)
        if (p != ".") kept.push_back(p);
    if (kept.empty() || kept.back() == "..") return {};
    return std::string(kept.back());
}

}  // namespace

nlohmann::json redact_json_value(const nlohmann::json& value) {
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(redact_json_value(item));
        return out;
    }
    if (!value.is_object()) return value;
    auto out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
        const auto lowered = common::ascii_lower(key);
        if (contains_any(lowered, credential_words)) out[key] = std::string(redacted_text);
        else if (contains_any(lowered, path_words)) out[key] = redact_path_value(member);
        else out[key] = redact_json_value(member);
    }
    return out;
}

nlohmann::json redact_path_value(const nlohmann::json& value) {
    if (value.is_string()) {
        auto name = last_component(value.get_ref<const std::string&>());
        return std::string(redacted_text) + "/" + (name.empty() ? std::string("<path>") : name);
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(redact_path_value(item));
        return out;
    }
    return redact_json_value(value);
}

}  // namespace kestovarn::common
