// libFuzzer target: the QNT1 flow header that opens every quic-native data stream, cut as
// the node reads it (prefix, then the payload length it announces). A header that reads
// must encode to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "native/quic_codec.hpp"

namespace n = kestovarn::native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // As the stream reader takes it: the prefix and exactly the payload it announces.
    std::span<const std::uint8_t> header = bytes;
    if (bytes.size() >= n::flow_prefix_size) {
        const std::size_t payload = (std::size_t{bytes[6]} << 8) | bytes[7];
        if (n::flow_prefix_size + payload <= bytes.size()) header = bytes.first(n::flow_prefix_size + payload);
    }
    for (const auto input : {header, bytes}) {
        n::QuicNativeFlowHeader decoded;
        try {
            decoded = n::decode_flow_header(input);
        } catch (const kestovarn::common::Error&) {
            continue;
        }
        const auto encoded = n::encode_flow_header(decoded);
        if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) __builtin_trap();
        if (n::decode_flow_header(encoded) != decoded) __builtin_trap();
    }
    return 0;
}
