// The owner of one open file descriptor: it closes the descriptor when it goes, and moves but
// never copies, so each descriptor has exactly one owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestovarn::common {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` as returned by open(), socket() and the like; a negative one owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over (to a caller that closes it and checks the result).
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one owned so far, then owns `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace kestovarn::common
