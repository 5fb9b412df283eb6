#include "records/words.hpp"

namespace kestovarn::records {

namespace json = common::json;

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.find_first_of("[]%") != std::string_view::npos) return std::nullopt;
    const bool v6 = text.find(':') != std::string_view::npos;
    const auto sock = SocketAddr::parse(v6 ? "[" + std::string(text) + "]:0" : std::string(text) + ":0");
    if (!sock) return std::nullopt;
    return IpAddr{sock->family, sock->bytes};
}

std::string IpAddr::to_string() const {
    SocketAddr sock;
    sock.family = family;
    sock.bytes = bytes;
    auto text = sock.to_string();        // "a.b.c.d:0" or "[v6]:0"
    text.resize(text.size() - 2);        // drop ":0"
    if (family == SocketAddr::Family::V6) text = text.substr(1, text.size() - 2);
    return text;
}

const json::WordTable& transport_mode_words() {
    static const json::WordTable words{
        {"auto", "Auto"},
        {"ssh-native", "SshNative", "ssh_native"},
        {"quic-native", "QuicNative", "native-quic", "quic_native"},
        {"quic", "Quic"},
        {"tls-tcp", "TlsTcp", "tls", "tls_tcp"},
        {"plain-tcp", "PlainTcp", "DirectTcp", "direct_tcp", "plain_tcp"},
        {"exec", "Exec"},
        {"tcp", "Tcp"},
    };
    return words;
}

const json::WordTable& remote_platform_words() {
    static const json::WordTable words{{"auto", "Auto"}, {"unix", "Unix"}, {"windows", "Windows"}};
    return words;
}

const json::WordTable& deploy_policy_words() {
    static const json::WordTable words{{"auto", "Auto"}, {"always", "Always"}, {"never", "Never"}};
    return words;
}

const json::WordTable& workload_hint_words() {
    static const json::WordTable words{{"large"}, {"concurrent"}, {"mixed"}};
    return words;
}

const json::WordTable& connect_mode_words() {
    static const json::WordTable words{{"auto"}, {"direct"}, {"reverse-link"}};
    return words;
}

const json::WordTable& route_direction_words() {
    static const json::WordTable words{{"local-uses-remote"}, {"remote-uses-local"}};
    return words;
}

std::string_view word_of(ConnectMode mode) { return connect_mode_words().written(static_cast<std::size_t>(mode)); }
std::string_view word_of(RouteDirection direction) {
    return route_direction_words().written(static_cast<std::size_t>(direction));
}

TransportMode read_transport_mode(json::Input& in) { return static_cast<TransportMode>(in.word(transport_mode_words())); }
RemotePlatform read_remote_platform(json::Input& in) {
    return static_cast<RemotePlatform>(in.word(remote_platform_words()));
}
DeployPolicy read_deploy_policy(json::Input& in) { return static_cast<DeployPolicy>(in.word(deploy_policy_words())); }
WorkloadHint read_workload_hint(json::Input& in) { return static_cast<WorkloadHint>(in.word(workload_hint_words())); }
ConnectMode read_connect_mode(json::Input& in) { return static_cast<ConnectMode>(in.word(connect_mode_words())); }
RouteDirection read_route_direction(json::Input& in) {
    return static_cast<RouteDirection>(in.word(route_direction_words()));
}

namespace {
const std::array<json::Field<TcpTarget>, 2> tcp_target_fields{{
    {"host", true, false, set_field<TcpTarget, &TcpTarget::host, &json::read_string>},
    {"port", true, false, set_field<TcpTarget, &TcpTarget::port, &json::read_u16>},
}};
}  // namespace

TcpTarget read_tcp_target(json::Input& in) { return json::read_record(in, "TcpTarget", tcp_target_fields); }

SocketAddr read_socket_addr(json::Input& in) {
    const auto text = in.string(expect_socket_address);
    const auto addr = SocketAddr::parse(text);
    if (!addr) in.fail_here(std::string(invalid_socket_address_message));
    return *addr;
}

IpAddr read_ip_addr(json::Input& in) {
    const auto text = in.string(expect_ip_address);
    const auto addr = IpAddr::parse(text);
    if (!addr) in.fail_here(std::string(invalid_ip_address_message));
    return *addr;
}

}  // namespace kestovarn::records
