// Every message text of the configuration area, in one place. Templates hold "{}" where
// fmt fills in values.
#pragma once

#include <string_view>

namespace kestovarn::config::msg {

// Data directory and tokens.
constexpr std::string_view no_home = "cannot determine home directory";
constexpr std::string_view token_failed = "failed to generate secure transport token";

// Settings words and the TCP target option.
constexpr std::string_view unknown_transport_mode = "unknown TransportMode value {}";
constexpr std::string_view expected_bracketed = "expected [ipv6]:port";
constexpr std::string_view expected_host_port = "expected host:port";
constexpr std::string_view empty_tcp_host = "TCP target host cannot be empty";
constexpr std::string_view bad_tcp_port = "invalid TCP target port {}";

// Loading and saving config.toml.
constexpr std::string_view read_failed = "failed to read {}";
constexpr std::string_view parse_failed = "failed to parse {}";
constexpr std::string_view schema_too_new =
    "config schema_version {} is newer than this binary supports ({}); upgrade kestovarn";
constexpr std::string_view encode_failed = "failed to encode config TOML";
constexpr std::string_view lock_failed = "failed to lock {}";
constexpr std::string_view lock_not_regular = "not a regular file";
constexpr std::string_view lock_busy = "config.toml is locked by another process";
constexpr std::string_view invalid_utf8_path = "path contains invalid UTF-8 characters";
constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

// Value decoding (the record decoding forms shared with the JSON readers).
constexpr std::string_view invalid_type = "invalid type: {}, expected {}";
constexpr std::string_view invalid_value = "invalid value: {}, expected {}";
constexpr std::string_view invalid_length = "invalid length {}, expected {}";
constexpr std::string_view missing_field = "missing field `{}`";
constexpr std::string_view unknown_variant = "unknown variant `{}`, expected {}";
constexpr std::string_view bad_socket_addr = "invalid socket address syntax";
constexpr std::string_view fewer_elements = "fewer elements in array";
constexpr std::string_view at_key = "{} for key `{}`";
constexpr std::string_view at_position = "{} at line {} column {}";

// The one-key table form of a workload hint.
constexpr std::string_view wanted_string_or_table = "wanted string or table";
constexpr std::string_view wanted_one_found_zero = "wanted exactly 1 element, found 0 elements";
constexpr std::string_view wanted_one_found_more = "wanted exactly 1 element, more than 1 element";
constexpr std::string_view expected_empty_table = "expected empty table";
constexpr std::string_view expected_empty_array = "expected empty array";
constexpr std::string_view expected_table_found = "expected table, found {}";

// Settings resolution.
constexpr std::string_view invalid_setting_word = "invalid {} value {}";
constexpr std::string_view pool_loaded = "loaded from {} transport_pool_size";
constexpr std::string_view pool_clamped = "loaded from {} transport_pool_size; clamped to minimum 1";
constexpr std::string_view ssh_pool_loaded = "loaded from {} ssh_session_pool_size";
constexpr std::string_view ssh_pool_clamped = "loaded from {} ssh_session_pool_size; clamped to minimum 1";
constexpr std::string_view ssh_pool_capped =
    "loaded from defaults ssh_session_pool_size={}; capped to pool=2 because only command-line/profile benchmark "
    "experiments may exceed the implicit-safe ssh-native range";
constexpr std::string_view ssh_pool_cap_warning =
    "ssh-native defaults above 2 are not auto-selected; use --ssh-session-pool-size or a target profile for explicit "
    "benchmark experiments";
constexpr std::string_view ssh_pool_large_warning =
    "ssh-native session pools above 2 can lose to handshake and scheduling overhead; benchmark before relying on this "
    "explicit value";
constexpr std::string_view ssh_pool_from_command_line = "loaded from --ssh-session-pool-size";
constexpr std::string_view transport_loaded = "loaded from {} remote_transport";

// The `config` commands.
constexpr std::string_view init_exists = "{} already exists; pass --force to overwrite";
constexpr std::string_view initialized = "initialized {}\n";
constexpr std::string_view accept_flags_clash = "--accept-new and --no-accept-new are mutually exclusive";
constexpr std::string_view plain_flags_clash = "--allow-plain-tcp and --no-allow-plain-tcp are mutually exclusive";
constexpr std::string_view profile_saved = "saved profile {} in {}\n";
constexpr std::string_view profile_removed = "removed profile {}\n";
constexpr std::string_view profile_missing = "profile {} does not exist";
constexpr std::string_view profile_line = "{}\ttarget={}\tlisten={}\tremote_transport={}\n";
constexpr std::string_view peer_line =
    "{}\tnode={}\tcontrol={}\ttransport={}\tprotocols={}\ttoken={}\ttoken_scope={}\ttrust={}\n";
constexpr std::string_view token_lines = "daemon token: {}\ntoken metadata: {}\n";
constexpr std::string_view store_name_empty = "certificate store name cannot be empty";
constexpr std::string_view create_failed = "failed to create {}";
constexpr std::string_view store_file_exists = "{} already exists; pass --overwrite to replace it";
constexpr std::string_view copy_failed = "failed to copy {} to {}";
constexpr std::string_view not_regular_file = "not a regular file";
constexpr std::string_view descriptor_stdin_failed = "failed to read descriptor JSON from stdin";
constexpr std::string_view descriptor_read_failed = "failed to read descriptor JSON from {}";
constexpr std::string_view descriptor_json_failed = "failed to parse descriptor JSON";

// The peer descriptor.
constexpr std::string_view descriptor_not_ok = "descriptor reports ok=false";
constexpr std::string_view descriptor_parse_failed = "failed to parse peer descriptor";

}  // namespace kestovarn::config::msg
