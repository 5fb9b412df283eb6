// The real executables under pressure from outside: connection floods under a low
// descriptor limit, handshakes that never finish, far sides that die or stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/labels.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/quic_flood.hpp"
#include "support/sshd.hpp"
#include "support/temporary_user.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// What an origin does with a connection it accepts.
enum class OnAccept { Hold, Reset };

// An origin that keeps every connection open and counts those whose client ended them
// (EOF or reset); or one that resets each connection as it accepts it (counted as ended).
class HoldingOrigin {
public:
    explicit HoldingOrigin(OnAccept on_accept = OnAccept::Hold) : on_accept_(on_accept) {
        listen_fd_ = bind_loopback(SOCK_STREAM, port_);
        listen(listen_fd_, 64);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingOrigin() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int ended() const { return ended_; }

private:
    void serve() {
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                if (recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    ++ended_;
                }
            }
            if (fds[0].revents & POLLIN) {
                if (int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    ++accepted_;
                    if (on_accept_ == OnAccept::Reset) {
                        const linger abort{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                        close(fd);
                        ++ended_;
                        continue;
                    }
                    fds.push_back({fd, POLLIN, 0});
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0) close(fds[i].fd);
    }

    const OnAccept on_accept_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0}, ended_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An origin that sends `bytes` on every connection it accepts, a thread each, then resets
// it (Reset) or holds it until the client ends it (Hold); counts the connections that
// ended (the client's end, a failed send, or its own reset).
class SendingOrigin {
public:
    SendingOrigin(std::size_t bytes, OnAccept then) : bytes_(bytes), then_(then) {
        listen_fd_ = bind_loopback(SOCK_STREAM, port_);
        listen(listen_fd_, 64);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~SendingOrigin() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int ended() const { return ended_; }

private:
    void accept_all() {
        pollfd p{listen_fd_, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        timeval limit{20, 0};  // bounds a send to a client that stopped reading, and the hold
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string piece(64 * 1024, 'o');
        bool open = true;
        for (std::size_t sent = 0; open && sent < bytes_; sent += piece.size())
            open = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
        if (open && then_ == OnAccept::Reset) {
            const linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (open) {
            char buf[4096];
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        close(fd);
        ++ended_;
    }

    const std::size_t bytes_;
    const OnAccept then_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0}, ended_{0};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread only, until joined
};

// A field of /proc/PID/status in kB (VmRSS: resident now; VmHWM: the most it ever was).
long status_kb(int pid, const std::string& field) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Descriptors the process `pid` holds.
int descriptors_of(int pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Waits (bounded) until `pid` holds at most `count` descriptors; the count last seen.
int descriptors_settled_to(int pid, int count) {
    return settles_to([pid] { return descriptors_of(pid); }, count, 10s);
}

// Waits (bounded) until every connection the origin accepted has ended.
template <class Origin>
void wait_all_ended(const Origin& origin) {
    eventually([&origin] { return origin.ended() >= origin.accepted(); }, 10s);
}

// A SOCKS5 CONNECT to 127.0.0.1:`port` through the proxy; the open socket, or -1.
// `receive_buffer` (bytes), when given, is set before the connection is made.
int socks_connect(int proxy_port, int port, int receive_buffer = 0) {
    int fd = connect_to(proxy_port, receive_buffer);
    if (fd < 0) return -1;
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char reply[10];
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port)};
    if (send(fd, greeting, sizeof greeting, 0) != 3 || recv(fd, reply, 2, MSG_WAITALL) != 2 ||
        send(fd, request, sizeof request, 0) != 10 || recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Hostile : public ::testing::Test {
protected:
    void start_remote(std::optional<int> fd_limit = {}) {
        remote_port_ = free_port();
        std::vector<std::string> argv = {KVN_BINARY, "remote", "--tcp-listen", addr(remote_port_), "--token", token};
        if (fd_limit) argv = with_fd_limit(*fd_limit, argv);
        // Its own process group: one test stops it.
        remote_ = Process(argv, dir_ / "remote.log", {{"KESTOVARN_HOME", dir_ / "remote-home"}}, true);
        ASSERT_TRUE(wait_for_port(remote_port_)) << logs();
    }

    void start_proxy(std::optional<int> fd_limit = {}, std::vector<std::string> extra = {}) {
        socks_port_ = free_port();
        control_port_ = free_port();
        std::vector<std::string> argv = {KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(socks_port_),
                                         "--remote-transport", "plain-tcp", "--remote-tcp", addr(remote_port_),
                                         "--remote-token", token, "--control-listen", addr(control_port_),
                                         "--reconnect-delay-secs", "1", "--reconnect-max-delay-secs", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (fd_limit) argv = with_fd_limit(*fd_limit, argv);
        proxy_ = Process(argv, dir_ / "proxy.log", {{"KESTOVARN_HOME", dir_ / "home"}});
        ASSERT_TRUE(wait_for_port(socks_port_)) << logs();
    }

    // One GET through the proxy answered with the origin's body, tried again (bounded)
    // while the link is still coming up.
    bool fetch_through_proxy(std::size_t bytes = 1000) {
        return eventually(
            [&] {
                auto r = run({"curl", "-sS", "--max-time", "20", "-o", dir_ / "body", "-x",
                              "socks5h://" + addr(socks_port_),
                              "http://" + addr(origin_.port()) + "/bytes/" + std::to_string(bytes)},
                             30s);
                return r.exit_code == 0 && read_file(dir_ / "body") == Origin::body_of(bytes);
            },
            10s);
    }

    std::string logs() { return read_file(dir_ / "proxy.log") + "\n---\n" + read_file(dir_ / "remote.log"); }

    TempDir dir_;
    Origin origin_;
    int remote_port_ = 0, socks_port_ = 0, control_port_ = 0;
    Process remote_, proxy_;
};

// Out of descriptors is a moment to wait out, not a reason to end: the listener keeps
// its port and serves again once the idle connections are gone.
TEST_F(Hostile, RemoteListenerSurvivesAFloodBeyondItsDescriptorLimit) {
    start_remote(40);
    {
        Flood flood(remote_port_, 120);
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(remote_.running()) << logs();
    }
    start_proxy();
    EXPECT_TRUE(fetch_through_proxy()) << logs();
    EXPECT_TRUE(remote_.running()) << logs();
}

TEST_F(Hostile, ProxyListenerSurvivesAFloodBeyondItsDescriptorLimit) {
    start_remote();
    start_proxy(40);
    {
        Flood flood(socks_port_, 120);
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(proxy_.running()) << logs();
    }
    EXPECT_TRUE(fetch_through_proxy()) << logs();
    EXPECT_TRUE(proxy_.running()) << logs();
}

TEST_F(Hostile, StartUpRaisesTheSoftDescriptorLimitToTheHardOne) {
    remote_port_ = free_port();
    remote_ = Process({"bash", "-c", "ulimit -Sn 64 && ulimit -Hn 4096 && exec \"$@\"", "bash", KVN_BINARY, "remote",
                       "--tcp-listen", addr(remote_port_), "--token", token},
                      dir_ / "remote.log", {{"KESTOVARN_HOME", dir_ / "remote-home"}});
    ASSERT_TRUE(wait_for_port(remote_port_)) << logs();
    const std::string limits = read_file("/proc/" + std::to_string(remote_.pid()) + "/limits");
    const auto at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + std::strlen("Max open files")));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "4096") << limits;
    EXPECT_EQ(hard, "4096") << limits;
}

// Each connection above the cap of pending handshakes closes the oldest waiting one at
// once; the others wait for their preamble as before.
TEST_F(Hostile, HandshakesAboveTheCapCloseTheOldestAtOnce) {
    start_remote();
    Flood flood(remote_port_, 128 + 40);
    const int refused = flood.closed_by_peer(5s);
    EXPECT_GE(refused, 30) << logs();
    EXPECT_LE(refused, 40 + 5) << logs();
    EXPECT_TRUE(closed_within(flood.fds.front(), 1s)) << logs();
    EXPECT_FALSE(closed_within(flood.fds.back(), 200ms)) << logs();
    EXPECT_NE(read_file(dir_ / "remote.log").find("closed the oldest waiting connection"), std::string::npos)
        << logs();
    flood.close_all();
    start_proxy();
    EXPECT_TRUE(fetch_through_proxy()) << logs();
}

TEST_F(Hostile, APreambleOfTheWrongLengthIsRefusedBeforeItsBytes) {
    start_remote();
    int fd = connect_to(remote_port_);
    ASSERT_GE(fd, 0);
    const unsigned char length[2] = {0xff, 0xff};
    ASSERT_EQ(send(fd, length, 2, 0), 2);
    EXPECT_TRUE(closed_within(fd, 5s));
    close(fd);
    EXPECT_NE(read_file(dir_ / "remote.log").find("remote TCP auth failed"), std::string::npos) << logs();
    EXPECT_NE(read_file(dir_ / "remote.log").find("invalid token"), std::string::npos) << logs();
}

// The far side closes every destination of a link once the link is gone, whether the
// local side was killed or merely lost its connection.
TEST_F(Hostile, DestinationsCloseWhenTheLocalSideIsKilled) {
    HoldingOrigin holding;
    start_remote();
    start_proxy();
    std::vector<int> tunnels;
    for (int i = 0; i < 5; ++i) {
        int fd = socks_connect(socks_port_, holding.port());
        ASSERT_GE(fd, 0) << logs();
        tunnels.push_back(fd);
    }
    eventually([&holding] { return holding.accepted() >= 5; }, 5s);
    ASSERT_EQ(holding.accepted(), 5);
    EXPECT_EQ(holding.ended(), 0);
    proxy_.stop(SIGKILL);
    eventually([&holding] { return holding.ended() >= 5; }, 10s);
    EXPECT_EQ(holding.ended(), 5) << logs();
    for (int fd : tunnels) close(fd);
    EXPECT_TRUE(remote_.running());
}

// Streams that end as they open (the client closes at once, or the destination resets as
// it is reached) end on every side and leave no descriptor behind on the far side, with a
// worker per processor and with one (a low descriptor limit).
TEST_F(Hostile, StreamsEndingAsTheyOpenLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::optional<int> fd_limit;
        OnAccept origin;
    };
    const Case cases[] = {
        {"many workers, closed by the client", std::nullopt, OnAccept::Hold},
        {"one worker, closed by the client", 64, OnAccept::Hold},
        {"many workers, destination reset", std::nullopt, OnAccept::Reset},
        {"one worker, destination reset", 64, OnAccept::Reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingOrigin holding(c.origin);
        start_remote(c.fd_limit);
        start_proxy();
        ASSERT_TRUE(fetch_through_proxy()) << logs();
        const int baseline = descriptors_of(remote_.pid());
        std::atomic<int> still_open{0};
        for (int round = 0; round < 3; ++round) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 24; ++i) {
                clients.emplace_back([&] {
                    const int fd = socks_connect(socks_port_, holding.port());
                    if (fd < 0) return;  // a destination reset before the answer fails the open
                    send(fd, "x", 1, MSG_NOSIGNAL);
                    // A reset destination ends the tunnel from the far side.
                    if (c.origin == OnAccept::Reset && !closed_within(fd, 10s)) ++still_open;
                    close(fd);
                });
            }
            for (auto& t : clients) t.join();
        }
        EXPECT_EQ(still_open, 0);
        wait_all_ended(holding);
        EXPECT_GT(holding.accepted(), 0);
        EXPECT_EQ(holding.ended(), holding.accepted()) << logs();
        EXPECT_LE(descriptors_settled_to(remote_.pid(), baseline), baseline) << logs();
        EXPECT_TRUE(fetch_through_proxy()) << logs();
    }
}

// Reads from `fd` until `want` bytes came (0: until the stream ends); the bytes read, and
// whether the stream ended (rather than the read time-out).
std::pair<std::size_t, bool> read_from(int fd, std::size_t want) {
    std::size_t got = 0;
    char buf[65536];
    while (want == 0 || got < want) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return {got, true};
        if (n < 0 && errno != EINTR) return {got, false};
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return {got, false};
}

// A stream whose destination has sent a transfer's worth moves to a worker of its own on
// the far side. Transfers that end around that move (the destination resets, the client
// closes, the link is killed) end on every side and leave no descriptor behind, with a
// worker per processor and with one.
TEST_F(Hostile, TransfersEndingAroundTheirMoveLeaveNothingOpen) {
    enum class End { DestinationReset, ClientCloses, LinkKilled };
    struct Case {
        const char* name;
        std::optional<int> fd_limit;
        End end;
    };
    const Case cases[] = {
        {"many workers, destination reset", std::nullopt, End::DestinationReset},
        {"one worker, destination reset", 64, End::DestinationReset},
        {"many workers, client closes", std::nullopt, End::ClientCloses},
        {"one worker, client closes", 64, End::ClientCloses},
        {"many workers, link killed", std::nullopt, End::LinkKilled},
        {"one worker, link killed", 64, End::LinkKilled},
    };
    constexpr int transfers = 12;
    constexpr std::size_t sent = 2 << 20, read_before_end = 512 << 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendingOrigin origin(sent, c.end == End::DestinationReset ? OnAccept::Reset : OnAccept::Hold);
        start_remote(c.fd_limit);
        const int baseline = descriptors_of(remote_.pid());
        start_proxy();
        std::atomic<int> failed{0}, midway{0};
        std::atomic<bool> link_killed{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < transfers; ++i) {
            clients.emplace_back([&] {
                const int fd = socks_connect(socks_port_, origin.port());
                // A destination that resets at once may fail the open or end the tunnel.
                if (fd < 0) {
                    if (c.end != End::DestinationReset) ++failed;
                    return;
                }
                if (c.end == End::DestinationReset) {
                    // A reset may drop bytes still in flight, never the end of the tunnel.
                    if (!read_from(fd, 0).second) ++failed;
                } else {
                    if (read_from(fd, read_before_end).first < read_before_end) ++failed;
                    ++midway;
                    // Held open until the link under it is killed.
                    if (c.end == End::LinkKilled) eventually([&] { return link_killed.load(); }, 4s);
                }
                close(fd);
            });
        }
        if (c.end == End::LinkKilled) {
            eventually([&] { return midway >= transfers; }, 4s);
            proxy_.stop(SIGKILL);
            link_killed = true;
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(failed, 0) << logs();
        wait_all_ended(origin);
        EXPECT_EQ(origin.accepted(), transfers);
        EXPECT_EQ(origin.ended(), origin.accepted()) << logs();
        // The link itself is still up unless it was killed.
        const int expected = baseline + (c.end == End::LinkKilled ? 0 : 1);
        EXPECT_LE(descriptors_settled_to(remote_.pid(), expected), expected) << logs();
        EXPECT_TRUE(remote_.running()) << logs();
    }
}

// An origin that lets every connection's input pile up for a moment (small receive
// buffers), sends `prefix()`, still reading nothing, then echoes until the client ends the
// connection; a thread each.
class EchoOrigin {
public:
    EchoOrigin() {
        listen_fd_ = bind_loopback(SOCK_STREAM, port_);
        const int small = 64 * 1024;  // inherited by the accepted connections
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        listen(listen_fd_, 64);
        acceptor_ = std::thread([this] {
            pollfd p{listen_fd_, POLLIN, 0};
            while (!stop_) {
                if (poll(&p, 1, 50) != 1) continue;
                if (const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
                    connections_.emplace_back([fd] { echo(fd); });
            }
        });
    }
    ~EchoOrigin() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    static const std::string& prefix() {
        static const std::string bytes = Origin::body_of(1 << 20);
        return bytes;
    }

private:
    static void echo(int fd) {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::this_thread::sleep_for(200ms);
        if (send(fd, prefix().data(), prefix().size(), MSG_NOSIGNAL) != static_cast<ssize_t>(prefix().size())) {
            close(fd);
            return;
        }
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            if (send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// Both directions of streams that move to a worker of their own mid-transfer arrive whole
// and in order; the destination reads nothing while it sends its first bytes, so chunks
// toward it are still being written when the move comes.
TEST_F(Hostile, EchoedTransfersStayByteExactAcrossTheirMove) {
    EchoOrigin echo;
    for (const std::optional<int> fd_limit : {std::optional<int>{}, std::optional<int>{64}}) {
        SCOPED_TRACE(fd_limit ? "one worker" : "many workers");
        start_remote(fd_limit);
        start_proxy();
        std::atomic<int> exact{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 6; ++i) {
            clients.emplace_back([&, i] {
                const int fd = socks_connect(socks_port_, echo.port());
                if (fd < 0) return;
                const std::string sent = Origin::body_of((12 << 20) + static_cast<std::size_t>(i));
                std::thread writer([&] {
                    for (std::size_t at = 0; at < sent.size();) {
                        const ssize_t n = send(fd, sent.data() + at, std::min<std::size_t>(sent.size() - at, 100'003),
                                               MSG_NOSIGNAL);
                        if (n <= 0) return;
                        at += static_cast<std::size_t>(n);
                    }
                });
                std::string back(EchoOrigin::prefix().size() + sent.size(), '\0');
                std::size_t got = 0;
                while (got < back.size()) {
                    const ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                writer.join();
                if (got == back.size() && back == EchoOrigin::prefix() + sent) ++exact;
                close(fd);
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(exact, 6) << logs();
        EXPECT_TRUE(fetch_through_proxy(8 << 20)) << logs();
    }
}

// Streams over an SSH link start on the link's worker and move to a worker of their own
// once they are transfers, client socket and all. Over ssh-direct and over exec: both
// directions of echoed transfers arrive whole and in order across that move (the
// destination reads nothing at first, so chunks toward it are still queued when it comes);
// transfers that end around it (the client closes midway, the destination resets) and
// small exchanges end on every side and leave the proxy holding no more than before.
TEST_F(Hostile, StreamsOverAnSshLinkStayByteExactAcrossTheirMoveAndLeaveNothingOpen) {
    kvn_test::TempDir ssh_dir;
    const auto key = kvn_test::generate_key(ssh_dir / "id");
    kvn_test::Sshd sshd(ssh_dir / "sshd", {key.public_line});
    kvn_test::write_file(ssh_dir / "known_hosts", sshd.known_hosts_line() + "\n");
    start_remote();
    EchoOrigin echo;
    SendingOrigin holding(2 << 20, OnAccept::Hold), resetting(2 << 20, OnAccept::Reset);
    struct Plane {
        const char* name;
        std::vector<std::string> options;
    };
    const Plane planes[] = {
        {"ssh-direct", {"--remote-transport", "tcp", "--remote-tcp", addr(remote_port_), "--remote-token", token}},
        {"exec", {"--remote-transport", "exec", "--deploy", "never", "--remote-path", KVN_BINARY}},
    };
    for (const auto& plane : planes) {
        SCOPED_TRACE(plane.name);
        socks_port_ = free_port();
        std::vector<std::string> argv = {KVN_BINARY, "proxy", "127.0.0.1", "--port",
                                         std::to_string(sshd.port()), "--identity", (ssh_dir / "id").string(),
                                         "--known-hosts", (ssh_dir / "known_hosts").string(), "--listen",
                                         addr(socks_port_)};
        argv.insert(argv.end(), plane.options.begin(), plane.options.end());
        proxy_ = Process(argv, dir_ / "proxy.log", {{"KESTOVARN_HOME", dir_ / "home"}, {"HOME", dir_ / "home"}});
        ASSERT_TRUE(wait_for_port(socks_port_)) << logs();
        ASSERT_TRUE(fetch_through_proxy()) << logs();
        const int baseline = descriptors_of(proxy_.pid());

        // One at a time: a stream starts on the link's worker only while no other
        // exchange is there. The client sends late and reads later, little at a time: its
        // first bytes find the stream due to move with chunks toward it still unwritten.
        int exact = 0, failed = 0;
        for (int i = 0; i < 3; ++i) {
            const int fd = socks_connect(socks_port_, echo.port(), 16 * 1024);
            if (fd < 0) continue;
            const std::string sent = Origin::body_of((3 << 20) + static_cast<std::size_t>(i));
            std::thread writer([&] {
                std::this_thread::sleep_for(300ms);
                for (std::size_t at = 0; at < sent.size();) {
                    const ssize_t n =
                        send(fd, sent.data() + at, std::min<std::size_t>(sent.size() - at, 100'003), MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += static_cast<std::size_t>(n);
                }
            });
            std::this_thread::sleep_for(600ms);
            std::string back(EchoOrigin::prefix().size() + sent.size(), '\0');
            std::size_t got = 0;
            while (got < back.size()) {
                const ssize_t n = recv(fd, back.data() + got, std::min<std::size_t>(back.size() - got, 4096), 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            writer.join();
            if (got == back.size() && back == EchoOrigin::prefix() + sent) ++exact;
            close(fd);
        }
        for (int i = 0; i < 8; ++i) {
            const bool reset = i % 2 == 1;
            const int fd = socks_connect(socks_port_, reset ? resetting.port() : holding.port());
            if (fd < 0) {
                if (!reset) ++failed;  // a destination that resets may fail the open
                continue;
            }
            // A reset may drop bytes still in flight, never the end of the tunnel.
            if (reset ? !read_from(fd, 0).second : read_from(fd, 512 << 10).first < (512 << 10)) ++failed;
            close(fd);
        }
        EXPECT_EQ(exact, 3) << logs();
        EXPECT_EQ(failed, 0) << logs();
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(fetch_through_proxy()) << logs();
        wait_all_ended(holding);
        wait_all_ended(resetting);
        EXPECT_EQ(holding.ended(), holding.accepted()) << logs();
        EXPECT_LE(descriptors_settled_to(proxy_.pid(), baseline), baseline) << logs();
        proxy_.stop();
    }
}
KVN_CASE_LABELS(Hostile, StreamsOverAnSshLinkStayByteExactAcrossTheirMoveAndLeaveNothingOpen, "sshd");

// A link that ends while its streams are being opened and moved to their workers leaves
// no destination open, with a worker per processor and with one.
TEST_F(Hostile, ALinkEndingAmidOpensLeavesNoDestinationOpen) {
    for (const std::optional<int> fd_limit : {std::optional<int>{}, std::optional<int>{64}}) {
        SCOPED_TRACE(fd_limit ? "one worker" : "many workers");
        HoldingOrigin holding;
        start_remote(fd_limit);
        const int baseline = descriptors_of(remote_.pid());
        start_proxy();
        ASSERT_TRUE(fetch_through_proxy()) << logs();
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                std::vector<int> held;
                while (held.size() < 4) {
                    const int fd = socks_connect(socks_port_, holding.port());
                    if (fd < 0) break;  // the proxy is gone
                    held.push_back(fd);
                }
                for (int fd : held) close(fd);
            });
        }
        eventually([&holding] { return holding.accepted() >= 12; }, 1s);
        proxy_.stop(SIGKILL);
        for (auto& t : clients) t.join();
        wait_all_ended(holding);
        EXPECT_EQ(holding.ended(), holding.accepted()) << logs();
        EXPECT_LE(descriptors_settled_to(remote_.pid(), baseline), baseline) << logs();
        EXPECT_TRUE(remote_.running()) << logs();
    }
}

// Plain TCP peer links carry TCP keep-alive on both ends.
TEST_F(Hostile, PeerLinksHaveKeepAliveOnBothEnds) {
    start_remote();
    start_proxy();
    ASSERT_TRUE(fetch_through_proxy()) << logs();
    const auto port = std::to_string(remote_port_);
    // ss shows a socket's running timer: a retransmission shows instead while bytes are
    // in flight, so look again until the link is quiet.
    std::string seen;
    std::optional<RunResult> failed;
    int lines = 0, with_keepalive = -1;
    eventually(
        [&] {
            auto r = run({"ss", "-tnoH", "state", "established", "( sport = :" + port + " or dport = :" + port + " )"});
            if (r.exit_code != 0) {
                failed = r;
                return true;  // nothing to wait for
            }
            seen = r.out;
            lines = with_keepalive = 0;
            std::istringstream in(r.out);
            for (std::string line; std::getline(in, line);) {
                if (line.empty()) continue;
                ++lines;
                if (line.find("keepalive") != std::string::npos) ++with_keepalive;
            }
            return with_keepalive == lines;
        },
        10s);
    ASSERT_FALSE(failed.has_value()) << failed->exit_code << " " << failed->err;
    EXPECT_EQ(lines, 2) << seen;  // the proxy's end and the far side's
    EXPECT_EQ(with_keepalive, lines) << seen;
}

// A stopped far side answers nothing while its kernel keeps the link up: after three
// unanswered opens the bridge is reported disconnected and reconnects once it runs again.
TEST_F(Hostile, AStoppedFarSideIsReportedAndReconnected) {
    HoldingOrigin holding;
    start_remote();
    start_proxy();
    ASSERT_TRUE(fetch_through_proxy()) << logs();
    ASSERT_TRUE(stop_and_wait(remote_.pid()));
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {
            int fd = socks_connect(socks_port_, holding.port());  // waits out the open time-out
            if (fd < 0) ++refused;
            else close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused, 3);
    RunResult status;
    const bool reported = eventually(
        [&] {
            status = run({KVN_BINARY, "control", "--addr", addr(control_port_), "status"}, 20s, {},
                         {{"KESTOVARN_HOME", dir_ / "home"}});
            return status.exit_code == 0 && status.out.find("\"connected\": false") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(reported) << status.out << status.err << logs();
    ASSERT_EQ(kill(remote_.pid(), SIGCONT), 0);
    EXPECT_TRUE(fetch_through_proxy()) << logs();
}

// Opens still on their way count toward their link's load: with one stream open on one of
// four links and seven more sent while the far side is stopped, every link ends up with
// two streams, not the three idle-looking links with three or so each.
TEST_F(Hostile, OpensInFlightSpreadOverThePoolsLinks) {
    HoldingOrigin holding;
    start_remote();
    start_proxy({}, {"--transport-pool-size", "4"});
    const auto status = [&] {
        auto r = run({KVN_BINARY, "control", "--addr", addr(control_port_), "status"}, 20s, {},
                     {{"KESTOVARN_HOME", dir_ / "home"}});
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    nlohmann::json seen;
    const bool all_up = eventually(
        [&] {
            seen = status();
            bool up = seen.is_object() && seen["workers"].size() == 4u;
            for (const auto& w : seen.is_object() ? seen["workers"] : nlohmann::json::array())
                up = up && w["connected"] == true;
            return up;
        },
        10s);
    ASSERT_TRUE(all_up) << seen.dump(2) << logs();
    const int first = socks_connect(socks_port_, holding.port());
    ASSERT_GE(first, 0) << logs();

    ASSERT_TRUE(stop_and_wait(remote_.pid()));
    std::vector<int> fds(7, -1);
    std::vector<std::thread> clients;
    for (auto& fd : fds) clients.emplace_back([&fd, this, &holding] { fd = socks_connect(socks_port_, holding.port()); });
    const bool sent = eventually(
        [&] {
            seen = status();
            return seen.is_object() && seen["tcp_open_attempts"] == 8;
        },
        5s);
    std::this_thread::sleep_for(200ms);  // the last open's frame leaves after its count
    ASSERT_EQ(kill(remote_.pid(), SIGCONT), 0);
    for (auto& t : clients) t.join();
    EXPECT_TRUE(sent) << seen.dump(2) << logs();
    for (int fd : fds) EXPECT_GE(fd, 0) << logs();
    const auto s = status();
    std::vector<int> streams;
    for (const auto& w : s["workers"]) streams.push_back(w["active_streams"].get<int>());
    EXPECT_EQ(streams, std::vector<int>(4, 2)) << s.dump(2);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    close(first);
}

// The node daemon's control listener waits out a descriptor shortage like the others.
TEST_F(Hostile, DaemonControlListenerSurvivesAFloodBeyondItsDescriptorLimit) {
    const std::string home = dir_ / "daemon-home";
    const std::string socket_path = home + "/control.sock";
    const std::string endpoint = "unix://" + socket_path;
    std::filesystem::create_directories(home);
    Process daemon(with_fd_limit(48, {KVN_BINARY, "node", "daemon", "--control", endpoint, "--name", "flooded"}),
                   dir_ / "daemon.log", {{"KESTOVARN_HOME", home}});
    const auto status = [&] {
        return run({KVN_BINARY, "node", "control", "--endpoint", endpoint, "status"}, 40s, {},
                   {{"KESTOVARN_HOME", home}});
    };
    RunResult last;
    ASSERT_TRUE(eventually([&] { return (last = status()).exit_code == 0; }, 10s))
        << last.out << last.err << read_file(dir_ / "daemon.log");
    {
        std::vector<int> fds;
        for (int i = 0; i < 120; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
            else close(fd);
        }
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(daemon.running()) << read_file(dir_ / "daemon.log");
        for (int fd : fds) close(fd);
    }
    EXPECT_TRUE(eventually([&] { return (last = status()).exit_code == 0; }, 10s))
        << last.out << last.err << read_file(dir_ / "daemon.log");
}

// Another local user keeps 2000 idle connections to a TCP control endpoint open, opening a
// new one for each the daemon closes. The daemon caps the connections that have not sent
// their request line yet and closes the oldest of them, so the owner's requests get in.
KVN_CASE_LABELS(Hostile, AnotherUsersIdleFloodOnTheControlEndpointLocksNobodyOut, "root");
TEST_F(Hostile, AnotherUsersIdleFloodOnTheControlEndpointLocksNobodyOut) {
    KVN_NEEDS_ROOT("to add a user");
    const TemporaryUser other_user("flood");
    const std::string& user = other_user.name();
    const auto home = dir_ / "daemon-home";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/config.toml") << "[daemon]\ntoken = \"" << token << "\"\n";
    const int port = free_port();
    const std::string endpoint = "tcp://" + addr(port);
    Process daemon(with_fd_limit(256, {KVN_BINARY, "node", "daemon", "--control", endpoint, "--name", "flooded"}),
                   dir_ / "daemon.log", {{"KESTOVARN_HOME", home}});
    ASSERT_TRUE(wait_for_port(port)) << read_file(dir_ / "daemon.log");
    const auto status = [&] {
        return run({KVN_BINARY, "node", "control", "--endpoint", endpoint, "status"}, 25s, {},
                   {{"KESTOVARN_HOME", home}});
    };
    ASSERT_EQ(status().exit_code, 0) << read_file(dir_ / "daemon.log");
    const int before = descriptors_of(daemon.pid());

    // The attacker: only the system's python, nothing of this checkout, so nothing to stage.
    const auto shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(shared, std::filesystem::perms(0755));
    const std::string flood =
        "import os, resource, selectors, socket, sys, time\n"
        "port, want, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
        "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "sel = selectors.DefaultSelector(); opened = 0; reopened = 0\n"
        "def one():\n"
        "    global opened\n"
        "    s = socket.socket(); s.settimeout(2)\n"
        "    try: s.connect(('127.0.0.1', port))\n"
        "    except OSError: s.close(); return\n"
        "    s.setblocking(False); sel.register(s, selectors.EVENT_READ); opened += 1\n"
        "until = time.time() + 120\n"
        "while len(sel.get_map()) < want and time.time() < until: one()\n"
        "print('holding', len(sel.get_map()), flush=True)\n"
        "while not os.path.exists(stop) and time.time() < until:\n"
        "    for key, _ in sel.select(0.2):\n"
        "        sel.unregister(key.fileobj); key.fileobj.close(); reopened += 1\n"
        "    while len(sel.get_map()) < want and time.time() < until: one()\n"
        "print('reopened', reopened, flush=True)\n";
    const auto stop_file = shared + "/stop";
    Process attacker({"runuser", "-u", user, "--", "python3", "-c", flood, std::to_string(port), "2000", stop_file},
                     dir_ / "attacker.log");
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "attacker.log").find("holding") != std::string::npos; }, 120s))
        << read_file(dir_ / "attacker.log");
    EXPECT_NE(read_file(dir_ / "attacker.log").find("holding 2000"), std::string::npos)
        << read_file(dir_ / "attacker.log");

    for (int i = 0; i < 3; ++i) {
        const auto r = status();
        EXPECT_EQ(r.exit_code, 0) << r.err << read_file(dir_ / "daemon.log");
        EXPECT_NE(r.out.find("\"name\": \"flooded\""), std::string::npos) << r.out;
    }
    ASSERT_TRUE(daemon.running());
    const auto log = read_file(dir_ / "daemon.log");
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_NE(log.find("closed the oldest waiting connection"), std::string::npos) << log;
    EXPECT_NE(log.find("latest for 127.0.0.1:"), std::string::npos) << log;

    std::ofstream(stop_file) << "stop";
    EXPECT_EQ(attacker.wait(30s), 0) << read_file(dir_ / "attacker.log");
    EXPECT_LE(descriptors_settled_to(daemon.pid(), before), before) << read_file(dir_ / "daemon.log");
    EXPECT_EQ(status().exit_code, 0);
}

// Another local user opens idle connections to the peer listeners (plain TCP and TLS)
// at a steady rate and never sends a byte. Each new one over the cap of waiting
// handshakes closes the oldest, so a fresh owner proxy gets its link within a second or
// two instead of waiting until the flood's first connections time out.
KVN_CASE_LABELS(Hostile, AnotherUsersIdleFloodOnThePeerListenersLocksNobodyOut, "root");
TEST_F(Hostile, AnotherUsersIdleFloodOnThePeerListenersLocksNobodyOut) {
    KVN_NEEDS_ROOT("to add a user");
    const TemporaryUser other("peerfld");
    const std::string& user = other.name();

    const auto certs_dir = dir_ / "certs";
    std::filesystem::create_directories(certs_dir);
    const auto ca = certs_dir + "/ca.pem", cert = certs_dir + "/server.pem", key = certs_dir + "/server.key";
    const Pki pki(certs_dir);
    pki.ca("ca", "/CN=kvn flood ca");
    pki.leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    const int tcp_port = free_port(), tls_port = free_port(), control_port = free_port();
    Process daemon({KVN_BINARY, "node", "daemon", "--control", "tcp://" + addr(control_port), "--name", "flooded",
                    "--token", token, "--transport", addr(tcp_port), "--tls-transport", addr(tls_port), "--tls-cert",
                    cert, "--tls-key", key},
                   dir_ / "daemon.log", {{"KESTOVARN_HOME", dir_ / "daemon-home"}});
    ASSERT_TRUE(wait_for_port(tcp_port)) << read_file(dir_ / "daemon.log");
    ASSERT_TRUE(wait_for_port(tls_port)) << read_file(dir_ / "daemon.log");

    // The attacker: only the system's python, nothing of this checkout, so nothing to stage.
    const auto shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(shared, std::filesystem::perms(0755));
    const std::string flood =
        "import os, resource, selectors, socket, sys, time\n"
        "port, rate, stop = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]\n"
        "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "sel = selectors.DefaultSelector(); opened = 0\n"
        "until = time.time() + 90; next_at = time.time()\n"
        "while not os.path.exists(stop) and time.time() < until:\n"
        "    s = socket.socket(); s.settimeout(2)\n"
        "    try: s.connect(('127.0.0.1', port)); s.setblocking(False); sel.register(s, selectors.EVENT_READ); opened += 1\n"
        "    except OSError: s.close()\n"
        "    if opened == 150: print('flooding', flush=True)\n"
        "    for key, _ in sel.select(0):\n"
        "        sel.unregister(key.fileobj); key.fileobj.close()\n"
        "    next_at += 1 / rate; time.sleep(max(0, next_at - time.time()))\n"
        "print('opened', opened, flush=True)\n";

    struct Case {
        const char* name;
        int port;
        std::vector<std::string> transport;
    } cases[] = {
        {"plain-tcp", tcp_port, {"--remote-transport", "plain-tcp", "--remote-tcp", addr(tcp_port)}},
        {"tls-tcp", tls_port, {"--remote-transport", "tls-tcp", "--remote-tls", addr(tls_port), "--remote-ca", ca}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stop_file = shared + "/stop-" + c.name;
        const auto attacker_log = dir_ / (std::string("attacker-") + c.name + ".log");
        Process attacker({"runuser", "-u", user, "--", "python3", "-c", flood, std::to_string(c.port), "30", stop_file},
                         attacker_log);
        ASSERT_TRUE(eventually([&] { return read_file(attacker_log).find("flooding") != std::string::npos; }, 15s))
            << read_file(attacker_log);

        // The owner's proxy starts while every waiting place is taken; the flood's first
        // connections would only time out about five seconds from now.
        socks_port_ = free_port();
        std::vector<std::string> argv = {KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(socks_port_),
                                         "--remote-token", token, "--reconnect-delay-secs", "1",
                                         "--reconnect-max-delay-secs", "1"};
        argv.insert(argv.end(), c.transport.begin(), c.transport.end());
        const auto proxy_log = dir_ / (std::string("proxy-") + c.name + ".log");
        Process proxy(argv, proxy_log, {{"KESTOVARN_HOME", dir_ / "home"}});
        ASSERT_TRUE(wait_for_port(socks_port_)) << read_file(proxy_log);
        RunResult fetched;
        const bool reached = eventually(
            [&] {
                fetched = run({"curl", "-sS", "--max-time", "1", "-o", dir_ / "body", "-x",
                               "socks5h://" + addr(socks_port_), "http://" + addr(origin_.port()) + "/bytes/100"},
                              10s);
                return fetched.exit_code == 0 && read_file(dir_ / "body") == Origin::body_of(100);
            },
            3s);
        EXPECT_TRUE(reached) << fetched.err << read_file(proxy_log) << read_file(dir_ / "daemon.log");
        std::ofstream(stop_file) << "stop";
        EXPECT_EQ(attacker.wait(30s), 0) << read_file(attacker_log);
    }
    ASSERT_TRUE(daemon.running());
    const auto log = read_file(dir_ / "daemon.log");
    EXPECT_NE(log.find("plain TCP transport listener 127.0.0.1:" + std::to_string(tcp_port) +
                       ": 128 connections are waiting for their first bytes already; closed the oldest"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("node TLS transport listener 127.0.0.1:" + std::to_string(tls_port) + ": 128 connections"),
              std::string::npos)
        << log;
}

// Valid client Initials from one socket, each of a connection of its own with fresh IDs that
// never answers the server, about 4,000 a second: a listener that keeps state for every one
// of them would fill its connection table, shut new peers out until the first ones time
// out and hold hundreds of megabytes. It keeps a few and makes the rest prove their address
// first (Retry), which the flood never does: proxies of both QUIC planes started during
// the flood, and one right after it, get their link at the first attempt, well within a
// short connect time-out; the links of both planes that were up go on carrying; the
// daemon's memory stays small and comes back once the flood's handshakes have ended.
TEST_F(Hostile, AFloodOfHalfOpenQuicHandshakesNeitherShutsNorSwellsTheListener) {
    const auto certs_dir = dir_ / "certs";
    std::filesystem::create_directories(certs_dir);
    const Pki pki(certs_dir);
    pki.ca("ca", "/CN=kvn quic flood ca");
    pki.leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    const int quic_port = free_port(), control_port = free_port();
    Process daemon({KVN_BINARY, "node", "daemon", "--control", "tcp://" + addr(control_port), "--name", "flooded",
                    "--token", token, "--quic-transport", addr(quic_port), "--tls-cert", certs_dir + "/server.pem",
                    "--tls-key", certs_dir + "/server.key"},
                   dir_ / "daemon.log", {{"KESTOVARN_HOME", dir_ / "daemon-home"}});
    ASSERT_TRUE(wait_for_udp_bound(quic_port)) << read_file(dir_ / "daemon.log");

    struct Proxy {
        std::string log;
        int port;
        Process process;
    };
    std::vector<Proxy> proxies;
    const auto start = [&](const std::string& name, const std::string& transport) -> Proxy& {
        const int port = free_port();
        const auto log = dir_ / ("proxy-" + name + ".log");
        proxies.push_back({log, port,
                           Process({KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(port), "--remote-transport",
                                    transport, "--remote-quic", addr(quic_port), "--remote-ca", certs_dir + "/ca.pem",
                                    "--remote-token", token, "--connect-timeout-secs", "5", "--reconnect-delay-secs",
                                    "1", "--reconnect-max-delay-secs", "1"},
                                   log, {{"KESTOVARN_HOME", dir_ / ("home-" + name)}})});
        return proxies.back();
    };
    const auto carries = [&](const Proxy& proxy) {
        if (!wait_for_port(proxy.port, 20s)) return false;
        const auto r = run({"curl", "-sS", "--max-time", "20", "-o", dir_ / "body", "-x",
                            "socks5h://" + addr(proxy.port), "http://" + addr(origin_.port()) + "/bytes/5000"},
                           30s);
        return r.exit_code == 0 && read_file(dir_ / "body") == Origin::body_of(5000);
    };
    const auto all_logs = [&] {
        std::string text = read_file(dir_ / "daemon.log");
        for (const auto& p : proxies) text += "\n--- " + p.log + "\n" + read_file(p.log);
        return text;
    };
    // Up before the flood: one link of each plane.
    ASSERT_TRUE(carries(start("framed", "quic"))) << all_logs();
    ASSERT_TRUE(carries(start("native", "quic-native"))) << all_logs();
    const long before = status_kb(daemon.pid(), "VmRSS");

    std::atomic<bool> stop{false};
    QuicInitialFlood flood(quic_port, QuicInitialFlood::OnRetry::Ignore);
    std::thread flooding([&] {
        // 40 every 10 ms: about as fast as the Initials are made.
        while (!stop && flood.initials() < 60000) {
            flood.send(40);
            std::this_thread::sleep_for(10ms);
        }
    });
    struct StopFlood {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopFlood() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stop_flood{stop, flooding};
    ASSERT_TRUE(eventually([&] { return flood.initials() >= 5000; }, 30s)) << flood.initials();
    EXPECT_TRUE(carries(start("during", "quic"))) << all_logs();
    EXPECT_TRUE(carries(start("during-native", "quic-native"))) << all_logs();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(carries(proxies[i])) << proxies[i].log << all_logs();
    stop = true;
    flooding.join();
    EXPECT_TRUE(carries(start("after", "quic"))) << all_logs();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(carries(proxies[i])) << proxies[i].log << all_logs();

    // Every proxy got its link at the first attempt and kept it.
    for (const auto& p : proxies) {
        const auto log = read_file(p.log);
        EXPECT_EQ(log.find("attempt=2"), std::string::npos) << p.log << "\n" << log;
        EXPECT_EQ(log.find("disconnected"), std::string::npos) << p.log << "\n" << log;
        EXPECT_EQ(log.find("has ended"), std::string::npos) << p.log << "\n" << log;
        EXPECT_EQ(log.find("partial pool"), std::string::npos) << p.log << "\n" << log;
    }
    // The flood was answered with Retry packets, not handshakes.
    EXPECT_GT(flood.retries(), flood.initials() / 2) << flood.initials() << " " << flood.answers();
    const long peak = status_kb(daemon.pid(), "VmHWM");
    EXPECT_LT(peak - before, 100 * 1024) << before << " kB before, " << peak << " kB at most";
#ifndef __SANITIZE_ADDRESS__
    // What the handshakes held is given back. (A sanitized daemon keeps freed memory in its
    // quarantine and the shadow of what it touched: its resident size does not come back.)
    long now = 0;
    eventually(
        [&] {
            now = status_kb(daemon.pid(), "VmRSS");
            return now - before < 30 * 1024;
        },
        30s);
    EXPECT_LT(now - before, 30 * 1024) << before << " kB before, " << now << " kB now";
#endif
    ASSERT_TRUE(daemon.running());
}

}  // namespace
}  // namespace kestovarn::test
