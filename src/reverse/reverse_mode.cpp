#include "reverse/reverse_mode.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/resolve.hpp"
#include "deploy/helper.hpp"
#include "deploy/quoting.hpp"
#include "deploy/ssh_links.hpp"
#include "remote/serve_loop.hpp"
#include "reverse/messages.hpp"
#include "ssh/channel_peer_stream.hpp"
#include "ssh/channels.hpp"

namespace kestovarn::reverse {

namespace asio = boost::asio;

namespace {

const auto& log() { return common::logger_once<"kestovarn::reverse">(); }

// The session is declared first so that it outlives the channel stream opened on it.
struct Bridge {
    std::unique_ptr<ssh::SshSession> ssh;
    transport::PeerStream stream;
};

asio::awaitable<Bridge> open_reverse_bridge(const records::ProxyArgs& proxy, config::SocketAddr listen) {
    Bridge bridge;
    bridge.ssh = std::make_unique<ssh::SshSession>(co_await deploy::connect_ssh_for_proxy(proxy));
    const std::string program = co_await deploy::ensure_remote_helper(*bridge.ssh, proxy, listen);
    auto channel = co_await deploy::open_helper_channel(
        *bridge.ssh, reverse_bridge_command(program, proxy.remote_os, listen), proxy.remote_os);
    bridge.stream = ssh::make_channel_peer_stream(std::move(channel));
    co_return bridge;
}

void note_cycle(ReverseListenerWatch* watch, bool ready, std::exception_ptr failure) {
    if (!watch) return;
    std::lock_guard lock(watch->lock);
    watch->ready = ready;
    if (failure || ready) watch->failure = failure;
}

std::uint64_t doubled(std::uint64_t secs, std::uint64_t cap) {
    return secs > cap / 2 ? cap : std::min(secs * 2, cap);
}

}  // namespace

common::Error reverse_connect_timeout_error(std::uint64_t connect_timeout_secs) {
    return common::Error(fmt::format(msg::connect_timeout, connect_timeout_secs));
}

records::ProxyArgs reverse_proxy_args(const records::ReverseTaskArgs& args) {
    records::ProxyArgs p;
    p.target = args.target;
    p.tcp_target = args.tcp_target;
    p.ssh_access() = args.ssh_access();
    p.remote_program() = args.remote_program();
    p.route_tuning() = args.route_tuning();
    p.remote_transport = config::TransportMode::Exec;
    p.transport_pool_size = 1;
    p.pool_policy = std::string(msg::pool_policy);
    p.workload_hint = config::WorkloadHint::Large;
    p.transport_pool_source = std::string(msg::fixed_source);
    p.transport_pool_reason = std::string(msg::pool_reason);
    p.transport_selection_source = std::string(msg::fixed_source);
    p.transport_selection_reason = std::string(msg::selection_reason);
    return p;
}

std::string reverse_bridge_command(std::string_view program, config::RemotePlatform remote_os,
                                   const config::SocketAddr& listen) {
    if (remote_os == config::RemotePlatform::Windows) return fmt::format(msg::bridge_command, program, listen.to_string());
    return deploy::helper_exec_script(program,
                                      fmt::format(msg::bridge_args, deploy::posix_word(listen.to_string())));
}

asio::awaitable<void> run_reverse_mode(config::ConfigFile config, records::ReverseTaskArgs args,
                                       std::shared_ptr<ReverseListenerWatch> watch) {
    log()->warn(msg::mode_warning);
    auto proxy = reverse_proxy_args(args);
    config::apply_config_sections(config, proxy, std::nullopt);
    proxy.remote_transport = config::TransportMode::Exec;
    proxy.remote_tcp = config::default_remote_tcp;
    proxy.remote_control = config::default_remote_control;
    proxy.remote_token.reset();

    const bool reconnect = !args.no_reconnect;
    const std::uint64_t cap = std::max(args.reconnect_max_delay_secs, args.reconnect_delay_secs);
    const std::uint64_t limit = std::max<std::uint64_t>(args.connect_timeout_secs, 1);
    std::uint64_t delay = args.reconnect_delay_secs;
    const auto announcement = fmt::format(msg::listener_ready_frame, args.remote_listen.to_string());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    note_cycle(watch.get(), false, nullptr);
    for (;;) {
        std::optional<Bridge> bridge;
        try {
            bridge.emplace(co_await common::with_deadline(
                open_reverse_bridge(proxy, args.remote_listen), limit,
                reverse_connect_timeout_error(args.connect_timeout_secs).what()));
        } catch (const std::exception& e) {
            log()->warn("{} error={}", msg::connect_failed_log, common::error_line(e));
            note_cycle(watch.get(), false, std::current_exception());
        }
        if (bridge) {
            delay = args.reconnect_delay_secs;
            // Only the far side of this link can announce its listener here, or say that it
            // could not bind it: the port is then another's, whatever the probe saw.
            bool announced = false;
            std::optional<std::string> unbound;
            remote::LogFrameWatch on_log = [&](const std::string& text) {
                if (announced) return;
                if (text == announcement) {
                    announced = true;
                    log()->info("{} remote_listen={}", msg::connected_log, args.remote_listen.to_string());
                    note_cycle(watch.get(), true, nullptr);
                } else if (!unbound && text.starts_with(msg::bind_failed)) {
                    unbound = text;
                    log()->warn("{} remote_listen={} error={}", msg::bind_refused_log, args.remote_listen.to_string(),
                                text);
                }
            };
            std::exception_ptr ended;
            try {
                co_await remote::serve_remote_frames(std::move(bridge->stream), args.egress_proxy, std::move(on_log));
            } catch (const std::exception& e) {
                log()->warn("{} error={}", msg::stopped_log, common::error_line(e));
                ended = std::current_exception();
            }
            if (!announced && unbound)
                ended = std::make_exception_ptr(common::ClassifiedError(common::FailureClass::bind_failed, *unbound));
            else if (!ended && !announced)
                ended = std::make_exception_ptr(
                    common::Error(fmt::format(msg::ended_unannounced, args.remote_listen.to_string())));
            note_cycle(watch.get(), false, ended);
            bridge.reset();
        }
        if (!reconnect) co_return;
        log()->warn("{} next_retry_secs={}", msg::retry_log, delay);
        timer.expires_after(common::deadline_duration(delay));
        co_await timer.async_wait(asio::use_awaitable);
        delay = doubled(delay, cap);
    }
}

}  // namespace kestovarn::reverse
