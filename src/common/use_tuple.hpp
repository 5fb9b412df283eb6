// The completion token of an awaited operation whose error is a result rather than an
// exception: `auto [ec, n] = co_await op(..., use_tuple)`, as a relay or accept loop that
// handles every error itself wants.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovarn::common {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kestovarn::common
