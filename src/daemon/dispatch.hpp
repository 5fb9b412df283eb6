// The control command vocabulary and its dispatch: the 41 commands with their aliases,
// the argument each needs before its handler runs, the normalisation of a command name,
// and the call of the handler row that an area registered for the command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/protocol.hpp"
#include "daemon/state.hpp"

namespace kestovarn::daemon {

// Trims Unicode white space, lower-cases ASCII letters and reads '-' as '_'.
std::string normalize_command_separators(std::string_view cmd);

struct CommandClass {
    std::optional<std::string_view> canonical;  // none: unknown
    std::string unknown_text;                   // trimmed and lower-cased, hyphens kept
};
CommandClass classify_control_command(std::string_view cmd);

// Every canonical name, in declaration order.
std::span<const std::string_view> control_command_names();

// The response document, or an error the connection answers `request_failed`.
boost::asio::awaitable<std::string> dispatch_node_request(StatePtr state, NodeRequest request);

}  // namespace kestovarn::daemon
