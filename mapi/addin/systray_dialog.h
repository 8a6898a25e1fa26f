// CSystryDlg: which categories of tray balloons the user wants (template 216). It edits the
// caller's mask in memory: OK writes it, anything else leaves it.
//
// Check box 1111 turns the notifications on; 1112, 1113, 1114 and 1120 are the categories 1
// (synchronisation), 2 (password expiry), 4 (connection state) and 8 (mailbox quota). A mask
// without any of the four opens with every box unchecked and the four disabled; OK writes only
// the four bits (others are lost), and 0 when the master box is unchecked.
#pragma once

#include "platform/ui/dialog.h"

namespace sorvan {

class CSystryDlg : public CDialog {
public:
    static constexpr UINT IDD = 216;
    static constexpr int kMasterBox = 1111;
    static constexpr int kSyncBox = 1112;
    static constexpr int kPasswordBox = 1113;
    static constexpr int kConnectionBox = 1114;
    static constexpr int kQuotaBox = 1120;

    // `mask` is the caller's (may be null).
    explicit CSystryDlg(DWORD* mask, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void OnMasterClicked();
    void EnableCategories(bool enable);

    DWORD* mask_;
};

}  // namespace sorvan
