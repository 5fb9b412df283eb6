#include "deploy/helper.hpp"

#include <charconv>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/logger_once.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "deploy/messages.hpp"
#include "deploy/quoting.hpp"
#include "ssh/channels.hpp"
#include "ssh/messages.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
using config::RemotePlatform;

namespace {

const auto& helper_log() { return common::logger_once<"kestovarn::deploy::helper">(); }

std::filesystem::path current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) common::throw_errno(ec.value(), std::string(msg::locate_executable_failed));
    return path;
}

std::string quoted_path(std::string_view path, RemotePlatform os) {
    return os == RemotePlatform::Windows ? powershell_literal(path) : posix_word(path);
}

void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<std::string>& v) {
    j[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<config::SocketAddr>& v) {
    j[key] = v ? nlohmann::ordered_json(v->to_string()) : nlohmann::ordered_json(nullptr);
}
void put_if_present(nlohmann::ordered_json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

}  // namespace

std::string default_remote_helper_path(RemotePlatform remote_os) {
    if (remote_os == RemotePlatform::Windows) return fmt::format("%TEMP%\\kestovarn-{}.exe", common::build_arch);
    return fmt::format("/tmp/kestovarn-{}", common::build_arch);
}

LocalHelperImage hash_helper_image(std::string bytes) {
    auto hex = common::sha256_hex(bytes);
    if (!hex) throw common::Error(std::string(msg::digest_failed));
    LocalHelperImage image;
    image.len = bytes.size();
    image.sha256 = std::move(*hex);
    image.bytes = std::move(bytes);
    return image;
}

bool shell_checksum_matches(std::string_view output, const LocalHelperImage& image) {
    std::istringstream in{std::string(output)};
    std::string digest, length;
    if (!(in >> digest >> length)) return false;
    std::uint64_t len = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), len);
    if (ec != std::errc() || end != length.data() + length.size()) return false;
    return digest == image.sha256 && len == image.len;
}

std::string helper_path_guard(std::string_view remote_path, bool to_stderr) {
    if (remote_path.find('/') == std::string_view::npos) return {};
    return fill_placeholder(msg::held_guard_unix, "to", to_stderr ? " >&2" : "");
}

std::string helper_exec_script(std::string_view remote_path, std::string_view args) {
    auto script = fill_placeholder(msg::helper_exec_unix, "guard", helper_path_guard(remote_path));
    script = fill_placeholder(script, "args", args);
    return fill_placeholder(script, "path", posix_word(remote_path));
}

std::string helper_probe_command(std::string_view remote_path, RemotePlatform remote_os,
                                 std::optional<config::SocketAddr> reverse_listen) {
    const bool windows = remote_os == RemotePlatform::Windows;
    if (windows)
        return fill_placeholder(reverse_listen ? msg::probe_reverse_windows : msg::probe_windows, "path", remote_path);
    auto script = fill_placeholder(reverse_listen ? msg::probe_reverse_unix : msg::probe_unix, "guard",
                                   helper_path_guard(remote_path));
    script = fill_placeholder(script, "path", posix_word(remote_path));
    if (!reverse_listen) return script;
    return fill_placeholder(script, "port", std::to_string(reverse_listen->port));
}

std::string helper_checksum_command(std::string_view remote_path, RemotePlatform remote_os) {
    if (remote_os == RemotePlatform::Windows)
        return fill_placeholder(msg::checksum_windows, "path", quoted_path(remote_path, remote_os));
    auto script = fill_placeholder(msg::checksum_unix, "guard", helper_path_guard(remote_path, false));
    return fill_placeholder(script, "path", posix_word(remote_path));
}

std::string helper_upload_command(std::string_view remote_path, RemotePlatform remote_os, const WholeFile& file) {
    const bool windows = remote_os == RemotePlatform::Windows;
    auto script = fill_placeholder(windows ? msg::upload_windows : msg::upload_unix, "check",
                                   windows ? powershell_whole_file_check(file, "$p") : posix_whole_file_check(file, "$p"));
    script = fill_placeholder(script, "traps", posix_temp_file_traps);
    if (!windows) script = fill_placeholder(script, "guard", helper_path_guard(remote_path));
    return fill_placeholder(script, "path", quoted_path(remote_path, remote_os));
}

asio::awaitable<std::string> ensure_remote_helper(const ssh::SshSession& ssh, const config::TargetSettings& args,
                                                  std::optional<config::SocketAddr> reverse_listen) {
    const auto& path = args.remote_path;
    switch (args.deploy) {
        case config::DeployPolicy::Never:
            co_return path ? *path : std::string(msg::bare_program);
        case config::DeployPolicy::Always:
            break;
        case config::DeployPolicy::Auto: {
            if (!path) break;
            bool port_taken = false;
            try {
                try {
                    auto probe = helper_probe_command(*path, args.remote_os, reverse_listen);
                    ssh::CommandOutput probed;
                    if (args.remote_os == RemotePlatform::Windows)
                        probed = co_await ssh::run_ssh_command_with_input(ssh, std::move(probe), std::nullopt);
                    else
                        probed = co_await ssh::run_posix_script(ssh, std::move(probe));
                    if (probed.exit_status == 0) co_return *path;
                    // The probe's own answer for a port another listener holds: a fresh
                    // helper would not free it, so the attempt ends as a taken port.
                    port_taken = reverse_listen && args.remote_os != RemotePlatform::Windows &&
                                 probed.exit_status == reverse_port_in_use_status;
                    if (!port_taken)
                        throw common::Error(fmt::format(ssh::msg::command_status, probed.exit_status,
                                                        common::trim_unicode_space(probed.stderr_text)));
                } catch (...) {
                    common::rethrow_with_context(fmt::format(msg::helper_missing, *path));
                }
            } catch (const std::exception& e) {
                helper_log()->warn("{} remote_path={} error={}", msg::probe_failed_log, *path, common::error_line(e));
            }
            if (port_taken)
                throw common::ClassifiedError(common::FailureClass::bind_failed,
                                              fmt::format(msg::reverse_port_in_use, reverse_listen->to_string()));
            break;
        }
    }
    co_return co_await upload_remote_helper(ssh, path, args.remote_bin, args.remote_os);
}

asio::awaitable<std::string> upload_remote_helper(const ssh::SshSession& ssh, std::optional<std::string> remote_path,
                                                  std::optional<std::filesystem::path> local_binary,
                                                  RemotePlatform remote_os) {
    const std::filesystem::path local = local_binary ? *local_binary : current_executable();
    // Reading and hashing the image take a while for a large program: off the io threads.
    std::optional<LocalHelperImage> hashed;
    const auto read_context = fmt::format(msg::read_local_helper_failed, local.string());
    co_await common::run_blocking([&] { hashed.emplace(hash_helper_image(common::read_file(local, read_context))); });
    const auto image = std::move(*hashed);
    const std::string path = remote_path ? *remote_path : default_remote_helper_path(remote_os);
    if (path.empty()) throw common::Error(std::string(msg::empty_helper_path));

    // Only the remote shell's own digest of a file that nobody else can have written
    // may spare the copy: the copy itself is never asked to vouch for itself.
    std::optional<std::string> checksum;
    std::optional<std::string> held_by;
    try {
        auto script = helper_checksum_command(path, remote_os);
        if (remote_os == RemotePlatform::Windows) {
            checksum = co_await ssh::run_ssh_command(ssh, std::move(script));
        } else {
            auto out = co_await ssh::run_posix_script(ssh, std::move(script));
            if (out.exit_status == helper_path_held_status)
                held_by = std::string(common::trim_unicode_space(out.stdout_text));
            else if (out.exit_status != 0)
                throw common::Error(fmt::format(ssh::msg::command_status, out.exit_status,
                                                common::trim_unicode_space(out.stderr_text)));
            else
                checksum = std::move(out.stdout_text);
        }
    } catch (const std::exception& e) {
        helper_log()->info("{} remote_path={} error={}", msg::checksum_failed_log, path, common::error_line(e));
    }
    if (held_by) throw common::Error(fmt::format(msg::helper_path_held, path, *held_by));
    // A script that succeeded without an answer did not run as written: nothing is sent.
    if (checksum && common::trim_unicode_space(*checksum).empty())
        throw common::Error(fmt::format(msg::empty_checksum, path));
    const bool matches = checksum && shell_checksum_matches(*checksum, image);
    if (matches) {
        helper_log()->info("{} remote_path={} bytes={} sha256={}", msg::already_matches_log, path, image.len,
                           image.sha256);
        co_return path;
    }
    helper_log()->info("{} remote_path={} bytes={} sha256={}", msg::uploading_log, path, image.len, image.sha256);
    // Built before the co_await: g++ 12 destroys a braced temporary inside one twice.
    const WholeFile announced{image.len, image.sha256};
    auto command = helper_upload_command(path, remote_os, announced);
    try {
        if (remote_os == RemotePlatform::Windows) {
            co_await ssh::upload_file_over_ssh(ssh, std::move(command), image.bytes);
        } else {
            co_await ssh::upload_with_posix_script(ssh, std::move(command), image.bytes);
        }
    } catch (...) {
        common::rethrow_with_context(fmt::format(msg::upload_failed, path));
    }
    co_return path;
}

asio::awaitable<std::string> run_host_line_checked(const ssh::SshSession& ssh, std::string line,
                                                   RemotePlatform remote_os) {
    if (remote_os == RemotePlatform::Windows) co_return co_await ssh::run_ssh_command(ssh, std::move(line));
    co_return co_await ssh::run_posix_script_checked(ssh, std::move(line));
}

asio::awaitable<std::string> remote_binary_locator_script(const ssh::SshSession& ssh, RemotePlatform remote_os) {
    if (remote_os == RemotePlatform::Windows) co_return std::string(msg::locator_windows);
    auto out = co_await ssh::run_posix_script_checked(ssh, std::string(msg::locator_unix));
    const auto first = out.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) throw common::Error(std::string(msg::empty_locator_answer));
    const auto last = out.find_last_not_of(" \t\r\n\f\v");
    co_return out.substr(first, last - first + 1);
}

std::string serialize_remote_admin_intent(const RemoteAdminIntent& intent) {
    nlohmann::ordered_json j;
    std::visit(
        [&j](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, admin::Checksum>) {
                j["command"] = "checksum";
                j["path"] = v.path;
            } else if constexpr (std::is_same_v<T, admin::Defaults>) {
                j["command"] = "defaults";
                j["preferred_transport"] = v.preferred_transport.to_string();
                j["preferred_control"] = v.preferred_control.to_string();
            } else if constexpr (std::is_same_v<T, admin::Status> || std::is_same_v<T, admin::Doctor>) {
                j["command"] = std::is_same_v<T, admin::Status> ? "status" : "doctor";
                put_optional(j, "remote_tcp", v.remote_tcp);
                put_optional(j, "remote_path", v.remote_path);
            } else if constexpr (std::is_same_v<T, admin::GitApply>) {
                j["command"] = "git_apply";
                put_if_present(j, "config_path", v.config_path);
                put_if_present(j, "workspace_path", v.workspace_path);
                put_optional(j, "http_proxy", v.http_proxy);
                put_optional(j, "https_proxy", v.https_proxy);
            } else {
                j["command"] = "git_cleanup";
                put_if_present(j, "config_path", v.config_path);
                put_if_present(j, "workspace_path", v.workspace_path);
            }
        },
        intent);
    return j.dump();
}

}  // namespace kestovarn::deploy
