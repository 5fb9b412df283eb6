#include "config/words.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/error.hpp"
#include "config/messages.hpp"

namespace kestovarn::config {

namespace {

// Every settings spelling of a transport mode, after normalisation.
constexpr std::array<std::pair<std::string_view, TransportMode>, 11> transport_words{{
    {"auto", TransportMode::Auto},
    {"ssh-native", TransportMode::SshNative},
    {"quic-native", TransportMode::QuicNative},
    {"native-quic", TransportMode::QuicNative},
    {"quic", TransportMode::Quic},
    {"tls", TransportMode::TlsTcp},
    {"tls-tcp", TransportMode::TlsTcp},
    {"plain-tcp", TransportMode::DirectTcp},
    {"direct-tcp", TransportMode::DirectTcp},
    {"exec", TransportMode::Exec},
    {"tcp", TransportMode::Tcp},
}};

constexpr std::array<std::string_view, 8> transport_canonical{
    "auto", "ssh-native", "quic-native", "quic", "tls-tcp", "plain-tcp", "exec", "tcp"};
constexpr std::array<std::string_view, 3> deploy_canonical{"auto", "always", "never"};
constexpr std::array<std::string_view, 3> platform_canonical{"auto", "unix", "windows"};
constexpr std::array<std::string_view, 3> workload_canonical{"large", "concurrent", "mixed"};

constexpr std::array<std::pair<std::string_view, RemotePlatform>, 5> platform_words{{
    {"auto", RemotePlatform::Auto},
    {"unix", RemotePlatform::Unix},
    {"linux", RemotePlatform::Unix},
    {"macos", RemotePlatform::Unix},
    {"windows", RemotePlatform::Windows},
}};

template <class E, std::size_t N>
std::optional<E> index_lookup(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view word_of(TransportMode mode) { return transport_canonical.at(static_cast<std::size_t>(mode)); }
std::string_view word_of(DeployPolicy policy) { return deploy_canonical.at(static_cast<std::size_t>(policy)); }
std::string_view word_of(RemotePlatform platform) { return platform_canonical.at(static_cast<std::size_t>(platform)); }
std::string_view word_of(WorkloadHint hint) { return workload_canonical.at(static_cast<std::size_t>(hint)); }

std::string normalize_enum_word(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 4);
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '_') {
            out += '-';
        } else if (c >= 'A' && c <= 'Z') {
            if (i != 0) out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

TransportMode parse_transport_mode(std::string_view word) {
    const auto normal = normalize_enum_word(word);
    for (const auto& [spelling, mode] : transport_words) {
        if (spelling == normal) return mode;
    }
    throw common::Error(fmt::format(msg::unknown_transport_mode, word));
}

std::optional<DeployPolicy> deploy_policy_from_word(std::string_view word) {
    return index_lookup<DeployPolicy>(deploy_canonical, word);
}

std::optional<RemotePlatform> remote_platform_from_word(std::string_view word) {
    for (const auto& [spelling, platform] : platform_words) {
        if (spelling == word) return platform;
    }
    return std::nullopt;
}

std::optional<WorkloadHint> workload_hint_from_word(std::string_view word) {
    return index_lookup<WorkloadHint>(workload_canonical, word);
}

TcpTarget parse_tcp_target_value(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find("]:", 1);
        if (end == std::string_view::npos) throw common::Error(std::string(msg::expected_bracketed));
        host = text.substr(1, end - 1);
        port_text = text.substr(end + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) throw common::Error(std::string(msg::expected_host_port));
        if (colon == 0) throw common::Error(std::string(msg::empty_tcp_host));
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const auto port = common::read_port(port_text, common::LeadingPlus::accepted);
    if (!port) throw common::Error(fmt::format(msg::bad_tcp_port, port_text));
    return TcpTarget{std::string(host), *port};
}

}  // namespace kestovarn::config
