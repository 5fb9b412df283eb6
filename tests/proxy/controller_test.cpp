// Controller state, bridge selection, reconnect timing, the status document and the
// control protocol's texts, without any link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "proxy/bridge.hpp"
#include "proxy/control.hpp"
#include "proxy/status.hpp"
#include "support.hpp"

namespace kestovarn::proxy::test {
namespace {

ProxySettings pool_of(std::uint64_t n, bool reconnect = true) {
    ProxySettings s;
    s.transport_pool_size = n;
    s.no_reconnect = !reconnect;
    return s;
}

// Publishes a bridge object (no link behind it) in `slot` and marks the slot connected.
std::shared_ptr<RemoteBridge> connect_slot(Runtime& rt, ControllerState& st, std::uint64_t slot) {
    auto bridge = std::make_shared<RemoteBridge>();
    update_slot(st, slot, [](BridgeSlot& r) { r.connected = true; });
    publish_bridge(st, slot, bridge);
    return bridge;
}

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "";
}

TEST(ControllerState, SettingsFromTheRoute) {
    ProxySettings s = pool_of(0);
    s.quic = {10000, 2097152, 16777216, 301, 3600};
    auto st = new_controller_state(s);
    EXPECT_EQ(st->pool_size, 1u);
    EXPECT_EQ(st->slots.size(), 1u);
    EXPECT_EQ(st->slot_loads.size(), 1u);
    EXPECT_EQ(st->quic_options, (common::QuicTransportOptions{4096, 2097152, 16777216, 300, 3600}));

    s.quic = {512, 1, 1, 20, 0};
    EXPECT_EQ(new_controller_state(s)->quic_options, common::QuicTransportOptions{});

    struct Case {
        config::TransportMode transport;
        bool cert, key;
        std::optional<std::string> label;
    } cases[] = {
        {config::TransportMode::TlsTcp, true, true, "mutual_tls"},
        {config::TransportMode::TlsTcp, false, false, "server_auth"},
        {config::TransportMode::TlsTcp, false, true, "invalid_client_auth_config"},
        {config::TransportMode::Quic, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        ProxySettings t;
        t.remote_transport = c.transport;
        if (c.cert) t.remote_client_cert = "c.pem";
        if (c.key) t.remote_client_key = "k.pem";
        EXPECT_EQ(new_controller_state(t)->tls_peer_auth_mode, c.label);
    }
}

TEST(BridgeSelection, LeastLoadedWithTiesTakenInTurn) {
    Runtime rt;
    auto st = new_controller_state(pool_of(3));
    connect_slot(rt, *st, 0);
    connect_slot(rt, *st, 1);
    connect_slot(rt, *st, 2);
    store<std::uint64_t>(st->slot_loads[0]->active_streams, 2);
    store<std::uint64_t>(st->slot_loads[1]->active_streams, 1);
    store<std::uint64_t>(st->slot_loads[2]->active_streams, 1);
    std::vector<std::uint64_t> picked;
    for (int i = 0; i < 4; ++i) picked.push_back(rt.run(select_bridge_for_stream(st)).slot);
    EXPECT_EQ(picked, (std::vector<std::uint64_t>{1, 2, 1, 2}));

    // A published bridge whose slot record is not connected is never chosen.
    update_slot(*st, 1, [](BridgeSlot& r) { r.connected = false; });
    update_slot(*st, 2, [](BridgeSlot& r) { r.connected = false; });
    EXPECT_EQ(rt.run(select_bridge_for_stream(st)).slot, 0u);
}

TEST(BridgeSelection, CounterWrapsAround) {
    Runtime rt;
    auto st = new_controller_state(pool_of(2));
    connect_slot(rt, *st, 0);
    connect_slot(rt, *st, 1);
    store<std::uint32_t>(st->selection_counter, 4294967295u);
    EXPECT_EQ(rt.run(select_bridge_for_stream(st)).slot, 1u);
    EXPECT_EQ(load(st->selection_counter), 0u);
}

TEST(BridgeSelection, WaitsEndsOrFails) {
    Runtime rt;
    auto fixed = new_controller_state(pool_of(1, false));
    EXPECT_EQ(error_of([&] { rt.run(select_bridge_for_stream(fixed)); }), "remote bridge is not connected");

    auto waiting = new_controller_state(pool_of(1));
    auto pending = rt.spawn(select_bridge_for_stream(waiting));
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    connect_slot(rt, *waiting, 0);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get().slot, 0u);

    auto stopping = new_controller_state(pool_of(1));
    auto stopped = rt.spawn(select_bridge_for_stream(stopping));
    request_shutdown(*stopping);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error_of([&] { stopped.get(); }), "proxy is shutting down");
}

TEST(BridgeSelection, InitialWaitReportsTheLastConnectError) {
    Runtime rt;
    auto st = new_controller_state(pool_of(2, false));
    store<std::uint32_t>(st->failed_connects, 2);
    set_last_bridge_error(*st, std::string("connection refused"));
    EXPECT_EQ(error_of([&] { rt.run(wait_for_initial_bridge(st, 5)); }), "connection refused");
    auto slow = new_controller_state(pool_of(1));
    EXPECT_EQ(error_of([&] { rt.run(wait_for_initial_bridge(slow, 1)); }), "timed out waiting for initial remote bridge");
}

TEST(Reconnect, JitteredWaitStaysWithinAQuarter) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds delay, max;
        std::uint64_t random;
        milliseconds wait;
    } cases[] = {
        {milliseconds(5000), milliseconds(60000), 0, milliseconds(5000)},
        {milliseconds(5000), milliseconds(60000), 1250, milliseconds(6250)},
        {milliseconds(5000), milliseconds(60000), 2501, milliseconds(3750)},
        {milliseconds(5000), milliseconds(60000), 1251, milliseconds(5000)},
        {milliseconds(60000), milliseconds(60000), 15000 * 2, milliseconds(60000)},
        {milliseconds(0), milliseconds(0), 3, milliseconds(1)},
        {milliseconds(0), milliseconds(0), 2, milliseconds(1)},
    };
    for (const auto& c : cases) EXPECT_EQ(jittered_wait(c.delay, c.max, c.random), c.wait) << c.random;
    for (std::uint64_t r = 0; r < 2000; r += 7) {
        const auto w = jittered_wait(milliseconds(10000), milliseconds(10000), r * 2654435761u);
        EXPECT_GE(w, milliseconds(7500));
        EXPECT_LE(w, milliseconds(10000));
    }
    EXPECT_GE(jittered_wait(milliseconds(5000), milliseconds(60000), std::nullopt), milliseconds(3750));
}

TEST(Reconnect, AutoCandidates) {
    ProxySettings s;
    using P = protocol::TransportProtocol;
    EXPECT_EQ(auto_transport_candidates(s), (std::vector<P>{P::Quic, P::TlsTcp, P::SshDirect}));
    s.allow_plain_tcp = true;
    EXPECT_EQ(auto_transport_candidates(s), (std::vector<P>{P::Quic, P::TlsTcp, P::Tcp, P::SshDirect}));
    s.remote_transport = config::TransportMode::DirectTcp;
    EXPECT_EQ(auto_transport_candidates(s), (std::vector<P>{P::Tcp}));
    s.remote_transport = config::TransportMode::Exec;
    EXPECT_EQ(auto_transport_candidates(s), (std::vector<P>{P::SshExec}));

    EXPECT_STREQ(TransportCandidatesError({}).what(), "no remote transport candidates were usable");
    EXPECT_TRUE(common::has_failure(TransportCandidatesError({}), common::FailureClass::transport_candidates_failed));
    EXPECT_STREQ(TransportCandidatesError({{"tls-tcp", "refused"}, {"ssh-direct", "no key"}}).what(),
                 "all remote transport candidates failed: tls-tcp: refused; ssh-direct: no key");
}

TEST(Reconnect, AutoWithoutEndpointsTriesOnlySshDirect) {
    Runtime rt;
    ProxySettings s;
    EXPECT_EQ(error_of([&] { rt.run(connect_bridge_transport(s, default_bridge_transports())); }),
              "all remote transport candidates failed: ssh-direct: ssh-direct peer transport is not available in this "
              "build");
}

TEST(StatusDocument, FreshControllerIsIdle) {
    auto st = new_controller_state(pool_of(2));
    const auto doc = render_controller_status(*st);
    EXPECT_EQ(doc.size(), 65u);
    EXPECT_EQ(doc["workers"].size(), 2u);
    EXPECT_EQ(doc["workers"][1]["state"], "idle");
    EXPECT_EQ(doc["workers"][1]["slot"], 1);
    EXPECT_TRUE(doc["pool_degraded_reason"].is_null());
    EXPECT_TRUE(doc["selected_protocol"].is_null());
    EXPECT_TRUE(doc["last_tcp_open_latency_ms"].is_null());
    EXPECT_EQ(doc["last_kvn_tcp_client_to_remote_bytes"], 0);
    EXPECT_EQ(doc["connected"], false);
    EXPECT_EQ(doc["link"]["health"]["control_health"], "reconnecting");
    EXPECT_EQ(doc["frame_channel_capacity"], 256);
    EXPECT_EQ(doc["write_batch_limit"], 32);
    EXPECT_EQ(doc["read_buffer_size"], 131072);
    EXPECT_EQ(doc["quic_runtime"]["transport_options"]["max_bidi_streams"], 256);
    const std::string text = doc.dump(2);
    EXPECT_LT(text.find("\"uptime_secs\""), text.find("\"workers\""));
    EXPECT_LT(text.find("\"workers\""), text.find("\"workload_hint\""));
    EXPECT_EQ(render_controller_status(*new_controller_state(pool_of(1, false)))["link"]["health"]["control_health"],
              "disconnected");
}

TEST(StatusDocument, MixedPoolStates) {
    Runtime rt;
    auto st = new_controller_state(pool_of(2));
    connect_slot(rt, *st, 0);
    update_slot(*st, 0, [](BridgeSlot& r) { r.selected_protocol = "plain-kvn-framed"; });
    update_slot(*st, 1, [](BridgeSlot& r) {
        r.last_error = "refused";
        r.last_event = "bridge connect failed";
    });
    auto doc = render_controller_status(*st);
    EXPECT_EQ(doc["workers"][0]["state"], "connected");
    EXPECT_EQ(doc["workers"][1]["state"], "degraded");
    EXPECT_EQ(doc["workers"][1]["degraded_reason"], "refused");
    EXPECT_EQ(doc["pool_degraded_reason"], "partial_pool_degraded");
    EXPECT_EQ(doc["link"]["health"]["control_health"], "degraded");

    connect_slot(rt, *st, 1);
    update_slot(*st, 1, [](BridgeSlot& r) { r.selected_protocol = "tls-kvn-framed"; });
    doc = render_controller_status(*st);
    EXPECT_EQ(doc["selected_protocol"], "mixed");
    EXPECT_EQ(doc["link"]["health"]["selected_protocol"], "mixed");
}

TEST(ControlProtocol, Answers) {
    auto st = new_controller_state(pool_of(1));
    struct Case {
        std::string request, normalized;
    } cases[] = {{"STATUS\r\n", "status"}, {"  Status ", "status"}, {"status extra\n", "status extra"},
                 {"\xC3\x89tat\n", "\xC3\x89tat"}, {"\n", ""}};
    for (const auto& c : cases) EXPECT_EQ(normalize_control_request(c.request), c.normalized);
    EXPECT_EQ(control_answer("foo", *st),
              "{\n  \"error\": \"unknown command foo; expected status or shutdown\",\n  \"ok\": false\n}");
    EXPECT_FALSE(load(st->shutdown_requested));
    EXPECT_EQ(control_answer("shutdown", *st), R"({"ok":true,"message":"shutdown requested"})");
    EXPECT_TRUE(load(st->shutdown_requested));
}

}  // namespace
}  // namespace kestovarn::proxy::test
