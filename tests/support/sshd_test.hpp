// The base of the cases against a real sshd (support/sshd.hpp), for the test programs that
// link the SSH client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ssh/options.hpp"
#include "support/sshd.hpp"

namespace kvn_test {

// The base of the cases against a real sshd: a private HOME, no agent unless a case adds
// one, a user key authorised by the sshd, and a known_hosts file naming it.
class SshdTest : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"sshd"};

protected:
    TempDir tmp;
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv agent_sock{"SSH_AUTH_SOCK", ""};
    KeyPair user_key = generate_key(tmp / "keys" / "id_ed25519");
    std::unique_ptr<Sshd> sshd;
    fs::path known_hosts = tmp / "known_hosts";

    // More sshd_config lines.
    virtual std::string sshd_extra() const { return {}; }

    void SetUp() override {
        fs::create_directories(tmp / "home");
        sshd = std::make_unique<Sshd>(tmp / "sshd", std::vector<std::string>{user_key.public_line}, sshd_extra());
        write_file(known_hosts, sshd->known_hosts_line() + "\n");
    }

    kestovarn::ssh::SshTargetArgs target_args() const {
        kestovarn::ssh::SshTargetArgs args;
        args.target = "127.0.0.1:" + std::to_string(sshd->port());
        args.identity = {user_key.private_key};
        args.known_hosts = known_hosts;
        args.connect_timeout_secs = 10;
        return args;
    }
};

}  // namespace kvn_test
