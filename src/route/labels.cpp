#include "route/labels.hpp"

#include <fmt/format.h>

namespace kestovarn::route {

namespace {

// The in-process SSH client, named in the ssh-native explanation.
constexpr std::string_view ssh_client_word = "libssh";

nlohmann::json text(std::string_view s) { return nlohmann::json(std::string(s)); }

}  // namespace

nlohmann::json ssh_mode_label(TransportMode mode) {
    switch (mode) {
        case TransportMode::SshNative: return text("native-direct-tcpip");
        case TransportMode::Exec: return text("ssh-exec-helper");
        case TransportMode::Tcp: return text("kvn-over-ssh-direct");
        default: return nullptr;
    }
}

nlohmann::json ssh_mode_explanation(TransportMode mode) {
    switch (mode) {
        case TransportMode::SshNative:
            return fmt::format("ssh-native opens {} direct-tcpip channels to each requested target; use it for simple "
                               "SSH-only local egress because it avoids remote daemon and KVN framed data-plane overhead",
                               ssh_client_word);
        case TransportMode::Exec:
            return text("ssh-exec-helper starts a temporary remote helper over SSH; keep it as a compatibility path "
                        "when no persistent remote daemon transport is available");
        case TransportMode::Tcp:
            return text("kvn-over-ssh-direct opens SSH direct-tcpip to the remote daemon transport and keeps KVN daemon "
                        "semantics; use it when remote daemon policy, token auth, route restore, or KVN UDP behavior "
                        "is required");
        default: return nullptr;
    }
}

nlohmann::json direct_transport_policy_label(TransportMode mode) {
    switch (mode) {
        case TransportMode::QuicNative:
        case TransportMode::Quic: return text("experimental");
        case TransportMode::TlsTcp: return text("production_direct");
        case TransportMode::DirectTcp: return text("lab_baseline");
        default: return nullptr;
    }
}

nlohmann::json direct_transport_policy_reason(TransportMode mode) {
    switch (mode) {
        case TransportMode::QuicNative:
        case TransportMode::Quic:
            return text("QUIC direct transport remains experimental until throughput and recovery behavior close the "
                        "gap with TLS/TCP KVN");
        case TransportMode::TlsTcp:
            return text("TLS/TCP KVN is the production direct baseline because it keeps the stable KVN data plane "
                        "while adding peer encryption and certificate identity");
        case TransportMode::DirectTcp:
            return text("Plain TCP KVN is a lab or explicitly trusted baseline only; it is not selected as the "
                        "production default because the data path is not encrypted");
        default: return nullptr;
    }
}

nlohmann::json tls_peer_auth_mode_label(TransportMode mode, bool client_cert, bool client_key) {
    if (mode != TransportMode::TlsTcp) return nullptr;
    if (client_cert && client_key) return text("mutual_tls");
    if (!client_cert && !client_key) return text("server_auth");
    return text("invalid_client_auth_config");
}

nlohmann::json ssh_data_plane_reason_label(TransportMode mode, const std::optional<std::string>& source) {
    const bool ssh = mode == TransportMode::SshNative || mode == TransportMode::Exec || mode == TransportMode::Tcp;
    if (!ssh) return nullptr;
    if (source && (*source == "cli" || *source == "profile")) return text("explicit_user_choice");
    switch (mode) {
        case TransportMode::SshNative: return text("simple_egress");
        case TransportMode::Exec: return text("ssh_exec_compatibility");
        default: return text("daemon_policy_required");
    }
}

std::string_view selected_transport_word(TransportMode mode) {
    switch (mode) {
        case TransportMode::Exec: return "ssh-exec";
        case TransportMode::Tcp: return "ssh-direct-tcpip";
        default: return config::word_of(mode);
    }
}

std::string quoted_lower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return nlohmann::json(lower).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TransportMode parse_route_transport_mode(std::string_view text) {
    std::string w(text);
    for (auto& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Row {
        std::string_view word;
        TransportMode mode;
    };
    static constexpr Row rows[] = {
        {"auto", TransportMode::Auto},           {"ssh-native", TransportMode::SshNative},
        {"ssh_native", TransportMode::SshNative}, {"native-ssh", TransportMode::SshNative},
        {"native_ssh", TransportMode::SshNative}, {"quic-native", TransportMode::QuicNative},
        {"quic_native", TransportMode::QuicNative}, {"native-quic", TransportMode::QuicNative},
        {"native_quic", TransportMode::QuicNative}, {"quic", TransportMode::Quic},
        {"tls", TransportMode::TlsTcp},          {"tls-tcp", TransportMode::TlsTcp},
        {"tls_tcp", TransportMode::TlsTcp},      {"plain-tcp", TransportMode::DirectTcp},
        {"plain_tcp", TransportMode::DirectTcp}, {"tcp-plain", TransportMode::DirectTcp},
        {"direct-tcp", TransportMode::DirectTcp}, {"direct_tcp", TransportMode::DirectTcp},
        {"exec", TransportMode::Exec},           {"tcp", TransportMode::Tcp},
    };
    for (const auto& row : rows)
        if (row.word == w) return row.mode;
    throw common::Error(fmt::format("invalid remote transport value {}", quoted_lower(text)));
}

namespace {

std::string auto_transport_message(const std::vector<TransportCandidateFailure>& failures) {
    if (failures.empty()) return "no remote transport candidates were usable";
    std::string message = "all remote transport candidates failed: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) message += "; ";
        message += fmt::format("{}: {}", failures[i].protocol, failures[i].error);
    }
    return message;
}

}  // namespace

AutoTransportError::AutoTransportError(std::vector<TransportCandidateFailure> failures)
    : common::Error(auto_transport_message(failures)), failures_(std::move(failures)) {}

std::string AutoTransportError::debug_text() const {
    std::string out = "AutoTransportError { failures: [";
    for (std::size_t i = 0; i < failures_.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("TransportCandidateFailure {{ protocol: {}, error: {} }}",
                           nlohmann::json(failures_[i].protocol).dump(), nlohmann::json(failures_[i].error).dump());
    }
    return out + "] }";
}

}  // namespace kestovarn::route
