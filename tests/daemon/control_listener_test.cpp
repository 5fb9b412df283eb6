// The control listener on an abstract socket, which has no file mode: only the daemon's
// own user and root are served. The other user is made with useradd (root ignores modes).
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/commands.hpp"
#include "daemon/control_server.hpp"
#include "daemon/profiles.hpp"
#include "support/labels.hpp"
#include "support/process.hpp"
#include "support/temporary_user.hpp"

namespace kestovarn::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sends one request to the abstract socket `name` as `user` (none: this process's user)
// and prints what came back.
test::RunResult ask(const std::string& name, const std::optional<std::string>& user) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect('\\0'+sys.argv[1]); s.sendall(b'nodes\\n')\n"
        "s.shutdown(socket.SHUT_WR); data=b''\n"
        "while True:\n"
        "    c=s.recv(65536)\n"
        "    if not c: break\n"
        "    data+=c\n"
        "sys.stdout.write(data.decode())\n";
    std::vector<std::string> argv = {"python3", "-c", script, name};
    if (user) argv.insert(argv.begin(), {"runuser", "-u", *user, "--"});
    return test::run(argv, 30s);
}

KVN_CASE_LABELS(ControlListener, AbstractSocketServesOnlyItsOwnUserAndRoot, "root");
TEST(ControlListener, AbstractSocketServesOnlyItsOwnUserAndRoot) {
    KVN_NEEDS_ROOT("to add a user");
    const test::TemporaryUser other_user("ctl");
    const std::string& user = other_user.name();
    test::TempDir home;
    ::setenv("KESTOVARN_HOME", home.path().c_str(), 1);
    asio::io_context io;
    asio::thread_pool blocking(2);
    const std::string name = "kvn-test-" + std::to_string(::getpid());
    const ControlEndpoint endpoint = control::UnixSocketPath{std::string(1, '\0') + name};
    auto state = load_daemon_state({}, endpoint, {}, blocking.get_executor());
    state->executor = io.get_executor();
    state->blocking = &blocking;
    auto table = std::make_shared<HandlerTable>();
    for (const auto& row : node_command_rows()) table->emplace(std::string(row.command), row.run);
    state->handlers = table;
    auto listener = bind_node_control_listener(io.get_executor(), endpoint);
    auto done = asio::co_spawn(io, serve_node_control_listener(std::move(listener), state), asio::use_future);
    std::thread runner([&] { io.run(); });

    test::RunResult own;
    for (int i = 0; i < 50; ++i) {  // until the listener is bound
        own = ask(name, std::nullopt);
        if (own.exit_code == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_NE(own.out.find("\"kind\": \"nodes\""), std::string::npos) << own.out;
    auto other = ask(name, user);
    EXPECT_EQ(other.out, "") << other.out;

    auto stop = asio::co_spawn(io, shutdown_node_daemon(state), asio::use_future);
    EXPECT_NE(stop.get().find("node shutdown requested"), std::string::npos);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace kestovarn::daemon
