#include "peers/session_target.hpp"

namespace kestovarn::peers {

namespace {

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

std::optional<std::string> recorded_token(const config::ConfigFile& config, const std::string& alias) {
    if (const auto peer = config.peers.find(alias); peer != config.peers.end() && peer->second.token)
        return peer->second.token;
    if (const auto profile = config.profiles.find(alias); profile != config.profiles.end())
        return profile->second.remote_token;
    return std::nullopt;
}

}  // namespace

deploy::InstallRemoteArgs session_target_request(const config::ConfigFile* config,
                                                 const daemon::ProxySessionSpec& spec) {
    deploy::InstallRemoteArgs t;
    t.target = spec.target;
    if (spec.ssh) t.ssh_access() = spec.ssh->ssh_access();
    t.remote_tcp = config::default_remote_tcp;
    t.remote_control = config::default_remote_control;
    t.persist = deploy::PersistMode::auto_;
    if (!config) return t;
    const auto& daemon = config->daemon;
    // The token the node was given: the one recorded for it (a rotation replaced it there),
    // else this daemon's own, which a node installed for the session is given.
    t.remote_token = recorded_token(*config, spec.target);
    if (!t.remote_token) t.remote_token = daemon.token;
    t.local_node_id = config->identity.node_id;
    t.local_node_name = config->identity.node_name;
    t.local_control_endpoint = daemon.control_endpoint;
    t.local_transport = daemon.transport_listen;
    t.remote_tls_transport = daemon.tls_transport_listen;
    t.remote_quic_transport = daemon.quic_transport_listen;
    t.remote_tls_cert = path_text(daemon.tls_cert);
    t.remote_tls_key = path_text(daemon.tls_key);
    t.remote_tls_client_ca = path_text(daemon.tls_client_ca);
    return t;
}

}  // namespace kestovarn::peers
