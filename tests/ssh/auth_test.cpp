// Authentication against a real sshd: agent identities first, then unencrypted files.
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/auth.hpp"
#include "ssh/channels.hpp"
#include "ssh_test_support.hpp"

namespace {

using namespace kestovarn::ssh;
using kvn_test::error_of;
using kvn_test::run_awaitable;
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::string> echo_ok(SshTargetArgs args) {
    auto session = co_await connect_ssh_session(std::move(args));
    co_return co_await run_ssh_command(session, "echo ok");
}

class AuthTest : public kvn_test::SshdTest {
protected:
    kvn_test::LogCapture logs{{"kestovarn::ssh::auth"}};

    std::string connect(SshTargetArgs args) {
        return error_of([&] { EXPECT_EQ(run_awaitable(echo_ok(std::move(args))), "ok\n"); });
    }
    std::optional<kestovarn::common::FailureClass> failure_class(SshTargetArgs args) {
        try {
            run_awaitable(echo_ok(std::move(args)));
        } catch (...) {
            return kestovarn::common::failure_of(std::current_exception());
        }
        return std::nullopt;
    }
    std::string auth_failure() const {
        return "failed to connect SSH target root@127.0.0.1:" + std::to_string(sshd->port()) +
               ": SSH authentication failed: no accepted agent identity or unencrypted identity file";
    }
};
KVN_SUITE_LABELS(AuthTest);

TEST_F(AuthTest, AgentRefusedIdentityThenAcceptedOne) {
    kvn_test::Agent agent(tmp / "agent");
    auto refused = kvn_test::generate_key(tmp / "keys" / "refused", "ed25519", "", "refused-key");
    agent.add(refused.private_key);
    agent.add(user_key.private_key);
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    auto args = target_args();
    args.identity = {tmp / "never-read"};
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(logs.count_starting("debug agent identity rejected comment=refused-key remaining_methods=publickey"), 1u);
    EXPECT_EQ(logs.count_starting("info authenticated with ssh-agent comment=kvn-test"), 1u);
    EXPECT_EQ(logs.count_starting("debug private key not usable"), 0u);
}

TEST_F(AuthTest, EncryptedKeyWorksOnlyThroughTheAgent) {
    auto encrypted = kvn_test::generate_key(tmp / "keys" / "encrypted", "ed25519", "secret-passphrase", "unlocked");
    kvn_test::write_file(tmp / "sshd" / "authorized_keys", encrypted.public_line + "\n");
    auto args = target_args();
    args.identity = {encrypted.private_key};
    EXPECT_EQ(connect(args), auth_failure());
    kvn_test::Agent agent(tmp / "agent");
    agent.add(encrypted.private_key, "secret-passphrase");
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(logs.count_starting("info authenticated with ssh-agent comment=unlocked"), 1u);
}

TEST_F(AuthTest, EmptyAgentFallsBackToFiles) {
    kvn_test::Agent agent(tmp / "agent");
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    EXPECT_EQ(connect(target_args()), "no error");
    EXPECT_EQ(logs.count_starting("info authenticated with private key path=" + user_key.private_key.string()), 1u);
}

TEST_F(AuthTest, UnreachableAgentIsOnlyADebugEvent) {
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", (tmp / "no-agent.sock").string());
    EXPECT_EQ(connect(target_args()), "no error");
    EXPECT_EQ(logs.count_starting("debug ssh-agent unavailable error=cannot connect to"), 1u);
}

// An agent socket that answers every request with SSH_AGENT_FAILURE.
class FailingAgent {
public:
    explicit FailingAgent(fs::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char req[5];
            ::recv(c, req, sizeof req, MSG_WAITALL);
            const char failure[] = {0, 0, 0, 1, 5};
            ::send(c, failure, sizeof failure, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~FailingAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
};

struct Stall {
    bool done = false;
    std::chrono::milliseconds longest{0};
};

// Ticks a 50 ms timer until `stall->done`, noting the longest pause between ticks.
asio::awaitable<void> tick(Stall* stall) {
    using namespace std::chrono;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto last = steady_clock::now(); !stall->done;) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        const auto now = steady_clock::now();
        stall->longest = std::max(stall->longest, duration_cast<milliseconds>(now - last));
        last = now;
    }
}

asio::awaitable<void> echo_ok_into(SshTargetArgs args, std::string* answer, Stall* stall) {
    *answer = co_await echo_ok(std::move(args));
    stall->done = true;
}

// The answer of "echo ok", and how long the io thread it ran on stood still at most.
asio::awaitable<std::chrono::milliseconds> echo_ok_watched(SshTargetArgs args, std::string* answer) {
    using namespace asio::experimental::awaitable_operators;
    Stall stall;
    co_await (echo_ok_into(std::move(args), answer, &stall) && tick(&stall));
    co_return stall.longest;
}

// An agent that asks its user before every signature keeps the authenticating session
// waiting, not the io thread its other sessions and tasks run on.
TEST_F(AuthTest, ConfirmOnUseAgentDoesNotHoldTheIoThread) {
    const auto askpass = tmp / "confirm.sh";
    kvn_test::write_file(askpass, "#!/bin/sh\nsleep 4\necho yes\n");
    fs::permissions(askpass, fs::perms::owner_all);
    std::optional<kvn_test::Agent> agent;
    {
        // The agent runs its SSH_ASKPASS to confirm each use of the key.
        kvn_test::ScopedEnv program("SSH_ASKPASS", askpass.string());
        kvn_test::ScopedEnv require("SSH_ASKPASS_REQUIRE", "force");
        kvn_test::ScopedEnv display("DISPLAY", ":0");
        agent.emplace(tmp / "agent");
    }
    agent->add(user_key.private_key, "", true);
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent->socket().string());
    auto args = target_args();
    args.identity = {tmp / "never-read"};
    std::string answer;
    const auto stall = run_awaitable(echo_ok_watched(args, &answer));
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(logs.count_starting("info authenticated with ssh-agent comment=kvn-test"), 1u);
    EXPECT_LT(stall, std::chrono::milliseconds(2000));
}

TEST_F(AuthTest, AgentThatCannotListFailsTheWholeAttempt) {
    FailingAgent agent(tmp / "failing.sock");
    kvn_test::ScopedEnv sock("SSH_AUTH_SOCK", agent.path().string());
    EXPECT_EQ(connect(target_args()), "failed to connect SSH target root@127.0.0.1:" + std::to_string(sshd->port()) +
                                          ": failed to list ssh-agent identities: ssh-agent sent an invalid identities answer");
}

TEST_F(AuthTest, UnusableFilesAreSkipped) {
    auto encrypted = kvn_test::generate_key(tmp / "keys" / "encrypted", "ed25519", "secret-passphrase");
    kvn_test::write_file(tmp / "keys" / "not-a-key", "hello\n");
    auto args = target_args();
    args.identity = {tmp / "keys" / "missing", encrypted.private_key, tmp / "keys" / "not-a-key", user_key.private_key};
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(logs.count_starting("debug private key not usable path=" + (tmp / "keys" / "missing").string()), 1u);
    EXPECT_EQ(logs.count_starting("debug private key not usable path=" + encrypted.private_key.string() +
                                  " error=encrypted private key requires ssh-agent support"),
              1u);
    EXPECT_EQ(logs.count_starting("debug private key not usable path=" + (tmp / "keys" / "not-a-key").string() +
                                  " error=failed to decode private key"),
              1u);
}

TEST_F(AuthTest, RejectedFileAndNothingElseFails) {
    auto other = kvn_test::generate_key(tmp / "keys" / "other");
    auto args = target_args();
    args.identity = {other.private_key};
    EXPECT_EQ(connect(args), auth_failure());
    EXPECT_EQ(logs.count_starting("debug private key rejected path=" + other.private_key.string()), 1u);
    // The refusal carries its class under the connect step's context: callers read it there.
    EXPECT_EQ(failure_class(args), kestovarn::common::FailureClass::ssh_auth_refused);
    args.identity = {tmp / "keys" / "missing"};
    EXPECT_EQ(connect(args), auth_failure());
}

TEST_F(AuthTest, DefaultFilesUnderHome) {
    fs::create_directories(tmp / "home" / ".ssh");
    fs::copy_file(user_key.private_key, tmp / "home" / ".ssh" / "id_ed25519");
    auto args = target_args();
    args.identity.clear();
    EXPECT_EQ(connect(args), "no error");
    EXPECT_EQ(logs.count_starting("info authenticated with private key path=" +
                                  (tmp / "home" / ".ssh" / "id_ed25519").string()),
              1u);
    fs::remove(tmp / "home" / ".ssh" / "id_ed25519");
    EXPECT_EQ(connect(args), auth_failure());
}

TEST_F(AuthTest, RsaKeyFile) {
    auto rsa = kvn_test::generate_key(tmp / "keys" / "id_rsa", "rsa");
    kvn_test::write_file(tmp / "sshd" / "authorized_keys", rsa.public_line + "\n");
    auto args = target_args();
    args.identity = {rsa.private_key};
    EXPECT_EQ(connect(args), "no error");
}

TEST(LoadIdentityFile, Errors) {
    kvn_test::TempDir tmp;
    kvn_test::write_file(tmp / "bad-utf8", "\xff\xfe");
    EXPECT_EQ(error_of([&] { load_identity_file(tmp / "bad-utf8"); }), "private key file is not valid UTF-8");
    kvn_test::write_file(tmp / "huge", std::string(max_key_file_bytes + 1, 'k'));
    EXPECT_EQ(error_of([&] { load_identity_file(tmp / "huge"); }), "private key file is larger than 1048576 bytes");
    EXPECT_EQ(error_of([&] { load_identity_file("/dev/zero"); }), "private key file is larger than 1048576 bytes");
    EXPECT_EQ(error_of([&] { load_identity_file(tmp / "none"); }).rfind("failed to read " + (tmp / "none").string(), 0),
              0u);
    // The system's own cause, not a stand-in: a directory is not a key.
    EXPECT_EQ(error_of([&] { load_identity_file(tmp.path()); }),
              "failed to read " + tmp.path().string() + ": Is a directory (os error 21)");
    auto pem = kvn_test::generate_key(tmp / "pem", "rsa");
    kvn_test::run_program({"/usr/bin/ssh-keygen", "-q", "-p", "-m", "PEM", "-N", "pass-phrase", "-P", "", "-f",
                           pem.private_key.string()});
    EXPECT_EQ(error_of([&] { load_identity_file(pem.private_key); }), "encrypted private key requires ssh-agent support");
}

TEST(AgentIdentities, ListsInTheAgentsOrder) {
    kvn_test::TempDir tmp;
    kvn_test::Agent agent(tmp / "agent");
    auto a = kvn_test::generate_key(tmp / "a", "ed25519", "", "first");
    auto b = kvn_test::generate_key(tmp / "b", "ecdsa", "", "second");
    agent.add(a.private_key);
    agent.add(b.private_key);
    auto ids = list_agent_identities(agent.socket().string());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].comment, "first");
    EXPECT_EQ(ids[1].comment, "second");
}

class BannerTest : public kvn_test::SshdTest {
protected:
    void SetUp() override {
        kvn_test::write_file(tmp / "banner", "line one\nline two\n");
        sshd = std::make_unique<kvn_test::Sshd>(tmp / "sshd", std::vector<std::string>{user_key.public_line},
                                                "Banner " + (tmp / "banner").string() + "\n");
        kvn_test::write_file(known_hosts, sshd->known_hosts_line() + "\n");
    }
};
KVN_SUITE_LABELS(BannerTest);

TEST_F(BannerTest, WholeBannerIsOneInfoEvent) {
    kvn_test::LogCapture logs({"kestovarn::ssh::client"});
    EXPECT_EQ(run_awaitable(echo_ok(target_args())), "ok\n");
    EXPECT_EQ(logs.count_starting("info SSH auth banner banner=line one\nline two\n"), 1u);
}

// A server that drops the connection while identities are still being offered (here after
// its one allowed failure): the login ends with the transport's error, not as refused keys.
TEST_F(AuthTest, AConnectionClosedDuringLoginEndsItWithTheTransportError) {
    kvn_test::Sshd strict(tmp / "strict-sshd", {user_key.public_line}, "MaxAuthTries 1\n");
    kvn_test::write_file(known_hosts, strict.known_hosts_line() + "\n");
    const auto other = kvn_test::generate_key(tmp / "keys" / "other");
    auto args = target_args();
    args.target = "127.0.0.1:" + std::to_string(strict.port());
    args.identity = {other.private_key, other.private_key, user_key.private_key};
    const auto error = connect(args);
    EXPECT_NE(error.find("SSH connection closed during authentication: "), std::string::npos) << error;
    EXPECT_EQ(error.find("SSH authentication failed"), std::string::npos) << error;
    EXPECT_NE(failure_class(args), kestovarn::common::FailureClass::ssh_auth_refused);
}

}  // namespace
