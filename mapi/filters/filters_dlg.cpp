/*
 * Shows the list of a store's mail filters with a clickable description of the selected one, and
 * lets the user add, edit, reorder, switch, delete and run them. Window messages enter through
 * WindowProc, whose handlers change model_; the list is then redrawn from the model, and Describe
 * fills the lower list. Edits other than a newly saved filter stay in the model until OnApply
 * sends them to the back end, which is looked up afresh for each operation. While filling_ is set,
 * list notifications are ignored, so that drawing isn't mistaken for user input. The two free
 * functions at the end pick a folder and run one filter on it.
 */
#include "mapi/filters/filters_dlg.h"

#include <algorithm>

#include "mapi/common/backend/back_end.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/link_editing.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

std::u16string Wide(std::uint32_t id) {
    return win32::Utf8ToUtf16(LanguageText(id));
}

// Leads the static link callback, which gets no dialog argument, back to an object. It holds the
// dialog constructed last.
SSFiltersDlg* currentDialog = nullptr;  // UI thread only

}  // namespace

SSFiltersDlg::SSFiltersDlg(CMsgStoreWrapper* store, outlook::_Application* application, CWnd* parent)
    : CDialog(IDD, parent), store_(store), application_(application) {
    // The local static makes the registration run once, at the first construction, which comes
    // before any window can be made from the template.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kNew, ui::ControlKind::kButton, 0, u"&New..."},
                                         {kEdit, ui::ControlKind::kButton, 0, u"&Edit..."},
                                         {kDelete, ui::ControlKind::kButton, 0, u"&Delete"},
                                         {kMoveUp, ui::ControlKind::kButton, 0, u"Move &up"},
                                         {kMoveDown, ui::ControlKind::kButton, 0, u"Move do&wn"},
                                         {kRunNow, ui::ControlKind::kButton, 0, u"&Run now..."},
                                         {kFilterList, ui::ControlKind::kListView},
                                         {kDescription, ui::ControlKind::kListView},
                                         {kApply, ui::ControlKind::kButton, 0, u"&Apply"},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
    // The dialog holds its own references to both objects, and the destructor releases them.
    // Either pointer may be null.
    if (store_ != nullptr) {
        store_->AddRef();
    }
    if (application_ != nullptr) {
        application_->AddRef();
    }
    currentDialog = this;
}

SSFiltersDlg* SSFiltersDlg::Current() {
    return currentDialog;
}

// Static, so it finds its object through currentDialog. The row argument counts lines of the
// description, while the filter comes from the selection in the upper list. The editor changes the
// model's copy in place, which is why MarkModified has to be called here and no Replace is needed.
bool SSFiltersDlg::OnDescriptionLink(int row, int /*linkIndex*/, const LinkBox& link) {
    SSFiltersDlg* dialog = currentDialog;
    if (dialog == nullptr) {
        return false;
    }
    const int selected = dialog->list_.SelectionMark();
    WMFilters::Filter* filter = dialog->model_.CopyAt(selected);
    if (filter == nullptr ||
        !EditDescriptionLink(row, link, filter, LinkEditorContext{dialog->application_, dialog->store_})) {
        return false;
    }
    dialog->Describe(selected);
    dialog->model_.MarkModified();
    dialog->EnableApply(true);
    return true;
}

LinkEditorContext SSFiltersDlg::LinkContext() const {
    return LinkEditorContext{application_, store_};
}

// Returns the id of the saved filter, or -1 when the name is missing or the save fails. Unlike the
// other edits it goes to the back end at once.
std::int32_t SSFiltersDlg::AddFilterAndSave(const WMFilters::Filter& filter) {
    if (filter.GetName() == nullptr || *filter.GetName() == '\0') {
        return -1;
    }
    ComHeld<IMsgStore> holder;
    CBackEnd* backEnd = BackEnd(&holder);
    // With no rows in the model, the stored set is read first; rows already there are used as they
    // stand, along with their pending edits.
    if (model_.Rows().empty() && model_.Load(backEnd) != 0) {
        ShowBox(kTextFiltersSaveFailed, kTextFiltersCaption, MB_OK | MB_ICONERROR);  // the save fails too
    }
    const std::int32_t id = model_.AddAndSave(backEnd, filter);
    if (id == -1) {
        ShowBox(kTextFiltersSaveFailed, kTextFiltersCaption, MB_OK | MB_ICONERROR);
        return -1;
    }
    // OnNew compares this count before and after the wizard to learn whether anything was saved.
    ++added_;
    return id;
}

void SSFiltersDlg::OnNew() {
    const int before = added_;
    CFiltersTmplDlg wizard(&wizard_);
    (void)wizard.DoModal();
    // Only a filter the wizard saved lists the set again: the save took the pending edits along.
    // A wizard left before its save keeps them pending.
    if (added_ != before) {
        RefreshList(true);
        EnableApply(false);
    }
}

void SSFiltersDlg::OnEdit() {
    wizard_.noConditions = 0;
    const int row = list_.SelectionMark();
    const WMFilters::Filter* copy = model_.CopyAt(row);
    if (list_.RowCount() == 0 || copy == nullptr) {
        return;
    }
    // Tells the wizard pages whether the filter has no tests: a TestCount of 0 gives 1, a count of
    // 3 gives 0.
    wizard_.noConditions = copy->TestCount() == 0 ? 1 : 0;
    CFiltersConditionsDlg page(copy, 0, &wizard_);
    if (page.DoModal() != IDOK) {
        return;
    }
    // The page hands over ownership of its result, and the row changes only here, so leaving with
    // anything but IDOK leaves the model untouched.
    std::unique_ptr<WMFilters::Filter> finished = page.TakeFilter();
    if (finished != nullptr && model_.Replace(row, std::move(finished))) {
        // Rebuilds the rows without a load, because the edit exists only in the model until it is
        // applied.
        RefreshList(false);
        EnableApply(true);
    }
}

SSFiltersDlg::~SSFiltersDlg() {
    // A dialog constructed later may have taken the pointer over, and its entry must survive this
    // destructor.
    if (currentDialog == this) {
        currentDialog = nullptr;
    }
    for (CButtonEx& button : buttons_) {
        button.Detach();
    }
    list_.Detach();
    description_.Detach();
    if (application_ != nullptr) {
        application_->Release();
    }
    if (store_ != nullptr) {
        store_->Release();
    }
}

// Gives a raw pointer, or null when there is no connected server store. Callers declare the holder
// first and keep it in scope for as long as they use the pointer.
CBackEnd* SSFiltersDlg::BackEnd(ComHeld<IMsgStore>* holder) {
    CMsgStore* server = ConnectedServerStore(store_, holder);
    return server != nullptr ? server->BackEnd() : nullptr;
}

BOOL SSFiltersDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The buttons and their icons (the branding library's images).
    constexpr std::pair<int, int> kButtonIcons[] = {{kNew, 241},    {kEdit, 245},     {kDelete, 242},
                                                    {kMoveUp, 247}, {kMoveDown, 244}, {kRunNow, 246}};
    // A pair's position in the table also picks its wrapper in buttons_, so the table must not
    // grow longer than that array.
    for (std::size_t i = 0; i < std::size(kButtonIcons); ++i) {
        buttons_[i].Attach(GetDlgItem(kButtonIcons[i].first));
        buttons_[i].SetIcon(kButtonIcons[i].second);
    }
    list_.Attach(GetDlgItem(kFilterList));
    list_.SetCheckMode(1, true);
    list_.SetLinksOn(false);
    list_.SetFullRowBackground(true);
    list_.SetupColumns(Wide(kTextFiltersColumn));
    list_.FinishSetup();
    description_.Attach(GetDlgItem(kDescription));
    description_.SetCheckMode(0, false);
    description_.SetLinksOn(true);
    description_.SetLinkCallback(&SSFiltersDlg::OnDescriptionLink);
    description_.SetFullRowBackground(false);
    description_.SetupColumns(Wide(kTextFiltersColumn));
    description_.FinishSetup();
    // These start disabled; the refresh below enables the ones that suit the selection, while
    // Apply waits for an edit. New is left out because it needs no selected row.
    for (const int id : {kEdit, kDelete, kMoveUp, kMoveDown, kRunNow, kApply}) {
        ::EnableWindow(GetDlgItem(id), FALSE);
    }
    RefreshList(true);
    return TRUE;
}

void SSFiltersDlg::ShowBox(std::uint32_t text, std::uint32_t caption, UINT type) {
    // Both strings are kept in locals because the message box reads their buffers through bare
    // pointers.
    const std::u16string body = Wide(text);
    const std::u16string title = Wide(caption);
    MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(body.c_str()), reinterpret_cast<LPCWSTR>(title.c_str()),
                type);
}

void SSFiltersDlg::EnableApply(bool on) {
    ::EnableWindow(GetDlgItem(kApply), on ? TRUE : FALSE);
}

void SSFiltersDlg::RefreshList(bool fromServer) {
    // Read before the redraw, which deletes the rows and the mark with them.
    const int mark = list_.SelectionMark();
    if (fromServer) {
        ComHeld<IMsgStore> holder;
        const std::int64_t result = model_.Load(BackEnd(&holder));
        // A positive result is itself the id of the text to show. The rows are drawn whatever the
        // result.
        if (result > 0) {
            ShowBox(static_cast<std::uint32_t>(result), kTextFiltersReadCaption, MB_OK | MB_ICONERROR);
        }
        // The property carries the count itself as the handle value, not a pointer to it.
        SetPropW(m_hWnd, kHiddenFiltersProperty,
                 reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(model_.HiddenCount())));
        keptAsText_.clear();
        for (const std::string& name : model_.KeptAsTextNames()) {
            keptAsText_ += name + "\n";
        }
        // This property is the address of the member string, so a reader depends on the dialog
        // still being alive. The text is rebuilt in the same object at each load.
        SetPropW(m_hWnd, kKeptAsTextFiltersProperty, reinterpret_cast<HANDLE>(&keptAsText_));
    } else {
        model_.RebuildRows();
    }
    ShowRows();
    if (list_.RowCount() == 0) {
        return;
    }
    // Keeps the old position if it still exists: with 3 rows, a mark of 1 stays 1, while 4 or -1
    // becomes 0.
    const int row = mark < 0 || mark >= list_.RowCount() ? 0 : mark;
    list_.Select(row);  // by position, not by filter
}

void SSFiltersDlg::ShowRows() {
    // Adding and ticking rows raises the same notifications as a user's click. Without the flag,
    // SetChecked would come back through OnItemChanged as an edit and enable Apply.
    filling_ = true;
    list_.DeleteAllRows();
    description_.DeleteAllRows();
    for (const FilterListModel::Row& row : model_.Rows()) {
        const int index =
            list_.AddRow(win32::Utf8ToUtf16(EscapeMarkup(row.name)), static_cast<LPARAM>(row.copy));
        if (index >= 0) {
            list_.SetChecked(index, row.enabled);
        }
    }
    filling_ = false;
    UpdateButtons();
}

void SSFiltersDlg::Describe(int row) {
    description_.DeleteAllRows();
    // Greyed and menu-less marks are kept by row index, so they are cleared with the rows;
    // otherwise they would fall on lines of the next filter.
    description_.ClearGreyed();
    description_.ClearMenuLess();
    for (const DescriptionRow& line : DescribeFilterRows(model_.CopyAt(row))) {
        const int index =
            description_.AddRow(win32::Utf8ToUtf16(line.text), static_cast<LPARAM>(line.itemData));
        if (index >= 0 && line.greyed) {
            description_.MarkGreyed(index);
        }
        if (index >= 0 && line.menuLess) {
            description_.MarkMenuLess(index);
        }
    }
}

// Works from the first selected row. With 3 rows, selecting row 0 allows only a move down, row 2
// only a move up, and a single row neither.
void SSFiltersDlg::UpdateButtons() {
    int selected = -1;
    for (int i = 0; i < list_.RowCount(); ++i) {
        if (list_.Selected(i)) {
            selected = i;
            break;
        }
    }
    const bool any = selected >= 0;
    const int count = list_.RowCount();
    for (const int id : {kEdit, kDelete, kRunNow}) {
        ::EnableWindow(GetDlgItem(id), any ? TRUE : FALSE);
    }
    ::EnableWindow(GetDlgItem(kMoveUp), any && count > 1 && selected > 0 ? TRUE : FALSE);
    ::EnableWindow(GetDlgItem(kMoveDown), any && count > 1 && selected + 1 < count ? TRUE : FALSE);
}

void SSFiltersDlg::OnItemChanged(const NMLISTVIEW& change) {
    // A negative item index stands for a change to the whole list, not to one row.
    if (filling_ || change.iItem < 0) {
        return;
    }
    wizard_.noConditions = 0;
    // The list view keeps the checkbox in the state image bits: image 1 is unticked, image 2
    // ticked. Going from 1 to 2 therefore enables the filter. Image 0 means no box has been set
    // yet and is no user's choice.
    const UINT image = change.uNewState & LVIS_STATEIMAGEMASK;
    if ((change.uOldState & LVIS_STATEIMAGEMASK) != image && image != 0) {
        if (model_.SetEnabled(change.iItem, image == INDEXTOSTATEIMAGEMASK(2))) {
            EnableApply(true);
        }
    }
    if ((change.uNewState & LVIS_SELECTED) != 0) {
        Describe(change.iItem);
    }
    UpdateButtons();
}

void SSFiltersDlg::OnDelete() {
    const int row = list_.SelectionMark();
    // The row goes from the model only; the stored set changes when the edits are applied.
    if (model_.Delete(row)) {
        ShowRows();
        EnableApply(true);
    }
}

void SSFiltersDlg::OnMove(int direction) {
    int row = -1;
    for (int i = 0; i < list_.RowCount(); ++i) {
        if (list_.Selected(i)) {
            row = i;
            break;
        }
    }
    if (!model_.Move(row, direction)) {
        return;
    }
    // The swap is done with notifications ignored, so the description and buttons are brought up
    // to date by hand afterwards. Moving row 2 with direction -1 swaps it with row 1 and then
    // describes row 1.
    filling_ = true;
    (void)list_.SwapRows(row, row + direction);
    filling_ = false;
    Describe(row + direction);
    UpdateButtons();
    EnableApply(true);
}

void SSFiltersDlg::OnRunNow() {
    if (list_.RowCount() == 0) {
        return;
    }
    {
        // This block only tests for a connection, and the holder is let go at its end; the run
        // itself looks the store up again.
        ComHeld<IMsgStore> holder;
        if (BackEnd(&holder) == nullptr) {
            ShowBox(kTextFiltersNoConnection, kTextFiltersCaption, MB_OK);
            return;
        }
    }
    const int row = list_.SelectionMark();
    if (row < 0) {
        return;
    }
    // The row's filter by its copy, whatever a save does to the rows.
    const WMFilters::Filter* before = model_.CopyAt(row);
    if (before == nullptr) {
        return;
    }
    // Copied into a string because the save below may replace the filter that the pointer refers
    // to.
    std::string name = before->GetName() != nullptr ? before->GetName() : "";
    if (model_.Modified()) {
        (void)OnApply();  // a failed save shows its message; the run goes on
    }
    // After the save the filter is found again by display name, and the old position serves if the
    // name isn't found.
    const int again = model_.FindRow(FilterDisplayName(name.c_str()).value_or(std::string()));
    const WMFilters::Filter* filter = model_.CopyAt(again >= 0 ? again : row);
    if (filter == nullptr) {
        return;
    }
    const std::u16string folder = PickFolderPath(application_, store_);
    // Empty when the picker was cancelled or gave no path; nothing is run then.
    if (folder.empty()) {
        return;
    }
    // Name and id are read after the save, so the run gets the values the filter has now.
    name = filter->GetName() != nullptr ? filter->GetName() : "";
    (void)RunFilterNowAndShow(store_, filter->GetId(), name, folder);
}

bool SSFiltersDlg::OnApply() {
    ComHeld<IMsgStore> holder;
    // Zero means success; any other value is the id of the message to show. On failure the rows
    // and the Apply button stay as they were.
    const std::uint32_t failure = model_.Apply(BackEnd(&holder));
    if (failure != 0) {
        ShowBox(failure, kTextFiltersCaption, MB_OK | MB_ICONERROR);
        return false;
    }
    EnableApply(false);
    ShowRows();
    if (list_.RowCount() > 0) {
        list_.Select(0);
    }
    return true;
}

void SSFiltersDlg::OnOK() {
    if (model_.Modified() && !OnApply()) {
        return;  // a failed save keeps the dialog open with the edits
    }
    CDialog::OnOK();
}

LRESULT SSFiltersDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NOTIFY) {
        const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
        if (notice != nullptr && notice->idFrom == static_cast<UINT_PTR>(kFilterList) &&
            notice->code == LVN_ITEMCHANGED) {
            OnItemChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
            return 0;
        }
    }
    // The low word of lParam is the row and the high word the link within it, with 0xFFFF for the
    // checkbox. So 0x00010003 is link 1 in row 3, and 0xFFFF0003 is the box of row 3.
    if (message == kWizardListClick && static_cast<int>(wParam) == kDescription) {
        (void)description_.ClickRow(LOWORD(lParam),
                                    HIWORD(lParam) == 0xFFFF ? CCheckListCtrl::kClickBox : HIWORD(lParam));
        return 0;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kDelete:
                OnDelete();
                return 0;
            case kMoveUp:
                OnMove(-1);
                return 0;
            case kMoveDown:
                OnMove(+1);
                return 0;
            case kApply:
                (void)OnApply();
                return 0;
            case kRunNow:
                OnRunNow();
                return 0;
            case kNew:
                OnNew();
                return 0;
            case kEdit:
                OnEdit();
                return 0;
            default:
                break;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// Turns the user's choice into a path with forward slashes and no store name. Cancelling, a null
// application or a failed call gives an empty string.
std::u16string PickFolderPath(outlook::_Application* application, IMsgStore* store) {
    if (application == nullptr) {
        return {};
    }
    ComHeld<outlook::_NameSpace> session;
    ComHeld<outlook::MAPIFolder> folder;
    if (FAILED(application->get_Session(session.Out())) || !session ||
        FAILED(session->PickFolder(folder.Out())) || !folder) {
        return {};
    }
    BSTR text = nullptr;
    if (FAILED(folder->get_FolderPath(&text)) || text == nullptr) {
        return {};
    }
    std::u16string path(reinterpret_cast<const char16_t*>(text));
    // The caller owns the returned BSTR, so it is freed once its text has been copied.
    SysFreeString(text);
    if (path.size() > 2) {
        // The search starts after the two leading backslashes. In \\Mailbox\Inbox\Work it finds
        // index 9, and the erase leaves \Inbox\Work.
        const std::size_t storeEnd = path.find(u'\\', 2);
        if (storeEnd != std::u16string::npos) {
            path.erase(0, storeEnd);  // the store's part goes, its backslash stays
        }
    }
    // The last part is replaced by the provider's own name for the folder when there is one;
    // otherwise the name from Outlook stays.
    const std::u16string own = GetProviderFolderName(store, folder.Get());
    const std::size_t last = path.rfind(u'\\');
    if (!own.empty() && last != std::u16string::npos) {
        path.replace(last + 1, std::u16string::npos, own);
    }
    // Done last, since the steps above look for backslashes.
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return path;
}

// Returns true only when the outcome came with a tray balloon; every other outcome is a message
// box, or nothing for a null store.
bool RunFilterNowAndShow(CMsgStoreWrapper* store, std::int32_t id, const std::string& name,
                         const std::u16string& folder) {
    if (store == nullptr) {
        return false;
    }
    ComHeld<IMsgStore> holder;
    CMsgStore* server = ConnectedServerStore(store, &holder);
    const RunOutcome outcome =
        RunFilterNow(server != nullptr ? server->BackEnd() : nullptr, id, name, folder);
    if (!outcome.balloon) {
        const std::u16string body = Wide(outcome.message);
        const std::u16string title = Wide(kTextFiltersCaption);
        // The box has no owner window, as this function knows of no dialog. A missing connection
        // is shown without the error icon.
        MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(body.c_str()),
                    reinterpret_cast<LPCWSTR>(title.c_str()),
                    outcome.message == kTextFiltersNoConnection ? MB_OK : MB_OK | MB_ICONERROR);
        return false;
    }
    ShowTrayBalloon(outcome.balloon->title, outcome.balloon->text, outcome.balloon->icon, kBalloonConnection,
                    false, kBalloonPhaseNone);
    return true;
}

}  // namespace sorvan
