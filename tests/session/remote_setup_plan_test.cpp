// The remote setup plan of a proxy session.
#include <gtest/gtest.h>

#include "session/remote_setup.hpp"
#include "session/remote_setup_plan.hpp"
#include "support/refused_digests.hpp"

namespace kestovarn::session {
namespace {

using nlohmann::json;

TEST(RemoteSetupPlan, Document) {
    RemoteSetupPlanInput in;
    in.target = "box";
    in.proxy_url = "http://127.0.0.1:1080";
    in.port = 0;
    in.proxy_support = "override";
    auto plan = build_remote_setup_plan(in);
    EXPECT_EQ(plan["values"], json({{"http.proxy", "http://127.0.0.1:1080"}, {"http.proxySupport", "override"}}));
    EXPECT_EQ(plan["port"], 0);
    EXPECT_TRUE(plan["routeOwner"].is_null());
    EXPECT_TRUE(plan["fallbackReason"].is_null());
    EXPECT_EQ(plan["workspacePaths"], json::array());
    EXPECT_EQ(plan["backend"], "kestovarn");
    EXPECT_EQ(plan["localProxySource"], "daemon");
    EXPECT_EQ(plan.size(), 19u);

    in.terminal_env = true;
    in.workspace_paths = {"/w"};
    plan = build_remote_setup_plan(in);
    const auto& env = plan["values"]["terminal.integrated.env.linux"];
    EXPECT_EQ(env.size(), 8u);
    EXPECT_EQ(env["NO_PROXY"], "");
    EXPECT_EQ(env["all_proxy"], "http://127.0.0.1:1080");
    EXPECT_EQ(plan["values"]["terminal.integrated.env.osx"], env);
    EXPECT_EQ(plan["values"]["terminal.integrated.env.windows"], env);
    EXPECT_EQ(plan["workspacePaths"], json({"/w"}));
}

// The hash is the digest of the compact text; a digest that fails gives no hash, never an empty one.
TEST(RemoteSetupPlan, HashOfTheCompactTextOrAnError) {
    const json plan = {{"b", "x"}, {"a", 1}};
    EXPECT_EQ(plan_hash(plan), "ecf9e98ec0641e23113ff3ce8bdc78d0ddd249886517fd4a7f68cc83d4e65667");
    test::RefusedDigests refused;
    try {
        plan_hash(plan);
        ADD_FAILURE() << "hashed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed to compute the SHA-256 of the remote setup plan");
    }
}

}  // namespace
}  // namespace kestovarn::session
