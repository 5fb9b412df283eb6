// The program runner.
#include "common/program_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/process.hpp"

namespace kestovarn::common {
namespace {

// `program` with `args`, the other fields at their defaults.
PlatformCommand command_of(std::string program, std::vector<std::string> args, std::string description = {}) {
    PlatformCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.description = std::move(description);
    return command;
}

TEST(Runner, CapturesBothStreamsAndTheExitCode) {
    auto out = run_command_output(command_of("sh", {"-c", "printf out; printf err >&2; exit 3"}, "test"));
    EXPECT_EQ(out.stdout_text, "out");
    EXPECT_EQ(out.stderr_text, "err");
    EXPECT_EQ(out.code, 3);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.command.description, "test");
}

TEST(Runner, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
    // 1 MiB on each stream, far past a pipe buffer.
    auto out = run_command_output(
        command_of("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"}));
    EXPECT_EQ(out.stdout_text.size(), 1048576u);
    EXPECT_EQ(out.stderr_text.size(), 1048576u);
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.code, 0);
}

TEST(Runner, InvalidUtf8BecomesReplacementCharacters) {
    auto out = run_command_output(command_of("printf", {"a\\377b\\342\\202c"}));
    EXPECT_EQ(out.stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

TEST(Runner, SignalEndsWithoutCode) {
    auto out = run_command_output(command_of("sh", {"-c", "kill -9 $$"}));
    EXPECT_EQ(out.code, std::nullopt);
    EXPECT_FALSE(out.success);
}

TEST(Runner, StandardInputIsAtEndAtOnce) {
    auto out = run_command_output(command_of("sh", {"-c", "cat; echo done"}));
    EXPECT_EQ(out.stdout_text, "done\n");
}

TEST(Runner, ArgumentsAreNotInterpretedByAShell) {
    auto out = run_command_output(command_of("printf", {"%s|", "$HOME", "a b", ";"}));
    EXPECT_EQ(out.stdout_text, "$HOME|a b|;|");
}

TEST(Runner, ARunPastItsTimeLimitIsKilledAndFails) {
    auto command = command_of("sh", {"-c", "echo started; exec sleep 30"});
    command.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    try {
        run_command_output(command);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e), (std::vector<std::string>{"failed to run sh -c echo started; exec sleep 30",
                                                            "did not exit within 300 ms"}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    command.args = {"-c", "echo quick"};
    EXPECT_EQ(run_command_output(command).stdout_text, "quick\n");
}

// A run past its limit takes what it started with it: the group is killed, not only the
// program itself.
TEST(Runner, ARunPastItsTimeLimitEndsEveryProcessItStarted) {
    char tmpl[] = "/tmp/kvn-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string pid_file = std::string(tmpl) + "/child";
    auto command = command_of("sh", {"-c", "sleep 600 & echo $! > " + pid_file + "; wait"});
    command.time_limit = std::chrono::milliseconds(500);
    EXPECT_THROW(run_command_output(command), std::exception);
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test::eventually([child] { return test::process_ended(child); }, std::chrono::seconds(10)));
    std::filesystem::remove_all(tmpl);
}

// The output kept is bounded per stream: one byte past the bound ends the program and fails
// the run, whether or not it would ever stop printing.
TEST(Runner, OutputPastTheBoundEndsTheRunWithAClearError) {
    struct Case {
        std::string script;
        bool timed;  // with a time limit: the program has a group of its own
        std::optional<std::string> cause;  // none: the run succeeds
    };
    const Case cases[] = {
        {"head -c 1000 /dev/zero", false, std::nullopt},
        {"head -c 1000 /dev/zero >&2", true, std::nullopt},
        {"head -c 1001 /dev/zero", false, "printed more than 1000 bytes on standard output"},
        {"yes", false, "printed more than 1000 bytes on standard output"},
        {"yes >&2", true, "printed more than 1000 bytes on standard error"},
        {"yes | tr -d x", true, "printed more than 1000 bytes on standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto command = command_of("sh", {"-c", c.script});
        command.output_limit = 1000;
        if (c.timed) command.time_limit = std::chrono::seconds(30);
        const auto start = std::chrono::steady_clock::now();
        try {
            const auto out = run_command_output(command);
            EXPECT_FALSE(c.cause);
            EXPECT_EQ(out.stdout_text.size() + out.stderr_text.size(), 1000u);
        } catch (const std::exception& e) {
            ASSERT_TRUE(c.cause) << error_line(e);
            EXPECT_EQ(error_chain(e), (std::vector<std::string>{"failed to run sh -c " + c.script, *c.cause}));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

TEST(Runner, MissingProgramIsAnErrorWithTheCommandLine) {
    try {
        run_command_output(command_of("kestovarn-no-such-program", {"-u", "x"}));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        const auto chain = error_chain(e);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "failed to run kestovarn-no-such-program -u x");
        EXPECT_NE(chain[1].find("No such file or directory"), std::string::npos);
        // Told apart from a program that started and then failed.
        EXPECT_TRUE(has_failure(e, FailureClass::program_not_started));
    }
    PlatformCommand stuck = command_of("sleep", {"30"});
    stuck.time_limit = std::chrono::milliseconds(100);
    try {
        run_command_output(stuck);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_FALSE(has_failure(e, FailureClass::program_not_started)) << "a stuck run counted as not started";
    }
}

// The run is the program's: it ends when the program exits, even while a child it left
// behind holds its standard output, and reports the program's own status. With a time
// limit that child goes with it.
TEST(Runner, TheRunEndsWhenTheProgramExitsThoughAChildKeepsItsOutputOpen) {
    char tmpl[] = "/tmp/kvn-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string pid_file = std::string(tmpl) + "/child";
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "with a time limit" : "without");
        auto command =
            command_of("sh", {"-c", "echo kestovarn 9.9.9; echo err >&2; sleep 30 & echo $! > " + pid_file + "; exit 1"});
        if (timed) command.time_limit = std::chrono::seconds(20);
        const auto start = std::chrono::steady_clock::now();
        const auto out = run_command_output(command);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(out.code, 1);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.stdout_text, "kestovarn 9.9.9\n");
        EXPECT_EQ(out.stderr_text, "err\n");
        std::ifstream in(pid_file);
        pid_t child = 0;
        in >> child;
        ASSERT_GT(child, 0);
        if (timed) {
            EXPECT_TRUE(test::eventually([child] { return test::process_ended(child); }, std::chrono::seconds(10)));
        } else {
            EXPECT_EQ(::kill(child, SIGKILL), 0);  // in our group: not the runner's to end
        }
    }
    std::filesystem::remove_all(tmpl);
}

// A program gets standard input, output and error and nothing else of this process, also
// what was opened without close-on-exec (Asio's sockets are).
TEST(Runner, TheProgramGetsNoOtherDescriptorOfThisProcess) {
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const auto fd = std::to_string(inherited);
    for (const bool timed : {false, true}) {
        auto command = command_of("sh", {"-c", "ls /proc/$$/fd; [ -e /proc/$$/fd/" + fd + " ] && echo leaked"});
        if (timed) command.time_limit = std::chrono::seconds(20);
        const auto out = run_command_output(command);
        EXPECT_EQ(out.stdout_text.find("leaked"), std::string::npos) << out.stdout_text;
        EXPECT_NE(out.stdout_text.find("2\n"), std::string::npos) << out.stdout_text;
    }
    ::close(inherited);
}

}  // namespace
}  // namespace kestovarn::common
