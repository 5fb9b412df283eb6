#include "session/scripts.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "deploy/quoting.hpp"
#include "deploy/whole_file.hpp"
#include "session/messages.hpp"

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
    "set -eu; umask 077; server_dir={}; relative_path={}; target=\"$HOME/$server_dir/$relative_path\"; ";

// The temporary files of a write ("$tmp" for the content, "$bak_tmp" for the backup) go when
// the script ends before their move: by an error, a failed check or a HUP, INT, PIPE or TERM.
// Each is made by mktemp in its target's own directory, so no name can be planted in advance.
constexpr std::string_view temp_file_traps =
    "tmp=; bak_tmp=; trap 'rm -f \"$tmp\" \"$bak_tmp\"' EXIT; "
    "trap 'rm -f \"$tmp\" \"$bak_tmp\"; exit 1' HUP INT PIPE TERM; ";

// "$dest": the file a write replaces, "$target" itself or, when that is a symbolic link, the
// file it leads to, so that the link stays. Resolved with `readlink` and `cd -P` alone (no
// `readlink -f` on older macOS), at most 40 links as the kernel does; every command
// substitution ends in a guard "x", so that a name ending in line feeds stays exact. A link to
// nothing, or to a file that cannot be replaced, fails the write, naming why, before anything
// changes.
constexpr std::string_view resolve_link = R"SH(dest="$target"; if [ -L "$target" ]; then
  link="$target"; hops=0
  while [ -L "$link" ]; do
    hops=$((hops + 1))
    if [ "$hops" -gt 40 ]; then echo "$target: more than 40 symbolic links in a row; left unchanged" >&2; exit 1; fi
    if ! next=$(readlink "$link" && printf x); then
      echo "$target: cannot read the symbolic link $link; left unchanged" >&2; exit 1
    fi
    next=${next%x}; next=${next%?}
    case $next in /*) link=$next ;; *) link=${link%/*}/$next ;; esac
  done
  link_dir=${link%/*}
  if ! dest_dir=$(CDPATH= cd -P "${link_dir:-/}" 2>/dev/null && pwd -P && printf x); then
    echo "$target is a symbolic link to $link, which does not exist; left unchanged" >&2; exit 1
  fi
  dest_dir=${dest_dir%?x}; dest="${dest_dir%/}/${link##*/}"
  if [ ! -e "$dest" ]; then why="which does not exist"
  elif [ ! -f "$dest" ]; then why="which is not a regular file"
  elif [ ! -w "$dest" ]; then why="which cannot be written"
  elif [ ! -w "$dest_dir" ]; then why="whose directory cannot be written"
  else why=; fi
  if [ -n "$why" ]; then echo "$target is a symbolic link to $dest, $why; left unchanged" >&2; exit 1; fi
fi; )SH";

// The backup of "$dest" beside "$target", written whole or not at all: an older backup stays
// when the copy fails, and so does the file.
constexpr std::string_view backup_snippet =
    "if [ -f \"$dest\" ]; then bak=\"$target.vscode-brackwell.bak\"; bak_tmp=$(mktemp \"$bak.XXXXXX\"); "
    "if ! err=$(cp \"$dest\" \"$bak_tmp\" 2>&1); then echo \"$target: backup to $bak failed, left unchanged: "
    "$err\" >&2; exit 1; fi; mv \"$bak_tmp\" \"$bak\"; bak_tmp=; fi; ";

constexpr std::string_view git_apply_template = R"SH(
set -u
umask 077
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

constexpr std::string_view git_read_template = R"SH(
set -u
if ! command -v git >/dev/null 2>&1; then
  exit 0
fi

workspace_top_level() {{
  [ -d "$1" ] || return 1
  git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
  git -C "$1" rev-parse --show-toplevel 2>/dev/null || printf '%s\n' "$1"
}}

show_git_values() {{
  index="$1"
  dir="$2"
  for key in http.proxy https.proxy; do
    if [ -z "$dir" ]; then
      values="$(git config --global --null --get-all "$key" 2>/dev/null | od -An -v -tx1 | tr -d ' \n')"
    else
      values="$(git -C "$dir" config --local --null --get-all "$key" 2>/dev/null | od -An -v -tx1 | tr -d ' \n')"
    fi
    printf '%s %s %s\n' "$index" "$key" "$values"
  done
}}

show_git_values 0 ''
{}
)SH";

constexpr std::string_view git_restore_template = R"SH(
if command -v git >/dev/null 2>&1; then
  workspace_top_level() {{
    [ -d "$1" ] || return 1
    git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
    git -C "$1" rev-parse --show-toplevel 2>/dev/null || printf '%s\n' "$1"
  }}
{}
else
  echo "brackwell: git not found on remote; skipped Git proxy cleanup"
fi)SH";

constexpr std::string_view cleanup_template = R"SH(
set -eu
umask 077
server_dir={}
{}

{}

status_file="$HOME/$server_dir/brackwell-status.json"
rm -f "$status_file"
{}
env_file="$HOME/$server_dir/server-env-setup"
if [ -f "$env_file" ] && grep -qF -e {} -e {} "$env_file"; then
  target="$env_file"
  {}
  tmp=$(mktemp "$dest.XXXXXX")
  if [ -n "$(tail -c 1 "$dest")" ]; then lf=0; else lf=1; fi
  awk -v lf="$lf" '
    /{}/ {{ skip=1; next }}
    /{}/ {{ skip=0; next }}
    skip != 1 {{ if (n++) printf "\n"; printf "%s", $0 }}
    END {{ if (n && lf) printf "\n" }}
  ' "$dest" > "$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$dest"
  tmp=
fi

echo "brackwell: cleanup complete"
)SH";

}  // namespace

std::string read_artifact_command(std::string_view server_dir, std::string_view relative_path) {
    return fmt::format(fmt::runtime(artifact_prefix), deploy::posix_word(server_dir),
                       deploy::posix_word(relative_path)) +
           "if [ -f \"$target\" ]; then cat \"$target\"; fi";
}

std::string write_artifact_command(std::string_view server_dir, std::string_view relative_path, bool backup,
                                   std::string_view contents) {
    return fmt::format(fmt::runtime(artifact_prefix), deploy::posix_word(server_dir),
                       deploy::posix_word(relative_path)) +
           "mkdir -p \"$(dirname \"$target\")\"; " + std::string(temp_file_traps) +
           std::string(resolve_link) + "tmp=$(mktemp \"$dest.XXXXXX\"); cat > \"$tmp\"; " +
           deploy::posix_whole_file_check(deploy::whole_file_of(contents), "$target") +
           (backup ? std::string(backup_snippet) : std::string()) +
           "mv \"$tmp\" \"$dest\"; tmp=; chmod 600 \"$dest\" 2>/dev/null || true";
}

std::string server_env_block(const nlohmann::json& env_values) {
    std::string out(env_block_start);
    for (const auto& [name, value] : env_values.items())
        out += fmt::format("\nexport {}={}", name, deploy::posix_word(value.get<std::string>()));
    out += '\n';
    out += env_block_end;
    return out;
}

namespace {

// The lines of `text`, each without its LF, and without the CR of a CR LF unless `keep_cr`.
std::vector<std::string_view> lines_of(std::string_view text, bool keep_cr = false) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!keep_cr && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string patch_server_env(std::string_view current, std::string_view block) {
    std::vector<std::string_view> kept;
    bool inside = false;
    // The user's lines keep their own CR LF, so that taking the block away gives them back.
    for (auto line : lines_of(current, true)) {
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
    // The file keeps its own ending: one without a final line feed gets none after the block.
    if (current.empty() || current.ends_with('\n')) out += '\n';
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

std::string build_remote_cleanup_script(std::string_view server_dir, std::string_view git_part, bool remove_own_values) {
    const std::string record_line =
        remove_own_values ? fmt::format("rm -f \"$HOME/$server_dir/{}\"\n", own_values_relative_path) : "";
    return fmt::format(fmt::runtime(cleanup_template), deploy::posix_word(server_dir), temp_file_traps, git_part,
                       record_line, deploy::posix_word(env_block_start), deploy::posix_word(env_block_end),
                       resolve_link, env_block_start, env_block_end);
}

std::string script_failure_message(std::string_view label, std::uint32_t status, std::string_view class_name,
                                   std::string_view stderr_text, std::string_view stdout_text) {
    const auto err = common::trim_ascii_space(stderr_text), out = common::trim_ascii_space(stdout_text);
    // Each branch owns its text: a view of a temporary would outlive it.
    std::string detail;
    if (!err.empty() && !out.empty()) detail = fmt::format("stderr: {}; stdout: {}", err, out);
    else if (!err.empty()) detail = err;
    else if (!out.empty()) detail = out;
    else detail = "no output";
    return fmt::format(fmt::runtime(msg::script_failed), label, status, class_name, detail);
}

namespace {

constexpr std::string_view proxy_variables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// The value of a proxy variable set on the line, quotes taken off; none for other lines.
std::optional<std::string> proxy_assignment(std::string_view line) {
    auto t = common::trim_ascii_space(line);
    if (t.starts_with("export ")) t = common::trim_ascii_space(t.substr(7));
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = t.substr(0, eq);
    if (std::find(std::begin(proxy_variables), std::end(proxy_variables), name) == std::end(proxy_variables))
        return std::nullopt;
    auto value = t.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

std::string hex_decode(std::string_view hex) {
    std::string out;
    if (hex.size() % 2) throw std::invalid_argument("odd");
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string scope_name(std::size_t index, const std::vector<std::string>& workspace_paths) {
    return index == 0 ? std::string(git_global_scope) : workspace_paths.at(index - 1);
}

}  // namespace

std::vector<std::string> server_env_proxy_lines(std::string_view text, const std::vector<std::string>& session_urls) {
    std::vector<std::string> out;
    bool inside = false;
    for (auto line : lines_of(text)) {
        const auto t = common::trim_ascii_space(line);
        if (t == env_block_start) inside = true;
        else if (t == env_block_end) inside = false;
        else if (auto value = proxy_assignment(line); !inside && value &&
                 std::find(session_urls.begin(), session_urls.end(), *value) == session_urls.end())
            out.emplace_back(line);
    }
    return out;
}

std::string with_server_env_lines(std::string_view text, const std::vector<std::string>& lines) {
    const auto present = lines_of(text);
    std::string out(text);
    for (const auto& line : lines) {
        if (std::find(present.begin(), present.end(), line) != present.end()) continue;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += line + "\n";
    }
    return out;
}

std::string build_git_read_script(const std::vector<std::string>& workspace_paths) {
    std::string lines;
    for (std::size_t i = 0; i < workspace_paths.size(); ++i)
        lines += fmt::format("if top=\"$(workspace_top_level {})\"; then show_git_values {} \"$top\"; fi\n",
                             deploy::posix_word(workspace_paths[i]), i + 1);
    return fmt::format(fmt::runtime(git_read_template), lines);
}

GitScopeValues parse_git_read_output(std::string_view out, const std::vector<std::string>& workspace_paths) {
    GitScopeValues values;
    for (auto line : lines_of(out)) {
        if (common::trim_ascii_space(line).empty()) continue;
        try {
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) throw std::invalid_argument("fields");
            const auto index = static_cast<std::size_t>(std::stoul(std::string(line.substr(0, sp1))));
            const auto key = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            if (key != git_proxy_keys[0] && key != git_proxy_keys[1]) throw std::invalid_argument("key");
            const auto bytes = hex_decode(line.substr(sp2 + 1));
            auto& list = values[scope_name(index, workspace_paths)][key];
            std::size_t pos = 0;
            while (pos < bytes.size()) {
                const auto nul = bytes.find('\0', pos);
                if (nul == std::string::npos) throw std::invalid_argument("unterminated");
                list.push_back(bytes.substr(pos, nul - pos));
                pos = nul + 1;
            }
        } catch (const std::exception&) {
            throw common::Error(fmt::format("unexpected Git values line: {}", line));
        }
    }
    return values;
}

std::string build_git_restore_part(const GitScopeValues& changes) {
    std::string body;
    for (const auto& [scope, keys] : changes) {
        const bool global = scope == git_global_scope;
        const std::string git = global ? "git config --global" : "git -C \"$top\" config --local";
        const std::string pad = global ? "  " : "    ";
        std::string lines;
        for (const auto& [key, list] : keys) {
            // The first value takes the place of the session's, so a single value comes back
            // where it was; the others follow it.
            if (list.empty()) lines += fmt::format("{}{} --unset-all {} >/dev/null 2>&1 || true\n", pad, git, key);
            for (std::size_t i = 0; i < list.size(); ++i)
                lines += fmt::format("{}{} {} {} {}\n", pad, git, i == 0 ? "--replace-all" : "--add", key,
                                     deploy::posix_word(list[i]));
        }
        if (global) {
            body += lines + "  echo \"brackwell: restored global Git proxy config\"\n";
        } else {
            body += fmt::format("  if top=\"$(workspace_top_level {})\"; then\n{}    echo \"brackwell: restored workspace Git "
                                "proxy config: $top\"\n  fi\n",
                                deploy::posix_word(scope), lines);
        }
    }
    if (!body.empty()) body.pop_back();
    return fmt::format(fmt::runtime(git_restore_template), body);
}

}  // namespace kestovarn::session
