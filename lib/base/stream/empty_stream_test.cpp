/*
 * Checks that an empty stream gives its fixed answers whatever counts and offsets it gets, that
 * bad arguments and an unsupported call set the right error, and that a new stream starts with one
 * reference.
 */
#include "lib/base/stream/empty_stream.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(EmptyStreamTest, HoldsNothingAndReportsTheEnd) {
    EmptyStream stream;
    char buffer[16];
    struct Case {
        const char* name;
        std::int64_t result;
        std::int64_t expected;
    };
    // The calls run here, in list order, while the table is built; the loop below only compares
    // the stored results.
    const Case cases[] = {
        {"Read", stream.Read(buffer, 16), 0},
        {"Write", stream.Write("abc", 3), 0},
        {"ReadFully", stream.ReadFully(buffer, 16), 0},
        {"WriteFully", stream.WriteFully("abc", 3), 0},
        {"BytesRead", stream.BytesRead(false), 0},
        {"BytesWritten", stream.BytesWritten(true), 0},
        {"Size", stream.Size(), 0},
        {"Seek from the start", stream.Seek(10, kSeekBegin), 0},
        {"Seek from the position", stream.Seek(-3, kSeekCurrent), 0},
        {"Seek from the end", stream.Seek(5, kSeekEnd), 0},
        {"Truncate to 0", stream.Truncate(0), 0},
        {"Truncate to 100", stream.Truncate(100), 0},
        {"ReadState", stream.ReadState(), kStreamEnd},
        {"WriteState", stream.WriteState(), kStreamEnd},
        {"Flush (default)", stream.Flush(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
}

TEST(EmptyStreamTest, BadArgumentsAndDefaultsFail) {
    EmptyStream stream;
    // Cleared before each failing call, so that the code read afterwards can only come from that
    // call.
    SetLastError(0);
    EXPECT_EQ(stream.Seek(0, 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    SetLastError(0);
    EXPECT_EQ(stream.Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    SetLastError(0);
    EXPECT_EQ(stream.SetReadTimeout(5), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(EmptyStreamTest, CopyToCopiesNothing) {
    EmptyStream stream;
    testing::ScriptedStream target;
    // Starts away from 0, so that the check below proves CopyTo stored the 0 itself.
    std::int64_t count = 500;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(target.writeCalls, 0);
}

TEST(EmptyStreamTest, NewEmptyStreamBelongsToTheCaller) {
    // StreamPtr takes over the reference that NewEmptyStream hands out; a count of 1 shows that it
    // added none of its own.
    StreamPtr stream(NewEmptyStream());
    EXPECT_EQ(stream->RefCount(), 1);
    EXPECT_EQ(stream->ReadState(), kStreamEnd);
}

}  // namespace
}  // namespace sorvan
