// Whole-file reads: the error names the real cause, and a bound stops the read one byte past it.
#include "common/file_read.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace kestovarn::common {
namespace {

namespace fs = std::filesystem;

class FileRead : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvn-file-read-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    fs::path dir_;
};

TEST_F(FileRead, FailuresCarryTheSystemsOwnError) {
    struct Case {
        fs::path path;
        std::string cause;
    };
    const Case cases[] = {
        {dir_ / "missing", "No such file or directory (os error 2)"},
        {dir_, "Is a directory (os error 21)"},
        {dir_ / "missing" / "below", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        try {
            read_file(c.path, "failed to read " + c.path.string());
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::exception& e) {
            EXPECT_EQ(error_chain(e), (std::vector<std::string>{"failed to read " + c.path.string(), c.cause}));
        }
    }
    EXPECT_EQ(try_read_file(dir_ / "missing").error, ENOENT);
    EXPECT_EQ(try_read_file(dir_).error, EISDIR);
}

TEST_F(FileRead, ReadsWholeFilesAndStopsOneBytePastTheLimit) {
    const std::string big(200 * 1024 + 3, 'x');  // more than one read's chunk
    write(dir_ / "big", big);
    write(dir_ / "empty", "");
    EXPECT_EQ(read_file(dir_ / "big", "ctx"), big);
    EXPECT_EQ(read_file(dir_ / "empty", "ctx"), "");
    EXPECT_EQ(read_file(dir_ / "big", "ctx", big.size()), big);
    EXPECT_EQ(read_file(dir_ / "big", "ctx", 100 * 1024).size(), 100 * 1024 + 1);
    EXPECT_EQ(read_file(dir_ / "big", "ctx", 0).size(), 1u);
}

}  // namespace
}  // namespace kestovarn::common
