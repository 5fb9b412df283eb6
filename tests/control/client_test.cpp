// The control endpoint's text forms, the `control` command's request lines and endpoint
// choice, and the round trip's limits.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "control/client.hpp"
#include "support/caught.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace kestovarn::control::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kestovarn::test::Runtime;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string error_of(auto&& fn) {
    const auto thrown = kestovarn::test::caught(fn);
    return thrown ? common::error_line(thrown) : "";
}

TEST(ControlClient, EndpointTexts) {
    struct Case {
        std::string text, display;
    } cases[] = {
        {"tcp://127.0.0.1:1081", "tcp://127.0.0.1:1081"},
        {"127.0.0.1:1081", "tcp://127.0.0.1:1081"},
        {"tcp://[::1]:1081", "tcp://[::1]:1081"},
        {"unix:///tmp/a.sock", "unix:///tmp/a.sock"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_control_endpoint(parse_control_endpoint(c.text)), c.display);
    struct Bad {
        std::string text, error;
    } bad[] = {
        {"unix://", "unix control endpoint path cannot be empty"},
        {"tcp://", "invalid TCP control endpoint tcp://: invalid socket address syntax"},
        {"tcp://localhost:1081", "invalid TCP control endpoint tcp://localhost:1081: invalid socket address syntax"},
        {"/tmp/a.sock", "invalid control endpoint /tmp/a.sock: invalid socket address syntax"},
        {"tcp://127.0.0.1:+1081", "invalid TCP control endpoint tcp://127.0.0.1:+1081: invalid socket address syntax"},
        {"[127.0.0.1]:1081", "invalid control endpoint [127.0.0.1]:1081: invalid socket address syntax"},
    };
    for (const auto& b : bad) EXPECT_EQ(error_of([&] { parse_control_endpoint(b.text); }), b.error);
}

TEST(ControlClient, RequestsAndEndpointChoice) {
    ControlArgs args;
    EXPECT_EQ(control_request_line(args), "status\n");
    args.command = ControlCommand::Connect;
    args.profile = "wo\"rk";
    EXPECT_EQ(control_request_line(args), "{\"cmd\":\"connect\",\"profile\":\"wo\\\"rk\"}\n");

    ControlConfig config;
    config.control_listen = loopback(19081);
    EXPECT_EQ(choose_control_endpoint(args, config), ControlEndpoint(loopback(19081)));
    args.addr = tcp::endpoint(asio::ip::make_address("127.0.0.2"), 1081);
    EXPECT_EQ(choose_control_endpoint(args, config), ControlEndpoint(args.addr));
    config.control_endpoint = "unix:///run/k.sock";
    EXPECT_EQ(choose_control_endpoint(args, config), ControlEndpoint(UnixSocketPath{"/run/k.sock"}));
    args.endpoint = "tcp://127.0.0.1:9";
    EXPECT_EQ(choose_control_endpoint(args, config), ControlEndpoint(loopback(9)));
}

TEST(ControlClient, RoundTripLimits) {
    Runtime rt;
    EXPECT_EQ(error_of([&] { rt.run(send_control_request(loopback(1), std::string(control_request_max + 1, 'x'))); }),
              "control request too large: 1048577 bytes");
    const auto closed = static_cast<unsigned short>(kestovarn::test::free_port());
    EXPECT_EQ(error_of([&] { rt.run(send_control_request(loopback(closed), "status\n")); }).rfind(
                  "failed to connect control socket 127.0.0.1:" + std::to_string(closed), 0),
              0u);
}

}  // namespace
}  // namespace kestovarn::control::test
