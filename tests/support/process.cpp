/*
 * Starts child processes, hands out ports, serves small loopback peers and polls the system until
 * a state is reached. Both ways of starting a child go through spawn(): a Process keeps the pid
 * until a wait reaps it, while run() feeds and reads the child and reaps it before returning. The
 * wait_for_ functions repeat a probe through eventually(). Temporary directories carry their
 * owner's pid in the name, so a later test process can remove what an ended one left. Much of the
 * state is read from /proc, which ties the code to Linux.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestovarn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Going through a map leaves one entry per name, so a value in `extra` replaces the inherited one
// instead of standing beside it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. The closing null
// marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
// Neither form is negative, which leaves -1 free to mean "no result".
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Spawns argv with the given file actions; throws on failure.
int spawn(std::vector<std::string> argv, posix_spawn_file_actions_t* actions,
          const std::map<std::string, std::string>& env, const posix_spawnattr_t* attributes = nullptr) {
    auto envs = merged_environment(env);
    auto argp = pointers(argv);
    auto envp = pointers(envs);
    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0].c_str(), actions, attributes, argp.data(), envp.data())
                 : posix_spawn(&pid, argv[0].c_str(), actions, attributes, argp.data(), envp.data());
    // The posix_spawn functions return the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// The child's stdin is /dev/null, so reading it gives end of file at once. With a log path, stdout
// and stderr are both appended there, so a program started again adds to the same log; with an
// empty path it shares this process's stdout and stderr.
Process::Process(std::vector<std::string> argv, std::string log_path, std::map<std::string, std::string> env,
                 bool own_group) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, so a signal to the negative
        // pid also reaches descendants that stay in the group.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!log_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order they were added: descriptor 1 has to be the log before it
        // is copied to 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    try {
        pid_ = spawn(std::move(argv), &actions, env, &attributes);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

// A pid_ of -1 means there is nothing to signal or reap. The source must get it, or two objects
// would stop the same child.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first; once its pid is overwritten, nothing could reap
        // it.
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { stop(); }

// Also reaps: waitpid with WNOHANG gives 0 while the child lives and its pid once it has ended.
// From then on the kernel may reuse the number, so pid_ is cleared at once and the status kept for
// wait() and stop().
bool Process::running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

// Returns -1 when the child still runs at the limit; it is left running, and a later call can go
// on waiting. After the end, further calls return the same code again.
int Process::wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return decode_status(status_);
}

// A child that has already ended gets no signal, and its earlier result is returned. Otherwise
// `sig` has `limit` to work before SIGKILL follows: a child that ignores SIGTERM uses up the limit
// and then gives 137.
int Process::stop(int sig, std::chrono::milliseconds limit) {
    if (!running()) return status_ < 0 ? -1 : decode_status(status_);
    ::kill(pid_, sig);
    if (int rc = wait(limit); rc != -1) return rc;
    ::kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(5));
}

// Feeds stdin and reads both outputs in one poll loop. Writing all the input first could block for
// ever, with the child stuck on a full output pipe and this side on a full input pipe. On a
// timeout the result has exit_code -1 and the output read so far.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit, const std::string& stdin_text,
              std::map<std::string, std::string> env) {
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the original pipe ends in the child; the copies made by dup2 on 0, 1 and 2
    // don't inherit the flag. A child holding the write end of its own stdin would never see end
    // of file there.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int pid = -1;
    try {
        pid = spawn(std::move(argv), &actions, env);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies of these ends. While this process kept the write ends open,
    // reading the outputs would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::size_t written = 0;
    int in_fd = in[1];
    if (stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // Non-blocking, so a write larger than the room in the pipe returns a short count and the
        // loop goes back to reading. `written` remembers where to go on.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    RunResult result;
    auto deadline = Clock::now() + limit;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // poll skips an entry with a negative descriptor and sets its revents to 0, so a finished
        // stream drops out while the others keep their index.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left)) < 0) break;
        // Tests for any event, not just POLLIN: when the writer is gone poll may report only
        // POLLHUP, and read then returns 0, which ends the stream.
        if (fds[0].revents) {
            auto n = read(out[0], buf, sizeof buf);
            if (n <= 0) out_open = false; else result.out.append(buf, n);
        }
        if (fds[1].revents) {
            auto n = read(err[0], buf, sizeof buf);
            if (n <= 0) err_open = false; else result.err.append(buf, n);
        }
        if (in_fd >= 0 && fds[2].revents) {
            auto n = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
            if (n > 0) written += n;
            // Closing the pipe after the last byte is what tells the child that its input has
            // ended.
            if (n <= 0 || written == stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // End of file on both outputs doesn't prove that the child has ended, as it may have closed
    // them itself, so it gets the rest of the same limit to exit.
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.exit_code = decode_status(status);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // This wait can block because SIGKILL can't be caught or ignored; it reaps the child so that
    // no zombie stays.
    waitpid(pid, &status, 0);
    result.exit_code = -1;
    return result;
}

namespace {

// Test ports come from below the kernel's ephemeral range, which it draws from for every
// bind to port 0 and every outgoing connection: a port chosen there is never handed to a
// parallel test's client or listener a moment later. Among the tests of every process,
// a port is claimed by a lock on a file of its own, held until the process ends.
constexpr int test_ports_first = 20480;  // above the program's own default port ranges
const char* const test_port_claims = "/tmp/kestovarn-test-ports";

// Gives 0 when the range can't be read; free_port() then computes -1 as its last port and falls
// back to the kernel's choice.
int ephemeral_first() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first ? first : 0;
}

// Binds without SO_REUSEADDR, so a port whose old connections are still in TIME_WAIT counts as
// taken too.
bool bindable(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The port was free when asked for, but nothing holds it after the close, unlike a port claimed by
// free_port().
int kernel_chosen_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// With an ephemeral range starting at 32768, `last` is 32767 and there are 32767 - 20480 + 1 =
// 12288 candidates. When fewer than about a thousand remain, or every try fails, the kernel
// chooses instead.
int free_port() {
    const int last = ephemeral_first() - 1;
    if (last < test_ports_first + 1000) return kernel_chosen_port();
    // The mode of a new directory is cut by the umask, hence the chmod after it: tests of other
    // users can add claims too, and the sticky bit keeps them from deleting each other's.
    std::filesystem::create_directories(test_port_claims);
    ::chmod(test_port_claims, 01777);
    const int count = last - test_ports_first + 1;
    static std::mutex mutex;
    // Seeded with the pid so that parallel test processes try ports in different orders. The
    // generator lives across calls, and the mutex guards it.
    static std::minstd_rand next(static_cast<unsigned>(getpid()));
    std::lock_guard lock(mutex);
    for (int tries = 0; tries < count; ++tries) {
        const int port = test_ports_first + static_cast<int>(next() % count);
        const auto claim = std::string(test_port_claims) + "/" + std::to_string(port);
        // O_CLOEXEC keeps the descriptor out of started programs, which would otherwise share the
        // lock and hold the claim after this process has ended.
        const int fd = open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock belongs to this open of the file, so a second open conflicts even within the
        // same process, and a port isn't handed out twice. Both protocols are probed, so the port
        // suits TCP and UDP alike.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) {
            close(fd);
            continue;
        }
        return port;  // the descriptor stays open: the claim lasts as long as this process
    }
    return kernel_chosen_port();
}

bool wait_for_port(int port, std::chrono::milliseconds limit) { return wait_for_tcp("127.0.0.1", port, limit); }

bool wait_for_port_closed(int port, std::chrono::milliseconds limit) {
    // With a limit of 1 ms the inner wait makes at most two connection attempts, as eventually()
    // sleeps 20 ms between tries.
    return eventually([port] { return !wait_for_port(port, std::chrono::milliseconds(1)); }, limit);
}

// The probe is a real connection, closed at once, so the server sees a client that sends nothing.
// Each try takes a new socket, because the state of a socket after a failed connect is
// unspecified.
bool wait_for_tcp(const std::string& ipv4, int port, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            return ok;
        },
        limit);
}

// UDP has no handshake to probe, so the kernel's table of IPv4 sockets is searched. Addresses
// there end in the port as four upper-case hex digits: port 8080 is looked for as ":1F90",
// whatever the address before it.
bool wait_for_udp_bound(int port, std::chrono::milliseconds limit) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    auto bound = [&] {
        std::ifstream table("/proc/net/udp");
        std::string line, slot, local;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            if (fields >> slot >> local && local.ends_with(suffix)) return true;
        }
        return false;
    };
    return eventually(bound, limit);
}

bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // lstat doesn't follow links, so a symbolic link counts as present even when its
            // target is missing.
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0;
        },
        limit);
}

// Reads to the end of the stream without asking for the size, which /proc files report as 0. A
// file that can't be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// "kvn-test-1234-aB3xYz" gives 1234. At most nine digits are accepted, so `pid` can't overflow an
// int. Names of another form give nullopt, and the sweep leaves them alone.
std::optional<int> directory_owner(std::string_view name) {
    // "kvn-" KIND "-" PID "-" SUFFIX, KIND being one of the support's own.
    for (std::string_view kind : {"kvn-test-", "kvn-ssh-"}) {
        if (!name.starts_with(kind)) continue;
        const auto rest = name.substr(kind.size());
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
        int pid = 0;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9') return std::nullopt;
            pid = pid * 10 + (c - '0');
        }
        return pid > 0 ? std::optional(pid) : std::nullopt;
    }
    return std::nullopt;
}

// Paths are collected first and removed after the walk, so deleting doesn't disturb the iteration.
// Errors are ignored: another test process may be sweeping the same directories.
void sweep_leftover_directories() {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::vector<std::filesystem::path> dead;
    for (auto it = std::filesystem::directory_iterator(tmp, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto owner = directory_owner(it->path().filename().string());
        if (owner && process_ended(*owner)) dead.push_back(it->path());
    }
    for (const auto& path : dead) std::filesystem::remove_all(path, ec);
}

}  // namespace

// The first call in a process sweeps the leftovers. `kind` has to be one that directory_owner()
// knows, or directories made from the template are never swept. The final X's are for mkdtemp to
// fill in.
std::string leftover_template(std::string_view kind) {
    static std::once_flag swept;
    std::call_once(swept, sweep_leftover_directories);
    return (std::filesystem::temp_directory_path() /
            ("kvn-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-XXXXXX"))
        .string();
}

TempDir::TempDir() {
    std::string tmpl = leftover_template("test");
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code form doesn't report a failed removal by throwing, which would end the program
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Port 0 lets the kernel choose, and getsockname tells which port it was. The socket is returned
// still bound, so nobody else can take the port in between; the caller closes it.
int bind_loopback(int type, int& port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

namespace {

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// away into an error instead of a SIGPIPE, which would end the test program.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Answers one request and owns `fd`, closing it on each way out. The whole head is searched after
// every read, so a blank line split between two reads is still found.
void serve_connection(int fd) {
    std::string head;
    char buf[8192];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        head.append(buf, n);
    }
    head.resize(head.find("\r\n\r\n") + 4);
    std::string body;
    if (head.rfind("GET /bytes/", 0) == 0) {
        // "GET /bytes/" is 11 characters long, and stoull stops at the space after the number:
        // "GET /bytes/1000 HTTP/1.1" asks for 1000 bytes.
        body = Origin::body_of(std::stoull(head.substr(11)));
    } else if (head.rfind("GET /echo-head", 0) == 0) {
        body = head;
    } else {
        body = "hello\n";
    }
    std::string response = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                           "\r\nconnection: close\r\n\r\n";
    if (write_all(fd, response.data(), response.size())) write_all(fd, body.data(), body.size());
    // Ends the sending side, then reads until the client closes. Closing with unread input would
    // make the kernel send a reset, which can cost the client the end of the response.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

}  // namespace

// The generator is seeded with the length, so equal lengths give equal bytes and a test can
// compute the body it expects.
std::string Origin::body_of(std::size_t n) {
    std::string out(n, '\0');
    std::mt19937_64 rng(n);
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

Origin::Origin() {
    listen_fd_ = bind_loopback(SOCK_STREAM, port_);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns; the kernel queues it until accept.
    listen(listen_fd_, 128);
    thread_ = std::thread([this] { serve(); });
}

void Origin::serve() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The detached thread uses its descriptor and no member, so it may outlive the Origin.
        std::thread(serve_connection, fd).detach();
    }
}

Origin::~Origin() {
    // On Linux, shutting down a listening socket wakes the thread blocked in accept4 with an
    // error, which ends serve(); close alone wouldn't wake it.
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
}

UdpEcho::UdpEcho() {
    fd_ = bind_loopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout makes the loop look at stop_ again even when no datagram comes,
            // which bounds the join in the destructor.
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            auto n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho() {
    stop_ = true;
    // Joined before the close, so the thread can't use a descriptor number that has been closed
    // and perhaps given out again.
    thread_.join();
    close(fd_);
}

// exec replaces the shell, so the pid and exit status are the program's own. The last "bash" only
// fills $0; without it "$@" would drop argv[0].
std::vector<std::string> with_fd_limit(int limit, std::vector<std::string> argv) {
    std::vector<std::string> out = {"bash", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "bash"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// SIGSTOP takes effect some time after kill returns, so every thread's state is polled, for about
// 500 * 10 ms = 5 s. The process stays stopped after a true result; the caller continues it.
bool stop_and_wait(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto task_dir = "/proc/" + std::to_string(pid) + "/task";
    for (int attempt = 0; attempt < 500; ++attempt) {
        bool all = true;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(task_dir, ec)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The name in parentheses may itself hold spaces and parentheses, so the last ')' is
            // sought; the state letter stands two places after it, as in "12 (a) b) T".
            const auto close = line.rfind(')');
            // A thread that ended meanwhile has no line left; the others read 'T'.
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T') all = false;
        }
        if (ec) return false;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int connect_to(int port, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the handshake settles the window scaling. Zero or less keeps
    // the system's default size.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections that fail are left out, so `fds` can hold fewer than `count`.
Flood::Flood(int port, int count) {
    for (int i = 0; i < count; ++i)
        if (int fd = connect_to(port); fd >= 0) fds.push_back(fd);
}

void Flood::close_all() {
    for (int fd : fds) close(fd);
    fds.clear();
}

// Counts each connection once and returns early when all are closed. An orderly close gives 0 from
// recv and a reset gives an error; both count. A byte of data is consumed, and the connection
// still counts as open.
int Flood::closed_by_peer(std::chrono::milliseconds limit) const {
    std::vector<bool> closed(fds.size(), false);
    const auto end = std::chrono::steady_clock::now() + limit;
    int count = 0;
    while (std::chrono::steady_clock::now() < end && count < static_cast<int>(fds.size())) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            pollfd p{fds[i], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                char byte;
                if (recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                    closed[i] = true;
                    ++count;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count;
}

// Signal 0 only tests whether the pid exists. A zombie still answers it until its parent reaps it,
// so state 'Z' counts as ended as well.
bool process_ended(int pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Gives 0 when the directory can't be opened. For the calling process itself the count includes
// the descriptor that the iterator holds.
int descriptor_count(int pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The kernel's tables list a connection between two local processes twice, with the ports swapped.
// `side` picks the column that must hold `port`, and the socket must be open in one of `holders`.
int open_tcp_connections(int port, TcpSide side, const std::vector<int>& holders) {
    std::set<std::string> sockets;  // inode numbers
    for (const int pid : holders) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code read_ec;
            const auto target = std::filesystem::read_symlink(it->path(), read_ec).string();
            // "socket:[12345]" has 14 characters, 8 before the number and 1 after it, so substr(8,
            // 5) gives "12345".
            if (!read_ec && target.starts_with("socket:[") && target.ends_with("]"))
                sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The queue and timer columns are pairs joined by a colon without a space, so each
            // reads as one field and the inode is the tenth.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto& ours = side == TcpSide::server ? local : remote;
            const auto colon = ours.rfind(':');
            if (colon == std::string::npos) continue;
            const bool open = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
            if (open && std::stoi(ours.substr(colon + 1), nullptr, 16) == port && sockets.contains(inode)) ++n;
        }
    }
    return n;
}

// The predicate runs before the clock is looked at, so it's tried at least once even with a limit
// of zero, and once more after the last sleep.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Any count at or below `target` ends the wait. The last count is returned either way, so a failed
// assertion shows the actual number.
int settles_to(const std::function<int()>& count, int target, std::chrono::milliseconds limit) {
    int now = 0;
    eventually([&] { return (now = count()) <= target; }, limit);
    return now;
}

}  // namespace kestovarn::test
