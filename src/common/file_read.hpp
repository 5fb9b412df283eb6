// Reading a whole file with open(2) and read(2), so that a failure carries the errno the
// system gave (a failed std::ifstream promises none), and reading a file of the program's
// own that someone may have replaced with a device, a FIFO or something huge.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace kestovarn::common {

inline constexpr std::size_t unbounded_file = std::numeric_limits<std::size_t>::max();  // bytes

struct FileBytes {
    std::string text;
    int error = 0;  // errno of the failed open or read; 0 when `text` is what the file held
};

// The bytes of the file at `path`, at most `limit` + 1 of them: a caller that accepts
// `limit` bytes sees a longer file without reading all of it. A missing file gives ENOENT,
// a directory EISDIR.
FileBytes try_read_file(const std::filesystem::path& path, std::size_t limit = unbounded_file);
// The same, a failure thrown as throw_errno(error, context).
std::string read_file(const std::filesystem::path& path, std::string context, std::size_t limit = unbounded_file);

// The whole regular file `path` leads to (a link is followed), of at most `limit` bytes. It
// is opened without waiting, so a FIFO in its place cannot hold the open, and judged by the
// opened descriptor. Throws `context` caused by the system's error (a directory is EISDIR),
// "not a regular file ({kind})" for a device, FIFO or socket, or "larger than {limit}
// bytes"; nothing is read from a file it refuses.
std::string read_regular_file(const std::filesystem::path& path, std::string context, std::size_t limit);

}  // namespace kestovarn::common
