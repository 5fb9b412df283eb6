// The top-level command dispatch: loads `config.toml` once (falling back to the default
// document with a warning) and hands the chosen command to the code that owns it. A
// command whose subsystem is not part of this build ends with an error saying so.
#pragma once

#include <exception>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/args.hpp"
#include "config/document.hpp"

namespace kestovarn::cli {

constexpr std::string_view config_fallback_warning = "failed to load local config; using CLI values only";
constexpr std::string_view config_save_refused = config::config_save_refused_message;
constexpr std::string_view not_available_message = "the `{}` command is not available in this build";

// What every command receives besides its argument record.
class CommandContext {
public:
    CommandContext(config::ConfigFile config, std::exception_ptr load_error)
        : config_(std::move(config)), load_error_(std::move(load_error)) {}

    const config::ConfigFile& config() const { return config_; }
    bool loaded_from_fallback() const { return load_error_ != nullptr; }
    // Why loading failed; null after a successful load.
    std::exception_ptr load_error() const { return load_error_; }

    // The runtime's pool for blocking work (file access, program runs); set by run_cli.
    boost::asio::thread_pool& blocking() const { return *blocking_; }
    void set_blocking(boost::asio::thread_pool& pool) { blocking_ = &pool; }

    // Applies `change` to `config.toml` as it is now (config::update_config) and returns the
    // document written. After a failed load the fallback document must never replace the
    // user's file: the change is refused with the load error as its cause.
    config::ConfigFile update_config(const std::function<void(config::ConfigFile&)>& change) const;
    // Throws what `update_config` throws after a failed load; nothing otherwise.
    void check_config_writable() const;

private:
    config::ConfigFile config_;
    std::exception_ptr load_error_;
    boost::asio::thread_pool* blocking_ = nullptr;
};

// Loads `config.toml`; on failure logs the fallback warning and uses the default document.
CommandContext load_command_context();

// Runs the one command of `cli` to completion; `blocking` is the runtime's blocking pool.
boost::asio::awaitable<void> run_cli(Cli cli, boost::asio::thread_pool& blocking);

}  // namespace kestovarn::cli
