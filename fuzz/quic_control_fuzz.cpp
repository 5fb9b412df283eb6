// libFuzzer target: QNC1 route control frames (hello, welcome, ping, pong) as a
// connection's control stream carries them: head checks in the reader's order, then the
// JSON body. A frame that reads must encode to a frame whose body reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "native/quic_codec.hpp"

namespace n = kestovarn::native;

namespace {

void body(std::string_view text) {
    n::RouteControlFrame frame;
    try {
        frame = n::deserialize_route_control_frame(text);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    const auto encoded = n::encode_route_control_frame(frame);
    const std::span<const std::uint8_t> head(encoded.data(), n::control_head_size);
    n::check_control_magic(head.first<4>());
    n::check_control_version(head.subspan<4, 2>());
    const auto length = n::decode_control_length(head.subspan<6, 4>());
    if (length != encoded.size() - n::control_head_size) __builtin_trap();
    const std::string_view again(reinterpret_cast<const char*>(encoded.data()) + n::control_head_size, length);
    if (!nlohmann::json::accept(again)) __builtin_trap();
    if (n::deserialize_route_control_frame(again) != frame) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (bytes.size() >= n::control_head_size) {
        try {
            n::check_control_magic(bytes.first<4>());
            n::check_control_version(bytes.subspan<4, 2>());
            const auto length = n::decode_control_length(bytes.subspan<6, 4>());
            if (bytes.size() - n::control_head_size >= length)
                body({reinterpret_cast<const char*>(data) + n::control_head_size, length});
        } catch (const kestovarn::common::Error&) {
        }
    }
    body({reinterpret_cast<const char*>(data), size});
    return 0;
}
