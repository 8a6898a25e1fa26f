/*
 * Runs the account editor: fields parsed from a vCard fill the boxes, and OK sends a newly written
 * card through the stub. read_ keeps the values as they were read, while fields_ is the working
 * copy that is edited and stored. The name and address boxes show composed text whose parts live
 * in fields_, so typing there sets an edited flag, and the text is split into parts again when the
 * box loses focus or at OK. The dialog's own writes to those three boxes are bracketed by
 * filling_, so that they do not count as typing.
 */
#include "mapi/accountinfo/account_info_dlg.h"

#include "lib/base/core/log_hook.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "mapi/accountinfo/detail_dialogs.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/branding.h"
#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Fills a combo box with `count` consecutive editor texts, starting at `firstText`. The old items
// go first, so a second call does not double the list.
void FillList(HWND dialog, int id, std::uint32_t firstText, std::uint32_t count) {
    HWND list = GetDlgItem(dialog, id);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        // An absent text is an empty item, so every item keeps its position.
        const char16_t* text = EditorText(firstText + i);
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : u""));
    }
}

}  // namespace

void RegisterAccountInfoTemplates() {
    using ui::ControlKind;
    std::vector<ui::ControlTemplate> info = {
        {kInfoFullName, ControlKind::kEdit},
        {kInfoNameButton, ControlKind::kButton},
        {kInfoEmail, ControlKind::kEdit},
        {kInfoNickname, ControlKind::kEdit},
        {kInfoCompany, ControlKind::kEdit},
        {kInfoJobTitle, ControlKind::kEdit},
        {kInfoNote, ControlKind::kEdit},
        {kInfoMobile, ControlKind::kEdit},
        {kInfoMobileButton, ControlKind::kButton},
        {kInfoHome, ControlKind::kEdit},
        {kInfoHomeButton, ControlKind::kButton},
        {kInfoWork, ControlKind::kEdit},
        {kInfoWorkButton, ControlKind::kButton},
        {kInfoHomeAddress, ControlKind::kEdit},
        {kInfoHomeAddressButton, ControlKind::kButton},
        {kInfoWorkAddress, ControlKind::kEdit},
        {kInfoWorkAddressButton, ControlKind::kButton},
        {kInfoPersonalButton, ControlKind::kButton},
        {kInfoBusinessButton, ControlKind::kButton},
        {kInfoPhoto, ControlKind::kStatic},
        {kInfoLabelA, ControlKind::kStatic},
        {kInfoLabelB, ControlKind::kStatic},
        {kInfoLabelC, ControlKind::kStatic},
        {kInfoNoteFrame, ControlKind::kStatic},
        {IDOK, ControlKind::kButton},
        {IDCANCEL, ControlKind::kButton},
    };
    ui::RegisterDialogTemplate(static_cast<int>(kAccountInfoTemplate), std::move(info));
    ui::SetDialogTemplateSize(static_cast<int>(kAccountInfoTemplate), kAccountInfoWidth, kAccountInfoHeight);
    // Control numbers are unique only within one template: 1149 is the full name box in the main
    // dialog and the first name box here. A lookup must therefore go through the right dialog's
    // window.
    std::vector<ui::ControlTemplate> name = {
        {kNameTitle, ControlKind::kComboBox, CBS_DROPDOWN},
        {kNameSuffix, ControlKind::kComboBox, CBS_DROPDOWN},
        {kNameFirst, ControlKind::kEdit},
        {kNameMiddle, ControlKind::kEdit},
        {kNameLast, ControlKind::kEdit},
        {IDOK, ControlKind::kButton},
        {IDCANCEL, ControlKind::kButton},
    };
    ui::RegisterDialogTemplate(static_cast<int>(kFullNameTemplate), std::move(name));
    RegisterDetailTemplates();
}

// Both references are kept, not copied, so the caller's string and parts must outlive the dialog.
CFullNameDLg::CFullNameDLg(const std::u16string& fullName, NameParts& parts, CWnd* parent)
    : CDialog(kFullNameTemplate, parent), fullName_(fullName), parts_(parts) {}

// Parts that already exist are shown as they are and the full name text is ignored. The text is
// split only when the parts are empty, which is why OpenNameDialog empties them after the user has
// typed. With both empty the boxes stay blank.
BOOL CFullNameDLg::OnInitDialog() {
    CDialog::OnInitDialog();
    FillList(m_hWnd, kNameTitle, kTextFirstNameTitle, 6);
    FillList(m_hWnd, kNameSuffix, kTextFirstNameSuffix, 5);
    SetBrandingIcons(m_hWnd);
    if (!parts_.Empty()) {
        SetDialogItemText(m_hWnd, kNameTitle, parts_.title);
        SetDialogItemText(m_hWnd, kNameFirst, parts_.first);
        SetDialogItemText(m_hWnd, kNameMiddle, parts_.middle);
        SetDialogItemText(m_hWnd, kNameLast, parts_.last);
        SetDialogItemText(m_hWnd, kNameSuffix, parts_.suffix);
        return TRUE;
    }
    if (fullName_.empty()) {
        return TRUE;
    }
    // The proposal is the caller's at once, before anything is confirmed.
    const NameSplit split = SplitFullName(fullName_);
    parts_ = split.parts;
    // The split gives list positions, with a negative value for no match. They fit because
    // FillList keeps an item for a missing text, so position 2 is still the third text.
    if (split.titleItem >= 0) {
        SendMessageW(::GetDlgItem(m_hWnd, kNameTitle), CB_SETCURSEL, static_cast<WPARAM>(split.titleItem), 0);
    }
    if (split.suffixItem >= 0) {
        SendMessageW(::GetDlgItem(m_hWnd, kNameSuffix), CB_SETCURSEL, static_cast<WPARAM>(split.suffixItem),
                     0);
    }
    SetDialogItemText(m_hWnd, kNameFirst, parts_.first);
    SetDialogItemText(m_hWnd, kNameMiddle, parts_.middle);
    SetDialogItemText(m_hWnd, kNameLast, parts_.last);
    return TRUE;
}

// The combo boxes are read as text rather than as a selection, so a title or suffix the user typed
// is taken as well.
void CFullNameDLg::OnOK() {
    parts_.title = DialogItemText(m_hWnd, kNameTitle);
    parts_.first = DialogItemText(m_hWnd, kNameFirst);
    parts_.middle = DialogItemText(m_hWnd, kNameMiddle);
    parts_.last = DialogItemText(m_hWnd, kNameLast);
    parts_.suffix = DialogItemText(m_hWnd, kNameSuffix);
    CDialog::OnOK();
}

CAccountInfoDlg::CAccountInfoDlg(VCardReader* reader, CImapStub* stub, CWnd* parent)
    : CDialog(kAccountInfoTemplate, parent), reader_(reader), stub_(stub) {}

// Without a stub or a profile context the account counts as editable. Storing with a null stub
// still fails later, in OnOK.
bool CAccountInfoDlg::ReadOnly() const {
    ProfileContext* context = stub_ != nullptr ? stub_->Context() : nullptr;
    return context != nullptr && context->Password().noEditAccountInfo != 0;
}

BOOL CAccountInfoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const bool readOnly = ReadOnly();
    const char16_t* title = EditorText(readOnly ? kTextAccountInfoReadOnlyTitle : kTextAccountInfoTitle);
    SetWindowTextW(m_hWnd, title != nullptr ? title : u"");
    SetBrandingIcons(m_hWnd);
    if (reader_ != nullptr) {
        // fields_ starts as a copy and read_ stays untouched from here on. OnOK compares the two
        // to tell a value the user changed from one that is still as it was read.
        read_ = ReadAccountFields(*reader_);
        fields_ = read_.fields;
    }
    // Setting an edit box's text raises EN_CHANGE while the call runs. Without this flag, filling
    // the boxes would mark the name and addresses as typed, and merely leaving one of them would
    // open its dialog.
    filling_ = true;
    SetDialogItemText(m_hWnd, kInfoEmail, fields_.email);
    SetDialogItemText(m_hWnd, kInfoNickname, fields_.nickname);
    SetDialogItemText(m_hWnd, kInfoCompany, fields_.company);
    SetDialogItemText(m_hWnd, kInfoJobTitle, fields_.jobTitle);
    SetDialogItemText(m_hWnd, kInfoNote, fields_.note);
    SetDialogItemText(m_hWnd, kInfoFullName, JoinNameParts(fields_.name));
    SetDialogItemText(m_hWnd, kInfoMobile, fields_.mobile);
    SetDialogItemText(m_hWnd, kInfoHome, fields_.home);
    SetDialogItemText(m_hWnd, kInfoWork, fields_.work);
    SetDialogItemText(m_hWnd, kInfoHomeAddress, ComposeAddressText(fields_.homeAddress));
    SetDialogItemText(m_hWnd, kInfoWorkAddress, ComposeAddressText(fields_.workAddress));
    filling_ = false;
    nameEdited_ = homeAddressEdited_ = workAddressEdited_ = false;
    photo_.Attach(::GetDlgItem(m_hWnd, kInfoPhoto));
    // The result is dropped on purpose: when the picture cannot be shown, fields_.photo still
    // holds the fetched bytes, and TakePhoto leaves them in place as long as the user does not
    // change the photo.
    if (fields_.hasPhoto) {
        (void)photo_.SetImageBytes(reinterpret_cast<const BYTE*>(fields_.photo.data()),
                                   static_cast<UINT>(fields_.photo.size()));
    }
    // The email box and the personal and business buttons are not in this list. The two buttons'
    // dialogs are given the read-only state instead, and OnOK ignores the boxes of a read-only
    // account.
    if (readOnly) {
        for (const int id : kReadOnlyDisabled) {
            ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
        }
    }
    if (BrandingTextWide(BrandingText::kBrandName).find(u"Palvex") != std::u16string::npos) {
        // The alternate layout: no company, job title, work number, work address or business
        // details. Their values stay and are stored as usual.
        for (const int id : kAlternateHidden) {
            ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
        }
        // The note and its frame take the room the business fields left.
        RECT client{};
        GetClientRect(m_hWnd, &client);
        const int left = client.left;
        const int top = client.top;
        const int width = client.right - client.left;
        const int height = client.bottom - client.top;
        // In a client area of 480 by 620 the frame is 462 by 280 at (9, 300) and ends at (471,
        // 580). The note is 441 by 245 at (19, 320) and ends at (460, 565), so it stays inside the
        // frame.
        const struct {
            int id, x, y, width, height;
        } moves[] = {{kInfoNoteFrame, left + 9, top + 300, width - 18, height - 340},
                     {kInfoNote, left + 19, top + 320, width - 39, height - 375}};
        for (const auto& move : moves) {
            HWND control = ::GetDlgItem(m_hWnd, move.id);
            MoveWindow(control, move.x, move.y, move.width, move.height, TRUE);
            RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        }
    }
    return TRUE;
}

LRESULT CAccountInfoDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM && lParam != 0 &&
        reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->CtlID == static_cast<UINT>(kInfoPhoto)) {
        photo_.DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    }
    // The null test matters because a message without a window would otherwise match a photo
    // control that has none. The signed casts keep negative coordinates, as on a screen left of
    // the main one: 0xFFFF becomes -1, not 65535.
    if (message == WM_CONTEXTMENU && reinterpret_cast<HWND>(wParam) == photo_.Window() &&
        photo_.Window() != nullptr) {
        // The point as it comes, the keyboard's (-1, -1) included.
        const POINT point{static_cast<std::int16_t>(LOWORD(lParam)),
                          static_cast<std::int16_t>(HIWORD(lParam))};
        photo_.OnContextMenu(point);
        return 0;
    }
    // The string belongs to the sender and is written directly, so it must stay alive until the
    // message has been answered.
    if (message == kAccountPhotoBytesMessage && lParam != 0) {
        *reinterpret_cast<std::string*>(lParam) = photo_.HeldBytes();
        return photo_.HasImage() ? 1 : 0;
    }
    if (message == WM_COMMAND) {
        const int control = LOWORD(wParam);
        const int notification = HIWORD(wParam);
        // OK and Cancel go on to the base class. Other commands end here, even those OnCommand
        // does nothing with.
        if (control != IDOK && control != IDCANCEL) {
            OnCommand(control, notification);
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void CAccountInfoDlg::OnCommand(int control, int notification) {
    if (notification == EN_CHANGE) {
        if (filling_) {
            return;
        }
        // The flags stay set until the text has been split and accepted. The remaining boxes need
        // none, because OnOK reads their text directly.
        nameEdited_ = nameEdited_ || control == kInfoFullName;
        homeAddressEdited_ = homeAddressEdited_ || control == kInfoHomeAddress;
        workAddressEdited_ = workAddressEdited_ || control == kInfoWorkAddress;
        return;
    }
    if (notification == EN_KILLFOCUS) {
        // Passing through a box without typing opens nothing. After a cancelled dialog the flag is
        // still set, so leaving the box again asks again.
        if (control == kInfoFullName && nameEdited_) {
            OpenNameDialog();
        } else if ((control == kInfoHomeAddress && homeAddressEdited_) ||
                   (control == kInfoWorkAddress && workAddressEdited_)) {
            OpenAddressDialog(control);
        }
        return;
    }
    if (notification == BN_CLICKED) {
        switch (control) {
            case kInfoNameButton:
                OpenNameDialog();
                return;
            case kInfoMobileButton:
                OpenPhoneDialog(kInfoMobile, kTextMobilePhoneTitle);
                return;
            case kInfoHomeButton:
                OpenPhoneDialog(kInfoHome, kTextHomePhoneTitle);
                return;
            case kInfoWorkButton:
                OpenPhoneDialog(kInfoWork, kTextWorkPhoneTitle);
                return;
            case kInfoHomeAddressButton:
                OpenAddressDialog(kInfoHomeAddress);
                return;
            case kInfoWorkAddressButton:
                OpenAddressDialog(kInfoWorkAddress);
                return;
            // No box in this dialog shows these details, so there is nothing to refresh and the
            // result is not used.
            case kInfoPersonalButton: {
                PersonalDetailsDlg details(fields_.personal, ReadOnly());
                (void)details.DoModal();
                return;
            }
            case kInfoBusinessButton: {
                BusinessDetailsDlg details(fields_.business, ReadOnly());
                (void)details.DoModal();
                return;
            }
            // This must break rather than return: BN_CLICKED and STN_CLICKED are both 0, so a
            // click on the photo also enters this switch and has to reach the test below it.
            default:
                break;
        }
    }
    if (notification == STN_CLICKED && control == kInfoPhoto) {
        photo_.Choose();
    }
}

void CAccountInfoDlg::OpenNameDialog() {
    const std::u16string fullName = DialogItemText(m_hWnd, kInfoFullName);
    // Emptying the parts makes the dialog split the typed text. When nothing was typed the stored
    // parts are kept, since splitting the joined line again might divide it differently.
    if (nameEdited_) {
        fields_.name = NameParts{};
    }
    CFullNameDLg dialog(fullName, fields_.name);
    // On cancel the edited flag stays set, and fields_.name keeps whatever split the dialog made
    // when it opened.
    if (dialog.DoModal() != IDOK) {
        return;
    }
    filling_ = true;
    SetDialogItemText(m_hWnd, kInfoFullName, JoinNameParts(fields_.name));
    filling_ = false;
    nameEdited_ = false;
}

void CAccountInfoDlg::OpenPhoneDialog(int box, std::uint32_t captionText) {
    std::u16string number = DialogItemText(m_hWnd, box);
    PhoneNumberDlg dialog(number);
    const char16_t* caption = EditorText(captionText);
    dialog.SetCaption(caption != nullptr ? caption : u"");
    if (dialog.DoModal() == IDOK) {
        // This write is not bracketed by filling_, and need not be: OnCommand tracks no edits for
        // the phone boxes.
        SetDialogItemText(m_hWnd, box, number);
    }
}

void CAccountInfoDlg::OpenAddressDialog(int box) {
    const bool home = box == kInfoHomeAddress;
    AddressParts& parts = home ? fields_.homeAddress : fields_.workAddress;
    bool& edited = home ? homeAddressEdited_ : workAddressEdited_;
    // A typed text, or the box's text when there are no parts yet, is split; otherwise the dialog
    // shows the parts as they are.
    std::u16string text = edited || parts.Empty() ? DialogItemText(m_hWnd, box) : std::u16string();
    AddressInfoDlg dialog(&text, parts);
    const char16_t* caption = EditorText(home ? kTextHomeAddressTitle : kTextWorkAddressTitle);
    dialog.SetCaption(caption != nullptr ? caption : u"");
    // A cancel leaves the box and its edited flag alone, so typed text is still split when the
    // main dialog is confirmed.
    if (dialog.DoModal() != IDOK) {
        return;
    }
    // The box now shows text composed from the parts, so the two agree and the flag can be
    // cleared. Counting this write as typing would cause a needless new split.
    filling_ = true;
    SetDialogItemText(m_hWnd, box, text);
    filling_ = false;
    edited = false;
}

// Does its work without showing a dialog, so that OK can take over a typed address without asking.
// The name is treated differently: OnOK opens its dialog.
void CAccountInfoDlg::SplitTypedAddress(int box) {
    AddressParts& parts = box == kInfoHomeAddress ? fields_.homeAddress : fields_.workAddress;
    parts = SplitAddressText(DialogItemText(m_hWnd, box));
    (box == kInfoHomeAddress ? homeAddressEdited_ : workAddressEdited_) = false;
}

// An absent text still gives a message box, only an empty one. An empty product title is passed as
// null, which makes MessageBoxW use its default caption.
void CAccountInfoDlg::ShowError(std::uint32_t textId) {
    const char16_t* text = EditorText(textId);
    const std::u16string caption = BrandingTextWide(BrandingText::kProductTitle);
    (void)MessageBoxW(m_hWnd, text != nullptr ? text : u"", caption.empty() ? nullptr : caption.c_str(),
                      MB_OK | MB_ICONERROR);
}

bool CAccountInfoDlg::TakePhoto() {
    if (!photo_.ChangedByUser()) {
        // The photo as fetched goes back byte for byte (a format we do not decode included);
        // one the reader cut would be stored cut, or lost.
        if (read_.cutFields.count("photo") != 0) {
            // OnOK stops on false, so other edits wait as well until the user replaces or removes
            // the photo.
            LogError("CAccountInfoDlg: not stored: the photo was too long to read and is unchanged");
            ShowError(kTextAccountInfoNotStored);
            return false;
        }
        return true;
    }
    // Changed and without an image means the user removed the photo. Bytes and flag are cleared
    // together so that they agree when the card is written.
    if (!photo_.HasImage()) {
        fields_.photo.clear();
        fields_.hasPhoto = false;
        return true;
    }
    // The export goes into a local string, so a failure cannot damage the bytes in fields_.photo.
    std::string jpeg;
    const CPictureCtrl::ExportResult result = photo_.ExportPhoto(&jpeg);
    if (result == CPictureCtrl::ExportResult::kOk) {
        fields_.photo = std::move(jpeg);
        fields_.hasPhoto = true;
        return true;
    }
    // The stored photo stays as it was rather than being lost or stored cut.
    LogError(
        "CAccountInfoDlg: not stored: the chosen picture %s",
        result == CPictureCtrl::ExportResult::kTooLong ? "gives no photo short enough" : "does not decode");
    ShowError(kTextAccountInfoNotStored);
    return false;
}

// Collects the boxes, splits typed text, checks for cut values, settles the photo and then sends
// the card. A failure at any of the later steps returns without closing, so the user can correct
// the entry and press OK again, which starts over from the boxes.
void CAccountInfoDlg::OnOK() {
    if (ReadOnly()) {
        CDialog::OnOK();
        return;
    }
    fields_.email = DialogItemText(m_hWnd, kInfoEmail);
    fields_.nickname = DialogItemText(m_hWnd, kInfoNickname);
    fields_.company = DialogItemText(m_hWnd, kInfoCompany);
    fields_.jobTitle = DialogItemText(m_hWnd, kInfoJobTitle);
    fields_.note = DialogItemText(m_hWnd, kInfoNote);
    fields_.mobile = DialogItemText(m_hWnd, kInfoMobile);
    fields_.home = DialogItemText(m_hWnd, kInfoHome);
    fields_.work = DialogItemText(m_hWnd, kInfoWork);
    // Text typed into the name or an address box and confirmed with Enter never left its box:
    // without the split that leaving it runs, OK would store the old parts and lose the text.
    if (nameEdited_) {
        // The answer is not checked. If the user cancels, fields_.name already holds the split
        // made when the dialog opened, so the typed name is stored either way.
        OpenNameDialog();
    }
    if (homeAddressEdited_) {
        SplitTypedAddress(kInfoHomeAddress);
    }
    if (workAddressEdited_) {
        SplitTypedAddress(kInfoWorkAddress);
    }
    // A value the reader cut to its limit would replace the server's whole value with the cut one.
    const std::vector<std::string> cut = CutFieldsUnchanged(read_, fields_);
    // This has to follow the splits above, since before them fields_ would still hold the old name
    // and address parts and a retyped value would look unchanged. The log names each property,
    // while the user sees one message.
    if (!cut.empty()) {
        for (const std::string& property : cut) {
            LogError("CAccountInfoDlg: not stored: the %s value was cut when read and is unchanged",
                     property.c_str());
        }
        ShowError(kTextAccountInfoNotStored);
        return;
    }
    if (!TakePhoto()) {
        return;
    }
    const std::string card = WriteAccountCard(fields_);
    // An empty card or a missing stub becomes E_FAIL before any call is made, so the stub is used
    // only when it is there and has something to send.
    const HRESULT result = card.empty() || stub_ == nullptr ? E_FAIL : stub_->SetAccountInfo(card.c_str());
    if (SUCCEEDED(result)) {
        CDialog::OnOK();
        return;
    }
    LogError("CAccountInfoDlg: the account information was not stored (0x%08X)",
             static_cast<unsigned>(result));
    // A refused permission has its own text, and other failures share the general one. The dialog
    // stays open with the user's entries in both cases.
    ShowError(result == E_ACCESSDENIED ? kTextAccountInfoDenied : kTextAccountInfoNotStored);
}

}  // namespace sorvan
