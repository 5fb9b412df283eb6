// The sessions of this daemon that share one remote host and server directory write the same
// remote files: the record of the user's own values there is put back only by the `down` that
// leaves none of them live, and a `down` hands the files back to a healthy one of the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/session_store.hpp"
#include "daemon/state.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {

// Every remote URL a stored session has: values equal to one are a session's, not the user's.
boost::asio::awaitable<std::vector<std::string>> stored_session_urls(daemon::SessionStoreFile& store);

// Same target, SSH host name and port, and server directory.
bool same_remote_files(const ProxySessionSpec& a, const ProxySessionSpec& b);

struct HostSessions {
    bool others_live = false;                        // queued, running, waiting or healthy
    std::optional<daemon::ProxySessionRecord> healthy;  // the first healthy one
};
// The stored sessions other than `spec`'s (or `job_id`'s) that write the same remote files,
// each judged by the state of its ensure job.
boost::asio::awaitable<HostSessions> sessions_on_host(const daemon::StatePtr& state, const ProxySessionSpec& spec,
                                                      const std::string& job_id);

}  // namespace kestovarn::session
