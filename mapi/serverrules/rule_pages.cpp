/*
 * Shows a rule as lines of text with clickable parameters and turns clicks on them into changes of
 * the shared ServerRule. DrawElement writes one line per condition or action in the rule's order,
 * and the click handlers work back from a line number to an element's index, so the rule and the
 * description must change together. A click arrives in WindowProc as EN_LINK, goes to the page's
 * OnDescriptionClick and from there to EditCondition or EditAction, which run a dialog, store the
 * answer, replace the link's text and mark the rule edited. On the two element pages a click in
 * the list appends an element, and a click on a line's image removes it.
 */
#include "mapi/serverrules/rule_pages.h"

#include "mapi/filters/filters_dlg.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/blacklist_dlg.h"
#include "mapi/serverrules/link_dialogs.h"
#include "platform/ui/list_controls.h"

namespace sorvan {
namespace {

using ui::ControlKind;

// FillTypes tries each type from 1 up to and including these limits.
constexpr int kLastConditionType = 13;
constexpr int kLastActionType = 15;
// The radio group of the match mode buttons.
constexpr DWORD kMatchGroup = 1;

// Link kinds of the action editors.
constexpr int kKindFileInto = 33;
constexpr int kKindFileIntoCopy = 34;
constexpr int kKindRedirect = 36;
constexpr int kKindForward = 37;
constexpr int kKindVacation = 38;
constexpr int kKindTagSubject = 40;
// Link kinds of the condition editors that differ: size, date, custom header, body.
constexpr int kKindDate = 30;
constexpr int kKindSize = 31;
constexpr int kKindHeader = 32;
// This number lies outside the run 25 to 32 of the other condition kinds and above the action
// kinds 33 to 40, so IsConditionKind has to name it separately.
constexpr int kKindBody = 41;

// The base page's constructor calls this, so the templates are in place before a derived
// constructor creates its window.
void RegisterRulePageTemplates() {
    static const bool registered = [] {
        ui::RegisterDialogTemplate(static_cast<int>(CConditionsDlg::IDD),
                                   {{CConditionsDlg::kList, ControlKind::kListBox},
                                    {CConditionsDlg::kDescription, ControlKind::kRichEdit},
                                    {CConditionsDlg::kAnyOf, ControlKind::kRadioButton, kMatchGroup},
                                    {CConditionsDlg::kAllOf, ControlKind::kRadioButton, kMatchGroup}});
        ui::RegisterDialogTemplate(static_cast<int>(CActionsDlg::IDD),
                                   {{CActionsDlg::kList, ControlKind::kListBox},
                                    {CActionsDlg::kDescription, ControlKind::kRichEdit}});
        ui::RegisterDialogTemplate(static_cast<int>(CFinishRuleDlg::IDD),
                                   {{CFinishRuleDlg::kName, ControlKind::kEdit},
                                    {CFinishRuleDlg::kEnabled, ControlKind::kCheckBox, 0, u"&Enabled"},
                                    {CFinishRuleDlg::kDescription, ControlKind::kRichEdit}});
        return true;
    }();
    (void)registered;
}

// A text as one line of a description: a value from the server may hold line breaks, which
// would spread its element over several lines and part the lines from the elements.
std::u16string OneLine(std::u16string text) {
    // Each break character is replaced by one blank, so the length does not change: "a\r\nb"
    // becomes "a", two blanks and "b". DrawElement puts the whole text and the single parameters
    // through this same step, which lets them still match each other.
    for (char16_t& c : text) {
        if (c == u'\r' || c == u'\n') {
            c = u' ';
        }
    }
    return text;
}

// Appends one element's line; with `image`, the remove image, a space, then the text. The line's
// parameters become links of `kind`.
void DrawElement(const RuleItem& item, const std::u16string& text, int kind, CLinkRichEditCtrl& description,
                 bool image) {
    const std::u16string shown = OneLine(text);
    std::u16string line = shown + u'\n';
    if (image) {
        // The picture goes in first and takes one character, the blank from `line` the next, so
        // with an image the text begins at start + 2.
        line.insert(line.begin(), u' ');
        description.InsertPicture(kBitmapRemoveElement);
    }
    description.AppendText(line);
    const int index = description.LineCount() - 2;
    const int start = description.LineIndex(index);
    if (start < 0) {
        return;
    }
    if (image) {
        // The link format makes the control report clicks on the image. It is not added through
        // AddLink, so FindLink gives null for it, and OnDescriptionClick takes that as a wish to
        // remove the element.
        description.SetLinkFormat({start, start + 1}, kLinkImage);
    }
    // The parameters are searched from where their part of the text begins: a word of the
    // sentence before them ("the folder", "the subject") may equal a parameter's text.
    std::u16string parameters;
    // Rebuilds the tail the description should have: each parameter's first text with a blank
    // before it.
    for (std::size_t i = 0; i < item.ParameterCount(); ++i) {
        parameters += u' ';
        parameters += OneLine(item.ParameterAt(i)->Text(0));
    }
    LONG from = start + (image ? 2 : 0);
    // For "subject is a" with the parameters "is" and "a" the tail is " is a", 5 of 12 characters,
    // so the search starts 7 characters into the text. In the next test the check for an empty
    // tail comes first because substr(1) throws on an empty string; there the search starts at the
    // first character of the text.
    if (shown.ends_with(parameters)) {
        from += static_cast<LONG>(shown.size() - parameters.size());
    } else if (!parameters.empty() && shown == parameters.substr(1)) {
        // Parameters alone (a custom header's), without a sentence before them.
    } else {
        // The tail does not match, so the whole line is searched.
        from = start;
    }
    // With an image, line.size() counts the blank and the break but not the picture, so the range
    // ends just before the break; without one it ends just after it. Both ends take in the whole
    // text and nothing of a later line.
    CHARRANGE range{from, start + static_cast<LONG>(line.size())};
    // AddLink moves the start of the range past each hit, so two parameters with equal texts get
    // the first and the second occurrence.
    for (std::size_t i = 0; i < item.ParameterCount(); ++i) {
        const Parameter* parameter = item.ParameterAt(i);
        description.AddLink(kind, parameter->Code(), parameter->IsGiven() ? 1 : 0,
                            OneLine(parameter->Text(0)), range, 1, kLinkNoValue);
    }
}

bool IsConditionKind(int kind) {
    return (kind >= 25 && kind <= 32) || kind == kKindBody;
}

// Runs the free-text dialog starting from `current` (empty when `given` is not set); the text
// typed, empty when cancelled.
std::u16string AskText(CWnd* owner, const std::u16string& current, bool given,
                       const CParameterValidator* validator) {
    CLinkParameterDlg dialog(owner);
    // A parameter that is not given holds a placeholder, which must not appear as if the user had
    // typed it.
    dialog.text = given ? current : std::u16string();
    dialog.validator = validator;
    return dialog.DoModal() == IDOK ? dialog.text : std::u16string();
}

// Stores a non-empty `text` as the parameter's first text; whether the text changed.
bool StoreText(Parameter& parameter, const std::u16string& text) {
    if (text.empty()) {
        return false;
    }
    parameter.SetGiven(true);
    if (parameter.TextCount() > 0 && parameter.Text(0) == text) {
        return false;
    }
    parameter.SetText(0, text);
    return true;
}

// Runs the choice dialog over the texts [first, last); on a new choice the parameter takes code
// base + index. Whether the choice changed.
bool AskChoice(CWnd* owner, Parameter& parameter, bool given, std::uint32_t first, std::uint32_t last,
               std::int32_t base) {
    CLinkOperatorDlg dialog(owner);
    dialog.first = first;
    dialog.last = last;
    dialog.text = given ? parameter.Text(0) : std::u16string();
    // An empty text or a negative index means that OK was pressed with nothing chosen; it is
    // treated like a cancel.
    if (dialog.DoModal() != IDOK || dialog.text.empty() || dialog.index < 0) {
        return false;
    }
    parameter.SetGiven(true);
    if (dialog.text == parameter.Text(0)) {
        return false;
    }
    // The index counts from `first`, so the codes must run in the same order as the texts. With
    // the texts 4021 and 4022 and base 19, the second choice has index 1 and gives code 20.
    parameter.SetCode(base + dialog.index);
    return true;
}

bool SameParameter(const Parameter& a, const Parameter& b) {
    // The counts are compared first, so the loop can use one index for both parameters.
    if (a.Code() != b.Code() || a.IsGiven() != b.IsGiven() || a.TextCount() != b.TextCount()) {
        return false;
    }
    for (std::size_t i = 0; i < a.TextCount(); ++i) {
        if (a.Text(i) != b.Text(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int ConditionLinkKind(std::int32_t type) {
    switch (type) {
        case 1:
            return 25;
        case 2:
            return 26;
        case 3:
            return 27;
        case 5:
            return 28;
        case 6:
            return 29;
        case 7:
            return kKindBody;
        case 8:
            return kKindSize;
        case 9:
            return kKindDate;
        case 13:
            return kKindHeader;
        // Types without a kind of their own, such as 4 or 10, get 0. That is neither a condition
        // kind nor an action kind, so the finish page ignores a click on such a link.
        default:
            return 0;
    }
}

int ActionLinkKind(std::int32_t type) {
    switch (type) {
        case 1:
            return kKindFileInto;
        case 2:
            return kKindFileIntoCopy;
        case 3:
            return 35;
        case 4:
            return kKindRedirect;
        case 5:
            return kKindForward;
        case 6:
            return kKindVacation;
        case 9:
            return 39;
        case 10:
            return kKindTagSubject;
        // Kind 0 falls into the default case of EditAction and changes nothing.
        default:
            return 0;
    }
}

void DrawConditions(const ServerRule& rule, CLinkRichEditCtrl& description, bool images, bool clear) {
    if (clear) {
        description.Clear();
    }
    std::u16string first;
    if (rule.Mode() == 2) {
        first = DialogText(kTextAllOf);
    } else if (rule.Mode() != 1) {
        first = DialogText(kTextAnyOf);
    }
    description.AppendText(first + u"\n");
    for (std::size_t i = 0; i < rule.ConditionCount(); ++i) {
        const RuleCondition& condition = *rule.Condition(i);
        DrawElement(condition, condition.Describe(false), ConditionLinkKind(condition.Type()), description,
                    images);
    }
}

void DrawActions(const ServerRule& rule, CLinkRichEditCtrl& description, bool images, bool clear) {
    if (clear) {
        description.Clear();
    }
    for (std::size_t i = 0; i < rule.ActionCount(); ++i) {
        const RuleAction& action = *rule.Action(i);
        DrawElement(action, action.Describe(false), ActionLinkKind(action.Type()), description, images);
    }
}

void DrawRule(const ServerRule& rule, CLinkRichEditCtrl& description) {
    DrawConditions(rule, description, false, true);
    DrawActions(rule, description, false, false);
}

CRulePage::CRulePage(UINT templateId, ServerRule& rule, const RulePageHost& host)
    : CDialog(templateId), rule_(rule), host_(host) {
    RegisterRulePageTemplates();
}

// Needs the dialog's controls, so pages call it from OnInitDialog, and before they draw.
// WindowProc ignores link notices until the id is set.
void CRulePage::SetupDescription(int id) {
    descriptionId_ = id;
    description_.AttachDescription(GetDlgItem(id));
}

void CRulePage::EditCondition(RuleCondition& condition, CLinkRichEditCtrl::Link& link) {
    bool replaced = false;
    Parameter* parameter = nullptr;
    Parameter before(std::u16string{});
    // The link's code says which part was clicked. A custom header holds its name, operator and
    // value at 0, 1 and 2; the other conditions have the operator at 0 and the value at 1.
    if (link.code == kParamValue || link.code == kParamHeaderName) {
        std::size_t index = 1;
        if (link.kind == kKindHeader) {
            index = link.code == kParamHeaderName ? 0 : 2;
        }
        parameter = condition.ParameterAt(index);
        if (parameter == nullptr) {
            return;
        }
        // Both validators are built whatever the kind, since the dialog borrows a pointer and the
        // chosen one must live until AskText returns.
        const CSizeParameterValidator size(DialogText(kTextSizeRefused));
        const CDateParameterValidator date(DialogText(kTextDateRefused));
        const CParameterValidator* validator = nullptr;
        if (link.kind == kKindSize) {
            validator = &size;
        } else if (link.kind == kKindDate) {
            validator = &date;
        }
        before = *parameter;
        replaced = StoreText(*parameter, AskText(this, parameter->Text(0), link.value != 0, validator));
    } else if (link.code >= kParamFirstOperator && link.code <= kParamLastOperator) {
        parameter = condition.ParameterAt(link.kind == kKindHeader ? 1 : 0);
        if (parameter == nullptr) {
            return;
        }
        // The general case offers the ten texts 4011 to 4020, and a body condition just the first
        // two, 4011 and 4012. The codes 19 and 20 are two sides of one choice, so either of them
        // opens the same pair with 19 as the base.
        std::uint32_t first = 4011;
        std::uint32_t last = link.kind == kKindBody ? 4013 : 4021;
        std::int32_t base = kParamFirstOperator;
        if (link.code == 19 || link.code == 20) {
            first = 4021;
            last = 4023;
            base = 19;
        } else if (link.code == 21) {
            first = 4023;
            last = 4027;
            base = 21;
        }
        before = *parameter;
        replaced = AskChoice(this, *parameter, link.value != 0, first, last, base);
    } else {
        return;
    }
    // Refreshed even when the text is unchanged, because the given flag alone may have changed;
    // the next click then starts from the current text and not from an empty field.
    link.value = parameter->IsGiven() ? 1 : 0;
    if (replaced) {
        description_.ReplaceLinkText(OneLine(parameter->Text(0)), &link, kLinkNoValue);
    }
    // Compared with the copy and not decided by `replaced`, which misses a parameter that went
    // from not given to given with the same text.
    if (!SameParameter(before, *parameter)) {
        rule_.SetEdited(true);
    }
}

void CRulePage::EditAction(RuleAction& action, CLinkRichEditCtrl::Link& link) {
    Parameter* parameter = nullptr;
    bool replaced = false;
    // The parameter as it was, once the editor has found it.
    Parameter before(std::u16string{});
    // Saves the copy and hands the pointer on, so a branch can look a parameter up and test it for
    // null in one go. Null leaves the copy empty, and each branch returns in that case.
    const auto found = [&before](Parameter* p) {
        if (p != nullptr) {
            before = *p;
        }
        return p;
    };
    switch (link.kind) {
        case kKindFileInto:
        case kKindFileIntoCopy: {
            parameter = found(action.ParameterAt(0));
            // An empty path means that no folder was chosen, and the action stays as it was.
            const std::u16string path = PickFolderPath(host_.application, host_.store);
            if (parameter == nullptr || path.empty()) {
                return;
            }
            replaced = StoreText(*parameter, path);
            break;
        }
        case kKindRedirect:
        case kKindForward:
        case kKindVacation:
            // These kinds share their codes: the address and the reply's subject are parameter 0,
            // the message is parameter 1.
            if (link.code == kParamAddress) {
                parameter = found(action.ParameterAt(0));
                if (parameter == nullptr) {
                    return;
                }
                CLinkEmailDlg email(this);
                email.text = link.value != 0 ? parameter->Text(0) : std::u16string();
                if (email.DoModal() != IDOK) {
                    return;
                }
                replaced = StoreText(*parameter, email.text);
            } else if (link.code == kParamMessage) {
                parameter = found(action.ParameterAt(1));
                if (parameter == nullptr) {
                    return;
                }
                const bool reply = link.kind == kKindVacation;
                CLinkMessageDlg message(reply ? 1 : 0, reply ? kTextReplyLabel : kTextForwardLabel,
                                        kTextRepliesLabel, this);
                // Text 0 of this parameter is what the link shows; the dialog edits the texts from
                // 1 on. The link's text therefore stays, `replaced` remains false, and the change
                // is noticed by the comparison at the end.
                if (link.value != 0) {
                    message.message = parameter->Text(1);
                }
                if (link.kind == kKindForward) {
                    message.check = parameter->Text(2) == u"YES" ? 1 : 0;
                } else {
                    message.shortText = parameter->Text(2);
                    message.longText = parameter->Text(3);
                }
                if (message.DoModal() != IDOK) {
                    return;
                }
                // A text that does not exist yet is stored even when it is empty, so the texts are
                // filled in rising order and the later indexes keep their meaning.
                if (parameter->TextCount() < 2 || message.message != parameter->Text(1)) {
                    parameter->SetText(1, message.message);
                    parameter->SetGiven(true);
                }
                const std::u16string third =
                    link.kind == kKindForward ? (message.check != 0 ? u"YES" : u"NO") : message.shortText;
                // An emptied short value leaves the old one in place, whereas an emptied address
                // list below is stored as empty.
                if (parameter->TextCount() < 3 || (!third.empty() && third != parameter->Text(2))) {
                    parameter->SetText(2, third);
                }
                if (reply && (parameter->TextCount() < 4 || message.longText != parameter->Text(3))) {
                    parameter->SetText(3, message.longText);
                }
            } else if (link.code == kParamVacationSubject) {
                parameter = found(action.ParameterAt(0));
                if (parameter == nullptr) {
                    return;
                }
                replaced = StoreText(*parameter, AskText(this, parameter->Text(0), link.value != 0, nullptr));
            } else {
                return;
            }
            break;
        case kKindTagSubject:
            if (link.code == kParamValue) {
                parameter = found(action.ParameterAt(1));
                if (parameter == nullptr) {
                    return;
                }
                replaced = StoreText(*parameter, AskText(this, parameter->Text(0), link.value != 0, nullptr));
            } else if (link.code == kParamTagAfter || link.code == kParamTagBefore) {
                parameter = found(action.ParameterAt(0));
                if (parameter == nullptr) {
                    return;
                }
                // Two texts are offered, 4009 and 4010, so the new code is kParamTagAfter plus 0
                // or 1.
                replaced = AskChoice(this, *parameter, link.value != 0, 4009, 4011, kParamTagAfter);
            } else {
                return;
            }
            break;
        default:
            return;
    }
    // Reached just by the branches that ended in a break, all of which have tested `parameter` for
    // null.
    link.value = parameter->IsGiven() ? 1 : 0;
    if (replaced) {
        description_.ReplaceLinkText(OneLine(parameter->Text(0)), &link, kLinkNoValue);
    }
    if (!SameParameter(before, *parameter)) {
        rule_.SetEdited(true);
    }
}

LRESULT CRulePage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NOTIFY && descriptionId_ != 0) {
        // ENLINK begins with an NMHDR, so the header can be read for any notice; the larger
        // structure is read once the id and the code have shown that it is one.
        const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
        if (notice != nullptr && notice->idFrom == static_cast<UINT_PTR>(descriptionId_) &&
            notice->code == EN_LINK) {
            const auto* link = reinterpret_cast<const ENLINK*>(lParam);
            // The control reports mouse moves and button releases over a link in the same way, and
            // these are answered without acting. The start of the reported range is passed on
            // because FindLink looks links up by their first character.
            if (link->msg == WM_LBUTTONDOWN) {
                OnDescriptionClick(link->chrg.cpMin);
            }
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

CElementsPage::CElementsPage(UINT templateId, int listId, int firstLine, ServerRule& rule,
                             const RulePageHost& host)
    : CRulePage(templateId, rule, host), listId_(listId), firstLine_(firstLine) {}

void CElementsPage::OnDescriptionClick(LONG position) {
    const int line = description_.LineFromChar(position);
    if (line < firstLine_) {
        return;  // the conditions' first line is the match mode's
    }
    const auto index = static_cast<std::size_t>(line - firstLine_);
    if (CLinkRichEditCtrl::Link* link = description_.FindLink(position)) {
        (void)EditElement(index, *link);
        return;
    }
    // Otherwise the click was on the image at the start of an element's line.
    if (RemoveElement(index)) {
        // The line goes after the rule has given up the element, so a refused removal leaves both
        // sides with the same numbering.
        description_.DeleteLine(line);
        rule_.SetEdited(true);
    }
}

void CElementsPage::FillTypes(int lastType) {
    list_.Attach(GetDlgItem(listId_));
    for (std::int32_t type = 1; type <= lastType; ++type) {
        // The element is temporary, built just to ask for the text its type has in the list.
        const std::u16string text = listId_ == CConditionsDlg::kList ? RuleCondition(type).Describe(true)
                                                                     : RuleAction(type).Describe(true);
        if (text.empty()) {
            continue;
        }
        // Each item carries its type: a type without a list text leaves a gap in the numbering.
        const int item = list_.AddString(text);
        list_.SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(item), type);
    }
}

LRESULT CElementsPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A click on the box means "add one more": the box's state is not read, so clicking again
    // appends a second element of the same type. The clicked item can be taken from the selection
    // because the list selects it before it sends the notice.
    if (message == WM_COMMAND && LOWORD(wParam) == listId_ && HIWORD(wParam) == CLBN_CHKCHANGE) {
        const int item = list_.GetCurSel();
        if (item >= 0) {
            AddElement(
                static_cast<std::int32_t>(list_.SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(item))));
            rule_.SetEdited(true);
        }
        return 0;
    }
    // Windows sends the draw request of an owner-drawn list to its parent, so the page hands it
    // back to the list.
    if (message == WM_DRAWITEM && static_cast<int>(wParam) == listId_) {
        LRESULT result = 0;
        (void)list_.OnChildNotify(message, wParam, lParam, &result);
        return result;
    }
    return CRulePage::WindowProc(message, wParam, lParam);
}

CConditionsDlg::CConditionsDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host)
    : CElementsPage(IDD, kList, 1, rule, host) {
    // The window is created here and not in a base constructor, where virtual calls would not yet
    // reach this class's OnInitDialog and WindowProc.
    Create(editor);
}

BOOL CConditionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    FillTypes(kLastConditionType);
    SetDialogItemText(m_hWnd, kAnyOf, DialogText(kTextAnyOf));
    SetDialogItemText(m_hWnd, kAllOf, DialogText(kTextAllOf));
    CheckDlgButton(m_hWnd, kAnyOf, rule_.Mode() == 1 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, kAllOf, rule_.Mode() == 2 ? BST_CHECKED : BST_UNCHECKED);
    // The control has to be attached before DrawConditions writes into it.
    SetupDescription(kDescription);
    DrawConditions(rule_, description_, true, true);
    return TRUE;
}

void CConditionsDlg::AddElement(std::int32_t type) {
    auto condition = std::make_unique<RuleCondition>(type);
    // The new line is drawn at the end, where AppendCondition puts the element. Drawing must come
    // first, since the move leaves `condition` null.
    DrawElement(*condition, condition->Describe(false), ConditionLinkKind(type), description_, true);
    rule_.AppendCondition(std::move(condition));
}

// The index comes from a line number and may lie past the last condition, hence the test for null.
bool CConditionsDlg::EditElement(std::size_t index, CLinkRichEditCtrl::Link& link) {
    RuleCondition* condition = rule_.Condition(index);
    if (condition != nullptr) {
        EditCondition(*condition, link);
    }
    return condition != nullptr;
}

bool CConditionsDlg::RemoveElement(std::size_t index) {
    if (rule_.Condition(index) == nullptr) {
        return false;
    }
    rule_.RemoveCondition(index);
    return true;
}

void CConditionsDlg::OnMatchMode(int button) {
    const std::u16string caption = DialogItemText(m_hWnd, button);
    // EM_LINELENGTH takes a character position, and 0 means the first line; its length leaves the
    // break out, so the replacement keeps the line count. Going from 13 to 10 characters moves the
    // links behind it by -3. An empty first line has length 0, and the caption is simply inserted.
    const auto oldLength = static_cast<int>(description_.SendMessage(EM_LINELENGTH, 0));
    CHARRANGE first{0, oldLength};
    description_.SendMessage(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&first));
    description_.SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(caption.c_str()));
    description_.ShiftLinks(0, static_cast<int>(caption.size()) - oldLength);
    const std::int32_t mode = button == kAnyOf ? 1 : 2;
    // The text is replaced on each click, but the rule counts as edited just when the mode
    // differs.
    if (rule_.Mode() != mode) {
        rule_.SetMode(mode);
        rule_.SetEdited(true);
    }
}

LRESULT CConditionsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
        (LOWORD(wParam) == kAnyOf || LOWORD(wParam) == kAllOf)) {
        OnMatchMode(LOWORD(wParam));
        return 0;
    }
    return CElementsPage::WindowProc(message, wParam, lParam);
}

CActionsDlg::CActionsDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host)
    : CElementsPage(IDD, kList, 0, rule, host) {
    Create(editor);
}

BOOL CActionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    FillTypes(kLastActionType);
    SetupDescription(kDescription);
    DrawActions(rule_, description_, true, true);
    return TRUE;
}

void CActionsDlg::AddElement(std::int32_t type) {
    auto action = std::make_unique<RuleAction>(type);
    // As on the conditions page, the action is drawn while the pointer still owns it and is then
    // moved into the rule.
    DrawElement(*action, action->Describe(false), ActionLinkKind(type), description_, true);
    rule_.AppendAction(std::move(action));
}

bool CActionsDlg::EditElement(std::size_t index, CLinkRichEditCtrl::Link& link) {
    RuleAction* action = rule_.Action(index);
    if (action != nullptr) {
        EditAction(*action, link);
    }
    return action != nullptr;
}

bool CActionsDlg::RemoveElement(std::size_t index) {
    if (rule_.Action(index) == nullptr) {
        return false;
    }
    rule_.RemoveAction(index);
    return true;
}

CFinishRuleDlg::CFinishRuleDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host)
    : CRulePage(IDD, rule, host) {
    Create(editor);
}

BOOL CFinishRuleDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetDialogItemText(m_hWnd, kName, rule_.Name());
    CheckDlgButton(m_hWnd, kEnabled, rule_.IsEnabled() ? BST_CHECKED : BST_UNCHECKED);
    // The description is attached but not filled here; DrawRule writes the conditions and actions
    // into such a control.
    SetupDescription(kDescription);
    return TRUE;
}

// Reads the control at the time of the call; the rule's own name is not touched.
std::u16string CFinishRuleDlg::TypedName() const {
    return DialogItemText(m_hWnd, kName);
}

void CFinishRuleDlg::OnDescriptionClick(LONG position) {
    CLinkRichEditCtrl::Link* link = description_.FindLink(position);
    if (link == nullptr) {
        return;  // no images here: only parameters answer
    }
    const int line = description_.LineFromChar(position);
    // The kind decides between the two halves of the description, and the line then gives the
    // index within that half.
    if (IsConditionKind(link->kind)) {
        if (RuleCondition* condition = rule_.Condition(static_cast<std::size_t>(line - 1))) {
            EditCondition(*condition, *link);
        }
        return;
    }
    if ((link->kind >= kKindFileInto && link->kind <= kKindVacation) || link->kind == kKindTagSubject) {
        const auto index =
            static_cast<std::ptrdiff_t>(line) - static_cast<std::ptrdiff_t>(rule_.ConditionCount()) - 1;
        if (index >= 0) {
            if (RuleAction* action = rule_.Action(static_cast<std::size_t>(index))) {
                EditAction(*action, *link);
            }
        }
    }
}

LRESULT CFinishRuleDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kEnabled && HIWORD(wParam) == BN_CLICKED) {
        // The rule follows the box at each click, not when the page closes.
        rule_.SetEnabled(IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED);
        return 0;
    }
    return CRulePage::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
