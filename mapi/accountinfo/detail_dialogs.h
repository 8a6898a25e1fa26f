// The account information dialog's sub-dialogs besides the name: the phone number dialog
// (template 197), the address dialog (template 199) and the personal and business details
// dialogs (templates 201 and 202), with the birthday's text form.
//
// Each edits strings its caller owns and writes them only at OK (the address dialog also writes
// its split of the given text when it opens; the fax button of the business dialog writes the
// fax number when it is pressed). All run on the thread of the account information dialog.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mapi/accountinfo/account_vcard.h"
#include "platform/ui/dialog.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

inline constexpr UINT kPhoneNumberTemplate = 197;
inline constexpr UINT kAddressTemplate = 199;
inline constexpr UINT kPersonalDetailsTemplate = 201;
inline constexpr UINT kBusinessDetailsTemplate = 202;

// Controls of template 197.
enum PhoneNumberControl : int {
    kPhoneCountry = 1115,  // list-only combo box: item i is row i of CallingCodeTable
    kPhoneAreaCode = 1149,
    kPhoneNumber = 1157,
    kPhoneExtension = 1158,
};

// Controls of template 199.
enum AddressControl : int {
    kAddressStreet = 1159,
    kAddressCity = 1149,
    kAddressState = 1117,  // editable combo box: a state code outside the list survives OK
    kAddressPostalCode = 1158,
    kAddressCountry = 1116,  // editable combo box
};

// The nine edit boxes of templates 201 and 202, fields 0 to 8 in this order.
inline constexpr int kDetailBoxes[] = {1149, 1157, 1158, 1159, 1160, 1161, 1163, 1166, 1168};
inline constexpr int kBusinessFaxButton = 1174;
inline constexpr int kPersonalBirthdayPicker = 1223;  // with DTS_SHOWNONE

// Registers templates 197, 199, 201 and 202 (again is harmless).
void RegisterDetailTemplates();

// The birthday as the personal details dialog shows it: the local date and time of a stored
// UTC text ("1980-05-16T22:00:00.000Z", any fraction, or without the fraction), or the date of a
// date-only text ("1980-05-17", "19800517"), which is a calendar date in every zone. Nothing for
// an empty text, one that is neither form, or a date that does not exist.
std::optional<SYSTEMTIME> BirthdayForDisplay(std::u16string_view text);
// The stored text of the picker's local date and time: UTC, "%04d-%02d-%02dT%02d:%02d:%02d.000Z";
// empty when it cannot be converted.
std::u16string BirthdayFromDisplay(const SYSTEMTIME& local);

// The phone number dialog over the caller's `number`: parsed into country, area code, number and
// extension when it opens, composed into `number` at OK (phone_number.h).
class PhoneNumberDlg : public CDialog {
public:
    explicit PhoneNumberDlg(std::u16string& number, CWnd* parent = nullptr);
    void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;

private:
    std::u16string& number_;
    std::u16string caption_;
};

// The address dialog over the caller's five parts; `text` (may be null) is split into them when
// it opens and not empty, and receives their composition at OK.
class AddressInfoDlg : public CDialog {
public:
    AddressInfoDlg(std::u16string* text, AddressParts& parts, CWnd* parent = nullptr);
    void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;

private:
    std::u16string* text_;
    AddressParts& parts_;
    std::u16string caption_;
};

// The personal details: fields 0 to 8 in the boxes, field 9 the birthday in the picker, which
// starts without a date unless the field reads as one; OK writes field 9 from a date the picker
// holds, empties it when the user took the shown date away, and keeps it otherwise.
class PersonalDetailsDlg : public CDialog {
public:
    PersonalDetailsDlg(std::array<std::u16string, kPersonalCount>& fields, bool readOnly,
                       CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;

private:
    std::array<std::u16string, kPersonalCount>& fields_;
    bool readOnly_;
    bool shownDate_ = false;  // the birthday was shown as a date when the dialog opened
};

// The business details; button 1174 composes the fax number (field 2) in the phone number dialog.
class BusinessDetailsDlg : public CDialog {
public:
    BusinessDetailsDlg(std::array<std::u16string, kBusinessCount>& fields, bool readOnly,
                       CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    std::array<std::u16string, kBusinessCount>& fields_;
    bool readOnly_;
};

}  // namespace sorvan
