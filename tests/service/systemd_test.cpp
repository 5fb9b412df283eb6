#include "service/systemd.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/systemd_fixture.hpp"

namespace kestovarn::service {
namespace {

using nlohmann::json;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

SystemdDbusRequest request(SystemdOperation op, SystemdScope scope = SystemdScope::user,
                           std::optional<std::string> unit = std::string(unit_name)) {
    return {op, scope, std::move(unit), std::nullopt, std::nullopt};
}

// One stand-in on a session bus and one (with logind) on a system bus.
class SystemdBackend : public ::testing::Test {
protected:
    void SetUp() override {
        session_.emplace(dir_.path(), "session");
        system_.emplace(dir_.path(), "system");
        std::filesystem::create_directories(dir_ / "units");
        std::ofstream(dir_ / "units/kestovarn.service") << "[Service]\nExecStart=/bin/true\n";
        user_manager_.emplace(dir_.path(), *session_, "user", std::vector<std::string>{"--unit-dir", dir_ / "units"});
        system_manager_.emplace(dir_.path(), *system_, "system",
                                std::vector<std::string>{"--logind", "--fail", "StartUnit=AccessDenied"});
        session_env_.emplace("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str());
        system_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_->address().c_str());
    }

    test::TempDir dir_;
    std::optional<test::PrivateBus> session_, system_;
    std::optional<test::SystemdStandin> user_manager_, system_manager_;
    std::optional<ScopedEnv> session_env_, system_env_;
};

TEST_F(SystemdBackend, SendsEachOperationAsOneCallWithItsBody) {
    auto reload = systemd_dbus_operation(request(SystemdOperation::reload, SystemdScope::user, std::nullopt));
    EXPECT_EQ(reload.details->at("unit"), nullptr);
    EXPECT_EQ(reload.details->at("bus"), "session");
    auto start = request(SystemdOperation::start);
    systemd_dbus_operation(start);
    start.mode = "fail";
    systemd_dbus_operation(start);
    systemd_dbus_operation(request(SystemdOperation::enable));
    systemd_dbus_operation(request(SystemdOperation::disable));
    auto status = systemd_dbus_operation(request(SystemdOperation::status));
    EXPECT_TRUE(status.ok);
    const auto calls = user_manager_->calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], (json{{"method", "Reload"}, {"args", json::array()}}));
    EXPECT_EQ(calls[1]["args"], (json{"kestovarn.service", "replace"}));
    EXPECT_EQ(calls[2]["args"], (json{"kestovarn.service", "fail"}));
    EXPECT_EQ(calls[3], (json{{"method", "EnableUnitFiles"}, {"args", {{"kestovarn.service"}, false, true}}}));
    EXPECT_EQ(calls[4], (json{{"method", "DisableUnitFiles"}, {"args", {{"kestovarn.service"}, false}}}));
    EXPECT_EQ(calls[5]["method"], "GetUnit");
}

TEST_F(SystemdBackend, ReportSaysTheCallWentThroughDbus) {
    auto report = systemd_dbus_operation(request(SystemdOperation::start)).to_json();
    EXPECT_EQ(report["external_action"], (json{{"class", "required_provider"},
                                               {"execution_backend", "dbus"},
                                               {"fallback_used", false},
                                               {"reason", "run StartUnit through systemd/logind D-Bus"}}));
    EXPECT_EQ(report.size(), 8u) << report.dump();  // the seven keys and details
    EXPECT_FALSE(report.contains("status"));
    auto linger = request(SystemdOperation::set_user_linger);
    linger.user_linger_uid = 1000;
    auto linger_report = systemd_dbus_operation(linger).to_json();
    EXPECT_EQ(linger_report["status"], "linger_enabled");
    EXPECT_EQ(linger_report["details"]["bus"], "system");
    EXPECT_EQ(linger_report["details"]["scope"], "user");
    EXPECT_EQ(linger_report["details"]["user_linger_uid"], 1000);
    EXPECT_EQ(system_manager_->calls().back(), (json{{"method", "SetUserLinger"}, {"args", {1000, true, false}}}));
}

TEST_F(SystemdBackend, FailuresNameTheStepAndCarryTheDbusError) {
    struct Case {
        const char* name;
        SystemdDbusRequest request;
        const char* message;
        const char* cause;  // part of the cause, or empty
    };
    auto no_uid = request(SystemdOperation::set_user_linger);
    const Case cases[] = {
        {"refused start", request(SystemdOperation::start, SystemdScope::system),
         "failed to call StartUnit for kestovarn.service", "org.freedesktop.DBus.Error.AccessDenied"},
        {"unit not loaded", request(SystemdOperation::status, SystemdScope::user, std::string("other.service")),
         "failed to query other.service through D-Bus", "org.freedesktop.systemd1.NoSuchUnit"},
        {"no unit", request(SystemdOperation::enable, SystemdScope::user, std::nullopt), "enable requires unit", ""},
        {"no uid", no_uid, "SetUserLinger requires a uid", ""},
    };
    for (const auto& c : cases) {
        try {
            systemd_dbus_operation(c.request);
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
            if (*c.cause) {
                try {
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << c.name << ": no cause";
                } catch (const std::exception& cause) {
                    EXPECT_NE(std::string(cause.what()).find(c.cause), std::string::npos) << cause.what();
                }
            }
        }
    }
}

TEST_F(SystemdBackend, ConnectFailureComesBeforeTheInputCheck) {
    ScopedEnv empty("DBUS_SESSION_BUS_ADDRESS", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "nowhere").c_str());
    try {
        systemd_dbus_operation(request(SystemdOperation::start, SystemdScope::user, std::nullopt));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed to connect to user/session D-Bus");
    }
    ScopedEnv no_system("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "none.sock")).c_str());
    try {
        systemd_dbus_operation(request(SystemdOperation::set_user_linger));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed to connect to system D-Bus for logind");
    }
}

TEST(SessionBusAddress, FollowsTheEnvironmentInOrder) {
    {
        ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", nullptr);
        ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(session_bus_address(), "unix:path=/run/user/1000/bus");
    }
    {
        ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", nullptr);
        ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(session_bus_address(), "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus");
    }
    ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_EQ(session_bus_address(), "");
}

// A variable that is not valid text is passed over as if it were unset.
TEST(SessionBusAddress, SkipsVariablesThatAreNotText) {
    const std::string own_runtime = "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
    struct Case {
        const char* address;
        const char* runtime;
        std::string expected;
    };
    const Case cases[] = {
        {"unix:path=/tmp/\xff/bus", "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"unix:path=/tmp/\xc3/bus", nullptr, own_runtime},
        {"unix:path=/tmp/\xff/bus", "/run/\xfe", own_runtime},
        {nullptr, "/run/\xc3\x28", own_runtime},
        {"unix:path=/tmp/\xc3\xa9/bus", "/run/\xff", "unix:path=/tmp/\xc3\xa9/bus"},
        {nullptr, "/run/\xc3\xa9", "unix:path=/run/\xc3\xa9/bus"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv r("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(session_bus_address(), c.expected) << (c.address ? c.address : "-") << " " << (c.runtime ? c.runtime : "-");
    }
}

TEST_F(SystemdBackend, RunnerFallsBackToSystemctlAfterAFailedCall) {
    // The stand-in refuses StartUnit on the system bus; the real systemctl is the fallback.
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(run_systemd_operation(request(SystemdOperation::start, SystemdScope::system),
                                       {"--no-such-option-for-the-test"}),
                 std::exception);
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: systemd D-Bus StartUnit failed: failed to call StartUnit for kestovarn.service; "
                       "falling back to systemctl\n"),
              std::string::npos)
        << err;
    try {
        run_systemd_operation(request(SystemdOperation::start, SystemdScope::system), {"--no-such-option-for-the-test"});
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("systemctl exited with status "), std::string::npos) << e.what();
    }
    ::testing::internal::CaptureStderr();
    run_systemd_operation(request(SystemdOperation::start), {"--no-such-option-for-the-test"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an answered call runs no systemctl";
}

TEST(DbusPermissionError, RecognisesRefusalsInAnyCase) {
    for (const char* yes : {"Operation Not Permitted", "ACCESS IS DENIED", "Failed: Access denied", "permission denied"})
        EXPECT_TRUE(is_dbus_permission_error(yes)) << yes;
    for (const char* no : {"", "denied", "no such unit"}) EXPECT_FALSE(is_dbus_permission_error(no)) << no;
}

}  // namespace
}  // namespace kestovarn::service
