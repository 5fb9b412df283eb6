#include "common/atomic_file.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::common {

namespace {

// Length of the UTF-8 sequence starting at `bytes[i]`, or 0 when it is malformed.
std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const auto n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write failed");
        }
        if (n == 0) throw Error("failed to write whole buffer");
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
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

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
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, atomic_file_mode));
    if (fd.get() < 0) throw_errno(errno, "failed to create temp file " + display_path(temp));

    with_context("failed to write temp file " + display_path(temp), [&] { write_all(fd.get(), contents); });

    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) throw_errno(errno, "failed to sync temp file " + display_path(temp));
    }
    ::close(fd.release());

    const auto replace_context = "failed to replace " + display_path(path) + " with " + display_path(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        with_context(replace_context, [&] {
            throw_errno(code, "failed to rename " + display_path(temp) + " to " + display_path(path));
        });
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(errno, replace_context);
    while (::chmod(path.c_str(), atomic_file_mode) != 0) {
        if (errno != EINTR) throw_errno(errno, replace_context);
    }
}

}  // namespace kestovarn::common
