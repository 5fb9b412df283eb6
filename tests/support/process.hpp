// Test support: child processes owned by pid, loopback ports, idle-connection floods and
// a small blocking origin server. No Asio here, so end-to-end tests compile quickly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestovarn::test {

// A child process started without a shell; killed (SIGTERM, then SIGKILL) when destroyed.
class Process {
public:
    Process() = default;
    // Starts argv[0] (looked up on PATH when it has no '/'); stdout and stderr go to
    // `log_path` when given. `env` entries are added to (or replace) the environment.
    // `own_group` puts it in a process group of its own, so that stopping it (SIGSTOP) can
    // never leave a stopped member in a group that the exit of an unrelated process
    // orphans: the kernel would send that group SIGHUP and SIGCONT.
    Process(std::vector<std::string> argv, std::string log_path = {},
            std::map<std::string, std::string> env = {}, bool own_group = false);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    int pid() const { return pid_; }
    bool running();
    // Sends `sig` and waits up to `limit` for the exit; returns the wait status or -1.
    int stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits up to `limit` for the exit; returns the exit code, 128+signal, or -1 on time-out.
    int wait(std::chrono::milliseconds limit);

private:
    int pid_ = -1;
    int status_ = -1;
};

struct RunResult {
    int exit_code = -1;  // 128+signal when killed, -1 on time-out
    std::string out;
    std::string err;
};

// Runs a program to completion (bounded by `limit`), capturing both pipes.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
              const std::string& stdin_text = {}, std::map<std::string, std::string> env = {});

// A port on 127.0.0.1, free for TCP and UDP, that no other test of any process gets while
// this process lives, and that the kernel hands out to no one for port 0 or a client.
int free_port();
// Waits until something accepts on 127.0.0.1:`port`; false after `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until nothing accepts on 127.0.0.1:`port` any more (a listener that closes as
// its task ends, a moment after the result); false after `limit`.
bool wait_for_port_closed(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The same for an IPv4 address other than loopback (a test's own network namespace).
bool wait_for_tcp(const std::string& ipv4, int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until an IPv4 UDP socket of this network namespace is bound to `port` (a QUIC
// listener is up); false after `limit`. Read from /proc/net/udp: a probing bind could take
// the port from the listener.
bool wait_for_udp_bound(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until something (a file, a socket, a link) is at `path`; false after `limit`.
bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::string& path);
// The mkdtemp template of a directory of the support's own under the system temporary
// directory: "kvn-KIND-PID-XXXXXX", its owner's pid in the name. The first call of a process
// removes what ended processes left behind (a case killed at its time-out runs no
// destructor): a directory of that form whose owner has ended.
std::string leftover_template(std::string_view kind);

// A fresh directory under the system temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A blocking HTTP/1.1 origin on 127.0.0.1: "GET /bytes/N" answers N pseudo-random bytes
// (see body_of), "GET /echo-head" answers the request head it received, anything else
// "hello\n". One thread per connection; closes after each response.
class Origin {
public:
    Origin();
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;
    int port() const { return port_; }
    static std::string body_of(std::size_t n);

private:
    void serve();
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// argv run by a child shell that first lowers its descriptor limit (soft and hard).
std::vector<std::string> with_fd_limit(int limit, std::vector<std::string> argv);

// SIGSTOP to `pid`, then waits (bounded) until every one of its threads is stopped: until
// one thread takes the signal, the others may run on and answer what reaches them.
bool stop_and_wait(pid_t pid);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback port, not yet
// listening; `port` is set to it.
int bind_loopback(int type, int& port);

// A raw connection to 127.0.0.1:`port` (-1 when refused).
int connect_to(int port, int receive_buffer = 0);

// Whether the process `pid` has ended: gone, or a zombie nobody reaped yet.
bool process_ended(int pid);

// Descriptors the process `pid` holds (its /proc/PID/fd entries).
int descriptor_count(int pid);

// TCP connections of this network namespace that are ESTABLISHED or CLOSE-WAIT, whose
// local (server side) or remote (client side) port is `port` and whose socket one of
// `holders` has open, from /proc/net/tcp and tcp6. Only the case's own processes count:
// another case's leftover sessions on a port since reused are not the case's to answer for.
enum class TcpSide { server, client };
int open_tcp_connections(int port, TcpSide side, const std::vector<int>& holders);

// Polls `predicate`, with a short sleep between tries, until it holds or `limit` passes;
// whether it held at the last try.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

// Polls `count` until it is at most `target` or `limit` passes; the value last read.
int settles_to(const std::function<int()>& count, int target, std::chrono::milliseconds limit);

// Idle connections to one port, closed when it goes.
struct Flood {
    std::vector<int> fds;
    Flood(int port, int count);
    ~Flood() { close_all(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    void close_all();
    // How many the far end has closed (EOF or reset) within `limit`.
    int closed_by_peer(std::chrono::milliseconds limit) const;
};

// A UDP echo on 127.0.0.1.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestovarn::test
