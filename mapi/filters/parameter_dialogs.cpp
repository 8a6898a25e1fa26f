/*
 * Runs the small modal dialogs that edit the parameters of one filter test or action. The caller
 * sets a dialog's fields and calls DoModal; OnInitDialog copies the fields into the controls, and
 * OnOK reads the controls back before the base class closes the window, so the answers are found
 * in the same fields. The drop-down lists are driven by tables of Choice, and both selecting and
 * reading go by an entry's text, not its position. A list with nothing selected leaves its field
 * as it was. Each constructor makes sure the dialog templates are registered, which must happen
 * before DoModal.
 */
#include "mapi/filters/parameter_dialogs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "mapi/filters/filter_description.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/branding.h"
#include "platform/ui/list_controls.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using namespace WMFilters;
using ui::ControlKind;

// One entry of a choice list: its text and the value it stands for.
struct Choice {
    // The id DialogText turns into the entry's text. Entries are recognised by that text, so two
    // entries of one list need different texts to be told apart.
    std::uint32_t text;
    // Depending on the table this is a packed negation and operator, a plain operator, a mark, a 0
    // or 1 flag, or a number of days. The packed pair is what needs the 64 bits.
    std::int64_t value;
};

// The operators of the text fields, in the order they are listed: the five positive ones, then
// their negations. OK compares the negations first.
constexpr std::array<Choice, 10> kTextOperators = {{
    {4011, NotAndOperator(0, kOperatorContains)},
    {4013, NotAndOperator(0, kOperatorMatches)},
    {4015, NotAndOperator(0, kOperatorIs)},
    {4017, NotAndOperator(0, kOperatorStartsWith)},
    {4019, NotAndOperator(0, kOperatorEndsWith)},
    {4012, NotAndOperator(1, kOperatorContains)},
    {4014, NotAndOperator(1, kOperatorMatches)},
    {4016, NotAndOperator(1, kOperatorIs)},
    {4018, NotAndOperator(1, kOperatorStartsWith)},
    {4020, NotAndOperator(1, kOperatorEndsWith)},
}};
// The same ten entries as kTextOperators, second half first. As ChosenValue takes the first entry
// with an equal text, the order matters only if a negation and its positive form had the same
// text: the negation would win. The entries are picked by index, so a change to the order or
// length of kTextOperators must be followed here.
constexpr std::array<Choice, 10> kTextOperatorsRead = {{
    kTextOperators[5],
    kTextOperators[6],
    kTextOperators[7],
    kTextOperators[8],
    kTextOperators[9],
    kTextOperators[0],
    kTextOperators[1],
    kTextOperators[2],
    kTextOperators[3],
    kTextOperators[4],
}};
// A body test is offered "contains" and its negation only. They are taken from kTextOperators by
// index, so entries 0 and 5 there must stay these two.
constexpr std::array<Choice, 2> kBodyOperators = {{kTextOperators[0], kTextOperators[5]}};

// The size operators listed; less than and greater than are read but not offered.
constexpr std::array<Choice, 6> kSizeOperators = {{{4021, kOperatorOver},
                                                   {4022, kOperatorUnder},
                                                   {32852, kOperatorEq},
                                                   {32853, kOperatorNe},
                                                   {32856, kOperatorLe},
                                                   {32857, kOperatorGe}}};
constexpr std::array<Choice, 8> kSizeOperatorsRead = {{{4021, kOperatorOver},
                                                       {4022, kOperatorUnder},
                                                       {32852, kOperatorEq},
                                                       {32853, kOperatorNe},
                                                       {32855, kOperatorLt},
                                                       {32854, kOperatorGt},
                                                       {32856, kOperatorLe},
                                                       {32857, kOperatorGe}}};
// The unit is kept as text, not as an id: SelectText looks for the stored unit among these texts,
// and OK passes the shown one to JoinSizeValue. The texts must therefore be spelled the way the
// splitting and joining of sizes spell them.
constexpr std::uint32_t kSizeUnits[] = {kTextSizeBytes, kTextSizeKilobytes, kTextSizeMegabytes,
                                        kTextSizeGigabytes};

// Over and under have no entry here; the date dialog shows them as greater than and less than.
constexpr std::array<Choice, 6> kDateOperators = {{{32858, kOperatorGt},
                                                   {32984, kOperatorGe},
                                                   {32859, kOperatorLt},
                                                   {32985, kOperatorLe},
                                                   {32860, kOperatorEq},
                                                   {32861, kOperatorNe}}};

// The marks fall into two groups, and a dialog lists only the group its mark belongs to. An edit
// can turn read into unread, but not into a flag.
constexpr std::array<Choice, 2> kReadMarks = {{{32892, kMarkRead}, {32893, kMarkUnread}}};
constexpr std::array<Choice, 3> kFlagMarks = {
    {{32894, kMarkFlagged}, {32895, kMarkCompleted}, {32948, kMarkNone}}};
// Both groups in one table, so that selecting and reading work without asking which group was
// listed.
constexpr std::array<Choice, 5> kAllMarks = {
    {kReadMarks[0], kReadMarks[1], kFlagMarks[0], kFlagMarks[1], kFlagMarks[2]}};

// ShowFlag looks for exactly 1 or 0, so a yes-or-no table needs one entry of each value.
constexpr std::array<Choice, 2> kCopyChoices = {{{kTextKeepCopy, 1}, {kTextKeepNoCopy, 0}}};
constexpr std::array<Choice, 2> kTagPositions = {{{kTextTagBefore, 1}, {kTextTagAfter, 0}}};
// The value 1 is the inline form, the opposite sense of the action's attachment flag.
constexpr std::array<Choice, 2> kForwardForms = {{{32887, 1}, {32888, 0}}};
// Marks the entry that takes its count from the number field; it is never stored as the count
// itself.
constexpr std::int64_t kDaysTyped = -1;
// The first and last entries carry their day count as the value; the middle one only says that the
// count is typed.
constexpr std::array<Choice, 3> kVacationChoices = {
    {{kTextVacationLongest, kMostDays}, {kTextVacationDays, kDaysTyped}, {kTextVacationDaily, kLeastDays}}};

// Fixed English names keep the stored date the same whatever language the user's Windows runs in.
constexpr const char16_t* kEnglishMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                              u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// The dialogs' client size: the string dialog's value field is laid out from it.
constexpr int kStringDialogWidth = 420;
// The value field's room depends on this size: a smaller client area shrinks the field by the same
// amount when it is laid out again for subject and body tests.
constexpr int kStringDialogHeight = 180;

HWND Item(const CWnd& dialog, int id) {
    return dialog.GetDlgItem(id);
}

void Fill(HWND combo, std::span<const Choice> choices) {
    // The list is emptied first, so filling it again does not double the entries. The combo box
    // keeps its own copy of each string, so the local text may go out of scope after the call.
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const Choice& choice : choices) {
        const std::u16string text = DialogText(choice.text);
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
}

// Selects the entry whose text is `text`; an empty text, or one that is no entry, selects nothing.
void SelectText(HWND combo, const std::u16string& text) {
    // CB_FINDSTRINGEXACT ignores case and, started at -1, searches the whole list. Its failure
    // value CB_ERR is itself -1, which CB_SETCURSEL takes as "clear the selection", so a miss
    // needs no branch of its own.
    const LRESULT found = text.empty() ? CB_ERR
                                       : SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                                      reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
}

void SelectValue(HWND combo, std::span<const Choice> choices, std::int64_t value) {
    // The table may hold more than the combo box lists. A value whose text is in the table but not
    // in the box ends with nothing selected, just like a value the table does not have.
    for (const Choice& choice : choices) {
        if (choice.value == value) {
            SelectText(combo, DialogText(choice.text));
            return;
        }
    }
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

// The value of the first choice whose text equals the combo box's shown text exactly.
std::optional<std::int64_t> ChosenValue(HWND combo, std::span<const Choice> choices) {
    const std::u16string shown = DialogItemText(GetParent(combo), GetDlgCtrlID(combo));
    for (const Choice& choice : choices) {
        const std::u16string text = DialogText(choice.text);
        // With nothing selected the shown text is empty. Skipping empty entry texts keeps an entry
        // whose text could not be found from passing for the user's choice.
        if (!text.empty() && text == shown) {
            return choice.value;
        }
    }
    return std::nullopt;
}

// The text operators' entry of a negation and operator pair.
std::int64_t Pair(std::int32_t negation, std::int32_t op) {
    // The tables are built with a negation of 0 or 1, and SelectValue compares whole values. Any
    // other non-zero negation has to become 1 first or it would match no entry.
    return NotAndOperator(negation != 0 ? 1 : 0, op);
}

void ReadPair(HWND combo, std::span<const Choice> choices, std::int32_t& negation, std::int32_t& op) {
    // The low 32 bits hold the negation and the high 32 bits the operator: with negation 1 and an
    // operator of 3 the value is 0x300000001, which splits into 1 and 3 again. When nothing is
    // chosen both arguments keep what the caller passed in, so an operator the list cannot show
    // survives OK.
    if (const std::optional<std::int64_t> chosen = ChosenValue(combo, choices)) {
        negation = static_cast<std::int32_t>(*chosen & 0xFFFFFFFF);
        op = static_cast<std::int32_t>(static_cast<std::uint64_t>(*chosen) >> 32);
    }
}

// A yes-or-no choice (entries of value 1 and 0) shown with `flag` selected, and read back.
void ShowFlag(const CWnd& dialog, std::span<const Choice> choices, bool flag) {
    const HWND combo = Item(dialog, kParameterChoice);
    Fill(combo, choices);
    SelectValue(combo, choices, flag ? 1 : 0);
}

void ReadFlag(const CWnd& dialog, std::span<const Choice> choices, bool& flag) {
    // Without a chosen entry the flag keeps its value.
    if (const std::optional<std::int64_t> chosen = ChosenValue(Item(dialog, kParameterChoice), choices)) {
        flag = *chosen != 0;
    }
}

std::u16string Wide(const std::string& text) {
    return win32::Utf8ToUtf16(text);
}

void Show(const CWnd& dialog, int id, bool shown) {
    ShowWindow(Item(dialog, id), shown ? SW_SHOW : SW_HIDE);
}

std::vector<ui::ControlTemplate> WithButtons(std::vector<ui::ControlTemplate> controls) {
    controls.push_back({IDOK, ControlKind::kButton, 0, u"OK"});
    controls.push_back({IDCANCEL, ControlKind::kButton, 0, u"Cancel"});
    return controls;
}

}  // namespace

void RegisterParameterDialogTemplates() {
    // The static's initialiser runs once, at the first dialog constructed, and later calls do
    // nothing. A new dialog class needs its template added here and a call in its constructor.
    static const bool registered = [] {
        // A drop-down list lets the user pick but not type, so its shown text is an entry's text
        // or empty. ChosenValue counts on that.
        constexpr DWORD kList = CBS_DROPDOWNLIST;
        ui::RegisterDialogTemplate(static_cast<int>(CLinkStringHeaderslDlg::IDD),
                                   WithButtons({{CLinkStringHeaderslDlg::kLabel, ControlKind::kStatic},
                                                {kParameterChoice, ControlKind::kComboBox, kList},
                                                {CLinkStringHeaderslDlg::kValue, ControlKind::kEdit},
                                                {CLinkStringHeaderslDlg::kAddressBook, ControlKind::kButton,
                                                 0, u"&Address Book..."}}));
        // Only this dialog gets a size of its own, because its OnInitDialog works out the value
        // field from the client area.
        ui::SetDialogTemplateSize(static_cast<int>(CLinkStringHeaderslDlg::IDD), kStringDialogWidth,
                                  kStringDialogHeight);
        ui::RegisterDialogTemplate(static_cast<int>(CLinkCustomlDlg::IDD),
                                   WithButtons({{CLinkCustomlDlg::kHeaderName, ControlKind::kEdit},
                                                {kParameterChoice, ControlKind::kComboBox, kList},
                                                {CLinkCustomlDlg::kValue, ControlKind::kEdit}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkSizeDlg::IDD),
                                   WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                                                {CLinkSizeDlg::kUnit, ControlKind::kComboBox, kList},
                                                {CLinkSizeDlg::kNumber, ControlKind::kEdit}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkDatelDlg::IDD),
                                   WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                                                {CLinkDatelDlg::kPicker, ControlKind::kDateTimePicker}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkActionMarkDlg::IDD),
                                   WithButtons({{CLinkActionMarkDlg::kLabel, ControlKind::kStatic},
                                                {kParameterChoice, ControlKind::kComboBox, kList}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkActionRedirectDlg::IDD),
                                   WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                                                {kParameterEdit, ControlKind::kEdit}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkActionTagSubjectDlg::IDD),
                                   WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                                                {kParameterEdit, ControlKind::kEdit}}));
        ui::RegisterDialogTemplate(static_cast<int>(CLinkActionForwardDlg::IDD),
                                   WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                                                {kParameterEdit, ControlKind::kEdit},
                                                {kParameterText, ControlKind::kEdit}}));
        ui::RegisterDialogTemplate(
            static_cast<int>(CLinkActionVacantionDlg::IDD),
            WithButtons({{kParameterChoice, ControlKind::kComboBox, kList},
                         {CLinkActionVacantionDlg::kDays, ControlKind::kEdit},
                         {CLinkActionVacantionDlg::kDaysLabel, ControlKind::kStatic, 0, u"days"},
                         {kParameterEdit, ControlKind::kEdit},
                         {kParameterText, ControlKind::kEdit}}));
        return true;
    }();
    (void)registered;
}

// The dialogs' own OnInitDialog call this first and fill their controls afterwards.
BOOL CLinkDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBrandingIcons(m_hWnd);
    return TRUE;
}

// --- Text conditions ---

CLinkStringHeaderslDlg::CLinkStringHeaderslDlg(outlook::_Application* application, CMsgStoreWrapper* store,
                                               CWnd* parent)
    : CLinkDialog(IDD, parent), application_(application), store_(store) {
    RegisterParameterDialogTemplates();
    // The dialog holds its own references for as long as it lives, and the destructor gives them
    // back. Either pointer may be null, so both places test for it.
    if (application_ != nullptr) {
        application_->AddRef();
    }
    if (store_ != nullptr) {
        store_->AddRef();
    }
}

CLinkStringHeaderslDlg::~CLinkStringHeaderslDlg() {
    if (application_ != nullptr) {
        application_->Release();
    }
    if (store_ != nullptr) {
        store_->Release();
    }
}

BOOL CLinkStringHeaderslDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    const HWND combo = Item(*this, kParameterChoice);
    // The field decides both the operators listed and whether addresses can be picked, so it must
    // be set before DoModal.
    if (field == kFieldBody) {
        Fill(combo, kBodyOperators);
    } else {
        Fill(combo, kTextOperators);
    }
    // The full table is right for body tests too, because the entry is found by its text. A body
    // test with another operator, such as "is", has no entry in the shorter list: nothing is
    // selected and OK keeps its operator.
    SelectValue(combo, kTextOperators, Pair(negation, op));
    // The field's name: its sentence up to the first link.
    std::string name = ConditionFieldText(field).value_or("");
    // When the sentence has no link, find gives npos and substr keeps all of it. A sentence
    // starting "Subject <{" would give the label "Check Subject:"; a field without a sentence
    // leaves the name empty.
    name = name.substr(0, name.find("<{"));
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    SetDialogItemText(m_hWnd, kLabel, u"Check " + Wide(name) + u":");
    SetDialogItemText(m_hWnd, kValue, value);
    if (field == kFieldSubject || field == kFieldBody) {
        // No addresses to pick: the value field takes the button's room.
        const HWND button = Item(*this, kAddressBook);
        // A hidden button still answers to its Alt key, so it is disabled as well.
        ShowWindow(button, SW_HIDE);
        ::EnableWindow(button, FALSE);
        // In a client area of 420 by 180 the field becomes 420 - 165 = 255 wide and 180 - 77 = 103
        // high. From its corner at 130, 27 it ends at 385, 130, which leaves 50 below it for OK
        // and Cancel.
        RECT client{};
        GetClientRect(m_hWnd, &client);
        const HWND edit = Item(*this, kValue);
        MoveWindow(edit, 130, 27, (client.right - client.left) - 165, (client.bottom - client.top) - 77,
                   FALSE);
        // MoveWindow was told not to repaint, so the field is erased and drawn here at once in its
        // new size.
        RedrawWindow(edit, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    }
    return TRUE;
}

void CLinkStringHeaderslDlg::OnOK() {
    // The controls have to be read before the base class ends the dialog, as the caller looks at
    // the fields only after DoModal has returned.
    ReadPair(Item(*this, kParameterChoice), kTextOperatorsRead, negation, op);
    value = DialogItemText(m_hWnd, kValue);
    CLinkDialog::OnOK();
}

LRESULT CLinkStringHeaderslDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Only the button's click is handled here; returning 0 ends its processing, and every other
    // message goes on to the base class.
    if (message == WM_COMMAND && LOWORD(wParam) == kAddressBook && HIWORD(wParam) == BN_CLICKED) {
        AddressPickerOptions options;
        options.exclusions.distLists = true;
        options.exclusions.publicFolders = true;
        options.store = store_;
        // The picker writes narrow text in the thread's code page, at most 256 bytes with the
        // terminator, hence the conversion below. The picked addresses replace what was in the
        // value field; when nothing is picked the field keeps its text.
        char picked[256] = {};
        if (PickAddresses(picked, sizeof picked, options)) {
            SetDialogItemText(m_hWnd, kValue, ThreadAnsiToWide(picked));
        }
        return 0;
    }
    return CLinkDialog::WindowProc(message, wParam, lParam);
}

// --- Custom-header conditions ---

CLinkCustomlDlg::CLinkCustomlDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkCustomlDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    const HWND combo = Item(*this, kParameterChoice);
    Fill(combo, kTextOperators);
    SelectValue(combo, kTextOperators, Pair(negation, op));
    SetDialogItemText(m_hWnd, kHeaderName, headerName);
    SetDialogItemText(m_hWnd, kValue, value);
    return TRUE;
}

void CLinkCustomlDlg::OnOK() {
    // The name is taken as typed, even when empty: the caller decides from it whether the test
    // stays a custom-header test or becomes one of a known field.
    ReadPair(Item(*this, kParameterChoice), kTextOperatorsRead, negation, op);
    headerName = DialogItemText(m_hWnd, kHeaderName);
    value = DialogItemText(m_hWnd, kValue);
    CLinkDialog::OnOK();
}

// --- Size conditions ---

CLinkSizeDlg::CLinkSizeDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkSizeDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    const HWND combo = Item(*this, kParameterChoice);
    Fill(combo, kSizeOperators);
    // Less than and greater than have texts but no entries: nothing is selected for them.
    SelectValue(combo, kSizeOperatorsRead, op);
    const HWND units = Item(*this, kUnit);
    SendMessageW(units, CB_RESETCONTENT, 0, 0);
    for (const std::uint32_t id : kSizeUnits) {
        const std::u16string text = DialogText(id);
        SendMessageW(units, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    // A unit that is none of the listed texts leaves the unit box empty.
    SelectText(units, unit);
    SetDialogItemText(m_hWnd, kNumber, number);
    return TRUE;
}

void CLinkSizeDlg::OnOK() {
    // The size operators carry their own opposites, such as equal and not equal, so no separate
    // negation is stored.
    negation = 0;
    // With nothing selected, as for a test on less than or greater than, the operator stays as it
    // came in.
    if (const std::optional<std::int64_t> chosen =
            ChosenValue(Item(*this, kParameterChoice), kSizeOperatorsRead)) {
        op = static_cast<std::int32_t>(*chosen);
    }
    unit = DialogItemText(m_hWnd, kUnit);
    number = DialogItemText(m_hWnd, kNumber);
    const std::string digits = win32::Utf16ToUtf8(number);
    // A number that is not digits counts as 0 bytes; one too large for a size keeps the value.
    const std::optional<std::string> bytes = JoinSizeValue(digits, win32::Utf16ToUtf8(unit));
    // Starting from false for an empty field makes an empty number count as "not digits", and so
    // as 0.
    bool allDigits = !digits.empty();
    for (const char c : digits) {
        allDigits = allDigits && c >= '0' && c <= '9';
    }
    // "abc" that cannot be joined gives 0. Twenty nines are all digits but give no size, so the
    // value the caller passed in stays. After a successful join the number field holds the joined
    // value and no longer the number as typed; the caller writes back the value, not the number
    // and unit.
    if (bytes || !allDigits) {
        value = Wide(bytes.value_or("0"));
        number = value;
        SetDialogItemText(m_hWnd, kNumber, number);
    }
    CLinkDialog::OnOK();
}

// --- Date conditions ---

std::u16string StoredDateText(const SYSTEMTIME& date) {
    // The check keeps the month within the table of names; without it a month of 0 would read
    // before its start.
    if (date.wMonth < 1 || date.wMonth > 12) {
        return {};
    }
    char digits[16];
    // Day 5, month 3 and year 2024 give "05 Mar 2024": the day is padded to two digits, the month
    // is entry 3 - 1 = 2 of the table, and the year is padded to four. A WORD prints as five
    // digits at most, so the buffer is large enough.
    std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(date.wDay));
    std::u16string text = Wide(digits) + u" " + kEnglishMonths[date.wMonth - 1] + u" ";
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(date.wYear));
    return text + Wide(digits);
}

CLinkDatelDlg::CLinkDatelDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkDatelDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    const HWND combo = Item(*this, kParameterChoice);
    Fill(combo, kDateOperators);
    // Over and under read as after and before.
    const std::int32_t shown = op == kOperatorOver ? kOperatorGt : op == kOperatorUnder ? kOperatorLt : op;
    // The selected entry is what OK reads back, so confirming a test that came in with over or
    // under stores it with greater than or less than.
    SelectValue(combo, kDateOperators, shown);
    const HWND picker = Item(*this, kPicker);
    // The same order of day, month and year as the stored text, but the picker writes the month's
    // name in the user's language. The shown text is therefore not what gets stored.
    SendMessageW(picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(u"dd MMM yyyy"));
    if (const std::optional<DateParts> parts = ParseDateText(win32::Utf16ToUtf8(date))) {
        // The casts to WORD can wrap: year 65560 would become 24. The range check below therefore
        // tests the parsed numbers, not these fields. 30827 is the last year a SYSTEMTIME allows.
        SYSTEMTIME day{};
        day.wYear = static_cast<WORD>(parts->year);
        day.wMonth = static_cast<WORD>(parts->month);
        day.wDay = static_cast<WORD>(parts->day);
        // A date that does not exist is refused by the picker, which keeps its own.
        if (parts->year > 0 && parts->year <= 30827 && parts->day > 0 && parts->day <= 31) {
            SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&day));
        }
    }
    return TRUE;
}

void CLinkDatelDlg::OnOK() {
    negation = 0;
    if (const std::optional<std::int64_t> chosen =
            ChosenValue(Item(*this, kParameterChoice), kDateOperators)) {
        op = static_cast<std::int32_t>(*chosen);
    }
    // The date is read from the picker as numbers, not as its shown text, and spelled by
    // StoredDateText. If the picker reports no valid date, the old text stays.
    SYSTEMTIME day{};
    if (SendMessageW(Item(*this, kPicker), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&day)) ==
        static_cast<LRESULT>(GDT_VALID)) {
        date = StoredDateText(day);
    }
    CLinkDialog::OnOK();
}

// --- Mark actions ---

CLinkActionMarkDlg::CLinkActionMarkDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkActionMarkDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    const HWND combo = Item(*this, kParameterChoice);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    // The second test is a range, so the flag marks must keep their numbers between kMarkFlagged
    // and kMarkNone, with kMarkCompleted inside. For a state outside both groups the list stays
    // empty, and OK then leaves the state unchanged.
    if (state == kMarkRead || state == kMarkUnread) {
        Fill(combo, kReadMarks);
        SetDialogItemText(m_hWnd, kLabel, DialogText(kTextMarkReadLabel));
    } else if (state >= kMarkFlagged && state <= kMarkNone) {
        Fill(combo, kFlagMarks);
        SetDialogItemText(m_hWnd, kLabel, DialogText(kTextMarkFlagLabel));
    }
    SelectValue(combo, kAllMarks, state);
    return TRUE;
}

void CLinkActionMarkDlg::OnOK() {
    if (const std::optional<std::int64_t> chosen = ChosenValue(Item(*this, kParameterChoice), kAllMarks)) {
        state = static_cast<std::int32_t>(*chosen);
    }
    CLinkDialog::OnOK();
}

// --- Redirect, tag subject and forward actions ---

CLinkActionRedirectDlg::CLinkActionRedirectDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkActionRedirectDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    ShowFlag(*this, kCopyChoices, copy);
    SetDialogItemText(m_hWnd, kParameterEdit, address);
    return TRUE;
}

void CLinkActionRedirectDlg::OnOK() {
    address = DialogItemText(m_hWnd, kParameterEdit);
    ReadFlag(*this, kCopyChoices, copy);
    CLinkDialog::OnOK();
}

CLinkActionTagSubjectDlg::CLinkActionTagSubjectDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkActionTagSubjectDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    ShowFlag(*this, kTagPositions, before);
    SetDialogItemText(m_hWnd, kParameterEdit, text);
    return TRUE;
}

void CLinkActionTagSubjectDlg::OnOK() {
    text = DialogItemText(m_hWnd, kParameterEdit);
    ReadFlag(*this, kTagPositions, before);
    CLinkDialog::OnOK();
}

CLinkActionForwardDlg::CLinkActionForwardDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

BOOL CLinkActionForwardDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    ShowFlag(*this, kForwardForms, inlineForm);
    SetDialogItemText(m_hWnd, kParameterEdit, address);
    SetDialogItemText(m_hWnd, kParameterText, text);
    return TRUE;
}

void CLinkActionForwardDlg::OnOK() {
    address = DialogItemText(m_hWnd, kParameterEdit);
    text = DialogItemText(m_hWnd, kParameterText);
    ReadFlag(*this, kForwardForms, inlineForm);
    CLinkDialog::OnOK();
}

// --- Vacation actions ---

CLinkActionVacantionDlg::CLinkActionVacantionDlg(CWnd* parent) : CLinkDialog(IDD, parent) {
    RegisterParameterDialogTemplates();
}

// The number field and its "days" label are shown and hidden together, as the label means nothing
// alone.
void CLinkActionVacantionDlg::ShowDays(bool shown) {
    Show(*this, kDays, shown);
    Show(*this, kDaysLabel, shown);
}

BOOL CLinkActionVacantionDlg::OnInitDialog() {
    CLinkDialog::OnInitDialog();
    ShowDays(false);
    const HWND combo = Item(*this, kParameterChoice);
    Fill(combo, kVacationChoices);
    // Selecting an entry from code sends no CBN_SELCHANGE, so the number field must be shown here
    // and not left to WindowProc. A count of 10 selects the typed entry and puts "10" in the
    // field; the two limits have entries of their own and leave it hidden.
    if (days == kMostDays || days == kLeastDays) {
        SelectValue(combo, kVacationChoices, days);
    } else {
        SelectValue(combo, kVacationChoices, kDaysTyped);
        ShowDays(true);
        SetDialogItemText(m_hWnd, kDays, Wide(std::to_string(days)));
    }
    SetDialogItemText(m_hWnd, kParameterEdit, subject);
    SetDialogItemText(m_hWnd, kParameterText, text);
    return TRUE;
}

void CLinkActionVacantionDlg::OnOK() {
    subject = DialogItemText(m_hWnd, kParameterEdit);
    text = DialogItemText(m_hWnd, kParameterText);
    if (const std::optional<std::int64_t> chosen =
            ChosenValue(Item(*this, kParameterChoice), kVacationChoices)) {
        // The number field is read only for the typed entry; a number left in the hidden field has
        // no effect on the other two.
        if (*chosen != kDaysTyped) {
            days = *chosen;
        } else {
            // The typed number as far as it reads (none: 0, which the filter makes 1 day); a
            // number beyond any day count stops growing.
            const std::u16string typed = DialogItemText(m_hWnd, kDays);
            // Leading spaces, one sign and then digits are read, up to the first other character:
            // "  -12x" gives -12, and "abc" gives 0.
            std::size_t at = 0;
            while (at < typed.size() && typed[at] == u' ') {
                ++at;
            }
            const bool negative = at < typed.size() && typed[at] == u'-';
            // The condition is the whole "or" expression, so exactly one character is skipped for
            // either sign and none without a sign.
            at += negative || (at < typed.size() && typed[at] == u'+') ? 1 : 0;
            std::int64_t number = 0;
            for (; at < typed.size() && typed[at] >= u'0' && typed[at] <= u'9'; ++at) {
                // The cap is applied at every digit, so the number never exceeds 1,000,000 and the
                // next step reaches 10,000,009 at most. However many digits are typed, it cannot
                // overflow.
                number = std::min<std::int64_t>(number * 10 + (typed[at] - u'0'), 1'000'000);
            }
            days = negative ? -number : number;
        }
    }
    CLinkDialog::OnOK();
}

LRESULT CLinkActionVacantionDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kParameterChoice && HIWORD(wParam) == CBN_SELCHANGE) {
        if (const std::optional<std::int64_t> chosen =
                ChosenValue(Item(*this, kParameterChoice), kVacationChoices)) {
            // Hiding the field does not clear it, so a number typed before is there again when the
            // user returns to the typed entry.
            ShowDays(*chosen == kDaysTyped);
        }
        return 0;
    }
    return CLinkDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
