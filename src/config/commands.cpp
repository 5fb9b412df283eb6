#include "config/commands.hpp"

#include <array>
#include <cerrno>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "config/descriptor.hpp"
#include "config/identity.hpp"
#include "config/messages.hpp"
#include "config/paths.hpp"

namespace kestovarn::config {

namespace {

using json = nlohmann::json;

constexpr std::string_view cert_store_dir = "certs";
constexpr unsigned cert_mode = 0644;
constexpr unsigned key_mode = 0600;
constexpr std::size_t copy_buffer_size = 64 * 1024;  // bytes read and written at a time

constexpr std::string_view sample_template = R"(# ~/.kestovarn/config.toml
schema_version = 1

[daemon]
control_listen = "127.0.0.1:1081"
# The daemon installer enables a managed transport by default.
# Set transport_listen to choose a stable port for daemon-managed direct transports.
transport_listen = "127.0.0.1:19080"
# Optional alternatives:
# control_endpoint = "tcp://127.0.0.1:1081"
# control_endpoint = "unix:///run/user/1000/kestovarn.sock"
# control_endpoint = "npipe://kestovarn/control"
# tls_transport_listen = "0.0.0.0:19082"
# quic_transport_listen = "0.0.0.0:19083"
# quic_max_bidi_streams = 256
# quic_stream_receive_window = 2097152
# quic_receive_window = 16777216
# quic_keep_alive_interval_secs = 10
# quic_idle_timeout_secs = 60
# tls_cert = "~/.kestovarn/certs/node.pem"
# tls_key = "~/.kestovarn/certs/node-key.pem"
# tls_client_ca = "~/.kestovarn/certs/client-ca.pem"
# token = "replace-with-a-long-random-token"
# report_to = ["tcp://127.0.0.1:19091"]
# routes_path = "~/.kestovarn/routes.json"
# route_autostart = true

# [daemon.token_metadata]
# created_at_unix = 1710000000
# rotated_at_unix = 1710000000
# scope = "daemon-control-transport"
# expires_at_unix = 0

[identity]
node_id = "kvn-generated"
node_name = "user@host"
# secret is generated automatically by `config init` or daemon install.
# cert/key/ca are optional direct TLS/QUIC identity material.
# secret = "replace-with-a-long-random-token"
# cert = "~/.kestovarn/identity/node.pem"
# key = "~/.kestovarn/identity/node-key.pem"
# ca = "~/.kestovarn/identity/ca.pem"

[defaults]
listen = "127.0.0.1:1080"
accept_new = false
deploy = "auto"
remote_os = "auto"
remote_transport = "auto"
remote_tcp = "127.0.0.1:19080"
remote_control = "127.0.0.1:19081"
# remote_quic = "203.0.113.10:19083"
# remote_tls = "203.0.113.10:19082"
# quic_max_bidi_streams = 256
# quic_stream_receive_window = 2097152
# quic_receive_window = 16777216
# quic_keep_alive_interval_secs = 10
# quic_idle_timeout_secs = 60
# remote_ca = "~/.kestovarn/peer-ca.pem"
# remote_name = "remote-node"
# remote_client_cert = "~/.kestovarn/client.pem"
# remote_client_key = "~/.kestovarn/client-key.pem"
# allow_plain_tcp = false
reconnect_delay_secs = 5
reconnect_max_delay_secs = 60
connect_timeout_secs = 30
transport_pool_size = 1
# ssh_session_pool_size = 2

[profiles.office]
target = "office.example.com"
user = "alice"
port = 22
listen = "127.0.0.1:1088"
identity = ["~/.ssh/id_ed25519"]
jump = ["bastion.example.com"]
known_hosts = "~/.ssh/known_hosts"

[profiles.persistent]
target = "office.example.com"
listen = "127.0.0.1:1089"
remote_transport = "tcp"
remote_tcp = "127.0.0.1:19080"
remote_token = "replace-with-a-long-random-token"

[peers.office]
node_id = "kvn-remote-node-id"
node_name = "alice@office.example.com"
target = "office.example.com"
trust = "ssh-bootstrap"
remote_path = "~/.local/bin/kestovarn"
control_endpoint = "tcp://127.0.0.1:19081"
transport = "127.0.0.1:19080"
token = "replace-with-a-long-random-token"
token_metadata = { created_at_unix = 1710000000, scope = "peer-control-transport" }
)";

std::string pretty(const json& value) { return value.dump(2) + "\n"; }

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// "scheme://user:pass@host:port/..." with the user information masked; other text whole.
std::string mask_url_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return fmt::format("{}{}{}", url.substr(0, authority), secret_mask, url.substr(at));
}

std::string show_text() {
    auto config = load_config();
    const std::string mask(secret_mask);
    const auto hide = [&](std::optional<std::string>& v) {
        if (v) v = mask;
    };
    const auto hide_userinfo = [](std::optional<std::string>& url) {
        if (url) url = mask_url_userinfo(*url);
    };
    hide(config.identity.secret);
    hide(config.daemon.token);
    hide(config.defaults.remote_token);
    hide_userinfo(config.defaults.egress_proxy);
    for (auto& [name, profile] : config.profiles) {
        hide(profile.remote_token);
        hide_userinfo(profile.egress_proxy);
    }
    for (auto& [alias, peer] : config.peers) hide(peer.token);
    return encode_config_toml(config) + "\n";
}

std::string init_text(const ConfigInit& args) {
    const auto path = config_file_path();
    ConfigFileLock lock;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !args.force) {
        throw common::Error(fmt::format(msg::init_exists, common::display_path(path)));
    }
    ConfigFile config;
    fill_node_identity_defaults(config);
    config.daemon.control_endpoint = default_control_endpoint();
    config.daemon.transport_listen = default_transport_listen();
    ensure_daemon_token(config.daemon);
    save_config(config);
    return fmt::format(msg::initialized, common::display_path(path));
}

std::string profiles_text() {
    const auto config = load_config();
    std::string out;
    for (const auto& [name, p] : config.profiles) {
        out += fmt::format(msg::profile_line, name, p.target.value_or(name),
                           p.listen ? p.listen->to_string() : "-", p.remote_transport.value_or("auto"));
    }
    return out;
}

std::string join_or_dash(const std::vector<std::string>& items) {
    if (items.empty()) return "-";
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

std::string peers_text() {
    const auto config = load_config();
    std::string out;
    for (const auto& [alias, r] : config.peers) {
        const auto node = r.node_name ? *r.node_name : r.node_id.value_or("-");
        out += fmt::format(msg::peer_line, alias, node, r.control_endpoint.value_or("-"), r.transport ? r.transport->to_string() : "-",
                           join_or_dash(peer_transport_protocols(r)), r.token ? "yes" : "no",
                           r.token_metadata ? r.token_metadata->scope : "-", r.trust.value_or("-"));
    }
    return out;
}

void apply_profile_settings(ProxyProfile& p, const ConfigProfileSetArgs& a);

std::string profile_set_text(const ConfigProfileSetArgs& a) {
    if (a.accept_new && a.no_accept_new) {
        throw common::Error(std::string(msg::accept_flags_clash));
    }
    if (a.allow_plain_tcp.value_or(false) && a.no_allow_plain_tcp) {
        throw common::Error(std::string(msg::plain_flags_clash));
    }
    if (a.remote_transport) parse_remote_transport_value(*a.remote_transport);

    update_config([&](ConfigFile& config) { apply_profile_settings(config.profiles[a.name], a); });
    return fmt::format(msg::profile_saved, a.name, common::display_path(config_file_path()));
}

void apply_profile_settings(ProxyProfile& p, const ConfigProfileSetArgs& a) {
    const auto set = [](auto& field, const auto& value) {
        if (value) field = *value;
    };
    set(p.target, a.target);
    set(p.user, a.user);
    set(p.port, a.port);
    if (!a.identity.empty()) p.identity = a.identity;
    set(p.config, a.ssh_config);
    set(p.known_hosts, a.known_hosts);
    if (a.accept_new) p.accept_new = true;
    if (a.no_accept_new) p.accept_new = false;
    if (a.insecure_ignore_host_key) p.insecure_ignore_host_key = true;
    if (a.no_insecure_ignore_host_key) p.insecure_ignore_host_key = false;
    if (!a.jump.empty()) p.jump = a.jump;
    set(p.listen, a.listen);
    set(p.tcp_target, a.tcp_target);
    p.peer_transport_choice().take_given(a.peer_transport_choice());
    if (a.no_allow_plain_tcp) p.allow_plain_tcp = false;
    if (a.transport_pool_size) p.transport_pool_size = std::max<std::uint64_t>(*a.transport_pool_size, 1);
    set(p.workload_hint, a.workload_hint);
    if (a.ssh_session_pool_size) p.ssh_session_pool_size = std::max<std::uint64_t>(*a.ssh_session_pool_size, 1);
    p.quic_choice().take_given(a.quic_choice());
}

std::string profile_remove_text(const ConfigProfileRemove& a) {
    update_config([&](ConfigFile& config) {
        if (config.profiles.erase(a.name) == 0) throw common::Error(fmt::format(msg::profile_missing, a.name));
    });
    return fmt::format(msg::profile_removed, a.name);
}

std::string token_text(const ConfigToken& a) {
    auto config = load_config();
    if (a.rotate) {
        config = update_config([](ConfigFile& c) { rotate_daemon_token(c.daemon); });
    } else if (!config.daemon.token || !config.daemon.token_metadata) {
        config = update_config([](ConfigFile& c) { ensure_daemon_token(c.daemon); });
    }
    return fmt::format(msg::token_lines, *config.daemon.token, token_metadata_to_json(config.daemon.token_metadata));
}

// Store names keep ASCII letters, digits, "_", "-" and "."; anything else is one "_"
// per character; leading and trailing dots go.
std::string clean_store_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        if (c >= 0x80) {
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (i + len > name.size() || !common::is_valid_utf8(name.substr(i, len))) len = 1;
        }
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        out += keep ? static_cast<char>(c) : '_';
        i += len;
    }
    const auto first = out.find_first_not_of('.');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('.') - first + 1);
}

// Copies `source` to `dest`. The destination is opened without following a symlink and
// created with `mode` from the first byte, so a key is never readable by others.
// Copies a regular file through a fixed buffer. The source is opened without waiting
// (a FIFO would block until a writer came) and checked before anything is written, so
// a directory, FIFO or device fails with the copy's context instead of hanging.
void copy_file_safely(const Path& source, const Path& dest, unsigned mode) {
    const auto context = fmt::format(msg::copy_failed, common::display_path(source), common::display_path(dest));
    common::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) common::throw_errno(errno, context);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) common::throw_errno(errno, context);
    if (S_ISDIR(st.st_mode)) common::throw_errno(EISDIR, context);
    if (!S_ISREG(st.st_mode)) common::throw_with_cause(context, msg::not_regular_file);

    common::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) common::throw_errno(errno, context);
    // An existing file keeps its old bits through open(); narrow them before writing.
    if (::fchmod(out.get(), mode) != 0) common::throw_errno(errno, context);
    std::array<char, copy_buffer_size> buffer{};
    for (;;) {
        const auto got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) common::throw_errno(errno, context);
        if (got == 0) break;
        std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const auto n = ::write(out.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) common::throw_errno(n < 0 ? errno : EIO, context);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::close(out.release()) != 0) common::throw_errno(errno, context);
}

std::optional<Path> import_cert_file(const Path& store, std::string_view file_name,
                                     const std::optional<std::string>& source, bool overwrite, bool private_key) {
    if (!source) return std::nullopt;
    const auto from = expand_home_path(*source);
    const auto dest = store / file_name;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && !overwrite) {
        throw common::Error(fmt::format(msg::store_file_exists, common::display_path(dest)));
    }
    copy_file_safely(from, dest, private_key ? key_mode : cert_mode);
    return dest;
}

std::string cert_import_text(const ConfigCertImportArgs& a) {
    // A file that does not load stops the import before any file is copied.
    load_config();
    const auto root = resolve_data_dir() / cert_store_dir;
    const auto name = clean_store_name(a.name);
    if (name.empty()) throw common::Error(std::string(msg::store_name_empty));
    const auto store = root / name;
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) common::throw_errno(ec.value(), fmt::format(msg::create_failed, common::display_path(store)));

    struct Row {
        std::string_view file;
        const std::optional<std::string>* source;
        bool key;
        std::string_view json_key;
    };
    const std::array<Row, 6> rows{{
        {"remote-ca.pem", &a.remote_ca, false, "remote_ca"},
        {"client.pem", &a.client_cert, false, "client_cert"},
        {"client-key.pem", &a.client_key, true, "client_key"},
        {"tls.pem", &a.tls_cert, false, "tls_cert"},
        {"tls-key.pem", &a.tls_key, true, "tls_key"},
        {"tls-client-ca.pem", &a.tls_client_ca, false, "tls_client_ca"},
    }};
    std::array<std::optional<Path>, 6> imported;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        imported[i] = import_cert_file(store, rows[i].file, *rows[i].source, a.overwrite, rows[i].key);
    }
    // Only UTF-8 paths are attached: a document with any other path cannot be saved.
    const auto attach = [](std::optional<Path>& field, const std::optional<Path>& value) {
        if (value && common::is_valid_utf8(value->native())) field = *value;
    };
    update_config([&](ConfigFile& config) {
        if (a.profile) {
            auto& p = config.profiles[*a.profile];
            attach(p.remote_ca, imported[0]);
            attach(p.remote_client_cert, imported[1]);
            attach(p.remote_client_key, imported[2]);
        }
        if (a.daemon) {
            attach(config.daemon.tls_cert, imported[3]);
            attach(config.daemon.tls_key, imported[4]);
            attach(config.daemon.tls_client_ca, imported[5]);
        }
    });

    json out{{"ok", true},
             {"store", common::display_path(store)},
             {"profile", common::or_null(a.profile)},
             {"daemon", a.daemon}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out[std::string(rows[i].json_key)] = common::or_null(imported[i], common::display_path);
    }
    return pretty(out);
}

std::string export_descriptor_text() {
    auto config = load_config();
    fill_node_identity_defaults(config);
    return pretty(build_peer_descriptor(config));
}

std::string read_descriptor_text(const std::string& path, std::istream& input) {
    const auto context =
        path == "-" ? std::string(msg::descriptor_stdin_failed) : fmt::format(msg::descriptor_read_failed, path);
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
        if (input.bad()) common::throw_errno(EIO, context);
    } else {
        text = common::read_file(path, context);
    }
    if (!common::is_valid_utf8(text)) common::throw_with_cause(context, msg::not_utf8);
    return text;
}

std::string import_descriptor_text(const ConfigImportDescriptorArgs& a, std::istream& input) {
    load_config();
    const auto text = read_descriptor_text(a.path, input);
    const auto d = parse_peer_descriptor(parse_descriptor_json(text));
    const auto target = a.target ? *a.target : d.target.value_or(a.alias);

    const auto control = d.control_text();
    const auto control_addr = control ? parse_peer_socket_addr(*control) : std::nullopt;
    const auto plain = d.plain_transport_addr();
    const auto tls = d.tls_transport_addr();
    const auto quic = d.quic_transport_addr();


    std::optional<TokenMetadata> metadata;
    if (d.auth.token_metadata) {
        try {
            metadata = token_metadata_from_json(*d.auth.token_metadata);
        } catch (const common::Error&) {
            // Unreadable metadata counts as none.
        }
    }
    if (!metadata && a.token) {
        metadata = TokenMetadata{common::unix_now_secs(), std::nullopt, std::string(peer_token_scope), std::nullopt, 1};
    }

    PeerRecord record;
    record.node_id = d.node_id;
    record.node_name = d.node_name;
    record.service_instance_id = d.service_instance_id;
    record.version = d.version;
    record.control_api_version = d.control_api_version;
    record.peer_protocol_version = d.peer_protocol_version;
    record.features = d.features;
    record.os = d.os;
    record.arch = d.arch;
    record.os_user = d.os_user;
    if (d.data_dir) record.data_dir = Path(*d.data_dir);
    record.target = target;
    record.trust = a.trust;
    record.control_endpoint = control;
    record.transport = plain;
    record.tls_transport = tls;
    record.quic_transport = quic;
    record.transport_protocols = d.effective_transport_protocols();
    record.token = a.token;
    record.token_metadata = metadata;
    record.tls_server_cert_fingerprint = d.auth.tls_server_cert_fingerprint;
    record.tls_client_ca_fingerprint = d.auth.tls_client_ca_fingerprint;
    update_config([&](ConfigFile& config) {
        auto& profile = config.profiles[a.alias];
        if (!profile.target) profile.target = target;
        if (control_addr) profile.remote_control = control_addr;
        if (plain) profile.remote_tcp = plain;
        if (tls) profile.remote_tls = tls;
        if (quic) profile.remote_quic = quic;
        profile.remote_transport = std::string(word_of(TransportMode::Auto));
        if (a.token) profile.remote_token = a.token;
        upsert_peer(config, a.alias, record);
    });
    return pretty(json{{"alias", a.alias}, {"changed", true}, {"ok", true}, {"trust", a.trust}});
}

}  // namespace

std::string_view sample_config_template() { return sample_template; }

void parse_remote_transport_value(std::string_view word) {
    try {
        parse_transport_mode(word);
    } catch (const common::Error&) {
        throw common::Error(fmt::format(msg::invalid_setting_word, "remote_transport", word));
    }
}

std::string run_config_command(const ConfigCommand& command, std::istream& input) {
    return std::visit(
        overloaded{
            [](const ConfigPath&) { return common::display_path(config_file_path()) + "\n"; },
            [](const ConfigSample&) { return std::string(sample_template) + "\n"; },
            [](const ConfigInit& a) { return init_text(a); },
            [](const ConfigShow&) { return show_text(); },
            [](const ConfigInspect&) { return pretty(build_inspect_report(load_config())); },
            [](const ConfigExportDescriptor&) { return export_descriptor_text(); },
            [&](const ConfigImportDescriptorArgs& a) { return import_descriptor_text(a, input); },
            [](const ConfigProfiles&) { return profiles_text(); },
            [](const ConfigPeers&) { return peers_text(); },
            [](const ConfigProfileSetArgs& a) { return profile_set_text(a); },
            [](const ConfigProfileRemove& a) { return profile_remove_text(a); },
            [](const ConfigToken& a) { return token_text(a); },
            [](const ConfigCertImportArgs& a) { return cert_import_text(a); },
        },
        command);
}

}  // namespace kestovarn::config
