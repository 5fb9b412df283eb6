#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/or_null.hpp"
#include "common/version.hpp"
#include "config/paths.hpp"
#include "daemon/commands.hpp"
#include "daemon/status.hpp"
#include "protocol/handshake.hpp"
#include "protocol/transport_protocol.hpp"

namespace kestovarn::daemon {

using nlohmann::json;

boost::asio::awaitable<json> build_node_descriptor(StatePtr state) {
    std::optional<std::string> node_id, node_name;
    std::optional<config::TokenMetadata> metadata;
    {
        auto guard = co_await state->config_lock.lock_shared();
        node_id = state->config.identity.node_id;
        node_name = state->config.identity.node_name;
        metadata = state->config.daemon.token_metadata;
    }
    const auto os_user = os_user_name();
    const auto control = control_display(*state);
    const bool token_set = state->token().has_value();
    // Only the peer listeners that run: a peer adopting this document would record a dead one.
    const auto listeners = running_listeners(*state);
    const auto& plain = listeners.transport;
    const auto& tls = listeners.tls_transport;
    const auto& quic = listeners.quic_transport;
    json protocols = json::array();
    if (quic) protocols.push_back("quic");
    if (tls) protocols.push_back("tls-tcp");
    if (plain) protocols.push_back("plain-tcp");
    json feature_bits = json::object();
    for (const auto& [name, value] : protocol::local_feature_bits()) feature_bits[name] = value;
    json token_metadata = metadata ? token_metadata_value(*metadata) : json(nullptr);
    // An install that asked for a listener tells the user why it does not run.
    json listener_errors = json::object();
    {
        std::lock_guard lock(state->listener_errors_lock);
        for (const auto& [task, error] : state->listener_errors) listener_errors[task] = error;
    }
    // A data directory or routes path that is not UTF-8 fails the request: a null document
    // would be adopted by the reader as an empty peer.
    json data_dir = nullptr;
    try {
        data_dir = common::json::path_text(config::resolve_data_dir());
    } catch (const common::Error& e) {
        if (common::has_failure(e, common::FailureClass::path_not_utf8)) throw;
    }
    co_return json{
        {"ok", true},
        {"kind", "peer_descriptor"},
        {"name", state->name},
        {"node_id", common::or_null(node_id)},
        {"node_name", node_name.value_or(state->name)},
        {"service_instance_id", service_instance_id(node_id, os_user, control)},
        {"version", common::version},
        {"os", common::build_os},
        {"arch", common::build_arch},
        {"os_user", os_user},
        {"data_dir", data_dir},
        {"control_api_version", 1},
        {"peer_protocol_version", protocol::peer_protocol_version},
        {"features", protocol::local_data_plane_features()},
        {"feature_bits", feature_bits},
        {"control_endpoint", control},
        {"endpoints",
         {{"control", control},
          {"transport", common::or_null(plain, &config::SocketAddr::to_string)},
          {"tls_transport", common::or_null(tls, &config::SocketAddr::to_string)},
          {"quic_transport", common::or_null(quic, &config::SocketAddr::to_string)}}},
        {"transport_protocols", protocols},
        {"listener_errors", std::move(listener_errors)},
        {"quic_transport_options", state->quic_options.to_json()},
        {"quic_runtime", quic_platform_profile(state->quic_options).to_json()},
        {"auth",
         {{"control_token", token_set},
          {"transport_token", token_set},
          {"token_metadata", token_metadata},
          {"token_generation", metadata ? json(metadata->generation) : json(nullptr)},
          {"tls_server_cert", state->tls_cert.has_value() && state->tls_key.has_value()},
          {"tls_client_ca", state->tls_client_ca.has_value()},
          {"tls_server_cert_fingerprint", file_fingerprint(state->tls_cert)},
          {"tls_client_ca_fingerprint", file_fingerprint(state->tls_client_ca)}}},
        {"routes_path", common::json::path_text(state->routes_path)},
        {"route_autostart", state->route_autostart},
        {"linux_musl_sidecar", "embedded"},
    };
}

}  // namespace kestovarn::daemon
