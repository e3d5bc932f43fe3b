/*
 * Takes real descriptors on /dev/null and asks the system whether each number is still open, so
 * that moving, releasing and closing are judged by their effect and not by the owner's own word.
 */
#include "platform/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool is_open_fd(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
    int raw = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        unique_fd first(raw);
        unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(is_open_fd(raw)) << "moving hands the descriptor on without closing it";
        unique_fd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
    }
    EXPECT_FALSE(is_open_fd(raw));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndCloseFdReports) {
    int raw = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    unique_fd owner(raw);
    EXPECT_EQ(owner.release(), raw);
    EXPECT_TRUE(is_open_fd(raw));
    // The released descriptor has no owner now, so a new one takes it for close_fd to close.
    unique_fd again(raw);
    EXPECT_TRUE(close_fd(again));
    EXPECT_FALSE(is_open_fd(raw));
    EXPECT_FALSE(again);
    EXPECT_TRUE(close_fd(again)) << "nothing held: nothing to fail";
}

} // namespace
