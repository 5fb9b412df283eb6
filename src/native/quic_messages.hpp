// Every text the quic-native plane shows: errors, log messages, status words.
#pragma once

#include <string_view>

namespace kestovarn::native::qmsg {

// QNC1
inline constexpr std::string_view encode_control = "failed to encode QUIC-native control frame";
inline constexpr std::string_view control_too_large = "QUIC-native control frame too large: {}";
inline constexpr std::string_view read_control_magic = "failed to read QUIC-native control frame magic";
inline constexpr std::string_view invalid_control_magic = "invalid QUIC-native control frame magic";
inline constexpr std::string_view read_control_version = "failed to read QUIC-native control frame version";
inline constexpr std::string_view unsupported_control_version =
    "unsupported QUIC-native control frame version {}; expected {}";
inline constexpr std::string_view read_control_length = "failed to read QUIC-native control frame length";
inline constexpr std::string_view read_control_payload = "failed to read QUIC-native control frame payload";
inline constexpr std::string_view decode_control = "failed to decode QUIC-native control frame";

// QNT1
inline constexpr std::string_view header_string_too_long = "QUIC-native header string too long";
inline constexpr std::string_view header_too_large = "QUIC-native stream header too large: {}";
inline constexpr std::string_view header_truncated = "QUIC-native stream header is truncated";
inline constexpr std::string_view header_magic = "invalid QUIC-native stream header magic";
inline constexpr std::string_view header_version = "unsupported QUIC-native stream header version {}; expected {}";
inline constexpr std::string_view header_payload_is_truncated = "QUIC-native stream header payload is truncated";
inline constexpr std::string_view header_payload_truncated = "QUIC-native stream header payload truncated";
inline constexpr std::string_view header_target_kind = "unknown QUIC-native target kind {}";
inline constexpr std::string_view header_overflow = "QUIC-native stream header length overflow";
inline constexpr std::string_view header_egress_marker = "invalid QUIC-native egress proxy marker {}";
inline constexpr std::string_view header_trailing = "QUIC-native stream header has {} trailing bytes";
inline constexpr std::string_view header_consumed = "QUIC-native flow header decoder consumed {} bytes from {} bytes";
inline constexpr std::string_view header_utf8 = "invalid utf-8 in QUIC-native header";
inline constexpr std::string_view read_header_prefix = "failed to read QUIC-native flow header prefix";
inline constexpr std::string_view read_header_body = "failed to read QUIC-native flow header body";

// Pool start-up
inline constexpr std::string_view remote_quic_required = "--remote-quic is required for quic-native transport";
inline constexpr std::string_view remote_ca_required = "--remote-ca is required for quic-native transport";
inline constexpr std::string_view connect_label = "connect remote QUIC-native transport {}";
inline constexpr std::string_view connect_failed = "failed to connect remote QUIC-native transport {}";
inline constexpr std::string_view control_open_label = "open remote QUIC-native control stream";
inline constexpr std::string_view control_open_failed = "failed to open QUIC-native control stream";
inline constexpr std::string_view send_hello = "failed to send QUIC-native route hello";
inline constexpr std::string_view read_welcome = "failed to read QUIC-native route welcome";
inline constexpr std::string_view read_welcome_timeout = "read QUIC-native route welcome timed out after {}s";
inline constexpr std::string_view expected_welcome = "expected QUIC-native route welcome frame";
inline constexpr std::string_view welcome_mismatch = "QUIC-native welcome route id mismatch: expected {}, got {}";
inline constexpr std::string_view rejected = "QUIC-native route session was rejected by remote: {}";
inline constexpr std::string_view partial_pool =
    "quic-native connection pool worker failed during startup; continuing with partial pool";
inline constexpr std::string_view connected = "connected to remote QUIC-native transport";
inline constexpr std::string_view control_degraded = "quic-native control stream degraded: {}";
inline constexpr std::string_view pool_dead = "every quic-native connection of route {} has ended";

// Control loop
inline constexpr std::string_view pong_timed_out = "QUIC-native control pong {} timed out after {}s";
inline constexpr std::string_view control_loop_stopped = "quic-native control loop stopped";

// Flow open and CONNECT
inline constexpr std::string_view pool_empty = "quic-native connection pool is empty";
inline constexpr std::string_view open_stream_label = "open QUIC-native bidi stream";
inline constexpr std::string_view open_stream_failed = "failed to open QUIC-native bidi stream";
inline constexpr std::string_view write_header_failed = "failed to write QUIC-native flow header";
inline constexpr std::string_view header_write_timeout = "QUIC-native flow header write timed out after {}s";
inline constexpr std::string_view connect_failed_log = "quic-native CONNECT failed";
inline constexpr std::string_view initial_timeout = "initial client bytes write timed out after {}s";
inline constexpr std::string_view initial_failed = "initial client bytes write failed: {}";
inline constexpr std::string_view relay_completed = "tcp relay completed";
inline constexpr std::string_view copy_failed = "copy failed: {}";
inline constexpr std::string_view first_byte_timeout = "QUIC-native first byte timed out after {}s";
inline constexpr std::string_view first_byte_fired = "QUIC-native relay first byte timeout fired";

// Listener and control endpoint
inline constexpr std::string_view bind_proxy = "failed to bind quic-native proxy listener";
inline constexpr std::string_view proxy_listening = "quic-native proxy listening";
inline constexpr std::string_view proxy_stopping = "shutdown requested; stopping quic-native proxy listener";
inline constexpr std::string_view client_failed = "quic-native proxy client failed";
inline constexpr std::string_view only_connect = "quic-native currently supports only TCP CONNECT";
inline constexpr std::string_view bind_control = "failed to bind quic-native control listener";
inline constexpr std::string_view control_not_loopback =
    "quic-native control listener {} must be a loopback address (the endpoint has no authentication)";
inline constexpr std::string_view control_ready = "quic-native control listener ready";
inline constexpr std::string_view control_stopped = "quic-native control server stopped";
inline constexpr std::string_view control_request_failed = "quic-native control request failed";

// Node side
inline constexpr std::string_view node_header_timeout = "node QUIC-native flow header timed out";
inline constexpr std::string_view node_route_mismatch = "node QUIC-native route mismatch: expected {}, got {}";
inline constexpr std::string_view node_egress_timeout = "node QUIC-native egress open timed out";
inline constexpr std::string_view node_egress_failed = "failed to open egress tcp {}:{} for node QUIC-native stream";
inline constexpr std::string_view node_copy_failed = "node QUIC-native stream copy failed";
inline constexpr std::string_view node_first_byte_timeout = "node QUIC-native first byte timed out after {}s";
inline constexpr std::string_view node_stream_accept = "node QUIC transport stream accept failed";
inline constexpr std::string_view node_handshake_failed = "node QUIC transport handshake failed";
inline constexpr std::string_view node_handshake_rejected = "peer handshake rejected: {}";
inline constexpr std::string_view node_protocol_missing = "accepted QUIC protocol is missing after handshake";
inline constexpr std::string_view node_unexpected_protocol = "unexpected QUIC transport protocol {}";
inline constexpr std::string_view node_read_hello = "failed to read QUIC-native route hello";
inline constexpr std::string_view node_read_hello_timeout = "read QUIC-native route hello timed out after {}s";
inline constexpr std::string_view node_expected_hello = "expected QUIC-native route hello frame";
inline constexpr std::string_view node_send_welcome = "failed to send QUIC-native route welcome";
inline constexpr std::string_view node_session_failed = "node QUIC-native route session failed";
inline constexpr std::string_view node_session_ready = "quic-native control session ready";
inline constexpr std::string_view node_framed_failed = "node QUIC framed transport failed for {}";
inline constexpr std::string_view node_control_read = "node QUIC-native control frame read failed";
inline constexpr std::string_view node_control_write = "node QUIC-native control pong write failed";

}  // namespace kestovarn::native::qmsg
