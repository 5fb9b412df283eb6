#include "support/temporary_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/labels.hpp"
#include "support/process.hpp"

namespace kestovarn::test {

namespace {

using namespace std::chrono_literals;

// useradd and userdel give up at once when another one holds the account files' lock
// ("cannot lock /etc/passwd; try again later"): parallel cases add users at the same time.
RunResult run_locked(const std::vector<std::string>& argv) {
    RunResult r;
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = run(argv, 30s);
        if (r.exit_code == 0 || r.err.find("try again later") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    return r;
}

std::string unique_name(std::string_view tag) {
    if (tag.empty() || tag.size() > 8 ||
        !std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
        throw std::invalid_argument("a temporary user's tag is 1 to 8 of [a-z0-9]: " + std::string(tag));
    std::random_device random;
    std::ostringstream name;  // at most 3 + 8 + 1 + 7 + 1 + 8 = 28 of useradd's 32
    name << "kvn" << tag << '-' << ::getpid() << '-' << std::hex << random();
    return name.str();
}

void kill_processes_of(uid_t uid) {
    for (int round = 0; round < 10; ++round) {
        const auto ps = run({"pgrep", "-u", std::to_string(uid)}, 10s);
        std::istringstream in(ps.out);
        bool any = false;
        for (int pid; in >> pid; any = true) ::kill(pid, SIGKILL);
        if (!any) return;
        std::this_thread::sleep_for(100ms);
    }
}

void remove_temporary_files_of(uid_t uid) {
    std::set<std::string> dirs = {"/tmp", "/var/tmp", "/dev/shm"};
    std::error_code ec;
    if (auto own = std::filesystem::temp_directory_path(ec); !ec) dirs.insert(own.string());
    std::vector<std::string> argv = {"find"};
    for (const auto& d : dirs)
        if (std::filesystem::is_directory(d, ec)) argv.push_back(d);
    argv.insert(argv.end(), {"-xdev", "-mindepth", "1", "-uid", std::to_string(uid), "-prune", "-exec", "rm", "-rf",
                             "--one-file-system", "--", "{}", "+"});
    run(argv, 60s);
}

// The pid in a name unique_name made ("kvn" TAG "-" PID "-" HEX), if it has that form.
std::optional<int> owner_of(std::string_view name) {
    if (!name.starts_with("kvn")) return std::nullopt;
    const auto first = name.find('-');
    const auto second = first == std::string_view::npos ? first : name.find('-', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second - first > 10) return std::nullopt;
    int pid = 0;
    for (char c : name.substr(first + 1, second - first - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional(pid) : std::nullopt;
}

// Sweeps and additions of users take turns: an exclusive or a shared advisory lock on
// /etc/passwd, which nothing else on the host takes (useradd and userdel lock other files).
// So a uid a sweep frees cannot go to another case's new user while the sweep still acts
// on it. Waited for at most a minute; a lock not had is gone without.
class AccountsLock {
public:
    explicit AccountsLock(int how) : fd_(::open("/etc/passwd", O_RDONLY | O_CLOEXEC)) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (fd_ >= 0 && ::flock(fd_, how | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::close(fd_);
                fd_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~AccountsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    AccountsLock(const AccountsLock&) = delete;
    AccountsLock& operator=(const AccountsLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// Users that a case killed at its time-out left behind (no destructor ran): those whose
// owning test process has ended.
void remove_leftover_users() {
    const AccountsLock lock(LOCK_EX);
    if (!lock.held()) return;
    std::vector<std::pair<std::string, uid_t>> dead;
    ::setpwent();
    while (const auto* pw = ::getpwent()) {
        const auto owner = owner_of(pw->pw_name);
        if (owner && process_ended(*owner)) dead.emplace_back(pw->pw_name, pw->pw_uid);
    }
    ::endpwent();
    for (const auto& [name, uid] : dead) {
        kill_processes_of(uid);
        remove_temporary_files_of(uid);
        run_locked({"userdel", "--remove", "--force", name});
    }
}

}  // namespace

TemporaryUser::TemporaryUser(std::string_view tag, TemporaryUserOptions options) : name_(unique_name(tag)) {
    if (!case_has_label("root", "adds a user"))
        throw std::runtime_error("refusing to add a user in a case without the label \"root\"");
    static std::once_flag swept;
    std::call_once(swept, remove_leftover_users);
    // --no-log-init: the lastlog and faillog records stay as they are.
    std::vector<std::string> argv = {"useradd", "--no-log-init", "--shell", options.shell};
    argv.push_back(options.make_home ? "--create-home" : "--no-create-home");
    if (!options.home.empty()) argv.insert(argv.end(), {"--home-dir", options.home});
    argv.push_back(name_);
    const auto added = [&] {
        const AccountsLock lock(LOCK_SH);
        return run_locked(argv);
    }();
    if (const auto& r = added; r.exit_code != 0)
        throw std::runtime_error("useradd " + name_ + " failed with status " + std::to_string(r.exit_code) + ": " + r.err);
    const auto* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        run_locked({"userdel", "--remove", "--force", name_});
        throw std::runtime_error("useradd " + name_ + " succeeded but the account is not found");
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    if (options.unlocked) {
        if (const auto r = run_locked({"usermod", "--password", "*", name_}); r.exit_code != 0) {
            run_locked({"userdel", "--remove", "--force", name_});
            throw std::runtime_error("usermod " + name_ + " failed: " + r.err);
        }
    }
}

TemporaryUser::~TemporaryUser() {
    // While the account exists its uid is this object's alone: what runs or lies under it
    // is the case's own.
    kill_processes_of(uid_);
    remove_temporary_files_of(uid_);
    const auto r = run_locked({"userdel", "--remove", "--force", name_});
    if (::getpwnam(name_.c_str()))
        ADD_FAILURE() << "the case leaves the user " << name_ << " behind: userdel exited with " << r.exit_code << ": "
                      << r.err;
}

}  // namespace kestovarn::test
