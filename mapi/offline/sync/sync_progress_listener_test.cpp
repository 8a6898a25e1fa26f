// The progress window's listener through the notification registry: what requests do to its
// countdown and modes, the visibility question, and callers held with released false, set free
// by the window, or by the bound on a stepped clock (also one set back).
#include "mapi/offline/sync/sync_progress_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::ScopedLogCapture;
using testing::SteppedClock;

class SyncProgressListenerTest : public ::testing::Test {
protected:
    void SetUp() override { created_ = NotificationListenerBase::CreateRegistry(64) == 0; }
    void TearDown() override {
        win32::test::SetSleepHook({});
        if (created_) {
            (void)NotificationListenerBase::DestroyRegistry();
        }
    }
    static int Ask(SyncProgressListener& listener, SyncProgressSignal& signal) {
        return NotificationListenerBase::NotifyListener(listener.Id(), static_cast<ACastable*>(&signal));
    }
    bool created_ = false;
};

TEST_F(SyncProgressListenerTest, RequestsShortenTheCountdownAndTurnAutomaticOff) {
    struct Case {
        std::int32_t countdown;
        bool automatic;
        std::int32_t expectedCountdown;
        bool expectedAutomatic;
    };
    const Case cases[] = {
        {0, true, 1, true},    // a second from now
        {60, true, 30, true},  // never lengthened
        {-1, true, 30, true},  // left alone
        {29, true, 30, true},  // 29 + 1 is not shorter
        {5, false, 6, false},  // manual for good
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.countdown);
        SyncProgressListener listener(true, true, 30);
        ASSERT_EQ(listener.Register(), 0);
        SyncProgressSignal request(true, c.automatic, c.countdown);
        EXPECT_EQ(Ask(listener, request), 0);
        EXPECT_TRUE(request.handled);
        EXPECT_EQ(listener.Countdown(), c.expectedCountdown);
        EXPECT_EQ(listener.Automatic(), c.expectedAutomatic);
        SyncProgressSignal automaticAgain(true, true, -1);
        EXPECT_EQ(Ask(listener, automaticAgain), 0);
        EXPECT_EQ(listener.Automatic(), c.expectedAutomatic) << "automatic is never set again";
    }
}

TEST_F(SyncProgressListenerTest, VisibleOnlyOnceTheCountdownRanOut) {
    auto listener = std::make_unique<SyncProgressListener>(true, true, 2);
    ASSERT_EQ(listener->Register(), 0);
    const std::int32_t id = listener->Id();
    EXPECT_FALSE(IsSyncDialogVisible(id));
    listener->SetCountdown(0);
    EXPECT_TRUE(IsSyncDialogVisible(id));
    listener.reset();
    EXPECT_FALSE(IsSyncDialogVisible(id)) << "the thread has ended";
    EXPECT_FALSE(IsSyncDialogVisible(-1));
}

TEST_F(SyncProgressListenerTest, AHeldCallerGoesOnWhenTheWindowReleasesIt) {
    SyncProgressListener listener(true, true, 5);
    ASSERT_EQ(listener.Register(), 0);
    SyncProgressSignal held(false, true, 5);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        EXPECT_EQ(Ask(listener, held), 0);
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return !listener.Released(); }));
    // A released request meanwhile waits behind the held one (the registry serialises them).
    SyncProgressSignal other(true, true, -1);
    std::thread second([&] { EXPECT_EQ(Ask(listener, other), 0); });
    EXPECT_FALSE(returned.load());
    listener.Release();
    caller.join();
    second.join();
    EXPECT_TRUE(held.handled);
    EXPECT_TRUE(other.handled);
}

// A window that never releases: the caller goes on after the countdown plus 60 s of the clock,
// and also when the clock is set back meanwhile.
TEST_F(SyncProgressListenerTest, AHeldCallerIsFreedByTheBound) {
    for (const std::int64_t setBack : {std::int64_t{0}, std::int64_t{-3600}}) {
        SCOPED_TRACE(setBack);
        SteppedClock clock;
        ScopedLogCapture capture;
        SyncProgressListener listener(true, true, 5);
        ASSERT_EQ(listener.Register(), 0);
        int steps = 0;
        // Each step of the held caller moves the clock instead of sleeping.
        win32::test::SetSleepHook([&](DWORD milliseconds) -> DWORD {
            SteppedClock::AdvanceMicros(std::int64_t{milliseconds} * 1000);
            if (++steps == 10) {
                SteppedClock::AdvanceSeconds(setBack);
            }
            return 0;
        });
        SyncProgressSignal held(false, true, 5);
        EXPECT_EQ(Ask(listener, held), 0);
        EXPECT_TRUE(held.handled);
        EXPECT_EQ(steps, (5 + SyncProgressListener::kHoldSlackSeconds) * 10);
        EXPECT_EQ(capture.Lines().size(), 1u);
        EXPECT_FALSE(listener.Released()) << "the window still holds; only the caller went on";
    }
}

}  // namespace
}  // namespace sorvan
