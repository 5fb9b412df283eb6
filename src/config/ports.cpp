#include "config/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kestovarn::config {

bool tcp_port_is_free(const SocketAddr& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.family == SocketAddr::Family::V4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(address.port);
        std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(address.port);
        std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
        sin6->sin6_scope_id = address.scope_id;
        length = sizeof(sockaddr_in6);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

SocketAddr pick_free_port(const SocketAddr& address) {
    if (address.port != 0 && tcp_port_is_free(address)) return address;
    const int base = address.port == 0 ? free_port_search_base : address.port;
    for (int i = 0; i < free_port_search_span && base + i <= 65535; ++i) {
        auto candidate = address;
        candidate.scope_id = 0;
        candidate.port = static_cast<std::uint16_t>(base + i);
        if (tcp_port_is_free(candidate)) return candidate;
    }
    return address;
}

}  // namespace kestovarn::config
