// The lifecycle model, the workflow runner with a recording executor, and the local
// executor against real processes and files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "deploy/local_executor.hpp"
#include "deploy/workflow.hpp"
#include "ssh/ssh_test_support.hpp"

namespace {

using namespace kestovarn;
using namespace kestovarn::deploy;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;
namespace fs = std::filesystem;

LifecycleTarget remote_target() {
    LifecycleTarget t;
    t.id = "box";
    t.service_name = "kestovarn-helper";
    t.is_remote_peer = true;
    t.platform = LifecyclePlatform::linux_;
    t.scope = LifecycleScope::managed;
    t.service_manager = ServiceManager::nohup_supervisor;
    return t;
}

TEST(LifecycleStatus, ConstructorFailureAndWriter) {
    auto s = LifecycleStatus::make(remote_target(), LifecycleOperation::install, LifecyclePhase::healthy);
    EXPECT_EQ(s.state, "healthy");
    auto j = write_lifecycle_status(s);
    EXPECT_EQ(j.dump(), nlohmann::json({{"operation", "install"},
                                        {"phase", "healthy"},
                                        {"platform", "linux"},
                                        {"provider", "nohup_supervisor"},
                                        {"recovery_attempts", 0},
                                        {"role", "remote_peer"},
                                        {"scope", "managed"},
                                        {"service_manager", "nohup_supervisor"},
                                        {"service_name", "kestovarn-helper"},
                                        {"state", "healthy"},
                                        {"target", "box"},
                                        {"updated_at_unix", s.updated_at_unix}})
                            .dump());
    EXPECT_GT(s.updated_at_unix, 1700000000u);

    StepFailure f{"install_service_failed", "denied", 2, "run_command", LifecyclePhase::install_service};
    mark_lifecycle_failed(s, f);
    s.health_probe = nlohmann::json{{"auth_token", "t"}, {"port", 1}};
    s.dependencies.push_back({"sshd", "required", "ok", std::nullopt, std::nullopt,
                              nlohmann::json{{"id", "x"}, {"secret", "s"}}});
    j = write_lifecycle_status(s);
    EXPECT_EQ(j["state"], "failed");
    EXPECT_EQ(j["phase"], "failed");
    EXPECT_EQ(j["blocker"], "install_service_failed");
    EXPECT_EQ(j["last_error"], "denied");
    EXPECT_EQ(j["health_probe"], nlohmann::json({{"auth_token", "<redacted>"}, {"port", 1}}));
    EXPECT_EQ(j["dependencies"][0].dump(),
              R"({"classification":"required","name":"sshd","repair_action":{"id":"x","secret":"<redacted>"},"state":"ok"})");
    EXPECT_FALSE(j.contains("artifacts"));

    auto local = remote_target();
    local.is_remote_peer = false;
    local.scope = LifecycleScope::system;
    local.service_manager = ServiceManager::systemd_system;
    auto l = write_lifecycle_status(LifecycleStatus::make(local, LifecycleOperation::status, LifecyclePhase::prepare));
    EXPECT_EQ(l["role"], "local_daemon");
    EXPECT_EQ(l["provider"], "systemd_system");
    EXPECT_EQ(l["scope"], "system");
}

TEST(LifecycleStatus, FailureFromCommandOutput) {
    auto f = StepFailure::from_command_output(LifecyclePhase::install_service, "run_command", {"boom\n", "  \t\n", 3});
    EXPECT_EQ(f.message, "boom");
    EXPECT_EQ(f.exit_status, 3);
    EXPECT_EQ(f.blocker, "install_service_failed");
}

// Answers each step from a script of results and records what it was asked.
class RecordingExecutor final : public LifecycleExecutor {
public:
    std::vector<std::string> calls;
    std::vector<LifecycleCommandOutput> outputs;  // for run_command, in order
    bool fail_writes = false;

    asio::awaitable<LifecycleCommandOutput> run_command(std::string command, std::optional<std::string>) override {
        calls.push_back("run " + command);
        auto out = outputs.empty() ? LifecycleCommandOutput{} : outputs.front();
        if (!outputs.empty()) outputs.erase(outputs.begin());
        co_return out;
    }
    asio::awaitable<void> write_artifact(std::string target, std::string contents) override {
        calls.push_back("write " + target + " " + contents);
        if (fail_writes) throw common::Error("disk full");
        co_return;
    }
    asio::awaitable<std::string> read_artifact(std::string target) override {
        calls.push_back("read " + target);
        co_return "artifact";
    }
};

struct Ran {
    std::optional<WorkflowOutcome> outcome;
    std::string error;
    std::vector<WorkflowEvent> events;
};

Ran run(RecordingExecutor& ex, LifecycleWorkflow w) {
    auto task = [](RecordingExecutor& e, LifecycleWorkflow wf) -> asio::awaitable<Ran> {
        Ran r;
        WorkflowEventSink sink;
        const auto target = remote_target();
        try {
            r.outcome = co_await run_workflow(e, target, std::move(wf), sink);
        } catch (const std::exception& err) {
            r.error = common::error_line(err);
        }
        r.events = sink.events();
        co_return r;
    };
    return run_awaitable(task(ex, std::move(w)));
}

std::vector<std::string> messages(const std::vector<WorkflowEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
}

TEST(Runner, EmptyAndSuccessfulRuns) {
    RecordingExecutor ex;
    auto empty = run(ex, {});
    ASSERT_TRUE(empty.outcome);
    EXPECT_EQ(messages(empty.events),
              (std::vector<std::string>{"preparing lifecycle operation", "lifecycle operation completed"}));
    EXPECT_EQ(empty.outcome->statuses.size(), 2u);
    EXPECT_TRUE(empty.outcome->steps.empty());

    LifecycleWorkflow w{{{step::Noop{}, LifecyclePhase::dependency_check},
                         {step::ReadArtifact{"cat x"}, LifecyclePhase::inspect_descriptor},
                         {step::RunCommand{"install", std::nullopt}, LifecyclePhase::install_service}},
                        LifecycleOperation::install};
    auto ok = run(ex, std::move(w));
    ASSERT_TRUE(ok.outcome) << ok.error;
    EXPECT_EQ(messages(ok.events),
              (std::vector<std::string>{"preparing lifecycle operation", "lifecycle phase dependency_check completed",
                                        "lifecycle phase inspect_descriptor completed",
                                        "lifecycle phase install_service completed", "lifecycle operation completed"}));
    EXPECT_EQ(ok.outcome->statuses.size(), 5u);
    EXPECT_EQ(ok.outcome->status.phase, LifecyclePhase::healthy);
    EXPECT_EQ(ok.outcome->status_json["state"], "healthy");
    EXPECT_EQ(ex.calls, (std::vector<std::string>{"read cat x", "run install"}));
    EXPECT_EQ(ok.events.size(), ok.outcome->events.size());
}

TEST(Runner, FailuresStopTheRunAndAreReportedTwice) {
    struct Case {
        LifecycleStep step;
        LifecyclePhase phase;
        std::vector<LifecycleCommandOutput> outputs;
        bool fail_writes;
        std::string error;
        std::string event;
        std::string blocker;
    };
    const Case cases[] = {
        {step::RunCommand{"x", std::nullopt}, LifecyclePhase::install_service, {{"", "  denied \n", 2}}, false,
         "lifecycle phase install_service failed with status 2: denied",
         "lifecycle phase install_service action run_command failed", "install_service_failed"},
        {step::WriteArtifact{"t", "c", ArtifactKind::health_json}, LifecyclePhase::record, {}, true,
         "lifecycle phase record action write_artifact failed: disk full",
         "lifecycle phase record action write_artifact failed", "record_failed"},
        {step::StageBinary{"/a", "/b"}, LifecyclePhase::stage_binary, {}, false,
         "lifecycle phase stage_binary action stage_binary failed: binary staging from /a to /b is not supported by "
         "this executor",
         "lifecycle phase stage_binary action stage_binary failed", "stage_binary_failed"},
        {step::ServiceControl{"kestovarn-helper", ServiceControlAction::install}, LifecyclePhase::install_service, {},
         false,
         "lifecycle phase install_service action service_control failed: service control install for "
         "kestovarn-helper is not supported by this executor",
         "lifecycle phase install_service action service_control failed", "install_service_failed"},
    };
    for (const auto& c : cases) {
        RecordingExecutor ex;
        ex.outputs = c.outputs;
        ex.fail_writes = c.fail_writes;
        LifecycleWorkflow w{{{c.step, c.phase}, {step::RunCommand{"never", std::nullopt}, LifecyclePhase::record}},
                            LifecycleOperation::install};
        auto r = run(ex, std::move(w));
        EXPECT_FALSE(r.outcome);
        EXPECT_EQ(r.error, c.error);
        ASSERT_EQ(r.events.size(), 2u);
        EXPECT_EQ(r.events[1].message, c.event);
        EXPECT_EQ(r.events[1].status.state, "failed");
        EXPECT_EQ(r.events[1].status.blocker, c.blocker);
        for (const auto& call : ex.calls) EXPECT_NE(call, "run never");
    }
}

TEST(Runner, LocalServiceStepTables) {
    const auto stop = service_lifecycle_workflow(LifecycleOperation::stop, "/a", "/b");
    ASSERT_EQ(stop.steps.size(), 2u);
    EXPECT_EQ(stop.steps[1].phase, LifecyclePhase::repairing);
    const auto install = service_lifecycle_workflow(LifecycleOperation::repair, "/a", "/b");
    ASSERT_EQ(install.steps.size(), 3u);
    EXPECT_EQ(std::get<step::StageBinary>(install.steps[1].step).destination, "/b");
    EXPECT_EQ(std::get<step::ServiceControl>(install.steps[2].step).service, "kestovarn");
    EXPECT_EQ(service_lifecycle_workflow(LifecycleOperation::status, "", "").steps[1].phase,
              LifecyclePhase::health_probe);
}

// ---- the local executor ------------------------------------------------------------

LifecycleCommandOutput local_run(std::string command, std::optional<std::string> input = std::nullopt) {
    auto task = [](std::string c, std::optional<std::string> i) -> asio::awaitable<LifecycleCommandOutput> {
        LocalExecutor ex;
        co_return co_await ex.run_command(std::move(c), std::move(i));
    };
    return run_awaitable(task(std::move(command), std::move(input)));
}

void local_write(std::string path, std::string contents) {
    auto task = [](std::string p, std::string c) -> asio::awaitable<void> {
        LocalExecutor ex;
        co_await ex.write_artifact(std::move(p), std::move(c));
    };
    run_awaitable(task(std::move(path), std::move(contents)));
}

TEST(LocalExecutor, Commands) {
    EXPECT_EQ(error_of([] { local_run("touch /tmp/never", std::string("x")); }),
              "LocalExecutor does not support stdin for shell commands yet");
    auto seven = local_run("exit 7");
    EXPECT_EQ(seven.status, 7);
    EXPECT_TRUE(seven.stdout_text.empty());
    EXPECT_EQ(local_run("kill -9 $$").status, 1);
    auto out = local_run("printf 'a\\377b'; echo err >&2; read x || echo eof");
    EXPECT_EQ(out.stdout_text, "a\xEF\xBF\xBD" "beof\n");
    EXPECT_EQ(out.stderr_text, "err\n");
}

TEST(LocalExecutor, AtomicWrites) {
    kvn_test::TempDir tmp;
    EXPECT_EQ(local_artifact_temp_path("/d/config.toml"), fs::path("/d/config.toml.tmp"));
    EXPECT_EQ(local_artifact_temp_path("/d/README"), fs::path("/d/README.file.tmp"));
    EXPECT_EQ(local_artifact_temp_path("/d/.profile"), fs::path("/d/.profile.file.tmp"));
    EXPECT_EQ(local_artifact_temp_path("/d/a.tar.gz"), fs::path("/d/a.tar.gz.tmp"));

    const auto target = tmp / "new" / "dir" / "config.toml";
    local_write(target.string(), "one");
    local_write(target.string(), "two");
    EXPECT_EQ(kvn_test::read_file(target), "two");
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the temporary name is not followed.
    const auto victim = tmp / "victim";
    kvn_test::write_file(victim, "keep");
    fs::create_symlink(victim, tmp / "new" / "dir" / "health.json.tmp");
    EXPECT_NE(error_of([&] { local_write((tmp / "new" / "dir" / "health.json").string(), "x"); }).find("failed to write "),
              std::string::npos);
    EXPECT_EQ(kvn_test::read_file(victim), "keep");

    kvn_test::write_file(tmp / "file", "");
    EXPECT_EQ(error_of([&] { local_write((tmp / "file" / "sub" / "x").string(), "x"); })
                  .rfind("failed to create " + (tmp / "file" / "sub").string(), 0),
              0u);
}

}  // namespace
