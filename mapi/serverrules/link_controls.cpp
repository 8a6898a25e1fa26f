/*
 * Implements an owner-drawn check list whose item texts contain underlined placeholders, and a
 * rich edit control that keeps a list of links beside its text. The check list stores check states
 * in a vector parallel to the list box items, and its parent reflects the draw messages that lead
 * to DrawItem. In the rich edit control, links are found by searching the text, and an edit that
 * changes its length must also shift the starts of later links. Most formatting and editing first
 * moves the control's selection, so the user's selection is not preserved.
 */
#include "mapi/serverrules/link_controls.h"

#include <algorithm>
#include <cstring>

#include "platform/ui/list_controls.h"

namespace sorvan {
namespace {

// The width of a drawn check box and the gap after it.
constexpr LONG kCheckBoxSize = 13;

// The width depends on the font currently selected into `dc`.
LONG TextWidth(HDC dc, std::u16string_view text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()), &size);
    return size.cx;
}

// Draws a run from x and moves x past it. The drawing context records no colours or fonts of its
// own: the colour and the underlined font are recorded with the run.
void DrawRun(HDC dc, LONG& x, LONG y, std::u16string_view text, COLORREF colour, bool underlined) {
    // Two placeholders side by side, or one at the start of an item, produce empty runs; these
    // leave no records.
    if (text.empty()) {
        return;
    }
    SetTextColor(dc, colour);
    ui::RecordDrawCall(dc, "TextColor", {colour});
    if (underlined) {
        // The control's font with lfUnderline set.
        ui::RecordDrawCall(dc, "Underline", {1});
    }
    TextOutW(dc, x, y, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()));
    if (underlined) {
        ui::RecordDrawCall(dc, "Underline", {0});
    }
    x += TextWidth(dc, text);
}

// `text` is borrowed and must outlive the EM_STREAMIN call that reads it.
struct StreamSource {
    const std::u16string* text;
    std::size_t offset = 0;  // in bytes
};

// The control calls this repeatedly until it is given 0 bytes. Five characters are 10 bytes, so a
// 4-byte buffer receives 4, 4, 2 and then 0. The return value 0 means no error.
DWORD StreamOut(std::uintptr_t cookie, BYTE* buffer, LONG size, LONG* read) {
    auto* source = reinterpret_cast<StreamSource*>(cookie);
    const std::size_t total = source->text->size() * sizeof(char16_t);
    const std::size_t count =
        std::min<std::size_t>(total - source->offset, size > 0 ? static_cast<std::size_t>(size) : 0);
    std::memcpy(buffer, reinterpret_cast<const BYTE*>(source->text->data()) + source->offset, count);
    source->offset += count;
    *read = static_cast<LONG>(count);
    return 0;
}

}  // namespace

// These two colours are read once, here; the grey and background colours are read again at every
// draw.
CFLinkCheckListBox::CFLinkCheckListBox(UINT bitmapId)
    : linkColour_(GetSysColor(COLOR_HIGHLIGHT)),
      textColour_(GetSysColor(COLOR_WINDOWTEXT)),
      bitmap_(bitmapId) {}

int CFLinkCheckListBox::AddString(const std::u16string& text) {
    // The check state goes in at the index the list box reports, which keeps `checks_` in step
    // with the items. A negative result is an error and adds no state.
    const auto at = static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    if (at >= 0) {
        checks_.insert(
            checks_.begin() + std::min<std::ptrdiff_t>(at, static_cast<std::ptrdiff_t>(checks_.size())), 0);
    }
    return at;
}

int CFLinkCheckListBox::GetCount() const {
    return static_cast<int>(SendMessage(LB_GETCOUNT));
}

std::u16string CFLinkCheckListBox::GetText(int item) const {
    const LRESULT length = SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(item));
    if (length < 0) {
        return {};
    }
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    SendMessage(LB_GETTEXT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

int CFLinkCheckListBox::GetCurSel() const {
    return static_cast<int>(SendMessage(LB_GETCURSEL));
}

// An index outside the vector reads as unchecked, including the -1 that GetCurSel answers when
// nothing is selected.
int CFLinkCheckListBox::GetCheck(int item) const {
    return item >= 0 && static_cast<std::size_t>(item) < checks_.size()
               ? checks_[static_cast<std::size_t>(item)]
               : 0;
}

void CFLinkCheckListBox::SetCheck(int item, int check) {
    if (item >= 0 && static_cast<std::size_t>(item) < checks_.size()) {
        checks_[static_cast<std::size_t>(item)] = check;
    }
}

bool CFLinkCheckListBox::ClickCheckBox(int item) {
    if (item < 0 || item >= GetCount()) {
        return false;
    }
    SendMessage(LB_SETCURSEL, static_cast<WPARAM>(item));
    // The state is turned over before the parent is told, so a handler that calls GetCheck sees
    // the new value. Any nonzero state becomes 0.
    SetCheck(item, GetCheck(item) != 0 ? 0 : 1);
    if (HWND parent = GetParent(m_hWnd)) {
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(m_hWnd)), CLBN_CHKCHANGE),
                     reinterpret_cast<LPARAM>(m_hWnd));
    }
    return true;
}

// True means the parent need not process the message further. Draw, measure and delete messages
// answer 1, a comparison answers 0, and other messages are left to the caller.
bool CFLinkCheckListBox::OnChildNotify(UINT message, WPARAM /*wParam*/, LPARAM lParam, LRESULT* result) {
    switch (message) {
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item != nullptr) {
                if (bitmap_ != 0) {
                    DrawWithBitmap(*item);
                } else {
                    DrawWithCheckBox(*item);
                }
            }
            break;
        }
        case WM_MEASUREITEM:
        case WM_DELETEITEM:
            break;
        case WM_COMPAREITEM:
            // Items keep the order they were added in.
            if (result != nullptr) {
                *result = 0;
            }
            return true;
        default:
            return false;
    }
    if (result != nullptr) {
        *result = 1;
    }
    return true;
}

// `item` is a copy, so moving its left edge does not alter the caller's structure. DrawItem then
// fills and frames only the part to the right of the image.
void CFLinkCheckListBox::DrawWithBitmap(DRAWITEMSTRUCT item) {
    const int width = GetSystemMetrics(SM_CXSMICON);
    const int height = GetSystemMetrics(SM_CYSMICON);
    // Centres the image vertically: a 20-pixel row and a 16-pixel icon give 2. A row lower than
    // the icon gives 0 instead of a negative offset.
    const LONG offset = std::max<LONG>(0, (item.rcItem.bottom - item.rcItem.top - height) / 2);
    ui::RecordDrawCall(
        item.hDC, "Bitmap",
        {static_cast<long long>(bitmap_), item.rcItem.left, item.rcItem.top + offset, width, height});
    item.rcItem.left += width + 2;
    DrawItem(item);
}

void CFLinkCheckListBox::DrawWithCheckBox(DRAWITEMSTRUCT item) {
    const LONG offset = std::max<LONG>(0, (item.rcItem.bottom - item.rcItem.top - kCheckBoxSize) / 2);
    ui::RecordDrawCall(item.hDC, "CheckBox",
                       {item.rcItem.left, item.rcItem.top + offset, GetCheck(static_cast<int>(item.itemID))});
    // Text starts 15 pixels further right: 13 for the box and 2 for the gap.
    item.rcItem.left += kCheckBoxSize + 2;
    DrawItem(item);
}

void CFLinkCheckListBox::DrawItem(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    const bool enabled = IsWindowEnabled() && (item.itemState & ODS_DISABLED) == 0;
    const COLORREF text = enabled ? textColour_ : GetSysColor(COLOR_GRAYTEXT);
    // The exclusive-or keeps a disabled link different from the grey of the plain text, unless the
    // link colour is 0.
    const COLORREF link = enabled ? linkColour_ : GetSysColor(COLOR_GRAYTEXT) ^ linkColour_;
    const COLORREF background = GetSysColor(COLOR_WINDOW);
    const COLORREF oldText = SetTextColor(dc, text);
    const COLORREF oldBackground = SetBkColor(dc, background);
    // When only the focus changes, the background is not filled again.
    if ((item.itemAction & (ODA_DRAWENTIRE | ODA_SELECT)) != 0) {
        HBRUSH brush = CreateSolidBrush(background);
        FillRect(dc, &item.rcItem, brush);
        DeleteObject(brush);
    }
    LONG x = item.rcItem.left + 2;
    const LONG y = item.rcItem.top - 1;
    // Windows uses item -1 for an empty list box; GetText then answers an empty text and no run is
    // drawn. `shown` must outlive the views cut from it below.
    const std::u16string shown = GetText(static_cast<int>(item.itemID));
    std::u16string_view rest(shown);
    for (;;) {
        // For "from <people> now", open is 5 and close is 12: "from " is drawn plain, the 6
        // characters from 6 on as a link, and " now" remains for the next pass. The brackets
        // themselves are not drawn.
        const std::size_t open = rest.find(u'<');
        const std::size_t close = open == std::u16string_view::npos ? open : rest.find(u'>', open + 1);
        if (close == std::u16string_view::npos) {
            // A "<" without a later ">" is plain text like the rest.
            DrawRun(dc, x, y, rest, text, false);
            break;
        }
        DrawRun(dc, x, y, rest.substr(0, open), text, false);
        DrawRun(dc, x, y, rest.substr(open + 1, close - open - 1), link, true);
        // Each pass takes off at least the two brackets, so the loop ends.
        rest.remove_prefix(close + 1);
    }
    if ((item.itemAction & ODA_FOCUS) != 0 && (item.itemState & ODS_SELECTED) != 0) {
        DrawFocusRect(dc, &item.rcItem);
    }
    // The device context belongs to the sender of the draw message, so its colours are put back.
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBackground);
}

CLinkRichEditCtrl::~CLinkRichEditCtrl() = default;

void CLinkRichEditCtrl::AttachDescription(HWND control) {
    Attach(control);
    // Without ENM_LINK in the event mask the control would not send EN_LINK to its parent.
    SendMessage(EM_SETEVENTMASK, 0, ENM_LINK);
    // ECOOP_SET replaces the control's options rather than adding to them.
    SendMessage(EM_SETOPTIONS, ECOOP_SET, ECO_READONLY | ECO_AUTOHSCROLL | ECO_AUTOVSCROLL);
}

void CLinkRichEditCtrl::Select(LONG first, LONG last) const {
    CHARRANGE range{first, last};
    SendMessage(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
}

// An attribute named in `mask` but absent from `effects` is switched off; one missing from `mask`
// stays as it is. The range remains selected afterwards.
void CLinkRichEditCtrl::Format(CHARRANGE range, DWORD mask, DWORD effects, COLORREF colour) {
    Select(range.cpMin, range.cpMax);
    CHARFORMATW format{};
    format.cbSize = sizeof format;
    format.dwMask = mask;
    format.dwEffects = effects;
    format.crTextColor = colour;
    SendMessage(EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
}

void CLinkRichEditCtrl::SetLinkFormat(CHARRANGE range, COLORREF colour) {
    Format(range, CFM_COLOR | CFM_LINK, CFE_LINK, colour);
}

void CLinkRichEditCtrl::AddLink(int kind, int code, int value, const std::u16string& text, CHARRANGE& range,
                                int occurrence, COLORREF colour) {
    // The search works on a copy of the range, so the caller's range is unchanged when the text is
    // not found.
    FINDTEXTEXW find{range, reinterpret_cast<LPCWSTR>(text.c_str()), {-1, -1}};
    LRESULT found = -1;
    for (int i = 0; i < std::max(occurrence, 1); ++i) {
        found = SendMessage(EM_FINDTEXTEX, FR_DOWN | FR_WHOLEWORD | FR_MATCHCASE,
                            reinterpret_cast<LPARAM>(&find));
        if (found < 0) {
            return;
        }
        // The next search starts behind this hit. For occurrence 2 of "people" in "people or
        // people", the first hit is 0 to 6 and the second 10 to 16: the link starts at 10 and the
        // range moves on to 16.
        find.chrg.cpMin = find.chrgText.cpMax;
    }
    // Links are allocated singly, so a pointer from FindLink stays valid while `links_` grows. It
    // ends when DeleteLine or Clear drops the link.
    auto link = std::make_unique<Link>();
    link->start = static_cast<int>(found);
    link->length = static_cast<int>(text.size());
    link->kind = kind;
    link->code = code;
    link->value = value;
    SetLinkFormat(find.chrgText, colour);
    links_.push_back(std::move(link));
    range.cpMin = find.chrgText.cpMax;
}

int CLinkRichEditCtrl::MarkLinks(bool inactive) {
    int valued = 0;
    for (const auto& link : links_) {
        const CHARRANGE range{link->start, link->start + link->length};
        if (inactive) {
            // CFM_LINK without CFE_LINK takes the link effect away. The entries in `links_` stay,
            // so a later active call can restore it.
            Format(range, CFM_COLOR | CFM_LINK | CFM_UNDERLINE, CFE_UNDERLINE, kLinkInactive);
        } else {
            SetLinkFormat(range, link->value != 0 ? kLinkValue : kLinkNoValue);
            if (link->value != 0) {
                ++valued;
            }
        }
    }
    return inactive ? 0 : valued;
}

// Only the exact start matches; a position in the middle of a link answers null. The control keeps
// ownership of the result.
CLinkRichEditCtrl::Link* CLinkRichEditCtrl::FindLink(int position) {
    for (const auto& link : links_) {
        if (link->start == position) {
            return link.get();
        }
    }
    return nullptr;
}

void CLinkRichEditCtrl::ReplaceLinkText(const std::u16string& text, Link* link, COLORREF colour) {
    if (link == nullptr) {
        return;
    }
    const int oldLength = link->length;
    Select(link->start, link->start + oldLength);
    SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // The new length is stored first because the shift is derived from it. Replacing 6 characters
    // at 10 by 9 gives a shift of 3: a link at 20 moves to 23, while this one stays at 10. The
    // link's `value` is not changed here.
    link->length = static_cast<int>(text.size());
    ShiftLinks(link->start, link->length - oldLength);
    SetLinkFormat({link->start, link->start + link->length}, colour);
}

void CLinkRichEditCtrl::DeleteLine(int line) {
    const auto first = static_cast<int>(SendMessage(EM_LINEINDEX, static_cast<WPARAM>(line)));
    // EM_LINEINDEX takes -1 as the caret's line, so a negative line is refused separately; it
    // answers -1 for a line past the last.
    if (line < 0 || first < 0) {
        return;
    }
    // EM_LINELENGTH expects a character position inside the line, not a line number.
    const auto length = static_cast<int>(SendMessage(EM_LINELENGTH, static_cast<WPARAM>(first)));
    const int end = first + length + 1;  // past the line break
    // The line's own links are those starting inside it or on its break; one starting at `end`
    // is the next line's.
    std::erase_if(links_, [first, end](const std::unique_ptr<Link>& link) {
        return link->start >= first && link->start < end;
    });
    // The line's own links must be gone by now, or those past its first character would be shifted
    // too. With first 10 and length 5, end is 16, the shift is -6, and the next line's link at 16
    // moves to 10.
    ShiftLinks(first, -(length + 1));
    // WM_CLEAR has no effect on a read-only control, so the state is lifted just for the deletion.
    SendMessage(EM_SETREADONLY, FALSE);
    Select(first, end);
    SendMessage(WM_CLEAR);
    SendMessage(EM_SETREADONLY, TRUE);
}

void CLinkRichEditCtrl::ShiftLinks(int after, int delta) {
    for (const auto& link : links_) {
        // A link starting exactly at `after` stays put, which is what ReplaceLinkText needs for
        // the link it has just changed.
        if (link->start > after) {
            link->start += delta;
        }
    }
}

// With `forgetLinks` false the links keep their old positions, although the text they refer to is
// gone.
void CLinkRichEditCtrl::Clear(bool forgetLinks) {
    if (forgetLinks) {
        links_.clear();
    }
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u""));
}

void CLinkRichEditCtrl::AppendText(const std::u16string& text) {
    const LRESULT end = SendMessage(WM_GETTEXTLENGTH);
    Select(static_cast<LONG>(end), static_cast<LONG>(end));
    // EM_STREAMIN returns only after reading the whole source, so a local that points at the
    // caller's text is sufficient.
    StreamSource source{&text};
    EDITSTREAM stream{reinterpret_cast<std::uintptr_t>(&source), 0, StreamOut};
    const WPARAM format =
        text.starts_with(u"{\\rtf") ? (SF_RTF | SF_UNICODE) : (SF_TEXT | SF_UNICODE | SFF_SELECTION);
    SendMessage(EM_STREAMIN, format, reinterpret_cast<LPARAM>(&stream));
}

void CLinkRichEditCtrl::AppendTexts(const std::vector<std::u16string>& texts) {
    for (const std::u16string& text : texts) {
        if (!text.empty()) {
            AppendText(text);
        }
    }
}

void CLinkRichEditCtrl::InsertPicture(UINT bitmapId) {
    const LRESULT end = SendMessage(WM_GETTEXTLENGTH);
    Select(static_cast<LONG>(end), static_cast<LONG>(end));
    (void)ui::InsertRichEditPicture(m_hWnd, bitmapId);
}

std::u16string CLinkRichEditCtrl::Text() const {
    const int length = GetWindowTextLengthW(m_hWnd);
    if (length <= 0) {
        return {};
    }
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(m_hWnd, reinterpret_cast<LPWSTR>(text.data()), length + 1);
    // The reported length may be larger than the text really copied, so the string is cut to the
    // latter.
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

std::vector<std::u16string> CLinkRichEditCtrl::Lines() const {
    // Starting with one line means that an empty text gives one empty line, and a text ending in a
    // break gives an empty last line.
    std::vector<std::u16string> lines(1);
    for (const char16_t c : Text()) {
        if (c == u'\r' || c == u'\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    return lines;
}

// The control counts lines as displayed, so where text wraps this can exceed the number of entries
// in Lines().
int CLinkRichEditCtrl::LineCount() const {
    return static_cast<int>(SendMessage(EM_GETLINECOUNT));
}

int CLinkRichEditCtrl::LineIndex(int line) const {
    return static_cast<int>(SendMessage(EM_LINEINDEX, static_cast<WPARAM>(line)));
}

int CLinkRichEditCtrl::LineFromChar(int position) const {
    return static_cast<int>(SendMessage(EM_EXLINEFROMCHAR, 0, position));
}

}  // namespace sorvan
