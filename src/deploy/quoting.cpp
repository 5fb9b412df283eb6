#include "deploy/quoting.hpp"

#include <fmt/format.h>

namespace kestovarn::deploy {

std::string shell_single_quote(std::string_view text, char character, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == character)
            out += replacement;
        else
            out += c;
    }
    return out;
}

std::string posix_word(std::string_view text) {
    return "'" + shell_single_quote(text, '\'', "'\\''") + "'";
}

std::string powershell_literal(std::string_view text) { return shell_single_quote(text, '\'', "''"); }

std::string windows_command_word(std::string_view text) {
    // A lone '"' is not a quoted word: left alone it would open a quote that never closes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text);
    return "\"" + shell_single_quote(text, '"', "\\\"") + "\"";
}

std::string remote_admin_command_line(std::string_view binary, config::RemotePlatform remote_os) {
    const std::string word =
        remote_os == config::RemotePlatform::Windows ? windows_command_word(binary) : posix_word(binary);
    return fmt::format("{} remote admin", word);
}

std::string fill_placeholder(std::string_view script, std::string_view name, std::string_view value) {
    const std::string key = "{" + std::string(name) + "}";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = script.find(key); at != std::string_view::npos; at = script.find(key, from)) {
        out.append(script.substr(from, at - from));
        out.append(value);
        from = at + key.size();
    }
    out.append(script.substr(from));
    return out;
}

}  // namespace kestovarn::deploy
