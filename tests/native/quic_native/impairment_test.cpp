// quic-native over a lossy, slow or dead path on one machine: a UDP relay of the test's
// own between the route and the node drops a seeded share of datagrams, delays the rest
// with jitter, or drops everything (blackhole). Transfers stay byte-exact; a dead path
// degrades the control stream, then ends the route once its connections time out.
#include <map>
#include <random>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "plane_fixture.hpp"

namespace kestovarn::native::test {
namespace {

using asio::ip::udp;
using kestovarn::test::Origin;

struct Impairment {
    double loss = 0;                      // share of datagrams dropped, each way
    std::chrono::milliseconds delay{0};   // one way
    std::chrono::milliseconds jitter{0};  // added uniformly in [0, jitter]
    std::atomic<bool> blackhole{false};
};

// One client (the route's endpoints) in front of one server (the node), datagrams
// carried both ways under `impairment`. Client ports are learnt from what arrives.
class UdpRelay {
public:
    UdpRelay(asio::io_context& ioc, udp::endpoint server, std::shared_ptr<Impairment> impairment, unsigned seed)
        : front_(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          strand_(asio::make_strand(ioc)),
          server_(server),
          impairment_(std::move(impairment)),
          random_(seed) {
        ++tasks_;
        asio::co_spawn(strand_, front_loop(this), asio::detached);
    }
    ~UdpRelay() {
        std::promise<void> done;
        asio::post(strand_, [&] {
            stopped_ = true;
            boost::system::error_code ignored;
            front_.close(ignored);
            for (auto& [port, back] : backs_) back->close(ignored);
            done.set_value();
        });
        done.get_future().wait();
        // Tasks still holding `this` end on the closed sockets; wait for them.
        while (tasks_.load() > 0) std::this_thread::sleep_for(5ms);
    }
    int port() const { return front_.local_endpoint().port(); }

private:
    // Counted at the spawn, released when the task ends: the destructor waits for them.
    struct Task {
        std::atomic<int>& n;
        ~Task() { --n; }
    };

    bool drop() {
        if (impairment_->blackhole.load()) return true;
        return std::uniform_real_distribution<double>(0, 1)(random_) < impairment_->loss;
    }
    std::chrono::milliseconds delay() {
        const auto j = impairment_->jitter.count();
        return impairment_->delay + std::chrono::milliseconds(j ? std::uniform_int_distribution<long>(0, j)(random_) : 0);
    }

    static asio::awaitable<void> deliver(UdpRelay* self, udp::socket* out, udp::endpoint to, std::vector<char> bytes,
                                         std::chrono::milliseconds after) {
        Task t{self->tasks_};
        asio::steady_timer timer(self->strand_, after);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->stopped_) co_return;
        co_await out->async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
    }

    // Datagrams from the node back to the client at `client`.
    static asio::awaitable<void> back_loop(UdpRelay* self, std::shared_ptr<udp::socket> back, udp::endpoint client) {
        Task t{self->tasks_};
        std::vector<char> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec || self->stopped_) co_return;
            if (self->drop()) continue;
            ++self->tasks_;
            asio::co_spawn(self->strand_,
                           deliver(self, &self->front_, client, std::vector<char>(buf.begin(), buf.begin() + n),
                                   self->delay()),
                           asio::detached);
        }
    }

    static asio::awaitable<void> front_loop(UdpRelay* self) {
        Task t{self->tasks_};
        std::vector<char> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await self->front_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec || self->stopped_) co_return;
            auto& back = self->backs_[from.port()];
            if (!back) {
                back = std::make_shared<udp::socket>(self->strand_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                ++self->tasks_;
                asio::co_spawn(self->strand_, back_loop(self, back, from), asio::detached);
            }
            if (self->drop()) continue;
            ++self->tasks_;
            asio::co_spawn(self->strand_,
                           deliver(self, back.get(), self->server_, std::vector<char>(buf.begin(), buf.begin() + n),
                                   self->delay()),
                           asio::detached);
        }
    }

    udp::socket front_;
    asio::strand<asio::io_context::executor_type> strand_;
    udp::endpoint server_;
    std::shared_ptr<Impairment> impairment_;
    std::mt19937 random_;
    std::map<unsigned short, std::shared_ptr<udp::socket>> backs_;
    bool stopped_ = false;
    std::atomic<int> tasks_{0};
};

class ImpairedPlane : public QuicPlane {
protected:
    void start_relay(unsigned seed = 20816) {
        relay = std::make_unique<UdpRelay>(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), node_port()),
                                           impairment, seed);
    }
    records::ProxyArgs relayed_args(std::uint64_t pool = 1) {
        auto a = route_args(pool);
        a.remote_quic = loopback(relay->port());
        return a;
    }
    void TearDown() override { relay.reset(); }

    std::shared_ptr<Impairment> impairment = std::make_shared<Impairment>();
    std::unique_ptr<UdpRelay> relay;
};

std::string proxy_of(const records::ProxyArgs& a) { return "127.0.0.1:" + std::to_string(a.listen.port); }

TEST_F(ImpairedPlane, TransfersStayByteExactAtThreePercentLossAndTwentyMilliseconds) {
    Origin origin;
    start_node();
    impairment->loss = 0.03;
    impairment->delay = 20ms;
    impairment->jitter = 5ms;
    start_relay();
    auto args = relayed_args(2);
    start_route(args);
    constexpr std::size_t n = 1024 * 1024 + 11;
    std::vector<std::future<kestovarn::test::RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return curl({"--socks5-hostname", proxy_of(args),
                         "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(n)});
        }));
    const auto expected = Origin::body_of(n);
    for (auto& f : runs) {
        const auto r = f.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == expected) << r.out.size();
    }
    EXPECT_EQ(status_after_flows(args.control_listen->port)["quic_flow_graceful_closes"], 4);
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

TEST_F(ImpairedPlane, ABlackholeDegradesTheControlStream) {
    timings.ping_interval = 100ms;
    timings.pong_timeout = 600ms;
    start_node();
    start_relay();
    auto args = relayed_args();
    start_route(args);
    impairment->blackhole = true;
    nlohmann::json doc;
    kestovarn::test::eventually([&] { return (doc = status(args.control_listen->port))["control_degraded"] == true; },
                                5s);
    EXPECT_EQ(doc["control_state"], "degraded");
    const auto text = doc["last_control_error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("QUIC-native control pong ") && text.ends_with(" timed out after 0s")) << text;
    impairment->blackhole = false;
    control(args.control_listen->port, "shutdown");
    const auto result = route_result();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front(), "quic-native control stream degraded: " + text);
}

TEST_F(ImpairedPlane, IdleTimeoutEndsTheRouteAndANewOneServesAgain) {
    Origin origin;
    start_node();
    start_relay();
    auto args = relayed_args();
    args.quic_idle_timeout_secs = 2;
    args.quic_keep_alive_interval_secs = 1;
    start_route(args);
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/2000";
    EXPECT_EQ(curl({"--socks5-hostname", proxy_of(args), url}).out, Origin::body_of(2000));
    impairment->blackhole = true;
    const auto chain = route_result(60s);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "every quic-native connection of route quic-native:" + proxy_of(args) + ":localhost has ended");
    // What a route's owner does next: a new pool, once the path is back.
    impairment->blackhole = false;
    start_route(args);
    EXPECT_EQ(curl({"--socks5-hostname", proxy_of(args), url}).out, Origin::body_of(2000));
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

}  // namespace
}  // namespace kestovarn::native::test
