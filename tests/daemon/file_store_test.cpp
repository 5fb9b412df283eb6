#include "daemon/file_store.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/job_store.hpp"
#include "daemon/messages.hpp"
#include "daemon/peer_store.hpp"
#include "daemon/session_store.hpp"
#include "daemon/store_fixture.hpp"
#include "support/labels.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three stores whose damaged file is set aside and whose unreadable file stops the start.
struct QuarantiningStore {
    std::string file;
    // Loads the file; true when the result is the store's empty value.
    bool (*load_is_empty)(const fs::path&);
};

const QuarantiningStore quarantining_stores[] = {
    {"daemon_state.json",
     [](const fs::path& p) {
         const auto s = load_daemon_state_store(p);
         return s.daemon.health == "starting" && s.daemon.update_state == "idle" && !s.daemon.name;
     }},
    {"sessions.json", [](const fs::path& p) { return load_session_store(p) == SessionStore{}; }},
    {"peers.json", [](const fs::path& p) { return load_peer_store(p) == PeerStore{}; }},
};

// The unix seconds in a quarantined name, or none when `name` is not "{file}.corrupt-{secs}".
std::optional<std::uint64_t> quarantine_secs(const std::string& name, const std::string& file) {
    const auto prefix = file + ".corrupt-";
    if (!name.starts_with(prefix)) return std::nullopt;
    return std::stoull(name.substr(prefix.size()));
}

TEST(StoreLoad, MissingFileIsTheEmptyStoreAndWritesNothing) {
    for (const auto& store : quarantining_stores) {
        SCOPED_TRACE(store.file);
        kestovarn::test::TempDir dir;
        test::LogCapture log(msg::file_store_log);
        EXPECT_TRUE(store.load_is_empty(fs::path(dir / store.file)));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(test::names_in(dir.path()).empty());
    }
}

TEST(StoreLoad, DamagedFileIsSetAsideUnderADatedName) {
    for (const auto& store : quarantining_stores) {
        for (std::string text : {"", "{", "{\"version\":1}", "[1,2,3]", "{\"version\":1} trailing"}) {
            SCOPED_TRACE(store.file + " holding " + text);
            kestovarn::test::TempDir dir;
            const fs::path path = dir / store.file;
            test::write_bytes(path, text);
            test::LogCapture log(msg::file_store_log);
            const auto before = common::unix_now_secs();
            EXPECT_TRUE(store.load_is_empty(path));
            const auto after = common::unix_now_secs();
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("quarantining corrupt daemon state store path=" + path.string() + " error="))
                << lines[0];
            const auto names = test::names_in(dir.path());
            ASSERT_EQ(names.size(), 1u);
            const auto secs = quarantine_secs(names[0], store.file);
            ASSERT_TRUE(secs) << names[0];
            EXPECT_GE(*secs, before);
            EXPECT_LE(*secs, after);
            EXPECT_EQ(test::slurp(dir / names[0]), text);
        }
    }
}

// Starts within one second, each meeting another damaged file: every damaged file is kept,
// the later ones under the dated name with a counter.
TEST(StoreLoad, QuarantinesWithinOneSecondNeverReplaceEachOther) {
    for (const auto& store : quarantining_stores) {
        SCOPED_TRACE(store.file);
        kestovarn::test::TempDir dir;
        const fs::path path = dir / store.file;
        std::vector<std::string> texts = {"{", "[1,2,3]", "not json"};
        std::uint64_t secs = 0;
        // Rarely the second changes midway: the round is tried again, in a fresh second.
        for (int round = 0; round < 3; ++round) {
            for (const auto& name : test::names_in(dir.path())) fs::remove(dir / name);
            secs = common::unix_now_secs();
            for (const auto& text : texts) {
                test::write_bytes(path, text);
                EXPECT_TRUE(store.load_is_empty(path));
            }
            if (common::unix_now_secs() == secs) break;
        }
        const auto dated = store.file + ".corrupt-" + std::to_string(secs);
        EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{dated, dated + "-1", dated + "-2"}));
        EXPECT_EQ(test::slurp(dir / dated), texts[0]);
        EXPECT_EQ(test::slurp(dir / (dated + "-1")), texts[1]);
        EXPECT_EQ(test::slurp(dir / (dated + "-2")), texts[2]);
    }
}

TEST(StoreLoad, UnreadableFileIsAnErrorNamingItAndStaysInPlace) {
    for (const auto& store : quarantining_stores) {
        SCOPED_TRACE(store.file);
        kestovarn::test::TempDir dir;
        const fs::path path = dir / store.file;
        test::write_bytes(path, "{\"version\":1,\"x\":\"\xFF\"}");
        EXPECT_EQ(test::error_of([&] { store.load_is_empty(path); }),
                  "failed to read " + path.string() + ": stream did not contain valid UTF-8");
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{store.file});

        fs::remove(path);
        fs::create_directory(path);
        EXPECT_EQ(test::error_of([&] { store.load_is_empty(path); }),
                  "failed to read " + path.string() + ": Is a directory (os error 21)");
    }
}

// Runs as "nobody" (when root) in a directory it may read but not change.
class StoreLoadUnprivileged : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"root"};

protected:
    void SetUp() override { fs::permissions(dir_.path(), fs::perms(0755)); }
    kestovarn::test::TempDir dir_;
};
KVN_SUITE_LABELS(StoreLoadUnprivileged);

TEST_F(StoreLoadUnprivileged, FileWithoutPermissionIsAnError) {
    for (const auto& store : quarantining_stores) {
        SCOPED_TRACE(store.file);
        const fs::path path = dir_ / store.file;
        test::write_bytes(path, "{}");
        fs::permissions(path, fs::perms::none);
        EXPECT_EQ(test::as_unprivileged([&] { return test::error_of([&] { store.load_is_empty(path); }); }),
                  "failed to read " + path.string() + ": Permission denied (os error 13)");
    }
}

TEST_F(StoreLoadUnprivileged, RefusedQuarantineIsAnErrorAndTheFileStays) {
    for (const auto& store : quarantining_stores) {
        SCOPED_TRACE(store.file);
        const fs::path path = dir_ / store.file;
        test::write_bytes(path, "not json");
        fs::permissions(path, fs::perms(0644));
        EXPECT_EQ(test::as_unprivileged([&] { return test::error_of([&] { store.load_is_empty(path); }); }),
                  "failed to quarantine corrupt store " + path.string() + ": Permission denied (os error 13)");
        EXPECT_EQ(test::slurp(path), "not json");
    }
}

TEST_F(StoreLoadUnprivileged, JobStoreNeverStopsTheStart) {
    const fs::path path = dir_ / "jobs.json";
    test::write_bytes(path, "{\"version\":1,\"jobs\":{},\"events\":[],\"version\":2}");
    fs::permissions(path, fs::perms(0644));
    const auto out = test::as_unprivileged([&] {
        test::LogCapture log(msg::jobs_log);
        const bool empty = load_job_store(path) == JobStoreDocument{};
        return std::string(empty ? "empty " : "loaded ") + (log.lines().empty() ? "" : log.lines().back());
    });
    EXPECT_EQ(out, "empty failed to parse daemon job store path=" + path.string() +
                       " error=duplicate field `version` at line 1 column 44 quarantine_error=failed to quarantine "
                       "corrupt store " + path.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(test::names_in(dir_.path()), std::vector<std::string>{"jobs.json"});
}

TEST_F(StoreLoadUnprivileged, FailedPutReportsTheSaveErrorAndKeepsTheRecord) {
    const fs::path path = dir_ / "jobs.json";
    const auto out = test::as_unprivileged([&] {
        test::Runner runner;
        JobStore store(path, JobStoreDocument{}, runner.blocking());
        const auto record = DaemonJobRecord::create("proxy:a", "ensure_proxy_session");
        const auto error = test::error_of([&] { runner.run(store.put(record, "accepted")); });
        const auto kept = runner.run(store.get("proxy:a"));
        const auto events = runner.run(store.events(std::nullopt));
        return error + "|" + (kept == record ? "kept" : "lost") + "|" + std::to_string(events.size());
    });
    EXPECT_TRUE(out.starts_with("failed to save daemon job store " + path.string() + ": failed to create temp file " +
                                (dir_ / ".jobs.json.")))
        << out;
    EXPECT_TRUE(out.ends_with(".tmp: Permission denied (os error 13)|kept|1")) << out;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreLoadUnprivileged, FailedUpsertKeepsTheChangeInMemory) {
    const fs::path path = dir_ / "peers.json";
    const auto out = test::as_unprivileged([&] {
        test::Runner runner;
        auto store = open_peer_store(path, PeerStore{}, runner.blocking());
        PeerStatusRecord record;
        record.target = "dev@host";
        record.state = "ready";
        const auto error = test::error_of([&] { runner.run(upsert_peer_status(store, "dev", record)); });
        return error + "|" + (runner.run(get_peer_status(store, "dev")) ? "kept" : "lost");
    });
    EXPECT_TRUE(out.starts_with("failed to create temp file " + (dir_ / ".peers.json."))) << out;
    EXPECT_TRUE(out.ends_with("|kept")) << out;
}

TEST(Quarantine, MissingFileIsLeftAloneAndANameThatIsNotUtf8BecomesStateJson) {
    kestovarn::test::TempDir dir;
    quarantine_corrupt_store(fs::path(dir / "peers.json"));
    EXPECT_TRUE(test::names_in(dir.path()).empty());

    const fs::path odd = fs::path(dir.path()) / "peers\xFF.json";
    test::write_bytes(odd, "x");
    quarantine_corrupt_store(odd);
    const auto names = test::names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(quarantine_secs(names[0], "state.json")) << names[0];
}

TEST(StoreFileSaves, RunOnTheBlockingPoolOneAtATime) {
    static std::atomic<int> inside{0};
    static std::atomic<int> overlaps{0};
    static std::vector<std::thread::id> save_threads;
    static std::mutex save_threads_mutex;
    auto save = [](const fs::path&, const int&) {
        if (inside.fetch_add(1) != 0) overlaps++;
        {
            std::lock_guard lock(save_threads_mutex);
            save_threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(5ms);
        inside.fetch_sub(1);
    };
    test::Runner runner;
    StoreFile<int> file("unused", 0, save, runner.blocking());
    auto bump = [](int& v) { return ++v; };
    auto one = [&]() -> asio::awaitable<void> { co_await file.change(bump); };
    // Several changes in flight at once: each waits for the lock the previous save holds.
    for (int i = 0; i < 4; ++i) asio::co_spawn(runner.io(), one(), asio::detached);
    runner.run(one());
    for (auto id : save_threads) EXPECT_NE(id, std::this_thread::get_id());  // this thread runs the I/O
    EXPECT_EQ(runner.run(file.read([](const int& v) { return v; })), 5);
    EXPECT_EQ(save_threads.size(), 5u);
    EXPECT_EQ(overlaps.load(), 0);
}

// A writer process rewrites sessions.json as fast as it can and is killed at random
// moments; each time the file must be exactly one whole version.
SessionStore session_version(std::uint32_t version) {
    SessionStore store;
    store.version = version;
    for (int i = 0; i < 150; ++i) {
        ProxySessionRecord r;
        r.session_id = "session:" + std::to_string(i);
        r.target = "host-" + std::to_string(version);
        r.job_id = "proxy:" + std::to_string(i);
        r.route_id = "v3-" + std::to_string(i);
        r.local_proxy = "http://127.0.0.1:8080";
        r.remote_bind = "127.0.0.1";
        r.remote_port = static_cast<std::uint16_t>(version);
        r.remote_url = "http://127.0.0.1:" + std::to_string(version);
        r.state = r.phase = "running";
        r.health = "starting";
        r.remote_setup = remote_setup_required_status();
        r.remote_setup.updated_at_unix = version;
        r.created_at_unix = r.updated_at_unix = version;
        store.sessions.emplace(r.session_id, std::move(r));
    }
    return store;
}

TEST(StoreCrashSafety, KilledWriterLeavesOneWholeVersion) {
    kestovarn::test::TempDir dir;
    const fs::path path = dir / "sessions.json";
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (std::uint32_t round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (std::uint32_t i = 1; i < 100000; ++i) save_session_store(path, session_version(round * 100000 + i));
            ::_exit(0);
        }
        for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto text = test::slurp(path);
        SessionStore read;
        ASSERT_EQ(test::error_of([&] { read = deserialize_session_store(text); }), "no error") << "round " << round;
        EXPECT_EQ(text, serialize_session_store(session_version(read.version))) << "round " << round;
    }
    // Only the store and hidden temporaries of killed writes are there.
    for (const auto& name : test::names_in(dir.path())) {
        if (name == "sessions.json") continue;
        EXPECT_TRUE(name.starts_with(".sessions.json.") && name.ends_with(".tmp")) << name;
    }
}

}  // namespace
}  // namespace kestovarn::daemon
