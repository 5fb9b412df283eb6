/*
 * Checks UTF-8 byte by byte, compares and lowercases strings, and trims Unicode white space. The
 * functions share no state and can be called in any order. The trimmer peels one table entry at a
 * time off each end and returns a view into the caller's memory, while the lowercaser returns a
 * new string.
 */
#include "ssh/text.hpp"

#include <cctype>

namespace kestovarn::ssh {

std::size_t invalid_utf8_offset(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // `min` is the smallest code point that needs this many bytes, so the later check can
            // refuse overlong forms: C0 80 decodes to 0, below 0x80.
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        // Keeps the lead byte's payload bits. For E2 82 AC, len 3 gives mask 0x0F and cp 2, then
        // 0x82, then 0x20AC.
        char32_t cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The unsigned cast matters: `std::tolower` is undefined for negative values other than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Length of the Unicode white-space character at the start (or end) of `s`, 0 if none.
constexpr std::string_view unicode_spaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading_space(std::string_view s) {
    for (auto sp : unicode_spaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    for (auto sp : unicode_spaces)
        if (s.ends_with(sp)) return sp.size();
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    while (auto n = leading_space(s)) s.remove_prefix(n);
    while (auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace kestovarn::ssh
