// The list controls by the platform's rules: the combo box's search and its list-only form, the
// list box's selections, the list view's asked-for state changes and sorting, the date-time
// picker's no-date state.
#include "platform/ui/list_controls.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/time_zone.h"

namespace {

// SendMessageW returns after the control has handled the message, so the result, and the notices
// the parent got on the way, can be checked on the next line. The parameters default to 0 for
// messages that carry none, such as CB_GETCURSEL.
LRESULT Send(HWND control, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(control, message, wParam, lParam);
}

// Passes the text as a bare pointer, so it must live until the message has been answered. The
// tests pass string literals, which do.
LPARAM Text(const char16_t* text) {
    return reinterpret_cast<LPARAM>(text);
}

// Reads at most 63 characters and the terminator; a longer text would come back cut. The zeroed
// buffer makes a window without text read as "".
std::u16string WindowText(HWND control) {
    char16_t buffer[64] = {};
    GetWindowTextW(control, buffer, 64);
    return buffer;
}

// The fixture's dialog is the parent of the controls under test and plays the part of a real
// dialog: it records the notices they send and answers them. A test steers the answers through
// refuse_ and reads the outcome from notices_.
class ListControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dialog_ = ui::CreateHeadlessWindow(nullptr, 0, [this](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_NOTIFY) {
                const auto* notice = reinterpret_cast<const NMLISTVIEW*>(lp);
                // The structure behind lp belongs to the sender and is good for this call, so a
                // copy is kept. It is stored before refuse_ is asked: a refused change therefore
                // still leaves its LVN_ITEMCHANGING in notices_.
                notices_.push_back(*notice);
                // The answer 1 is given to LVN_ITEMCHANGING alone, since that is the notice that
                // asks. Other notices get 0, whatever refuse_ would say about them.
                if (notice->hdr.code == LVN_ITEMCHANGING && refuse_(*notice)) {
                    return 1;
                }
                return 0;
            }
            return DefWindowProcW(w, m, wp, lp);
        });
    }
    // The window procedure captures this, so the window has to go while the fixture's members
    // still exist. The tests that don't destroy their controls leave them to go with their parent.
    void TearDown() override { DestroyWindow(dialog_); }

    HWND dialog_ = nullptr;
    // Holds the notices in the order they arrived. Creating and filling a control may add some, so
    // a test clears it just before the step it measures.
    std::vector<NMLISTVIEW> notices_;
    // Refuses nothing unless a test replaces it. It must hold a callable, because the dialog calls
    // it without a check.
    std::function<bool(const NMLISTVIEW&)> refuse_ = [](const NMLISTVIEW&) { return false; };
};

// The list is Alpha 0, beta 1, Alphabet 2, Gamma 3, ALP 4. From start 0, "alp" is tried on 1
// (beta, no) and then 2 (Alphabet, yes), though item 0 would match too. From start 3, "gam" is
// tried on 4, 0, 1, 2 and lastly 3.
TEST_F(ListControlsTest, ComboSelectStringSearchesAfterTheStartWrappingWithoutCase) {
    HWND combo = ui::CreateControl(dialog_, 10, ui::ControlKind::kComboBox, CBS_DROPDOWN);
    for (const char16_t* item : {u"Alpha", u"beta", u"Alphabet", u"Gamma", u"ALP"}) {
        Send(combo, CB_ADDSTRING, 0, Text(item));
    }
    struct Case {
        WPARAM start;
        const char16_t* text;
        LRESULT found;
    };
    const Case cases[] = {
        {static_cast<WPARAM>(-1), u"alp", 0},  // from the first
        {0, u"alp", 2},                        // from the item after the start
        {2, u"ALP", 4},
        {4, u"alp", 0},                        // wrapping round
        {3, u"gam", 3},                        // the start itself comes last
        {1, u"BETA", 1},
        {static_cast<WPARAM>(-1), u"delta", CB_ERR},
        {99, u"alpha", 0},                     // out of range: from the first
        {static_cast<WPARAM>(-1), u"", 0},     // an empty prefix matches the first after the start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.start));
        // Puts the selection on a known item before the searches, so that the failed search for
        // "delta" can be seen to leave it at 1 and not at the result of the case before.
        Send(combo, CB_SETCURSEL, 1);
        // The find comes before the select with the same arguments: both must give the same index,
        // and the one that moves the selection runs last.
        EXPECT_EQ(Send(combo, CB_FINDSTRING, c.start, Text(c.text)), c.found);
        EXPECT_EQ(Send(combo, CB_SELECTSTRING, c.start, Text(c.text)), c.found);
        EXPECT_EQ(Send(combo, CB_GETCURSEL), c.found == CB_ERR ? 1 : c.found) << "a failed search keeps the selection";
    }
    EXPECT_EQ(Send(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), Text(u"alpha")), 0);
    // From item 0 the exact search passes over Alphabet at 2, which merely begins with "alp", and
    // stops at ALP at 4, which equals it apart from case.
    EXPECT_EQ(Send(combo, CB_FINDSTRINGEXACT, 0, Text(u"alp")), 4);
    // An editable box shows any text, and a text of its own selects nothing.
    EXPECT_TRUE(SetWindowTextW(combo, u"Delta"));
    EXPECT_EQ(WindowText(combo), u"Delta");
    EXPECT_EQ(Send(combo, CB_GETCURSEL), CB_ERR);
}

// The cases run on one combo box and build on each other: a refused text is expected to leave the
// text and the selection of the case before. "Owner" therefore still shows Author at 1, and "Edit"
// still shows Editor at 2.
TEST_F(ListControlsTest, AListOnlyComboCannotShowATextOutsideItsList) {
    HWND combo = ui::CreateControl(dialog_, 11, ui::ControlKind::kComboBox, CBS_DROPDOWNLIST);
    for (const char16_t* item : {u"Reviewer", u"Author", u"Editor"}) {
        Send(combo, CB_ADDSTRING, 0, Text(item));
    }
    // Set before the texts are tried and read back after them, to show that changing the selection
    // leaves an item's data alone.
    Send(combo, CB_SETITEMDATA, 2, 0x1234);
    struct Case {
        const char16_t* text;
        LRESULT result;
        std::u16string shown;
        LRESULT selected;
    };
    const Case cases[] = {
        {u"Author", TRUE, u"Author", 1},
        {u"Owner", CB_ERR, u"Author", 1},   // refused: the box keeps what it showed
        {u"editor", TRUE, u"Editor", 2},    // the item's own text is shown
        {u"Edit", CB_ERR, u"Editor", 2},    // a prefix is not the item
    };
    for (const Case& c : cases) {
        // Narrows the text one character at a time for the trace, which works because the texts
        // are plain ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        EXPECT_EQ(Send(combo, WM_SETTEXT, 0, Text(c.text)), c.result);
        EXPECT_EQ(WindowText(combo), c.shown);
        EXPECT_EQ(Send(combo, CB_GETCURSEL), c.selected);
    }
    EXPECT_EQ(Send(combo, CB_GETITEMDATA, 2), 0x1234);
    // Selecting nothing (-1) empties the box; another index out of range leaves its text.
    EXPECT_EQ(Send(combo, CB_SETCURSEL, 1), 1);
    EXPECT_EQ(Send(combo, CB_SETCURSEL, 7), CB_ERR);
    EXPECT_EQ(WindowText(combo), u"Author");
    // CB_ERR is the answer here even though the call does its work, so the return value cannot
    // tell clearing from failure. The empty text and the missing selection checked next do.
    EXPECT_EQ(Send(combo, CB_SETCURSEL, static_cast<WPARAM>(-1)), CB_ERR);
    EXPECT_EQ(WindowText(combo), u"");
    EXPECT_EQ(Send(combo, CB_GETCURSEL), CB_ERR);
    EXPECT_EQ(Send(combo, CB_SETCURSEL, 2), 2);
    // The result is the number of items left: three less the deleted one.
    EXPECT_EQ(Send(combo, CB_DELETESTRING, 2), 2);
    EXPECT_EQ(Send(combo, CB_GETCURSEL), CB_ERR) << "the selected item went";
}

TEST_F(ListControlsTest, ListBoxSelectionsAndItemData) {
    HWND single = ui::CreateControl(dialog_, 12, ui::ControlKind::kListBox, 0);
    HWND multiple = ui::CreateControl(dialog_, 13, ui::ControlKind::kListBox, LBS_EXTENDEDSEL);
    for (HWND box : {single, multiple}) {
        for (const char16_t* item : {u"one", u"two", u"three", u"four"}) {
            const LRESULT index = Send(box, LB_ADDSTRING, 0, Text(item));
            // Gives the items the data 100 to 103. Being different from the index, the data shows
            // whether LB_GETITEMDATA answers with the one or the other.
            Send(box, LB_SETITEMDATA, static_cast<WPARAM>(index), 100 + index);
        }
    }
    // The search starts after item 1, so "t" finds "three" at 2 and not "two" at 1, which begins
    // with it as well.
    EXPECT_EQ(Send(single, LB_SELECTSTRING, 1, Text(u"t")), 2);
    EXPECT_EQ(Send(single, LB_GETCURSEL), 2);
    EXPECT_EQ(Send(single, LB_GETITEMDATA, 2), 102);
    EXPECT_EQ(Send(single, LB_SETSEL, TRUE, 1), LB_ERR) << "single selection";
    EXPECT_EQ(Send(single, LB_GETSELCOUNT), LB_ERR);
    // From item 2 the search tries "four" at 3 and "one" at 0 before it reaches "two" at 1.
    EXPECT_EQ(Send(single, LB_FINDSTRING, 2, Text(u"T")), 1) << "wrapping";

    // LB_SETSEL takes the flag first and the index second. Item 3 is selected before item 0 on
    // purpose: the list read back below must be in index order, 0 then 3, not in the order of
    // selection.
    EXPECT_EQ(Send(multiple, LB_SETSEL, TRUE, 3), 0);
    EXPECT_EQ(Send(multiple, LB_SETSEL, TRUE, 0), 0);
    // An index beyond the last item is refused and selects nothing, so the count that follows is
    // still 2.
    EXPECT_EQ(Send(multiple, LB_SETSEL, TRUE, 9), LB_ERR);
    EXPECT_EQ(Send(multiple, LB_GETSELCOUNT), 2);
    int selected[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Send(multiple, LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(selected)), 2);
    EXPECT_EQ(selected[0], 0);
    EXPECT_EQ(selected[1], 3);
    EXPECT_EQ(Send(multiple, LB_GETSELITEMS, 1, reinterpret_cast<LPARAM>(selected)), 1) << "as many as room";
    // The index -1 stands for the whole list, which clears both selected items in one call.
    EXPECT_EQ(Send(multiple, LB_SETSEL, FALSE, static_cast<LPARAM>(-1)), 0);
    EXPECT_EQ(Send(multiple, LB_GETSELCOUNT), 0);
    // The item "one" exists, so the error comes from the kind of list box: selecting by text
    // belongs to single selection.
    EXPECT_EQ(Send(multiple, LB_SELECTSTRING, static_cast<WPARAM>(-1), Text(u"one")), LB_ERR);
}

// Items with data 0..n-1 and the given texts.
void Fill(HWND view, std::initializer_list<const char16_t*> texts) {
    int index = 0;
    for (const char16_t* text : texts) {
        LVITEMW item{};
        // LVIF_STATE has to be in the mask for the state below to be taken. The view must be empty
        // beforehand, as the items go in at 0, 1, 2 and so on, and the returned index is held
        // against that.
        item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
        item.iItem = index;
        // LVITEMW has one writable pointer for reading and for setting a text. Inserting just
        // reads it, so the cast does not lead to a write into a literal.
        item.pszText = const_cast<LPWSTR>(text);
        item.lParam = index;
        // State image 1 is the unchecked box and 2 the checked one. The index sits in bits 12 to
        // 15, so the items start at 0x1000.
        item.state = INDEXTOSTATEIMAGEMASK(1);
        item.stateMask = LVIS_STATEIMAGEMASK;
        EXPECT_EQ(SendMessageW(view, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)), index);
        ++index;
    }
}

// Changes the bits named in mask and leaves the others: state 0 with mask LVIS_SELECTED deselects
// and keeps the check box. Index -1 means the whole list. The result tells whether the change went
// through, FALSE when the parent refused it.
LRESULT SetState(HWND view, int index, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    // Widening through the signed intptr_t keeps -1 as all ones in WPARAM, which is how the
    // message expects it.
    return SendMessageW(view, LVM_SETITEMSTATE, static_cast<WPARAM>(static_cast<std::intptr_t>(index)),
                        reinterpret_cast<LPARAM>(&item));
}

// The cases share one view, so their order matters: selecting alice twice shows that an unchanged
// state sends no notices, and the later "deselect all" sends one pair because alice is still the
// single selected item.
TEST_F(ListControlsTest, AListViewAsksBeforeAStateChangesAndARefusalKeepsIt) {
    HWND view = ui::CreateControl(dialog_, 14, ui::ControlKind::kListView, 0);
    Fill(view, {u"alice", u"bob", u"carol"});
    // Checking "bob" is refused by the parent; everything else goes through.
    refuse_ = [](const NMLISTVIEW& notice) {
        // Looks at the whole new state, masked to the check box bits, so bob (item 1) is refused
        // when he would end up checked (0x2000). Selecting him while he is unchecked would pass.
        return notice.iItem == 1 && (notice.uNewState & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
    };
    struct Case {
        const char* what;
        int index;
        UINT state;
        UINT mask;
        BOOL result;
        std::vector<UINT> codes;  // the notices the parent heard
        UINT after;               // the item's state afterwards (index, or item 0 for -1)
    };
    const Case cases[] = {
        {"select alice", 0, LVIS_SELECTED, LVIS_SELECTED, TRUE, {LVN_ITEMCHANGING, LVN_ITEMCHANGED},
         INDEXTOSTATEIMAGEMASK(1) | LVIS_SELECTED},
        {"select alice again: no change, no notice", 0, LVIS_SELECTED, LVIS_SELECTED, TRUE, {},
         INDEXTOSTATEIMAGEMASK(1) | LVIS_SELECTED},
        {"check bob: refused", 1, INDEXTOSTATEIMAGEMASK(2), LVIS_STATEIMAGEMASK, FALSE, {LVN_ITEMCHANGING},
         INDEXTOSTATEIMAGEMASK(1)},
        {"check carol", 2, INDEXTOSTATEIMAGEMASK(2), LVIS_STATEIMAGEMASK, TRUE, {LVN_ITEMCHANGING, LVN_ITEMCHANGED},
         INDEXTOSTATEIMAGEMASK(2)},
        {"deselect all: alice changes, the others already are", -1, 0, LVIS_SELECTED, TRUE,
         {LVN_ITEMCHANGING, LVN_ITEMCHANGED}, INDEXTOSTATEIMAGEMASK(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what filling the view and the previous case left behind, so that the codes
        // compared below belong to this change.
        notices_.clear();
        EXPECT_EQ(SetState(view, c.index, c.state, c.mask), c.result);
        std::vector<UINT> codes;
        for (const auto& notice : notices_) {
            codes.push_back(notice.hdr.code);
            EXPECT_EQ(notice.hdr.hwndFrom, view);
            EXPECT_EQ(notice.uChanged, LVIF_STATE);
        }
        EXPECT_EQ(codes, c.codes);
        // Index -1 names no item whose state could be read, so item 0 stands for the list.
        const int index = c.index < 0 ? 0 : c.index;
        // The mask 0xFFFF takes in the check box bits as well as selection and focus, so a change
        // that disturbed the others would show.
        EXPECT_EQ(static_cast<UINT>(SendMessageW(view, LVM_GETITEMSTATE, static_cast<WPARAM>(index), 0xFFFF)),
                  c.after);
    }
    // The changed notice carries the old and new states and the item's data.
    notices_.clear();
    ASSERT_TRUE(SetState(view, 2, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED));
    // Two bits set in one call make one pair of notices, not two. The assertion must stop the test
    // on another count, since notices_[1] is read next.
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1].uOldState, INDEXTOSTATEIMAGEMASK(2));
    // The new state is the complete one and not just the changed bits: carol was checked (0x2000),
    // and with selection and focus added it is 0x2003.
    EXPECT_EQ(notices_[1].uNewState, INDEXTOSTATEIMAGEMASK(2) | LVIS_SELECTED | LVIS_FOCUSED);
    EXPECT_EQ(notices_[1].lParam, 2);

    // Next items: selected from the start, above and below.
    ASSERT_TRUE(SetState(view, 0, LVIS_SELECTED, LVIS_SELECTED));
    // Alice (0) and carol (2) are selected now. The search starts after the given index: -1 finds
    // 0, 0 finds 2 and not itself, and 2 finds nothing because this search does not wrap round.
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 0, LVNI_SELECTED), 2);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 2, LVNI_SELECTED), -1);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 2);
    // Without a state flag the neighbour itself is the answer: bob at 1, though he is neither
    // selected nor focused.
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 2, LVNI_ABOVE), 1);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 0, LVNI_ABOVE), -1);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 0, LVNI_BELOW), 1);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, 2, LVNI_BELOW), -1);
    // The answer is the mark held before. It is -1 here, so selecting items through
    // LVM_SETITEMSTATE has not set it.
    EXPECT_EQ(SendMessageW(view, LVM_SETSELECTIONMARK, 0, 2), -1);
    EXPECT_EQ(SendMessageW(view, LVM_GETSELECTIONMARK, 0, 0), 2);

    notices_.clear();
    EXPECT_TRUE(SendMessageW(view, LVM_DELETEALLITEMS, 0, 0));
    // Three items go, yet one notice comes: there is none for the single items, nor for the
    // selection that goes with them.
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].hdr.code, LVN_DELETEALLITEMS);
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessageW(view, LVM_GETSELECTIONMARK, 0, 0), -1);
}

// The item data is used as an index into kNames, so it must be 0 to 3. The texts shown in the view
// play no part: the row "alice (2)" counts as "alice" and ties with item 1. A parameter other than
// 0 turns the order round, while a tie stays 0.
int CompareNames(LPARAM first, LPARAM second, LPARAM sortParameter) {
    static const char16_t* const kNames[] = {u"carol", u"alice", u"bob", u"alice"};
    const int order = std::u16string(kNames[first]).compare(kNames[second]);
    return sortParameter != 0 ? -order : order;
}

TEST_F(ListControlsTest, SortItemsOrdersByTheCallbackOnTheItemData) {
    HWND view = ui::CreateControl(dialog_, 15, ui::ControlKind::kListView, 0);
    Fill(view, {u"carol", u"alice", u"bob", u"alice (2)"});
    struct Case {
        LPARAM parameter;
        std::vector<LPARAM> order;  // the items' data, top down
    };
    // The second sort works on the order the first one left, 1, 3, 2, 0. Turned round, carol (0)
    // and bob (2) come first, and the two equal names stay as they were, 1 before 3.
    const Case cases[] = {
        {0, {1, 3, 2, 0}},  // equal names keep their order
        {1, {0, 2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter);
        // The parameter for the comparison travels in wParam and the function in lParam. The
        // function is called with the items' data, not with their row numbers.
        ASSERT_TRUE(SendMessageW(view, LVM_SORTITEMS, static_cast<WPARAM>(c.parameter),
                                 reinterpret_cast<LPARAM>(&CompareNames)));
        std::vector<LPARAM> order;
        for (int i = 0; i < 4; ++i) {
            LVITEMW item{};
            item.mask = LVIF_PARAM;
            item.iItem = i;
            ASSERT_TRUE(SendMessageW(view, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
            order.push_back(item.lParam);
        }
        EXPECT_EQ(order, c.order);
    }
    char16_t text[16];
    LVITEMW item{};
    item.pszText = text;
    item.cchTextMax = 16;
    // After the descending sort row 0 is carol. The result is the length without the terminator,
    // and the zeroed iSubItem asks for the item's own text.
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item)), 5);
    EXPECT_EQ(std::u16string(text), u"carol");
}

// CompareNames works here because the data 0 and 1 stand for carol and alice in its table, the
// same names as the rows. The sort swaps the two rows, and their column texts have to move with
// them.
TEST_F(ListControlsTest, ARowKeepsItsColumnTextsThroughASort) {
    HWND view = ui::CreateControl(dialog_, 16, ui::ControlKind::kListView, 0);
    Fill(view, {u"carol", u"alice"});
    const auto setText = [&](int row, int column, const char16_t* text) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = const_cast<char16_t*>(text);
        return SendMessageW(view, LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                            reinterpret_cast<LPARAM>(&item));
    };
    // The buffer starts out empty, so a column that was not set and a read that fails both come
    // back as "".
    const auto text = [&](int row, int column) {
        char16_t buffer[32] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = buffer;
        item.cchTextMax = 32;
        SendMessageW(view, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        return std::u16string(buffer);
    };
    // Column 2 is set while column 1 of the same row is not: the gap must read as empty afterwards
    // and must not shift the text.
    EXPECT_TRUE(setText(0, 2, u"carol@x"));
    EXPECT_TRUE(setText(1, 1, u"Alice A."));
    EXPECT_FALSE(setText(1, -1, u"no column"));
    ASSERT_TRUE(SendMessageW(view, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(&CompareNames)));
    struct Case {
        int row, column;
        const char16_t* text;
    };
    const Case cases[] = {
        {0, 0, u"alice"}, {0, 1, u"Alice A."}, {0, 2, u""}, {1, 0, u"carol"}, {1, 1, u""}, {1, 2, u"carol@x"},
    };
    for (const Case& c : cases) {
        // Row and column as one number for the trace: row 1, column 2 is 12.
        SCOPED_TRACE(c.row * 10 + c.column);
        EXPECT_EQ(text(c.row, c.column), c.text);
    }
}

TEST_F(ListControlsTest, APickerHoldsNoDateOnlyWithItsCheckBox) {
    struct Case {
        const char* what;
        DWORD style;
        BOOL setNone;
        LRESULT afterNone;
    };
    const Case cases[] = {
        {"with DTS_SHOWNONE", DTS_SHOWNONE, TRUE, static_cast<LRESULT>(GDT_NONE)},
        {"without", 0, FALSE, static_cast<LRESULT>(GDT_VALID)},
    };
    SYSTEMTIME today{};
    GetSystemTime(&today);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND picker = ui::CreateControl(dialog_, 16, ui::ControlKind::kDateTimePicker, c.style);
        SYSTEMTIME shown{};
        EXPECT_EQ(SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&shown)),
                  static_cast<LRESULT>(GDT_VALID));
        EXPECT_EQ(shown.wYear, today.wYear) << "today, from the clock";
        // With the style the picker takes the empty state; without it the call fails and the valid
        // date stays, which the next read shows through afterNone.
        EXPECT_EQ(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_NONE, 0), c.setNone);
        EXPECT_EQ(SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&shown)), c.afterNone);
        // The third field is the day of the week. It is left at 0 although this date is a Saturday
        // (6), and the picker is expected to take the date all the same.
        SYSTEMTIME date{2026, 2, 0, 28, 10, 30, 0, 0};
        // A valid date also ends the empty state, so the read after it must answer GDT_VALID in
        // both cases.
        EXPECT_TRUE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&date)));
        EXPECT_EQ(SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&shown)),
                  static_cast<LRESULT>(GDT_VALID));
        EXPECT_EQ(shown.wDay, 28);
        // February has no 30th day, so the picker must turn the date down instead of moving it
        // into March.
        SYSTEMTIME impossible{2026, 2, 0, 30, 0, 0, 0, 0};
        EXPECT_FALSE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&impossible)));
        // Without a structure to fill the picker answers GDT_ERROR, even though it holds a date at
        // this point.
        EXPECT_EQ(SendMessageW(picker, DTM_GETSYSTEMTIME, 0, 0), GDT_ERROR);
        EXPECT_TRUE(SendMessageW(picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(u"dd.MM.yyyy")));
        EXPECT_EQ(ui::PickerFormat(picker), u"dd.MM.yyyy");
        // The pickers of both cases use the same control id, so the first is removed before the
        // next is created.
        DestroyWindow(picker);
    }
}

}  // namespace

namespace {

TEST_F(ListControlsTest, HeaderColumnsClicksAndHitTests) {
    HWND view = ui::CreateControl(dialog_, 17, ui::ControlKind::kListView, 0);
    // std::pair takes its arguments by value, which turns both literals into plain pointers. The
    // pairs then have one type, as a braced list in a loop needs.
    for (const auto& [text, width] : {std::pair{u"Name", 100}, std::pair{u"Rights", 60}}) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = width;
        column.pszText = const_cast<LPWSTR>(text);
        // The index 9 lies past the end, so a column is added last: Name becomes 0 and Rights 1.
        SendMessageW(view, LVM_INSERTCOLUMNW, 9, reinterpret_cast<LPARAM>(&column));
    }
    Fill(view, {u"alice", u"bob"});
    HWND header = reinterpret_cast<HWND>(SendMessageW(view, LVM_GETHEADER, 0, 0));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
    HDITEMW arrow{};
    // With HDI_FORMAT alone in the mask the arrow is set and nothing else. The width of 60 and the
    // text "Rights" read back below show that the other fields were kept.
    arrow.mask = HDI_FORMAT;
    arrow.fmt = HDF_SORTUP;
    EXPECT_TRUE(SendMessageW(header, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&arrow)));
    HDITEMW read{};
    char16_t text[16];
    read.mask = HDI_FORMAT | HDI_TEXT | HDI_WIDTH;
    read.pszText = text;
    read.cchTextMax = 16;
    EXPECT_TRUE(SendMessageW(header, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(read.fmt, HDF_SORTUP);
    EXPECT_EQ(read.cxy, 60);
    EXPECT_EQ(std::u16string(text), u"Rights");

    struct Case {
        POINT point;
        int item;
        int column;
    };
    // The points sit on the edges of the layout. Row 0 covers y from 24 to 41 and row 1 from 42 to
    // 59; column 0 covers x from 0 to 99 and column 1 from 100 to 159. The first pixel past an
    // edge belongs to the next row or column, or to nothing.
    const Case cases[] = {
        {{5, 10}, -1, -1},                                      // on the header
        {{5, kListHeaderHeight}, 0, 0},
        {{99, kListHeaderHeight + kListRowHeight - 1}, 0, 0},
        {{100, kListHeaderHeight + kListRowHeight}, 1, 1},
        {{159, kListHeaderHeight + kListRowHeight}, 1, 1},
        {{160, kListHeaderHeight}, -1, -1},                     // right of the last column
        {{5, kListHeaderHeight + 2 * kListRowHeight}, -1, -1},  // below the last row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point.x * 1000 + c.point.y);
        // Zeroed, so the -1 expected for a miss has to be written by the view.
        LVHITTESTINFO info{};
        info.pt = c.point;
        EXPECT_EQ(SendMessageW(view, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&info)), c.item);
        EXPECT_EQ(info.iSubItem, c.column);
        EXPECT_EQ(info.flags, c.item >= 0 ? LVHT_ONITEMLABEL : LVHT_NOWHERE);
    }

    notices_.clear();
    ASSERT_TRUE(ui::ClickColumn(view, 1));
    MSG message;
    // ClickColumn has just posted the click, so no notice comes until the queue is worked off.
    // PeekMessageW ends the loop once the queue is empty, where GetMessageW would wait.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].hdr.code, LVN_COLUMNCLICK);
    EXPECT_EQ(notices_[0].iSubItem, 1);

    // A click on bob selects and focuses him alone, then the parent hears NM_CLICK.
    ASSERT_TRUE(SetState(view, 0, LVIS_SELECTED, LVIS_SELECTED));
    notices_.clear();
    ASSERT_TRUE(ui::ClickListItem(view, 1, 0));
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    std::vector<UINT> codes;
    for (const auto& notice : notices_) {
        codes.push_back(notice.hdr.code);
    }
    // One pair of notices is for alice losing the selection, and one for bob getting selection and
    // focus together. NM_CLICK comes last, so a parent that handles it already finds the new
    // selection in place.
    EXPECT_EQ(codes, (std::vector<UINT>{LVN_ITEMCHANGING, LVN_ITEMCHANGED, LVN_ITEMCHANGING, LVN_ITEMCHANGED, NM_CLICK}));
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    // Unlike a state change by message, a click moves the selection mark to the clicked item.
    EXPECT_EQ(SendMessageW(view, LVM_GETSELECTIONMARK, 0, 0), 1);
}

}  // namespace
