/*
 * Runs ReadOnlyMemoryStream over a constant text: reading, seeking and copying behave as in a
 * MemoryStream, while writing fails and the writer cast gives null. Addresses are compared with
 * the text itself to show that the buffered calls return the caller's block.
 */
#include "lib/base/stream/read_only_memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/stream/buffered_writer.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

constexpr char kText[] = "read only text";
// Leaves out the terminator, so the length is 14.
constexpr std::int64_t kLength = sizeof kText - 1;

TEST(ReadOnlyMemoryStreamTest, ReadsLikeAMemoryStream) {
    ReadOnlyMemoryStream stream(kText, kLength);
    char buffer[32];
    EXPECT_EQ(stream.Size(), kLength);
    EXPECT_EQ(stream.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "read");
    EXPECT_EQ(stream.ReadAvailable(), kLength - 4);
    std::int32_t count = 5;
    EXPECT_EQ(stream.Peek(&count), kText + 4);
    EXPECT_EQ(count, 5);
    // Four from the end is position 10, the start of "text"; asking for 32 bytes there returns the
    // 4 that are left.
    EXPECT_EQ(stream.Seek(-4, kSeekEnd), kLength - 4);
    EXPECT_EQ(stream.ReadFully(buffer, 32), 4);
    EXPECT_EQ(std::string(buffer, 4), "text");
    EXPECT_EQ(stream.ReadState(), kStreamEnd);
    std::int32_t size = 0;
    EXPECT_EQ(stream.GetBuffer(&size), kText);
    EXPECT_EQ(size, kLength);
    // The position stays at 14 from the read before, and the size still drops to 4.
    EXPECT_EQ(stream.Truncate(4), 0);
    EXPECT_EQ(stream.Size(), 4);
}

TEST(ReadOnlyMemoryStreamTest, HasNoWritingFace) {
    ReadOnlyMemoryStream stream(kText, kLength);
    // Clears the code so that the check below sees the one set by Write.
    SetLastError(0);
    EXPECT_EQ(stream.Write("x", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(stream.WriteAvailable(), 0);
    EXPECT_EQ(stream.WriteState(), kStreamError);
    EXPECT_EQ(CastTo<BufferedWriter>(&stream), nullptr);
    EXPECT_EQ(CastTo<BufferedReader>(&stream), static_cast<BufferedReader*>(&stream));
    EXPECT_EQ(CastTo<ReadOnlyMemoryStream>(&stream), &stream);
}

TEST(ReadOnlyMemoryStreamTest, CopyToLeavesTheUncopiedBytesReadable) {
    ReadOnlyMemoryStream stream(kText, kLength);
    testing::ScriptedStream target;
    std::int64_t count = 5;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(stream.Position(), 5);
    EXPECT_EQ(target.output, "read ");
    // A count of 0 now means the remaining 9 bytes. They are added to the 5 the target already
    // has, which makes the whole text.
    count = 0;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(target.output, kText);
}

TEST(ReadOnlyMemoryStreamTest, NameIsGeneratedUntilOneIsSet) {
    ReadOnlyMemoryStream stream(kText, kLength);
    char buffer[64];
    // Compares just the 13 characters before the address, which can differ from run to run.
    EXPECT_EQ(std::string(stream.GetName(buffer, sizeof buffer)).substr(0, 13), "MemoryStream[");
    EXPECT_EQ(stream.SetName("fixed"), 0);
    EXPECT_STREQ(stream.GetName(buffer, sizeof buffer), "fixed");
}

}  // namespace
}  // namespace sorvan
