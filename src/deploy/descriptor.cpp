#include "deploy/descriptor.hpp"

#include <array>
#include <chrono>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "config/descriptor.hpp"
#include "config/identity.hpp"
#include "deploy/helper.hpp"
#include "deploy/install.hpp"
#include "deploy/messages.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/ssh_links.hpp"
#include "deploy/ssh_target.hpp"
#include "protocol/transport_protocol.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto token_check_limit = std::chrono::seconds(10);  // channel open and one exchange
constexpr std::size_t token_check_reply_max = 1 << 20;         // bytes of the answer

std::string token_check_line(std::string token) {
    return json{{"api_version", 1}, {"auth_token", std::move(token)}, {"cmd", "descriptor"}}.dump() + "\n";
}

bool accepted_answer(const std::string& reply) {
    const auto answer = json::parse(reply, nullptr, false);
    return answer.is_object() && answer.value("ok", json()) == true;
}

// One `descriptor` request with `token` to the node's control endpoint over an open
// direct-tcpip channel; true when the node answers ok.
asio::awaitable<bool> exchange_token_check(ssh::ChannelStream channel, std::string token) {
    const auto line = token_check_line(std::move(token));
    co_await asio::async_write(channel, asio::buffer(line), asio::use_awaitable);
    std::string reply;
    std::array<char, 4096> buf{};
    for (;;) {
        boost::system::error_code ec;
        const auto n = co_await channel.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n == 0 || ec) break;
        reply.append(buf.data(), n);
        if (reply.size() > token_check_reply_max) throw common::Error(std::string(msg::token_check_reply_too_large));
    }
    co_return accepted_answer(reply);
}

// The same request through the remote program's control client over the exec channel, the
// request (token included) on its standard input: for hosts that refuse forwarding.
asio::awaitable<bool> exchange_token_check_by_program(const ssh::SshSession& session, std::string path,
                                                      config::SocketAddr control, std::string token,
                                                      config::RemotePlatform remote_os) {
    auto command = node_control_command_line(path, control, std::nullopt, "send");
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    std::optional<std::string> request = token_check_line(std::move(token));
    ssh::CommandOutput out;
    if (remote_os == config::RemotePlatform::Windows)
        out = co_await ssh::run_ssh_command_with_input(session, std::move(command), std::move(request));
    else
        out = co_await ssh::run_posix_script(session, std::move(command), std::move(request));
    if (out.stdout_text.size() > token_check_reply_max)
        throw common::Error(std::string(msg::token_check_reply_too_large));
    if (out.exit_status != 0)
        throw common::Error(fmt::format(fmt::runtime(msg::token_check_program_failed), out.exit_status,
                                        common::trim_unicode_space(out.stderr_text)));
    co_return accepted_answer(out.stdout_text);
}

asio::awaitable<bool> token_check(const ssh::SshSession& session, std::string path, config::SocketAddr control,
                                  std::string token, config::RemotePlatform remote_os) {
    std::optional<ssh::ChannelStream> channel;
    std::exception_ptr refused;
    try {
        channel = co_await ssh::open_ssh_direct_tcpip(session, direct_tcpip_host(control), control.port);
    } catch (const std::exception&) {
        refused = std::current_exception();
    }
    if (channel) co_return co_await exchange_token_check(std::move(*channel), std::move(token));
    try {
        co_return co_await exchange_token_check_by_program(session, std::move(path), control, std::move(token),
                                                           remote_os);
    } catch (...) {
        common::rethrow_with_context(
            fmt::format(fmt::runtime(msg::token_check_no_way), common::error_line(refused)));
    }
}

// Throws unless the node at `control` accepts `token`. The token travels inside the SSH
// connection, never on a remote command line where the host's other users could read it.
asio::awaitable<void> check_recorded_token(const ssh::SshSession& session, const std::string& path,
                                           const config::SocketAddr& control, const std::string& token,
                                           config::RemotePlatform remote_os) {
    const auto where = control.to_string();
    bool accepted = false;
    try {
        // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
        auto check = token_check(session, path, control, token, remote_os);
        auto timed_out = fmt::format(fmt::runtime(msg::token_check_timed_out), where, token_check_limit.count());
        accepted = co_await common::with_deadline(std::move(check), token_check_limit, std::move(timed_out));
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg::token_check_failed), where));
    }
    if (!accepted) throw common::Error(fmt::format(fmt::runtime(msg::token_refused), where));
}

// The token recorded for the node the reply names; without one the node cannot be used.
std::string recorded_token_for(const RecordedTokens& tokens, const json& reply, const std::string& target) {
    const auto node_id = reply.is_object() && reply.contains("node_id") && reply["node_id"].is_string()
                             ? std::optional(reply["node_id"].get<std::string>())
                             : std::nullopt;
    if (node_id)
        if (const auto it = tokens.find(*node_id); it != tokens.end()) return it->second;
    throw common::ClassifiedError(common::FailureClass::peer_token_unknown,
                                  fmt::format(fmt::runtime(msg::token_unknown), node_id.value_or("?"), target, target));
}

void take_addr(const std::optional<std::string>& text, config::SocketAddr& into) {
    if (!text) return;
    if (auto a = config::parse_peer_socket_addr(*text)) into = *a;
}
void take_addr(const std::optional<std::string>& text, std::optional<config::SocketAddr>& into) {
    if (!text) return;
    if (auto a = config::parse_peer_socket_addr(*text)) into = *a;
}

std::optional<std::string> pointer_text(const json& reply, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!reply.contains(p)) return std::nullopt;
    const auto& v = reply.at(p);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The node id the login user's own config.toml names, empty where it has none.
constexpr std::string_view configured_node_id_script =
    "f=\"$HOME/.kestovarn/config.toml\"\n"
    "if [ -f \"$f\" ]; then sed -n 's/^node_id = \"\\(.*\\)\"$/\\1/p' \"$f\" 2>/dev/null | head -n 1; fi\n";

std::optional<std::string> member_text(const json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint16_t> member_u16(const json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= 65535) return static_cast<std::uint16_t>(v);
        return std::nullopt;
    }
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= 65535) return static_cast<std::uint16_t>(v);
    return std::nullopt;
}

std::vector<std::string> member_strings(const json& reply, const char* key) {
    std::vector<std::string> out;
    if (!reply.is_object()) return out;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// What both adoptions read of their source.
struct AdoptionSource {
    std::string target;
    std::string remote_path;
    std::optional<std::string> token;
    config::SocketAddr transport, control;
    std::optional<config::SocketAddr> tls, quic;
    json reply;  // null when there is none
};

void adopt(config::ConfigFile& config, const std::string& alias, const AdoptionSource& s, bool installed,
           const std::optional<std::string>& node_id, const std::optional<std::string>& node_name) {
    auto& profile = config.profiles[alias];
    if (!profile.target) profile.target = s.target;
    profile.remote_path = s.remote_path;
    profile.remote_tcp = s.transport;
    profile.remote_control = s.control;
    profile.remote_tls = s.tls;
    profile.remote_quic = s.quic;
    profile.remote_transport = "auto";
    if (s.token) profile.remote_token = s.token;

    const auto& r = s.reply;
    config::PeerRecord p;
    p.node_id = member_text(r, "node_id");
    if (!p.node_id && installed) p.node_id = node_id;
    p.node_name = member_text(r, "node_name");
    if (!p.node_name && installed) p.node_name = node_name;
    p.service_instance_id = member_text(r, "service_instance_id");
    p.version = member_text(r, "version");
    if (!p.version && installed) p.version = std::string(common::version);
    p.control_api_version = member_u16(r, "control_api_version");
    if (!p.control_api_version && installed) p.control_api_version = 1;
    p.peer_protocol_version = member_u16(r, "peer_protocol_version");
    if (!p.peer_protocol_version && installed) p.peer_protocol_version = 1;
    p.features = member_strings(r, "features");
    if (p.features.empty() && installed) p.features = protocol::local_data_plane_features();
    p.os = member_text(r, "os");
    p.arch = member_text(r, "arch");
    p.os_user = member_text(r, "os_user");
    if (auto d = member_text(r, "data_dir")) p.data_dir = config::Path(*d);
    p.target = s.target;
    p.trust = installed ? "ssh-bootstrap" : "ssh-refresh";
    p.remote_path = s.remote_path;
    p.control_endpoint = pointer_text(r, "/endpoints/control");
    if (!p.control_endpoint) p.control_endpoint = "tcp://" + s.control.to_string();
    p.transport = s.transport;
    p.tls_transport = s.tls;
    p.quic_transport = s.quic;
    if (auto protocols = decode_descriptor_reply(r)) {
        p.transport_protocols = *protocols;
    } else {
        if (s.quic) p.transport_protocols.push_back("quic");
        if (s.tls) p.transport_protocols.push_back("tls-tcp");
        p.transport_protocols.push_back("plain-tcp");
    }
    p.token = s.token;
    const json::json_pointer metadata("/auth/token_metadata");
    if (r.is_object() && r.contains(metadata)) {
        try {
            p.token_metadata = config::token_metadata_from_json(r.at(metadata));
        } catch (const std::exception&) {
        }
    }
    if (!p.token_metadata && s.token) {
        config::TokenMetadata fresh;
        fresh.created_at_unix = common::unix_now_secs();
        fresh.scope = std::string(config::peer_token_scope);
        fresh.generation = 1;
        p.token_metadata = fresh;
    }
    p.tls_server_cert_fingerprint = pointer_text(r, "/auth/tls_server_cert_fingerprint");
    p.tls_client_ca_fingerprint = pointer_text(r, "/auth/tls_client_ca_fingerprint");
    config::upsert_peer(config, alias, std::move(p));
}

}  // namespace

void parse_remote_descriptor_output(const json& reply, InstallRemoteArgs& args) {
    try {
        const auto d = config::parse_peer_descriptor(reply);
        take_addr(d.control_text(), args.remote_control);
        take_addr(d.endpoints.transport, args.remote_tcp);
        take_addr(d.endpoints.tls_transport, args.remote_tls_transport);
        take_addr(d.endpoints.quic_transport, args.remote_quic_transport);
        return;
    } catch (const std::exception&) {
    }
    if (!reply.is_object()) return;
    take_addr(pointer_text(reply, "/endpoints/control"), args.remote_control);
    take_addr(pointer_text(reply, "/endpoints/transport"), args.remote_tcp);
    take_addr(pointer_text(reply, "/endpoints/tls_transport"), args.remote_tls_transport);
    take_addr(pointer_text(reply, "/endpoints/quic_transport"), args.remote_quic_transport);
}

std::optional<std::vector<std::string>> decode_descriptor_reply(const json& reply) {
    std::vector<std::string> out;
    try {
        out = config::parse_peer_descriptor(reply).effective_transport_protocols();
    } catch (const std::exception&) {
        out = member_strings(reply, "transport_protocols");
    }
    if (out.empty()) return std::nullopt;
    return out;
}

RecordedTokens recorded_tokens(const config::ConfigFile& config) {
    RecordedTokens out;
    for (const auto& [alias, record] : config.peers)
        if (record.node_id && record.token) out.emplace(*record.node_id, *record.token);
    return out;
}

asio::awaitable<RemoteDescriptorFetch> fetch_remote_descriptor(InstallRemoteArgs args,
                                                               std::optional<RecordedTokens> for_adoption) {
    auto session = co_await connect_ssh_target(args);
    // Not a conditional expression: g++ 12 destroys the temporary of a co_await inside one
    // twice, which freed the located path before it was used.
    std::string path;
    if (args.remote_path) {
        path = *args.remote_path;
    } else {
        path = co_await remote_binary_locator_script(session, args.remote_os);
    }
    const auto command = node_control_command_line(path, args.remote_control, std::nullopt, "descriptor");
    auto out = co_await run_host_line_checked(session, command, args.remote_os);
    json reply;
    try {
        reply = json::parse(out);
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to parse remote descriptor from {}", args.target));
    }
    const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>())
        throw common::Error(fmt::format("remote descriptor request failed: {}", reply.dump()));
    parse_remote_descriptor_output(reply, args);
    if (for_adoption) {
        // Every node this daemon installs holds this daemon's token, so the token check alone
        // would take another user's node on the same host for the login user's own.
        const auto os_user = member_text(reply, "os_user");
        if (os_user != session.options.user)
            throw common::Error(fmt::format(fmt::runtime(msg::node_of_other_user), args.remote_control.to_string(),
                                            os_user.value_or("an unknown user"), session.options.user));
        // A node of this user on the recorded ports that the user's own configuration does not
        // name (another installation took them) is not the user's node either.
        if (args.remote_os != config::RemotePlatform::Windows) {
            const auto named = std::string(common::trim_unicode_space(
                co_await ssh::run_posix_script_checked(session, std::string(configured_node_id_script))));
            const auto node_id = member_text(reply, "node_id");
            if (!named.empty() && node_id != named)
                throw common::Error(fmt::format(fmt::runtime(msg::node_not_configured), args.remote_control.to_string(),
                                                node_id.value_or("?"), named, session.options.user));
        }
        if (!args.remote_token) args.remote_token = recorded_token_for(*for_adoption, reply, args.target);
    }
    // The fetch names the token the node holds: the one given, once the node accepted it.
    if (args.remote_token)
        co_await check_recorded_token(session, path, args.remote_control, *args.remote_token, args.remote_os);
    co_return RemoteDescriptorFetch{args.target,         std::move(path),
                                    args.remote_token,   args.remote_control,
                                    args.remote_tcp,     args.remote_tls_transport,
                                    args.remote_quic_transport, std::move(reply)};
}

void adopt_into(config::ConfigFile& config, const std::string& alias, const InstalledRemoteNode& n) {
    AdoptionSource s{n.target,         n.remote_path,    n.token, n.transport, n.control, n.tls_transport,
                     n.quic_transport, n.descriptor ? *n.descriptor : json(nullptr)};
    adopt(config, alias, s, true, n.node_id, n.node_name);
}

void adopt_into(config::ConfigFile& config, const std::string& alias, const RemoteDescriptorFetch& f) {
    AdoptionSource s{f.target,         f.remote_path,         f.token, f.remote_tcp, f.remote_control,
                     f.remote_tls_transport, f.remote_quic_transport, f.descriptor};
    adopt(config, alias, s, false, std::nullopt, std::nullopt);
}

void adopt_descriptor_as_peer(config::ConfigFile& config, const std::string& alias, const InstalledRemoteNode& n) {
    adopt_into(config, alias, n);
    config::update_config([&](config::ConfigFile& file) { adopt_into(file, alias, n); });
}

void adopt_descriptor_into_config(config::ConfigFile& config, const std::string& alias,
                                  const RemoteDescriptorFetch& f) {
    adopt_into(config, alias, f);
    config::update_config([&](config::ConfigFile& file) { adopt_into(file, alias, f); });
}

}  // namespace kestovarn::deploy
