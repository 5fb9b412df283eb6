// The `route` command through the real executable, with no daemon: --explain prints each
// route kind's plan (compared with a golden document, compact and pretty), --dry-run the
// request with secrets redacted, and without either the request goes to the control
// endpoint (a one-shot socket server here) or fails with the daemon-unreachable text.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/labels.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string golden_dir = std::string(KVN_SOURCE_DIR) + "/tests/e2e/route_golden/";

class RouteCommand : public ::testing::Test {
protected:
    RunResult route(std::vector<std::string> args) {
        args.insert(args.begin(), {KVN_BINARY, "route"});
        return run(args, 60s, {}, {{"KESTOVARN_HOME", home_.path()}, {"RUST_LOG", "off"}});
    }
    void write_config(const std::string& text) { std::ofstream(home_ / "config.toml") << text; }
    TempDir home_;
};

struct GoldenCase {
    const char* file;
    std::vector<std::string> args;
};

const std::vector<GoldenCase>& golden_cases() {
    static const std::vector<GoldenCase> cases = {
        {"forward.json",
         {"devbox", "--user", "kvn", "-F", "/dev/null", "-J", "j@jump.example:2222", "--remote-tls",
          "127.0.0.1:19443", "--allow-plain-tcp", "--ssh-session-pool-size", "3"}},
        {"forward-fallback.json",
         {"devbox", "--user", "kvn", "-F", "/dev/null", "--remote-quic", "192.0.2.1:19444", "--remote-ca",
          "/nonexistent/ca.pem", "--ssh-session-pool-size", "3"}},
        {"remote-direct.json",
         {"devbox", "--direction", "remote-uses-local", "--local-peer", "10.0.0.5:19180", "--user", "kvn", "-F",
          "/dev/null", "--volatile"}},
        {"reverse-link.json",
         {"devbox", "--direction", "remote-uses-local", "-F", "/dev/null", "--tcp-target", "db.internal:5432",
          "--port", "15432"}},
    };
    return cases;
}

TEST_F(RouteCommand, ExplainPrintsEachRouteKindsPlan) {
    for (const auto& c : golden_cases()) {
        const auto golden = json::parse(read_file(golden_dir + c.file));
        auto args = c.args;
        args.push_back("--explain");
        auto pretty = route(args);
        ASSERT_EQ(pretty.exit_code, 0) << c.file << ": " << pretty.err;
        EXPECT_EQ(json::parse(pretty.out), golden) << c.file << "\n" << pretty.out;
        args.push_back("--json");
        auto compact = route(args);
        ASSERT_EQ(compact.exit_code, 0) << c.file << ": " << compact.err;
        EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1) << "one line: " << c.file;
        EXPECT_EQ(json::parse(compact.out), golden) << c.file;
    }
    // Keys in ascending byte order at every level, two-space indentation.
    auto pretty = route({"devbox", "-F", "/dev/null", "--explain"});
    EXPECT_EQ(pretty.out, json::parse(pretty.out).dump(2) + "\n");
    EXPECT_EQ(pretty.out.rfind("{\n  \"decision_chain\": {\n    \"fallback_reason\"", 0), 0u);
}

TEST_F(RouteCommand, ExplainFailuresAndPrecedence) {
    auto direct = route({"devbox", "--direction", "remote-uses-local", "--connect-mode", "direct", "--explain"});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_NE(direct.err.find("Error: --direction remote-uses-local needs --local-peer or [daemon].transport_listen"),
              std::string::npos)
        << direct.err;
    write_config("[profiles.devbox]\nremote_transport = \"Bogus\"\n");
    auto bogus = route({"devbox", "--explain"});
    EXPECT_EQ(bogus.exit_code, 1);
    EXPECT_NE(bogus.err.find("invalid remote transport value \"bogus\""), std::string::npos) << bogus.err;
    // --explain wins over --dry-run; a bad endpoint fails before either.
    write_config("[daemon]\ntransport_listen = \"10.0.0.5:19180\"\n");
    auto both = route({"devbox", "--direction", "remote-uses-local", "--explain", "--dry-run", "--json"});
    ASSERT_EQ(both.exit_code, 0) << both.err;
    EXPECT_EQ(json::parse(both.out)["egress"]["reachable_peer"], "10.0.0.5:19180");
    auto bad = route({"devbox", "--endpoint", "ftp://x", "--explain"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.out.empty());
}

TEST_F(RouteCommand, DryRunPrintsTheRequestWithSecretsRedacted) {
    auto plain = route({"devbox", "--dry-run", "--json"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    auto request = json::parse(plain.out);
    EXPECT_EQ(request["cmd"], "route_intent");
    EXPECT_EQ(request["api_version"], 1);
    EXPECT_FALSE(request.contains("auth_token"));
    EXPECT_EQ(request["route"]["target"], "devbox");
    EXPECT_TRUE(request["route"]["token"].is_null());
    EXPECT_EQ(plain.out, request.dump(2) + "\n");  // pretty whatever --json says

    auto secret = route({"devbox", "--dry-run", "--token", "s3cret", "--remote-token", "r3mote", "--egress-proxy",
                         "http://kvn:pr0xypw@proxy.example:3128"});
    ASSERT_EQ(secret.exit_code, 0) << secret.err;
    EXPECT_EQ(secret.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(secret.out.find("r3mote"), std::string::npos);
    EXPECT_EQ(secret.out.find("pr0xypw"), std::string::npos) << secret.out;
    request = json::parse(secret.out);
    EXPECT_EQ(request["route"]["token"], "<redacted>");
    EXPECT_EQ(request["route"]["remote_token"], "<redacted>");
    EXPECT_EQ(request["route"]["egress_proxy"], "http://<redacted>@proxy.example:3128");
    EXPECT_FALSE(request.contains("auth_token"));
}

TEST_F(RouteCommand, DaemonDownNamesTheEndpoint) {
    auto down = route({"devbox"});
    EXPECT_EQ(down.exit_code, 1);
    const std::string endpoint = "unix://" + home_.path() + "/control.sock";
    EXPECT_EQ(down.err.rfind("Error: failed to contact local daemon at " + endpoint +
                                 "; run `kestovarn daemon install --scope system --elevate` first\n",
                             0),
              0u)
        << down.err;
    EXPECT_NE(down.err.find("Caused by:"), std::string::npos);
    const int port = free_port();
    auto tcp = route({"devbox", "--endpoint", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(tcp.exit_code, 1);
    EXPECT_NE(tcp.err.find("failed to contact local daemon at 127.0.0.1:" + std::to_string(port) + ";"),
              std::string::npos)
        << tcp.err;
}

// A Unix socket server that reads one request and answers `answer`.
class OneShotServer {
public:
    OneShotServer(std::string path, std::string answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("bind " + path);
        thread_ = std::thread([this, answer] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) request_.append(buf, static_cast<std::size_t>(n));
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string request() {
        thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

TEST_F(RouteCommand, RequestCarriesTheTokenOnEveryEndpointKind) {
    const std::string answer = "{\n  \"api_version\": 1,\n  \"ok\": false,\n  \"error\": \"refused\"\n}\n";
    {
        OneShotServer server(home_ / "control.sock", answer);
        auto sent = route({"devbox", "--token", "t0ken", "--egress-proxy", "http://kvn:pr0xypw@proxy.example:3128"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, answer);  // printed as received, a refusal included
        auto line = server.request();
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        auto request = json::parse(line);
        EXPECT_EQ(request["auth_token"], "t0ken");
        EXPECT_EQ(request["cmd"], "route_intent");
        EXPECT_EQ(request["route"]["token"], "t0ken");
        // What the daemon gets (and stores) is the URL as given.
        EXPECT_EQ(request["route"]["egress_proxy"], "http://kvn:pr0xypw@proxy.example:3128");
    }
    write_config("[daemon]\ntoken = \"from-config\"\n");
    {
        OneShotServer server(home_ / "control2.sock", answer);
        auto sent = route({"devbox", "--endpoint", "unix://" + home_ / "control2.sock"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(json::parse(server.request())["auth_token"], "from-config");
    }
}

// A route whose arguments cannot be encoded (an identity path that is not UTF-8) is still a
// request: the dry run prints it with the encode error in place of the route, and without
// --dry-run it goes to the daemon as it is, whose answer is printed.
TEST_F(RouteCommand, ARouteThatCannotBeEncodedIsTheRequestWithItsEncodeError) {
    const json expected = {{"api_version", 1}, {"cmd", "route_intent"},
                           {"encode_error", "failed to encode node control request"}};
    const std::string answer = "{\n  \"api_version\": 1,\n  \"ok\": false,\n  \"error\": \"unknown field\"\n}\n";
    struct Case {
        std::vector<std::string> extra;
        bool sent;
    };
    const Case cases[] = {
        {{"--dry-run"}, false},
        {{"--dry-run", "--json", "--token", "s3cret"}, false},
        {{"--token", "t0ken"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.front());
        std::vector<std::string> args = {"devbox", "-i", "/keys/\xff"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (!c.sent) {
            auto r = route(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, expected.dump(2) + "\n");
            continue;
        }
        OneShotServer server(home_ / "control.sock", answer);
        auto r = route(args);
        // A client that failed before it connected leaves no request to wait for.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, answer);
        auto with_token = expected;
        with_token["auth_token"] = "t0ken";
        EXPECT_EQ(server.request(), with_token.dump() + "\n");
    }
}

// A namespace of the test's own with a veth pair whose far end answers nothing (no
// address, so no ARP reply): the SYN to the TLS endpoint never leaves and the probe runs
// out of its 750 ms.
KVN_CASE_LABELS(RouteCommand, SilentTlsEndpointTimesOutAndFallsBackToSshNative, "root");
TEST_F(RouteCommand, SilentTlsEndpointTimesOutAndFallsBackToSshNative) {
    KVN_NEEDS_ROOT("to create a network namespace");
    const std::string ns = "kvn-rt-" + std::to_string(getpid() % 100000);
    auto sh = [](std::vector<std::string> argv) { return run(argv, 20s).exit_code == 0; };
    if (!sh({"ip", "netns", "add", ns})) GTEST_SKIP() << "network namespaces are not available here";
    struct Cleanup {
        std::string ns;
        ~Cleanup() { run({"ip", "netns", "del", ns}, 20s); }
    } cleanup{ns};
    auto in_ns = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return sh(argv);
    };
    ASSERT_TRUE(in_ns({"ip", "link", "add", "kvnsilent0", "type", "veth", "peer", "name", "kvnsilent1"}));
    ASSERT_TRUE(in_ns({"ip", "addr", "add", "10.77.0.1/24", "dev", "kvnsilent0"}));
    ASSERT_TRUE(in_ns({"ip", "link", "set", "kvnsilent0", "up"}));
    ASSERT_TRUE(in_ns({"ip", "link", "set", "kvnsilent1", "up"}));
    auto out = run({"ip", "netns", "exec", ns, KVN_BINARY, "route", "devbox", "-F", "/dev/null", "--remote-tls",
                    "10.77.0.2:19443", "--explain", "--json"},
                   60s, {}, {{"KESTOVARN_HOME", home_.path()}});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    auto plan = json::parse(out.out);
    const auto& tls = plan["preflight"]["results"][0];
    EXPECT_EQ(tls["status"], "timeout");
    EXPECT_EQ(tls["message"], "TCP connect timed out after 750 ms");
    EXPECT_EQ(tls["reachable"], false);
    EXPECT_EQ(plan["preflight"]["recommended_fallback"], "ssh-native");
    EXPECT_EQ(plan["selected_transport"], "ssh-native");
    EXPECT_EQ(plan["transport_selection_source"], "route-preflight");
    EXPECT_EQ(plan["decision_chain"]["topology"]["class"], "ssh-only");
}

}  // namespace
}  // namespace kestovarn::test
