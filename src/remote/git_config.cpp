#include "remote/git_config.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace kestovarn::remote {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

struct Entry {
    std::string name;
    std::size_t line_begin;   // start of the line the entry begins on
    std::size_t key_begin;    // first byte of the name
    std::size_t value_end;    // just after the value (or the name of a bare entry)
    std::size_t line_end;     // just after the newline ending the entry's last line
    bool on_header = false;   // written after the section header on the same line
    bool open_end = false;    // its value is continued past the text's last line
};

struct Section {
    std::string name;
    bool has_subsection = false;
    std::size_t header_line_end = 0;  // just after the header line's newline
    std::vector<Entry> entries;
};

class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    std::vector<Section> run() {
        while (pos_ < t_.size()) line();
        return std::move(sections_);
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t line_no_ = 1;
    std::vector<Section> sections_;

    [[noreturn]] void fail() const { throw common::Error(fmt::format("bad config line {}", line_no_)); }
    bool at_end() const { return pos_ >= t_.size(); }
    char peek() const { return t_[pos_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    // Skips a comment or nothing up to and over the newline; anything else is an error.
    void finish_line() {
        skip_blanks();
        if (!at_end() && (peek() == '#' || peek() == ';'))
            while (!at_end() && peek() != '\n') ++pos_;
        if (at_end()) return;
        if (peek() != '\n') fail();
        ++pos_;
        ++line_no_;
    }

    void line() {
        const auto line_begin = pos_;
        skip_blanks();
        if (at_end()) return;
        if (peek() == '[') {
            header();
            skip_blanks();
            if (!at_end() && is_alpha(peek())) {
                entry(line_begin, true);
                sections_.back().header_line_end = pos_;
            } else {
                finish_line();
                sections_.back().header_line_end = pos_;
            }
            return;
        }
        if (is_alpha(peek())) {
            // Git reads entries before any header as belonging to no section.
            if (sections_.empty()) sections_.push_back(Section{.name = {}, .has_subsection = true});
            entry(line_begin, false);
            return;
        }
        finish_line();
    }

    void header() {
        ++pos_;
        Section s;
        while (!at_end() && (is_alnum(peek()) || peek() == '-' || peek() == '.')) s.name += peek(), ++pos_;
        if (s.name.empty()) fail();
        if (auto dot = s.name.find('.'); dot != std::string::npos) {
            s.has_subsection = true;
            s.name.resize(dot);
        }
        if (!at_end() && is_blank(peek())) {
            skip_blanks();
            if (at_end() || peek() != '"' || s.has_subsection) fail();
            ++pos_;
            while (true) {
                if (at_end() || peek() == '\n') fail();
                if (peek() == '"') break;
                if (peek() == '\\') ++pos_;
                if (at_end() || peek() == '\n') fail();
                ++pos_;
            }
            ++pos_;
            s.has_subsection = true;
        }
        if (at_end() || peek() != ']') fail();
        ++pos_;
        sections_.push_back(std::move(s));
    }

    void entry(std::size_t line_begin, bool on_header) {
        Entry e{.name = {}, .line_begin = line_begin, .key_begin = pos_, .value_end = 0, .line_end = 0,
                .on_header = on_header};
        while (!at_end() && (is_alnum(peek()) || peek() == '-')) e.name += peek(), ++pos_;
        e.value_end = pos_;
        skip_blanks();
        if (!at_end() && peek() == '=') {
            ++pos_;
            value(e);
        } else if (!at_end() && peek() != '\n' && peek() != '#' && peek() != ';') {
            fail();
        }
        finish_line();
        e.line_end = pos_;
        sections_.back().entries.push_back(std::move(e));
    }

    // Reads the value up to a comment or the end of its (last) line; `value_end` is the
    // byte after its last non-blank character.
    void value(Entry& e) {
        skip_blanks();
        e.value_end = pos_;
        bool quoted = false;
        while (!at_end()) {
            const char c = peek();
            if (c == '\n') {
                if (quoted) fail();
                break;
            }
            if (!quoted && (c == '#' || c == ';')) break;
            ++pos_;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\') {
                if (at_end()) fail();
                if (peek() == '\n') {
                    ++pos_;
                    ++line_no_;
                    e.open_end = at_end();
                    e.value_end = pos_;  // an edit takes the line break it continues over
                    continue;
                }
                const char esc = peek();
                if (esc == '\r' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '\n') {
                    pos_ += 2;
                    ++line_no_;
                    e.open_end = at_end();
                    e.value_end = pos_;  // an edit takes the line break it continues over
                    continue;
                }
                if (esc != '"' && esc != '\\' && esc != 'n' && esc != 't' && esc != 'b') fail();
                ++pos_;
            }
            if (!is_blank(c)) e.value_end = pos_;
        }
        if (quoted) fail();
    }
};

std::optional<std::size_t> last_plain_section(const std::vector<Section>& sections, std::string_view name) {
    for (std::size_t i = sections.size(); i-- > 0;)
        if (!sections[i].has_subsection && iequal(sections[i].name, name)) return i;
    return std::nullopt;
}

const Entry* last_entry(const Section& s, std::string_view key) {
    for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it)
        if (iequal(it->name, key)) return &*it;
    return nullptr;
}

// Whether the text ends in a value continued past its last line: what is written after it
// would be read as part of that value unless a line break ends it first.
bool ends_open(const std::vector<Section>& sections) {
    return !sections.empty() && !sections.back().entries.empty() && sections.back().entries.back().open_end;
}

std::string entry_text(std::string_view key, std::string_view value) {
    return fmt::format("{} = {}", key, git_config_encode_value(value));
}

}  // namespace

void check_git_config(std::string_view text) { Parser(text).run(); }

std::string git_config_encode_value(std::string_view value) {
    std::string out;
    const bool quote = !value.empty() && (is_blank(value.front()) || is_blank(value.back()) ||
                                          value.find_first_of("#;") != std::string_view::npos);
    if (quote) out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            default: out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

std::string git_config_set(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
    const auto sections = Parser(text).run();
    std::string out(text);
    const auto index = last_plain_section(sections, section);
    if (!index) {
        if ((!out.empty() && out.back() != '\n') || ends_open(sections)) out += '\n';
        out += fmt::format("[{}]\n\t{}\n", section, entry_text(key, value));
        return out;
    }
    const auto& s = sections[*index];
    if (const auto* e = last_entry(s, key)) {
        out.replace(e->key_begin, e->value_end - e->key_begin, entry_text(key, value));
        return out;
    }
    const auto at = s.entries.empty() ? s.header_line_end : s.entries.back().line_end;
    std::string insert = fmt::format("\t{}\n", entry_text(key, value));
    if ((at > 0 && out[at - 1] != '\n') || (!s.entries.empty() && s.entries.back().open_end)) insert.insert(0, "\n");
    out.insert(at, insert);
    return out;
}

std::string git_config_unset_all(std::string_view text, std::string_view section, std::string_view key,
                                 unsigned& removed) {
    std::string out(text);
    while (true) {
        const auto sections = Parser(out).run();
        const auto index = last_plain_section(sections, section);
        if (!index) return out;
        const auto* e = last_entry(sections[*index], key);
        if (!e) return out;
        if (e->on_header) {
            // Keep the header, a comment after the entry and the line break.
            out.erase(e->key_begin, e->value_end - e->key_begin);
        } else {
            out.erase(e->line_begin, e->line_end - e->line_begin);
        }
        ++removed;
    }
}

}  // namespace kestovarn::remote
