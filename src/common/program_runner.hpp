// Small helpers used everywhere: the unix-seconds clock, the identifier slug, and the
// program runner (no shell; standard output and standard error captured whole).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.hpp"

namespace kestovarn::common {

constexpr std::size_t slug_max_length = 64;  // characters
// Bytes of each output stream a program run keeps by default; a program printing more is
// ended and its run fails.
constexpr std::size_t default_output_limit = 16 * 1024 * 1024;
inline constexpr std::string_view slug_fallback = "default";

// Whole seconds since the UNIX epoch, the fraction dropped; 0 before 1970.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

// ASCII capitals become small; small letters, digits, "_" and "-" stay; any other
// character (each non-ASCII code point counts as one) becomes "-". Leading and trailing
// "-" are removed, then the result is cut to 64 characters; "default" when empty.
std::string slugify_identifier(std::string_view text);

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

// What run_command_output throws when the program could not be started at all (not found,
// not executable), as opposed to a run that started and then failed.
class ProgramNotStarted : public Error {
public:
    using Error::Error;
};

// Runs the program without a shell: environment and working directory inherited, no
// descriptor of this process but standard input (at end of input) and the two output
// pipes, both drained concurrently. The run ends when the program itself exits: what it
// wrote until then is kept, and with a time limit its group (whatever it started and left
// behind) is killed. Blocks the calling thread, bounded only by `time_limit`. A program
// that cannot be started throws ProgramNotStarted; a failed wait or read, a run past its
// time limit or its output limit throws Error; both read "failed to run {command line}"
// with the operating-system error (or "did not exit within {ms} ms", "printed more than
// {n} bytes on standard output", "... standard error") as its cause. A non-zero exit is a
// normal result.
PlatformCommandOutput run_command_output(PlatformCommand command);

// The password-database entry of a user, fields as stored; nullopt when there is none.
struct UserAccount {
    std::string name;
    std::string home;
};
std::optional<UserAccount> user_account(uid_t uid);
// The current user's home: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

// The directory for temporary files: TMPDIR, or /tmp when it is unset or empty.
std::filesystem::path temp_dir();
// The login name of the effective user (not empty, valid UTF-8), `fallback` when there is none.
std::string login_name(std::string_view fallback);

// Decodes `bytes` as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestovarn::common
