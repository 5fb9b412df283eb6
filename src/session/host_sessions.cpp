#include "session/host_sessions.hpp"

namespace kestovarn::session {

boost::asio::awaitable<std::vector<std::string>> stored_session_urls(daemon::SessionStoreFile& store) {
    std::vector<std::string> urls;
    for (const auto& r : co_await daemon::list_proxy_sessions(store))
        if (!r.remote_url.empty()) urls.push_back(r.remote_url);
    co_return urls;
}

bool same_remote_files(const ProxySessionSpec& a, const ProxySessionSpec& b) {
    auto host = [](const ProxySessionSpec& s) { return s.ssh ? s.ssh->host_name : std::nullopt; };
    auto port = [](const ProxySessionSpec& s) { return s.ssh ? s.ssh->port : std::nullopt; };
    return a.target == b.target && host(a) == host(b) && port(a) == port(b) &&
           a.apply_policy.server_dir == b.apply_policy.server_dir;
}

boost::asio::awaitable<HostSessions> sessions_on_host(const daemon::StatePtr& state, const ProxySessionSpec& spec,
                                                      const std::string& job_id) {
    HostSessions out;
    const auto own_id = daemon::proxy_session_id(spec);
    for (auto& r : co_await daemon::list_proxy_sessions(*state->sessions)) {
        if (r.job_id == job_id || r.session_id == own_id) continue;
        std::optional<ProxySessionSpec> other;
        try {
            other = ProxySessionSpec::from_session_record(r);
        } catch (const std::exception&) {
            continue;
        }
        if (!same_remote_files(*other, spec)) continue;
        // A vscode apply-settings run leaves its own job's state on the record: the ensure
        // job says where the session is.
        const auto job = co_await state->jobs->get(r.job_id);
        const std::string word = job ? std::string(daemon::job_state_text(job->state)) : r.state;
        if (word == "failed" || word == "cancelled") continue;
        out.others_live = true;
        if (word == "healthy" && !out.healthy) out.healthy = std::move(r);
    }
    co_return out;
}

}  // namespace kestovarn::session
