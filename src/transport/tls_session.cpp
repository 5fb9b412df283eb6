#include "transport/tls_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/use_tuple.hpp"

namespace kestovarn::transport::detail {

namespace {

using boost::system::error_code;
namespace ssl_error = asio::ssl::error;

constexpr std::size_t record_size = SSL3_RT_MAX_PLAIN_LENGTH;  // plaintext bytes per full record

}  // namespace

// The BIO under the session: reads take from the input buffer (asking for a retry once it
// is empty), writes append to the output buffer and never block.
struct TlsSession::Bio {
    static TlsSession& of(BIO* bio) { return *static_cast<TlsSession*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        auto& out = of(bio).output_;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + size);
        *written = size;
        return 1;
    }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
        BIO_clear_retry_flags(bio);
        TlsSession& s = of(bio);
        const std::size_t available = s.input_end_ - s.input_at_;
        if (available == 0) {
            BIO_set_retry_read(bio);
            *read = 0;
            return 0;
        }
        const std::size_t n = std::min(size, available);
        std::memcpy(data, s.input_.get() + s.input_at_, n);
        s.input_at_ += n;
        *read = n;
        return 1;
    }

    static long ctrl(BIO* bio, int command, long, void*) {
        TlsSession& s = of(bio);
        switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return static_cast<long>(s.input_end_ - s.input_at_);
        case BIO_CTRL_WPENDING: return static_cast<long>(s.output_.size());
        default: return 0;
        }
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestovarn TLS session");
            if (m == nullptr || BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_read_ex(m, read) != 1 ||
                BIO_meth_set_ctrl(m, ctrl) != 1) {
                return static_cast<BIO_METHOD*>(nullptr);
            }
            return m;
        }();
        return made;
    }
};

namespace {

[[noreturn]] void throw_session_error(const char* what) {
    throw boost::system::system_error(
        error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), what);
}

}  // namespace

TlsSession::TlsSession(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    if (ssl_ == nullptr) throw_session_error("TLS session");
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // Renegotiation (TLS 1.2 only) would make a write wait for the read side; refused.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    BIO_METHOD* method = Bio::method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw_session_error("TLS session BIO");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

// As asio::ssl's engine classifies a call, so that every error code is the one it gave.
template <class Op>
TlsSession::Want TlsSession::perform(Op op, error_code& ec) {
    int result = 0;
    int ssl_result = 0;
    int sys_error = 0;
    bool made_output = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t output_before = output_.size();
        ERR_clear_error();  // the error queue is the calling thread's
        result = op();
        ssl_result = SSL_get_error(ssl_, result);
        sys_error = static_cast<int>(ERR_get_error());
        made_output = output_.size() > output_before;
    }

    if (ssl_result == SSL_ERROR_SSL) {
        ec = error_code(sys_error, asio::error::get_ssl_category());
        return made_output ? Want::Output : Want::Nothing;
    }
    if (ssl_result == SSL_ERROR_SYSCALL) {
        ec = sys_error == 0 ? error_code(ssl_error::unspecified_system_error)
                            : error_code(sys_error, asio::error::get_ssl_category());
        return made_output ? Want::Output : Want::Nothing;
    }
    ec = {};
    if (ssl_result == SSL_ERROR_WANT_WRITE) return Want::OutputAndRetry;
    if (made_output) return result > 0 ? Want::Output : Want::OutputAndRetry;
    if (ssl_result == SSL_ERROR_WANT_READ) return Want::InputAndRetry;
    if (ssl_result == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        return Want::Nothing;
    }
    if (ssl_result == SSL_ERROR_NONE) return Want::Nothing;
    ec = ssl_error::unexpected_result;
    return Want::Nothing;
}

error_code TlsSession::map_eof(error_code ec) const {
    // Only an empty input buffer is refilled, so no ciphertext is ever left unread here.
    if (ec != asio::error::eof) return ec;
    std::lock_guard lock(mutex_);
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ssl_error::stream_truncated;
    return ec;
}

void TlsSession::done_sending(std::size_t sent) {
    if (sent < sending_.size()) {
        // Records sealed since go after these.
        std::lock_guard lock(mutex_);
        output_.insert(output_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(sent), sending_.end());
    }
    if (sending_.size() < tls_small_write_size / 4 && sending_.capacity() > tls_small_write_size) {
        std::vector<std::uint8_t>().swap(sending_);
    } else {
        sending_.clear();
    }
}

asio::awaitable<error_code> TlsSession::send_held() {
    for (;;) {
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            empty = output_.empty();
            if (!empty) sending_.swap(output_);
        }
        if (empty) co_return error_code{};
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), common::use_tuple);
        done_sending(n);
        if (ec) co_return ec;
    }
}

asio::awaitable<error_code> TlsSession::send_output() {
    auto gate = send_gate_.try_lock();
    if (!gate.owns_lock()) gate = co_await send_gate_.lock();
    co_return co_await send_held();
}

asio::awaitable<error_code> TlsSession::flush() {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = output_.empty();
    }
    // Nothing sealed waits, or it is in the socket write under way.
    if (empty) co_return error_code{};
    co_return co_await send_output();
}

asio::awaitable<error_code> TlsSession::fill_input() {
    // Only called once OpenSSL has taken every byte (its BIO read asked for a retry).
    // The buffer grows when a read filled it and shrinks back when one came in small.
    // While the socket read is under way the buffer holds nothing for OpenSSL.
    std::uint8_t* into = nullptr;
    std::size_t size = 0;
    {
        std::lock_guard lock(mutex_);
        size = input_size_ == 0 ? tls_small_read_size : input_size_;
        if (input_end_ == input_size_ && input_size_ > 0) size = tls_read_size;
        if (input_end_ < tls_small_read_size / 2) size = tls_small_read_size;
        if (size != input_size_) {
            input_.reset();  // the old buffer goes before the new one is made
            input_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            input_size_ = size;
            input_at_ = input_end_ = 0;
        }
        into = input_.get();
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into, size), common::use_tuple);
    {
        std::lock_guard lock(mutex_);
        input_at_ = 0;
        input_end_ = ec ? 0 : n;
    }
    co_return ec;
}

template <class Op>
asio::awaitable<error_code> TlsSession::drive(Op op) {
    for (;;) {
        error_code ec;
        switch (perform(op, ec)) {
        case Want::InputAndRetry:
            if (const error_code io = co_await fill_input()) co_return map_eof(io);
            continue;
        case Want::OutputAndRetry:
            if (const error_code io = co_await send_output()) co_return map_eof(io);
            continue;
        case Want::Output:
            if (const error_code io = co_await send_output(); !ec) ec = io;
            co_return map_eof(ec);
        case Want::Nothing:
            co_return map_eof(ec);
        }
    }
}

asio::awaitable<error_code> TlsSession::handshake(Role role) {
    if (role == Role::Client) co_return co_await drive([this] { return SSL_connect(ssl_); });
    co_return co_await drive([this] { return SSL_accept(ssl_); });
}

asio::awaitable<error_code> TlsSession::shutdown() {
    const error_code ec = co_await drive([this] {
        const int result = SSL_shutdown(ssl_);
        return result == 0 ? SSL_shutdown(ssl_) : result;
    });
    // eof here is the peer's close_notify: the shutdown is complete.
    co_return ec == asio::error::eof ? error_code{} : ec;
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsSession::read_some(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    if (deferred_) co_return std::tuple{std::exchange(deferred_, {}), std::size_t{0}};
    auto* const at = static_cast<std::uint8_t*>(buffer.data());
    std::size_t got = 0;
    for (;;) {
        // Every whole record already here, as far as the buffer holds.
        while (got < buffer.size()) {
            error_code ec;
            std::size_t n = 0;
            const Want want = perform([&] { return SSL_read_ex(ssl_, at + got, buffer.size() - got, &n); }, ec);
            if (!ec) got += n;
            if (want == Want::Output || want == Want::OutputAndRetry) {
                // An alert or a key update the read made.
                if (const error_code io = co_await send_output(); !ec) ec = io;
            }
            if (ec) {
                ec = map_eof(ec);
                if (got == 0) co_return std::tuple{ec, std::size_t{0}};
                deferred_ = ec;
                co_return std::tuple{error_code{}, got};
            }
            if (want == Want::InputAndRetry) break;
        }
        if (got > 0) co_return std::tuple{error_code{}, got};
        if (const error_code io = co_await fill_input()) co_return std::tuple{map_eof(io), std::size_t{0}};
    }
}

bool TlsSession::seal_direct(const std::uint8_t* data, std::size_t size, error_code& ec) {
    std::size_t written = 0;
    perform([&] { return SSL_write_ex(ssl_, data, size, &written); }, ec);
    if (!ec && written != size) ec = ssl_error::unexpected_result;  // the BIO never holds a write back
    return !ec;
}

bool TlsSession::seal(const std::uint8_t* data, std::size_t size, error_code& ec) {
    while (size > 0) {
        if (staged_size_ == 0 && size >= record_size) {
            // Whole records straight from the caller's bytes.
            const std::size_t whole = size - size % record_size;
            if (!seal_direct(data, whole, ec)) return false;
            data += whole;
            size -= whole;
            continue;
        }
        if (!staged_) staged_ = std::make_unique_for_overwrite<std::uint8_t[]>(record_size);
        const std::size_t take = std::min(size, record_size - staged_size_);
        std::memcpy(staged_.get() + staged_size_, data, take);
        staged_size_ += take;
        data += take;
        size -= take;
        if (staged_size_ == record_size) {
            staged_size_ = 0;
            if (!seal_direct(staged_.get(), record_size, ec)) return false;
        }
    }
    return true;
}

std::size_t TlsSession::seal_buffers(std::span<const asio::const_buffer> buffers, error_code& ec) {
    std::size_t taken = 0;
    for (const auto& buffer : buffers) {
        const std::size_t size = std::min(buffer.size(), tls_write_batch - taken);
        if (!seal(static_cast<const std::uint8_t*>(buffer.data()), size, ec)) break;
        taken += size;
        if (taken == tls_write_batch) break;
    }
    // The tail is a short record of its own: the caller's bytes go out now.
    if (!ec && staged_size_ > 0) seal_direct(staged_.get(), std::exchange(staged_size_, 0), ec);
    if (ec) {
        staged_size_ = 0;
        return 0;
    }
    return taken;
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsSession::write_some(
    std::span<const asio::const_buffer> buffers) {
    // The gate first: a hand-over (try_write_now) never seals between these records.
    auto gate = send_gate_.try_lock();
    if (!gate.owns_lock()) gate = co_await send_gate_.lock();
    error_code ec;
    const std::size_t taken = seal_buffers(buffers, ec);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    if (const error_code io = co_await send_held()) co_return std::tuple{io, std::size_t{0}};
    co_return std::tuple{error_code{}, taken};
}

WrittenNow TlsSession::try_write_now(std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size();
    if (total == 0 || total > tls_write_batch) return {};
    // A socket write under way, or sealed bytes waiting for one: these would overtake it.
    auto gate = send_gate_.try_lock();
    if (!gate.owns_lock()) return {};
    {
        std::lock_guard lock(mutex_);
        if (!output_.empty() || !SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) {
            return {};
        }
    }
    error_code ec;
    const std::size_t taken = seal_buffers(buffers, ec);
    if (ec) return {};
    {
        // With any record a read sealed meanwhile, in the order they were sealed.
        std::lock_guard lock(mutex_);
        sending_.swap(output_);
    }
    const ssize_t n = ::send(socket_.native_handle(), sending_.data(), sending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    const bool rest = sent < sending_.size();
    done_sending(sent);  // the rest waits for the next flush, or for a read's send
    return WrittenNow{taken, rest};
}

}  // namespace kestovarn::transport::detail
