#include "proxy/control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "common/text.hpp"
#include "common/use_tuple.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/status.hpp"
#include "proxy/tunnel.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::Error;

const auto& log() { return common::logger_once<"kestovarn::controller::listener">(); }

// The control server's end is the runner's event.
const auto& runner_log() { return common::logger_once<"kestovarn::controller::runner">(); }

// Up to and including the first line feed, or to the end of the stream.
asio::awaitable<std::string> read_request_line(tcp::socket& socket) {
    std::string line;
    char buf[512];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), common::use_tuple);
        if (ec == asio::error::eof) co_return line;
        if (ec) common::throw_io_error(ec);
        const std::string_view got(buf, n);
        const std::size_t lf = got.find('\n');
        line.append(got.substr(0, lf == std::string_view::npos ? n : lf + 1));
        if (line.size() > control_request_limit)
            throw Error(fmt::format("control request longer than {} bytes", control_request_limit));
        if (lf != std::string_view::npos) co_return line;
    }
}

asio::awaitable<void> handle_control_connection(tcp::socket socket, tcp::endpoint peer,
                                                std::shared_ptr<ControllerState> state) {
    try {
        auto read = read_request_line(socket);
        const std::string line = co_await common::with_deadline(
            std::move(read), control_request_timeout,
            fmt::format("control request timed out after {}s", control_request_timeout.count()));
        if (!common::is_valid_utf8(line)) throw Error("control request is not valid UTF-8");
        const std::string answer = control_answer(normalize_control_request(line), *state) + "\n";
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    } catch (const std::exception& e) {
        log()->warn("control request failed peer={} error={}", common::endpoint_text(peer), common::error_line(e));
    }
}

}  // namespace

std::string normalize_control_request(std::string_view request) { return common::ascii_lower(common::trim_unicode_space(request)); }

std::string control_answer(std::string_view request, ControllerState& state) {
    if (request == "status") return render_controller_status(state).dump(2);
    if (request == "shutdown") {
        request_shutdown(state);
        return std::string(msg_shutdown_answer);
    }
    nlohmann::json error = {{"error", fmt::format("unknown command {}; expected status or shutdown", request)},
                            {"ok", false}};
    return error.dump(2);
}

asio::awaitable<void> run_control_endpoint(tcp::endpoint address, std::shared_ptr<ControllerState> state) {
    const std::string addr = common::endpoint_text(address);
    if (!address.address().is_loopback()) {
        log()->warn("control listener not started: the control endpoint has no authentication, so it is only "
                    "offered on a loopback address addr={}",
                    addr);
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    try {
        tcp::acceptor acceptor = transport::bind_listener(ex, address, "failed to bind control listener");
        log()->info("control listener ready addr={}", addr);
        const transport::ShutdownWait shutdown = [state] { return wait_for_shutdown(state); };
        const transport::SpawnConnection spawn = [state](tcp::socket socket, tcp::endpoint peer,
                                                         asio::any_io_executor strand) {
            asio::co_spawn(strand, handle_control_connection(std::move(socket), peer, state), asio::detached);
        };
        co_await transport::accept_until_shutdown(acceptor, shutdown, spawn);
    } catch (const std::exception& e) {
        runner_log()->error("control server stopped addr={} error={}", addr, common::error_line(e));
    }
}

}  // namespace kestovarn::proxy
