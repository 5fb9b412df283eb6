// Where a client connection that wants a TCP destination leaves the local proxy: the
// request the handshake hands over, the framed-bridge CONNECT (open a KVN stream, answer
// the client, relay both directions with half-close), and the client answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/bytes.hpp"
#include "proxy/http.hpp"
#include "proxy/socks5.hpp"

namespace kestovarn::common {
template <class T>
class BoundedQueue;
}  // namespace kestovarn::common

namespace kestovarn::proxy {

namespace asio = boost::asio;

struct ControllerState;
struct OpenOutcome;
class RemoteBridge;

constexpr std::chrono::seconds open_result_timeout{30};
constexpr std::size_t client_read_size = 131072;  // bytes per client read (128 KiB)

inline constexpr std::string_view msg_close_reason = "tcp connection closed";

struct TunnelRequest {
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::endpoint peer;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> initial_bytes;
    std::shared_ptr<ControllerState> state;  // the framed bridge's route; empty on the native planes
    ReplyStyle reply_style = ReplyStyle::None;
    bool http_forward = false;
};

// Returns once the connection's work is over; the client has been answered.
boost::asio::awaitable<void> connect_via_bridge(TunnelRequest request);

boost::asio::awaitable<void> write_socks5_reply(boost::asio::ip::tcp::socket& client, std::uint8_t code,
                                                const SocksBound& bound = {});
// What the client is told when its CONNECT succeeded (nothing for a fixed target).
std::vector<std::uint8_t> success_answer(ReplyStyle style);
boost::asio::awaitable<void> write_success_reply(boost::asio::ip::tcp::socket& client, ReplyStyle style);
boost::asio::awaitable<void> write_http_proxy_response(boost::asio::ip::tcp::socket& client, std::uint16_t status,
                                                       std::string_view reason);
// Answers a CONNECT that failed (SOCKS5 code 4, or 502 "Bad Gateway" for every other
// style), then throws `failure`, or the answer's own error when it could not be written.
boost::asio::awaitable<void> fail_with_reply(boost::asio::ip::tcp::socket& client, ReplyStyle style,
                                             std::exception_ptr failure);

// One open KVN stream: the inbound queue ends after the peer's data (Close or a lost
// bridge); dropping it tells the bridge reader nobody reads any more.
struct BridgeStream {
    std::shared_ptr<RemoteBridge> bridge;
    std::uint32_t id = 0;
    std::shared_ptr<common::BoundedQueue<protocol::SharedBytes>> inbound;

    BridgeStream() = default;
    BridgeStream(std::shared_ptr<RemoteBridge> b, std::uint32_t i, std::shared_ptr<common::BoundedQueue<protocol::SharedBytes>> q)
        : bridge(std::move(b)), id(i), inbound(std::move(q)) {}
    BridgeStream(BridgeStream&&) = default;
    BridgeStream& operator=(BridgeStream&&) = default;
    ~BridgeStream();
};

// The client's answer to a successful open, sent by the bridge's reader the moment the
// far side's OpenResult arrives (one non-blocking write; the client's next bytes are then
// on their way while the waiting task wakes). `sent` is what went out; the waiting task
// writes the rest. Lives in the waiting task, which keeps the socket untouched meanwhile.
struct EarlyAnswer {
    boost::asio::ip::tcp::socket* client = nullptr;
    std::span<const std::uint8_t> bytes;
    std::size_t sent = 0;
};

// An open sent to the far side, its outcome not yet taken.
struct PendingOpen {
    std::shared_ptr<RemoteBridge> bridge;
    std::uint32_t id = 0;
    std::shared_ptr<common::BoundedQueue<OpenOutcome>> result;
    std::shared_ptr<common::BoundedQueue<protocol::SharedBytes>> inbound;
};

// Sends the OpenTcp (the stream registered first); "remote bridge is not available" when
// the bridge takes no more frames.
boost::asio::awaitable<PendingOpen> send_open(std::shared_ptr<RemoteBridge> bridge, std::string host,
                                              std::uint16_t port, std::optional<std::string> egress_proxy);
// Waits up to open_result_timeout for the outcome; `early`, when given, is sent by the
// bridge's reader as the success arrives.
boost::asio::awaitable<BridgeStream> await_open(PendingOpen pending, EarlyAnswer* early = nullptr);
// Both of the above.
boost::asio::awaitable<BridgeStream> open_bridge_stream(std::shared_ptr<RemoteBridge> bridge, std::string host,
                                                        std::uint16_t port, std::optional<std::string> egress_proxy,
                                                        EarlyAnswer* early = nullptr);
boost::asio::awaitable<void> close_bridge_stream(RemoteBridge& bridge, std::uint32_t id, std::string reason);

}  // namespace kestovarn::proxy
