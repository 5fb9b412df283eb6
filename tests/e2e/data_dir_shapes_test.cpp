// The daemon's own files in shapes nobody writes on purpose: a link to /dev/zero, a FIFO, a
// directory, a file larger than any real one, and a link to a regular file (a config kept in
// a dotfiles checkout), each in place of each store and of config.toml. Every run is the real
// program under an address-space cap and a time bound; what it refuses it names, and what it
// set aside is still there as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"

namespace kestovarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far above the daemon's own use (a few hundred MB of address space, mostly thread stacks)
// and far below what reading an endless file reaches before the time bound.
constexpr int address_space_mib = 2048;
constexpr auto start_bound = 10s;
constexpr auto command_bound = 10s;
// Above the bound of every file tried here.
constexpr std::size_t oversized_bytes = 3 * 1024 * 1024;

enum class Shape { link_to_zero, fifo, directory, oversized, link_to_regular };

struct ShapeRow {
    Shape shape;
    const char* name;
    const char* cause;  // what a refusal says after the path; empty: the file is read
};

const ShapeRow shape_rows[] = {
    {Shape::link_to_zero, "link to /dev/zero", "not a regular file (a character device)"},
    {Shape::fifo, "FIFO", "not a regular file (a FIFO)"},
    {Shape::directory, "directory", "Is a directory (os error 21)"},
    {Shape::oversized, "oversized file", "larger than "},
    {Shape::link_to_regular, "link to a regular file", ""},
};

// What the daemon does when a store cannot be read.
enum class Refusal { set_aside, stops_start };

struct StoreRow {
    const char* name;
    const char* valid;  // a document the daemon loads
    Refusal refusal;
};

const StoreRow store_rows[] = {
    {"jobs.json", R"({"version":1,"jobs":{},"events":[]})", Refusal::set_aside},
    {"daemon_state.json",
     R"({"version":1,"daemon":{"schema_version":1,"version":"0.1.2","health":"healthy","update_state":"idle",)"
     R"("started_at_unix":1,"updated_at_unix":1}})",
     Refusal::stops_start},
    {"sessions.json", R"({"version":1,"sessions":{}})", Refusal::stops_start},
    {"peers.json", R"({"version":1,"peers":{}})", Refusal::stops_start},
    {"routes.json", R"({"version":1,"routes":[]})", Refusal::set_aside},
};

constexpr const char* valid_config = "schema_version = 1\n\n[identity]\nnode_name = \"shapes-node\"\n";

// The program behind a shell that caps its address space first. A sanitized build reserves
// terabytes of shadow memory as address space, so there only the time bounds hold.
std::string capped_program(const TempDir& dir) {
    const auto path = dir / "capped-kestovarn";
    std::ofstream out(path);
    out << "#!/bin/sh\n";
#ifndef __SANITIZE_ADDRESS__
    out << "ulimit -v " << address_space_mib * 1024 << " || exit 97\n";
#endif
    out << "exec " << KVN_BINARY << " \"$@\"\n";
    out.close();
    fs::permissions(path, static_cast<fs::perms>(0755));
    return path;
}

// What stands at a path, to compare before and after: the link's target, the kind, the
// bytes of a regular file.
std::string describe(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISDIR(st.st_mode)) return "directory";
    return "file " + std::to_string(st.st_size) + " " + run({"sha256sum", path}, 30s).out.substr(0, 64);
}

// Puts `shape` at `path`; `valid` is the document a link to a regular file leads to and the
// start of the oversized file (valid JSON or TOML followed by blank lines).
void place(Shape shape, const std::string& path, const std::string& valid, const TempDir& dir) {
    switch (shape) {
    case Shape::link_to_zero: fs::create_symlink("/dev/zero", path); break;
    case Shape::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Shape::directory: fs::create_directory(path); break;
    case Shape::oversized:
        std::ofstream(path, std::ios::binary) << valid << std::string(oversized_bytes, '\n');
        break;
    case Shape::link_to_regular: {
        const auto target = dir / ("dotfiles-" + fs::path(path).filename().string());
        std::ofstream(target, std::ios::binary) << valid;
        fs::create_symlink(target, path);
        break;
    }
    }
}

// The one entry of `dir` whose name starts with `prefix`, or none.
std::optional<std::string> entry_starting(const std::string& dir, const std::string& prefix) {
    std::optional<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) {
            if (found) return std::nullopt;
            found = e.path().string();
        }
    return found;
}

struct Home {
    TempDir dir;
    std::string program = capped_program(dir);
    std::string home = dir / "home-shapes";

    Home() {
        fs::create_directories(home);
        std::ofstream(home + "/config.toml") << valid_config;
        for (const auto& s : store_rows) std::ofstream(home + "/" + s.name) << s.valid;
    }
    std::map<std::string, std::string> env() const { return {{"KESTOVARN_HOME", home}, {"HOME", dir.path()}}; }
    RunResult command(std::vector<std::string> args) const {
        args.insert(args.begin(), program);
        return run(args, command_bound, {}, env());
    }
};

TEST(DataDirShapes, EachStoreInEachShapeIsJudgedByWhatItLeadsToWithinBounds) {
    for (const auto& store : store_rows) {
        for (const auto& shape : shape_rows) {
            SCOPED_TRACE(std::string(store.name) + ": " + shape.name);
            Home h;
            const auto path = h.home + "/" + store.name;
            fs::remove(path);
            place(shape.shape, path, store.valid, h.dir);
            const auto before = describe(path);
            const auto refused = std::string("failed to read ") + path;

            Daemon d(h.dir, "shapes", {}, {}, h.program, h.env());
            if (shape.cause[0] != '\0' && store.refusal == Refusal::stops_start) {
                // The start ends with the error naming the file; the file stays as it was.
                EXPECT_GT(d.process().wait(start_bound), 0) << "the start did not fail within the bound";
                const auto log = d.log();
                EXPECT_NE(log.find(refused), std::string::npos) << log;
                EXPECT_NE(log.find(shape.cause), std::string::npos) << log;
                EXPECT_EQ(describe(path), before);
                continue;
            }
            if (!d.ready()) {
                ADD_FAILURE() << "not started within the bound: " << d.log().substr(0, 2000);
                continue;
            }
            const auto status = d.control({"status"});
            EXPECT_EQ(status.exit_code, 0) << status.err;
            EXPECT_EQ(json::parse(status.out, nullptr, false).value("kind", ""), "node") << status.out.substr(0, 300);
            if (shape.cause[0] != '\0') {
                // Set aside under its dated name, as it was; the warning names it and why.
                const auto aside = entry_starting(h.home, std::string(store.name) + ".corrupt-");
                EXPECT_EQ(aside ? describe(*aside) : "nothing set aside", before);
                const auto log = d.log();
                EXPECT_NE(log.find(path), std::string::npos) << log;
                EXPECT_NE(log.find(shape.cause), std::string::npos) << log;
            } else {
                EXPECT_EQ(d.log().find(".corrupt-"), std::string::npos) << d.log();
                EXPECT_EQ(entry_starting(h.home, std::string(store.name) + ".corrupt-"), std::nullopt);
                EXPECT_EQ(read_file(h.dir / ("dotfiles-" + std::string(store.name))), store.valid);
            }
            EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
            EXPECT_GE(d.process().wait(start_bound), 0) << "the daemon outlived its shutdown";
        }
    }
}

TEST(DataDirShapes, ConfigInEachShapeIsRefusedWithinBoundsAndLeftAsItIs) {
    for (const auto& shape : shape_rows) {
        SCOPED_TRACE(std::string("config.toml: ") + shape.name);
        Home h;
        const auto path = h.home + "/config.toml";
        fs::remove(path);
        place(shape.shape, path, valid_config, h.dir);
        const auto before = describe(path);

        const auto show = h.command({"config", "show"});
        if (shape.cause[0] == '\0') {
            EXPECT_EQ(show.exit_code, 0) << show.err;
            EXPECT_NE(show.out.find("shapes-node"), std::string::npos) << show.out;
        } else {
            EXPECT_EQ(show.exit_code, 1) << "out: " << show.out.substr(0, 300) << "\nerr: " << show.err.substr(0, 300);
            EXPECT_NE(show.err.find("failed to read " + path), std::string::npos) << show.err.substr(0, 300);
            EXPECT_NE(show.err.find(shape.cause), std::string::npos) << show.err.substr(0, 300);
        }

        // The daemon starts on its command-line values, and its clients answer.
        Daemon d(h.dir, "shapes", {}, {}, h.program, h.env());
        if (!d.ready()) {
            ADD_FAILURE() << "not started within the bound: " << d.log().substr(0, 2000);
            continue;
        }
        const auto status = h.command({"node", "control", "--endpoint", d.endpoint(), "status"});
        EXPECT_EQ(status.exit_code, 0) << status.err.substr(0, 300);
        EXPECT_EQ(json::parse(status.out, nullptr, false).value("kind", ""), "node") << status.out.substr(0, 300);
        EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
        EXPECT_GE(d.process().wait(start_bound), 0) << "the daemon outlived its shutdown";
        EXPECT_EQ(describe(path), before);
        if (shape.cause[0] == '\0') {
            EXPECT_EQ(read_file(h.dir / "dotfiles-config.toml"), valid_config);
        }
    }
}

// The status document carries every job record, and its answer has a 16 MiB limit: a job
// store that would not fit is set aside when it loads, and one below the bound fits.
TEST(DataDirShapes, StatusStaysReadableWhateverTheJobStoreHolds) {
    const auto job_store = [](std::size_t error_bytes) {
        return R"({"version":1,"jobs":{"a":{"id":"a","kind":"note","state":"failed","phase":"plan_route",)"
               R"("progress":5,"last_error":")" +
               std::string(error_bytes, 'e') + R"(","created_at_unix":1,"updated_at_unix":2}},"events":[]})";
    };
    struct Case {
        std::size_t error_bytes;
        bool kept;
    };
    for (const auto& c : {Case{17 * 1024 * 1024, false}, Case{2 * 1024 * 1024 - 4096, true}}) {
        SCOPED_TRACE(c.error_bytes);
        Home h;
        const auto path = h.home + "/jobs.json";
        const auto text = job_store(c.error_bytes);
        std::ofstream(path, std::ios::binary) << text;
        const auto before = describe(path);

        Daemon d(h.dir, "shapes", {}, {}, h.program, h.env());
        ASSERT_TRUE(d.ready()) << d.log().substr(0, 2000);
        const auto status = d.control({"status"});
        EXPECT_EQ(status.exit_code, 0) << status.err.substr(0, 300);
        const auto doc = json::parse(status.out, nullptr, false);
        EXPECT_EQ(doc.value("kind", ""), "node") << status.out.substr(0, 300);
        const auto jobs = doc.is_object() ? doc["jobs"] : json();
        if (c.kept) {
            ASSERT_TRUE(jobs.is_array()) << status.out.substr(0, 300);
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs[0].value("last_error", "").size(), c.error_bytes);
            EXPECT_EQ(describe(path), before);
        } else {
            const auto aside = entry_starting(h.home, "jobs.json.corrupt-");
            ASSERT_TRUE(aside) << "nothing set aside";
            EXPECT_EQ(describe(*aside), before);
        }
        EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
        EXPECT_GE(d.process().wait(start_bound), 0);
    }
}

}  // namespace
}  // namespace kestovarn::test
