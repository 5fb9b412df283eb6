// config.toml with several writers at once (the command line beside a running daemon), a
// daemon start that refuses a control endpoint it cannot own, and the descriptor of a
// daemon whose peer listener failed: real `kestovarn` processes with their own
// KESTOVARN_HOME.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

RunResult kvn(const Daemon& d, std::vector<std::string> args) {
    args.insert(args.begin(), KVN_BINARY);
    return run(args, 40s, {}, {{"KESTOVARN_HOME", d.home()}});
}

std::string config_text(const Daemon& d) { return read_file(d.home() + "/config.toml"); }

// Polls until config.toml holds `text`.
bool wait_for_config(const Daemon& d, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return config_text(d).find(text) != std::string::npos; }, limit);
}

TEST(ConfigWriters, DaemonSaveKeepsAProfileTheCommandLineAddedMeanwhile) {
    TempDir dir;
    Daemon d(dir, "keep");
    ASSERT_TRUE(d.ready()) << d.log();
    auto set = kvn(d, {"config", "profile-set", "audit-marker", "--target", "marker.example"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    ASSERT_EQ(config_text(d).find("token = "), std::string::npos) << config_text(d);

    // The peer update records this daemon's token and identity before its SSH attempt fails.
    const int closed = free_port();
    auto update = d.control({"--json", "peer-update", "nohost", "--port", std::to_string(closed), "--user", "root",
                             "--alias", "x"});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    ASSERT_TRUE(wait_for_config(d, "token = ")) << config_text(d) << d.log();
    const auto text = config_text(d);
    EXPECT_NE(text.find("[profiles.audit-marker]\ntarget = \"marker.example\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[identity]\nnode_id = "), std::string::npos) << text;
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(ConfigWriters, ConcurrentCommandLineAndDaemonWritesAllLand) {
    TempDir dir;
    Daemon d(dir, "loop");
    ASSERT_TRUE(d.ready()) << d.log();
    constexpr int rounds = 6;
    std::string token;
    for (int i = 0; i < rounds; ++i) {
        const auto name = "p" + std::to_string(i);
        RunResult set;
        std::thread cli([&] { set = kvn(d, {"config", "profile-set", name, "--target", name + ".example"}); });
        // node control reads the token from config.toml: a lost rotation would lock it out.
        auto rotated = d.control_json({"token-rotate"});
        if (i == rounds / 2) {
            auto update = d.control({"--json", "peer-update", "nohost", "--port", std::to_string(free_port()),
                                     "--user", "root", "--alias", "x"});
            EXPECT_EQ(update.exit_code, 0) << update.err;
        }
        cli.join();
        ASSERT_EQ(set.exit_code, 0) << set.err;
        ASSERT_EQ(rotated.value("ok", false), true) << rotated.dump() << d.log();
        token = rotated["token"].get<std::string>();
    }
    const auto text = config_text(d);
    for (int i = 0; i < rounds; ++i)
        EXPECT_NE(text.find("[profiles.p" + std::to_string(i) + "]\ntarget = \"p" + std::to_string(i) + ".example\"\n"),
                  std::string::npos)
            << i << "\n"
            << text;
    EXPECT_NE(text.find("token = \"" + token + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("generation = " + std::to_string(rounds)), std::string::npos) << text;
    EXPECT_EQ(d.control_json({"status"}).value("kind", ""), "node");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

RunResult start_daemon(const std::string& home, const std::string& control) {
    return run({KVN_BINARY, "node", "daemon", "--control", control}, 30s, {}, {{"KESTOVARN_HOME", home}});
}

TEST(DaemonStart, AControlEndpointThatCannotBeBoundEndsTheStart) {
    TempDir dir;
    const auto path = dir / "reg.sock";
    std::ofstream(path) << "not a socket";
    auto r = start_daemon(dir / "home", "unix://" + path);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("failed to bind unix control socket " + path), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("node daemon started"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path), "not a socket");
}

TEST(DaemonStart, ASecondDaemonRefusesASocketThatStillAnswersAndReplacesAStaleOne) {
    TempDir dir;
    Daemon first(dir, "first");
    ASSERT_TRUE(first.ready()) << first.log();
    auto second = start_daemon(first.home(), first.endpoint());
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("a node daemon is already answering at " + first.endpoint()), std::string::npos)
        << second.err;
    EXPECT_EQ(first.control_json({"status"}).value("kind", ""), "node") << "the first daemon still answers";

    // Killed without cleaning up: the socket file stays and nothing answers on it.
    first.process().stop(9);
    ASSERT_TRUE(std::filesystem::exists(first.socket()));
    Process again({KVN_BINARY, "node", "daemon", "--control", first.endpoint()}, dir / "again.log",
                  {{"KESTOVARN_HOME", first.home()}});
    RunResult status;
    eventually([&] { return (status = first.control({"status"})).exit_code == 0; }, 20s);
    EXPECT_EQ(status.exit_code, 0) << status.err << read_file(dir / "again.log");
    EXPECT_EQ(first.control({"shutdown"}).exit_code, 0);
    EXPECT_EQ(again.wait(10s), 0);
}

TEST(DaemonStart, DescriptorLeavesOutAPeerListenerThatFailed) {
    TempDir dir;
    const int plain = free_port(), quic = free_port();
    Daemon d(dir, "desc", {"--transport", addr(plain), "--quic-transport", addr(quic)});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(d.wait_for_log("task=quic_transport error=--tls-cert is required")) << d.log();
    auto descriptor = d.control_json({"descriptor"});
    EXPECT_EQ(descriptor["transport_protocols"], json::array({"plain-tcp"})) << descriptor.dump();
    EXPECT_EQ(descriptor["endpoints"]["quic_transport"], nullptr) << descriptor.dump();
    EXPECT_EQ(descriptor["endpoints"]["transport"], addr(plain)) << descriptor.dump();
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(ControlClient, AnOverLongUnixPathIsAFailedConnect) {
    TempDir dir;
    const std::string path = dir.path() + "/" + std::string(120, 'a') + ".sock";
    auto r = run({KVN_BINARY, "node", "control", "--endpoint", "unix://" + path, "status"}, 20s, {},
                 {{"KESTOVARN_HOME", dir / "home"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("failed to connect unix control socket " + path), std::string::npos) << r.err;
}

TEST(ConfigExport, ADataDirectoryThatIsNotUtf8FailsTheExport) {
    TempDir dir;
    const auto home = dir.path() + "/home-\xff";
    std::filesystem::create_directories(home);
    auto r = run({KVN_BINARY, "config", "export-descriptor"}, 20s, {}, {{"KESTOVARN_HOME", home}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("path contains invalid UTF-8 characters"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestovarn::test
