#include "service/install_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "config/document.hpp"
#include "daemon/repair.hpp"

namespace kestovarn::service {

namespace {

using nlohmann::json;

// Opens the log for appending without following a link planted in the shared temporary
// directory; a missing file is created exclusively.
// None (errno set) when it cannot be opened or is not a regular file of one link.
common::UniqueFd open_log(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    common::UniqueFd log(fd);
    if (!log.valid()) return log;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        log.reset();
        errno = EPERM;
    }
    return log;
}

std::string collapse_blanks(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (space && !blank) out += ' ';
        if (!space) out += c;
        blank = space;
    }
    return out;
}

// The first `limit` code points of a UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t limit, bool& cut) {
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) break;
            ++count;
        }
    }
    cut = i < text.size();
    return text.substr(0, i);
}

json member_or(const json& event, const char* key, json fallback) {
    if (event.is_object() && event.contains(key)) return event[key];
    return fallback;
}

json health_check_of(const std::vector<json>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const auto& e = *it;
        if (!e.is_object() || e.empty()) continue;
        const auto phase = e.value("phase", json()), state = e.value("state", json());
        if (phase != "health_check" && phase != "healthy" && state != "healthy") continue;
        json out = json::object();
        out["message"] = member_or(e, "message", nullptr);
        if (state == "healthy") {
            out["state"] = "passed";
        } else if (state == "failed") {
            out["state"] = "failed";
            out["blocker"] = member_or(e, "blocker", nullptr);
        } else {
            out["state"] = "running";
        }
        return out;
    }
    return json{{"state", "unknown"}};
}

}  // namespace

std::filesystem::path install_log_file_name(std::uint32_t install_id) {
    return common::temp_dir() / fmt::format("kestovarn-daemon-install-{}.jsonl", install_id);
}

void prepare_install_log(const std::filesystem::path& path) {
    if (!open_log(path).valid())
        common::throw_errno(errno, fmt::format("failed to open install log {}", common::display_path(path)));
}

json append_install_event(const std::filesystem::path& log_path, std::string_view install_id, std::string_view state,
                          std::string_view phase, std::string_view message, std::optional<std::string_view> blocker) {
    if (log_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(log_path.parent_path(), ec);
        if (ec) common::throw_errno(ec.value(), fmt::format("failed to create install log dir {}",
                                                            common::display_path(log_path.parent_path())));
    }
    json event = {{"install_id", install_id}, {"state", state},    {"phase", phase},
                  {"message", message},       {"created_at_unix", common::unix_now_secs()}};
    if (blocker) {
        event["blocker"] = *blocker;
        event["repair_action"] = daemon::attach_repair_actions(*blocker);
    }
    const auto fd = open_log(log_path);
    if (!fd.valid()) common::throw_errno(errno, fmt::format("failed to open install log {}", common::display_path(log_path)));
    const auto line = event.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) common::throw_errno(errno, fmt::format("failed to write install log {}", common::display_path(log_path)));
        done += static_cast<std::size_t>(n);
    }
    return event;
}

json build_install_report(const std::filesystem::path& log_path) {
    std::vector<json> events;
    try {
        const auto text = config::read_whole_file(log_path, common::unbounded_file);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            auto line = std::string_view(text).substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) events.push_back(std::move(value));
            start = end + 1;
        }
    } catch (const std::exception&) {
        events.clear();
    }
    const json latest = events.empty()
                            ? json{{"state", "unknown"}, {"phase", "unknown"}, {"message", no_structured_event}}
                            : events.back();
    json report = json::object();
    report["ok"] = latest.is_object() && latest.value("state", json()) == "healthy";
    report["kind"] = install_report_kind;
    report["daemon_api"] = install_daemon_api;
    report["install_id"] = member_or(latest, "install_id", nullptr);
    report["state"] = member_or(latest, "state", "unknown");
    report["phase"] = member_or(latest, "phase", "unknown");
    report["message"] = member_or(latest, "message", nullptr);
    report["blocker"] = member_or(latest, "blocker", nullptr);
    report["repair_action"] = member_or(latest, "repair_action", nullptr);
    report["health_check"] = health_check_of(events);
    report["log_path"] = common::utf8_lossy(log_path.native());
    report["events"] = events;
    return report;
}

std::string install_health_timeout_error(const std::optional<std::string>& observation) {
    if (observation) return fmt::format("daemon health check timed out after install; last observation: {}", *observation);
    return "daemon health check timed out after install; no status response observed";
}

void append_status_detail(std::vector<std::string>& details, const json& object, std::string_view name) {
    if (!object.is_object()) return;
    auto it = object.find(name);
    if (it == object.end()) return;
    if (it->is_boolean() || it->is_number()) {
        details.push_back(fmt::format("{}={}", name, it->dump()));
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        bool cut = false;
        auto text = cut_chars(collapse_blanks(it->get_ref<const std::string&>()), status_detail_max, cut);
        details.push_back(fmt::format("{}={}{}", name, text, cut ? "..." : ""));
    }
}

}  // namespace kestovarn::service
