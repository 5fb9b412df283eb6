// Real OpenSSH parts for tests: a temporary directory, generated keys, an sshd on a free
// loopback port (started and stopped by pid), an ssh-agent with keys added, and running one
// coroutine on its own io_context (support/runtime.hpp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/labels.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace kvn_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto process_start_limit = 10s;  // for sshd and ssh-agent to come up
inline constexpr auto process_stop_limit = 5s;    // after SIGTERM, before SIGKILL
inline constexpr auto io_limit = 120s;            // for one test coroutine

class TempDir {
public:
    TempDir() {
        std::string tmpl = kestovarn::test::leftover_template("ssh");
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// In one bulk copy: a character at a time takes minutes over a sanitized program's image.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Starts `argv` with stdout and stderr to `log` (or /dev/null); returns its pid.
// Everything the child needs is prepared before fork: in a multi-threaded test the child
// may only make async-signal-safe calls (an allocation there can deadlock, e.g. under ASan).
inline pid_t spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& log = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out_path = log ? log->string() : std::string("/dev/null");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Runs a program to its end; throws when it does not exit 0.
inline void run_program(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("program failed: " + argv[0]);
}

// SIGTERM, a bounded wait, then SIGKILL.
inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (kestovarn::test::eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, process_stop_limit))
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A port on 127.0.0.1 that no parallel test, and no client's ephemeral port, takes meanwhile.
inline std::uint16_t free_port() { return static_cast<std::uint16_t>(kestovarn::test::free_port()); }

inline bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Every descendant of `root` (the per-connection sshd processes start sessions of their
// own, so a process group does not reach them).
inline std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (auto* entry = ::readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            children[ppid].push_back(pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty() && out.size() < 10000) {
        const auto p = todo.back();
        todo.pop_back();
        for (auto c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

struct KeyPair {
    fs::path private_key;
    std::string public_line;  // "ssh-ed25519 AAAA... comment"
};

// ssh-keygen; `passphrase` empty for an unencrypted key.
inline KeyPair generate_key(const fs::path& path, const std::string& type = "ed25519",
                            const std::string& passphrase = "", const std::string& comment = "kvn-test") {
    fs::create_directories(path.parent_path());
    run_program({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment, "-f", path.string()});
    auto pub = read_file(path.string() + ".pub");
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();
    return {path, pub};
}

// One OpenSSH sshd on 127.0.0.1, run as the current user.
class Sshd {
public:
    // `authorized` holds public key lines; `extra` more sshd_config lines; `launcher` the
    // command sshd's own command line is appended to, which must end by exec'ing it (an
    // `unshare -m` that changes what the host's sessions see).
    Sshd(const fs::path& dir, const std::vector<std::string>& authorized, const std::string& extra = "",
         std::vector<std::string> launcher = {})
        : dir_(dir), launcher_(std::move(launcher)) {
        if (!kestovarn::test::case_has_label("sshd", "starts an sshd"))
            throw std::runtime_error("refusing to start an sshd in a case without the label \"sshd\"");
        fs::create_directories(dir_);
        fs::create_directories("/run/sshd");
        host_key_ = generate_key(dir_ / "host_ed25519", "ed25519", "", "host");
        std::string keys;
        for (const auto& line : authorized) keys += line + "\n";
        write_file(dir_ / "authorized_keys", keys);
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) try_start(extra, free_port());
        if (pid_ <= 0) throw std::runtime_error("sshd did not start; see " + (dir_ / "sshd.log").string());
        extra_ = extra;
    }
    ~Sshd() {
        resume_sessions();
        kill_sessions();
        stop();
    }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    void stop() {
        stop_process(pid_);
        pid_ = -1;
    }
    // The listener and every connection it served end; a new listener takes the same port.
    void restart() {
        kill_sessions();
        stop();
        for (auto until = std::chrono::steady_clock::now() + process_start_limit;
             pid_ <= 0 && std::chrono::steady_clock::now() < until;) {
            try_start(extra_, port_);
            if (pid_ <= 0) std::this_thread::sleep_for(100ms);
        }
        if (pid_ <= 0) throw std::runtime_error("sshd did not restart; see " + (dir_ / "sshd.log").string());
    }
    // SIGSTOP / SIGCONT to the per-connection processes: their sessions hang while the
    // listener keeps accepting new ones.
    void pause_sessions() { signal_sessions(SIGSTOP); }
    void resume_sessions() { signal_sessions(SIGCONT); }
    void kill_sessions() { signal_sessions(SIGKILL); }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const KeyPair& host_key() const { return host_key_; }
    // The known_hosts line naming this server.
    std::string known_hosts_line() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_line(); }
    // "type base64" of the host key, without its comment.
    std::string host_key_line() const {
        std::istringstream in(host_key_.public_line);
        std::string type, data;
        in >> type >> data;
        return type + " " + data;
    }
    std::string log() const { return read_file(dir_ / "sshd.log"); }
    // The listener and every session process it started.
    std::vector<int> processes() const {
        auto all = descendants(pid_);
        all.push_back(pid_);
        return all;
    }

private:
    void signal_sessions(int sig) {
        if (pid_ <= 0) return;
        for (auto pid : descendants(pid_)) ::kill(pid, sig);
    }

    void try_start(const std::string& extra, std::uint16_t port) {
        port_ = port;
        std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " +
                             host_key_.private_key.string() + "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                             "\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPidFile none\nAllowTcpForwarding yes\nLogLevel VERBOSE\n" +
                             extra;
        write_file(dir_ / "sshd_config", config);
        auto argv = launcher_;
        for (const auto& word : {"/usr/sbin/sshd", "-D", "-e", "-f"}) argv.emplace_back(word);
        argv.push_back((dir_ / "sshd_config").string());
        pid_t pid = spawn(argv, dir_ / "sshd.log");
        auto until = std::chrono::steady_clock::now() + process_start_limit;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited: port taken, try another
            if (port_accepts(port_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        stop_process(pid);
    }

    fs::path dir_;
    std::vector<std::string> launcher_;
    std::string extra_;
    KeyPair host_key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// An ssh-agent on a socket of its own; SSH_AUTH_SOCK is left to the test.
class Agent {
public:
    explicit Agent(const fs::path& dir) : socket_(dir / "agent.sock") {
        fs::create_directories(dir);
        pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()}, dir / "agent.log");
        if (!kestovarn::test::wait_for_path(socket_, process_start_limit))
            throw std::runtime_error("ssh-agent did not start");
    }
    ~Agent() { stop_process(pid_); }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const fs::path& socket() const { return socket_; }
    // `passphrase` unlocks an encrypted key (handed to ssh-add through SSH_ASKPASS).
    // `confirm`: the agent asks its own SSH_ASKPASS before each signature (ssh-add -c).
    void add(const fs::path& key, const std::string& passphrase = "", bool confirm = false) {
        auto askpass = socket_.parent_path() / "askpass.sh";
        if (!passphrase.empty()) {
            write_file(askpass, "#!/bin/sh\necho '" + passphrase + "'\n");
            fs::permissions(askpass, fs::perms::owner_all);
        }
        // The child's environment is built before fork (see spawn).
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv = *e;
            if (kv.starts_with("SSH_AUTH_SOCK=") || kv.starts_with("SSH_ASKPASS=") ||
                kv.starts_with("SSH_ASKPASS_REQUIRE=") || kv.starts_with("DISPLAY="))
                continue;
            env.emplace_back(kv);
        }
        env.push_back("SSH_AUTH_SOCK=" + socket_.string());
        if (!passphrase.empty()) {
            env.push_back("SSH_ASKPASS=" + askpass.string());
            env.push_back("SSH_ASKPASS_REQUIRE=force");
            env.push_back("DISPLAY=:0");
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string key_path = key.string();
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/ssh-add")};
        if (confirm) argv.push_back(const_cast<char*>("-c"));
        argv.push_back(const_cast<char*>(key_path.c_str()));
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ssh-add failed");
    }

private:
    fs::path socket_;
    pid_t pid_ = -1;
};

// Sets an environment variable for the life of the object (unset when `value` is empty).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value.empty()) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using kestovarn::test::eventually;
using kestovarn::test::run_awaitable;

}  // namespace kvn_test
