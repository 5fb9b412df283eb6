// Sessions end with their owner on every path, and a session the server closed is noticed
// and freed: a long-running io_context (as in the daemon) repeats one-off uses, and this
// process's descriptors and the sshd's connections are counted before and after.
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/deadline.hpp"
#include "ssh/channels.hpp"
#include "ssh_test_support.hpp"
#include "support/process.hpp"

namespace {

using namespace kestovarn::ssh;
namespace asio = boost::asio;
namespace t = kestovarn::test;
using namespace std::chrono_literals;

constexpr auto reclaim_limit = 5s;  // for a closed session's descriptor and connection to go
constexpr int rounds = 10;

// An io_context that keeps running between the operations, as the daemon's does.
class LongRunning {
public:
    LongRunning() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
    ~LongRunning() {
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        auto f = asio::co_spawn(ioc_, std::move(op), asio::use_future);
        if (f.wait_for(kvn_test::io_limit) != std::future_status::ready) throw std::runtime_error("operation hung");
        return f.get();
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

class SessionLifetime : public kvn_test::SshdTest {
protected:
    LongRunning io;
    int descriptors() const { return t::descriptor_count(::getpid()); }
    int server_connections() const { return t::open_tcp_connections(sshd->port(), t::TcpSide::server, sshd->processes()); }
    int client_connections() const { return t::open_tcp_connections(sshd->port(), t::TcpSide::client, {::getpid()}); }

    // Repeats `op` and checks that each round gives back what it took. The first round may
    // keep what lives as long as the process (libssh's start-up, the blocking pool).
    template <class Op>
    void repeat_without_leaks(const char* name, Op op) {
        op();
        const int fds = t::settles_to([&] { return descriptors(); }, 0, 200ms);
        EXPECT_EQ(t::settles_to([&] { return server_connections(); }, 0, reclaim_limit), 0) << name << " first round";
        for (int i = 0; i < rounds; ++i) {
            op();
            EXPECT_EQ(t::settles_to([&] { return descriptors(); }, fds, reclaim_limit), fds) << name << " round " << i;
            EXPECT_EQ(t::settles_to([&] { return server_connections(); }, 0, reclaim_limit), 0) << name << " round " << i;
        }
    }
};
KVN_SUITE_LABELS(SessionLifetime);

asio::awaitable<std::string> run_once(SshTargetArgs args, std::string command) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command(session, std::move(command));
}

asio::awaitable<void> upload_once(SshTargetArgs args, std::string command) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_await upload_file_over_ssh(session, std::move(command), std::string(100000, 'x'));
}

// The operation cut short by a deadline while the remote command still runs.
asio::awaitable<void> cancelled(SshTargetArgs args) {
    auto op = run_once(std::move(args), "sleep 30");
    co_await kestovarn::common::with_deadline(std::move(op), std::chrono::milliseconds(1500), "cut short");
}

TEST_F(SessionLifetime, OneOffUsesEndTheirSessionOnEveryPath) {
    const auto unknown_key = kvn_test::generate_key(tmp / "keys" / "other").private_key;
    struct Case {
        const char* name;
        std::function<void()> op;
    } cases[] = {
        {"command", [&] { EXPECT_EQ(io.run(run_once(target_args(), "echo hi")), "hi\n"); }},
        {"failing command", [&] { EXPECT_THROW(io.run(run_once(target_args(), "exit 3")), std::exception); }},
        {"upload", [&] { io.run(upload_once(target_args(), "cat >/dev/null")); }},
        {"refused login",
         [&] {
             auto args = target_args();
             args.identity = {unknown_key};
             EXPECT_THROW(io.run(run_once(args, "true")), std::exception);
         }},
        {"cancelled mid-command", [&] { EXPECT_THROW(io.run(cancelled(target_args())), std::exception); }},
    };
    for (auto& c : cases) repeat_without_leaks(c.name, c.op);

    // A login through ssh-agent: the agent's connection goes with the session too.
    kvn_test::Agent agent(tmp / "agent");
    agent.add(user_key.private_key);
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    auto args = target_args();
    args.identity.clear();
    repeat_without_leaks("agent login", [&] { EXPECT_EQ(io.run(run_once(args, "echo hi")), "hi\n"); });
}

TEST_F(SessionLifetime, ASessionTheServerClosedIsFreedWhileItsOwnerStillHoldsIt) {
    EXPECT_EQ(io.run(run_once(target_args(), "true")), "");
    const int fds = t::settles_to([&] { return descriptors(); }, 0, 200ms);
    auto connect = [](SshTargetArgs args) -> asio::awaitable<std::shared_ptr<SshSession>> {
        co_return std::make_shared<SshSession>(co_await connect_ssh_session(std::move(args)));
    };
    auto held = io.run(connect(target_args()));
    ASSERT_EQ(server_connections(), 1);
    sshd->kill_sessions();
    EXPECT_EQ(t::settles_to([&] { return client_connections(); }, 0, reclaim_limit), 0);
    EXPECT_EQ(t::settles_to([&] { return descriptors(); }, fds, reclaim_limit), fds);
    auto alive = [](std::shared_ptr<SshSession> s) -> asio::awaitable<bool> { co_return co_await ssh_session_alive(s->session); };
    EXPECT_FALSE(io.run(alive(held)));
    auto use = [](std::shared_ptr<SshSession> s) -> asio::awaitable<std::string> { co_return co_await run_ssh_command(*s, "true"); };
    EXPECT_THROW(io.run(use(held)), std::exception);
    held.reset();
    EXPECT_EQ(t::settles_to([&] { return descriptors(); }, fds, reclaim_limit), fds);
}

}  // namespace
