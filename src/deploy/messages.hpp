// The deploy area's own texts: errors, log lines and the scripts it sends to remote
// hosts ({path} and {port} are the only placeholders; every other brace is literal).
#pragma once

#include <string_view>

namespace kestovarn::deploy::msg {

// Errors.
inline constexpr std::string_view locate_executable_failed = "failed to locate current executable";
inline constexpr std::string_view read_local_helper_failed = "failed to read local helper {}";
inline constexpr std::string_view digest_failed = "failed to compute the SHA-256 of the local helper";
inline constexpr std::string_view helper_missing = "remote helper {} is missing or incompatible";
inline constexpr std::string_view reverse_port_in_use =
    "remote reverse listen address {} is taken by another listener: address already in use";
inline constexpr std::string_view direct_timed_out = "{} timed out after {}s";
inline constexpr std::string_view direct_label = "SSH direct-tcpip to {}";
inline constexpr std::string_view token_refused = "remote node at {} does not accept the token recorded for it";
inline constexpr std::string_view token_check_failed = "failed to check the recorded token with the remote node at {}";
inline constexpr std::string_view token_check_timed_out = "the remote node at {} did not answer the token check within {}s";
inline constexpr std::string_view token_check_reply_too_large = "the remote node's answer to the token check is too large";
inline constexpr std::string_view empty_helper_path = "the remote helper path is empty; nothing was uploaded";
inline constexpr std::string_view empty_checksum =
    "the remote checksum script for {} succeeded without an answer; nothing was uploaded";
inline constexpr std::string_view empty_locator_answer = "the remote install-path script named no path";
inline constexpr std::string_view node_of_other_user =
    "the node answering at {} runs as {}, not as the SSH login user {}";
inline constexpr std::string_view node_not_configured =
    "the node answering at {} is node {}, not node {} that the config.toml of {} names";
inline constexpr std::string_view other_node_answers =
    "the node answering at {} is node {} of user {}, not the one installed: another node holds its ports";
inline constexpr std::string_view token_unknown =
    "no token is recorded for node {} at {}: run `kestovarn node control peer-bootstrap {} --force` to reinstall "
    "it, or give its token with --remote-token";
inline constexpr std::string_view token_check_program_failed =
    "the remote program's token check exited with status {}: {}";
inline constexpr std::string_view helper_path_held =
    "remote helper path {} is not a file of the SSH login user alone (it is held by user {}) in a directory other "
    "users can write; nothing was uploaded or run: give a path in your home with --remote-path, or the remote_path "
    "key of the target's profile or of [defaults] in config.toml for `up` and daemon routes";
inline constexpr std::string_view token_check_no_way =
    "the SSH server refused a forwarded channel ({}) and the remote program could not check the token";
inline constexpr std::string_view asked_listener_failed =
    "remote peer service did not start its {} listener on {}: {}";
inline constexpr std::string_view listener_not_announced = "the node does not announce it";
inline constexpr std::string_view served_listener_unknown =
    "the node on {} serves {} but its service definition names no certificate and key to keep for it; nothing was "
    "installed: reinstall it with install-remote --remote-tls-cert PATH --remote-tls-key PATH (and "
    "--remote-tls-transport, --remote-quic-transport, --remote-tls-client-ca as it served them)";

// Log lines of target kestovarn::deploy::helper.
inline constexpr std::string_view probe_failed_log = "remote helper probe failed; uploading a fresh helper";
inline constexpr std::string_view checksum_failed_log = "remote helper checksum probe failed";
inline constexpr std::string_view already_matches_log = "remote helper already matches local sidecar; skipping upload";
inline constexpr std::string_view uploading_log = "uploading remote helper";

// The bare program name, left to the remote PATH.
inline constexpr std::string_view bare_program = "kestovarn";

// Remote commands and scripts.
// In a directory that others can write, or that is neither the user's nor root's, the name
// "$p" must be absent or a regular file (not a link) of the user or root that nobody else can
// write: else the owner of the name goes to {to} and the script exits 5. Nothing else there
// is written into, through or run. Ends with one space.
inline constexpr std::string_view held_guard_unix =
    "u=$(id -u); d=$(dirname \"$p\"); if [ -z \"$(find \"$d\" -prune \\( -user \"$u\" -o -user 0 \\) ! -perm -020 ! "
    "-perm -002 -print 2>/dev/null)\" ] && { [ -h \"$p\" ] || [ -e \"$p\" ]; } && { [ -h \"$p\" ] || [ ! -f \"$p\" ] || "
    "[ -z \"$(find \"$p\" -prune \\( -user \"$u\" -o -user 0 \\) ! -perm -020 ! -perm -002 -print)\" ]; }; then ls -ld "
    "\"$p\" | awk 'NR==1 {print $3}'{to}; exit 5; fi; ";
inline constexpr std::string_view probe_unix = "p={path}; {guard}\"$p\" remote --help >/dev/null";
inline constexpr std::string_view probe_windows = "{path} remote --help >NUL";
inline constexpr std::string_view probe_reverse_windows = "{path} remote --help | findstr /C:\"--reverse-socks\" >NUL";
inline constexpr std::string_view probe_reverse_unix =
    "set -eu; p={path}; {guard}\"$p\" remote --help 2>&1 | grep -q -- '--reverse-socks'; if command -v ss >/dev/null 2>&1 && ss -ltn "
    "2>/dev/null | awk '{print $4}' | grep -Eq '(:|\\]){port}$'; then echo 'remote reverse listen port {port} is "
    "already in use' >&2; exit 75; fi";

// The file must be a regular file (not a link), owned by the remote user and not
// writable by group or others before its digest may stand in for an upload (exit 4).
inline constexpr std::string_view checksum_unix =
    "set -eu; p={path}; {guard}[ -f \"$p\" ] || exit 2; [ ! -h \"$p\" ] && [ -O \"$p\" ] || exit 4; if [ -n \"$(find \"$p\" "
    "-prune \\( -perm -020 -o -perm -002 \\) -print)\" ]; then exit 4; fi; if command -v sha256sum >/dev/null 2>&1; "
    "then h=$(sha256sum < \"$p\" | awk '{print $1}'); elif command -v shasum >/dev/null 2>&1; then h=$(shasum -a 256 "
    "< \"$p\" | awk '{print $1}'); else exit 3; fi; l=$(wc -c <\"$p\" | tr -d ' '); printf '%s %s\\n' \"$h\" \"$l\"";
inline constexpr std::string_view checksum_windows =
    "powershell -NoProfile -ExecutionPolicy Bypass -Command \"$p=[Environment]::ExpandEnvironmentVariables('{path}'); "
    "if (!(Test-Path -LiteralPath $p)) { exit 2 }; $h=(Get-FileHash -Algorithm SHA256 -LiteralPath "
    "$p).Hash.ToLowerInvariant(); $l=(Get-Item -LiteralPath $p).Length; Write-Output \\\"$h $l\\\"\"";
inline constexpr std::string_view upload_failed = "failed to upload remote helper {}";
// {traps} and {check} are the whole-file traps and check of deploy/whole_file.hpp.
inline constexpr std::string_view upload_unix =
    "set -eu; umask 077; p={path}; {guard}mkdir -p \"$(dirname \"$p\")\"; tmp=$(mktemp \"$p.XXXXXX\"); {traps}cat > "
    "\"$tmp\"; {check}chmod 700 \"$tmp\"; mv -f \"$tmp\" \"$p\"; trap - EXIT; if [ -d \"$p\" ]; then rm -f "
    "\"$p/${tmp##*/}\"; exit 5; fi; {guard}";
// Written to a temporary sibling and moved over the target once whole; the temporary
// file goes on every other ending.
inline constexpr std::string_view upload_windows =
    "powershell -NoProfile -ExecutionPolicy Bypass -Command \"$ErrorActionPreference='Stop'; "
    "$p=[Environment]::ExpandEnvironmentVariables('{path}'); $d=Split-Path -Parent $p; if ($d) { New-Item "
    "-ItemType Directory -Force -Path $d | Out-Null }; $tmp=$p+'.tmp.'+[Guid]::NewGuid().ToString('N'); try { "
    "$fs=[IO.File]::Open($tmp,'CreateNew','Write','None'); try { [Console]::OpenStandardInput().CopyTo($fs) } "
    "finally { $fs.Close() }; {check}Move-Item -LiteralPath $tmp -Destination $p -Force } finally { if (Test-Path "
    "-LiteralPath $tmp) { Remove-Item -LiteralPath $tmp -Force } }\"";
inline constexpr std::string_view locator_unix =
    "set -eu; umask 077; home=\"${HOME:-/tmp}\"; base=\"\"; for d in \"$home/.local/bin\" \"$home/bin\" \"$home/.kestovarn/bin\"; "
    "do case \":${PATH:-}:\" in *\":$d:\"*) base=\"$d\"; break;; esac; done; if [ -z \"$base\" ]; then "
    "base=\"$home/.local/bin\"; fi; mkdir -p \"$base\"; case \":${PATH:-}:\" in *\":$base:\"*) ;; *) "
    "profile=\"$home/.profile\"; touch \"$profile\" 2>/dev/null && if ! grep -q 'kestovarn managed PATH' \"$profile\" "
    "2>/dev/null; then printf '\\n# kestovarn managed PATH\\ncase \":$PATH:\" in *\":$HOME/.local/bin:\"*) ;; *) "
    "export PATH=\"$HOME/.local/bin:$PATH\";; esac\\n' >> \"$profile\"; fi || true;; esac; printf '%s' "
    "\"$base/kestovarn\"";
inline constexpr std::string_view locator_windows = "%LOCALAPPDATA%\\kestovarn\\bin\\kestovarn.exe";
inline constexpr std::string_view stdio_bridge = "{} remote --stdio";
// A POSIX host runs a helper through a script of the framed runner ({args} quoted).
inline constexpr std::string_view helper_exec_unix = "p={path}; {guard}exec \"$p\" {args}";
inline constexpr std::string_view stdio_bridge_args = "remote --stdio";

}  // namespace kestovarn::deploy::msg
