/*
 * Drives the in-memory pipe through its reader and writer faces and compares what comes out with
 * the bytes put in. The fixed cases choose sizes around the 4000-byte sector, so that a run either
 * stays inside one sector or crosses into the next, and check counts, states and remaining size.
 * For the restricted pipe they also follow the capacity as writes use it and reads return it. A
 * seeded random run then mixes the operations and holds the pipe against a deque of the expected
 * unread bytes.
 */
#include "lib/base/stream/bladder_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Bytes depend on position and seed, so a lost or misplaced run tends to show in a comparison. The
// k / 4000 term shifts the 256-byte cycle by one at each sector boundary: with seed 1, byte 0 is 7
// and byte 4000 is (524000 + 7 + 1) & 0xFF = 232.
std::string Pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<char>((k * 131 + seed * 7 + k / 4000) & 0xFF);
    }
    return bytes;
}

// Returns the pipe's count unchecked, because callers also expect short and refused writes. The
// call is virtual, so a restricted pipe passed here applies its capacity.
std::int32_t Write(BladderStream& pipe, const std::string& bytes) {
    return pipe.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

TEST(BladderStreamTest, ReadingGivesDrainedSectorsBack) {
    BladderStream pipe(4000);
    const std::string data = Pattern(5000);
    // 5000 bytes fill one sector and put 1000 in a second, so the read of 4500 crosses the
    // boundary and leaves 500 in the second.
    ASSERT_EQ(Write(pipe, data), 5000);
    EXPECT_EQ(pipe.Size(), 5000);
    std::string buffer(4500, '\0');
    ASSERT_EQ(pipe.Read(buffer.data(), 4500), 4500);
    EXPECT_EQ(buffer, data.substr(0, 4500));
    EXPECT_EQ(pipe.Size(), 500);
    EXPECT_EQ(pipe.ReadAvailable(), 500);
}

TEST(BladderStreamTest, AnEmptyPipeHasNoDataYetUntilClosed) {
    BladderStream pipe(100);
    char buffer[8];
    EXPECT_EQ(pipe.Read(buffer, 8), -1);
    EXPECT_EQ(pipe.ReadState(), kStreamTimedOut);
    EXPECT_EQ(pipe.WriteState(), kStreamOk);
    // A count of 0 asks for everything up to the end, which an open pipe has not reached, so the
    // copy must fail rather than look finished.
    std::int64_t count = 0;
    StringStream target;
    EXPECT_EQ(pipe.CopyTo(target, &count), -1);
    EXPECT_EQ(count, 0);
    pipe.Close();
    EXPECT_EQ(pipe.Read(buffer, 8), 0);
    EXPECT_EQ(pipe.ReadState(), kStreamEnd);
    EXPECT_EQ(pipe.Write("abc", 3), 0);
    EXPECT_EQ(pipe.WriteState(), kStreamEnd);
    EXPECT_EQ(pipe.CopyTo(target, &count), 0);
    std::int32_t want = 5;
    EXPECT_EQ(pipe.Reserve(&want), nullptr);
    EXPECT_EQ(want, 0);
}

TEST(BladderStreamTest, PeekShowsTheHeadSectorInPlaceThenGathersAcrossSectors) {
    // Closing first must not change the result: the mark stops writes, while the 1010 unread bytes
    // can still be gathered.
    for (const bool closeFirst : {false, true}) {
        BladderStream pipe(4000);
        const std::string data = Pattern(5000, 3);
        ASSERT_EQ(Write(pipe, data), 5000);
        std::string buffer(3990, '\0');
        ASSERT_EQ(pipe.Read(buffer.data(), 3990), 3990);
        if (closeFirst) {
            pipe.Close();
        }
        std::int32_t count = 100;
        const char* inPlace = pipe.Peek(&count);
        ASSERT_EQ(count, 10);
        EXPECT_EQ(std::string(inPlace, 10), data.substr(3990, 10));
        // Peek lowered the count to 10, so it is set again. Repeating the request after a short
        // answer is what triggers gathering, and PeekFully depends on that when it asks again
        // while the count grows.
        count = 100;
        const char* gathered = pipe.Peek(&count);
        ASSERT_EQ(count, 100);
        EXPECT_NE(gathered, inPlace);
        EXPECT_EQ(std::string(gathered, 100), data.substr(3990, 100));
        EXPECT_EQ(pipe.Size(), 1010);
        count = 100;
        const char* consumed = pipe.Consume(&count);
        ASSERT_EQ(count, 100);
        EXPECT_EQ(std::string(consumed, 100), data.substr(3990, 100));
        EXPECT_EQ(pipe.Size(), 910);
    }
}

TEST(BladderStreamTest, ReserveCommitSeekAndCopyTo) {
    BladderStream pipe(4000);
    std::int32_t count = 100;
    char* room = pipe.Reserve(&count);
    ASSERT_EQ(count, 100);
    std::memset(room, 'r', 100);
    EXPECT_EQ(pipe.Commit(100), 100);
    EXPECT_EQ(pipe.Size(), 100);
    // The tail sector has 3900 bytes left, too few for 5000, so the reservation comes from the
    // staging block and is cut to its 4000. The commit then spreads them over two sectors, 3900
    // and 100.
    count = 5000;
    char* staging = pipe.Reserve(&count);
    EXPECT_EQ(count, 4000);
    const std::string big = Pattern(4000, 9);
    std::memcpy(staging, big.data(), 4000);
    EXPECT_EQ(pipe.Commit(4000), 4000);
    EXPECT_EQ(pipe.Size(), 4100);

    // Neither the refused calls nor the accepted seeks may disturb the data; the 4100 bytes copied
    // out at the end show that.
    EXPECT_EQ(pipe.Seek(0, kSeekEnd), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(pipe.Seek(5, kSeekCurrent), -1);
    EXPECT_EQ(pipe.Seek(0, kSeekBegin), 0);
    EXPECT_EQ(pipe.Seek(0, kSeekCurrent), 0);
    EXPECT_EQ(pipe.Size(), 4100);
    EXPECT_EQ(pipe.Truncate(0), -1);
    EXPECT_EQ(pipe.GetPending(), -1);

    StringStream target;
    std::int64_t copied = 0;
    EXPECT_EQ(pipe.CopyTo(target, &copied), 0);
    EXPECT_EQ(copied, 4100);
    EXPECT_EQ(target.Text(), std::string(100, 'r') + big);
    EXPECT_EQ(pipe.Size(), 0);
}

TEST(BladderStreamTest, CopyToStopsAtATargetThatTakesLess) {
    BladderStream pipe(4000);
    const std::string data = Pattern(9000);
    ASSERT_EQ(Write(pipe, data), 9000);
    ScriptedStream target;
    // The target stops after the first sector and 1000 bytes of the second. Only what it took may
    // leave the pipe, so 4000 of the 9000 bytes stay and the next copy resumes at byte 5000.
    target.writeBudget = 5000;
    target.writeError = ERROR_TIMEOUT;
    std::int64_t count = 0;
    EXPECT_EQ(pipe.CopyTo(target, &count), -1);
    EXPECT_EQ(count, 5000);
    EXPECT_EQ(target.output, data.substr(0, 5000));
    EXPECT_EQ(pipe.Size(), 4000);
    count = 10;
    ScriptedStream second;
    EXPECT_EQ(pipe.CopyTo(second, &count), 0);
    EXPECT_EQ(second.output, data.substr(5000, 10));
}

TEST(RestrictedBladderStreamTest, CapacityIsUsedUpByWritesAndGivenBackByReads) {
    struct Case {
        bool closeWhenFull;
        StreamState refusedState;
    };
    for (const Case c : {Case{false, kStreamTimedOut}, Case{true, BladderStream::kStreamFull}}) {
        RestrictedBladderStream pipe(4000, 10, c.closeWhenFull);
        const std::string data = Pattern(15);
        // Capacity 10 cuts the 15 bytes to 10, which is still a successful write; the refusal
        // comes with the next one, at capacity 0.
        EXPECT_EQ(Write(pipe, data), 10);
        EXPECT_EQ(Write(pipe, data), -1);
        EXPECT_EQ(pipe.WriteState(), c.refusedState);
        char buffer[16];
        if (c.closeWhenFull) {
            EXPECT_TRUE(pipe.IsClosed());
            ASSERT_EQ(pipe.Read(buffer, 16), 10);
            EXPECT_EQ(pipe.Read(buffer, 16), 0);
            EXPECT_EQ(pipe.ReadState(), kStreamEnd);
            continue;
        }
        ASSERT_EQ(pipe.Read(buffer, 4), 4);
        EXPECT_EQ(Write(pipe, data), 4);
        ASSERT_EQ(pipe.Read(buffer, 16), 10);
        EXPECT_EQ(pipe.Capacity(), 10);
        // The -1 of an empty read must not be counted as delivered bytes, so the capacity stays at
        // 10.
        EXPECT_EQ(pipe.Read(buffer, 16), -1);
        EXPECT_EQ(pipe.Capacity(), 10);
    }
}

TEST(RestrictedBladderStreamTest, ACommitCutShortByTheSectorUsesUpOnlyWhatWasTaken) {
    RestrictedBladderStream pipe(4000, 4100, false);
    ASSERT_EQ(Write(pipe, Pattern(3990)), 3990);
    EXPECT_EQ(pipe.Capacity(), 110);
    // A count of 5 is below the 10 bytes left in the sector, so the reservation lies in the sector
    // itself and its commit is bound by that room.
    std::int32_t count = 5;
    char* room = pipe.Reserve(&count);
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(count, 5);
    // The caller commits more than it reserved; the sector has room for 10 of them.
    EXPECT_EQ(pipe.Commit(50), 10);
    // Capacity falls by the 10 bytes taken, not the 50 asked for: 110 - 10 = 100. The next write
    // can then fill the pipe to exactly 4100.
    EXPECT_EQ(pipe.Capacity(), 100);
    EXPECT_EQ(Write(pipe, Pattern(200)), 100);
    EXPECT_EQ(pipe.Size(), 4100);
    count = 5;
    EXPECT_EQ(pipe.Reserve(&count), nullptr);
    EXPECT_EQ(count, 0);
}

// Random writes, reserves, reads, peeks, consumes and copies agree with a plain queue, and a
// restricted pipe's capacity with what it holds.
TEST(BladderStreamTest, RandomOperationsAgreeWithAQueue) {
    // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(1212);
    for (int round = 0; round < 20; ++round) {
        const std::int32_t limit = 1 + static_cast<std::int32_t>(rng() % 30000);
        // Staging sizes from 1 to 6000 fall on both sides of the sector size, and limits up to
        // 30000 allow several sectors.
        RestrictedBladderStream pipe(1 + static_cast<std::int32_t>(rng() % 6000), limit, false);
        std::deque<char> model;
        std::string out;
        std::string expected;
        unsigned seed = 0;
        for (int step = 0; step < 400; ++step) {
            const auto size = static_cast<std::int32_t>(rng() % 9000);
            switch (rng() % 6) {
                case 0: {
                    const std::string data = Pattern(static_cast<std::size_t>(size), ++seed);
                    const std::int32_t n = Write(pipe, data);
                    const std::int32_t room = limit - static_cast<std::int32_t>(model.size());
                    // With 10 bytes of room a write of 50 takes 10; with no room it gives -1,
                    // whatever the size. The model append below clamps that -1 to 0 to keep its
                    // range valid.
                    ASSERT_EQ(n, room > 0 ? std::min(size, room) : -1);
                    model.insert(model.end(), data.begin(), data.begin() + std::max(n, 0));
                    break;
                }
                case 1: {
                    std::int32_t count = size;
                    char* room = pipe.Reserve(&count);
                    if (room == nullptr) {
                        ASSERT_EQ(count, 0);
                        break;
                    }
                    const std::string data = Pattern(static_cast<std::size_t>(count), ++seed);
                    std::memcpy(room, data.data(), data.size());
                    const std::int32_t n = pipe.Commit(count);
                    // Reserve has already lowered the count to the capacity and to the room behind
                    // the pointer, so committing exactly that count must succeed in full.
                    ASSERT_EQ(n, count);
                    model.insert(model.end(), data.begin(), data.end());
                    break;
                }
                case 2: {
                    std::string buffer(static_cast<std::size_t>(size), '\0');
                    const std::int32_t n = pipe.Read(buffer.data(), size);
                    if (n > 0) {
                        out.append(buffer, 0, static_cast<std::size_t>(n));
                        model.erase(model.begin(), model.begin() + n);
                    }
                    break;
                }
                case 3: {
                    std::int32_t count = size;
                    const char* seen = pipe.Peek(&count);
                    // Peek may show less than asked, but what it shows must be the front of the
                    // queue, and the model keeps its bytes.
                    ASSERT_LE(static_cast<std::size_t>(count), model.size());
                    ASSERT_EQ(std::string(seen, seen + count),
                              std::string(model.begin(), model.begin() + count));
                    break;
                }
                case 4: {
                    std::int32_t count = size;
                    const char* taken = pipe.Consume(&count);
                    out.append(taken, taken + count);
                    // Consume may deliver fewer bytes than requested, so the model drops the count
                    // it reported, not size.
                    model.erase(model.begin(), model.begin() + count);
                    break;
                }
                default: {
                    StringStream target;
                    // On entry 0 means all unread bytes; on return count holds the bytes copied.
                    std::int64_t count = size;
                    const int result = pipe.CopyTo(target, &count);
                    // Nothing to copy from the open pipe is "no data yet".
                    ASSERT_EQ(result, count > 0 ? 0 : -1);
                    out.append(target.Text());
                    model.erase(model.begin(), model.begin() + count);
                    break;
                }
            }
            ASSERT_EQ(pipe.Size(), static_cast<std::int64_t>(model.size())) << "step " << step;
            // Unread bytes and free capacity must add up to limit after each step, including steps
            // that moved nothing.
            ASSERT_EQ(pipe.Capacity(), limit - static_cast<std::int32_t>(model.size()));
        }
        // What went in came out in order.
        std::string rest(static_cast<std::size_t>(pipe.Size()), '\0');
        // The pipe is still open, so the request is for exactly the unread bytes; a read beyond
        // them would find no data yet.
        ASSERT_EQ(pipe.ReadFully(rest.data(), static_cast<std::int32_t>(rest.size())),
                  static_cast<std::int32_t>(rest.size()));
        EXPECT_EQ(rest, std::string(model.begin(), model.end()));
    }
}

}  // namespace
}  // namespace sorvan
