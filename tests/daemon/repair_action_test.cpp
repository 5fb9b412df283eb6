// The repair-action record's JSON form.
#include "daemon/repair_action.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

namespace kestovarn::daemon {
namespace {

TEST(FieldWriters, RepairActionLeavesAbsentMembersOut) {
    nlohmann::json obj = nlohmann::json::object();
    value_map_put_repair_action(obj, std::nullopt);
    EXPECT_EQ(obj.dump(), R"({"repair_action":null})");

    RepairAction full{"retry_remote_handoff", "Retry remote handoff", "proxy_session_retry",
                      "kestovarn doctor --json --report", false, false, 1000,
                      "The daemon will retry once; collect a report if the remote port stays unavailable."};
    value_map_put_repair_action(obj, full);
    EXPECT_EQ(obj.dump(),
              R"({"repair_action":{"command":"kestovarn doctor --json --report","id":"retry_remote_handoff",)"
              R"("interactive":false,"kind":"proxy_session_retry","label":"Retry remote handoff",)"
              R"("message":"The daemon will retry once; collect a report if the remote port stays unavailable.",)"
              R"("requires_elevation":false,"retry_after_ms":1000}})");

    const RepairAction bare{"use_emergency_external_ssh", "Use explicit external SSH compatibility",
                            "emergency_compat", std::nullopt, true, true, std::nullopt, std::nullopt};
    nlohmann::ordered_json text = nlohmann::ordered_json::object();
    value_map_put_repair_action(text, std::optional(bare));
    EXPECT_EQ(text.dump(),
              R"({"repair_action":{"id":"use_emergency_external_ssh","interactive":true,"kind":"emergency_compat",)"
              R"("label":"Use explicit external SSH compatibility","requires_elevation":true}})");
}

}  // namespace
}  // namespace kestovarn::daemon
