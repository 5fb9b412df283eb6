#include "native/quic_wire.hpp"

#include <array>
#include <span>

#include "common/error.hpp"
#include "native/quic_messages.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;

asio::awaitable<void> read_exact(transport::PeerStreamImpl& stream, asio::mutable_buffer buffer) {
    auto* at = static_cast<std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const std::size_t n = co_await stream.read_some(asio::buffer(at, left));
        if (n == 0) transport::throw_io_error(asio::error::eof);
        at += n;
        left -= n;
    }
}

asio::awaitable<void> write_all(transport::PeerStreamImpl& stream, asio::const_buffer buffer) {
    auto* at = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const asio::const_buffer one[1] = {asio::buffer(at, left)};
        const std::size_t n = co_await stream.write_some(std::span<const asio::const_buffer>(one));
        if (n == 0) throw transport::IoError(asio::error::broken_pipe, "failed to write whole buffer");
        at += n;
        left -= n;
    }
}

asio::awaitable<void> write_route_control_frame(transport::PeerStreamImpl& stream, const RouteControlFrame& frame) {
    const auto bytes = encode_route_control_frame(frame);
    co_await write_all(stream, asio::buffer(bytes));
    co_await stream.flush();
}

namespace {

asio::awaitable<void> read_part(transport::PeerStreamImpl& stream, asio::mutable_buffer buffer, std::string_view context) {
    std::exception_ptr failure;
    try {
        co_await read_exact(stream, buffer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            transport::rethrow_io_with_context(std::string(context));
        }
    }
}

}  // namespace

asio::awaitable<RouteControlFrame> read_route_control_frame(transport::PeerStreamImpl& stream) {
    std::array<std::uint8_t, 4> magic{};
    co_await read_part(stream, asio::buffer(magic), qmsg::read_control_magic);
    check_control_magic(magic);
    std::array<std::uint8_t, 2> version{};
    co_await read_part(stream, asio::buffer(version), qmsg::read_control_version);
    check_control_version(version);
    std::array<std::uint8_t, 4> length{};
    co_await read_part(stream, asio::buffer(length), qmsg::read_control_length);
    std::string body(decode_control_length(length), '\0');
    co_await read_part(stream, asio::buffer(body), qmsg::read_control_payload);
    try {
        co_return deserialize_route_control_frame(body);
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::decode_control));
    }
}

asio::awaitable<QuicNativeFlowHeader> read_flow_header(transport::PeerStreamImpl& stream) {
    std::vector<std::uint8_t> buffer(flow_prefix_size);
    co_await read_part(stream, asio::buffer(buffer), qmsg::read_header_prefix);
    const std::size_t payload_len = (std::size_t{buffer[6]} << 8) | buffer[7];
    buffer.resize(flow_prefix_size + payload_len);
    if (payload_len > 0)
        co_await read_part(stream, asio::buffer(buffer.data() + flow_prefix_size, payload_len),
                                 qmsg::read_header_body);
    co_return decode_flow_header(buffer);
}

}  // namespace kestovarn::native
