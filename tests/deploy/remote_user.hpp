// A remote host with nothing but sshd and a POSIX shell: a loopback OpenSSH sshd (run as
// root) logging in a fresh local user made for the test, whose HOME, PATH, login name and
// file ownership are really another user's. The user, its processes and its files go at
// the end (support/temporary_user.hpp).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_test_support.hpp"
#include "support/process.hpp"
#include "support/staging.hpp"
#include "support/temporary_user.hpp"

namespace kvn_test {

using namespace std::chrono_literals;

// The program as it is uploaded: the real executable without its debug sections (a few
// megabytes instead of hundreds, for every parallel test's remote user).
inline const std::string& uploaded_program() {
    static TempDir dir;
    static const std::string path = [] {
        const auto out = (dir / "kestovarn").string();
        kestovarn::test::run({"strip", "--strip-debug", "-o", out, KVN_BINARY}, 120s);
        return fs::exists(out) ? out : std::string(KVN_BINARY);
    }();
    return path;
}

class RemoteUserTest : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"sshd", "root"};

protected:
    TempDir tmp;
    fs::path local_home = tmp / "local-home";
    KeyPair user_key = generate_key(tmp / "keys" / "id_ed25519");
    fs::path known_hosts = tmp / "known_hosts";
    // What the user's side reads: sshd reads the authorized keys as the user.
    kestovarn::test::Staging staging;
    fs::path sshd_dir = staging.directory("sshd");
    std::optional<kestovarn::test::TemporaryUser> account;
    std::string user;
    fs::path home;
    uid_t uid = 0;
    std::unique_ptr<Sshd> sshd;

    // More sshd_config lines (SetEnv for a stand-in first on the PATH).
    virtual std::string sshd_extra() const { return ""; }
    // What sshd is started under (see Sshd): the host as its sessions see it.
    virtual std::vector<std::string> sshd_launcher() const { return {}; }

    void SetUp() override {
        KVN_NEEDS_ROOT("to add a user");
        account.emplace("r", kestovarn::test::TemporaryUserOptions{.shell = "/bin/sh", .make_home = true, .unlocked = true});
        user = account->name();
        uid = account->uid();
        home = account->home();
        const auto ssh_dir = home / ".ssh";
        fs::create_directories(ssh_dir);
        write_file(ssh_dir / "authorized_keys", user_key.public_line + "\n");
        kestovarn::test::run({"chown", "-R", user + ":", ssh_dir.string()}, 30s);
        ::chmod(ssh_dir.c_str(), 0700);
        fs::create_directories(local_home);
        sshd = std::make_unique<Sshd>(sshd_dir, std::vector<std::string>{user_key.public_line}, sshd_extra(),
                                      sshd_launcher());
        write_file(known_hosts, sshd->known_hosts_line() + "\n");
    }

    void TearDown() override {
        sshd.reset();
        account.reset();
    }

    std::string target() const { return user + "@127.0.0.1"; }

    // `cmd` in the user's shell, started in its home as an SSH login is (not in the test's
    // working directory, which the user may not enter: Git refuses to run there).
    std::string as_user(const std::string& cmd) const {
        return kestovarn::test::run({"su", "-s", "/bin/sh", "-c", "cd && " + cmd, user}, 60s).out;
    }

    // The SSH options every command of the program gets.
    std::vector<std::string> ssh_options() const {
        return {"--port", std::to_string(sshd->port()), "--identity", user_key.private_key.string(), "--known-hosts",
                known_hosts.string()};
    }

    // Runs the program here (its own HOME) with `args` after the target and SSH options.
    kestovarn::test::RunResult kvn(const std::string& command, std::vector<std::string> args,
                                   std::chrono::milliseconds limit = 120s, const std::string& input = {}) {
        std::vector<std::string> argv{KVN_BINARY, command, target()};
        for (auto& o : ssh_options()) argv.push_back(o);
        for (auto& a : args) argv.push_back(std::move(a));
        return kestovarn::test::run(argv, limit, input, {{"HOME", local_home.string()}});
    }

    // pids of the user's processes whose command line contains `text`.
    std::vector<int> user_processes(const std::string& text) const {
        auto ps = kestovarn::test::run({"pgrep", "-u", std::to_string(uid), "-f", text}, 10s);
        std::vector<int> pids;
        std::istringstream in(ps.out);
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    struct FileFacts {
        unsigned mode = 0;
        uid_t owner = 0;
        bool exists = false;
    };
    static FileFacts facts(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return {};
        return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, true};
    }
};

}  // namespace kvn_test
