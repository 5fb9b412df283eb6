#include "daemon/self_update.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/process.hpp"
#include "support/refused_digests.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string outer(const std::exception& e) { return common::error_chain(e).front(); }

TEST(StageUpdate, CandidatesThatCannotServeFailNamingTheirStep) {
    test::TempDir dir;
    write_script(dir / "exit2", "echo 'no such flag' >&2\nexit 2");
    write_script(dir / "silent", "exit 0");
    write_script(dir / "floods", "yes 'kestovarn 0.1.3'");
    write_script(dir / "floods-stderr", "head -c 100000000 /dev/zero >&2; echo 'kestovarn 0.1.3'");
    write_script(dir / "hangs", "sleep 600 &\necho $! > " + dir / "hangs.child" + "\nwait");
    write_script(dir / "plain", "echo 'kestovarn 0.1.3'");
    fs::permissions(dir / "plain", fs::perms(0644));
    write_script(dir / "oversized", "echo 'kestovarn 0.1.3'");
    fs::resize_file(dir / "oversized", update_source_max_size + 1);  // sparse: nothing is written
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0755), 0);
    fs::create_directory(dir / "a-dir");
    std::ofstream(dir / "notes.txt") << "not a program\n";
    fs::permissions(dir / "notes.txt", fs::perms(0644));
    fs::create_symlink(dir / "notes.txt", dir / "to-text");
    std::ofstream(dir / "data.bin") << std::string(4096, '\x7f');
    fs::permissions(dir / "data.bin", fs::perms(0755));
    fs::create_symlink(dir / "data.bin", dir / "to-data");
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing", "failed to read update source " + dir / "missing"},
        {dir / "a-dir", "update source " + dir / "a-dir" + " is not a file"},
        {dir / "fifo", "update source " + dir / "fifo" + " is not a file"},
        {dir / "plain", "update source " + dir / "plain" + " is not executable"},
        {dir / "to-text", "update source " + dir / "to-text" + " is not executable"},
        {dir / "to-data",
         "failed to run staged update candidate " + dir / "to-data" + ": Exec format error (os error 8)"},
        {dir / "oversized", "update source " + dir / "oversized" + " is larger than 1610612736 bytes"},
        {dir / "exit2", "staged update candidate --version failed with status Some(2): no such flag"},
        {dir / "silent", "staged update candidate returned empty --version output"},
        {dir / "floods", "failed to run staged update candidate " + dir / "floods" +
                             ": printed more than 65536 bytes on standard output"},
        {dir / "floods-stderr", "failed to run staged update candidate " + dir / "floods-stderr" +
                                    ": printed more than 65536 bytes on standard error"},
        {dir / "hangs", "failed to run staged update candidate " + dir / "hangs" + ": did not exit within 10000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            stage_update_candidate(c.source, dir / "data");
            ADD_FAILURE() << "staged";
        } catch (const std::exception& e) {
            EXPECT_EQ(outer(e), c.error);
        }
    }
    // The candidate's own children end with it.
    const auto child = std::stoi(test::read_file(dir / "hangs.child"));
    EXPECT_TRUE(test::eventually([child] { return test::process_ended(child); }, std::chrono::seconds(10))) << child;
    // A failed candidate leaves nothing behind in the private staging directory.
    EXPECT_TRUE(fs::is_empty(dir / "data/updates"));
    EXPECT_EQ(fs::status(dir / "data/updates").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StageUpdate, TheCopyIsHashedRunAndNamedAfterItsHash) {
    test::TempDir dir;
    write_script(dir / "cand", "echo 'kestovarn 0.1.3'");
    const auto staged = stage_update_candidate(dir / "cand", dir / "data");
    const auto sum = test::run({"sha256sum", dir / "cand"});
    EXPECT_EQ(staged.hash, sum.out.substr(0, 64));
    EXPECT_EQ(staged.version, "0.1.3");
    EXPECT_EQ(staged.source, dir / "cand");
    EXPECT_EQ(staged.staged_path, fs::path(dir / "data/updates") / ("kestovarn-staged-" + staged.hash.substr(0, 12)));
    EXPECT_EQ(test::read_file(staged.staged_path), test::read_file(dir / "cand"));
    EXPECT_EQ(fs::status(staged.staged_path).permissions() & fs::perms::all, fs::perms::owner_all);
    // The same binary again reuses the name.
    EXPECT_EQ(stage_update_candidate(dir / "cand", dir / "data").staged_path, staged.staged_path);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "data/updates")) ++files;
    EXPECT_EQ(files, 1u);
}

// Without a hash there is no name to stage under: nothing is staged and the copy is removed.
TEST(StageUpdate, ADigestThatFailsStagesNothing) {
    test::TempDir dir;
    write_script(dir / "cand", "echo 'kestovarn 0.1.3'");
    test::RefusedDigests refused;
    try {
        stage_update_candidate(dir / "cand", dir / "data");
        ADD_FAILURE() << "staged";
    } catch (const std::exception& e) {
        EXPECT_EQ(outer(e), "failed to compute the SHA-256 of update source " + dir / "cand");
    }
    EXPECT_TRUE(fs::is_empty(dir / "data/updates"));
}

TEST(UpdateSwitch, ScriptReplacesTheProgramByRenameAndKeepsABackup) {
    test::TempDir dir;
    const std::string quote_dir = dir / "it's here";
    fs::create_directories(quote_dir);
    std::ofstream(quote_dir + "/current") << "old";
    std::ofstream(quote_dir + "/staged") << "new";
    UpdateSwitch s{"kestovarn", quote_dir + "/current", quote_dir + "/backup", quote_dir + "/switch.sh"};
    const auto text = update_switch_script(s, quote_dir + "/staged", true);
    EXPECT_NE(text.find("current='" + dir.path() + "/it'\\''s here/current'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("systemctl --user --no-block restart \"$service\""), std::string::npos);
    EXPECT_EQ(text.find("stop"), std::string::npos);
    EXPECT_NE(update_switch_script(s, quote_dir + "/staged", false).find("    systemctl --no-block restart"),
              std::string::npos);
    std::ofstream(s.script_path) << text;
    auto r = test::run({"sh", s.script_path}, std::chrono::seconds(20), {}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(quote_dir + "/current"), "new");
    EXPECT_EQ(test::read_file(quote_dir + "/backup"), "old");
    EXPECT_EQ(fs::status(quote_dir + "/current").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST(UpdatePlan, WritesStagedAndSwitchOrFailsOnAPathThatIsNotText) {
    StagedUpdate staged{"/src/k", "/data/updates/kestovarn-staged-0123456789ab", "0123456789ab" + std::string(52, 'c'), ""};
    DaemonUpdatePlan plan{staged, std::nullopt};
    EXPECT_EQ(write_daemon_update_plan(plan),
              (json{{"staged",
                     {{"source", "/src/k"},
                      {"staged_path", "/data/updates/kestovarn-staged-0123456789ab"},
                      {"hash", staged.hash},
                      {"version", ""}}}}));
    auto with = std::move(plan).with_switch({"kestovarn", "/usr/bin/kestovarn", "/b", "/s.sh"});
    const auto written = write_daemon_update_plan(with);
    EXPECT_EQ(written["switch"], (json{{"service_name", "kestovarn"}, {"current_exe", "/usr/bin/kestovarn"},
                                       {"backup_path", "/b"}, {"script_path", "/s.sh"}}));
    with.staged.source = "/src/\xff";
    try {
        write_daemon_update_plan(with);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(outer(e), "path contains invalid UTF-8 characters");
    }
}

TEST(UpdateSwitch, LaunchCommandIsReportedAsASelfUpdateProviderCommand) {
    EXPECT_EQ(update_switch_launch_command("/d/s.sh").to_json_value(),
              (json{{"program", "sh"},
                    {"args", {"/d/s.sh"}},
                    {"class", "self_update"},
                    {"execution_backend", "provider_command"},
                    {"reason", "launch daemon self-update switch script"},
                    {"repair_action", "restart kestovarn service after verifying the staged binary"}}));
}

}  // namespace
}  // namespace kestovarn::daemon
