// The sort-arrow list over the platform's report list view: the comparison's kinds as a table,
// the direction a header click gives, the triangle's recorded lines, and every row block freed
// exactly once whichever way the rows go.
#include "mapi/managepermissions/ah_list_ctrl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mapi/values/provider_allocation.h"

namespace sorvan {
namespace {

// HeapFreeBlock takes the address of a pointer, so it gets the address of this by-value parameter
// and never the unique_ptr's own. The unique_ptr skips its deleter for null, so a failed
// allocation never gets here.
struct RowFree {
    void operator()(AddressRow* row) const { HeapFreeBlock(&row); }
};
using HeldRow = std::unique_ptr<AddressRow, RowFree>;

// The comparison takes its rows as LPARAM, the type a list item carries. The value is only
// borrowed: the HeldRow still owns the block and must outlive the call.
LPARAM AsParam(const HeldRow& row) {
    return reinterpret_cast<LPARAM>(row.get());
}

// Kinds 0, 1 and 2 compare the name as a number, the name as text and the address. Adding 3 gives
// the same comparison descending, so 4 is kind 1 reversed. A kind outside 0 to 5 finds the rows
// equal.
TEST(CompareAddressRowsTest, KindsAsTable) {
    struct Case {
        const char* what;
        std::u16string firstName, firstAddress, secondName, secondAddress;
        LPARAM kind;
        int expected;
    };
    // As numbers 10 is above 9, giving 1. As text the first units decide, and '1' (0x31) is below
    // '9' (0x39), giving -1. The saturated rows clamp to the ends of a signed 32-bit number, so
    // 99999999999 equals 2147483647. U+E000 would be negative in a signed 16-bit comparison and
    // would then sort before U+00E9.
    const Case cases[] = {
        {"10 against 9 as a number", u"10", u"a", u"9", u"b", 0, 1},
        {"10 against 9 as text", u"10", u"a", u"9", u"b", 1, -1},
        {"10 against 9 as a number, descending", u"10", u"a", u"9", u"b", 3, -1},
        {"10 against 9 as text, descending", u"10", u"a", u"9", u"b", 4, 1},
        {"addresses", u"x", u"b@d", u"x", u"a@d", 2, 1},
        {"addresses, descending", u"x", u"b@d", u"x", u"a@d", 5, -1},
        {"equal names as text", u"Ann", u"1", u"Ann", u"2", 1, 0},
        {"equal names as text, descending", u"Ann", u"1", u"Ann", u"2", 4, 0},
        {"a prefix sorts first", u"Ann", u"", u"Anna", u"", 1, -1},
        {"units unsigned: U+E000 after U+00E9", u"\uE000", u"", u"\u00E9", u"", 1, 1},
        {"upper case before lower", u"B", u"", u"a", u"", 1, -1},
        {"numbers with blanks and signs", u"  -5", u"", u"+3", u"", 0, -1},
        {"no digits read as 0", u"abc", u"", u"0", u"", 0, 0},
        {"saturated above 32 bits", u"99999999999", u"", u"2147483647", u"", 0, 0},
        {"saturated below", u"-99999999999", u"", u"-2147483648", u"", 3, 0},
        {"kind 6", u"a", u"", u"b", u"", 6, 0},
        {"kind -1", u"a", u"", u"b", u"", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRow first(AllocAddressRow(c.firstName, c.firstAddress));
        HeldRow second(AllocAddressRow(c.secondName, c.secondAddress));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(CompareAddressRows(AsParam(first), AsParam(second), c.kind), c.expected);
        // The swapped call must give the negated result, because a sort needs a consistent order.
        // Where 0 is expected, both directions must give 0.
        EXPECT_EQ(CompareAddressRows(AsParam(second), AsParam(first), c.kind), -c.expected);
    }
}

TEST(CompareAddressRowsTest, MissingBlocksAndTextsGiveZero) {
    HeldRow row(AllocAddressRow(u"9", u"a"));
    // This row exists but has no texts, which is a different case from the zero LPARAM above it.
    // It lives on the stack, so it is never given to a HeldRow, whose deleter would pass it to the
    // heap.
    AddressRow nulls{0, nullptr, nullptr};
    for (LPARAM kind = 0; kind <= 5; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(CompareAddressRows(AsParam(row), 0, kind), 0);
        EXPECT_EQ(CompareAddressRows(0, AsParam(row), kind), 0);
        EXPECT_EQ(CompareAddressRows(AsParam(row), reinterpret_cast<LPARAM>(&nulls), kind), 0);
        EXPECT_EQ(CompareAddressRows(reinterpret_cast<LPARAM>(&nulls), AsParam(row), kind), 0);
    }
}

TEST(CompareAddressRowsTest, BlockLayoutHoldsBothTexts) {
    HeldRow row(AllocAddressRow(u"Ann Lee", u"ann@example.org"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, 0u);
    EXPECT_EQ(std::u16string(row->name), u"Ann Lee");
    EXPECT_EQ(std::u16string(row->address), u"ann@example.org");
    // The texts follow the three fields, name first.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(row->name),
              reinterpret_cast<const unsigned char*>(row.get()) + sizeof(AddressRow));
    // "Ann Lee" is seven units and its terminator the eighth, so the address begins at name + 8
    // with no gap. Both texts therefore live inside the row's own block, and a single free
    // releases all of it.
    EXPECT_EQ(row->address, row->name + 8);
}

// A parent window that reflects its notifications to the list, as a dialog owning it does.
class AHListCtrlTest : public ::testing::Test {
protected:
    // The callback reads list_ at each message, so notifications that arrive before the list
    // object exists, or after it is reset, go to the default procedure. The baseline is taken once
    // the parent exists and before any row does, so TearDown can compare against it.
    void SetUp() override {
        parent_ =
            ui::CreateHeadlessWindow(nullptr, 0, [this](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
                if (m == WM_NOTIFY && list_ != nullptr) {
                    LRESULT result = 0;
                    if (list_->OnChildNotify(reinterpret_cast<const NMHDR*>(lp), &result)) {
                        // Only notifications that the list reports as handled are counted. The
                        // others fall through to DefWindowProcW with no trace in the count.
                        ++reflected_;
                        return result;
                    }
                }
                return DefWindowProcW(w, m, wp, lp);
            });
        ASSERT_NE(parent_, nullptr);
        baseline_ = testing::PrivateHeapLiveBlocks();
    }
    // The list object goes first, which also leaves list_ null, so nothing the control sends while
    // it is destroyed is reflected to a dead object. A test that has already destroyed its control
    // must have set control_ to null. The heap is compared last, when list and windows are both
    // gone.
    void TearDown() override {
        list_.reset();
        if (control_ != nullptr) {
            DestroyWindow(control_);
        }
        DestroyWindow(parent_);
        EXPECT_EQ(testing::PrivateHeapLiveBlocks(), baseline_);
    }

    // Both columns are 300 wide and headed "Name", which the drawing tests rely on for their text
    // and widths. textColumn0 chooses whether column 0 is sorted as text or as a number. The
    // columns are inserted before AttachList, so the header already has its two items when the
    // list object takes over the control.
    void MakeList(bool textColumn0) {
        control_ = ui::CreateControl(parent_, 1053, ui::ControlKind::kListView);
        ASSERT_NE(control_, nullptr);
        for (int column = 0; column < 2; ++column) {
            char16_t heading[] = u"Name";
            LVCOLUMNW made{LVCF_TEXT | LVCF_WIDTH, 0, 300, heading, 0, column};
            SendMessageW(control_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                         reinterpret_cast<LPARAM>(&made));
        }
        list_ = std::make_unique<CAHListCtrl>(textColumn0);
        ASSERT_TRUE(list_->AttachList(control_));
    }

    // Runs until the queue is empty, so whatever a click has posted is done before a test reads
    // the result.
    void Pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }

    // A failed assertion in here returns only from this helper, so the calling test goes on to its
    // own checks.
    void Click(int column) {
        ASSERT_TRUE(ui::ClickColumn(control_, column));
        Pump();
    }

    // Follows each item's lParam to its AddressRow, so the result is the order of the row blocks
    // as the list now holds them. The rows must still be alive when this is called.
    std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        const auto count = SendMessageW(control_, LVM_GETITEMCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            LVITEMW item{};
            item.mask = LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            SendMessageW(control_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
            names.emplace_back(reinterpret_cast<const AddressRow*>(item.lParam)->name);
        }
        return names;
    }

    // Asks the header window itself, so the tests see the format really set on the item and not
    // what the list object has recorded.
    int HeaderFormat(int column) {
        HDITEMW item{};
        item.mask = HDI_FORMAT;
        SendMessageW(list_->Header().m_hWnd, HDM_GETITEMW, static_cast<WPARAM>(column),
                     reinterpret_cast<LPARAM>(&item));
        return item.fmt;
    }

    HWND parent_ = nullptr;
    HWND control_ = nullptr;
    std::unique_ptr<CAHListCtrl> list_;
    // Counts the notifications that the list handled, not all those the parent received.
    int reflected_ = 0;
    std::int64_t baseline_ = 0;
};

TEST_F(AHListCtrlTest, NewControlDrawsNoArrowUntilTheFirstClick) {
    MakeList(true);
    // Column 0 ascending is on record from the start although no item is marked for owner drawing.
    // That is why a first click on column 0 gives descending.
    EXPECT_EQ(list_->Header().SortColumn(), 0);
    EXPECT_TRUE(list_->Header().Ascending());
    EXPECT_EQ(list_->Header().Repaints(), 0);
    EXPECT_EQ(HeaderFormat(0) & kHeaderOwnerDraw, 0);
    EXPECT_EQ(HeaderFormat(1) & kHeaderOwnerDraw, 0);
}

TEST_F(AHListCtrlTest, ClicksFlipTheDirectionOnlyOnTheSortColumn) {
    MakeList(true);
    // Names and addresses run in opposite orders, so the resulting names show which column was
    // compared. By address ascending the rows are 1@x, 2@x, 3@x, which is c, b, a; by name
    // ascending they are a, b, c.
    const std::pair<std::u16string, std::u16string> rows[] = {{u"b", u"2@x"}, {u"c", u"1@x"}, {u"a", u"3@x"}};
    for (const auto& [name, address] : rows) {
        // The current item count serves as the index, so each row is appended and the list starts
        // in the unsorted order b, c, a.
        ASSERT_GE(list_->InsertAddressRow(static_cast<int>(SendMessageW(control_, LVM_GETITEMCOUNT, 0, 0)),
                                          name, address),
                  0);
    }
    struct Step {
        int column;
        bool ascending;
        std::vector<std::u16string> names;
    };
    const Step steps[] = {
        // Column 0 of a new control: the recorded ascending flips.
        {0, false, {u"c", u"b", u"a"}},
        // Another column keeps the direction.
        {1, false, {u"a", u"b", u"c"}},
        // The same column again flips it.
        {1, true, {u"c", u"b", u"a"}},
        {0, true, {u"a", u"b", u"c"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.column);
        Click(step.column);
        EXPECT_EQ(list_->Header().SortColumn(), step.column);
        EXPECT_EQ(list_->Header().Ascending(), step.ascending);
        EXPECT_EQ(Names(), step.names);
        EXPECT_NE(HeaderFormat(step.column) & kHeaderOwnerDraw, 0);
    }
    // Each of the four clicks changes the column or the direction, so each costs exactly one
    // repaint. The count of 4 also means that inserting the rows led to no handled notification.
    EXPECT_EQ(reflected_, 4);
    EXPECT_EQ(list_->Header().Repaints(), 4);
}

TEST_F(AHListCtrlTest, ColumnZeroAsNumberOrText) {
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text);
        MakeList(text);
        ASSERT_EQ(list_->InsertAddressRow(0, u"9", u"a"), 0);
        ASSERT_EQ(list_->InsertAddressRow(1, u"10", u"b"), 1);
        // Twice: descending, then ascending.
        Click(0);
        Click(0);
        // As text "10" comes before "9" because '1' is below '9'; as numbers 9 comes before 10.
        // The rows went in as 9, 10, so only the text pass has to end in another order.
        EXPECT_EQ(Names(), text ? (std::vector<std::u16string>{u"10", u"9"})
                                : (std::vector<std::u16string>{u"9", u"10"}));
        // The next pass builds a new control under the same parent, so this one is taken down in
        // TearDown's order. Setting control_ to null keeps TearDown from destroying the last one a
        // second time.
        list_.reset();
        DestroyWindow(control_);
        control_ = nullptr;
    }
}

TEST_F(AHListCtrlTest, SameSortArrowChangesNothing) {
    MakeList(true);
    CArrowHeaderCtrl& header = list_->Header();
    // The four return values in this test, 0, 0, 1 and 1, are the sort column as it stood before
    // each call. This call repeats the state a new control has, so it neither repaints nor marks
    // the item.
    EXPECT_EQ(header.SetSortArrow(0, true), 0);
    EXPECT_EQ(header.Repaints(), 0);
    EXPECT_EQ(header.SetSortArrow(1, true), 0);
    EXPECT_EQ(header.SetSortArrow(1, false), 1);
    // Moving to column 1 and then turning its direction are two changes, hence two repaints; the
    // first call added none.
    EXPECT_EQ(header.Repaints(), 2);
    // Column 0 has been the sort column but was never set by a call that changed something, so it
    // is still unmarked. The next call marks it.
    EXPECT_EQ(HeaderFormat(0) & kHeaderOwnerDraw, 0);
    EXPECT_EQ(header.SetSortArrow(0, false), 1);
    // Items stay owner-drawn once marked.
    EXPECT_NE(HeaderFormat(0) & kHeaderOwnerDraw, 0);
    EXPECT_NE(HeaderFormat(1) & kHeaderOwnerDraw, 0);
}

TEST_F(AHListCtrlTest, TriangleLines) {
    MakeList(true);
    const LONG s = kCharAdvance;  // a space's width in the fixed metrics
    // The left edge is 10 and not 0, so an offset measured from the window instead of the item
    // would show in the recorded lines.
    const RECT item{10, 0, 310, 24};
    const LONG L = item.left;
    const LONG B = item.bottom;
    // With fixed metrics the four letters take 4 * s, so X is L + 16 * s. The triangle lies to the
    // left of X, with its tip near X - 4 * s and its base from about X - 5 * s to X - 3 * s.
    const LONG X = L + 4 * kCharAdvance + 12 * s;  // "Name" is four characters wide
    struct Case {
        bool ascending;
        std::vector<std::vector<long long>> moves;  // LineTo: from x, from y, to x, to y
    };
    // Each line begins where the pen was left, or one or two pixels from it. Ascending starts at
    // the tip on top, runs down to the right corner, along the base to the left and back up.
    // Descending starts at the top right corner, goes down to the tip, up to the left corner and
    // back along the top.
    const Case cases[] = {
        {true,
         {{X - 4 * s, 2 * s - 1, X - 3 * s, B - 2 * s},
          {X - 3 * s, B - 2 * s, X - 5 * s - 2, B - 2 * s},
          {X - 5 * s - 1, B - 2 * s - 1, X - 4 * s, 2 * s - 2}}},
        {false,
         {{X - 3 * s, 2 * s - 1, X - 4 * s - 1, B - 2 * s + 1},
          {X - 4 * s - 1, B - 2 * s, X - 5 * s - 1, 2 * s - 1},
          {X - 5 * s - 1, 2 * s - 1, X - 3 * s, 2 * s - 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ascending);
        // Going through column 1 makes the next call a real change in both passes. Setting column
        // 0 ascending on a new control would change nothing and leave the item unmarked.
        list_->Header().SetSortArrow(1, !c.ascending);
        list_->Header().SetSortArrow(0, c.ascending);
        HDC dc = CreateCompatibleDC(nullptr);
        const DRAWITEMSTRUCT draw{0, 0, 0, ODA_DRAWENTIRE, 0, list_->Header().m_hWnd, dc, item, 0};
        list_->Header().DrawItem(draw);
        std::vector<std::vector<long long>> lines;
        for (const ui::DrawCall& call : ui::DrawCalls(dc)) {
            if (call.name == "LineTo") {
                lines.push_back(call.numbers);
            }
        }
        EXPECT_EQ(lines, c.moves);
        DeleteDC(dc);
    }
}

TEST_F(AHListCtrlTest, TextRectangleOfSortedPressedAndPlainItems) {
    MakeList(true);
    const LONG s = kCharAdvance;
    const RECT item{10, 0, 310, 24};
    struct Case {
        const char* what;
        UINT itemId;
        UINT state;
        std::vector<long long> rect;
        bool triangle;
    };
    // The text is inset by 2 * s on both sides, and on the sort column by 8 * s on the right to
    // leave room for the triangle. Pressed moves left and right by 1 and the top by 2 while the
    // bottom stays, so 10, 0, 310 becomes 11, 2, 311 before the insets. The state must be
    // ODS_SELECTED alone: with ODS_FOCUS added nothing moves.
    const Case cases[] = {
        {"sort column", 0, 0, {10 + 2 * s, 0, 310 - 8 * s, 24}, true},
        {"sort column pressed", 0, ODS_SELECTED, {11 + 2 * s, 2, 311 - 8 * s, 24}, true},
        {"other column", 1, 0, {10 + 2 * s, 0, 310 - 2 * s, 24}, false},
        {"other column focused, not only pressed",
         1,
         ODS_SELECTED | ODS_FOCUS,
         {10 + 2 * s, 0, 310 - 2 * s, 24},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HDC dc = CreateCompatibleDC(nullptr);
        const DRAWITEMSTRUCT draw{0,  0,    c.itemId, ODA_DRAWENTIRE, c.state, list_->Header().m_hWnd,
                                  dc, item, 0};
        list_->Header().DrawItem(draw);
        bool drewText = false;
        bool drewLine = false;
        for (const ui::DrawCall& call : ui::DrawCalls(dc)) {
            if (call.name == "DrawTextW") {
                drewText = true;
                EXPECT_EQ(call.text, u"Name");
                // A recorded DrawTextW call holds the rectangle in its first four numbers and the
                // format flags in the fifth.
                EXPECT_EQ(std::vector<long long>(call.numbers.begin(), call.numbers.begin() + 4), c.rect);
                EXPECT_EQ(static_cast<UINT>(call.numbers[4]),
                          DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE | DT_VCENTER);
            }
            // Stays true once a line has been seen, whatever calls follow it.
            drewLine = drewLine || call.name == "LineTo";
        }
        EXPECT_TRUE(drewText);
        EXPECT_EQ(drewLine, c.triangle);
        DeleteDC(dc);
    }
}

TEST_F(AHListCtrlTest, EveryRowBlockFreedOnce) {
    MakeList(true);
    const std::int64_t before = testing::PrivateHeapLiveBlocks();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(list_->InsertAddressRow(i, u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)), u"a"),
                  i);
    }
    // Five rows add five blocks, one for each row, because a row's texts share its block.
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before + 5);
    // Deleting every row frees the five blocks; the rows inserted afterwards go with the list.
    SendMessageW(control_, LVM_DELETEALLITEMS, 0, 0);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
    EXPECT_EQ(list_->OwnedRows(), 0u);
    // Clearing a list that is already empty must free nothing, so the count has to stay where it
    // was.
    SendMessageW(control_, LVM_DELETEALLITEMS, 0, 0);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
    ASSERT_EQ(list_->InsertAddressRow(0, u"late", u"b"), 0);
    ASSERT_EQ(list_->InsertAddressRow(0, u"later", u"c"), 0);
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before + 2);
    // The window goes first (as a dialog's controls do), then the object: freed once (TearDown
    // checks the heap returns to where it was).
    DestroyWindow(control_);
    control_ = nullptr;
    list_.reset();
    // While the window was being destroyed list_ was still set, so its notifications reached the
    // list object. The object's own end must then not free the same two blocks again.
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), before);
}

}  // namespace
}  // namespace sorvan
