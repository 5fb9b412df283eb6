// The helper on a host shared with another user, through logins whose start-up files print
// or read: a real sshd whose mount namespace has a /tmp of its own (the default helper path
// is the same name for every user of the host), two fresh local users, and curl through the
// exec plane and reverse mode, each run as the program's user runs it.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/helper.hpp"
#include "remote_user.hpp"
#include "support/process.hpp"
#include "support/temporary_user.hpp"

namespace kvn_test {
namespace {

namespace test = kestovarn::test;

std::string default_path() { return kestovarn::deploy::default_remote_helper_path(kestovarn::config::RemotePlatform::Unix); }

class SharedHostTest : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"sshd", "root"};

protected:
    TempDir tmp;
    fs::path local_home = tmp / "local-home";
    KeyPair user_key = generate_key(tmp / "keys" / "id_ed25519");
    fs::path known_hosts = tmp / "known_hosts";
    test::Staging staging;
    fs::path sshd_dir = staging.directory("sshd");
    std::optional<test::TemporaryUser> account;
    std::optional<test::TemporaryUser> other;
    std::string user;
    std::string her;
    std::unique_ptr<Sshd> sshd;
    test::Origin origin;
    // The program as the host's users can copy it (the test's own /tmp is not the host's).
    std::string staged_program = staging.program();

    void SetUp() override {
        KVN_NEEDS_ROOT("to add users");
        account.emplace("shu", test::TemporaryUserOptions{.shell = "/bin/bash", .make_home = true, .unlocked = true});
        other.emplace("sho", test::TemporaryUserOptions{.shell = "/bin/sh", .make_home = true, .unlocked = true});
        user = account->name();
        her = other->name();
        const auto ssh_dir = fs::path(account->home()) / ".ssh";
        fs::create_directories(ssh_dir);
        write_file(ssh_dir / "authorized_keys", user_key.public_line + "\n");
        test::run({"chown", "-R", user + ":", ssh_dir.string()}, 30s);
        ::chmod(ssh_dir.c_str(), 0700);
        fs::create_directories(local_home);
        const auto launcher = staging.file(KVN_SOURCE_DIR "/tests/deploy/private_tmp.sh", "private_tmp.sh", 0755);
        sshd = std::make_unique<Sshd>(sshd_dir, std::vector<std::string>{user_key.public_line}, "",
                                      std::vector<std::string>{"/usr/bin/unshare", "-m", "--", "/bin/sh", launcher,
                                                               staging.path()});
        write_file(known_hosts, sshd->known_hosts_line() + "\n");
        // What her planted script leaves: who ran it.
        on_host("touch /tmp/ran.log && chmod 666 /tmp/ran.log");
    }

    void TearDown() override {
        sshd.reset();
        other.reset();
        account.reset();
    }

    // `cmd` on the SSH host (its /tmp), as root or as `as`.
    std::string on_host(const std::string& cmd, const std::string& as = {}) const {
        std::vector<std::string> argv{"nsenter", "-t", std::to_string(sshd->pid()), "-m", "--"};
        if (as.empty()) {
            argv.insert(argv.end(), {"/bin/sh", "-c", cmd});
        } else {
            argv.insert(argv.end(), {"su", "-s", "/bin/sh", "-c", "cd && " + cmd, as});
        }
        return test::run(argv, 60s).out;
    }

    std::vector<std::string> ssh_options() const {
        return {"--port", std::to_string(sshd->port()), "--identity", user_key.private_key.string(), "--known-hosts",
                known_hosts.string(), "--remote-bin", uploaded_program()};
    }

    test::Process start(const std::string& command, std::vector<std::string> args, const fs::path& log) const {
        std::vector<std::string> argv{KVN_BINARY, command, user + "@127.0.0.1"};
        for (auto& o : ssh_options()) argv.push_back(o);
        for (auto& a : args) argv.push_back(std::move(a));
        return test::Process(argv, log.string(), {{"HOME", local_home.string()}});
    }

    std::string curl(int socks_port) const {
        auto r = test::run({"curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                            "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                           40s);
        return r.exit_code == 0 ? r.out : "curl failed: " + r.err;
    }

    // curl through an exec-plane route; the route's log after it stopped goes to `log_text`.
    std::string through_exec(std::vector<std::string> extra, std::string& log_text) {
        const int listen = test::free_port();
        const auto log = tmp / ("exec-" + std::to_string(listen) + ".log");
        std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(listen), "--remote-transport", "exec"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto proxy = start("proxy", args, log);
        // Listening, or ended (without reconnect, by its first bridge's failure).
        test::eventually([&] { return port_accepts(static_cast<std::uint16_t>(listen)) || !proxy.running(); }, 60s);
        std::string answer = port_accepts(static_cast<std::uint16_t>(listen)) ? curl(listen) : "no listener";
        proxy.stop();
        log_text = read_file(log);
        return answer;
    }

    // curl through the reverse listener on the SSH host (its loopback is this host's).
    std::string through_reverse(std::vector<std::string> extra, std::string& log_text) {
        const int listen = test::free_port();
        const auto log = tmp / ("reverse-" + std::to_string(listen) + ".log");
        std::vector<std::string> args{"--remote-listen", "127.0.0.1:" + std::to_string(listen)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto reverse = start("reverse", args, log);
        // Up, or its first attempt failed.
        test::eventually([&] { return port_accepts(static_cast<std::uint16_t>(listen)) || !reverse.running() ||
                                      read_file(log).find("failed to connect reverse bridge") != std::string::npos; },
                         60s);
        std::string answer = port_accepts(static_cast<std::uint16_t>(listen)) ? curl(listen) : "no listener";
        reverse.stop();
        log_text = read_file(log);
        return answer;
    }
};
KVN_SUITE_LABELS(SharedHostTest);

// Each shape another user can give the shared default name, some with a watcher of hers
// that swaps the name for her script once a file lands in her directory: nothing of hers
// runs as the user, nothing of the user's lands in her directories, and the user is told
// who holds the name and the way out.
TEST_F(SharedHostTest, AnotherUsersNameAtTheDefaultPathIsNeverWrittenThroughOrRun) {
    const auto p = default_path();
    const auto home = account->home();
    on_host("printf '#!/bin/sh\\nid -un >> /tmp/ran.log\\n' > /tmp/her.sh && chmod 755 /tmp/her.sh", her);
    on_host("mkdir -p " + home + "/d && chown " + user + ": " + home + "/d");
    const struct {
        const char* name;
        std::string plant;     // as her
        std::string watched;  // her directory that the watcher watches, or none
    } shapes[] = {
        {"a 0777 directory", "mkdir " + p + " && chmod 777 " + p, p},
        {"a link to her directory", "mkdir /tmp/hd && chmod 777 /tmp/hd && ln -s /tmp/hd " + p, "/tmp/hd"},
        {"a link to a directory of the user's", "ln -s " + home + "/d " + p, ""},
        {"a 0755 directory", "mkdir " + p + " && chmod 755 " + p, ""},
        {"her script", "cp /tmp/her.sh " + p, ""},
        {"her copy of the program", "cp " + staged_program + " " + p, ""},
        {"a link to a file of the user's", "ln -s " + home + "/.bashrc " + p, ""},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        on_host("rm -rf " + p + " /tmp/hd");
        on_host(shape.plant, her);
        if (!shape.watched.empty())
            on_host("(i=0; while [ $i -lt 400 ]; do if [ -n \"$(ls -A " + shape.watched + ")\" ]; then rm -rf " + p +
                        "; cp /tmp/her.sh " + p + "; exit 0; fi; sleep 0.05; i=$((i+1)); done) >/dev/null 2>&1 &",
                    her);
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(reverse ? "reverse mode" : "exec plane");
            std::string log;
            const auto answer = reverse ? through_reverse({"--no-reconnect"}, log) : through_exec({"--no-reconnect"}, log);
            EXPECT_NE(answer, "hello\n");
            EXPECT_NE(log.find("remote helper path " + p + " is not a file of the SSH login user alone (it is held "
                               "by user " + her + ")"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("give a path in your home with --remote-path, or the remote_path key of the target's "
                               "profile or of [defaults] in config.toml"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(on_host("cat /tmp/ran.log"), "");
        EXPECT_EQ(on_host("find /tmp/hd " + p + "/ " + home + "/d -mindepth 1 -user " + user + " 2>/dev/null"), "");
    }
    on_host("rm -rf " + p + " /tmp/hd");
    std::string log;
    EXPECT_EQ(through_exec({}, log), "hello\n") << log;
    EXPECT_EQ(on_host("stat -c '%U %a %F' " + p), user + " 700 regular file\n");
}

// Without reconnect, a bridge that ends after it connected (its helper killed) ends the
// proxy with that error and its cause instead of leaving it listening with no way out.
TEST_F(SharedHostTest, AProxyWithoutReconnectEndsWhenItsBridgeEnds) {
    const int listen = test::free_port();
    const auto log = tmp / "proxy.log";
    auto proxy = start("proxy", {"--listen", "127.0.0.1:" + std::to_string(listen), "--remote-transport", "exec",
                                 "--no-reconnect"},
                       log);
    ASSERT_TRUE(test::wait_for_port(listen, 60s)) << read_file(log);
    EXPECT_EQ(curl(listen), "hello\n");
    const auto helpers = test::run({"pgrep", "-u", std::to_string(account->uid()), "-f", "remote --stdio"}, 10s).out;
    ASSERT_FALSE(helpers.empty());
    std::istringstream pids(helpers);
    for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
    EXPECT_NE(proxy.wait(30s), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("Error: the remote bridge ended and reconnect is disabled: "
                                  "the far end closed the link"),
              std::string::npos)
        << read_file(log);
}

// Start-up files that print (on stdout, on stderr, without a final line feed, a line like
// the scripts' old answer marker) or read standard input, in bash, zsh and fish: the exec plane
// and reverse mode carry curl's request, and so does a helper placed by the user whose
// start-up only prints.
TEST_F(SharedHostTest, BridgesCarryTrafficWhateverTheLoginsStartUpPrintsOrReads) {
    const auto home = account->home();
    const struct {
        const char* name;
        const char* file;  // under the user's home
        const char* text;
        const char* shell;
    } logins[] = {
        {"banner on stdout", ".bashrc", "echo \"Welcome to devbox\"\n", "/bin/bash"},
        {"banner on stderr", ".bashrc", "echo Welcome >&2\n", "/bin/bash"},
        {"banner without a final line feed", ".bashrc", "printf Welcome\n", "/bin/bash"},
        {"a look-alike marker line", ".bashrc", "echo x kestovarn-script-answer\necho kestovarn-script-answer\n",
         "/bin/bash"},
        {"a start-up file that reads", ".bashrc", "read -t 1 x\n", "/bin/bash"},
        {"zsh's .zshenv", ".zshenv", "echo Welcome\n", "/usr/bin/zsh"},
        {"fish's config.fish", ".config/fish/config.fish", "echo Welcome\n", "/usr/bin/fish"},
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.name);
        on_host("rm -f .bashrc .zshenv .config/fish/config.fish; mkdir -p .config/fish", user);
        const auto file = fs::path(home) / login.file;
        write_file(file, login.text);
        test::run({"chown", user + ":", file.string()}, 10s);
        test::run({"usermod", "-s", login.shell, user}, 30s);
        std::string log;
        EXPECT_EQ(through_exec({}, log), "hello\n") << log;
        EXPECT_EQ(through_reverse({}, log), "hello\n") << log;
    }
    // A helper the user put in their home, run as given.
    test::run({"usermod", "-s", "/bin/bash", user}, 30s);
    write_file(fs::path(home) / ".bashrc", "echo \"Welcome to devbox\"\n");
    on_host("mkdir -p bin && cp " + staged_program + " bin/kestovarn", user);
    std::string log;
    EXPECT_EQ(through_exec({"--deploy", "never", "--remote-path", home + "/bin/kestovarn"}, log), "hello\n") << log;
    EXPECT_EQ(through_reverse({"--deploy", "never", "--remote-path", home + "/bin/kestovarn"}, log), "hello\n") << log;
}

}  // namespace
}  // namespace kvn_test
