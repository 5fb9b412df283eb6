// Host-key policy against a real sshd: known, unknown, learned, changed, hashed and
// disabled known_hosts files.
#include "ssh/channels.hpp"
#include "ssh/host_key.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::read_file;
using kvn_test::run_awaitable;
using kvn_test::write_file;
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::string> whoami(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command(session, "echo ok");
}

class HostKeyTest : public kvn_test::SshdTest {
protected:
    std::string connect(SshTargetArgs args) {
        return error_of([&] { EXPECT_EQ(run_awaitable(whoami(std::move(args))), "ok\n"); });
    }
    std::string refused_prefix() const {
        auto label = "root@127.0.0.1:" + std::to_string(sshd->port());
        return "failed to connect SSH target " + label + ": SSH TCP connect to " + label +
               " failed: SSH server host key was not accepted";
    }
    std::string host_field() const { return "[127.0.0.1]:" + std::to_string(sshd->port()); }
};
KVN_SUITE_LABELS(HostKeyTest);

TEST_F(HostKeyTest, RefusedTcpConnectionNamesTheHopTwice) {
    auto args = target_args();
    auto port = std::to_string(kvn_test::free_port());
    args.target = "127.0.0.1:" + port;
    auto label = "root@127.0.0.1:" + port;
    EXPECT_EQ(connect(args), "failed to connect SSH target " + label + ": SSH TCP connect to " + label +
                                 " failed: Connection refused (os error 111)");
}

TEST_F(HostKeyTest, KnownKeyIsAcceptedSilently) {
    EXPECT_EQ(connect(target_args()), "no error");
    EXPECT_EQ(read_file(known_hosts), sshd->known_hosts_line() + "\n");
}

TEST_F(HostKeyTest, UnknownKeyIsRefusedWithoutCreatingTheFile) {
    auto args = target_args();
    args.known_hosts = tmp / "new" / "known_hosts";
    EXPECT_EQ(connect(args), refused_prefix());
    EXPECT_FALSE(fs::exists(tmp / "new"));
}

TEST_F(HostKeyTest, AcceptNewLearnsOnceThenKnows) {
    auto args = target_args();
    args.known_hosts = tmp / "new" / "dir" / "known_hosts";
    args.accept_new = true;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(read_file(*args.known_hosts), "\n" + sshd->known_hosts_line() + "\n");
    args.accept_new = false;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(read_file(*args.known_hosts), "\n" + sshd->known_hosts_line() + "\n");
}

TEST_F(HostKeyTest, LearningStartsANewLineAfterAnUnterminatedOne) {
    auto other = kvn_test::generate_key(tmp / "other_host", "ed25519");
    write_file(known_hosts, "somehost " + other.public_line);
    auto args = target_args();
    args.accept_new = true;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(read_file(known_hosts), "somehost " + other.public_line + "\n" + sshd->known_hosts_line() + "\n");
}

TEST_F(HostKeyTest, ChangedKeyIsRefusedEvenWithAcceptNew) {
    auto other = kvn_test::generate_key(tmp / "other_host", "ed25519");
    auto line = host_field() + " " + other.public_line + "\n";
    write_file(known_hosts, line);
    auto args = target_args();
    args.accept_new = true;
    EXPECT_EQ(connect(args), refused_prefix());
    EXPECT_EQ(read_file(known_hosts), line);
}

TEST_F(HostKeyTest, EntryOfAnotherKeyTypeOnlyIsUnknown) {
    auto rsa = kvn_test::generate_key(tmp / "rsa_host", "rsa");
    auto line = host_field() + " " + rsa.public_line + "\n";
    write_file(known_hosts, line);
    EXPECT_EQ(connect(target_args()), refused_prefix());
    auto args = target_args();
    args.accept_new = true;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(read_file(known_hosts), line + sshd->known_hosts_line() + "\n");
}

TEST_F(HostKeyTest, BareHostEntryDoesNotCoverAnotherPort) {
    write_file(known_hosts, "127.0.0.1 " + sshd->host_key_line() + "\n");
    EXPECT_EQ(connect(target_args()), refused_prefix());
}

TEST_F(HostKeyTest, HashedEntryIsKnown) {
    kvn_test::run_program({"/usr/bin/ssh-keygen", "-q", "-H", "-f", known_hosts.string()});
    ASSERT_EQ(read_file(known_hosts).rfind("|1|", 0), 0u);
    EXPECT_EQ(connect(target_args()), "no error");
}

TEST_F(HostKeyTest, InsecureAndDisabledFilesAcceptAnyKeyWithoutTouchingFiles) {
    auto absent = tmp / "absent";
    auto insecure = target_args();
    insecure.known_hosts = absent;
    insecure.insecure_ignore_host_key = true;
    EXPECT_EQ(connect(insecure), "no error");
    for (std::string off : {"/dev/null", "NUL", "nul", "nUl"}) {
        auto args = target_args();
        args.known_hosts = fs::path(off);
        EXPECT_EQ(connect(args), "no error") << off;
    }
    EXPECT_FALSE(fs::exists(absent));
    // Only the exact null device path is special.
    EXPECT_FALSE(known_hosts_disabled(fs::path("/dev/null/")));
    EXPECT_FALSE(known_hosts_disabled(fs::path("/DEV/NULL")));
    EXPECT_FALSE(known_hosts_disabled(fs::path("nul0")));
}

TEST_F(HostKeyTest, DefaultFileUnderHome) {
    auto args = target_args();
    args.known_hosts.reset();
    EXPECT_EQ(connect(args), refused_prefix());
    args.accept_new = true;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(read_file(tmp / "home" / ".ssh" / "known_hosts"), "\n" + sshd->known_hosts_line() + "\n");
}

TEST_F(HostKeyTest, StrictHostKeyCheckingNoFromConfiguration) {
    auto cfg = tmp / "cfg" / "config";
    write_file(cfg, "Host 127.0.0.1\n  StrictHostKeyChecking no\n");
    auto args = target_args();
    args.known_hosts = tmp / "absent";
    args.config = cfg;
    EXPECT_EQ(connect(args), "no error");
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

}  // namespace
