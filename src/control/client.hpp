// The client side of control endpoints: the endpoint value and its text form, the one
// request/answer round trip shared by every control client, and the `control` command
// that sends "status", "shutdown" or a profile request to a controller or the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestovarn::control {

constexpr std::size_t control_request_max = 1048576;   // bytes
constexpr std::size_t control_response_max = 16777216;  // bytes
constexpr std::chrono::seconds control_step_timeout{30};
constexpr std::size_t abstract_socket_path_max = 108;  // bytes, the leading NUL included

struct UnixSocketPath {
    std::string path;  // a leading NUL names an abstract socket
    bool operator==(const UnixSocketPath&) const = default;
};
using ControlEndpoint = std::variant<boost::asio::ip::tcp::endpoint, UnixSocketPath>;

ControlEndpoint parse_control_endpoint(std::string_view text);
std::string format_control_endpoint(const ControlEndpoint& endpoint);

// Connect, write, half-close, read to the end; each step bounded by 30 s.
boost::asio::awaitable<std::string> send_control_request(ControlEndpoint endpoint, std::string request);

enum class ControlCommand { Status, Shutdown, Connect, Disconnect };

struct ControlArgs {
    boost::asio::ip::tcp::endpoint addr{boost::asio::ip::make_address("127.0.0.1"), 1081};
    std::optional<std::string> endpoint;
    ControlCommand command = ControlCommand::Status;
    std::optional<std::string> profile;  // connect and disconnect
};

// The `[daemon]` settings the command reads.
struct ControlConfig {
    std::optional<boost::asio::ip::tcp::endpoint> control_listen;
    std::optional<std::string> control_endpoint;
};

std::string control_request_line(const ControlArgs& args);
ControlEndpoint choose_control_endpoint(const ControlArgs& args, const ControlConfig& config);

// Prints the answer to standard output exactly as received.
boost::asio::awaitable<void> run_control_command(ControlConfig config, ControlArgs args);

}  // namespace kestovarn::control
