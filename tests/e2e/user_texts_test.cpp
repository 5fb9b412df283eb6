// What the real executable prints: log lines filtered by the targets users write in
// `--log`, and operating-system errors as "message (os error N)" without library paths.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Texts a library would add to a system error: "[system:111 at /usr/include/boost/...]".
void expect_no_library_path(const std::string& text) {
    EXPECT_EQ(text.find("[system:"), std::string::npos) << text;
    EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
    EXPECT_EQ(text.find("boost"), std::string::npos) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A proxy whose far side refuses: the bridge manager logs its failed attempts.
class LogFilterThroughTheBinary : public ::testing::Test {
protected:
    std::string run_proxy(const std::string& filter) {
        const auto log = dir_ / ("proxy-" + std::to_string(++runs_) + ".log");
        const int listen_port = free_port();
        Process proxy({KVN_BINARY, "--log", filter, "proxy", "127.0.0.1", "--listen", addr(listen_port),
                       "--remote-transport", "plain-tcp", "--remote-tcp", addr(free_port()), "--remote-token",
                       "token"},
                      log, {{"KESTOVARN_HOME", dir_ / "home"}, {"NO_COLOR", "1"}});
        EXPECT_TRUE(wait_for_port(listen_port)) << read_file(log);
        eventually([&] { return read_file(log).find("retrying remote bridge connection") != std::string::npos; }, 15s);
        proxy.stop();
        return read_file(log);
    }

    TempDir dir_;
    int runs_ = 0;
};

TEST_F(LogFilterThroughTheBinary, ATargetShowsOnlyItsOwnLines) {
    const auto text = run_proxy("off,kestovarn::controller::bridge_manager=info");
    const auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty()) << text;
    for (const auto& line : lines)
        EXPECT_NE(line.find(" kestovarn::controller::bridge_manager: "), std::string::npos) << line;
    EXPECT_NE(text.find("failed to connect remote bridge"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection refused (os error 111)"), std::string::npos) << text;
    expect_no_library_path(text);
}

TEST_F(LogFilterThroughTheBinary, AModulePrefixTakesItsChildren) {
    const auto text = run_proxy("off,kestovarn::controller=info");
    EXPECT_NE(text.find(" kestovarn::controller::runner: SOCKS5H proxy listening"), std::string::npos) << text;
    EXPECT_NE(text.find(" kestovarn::controller::bridge_manager: "), std::string::npos) << text;
    for (const auto& line : lines_of(text))
        EXPECT_NE(line.find(" kestovarn::controller::"), std::string::npos) << line;
}

// The cause of a failure reads as the operating system's message and number.
TEST(OsErrorTexts, BindAndConnectFailuresShowNoLibraryPath) {
    TempDir dir;
    const int taken_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken_fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken_fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int taken = ntohs(a.sin_port);
    const int closed = free_port();

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string report;
    };
    const Case cases[] = {
        {"bind of a port in use",
         {KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(taken), "--remote-transport", "plain-tcp",
          "--remote-tcp", addr(closed), "--remote-token", "token"},
         "Error: failed to bind SOCKS listener " + addr(taken) + "\n\nCaused by:\n    Address already in use (os error 98)\n"},
        {"refused control connection",
         {KVN_BINARY, "control", "--addr", addr(closed), "status"},
         "Error: failed to connect control socket " + addr(closed) +
             "\n\nCaused by:\n    Connection refused (os error 111)\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.argv, 30s, {}, {{"KESTOVARN_HOME", dir / "home"}, {"NO_COLOR", "1"}});
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.substr(at), c.report) << c.name;
        expect_no_library_path(r.out + r.err);
    }
    close(taken_fd);
}

}  // namespace
}  // namespace kestovarn::test
