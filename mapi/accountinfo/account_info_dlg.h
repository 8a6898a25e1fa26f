// The account information dialog (template 194) and its full name dialog (template 195).
//
// CAccountInfoDlg shows the fields of the vCard its reader parsed (account_vcard.h): the name as
// one line, the addresses as one text each, the single fields in place. OK on an editable account
// stores a new vCard with "VYNSETACCOUNTINFO" over the borrowed session and closes once the
// server took it; a refusal shows text 15000 (access denied) or 15001 and keeps the dialog open.
// A read-only account (NoEditAccountInfo of the session's profile) has seventeen controls
// disabled and its OK stores nothing. Runs on the thread that calls DoModal.
#pragma once

#include <string>

#include "mapi/accountinfo/account_vcard.h"
#include "mapi/accountinfo/picture_ctrl.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CImapStub;
class VCardReader;

inline constexpr UINT kAccountInfoTemplate = 194;
inline constexpr UINT kFullNameTemplate = 195;
// The size of template 194's window.
inline constexpr int kAccountInfoWidth = 480;
inline constexpr int kAccountInfoHeight = 620;

// Controls of template 194.
enum AccountInfoControl : int {
    kInfoFullName = 1149,
    kInfoNameButton = 1145,
    kInfoEmail = 1157,
    kInfoNickname = 1159,
    kInfoCompany = 1169,
    kInfoJobTitle = 1180,
    kInfoNote = 1181,
    kInfoMobile = 1158,
    kInfoMobileButton = 1147,
    kInfoHome = 1160,
    kInfoHomeButton = 1162,
    kInfoWork = 1170,
    kInfoWorkButton = 1174,
    kInfoHomeAddress = 1161,
    kInfoHomeAddressButton = 1165,
    kInfoWorkAddress = 1172,
    kInfoWorkAddressButton = 1176,
    kInfoPersonalButton = 1167,
    kInfoBusinessButton = 1178,
    kInfoPhoto = 1222,
    kInfoLabelA = 1144,
    kInfoLabelB = 1146,
    kInfoLabelC = 1220,
    kInfoNoteFrame = 1221,
};

// Controls of template 195 (besides IDOK and IDCANCEL).
enum FullNameControl : int {
    kNameTitle = 1115,   // editable combo box: a title outside the list survives OK
    kNameSuffix = 1116,  // editable combo box
    kNameFirst = 1149,
    kNameMiddle = 1157,
    kNameLast = 1158,
};

// The controls a read-only account has disabled, in order.
inline constexpr int kReadOnlyDisabled[] = {1222, 1145, 1147, 1162, 1165, 1174, 1176, 1149, 1158,
                                            1159, 1160, 1161, 1169, 1170, 1172, 1180, 1181};
// The controls the alternate layout ("Palvex" in the product name) hides, in order.
inline constexpr int kAlternateHidden[] = {1144, 1146, 1220, 1174, 1176, 1178, 1169, 1170, 1172, 1180};

// Sent to the dialog (from any thread) with lParam a std::string*: the photo's bytes as the dialog
// holds them are copied there; the result is nonzero when a photo is held. The command line reads
// the stored photo this way.
inline constexpr UINT kAccountPhotoBytesMessage = WM_APP + 0x51;

// Registers templates 194 and 195 and those of the sub-dialogs (again is harmless).
void RegisterAccountInfoTemplates();

class CFullNameDLg : public CDialog {
public:
    // The parts are the caller's; initialisation may write a split of `fullName` into them.
    CFullNameDLg(const std::u16string& fullName, NameParts& parts, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;

private:
    const std::u16string& fullName_;
    NameParts& parts_;
};

class CAccountInfoDlg : public CDialog {
public:
    // `reader` (may be null) and `stub` are borrowed.
    CAccountInfoDlg(VCardReader* reader, CImapStub* stub, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    const AccountFields& Fields() const { return fields_; }
    CPictureCtrl& Photo() { return photo_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool ReadOnly() const;
    void OnCommand(int control, int notification);
    // The full name dialog over the box's text (emptying the parts first when it was typed).
    void OpenNameDialog();
    // The phone number dialog over the box's text; OK puts the composed number into the box.
    void OpenPhoneDialog(int box, std::uint32_t captionText);
    // The address dialog for the address of `box`; OK puts the composed text into the box.
    void OpenAddressDialog(int box);
    // A typed address goes into its parts (what the address dialog does when it opens).
    void SplitTypedAddress(int box);
    void ShowError(std::uint32_t textId);
    // The photo the card stores; false (after telling the user) when it cannot be stored.
    bool TakePhoto();

    VCardReader* reader_;
    CImapStub* stub_;
    CPictureCtrl photo_;
    AccountCardRead read_;
    AccountFields fields_;
    bool nameEdited_ = false;
    bool homeAddressEdited_ = false;
    bool workAddressEdited_ = false;
    bool filling_ = false;  // the dialog writes its boxes: their EN_CHANGE is not the user's
};

}  // namespace sorvan
