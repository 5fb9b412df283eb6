// Settings words and small value types of the configuration: the transport mode, deploy
// policy, remote platform and workload hint choices, the fixed TCP target, and the lenient
// word parsers that `config.toml` profiles and the `config` command use. (The strict JSON
// spellings of the same choices belong to the argument records.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovarn::config {

enum class TransportMode : std::uint8_t { Auto, SshNative, QuicNative, Quic, TlsTcp, DirectTcp, Exec, Tcp };
enum class DeployPolicy : std::uint8_t { Auto, Always, Never };
enum class RemotePlatform : std::uint8_t { Auto, Unix, Windows };
enum class WorkloadHint : std::uint8_t { Large, Concurrent, Mixed };

// The canonical word written for each value ("plain-tcp" for DirectTcp).
std::string_view word_of(TransportMode mode);
std::string_view word_of(DeployPolicy policy);
std::string_view word_of(RemotePlatform platform);
std::string_view word_of(WorkloadHint hint);

// A fixed egress destination of a raw TCP tunnel.
struct TcpTarget {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const TcpTarget&) const = default;
};

// "_" becomes "-"; an ASCII capital becomes its small letter, preceded by "-" unless it is
// the first character; everything else is copied. Never fails.
std::string normalize_enum_word(std::string_view word);

// Normalises, then accepts auto, ssh-native, quic-native, native-quic, quic, tls, tls-tcp,
// plain-tcp, direct-tcp, exec, tcp. Throws "unknown TransportMode value {word as given}".
TransportMode parse_transport_mode(std::string_view word);

// Settings words after normalisation: deploy auto/always/never; platform auto, unix
// (also linux, macos), windows. nullopt for any other word.
std::optional<DeployPolicy> deploy_policy_from_word(std::string_view word);
std::optional<RemotePlatform> remote_platform_from_word(std::string_view word);

// Exact, case-sensitive match of "large", "concurrent", "mixed".
std::optional<WorkloadHint> workload_hint_from_word(std::string_view word);

// The `HOST:PORT` option value: "[v6]:port" or host and port split at the last colon.
// Throws "expected [ipv6]:port", "expected host:port", "TCP target host cannot be empty"
// or "invalid TCP target port {port text}".
TcpTarget parse_tcp_target_value(std::string_view text);

}  // namespace kestovarn::config
