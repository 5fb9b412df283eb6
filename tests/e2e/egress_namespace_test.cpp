// Proof that egress really happens on the far side: the far side runs in a network
// namespace of the test's own, where 127.0.0.1:PORT is a different origin than here.
// The same pair carries quic-native under kernel-level loss: nftables inside the
// namespace drops a share of the packets that enter and leave it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <gtest/gtest.h>

#include "e2e/node_fixture.hpp"
#include "support/labels.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* token = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* host_ip = "10.213.7.1";   // this side of the test's veth pair
constexpr const char* inner_ip = "10.213.7.2";  // the namespace's side

bool sh(const std::vector<std::string>& argv) { return run(argv, 20s).exit_code == 0; }

class EgressNamespace : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"root"};

protected:
    void SetUp() override {
        KVN_NEEDS_ROOT("to create a network namespace");
        auto id = std::to_string(getpid() % 100000);
        ns_ = "kvn-e2e-" + id;
        veth_host_ = "kvnh" + id;
        veth_inner_ = "kvnn" + id;
        if (!sh({"ip", "netns", "add", ns_})) GTEST_SKIP() << "network namespaces are not available here";
        created_ = true;
        ASSERT_TRUE(sh({"ip", "link", "add", veth_host_, "type", "veth", "peer", "name", veth_inner_}));
        ASSERT_TRUE(sh({"ip", "link", "set", veth_inner_, "netns", ns_}));
        ASSERT_TRUE(sh({"ip", "addr", "add", std::string(host_ip) + "/30", "dev", veth_host_}));
        ASSERT_TRUE(sh({"ip", "link", "set", veth_host_, "up"}));
        ASSERT_TRUE(in_ns({"ip", "addr", "add", std::string(inner_ip) + "/30", "dev", veth_inner_}));
        ASSERT_TRUE(in_ns({"ip", "link", "set", veth_inner_, "up"}));
        ASSERT_TRUE(in_ns({"ip", "link", "set", "lo", "up"}));
    }

    void TearDown() override {
        processes_.clear();
        if (created_) {
            sh({"ip", "netns", "del", ns_});
            sh({"ip", "link", "del", veth_host_});
        }
    }

    bool in_ns(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
        return sh(argv);
    }

    // A static origin on 127.0.0.1:port, inside the namespace or here, answering `who`.
    void start_origin(int port, const std::string& who, bool inside) {
        auto dir = dir_ / (inside ? "inside" : "outside");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/whoami") << who;
        std::vector<std::string> argv = {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                         "--directory", dir};
        if (inside) argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
        processes_.emplace_back(argv, dir_ / (inside ? "origin-in.log" : "origin-out.log"));
    }

    std::string ns_, veth_host_, veth_inner_;
    bool created_ = false;
    TempDir dir_;
    std::vector<Process> processes_;
};
KVN_SUITE_LABELS(EgressNamespace);

TEST_F(EgressNamespace, TheSameOriginAddressAnswersFromTheFarSide) {
    int origin = free_port();
    start_origin(origin, "outside", false);
    start_origin(origin, "inside", true);
    ASSERT_TRUE(wait_for_port(origin));

    int remote = free_port();
    processes_.emplace_back(std::vector<std::string>{"ip", "netns", "exec", ns_, KVN_BINARY, "remote", "--tcp-listen",
                                                     std::string(inner_ip) + ":" + std::to_string(remote), "--token",
                                                     token},
                            dir_ / "remote.log");
    ASSERT_TRUE(wait_for_tcp(inner_ip, remote)) << read_file(dir_ / "remote.log");
    int socks = free_port();
    processes_.emplace_back(std::vector<std::string>{KVN_BINARY, "proxy", "127.0.0.1", "--listen",
                                                     "127.0.0.1:" + std::to_string(socks), "--remote-transport",
                                                     "plain-tcp", "--remote-tcp",
                                                     std::string(inner_ip) + ":" + std::to_string(remote),
                                                     "--remote-token", token},
                            dir_ / "proxy.log", std::map<std::string, std::string>{{"KESTOVARN_HOME", dir_ / "home"}});
    ASSERT_TRUE(wait_for_port(socks)) << read_file(dir_ / "proxy.log");

    auto url = "http://127.0.0.1:" + std::to_string(origin) + "/whoami";
    auto direct = run({"curl", "-sS", "--max-time", "20", url}, 30s);
    EXPECT_EQ(direct.out, "outside") << direct.err;
    std::string via;
    for (int attempt = 0; attempt < 20 && via != "inside"; ++attempt) {
        // The inner origin may still be starting; the outer one proves nothing here.
        via = run({"curl", "-sS", "--max-time", "20", "-x", "socks5h://127.0.0.1:" + std::to_string(socks), url}, 30s).out;
        if (via != "inside") std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(via, "inside") << read_file(dir_ / "proxy.log") << read_file(dir_ / "remote.log");
}

TEST_F(EgressNamespace, QuicNativeStaysByteExactUnderKernelLevelLoss) {
    if (run({"nft", "--version"}, 10s).exit_code != 0) GTEST_SKIP() << "nft is not installed";
    // Every 33rd packet each way, counted rather than drawn at random: a transfer whose
    // packets the kernel coalesces into few large ones still loses some, on both paths.
    ASSERT_TRUE(in_ns({"nft", "add", "table", "inet", "kvnloss"}));
    for (const std::string chain : {"input", "output"}) {
        ASSERT_TRUE(in_ns({"nft", "add", "chain", "inet", "kvnloss", chain,
                           "{ type filter hook " + chain + " priority 0; policy accept; }"}));
        ASSERT_TRUE(in_ns({"nft", "add", "rule", "inet", "kvnloss", chain, chain == "input" ? "iifname" : "oifname",
                           veth_inner_, "numgen", "inc", "mod", "33", "7", "counter", "drop"}));
    }

    // Incompressible bytes, so every lost packet costs a retransmission.
    const int origin = free_port();
    start_origin(origin, "inside", true);
    const std::string body_path = dir_ / "inside/blob";
    ASSERT_TRUE(sh({"sh", "-c", "head -c 3000000 /dev/urandom > '" + body_path + "'"}));
    const std::string body = read_file(body_path);

    const auto certs = make_certs(dir_);
    const int quic = free_port();
    // A QUIC listener on an address other hosts reach needs the token.
    const std::string far_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const auto home = dir_ / "far-home";
    std::filesystem::create_directories(home);
    processes_.emplace_back(
        std::vector<std::string>{"ip", "netns", "exec", ns_, KVN_BINARY, "node", "daemon", "--control",
                                 "unix://" + home + "/control.sock", "--name", "far", "--token", far_token,
                                 "--quic-transport", std::string(inner_ip) + ":" + std::to_string(quic), "--tls-cert",
                                 certs.cert, "--tls-key", certs.key},
        dir_ / "far.log", std::map<std::string, std::string>{{"KESTOVARN_HOME", home}});
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "far.log").find("node daemon started") != std::string::npos; },
                           10s))
        << read_file(dir_ / "far.log");

    const int socks = free_port();
    processes_.emplace_back(
        std::vector<std::string>{KVN_BINARY, "proxy", "127.0.0.1", "--listen", "127.0.0.1:" + std::to_string(socks),
                                 "--remote-transport", "quic-native", "--remote-quic",
                                 std::string(inner_ip) + ":" + std::to_string(quic), "--remote-ca", certs.ca,
                                 "--remote-token", far_token, "--transport-pool-size", "2"},
        dir_ / "proxy.log", std::map<std::string, std::string>{{"KESTOVARN_HOME", dir_ / "home"}});
    ASSERT_TRUE(wait_for_port(socks)) << read_file(dir_ / "proxy.log");

    const auto url = "http://127.0.0.1:" + std::to_string(origin) + "/blob";
    std::string got;
    for (int attempt = 0; attempt < 20 && got.size() != body.size(); ++attempt) {
        // The inner origin may still be starting.
        got = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(socks), url}, 70s)
                  .out;
        if (got.size() != body.size()) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size() << "\n"
                             << read_file(dir_ / "proxy.log") << read_file(dir_ / "far.log");
    // The rules really dropped packets on both paths.
    for (const char* chain : {"input", "output"}) {
        const auto listing = run({"ip", "netns", "exec", ns_, "nft", "list", "chain", "inet", "kvnloss", chain}, 10s);
        const auto at = listing.out.find("counter packets ");
        ASSERT_NE(at, std::string::npos) << listing.out;
        EXPECT_GT(std::stoul(listing.out.substr(at + 16)), 0u) << listing.out;
    }
}

}  // namespace
}  // namespace kestovarn::test
