#include "proxy/socks5.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::proxy {
namespace {

using common::Error;

bool valid_utf8(std::span<const std::uint8_t> s) {
    return common::is_valid_utf8({reinterpret_cast<const char*>(s.data()), s.size()});
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool socks5_offers_no_auth(std::span<const std::uint8_t> methods) {
    return std::find(methods.begin(), methods.end(), 0x00) != methods.end();
}

void check_socks5_greeting_version(std::uint8_t version) {
    if (version != socks_version) throw Error(fmt::format("invalid SOCKS version {}", version));
}

std::string ipv4_text(std::span<const std::uint8_t, 4> b) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string ipv6_text(std::span<const std::uint8_t, 16> b) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    return buf;
}

Socks5RequestReader::Step Socks5RequestReader::next(std::span<const std::uint8_t> b) {
    if (b.size() < 1) return std::size_t{1};
    if (b[0] != socks_version) throw Error(fmt::format("invalid SOCKS request version {}", b[0]));
    if (b.size() < 2) return std::size_t{2};
    if (b[1] < 1 || b[1] > 3) throw Error(fmt::format("unsupported SOCKS command {}", b[1]));
    if (b.size() < 3) return std::size_t{3};
    if (b[2] != 0) throw Error(fmt::format("invalid SOCKS reserved field {}", b[2]));
    if (b.size() < 4) return std::size_t{4};
    SocksRequest req;
    req.command = static_cast<SocksCommand>(b[1]);
    std::size_t addr_end = 0;
    switch (b[3]) {
        case 1:
            addr_end = 8;
            if (b.size() < addr_end) return addr_end;
            req.host = ipv4_text(b.subspan<4, 4>());
            break;
        case 4:
            addr_end = 20;
            if (b.size() < addr_end) return addr_end;
            req.host = ipv6_text(b.subspan<4, 16>());
            break;
        case 3: {
            if (b.size() < 5) return std::size_t{5};
            addr_end = 5 + b[4];
            if (b.size() < addr_end) return addr_end;
            auto name = b.subspan(5, b[4]);
            if (!valid_utf8(name)) throw Error("SOCKS domain name is not utf-8");
            req.host.assign(name.begin(), name.end());
            break;
        }
        default:
            throw Error(fmt::format("unsupported SOCKS address type {}", b[3]));
    }
    if (b.size() < addr_end + 2) return addr_end + 2;
    req.port = be16(b.data() + addr_end);
    return req;
}

std::vector<std::uint8_t> encode_socks5_reply(std::uint8_t code, const SocksBound& bound) {
    std::vector<std::uint8_t> out{socks_version, code, 0x00, static_cast<std::uint8_t>(bound.ipv6 ? 4 : 1)};
    out.insert(out.end(), bound.address.begin(), bound.address.begin() + (bound.ipv6 ? 16 : 4));
    out.push_back(static_cast<std::uint8_t>(bound.port >> 8));
    out.push_back(static_cast<std::uint8_t>(bound.port & 0xFF));
    return out;
}

SocksUdpPacket parse_socks5_udp_packet(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[0] != 0 || d[1] != 0) throw Error("invalid SOCKS UDP packet");
    if (d[2] != 0) throw Error("fragmented SOCKS UDP packets are not supported");
    SocksUdpPacket pkt;
    std::size_t addr_end = 0;
    switch (d[3]) {
        case 1:
            if (d.size() < 8) throw Error("truncated IPv4 address");
            pkt.host = ipv4_text(d.subspan<4, 4>());
            addr_end = 8;
            break;
        case 3: {
            if (d.size() <= 4) throw Error("truncated domain length");
            const std::size_t n = d[4];
            if (d.size() < n + 5) throw Error("truncated domain name");
            auto name = d.subspan(5, n);
            if (!valid_utf8(name)) throw Error("UDP domain name is not utf-8");
            pkt.host.assign(name.begin(), name.end());
            addr_end = n + 5;
            break;
        }
        case 4:
            if (d.size() < 20) throw Error("truncated IPv6 address");
            pkt.host = ipv6_text(d.subspan<4, 16>());
            addr_end = 20;
            break;
        default:
            throw Error(fmt::format("unsupported UDP address type {}", d[3]));
    }
    if (d.size() < addr_end + 2) throw Error("truncated UDP port");
    pkt.port = be16(d.data() + addr_end);
    pkt.payload = d.subspan(addr_end + 2);
    return pkt;
}

void encode_socks5_udp_packet(const std::string& host, std::uint16_t port,
                              std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    out.clear();
    out.insert(out.end(), {0x00, 0x00, 0x00});
    std::uint8_t a4[4];
    std::uint8_t a6[16];
    const bool plain = host.find('\0') == std::string::npos;
    if (plain && ::inet_pton(AF_INET, host.c_str(), a4) == 1) {
        out.push_back(1);
        out.insert(out.end(), a4, a4 + 4);
    } else if (plain && ::inet_pton(AF_INET6, host.c_str(), a6) == 1) {
        out.push_back(4);
        out.insert(out.end(), a6, a6 + 16);
    } else {
        if (host.size() > 255) throw Error("UDP response hostname too long");
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace kestovarn::proxy
