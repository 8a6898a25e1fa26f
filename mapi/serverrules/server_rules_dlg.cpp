/*
 * Lets the user manage the mail rules and blacklist kept on the server: a list with check boxes, a
 * description of the current rule, and buttons to add, edit, delete and reorder. Loading turns the
 * server's filter set into rules_ and blacklist_, and edits change only these until OK builds a
 * new set and writes it. The loaded set stays in loader_ because filters of unedited rules are
 * copied from it. Rows can be sorted, so each carries its rule's index in a record, and whatever
 * changes rules_ must keep those indices in step. WindowProc routes clicks and list notices to the
 * handlers.
 */
#include "mapi/serverrules/server_rules_dlg.h"

#include "mapi/common/backend/back_end.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/blacklist_dlg.h"
#include "mapi/serverrules/rules_editor_dlg.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window.h"

namespace sorvan {
namespace {

constexpr int kColumnWidth = 120;

void RegisterRulesTemplate() {
    // The initializer of a local static runs once per process, so opening the dialog again does
    // not register the template a second time.
    static const bool registered = [] {
        using ui::ControlKind;
        ui::RegisterDialogTemplate(static_cast<int>(CServerRulesDlg::IDD),
                                   {{CServerRulesDlg::kList, ControlKind::kListView},
                                    {CServerRulesDlg::kDescription, ControlKind::kRichEdit},
                                    {CServerRulesDlg::kNew, ControlKind::kButton, 0, u"&New..."},
                                    {CServerRulesDlg::kEdit, ControlKind::kButton, 0, u"&Edit..."},
                                    {CServerRulesDlg::kDelete, ControlKind::kButton, 0, u"&Delete"},
                                    {CServerRulesDlg::kMoveUp, ControlKind::kButton, 0, u"Move &up"},
                                    {CServerRulesDlg::kMoveDown, ControlKind::kButton, 0, u"Move &down"},
                                    {CServerRulesDlg::kBlacklist, ControlKind::kButton, 0, u"&Blacklist..."},
                                    {IDOK, ControlKind::kButton, 0, u"OK"},
                                    {IDCANCEL, ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

// The list view keeps the check box as an image number in bits 12 to 15 of the item state: 0 is no
// image, 1 unchecked, 2 checked. A state of 0x2000 gives 2.
UINT StateImage(UINT state) {
    return (state & LVIS_STATEIMAGEMASK) >> 12;
}

}  // namespace

CServerRulesDlg::CServerRulesDlg(CBackEnd* backEnd, CWnd* parent, const RulePageHost& host)
    : CDialog(IDD, parent), backEnd_(backEnd), host_(host) {
    RegisterRulesTemplate();
    // Holds a reference for the dialog's lifetime, since the back end is needed again when OK
    // saves; the destructor releases it.
    if (backEnd_ != nullptr) {
        backEnd_->AddRef();
    }
}

CServerRulesDlg::~CServerRulesDlg() {
    if (backEnd_ != nullptr) {
        backEnd_->Release();
    }
}

// Returns true only with a filter set in hand. A positive result shows a message; a negative one,
// or a missing set, fails quietly and leaves the caller with an empty dialog.
bool CServerRulesDlg::Load() {
    const std::int64_t loaded = loader_.Load(backEnd_);
    if (loaded != 0 || loader_.LoadedSet() == nullptr) {
        if (loaded > 0) {
            const std::u16string text = DialogText(kTextRulesReadFailed);
            const std::u16string caption = DialogText(kTextRulesReadCaption);
            MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(text.c_str()),
                        reinterpret_cast<LPCWSTR>(caption.c_str()), MB_OK | MB_ICONERROR);
        }
        return false;
    }
    LoadRules(*loader_.LoadedSet(), rules_, blacklist_);
    return true;
}

BOOL CServerRulesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // On this path list_ and description_ are never attached; NewRule, Describe and WindowProc
    // test their m_hWnd for that reason.
    if (!Load()) {
        return TRUE;  // an empty dialog without columns
    }
    list_.AttachList(GetDlgItem(kList));
    const std::u16string headings[] = {DialogText(kTextRuleNumberColumn), DialogText(kTextRuleNameColumn)};
    for (int column = 0; column < 2; ++column) {
        // LVCOLUMNW takes a non-const pointer, so the heading is copied into a local buffer that
        // lives until SendMessage returns.
        std::u16string text = headings[column];
        LVCOLUMNW made{LVCF_TEXT | LVCF_WIDTH, 0, kColumnWidth, text.data(), 0, column};
        list_.SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&made));
    }
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const int row = list_.InsertAddressRow(static_cast<int>(i), rules_[i]->Number(), rules_[i]->Name());
        if (AddressRow* record = RowRecord(row)) {
            // The index must be stored before ShowRow, which finds the rule through the record and
            // not through the row's position.
            record->value = static_cast<std::uint32_t>(i);
        }
        ShowRow(row);
    }
    description_.AttachDescription(GetDlgItem(kDescription));
    return TRUE;
}

void CServerRulesDlg::Describe(std::int64_t index) {
    if (description_.m_hWnd == nullptr) {
        return;
    }
    // The range is tested before the lock, so -1, the value for no current rule, never reaches the
    // vector.
    if (index < 0 || static_cast<std::size_t>(index) >= rules_.size() ||
        rules_[static_cast<std::size_t>(index)]->IsLocked()) {
        description_.Clear();
        return;
    }
    DrawRule(*rules_[static_cast<std::size_t>(index)], description_);
    (void)description_.MarkLinks(true);
}

void CServerRulesDlg::OnClick() {
    const AddressRow* record = RowRecord(SelectedRow());
    // A click on the current row does nothing, so the message about a locked rule is not repeated
    // for it.
    if (record == nullptr || record->value == current_) {
        return;
    }
    current_ = record->value;
    // The description never shows another rule than the current row's: a locked one leaves it
    // empty.
    Describe(current_);
    if (rules_[record->value]->IsLocked()) {
        ShowError(kTextRuleLocked);
    }
}

// Gives null for a negative row, a failed query, an empty item or an index beyond rules_. Callers
// can therefore pass the result of a search unchecked and use the value of a non-null record
// directly as an index.
AddressRow* CServerRulesDlg::RowRecord(int row) const {
    if (row < 0) {
        return nullptr;
    }
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    if (list_.SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) == 0) {
        return nullptr;
    }
    auto* record = reinterpret_cast<AddressRow*>(item.lParam);
    return record != nullptr && record->value < rules_.size() ? record : nullptr;
}

// The row's texts and check box from the rule its record names.
void CServerRulesDlg::ShowRow(int row) {
    const AddressRow* record = RowRecord(row);
    if (record == nullptr) {
        return;
    }
    const ServerRule& rule = *rules_[record->value];
    // Copies again, because LVITEMW wants a writable pointer.
    std::u16string texts[] = {rule.Number(), rule.Name()};
    for (int column = 0; column < 2; ++column) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = texts[column].data();
        list_.SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    }
    LVITEMW state{};
    // The reverse of StateImage: 2 becomes 0x2000 and draws a checked box. The mask limits the
    // change to the image, so the selection stays as it is.
    state.state = INDEXTOSTATEIMAGEMASK(rule.IsEnabled() ? 2 : 1);
    state.stateMask = LVIS_STATEIMAGEMASK;
    list_.SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

int CServerRulesDlg::SelectedRow() const {
    // Starting at -1 makes the search include the first row; with nothing selected the answer is
    // -1, which RowRecord turns into null.
    return static_cast<int>(list_.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void CServerRulesDlg::Select(int row) {
    LVITEMW state{};
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    list_.SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

void CServerRulesDlg::ShowError(std::uint32_t message) {
    const std::u16string text = DialogText(message);
    const std::u16string caption = DialogText(kTextRulesCaption);
    MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(text.c_str()), reinterpret_cast<LPCWSTR>(caption.c_str()),
                MB_OK | MB_ICONERROR);
}

void CServerRulesDlg::NewRule() {
    if (list_.m_hWnd == nullptr) {
        return;  // nothing was loaded: there is no list to add to, and no save would succeed
    }
    // The rule stays outside rules_ while the editor is open, so Cancel simply drops it. Its
    // number is empty until RenumberRules runs, which therefore comes before the row is inserted.
    auto rule = std::make_unique<ServerRule>(NextDefaultRuleName(rules_), std::u16string(), true, 1);
    CRulesEditorDlg editor(*rule, host_, this);
    if (editor.DoModal() != IDOK) {
        return;
    }
    rules_.push_back(std::move(rule));
    RenumberRules(rules_);
    const std::size_t index = rules_.size() - 1;
    const int count = static_cast<int>(list_.SendMessage(LVM_GETITEMCOUNT, 0, 0));
    const int row = list_.InsertAddressRow(count, rules_[index]->Number(), rules_[index]->Name());
    if (AddressRow* record = RowRecord(row)) {
        record->value = static_cast<std::uint32_t>(index);
    }
    ShowRow(row);
    // Sorting comes last because it can move the new row, and then the row number used above would
    // name another rule.
    list_.Resort();
}

// Common gate for editing and deleting: false without a message when no row is selected, and false
// after lockedMessage when the rule is locked. The index is valid only when the result is true.
bool CServerRulesDlg::SelectedUnlocked(std::uint32_t lockedMessage, int* row, std::uint32_t* index) {
    *row = SelectedRow();
    const AddressRow* record = RowRecord(*row);
    if (record == nullptr) {
        return false;
    }
    *index = record->value;
    if (rules_[*index]->IsLocked()) {
        ShowError(lockedMessage);
        return false;
    }
    return true;
}

void CServerRulesDlg::EditRule() {
    int row = -1;
    std::uint32_t index = 0;
    if (!SelectedUnlocked(kTextRuleLocked, &row, &index)) {
        return;
    }
    current_ = index;
    // The editor works on a copy that replaces the rule only after OK, so Cancel leaves the
    // original untouched.
    auto copy = std::make_unique<ServerRule>(*rules_[index]);
    CRulesEditorDlg editor(*copy, host_, this);
    if (editor.DoModal() != IDOK) {
        return;
    }
    rules_[index] = std::move(copy);
    // The row's block keeps the name it was inserted with, which sorting reads: the row is made
    // again in its place with the new name.
    list_.SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
    const int made = list_.InsertAddressRow(row, rules_[index]->Number(), rules_[index]->Name());
    if (AddressRow* remade = RowRecord(made)) {
        remade->value = index;
    }
    ShowRow(made);
    // Deleting the old row took its selection along, so the new one is selected again.
    Select(made);
    Describe(current_);
}

void CServerRulesDlg::Delete() {
    int row = -1;
    std::uint32_t index = 0;
    if (!SelectedUnlocked(kTextRuleLockedDelete, &row, &index)) {
        return;
    }
    list_.SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
    // From here until the loop below ends, records above the deleted index are one too high. With
    // rule 1 of four removed, the rows hold 0, 2 and 3 and must become 0, 1 and 2.
    rules_.erase(rules_.begin() + index);
    RenumberRules(rules_);
    const int count = static_cast<int>(list_.SendMessage(LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = i;
        list_.SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // The record is read directly, since RowRecord would reject the highest old index: in that
        // example 3 is no longer below the new size of 3.
        if (auto* other = reinterpret_cast<AddressRow*>(item.lParam);
            other != nullptr && other->value > index) {
            --other->value;
        }
        // Rows below the deleted index are redrawn as well, so the numbers shown match the
        // renumbered rules.
        ShowRow(i);
    }
    current_ = -1;
    if (count > 0) {
        // The selection stays at the same position or falls back to the last row: deleting row 3
        // of four leaves three rows and selects row 2.
        const int selected = row < count ? row : count - 1;
        Select(selected);
        if (const AddressRow* record = RowRecord(selected)) {
            current_ = record->value;
        }
    }
    Describe(current_);
}

// Swaps the selected rule with its visible neighbour. With A at index 0 and B at 1, moving B up
// puts B at 0 and A at 1, and the selection and current_ follow B to 0. At the top or bottom no
// neighbour is found and nothing happens.
void CServerRulesDlg::Move(UINT direction) {
    const int row = SelectedRow();
    if (row < 0) {
        return;
    }
    const int other =
        static_cast<int>(list_.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(row), direction));
    AddressRow* first = RowRecord(row);
    AddressRow* second = RowRecord(other);
    if (other < 0 || other == row || first == nullptr || second == nullptr) {
        return;
    }
    std::swap(rules_[first->value], rules_[second->value]);
    // Each row keeps its rule index (and so its number) and takes the other's rule: the names
    // that sorting reads go with the rules. Both blocks live as long as the list.
    std::swap(first->address, second->address);
    RenumberRules(rules_);
    ShowRow(row);
    ShowRow(other);
    Select(other);
    current_ = second->value;
}

void CServerRulesDlg::OnItemChanged(const NMLISTVIEW& change) {
    // Selection and focus changes arrive through the same notice; their image number is equal in
    // both states, so only a changed check box gets past this test.
    if ((change.uChanged & LVIF_STATE) == 0 || StateImage(change.uOldState) == StateImage(change.uNewState) ||
        StateImage(change.uNewState) == 0) {
        return;
    }
    // The row's record names the rule: the row's place differs once the list is sorted by name.
    if (const AddressRow* record = RowRecord(change.iItem)) {
        // This sets only the flag; a rule changed in no other way is still saved as a copy of its
        // filter.
        rules_[record->value]->SetEnabled(StateImage(change.uNewState) == 2);
    }
}

// Returns 0 only when the new set was written. Nothing on this path changes rules_, blacklist_ or
// the loaded set's place in loader_, so OK can be tried again after a failure.
int CServerRulesDlg::Save() {
    if (loader_.LoadedSet() == nullptr) {
        return -1;
    }
    int result = 0;
    std::unique_ptr<WMFilters::FilterSet> saved =
        BuildSavedSet(loader_.LoadedSet(), rules_, blacklist_, &result);
    if (saved == nullptr) {
        // A missing set must not count as success even if the result was left at 0.
        return result != 0 ? result : -1;
    }
    // Runs between building and writing, so that whatever it changes in the new set is part of
    // what is sent.
    KeepRefusedFilters(*loader_.LoadedSet(), saved.get());
    return WriteFilterSet(backEnd_, *saved) ? 0 : -1;
}

void CServerRulesDlg::OnOK() {
    if (Save() == 0) {
        CDialog::OnOK();
        return;
    }
    const std::u16string text = DialogText(kTextRulesSaveFailed);
    const std::u16string caption = DialogText(kTextRulesSaveCaption);
    // Yes closes the dialog without a save, and DoModal then returns IDOK as it does after
    // success; with the other answer the dialog stays open with the edits intact.
    if (MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(text.c_str()),
                    reinterpret_cast<LPCWSTR>(caption.c_str()), MB_YESNO | MB_ICONERROR) == IDYES) {
        CDialog::OnOK();
    }
}

LRESULT CServerRulesDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kEdit:
                EditRule();
                return 0;
            case kNew:
                NewRule();
                return 0;
            case kDelete:
                Delete();
                return 0;
            case kMoveUp:
                Move(LVNI_ABOVE);
                return 0;
            case kMoveDown:
                Move(LVNI_BELOW);
                return 0;
            case kBlacklist: {
                // The result is not needed: the blacklist has no display here to refresh, and
                // blacklist_ reaches the server only through Save.
                CBlacklistDlg dialog(blacklist_);
                (void)dialog.DoModal();
                return 0;
            }
            default:
                break;
        }
    }
    if (message == WM_NOTIFY) {
        const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
        LRESULT result = 0;
        // The list control sees each notice first, and one that it handles never reaches the tests
        // below.
        if (list_.m_hWnd != nullptr && list_.OnChildNotify(notice, &result)) {
            return result;
        }
        if (notice != nullptr && notice->hwndFrom == list_.m_hWnd && notice->code == LVN_ITEMCHANGED) {
            OnItemChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
            return 0;
        }
        if (notice != nullptr && notice->hwndFrom == list_.m_hWnd && notice->code == NM_CLICK) {
            OnClick();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
