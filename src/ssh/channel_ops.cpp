#include "ssh/channel_ops.hpp"

#include "common/error.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;
using std::chrono::steady_clock;

asio::awaitable<std::shared_ptr<ChannelCore>> open_channel_on_strand(std::shared_ptr<SessionCore> core, ChannelMode mode,
                                                                      std::function<int(ssh_channel)> open,
                                                                      std::optional<steady_clock::time_point> deadline) {
    if (!core->alive()) throw common::Error(std::string(msg::session_closed));
    ssh_channel raw = ssh_channel_new(core->raw());
    if (!raw) throw common::Error(core->last_error());
    auto channel = std::make_shared<ChannelCore>(core, mode);
    channel->attach(raw);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer guard(core->strand());
    if (deadline) {
        guard.expires_at(*deadline);
        guard.async_wait([expired, core](boost::system::error_code ec) {
            if (!ec) {
                *expired = true;
                core->wake();
            }
        });
    }
    while (true) {
        int rc = open(raw);
        core->arm();
        if (rc == SSH_OK) {
            channel->opened = true;
            co_return channel;
        }
        if (rc != SSH_AGAIN) {
            auto text = core->last_error();
            channel->close();
            throw common::Error(text);
        }
        // Giving up before the server answered (the deadline, or a caller cancelled by
        // its own time-out) leaves the channel to the session: freed now, a confirmation
        // arriving later would hold a connection open on the server.
        try {
            co_await core->progress();
        } catch (...) {
            core->adopt_pending_open(std::move(channel), std::move(open));
            throw;
        }
        if (!core->alive()) {
            channel->close();
            throw common::Error(std::string(msg::session_closed));
        }
        if (*expired) {
            core->adopt_pending_open(std::move(channel), std::move(open));
            throw common::Error(format_msg(msg::channel_timed_out, step_secs(core->hop())));
        }
    }
}

asio::awaitable<bool> exec_on_strand(std::shared_ptr<ChannelCore> channel, std::string command) {
    auto& core = channel->session();
    while (true) {
        if (channel->dead) co_return false;
        int rc = ssh_channel_request_exec(channel->raw(), command.c_str());
        core.arm();
        if (rc == SSH_OK) co_return true;
        if (rc != SSH_AGAIN) {
            // A refused request leaves the session up: what follows on the channel decides.
            if (!core.alive() || !ssh_is_connected(core.raw())) co_return false;
            if (!channel->remote_closed) ssh_channel_close(channel->raw());
            core.arm();
            co_return true;
        }
        co_await core.progress();
    }
}

WaitLimit::WaitLimit(std::shared_ptr<SessionCore> core, std::optional<steady_clock::duration> limit, Kind kind)
    : core_(std::move(core)), limit_(limit), kind_(kind), timer_(core_->strand()) {
    start();
}

void WaitLimit::progressed() {
    if (kind_ == Kind::without_progress && !*expired_) start();
}

void WaitLimit::start() {
    if (!limit_) return;
    timer_.expires_after(*limit_);
    timer_.async_wait([expired = expired_, core = core_](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        core->wake();
    });
}

asio::awaitable<void> write_all_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view data, WaitLimit& limit,
                                          std::string_view timeout_message) {
    auto& core = channel->session();
    while (!data.empty()) {
        if (channel->dead || !core.alive()) throw common::Error(std::string(msg::session_closed));
        if (channel->remote_closed) throw common::Error(std::string(msg::channel_closed_by_server));
        if (limit.expired()) throw common::Error(std::string(timeout_message));
        if (!(ssh_get_poll_flags(core.raw()) & SSH_WRITE_PENDING)) {
            int rc = ssh_channel_write(channel->raw(), data.data(), static_cast<uint32_t>(data.size()));
            core.arm();
            if (rc == SSH_ERROR) throw common::Error(core.last_error());
            if (rc > 0) {
                data.remove_prefix(static_cast<std::size_t>(rc));
                limit.progressed();
                continue;
            }
        }
        co_await core.progress();
    }
}

asio::awaitable<bool> wait_output_on_strand(std::shared_ptr<ChannelCore> channel, std::string_view text,
                                            const WaitLimit& limit) {
    auto& core = channel->session();
    while (channel->out.find(text) == std::string::npos) {
        if (channel->remote_eof || channel->dead || !core.alive() || !channel->overflowed.empty() || limit.expired())
            co_return false;
        co_await core.progress();
    }
    co_return true;
}

asio::awaitable<void> wait_closed_on_strand(std::shared_ptr<ChannelCore> channel, const WaitLimit& limit) {
    auto& core = channel->session();
    while (!channel->remote_closed && !channel->dead && core.alive() && channel->overflowed.empty() && !limit.expired())
        co_await core.progress();
}

}  // namespace kestovarn::ssh
