// A channel of an SSH session as an ordinary Asio duplex stream (async_read_some /
// async_write_some), so relays and framed links use it like a socket. Every operation
// hops onto the session's strand and completes on the caller's executor.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

namespace kestovarn::ssh {

class ChannelCore;

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One channel (exec stdio or direct-tcpip) as a duplex byte stream. Reads return the
// channel's data (an exec channel's stdout; stderr is not part of the stream) and end
// with boost::asio::error::eof when the server has finished sending. Dropping the stream
// closes the channel. Movable; at most one read and one write in flight.
class ChannelStream {
public:
    using executor_type = boost::asio::any_io_executor;

    ChannelStream() = default;
    ChannelStream(std::shared_ptr<ChannelCore> core, executor_type ex);
    ChannelStream(ChannelStream&&) noexcept = default;
    ChannelStream& operator=(ChannelStream&&) noexcept;
    ~ChannelStream();

    executor_type get_executor() const { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto buf = first_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { start_read(buf, IoHandler(std::move(handler))); }, token);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto buf = first_const_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { start_write(buf, IoHandler(std::move(handler))); }, token);
    }

    // Completes once the channel has bytes to read, has ended or failed, taking none of
    // them: a reader that waits here first needs no buffer while the channel is idle.
    template <class Token>
    auto async_wait_read(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) { start_wait_read(IoHandler(std::move(handler))); }, token);
    }

    // Sends end-of-file (the remote command sees its stdin end); call after the last write.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_shutdown_send(DoneHandler(std::move(handler))); }, token);
    }

    // Closes the channel now; pending operations complete with operation_aborted.
    void close();
    bool is_open() const { return core_ != nullptr; }

private:
    template <class B>
    static boost::asio::mutable_buffer first_buffer(const B& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    template <class B>
    static boost::asio::const_buffer first_const_buffer(const B& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::const_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    void start_read(boost::asio::mutable_buffer buf, IoHandler handler);
    void start_wait_read(IoHandler handler);
    void start_write(boost::asio::const_buffer buf, IoHandler handler);
    void start_shutdown_send(DoneHandler handler);

    std::shared_ptr<ChannelCore> core_;
    executor_type ex_;
};

}  // namespace kestovarn::ssh
