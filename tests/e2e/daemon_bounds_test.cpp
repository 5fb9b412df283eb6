// What the daemon meets outside itself and must not wait on for ever or hand on: a service
// manager that never answers, another process holding config.toml's lock, a lock file planted
// as a link, children that outlive a killed daemon, a daemon killed while it stages an
// update, a candidate that leaves a child behind. Real daemons, each with its own HOME and
// KESTOVARN_HOME, each on a private copy of the program (a staging that succeeds launches
// the switch script, which replaces that copy).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "support/staging.hpp"

namespace kestovarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, static_cast<fs::perms>(0755));
    return path;
}

std::vector<int> pids_in(const std::string& path) {
    std::vector<int> out;
    std::ifstream in(path);
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

std::set<std::string> descriptors(int pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.insert(entry.path().filename().string());
    return out;
}

std::string sha256(const std::string& path) { return run({"sha256sum", path}, 30s).out.substr(0, 64); }

// The files in `dir` by name, with their hashes.
std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = sha256(entry.path());
    return out;
}

json entry_named(const json& dependencies, const std::string& name) {
    for (const auto& e : dependencies)
        if (e.value("name", "") == name) return e;
    return json();
}

// One test's world: its HOME, a PATH whose first directory holds the stand-ins, and a
// private copy of the program.
struct World {
    Staging dir;
    std::string fakebin = dir / "fakebin";
    std::string bin = dir.program("bin/kestovarn");
    std::map<std::string, std::string> env = {{"PATH", fakebin + ":/usr/bin:/bin"}, {"HOME", dir.directory("home")}};

    World() { fs::create_directories(fakebin); }
    RunResult client(const Daemon& d, std::vector<std::string> args, std::chrono::milliseconds limit = 40s) const {
        args.insert(args.begin(), bin);
        auto e = env;
        e["KESTOVARN_HOME"] = d.home();
        return run(args, limit, {}, e);
    }
    RunResult control(const Daemon& d, std::vector<std::string> args) const {
        args.insert(args.begin(), {"node", "control", "--endpoint", d.endpoint()});
        return client(d, std::move(args));
    }
};

// A `systemctl` that never ends holds no request: status, routes, the CLI status and the
// doctor answer (more of them at once than the blocking pool has threads), the entry still
// says the program is there, and no stand-in is left running. With the daemon down the
// doctor's own probe is bounded the same way.
TEST(DaemonBounds, AServiceManagerThatNeverAnswersHoldsNoRequestAndLeavesNoChild) {
    World w;
    const auto pids = w.dir / "systemctl.pids";
    script(w.fakebin + "/systemctl", "echo $$ >> " + pids + "\nexec sleep 90");
    Daemon d(w.dir, "stuck", {}, {}, w.bin, w.env);
    ASSERT_TRUE(d.ready()) << d.log();

    const std::vector<std::vector<std::string>> requests = {
        {"node", "control", "--endpoint", d.endpoint(), "status"},
        {"node", "control", "--endpoint", d.endpoint(), "routes"},
        {"status", "--endpoint", d.endpoint(), "--json"},
        {"doctor", "--endpoint", d.endpoint(), "--json"},
    };
    const std::size_t parallel = std::max(4u, std::thread::hardware_concurrency()) + 2;
    std::vector<RunResult> results(parallel + requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = w.client(d, i < parallel ? requests[0] : requests[i - parallel], 60s); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i < parallel ? "parallel status" : requests[i - parallel][0] + " " + requests[i - parallel].back());
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    }
    const auto status = json::parse(results[0].out, nullptr, false);
    EXPECT_EQ(entry_named(status["dependencies"], "system_service_manager")["state"], "ok") << results[0].out;
    EXPECT_GE(pids_in(pids).size(), parallel);
    for (const int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 15s)) << pid;
    // Requests that run no probe were never held either.
    EXPECT_EQ(w.control(d, {"jobs"}).exit_code, 0);
    EXPECT_EQ(w.control(d, {"shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);

    fs::remove(pids);
    auto down = w.env;
    down["KESTOVARN_HOME"] = d.home();
    const auto doctor = run({w.bin, "doctor", "--endpoint", "unix://" + w.dir / "none.sock", "--json"}, 60s, {}, down);
    EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
    ASSERT_EQ(pids_in(pids).size(), 1u);
    EXPECT_TRUE(eventually([&] { return process_ended(pids_in(pids)[0]); }, 15s));
}

// Another process holding config.toml's lock (a stopped `config` command, here `flock`):
// the daemon's write fails within its bound with a clear error and changes nothing, while
// status and jobs keep answering throughout; once the lock is free the write goes through.
TEST(DaemonBounds, AConfigLockHeldElsewhereFailsTheDaemonsWriteAndHoldsNoReader) {
    World w;
    script(w.fakebin + "/systemctl", "exit 0");
    Daemon d(w.dir, "held", {}, {}, w.bin, w.env);
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(json::parse(w.control(d, {"token-rotate"}).out, nullptr, false).value("ok", false), true);
    const auto before = read_file(d.home() + "/config.toml");
    ASSERT_NE(before.find("token = "), std::string::npos) << before;

    const auto held = w.dir / "held";
    Process holder({"flock", d.home() + "/config.toml.lock", "sh", "-c", "touch " + held + "; exec sleep 45"},
                   w.dir / "flock.log", {}, true);
    ASSERT_TRUE(wait_for_path(held)) << read_file(w.dir / "flock.log");

    RunResult rotate;
    std::atomic<bool> answered{false};
    std::thread rotating([&] {
        rotate = w.control(d, {"token-rotate"});
        answered = true;
    });
    int readers = 0;
    while (!answered) {
        for (const char* command : {"status", "jobs"}) {
            const auto r = w.control(d, {command});
            EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
            EXPECT_EQ(json::parse(r.out, nullptr, false).value("ok", false), true) << r.out;
            ++readers;
        }
    }
    rotating.join();
    EXPECT_GE(readers, 2);
    const auto refused = json::parse(rotate.out, nullptr, false);
    EXPECT_EQ(refused.value("ok", true), false) << rotate.out << rotate.err;
    EXPECT_EQ(refused.value("error", ""), "config.toml is locked by another process") << rotate.out;
    EXPECT_EQ(read_file(d.home() + "/config.toml"), before);
    EXPECT_EQ(json::parse(w.control(d, {"status"}).out, nullptr, false).value("ok", false), true);

    ::kill(-holder.pid(), SIGKILL);  // flock and the sleep that inherited its lock
    holder.wait(5s);
    const auto rotated = json::parse(w.control(d, {"token-rotate"}).out, nullptr, false);
    EXPECT_EQ(rotated.value("ok", false), true) << rotated.dump();
    EXPECT_NE(read_file(d.home() + "/config.toml"), before);
    EXPECT_EQ(w.control(d, {"shutdown"}).exit_code, 0);
}

// A lock file planted as a symbolic link is refused by the command-line writer and by the
// daemon's, and the place it points to is not created.
TEST(DaemonBounds, ALockFilePlantedAsALinkIsRefusedAndItsTargetNotCreated) {
    World w;
    script(w.fakebin + "/systemctl", "exit 0");
    Daemon d(w.dir, "link", {}, {}, w.bin, w.env);
    ASSERT_TRUE(d.ready()) << d.log();
    const auto lock = d.home() + "/config.toml.lock", victim = w.dir / "victim";
    fs::create_symlink(victim, lock);

    const auto set = w.client(d, {"config", "profile-set", "p", "--target", "marker.example"});
    EXPECT_NE(set.exit_code, 0);
    EXPECT_NE(set.err.find("failed to lock " + lock), std::string::npos) << set.err;
    const auto rotate = json::parse(w.control(d, {"token-rotate"}).out, nullptr, false);
    EXPECT_EQ(rotate.value("ok", true), false) << rotate.dump();
    EXPECT_EQ(rotate.value("error", ""), "failed to lock " + lock + ": Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    EXPECT_FALSE(fs::exists(d.home() + "/config.toml"));
    EXPECT_EQ(w.control(d, {"shutdown"}).exit_code, 0);
}

// A child of the daemon that outlives it (a stuck service manager, an update candidate
// that still runs) holds none of its sockets: it has only standard input, output and error,
// and a daemon started again at once answers on the same endpoint.
TEST(DaemonBounds, AChildThatOutlivesAKilledDaemonHoldsNoneOfItsSockets) {
    struct Case {
        std::string name;
        bool candidate;  // else the service manager probe of a status request
    };
    for (const Case& c : {Case{"service manager", false}, Case{"update candidate", true}}) {
        SCOPED_TRACE(c.name);
        World w;
        const auto pid_file = w.dir / "child.pid";
        const auto body = "echo $$ > " + pid_file + "\nexec sleep 20";
        script(w.fakebin + "/systemctl", c.candidate ? "exit 0" : body);
        const auto candidate = script(w.dir / "candidate", body);
        const int port = free_port();
        const std::vector<std::string> extra = {"--transport", addr(port)};
        std::optional<Daemon> d(std::in_place, w.dir, "orphan", extra, std::string(), w.bin, w.env);
        ASSERT_TRUE(d->ready()) << d->log();
        ASSERT_TRUE(wait_for_port(port)) << d->log();

        std::thread request([&] {
            if (c.candidate)
                w.client(*d, {"daemon", "--json", "update", "--source", candidate});
            else
                w.control(*d, {"status"});
        });
        ASSERT_TRUE(eventually([&] { return pids_in(pid_file).size() == 1; }, 15s)) << d->log();
        const int child = pids_in(pid_file)[0];
        EXPECT_TRUE(
            eventually([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }, 15s));
        // Just after the exec the loader briefly holds the libraries it maps; a socket the
        // daemon leaked would stay.
        const std::set<std::string> standard{"0", "1", "2"};
        EXPECT_TRUE(eventually([&] { return descriptors(child) == standard; }, 5s));
        EXPECT_EQ(descriptors(child), standard);

        d->process().stop(SIGKILL);
        request.join();
        fs::remove(w.dir / "orphan.log");
        d.emplace(w.dir, "orphan", extra, std::string(), w.bin, w.env);
        EXPECT_TRUE(d->ready()) << d->log();
        EXPECT_EQ(w.control(*d, {"status"}).exit_code, 0) << d->log();
        EXPECT_TRUE(wait_for_port(port)) << d->log();
        EXPECT_EQ(w.control(*d, {"shutdown"}).exit_code, 0);
        EXPECT_EQ(d->process().wait(10s), 0);
        ::kill(child, SIGKILL);
    }
}

// A daemon killed while it stages an update leaves a partial copy; the next start removes
// it, and only it: the staged binary, the backup and the script of the update before stay
// as they were, and the copy of a staging process that still runs stays too.
TEST(DaemonBounds, AStartRemovesTheCopyAKilledDaemonWasStagingAndNothingElse) {
    World w;
    script(w.fakebin + "/systemctl", "exit 0");
    const auto candidate = w.dir.program("candidate");
    std::ofstream(candidate, std::ios::app | std::ios::binary) << "\nkilled staging candidate\n";
    std::optional<Daemon> d(std::in_place, w.dir, "stage", std::vector<std::string>{}, std::string(), w.bin, w.env);
    ASSERT_TRUE(d->ready()) << d->log();
    const auto reply =
        json::parse(w.client(*d, {"daemon", "--json", "update", "--source", candidate}).out, nullptr, false);
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump(2);
    ASSERT_TRUE(eventually([&] { return sha256(w.bin) == sha256(candidate); }, 15s)) << d->log();
    const auto updates = d->home() + "/updates";
    // The switch script's backup is written before the program is replaced.
    ASSERT_TRUE(eventually([&] { return files_in(updates).size() == 3; }, 15s));
    const auto kept = files_in(updates);

    Process live({"sleep", "60"});
    const auto live_copy = updates + "/.kestovarn-incoming-" + std::to_string(live.pid()) + "-7";
    std::ofstream(live_copy) << "another daemon's staging";
    const auto marker = w.dir / "slow.pid";
    const auto slow = script(w.dir / "slow", "echo $$ > " + marker + "\nexec sleep 60");
    std::thread request([&] { w.client(*d, {"daemon", "--json", "update", "--source", slow}); });
    ASSERT_TRUE(eventually([&] { return pids_in(marker).size() == 1; }, 15s)) << d->log();
    std::size_t partial = 0;
    for (const auto& entry : fs::directory_iterator(updates))
        if (entry.path().filename().string().starts_with(".kestovarn-incoming-")) ++partial;
    EXPECT_EQ(partial, 2u);
    d->process().stop(SIGKILL);
    request.join();
    ::kill(pids_in(marker)[0], SIGKILL);

    fs::remove(w.dir / "stage.log");
    d.emplace(w.dir, "stage", std::vector<std::string>{}, std::string(), w.bin, w.env);
    ASSERT_TRUE(d->ready()) << d->log();
    auto after = files_in(updates);
    EXPECT_EQ(after.erase(fs::path(live_copy).filename().string()), 1u);
    EXPECT_EQ(after, kept);
    EXPECT_EQ(w.control(*d, {"shutdown"}).exit_code, 0);
}

// A candidate that prints its version and exits at once while a child it started keeps its
// output open: the staging reports the candidate's own exit status, and the child goes.
TEST(DaemonBounds, ACandidateThatLeavesAChildIsJudgedByItsOwnExit) {
    World w;
    script(w.fakebin + "/systemctl", "exit 0");
    Daemon d(w.dir, "linger", {}, {}, w.bin, w.env);
    ASSERT_TRUE(d.ready()) << d.log();
    const auto child_file = w.dir / "child.pid";
    const auto candidate =
        script(w.dir / "lingers", "echo kestovarn 9.9.9\nsleep 30 &\necho $! > " + child_file + "\nexit 1");
    const auto reply =
        json::parse(w.client(d, {"daemon", "--json", "update", "--source", candidate}).out, nullptr, false);
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump(2);
    EXPECT_EQ(reply["job"]["last_error"], "staged update candidate --version failed with status Some(1): ");
    ASSERT_EQ(pids_in(child_file).size(), 1u);
    EXPECT_TRUE(eventually([&] { return process_ended(pids_in(child_file)[0]); }, 15s));
    EXPECT_EQ(w.control(d, {"shutdown"}).exit_code, 0);
}

}  // namespace
}  // namespace kestovarn::test
