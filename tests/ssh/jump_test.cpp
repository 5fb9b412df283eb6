// Sessions through jump chains of real sshds, and direct-tcpip channels over them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ssh/channel_peer_stream.hpp"
#include "ssh/channels.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Echoes every accepted connection until the peer closes it.
asio::awaitable<void> echo_one(tcp::socket sock) {
    char buf[4096];
    while (true) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await asio::async_write(sock, asio::buffer(buf, n), asio::use_awaitable);
    }
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), echo_one(std::move(sock)), asio::detached);
    }
}

struct ChainResult {
    std::size_t jump_sessions = 0;
    std::string command_output;
    std::string echoed;
};

// Connects through the chain, runs a command and sends `payload` through a
// direct-tcpip channel to a local echo server.
asio::awaitable<ChainResult> use_chain(SshTargetArgs args, std::string payload) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ex, echo_server(acceptor), asio::detached);
    ChainResult out;
    {
        auto session = co_await connect_ssh_session(std::move(args));
        out.jump_sessions = session.jump_sessions.size();
        out.command_output = co_await run_ssh_command(session, "echo $SSH_CONNECTION | cut -d' ' -f4");
        auto stream = co_await open_ssh_direct_tcpip(session, "127.0.0.1", acceptor.local_endpoint().port());
        out.echoed.resize(payload.size());
        co_await (asio::async_write(stream, asio::buffer(payload), asio::use_awaitable) &&
                  asio::async_read(stream, asio::buffer(out.echoed), asio::use_awaitable));
    }
    acceptor.close();
    co_return out;
}

// A direct-tcpip channel as a PeerStream: a read that loses a race is cancelled and
// the stream goes on; our EOF reaches the echo server, whose close ends our reads.
asio::awaitable<std::string> peer_stream_round_trip(SshTargetArgs args) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ex, echo_server(acceptor), asio::detached);
    std::string log;
    {
        auto session = co_await connect_ssh_session(std::move(args));
        auto stream = make_channel_peer_stream(
            co_await open_ssh_direct_tcpip(session, "127.0.0.1", acceptor.local_endpoint().port()));
        char buf[16];
        asio::steady_timer timer(ex, std::chrono::milliseconds(50));
        auto raced = co_await (stream.read_some(asio::buffer(buf)) || timer.async_wait(asio::use_awaitable));
        log += raced.index() == 1 ? "cancelled;" : "read;";
        co_await kestovarn::transport::write_all(stream, asio::buffer(std::string_view("hello")));
        co_await kestovarn::transport::read_exact(stream, asio::buffer(buf, 5));
        log += std::string(buf, 5) + ";";
        co_await stream.shutdown_write();
        try {
            co_await stream.read_some(asio::buffer(buf));
            log += "more";
        } catch (const boost::system::system_error& e) {
            log += e.code() == asio::error::eof ? "eof" : e.what();
        }
    }
    acceptor.close();
    co_return log;
}

class JumpTest : public kvn_test::SshdTest {
protected:
    std::unique_ptr<kvn_test::Sshd> j1, j2;

    void SetUp() override {
        SshdTest::SetUp();
        j1 = std::make_unique<kvn_test::Sshd>(tmp / "j1", std::vector<std::string>{user_key.public_line});
        j2 = std::make_unique<kvn_test::Sshd>(tmp / "j2", std::vector<std::string>{user_key.public_line});
        kvn_test::write_file(known_hosts, sshd->known_hosts_line() + "\n" + j1->known_hosts_line() + "\n" +
                                              j2->known_hosts_line() + "\n");
        // The jump hosts find the identity through the configuration's default keys.
        fs::create_directories(tmp / "cfg" / ".ssh");
        fs::copy_file(user_key.private_key, tmp / "cfg" / ".ssh" / "id_ed25519");
        kvn_test::write_file(tmp / "cfg" / ".ssh" / "config", "");
    }

    SshTargetArgs chain_args(std::vector<std::string> jumps) const {
        auto args = target_args();
        args.jump = std::move(jumps);
        args.config = tmp / "cfg" / ".ssh" / "config";
        return args;
    }
    std::string hop(const kvn_test::Sshd& s) const { return "127.0.0.1:" + std::to_string(s.port()); }
};
KVN_SUITE_LABELS(JumpTest);

TEST_F(JumpTest, TwoHopChainCarriesCommandsAndDirectTcpip) {
    std::string payload(300000, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto result = run_awaitable(use_chain(chain_args({hop(*j1) + "," + hop(*j2)}), payload), 4);
    EXPECT_EQ(result.jump_sessions, 2u);
    EXPECT_EQ(result.command_output, std::to_string(sshd->port()) + "\n");
    EXPECT_EQ(result.echoed, payload);
}

TEST_F(JumpTest, DirectConnectionHasNoJumpSessions) {
    auto result = run_awaitable(use_chain(target_args(), "ping"));
    EXPECT_EQ(result.jump_sessions, 0u);
    EXPECT_EQ(result.echoed, "ping");
}

TEST_F(JumpTest, ChannelAsPeerStream) {
    EXPECT_EQ(run_awaitable(peer_stream_round_trip(chain_args({hop(*j1)}))), "cancelled;hello;eof");
}

TEST_F(JumpTest, ClosedSecondHopNamesTheChannelThatFailed) {
    auto dead = "127.0.0.1:" + std::to_string(kvn_test::free_port());
    auto label = "root@" + dead;
    auto text = error_of([&] { run_awaitable(use_chain(chain_args({hop(*j1), dead}), "x")); });
    EXPECT_EQ(text.rfind("jump channel to " + label + " failed: direct-tcpip open failed for " + label + ": ", 0), 0u)
        << text;
}

TEST_F(JumpTest, RefusedFinalTargetKeyNamesTheFinalTarget) {
    kvn_test::write_file(known_hosts, j1->known_hosts_line() + "\n");
    auto text = error_of([&] { run_awaitable(use_chain(chain_args({hop(*j1)}), "x")); });
    auto label = "root@127.0.0.1:" + std::to_string(sshd->port());
    EXPECT_EQ(text.rfind("failed to authenticate final target " + label + ": SSH stream connect to " + label + " failed", 0),
              0u)
        << text;
}

}  // namespace
