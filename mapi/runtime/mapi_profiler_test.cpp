/*
 * Checks the per-thread slot, the pairing of brackets and the table of code names. The recording
 * profiler writes down each Enter and Leave as text, so a test installs it, runs brackets and
 * compares the list. Tests that install a profiler on the main thread empty the slot again, since
 * the recorder is a local object and later tests use the same thread.
 */
#include "mapi/runtime/mapi_profiler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mapi/runtime/testing/counting_profiler.h"

namespace sorvan {
namespace {

using Recorder = testing::CountingProfiler;

TEST(MapiProfilerTest, ThreadWithoutProfilerGetsTheDummyFromItsFirstCall) {
    MapiProfiler* seen = nullptr;
    // A new thread starts with an empty slot, whatever the main thread did before. The join makes
    // its write to seen visible here.
    std::thread fresh([&] { seen = &GetThreadMapiProfiler(); });
    fresh.join();
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(dynamic_cast<DummyMapiProfiler*>(seen), nullptr);
    EXPECT_EQ(seen, &GetThreadMapiProfiler());  // one shared instance
}

TEST(MapiProfilerTest, SecondInstallIsRefusedUntilCleared) {
    Recorder first;
    Recorder second;
    ASSERT_TRUE(SetThreadMapiProfiler(&first));
    EXPECT_FALSE(SetThreadMapiProfiler(&second));
    EXPECT_EQ(&GetThreadMapiProfiler(), &first);
    ClearThreadMapiProfiler();
    EXPECT_NE(dynamic_cast<DummyMapiProfiler*>(&GetThreadMapiProfiler()), nullptr);
    EXPECT_TRUE(SetThreadMapiProfiler(&second));
    EXPECT_EQ(&GetThreadMapiProfiler(), &second);
    ClearThreadMapiProfiler();
    EXPECT_FALSE(SetThreadMapiProfiler(nullptr));
}

TEST(MapiProfilerTest, ProfilerOfOneThreadIsNotSeenByAnother) {
    Recorder mine;
    ASSERT_TRUE(SetThreadMapiProfiler(&mine));
    // The bracket in this thread reports to the dummy, so the recorder installed on the main
    // thread must stay empty.
    std::thread other([] {
        MapiProfilerBracket bracket(kProfileFldGetProps);
        EXPECT_NE(dynamic_cast<DummyMapiProfiler*>(&GetThreadMapiProfiler()), nullptr);
    });
    other.join();
    ClearThreadMapiProfiler();
    EXPECT_TRUE(mine.events.empty());
}

TEST(MapiProfilerTest, BracketsNestAndLeaveWithZero) {
    Recorder recorder;
    ASSERT_TRUE(SetThreadMapiProfiler(&recorder));
    {
        MapiProfilerBracket outer(kProfileMsgSaveChanges);
        // Locals are destroyed in reverse order, so this bracket closes before the outer one.
        MapiProfilerBracket wait(kProfileLockWait);
    }
    ClearThreadMapiProfiler();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"enter 48", "enter 8", "leave 0", "leave 0"}));
}

TEST(MapiProfilerTest, LeaveGuardUsesTheProfilerOfTheMomentItEnds) {
    Recorder recorder;
    {
        MapiProfiler::LeaveGuard guard;
        // The guard existed before the recorder was installed and made no Enter, so the single
        // "leave 0" shows that the lookup happens at the end of the scope.
        ASSERT_TRUE(SetThreadMapiProfiler(&recorder));
    }
    ClearThreadMapiProfiler();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"leave 0"}));
}

TEST(MapiProfilerTest, CodeNames) {
    struct Case {
        int code;
        const char* name;
    };
    // The pairs 22 and 23, 47 and 48, 66 and 67 sit on both sides of a group's border, where a
    // missing or extra name would show as a shift.
    const Case cases[] = {
        {0, "socketRead"},          {7, "imapPrefetchMsgBody"},   {8, "msgStoreLock"},
        {9, "msgStoreGetProps"},    {22, "msgStoreOpenEntries"},  {23, "fldGetProps"},
        {47, "fldIsDescendantOf"},  {48, "msgSaveChanges"},       {66, "msgGetMimePart"},
        {67, "attachSaveChanges"},  {76, "attachGetIdsFromNames"}, {kProfileMsgOpenProperty, "msgOpenProperty"},
        {kProfileAttachOpenProperty, "attachOpenProperty"}, {kProfileFldOpenProperty, "fldOpenProperty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_NE(MapiProfilerCodeName(c.code), nullptr);
        EXPECT_STREQ(MapiProfilerCodeName(c.code), c.name);
    }
    EXPECT_EQ(MapiProfilerCodeName(-1), nullptr);
    EXPECT_EQ(MapiProfilerCodeName(77), nullptr);
}

// The counting profiler of the tests and benchmarks: counts and times per code, nested brackets
// each timed to their own Leave.
TEST(MapiProfilerTest, CountingProfilerCountsAndTimesPerCode) {
    testing::CountingProfiler profiler;
    testing::ScopedProfiler installed(&profiler);
    {
        MapiProfilerBracket outer(kProfileMsgSaveChanges);
        for (int i = 0; i < 3; ++i) {
            MapiProfilerBracket inner(kProfileLockWait);
        }
    }
    GetThreadMapiProfiler().Enter(kMapiProfilerCodeCount);  // outside the table: kept, not counted
    GetThreadMapiProfiler().Leave(7);
    EXPECT_EQ(profiler.Count(kProfileMsgSaveChanges), 1);
    EXPECT_EQ(profiler.Count(kProfileLockWait), 3);
    EXPECT_EQ(profiler.Count(kMapiProfilerCodeCount), 0);
    // The outer bracket encloses all three inner ones, so its time cannot be less; equality is
    // allowed for a coarse clock.
    EXPECT_GE(profiler.Time(kProfileMsgSaveChanges), profiler.Time(kProfileLockWait));
    // One outer, three inner and one out-of-table Enter make five; the four brackets leave with 0
    // and the last call with 7.
    EXPECT_EQ(profiler.codes.size(), 5u);
    EXPECT_EQ(profiler.values, (std::vector<std::int64_t>{0, 0, 0, 0, 7}));
    EXPECT_EQ(profiler.Take().front(), "enter 48");
    EXPECT_TRUE(profiler.events.empty());
}

}  // namespace
}  // namespace sorvan
