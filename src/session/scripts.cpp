#include "session/scripts.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "deploy/quoting.hpp"

namespace kestovarn::session {

namespace {

std::string join_lines(std::string_view prefix, const std::vector<std::string>& paths) {
    if (paths.empty()) return "    :";
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{} {}", prefix, deploy::posix_word(p));
    }
    return out;
}

constexpr std::string_view artifact_prefix =
    "set -eu; server_dir={}; relative_path={}; target=\"$HOME/$server_dir/$relative_path\"; ";

constexpr std::string_view git_apply_template = R"SH(
set -u
proxy_url={}
replace_arg={}

if ! command -v git >/dev/null 2>&1; then
  echo "brackwell: git not found on remote; skipped Git proxy config"
  exit 0
fi

apply_git_pair() {{
  scope_label="$1"
  shift
  config_scope="$1"
  shift
  if [ -n "$replace_arg" ]; then
    if git "$@" config "$config_scope" "$replace_arg" http.proxy "$proxy_url" && git "$@" config "$config_scope" "$replace_arg" https.proxy "$proxy_url"; then
      echo "brackwell: patched Git proxy for $scope_label"
      return 0
    fi
  elif git "$@" config "$config_scope" http.proxy "$proxy_url" && git "$@" config "$config_scope" https.proxy "$proxy_url"; then
    echo "brackwell: patched Git proxy for $scope_label"
    return 0
  fi
  echo "brackwell: failed to patch Git proxy for $scope_label" >&2
  return 1
}}

apply_workspace_git() {{
  workspace_path="$1"
  if [ ! -d "$workspace_path" ]; then
    echo "brackwell: workspace path missing, skipped Git proxy: $workspace_path"
    return 0
  fi
  if ! git -C "$workspace_path" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "brackwell: workspace is not a Git worktree, skipped: $workspace_path"
    return 0
  fi
  top_level="$(git -C "$workspace_path" rev-parse --show-toplevel 2>/dev/null || printf '%s' "$workspace_path")"
  apply_git_pair "workspace:$top_level" --local -C "$top_level"
}}

{}

if {}; then
  if [ {} -eq 0 ]; then
    echo "brackwell: no remote workspace folders available for workspace Git proxy config"
  else
{}
  fi
else
  echo "brackwell: workspace Git proxy config disabled"
fi
)SH";

constexpr std::string_view git_cleanup_template = R"SH(
if command -v git >/dev/null 2>&1; then
  git config --global --unset-all http.proxy >/dev/null 2>&1 || true
  git config --global --unset-all https.proxy >/dev/null 2>&1 || true
  echo "brackwell: cleaned global Git proxy config"

  cleanup_workspace_git() {{
    workspace_path="$1"
    if [ ! -d "$workspace_path" ]; then
      echo "brackwell: workspace path missing, skipped Git cleanup: $workspace_path"
      return 0
    fi
    if ! git -C "$workspace_path" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      echo "brackwell: workspace is not a Git worktree, skipped cleanup: $workspace_path"
      return 0
    fi
    top_level="$(git -C "$workspace_path" rev-parse --show-toplevel 2>/dev/null || printf '%s' "$workspace_path")"
    git -C "$top_level" config --local --unset-all http.proxy >/dev/null 2>&1 || true
    git -C "$top_level" config --local --unset-all https.proxy >/dev/null 2>&1 || true
    echo "brackwell: cleaned workspace Git proxy config: $top_level"
  }}

  if [ {} -eq 0 ]; then
    echo "brackwell: no remote workspace folders available for workspace Git cleanup"
  else
{}
  fi
else
  echo "brackwell: git not found on remote; skipped Git proxy cleanup"
fi)SH";

constexpr std::string_view cleanup_template = R"SH(
set -eu
server_dir={}

{}

status_file="$HOME/$server_dir/brackwell-status.json"
rm -f "$status_file"

env_file="$HOME/$server_dir/server-env-setup"
if [ -f "$env_file" ]; then
  tmp="$env_file.tmp.$$"
  awk '
    /{}/ {{ skip=1; next }}
    /{}/ {{ skip=0; next }}
    skip != 1 {{ print }}
  ' "$env_file" > "$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$env_file"
fi

echo "brackwell: cleanup complete"
)SH";

}  // namespace

std::string shell_quote_or_empty(std::string_view text) {
    return "'" + deploy::shell_single_quote(text, '\'', "'\"'\"'") + "'";
}

std::string read_artifact_command(std::string_view server_dir, std::string_view relative_path) {
    return fmt::format(fmt::runtime(artifact_prefix), shell_quote_or_empty(server_dir),
                       shell_quote_or_empty(relative_path)) +
           "if [ -f \"$target\" ]; then cat \"$target\"; fi";
}

std::string write_artifact_command(std::string_view server_dir, std::string_view relative_path, bool backup) {
    const std::string_view backup_snippet =
        backup ? "if [ -f \"$target\" ] && [ ! -e \"$target.vscode-brackwell.bak\" ]; then cp \"$target\" "
                 "\"$target.vscode-brackwell.bak\" 2>/dev/null || true; fi; "
               : "";
    return fmt::format(fmt::runtime(artifact_prefix), shell_quote_or_empty(server_dir),
                       shell_quote_or_empty(relative_path)) +
           "mkdir -p \"$(dirname \"$target\")\"; tmp=\"$target.tmp.$$\"; umask 077; cat > \"$tmp\"; " +
           std::string(backup_snippet) + "mv \"$tmp\" \"$target\"; chmod 600 \"$target\" 2>/dev/null || true";
}

std::string server_env_block(const nlohmann::json& env_values) {
    std::string out(env_block_start);
    for (const auto& [name, value] : env_values.items())
        out += fmt::format("\nexport {}={}", name, deploy::posix_word(value.get<std::string>()));
    out += '\n';
    out += env_block_end;
    return out;
}

std::string patch_server_env(std::string_view current, std::string_view block) {
    std::vector<std::string_view> kept;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < current.size()) {
        auto nl = current.find('\n', pos);
        auto line = current.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? current.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto t = common::trim_ascii_space(line);
        if (t == env_block_start) {
            inside = true;
        } else if (t == env_block_end) {
            inside = false;
        } else if (!inside) {
            kept.push_back(line);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) out += '\n';
    out += block;
    out += '\n';
    return out;
}

std::string build_git_apply_script(std::string_view proxy_url, std::string_view replace_arg, bool git_global,
                                   bool git_workspace, const std::vector<std::string>& workspace_paths) {
    const std::string global_line = git_global ? "apply_git_pair \"global\" --global || true"
                                               : "echo \"brackwell: global Git proxy config disabled\"";
    return fmt::format(fmt::runtime(git_apply_template), deploy::posix_word(proxy_url), deploy::posix_word(replace_arg),
                       global_line, git_workspace ? "true" : "false", workspace_paths.size(),
                       join_lines("apply_workspace_git", workspace_paths));
}

std::string build_remote_cleanup_script(std::string_view server_dir, const std::vector<std::string>& workspace_paths,
                                        bool git_cleanup_by_script) {
    const std::string git_part =
        git_cleanup_by_script
            ? fmt::format(fmt::runtime(git_cleanup_template), workspace_paths.size(),
                          join_lines("cleanup_workspace_git", workspace_paths))
            : "echo \"brackwell: Git proxy cleanup handled by kestovarn remote admin\"";
    return fmt::format(fmt::runtime(cleanup_template), deploy::posix_word(server_dir), git_part, env_block_start,
                       env_block_end);
}

}  // namespace kestovarn::session
