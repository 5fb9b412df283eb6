// quic-native end to end with the real executables: `kestovarn node daemon
// --quic-transport` as the egress and `kestovarn proxy --remote-transport quic-native`
// in front of curl (SOCKS5H, CONNECT, absolute-form) and a raw fixed-target client; the
// route's control endpoint; and a daemon killed and started again, which ends a
// standalone proxy while a daemon-owned route is started again by its supervisor.
#include <chrono>
#include <future>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "e2e/node_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using nlohmann::json;

// One line to a TCP endpoint and everything it answers (python3: no client in this test binary).
RunResult line_to(int port, const std::string& line) {
    return run({"python3", "-c",
                "import socket,sys\n"
                "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),10)\n"
                "s.sendall(sys.argv[2].encode())\n"
                "s.shutdown(socket.SHUT_WR)\n"
                "out=b''\n"
                "while True:\n"
                "    b=s.recv(65536)\n"
                "    if not b: break\n"
                "    out+=b\n"
                "sys.stdout.buffer.write(out)\n",
                std::to_string(port), line},
               30s);
}

struct QuicNode {
    QuicNode(const TempDir& dir, const Certs& certs, int quic_port, const std::string& name = "egress")
        : daemon(dir, name, {"--quic-transport", addr(quic_port), "--tls-cert", certs.cert, "--tls-key", certs.key}) {}
    Daemon daemon;
};

std::vector<std::string> proxy_argv(int listen, int control, int quic_port, const Certs& certs,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KVN_BINARY,         "proxy",          "127.0.0.1",  "--listen",
                                     addr(listen),       "--control-listen", addr(control), "--remote-transport",
                                     "quic-native",      "--remote-quic",  addr(quic_port), "--remote-ca",
                                     certs.ca};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Each test's directory, origin, certificates and ports.
class QuicNative : public ::testing::Test {
protected:
    TempDir dir;
    Origin origin;
    const Certs certs = make_certs(dir);
    const int quic_port = free_port(), listen = free_port(), control = free_port();
};

TEST_F(QuicNative, CurlThroughEveryClientKindAndTheControlEndpoint) {
    QuicNode node(dir, certs, quic_port);
    ASSERT_TRUE(node.daemon.ready()) << node.daemon.log();
    Process proxy(proxy_argv(listen, control, quic_port, certs, {"--transport-pool-size", "2"}), dir / "proxy.log",
                  {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(listen, 20s)) << read_file(dir / "proxy.log");
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(3 << 20);
    const std::vector<std::vector<std::string>> kinds{
        {"-x", "socks5h://" + addr(listen)}, {"-p", "-x", "http://" + addr(listen)}, {"-x", "http://" + addr(listen)}};
    for (const auto& k : kinds) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-o", dir / "body"};
        argv.insert(argv.end(), k.begin(), k.end());
        argv.push_back(url);
        const auto r = run(argv, 90s);
        ASSERT_EQ(r.exit_code, 0) << k.back() << ": " << r.err << read_file(dir / "proxy.log");
        EXPECT_TRUE(read_file(dir / "body") == Origin::body_of(3 << 20)) << k.front();
    }
    const auto doc = json::parse(line_to(control, "status\n").out);
    EXPECT_EQ(doc["selected_protocol"], "quic-native");
    EXPECT_EQ(doc["quic_connections"].size(), 2u);
    EXPECT_EQ(doc["quic_flow_graceful_closes"], 3);
    EXPECT_EQ(doc["remote_quic"], addr(quic_port));
    const auto node_status = node.daemon.control_json({"status"});
    EXPECT_GE(node_status["total_transports"].get<int>(), 2) << node_status.dump();
    EXPECT_EQ(line_to(control, "shutdown\n").out, "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_EQ(proxy.wait(20s), 0) << read_file(dir / "proxy.log");
}

// One flow at a time runs where its connection runs; the others start on the worker that
// accepted them and move onto their connection's strand once they are transfers. Many at
// once, transfers among short exchanges, arrive byte for byte, end gracefully, and leave
// the proxy holding no more descriptors than before.
TEST_F(QuicNative, FlowsThatMoveAsTransfersStayByteExactAndLeaveNothingOpen) {
    QuicNode node(dir, certs, quic_port);
    ASSERT_TRUE(node.daemon.ready()) << node.daemon.log();
    Process proxy(proxy_argv(listen, control, quic_port, certs, {"--transport-pool-size", "1"}), dir / "proxy.log",
                  {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(listen, 20s)) << read_file(dir / "proxy.log");
    const auto size_of = [](int i) { return i % 2 ? (1 << 20) + static_cast<std::size_t>(i) : 200u + i; };
    const auto fetch = [&](int i) {
        return run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://" + addr(listen),
                    "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(size_of(i))},
                   90s);
    };
    ASSERT_EQ(fetch(0).exit_code, 0) << read_file(dir / "proxy.log");
    const int baseline = descriptor_count(proxy.pid());
    constexpr int flows = 24;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<RunResult>> runs;
        for (int i = 0; i < flows; ++i) runs.push_back(std::async(std::launch::async, fetch, i));
        for (int i = 0; i < flows; ++i) {
            const auto r = runs[i].get();
            EXPECT_EQ(r.exit_code, 0) << "flow " << i << ": " << r.err;
            EXPECT_TRUE(r.out == Origin::body_of(size_of(i))) << "flow " << i;
        }
    }
    const auto doc = json::parse(line_to(control, "status\n").out);
    EXPECT_EQ(doc["quic_flow_graceful_closes"], 2 * flows + 1) << doc.dump();
    EXPECT_EQ(doc["quic_flow_resets"], 0) << doc.dump();
    EXPECT_TRUE(settles_to([&] { return descriptor_count(proxy.pid()); }, baseline, 10s) <= baseline)
        << read_file(dir / "proxy.log");
    EXPECT_EQ(line_to(control, "shutdown\n").out, "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_EQ(proxy.wait(20s), 0) << read_file(dir / "proxy.log");
}

// The live document of a running pool where it is shown: the route's own control endpoint
// and, for a daemon-owned route, its link in the node status and the route list. The user
// information of the egress proxy URL is "<redacted>" in each.
TEST_F(QuicNative, LiveStatusShowsThePoolAndNoEgressProxyPassword) {
    QuicNode node(dir, certs, quic_port);
    ASSERT_TRUE(node.daemon.ready()) << node.daemon.log();
    const std::string egress = "http://alice:s3cret@127.0.0.1:3128", shown = "http://<redacted>@127.0.0.1:3128";
    Process proxy(proxy_argv(listen, control, quic_port, certs, {"--egress-proxy", egress}), dir / "proxy.log",
                  {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(control, 20s)) << read_file(dir / "proxy.log");
    const auto text = line_to(control, "status\n").out;
    const auto doc = json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    EXPECT_EQ(doc["egress_proxy"], shown);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    line_to(control, "shutdown\n");
    EXPECT_EQ(proxy.wait(20s), 0) << read_file(dir / "proxy.log");

    Daemon owner(dir, "owner");
    ASSERT_TRUE(owner.ready()) << owner.log();
    const auto forward = owner.control({"forward", "devbox", "--remote-transport", "quic-native", "--remote-quic",
                                        addr(quic_port), "--remote-ca", certs.ca, "--listen", addr(listen), "--id",
                                        "q", "--egress-proxy", egress});
    ASSERT_EQ(forward.exit_code, 0) << forward.err << owner.log();
    const auto link_of = [&](const json& document) {
        for (const auto& route : document["routes"])
            if (route["id"] == "q") return route["link"];
        return json();
    };
    json link;
    eventually(
        [&] {
            link = link_of(owner.control_json({"status"}));
            return link.is_object() && link["connected"] == true;
        },
        20s);
    ASSERT_TRUE(link.is_object()) << link.dump(2) << owner.log();
    EXPECT_EQ(link["connected"], true) << link.dump(2);
    EXPECT_EQ(link["selected_protocol"], "quic-native");
    EXPECT_EQ(link["quic_connections"].size(), 1u);
    EXPECT_EQ(link["egress_proxy"], shown);
    const auto routes = owner.control({"routes"});
    EXPECT_NE(routes.out.find("\"quic_connections\""), std::string::npos) << routes.out;
    EXPECT_EQ(routes.out.find("s3cret"), std::string::npos) << routes.out;
    EXPECT_EQ(owner.control({"status"}).out.find("s3cret"), std::string::npos);
}

TEST_F(QuicNative, FixedTargetRouteCarriesARawClient) {
    QuicNode node(dir, certs, quic_port);
    ASSERT_TRUE(node.daemon.ready()) << node.daemon.log();
    Process proxy(proxy_argv(listen, control, quic_port, certs, {"--tcp-target", addr(origin.port())}),
                  dir / "proxy.log", {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(listen, 20s)) << read_file(dir / "proxy.log");
    const auto reply = line_to(listen, "GET /bytes/70000 HTTP/1.1\r\nHost: x\r\n\r\n").out;
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 60);
    EXPECT_TRUE(reply.substr(reply.find("\r\n\r\n") + 4) == Origin::body_of(70000));
    line_to(control, "shutdown\n");
    EXPECT_EQ(proxy.wait(20s), 0);
}

// Out of descriptors, the route's client and control listeners wait and serve again
// once the idle connections are gone.
TEST_F(QuicNative, ListenersSurviveAFloodBeyondTheDescriptorLimit) {
    QuicNode node(dir, certs, quic_port);
    ASSERT_TRUE(node.daemon.ready()) << node.daemon.log();
    Process proxy(with_fd_limit(64, proxy_argv(listen, control, quic_port, certs, {"--transport-pool-size", "1"})),
                  dir / "proxy.log", {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(listen, 20s)) << read_file(dir / "proxy.log");
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/1000";
    for (const int port : {listen, control}) {
        {
            Flood flood(port, 150);
            std::this_thread::sleep_for(1500ms);
            ASSERT_TRUE(proxy.running()) << read_file(dir / "proxy.log");
        }
        std::string body;
        for (int attempt = 0; attempt < 20 && body != Origin::body_of(1000); ++attempt) {
            body = run({"curl", "-sS", "--max-time", "20", "-x", "socks5h://" + addr(listen), url}, 30s).out;
            if (body != Origin::body_of(1000)) std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(body, Origin::body_of(1000)) << port << read_file(dir / "proxy.log");
        EXPECT_EQ(json::parse(line_to(control, "status\n").out)["selected_protocol"], "quic-native") << port;
    }
    EXPECT_NE(read_file(dir / "proxy.log").find("trying again in"), std::string::npos) << read_file(dir / "proxy.log");
    line_to(control, "shutdown\n");
    EXPECT_EQ(proxy.wait(20s), 0) << read_file(dir / "proxy.log");
}

TEST_F(QuicNative, StandaloneProxyEndsWhenTheDaemonRestarts) {
    auto node = std::make_unique<QuicNode>(dir, certs, quic_port);
    ASSERT_TRUE(node->daemon.ready()) << node->daemon.log();
    // A short idle time-out: a killed daemon sends no close, so silence is all the proxy sees.
    Process proxy(proxy_argv(listen, control, quic_port, certs,
                             {"--quic-idle-timeout-secs", "3", "--quic-keep-alive-interval-secs", "1"}),
                  dir / "proxy.log", {{"KESTOVARN_HOME", dir / "proxy-home"}});
    ASSERT_TRUE(wait_for_port(listen, 20s)) << read_file(dir / "proxy.log");
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/1000";
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://" + addr(listen), url}, 40s).out,
              Origin::body_of(1000));
    node->daemon.process().stop(SIGKILL);
    node.reset();
    node = std::make_unique<QuicNode>(dir, certs, quic_port, "egress2");
    ASSERT_TRUE(node->daemon.ready()) << node->daemon.log();
    // The pool's connections ended with the old daemon: the proxy says so and exits 1
    // instead of holding a listener that serves nothing.
    EXPECT_EQ(proxy.wait(90s), 1) << read_file(dir / "proxy.log");
    EXPECT_NE(read_file(dir / "proxy.log").find("every quic-native connection of route"), std::string::npos)
        << read_file(dir / "proxy.log");
}

TEST_F(QuicNative, DaemonOwnedRouteServesAgainAfterTheNodeRestarts) {
    auto node = std::make_unique<QuicNode>(dir, certs, quic_port);
    ASSERT_TRUE(node->daemon.ready()) << node->daemon.log();
    Daemon owner(dir, "owner");
    ASSERT_TRUE(owner.ready()) << owner.log();
    const auto forward = owner.control({"forward", "devbox", "--remote-transport", "quic-native", "--remote-quic",
                                        addr(quic_port), "--remote-ca", certs.ca, "--listen", addr(listen), "--id",
                                        "q", "--quic-idle-timeout-secs", "3", "--quic-keep-alive-interval-secs", "1"});
    ASSERT_EQ(forward.exit_code, 0) << forward.err << owner.log();
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/5000";
    const auto curl_ok = [&] {
        return run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://" + addr(listen), url}, 20s).out ==
               Origin::body_of(5000);
    };
    ASSERT_TRUE(eventually(curl_ok, 20s)) << owner.log();
    node->daemon.process().stop(SIGKILL);
    node.reset();
    node = std::make_unique<QuicNode>(dir, certs, quic_port, "egress2");
    ASSERT_TRUE(node->daemon.ready()) << node->daemon.log();
    // The old pool's end ends the run; the supervisor's next run has a new pool.
    EXPECT_TRUE(eventually(curl_ok, 60s)) << owner.log();
    EXPECT_NE(owner.log().find("route task failed; restarting route=q"), std::string::npos) << owner.log();
    const auto routes = owner.control_json({"routes"});
    bool restarted = false;
    for (const auto& route : routes["routes"])
        if (route["id"] == "q") restarted = route["stats"]["restart_count"].get<int>() >= 1;
    EXPECT_TRUE(restarted) << routes.dump(2);
}

}  // namespace
}  // namespace kestovarn::test
