/*
 * Exercises modal dialogs and the progress bar control. ModalRunner runs a TestDialog's DoModal on
 * a second thread while the test thread presses buttons or posts and sends messages, then collects
 * what the modal loop returned; the nested-dialog test does the same with a plain thread. Dialogs
 * are created from a template number, so the templates are registered before DoModal, and the
 * DialogTest fixture checks after each of its tests that no dialog stayed open. The progress bar
 * test needs no modal loop and drives one control under a headless window.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/ui/testing/user.h"
#include "platform/win32/error.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTemplate = 9001;
constexpr int kBar = 100;
constexpr int kLabel = 101;
constexpr UINT kForceEnd = WM_APP + 9;  // ends a dialog a failed test left open
constexpr UINT kEndFromSend = WM_APP + 10;

// A dialog the test thread can steer: the flags decide what happens at initialisation, and two
// private messages end it with a result of the sender's choice. The flags are read on the thread
// that runs DoModal, so they have to be set before that call.
class TestDialog : public CDialog {
public:
    explicit TestDialog(bool lockClose = false) : CDialog(kTemplate), lockClose_(lockClose) {}

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        initThread = std::this_thread::get_id();
        // Both ways to cancel are shut: the window menu's Close item is grayed and the Cancel
        // button disabled. OK stays usable, so the dialog can still be ended by the user.
        if (lockClose_) {
            EnableMenuItem(GetSystemMenu(FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
            ::EnableWindow(GetDlgItem(IDCANCEL), FALSE);
        }
        if (endAtInit) {
            EndDialog(77);
        }
        return TRUE;
    }

    bool endAtInit = false;
    std::thread::id initThread;
    // Incremented on the dialog's thread and read on the test's, hence atomic. A value of 1 shows
    // that the window was destroyed exactly once.
    std::atomic<int> destroyed{0};

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // wParam carries the result, so a negative one survives the round trip: -2 is cast to
        // WPARAM by the poster and back to int here. The return value 1 tells a sender that this
        // branch handled the message.
        if (message == kForceEnd || message == kEndFromSend) {
            EndDialog(static_cast<int>(wParam));
            return 1;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }
    void OnDestroy() override { ++destroyed; }

private:
    bool lockClose_;
};

// Runs a TestDialog modally on a thread of its own; a dialog still open at the end is ended.
class ModalRunner {
public:
    // The thread starts in the body, when every member is already initialised, because it uses
    // dialog_ and result_ at once. The wait then blocks until the dialog is up or 10 seconds pass;
    // tests check Window() for null before using it.
    explicit ModalRunner(bool lockClose = false) : dialog_(lockClose) {
        thread_ = std::thread([this] { result_ = dialog_.DoModal(); });
        window_ = ui::test::WaitForDialog(kTemplate, 10s);
    }
    ~ModalRunner() {
        // window_ is still set when Result() was not called or timed out. The dialog's loop has to
        // be ended first then, or the join below would wait for a DoModal that does not return.
        if (window_ != nullptr) {
            PostMessageW(window_, kForceEnd, static_cast<WPARAM>(-2), 0);
        }
        thread_.join();
    }
    HWND Window() const { return window_; }
    // The DoModal result once the dialog thread has ended (bounded), else -3.
    INT_PTR Result() {
        if (!ui::test::WaitForWindowGone(window_, 10s)) {
            return -3;
        }
        thread_.join();
        // An empty thread takes the joined one's place, so the destructor's unconditional join()
        // still has a joinable thread. Clearing window_ keeps the destructor from posting to a
        // handle that is gone.
        thread_ = std::thread([] {});
        window_ = nullptr;
        return result_;
    }
    TestDialog& Dialog() { return dialog_; }

private:
    TestDialog dialog_;
    // Each failure has its own value: -4 means DoModal's result was never stored, -3 a timeout in
    // Result(), -2 a forced end and -1 a DoModal that failed.
    std::atomic<INT_PTR> result_{-4};
    std::thread thread_;
    HWND window_ = nullptr;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::RegisterDialogTemplate(kTemplate, {{kBar, ui::ControlKind::kProgressBar},
                                               {kLabel, ui::ControlKind::kStatic},
                                               {IDOK, ui::ControlKind::kButton},
                                               {IDCANCEL, ui::ControlKind::kButton}});
    }
    // Runs after the test body's locals are destroyed, so a ModalRunner has already ended its
    // dialog and joined its thread by now.
    void TearDown() override { EXPECT_EQ(ui::test::OpenDialogCount(), 0); }
};

TEST_F(DialogTest, TheDialogShowsItsTemplatesControlsOnItsOwnThread) {
    ModalRunner runner;
    HWND dialog = runner.Window();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ui::test::OpenDialogCount(), 1);
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_FALSE(ui::IsOwnWindow(dialog));
    // OnInitDialog ran on the runner's thread, not on this one. That is also why the window does
    // not count as one of this thread's own.
    EXPECT_NE(runner.Dialog().initThread, std::this_thread::get_id());
    for (int id : {kBar, kLabel, IDOK, IDCANCEL}) {
        EXPECT_TRUE(ui::test::IsControlEnabled(dialog, id)) << id;
    }
    ui::ProgressState bar;
    ASSERT_TRUE(ui::test::ReadProgress(dialog, kBar, &bar));
    EXPECT_EQ(bar.high, 100);
    // A control of another kind has no progress state to read, and 555 is no control of the
    // template; both queries answer false.
    EXPECT_FALSE(ui::test::ReadProgress(dialog, kLabel, &bar));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, 555));
    EXPECT_FALSE(ui::test::IsCloseGrayed(dialog));
}

// One way of ending the dialog: act performs it and returns whether the request was accepted, and
// result is what DoModal must then return.
struct EndCase {
    const char* name;
    std::function<bool(HWND)> act;
    INT_PTR result;
};

TEST_F(DialogTest, TheUserEndsTheDialogWithItsButtonsOrTheWindowMenu) {
    const EndCase cases[] = {
        {"OK", [](HWND d) { return ui::test::PressButton(d, IDOK); }, IDOK},
        {"Cancel", [](HWND d) { return ui::test::PressButton(d, IDCANCEL); }, IDCANCEL},
        {"Close", [](HWND d) { return ui::test::CloseFromWindowMenu(d); }, IDCANCEL},
        {"WM_CLOSE", [](HWND d) { return PostMessageW(d, WM_CLOSE, 0, 0) != FALSE; }, IDCANCEL},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runner for each case, since a dialog ends only once. Result() joins the dialog's
        // thread, so the checks after it see the final count and the cleared window handle.
        ModalRunner runner;
        ASSERT_NE(runner.Window(), nullptr);
        ASSERT_TRUE(c.act(runner.Window()));
        EXPECT_EQ(runner.Result(), c.result);
        EXPECT_EQ(runner.Dialog().destroyed, 1);
        EXPECT_EQ(runner.Dialog().m_hWnd, nullptr);
    }
}

TEST_F(DialogTest, WithCloseLockedOnlyOkEndsTheDialog) {
    ModalRunner runner(/*lockClose=*/true);
    HWND dialog = runner.Window();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(ui::test::IsCloseGrayed(dialog));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, IDCANCEL));
    EXPECT_FALSE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_FALSE(ui::test::CloseFromWindowMenu(dialog));
    // The same requests sent past the user: the dialog ignores them.
    EXPECT_EQ(SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0), 0);
    EXPECT_EQ(SendMessageW(dialog, WM_CLOSE, 0, 0), 0);
    // SendMessageW returns only after the dialog has handled the message, so a dialog that reacted
    // to either request would already show it here.
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_TRUE(IsWindowVisible(dialog));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(runner.Result(), IDOK);
}

TEST_F(DialogTest, AButtonOfADisabledDialogCannotBePressed) {
    ModalRunner runner;
    ASSERT_NE(runner.Window(), nullptr);
    // The OK button itself stays enabled; disabling its dialog is enough to make the press fail.
    // Enabling the dialog again lets the same press through, which ends it.
    EnableWindow(runner.Window(), FALSE);
    EXPECT_FALSE(ui::test::PressButton(runner.Window(), IDOK));
    EnableWindow(runner.Window(), TRUE);
    EXPECT_TRUE(ui::test::PressButton(runner.Window(), IDOK));
    EXPECT_EQ(runner.Result(), IDOK);
}

// EndDialog inside a message sent from another thread: the loop sees no posted message of its
// own, and must end all the same.
TEST_F(DialogTest, EndDialogInsideACrossThreadSendEndsTheLoop) {
    ModalRunner runner;
    ASSERT_NE(runner.Window(), nullptr);
    // The send blocks until TestDialog::WindowProc has called EndDialog(5) and returned 1. The
    // loop must then notice the end without any user action.
    EXPECT_EQ(SendMessageW(runner.Window(), kEndFromSend, 5, 0), 1);
    EXPECT_EQ(runner.Result(), 5);
}

TEST_F(DialogTest, EndDialogDuringInitialisationNeverShowsTheDialog) {
    // DoModal runs directly on the test's thread: the dialog is never shown, so there is no window
    // for a ModalRunner to wait for. endAtInit also has to be set first, and a runner starts its
    // dialog while being constructed.
    TestDialog dialog;
    dialog.endAtInit = true;
    EXPECT_EQ(dialog.DoModal(), 77);
    EXPECT_EQ(dialog.destroyed, 1);
    EXPECT_EQ(ui::FindDialog(kTemplate), nullptr);
}

TEST_F(DialogTest, AnUnknownTemplateFailsDoModal) {
    CDialog dialog(4242);
    // Clears the thread's last error, so the check below can only be met by a code that DoModal
    // set.
    SetLastError(0);
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// The progress bar through CProgressCtrl, against what the platform's bar answers.
TEST(ProgressCtrlTest, RangePositionAndSteps) {
    HWND parent = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_NE(ui::CreateControl(parent, kBar, ui::ControlKind::kProgressBar), nullptr);
    CProgressCtrl bar;
    ASSERT_TRUE(bar.Attach(::GetDlgItem(parent, kBar)));
    int low = -1;
    int high = -1;
    bar.GetRange(low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 100);
    EXPECT_EQ(bar.GetPos(), 0);

    bar.SetRange32(0, 910);
    // The setters return the previous value: the step was 10 by default and the position 0. StepIt
    // then moves from 10 to 11 and returns 10, and OffsetPos(5) moves from 11 to 16 and returns
    // 11.
    EXPECT_EQ(bar.SetStep(1), 10);
    EXPECT_EQ(bar.SetPos(10), 0);
    EXPECT_EQ(bar.StepIt(), 10);
    EXPECT_EQ(bar.GetPos(), 11);
    EXPECT_EQ(bar.OffsetPos(5), 11);
    EXPECT_EQ(bar.GetPos(), 16);
    bar.GetRange(low, high);
    EXPECT_EQ(high, 910);
    // wParam picks the end of the range that is returned: FALSE the high one, TRUE the low one.
    EXPECT_EQ(bar.SendMessage(PBM_GETRANGE, FALSE, 0), 910);
    EXPECT_EQ(bar.SendMessage(PBM_GETRANGE, TRUE, 0), 0);

    struct Case {
        int low, high, position, step;
        int expectedAfterStep;
    };
    const Case cases[] = {
        {0, 10, 9, 1, 10},  // reaches the top
        {0, 10, 10, 1, 1},  // past the top: starts over
        {0, 10, 8, 5, 3},   // 13 wraps to 3
        {5, 5, 5, 1, 5},    // an empty range stays put
        {0, 10, 5, -3, 2},  // negative steps go down
        {0, 10, 1, -3, 0},  // ... but not below the bottom
    };
    for (const Case& c : cases) {
        // The range goes first because a position is clamped to the range in force when it is set.
        // The step is set anew as well, since it carries over from the case before.
        bar.SetRange32(c.low, c.high);
        bar.SetStep(c.step);
        bar.SetPos(c.position);
        bar.StepIt();
        EXPECT_EQ(bar.GetPos(), c.expectedAfterStep) << c.low << ".." << c.high << " at " << c.position;
    }

    bar.SetRange32(0, 100);
    bar.SetPos(250);
    EXPECT_EQ(bar.GetPos(), 100);  // positions are clamped
    bar.SetPos(-5);
    EXPECT_EQ(bar.GetPos(), 0);
    bar.SetPos(60);
    // The message answers with the previous range packed into one value, low end in the low word:
    // 0 and 100, not the new 0 and 50.
    EXPECT_EQ(bar.SendMessage(PBM_SETRANGE32, 0, 50), MAKELPARAM(0, 100));
    EXPECT_EQ(bar.GetPos(), 50);  // a narrower range pulls the position in

    ui::ProgressState state;
    ASSERT_TRUE(ui::ReadProgressState(bar.m_hWnd, &state));
    EXPECT_EQ(state.low, 0);
    EXPECT_EQ(state.high, 50);
    EXPECT_EQ(state.position, 50);
    // Left by the last case of the table; changing the range or the position does not reset the
    // step.
    EXPECT_EQ(state.step, -3);
    // Detached before the parent is destroyed, because the control's window goes with it and bar
    // must not keep that handle.
    bar.Detach();
    DestroyWindow(parent);
}

}  // namespace

namespace {

constexpr int kOuterTemplate = 9101;
constexpr int kInnerTemplate = 9102;
constexpr int kOpenInner = 50;
constexpr UINT kEndNow = WM_APP + 11;

// A dialog whose button 50 hides it and runs another dialog modally inside its own loop, ending
// with what that one ended with.
class OuterDialog : public CDialog {
public:
    OuterDialog() : CDialog(kOuterTemplate) {}
    INT_PTR innerResult = 0;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_COMMAND && LOWORD(wParam) == kOpenInner && HIWORD(wParam) == BN_CLICKED) {
            ShowWindow(m_hWnd, SW_HIDE);
            CDialog inner(kInnerTemplate, this);
            // A nested loop on the same thread: this handler does not return until the inner
            // dialog has ended. Only then does the outer dialog end with the same value, so an
            // inner IDOK becomes the outer result too.
            innerResult = inner.DoModal();
            EndDialog(static_cast<int>(innerResult));
            return 0;
        }
        if (message == kEndNow) {
            EndDialog(-2);
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }
};

TEST(NestedDialogTest, AHiddenDialogRunsAnotherInsideItsLoop) {
    ui::RegisterDialogTemplate(kOuterTemplate, {{kOpenInner, ui::ControlKind::kButton, 0, u"Next"},
                                                {IDCANCEL, ui::ControlKind::kButton}});
    ui::RegisterDialogTemplate(kInnerTemplate, {{IDOK, ui::ControlKind::kButton}, {IDCANCEL, ui::ControlKind::kButton}});
    OuterDialog outer;
    INT_PTR result = 0;
    std::thread runner([&] { result = outer.DoModal(); });
    HWND window = ui::test::WaitForDialog(kOuterTemplate, 10s);
    ASSERT_NE(window, nullptr);
    std::u16string text;
    ASSERT_TRUE(ui::test::ReadText(window, kOpenInner, &text));
    EXPECT_EQ(text, u"Next") << "the template's text";
    ASSERT_TRUE(ui::test::PressButton(window, kOpenInner));
    HWND inner = ui::test::WaitForDialog(kInnerTemplate, 10s);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(ui::FindDialog(kOuterTemplate), nullptr) << "the outer dialog is hidden";
    // The hidden outer dialog still counts as open, although FindDialog no longer finds it.
    EXPECT_EQ(ui::test::OpenDialogCount(), 2);
    EXPECT_TRUE(ui::test::PressButton(inner, IDOK));
    EXPECT_TRUE(ui::test::WaitForWindowGone(window, 10s));
    // A fallback for an outer dialog that outlived the wait: kEndNow ends it with -2, so the join
    // returns and the checks fail instead of hanging.
    if (IsWindow(window)) {
        PostMessageW(window, kEndNow, 0, 0);
    }
    // innerResult and result are plain variables written on the runner's thread; the join makes
    // them ready to read here.
    runner.join();
    EXPECT_EQ(outer.innerResult, IDOK);
    EXPECT_EQ(result, IDOK);
}

}  // namespace
