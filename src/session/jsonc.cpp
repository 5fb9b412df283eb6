#include "session/jsonc.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::session {

namespace {

constexpr std::string_view env_prefix = "terminal.integrated.env.";
constexpr std::string_view env_keys[] = {"terminal.integrated.env.linux", "terminal.integrated.env.osx",
                                         "terminal.integrated.env.windows"};
constexpr std::string_view proxy_env_names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
// The variables whose value is the proxy URL: they tell whose the group is.
constexpr std::string_view proxy_url_names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The ends of a settings file as an editor may leave them: Unicode spaces, with a byte
// order mark or a zero-width space among them.
std::string_view trim_unicode(std::string_view s) {
    static constexpr std::string_view marks[] = {"\xef\xbb\xbf", "\xe2\x80\x8b"};
    for (std::size_t before = std::string_view::npos; before != s.size();) {
        before = s.size();
        s = common::trim_unicode_space(s);
        for (auto mark : marks) {
            if (s.starts_with(mark)) s.remove_prefix(mark.size());
            if (s.ends_with(mark)) s.remove_suffix(mark.size());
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
        skip();
        if (p_ >= t_.size() || t_[p_] != '{') bad("expected '{'");
        auto n = value(0);
        skip();
        if (p_ != t_.size()) bad("expected the end of the text after the object");
        return n;
    }
    // Whether the text holds nothing but blanks and comments (an unterminated block comment
    // is not one, and throws).
    bool only_comments() {
        const auto inner = trim_unicode(t_);
        p_ = static_cast<std::size_t>(inner.data() - t_.data());
        t_ = t_.substr(0, p_ + inner.size());
        skip();
        return p_ >= t_.size();
    }

private:
    std::string_view t_;
    std::size_t p_ = 0;

    [[noreturn]] void bad(std::string_view what) const {
        const auto at = std::min(p_, t_.size());
        const auto before = t_.substr(0, at);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto nl = before.rfind('\n');
        const auto column = at - (nl == std::string_view::npos ? 0 : nl + 1) + 1;
        throw common::Error(fmt::format("{} at line {}, column {}", what, line, column));
    }
    void skip() {
        while (p_ < t_.size()) {
            if (is_ws(t_[p_])) {
                ++p_;
            } else if (t_.substr(p_, 2) == "//") {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            } else if (t_.substr(p_, 2) == "/*") {
                auto e = t_.find("*/", p_ + 2);
                if (e == std::string_view::npos) bad("unterminated comment");
                p_ = e + 2;
            } else {
                return;
            }
        }
    }
    std::string string_token() {
        const auto b = p_++;
        while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\n') p_ += t_[p_] == '\\' ? 2 : 1;
        if (p_ >= t_.size() || t_[p_] != '"') {
            p_ = b;
            bad("unterminated string");
        }
        ++p_;
        auto v = nlohmann::json::parse(t_.substr(b, p_ - b), nullptr, false);
        if (!v.is_string()) {
            p_ = b;
            bad("invalid string");
        }
        return v.get<std::string>();
    }
    std::unique_ptr<Node> value(int depth) {
        if (depth > 128) bad("nesting too deep");
        skip();
        if (p_ >= t_.size()) bad("expected a value");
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
                else if (p_ < t_.size() && t_[p_] != ']') bad("expected ',' or ']'");
            }
            if (p_ >= t_.size()) bad("expected ']'");
            ++p_;
        } else if (c == '"') {
            string_token();
        } else {
            const auto b = p_;
            while (p_ < t_.size() && !is_ws(t_[p_]) && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']' && t_[p_] != '/')
                ++p_;
            auto v = nlohmann::json::parse(t_.substr(b, p_ - b), nullptr, false);
            if (b == p_ || v.is_discarded() || v.is_object() || v.is_array() || v.is_string()) {
                p_ = b;
                bad("expected a value");
            }
        }
        n->end = p_;
        return n;
    }
    void object_body(Node& n, int depth) {
        skip();
        while (p_ < t_.size() && t_[p_] != '}') {
            if (t_[p_] != '"') bad("expected a quoted member name or '}'");
            Member m;
            m.begin = p_;
            m.key = string_token();
            skip();
            if (p_ >= t_.size() || t_[p_] != ':') bad("expected ':'");
            ++p_;
            m.value = value(depth + 1);
            m.end = m.value->end;
            skip();
            if (p_ < t_.size() && t_[p_] == ',') {
                m.comma_after = p_++;
                skip();
            } else if (p_ < t_.size() && t_[p_] != '}') {
                bad("expected ',' or '}'");
            }
            n.members.push_back(std::move(m));
        }
        if (p_ >= t_.size()) bad("expected '}'");
        ++p_;
    }
};

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// Blank, or blanks and comments alone: to VS Code no settings, an empty object.
bool no_object(std::string_view text) {
    try {
        return Reader(text).only_comments();
    } catch (const common::Error&) {
        return false;
    }
}

// The object of a text that is not blank; throws the reader's error.
std::unique_ptr<Node> read_object(std::string_view text) { return Reader(text).document(); }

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

// The line break the file uses: CRLF when it has one, else LF.
std::string line_break(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

std::string indent(std::size_t depth) { return std::string(depth * 2, ' '); }

// `value` pretty-printed for a member whose line starts with `lead` (its continuation
// lines indented from there).
std::string value_text(const nlohmann::json& value, const std::string& lead, const std::string& nl) {
    const auto dumped = value.dump(2);
    std::string out;
    for (char c : dumped) {
        if (c == '\n') out += nl + lead;
        else out += c;
    }
    return out;
}

// The blanks before `at` on its line when nothing else stands there.
std::optional<std::string> line_lead(std::string_view text, std::size_t at) {
    const auto nl = text.rfind('\n', at == 0 ? 0 : at - 1);
    const auto start = nl == std::string_view::npos || nl >= at ? 0 : nl + 1;
    const auto lead = text.substr(start, at - start);
    if (lead.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
    return std::string(lead);
}

// Sets `key` in the object found at `path` (depth = path length), replacing the value of its
// last duplicate or inserting a member after the last one. An inserted member follows the
// file's line breaks, the last member's indentation and its trailing comma, so that removing
// it again gives back the bytes as they were.
void set_member(std::string& text, const std::vector<std::string>& path, const std::string& key,
                const nlohmann::json& value) {
    auto root = read_object(text);
    const Node* obj = find_object(*root, path);
    const auto depth = path.size();
    const auto nl = line_break(text);
    if (const Member* m = last_member(*obj, key)) {
        const auto lead = line_lead(text, m->begin).value_or(indent(depth));
        text.replace(m->value->begin, m->value->end - m->value->begin, value_text(value, lead, nl));
        return;
    }
    if (obj->members.empty()) {
        // Everything between the braces (comments, a line break before "}") stays.
        const auto close = obj->end - 1;
        const auto inside = std::string_view(text).substr(obj->begin + 1, close - obj->begin - 1);
        const auto last = inside.find_last_not_of(" \t\r\n");
        const auto at = last == std::string_view::npos ? obj->begin + 1 : obj->begin + 1 + last + 1;
        const auto lead = indent(depth + 1);
        const auto member = nlohmann::json(key).dump() + ": " + value_text(value, lead, nl);
        const auto tail = std::string_view(text).substr(at, close - at);
        if (tail.find('\n') != std::string_view::npos) text.insert(at, nl + lead + member);
        else text.replace(at, close - at, nl + lead + member + nl + indent(depth));
        return;
    }
    const auto& last = obj->members.back();
    const auto lead = line_lead(text, last.begin).value_or(indent(depth + 1));
    const auto member = nlohmann::json(key).dump() + ": " + value_text(value, lead, nl);
    // After a line comment that ends the last member's line, so the comment stays with it.
    auto after_line_comment = [&](std::size_t from) -> std::optional<std::size_t> {
        const auto next = text.find_first_not_of(" \t", from);
        if (next == std::string::npos || text.compare(next, 2, "//") != 0) return std::nullopt;
        const auto end = text.find('\n', next);
        if (end == std::string::npos) return std::nullopt;
        return end > 0 && text[end - 1] == '\r' ? end - 1 : end;
    };
    if (last.comma_after != std::string_view::npos) {
        // The user ends members with a comma, the last one too: so does the new member.
        const auto at = after_line_comment(last.comma_after + 1);
        text.insert(at ? *at : last.comma_after + 1, nl + lead + member + ",");
    } else if (auto at = after_line_comment(last.end)) {
        text.insert(*at, nl + lead + member);
        text.insert(last.end, ",");
    } else {
        text.insert(last.end, "," + nl + lead + member);
    }
}

// The start of the line break before `at` when only blanks stand between them.
std::optional<std::size_t> break_before(std::string_view text, std::size_t at) {
    const auto nl = text.rfind('\n', at == 0 ? 0 : at - 1);
    if (nl == std::string_view::npos || nl >= at) return std::nullopt;
    if (text.substr(nl + 1, at - nl - 1).find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
    return nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl;
}

// Removes one member (by index) of `obj`, the inverse of its insertion by `set_member`.
void remove_member(std::string& text, const Node& obj, std::size_t index) {
    const auto& m = obj.members[index];
    if (m.comma_after != std::string_view::npos) {
        // A member with its comma: its whole line when it stands alone there.
        auto begin = m.begin;
        auto end = m.comma_after + 1;
        const auto lead = line_lead(text, begin);
        const auto after = text.find_first_not_of(" \t\r", end);
        if (lead && (after == std::string::npos || text[after] == '\n')) {
            begin -= lead->size();
            end = after == std::string::npos ? text.size() : after + 1;
        } else if (lead) {
            end = after;
        } else {
            end = text.find_first_not_of(" \t", end);
        }
        text.erase(begin, end - begin);
    } else if (index > 0) {
        // The last member: its line goes when it stands alone there, then the comma before it.
        const auto from = obj.members[index - 1].comma_after;
        const auto br = break_before(text, m.begin);
        if (br && *br > from) {
            text.erase(*br, m.end - *br);
            text.erase(from, 1);
        } else {
            text.erase(from, m.end - from);
        }
    } else {
        const auto br = break_before(text, m.begin);
        text.erase(br ? *br : m.begin, m.end - (br ? *br : m.begin));
    }
    if (obj.members.size() == 1) {
        // An object left with nothing but blanks between its braces becomes "{}".
        const auto close = text.find('}', obj.begin);
        const auto inside = std::string_view(text).substr(obj.begin + 1, close - obj.begin - 1);
        if (inside.find_first_not_of(" \t\r\n") == std::string_view::npos) text.erase(obj.begin + 1, inside.size());
    }
}

// Removes the last member `key` of the object at `path`; false when there is none.
bool remove_last(std::string& text, const std::vector<std::string>& path, std::string_view key) {
    auto root = read_object(text);
    const Node* obj = find_object(*root, path);
    if (!obj) return false;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < obj->members.size(); ++i)
        if (obj->members[i].key == key) index = i;
    if (!index) return false;
    remove_member(text, *obj, *index);
    return true;
}

bool is_session_url(const nlohmann::json& v, const std::vector<std::string>& urls) {
    return v.is_string() && std::find(urls.begin(), urls.end(), v.get<std::string>()) != urls.end();
}

// Whether an environment object is one a session wrote: a proxy URL variable holds a
// session URL.
bool env_of_session(const nlohmann::json& env, const std::vector<std::string>& urls) {
    if (!env.is_object()) return false;
    for (auto name : proxy_url_names)
        if (auto it = env.find(std::string(name)); it != env.end() && is_session_url(*it, urls)) return true;
    return false;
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

void check_jsonc_object(std::string_view text) {
    if (!no_object(text)) read_object(text);
}

std::string pretty_settings(const nlohmann::json& document) { return document.dump(2) + "\n"; }

std::string apply_jsonc_settings(std::string_view text, const nlohmann::json& values) {
    if (blank(text)) return pretty_settings(values);
    if (no_object(text)) {
        // The comments stay, the object follows them.
        std::string out(text);
        const auto nl = line_break(text);
        if (!out.ends_with('\n')) out += nl;
        return out + value_text(values, "", nl) + nl;
    }
    read_object(text);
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

nlohmann::json own_jsonc_proxy_settings(std::string_view text, const std::vector<std::string>& session_urls) {
    auto own = nlohmann::json::object();
    if (no_object(text)) return own;
    read_object(text);
    const auto doc = parse_jsonc(text);
    if (auto it = doc.find("http.proxy"); it == doc.end() || !is_session_url(*it, session_urls)) {
        for (const char* key : {"http.proxy", "http.proxySupport"})
            if (auto v = doc.find(key); v != doc.end()) own[key] = *v;
    }
    for (auto env_key : env_keys) {
        const std::string key(env_key);
        const auto it = doc.find(key);
        if (it == doc.end()) continue;
        if (!it->is_object()) {
            own[key] = *it;
            continue;
        }
        auto vars = nlohmann::json::object();
        if (!env_of_session(*it, session_urls))
            for (auto name : proxy_env_names)
                if (auto v = it->find(std::string(name)); v != it->end()) vars[std::string(name)] = *v;
        own[key] = std::move(vars);
    }
    return own;
}

std::string restore_jsonc_proxy_settings(std::string_view text, const std::string& session_url,
                                         const nlohmann::json& recorded) {
    if (no_object(text)) return std::string(text);
    read_object(text);
    std::string out(text);
    const std::vector<std::string> own{session_url};
    auto put_back = [&](const std::vector<std::string>& path, const std::string& key, const nlohmann::json* value) {
        if (value) set_member(out, path, key, *value);
        else remove_last(out, path, key);
    };
    auto recorded_value = [](const nlohmann::json& obj, const std::string& key) -> const nlohmann::json* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    };
    const auto doc = parse_jsonc(out);
    if (auto it = doc.find("http.proxy"); it != doc.end() && is_session_url(*it, own))
        for (const char* key : {"http.proxy", "http.proxySupport"}) put_back({}, key, recorded_value(recorded, key));
    for (auto env_key : env_keys) {
        const std::string key(env_key);
        const auto current = parse_jsonc(out);
        const auto it = current.find(key);
        if (it == current.end() || !env_of_session(*it, own)) continue;
        const auto* before = recorded_value(recorded, key);
        if (before && !before->is_object()) {
            set_member(out, {}, key, *before);
            continue;
        }
        for (auto name : proxy_env_names) {
            const std::string var(name);
            const auto* v = before ? recorded_value(*before, var) : nullptr;
            if (v) set_member(out, {key}, var, *v);
            else if (it->contains(var)) remove_last(out, {key}, var);
        }
        // An object the user did not have goes once nothing of theirs is left in it.
        auto root = read_object(out);
        if (const Member* m = last_member(*root, key); !before && m && m->value->is_object && m->value->members.empty())
            remove_last(out, {}, key);
    }
    return out;
}

}  // namespace kestovarn::session
