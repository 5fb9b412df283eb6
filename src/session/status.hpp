// The documents proxy sessions answer with: the placeholder of a route that does not run,
// and the ensure reply. Pure.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/job_store.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {

nlohmann::json proxy_session_readiness(const std::optional<std::string>& route_id,
                                       const std::optional<std::string>& remote_url);
nlohmann::json proxy_session_accepted_response(const ProxySessionSpec& spec, const daemon::DaemonJobRecord& job,
                                               const nlohmann::json& session, bool reused);

}  // namespace kestovarn::session
