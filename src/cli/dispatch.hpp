// The top-level command dispatch: loads `config.toml` once (falling back to the default
// document with a warning) and hands the chosen command to the code that owns it. A
// command whose subsystem is not part of this build ends with an error saying so.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/args.hpp"
#include "config/document.hpp"

namespace kestovarn::cli {

constexpr std::string_view config_fallback_warning = "failed to load local config; using CLI values only";
constexpr std::string_view not_available_message = "the `{}` command is not available in this build";

// What every command receives besides its argument record.
class CommandContext {
public:
    explicit CommandContext(config::ConfigFile config) : config_(std::move(config)) {}

    const config::ConfigFile& config() const { return config_; }

    // The runtime's pool for blocking work (file access, program runs); set by run_cli.
    boost::asio::thread_pool& blocking() const { return *blocking_; }
    void set_blocking(boost::asio::thread_pool& pool) { blocking_ = &pool; }

private:
    config::ConfigFile config_;
    boost::asio::thread_pool* blocking_ = nullptr;
};

// Loads `config.toml`; on failure logs the fallback warning and uses the default document.
CommandContext load_command_context();

// Runs the one command of `cli` to completion; `blocking` is the runtime's blocking pool.
boost::asio::awaitable<void> run_cli(Cli cli, boost::asio::thread_pool& blocking);

}  // namespace kestovarn::cli
