#include "config/paths.hpp"

#include <fstream>
#include <set>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/descriptor.hpp"
#include "config/scoped_env.hpp"

namespace kestovarn::config {
namespace {

using testing::ScopedEnv;

std::string passwd_home() {
    const auto* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(DataDirectory, KestovarnHomeIsTakenVerbatim) {
    ScopedEnv env;
    env.set("KESTOVARN_HOME", "~/relative/kvn");
    env.set("HOME", "/home/dev");
    EXPECT_EQ(resolve_data_dir(), "~/relative/kvn");
    EXPECT_EQ(config_file_path(), "~/relative/kvn/config.toml");
    EXPECT_EQ(routes_file_path(), "~/relative/kvn/routes.json");
}

TEST(DataDirectory, EmptyKestovarnHomeFallsBackToHome) {
    ScopedEnv env;
    env.set("KESTOVARN_HOME", "");
    env.set("HOME", "/home/dev");
    EXPECT_EQ(resolve_data_dir(), "/home/dev/.kestovarn");
}

TEST(DataDirectory, EmptyHomeLetsThePasswordDatabaseDecide) {
    ScopedEnv env;
    env.unset("KESTOVARN_HOME");
    env.set("HOME", "");
    const auto home = passwd_home();
    if (home.empty()) {
        EXPECT_THROW(resolve_data_dir(), common::Error);
    } else {
        EXPECT_EQ(resolve_data_dir(), std::filesystem::path(home) / ".kestovarn");
    }
}

// The peer descriptor refuses a data directory that is not UTF-8, as a lossy path would be
// adopted as the node's; the refusal's class decides, and its text is the path writer's.
TEST(DataDirectory, APeerDescriptorRefusesADataDirectoryThatIsNotUtf8) {
    ScopedEnv env;
    env.set("KESTOVARN_HOME", "/tmp/kvn-\xff");
    try {
        build_peer_descriptor(ConfigFile{});
        ADD_FAILURE() << "a descriptor with a lossy data directory";
    } catch (const std::exception& e) {
        EXPECT_TRUE(common::has_failure(e, common::FailureClass::path_not_utf8));
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
}

TEST(ExpandHomePath, OnlyTheTildeSlashPrefixIsExpanded) {
    ScopedEnv env;
    env.set("HOME", "/home/dev");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"~/", "/home/dev/"},
        {"~/.ssh/id_ed25519", "/home/dev/.ssh/id_ed25519"},
        {"~//etc/key", "/etc/key"},
        {"~", "~"},
        {"~dev/x", "~dev/x"},
        {"/a/~/b", "/a/~/b"},
        {"", ""},
        {"x", "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_home_path(in).string(), out) << in;
}

TEST(SecureToken, SixtyFourLowerCaseHexDigitsEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const auto token = generate_secure_token();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(FileFingerprint, Sha256OfContentsOrNothing) {
    char tmpl[] = "/tmp/kvn-fp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    { std::ofstream(dir / "empty"); }
    { std::ofstream(dir / "abc") << "abc"; }
    EXPECT_EQ(sha256_file_fingerprint(dir / "empty"),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file_fingerprint(dir / "abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_file_fingerprint(dir / "missing"), std::nullopt);
    EXPECT_EQ(sha256_file_fingerprint(dir), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestovarn::config
