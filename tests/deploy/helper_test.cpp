// Provisioning the program on a "remote host" (a loopback sshd with its own HOME): the
// upload, the checksum skip and what may not stand in for one, the probe, the locator.
#include <gtest/gtest.h>

#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/ssh_links.hpp"
#include "remote_host.hpp"

namespace {

using namespace kvn_test;
using namespace kestovarn;
namespace asio = boost::asio;
using config::DeployPolicy;

const std::string helper_target = "kestovarn::deploy::helper";

// Runs `ensure_remote_helper` over a fresh session; returns the executable it chose.
std::string ensure(const records::ProxyArgs& args, std::optional<config::SocketAddr> reverse = std::nullopt) {
    auto task = [](records::ProxyArgs a, std::optional<config::SocketAddr> r) -> asio::awaitable<std::string> {
        auto ssh = co_await deploy::connect_ssh_for_proxy(a);
        co_return co_await deploy::ensure_remote_helper(ssh, a, r);
    };
    return run_awaitable(task(args, reverse));
}

class HelperTest : public RemoteHostTest {
protected:
    fs::path remote_file = remote_home / "dir with 'quote" / "kestovarn";
    const fs::path binary = KVN_BINARY;

    records::ProxyArgs deploy_args(DeployPolicy policy) const {
        auto args = proxy_args();
        args.deploy = policy;
        args.remote_path = remote_file.string();
        args.remote_bin = fs::path(KVN_BINARY);
        return args;
    }
};
KVN_SUITE_LABELS(HelperTest);

TEST_F(HelperTest, UploadsOnceThenSkipsByChecksum) {
    LogCapture logs({helper_target});
    EXPECT_EQ(ensure(deploy_args(DeployPolicy::Always)), remote_file.string());
    EXPECT_TRUE(same_contents(remote_file, binary));
    EXPECT_EQ(file_mode(remote_file), 0700u);
    EXPECT_EQ(logs.count_starting("info uploading remote helper"), 1u);

    EXPECT_EQ(ensure(deploy_args(DeployPolicy::Always)), remote_file.string());
    EXPECT_EQ(logs.count_starting("info remote helper already matches local sidecar; skipping upload"), 1u);
    EXPECT_EQ(logs.count_starting("info uploading remote helper"), 1u);
}

// A file someone else could have written must be copied over even when its bytes match.
TEST_F(HelperTest, UntrustedRemoteFileIsReplaced) {
    const fs::path original = tmp / "original";
    fs::copy_file(binary, original);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"group and others may write", [&] {
             fs::copy_file(binary, remote_file);
             fs::permissions(remote_file, fs::perms(0766));
         }},
        {"symbolic link", [&] { fs::create_symlink(original, remote_file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(remote_file);
        fs::create_directories(remote_file.parent_path());
        c.plant();
        LogCapture logs({helper_target});
        EXPECT_EQ(ensure(deploy_args(DeployPolicy::Always)), remote_file.string());
        EXPECT_EQ(logs.count_starting("info remote helper checksum probe failed"), 1u);
        EXPECT_EQ(logs.count_starting("info uploading remote helper"), 1u);
        EXPECT_FALSE(fs::is_symlink(remote_file));
        EXPECT_EQ(file_mode(remote_file), 0700u);
        EXPECT_TRUE(same_contents(remote_file, binary));
    }
}

TEST_F(HelperTest, AutoProbesTheGivenPath) {
    // A program whose help lacks --reverse-socks: fine as a stdio helper, not for reverse mode.
    fs::create_directories(remote_file.parent_path());
    write_file(remote_file, "#!/bin/sh\necho 'usage: kestovarn remote [--stdio]'\n");
    fs::permissions(remote_file, fs::perms::owner_all);
    {
        LogCapture logs({helper_target});
        EXPECT_EQ(ensure(deploy_args(DeployPolicy::Auto)), remote_file.string());
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_FALSE(same_contents(remote_file, binary));
    }
    LogCapture logs({helper_target});
    EXPECT_EQ(ensure(deploy_args(DeployPolicy::Auto), config::SocketAddr::parse("127.0.0.1:19090")),
              remote_file.string());
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().front().rfind("warning remote helper probe failed; uploading a fresh helper remote_path=" +
                                             remote_file.string() + " error=remote helper " + remote_file.string() +
                                             " is missing or incompatible: remote command exited with status 1",
                                         0),
              0u)
        << logs.lines().front();
    EXPECT_TRUE(same_contents(remote_file, binary));
}

TEST_F(HelperTest, NeverRunsNothingRemotely) {
    auto args = deploy_args(DeployPolicy::Never);
    auto task = [](records::ProxyArgs a) -> asio::awaitable<std::vector<std::string>> {
        ssh::SshSession none;  // any remote command on it would fail
        std::vector<std::string> out;
        out.push_back(co_await deploy::ensure_remote_helper(none, a, std::nullopt));
        a.remote_path.reset();
        out.push_back(co_await deploy::ensure_remote_helper(none, a, std::nullopt));
        co_return out;
    };
    EXPECT_EQ(run_awaitable(task(args)), (std::vector<std::string>{remote_file.string(), "kestovarn"}));
    EXPECT_FALSE(fs::exists(remote_file));
}

TEST_F(HelperTest, MissingLocalBinaryEndsTheUpload) {
    auto args = deploy_args(DeployPolicy::Always);
    args.remote_bin = tmp / "no-such-binary";
    EXPECT_EQ(error_of([&] { ensure(args); }).rfind("failed to read local helper " + (tmp / "no-such-binary").string(), 0),
              0u);
}

std::string locate(const records::ProxyArgs& args) {
    auto task = [](records::ProxyArgs a) -> asio::awaitable<std::string> {
        auto ssh = co_await deploy::connect_ssh_for_proxy(a);
        co_return co_await deploy::remote_binary_locator_script(ssh, a.remote_os);
    };
    return run_awaitable(task(args));
}

TEST_F(HelperTest, LocatorUsesHomeBinOnPath) {
    EXPECT_EQ(locate(proxy_args()), (remote_home / "bin" / "kestovarn").string());
    EXPECT_TRUE(fs::is_directory(remote_home / "bin"));
    EXPECT_FALSE(fs::exists(remote_home / ".profile"));
}

class LocatorWithoutPathEntry : public RemoteHostTest {
protected:
    std::string remote_path_env() const override { return "/usr/bin:/bin"; }
};
KVN_SUITE_LABELS(LocatorWithoutPathEntry);

TEST_F(LocatorWithoutPathEntry, AddsTheManagedBlockOnce) {
    const auto expected = (remote_home / ".local" / "bin" / "kestovarn").string();
    EXPECT_EQ(locate(proxy_args()), expected);
    EXPECT_EQ(locate(proxy_args()), expected);
    const auto profile = read_file(remote_home / ".profile");
    EXPECT_EQ(profile.find("# kestovarn managed PATH"), profile.rfind("# kestovarn managed PATH"));
    EXPECT_NE(profile.find("export PATH=\"$HOME/.local/bin:$PATH\""), std::string::npos);
}

// A Windows host gets the descriptor request's own line by plain exec, not the POSIX runner's
// `sh` line (the forced command records what arrived and answers as a node that is not ready).
TEST_F(HelperTest, AWindowsHostGetsTheDescriptorLineAsItIs) {
    const auto seen = tmp / "seen";
    write_file(tmp / "sshd" / "authorized_keys", "command=\"echo \\\"$SSH_ORIGINAL_COMMAND\\\" >> " +
                                                     seen.string() + "; echo '{\\\"ok\\\":false}'\" " +
                                                     user_key.public_line + "\n");
    kestovarn::deploy::InstallRemoteArgs args;
    const auto proxy = proxy_args();
    args.target = proxy.target;
    args.port = proxy.port;
    args.identity = proxy.identity;
    args.known_hosts = proxy.known_hosts;
    args.remote_os = kestovarn::config::RemotePlatform::Windows;
    args.remote_path = "C:\\kvn\\kestovarn.exe";
    const auto error = error_of([&] { run_awaitable(kestovarn::deploy::fetch_remote_descriptor(args, std::nullopt)); });
    EXPECT_EQ(error, "remote descriptor request failed: {\"ok\":false}");
    EXPECT_EQ(read_file(seen), kestovarn::deploy::node_control_command_line(*args.remote_path, args.remote_control,
                                                                           std::nullopt, "descriptor") +
                                   "\n");
}

}  // namespace
