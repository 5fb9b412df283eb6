#include "daemon/text.hpp"

namespace kestovarn::daemon {
namespace {

// The code point at `i` and its length; the input is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// Byte offset where the last code point before `end` starts.
std::size_t previous_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decode_at(text, begin);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const auto start = previous_start(text, end);
        if (!is_unicode_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, word = std::string_view::npos;
    while (i < text.size()) {
        auto [c, n] = decode_at(text, i);
        if (is_unicode_space(c)) {
            if (word != std::string_view::npos) words.push_back(text.substr(word, i - word));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = i;
        }
        i += n;
    }
    if (word != std::string_view::npos) words.push_back(text.substr(word));
    return words;
}

}  // namespace kestovarn::daemon
