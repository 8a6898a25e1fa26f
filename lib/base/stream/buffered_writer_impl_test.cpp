/*
 * Checks the buffered writer against a scripted target, whose chunk limit, byte budget and error
 * code make short, refused and failing writes repeatable. Tables and single scenarios pin down
 * results, pending counts and error codes; a seeded random run then mixes the operations. The rule
 * behind many of the checks is that the target's output followed by the pending bytes equals the
 * bytes the writer accepted, in order. Both the Rig and the fixture keep the target alive longer
 * than the writer, because a writer still flushes when it ends.
 */
#include "lib/base/stream/buffered_writer_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Letters run in order and wrap after 26, so Pattern(28) ends in "ab" and a lost or swapped byte
// shows up in a comparison. A different `first` keeps two runs of data apart, as 'A' and 'a' do in
// the write table.
std::string Pattern(std::size_t size, char first = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(first + i % 26);
    }
    return bytes;
}

// What a writer holds back, read through its buffer.
std::string PendingOf(BufferedWriterImpl& writer) {
    std::int32_t capacity = 0;
    // Pending bytes start at the front of the buffer, so the buffer's address and the pending
    // count are enough. The bytes are copied, which keeps the result valid after later writes or a
    // resize.
    const char* buffer = writer.GetBuffer(&capacity);
    return std::string(buffer, static_cast<std::size_t>(writer.GetPending()));
}

// A scripted target and a writer over it, for one case of a table. The writer ends first and
// flushes into the target.
struct Rig {
    explicit Rig(bool withTarget = true)
        : holder(new BufferedWriterImpl(withTarget ? &target : nullptr, 16)) {}
    BufferedWriterImpl& writer() { return *holder; }

    // Must stay declared before `holder`: members are destroyed in reverse order, so the writer's
    // last flush and its release of the reference still find a live target.
    ScriptedStream target;
    BasicStreamPtr<BufferedWriterImpl> holder;
};

// A writer of capacity 16 over a scripted target on the test's stack.
class WriterOver : public ::testing::Test {
protected:
    // Declared before `writer_` for the same reason as in Rig: the writer goes first and may flush
    // into the target.
    ScriptedStream target_;
    BasicStreamPtr<BufferedWriterImpl> writer_;

    // The smart pointer takes over the one reference a new writer starts with. The returned
    // reference is good until `writer_` is assigned again, which is how tests end the writer
    // early.
    BufferedWriterImpl& Make(std::int32_t capacity = 16, bool withTarget = true) {
        writer_.Assign(new BufferedWriterImpl(withTarget ? &target_ : nullptr, capacity));
        return *writer_;
    }
};

// Take 10 pending bytes and a write of 20. Six bytes fill the room and the buffer of 16 goes to
// the target. If the target takes all, the other 14 fit and the result is 20. If it takes 4, then
// 12 stay, 4 more fit, and the result is 10 with 16 pending. If it takes nothing, the 6 bytes
// already copied still count and the result is 6.
TEST(BufferedWriterImplTest, WriteFollowsTheRoomTheBufferAndTheTarget) {
    struct Case {
        const char* name;
        std::int32_t pendingBefore;
        std::int32_t count;
        bool withTarget;
        std::int64_t targetChunk;
        std::int64_t targetBudget;
        DWORD targetError;
        std::int32_t result;
        std::int32_t pendingAfter;
        std::size_t targetGot;
        int targetWrites;
    };
    // Far above the byte counts used here, so it works as no limit for the chunk and the budget
    // alike.
    constexpr std::int64_t kAll = INT32_MAX;
    const Case cases[] = {
        {"small write stays in the buffer", 0, 5, true, kAll, kAll, 0, 5, 5, 0, 0},
        {"filling the room writes the buffer", 10, 6, true, kAll, kAll, 0, 6, 0, 16, 1},
        {"the rest goes into the freed room", 10, 20, true, kAll, kAll, 0, 20, 14, 16, 1},
        {"a short target write keeps the rest", 10, 20, true, 4, kAll, 0, 10, 16, 4, 1},
        {"a target that takes nothing", 10, 20, true, kAll, 0, 0, 6, 16, 0, 1},
        {"a full buffer and a failing target", 16, 5, true, kAll, 0, ERROR_TIMEOUT, -1, 16, 0, 1},
        {"a full buffer and a closed target", 16, 5, true, kAll, 0, 0, 0, 16, 0, 1},
        {"no target: the room is filled", 10, 20, false, kAll, kAll, 0, 6, 16, 0, 0},
        {"no target and a full buffer", 16, 5, false, kAll, kAll, 0, -1, 16, 0, 0},
        {"an empty buffer passes big writes through", 0, 100, true, 30, kAll, 0, 30, 0, 30, 1},
        {"an empty buffer and no target", 0, 100, false, kAll, kAll, 0, -1, 0, 0, 0},
        {"nothing to write", 16, 0, true, kAll, kAll, 0, 0, 16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.withTarget);
        ScriptedStream& target = rig.target;
        BufferedWriterImpl& writer = rig.writer();
        // A full buffer needs a target that took nothing when the last byte came in.
        const std::string before = Pattern(static_cast<std::size_t>(c.pendingBefore), 'A');
        // Stops at 15 because the 16th byte would fill the buffer and send it to the target.
        const std::int32_t first = std::min(c.pendingBefore, 15);
        ASSERT_EQ(writer.Write(before.data(), first), first);
        // With no budget the target refuses the full buffer, so a 16th byte is accepted and stays
        // pending. For the smaller cases the next write has a count of 0 and changes nothing.
        target.writeBudget = 0;
        ASSERT_EQ(writer.Write(before.data() + first, c.pendingBefore - first), c.pendingBefore - first);
        ASSERT_EQ(writer.GetPending(), c.pendingBefore);
        // Preparing a full buffer already made one target call. The count starts again here, and
        // the case's own limits are set after the preparation so that they affect the measured
        // write alone.
        target.writeCalls = 0;
        target.writeChunk = c.targetChunk;
        target.writeBudget = c.targetBudget;
        target.writeError = c.targetError;
        const std::string data = Pattern(static_cast<std::size_t>(c.count));
        EXPECT_EQ(writer.Write(data.data(), c.count), c.result);
        EXPECT_EQ(writer.GetPending(), c.pendingAfter);
        EXPECT_EQ(target.output.size(), c.targetGot);
        EXPECT_EQ(target.writeCalls, c.targetWrites);
        // Nothing taken is lost or reordered: what the target got and what is pending is what
        // the writer accepted.
        const std::string accepted = before + data.substr(0, static_cast<std::size_t>(std::max(c.result, 0)));
        // A result of -1 counts as nothing accepted. Without the clamp to 0, -1 would turn into a
        // huge length and substr would add all of the data.
        EXPECT_EQ(target.output + PendingOf(writer), accepted);
        // Leaves nothing pending for the writer's last flush, since the target of this case may
        // still refuse bytes.
        writer.Discard();
    }
}

TEST_F(WriterOver, AWriteOnAnEmptyBufferGoesThroughInOneCall) {
    BufferedWriterImpl& writer = Make(16);
    const std::string data = Pattern(100);
    EXPECT_EQ(writer.Write(data.data(), 100), 100);
    // A single result of 100 shows that the data was not cut into pieces of the buffer's 16 bytes.
    EXPECT_EQ(target_.writeResults, (std::vector<std::int32_t>{100}));
    EXPECT_EQ(target_.output, data);
    // Cleared first so that the code read afterwards must come from the call under test and not
    // from an earlier failure.
    SetLastError(0);
    EXPECT_EQ(writer.Write(data.data(), -1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST_F(WriterOver, CommittingTheWholeRoomWritesTheBuffer) {
    BufferedWriterImpl& writer = Make(16);
    std::int32_t count = 4;
    std::memcpy(writer.Reserve(&count), "head", 4);
    EXPECT_EQ(writer.Commit(4), 4);
    // Four of 16 bytes are committed, which leaves a room of 12, so the target has not been called
    // yet.
    EXPECT_EQ(target_.writeCalls, 0);
    count = 12;
    char* room = writer.Reserve(&count);
    ASSERT_EQ(count, 12);
    std::memcpy(room, "twelve bytes", 12);
    // Exactly the 12 bytes of room: the commit completes the buffer, and the target receives both
    // parts in one piece.
    EXPECT_EQ(writer.Commit(12), 12);
    EXPECT_EQ(target_.output, "headtwelve bytes");
    EXPECT_EQ(writer.GetPending(), 0);
    // More than the room counts as the room.
    count = 16;
    std::memcpy(writer.Reserve(&count), Pattern(16).data(), 16);
    EXPECT_EQ(writer.Commit(40), 16);
    // The commit before this emptied the buffer, so the whole room is free; a count of 0 or less
    // still commits nothing and is no error.
    EXPECT_EQ(writer.Commit(0), 0);
    EXPECT_EQ(writer.Commit(-3), 0);
}

// Unlike Write, a Commit whose target write takes nothing leaves the bytes out: from an empty
// buffer the pending count returns to 0, so the caller may offer the same bytes again. When the
// target takes some, the whole commit counts: 6 of 16 written gives the result 16 with 10 pending.
TEST(BufferedWriterImplTest, CommitFailuresCountNothing) {
    struct Case {
        const char* name;
        bool withTarget;
        std::int64_t chunk;
        std::int64_t budget;
        DWORD error;
        std::int32_t result;
        std::int32_t pendingAfter;
    };
    const Case cases[] = {
        {"partial target write", true, 6, INT32_MAX, 0, 16, 10},
        {"target takes nothing", true, INT32_MAX, 0, 0, 0, 0},
        {"target fails", true, INT32_MAX, 0, ERROR_TIMEOUT, -1, 0},
        {"no target", false, INT32_MAX, INT32_MAX, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.withTarget);
        rig.target.writeChunk = c.chunk;
        rig.target.writeBudget = c.budget;
        rig.target.writeError = c.error;
        BufferedWriterImpl& writer = rig.writer();
        std::int32_t count = 16;
        std::memcpy(writer.Reserve(&count), Pattern(16).data(), 16);
        EXPECT_EQ(writer.Commit(16), c.result);
        EXPECT_EQ(writer.GetPending(), c.pendingAfter);
        // Uncounted bytes must show up neither at the target nor as pending, so for a result of 0
        // or -1 both sides are empty.
        EXPECT_EQ(rig.target.output + PendingOf(writer), Pattern(16).substr(0, std::max(c.result, 0)));
        writer.Discard();
    }
}

TEST_F(WriterOver, ReserveFlushesWhenTheRoomIsShort) {
    BufferedWriterImpl& writer = Make(16);
    EXPECT_GE(writer.Write("0123456789", 10), 0);
    // Ten bytes are pending and 6 are free, so asking for 8 forces a flush.
    std::int32_t count = 8;
    char* room = writer.Reserve(&count);
    EXPECT_EQ(target_.output, "0123456789");
    // Reserve uses the full Flush, which also flushes the target, and not just a write of the
    // pending bytes.
    EXPECT_EQ(target_.flushCalls, 1);
    EXPECT_EQ(count, 8);
    std::int32_t capacity = 0;
    // After the flush the free room starts at the front of the buffer again.
    EXPECT_EQ(room, writer.GetBuffer(&capacity));
    // More than the capacity gives the capacity.
    count = 100;
    writer.Reserve(&count);
    EXPECT_EQ(count, 16);
    count = -5;
    // A negative request is not a failure: the pointer is valid and the count becomes 0. Null is
    // kept for a flush that failed.
    EXPECT_NE(writer.Reserve(&count), nullptr);
    EXPECT_EQ(count, 0);
    // A failing flush gives no room at all.
    EXPECT_GE(writer.Write("abc", 3), 0);
    target_.writeBudget = 0;
    target_.writeError = ERROR_TIMEOUT;
    // With 3 bytes pending the room is 13, so 15 is enough to need the flush, which now fails. A
    // request for 13 or less would be met without touching the target.
    count = 15;
    EXPECT_EQ(writer.Reserve(&count), nullptr);
    EXPECT_EQ(writer.GetPending(), 3);
}

TEST_F(WriterOver, FlushWritesPendingBytesAndFlushesTheTarget) {
    BufferedWriterImpl& writer = Make(16);
    // With nothing pending the target is still flushed: a big write that went straight through
    // may sit in the target's own buffer.
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_EQ(target_.flushCalls, 1);
    EXPECT_GE(writer.Write("abcdefghij", 10), 0);
    // The target now takes at most 3 bytes per call, so the ten bytes need four writes: 3, 3, 3
    // and 1.
    target_.writeChunk = 3;
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_EQ(target_.output, "abcdefghij");
    // One more than before: the target is flushed once after the last piece, not after every
    // piece.
    EXPECT_EQ(target_.flushCalls, 2);
    // A short write keeps the rest pending, in order.
    EXPECT_GE(writer.Write("klmnopqrst", 10), 0);
    // The budget counts across calls: the target takes "klm", then "n", then nothing. The six
    // bytes left must move to the front of the buffer to be read as "opqrst".
    target_.writeBudget = 4;
    EXPECT_EQ(writer.Flush(), -1);
    EXPECT_EQ(PendingOf(writer), "opqrst");
    target_.writeBudget = INT32_MAX;
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_EQ(target_.output, "abcdefghijklmnopqrst");
    // The target's own flush failure is the result.
    target_.flushError = ERROR_INVALID_HANDLE;
    SetLastError(0);
    // Nothing is pending at this point, so the failure can come from the target's flush alone.
    EXPECT_EQ(writer.Flush(), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Without a target an empty buffer has nothing to lose and Flush succeeds. A pending byte turns
// that into an error, and the byte stays for a target attached later.
TEST_F(WriterOver, FlushWithoutATargetFailsOnlyWithPendingBytes) {
    BufferedWriterImpl& writer = Make(16, false);
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_GE(writer.Write("x", 1), 0);
    SetLastError(0);
    EXPECT_EQ(writer.Flush(), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(writer.GetPending(), 1);
}

TEST_F(WriterOver, PendingBytesReachTheTargetWhenTheWriterEnds) {
    BufferedWriterImpl& writer = Make(16);
    EXPECT_GE(writer.Write("last words", 10), 0);
    EXPECT_EQ(target_.output, "");
    // Drops the last reference, so the writer is destroyed here and its destructor does the flush.
    writer_.Assign(nullptr);
    EXPECT_EQ(target_.output, "last words");
    // The one reference left is the target's own; the writer has given back the one it took.
    EXPECT_EQ(target_.RefCount(), 1);
}

// The rows share one writer and build on each other, so their order matters. The refused sizes
// leave 16; then the buffer goes to 32, to 12, which still holds the 10 pending bytes, and to 8,
// which does not and therefore flushes first.
TEST_F(WriterOver, SetBufferSizeKeepsPendingBytes) {
    struct Case {
        std::int32_t size;
        int result;
        DWORD lastError;
        std::int32_t capacityAfter;
        std::size_t flushed;  // bytes the target got
    };
    const Case cases[] = {
        {6, -1, ERROR_BAD_ARGUMENTS, 16, 0},
        {0, -1, ERROR_BAD_ARGUMENTS, 16, 0},
        {-8, -1, ERROR_BAD_ARGUMENTS, 16, 0},
        {32, 0, 0, 32, 0},  // grows, the 10 bytes stay pending
        {12, 0, 0, 12, 0},  // still holds them
        {8, 0, 0, 8, 10},   // below the pending count: flushed first
    };
    BufferedWriterImpl& writer = Make(16);
    EXPECT_GE(writer.Write("0123456789", 10), 0);
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(writer.SetBufferSize(c.size), c.result) << c.size;
        EXPECT_EQ(GetLastError(), c.lastError) << c.size;
        EXPECT_EQ(writer.GetBufferSize(), c.capacityAfter) << c.size;
        EXPECT_EQ(target_.output.size(), c.flushed) << c.size;
        // Holds after every row, whether the size was refused, the bytes were moved to another
        // buffer or they were flushed.
        EXPECT_EQ(target_.output + PendingOf(writer), "0123456789") << c.size;
    }
    // A failing flush leaves the buffer as it was.
    EXPECT_GE(writer.Write("abcdef", 6), 0);
    target_.writeBudget = 0;
    target_.writeError = ERROR_TIMEOUT;
    // Six bytes are pending in a buffer of 8. A size of 4 is valid but needs a flush, and the
    // target refuses it, so the old buffer must survive.
    EXPECT_EQ(writer.SetBufferSize(4), -1);
    EXPECT_EQ(writer.GetBufferSize(), 8);
    EXPECT_EQ(PendingOf(writer), "abcdef");
}

TEST_F(WriterOver, ForwardsToTheTarget) {
    BufferedWriterImpl& writer = Make(16);
    EXPECT_EQ(writer.WriteAvailable(), 16);
    EXPECT_GE(writer.Write(Pattern(16).data(), 15), 0);
    EXPECT_EQ(writer.WriteAvailable(), 1);
    EXPECT_EQ(writer.Write("x", 1), 1);  // fills the buffer and writes it
    target_.writeChunk = 7;
    // The buffer is empty and 16 bytes match its room, so the write passes straight through and
    // the target takes 7 of them. Nothing is buffered, which leaves the whole room of 16 free.
    EXPECT_GE(writer.Write(Pattern(16).data(), 16), 0);
    EXPECT_EQ(writer.WriteAvailable(), 16);
    // The target's own count: 16 from the full buffer and 7 from the write that passed through.
    // The argument true also resets it.
    EXPECT_EQ(writer.BytesWritten(true), 23);
    EXPECT_EQ(target_.bytesWritten, 0);
    EXPECT_EQ(writer.SetWriteTimeout(300), 0);
    EXPECT_EQ(writer.GetWriteTimeout(), 300);
    EXPECT_EQ(writer.SetName("outbox"), 0);
    char name[16];
    EXPECT_STREQ(writer.GetName(name, sizeof name), "outbox");
    EXPECT_EQ(writer.WriteState(), kStreamOk);
    // Seek flushes first, then moves the target.
    EXPECT_GE(writer.Write("abc", 3), 0);
    target_.input = Pattern(100);
    // The three pending bytes must be written before the target moves, or they would land at the
    // new position.
    EXPECT_EQ(writer.Seek(40, kSeekBegin), 40);
    EXPECT_EQ(writer.GetPending(), 0);
    EXPECT_EQ(target_.position, 40u);
    // The read side is not there.
    char buffer[4];
    SetLastError(0);
    EXPECT_EQ(writer.Read(buffer, 4), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(writer.ReadState(), kStreamError);
    EXPECT_EQ(writer.ReadAvailable(), 0);
    EXPECT_EQ(writer.BytesRead(false), 0);
    EXPECT_EQ(writer.GetReadTimeout(), -1);
    EXPECT_EQ(writer.Size(), -1);
    EXPECT_EQ(writer.Truncate(0), -1);
}

TEST(BufferedWriterImplTest, WriteStateFollowsTheTarget) {
    struct Case {
        std::int64_t budget;
        DWORD error;
        StreamState state;
    };
    const Case cases[] = {
        {INT32_MAX, 0, kStreamOk},
        {0, 0, kStreamEnd},
        {0, ERROR_TIMEOUT, kStreamTimedOut},
        {0, ERROR_INVALID_HANDLE, kStreamError},
    };
    // Forty bytes on an empty buffer of 16 go straight to the target, so its state reflects the
    // outcome at once. Taking nothing without an error reads as the end of the stream; with an
    // error code it reads as a timeout or a failure.
    for (const Case& c : cases) {
        Rig rig;
        rig.target.writeBudget = c.budget;
        rig.target.writeError = c.error;
        // Some targets refuse: only the state the write leaves is checked here.
        (void)rig.writer().Write(Pattern(40).data(), 40);
        EXPECT_EQ(rig.writer().WriteState(), c.state) << c.error;
        rig.writer().Discard();
    }
}

TEST_F(WriterOver, WithoutATargetForwardersAnswerNeutrally) {
    BufferedWriterImpl& writer = Make(16, false);
    EXPECT_EQ(writer.Write(Pattern(16).data(), 16), -1);  // nowhere to pass it through
    // Below the free room of 16, so these bytes are buffered, while the 16 before them had to pass
    // through and failed. The next byte fills the buffer; it is accepted although nothing can be
    // written.
    EXPECT_GE(writer.Write(Pattern(16).data(), 15), 0);
    EXPECT_GE(writer.Write("z", 1), 0);
    EXPECT_EQ(writer.WriteAvailable(), 0);
    EXPECT_EQ(writer.BytesWritten(false), 0);
    EXPECT_EQ(writer.WriteState(), kStreamError);
    EXPECT_EQ(writer.GetWriteTimeout(), -1);
    SetLastError(0);
    // Sixteen bytes are pending, and a Flush without a target would set ERROR_INVALID_FUNCTION.
    // The code staying 0 shows that Seek gives up before it flushes.
    EXPECT_EQ(writer.Seek(0, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(writer.SetWriteTimeout(1), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(writer.SetName("x"), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    char name[4];
    EXPECT_STREQ(writer.GetName(name, sizeof name), "");
}

TEST_F(WriterOver, SetStreamHandsPendingBytesToTheNewTarget) {
    BufferedWriterImpl& writer = Make(16, false);
    EXPECT_GE(writer.Write("kept", 4), 0);
    EXPECT_EQ(writer.SetStream(&target_), 0);
    // One reference is the test's own and one the writer's. Setting the same stream again must not
    // add another.
    EXPECT_EQ(target_.RefCount(), 2);
    EXPECT_EQ(writer.SetStream(&target_), 0);
    EXPECT_EQ(target_.RefCount(), 2);
    EXPECT_EQ(writer.GetStream(), &target_);
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_EQ(target_.output, "kept");
    // Seven bytes stay below the room, so they are still pending when Discard drops them and never
    // reach the target.
    EXPECT_GE(writer.Write("dropped", 7), 0);
    EXPECT_EQ(writer.Discard(), 0);
    EXPECT_EQ(writer.GetPending(), 0);
    BasicStreamPtr<StringStream> other(new StringStream());
    // Replacing the target gives back the reference on the old one. Bytes written from here on go
    // to the new stream when the writer ends.
    writer.SetStream(other.Get());
    EXPECT_EQ(target_.RefCount(), 1);
    EXPECT_GE(writer.Write("to the other", 12), 0);
    writer_.Assign(nullptr);
    EXPECT_EQ(target_.output, "kept");
    EXPECT_EQ(other->Text(), "to the other");
    EXPECT_EQ(other->RefCount(), 1);
}

TEST_F(WriterOver, CastsAndFactories) {
    BufferedWriterImpl& writer = Make(16);
    EXPECT_EQ(CastTo<BufferedWriterImpl>(&writer), &writer);
    EXPECT_EQ(CastTo<BufferedWriter>(&writer), static_cast<BufferedWriter*>(&writer));
    EXPECT_EQ(CastTo<ComposableStream>(&writer), static_cast<ComposableStream*>(&writer));
    EXPECT_EQ(CastTo<BufferedReader>(&writer), nullptr);
    EXPECT_EQ(AsBufferedWriter(&writer), static_cast<BufferedWriter*>(&writer));
    EXPECT_EQ(AsBufferedWriter(&target_), nullptr);
    EXPECT_THROW(BufferedWriterImpl(&target_, -4), hexcept);

    // A writer with a big enough buffer is used as it is; a small one is enlarged.
    BufferedWriter* same = GetBufferedWriter(&writer, 8);
    EXPECT_EQ(same, static_cast<BufferedWriter*>(&writer));
    BufferedWriter* raised = GetBufferedWriter(&writer, 64);
    EXPECT_EQ(raised, static_cast<BufferedWriter*>(&writer));
    EXPECT_EQ(writer.GetBufferSize(), 64);
    // The fixture's reference plus one for each of the two calls above, which both returned this
    // same writer. Both have to be released again.
    EXPECT_EQ(writer.RefCount(), 3);
    ReleaseStream(same);
    ReleaseStream(raised);
    // A size it refuses gets a new writer in front of it.
    BufferedWriter* outer = GetBufferedWriter(&writer, 66);
    EXPECT_EQ(CastTo<BufferedWriterImpl>(outer)->GetStream(), static_cast<Stream*>(&writer));
    ReleaseStream(outer);
    BufferedWriter* wrapped = GetBufferedWriter(&target_, 100);
    EXPECT_EQ(wrapped->GetBufferSize(), 100);
    ReleaseStream(wrapped);
    StreamPtr fresh(NewBufferedWriter());
    EXPECT_EQ(CastTo<BufferedWriterImpl>(fresh.Get())->GetBufferSize(), 4096);
    EXPECT_EQ(CastTo<BufferedWriterImpl>(fresh.Get())->GetStream(), nullptr);
}

// Whatever a writer reports as taken must come out at the target in order, however the target
// dribbles, stalls and times out.
TEST(BufferedWriterModelTest, AcceptedBytesReachTheTargetInOrder) {
    // A fixed seed repeats the same run with the same standard library, so a reported step can be
    // reached again in a debugger.
    constexpr unsigned kSeed = 1411;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    for (int round = 0; round < 20; ++round) {
        ScriptedStream target;
        // Capacities are multiples of 4 from 4 to 256, the same range the resize step uses, so
        // that step never asks for an invalid size.
        BasicStreamPtr<BufferedWriterImpl> holder(
            new BufferedWriterImpl(&target, static_cast<std::int32_t>(uniform(1, 64) * 4)));
        BufferedWriterImpl& writer = *holder;
        // The model: the bytes the writer has reported as taken, in order.
        std::string accepted;
        // Source bytes count upwards across all operations and repeat after 256 values, so a
        // dropped, doubled or swapped byte breaks the comparison.
        char next = 0;
        auto fresh = [&](std::size_t size) {
            std::string bytes(size, '\0');
            for (char& byte : bytes) {
                byte = next++;
            }
            return bytes;
        };
        for (int step = 0; step < 500; ++step) {
            target.writeChunk = uniform(1, 400);
            // One step in eight limits the budget, half of the time with a timeout. Otherwise the
            // limit is lifted now and then, so a stall can last for several steps and meet
            // different operations.
            if (uniform(0, 7) == 0) {
                target.writeBudget = uniform(0, 100);
                target.writeError = uniform(0, 1) == 0 ? ERROR_TIMEOUT : 0;
            } else if (uniform(0, 3) == 0) {
                target.writeBudget = INT64_MAX;
            }
            const std::int64_t op = uniform(0, 4);
            const auto count = static_cast<std::int32_t>(uniform(0, 600));
            if (op == 0 || op == 1) {
                const std::string data = fresh(static_cast<std::size_t>(count));
                const std::int32_t taken =
                    op == 0 ? writer.Write(data.data(), count) : writer.WriteFully(data.data(), count);
                ASSERT_LE(taken, count);
                if (taken > 0) {
                    accepted += data.substr(0, static_cast<std::size_t>(taken));
                }
                // Bytes not taken were never handed over: the next ones follow the taken ones.
                next = static_cast<char>(next - (count - std::max(taken, 0)));
            } else if (op == 2) {
                std::int32_t room = count;
                char* at = writer.Reserve(&room);
                // A failed flush gives no room, so there is nothing to fill. The step also skips
                // the comparison at its end; the next step that gets there covers it.
                if (at == nullptr) {
                    continue;
                }
                ASSERT_LE(room, count);
                const std::string data = fresh(static_cast<std::size_t>(room));
                std::memcpy(at, data.data(), data.size());
                // Often less than was reserved: bytes copied into the room but not committed must
                // not become pending.
                const auto committing = static_cast<std::int32_t>(uniform(0, room));
                const std::int32_t counted = writer.Commit(committing);
                ASSERT_LE(counted, committing);
                if (counted > 0) {
                    accepted += data.substr(0, static_cast<std::size_t>(counted));
                }
                // Takes back the bytes that did not count. With a room of 100 and 60 counted,
                // `next` goes back by 40, so the following data continues right after the accepted
                // bytes.
                next = static_cast<char>(next - (room - std::max(counted, 0)));
            } else if (op == 3) {
                // The target fails at random: what it accepted is checked below, whatever the result.
                (void)writer.Flush();
            } else {
                // The result does not matter: after a failed flush the old size stays, and the
                // comparison below must hold either way.
                writer.SetBufferSize(static_cast<std::int32_t>(uniform(1, 64) * 4));
            }
            ASSERT_EQ(target.output + PendingOf(writer), accepted) << "step " << step << " op " << op;
        }
        // Lifts the limit a step may have left behind, so the last flush can finish. After it
        // nothing is pending, and the output alone must equal the model.
        target.writeBudget = INT64_MAX;
        ASSERT_EQ(writer.Flush(), 0);
        ASSERT_EQ(target.output, accepted);
    }
}

}  // namespace
}  // namespace sorvan
