#include "common/slug.hpp"

namespace kestovarn::common {

std::string slugify_identifier(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '-';
            // A non-ASCII character yields one "-": skip its continuation bytes.
            while (c >= 0x80 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return std::string(slug_fallback);
    const auto last = out.find_last_not_of('-');
    out = out.substr(first, last - first + 1);
    if (out.size() > slug_max_length) out.resize(slug_max_length);
    return out;
}

}  // namespace kestovarn::common
