// Exec, command, upload and direct-tcpip channels against a real sshd.
#include <array>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ssh/channels.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<CommandOutput> run_with_input(SshTargetArgs args, std::string command, std::optional<std::string> input) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command_with_input(session, std::move(command), std::move(input));
}

asio::awaitable<std::string> run_checked(SshTargetArgs args, std::string command) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command(session, std::move(command));
}

asio::awaitable<void> upload(SshTargetArgs args, std::string command, std::string data) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_await upload_file_over_ssh(session, std::move(command), std::move(data));
}

// Streams `input` into a live exec channel and reads its stdout to the end.
asio::awaitable<std::string> stream_through(SshTargetArgs args, std::string command, std::string input) {
    auto session = co_await connect_ssh_session(std::move(args));
    auto stream = co_await open_ssh_command_channel(session, std::move(command));
    std::string out;
    auto send = [](ChannelStream& s, const std::string& data) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
        co_await s.async_shutdown_send(asio::use_awaitable);
    };
    auto receive = [](ChannelStream& s, std::string& into) -> asio::awaitable<void> {
        char buf[8192];
        while (true) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            into.append(buf, n);
            if (ec == asio::error::eof) co_return;
            if (ec) throw boost::system::system_error(ec);
        }
    };
    co_await (send(stream, input) && receive(stream, out));
    co_return out;
}

asio::awaitable<ChannelStream> direct(SshTargetArgs args, std::uint16_t port) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await open_ssh_direct_tcpip(session, "127.0.0.1", port);
}

asio::awaitable<std::string> after_close(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    session.session.close();
    co_await run_ssh_command(session, "true");
    co_return "";
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

// Several commands and a live exec stream on one session at the same time.
asio::awaitable<std::string> concurrent(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    auto echo = [](const SshSession& s, std::string word) -> asio::awaitable<std::string> {
        co_return co_await run_ssh_command(s, "sleep 0.1; echo " + word);
    };
    auto stream = co_await open_ssh_command_channel(session, "head -c 5");
    auto talk = [](ChannelStream& s) -> asio::awaitable<std::string> {
        co_await asio::async_write(s, asio::buffer(std::string_view("12345")), asio::use_awaitable);
        std::string got(5, '\0');
        co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
        co_return got;
    };
    auto [a, b, c, d] = co_await (echo(session, "a") && echo(session, "b") && echo(session, "c") && talk(stream));
    co_return a + b + c + d;
}

// The connection drops while the command runs: what arrived is returned, status 0.
asio::awaitable<CommandOutput> dropped(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command_with_input(session, "echo partial; sleep 0.3; kill -9 $PPID; sleep 5", std::nullopt);
}

class ChannelsTest : public kvn_test::SshdTest {};
KVN_SUITE_LABELS(ChannelsTest);

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// AddressSanitizer keeps freed blocks resident in its quarantine (up to 256 MiB), so the
// resident size says little there; its count of live heap bytes is what a queue holds.
std::size_t held_kib() { return __sanitizer_get_current_allocated_bytes() / 1024; }
#else
// Resident size of this process, KiB.
std::size_t held_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}
#endif

// Byte `at` of the flood: a pattern whose period does not divide the read sizes.
char flood_byte(std::size_t at) { return static_cast<char>(at % 251); }

// A destination that sends as fast as it can until the connection ends.
asio::awaitable<void> flood(asio::ip::tcp::acceptor& acceptor) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    std::string chunk(251 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = flood_byte(i);
    for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

struct SlowRead {
    std::size_t growth_kib = 0;  // largest growth of the resident size while reading
    bool intact = true;          // every byte read in order
};

// Reads `total` bytes of a flood through a direct-tcpip channel in small reads with a
// pause between them: a reader slower than the sender.
asio::awaitable<SlowRead> read_flood_slowly(SshTargetArgs args, std::size_t total) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, flood(acceptor), asio::detached);
    auto session = co_await connect_ssh_session(std::move(args));
    auto channel = co_await open_ssh_direct_tcpip(session, "127.0.0.1", acceptor.local_endpoint().port());
    SlowRead out;
    std::array<char, 16384> buf{};
    std::size_t got = 0;
    std::size_t base = 0;
    asio::steady_timer pause(ex);
    for (int i = 0; got < total && i < 1000000; ++i) {
        const auto n = co_await channel.async_read_some(asio::buffer(buf), asio::use_awaitable);
        for (std::size_t j = 0; j < n; ++j) out.intact = out.intact && buf[j] == flood_byte(got + j);
        got += n;
        const auto now = held_kib();
        if (i == 0) base = now;
        if (now > base) out.growth_kib = std::max(out.growth_kib, now - base);
        pause.expires_after(std::chrono::microseconds(500));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return out;
}

TEST_F(ChannelsTest, SlowReaderOfAFastSenderHoldsAboutOneWindow) {
    // libssh's window is about 1.2 MiB; before, every small read granted the sender a new
    // one on top of what was queued, and the queue grew at the sender's pace.
    const auto result = run_awaitable(read_flood_slowly(target_args(), 32u << 20));
    EXPECT_TRUE(result.intact);
    EXPECT_LT(result.growth_kib, 128u << 10);
}

// Remote output without end: each command fails with its own error, the heap stays within
// about the bound, and the session runs the next command.
struct Flood {
    std::string error;
    std::size_t growth_kib = 0;
    std::string after;  // a command's output on the same session afterwards
};

asio::awaitable<Flood> run_flood(SshTargetArgs args, std::string command) {
    auto session = co_await connect_ssh_session(std::move(args));
    Flood out;
    const auto base = held_kib();
    try {
        co_await run_ssh_command_with_input(session, std::move(command), std::nullopt);
        out.error = "no error";
    } catch (const std::exception& e) {
        out.error = kestovarn::common::error_line(e);
    }
    out.growth_kib = held_kib() > base ? held_kib() - base : 0;
    out.after = co_await run_ssh_command(session, "echo after");
    co_return out;
}

TEST_F(ChannelsTest, EndlessOutputEndsTheCommandAtTheBound) {
    const struct {
        const char* command;
        const char* stream;
    } cases[] = {
        {"yes kestovarn-garbage-line", "stdout"},
        {"cat /dev/urandom", "stdout"},
        {"yes kestovarn-garbage-line >&2", "stderr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto out = run_awaitable(run_flood(target_args(), c.command));
        EXPECT_EQ(out.error, std::string("remote command output exceeded 16777216 bytes on ") + c.stream);
        EXPECT_LT(out.growth_kib, 96u << 10);
        EXPECT_EQ(out.after, "after\n");
    }
}

// A remote that never ends or never reads: each call fails at its limit and the session
// runs the next command.
asio::awaitable<std::vector<std::string>> stalled_calls(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    std::vector<std::string> errors;
    auto note = [&](auto call) -> asio::awaitable<void> {
        try {
            co_await std::move(call);
            errors.push_back("no error");
        } catch (const std::exception& e) {
            errors.push_back(kestovarn::common::error_line(e));
        }
    };
    auto command = [&](std::string line, std::optional<std::string> input) -> asio::awaitable<void> {
        co_await run_ssh_command_with_input(session, std::move(line), std::move(input), std::chrono::seconds(1));
    };
    co_await note(command("sleep 600", std::nullopt));
    co_await note(command("sleep 600", pattern(8u << 20)));
    co_await note(upload_file_over_ssh(session, "sleep 600", pattern(8u << 20), std::chrono::seconds(1)));
    co_await note(upload_file_over_ssh(session, "cat >/dev/null; sleep 600", "x", std::chrono::seconds(1)));
    errors.push_back(co_await run_ssh_command(session, "echo after"));
    co_return errors;
}

TEST_F(ChannelsTest, SilentCommandsAndStalledUploadsFailAtTheirLimits) {
    EXPECT_EQ(run_awaitable(stalled_calls(target_args())),
              (std::vector<std::string>{"remote command did not finish within 1s",
                                        "failed to send command stdin: remote command did not finish within 1s",
                                        "failed to send upload bytes: remote upload made no progress for 1s",
                                        "remote upload made no progress for 1s", "after\n"}));
}

TEST_F(ChannelsTest, OperationsShareOneSession) {
    EXPECT_EQ(run_awaitable(concurrent(target_args()), 4), "a\nb\nc\n12345");
}

TEST_F(ChannelsTest, SessionThatEndsMidCommandReturnsWhatArrived) {
    auto out = run_awaitable(dropped(target_args()));
    EXPECT_EQ(out.stdout_text, "partial\n");
    EXPECT_EQ(out.exit_status, 0u);
}

TEST_F(ChannelsTest, CommandOutputAndExitStatus) {
    auto out = run_awaitable(run_with_input(target_args(), "printf 'out\\n'; printf 'boom\\n' >&2; exit 3", std::nullopt));
    EXPECT_EQ(out.stdout_text, "out\n");
    EXPECT_EQ(out.stderr_text, "boom\n");
    EXPECT_EQ(out.exit_status, 3u);
    EXPECT_EQ(run_awaitable(run_checked(target_args(), "echo hello")), "hello\n");
    EXPECT_EQ(error_of([&] { run_awaitable(run_checked(target_args(), "echo boom >&2; exit 3")); }),
              "remote command exited with status 3: boom");
}

TEST_F(ChannelsTest, StdinIsStreamedAndEndedWithEof) {
    auto input = pattern(3 * 1024 * 1024 + 17);
    auto out = run_awaitable(run_with_input(target_args(), "cat", input));
    EXPECT_EQ(out.stdout_text.size(), input.size());
    EXPECT_TRUE(out.stdout_text == input);
    EXPECT_EQ(run_awaitable(run_with_input(target_args(), "cat; echo done", std::nullopt)).stdout_text, "done\n");
}

TEST_F(ChannelsTest, SignalLeavesStatusZeroAndBadUtf8Fails) {
    EXPECT_EQ(run_awaitable(run_with_input(target_args(), "kill -9 $$", std::nullopt)).exit_status, 0u);
    EXPECT_EQ(error_of([&] { run_awaitable(run_with_input(target_args(), "printf 'a\\377'", std::nullopt)); }),
              "remote command stdout was not utf-8: invalid utf-8 sequence at byte 1");
    EXPECT_EQ(error_of([&] { run_awaitable(run_with_input(target_args(), "printf '\\377' >&2", std::nullopt)); }),
              "remote command stderr was not utf-8: invalid utf-8 sequence at byte 0");
}

TEST_F(ChannelsTest, UploadWritesTheFileAndLogsStderrLines) {
    kvn_test::LogCapture logs({"remote-stderr"});
    auto data = pattern(2 * 1024 * 1024);
    auto file = tmp / "uploaded";
    run_awaitable(upload(target_args(), "cat > " + file.string() + "; printf 'a\\r\\nb' >&2", data));
    EXPECT_TRUE(kvn_test::read_file(file) == data);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning a", "warning b"}));
}

TEST_F(ChannelsTest, UploadStatusAndStderrEdgeCases) {
    kvn_test::LogCapture logs({"remote-stderr"});
    EXPECT_EQ(error_of([&] { run_awaitable(upload(target_args(), "cat >/dev/null; printf 'a\\n\\n' >&2; exit 1", "x")); }),
              "remote upload command exited with status 1");
    run_awaitable(upload(target_args(), "cat >/dev/null; printf '\\377\\n' >&2", "x"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning a", "warning "}));
}

TEST_F(ChannelsTest, CommandChannelIsADuplexStreamOfStdout) {
    auto input = pattern(500000);
    EXPECT_TRUE(run_awaitable(stream_through(target_args(), "echo noise >&2; cat", input)) == input);
}

TEST_F(ChannelsTest, DirectTcpipToAClosedPortFails) {
    auto port = kvn_test::free_port();
    auto text = error_of([&] { run_awaitable(direct(target_args(), port)); });
    auto label = "root@127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(text.rfind("direct-tcpip open failed for " + label + ": ", 0), 0u) << text;
}

// Opens to sshd's own port (its banner answers at once), to a closed port, then again.
asio::awaitable<std::string> refused_open_then_more(SshTargetArgs args, std::uint16_t live, std::uint16_t closed) {
    auto session = co_await connect_ssh_session(std::move(args));
    auto banner = [](ChannelStream& s) -> asio::awaitable<std::string> {
        char buf[64];
        auto n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_return std::string(buf, 7 < n ? 7 : n);
    };
    std::string out;
    {
        // Closed before the refusal, so its channel number is free on the server's side.
        auto first = co_await open_ssh_direct_tcpip(session, "127.0.0.1", live);
        out = co_await banner(first);
    }
    try {
        co_await open_ssh_direct_tcpip(session, "127.0.0.1", closed);
        out += " opened";
    } catch (const std::exception&) {
        out += " refused";
    }
    auto again = co_await open_ssh_direct_tcpip(session, "127.0.0.1", live);
    out += " " + co_await banner(again);
    co_return out;
}

TEST_F(ChannelsTest, RefusedDirectTcpipLeavesTheSessionUsable) {
    auto closed = kvn_test::free_port();
    EXPECT_EQ(run_awaitable(refused_open_then_more(target_args(), sshd->port(), closed)), "SSH-2.0 refused SSH-2.0");
}

TEST_F(ChannelsTest, OperationsOnAClosedSessionFail) {
    EXPECT_EQ(error_of([&] { run_awaitable(after_close(target_args())); }), "SSH session has ended");
}

// A server that accepts TCP and never speaks SSH: the handshake is bounded.
asio::awaitable<std::string> silent_server_connect(SshTargetArgs args) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    args.target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    args.connect_timeout_secs = 1;
    asio::ip::tcp::socket held(ex);
    auto accept = [](asio::ip::tcp::acceptor& a, asio::ip::tcp::socket& s) -> asio::awaitable<void> {
        co_await a.async_accept(s, asio::use_awaitable);
    };
    auto attempt = [](SshTargetArgs a) -> asio::awaitable<std::string> {
        try {
            co_await connect_ssh_session(std::move(a));
        } catch (const std::exception& e) {
            co_return kestovarn::common::error_line(e);
        }
        co_return "connected";
    };
    auto text = co_await (accept(acceptor, held) && attempt(std::move(args)));
    co_return text;
}

TEST_F(ChannelsTest, SilentServerTimesOutTheHandshake) {
    auto text = run_awaitable(silent_server_connect(target_args()));
    EXPECT_NE(text.find("SSH TCP connect to"), std::string::npos) << text;
    EXPECT_NE(text.find("SSH handshake timed out after 1s"), std::string::npos) << text;
}

// A server that stops answering (its session process stopped) leaves keep-alives
// unanswered: after a few intervals the session ends and a command waiting on it fails
// instead of hanging for ever.
asio::awaitable<std::string> command_on_hung_server(SshTargetArgs args, kvn_test::Sshd& sshd) {
    auto session = co_await connect_ssh_session(std::move(args));
    sshd.pause_sessions();
    std::exception_ptr failure;
    try {
        co_await run_ssh_command(session, "echo never");
    } catch (...) {
        failure = std::current_exception();
    }
    sshd.resume_sessions();
    co_return failure ? kestovarn::common::error_line(failure) : std::string("no error");
}

TEST_F(ChannelsTest, HungServerEndsTheSessionAfterUnansweredKeepAlives) {
    const auto started = std::chrono::steady_clock::now();
    const auto error = run_awaitable(command_on_hung_server(target_args(), *sshd));
    EXPECT_NE(error, "no error");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(keepalive_interval_secs));
}

}  // namespace
