#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::common {

namespace {
constexpr std::size_t chunk_bytes = 64 * 1024;
}

FileBytes try_read_file(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {{}, errno};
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

std::string read_file(const std::filesystem::path& path, std::string context, std::size_t limit) {
    auto read = try_read_file(path, limit);
    if (read.error != 0) throw_errno(read.error, std::move(context));
    return std::move(read.text);
}

}  // namespace kestovarn::common
