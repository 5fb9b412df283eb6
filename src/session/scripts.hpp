// The shell texts remote setup sends over SSH: the artifact read and write commands, the
// server-env proxy block and its patch, the Git apply script, the Git values read and
// restore, and the cleanup script. Values from the session enter only as single-quoted
// words. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::session {

inline constexpr std::string_view settings_relative_path = "data/Machine/settings.json";
inline constexpr std::string_view server_env_relative_path = "server-env-setup";
inline constexpr std::string_view status_relative_path = "brackwell-status.json";
// The user's own proxy values as they were before the first session on the host applied its
// own, beside the status file; the last session's `down` puts them back and removes it.
inline constexpr std::string_view own_values_relative_path = "brackwell-user-proxy.json";
inline constexpr std::string_view env_block_start = "# >>> vscode-brackwell >>>";
inline constexpr std::string_view env_block_end = "# <<< vscode-brackwell <<<";

std::string read_artifact_command(std::string_view server_dir, std::string_view relative_path);
// With `backup`, an existing file is first copied to "<file>.vscode-brackwell.bak", which
// each such write replaces whole (a backup that cannot be made fails the write). The file is
// replaced only when all of `contents` arrived (the command reads it from stdin). A symbolic
// link is written through: the file it leads to is replaced and the link stays. Temporary
// files are made by mktemp beside their targets.
std::string write_artifact_command(std::string_view server_dir, std::string_view relative_path, bool backup,
                                   std::string_view contents);

// The marker lines around one "export NAME='value'" line per proxy variable.
std::string server_env_block(const nlohmann::json& env_values);
// Old blocks removed, the user's lines kept, the new block last; a final line feed after it
// unless the file had text and no final line feed.
std::string patch_server_env(std::string_view current, std::string_view block);
// The user's lines outside the blocks that set one of the eight proxy variables, except those
// whose value is one of `session_urls`.
std::vector<std::string> server_env_proxy_lines(std::string_view text, const std::vector<std::string>& session_urls);
// The text with each of `lines` it no longer holds appended; unchanged when it holds them all.
std::string with_server_env_lines(std::string_view text, const std::vector<std::string>& lines);

std::string build_git_apply_script(std::string_view proxy_url, std::string_view replace_arg, bool git_global,
                                   bool git_workspace, const std::vector<std::string>& workspace_paths);

// The Git scopes a session touches: "~/.gitconfig" (global) or a workspace path (the
// repository that holds it), with the values of "http.proxy" and "https.proxy" in order.
inline constexpr std::string_view git_global_scope = "~/.gitconfig";
inline constexpr std::string_view git_proxy_keys[] = {"http.proxy", "https.proxy"};
using GitValues = std::map<std::string, std::vector<std::string>>;  // by key
using GitScopeValues = std::map<std::string, GitValues>;            // by scope

// A script printing "{index} {key} {hex}" lines for each scope that exists (index 0 the
// global one, i + 1 the workspace path i), hex being the values each ended by a NUL byte; it
// prints nothing where Git is missing.
std::string build_git_read_script(const std::vector<std::string>& workspace_paths);
// The values in the read script's output. Throws "unexpected Git values line: {}".
GitScopeValues parse_git_read_output(std::string_view out, const std::vector<std::string>& workspace_paths);
// Shell lines (for the cleanup script's Git part) that set each listed key of each scope to
// exactly its values, none removing the key; a single value takes the place of the one there.
std::string build_git_restore_part(const GitScopeValues& changes);
inline constexpr std::string_view git_part_by_admin = "echo \"brackwell: Git proxy cleanup handled by kestovarn remote admin\"";

// "{label} failed with status {status} as {class_name}: {detail}", the detail the trimmed
// stderr, stdout, both ("stderr: {}; stdout: {}") or "no output".
std::string script_failure_message(std::string_view label, std::uint32_t status, std::string_view class_name,
                                   std::string_view stderr_text, std::string_view stdout_text);

// The status file and server-env block removed, with `git_part` before them; with
// `remove_own_values` the record of the user's own values goes too. A server-env-setup that
// holds no marker is not touched; one that does keeps its final line feed state and, when it
// is a symbolic link, the link.
std::string build_remote_cleanup_script(std::string_view server_dir, std::string_view git_part, bool remove_own_values);

}  // namespace kestovarn::session
