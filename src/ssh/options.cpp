#include "ssh/options.hpp"

#include <cstdlib>
#include <unistd.h>

#include <iterator>
#include <system_error>
#include <utility>

#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/user_account.hpp"
#include "ssh/openssh_config.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view identity_names[] = {
    "id_rsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519", "id_ed25519_sk", "id_xmss", "id_dsa",
};

std::optional<std::uint16_t> try_parse_port(std::string_view text) {
    try {
        return parse_port(text);
    } catch (const common::Error&) {
        return std::nullopt;
    }
}

// Every hop's piece of a jump text, "none" dropped.
std::vector<std::string> jump_pieces(const std::vector<std::string>& jumps) {
    std::vector<std::string> out;
    for (const auto& text : jumps) {
        if (ascii_iequals(text, "none")) continue;
        auto pieces = split_jump_list(text);
        out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    }
    return out;
}

}  // namespace

std::vector<std::string> split_jump_list(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto comma = value.find(',', start);
        auto end = comma == std::string_view::npos ? value.size() : comma;
        auto piece = trim_unicode_space(value.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::uint16_t parse_port(std::string_view text) {
    const auto port = common::read_decimal(text, {.max = 0xFFFF, .plus = common::LeadingPlus::accepted_or_empty});
    if (!port) throw common::Error(std::string(common::decimal_fault_text(port.fault)));
    return static_cast<std::uint16_t>(port.value);
}

UserHostPort split_ssh_user_host(std::string_view text) {
    UserHostPort out;
    auto at = text.rfind('@');
    std::string_view rest = text;
    if (at != std::string_view::npos) {
        out.user = std::string(text.substr(0, at));
        rest = text.substr(at + 1);
    }
    // IPv6 literals: "[addr]" or "[addr]:port" lose their brackets; an unbracketed
    // literal (more than one colon) is a host without a port.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close != std::string_view::npos) {
            out.host = std::string(rest.substr(1, close - 1));
            auto tail = rest.substr(close + 1);
            if (tail.starts_with(':')) out.port = try_parse_port(tail.substr(1));
            return out;
        }
    }
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || rest.find(':') != colon) {
        out.host = std::string(rest);
        return out;
    }
    out.host = std::string(rest.substr(0, colon));
    out.port = try_parse_port(rest.substr(colon + 1));
    return out;
}

fs::path expand_home_path(std::string_view text, const std::optional<fs::path>& home) {
    if (text.empty()) return {};
    if (!text.starts_with("~/")) return fs::path(text);
    auto base = home ? home : common::home_dir();
    if (!base) return fs::path(text);
    return *base / text.substr(2);
}

std::optional<fs::path> config_home_dir(const fs::path& config) {
    auto parent = config.parent_path();
    if (parent.empty() || !ascii_iequals(parent.filename().string(), ".ssh")) return std::nullopt;
    return parent.parent_path();
}

std::vector<fs::path> default_identity_files(const fs::path& home) {
    std::vector<fs::path> out;
    for (auto name : identity_names) out.push_back(home / ".ssh" / name);
    return out;
}

void add_default_identity_files(SshOptions& options, const std::optional<fs::path>& home) {
    if (!home || !options.identity_files.empty()) return;
    for (auto& path : default_identity_files(*home)) {
        std::error_code ec;
        (void)fs::status(path, ec);
        if (!ec) options.identity_files.push_back(std::move(path));
    }
}

std::string hop_label(const SshOptions& options) {
    return fmt::format("{}@{}:{}", options.user, options.host_name, options.port);
}

SshTargetArgs ssh_target_args(std::string target, const common::SshAccess& access) {
    SshTargetArgs t;
    t.target = std::move(target);
    t.ssh_args = access.ssh_args;
    t.identity = access.identity;
    t.jump = access.jump;
    t.user = access.user;
    t.config = access.config;
    t.known_hosts = access.known_hosts;
    t.port = access.port;
    t.accept_new = access.accept_new;
    t.insecure_ignore_host_key = access.insecure_ignore_host_key;
    return t;
}

SshOptions resolve_ssh_options(const SshTargetArgs& args) {
    if (args.ssh_command) throw common::Error(std::string(msg::ssh_command_refused));
    auto target = split_ssh_user_host(args.target);
    std::optional<fs::path> initial_known_hosts =
        args.insecure_ignore_host_key ? std::optional<fs::path>(fs::path(known_hosts_off)) : args.known_hosts;
    auto home = args.config ? config_home_dir(*args.config) : std::nullopt;

    SshOptions opts;
    opts.host_alias = target.host;
    opts.host_name = target.host;
    opts.user = common::login_name(default_user_fallback);
    opts.known_hosts = initial_known_hosts;
    opts.accept_new = args.accept_new || args.insecure_ignore_host_key;
    opts.insecure_ignore_host_key = args.insecure_ignore_host_key;
    opts.connect_timeout_secs = args.connect_timeout_secs;

    apply_openssh_config(opts, args.config);

    static constexpr std::string_view valued_flags[] = {"-l", "-i", "-p", "-F", "-o"};
    const auto& a = args.ssh_args;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string_view arg = a[i];
        std::string_view flag;
        std::string_view value;
        bool known = false;
        for (auto f : valued_flags) {
            if (arg == f) {
                if (i + 1 >= a.size()) throw common::Error(format_msg(msg::missing_value, f));
                flag = f, value = a[++i], known = true;
                break;
            }
            if (f != "-F" && arg.size() > 2 && arg.starts_with(f)) {
                flag = f, value = arg.substr(2), known = true;
                break;
            }
        }
        if (!known) {
            client_log()->warn(format_msg(msg::arg_ignored, arg));
            continue;
        }
        switch (flag[1]) {
            case 'l': opts.user = std::string(value); break;
            case 'i': opts.identity_files.push_back(expand_home_path(value, std::nullopt)); break;
            case 'p': opts.port = parse_port(value); break;
            case 'F': apply_openssh_config(opts, fs::path(value)); break;
            case 'o': apply_ssh_option_args(opts, value); break;
        }
    }

    if (target.user) {
        opts.user = *target.user;
    } else if (args.user) {
        opts.user = *args.user;
    }
    if (target.port) {
        opts.port = *target.port;
    } else if (args.port) {
        opts.port = *args.port;
    }
    if (!args.identity.empty()) opts.identity_files = args.identity;
    add_default_identity_files(opts, home);

    auto pieces = jump_pieces(args.jump.empty() ? opts.proxy_jump : args.jump);
    for (const auto& piece : pieces) {
        auto hop_target = split_ssh_user_host(piece);
        SshOptions hop;
        hop.host_alias = hop_target.host;
        hop.host_name = hop_target.host;
        hop.user = common::login_name(default_user_fallback);
        hop.known_hosts = initial_known_hosts;
        hop.accept_new = opts.accept_new;
        hop.insecure_ignore_host_key = opts.insecure_ignore_host_key;
        hop.connect_timeout_secs = args.connect_timeout_secs;
        apply_openssh_config(hop, args.config);
        if (hop_target.user) hop.user = *hop_target.user;
        if (hop_target.port) hop.port = *hop_target.port;
        add_default_identity_files(hop, home);
        hop.proxy_jump.clear();  // jump hosts of jump hosts are not followed
        opts.jump_chain.push_back(std::move(hop));
    }

    if (opts.host_name.empty()) throw common::Error(std::string(msg::empty_host));
    return opts;
}

}  // namespace kestovarn::ssh
