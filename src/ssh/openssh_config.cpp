#include "ssh/openssh_config.hpp"

#include <set>

#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/user_account.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace fs = std::filesystem;

namespace {

enum class Key { user, port, host_name, proxy_jump, identity_file, known_hosts_file, strict_host_key, proxy_command };

struct KeyRow {
    std::string_view name;  // lower case
    Key key;
};

constexpr KeyRow key_table[] = {
    {"user", Key::user},
    {"port", Key::port},
    {"hostname", Key::host_name},
    {"proxyjump", Key::proxy_jump},
    {"identityfile", Key::identity_file},
    {"userknownhostsfile", Key::known_hosts_file},
    {"stricthostkeychecking", Key::strict_host_key},
    {"proxycommand", Key::proxy_command},
};

std::optional<Key> find_key(std::string_view lower) {
    for (const auto& row : key_table)
        if (row.name == lower) return row.key;
    return std::nullopt;
}

void switch_checking_off(SshOptions& o) {
    o.accept_new = true;
    o.insecure_ignore_host_key = true;
    o.known_hosts = fs::path(known_hosts_off);
}

// Pattern with '*' wildcards, compared exactly.
bool wildcard_matches(std::string_view pattern, std::string_view host) {
    std::string_view rest = host;
    bool first = true;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        auto star = pattern.find('*', start);
        auto end = star == std::string_view::npos ? pattern.size() : star;
        auto piece = pattern.substr(start, end - start);
        if (!piece.empty()) {
            if (first && !pattern.starts_with('*')) {
                if (!rest.starts_with(piece)) return false;
                rest.remove_prefix(piece.size());
            } else {
                auto at = rest.find(piece);
                if (at == std::string_view::npos) return false;
                rest.remove_prefix(at + piece.size());
            }
        }
        first = false;
        start = end + 1;
    }
    return pattern.ends_with('*') || rest.empty();
}

bool pattern_matches(std::string_view pattern, std::string_view host) {
    if (pattern == "*") return true;
    if (pattern.find('*') != std::string_view::npos) return wildcard_matches(pattern, host);
    return ascii_iequals(pattern, host);
}

std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    s = trim_unicode_space(s);
    while (!s.empty()) {
        std::size_t i = 0;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        out.push_back(s.substr(0, i));
        s = trim_unicode_space(s.substr(i));
    }
    return out;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto read = common::try_read_file(path);
    if (read.error != 0 || invalid_utf8_offset(read.text) != std::string::npos) return std::nullopt;
    return std::move(read.text);
}

// Splits a configuration line into key and value (the value unquoted at both ends).
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
    std::string_view key = text, value;
    auto blank = text.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        key = text.substr(0, blank);
        value = text.substr(blank + 1);
    } else if (auto eq = text.find('='); eq != std::string_view::npos) {
        key = text.substr(0, eq);
        value = text.substr(eq + 1);
    }
    // OpenSSH reads "Key = Value" and "Key= Value" as the key and the value.
    if (key.ends_with('=')) key.remove_suffix(1);
    key = trim_unicode_space(key);
    value = trim_unicode_space(value);
    if (key.find('=') == std::string_view::npos && value.starts_with('=')) value = trim_unicode_space(value.substr(1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return {key, value};
}

}  // namespace

bool host_line_matches(std::string_view patterns, std::string_view alias) {
    bool matched = false;
    for (auto pattern : split_blanks(patterns)) {
        if (pattern.starts_with('!')) {
            // A matching negated pattern rules the whole line out, as in OpenSSH.
            if (pattern_matches(pattern.substr(1), alias)) return false;
            continue;
        }
        if (pattern_matches(pattern, alias)) matched = true;
    }
    return matched;
}

std::string expand_ssh_tokens(std::string_view value, const SshOptions& o) {
    std::string out(value);
    auto replace_all = [&out](std::string_view token, const std::string& with) {
        std::size_t at = 0;
        while ((at = out.find(token, at)) != std::string::npos) {
            out.replace(at, token.size(), with);
            at += with.size();
        }
    };
    replace_all("%h", o.host_name);
    replace_all("%n", o.host_alias);
    replace_all("%p", std::to_string(o.port));
    replace_all("%r", o.user);
    return out;
}

void apply_openssh_config(SshOptions& o, const std::optional<fs::path>& given) {
    std::optional<fs::path> path = given;
    if (!path) {
        auto home = common::home_dir();
        if (!home) return;
        path = *home / ".ssh" / "config";
    }
    auto text = read_utf8_file(*path);
    if (!text) return;
    auto home = config_home_dir(*path);

    // Inside one file the first obtained value of a key wins (OpenSSH's rule).
    std::set<Key> obtained;
    bool applies = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_space(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        auto [raw_key, value] = split_line(line);
        auto lower = ascii_lower(raw_key);
        if (lower == "host") {
            applies = host_line_matches(value, o.host_alias);
            continue;
        }
        if (lower == "match") {
            // Match blocks are not evaluated: their lines apply to no host.
            applies = false;
            continue;
        }
        if (!applies) continue;
        auto key = find_key(lower);
        if (!key) continue;
        if (*key == Key::proxy_command)
            throw common::ClassifiedError(common::FailureClass::ssh_option_unsupported,
                                          std::string(msg::proxy_command_refused));
        if (*key != Key::identity_file && obtained.contains(*key)) continue;
        switch (*key) {
            case Key::user: o.user = expand_ssh_tokens(value, o); break;
            case Key::port:
                try {
                    o.port = parse_port(value);
                } catch (const common::Error&) {
                    continue;  // an unparsable Port line is ignored and obtains nothing
                }
                break;
            case Key::host_name: o.host_name = expand_ssh_tokens(value, o); break;
            case Key::proxy_jump:
                if (!ascii_iequals(value, "none")) o.proxy_jump = split_jump_list(value);
                break;
            case Key::identity_file:
                o.identity_files.push_back(expand_home_path(expand_ssh_tokens(value, o), home));
                break;
            case Key::known_hosts_file: o.known_hosts = expand_home_path(expand_ssh_tokens(value, o), home); break;
            case Key::strict_host_key:
                if (ascii_iequals(value, "no")) {
                    switch_checking_off(o);
                } else if (ascii_iequals(value, "accept-new")) {
                    o.accept_new = true;
                }
                break;
            case Key::proxy_command: break;
        }
        obtained.insert(*key);
    }
}

void apply_ssh_option_args(SshOptions& o, std::string_view option) {
    auto eq = option.find('=');
    if (eq == std::string_view::npos)
        throw common::ClassifiedError(common::FailureClass::ssh_option_unsupported,
                                      format_msg(msg::bad_o_format, option));
    auto lower = ascii_lower(option.substr(0, eq));
    auto value = option.substr(eq + 1);
    auto key = find_key(lower);
    auto warn = [&] { client_log()->warn(format_msg(msg::option_ignored, option)); };
    if (!key || *key == Key::proxy_command) return warn();
    switch (*key) {
        case Key::user: o.user = std::string(value); break;
        case Key::port: o.port = parse_port(value); break;
        case Key::host_name: o.host_name = std::string(value); break;
        case Key::proxy_jump:
            if (ascii_iequals(value, "none")) return warn();
            o.proxy_jump = split_jump_list(value);
            break;
        case Key::identity_file: o.identity_files.push_back(expand_home_path(value, std::nullopt)); break;
        case Key::known_hosts_file: o.known_hosts = expand_home_path(value, std::nullopt); break;
        case Key::strict_host_key:
            if (ascii_iequals(value, "no")) {
                switch_checking_off(o);
            } else if (ascii_iequals(value, "accept-new")) {
                o.accept_new = true;
            } else {
                warn();
            }
            break;
        case Key::proxy_command: break;
    }
}

}  // namespace kestovarn::ssh
