// The rule editor's parameter dialogs, opened by a click on a parameter link of a rule's
// description, and the validators of free-text values. Each dialog holds its values as plain
// members: the caller sets them, runs DoModal and reads them back after IDOK.
//
// Templates and controls:
//   169 CLinkParameterDlg  1077 value (at most 256 characters)
//   170 CLinkOperatorDlg   1080 choice (list-only)
//   171 CLinkMessageDlg    1082 message, 1084 check box, 1094 and 1213 labels, 1083 short value
//                          (mode 1, at most 2 characters), 1096 addresses (mode 1, at most 1024)
// All run on the UI thread, nested in the rule editor's modal loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/dialog.h"

namespace sorvan {

enum LinkDialogText : std::uint32_t {
    kTextValueRefusedCaption = 15128,
    kTextSizeRefused = 15129,
    kTextDateRefused = 15130,
};

// Whether a typed value is acceptable, and the message shown when it is not.
class CParameterValidator {
public:
    explicit CParameterValidator(std::u16string message) : message_(std::move(message)) {}
    virtual ~CParameterValidator() = default;
    virtual bool Check(std::u16string_view text) const = 0;
    const std::u16string& Message() const { return message_; }

private:
    std::u16string message_;
};

// A size: a digit 1 to 9, further digits, and optionally "K", "M" or "G" last.
class CSizeParameterValidator : public CParameterValidator {
public:
    using CParameterValidator::CParameterValidator;
    bool Check(std::u16string_view text) const override;
};

// A date read as day/month/year numbers: the day 1 to 31, the month 1 to 12; the year and any
// text after it are not checked.
class CDateParameterValidator : public CParameterValidator {
public:
    using CParameterValidator::CParameterValidator;
    bool Check(std::u16string_view text) const override;
};

class CLinkParameterDlg : public CDialog {
public:
    static constexpr UINT IDD = 169;
    static constexpr int kValue = 1077;
    static constexpr int kLimit = 256;

    explicit CLinkParameterDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string text;
    const CParameterValidator* validator = nullptr;  // borrowed; none accepts every text

protected:
    void OnOK() override;
};

// A choice among the language texts first to last - 1.
class CLinkOperatorDlg : public CDialog {
public:
    static constexpr UINT IDD = 170;
    static constexpr int kChoice = 1080;

    explicit CLinkOperatorDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::uint32_t first = 0;
    std::uint32_t last = 0;
    int index = -1;       // the chosen entry, -1 for none
    std::u16string text;  // the current text in, the chosen one out

protected:
    void OnOK() override;
};

// A message with, in mode 0, a check box, and in mode 1 a short value and a list of addresses
// checked as the rule model checks typed lists.
class CLinkMessageDlg : public CDialog {
public:
    static constexpr UINT IDD = 171;
    static constexpr int kMessage = 1082;
    static constexpr int kCheck = 1084;
    static constexpr int kFirstLabel = 1094;
    static constexpr int kSecondLabel = 1213;
    static constexpr int kShort = 1083;
    static constexpr int kLong = 1096;
    static constexpr int kShortLimit = 2;
    static constexpr int kLongLimit = 1024;

    CLinkMessageDlg(int mode, std::uint32_t firstLabelId, std::uint32_t secondLabelId,
                    CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    std::u16string message;
    int check = 0;
    std::u16string firstLabel;
    std::u16string secondLabel;
    std::u16string shortText;
    std::u16string longText;
    int mode;

protected:
    void OnOK() override;
};

}  // namespace sorvan
