// The two controls of the rule editor's pages.
//
// CFLinkCheckListBox: a check list over a dialog's list box (attached with Attach(GetDlgItem(id))),
// whose item texts mark their placeholders with "<" and ">": those parts are drawn underlined in
// the link colour. With a bitmap, each item shows the bitmap where its check box would be; a
// click there still turns the item's check state over and tells the parent CLBN_CHKCHANGE.
//
// CLinkRichEditCtrl: a read-only rich edit control (attached the same way) showing a rule as text,
// with a list of links, ranges of the text that stand for a rule's parameters: each records its
// start and length in characters, the kind of editor a click on it opens, the parameter's code
// and whether the parameter has a value. Positions stay right only while every change of the
// text goes through these operations.
//
// Both UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/rich_edit.h"

// A check list box tells its parent that the user turned an item's check over (the high word of
// WM_COMMAND's wParam).
inline constexpr UINT CLBN_CHKCHANGE = 40;

namespace sorvan {

// Link colours: a parameter without a value, with one, inactive display, the line's image.
inline constexpr COLORREF kLinkNoValue = 255;
inline constexpr COLORREF kLinkValue = 0xFF0000;
inline constexpr COLORREF kLinkInactive = 0x800080;
inline constexpr COLORREF kLinkImage = 0;

class CFLinkCheckListBox : public CWnd {
public:
    // With a nonzero `bitmapId` the items show that bitmap in place of their check boxes.
    explicit CFLinkCheckListBox(UINT bitmapId = 0);

    int AddString(const std::u16string& text);
    int GetCount() const;
    std::u16string GetText(int item) const;
    int GetCurSel() const;
    int GetCheck(int item) const;
    void SetCheck(int item, int check);
    UINT Bitmap() const { return bitmap_; }

    // The user clicks where item `item`'s check box is: the item is selected, its check state
    // turned over, and the parent hears CLBN_CHKCHANGE. False for no such item.
    bool ClickCheckBox(int item);

    // A message the parent reflects (WM_DRAWITEM, WM_MEASUREITEM, WM_DELETEITEM,
    // WM_COMPAREITEM): true when handled, with its result in `result` (may be null).
    bool OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // Draws one item's text from the item rectangle's left edge, placeholders as links.
    void DrawItem(const DRAWITEMSTRUCT& item);

private:
    void DrawWithBitmap(DRAWITEMSTRUCT item);
    void DrawWithCheckBox(DRAWITEMSTRUCT item);

    COLORREF linkColour_;
    COLORREF textColour_;
    UINT bitmap_;
    std::vector<int> checks_;
};

class CLinkRichEditCtrl : public CWnd {
public:
    struct Link {
        int start = 0;
        int length = 0;
        int kind = 0;
        int code = 0;
        int value = 0;
    };

    CLinkRichEditCtrl() = default;
    ~CLinkRichEditCtrl() override;

    // Attaches to `control` as a rule's description: read-only, scrolling both ways, link clicks
    // told to the parent.
    void AttachDescription(HWND control);

    // Finds occurrence `occurrence` (from 1) of `text` inside `range` (a whole word, same case);
    // when found, the text becomes a link in `colour` and the range's start moves past it.
    // Nothing when not found.
    void AddLink(int kind, int code, int value, const std::u16string& text, CHARRANGE& range, int occurrence,
                 COLORREF colour);
    // Recolours every link: inactive, purple and underlined and no longer a link (answers 0);
    // active, red without a value and blue with one (answers the links with a value).
    int MarkLinks(bool inactive);
    // The first link starting at `position`; null for none.
    Link* FindLink(int position);
    // Puts `text` in place of the link's text, as a link in `colour`; later links move by the
    // difference in length.
    void ReplaceLinkText(const std::u16string& text, Link* link, COLORREF colour);
    // Removes line `line` with its line break and its links; later links move back.
    void DeleteLine(int line);
    // Adds `delta` to the start of every link starting after `after`.
    void ShiftLinks(int after, int delta);
    // Empties the text; `forgetLinks` frees the links too.
    void Clear(bool forgetLinks = true);
    // Appends at the end: Unicode plain text (a text beginning "{\rtf" is offered as RTF, which
    // the control refuses).
    void AppendText(const std::u16string& text);
    void AppendTexts(const std::vector<std::u16string>& texts);
    // Inserts an image of bitmap `bitmapId` at the end; nothing when the control cannot embed.
    void InsertPicture(UINT bitmapId);
    // Gives the range the link effect in `colour`.
    void SetLinkFormat(CHARRANGE range, COLORREF colour);

    std::u16string Text() const;
    // The text split at its line breaks.
    std::vector<std::u16string> Lines() const;
    int LineCount() const;
    int LineIndex(int line) const;
    int LineFromChar(int position) const;
    const std::vector<std::unique_ptr<Link>>& Links() const { return links_; }

private:
    void Select(LONG first, LONG last) const;
    void Format(CHARRANGE range, DWORD mask, DWORD effects, COLORREF colour);

    std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace sorvan
