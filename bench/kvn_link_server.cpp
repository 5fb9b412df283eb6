// Bench-only far side for the tls-tcp and quic rows: a node TLS or QUIC listener on the
// given address, each link served by the remote helper's frame loop, until SIGINT or
// SIGTERM. The daemon will own these listeners; until then the bench needs a process.
//
//   kvn_link_server tls|quic HOST:PORT CERT.pem KEY.pem
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "common/error.hpp"
#include "common/workers.hpp"
#include "remote/serve_loop.hpp"
#include "transport/quic/listener.hpp"
#include "transport/tls.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestovarn;
using asio::ip::tcp;
using asio::ip::udp;

// Builds the settings both listener kinds share. For each accepted link, `serve` moves the stream
// into the frame loop and ends when that loop does; the peer's endpoint is not used. The result is
// shared and const, so all links can use one object.
std::shared_ptr<const transport::HandshakeServer> frame_server() {
    auto server = std::make_shared<transport::HandshakeServer>();
    server->node = "bench-link-server";
    server->serve = [](transport::PeerLink link, tcp::endpoint) -> asio::awaitable<void> {
        co_await remote::serve_remote_frames(std::move(link.stream), std::nullopt);
    };
    return server;
}

// Splits at the last colon, so "::1:4433" gives address ::1 and port 4433. The host must be a
// numeric address; make_address throws on a name.
tcp::endpoint parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw common::Error("expected HOST:PORT, got " + text);
    return {asio::ip::make_address(text.substr(0, colon)), static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

// A stop signal built from a timer that does not expire by itself: cancelling it wakes whoever is
// waiting. The flag is set before the cancel, because a cancel only reaches waits already pending;
// a wait begun later sees the flag instead.
struct Stop {
    explicit Stop(asio::io_context& ioc) : timer(ioc, asio::steady_timer::time_point::max()) {}
    void trigger() {
        requested = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    std::atomic<bool> requested{false};
};

// A fresh wait per listener pass; ends once a signal asked to stop.
transport::ShutdownWait stop_wait(std::shared_ptr<Stop> stop) {
    // Holds `stop` by shared pointer, so the timer lives as long as the wait function does.
    return [stop]() -> asio::awaitable<void> {
        if (stop->requested) co_return;
        // The cancel arrives as an error code; as_tuple returns it as a value, so being woken is a
        // normal end and not an exception.
        co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
}

// Takes its arguments by value, as the coroutine body runs only after main has started the
// workers.
asio::awaitable<void> serve(std::string mode, tcp::endpoint address, std::string cert, std::string key,
                            std::shared_ptr<Stop> stop) {
    if (mode == "tls") {
        transport::TlsListenerSettings settings{cert, key, std::nullopt};
        transport::TcpListenerContext context{frame_server(), stop_wait(stop)};
        co_await transport::run_tls_transport_listener(address, std::move(settings), std::move(context));
    } else if (mode == "quic") {
        std::shared_ptr<const transport::HandshakeServer> server = frame_server();
        transport::quic::QuicConnectionHandler handler = [server](udp::endpoint remote,
                                                                  transport::quic::QuicConnection connection)
            -> asio::awaitable<void> {
            // Caught per connection, so a failing link is logged and ends without its exception
            // reaching the listener.
            try {
                co_await transport::quic::serve_quic_framed_connection(remote, std::move(connection), server);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "link ended: %s\n", common::error_line(e).c_str());
            }
        };
        transport::quic::QuicListenerSettings settings{cert, key, {}};
        transport::quic::QuicListenerContext context{std::move(handler), stop_wait(stop)};
        // The address was parsed as a TCP endpoint; QUIC runs over UDP, so it is rebuilt with the
        // same address and port.
        co_await transport::quic::run_quic_transport_listener(udp::endpoint(address.address(), address.port()),
                                                              std::move(settings), std::move(context));
    } else {
        // The mode is checked only when the coroutine runs, so this error reaches main through the
        // completion handler.
        throw common::Error("unknown mode " + mode + "; expected tls or quic");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kvn_link_server tls|quic HOST:PORT CERT.pem KEY.pem\n");
        return 2;
    }
    try {
        // The same runtime shape as the program's: a context and a thread per processor.
        common::WorkerGroup workers(std::max(std::thread::hardware_concurrency(), 1u));
        auto& ioc = workers.first();
        auto stop = std::make_shared<Stop>(ioc);
        asio::signal_set signals(ioc, SIGINT, SIGTERM);
        // The trigger is posted to the timer's own executor, because a timer must not be cancelled
        // on one thread while another is using it.
        signals.async_wait([stop](const boost::system::error_code&, int) { asio::post(stop->timer.get_executor(), [stop] { stop->trigger(); }); });
        std::exception_ptr failure;
        std::promise<void> done;
        // Spawned before the workers start, so nothing runs yet. The handler refers to main's
        // locals, which stay alive because main waits for `done`; it also fires when the listener
        // fails to start, so main does not wait forever.
        asio::co_spawn(ioc, serve(argv[1], parse_endpoint(argv[2]), argv[3], argv[4], stop),
                       [&](std::exception_ptr e) {
                           // Stored before set_value, so main, once released from its wait, can
                           // read it without a lock.
                           failure = e;
                           done.set_value();
                       });
        workers.start();
        done.get_future().wait();
        workers.stop();
        // Rethrown only after the workers are told to stop, so a listener failure is printed below
        // and gives exit code 1.
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvn_link_server: %s\n", common::error_line(e).c_str());
        return 1;
    }
    return 0;
}
