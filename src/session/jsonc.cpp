#include "session/jsonc.hpp"

#include <memory>
#include <vector>

#include "common/error.hpp"

namespace kestovarn::session {

namespace {

constexpr std::string_view env_prefix = "terminal.integrated.env.";
constexpr std::string_view env_keys[] = {"terminal.integrated.env.linux", "terminal.integrated.env.osx",
                                         "terminal.integrated.env.windows"};
constexpr std::string_view proxy_env_names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_unicode(std::string_view s) {
    // ASCII blanks, NBSP, BOM and the other Unicode spaces VS Code might leave at the ends.
    static constexpr std::string_view spaces[] = {"\xc2\xa0", "\xef\xbb\xbf", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                                  "\xe3\x80\x80", "\xe2\x80\x80", "\xe2\x80\x8b"};
    bool changed = true;
    while (changed) {
        changed = false;
        while (!s.empty() && is_ws(s.front())) s.remove_prefix(1), changed = true;
        while (!s.empty() && is_ws(s.back())) s.remove_suffix(1), changed = true;
        for (auto sp : spaces) {
            if (s.starts_with(sp)) s.remove_prefix(sp.size()), changed = true;
            if (s.ends_with(sp)) s.remove_suffix(sp.size()), changed = true;
        }
    }
    return s;
}

// ---- a JSONC syntax tree with byte spans ------------------------------------------------

struct Node;
struct Member {
    std::string key;
    std::size_t begin = 0;  // the key's opening quote
    std::size_t end = 0;    // just after the value
    std::size_t comma_after = std::string_view::npos;
    std::unique_ptr<Node> value;
};
struct Node {
    bool is_object = false;
    std::size_t begin = 0, end = 0;  // the value's bytes; for objects "{" .. just after "}"
    std::vector<Member> members;
};

class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}
    std::unique_ptr<Node> document() {
        // The ends as parse_jsonc trims them (a byte order mark, Unicode spaces), kept in place.
        const auto inner = trim_unicode(t_);
        p_ = static_cast<std::size_t>(inner.data() - t_.data());
        t_ = t_.substr(0, p_ + inner.size());
        auto n = value(0);
        skip();
        if (p_ != t_.size()) bad();
        return n;
    }

private:
    std::string_view t_;
    std::size_t p_ = 0;

    [[noreturn]] static void bad() { throw common::Error("not JSONC"); }
    void skip() {
        while (p_ < t_.size()) {
            if (is_ws(t_[p_])) {
                ++p_;
            } else if (t_.substr(p_, 2) == "//") {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            } else if (t_.substr(p_, 2) == "/*") {
                auto e = t_.find("*/", p_ + 2);
                p_ = e == std::string_view::npos ? t_.size() : e + 2;
            } else {
                return;
            }
        }
    }
    std::string string_token() {
        const auto b = p_++;
        while (p_ < t_.size() && t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
        if (p_ >= t_.size()) bad();
        ++p_;
        auto v = nlohmann::json::parse(t_.substr(b, p_ - b), nullptr, false);
        if (!v.is_string()) bad();
        return v.get<std::string>();
    }
    std::unique_ptr<Node> value(int depth) {
        if (depth > 128) bad();
        skip();
        if (p_ >= t_.size()) bad();
        auto n = std::make_unique<Node>();
        n->begin = p_;
        const char c = t_[p_];
        if (c == '{') {
            n->is_object = true;
            ++p_;
            object_body(*n, depth);
        } else if (c == '[') {
            ++p_;
            skip();
            while (p_ < t_.size() && t_[p_] != ']') {
                value(depth + 1);
                skip();
                if (p_ < t_.size() && t_[p_] == ',') ++p_, skip();
                else if (p_ < t_.size() && t_[p_] != ']') bad();
            }
            if (p_ >= t_.size()) bad();
            ++p_;
        } else if (c == '"') {
            string_token();
        } else {
            const auto b = p_;
            while (p_ < t_.size() && !is_ws(t_[p_]) && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']' && t_[p_] != '/')
                ++p_;
            auto v = nlohmann::json::parse(t_.substr(b, p_ - b), nullptr, false);
            if (v.is_discarded() || v.is_object() || v.is_array() || v.is_string()) bad();
        }
        n->end = p_;
        return n;
    }
    void object_body(Node& n, int depth) {
        skip();
        while (p_ < t_.size() && t_[p_] != '}') {
            if (t_[p_] != '"') bad();
            Member m;
            m.begin = p_;
            m.key = string_token();
            skip();
            if (p_ >= t_.size() || t_[p_] != ':') bad();
            ++p_;
            m.value = value(depth + 1);
            m.end = m.value->end;
            skip();
            if (p_ < t_.size() && t_[p_] == ',') {
                m.comma_after = p_++;
                skip();
            } else if (p_ < t_.size() && t_[p_] != '}') {
                bad();
            }
            n.members.push_back(std::move(m));
        }
        if (p_ >= t_.size()) bad();
        ++p_;
    }
};

std::unique_ptr<Node> read_object(std::string_view text) {
    try {
        auto n = Reader(text).document();
        if (n->is_object) return n;
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Finds an object by a path of keys (the last duplicate at each level).
const Node* find_object(const Node& root, const std::vector<std::string>& path) {
    const Node* n = &root;
    for (const auto& key : path) {
        const Member* found = nullptr;
        for (const auto& m : n->members)
            if (m.key == key) found = &m;
        if (!found || !found->value->is_object) return nullptr;
        n = found->value.get();
    }
    return n;
}

const Member* last_member(const Node& obj, std::string_view key) {
    const Member* found = nullptr;
    for (const auto& m : obj.members)
        if (m.key == key) found = &m;
    return found;
}

std::string indent(std::size_t depth) { return std::string(depth * 2, ' '); }

// `value` pretty-printed for a member at `depth` (its continuation lines indented).
std::string value_text(const nlohmann::json& value, std::size_t depth) {
    const auto dumped = value.dump(2);
    std::string out;
    for (char c : dumped) {
        out += c;
        if (c == '\n') out += indent(depth);
    }
    return out;
}

std::string member_text(const std::string& key, const nlohmann::json& value, std::size_t depth) {
    return nlohmann::json(key).dump() + ": " + value_text(value, depth);
}

// Sets `key` in the object found at `path` (depth = path length), replacing the value of its
// last duplicate or inserting a member after the last one.
void set_member(std::string& text, const std::vector<std::string>& path, const std::string& key,
                const nlohmann::json& value) {
    auto root = read_object(text);
    const Node* obj = find_object(*root, path);
    const auto depth = path.size();
    if (const Member* m = last_member(*obj, key)) {
        text.replace(m->value->begin, m->value->end - m->value->begin, value_text(value, depth));
        return;
    }
    const auto member = member_text(key, value, depth + 1);
    if (obj->members.empty()) {
        // Everything between the braces (white space, comments) stays before the member.
        const auto close = obj->end - 1;
        auto inside = std::string_view(text).substr(obj->begin + 1, close - obj->begin - 1);
        auto last = inside.find_last_not_of(" \t\r\n");
        const auto at = last == std::string_view::npos ? obj->begin + 1 : obj->begin + 1 + last + 1;
        text.replace(at, close - at, "\n" + indent(depth + 1) + member + "\n" + indent(depth));
        return;
    }
    const auto& last = obj->members.back();
    // After a line comment that ends the last member's line, so the comment stays with it.
    auto after_line_comment = [&](std::size_t from) -> std::optional<std::size_t> {
        const auto next = text.find_first_not_of(" \t", from);
        if (next == std::string::npos || text.compare(next, 2, "//") != 0) return std::nullopt;
        return text.find('\n', next);
    };
    const std::string line = "\n" + indent(depth + 1) + member;
    if (last.comma_after != std::string_view::npos) {
        const auto nl = after_line_comment(last.comma_after + 1);
        text.insert(nl && *nl != std::string::npos ? *nl : last.comma_after + 1, line);
    } else if (auto nl = after_line_comment(last.end); nl && *nl != std::string::npos) {
        text.insert(*nl, line);
        text.insert(last.end, ",");
    } else {
        text.insert(last.end, "," + line);
    }
}

// Removes one member (by index) of the object at `path`.
void remove_member(std::string& text, const Node& obj, std::size_t index) {
    const auto& m = obj.members[index];
    if (m.comma_after != std::string_view::npos) {
        auto begin = m.begin;
        auto end = m.comma_after + 1;
        const auto line_start = text.rfind('\n', begin == 0 ? 0 : begin - 1);
        const auto ls = line_start == std::string::npos ? 0 : line_start + 1;
        const bool alone_before = text.find_first_not_of(" \t", ls) >= begin;
        const auto after = text.find_first_not_of(" \t\r", end);
        if (alone_before && (after == std::string::npos || text[after] == '\n')) {
            begin = ls;
            end = after == std::string::npos ? text.size() : after + 1;
        }
        text.erase(begin, end - begin);
    } else if (index > 0) {
        // The last member: its line goes when it stands alone there, then the comma before it.
        const auto from = obj.members[index - 1].comma_after;
        const auto nl = text.rfind('\n', m.begin);
        if (nl != std::string::npos && nl > from && text.find_first_not_of(" \t", nl + 1) == m.begin) {
            text.erase(nl, m.end - nl);
            text.erase(from, 1);
        } else {
            text.erase(from, m.end - from);
        }
    } else {
        text.erase(m.begin, m.end - m.begin);
    }
}

// Removes every member `key` of the object at `path`, last first.
bool remove_all(std::string& text, const std::vector<std::string>& path, std::string_view key) {
    bool removed = false;
    while (true) {
        auto root = read_object(text);
        const Node* obj = find_object(*root, path);
        if (!obj) return removed;
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < obj->members.size(); ++i)
            if (obj->members[i].key == key) index = i;
        if (!index) return removed;
        remove_member(text, *obj, *index);
        removed = true;
    }
}

}  // namespace

nlohmann::json parse_jsonc(std::string_view text) {
    const auto trimmed = trim_unicode(text);
    if (trimmed.empty()) return nlohmann::json::object();
    auto value = nlohmann::json::parse(trimmed, nullptr, false);
    if (value.is_discarded()) {
        std::string stripped;
        for (std::size_t i = 0; i < trimmed.size(); ++i) {
            const char c = trimmed[i];
            if (c == '"') {
                stripped += c;
                for (++i; i < trimmed.size(); ++i) {
                    stripped += trimmed[i];
                    if (trimmed[i] == '\\' && i + 1 < trimmed.size()) stripped += trimmed[++i];
                    else if (trimmed[i] == '"') break;
                }
            } else if (c == '/' && i + 1 < trimmed.size() && trimmed[i + 1] == '/') {
                while (i + 1 < trimmed.size() && trimmed[i + 1] != '\n') ++i;
            } else if (c == '/' && i + 1 < trimmed.size() && trimmed[i + 1] == '*') {
                auto e = trimmed.find("*/", i + 2);
                i = e == std::string::npos ? trimmed.size() : e + 1;
            } else if (c == '\f' || c == '\v') {
                stripped += ' ';  // blanks to VS Code (and to the editor), not to JSON
            } else {
                stripped += c;
            }
        }
        std::string no_commas;
        for (std::size_t i = 0; i < stripped.size(); ++i) {
            const char c = stripped[i];
            if (c == '"') {
                no_commas += c;
                for (++i; i < stripped.size(); ++i) {
                    no_commas += stripped[i];
                    if (stripped[i] == '\\' && i + 1 < stripped.size()) no_commas += stripped[++i];
                    else if (stripped[i] == '"') break;
                }
                continue;
            }
            if (c == ',') {
                auto next = stripped.find_first_not_of(" \t\n\v\f\r", i + 1);
                if (next != std::string::npos && (stripped[next] == '}' || stripped[next] == ']')) continue;
            }
            no_commas += c;
        }
        value = nlohmann::json::parse(no_commas, nullptr, false);
    }
    if (value.is_object()) return value;
    return nlohmann::json::object();
}

std::string pretty_settings(const nlohmann::json& document) { return document.dump(2) + "\n"; }

std::string apply_jsonc_settings(std::string_view text, const nlohmann::json& values) {
    if (trim_unicode(text).empty() || !read_object(text)) return pretty_settings(values);
    std::string out(text);
    for (const auto& [key, value] : values.items()) {
        if (key.size() > env_prefix.size() - 1 && key.starts_with(env_prefix) && value.is_object()) {
            auto root = read_object(out);
            const Member* m = last_member(*root, key);
            if (m && m->value->is_object) {
                for (const auto& [name, v] : value.items()) set_member(out, {key}, name, v);
                continue;
            }
        }
        set_member(out, {}, key, value);
    }
    return out;
}

std::optional<std::string> remove_jsonc_proxy_settings(std::string_view text) {
    if (!read_object(text)) return std::nullopt;
    std::string out(text);
    remove_all(out, {}, "http.proxy");
    remove_all(out, {}, "http.proxySupport");
    for (auto env_key : env_keys) {
        const std::string key(env_key);
        for (auto name : proxy_env_names) remove_all(out, {key}, name);
        // What is left of the key: objects that still hold something stay.
        while (true) {
            auto root = read_object(out);
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < root->members.size(); ++i) {
                const auto& m = root->members[i];
                if (m.key == key && (!m.value->is_object || m.value->members.empty())) index = i;
            }
            if (!index) break;
            remove_member(out, *root, *index);
        }
    }
    return out;
}

}  // namespace kestovarn::session
