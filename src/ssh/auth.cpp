#include "ssh/auth.hpp"

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/unique_fd.hpp"
#include "common/user_account.hpp"
#include "ssh/host_key.hpp"
#include "ssh/session_core.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr unsigned char agentc_request_identities = 11;
constexpr unsigned char agent_identities_answer = 12;
constexpr unsigned char agentc_sign_request = 13;
constexpr std::uint32_t max_agent_message = 256 * 1024;  // bytes

void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) common::throw_errno(n < 0 ? errno : EPIPE, std::string(msg::agent_write_failed));
        off += static_cast<std::size_t>(n);
    }
}

std::string recv_exact(int fd, std::size_t size) {
    std::string out(size, '\0');
    std::size_t off = 0;
    while (off < size) {
        auto n = ::recv(fd, out.data() + off, size - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) common::throw_errno(errno, std::string(msg::agent_read_failed));
        if (n == 0) throw common::Error(std::string(msg::agent_closed));
        off += static_cast<std::size_t>(n);
    }
    return out;
}

std::uint32_t be32(std::string_view s, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// Reads one SSH "string" (u32 length + bytes) at `at`.
std::optional<std::string_view> read_string(std::string_view s, std::size_t& at) {
    if (s.size() - at < 4) return std::nullopt;
    auto len = be32(s, at);
    if (s.size() - at - 4 < len) return std::nullopt;
    auto out = s.substr(at + 4, len);
    at += 4 + len;
    return out;
}

// A connected socket to the agent at `path`, with bounded reads and writes.
int connect_agent(const std::string& path) {
    common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) throw AgentUnreachable(common::os_error_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw AgentUnreachable(std::string(msg::agent_path_too_long));
    std::memcpy(addr.sun_path, path.data(), path.size());
    timeval tv{static_cast<time_t>(agent_io_timeout.count()), 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw AgentUnreachable(format_msg(msg::agent_connect_failed, path, common::os_error_text(errno)));
    return sock.release();
}

std::string method_names(int methods) {
    static constexpr std::pair<int, std::string_view> names[] = {
        {SSH_AUTH_METHOD_NONE, "none"},           {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"}, {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"}, {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string out;
    for (auto [bit, name] : names) {
        if (!(methods & bit)) continue;
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// A key file that only a passphrase opens: OpenSSH format with a cipher, or PEM
// with an encryption header.
bool looks_encrypted(std::string_view text) {
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
    if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    auto b = text.find(begin);
    if (b == std::string_view::npos) return false;
    auto e = text.find(end, b);
    auto body = base64_decode(text.substr(b + begin.size(), e == std::string_view::npos ? std::string_view::npos : e - b - begin.size()));
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!std::string_view(body).starts_with(magic)) return false;
    std::size_t at = magic.size();
    auto cipher = read_string(body, at);
    return cipher && *cipher != "none";
}

int refuse_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

std::string read_text_file(const fs::path& path) {
    // At most one byte past the limit is read, whatever the file is (a device, a pipe).
    const auto text = common::read_file(path, format_msg(msg::read_failed, path.string()), max_key_file_bytes);
    if (text.size() > max_key_file_bytes) throw common::Error(format_msg(msg::key_too_large, max_key_file_bytes));
    if (invalid_utf8_offset(text) != std::string::npos) throw common::Error(std::string(msg::key_not_utf8));
    return text;
}

enum class Outcome { accepted, rejected, error };

struct Attempt {
    Outcome outcome;
    std::string detail;  // remaining methods or the error
};

// An identity that failed because the connection itself is gone ends the login: every
// further identity would fail the same way, and the cause is the transport, not a key.
void stop_if_transport_closed(SessionCore& core, const Attempt& attempt) {
    if (attempt.outcome == Outcome::error && !ssh_is_connected(core.raw()))
        throw common::Error(format_msg(msg::auth_transport_closed, attempt.detail));
}

Attempt judge(SessionCore& core, int rc) {
    switch (rc) {
        case SSH_AUTH_SUCCESS: return {Outcome::accepted, {}};
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL: return {Outcome::rejected, method_names(ssh_userauth_list(core.raw(), nullptr))};
        default: return {Outcome::error, core.last_error()};
    }
}

boost::asio::awaitable<int> auth_call(SessionCore& core, std::function<int()> call, steady_clock::time_point deadline,
                                      std::uint64_t secs, SessionCore::Step kind = SessionCore::Step::quick) {
    // libssh may go on answering "again" on a connection the server has closed: that is
    // the transport's error, not a wait.
    auto* s = core.raw();
    auto step = [call = std::move(call), s] {
        const int rc = call();
        return rc == SSH_AUTH_AGAIN && !ssh_is_connected(s) ? SSH_AUTH_ERROR : rc;
    };
    co_return co_await core.until_done(std::move(step), SSH_AUTH_AGAIN, deadline, msg::auth_timed_out, secs, kind);
}

// Shows libssh an agent that holds only the identity being offered and forwards its
// signing requests to the user's agent: libssh 0.10 signs with an agent only through
// its own walk over the agent's keys, and this makes each walk one identity long, so
// every identity gets its own outcome.
class AgentFilter {
public:
    AgentFilter(const std::string& agent_path, const std::vector<AgentIdentity>& identities)
        : identities_(identities) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            common::throw_errno(errno, std::string(msg::agent_relay_failed));
        libssh_end_.reset(fds[0]);
        own_end_.reset(fds[1]);
        upstream_.reset(connect_agent(agent_path));
        thread_ = std::thread([this] { serve(); });
    }
    ~AgentFilter() {
        ::shutdown(own_end_.get(), SHUT_RDWR);
        thread_.join();
    }
    AgentFilter(const AgentFilter&) = delete;
    AgentFilter& operator=(const AgentFilter&) = delete;

    // The end libssh talks to; the session owns it from here on.
    int release_libssh_end() { return libssh_end_.release(); }
    void offer(std::size_t index) { current_ = index; }

private:
    static constexpr unsigned char agent_failure = 5;

    void serve() {
        try {
            while (true) {
                auto len = be32(recv_exact(own_end_.get(), 4), 0);
                if (len == 0 || len > max_agent_message) return;
                auto body = recv_exact(own_end_.get(), len);
                send_all(own_end_.get(), answer(body));
            }
        } catch (const std::exception&) {
            // libssh's end closed, or the user's agent failed: libssh sees the end of its stream.
        }
    }

    std::string answer(const std::string& request) {
        if (static_cast<unsigned char>(request[0]) == agentc_request_identities) {
            const auto& id = identities_[current_.load()];
            std::string body(1, static_cast<char>(agent_identities_answer));
            put_u32(body, 1);
            put_string(body, id.blob);
            put_string(body, id.comment);
            return frame(body);
        }
        if (static_cast<unsigned char>(request[0]) == agentc_sign_request) {
            send_all(upstream_.get(), frame(request));
            auto len = be32(recv_exact(upstream_.get(), 4), 0);
            if (len == 0 || len > max_agent_message) throw common::Error(std::string(msg::agent_bad_answer));
            return frame(recv_exact(upstream_.get(), len));
        }
        return frame(std::string(1, static_cast<char>(agent_failure)));
    }

    static void put_u32(std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    static void put_string(std::string& out, const std::string& s) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out += s;
    }
    static std::string frame(const std::string& body) {
        std::string out;
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        return out + body;
    }

    const std::vector<AgentIdentity>& identities_;
    std::atomic<std::size_t> current_{0};
    common::UniqueFd libssh_end_;
    common::UniqueFd own_end_;
    common::UniqueFd upstream_;
    std::thread thread_;
};

void log_banner(SessionCore& core) {
    if (char* banner = ssh_get_issue_banner(core.raw())) {
        on_ssh_auth_banner(banner);
        ssh_string_free_char(banner);
    }
}

}  // namespace

void KeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

std::vector<AgentIdentity> list_agent_identities(const std::string& socket_path) {
    common::UniqueFd sock(connect_agent(socket_path));

    send_all(sock.get(), std::string("\0\0\0\1", 4) + static_cast<char>(agentc_request_identities));
    auto len = be32(recv_exact(sock.get(), 4), 0);
    if (len == 0 || len > max_agent_message) throw common::Error(std::string(msg::agent_bad_answer));
    auto body = recv_exact(sock.get(), len);
    if (static_cast<unsigned char>(body[0]) != agent_identities_answer || body.size() < 5)
        throw common::Error(std::string(msg::agent_bad_answer));
    auto count = be32(body, 1);
    std::size_t at = 5;
    std::vector<AgentIdentity> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto blob = read_string(body, at);
        auto comment = blob ? read_string(body, at) : std::nullopt;
        if (!comment) throw common::Error(std::string(msg::agent_bad_answer));
        out.push_back({std::string(*blob), std::string(*comment)});
    }
    return out;
}

UniqueKey load_identity_file(const fs::path& path) {
    auto text = read_text_file(path);
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, &refuse_prompt, nullptr, &raw) == SSH_OK && raw)
        return UniqueKey(raw);
    if (looks_encrypted(text)) throw common::Error(std::string(msg::key_encrypted));
    common::throw_with_cause(std::string(msg::decode_failed), msg::not_a_key);
}

boost::asio::awaitable<void> authenticate_ssh_session(std::shared_ptr<SessionCore> core, steady_clock::time_point deadline) {
    auto& log = auth_log();
    const auto& hop = core->hop();
    auto secs = std::max<std::uint64_t>(hop.connect_timeout_secs, 1);
    auto* s = core->raw();

    // 1. Agent identities, in the agent's order. Every exchange with the agent runs on
    // the blocking pool: an agent that asks its user to confirm a signature would
    // otherwise hold every session of this io thread.
    std::vector<AgentIdentity> identities;
    const char* agent_env = std::getenv("SSH_AUTH_SOCK");
    bool agent = false;
    if (!agent_env || !*agent_env) {
        log->debug(format_msg(msg::agent_unavailable, msg::agent_socket_unset));
    } else {
        try {
            co_await common::run_blocking([&] { identities = list_agent_identities(agent_env); });
            agent = true;
        } catch (const AgentUnreachable& e) {
            log->debug(format_msg(msg::agent_unavailable, e.what()));
        } catch (...) {
            common::rethrow_with_context(std::string(msg::agent_list_failed));
        }
    }
    if (agent && !identities.empty()) {
        std::optional<AgentFilter> filter;
        try {
            co_await common::run_blocking([&] { filter.emplace(agent_env, identities); });
        } catch (...) {
            common::rethrow_with_context(std::string(msg::agent_list_failed));
        }
        ssh_set_agent_socket(s, filter->release_libssh_end());
        const auto& user = hop.user;
        for (std::size_t i = 0; i < identities.size(); ++i) {
            const auto& id = identities[i];
            filter->offer(i);
            int rc = co_await auth_call(
                *core, [s, &user] { return ssh_userauth_agent(s, user.c_str()); }, deadline, secs,
                SessionCore::Step::may_block);
            auto attempt = judge(*core, rc);
            switch (attempt.outcome) {
                case Outcome::accepted:
                    log_banner(*core);
                    log->info(format_msg(msg::agent_authenticated, id.comment));
                    co_return;
                case Outcome::rejected: log->debug(format_msg(msg::agent_rejected, id.comment, attempt.detail)); break;
                case Outcome::error:
                    stop_if_transport_closed(*core, attempt);
                    log->warn(format_msg(msg::agent_auth_failed, id.comment, attempt.detail));
                    break;
            }
        }
    }

    // 2. Identity files: the hop's own, else the default files that exist.
    std::vector<fs::path> files = hop.identity_files;
    if (files.empty()) {
        if (auto home = common::home_dir()) {
            for (auto& path : default_identity_files(*home)) {
                std::error_code ec;
                (void)fs::status(path, ec);
                if (!ec) files.push_back(std::move(path));
            }
        }
    }
    for (const auto& path : files) {
        UniqueKey key;
        try {
            co_await common::run_blocking([&] { key = load_identity_file(path); });
        } catch (const std::exception& e) {
            log->debug(format_msg(msg::key_not_usable, path.string(), common::error_line(e)));
            continue;
        }
        auto* k = key.get();
        const auto& user = hop.user;
        int rc = co_await auth_call(*core, [s, &user, k] { return ssh_userauth_publickey(s, user.c_str(), k); }, deadline,
                                    secs);
        auto attempt = judge(*core, rc);
        switch (attempt.outcome) {
            case Outcome::accepted:
                log_banner(*core);
                log->info(format_msg(msg::key_authenticated, path.string()));
                co_return;
            case Outcome::rejected: log->debug(format_msg(msg::key_rejected, path.string(), attempt.detail)); break;
            case Outcome::error:
                stop_if_transport_closed(*core, attempt);
                log->warn(format_msg(msg::key_auth_failed, path.string(), attempt.detail));
                break;
        }
    }
    log_banner(*core);
    throw common::ClassifiedError(common::FailureClass::ssh_auth_refused, std::string(msg::auth_failed));
}

}  // namespace kestovarn::ssh
