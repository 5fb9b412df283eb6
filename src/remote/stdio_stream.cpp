#include "remote/stdio_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/use_tuple.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::remote {

namespace {

namespace asio = boost::asio;

int dup_or_throw(int fd, const char* what) {
    int copy = ::dup(fd);
    if (copy < 0) common::throw_errno(errno, what);
    return copy;
}

// A pipe (sshd runs a command without a terminal on pipes) holds 64 KiB by default: a
// larger one lets a burst of frames go out in one write and sshd take it in fewer reads.
// Only a hint: a socket, a file or a capped pipe keeps its size.
int with_large_pipe(int fd) {
    constexpr int pipe_bytes = 1 << 20;
    (void)::fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
    return fd;
}

class StdioPeerStream final : public transport::PeerStreamImpl {
public:
    explicit StdioPeerStream(const asio::any_io_executor& ex)
        : in_(ex, with_large_pipe(dup_or_throw(STDIN_FILENO, "failed to open standard input"))),
          out_(ex, with_large_pipe(dup_or_throw(STDOUT_FILENO, "failed to open standard output"))) {}

    asio::any_io_executor get_executor() override { return in_.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await in_.async_read_some(buffer, common::use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await out_.async_write_some(buffers, common::use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    bool native_vectored_writes() const override { return true; }

    asio::awaitable<void> shutdown_write() override {
        boost::system::error_code ignored;
        out_.close(ignored);
        co_return;
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        in_.close(ignored);
        out_.close(ignored);
    }

private:
    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
};

}  // namespace

transport::PeerStream make_stdio_peer_stream(const asio::any_io_executor& ex) {
    return transport::PeerStream(std::make_unique<StdioPeerStream>(ex));
}

}  // namespace kestovarn::remote
