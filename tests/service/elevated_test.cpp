// A user without root installs the system daemon with `daemon --scope system install
// --elevate`: sudo runs the install worker as root, which installs through the system
// bus's manager and waits for the daemon; the user's command reads the worker's log back.
// Everything system-wide is a tmpfs of a private mount namespace.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/labels.hpp"
#include "support/staging.hpp"
#include "support/systemd_fixture.hpp"
#include "support/temporary_user.hpp"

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

// Runs the namespace script in `mode` and returns its output directory.
class ElevatedInstall : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"root"};

protected:
    void run_mode(const std::string& mode) {
        KVN_NEEDS_ROOT("for the namespace and the test user");
        if (run({"sh", "-c", "command -v sudo"}, 10s).exit_code != 0) GTEST_SKIP() << "sudo is not installed";
        user_.emplace("svc", TemporaryUserOptions{.shell = "/bin/sh", .home = dir_ / "home"});
        std::filesystem::create_directories(user_->home());
        ASSERT_EQ(::chown(user_->home().c_str(), user_->uid(), user_->gid()), 0);
        auto r = run_in_system_namespace(dir_.path(), std::string(KVN_SOURCE_DIR) + "/tests/service/elevated_install.sh",
                                         {dir_.path(), user_->name(), dir_.program(), mode});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        install_out_ = read_file(dir_ / "install.out");
        install_err_ = read_file(dir_ / "install.err");
        report_ = last_line(install_out_);
        if (report_.is_object() && report_["log_path"].is_string())
            std::filesystem::remove(report_["log_path"].get<std::string>());
    }

    void expect_root_daemon_installed() {
        EXPECT_EQ(read_file(dir_ / "install.rc"), "0\n") << install_out_ << install_err_ << read_file(dir_ / "standin.log");
        EXPECT_EQ(report_["ok"], true) << report_.dump();
        EXPECT_EQ(report_["state"], "healthy");
        EXPECT_EQ(report_["scope"], "system");
        const auto unit = read_file(dir_ / "unit.txt");
        EXPECT_NE(unit.find("ExecStart='/root/.local/bin/kestovarn' daemon serve --control "
                            "'unix:///root/.kestovarn/control.sock'"),
                  std::string::npos)
            << unit;
        EXPECT_EQ(unit.find("--token"), std::string::npos);
        // Root's clients reach the daemon installed for root.
        auto root_status = last_line(read_file(dir_ / "root_status.out"));
        EXPECT_EQ(root_status["daemon"]["reachable"], true) << read_file(dir_ / "root_status.out");
        EXPECT_EQ(root_status["state"], "running_with_persistent_manager");
        // The user's own default endpoint is not root's: the user sees the unit, no daemon.
        auto user_status = last_line(read_file(dir_ / "user_status.out"));
        EXPECT_EQ(user_status["daemon"]["reachable"], false) << user_status.dump();
        EXPECT_EQ(user_status["state"], "persistent_manager_registered_but_daemon_unreachable");
        EXPECT_EQ(user_status["requires_elevation"], true);
    }

    Staging dir_;
    std::optional<TemporaryUser> user_;
    std::string install_out_, install_err_;
    json report_;
};
KVN_SUITE_LABELS(ElevatedInstall);

TEST_F(ElevatedInstall, UnprivilegedUserInstallsTheSystemDaemonThroughSudo) {
    run_mode("elevate");
    expect_root_daemon_installed();
    ASSERT_TRUE(report_.is_object()) << install_out_ << install_err_;
    EXPECT_EQ(report_["health_check"]["state"], "passed");
    std::vector<std::string> phases;
    for (const auto& e : report_["events"]) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"prepare", "health_check", "healthy"})) << "the worker's log, read back";
}

TEST_F(ElevatedInstall, RootFollowsTheSameNextActionAndRefusesAUserOwnedProgram) {
    run_mode("root");
    expect_root_daemon_installed();
    EXPECT_EQ(read_file(dir_ / "nocopy.rc"), "1\n");
    EXPECT_NE(read_file(dir_ / "nocopy.err").find("refusing to install a root service that runs " + dir_ / "userbin/kestovarn"),
              std::string::npos)
        << read_file(dir_ / "nocopy.err");
    EXPECT_EQ(read_file(dir_ / "nocopy.units"), "") << "refused before the unit was written";
}

TEST_F(ElevatedInstall, RefusedSudoEndsWithTheWayOut) {
    run_mode("refused");
    EXPECT_EQ(read_file(dir_ / "install.rc"), "1\n");
    EXPECT_NE(install_err_.find("rerun as root or use --scope user"), std::string::npos) << install_err_;
    EXPECT_EQ(report_["blocker"], "requires_elevation") << install_out_;
    EXPECT_EQ(report_["repair_action"]["id"], "run_elevated_install");
}

}  // namespace
}  // namespace kestovarn::test
