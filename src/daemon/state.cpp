#include "daemon/state.hpp"

#include <cstdlib>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "daemon/protocol.hpp"
#include "daemon/routes.hpp"

namespace kestovarn::daemon {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string default_node_name() {
    auto host = env_text("HOSTNAME");
    if (!host) host = env_text("COMPUTERNAME");
    return common::login_name("unknown") + "@" + host.value_or("unknown");
}

// "~/" is this user's home in an option as in config.toml: an install names the remote
// user's files so, as a peer record's remote path may.
std::optional<Path> config_path(const std::optional<Path>& option, const std::optional<Path>& configured) {
    if (option) return config::expand_home_path(option->native());
    if (configured) return config::expand_home_path(configured->native());
    return std::nullopt;
}

// What the daemon runs on, in its copy of config.toml where the file leaves it unset.
void describe_running_daemon(config::DaemonConfig& d, const NodeDaemonState& state) {
    if (!d.control_endpoint && !d.control_listen) d.control_endpoint = control::format_control_endpoint(state.control_endpoint);
    if (!d.transport_listen) d.transport_listen = state.transport_listen;
    if (!d.tls_transport_listen) d.tls_transport_listen = state.tls_transport_listen;
    if (!d.quic_transport_listen) d.quic_transport_listen = state.quic_transport_listen;
    const auto live = state.token();
    if (!d.token && live) d.token = live;
    if (d.token && !d.token_metadata)
        d.token_metadata = config::TokenMetadata{common::unix_now_secs(), std::nullopt,
                                                 std::string(config::daemon_token_scope), std::nullopt, 1};
}

}  // namespace

StatePtr load_daemon_state(NodeDaemonArgs args, ControlEndpoint endpoint, config::ConfigFile config,
                           boost::asio::any_io_executor blocking) {
    auto& id = config.identity;
    if (!id.node_id || !id.node_name || !id.secret) config::fill_node_identity_defaults(config);
    auto& d = config.daemon;

    // Each QUIC value from the command line, else `[daemon]`, else built in.
    const auto quic = common::validate_quic_transport_options(args.quic_options_over(d.quic_options_over({})));

    const Path data_dir = config::resolve_data_dir();
    auto state = std::make_shared<NodeDaemonState>();
    if (args.routes_path) state->routes_path = *args.routes_path;
    else if (d.routes_path) state->routes_path = config::expand_home_path(d.routes_path->native());
    else state->routes_path = data_dir / "routes.json";
    state->route_autostart = !args.no_route_autostart && d.route_autostart.value_or(true);

    const auto jobs_path = config::resolve_data_dir() / "jobs.json";
    const auto daemon_path = config::resolve_data_dir() / "daemon_state.json";
    const auto sessions_path = config::resolve_data_dir() / "sessions.json";
    const auto peers_path = config::resolve_data_dir() / "peers.json";
    // Writers killed before their rename (a full copy of config.toml holds the token).
    for (const auto& path : {config::config_file_path(), jobs_path, daemon_path, sessions_path, peers_path,
                             state->routes_path})
        common::remove_stale_temp_files(path);
    // The job store never stops the start; the other three do on a read failure.
    state->jobs.emplace(JobStore::load(jobs_path, blocking));
    auto daemon_doc = load_daemon_state_store(daemon_path);
    auto session_doc = load_session_store(sessions_path);
    auto peer_doc = load_peer_store(peers_path);
    state->daemon_store.emplace(open_daemon_state_store(daemon_path, std::move(daemon_doc), blocking));
    state->sessions.emplace(open_session_store(sessions_path, std::move(session_doc), blocking));
    state->peers.emplace(open_peer_store(peers_path, std::move(peer_doc), blocking));

    state->transport_listen = args.transport ? args.transport : d.transport_listen;
    state->tls_transport_listen = args.tls_transport ? args.tls_transport : d.tls_transport_listen;
    state->quic_transport_listen = args.quic_transport ? args.quic_transport : d.quic_transport_listen;
    state->control_token = args.token ? args.token : d.token;
    state->tls_cert = config_path(args.tls_cert, d.tls_cert);
    state->tls_key = config_path(args.tls_key, d.tls_key);
    state->tls_client_ca = config_path(args.tls_client_ca, d.tls_client_ca);
    state->report_to = !args.report_to.empty() ? std::move(args.report_to) : d.report_to;
    state->name = args.name ? *args.name : default_node_name();

    state->report_interval_secs = args.report_interval_secs == 0 ? 1 : args.report_interval_secs;
    state->quic_options = quic;
    state->control_endpoint = std::move(endpoint);
    // The copy kept in memory describes the daemon as it runs; config.toml is not written.
    describe_running_daemon(d, *state);
    state->config = std::move(config);
    state->started = std::chrono::steady_clock::now();
    state->routes = std::make_shared<RouteRegistry>();
    return state;
}

boost::asio::awaitable<void> wait_for_daemon_shutdown(StatePtr state) {
    const auto ticket = state->shutdown_notify.ticket();
    if (state->shutting_down.load()) co_return;
    co_await state->shutdown_notify.wait(ticket);
}

boost::asio::awaitable<config::ConfigFile> update_daemon_config(StatePtr state,
                                                                std::function<void(config::ConfigFile&)> change) {
    if (state->config_load_error) {
        try {
            std::rethrow_exception(state->config_load_error);
        } catch (...) {
            common::rethrow_with_context(std::string(config::config_save_refused_message));
        }
    }
    std::optional<config::ConfigFileLock> file_lock;
    std::function<void()> take = [&file_lock] { file_lock.emplace(config_file_lock_wait); };
    co_await common::run_blocking(state->blocking->get_executor(), std::move(take));
    auto guard = co_await state->config_lock.lock();
    auto written = config::update_config(*file_lock, change);
    auto copy = written;
    config::fill_unset_identity(copy.identity, state->config.identity);
    describe_running_daemon(copy.daemon, *state);
    state->config = std::move(copy);
    co_return written;
}

std::string control_display(const NodeDaemonState& state) {
    return control::format_control_endpoint(state.control_endpoint);
}

RunningListeners running_listeners(const NodeDaemonState& state) {
    const auto running = [](const std::optional<config::SocketAddr>& listen, const std::atomic<bool>& listening,
                            const std::atomic<bool>& failed) {
        return listening.load() && !failed.load() ? listen : std::nullopt;
    };
    return {running(state.transport_listen, state.transport_listening, state.transport_failed),
            running(state.tls_transport_listen, state.tls_transport_listening, state.tls_transport_failed),
            running(state.quic_transport_listen, state.quic_transport_listening, state.quic_transport_failed)};
}

}  // namespace kestovarn::daemon
