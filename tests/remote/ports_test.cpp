// The free-port search against ports held by real listening sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "remote/ports.hpp"

namespace kestovarn::remote {
namespace {

config::SocketAddr loopback(std::uint16_t port) { return config::SocketAddr::v4({127, 0, 0, 1}, port); }

// A listening socket on 127.0.0.1:port (0: the kernel's choice); none when it is taken.
struct Held {
    int fd = -1;
    std::uint16_t port = 0;
    Held(const Held&) = delete;
    Held(Held&& o) noexcept : fd(o.fd), port(o.port) { o.fd = -1; }
    explicit Held(int f, std::uint16_t p) : fd(f), port(p) {}
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
    static std::optional<Held> listen_on(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return Held(fd, ntohs(sa.sin_port));
    }
};

TEST(FreePorts, HeldPortIsBusyAndReleasedPortIsFree) {
    std::uint16_t port;
    {
        auto held = Held::listen_on(0);
        ASSERT_TRUE(held);
        port = held->port;
        EXPECT_FALSE(tcp_port_is_free(loopback(port)));
    }
    EXPECT_TRUE(tcp_port_is_free(loopback(port)));
}

TEST(FreePorts, FreePreferredPortIsKeptAndBusyOneMovesUp) {
    auto held = Held::listen_on(0);
    ASSERT_TRUE(held);
    const auto busy = held->port;
    if (busy == 65535) GTEST_SKIP() << "the kernel gave the last port";
    auto picked = pick_free_port(loopback(busy));
    EXPECT_GT(picked.port, busy);
    EXPECT_LE(picked.port, busy + free_port_candidates - 1);
    EXPECT_TRUE(tcp_port_is_free(picked));

    auto free_port = pick_free_port(picked);
    EXPECT_EQ(free_port, picked);
}

TEST(FreePorts, BusyLastPortComesBackUnchanged) {
    auto held = Held::listen_on(65535);
    if (!held) GTEST_SKIP() << "port 65535 is in use on this host";
    EXPECT_EQ(pick_free_port(loopback(65535)), loopback(65535));
}

TEST(FreePorts, WholeCandidateRangeBusyGivesThePreferredAddress) {
    // Find a run of candidate ports this test can hold.
    for (std::uint16_t base = 42000; base < 60000; base += 997) {
        std::vector<Held> run;
        for (int i = 0; i < free_port_candidates; ++i) {
            auto h = Held::listen_on(static_cast<std::uint16_t>(base + i));
            if (!h) break;
            run.push_back(std::move(*h));
        }
        if (static_cast<int>(run.size()) < free_port_candidates) continue;
        EXPECT_EQ(pick_free_port(loopback(base)), loopback(base));
        return;
    }
    GTEST_SKIP() << "no run of free ports to hold";
}

}  // namespace
}  // namespace kestovarn::remote
