// The per-user data directory and the files named in it, "~/" expansion of path settings,
// secure random tokens and file fingerprints. Every per-user path of the system is formed
// here; nothing here creates, tests or normalises a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestovarn::config {

constexpr std::size_t secure_token_bytes = 32;  // random bytes behind a token (64 hex digits)

// `KESTOVARN_HOME` verbatim when set and not empty, else the home directory joined with
// ".kestovarn". Throws "cannot determine home directory".
std::filesystem::path resolve_data_dir();
std::filesystem::path config_file_path();
std::filesystem::path routes_file_path();

// A leading "~/" becomes the home directory (path-joined with the rest); any other text,
// and every text when no home directory is known, comes back unchanged.
std::filesystem::path expand_home_path(const std::string& text);

// 32 bytes from the kernel's random source as 64 lower-case hex digits. Throws
// "failed to generate secure transport token" over the OS error.
std::string generate_secure_token();

// "sha256:" and the 64-digit lower-case SHA-256 of the file; nullopt when it cannot be read.
std::optional<std::string> sha256_file_fingerprint(const std::filesystem::path& path);

}  // namespace kestovarn::config
