// What a command prints: written whole and flushed at once, so it reaches the reader
// before the process goes on or exits.
#pragma once

#include <cstdio>
#include <string_view>

namespace kestovarn::common {

void write_text(std::FILE* out, std::string_view text);
inline void write_stdout(std::string_view text) { write_text(stdout, text); }

}  // namespace kestovarn::common
