/*
 * Tests a stream that joins two others, so that reads, writes and seeks see one run of bytes.
 * Scripted members plant failures, short transfers and late end reports at chosen positions, while
 * in-memory members show the plain behaviour. The central question is when the join moves on to
 * the second member: a read needs the first to report its end, a write needs the first to be full
 * and flushed, and a seek may cross in both directions. The last test compares random reads and
 * seeks with an ordinary string.
 */
#include "lib/base/stream/cat_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/file_in_memory_stream.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::ReadString;
using testing::ScriptedStream;

// A scripted stream that reports its end with the read that takes its last bytes, as memory
// streams do, rather than with the next one.
class EagerEnd : public ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    // Turns kStreamOk into the end and nothing else, so a planted failure state still shows
    // through. With empty input the end is reported before a first read.
    StreamState ReadState() override {
        return readState == kStreamOk && position >= input.size() ? kStreamEnd : readState;
    }
};

// A scripted stream whose read time-out cannot be set.
class NoTimeouts : public ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    // Fails without storing the value, so a caller that goes on to the other member in spite of
    // the -1 can be caught.
    int SetReadTimeout(std::int32_t) override {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
};

// A MemoryStream reports its end along with its last bytes, so a single Read of 10 takes 3 bytes
// from the first, switches, and adds 4 from the second. The later Seek to 5 must land at 5 - 3 = 2
// in the second.
TEST(CATStreamTest, OneReadRunsAcrossBothMembers) {
    char first[] = "abc";
    char second[] = "defg";
    // The length 3 leaves out the terminating null of the array, which would otherwise be part of
    // the joined bytes.
    MemoryStream a(first, 3);
    MemoryStream b(second, 4);
    CATStream joined(&a, &b);
    EXPECT_EQ(joined.Size(), 7);
    EXPECT_EQ(ReadString(joined, 10), "abcdefg");
    EXPECT_TRUE(joined.IsOnSecond());
    EXPECT_EQ(ReadString(joined, 10), "");
    EXPECT_EQ(joined.ReadState(), kStreamEnd);
    EXPECT_EQ(joined.Seek(5, kSeekBegin), 5);
    EXPECT_EQ(b.Position(), 2);
    EXPECT_EQ(ReadString(joined, 10), "fg");
}

// An empty piece ends the loop, so a join that answered 0 at the switch, say for an empty first
// member, would lose the second's bytes and fail the comparison.
TEST(CATStreamTest, EmptyAndNonEmptyMembersReadAsTheirConcatenation) {
    struct Case {
        std::string first;
        std::string second;
        std::int32_t chunk;
    };
    const Case cases[] = {
        {"", "", 4},        {"", "wxyz", 4},    {"abc", "", 4},       {"abc", "wxyz", 1},
        {"abc", "wxyz", 3}, {"abc", "wxyz", 4}, {"abc", "wxyz", 100}, {"", "wxyz", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.first + "' + '" + c.second + "' by " + std::to_string(c.chunk));
        ScriptedStream a(c.first);
        ScriptedStream b(c.second);
        b.position = b.input.size();  // the switch starts the second from its beginning
        CATStream joined(&a, &b);
        std::string got;
        // The bound stops a join that never reports its end. The longest case, 7 bytes read one at
        // a time, needs 7 reads and an empty one, well below 20.
        for (int i = 0; i < 20; ++i) {
            const std::string piece = ReadString(joined, c.chunk);
            if (piece.empty()) {
                break;
            }
            got += piece;
        }
        EXPECT_EQ(got, c.first + c.second);
        EXPECT_EQ(joined.ReadState(), kStreamEnd);
        EXPECT_TRUE(joined.IsOnSecond());
    }
}

// Pins down what a single Read returns around the switch. Bytes already taken from the first
// outweigh a failure of the second: the Read answers 3 and the error is left out, though the join
// is on the second by then. With an empty first there is nothing to hand over, so the same failure
// gives -1.
TEST(CATStreamTest, ReadSwitchesOnlyWhenTheFirstHasEnded) {
    struct Case {
        const char* name;
        std::string first;
        bool eagerEnd;  // the first reports its end with its last bytes
        std::int32_t firstChunk;
        DWORD firstFailure;  // planted at the first's position 0
        DWORD secondFailure;
        std::int32_t result;
        std::string bytes;
        bool onSecond;
    };
    const Case cases[] = {
        {"a short read that is not the end", "abcdef", true, 2, 0, 0, 2, "ab", false},
        {"the last bytes, the end not reported yet", "abc", false, 100, 0, 0, 3, "abc", false},
        {"the first fails", "abc", true, 100, ERROR_TIMEOUT, 0, -1, "", false},
        {"the first ends, the second delivers", "abc", true, 100, 0, 0, 7, "abcwxyz", true},
        {"the first ends, the second fails", "abc", true, 100, 0, ERROR_TIMEOUT, 3, "abc", true},
        {"the first is empty, the second delivers", "", false, 100, 0, 0, 4, "wxyz", true},
        {"the first is empty, the second fails", "", false, 100, 0, ERROR_TIMEOUT, -1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EagerEnd eager(c.first);
        ScriptedStream plain(c.first);
        // The conditional yields a reference to the common base, so nothing is copied and the
        // eager ReadState still applies through it. The script below must be set through this
        // reference to reach the stream that is joined.
        ScriptedStream& a = c.eagerEnd ? eager : plain;
        a.readChunk = c.firstChunk;
        if (c.firstFailure != 0) {
            a.readFailures[0] = c.firstFailure;
        }
        ScriptedStream b("wxyz");
        if (c.secondFailure != 0) {
            b.readFailures[0] = c.secondFailure;
        }
        CATStream joined(&a, &b);
        char buffer[10];
        // Clears the code left by earlier cases, so the one checked below must come from this
        // Read.
        SetLastError(0);
        const std::int32_t got = joined.Read(buffer, 10);
        EXPECT_EQ(got, c.result);
        // A failed Read gives -1, which would become a huge length as a size_t; the max turns it
        // into an empty string.
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), c.bytes);
        EXPECT_EQ(joined.IsOnSecond(), c.onSecond);
        if (got < 0) {
            EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        }
    }
}

// The first Read takes 3 bytes from the first and 2 from the second. Adding input afterwards makes
// the first look unfinished again, as its position 3 is now below its size 7, yet the join must
// stay on the second. The count of one read call proves that the first was not even asked.
TEST(CATStreamTest, AfterTheSwitchTheFirstIsNotReadAgain) {
    EagerEnd a("abc");
    ScriptedStream b("wxyz");
    CATStream joined(&a, &b);
    EXPECT_EQ(ReadString(joined, 5), "abcwx");
    a.input += "late";
    EXPECT_EQ(ReadString(joined, 5), "yz");
    EXPECT_EQ(ReadString(joined, 5), "");
    EXPECT_EQ(a.readCalls, 1);
}

// The failure sits at position 2 of the second, just behind the "wx" that the first Read delivers.
// The next Read has no bytes to return, so the error comes through with its code and state. It
// must not lose data either: the Read after it goes on with "yz".
TEST(CATStreamTest, AfterTheSwitchFailuresAndStatesAreTheSeconds) {
    EagerEnd a("abc");
    ScriptedStream b("wxyz");
    b.readFailures[2] = ERROR_TIMEOUT;
    CATStream joined(&a, &b);
    EXPECT_EQ(ReadString(joined, 10), "abcwx");
    SetLastError(0);
    char buffer[10];
    EXPECT_EQ(joined.Read(buffer, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(joined.ReadState(), kStreamTimedOut);
    EXPECT_EQ(ReadString(joined, 10), "yz");
    EXPECT_EQ(ReadString(joined, 10), "");
    EXPECT_EQ(joined.ReadState(), kStreamEnd);
}

// The 3-byte block is full in the middle of the Write, and the remaining 4 bytes go to the second
// in the same call. The one-byte Write afterwards shows that the join stays there and appends.
TEST(CATStreamTest, WritesFillTheFirstThenGoOnInTheSecond) {
    char block[3] = {};
    MemoryStream a(block, 3);
    StringStream b;
    CATStream joined(&a, &b);
    EXPECT_EQ(joined.Write("abcdefg", 7), 7);
    EXPECT_EQ(std::string(block, 3), "abc");
    EXPECT_EQ(b.Text(), "defg");
    EXPECT_TRUE(joined.IsOnSecond());
    EXPECT_EQ(joined.Write("h", 1), 1);
    EXPECT_EQ(b.Text(), "defgh");
}

// Bytes buffered in the first must be out before the second gets any, or a failed flush would go
// unnoticed after the switch. On such a failure the join stays on the first, the second receives
// nothing, and the flush's error code is what the caller sees.
TEST(CATStreamTest, TheFirstIsFlushedBeforeWritesMoveOn) {
    struct Case {
        const char* name;
        DWORD flushError;
        std::int32_t firstResult;   // the Write that fills the first
        std::int32_t secondResult;  // the next Write, when the first takes nothing more
        bool onSecond;
    };
    const Case cases[] = {
        {"the flush succeeds", 0, 3, 4, true},
        {"the flush fails", ERROR_TIMEOUT, 3, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream a;
        // The first accepts 3 bytes in all, so the first Write is short and the second Write finds
        // it taking nothing, which is what sets off the flush and the switch.
        a.writeBudget = 3;
        a.flushError = c.flushError;
        ScriptedStream b;
        CATStream joined(&a, &b);
        // The first takes 3 bytes and does not report its end yet: no switch.
        EXPECT_EQ(joined.Write("abcdefg", 7), c.firstResult);
        EXPECT_EQ(a.flushCalls, 0);
        SetLastError(0);
        EXPECT_EQ(joined.Write("defg", 4), c.secondResult);
        EXPECT_EQ(a.flushCalls, 1);
        EXPECT_EQ(joined.IsOnSecond(), c.onSecond);
        EXPECT_EQ(b.output, c.onSecond ? "defg" : "");
        if (!c.onSecond) {
            EXPECT_EQ(GetLastError(), c.flushError);
        }
    }
}

// The first member holds positions 0 to 2 and the second 3 to 7, so position 3, the join itself,
// already belongs to the second. From 5, an offset of -3 gives 2 and leads back to the first; from
// the end, -1 gives 7 - 1 = 6.
TEST(CATStreamTest, SeekCountsPositionsOverBothMembers) {
    struct Case {
        std::int64_t from;
        std::int64_t offset;
        int whence;
        std::int64_t result;
        bool onSecond;
    };
    const Case cases[] = {
        {0, 0, kSeekBegin, 0, false},    {0, 2, kSeekBegin, 2, false},  {0, 3, kSeekBegin, 3, true},
        {0, 5, kSeekBegin, 5, true},     {0, 7, kSeekBegin, 7, true},   {5, -1, kSeekCurrent, 4, true},
        {5, -3, kSeekCurrent, 2, false}, {1, 3, kSeekCurrent, 4, true}, {1, 1, kSeekCurrent, 2, false},
        {0, -1, kSeekEnd, 6, true},      {0, -7, kSeekEnd, 0, false},   {5, 0, 3, -1, true},
    };
    char first[] = "abc";
    char second[] = "wxyz";
    const std::string all = "abcwxyz";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from whence " + std::to_string(c.whence));
        MemoryStream a(first, 3);
        MemoryStream b(second, 4);
        CATStream joined(&a, &b);
        ASSERT_EQ(joined.Seek(c.from, kSeekBegin), c.from);
        SetLastError(0);
        EXPECT_EQ(joined.Seek(c.offset, c.whence), c.result);
        EXPECT_EQ(joined.IsOnSecond(), c.onSecond);
        // A refused seek must leave the position alone: after the bad whence 3 the Read still
        // starts at 5 and gives "yz".
        const std::int64_t position = c.result < 0 ? c.from : c.result;
        if (c.result < 0) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
        EXPECT_EQ(ReadString(joined, 10), all.substr(static_cast<std::size_t>(position)));
    }
}

TEST(CATStreamTest, SeekFailsWhenAMemberCannotTellWhatItNeeds) {
    char first[] = "abc";
    ScriptedStream sequential("wxyz");
    // Without seeking the stream cannot tell its size either, so neither the joined size nor a
    // seek from the end can be worked out.
    sequential.seekable = false;
    {
        MemoryStream a(first, 3);
        CATStream joined(&a, &sequential);
        EXPECT_EQ(joined.Size(), -1);
        EXPECT_EQ(joined.Seek(1, kSeekBegin), 1);
        // The second cannot move: the stream stays where it was, on the first.
        EXPECT_EQ(joined.Seek(4, kSeekBegin), -1);
        EXPECT_FALSE(joined.IsOnSecond());
        EXPECT_EQ(joined.Seek(0, kSeekEnd), -1);
        EXPECT_EQ(ReadString(joined, 2), "bc");
        // Once on the second, a position relative to it cannot be had: no guess from its -1.
        EXPECT_EQ(ReadString(joined, 2), "wx");
        EXPECT_TRUE(joined.IsOnSecond());
        EXPECT_EQ(joined.Seek(0, kSeekCurrent), -1);
        EXPECT_EQ(joined.Seek(1, kSeekBegin), 1);
        EXPECT_FALSE(joined.IsOnSecond());
    }
    // Now the first is the one without a size. Even position 0 is refused then, although it would
    // lie in the first member.
    ScriptedStream sizeless("abc");
    sizeless.seekable = false;
    char second[] = "wxyz";
    MemoryStream b(second, 4);
    CATStream joined(&sizeless, &b);
    EXPECT_EQ(joined.Size(), -1);
    EXPECT_EQ(joined.Seek(0, kSeekBegin), -1);
}

// Getters, states and Flush go to the member in use, whereas setting a time-out reaches both, so
// that the value still holds after a switch.
TEST(CATStreamTest, StatesAndTimeOutsFollowTheCurrentMember) {
    EagerEnd a("abc");
    ScriptedStream b("wxyz");
    a.readTimeout = 100;
    b.readTimeout = 200;
    a.writeTimeout = 300;
    b.writeTimeout = 400;
    CATStream joined(&a, &b);
    EXPECT_EQ(joined.GetReadTimeout(), 100);
    EXPECT_EQ(joined.GetWriteTimeout(), 300);
    // Read for its side effect: 5 bytes take all 3 of the first and 2 of the second, which moves
    // the join on.
    ReadString(joined, 5);
    EXPECT_EQ(joined.GetReadTimeout(), 200);
    EXPECT_EQ(joined.GetWriteTimeout(), 400);
    b.readState = kStreamTimedOut;
    b.writeState = kStreamError;
    EXPECT_EQ(joined.ReadState(), kStreamTimedOut);
    EXPECT_EQ(joined.WriteState(), kStreamError);
    EXPECT_EQ(joined.SetReadTimeout(50), 0);
    EXPECT_EQ(joined.SetWriteTimeout(60), 0);
    EXPECT_EQ(a.readTimeout, 50);
    EXPECT_EQ(b.readTimeout, 50);
    EXPECT_EQ(a.writeTimeout, 60);
    EXPECT_EQ(b.writeTimeout, 60);
    EXPECT_EQ(joined.Flush(), 0);
    EXPECT_EQ(b.flushCalls, 1);

    NoTimeouts fixed("abc");
    ScriptedStream other("wxyz");
    CATStream stubborn(&fixed, &other);
    EXPECT_EQ(stubborn.SetReadTimeout(70), -1);
    EXPECT_EQ(other.readTimeout, -1) << "a failure on the first stops there";
}

// The members live on the heap with a count of 1 from their creation, so each reference the join
// takes and gives back can be counted. A constructor that throws on a null second must not keep a
// reference on the first, hence the last count check.
TEST(CATStreamTest, HoldsAReferenceOnEachMemberAndRefusesNull) {
    auto* a = new ScriptedStream("abc");
    auto* b = new ScriptedStream("wxyz");
    {
        CATStream joined(a, b);
        EXPECT_EQ(a->RefCount(), 2);
        EXPECT_EQ(b->RefCount(), 2);
        EXPECT_EQ(CastTo<CATStream>(&joined), &joined);
    }
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_THROW(CATStream(a, nullptr), hexcept);
    EXPECT_THROW(CATStream(nullptr, b), hexcept);
    EXPECT_EQ(a->RefCount(), 1);
    ReleaseStream(a);
    ReleaseStream(b);
}

// Reads and seeks at random over two in-memory files of sizes around their sector edges (empty
// ones included), against the concatenated string.
TEST(CATStreamTest, BehavesLikeTheConcatenatedStringUnderRandomReadsAndSeeks) {
    constexpr unsigned kSeed = 31337;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    // Gives a number from 0 to bound - 1, so the bound must be at least 1.
    auto below = [&](std::int64_t bound) {
        return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(random);
    };
    constexpr std::int64_t kSector = BladderStreamSector::kCapacity;
    const std::int64_t sizes[] = {0, 1, kSector - 1, kSector, kSector + 1, 2 * kSector + 7};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t firstSize = sizes[below(std::size(sizes))];
        const std::int64_t secondSize = sizes[below(std::size(sizes))];
        const std::string model = BytePattern(static_cast<std::size_t>(firstSize + secondSize), round);
        FileInMemoryStream a;
        FileInMemoryStream b;
        EXPECT_GE(a.Write(model.data(), static_cast<std::int32_t>(firstSize)), 0);
        EXPECT_GE(b.Write(model.data() + firstSize, static_cast<std::int32_t>(secondSize)), 0);
        // Only the first is moved back to its start. The second is left where its Write ended, so
        // the join has to bring it to its beginning itself.
        a.Seek(0, kSeekBegin);
        CATStream joined(&a, &b);
        const auto total = static_cast<std::int64_t>(model.size());
        ASSERT_EQ(joined.Size(), total);
        std::int64_t position = 0;
        for (int step = 0; step < 40; ++step) {
            if (below(3) == 0) {
                const int whence = static_cast<int>(below(3));
                const std::int64_t base = whence == kSeekBegin     ? 0
                                          : whence == kSeekCurrent ? position
                                                                   : total;
                // Around the join and the ends, sometimes past them.
                const std::int64_t anchors[] = {0, firstSize, total, below(total + 1)};
                // Shifts the anchor by -3 to 3, so targets fall on both sides of the join and of
                // the ends. With a total of 1, the anchor at the total can give anything from -2
                // to 4.
                const std::int64_t target = anchors[below(4)] + below(7) - 3;
                // A member refuses a target past its end and moves a negative one to its start.
                const std::int64_t expected = target > total ? -1 : std::max<std::int64_t>(target, 0);
                ASSERT_EQ(joined.Seek(target - base, whence), expected) << "target " << target;
                if (expected >= 0) {
                    position = expected;
                }
            } else {
                // Half of the reads may span whole sectors and the join, the others take 0 to 8
                // bytes to stay close to an edge.
                const auto count = static_cast<std::int32_t>(below(2) == 0 ? below(2 * kSector) : below(9));
                const std::string got = ReadString(joined, count);
                // The whole count is expected unless the data ends, so a Read that stops short at
                // the join or at a sector edge fails here.
                ASSERT_EQ(got,
                          model.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(count)));
                position += static_cast<std::int64_t>(got.size());
            }
            // Asks for the position after each step, including refused seeks, which must not have
            // moved it.
            ASSERT_EQ(joined.Seek(0, kSeekCurrent), position);
        }
    }
}

}  // namespace
}  // namespace sorvan
