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

boost::asio::awaitable<HostSessions> sessions_on_host(daemon::SessionStoreFile& store, const ProxySessionSpec& spec,
                                                      const std::string& job_id) {
    HostSessions out;
    for (auto& r : co_await daemon::list_proxy_sessions(store)) {
        if (r.job_id == job_id || r.state == "failed" || r.state == "cancelled") continue;
        std::optional<ProxySessionSpec> other;
        try {
            other = ProxySessionSpec::from_session_record(r);
        } catch (const std::exception&) {
            continue;
        }
        if (!same_remote_files(*other, spec)) continue;
        out.others_live = true;
        if (r.state == "healthy" && !out.healthy) out.healthy = std::move(r);
    }
    co_return out;
}

}  // namespace kestovarn::session
