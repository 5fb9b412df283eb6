// POSIX scripts under `sh` whatever the login shell, their answer read after the marker line:
// a login that prints first, and fish reading the exec request, against a real sshd (a
// forced command stands for the login shell and its start-up files).
#include <boost/asio/awaitable.hpp>

#include "ssh/posix_script.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;

TEST(ScriptAnswer, OnlyTheRunsOwnMarkerAtALineStartCounts) {
    // Each run gets a new marker, so nothing a login prints from habit, or left over from an
    // earlier run, can be taken for the start of the answer.
    const auto marker = new_script_marker();
    EXPECT_NE(marker, new_script_marker());
    // The leading line feed matches the bare echo at the start of the remote command. It puts the
    // marker at the start of a line even when a banner ended without a line feed.
    const std::string line = "\n" + marker + "\n";
    EXPECT_EQ(script_answer("Welcome to devbox, user\n" + line + "nohup\n", marker), "nohup\n");
    EXPECT_EQ(script_answer("no line feed" + line + "x", marker), "x");
    EXPECT_EQ(script_answer("x " + marker + "\n" + line + "y", marker), "y");
    // No output at all gives an empty answer, not an error; only text without a marker line is
    // reported.
    EXPECT_EQ(script_answer("", marker), "");
    // The error quotes just the first line of the text, so "more" is left out.
    EXPECT_EQ(error_of([&] { script_answer("Welcome to devbox, user\nmore\n", marker); }),
              "the remote script never answered; the login shell printed text before it: Welcome to devbox, user");
    EXPECT_EQ(error_of([&] { script_answer("x " + marker + "\n", marker); }),
              "the remote script never answered; the login shell printed text before it: x " + marker);
    EXPECT_EQ(error_of([&] { script_answer("\n" + marker + " no-dd\n", marker); }),
              "the remote script never arrived: the host has no `dd`, which reads it from standard input");
    // The number is the script's length in bytes. dd reads 12 blocks of one byte, so it stops
    // exactly at the end of the script and leaves the rest of standard input for the script
    // itself.
    EXPECT_EQ(posix_script_command("kestovarn-m", 12),
              "sh -c 'echo; if command -v dd >/dev/null; then echo kestovarn-m; eval \"$(dd bs=1 count=12 2>/dev/null)\"; "
              "else echo kestovarn-m no-dd; fi'");
}

// What the session gave back, kept so that the checks run outside the coroutine.
struct Answers {
    kestovarn::ssh::CommandOutput with_payload;
    std::string checked_error;
};

// Runs three scripts one after another on a single session. The parameters are taken by value
// because the coroutine frame must own them across suspensions.
asio::awaitable<Answers> run_scripts(SshTargetArgs args, std::string upload_path, std::string data) {
    auto session = co_await connect_ssh_session(std::move(args));
    Answers out;
    // cat prints what follows the script on standard input, so the output "a b|payload" shows that
    // quoting survived and that the payload was not swallowed. Exit status 3 comes back in the
    // result and does not throw.
    out.with_payload = co_await run_posix_script(session, "set -eu; p='a b'; printf '%s|' \"$p\"; cat; exit 3",
                                                 std::string("payload\n"));
    try {
        // The checked form throws on a non-zero status, with the script's stderr in the message.
        co_await run_posix_script_checked(session, "set -eu; echo boom >&2; exit 4");
    } catch (const std::exception& e) {
        out.checked_error = kestovarn::common::error_line(e);
    }
    co_await upload_with_posix_script(session, "set -eu; p=" + upload_path + "; cat > \"$p\"", std::move(data));
    co_return out;
}

class PosixScriptTest : public kvn_test::SshdTest {};
KVN_SUITE_LABELS(PosixScriptTest);

TEST_F(PosixScriptTest, ScriptsRunUnderShWhateverTheLoginPrintsOrReads) {
    // A missing fish fails the case instead of skipping it.
    ASSERT_EQ(::access("/usr/bin/fish", X_OK), 0) << "fish is missing: run scripts/install-deps.sh";
    const struct {
        const char* name;
        // sshd runs this in place of the request and passes the request in SSH_ORIGINAL_COMMAND.
        // Quotes are escaped because the text goes inside command="..." in authorized_keys.
        const char* forced;  // the login: none, or a forced command running the request
    } logins[] = {
        {"plain", nullptr},
        {"talkative start-up file", "echo \\\"Welcome to devbox, $USER\\\"; eval \\\"$SSH_ORIGINAL_COMMAND\\\""},
        {"fish", "exec /usr/bin/fish -c \\\"$SSH_ORIGINAL_COMMAND\\\""},
        {"talkative fish", "exec /usr/bin/fish -c \\\"echo Welcome; $SSH_ORIGINAL_COMMAND\\\""},
        {"banner without a final line feed", "printf Welcome; eval \\\"$SSH_ORIGINAL_COMMAND\\\""},
        {"banner on stderr", "echo Welcome >&2; eval \\\"$SSH_ORIGINAL_COMMAND\\\""},
        {"a line like an answer marker", "echo kestovarn-script-answer; echo x kestovarn-script-answer; eval \\\"$SSH_ORIGINAL_COMMAND\\\""},
        {"start-up that reads", "read -t 1 x; eval \\\"$SSH_ORIGINAL_COMMAND\\\""},
    };
    std::string data(1u << 20, '\0');
    // 31 is odd, so each run of 256 bytes holds every byte value once, NUL and line feed included
    // (0, 31, 62 and so on). An upload that altered or stopped at a special byte would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 256);
    for (const auto& login : logins) {
        SCOPED_TRACE(login.name);
        const std::string prefix = login.forced ? std::string("command=\"") + login.forced + "\" " : std::string();
        // sshd reads the file again at each login, so the new forced command applies without a
        // restart.
        kvn_test::write_file(tmp / "sshd" / "authorized_keys", prefix + user_key.public_line + "\n");
        const auto file = tmp / "uploaded";
        // Removes the upload of the previous login, which would otherwise satisfy the last check
        // even if this upload wrote nothing.
        std::filesystem::remove(file);
        const auto out = run_awaitable(run_scripts(target_args(), file.string(), data));
        EXPECT_EQ(out.with_payload.stdout_text, "a b|payload\n");
        EXPECT_EQ(out.with_payload.exit_status, 3u);
        // What the login wrote to stderr stays there, before the script's own.
        EXPECT_TRUE(out.checked_error.starts_with("remote command exited with status 4: ")) << out.checked_error;
        EXPECT_TRUE(out.checked_error.ends_with("boom")) << out.checked_error;
        // A plain comparison keeps a failure from printing both megabytes.
        EXPECT_TRUE(kvn_test::read_file(file) == data);
    }
}

// A host without `dd` never gets the script: the error says so instead of an empty answer.
TEST_F(PosixScriptTest, AHostWithoutDdSaysSo) {
    // This directory becomes the whole PATH and holds only sh. The shell still starts, and echo,
    // command and eval are built into it, but the lookup of dd fails and the no-dd answer is sent.
    const auto bin = tmp / "no-dd-bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/bin/sh", bin / "sh");
    kvn_test::write_file(tmp / "sshd" / "authorized_keys",
                         "command=\"PATH=" + bin.string() + "; export PATH; eval \\\"$SSH_ORIGINAL_COMMAND\\\"\" " +
                             user_key.public_line + "\n");
    EXPECT_EQ(error_of([&] {
                  // The arguments come as a parameter, which the coroutine frame keeps; a capture
                  // would live only as long as the lambda object.
                  run_awaitable([](SshTargetArgs args) -> asio::awaitable<std::string> {
                      auto session = co_await connect_ssh_session(std::move(args));
                      co_return co_await run_posix_script_checked(session, "printf '%s' /some/path");
                  }(target_args()));
              }),
              "the remote script never arrived: the host has no `dd`, which reads it from standard input");
}

}  // namespace
