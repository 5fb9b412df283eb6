// Internal: the channel operations that run on the session's strand (open, exec, write
// all, wait for the close), each bounded by the wait limit it is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ssh/channel_core.hpp"

namespace kestovarn::ssh {

// A bound on a strand-side wait: once `limit` has passed, the session's waiters are woken
// and `expired()` reads true. With `Kind::without_progress`, `progressed()` starts the
// limit anew, so only time in which nothing moved counts. Without a limit it never expires.
class WaitLimit {
public:
    enum class Kind { total, without_progress };
    WaitLimit(std::shared_ptr<SessionCore> core, std::optional<std::chrono::steady_clock::duration> limit,
              Kind kind = Kind::total);
    bool expired() const { return *expired_; }
    void progressed();

private:
    void start();

    std::shared_ptr<SessionCore> core_;
    std::optional<std::chrono::steady_clock::duration> limit_;
    Kind kind_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

// Opens a channel of `mode` on the session's strand: `open` is called until it stops
// returning SSH_AGAIN. Throws with the library's error text.
// With a deadline the wait is bounded and expiry throws `timeout_message`.
boost::asio::awaitable<std::shared_ptr<ChannelCore>> open_channel_on_strand(
    std::shared_ptr<SessionCore> core, ChannelMode mode, std::function<int(ssh_channel)> open,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// Sends an exec request; returns false when the session could not take it.
boost::asio::awaitable<bool> exec_on_strand(std::shared_ptr<ChannelCore> channel, std::string command);
// Writes all of `data`, waiting for window and socket space; throws with the library's error,
// or `timeout_message` once `limit` expires.
boost::asio::awaitable<void> write_all_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view data,
                                                 WaitLimit& limit, std::string_view timeout_message);
// Waits until the stdout the channel kept holds `text`; false when the channel, or the
// session, ended first, a collecting channel overflowed or `limit` expired.
boost::asio::awaitable<bool> wait_output_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view text,
                                                   const WaitLimit& limit);
// Waits until the server closes the channel, the session ends, a collecting channel overflows
// or `limit` expires.
boost::asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ChannelCore> channel, const WaitLimit& limit);

}  // namespace kestovarn::ssh
