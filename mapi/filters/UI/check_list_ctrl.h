// CCheckListCtrl: the two-column report list of the filter dialogs, over the platform's list view.
// Column 0 holds the optional check box, column 1 a row text in the markup of check_list_markup.h
// whose links react to clicks and whose segments carry a context menu. Rows can be greyed (grey,
// no clickable links, no check box) or menu-less. The owner draws rows through DrawItem (its
// WM_DRAWITEM) and reflects clicks to OnClick, OnRightClick and OnMenuCommand; the control calls
// the owner back through three plain functions. Links and segments of a row are known once it
// has been drawn.
//
// Check modes: 0 no boxes; 1 ordinary boxes; 2 every box shows bitmap 167 and a click reports
// state 1; 3 every box shows bitmap 168 and a click reports state 0.
//
// UI thread only; the callbacks run inside the handlers and may rebuild the rows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapi/filters/UI/check_list_markup.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"

namespace sorvan {

inline constexpr int kCheckBitmapChecked = 167;
inline constexpr int kCheckBitmapCleared = 168;
// The selected row's fill.
inline constexpr COLORREF kSelectedRowColour = 0x00D9AE8D;
// The width of column 0 and the extended styles FinishSetup adds.
inline constexpr int kCheckColumnWidth = 20;
// The size SetupColumns gives a list that has none.
inline constexpr int kUnsizedListWidth = 480;
inline constexpr int kUnsizedListHeight = 240;
inline constexpr DWORD kCheckListStylesWithBoxes = 0x40404;
inline constexpr DWORD kCheckListStylesWithoutBoxes = 0x44408;

class CCheckListCtrl : public CWnd {
public:
    using LinkCallback = bool (*)(int row, int linkIndex, const LinkBox& link);
    using CheckCallback = void (*)(int row, int state);
    using CommandCallback = void (*)(const std::u16string& command, int row, int segment);

    struct MenuCommand {
        std::u16string text;
        WORD bitmap = 0;
    };

    void SetCheckMode(int mode, bool firstRowBox);
    void SetFullRowBackground(bool on) { fullRowBackground_ = on; }
    void SetLinksOn(bool on) { linksOn_ = on; }
    void SetNoHandCursor() { noHandCursor_ = true; }
    void SetLinkCallback(LinkCallback callback) { linkCallback_ = callback; }
    void SetCheckCallback(CheckCallback callback) { checkCallback_ = callback; }
    void SetCommandCallback(CommandCallback callback) { commandCallback_ = callback; }

    // Column 0 empty and kCheckColumnWidth wide; column 1 titled `heading` over the rest.
    void SetupColumns(const std::u16string& heading);
    void FinishSetup();
    DWORD ExtendedStyles() const { return extendedStyles_; }

    // The new row's index; -1 (nothing added) for an empty text. With check boxes the text gets a
    // leading space.
    int AddRow(const std::u16string& text, LPARAM itemData);
    int InsertRow(int row, const std::u16string& text, LPARAM itemData);
    bool SetRow(int row, const std::u16string& text, LPARAM itemData);
    void DeleteAllRows();
    bool DeleteRow(int row);
    int RowCount() const;
    std::u16string RowText(int row) const;
    LPARAM RowData(int row) const;
    // The box's state: true when ticked.
    bool Checked(int row) const;
    void SetChecked(int row, bool checked);
    bool Selected(int row) const;
    void Select(int row);
    int SelectionMark() const;

    void AddMenuCommand(const std::u16string& text, WORD bitmap);
    void MarkMenuLess(int row) { menuLess_.insert(row); }
    void UnmarkMenuLess(int row) { menuLess_.erase(row); }
    void ClearMenuLess() { menuLess_.clear(); }
    void MarkGreyed(int row) { greyed_.insert(row); }
    void ClearGreyed() { greyed_.clear(); }
    bool IsGreyed(int row) const { return greyed_.count(row) != 0; }

    // Exchanges the texts and check states of two rows (not their item data) and selects `b`;
    // false when either is -1.
    bool SwapRows(int a, int b);
    // The row and column under a point of the client area; row -1 on no row.
    int HitTest(POINT point, int* column) const;

    // Draws one row into the item's context and records its links and segments.
    void DrawItem(const DRAWITEMSTRUCT& item);
    // The links and segments of a drawn row; null before it is drawn.
    const RowLayout* DrawnRow(int row) const;
    int ColumnWidth(int column) const;

    // A click: the box of column 0, then a link under the point.
    void OnClick(POINT point);
    // Whether the hand cursor shows at `point`.
    bool OnMouseMove(POINT point) const;
    // A right click: the context menu of the segment under the point, when the row has one; the
    // menu's entries (the segment's text, then the commands) are kept for OnMenuCommand.
    bool OnRightClick(POINT point);
    const std::vector<std::u16string>& MenuShown() const { return menuShown_; }
    // Command k (1 to the number of commands) of the last menu.
    void OnMenuCommand(int k);

    // A user's click by what is seen, for rows not yet on a screen: row `row` is drawn (into a
    // memory context) and clicked on its check box (kClickBox) or in the middle of its link number
    // `part`. False when there is no such row or link.
    static constexpr int kClickBox = 0xFFFF;
    bool ClickRow(int row, int part);
    // A right click in the middle of segment `segment` of row `row` (drawn the same way), then
    // command `command` (from 1) of the menu shown. False when no menu shows there.
    bool ChooseRowCommand(int row, int segment, int command);

private:
    // Draws the row into a memory context; its layout, or null for no row.
    const RowLayout* DrawRow(int row);
    LPARAM Param(int row) const;
    void SetText(int row, const std::u16string& text);
    RECT RowRect(int row) const;

    int checkMode_ = 1;
    bool firstRowBox_ = true;
    bool fullRowBackground_ = true;
    bool linksOn_ = true;
    bool noHandCursor_ = false;
    DWORD extendedStyles_ = 0;
    std::vector<int> widths_;
    std::map<int, RowLayout> drawn_;
    std::vector<MenuCommand> commands_;
    std::vector<std::u16string> menuShown_;
    int menuRow_ = -1;
    int menuSegment_ = -1;
    std::set<int> menuLess_;
    std::set<int> greyed_;
    LinkCallback linkCallback_ = nullptr;
    CheckCallback checkCallback_ = nullptr;
    CommandCallback commandCallback_ = nullptr;
};

// CListBoxEx: a list box whose heading rows are drawn bold with a rule under them and cannot be
// selected: a selection that lands on a heading moves to the row after it (none at the end).
class CListBoxEx : public CWnd {
public:
    // The new row's index.
    int AddRow(const std::u16string& text, bool heading);
    bool IsHeading(int row) const;
    // LBN_SELCHANGE, handled before the owner hears it.
    void OnSelChange();
    void DrawItem(const DRAWITEMSTRUCT& item);

private:
    struct RowRecord {
        std::u16string text;
        bool heading = false;
    };
    std::vector<std::unique_ptr<RowRecord>> records_;
};

// A caption's mnemonic: the text without its first "&" and the index of the letter it marked
// (-1 when there is none).
struct Mnemonic {
    std::u16string text;
    int position = -1;
};
Mnemonic StripMnemonic(const std::u16string& caption);

// CButtonEx: a flat push button with an optional 11 by 11 icon, a hover frame and the caption's
// mnemonic letter underlined while enabled.
class CButtonEx : public CWnd {
public:
    void SetIcon(int resource, int width = 11, int height = 11) {
        icon_ = resource;
        iconWidth_ = width;
        iconHeight_ = height;
    }
    void OnMouseHover() { hover_ = true; }
    void OnMouseLeave() { hover_ = false; }
    bool Hovered() const { return hover_; }
    int MnemonicPosition() const { return mnemonic_; }
    void DrawItem(const DRAWITEMSTRUCT& item);

private:
    bool hover_ = false;
    int mnemonic_ = -1;
    int icon_ = 0;
    int iconWidth_ = 11;
    int iconHeight_ = 11;
};

}  // namespace sorvan
