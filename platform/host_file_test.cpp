/*
 * Checks that a host_file closes its descriptor once, whether through its destructor after moves
 * or through close_file, by asking the kernel about the raw number kept aside.
 */
#include "platform/host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool is_open_fd(native_handle handle) {
    return ::fcntl(static_cast<int>(handle), F_GETFD) != -1;
}

TEST(HostFile, ClosesOnceWhenTheLastOwnerGoes) {
    host_file first;
    ASSERT_TRUE(the_host().open_read("/dev/null", first, read_share::any, true) == outcome_kind::not_a_file)
        << "a device is no file to read";
    ASSERT_TRUE(the_host().open_read("/proc/self/status", first, read_share::any, true));
    native_handle raw = first.handle;
    {
        host_file second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(is_open_fd(raw)) << "moving hands the file on without closing it";
        // Destroyed before second, which the move left empty, so the single close happens here.
        host_file third;
        third = std::move(second);
        EXPECT_EQ(third.handle, raw);
    }
    EXPECT_FALSE(is_open_fd(raw));
}

TEST(HostFile, CloseReportsAndLeavesNothingHeld) {
    host_file file;
    ASSERT_TRUE(the_host().open_read("/proc/self/status", file, read_share::any, true));
    native_handle raw = file.handle;
    // Closing must also empty the handle, or the destructor would close the same number again.
    EXPECT_TRUE(close_file(file));
    EXPECT_FALSE(is_open_fd(raw));
    EXPECT_FALSE(file);
    EXPECT_TRUE(close_file(file)) << "nothing held: nothing to fail";
}

} // namespace
