#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::common {

namespace {
constexpr std::size_t chunk_bytes = 64 * 1024;

constexpr std::string_view not_regular = "not a regular file ({})";
constexpr std::string_view too_large = "larger than {} bytes";

// At most `limit` + 1 bytes of the open file.
FileBytes read_open_file(const UniqueFd& file, std::size_t limit) {
    const std::size_t wanted = limit == unbounded_file ? limit : limit + 1;
    FileBytes out;
    char chunk[chunk_bytes];
    while (out.text.size() < wanted) {
        const ssize_t n = ::read(file.get(), chunk, std::min(sizeof chunk, wanted - out.text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errno};
        if (n == 0) break;
        out.text.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

}  // namespace

FileBytes try_read_file(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {{}, errno};
    return read_open_file(file, limit);
}

std::string read_file(const std::filesystem::path& path, std::string context, std::size_t limit) {
    auto read = try_read_file(path, limit);
    if (read.error != 0) throw_errno(read.error, std::move(context));
    return std::move(read.text);
}

std::string read_regular_file(const std::filesystem::path& path, std::string context, std::size_t limit) {
    // O_NONBLOCK only matters for what is refused below: a regular file's reads never wait.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) throw_errno(errno, std::move(context));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_errno(errno, std::move(context));
    if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, std::move(context));
    if (!S_ISREG(st.st_mode)) throw_with_cause(std::move(context), fmt::format(not_regular, kind_of(st.st_mode)));
    if (static_cast<std::uintmax_t>(st.st_size) > limit)
        throw_with_cause(std::move(context), fmt::format(too_large, limit));
    auto read = read_open_file(file, limit);
    if (read.error != 0) throw_errno(read.error, std::move(context));
    // A file still being written may have grown past the bound since fstat.
    if (read.text.size() > limit) throw_with_cause(std::move(context), fmt::format(too_large, limit));
    return std::move(read.text);
}

}  // namespace kestovarn::common
