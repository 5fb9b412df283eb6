#include "proxy/text.hpp"

namespace kestovarn::proxy::text {

ParsedU64 parse_decimal(std::string_view s, std::uint64_t max) {
    if (s.empty()) return {0, "cannot parse integer from empty string"};
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return {0, "invalid digit found in string"};
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return {0, "invalid digit found in string"};
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return {0, "number too large to fit in target type"};
        v = v * 10 + d;
    }
    return {v, nullptr};
}

}  // namespace kestovarn::proxy::text
