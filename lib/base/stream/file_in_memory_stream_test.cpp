/*
 * Tests the sector chain mostly around multiples of 4000, where the position changes sector. Many
 * tests keep a std::string model beside the stream, apply the same change to both and compare them
 * through Content, while RunAt and ExpectSectorLayout look at how the bytes are split over
 * sectors. Tests that count sectors run inside OnThreadWithPoolCaches, with a PoolDrain created
 * before the stream. The last test mixes the operations at random against such a model.
 */
#include "lib/base/stream/file_in_memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/testing/pool_drain.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::OnThreadWithPoolCaches;
using testing::PoolDrain;
using testing::ScriptedStream;

constexpr std::int32_t kSector = BladderStreamSector::kCapacity;

std::int32_t WriteText(FileInMemoryStream& stream, const std::string& text) {
    return stream.Write(text.data(), static_cast<std::int32_t>(text.size()));
}

// The whole content, read from the start; the position is put back.
std::string Content(FileInMemoryStream& stream) {
    // Seeking by 0 from the current position is how the position is read through the stream
    // interface.
    const std::int64_t position = stream.Seek(0, kSeekCurrent);
    stream.Seek(0, kSeekBegin);
    std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
    const std::int32_t got = stream.ReadFully(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // A failed read gives -1, which becomes an empty string here; cast directly, it would ask for
    // a huge size.
    bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
    stream.Seek(position, kSeekBegin);
    return bytes;
}

// The bytes that lie in one sector from `position` on: right after a Consume, Peek answers with
// exactly that run. The position is put back.
std::int32_t RunAt(FileInMemoryStream& stream, std::int64_t position) {
    const std::int64_t before = stream.Seek(0, kSeekCurrent);
    stream.Seek(position, kSeekBegin);
    // A Consume of 0 bytes moves nothing but still sets the flag that makes the next Peek answer
    // from one sector.
    std::int32_t none = 0;
    stream.Consume(&none);
    // More than a sector can hold, so the sector's own bytes are what limits the answer.
    std::int32_t count = FileInMemoryStream::kStagingSize;
    // When it finds bytes, this Peek clears the flag again, so a caller's next Peek may gather
    // across a boundary.
    stream.Peek(&count);
    stream.Seek(before, kSeekBegin);
    return count;
}

// Every sector but the last holds 4000 bytes: the run at each sector start is the rest of the
// data up to 4000.
void ExpectSectorLayout(FileInMemoryStream& stream) {
    const std::int64_t size = stream.Size();
    // For 9000 bytes the starts are 0, 4000 and 8000 and the runs 4000, 4000 and 1000. A short
    // sector in the middle would shorten its run and fail here. An empty stream has no start to
    // check.
    for (std::int64_t start = 0; start < size; start += kSector) {
        EXPECT_EQ(RunAt(stream, start), std::min<std::int64_t>(kSector, size - start))
            << "sector at " << start;
    }
}

// The index tells PoolDrain which pool to watch.
int SectorPool() {
    return BladderStreamSectorPool().index();
}

TEST(FileInMemoryStreamTest, ANewStreamIsEmpty) {
    FileInMemoryStream stream;
    char buffer[8];
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Read(buffer, 8), 0);
    EXPECT_EQ(stream.ReadState(), kStreamEnd);
    EXPECT_EQ(stream.WriteState(), kStreamOk);
    EXPECT_EQ(stream.ReadAvailable(), 0);
    EXPECT_EQ(stream.WriteAvailable(), 0);
    EXPECT_EQ(stream.Flush(), 0);
    // Starts above 0, so that the 0 expected below must have been stored by the call.
    std::int32_t count = 10;
    stream.Peek(&count);
    EXPECT_EQ(count, 0);
    count = 10;
    // Even with a sector in place there is no room to reserve: Reserve offers bytes that already
    // belong to the data, and there are none yet.
    EXPECT_EQ(stream.Reserve(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(stream.GetBufferSize(), 4096);
    SetLastError(0);
    EXPECT_EQ(stream.GetPending(), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // CastTo answers for the class itself and its two buffered bases; a stream type outside that
    // list gives null.
    EXPECT_EQ(CastTo<FileInMemoryStream>(&stream), &stream);
    EXPECT_NE(CastTo<BufferedReader>(&stream), nullptr);
    EXPECT_NE(CastTo<BufferedWriter>(&stream), nullptr);
    EXPECT_EQ(CastTo<ComposableStream>(&stream), nullptr);
}

TEST(FileInMemoryStreamTest, WritesFillSectorsOfFourThousandBytes) {
    OnThreadWithPoolCaches([&] {
        // Lengths on, just below and just above one and two full sectors, where a wrong comparison
        // would take a sector too many or too few.
        const std::int32_t lengths[] = {1, 3999, 4000, 4001, 5000, 8000, 8001, 12345};
        for (const std::int32_t length : lengths) {
            SCOPED_TRACE(length);
            // Created before the stream, whose block ends before the count is read, so that the
            // destructor's returns are included.
            PoolDrain drain(SectorPool());
            {
                FileInMemoryStream stream;
                const std::string bytes = BytePattern(static_cast<std::size_t>(length));
                EXPECT_EQ(WriteText(stream, bytes), length);
                EXPECT_EQ(stream.Size(), length);
                EXPECT_EQ(stream.Position(), length);
                EXPECT_EQ(stream.ReadState(), kStreamEnd);
                EXPECT_EQ(Content(stream), bytes);
                ExpectSectorLayout(stream);
            }
            // Rounded up to whole sectors: 4000 gives 7999 / 4000 = 1, 4001 gives 2 and 12345
            // gives 16344 / 4000 = 4.
            EXPECT_EQ(drain.Returned(), (length + kSector - 1) / kSector) << "sectors the stream held";
        }
    });
}

TEST(FileInMemoryStreamTest, APositionOnASectorBoundaryReadsFromTheNextSector) {
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(5000);
    WriteText(stream, bytes);
    // 4000 is both the end of the first sector and the start of the second. The position must
    // settle on the second, at offset 0, or in-place access there would find no bytes.
    EXPECT_EQ(stream.Seek(4000, kSeekBegin), 4000);
    char buffer[10];
    EXPECT_EQ(stream.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), bytes.substr(4000, 10));
    // The read moved the position to 4010, which leaves 5000 - 4010 = 990.
    EXPECT_EQ(stream.ReadAvailable(), 990);
}

TEST(FileInMemoryStreamTest, AFullLastSectorTakesANewOneOnlyWithTheNextWrite) {
    OnThreadWithPoolCaches([&] {
        PoolDrain drain(SectorPool());
        {
            FileInMemoryStream stream;
            // Fills the head sector exactly. The position stays in it at offset 4000, and no
            // second sector is taken yet.
            WriteText(stream, BytePattern(4000));
            EXPECT_EQ(RunAt(stream, 0), 4000);
            EXPECT_EQ(RunAt(stream, 4000), 0) << "the end of a full sector is not the start of another";
            EXPECT_EQ(WriteText(stream, "z"), 1);
            // The byte went into a new sector, so the run that starts at 4000 now holds that one
            // byte.
            EXPECT_EQ(RunAt(stream, 4000), 1);
            EXPECT_EQ(Content(stream), BytePattern(4000) + "z");
        }
        // Two sectors for 4001 bytes; one taken early by the first write would make it three.
        EXPECT_EQ(drain.Returned(), 2);
    });
}

TEST(FileInMemoryStreamTest, WritesInsideTheDataOverwriteAndAppendThePart) {
    struct Case {
        const char* name;
        std::int32_t initial;
        std::int32_t at;
        std::int32_t length;
    };
    // The write at 3995 of 8000 splits into 5, 4000 and 995 bytes: it finishes the first sector,
    // overwrites the second and appends a third, for a size of 8995. The one at 3990 of 9000
    // splits into 10 and 10 and leaves the size alone.
    const Case cases[] = {
        {"small stream, past the end", 4, 2, 5},
        {"inside one sector", 5000, 100, 50},
        {"across a boundary, inside the data", 9000, 3990, 20},
        {"from a boundary", 9000, 4000, 4000},
        {"over two boundaries and past the end", 8000, 3995, 5000},
        {"from the end of a full sector", 8000, 8000, 10},
        {"at the start, longer than everything", 4001, 0, 12001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInMemoryStream stream;
        std::string model = BytePattern(static_cast<std::size_t>(c.initial));
        WriteText(stream, model);
        ASSERT_EQ(stream.Seek(c.at, kSeekBegin), c.at);
        const std::string bytes = BytePattern(static_cast<std::size_t>(c.length), 1);
        EXPECT_EQ(WriteText(stream, bytes), c.length);
        // Grown first, so that replace swaps equal lengths: 5 bytes at 2 in a model of 4 need a
        // size of 7.
        model.resize(std::max(model.size(), static_cast<std::size_t>(c.at + c.length)));
        model.replace(static_cast<std::size_t>(c.at), bytes.size(), bytes);
        EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
        EXPECT_EQ(stream.Position(), c.at + c.length);
        EXPECT_EQ(Content(stream), model);
        // Appending after an overwrite must still fill the old last sector before a new one
        // starts.
        ExpectSectorLayout(stream);
    }
}

TEST(FileInMemoryStreamTest, OverwritingTwoBytesOfFourAppendsTheRest) {
    FileInMemoryStream stream;
    WriteText(stream, "abcd");
    stream.Seek(2, kSeekBegin);
    // V and W replace c and d, and the other three bytes are appended: 2 + 5 gives both the size
    // and the position, 7.
    EXPECT_EQ(WriteText(stream, "VWXYZ"), 5);
    EXPECT_EQ(stream.Size(), 7);
    EXPECT_EQ(stream.Position(), 7);
    EXPECT_EQ(Content(stream), "abVWXYZ");
}

TEST(FileInMemoryStreamTest, SeekStaysInsideTheDataAndNeverWraps) {
    // Added to a position of 100 or a size of 5000, the largest offset would overflow 64 bits. It
    // must count as beyond the end, and the smallest offset must end at 0.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t from;
        std::int64_t offset;
        int whence;
        std::int64_t result;  // -1: fails, and the position stays at `from`
        DWORD error;
    };
    // The data is 5000 bytes long, so 5000 is the last valid target and 5001 the first that fails.
    // A negative target is not an error: it is raised to 0.
    const Case cases[] = {
        {100, 0, kSeekBegin, 0, 0},
        {100, -5, kSeekBegin, 0, 0},
        {100, 4000, kSeekBegin, 4000, 0},
        {100, 5000, kSeekBegin, 5000, 0},
        {100, 5001, kSeekBegin, -1, ERROR_NOT_ENOUGH_MEMORY},
        {100, 6000, kSeekBegin, -1, ERROR_NOT_ENOUGH_MEMORY},
        // 2^32 and 2^32 + 10 are 0 and 10 in 32 bits: they must not land there.
        {100, std::int64_t{1} << 32, kSeekBegin, -1, ERROR_NOT_ENOUGH_MEMORY},
        {100, (std::int64_t{1} << 32) + 10, kSeekBegin, -1, ERROR_NOT_ENOUGH_MEMORY},
        {100, -10, kSeekCurrent, 90, 0},
        {3990, 10, kSeekCurrent, 4000, 0},
        {100, kMax, kSeekCurrent, -1, ERROR_NOT_ENOUGH_MEMORY},
        {100, kMin, kSeekCurrent, 0, 0},
        {100, -1, kSeekEnd, 4999, 0},
        {100, 0, kSeekEnd, 5000, 0},
        {100, 1, kSeekEnd, -1, ERROR_NOT_ENOUGH_MEMORY},
        {100, kMin, kSeekEnd, 0, 0},
        {100, 0, 3, -1, ERROR_BAD_ARGUMENTS},
        {100, 0, -1, -1, ERROR_BAD_ARGUMENTS},
    };
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(5000);
    WriteText(stream, bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from whence " + std::to_string(c.whence));
        // Each case starts from its own position, since the case before has moved it by seeking
        // and reading.
        ASSERT_EQ(stream.Seek(c.from, kSeekBegin), c.from);
        SetLastError(0);
        EXPECT_EQ(stream.Seek(c.offset, c.whence), c.result);
        const std::int64_t position = c.result < 0 ? c.from : c.result;
        EXPECT_EQ(stream.Position(), position);
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // Reads after the seek, failed or not, come from the position.
        char buffer[16];
        // Near the end fewer than 16 bytes come back: 1 from position 4999 and none from 5000.
        // substr shortens in the same way, so the two sides still match.
        const std::int32_t got = stream.Read(buffer, 16);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), bytes.substr(position, 16));
    }
}

TEST(FileInMemoryStreamTest, TruncateCutsOrExtendsAndKeepsThePositionInside) {
    OnThreadWithPoolCaches([&] {
        struct Case {
            const char* name;
            std::int32_t initial;
            std::int32_t position;
            std::int64_t length;
            std::int64_t position_after;
            int sectors_given_back;
        };
        // The sectors given back follow from the lengths: 9000 bytes take three, and cutting to 0
        // returns two because the head stays. Cutting 9000 to 8500 only shortens the third.
        // Extending returns none.
        const Case cases[] = {
            {"cut to 3000 from 4500", 5000, 4500, 3000, 3000, 1},
            {"cut to the end of a full sector", 8000, 8000, 4000, 4000, 1},
            {"cut a byte off a second sector", 4001, 4001, 4000, 4000, 1},
            {"cut to nothing", 9000, 10, 0, 0, 2},
            {"cut behind the position", 9000, 100, 8500, 100, 0},
            {"the same length", 5000, 2500, 5000, 2500, 0},
            {"extend an empty stream", 0, 0, 10000, 0, 0},
            {"extend from the end of a full sector", 8000, 8000, 8001, 8000, 0},
            {"extend inside the last sector", 10, 5, 3999, 5, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PoolDrain drain(SectorPool());
            FileInMemoryStream stream;
            std::string model = BytePattern(static_cast<std::size_t>(c.initial));
            WriteText(stream, model);
            stream.Seek(c.position, kSeekBegin);
            EXPECT_EQ(stream.Truncate(c.length), 0);
            // Read while the stream is alive, so the count covers what Truncate returned and not
            // what the destructor will.
            EXPECT_EQ(drain.Returned(), c.sectors_given_back);
            // A longer length pads the model with zero bytes, as Truncate does with the stream.
            model.resize(static_cast<std::size_t>(c.length), '\0');
            EXPECT_EQ(stream.Size(), c.length);
            EXPECT_EQ(stream.Position(), c.position_after);
            // Before anything moves the position again: in-place room and the next write are
            // found at the position, whatever sector it now falls in.
            const auto at = static_cast<std::size_t>(c.position_after);
            std::int32_t room = 1;
            char* place = stream.Reserve(&room);
            // One byte can be reserved only if the position lies inside the data. Extending 8000
            // to 8001 with the position at 8000 tests this: the position must have moved from
            // offset 4000 of the second sector to offset 0 of the third.
            EXPECT_EQ(room, at < model.size() ? 1 : 0);
            if (room == 1) {
                *place = '+';
                model[at] = '+';
            }
            // Nothing was committed, so this write lands on the same byte and replaces the plus
            // sign. Had Reserve pointed anywhere else, a stray plus would show up in the content.
            EXPECT_EQ(WriteText(stream, "#"), 1);
            // At the end of the data the write appends, so the model needs one more byte;
            // elsewhere its size stays the same.
            model.resize(std::max(model.size(), at + 1));
            model[at] = '#';
            EXPECT_EQ(Content(stream), model);
            ExpectSectorLayout(stream);
        }
    });
}

TEST(FileInMemoryStreamTest, TruncatePastTheLimitIsRefusedWithoutWrapping) {
    struct Case {
        std::int64_t length;
        DWORD error;
    };
    const Case cases[] = {
        {-1, ERROR_BAD_ARGUMENTS},
        {std::numeric_limits<std::int64_t>::min(), ERROR_BAD_ARGUMENTS},
        {std::int64_t{FileInMemoryStream::kMaxSize} + 1, ERROR_NOT_ENOUGH_MEMORY},
        // 2^32 + 3 is 3 in 32 bits: it must not cut the stream to 3 bytes.
        {(std::int64_t{1} << 32) + 3, ERROR_NOT_ENOUGH_MEMORY},
        {std::numeric_limits<std::int64_t>::max(), ERROR_NOT_ENOUGH_MEMORY},
    };
    // One stream serves the whole table: each refused call has to leave it exactly as the next
    // case expects it.
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(5000);
    WriteText(stream, bytes);
    stream.Seek(4500, kSeekBegin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        SetLastError(0);
        EXPECT_EQ(stream.Truncate(c.length), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(stream.Size(), 5000);
        // The position lies in the second sector, so a wrongly accepted short length would also
        // pull it down.
        EXPECT_EQ(stream.Position(), 4500);
    }
    EXPECT_EQ(Content(stream), bytes);
}

TEST(FileInMemoryStreamTest, AWriteThatWouldPassTheLimitIsRefusedWhole) {
    FileInMemoryStream stream;
    WriteText(stream, "ab");
    stream.Seek(1, kSeekBegin);
    // 1 + (2^31 - 1) passes the largest 32-bit size: refused before a byte of the source is read.
    const char bytes[4] = {'x', 'y', 'z', 'w'};
    SetLastError(0);
    EXPECT_EQ(stream.Write(bytes, FileInMemoryStream::kMaxSize), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(stream.Size(), 2);
    EXPECT_EQ(stream.Position(), 1);
    EXPECT_EQ(Content(stream), "ab");
    // A count of 0 or less is no failure: it gives 0 and not -1, and the data stays as it is.
    EXPECT_EQ(stream.Write(bytes, 0), 0);
    EXPECT_EQ(stream.Write(bytes, -4), 0);
    EXPECT_EQ(stream.Size(), 2);
}

TEST(FileInMemoryStreamTest, PeekAfterConsumeHandsOutTheSectorThenGathers) {
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(5000);
    WriteText(stream, bytes);
    // Consuming 10 bytes from here puts the position 10 bytes before the sector boundary, with the
    // flag set for the next Peek.
    stream.Seek(3980, kSeekBegin);
    std::int32_t count = 10;
    stream.Consume(&count);
    ASSERT_EQ(stream.Position(), 3990);

    count = 4096;
    const char* inSector = stream.Peek(&count);
    // The sector holds 4000 - 3990 = 10 more bytes. Because the last call was a Consume, they are
    // handed out in place although 4096 were asked for.
    EXPECT_EQ(count, 10);
    EXPECT_EQ(std::string(inSector, 10), bytes.substr(3990, 10));
    count = 4096;
    const char* gathered = stream.Peek(&count);
    // The Peek before cleared the flag, so this one gathers everything left, 5000 - 3990 = 1010
    // bytes, into the staging block. That is why the two pointers differ.
    EXPECT_EQ(count, 1010);
    EXPECT_NE(gathered, inSector);
    EXPECT_EQ(std::string(gathered, 1010), bytes.substr(3990));
    EXPECT_EQ(stream.Position(), 3990) << "Peek takes nothing";

    // A count that fits the sector is answered from it, flag or no flag.
    count = 5;
    // Five bytes fit into the ten left in the sector, so the pointer is the same as that of the
    // first Peek.
    EXPECT_EQ(stream.Peek(&count), inSector);
    EXPECT_EQ(count, 5);

    // Consume after a gathering Peek takes the run across the boundary.
    count = 20;
    const char* taken = stream.Consume(&count);
    // Twenty bytes need ten from each sector. With the flag cleared they are gathered, and Consume
    // moves over all of them, to 4010.
    EXPECT_EQ(count, 20);
    EXPECT_EQ(std::string(taken, 20), bytes.substr(3990, 20));
    EXPECT_EQ(stream.Position(), 4010);
    EXPECT_EQ(RunAt(stream, 4010), 990);
}

TEST(FileInMemoryStreamTest, PeekCountsAreClampedToTheStagingBlockAndTheData) {
    struct Case {
        std::int32_t asked;
        std::int32_t first;   // right after a Consume: what lies in the sector
        std::int32_t second;  // asked again: gathered
    };
    // Asked for 4001, the first Peek stops at the sector's 4000 and the second gathers the missing
    // byte. Asked for 10000, the second stops at the staging size. A request for 4000 fits the
    // sector and is answered in place both times.
    const Case cases[] = {
        {0, 0, 0}, {-3, 0, 0}, {4000, 4000, 4000}, {4001, 4000, 4001}, {10000, 4000, 4096},
    };
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(9000);
    WriteText(stream, bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        // Back to the start for each case; the empty Consume then sets the flag, so that the first
        // Peek is the one limited to a sector.
        stream.Seek(0, kSeekBegin);
        std::int32_t none = 0;
        stream.Consume(&none);
        std::int32_t count = c.asked;
        const char* data = stream.Peek(&count);
        EXPECT_EQ(count, c.first);
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(count)), bytes.substr(0, c.first));
        count = c.asked;
        data = stream.Peek(&count);
        EXPECT_EQ(count, c.second);
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(count)), bytes.substr(0, c.second));
    }
    // Near the end the gathered run stops at the data.
    stream.Seek(8990, kSeekBegin);
    // From 8990 of 9000 only 10 bytes are left, although the staging block could take 4096.
    // PeekFully cannot find more either and must settle for the same 10.
    std::int32_t count = 4096;
    stream.Peek(&count);
    EXPECT_EQ(count, 10);
    count = 4096;
    stream.PeekFully(&count);
    EXPECT_EQ(count, 10);
}

TEST(FileInMemoryStreamTest, PeekFullyGathersAcrossTheBoundary) {
    FileInMemoryStream stream;
    const std::string bytes = BytePattern(9000);
    WriteText(stream, bytes);
    // 1000 bytes before the boundary. With the flag set, a single Peek would give only those 1000,
    // so PeekFully has to go on until it has the 3000 it was asked for.
    stream.Seek(3000, kSeekBegin);
    std::int32_t none = 0;
    stream.Consume(&none);
    std::int32_t count = 3000;
    const char* data = stream.PeekFully(&count);
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(std::string(data, 3000), bytes.substr(3000, 3000));
    count = 3000;
    data = stream.ConsumeFully(&count);
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(std::string(data, 3000), bytes.substr(3000, 3000));
    // The position was still 3000 after PeekFully; only ConsumeFully moved it, by its 3000 bytes.
    EXPECT_EQ(stream.Position(), 6000);
}

TEST(FileInMemoryStreamTest, ReserveGivesRoomInsideTheDataOnly) {
    FileInMemoryStream stream;
    std::string model = BytePattern(5000);
    WriteText(stream, model);
    stream.Seek(3990, kSeekBegin);
    std::int32_t count = 100;
    char* room = stream.Reserve(&count);
    ASSERT_NE(room, nullptr);
    // Of the 100 bytes asked for, 10 lie before the boundary at 4000, and room never spans two
    // sectors.
    EXPECT_EQ(count, 10);
    // Writes straight into the sector; Commit copies nothing and just moves the position over
    // these bytes.
    std::fill(room, room + count, '+');
    EXPECT_EQ(stream.Commit(count), 10);
    model.replace(3990, 10, std::string(10, '+'));
    EXPECT_EQ(stream.Position(), 4000);

    count = 5000;
    room = stream.Reserve(&count);
    ASSERT_NE(room, nullptr);
    // The last sector could hold 4000 bytes but has 1000, and only those count as room.
    EXPECT_EQ(count, 1000);
    std::fill(room, room + 3, '-');
    // Committing less than was reserved is allowed: the position moves by 3, and the other 997
    // bytes keep their contents.
    EXPECT_EQ(stream.Commit(3), 3);
    model.replace(4000, 3, "---");

    count = -2;
    // A negative count is raised to 0, but the pointer is not null, because there is data at the
    // position. Null is the answer at the end of the data only.
    EXPECT_NE(stream.Reserve(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(stream.Commit(0), 0);
    // A negative commit is treated as 0, so the position cannot move backwards.
    EXPECT_EQ(stream.Commit(-5), 0);

    stream.Seek(0, kSeekEnd);
    count = 10;
    EXPECT_EQ(stream.Reserve(&count), nullptr);
    EXPECT_EQ(count, 0);
    // Nothing done through Reserve and Commit may make the stream longer.
    EXPECT_EQ(stream.Size(), 5000);
    EXPECT_EQ(Content(stream), model);
}

TEST(FileInMemoryStreamTest, CopyToHandsOverSectorPiecesAndAdvancesByWhatWasTaken) {
    struct Case {
        const char* name;
        std::int32_t start;
        std::int64_t count;
        std::int64_t budget;
        int result;
        std::int64_t copied;
        std::vector<std::int32_t> writes;
    };
    // A budget that no case can use up, for targets that take everything.
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    // The count of 5000 from 3990 goes out as 10, 4000 and 990, cut at 4000 and 8000. With a
    // budget of 4500 the target takes 4000 and then 500 of the second piece; the 0 is its answer
    // when the rest of that piece is offered again. The third sector is then not offered at all. A
    // negative count is rejected before the target sees a write.
    const Case cases[] = {
        {"everything", 0, 0, kAll, 0, 9000, {4000, 4000, 1000}},
        {"a count across two boundaries", 3990, 5000, kAll, 0, 5000, {10, 4000, 990}},
        {"a count beyond the end", 8000, 5000, kAll, 0, 1000, {1000}},
        {"at the end", 9000, 0, kAll, 0, 0, {}},
        {"the target takes part", 0, 0, 4500, -1, 4500, {4000, 500, 0}},
        {"the target takes nothing", 100, 10, 0, -1, 0, {0}},
        {"a negative count", 100, -1, kAll, -1, 0, {}},
    };
    const std::string bytes = BytePattern(9000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInMemoryStream stream;
        WriteText(stream, bytes);
        stream.Seek(c.start, kSeekBegin);
        ScriptedStream target;
        target.writeBudget = c.budget;
        // A copy, because CopyTo reads the wanted count from it and stores the copied count in it.
        std::int64_t count = c.count;
        EXPECT_EQ(stream.CopyTo(target, &count), c.result);
        EXPECT_EQ(count, c.copied);
        EXPECT_EQ(target.output,
                  bytes.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.copied)));
        EXPECT_EQ(target.writeResults, c.writes);
        // After a short write the position must stand just behind the last byte taken: 4500 when
        // the budget was 4500.
        EXPECT_EQ(stream.Position(), c.start + c.copied);
        // What the target did not take is still there to read.
        char next = 0;
        if (stream.Position() < 9000) {
            EXPECT_EQ(stream.Read(&next, 1), 1);
            // The read has moved the position by one, so the byte it returned lies at the position
            // minus 1.
            EXPECT_EQ(next, bytes[static_cast<std::size_t>(stream.Position() - 1)]);
        }
    }
}

TEST(FileInMemoryStreamTest, SectorsGoBackToThePoolWhenCutAndWhenTheStreamEnds) {
    OnThreadWithPoolCaches([&] {
        // The counts expected from it below, 1, 0 and 3, each start again at the previous call to
        // Returned.
        PoolDrain drain(SectorPool());
        {
            FileInMemoryStream stream;
            WriteText(stream, BytePattern(5000));
            stream.Seek(4500, kSeekBegin);
            // 5000 bytes take two sectors and 3000 need one. The position was in the sector that
            // goes back, so it has to be found again from the head.
            ASSERT_EQ(stream.Truncate(3000), 0);
            EXPECT_EQ(drain.Returned(), 1);
            EXPECT_EQ(stream.Size(), 3000);
            EXPECT_EQ(stream.Position(), 3000);
            // Fills the remaining sector from 3000 to 4000 with zeros, then takes two more, for
            // 4000 and 2000 bytes.
            ASSERT_EQ(stream.Truncate(10000), 0);
            EXPECT_EQ(drain.Returned(), 0);
        }
        // The three sectors that 10000 bytes occupy, returned by the destructor.
        EXPECT_EQ(drain.Returned(), 3);
    });
}

TEST(FileInMemoryStreamTest, ExtendingAnEmptyStreamAddsZeroSectors) {
    FileInMemoryStream stream;
    // The empty head sector is filled first and two more are linked behind it. The position stays
    // at 0, now with data in front of it.
    ASSERT_EQ(stream.Truncate(10000), 0);
    EXPECT_EQ(stream.Size(), 10000);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(Content(stream), std::string(10000, '\0'));
    EXPECT_EQ(RunAt(stream, 0), 4000);
    EXPECT_EQ(RunAt(stream, 4000), 4000);
    // The rest of 10000 after two full sectors. The last one stays short, so a later append goes
    // on inside it.
    EXPECT_EQ(RunAt(stream, 8000), 2000);
}

// Random writes, seeks, reads, truncates and in-place access across sector boundaries, against a
// std::string holding the same bytes.
TEST(FileInMemoryStreamTest, BehavesLikeAStringUnderRandomOperations) {
    OnThreadWithPoolCaches([&] {
        // A fixed seed, so that a failing step comes up again on the next run with the same
        // library.
        constexpr unsigned kSeed = 20240611;
        SCOPED_TRACE("seed " + std::to_string(kSeed));
        std::mt19937 random(kSeed);
        // A number from 0 to bound - 1, so the bound has to be at least 1.
        auto below = [&](std::int64_t bound) {
            return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(random);
        };
        // Positions and lengths cluster at the sector boundaries, where the bookkeeping changes.
        auto near = [&](std::int64_t limit) {
            // One call in three picks evenly from 0 to the limit, so that places far from a
            // boundary are covered too.
            if (below(3) == 0) {
                return below(limit + 1);
            }
            // With a limit of 9000 the boundary is 0, 4000, 8000 or 12000, and the result lies up
            // to 4 bytes to either side of it. The clamp turns values around 12000 into 9000, so
            // the very end of the range comes up often as well.
            const std::int64_t boundary = below(limit / kSector + 2) * kSector;
            return std::clamp<std::int64_t>(boundary + below(9) - 4, 0, limit);
        };

        PoolDrain drain(SectorPool());
        // Declared outside the block, because it is needed after the stream and the model are
        // gone.
        std::int64_t finalSize = 0;
        {
            FileInMemoryStream stream;
            std::string model;
            // Where the stream's position ought to be. It is worked out from the model alone and
            // compared with the stream after each step.
            std::int64_t position = 0;
            for (int step = 0; step < 4000; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                // The size before this step; the operations below may change the model.
                const std::int64_t size = static_cast<std::int64_t>(model.size());
                switch (below(8)) {
                    case 0:
                    case 1: {  // write at a position near a boundary
                        position = near(size);
                        ASSERT_EQ(stream.Seek(position, kSeekBegin), position);
                        // Mostly lengths around 0, 4000 and 8000, so that many writes end right at
                        // a sector boundary; one in three is any length below 9000.
                        const std::int64_t length = below(3) == 0 ? below(9000) : near(2 * kSector);
                        const std::string bytes = BytePattern(static_cast<std::size_t>(length), step);
                        ASSERT_EQ(WriteText(stream, bytes), length);
                        model.resize(
                            std::max<std::size_t>(model.size(), static_cast<std::size_t>(position + length)));
                        model.replace(static_cast<std::size_t>(position), bytes.size(), bytes);
                        position += length;
                        break;
                    }
                    case 2: {  // seek, possibly out of range
                        const int whence = static_cast<int>(below(3));
                        // The target is chosen as an absolute position first and then turned into
                        // an offset from this base, so one expectation serves all three values of
                        // whence.
                        const std::int64_t base = whence == kSeekBegin     ? 0
                                                  : whence == kSeekCurrent ? position
                                                                           : size;
                        // Ranges from 20 below the start to 10 beyond the end, which covers both
                        // the clamping to 0 and the refusal.
                        const std::int64_t target = near(size + 10) - (below(4) == 0 ? 20 : 0);
                        const std::int64_t expected = target > size ? -1 : std::max<std::int64_t>(target, 0);
                        ASSERT_EQ(stream.Seek(target - base, whence), expected);
                        // A refused seek leaves the position, so the expected one is changed only
                        // on success.
                        if (expected >= 0) {
                            position = expected;
                        }
                        break;
                    }
                    case 3: {  // read
                        const std::int32_t length = static_cast<std::int32_t>(near(2 * kSector));
                        std::string buffer(static_cast<std::size_t>(length), '\0');
                        const std::int32_t got = stream.Read(buffer.data(), length);
                        // substr stops at the end of the model as Read stops at the end of the
                        // data. The position never exceeds the size, so it does not throw.
                        const std::string expected = model.substr(static_cast<std::size_t>(position),
                                                                  static_cast<std::size_t>(length));
                        ASSERT_EQ(std::string(buffer.data(), static_cast<std::size_t>(std::max(got, 0))),
                                  expected);
                        position += got;
                        break;
                    }
                    case 4: {  // truncate, shorter or longer
                        // Up to 8000 bytes longer than now, so that an extension can add sectors
                        // and not only fill the last one.
                        const std::int64_t length = near(size + 2 * kSector);
                        ASSERT_EQ(stream.Truncate(length), 0);
                        model.resize(static_cast<std::size_t>(length), '\0');
                        // Cutting pulls the position back to the new end; extending leaves it
                        // where it was.
                        position = std::min(position, length);
                        break;
                    }
                    case 5: {  // peek or consume
                        std::int32_t count = static_cast<std::int32_t>(near(5000));
                        const std::int32_t asked = count;
                        const bool consume = below(2) == 0;
                        const char* data = consume ? stream.Consume(&count) : stream.Peek(&count);
                        const std::int64_t left = size - position;
                        // How much Peek gives depends on the call before it, which the model does
                        // not follow. So the count is held to its limits and only the bytes are
                        // compared exactly.
                        ASSERT_LE(count, std::min<std::int64_t>({asked, 4096, left}));
                        ASSERT_GE(count, 0);
                        if (left > 0 && asked > 0) {
                            // With data left and a positive request there must be at least one
                            // byte; a reader that loops until 0 would otherwise stop early.
                            ASSERT_GT(count, 0);
                        }
                        ASSERT_EQ(std::string(data, static_cast<std::size_t>(count)),
                                  model.substr(static_cast<std::size_t>(position),
                                               static_cast<std::size_t>(count)));
                        if (consume) {
                            position += count;
                        }
                        break;
                    }
                    case 6: {  // write in place through Reserve and Commit
                        std::int32_t count = static_cast<std::int32_t>(near(5000));
                        char* room = stream.Reserve(&count);
                        if (position >= size) {
                            ASSERT_EQ(room, nullptr);
                            ASSERT_EQ(count, 0);
                            break;
                        }
                        ASSERT_NE(room, nullptr);
                        // What the position's sector still holds: at 4100 of 9000 it is 4000 - 100
                        // = 3900, at 8500 the data ends first, after 500.
                        const std::int64_t run =
                            std::min<std::int64_t>(kSector - position % kSector, size - position);
                        ASSERT_LE(count, run);
                        // The letter changes with the step, so bytes left over from an earlier
                        // in-place write are likely to show.
                        std::fill(room, room + count, static_cast<char>('a' + step % 26));
                        model.replace(static_cast<std::size_t>(position), static_cast<std::size_t>(count),
                                      static_cast<std::size_t>(count), static_cast<char>('a' + step % 26));
                        // Commit must accept the full count that Reserve granted, including a
                        // count of 0.
                        ASSERT_EQ(stream.Commit(count), count);
                        position += count;
                        break;
                    }
                    default: {  // copy out a part
                        ScriptedStream target;
                        std::int64_t count = near(2 * kSector);
                        // A count of 0 asks for everything left, so it needs its own branch;
                        // otherwise the end of the data limits it.
                        const std::int64_t expected =
                            count == 0 ? size - position : std::min(count, size - position);
                        ASSERT_EQ(stream.CopyTo(target, &count), 0);
                        ASSERT_EQ(count, expected);
                        ASSERT_EQ(target.output, model.substr(static_cast<std::size_t>(position),
                                                              static_cast<std::size_t>(expected)));
                        position += expected;
                        break;
                    }
                }
                ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
                ASSERT_EQ(stream.Position(), position);
                // A seek by 0 walks to the position again and must arrive at the same place.
                ASSERT_EQ(stream.Seek(0, kSeekCurrent), position);
                ASSERT_EQ(stream.ReadAvailable(), static_cast<std::int64_t>(model.size()) - position);
                ASSERT_EQ(stream.ReadState(),
                          position >= static_cast<std::int64_t>(model.size()) ? kStreamEnd : kStreamOk);
                if (step % 50 == 0) {
                    // Between these full comparisons, a byte written to the wrong place is noticed
                    // only if a later step happens to read it. Both calls put the position back,
                    // so the run goes on undisturbed.
                    ASSERT_EQ(Content(stream), model);
                    ExpectSectorLayout(stream);
                }
            }
            ASSERT_EQ(Content(stream), model);
            ExpectSectorLayout(stream);
            finalSize = static_cast<std::int64_t>(model.size());
            // The result is dropped on purpose: reading it resets the count, and the check below
            // then sees only what the destructor returns.
            drain.Returned();  // what the truncates gave back
        }
        // One sector for each 4000 bytes begun, but at least 1, since even an empty stream holds
        // its head.
        EXPECT_EQ(drain.Returned(), std::max<std::int64_t>(1, (finalSize + kSector - 1) / kSector));
    });
}

}  // namespace
}  // namespace sorvan
