#include "daemon/state.hpp"

#include <cstdlib>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/helpers.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "daemon/protocol.hpp"

namespace kestovarn::daemon {
namespace {

template <class T>
T pick(const std::optional<T>& option, const std::optional<T>& configured, T fallback) {
    if (option) return *option;
    if (configured) return *configured;
    return fallback;
}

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

std::optional<Path> config_path(const std::optional<Path>& option, const std::optional<Path>& configured) {
    if (option) return option;
    if (configured) return config::expand_home_path(configured->native());
    return std::nullopt;
}

}  // namespace

StatePtr load_daemon_state(NodeDaemonArgs args, ControlEndpoint endpoint, config::ConfigFile config,
                           boost::asio::any_io_executor blocking) {
    auto& id = config.identity;
    if (!id.node_id || !id.node_name || !id.secret) config::fill_node_identity_defaults(config);
    auto& d = config.daemon;

    const common::QuicTransportOptions defaults;
    common::QuicTransportOptions quic{
        pick(args.quic_max_bidi_streams, d.quic_max_bidi_streams, defaults.max_bidi_streams),
        pick(args.quic_stream_receive_window, d.quic_stream_receive_window, defaults.stream_receive_window),
        pick(args.quic_receive_window, d.quic_receive_window, defaults.receive_window),
        pick(args.quic_keep_alive_interval_secs, d.quic_keep_alive_interval_secs, defaults.keep_alive_interval_secs),
        pick(args.quic_idle_timeout_secs, d.quic_idle_timeout_secs, defaults.idle_timeout_secs)};
    quic = common::validate_quic_transport_options(quic);

    const Path data_dir = config::resolve_data_dir();
    auto state = std::make_shared<NodeDaemonState>();
    if (args.routes_path) state->routes_path = *args.routes_path;
    else if (d.routes_path) state->routes_path = config::expand_home_path(d.routes_path->native());
    else state->routes_path = data_dir / "routes.json";
    state->route_autostart = !args.no_route_autostart && d.route_autostart.value_or(true);

    // The job store never stops the start; the other three do on a read failure.
    state->jobs.emplace(JobStore::load(config::resolve_data_dir() / "jobs.json", blocking));
    const auto daemon_path = config::resolve_data_dir() / "daemon_state.json";
    const auto sessions_path = config::resolve_data_dir() / "sessions.json";
    const auto peers_path = config::resolve_data_dir() / "peers.json";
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

    // The copy kept in memory describes the daemon as it runs; config.toml is not written.
    if (!d.control_endpoint && !d.control_listen) d.control_endpoint = proxy::format_control_endpoint(endpoint);
    if (!d.transport_listen) d.transport_listen = state->transport_listen;
    if (!d.tls_transport_listen) d.tls_transport_listen = state->tls_transport_listen;
    if (!d.quic_transport_listen) d.quic_transport_listen = state->quic_transport_listen;
    if (!d.token && state->control_token) d.token = state->control_token;
    if (d.token && !d.token_metadata)
        d.token_metadata = config::TokenMetadata{common::unix_now_secs(), std::nullopt,
                                                 std::string(config::daemon_token_scope), std::nullopt, 1};

    state->report_interval_secs = args.report_interval_secs == 0 ? 1 : args.report_interval_secs;
    state->quic_options = quic;
    state->control_endpoint = std::move(endpoint);
    state->config = std::move(config);
    state->started = std::chrono::steady_clock::now();
    return state;
}

boost::asio::awaitable<void> wait_for_daemon_shutdown(StatePtr state) {
    const auto ticket = state->shutdown_notify.ticket();
    if (state->shutting_down.load()) co_return;
    co_await state->shutdown_notify.wait(ticket);
}

std::string control_display(const NodeDaemonState& state) {
    return proxy::format_control_endpoint(state.control_endpoint);
}

}  // namespace kestovarn::daemon
