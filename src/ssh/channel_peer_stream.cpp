#include "ssh/channel_peer_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/io_error.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class ChannelPeerStream final : public transport::PeerStreamImpl {
public:
    explicit ChannelPeerStream(ChannelStream channel) : channel_(std::move(channel)) {}

    asio::any_io_executor get_executor() override { return channel_.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await channel_.async_read_some(buffer, use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        asio::const_buffer first;
        for (const auto& b : buffers) {
            if (b.size() > 0) {
                first = b;
                break;
            }
        }
        auto [ec, n] = co_await channel_.async_write_some(first, use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    bool native_vectored_writes() const override { return false; }

    asio::awaitable<void> shutdown_write() override {
        auto [ec] = co_await channel_.async_shutdown_send(use_tuple);
        if (ec) transport::throw_io_error(ec);
    }

    void close() noexcept override { channel_.close(); }

private:
    ChannelStream channel_;
};

}  // namespace

transport::PeerStream make_channel_peer_stream(ChannelStream channel) {
    return transport::PeerStream(std::make_unique<ChannelPeerStream>(std::move(channel)));
}

}  // namespace kestovarn::ssh
