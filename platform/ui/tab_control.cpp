/*
 * Gives headless windows the behaviour of tab and tooltip controls. CreateTabOrToolTip makes a
 * shared state object, captures it in the window's procedure and attaches it to the window under a
 * data key. Messages reach TabProcedure or ToolTipProcedure, which work on that state, while
 * ClickTab and ReadToolTips use the key to recognise their kind of control. Tool records have a
 * mutex because ReadToolTips reads them directly; tab items are touched only in TabProcedure and
 * have none.
 */
#include "platform/ui/tab_control.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"
#include "platform/win32/utf.h"

namespace {

// Each key must stay tied to one state type, because ReadToolTips casts what it finds without a
// check.
constexpr int kTabData = 30;
constexpr int kToolTipData = 31;
// Posted to a tab control by ClickTab: wParam the tab.
constexpr UINT kTabClick = WM_USER + 0x7F2;
constexpr LONG kTabHeight = 24;
constexpr LONG kBorder = 4;

struct TabItem {
    std::u16string text;
    LPARAM data = 0;
};

struct TabState {
    std::vector<TabItem> items;
    // -1 while there are no items, otherwise a valid index: the first insertion selects tab 0, and
    // TCM_SETCURSEL refuses anything out of range.
    int current = -1;
};

struct ToolTipState {
    std::mutex lock;
    std::vector<ui::ToolTipRecord> tools;
};

// Sends rather than posts, so the notice on the stack outlives its use and the parent's answer
// comes back. Without a parent the answer is 0, which a click takes as consent.
LRESULT NotifyTabParent(HWND self, UINT code) {
    HWND parent = GetParent(self);
    if (parent == nullptr) {
        return 0;
    }
    NMHDR notice{self, static_cast<UINT_PTR>(GetDlgCtrlID(self)), code};
    return SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(GetDlgCtrlID(self)), reinterpret_cast<LPARAM>(&notice));
}

LRESULT TabProcedure(TabState& tabs, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto count = static_cast<int>(tabs.items.size());
    switch (message) {
    case TCM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
        if (item == nullptr) {
            return -1;
        }
        TabItem made;
        if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr) {
            made.text = std::u16string(win32::WideView(item->pszText));
        }
        made.data = (item->mask & TCIF_PARAM) != 0 ? item->lParam : 0;
        // Positions past the end append: 99 with two tabs becomes 2. Negative ones become 0.
        const int at = std::clamp(static_cast<int>(wParam), 0, count);
        tabs.items.insert(tabs.items.begin() + at, std::move(made));
        // An insertion at or before the current tab moves its index along, so the same tab stays
        // current: with 1 current, inserting at 0 makes it 2.
        if (tabs.current == -1) {
            tabs.current = 0;
        } else if (tabs.current >= at) {
            ++tabs.current;
        }
        return at;
    }
    case TCM_GETITEMCOUNT: return count;
    case TCM_DELETEALLITEMS:
        tabs.items.clear();
        tabs.current = -1;
        return TRUE;
    case TCM_GETCURSEL: return tabs.current;
    case TCM_SETCURSEL: {
        const int previous = tabs.current;
        // Goes through a signed type, so that a -1 passed as WPARAM is seen as negative and
        // refused.
        const auto index = static_cast<int>(static_cast<std::intptr_t>(wParam));
        if (index < 0 || index >= count) {
            return -1;
        }
        tabs.current = index;
        return previous;
    }
    case TCM_GETITEMW: {
        auto* item = reinterpret_cast<TCITEMW*>(lParam);
        const auto index = static_cast<int>(static_cast<std::intptr_t>(wParam));
        if (item == nullptr || index < 0 || index >= count) {
            return FALSE;
        }
        const TabItem& source = tabs.items[static_cast<std::size_t>(index)];
        if ((item->mask & TCIF_PARAM) != 0) {
            item->lParam = source.data;
        }
        if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
            // cchTextMax includes the terminator: with 4, "General" is copied as "Gen" and a zero.
            const std::size_t copied = std::min<std::size_t>(source.text.size(), static_cast<std::size_t>(item->cchTextMax) - 1);
            std::copy_n(source.text.data(), copied, item->pszText);
            item->pszText[copied] = u'\0';
        }
        return TRUE;
    }
    case TCM_ADJUSTRECT: {
        auto* rect = reinterpret_cast<RECT*>(lParam);
        if (rect == nullptr) {
            return 0;
        }
        // One formula serves both directions. With sign 1, {0, 0, 300, 200} becomes {4, 28, 296,
        // 196}; with -1 the same amounts are given back.
        const LONG sign = wParam != 0 ? -1 : 1;
        rect->left += sign * kBorder;
        rect->right -= sign * kBorder;
        rect->top += sign * (kTabHeight + kBorder);
        rect->bottom -= sign * kBorder;
        return 0;
    }
    case kTabClick: {
        const auto index = static_cast<int>(wParam);
        if (index < 0 || index >= count || index == tabs.current) {
            return 0;
        }
        // The current tab changes only after the parent has answered, so during TCN_SELCHANGING it
        // still reads the old index and during TCN_SELCHANGE the new one.
        if (NotifyTabParent(self, TCN_SELCHANGING) != FALSE) {
            return 0;  // the page refused to be left
        }
        tabs.current = index;
        NotifyTabParent(self, TCN_SELCHANGE);
        return 0;
    }
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

LRESULT ToolTipProcedure(ToolTipState& tips, HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case TTM_ADDTOOLW:
    case TTM_DELTOOLW: {
        const auto* info = reinterpret_cast<const TTTOOLINFOW*>(lParam);
        if (info == nullptr) {
            return FALSE;
        }
        std::lock_guard guard(tips.lock);
        // Window and id together identify a tool. Adding removes the old entry first, so a repeat
        // replaces the text instead of making a second record; deleting an unknown tool still
        // returns TRUE.
        std::erase_if(tips.tools, [info](const ui::ToolTipRecord& tool) {
            return tool.window == info->hwnd && tool.id == info->uId;
        });
        if (message == TTM_ADDTOOLW) {
            tips.tools.push_back(ui::ToolTipRecord{
                info->hwnd, info->uId,
                info->lpszText != nullptr ? std::u16string(win32::WideView(info->lpszText)) : std::u16string()});
        }
        return TRUE;
    }
    case TTM_ACTIVATE: return 0;
    default: return DefWindowProcW(self, message, wParam, lParam);
    }
}

}  // namespace

namespace ui {

// True means that the click was posted, not that the tab changed: a bad index, the current tab or
// a refusal is settled later in TabProcedure.
bool ClickTab(HWND tab, int index) {
    return detail::GetWindowData(tab, kTabData) != nullptr &&
           PostMessageW(tab, kTabClick, static_cast<WPARAM>(index), 0) != FALSE;
}

bool ReadToolTips(HWND tooltip, std::vector<ToolTipRecord>* tools) {
    // The shared pointer keeps the state alive during the copy, even if the window lets go of its
    // share. On failure the caller's vector is left as it was.
    auto tips = std::static_pointer_cast<ToolTipState>(detail::GetWindowData(tooltip, kToolTipData));
    if (!tips) {
        return false;
    }
    std::lock_guard guard(tips->lock);
    *tools = tips->tools;
    return true;
}

namespace detail {

HWND CreateTabOrToolTip(HWND parent, int id, bool tab) {
    if (tab) {
        auto tabs = std::make_shared<TabState>();
        // The procedure owns a share of the state from the start, so a message that arrives before
        // SetWindowData already finds it.
        HWND control = CreateHeadlessWindow(parent, id, [tabs](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
            return TabProcedure(*tabs, self, message, wParam, lParam);
        });
        if (control != nullptr) {
            SetWindowData(control, kTabData, tabs);
        }
        return control;
    }
    auto tips = std::make_shared<ToolTipState>();
    HWND control = CreateHeadlessWindow(parent, id, [tips](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
        return ToolTipProcedure(*tips, self, message, wParam, lParam);
    });
    if (control != nullptr) {
        SetWindowData(control, kToolTipData, tips);
    }
    return control;
}

}  // namespace detail

}  // namespace ui
