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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace kestovarn::common {

std::string PlatformCommand::command_line() const {
    std::string line = program;
    for (const auto& a : args) {
        line += ' ';
        line += a;
    }
    return line;
}

namespace {

void make_pipe(UniqueFd& read_end, UniqueFd& write_end, const std::string& what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, what);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr, int& error) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    error = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

namespace {

// A started program: its pid, whether it leads a group of its own, and the read ends of
// its two output pipes.
struct StartedProgram {
    pid_t pid = -1;
    bool own_group = false;
    UniqueFd out, err;
};

// What draining the pipes saw: the bytes kept and why it stopped.
struct DrainedOutput {
    std::string out, err;
    int read_errno = 0;                 // a failed read or poll
    const char* overflowed = nullptr;   // the stream that passed the output limit
    bool timed_out = false;
    bool ended = false;                 // the program exited
};

StartedProgram spawn_command(const PlatformCommand& command, const std::string& what) {
    StartedProgram started;
    UniqueFd out_w, err_w;
    make_pipe(started.out, out_w, what);
    make_pipe(started.err, err_w, what);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
    // Sockets opened by libraries without close-on-exec (Asio's among them) stay here too:
    // a child that outlived this process would otherwise keep its listeners answering.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A run that may have to be ended gets a group of its own, so that ending it also ends
    // whatever it started; the others stay in ours and get the terminal's signals.
    started.own_group = command.time_limit.has_value();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (started.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }

    int rc = 0;
    started.pid = spawn_program(command.program, command.args, actions, attr, rc);
    if (started.pid < 0) {
        try {
            throw_io_error(boost::system::error_code(rc, boost::system::system_category()));
        } catch (...) {
            rethrow_with_class(FailureClass::program_not_started, what);
        }
    }
    return started;
}

// Reads both pipes together, so a child filling one of them never blocks, until the
// program exits, a read fails, an output passes the limit or the time limit is reached.
DrainedOutput drain_outputs(const StartedProgram& program, const PlatformCommand& command) {
    const pid_t pid = program.pid;
    // Readable once the program has exited (not yet reaped, so its pid and group stay ours).
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto exited = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };

    DrainedOutput d;
    pollfd fds[3] = {{program.out.get(), POLLIN, 0}, {program.err.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&d.out, &d.err};
    constexpr const char* stream_names[2] = {"standard output", "standard error"};
    char buf[65536];
    // One read of at most `want` bytes from pipe i; false once the pipe is done with.
    const auto read_pipe = [&](int i, std::size_t want) {
        const ssize_t n = ::read(fds[i].fd, buf, std::min(want, sizeof buf));
        if (n > 0) {
            if (static_cast<std::size_t>(n) > command.output_limit - sinks[i]->size()) {
                d.overflowed = stream_names[i];
                return false;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n < 0) d.read_errno = errno;
        fds[i].fd = -1;
        return false;
    };
    const auto deadline = command.time_limit ? std::optional(std::chrono::steady_clock::now() + *command.time_limit)
                                             : std::nullopt;
    // Without a process descriptor (a kernel before 5.3) the exit is looked for this often.
    constexpr int exit_check_ms = 50;
    while (!d.ended && d.read_errno == 0 && d.overflowed == nullptr) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                d.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (!exit_fd.valid() && (wait_ms < 0 || wait_ms > exit_check_ms)) wait_ms = exit_check_ms;
        const int ready = ::poll(fds, 3, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            d.read_errno = errno;
            break;
        }
        for (int i = 0; i < 2 && d.overflowed == nullptr; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0) read_pipe(i, sizeof buf);
        d.ended = exit_fd.valid() ? fds[2].revents != 0 : exited();
    }
    if (d.ended) {
        // What the program wrote before it exited is in the pipes now; a child it left
        // behind may hold them open for ever, so only those bytes are read.
        for (int i = 0; i < 2 && d.overflowed == nullptr && d.read_errno == 0; ++i) {
            int queued = 0;
            while (fds[i].fd >= 0 && ::ioctl(fds[i].fd, FIONREAD, &queued) == 0 && queued > 0 &&
                   read_pipe(i, static_cast<std::size_t>(queued))) {
            }
        }
    }
    return d;
}

// Ends what must not outlive the run, reaps the program and turns what draining saw
// into the result or the run's error.
PlatformCommandOutput finish_run(const StartedProgram& program, DrainedOutput drained, PlatformCommand command,
                                 const std::string& what) {
    const pid_t pid = program.pid;
    if (drained.timed_out || drained.overflowed != nullptr || drained.read_errno != 0 ||
        (drained.ended && program.own_group))
        ::kill(program.own_group ? -pid : pid, SIGKILL);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) throw_errno(errno, what);
    if (drained.read_errno != 0) throw_errno(drained.read_errno, what);
    if (drained.timed_out) throw_with_cause(what, fmt::format("did not exit within {} ms", command.time_limit->count()));
    if (drained.overflowed != nullptr)
        throw_with_cause(what, fmt::format("printed more than {} bytes on {}", command.output_limit, drained.overflowed));

    PlatformCommandOutput result;
    result.command = std::move(command);
    result.stdout_text = utf8_lossy(drained.out);
    result.stderr_text = utf8_lossy(drained.err);
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    result.success = status == 0;
    return result;
}

}  // namespace

PlatformCommandOutput run_command_output(PlatformCommand command) {
    const std::string what = "failed to run " + command.command_line();
    const StartedProgram program = spawn_command(command, what);
    DrainedOutput drained = drain_outputs(program, command);
    return finish_run(program, std::move(drained), std::move(command), what);
}

}  // namespace kestovarn::common
