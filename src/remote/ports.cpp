#include "remote/ports.hpp"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace kestovarn::remote {

bool tcp_port_is_free(const config::SocketAddr& addr) {
    const bool v6 = addr.family == config::SocketAddr::Family::V6;
    common::UniqueFd sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
    int bound;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(addr.port);
        sa.sin6_scope_id = addr.scope_id;
        std::memcpy(&sa.sin6_addr, addr.bytes.data(), 16);
        bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(addr.port);
        std::memcpy(&sa.sin_addr, addr.bytes.data(), 4);
        bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    return bound == 0 && ::listen(sock.get(), 128) == 0;
}

config::SocketAddr pick_free_port(const config::SocketAddr& addr) {
    if (addr.port != 0 && tcp_port_is_free(addr)) return addr;
    const unsigned base = addr.port == 0 ? free_port_default_base : addr.port;
    for (unsigned i = 0; i < free_port_candidates && base + i <= 65535; ++i) {
        auto candidate = addr;
        candidate.scope_id = 0;
        candidate.port = static_cast<std::uint16_t>(base + i);
        if (tcp_port_is_free(candidate)) return candidate;
    }
    return addr;
}

}  // namespace kestovarn::remote
