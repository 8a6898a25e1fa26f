// The progress window over scripted status records, with a scripted user at the screen: when it
// appears (the wait, the host's foreground), its texts and bars, the check box, its closing in
// automatic and manual mode, the visibility question, and callers held with released false, set
// free by the completion, the window's end, or the bound on a clock stepped forward or back.
#include "mapi/offline/sync/sync_progress_dialog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScopedLogCapture;
using testing::SteppedClock;

// The window's thread reads this while the test changes it, so the flags are atomic and the status
// record, which is copied as a whole, has its own lock. ReadStatus leaves the display argument
// alone: no rows are chosen in these tests.
class ScriptedSource final : public SyncProgressSource {
public:
    bool IsRunning() override { return running.load(); }
    bool ReadStatus(MsgStoreSyncStatus* status, SyncProgressDisplay*) override {
        // Counted before anything else, so that a test can wait for a number of reads as proof
        // that the thread has gone round its loop, with no real time involved.
        reads.fetch_add(1);
        std::lock_guard guard(lock_);
        *status = next_;
        return reported.load();
    }
    std::uint32_t FullSyncCount() override { return fullSyncs.load(); }
    std::uint32_t ExpectedFolders() override { return 0; }
    std::string FolderName(const std::vector<BYTE>&) override { return "Inbox"; }
    bool ShowAutomatically() override { return show.load(); }
    void SetShowAutomatically(bool value) override { show.store(value); }
    std::string AccountText() override { return "alice"; }

    void Set(const MsgStoreSyncStatus& status) {
        std::lock_guard guard(lock_);
        next_ = status;
    }

    std::atomic<bool> running{true};
    std::atomic<bool> reported{true};
    // The display announces completion for a count above 1, so 2 lets an idle status complete; a
    // test sets 1 to keep it from completing.
    std::atomic<std::uint32_t> fullSyncs{2};
    std::atomic<bool> show{true};
    std::atomic<int> reads{0};

private:
    std::mutex lock_;
    MsgStoreSyncStatus next_;
};

// Ten folders with two still queued for content. The four-byte folder ID is not empty, so the
// display asks the source for a name and gets "Inbox" instead of its fallback text.
MsgStoreSyncStatus Busy(std::uint32_t pendingLocal = 4, std::uint32_t pendingRemote = 6) {
    MsgStoreSyncStatus status;
    status.folderTotal = 10;
    status.contentQueue = 2;
    status.queueCountB = pendingLocal;
    status.queueCountA = pendingRemote;
    status.contentFolderSize = 4;
    status.contentFolder[0] = 1;
    status.valid = true;
    return status;
}

// Folders are known but no queue is filled. Whether this counts as complete depends on the
// source's fullSyncs.
MsgStoreSyncStatus Idle() {
    MsgStoreSyncStatus status;
    status.folderTotal = 10;
    status.valid = true;
    return status;
}

std::string Text(HWND dialog, int id) {
    std::u16string text;
    return ui::test::ReadText(dialog, id, &text) ? win32::Utf16ToUtf8(text) : std::string("<none>");
}

class SyncProgressDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Remembers whether this fixture made the registry, so that TearDown destroys no registry
        // it did not create.
        created_ = NotificationListenerBase::CreateRegistry(64) == 0;
        // Sleeps return at once; the timers run on a clock the test moves.
        win32::test::SetSleepHook([](DWORD) -> DWORD { return 0; });
        previousClock_ = ui::SetTimerClock([this] { return now_.load(); });
        ui::SetHostForegroundPredicate([this] { return foreground_.load(); });
    }
    void TearDown() override {
        // The windows go first: their end joins the thread, which until then may still use the
        // clock, the foreground predicate, the sleep hook and the registry taken down below.
        windows_.reset();
        ui::SetHostForegroundPredicate({});
        ui::SetTimerClock(previousClock_);
        win32::test::SetSleepHook({});
        if (created_) {
            (void)NotificationListenerBase::DestroyRegistry();
        }
    }

    SyncProgressThread* Thread() { return windows_->Current(); }
    // One timer period passes; true once the window handled its tick.
    bool Tick() {
        SyncProgressThread* thread = Thread();
        // Taken before the clock moves; read afterwards, it could already include the new tick and
        // the wait would look for one more. A finished thread also ends the wait, because it will
        // not count further ticks.
        const int before = thread->Ticks();
        now_.fetch_add(SyncProgressDialog::kTickMilliseconds);
        ui::TimerClockMoved();
        return Eventually([&] { return thread->Ticks() > before || thread->Finished(); });
    }
    // The wait covers the thread's end alone. The id is then compared once, so it must be back at
    // -1 by the time the thread reports that it has finished.
    bool Ended() {
        return Eventually([&] { return Thread() == nullptr || Thread()->Finished(); }) &&
               windows_->ListenerId() == -1;
    }

    bool created_ = false;
    ScriptedSource source_;
    // Declared after source_, to which it keeps a reference, so that it is also destroyed before
    // it.
    std::unique_ptr<SyncProgressWindows> windows_ = std::make_unique<SyncProgressWindows>(source_);
    std::atomic<std::int64_t> now_{1000000};
    std::atomic<bool> foreground_{true};
    std::function<std::int64_t()> previousClock_;
};

TEST_F(SyncProgressDialogTest, NothingToSynchroniseShowsNoWindowAtAll) {
    source_.Set(Idle());
    windows_->Show(true, true, 5);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(ui::FindDialog(SyncProgressDialog::IDD), nullptr);
    // Exact because the thread has already ended and can add no more reads. The countdown of 5 was
    // not waited out.
    EXPECT_EQ(source_.reads.load(), 1) << "the thread ends after the first report";
    EXPECT_FALSE(windows_->IsVisible());
}

TEST_F(SyncProgressDialogTest, OneFullSyncKeepsWaitingAndAStoppedSynchroniserEndsTheWait) {
    source_.Set(Idle());
    source_.fullSyncs = 1;  // idle but never complete: the window keeps its countdown
    // With sleeps that return at once, a countdown of 30 is soon used up; the background host is
    // what then keeps the window hidden.
    foreground_ = false;
    windows_->Show(true, true, 30);
    // A third read shows that the first idle report did not end the thread, as it does when
    // fullSyncs is 2.
    ASSERT_TRUE(Eventually([&] { return source_.reads.load() >= 3; }));
    EXPECT_FALSE(Thread()->Finished());
    source_.running = false;
    EXPECT_TRUE(Ended());
    EXPECT_EQ(ui::FindDialog(SyncProgressDialog::IDD), nullptr);
}

TEST_F(SyncProgressDialogTest, HiddenWhileTheHostIsInTheBackgroundThenShownTicksAndCloses) {
    source_.Set(Busy());
    foreground_ = false;
    windows_->Show(true, true, 2);
    // The countdown ran out long ago: it waits at 1 for the foreground.
    ASSERT_TRUE(Eventually([&] { return source_.reads.load() >= 10; }));
    EXPECT_EQ(ui::FindDialog(SyncProgressDialog::IDD), nullptr);
    EXPECT_FALSE(windows_->IsVisible());
    // The dialog's ShowAtStart takes 0 or less as time to show, so a count held at 1 still means
    // waiting.
    EXPECT_EQ(Thread()->Listener().Countdown(), 1);

    foreground_ = true;
    HWND dialog = ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(windows_->IsVisible());
    // The texts take the local count first, then the remote one, then the queued folders: 4, 6 and
    // 2 from Busy.
    EXPECT_EQ(Text(dialog, SyncProgressDialog::kOverallText),
              "4 new and 6 changed messages left in 2 folders.");
    EXPECT_NE(Text(dialog, SyncProgressDialog::kStepText).find("Inbox"), std::string::npos);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, SyncProgressDialog::kOverallBar)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, SyncProgressDialog::kCommand)));
    EXPECT_TRUE(ui::test::IsChecked(dialog, SyncProgressDialog::kShowAutomatically));
    std::u16string caption(64, u'\0');
    // GetWindowTextW returns the length without the terminating null, so the resize cuts the
    // 64-unit buffer down to the caption itself.
    caption.resize(static_cast<std::size_t>(GetWindowTextW(dialog, caption.data(), 64)));
    EXPECT_EQ(win32::Utf16ToUtf8(caption), "alice");

    // Half the work done: the overall bar follows the pending changes.
    source_.Set(Busy(2, 3));
    ASSERT_TRUE(Tick());
    ui::ProgressState bar;
    ASSERT_TRUE(ui::test::ReadProgress(dialog, SyncProgressDialog::kOverallBar, &bar));
    // Pending changes fell from 4 + 6 = 10 to 2 + 3 = 5, which gives (10 - 5) * 100 / 10 = 50. The
    // folders alone would give (10 - 2) * 100 / 10 = 80; the bar shows the smaller figure.
    EXPECT_EQ(bar.position, 50);

    // The user clears the check box: the profile's choice is written at once.
    ASSERT_TRUE(ui::test::PressButton(dialog, SyncProgressDialog::kShowAutomatically));
    EXPECT_TRUE(Eventually([&] { return !source_.show.load(); }));

    ASSERT_TRUE(ui::test::CloseFromWindowMenu(dialog));
    EXPECT_TRUE(Ended());
    EXPECT_FALSE(windows_->IsVisible()) << "false again once the thread has ended";
}

TEST_F(SyncProgressDialogTest, AnAutomaticWindowClosesOnTheFourthTickFromCompletionAManualOneStays) {
    struct Case {
        bool automatic;
        int ticksOpenAfterCompletion;  // -1: stays
    };
    const Case cases[] = {{true, 3}, {false, -1}};
    // The first window has ended when the second case begins, so Show has to start a new thread
    // there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.automatic);
        source_.Set(Busy());
        windows_->Show(true, c.automatic, 0);
        HWND dialog = ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s);
        ASSERT_NE(dialog, nullptr);
        source_.Set(Idle());
        ASSERT_TRUE(Tick());  // shows the completion text
        EXPECT_EQ(Text(dialog, SyncProgressDialog::kStepText), "Your mailbox is up to date.");
        // For the automatic window the completion tick is followed by 3 - 1 = 2 ticks that leave
        // it open, and the next one closes it: the fourth in all. The manual window gets 6 further
        // ticks, well past that point.
        const int open = c.ticksOpenAfterCompletion < 0 ? 6 : c.ticksOpenAfterCompletion - 1;
        for (int i = 0; i < open; ++i) {
            ASSERT_TRUE(Tick());
            EXPECT_FALSE(Thread()->Finished()) << i;
        }
        if (c.ticksOpenAfterCompletion >= 0) {
            ASSERT_TRUE(Tick());
            EXPECT_TRUE(Ended());
        } else {
            EXPECT_TRUE(IsWindowVisible(dialog));
            ASSERT_TRUE(ui::test::CloseFromWindowMenu(dialog));
            EXPECT_TRUE(Ended());
        }
    }
}

TEST_F(SyncProgressDialogTest, AManualRequestMakesTheRunningWindowStayAndAStoppedSyncEndsIt) {
    source_.Set(Busy());
    windows_->Show(true, true, 0);
    HWND dialog = ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    // Kept for comparison: a second Show must hand its request to this same thread and not replace
    // it.
    SyncProgressThread* first = Thread();
    windows_->Show(true, false, 0);
    EXPECT_EQ(Thread(), first) << "the running window took the request";
    EXPECT_FALSE(first->Listener().Automatic());
    // The status is still busy, so the end seen below cannot come from a completed round.
    source_.running = false;
    ASSERT_TRUE(Tick());
    EXPECT_TRUE(Ended());
}

TEST_F(SyncProgressDialogTest, AHeldCallerGoesOnAtCompletionOrWhenTheWindowEnds) {
    // The held caller's steps take their time (its bound is a minute away); the rest is instant.
    win32::test::SetSleepHook(
        [](DWORD ms) -> DWORD { return ms == SyncProgressListener::kHoldStepMilliseconds ? ms : 0; });
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        source_.Set(Busy());
        windows_->Show(true, true, 0);
        HWND dialog = ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s);
        ASSERT_NE(dialog, nullptr);
        std::atomic<bool> returned{false};
        // Show with `released` false blocks until it is let go, so it needs a thread of its own
        // while the test goes on ticking the window.
        std::thread caller([&] {
            windows_->Show(false, true, 5);
            returned = true;
        });
        // Waits until the request has reached the window. Without this, the tick below could pass
        // before the caller was held, and finding it not returned would prove nothing.
        ASSERT_TRUE(Eventually([&] { return !Thread()->Listener().Released(); }));
        // A tick with work still pending must not free the caller.
        ASSERT_TRUE(Tick());
        EXPECT_FALSE(returned.load());
        if (complete) {
            source_.Set(Idle());
            ASSERT_TRUE(Tick());
        } else {
            ASSERT_TRUE(ui::test::CloseFromWindowMenu(dialog));
        }
        EXPECT_TRUE(Eventually([&] { return returned.load(); }));
        caller.join();
        // After completion the automatic window would need more ticks to close, and none come
        // while the test's clock stands still. Stop ends it before the next case.
        windows_->Stop();
        EXPECT_TRUE(Ended());
    }
}

// The bound must hold on a clock that runs backwards too, where a plain comparison with a later
// deadline would never come true.
TEST_F(SyncProgressDialogTest, AHeldCallerIsFreedByTheBoundOnAClockSteppedEitherWay) {
    for (const std::int64_t step : {100000, -100000}) {
        SCOPED_TRACE(step);
        SteppedClock clock;
        // Every sleep moves the clock by 100 ms, forward or back.
        win32::test::SetSleepHook([step](DWORD) -> DWORD {
            SteppedClock::AdvanceMicros(step);
            return 0;
        });
        // In place before the caller is held, so that the line written at its release is captured.
        ScopedLogCapture log;
        source_.Set(Busy());
        windows_->Show(true, false, 0);  // manual: never releases by itself
        ASSERT_NE(ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s), nullptr);
        // Called on the test's own thread: nobody is left to tick the window, change the status or
        // close it, so the return has to come from the bound.
        windows_->Show(false, false, 2);
        EXPECT_FALSE(Thread()->Finished()) << "the window itself stays";
        bool logged = false;
        for (const auto& line : log.Lines()) {
            logged = logged || line.text.find("released after 60 s") != std::string::npos;
        }
        EXPECT_TRUE(logged);
        windows_->Stop();
        EXPECT_TRUE(Ended());
        // Puts the instant sleep back while `clock` still exists, so that no later sleep tries to
        // step it.
        win32::test::SetSleepHook([](DWORD) -> DWORD { return 0; });
    }
}

TEST_F(SyncProgressDialogTest, StopEndsAWaitingAndAShownWindowAtOnce) {
    for (const std::int32_t countdown : {30, 0}) {
        SCOPED_TRACE(countdown);
        source_.Set(Busy());
        // The countdown of 30 runs with the host in the background and so stays in the wait; the
        // countdown of 0 runs in the foreground and reaches the dialog. Stop has to end both.
        foreground_ = countdown == 0;
        windows_->Show(true, true, countdown);
        if (countdown == 0) {
            ASSERT_NE(ui::test::WaitForDialog(SyncProgressDialog::IDD, 10s), nullptr);
        } else {
            ASSERT_TRUE(Eventually([&] { return source_.reads.load() >= 2; }));
        }
        windows_->Stop();
        // Compared without waiting, because Stop returns after the thread has been joined.
        EXPECT_EQ(windows_->ListenerId(), -1);
        EXPECT_EQ(Thread(), nullptr);
        EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    }
}

}  // namespace
}  // namespace sorvan
