// Every message of the QUIC transport, in one place.
#pragma once

namespace kestovarn::transport::quic::msg {

// Configurations
inline constexpr const char* add_root = "failed to add QUIC root certificate";
// The configuration texts take no arguments and are used as they stand.
inline constexpr const char* build_client = "failed to build QUIC client config";
inline constexpr const char* build_server = "failed to build QUIC server config";
inline constexpr const char* no_roots = "no root certificates";

// Client
inline constexpr const char* remote_quic_required = "--remote-quic is required for quic transport";
inline constexpr const char* remote_ca_required = "--remote-ca is required for quic transport";
inline constexpr const char* no_mtls = "QUIC mTLS is not implemented yet; use tls-tcp for mTLS";
inline constexpr const char* create_endpoint = "failed to create QUIC client endpoint";
inline constexpr const char* connect_request = "failed to create QUIC connect request";
// Two arguments in this order: which remote, then the seconds; the "s" is already in the text.
inline constexpr const char* remote_timed_out = "remote QUIC transport {} timed out after {}s";
inline constexpr const char* connect_remote = "failed to connect remote QUIC transport {}";
// A label, not a whole message: once its place is filled it can itself fill the first place of a
// timeout text.
inline constexpr const char* open_stream_label = "open QUIC peer stream at {}";
inline constexpr const char* open_stream = "failed to open QUIC peer stream";
// The listener fills this with first_stream_label and its limit in seconds.
inline constexpr const char* timed_out_secs = "{} timed out after {}s";
// Unlike the text in seconds, this one has a space before the unit.
inline constexpr const char* timed_out_ms = "{} timed out after {} ms";
// The argument follows "to", so it has to start with a bare verb, as in "open the socket".
inline constexpr const char* failed_to = "failed to {}";

// Listener
inline constexpr const char* cert_required = "--tls-cert is required with --quic-transport";
inline constexpr const char* key_required = "--tls-key is required with --quic-transport";
// The argument is the text of the listen address, as in listener_name.
inline constexpr const char* bind_listener = "failed to bind node QUIC transport listener {}";
inline constexpr const char* first_stream_label = "accept first QUIC peer stream";
inline constexpr const char* listener_name = "node QUIC transport listener {}";  // in warnings
inline constexpr const char* server_endpoint = "QUIC server endpoint {}";

// Connection and stream errors (causes under the contexts above)
inline constexpr const char* idle_timed_out = "QUIC connection timed out (idle)";
inline constexpr const char* handshake_timed_out = "QUIC handshake timed out";
inline constexpr const char* closed_locally = "QUIC connection closed locally";
// Code 256 prints as 0x100. The second place follows with no separator, so its argument must bring
// its own or be empty.
inline constexpr const char* closed_by_peer_app = "QUIC connection closed by peer: application error {:#x}{}";
inline constexpr const char* closed_by_peer_transport = "QUIC connection closed by peer: transport error {:#x}{}";
inline constexpr const char* connection_failed = "QUIC connection failed: {}";
inline constexpr const char* tls_failed = "QUIC TLS handshake failed: {}";
inline constexpr const char* endpoint_closed = "QUIC endpoint closed";
// Thrown to a reader as connection_reset; code 16 prints as 0x10.
inline constexpr const char* stream_reset = "QUIC stream reset by peer (code {:#x})";
// The writer's counterpart, also thrown as connection_reset.
inline constexpr const char* stream_stopped = "QUIC stream stopped by peer (code {:#x})";
// Thrown as broken_pipe when a write comes after the stream's end was requested.
inline constexpr const char* stream_finished = "QUIC stream already finished";

}  // namespace kestovarn::transport::quic::msg
