#include "deploy/install_files.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "config/toml_string.hpp"
#include "deploy/quoting.hpp"
#include "deploy/whole_file.hpp"

namespace kestovarn::deploy {

namespace {

// Indexed by ArtifactKind.
constexpr std::string_view kind_names[] = {"config.toml",   "peer_state.json",  "install_report.json",
                                           "health.json",   "routes.json",      "settings.json",
                                           "server-env-setup", "brackwell-status.json"};

// {traps} and {check}: the whole-file traps and check of deploy/whole_file.hpp.
constexpr std::string_view posix_write =
    "set -eu; umask 077; mkdir -p \"$HOME/.kestovarn\"; p=\"$HOME/.kestovarn/{name}\"; tmp=$(mktemp \"$p.XXXXXX\"); "
    "{traps}cat > \"$tmp\"; {check}{guard}{backup}mv \"$tmp\" \"$p\"; chmod 600 \"$p\" 2>/dev/null || true";
constexpr std::string_view posix_backup =
    "if [ -f \"$p\" ]; then cp \"$p\" \"$HOME/.kestovarn/config.toml.bak\" 2>/dev/null || true; fi; ";
constexpr std::string_view posix_routes_guard = "[ -f \"$p\" ] && { rm -f \"$tmp\"; exit 0; }; ";
// $HOME is PowerShell's read-only automatic variable (names are case-blind): assigning
// $home would throw under 'Stop', so the profile directory goes into $userHome.
constexpr std::string_view powershell_write =
    "powershell -NoProfile -ExecutionPolicy Bypass -Command \"$ErrorActionPreference='Stop'; "
    "$userHome=[Environment]::GetFolderPath('UserProfile'); $dir=Join-Path $userHome '.kestovarn'; New-Item "
    "-ItemType Directory -Force -Path $dir | Out-Null; $p=Join-Path $dir '{name}'; $tmp=Join-Path $dir "
    "('{name}.tmp.'+[Guid]::NewGuid().ToString('N')); try { $fs=[IO.File]::Open($tmp,'CreateNew','Write','None'); "
    "try { [Console]::OpenStandardInput().CopyTo($fs) } finally { $fs.Close() }; {check}{guard}Move-Item "
    "-LiteralPath $tmp -Destination $p -Force } finally { if (Test-Path -LiteralPath $tmp) { Remove-Item "
    "-LiteralPath $tmp -Force } }\"";
constexpr std::string_view powershell_routes_guard =
    "if (Test-Path -LiteralPath $p) { Remove-Item -LiteralPath $tmp -Force; exit 0 }; ";

std::string write_command(ArtifactKind kind, config::RemotePlatform os, bool guarded, std::string_view contents) {
    const auto name = artifact_file_name(kind);
    const bool routes = guarded && kind == ArtifactKind::routes_json;
    const auto file = whole_file_of(contents);
    if (os == config::RemotePlatform::Windows) {
        auto text = fill_placeholder(powershell_write, "check", powershell_whole_file_check(file, "$p"));
        text = fill_placeholder(text, "name", name);
        return fill_placeholder(text, "guard", routes ? powershell_routes_guard : "");
    }
    auto text = fill_placeholder(posix_write, "check", posix_whole_file_check(file, "$p"));
    text = fill_placeholder(text, "traps", posix_temp_file_traps);
    text = fill_placeholder(text, "name", name);
    text = fill_placeholder(text, "guard", routes ? posix_routes_guard : "");
    const bool backup = guarded && kind == ArtifactKind::config_toml;
    return fill_placeholder(text, "backup", backup ? posix_backup : "");
}

}  // namespace

std::string_view artifact_file_name(ArtifactKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::string toml_basic_string(std::string_view text) {
    return config::toml_string(text, config::TomlStringForm::basic);
}

std::string bootstrap_peer_section(const std::string& local_node_id, const std::optional<std::string>& local_node_name,
                                   const std::optional<std::string>& local_control_endpoint,
                                   const std::optional<config::SocketAddr>& local_transport) {
    std::string out = "\n[peers.bootstrap-local]\n";
    out += "node_id = " + toml_basic_string(local_node_id) + "\n";
    out += "node_name = " + toml_basic_string(local_node_name ? *local_node_name : "local") + "\n";
    out += "trust = \"ssh-bootstrap\"\n";
    if (local_control_endpoint) out += "control_endpoint = " + toml_basic_string(*local_control_endpoint) + "\n";
    if (local_transport) out += "transport = " + toml_basic_string(local_transport->to_string()) + "\n";
    return out;
}

std::string remote_config_toml(const RemoteInstallInputs& in) {
    const auto token = toml_basic_string(in.token);
    std::string out;
    out += "[identity]\n";
    out += "node_id = " + toml_basic_string(in.node_id) + "\n";
    out += "node_name = " + toml_basic_string(in.node_name) + "\n";
    out += "secret = " + token + "\n\n";
    out += "[daemon]\n";
    out += "control_endpoint = " + toml_basic_string("tcp://" + in.control.to_string()) + "\n";
    out += "transport_listen = " + toml_basic_string(in.transport.to_string()) + "\n";
    out += "token = " + token + "\n";
    out += "route_autostart = true\n\n";
    out += "[daemon.token_metadata]\n";
    out += fmt::format("created_at_unix = {}\n", in.created_at_unix);
    out += "scope = \"daemon-control-transport\"\n";
    if (in.local_node_id)
        out += bootstrap_peer_section(*in.local_node_id, in.local_node_name, in.local_control_endpoint,
                                      in.local_transport);
    return out;
}

std::string json_document_line(const nlohmann::json& value) {
    try {
        return value.dump() + "\n";
    } catch (const std::exception& e) {
        nlohmann::json error = {{"error", e.what()}, {"schema", json_error_schema}};
        return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
}

RemoteStateDocuments remote_state_documents(const RemoteInstallInputs& in) {
    const auto control = "tcp://" + in.control.to_string();
    const auto transport = in.transport.to_string();
    nlohmann::json peer_state = {{"control", control},          {"schema", peer_state_schema},
                                 {"service_manager", "pending"}, {"state", "configured"},
                                 {"transport", transport},       {"updated_at_unix", in.created_at_unix}};
    nlohmann::json report = {{"phase", "write_config"},
                             {"schema", install_report_schema},
                             {"service_manager", "pending"},
                             {"state", "configured"},
                             {"updated_at_unix", in.created_at_unix}};
    nlohmann::json health = {{"control", control},          {"schema", health_schema},
                             {"service_manager", "pending"}, {"state", "starting"},
                             {"transport", transport},       {"updated_at_unix", in.created_at_unix}};
    return {json_document_line(peer_state), json_document_line(report), json_document_line(health)};
}

RemoteStateDocuments remote_failure_documents(const config::SocketAddr& transport, const config::SocketAddr& control,
                                              std::string_view service_manager, std::string_view failed_phase,
                                              std::string_view error, std::uint64_t updated_at_unix) {
    // An error may quote what a remote host printed; the documents stay JSON all the same.
    const auto last_error = common::utf8_lossy(error);
    const auto control_url = "tcp://" + control.to_string();
    nlohmann::json peer_state = {{"control", control_url},       {"last_error", last_error},
                                 {"schema", peer_state_schema},   {"service_manager", service_manager},
                                 {"state", "failed"},             {"transport", transport.to_string()},
                                 {"updated_at_unix", updated_at_unix}};
    nlohmann::json report = {{"last_error", last_error},         {"phase", failed_phase},
                             {"schema", install_report_schema},   {"service_manager", service_manager},
                             {"state", "failed"},                 {"updated_at_unix", updated_at_unix}};
    nlohmann::json health = {{"control", control_url},        {"last_error", last_error},
                             {"schema", health_schema},        {"service_manager", service_manager},
                             {"state", "failed"},              {"transport", transport.to_string()},
                             {"updated_at_unix", updated_at_unix}};
    return {json_document_line(peer_state), json_document_line(report), json_document_line(health)};
}

namespace {

// One JSON value, then only JSON white space.
nlohmann::json parse_one_value(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace

void check_remote_state_document(std::string_view file_name, std::string_view text, std::string_view expected_schema) {
    nlohmann::json value;
    try {
        value = parse_one_value(text);
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to parse {}", file_name));
    }
    std::string actual = "<missing>";
    if (value.is_object()) {
        auto it = value.find("schema");
        if (it != value.end() && it->is_string()) actual = it->get<std::string>();
    }
    if (actual != expected_schema)
        throw common::Error(fmt::format("{} schema mismatch: expected {}, got {}", file_name, expected_schema, actual));
}

void check_routes_json(std::string_view text) {
    nlohmann::json value;
    try {
        value = parse_one_value(text);
    } catch (...) {
        common::rethrow_with_context("failed to parse routes.json");
    }
    if (!value.is_object() || value.empty()) throw common::Error("routes.json version mismatch");
    auto version = value.find("version");
    if (version == value.end() || !version->is_number_integer() || *version != 1)
        throw common::Error("routes.json version mismatch");
    auto routes = value.find("routes");
    if (routes == value.end() || !routes->is_array()) throw common::Error("routes.json is missing routes array");
}

std::vector<RemoteArtifact> remote_install_artifacts(std::string config_text, RemoteStateDocuments state,
                                                     std::string routes_text) {
    std::vector<RemoteArtifact> out;
    out.emplace_back(ArtifactKind::config_toml, std::move(config_text));
    out.emplace_back(ArtifactKind::peer_state_json, std::move(state.peer_state));
    out.emplace_back(ArtifactKind::install_report_json, std::move(state.install_report));
    out.emplace_back(ArtifactKind::health_json, std::move(state.health));
    out.emplace_back(ArtifactKind::routes_json, std::move(routes_text));
    return out;
}

std::string remote_file_write_command(ArtifactKind kind, config::RemotePlatform remote_os, std::string_view contents) {
    return write_command(kind, remote_os, true, contents);
}

std::string remote_file_plain_write_command(ArtifactKind kind, config::RemotePlatform remote_os,
                                            std::string_view contents) {
    return write_command(kind, remote_os, false, contents);
}

}  // namespace kestovarn::deploy
