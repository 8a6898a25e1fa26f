// Radio button groups, tab controls asking their parent before the user leaves a page, and
// tooltips recorded.
#include "platform/ui/tab_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/testing/user.h"

namespace {

// Runs until the queue is empty, including messages posted by the handlers themselves. Posted
// clicks take effect only here, so the tests pump before they check.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

TEST(RadioButtonTest, AClickChecksItAndUnchecksTheRestOfItsGroupOnly) {
    std::vector<int> clicked;
    // Logs the ids of clicked buttons, then still passes the message on. For WM_COMMAND the low
    // word of wParam is the control's id and the high word the notification.
    HWND dialog = ui::CreateHeadlessWindow(nullptr, 0, [&clicked](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
            clicked.push_back(LOWORD(wp));
        }
        return DefWindowProcW(w, m, wp, lp);
    });
    // Group 0: 1, 2, 3; group 1: 4, 5.
    const struct {
        int id;
        DWORD group;
    } radios[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}};
    for (const auto& radio : radios) {
        ASSERT_NE(ui::CreateControl(dialog, radio.id, ui::ControlKind::kRadioButton, radio.group), nullptr);
    }
    // Each group starts with one radio checked, so the first click, on 2, must clear 1 but leave 4
    // alone. Checking by program adds nothing to the click log, which holds just the four presses
    // at the end.
    CheckDlgButton(dialog, 1, BST_CHECKED);
    CheckDlgButton(dialog, 4, BST_CHECKED);
    struct Step {
        int click;
        // Indexed by id - 1, since the radio ids start at 1.
        std::vector<bool> checked;  // 1..5 afterwards
    };
    // The steps build on one another: each row is the state of both groups after the clicks so
    // far.
    const Step steps[] = {
        {2, {false, true, false, true, false}},
        {2, {false, true, false, true, false}},  // a checked radio stays checked
        {5, {false, true, false, false, true}},
        {3, {false, false, true, false, true}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.click);
        ASSERT_TRUE(ui::test::PressButton(dialog, step.click));
        Pump();
        for (int id = 1; id <= 5; ++id) {
            EXPECT_EQ(IsDlgButtonChecked(dialog, id) == BST_CHECKED, step.checked[static_cast<std::size_t>(id - 1)])
                << "radio " << id;
        }
    }
    // The second press of 2 is reported although it changed nothing.
    EXPECT_EQ(clicked, (std::vector<int>{2, 2, 5, 3}));
    DestroyWindow(dialog);
}

TEST(TabControlTest, TheUsersClickAsksBeforeThePageChanges) {
    std::vector<UINT> heard;
    bool refuse = false;
    HWND dialog = ui::CreateHeadlessWindow(nullptr, 0, [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_NOTIFY) {
            const UINT code = reinterpret_cast<const NMHDR*>(lp)->code;
            heard.push_back(code);
            // Only the question can be refused; the later TCN_SELCHANGE is answered FALSE in
            // either case.
            return code == TCN_SELCHANGING && refuse ? TRUE : FALSE;
        }
        return DefWindowProcW(w, m, wp, lp);
    });
    HWND tab = ui::CreateControl(dialog, 7, ui::ControlKind::kTab);
    for (const char16_t* text : {u"General", u"Permissions", u"Synchronisation"}) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(text);
        // Position 99 lies past the end each time, so the tabs are appended in the order of the
        // list.
        SendMessageW(tab, TCM_INSERTITEMW, 99, reinterpret_cast<LPARAM>(&item));
    }
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 3);
    // The first insertion made tab 0 current, and the later ones, placed after it, did not move
    // it.
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);
    // The answer is the previous index, 0; tab 2 is now current, which makes the first click below
    // a real change.
    EXPECT_EQ(SendMessageW(tab, TCM_SETCURSEL, 2, 0), 0);
    EXPECT_TRUE(heard.empty()) << "the program's own change is not told";
    struct Case {
        bool refuse;
        int click;
        std::vector<UINT> heard;
        int current;
    };
    // Each case starts from the tab the previous one left: 2 to 1, a refused move to 0, a click on
    // 1 itself, then 1 to 0.
    const Case cases[] = {
        {false, 1, {TCN_SELCHANGING, TCN_SELCHANGE}, 1},
        {true, 0, {TCN_SELCHANGING}, 1},
        {false, 1, {}, 1},  // the current tab: nothing
        {false, 0, {TCN_SELCHANGING, TCN_SELCHANGE}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.click);
        // Emptied for each case, so that only this click's notifications are compared.
        heard.clear();
        refuse = c.refuse;
        ASSERT_TRUE(ui::ClickTab(tab, c.click));
        Pump();
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), c.current);
    }
    // The border takes 4 from each side, and the top also loses the 24 of the tabs: 0 + 24 + 4 =
    // 28.
    RECT rect{0, 0, 300, 200};
    SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rect));
    EXPECT_EQ(rect.left, 4);
    EXPECT_EQ(rect.top, 28);
    EXPECT_EQ(rect.right, 296);
    EXPECT_EQ(rect.bottom, 196);
    // The way back undoes the same amounts: 28 - 28 = 0 at the top and 296 + 4 = 300 at the right.
    SendMessageW(tab, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&rect));
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 300);
    DestroyWindow(dialog);
}

TEST(ToolTipTest, ToolsAreRecordedWithTheirTexts) {
    HWND dialog = ui::CreateHeadlessWindow(nullptr, 0, {});
    HWND tips = ui::CreateControl(dialog, 9, ui::ControlKind::kToolTip);
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    info.hwnd = dialog;
    info.uId = 42;
    info.lpszText = const_cast<LPWSTR>(u"Read items");
    EXPECT_TRUE(SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
    // Window and id stay the same and only the text differs, so this add must replace the first
    // record.
    info.lpszText = const_cast<LPWSTR>(u"Read all items");
    EXPECT_TRUE(SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
    std::vector<ui::ToolTipRecord> tools;
    ASSERT_TRUE(ui::ReadToolTips(tips, &tools));
    ASSERT_EQ(tools.size(), 1u) << "the same tool again replaces it";
    EXPECT_EQ(tools[0].text, u"Read all items");
    // Deletion matches on window and id; the text in the record plays no part.
    EXPECT_TRUE(SendMessageW(tips, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
    ASSERT_TRUE(ui::ReadToolTips(tips, &tools));
    EXPECT_TRUE(tools.empty());
    // The dialog has no tooltip state attached, so the read reports failure.
    EXPECT_FALSE(ui::ReadToolTips(dialog, &tools));
    DestroyWindow(dialog);
}

}  // namespace
