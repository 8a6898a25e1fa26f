// The small modal dialogs that edit one parameter set of a filter's condition or action, opened
// by a click on a link of the filter's description (link_editing.h). Each holds its values as
// plain members: the caller sets them, runs DoModal and, on IDOK, reads them back; none touches a
// filter itself. Texts are UTF-16 here; the caller converts from and to the filter's UTF-8.
//
// Every choice list is a list-only combo box 1115 whose entries are language texts: a value
// selects the entry of its text when the dialog opens (a value without an entry selects nothing),
// and OK reads the value back from the shown text, compared exactly; a text that is none of the
// dialog's leaves the value as it was. Nothing typed is checked: an empty or malformed value is
// answered as typed (a size or day count that is not a number counts as 0).
//
// Templates and controls:
//   152 CLinkStringHeaderslDlg  1079 label, 1115 operator, 1070 value, 1036 address book
//   250 CLinkCustomlDlg         1149 header name, 1115 operator, 1199 value
//   252 CLinkSizeDlg            1115 operator, 1116 unit, 1149 number
//   253 CLinkDatelDlg           1115 operator, 1223 date picker
//   259 CLinkActionMarkDlg      1219 label, 1115 state
//   260 CLinkActionRedirectDlg  1115 copy, 1149 address
//   261 CLinkActionTagSubjectDlg 1115 position, 1149 tag text
//   262 CLinkActionForwardDlg   1115 form, 1149 address, 1199 text
//   263 CLinkActionVacantionDlg 1115 days choice, 1218 days, 1142 days label, 1149 subject, 1199 text
// All run on the UI thread, nested in the filters dialog's or the wizard's modal loop.
#pragma once

#include <cstdint>
#include <string>

#include "platform/outlook/outlook.h"
#include "platform/ui/dialog.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

class CMsgStoreWrapper;

// The dialogs' language texts (the operator, unit and state names are the descriptions' own).
enum ParameterDialogText : std::uint32_t {
    kTextTagAfter = 4009,
    kTextTagBefore = 4010,
    kTextMarkReadLabel = 32949,
    kTextMarkFlagLabel = 32950,
    kTextKeepCopy = 32951,
    kTextKeepNoCopy = 32952,
    kTextVacationLongest = 32953,  // 70 days
    kTextVacationDays = 32954,     // the days typed
    kTextVacationDaily = 32955,    // 1 day
};

// The combo box every dialog has, and the control ids they share.
inline constexpr int kParameterChoice = 1115;
inline constexpr int kParameterEdit = 1149;
inline constexpr int kParameterText = 1199;

// Registers the nine templates (again is harmless); each dialog's constructor does it too.
void RegisterParameterDialogTemplates();

// What the dialogs share: the product icon, and the choice lists.
class CLinkDialog : public CDialog {
public:
    using CDialog::CDialog;
    BOOL OnInitDialog() override;
};

// Subject, To, Cc, To or Cc, From and Body conditions (fields 1, 2, 3, 5, 6, 7).
class CLinkStringHeaderslDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 152;
    static constexpr int kLabel = 1079;
    static constexpr int kValue = 1070;
    static constexpr int kAddressBook = 1036;

    // Holds a counted reference to `application` (may be null) for the address picker, which
    // reads the domain contacts of `store` (may be null: an empty list).
    explicit CLinkStringHeaderslDlg(outlook::_Application* application, CMsgStoreWrapper* store = nullptr,
                                    CWnd* parent = nullptr);
    ~CLinkStringHeaderslDlg() override;
    BOOL OnInitDialog() override;

    std::u16string value;
    std::int32_t negation = 0;
    std::int32_t op = 0;
    std::int32_t field = 0;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    outlook::_Application* application_;
    CMsgStoreWrapper* store_;
};

// Custom-header conditions (field 13) and the header name's link of any condition.
class CLinkCustomlDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 250;
    static constexpr int kHeaderName = 1149;
    static constexpr int kValue = 1199;

    explicit CLinkCustomlDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string headerName;
    std::u16string value;
    std::int32_t negation = 0;
    std::int32_t op = 0;

protected:
    void OnOK() override;
};

// Size conditions (field 8): a number and a unit in, the byte count out (`value`).
class CLinkSizeDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 252;
    static constexpr int kUnit = 1116;
    static constexpr int kNumber = 1149;

    explicit CLinkSizeDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string number;
    std::u16string unit;  // one of the unit texts 32896 to 32899
    std::int32_t negation = 0;
    std::int32_t op = 0;
    std::u16string value;  // at OK: the byte count in decimal

protected:
    void OnOK() override;
};

// Date conditions (field 9). The date is stored as "dd MMM yyyy" with the English month
// abbreviations whatever the user's language, the form the description's date reader takes back.
class CLinkDatelDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 253;
    static constexpr int kPicker = 1223;

    explicit CLinkDatelDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string date;
    std::int32_t negation = 0;
    std::int32_t op = 0;

protected:
    void OnOK() override;
};

// Mark actions (kind 13): a read mark (states 0, 1) or a flag mark (2 to 4) stays of its family.
class CLinkActionMarkDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 259;
    static constexpr int kLabel = 1219;

    explicit CLinkActionMarkDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::int32_t state = 4;

protected:
    void OnOK() override;
};

class CLinkActionRedirectDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 260;

    explicit CLinkActionRedirectDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string address;
    bool copy = false;

protected:
    void OnOK() override;
};

class CLinkActionTagSubjectDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 261;

    explicit CLinkActionTagSubjectDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string text;
    bool before = true;

protected:
    void OnOK() override;
};

class CLinkActionForwardDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 262;

    explicit CLinkActionForwardDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string address;
    bool inlineForm = true;  // the action's attachment flag inverted
    std::u16string text;

protected:
    void OnOK() override;
};

class CLinkActionVacantionDlg : public CLinkDialog {
public:
    static constexpr UINT IDD = 263;
    static constexpr int kDays = 1218;
    static constexpr int kDaysLabel = 1142;

    explicit CLinkActionVacantionDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string subject;
    std::u16string text;
    std::int64_t days = 70;

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ShowDays(bool shown);
};

// The stored text of a date: "05 Jan 2014".
std::u16string StoredDateText(const SYSTEMTIME& date);

}  // namespace sorvan
