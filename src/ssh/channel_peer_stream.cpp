#include "ssh/channel_peer_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "common/use_tuple.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

namespace {

class ChannelPeerStream final : public transport::PeerStreamImpl {
public:
    explicit ChannelPeerStream(ChannelStream channel) : channel_(std::move(channel)) {}

    asio::any_io_executor get_executor() override { return channel_.get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await channel_.async_read_some(buffer, common::use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    // Each channel write is a trip to the session's strand and at least one SSH packet of
    // its own, so a frame's header and payload (and a batch of frames) are gathered into one
    // write; the prefix of the gathered bytes the channel took is what was written.
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        asio::const_buffer first;
        std::size_t parts = 0;
        for (const auto& b : buffers) {
            if (b.size() == 0) continue;
            if (parts++ == 0) first = b;
        }
        if (parts > 1 && first.size() < max_gather_bytes) {
            gather_.clear();
            for (const auto& b : buffers) {
                const auto take = std::min(b.size(), max_gather_bytes - gather_.size());
                const auto* bytes = static_cast<const std::uint8_t*>(b.data());
                gather_.insert(gather_.end(), bytes, bytes + take);
                if (gather_.size() == max_gather_bytes) break;
            }
            first = asio::buffer(gather_);
        }
        auto [ec, n] = co_await channel_.async_write_some(first, common::use_tuple);
        if (ec) transport::throw_io_error(ec);
        co_return n;
    }

    bool native_vectored_writes() const override { return true; }

    asio::awaitable<void> shutdown_write() override {
        auto [ec] = co_await channel_.async_shutdown_send(common::use_tuple);
        if (ec) transport::throw_io_error(ec);
    }

    void close() noexcept override { channel_.close(); }

private:
    static constexpr std::size_t max_gather_bytes = 64 * 1024;  // two SSH packets of the usual maximum

    ChannelStream channel_;
    std::vector<std::uint8_t> gather_;  // the buffers of the write in flight, end to end
};

}  // namespace

transport::PeerStream make_channel_peer_stream(ChannelStream channel) {
    return transport::PeerStream(std::make_unique<ChannelPeerStream>(std::move(channel)));
}

}  // namespace kestovarn::ssh
