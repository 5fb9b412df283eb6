// The remote admin intents run in this process against a scratch home: Git edits read back
// by Git, the worktree lookups of a real repository and a linked worktree, the checksum, the
// defaults' port picks and the state-file reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/admin.hpp"
#include "remote/admin_intents.hpp"
#include "support/process.hpp"
#include "support/refused_digests.hpp"

namespace kestovarn::remote {
namespace {

namespace fs = std::filesystem;

std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A home directory of its own with HOME pointing at it for the test's length.
class AdminIntents : public ::testing::Test {
protected:
    fs::path home = fs::temp_directory_path() / ("kvn-admin-" + std::to_string(::getpid()));
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    void SetUp() override {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", old_home.c_str(), 1);
        fs::remove_all(home);
    }
    nlohmann::json run(const std::string& text) { return execute_remote_admin_intent(parse_admin_intent(text)); }
    std::string git(const std::string& args) {
        return sh("HOME='" + home.native() + "' git -c user.name=t -c user.email=t@t " + args);
    }
};

TEST_F(AdminIntents, GitApplyAndCleanupOfTheGlobalConfig) {
    write(home / ".gitconfig", "# mine\n[user]\n\tname = me\n[http]\n\tproxy = old ; note\n[http \"https://x\"]\n\tproxy = own\n");
    auto applied = run(R"({"command":"git_apply","config_path":"~/.gitconfig","http_proxy":"http://127.0.0.1:19080","https_proxy":"http://127.0.0.1:19080"})");
    EXPECT_EQ(applied["config_path"], (home / ".gitconfig").native());
    EXPECT_EQ(applied["changed"], true);
    EXPECT_EQ(applied["removed_values"], 0);
    EXPECT_EQ(git("config --global --get http.proxy"), "http://127.0.0.1:19080\n");
    EXPECT_EQ(git("config --global --get https.proxy"), "http://127.0.0.1:19080\n");
    EXPECT_THAT(read(home / ".gitconfig"), ::testing::StartsWith("# mine\n[user]\n\tname = me\n[http]\n\tproxy = http://127.0.0.1:19080 ; note\n"));

    auto again = run(R"({"command":"git_apply","config_path":"~/.gitconfig","http_proxy":"http://127.0.0.1:19080","https_proxy":"http://127.0.0.1:19080"})");
    EXPECT_EQ(again["changed"], false);

    auto cleaned = run(R"({"command":"git_cleanup","config_path":"~/.gitconfig"})");
    EXPECT_EQ(cleaned["removed_values"], 2);
    EXPECT_EQ(read(home / ".gitconfig"), "# mine\n[user]\n\tname = me\n[http]\n[http \"https://x\"]\n\tproxy = own\n[https]\n");
}

TEST_F(AdminIntents, MissingFileIsCreatedAndEmptyProxyIsWritten) {
    auto applied = run(R"({"command":"git_apply","config_path":"~/sub/dir/cfg","http_proxy":"","https_proxy":null})");
    EXPECT_EQ(applied["changed"], true);
    EXPECT_EQ(read(home / "sub/dir/cfg"), "[http]\n\tproxy = \n");
    auto cleaned = run(R"({"command":"git_cleanup","config_path":"~/other","extra":1})");
    EXPECT_EQ(cleaned["changed"], true);
    EXPECT_EQ(cleaned["removed_values"], 0);
    EXPECT_TRUE(fs::exists(home / "other"));
}

TEST_F(AdminIntents, WorkspaceConfigOfRepositoryAndLinkedWorktree) {
    const auto repo = home / "repo";
    fs::create_directories(repo / "src");
    git("init -q '" + repo.native() + "'");
    write(repo / "src/file.txt", "x");
    git("-C '" + repo.native() + "' add -A");
    git("-C '" + repo.native() + "' commit -qm init");
    git("-C '" + repo.native() + "' worktree add -q '" + (home / "wt").native() + "'");

    struct Case {
        std::string workspace;
        fs::path config;
    } cases[] = {
        {(repo / "src/file.txt").native(), repo / ".git/config"},
        {"~/repo/src", repo / ".git/config"},
        {(home / "wt").native(), repo / ".git/config"},  // the common dir's, as `git config --local` writes
    };
    for (const auto& c : cases) {
        auto doc = run(nlohmann::json{{"command", "git_apply"}, {"workspace_path", c.workspace},
                                      {"http_proxy", "http://h:1"}, {"https_proxy", nullptr}}
                           .dump());
        EXPECT_EQ(doc["config_path"], c.config.native()) << c.workspace;
    }
    EXPECT_EQ(git("-C '" + (home / "wt").native() + "' config --get http.proxy"), "http://h:1\n");

    // A gitdir file with a relative path, taken from the workspace directory.
    write(home / "plain/.git", "gitdir: ../gd\n");
    EXPECT_EQ(resolve_git_config_path(std::nullopt, (home / "plain").native()), home / "plain/../gd/config");
    // config_path wins over workspace_path.
    EXPECT_EQ(resolve_git_config_path("/x/cfg", "/nowhere"), fs::path("/x/cfg"));
}

TEST_F(AdminIntents, GitIntentErrors) {
    fs::create_directories(home / "nogit");
    struct Case {
        std::string intent;
        std::string error;
    } cases[] = {
        {R"({"command":"git_apply"})", "git admin intent requires config_path or workspace_path"},
        {R"({"command":"git_cleanup","workspace_path":"~/nogit"})",
         "workspace path is not inside a Git worktree: " + (home / "nogit").native()},
        {R"({"command":"git_apply","config_path":"~/broken","http_proxy":"x"})", "bad config line 1"},
    };
    write(home / "broken", "[http\n");
    for (const auto& c : cases) {
        try {
            run(c.intent);
            ADD_FAILURE() << c.intent;
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.error)) << c.intent;
        }
    }
    EXPECT_EQ(read(home / "broken"), "[http\n");
}

TEST_F(AdminIntents, ChecksumOfAnEmptyAndAHomeRelativeFile) {
    write(home / "empty", "");
    auto doc = run(R"({"command":"checksum","path":"~/empty"})");
    EXPECT_EQ(doc["len"], 0);
    EXPECT_EQ(doc["path"], (home / "empty").native());
    EXPECT_EQ(doc["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string big(200000, 'a');
    write(home / "big", big);
    EXPECT_EQ(run(R"({"command":"checksum","path":"~/big"})")["sha256"],
              sh("sha256sum '" + (home / "big").native() + "' | cut -d' ' -f1").substr(0, 64));
    EXPECT_THROW(run(R"({"command":"checksum","path":"~/none"})"), std::exception);
}

// A digest that fails answers no checksum (the local side then asks the shell), never an empty one.
TEST_F(AdminIntents, ChecksumFailsWhenTheDigestFails) {
    write(home / "helper", "abc");
    test::RefusedDigests refused;
    try {
        run(R"({"command":"checksum","path":"~/helper"})");
        ADD_FAILURE() << "answered";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "failed to compute the SHA-256 of remote helper " + (home / "helper").native());
    }
}

TEST_F(AdminIntents, DefaultsPickTwoDifferentFreePortsAndReadTheIdentity) {
    auto doc = run(R"({"command":"defaults","preferred_transport":"127.0.0.1:0","preferred_control":"127.0.0.1:0"})");
    EXPECT_NE(doc["transport"], doc["control"]);
    EXPECT_TRUE(doc["node_id"].is_null());
    EXPECT_THAT(doc["node_name"].get<std::string>(), ::testing::HasSubstr("@"));
    EXPECT_EQ(doc["config"], (home / ".kestovarn/config.toml").native());

    write(home / ".kestovarn/config.toml", "[identity]\nnode_id = \"kvn-x\"\nnode_name = \"box\"\n");
    doc = run(R"({"command":"defaults","preferred_transport":"127.0.0.1:0","preferred_control":"127.0.0.1:0"})");
    EXPECT_EQ(doc["node_id"], "kvn-x");
    EXPECT_EQ(doc["node_name"], "box");
    // The ports of the node a reinstall replaces are kept while that node of this user holds
    // them (a stand-in: a listener whose command line is a `node daemon`'s); held by
    // anything else, they are passed over.
    const auto port = std::to_string(kestovarn::test::free_port());
    write(home / ".kestovarn/config.toml", "[daemon]\ntransport_listen = \"127.0.0.1:" + port + "\"\n");
    const auto defaults = [&] {
        return run(R"({"command":"defaults","preferred_transport":"127.0.0.1:)" + port +
                   R"(","preferred_control":"127.0.0.1:0"})");
    };
    const auto listen_as = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv{"python3", "-c",
                                      "import socket, sys, time\n"
                                      "s = socket.socket()\n"
                                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                      "s.listen()\n"
                                      "time.sleep(120)\n",
                                      port};
        argv.insert(argv.end(), tail.begin(), tail.end());
        kestovarn::test::Process p(argv);
        EXPECT_TRUE(kestovarn::test::wait_for_port(std::stoi(port)));
        return p;
    };
    {
        const auto other = listen_as({});
        doc = defaults();
        EXPECT_NE(doc["transport"], "127.0.0.1:" + port);
        EXPECT_EQ(doc["replaced_transport"], "127.0.0.1:" + port);
    }
    {
        const auto node = listen_as({"node", "daemon"});
        doc = defaults();
        EXPECT_EQ(doc["transport"], "127.0.0.1:" + port);
        EXPECT_EQ(doc["replaced_transport"], "127.0.0.1:" + port);
    }

    write(home / ".kestovarn/config.toml", "not toml [");
    EXPECT_TRUE(run(R"({"command":"defaults","preferred_transport":"127.0.0.1:0","preferred_control":"127.0.0.1:0"})")["node_id"].is_null());
}

TEST_F(AdminIntents, StatusAndDoctorReportTheStateFiles) {
    write(home / ".kestovarn/health.json", "{\"ok\":true}");
    write(home / ".kestovarn/peer_state.json", "broken");
    auto status = run(R"({"command":"status"})");
    EXPECT_EQ(status["health"], nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(status["peer_state"].is_null());
    EXPECT_TRUE(status["install_report"].is_null());
    EXPECT_TRUE(status["remote_tcp"].is_null());
    EXPECT_TRUE(status["remote_path"].is_null());

    write(home / "x", "");
    auto doctor = run(R"({"command":"doctor","remote_tcp":"127.0.0.1:19080","remote_path":"~/x"})");
    EXPECT_EQ(doctor["remote_path"], "~/x");
    EXPECT_EQ(doctor["remote_path_exists"], true);
    EXPECT_EQ(doctor["status"]["remote_path"], (home / "x").native());
    EXPECT_EQ(doctor["status"]["remote_tcp"], "127.0.0.1:19080");
    EXPECT_EQ(doctor["pid"], ::getpid());
    EXPECT_EQ(doctor["os"], "linux");
}

}  // namespace
}  // namespace kestovarn::remote
