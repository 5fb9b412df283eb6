#include "remote/remote_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/workers.hpp"
#include "config/endpoint.hpp"
#include "remote/admin.hpp"
#include "remote/link.hpp"
#include "remote/serve_loop.hpp"
#include "remote/stdio_stream.hpp"
#include "remote/tcp_listener.hpp"

namespace kestovarn::remote {

namespace asio = boost::asio;

asio::awaitable<void> serve_stdio() {
    auto ex = common::sibling_strand(co_await asio::this_coro::executor);
    co_await serve_remote_frames(make_stdio_peer_stream(ex), std::nullopt);
}

asio::awaitable<void> run_remote_command(RemoteArgs args) {
    if (args.admin) {
        run_remote_admin(std::move(args.admin->json));
        co_return;
    }
    if (args.tcp_listen) {
        co_await run_remote_tcp_listener(config::tcp_endpoint_of(*args.tcp_listen), std::move(args.token));
        co_return;
    }
    co_await serve_stdio();
}

}  // namespace kestovarn::remote
