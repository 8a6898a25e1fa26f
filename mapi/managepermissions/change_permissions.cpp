/*
 * Runs the dialog that edits one user's rights to a folder, with a grid of allow and deny boxes on
 * one tab and the rights reported by the server on another. Boxes, presets and the details dialog
 * all change a single rights pair, and ShowGrid then sets the controls from it again, so the pair
 * and not the controls holds the truth. The caller's entries are touched only on OK, and only if
 * something was changed. Given a finished pair to view, the dialog locks itself to the second tab
 * and OK merely closes it.
 */
#include "mapi/managepermissions/change_permissions.h"

#include "mapi/common/backend/back_end.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/managepermissions/effective_permissions.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/tab_pages.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/language_strings.h"
#include "platform/mapi/code_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/tab_control.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::size_t kPickedBuffer = 256;
// These labels are shown only in mailbox mode; EnableGrid switches them.
constexpr int kBAndNLabels[] = {1144, 1146, 1148};

// The length is passed on as a signed 16-bit number, so a longer text is turned away first. At
// 32768 units the cast would give -32768. Callers get false both for that and for text that cannot
// be split.
bool SplitEntry(const std::u16string& text, RightsPair* pair) {
    return text.size() <= 0x7FFF &&
           SplitRightsPair(pair, text.c_str(), static_cast<std::int16_t>(text.size()), false);
}

void RegisterChangePermissionsTemplate() {
    // The static is initialised once, by the first dialog built, and later calls do nothing. The
    // lambda's return value exists only to give the static something to hold.
    static const bool registered = [] {
        using Dlg = CChangePermissions;
        std::vector<ui::ControlTemplate> controls = {
            {Dlg::kIdentifier, ui::ControlKind::kStatic},
            {Dlg::kPick, ui::ControlKind::kButton, 0, u"User..."},
            {Dlg::kTab, ui::ControlKind::kTab},
            {Dlg::kPreset, ui::ControlKind::kComboBox, CBS_DROPDOWNLIST},
            {Dlg::kDetailsLookupRead, ui::ControlKind::kButton, 0, u"Details"},
            {Dlg::kDetailsDelete, ui::ControlKind::kButton, 0, u"Details"},
            {IDOK, ui::ControlKind::kButton, 0, u"OK"},
            {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}};
        for (std::size_t i = 0; i < kGridRowCount; ++i) {
            controls.push_back({Dlg::kAllowBoxes[i], ui::ControlKind::kCheckBox});
            controls.push_back({Dlg::kDenyBoxes[i], ui::ControlKind::kCheckBox});
        }
        for (const int label : kBAndNLabels) {
            controls.push_back({label, ui::ControlKind::kStatic});
        }
        ui::RegisterDialogTemplate(Dlg::IDD, std::move(controls));
        return true;
    }();
    (void)registered;
}

// The caption is a local string, which is enough because SendMessageW returns only after the
// message has been handled. The item's text pointer is not const, hence data() on a string that
// can be written.
void InsertTab(HWND tab, int index, UINT text) {
    std::u16string caption = DialogText(text);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = reinterpret_cast<LPWSTR>(caption.data());
    ::SendMessageW(tab, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

// The entries and pending changes are borrowed and must outlive the dialog. The store and back end
// are each held by a reference of their own, taken here and given back in the destructor; either
// may be null.
CChangePermissions::CChangePermissions(const Target& target, AclEntries* entries, PendingAclChanges* pending,
                                       std::u16string identifier, Cron* cron, CWnd* parent)
    : CDialog(IDD, parent),
      target_(target),
      entries_(entries),
      pending_(pending),
      identifier_(std::move(identifier)),
      cron_(cron),
      items_(PresetItems(target.domainContacts)) {
    // The template has to be registered before the dialog is created from IDD.
    RegisterChangePermissionsTemplate();
    if (target_.store != nullptr) {
        target_.store->AddRef();
    }
    if (target_.backEnd != nullptr) {
        target_.backEnd->AddRef();
    }
}

// Builds the dialog for viewing only, and viewRights_ is what marks this mode. The entries pointer
// is null here, so OnInitDialog and OnOK must test viewRights_ before they get to it. The user
// button, which leads to OnPick and its lookup, is disabled for the same mode.
CChangePermissions::CChangePermissions(const Target& target, const RightsPair& rights, CWnd* parent)
    : CChangePermissions(target, nullptr, nullptr, std::u16string(), nullptr, parent) {
    viewRights_ = rights;
}

CChangePermissions::~CChangePermissions() {
    // The effective rights page goes before the store and back end references are released.
    effective_.reset();
    if (target_.backEnd != nullptr) {
        target_.backEnd->Release();
    }
    if (target_.store != nullptr) {
        target_.store->Release();
    }
}

BOOL CChangePermissions::OnInitDialog() {
    CDialog::OnInitDialog();
    const HWND preset = GetDlgItem(kPreset);
    for (const RightsPreset item : items_) {
        const std::u16string name = DialogText(PresetNameId(item));
        const auto index = ::SendMessageW(preset, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        // The item's preset, so that selecting never depends on the names' texts.
        ::SendMessageW(preset, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(item));
    }
    const HWND tab = GetDlgItem(kTab);
    InsertTab(tab, 0, kTextGridTab);
    InsertTab(tab, 1, kTextEffectiveTab);
    // Shows the given pair, or an empty one until the server has answered. With no user chosen yet
    // the read below returns at once without a message, and the pair stays empty.
    effectivePair_ = viewRights_.value_or(RightsPair{});
    if (!viewRights_.has_value()) {
        (void)ReadEffectiveRights();
    }
    // The page takes the pair when it is built, so the rights have to be read before this.
    effective_ =
        std::make_unique<CEffectivePermisions>(effectivePair_, viewRights_.has_value(), target_.mailboxMode);
    (void)effective_->Create(this);
    if (viewRights_.has_value()) {
        ::SendMessageW(tab, TCM_SETCURSEL, 1, 0);
        ::EnableWindow(tab, FALSE);
        ::EnableWindow(GetDlgItem(kPick), FALSE);
        gridEnabled_ = false;
        LayOut();
        return TRUE;
    }
    ::SendMessageW(tab, TCM_SETCURSEL, 0, 0);
    // Without a user there is nothing to edit, so tab and grid stay disabled until OnPick has
    // chosen one.
    if (identifier_.empty()) {
        ::EnableWindow(tab, FALSE);
        EnableGrid(false);
        LayOut();
        return TRUE;
    }
    const auto entry = entries_->find(identifier_);
    // The end test has to come first, since the second half reads the entry that was found.
    if (entry == entries_->end() || !SplitEntry(entry->second, &rights_)) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoEntry).c_str(), DialogText(kTextNoEntryCaption).c_str(),
                          MB_OK);
    }
    SetDlgItemTextW(m_hWnd, kIdentifier, reinterpret_cast<LPCWSTR>(identifier_.c_str()));
    EnableGrid(true);
    LayOut();
    return TRUE;
}

// Asks the server for this user's rights and puts them in effectivePair_. True means that the
// server answered, even with an empty list; the pair is replaced only if the first entry can be
// split. Every failure except a missing user shows a message.
bool CChangePermissions::ReadEffectiveRights() {
    if (identifier_.empty()) {
        return false;
    }
    // Holds the connected server store while its back end is in use, so it must stay in scope
    // until GetAcl has returned. A back end given by the caller is preferred and needs no such
    // hold.
    ComHeld<IMsgStore> hold;
    CBackEnd* backEnd = target_.backEnd;
    if (backEnd == nullptr && target_.store != nullptr) {
        CMsgStore* server = ConnectedServerStore(target_.store, &hold);
        backEnd = server != nullptr ? server->BackEnd() : nullptr;
    }
    ULONG recursive = 0;
    AclMap answer;
    // The identifier as listed: the server knows its entries by their whole identifiers.
    if (backEnd == nullptr || FAILED(backEnd->GetAcl(AclFolderRef(target_.ownerId, target_.folderId),
                                                     &recursive, identifier_.c_str(), &answer))) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextUnreadable).c_str(),
                          DialogText(kTextUnreadableCaption).c_str(), MB_OK);
        return false;
    }
    const AclEntries entries = ToAclEntries(answer);
    if (!entries.empty()) {
        RightsPair pair;
        if (SplitEntry(entries.begin()->second, &pair)) {
            effectivePair_ = pair;
        }
    }
    return true;
}

void CChangePermissions::LayOut() {
    // One slot for each tab. The first is null because the grid's controls belong to the dialog
    // itself, and ShowGrid shows or hides them one by one.
    const HWND pages[] = {nullptr, effective_ != nullptr ? effective_->m_hWnd : nullptr};
    LayOutTabPages(GetDlgItem(kTab), pages);
    ShowGrid();
}

// The tab control sends this before it switches, so the current selection is still the tab being
// left. Changes made without a user bring up a message but do not hold up the switch.
bool CChangePermissions::OnTabChanging() {
    const auto current = ::SendMessageW(GetDlgItem(kTab), TCM_GETCURSEL, 0, 0);
    if (current == 0 && changed_ && identifier_.empty()) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoUser).c_str(), DialogText(kTextCaption).c_str(), MB_OK);
    }
    return false;  // the switch goes ahead
}

// By now the selection is the new tab. The effective rights are read from the server again on each
// visit, and if that fails the page keeps what it showed. The user button is off while that tab is
// open.
void CChangePermissions::OnTabChanged() {
    LayOut();
    const auto current = ::SendMessageW(GetDlgItem(kTab), TCM_GETCURSEL, 0, 0);
    if (current == 1) {
        ::EnableWindow(GetDlgItem(kPick), FALSE);
        if (effective_ == nullptr) {
            return;
        }
        // Unsaved changes are not part of what the server reports, so the page is told whether
        // there are such changes.
        effective_->SetPendingNote(changed_);
        if (ReadEffectiveRights()) {
            effective_->Fill(effectivePair_);
        }
        return;
    }
    ::EnableWindow(GetDlgItem(kPick), TRUE);
}

void CChangePermissions::OnDetails(bool lookupRead) {
    // The details dialog works on rights_ directly through the pointer. The grid is therefore
    // drawn again on either outcome, while only an accepted one counts as a change.
    PermissionDetailsDlg details(&rights_, lookupRead, this);
    (void)details.DoModal();
    if (details.Accepted()) {
        changed_ = true;
    }
    ShowGrid();
}

// The boxes are not handled here: this only records the state, and ShowGrid combines it with each
// row's own. Callers must therefore follow with ShowGrid or LayOut.
void CChangePermissions::EnableGrid(bool enable) {
    gridEnabled_ = enable;
    for (const int id : {kPreset, kDetailsLookupRead, kDetailsDelete}) {
        ::EnableWindow(GetDlgItem(id), enable ? TRUE : FALSE);
    }
    for (const int label : kBAndNLabels) {
        ::ShowWindow(GetDlgItem(label), target_.mailboxMode ? SW_SHOW : SW_HIDE);
    }
}

void CChangePermissions::ShowGrid() {
    const bool onGrid =
        !viewRights_.has_value() && ::SendMessageW(GetDlgItem(kTab), TCM_GETCURSEL, 0, 0) <= 0;
    for (const int id : {kPreset, kDetailsLookupRead, kDetailsDelete}) {
        ::ShowWindow(GetDlgItem(id), onGrid ? SW_SHOW : SW_HIDE);
    }
    // Loading the grid can alter rights_ as well as read it, and this flag reports that. So
    // drawing alone can turn an untouched entry into a changed one.
    bool forced = false;
    const RightsGridView view =
        LoadRightsGrid(&rights_, target_.mailboxMode, target_.bForced, items_, &forced);
    // A forced b is a change of its own: OK saves such an entry.
    changed_ = changed_ || forced;
    for (std::size_t i = 0; i < kGridRowCount; ++i) {
        const GridRowBoxes& row = view.rows[i];
        const std::pair<int, GridBox> boxes[] = {{kAllowBoxes[i], row.allow}, {kDenyBoxes[i], row.deny}};
        for (const auto& [id, box] : boxes) {
            // A box is visible only if its row is shown and the grid's tab is open. To be enabled
            // it needs the grid switched on, its row shown and its own flag set. Ticking it from
            // code sends no click, so this does not lead back to OnBox.
            const HWND control = GetDlgItem(id);
            ::ShowWindow(control, row.shown && onGrid ? SW_SHOW : SW_HIDE);
            ::EnableWindow(control, gridEnabled_ && row.shown && box.enabled ? TRUE : FALSE);
            CheckDlgButton(m_hWnd, id, box.ticked ? BST_CHECKED : BST_UNCHECKED);
        }
    }
    // With no matching preset the index is -1, which clears the combo box. Setting the selection
    // this way sends no CBN_SELCHANGE, so OnPresetChosen does not run and overwrite the pair.
    const auto item =
        view.presetItem.has_value() ? static_cast<WPARAM>(*view.presetItem) : static_cast<WPARAM>(-1);
    ::SendMessageW(GetDlgItem(kPreset), CB_SETCURSEL, item, 0);
}

void CChangePermissions::OnPick() {
    AddressPickerOptions options;
    options.exclusions.mailingLists = true;
    options.exclusions.publicFolders = true;
    options.verifyTyped = true;
    options.store = target_.store;
    options.ownerId = target_.ownerId;
    options.folderId = target_.folderId;
    char picked[kPickedBuffer] = {};
    // If nothing is picked, user, rights and grid all stay as they were.
    if (!PickAddresses(picked, sizeof picked, options, nullptr, cron_)) {
        return;
    }
    const std::u16string text = ThreadAnsiToWide(picked);
    SetDlgItemTextW(m_hWnd, kIdentifier, reinterpret_cast<LPCWSTR>(text.c_str()));
    // The picked text becomes a key once, here; an entry listed under it starts the grid.
    identifier_ = AclKeyFromPicked(text);
    if (!identifier_.empty()) {
        const auto entry = entries_->find(identifier_);
        // Cleared before the lookup, so a user with no entry starts from no rights and not from
        // those of the user shown before.
        rights_ = {};
        if (entry != entries_->end()) {
            (void)SplitEntry(entry->second, &rights_);
        }
        EnableGrid(true);
        ::EnableWindow(GetDlgItem(kTab), TRUE);
    }
    ShowGrid();
}

// Looks the id up among the allow and deny boxes of each row. WindowProc sends every otherwise
// unclaimed button click here, so an id that matches no row is simply ignored.
void CChangePermissions::OnBox(int id) {
    for (std::size_t i = 0; i < kGridRowCount; ++i) {
        const bool allow = kAllowBoxes[i] == id;
        if (!allow && kDenyBoxes[i] != id) {
            continue;
        }
        changed_ = true;
        ClickGridBox(&rights_, static_cast<GridRow>(i), allow, IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED);
        // One click may affect other boxes or the matching preset, so the whole grid is set again
        // from the pair.
        ShowGrid();
        return;
    }
}

void CChangePermissions::OnPresetChosen() {
    const HWND preset = GetDlgItem(kPreset);
    const auto index = ::SendMessageW(preset, CB_GETCURSEL, 0, 0);
    if (index < 0) {
        return;
    }
    // The preset comes from the item's data and not from its position, because the items offered
    // depend on the target. The range is checked before the cast, which also catches the -1 of a
    // failed read.
    const auto item = ::SendMessageW(preset, CB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    if (item < 0 || item > static_cast<LRESULT>(RightsPreset::kCustom)) {
        return;
    }
    rights_ = PairForPresetItem(static_cast<RightsPreset>(item), target_.domainContacts);
    changed_ = true;
    ShowGrid();
}

void CChangePermissions::OnOK() {
    // Viewing mode leaves first, since it has neither a user nor entries and would be stopped by
    // the checks below.
    if (viewRights_.has_value()) {
        CDialog::OnOK();
        return;
    }
    if (identifier_.empty()) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoUser).c_str(), DialogText(kTextCaption).c_str(), MB_OK);
        return;
    }
    if (!GridAcceptsOk(rights_, target_.mailboxMode)) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoRights).c_str(), DialogText(kTextNoRightsCaption).c_str(),
                          MB_OK | MB_ICONWARNING);
        return;
    }
    // Closing an unchanged entry with OK leaves both the entries and the pending changes alone, so
    // no set is queued for it.
    if (changed_) {
        (void)SaveAclEntry(identifier_, rights_, entries_, pending_);
    }
    CDialog::OnOK();
}

LRESULT CChangePermissions::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        const int id = LOWORD(wParam);
        if (id == kPreset && HIWORD(wParam) == CBN_SELCHANGE) {
            OnPresetChosen();
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED && id == kPick) {
            OnPick();
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED && (id == kDetailsLookupRead || id == kDetailsDelete)) {
            OnDetails(id == kDetailsLookupRead);
            return 0;
        }
        // OK and Cancel are left to the base class. BN_CLICKED is 0, so other commands with a zero
        // high word also get in here, and OnBox drops those whose id it does not know.
        if (HIWORD(wParam) == BN_CLICKED && id != IDOK && id != IDCANCEL) {
            OnBox(id);
            return 0;
        }
    }
    if (message == WM_NOTIFY && lParam != 0) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == static_cast<UINT_PTR>(kTab) && header->code == TCN_SELCHANGING) {
            // For TCN_SELCHANGING a result of TRUE would stop the switch and FALSE lets it go
            // ahead.
            return OnTabChanging() ? TRUE : FALSE;
        }
        if (header->idFrom == static_cast<UINT_PTR>(kTab) && header->code == TCN_SELCHANGE) {
            OnTabChanged();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
