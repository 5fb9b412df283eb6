// Remote setup, teardown and the handoff probe against a real sshd logging in a fresh
// local user: a VS Code server directory with a commented settings.json and a
// server-env-setup holding user lines, a repository with a linked worktree; the Git step by
// the program's own `remote admin` on the remote PATH, or by the script when it is absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/error.hpp"
#include "deploy/remote_user.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/ssh_target.hpp"
#include "session/handoff.hpp"
#include "session/jsonc.hpp"
#include "session/remote_setup.hpp"

namespace kestovarn::session {
namespace {

namespace asio = boost::asio;
using kvn_test::fs::path;
using kvn_test::read_file;
using kvn_test::write_file;

template <class T>
T run_async(asio::awaitable<T> op) {
    asio::io_context ioc;
    auto f = asio::co_spawn(ioc, std::move(op), asio::use_future);
    ioc.run();
    return f.get();
}

const std::string user_settings = "{\n  // the user's own\n  \"editor.fontSize\": 13,\n  \"terminal.integrated.env.linux\": {\n"
                                  "    \"EDITOR\": \"vim\" /* keep */\n  },\n}\n";
const std::string user_env = "# user setup\nexport MY_VAR=1\n";

class RemoteSetup : public kvn_test::RemoteUserTest {
protected:
    virtual bool program_on_path() const { return false; }
    std::string sshd_extra() const override {
        return program_on_path() ? "SetEnv PATH=/home/" + user + "/bin:/usr/bin:/bin\n" : "SetEnv PATH=/usr/bin:/bin\n";
    }

    void SetUp() override {
        RemoteUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        as_user("mkdir -p ~/.vscode-server/data/Machine ~/repo && cd ~/repo && git init -q && "
                "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m init && git worktree add -q ~/wt");
        write_file(home / ".vscode-server/data/Machine/settings.json", user_settings);
        write_file(home / ".vscode-server/server-env-setup", user_env);
        if (program_on_path()) {
            kvn_test::fs::create_directories(home / "bin");
            kvn_test::fs::copy_file(kvn_test::uploaded_program(), home / "bin/kestovarn");
        }
        test::run({"chown", "-R", user + ":", home.string()}, 30s);
    }

    ProxySessionSpec spec(std::uint16_t port) {
        nlohmann::json j = {{"target", target()},
                            {"workspace_id", "ws"},
                            {"workspace_paths", {(home / "repo").string(), (home / "wt").string()}},
                            {"ssh",
                             {{"port", sshd->port()},
                              {"identity", {user_key.private_key.string()}},
                              {"known_hosts", known_hosts.string()}}},
                            {"local_proxy", "http://user:secret@127.0.0.1:3128"},
                            {"remote_bind", "127.0.0.1"},
                            {"remote_port_policy", {{"preferred", port}, {"auto_pick", false}}},
                            {"connect_mode", "auto"},
                            {"apply_policy", nlohmann::json::object()}};
        return *ProxySessionSpec::from_value(j);
    }

    void apply_and_clean() {
        // The user's own proxy values, global and in the repository both worktrees share.
        as_user("git config --global core.editor vi && git config --global http.proxy http://intranet-proxy.example:3128 && "
                "git -C ~/repo config http.proxy http://repo-proxy.example:8080");
        const auto gitconfig = read_file(home / ".gitconfig");
        const auto repo_config = read_file(home / "repo/.git/config");
        const auto s = spec(19555);
        const auto url = daemon::proxy_session_remote_url(s);
        ASSERT_EQ(url, "http://127.0.0.1:19555");
        const auto outcome = run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
        EXPECT_EQ(outcome.desired_hash, outcome.applied_hash);
        EXPECT_EQ(outcome.desired_hash.size(), 64u);

        const auto server = home / ".vscode-server";
        const auto settings_text = read_file(server / "data/Machine/settings.json");
        const auto settings = parse_jsonc(settings_text);
        EXPECT_EQ(settings["http.proxy"], url);
        EXPECT_EQ(settings["editor.fontSize"], 13);
        EXPECT_EQ(settings["terminal.integrated.env.linux"]["EDITOR"], "vim");
        EXPECT_EQ(settings["terminal.integrated.env.linux"]["HTTPS_PROXY"], url);
        EXPECT_THAT(settings_text, ::testing::HasSubstr("// the user's own"));
        EXPECT_EQ(read_file(server / "data/Machine/settings.json.vscode-brackwell.bak"), user_settings);
        EXPECT_THAT(read_file(server / "server-env-setup"), ::testing::StartsWith(user_env + "# >>> vscode-brackwell >>>\n"));
        EXPECT_THAT(read_file(server / "brackwell-status.json"), ::testing::Not(::testing::HasSubstr("secret")));
        struct stat st{};
        ::stat((server / "data/Machine/settings.json").c_str(), &st);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // In the login's environment the proxy is set, and Git of both worktrees uses it.
        EXPECT_EQ(as_user(". ~/.vscode-server/server-env-setup; printf %s \"$HTTPS_PROXY\""), url);
        EXPECT_EQ(as_user("git config --global --get http.proxy"), url + "\n");
        EXPECT_EQ(as_user("cd ~/wt && git config --get https.proxy"), url + "\n");

        // A repeat backs up the file it replaces; the record of the user's values stays as it was.
        const auto record = read_file(server / "brackwell-user-proxy.json");
        EXPECT_EQ(nlohmann::json::parse(record)["settings"]["terminal.integrated.env.linux"], nlohmann::json::object());
        run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
        EXPECT_EQ(read_file(server / "data/Machine/settings.json.vscode-brackwell.bak"), settings_text);
        EXPECT_EQ(read_file(server / "brackwell-user-proxy.json"), record);

        run_async(clean_remote_setup({}, s, url, true));
        EXPECT_EQ(read_file(server / "data/Machine/settings.json"), user_settings);
        EXPECT_FALSE(kvn_test::fs::exists(server / "brackwell-user-proxy.json"));
        EXPECT_EQ(read_file(server / "server-env-setup"), user_env);
        EXPECT_FALSE(kvn_test::fs::exists(server / "brackwell-status.json"));
        EXPECT_EQ(read_file(home / ".gitconfig"), gitconfig);
        EXPECT_EQ(read_file(home / "repo/.git/config"), repo_config);
        EXPECT_EQ(as_user("git config --global --get http.proxy"), "http://intranet-proxy.example:3128\n");
        EXPECT_EQ(as_user("cd ~/wt && git config --local --get-all http.proxy"), "http://repo-proxy.example:8080\n");
        EXPECT_EQ(as_user("git config --global --get https.proxy"), "");
    }
};
KVN_SUITE_LABELS(RemoteSetup);

class RemoteSetupAdmin : public RemoteSetup {
protected:
    bool program_on_path() const override { return true; }
};
KVN_SUITE_LABELS(RemoteSetupAdmin);

TEST_F(RemoteSetup, ScriptFallbackAppliesAndCleanupRestores) { apply_and_clean(); }

TEST_F(RemoteSetupAdmin, AdminIntentsApplyAndCleanupRestores) {
    apply_and_clean();
    // The admin path edited the common config of the linked worktree, and nothing else.
    EXPECT_FALSE(kvn_test::fs::exists(home / "repo/.git/worktrees/wt/config"));
}

TEST_F(RemoteSetup, HandoffProbeKnowsTheProgramsListenerFromOthers) {
    using namespace std::chrono_literals;
    const auto own = test::free_port();
    test::Process listener({KVN_BINARY, "proxy", "127.0.0.1", "--listen", "127.0.0.1:" + std::to_string(own),
                            "--remote-transport", "plain-tcp", "--remote-tcp", "127.0.0.1:1", "--remote-token", "t"},
                           (tmp / "proxy.log").string(), {{"KESTOVARN_HOME", (tmp / "kh").string()}});
    ASSERT_TRUE(test::wait_for_port(own));
    const auto origin = test::free_port();
    test::Process http({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(origin)},
                       (tmp / "http.log").string());
    ASSERT_TRUE(test::wait_for_port(origin));
    const auto silent = test::free_port();
    test::Process quiet({"python3", "-c",
                         "import socket,time\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('127.0.0.1'," + std::to_string(silent) + "));s.listen(8)\nc=[]\n"
                         "while True: c.append(s.accept())"},
                        (tmp / "quiet.log").string());
    ASSERT_TRUE(test::wait_for_port(silent));
    const auto closed = test::free_port();

    auto probe = [&](int port, std::chrono::milliseconds limit) {
        return run_async(probe_session_handoff({}, spec(static_cast<std::uint16_t>(port)), limit));
    };
    auto ready = probe(own, 10s);
    ASSERT_EQ(ready.index(), 0u) << std::get<1>(ready).message;
    EXPECT_EQ(std::get<0>(ready).state, "ready");
    EXPECT_EQ(std::get<0>(ready).attempts, 1u);

    struct Case {
        int port;
        std::string code;
        std::string message_part;
    } cases[] = {
        {origin, "remote_port_conflict", "did not speak kestovarn"},
        {silent, "remote_port_conflict", "did not return kestovarn proxy fingerprint within 2s"},
        {closed, "", "handoff timed out after"},
    };
    for (const auto& c : cases) {
        auto r = probe(c.port, 1500ms);
        ASSERT_EQ(r.index(), 1u) << c.port;
        const auto& f = std::get<1>(r);
        if (!c.code.empty()) {
            EXPECT_EQ(f.code, c.code);
        }
        else EXPECT_THAT(f.code, ::testing::AnyOf("ssh_direct_tcpip_failed", "remote_port_refused"));
        EXPECT_THAT(f.message, ::testing::HasSubstr(c.message_part));
        EXPECT_EQ(f.record.state, "failed");
        EXPECT_EQ(f.record.last_error, f.message);
    }
}

// What a failed script said, in every shape its output can take; each text is the error's own.
TEST_F(RemoteSetup, CleanupScriptFailureTextsSayWhatTheScriptPrinted) {
    const auto s = spec(19557);
    const auto target = remote_setup_ssh_target({}, s);
    struct Case {
        const char* script;
        std::string detail;
    } cases[] = {
        {"exit 2", "no output"},
        {"echo '  No space left on device ' >&2; exit 2", "No space left on device"},
        {"echo 'removed the status file'; exit 2", "removed the status file"},
        {"echo 'removed the status file'; echo 'mv: cannot move' >&2; exit 2",
         "stderr: mv: cannot move; stdout: removed the status file"},
    };
    std::vector<std::string> texts;
    run_async([&]() -> asio::awaitable<int> {
        auto session = co_await deploy::connect_ssh_target(target);
        for (const auto& c : cases) {
            std::string text, label = "cleanup remote proxy settings", script = c.script;
            try {
                co_await run_remote_setup_fallback_script(std::move(label), std::move(script), s, session);
            } catch (const std::exception& e) {
                text = e.what();
            }
            texts.push_back(std::move(text));
        }
        co_return 0;
    }());
    ASSERT_EQ(texts.size(), std::size(cases));
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], "cleanup remote proxy settings failed with status 2 as fallback_provider: " + cases[i].detail)
            << cases[i].script;
}

// A link whose target's name ends in a line feed, beside a file of the name without it: the
// write replaces the file the link leads to, and the namesake keeps its bytes.
TEST_F(RemoteSetup, ALinkToANameEndingInALineFeedIsWrittenThrough) {
    const auto machine = home / ".vscode-server/data/Machine";
    const auto dotfiles = home / "dotfiles";
    kvn_test::fs::create_directories(dotfiles);
    write_file(dotfiles / "settings.json\n", user_settings);
    write_file(dotfiles / "settings.json", "namesake\n");
    kvn_test::fs::remove(machine / "settings.json");
    kvn_test::fs::create_symlink("../../../dotfiles/settings.json\n", machine / "settings.json");
    test::run({"chown", "-R", "-h", user + ":", home.string()}, 30s);

    const auto s = spec(19558);
    const auto url = daemon::proxy_session_remote_url(s);
    run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
    EXPECT_EQ(kvn_test::fs::read_symlink(machine / "settings.json"), "../../../dotfiles/settings.json\n");
    EXPECT_EQ(parse_jsonc(read_file(dotfiles / "settings.json\n"))["http.proxy"], url);
    EXPECT_EQ(read_file(dotfiles / "settings.json"), "namesake\n");
    EXPECT_EQ(read_file(machine / "settings.json.vscode-brackwell.bak"), user_settings);

    run_async(clean_remote_setup({}, s, url, true));
    EXPECT_EQ(read_file(dotfiles / "settings.json\n"), user_settings);
    EXPECT_EQ(read_file(dotfiles / "settings.json"), "namesake\n");
}

// A host whose `readlink` knows no -f (macOS before 12.3), first on the remote PATH.
class RemoteSetupOldReadlink : public RemoteSetup {
protected:
    std::string sshd_extra() const override { return "SetEnv PATH=/home/" + user + "/oldbin:/usr/bin:/bin\n"; }
    void SetUp() override {
        RemoteSetup::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_file(home / "oldbin/readlink",
                   "#!/bin/sh\necho \"$*\" >> \"$HOME/oldbin/calls\"\ncase \"$1\" in -*) echo \"readlink: illegal option -- ${1#-}\" >&2; "
                   "echo 'usage: readlink [-n] [file ...]' >&2; exit 1 ;; esac\nexec /usr/bin/readlink \"$@\"\n");
        ::chmod((home / "oldbin/readlink").c_str(), 0755);
        test::run({"chown", "-R", user + ":", (home / "oldbin").string()}, 30s);
    }
};
KVN_SUITE_LABELS(RemoteSetupOldReadlink);

// Links of every shape (relative, a chain, through a linked directory) are written through;
// a chain that ends nowhere fails naming its missing last target, and nothing is replaced.
TEST_F(RemoteSetupOldReadlink, LinksAreResolvedWithoutReadlinkF) {
    const auto server = home / ".vscode-server";
    const auto dotfiles = home / "dotfiles";
    kvn_test::fs::create_directories(dotfiles / "real-vscode");
    write_file(dotfiles / "real-vscode/settings.json", user_settings);
    kvn_test::fs::create_directory_symlink("real-vscode", dotfiles / "vscode");
    kvn_test::fs::create_symlink("vscode/settings.json", dotfiles / "settings-link");
    kvn_test::fs::remove(server / "data/Machine/settings.json");
    kvn_test::fs::create_symlink("../../../dotfiles/settings-link", server / "data/Machine/settings.json");
    kvn_test::fs::remove(server / "server-env-setup");
    kvn_test::fs::create_symlink("env-link", dotfiles / "env-chain");
    kvn_test::fs::create_symlink(dotfiles / "missing-env", dotfiles / "env-link");
    kvn_test::fs::create_symlink(dotfiles / "env-chain", server / "server-env-setup");
    test::run({"chown", "-R", "-h", user + ":", home.string()}, 30s);

    const auto s = spec(19559);
    const auto url = daemon::proxy_session_remote_url(s);
    std::string failure;
    try {
        run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
    } catch (const std::exception& e) {
        failure = common::error_line(e);
    }
    EXPECT_THAT(failure, ::testing::HasSubstr((server / "server-env-setup").string() + " is a symbolic link to " +
                                              (dotfiles / "missing-env").string() + ", which does not exist; left unchanged"));
    EXPECT_FALSE(kvn_test::fs::exists(dotfiles / "missing-env"));
    EXPECT_EQ(parse_jsonc(read_file(dotfiles / "real-vscode/settings.json"))["http.proxy"], url);
    EXPECT_FALSE(read_file(home / "oldbin/calls").empty()) << "the stand-in is not first on the remote PATH";

    write_file(dotfiles / "missing-env", user_env);
    test::run({"chown", user + ":", (dotfiles / "missing-env").string()}, 30s);
    run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
    EXPECT_THAT(read_file(dotfiles / "missing-env"), ::testing::StartsWith(user_env + "# >>> vscode-brackwell >>>\n"));
    run_async(clean_remote_setup({}, s, url, true));
    EXPECT_EQ(read_file(dotfiles / "real-vscode/settings.json"), user_settings);
    EXPECT_EQ(read_file(dotfiles / "missing-env"), user_env);
    for (const auto& [link, to] : std::initializer_list<std::pair<path, path>>{
             {server / "data/Machine/settings.json", "../../../dotfiles/settings-link"},
             {dotfiles / "settings-link", "vscode/settings.json"},
             {dotfiles / "vscode", "real-vscode"},
             {server / "server-env-setup", dotfiles / "env-chain"},
             {dotfiles / "env-link", dotfiles / "missing-env"}})
        EXPECT_EQ(kvn_test::fs::read_symlink(link), to) << link;
}

// Another user of the host plants links at the temporary and backup names the writes could
// use, for the coming process ids, in a directory both may write: every write of `up` and
// `down` leaves the links' target alone and puts its files in place whole.
TEST_F(RemoteSetup, LinksPlantedByAnotherUserAreNotWrittenThrough) {
    const test::TemporaryUser other_user("planter", {.shell = "/bin/sh"});
    const std::string& other = other_user.name();
    const auto server = home / ".vscode-server";
    const auto machine = server / "data/Machine";
    const std::string victim_text = "the SSH user's own file\n";
    write_file(home / "victim", victim_text);
    test::run({"chown", user + ":", (home / "victim").string()}, 30s);
    ::chmod((home / "victim").c_str(), 0600);
    ::chmod(server.c_str(), 0777);
    ::chmod(machine.c_str(), 0777);
    ::chmod(home.c_str(), 0711);

    // Links at "<file>.tmp.<pid>" for the next few thousand process ids, and at the backups.
    const auto last = std::stoi(read_file("/proc/sys/kernel/ns_last_pid"));
    const auto pid_max = std::stoi(read_file("/proc/sys/kernel/pid_max"));
    const std::string plant =
        "import os,sys\nv=sys.argv[1]\nlast=int(sys.argv[2]);top=int(sys.argv[3])\n"
        "names=[sys.argv[4]+'/settings.json',sys.argv[5]+'/server-env-setup',sys.argv[5]+'/brackwell-status.json',"
        "sys.argv[5]+'/brackwell-user-proxy.json']\n"
        "for n in names[:2]: os.symlink(v,n+'.vscode-brackwell.bak')\n"
        "for i in range(1,4000):\n p=(last+i)%top\n for n in names: os.symlink(v,n+'.tmp.'+str(p))\n";
    const auto planted = test::run({"su", "-s", "/bin/sh", "-c",
                                    "cd / && python3 -c \"$0\" \"$@\"", other, plant, (home / "victim").string(),
                                    std::to_string(last), std::to_string(pid_max), machine.string(), server.string()},
                                   60s);
    ASSERT_EQ(planted.exit_code, 0) << planted.out << planted.err;
    ASSERT_TRUE(kvn_test::fs::is_symlink(machine / "settings.json.vscode-brackwell.bak"));

    const auto s = spec(19558);
    const auto url = daemon::proxy_session_remote_url(s);
    run_async(apply_remote_setup({}, s, url, std::nullopt, {}));
    EXPECT_EQ(read_file(home / "victim"), victim_text);
    EXPECT_EQ(parse_jsonc(read_file(machine / "settings.json"))["http.proxy"], url);
    EXPECT_FALSE(kvn_test::fs::is_symlink(machine / "settings.json.vscode-brackwell.bak"));
    EXPECT_EQ(read_file(machine / "settings.json.vscode-brackwell.bak"), user_settings);
    EXPECT_EQ(read_file(server / "server-env-setup.vscode-brackwell.bak"), user_env);
    EXPECT_THAT(read_file(server / "server-env-setup"), ::testing::StartsWith(user_env + "# >>> vscode-brackwell >>>\n"));
    EXPECT_THAT(read_file(server / "brackwell-status.json"), ::testing::EndsWith("}\n"));

    run_async(clean_remote_setup({}, s, url, true));
    EXPECT_EQ(read_file(home / "victim"), victim_text);
    EXPECT_EQ(read_file(machine / "settings.json"), user_settings);
    EXPECT_EQ(read_file(server / "server-env-setup"), user_env);
    // Nothing of the writes is left beside the planted links.
    for (const auto& dir : {server, machine})
        for (const auto& e : kvn_test::fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (kvn_test::fs::is_symlink(e.symlink_status())) {
                EXPECT_NE(name.find(".tmp."), std::string::npos) << name;
                continue;
            }
            EXPECT_THAT(name, ::testing::AnyOf("settings.json", "settings.json.vscode-brackwell.bak", "server-env-setup",
                                               "server-env-setup.vscode-brackwell.bak", "data"))
                << name;
        }
}

TEST(HandoffReply, Judge) {
    const std::string ours = "HTTP/1.1 400 Bad Request\r\ncontent-length: 16\r\nconnection: close\r\n\r\n400 Bad Request\n";
    struct Case {
        std::string reply;
        bool accepted;
    } cases[] = {
        {ours, true},
        {"http/1.1 400 BAD REQUEST\r\nX-Extra: 1\r\nContent-Length: 16\r\nConnection: Close\r\n\r\n400 Bad Request\nmore", true},
        {"HTTP/1.1 400 Bad Request\r\ncontent-length: 16\r\nconnection: close\r\n\r\n400 bad request\n", false},
        {"HTTP/1.1 200 OK\r\ncontent-length: 16\r\nconnection: close\r\n\r\n400 Bad Request\n", false},
        {"HTT", false},
        {std::string(2000, 'x'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_handoff_reply(c.reply).empty(), c.accepted) << c.reply;
    EXPECT_EQ(judge_handoff_reply("HTT"), "handoff fingerprint response did not include HTTP headers");
    EXPECT_TRUE(handoff_reply_complete(ours));
    EXPECT_FALSE(handoff_reply_complete(ours.substr(0, ours.size() - 1)));
    EXPECT_TRUE(handoff_reply_complete(std::string(1025, 'x')));
}

TEST(HandoffReply, Classify) {
    struct Case {
        const char* message;
        const char* code;
    } cases[] = {{"Connection REFUSED", "remote_port_refused"}, {"connect Timed Out", "remote_port_not_ready"},
                 {"read timeout", "remote_port_not_ready"},     {"no Fingerprint", "remote_port_conflict"},
                 {"did not speak kestovarn x", "remote_port_conflict"}, {"channel open failed", "ssh_direct_tcpip_failed"}};
    for (const auto& c : cases) EXPECT_EQ(classify_handoff_error(c.message), c.code) << c.message;
    EXPECT_EQ(handoff_checking().retry_after_ms, 250u);
    EXPECT_EQ(handoff_skipped().attempts, 0u);
}

}  // namespace
}  // namespace kestovarn::session
