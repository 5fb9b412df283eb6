// The program runner: no shell; standard output and standard error captured whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include "common/error.hpp"

namespace kestovarn::common {

// Bytes of each output stream a program run keeps by default; a program printing more is
// ended and its run fails.
constexpr std::size_t default_output_limit = 16 * 1024 * 1024;

// One program run as a caller describes it. Only `program`, `args`, `time_limit` and
// `output_limit` steer the run; the rest travels into the result for the caller's own
// reporting.
struct PlatformCommand {
    std::string program;             // bare name (looked up along PATH) or a path
    std::vector<std::string> args;   // each passed as one argument
    std::string description;         // what the run is for
    std::optional<std::string> hint; // what a user can do when it fails
    std::uint8_t category = 0;       // caller's classification, not read by the runner
    std::uint8_t severity = 0;       // caller's classification, not read by the runner
    // Unset: waited for to the end. Set: the program runs in a process group of its own,
    // and when it is still running then, the whole group is killed (SIGKILL) and the run
    // fails.
    std::optional<std::chrono::milliseconds> time_limit;
    // Bytes kept of standard output and of standard error, each; one byte more ends the
    // program (its group, with a time limit) and fails the run.
    std::size_t output_limit = default_output_limit;

    // `program` and the arguments joined by single spaces, unquoted.
    std::string command_line() const;
};

struct PlatformCommandOutput {
    PlatformCommand command;
    std::string stdout_text;       // invalid UTF-8 replaced by U+FFFD, not trimmed
    std::string stderr_text;
    std::optional<std::int32_t> code;  // absent when a signal ended the program
    bool success = false;              // exited with code 0
};

// Runs the program without a shell: environment and working directory inherited, no
// descriptor of this process but standard input (at end of input) and the two output
// pipes, both drained concurrently. The run ends when the program itself exits: what it
// wrote until then is kept, and with a time limit its group (whatever it started and left
// behind) is killed. Blocks the calling thread, bounded only by `time_limit`. A program
// that cannot be started at all (not found, not executable) throws an error of class
// program_not_started, told apart from a run that started and then failed; a failed wait
// or read, a run past its time limit or its output limit throws Error; both read "failed
// to run {command line}" with the operating-system error (or "did not exit within {ms}
// ms", "printed more than {n} bytes on standard output", "... standard error") as its
// cause. A non-zero exit is a normal result.
PlatformCommandOutput run_command_output(PlatformCommand command);

// Starts `program` with `args` (found on PATH, this process's environment) under the given
// file actions and attributes, which it destroys whatever happens. Returns the child's pid,
// or -1 with `error` set to what posix_spawnp gave.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr, int& error);

}  // namespace kestovarn::common
