#include "session/handoff.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "daemon/blocker_codes.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/ssh_target.hpp"
#include "session/messages.hpp"
#include "session/remote_setup.hpp"
#include "ssh/channels.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view body = "400 Bad Request\n";

std::string secs(std::chrono::milliseconds d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> exchange(ssh::ChannelStream& channel) {
    try {
        const auto n = co_await asio::async_write(channel, asio::buffer(handoff_request), asio::use_awaitable);
        if (n == 0) throw common::Error("write zero");
    } catch (const std::exception& e) {
        throw common::Error(fmt::format(fmt::runtime(msg::probe_write_failed), e.what()));
    }
    try {
        co_await channel.async_shutdown_send(asio::use_awaitable);
    } catch (const std::exception& e) {
        throw common::Error(fmt::format(fmt::runtime(msg::probe_finish_failed), e.what()));
    }
    std::string received;
    received.reserve(256);
    std::array<char, handoff_read_chunk> buf{};
    while (!handoff_reply_complete(received)) {
        boost::system::error_code ec;
        const auto n = co_await channel.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n == 0 || ec) {
            if (received.size() < 4) throw common::Error(std::string(msg::probe_no_headers));
            break;
        }
        received.append(buf.data(), n);
    }
    co_return received;
}

}  // namespace

HandoffProbeRecord handoff_skipped() {
    return {std::string(handoff_source), "skipped", 0, std::nullopt, std::nullopt, std::nullopt, common::unix_now_secs()};
}

HandoffProbeRecord handoff_checking() {
    return {std::string(handoff_source), "checking", 0, std::nullopt, std::nullopt, 250, common::unix_now_secs()};
}

HandoffProbeFailure handoff_failed(std::string code, std::string message, std::uint32_t attempts,
                                   std::optional<std::chrono::milliseconds> latency) {
    HandoffProbeRecord r{std::string(handoff_source), "failed", attempts, message, std::nullopt, std::nullopt,
                         common::unix_now_secs()};
    if (latency) r.latency_ms = static_cast<std::uint64_t>(latency->count());
    return {std::move(r), std::move(code), std::move(message)};
}

bool handoff_reply_complete(std::string_view received) {
    if (received.size() > handoff_read_limit) return true;
    const auto p = received.find("\r\n\r\n");
    return p != std::string_view::npos && received.size() >= p + 20;
}

std::string judge_handoff_reply(std::string_view received) {
    const auto p = received.find("\r\n\r\n");
    if (p == std::string_view::npos) return std::string(msg::probe_no_headers);
    const auto header = common::ascii_lower(common::utf8_lossy(received.substr(0, p + 4)));
    const auto rest = received.substr(p + 4);
    const bool ours = header.starts_with("http/1.1 400 bad request\r\n") &&
                      header.find("\r\ncontent-length: 16\r\n") != std::string::npos &&
                      header.find("\r\nconnection: close\r\n") != std::string::npos && rest.starts_with(body);
    return ours ? std::string() : std::string(msg::probe_not_ours);
}

std::string classify_handoff_error(std::string_view message) {
    const auto m = common::ascii_lower(message);
    static constexpr std::pair<std::string_view, std::string_view> rules[] = {
        {"refused", daemon::blocker::remote_port_refused},          {"timed out", daemon::blocker::remote_port_not_ready},
        {"timeout", daemon::blocker::remote_port_not_ready},        {"fingerprint", daemon::blocker::remote_port_conflict},
        {"did not speak kestovarn", daemon::blocker::remote_port_conflict},
    };
    for (const auto& [word, code] : rules)
        if (m.find(word) != std::string::npos) return std::string(code);
    return daemon::blocker::ssh_direct_tcpip_failed;
}

asio::awaitable<HandoffResult> probe_remote_handoff(deploy::InstallRemoteArgs target, std::string host,
                                                    std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto connect_limit = std::clamp<std::chrono::milliseconds>(timeout, 1ms, handoff_connect_limit);
    std::optional<ssh::SshSession> session;
    try {
        session = co_await common::value_within(deploy::connect_ssh_target(target), connect_limit);
    } catch (const std::exception& e) {
        co_return handoff_failed(daemon::blocker::ssh_direct_tcpip_failed,
                                 fmt::format(fmt::runtime(msg::probe_connect_failed), common::error_line(e)), 0,
                                 std::nullopt);
    }
    if (!session)
        co_return handoff_failed(daemon::blocker::ssh_direct_tcpip_failed,
                                 fmt::format(fmt::runtime(msg::probe_connect_timeout), secs(handoff_connect_limit)), 0,
                                 std::nullopt);

    const auto start = Clock::now();
    auto delay = std::chrono::milliseconds(handoff_first_retry);
    std::uint32_t attempts = 0;
    while (true) {
        ++attempts;
        const auto attempt_start = Clock::now();
        std::string message;
        try {
            auto channel = co_await common::value_within(ssh::open_ssh_direct_tcpip(*session, host, port), handoff_attempt_limit);
            if (!channel) {
                message = fmt::format(fmt::runtime(msg::probe_open_timeout), host, port, secs(handoff_attempt_limit));
            } else {
                auto reply = co_await common::value_within(exchange(*channel), handoff_attempt_limit);
                message = reply ? judge_handoff_reply(*reply)
                                : fmt::format(fmt::runtime(msg::probe_exchange_timeout), host, port,
                                              secs(handoff_attempt_limit));
            }
        } catch (const std::exception& e) {
            message = e.what();
        }
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attempt_start);
        if (message.empty()) {
            HandoffProbeRecord ready{std::string(handoff_source), "ready", attempts, std::nullopt,
                                     static_cast<std::uint64_t>(latency.count()), std::nullopt, common::unix_now_secs()};
            co_return ready;
        }
        auto code = classify_handoff_error(message);
        if (code == daemon::blocker::remote_port_conflict)
            co_return handoff_failed(code, fmt::format(fmt::runtime(msg::probe_terminal), code, attempts, host, port, message),
                                     attempts, latency);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (elapsed >= timeout) {
            if (code == daemon::blocker::remote_port_not_ready) code = daemon::blocker::handoff_timeout;
            co_return handoff_failed(code, fmt::format(fmt::runtime(msg::probe_timed_out), attempts, host, port, message),
                                     attempts, latency);
        }
        co_await sleep_for(std::min(delay, timeout - elapsed));
        delay = std::min(delay * 2, std::chrono::milliseconds(handoff_max_retry));
    }
}

asio::awaitable<HandoffResult> probe_session_handoff(const config::ConfigFile& config, const ProxySessionSpec& spec,
                                                     std::chrono::milliseconds timeout) {
    deploy::InstallRemoteArgs target;
    try {
        target = remote_setup_ssh_target(config, spec);
    } catch (const std::exception& e) {
        co_return handoff_failed(daemon::blocker::ssh_direct_tcpip_failed,
                                 fmt::format(fmt::runtime(msg::probe_target_failed), spec.target, e.what()), 0,
                                 std::nullopt);
    }
    co_return co_await probe_remote_handoff(std::move(target), spec.remote_bind.to_string(),
                                            spec.remote_port_policy.preferred, timeout);
}

}  // namespace kestovarn::session
