// SOCKS5 wire codec (RFC 1928) for the local proxy front end: the greeting, the
// request read field by field, the reply and the UDP request header. Pure byte
// functions without I/O, so they can be fuzzed; the handshake drives them over a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestovarn::proxy {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t socks_reply_succeeded = 0;
constexpr std::uint8_t socks_reply_general_failure = 1;  // a destination name that cannot go on
constexpr std::uint8_t socks_reply_host_unreachable = 4;
constexpr std::uint8_t socks_reply_command_not_supported = 7;

enum class SocksCommand : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

struct SocksRequest {
    SocksCommand command = SocksCommand::Connect;
    std::string host;  // DNS name, dotted IPv4 or IPv6 text without brackets
    std::uint16_t port = 0;
};

// True when the offered methods include "no authentication"; the caller answers
// 05 00 then, else 05 FF and fails.
bool socks5_offers_no_auth(std::span<const std::uint8_t> methods);

// Fails with "invalid SOCKS version {}" for a first greeting byte other than 5.
void check_socks5_greeting_version(std::uint8_t version);

// Reads a SOCKS5 request field by field. `next(bytes)` is given everything read so far
// and returns how many bytes the buffer must hold before the next call, or the request
// once complete; it throws common::Error at the first bad field.
class Socks5RequestReader {
public:
    using Step = std::variant<std::size_t, SocksRequest>;
    static Step next(std::span<const std::uint8_t> bytes);
};

// The 10- or 22-byte reply: VER, REP, RSV, ATYP 1 or 4, BND.ADDR, BND.PORT.
struct SocksBound {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // first 4 bytes for IPv4
    std::uint16_t port = 0;
};
std::vector<std::uint8_t> encode_socks5_reply(std::uint8_t code, const SocksBound& bound = {});

// Canonical address texts (RFC 5952 for IPv6).
std::string ipv4_text(std::span<const std::uint8_t, 4> bytes);
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

// A datagram after its SOCKS5 UDP request header was taken off.
struct SocksUdpPacket {
    std::string host;
    std::uint16_t port = 0;
    std::span<const std::uint8_t> payload;  // view into the parsed datagram
};

// Throws common::Error with the message of the first bad field.
SocksUdpPacket parse_socks5_udp_packet(std::span<const std::uint8_t> datagram);

// Writes the header for `host`/`port` followed by `payload` into `out` (cleared first).
// Throws "UDP response hostname too long" for a name over 255 bytes.
void encode_socks5_udp_packet(const std::string& host, std::uint16_t port,
                              std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

}  // namespace kestovarn::proxy
