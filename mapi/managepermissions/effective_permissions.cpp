/*
 * Shows a pair of rights masks as two read-only lists, and lets the two rights behind a combined
 * grid row be edited in a small dialog. For the lists, EffectiveRightsLists sorts the named rights
 * by the granted half and Fill turns the result into rows; a box the user turns over is put back
 * from WindowProc, while resetting_ marks the changes the page makes itself. The details dialog
 * works the other way round: a click goes straight into the caller's pair, and Cancel writes back
 * the copy taken at construction.
 */
#include "mapi/managepermissions/effective_permissions.h"

#include "mapi/managepermissions/dialog_texts.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/tab_control.h"

namespace sorvan {

namespace {

// The name is a language string id, looked up when a row is filled.
struct NamedRight {
    RightsMask bit;
    UINT name;
};
// The rights the lists show, in alphabet order (p has no name and is never shown).
constexpr NamedRight kShownRights[] = {{0x0001, 15084}, {0x0002, 15085}, {0x0004, 15086}, {0x0008, 15087},
                                       {0x0010, 15088}, {0x0040, 15089}, {0x0080, 15090}, {0x0100, 15091},
                                       {0x0200, 15092}, {0x0400, 15093}, {0x0800, 15094}, {0x1000, 15095}};
// The bits 0x0800 and 0x1000, the last two rows of the table above.
constexpr RightsMask kMailboxOnly = 0x1800;

constexpr int kHeaderMargin = 120;
constexpr UINT kSetExtendedStyle = LVM_FIRST + 54;
constexpr DWORD kCheckBoxes = 0x04;
constexpr DWORD kFullRowSelect = 0x20;
constexpr DWORD kOneClickActivate = 0x40;
constexpr UINT kChecked = INDEXTOSTATEIMAGEMASK(2);
constexpr UINT kUnchecked = INDEXTOSTATEIMAGEMASK(1);

// The state mask limits the change to the box image, so the row's selection and focus stay as they
// are.
void SetItemBox(HWND list, int row, bool ticked) {
    LVITEMW state{};
    state.stateMask = LVIS_STATEIMAGEMASK;
    state.state = ticked ? kChecked : kUnchecked;
    ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

bool ItemTicked(HWND list, int row) {
    return (::SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK) &
            LVIS_STATEIMAGEMASK) == kChecked;
}

}  // namespace

// A denied right lands in notHeld just like one that was never mentioned. With 0x0801 granted and
// withBAndN false, 0x0800 is skipped, held gets 15084 and notHeld the other nine names.
EffectiveLists EffectiveRightsLists(const RightsPair& pair, bool withBAndN) {
    EffectiveLists lists;
    for (const NamedRight& right : kShownRights) {
        if ((right.bit & kMailboxOnly) != 0 && !withBAndN) {
            continue;
        }
        ((pair.granted & right.bit) != 0 ? lists.held : lists.notHeld).push_back(right.name);
    }
    return lists;
}

CEffectivePermisions::CEffectivePermisions(const RightsPair& pair, bool viewMode, bool mailboxMode)
    : CDialog(IDD), pair_(pair), viewMode_(viewMode), mailboxMode_(mailboxMode) {
    // A function-local static is initialised once, so the template is registered by the first page
    // built and not again by later ones.
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kHeldLabel, ui::ControlKind::kStatic},
                                         {kHeld, ui::ControlKind::kListView},
                                         {kNotHeldLabel, ui::ControlKind::kStatic},
                                         {kNotHeld, ui::ControlKind::kListView},
                                         {kPendingNote, ui::ControlKind::kStatic}});
        return true;
    }();
    (void)registered;
}

BOOL CEffectivePermisions::OnInitDialog() {
    CDialog::OnInitDialog();
    if (viewMode_) {
        SetDlgItemTextW(m_hWnd, kHeldLabel, reinterpret_cast<LPCWSTR>(DialogText(kTextHeldLabel).c_str()));
        SetDlgItemTextW(m_hWnd, kNotHeldLabel,
                        reinterpret_cast<LPCWSTR>(DialogText(kTextNotHeldLabel).c_str()));
    }
    std::u16string header = DialogText(kTextHeader);
    for (const int id : {kHeld, kNotHeld}) {
        const HWND list = GetDlgItem(id);
        ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        // An estimate of 7 pixels a character plus the margin: a header of 10 characters gives
        // 190.
        const int width = static_cast<int>(header.size()) * 7 + kHeaderMargin;
        LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, width, reinterpret_cast<LPWSTR>(header.data()), 0, 0};
        ::SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        // Sent both as the mask of styles to change and as their values, so other extended styles
        // of the list are kept.
        const DWORD styles = kCheckBoxes | kFullRowSelect | kOneClickActivate;
        ::SendMessageW(list, kSetExtendedStyle, styles, styles);
    }
    // Comes last because the rows need the column and the check-box style to be in place.
    Fill(pair_);
    return TRUE;
}

// Can be called again with new rights, as it replaces the rows of both lists. It reads
// pendingNote_, so that has to be set beforehand.
void CEffectivePermisions::Fill(const RightsPair& pair) {
    pair_ = pair;
    ::ShowWindow(GetDlgItem(kPendingNote), pendingNote_ ? SW_SHOW : SW_HIDE);
    const EffectiveLists lists = EffectiveRightsLists(pair, mailboxMode_ && !viewMode_);
    // Inserting rows and setting boxes makes the lists send LVN_ITEMCHANGED during these calls;
    // without the flag, ResetBoxes would run on a half-filled list.
    resetting_ = true;
    const std::pair<int, const std::vector<UINT>*> targets[] = {{kHeld, &lists.held},
                                                                {kNotHeld, &lists.notHeld}};
    for (const auto& [id, names] : targets) {
        const HWND list = GetDlgItem(id);
        ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        int row = 0;
        for (const UINT name : *names) {
            std::u16string text = DialogText(name);
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.pszText = reinterpret_cast<LPWSTR>(text.data());
            ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            SetItemBox(list, row, id == kHeld);
            ++row;
        }
    }
    resetting_ = false;
}

// The right state follows from the list alone, ticked in the held one and empty in the other, so
// no state per row is remembered and only differing rows are written.
void CEffectivePermisions::ResetBoxes(int listId) {
    const HWND list = GetDlgItem(listId);
    const bool ticked = listId == kHeld;
    resetting_ = true;
    const auto count = ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        if (ItemTicked(list, row) != ticked) {
            SetItemBox(list, row, ticked);
        }
    }
    resetting_ = false;
}

LRESULT CEffectivePermisions::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Selection and focus changes arrive as LVN_ITEMCHANGED too; for those ResetBoxes finds no box
    // to correct.
    if (message == WM_NOTIFY && lParam != 0 && !resetting_) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        const auto id = static_cast<int>(header->idFrom);
        if (header->code == LVN_ITEMCHANGED && (id == kHeld || id == kNotHeld)) {
            // The lists show what the server reports: a click on a box is undone.
            ResetBoxes(id);
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// The pair is dereferenced here and written on later clicks, so it must not be null and must
// outlive the dialog.
PermissionDetailsDlg::PermissionDetailsDlg(RightsPair* pair, bool lookupRead, CWnd* parent)
    : CDialog(IDD, parent), pair_(pair), before_(*pair), lookupRead_(lookupRead) {
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kAllowFirst, ui::ControlKind::kCheckBox},
                                         {kAllowSecond, ui::ControlKind::kCheckBox},
                                         {kDenyFirst, ui::ControlKind::kCheckBox},
                                         {kDenySecond, ui::ControlKind::kCheckBox},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

BOOL PermissionDetailsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const UINT first = lookupRead_ ? 15084 : 15091;
    const UINT second = lookupRead_ ? 15085 : 15092;
    SetDlgItemTextW(m_hWnd, kAllowFirst, reinterpret_cast<LPCWSTR>(DialogText(first).c_str()));
    SetDlgItemTextW(m_hWnd, kAllowSecond, reinterpret_cast<LPCWSTR>(DialogText(second).c_str()));
    Show();
    return TRUE;
}

void PermissionDetailsDlg::Show() {
    const RightsMask first = lookupRead_ ? 0x0001 : 0x0100;
    const RightsMask second = lookupRead_ ? 0x0002 : 0x0200;
    const std::pair<int, bool> boxes[] = {{kAllowFirst, (pair_->granted & first) != 0},
                                          {kAllowSecond, (pair_->granted & second) != 0},
                                          {kDenyFirst, (pair_->denied & first) != 0},
                                          {kDenySecond, (pair_->denied & second) != 0}};
    for (const auto& [id, ticked] : boxes) {
        // CheckDlgButton raises no BN_CLICKED, so the click handler can call Show without being
        // entered again.
        CheckDlgButton(m_hWnd, id, ticked ? BST_CHECKED : BST_UNCHECKED);
    }
}

void PermissionDetailsDlg::OnOK() {
    accepted_ = true;
    CDialog::OnOK();
}

// Undoes every click since the dialog was built, in both halves, before the modal loop ends and
// the caller looks at its pair.
void PermissionDetailsDlg::OnCancel() {
    accepted_ = false;
    *pair_ = before_;
    CDialog::OnCancel();
}

LRESULT PermissionDetailsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        const bool allow = id == kAllowFirst || id == kAllowSecond;
        const bool deny = id == kDenyFirst || id == kDenySecond;
        if (allow || deny) {
            const bool firstRight = id == kAllowFirst || id == kDenyFirst;
            const RightsMask bit =
                lookupRead_ ? (firstRight ? 0x0001 : 0x0002) : (firstRight ? 0x0100 : 0x0200);
            // The box has already turned over when the click is reported, so this is its new
            // state.
            const bool ticked = IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED;
            RightsMask& half = allow ? pair_->granted : pair_->denied;
            RightsMask& other = allow ? pair_->denied : pair_->granted;
            // Ticking takes the right out of the other half, so it is never both allowed and
            // denied: with 0x0003 granted, denying the second right leaves 0x0001 granted and
            // 0x0002 denied. Unticking clears only its own half, leaving the right neither allowed
            // nor denied.
            if (ticked) {
                half |= bit;
                other &= ~bit;
            } else {
                half &= ~bit;
            }
            // Redraws all four boxes, because a tick in one column may have cleared its
            // counterpart in the other.
            Show();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
