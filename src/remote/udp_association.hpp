// One remote UDP association per association id: an IPv4 socket on an ephemeral port
// that sends each datagram it is handed to its destination (resolved every time) and
// returns whatever arrives on the socket as UdpDatagram frames. It ends when its
// datagram channel ends.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "remote/link.hpp"

namespace kestovarn::remote {

// Starts the association on a strand of its own and returns at once.
void spawn_remote_udp_association(const boost::asio::any_io_executor& ex, std::uint32_t id, FrameSender frames,
                                  Receiver<OutboundDatagram> datagrams);

}  // namespace kestovarn::remote
