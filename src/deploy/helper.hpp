// Provisioning of the program on a remote host over one SSH session: the deploy policy
// decision, the checksum skip, the upload, the persistent install location, and the
// JSON admin requests the remote program reads on its standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/resolve.hpp"
#include "config/socket_addr.hpp"
#include "deploy/whole_file.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

// "/tmp/kestovarn-{arch}", or "%TEMP%\kestovarn-{arch}.exe" (expanded by the remote side).
std::string default_remote_helper_path(config::RemotePlatform remote_os);

// The program file as it will be copied: bytes, length and lower-case hex SHA-256.
struct LocalHelperImage {
    std::string bytes;
    std::uint64_t len = 0;
    std::string sha256;
};
LocalHelperImage hash_helper_image(std::string bytes);

// "{digest} {length}" from the shell checksum; anything else is no match.
bool shell_checksum_matches(std::string_view output, const LocalHelperImage& image);

// The remote command of each step, with the path quoted for the host's shell.
std::string helper_probe_command(std::string_view remote_path, config::RemotePlatform remote_os,
                                 std::optional<config::SocketAddr> reverse_listen);
std::string helper_checksum_command(std::string_view remote_path, config::RemotePlatform remote_os);
std::string helper_upload_command(std::string_view remote_path, config::RemotePlatform remote_os,
                                  const WholeFile& file);

// The exit status of the reverse probe script when another listener holds the port.
inline constexpr std::uint32_t reverse_port_in_use_status = 75;
// The exit status of a helper script whose path is held by someone other than the user.
inline constexpr std::uint32_t helper_path_held_status = 5;

// The POSIX statements (ending with one space) that end a script naming its helper "$p" with
// helper_path_held_status when another user could have put or replaced what is at "$p",
// the owner of the name printed to stdout or (`to_stderr`) stderr; none for a bare program
// name, which the remote PATH finds.
std::string helper_path_guard(std::string_view remote_path, bool to_stderr = true);
// The script that execs the helper at `remote_path` with `args` once the guard passed.
std::string helper_exec_script(std::string_view remote_path, std::string_view args);

// The remote executable to run: the given path, the bare program name, or the path it
// was uploaded to, as the deploy policy decides. A reverse listen port that the probe finds
// taken fails with the class bind_failed ("... address already in use"), with no upload.
boost::asio::awaitable<std::string> ensure_remote_helper(const ssh::SshSession& ssh, const config::TargetSettings& args,
                                                         std::optional<config::SocketAddr> reverse_listen);

// Makes the remote file equal to the local binary (`local_binary`, else the running
// executable) unless the remote shell's checksum shows it already is; returns the path.
boost::asio::awaitable<std::string> upload_remote_helper(const ssh::SshSession& ssh,
                                                         std::optional<std::string> remote_path,
                                                         std::optional<std::filesystem::path> local_binary,
                                                         config::RemotePlatform remote_os);

// The answer of a line that must exit 0: sent as it is to a Windows host, run by the framed
// runner on a POSIX one.
boost::asio::awaitable<std::string> run_host_line_checked(const ssh::SshSession& ssh, std::string line,
                                                          config::RemotePlatform remote_os);

// The persistent install path of the program on the remote host.
boost::asio::awaitable<std::string> remote_binary_locator_script(const ssh::SshSession& ssh,
                                                                 config::RemotePlatform remote_os);

// Admin requests, written to the standard input of "{} remote admin".
namespace admin {
struct Checksum {
    std::string path;
};
struct Defaults {
    config::SocketAddr preferred_transport;
    config::SocketAddr preferred_control;
};
struct Status {
    std::optional<config::SocketAddr> remote_tcp;
    std::optional<std::string> remote_path;
};
struct Doctor {
    std::optional<config::SocketAddr> remote_tcp;
    std::optional<std::string> remote_path;
};
struct GitApply {
    std::optional<std::string> config_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
};
struct GitCleanup {
    std::optional<std::string> config_path;
    std::optional<std::string> workspace_path;
};
}  // namespace admin

using RemoteAdminIntent =
    std::variant<admin::Checksum, admin::Defaults, admin::Status, admin::Doctor, admin::GitApply, admin::GitCleanup>;

// One compact JSON object, `command` first, then the variant's members in order.
std::string serialize_remote_admin_intent(const RemoteAdminIntent& intent);

}  // namespace kestovarn::deploy
