// Control protocol messages: the request's line and object forms, the daemon-side reader,
// the response writers, and the classification of command names.
#include <gtest/gtest.h>

#include "daemon/dispatch.hpp"
#include "daemon/protocol.hpp"

namespace kestovarn::daemon {
namespace {

using nlohmann::json;

TEST(NodeRequestLine, ConstructorsWriteOnlyTheirFieldsInDeclaredOrder) {
    EXPECT_EQ(NodeRequest::make("status").to_json_line(), "{\"api_version\":1,\"cmd\":\"status\"}\n");
    EXPECT_EQ(NodeRequest::make("status").with_auth_token("t").to_json_line(),
              "{\"api_version\":1,\"auth_token\":\"t\",\"cmd\":\"status\"}\n");
    EXPECT_EQ(NodeRequest::make("status").with_auth_token(std::nullopt).to_json_line(),
              "{\"api_version\":1,\"cmd\":\"status\"}\n");
    EXPECT_EQ(NodeRequest::connect("work").to_json_line(), "{\"api_version\":1,\"cmd\":\"connect\",\"profile\":\"work\"}\n");
    EXPECT_EQ(NodeRequest::node_ensure("session").to_json_line(),
              "{\"api_version\":1,\"cmd\":\"node_ensure\",\"node_scope\":\"session\"}\n");
    EXPECT_EQ(NodeRequest::peer_forget("a").to_json_line(), "{\"api_version\":1,\"cmd\":\"peer_forget\",\"alias\":\"a\"}\n");
}

TEST(NodeRequestLine, ForwardRouteCarriesPersistAndNullsInsideTheRecord) {
    records::ProxyArgs proxy;
    proxy.target = "devbox";
    const auto line = NodeRequest::route_start_forward("forward:127.0.0.1:1080->devbox", false, proxy).to_json_line();
    ASSERT_TRUE(line.ends_with("}\n"));
    EXPECT_TRUE(line.starts_with("{\"api_version\":1,\"cmd\":\"route_start\",\"id\":\"forward:127.0.0.1:1080->devbox\","
                                 "\"direction\":\"forward\",\"persist\":false,\"proxy\":{\"target\":\"devbox\","))
        << line;
    EXPECT_NE(line.find("\"user\":null"), std::string::npos);
    EXPECT_EQ(line.find("preflight_candidate_failures"), std::string::npos);
    EXPECT_EQ(line.find("\"profile\""), std::string::npos);
    // Read back, the record is the same.
    auto back = NodeRequest::deserialize(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.proxy);
    EXPECT_EQ(*back.proxy, proxy);
    EXPECT_EQ(back.persist, false);
}

TEST(NodeRequestValue, KeysComeOutSorted) {
    auto value = NodeRequest::make("status").with_auth_token("t").to_json_value();
    EXPECT_EQ(value.dump(), "{\"api_version\":1,\"auth_token\":\"t\",\"cmd\":\"status\"}");
}

TEST(InsertAuthToken, OnlyAnObjectWithoutATokenGainsOne) {
    struct Case {
        const char* text;
        std::optional<std::string> token;
        const char* expected;
    } cases[] = {
        {R"({"cmd":"status"})", "t", R"({"auth_token":"t","cmd":"status"})"},
        {R"({"auth_token":"mine","cmd":"status"})", "t", R"({"auth_token":"mine","cmd":"status"})"},
        {"[1,2]", "t", "[1,2]"},
        {R"({"cmd":"status"})", std::nullopt, R"({"cmd":"status"})"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        insert_auth_token(value, c.token);
        EXPECT_EQ(value.dump(), c.expected) << c.text;
    }
}

TEST(NodeRequestReader, TableOfAcceptedAndRefusedRequests) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"{}", true},
        {R"({"cmd":"status","status":{}})", true},
        {R"({"cmd":"status","status":null})", true},
        {R"({"cmd":"status","unknown":{"x":[1,2,{"y":null}]}})", true},
        {R"({"cmd":"status"}   )", true},
        {R"({"cmd":"status"} x)", false},
        {R"({"cmd":null})", false},
        {R"({"cmd":1})", false},
        {R"({"cmd":"a","cmd":"a"})", false},
        {R"({"cmd":"a","persist":"true"})", false},
        {R"({"api_version":1.0,"cmd":"a"})", false},
        {R"({"api_version":70000,"cmd":"a"})", false},
        {R"({"cmd":"a","unknown":[1,})", false},
        {R"({"cmd":"a","reverse":{"target":"h","ssh_args":null}})", false},
        {R"({"cmd":"a","reverse":{}})", false},
        {R"(["status"])", false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            NodeRequest::deserialize(c.text);
        } catch (const std::exception&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.text;
    }
    auto empty = NodeRequest::deserialize("{}");
    EXPECT_EQ(empty.cmd, "");
    EXPECT_FALSE(empty.api_version);
    EXPECT_EQ(NodeRequest::deserialize(R"({"cmd":"status","status":{}})").status, json::object());
    EXPECT_FALSE(NodeRequest::deserialize(R"({"cmd":"status","status":null})").status);

    auto reverse = NodeRequest::deserialize(R"({"cmd":"route_start","reverse":{"target":"h"}})");
    ASSERT_TRUE(reverse.reverse);
    EXPECT_EQ(reverse.reverse->remote_listen.to_string(), "127.0.0.1:1080");
    EXPECT_EQ(reverse.reverse->reconnect_delay_secs, 5u);
    EXPECT_EQ(reverse.reverse->reconnect_max_delay_secs, 60u);
    EXPECT_EQ(reverse.reverse->connect_timeout_secs, 30u);
}

TEST(ResponseWriters, ExactBytes) {
    EXPECT_EQ(write_node_error_response("bad_request", "control request too large"),
              "{\n  \"api_version\": 1,\n  \"ok\": false,\n  \"code\": \"bad_request\",\n  \"error\": \"control request "
              "too large\"\n}\n");
    EXPECT_EQ(message_response("profile w started"),
              "{\n  \"api_version\": 1,\n  \"ok\": true,\n  \"message\": \"profile w started\"\n}\n");
    EXPECT_EQ(with_api_version(json(5)), "{\n  \"api_version\": 1,\n  \"data\": 5,\n  \"ok\": true\n}\n");
    EXPECT_EQ(with_api_version(json{{"api_version", 2}, {"ok", true}}), "{\n  \"api_version\": 2,\n  \"ok\": true\n}\n");
    EXPECT_EQ(with_api_version(json(nullptr)), "{\n  \"api_version\": 1,\n  \"data\": null,\n  \"ok\": true\n}\n");
    EXPECT_EQ(with_api_version(json{{"b", json::array()}, {"a", json::object()}}),
              "{\n  \"a\": {},\n  \"api_version\": 1,\n  \"b\": []\n}\n");
    EXPECT_EQ(encode_failure_response.size(), 88u);
    // Text that cannot be encoded falls back to the fixed compact answer.
    EXPECT_EQ(write_node_error_response("x", "\xff"), encode_failure_response);
}

TEST(CommandClassification, NamesAliasesAndUnknownTexts) {
    struct Case {
        const char* cmd;
        const char* canonical;  // nullptr: unknown
        const char* unknown_text;
    } cases[] = {
        {" Node-List ", "nodes", ""},
        {"JOBS", "jobs", ""},
        {"Describe", "descriptor", ""},
        {"job-status", "job_status", ""},
        {"", "status", ""},
        {"   ", "status", ""},
        {"\u3000status\u00a0", "status", ""},
        {"routes", "route_list", ""},
        {"peers", "peer_list", ""},
        {"node list", nullptr, "node list"},
        {"Route-Lists", nullptr, "route-lists"},
        {"links_", nullptr, "links_"},
        {"status1", nullptr, "status1"},
        {"\xef\xbd\x93tatus", nullptr, "\xef\xbd\x93tatus"},
    };
    for (const auto& c : cases) {
        const auto got = classify_control_command(c.cmd);
        if (c.canonical) {
            ASSERT_TRUE(got.canonical) << c.cmd;
            EXPECT_EQ(*got.canonical, c.canonical) << c.cmd;
        } else {
            EXPECT_FALSE(got.canonical) << c.cmd;
            EXPECT_EQ(got.unknown_text, c.unknown_text) << c.cmd;
        }
    }
    EXPECT_EQ(control_command_names().size(), 41u);
}

}  // namespace
}  // namespace kestovarn::daemon
