// A user without root installs the system daemon with `daemon --scope system install
// --elevate`: sudo runs the install worker as root, which installs through the system
// bus's manager and waits for the daemon; the user's command reads the worker's log back.
// Everything system-wide is a tmpfs of a private mount namespace.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/systemd_fixture.hpp"

namespace kestovarn::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json last_line(const std::string& out) {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return json();
    auto start = out.rfind('\n', end);
    return json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
}

class TestUser {
public:
    explicit TestUser(const std::string& home) {
        name_ = "kvnsvc" + std::to_string(::getpid() % 100000);
        ok_ = run({"useradd", "-M", "-d", home, "-s", "/bin/sh", name_}, 30s).exit_code == 0;
        if (const auto* pw = ::getpwnam(name_.c_str()); ok_ && pw) {
            std::filesystem::create_directories(home);
            ok_ = ::chown(home.c_str(), pw->pw_uid, pw->pw_gid) == 0;
        }
    }
    ~TestUser() { run({"userdel", name_}, 30s); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
};

TEST(ElevatedInstall, UnprivilegedUserInstallsTheSystemDaemonThroughSudo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespace and the test user";
    if (run({"sh", "-c", "command -v sudo"}, 10s).exit_code != 0) GTEST_SKIP() << "sudo is not installed";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    TestUser user(dir / "home");
    ASSERT_TRUE(user.ok());
    auto r = run({"unshare", "-m", "--", "/bin/sh", std::string(KVN_SOURCE_DIR) + "/tests/service/elevated_install.sh",
                  dir.path(), user.name(), KVN_BINARY, std::string(KVN_SOURCE_DIR) + "/tests/support/systemd_standin.py"},
                 200s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto install_out = read_file(dir / "install.out"), install_err = read_file(dir / "install.err");
    EXPECT_EQ(read_file(dir / "install.rc"), "0\n") << install_out << install_err << read_file(dir / "standin.log");
    auto report = last_line(install_out);
    ASSERT_TRUE(report.is_object()) << install_out << install_err;
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["state"], "healthy");
    EXPECT_EQ(report["scope"], "system");
    EXPECT_EQ(report["health_check"]["state"], "passed");
    std::vector<std::string> phases;
    for (const auto& e : report["events"]) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"prepare", "health_check", "healthy"}));
    if (report["log_path"].is_string()) std::filesystem::remove(report["log_path"].get<std::string>());

    const auto unit = read_file(dir / "unit.txt");
    EXPECT_NE(unit.find("ExecStart='/root/.local/bin/kestovarn' daemon serve --control 'unix:///root/.kestovarn/control.sock'"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("--token"), std::string::npos);

    // Root's clients reach the daemon root's worker installed.
    auto root_status = last_line(read_file(dir / "root_status.out"));
    EXPECT_EQ(root_status["daemon"]["reachable"], true) << read_file(dir / "root_status.out") << read_file(dir / "root_status.err");
    EXPECT_EQ(root_status["state"], "running_with_persistent_manager");
    // The user's own default endpoint is not root's: the user sees the unit but no daemon.
    auto user_status = last_line(read_file(dir / "user_status.out"));
    EXPECT_EQ(user_status["daemon"]["reachable"], false) << user_status.dump();
    EXPECT_EQ(user_status["state"], "persistent_manager_registered_but_daemon_unreachable");
    EXPECT_EQ(user_status["requires_elevation"], true);
}

}  // namespace
}  // namespace kestovarn::test
