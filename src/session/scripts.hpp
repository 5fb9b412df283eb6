// The shell texts remote setup sends over SSH: the artifact read and write commands, the
// server-env proxy block and its patch, the Git apply script and the cleanup script. Values
// from the session enter only as single-quoted words. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::session {

inline constexpr std::string_view settings_relative_path = "data/Machine/settings.json";
inline constexpr std::string_view server_env_relative_path = "server-env-setup";
inline constexpr std::string_view status_relative_path = "brackwell-status.json";
inline constexpr std::string_view env_block_start = "# >>> vscode-brackwell >>>";
inline constexpr std::string_view env_block_end = "# <<< vscode-brackwell <<<";

// 'text' with each ' as '"'"' ("''" for the empty text).
std::string shell_quote_or_empty(std::string_view text);

std::string read_artifact_command(std::string_view server_dir, std::string_view relative_path);
// With `backup`, an existing file is first copied to "<file>.vscode-brackwell.bak" unless
// that backup already exists: the first backup keeps the user's own file. The file is
// replaced only when all of `contents` arrived (the command reads it from stdin).
std::string write_artifact_command(std::string_view server_dir, std::string_view relative_path, bool backup,
                                   std::string_view contents);

// The marker lines around one "export NAME='value'" line per proxy variable.
std::string server_env_block(const nlohmann::json& env_values);
// Old blocks removed, the user's lines kept, the new block last with a final line feed.
std::string patch_server_env(std::string_view current, std::string_view block);

std::string build_git_apply_script(std::string_view proxy_url, std::string_view replace_arg, bool git_global,
                                   bool git_workspace, const std::vector<std::string>& workspace_paths);
std::string build_remote_cleanup_script(std::string_view server_dir, const std::vector<std::string>& workspace_paths,
                                        bool git_cleanup_by_script);

}  // namespace kestovarn::session
