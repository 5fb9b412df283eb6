// Values nobody types in: the daemon's control and transport token with its metadata, the
// node identity (id, name, secret), and the per-user defaults derived from the calling
// user (service user name, default transport listen address, default control endpoint).
// Nothing here saves: callers decide whether to write the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/document.hpp"

namespace kestovarn::config {

constexpr std::string_view node_id_prefix = "kvn-";
constexpr std::uint16_t transport_port_base = 19080;  // default transport port, plus the user hash mod 1000
constexpr std::uint16_t control_port_base = 1081;     // default control port, plus the user hash mod 1000


// The daemon token, generated with fresh metadata when missing; metadata added when only
// the token is there. Throws the token generator's error with nothing changed.
std::string ensure_daemon_token(DaemonConfig& daemon);

// A new token with created = rotated = now and the generation one higher (held at the
// largest value), or 1 without previous metadata. Throws with nothing changed.
std::string rotate_daemon_token(DaemonConfig& daemon);

// Fills an absent node_id ("kvn-" and a token), node_name (local_host_name) and secret (a
// separate token); present values, even empty ones, stay. Returns the completed identity.
NodeIdentity fill_node_identity_defaults(ConfigFile& config);

// Copies each value of `from` that `into` lacks: a writer that already told a peer its
// identity records it, and never replaces one that another writer stored.
void fill_unset_identity(NodeIdentity& into, const NodeIdentity& from);

// "{login name}@{host}": the login name of the process's user ("unknown" when none), the
// host from COMPUTERNAME, else HOSTNAME, else "unknown".
std::string local_host_name();

// USER, else USERNAME (set and valid Unicode), else "default"; every character other than
// an ASCII letter, digit or "-" becomes "_".
std::string service_user_name();

// The 16-bit wrapping hash h = h * 31 + byte over the service user name.
std::uint16_t service_user_hash(std::string_view name);

// 127.0.0.1 with port 19080 + hash % 1000.
SocketAddr default_transport_listen();

// The first that applies: "unix://{data dir}/control.sock" when KESTOVARN_HOME is present;
// "unix://{XDG_RUNTIME_DIR}/kestovarn.sock"; "unix://{home}/.kestovarn/control.sock";
// "tcp://127.0.0.1:{1081 + hash % 1000}".
std::string default_control_endpoint();

}  // namespace kestovarn::config
