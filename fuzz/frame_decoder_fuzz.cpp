// libFuzzer target: a byte stream read as frames (header, limit, payload decoder), the
// way the link reader cuts it, with every decoded frame re-encoded and decoded again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"

namespace p = kestovarn::protocol;

// Each turn of the loop takes one frame off the front of the slab: it tops up to a full header,
// checks the length, consumes the header, tops up to the full payload, then splits or consumes
// that. Short input or a refused length ends the run, while a payload that fails to decode costs
// just its own frame. A broken property traps, which no catch here can stop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Feed the input through a slab in small pieces, as reads would arrive.
    p::ByteSlab slab(256);
    std::span<const std::uint8_t> input(data, size);
    std::vector<p::SharedBytes> held;  // Data views kept alive across block moves
    std::vector<std::uint8_t> scratch;
    std::size_t fed = 0;
    while (true) {
        while (slab.pending_size() < p::frame_header_size && fed < input.size()) {
            // The next input byte sets the piece size, from 1 to 64: a byte of 130 asks for 1 +
            // 130 % 64 = 3. A piece may run past the header into the payload.
            const std::size_t n = std::min<std::size_t>(input.size() - fed, 1 + input[fed] % 64);
            auto room = slab.prepare(n);
            std::copy_n(input.begin() + fed, n, room.begin());
            slab.commit(n);
            fed += n;
        }
        if (slab.pending_size() < p::frame_header_size) return 0;
        const p::FrameHeader header = p::decode_frame_header(slab.pending().first<p::frame_header_size>());
        try {
            p::check_frame_length(header.length);
        } catch (const kestovarn::common::Error&) {
            return 0;
        }
        slab.consume(p::frame_header_size);
        // Keeps the copy below inside the input: with length 10 and 4 bytes pending, 6 unfed bytes
        // give n = 6, while 5 end the run here.
        if (slab.pending_size() + (input.size() - fed) < header.length) return 0;
        if (slab.pending_size() < header.length) {
            const std::size_t n = header.length - slab.pending_size();
            auto room = slab.prepare(n);
            std::copy_n(input.begin() + fed, n, room.begin());
            slab.commit(n);
            fed += n;
        }
        // Copied before split or consume takes these bytes off the slab.
        const std::vector<std::uint8_t> payload(slab.pending().begin(), slab.pending().begin() + header.length);
        if (header.kind == static_cast<std::uint8_t>(p::FrameKind::Data)) {
            held.push_back(slab.split(header.length));
            if (held.back().span().size() != payload.size() ||
                !std::equal(payload.begin(), payload.end(), held.back().data())) {
                __builtin_trap();
            }
        } else {
            slab.consume(header.length);
        }
        try {
            const p::PeerFrame frame = p::decode_frame_payload(header.kind, header.stream_id, payload);
            const p::EncodedFrame enc = p::encode_frame_payload(frame, scratch);
            // Frames are compared, not bytes, so a different encoding of an equal frame passes.
            if (p::decode_frame_payload(enc.kind, enc.stream_id, scratch) != frame) __builtin_trap();
        } catch (const kestovarn::common::Error&) {
        }
        for (const auto& view : held) {
            if (view.size() > 0 && view.data() == nullptr) __builtin_trap();
        }
    }
}
