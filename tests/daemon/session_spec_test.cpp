// The proxy session spec readers on both paths, the writers of the stored parts, and the
// rebuilding of a spec from a stored session record.
#include <gtest/gtest.h>

#include "daemon/session_spec.hpp"

namespace kestovarn::daemon {
namespace {

using nlohmann::json;

json minimal() {
    return json{{"target", "devbox"},
                {"local_proxy", "http://127.0.0.1:18080"},
                {"remote_bind", "127.0.0.1"},
                {"remote_port_policy", {{"preferred", 18080}, {"auto_pick", true}}},
                {"connect_mode", "auto"},
                {"apply_policy", json::object()}};
}

std::string read_error(const json& value, bool text) {
    try {
        if (text) {
            const auto dumped = value.dump();
            common::json::TextReader reader(dumped);
            ProxySessionSpec::deserialize(reader);
        } else {
            ProxySessionSpec::from_value(value);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ProxySessionSpecReader, DefaultsAndBothPaths) {
    auto spec = ProxySessionSpec::from_value(minimal());
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->remote_port_policy.range_size, 20);
    EXPECT_EQ(spec->apply_policy, ApplyPolicy{});
    EXPECT_FALSE(spec->ssh);
    const auto text = minimal().dump();
    common::json::TextReader reader(text);
    EXPECT_EQ(ProxySessionSpec::deserialize(reader), spec);
    EXPECT_FALSE(ProxySessionSpec::from_value(nullptr));
    auto object_mode = minimal();
    object_mode["connect_mode"] = json{{"reverse-link", nullptr}};
    EXPECT_EQ(ProxySessionSpec::from_value(object_mode)->connect_mode, records::ConnectMode::ReverseLink);
}

TEST(ProxySessionSpecReader, Refusals) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"no target", [](json& v) { v.erase("target"); }, "missing field `target`"},
        {"first missing in order",
         [](json& v) {
             v.erase("apply_policy");
             v.erase("local_proxy");
         },
         "missing field `local_proxy`"},
        {"apply policy required", [](json& v) { v.erase("apply_policy"); }, "missing field `apply_policy`"},
        {"bind with port", [](json& v) { v["remote_bind"] = "127.0.0.1:80"; }, "invalid IP address syntax"},
        {"paths as string", [](json& v) { v["workspace_paths"] = "/w"; }, "invalid type"},
        {"null paths", [](json& v) { v["workspace_paths"] = nullptr; }, "invalid type"},
        {"connect mode alias", [](json& v) { v["connect_mode"] = "reverse_link"; }, "unknown variant"},
        {"port as text", [](json& v) { v["remote_port_policy"]["preferred"] = "80"; }, "invalid type"},
        {"port too large", [](json& v) { v["remote_port_policy"]["preferred"] = 70000; }, "invalid value"},
        {"policy without auto_pick", [](json& v) { v["remote_port_policy"].erase("auto_pick"); },
         "missing field `auto_pick`"},
        {"apply null key", [](json& v) { v["apply_policy"]["git"] = nullptr; }, "invalid type"},
    };
    for (const auto& c : cases) {
        auto value = minimal();
        c.change(value);
        for (bool text : {false, true})
            EXPECT_NE(read_error(value, text).find(c.error), std::string::npos)
                << c.name << (text ? " (text)" : " (value)") << ": " << read_error(value, text);
    }
    // A key given twice is refused even with equal values (text path).
    const std::string twice =
        R"({"target":"a","target":"a","local_proxy":"p","remote_bind":"::1","remote_port_policy":[1,true],"connect_mode":"auto","apply_policy":{}})";
    common::json::TextReader reader(twice);
    try {
        ProxySessionSpec::deserialize(reader);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate field `target`"), std::string::npos) << e.what();
    }
    // Positional form: nine elements needed.
    EXPECT_NE(read_error(json::array({"a", nullptr, nullptr, json::array(), "p"}), false).find("invalid length 5"),
              std::string::npos);
}

TEST(ProxySessionSpecWriters, StoredPartsAndRebuild) {
    SshTargetSpec ssh;
    EXPECT_EQ(serialize_ssh_target_value(ssh), json::object());
    ssh.user = "kvn";
    ssh.port = 2222;
    ssh.identity = {"/k/id"};
    ssh.accept_new = true;
    auto written = serialize_ssh_target_value(ssh);
    EXPECT_EQ(written, (json{{"user", "kvn"}, {"port", 2222}, {"identity", {"/k/id"}}, {"accept_new", true}}));
    EXPECT_EQ(deserialize_ssh_target_spec(written), ssh);
    EXPECT_EQ(serialize_apply_policy_value(ApplyPolicy{}).size(), 12u);

    ProxySessionRecord record;
    record.target = "devbox";
    record.local_proxy = "http://127.0.0.1:1";
    record.remote_bind = "::1";
    record.remote_port = 18090;
    record.ssh = written;
    ApplyPolicy policy;
    policy.git = false;
    record.apply_policy = serialize_apply_policy_value(policy);
    auto spec = ProxySessionSpec::from_session_record(record);
    EXPECT_EQ(spec.connect_mode, records::ConnectMode::ReverseLink);
    EXPECT_EQ(spec.remote_port_policy, (RemotePortPolicy{18090, true, 20}));
    EXPECT_EQ(spec.ssh, ssh);
    EXPECT_FALSE(spec.apply_policy.git);
    record.remote_bind = "::1:18090";
    EXPECT_THROW(ProxySessionSpec::from_session_record(record), std::exception);
}

}  // namespace
}  // namespace kestovarn::daemon
