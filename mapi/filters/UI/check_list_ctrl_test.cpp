// The owner-drawn controls over the platform's headless list view, list box and button, drawn
// into recording contexts in the fixed metrics: where links and segments lie, what a click, a
// right click and a swap do, the greyed and menu-less rows, the heading a selection skips and
// the mnemonic's underline. Colours, fonts and pixels are left out.
#include "mapi/filters/UI/check_list_ctrl.h"

#include <gtest/gtest.h>

#include "platform/ui/list_controls.h"

namespace sorvan {
namespace {

// One string per callback, in the order they came, so a test compares the whole sequence and an
// unexpected extra report fails it too.
struct Heard {
    std::vector<std::string> calls;
};
// The callbacks are plain functions with no context argument, so they find the running test's log
// through this pointer. SetUp points it at the fixture's own log and TearDown clears it.
Heard* heard = nullptr;

// Each identifier character is narrowed to a char, which loses nothing for the ASCII identifiers
// used here.
bool OnLink(int row, int index, const LinkBox& link) {
    heard->calls.push_back("link " + std::to_string(row) + " " + std::to_string(index) + " " +
                           std::string(link.id.begin(), link.id.end()));
    return true;
}
void OnCheck(int row, int state) {
    heard->calls.push_back("check " + std::to_string(row) + " " + std::to_string(state));
}
void OnCommand(const std::u16string& command, int row, int segment) {
    heard->calls.push_back("command " + std::string(command.begin(), command.end()) + " " +
                           std::to_string(row) + " " + std::to_string(segment));
}

class CheckListCtrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        heard = &heard_;
        parent_ = ui::CreateHeadlessWindow(
            nullptr, 0, [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); });
        ASSERT_NE(parent_, nullptr);
    }
    // list_ lets go of its control before that window is destroyed, and the controls go before
    // their parent. DestroyWindow also destroys child windows, so with the parent first the stored
    // handles would already be dead.
    void TearDown() override {
        heard = nullptr;
        list_.Detach();
        for (HWND control : controls_) {
            DestroyWindow(control);
        }
        DestroyWindow(parent_);
    }

    // Makes a child control 400 wide, the width RowRect and the column checks count on. Ids run up
    // from 1241 with the number made so far, and the stored handle lets TearDown destroy the
    // window.
    HWND Control(ui::ControlKind kind) {
        HWND control = ui::CreateControl(parent_, 1241 + static_cast<int>(controls_.size()), kind);
        MoveWindow(control, 0, 0, 400, 200, FALSE);
        controls_.push_back(control);
        return control;
    }

    // Gives list_ a new control, hooks up the three callbacks and builds the columns. The mode is
    // chosen before the columns are set up and before a row is added.
    void MakeList(int mode) {
        ASSERT_TRUE(list_.Attach(Control(ui::ControlKind::kListView)));
        list_.SetCheckMode(mode, true);
        list_.SetLinksOn(true);
        list_.SetLinkCallback(OnLink);
        list_.SetCheckCallback(OnCheck);
        list_.SetCommandCallback(OnCommand);
        list_.SetupColumns(u"Filter");
        list_.FinishSetup();
    }

    // Worked out from the fixed metrics, not asked of the control: row 2 starts two row heights
    // below the header.
    RECT RowRect(int row) const {
        const LONG top = kListHeaderHeight + row * kListRowHeight;
        return RECT{0, top, 400, top + kListRowHeight};
    }

    // Has the list draw one row into a recording context and returns what was drawn. Drawing also
    // makes the row's layout available through DrawnRow, and clicks on links depend on it, so
    // tests draw a row before they click on it. The calls are fetched before DeleteDC, while the
    // context still exists.
    std::vector<ui::DrawCall> Draw(int row, UINT state = 0) {
        HDC dc = CreateCompatibleDC(nullptr);
        const DRAWITEMSTRUCT item{
            ODT_LISTVIEW, 1241, static_cast<UINT>(row), ODA_DRAWENTIRE, state, list_.m_hWnd, dc,
            RowRect(row), 0};
        list_.DrawItem(item);
        std::vector<ui::DrawCall> calls = ui::DrawCalls(dc);
        DeleteDC(dc);
        return calls;
    }

    static int Count(const std::vector<ui::DrawCall>& calls, const char* name) {
        return static_cast<int>(
            std::count_if(calls.begin(), calls.end(), [&](const ui::DrawCall& c) { return c.name == name; }));
    }

    HWND parent_ = nullptr;
    std::vector<HWND> controls_;
    CCheckListCtrl list_;
    Heard heard_;
};

TEST_F(CheckListCtrlTest, SetUp) {
    MakeList(1);
    EXPECT_EQ(list_.ColumnWidth(0), kCheckColumnWidth);
    // The text column takes what the check column leaves of the control's 400 pixels.
    EXPECT_EQ(list_.ColumnWidth(1), 400 - kCheckColumnWidth);
    EXPECT_EQ(list_.ExtendedStyles(), kCheckListStylesWithBoxes);
    // Empty text is refused: the result is -1 and the row count stays 0, so the next row added
    // gets index 0.
    EXPECT_EQ(list_.AddRow(u"", 5), -1);
    EXPECT_EQ(list_.RowCount(), 0);
    EXPECT_EQ(list_.AddRow(u"Alpha", 7), 0);
    EXPECT_EQ(list_.RowText(0), u" Alpha");  // check boxes: one leading space
    EXPECT_EQ(list_.RowData(0), 7);
}

// A link's rectangle from the fixed metrics, and what clicks on it and on the box report.
TEST_F(CheckListCtrlTest, LinkAndBoxClicks) {
    MakeList(1);
    ASSERT_EQ(list_.AddRow(u"ab <{T#I}>$ cd", 0), 0);
    EXPECT_EQ(list_.DrawnRow(0), nullptr);
    list_.OnClick({66, kListHeaderHeight + 5});  // before drawing: nothing is known
    EXPECT_TRUE(heard_.calls.empty());
    const std::vector<ui::DrawCall> calls = Draw(0);
    EXPECT_EQ(Count(calls, "CheckBox"), 1);
    const RowLayout* layout = list_.DrawnRow(0);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->links.size(), 1u);
    // Column 1 starts at 20, the text two spaces in, then " ab " before the link.
    const RECT link = layout->links[0].rect;
    const LONG left = kCheckColumnWidth + 2 * kCharAdvance + 4 * kCharAdvance;
    EXPECT_EQ(link.left, left);
    EXPECT_EQ(link.right, left + kCharAdvance);
    EXPECT_EQ(link.top, kListHeaderHeight + 2);
    EXPECT_TRUE(list_.OnMouseMove({left, kListHeaderHeight + 5}));
    // The link's right edge already lies outside it, while its left edge is inside.
    EXPECT_FALSE(list_.OnMouseMove({left + kCharAdvance, kListHeaderHeight + 5}));
    list_.OnClick({left, kListHeaderHeight + 5});
    list_.OnClick({left - 1, kListHeaderHeight + 5});  // just before the link
    list_.OnClick({5, kListHeaderHeight + 5});         // the box
    // A second click on the box clears it again, hence the 1 and then the 0 in the log.
    list_.OnClick({5, kListHeaderHeight + 5});
    list_.OnClick({5, kListHeaderHeight + 2 * kListRowHeight});  // no row
    // Five clicks leave three entries: the one a pixel left of the link and the one below the last
    // row report nothing.
    EXPECT_EQ(heard_.calls, (std::vector<std::string>{"link 0 0 I", "check 0 1", "check 0 0"}));
    EXPECT_FALSE(list_.Checked(0));
}

// In modes 2 and 3 a bitmap stands in the check column. A click there reports a state fixed by the
// mode, 1 for mode 2 and 0 for mode 3, and the row itself stays unchecked.
TEST_F(CheckListCtrlTest, BitmapModesReportFixedStates) {
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        heard_.calls.clear();
        // Each pass needs a fresh control in its own mode, so list_ is detached before MakeList
        // attaches it again. The earlier control stays in controls_ until TearDown.
        list_.Detach();
        MakeList(mode);
        ASSERT_EQ(list_.AddRow(u"x", 0), 0);
        const std::vector<ui::DrawCall> calls = Draw(0);
        ASSERT_EQ(Count(calls, "Bitmap"), 1);
        list_.OnClick({5, kListHeaderHeight + 5});
        EXPECT_EQ(heard_.calls, (std::vector<std::string>{mode == 2 ? "check 0 1" : "check 0 0"}));
        EXPECT_FALSE(list_.Checked(0));
    }
}

TEST_F(CheckListCtrlTest, GreyedRow) {
    MakeList(1);
    ASSERT_EQ(list_.AddRow(u"<{T#1}> <{U#2}>", 0), 0);
    // Marked before it is drawn, because the links are left out when a greyed row is laid out.
    list_.MarkGreyed(0);
    const std::vector<ui::DrawCall> calls = Draw(0);
    EXPECT_EQ(Count(calls, "CheckBox"), 0);
    // Whatever text colour is set must be the system grey, so no link colour may appear.
    for (const ui::DrawCall& call : calls) {
        if (call.name == "SetTextColor") {
            EXPECT_EQ(call.numbers.at(0), static_cast<long long>(GetSysColor(COLOR_GRAYTEXT)));
        }
    }
    ASSERT_NE(list_.DrawnRow(0), nullptr);
    EXPECT_TRUE(list_.DrawnRow(0)->links.empty());
    // The text starts two characters into column 1 and has a leading space, so this point is the
    // first pixel of the first link's text, where an ungreyed row would report a link.
    list_.OnClick({kCheckColumnWidth + 3 * kCharAdvance, kListHeaderHeight + 5});
    list_.OnClick({5, kListHeaderHeight + 5});
    EXPECT_TRUE(heard_.calls.empty());
}

TEST_F(CheckListCtrlTest, ContextMenu) {
    MakeList(0);
    ASSERT_EQ(list_.AddRow(u"heading", 0), 0);
    // The "$" splits this row into "first" and "second". LayoutRow leaves one pixel between
    // segments, so "second" starts 5 advances and 1 pixel after the start of the text.
    ASSERT_EQ(list_.AddRow(u"first$second", 1), 1);
    Draw(0);
    Draw(1);
    const LONG y1 = kListHeaderHeight + kListRowHeight + 5;
    // Mode 0: the text starts 15 pixels left of column 1.
    const LONG second = kCheckColumnWidth - 15 + 5 * kCharAdvance + 1;
    EXPECT_FALSE(list_.OnRightClick({second, y1}));  // no commands yet
    list_.AddMenuCommand(u"Edit", 0);
    list_.AddMenuCommand(u"Delete", 0);
    list_.MarkMenuLess(0);
    // Row 0 is refused although commands exist by now and the point lies on its text: the
    // menu-less mark stops the menu.
    EXPECT_FALSE(list_.OnRightClick({kCheckColumnWidth - 10, kListHeaderHeight + 5}));
    ASSERT_TRUE(list_.OnRightClick({second, y1}));
    // The clicked segment's own text heads the menu, and the commands follow in the order they
    // were added.
    EXPECT_EQ(list_.MenuShown(), (std::vector<std::u16string>{u"second", u"Edit", u"Delete"}));
    // Commands count from 1, so 2 is Delete; 3 is past the end and 0 is no command, and neither
    // reports anything. The report carries the row and segment of the last right click that opened
    // a menu, here 1 and 1.
    list_.OnMenuCommand(2);
    list_.OnMenuCommand(3);  // no such command
    list_.OnMenuCommand(0);
    EXPECT_EQ(heard_.calls, (std::vector<std::string>{"command Delete 1 1"}));
    EXPECT_FALSE(list_.OnRightClick({second + 100, y1}));  // outside every segment
}

// A swap exchanges text and check mark between the two rows, while the row data stays with its
// position. The selection and the selection mark end on the second row named.
TEST_F(CheckListCtrlTest, SwapRows) {
    MakeList(1);
    for (int row = 0; row < 3; ++row) {
        ASSERT_EQ(list_.AddRow(u"row " + std::u16string(1, static_cast<char16_t>(u'0' + row)), 100 + row),
                  row);
    }
    list_.SetChecked(1, true);
    EXPECT_FALSE(list_.SwapRows(-1, 1));
    EXPECT_FALSE(list_.SwapRows(1, -1));
    ASSERT_TRUE(list_.SwapRows(1, 2));
    EXPECT_EQ(list_.RowText(1), u" row 2");
    EXPECT_EQ(list_.RowText(2), u" row 1");
    EXPECT_FALSE(list_.Checked(1));
    EXPECT_TRUE(list_.Checked(2));
    // Rows were added with data 100 + row. After the swap row 1 shows "row 2" but still carries
    // 101.
    EXPECT_EQ(list_.RowData(1), 101);
    EXPECT_EQ(list_.RowData(2), 102);
    EXPECT_TRUE(list_.Selected(2));
    EXPECT_FALSE(list_.Selected(1));
    EXPECT_EQ(list_.SelectionMark(), 2);
}

TEST_F(CheckListCtrlTest, WideTextWidensTheColumn) {
    MakeList(1);
    const std::u16string wide(100, u'w');
    ASSERT_EQ(list_.AddRow(wide, 0), 0);
    Draw(0);
    // The stored text has the leading space of check box mode, so 100 letters make 101 advances,
    // plus one pixel.
    EXPECT_EQ(list_.ColumnWidth(1), 101 * kCharAdvance + 1);
}

TEST_F(CheckListCtrlTest, HeadingIsSkipped) {
    CListBoxEx box;
    ASSERT_TRUE(box.Attach(Control(ui::ControlKind::kListBox)));
    EXPECT_EQ(box.AddRow(u"Templates", true), 0);
    EXPECT_EQ(box.AddRow(u"Move mail from someone", false), 1);
    EXPECT_EQ(box.AddRow(u"More", true), 2);
    struct Case {
        int selected;
        int after;
    };
    // Selecting heading 0 moves on to row 1, and row 1 is left alone. Heading 2 is the last row
    // with nothing after it to move to, so the selection is cleared and reads as -1.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, -1}}) {
        SCOPED_TRACE(c.selected);
        // LB_SETCURSEL does not notify the parent of a change, so the handler is called by hand
        // afterwards.
        box.SendMessage(LB_SETCURSEL, static_cast<WPARAM>(c.selected));
        box.OnSelChange();
        EXPECT_EQ(box.SendMessage(LB_GETCURSEL), c.after);
    }
    box.Detach();
}

TEST_F(CheckListCtrlTest, MnemonicUnderline) {
    struct Case {
        const char16_t* caption;
        bool enabled;
        const char16_t* shown;
        // Index of the marked letter in the caption as shown, without the ampersand; -1 when no
        // letter is marked.
        int position;
        bool underlined;
    };
    // A disabled button keeps the position but loses the underline. In "End&" the mark stands
    // after the last letter, so position 3 is past the text and nothing is underlined.
    const Case cases[] = {
        {u"&Run now", true, u"Run now", 0, true}, {u"&Run now", false, u"Run now", 0, false},
        {u"Mo&ve up", true, u"Move up", 2, true}, {u"Apply", true, u"Apply", -1, false},
        {u"End&", true, u"End", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shown, c.shown + std::char_traits<char16_t>::length(c.shown)));
        CButtonEx button;
        HWND control = Control(ui::ControlKind::kButton);
        ASSERT_TRUE(button.Attach(control));
        SetWindowTextW(control, reinterpret_cast<LPCWSTR>(c.caption));
        EnableWindow(control, c.enabled ? TRUE : FALSE);
        HDC dc = CreateCompatibleDC(nullptr);
        const RECT rect{0, 0, 100, 24};
        button.DrawItem(DRAWITEMSTRUCT{ODT_BUTTON, 1165, 0, ODA_DRAWENTIRE, 0, control, dc, rect, 0});
        const std::vector<ui::DrawCall> calls = ui::DrawCalls(dc);
        DeleteDC(dc);
        EXPECT_EQ(button.MnemonicPosition(), c.position);
        std::u16string text;
        // Stays empty when no LineTo was recorded, which is how a missing underline is told.
        std::vector<long long> line;
        for (const ui::DrawCall& call : calls) {
            if (call.name == "TextOutW") {
                text = call.text;
                ASSERT_GE(call.numbers.size(), 2u);
            }
            if (call.name == "LineTo") {
                line = call.numbers;
            }
        }
        EXPECT_EQ(text, c.shown);
        EXPECT_EQ(!line.empty(), c.underlined);
        if (c.underlined) {
            // Centred text: the letter's cell, at the text's foot.
            const auto width =
                static_cast<long long>(std::char_traits<char16_t>::length(c.shown)) * kCharAdvance;
            // For "Move up", 7 characters with position 2, this is half of what 7 advances leave
            // of the 100 pixels, plus 2 advances.
            const long long x = (100 - width) / 2 + c.position * kCharAdvance;
            ASSERT_EQ(line.size(), 4u);  // from, to
            EXPECT_EQ(line[0], x);
            EXPECT_EQ(line[2], x + kCharAdvance);
            EXPECT_EQ(line[1], line[3]);
        }
        button.Detach();
    }
}

}  // namespace
}  // namespace sorvan
