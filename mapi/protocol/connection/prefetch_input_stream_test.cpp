#include "mapi/protocol/connection/prefetch_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/stream_bytes.h"
#include "mapi/protocol/connection/stream_test_support.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::RecordingProfiler;
using testing::ScriptedStream;
using testing::TimingOutNetwork;
using Events = std::vector<std::string>;

// A prefetch input over a network input that the test keeps a pointer to.
template <class Network>
struct Fixture {
    template <class... Args>
    explicit Fixture(Args&&... args)
        : network(new Network(std::forward<Args>(args)...)),
          networkRef(network),
          input(new PrefetchInputStream(network)) {}

    std::string ReadText(std::int32_t count) { return testing::ReadString(*input, count); }

    Network* network;
    StreamPtr networkRef;
    BasicStreamPtr<PrefetchInputStream> input;
};

// A replay stream over a text the test owns.
StreamPtr Replay(const std::string& text) {
    return StreamPtr(new ReadOnlyMemoryStream(text.data(), static_cast<std::int64_t>(text.size())));
}

TEST(PrefetchInputStreamTest, NullNetworkThrows) {
    EXPECT_THROW(PrefetchInputStream(nullptr), hexcept);
}

TEST(PrefetchInputStreamTest, HoldsTwoReferencesOnTheNetworkInput) {
    Fixture<ScriptedStream> f("data");
    EXPECT_EQ(f.network->RefCount(), 3);
    EXPECT_FALSE(f.input->IsReplaying());
    EXPECT_EQ(f.input->GetStream(), f.network);
    EXPECT_EQ(f.input->NetworkInput(), f.network);
    f.input.Assign(nullptr);
    EXPECT_EQ(f.network->RefCount(), 1);
}

TEST(PrefetchInputStreamTest, CastsToItselfAndComposable) {
    Fixture<ScriptedStream> f;
    EXPECT_EQ(CastTo<PrefetchInputStream>(f.input.Get()), f.input.Get());
    EXPECT_NE(CastTo<ComposableStream>(f.input.Get()), nullptr);
}

TEST(PrefetchInputStreamTest, ReadsTheNetworkInsideANetworkBracket) {
    RecordingProfiler profiler;
    Fixture<ScriptedStream> f("hello");
    EXPECT_EQ(f.ReadText(16), "hello");
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 5"}));
    EXPECT_EQ(f.ReadText(16), "");
    EXPECT_EQ(f.input->ReadState(), kStreamEnd);
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 0"}));
}

TEST(PrefetchInputStreamTest, AFailedReadIsBracketedAgainAndKeepsItsCause) {
    RecordingProfiler profiler;
    Fixture<ScriptedStream> f;
    f.network->endError = ERROR_CONNECTION_INVALID;
    char buffer[8];
    EXPECT_EQ(f.input->Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_INVALID);
    EXPECT_EQ(f.input->ReadState(), kStreamError);
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 0", "enter 4", "leave 0"}));
}

TEST(PrefetchInputStreamTest, AReplayIsReadThenTheSameReadGoesOnOnTheNetwork) {
    RecordingProfiler profiler;
    Fixture<ScriptedStream> f("* network\r\n");
    const std::string text = "* replayed\r\n";
    StreamPtr replay = Replay(text);
    ASSERT_EQ(f.input->SetStream(replay.Get()), 0);
    EXPECT_EQ(replay->RefCount(), 2);
    EXPECT_TRUE(f.input->IsReplaying());
    EXPECT_EQ(f.input->GetStream(), replay.Get());

    EXPECT_EQ(f.ReadText(4), "* re");
    EXPECT_EQ(f.ReadText(64), "played\r\n");
    EXPECT_EQ(profiler.Take(), (Events{"enter 2", "leave 4", "enter 2", "leave 8"}));
    EXPECT_EQ(f.network->readCalls, 0);

    // The replay has ended: the read that finds it so goes back to the network and reads there.
    EXPECT_EQ(f.ReadText(64), "* network\r\n");
    EXPECT_EQ(profiler.Take(), (Events{"enter 2", "leave 0", "enter 0", "leave 11"}));
    EXPECT_FALSE(f.input->IsReplaying());
    EXPECT_EQ(replay->RefCount(), 1);
}

TEST(PrefetchInputStreamTest, AskingForNothingKeepsTheReplay) {
    Fixture<ScriptedStream> f("network");
    const std::string text = "replayed";
    StreamPtr replay = Replay(text);
    f.input->SetStream(replay.Get());
    char buffer[4];
    EXPECT_EQ(f.input->Read(buffer, 0), 0);
    EXPECT_TRUE(f.input->IsReplaying());
    EXPECT_EQ(f.ReadText(64), "replayed");
}

TEST(PrefetchInputStreamTest, AnEndedReplayAnswersTheNetworkState) {
    Fixture<ScriptedStream> f;
    const std::string text = "abc";
    StreamPtr replay = Replay(text);
    f.input->SetStream(replay.Get());
    EXPECT_EQ(f.ReadText(3), "abc");
    ASSERT_TRUE(f.input->IsReplaying());
    ASSERT_EQ(replay->ReadState(), kStreamEnd);
    f.network->readState = kStreamTimedOut;
    EXPECT_EQ(f.input->ReadState(), kStreamTimedOut);
    f.network->readState = kStreamOk;
    EXPECT_EQ(f.input->ReadState(), kStreamOk);
}

TEST(PrefetchInputStreamTest, SetStreamAndBackToNetworkCountReferences) {
    Fixture<ScriptedStream> f;
    const std::string text = "abc";
    StreamPtr first = Replay(text);
    StreamPtr second = Replay(text);
    SetLastError(0);
    EXPECT_EQ(f.input->SetStream(nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(f.input->SetStream(first.Get()), 0);
    EXPECT_EQ(f.input->SetStream(first.Get()), 0);
    EXPECT_EQ(first->RefCount(), 2);
    EXPECT_EQ(f.input->SetStream(second.Get()), 0);
    EXPECT_EQ(first->RefCount(), 1);
    EXPECT_EQ(second->RefCount(), 2);
    f.input->BackToNetwork();
    EXPECT_EQ(second->RefCount(), 1);
    EXPECT_FALSE(f.input->IsReplaying());
    EXPECT_EQ(f.network->RefCount(), 3);
    f.input->BackToNetwork();
    EXPECT_EQ(f.network->RefCount(), 3);
}

TEST(PrefetchInputStreamTest, WritingFailsAndQueriesGoToTheCurrentInput) {
    Fixture<ScriptedStream> f("0123456789");
    f.network->readChunk = 4;
    f.network->name = "net";
    PrefetchInputStream& input = *f.input;

    struct Failing {
        const char* what;
        std::int64_t result;
    };
    const Failing failing[] = {
        {"Write", input.Write("x", 1)},
        {"Flush", input.Flush()},
        {"WriteAvailable", input.WriteAvailable()},
        {"Seek", input.Seek(0, kSeekBegin)},
        {"Truncate", input.Truncate(0)},
        {"GetWriteTimeout", input.GetWriteTimeout()},
        {"SetWriteTimeout", input.SetWriteTimeout(5)},
    };
    for (const Failing& c : failing) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
    }
    SetLastError(0);
    EXPECT_EQ(input.Write("x", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(input.BytesWritten(false), 0);
    EXPECT_EQ(input.WriteState(), kStreamError);
    EXPECT_EQ(f.network->writeCalls, 0);

    EXPECT_EQ(input.ReadAvailable(), 4);
    EXPECT_EQ(input.Size(), 10);
    EXPECT_STREQ(input.GetName(nullptr, 0), "net");
    EXPECT_EQ(f.ReadText(8), "0123");
    EXPECT_EQ(input.BytesRead(true), 4);
    EXPECT_EQ(input.BytesRead(false), 0);

    const std::string text = "replayed";
    StreamPtr replay = Replay(text);
    input.SetStream(replay.Get());
    EXPECT_EQ(input.ReadAvailable(), 8);
    EXPECT_EQ(input.Size(), 8);
}

TEST(PrefetchInputStreamTest, TheNetworkTimeoutIsCappedAtOneSlice) {
    struct Case {
        std::int32_t set;
        std::int32_t network;
    };
    const Case cases[] = {{500, 500}, {1000, 1000}, {1001, 1000}, {900000, 1000}, {-1, -1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        Fixture<ScriptedStream> f;
        EXPECT_EQ(f.input->GetReadTimeout(), -1);
        EXPECT_EQ(f.input->SetReadTimeout(c.set), 0);
        EXPECT_EQ(f.input->GetReadTimeout(), c.set);
        EXPECT_EQ(f.network->readTimeout, c.network);
    }
}

TEST(PrefetchInputStreamTest, ATimeoutTheNetworkRefusesIsNotStored) {
    char block[4] = {};
    auto* network = new MemoryStream(block, sizeof block);  // has no time-outs
    StreamPtr networkRef(network);
    StreamPtr input(new PrefetchInputStream(network));
    EXPECT_EQ(input->SetReadTimeout(5000), -1);
    EXPECT_EQ(input->GetReadTimeout(), -1);
}

// The time-out is waited for in one-second slices: a network that times out every time is read
// once per slice, and the read fails with the time-out once the whole time is used up. The reads
// here stay below the ten slices after which the dialog would show.
TEST(PrefetchInputStreamTest, ALongTimeoutIsWaitedForInSlices) {
    struct Case {
        std::int32_t timeout;
        int reads;
    };
    const Case cases[] = {{-1, 1}, {500, 1}, {1000, 1}, {1001, 2}, {2500, 3}, {5000, 5}, {10000, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        RecordingProfiler profiler;
        Fixture<TimingOutNetwork> f(1 << 30);
        EXPECT_GE(f.input->SetReadTimeout(c.timeout), 0);
        char buffer[8];
        SetLastError(0);
        EXPECT_EQ(f.input->Read(buffer, sizeof buffer), -1);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_EQ(f.input->ReadState(), kStreamTimedOut);
        EXPECT_EQ(f.network->readCalls, c.reads);
        // One bracket for the whole wait, however many slices it took.
        EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 0", "enter 4", "leave 0"}));
    }
}

TEST(PrefetchInputStreamTest, DataAfterSomeEmptySlicesIsReturned) {
    RecordingProfiler profiler;
    Fixture<TimingOutNetwork> f(3, "* OK\r\n");
    EXPECT_GE(f.input->SetReadTimeout(900000), 0);
    EXPECT_EQ(f.ReadText(64), "* OK\r\n");
    EXPECT_EQ(f.network->readCalls, 4);
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 6"}));
}

TEST(PrefetchInputStreamTest, AFailureOtherThanATimeoutEndsTheWaitAtOnce) {
    Fixture<TimingOutNetwork> f(2);
    f.network->endError = ERROR_CONNECTION_INVALID;
    EXPECT_GE(f.input->SetReadTimeout(900000), 0);
    char buffer[8];
    EXPECT_EQ(f.input->Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_INVALID);
    EXPECT_EQ(f.network->readCalls, 3);
}

TEST(PrefetchInputStreamTest, TheEndOfTheNetworkEndsTheWait) {
    Fixture<TimingOutNetwork> f(2);
    EXPECT_GE(f.input->SetReadTimeout(900000), 0);
    EXPECT_EQ(f.ReadText(8), "");
    EXPECT_EQ(f.input->ReadState(), kStreamEnd);
    EXPECT_EQ(f.network->readCalls, 3);
}

// A replay is read at once, never in slices, whatever the time-out.
TEST(PrefetchInputStreamTest, AReplayIsNotSliced) {
    Fixture<TimingOutNetwork> f(1 << 30);
    EXPECT_GE(f.input->SetReadTimeout(900000), 0);
    const std::string text = "replayed";
    StreamPtr replay = Replay(text);
    f.input->SetStream(replay.Get());
    EXPECT_EQ(f.ReadText(64), "replayed");
    EXPECT_EQ(f.network->readCalls, 0);
}

// An exchange whose first time-out window brings no more than a trickle ends there: bytes coming
// one a second (with line ends or without) do not stretch it. The deadline fails one read with the
// time-out, then is spent: later reads wait read by read again.
TEST(PrefetchInputStreamTest, AnExchangeEndsAfterItsTimeOutHoweverSlowlyBytesCome) {
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"no line ends", std::string(20, 'x')},
        {"whole lines", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t now = 0;
        Fixture<testing::TricklingNetwork> f(c.input, &now, 1000);
        f.input->SetClock([&now] { return now; });
        ASSERT_EQ(f.input->SetReadTimeout(5000), 0);
        f.input->StartExchange();
        char byte;
        for (int k = 0; k < 5; ++k) {
            ASSERT_EQ(f.input->Read(&byte, 1), 1) << k;
        }
        SetLastError(0);
        EXPECT_EQ(f.input->Read(&byte, 1), -1);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_EQ(f.input->ReadState(), kStreamTimedOut);
        EXPECT_EQ(f.network->reads, 5);  // failed without asking the network
        EXPECT_EQ(f.input->Read(&byte, 1), 1);
        EXPECT_EQ(f.input->ReadState(), kStreamOk);
    }
}

// Progress, not length, bounds an exchange: a window of the time-out that brings more than
// kProgressFloor bytes starts the next one, so a steady transfer far longer than the time-out is
// read to its end; a window that brings the floor or less ends it, however long it ran before.
TEST(PrefetchInputStreamTest, AnExchangeGoesOnWhileEachWindowBringsMoreThanAFloor) {
    constexpr std::int64_t kFloor = PrefetchInputStream::kProgressFloor;
    const struct {
        const char* name;
        std::int32_t chunk;             // bytes per read
        std::int64_t stepMs;            // the clock's advance per read
        std::size_t total;              // bytes the network holds
        std::size_t trickleAfter;       // from here on one byte a read (0: never)
        std::size_t readBeforeFailure;  // bytes read before the failure; `total` when none
    } cases[] = {
        // 2 KB/s for 60 s under a 5 s time-out: twelve windows, each with 10 KB.
        {"a steady transfer twelve windows long", 200, 100, 120000, 0, 120000},
        {"one byte over the floor each window", static_cast<std::int32_t>(kFloor + 1), 5000,
         10 * static_cast<std::size_t>(kFloor + 1), 0, 10 * static_cast<std::size_t>(kFloor + 1)},
        {"the floor each window", static_cast<std::int32_t>(kFloor), 5000,
         10 * static_cast<std::size_t>(kFloor), 0, static_cast<std::size_t>(kFloor)},
        // Ten windows of progress, then two bytes in the next one: that window ends the exchange.
        {"a transfer that stalls to a trickle", 2048, 2500, 20 * 2048 + 40, 20 * 2048, 20 * 2048 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t now = 0;
        Fixture<testing::TricklingNetwork> f(std::string(c.total, 'x'), &now, c.stepMs);
        f.network->readChunk = c.chunk;
        std::size_t read = 0;
        f.network->beforeRead = [&](int) {
            if (c.trickleAfter != 0 && read >= c.trickleAfter) {
                f.network->readChunk = 1;
            }
        };
        f.input->SetClock([&now] { return now; });
        ASSERT_EQ(f.input->SetReadTimeout(5000), 0);
        f.input->StartExchange();
        char buffer[4096];
        std::int32_t got = 0;
        while ((got = f.input->Read(buffer, sizeof buffer)) > 0) {
            read += static_cast<std::size_t>(got);
        }
        EXPECT_EQ(read, c.readBeforeFailure);
        if (c.readBeforeFailure < c.total) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(f.input->ReadState(), kStreamTimedOut);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(f.input->ReadState(), kStreamEnd);
        }
    }
}

// Without an exchange, or once it ended, only each read's own time-out bounds the wait; a new
// exchange counts from its own start.
TEST(PrefetchInputStreamTest, OnlyAnExchangeHasADeadline) {
    std::int64_t now = 0;
    Fixture<testing::TricklingNetwork> f(std::string(40, 'x'), &now, 1000);
    f.input->SetClock([&now] { return now; });
    ASSERT_EQ(f.input->SetReadTimeout(5000), 0);
    char byte;
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(f.input->Read(&byte, 1), 1) << k;
    }
    f.input->StartExchange();
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(f.input->Read(&byte, 1), 1) << k;
    }
    f.input->EndExchange();
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(f.input->Read(&byte, 1), 1) << k;
    }
    f.input->StartExchange();
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(f.input->Read(&byte, 1), 1) << k;
    }
    EXPECT_EQ(f.input->Read(&byte, 1), -1);
}

}  // namespace
}  // namespace sorvan
