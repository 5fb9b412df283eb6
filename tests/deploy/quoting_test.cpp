// Quoting of remote command words, the scripts built from them and the admin requests.
#include <gtest/gtest.h>

#include "deploy/helper.hpp"
#include "deploy/quoting.hpp"
#include "deploy/ssh_links.hpp"

namespace {

using namespace kestovarn;
using config::RemotePlatform;

struct QuoteCase {
    std::string text;
    std::string posix;
    std::string windows;
};

TEST(Quoting, WordsForEachShell) {
    const QuoteCase cases[] = {
        {"/tmp/a'b", "'/tmp/a'\\''b'", "\"/tmp/a'b\""},
        {"", "''", "\"\""},
        {"C:\\Program Files\\k.exe", "'C:\\Program Files\\k.exe'", "\"C:\\Program Files\\k.exe\""},
        {"\"C:\\k.exe\"", "'\"C:\\k.exe\"'", "\"C:\\k.exe\""},
        {"a\"b", "'a\"b'", "\"a\\\"b\""},
        {"\"", "'\"'", "\"\\\"\""},  // one double quote is not a quoted word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deploy::posix_word(c.text), c.posix) << c.text;
        EXPECT_EQ(deploy::windows_command_word(c.text), c.windows) << c.text;
    }
    EXPECT_EQ(deploy::powershell_literal("C:\\it's"), "C:\\it''s");
}

TEST(Quoting, AdminAndStdioCommandLines) {
    EXPECT_EQ(deploy::remote_admin_command_line("/tmp/x", RemotePlatform::Unix), "'/tmp/x' remote admin");
    EXPECT_EQ(deploy::remote_admin_command_line("/tmp/x", RemotePlatform::Auto), "'/tmp/x' remote admin");
    EXPECT_EQ(deploy::remote_admin_command_line("C:\\k.exe", RemotePlatform::Windows), "\"C:\\k.exe\" remote admin");
    const auto posix = deploy::stdio_bridge_command("/tmp/kestovarn-x86_64", RemotePlatform::Auto);
    EXPECT_TRUE(posix.starts_with("p='/tmp/kestovarn-x86_64'; u=$(id -u); ")) << posix;
    EXPECT_TRUE(posix.ends_with("; exit 5; fi; exec \"$p\" remote --stdio")) << posix;
    EXPECT_EQ(deploy::stdio_bridge_command("kestovarn", RemotePlatform::Auto), "p='kestovarn'; exec \"$p\" remote --stdio");
    EXPECT_EQ(deploy::stdio_bridge_command("%TEMP%\\kestovarn-x86_64.exe", RemotePlatform::Windows),
              "%TEMP%\\kestovarn-x86_64.exe remote --stdio");
}

TEST(Quoting, DirectTcpipHostHasNoBrackets) {
    EXPECT_EQ(deploy::direct_tcpip_host(*config::SocketAddr::parse("127.0.0.1:19080")), "127.0.0.1");
    EXPECT_EQ(deploy::direct_tcpip_host(*config::SocketAddr::parse("[::1]:19080")), "::1");
}

TEST(Scripts, PathIsQuotedAndOtherBracesStayLiteral) {
    const auto probe = deploy::helper_probe_command("/tmp/a'b", RemotePlatform::Unix,
                                                    config::SocketAddr::parse("127.0.0.1:19090"));
    EXPECT_EQ(probe.rfind("set -eu; p='/tmp/a'\\''b'; u=$(id -u); ", 0), 0u) << probe;
    EXPECT_NE(probe.find("; exit 5; fi; \"$p\" remote --help 2>&1 | grep -q -- '--reverse-socks';"), std::string::npos);
    EXPECT_NE(probe.find("awk '{print $4}' | grep -Eq '(:|\\])19090$'"), std::string::npos);
    EXPECT_NE(probe.find("'remote reverse listen port 19090 is already in use' >&2; exit 75; fi"), std::string::npos);
    EXPECT_EQ(deploy::helper_probe_command("%TEMP%\\k.exe", RemotePlatform::Windows, std::nullopt),
              "%TEMP%\\k.exe remote --help >NUL");
    EXPECT_EQ(deploy::helper_probe_command("kestovarn", RemotePlatform::Auto, std::nullopt),
              "p='kestovarn'; \"$p\" remote --help >/dev/null");

    const auto upload = deploy::helper_upload_command("/tmp/k", RemotePlatform::Unix, deploy::whole_file_of("x"));
    EXPECT_EQ(upload.rfind("set -eu; umask 077; p='/tmp/k'; u=$(id -u); ", 0), 0u) << upload;
    EXPECT_NE(upload.find("; exit 5; fi; mkdir -p \"$(dirname \"$p\")\";"), std::string::npos) << upload;
    const auto win = deploy::helper_checksum_command("C:\\it's.exe", RemotePlatform::Windows);
    EXPECT_NE(win.find("ExpandEnvironmentVariables('C:\\it''s.exe')"), std::string::npos);
}

TEST(Paths, DefaultRemoteHelperPaths) {
    EXPECT_EQ(deploy::default_remote_helper_path(RemotePlatform::Auto), "/tmp/kestovarn-x86_64");
    EXPECT_EQ(deploy::default_remote_helper_path(RemotePlatform::Windows), "%TEMP%\\kestovarn-x86_64.exe");
}

TEST(Checksum, ShellOutputMustCarryDigestAndLength) {
    const auto image = deploy::hash_helper_image("abc");
    EXPECT_EQ(image.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(image.len, 3u);
    struct Case {
        std::string output;
        bool matches;
    };
    const Case cases[] = {
        {image.sha256 + " 3\n", true},
        {image.sha256 + "\n", false},  // digest without length
        {image.sha256 + " 4\n", false},
        {image.sha256 + " 3x\n", false},
        {image.sha256 + " -3\n", false},
        {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD 3", false},  // case-sensitive
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(deploy::shell_checksum_matches(c.output, image), c.matches) << c.output;
}

TEST(AdminIntent, CompactObjectsWithCommandFirst) {
    using namespace deploy::admin;
    struct Case {
        deploy::RemoteAdminIntent intent;
        std::string json;
    };
    const Case cases[] = {
        {Checksum{"/tmp/k"}, R"({"command":"checksum","path":"/tmp/k"})"},
        {GitCleanup{}, R"({"command":"git_cleanup"})"},
        {Status{}, R"({"command":"status","remote_tcp":null,"remote_path":null})"},
        {Doctor{config::SocketAddr::parse("[::1]:19080"), "/a\"b"},
         R"({"command":"doctor","remote_tcp":"[::1]:19080","remote_path":"/a\"b"})"},
        {Defaults{*config::SocketAddr::parse("127.0.0.1:19080"), *config::SocketAddr::parse("127.0.0.1:19081")},
         R"({"command":"defaults","preferred_transport":"127.0.0.1:19080","preferred_control":"127.0.0.1:19081"})"},
        {GitApply{std::nullopt, "/w", "http://p:1", std::nullopt},
         R"({"command":"git_apply","workspace_path":"/w","http_proxy":"http://p:1","https_proxy":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(deploy::serialize_remote_admin_intent(c.intent), c.json);
}

}  // namespace
