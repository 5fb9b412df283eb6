// Whole-file replacement for every file the program persists as a unit (config.toml and
// the daemon's JSON stores): the bytes go to a hidden sibling, are synced, and are renamed
// over the target, so a reader sees either the old file or the new one, never a mixture.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestovarn::common {

constexpr unsigned atomic_file_mode = 0600;  // permission bits of the written target

// Replaces `path` with exactly `contents`, mode 0600, creating missing parent directories.
// On failure before the rename the target is untouched; a temporary file that was created
// stays behind under its hidden ".tmp" name. Throws common::Error with a context chain.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The hidden sibling name used for `path`: ".{name}.{pid}.{nanoseconds}.tmp", the name being
// "config" when the file name is missing or not valid UTF-8.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// `path` as text for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestovarn::common
