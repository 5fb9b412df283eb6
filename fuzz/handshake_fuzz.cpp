// libFuzzer target: the handshake envelope checks and the strict PeerHello / PeerWelcome
// readers, called in the order the stream reader (transport/handshake_io) calls them;
// whatever reads must write back to a body that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "protocol/handshake.hpp"

namespace p = kestovarn::protocol;

namespace {

template <class Record>
void round_trip(std::string_view body, Record (*decode)(std::string_view), std::string (*encode)(const Record&)) {
    Record record;
    try {
        record = decode(body);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    const std::string again = encode(record);
    p::encode_handshake_head(again.size());
    if (decode(again) != record) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // As an envelope: magic, length, then the body the length names.
    if (bytes.size() >= p::handshake_head_size) {
        try {
            p::check_handshake_magic(bytes.first<4>());
            const std::uint32_t length = p::decode_handshake_length(bytes.subspan<4, 4>());
            if (bytes.size() - p::handshake_head_size >= length) {
                const std::string_view body(reinterpret_cast<const char*>(data) + p::handshake_head_size, length);
                round_trip<p::PeerHello>(body, p::decode_peer_hello, p::encode_peer_hello);
                round_trip<p::PeerWelcome>(body, p::decode_peer_welcome, p::encode_peer_welcome);
            }
        } catch (const kestovarn::common::Error&) {
        }
    }
    // The bytes as a body alone.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    round_trip<p::PeerHello>(body, p::decode_peer_hello, p::encode_peer_hello);
    round_trip<p::PeerWelcome>(body, p::decode_peer_welcome, p::encode_peer_welcome);
    return 0;
}
