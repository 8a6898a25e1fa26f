/*
 * Shows two sets of calendar options side by side in a modal dialog and reports the user's
 * decision through the choice pointer. OnInitDialog resets that choice, sets the buttons from the
 * two not-found flags and fills the list with texts built in calendar_options_check.cpp; OnOK then
 * replaces the choice if a radio button is checked. The dialog works on the caller's records and
 * not on copies. RegisterCalendarConflictTemplate has to run before the dialog opens, and
 * RunCalendarOptionsCheck does so.
 */
#include "mapi/addin/calendar_conflict_dialog.h"

#include <string>

#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/controls.h"
#include "platform/ui/list_controls.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kTextLabel = 32794;
// The column headings take 32795 to 32797 and the row labels 32798 to 32801. OnInitDialog reaches
// them by adding an offset, so each run must stay contiguous.
constexpr std::uint32_t kTextColumnOption = 32795;
constexpr std::uint32_t kTextRowZone = 32798;

void AddColumn(HWND list, int index, std::uint32_t textId, int width) {
    // pszText wants a writable pointer, so the text sits in a local that outlives the synchronous
    // SendMessageW.
    std::u16string text = win32::Utf8ToUtf16(LanguageText(textId));
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = width;
    column.pszText = text.data();
    column.iSubItem = index;
    (void)SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index),
                       reinterpret_cast<LPARAM>(&column));
}

void AddRow(HWND list, int row, std::uint32_t labelId, const std::string& outlook,
            const std::string& server) {
    std::u16string label = win32::Utf8ToUtf16(LanguageText(labelId));
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = label.data();
    // The cells below use the index the list returns, so they go to the row that was really
    // inserted.
    const auto at = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    const std::string* cells[2] = {&outlook, &server};
    // Sub-item 0 is the label; cells[0] (Outlook) goes to sub-item 1 and cells[1] (server) to 2,
    // matching the headings added in OnInitDialog.
    for (int sub = 1; sub <= 2; ++sub) {
        std::u16string text = win32::Utf8ToUtf16(*cells[sub - 1]);
        LVITEMW cell{};
        cell.iSubItem = sub;
        cell.pszText = text.data();
        (void)SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&cell));
    }
}

}  // namespace

// Keeps the three pointers as they are, so both records and the choice must outlive the dialog and
// none may be null.
CCalOptionsConflict::CCalOptionsConflict(OutlookCalendarOptions* outlook, OutlookCalendarOptions* server,
                                         bool outlookNotFound, bool serverNotFound, int* choice, CWnd* parent)
    : CDialog(IDD, parent),
      outlook_(outlook),
      server_(server),
      outlookNotFound_(outlookNotFound),
      serverNotFound_(serverNotFound),
      choice_(choice) {}

// The choice is set to kChoiceNothing before the user can act, so leaving by Cancel needs no
// handler of its own.
BOOL CCalOptionsConflict::OnInitDialog() {
    (void)CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    *choice_ = kChoiceNothing;
    const ConflictButtons buttons = ConflictButtonStates(outlookNotFound_, serverNotFound_);
    (void)CheckDlgButton(m_hWnd, kKeepOutlook, buttons.keepChecked ? BST_CHECKED : BST_UNCHECKED);
    (void)CheckDlgButton(m_hWnd, kTakeServer, buttons.takeChecked ? BST_CHECKED : BST_UNCHECKED);
    (void)::EnableWindow(GetDlgItem(kKeepOutlook), buttons.keepEnabled);
    (void)::EnableWindow(GetDlgItem(kTakeServer), buttons.takeEnabled);
    (void)::EnableWindow(GetDlgItem(IDOK), buttons.okEnabled);
    const std::string product = BrandingTextUtf8(BrandingText::kProductTitle);
    (void)SetDialogItemText(m_hWnd, kLabel, win32::Utf8ToUtf16(LanguageText(kTextLabel, product.c_str())));

    const HWND list = GetDlgItem(kList);
    AddColumn(list, 0, kTextColumnOption, 90);
    AddColumn(list, 1, kTextColumnOption + 1, 230);
    AddColumn(list, 2, kTextColumnOption + 2, 230);
    // The names are stored in the caller's records, not just shown: RunCalendarOptionsCheck later
    // sends outlook's timeZoneName to the server when the host's options are kept.
    outlook_->timeZoneName = TimeZoneCellText(outlook_->timeZone);
    server_->timeZoneName = TimeZoneCellText(server_->timeZone);
    AddRow(list, 0, kTextRowZone, outlook_->timeZoneName, server_->timeZoneName);
    AddRow(list, 1, kTextRowZone + 1, FirstDayText(outlook_->firstDayOfWeek),
           FirstDayText(server_->firstDayOfWeek));
    AddRow(list, 2, kTextRowZone + 2, WorkDaysText(outlook_->workDays), WorkDaysText(server_->workDays));
    AddRow(list, 3, kTextRowZone + 3, WorkHoursText(outlook_->dayStart, outlook_->dayEnd),
           WorkHoursText(server_->dayStart, server_->dayEnd));
    return TRUE;
}

// The choice is stored before the base class ends the dialog. With neither button checked it stays
// kChoiceNothing.
void CCalOptionsConflict::OnOK() {
    if (IsDlgButtonChecked(m_hWnd, kKeepOutlook) == BST_CHECKED) {
        *choice_ = kChoiceKeepOutlook;
    } else if (IsDlgButtonChecked(m_hWnd, kTakeServer) == BST_CHECKED) {
        *choice_ = kChoiceTakeServer;
    }
    CDialog::OnOK();
}

LRESULT CCalOptionsConflict::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The rows are a table to read, not to choose from: a change of the selection is refused.
    if (message == WM_NOTIFY && lParam != 0) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (static_cast<int>(header->idFrom) == kList && header->code == LVN_ITEMCHANGING) {
            // A nonzero answer to LVN_ITEMCHANGING makes the list view drop the change; other
            // notifications go on to the base class.
            return 1;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void RegisterCalendarConflictTemplate() {
    // The static's initializer runs on the first call alone, so repeated calls do not register the
    // template again.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(CCalOptionsConflict::IDD,
                                   {{CCalOptionsConflict::kLabel, ui::ControlKind::kStatic},
                                    {CCalOptionsConflict::kList, ui::ControlKind::kListView},
                                    {CCalOptionsConflict::kKeepOutlook, ui::ControlKind::kRadioButton, 1,
                                     u"Keep the mail program's options"},
                                    {CCalOptionsConflict::kTakeServer, ui::ControlKind::kRadioButton, 1,
                                     u"Take the server's options"},
                                    {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

}  // namespace sorvan
