// libFuzzer target: the handshake envelope and the strict PeerHello / PeerWelcome
// readers; whatever reads must write back to a record that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "protocol/handshake.hpp"

namespace p = kestovarn::protocol;

template <class Record, class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> bytes, Decode decode, Encode encode) {
    Record record;
    try {
        record = decode(bytes);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    const std::string body = encode(record);
    const auto head = p::encode_handshake_head(body.size());
    std::vector<std::uint8_t> again(head.begin(), head.end());
    again.insert(again.end(), body.begin(), body.end());
    if (decode(again) != record) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    round_trip<p::PeerHello>(bytes, p::decode_hello_message, p::encode_peer_hello);
    round_trip<p::PeerWelcome>(bytes, p::decode_welcome_message, p::encode_peer_welcome);
    // The body alone, without an envelope: the readers must refuse or accept, never crash.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        p::decode_peer_hello(body);
    } catch (const kestovarn::common::Error&) {
    }
    return 0;
}
