#include "common/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace kestovarn::common {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvn-atomic-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            const auto name = e.path().filename().native();
            if (name.size() > 4 && name.ends_with(".tmp")) out.push_back(name);
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(AtomicFile, CreatesMissingParentsAndWritesContents) {
    const auto target = dir_ / "a" / "b" / "routes.json";
    write_file_atomic(target, "{\"routes\":[]}");
    EXPECT_EQ(read(target), "{\"routes\":[]}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(AtomicFile, ReplacingAn0644FileLeavesNewContentsAt0600) {
    const auto target = dir_ / "config.toml";
    { std::ofstream(target) << "old contents that are longer"; }
    fs::permissions(target, fs::perms(0644));
    write_file_atomic(target, "new");
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(AtomicFile, EmptyContentsGiveAnEmptyFile) {
    const auto target = dir_ / "empty.json";
    write_file_atomic(target, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicFile, TemporaryNameIsAHiddenSiblingWithPidAndStamp) {
    const auto temp = atomic_temp_path(dir_ / "routes.json");
    EXPECT_EQ(temp.parent_path(), dir_);
    const std::string name = temp.filename();
    const std::string prefix = ".routes.json." + std::to_string(::getpid()) + ".";
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    const auto stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
}

TEST_F(AtomicFile, NonUtf8FileNameGivesTheWordConfigInTheTemporaryName) {
    const auto temp = atomic_temp_path(dir_ / "bad\xff.toml");
    EXPECT_TRUE(temp.filename().native().starts_with(".config." + std::to_string(::getpid()) + "."));
}

TEST_F(AtomicFile, FailedRenameOntoADirectoryNamesBothStepsAndRemovesTheTemporaryFile) {
    const auto target = dir_ / "store.json";
    fs::create_directory(target);
    { std::ofstream(target / "keep") << "x"; }
    try {
        write_file_atomic(target, "data");
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        const auto chain = error_chain(e);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_TRUE(chain[0].starts_with("failed to replace " + target.string() + " with " + dir_.string() + "/.store.json."))
            << chain[0];
        EXPECT_TRUE(chain[1].starts_with("failed to rename " + dir_.string() + "/.store.json.")) << chain[1];
        EXPECT_TRUE(chain[1].ends_with(" to " + target.string())) << chain[1];
    }
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(fs::is_directory(target));
}

// A disk that takes only part of the contents (a file size limit here, as a full disk
// would): the old file stays whole and nothing is left beside it.
TEST_F(AtomicFile, AWriteCutOffHalfwayKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const auto target = dir_ / "config.toml";
    write_file_atomic(target, "token = \"old\"\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> chain;
    try {
        write_file_atomic(target, std::string(4096, 'x'));
    } catch (const std::exception& e) {
        chain = error_chain(e);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(chain[0].starts_with("failed to write temp file " + dir_.string() + "/.config.toml.")) << chain[0];
    EXPECT_NE(chain.back().find("File too large"), std::string::npos) << chain.back();
    EXPECT_EQ(read(target), "token = \"old\"\n");
    EXPECT_TRUE(temp_files().empty());
}

// What writers killed before their rename left: removed unless a live process of another
// pid may still be writing it; other files are never touched.
TEST_F(AtomicFile, StaleTemporaryFilesOfATargetAreRemoved) {
    const auto target = dir_ / "config.toml";
    write_file_atomic(target, "kept");
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0);
    const auto dead = std::to_string(pid_max + 1);  // no process can have it
    const auto own = std::to_string(::getpid());
    const auto live = std::to_string(::getppid());
    const std::vector<std::string> stale = {".config.toml." + dead + ".1767139200000000000.tmp",
                                            ".config.toml." + own + ".1.tmp"};
    const std::vector<std::string> others = {".config.toml." + live + ".2.tmp", ".config.toml.x.1.tmp",
                                             ".config.toml.1.tmp", ".routes.json." + dead + ".3.tmp",
                                             "config.toml." + dead + ".4.tmp", ".config.toml." + dead + ".5.tmp.keep"};
    for (const auto& name : stale) std::ofstream(dir_ / name) << "token = \"secret\"";
    for (const auto& name : others) std::ofstream(dir_ / name) << "x";
    remove_stale_temp_files(target);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(read(target), "kept");
}

TEST_F(AtomicFile, ParentThatIsAFileFailsWithCreateMessage) {
    { std::ofstream(dir_ / "plain") << "x"; }
    try {
        write_file_atomic(dir_ / "plain" / "sub" / "f.json", "x");
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e)[0], "failed to create " + (dir_ / "plain" / "sub").string());
    }
}

TEST(Utf8, DisplayPathReplacesInvalidBytes) {
    EXPECT_EQ(display_path("/a/\xFFz"), "/a/\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace kestovarn::common
