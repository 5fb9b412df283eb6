#include "remote/ports.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/file_read.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t socket_table_bytes = 64u << 20;  // /proc/net/tcp of a busy host
constexpr std::size_t command_line_bytes = 1u << 20;   // what the kernel shows of argv

// The inodes of the sockets listening on `port` that this user's uid opened, from the
// kernel's socket tables ("sl local rem st queues timer retransmits uid timeout inode").
std::vector<std::string> own_listening_sockets(std::uint16_t port) {
    const auto uid = std::to_string(::geteuid());
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto read = common::try_read_file(table, socket_table_bytes);
        if (read.error != 0) continue;
        std::istringstream lines(read.text);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || owner != uid || colon == std::string::npos) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

bool tcp_port_held_by_own_node(std::uint16_t port) {
    const auto sockets = own_listening_sockets(port);
    if (sockets.empty()) return false;
    static const std::string node_daemon("\0node\0daemon\0", 13);
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto command = common::try_read_file(it->path() / "cmdline", command_line_bytes);
        if (command.error != 0 || command.text.find(node_daemon) == std::string::npos) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(fd->path(), link_ec).string();
            for (const auto& inode : sockets)
                if (!link_ec && target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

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
