#include "diagnostics/doctor_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/version.hpp"
#include "config/descriptor.hpp"
#include "daemon/dependencies.hpp"

namespace kestovarn::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


using common::or_null;

json config_peer(const config::PeerRecord& record) {
    json auth = {{"token", record.token.has_value()},
                 {"token_metadata", record.token_metadata
                                        ? json::parse(config::token_metadata_to_json(record.token_metadata))
                                        : json(nullptr)},
                 {"tls_server_cert_fingerprint", or_null(record.tls_server_cert_fingerprint)},
                 {"tls_client_ca_fingerprint", or_null(record.tls_client_ca_fingerprint)}};
    return {{"node_id", or_null(record.node_id)},
            {"node_name", or_null(record.node_name)},
            {"service_instance_id", or_null(record.service_instance_id)},
            {"version", or_null(record.version)},
            {"control_api_version", or_null(record.control_api_version)},
            {"peer_protocol_version", or_null(record.peer_protocol_version)},
            {"features", record.features},
            {"os", or_null(record.os)},
            {"arch", or_null(record.arch)},
            {"remote_path", or_null(record.remote_path)},
            {"control_endpoint", or_null(record.control_endpoint)},
            {"transport", or_null(record.transport, &config::SocketAddr::to_string)},
            {"tls_transport", or_null(record.tls_transport, &config::SocketAddr::to_string)},
            {"quic_transport", or_null(record.quic_transport, &config::SocketAddr::to_string)},
            {"transport_protocols", config::peer_transport_protocols(record)},
            {"auth", std::move(auth)},
            {"last_seen_unix", or_null(record.last_seen_unix)}};
}

const json* array_member(const std::optional<json>& status, std::string_view key) {
    if (!status || !status->is_object()) return nullptr;
    const auto found = status->find(key);
    return found != status->end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

std::string install_log_tail(const fs::path& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return {};
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto start = size > install_log_tail_window ? size - install_log_tail_window : 0;
    // The window is fixed at its start: a log that grows meanwhile is not followed further.
    std::string text(size - start, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(start + got));
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::string_view rest(text);
    if (start > 0) {
        const auto end = rest.find('\n');
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (!common::is_valid_utf8(rest)) return {};
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const auto first = lines.size() > install_log_tail_lines ? lines.size() - install_log_tail_lines : 0;
    std::string out;
    for (auto i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

json recent_install_logs(const fs::path& dir) {
    struct Log {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Log> logs;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().native();
        if (!common::is_valid_utf8(name) || !name.starts_with(install_log_prefix) || !name.ends_with(install_log_suffix))
            continue;
        std::error_code time_error;
        const auto modified = fs::last_write_time(it->path(), time_error);
        logs.push_back({it->path(), time_error ? std::nullopt : std::optional(modified)});
    }
    // Newest first; a file without a readable time after all others.
    std::stable_sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
        if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified;
        return *a.modified > *b.modified;
    });
    json out = json::array();
    for (std::size_t i = 0; i < logs.size() && i < recent_install_log_count; ++i)
        out.push_back({{"path", common::utf8_lossy(logs[i].path.native())}, {"tail", install_log_tail(logs[i].path)}});
    return out;
}

json build_doctor_report(const config::ConfigFile& config, const std::optional<json>& status) {
    json report = json::object();
    report["schema"] = doctor_schema;
    report["generated_at_unix"] = common::unix_now_secs();
    report["version"] = common::version;
    report["os"] = common::build_os;
    report["arch"] = common::build_arch;
    report["dependencies"] = daemon::probe_local_dependencies(config, status);
    report["daemon_status"] = status ? common::redact_json_value(*status) : json(nullptr);
    report["recent_install_logs"] = recent_install_logs(common::temp_dir());
    return report;
}

json doctor_report_sections(const config::ConfigFile& config, const std::optional<json>& status,
                            const std::string& target) {
    json sections = json::object();
    sections["target"] = target;
    const auto peer = config.peers.find(target);
    sections["config_peer"] = peer != config.peers.end() ? common::redact_json_value(config_peer(peer->second)) : json(nullptr);

    json daemon_peer = nullptr;
    if (const auto* store = array_member(status, "peer_store")) {
        for (const auto& element : *store) {
            if (!element.is_object() || element.empty()) continue;
            const auto found = element.find("target");
            if (found != element.end() && found->is_string() && found->get_ref<const std::string&>() == target) {
                daemon_peer = common::redact_json_value(element);
                break;
            }
        }
    }
    json routes = json::array();
    if (const auto* all = array_member(status, "routes"))
        for (const auto& route : *all)
            if (route.dump().find(target) != std::string::npos) routes.push_back(route);
    sections["route_decisions"] = common::redact_json_value(routes);

    std::string manager = "unknown";
    if (daemon_peer.is_object()) {
        const auto found = daemon_peer.find("service_manager");
        if (found != daemon_peer.end() && found->is_string()) manager = found->get<std::string>();
    }
    json dependencies = json::array();
    dependencies.push_back(daemon::dependency_entry("remote_peer_server", "required",
                                                    daemon_peer.is_null() ? "not_recorded" : "recorded",
                                                    "daemon-owned remote peer state used by up/vscode up", std::nullopt));
    dependencies.push_back(daemon::dependency_entry("remote_service_manager", "optional", manager,
                                                    "Linux prefers user systemd and falls back to managed nohup",
                                                    std::nullopt));
    sections["daemon_peer"] = std::move(daemon_peer);
    sections["dependency_report"] = std::move(dependencies);
    return sections;
}

}  // namespace kestovarn::diagnostics
