// The CONNECT of the ssh-native plane: pick or grow a session of the route's pool, open
// a direct-tcpip channel within the connect time-out, answer the client, then copy both
// directions with half-close and account how the relay ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "native/ssh_handle.hpp"
#include "proxy/tunnel.hpp"

namespace kestovarn::native {

// Where a newly accepted client of the route starts: on the worker of the session its
// CONNECT will most likely lease (its open and relay then need no hop to another thread),
// or on `accepted` while the pool has no session. The client socket is moved there; a
// socket that cannot be moved is closed and the error thrown.
boost::asio::any_io_executor place_ssh_native_client(SshNativeRouteHandle& handle, boost::asio::ip::tcp::socket& client,
                                                     const boost::asio::any_io_executor& accepted);

// Returns once the connection's work is over; the client has been answered. The
// request's data plane is not read.
boost::asio::awaitable<void> connect_via_ssh_native(proxy::TunnelRequest request,
                                                    std::shared_ptr<SshNativeRouteHandle> handle);

boost::asio::awaitable<SessionLease> acquire_ssh_native_session(std::shared_ptr<SshNativeRouteHandle> handle);
boost::asio::awaitable<SshNativeRelayGuard> open_ssh_native_channel(std::shared_ptr<SshNativeRouteHandle> handle,
                                                                     std::string host, std::uint16_t port);
// The channel on a session already leased.
boost::asio::awaitable<SshNativeRelayGuard> open_ssh_native_channel_on(SessionLease lease, std::string host,
                                                                        std::uint16_t port);
boost::asio::awaitable<void> relay_ssh_native_channel(boost::asio::ip::tcp::socket& client, SshNativeRelayGuard guard,
                                                      std::vector<std::uint8_t> initial_bytes);

void record_ssh_native_open_success(SshNativeRouteHandle& handle);
void record_ssh_native_open_failure(SshNativeRouteHandle& handle, std::string error);

}  // namespace kestovarn::native
