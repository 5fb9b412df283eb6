#include "config/identity.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "config/paths.hpp"

namespace kestovarn::config {

namespace {

// An environment value that is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

TokenMetadata fresh_daemon_metadata(std::uint64_t now) {
    return TokenMetadata{now, std::nullopt, std::string(daemon_token_scope), std::nullopt, 1};
}

}  // namespace


std::string ensure_daemon_token(DaemonConfig& daemon) {
    if (!daemon.token) {
        auto token = generate_secure_token();
        daemon.token = token;
        daemon.token_metadata = fresh_daemon_metadata(common::unix_now_secs());
        return token;
    }
    if (!daemon.token_metadata) daemon.token_metadata = fresh_daemon_metadata(common::unix_now_secs());
    return *daemon.token;
}

std::string rotate_daemon_token(DaemonConfig& daemon) {
    auto token = generate_secure_token();
    std::uint64_t generation = 1;
    if (daemon.token_metadata) {
        const auto previous = daemon.token_metadata->generation;
        generation = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
    }
    const auto now = common::unix_now_secs();
    daemon.token = token;
    daemon.token_metadata = TokenMetadata{now, now, std::string(daemon_token_scope), std::nullopt, generation};
    return token;
}

NodeIdentity fill_node_identity_defaults(ConfigFile& config) {
    auto& identity = config.identity;
    if (!identity.node_id) identity.node_id = std::string(node_id_prefix) + generate_secure_token();
    if (!identity.node_name) identity.node_name = local_host_name();
    if (!identity.secret) identity.secret = generate_secure_token();
    return identity;
}

void fill_unset_identity(NodeIdentity& into, const NodeIdentity& from) {
    const auto fill = [](auto& field, const auto& value) {
        if (!field) field = value;
    };
    fill(into.node_id, from.node_id);
    fill(into.node_name, from.node_name);
    fill(into.secret, from.secret);
    fill(into.cert, from.cert);
    fill(into.key, from.key);
    fill(into.ca, from.ca);
}

std::string local_host_name() {
    auto host = unicode_env("COMPUTERNAME");
    if (!host) host = unicode_env("HOSTNAME");
    return common::login_name("unknown") + "@" + host.value_or("unknown");
}

std::string service_user_name() {
    auto name = unicode_env("USER");
    if (!name) name = unicode_env("USERNAME");
    if (!name) return "default";
    std::string out;
    const std::string& raw = *name;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
        } else {
            // One "_" per character: skip the whole UTF-8 sequence (the value is valid UTF-8).
            out += '_';
            i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        }
    }
    return out;
}

std::uint16_t service_user_hash(std::string_view name) {
    std::uint16_t h = 0;
    for (char c : name) h = static_cast<std::uint16_t>(h * 31 + static_cast<unsigned char>(c));
    return h;
}

SocketAddr default_transport_listen() {
    const auto port = static_cast<std::uint16_t>(transport_port_base + service_user_hash(service_user_name()) % 1000);
    return SocketAddr::v4({127, 0, 0, 1}, port);
}

std::string default_control_endpoint() {
    if (std::getenv("KESTOVARN_HOME") != nullptr) {
        try {
            return "unix://" + common::display_path(resolve_data_dir()) + "/control.sock";
        } catch (const std::exception&) {
            // No data directory: fall through to the next case, as without the variable.
        }
    }
    if (const auto runtime = unicode_env("XDG_RUNTIME_DIR")) return "unix://" + *runtime + "/kestovarn.sock";
    if (const auto home = common::home_dir()) return "unix://" + common::display_path(*home) + "/.kestovarn/control.sock";
    return "tcp://127.0.0.1:" + std::to_string(control_port_base + service_user_hash(service_user_name()) % 1000);
}

}  // namespace kestovarn::config
