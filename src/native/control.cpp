#include "native/control.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "common/use_tuple.hpp"
#include "native/ssh_messages.hpp"
#include "proxy/control.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Without its line feed; the end of the stream ends the line too.
asio::awaitable<std::string> read_control_line(tcp::socket& conn) {
    asio::streambuf buf(control_read_buffer);
    auto read = asio::async_read_until(conn, buf, '\n', common::use_tuple);
    auto [ec, n] = co_await common::with_deadline(std::move(read), control_request_timeout.count(),
                                                  std::string(msg::control_timeout));
    if (ec == asio::error::not_found) throw common::Error(std::string(msg::control_too_long));
    if (ec && ec != asio::error::eof) common::throw_io_error(ec);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    co_return line;
}

struct Served {
    ControlEndpoint endpoint;
    ControlledRoute route;
};

asio::awaitable<void> handle_control_request(tcp::socket conn, tcp::endpoint peer, std::shared_ptr<const Served> served) {
    std::exception_ptr failure;
    try {
        const auto line = co_await read_control_line(conn);
        if (!common::is_valid_utf8(line)) throw common::Error(std::string(msg::control_not_utf8));
        const auto reply = control_answer(line, served->route);
        co_await asio::async_write(conn, asio::buffer(reply), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        served->endpoint.log->warn("{} peer={} error={}", served->endpoint.request_failed, common::endpoint_text(peer),
                                   common::error_line(failure));
    boost::system::error_code ignored;
    conn.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> control_loop(tcp::endpoint address, std::shared_ptr<const Served> served) {
    const auto& endpoint = served->endpoint;
    if (!address.address().is_loopback())
        throw common::Error(fmt::format(fmt::runtime(endpoint.not_loopback), common::endpoint_text(address)));
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = transport::bind_listener(ex, address, endpoint.bind_failed);
    endpoint.log->info("{} addr={}", endpoint.ready, common::endpoint_text(address));
    const transport::SpawnConnection spawn = [served](tcp::socket conn, tcp::endpoint peer,
                                                      asio::any_io_executor strand) {
        asio::co_spawn(strand, handle_control_request(std::move(conn), peer, served), asio::detached);
    };
    co_await transport::accept_until_shutdown(acceptor, served->route.wait_for_shutdown, spawn);
}

}  // namespace

std::string control_answer(std::string_view line, const ControlledRoute& route) {
    const auto command = proxy::normalize_control_request(line);
    if (command.empty() || command == "status") return route.status().dump(2) + "\n";
    if (command == "shutdown") {
        route.request_shutdown();
        return std::string(msg::shutdown_answer) + "\n";
    }
    nlohmann::json reply = {
        {"error", fmt::format(fmt::runtime(msg::unknown_command), common::json::debug_quoted(command))},
        {"ok", false}};
    return reply.dump(2) + "\n";
}

asio::awaitable<void> run_control_endpoint(tcp::endpoint address, ControlEndpoint endpoint, ControlledRoute route) {
    auto served = std::make_shared<const Served>(Served{std::move(endpoint), std::move(route)});
    std::exception_ptr failure;
    try {
        co_await control_loop(address, served);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        served->endpoint.stop_log->warn("{} addr={} error={}", served->endpoint.stopped,
                                        common::endpoint_text(address), common::error_line(failure));
}

}  // namespace kestovarn::native
