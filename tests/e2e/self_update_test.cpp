// `daemon update --source` on disposable copies of the built program, never the build
// output: the daemon runs from one copy, the candidate is another with bytes appended (a
// new hash that still runs), and the switch script really runs. The daemon is started by
// hand here, so the test restarts it where a service manager would.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "support/labels.hpp"
#include "support/staging.hpp"
#include "support/systemd_fixture.hpp"
#include "support/temporary_user.hpp"

namespace kestovarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string sha256(const std::string& path) {
    const auto r = run({"sha256sum", path}, 30s);
    return r.out.substr(0, 64);
}

// A runnable copy of the program without its debug sections (each update copies it a few
// times); `tail` appended changes its hash.
std::string program_copy(const std::string& path, const std::string& tail = {}) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(run({"strip", "--strip-debug", "-o", path, KVN_BINARY}, 60s).exit_code, 0);
    if (!tail.empty()) std::ofstream(path, std::ios::app | std::ios::binary) << tail;
    fs::permissions(path, static_cast<fs::perms>(0755));
    return path;
}

// `client`: the program's command line up to its arguments (another user's, a staged copy).
json update(const std::string& home, const std::string& source, std::vector<std::string> client = {KVN_BINARY}) {
    std::vector<std::string> argv = std::move(client);
    argv.insert(argv.end(), {"daemon", "--json", "update", "--source", source});
    const auto r = run(argv, 60s, {}, {{"KESTOVARN_HOME", home}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

json update_job(Daemon& d) {
    const auto jobs = d.control_json({"jobs"});
    for (const auto& job : jobs["jobs"])
        if (job["id"] == "self-update:pending") return job;
    return json();
}

json daemon_record(const std::string& home) {
    return json::parse(read_file(home + "/daemon_state.json"), nullptr, false)["daemon"];
}

// VmHWM of a process, in kB.
long peak_resident_kb(int pid) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto peak = status.find("VmHWM:");
    EXPECT_NE(peak, std::string::npos) << status;
    return peak == std::string::npos ? 0 : std::stol(status.substr(peak + 6));
}

TEST(SelfUpdate, TheSwitchReplacesTheRunningProgramAndTheRestartCompletesTheJob) {
    TempDir dir;
    const auto bin = program_copy(dir / "bin/kestovarn");
    const auto candidate = program_copy(dir / "candidate", "\nkestovarn self-update test candidate\n");
    const auto old_hash = sha256(bin), new_hash = sha256(candidate);
    ASSERT_NE(old_hash, new_hash);
    std::optional<Daemon> d(std::in_place, dir, "su", std::vector<std::string>{}, std::string(), bin);
    ASSERT_TRUE(d->ready()) << d->log();

    const auto reply = update(d->home(), candidate);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["job"]["state"], "waiting_retry");
    EXPECT_EQ(reply["job"]["phase"], "restart_daemon");
    EXPECT_EQ(reply["job"]["progress"], 80);
    EXPECT_EQ(reply["update_state"]["state"], "restart_daemon");
    EXPECT_EQ(reply["update_state"]["staged_hash"], new_hash);
    EXPECT_EQ(reply["update_state"]["staged_version"], "0.1.2");
    EXPECT_EQ(reply["switch"]["service_name"], "kestovarn");
    EXPECT_EQ(reply["switch"]["current_exe"], fs::canonical(bin).string());
    EXPECT_EQ(reply["update_plan"]["staged"]["hash"], new_hash);
    EXPECT_EQ(reply["update_plan"]["staged"]["source"], fs::canonical(candidate).string());
    EXPECT_EQ(reply["update_plan"]["switch"], reply["switch"]);
    EXPECT_EQ(reply["external_action"]["program"], "sh");
    EXPECT_EQ(reply["api_version"], 1);
    const auto staged = reply["update_plan"]["staged"]["staged_path"].get<std::string>();
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(d->home() + "/updates").permissions() & fs::perms::all, fs::perms::owner_all);

    // The file under the running daemon is replaced by rename; the old process goes on.
    ASSERT_TRUE(eventually([&] { return sha256(bin) == new_hash; }, 15s)) << d->log();
    EXPECT_EQ(sha256(reply["switch"]["backup_path"].get<std::string>()), old_hash);
    EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(d->control_json({"status"})["ok"], true);

    EXPECT_EQ(d->control({"shutdown"}).exit_code, 0);
    EXPECT_EQ(d->process().wait(10s), 0);
    fs::remove(d->socket());
    fs::remove(dir / "su.log");
    d.emplace(dir, "su", std::vector<std::string>{}, std::string(), bin);
    ASSERT_TRUE(d->ready()) << d->log();
    const auto job = update_job(*d);
    EXPECT_EQ(job["state"], "healthy") << job.dump(2);
    EXPECT_EQ(job["phase"], "healthy");
    EXPECT_EQ(job["progress"], 100);
    const auto record = daemon_record(d->home());
    EXPECT_EQ(record["update_state"], "healthy");
    EXPECT_EQ(record["health"], "healthy");
    EXPECT_EQ(record["update"]["message"], "daemon restarted after staged update");
    EXPECT_EQ(record["update"]["staged_hash"], new_hash);
    EXPECT_EQ(d->control({"shutdown"}).exit_code, 0);
}

TEST(SelfUpdate, CandidatesThatCannotServeAreRefusedAndRecordedAsFailed) {
    TempDir dir;
    // A copy: a candidate accepted by mistake would be switched in over the daemon's program.
    Daemon d(dir, "bad", {}, {}, program_copy(dir / "bin/kestovarn"));
    ASSERT_TRUE(d.ready()) << d.log();
    const long start_peak_kb = peak_resident_kb(d.process().pid());
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(dir / name, static_cast<fs::perms>(0755));
        return dir / name;
    };
    fs::create_directory(dir / "a-dir");
    const auto plain = script("plain", "echo 'kestovarn 0.1.3'");
    fs::permissions(plain, static_cast<fs::perms>(0644));
    const auto oversized = script("oversized", "echo 'kestovarn 0.1.3'");
    fs::resize_file(oversized, 1536ull * 1024 * 1024 + 1);  // sparse
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0755), 0);
    std::ofstream(dir / "notes.txt") << "not a program\n";
    fs::create_symlink(dir / "notes.txt", dir / "to-text");
    const auto child_file = dir / "hangs.child";
    const auto real = [](const std::string& path) { return fs::canonical(path).string(); };
    struct Case {
        std::string source;
        std::string last_error;
    };
    const Case cases[] = {
        {script("exit2", "echo 'unknown flag' >&2; exit 2"),
         "staged update candidate --version failed with status Some(2): unknown flag"},
        {script("silent", "exit 0"), "staged update candidate returned empty --version output"},
        {dir / "a-dir", "update source " + real(dir / "a-dir") + " is not a file"},
        {dir / "fifo", "update source " + real(dir / "fifo") + " is not a file"},
        {plain, "update source " + real(plain) + " is not executable"},
        {dir / "to-text", "update source " + real(dir / "notes.txt") + " is not executable"},
        {oversized, "update source " + real(oversized) + " is larger than 1610612736 bytes"},
        {script("floods", "head -c 500000000 /dev/zero"),
         "failed to run staged update candidate " + real(dir / "floods") +
             ": printed more than 65536 bytes on standard output"},
        {script("hangs", "sleep 600 &\necho $! > " + child_file + "\nwait"),
         "failed to run staged update candidate " + real(dir / "hangs") + ": did not exit within 10000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto reply = update(d.home(), c.source);
        EXPECT_EQ(reply["ok"], false) << reply.dump(2);
        EXPECT_EQ(reply["job"]["state"], "failed");
        EXPECT_EQ(reply["job"]["blocker"], "update_stage_failed");
        EXPECT_EQ(reply["job"]["last_error"], c.last_error);
        EXPECT_EQ(reply["job"]["next_action"], "pass a readable kestovarn binary with --source");
        EXPECT_EQ(reply["update_state"]["state"], "failed");
        EXPECT_FALSE(reply.contains("switch"));
        EXPECT_EQ(daemon_record(d.home())["health"], "degraded");
    }
    EXPECT_TRUE(fs::is_empty(d.home() + "/updates"));
    // The hanging candidate's child ended with it; the flood was not kept.
    const auto child = std::stoi(read_file(child_file));
    EXPECT_TRUE(eventually([&] {
        const auto stat = read_file("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }, 15s)) << child;
    // A kept flood (500 MB) would raise the daemon's peak far past what it had after start
    // (which a sanitized build makes large).
    EXPECT_LT(peak_resident_kb(d.process().pid()), start_peak_kb + 200L * 1024) << "peak resident kB";
    // Without a source the request is answered, blocked, and nothing is staged.
    const auto r = run({KVN_BINARY, "daemon", "--json", "update"}, 30s, {}, {{"KESTOVARN_HOME", d.home()}});
    const auto blocked = json::parse(r.out);
    EXPECT_EQ(blocked["job"]["blocker"], "missing_update_source");
    EXPECT_EQ(blocked["job"]["last_error"], "daemon update requires --source in v0.3 staged mode");
    EXPECT_EQ(blocked["update_state"]["state"], "blocked");
    const auto events = json::parse(
        run({KVN_BINARY, "events", "--job", "self-update:pending", "--endpoint", d.endpoint(), "--json"}, 30s).out);
    EXPECT_EQ(events["events"].front()["message"], "daemon self-update requested");
    EXPECT_EQ(events["events"].back()["message"], "daemon self-update missing source");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// The daemon of an unprivileged user whose program lies in a directory it cannot write:
// the switch cannot replace the program, the old one keeps running, and the next start
// finds the old hash and fails the job.
KVN_CASE_LABELS(SelfUpdate, ASwitchThatCouldNotReplaceTheProgramEndsFailedAtTheNextStart, "root");
TEST(SelfUpdate, ASwitchThatCouldNotReplaceTheProgramEndsFailedAtTheNextStart) {
    KVN_NEEDS_ROOT("to add a user");
    const TemporaryUser other_user("upd");
    const std::string& user = other_user.name();
    Staging dir;
    const std::vector<std::string> client = {"runuser", "-u", user, "--", dir.program()};
    const auto bin = program_copy(dir / "bin/kestovarn");
    fs::permissions(dir / "bin", static_cast<fs::perms>(0755));
    const auto candidate = program_copy(dir / "candidate", "\nread-only switch candidate\n");
    const auto old_hash = sha256(bin);
    const auto home = dir / "home";
    fs::create_directories(home);
    ASSERT_EQ(run({"chown", user, home}, 30s).exit_code, 0);
    const auto endpoint = "unix://" + home + "/control.sock";
    auto start = [&](const std::string& log) {
        return Process({"runuser", "-u", user, "--", bin, "node", "daemon", "--control", endpoint, "--name", "ro"}, log,
                       {{"KESTOVARN_HOME", home}});
    };
    auto control = [&](const std::string& cmd) {
        auto argv = client;
        argv.insert(argv.end(), {"node", "control", "--endpoint", endpoint, cmd});
        return run(argv, 30s, {}, {{"KESTOVARN_HOME", home}});
    };
    auto daemon = start(dir / "ro-1.log");
    ASSERT_TRUE(wait_for_path(home + "/control.sock")) << read_file(dir / "ro-1.log");
    ASSERT_TRUE(eventually([&] { return control("status").exit_code == 0; }, 15s));

    const auto reply = update(home, candidate, client);
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    const auto backup = reply["switch"]["backup_path"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return fs::exists(backup); }, 15s));
    std::this_thread::sleep_for(1500ms);  // the script's failed copy, then its exit
    EXPECT_EQ(sha256(bin), old_hash);
    for (const auto& entry : fs::directory_iterator(dir / "bin")) EXPECT_EQ(entry.path(), bin);
    EXPECT_EQ(control("status").exit_code, 0);  // still the old daemon, still serving

    EXPECT_EQ(control("shutdown").exit_code, 0);
    EXPECT_EQ(daemon.wait(10s), 0);
    daemon = start(dir / "ro-2.log");
    // The control socket answers before the start is recorded; the log line comes after.
    const auto started = [&] { return read_file(dir / "ro-2.log").find("node daemon started") != std::string::npos; };
    ASSERT_TRUE(eventually(started, 15s)) << read_file(dir / "ro-2.log");
    json job;
    const auto jobs = json::parse(control("jobs").out);
    for (const auto& j : jobs["jobs"])
        if (j["id"] == "self-update:pending") job = j;
    EXPECT_EQ(job["state"], "failed") << job.dump(2);
    EXPECT_EQ(job["blocker"], "update_switch_failed");
    EXPECT_EQ(job["last_error"], "daemon restarted without the staged binary");
    const auto record = daemon_record(home);
    EXPECT_EQ(record["update_state"], "failed");
    EXPECT_EQ(record["health"], "degraded");
    EXPECT_EQ(record["update"]["state"], "failed");
    EXPECT_EQ(control("shutdown").exit_code, 0);
    EXPECT_EQ(daemon.wait(10s), 0);
}

// A user service under the stand-in manager on a private session bus: the switch script's
// `systemctl --user` restart reaches the manager, which stops the daemon and starts the
// replaced program. Everything runs as an unprivileged user, as a user service would.
KVN_CASE_LABELS(SelfUpdate, AUserServiceIsRestartedOnTheNewProgramByItsManager, "root");
TEST(SelfUpdate, AUserServiceIsRestartedOnTheNewProgramByItsManager) {
    KVN_NEEDS_ROOT("to add a user");
    const TemporaryUser service_user("usr");
    const std::string& user = service_user.name();
    Staging dir;
    const auto client = dir.program();
    const auto standin = dir.file(std::string(KVN_SOURCE_DIR) + "/tests/support/systemd_standin.py", "systemd_standin.py");
    dir.file(std::string(KVN_SOURCE_DIR) + "/tests/support/unit_command.py", "unit_command.py");  // it imports this
    const auto svc = dir / "svc";
    const auto home = svc + "/home", rt = svc + "/rt", units = svc + "/units";
    for (const auto& d : {home, rt, units}) fs::create_directories(d);
    const auto bin = program_copy(svc + "/bin/kestovarn");
    const auto candidate = program_copy(svc + "/candidate", "\nuser service candidate\n");
    const auto new_hash = sha256(candidate);
    const auto endpoint = "unix://" + home + "/control.sock";
    std::ofstream(units + "/kestovarn.service")
        << "[Service]\nEnvironment=\"KESTOVARN_HOME=" << home << "\" \"XDG_RUNTIME_DIR=" << rt << "\"\n"
        << "ExecStart=" << bin << " node daemon --control " << endpoint << " --name svc\n";
    ASSERT_EQ(run({"chown", "-R", user, svc}, 30s).exit_code, 0);
    PrivateBus bus(dir.path(), "session");
    // Without a bus address a user's systemctl looks for $XDG_RUNTIME_DIR/bus.
    fs::create_symlink(bus.socket(), rt + "/bus");
    const auto log = svc + "/calls.jsonl", ready = svc + "/manager.ready";
    Process manager({"runuser", "-u", user, "--", "/usr/bin/python3", standin, "--address", bus.address(), "--log", log,
                     "--ready", ready, "--unit-dir", units},
                    dir / "manager.log");
    ASSERT_TRUE(wait_for_path(ready)) << read_file(dir / "manager.log");
    auto as_user = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"runuser", "-u", user, "--", "env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                   "XDG_RUNTIME_DIR=" + rt, "KESTOVARN_HOME=" + home});
        return run(argv, 60s);
    };
    auto started = [&](std::size_t times) {
        return eventually([&] {
            const auto text = read_file(log + ".unit.log");
            std::size_t n = 0;
            for (auto at = text.find("node daemon started"); at != std::string::npos;
                 at = text.find("node daemon started", at + 1))
                ++n;
            return n >= times;
        }, 15s);
    };
    ASSERT_EQ(as_user({"systemctl", "--user", "start", "kestovarn"}).exit_code, 0);
    ASSERT_TRUE(started(1)) << read_file(log + ".unit.log");

    const auto r = as_user({client, "daemon", "--json", "update", "--source", candidate});
    const auto reply = json::parse(r.out, nullptr, false);
    ASSERT_EQ(reply["ok"], true) << r.out << r.err;
    ASSERT_TRUE(started(2)) << read_file(log + ".unit.log") << read_file(log);
    EXPECT_EQ(sha256(bin), new_hash);
    const auto restarts = read_file(log);
    EXPECT_NE(restarts.find("\"RestartUnit\", \"args\": [\"kestovarn.service\""), std::string::npos) << restarts;
    EXPECT_EQ(restarts.find("StopUnit"), std::string::npos);
    json job;
    const auto jobs = json::parse(as_user({client, "node", "control", "--endpoint", endpoint, "jobs"}).out);
    for (const auto& j : jobs["jobs"])
        if (j["id"] == "self-update:pending") job = j;
    EXPECT_EQ(job["state"], "healthy") << jobs.dump(2);
    EXPECT_EQ(daemon_record(home)["update"]["staged_hash"], new_hash);
    EXPECT_EQ(as_user({client, "node", "control", "--endpoint", endpoint, "shutdown"}).exit_code, 0);
}

// The system service: root's daemon addresses the system manager, here the stand-in on a
// private system bus inside a mount namespace of the test's own.
KVN_CASE_LABELS(SelfUpdate, TheSystemServiceIsRestartedOnTheNewProgramByTheSystemManager, "root");
TEST(SelfUpdate, TheSystemServiceIsRestartedOnTheNewProgramByTheSystemManager) {
    KVN_NEEDS_ROOT("for the mount namespace");
    TempDir dir;
    const auto home = dir / "home", units = dir / "units";
    fs::create_directories(home);
    fs::create_directories(units);
    const auto bin = program_copy(dir / "bin/kestovarn");
    const auto candidate = program_copy(dir / "candidate", "\nsystem service candidate\n");
    const auto new_hash = sha256(candidate);
    const auto endpoint = "unix://" + home + "/control.sock";
    std::ofstream(units + "/kestovarn.service") << "[Service]\nEnvironment=\"KESTOVARN_HOME=" << home << "\"\n"
                                                << "ExecStart=" << bin << " node daemon --control " << endpoint
                                                << " --name sys\n";
    const auto r = run_in_system_namespace(dir.path(), std::string(KVN_SOURCE_DIR) + "/tests/e2e/self_update_system.sh",
                                           {dir.path(), KVN_BINARY, candidate, endpoint}, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto unit_log = read_file(dir / "calls.jsonl.unit.log");
    const auto reply = json::parse(read_file(dir / "update.out"), nullptr, false);
    ASSERT_EQ(reply["ok"], true) << read_file(dir / "update.out") << read_file(dir / "update.err") << unit_log;
    EXPECT_EQ(reply["external_action"]["program"], "sh");
    EXPECT_EQ(sha256(bin), new_hash);
    const auto calls = read_file(dir / "calls.jsonl");
    EXPECT_NE(calls.find("\"RestartUnit\", \"args\": [\"kestovarn.service\""), std::string::npos) << calls;
    json job;
    const auto jobs = json::parse(read_file(dir / "jobs.out"), nullptr, false);
    for (const auto& j : jobs["jobs"])
        if (j["id"] == "self-update:pending") job = j;
    EXPECT_EQ(job["state"], "healthy") << read_file(dir / "jobs.out") << read_file(dir / "jobs.err") << unit_log;
    EXPECT_EQ(daemon_record(home)["update_state"], "healthy");
}

}  // namespace
}  // namespace kestovarn::test
