/*
 * Exercises stream reference counting, the StreamPtr holder, the answers of a stream that
 * overrides nothing optional, and the helpers that copy or transfer in a loop. The lifetime tests
 * hand a PlainStream the address of a local flag that its destructor sets, so destruction can be
 * seen from outside. The copy and transfer tables build fresh ScriptedStreams for each row, with
 * chunk limits, budgets and planted failures. They check the stream's state next to the result,
 * because a byte count alone does not tell an end of data from a time-out.
 */
#include "lib/base/stream/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/buffered_writer_impl.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// A stream that keeps every default and tells when it is destroyed.
class PlainStream : public Stream {
public:
    // The flag is borrowed and must outlive the stream, since the destructor writes through the
    // pointer; null means that nobody is watching.
    explicit PlainStream(bool* destroyed = nullptr, bool deleteOnRelease = true)
        : destroyed_(destroyed), deleteOnRelease_(deleteOnRelease) {}
    ~PlainStream() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    std::int32_t Read(void*, std::int32_t) override { return 0; }
    std::int32_t Write(const void*, std::int32_t) override { return 0; }
    StreamState ReadState() override { return kStreamEnd; }
    StreamState WriteState() override { return kStreamEnd; }
    bool DeleteOnRelease() override { return deleteOnRelease_; }

private:
    bool* destroyed_;
    bool deleteOnRelease_;
};

// The count goes 1, 2, 1, 0. The first release only undoes AddStreamRef; the second gives up the
// creator's own reference, and that one destroys the stream.
TEST(StreamLifetimeTest, ANewStreamHasOneReferenceAndOneReleaseDestroysIt) {
    bool destroyed = false;
    auto* stream = new PlainStream(&destroyed);
    EXPECT_EQ(stream->RefCount(), 1);
    AddStreamRef(stream);
    ReleaseStream(stream);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(stream->RefCount(), 1);
    ReleaseStream(stream);
    EXPECT_TRUE(destroyed);
}

TEST(StreamLifetimeTest, ALocalStreamOutlivesAFilterAndEndsWithItsScope) {
    bool destroyed = false;
    {
        // This stream answers true to DeleteOnRelease, so its survival below rests on being a
        // local object and not on that answer. The filter's reference on top of the creator's
        // makes the count 2.
        PlainStream local(&destroyed);
        auto* filter = new BufferedReaderImpl(&local, 4096);
        EXPECT_EQ(local.RefCount(), 2);
        ReleaseStream(filter);  // drops its reference on the local stream
        EXPECT_FALSE(destroyed);
        // The creator's own release does not touch a stack object either.
        ReleaseStream(&local);
        ReleaseStream(&local);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(StreamLifetimeTest, AStreamThatIsNotDeletedOnReleaseStaysWithItsOwner) {
    bool destroyed = false;
    // Because DeleteOnRelease is false, the count may fall to 0 without a delete, and unique_ptr
    // remains the one that destroys the object. With true, both would try to.
    auto owner = std::make_unique<PlainStream>(&destroyed, false);
    ReleaseStream(owner.get());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(owner->RefCount(), 0);
    owner.reset();
    EXPECT_TRUE(destroyed);
}

TEST(StreamLifetimeTest, NullIsIgnored) {
    EXPECT_EQ(AddStreamRef(nullptr), nullptr);
    ReleaseStream(nullptr);
}

TEST(StreamPtrTest, HolderReleasesItsStreamUnlessBorrowed) {
    bool destroyed = false;
    auto* stream = new PlainStream(&destroyed);
    {
        // The second argument marks the stream as borrowed, so leaving the scope keeps the count
        // at 1. The owning holder further down adopts that same reference without adding one, and
        // its destructor ends the stream.
        StreamPtr borrowed(stream, true);
        EXPECT_TRUE(borrowed.IsBorrowed());
    }
    EXPECT_EQ(stream->RefCount(), 1);
    { StreamPtr owning(stream); }
    EXPECT_TRUE(destroyed);
    StreamPtr empty;
    EXPECT_FALSE(empty);
}

TEST(StreamPtrTest, AssignReleasesTheOldStreamAndTakesOverTheNewReference) {
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    auto* first = new PlainStream(&firstDestroyed);
    auto* second = new PlainStream(&secondDestroyed);
    // The holder adopts the creator's reference, so first has no other one and the Assign below
    // destroys it.
    StreamPtr ptr(first);
    ptr.Assign(second);
    EXPECT_TRUE(firstDestroyed);
    EXPECT_EQ(second->RefCount(), 1);
    EXPECT_EQ(ptr.Get(), second);
    // No pointer comparison: the held reference goes, the handed-over one replaces it.
    ptr.Assign(AddStreamRef(second));
    // AddStreamRef raised the count to 2 before Assign released the reference already held, which
    // leaves 1. Passing second without the extra reference would release its last one and leave
    // the holder pointing at a destroyed stream.
    EXPECT_FALSE(secondDestroyed);
    EXPECT_EQ(second->RefCount(), 1);
    // A borrowed stream is not released by Assign, and Assign clears the borrowing.
    PlainStream local;
    // Borrow drops the reference held so far, which was the last one on second. As local is
    // declared after ptr, it is destroyed first; by then ptr holds third and no longer points at
    // local.
    ptr.Borrow(&local);
    EXPECT_TRUE(secondDestroyed);
    auto* third = new PlainStream();
    ptr.Assign(third);
    EXPECT_FALSE(ptr.IsBorrowed());
    EXPECT_EQ(local.RefCount(), 1);
}

// A single reference travels through the three holders, so the count stays 1 after both moves.
// Detach empties the holder without releasing, which leaves the caller to do the final
// ReleaseStream.
TEST(StreamPtrTest, DetachAndMoveHandTheReferenceOn) {
    bool destroyed = false;
    auto* stream = new PlainStream(&destroyed);
    StreamPtr first(stream);
    StreamPtr second(std::move(first));
    EXPECT_EQ(first.Get(), nullptr);
    StreamPtr third;
    third = std::move(second);
    EXPECT_EQ(stream->RefCount(), 1);
    Stream* detached = third.Detach();
    EXPECT_EQ(third.Get(), nullptr);
    EXPECT_FALSE(destroyed);
    ReleaseStream(detached);
    EXPECT_TRUE(destroyed);
}

TEST(StreamDefaultsTest, UnsupportedOperationsFailWithInvalidFunction) {
    PlainStream stream;
    // The lambdas capture nothing and so convert to this plain function pointer. Their casts widen
    // the narrower results to one common type, in which -1 is still -1.
    struct Case {
        const char* name;
        std::int64_t (*call)(Stream&);
    };
    const Case cases[] = {
        {"Seek", [](Stream& s) { return s.Seek(0, kSeekBegin); }},
        {"Size", [](Stream& s) { return s.Size(); }},
        {"Truncate", [](Stream& s) { return static_cast<std::int64_t>(s.Truncate(0)); }},
        {"GetReadTimeout", [](Stream& s) { return static_cast<std::int64_t>(s.GetReadTimeout()); }},
        {"GetWriteTimeout", [](Stream& s) { return static_cast<std::int64_t>(s.GetWriteTimeout()); }},
        {"SetReadTimeout", [](Stream& s) { return static_cast<std::int64_t>(s.SetReadTimeout(10)); }},
        {"SetWriteTimeout", [](Stream& s) { return static_cast<std::int64_t>(s.SetWriteTimeout(10)); }},
        {"SetName", [](Stream& s) { return static_cast<std::int64_t>(s.SetName("x")); }},
    };
    for (const Case& c : cases) {
        // Cleared in each round, so that the code left by the previous call cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(c.call(stream), -1) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << c.name;
    }
}

TEST(StreamDefaultsTest, NeutralOperationsAnswerZeroOrEmpty) {
    PlainStream stream;
    // Filled beforehand, so that the empty name proves GetName wrote a terminator and did not just
    // leave the buffer alone.
    char buffer[8] = "unused";
    EXPECT_STREQ(stream.GetName(buffer, sizeof buffer), "");
    EXPECT_EQ(stream.Flush(), 0);
    EXPECT_EQ(stream.ReadAvailable(), 0);
    EXPECT_EQ(stream.WriteAvailable(), 0);
    EXPECT_EQ(stream.BytesRead(true), 0);
    EXPECT_EQ(stream.BytesWritten(false), 0);
    EXPECT_TRUE(stream.DeleteOnRelease());
    EXPECT_EQ(stream.CastTo(ACastable::ClassId()), nullptr);
    EXPECT_EQ(stream.CastTo(BufferedReader::ClassId()), nullptr);
}

TEST(StreamTimeoutTest, EachKindSetsForwardsOrRefusesItsTimeOuts) {
    // What Set (250) and then Get answer in one direction: the result and the last error.
    struct Direction {
        int set;
        DWORD setError;
        std::int32_t get;
        DWORD getError;
    };
    constexpr Direction kUnsupported{-1, ERROR_INVALID_FUNCTION, -1, ERROR_INVALID_FUNCTION};
    constexpr Direction kForwarded{0, 0, 250, 0};
    // Without an inner stream the setter fails with a path error, while the getter's -1 comes with
    // a last error of 0. A caller cannot tell the reason from the getter alone.
    constexpr Direction kNoInner{-1, ERROR_PATH_NOT_FOUND, -1, 0};
    struct Case {
        const char* name;
        // Returns a new stream whose one reference the StreamPtr adopts. Kinds that wrap nothing
        // ignore the argument.
        std::function<Stream*(Stream* inner)> make;
        Direction read;
        Direction write;
    };
    const Case cases[] = {
        {"defaults", [](Stream*) { return new PlainStream(); }, kUnsupported, kUnsupported},
        {"memory stream", [](Stream*) { return new MemoryStream(8); }, kUnsupported, kUnsupported},
        {"string stream", [](Stream*) { return new StringStream(); }, kUnsupported, kUnsupported},
        {"reader", [](Stream* inner) { return new BufferedReaderImpl(inner, 64); }, kForwarded, kUnsupported},
        {"reader alone", [](Stream*) { return new BufferedReaderImpl(nullptr, 64); }, kNoInner, kUnsupported},
        {"writer", [](Stream* inner) { return new BufferedWriterImpl(inner, 64); }, kUnsupported, kForwarded},
        {"writer alone", [](Stream*) { return new BufferedWriterImpl(nullptr, 64); }, kUnsupported, kNoInner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the holder so that it is destroyed after it: a filter gives up its
        // reference on inner while inner still exists.
        ScriptedStream inner;
        StreamPtr stream(c.make(&inner));
        SetLastError(0);
        // Set has to come before get, since the 250 read back through a filter is the value this
        // call passed on.
        EXPECT_EQ(stream->SetReadTimeout(250), c.read.set);
        EXPECT_EQ(GetLastError(), c.read.setError);
        SetLastError(0);
        EXPECT_EQ(stream->GetReadTimeout(), c.read.get);
        EXPECT_EQ(GetLastError(), c.read.getError);
        SetLastError(0);
        EXPECT_EQ(stream->SetWriteTimeout(250), c.write.set);
        EXPECT_EQ(GetLastError(), c.write.setError);
        SetLastError(0);
        EXPECT_EQ(stream->GetWriteTimeout(), c.write.get);
        EXPECT_EQ(GetLastError(), c.write.getError);
        // What was forwarded reached the inner stream.
        EXPECT_EQ(inner.readTimeout, c.read.set == 0 ? 250 : -1);
        // A reader must leave the write direction alone, and a writer the read direction; -1 here
        // means that no value arrived.
        EXPECT_EQ(inner.writeTimeout, c.write.set == 0 ? 250 : -1);
    }
}

// The last error matters just for a negative result: 70000 with a stale ERROR_TIMEOUT is still
// kStreamOk, and 0 with the same code is still the end.
TEST(StateOfTransferTest, MapsResultsAndTheLastErrorToStates) {
    struct Case {
        std::int64_t result;
        DWORD lastError;
        StreamState state;
    };
    const Case cases[] = {
        {1, 0, kStreamOk},
        {70000, ERROR_TIMEOUT, kStreamOk},
        {0, ERROR_TIMEOUT, kStreamEnd},
        {-1, ERROR_TIMEOUT, kStreamTimedOut},
        {-1, ERROR_INVALID_FUNCTION, kStreamError},
        {-1, 0, kStreamError},
    };
    for (const Case& c : cases) {
        SetLastError(c.lastError);
        EXPECT_EQ(StateOfTransfer(c.result), c.state) << c.result << " with " << c.lastError;
    }
}

// The pattern repeats every 23 bytes, which does not divide the 4096-byte chunks of the copy. The
// byte at 4096 is 'a' + 2, or 'c', so a lost, doubled or swapped chunk shows up in the comparison.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

// The count is read and written: on entry 0 asks for everything and a positive value is an upper
// limit, on return it holds what the target took, after a failure too.
TEST(StreamCopyToTest, GenericCopyFollowsCountsAndFailures) {
    struct Case {
        const char* name;
        std::size_t sourceSize;
        std::int64_t count;        // on entry
        std::size_t timeoutAt;     // a read time-out planted here (0: none)
        DWORD endError;            // the source fails at its end
        std::int64_t writeBudget;  // what the target takes in all
        int result;
        std::int64_t copied;              // *count on return
        std::vector<std::int32_t> reads;  // the source's read results
        DWORD lastError;                  // checked when not 0
        StreamState sourceState;
    };
    constexpr std::int64_t kAll = INT64_MAX;
    constexpr DWORD kBroken = ERROR_INVALID_DATA;
    constexpr DWORD kTimeout = ERROR_TIMEOUT;
    // A limit of 5000 gives reads of 4096 and 904 and then no further read, so the source has not
    // met its end and stays kStreamOk. With a write budget of 5000 the source has already given
    // 8192 bytes when the second write falls short; the count says 5000, and the other 3192 bytes
    // are gone from the source.
    const Case cases[] = {
        {"whole copy in three chunks", 10000, 0, 0, 0, kAll, 0, 10000, {4096, 4096, 1808, 0}, 0, kStreamEnd},
        {"bounded copy past the end", 3000, 5000, 0, 0, kAll, 0, 3000, {3000, 0}, 0, kStreamEnd},
        {"bounded copy stops at the count", 10000, 5000, 0, 0, kAll, 0, 5000, {4096, 904}, 0, kStreamOk},
        {"empty source", 0, 0, 0, 0, kAll, 0, 0, {0}, 0, kStreamEnd},
        {"target takes part of a chunk", 10000, 0, 0, 0, 5000, -1, 5000, {4096, 4096}, 0, kStreamOk},
        {"source fails at once", 0, 0, 0, kBroken, kAll, -1, 0, {-1}, kBroken, kStreamError},
        {"time-out half-way", 10000, 0, 4096, 0, kAll, -1, 4096, {4096, -1}, kTimeout, kStreamTimedOut},
        {"bounded time-out", 10000, 6000, 4096, 0, kAll, -1, 4096, {4096, -1}, kTimeout, kStreamTimedOut},
        {"negative count", 100, -5, 0, 0, kAll, -1, 0, {}, ERROR_BAD_ARGUMENTS, kStreamOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = Pattern(c.sourceSize);
        ScriptedStream source(data);
        // Since 0 stands for no time-out here, the row that fails at once uses an empty source
        // with an endError instead.
        if (c.timeoutAt != 0) {
            source.readFailures[c.timeoutAt] = ERROR_TIMEOUT;
        }
        source.endError = c.endError;
        ScriptedStream target;
        target.writeBudget = c.writeBudget;
        std::int64_t count = c.count;
        SetLastError(0);
        EXPECT_EQ(source.CopyTo(target, &count), c.result);
        EXPECT_EQ(count, c.copied);
        EXPECT_EQ(source.readResults, c.reads);
        EXPECT_EQ(target.output, data.substr(0, static_cast<std::size_t>(c.copied)));
        if (c.lastError != 0) {
            EXPECT_EQ(GetLastError(), c.lastError);
        }
        EXPECT_EQ(source.ReadState(), c.sourceState);
    }
}

// In these rows both helpers return the bytes moved and not -1: a time-out after 5 bytes gives 5,
// a failure at once gives 0. The cause shows in the state, so a caller that gets less than it
// asked for has to look there.
TEST(StreamFullyTest, ReadFullyAndWriteFullyRepeatUntilDoneOrStopped) {
    struct Case {
        const char* name;
        std::size_t sourceSize;
        std::int32_t readChunk;
        std::size_t failAt;  // a one-shot failure planted here (SIZE_MAX: none)
        DWORD failCode;
        std::int32_t count;
        std::int32_t result;
        StreamState state;
    };
    const Case cases[] = {
        {"slow source delivers all", 100, 3, SIZE_MAX, 0, 100, 100, kStreamOk},
        {"end of data comes first", 10, 3, SIZE_MAX, 0, 100, 10, kStreamEnd},
        {"failure at once gives 0", 100, 3, 0, ERROR_INVALID_DATA, 100, 0, kStreamError},
        {"time-out after some bytes", 100, 3, 5, ERROR_TIMEOUT, 100, 5, kStreamTimedOut},
        {"nothing asked", 100, 3, SIZE_MAX, 0, 0, 0, kStreamOk},
        {"negative count", 100, 3, SIZE_MAX, 0, -4, 0, kStreamOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = Pattern(c.sourceSize);
        ScriptedStream source(data);
        source.readChunk = c.readChunk;
        // The marker is SIZE_MAX and not 0 because 0 is a real offset in this table, a failure
        // before the first byte.
        if (c.failAt != SIZE_MAX) {
            source.readFailures[c.failAt] = c.failCode;
        }
        std::vector<char> buffer(200);
        EXPECT_EQ(source.ReadFully(buffer.data(), c.count), c.result);
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(c.result)), data.substr(0, c.result));
        EXPECT_EQ(source.ReadState(), c.state);

        // The same script on the writing side: chunk, budget and failure.
        ScriptedStream target;
        target.writeChunk = c.readChunk;
        // The budget is the offset at which writing has to stop: 100 or 10 without a failure, 0 or
        // 5 with one. When it runs out and failCode is 0, the target reports kStreamEnd, as in the
        // row with 10 bytes.
        target.writeBudget = c.failAt == SIZE_MAX ? static_cast<std::int64_t>(c.sourceSize)
                                                  : static_cast<std::int64_t>(c.failAt);
        target.writeError = c.failCode;
        // Longer than the largest count, so a short write is caused by the budget and not by a
        // lack of text.
        const std::string text = Pattern(200);
        EXPECT_EQ(target.WriteFully(text.data(), c.count), c.result);
        EXPECT_EQ(target.output, text.substr(0, c.result));
        EXPECT_EQ(target.WriteState(), c.state);
    }
}

}  // namespace
}  // namespace sorvan
