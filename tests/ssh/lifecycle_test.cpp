// The lifecycle executor over a real SSH session.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "ssh/lifecycle.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `step` with an executor on a fresh session; returns its text or its error chain.
template <class Step>
asio::awaitable<std::string> with_executor(SshTargetArgs args, Step step) {
    auto session = co_await connect_ssh_session(std::move(args));
    SshExecutor executor(session, true);
    try {
        co_return co_await step(executor);
    } catch (const std::exception& e) {
        co_return "error: " + kestovarn::common::error_line(e);
    }
}

asio::awaitable<std::string> read(LifecycleExecutor& ex, std::string command) { co_return co_await ex.read_artifact(command); }

class LifecycleTest : public kvn_test::SshdTest {
protected:
    template <class Step>
    std::string run(Step step) {
        return run_awaitable(with_executor(target_args(), std::move(step)));
    }
};
KVN_SUITE_LABELS(LifecycleTest);

TEST_F(LifecycleTest, ReadArtifact) {
    EXPECT_EQ(run([](LifecycleExecutor& ex) { return read(ex, "test -f /nonexistent && cat /nonexistent; true"); }), "");
    EXPECT_EQ(run([](LifecycleExecutor& ex) { return read(ex, "echo content"); }), "content\n");
    EXPECT_EQ(run([](LifecycleExecutor& ex) { return read(ex, "echo 'no such artifact' >&2; exit 1"); }),
              "error: remote lifecycle artifact read failed with status 1: no such artifact");
}

asio::awaitable<std::string> read_after_close(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    session.session.close();
    SshExecutor executor(session, true);
    try {
        co_await executor.read_artifact("cat /etc/hostname");
    } catch (const std::exception& e) {
        co_return kestovarn::common::error_line(e);
    }
    co_return "no error";
}

TEST_F(LifecycleTest, ReadArtifactOnAnEndedSession) {
    EXPECT_EQ(run_awaitable(read_after_close(target_args())),
              "failed to read remote lifecycle artifact: cat /etc/hostname: SSH session has ended");
}

asio::awaitable<std::string> run_command_status(LifecycleExecutor& ex) {
    auto out = co_await ex.run_command("cat; echo err >&2; exit 5", std::string("in"));
    co_return out.stdout_text + "|" + out.stderr_text + "|" + std::to_string(out.status);
}

asio::awaitable<std::string> write_then_read(LifecycleExecutor& ex, std::string path) {
    co_await ex.write_artifact("cat > " + path, "artifact body");
    co_return co_await ex.read_artifact("cat " + path);
}

TEST_F(LifecycleTest, RunCommandAndWriteArtifact) {
    EXPECT_EQ(run(run_command_status), "in|err\n|5");
    auto path = (tmp / "artifact").string();
    EXPECT_EQ(run([path](LifecycleExecutor& ex) { return write_then_read(ex, path); }), "artifact body");
    EXPECT_EQ(run([](LifecycleExecutor& ex) -> asio::awaitable<std::string> {
                  co_await ex.write_artifact("cat >/dev/null; exit 4", "x");
                  co_return "written";
              }),
              "error: remote upload command exited with status 4");
}

asio::awaitable<std::string> probe(LifecycleExecutor& ex, tcp::endpoint address) {
    co_await ex.probe_tcp(address);
    co_return "reached";
}

asio::awaitable<std::string> probe_listening(LifecycleExecutor& ex) {
    auto io = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    co_return co_await probe(ex, acceptor.local_endpoint());
}

TEST_F(LifecycleTest, ProbeTcp) {
    EXPECT_EQ(run(probe_listening), "reached");
    auto port = kvn_test::free_port();
    auto text = run([port](LifecycleExecutor& ex) {
        return probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    });
    auto want = "error: failed to probe remote TCP endpoint 127.0.0.1:" + std::to_string(port) +
                ": direct-tcpip open failed for root@127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    auto v6 = run([port](LifecycleExecutor& ex) { return probe(ex, tcp::endpoint(asio::ip::make_address("::1"), port)); });
    auto want_v6 = "error: failed to probe remote TCP endpoint [::1]:" + std::to_string(port) +
                   ": direct-tcpip open failed for root@::1:" + std::to_string(port);
    EXPECT_EQ(v6.rfind(want_v6, 0), 0u) << v6;
}

TEST_F(LifecycleTest, StepsTheExecutorDoesNotProvide) {
    EXPECT_EQ(run([](LifecycleExecutor& ex) -> asio::awaitable<std::string> {
                  co_await ex.stage_binary("/a/kestovarn", "/b/kestovarn");
                  co_return "";
              }),
              "error: binary staging from /a/kestovarn to /b/kestovarn is not supported by this executor");
    EXPECT_EQ(run([](LifecycleExecutor& ex) -> asio::awaitable<std::string> {
                  co_await ex.service_control("kestovarn-helper", ServiceControlAction::install);
                  co_return "";
              }),
              "error: service control install for kestovarn-helper is not supported by this executor");
}

}  // namespace
