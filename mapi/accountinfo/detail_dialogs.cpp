/*
 * Runs the phone, address, personal and business detail dialogs over strings their callers own.
 * RegisterDetailTemplates declares the controls that the dialog code then reaches by id.
 * OnInitDialog copies the caller's values into the controls and OnOK copies them back before the
 * base class closes the dialog. The birthday functions convert between the stored UTC text and the
 * local time of the date picker, and the business dialog opens the phone dialog on its fax field.
 */
#include "mapi/accountinfo/detail_dialogs.h"

#include <cstdio>

#include "mapi/accountinfo/country_tables.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/accountinfo/phone_number.h"
#include "mapi/runtime/branding.h"
#include "platform/ui/list_controls.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// An empty caption leaves the window's present title alone.
void SetCaptionText(HWND dialog, const std::u16string& caption) {
    if (!caption.empty()) {
        SetWindowTextW(dialog, caption.c_str());
    }
}

template <typename Table>
void FillCountryNames(HWND dialog, int id, const Table& table) {
    HWND list = ::GetDlgItem(dialog, id);
    for (const auto& row : table) {
        // A row the language library lacks is an empty item, so item i stays row i.
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.name != nullptr ? row.name : u""));
    }
}

// A run of 1 to `most` decimal digits at the front of `text`, taken off it.
bool TakeDigits(std::u16string_view& text, int* value, std::size_t most = 9) {
    // Nine digits at most by default, so the value stays at or below 999999999 and fits an int; a
    // tenth could overflow it. Further digits are left in `text`, where the caller's next literal
    // then fails to match.
    std::size_t n = 0;
    int result = 0;
    while (n < text.size() && n < most && text[n] >= u'0' && text[n] <= u'9') {
        result = result * 10 + (text[n] - u'0');
        ++n;
    }
    // On failure neither `text` nor `*value` has been changed.
    if (n == 0) {
        return false;
    }
    text.remove_prefix(n);
    *value = result;
    return true;
}

// A mismatch consumes nothing, so callers can also use it to probe for an optional character, as
// for the fraction of a second.
bool TakeLiteral(std::u16string_view& text, char16_t c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidDate(int year, int month, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Windows file times start in 1601, and four digits end at 9999. The month has to be checked
    // before it indexes kDays.
    if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= days;
}

// Callers check the ranges first, so the casts to WORD lose nothing. Weekday and milliseconds stay
// zero.
SYSTEMTIME BirthdayTime(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    return time;
}

}  // namespace

void RegisterDetailTemplates() {
    using ui::ControlKind;
    // The country box has no CBS_SORT: its item positions are used as row numbers of
    // CallingCodeTable, and sorting would break that.
    std::vector<ui::ControlTemplate> phone = {
        {kPhoneCountry, ControlKind::kComboBox, CBS_DROPDOWNLIST},
        {kPhoneAreaCode, ControlKind::kEdit},
        {kPhoneNumber, ControlKind::kEdit},
        {kPhoneExtension, ControlKind::kEdit},
        {IDOK, ControlKind::kButton},
        {IDCANCEL, ControlKind::kButton},
    };
    ui::RegisterDialogTemplate(static_cast<int>(kPhoneNumberTemplate), std::move(phone));
    std::vector<ui::ControlTemplate> address = {
        {kAddressStreet, ControlKind::kEdit},
        {kAddressCity, ControlKind::kEdit},
        {kAddressState, ControlKind::kComboBox, CBS_DROPDOWN},
        {kAddressPostalCode, ControlKind::kEdit},
        {kAddressCountry, ControlKind::kComboBox, CBS_DROPDOWN},
        {IDOK, ControlKind::kButton},
        {IDCANCEL, ControlKind::kButton},
    };
    ui::RegisterDialogTemplate(static_cast<int>(kAddressTemplate), std::move(address));
    // Both detail dialogs share the ids of kDetailBoxes and differ in one control: the birthday
    // picker or the fax button.
    for (const bool personal : {true, false}) {
        std::vector<ui::ControlTemplate> details;
        for (const int id : kDetailBoxes) {
            details.push_back({id, ControlKind::kEdit});
        }
        if (personal) {
            // DTS_SHOWNONE gives the picker its "no date" state. Without it the GDT_NONE message
            // in OnInitDialog would be refused and the user could not remove a birthday.
            details.push_back({kPersonalBirthdayPicker, ControlKind::kDateTimePicker, DTS_SHOWNONE});
        } else {
            details.push_back({kBusinessFaxButton, ControlKind::kButton});
        }
        details.push_back({IDOK, ControlKind::kButton});
        details.push_back({IDCANCEL, ControlKind::kButton});
        ui::RegisterDialogTemplate(
            static_cast<int>(personal ? kPersonalDetailsTemplate : kBusinessDetailsTemplate),
            std::move(details));
    }
}

// Reads "19800229", "1980-02-29" and "1980-02-29T23:30:00Z". Only the last names an instant and is
// moved to the local zone, so it can show another day: at UTC+1 it becomes 00:30 on 1 March. Text
// that fits none of these gives no value.
std::optional<SYSTEMTIME> BirthdayForDisplay(std::u16string_view text) {
    std::u16string_view rest = text;
    int year = 0, month = 0, day = 0;
    if (text.size() == 8 && TakeDigits(rest, &year, 4) && TakeDigits(rest, &month, 2) &&
        TakeDigits(rest, &day, 2) && rest.empty()) {
        // A date alone names a day, not an instant: it is the same day in every zone.
        return IsValidDate(year, month, day) ? std::optional(BirthdayTime(year, month, day, 0, 0, 0))
                                             : std::nullopt;
    }
    // Starts over, because the attempt above may have consumed digits: "1980-2-9" is also eight
    // characters long and loses its year before the month fails.
    rest = text;
    // The parts need no leading zeros, and a year may have up to nine digits here; IsValidDate
    // turns away those above 9999.
    if (!TakeDigits(rest, &year) || !TakeLiteral(rest, u'-') || !TakeDigits(rest, &month) ||
        !TakeLiteral(rest, u'-') || !TakeDigits(rest, &day) || !IsValidDate(year, month, day)) {
        return std::nullopt;
    }
    if (rest.empty()) {
        return BirthdayTime(year, month, day, 0, 0, 0);
    }
    int hour = 0, minute = 0, second = 0, fraction = 0;
    if (!TakeLiteral(rest, u'T') || !TakeDigits(rest, &hour) || !TakeLiteral(rest, u':') ||
        !TakeDigits(rest, &minute) || !TakeLiteral(rest, u':') || !TakeDigits(rest, &second)) {
        return std::nullopt;
    }
    // The fraction is read and dropped; nothing after the Z is looked at.
    if (TakeLiteral(rest, u'.') && !TakeDigits(rest, &fraction)) {
        return std::nullopt;
    }
    // The Z is required, so a time without a zone or with an offset such as +01:00 is not read. A
    // leap second of 60 is refused too.
    if (!TakeLiteral(rest, u'Z') || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const SYSTEMTIME universal = BirthdayTime(year, month, day, hour, minute, second);
    SYSTEMTIME local{};
    // A null zone means the one currently set in Windows.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
        return std::nullopt;
    }
    return local;
}

// The reverse way, with an empty result for anything that cannot be stored. At UTC+1, midnight on
// 1 January 2000 becomes "1999-12-31T23:00:00.000Z", which BirthdayForDisplay turns back into the
// same local day under the same zone rules.
std::u16string BirthdayFromDisplay(const SYSTEMTIME& local) {
    if (!IsValidDate(local.wYear, local.wMonth, local.wDay) || local.wHour > 23 || local.wMinute > 59 ||
        local.wSecond > 59) {
        return {};
    }
    SYSTEMTIME universal{};
    // The result is checked again because the shift can leave the valid range: early on 1 January
    // 1601 east of Greenwich is still 1600 in UTC.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) ||
        !IsValidDate(universal.wYear, universal.wMonth, universal.wDay)) {
        return {};
    }
    // The text takes 24 characters and the terminator, given the four-digit year ensured above.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", universal.wYear,
                                universal.wMonth, universal.wDay, universal.wHour, universal.wMinute,
                                universal.wSecond);
    return n > 0 ? win32::Utf8ToUtf16(text) : std::u16string();
}

PhoneNumberDlg::PhoneNumberDlg(std::u16string& number, CWnd* parent)
    : CDialog(kPhoneNumberTemplate, parent), number_(number) {}

BOOL PhoneNumberDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    SetCaptionText(m_hWnd, caption_);
    FillCountryNames(m_hWnd, kPhoneCountry, CallingCodeTable());
    // A new number starts with no country chosen and blank boxes.
    if (number_.empty()) {
        return TRUE;
    }
    const PhoneParts parts = ParsePhoneNumber(number_);
    // A negative row means that no country was recognised; the list then stays without a
    // selection.
    if (parts.row >= 0) {
        SendMessageW(::GetDlgItem(m_hWnd, kPhoneCountry), CB_SETCURSEL, static_cast<WPARAM>(parts.row), 0);
    }
    SetDialogItemText(m_hWnd, kPhoneAreaCode, parts.areaCode);
    SetDialogItemText(m_hWnd, kPhoneNumber, parts.number);
    SetDialogItemText(m_hWnd, kPhoneExtension, parts.extension);
    return TRUE;
}

void PhoneNumberDlg::OnOK() {
    PhoneParts parts;
    parts.areaCode = DialogItemText(m_hWnd, kPhoneAreaCode);
    parts.number = DialogItemText(m_hWnd, kPhoneNumber);
    parts.extension = DialogItemText(m_hWnd, kPhoneExtension);
    // CB_GETCURSEL answers with a negative value when nothing is selected, passed on as -1.
    // Otherwise the item position is the table row, thanks to how FillCountryNames fills the list.
    const LRESULT chosen = SendMessageW(::GetDlgItem(m_hWnd, kPhoneCountry), CB_GETCURSEL, 0, 0);
    // The caller's number changes only here, so Cancel leaves it as it was.
    number_ = ComposePhoneNumber(DialogItemText(m_hWnd, kPhoneCountry), chosen >= 0 ? chosen : -1, parts);
    CDialog::OnOK();
}

// `text` may be null; the dialog then works on `parts` alone.
AddressInfoDlg::AddressInfoDlg(std::u16string* text, AddressParts& parts, CWnd* parent)
    : CDialog(kAddressTemplate, parent), text_(text), parts_(parts) {}

BOOL AddressInfoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    SetCaptionText(m_hWnd, caption_);
    FillCountryNames(m_hWnd, kAddressCountry, CountryTable());
    HWND states = ::GetDlgItem(m_hWnd, kAddressState);
    // Items are full state names, while the split may have found a code; the code is shown
    // unchanged and not looked up in this list.
    for (std::size_t i = 0; i < kUsStateCount; ++i) {
        const char16_t* name = UsStateName(i);
        SendMessageW(states, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name != nullptr ? name : u""));
    }
    // With no text, or an empty one, the parts the caller passed in are shown.
    if (text_ != nullptr && !text_->empty()) {
        // The split is the caller's at once, before anything is confirmed.
        parts_ = SplitAddressText(*text_);
    }
    // The combo boxes are editable: a state code or a country outside the lists is shown as it is.
    SetDialogItemText(m_hWnd, kAddressCountry, parts_.country);
    SetDialogItemText(m_hWnd, kAddressPostalCode, parts_.postalCode);
    SetDialogItemText(m_hWnd, kAddressState, parts_.state);
    SetDialogItemText(m_hWnd, kAddressCity, parts_.city);
    SetDialogItemText(m_hWnd, kAddressStreet, parts_.street);
    return TRUE;
}

// The parts are read first because the text is composed from them. Both reach the caller together.
void AddressInfoDlg::OnOK() {
    parts_.country = DialogItemText(m_hWnd, kAddressCountry);
    parts_.postalCode = DialogItemText(m_hWnd, kAddressPostalCode);
    parts_.state = DialogItemText(m_hWnd, kAddressState);
    parts_.city = DialogItemText(m_hWnd, kAddressCity);
    parts_.street = DialogItemText(m_hWnd, kAddressStreet);
    if (text_ != nullptr) {
        *text_ = ComposeAddressText(parts_);
    }
    CDialog::OnOK();
}

PersonalDetailsDlg::PersonalDetailsDlg(std::array<std::u16string, kPersonalCount>& fields, bool readOnly,
                                       CWnd* parent)
    : CDialog(kPersonalDetailsTemplate, parent), fields_(fields), readOnly_(readOnly) {}

BOOL PersonalDetailsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    if (readOnly_) {
        for (const int id : kDetailBoxes) {
            ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
        }
        ::EnableWindow(::GetDlgItem(m_hWnd, kPersonalBirthdayPicker), FALSE);
    }
    // Box i shows field i, here and in OnOK, so the order of kDetailBoxes and of the field indexes
    // must agree.
    for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
        SetDialogItemText(m_hWnd, kDetailBoxes[i], fields_[i]);
    }
    // No date unless the stored birthday reads as one: an empty or unreadable birthday must not
    // turn into today's date at OK.
    HWND picker = ::GetDlgItem(m_hWnd, kPersonalBirthdayPicker);
    SYSTEMTIME shown{};
    if (const auto birthday = BirthdayForDisplay(fields_[kPersonalBirthday])) {
        shown = *birthday;
        // Set only when the picker accepted the date. OnOK relies on it to tell a date the user
        // removed from one that was never shown.
        shownDate_ =
            SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&shown)) != 0;
    } else {
        SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_NONE, reinterpret_cast<LPARAM>(&shown));
    }
    return TRUE;
}

// A valid date replaces the stored birthday even if the user did not touch it, so "19800229" comes
// back as a full UTC timestamp. If the conversion fails, the old text stays.
void PersonalDetailsDlg::OnOK() {
    for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
        fields_[i] = DialogItemText(m_hWnd, kDetailBoxes[i]);
    }
    SYSTEMTIME local{};
    const LRESULT state = SendMessageW(::GetDlgItem(m_hWnd, kPersonalBirthdayPicker), DTM_GETSYSTEMTIME, 0,
                                       reinterpret_cast<LPARAM>(&local));
    if (state == static_cast<LRESULT>(GDT_VALID)) {
        std::u16string birthday = BirthdayFromDisplay(local);
        if (!birthday.empty()) {
            fields_[kPersonalBirthday] = std::move(birthday);
        }
    } else if (state == static_cast<LRESULT>(GDT_NONE) && shownDate_) {
        // The user took the date away. A text that never showed as a date stays as it was.
        fields_[kPersonalBirthday].clear();
    }
    CDialog::OnOK();
}

BusinessDetailsDlg::BusinessDetailsDlg(std::array<std::u16string, kBusinessCount>& fields, bool readOnly,
                                       CWnd* parent)
    : CDialog(kBusinessDetailsTemplate, parent), fields_(fields), readOnly_(readOnly) {}

BOOL BusinessDetailsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    if (readOnly_) {
        for (const int id : kDetailBoxes) {
            ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
        }
        ::EnableWindow(::GetDlgItem(m_hWnd, kBusinessFaxButton), FALSE);
    }
    // The same pairing of box i with field i as in the personal dialog. The fax number is one of
    // these boxes and is also indexed by kBusinessFax below.
    for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
        SetDialogItemText(m_hWnd, kDetailBoxes[i], fields_[i]);
    }
    return TRUE;
}

void BusinessDetailsDlg::OnOK() {
    for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
        fields_[i] = DialogItemText(m_hWnd, kDetailBoxes[i]);
    }
    CDialog::OnOK();
}

// Handles the click on the fax button itself and passes other messages to the base class.
LRESULT BusinessDetailsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kBusinessFaxButton && HIWORD(wParam) == BN_CLICKED) {
        // The box's text is the fax number from here on, whatever the phone dialog's answer.
        std::u16string& fax = fields_[kBusinessFax];
        fax = DialogItemText(m_hWnd, kDetailBoxes[kBusinessFax]);
        // The phone dialog works directly on the field, so its OK has already stored the new
        // number when DoModal returns.
        PhoneNumberDlg phone(fax);
        const char16_t* caption = EditorText(kTextBusinessFaxTitle);
        phone.SetCaption(caption != nullptr ? caption : u"");
        // The box must follow the field: this dialog's OnOK reads the boxes again and would
        // otherwise put the old number back.
        if (phone.DoModal() == IDOK) {
            SetDialogItemText(m_hWnd, kDetailBoxes[kBusinessFax], fax);
        }
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
