// The directory for temporary files.
#include "common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestovarn::common {
namespace {

TEST(TempDir, TmpdirOrTmpWhenUnsetOrEmpty) {
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_dir = saved ? saved : "";
    ::setenv("TMPDIR", "/var/kvn-tmp", 1);
    EXPECT_EQ(temp_dir(), std::filesystem::path("/var/kvn-tmp"));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
    if (saved) ::setenv("TMPDIR", saved_dir.c_str(), 1);
}

}  // namespace
}  // namespace kestovarn::common
