// The recording device context: what was drawn where, under which clip, with the fixed text
// metrics; owner-draw items reach the parent.
#include "platform/ui/gdi.h"

#include <gtest/gtest.h>

namespace {

// Walks one device context through fills, clipping, text and lines, then compares the recorded
// calls; the order matters because the later checks address the calls by position.
TEST(GdiTest, RecordsCallsWithTheirClipAndFixedMetrics) {
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    RECT rect{10, 20, 110, 40};
    EXPECT_EQ(FillRect(dc, &rect, brush), 1);
    // SaveDC answers the number of the level saved, so the first save gives 1.
    EXPECT_EQ(SaveDC(dc), 1);
    EXPECT_EQ(IntersectClipRect(dc, 0, 0, 50, 50), 2);
    // Both rectangles together leave x from 40 to 50, which are the clip edges checked on the text
    // call below.
    EXPECT_EQ(IntersectClipRect(dc, 40, 0, 100, 100), 2) << "clips narrow each other";
    EXPECT_TRUE(TextOutW(dc, 12, 22, u"Reviewer", -1));
    // -1 pops the latest level, and with it the clip set since SaveDC.
    EXPECT_TRUE(RestoreDC(dc, -1));
    EXPECT_TRUE(DrawFocusRect(dc, &rect));
    EXPECT_TRUE(MoveToEx(dc, 0, 5, nullptr));
    EXPECT_TRUE(LineTo(dc, 30, 5));
    EXPECT_TRUE(RoundRect(dc, 1, 2, 3, 4, 5, 6));
    EXPECT_FALSE(RestoreDC(dc, 1)) << "nothing saved any more";

    SIZE size{};
    EXPECT_TRUE(GetTextExtentPoint32W(dc, u"abcd", 4, &size));
    EXPECT_EQ(size.cx, 4 * kCharAdvance);
    EXPECT_EQ(size.cy, kCharHeight);
    RECT measure{5, 5, 5, 5};
    // Two lines give the height, and the longer one, "three" with 5 characters, gives the width;
    // DT_CALCRECT keeps the top left corner at 5.
    EXPECT_EQ(DrawTextW(dc, u"one\nthree", -1, &measure, DT_CALCRECT), 2 * kCharHeight);
    EXPECT_EQ(measure.right, 5 + 5 * kCharAdvance);
    EXPECT_EQ(measure.bottom, 5 + 2 * kCharHeight);

    const auto calls = ui::DrawCalls(dc);
    // The five are FillRect, TextOutW, DrawFocusRect, LineTo and RoundRect. MoveToEx leaves no
    // entry of its own.
    ASSERT_EQ(calls.size(), 5u) << "measuring draws nothing";
    EXPECT_EQ(calls[0].name, "FillRect");
    EXPECT_EQ(calls[0].numbers, (std::vector<long long>{10, 20, 110, 40, RGB(1, 2, 3)}));
    EXPECT_FALSE(calls[0].clipped);
    EXPECT_EQ(calls[1].name, "TextOutW");
    EXPECT_EQ(calls[1].text, u"Reviewer");
    EXPECT_TRUE(calls[1].clipped);
    EXPECT_EQ(calls[1].clip.left, 40);
    EXPECT_EQ(calls[1].clip.right, 50);
    EXPECT_FALSE(calls[2].clipped) << "the clip went with the restored level";
    // The line's record starts at the point MoveToEx set (0, 5) and ends at (30, 5).
    EXPECT_EQ(calls[3].numbers, (std::vector<long long>{0, 5, 30, 5}));
    EXPECT_EQ(calls[4].name, "RoundRect");
    EXPECT_TRUE(DeleteObject(brush));
    // A second delete of the same handle must fail, for the brush as for the context.
    EXPECT_FALSE(DeleteObject(brush));
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_FALSE(DeleteDC(dc));
    EXPECT_TRUE(ui::DrawCalls(dc).empty());
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), 16);
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
}

TEST(GdiTest, AnOwnerDrawnItemIsDrawnByTheParent) {
    HWND dialog = ui::CreateHeadlessWindow(nullptr, 0, [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_DRAWITEM) {
            const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
            // A copy, because the item structure is const here and DrawTextW takes a rectangle it
            // may write to.
            RECT rect = draw->rcItem;
            FillRect(draw->hDC, &rect,
                     GetSysColorBrush((draw->itemState & ODS_SELECTED) != 0 ? COLOR_HIGHLIGHT : COLOR_WINDOW));
            DrawTextW(draw->hDC, u"item", -1, &rect, DT_SINGLELINE | DT_VCENTER);
            return TRUE;
        }
        return DefWindowProcW(w, m, wp, lp);
    });
    HWND list = ui::CreateHeadlessWindow(dialog, 44, {});
    // The item is drawn for the list, yet the two calls returned come from the dialog's
    // WM_DRAWITEM handler.
    const auto calls = ui::DrawItem(list, ODT_LISTVIEW, 3, ODS_SELECTED, RECT{0, 16, 200, 32}, 7);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].numbers.back(), static_cast<long long>(GetSysColor(COLOR_HIGHLIGHT)));
    EXPECT_EQ(calls[1].text, u"item");
    // The second number is the rectangle's top, so the item was drawn in its own row.
    EXPECT_EQ(calls[1].numbers[1], 16);
    DestroyWindow(dialog);
}

}  // namespace
