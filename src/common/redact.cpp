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
constexpr std::array<std::string_view, 2> proxy_url_keys = {"local_proxy", "egress_proxy"};

template <std::size_t N>
bool contains_any(const std::string& key, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (key.find(w) != std::string::npos) return true;
    return false;
}

bool is_proxy_url_key(const std::string& lowered) {
    for (auto k : proxy_url_keys)
        if (lowered == k) return true;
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
        else if (member.is_string() && is_proxy_url_key(lowered)) out[key] = redact_url_userinfo(member.get_ref<const std::string&>());
        else out[key] = redact_json_value(member);
    }
    return out;
}

nlohmann::json redact_proxy_urls(const nlohmann::json& value) {
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(redact_proxy_urls(item));
        return out;
    }
    if (!value.is_object()) return value;
    auto out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
        if (member.is_string() && is_proxy_url_key(ascii_lower(key)))
            out[key] = redact_url_userinfo(member.get_ref<const std::string&>());
        else out[key] = redact_proxy_urls(member);
    }
    return out;
}

std::string redact_url_userinfo(std::string_view url) {
    const auto sep = url.find("://");
    const auto start = sep == std::string_view::npos ? 0 : sep + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(redacted_text) + std::string(url.substr(start + at));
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
