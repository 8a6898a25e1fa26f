/*
 * Checks the bookkeeping of NullStream: the counters, the position and size after transfers and
 * seeks, and the copy from a stream that has no end. The steps within a test build on each other,
 * so moving one changes the values expected later.
 */
#include "lib/base/stream/null_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(NullStreamTest, CountsWhatPassesAndReadsZeros) {
    NullStream stream;
    EXPECT_EQ(stream.Write("0123456789", 10), 10);
    EXPECT_EQ(stream.Seek(4, kSeekBegin), 4);
    char buffer[3] = {'x', 'x', 'x'};
    EXPECT_EQ(stream.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), std::string(3, '\0'));
    EXPECT_EQ(stream.Size(), 10);
    EXPECT_EQ(stream.BytesWritten(false), 10);
    // The reset returns the old total first and the next call sees 0; the write counter isn't
    // touched.
    EXPECT_EQ(stream.BytesRead(true), 3);
    EXPECT_EQ(stream.BytesRead(false), 0);
    // Size 10 plus 5 gives 15, and the seek alone leaves the size at 10. The read of 2 below then
    // raises it to 17.
    EXPECT_EQ(stream.Seek(5, kSeekEnd), 15);
    EXPECT_EQ(stream.Size(), 10);
    // A transfer past the size raises it.
    EXPECT_EQ(stream.ReadFully(buffer, 2), 2);
    EXPECT_EQ(stream.Size(), 17);
    EXPECT_EQ(stream.ReadState(), kStreamOk);
    EXPECT_EQ(stream.WriteState(), kStreamOk);
}

TEST(NullStreamTest, SeekAndTruncateFollowTheirRules) {
    struct Case {
        std::int64_t offset;
        int whence;
        std::int64_t result;
    };
    // The rows run in order: -2 from the current position needs the 1000000 before it, and the
    // rows from the end use the size 50 set by Truncate. The failing row comes last and leaves the
    // position at INT64_MAX for the write that follows.
    const Case cases[] = {
        {-3, kSeekBegin, 0}, {1000000, kSeekBegin, 1000000},   {-2, kSeekCurrent, 999998},
        {-100, kSeekEnd, 0}, {INT64_MAX, kSeekEnd, INT64_MAX}, {7, 3, -1},
    };
    NullStream stream;
    EXPECT_GE(stream.Truncate(50), 0);
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(stream.Seek(c.offset, c.whence), c.result) << c.offset << " from " << c.whence;
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
    }
    // At the top of the range a write saturates instead of overflowing.
    EXPECT_EQ(stream.Write("ab", 2), 2);
    EXPECT_EQ(stream.Position(), INT64_MAX);
    EXPECT_EQ(stream.Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // The write at the top had raised the size to INT64_MAX; Truncate sets it back down to 8.
    EXPECT_EQ(stream.Truncate(8), 0);
    EXPECT_EQ(stream.Size(), 8);
}

TEST(NullStreamTest, NegativeCountsMoveNothing) {
    NullStream stream;
    // Null pointers are fine here because a count clamped to 0 touches no memory.
    EXPECT_EQ(stream.Read(nullptr, -5), 0);
    EXPECT_EQ(stream.Write(nullptr, -5), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.BytesRead(false), 0);
}

TEST(NullStreamTest, CopyToNeedsACountBecauseTheStreamNeverEnds) {
    NullStream stream;
    testing::ScriptedStream target;
    std::int64_t count = 0;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(target.writeCalls, 0);
    // More than one 4096-byte chunk of the generic copy, so it takes a second one of 904 bytes.
    count = 5000;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 5000);
    EXPECT_EQ(target.output, std::string(5000, '\0'));
    count = -1;
    EXPECT_EQ(stream.CopyTo(target, &count), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace sorvan
