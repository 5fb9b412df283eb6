// libFuzzer target: the JSONC reader and the in-place editor of the remote settings.json.
// The first byte picks the plan values, the rest is the user's file. An edit of a file the
// editor reads gives a file the editor and the reader read again, with every key it did
// not touch unchanged, the plan's values set (or the proxy settings gone), and, where the
// result is plain JSON, the same document for nlohmann's parser. A file the editor cannot
// read must be one the reader cannot read either.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/jsonc.hpp"

namespace s = kestovarn::session;
using nlohmann::json;

namespace {

constexpr const char* env_keys[] = {"terminal.integrated.env.linux", "terminal.integrated.env.osx",
                                    "terminal.integrated.env.windows"};
constexpr const char* proxy_names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                       "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

bool is_env_key(const std::string& key) {
    for (const char* k : env_keys)
        if (key == k) return true;
    return false;
}

json plan_values(std::uint8_t pick) {
    const std::string url = "http://127.0.0.1:18080";
    json env = json::object();
    for (const char* name : proxy_names) env[name] = std::string(name).find("NO") != std::string::npos ||
                                                             std::string(name).find("no") != std::string::npos
                                                         ? json("localhost,127.0.0.1")
                                                         : json(url);
    json values = {{"http.proxy", url}, {"http.proxySupport", pick & 1 ? "override" : "on"}};
    if (pick & 2)
        for (const char* key : env_keys) values[key] = env;
    if (pick & 4) values["a\"b\\c/\u00e9\n"] = json::array({1, nullptr, json::object({{"x", -0.5}})});
    if (pick & 8) values["terminal.integrated.env."] = json::object({{"HTTP_PROXY", url}});
    return values;
}

// What the edit must give: `before` with the values set, an env object merged by name.
json expected_apply(json before, const json& values) {
    for (const auto& [key, value] : values.items()) {
        const bool merge = key.starts_with("terminal.integrated.env.") && key.size() > 23 && value.is_object() &&
                           before.contains(key) && before[key].is_object();
        if (merge) {
            for (const auto& [name, v] : value.items()) before[key][name] = v;
        } else {
            before[key] = value;
        }
    }
    return before;
}

json expected_remove(json before) {
    before.erase("http.proxy");
    before.erase("http.proxySupport");
    for (const char* key : env_keys) {
        if (!before.contains(key)) continue;
        auto& env = before[key];
        if (env.is_object())
            for (const char* name : proxy_names) env.erase(name);
        if (!env.is_object() || env.empty()) before.erase(key);
    }
    return before;
}

bool editor_reads(std::string_view text) { return s::remove_jsonc_proxy_settings(text).has_value(); }

void judge(const std::string& out, const json& expected, bool plain_input) {
    if (!editor_reads(out)) __builtin_trap();
    if (s::parse_jsonc(out) != expected) __builtin_trap();
    const auto plain = json::parse(out, nullptr, false);
    if (plain_input && plain.is_discarded()) __builtin_trap();  // the edit wrote comments or trailing commas
    if (!plain.is_discarded() && plain != expected) __builtin_trap();
}

bool blank(std::string_view text) { return s::parse_jsonc(text).empty() && text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (text.find('\0') != std::string::npos) return 0;  // nlohmann ends its input at a NUL byte
    const json values = plan_values(data[0]);
    const json before = s::parse_jsonc(text);
    if (!before.is_object()) __builtin_trap();
    const bool plain_input = json::parse(text, nullptr, false).is_object();

    if (!editor_reads(text)) {
        // Written over with the values alone: only right when nothing was there to keep.
        if (!before.empty()) __builtin_trap();
        if (!blank(text)) return 0;
    }
    judge(s::apply_jsonc_settings(text, values), expected_apply(before, values), plain_input || blank(text));
    if (const auto removed = s::remove_jsonc_proxy_settings(text)) judge(*removed, expected_remove(before), plain_input);
    return 0;
}
