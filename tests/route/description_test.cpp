// Decision chains, descriptions and the transport decision: the classification table,
// which keys a description writes, and the refresh that follows changed keys.
#include <gtest/gtest.h>

#include "route/description.hpp"

namespace kestovarn::route {
namespace {

using nlohmann::json;

RouteDescription base() {
    RouteDescription d;
    d.route_id = "r";
    d.direction = "local-uses-remote";
    d.owner = "local";
    d.mode = "local-forward";
    d.listener = json::object();
    d.egress = json::object();
    d.selected_transport = "ssh-native";
    d.next_action = "none";
    d.runtime.workload_hint = "concurrent";
    d.runtime.pool_policy = "concurrent";
    d.runtime.transport_pool_size = 4;
    return d;
}

TEST(DecisionChain, TopologyClasses) {
    struct Case {
        const char* name;
        std::optional<json> preflight, topology;
        const char* cls;
    };
    const json reachable_tls = {{"results", {{{"protocol", "tls-tcp"}, {"reachable", true}}}},
                                {"recommended_fallback", "ssh-native"}};
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, "ssh-reachable"},
        {"reachable tls beats fallback", reachable_tls, std::nullopt, "direct-reachable"},
        {"ssh result does not count",
         json{{"results", {{{"protocol", "ssh-direct-tcpip"}, {"reachable", true}}}}}, std::nullopt, "ssh-reachable"},
        {"reachable as text or 1 skipped",
         json{{"results", {{{"protocol", "quic"}, {"reachable", "true"}}, {{"protocol", "quic"}, {"reachable", 1}}, 5}}},
         std::nullopt, "ssh-reachable"},
        {"fallback string", json{{"recommended_fallback", "anything"}},
         json{{"ssh_jump_chain", {"a"}}, {"direct_private_candidates", {"x"}}}, "ssh-only"},
        {"null fallback goes on", json{{"recommended_fallback", nullptr}},
         json{{"ssh_jump_chain", {"a"}}, {"direct_private_candidates", {"x", "y"}}}, "mixed"},
        {"candidates only", std::nullopt, json{{"direct_private_candidates", {"x", "y"}}}, "unknown-direct"},
        {"jump chain not array", std::nullopt, json{{"ssh_jump_chain", "a"}, {"direct_private_candidates", {"x"}}},
         "unknown-direct"},
        {"jumps without candidates", std::nullopt,
         json{{"ssh_jump_chain", {"a"}}, {"direct_private_candidates", json::array()}}, "ssh-reachable"},
        {"topology not object", std::nullopt, json::array({1}), "ssh-reachable"},
    };
    for (const auto& c : cases) {
        auto d = base();
        d.preflight = c.preflight;
        d.topology = c.topology;
        auto chain = build_decision_chain(d, describe_route_runtime(d.runtime));
        EXPECT_EQ(chain["topology"]["class"], c.cls) << c.name;
    }
}

TEST(DecisionChain, DefaultsAndPolicy) {
    auto d = base();
    auto chain = build_decision_chain(d, json::object());
    EXPECT_EQ(chain["preflight"], (json{{"kind", nullptr},
                                        {"recommended_fallback", nullptr},
                                        {"selected_reason", nullptr},
                                        {"repair_hint", nullptr},
                                        {"candidate_failures", json::array()}}));
    EXPECT_EQ(chain["topology"]["ssh_jump_chain"], json::array());
    EXPECT_EQ(chain["policy"]["selection_source"], "unknown");
    EXPECT_EQ(chain["policy"]["explicit_user_override"], false);
    EXPECT_TRUE(chain["workload"]["hint"].is_null());
    EXPECT_EQ(chain["selected_reason"], "unknown");
    for (const auto& [source, override_] : std::vector<std::pair<std::string, bool>>{
             {"cli", true}, {"profile", true}, {"topology", false}, {"defaults", false}, {"route-preflight", false}}) {
        d.transport_selection_source = source;
        EXPECT_EQ(build_decision_chain(d, json::object())["policy"]["explicit_user_override"], override_) << source;
    }
    d.preflight = json{{"candidate_failures", "not an array"}};
    EXPECT_EQ(build_decision_chain(d, json::object())["preflight"]["candidate_failures"], "not an array");
}

TEST(Description, WrittenKeys) {
    auto d = base();
    auto out = describe_route(d);
    for (const char* key : {"transport_selection_source", "transport_selection_reason", "direct_transport_policy",
                            "ssh_mode", "ssh_session_pool_size", "topology", "preflight"})
        EXPECT_FALSE(out.contains(key)) << key;
    EXPECT_TRUE(out["fallback_reason"].is_null());
    d.ssh_mode = "native-direct-tcpip";
    d.include_ssh_session_pool = true;
    out = describe_route(d);
    EXPECT_TRUE(out["direct_transport_policy"].is_null());
    EXPECT_TRUE(out.contains("ssh_data_plane_reason"));
    EXPECT_TRUE(out["ssh_session_pool_size"].is_null());
    EXPECT_TRUE(out["ssh_session_pool_warning"].is_null());
}

TEST(Description, RefreshFollowsChangedKeys) {
    auto d = base();
    d.transport_selection_source = "topology";
    auto out = describe_route(d);
    auto before = out["decision_chain"];
    refresh_decision_chain(out);
    EXPECT_EQ(out["decision_chain"], before);

    out["selected_transport"] = "tls-tcp";
    out["fallback_reason"] = "why";
    out["preflight"] = json{{"recommended_fallback", "ssh-native"}};
    out.erase("next_action");
    refresh_decision_chain(out);
    EXPECT_EQ(out["decision_chain"]["selected_transport"], "tls-tcp");
    EXPECT_EQ(out["decision_chain"]["fallback_reason"], "why");
    EXPECT_EQ(out["decision_chain"]["topology"]["class"], "ssh-only");
    EXPECT_EQ(out["decision_chain"]["next_action"], "none");

    out.erase("selected_transport");
    out.erase("runtime");
    refresh_decision_chain(out);
    EXPECT_EQ(out["decision_chain"]["selected_transport"], "unknown");
    EXPECT_EQ(out["decision_chain"]["workload"],
              (json{{"hint", "large"}, {"pool_policy", "large"}, {"transport_pool_size", 0}}));
    EXPECT_FALSE(out.contains("runtime"));

    for (json bad : {json{{"transport_pool_size", -1}}, json{{"transport_pool_size", 2.5}}}) {
        out["runtime"] = bad;
        refresh_decision_chain(out);
        EXPECT_EQ(out["decision_chain"]["workload"]["transport_pool_size"], 0);
        EXPECT_EQ(out["runtime"], bad);  // the stored runtime is left as it was
    }

    for (json unchanged : {json::array({1}), json("text"), json::object()}) {
        auto copy = unchanged;
        refresh_decision_chain(copy);
        EXPECT_EQ(copy, unchanged);
    }
    auto stale = describe_route(base());
    stale.erase("mode");
    stale["decision_chain"] = "stale";
    refresh_decision_chain(stale);
    EXPECT_EQ(stale["decision_chain"], "stale");
    stale["mode"] = "m";
    stale["route_id"] = 5;
    refresh_decision_chain(stale);
    EXPECT_EQ(stale["decision_chain"], "stale");
}

TEST(TransportDecision, PreflightFallbackAndNulls) {
    TransportDecisionInput in;
    in.selected_transport = "tls-tcp";
    in.transport_selection_source = "topology";
    in.transport_selection_reason = "because";
    in.transport_pool_size = 4;
    in.pool_policy = "concurrent";
    in.direct_transport_policy = nullptr;
    auto out = build_transport_decision(in);
    EXPECT_TRUE(out["preflight"].is_null());
    EXPECT_TRUE(out["decision_chain"]["preflight"].is_null());
    EXPECT_EQ(out["decision_chain"]["topology"], (json{{"class", "runtime-materialized"}}));
    EXPECT_TRUE(out["decision_chain"]["fallback_reason"].is_null());
    EXPECT_EQ(out["decision_chain"]["next_action"], "none");
    EXPECT_FALSE(out["connection_decision"].contains("endpoint"));
    EXPECT_TRUE(out["connection_decision"]["details"].contains("workload_hint"));
    EXPECT_TRUE(out["ssh_session_pool_size"].is_null());
    EXPECT_TRUE(out["workload_hint"].is_null());
    EXPECT_TRUE(out["decision_chain"]["workload"]["hint"].is_null());

    in.preflight = PreflightSummary{};
    EXPECT_TRUE(build_transport_decision(in)["preflight"].is_null());  // nothing in it
    in.preflight->candidate_failures.push_back(json{{"protocol", "quic"}});
    out = build_transport_decision(in);
    EXPECT_EQ(out["preflight"], (json{{"recommended_fallback", nullptr},
                                      {"selected_reason", "unknown"},
                                      {"repair_hint", "unknown"},
                                      {"candidate_failures", {{{"protocol", "quic"}}}}}));
    EXPECT_EQ(out["decision_chain"]["topology"]["class"], "runtime-materialized");

    in.preflight->recommended_fallback = "ssh-native";
    in.transport_selection_reason = "";
    in.endpoint = "10.0.0.1:1";
    out = build_transport_decision(in);
    EXPECT_EQ(out["decision_chain"]["topology"]["class"], "ssh-only");
    EXPECT_EQ(out["decision_chain"]["fallback_reason"], "");
    EXPECT_EQ(out["decision_chain"]["next_action"], "using materialized preflight selection");
    EXPECT_EQ(out["connection_decision"]["endpoint"], "10.0.0.1:1");

    for (const auto& [source, override_] : std::vector<std::pair<std::string, bool>>{
             {"cli", true}, {"profile", true}, {"CLI", false}, {"profiles", false}, {"benchmark-tuned default", false}}) {
        in.transport_selection_source = source;
        EXPECT_EQ(build_transport_decision(in)["decision_chain"]["policy"]["explicit_user_override"], override_);
    }
}

}  // namespace
}  // namespace kestovarn::route
