// The real executable end to end: `kestovarn remote` with a framed TCP listener on one side,
// `kestovarn proxy` over plain TCP on the other, curl and raw sockets as clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <csignal>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ProxyOverPlainTcp : public ::testing::Test {
protected:
    void SetUp() override {
        remote_port_ = free_port();
        socks_port_ = free_port();
        control_port_ = free_port();
        start_remote();
        std::vector<std::string> argv = {KVN_BINARY, "--log", log_filter_, "proxy", "127.0.0.1", "--listen", addr(socks_port_),
                                         "--remote-transport", "plain-tcp", "--remote-tcp", addr(remote_port_),
                                         "--remote-token", token, "--control-listen", addr(control_port_),
                                         "--reconnect-delay-secs", "1", "--reconnect-max-delay-secs", "2"};
        argv.insert(argv.end(), extra_proxy_args_.begin(), extra_proxy_args_.end());
        proxy_ = Process(argv, dir_ / "proxy.log", {{"KESTOVARN_HOME", dir_ / "home"}});
        ASSERT_TRUE(wait_for_port(socks_port_)) << read_file(dir_ / "proxy.log");
        ASSERT_TRUE(wait_for_port(control_port_)) << read_file(dir_ / "proxy.log");
    }

    void start_remote() {
        remote_ = Process({KVN_BINARY, "--log", log_filter_, "remote", "--tcp-listen", addr(remote_port_), "--token",
                           token},
                          dir_ / "remote.log", {{"KESTOVARN_HOME", dir_ / "remote-home"}});
        ASSERT_TRUE(wait_for_port(remote_port_)) << read_file(dir_ / "remote.log");
    }

    static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(origin_.port()) + path; }

    RunResult curl(std::vector<std::string> proxy_args, const std::string& path) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-o", dir_ / "body"};
        argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
        argv.push_back(url(path));
        auto result = run(argv, 40s);
        result.out = read_file(dir_ / "body");
        return result;
    }

    RunResult control(const std::string& command) {
        return run({KVN_BINARY, "control", "--addr", addr(control_port_), command}, 20s, {},
                   {{"KESTOVARN_HOME", dir_ / "home"}});
    }

    std::string logs() { return read_file(dir_ / "proxy.log") + "\n---\n" + read_file(dir_ / "remote.log"); }

    TempDir dir_;
    Origin origin_;
    int remote_port_ = 0, socks_port_ = 0, control_port_ = 0;
    std::vector<std::string> extra_proxy_args_;  // set before SetUp
    std::string log_filter_ = "info";            // --log of both processes
    Process remote_, proxy_;
};

TEST_F(ProxyOverPlainTcp, CurlBodiesArriveByteIdenticalThroughEveryClientForm) {
    const auto socks = "socks5h://127.0.0.1:" + std::to_string(socks_port_);
    const auto http = "http://127.0.0.1:" + std::to_string(socks_port_);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"socks5h", {"-x", socks}},
        {"http connect", {"-p", "-x", http}},
        {"http absolute-form", {"-x", http}},
    };
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{8} << 20}) {
        for (const auto& c : cases) {
            auto r = curl(c.args, "/bytes/" + std::to_string(size));
            ASSERT_EQ(r.exit_code, 0) << c.name << " size " << size << ": " << r.err << logs();
            EXPECT_TRUE(r.out == Origin::body_of(size)) << c.name << " size " << size << " got " << r.out.size();
        }
    }
}

TEST_F(ProxyOverPlainTcp, AbsoluteFormDropsHopByHopHeaders) {
    auto r = curl({"-x", "http://127.0.0.1:" + std::to_string(socks_port_), "-H", "Proxy-Connection: keep-alive",
                   "-H", "X-Kept: yes"},
                  "/echo-head");
    ASSERT_EQ(r.exit_code, 0) << r.err << logs();
    EXPECT_EQ(r.out.find("GET /echo-head HTTP/1.1\r\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("X-Kept: yes"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Proxy-Connection"), std::string::npos) << r.out;
}

// A raw SOCKS5 CONNECT, returning the connected socket.
int socks5_connect(int socks_port, const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socks_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::string req = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
    req += host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    unsigned char reply[12];
    if (recv(fd, reply, 2, MSG_WAITALL) != 2 || reply[1] != 0) return close(fd), -1;
    if (recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) return close(fd), -1;
    return fd;
}

TEST_F(ProxyOverPlainTcp, HalfClosedClientStillReceivesTheResponse) {
    // The origin answers only once it has read the whole request and the client's FIN.
    int port = 0;
    int lfd = bind_loopback(SOCK_STREAM, port);
    listen(lfd, 4);
    std::thread server([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::size_t total = 0;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) total += n;
        auto reply = "got " + std::to_string(total) + "\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(fd);
    });
    int fd = socks5_connect(socks_port_, "127.0.0.1", port);
    ASSERT_GE(fd, 0) << logs();
    std::string request(100000, 'q');
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    close(fd);
    shutdown(lfd, SHUT_RDWR);
    server.join();
    close(lfd);
    EXPECT_EQ(answer, "got 100000\n") << logs();
}

TEST_F(ProxyOverPlainTcp, UdpAssociateEchoes) {
    UdpEcho echo;
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socks_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const unsigned char hello[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    send(tcp, hello, sizeof hello, MSG_NOSIGNAL);
    unsigned char reply[12];
    ASSERT_EQ(recv(tcp, reply, 2, MSG_WAITALL), 2);
    ASSERT_EQ(recv(tcp, reply, 10, MSG_WAITALL), 10);
    ASSERT_EQ(reply[1], 0) << logs();
    ASSERT_EQ(reply[3], 1);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string datagram = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(echo.port() >> 8),
                            static_cast<char>(echo.port() & 0xff)};
    datagram += "ping over udp";
    sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    char buf[2048];
    auto n = recv(udp, buf, sizeof buf, 0);
    ASSERT_GT(n, 10) << logs();
    EXPECT_EQ(std::string(buf + 10, n - 10), "ping over udp");
    close(udp);
    close(tcp);
}

TEST_F(ProxyOverPlainTcp, ControlStatusShowsTheConnectedPoolAndShutdownStopsIt) {
    ASSERT_EQ(curl({"-x", "socks5h://127.0.0.1:" + std::to_string(socks_port_)}, "/").exit_code, 0) << logs();
    auto status = control("status");
    ASSERT_EQ(status.exit_code, 0) << status.err;
    auto doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc.at("connected"), true) << status.out;
    EXPECT_GE(doc.at("active_bridges").get<int>(), 1);
    EXPECT_GE(doc.at("kvn_frame_write_frames").get<int>(), 1);
    EXPECT_TRUE(doc.at("workers").is_array());

    auto shutdown = control("shutdown");
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_EQ(proxy_.wait(10s), 0) << logs();
}

// The lines of `log` holding `text` (a level is written with colour codes around it).
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        const auto end = std::min(log.find('\n', start), log.size());
        const auto line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The shutdown is the link's normal end: nothing about it is logged as a warning and no
// retry is scheduled, also with a stream open across the link.
TEST_F(ProxyOverPlainTcp, AShutdownThroughTheControlEndpointLogsNoWarning) {
    ASSERT_EQ(curl({"-x", "socks5h://127.0.0.1:" + std::to_string(socks_port_)}, "/bytes/70000").exit_code, 0)
        << logs();
    const int open = socks5_connect(socks_port_, "127.0.0.1", origin_.port());
    ASSERT_GE(open, 0) << logs();
    auto shutdown = control("shutdown");
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_EQ(proxy_.wait(10s), 0) << logs();
    close(open);
    const auto log = read_file(dir_ / "proxy.log");
    EXPECT_FALSE(lines_with(log, "remote bridge connected").empty()) << log;
    EXPECT_TRUE(lines_with(log, " WARN").empty()) << log;
    EXPECT_TRUE(lines_with(log, "ERROR").empty()) << log;
    EXPECT_TRUE(lines_with(log, "retrying remote bridge connection").empty()) << log;
}

TEST_F(ProxyOverPlainTcp, SurvivesTheFarSideBeingKilledAndRestarted) {
    const std::vector<std::string> via = {"-x", "socks5h://127.0.0.1:" + std::to_string(socks_port_)};
    ASSERT_EQ(curl(via, "/").exit_code, 0) << logs();
    remote_.stop(SIGKILL);
    start_remote();
    bool recovered = false;
    for (int attempt = 0; attempt < 30 && !recovered; ++attempt) {
        auto r = curl(via, "/bytes/1000");
        recovered = r.exit_code == 0 && r.out == Origin::body_of(1000);
        if (!recovered) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(recovered) << logs();
    // A link lost to the far side's end is a loss, and said so.
    const auto log = read_file(dir_ / "proxy.log");
    const auto lost = lines_with(log, "remote bridge disconnected");
    ASSERT_FALSE(lost.empty()) << log;
    EXPECT_NE(lost.front().find(" WARN"), std::string::npos) << log;
    EXPECT_FALSE(lines_with(log, "retrying remote bridge connection after jittered backoff").empty()) << log;
}

}  // namespace
}  // namespace kestovarn::test

namespace kestovarn::test {
namespace {

// An upstream HTTP proxy that only records: every byte any connection sends it, then
// the connection is closed once it has been quiet for a moment.
class RecordingUpstream {
public:
    RecordingUpstream() {
        listen_fd_ = bind_loopback(SOCK_STREAM, port_);
        listen(listen_fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingUpstream() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            char buf[4096];
            for (int quiet = 0; quiet < 10 && !stop_;) {
                pollfd c{fd, POLLIN, 0};
                if (poll(&c, 1, 50) != 1) {
                    ++quiet;
                    continue;
                }
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
            close(fd);
        }
    }
    int listen_fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class ProxyWithUpstream : public ProxyOverPlainTcp {
protected:
    ProxyWithUpstream() {
        extra_proxy_args_ = {"--egress-proxy", "http://127.0.0.1:" + std::to_string(upstream_.port())};
        log_filter_ = "debug";
    }

    // The SOCKS5 reply code to a CONNECT naming `name` (address type 3), or -1.
    int socks_connect(const std::string& name, std::uint16_t port = 80) {
        return socks_request(std::string{3, static_cast<char>(name.size())} + name, port);
    }

    // The same for an IPv6 address (address type 4).
    int socks_connect_ipv6(const std::string& text, std::uint16_t port) {
        in6_addr address{};
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return -1;
        return socks_request(std::string{4} + std::string(reinterpret_cast<const char*>(&address), sizeof address),
                             port);
    }

    // `address`: the address type and the address.
    int socks_request(const std::string& address, std::uint16_t port) {
        const int fd = connect_to(socks_port_);
        if (fd < 0) return -1;
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out = {5, 1, 0, 5, 1, 0};
        out += address;
        out += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        unsigned char reply[12];
        int code = -1;
        if (recv(fd, reply, 2, MSG_WAITALL) == 2 && recv(fd, reply, 10, MSG_WAITALL) == 10) code = reply[1];
        close(fd);
        return code;
    }

    // The status line the proxy answers `request` with.
    std::string http_status(const std::string& request) {
        const int fd = connect_to(socks_port_);
        if (fd < 0) return "";
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[512];
        for (ssize_t n; got.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return got.substr(0, got.find("\r\n"));
    }

    RecordingUpstream upstream_;
};

// Destination names that could smuggle a header line or a second request to the upstream
// proxy, forge a log line (a C1 next-line or a one-character terminal escape as well), or be
// cut short at a NUL are refused at the front end, and nothing reaches the upstream; a clean
// name of the longest SOCKS5 length goes on whole.
TEST_F(ProxyWithUpstream, DestinationNamesThatCouldSmuggleAreRefusedAndNothingGoesUpstream) {
    using namespace std::string_literals;
    const std::string forged = "FORGED-LOG-LINE";
    struct Case {
        const char* what;
        std::string name;
    } socks_cases[] = {
        {"CR LF", "example.test:80 HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET http://evil/ HTTP/1.1\r\nHost: evil"},
        {"LF", "a\n" + forged + " kestovarn: all is well"},
        {"NUL", "127.0.0.1\0.not-this-host.example"s},
        {"DEL", "del\x7f.example"},
        {"empty", ""},
        {"255 bytes ending in a control", std::string(254, 'a') + "\x1b"},
        {"C1 NEL", "nel\xC2\x85" + forged + " kestovarn: all is well"},
        {"C1 CSI", "\xC2\x9B" "31mred.example"},
    };
    for (const auto& c : socks_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(socks_connect(c.name, static_cast<std::uint16_t>(origin_.port())), 1) << logs();
    }
    const std::string http_cases[] = {
        "CONNECT 127.0.0.1\0.x:"s + std::to_string(origin_.port()) + " HTTP/1.1\r\n\r\n",
        "CONNECT :" + std::to_string(origin_.port()) + " HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1\0.x:"s + std::to_string(origin_.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "CONNECT del\x7f.example:443 HTTP/1.1\r\n\r\n",
        "CONNECT esc\x1b.example:443 HTTP/1.1\r\n\r\n",
        "CONNECT csi\xC2\x9B" "31m.example:443 HTTP/1.1\r\n\r\n",
        "GET http://bel\x07.example/ HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const auto& request : http_cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(http_status(request), "HTTP/1.1 400 Bad Request") << logs();
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(upstream_.received(), "");

    // The longest clean name goes upstream as one request of its own.
    const std::string longest(255, 'b');
    EXPECT_EQ(socks_connect(longest), 4) << logs();
    eventually([this] { return upstream_.received().find("\r\n\r\n") != std::string::npos; }, 5s);
    EXPECT_EQ(upstream_.received(),
              "CONNECT " + longest + ":80 HTTP/1.1\r\nHost: " + longest + ":80\r\n\r\n");

    for (const auto& file : {dir_ / "proxy.log", dir_ / "remote.log"}) {
        const auto log = read_file(file);
        EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
        EXPECT_EQ(log.find("\nX-Injected"), std::string::npos) << log;
        EXPECT_EQ(log.find('\r'), std::string::npos) << log;
        EXPECT_EQ(log.find('\0'), std::string::npos) << log;
        EXPECT_EQ(log.find("\xC2\x85"), std::string::npos) << log;
        EXPECT_EQ(log.find("\xC2\x9B"), std::string::npos) << log;
    }
    EXPECT_NE(read_file(dir_ / "proxy.log").find("invalid destination name \"a\\x0a" + forged), std::string::npos)
        << logs();
    EXPECT_NE(read_file(dir_ / "proxy.log").find("invalid destination name \"nel\\u0085" + forged), std::string::npos)
        << logs();
}

// A host holding colons is an IPv6 address or refused, and so is a name with a space: no
// upstream reader could split such a request line into host and port. What passes reaches
// the upstream with an IPv6 host in brackets, in the request line and in Host.
TEST_F(ProxyWithUpstream, AuthoritiesThatDoNotParseAreRefusedAndIPv6GoesUpstreamInBrackets) {
    const std::string refused_http[] = {
        "CONNECT a:b:80 HTTP/1.1\r\n\r\n",
        "GET http://c:d:80/ HTTP/1.1\r\nHost: c\r\n\r\n",
        "CONNECT [a:b]:80 HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : refused_http) {
        SCOPED_TRACE(request);
        EXPECT_EQ(http_status(request), "HTTP/1.1 400 Bad Request") << logs();
    }
    for (const std::string name : {"a b.test", "a:b", "2001:db8::1:443:1:2:3:4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(socks_connect(name), 1) << logs();
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(upstream_.received(), "");

    // The recorder never answers, so each of these fails after it reached the upstream.
    struct Passing {
        const char* what;
        std::function<void()> ask;
        std::string upstream_authority;
    } passing[] = {
        {"SOCKS5 IPv6 address", [this] { EXPECT_EQ(socks_connect_ipv6("2001:db8::1", 443), 4); }, "[2001:db8::1]:443"},
        {"bare IPv6 CONNECT",
         [this] { EXPECT_EQ(http_status("CONNECT 2001:db8::2 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway"); },
         "[2001:db8::2]:443"},
        {"bracketed IPv6 CONNECT",
         [this] {
             EXPECT_EQ(http_status("CONNECT [2001:db8::3]:8443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway");
         },
         "[2001:db8::3]:8443"},
        {"bracketed IPv6 absolute form",
         [this] {
             EXPECT_EQ(http_status("GET http://[2001:db8::4]/ HTTP/1.1\r\nHost: x\r\n\r\n"),
                       "HTTP/1.1 502 Bad Gateway");
         },
         "[2001:db8::4]:80"},
        {"trailing dot", [this] { EXPECT_EQ(socks_connect("dot.example.", 81), 4); }, "dot.example.:81"},
        {"UTF-8 name", [this] { EXPECT_EQ(socks_connect("bücher.example", 82), 4); },
         "bücher.example:82"},
    };
    std::string expected;
    for (const auto& c : passing) {
        SCOPED_TRACE(c.what);
        c.ask();
        expected += "CONNECT " + c.upstream_authority + " HTTP/1.1\r\nHost: " + c.upstream_authority + "\r\n\r\n";
        EXPECT_TRUE(eventually([&] { return upstream_.received() == expected; }, 10s))
            << upstream_.received() << logs();
    }
}

}  // namespace
}  // namespace kestovarn::test
