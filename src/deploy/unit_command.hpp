// Command lines of systemd units. Each word is written twice: once for a POSIX shell (what
// a person reads in a summary and may paste), once for ExecStart= as systemd reads it:
// specifiers ("%x") are expanded over the whole line first, then the words are unquoted
// and C-unescaped, then "$" variables are substituted in the arguments (not in the path
// the program is started from). Shell and systemd read the single-quoted word 'it'\''s'
// alike, so both forms share it; only "\", "%" and "$" inside the quotes differ.
#pragma once

#include <string>
#include <string_view>

namespace kestovarn::deploy {

class UnitCommandLine {
public:
    // Starts with the program at `path`. Refused when the path is not valid UTF-8 or holds
    // a single or double quote, a backslash or a control character: systemd will not start
    // such a program however the path is quoted.
    explicit UnitCommandLine(std::string_view path);

    // A word that needs no quotes: option names and socket addresses.
    UnitCommandLine& bare(std::string_view word);
    // A value as one single-quoted word. A line of a unit file cannot carry a control
    // character, so one is refused, and so is text that is not valid UTF-8.
    UnitCommandLine& text(std::string_view value);
    // The same for a path ("path contains invalid UTF-8 characters").
    UnitCommandLine& path(std::string_view value);

    const std::string& shell() const { return shell_; }
    const std::string& unit() const { return unit_; }

private:
    UnitCommandLine& quoted(std::string_view value);
    std::string shell_, unit_;
};

// `name`=`path` as the one double-quoted word of an Environment= line; systemd substitutes
// no variables there, so "$" stays as it is.
std::string unit_environment_word(std::string_view name, std::string_view path);

}  // namespace kestovarn::deploy
