#include "control/client.hpp"

#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "common/use_tuple.hpp"
#include "config/endpoint.hpp"
#include "config/messages.hpp"

namespace kestovarn::control {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;
using common::Error;
using local_stream = boost::asio::local::stream_protocol;

tcp::endpoint parse_socket_address(std::string_view text) {
    const auto address = config::SocketAddr::parse(text);
    if (!address) throw Error(std::string(config::msg::bad_socket_addr));
    return config::tcp_endpoint_of(*address);
}

template <class T>
boost::asio::awaitable<T> bounded(boost::asio::awaitable<T> op, std::string_view timeout_message) {
    return common::with_deadline(std::move(op), control_step_timeout, std::string(timeout_message));
}

template <class Socket>
boost::asio::awaitable<std::string> round_trip(Socket& socket, const std::string& request) {
    co_await bounded(boost::asio::async_write(socket, boost::asio::buffer(request), boost::asio::use_awaitable),
                     "timed out writing control request");
    {
        boost::system::error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
    }
    std::string response;
    auto read_all = [](Socket& s, std::string& out) -> boost::asio::awaitable<std::size_t> {
        char buf[65536];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), common::use_tuple);
            if (ec == boost::asio::error::eof) co_return out.size();
            if (ec) common::throw_io_error(ec);
            out.append(buf, n);
            if (out.size() > control_response_max) co_return out.size();
        }
    };
    co_await bounded(read_all(socket, response), "timed out reading control response");
    if (response.size() > control_response_max) throw Error("control response too large");
    if (!common::is_valid_utf8(response)) throw Error("stream did not contain valid UTF-8");
    co_return response;
}

}  // namespace

ControlEndpoint parse_control_endpoint(std::string_view text) {
    if (text.size() >= 6 && text.starts_with("tcp://"))
        return common::with_context(fmt::format("invalid TCP control endpoint {}", text),
                          [&] { return parse_socket_address(text.substr(6)); });
    if (text.size() >= 7 && text.starts_with("unix://")) {
        if (text.size() == 7) throw Error("unix control endpoint path cannot be empty");
        return UnixSocketPath{std::string(text.substr(7))};
    }
    return common::with_context(fmt::format("invalid control endpoint {}", text), [&] { return parse_socket_address(text); });
}

std::string format_control_endpoint(const ControlEndpoint& endpoint) {
    if (const auto* tcp_ep = std::get_if<tcp::endpoint>(&endpoint)) return "tcp://" + common::endpoint_text(*tcp_ep);
    return "unix://" + std::get<UnixSocketPath>(endpoint).path;
}

boost::asio::awaitable<std::string> send_control_request(ControlEndpoint endpoint, std::string request) {
    if (request.size() > control_request_max)
        throw Error(fmt::format("control request too large: {} bytes", request.size()));
    auto ex = co_await boost::asio::this_coro::executor;
    if (const auto* address = std::get_if<tcp::endpoint>(&endpoint)) {
        tcp::socket socket(ex);
        auto [ec] = co_await bounded(socket.async_connect(*address, common::use_tuple),
                                     "timed out connecting to control socket");
        if (ec)
            common::with_context(fmt::format("failed to connect control socket {}", common::endpoint_text(*address)),
                       [&] { common::throw_io_error(ec); });
        co_return co_await round_trip(socket, request);
    }
    const std::string& path = std::get<UnixSocketPath>(endpoint).path;
    if (!path.empty() && path.front() == '\0' && path.size() > abstract_socket_path_max)
        throw Error("abstract socket name must be shorter than SUN_LEN");
    const auto connect_failed = fmt::format("failed to connect unix control socket {}", path);
    // A path too long for a socket address fails here, and is a failed connect like any other.
    const auto address = common::with_context(connect_failed, [&] { return local_stream::endpoint(path); });
    local_stream::socket socket(ex);
    auto [ec] = co_await bounded(socket.async_connect(address, common::use_tuple),
                                 "timed out connecting to control socket");
    if (ec) common::with_context(connect_failed, [&] { common::throw_io_error(ec); });
    co_return co_await round_trip(socket, request);
}

std::string control_request_line(const ControlArgs& args) {
    switch (args.command) {
        case ControlCommand::Status:
            return "status\n";
        case ControlCommand::Shutdown:
            return "shutdown\n";
        case ControlCommand::Connect:
        case ControlCommand::Disconnect: {
            nlohmann::ordered_json j;
            j["cmd"] = args.command == ControlCommand::Connect ? "connect" : "disconnect";
            j["profile"] = args.profile.value_or("");
            return j.dump() + "\n";
        }
    }
    return {};
}

ControlEndpoint choose_control_endpoint(const ControlArgs& args, const ControlConfig& config) {
    if (args.endpoint) return parse_control_endpoint(*args.endpoint);
    if (config.control_endpoint) return parse_control_endpoint(*config.control_endpoint);
    const tcp::endpoint conventional{boost::asio::ip::make_address("127.0.0.1"), 1081};
    if (args.addr == conventional && config.control_listen) return *config.control_listen;
    return args.addr;
}

boost::asio::awaitable<void> run_control_command(ControlConfig config, ControlArgs args) {
    const auto endpoint = choose_control_endpoint(args, config);
    const std::string answer = co_await send_control_request(endpoint, control_request_line(args));
    common::write_stdout(answer);
}

}  // namespace kestovarn::control
