/*
 * Carries a caller's bit mask into check boxes and back. One table pairs each category's control
 * with its bit, and the loops that fill, enable, clear and read the boxes run over it. While the
 * dialog is open the boxes hold the state: OnInitDialog reads the mask and OnOK writes it, so the
 * caller's DWORD must outlive the dialog.
 */
#include "mapi/addin/systray_dialog.h"

#include "mapi/addin/addin_resources.h"
#include "mapi/runtime/branding.h"

namespace sorvan {

namespace {

struct CategoryBox {
    int control;
    DWORD bit;
};
constexpr CategoryBox kCategoryBoxes[] = {
    {CSystryDlg::kSyncBox, 1},
    {CSystryDlg::kPasswordBox, 2},
    {CSystryDlg::kConnectionBox, 4},
    {CSystryDlg::kQuotaBox, 8},
};
// Must cover every bit of the table: a mask holding only a bit left out here would open as
// switched off.
constexpr DWORD kCategoryBits = 1 | 2 | 4 | 8;

}  // namespace

CSystryDlg::CSystryDlg(DWORD* mask, CWnd* parent) : CDialog(IDD, parent), mask_(mask) {
    RegisterAddinResources();
}

// Changes only whether the boxes can be used; their check marks stay, so OnMasterClicked clears
// them itself.
void CSystryDlg::EnableCategories(bool enable) {
    for (const CategoryBox& box : kCategoryBoxes) {
        ::EnableWindow(GetDlgItem(box.control), enable ? TRUE : FALSE);
    }
}

BOOL CSystryDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (HICON icon = BrandingIcon()) {
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    SetWindowTextW(m_hWnd, BrandingTextWide(BrandingText::kProductWord).c_str());
    SetDlgItemTextW(m_hWnd, kMasterBox, AddinText(kTextNotificationsOn).c_str());
    if (mask_ == nullptr) {
        return TRUE;
    }
    // For example, 22 (16 + 4 + 2) & 15 = 6, so the master box is on with password and connection
    // checked; 16 alone opens as off.
    const bool on = (*mask_ & kCategoryBits) != 0;
    CheckDlgButton(m_hWnd, kMasterBox, on ? BST_CHECKED : BST_UNCHECKED);
    EnableCategories(on);
    for (const CategoryBox& box : kCategoryBoxes) {
        CheckDlgButton(m_hWnd, box.control, on && (*mask_ & box.bit) != 0 ? BST_CHECKED : BST_UNCHECKED);
    }
    return TRUE;
}

void CSystryDlg::OnMasterClicked() {
    const bool on = ::SendMessageW(GetDlgItem(kMasterBox), BM_GETCHECK, 0, 0) == BST_CHECKED;
    EnableCategories(on);
    // The marks are not remembered: switching the master box on again leaves four enabled but
    // empty boxes.
    if (!on) {
        for (const CategoryBox& box : kCategoryBoxes) {
            CheckDlgButton(m_hWnd, box.control, BST_UNCHECKED);
        }
    }
}

void CSystryDlg::OnOK() {
    if (mask_ != nullptr) {
        // Built from zero, so password and quota give 2 | 8 = 10. A checked master box without a
        // category also gives 0 and opens as off next time.
        DWORD mask = 0;
        if (IsDlgButtonChecked(m_hWnd, kMasterBox) == BST_CHECKED) {
            for (const CategoryBox& box : kCategoryBoxes) {
                if (IsDlgButtonChecked(m_hWnd, box.control) == BST_CHECKED) {
                    mask |= box.bit;
                }
            }
        }
        *mask_ = mask;
    }
    CDialog::OnOK();
}

LRESULT CSystryDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kMasterBox && HIWORD(wParam) == BN_CLICKED) {
        OnMasterClicked();
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
