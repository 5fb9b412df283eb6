#include "common/program_runner.hpp"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"

extern char** environ;

namespace kestovarn::common {

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast truncates toward zero; any time before the epoch gives 0.
    return since.count() <= 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<UserAccount> user_account(uid_t uid) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return UserAccount{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::filesystem::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    if (const auto account = user_account(::getuid()); account && !account->home.empty())
        return std::filesystem::path(account->home);
    return std::nullopt;
}

std::string login_name(std::string_view fallback) {
    const auto account = user_account(::geteuid());
    if (account && !account->name.empty() && is_valid_utf8(account->name)) return account->name;
    return std::string(fallback);
}

std::string slugify_identifier(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '-';
            // A non-ASCII character yields one "-": skip its continuation bytes.
            while (c >= 0x80 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return std::string(slug_fallback);
    const auto last = out.find_last_not_of('-');
    out = out.substr(first, last - first + 1);
    if (out.size() > slug_max_length) out.resize(slug_max_length);
    return out;
}

std::string PlatformCommand::command_line() const {
    std::string line = program;
    for (const auto& a : args) {
        line += ' ';
        line += a;
    }
    return line;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (i + k >= bytes.size()) return false;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        return b >= lo && b <= hi;
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t good = 0;  // continuation bytes that fit
        if (need > 0 && in(1, lo, hi)) {
            good = 1;
            while (good < need && in(good + 1, 0x80, 0xBF)) ++good;
        }
        if (need > 0 && good == need) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += replacement;
            i += 1 + good;
        }
    }
    return out;
}

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end, const std::string& what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, what);
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

}  // namespace

PlatformCommandOutput run_command_output(PlatformCommand command) {
    const std::string what = "failed to run " + command.command_line();
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w, what);
    make_pipe(err_r, err_w, what);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    // Sockets opened by libraries without close-on-exec (Asio's among them) stay here too:
    // a child that outlived this process would otherwise keep its listeners answering.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A run that may have to be ended gets a group of its own, so that ending it also ends
    // whatever it started; the others stay in ours and get the terminal's signals.
    const bool own_group = command.time_limit.has_value();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }

    std::vector<char*> argv;
    argv.push_back(command.program.data());
    for (auto& a : command.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        try {
            throw_io_error(boost::system::error_code(rc, boost::system::system_category()));
        } catch (...) {
            std::throw_with_nested(ProgramNotStarted(what));
        }
    }
    out_w.reset();
    err_w.reset();
    // Readable once the program has exited (not yet reaped, so its pid and group stay ours).
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto exited = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };

    // Drain both pipes together so a child filling one of them never blocks.
    std::string out_bytes, err_bytes;
    int read_errno = 0;
    pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {exit_fd.fd, POLLIN, 0}};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    constexpr const char* stream_names[2] = {"standard output", "standard error"};
    const char* overflowed = nullptr;
    char buf[65536];
    // One read of at most `want` bytes from pipe i; false once the pipe is done with.
    const auto read_pipe = [&](int i, std::size_t want) {
        const ssize_t n = ::read(fds[i].fd, buf, std::min(want, sizeof buf));
        if (n > 0) {
            if (static_cast<std::size_t>(n) > command.output_limit - sinks[i]->size()) {
                overflowed = stream_names[i];
                return false;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n < 0) read_errno = errno;
        fds[i].fd = -1;
        return false;
    };
    const auto deadline = command.time_limit ? std::optional(std::chrono::steady_clock::now() + *command.time_limit)
                                             : std::nullopt;
    // Without a process descriptor (a kernel before 5.3) the exit is looked for this often.
    constexpr int exit_check_ms = 50;
    bool timed_out = false, ended = false;
    while (!ended && read_errno == 0 && overflowed == nullptr) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (exit_fd.fd < 0 && (wait_ms < 0 || wait_ms > exit_check_ms)) wait_ms = exit_check_ms;
        const int ready = ::poll(fds, 3, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            read_errno = errno;
            break;
        }
        for (int i = 0; i < 2 && overflowed == nullptr; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0) read_pipe(i, sizeof buf);
        ended = exit_fd.fd >= 0 ? fds[2].revents != 0 : exited();
    }
    if (ended) {
        // What the program wrote before it exited is in the pipes now; a child it left
        // behind may hold them open for ever, so only those bytes are read.
        for (int i = 0; i < 2 && overflowed == nullptr && read_errno == 0; ++i) {
            int queued = 0;
            while (fds[i].fd >= 0 && ::ioctl(fds[i].fd, FIONREAD, &queued) == 0 && queued > 0 &&
                   read_pipe(i, static_cast<std::size_t>(queued))) {
            }
        }
    }
    if (timed_out || overflowed != nullptr || read_errno != 0 || (ended && own_group))
        ::kill(own_group ? -pid : pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) throw_errno(errno, what);
    if (read_errno != 0) throw_errno(read_errno, what);
    if (timed_out || overflowed != nullptr) {
        try {
            if (timed_out) throw Error(fmt::format("did not exit within {} ms", command.time_limit->count()));
            throw Error(fmt::format("printed more than {} bytes on {}", command.output_limit, overflowed));
        } catch (...) {
            rethrow_with_context(what);
        }
    }

    PlatformCommandOutput result;
    result.command = std::move(command);
    result.stdout_text = utf8_lossy(out_bytes);
    result.stderr_text = utf8_lossy(err_bytes);
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    result.success = status == 0;
    return result;
}

}  // namespace kestovarn::common
