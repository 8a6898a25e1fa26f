/*
 * Tests a window onto part of another stream: which bytes it shows, when it moves its source and
 * when it gives up. Scripted sources count calls, refuse seeks or fail at chosen positions, so the
 * tests can tell a lazy move from an early one and a source's error from the window's own. Tables
 * cover the ways to choose a start and a length, and separate tests cover seeking, writing,
 * truncating and ownership. The last test sets random windows over an in-memory file against
 * substrings.
 */
#include "lib/base/stream/chunker_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "lib/base/stream/file_in_memory_stream.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::ReadString;
using testing::ScriptedStream;

// A source that can seek but does not know its size, so the end of a window is found by seeking.
class SizelessStream : public ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    // Seeking to the end still works, which leaves the window that one way to find its length.
    std::int64_t Size() override {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
};

// Size is known from construction on, while a start beyond the data shows only when the first Read
// tries to move there. Until then such a window looks merely empty.
TEST(ChunkerStreamTest, AWindowShowsItsPartOfTheSource) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t start;
        std::int64_t length;
        std::int64_t size;  // the window's Size
        std::int32_t read;  // the first Read of 200: bytes, or -1
        std::size_t from;   // where those bytes start in the source
        StreamState after;  // ReadState after it
    };
    // In the case longer than the source, 10 of 50 bytes arrive and the position is still inside
    // the window, so the state is the source's own kStreamOk. For the farthest start, the length
    // of 10 is cut to 0 to keep the end from overflowing, and the move then lands at 100 instead
    // of the start. The from column has no meaning where read is -1.
    const Case cases[] = {
        {"to the end from 10", 10, -1, 90, 90, 10, kStreamEnd},
        {"the whole source", 0, 100, 100, 100, 0, kStreamEnd},
        {"twenty bytes from 40", 40, 20, 20, 20, 40, kStreamEnd},
        {"the last byte", 99, 1, 1, 1, 99, kStreamEnd},
        {"an empty window", 30, 0, 0, 0, 30, kStreamEnd},
        {"to the end from the end", 100, -1, 0, 0, 100, kStreamEnd},
        {"longer than the source", 90, 50, 50, 10, 90, kStreamOk},
        // The start lies beyond the source: moving there lands short, so the window is unusable.
        {"to the end from beyond the end", 150, -1, 0, -1, 0, kStreamError},
        {"a negative start", -1, 10, 0, -1, 0, kStreamError},
        {"a length below -1", 10, -2, 0, -1, 0, kStreamError},
        {"the farthest start", kMax, 10, 0, -1, 0, kStreamError},
    };
    const std::string source = BytePattern(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream scripted(source);
        ChunkerStream window(&scripted, c.start, c.length);
        EXPECT_EQ(window.Size(), c.size);
        EXPECT_EQ(scripted.position, 0u) << "the source is moved lazily";
        char buffer[200];
        // Clears the code, so the one checked after a failed Read was set by that Read.
        SetLastError(0);
        const std::int32_t got = window.Read(buffer, 200);
        EXPECT_EQ(got, c.read);
        if (got >= 0) {
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
                      source.substr(c.from, static_cast<std::size_t>(got)));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        }
        EXPECT_EQ(window.ReadState(), c.after);
    }
}

// With no size to ask for, the constructor seeks to the end at 100, takes 100 - 10 = 90 as the
// length and returns the source to 7. The first Read then moves it to 10. When seeking fails too,
// the end cannot be known and the window is unusable from the start.
TEST(ChunkerStreamTest, TheEndOfASourceWithoutASizeIsFoundBySeekingAndItsPositionKept) {
    SizelessStream source(BytePattern(100));
    source.position = 7;
    ChunkerStream window(&source, 10, -1);
    EXPECT_EQ(window.Size(), 90);
    EXPECT_EQ(source.position, 7u);
    EXPECT_EQ(ReadString(window, 5), BytePattern(100).substr(10, 5));

    SizelessStream sequential(BytePattern(100));
    sequential.seekable = false;
    ChunkerStream unknown(&sequential, 10, -1);
    EXPECT_FALSE(unknown.IsUsable());
    EXPECT_EQ(unknown.ReadState(), kStreamError);
}

// The source stands at 30 of 100 bytes, so a window to the end has 70. A source that cannot seek
// still serves a window of a given length, but one that reaches to the end needs a size or a seek.
TEST(ChunkerStreamTest, AWindowFromWhereTheSourceStands) {
    struct Case {
        const char* name;
        bool seekable;
        std::int64_t length;
        bool usable;
        std::int64_t size;
    };
    const Case cases[] = {
        {"seekable, 20 bytes", true, 20, true, 20},
        {"seekable, to the end", true, -1, true, 70},
        {"sequential, 20 bytes", false, 20, true, 20},
        // Neither a size nor a seek: the end cannot be found.
        {"sequential, to the end", false, -1, false, 0},
        {"a length below -1", true, -5, false, 0},
    };
    const std::string bytes = BytePattern(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream source(bytes);
        // Has to be set before the window is built, since the constructor takes its start from the
        // source's position.
        source.position = 30;
        source.seekable = c.seekable;
        ChunkerStream window(c.length, &source);
        EXPECT_EQ(window.IsUsable(), c.usable);
        EXPECT_EQ(window.Size(), c.size);
        if (!c.usable) {
            continue;
        }
        // Counted after construction, because the constructor itself asks for the position with a
        // Seek.
        const int seeksBefore = source.seekCalls;
        EXPECT_EQ(ReadString(window, 500), bytes.substr(30, static_cast<std::size_t>(c.size)));
        if (!c.seekable) {
            EXPECT_EQ(source.seekCalls, seeksBefore) << "a sequential source is never moved";
        }
        EXPECT_EQ(ReadString(window, 500), "");
        EXPECT_EQ(window.ReadState(), kStreamEnd);
    }
}

// The start is 0 because the source cannot tell its position, so window position 0 stands for
// source position 1000. The Read of 80 is cut to 50, and the source must stop at exactly 1050,
// leaving what follows the window for the next reader.
TEST(ChunkerStreamTest, ASequentialSourceIsReadOnFromWhereItStands) {
    ScriptedStream source(BytePattern(2000));
    source.seekable = false;
    source.position = 1000;
    ChunkerStream window(50, &source);
    EXPECT_EQ(window.Start(), 0);
    EXPECT_EQ(ReadString(window, 80), BytePattern(2000).substr(1000, 50));
    EXPECT_EQ(source.position, 1050u);
    EXPECT_EQ(ReadString(window, 80), "");
}

// Targets from 0 to 20 are accepted, the length included. Each refused seek must leave the
// position as it was, and the Read afterwards shows that the source agrees with it.
TEST(ChunkerStreamTest, SeekMovesInsideTheWindowOnly) {
    struct Case {
        std::int64_t from;
        std::int64_t offset;
        int whence;
        std::int64_t result;
        DWORD error;
    };
    // From the end, -1 gives 20 - 1 = 19 and -21 gives -1, which is refused. The largest offset
    // added to position 12 does not fit in 64 bits and has to be refused rather than wrap around.
    // A whence of 3 is no known origin.
    const Case cases[] = {
        {0, 5, kSeekEnd, -1, ERROR_BAD_ARGUMENTS},
        {0, -1, kSeekEnd, 19, 0},
        {0, -20, kSeekEnd, 0, 0},
        {0, -21, kSeekEnd, -1, ERROR_BAD_ARGUMENTS},
        {0, 20, kSeekBegin, 20, 0},
        {0, 21, kSeekBegin, -1, ERROR_BAD_ARGUMENTS},
        {0, -1, kSeekBegin, -1, ERROR_BAD_ARGUMENTS},
        {12, 3, kSeekCurrent, 15, 0},
        {12, -12, kSeekCurrent, 0, 0},
        {12, std::numeric_limits<std::int64_t>::max(), kSeekCurrent, -1, ERROR_BAD_ARGUMENTS},
        {12, 0, 3, -1, ERROR_BAD_ARGUMENTS},
    };
    const std::string bytes = BytePattern(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from whence " + std::to_string(c.whence));
        ScriptedStream source(bytes);
        ChunkerStream window(&source, 10, 20);
        ASSERT_EQ(window.Seek(c.from, kSeekBegin), c.from);
        SetLastError(0);
        EXPECT_EQ(window.Seek(c.offset, c.whence), c.result);
        const std::int64_t position = c.result < 0 ? c.from : c.result;
        EXPECT_EQ(window.Position(), position);
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(ReadString(window, 50), bytes.substr(static_cast<std::size_t>(10 + position),
                                                       static_cast<std::size_t>(20 - position)));
    }
}

// Both seeks are refused before the source is touched: 25 is past the length of 20, and 7 is no
// valid whence. The pending move must survive them, so that the Read starts at source position 10.
TEST(ChunkerStreamTest, AFailedFirstSeekStillMovesTheSourceIntoTheWindowBeforeReading) {
    ScriptedStream source(BytePattern(100));
    ChunkerStream window(&source, 10, 20);
    EXPECT_EQ(window.Seek(25, kSeekBegin), -1);
    EXPECT_EQ(window.Seek(0, 7), -1);
    // Reading from wherever the source stood (0) would hand out bytes before the window.
    EXPECT_EQ(ReadString(window, 5), BytePattern(100).substr(10, 5));
}

TEST(ChunkerStreamTest, ASourceThatLandsOutsideTheWindowIsNotBelieved) {
    // The window starts beyond the source's 50 bytes: the source stops at 50 whatever it is asked.
    ScriptedStream source(BytePattern(50));
    ChunkerStream window(&source, 60, 10);
    SetLastError(0);
    // Asks the source for 60 + 5 = 65, and it stops at 50, before the window. The position stays 0
    // and the window is still usable, with a move pending.
    EXPECT_EQ(window.Seek(5, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(window.Position(), 0);
    // The next transfer moves the source again, which still fails: the window gives up.
    EXPECT_EQ(ReadString(window, 10), "");
    EXPECT_FALSE(window.IsUsable());

    // A window that only reaches past the end moves to where the data stops.
    ScriptedStream shorter(BytePattern(50));
    ChunkerStream tail(&shorter, 40, 20);
    // Asks for 40 + 15 = 55 and lands at 50, which lies inside the window, so the position becomes
    // 50 - 40 = 10 instead of the 15 asked for.
    EXPECT_EQ(tail.Seek(15, kSeekBegin), 10);
    EXPECT_EQ(ReadString(tail, 10), "");
}

// Each call is refused before it reaches the source, which the zero call count confirms. The error
// code is cleared before each one, so a code left by the previous call cannot pass for a new one.
TEST(ChunkerStreamTest, AnUnusableWindowFailsEveryTransfer) {
    ScriptedStream source(BytePattern(10));
    ChunkerStream window(&source, -1, 5);
    char buffer[4];
    SetLastError(0);
    EXPECT_EQ(window.Read(buffer, 4), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    SetLastError(0);
    EXPECT_EQ(window.Write("ab", 2), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    SetLastError(0);
    EXPECT_EQ(window.Seek(0, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(window.ReadState(), kStreamError);
    EXPECT_EQ(window.WriteState(), kStreamError);
    EXPECT_EQ(window.Size(), 0);
    EXPECT_EQ(source.readCalls + source.writeCalls, 0);

    // Without a source, Flush and the time-outs have nothing to pass the call to and must answer
    // -1 themselves.
    ChunkerStream withoutSource(nullptr, 0, 5);
    EXPECT_FALSE(withoutSource.IsUsable());
    EXPECT_EQ(withoutSource.Read(buffer, 4), -1);
    EXPECT_EQ(withoutSource.Flush(), -1);
    EXPECT_EQ(withoutSource.GetReadTimeout(), -1);
    EXPECT_EQ(withoutSource.GetStream(), nullptr);
}

// The source delivers at most 4 bytes at a time and fails once at its position 15, which is window
// position 5. The reads give 4 bytes, then the single byte before the failure, then -1. The
// position stays 5, so the next Read repeats nothing and skips nothing, and ends at 9.
TEST(ChunkerStreamTest, SourceFailuresPassThroughAndThePositionCountsOnlyWhatMoved) {
    ScriptedStream source(BytePattern(100));
    source.readFailures[15] = ERROR_TIMEOUT;
    source.readChunk = 4;
    ChunkerStream window(&source, 10, 20);
    EXPECT_EQ(ReadString(window, 10), BytePattern(100).substr(10, 4));
    EXPECT_EQ(ReadString(window, 10), BytePattern(100).substr(14, 1));
    SetLastError(0);
    char buffer[10];
    EXPECT_EQ(window.Read(buffer, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(window.ReadState(), kStreamTimedOut);
    EXPECT_EQ(window.Position(), 5);
    EXPECT_EQ(ReadString(window, 10), BytePattern(100).substr(15, 4));
    EXPECT_EQ(window.Position(), 9);
}

// The window covers block positions 2 to 4, so 3 of the 6 bytes are written and the digits around
// them stay. At the end of the window a Write answers 0, not an error.
TEST(ChunkerStreamTest, WritesStayInsideTheWindow) {
    char block[] = "0123456789";
    MemoryStream target(block, 10);
    ChunkerStream window(&target, 2, 3);
    EXPECT_EQ(window.Write("abcdef", 6), 3);
    EXPECT_EQ(std::string(block, 10), "01abc56789");
    EXPECT_EQ(window.Write("g", 1), 0);
    EXPECT_EQ(window.WriteState(), kStreamEnd);
    EXPECT_EQ(window.Write("g", 0), 0);
}

// The window can shrink and grow again between reads without moving the source. After 5 bytes at
// length 5, a length of 8 lets 3 more through, and they follow on from source position 15.
TEST(ChunkerStreamTest, TruncateSetsTheLengthOnly) {
    ScriptedStream source(BytePattern(100));
    ChunkerStream window(&source, 10, 20);
    const int seeks = source.seekCalls;
    EXPECT_EQ(window.Truncate(5), 0);
    EXPECT_EQ(window.Size(), 5);
    EXPECT_EQ(source.seekCalls, seeks);
    EXPECT_EQ(ReadString(window, 50), BytePattern(100).substr(10, 5));
    EXPECT_EQ(window.Truncate(8), 0);
    EXPECT_EQ(ReadString(window, 50), BytePattern(100).substr(15, 3));
    SetLastError(0);
    EXPECT_EQ(window.Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(window.Size(), 8);
    // start + length stays a position the source can be moved to.
    EXPECT_EQ(window.Truncate(std::numeric_limits<std::int64_t>::max()), 0);
    // The length is cut by the start of 10, so that their sum is at most the largest 64-bit
    // offset.
    EXPECT_EQ(window.Size(), std::numeric_limits<std::int64_t>::max() - 10);
}

// The source is made on the heap with a count of 1, so the window's reference shows as 2 and must
// be gone when the inner block ends.
TEST(ChunkerStreamTest, FlushTimeOutsAndTheInnerStreamAreTheSources) {
    auto* source = new ScriptedStream(BytePattern(10));
    {
        ChunkerStream window(source, 0, 10);
        EXPECT_EQ(source->RefCount(), 2);
        EXPECT_EQ(window.SetReadTimeout(250), 0);
        EXPECT_EQ(window.SetWriteTimeout(500), 0);
        EXPECT_EQ(source->readTimeout, 250);
        EXPECT_EQ(window.GetReadTimeout(), 250);
        EXPECT_EQ(window.GetWriteTimeout(), 500);
        EXPECT_EQ(window.Flush(), 0);
        source->flushError = ERROR_TIMEOUT;
        EXPECT_EQ(window.Flush(), -1);
        EXPECT_EQ(source->flushCalls, 2);
        EXPECT_EQ(window.GetStream(), source);
        EXPECT_EQ(CastTo<ChunkerStream>(&window), &window);
        // A base subobject may have an address of its own, so the cast is compared with the
        // converted pointer rather than with the window's address.
        EXPECT_EQ(CastTo<ComposableStream>(&window), static_cast<ComposableStream*>(&window));
        ComposableStream& composable = window;
        // ChunkerStream overrides GetStream but not SetStream, so the answer is the interface's
        // own refusal and the source stays in place.
        EXPECT_EQ(composable.SetStream(source), -1);
    }
    EXPECT_EQ(source->RefCount(), 1);
    ReleaseStream(source);
}

// Windows at and around the sector edges of an in-memory file, read and sought at random, against
// the matching substring.
TEST(ChunkerStreamTest, WindowsOverSectorEdgesBehaveLikeSubstrings) {
    constexpr unsigned kSeed = 7041;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    auto below = [&](std::int64_t bound) {
        return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(random);
    };
    constexpr std::int64_t kSector = BladderStreamSector::kCapacity;
    // Picks a multiple of the sector size within the limit, shifts it by -2 to 2 and clamps it to
    // 0 and the limit. For a limit of two sectors the multiple is 0, 1 or 2 sectors, and the clamp
    // keeps the last from going past the limit.
    auto edge = [&](std::int64_t limit) {
        return std::clamp<std::int64_t>(below(limit / kSector + 1) * kSector + below(5) - 2, 0, limit);
    };

    const std::string bytes = BytePattern(3 * kSector + 500);
    FileInMemoryStream file;
    EXPECT_GE(file.Write(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    const auto total = static_cast<std::int64_t>(bytes.size());
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t start = edge(total);
        // One window in four reaches to the end. The others get at most the bytes left after the
        // start, so the window's size and that of the substring must agree.
        const std::int64_t length = below(4) == 0 ? -1 : edge(total - start);
        // The file is shared by all rounds and stands wherever the round before left it, so a
        // window that failed to move it first would show the wrong bytes.
        ChunkerStream window(&file, start, length);
        const std::string view =
            bytes.substr(static_cast<std::size_t>(start),
                         length < 0 ? std::string::npos : static_cast<std::size_t>(length));
        const auto viewSize = static_cast<std::int64_t>(view.size());
        ASSERT_EQ(window.Size(), viewSize);
        std::int64_t position = 0;
        for (int step = 0; step < 20; ++step) {
            if (below(3) == 0) {
                const std::int64_t target = edge(viewSize);
                ASSERT_EQ(window.Seek(target, kSeekBegin), target);
                position = target;
            } else {
                // Half of the counts lie at sector edges, up to two sectors, and the rest are 0 to
                // 49 bytes. Counts beyond the end of the window are wanted, as they must be cut
                // short.
                const auto count = static_cast<std::int32_t>(below(2) == 0 ? edge(kSector * 2) : below(50));
                const std::string got = ReadString(window, count);
                ASSERT_EQ(got,
                          view.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(count)));
                position += static_cast<std::int64_t>(got.size());
            }
            ASSERT_EQ(window.Position(), position);
            // The end must be reported exactly when the position reaches the size, whether a Read
            // or a Seek brought it there, and for an empty window from the first step.
            ASSERT_EQ(window.ReadState() == kStreamEnd, position >= viewSize);
        }
    }
}

}  // namespace
}  // namespace sorvan
