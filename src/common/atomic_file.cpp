/*
 * Replaces a file by writing its new contents to a temporary sibling, syncing it and renaming it
 * over the target, and clears away temporaries that earlier processes left behind. The writer and
 * the cleanup share no state, only the name pattern: atomic_temp_path builds it and
 * remove_stale_temp_files parses it, so the two must change together. The order write, fsync,
 * close, rename matters, because the target must not be touched before the new bytes are complete.
 */
#include "common/atomic_file.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::common {

namespace {

// Length of the UTF-8 sequence starting at `bytes[i]`, or 0 when it is malformed.
std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 counts as 0, as a negative value would wrap to a huge unsigned one.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const auto n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write failed");
        }
        if (n == 0) throw Error("failed to write whole buffer");
        // A write may be short: if 4 of 10 bytes were taken, the next round offers the remaining
        // 6.
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto len = utf8_sequence_length(raw, i);
        if (len == 0) {
            // One replacement per bad byte, advancing by one so the loop always progresses: 'a',
            // 0xFF, 'b' becomes 5 bytes.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

// The temporary stays in the target's directory because rename cannot cross file systems.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::string base = name.empty() || !is_valid_utf8(name) ? std::string("config") : name;
    const std::string temp = "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(unix_nanos()) + ".tmp";
    return path.parent_path() / temp;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw_errno(ec.value(), "failed to create " + display_path(parent));
    }

    const auto temp = atomic_temp_path(path);
    // O_EXCL makes a name that already exists an error instead of truncating another writer's
    // file.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, atomic_file_mode));
    if (!fd.valid()) throw_errno(errno, "failed to create temp file " + display_path(temp));

    // Until the rename the temporary file is ours alone: any failure removes it, so a full
    // disk leaves no empty files and no stray copies of a secret.
    try {
        with_context("failed to write temp file " + display_path(temp), [&] { write_all(fd.get(), contents); });
        while (::fsync(fd.get()) != 0) {
            if (errno != EINTR) throw_errno(errno, "failed to sync temp file " + display_path(temp));
        }
        fd.reset();
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            // Saved first, since building the messages below may change errno.
            const int code = errno;
            with_context("failed to replace " + display_path(path) + " with " + display_path(temp), [&] {
                throw_errno(code, "failed to rename " + display_path(temp) + " to " + display_path(path));
            });
        }
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }

    const auto replace_context = "failed to replace " + display_path(path) + " with " + display_path(temp);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(errno, replace_context);
    // The umask may have cleared bits at open, so the mode is set again here. An error from this
    // point on is thrown with the new contents already in place.
    while (::chmod(path.c_str(), atomic_file_mode) != 0) {
        if (errno != EINTR) throw_errno(errno, replace_context);
    }
}

// Files with this process's own pid are removed too, so don't call it while this process is
// writing the same path.
void remove_stale_temp_files(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::string base = name.empty() || !is_valid_utf8(name) ? std::string("config") : name;
    const std::string prefix = "." + base + ".";
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // A bare file name has an empty parent, which cannot be iterated.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        // The size test keeps the subtraction below from wrapping: for config.toml,
        // ".config.toml.tmp" matches both ends, yet 16 - 13 - 4 is negative.
        if (!entry.starts_with(prefix) || !entry.ends_with(".tmp") || entry.size() <= prefix.size() + 4) continue;
        const std::string_view stamp(entry.data() + prefix.size(), entry.size() - prefix.size() - 4);
        const auto dot = stamp.find('.');
        // For target "config", ".config.toml.42.99.tmp" gives "toml.42.99" and is kept, as it
        // belongs to config.toml.
        if (dot == std::string_view::npos || !digits(stamp.substr(0, dot)) || !digits(stamp.substr(dot + 1))) continue;
        // A live process of another pid may be writing it right now; this process is not.
        pid_t pid = 0;
        const auto pid_text = stamp.substr(0, dot);
        if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc()) continue;
        // Signal 0 only probes for existence; EPERM means the process exists under another user.
        if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace kestovarn::common
