#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "daemon/daemon.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"

namespace kestovarn::daemon {
namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon">(); }

}  // namespace

std::string report_request_line(const std::string& node, nlohmann::json status) {
    // A report carries the sender's own received reports no further: two daemons that
    // report to each other would otherwise nest every cycle until no report fits.
    if (status.is_object() && status.contains("peer_reports")) status["peer_reports"] = nlohmann::json::object();
    auto request = NodeRequest::make("report");
    request.node = node;
    request.status = std::move(status);
    return request.to_json_line();
}

boost::asio::awaitable<void> report_node_status(StatePtr state) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        boost::asio::steady_timer timer(ex, std::chrono::seconds(state->report_interval_secs));
        co_await timer.async_wait(boost::asio::use_awaitable);
        const auto status = co_await build_node_status(state);
        for (const auto& text : state->report_to) {
            ControlEndpoint endpoint;
            try {
                endpoint = control::parse_control_endpoint(text);
            } catch (const std::exception&) {
                log()->warn("invalid node report endpoint endpoint={}", text);
                continue;
            }
            const auto display = control::format_control_endpoint(endpoint);
            try {
                auto line = report_request_line(state->name, status);
                co_await control::send_control_request(endpoint, std::move(line));
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) throw;
                log()->warn("failed to report node status endpoint={} error={}", display, common::error_line(e));
            } catch (const std::exception& e) {
                log()->warn("failed to report node status endpoint={} error={}", display, common::error_line(e));
            }
        }
    }
}

}  // namespace kestovarn::daemon
