// Whether the local proxy a session sends its traffic through answers, before anything
// on the remote host depends on it: an HTTP proxy answers a CONNECT with a status line, a
// SOCKS5 proxy answers the greeting. The program never authenticates to the local proxy,
// so one that asks for credentials is refused as well.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kestovarn::session {

struct LocalProxyProblem {
    std::string blocker;     // "local_proxy_unreachable" or "local_proxy_requires_auth"
    std::string last_error;  // the connect or handshake cause; no user information
};

// `url` has passed validate_local_proxy_url. None: the proxy answered as a proxy without
// asking for credentials. Bounded by `limit` as a whole.
boost::asio::awaitable<std::optional<LocalProxyProblem>> check_local_proxy(std::string url,
                                                                           std::chrono::milliseconds limit);

}  // namespace kestovarn::session
