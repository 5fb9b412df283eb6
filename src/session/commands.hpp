// The daemon's proxy session commands: ensure_proxy_session (one live job per session),
// proxy_session_status, proxy_session_down and apply_remote_settings.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"

namespace kestovarn::session {

std::span<const daemon::HandlerRow> proxy_session_command_rows();

}  // namespace kestovarn::session
