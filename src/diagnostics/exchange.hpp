// The one exchange every daemon client command has with the local daemon: the endpoint
// parsed, the control token added, one request line sent, the whole answer read. Whatever
// goes wrong after the endpoint is parsed makes the daemon unreachable, and the command
// prints its fallback report instead of failing. No step retries.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::diagnostics {

// The command line's token, else `[daemon] token`, else none.
std::optional<std::string> control_token(const std::optional<std::string>& option, const config::ConfigFile& config);

struct DaemonExchange {
    std::optional<std::string> reply;  // the answer as received
    std::exception_ptr error;          // set when the daemon could not be reached
};

// Throws only the endpoint parser's error; every later failure is returned in `error`,
// an answer without a single byte among them ("daemon closed the connection without
// answering").
boost::asio::awaitable<DaemonExchange> exchange_with_daemon(std::string_view endpoint,
                                                            const std::optional<std::string>& token,
                                                            nlohmann::json request);

// How a JSON answer is printed: as received, or through print_json_value.
enum class AnswerOutput { as_received, reprinted };

// A reply: a token refusal becomes its guidance report (compact with `compact`); any other
// answer is written byte for byte, or, `reprinted`, a JSON answer through print_json_value.
void print_daemon_answer(const std::string& reply, bool compact, AnswerOutput output);

// The fallback report, annotated with the error's guidance and repair actions, printed.
void print_unavailable_report(nlohmann::json report, const std::exception_ptr& error, bool compact);

// `down`, `events`, `vscode apply-settings` and `daemon update`: one exchange, then the
// answer (JSON reprinted) or the fallback built only when the daemon is unreachable.
boost::asio::awaitable<void> send_and_print(std::string endpoint, std::optional<std::string> token,
                                            nlohmann::json request, bool compact,
                                            std::function<nlohmann::json()> fallback);

// `up` and `status`: the same exchange, the daemon's answer written as received.
boost::asio::awaitable<void> send_daemon_request(std::string endpoint, std::optional<std::string> token,
                                                 nlohmann::json request, bool compact,
                                                 std::function<nlohmann::json()> fallback);

}  // namespace kestovarn::diagnostics
