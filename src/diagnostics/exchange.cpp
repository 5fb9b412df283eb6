#include "diagnostics/exchange.hpp"

#include <cstdio>

#include "common/error.hpp"
#include "common/output.hpp"
#include "control/client.hpp"
#include "daemon/protocol.hpp"
#include "diagnostics/messages.hpp"
#include "diagnostics/render.hpp"

namespace kestovarn::diagnostics {

std::optional<std::string> control_token(const std::optional<std::string>& option, const config::ConfigFile& config) {
    return option ? option : config.daemon.token;
}

boost::asio::awaitable<DaemonExchange> exchange_with_daemon(std::string_view endpoint,
                                                            const std::optional<std::string>& token,
                                                            nlohmann::json request) {
    auto parsed = control::parse_control_endpoint(endpoint);
    daemon::insert_auth_token(request, token);
    DaemonExchange out;
    try {
        out.reply = co_await control::send_control_request(std::move(parsed), request.dump() + "\n");
        // A daemon that dies or refuses mid-request closes without a byte: no answer at all.
        if (out.reply->empty()) throw common::Error(std::string(msg::closed_without_answer));
    } catch (...) {
        out.reply.reset();
        out.error = std::current_exception();
    }
    co_return out;
}

void print_daemon_answer(const std::string& reply, bool compact, AnswerOutput output) {
    if (auto rewritten = describe_node_token_error(reply)) {
        print_json_value(compact, *rewritten);
        return;
    }
    if (output == AnswerOutput::reprinted) {
        auto value = nlohmann::json::parse(reply, nullptr, false);
        if (!value.is_discarded()) {
            print_json_value(compact, value);
            return;
        }
    }
    common::write_stdout(reply);
}

void print_unavailable_report(nlohmann::json report, const std::exception_ptr& error, bool compact) {
    describe_control_error(report, error);
    describe_job_status(report);
    print_json_value(compact, report);
}

boost::asio::awaitable<void> send_and_print(std::string endpoint, std::optional<std::string> token,
                                            nlohmann::json request, bool compact,
                                            std::function<nlohmann::json()> fallback) {
    auto exchange = co_await exchange_with_daemon(endpoint, token, std::move(request));
    if (exchange.reply) print_daemon_answer(*exchange.reply, compact, AnswerOutput::reprinted);
    else print_unavailable_report(fallback(), exchange.error, compact);
}

boost::asio::awaitable<void> send_daemon_request(std::string endpoint, std::optional<std::string> token,
                                                 nlohmann::json request, bool compact,
                                                 std::function<nlohmann::json()> fallback) {
    auto exchange = co_await exchange_with_daemon(endpoint, token, std::move(request));
    if (exchange.reply) print_daemon_answer(*exchange.reply, compact, AnswerOutput::as_received);
    else print_unavailable_report(fallback(), exchange.error, compact);
}

}  // namespace kestovarn::diagnostics
