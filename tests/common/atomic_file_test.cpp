#include "common/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(AtomicFile, FailedRenameOntoADirectoryNamesBothStepsAndLeavesTheTemporaryFile) {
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
    EXPECT_EQ(temp_files().size(), 1u);
    EXPECT_TRUE(fs::is_directory(target));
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
