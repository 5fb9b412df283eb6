#include "ssh/host_key.hpp"

#include <libssh/libssh.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "common/error.hpp"
#include "common/user_account.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace fs = std::filesystem;

namespace {

enum class Lookup { known, unknown, error };

struct LookupResult {
    Lookup kind;
    std::string error;
};

LookupResult look_up(ssh_session s, const fs::path& file, const SshClientHandler& h) {
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, file.c_str());
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK: return {Lookup::known, {}};
        // Another key type only, no entry, or no file: the key is unknown.
        case SSH_KNOWN_HOSTS_OTHER:
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND: return {Lookup::unknown, {}};
        case SSH_KNOWN_HOSTS_CHANGED:
            return {Lookup::error,
                    format_msg(msg::changed_key, h.port == default_port ? h.host : fmt::format("[{}]:{}", h.host, h.port),
                               file.string())};
        case SSH_KNOWN_HOSTS_ERROR:
        default: return {Lookup::error, format_msg(msg::known_hosts_error, file.string(), ssh_get_error(s))};
    }
}

std::string export_entry(ssh_session s) {
    char* raw = nullptr;
    if (ssh_session_export_known_hosts_entry(s, &raw) != SSH_OK || !raw) throw common::Error(ssh_get_error(s));
    std::unique_ptr<char, decltype(&ssh_string_free_char)> entry(raw, &ssh_string_free_char);
    std::string text = entry.get();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

SshClientHandler SshClientHandler::from(const SshOptions& hop) {
    return {hop.host_name, hop.port, hop.known_hosts, hop.accept_new, hop.insecure_ignore_host_key};
}

bool known_hosts_disabled(const std::optional<fs::path>& known_hosts) {
    if (!known_hosts) return false;
    auto text = known_hosts->string();
    return text == "/dev/null" || ascii_iequals(text, "nul");
}

void append_known_host_line(const fs::path& file, std::string_view entry) {
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) common::throw_errno(ec.value(), format_msg(msg::create_failed, file.parent_path().string()));
    }
    bool ends_with_newline = false;
    {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        if (in && in.tellg() > 0) {
            in.seekg(-1, std::ios::end);
            ends_with_newline = in.get() == '\n';
        }
    }
    std::FILE* f = std::fopen(file.c_str(), "a");
    if (!f) common::throw_errno(errno, format_msg(msg::open_failed, file.string()));
    std::string line = ends_with_newline ? std::string() : std::string("\n");
    line += entry;
    line += '\n';
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    int err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) common::throw_errno(err ? err : EIO, format_msg(msg::write_failed, file.string()));
}

bool check_ssh_host_key(const SshClientHandler& h, ssh_session_struct* s) {
    auto& log = client_log();
    if (h.insecure_ignore_host_key) {
        log->warn(format_msg(msg::insecure_accept, h.host, h.port));
        return true;
    }
    if (known_hosts_disabled(h.known_hosts)) {
        log->warn(format_msg(msg::disabled_accept, h.host, h.port));
        return true;
    }
    fs::path file;
    if (h.known_hosts) {
        file = *h.known_hosts;
    } else if (auto home = common::home_dir()) {
        file = *home / ".ssh" / "known_hosts";
    } else {
        log->error(format_msg(msg::host_key_check_failed, h.host, h.port, msg::no_home));
        return false;
    }
    auto found = look_up(s, file, h);
    switch (found.kind) {
        case Lookup::known: return true;
        case Lookup::error: log->error(format_msg(msg::host_key_check_failed, h.host, h.port, found.error)); return false;
        case Lookup::unknown: break;
    }
    if (!h.accept_new) {
        log->error(format_msg(msg::unknown_key, h.host, h.port));
        return false;
    }
    try {
        append_known_host_line(file, export_entry(s));
    } catch (const std::exception& e) {
        log->warn(format_msg(msg::learn_failed, common::error_line(e)));
        return false;
    }
    log->warn(format_msg(msg::learned_key, h.host, h.port));
    return true;
}

void on_ssh_auth_banner(std::string_view banner) { client_log()->info(format_msg(msg::auth_banner, banner)); }

}  // namespace kestovarn::ssh
