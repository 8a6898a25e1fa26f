// The notification-area icon: its shell calls, the frames of an animation on the timers' clock,
// the icon brought back after the shell restarts.
#include "mapi/addin/sys_tray_icon.h"

#include <gtest/gtest.h>

#include <thread>

#include "mapi/addin/tray_test_support.h"

namespace sorvan {
namespace {

using test::TrayFixture;

// One expected shell call, cut down to its message and its flags, which say which fields of the
// notification data count. Texts, icon and state are checked by the tests themselves.
struct Expected {
    DWORD message;
    UINT flags;
};

// The order counts as well as the content. The size is asserted first, so that the loop cannot
// index past the end of the expected list.
void ExpectCalls(const std::vector<ui::test::ShellCall>& calls, const std::vector<Expected>& expected) {
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].message, expected[i].message);
        EXPECT_EQ(calls[i].flags, expected[i].flags);
    }
}

TEST(SysTrayIconTest, AddShowSetHideAndDeleteSendTheShellTheirCalls) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray(15, false);
    // Loaded without LR_SHARED, so the test owns this handle and destroys it at its end.
    HICON other = static_cast<HICON>(LoadImageW(fixture.Library(), MAKEINTRESOURCEW(105), IMAGE_ICON, 0, 0, 0));

    // Before AddIcon nothing works and nothing is sent.
    EXPECT_FALSE(tray.ShowIcon(1));
    EXPECT_FALSE(tray.SetIcon(1, other));
    EXPECT_FALSE(tray.ShowInfoTip(1, u"t", u"x", NIIF_INFO, 10));
    EXPECT_FALSE(tray.AddIcon(nullptr, 1, u"tip")) << "a null icon";
    ASSERT_TRUE(tray.AddIcon(fixture.MainIcon(), 1, u"Sorvan Connector"));
    // A second AddIcon keeps the first icon and tooltip.
    ASSERT_TRUE(tray.AddIcon(other, 1, u"another tip"));
    // AddIcon only makes a record; -1 stands for no icon on show, both here and after HideIcon.
    EXPECT_EQ(tray.CurrentId(), -1);
    EXPECT_TRUE(fixture.Calls().empty()) << "nothing is shown before ShowIcon";

    ASSERT_TRUE(tray.ShowIcon(1));
    EXPECT_EQ(tray.CurrentId(), 1);
    // Showing an ID that is already shown succeeds and sends NIM_MODIFY with the same three flags,
    // not a second NIM_ADD.
    ASSERT_TRUE(tray.ShowIcon(1));
    EXPECT_FALSE(tray.ShowIcon(2)) << "no record";
    ASSERT_TRUE(tray.SetIcon(1, other));
    ASSERT_TRUE(tray.ShowInfoTip(1, u"Title", u"Text", NIIF_WARNING, 10));
    ASSERT_TRUE(tray.HideIcon(1));
    EXPECT_EQ(tray.CurrentId(), -1);
    EXPECT_FALSE(tray.DeleteIcon(1)) << "hidden: no longer added, so the delete does nothing";
    EXPECT_FALSE(tray.SetIcon(1, other));
    // Five calls for the five successes since the first ShowIcon: show, show again, SetIcon,
    // ShowInfoTip, HideIcon. The failed ShowIcon(2) and the two failures after the hide add
    // nothing. Hiding is a NIM_MODIFY of the state, not a NIM_DELETE.
    ExpectCalls(fixture.Calls(), {{NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP},
                                  {NIM_MODIFY, NIF_MESSAGE | NIF_ICON | NIF_TIP},
                                  {NIM_MODIFY, NIF_ICON},
                                  {NIM_MODIFY, NIF_ICON | NIF_INFO},
                                  {NIM_MODIFY, NIF_STATE}});
    const auto calls = fixture.Calls();
    EXPECT_EQ(calls[0].iconName, "main");
    EXPECT_EQ(calls[0].tip, u"Sorvan Connector");
    EXPECT_EQ(calls[0].callbackMessage, kTrayCallbackMessage);
    EXPECT_EQ(calls[3].infoTitle, u"Title");
    EXPECT_EQ(calls[3].infoFlags, static_cast<DWORD>(NIIF_WARNING));
    EXPECT_EQ(calls[4].state, static_cast<DWORD>(NIS_HIDDEN));
    // The shell still holds the hidden icon although the tray no longer counts it as added.
    ASSERT_EQ(ui::test::ShellIcons().size(), 1u);
    EXPECT_TRUE(ui::test::ShellIcons()[0].hidden);

    // Added again after the hide, then deleted.
    ASSERT_TRUE(tray.AddIcon(fixture.MainIcon(), 1, u"ignored"));
    ASSERT_TRUE(tray.ShowIcon(1));
    // The record is added again by now, so the delete reaches the shell and empties its list; the
    // repeat finds nothing to delete.
    ASSERT_TRUE(tray.DeleteIcon(1));
    EXPECT_FALSE(tray.DeleteIcon(1));
    EXPECT_TRUE(ui::test::ShellIcons().empty());
    DestroyIcon(other);
}

TEST(SysTrayIconTest, AFailedShowKeepsTheCurrentIdAndTheIconComesBackAfterTheShellRestarts) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray(15, false);
    ASSERT_TRUE(tray.AddIcon(fixture.MainIcon(), 1, u"Sorvan Connector"));
    // Only the next shell call fails, so the first ShowIcon below is refused and the second gets
    // through.
    ui::test::FailShellCalls(1);
    EXPECT_FALSE(tray.ShowIcon(1));
    EXPECT_EQ(tray.CurrentId(), -1);
    ASSERT_TRUE(tray.ShowIcon(1)) << "the record still counts as never added: NIM_ADD again";
    EXPECT_EQ(fixture.Calls().back().message, NIM_ADD);

    // An animation frame is on show when the shell restarts: it comes back with that frame.
    ASSERT_TRUE(tray.LoadAnimation(120, 127));
    ASSERT_TRUE(tray.StartAnimation(100, -1));
    // One period of 100 ms gives the first tick, which shows the second frame; the first frame
    // comes only when the sequence wraps.
    fixture.AdvanceTimers(100);
    EXPECT_EQ(fixture.ShownIconName(), "sync2");
    // Cleared so that the comparison below sees only what the restart causes.
    ui::test::ClearShellCalls();
    ui::test::RestartShell();
    // The restart itself empties the shell's list; the icon is added again only once this thread's
    // messages are run.
    EXPECT_TRUE(ui::test::ShellIcons().empty());
    TrayFixture::Pump();
    ExpectCalls(fixture.Calls(), {{NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP}});
    EXPECT_EQ(fixture.ShownIconName(), "sync2");
    EXPECT_EQ(fixture.Calls()[0].tip, u"Sorvan Connector");
    // The stop brings back the static icon, so adding the icon again with a frame did not replace
    // the one kept for afterwards.
    tray.StopAnimation();
    EXPECT_EQ(fixture.ShownIconName(), "main");
}

TEST(SysTrayIconTest, AnAnimationShowsFramesTwoToEightThenOneAndPutsTheIconBack) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    EXPECT_FALSE(tray.StartAnimation(100, -1)) << "no frames";
    // The range is first to last, both included: 120 to 127 gives eight frames, and a reversed
    // range is refused.
    EXPECT_FALSE(tray.LoadAnimation(127, 120));
    ASSERT_TRUE(tray.LoadAnimation(120, 127));
    ASSERT_TRUE(tray.StartAnimation(100, -1));
    EXPECT_FALSE(tray.StartAnimation(100, -1)) << "one runs already";
    // Nine ticks for eight frames: the eighth wraps to the first frame, and the ninth shows that
    // the cycle goes on from there.
    const char* expected[] = {"sync2", "sync3", "sync4", "sync5", "sync6", "sync7", "sync8", "sync1", "sync2"};
    for (const char* frame : expected) {
        SCOPED_TRACE(frame);
        // The two advances, 99 + 1 ms, make up one period together, so a timer has to carry its
        // elapsed time from one advance to the next.
        fixture.AdvanceTimers(99);
        fixture.AdvanceTimers(1);
        EXPECT_EQ(fixture.ShownIconName(), frame);
    }
    tray.StopAnimation();
    EXPECT_FALSE(tray.Animating());
    EXPECT_EQ(fixture.ShownIconName(), "main");
    // Time for five more periods: a timer left running would have put a frame back.
    fixture.AdvanceTimers(500);
    EXPECT_EQ(fixture.ShownIconName(), "main") << "no tick after the stop";
}

TEST(SysTrayIconTest, AnAnimationWithADurationStopsByItself) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    // The duration is measured on this clock, not on the timers' one, so frames can tick while no
    // seconds pass. The lambda holds a reference, so changing the variable moves the clock.
    std::int64_t seconds = 1000;
    tray.SetSecondsClock([&seconds] { return seconds; });
    ASSERT_TRUE(tray.LoadAnimation(129, 136));
    ASSERT_TRUE(tray.StartAnimation(100, 2));
    fixture.AdvanceTimers(100);
    EXPECT_EQ(fixture.ShownIconName(), "connect2");
    // 1002 - 1000 = 2, which equals the duration but does not exceed it, so the next tick still
    // shows a frame.
    seconds += 2;
    fixture.AdvanceTimers(100);
    EXPECT_EQ(fixture.ShownIconName(), "connect3") << "2 s have not passed the duration";
    // 1003 - 1000 = 3 exceeds the duration of 2: the next tick ends the animation and puts the
    // icon back instead of showing a fourth frame.
    seconds += 1;
    fixture.AdvanceTimers(100);
    EXPECT_FALSE(tray.Animating());
    EXPECT_EQ(fixture.ShownIconName(), "main");
}

TEST(SysTrayIconTest, AStartOffTheWindowsThreadFailsAndLeavesRoomForOneOnIt) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    ASSERT_TRUE(tray.LoadAnimation(120, 127));
    BOOL started = TRUE;
    // The join comes before the read of the result, so the thread's write to it is complete and
    // seen here.
    std::thread([&] { started = tray.StartAnimation(100, -1); }).join();
    EXPECT_FALSE(started);
    EXPECT_FALSE(tray.Animating());
    fixture.AdvanceTimers(300);
    EXPECT_EQ(fixture.ShownIconName(), "main") << "the icon stays static";
    // The refused start must not leave the tray marked as animating, or this one would fail as a
    // second start does.
    ASSERT_TRUE(tray.StartAnimation(100, -1));
    fixture.AdvanceTimers(100);
    EXPECT_EQ(fixture.ShownIconName(), "sync2");
    tray.StopAnimation();
}

TEST(SysTrayIconTest, TheCallbackGoesToTheMouseHandlers) {
    // Each override records a number of its own with the ID it was given, so a single comparison
    // at the end checks which handler ran, for which icon and in what order.
    struct Recorder : CSysTrayIcon {
        std::vector<std::pair<int, UINT>> heard;
        void OnLButtonDown(UINT id, POINT) override { heard.emplace_back(1, id); }
        void OnLButtonUp(UINT id, POINT) override { heard.emplace_back(2, id); }
        void OnRButtonDown(UINT id, POINT point) override {
            heard.emplace_back(3, id);
            // The point handed over is the cursor position set by the test.
            EXPECT_EQ(point.x, 640);
        }
        void OnMButtonDblClk(UINT id, POINT) override { heard.emplace_back(4, id); }
        void OnMouseMove(UINT id, POINT) override { heard.emplace_back(5, id); }
    };
    Recorder icon;
    // A made-up handle will do: AddIcon refuses only null here, and the test does not show the
    // icon.
    HICON main = reinterpret_cast<HICON>(0x10);
    ASSERT_TRUE(icon.AddIcon(main, 1, u"tip"));
    ui::test::SetCursorPoint(POINT{640, 480});
    // The last value reaches none of the recording handlers: six messages are sent and five
    // entries expected.
    const UINT mouse[] = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_MBUTTONDBLCLK, WM_MOUSEMOVE, 0x0100};
    for (UINT message : mouse) {
        // The ID comes from the message's wParam: the handlers hear 7, although the icon was added
        // as 1. The window belongs to this thread, so SendMessageW runs its procedure directly and
        // no pumping is needed.
        EXPECT_EQ(SendMessageW(icon.Window(), kTrayCallbackMessage, 7, static_cast<LPARAM>(message)), 0);
    }
    EXPECT_EQ(icon.heard, (std::vector<std::pair<int, UINT>>{{1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}}));
}

}  // namespace
}  // namespace sorvan
