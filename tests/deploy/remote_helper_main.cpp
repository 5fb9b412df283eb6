// Stand-in for the program on the "remote host" while the command line has no `remote`
// row: `remote --help`, `remote --stdio [--reverse-socks ADDR]` and
// `remote --tcp-listen ADDR [--token T]`, served by the remote and reverse areas.
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/remote_command.hpp"
#include "reverse/remote_listener.hpp"

int main(int argc, char** argv) {
    kestovarn::remote::RemoteArgs args;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help") {
            std::puts("usage: kestovarn remote [--stdio] [--tcp-listen ADDR] [--token TOKEN] [--reverse-socks ADDR]");
            return 0;
        }
        if (a == "--stdio") args.stdio = true;
        if (a == "--tcp-listen" && i + 1 < argc) args.tcp_listen = kestovarn::config::SocketAddr::parse(argv[++i]);
        if (a == "--token" && i + 1 < argc) args.token = argv[++i];
        if (a == "--reverse-socks" && i + 1 < argc) args.reverse_socks = kestovarn::config::SocketAddr::parse(argv[++i]);
    }
    boost::asio::io_context ioc;
    auto done = args.reverse_socks
                    ? boost::asio::co_spawn(ioc, kestovarn::reverse::run_remote_reverse_socks(*args.reverse_socks),
                                            boost::asio::use_future)
                    : boost::asio::co_spawn(ioc, kestovarn::remote::run_remote_command(args), boost::asio::use_future);
    ioc.run();
    try {
        done.get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
