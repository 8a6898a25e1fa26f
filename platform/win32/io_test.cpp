/*
 * Checks _close on real descriptors of /dev/null, one open and one closed beforehand.
 */
#include "platform/win32/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/error.h"

namespace {

TEST(CloseDescriptorTest, ClosesAnOpenDescriptor) {
    const int descriptor = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(_close(descriptor), 0);
    // F_GETFD fails with EBADF for a number that is not open.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(CloseDescriptorTest, ClosedDescriptorFailsWithEbadfAndInvalidHandle) {
    const int descriptor = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::close(descriptor), 0);
    // Both error values are cleared, so stale ones cannot pass the checks below.
    SetLastError(0);
    errno = 0;
    EXPECT_EQ(_close(descriptor), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
