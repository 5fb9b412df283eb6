// The real `kestovarn node daemon` for end-to-end tests: a daemon with its own
// KESTOVARN_HOME driven through `node control`, and a CA with a server certificate for
// localhost made with the openssl command.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pki.hpp"
#include "support/process.hpp"

namespace kestovarn::test {

using namespace std::chrono_literals;

inline std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One daemon with its own KESTOVARN_HOME, driven through `node control`.
class Daemon {
public:
    // `program`: the daemon's binary (a copy, for tests that replace it). `env`: added to
    // the daemon's environment (a PATH of stand-ins, a HOME of its own).
    Daemon(const TempDir& dir, std::string name, std::vector<std::string> extra = {}, std::string config = {},
           std::string program = KVN_BINARY, std::map<std::string, std::string> env = {})
        : home_(dir / ("home-" + name)), socket_(home_ + "/control.sock"), log_(dir / (name + ".log")) {
        std::filesystem::create_directories(home_);
        if (!config.empty()) std::ofstream(home_ + "/config.toml") << config;
        std::vector<std::string> argv = {program, "node", "daemon", "--control", endpoint(), "--name", name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        env["KESTOVARN_HOME"] = home_;
        process_ = Process(argv, log_, std::move(env));
    }

    bool ready() { return wait_for_path(socket_) && wait_for_log("node daemon started"); }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }

    RunResult control(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {KVN_BINARY, "node", "control", "--endpoint", endpoint()};
        argv.insert(argv.end(), args.begin(), args.end());
        env.try_emplace("KESTOVARN_HOME", home_);
        return run(argv, 40s, {}, env);
    }
    nlohmann::json control_json(std::vector<std::string> args) {
        auto r = control(std::move(args));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    std::string endpoint() const { return "unix://" + socket_; }
    const std::string& socket() const { return socket_; }
    const std::string& home() const { return home_; }
    std::string log() const { return read_file(log_); }
    Process& process() { return process_; }

private:
    std::string home_, socket_, log_;
    Process process_;
};

struct Certs {
    std::string ca, cert, key;
};

inline Certs make_certs(const TempDir& dir) {
    const Pki pki(dir.path());
    pki.ca("ca", "/CN=kvn test ca");
    pki.leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    return {pki.at("ca.pem"), pki.at("server.pem"), pki.at("server.key")};
}

}  // namespace kestovarn::test
