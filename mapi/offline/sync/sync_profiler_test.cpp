// The sync profiler on a stepped clock: ids and the name limit, nesting past eight levels, idle
// time, paths under two parents, the dump's timing and its lines read back from the log, an
// unbalanced Leave, and a walk from another thread while the job's thread brackets.
#include "mapi/offline/sync/sync_profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/testing/stepped_clock.h"

namespace sorvan {
namespace {

using testing::ScopedLogCapture;
using testing::SteppedClock;

// Every visit as "depth key count micros bytes".
class RecordingReader final : public SyncProfilerReader {
public:
    // The defaulted == compares all five fields, so a test can state a whole walk as one expected
    // vector.
    struct Seen {
        int depth;
        std::uint64_t key;
        std::int32_t count;
        std::uint64_t microseconds;
        std::uint64_t bytes;
        bool operator==(const Seen&) const = default;
    };
    void Visit(SyncProfiler*, int depth, std::uint64_t key, std::int32_t count, std::uint64_t microseconds,
               std::uint64_t bytes) override {
        visits.push_back({depth, key, count, microseconds, bytes});
    }
    std::vector<Seen> visits;
};

// Drops the level of each line; a test that cares about it reads capture.Lines() itself.
std::vector<std::string> Texts(const ScopedLogCapture& capture) {
    std::vector<std::string> texts;
    for (const auto& line : capture.Lines()) {
        texts.push_back(line.text);
    }
    return texts;
}

// The part may match anywhere in a line, so the spaces inside it check column widths, not where
// the line begins.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(SyncProfilerTest, NamesAndTheIdLimit) {
    SteppedClock clock;
    SyncProfiler profiler;
    profiler.Reset();
    EXPECT_EQ(profiler.CounterIdLimit(), 1);
    for (int i = 1; i <= 255; ++i) {
        ASSERT_EQ(profiler.RegisterCounter(("n" + std::to_string(i)).c_str()), i);
    }
    EXPECT_EQ(profiler.RegisterCounter("the 256th"), 0);  // counted as idle
    // The refused name takes no place: 255 names + 1.
    EXPECT_EQ(profiler.CounterIdLimit(), 256);
    const std::map<int, std::string> names = {
        {0, "idle"}, {1, "n1"}, {255, "n255"}, {256, "unknown"}, {-1, "unknown"}};
    for (const auto& [id, name] : names) {
        EXPECT_EQ(profiler.CounterName(id), name) << id;
    }
    // A bracket of the 256th name at the top is the root's: one more idle period.
    profiler.Enter(0);
    clock.AdvanceMicros(5);
    profiler.Leave(0);
    RecordingReader reader;
    profiler.Walk(&reader);
    // The path of id 0 at the top is key 0, the root's own key, so no second record appears.
    ASSERT_EQ(reader.visits.size(), 1u);
    EXPECT_EQ(reader.visits[0].count, 1);
    EXPECT_EQ(reader.visits[0].microseconds, 5u);  // the bracket's own time, on the root
    // Reset drops the names too, so an id from before it means nothing until a name is registered
    // again.
    profiler.Reset();
    EXPECT_EQ(profiler.CounterName(1), "unknown");
}

// The clock runs 10 µs after each Enter and 1 µs after each Leave: the ninth bracket is open from
// 80 to 90, the eighth from 70 to 91, the first from 0 to 98. A 64-bit key has no byte for a ninth
// level, so that bracket gets no record of its own, but its Leave must still pair with its Enter
// or the outer levels would close one too early.
TEST(SyncProfilerTest, NineDeepBracketsKeepEightLevels) {
    SteppedClock clock;
    SyncProfiler profiler;
    profiler.Reset();
    for (int i = 1; i <= 9; ++i) {
        profiler.RegisterCounter(("level" + std::to_string(i)).c_str());
    }
    for (int i = 1; i <= 9; ++i) {
        profiler.Enter(i);
        clock.AdvanceMicros(10);
    }
    for (int i = 9; i >= 1; --i) {
        // The byte count equals the level, so bytes booked on the wrong level would show: the
        // eighth must end with 8, not 8 + 9.
        profiler.Leave(static_cast<std::uint64_t>(i));
        clock.AdvanceMicros(1);
    }
    EXPECT_EQ(profiler.Depth(), 0);
    RecordingReader reader;
    profiler.Walk(&reader);
    ASSERT_EQ(reader.visits.size(), 9u);  // the root and eight levels
    std::uint64_t key = 0;
    for (int depth = 1; depth <= 8; ++depth) {
        // Builds the expected path level by level: 0x01, 0x0102, 0x010203 and so on.
        key = (key << 8) | static_cast<std::uint64_t>(depth);
        EXPECT_EQ(reader.visits[depth].depth, depth);
        EXPECT_EQ(reader.visits[depth].key, key);
        EXPECT_EQ(reader.visits[depth].count, 1);
        EXPECT_EQ(reader.visits[depth].bytes, static_cast<std::uint64_t>(depth));
    }
    // The eighth level holds the ninth's 10 µs and its own 10, and the 1 µs after the ninth left.
    EXPECT_EQ(reader.visits[8].microseconds, 21u);
    // Nine steps of 10 µs and the eight steps of 1 µs before its own Leave; the last 1 µs falls
    // outside the bracket.
    EXPECT_EQ(reader.visits[1].microseconds, 90u + 8u);
}

TEST(SyncProfilerTest, IdleTimeAndPathsUnderTwoParents) {
    SteppedClock clock;
    SyncProfiler profiler;
    profiler.Reset();
    const int a = profiler.RegisterCounter("a");
    const int b = profiler.RegisterCounter("b");
    // The log reader is given no ids by this test, so the totals checked at the end depend on
    // these two names.
    const int read = profiler.RegisterCounter("socketRead");
    const int lock = profiler.RegisterCounter("msgStoreLock");
    clock.AdvanceMicros(100);  // idle
    profiler.Enter(a);
    profiler.Enter(read);
    clock.AdvanceMicros(7);
    profiler.Leave(40);
    profiler.Leave(0);
    profiler.Enter(b);  // the clock did not move: no idle period
    profiler.Enter(read);
    clock.AdvanceMicros(3);
    profiler.Leave(2);
    profiler.Enter(lock);
    clock.AdvanceMicros(4);
    profiler.Leave(0);
    profiler.Leave(0);
    RecordingReader reader;
    profiler.Walk(&reader);
    using V = RecordingReader::Seen;
    // The parent sits one byte above the child: socketRead (id 3) is 0x0103 under a and 0x0203
    // under b, hence two records for one counter.
    const auto k = [](int parent, int child) { return (static_cast<std::uint64_t>(parent) << 8) | child; };
    // Time includes the nested brackets but bytes do not: b's 7 µs are the 3 of its read and the 4
    // of its lock, while its bytes stay 0 although the read moved 2.
    const std::vector<V> expected = {
        {0, 0, 1, 100, 0},         {1, static_cast<std::uint64_t>(a), 1, 7, 0},
        {2, k(a, read), 1, 7, 40}, {1, static_cast<std::uint64_t>(b), 1, 7, 0},
        {2, k(b, read), 1, 3, 2},  {2, k(b, lock), 1, 4, 0},
    };
    EXPECT_EQ(reader.visits, expected);

    LogSyncProfileReader totals;
    profiler.Walk(&totals);
    EXPECT_EQ(totals.idle, 100u);
    // Only the first level is summed, 7 + 7; adding the nested records would count their time
    // twice.
    EXPECT_EQ(totals.running, 14u);
    EXPECT_EQ(totals.sockets[LogSyncProfileReader::kSocketRead].count, 2);
    // 40 under a and 2 under b: the total gathers the counter from both parents.
    EXPECT_EQ(totals.sockets[LogSyncProfileReader::kSocketRead].bytes, 42u);
    EXPECT_EQ(totals.sockets[LogSyncProfileReader::kSocketRead].microseconds, 10u);
    EXPECT_EQ(totals.storeLock.microseconds, 4u);
}

TEST(SyncProfilerTest, DumpsAtThreeHundredSecondsAfterARoundAndWhenTheClockGoesBack) {
    SteppedClock clock;
    ScopedLogCapture capture;
    SyncProfiler profiler;
    profiler.Reset();
    const int execute = profiler.RegisterCounter("execute");
    const int read = profiler.RegisterCounter("socketRead");
    // The inner Leave leaves one bracket open, so a dump can come only from the outer one.
    const auto bracket = [&](std::int64_t micros) {
        profiler.Enter(execute);
        profiler.Enter(read);
        clock.AdvanceMicros(micros);
        profiler.Leave(1000);
        profiler.Leave(0);
    };
    // Counts header lines since the capture began, so the numbers in the table below are
    // cumulative.
    const auto dumps = [&] {
        int n = 0;
        for (const auto& text : Texts(capture)) {
            n += text.find("ProfilingData") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // The brackets close 11, 292, 301, 307 and 309 s after the reset. 301 is due, 307 is only 6 s
    // past that dump, and 309 dumps because the round ended. The dump after the clock went back
    // starts the interval anew: the next closings are 299 and 301 s later, and just the second is
    // due.
    struct Step {
        const char* label;
        std::int64_t advanceSeconds;
        bool roundEnded;
        int dumpsAfter;
    };
    // Each bracket takes one second.
    const Step steps[] = {
        {"within 300 s of the reset", 10, false, 0},
        {"still within", 280, false, 0},
        {"300 s after the reset", 8, false, 1},
        {"a second closing soon after", 5, false, 1},
        {"a round ended", 1, true, 2},
        {"the clock went back", -3600, false, 3},
        {"299 s after that dump", 298, false, 3},
        {"301 s after it", 1, false, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        clock.AdvanceSeconds(step.advanceSeconds);
        if (step.roundEnded) {
            // Must come before the bracket, because the decision to dump is taken when the bracket
            // closes.
            profiler.SetLastDump(0);
        }
        bracket(1000000);
        EXPECT_EQ(dumps(), step.dumpsAfter);
    }
    // The lines of a dump: the header, the tree with its labels, the totals.
    const std::vector<std::string> texts = Texts(capture);
    EXPECT_TRUE(
        Contains(texts, "ProfilingData         :                         count /      seconds /     bytes"));
    // The first dump: three idle periods (10 + 280 + 8 s) and three brackets of one second.
    EXPECT_TRUE(Contains(texts, "    idle                                    =       3 /   298.000000"));
    EXPECT_TRUE(Contains(texts, "    execute                                 ="));
    EXPECT_TRUE(Contains(texts, "      socketRead                            ="));
    // Three brackets of 1000 bytes and one second each.
    EXPECT_TRUE(Contains(
        texts, "    Total socket read                       =       3 /     3.000000 /          3000"));
    // No such counter was registered here, yet its total is written, with zeros.
    EXPECT_TRUE(Contains(texts, "    Total msgStoreLock                      =       0 /     0.000000"));
    EXPECT_TRUE(Contains(texts, "(socket io)"));
    EXPECT_TRUE(Contains(texts, "Total synchronization time"));
    for (const auto& line : capture.Lines()) {
        // Six leading spaces at the very start mark a second-level line. The check for socketRead
        // above has shown that such text was logged, so this loop does not pass for lack of lines.
        if (line.text.find("      socketRead") == 0) {
            EXPECT_EQ(line.level, kLogDebug);  // deeper than the first level
        }
    }
}

TEST(SyncProfilerTest, AnUnbalancedLeaveIsIgnoredAndLoggedOnce) {
    SteppedClock clock;
    ScopedLogCapture capture;
    SyncProfiler profiler;
    profiler.Reset();
    const int a = profiler.RegisterCounter("a");
    profiler.Leave(0);
    profiler.Leave(0);
    EXPECT_EQ(profiler.Depth(), 0);
    int warnings = 0;
    for (const auto& text : Texts(capture)) {
        warnings += text.find("no open bracket") != std::string::npos ? 1 : 0;
    }
    // Two stray calls, one warning.
    EXPECT_EQ(warnings, 1);
    profiler.Enter(a);
    clock.AdvanceMicros(2);
    profiler.Leave(0);
    RecordingReader reader;
    profiler.Walk(&reader);
    // The root and a: the stray calls shifted neither depth nor path, so the next bracket still
    // lands directly under the root.
    ASSERT_EQ(reader.visits.size(), 2u);
    EXPECT_EQ(reader.visits[1].key, static_cast<std::uint64_t>(a));
    EXPECT_EQ(reader.visits[1].count, 1);
}

// The mailbox drive walks from its own thread while the job's thread brackets (ThreadSanitizer
// checks the counter records).
TEST(SyncProfilerTest, WalkWhileAnotherThreadBrackets) {
    SteppedClock clock;
    SyncProfiler profiler;
    profiler.Reset();
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(profiler.RegisterCounter(("c" + std::to_string(i)).c_str()));
    }
    std::atomic<bool> done{false};
    std::thread job([&] {
        for (int round = 0; round < 2000; ++round) {
            profiler.Enter(ids[round % ids.size()]);
            // The child depends only on the round modulo 40 (round 1 nests id 8 in id 2), so the
            // first 40 rounds add the records and later ones update them. A walk can thus meet
            // both a growing and a settled tree.
            profiler.Enter(ids[(round * 7) % ids.size()]);
            profiler.Leave(1);
            profiler.Leave(0);
        }
        done = true;
    });
    int walks = 0;
    // Walks at least once, even if the job finishes before the first check.
    while (!done.load() || walks == 0) {
        RecordingReader reader;
        profiler.Walk(&reader);
        ASSERT_FALSE(reader.visits.empty());
        ++walks;
    }
    // After the join no bracket is open and the counts are final.
    job.join();
    RecordingReader reader;
    profiler.Walk(&reader);
    std::int64_t calls = 0;
    for (const auto& visit : reader.visits) {
        // Leaves out the root, whose count is of idle periods. 2000 rounds of two brackets make
        // 4000.
        calls += visit.depth >= 1 ? visit.count : 0;
    }
    EXPECT_EQ(calls, 4000);
}

}  // namespace
}  // namespace sorvan
