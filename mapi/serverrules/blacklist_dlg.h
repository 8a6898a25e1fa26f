// The rules editor's blacklist dialog and the e-mail dialog its Add opens.
//
// Templates and controls:
//   173 CBlacklistDlg  1102 list box (multiple selection), 1095 Add, 1104 Remove, OK, Cancel
//   152 CLinkEmailDlg  1070 address (the string-condition dialog's template, its other controls
//                      unused; the address book button does nothing here)
// Both run on the UI thread, nested in the rules list's modal loop.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace sorvan {

class CLinkEmailDlg : public CDialog {
public:
    static constexpr UINT IDD = 152;
    static constexpr int kAddress = 1070;

    explicit CLinkEmailDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string text;

protected:
    void OnOK() override;
};

class CBlacklistDlg : public CDialog {
public:
    static constexpr UINT IDD = 173;
    static constexpr int kList = 1102;
    static constexpr int kAdd = 1095;
    static constexpr int kRemove = 1104;

    // `blacklist` is borrowed; it is replaced by the list's items only on OK.
    explicit CBlacklistDlg(std::vector<std::u16string>& blacklist, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Add();
    void Remove();
    std::vector<std::u16string> Items() const;

    std::vector<std::u16string>& blacklist_;
};

}  // namespace sorvan
