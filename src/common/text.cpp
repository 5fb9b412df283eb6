#include "common/text.hpp"

#include <algorithm>

namespace kestovarn::common {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    if ((c & 0xE0) == 0xC0)
        len = 2;
    else if ((c & 0xF0) == 0xE0)
        len = 3;
    else if ((c & 0xF8) == 0xF0)
        len = 4;
    else
        return 0;
    if (bytes.size() - i < len) return 0;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::size_t invalid_utf8_offset(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto len = utf8_sequence_length(bytes, i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return invalid_utf8_offset(bytes) == std::string_view::npos; }

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = at(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && left >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (left < 3) return 0;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const std::size_t n = unicode_space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    s.remove_prefix(b);
    // Scanned forward: a byte-wise look from the end could take the tail of another
    // character for a space when the text is not UTF-8.
    std::size_t end = 0, i = 0;
    while (i < s.size()) {
        const std::size_t n = unicode_space_at(s, i);
        if (n == 0) {
            ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return s.substr(0, end);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, word = std::string_view::npos;
    while (i < s.size()) {
        if (const std::size_t n = unicode_space_at(s, i)) {
            if (word != std::string_view::npos) words.push_back(s.substr(word, i - word));
            word = std::string_view::npos;
            i += n;
        } else {
            if (word == std::string_view::npos) word = i;
            ++i;
        }
    }
    if (word != std::string_view::npos) words.push_back(s.substr(word));
    return words;
}

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (i + k >= bytes.size()) return false;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        return b >= lo && b <= hi;
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t good = 0;  // continuation bytes that fit
        if (need > 0 && in(1, lo, hi)) {
            good = 1;
            while (good < need && in(good + 1, 0x80, 0xBF)) ++good;
        }
        if (need > 0 && good == need) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += replacement;
            i += 1 + good;
        }
    }
    return out;
}

namespace {
bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether a C1 control (U+0080 to U+009F, the UTF-8 pairs C2 80 to C2 9F) starts at `s[i]`.
// C2 is never a continuation byte, so the pair cannot be the tail of another character.
bool is_c1_control_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}
}  // namespace

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (is_c0_control(static_cast<unsigned char>(s[i])) || is_c1_control_at(s, i)) return true;
    return false;
}

std::string escape_controls(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (is_c1_control_at(s, i)) {
            const auto code = static_cast<unsigned char>(s[++i]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 0xF];
        } else if (is_c0_control(b)) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace kestovarn::common
