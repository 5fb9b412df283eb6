// The user database.
#include "common/user_account.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestovarn::common {
namespace {

TEST(UserDatabase, EntriesAndTheHomeFallback) {
    const auto root = user_account(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_FALSE(root->home.empty());
    EXPECT_FALSE(user_account(static_cast<uid_t>(4000000000u)));  // no such entry

    const auto own = user_account(::geteuid());
    ASSERT_TRUE(own);
    EXPECT_EQ(login_name("fallback"), own->name);

    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", "/tmp/kvn-home", 1);
    EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/kvn-home"));
    ::setenv("HOME", "", 1);  // empty counts as unset: the user database answers
    EXPECT_EQ(home_dir(), std::filesystem::path(user_account(::getuid())->home));
    if (saved) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
}  // namespace kestovarn::common
