// The control endpoint's answers, the status document, and the close accounting of the
// relay guard, on a route handle without live SSH sessions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native/ssh_handle.hpp"
#include "native/ssh_listener.hpp"
#include "native/ssh_status.hpp"

namespace kestovarn::native {
namespace {

using nlohmann::json;

TEST(ControlAnswer, StatusShutdownAndUnknownCommands) {
    auto handle = new_route_handle({});
    for (const char* line : {"STATUS  ", "", " status\r"}) {
        const auto answer = ssh_native_control_answer(line, *handle);
        ASSERT_EQ(answer.back(), '\n');
        EXPECT_EQ(json::parse(answer)["selected_protocol"], "ssh-native") << line;
        EXPECT_NE(answer.find("\n  \"active_ssh_channels\": 0,"), std::string::npos);  // two-space pretty form
    }
    EXPECT_EQ(ssh_native_control_answer("stats", *handle),
              "{\n  \"error\": \"unknown command \\\"stats\\\"; expected status or shutdown\",\n  \"ok\": false\n}\n");
    EXPECT_FALSE(handle->shutdown_requested.load());
    EXPECT_EQ(ssh_native_control_answer("Shutdown", *handle), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_TRUE(handle->shutdown_requested.load());
}

TEST(StatusDocument, EmptyPoolIsDisconnected) {
    auto doc = ssh_native_status_json(*new_route_handle({}));
    EXPECT_EQ(doc["connected"], false);
    EXPECT_EQ(doc["active_ssh_sessions"], 0);
    EXPECT_TRUE(doc["workers"].empty());
    EXPECT_EQ(doc["link"]["health"]["control_health"], "disconnected");
    EXPECT_EQ(doc["link"]["health"]["healthy_workers"], 0);
    EXPECT_TRUE(doc["last_tcp_open_latency_ms"].is_null());
    EXPECT_TRUE(doc["p50_first_byte_latency_ms"].is_null());
    EXPECT_EQ(doc["ssh_session_pool_size"], 2);
    EXPECT_EQ(doc["ssh_session_pool_source"], "implicit");
    EXPECT_EQ(doc["ssh_session_pool_reason"],
              "implicit ssh-native two-session default for multi-flow SOCKS/HTTP proxy routes");
    EXPECT_EQ(doc["ssh_session_scheduler"]["score_components"].size(), 7u);
    EXPECT_EQ(doc["read_buffer_size"], 131072);
}

TEST(StatusDocument, SessionWithErrorIsDegradedAndScored) {
    auto handle = new_route_handle({});
    auto session = std::make_shared<SshNativeSession>();
    session->session_id = 1;
    session->first_byte.record(12);
    handle->first_byte.record(12);
    handle->sessions.push_back(session);
    handle->set_last_error("channel refused");
    auto doc = ssh_native_status_json(*handle);
    const auto& health = doc["link"]["health"];
    EXPECT_EQ(health["control_health"], "degraded");
    EXPECT_EQ(health["degraded_workers"], 1);
    EXPECT_EQ(health["degraded_reason"], "channel refused");
    EXPECT_EQ(health["healthy_workers"], 1);
    EXPECT_EQ(health["first_byte_latency_ms"], 12);
    EXPECT_FALSE(health.contains("last_first_byte_latency_ms"));
    EXPECT_EQ(doc["last_error"], "channel refused");
    const auto& worker = doc["workers"][0];
    EXPECT_EQ(worker["session_id"], 1);
    EXPECT_EQ(worker["p50_first_byte_latency_ms"], 25);
    EXPECT_EQ(worker["score"], 12);
    EXPECT_EQ(worker["score_components"]["first_byte_latency_ms"], 12);
    EXPECT_TRUE(worker["last_open_latency_ms"].is_null());
    EXPECT_TRUE(worker["last_failure_age_ms"].is_null());
}

struct GuardCase {
    const char* name;
    bool report_graceful;
    std::uint64_t graceful, error;
    const char* reason;
};

TEST(RelayGuard, CountsEveryCloseOnceAndReturnsTheLease) {
    const GuardCase cases[] = {
        {"reported", true, 1, 0, "tcp relay completed"},
        {"dropped", false, 0, 1, "dropped before relay recorded close"},
    };
    for (const auto& c : cases) {
        auto handle = new_route_handle({});
        auto session = std::make_shared<SshNativeSession>();
        session->active_channels = 1;
        handle->active_ssh_channels = 1;
        {
            SshNativeRelayGuard guard(SessionLease(handle, session), ssh::ChannelStream{});
            if (c.report_graceful) {
                guard.record_close(CloseKind::Graceful, "tcp relay completed");
                guard.record_close(CloseKind::Error, "ignored second report");
            }
        }
        EXPECT_EQ(handle->closes.graceful.load(), c.graceful) << c.name;
        EXPECT_EQ(handle->closes.error.load(), c.error) << c.name;
        EXPECT_EQ(session->closes.graceful.load(), c.graceful) << c.name;
        EXPECT_EQ(handle->closes.reason(), c.reason) << c.name;
        EXPECT_EQ(session->closes.reason(), c.reason) << c.name;
        EXPECT_EQ(session->active_channels.load(), 0u) << c.name;
        EXPECT_EQ(handle->active_ssh_channels.load(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace kestovarn::native
