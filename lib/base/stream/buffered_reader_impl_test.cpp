/*
 * Exercises the buffered reader over a scripted source whose chunk size, failures and position the
 * tests set by hand. The fixture tests check one rule each, and read the source's counters to tell
 * an answer from the buffer from one that needed a source read. Table-driven tests cover argument
 * checks, end states and copying. The last test runs random operations against a plain string and
 * a logical position, and compares every byte handed out with that string.
 */
#include "lib/base/stream/buffered_reader_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Byte i is the letter i mod 26 places after 'A', so expected text follows from a position: byte
// 90 is 'M', since 90 - 78 = 12.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('A' + i % 26);
    }
    return bytes;
}

// A reader of a given maximum over a scripted source that lives on the test's stack.
class ReaderOver : public ::testing::Test {
protected:
    // Declared before reader_, so it is destroyed after it and is still alive when the reader
    // releases its reference.
    ScriptedStream source_{Pattern(100)};
    BasicStreamPtr<BufferedReaderImpl> reader_;

    // The pointer takes over the one reference of the new reader and lets go of the former one, so
    // a reference from an earlier Make must not be used afterwards. The source keeps its position
    // and counters.
    BufferedReaderImpl& Make(std::int32_t maxSize) {
        reader_.Assign(new BufferedReaderImpl(&source_, maxSize));
        return *reader_;
    }
};

TEST_F(ReaderOver, OnePeekReadsOnceAndPeekFullyWaitsForTheRest) {
    // At most three bytes come per source read, which makes the number of reads visible in the
    // count.
    source_.readChunk = 3;
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 10;
    const char* data = reader.Peek(&count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(source_.readCalls, 1);
    EXPECT_EQ(std::string(data, 3), "ABC");

    // Each pass of PeekFully is one Peek, and one source read: 3, 6, 9, 10.
    BufferedReaderImpl& fresh = Make(4096);
    // The first reader took three bytes from the source, so it is put back to the start for the
    // second one.
    source_.position = 0;
    source_.readResults.clear();
    count = 10;
    data = fresh.PeekFully(&count);
    EXPECT_EQ(count, 10);
    // The fourth read brings the buffer to 12 bytes; the count still comes back as the 10 asked
    // for.
    EXPECT_EQ(source_.readResults, (std::vector<std::int32_t>{3, 3, 3, 3}));
    EXPECT_EQ(std::string(data, 10), "ABCDEFGHIJ");
    // Peeking took nothing: the same bytes come again.
    count = 4;
    // Served from the 12 buffered bytes, as is the Consume after it, which goes on at the fifth
    // letter.
    EXPECT_EQ(std::string(fresh.ConsumeFully(&count), 4), "ABCD");
    count = 2;
    EXPECT_EQ(std::string(fresh.Consume(&count), 2), "EF");
}

TEST_F(ReaderOver, PeekFullyStopsWhenTheBufferCannotGrow) {
    source_.input = Pattern(50000);
    // The maximum equals the size the buffer starts with. The first Peek fills all 4096 bytes, the
    // second finds no way to grow and returns the same count without a source read, and that ends
    // the loop.
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 10000;
    reader.PeekFully(&count);
    EXPECT_EQ(count, 4096);
    EXPECT_EQ(source_.readCalls, 1);
}

TEST_F(ReaderOver, PeekFullyStopsAtTheEndOfData) {
    BufferedReaderImpl& reader = Make(4096);
    // The count grows 30, 60, 90, 100; one more read gives nothing, which ends PeekFully and lets
    // ReadState pass on the source's end.
    source_.readChunk = 30;
    std::int32_t count = 500;
    reader.PeekFully(&count);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(reader.ReadState(), kStreamEnd);
}

TEST_F(ReaderOver, TheBufferGrowsInStepsUpToItsMaximum) {
    source_.input = Pattern(50000);
    BufferedReaderImpl& reader = Make(16384);
    std::vector<std::int32_t> sizes;
    // Each Peek grows the buffer by one step at most, so the size is noted after every pass.
    for (int pass = 0; pass < 5; ++pass) {
        std::int32_t count = 10000;
        reader.Peek(&count);
        std::int32_t size = 0;
        reader.GetBuffer(&size);
        sizes.push_back(size);
    }
    // 4096, 8192, then 12288 holds the 10000 asked for: no more growth.
    EXPECT_EQ(sizes, (std::vector<std::int32_t>{4096, 8192, 12288, 12288, 12288}));
    // Consuming past the front and peeking more grows up to the maximum, never beyond.
    std::int32_t count = 12000;
    // Leaves 288 of 12288 bytes unread at the back. The first Peek below moves them to the front
    // and reads 12000 more, the second grows the buffer to 16384 and fills it, and the others are
    // answered from it.
    reader.Consume(&count);
    for (int pass = 0; pass < 6; ++pass) {
        count = 16384;
        reader.Peek(&count);
    }
    std::int32_t size = 0;
    reader.GetBuffer(&size);
    EXPECT_EQ(size, 16384);
    EXPECT_EQ(count, 16384);
    // The first unread byte is still the one at position 12000, after both the move and the
    // growth.
    EXPECT_EQ(std::string(reader.Peek(&count), 5), Pattern(50000).substr(12000, 5));
}

TEST_F(ReaderOver, UnreadBytesMoveToTheFrontOnlyWhenThereIsNoRoomBehind) {
    source_.input = Pattern(10000);
    // Four reads of 1000 and one of the remaining 96 fill the buffer.
    source_.readChunk = 1000;
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 4096;
    reader.PeekFully(&count);  // 4096 buffered, buffer full
    ASSERT_EQ(count, 4096);
    count = 4000;
    reader.Consume(&count);
    // 96 unread at the back: the next Peek moves them to the front and reads behind them.
    count = 500;
    const char* data = reader.Peek(&count);
    std::int32_t size = 0;
    // The start of the buffer is the proof of the move: without it the data would begin at offset
    // 4000.
    EXPECT_EQ(data, reader.GetBuffer(&size));
    EXPECT_EQ(count, 500);
    EXPECT_EQ(std::string(data, 500), Pattern(10000).substr(4000, 500));
}

TEST_F(ReaderOver, SetBufferSizeChecksItsArgument) {
    struct Case {
        std::int32_t size;
        int result;
        DWORD lastError;
        // Both sizes are checked after each row, since raising the maximum must leave the
        // allocation as it is.
        std::int32_t maxAfter;
        std::int32_t allocatedAfter;
    };
    // The rows share one reader, so their order matters: each starts from the sizes the row before
    // it left, and the last one cuts what the fifth had raised.
    const Case cases[] = {
        {6, -1, ERROR_BAD_ARGUMENTS, 4096, 4096},
        {0, -1, ERROR_BAD_ARGUMENTS, 4096, 4096},
        {-4, -1, ERROR_BAD_ARGUMENTS, 4096, 4096},
        {8, -1, ERROR_INVALID_FUNCTION, 4096, 4096},  // 20 bytes are unread
        {8192, 0, 0, 8192, 4096},                     // only the maximum rises
        {24, 0, 0, 24, 24},                           // cut to exactly the size, data kept
    };
    // Exactly 20 bytes become unread, which puts the row of 8 below them and the row of 24 above.
    source_.readChunk = 20;
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 20;
    reader.Peek(&count);
    ASSERT_EQ(count, 20);
    for (const Case& c : cases) {
        // Cleared for each row, so that a successful call shows 0 and not the code of the row
        // before.
        SetLastError(0);
        EXPECT_EQ(reader.SetBufferSize(c.size), c.result) << c.size;
        EXPECT_EQ(GetLastError(), c.lastError) << c.size;
        EXPECT_EQ(reader.GetBufferSize(), c.maxAfter) << c.size;
        std::int32_t allocated = 0;
        reader.GetBuffer(&allocated);
        EXPECT_EQ(allocated, c.allocatedAfter) << c.size;
    }
    count = 20;
    // The bytes peeked before all the size changes are still there, copied into the 24-byte
    // buffer.
    EXPECT_EQ(std::string(reader.Consume(&count), 20), Pattern(20));
}

TEST_F(ReaderOver, ReadHandsOutBufferedBytesBeforeReadingAgain) {
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 4;
    source_.readChunk = 4;
    reader.Peek(&count);
    char buffer[200];
    // 4 buffered: a Read of 10 gives those 4 and no source read in the same call.
    EXPECT_EQ(reader.Read(buffer, 10), 4);
    EXPECT_EQ(source_.readCalls, 1);
    // An empty buffer and a small Read: the source fills the buffer, the caller gets its part.
    source_.readChunk = 50;
    // The source gives 50 bytes, 10 go to the caller and 40 stay for the next calls.
    EXPECT_EQ(reader.Read(buffer, 10), 10);
    // The whole buffer was asked for, not the 10 bytes of the caller.
    EXPECT_EQ(source_.lastReadAsked, 4096);
    EXPECT_EQ(reader.ReadAvailable(), 40);
    EXPECT_EQ(reader.Read(buffer, 100), 40);
    // A Read of at least the buffer size bypasses the buffer.
    BufferedReaderImpl& small = Make(64);
    source_.position = 0;
    source_.readChunk = 1000;
    // 64 is not less than the 64 bytes allocated, so this takes the direct path; a Read of 63
    // would have gone through the buffer.
    EXPECT_EQ(small.Read(buffer, 64), 64);
    EXPECT_EQ(source_.lastReadAsked, 64);
    EXPECT_EQ(small.ReadAvailable(), 36);  // nothing buffered: the source's answer
    EXPECT_EQ(std::string(buffer, 64), Pattern(64));
    // Returns before the buffer, the source or the state is touched.
    EXPECT_EQ(small.Read(buffer, 0), 0);
    EXPECT_EQ(small.Read(buffer, 200), 36);
    // The source has nothing left, and only this empty read makes the state below the source's
    // own.
    EXPECT_EQ(small.Read(buffer, 200), 0);
    EXPECT_EQ(small.ReadState(), kStreamEnd);
}

TEST_F(ReaderOver, ReadStateFollowsTheSourceOnceABufferRunsDry) {
    struct Case {
        const char* name;
        DWORD failure;  // planted once at position 10; 0: plain end at 10
        StreamState state;
    };
    const Case cases[] = {
        {"end of data", 0, kStreamEnd},
        {"time-out", ERROR_TIMEOUT, kStreamTimedOut},
        {"failure", ERROR_INVALID_HANDLE, kStreamError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is shared by the rows, so its data, position and planted failures are all set
        // anew.
        source_.input = Pattern(20);
        source_.position = 0;
        source_.readFailures.clear();
        if (c.failure != 0) {
            // The key is the position at which a read fails, the value the error code it leaves.
            source_.readFailures[10] = c.failure;
        } else {
            source_.input.resize(10);
        }
        BufferedReaderImpl& reader = Make(4096);
        // Nothing has been read yet, so the reader answers by itself without asking the source.
        EXPECT_EQ(reader.ReadState(), kStreamOk);
        std::int32_t count = 15;
        // One read gives the 10 bytes before the planted position or the end; the next gives
        // nothing and stops the loop short of 15.
        reader.PeekFully(&count);
        EXPECT_EQ(count, 10);
        // The buffered bytes stay readable; the state tells why no more came.
        EXPECT_EQ(reader.ReadState(), c.state);
        char buffer[20];
        // Buffered bytes are handed out without a source read, so the failure does not show here.
        EXPECT_EQ(reader.Read(buffer, 20), 10);
        // The planted failure was one-shot: the next read goes on and the state recovers.
        EXPECT_EQ(reader.Read(buffer, 20), c.failure != 0 ? 10 : 0);
        EXPECT_EQ(reader.ReadState(), c.failure != 0 ? kStreamOk : kStreamEnd);
    }
}

TEST_F(ReaderOver, WithoutASourceReadsFailAndForwardersAnswerNeutrally) {
    BufferedReaderImpl& reader = Make(4096);
    // The reader starts with a source and loses it, which must give the same answers as one built
    // without.
    reader.SetStream(nullptr);
    char buffer[8];
    // Also marks the reader as run dry; without a source the state then becomes kStreamError.
    EXPECT_EQ(reader.Read(buffer, 8), -1);
    EXPECT_EQ(reader.ReadState(), kStreamError);
    std::int32_t count = 8;
    reader.Peek(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(reader.Seek(0, kSeekBegin), -1);
    EXPECT_EQ(reader.Size(), -1);
    EXPECT_EQ(reader.ReadAvailable(), 0);
    EXPECT_EQ(reader.BytesRead(false), 0);
    EXPECT_EQ(reader.GetReadTimeout(), -1);
    EXPECT_STREQ(reader.GetName(buffer, sizeof buffer), "");
    // Cleared so that the code checked below can only come from the call between.
    SetLastError(0);
    EXPECT_EQ(reader.SetReadTimeout(100), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(reader.SetName("x"), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    std::int64_t copied = 0;
    ScriptedStream target;
    // Nothing can be read and the state is not kStreamEnd, so the copy counts as failed and not as
    // an empty success.
    EXPECT_EQ(reader.CopyTo(target, &copied), -1);
}

TEST_F(ReaderOver, ForwardsToTheSource) {
    BufferedReaderImpl& reader = Make(4096);
    source_.readChunk = 30;
    EXPECT_EQ(reader.SetReadTimeout(250), 0);
    EXPECT_EQ(source_.readTimeout, 250);
    EXPECT_EQ(reader.GetReadTimeout(), 250);
    EXPECT_EQ(reader.SetName("socket"), 0);
    char buffer[16];
    EXPECT_STREQ(reader.GetName(buffer, sizeof buffer), "socket");
    EXPECT_EQ(reader.Size(), 100);
    // Nothing is buffered yet, so this is the source's answer, limited by its chunk of 30.
    EXPECT_EQ(reader.ReadAvailable(), 30);
    std::int32_t count = 10;
    reader.Peek(&count);
    // Bytes taken from the source, not bytes consumed.
    EXPECT_EQ(reader.BytesRead(true), 30);
    EXPECT_EQ(source_.bytesRead, 0);
    // The same number as before the Peek, but now it counts the reader's own unread bytes.
    EXPECT_EQ(reader.ReadAvailable(), 30);
    // The write side is not there.
    SetLastError(0);
    EXPECT_EQ(reader.Write("x", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(reader.WriteState(), kStreamError);
    EXPECT_EQ(reader.WriteAvailable(), 0);
    EXPECT_EQ(reader.BytesWritten(false), 0);
    EXPECT_EQ(reader.Flush(), 0);
    SetLastError(0);
    EXPECT_EQ(reader.SetWriteTimeout(5), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(reader.Truncate(0), -1);
    EXPECT_TRUE(reader.DeleteOnRelease());
}

TEST_F(ReaderOver, SeekInsideTheBufferLeavesTheSourceAlone) {
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 100;
    reader.Peek(&count);
    count = 10;
    reader.Consume(&count);
    // The single read of the first Peek buffered all 100 bytes; every seek below must get by with
    // it.
    const int readsBefore = source_.readCalls;
    // The source stands at 100 and 90 bytes are unread, so the base is 10 and the target 5, a byte
    // already consumed but still in the buffer.
    EXPECT_EQ(reader.Seek(-5, kSeekCurrent), 5);
    EXPECT_EQ(source_.position, 100u);  // the source did not move
    EXPECT_EQ(source_.readCalls, readsBefore);
    char buffer[3];
    EXPECT_EQ(reader.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "FGH");
    // The base is the source's size of 100, which gives 90, again inside the buffered range.
    EXPECT_EQ(reader.Seek(-10, kSeekEnd), 90);
    EXPECT_EQ(reader.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), Pattern(100).substr(90, 3));
    // The end of the range counts as inside: the window becomes empty and the source is still not
    // moved.
    EXPECT_EQ(reader.Seek(100, kSeekBegin), 100);
    EXPECT_EQ(source_.readCalls, readsBefore);
}

TEST_F(ReaderOver, SeekOutsideTheBufferMovesTheSourceAndEmptiesTheBuffer) {
    source_.input = Pattern(10000);
    // Keeps the buffered range at 100 bytes, so that positions on both sides of it can be reached.
    source_.readChunk = 100;
    BufferedReaderImpl& reader = Make(4096);
    std::int32_t count = 50;
    reader.Peek(&count);  // source positions 0..100 are buffered
    EXPECT_EQ(reader.Seek(5000, kSeekBegin), 5000);
    EXPECT_EQ(source_.position, 5000u);
    EXPECT_EQ(reader.ReadAvailable(), 100);  // nothing buffered: the source's answer
    char buffer[4];
    EXPECT_EQ(reader.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), Pattern(10000).substr(5000, 4));
    // Behind the buffered range too.
    EXPECT_EQ(reader.Seek(-1000, kSeekCurrent), 4004);
    EXPECT_EQ(reader.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), Pattern(10000).substr(4004, 4));
}

TEST_F(ReaderOver, AFailedSeekKeepsTheBufferedBytes) {
    BufferedReaderImpl& reader = Make(4096);
    source_.readChunk = 20;
    std::int32_t count = 20;
    reader.Peek(&count);
    SetLastError(0);
    // The target -50 is outside the buffered range 0 to 20, so it reaches the source, which
    // refuses it.
    EXPECT_EQ(reader.Seek(-50, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // An unknown whence is refused by the reader itself, before the source is asked.
    EXPECT_EQ(reader.Seek(0, 9), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    char buffer[20];
    EXPECT_EQ(reader.Read(buffer, 20), 20);
    EXPECT_EQ(std::string(buffer, 20), Pattern(20));
    // A source that cannot seek fails the seek without touching the buffer.
    source_.seekable = false;
    count = 20;
    // The earlier bytes were all read, so this buffers the next 20 for the failed seek to leave
    // alone.
    reader.Peek(&count);
    EXPECT_EQ(reader.Seek(0, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(reader.ReadAvailable(), 20);
}

TEST_F(ReaderOver, SetStreamKeepsBufferedBytesAndSwapsReferences) {
    BufferedReaderImpl& reader = Make(4096);
    source_.readChunk = 5;
    std::int32_t count = 5;
    reader.Peek(&count);
    // One reference is the stream's own from its construction, the other the reader's.
    EXPECT_EQ(source_.RefCount(), 2);
    EXPECT_EQ(reader.SetStream(&source_), 0);  // the same stream: nothing changes
    EXPECT_EQ(source_.RefCount(), 2);
    ScriptedStream next("0123456789");
    EXPECT_EQ(reader.SetStream(&next), 0);
    EXPECT_EQ(source_.RefCount(), 1);
    EXPECT_EQ(next.RefCount(), 2);
    EXPECT_EQ(reader.GetStream(), &next);
    char buffer[20];
    // The first 5 bytes are those buffered from the old source, the other 10 come from the new
    // one.
    EXPECT_EQ(reader.ReadFully(buffer, 15), 15);
    EXPECT_EQ(std::string(buffer, 15), "ABCDE0123456789");
    // Discard drops what is buffered.
    next.position = 0;
    count = 4;
    // Four bytes are asked for, but the source hands over all 10 and stands at its end.
    reader.Peek(&count);
    EXPECT_EQ(reader.Discard(), 0);
    // Nothing comes, because Discard does not move the source back over the dropped bytes.
    EXPECT_EQ(reader.Read(buffer, 20), 0);
    // A stream on the stack is never counted down: the reader's end leaves it alone.
    reader_.Assign(nullptr);
    EXPECT_EQ(next.RefCount(), 2);
    next.position = 0;
    EXPECT_EQ(next.Read(buffer, 3), 3);
}

TEST_F(ReaderOver, CastsToItsFaces) {
    BufferedReaderImpl& reader = Make(4096);
    EXPECT_EQ(CastTo<BufferedReaderImpl>(&reader), &reader);
    // The cast passes through a void pointer, so it has to give the address of the right base
    // part; static_cast supplies the expected one.
    EXPECT_EQ(CastTo<BufferedReader>(&reader), static_cast<BufferedReader*>(&reader));
    EXPECT_EQ(CastTo<ComposableStream>(&reader), static_cast<ComposableStream*>(&reader));
    EXPECT_EQ(CastTo<BufferedWriter>(&reader), nullptr);
    EXPECT_EQ(AsBufferedReader(&reader), static_cast<BufferedReader*>(&reader));
    EXPECT_EQ(AsBufferedReader(nullptr), nullptr);
    EXPECT_EQ(AsBufferedReader(&source_), nullptr);
}

TEST_F(ReaderOver, ANegativeMaximumIsRefused) {
    EXPECT_THROW(BufferedReaderImpl(&source_, -1), hexcept);
    // The constructor threw before it took its reference.
    EXPECT_EQ(source_.RefCount(), 1);
}

TEST(GetBufferedReaderTest, UsesAReaderThatIsThereOrWrapsTheStream) {
    // On the heap, so that the references it gets and loses are counted.
    BasicStreamPtr<ScriptedStream> holder(new ScriptedStream(Pattern(10)));
    ScriptedStream& plain = *holder;
    plain.seekable = false;  // no Size: the asked size stays as it is
    BufferedReader* wrapped = GetBufferedReader(&plain, 4096);
    EXPECT_EQ(CastTo<BufferedReaderImpl>(wrapped)->GetStream(), &plain);
    EXPECT_EQ(wrapped->GetBufferSize(), 4096);
    // One reference belongs to the holder, one to the wrapper.
    EXPECT_EQ(plain.RefCount(), 2);

    // A reader with a smaller maximum is raised rather than wrapped again.
    auto* small = new BufferedReaderImpl(&plain, 64);
    // The Size is -1 here, so 8192 is not lowered; 64 is too small and SetBufferSize raises it.
    BufferedReader* same = GetBufferedReader(small, 8192);
    EXPECT_EQ(same, static_cast<BufferedReader*>(small));
    EXPECT_EQ(small->GetBufferSize(), 8192);
    EXPECT_EQ(small->RefCount(), 2);
    // One that refuses the size gets wrapped.
    BufferedReader* outer = GetBufferedReader(small, 8194);
    EXPECT_EQ(CastTo<BufferedReaderImpl>(outer)->GetStream(), static_cast<Stream*>(small));
    // Held by the first pointer, by the answer returned as itself, and by the outer reader as its
    // source.
    EXPECT_EQ(small->RefCount(), 3);
    // Releasing the outer reader drops its hold on the inner one, which goes with its third
    // release and then lets go of the plain stream.
    ReleaseStream(outer);
    ReleaseStream(same);
    ReleaseStream(small);
    ReleaseStream(wrapped);
    EXPECT_EQ(plain.RefCount(), 1);

    // A stream smaller than the asked size only needs a buffer of its size.
    ScriptedStream sized(Pattern(10));
    auto* reader = new BufferedReaderImpl(&sized, 16);
    // The asked size is lowered to the 10 bytes of the stream, and the maximum of 16 already
    // covers that, so it stays 16.
    BufferedReader* itself = GetBufferedReader(reader, 4096);
    EXPECT_EQ(itself, static_cast<BufferedReader*>(reader));
    EXPECT_EQ(reader->GetBufferSize(), 16);
    ReleaseStream(itself);
    ReleaseStream(reader);

    BufferedReader* detached = GetBufferedReader(nullptr, 100);
    EXPECT_EQ(CastTo<BufferedReaderImpl>(detached)->GetStream(), nullptr);
    ReleaseStream(detached);
    // The pointer takes over the only reference, so no release by hand is needed.
    StreamPtr fresh(NewBufferedReader());
    EXPECT_EQ(CastTo<BufferedReaderImpl>(fresh.Get())->GetStream(), nullptr);
    EXPECT_EQ(CastTo<BufferedReaderImpl>(fresh.Get())->GetBufferSize(), 4096);
}

TEST(BufferedCopyToTest, CopiesFromTheBufferAndConsumesOnlyWhatTheTargetTook) {
    // A count of 0 sets no limit. On return the count holds the bytes copied, on failure too.
    struct Case {
        const char* name;
        std::int64_t count;
        std::int64_t budget;
        std::size_t failAt;  // SIZE_MAX: none
        DWORD failCode;
        int result;
        std::int64_t copied;
        StreamState state;  // of the reader afterwards
        DWORD lastError;    // checked when not 0
    };
    const Case cases[] = {
        {"whole copy", 0, INT64_MAX, SIZE_MAX, 0, 0, 10000, kStreamEnd, 0},
        {"bounded copy", 5000, INT64_MAX, SIZE_MAX, 0, 0, 5000, kStreamOk, 0},
        {"bounded copy past the end", 20000, INT64_MAX, SIZE_MAX, 0, 0, 10000, kStreamEnd, 0},
        {"target takes part", 0, 3000, SIZE_MAX, 0, -1, 3000, kStreamOk, 0},
        // Running dry half-way through a copy is a failure, not the end of a finished copy.
        {"source times out", 0, INT64_MAX, 6000, ERROR_TIMEOUT, -1, 6000, kStreamTimedOut, ERROR_TIMEOUT},
        {"source fails", 7000, INT64_MAX, 1000, ERROR_INVALID_HANDLE, -1, 1000, kStreamError,
         ERROR_INVALID_HANDLE},
        {"negative count", -1, INT64_MAX, SIZE_MAX, 0, -1, 0, kStreamOk, ERROR_BAD_ARGUMENTS},
    };
    const std::string data = Pattern(10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream source(data);
        // Small chunks make a full copy take at least 15 source reads, so it has to refill the
        // buffer many times.
        source.readChunk = 700;
        if (c.failAt != SIZE_MAX) {
            source.readFailures[c.failAt] = c.failCode;
        }
        StreamPtr reader(new BufferedReaderImpl(&source, 4096));
        ScriptedStream target;
        target.writeBudget = c.budget;
        std::int64_t count = c.count;
        SetLastError(0);
        EXPECT_EQ(reader->CopyTo(target, &count), c.result);
        EXPECT_EQ(count, c.copied);
        // The target must hold exactly the bytes reported as copied, also in the rows that stop
        // half-way.
        EXPECT_EQ(target.output, data.substr(0, static_cast<std::size_t>(c.copied)));
        EXPECT_EQ(reader->ReadState(), c.state);
        if (c.lastError != 0) {
            EXPECT_EQ(GetLastError(), c.lastError);
        }
        // Reading on continues right after the copied bytes.
        char next = 0;
        // Left out are the rows that copied everything, where no byte follows, and the one that
        // ends in kStreamError. In the row with a budget of 3000 the next byte must be number
        // 3000: what the target refused was not consumed.
        if (c.copied < 10000 && c.state != kStreamError) {
            EXPECT_EQ(reader->Read(&next, 1), 1);
            EXPECT_EQ(next, data[static_cast<std::size_t>(c.copied)]);
        }
    }
}

// Checks a reader over a slow, sometimes timing-out source against the plain bytes: whatever the
// reader hands out must be the data at the logical position, and waiting operations must wait.
TEST(BufferedReaderModelTest, RandomOperationsDeliverTheSourceInOrder) {
    // A fixed seed makes a failing run repeatable, and the trace prints it.
    constexpr unsigned kSeed = 1410;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    // Both ends are included.
    auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    // With 4 and 64 the buffer starts at its maximum and many reads bypass it; 16384 leaves room
    // for growth in steps.
    const std::int32_t maxima[] = {4, 64, 4096, 16384};
    for (int round = 0; round < 12; ++round) {
        // The length may be 0, so an empty source is covered too.
        std::string data(static_cast<std::size_t>(uniform(0, 40000)), '\0');
        for (char& byte : data) {
            byte = static_cast<char>(uniform(0, 255));
        }
        const auto size = static_cast<std::int64_t>(data.size());
        ScriptedStream source(data);
        BasicStreamPtr<BufferedReaderImpl> holder(new BufferedReaderImpl(&source, maxima[uniform(0, 3)]));
        BufferedReaderImpl& reader = *holder;
        // The model's read position: moved on by whatever takes bytes, set by Seek, and left alone
        // by Peek and by size changes.
        std::int64_t pos = 0;
        // The window as the last step left it: a consumer may rely on its bytes while it stands
        // where it was in the same generation.
        const char* windowWas = nullptr;
        std::uint32_t generationWas = reader.WindowGeneration();
        std::string windowBytesWas;
        for (int step = 0; step < 400; ++step) {
            const std::int32_t window = reader.WindowSize();
            // The window is the unread bytes the reader holds, at the read position.
            ASSERT_LE(window, size - pos);
            ASSERT_EQ(std::string(reader.WindowData(), static_cast<std::size_t>(window)),
                      data.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(window)))
                << "step " << step;
            if (window > 0) {
                ASSERT_EQ(reader.ReadAvailable(), window);
            }
            // The old pointer is only compared, not read through, since its buffer may be gone. A
            // refill that appends keeps address and generation and makes the window longer, so the
            // common length is what must match.
            if (reader.WindowData() == windowWas && reader.WindowGeneration() == generationWas) {
                const std::size_t kept = std::min(windowBytesWas.size(), static_cast<std::size_t>(window));
                ASSERT_EQ(std::string(reader.WindowData(), kept), windowBytesWas.substr(0, kept))
                    << "step " << step;
            }
            if (uniform(0, 7) == 0 && window > 0) {
                // Taking from the window is a Consume without a call.
                const auto taken = static_cast<std::int32_t>(uniform(0, window));
                reader.TakeFromWindow(taken);
                pos += taken;
            }
            windowWas = reader.WindowData();
            generationWas = reader.WindowGeneration();
            // A copy of the bytes, because the next operation may overwrite or replace the memory
            // behind the window.
            windowBytesWas.assign(windowWas, static_cast<std::size_t>(reader.WindowSize()));
            source.readChunk = static_cast<std::int32_t>(uniform(1, 9000));
            if (uniform(0, 9) == 0 && size > 0) {
                source.readFailures[static_cast<std::size_t>(uniform(0, size - 1))] = ERROR_TIMEOUT;
            }
            // While a planted time-out is waiting, any operation may come back short, so the exact
            // count can be demanded only without one.
            const bool calm = source.readFailures.empty();
            const std::int64_t left = size - pos;
            const std::int64_t op = uniform(0, 6);
            // Starts at -1 to include counts that ask for nothing, and goes beyond the largest
            // starting maximum.
            auto asked = static_cast<std::int32_t>(uniform(-1, 20000));
            std::int32_t count = asked;
            const char* data2 = nullptr;
            if (op == 0) {
                data2 = reader.Peek(&count);
            } else if (op == 1) {
                data2 = reader.Consume(&count);
            } else if (op == 2) {
                data2 = reader.PeekFully(&count);
                if (calm && asked <= reader.GetBufferSize()) {
                    // For example, asking 500 with 120 left must give 120, and asking -1 must give
                    // 0. Requests above the maximum are left out, since they may stop at the full
                    // buffer.
                    ASSERT_EQ(count, std::clamp<std::int64_t>(asked, 0, left)) << "step " << step;
                }
            } else if (op == 3) {
                data2 = reader.ConsumeFully(&count);
            } else if (op == 4) {
                // A negative length would turn into a huge unsigned one, hence the lower limit of
                // 0.
                std::string buffer(static_cast<std::size_t>(std::max(asked, 0)), '\0');
                count = reader.Read(buffer.data(), asked);
                ASSERT_LE(count, std::max(asked, 0));
                // Read may also give 0 at the end or -1 after a time-out; neither moves the
                // position.
                if (count > 0) {
                    ASSERT_EQ(buffer.substr(0, static_cast<std::size_t>(count)),
                              data.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(count)));
                    pos += count;
                }
                continue;
            } else if (op == 5) {
                const int whence = static_cast<int>(uniform(0, 2));
                // The target is drawn first and the offset computed from it, so each seek stays
                // within 0 to size and has to succeed whichever base is used.
                const std::int64_t target = uniform(0, size);
                const std::int64_t base = whence == 0 ? 0 : whence == 1 ? pos : size;
                ASSERT_EQ(reader.Seek(target - base, whence), target) << "step " << step;
                pos = target;
                continue;
            } else {
                // Multiples of 4 from 4 to 20000. The result is ignored: a size below the unread
                // bytes is refused, and in either case the checks of the next step must still
                // hold.
                reader.SetBufferSize(static_cast<std::int32_t>(uniform(1, 5000) * 4));
                continue;
            }
            // These limits hold for all four peeking and consuming calls, with or without a
            // time-out: never negative, never more than asked, never past the end of the data.
            ASSERT_GE(count, 0);
            ASSERT_LE(count, std::max(asked, 0));
            ASSERT_LE(count, left);
            ASSERT_EQ(std::string(data2, static_cast<std::size_t>(count)),
                      data.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(count)))
                << "step " << step << " op " << op;
            // Only Consume and ConsumeFully take the bytes; after a Peek the same ones must come
            // again.
            if (op == 1 || op == 3) {
                pos += count;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
