// libFuzzer target: a node control request line as the daemon reads it (size cap, UTF-8,
// trimming, then the strict JSON reader into NodeRequest), and the strict reader alone
// against nlohmann's parser. A request that reads must write a line that reads back to
// the same line; a text the strict reader takes must be the same value for nlohmann, and
// one only nlohmann takes must be past the nesting limit.
// Inputs starting with 0x01 are inflated to reach the 1 MiB line limit cheaply:
// 0x01, a 3-byte big-endian count N, then A 0x00 B 0x00 C gives A + N times B + C.
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "daemon/control_server.hpp"
#include "daemon/protocol.hpp"

namespace json = kestovarn::common::json;
using kestovarn::daemon::NodeRequest;

namespace {

std::string inflate(std::string_view input) {
    if (input.size() < 4 || input[0] != '\x01') return std::string(input);
    std::size_t count = (std::size_t{static_cast<unsigned char>(input[1])} << 16) |
                        (std::size_t{static_cast<unsigned char>(input[2])} << 8) | static_cast<unsigned char>(input[3]);
    std::string_view rest = input.substr(4);
    const auto a_end = rest.find('\0');
    if (a_end == std::string_view::npos) return std::string(rest);
    const std::string_view a = rest.substr(0, a_end);
    rest.remove_prefix(a_end + 1);
    const auto b_end = rest.find('\0');
    const std::string_view b = rest.substr(0, b_end);
    const std::string_view c = b_end == std::string_view::npos ? std::string_view{} : rest.substr(b_end + 1);
    constexpr std::size_t cap = kestovarn::daemon::control_line_max + 1;
    if (!b.empty()) count = std::min(count, cap / b.size());
    std::string out(a);
    out.reserve(a.size() + b.size() * count + c.size());
    for (std::size_t i = 0; i < count; ++i) out += b;
    out += c;
    return out;
}

void control_line(const std::string& line) {
    if (line.size() > kestovarn::daemon::control_line_max) return;  // answered "control request too large"
    if (!kestovarn::common::is_valid_utf8(line)) return;
    const auto trimmed = kestovarn::common::trim_unicode_space(line);
    if (trimmed.empty() || trimmed.front() != '{') return;
    NodeRequest request;
    try {
        request = NodeRequest::deserialize(trimmed);
    } catch (const std::exception&) {
        return;
    }
    const std::string written = request.to_json_line();
    if (!nlohmann::json::accept(written)) __builtin_trap();
    if (NodeRequest::deserialize(written).to_json_line() != written) __builtin_trap();
}

void against_nlohmann(const std::string& text) {
    // nlohmann skips a byte order mark and ends its input at a NUL byte; JSON does neither.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return;
    json::Buffered strict;
    std::string refused;
    try {
        strict = json::parse_buffered(text);
    } catch (const json::DecodeError& e) {
        refused = e.what();
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (refused.empty()) {
        if (parsed.is_discarded() || strict.to_value() != parsed) __builtin_trap();
    } else if (!parsed.is_discarded() && !refused.starts_with("recursion limit exceeded")) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line = inflate({reinterpret_cast<const char*>(data), size});
    control_line(line);
    against_nlohmann(line);
    return 0;
}
