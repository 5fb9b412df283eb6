// Reverse mode, local side: the program is started on the SSH host as a SOCKS5H listener
// whose connections come back as frames over one SSH exec channel, and this machine
// serves them (egress here). One channel, no pool; reconnects with a doubling delay.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/document.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"

namespace kestovarn::reverse {

// "reverse bridge connection timed out after {secs}s" (the value as configured).
common::Error reverse_connect_timeout_error(std::uint64_t connect_timeout_secs);

// The proxy arguments the SSH connection and the helper placement read, before the
// configuration is applied.
records::ProxyArgs reverse_proxy_args(const records::ReverseTaskArgs& args);

// "{program} remote --stdio --reverse-socks {listen}" on a Windows host; on a POSIX host the
// framed runner's script that execs it after the helper's path guard.
std::string reverse_bridge_command(std::string_view program, config::RemotePlatform remote_os,
                                   const config::SocketAddr& listen);

// What the far side's listener did, for a caller that waits for it (a daemon route): the
// listener's port is held only once its ready announcement has come through the link.
struct ReverseListenerWatch {
    std::mutex lock;
    bool ready = false;          // announced through the current link
    std::exception_ptr failure;  // why the last cycle ended or failed; a taken port is classed bind_failed
};

// Runs until `no_reconnect` ends the first cycle (success) or the caller cancels it;
// fails only when the configuration cannot be applied. Owns its inputs, so it can be spawned detached.
boost::asio::awaitable<void> run_reverse_mode(config::ConfigFile config, records::ReverseTaskArgs args,
                                              std::shared_ptr<ReverseListenerWatch> watch = nullptr);

}  // namespace kestovarn::reverse
