// Load generator and origin for `make bench`: a native HTTP origin that is never the
// bottleneck, and SOCKS5 clients that measure throughput, setup latency and idle tunnels.
//
//   kvn_bench origin PORT_FILE                 serve GET /bytes/N and GET /small on 127.0.0.1
//   kvn_bench download PROXY TARGET BYTES STREAMS   MB/s aggregate ("-" as PROXY: direct)
//   kvn_bench latency PROXY TARGET COUNT            p50 and p99 in ms of connect+request+reply
//   kvn_bench idle PROXY TARGET COUNT HOLD_SECS     COUNT open tunnels held for HOLD_SECS
//   kvn_bench stages PROXY TARGET COUNT             p50 and p99 in ms of each step of a small request:
//                                                   TCP connect, SOCKS5 greeting, CONNECT reply, request
//                                                   to first reply byte, and the whole request (one line each)
//   kvn_bench parallel PROXY TARGET CLIENTS COUNT   CLIENTS clients at once, each doing COUNT sequential
//                                                   small requests: requests per second, p50 and p99 in ms
//   kvn_bench tls-origin PORT_FILE CERT KEY         the origin over TLS (bare TLS reference)
//   kvn_bench tls-download TARGET CA BYTES STREAMS  MB/s aggregate and own CPU seconds, straight over TLS
//
// The bare TLS pair is the copy a user would write without a proxy: blocking OpenSSL on
// the socket, a thread per connection, 256 KiB application reads and writes (OpenSSL
// cuts them into 16 KiB records), the OpenSSL defaults that tls-tcp also negotiates.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t chunk_bytes = 256 * 1024;  // bytes per origin write and client read
constexpr int thread_count = 4;

// An empty host stands for "no proxy": proxy_of builds that value for "-", and the clients then
// connect straight to the target.
struct Endpoint {
    std::string host;
    unsigned short port = 0;
};

Endpoint parse_endpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("endpoint needs HOST:PORT: " + text);
    return {text.substr(0, colon), static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

// One block shared by all origin connections on all threads. It is filled once, on first use, and
// then only read, so no lock is needed. It holds chunk_bytes bytes, so a writer must cap each
// write at that size.
const std::vector<char>& payload() {
    static std::vector<char> data(chunk_bytes, 'k');
    return data;
}

// Answers one request per connection. The coroutine owns the socket, so leaving it by return or by
// a thrown read or write error closes the connection; origin_loop spawns it detached, so such an
// error ends this client alone.
awaitable<void> serve_origin_client(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    std::string head;
    std::array<char, 4096> buf;
    // The request head may arrive in several reads, so the search runs over everything gathered so
    // far.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
        head.append(buf.data(), n);
        if (head.size() > 65536) co_return;
    }
    // The length of "ok\n", the body for every path without /bytes/.
    std::size_t size = 3;
    auto path_at = head.find("/bytes/");
    // stoull stops at the first character that is no digit, so "/bytes/1000 HTTP/1.1" gives 1000.
    if (path_at != std::string::npos) size = std::stoull(head.substr(path_at + 7));
    auto header = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(size) + "\r\nconnection: close\r\n\r\n";
    if (path_at == std::string::npos) {
        // The small body travels in the same write as its header, so the latency commands do not
        // time a second write.
        header += "ok\n";
        co_await asio::async_write(sock, asio::buffer(header), use_awaitable);
    } else {
        co_await asio::async_write(sock, asio::buffer(header), use_awaitable);
        // For N = 600000 the writes are 262144, 262144 and 75712 bytes. For N = 0 the header alone
        // is sent.
        while (size > 0) {
            auto n = std::min(size, chunk_bytes);
            co_await asio::async_write(sock, asio::buffer(payload().data(), n), use_awaitable);
            size -= n;
        }
    }
    boost::system::error_code ec;
    // Closes only the sending side: the client sees the end of the stream while this side can
    // still read. The error code overload keeps a client that has already gone from raising an
    // exception here.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // Wait for the client to close so the tail is never lost to a reset.
    co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
}

// Takes the acceptor by value so that it lives in the coroutine frame for as long as the loop
// runs. Each client gets its own coroutine, so a long download does not hold up the next accept.
awaitable<void> origin_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto sock = co_await acceptor.async_accept(use_awaitable);
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_origin_client(std::move(sock)), asio::detached);
    }
}

// Opens a connection to `target`, through the SOCKS5 proxy unless `proxy` is empty.
awaitable<tcp::socket> open_tunnel(const Endpoint& proxy, const Endpoint& target) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    // The first hop is the only address dialled here; with a proxy, the target appears only inside
    // the CONNECT request.
    const auto& first = proxy.host.empty() ? target : proxy;
    co_await sock.async_connect({asio::ip::make_address(first.host), first.port}, use_awaitable);
    sock.set_option(tcp::no_delay(true));
    if (proxy.host.empty()) co_return sock;
    std::vector<unsigned char> req = {5, 1, 0, 5, 1, 0, 3, static_cast<unsigned char>(target.host.size())};
    req.insert(req.end(), target.host.begin(), target.host.end());
    // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F, 0x90.
    req.push_back(target.port >> 8);
    req.push_back(target.port & 0xff);
    co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
    // Two bytes of method choice plus a ten-byte CONNECT reply, the size it has with an IPv4 bound
    // address. Exactly these bytes are read, so that tunnel data after them is left for the
    // caller. Index 1 is the chosen method, index 3 the CONNECT status; both must be 0.
    std::array<unsigned char, 12> reply;
    co_await asio::async_read(sock, asio::buffer(reply.data(), 12), use_awaitable);
    if (reply[1] != 0 || reply[3] != 0) throw std::runtime_error("SOCKS5 CONNECT refused");
    co_return sock;
}

// Sends GET `path` and reads the whole response; returns the body's byte count.
awaitable<std::size_t> fetch(tcp::socket& sock, const std::string& path) {
    // A read error or an early end of stream is not thrown but ends the loop with a short count,
    // so callers must compare the result with the size they expect. A failed write does throw.
    auto req = "GET " + path + " HTTP/1.1\r\nhost: origin\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
    std::vector<char> buf(chunk_bytes);
    std::string head;
    std::size_t body = 0, expected = 0;
    bool have_head = false;
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        if (!have_head) {
            // Until the blank line is found, whole reads are gathered here, so the first body
            // bytes may land in this string too.
            head.append(buf.data(), n);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            have_head = true;
            auto cl = head.find("content-length: ");
            // 16 is the length of "content-length: ". Without that header the expected size is 0
            // and the loop ends as soon as the head is complete.
            expected = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
            // Counts the body bytes that came along with the head. The origin's /small reply is 60
            // bytes with its blank line at 53, so 60 - 53 - 4 = 3.
            body = head.size() - end - 4;
        } else {
            body += n;
        }
        // Stops at the announced length instead of waiting for the end of the stream, so the
        // connection's closing is not part of the measured time.
        if (have_head && body >= expected) break;
    }
    co_return body;
}

using StageClock = std::chrono::steady_clock;

// Returns the time since `mark` and moves `mark` to the same instant, so successive calls measure
// adjoining steps with no gap or overlap.
double ms_since(StageClock::time_point& mark) {
    const auto now = StageClock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
    return ms;
}

// The p50 and p99 of `ms` (sorted here), as "p50 p99".
std::string percentiles(std::vector<double>& ms) {
    // `ms` must not be empty, as size() - 1 would wrap; the callers check this first.
    std::sort(ms.begin(), ms.end());
    // The index is q times the count, rounded down and capped at the last element: with 10 samples
    // p50 is ms[5] and p99 is ms[9]; with one sample both are ms[0].
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    char line[64];
    std::snprintf(line, sizeof line, "%.3f %.3f", at(0.50), at(0.99));
    return line;
}

// One small request with every step timed on its own: unlike open_tunnel, the greeting and
// the CONNECT are not pipelined, so each answer is waited for before the next step.
struct StageTimes {
    // All in milliseconds. The first four are adjoining steps; `whole` is taken on its own from
    // the start and also covers reading what follows the first reply byte. `greeting` and `open`
    // stay 0 without a proxy.
    double connect = 0, greeting = 0, open = 0, first_byte = 0, whole = 0;
};

awaitable<StageTimes> timed_small_request(const Endpoint& proxy, const Endpoint& target) {
    StageTimes t;
    const auto started = StageClock::now();
    auto mark = started;
    tcp::socket sock(co_await asio::this_coro::executor);
    const auto& first = proxy.host.empty() ? target : proxy;
    co_await sock.async_connect({asio::ip::make_address(first.host), first.port}, use_awaitable);
    sock.set_option(tcp::no_delay(true));
    t.connect = ms_since(mark);
    if (!proxy.host.empty()) {
        const unsigned char greeting[3] = {5, 1, 0};
        co_await asio::async_write(sock, asio::buffer(greeting), use_awaitable);
        std::array<unsigned char, 2> choice;
        co_await asio::async_read(sock, asio::buffer(choice), use_awaitable);
        if (choice[1] != 0) throw std::runtime_error("SOCKS5 greeting refused");
        t.greeting = ms_since(mark);
        std::vector<unsigned char> req = {5, 1, 0, 3, static_cast<unsigned char>(target.host.size())};
        req.insert(req.end(), target.host.begin(), target.host.end());
        req.push_back(target.port >> 8);
        req.push_back(target.port & 0xff);
        co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
        // Four fixed bytes, an IPv4 address and a port.
        std::array<unsigned char, 10> reply;
        co_await asio::async_read(sock, asio::buffer(reply), use_awaitable);
        // The address type must be 1 (IPv4), since only then are the ten bytes just read the
        // complete reply and the next byte belongs to the tunnel.
        if (reply[1] != 0 || reply[3] != 1) throw std::runtime_error("SOCKS5 CONNECT refused");
        t.open = ms_since(mark);
    }
    const std::string get = "GET /small HTTP/1.1\r\nhost: origin\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(get), use_awaitable);
    std::array<char, 4096> buf;
    std::string head;
    bool first_byte = true;
    // Waits for the end of the head directly followed by the origin's small body, so this works
    // only against an origin that answers "ok\n". An early end of stream throws, unlike in fetch.
    while (head.find("\r\n\r\nok\n") == std::string::npos) {
        auto n = co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
        // Runs on the first read only; `mark` was last moved before the GET was written, so the
        // write counts towards this step.
        if (first_byte) t.first_byte = ms_since(mark);
        first_byte = false;
        head.append(buf.data(), n);
        if (head.size() > 65536) throw std::runtime_error("reply too long");
    }
    t.whole = std::chrono::duration<double, std::milli>(StageClock::now() - started).count();
    co_return t;
}

// Runs `start` and then the context on thread_count threads, the caller's being one of them, so
// three are created. `start` must queue work before any run() call, because run() returns at once
// when there is none. Returns when all work is finished, so what `start` spawns may refer to the
// caller's locals.
template <class F>
void run_threads(asio::io_context& ioc, F&& start) {
    start();
    std::vector<std::thread> threads;
    for (int i = 1; i < thread_count; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
}

Endpoint proxy_of(const std::string& arg) { return arg == "-" ? Endpoint{} : parse_endpoint(arg); }

int cmd_origin(const std::string& port_file) {
    asio::io_context ioc(thread_count);
    // Port 0 lets the system pick a free port.
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    // Written only once the acceptor is bound and listening, so whoever reads the port can connect
    // at once. The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(port_file) << acceptor.local_endpoint().port() << "\n";
    run_threads(ioc, [&] { asio::co_spawn(ioc, origin_loop(std::move(acceptor)), asio::detached); });
    return 0;
}

// Each stream opens its own connection and fetches `bytes` bytes. The time covers connection setup
// as well as the transfer.
int cmd_download(const Endpoint& proxy, const Endpoint& target, std::size_t bytes, int streams) {
    asio::io_context ioc(thread_count);
    // Atomic because the streams finish on different threads.
    std::atomic<std::size_t> total{0};
    std::atomic<int> failures{0};
    auto started = std::chrono::steady_clock::now();
    run_threads(ioc, [&] {
        // Each stream gets its own strand, so its steps do not overlap while different streams can
        // run on all threads.
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(
                asio::make_strand(ioc),
                [&]() -> awaitable<void> {
                    try {
                        auto sock = co_await open_tunnel(proxy, target);
                        total += co_await fetch(sock, "/bytes/" + std::to_string(bytes));
                    } catch (const std::exception& e) {
                        std::cerr << "download failed: " << e.what() << "\n";
                        ++failures;
                    }
                },
                asio::detached);
        }
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Both checks are needed: an exception is counted in `failures`, but a connection that breaks
    // during the body only shows as a short total.
    if (failures || total != bytes * streams) {
        std::cerr << "incomplete: " << total << " of " << bytes * streams << " bytes\n";
        return 1;
    }
    // Decimal megabytes: 1000000000 bytes in 2 seconds print 500.0.
    std::printf("%.1f\n", total / secs / 1e6);
    return 0;
}

// Requests run one after another on a single thread, so a sample does not include waiting behind
// another request of this client, and `ms` needs no lock.
int cmd_latency(const Endpoint& proxy, const Endpoint& target, int count) {
    asio::io_context ioc(1);
    std::vector<double> ms;
    int rc = 0;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                // A new connection for each sample, closed at the end of the loop body, after the
                // time has been taken.
                auto sock = co_await open_tunnel(proxy, target);
                auto n = co_await fetch(sock, "/small");
                if (n != 3) throw std::runtime_error("short reply");
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        },
        [&](std::exception_ptr e) {
            // The first failed request ends the series, and the samples gathered until then are
            // not reported.
            if (e) rc = 1;
        });
    ioc.run();
    if (rc || ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%.2f %.2f\n", at(0.50), at(0.99));
    return 0;
}

// Same sequential, single-threaded scheme as cmd_latency, but it keeps a StageTimes per request
// and turns each field into its own output line.
int cmd_stages(const Endpoint& proxy, const Endpoint& target, int count) {
    asio::io_context ioc(1);
    std::vector<StageTimes> times;
    int rc = 0;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            for (int i = 0; i < count; ++i) times.push_back(co_await timed_small_request(proxy, target));
        },
        [&](std::exception_ptr e) {
            if (e) rc = 1;
        });
    ioc.run();
    if (rc || times.empty()) return 1;
    // Pairs each output label with a pointer to its field, so one loop can serve all stages.
    const std::pair<const char*, double StageTimes::*> stages[] = {
        {"connect", &StageTimes::connect},      {"greeting", &StageTimes::greeting}, {"open", &StageTimes::open},
        {"first-byte", &StageTimes::first_byte}, {"whole", &StageTimes::whole}};
    for (const auto& [name, field] : stages) {
        // Without a proxy these two steps do not happen and would print as zeros.
        if (proxy.host.empty() && (field == &StageTimes::greeting || field == &StageTimes::open)) continue;
        // Each stage's values are copied out, since percentiles sorts its argument and sorting
        // must not mix up the stages.
        std::vector<double> ms;
        for (const auto& t : times) ms.push_back(t.*field);
        std::printf("%s %s\n", name, percentiles(ms).c_str());
    }
    return 0;
}

// Many short requests in parallel, as a browser or a package manager makes them: each client
// runs its requests one after another (connect, request, whole reply), all clients at once.
int cmd_parallel(const Endpoint& proxy, const Endpoint& target, int clients, int count) {
    asio::io_context ioc(thread_count);
    // Guards `ms`, which the clients append to from several threads.
    std::mutex mutex;
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(clients) * static_cast<std::size_t>(count));
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    run_threads(ioc, [&] {
        for (int c = 0; c < clients; ++c) {
            asio::co_spawn(
                asio::make_strand(ioc),
                [&]() -> awaitable<void> {
                    // Samples are gathered per client and merged once at the end, so no client
                    // waits for the lock between timed requests.
                    std::vector<double> mine;
                    mine.reserve(static_cast<std::size_t>(count));
                    try {
                        for (int i = 0; i < count; ++i) {
                            const auto t0 = std::chrono::steady_clock::now();
                            auto sock = co_await open_tunnel(proxy, target);
                            if (co_await fetch(sock, "/small") != 3) throw std::runtime_error("short reply");
                            mine.push_back(
                                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                                    .count());
                        }
                    } catch (const std::exception& e) {
                        std::cerr << "parallel client failed: " << e.what() << "\n";
                        // A failed request ends this client only; the others run on, but the
                        // command then returns 1 without printing figures.
                        ++failures;
                    }
                    // Taken after the last co_await, so the lock is not held across a suspension,
                    // where the coroutine could resume on another thread.
                    std::lock_guard lock(mutex);
                    ms.insert(ms.end(), mine.begin(), mine.end());
                },
                asio::detached);
        }
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failures || ms.empty()) return 1;
    // Rate over the whole run: 8 clients with 100 requests each in 2 seconds print 400 requests
    // per second.
    std::printf("%.0f %s\n", static_cast<double>(ms.size()) / secs, percentiles(ms).c_str());
    return 0;
}

int cmd_idle(const Endpoint& proxy, const Endpoint& target, int count, int hold_secs) {
    asio::io_context ioc(1);
    // Lives outside the coroutine so the tunnels stay open for the whole hold time. Declared after
    // `ioc` so that the sockets are destroyed before the context they belong to.
    std::vector<tcp::socket> open;
    int rc = 0;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            for (int i = 0; i < count; ++i) open.push_back(co_await open_tunnel(proxy, target));
            std::printf("open %d\n", count);
            // Output to a pipe is buffered, so without the flush a waiting script would see this
            // line only after the hold is over.
            std::fflush(stdout);
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(hold_secs));
            co_await t.async_wait(use_awaitable);
        },
        [&](std::exception_ptr e) {
            if (e) rc = 1;
        });
    ioc.run();
    return rc;
}


// ---- bare TLS reference -------------------------------------------------------------

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Reports the oldest error in this thread's OpenSSL queue, or "unknown" when the queue is empty.
[[noreturn]] void throw_ssl(const std::string& what) {
    char text[256] = "unknown";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Not copyable: a second owner would close the number again, when it may already belong to
    // another connection.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        // A negative value is skipped, so the result of a failed socket() can be wrapped before it
        // is checked.
        if (fd >= 0) ::close(fd);
    }
};

// The response to "GET /bytes/N", written in chunk_bytes application writes, then close_notify,
// then waits for the client's end so the tail is never lost to a reset.
void serve_tls_origin_client(SSL_CTX* ctx, int raw) {
    // Takes ownership first, so each return below closes the connection. Declared before `ssl`, it
    // is destroyed after it, so the descriptor outlives the TLS object that uses it.
    Fd fd(raw);
    const int one = 1;
    setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd.fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    std::string head;
    std::vector<char> buf(chunk_bytes);
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || head.size() > 65536) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
    }
    const auto path_at = head.find("/bytes/");
    // A path without /bytes/ gets an empty body here, not the "ok\n" of the plain origin.
    std::size_t size = path_at == std::string::npos ? 0 : std::stoull(head.substr(path_at + 7));
    const auto header = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(size) + "\r\nconnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), header.data(), static_cast<int>(header.size())) <= 0) return;
    while (size > 0) {
        const int n = static_cast<int>(std::min(size, chunk_bytes));
        // On a blocking socket with default modes SSL_write returns success only once all n bytes
        // are written, which is why the full n can be subtracted below.
        if (SSL_write(ssl.get(), payload().data(), n) <= 0) return;
        size -= static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl.get());
    // The data read here is discarded; the loop ends when the client closes or the connection
    // fails.
    while (SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size())) > 0) {
    }
}

// Does not return once it is listening; setup errors are thrown to main.
int cmd_tls_origin(const std::string& port_file, const std::string& cert, const std::string& key) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw_ssl("SSL_CTX_new");
    // As the node's TLS listener: TLS 1.2 or later, no session tickets.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw_ssl("loading " + cert + " / " + key);
    }
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0 at bind, so the system picks one; getsockname then writes the
    // real port back into `addr`. The order matters, and the first failing call stops the chain
    // with its errno intact.
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.fd, 128) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    std::ofstream(port_file) << ntohs(addr.sin_port) << "\n";
    for (;;) {
        const int fd = ::accept(listener.fd, nullptr, nullptr);
        if (fd < 0) continue;
        // The thread gets the descriptor by value and owns it from here on. It borrows the context
        // as a raw pointer, which holds because the accept loop does not end and `ctx` stays alive
        // with it.
        std::thread([ctx = ctx.get(), fd] { serve_tls_origin_client(ctx, fd); }).detach();
    }
}

// One download over its own connection; returns the body's byte count (0 on any failure).
std::size_t tls_fetch(SSL_CTX* ctx, const Endpoint& target, std::size_t bytes, std::string* cipher) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target.port);
    // inet_pton takes numeric IPv4 only, so the target must be given as an address, not as a name.
    if (fd.fd < 0 || inet_pton(AF_INET, target.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::cerr << "tls-download: connect: " << std::strerror(errno) << "\n";
        return 0;
    }
    const int one = 1;
    setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SslPtr ssl(SSL_new(ctx));
    // The connection goes to a numeric address, but the certificate is checked for the name
    // "localhost", so the origin's certificate must carry that name.
    if (!ssl || SSL_set_fd(ssl.get(), fd.fd) != 1 || SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 ||
        SSL_set1_host(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1) {
        std::cerr << "tls-download: handshake failed\n";
        return 0;
    }
    // Only one stream passes a pointer, so the string is written by a single thread and needs no
    // lock.
    if (cipher) *cipher = std::string(SSL_get_version(ssl.get())) + " " + SSL_get_cipher_name(ssl.get());
    const auto req = "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nhost: origin\r\n\r\n";
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) return 0;
    std::vector<char> buf(chunk_bytes);
    std::string head;
    std::size_t body = 0, expected = 0;
    bool have_head = false;
    while (!have_head || body < expected) {
        const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
        // A stream that ends early leaves the count short, which the caller's total check turns
        // into a failure.
        if (n <= 0) break;
        if (have_head) {
            body += static_cast<std::size_t>(n);
            continue;
        }
        head.append(buf.data(), static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        have_head = true;
        const auto cl = head.find("content-length: ");
        expected = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
        body = head.size() - end - 4;
    }
    SSL_shutdown(ssl.get());
    return body;
}

// One blocking thread per stream, all sharing one client context; each tls_fetch makes its own SSL
// object from it.
int cmd_tls_download(const Endpoint& target, const std::string& ca, std::size_t bytes, int streams) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) throw_ssl("loading " + ca);
    // Makes the handshake fail when the chain does not lead to the given CA; the name check is
    // added per connection in tls_fetch.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::atomic<std::size_t> total{0};
    std::string cipher;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. Only stream
        // 0 reports the cipher.
        threads.emplace_back([&, i] { total += tls_fetch(ctx.get(), target, bytes, i == 0 ? &cipher : nullptr); });
    }
    // Joining comes before `total` and `cipher` are read, and before `ctx` can be freed.
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (total != bytes * streams) {
        std::cerr << "incomplete: " << total << " of " << bytes * streams << " bytes\n";
        return 1;
    }
    rusage usage{};
    // Covers the whole process, finished threads included, so handshakes and setup count as well
    // as the transfer.
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time: 1 s 500000 us and 0 s 250000 us give 1.750.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Goes to stderr so that stdout holds just the two figures.
    std::cerr << "negotiated " << cipher << "\n";
    std::printf("%.1f %.3f\n", total / secs / 1e6, cpu);
    return 0;
}

}  // namespace

// A command matches only with its exact argument count; anything else falls through to the usage
// text and exit code 2. Exceptions, including numbers that do not parse, give exit code 1.
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 2 && a[0] == "origin") return cmd_origin(a[1]);
        if (a.size() == 5 && a[0] == "download")
            return cmd_download(proxy_of(a[1]), parse_endpoint(a[2]), std::stoull(a[3]), std::stoi(a[4]));
        if (a.size() == 4 && a[0] == "latency") return cmd_latency(proxy_of(a[1]), parse_endpoint(a[2]), std::stoi(a[3]));
        if (a.size() == 4 && a[0] == "stages") return cmd_stages(proxy_of(a[1]), parse_endpoint(a[2]), std::stoi(a[3]));
        if (a.size() == 5 && a[0] == "parallel")
            return cmd_parallel(proxy_of(a[1]), parse_endpoint(a[2]), std::stoi(a[3]), std::stoi(a[4]));
        if (a.size() == 5 && a[0] == "idle")
            return cmd_idle(proxy_of(a[1]), parse_endpoint(a[2]), std::stoi(a[3]), std::stoi(a[4]));
        if (a.size() == 4 && a[0] == "tls-origin") return cmd_tls_origin(a[1], a[2], a[3]);
        if (a.size() == 5 && a[0] == "tls-download")
            return cmd_tls_download(parse_endpoint(a[1]), a[2], std::stoull(a[3]), std::stoi(a[4]));
    } catch (const std::exception& e) {
        std::cerr << "kvn_bench: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: kvn_bench origin|download|latency|stages|parallel|idle|tls-origin|tls-download ...\n";
    return 2;
}
