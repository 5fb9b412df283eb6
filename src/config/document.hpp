// The configuration document `config.toml` of the data directory: the model (identity,
// daemon settings, `[defaults]` and named settings profiles, peer records, token metadata),
// its reader and its writer. The written form is fixed (table order, bare headers, string
// styles, one-item-per-line arrays) and every written document reads back to an equal model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/unique_fd.hpp"
#include "config/option_groups.hpp"
#include "config/socket_addr.hpp"
#include "config/words.hpp"

namespace kestovarn::config {

constexpr std::uint32_t CONFIG_SCHEMA_VERSION = 1;  // documents of a higher version are refused

constexpr std::string_view daemon_token_scope = "daemon-control-transport";
constexpr std::string_view peer_token_scope = "peer-control-transport";

// The largest config.toml and data-directory store (jobs.json, daemon_state.json,
// sessions.json, peers.json, routes.json) read, in bytes: far above any real one, and the
// five stores together stay well below the 16 MiB answer the status document must fit in.
constexpr std::size_t config_file_limit = 1024 * 1024;
constexpr std::size_t store_file_limit = 2 * 1024 * 1024;

using Path = std::filesystem::path;

// Facts about a control and transport token.
struct TokenMetadata {
    std::uint64_t created_at_unix = 0;              // unix seconds
    std::optional<std::uint64_t> rotated_at_unix;   // unix seconds
    std::string scope;
    std::optional<std::uint64_t> expires_at_unix;   // unix seconds
    std::uint64_t generation = 1;

    bool operator==(const TokenMetadata&) const = default;
};

// `[identity]`.
struct NodeIdentity {
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> secret;
    std::optional<Path> cert;
    std::optional<Path> key;
    std::optional<Path> ca;

    bool operator==(const NodeIdentity&) const = default;
};

// `[daemon]`.
struct DaemonConfig : QuicTuningChoice {
    std::optional<SocketAddr> control_listen;
    std::optional<std::string> control_endpoint;
    std::optional<SocketAddr> transport_listen;
    std::optional<SocketAddr> tls_transport_listen;
    std::optional<SocketAddr> quic_transport_listen;
    std::optional<Path> tls_cert;
    std::optional<Path> tls_key;
    std::optional<Path> tls_client_ca;
    std::optional<std::string> token;
    std::optional<TokenMetadata> token_metadata;
    std::vector<std::string> report_to;
    std::optional<Path> routes_path;
    std::optional<bool> route_autostart;

    bool operator==(const DaemonConfig&) const = default;
};

// One settings table: `[defaults]` or `[profiles.NAME]`. Values are held as written; the
// three words are checked only when the profile is applied.
struct ProxyProfile : PeerTransportChoice, RouteTimingChoice, QuicTuningChoice {
    std::optional<std::string> target;
    std::optional<SocketAddr> listen;
    std::optional<TcpTarget> tcp_target;
    std::vector<std::string> ssh_args;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::vector<Path> identity;
    std::optional<Path> config;
    std::optional<Path> known_hosts;
    std::optional<bool> accept_new;
    std::optional<bool> insecure_ignore_host_key;
    std::vector<std::string> jump;
    std::optional<std::string> remote_path;
    std::optional<Path> remote_bin;
    std::optional<std::string> deploy;
    std::optional<std::string> remote_os;
    std::optional<std::uint64_t> transport_pool_size;
    std::optional<WorkloadHint> workload_hint;
    std::optional<std::uint64_t> ssh_session_pool_size;
    std::optional<bool> no_reconnect;
    std::optional<SocketAddr> control_listen;

    bool operator==(const ProxyProfile&) const = default;
};

// What this node knows about one peer node (`[peers.ALIAS]`).
struct PeerRecord {
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> service_instance_id;
    std::optional<std::string> version;
    std::optional<std::uint16_t> control_api_version;
    std::optional<std::uint16_t> peer_protocol_version;
    std::vector<std::string> features;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> os_user;
    std::optional<Path> data_dir;
    std::optional<std::string> target;
    std::optional<std::string> trust;
    std::optional<std::string> remote_path;
    std::optional<std::string> control_endpoint;
    std::optional<SocketAddr> transport;
    std::optional<SocketAddr> tls_transport;
    std::optional<SocketAddr> quic_transport;
    std::vector<std::string> transport_protocols;
    std::optional<std::string> token;
    std::optional<TokenMetadata> token_metadata;
    std::optional<std::string> tls_server_cert_fingerprint;
    std::optional<std::string> tls_client_ca_fingerprint;
    std::optional<std::uint64_t> last_seen_unix;  // unix seconds

    bool operator==(const PeerRecord&) const = default;
};

// The whole document. The maps carry no order of meaning; they are kept sorted so that a
// save is reproducible.
struct ConfigFile {
    std::uint32_t schema_version = CONFIG_SCHEMA_VERSION;
    NodeIdentity identity;
    DaemonConfig daemon;
    ProxyProfile defaults;
    std::map<std::string, ProxyProfile> profiles;
    std::map<std::string, PeerRecord> peers;

    bool operator==(const ConfigFile&) const = default;
};

// Reads a document's text by the reading rules (unknown keys skipped, kinds and ranges
// checked); no schema check. Throws the reader's message with the key path and position.
ConfigFile decode_config_toml(std::string_view text);

// The written form of `config`. Throws "path contains invalid UTF-8 characters".
std::string encode_config_toml(const ConfigFile& config);

// This user's `config.toml`; the default document when the file does not exist. Throws the
// data-directory error, "failed to read {}", "failed to parse {}" or the schema message.
ConfigFile load_config();

// The whole regular file (or what a link leads to) as text, of at most `limit` bytes. Throws
// "failed to read {path}" caused by the operating-system error (a directory: EISDIR), by
// the refusal of a device, FIFO, socket or longer file (common::read_regular_file) or by
// "stream did not contain valid UTF-8".
std::string read_whole_file(const Path& path, std::size_t limit);

// Why a run whose `config.toml` failed to load never saves the fallback document over it.
inline constexpr std::string_view config_save_refused_message =
    "refusing to write config.toml: it failed to load and this run uses CLI values only";

// Replaces this user's `config.toml` with the written form of `config`, atomically. The
// whole document replaces the file: writers that change it hold `ConfigFileLock` around
// their read, change and save (`update_config` does all three).
// Throws the schema message, "failed to encode config TOML", data-directory and write errors.
void save_config(const ConfigFile& config);

// The advisory lock every writer of `config.toml` holds around its read, change and write:
// an exclusive flock on "config.toml.lock" beside it, released when the object goes. Hold
// it briefly (never across network or program runs) and never twice in one thread.
class ConfigFileLock {
public:
    // Waits for the lock: as long as another process holds it (the command-line writers),
    // or at most `limit`, past which it throws "config.toml is locked by another process".
    // The lock file is never followed through a symbolic link: anything there but a regular
    // file throws "failed to lock {path}" (over the operating-system error or "not a regular
    // file"), and nothing is created.
    explicit ConfigFileLock(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    // Closing it releases the lock.
    common::UniqueFd fd_;
};

// The lock file of this user's `config.toml`.
Path config_lock_path();

// Reads `config.toml` as it is now, applies `change` to it and saves the result, all under
// `ConfigFileLock`, so that each writer's change lands on what the others wrote. Returns the
// document written. A file that fails to load is left as it is, with the load error thrown;
// so is every file when `change` or the save throws.
ConfigFile update_config(const std::function<void(ConfigFile&)>& change);
// The same for a writer that already holds the lock.
ConfigFile update_config(const ConfigFileLock& held, const std::function<void(ConfigFile&)>& change);

// "config schema_version {} is newer than this binary supports ({}); upgrade kestovarn"
// when `version` is above CONFIG_SCHEMA_VERSION.
void check_schema_version(std::uint32_t version);

// Compact JSON with the five keys in declaration order, absent times as null; absent
// metadata is "null".
std::string token_metadata_to_json(const std::optional<TokenMetadata>& metadata);

// Reads token metadata from a parsed JSON value (an object, or the array form). Throws the
// record decoding messages ("missing field `created_at_unix`", "invalid type: ...").
TokenMetadata token_metadata_from_json(const nlohmann::json& value);

}  // namespace kestovarn::config
