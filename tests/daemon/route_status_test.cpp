// One route's object read from the registry alone is the entry the whole node status shows
// for it: the session job waits on that object for its route's readiness. Its link is the
// status document of the route's data plane, whichever plane that is.
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/routes.hpp"
#include "daemon/status.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

class RouteStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KESTOVARN_HOME", home_.path().c_str(), 1);
        const ControlEndpoint endpoint = control::UnixSocketPath{home_ / "control.sock"};
        state_ = load_daemon_state({}, endpoint, {}, blocking_.get_executor());
        state_->executor = io_.get_executor();
        state_->blocking = &blocking_;
        state_->routes = std::make_shared<RouteRegistry>();
        runner_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        run(stop_all_routes(state_));
        work_.reset();
        io_.stop();
        runner_.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    void add(const std::string& id, route::RouteSpec spec) {
        run(register_route(state_, id, std::move(spec), false, 1, std::nullopt));
    }

    json entry_in_status(const std::string& id) {
        const auto status = run(build_node_status(state_));
        for (const auto& r : status["routes"])
            if (r["id"] == id) return r;
        return nullptr;
    }

    kestovarn::test::TempDir home_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::thread_pool blocking_{2};
    StatePtr state_;
    std::thread runner_;
};

records::ProxyArgs forward_args(const json& fields) {
    auto value = records::serialize_proxy_args(records::ProxyArgs{});
    value["target"] = "devbox";
    value["listen"] = loopback(kestovarn::test::free_port());
    value.update(fields);
    return *records::ProxyArgs::from_value(value);
}

TEST_F(RouteStatus, OneRouteIsItsEntryInTheNodeStatus) {
    const int closed = kestovarn::test::free_port();
    auto reverse = records::serialize_reverse_task_args(records::ReverseTaskArgs{});
    reverse["target"] = "127.0.0.1";
    reverse["port"] = closed;
    reverse["remote_listen"] = loopback(kestovarn::test::free_port());
    reverse["no_reconnect"] = true;
    struct Case {
        std::string id;
        route::RouteSpec spec;
        std::string settled;  // the supervisor state to wait for; empty: any after the first start
        std::string link_key;  // a key only the plane's own document has; empty: the link is null
        json link_value;
    };
    const std::string password = "s3cret";
    const Case cases[] = {
        // The framed bridge with its controller status as the link, its peer not listening.
        {"fwd", forward_args({{"remote_transport", "plain-tcp"}, {"remote_tcp", loopback(closed)}}), "running",
         "active_bridges", nullptr},
        // Without a CA every run fails at once: the document of a runtime without a pool, with
        // the failure of the last run.
        {"q", forward_args({{"remote_transport", "quic-native"}, {"remote_quic", loopback(closed)}}), "restarting",
         "quic_connection_pool_mode", "disconnected"},
        // The listener of an ssh-native run holds the route's handle; no session is made
        // before the first client. Its egress proxy's password is shown nowhere.
        {"ssh",
         forward_args({{"remote_transport", "ssh-native"},
                       {"egress_proxy", "http://alice:" + password + "@127.0.0.1:3128"}}),
         "running", "ssh_mode", "native-direct-tcpip"},
        // A session's route: the reverse link, its SSH host refusing.
        {"rev", *records::ReverseTaskArgs::from_value(reverse), "", "", nullptr},
    };
    for (const auto& c : cases) add(c.id, c.spec);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto settled = [&] {
            const auto entry = entry_in_status(c.id);
            return entry.is_object() && entry["stats"]["attempts"] >= 1 &&
                   (c.settled.empty() || entry["state"] == c.settled);
        };
        ASSERT_TRUE(kestovarn::test::eventually(settled, 20s)) << entry_in_status(c.id).dump(2);

        // Read between two whole statuses that agree, so that the route did not change meanwhile.
        bool compared = false;
        for (int i = 0; i < 50 && !compared; ++i) {
            const auto before = entry_in_status(c.id);
            const auto one = run(route_status_of(state_, c.id));
            if (before != entry_in_status(c.id)) continue;
            ASSERT_TRUE(one);
            EXPECT_EQ(*one, before);
            compared = true;
        }
        EXPECT_TRUE(compared);

        // The link is the status document of the route's data plane.
        const auto link = entry_in_status(c.id)["link"];
        if (c.link_key.empty()) {
            EXPECT_TRUE(link.is_null()) << link.dump(2);
        } else {
            ASSERT_TRUE(link.is_object()) << link.dump(2);
            ASSERT_TRUE(link.contains(c.link_key)) << link.dump(2);
            if (!c.link_value.is_null()) {
                EXPECT_EQ(link[c.link_key], c.link_value);
            }
        }
        if (c.id == "q") {
            EXPECT_TRUE(link["last_error"].is_string() && !link["last_error"].get<std::string>().empty()) << link.dump(2);
        }
        EXPECT_EQ(entry_in_status(c.id).dump().find(password), std::string::npos);
    }
    EXPECT_FALSE(run(route_status_of(state_, "none")));
}

// The registry's refusals carry their class, which the session decides by; the messages
// stay the route commands' own.
TEST_F(RouteStatus, RefusalsCarryTheirClass) {
    using common::FailureClass;
    const auto refusal = [&](asio::awaitable<void> task) -> std::pair<std::optional<FailureClass>, std::string> {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return {common::failure_of(e), e.what()};
        }
        return {std::nullopt, "no error"};
    };
    const auto args = forward_args({{"remote_transport", "plain-tcp"}, {"remote_tcp", loopback(1)}});
    add("a", args);
    const auto listen = args.listen.to_string();

    asio::io_context probe;
    asio::ip::tcp::acceptor held(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto taken = loopback(held.local_endpoint().port());
    const std::pair<std::optional<FailureClass>, std::string> cases[] = {
        refusal(register_route(state_, "a", forward_args(json::object()), false, 1, std::nullopt)),
        refusal(register_route(state_, "b", args, false, 1, std::nullopt)),
        refusal(register_route(state_, "c", forward_args({{"listen", taken}}), false, 1, std::nullopt)),
    };
    EXPECT_EQ(cases[0], std::pair(std::optional(FailureClass::route_spec_differs),
                                  std::string("route a is already running with a different spec")));
    EXPECT_EQ(cases[1], std::pair(std::optional(FailureClass::listener_owned),
                                  "route a already owns forward listener " + listen));
    EXPECT_EQ(cases[2], std::pair(std::optional(FailureClass::bind_failed),
                                  "listen address " + taken + " is already in use or unavailable"));

    const auto stopped = run(stop_route(state_, "a"));
    EXPECT_EQ(stopped.message, "route a stopped");
    EXPECT_FALSE(stopped.removed_persistent);
    EXPECT_EQ(route_stop_reply(stopped),
              json::parse(R"({"api_version":1,"ok":true,"message":"route a stopped","removed_persistent":false,)"
                          R"("stop_confirmed":)" + std::string(stopped.stop_confirmed ? "true" : "false") + "}"));
    try {
        run(stop_route(state_, "a"));
        ADD_FAILURE() << "a stopped route stopped again";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::failure_of(e), FailureClass::route_not_running);
        EXPECT_STREQ(e.what(), "route a is not running");
    }
}

}  // namespace
}  // namespace kestovarn::daemon
