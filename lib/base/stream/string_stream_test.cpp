/*
 * Checks StringStream first with small hand-traced texts, then through its copy, cast and buffered
 * interfaces, and last against a model made of a plain string and a position. Most steps depend on
 * the position left by the step before, so the order of calls inside a test matters.
 * ScriptedStream serves as the copy target, where it records the output, counts the writes and can
 * stop taking bytes at a set budget.
 */
#include "lib/base/stream/string_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/buffered_writer_impl.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::ScriptedStream;

// Writing 3 bytes at position 1 of "abc" replaces "bc" and adds one byte, which gives "aXYZ" and
// position 4. The last two writes, with counts of 0 and -1, return 0 and must leave the size at 4.
TEST(StringStreamTest, WritesOverwriteFromThePositionAndExtendTheText) {
    StringStream stream;
    EXPECT_EQ(stream.Write("abc", 3), 3);
    EXPECT_EQ(stream.Seek(1, kSeekBegin), 1);
    EXPECT_EQ(stream.Write("XYZ", 3), 3);
    EXPECT_EQ(stream.Text(), "aXYZ");
    EXPECT_EQ(stream.Position(), 4);
    EXPECT_EQ(stream.Seek(0, kSeekBegin), 0);
    char buffer[8];
    EXPECT_EQ(stream.Read(buffer, 8), 4);
    EXPECT_EQ(std::string(buffer, 4), "aXYZ");
    EXPECT_EQ(stream.Read(buffer, 8), 0);
    EXPECT_EQ(stream.Write("", 0), 0);
    EXPECT_EQ(stream.Write("q", -1), 0);
    EXPECT_EQ(stream.Size(), 4);
}

TEST(StringStreamTest, TruncatePadsCutsAndEmpties) {
    StringStream stream;
    EXPECT_GE(stream.Write("abc", 3), 0);
    EXPECT_EQ(stream.Truncate(6), 0);
    // The s suffix builds a std::string of 6 bytes; as a plain C string the literal would end at
    // its first zero. Padding has left the position at 3, the old end.
    EXPECT_EQ(stream.Text(), "abc\0\0\0"s);
    EXPECT_EQ(stream.Position(), 3);
    // Moves to the end at 6, so that cutting to 2 has a position to lower.
    stream.Seek(0, kSeekEnd);
    EXPECT_EQ(stream.Truncate(2), 0);
    EXPECT_EQ(stream.Text(), "ab");
    EXPECT_EQ(stream.Position(), 2);
    EXPECT_EQ(stream.Truncate(0), 0);
    EXPECT_EQ(stream.Text(), "");
    EXPECT_EQ(stream.Position(), 0);
    SetLastError(0);
    EXPECT_EQ(stream.Truncate(-1), -1);
    // A negative length is refused without an error code, so the 0 set before the call must still
    // be there.
    EXPECT_EQ(GetLastError(), 0u);
}

// The rows share one stream and build on each other. After 100 is lowered to 10, the failed seek
// to -1 must not move the position, or -2 from the current one would not give 8. From there -9
// reaches -1 and fails. INT64_MAX from the end must be lowered to 10 and not wrap round to a
// negative target.
TEST(StringStreamTest, SeekRejectsNegativeTargetsAndClampsToTheLength) {
    struct Case {
        std::int64_t offset;
        int whence;
        std::int64_t result;
    };
    const Case cases[] = {
        {3, kSeekBegin, 3},        {100, kSeekBegin, 10},
        {-1, kSeekBegin, -1},      {-2, kSeekCurrent, 8},
        {-9, kSeekCurrent, -1},    {-4, kSeekEnd, 6},
        {4, kSeekEnd, 10},         {INT64_MAX, kSeekEnd, 10},
        {INT64_MIN, kSeekEnd, -1}, {0, 7, -1},
    };
    StringStream stream;
    EXPECT_GE(stream.Write("0123456789", 10), 0);
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(stream.Seek(c.offset, c.whence), c.result) << c.offset << " from " << c.whence;
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
    }
}

TEST(StringStreamTest, StatesAndAvailability) {
    StringStream stream;
    EXPECT_EQ(stream.ReadState(), kStreamEnd);
    EXPECT_EQ(stream.WriteState(), kStreamOk);
    EXPECT_GE(stream.Write("hello", 5), 0);
    // The text now has 5 bytes, but the write left the position behind them, so there is nothing
    // to read until the seek back to 1.
    EXPECT_EQ(stream.ReadState(), kStreamEnd);
    stream.Seek(1, kSeekBegin);
    EXPECT_EQ(stream.ReadState(), kStreamOk);
    EXPECT_EQ(stream.ReadAvailable(), 4);
    EXPECT_EQ(stream.WriteAvailable(), 4);
    SetLastError(0);
    EXPECT_EQ(stream.SetName("x"), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    char name[4];
    EXPECT_STREQ(stream.GetName(name, sizeof name), "");
}

// The text is 8 + 2 + 8 = 18 bytes long, and consuming 10 puts the position on the second line.
// The 8 bytes reserved there are the existing ones, so the memcpy changes the text at once and
// Commit does no more than move the position: by 4, by 0 for -1, and by the remaining 4 for 50.
TEST(StringStreamTest, BufferedFacesWorkInsideTheText) {
    StringStream stream;
    EXPECT_GE(stream.Write("line one\r\nline two", 18), 0);
    stream.Seek(0, kSeekBegin);
    std::int32_t count = 100;
    const char* data = stream.Peek(&count);
    EXPECT_EQ(count, 18);
    EXPECT_EQ(std::string(data, 4), "line");
    count = 10;
    stream.Consume(&count);
    EXPECT_EQ(stream.Position(), 10);
    // Zero asks for nothing here, unlike in CopyTo, where it asks for everything.
    count = 0;
    stream.Peek(&count);
    EXPECT_EQ(count, 0);
    // Reserve gives room only inside the existing text.
    count = 20;
    char* room = stream.Reserve(&count);
    EXPECT_EQ(count, 8);
    std::memcpy(room, "LINE", 4);
    EXPECT_EQ(stream.Commit(4), 4);
    EXPECT_EQ(stream.Commit(-1), 0);
    EXPECT_EQ(stream.Commit(50), 4);
    EXPECT_EQ(stream.Text(), "line one\r\nLINE two");
    std::int32_t size = 0;
    EXPECT_EQ(std::string(stream.GetBuffer(&size), 18), "line one\r\nLINE two");
    EXPECT_EQ(size, 18);
    EXPECT_EQ(stream.GetBufferSize(), 18);
    SetLastError(0);
    EXPECT_EQ(stream.SetBufferSize(64), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(stream.GetPending(), -1);
}

TEST(StringStreamTest, CopyToConsumesFromThePositionInOneWrite) {
    StringStream stream;
    const std::string text(300000, 's');
    EXPECT_GE(stream.Write(text.data(), static_cast<std::int32_t>(text.size())), 0);
    stream.Seek(100, kSeekBegin);
    ScriptedStream target;
    std::int64_t count = 0;
    EXPECT_EQ(stream.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 299900);
    // The whole remainder goes out in one call because the text already lies in one piece; a copy
    // in 4096-byte chunks would need 74 writes.
    EXPECT_EQ(target.writeCalls, 1);
    EXPECT_EQ(stream.ReadState(), kStreamEnd);

    // A short write leaves what the target did not take in the stream.
    stream.Seek(0, kSeekBegin);
    ScriptedStream partial;
    partial.writeBudget = 1000;
    count = 5000;
    EXPECT_EQ(stream.CopyTo(partial, &count), -1);
    EXPECT_EQ(count, 1000);
    // The position follows what the target took and not the 5000 asked for, so a caller can carry
    // on from byte 1000 without loss.
    EXPECT_EQ(stream.Position(), 1000);
}

// Both getters return the stream's own base-class part and no new filter, and each adds a
// reference, hence 1 + 2 = 3. The two releases give those back before the local stream goes out of
// scope.
TEST(StringStreamTest, CastsAndIsItsOwnBufferedReaderAndWriter) {
    StringStream stream;
    EXPECT_GE(stream.Write("abc", 3), 0);
    EXPECT_EQ(CastTo<StringStream>(&stream), &stream);
    BufferedReader* reader = GetBufferedReader(&stream, 4096);
    EXPECT_EQ(reader, static_cast<BufferedReader*>(&stream));
    BufferedWriter* writer = GetBufferedWriter(&stream, 0);
    EXPECT_EQ(writer, static_cast<BufferedWriter*>(&stream));
    EXPECT_EQ(stream.RefCount(), 3);
    ReleaseStream(reader);
    ReleaseStream(writer);
}

// Each step picks one of six operations, applies it to the stream and to the model, and compares
// the two. ASSERT is used because after a first difference the later steps would compare unrelated
// states. The seed is fixed and appears in the failure trace.
TEST(StringStreamModelTest, RandomOperationsMatchAPlainString) {
    constexpr unsigned kSeed = 1552;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    StringStream stream;
    std::string text;
    std::size_t position = 0;
    for (int step = 0; step < 5000; ++step) {
        const std::int64_t op = uniform(0, 5);
        // The length before the operation; the branches work out their expected results from it.
        const auto size = static_cast<std::int64_t>(text.size());
        if (op == 0) {
            // The range starts at -1 so that refused and empty requests come up beside the normal
            // ones.
            const auto count = static_cast<std::int32_t>(uniform(-1, 40));
            std::string bytes(static_cast<std::size_t>(std::max(count, 0)), '\0');
            for (char& byte : bytes) {
                byte = static_cast<char>(uniform(0, 255));
            }
            ASSERT_EQ(stream.Write(bytes.data(), count), std::max(count, 0));
            if (count > 0) {
                text.replace(position, std::min(bytes.size(), text.size() - position), bytes);
                position += bytes.size();
            }
        } else if (op == 1) {
            const auto count = static_cast<std::int32_t>(uniform(-1, 40));
            // One byte more than the largest count, 40, so a read cannot overrun it.
            std::string buffer(41, '\0');
            const auto expected =
                std::min<std::int64_t>(std::max(count, 0), size - static_cast<std::int64_t>(position));
            ASSERT_EQ(stream.Read(buffer.data(), count), expected);
            ASSERT_EQ(buffer.substr(0, static_cast<std::size_t>(expected)),
                      text.substr(position, static_cast<std::size_t>(expected)));
            position += static_cast<std::size_t>(expected);
        } else if (op == 2) {
            const int whence = static_cast<int>(uniform(0, 2));
            // Reaches 2 beyond the length on either side, so that targets below 0 and past the end
            // both occur. With 10 bytes and position 4, an offset of -12 from the current position
            // gives -8 and is refused, while +12 gives 16 and is lowered to 10.
            const std::int64_t offset = uniform(-size - 2, size + 2);
            const std::int64_t base = whence == 0   ? 0
                                      : whence == 1 ? static_cast<std::int64_t>(position)
                                                    : size;
            const std::int64_t target = base + offset;
            const std::int64_t expected = target < 0 ? -1 : std::min(target, size);
            ASSERT_EQ(stream.Seek(offset, whence), expected);
            if (expected >= 0) {
                position = static_cast<std::size_t>(expected);
            }
        } else if (op == 3) {
            const std::int64_t length = uniform(-1, size + 10);
            ASSERT_EQ(stream.Truncate(length), length < 0 ? -1 : 0);
            if (length >= 0) {
                text.resize(static_cast<std::size_t>(length), '\0');
                // The model also keeps its position at or below the length, which the unsigned
                // subtraction in the write branch relies on.
                position = length == 0 ? 0 : std::min(position, text.size());
            }
        } else if (op == 4) {
            auto count = static_cast<std::int32_t>(uniform(-1, 40));
            const auto expected =
                std::min<std::int64_t>(std::max(count, 0), size - static_cast<std::int64_t>(position));
            const char* data = stream.Consume(&count);
            ASSERT_EQ(count, expected);
            ASSERT_EQ(std::string(data, static_cast<std::size_t>(count)),
                      text.substr(position, static_cast<std::size_t>(count)));
            position += static_cast<std::size_t>(count);
        } else {
            // A copy of a part into another stream.
            ScriptedStream target;
            std::int64_t count = uniform(0, 50);
            const std::int64_t left = size - static_cast<std::int64_t>(position);
            // A count of 0 means all that is left. With 30 bytes left, 0 and 50 both expect 30,
            // and 12 expects 12.
            const std::int64_t expected = count == 0 ? left : std::min(count, left);
            ASSERT_EQ(stream.CopyTo(target, &count), 0);
            ASSERT_EQ(count, expected);
            ASSERT_EQ(target.output, text.substr(position, static_cast<std::size_t>(expected)));
            position += static_cast<std::size_t>(expected);
        }
        // Comparing the whole text after each step makes a stray change show at the step that
        // caused it, which the message names.
        ASSERT_EQ(stream.Text(), text) << "step " << step << " op " << op;
        ASSERT_EQ(stream.Position(), static_cast<std::int64_t>(position));
        ASSERT_EQ(stream.ReadState(), position >= text.size() ? kStreamEnd : kStreamOk);
    }
}

}  // namespace
}  // namespace sorvan
