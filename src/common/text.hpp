// Byte-level text helpers shared by every area: UTF-8 validity and lossy decoding, Unicode
// white space over UTF-8 text (the White_Space property), ASCII white space and ASCII case
// folding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::common {

// Length of the well-formed UTF-8 sequence starting at `bytes[i]` (no overlong forms,
// surrogates or code points above U+10FFFF), 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
// Offset of the first byte that starts no well-formed sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes `bytes` as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path's bytes the same way, for documents and texts that must hold UTF-8.
inline std::string utf8_lossy_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Length of the White_Space character starting at `s[i]`, 0 when there is none. Safe on
// bytes that are not UTF-8: they are simply not white space.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
std::string_view trim_unicode_space(std::string_view s);
// Splits at runs of white space, ignoring it at both ends.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// Trims space, tab, line feed, carriage return, form feed and vertical tab.
std::string_view trim_ascii_space(std::string_view s);

// Whether `s` holds a control character: U+0000 to U+001F, U+007F, or U+0080 to U+009F
// (matched as the UTF-8 pairs C2 80 to C2 9F, never as the lone bytes 0x80 to 0x9F that
// occur inside other characters; U+009B alone opens a terminal escape).
bool has_control_character(std::string_view s);
// `s` with every control character written out, so that text from a peer cannot end or
// forge a line where it is shown: a C0 control or DEL as "\xNN", a C1 control as "\u00NN"
// (lower-case hex digits).
std::string escape_controls(std::string_view s);

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestovarn::common
