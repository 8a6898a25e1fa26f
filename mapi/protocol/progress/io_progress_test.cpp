/*
 * Drives the progress dialog through its public calls and through simulated presses of its
 * buttons, with the real thread and listener registry behind it. The fixture creates the registry,
 * owns the state integer that the dialog's thread writes last, and checks afterwards that no
 * thread, dialog or COM initialisation is left over. A typical test starts the dialog, acts on it
 * by its listener id or its window, and then waits for the state to change before it looks at the
 * results. The last test sets several stepping threads against the end of the dialog.
 */
#include "mapi/protocol/progress/io_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/thread/listener_registry.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/progress/io_progress_dlg.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr int kTemplate = static_cast<int>(kIoProgressTemplate);

// Whether a thread of this process carries the system name `name`.
bool ProcessHasThreadNamed(const std::string& name) {
    // Linux lists each thread of the process as a directory here, with its name in "comm". The
    // kernel keeps at most 15 characters of a name, which "IOProgress" fits.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ends between the listing and the read gives no line and is passed over.
        if (std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

// The tests share one state integer, so a dialog must have ended before the next one is started:
// StartIOProgress sets the state back to running.
class IoProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
        // Kept as a baseline, because the count covers the whole process and need not be 0 here.
        comBefore_ = ui::test::ComInitializations();
    }

    void TearDown() override {
        // A dialog a failed test left open is closed; its thread must end before the state goes.
        if (state_->load() == kIoProgressRunning) {
            // OK is used because it stays enabled with close locked and needs neither a valid id
            // nor a registry.
            if (HWND dialog = ui::FindDialog(kTemplate)) {
                ui::test::PressButton(dialog, IDOK);
            }
        }
        if (!Eventually([&] { return state_->load() != kIoProgressRunning; })) {
            ADD_FAILURE() << "the dialog did not end";
            static_cast<void>(state_.release());  // the dialog's thread may still write it
        }
        // The state changes while the thread is still on its way out, so the thread has to be
        // waited for separately.
        EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
        EXPECT_EQ(ui::test::OpenDialogCount(), 0);
        EXPECT_EQ(ui::test::ComInitializations(), comBefore_);
        // A test may have destroyed the registry itself; then there is nothing left to destroy.
        if (NotificationListenerBase::RegistryMask() != 0) {
            EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
        }
    }

    // Starts the dialog and waits until the user sees it.
    HWND Start(std::int32_t timeoutMs, bool lockClose = true) {
        id_ = StartIOProgress(timeoutMs, lockClose, state_.get());
        EXPECT_GE(id_, 0);
        EXPECT_EQ(state_->load(), kIoProgressRunning);
        // The id is published from inside OnInitDialog, before Close is grayed and Cancel
        // disabled, so having an id does not yet mean that the dialog is ready.
        HWND dialog = ui::test::WaitForDialog(kTemplate, 10s);
        // A fatal assertion cannot be used in a function that returns a value, so the callers
        // assert on the handle.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    ui::ProgressState Bar(HWND dialog) {
        ui::ProgressState bar;
        EXPECT_TRUE(ui::test::ReadProgress(dialog, kIoProgressBar, &bar));
        return bar;
    }

    // Waits until the dialog thread has reported the end and gone; the final state.
    std::int32_t WaitForEnd() {
        // By the time the state changes the dialog object is gone and COM is uninitialised, so
        // callers can check both without further waiting.
        EXPECT_TRUE(Eventually([&] { return state_->load() != kIoProgressRunning; }));
        EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
        return state_->load();
    }

    // Starts as ended, so that TearDown does not wait for a dialog a test never started. It is
    // held by pointer so that TearDown can give it up when a stuck thread may still write to it.
    std::unique_ptr<std::atomic<std::int32_t>> state_ =
        std::make_unique<std::atomic<std::int32_t>>(kIoProgressEnded);
    std::int32_t id_ = -1;
    int comBefore_ = 0;
};

TEST_F(IoProgressTest, TheBarCountsTheSecondsOfTheTimeOutAfterTenAlreadyWaited) {
    struct Case {
        std::int32_t timeoutMs;
        int high;
    };
    // The upper end is the time-out in whole seconds plus 10: 900000 gives 900 + 10 = 910, and
    // 5500 gives 5 + 10 = 15 because the division drops the half second. Below one second the
    // range ends at 10, where the bar already stands.
    const Case cases[] = {{900000, 910}, {5500, 15}, {999, 10}, {0, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        HWND dialog = Start(c.timeoutMs);
        ASSERT_NE(dialog, nullptr);
        const ui::ProgressState bar = Bar(dialog);
        EXPECT_EQ(bar.low, 0);
        EXPECT_EQ(bar.high, c.high);
        EXPECT_EQ(bar.position, 10);
        EXPECT_EQ(bar.step, 1);
        EXPECT_TRUE(ProcessHasThreadNamed("IOProgress"));
        // Ends this round's dialog before the next case reuses the state and the id.
        ASSERT_EQ(CloseIOProgress(id_), 0);
        EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
    }
}

TEST_F(IoProgressTest, EachStepAdvancesTheBarByOneBeforeItReturns) {
    HWND dialog = Start(900000);
    ASSERT_NE(dialog, nullptr);
    for (int i = 1; i <= 25; ++i) {
        ASSERT_EQ(StepIOProgress(id_), 0);
        // Read without waiting: the step is a sent message, so StepIOProgress returns only after
        // the bar has moved. A posted message would make this check a race.
        EXPECT_EQ(Bar(dialog).position, 10 + i);
    }
    ASSERT_EQ(CloseIOProgress(id_), 0);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
}

TEST_F(IoProgressTest, CloseEndsTheDialogAndItsThreadAndTheIdGoesStale) {
    HWND dialog = Start(60000);
    ASSERT_NE(dialog, nullptr);
    // The dialog's thread initialises COM once for itself and undoes it before it reports the end.
    EXPECT_EQ(ui::test::ComInitializations(), comBefore_ + 1);
    ASSERT_EQ(CloseIOProgress(id_), 0);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    EXPECT_EQ(ui::test::ComInitializations(), comBefore_);
    // Cleared so that the error read below must come from the failed step.
    SetLastError(0);
    EXPECT_EQ(StepIOProgress(id_), -1);
    // This is the registry's error for an id it does not know; the dialog's own Notify reports
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CloseIOProgress(id_), -1);
}

struct UserCase {
    const char* name;
    bool lockClose;
    int button;  // 0: the window menu's Close
    std::int32_t state;
};

TEST_F(IoProgressTest, TheUserEndsTheDialog) {
    // Only OK means that the user gave up waiting. Cancel and the menu's Close both end the dialog
    // with IDCANCEL, which Run reports as a plain end.
    const UserCase cases[] = {
        {"OK, close locked", true, IDOK, kIoProgressGaveUp},
        {"OK", false, IDOK, kIoProgressGaveUp},
        {"Cancel", false, IDCANCEL, kIoProgressEnded},
        {"Close from the menu", false, 0, kIoProgressEnded},
    };
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.name);
        HWND dialog = Start(900000, c.lockClose);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(ui::test::IsCloseGrayed(dialog), c.lockClose);
        EXPECT_EQ(ui::test::IsControlEnabled(dialog, IDCANCEL), !c.lockClose);
        EXPECT_TRUE(ui::test::IsControlEnabled(dialog, IDOK));
        ASSERT_TRUE(c.button != 0 ? ui::test::PressButton(dialog, c.button)
                                  : ui::test::CloseFromWindowMenu(dialog));
        EXPECT_EQ(WaitForEnd(), c.state);
        // The dialog leaves the registry when its window is destroyed, whoever ended it, so a
        // reader that steps late gets -1.
        EXPECT_EQ(StepIOProgress(id_), -1);
    }
}

TEST_F(IoProgressTest, WithCloseLockedTheUserCannotCancelOrCloseFromTheMenu) {
    HWND dialog = Start(900000, true);
    ASSERT_NE(dialog, nullptr);
    // The button is disabled and the menu entry grayed, so the simulated user finds nothing to
    // press.
    EXPECT_FALSE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_FALSE(ui::test::CloseFromWindowMenu(dialog));
    // The same requests sent past the user are ignored by the dialog too.
    EXPECT_EQ(SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0), 0);
    EXPECT_EQ(SendMessageW(dialog, WM_CLOSE, 0, 0), 0);
    // The dialog still runs and still counts.
    ASSERT_EQ(StepIOProgress(id_), 0);
    // The start position 10 plus the one step.
    EXPECT_EQ(Bar(dialog).position, 11);
    EXPECT_EQ(state_->load(), kIoProgressRunning);
    // The lock binds the user only: the close signal ends the dialog directly and does not go
    // through the disabled Cancel button.
    ASSERT_EQ(CloseIOProgress(id_), 0);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
}

TEST_F(IoProgressTest, WithoutComTheDialogDoesNotStart) {
    // A negative result makes Run report the end before it creates a dialog. StartIOProgress then
    // sees a state that is no longer running and no id, and returns -1 instead of polling on.
    ui::test::FailNextCoInitialize(static_cast<HRESULT>(0x8007000E));
    EXPECT_EQ(StartIOProgress(900000, true, state_.get()), -1);
    EXPECT_EQ(state_->load(), kIoProgressEnded);
    EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

// Without a registry nobody could reach the dialog, and the reader would wait for its id for
// ever: the dialog gives up at once instead.
TEST_F(IoProgressTest, ADialogThatCannotRegisterEndsAtOnce) {
    ASSERT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    testing::ScopedLogCapture log;
    // Registering fails inside OnInitDialog, so the dialog ends with IDCANCEL and no id is
    // published.
    EXPECT_EQ(StartIOProgress(900000, true, state_.get()), -1);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    // The error is logged before the dialog ends, so after WaitForEnd the line must be there.
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines()[0].level, kLogError);
}

TEST_F(IoProgressTest, AnIdOfAnEndedDialogDoesNotReachTheNextOne) {
    ASSERT_NE(Start(900000), nullptr);
    const std::int32_t first = id_;
    ASSERT_EQ(CloseIOProgress(first), 0);
    ASSERT_EQ(WaitForEnd(), kIoProgressEnded);

    HWND dialog = Start(900000);
    ASSERT_NE(dialog, nullptr);
    // Were the id reused at once, a reader still holding the old one would step or close a dialog
    // that is not its own.
    EXPECT_NE(id_, first);
    EXPECT_EQ(StepIOProgress(first), -1);
    EXPECT_EQ(CloseIOProgress(first), -1);
    EXPECT_EQ(StepIOProgress(12345), -1);
    // Still at the start, so none of the signals to the stale or invented ids reached this dialog.
    EXPECT_EQ(Bar(dialog).position, 10);
    EXPECT_EQ(state_->load(), kIoProgressRunning);
    ASSERT_EQ(CloseIOProgress(id_), 0);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
}

// A castable type unrelated to the signal, so that a cast to IoProgressDlgSignal has something
// valid to refuse.
class OtherCastable : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<OtherCastable>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<OtherCastable, ACastable>(this, id); }
};

TEST_F(IoProgressTest, APayloadThatIsNoSignalAnswersMinusOne) {
    HWND dialog = Start(900000);
    ASSERT_NE(dialog, nullptr);
    OtherCastable other;
    // The payload travels as void* and Notify turns it back into an ACastable*. The conversion to
    // that base must therefore happen here: with virtual inheritance the base can lie at another
    // address than the object.
    EXPECT_EQ(NotificationListenerBase::NotifyListener(id_, static_cast<ACastable*>(&other)), -1);
    EXPECT_EQ(NotificationListenerBase::NotifyListener(id_, nullptr), -1);
    // The type is right but the kind is neither kStep nor kClose, which leads to the default
    // branch of Notify.
    IoProgressDlgSignal unknown(7);
    EXPECT_EQ(NotificationListenerBase::NotifyListener(id_, static_cast<ACastable*>(&unknown)), -1);
    EXPECT_EQ(Bar(dialog).position, 10);
    EXPECT_TRUE(IsWindow(dialog));
    ASSERT_EQ(CloseIOProgress(id_), 0);
    EXPECT_EQ(WaitForEnd(), kIoProgressEnded);
}

TEST(IoProgressDlgSignalTest, AnswersCastToForItsOwnTypeOnly) {
    IoProgressDlgSignal signal(IoProgressDlgSignal::kClose);
    ACastable* object = &signal;
    EXPECT_EQ(CastTo<IoProgressDlgSignal>(object), &signal);
    EXPECT_EQ(CastTo<ACastable>(object), object);
    // Null for a foreign type is what lets Notify tell a signal from other payloads.
    EXPECT_EQ(object->CastTo(OtherCastable::ClassId()), nullptr);
    EXPECT_EQ(signal.kind, 1);
}

// Steps keep arriving from several threads while the dialog ends (the user's OK or the close
// signal). A step blocked sending to the dialog while the dialog unregisters would hold both for
// ever; every round must end with every stepper finished.
TEST_F(IoProgressTest, StepsRacingTheEndOfTheDialogNeverDeadlock) {
    constexpr int kRounds = 20;
    constexpr int kSteppers = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Even rounds end by the user's OK, odd ones by the close signal, so both ways out meet
        // the running steppers.
        const bool byUser = round % 2 == 0;
        HWND dialog = Start(900000);
        ASSERT_NE(dialog, nullptr);
        const std::int32_t id = id_;
        std::atomic<int> finished{0};
        std::atomic<int> delivered{0};
        std::vector<std::thread> steppers;
        for (int s = 0; s < kSteppers; ++s) {
            steppers.emplace_back([&, id] {
                // Until the id goes stale; bounded in case it never does.
                for (int i = 0; i < 100000 && StepIOProgress(id) == 0; ++i) {
                    ++delivered;
                }
                ++finished;
            });
        }
        // Makes sure that steps are really flowing before the end is triggered; otherwise a round
        // could pass without any race.
        ASSERT_TRUE(Eventually([&] { return delivered.load() >= 5; }));
        if (byUser) {
            ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        } else {
            ASSERT_EQ(CloseIOProgress(id), 0);
        }
        // Found out by counting and not by joining, because a join on a blocked stepper would hang
        // the test itself.
        const bool allFinished = Eventually([&] { return finished.load() == kSteppers; }, 20s);
        EXPECT_TRUE(allFinished);
        for (auto& stepper : steppers) {
            if (allFinished) {
                stepper.join();
            } else {
                stepper.detach();
            }
        }
        ASSERT_TRUE(allFinished);
        // The flood of steps must not change the outcome: the final state still tells which way
        // the dialog was ended.
        EXPECT_EQ(WaitForEnd(), byUser ? kIoProgressGaveUp : kIoProgressEnded);
    }
}

}  // namespace
}  // namespace sorvan
