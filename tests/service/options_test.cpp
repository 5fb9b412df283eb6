#include "service/options.hpp"

#include <gtest/gtest.h>

namespace kestovarn::service {
namespace {

using nlohmann::json;

json show_report(std::string out, std::string err = {}, bool ok = true) {
    return {{"ok", ok}, {"stdout", std::move(out)}, {"stderr", std::move(err)}};
}

TEST(SystemctlProperties, TrimsKeysAndValuesAndKeepsTheLastValue) {
    auto pairs = parse_systemctl_properties("  ActiveState = active \r\nno equals here\nLoadState=a=b\nLoadState=loaded");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"ActiveState", "active"}));
    EXPECT_EQ(pairs[1].second, "a=b");
    auto probe = scope_probe_from_report(SystemdScope::user, {"show"}, show_report("LoadState=x\nLoadState=loaded\n"));
    EXPECT_EQ(probe.details["load_state"], "loaded");
    EXPECT_EQ(probe.details["active_state"], nullptr);
}

TEST(ScopeProbe, ReadsExistenceHealthAndPermissionFromShowOutput) {
    struct Case {
        const char* name;
        json report;
        bool exists, healthy, accessible, denied;
        ScopeProbeState state;
    };
    const Case cases[] = {
        {"active", show_report("LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n"), true, true, true, false,
         ScopeProbeState::healthy},
        {"not-found load but enabled file",
         show_report("LoadState=not-found\nActiveState=inactive\nUnitFileState=enabled\n"), true, false, true, false,
         ScopeProbeState::present},
        {"activating is not healthy", show_report("LoadState=loaded\nActiveState=activating\n"), true, false, true, false,
         ScopeProbeState::present},
        {"missing", show_report("LoadState=not-found\nActiveState=inactive\nUnitFileState=\n"), false, false, true, false,
         ScopeProbeState::missing},
        {"refused", show_report("", "Failed to connect to bus: Access denied", false), false, false, false, true,
         ScopeProbeState::permission_denied},
        {"no systemctl", json{{"ok", false}, {"error", "failed to run systemctl"}}, false, false, false, false,
         ScopeProbeState::unknown},
    };
    for (const auto& c : cases) {
        auto p = scope_probe_from_report(SystemdScope::system, {"show"}, c.report);
        EXPECT_EQ(p.exists, c.exists) << c.name;
        EXPECT_EQ(p.healthy, c.healthy) << c.name;
        EXPECT_EQ(p.accessible, c.accessible) << c.name;
        EXPECT_EQ(p.permission_denied, c.denied) << c.name;
        EXPECT_EQ(p.state, c.state) << c.name;
        EXPECT_EQ(p.details["program"], "systemctl") << c.name;
        EXPECT_EQ(p.details["capture"], c.report) << c.name;
    }
}

ScopeProbe probe(SystemdScope scope, bool exists, bool healthy) {
    ScopeProbe p;
    p.scope = scope;
    p.exists = exists;
    p.healthy = healthy;
    return p;
}

TEST(InstallTarget, SelectsByRequestExistingUnitsAndPrivilege) {
    struct Case {
        const char* name;
        ServiceScope requested;
        bool system_exists, system_healthy, user_exists, user_healthy, privileged;
        SystemdScope selected;
        NextAction next;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing, root", ServiceScope::auto_, false, false, false, false, true, SystemdScope::system, NextAction::install,
         "no persistent service was found; selected System as the install target"},
        {"nothing, user", ServiceScope::auto_, false, false, false, false, false, SystemdScope::user, NextAction::install,
         "no persistent service was found; selected User as the install target"},
        {"inactive system beats healthy user", ServiceScope::auto_, true, false, true, true, false, SystemdScope::system,
         NextAction::start_or_repair, "selected existing System service for repair or restart"},
        {"healthy user", ServiceScope::auto_, false, false, true, true, true, SystemdScope::user, NextAction::reuse,
         "selected existing healthy User service"},
        {"user asked while only system exists", ServiceScope::user, true, true, false, false, true, SystemdScope::user,
         NextAction::install, "user scope was requested explicitly"},
        {"system asked", ServiceScope::system, false, false, true, true, false, SystemdScope::system, NextAction::install,
         "system scope was requested explicitly"},
    };
    for (const auto& c : cases) {
        auto s = select_install_target(c.requested,
                                       {probe(SystemdScope::system, c.system_exists, c.system_healthy),
                                        probe(SystemdScope::user, c.user_exists, c.user_healthy)},
                                       c.privileged);
        EXPECT_EQ(s.selected_scope, c.selected) << c.name;
        EXPECT_EQ(s.next_action, c.next) << c.name;
        EXPECT_EQ(s.selected_reason, c.reason) << c.name;
        EXPECT_EQ(s.probe_chain.size(), 2u) << c.name;
        EXPECT_EQ(s.fallback_chain.size(), c.requested == ServiceScope::auto_ ? 2u : 1u) << c.name;
    }
}

}  // namespace
}  // namespace kestovarn::service
