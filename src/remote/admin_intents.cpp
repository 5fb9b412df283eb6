#include "remote/admin_intents.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "common/version.hpp"
#include "config/document.hpp"
#include "config/identity.hpp"
#include "config/socket_addr.hpp"
#include "remote/git_config.hpp"
#include "remote/messages.hpp"
#include "remote/ports.hpp"

namespace kestovarn::remote {

namespace fs = std::filesystem;

namespace {


std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

// ---- request fields -----------------------------------------------------------------

std::optional<std::string> text_field(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw common::Error(fmt::format(fmt::runtime(msg::admin_bad_field), key, "a string"));
    return it->get<std::string>();
}

std::string required_text(const nlohmann::json& doc, const char* key) {
    auto v = text_field(doc, key);
    if (!v) throw common::Error(fmt::format("missing field `{}`", key));
    return *v;
}

std::optional<config::SocketAddr> address_field(const nlohmann::json& doc, const char* key) {
    auto text = text_field(doc, key);
    if (!text) return std::nullopt;
    auto addr = config::SocketAddr::parse(*text);
    if (!addr) throw common::Error(fmt::format(fmt::runtime(msg::admin_bad_address), key, *text));
    return addr;
}

config::SocketAddr required_address(const nlohmann::json& doc, const char* key) {
    auto v = address_field(doc, key);
    if (!v) throw common::Error(fmt::format("missing field `{}`", key));
    return *v;
}

using common::or_null;

std::optional<fs::path> home() { return common::home_dir(); }

fs::path data_dir() { return home().value_or(fs::temp_directory_path()) / ".kestovarn"; }

// ---- intents --------------------------------------------------------------------------

nlohmann::json checksum(const nlohmann::json& doc) {
    const fs::path path = expand_admin_home_path(required_text(doc, "path"));
    const auto shown = common::utf8_lossy_path(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::Error(fmt::format(fmt::runtime(msg::admin_open_failed), shown));
    std::error_code ec;
    const auto len = fs::file_size(path, ec);
    if (ec) throw common::Error(fmt::format(fmt::runtime(msg::admin_stat_failed), shown));
    common::Sha256 hash;
    std::vector<char> chunk(checksum_chunk_bytes);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.bad()) throw common::Error(fmt::format(fmt::runtime(msg::admin_read_failed), shown));
        hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    // A digest that failed answers no checksum at all, so the caller asks the shell instead of
    // comparing against a made-up one.
    auto hex = hash.hex();
    if (!hex) throw common::Error(fmt::format(fmt::runtime(msg::admin_hash_failed), shown));
    return {{"len", len}, {"path", shown}, {"sha256", std::move(*hex)}};
}

nlohmann::json defaults(const nlohmann::json& doc) {
    const auto preferred_transport = required_address(doc, "preferred_transport");
    const auto preferred_control = required_address(doc, "preferred_control");
    const auto config_path = remote_config_toml_path();
    config::ConfigFile config;
    try {
        const auto read = common::try_read_file(config_path);
        if (read.error == 0) config = config::decode_config_toml(read.text);
    } catch (const std::exception&) {
        config = {};  // a broken file reports defaults
    }
    // The node a reinstall replaces is stopped before the new one starts: its own ports
    // count as free while it holds them, so the reinstall keeps them and ends with one
    // daemon. Taken by anyone else (another user's node, while this one was down), they
    // are passed over like any other taken port.
    std::vector<std::uint16_t> replaced;
    const auto& daemon = config.daemon;
    if (daemon.transport_listen) replaced.push_back(daemon.transport_listen->port);
    if (daemon.control_listen) replaced.push_back(daemon.control_listen->port);
    if (daemon.control_endpoint && daemon.control_endpoint->starts_with("tcp://"))
        if (auto a = config::SocketAddr::parse(daemon.control_endpoint->substr(6))) replaced.push_back(a->port);
    auto kept = [&](const config::SocketAddr& a) {
        return std::find(replaced.begin(), replaced.end(), a.port) != replaced.end() &&
               (tcp_port_is_free(a) || tcp_port_held_by_own_node(a.port));
    };
    auto is_free = [&](const config::SocketAddr& a) { return kept(a) || tcp_port_is_free(a); };
    auto pick = [&](const config::SocketAddr& a) { return a.port != 0 && kept(a) ? a : pick_free_port(a); };
    const auto transport = pick(preferred_transport);
    auto control = pick(preferred_control);
    if (control == transport) {
        const unsigned start = transport.port == 65535 ? 65535u : transport.port + 1u;
        std::optional<config::SocketAddr> found;
        for (unsigned i = 0; i < free_port_candidates && start + i <= 65535; ++i) {
            auto candidate = preferred_control;
            candidate.scope_id = 0;
            candidate.port = static_cast<std::uint16_t>(start + i);
            if (candidate == transport) continue;
            if (is_free(candidate)) {
                found = candidate;
                break;
            }
        }
        control = found.value_or(preferred_control);
    }
    const auto& identity = config.identity;
    return {{"config", common::utf8_lossy_path(config_path)},
            {"control", control.to_string()},
            {"node_id", or_null(identity.node_id)},
            {"node_name", identity.node_name.value_or(config::local_host_name())},
            {"replaced_transport",
             or_null(daemon.transport_listen, &config::SocketAddr::to_string)},
            {"transport", transport.to_string()}};
}

nlohmann::json status(const nlohmann::json& doc) {
    auto tcp = address_field(doc, "remote_tcp");
    return remote_state_files_report(tcp ? std::optional(tcp->to_string()) : std::nullopt,
                                     text_field(doc, "remote_path"));
}

nlohmann::json doctor(const nlohmann::json& doc) {
    auto tcp = address_field(doc, "remote_tcp");
    const auto remote_path = text_field(doc, "remote_path");
    std::optional<std::string> expanded;
    if (remote_path) expanded = expand_admin_home_path(*remote_path);
    std::error_code ec;
    const bool exists = expanded && fs::exists(fs::path(*expanded), ec);
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    std::optional<std::string> user;
    for (const char* name : {"USER", "USERNAME"})
        if (const char* v = std::getenv(name); !user && v) user = common::utf8_lossy(v);
    const auto h = home();
    return {{"arch", common::build_arch},
            {"current_exe", ec ? nlohmann::json() : nlohmann::json(common::utf8_lossy_path(exe))},
            {"family", "unix"},
            {"home", or_null(h, common::utf8_lossy_path)},
            {"os", common::build_os},
            {"pid", static_cast<std::uint64_t>(::getpid())},
            {"remote_path", or_null(remote_path)},
            {"remote_path_exists", exists},
            {"status", remote_state_files_report(tcp ? std::optional(tcp->to_string()) : std::nullopt, expanded)},
            {"user", or_null(user)}};
}

struct GitEdit {
    fs::path path;
    std::optional<std::string> before;
    std::string text;
};

GitEdit load_git_config(const nlohmann::json& doc) {
    GitEdit edit{resolve_git_config_path(text_field(doc, "config_path"), text_field(doc, "workspace_path")), {}, {}};
    if (auto read = common::try_read_file(edit.path); read.error == 0) edit.before = std::move(read.text);
    if (edit.before) {
        try {
            check_git_config(*edit.before);
        } catch (const std::exception& e) {
            throw common::Error(fmt::format("{} in {}", e.what(), common::utf8_lossy_path(edit.path)));
        }
        edit.text = *edit.before;
    }
    return edit;
}

nlohmann::json save_git_config(const GitEdit& edit, unsigned removed) {
    std::error_code ec;
    if (edit.path.has_parent_path()) fs::create_directories(edit.path.parent_path(), ec);
    {
        std::ofstream out(edit.path, std::ios::binary | std::ios::trunc);
        out << edit.text;
        out.flush();
        if (!out) throw common::Error(fmt::format(fmt::runtime(msg::admin_git_write), common::utf8_lossy_path(edit.path)));
    }
    return {{"changed", !edit.before || *edit.before != edit.text},
            {"config_path", common::utf8_lossy_path(edit.path)},
            {"removed_values", removed}};
}

nlohmann::json git_apply(const nlohmann::json& doc) {
    auto edit = load_git_config(doc);
    if (auto v = text_field(doc, "http_proxy")) edit.text = git_config_set(edit.text, "http", "proxy", *v);
    if (auto v = text_field(doc, "https_proxy")) edit.text = git_config_set(edit.text, "https", "proxy", *v);
    return save_git_config(edit, 0);
}

nlohmann::json git_cleanup(const nlohmann::json& doc) {
    auto edit = load_git_config(doc);
    unsigned removed = 0;
    edit.text = git_config_unset_all(edit.text, "http", "proxy", removed);
    edit.text = git_config_unset_all(edit.text, "https", "proxy", removed);
    return save_git_config(edit, removed);
}

std::optional<fs::path> git_file_target(const fs::path& dir, const fs::path& dot_git) {
    const auto read = common::try_read_file(dot_git);
    if (read.error != 0) throw common::Error(fmt::format(fmt::runtime(msg::admin_git_file_read), common::utf8_lossy_path(dot_git)));
    const auto content = trim(read.text);
    if (!content.starts_with("gitdir:")) return std::nullopt;
    const auto rest = trim(std::string_view(content).substr(7));
    fs::path gitdir = rest.starts_with("/") ? fs::path(rest) : dir / rest;
    // A linked worktree's own directory holds `commondir`; Git reads the common config.
    if (const auto common_in = common::try_read_file(gitdir / "commondir"); common_in.error == 0) {
        const auto common_dir = trim(common_in.text);
        if (!common_dir.empty())
            gitdir = (common_dir.starts_with("/") ? fs::path(common_dir) : gitdir / common_dir).lexically_normal();
    }
    return gitdir / "config";
}

}  // namespace

std::string expand_admin_home_path(const std::string& text) {
    if (text.size() > 1 && text.starts_with("~/")) {
        if (auto h = home()) return (*h / text.substr(2)).native();
    }
    return text;
}

fs::path remote_config_toml_path() { return data_dir() / "config.toml"; }

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    const auto read = common::try_read_file(path);
    if (read.error != 0) return std::nullopt;
    auto value = nlohmann::json::parse(read.text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

nlohmann::json remote_state_files_report(const std::optional<std::string>& remote_tcp,
                                         const std::optional<std::string>& remote_path) {
    const auto dir = data_dir();
    auto file = [&](const char* name) { return read_json_file(dir / name).value_or(nullptr); };
    return {{"config", common::utf8_lossy_path(remote_config_toml_path())}, {"health", file("health.json")},
            {"install_report", file("install_report.json")},  {"peer_state", file("peer_state.json")},
            {"remote_path", or_null(remote_path)},       {"remote_tcp", or_null(remote_tcp)}};
}

fs::path resolve_git_config_path(const std::optional<std::string>& config_path,
                                 const std::optional<std::string>& workspace_path) {
    if (config_path) return expand_admin_home_path(*config_path);
    if (!workspace_path) throw common::Error(std::string(msg::admin_git_no_path));
    const fs::path w = expand_admin_home_path(*workspace_path);
    std::error_code ec;
    fs::path dir = fs::is_regular_file(w, ec) && w.has_parent_path() ? w.parent_path() : w;
    while (true) {
        const auto dot_git = dir / ".git";
        if (fs::is_directory(dot_git, ec)) return dot_git / "config";
        if (fs::is_regular_file(dot_git, ec))
            if (auto target = git_file_target(dir, dot_git)) return *target;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    throw common::Error(fmt::format(fmt::runtime(msg::admin_not_worktree), common::utf8_lossy_path(w)));
}

nlohmann::json execute_remote_admin_intent(const AdminIntent& intent) {
    using Run = nlohmann::json (*)(const nlohmann::json&);
    static constexpr std::pair<std::string_view, Run> table[] = {
        {"checksum", checksum}, {"defaults", defaults},   {"status", status},
        {"doctor", doctor},     {"git_apply", git_apply}, {"git_cleanup", git_cleanup},
    };
    for (const auto& [command, run] : table)
        if (command == intent.kind->command) return run(intent.document);
    throw common::Error(fmt::format("unknown variant `{}`", intent.kind->command));
}

}  // namespace kestovarn::remote
