// The remote node's descriptor read over SSH (`node control ... descriptor`), the
// endpoint addresses taken from it into the installation options, and its adoption as a
// peer record and profile of this node's config.toml.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/install_args.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

struct RemoteDescriptorFetch {
    std::string target;
    std::string remote_path;
    std::optional<std::string> token;
    config::SocketAddr remote_control;
    config::SocketAddr remote_tcp;
    std::optional<config::SocketAddr> remote_tls_transport, remote_quic_transport;
    nlohmann::json descriptor;
};

// The tokens of this daemon's peer records, by the node id each record names.
using RecordedTokens = std::map<std::string, std::string>;
RecordedTokens recorded_tokens(const config::ConfigFile& config);

// One `node control descriptor` run on the remote host. No token goes on the remote
// command line: the remote control client reads the token from its own config.toml. With
// a `remote_token`, the node's control endpoint must accept it, or the fetch fails: the
// result's token is one the node holds. The check goes over a direct-tcpip channel, or,
// where the server refuses one, through the remote program with the token on its stdin.
// `for_adoption`: the node must run as the SSH login user, and without a `remote_token`
// the one recorded for the node's id is checked; none recorded fails with the class
// peer_token_unknown.
boost::asio::awaitable<RemoteDescriptorFetch> fetch_remote_descriptor(
    InstallRemoteArgs args, std::optional<RecordedTokens> for_adoption);

// Copies the endpoint addresses the reply announces into `args`; never clears one.
void parse_remote_descriptor_output(const nlohmann::json& reply, InstallRemoteArgs& args);

// The transport protocols the reply announces; none when the list is empty.
std::optional<std::vector<std::string>> decode_descriptor_reply(const nlohmann::json& reply);

struct InstalledRemoteNode;

// Records the node under `alias` (profile and peer record) in `config` and in config.toml
// as it is now; the in-memory document is changed even when the save fails.
void adopt_descriptor_as_peer(config::ConfigFile& config, const std::string& alias, const InstalledRemoteNode& installed);
void adopt_descriptor_into_config(config::ConfigFile& config, const std::string& alias,
                                  const RemoteDescriptorFetch& fetched);

// The adoption without the save (the two operations above save after it).
void adopt_into(config::ConfigFile& config, const std::string& alias, const InstalledRemoteNode& installed);
void adopt_into(config::ConfigFile& config, const std::string& alias, const RemoteDescriptorFetch& fetched);

}  // namespace kestovarn::deploy
