// The daemon's proxy session commands: ensure_proxy_session (one live job per session),
// proxy_session_status, proxy_session_down and apply_remote_settings.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"

namespace kestovarn::session {

std::span<const daemon::HandlerRow> proxy_session_command_rows();

// Daemon start: sessions that were under way get a reconciling job, and a healthy one
// whose route did not come back gets its "route_not_running" placeholder. Store errors throw.
boost::asio::awaitable<void> reconcile_proxy_sessions(daemon::StatePtr state);

}  // namespace kestovarn::session
