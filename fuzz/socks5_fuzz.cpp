// libFuzzer target: the SOCKS5 greeting, request and UDP request header readers of the
// proxy front end. The request is driven as the front end drives it, growing the buffer
// to the size each step asks for; every step must ask for more than it has, never past
// the longest request, and the request must not depend on how its bytes arrived. A UDP
// header that reads must write back to a header that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "proxy/socks5.hpp"

namespace p = kestovarn::proxy;
using Bytes = std::span<const std::uint8_t>;

namespace {

constexpr std::size_t request_max = 5 + 255 + 2;

// Steps through the request; the request, or none when it fails or the bytes run out.
std::optional<p::SocksRequest> read_request(Bytes bytes, std::size_t& used) {
    std::size_t have = 0;
    for (;;) {
        p::Socks5RequestReader::Step step;
        try {
            step = p::Socks5RequestReader::next(bytes.first(have));
        } catch (const kestovarn::common::Error&) {
            return std::nullopt;
        }
        if (auto* request = std::get_if<p::SocksRequest>(&step)) {
            used = have;
            return *request;
        }
        const std::size_t want = std::get<std::size_t>(step);
        if (want <= have || want > request_max) __builtin_trap();
        if (want > bytes.size()) return std::nullopt;
        have = want;
    }
}

void greeting(Bytes bytes) {
    if (bytes.size() < 2) return;
    try {
        p::check_socks5_greeting_version(bytes[0]);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(bytes[1], bytes.size() - 2);
    p::socks5_offers_no_auth(bytes.subspan(2, n));
}

void request(Bytes bytes) {
    std::size_t used = 0;
    const auto request = read_request(bytes, used);
    if (!request) return;
    if (request->port != ((bytes[used - 2] << 8) | bytes[used - 1])) __builtin_trap();
    // All at once (as a peek sees it) or step by step: the same request.
    p::Socks5RequestReader::Step whole;
    try {
        whole = p::Socks5RequestReader::next(bytes);
    } catch (const kestovarn::common::Error&) {
        __builtin_trap();
    }
    const auto* again = std::get_if<p::SocksRequest>(&whole);
    if (!again || again->host != request->host || again->port != request->port || again->command != request->command)
        __builtin_trap();
}

void udp(Bytes bytes) {
    p::SocksUdpPacket first;
    try {
        first = p::parse_socks5_udp_packet(bytes);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    if (first.payload.data() + first.payload.size() != bytes.data() + bytes.size()) __builtin_trap();
    std::vector<std::uint8_t> encoded, again;
    try {
        p::encode_socks5_udp_packet(first.host, first.port, first.payload, encoded);
    } catch (const kestovarn::common::Error&) {
        __builtin_trap();  // a name that was read fits in its length byte
    }
    const auto second = p::parse_socks5_udp_packet(encoded);
    if (second.port != first.port || !std::equal(second.payload.begin(), second.payload.end(), first.payload.begin(),
                                                 first.payload.end()))
        __builtin_trap();
    p::encode_socks5_udp_packet(second.host, second.port, second.payload, again);
    if (again != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    greeting(bytes);
    request(bytes);
    udp(bytes);
    // A greeting followed by its request, as one client sends them.
    if (size >= 2 && size >= 2 + std::size_t{data[1]}) request(bytes.subspan(2 + data[1]));
    return 0;
}
