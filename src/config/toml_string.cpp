#include "config/toml_string.hpp"

#include <fmt/format.h>

namespace kestovarn::config {

namespace {

std::string escaped(std::string_view text, bool keep_newlines) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += keep_newlines ? "\n" : "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else out += ch;
        }
    }
    return out;
}

// Below 0x20 other than tab and line feed, or 0x7F: no unescaped form can hold it.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

}  // namespace

std::string toml_string(std::string_view text, TomlStringForm form) {
    if (form == TomlStringForm::basic) return "\"" + escaped(text, false) + "\"";
    bool has_control = false;
    for (char c : text) has_control = has_control || is_control(static_cast<unsigned char>(c));
    const bool has_newline = text.find('\n') != std::string_view::npos;
    const bool has_dquote = text.find('"') != std::string_view::npos;
    const bool has_squote = text.find('\'') != std::string_view::npos;
    const bool has_backslash = text.find('\\') != std::string_view::npos;
    const std::string lead = has_newline ? "\n" : "";
    if (!has_dquote && !has_backslash && !has_newline && !has_control) return "\"" + std::string(text) + "\"";
    if (!has_squote && !has_newline && !has_control) return "'" + std::string(text) + "'";
    if (!has_control && !has_backslash && text.find("\"\"\"") == std::string_view::npos) {
        return "\"\"\"" + lead + std::string(text) + "\"\"\"";
    }
    if (!has_control && text.find("'''") == std::string_view::npos) return "'''" + lead + std::string(text) + "'''";
    if (has_newline) return "\"\"\"" + lead + escaped(text, true) + "\"\"\"";
    return "\"" + escaped(text, false) + "\"";
}

}  // namespace kestovarn::config
