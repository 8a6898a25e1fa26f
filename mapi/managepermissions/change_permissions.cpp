#include "mapi/managepermissions/change_permissions.h"

#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/language_strings.h"
#include "platform/mapi/code_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::size_t kPickedBuffer = 256;
constexpr int kBAndNLabels[] = {1144, 1146, 1148};

bool SplitEntry(const std::u16string& text, RightsPair* pair) {
    return text.size() <= 0x7FFF &&
           SplitRightsPair(pair, text.c_str(), static_cast<std::int16_t>(text.size()), false);
}

}  // namespace

CChangePermissions::CChangePermissions(const Target& target, AclEntries* entries, PendingAclChanges* pending,
                                       std::u16string identifier, Cron* cron, CWnd* parent)
    : CDialog(IDD, parent),
      target_(target),
      entries_(entries),
      pending_(pending),
      identifier_(std::move(identifier)),
      cron_(cron),
      items_(PresetItems(target.domainContacts)) {
    static const bool registered = [] {
        std::vector<ui::ControlTemplate> controls = {
            {kIdentifier, ui::ControlKind::kStatic},
            {kPick, ui::ControlKind::kButton, 0, u"User..."},
            {kPreset, ui::ControlKind::kComboBox, CBS_DROPDOWNLIST},
            {kDetailsLookupRead, ui::ControlKind::kButton, 0, u"Details"},
            {kDetailsDelete, ui::ControlKind::kButton, 0, u"Details"},
            {IDOK, ui::ControlKind::kButton, 0, u"OK"},
            {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}};
        for (std::size_t i = 0; i < kGridRowCount; ++i) {
            controls.push_back({kAllowBoxes[i], ui::ControlKind::kCheckBox});
            controls.push_back({kDenyBoxes[i], ui::ControlKind::kCheckBox});
        }
        for (const int label : kBAndNLabels) {
            controls.push_back({label, ui::ControlKind::kStatic});
        }
        ui::RegisterDialogTemplate(IDD, std::move(controls));
        return true;
    }();
    (void)registered;
    if (target_.store != nullptr) {
        target_.store->AddRef();
    }
}

CChangePermissions::~CChangePermissions() {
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
    if (identifier_.empty()) {
        EnableGrid(false);
        ShowGrid();
        return TRUE;
    }
    const auto entry = entries_->find(identifier_);
    if (entry == entries_->end() || !SplitEntry(entry->second, &rights_)) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoEntry).c_str(), DialogText(kTextNoEntryCaption).c_str(),
                          MB_OK);
    }
    SetDlgItemTextW(m_hWnd, kIdentifier, reinterpret_cast<LPCWSTR>(identifier_.c_str()));
    EnableGrid(true);
    ShowGrid();
    return TRUE;
}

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
    bool forced = false;
    const RightsGridView view =
        LoadRightsGrid(&rights_, target_.mailboxMode, target_.bForced, items_, &forced);
    // A forced b is a change of its own: OK saves such an entry.
    changed_ = changed_ || forced;
    for (std::size_t i = 0; i < kGridRowCount; ++i) {
        const GridRowBoxes& row = view.rows[i];
        const std::pair<int, GridBox> boxes[] = {{kAllowBoxes[i], row.allow}, {kDenyBoxes[i], row.deny}};
        for (const auto& [id, box] : boxes) {
            const HWND control = GetDlgItem(id);
            ::ShowWindow(control, row.shown ? SW_SHOW : SW_HIDE);
            ::EnableWindow(control, gridEnabled_ && row.shown && box.enabled ? TRUE : FALSE);
            CheckDlgButton(m_hWnd, id, box.ticked ? BST_CHECKED : BST_UNCHECKED);
        }
    }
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
    if (!PickAddresses(picked, sizeof picked, options, nullptr, cron_)) {
        return;
    }
    const std::u16string text = ThreadAnsiToWide(picked);
    SetDlgItemTextW(m_hWnd, kIdentifier, reinterpret_cast<LPCWSTR>(text.c_str()));
    // The picked text becomes a key once, here; an entry listed under it starts the grid.
    identifier_ = AclKeyFromPicked(text);
    if (!identifier_.empty()) {
        const auto entry = entries_->find(identifier_);
        rights_ = {};
        if (entry != entries_->end()) {
            (void)SplitEntry(entry->second, &rights_);
        }
        EnableGrid(true);
    }
    ShowGrid();
}

void CChangePermissions::OnBox(int id) {
    for (std::size_t i = 0; i < kGridRowCount; ++i) {
        const bool allow = kAllowBoxes[i] == id;
        if (!allow && kDenyBoxes[i] != id) {
            continue;
        }
        changed_ = true;
        ClickGridBox(&rights_, static_cast<GridRow>(i), allow, IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED);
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
    const auto item = ::SendMessageW(preset, CB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    if (item < 0 || item > static_cast<LRESULT>(RightsPreset::kCustom)) {
        return;
    }
    rights_ = PairForPresetItem(static_cast<RightsPreset>(item), target_.domainContacts);
    changed_ = true;
    ShowGrid();
}

void CChangePermissions::OnOK() {
    if (identifier_.empty()) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoUser).c_str(), DialogText(kTextCaption).c_str(), MB_OK);
        return;
    }
    if (!GridAcceptsOk(rights_, target_.mailboxMode)) {
        (void)MessageBoxW(m_hWnd, DialogText(kTextNoRights).c_str(), DialogText(kTextNoRightsCaption).c_str(),
                          MB_OK | MB_ICONWARNING);
        return;
    }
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
        if (HIWORD(wParam) == BN_CLICKED && id != IDOK && id != IDCANCEL) {
            OnBox(id);
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
