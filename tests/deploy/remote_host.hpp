// A loopback sshd standing in for a remote host: its sessions see a HOME of their own
// (and a PATH chosen by the test), and proxy arguments that reach it with a generated key.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "records/proxy_args.hpp"
#include "ssh/ssh_test_support.hpp"

namespace kvn_test {

class RemoteHostTest : public SshdTest {
protected:
    fs::path remote_home = tmp / "remote-home";

    // The PATH of remote sessions.
    virtual std::string remote_path_env() const { return "/usr/local/bin:/usr/bin:/bin:" + (remote_home / "bin").string(); }

    std::string sshd_extra() const override {
        return "SetEnv HOME=" + remote_home.string() + " PATH=" + remote_path_env() + "\n";
    }

    void SetUp() override {
        fs::create_directories(remote_home);
        SshdTest::SetUp();
    }

    kestovarn::records::ProxyArgs proxy_args() const {
        kestovarn::records::ProxyArgs args;
        args.target = "127.0.0.1";
        args.port = sshd->port();
        args.identity = {user_key.private_key};
        args.known_hosts = known_hosts;
        args.connect_timeout_secs = 10;
        return args;
    }

    // Successful public-key logins seen by the sshd so far.
    std::size_t logins() const {
        const std::string log = sshd->log();
        std::size_t n = 0;
        for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
            ++n;
        return n;
    }
};

// Whole-file comparison in large reads (the sanitizer builds make byte iterators slow).
inline bool same_contents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x.read(bx.data(), bx.size()) || x.gcount() > 0) {
        y.read(by.data(), by.size());
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return true;
}

inline unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace kvn_test
