/*
 * Fits the page windows of a tab control into its display area and leaves the selected one
 * visible. The tab index serves directly as the index into the page span, so pages must be given
 * in tab order; a null entry keeps its place but is skipped.
 */
#include "mapi/managepermissions/tab_pages.h"

#include "platform/ui/tab_control.h"

namespace sorvan {

void LayOutTabPages(HWND tab, std::span<const HWND> pages) {
    const auto selected = ::SendMessageW(tab, TCM_GETCURSEL, 0, 0);
    // TCM_GETCURSEL answers -1 without a selection, which the cast alone would turn into a huge
    // index.
    if (selected < 0 || static_cast<std::size_t>(selected) >= pages.size()) {
        return;
    }
    const HWND shown = pages[static_cast<std::size_t>(selected)];
    if (shown != nullptr) {
        ::ShowWindow(shown, SW_HIDE);
    }
    RECT area{};
    RECT place{};
    (void)GetClientRect(tab, &area);
    ::SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    (void)GetWindowRect(tab, &place);  // the tab's position within the dialog
    // With the tab at (10, 20) and its display area starting at (4, 24), pages go to (14, 44).
    const int left = place.left + area.left;
    const int top = place.top + area.top;
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    for (const HWND page : pages) {
        if (page != nullptr) {
            ::ShowWindow(page, SW_HIDE);
            (void)MoveWindow(page, left, top, width, height, FALSE);
        }
    }
    if (shown != nullptr) {
        (void)MoveWindow(shown, left, top, width, height, TRUE);
        ::ShowWindow(shown, SW_SHOW);
        ::EnableWindow(shown, TRUE);
    }
}

}  // namespace sorvan
