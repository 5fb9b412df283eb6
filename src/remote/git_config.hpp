// A lossless editor of Git configuration text: it finds sections by name and subsection
// and sets or removes single values, keeping every other byte (comments, spacing, entries
// written on a header line, continuation lines) as it was. Syntax as Git reads it: `[a]`,
// `[a "b"]`, `[a.b]` (legacy subsection), `name = value`, a bare `name`, quotes, the
// escapes \" \\ \n \t \b, a backslash at the end of a line continuing the value, `#` and `;`
// comments. Section and value names compare case-insensitively. Pure.
#pragma once

#include <string>
#include <string_view>

namespace kestovarn::remote {

// Throws "bad config line {n}" (1-based) when the text is not Git configuration syntax.
void check_git_config(std::string_view text);

// Sets `key` in the last section `section` without a subsection: its last `key` entry is
// rewritten (an inline comment after it stays); else an entry is appended to that section;
// else the section is appended at the end.
std::string git_config_set(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);

// Removes every `key` entry, last first, from the last section `section` without a
// subsection; `removed` counts them.
std::string git_config_unset_all(std::string_view text, std::string_view section, std::string_view key,
                                 unsigned& removed);

// The value as Git would write it after "key = ": escaped, and quoted when it has
// surrounding blanks or a comment character.
std::string git_config_encode_value(std::string_view value);

}  // namespace kestovarn::remote
