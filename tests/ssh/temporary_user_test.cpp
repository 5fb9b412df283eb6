// The temporary user of the test support: a case that adds a user leaves none behind, nor
// a process or a temporary file of it, and two cases never share a name.
#include <pwd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/sshd.hpp"
#include "support/labels.hpp"
#include "support/process.hpp"
#include "support/temporary_user.hpp"

namespace {

using namespace std::chrono_literals;
using kestovarn::test::TemporaryUser;

void add_a_user_labelled_sshd() {
    kvn_test::ScopedEnv labels("KVN_CASE_LABELS", "sshd");
    EXPECT_THROW(TemporaryUser("nolabel"), std::runtime_error);
}

TEST(CaseLabels, AUserInACaseWithoutTheRootLabelFailsTheCaseAndIsNotAdded) {
    EXPECT_NONFATAL_FAILURE(add_a_user_labelled_sshd(),
                            "CaseLabels.AUserInACaseWithoutTheRootLabelFailsTheCaseAndIsNotAdded adds a user but has "
                            "not got the CTest label \"root\"");
}

bool exists(const std::string& user) { return ::getpwnam(user.c_str()) != nullptr; }

// Running or stopped, not gone and not a zombie its new parent has yet to reap.
bool alive(pid_t pid) {
    const auto stat = kestovarn::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

KVN_CASE_LABELS(TemporaryUserGuard, GoesWithItsProcessesAndTemporaryFiles, "root");
TEST(TemporaryUserGuard, GoesWithItsProcessesAndTemporaryFiles) {
    KVN_NEEDS_ROOT("to add a user");
    std::string name, home, stray;
    pid_t stray_pid = 0;
    {
        const TemporaryUser user("guard", {.shell = "/bin/sh", .make_home = true});
        const TemporaryUser twin("guard");
        EXPECT_NE(user.name(), twin.name());
        EXPECT_EQ(user.name().rfind("kvnguard-", 0), 0u) << user.name();
        EXPECT_LE(user.name().size(), 32u);
        name = user.name();
        home = user.home();
        stray = std::filesystem::temp_directory_path() / (name + ".stray");
        ASSERT_TRUE(exists(name));
        ASSERT_TRUE(std::filesystem::is_directory(home));
        // A process the case forgot, detached from it, and a file of the user's own in /tmp.
        const auto r = kestovarn::test::run(
            {"runuser", "-u", name, "--", "/bin/sh", "-c", "touch \"$0\" && (setsid sleep 300 </dev/null >/dev/null 2>&1 &)",
             stray},
            30s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(stray));
        const auto ps = kestovarn::test::run({"pgrep", "-u", name}, 10s);
        ASSERT_EQ(ps.exit_code, 0) << "the stray process runs";
        stray_pid = std::stoi(ps.out);
    }
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(std::filesystem::exists(home));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_FALSE(alive(stray_pid)) << "no process outlives its user";
}

}  // namespace
