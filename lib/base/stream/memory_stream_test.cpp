/*
 * Checks MemoryStream against a block the test can see, so each result is compared both with the
 * returned count and with the bytes in memory. Reads, writes, seeks, copies and the buffered calls
 * share one position, which is why the expected values follow from the calls before them. The
 * fixture tests walk through single rules on ten known bytes, while the last test drives random
 * operations through the stream and a plain model side by side. Smaller tests cover the windows of
 * ReadOnlyMemoryStream and the ownership of MemoryStreamEvil.
 */
#include "lib/base/stream/memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/memory_stream_evil.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// A 10-byte caller block "0123456789" under a stream.
class TenBytes : public ::testing::Test {
protected:
    // Declared before the stream because the stream is built on its address; members are
    // constructed in this order and destroyed in reverse.
    char block_[10];
    MemoryStream stream_{block_, sizeof block_};

    // Runs after the stream is constructed, and the bytes still show through it because the stream
    // works on this block and not on a copy. No terminator is stored, so the tests build strings
    // from the block with an explicit length.
    void SetUp() override { std::memcpy(block_, "0123456789", 10); }
};

// An empty stream reports its end for reading and writing alike, and transfers return 0 rather
// than -1. A null block is treated as empty whatever length comes with it, so 100 becomes 0.
TEST(MemoryStreamTest, ANegativeLengthGivesAnEmptyStream) {
    char block[4] = {};
    MemoryStream stream(block, -5);
    char buffer[4];
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(stream.Write("ab", 2), 0);
    EXPECT_EQ(stream.ReadState(), kStreamEnd);
    EXPECT_EQ(stream.WriteState(), kStreamEnd);
    MemoryStream nullBlock(nullptr, 100);
    EXPECT_EQ(nullBlock.Size(), 0);
}

// The capacity is fixed: of 20 bytes written from the start 16 are taken, and the next write gets
// 0 with the end state instead of making the block grow.
TEST(MemoryStreamTest, AnOwnedBlockHasItsCapacityAsSizeAndStartsZeroed) {
    MemoryStream stream(16);
    EXPECT_EQ(stream.Size(), 16);
    char buffer[16];
    EXPECT_EQ(stream.Read(buffer, 16), 16);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
    stream.Seek(0, kSeekBegin);
    const std::string twenty(20, 'w');
    EXPECT_EQ(stream.Write(twenty.data(), 20), 16);
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_EQ(stream.WriteState(), kStreamEnd);
    EXPECT_EQ(MemoryStream(-3).Size(), 0);
}

// Reading 4 puts the position at 4 and writing 2 there replaces "45" and moves it to 6. That
// leaves 4 bytes for either direction, so ReadFully with 8 returns 4 and not an error.
TEST_F(TenBytes, ReadAndWriteMoveOnePositionInsideTheBlock) {
    char buffer[8];
    EXPECT_EQ(stream_.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(stream_.Write("ab", 2), 2);
    EXPECT_EQ(std::string(block_, 10), "0123ab6789");
    EXPECT_EQ(stream_.ReadAvailable(), 4);
    EXPECT_EQ(stream_.WriteAvailable(), 4);
    EXPECT_EQ(stream_.Read(buffer, -1), 0);
    EXPECT_EQ(stream_.ReadFully(buffer, 8), 4);
    EXPECT_EQ(stream_.ReadState(), kStreamEnd);
    EXPECT_EQ(stream_.Read(buffer, 8), 0);
    EXPECT_EQ(stream_.Flush(), 0);
}

// The cases run in order on one stream, so the relative ones depend on the row before: 4 and then
// 3 from the current position give 7. The INT64_MAX and INT64_MIN rows show that base plus offset
// may not wrap before it is clamped to 0..10. Whence 3 is no valid base and gives -1.
TEST_F(TenBytes, SeekClampsToTheBlock) {
    struct Case {
        std::int64_t offset;
        int whence;
        std::int64_t result;
    };
    const Case cases[] = {
        {-3, kSeekBegin, 0},  {100, kSeekBegin, 10},     {4, kSeekBegin, 4},
        {3, kSeekCurrent, 7}, {-20, kSeekCurrent, 0},    {-2, kSeekEnd, 8},
        {5, kSeekEnd, 10},    {INT64_MAX, kSeekEnd, 10}, {INT64_MIN, kSeekEnd, 0},
        {0, 3, -1},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that an error code left by an earlier call can't satisfy the
        // check below.
        SetLastError(0);
        EXPECT_EQ(stream_.Seek(c.offset, c.whence), c.result) << c.offset << " from " << c.whence;
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
    }
}

// After the cut the position 8 lies beyond the size 4. ReadAvailable reports the plain difference,
// -4, while Read and Peek treat it as nothing left.
TEST_F(TenBytes, TruncateOnlyShrinksAndLeavesThePosition) {
    stream_.Seek(8, kSeekBegin);
    EXPECT_EQ(stream_.Truncate(4), 0);
    EXPECT_EQ(stream_.Size(), 4);
    EXPECT_EQ(stream_.Position(), 8);
    EXPECT_EQ(stream_.ReadAvailable(), -4);
    char buffer[4];
    EXPECT_EQ(stream_.Read(buffer, 4), 0);
    EXPECT_EQ(stream_.ReadState(), kStreamEnd);
    std::int32_t count = 5;
    stream_.Peek(&count);
    EXPECT_EQ(count, 0);
    SetLastError(0);
    // The block still has ten bytes, but the limit is the current size of 4, so a cut can't be
    // undone by asking for 5.
    EXPECT_EQ(stream_.Truncate(5), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(stream_.Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// A count of 0 asks for everything left, and on return the count holds what the target took. In
// each row the final position is the start plus the copied bytes; with a budget of 4 and ten bytes
// wanted, the copy fails yet leaves both count and position at 4.
TEST_F(TenBytes, CopyToAdvancesByWhatTheTargetTook) {
    struct Case {
        const char* name;
        std::int64_t start;
        std::int64_t count;
        std::int64_t budget;
        int result;
        std::int64_t copied;
        std::int64_t position;
    };
    const Case cases[] = {
        // A smaller count than what is left used to move the position to the end, skipping
        // the bytes a caller reading on would want.
        {"count 3 from the start", 0, 3, INT64_MAX, 0, 3, 3},
        {"everything left", 2, 0, INT64_MAX, 0, 8, 10},
        {"count beyond the end", 6, 20, INT64_MAX, 0, 4, 10},
        {"at the end", 10, 0, INT64_MAX, 0, 0, 10},
        {"target takes part", 0, 0, 4, -1, 4, 4},
        {"target takes nothing", 5, 3, 0, -1, 0, 5},
        {"negative count", 0, -2, INT64_MAX, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream_.Seek(c.start, kSeekBegin);
        ScriptedStream target;
        target.writeBudget = c.budget;
        std::int64_t count = c.count;
        EXPECT_EQ(stream_.CopyTo(target, &count), c.result);
        EXPECT_EQ(count, c.copied);
        EXPECT_EQ(stream_.Position(), c.position);
        EXPECT_EQ(target.output, std::string(block_ + c.start, static_cast<std::size_t>(c.copied)));
        // Leaves room for one more write after a partial one, but not for a copy cut into many
        // small writes.
        EXPECT_LE(target.writeCalls, 2);
    }
    // The bytes a short copy left behind are the next ones read.
    stream_.Seek(0, kSeekBegin);
    ScriptedStream target;
    std::int64_t count = 3;
    stream_.CopyTo(target, &count);
    char rest[7];
    EXPECT_EQ(stream_.Read(rest, 7), 7);
    EXPECT_EQ(std::string(rest, 7), "3456789");
}

// Size minus position is -4 here. The copy must take that as nothing left and succeed, as it does
// at the exact end.
TEST_F(TenBytes, CopyToAfterATruncateBelowThePositionCopiesNothing) {
    stream_.Seek(8, kSeekBegin);
    EXPECT_GE(stream_.Truncate(4), 0);
    ScriptedStream target;
    std::int64_t count = 0;
    EXPECT_EQ(stream_.CopyTo(target, &count), 0);
    EXPECT_EQ(count, 0);
}

// The pointers are compared with addresses inside the block, which proves that no buffer lies
// between. The count goes in as the wish and comes out as what is there: Peek leaves the position
// at 2, while Consume asks for 100, gets 8 and moves to 10.
TEST_F(TenBytes, BufferedFacesHandOutTheBlockItself) {
    stream_.Seek(2, kSeekBegin);
    std::int32_t count = 5;
    EXPECT_EQ(stream_.Peek(&count), block_ + 2);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(stream_.Position(), 2);
    count = 100;
    EXPECT_EQ(stream_.Consume(&count), block_ + 2);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(stream_.Position(), 10);
    count = -4;
    stream_.Peek(&count);
    EXPECT_EQ(count, 0);

    // Reserve hands out room without moving; the position advances by what Commit accepts. From 6,
    // Commit(2) goes to 8 and Commit(9) is cut to the 2 bytes left.
    stream_.Seek(6, kSeekBegin);
    count = 10;
    char* room = stream_.Reserve(&count);
    EXPECT_EQ(room, block_ + 6);
    EXPECT_EQ(count, 4);
    std::memcpy(room, "WXYZ", 4);
    EXPECT_EQ(stream_.Commit(2), 2);
    EXPECT_EQ(stream_.Commit(-3), 0);  // never backwards
    EXPECT_EQ(stream_.Commit(9), 2);
    EXPECT_EQ(stream_.Position(), 10);
    // All four bytes are in the block although they were committed in two parts, because the copy
    // into the reserved room wrote straight to it.
    EXPECT_EQ(std::string(block_, 10), "012345WXYZ");

    std::int32_t size = 0;
    EXPECT_EQ(stream_.GetBuffer(&size), block_);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(stream_.GetBufferSize(), 10);
    // PeekFully and ConsumeFully give what there is at once.
    stream_.Seek(3, kSeekBegin);
    count = 50;
    EXPECT_EQ(stream_.ConsumeFully(&count), block_ + 3);
    EXPECT_EQ(count, 7);
}

// The window is the block from the position; it follows every move of the position, and its
// generation changes with every write, seek and truncation, not with reads.
TEST_F(TenBytes, PublishesTheBlockFromThePositionAsItsWindow) {
    EXPECT_EQ(stream_.WindowData(), block_);
    EXPECT_EQ(stream_.WindowSize(), 10);
    char buffer[3];
    std::uint32_t generation = stream_.WindowGeneration();
    ASSERT_EQ(stream_.Read(buffer, 3), 3);
    EXPECT_EQ(stream_.WindowData(), block_ + 3);
    EXPECT_EQ(stream_.WindowGeneration(), generation);
    // Taking from the window moves the stream's own position, from 3 to 5, without a call to Read.
    stream_.TakeFromWindow(2);
    EXPECT_EQ(stream_.Position(), 5);
    EXPECT_EQ(stream_.ReadAvailable(), 5);
    // Takes the generation just before the operation and requires another value after it, then
    // checks that the window still starts at the position. The size is held at 0 or more because a
    // truncation can leave the position beyond the end.
    const auto changes = [&](const char* what, auto operation) {
        SCOPED_TRACE(what);
        generation = stream_.WindowGeneration();
        operation();
        EXPECT_NE(stream_.WindowGeneration(), generation);
        EXPECT_EQ(stream_.WindowData(), block_ + stream_.Position());
        EXPECT_EQ(stream_.WindowSize(), std::max<std::int64_t>(0, stream_.Size() - stream_.Position()));
    };
    // An ASSERT that fails in one of these lambdas returns from that lambda alone, so the checks
    // in the helper still run.
    changes("write", [&] { ASSERT_EQ(stream_.Write("xy", 2), 2); });
    changes("seek", [&] { ASSERT_EQ(stream_.Seek(1, kSeekBegin), 1); });
    changes("commit", [&] { ASSERT_EQ(stream_.Commit(2), 2); });
    // The seek to 1 and the commit of 2 left the position at 3, so cutting to 2 makes the
    // difference -1 and the window empty.
    changes("truncate below the position", [&] { ASSERT_EQ(stream_.Truncate(2), 0); });
    EXPECT_EQ(stream_.WindowSize(), 0);
}

// Taking 4 of 6 bytes through the window is seen by Position and Peek as well, so window and
// cursor have to agree on one position. A null block publishes an empty window even with a length
// of 5.
TEST(ReadOnlyMemoryStreamWindowTest, PublishesTheBlockFromThePosition) {
    const char text[] = "abcdef";
    ReadOnlyMemoryStream stream(text, 6);
    EXPECT_EQ(stream.WindowData(), text);
    EXPECT_EQ(stream.WindowSize(), 6);
    stream.TakeFromWindow(4);
    EXPECT_EQ(stream.Position(), 4);
    std::int32_t count = 10;
    EXPECT_EQ(stream.Peek(&count), text + 4);
    EXPECT_EQ(count, 2);
    ReadOnlyMemoryStream empty(nullptr, 5);
    EXPECT_EQ(empty.WindowSize(), 0);
}

// Each call fails with -1, and the code is cleared in between so that every failure has to set it
// anew. BytesRead is no failure: it answers 0.
TEST_F(TenBytes, UnsupportedBufferOperationsFail) {
    SetLastError(0);
    EXPECT_EQ(stream_.SetBufferSize(64), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    SetLastError(0);
    EXPECT_EQ(stream_.GetPending(), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    SetLastError(0);
    EXPECT_EQ(stream_.SetReadTimeout(100), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(stream_.BytesRead(false), 0);
}

// The generated name holds the block's address as 16 hexadecimal digits and the size. Setting a
// null name drops the given one and brings the generated one back.
TEST_F(TenBytes, NameIsGeneratedUntilOneIsSet) {
    char buffer[64];
    char expected[64];
    std::snprintf(expected, sizeof expected, "MemoryStream[%016llX:10]",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block_)));
    EXPECT_STREQ(stream_.GetName(buffer, sizeof buffer), expected);
    EXPECT_EQ(stream_.SetName("message body"), 0);
    EXPECT_STREQ(stream_.GetName(buffer, sizeof buffer), "message body");
    EXPECT_EQ(stream_.SetName(nullptr), 0);
    EXPECT_STREQ(stream_.GetName(buffer, sizeof buffer), expected);
    // A short buffer gets a cut, terminated text.
    EXPECT_STREQ(stream_.GetName(buffer, 6), "Memor");
}

// The two faces are separate base classes and may sit at different addresses within the object, so
// each result is compared with the pointer static_cast gives.
TEST_F(TenBytes, CastsToBothBufferedFaces) {
    EXPECT_EQ(CastTo<MemoryStream>(&stream_), &stream_);
    EXPECT_EQ(CastTo<BufferedReader>(&stream_), static_cast<BufferedReader*>(&stream_));
    EXPECT_EQ(CastTo<BufferedWriter>(&stream_), static_cast<BufferedWriter*>(&stream_));
    EXPECT_EQ(CastTo<ComposableStream>(&stream_), nullptr);
    // A buffered consumer uses the block directly instead of wrapping it.
    BufferedReader* reader = GetBufferedReader(&stream_, 4096);
    EXPECT_EQ(reader, static_cast<BufferedReader*>(&stream_));
    ReleaseStream(reader);
}

TEST(MemoryStreamEvilTest, TakesOverItsBlockAndFreesItOnce) {
    // Allocated as an array, which is what the constructor of MemoryStreamEvil requires of a block
    // it is to free.
    auto block = std::make_unique<char[]>(8);
    std::memcpy(block.get(), "evilness", 8);
    // The stream itself comes from new because ReleaseStream deletes it when the last reference
    // goes.
    auto* stream = new MemoryStreamEvil(std::move(block), 8);
    char buffer[8];
    EXPECT_EQ(stream->Read(buffer, 8), 8);
    EXPECT_EQ(std::string(buffer, 8), "evilness");
    EXPECT_EQ(CastTo<MemoryStreamEvil>(stream), stream);
    EXPECT_EQ(CastTo<MemoryStream>(stream), static_cast<MemoryStream*>(stream));
    EXPECT_NE(CastTo<BufferedWriter>(stream), nullptr);
    ReleaseStream(stream);  // the sanitizer reports a leak or a second free
}

// A fixed block with a position, as plainly as it can be written.
struct MemoryModel {
    std::vector<char> block;
    // Falls with a truncation while the block keeps its full length, so the bytes beyond the size
    // can still be compared.
    std::int64_t size;
    std::int64_t position = 0;

    std::int64_t Left() const { return std::max<std::int64_t>(size - position, 0); }
};

TEST(MemoryStreamModelTest, RandomOperationsMatchAPlainBlock) {
    // A fixed seed repeats the same run with the same standard library; the distribution's
    // algorithm is left to the library, so another one may draw other values.
    constexpr unsigned kSeed = 1402;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    for (int round = 0; round < 20; ++round) {
        const auto length = static_cast<std::size_t>(uniform(0, 300));
        std::vector<char> block(length);
        for (char& byte : block) {
            byte = static_cast<char>(uniform(0, 255));
        }
        // The model copies the bytes and the stream works on the original vector, which lets the
        // comparison at the end of a step find a write that went astray.
        MemoryModel model{block, static_cast<std::int64_t>(length)};
        MemoryStream stream(block.data(), static_cast<std::int64_t>(length));
        for (int step = 0; step < 300; ++step) {
            const std::int64_t op = uniform(0, 6);
            // Goes below 0 and beyond the size, so refused and shortened counts are both drawn.
            // The buffer gets at least one byte even for a negative count.
            const auto count = static_cast<std::int32_t>(uniform(-2, model.size + 5));
            std::vector<char> buffer(static_cast<std::size_t>(std::max(count, 0)) + 1);
            if (op == 0) {
                const auto expected =
                    static_cast<std::int32_t>(std::min<std::int64_t>(std::max(count, 0), model.Left()));
                ASSERT_EQ(stream.Read(buffer.data(), count), expected);
                ASSERT_EQ(0, std::memcmp(buffer.data(), model.block.data() + model.position,
                                         static_cast<std::size_t>(expected)));
                model.position += expected;
            } else if (op == 1) {
                for (char& byte : buffer) {
                    byte = static_cast<char>(uniform(0, 255));
                }
                const auto expected =
                    static_cast<std::int32_t>(std::min<std::int64_t>(std::max(count, 0), model.Left()));
                ASSERT_EQ(stream.Write(buffer.data(), count), expected);
                std::memcpy(model.block.data() + model.position, buffer.data(),
                            static_cast<std::size_t>(expected));
                model.position += expected;
            } else if (op == 2) {
                const int whence = static_cast<int>(uniform(0, 2));
                // The offset can overshoot either end by at least 3, which exercises the clamping.
                // After a truncation the current position may itself lie beyond the size, and the
                // clamp then brings it back.
                const std::int64_t offset = uniform(-model.size - 3, model.size + 3);
                const std::int64_t base = whence == 0 ? 0 : whence == 1 ? model.position : model.size;
                model.position = std::clamp<std::int64_t>(base + offset, 0, model.size);
                ASSERT_EQ(stream.Seek(offset, whence), model.position);
            } else if (op == 3) {
                // The two outer values, -1 and one more than the size, are the ones that must
                // fail. A successful cut changes the size alone and leaves the model's position,
                // and within a round the size can't rise again.
                const std::int64_t length2 = uniform(-1, model.size + 1);
                const int expected = length2 < 0 || length2 > model.size ? -1 : 0;
                ASSERT_EQ(stream.Truncate(length2), expected);
                if (expected == 0) {
                    model.size = length2;
                }
            } else if (op == 4) {
                std::int32_t asked = count;
                const char* data = stream.Consume(&asked);
                ASSERT_EQ(asked, std::min<std::int64_t>(std::max(count, 0), model.Left()));
                ASSERT_EQ(data, block.data() + model.position);
                model.position += asked;
            } else if (op == 5) {
                ScriptedStream target;
                // Wish and budget are drawn separately, so the target may stop the copy early.
                // With 10 bytes left, 7 asked and a budget of 4, wanted is 7, taken is 4, the
                // result is -1 and the position moves by 4.
                target.writeBudget = uniform(0, model.size + 2);
                const std::int64_t asked = uniform(-1, model.size + 2);
                const std::int64_t wanted = asked < 0    ? 0
                                            : asked == 0 ? model.Left()
                                                         : std::min(asked, model.Left());
                const std::int64_t taken = std::min(wanted, target.writeBudget);
                std::int64_t copyCount = asked;
                ASSERT_EQ(stream.CopyTo(target, &copyCount), asked < 0 || taken < wanted ? -1 : 0);
                ASSERT_EQ(copyCount, taken);
                ASSERT_EQ(target.output, std::string(model.block.data() + model.position,
                                                     static_cast<std::size_t>(copyCount)));
                model.position += copyCount;
            } else {
                // Commit moves the position without changing bytes, so the model's block stays as
                // it is.
                const auto asked = static_cast<std::int32_t>(uniform(-2, model.size + 2));
                const auto expected =
                    static_cast<std::int32_t>(std::min<std::int64_t>(std::max(asked, 0), model.Left()));
                ASSERT_EQ(stream.Commit(asked), expected);
                model.position += expected;
            }
            ASSERT_EQ(stream.Position(), model.position) << "op " << op;
            ASSERT_EQ(stream.Size(), model.size);
            // A position beyond the size, as a truncation can leave it, counts as the end too.
            ASSERT_EQ(stream.ReadState(), model.position >= model.size ? kStreamEnd : kStreamOk);
            ASSERT_EQ(block, model.block);
        }
    }
}

}  // namespace
}  // namespace sorvan
