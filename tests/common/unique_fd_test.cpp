// The descriptor owner: each descriptor is closed exactly once, by whoever owns it last.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "common/unique_fd.hpp"

namespace {

using kestovarn::common::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhicheverWayTheDescriptorGoes) {
    int raw = -1;
    {
        UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = first.get();
        ASSERT_TRUE(first.valid());
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int handed = kept.release();
    EXPECT_FALSE(kept.valid());
    EXPECT_TRUE(is_open(handed));
    kept.reset(handed);
    kept.reset();
    EXPECT_FALSE(is_open(handed));

    UniqueFd none(-1);
    EXPECT_FALSE(none.valid());
}

}  // namespace
