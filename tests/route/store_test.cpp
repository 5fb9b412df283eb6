// The route store reader and writer: a written store reads back equal, and the reader's
// strict rules fail the whole file.
#include <gtest/gtest.h>

#include "route/store.hpp"

namespace kestovarn::route {
namespace {

RouteStore sample() {
    records::ProxyArgs proxy;
    proxy.target = "devbox";
    proxy.identity = {"/k/id_a", "/k/id_b"};
    proxy.tcp_target = config::TcpTarget{"db", 5432};
    proxy.remote_quic = *config::SocketAddr::parse("[::1]:9000");
    records::ReverseTaskArgs reverse;
    reverse.target = "edge";
    RouteStore store;
    store.routes.push_back({"fwd", 1700000000, std::nullopt, proxy});
    store.routes.push_back({"rev", 1700000001, std::string("why"), reverse});
    store.routes.push_back({"fwd", 1700000002, std::nullopt, proxy});  // a repeated id is kept
    return store;
}

TEST(RouteStoreText, WritesTheLayoutAndReadsBack) {
    const auto text = route_store_text(sample());
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"routes\": [\n    {\n      \"id\": \"fwd\",\n", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"created_at_unix\": 1700000001,\n      \"fallback_reason\": \"why\",\n      \"spec\""),
              std::string::npos);
    EXPECT_NE(text.find("\"remote_quic\": \"[::1]:9000\""), std::string::npos);
    EXPECT_NE(text.find("\"direction\": \"reverse\",\n        \"reverse\": {"), std::string::npos);
    auto back = deserialize_route_store(text);
    ASSERT_EQ(back.routes.size(), 3u);
    EXPECT_EQ(back.routes[0].id, "fwd");
    EXPECT_FALSE(back.routes[0].fallback_reason);
    EXPECT_EQ(back.routes[1].fallback_reason, "why");
    EXPECT_EQ(route_spec_value(back.routes[0].spec), route_spec_value(sample().routes[0].spec));
    EXPECT_EQ(route_spec_value(back.routes[1].spec), route_spec_value(sample().routes[1].spec));
    EXPECT_EQ(route_store_text(RouteStore{}), "{\n  \"version\": 1,\n  \"routes\": []\n}");
}

TEST(RouteStoreText, ReaderRules) {
    const std::string reverse = R"({"target":"edge"})";
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {"empty routes", R"({"version":1,"routes":[]})", nullptr},
        {"version 7 kept", R"({"version":7,"routes":[]})", nullptr},
        {"unknown keys skipped",
         R"({"x":[1,{}],"version":1,"routes":[{"id":"a","created_at_unix":1,"z":null,"spec":{"q":1,"direction":"reverse","reverse":)" +
             reverse + "}}]}",
         nullptr},
        {"payload before tag",
         R"({"version":1,"routes":[{"id":"a","created_at_unix":1,"fallback_reason":null,"spec":{"reverse":)" +
             reverse + R"(,"direction":"reverse"}}]})",
         nullptr},
        {"array forms", R"([1,[["a",1,null,["reverse",)" + reverse + "]]]]", nullptr},
        {"no routes key", R"({"version":1})", "missing field `routes`"},
        {"capital direction",
         R"({"version":1,"routes":[{"id":"a","created_at_unix":1,"spec":{"direction":"Forward","proxy":{}}}]})",
         "unknown variant `Forward`"},
        {"reverse with proxy only",
         R"({"version":1,"routes":[{"id":"a","created_at_unix":1,"spec":{"direction":"reverse","proxy":{}}}]})",
         "missing field `reverse`"},
        {"no direction", R"({"version":1,"routes":[{"id":"a","created_at_unix":1,"spec":{"reverse":{}}}]})",
         "missing field `direction`"},
        {"trailing text", R"({"version":1,"routes":[]} x)", "trailing characters"},
        {"empty file", "", "EOF"},
        {"duplicate id key", R"({"version":1,"routes":[{"id":"a","id":"b","created_at_unix":1,"spec":{}}]})",
         "duplicate field `id`"},
        {"negative time", R"({"version":1,"routes":[{"id":"a","created_at_unix":-1,"spec":{}}]})", "invalid"},
        {"short route array", R"({"version":1,"routes":[["a",1,null]]})", "invalid length 3"},
    };
    for (const auto& c : cases) {
        try {
            auto store = deserialize_route_store(c.text);
            EXPECT_EQ(c.error, nullptr) << c.name << " read";
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // Forward spec with both payloads reads the proxy and drops the other.
    records::ProxyArgs proxy;
    proxy.target = "t";
    nlohmann::json spec{{"direction", "forward"}, {"reverse", 5}, {"proxy", records::serialize_proxy_args(proxy)}};
    nlohmann::json doc{{"version", 1}, {"routes", {{{"id", "a"}, {"created_at_unix", 1}, {"spec", spec}}}}};
    auto both = deserialize_route_store(doc.dump());
    ASSERT_TRUE(is_forward(both.routes[0].spec));
    EXPECT_EQ(std::get<0>(both.routes[0].spec).target, "t");
}

}  // namespace
}  // namespace kestovarn::route
