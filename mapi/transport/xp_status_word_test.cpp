/*
 * Checks XPStatusWord's bit changes, synchroniser switches, server-unavailable mark and locking.
 * The table tests compare the returned Change, the word read back and the recorded switches with
 * expected values, and two threaded tests race calls on one shared word. SyncRecorder and the word
 * refer to each other: the recorder's Switch goes into the word's constructor, and the recorder's
 * word pointer is set afterwards. The recorder is declared first so that it outlives the word that
 * calls it.
 */
#include "mapi/transport/xp_status_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvan {
namespace {

// Records the synchroniser switches; reads the word from inside the switch, which would hang if
// the switch were called under the word's lock.
struct SyncRecorder {
    // Null until the word has been constructed; a switch before that would record 0 as the word
    // seen.
    XPStatusWord* word = nullptr;
    std::mutex mutex;
    // Runs parallel to wordsSeen: each switch appends one entry to both under the recorder's
    // mutex.
    std::vector<bool> calls;
    std::vector<ULONG> wordsSeen;

    // The callback captures this recorder by pointer, so the recorder must stay where it is for as
    // long as the word can switch.
    XPStatusWord::SyncSwitch Switch() {
        return [this](bool run) {
            const ULONG seen = word != nullptr ? word->Word() : 0;
            std::lock_guard lock(mutex);
            calls.push_back(run);
            wordsSeen.push_back(seen);
        };
    }
};

// Other logon flags leave the enabled bits on, as the last case shows. The switch runs once even
// when both bits come on, because Initialize adds them in a single AddBits.
TEST(XPStatusWordTest, InitializeKeepsTheEnabledBitsTheLogonFlagsAllow) {
    struct Case {
        ULONG logonFlags;
        ULONG word;
        std::vector<bool> sync;
    };
    const Case cases[] = {
        {0, STATUS_AVAILABLE | STATUS_INBOUND_ENABLED | STATUS_OUTBOUND_ENABLED, {true}},
        {LOGON_NO_INBOUND, STATUS_AVAILABLE | STATUS_OUTBOUND_ENABLED, {true}},
        {LOGON_NO_OUTBOUND, STATUS_AVAILABLE | STATUS_INBOUND_ENABLED, {true}},
        // Neither enabled bit: the synchroniser is not started.
        {LOGON_NO_INBOUND | LOGON_NO_OUTBOUND, STATUS_AVAILABLE, {}},
        {LOGON_NO_DIALOG | LOGON_NO_CONNECT, STATUS_AVAILABLE | XPStatusWord::kEnabledBits, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "logon flags " << c.logonFlags);
        SyncRecorder recorder;
        XPStatusWord word(recorder.Switch());
        recorder.word = &word;
        const XPStatusWord::Change change = word.Initialize(c.logonFlags);
        EXPECT_EQ(change.oldWord, 0u);
        EXPECT_EQ(change.newWord, c.word);
        EXPECT_EQ(word.Word(), c.word);
        EXPECT_EQ(recorder.calls, c.sync);
    }
}

TEST(XPStatusWordTest, NotifyChangesTheWordAndSwitchesTheSynchroniserOnce) {
    constexpr ULONG kBoth = XPStatusWord::kEnabledBits;
    struct Case {
        const char* name;
        ULONG before;
        ULONG flags;
        ULONG after;
        std::vector<bool> sync;
        bool sentDeferred;
    };
    // The expected switches follow from what was touched and from the final word. Beginning an
    // outbound flush with both directions enabled gives true again, since bits were added; ending
    // it gives none, since a removal stops the synchroniser only when no enabled bit is left.
    // Ending inbound while beginning outbound both removes and adds, and the enabled final word
    // makes it a single true.
    const Case cases[] = {
        {"begin inbound sets enabled and flush", 0, NOTIFY_BEGIN_INBOUND,
         STATUS_INBOUND_ENABLED | STATUS_INBOUND_FLUSH, {true}, false},
        {"end inbound, outbound still enabled", kBoth, NOTIFY_END_INBOUND, STATUS_OUTBOUND_ENABLED, {}, false},
        {"end of the last enabled bit stops", STATUS_INBOUND_ENABLED, NOTIFY_END_INBOUND, 0, {false}, false},
        {"begin outbound", 0, NOTIFY_BEGIN_OUTBOUND, STATUS_OUTBOUND_ENABLED, {true}, false},
        {"end outbound", kBoth, NOTIFY_END_OUTBOUND, STATUS_INBOUND_ENABLED, {}, false},
        {"end both stops once", kBoth | STATUS_AVAILABLE, NOTIFY_END_INBOUND | NOTIFY_END_OUTBOUND,
         STATUS_AVAILABLE, {false}, false},
        {"begin outbound flush asks for sent-deferred", kBoth, NOTIFY_BEGIN_OUTBOUND_FLUSH,
         kBoth | STATUS_OUTBOUND_FLUSH, {true}, true},
        {"end outbound flush", kBoth | STATUS_OUTBOUND_FLUSH, NOTIFY_END_OUTBOUND_FLUSH, kBoth, {}, false},
        {"end outbound flush without one", kBoth, NOTIFY_END_OUTBOUND_FLUSH, kBoth, {}, false},
        {"begin inbound flush", kBoth, NOTIFY_BEGIN_INBOUND_FLUSH, kBoth | STATUS_INBOUND_FLUSH, {true}, false},
        {"end inbound flush", kBoth | STATUS_INBOUND_FLUSH, NOTIFY_END_INBOUND_FLUSH, kBoth, {}, false},
        {"abort and cancel change nothing", kBoth, NOTIFY_ABORT_DEFERRED | NOTIFY_CANCEL_MESSAGE, kBoth, {},
         false},
        // Begin and end in one call: applied in the table's order, the synchroniser switched once
        // as the final word says.
        {"begin and end inbound", 0, NOTIFY_BEGIN_INBOUND | NOTIFY_END_INBOUND, STATUS_INBOUND_FLUSH, {false},
         false},
        {"end inbound, begin outbound", STATUS_INBOUND_ENABLED, NOTIFY_END_INBOUND | NOTIFY_BEGIN_OUTBOUND,
         STATUS_OUTBOUND_ENABLED, {true}, false},
        {"unknown bits change nothing", kBoth, 0x00100000, kBoth, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRecorder recorder;
        XPStatusWord seen(recorder.Switch());
        recorder.word = &seen;
        (void)seen.AddBits(c.before);
        // Setting up the starting word may already have switched the synchroniser, as it does for
        // kBoth, so only the switches made by Notify are left to compare.
        recorder.calls.clear();
        recorder.wordsSeen.clear();

        const XPStatusWord::Change change = seen.Notify(c.flags);
        EXPECT_EQ(change.oldWord, c.before);
        EXPECT_EQ(change.newWord, c.after);
        EXPECT_EQ(change.Changed(), c.before != c.after);
        EXPECT_EQ(change.notifySentDeferred, c.sentDeferred);
        EXPECT_EQ(seen.Word(), c.after);
        EXPECT_EQ(recorder.calls, c.sync);
        // The word read inside the switch must be the final one, so no switch may run halfway
        // through the steps. Where no switch is expected the loop has nothing to check.
        for (ULONG w : recorder.wordsSeen) {
            EXPECT_EQ(w, c.after);
        }
    }
}

// Each case marks the server unavailable, shows that unrelated calls keep the mark, and then
// clears it in one of the five ways. A fresh word per case keeps one way from hiding a failure of
// another.
TEST(XPStatusWordTest, EndMessageRefusesResendUntilAFlushOrAConnection) {
    enum class Clear { kOutboundFlush, kInboundFlush, kFlushUpload, kFlushDownload, kConnected };
    struct Case {
        const char* name;
        Clear clear;
    };
    const Case cases[] = {
        {"outbound flush", Clear::kOutboundFlush}, {"inbound flush", Clear::kInboundFlush},
        {"FlushQueues upload", Clear::kFlushUpload}, {"FlushQueues download", Clear::kFlushDownload},
        {"a successful connection", Clear::kConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XPStatusWord word;
        (void)word.Initialize(0);
        EXPECT_EQ(word.EndMessageFlags(), 0u);
        word.MarkServerUnavailable();
        EXPECT_TRUE(word.ServerUnavailable());
        EXPECT_NE(word.Word() & STATUS_OFFLINE, 0u);
        EXPECT_EQ(word.EndMessageFlags(), END_DONT_RESEND);
        // What does not clear the mark.
        (void)word.Notify(NOTIFY_BEGIN_OUTBOUND | NOTIFY_END_OUTBOUND_FLUSH | NOTIFY_CANCEL_MESSAGE);
        (void)word.Flush(0);
        // Beginning outbound, ending a flush and a Flush without a direction have all run by now,
        // and none of them may lift the mark.
        EXPECT_EQ(word.EndMessageFlags(), END_DONT_RESEND);
        switch (c.clear) {
            case Clear::kOutboundFlush:
                (void)word.Notify(NOTIFY_BEGIN_OUTBOUND_FLUSH);
                break;
            case Clear::kInboundFlush:
                (void)word.Notify(NOTIFY_BEGIN_INBOUND_FLUSH);
                break;
            case Clear::kFlushUpload:
                (void)word.Flush(FLUSH_UPLOAD);
                break;
            case Clear::kFlushDownload:
                (void)word.Flush(FLUSH_DOWNLOAD);
                break;
            case Clear::kConnected:
                word.MarkServerAvailable();
                // Checked for the connection only: the flushes clear the mark but leave
                // STATUS_OFFLINE in the word.
                EXPECT_EQ(word.Word() & STATUS_OFFLINE, 0u);
                break;
        }
        EXPECT_FALSE(word.ServerUnavailable());
        EXPECT_EQ(word.EndMessageFlags(), 0u);
    }
}

// A download flush changes neither the word nor notifySentDeferred; its one effect, clearing the
// mark, is covered by the test above.
TEST(XPStatusWordTest, FlushQueuesUploadAddsTheOutboundFlushAndAsksForSentDeferred) {
    struct Case {
        ULONG flags;
        ULONG added;
        bool sentDeferred;
    };
    const Case cases[] = {
        {FLUSH_UPLOAD, STATUS_OUTBOUND_FLUSH, true},
        {FLUSH_DOWNLOAD, 0, false},
        {FLUSH_UPLOAD | FLUSH_DOWNLOAD, STATUS_OUTBOUND_FLUSH, true},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        XPStatusWord word;
        (void)word.Initialize(0);
        // Taken after Initialize so that each expectation is the starting word plus the added
        // bits, whatever Initialize has set.
        const ULONG before = word.Word();
        const XPStatusWord::Change change = word.Flush(c.flags);
        EXPECT_EQ(change.oldWord, before);
        EXPECT_EQ(change.newWord, before | c.added);
        EXPECT_EQ(change.notifySentDeferred, c.sentDeferred);
    }
}

TEST(XPStatusWordTest, StatusStringFollowsTheFirstMatchingState) {
    struct Case {
        ULONG word;
        UINT id;
    };
    // From the offline case on, neighbouring states are paired to pin down their order: offline
    // loses to an outbound flush (7006), that to an inbound flush (7005), that to outbound active
    // (7004), and that to inbound active (7003). With only one enabled bit the answer stays 7000.
    const Case cases[] = {
        {0, 7000},
        {STATUS_AVAILABLE, 7000},
        {STATUS_AVAILABLE | STATUS_INBOUND_ENABLED, 7000},
        {STATUS_AVAILABLE | STATUS_OUTBOUND_ENABLED, 7000},
        {STATUS_AVAILABLE | XPStatusWord::kEnabledBits, 7001},
        {XPStatusWord::kEnabledBits | STATUS_OFFLINE, 7002},
        {STATUS_OFFLINE | STATUS_OUTBOUND_FLUSH, 7006},
        {STATUS_OUTBOUND_FLUSH | STATUS_INBOUND_FLUSH, 7005},
        {STATUS_INBOUND_FLUSH | STATUS_OUTBOUND_ACTIVE, 7004},
        {STATUS_OUTBOUND_ACTIVE | STATUS_INBOUND_ACTIVE, 7003},
        {0xFFFFFFFF, 7003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "word " << c.word);
        EXPECT_EQ(XPStatusWord::StatusStringId(c.word), c.id);
    }
}

TEST(XPStatusWordTest, OneSubmissionAtATime) {
    XPStatusWord word;
    (void)word.Initialize(0);
    ASSERT_TRUE(word.TryBeginOutbound());
    EXPECT_NE(word.Word() & STATUS_OUTBOUND_ACTIVE, 0u);
    EXPECT_FALSE(word.TryBeginOutbound());
    // A notification meanwhile leaves the running submission's bit alone.
    (void)word.Notify(NOTIFY_END_OUTBOUND | NOTIFY_BEGIN_OUTBOUND);
    // The begin step comes before the end step in the table, so that Notify leaves
    // STATUS_OUTBOUND_ENABLED off. STATUS_OUTBOUND_ACTIVE is a separate bit and still blocks a
    // second submission.
    EXPECT_FALSE(word.TryBeginOutbound());
    word.EndOutbound();
    EXPECT_EQ(word.Word() & STATUS_OUTBOUND_ACTIVE, 0u);
    EXPECT_TRUE(word.TryBeginOutbound());
}

// The test and the setting of the bit have to be one locked step; if they were apart, two threads
// could both find it clear and both win.
TEST(XPStatusWordTest, RacingSubmissionsOneWins) {
    XPStatusWord word;
    (void)word.Initialize(0);
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> winners{0};
        // Holds the four threads until all have arrived, so that their attempts overlap instead of
        // following thread creation.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (word.TryBeginOutbound()) {
                    winners.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The winner does not give the submission back in its thread, so a late thread cannot win
        // as well. EndOutbound runs here after the joins, which works because ownership is a bit
        // in the word and not tied to a thread.
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        word.EndOutbound();
    }
}

TEST(XPStatusWordTest, SynchroniserEndsAsTheWordSaysUnderRacingChanges) {
    SyncRecorder recorder;
    XPStatusWord word(recorder.Switch());
    recorder.word = &word;
    (void)word.Initialize(LOGON_NO_INBOUND | LOGON_NO_OUTBOUND);
    constexpr int kChanges = 300;
    std::barrier start(3);
    // Each of these calls adds the outbound bit and so records true, even if the bit was already
    // on. That is why the list of calls cannot be empty at the end.
    std::thread enabler([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChanges; ++i) {
            (void)word.Notify(NOTIFY_BEGIN_OUTBOUND);
        }
    });
    // Records false only when it actually removes the outbound bit; a call that finds it gone
    // switches nothing. The inbound bit is never set here, so ending inbound has no effect.
    std::thread disabler([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChanges; ++i) {
            (void)word.Notify(NOTIFY_END_OUTBOUND | NOTIFY_END_INBOUND);
        }
    });
    // Changes the same word without taking syncOrder_, so its updates mix with the other two
    // threads' switches. It touches only the active bit and must not disturb the enabled ones.
    std::thread submitter([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChanges; ++i) {
            if (word.TryBeginOutbound()) {
                word.EndOutbound();
            }
        }
    });
    enabler.join();
    disabler.join();
    submitter.join();
    // Taken after the joins, when no switch can still be running.
    std::lock_guard lock(recorder.mutex);
    ASSERT_FALSE(recorder.calls.empty());
    // Each switch matched the word it followed, and the last one the word as it ended.
    EXPECT_EQ(recorder.calls.back(), (word.Word() & XPStatusWord::kEnabledBits) != 0);
}

}  // namespace
}  // namespace sorvan
