// The work of the remote admin intents on this host: file checksum, install defaults (free
// ports, identity, config path), the node's state files, a doctor report, and the Git proxy
// values written into or removed from a Git configuration file. Blocking file and socket I/O;
// one intent per `remote admin` process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/admin.hpp"

namespace kestovarn::remote {

inline constexpr std::size_t checksum_chunk_bytes = 64 * 1024;

// "~/x" becomes the home directory joined with "x" when a home is known; else unchanged.
std::string expand_admin_home_path(const std::string& text);
// `.kestovarn/config.toml` under the home directory (the temporary directory without one).
std::filesystem::path remote_config_toml_path();
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);
nlohmann::json remote_state_files_report(const std::optional<std::string>& remote_tcp,
                                         const std::optional<std::string>& remote_path);
// The configuration file a Git intent edits. In a linked worktree (a `.git` file naming a
// gitdir that has a `commondir`) it is the common directory's config, the one Git reads.
std::filesystem::path resolve_git_config_path(const std::optional<std::string>& config_path,
                                              const std::optional<std::string>& workspace_path);

// The intent's document, or an error whose outer message is the report's `error`.
nlohmann::json execute_remote_admin_intent(const AdminIntent& intent);

}  // namespace kestovarn::remote
