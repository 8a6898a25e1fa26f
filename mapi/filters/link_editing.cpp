/*
 * Carries a clicked description link through to a changed filter. EditDescriptionLink has
 * ReadDescriptionLink parse the row and the link id, looks up the test or action they mean, and
 * passes it to EditTest or EditAction. Those fill a modal dialog's fields from the filter, run it,
 * and copy the fields back only when it ends with IDOK. The filter holds UTF-8 text and the
 * dialogs UTF-16, so text is converted on the way in and on the way out. The filter object is
 * changed in place; nothing here saves it or redraws the description.
 */
#include "mapi/filters/link_editing.h"

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/filters/parameter_dialogs.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using namespace WMFilters;

// The filter's getters may give a null text, which the dialogs show as an empty field.
std::u16string Wide(const char* text) {
    return text != nullptr ? win32::Utf8ToUtf16(text) : std::u16string();
}

std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// The test on description row `shown` + 1: the description lists the single tests only.
Expression* ShownTest(const Filter& filter, std::int32_t shown) {
    // Groups fail the cast and do not count down, so the count follows the rows the user sees.
    // With tests A, a group, B and shown 1, A lowers the count to 0, the group is passed over and
    // B is returned. A count beyond the single tests ends in null.
    for (std::int32_t i = 0; i < filter.TestCount(); ++i) {
        auto* test = dynamic_cast<Expression*>(filter.Test(i));
        if (test != nullptr && shown-- == 0) {
            return test;
        }
    }
    return nullptr;
}

void EditCustomHeader(Expression& test) {
    // The one dialog edits the header name, the operator and the value together, whichever of the
    // three links was clicked.
    CLinkCustomlDlg dialog;
    dialog.headerName = Wide(test.GetHeaderName());
    dialog.negation = test.GetNegation();
    dialog.op = test.GetOperator();
    dialog.value = Wide(test.GetValue());
    if (dialog.DoModal() != IDOK) {
        return;
    }
    (void)test.SetNotAndOperator(NotAndOperator(dialog.negation, dialog.op));
    const std::string name = Narrow(dialog.headerName);
    if (name.empty()) {
        test.SetCustomHeaderName("");  // still a custom-header test, its name to be typed
    } else {
        test.SetHeaderName(name.c_str());  // a known header's name makes it a test of that field
    }
    test.SetValue(Narrow(dialog.value).c_str());
}

bool EditTest(Expression& test, char16_t link, const LinkEditorContext& context) {
    const std::int32_t field = test.GetField();
    // The field check also sends the operator and value links of a custom-header test to its
    // dialog. For the other fields the link character no longer matters: links 2 and 3 open the
    // same editor.
    if (link == u'1' || field == kFieldCustomHeader) {
        EditCustomHeader(test);
        return true;
    }
    switch (field) {
        case kFieldSubject:
        case kFieldTo:
        case kFieldCc:
        case kFieldToOrCc:
        case kFieldFrom:
        case kFieldBody: {
            CLinkStringHeaderslDlg dialog(context.application, context.store);
            dialog.value = Wide(test.GetValue());
            dialog.negation = test.GetNegation();
            dialog.op = test.GetOperator();
            dialog.field = field;
            if (dialog.DoModal() == IDOK) {
                (void)test.SetNotAndOperator(NotAndOperator(dialog.negation, dialog.op));
                test.SetValue(Narrow(dialog.value).c_str());
            }
            // True after Cancel as well: the result says that an editor was shown, not that the
            // test changed.
            return true;
        }
        case kFieldSize: {
            CLinkSizeDlg dialog;
            // The value goes in whole beside its number and unit, because it is the value that is
            // written back. The dialog rebuilds it on OK but leaves it alone when the typed number
            // is too large, and the test then keeps its old size.
            const SizeParts parts = SplitSizeValue(test.GetValue() != nullptr ? test.GetValue() : "");
            dialog.number = win32::Utf8ToUtf16(parts.number);
            dialog.unit = win32::Utf8ToUtf16(parts.unit);
            dialog.negation = test.GetNegation();
            dialog.op = test.GetOperator();
            dialog.value = Wide(test.GetValue());
            if (dialog.DoModal() == IDOK) {
                (void)test.SetNotAndOperator(NotAndOperator(dialog.negation, dialog.op));
                test.SetValue(Narrow(dialog.value).c_str());
            }
            return true;
        }
        case kFieldDate: {
            CLinkDatelDlg dialog;
            dialog.date = Wide(test.GetValue());
            // The dialog's OnOK sets the negation to 0, since its operators include "not equal"
            // themselves; a test confirmed here is stored without a negation.
            dialog.negation = test.GetNegation();
            dialog.op = test.GetOperator();
            if (dialog.DoModal() == IDOK) {
                (void)test.SetNotAndOperator(NotAndOperator(dialog.negation, dialog.op));
                test.SetValue(Narrow(dialog.date).c_str());
            }
            return true;
        }
        default:
            return false;
    }
}

void EditAction(Action& action, const LinkEditorContext& context) {
    switch (action.GetKind()) {
        case kActionFileInto:
        case kActionFileIntoCopy: {
            // An empty path stands for a failed picker as well as a cancelled one; the old target
            // stays in both cases.
            const std::u16string path = PickFolderPath(context.application, context.store);
            if (!path.empty()) {
                action.SetTarget(Narrow(path).c_str());
            }
            return;
        }
        case kActionRedirect: {
            CLinkActionRedirectDlg dialog;
            dialog.address = Wide(action.GetTarget());
            dialog.copy = action.GetCopy();
            if (dialog.DoModal() == IDOK) {
                action.SetTarget(Narrow(dialog.address).c_str());
                action.SetCopy(dialog.copy);
            }
            return;
        }
        case kActionForward: {
            CLinkActionForwardDlg dialog;
            dialog.address = Wide(action.GetTarget());
            // The dialog asks the opposite of what the action stores: attachment true is shown as
            // inline false and turned round again after OK. The two conversions have to change
            // together.
            dialog.inlineForm = !action.GetAttachment();
            dialog.text = Wide(action.GetText());
            if (dialog.DoModal() == IDOK) {
                action.SetTarget(Narrow(dialog.address).c_str());
                action.SetText(Narrow(dialog.text).c_str());
                action.SetAttachment(!dialog.inlineForm);
            }
            return;
        }
        case kActionVacation: {
            CLinkActionVacantionDlg dialog;
            dialog.subject = Wide(action.GetSubject());
            dialog.text = Wide(action.GetText());
            // The dialog hands back the count as typed, which may be 0, negative or as large as
            // 1,000,000; the limits are applied by SetDays, not by the dialog.
            dialog.days = action.GetDays();
            if (dialog.DoModal() == IDOK) {
                action.SetSubject(Narrow(dialog.subject).c_str());
                action.SetText(Narrow(dialog.text).c_str());
                (void)action.SetDays(dialog.days);  // kept within 1 to 70 days
            }
            return;
        }
        case kActionTagSubject: {
            CLinkActionTagSubjectDlg dialog;
            dialog.text = Wide(action.GetSubject());
            dialog.before = action.GetBefore();
            if (dialog.DoModal() == IDOK) {
                action.SetSubject(Narrow(dialog.text).c_str());
                action.SetBefore(dialog.before);
            }
            return;
        }
        case kActionMarkMessage: {
            CLinkActionMarkDlg dialog;
            dialog.state = action.GetMarkState();
            if (dialog.DoModal() == IDOK) {
                (void)action.SetMarkState(dialog.state);
            }
            return;
        }
        default:
            return;  // nothing of it to edit
    }
}

}  // namespace

DescriptionLinkTarget ReadDescriptionLink(int row, std::u16string_view id) {
    // The kind stays kNone until the id has been accepted, so the returns for a bad id need no
    // clean-up.
    DescriptionLinkTarget target;
    if (row <= 0 || id.empty()) {
        return target;
    }
    const char16_t first = id.front();
    if (first == u'1' || first == u'2' || first == u'3') {
        target.kind = DescriptionLinkTarget::Kind::kTest;
        // Row 3 means shown test 2. This position counts single tests only, so it must go through
        // ShownTest and not straight to Filter::Test.
        target.index = row - 1;
        target.link = first;
        return target;
    }
    if (first != u'4' && first != u'5') {
        return target;
    }
    // Every digit after the first character: an action numbered 10 or more is not action 1.
    std::int64_t number = 0;
    // For "412" the number goes from 1 to 12, and for "4" alone the loop does not run and it stays
    // 0. At most nine digits are taken, because 999999999 still fits the 32-bit index.
    for (std::size_t at = 1; at < id.size(); ++at) {
        if (id[at] < u'0' || id[at] > u'9' || at > 9) {
            return target;
        }
        number = number * 10 + (id[at] - u'0');
    }
    target.kind = DescriptionLinkTarget::Kind::kAction;
    target.index = static_cast<std::int32_t>(number);
    target.link = first;
    return target;
}

bool EditDescriptionLink(int row, const LinkBox& link, Filter* filter, const LinkEditorContext& context) {
    const DescriptionLinkTarget target = ReadDescriptionLink(row, link.id);
    if (filter == nullptr || target.kind == DescriptionLinkTarget::Kind::kNone) {
        return false;
    }
    if (target.kind == DescriptionLinkTarget::Kind::kTest) {
        Expression* test = ShownTest(*filter, target.index);
        return test != nullptr && EditTest(*test, target.link, context);
    }
    // An action's number is its position in the filter itself, with nothing skipped. It comes from
    // the link's text, so it is checked against the present count before the lookup.
    if (target.index < 0 || target.index >= filter->ActionCount()) {
        return false;
    }
    Action* action = filter->ActionAt(target.index);
    if (action == nullptr) {
        return false;
    }
    EditAction(*action, context);
    return true;
}

}  // namespace sorvan
