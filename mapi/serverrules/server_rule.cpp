/*
 * Converts mail filters into editable rules and back, and produces the sentences that describe
 * them. RuleFromFilter builds each condition or action with its type's default parameters, then
 * overwrites them with the filter's values; RuleToFilter reads the same positions back. Parameter
 * positions are thus a contract between the constructors, the Describe methods and both
 * conversions, and a change in one has to be carried to the others. What cannot be shown exactly
 * locks the rule, and the saving code then copies the loaded filter instead of converting.
 */
#include "mapi/serverrules/server_rule.h"

#include <string>

#include "lib/filters/filter_set.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

namespace wm = WMFilters;

std::u16string Wide(const char* text) {
    return text != nullptr ? win32::Utf8ToUtf16(text) : std::u16string();
}

std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// True for the fields whose parameter 0 is the operator and parameter 1 the value. The list has to
// match the constructor cases that add just those two; a custom header has its name in front.
bool IsOperatorType(std::int32_t type) {
    switch (type) {
        case wm::kFieldSubject:
        case wm::kFieldTo:
        case wm::kFieldCc:
        case wm::kFieldToOrCc:
        case wm::kFieldFrom:
        case wm::kFieldBody:
        case wm::kFieldSize:
        case wm::kFieldDate:
            return true;
        default:
            return false;
    }
}

// The templates of the condition sentences by field, 0 for none.
std::uint32_t ConditionTemplate(std::int32_t type) {
    switch (type) {
        case 1:
            return 4027;
        case 2:
            return 4028;
        case 3:
            return 4029;
        case 5:
            return 4030;
        case 6:
            return 4031;
        case 7:
            return 4043;
        case 8:
            return 4033;
        case 9:
            return 4032;
        default:
            return 0;
    }
}

std::uint32_t ActionTemplate(std::int32_t kind) {
    switch (kind) {
        case 1:
            return 4035;
        case 2:
            return 4036;
        case 3:
            return 4037;
        case 4:
            return 4038;
        case 5:
            return 4039;
        case 6:
            return 4040;
        case 9:
            return 4041;
        case 10:
            return 4042;
        default:
            return 0;
    }
}

// The space is added only after earlier text, so a sentence without a template has no leading
// space. "Move to" and "Inbox" with links give "Move to <Inbox>".
void AppendPart(std::u16string& out, const std::u16string& text, bool links) {
    if (!out.empty()) {
        out += u' ';
    }
    if (links) {
        out += u'<';
        out += text;
        out += u'>';
    } else {
        out += text;
    }
}

// Parameters follow the template text in index order; nothing is substituted inside it. Only text
// 0 of each is shown, so a message body or day count at a higher index stays out of the sentence.
std::u16string Sentence(std::uint32_t templateId, const RuleItem& item, std::size_t parameters, bool links) {
    std::u16string out = templateId != 0 ? DialogText(templateId) : std::u16string();
    for (std::size_t i = 0; i < parameters; ++i) {
        AppendPart(out, item.ParameterTextAt(i, 0), links);
    }
    return out;
}

struct PairCode {
    std::int32_t negation;
    std::int32_t op;
    std::int32_t code;
};

// The pairs the editor shows: each one's code converts back to the same pair. Every other pair
// (a negated over, under, lt or gt, le, ge, no operator) has no faithful code.
constexpr PairCode kPairCodes[] = {
    {0, 1, 9},  {1, 1, 10}, {0, 2, 11}, {1, 2, 12}, {0, 3, 13},  {1, 3, 14},
    {0, 4, 15}, {1, 4, 16}, {0, 5, 17}, {1, 5, 18}, {0, 6, 19},  {0, 7, 20},
    {0, 8, 21}, {1, 9, 21}, {0, 9, 22}, {1, 8, 22}, {0, 10, 23}, {0, 11, 24},
};

}  // namespace

// Adds the code to a base text id: code 9 reads text 4002 + 9 = 4011. Codes are therefore tied to
// the order of the language table.
std::u16string ParameterText(std::int32_t code) {
    return DialogText(kTextParameterBase + static_cast<std::uint32_t>(code));
}

Parameter::Parameter(std::int32_t code, bool given) : code_(code), given_(given) {
    texts_.push_back(ParameterText(code));
}

Parameter::Parameter(std::u16string text) {
    texts_.push_back(std::move(text));
}

std::u16string Parameter::Text(std::size_t i) const {
    return i < texts_.size() ? texts_[i] : std::u16string();
}

// Appending only at the exact end keeps the texts free of gaps, so callers fill them in rising
// order: with one text present, setting index 2 does nothing until index 1 exists.
void Parameter::SetText(std::size_t i, std::u16string text) {
    if (i < texts_.size()) {
        texts_[i] = std::move(text);
    } else if (i == texts_.size()) {
        texts_.push_back(std::move(text));
    }
}

// Code and text 0 change together, so the sentence shown and the code saved agree. Texts at higher
// indexes stay.
void Parameter::SetCode(std::int32_t code) {
    code_ = code;
    SetText(0, ParameterText(code));
}

// Copies each parameter into a new object, so edits to a copy do not reach the original. Copies of
// RuleCondition and RuleAction go through here.
RuleItem::RuleItem(const RuleItem& other) : type_(other.type_), incomplete_(other.incomplete_) {
    for (const auto& parameter : other.parameters_) {
        parameters_.push_back(std::make_unique<Parameter>(*parameter));
    }
}

Parameter* RuleItem::ParameterAt(std::size_t i) const {
    return i < parameters_.size() ? parameters_[i].get() : nullptr;
}

void RuleItem::ReplaceParameter(std::size_t i, std::unique_ptr<Parameter> parameter) {
    if (i < parameters_.size() && parameter != nullptr) {
        parameters_[i] = std::move(parameter);
    }
}

void RuleItem::SetParameterText(std::size_t i, std::size_t j, std::u16string text) {
    if (Parameter* parameter = ParameterAt(i)) {
        parameter->SetText(j, std::move(text));
    }
}

void RuleItem::SetParameterCode(std::size_t i, std::int32_t code) {
    if (Parameter* parameter = ParameterAt(i)) {
        parameter->SetCode(code);
    }
}

std::u16string RuleItem::ParameterTextAt(std::size_t i, std::size_t j) const {
    const Parameter* parameter = ParameterAt(i);
    return parameter != nullptr ? parameter->Text(j) : std::u16string();
}

// Sets up the layout that Describe and both conversions index by number: operator, then value,
// with the name in front for a custom header. Operators start as given because they have a
// default, while value and name do not. By OperatorPair, code 9 is plain operator 1, 19 is
// operator 6 and 21 is operator 8.
RuleCondition::RuleCondition(std::int32_t type) : RuleItem(type) {
    switch (type) {
        case wm::kFieldSubject:
        case wm::kFieldTo:
        case wm::kFieldCc:
        case wm::kFieldToOrCc:
        case wm::kFieldFrom:
        case wm::kFieldBody:
            Add(9, true);
            Add(kParamValue, false);
            break;
        case wm::kFieldSize:
            Add(19, true);
            Add(kParamValue, false);
            break;
        case wm::kFieldDate:
            Add(21, true);
            Add(kParamValue, false);
            break;
        case wm::kFieldCustomHeader:
            Add(kParamHeaderName, false);
            Add(9, true);
            Add(kParamValue, false);
            break;
        default:
            incomplete_ = true;
    }
}

std::u16string RuleCondition::Describe(bool links) const {
    if (IsOperatorType(type_)) {
        return Sentence(ConditionTemplate(type_), *this, 2, links);
    }
    if (type_ == wm::kFieldCustomHeader) {
        return Sentence(0, *this, 3, links);
    }
    return {};
}

RuleAction::RuleAction(std::int32_t kind) : RuleItem(kind) {
    switch (kind) {
        case wm::kActionFileInto:
        case wm::kActionFileIntoCopy:
            Add(kParamFolder, false);
            break;
        case wm::kActionTrash:
        case wm::kActionDiscard:
            break;
        case wm::kActionRedirect:
            Add(kParamAddress, false);
            break;
        case wm::kActionForward:
            Add(kParamAddress, false);
            Add(kParamMessage, false);
            // Parameter 1 holds three texts: the label, the message text and the attachment
            // choice. Index 1 must be set before index 2, since SetText ignores an index past the
            // end.
            SetParameterText(1, 1, u"");
            SetParameterText(1, 2, u"NO");
            break;
        case wm::kActionVacation:
            Add(kParamVacationSubject, false);
            Add(kParamMessage, false);
            // Same layout, with the day count at index 2. A fourth text, the address list, exists
            // only once something sets it, so RuleToFilter checks TextCount first.
            SetParameterText(1, 1, u"");
            SetParameterText(1, 2, u"7");
            break;
        case wm::kActionTagSubject:
            Add(kParamTagAfter, true);
            Add(kParamValue, false);
            break;
        default:
            // Marks a kind without a case, which has no parameters; RuleFromFilter locks a rule
            // that contains one.
            incomplete_ = true;
    }
}

std::u16string RuleAction::Describe(bool links) const {
    switch (type_) {
        case 1:
        case 2:
        case 4:
            return Sentence(ActionTemplate(type_), *this, 1, links);
        case 5:
        case 6:
        case 10:
            return Sentence(ActionTemplate(type_), *this, 2, links);
        case 3:
        case 9:
            return Sentence(ActionTemplate(type_), *this, 0, links);
        default:
            return {};
    }
}

ServerRule::ServerRule(std::u16string name, std::u16string number, bool enabled, std::int32_t mode)
    : name_(std::move(name)), number_(std::move(number)), enabled_(enabled), mode_(mode) {}

// Conditions and actions are cloned, so the copy can be edited apart from the original. The filter
// id, lock and edited flag go along, so BuildSavedSet treats a copy the same way as its original.
ServerRule::ServerRule(const ServerRule& other)
    : name_(other.name_),
      number_(other.number_),
      enabled_(other.enabled_),
      mode_(other.mode_),
      locked_(other.locked_),
      filterId_(other.filterId_),
      edited_(other.edited_) {
    for (const auto& condition : other.conditions_) {
        conditions_.push_back(std::make_unique<RuleCondition>(*condition));
    }
    for (const auto& action : other.actions_) {
        actions_.push_back(std::make_unique<RuleAction>(*action));
    }
}

void ServerRule::RemoveCondition(std::size_t i) {
    if (i < conditions_.size()) {
        conditions_.erase(conditions_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void ServerRule::RemoveAction(std::size_t i) {
    if (i < actions_.size()) {
        actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Any nonzero negation counts as 1. Pair (1, 2) gives 12 and sets `exact`; an unlisted pair, such
// as a negated operator 6, gives 0 and clears it. Code 0 is also kParamValue, so `exact` is the
// result to test.
std::int32_t OperatorCode(std::int32_t negation, std::int32_t op, bool* exact) {
    for (const PairCode& entry : kPairCodes) {
        if (entry.negation == (negation != 0 ? 1 : 0) && entry.op == op) {
            *exact = true;
            return entry.code;
        }
    }
    *exact = false;
    return 0;
}

std::int64_t OperatorPair(std::int32_t code) {
    // A code that is no operator, such as the 0 of an unlisted pair, packs negation 0 and operator
    // 0.
    if (code < kParamFirstOperator || code > kParamLastOperator) {
        return wm::NotAndOperator(0, 0);
    }
    // Codes 9 to 18 alternate plain and negated over operators 1 to 5; 19 to 24 are operators 6
    // to 11 unnegated.
    if (code <= 18) {
        // Code 12 is 3 past the first: 3 % 2 = 1 negates and 3 / 2 + 1 = 2 is the operator. Code
        // 18 gives negated operator 5, and the line below continues with 19 - 13 = 6.
        return wm::NotAndOperator((code - 9) % 2, (code - 9) / 2 + 1);
    }
    return wm::NotAndOperator(0, code - 13);
}

namespace {

std::unique_ptr<RuleCondition> ConditionFromTest(const wm::Expression& test) {
    auto condition = std::make_unique<RuleCondition>(test.GetField());
    if (condition->IsIncomplete()) {
        return condition;
    }
    bool exact = false;
    const std::int32_t code = OperatorCode(test.GetNegation(), test.GetOperator(), &exact);
    // For a pair without a code this holds code 0. The condition is still built with its value,
    // and RuleFromFilter locks the rule.
    auto operatorParameter = std::make_unique<Parameter>(code, true);
    auto value = std::make_unique<Parameter>(kParamValue, true);
    value->SetText(0, Wide(test.GetValue()));
    if (test.GetField() == wm::kFieldCustomHeader) {
        auto header = std::make_unique<Parameter>(kParamHeaderName, true);
        header->SetText(0, Wide(test.GetHeaderName()));
        condition->ReplaceParameter(0, std::move(header));
        condition->ReplaceParameter(1, std::move(operatorParameter));
        condition->ReplaceParameter(2, std::move(value));
    } else {
        condition->ReplaceParameter(0, std::move(operatorParameter));
        condition->ReplaceParameter(1, std::move(value));
    }
    return condition;
}

std::unique_ptr<RuleAction> RuleActionFrom(const wm::Action& action) {
    auto result = std::make_unique<RuleAction>(action.GetKind());
    const auto give = [&result](std::size_t i) {
        if (Parameter* parameter = result->ParameterAt(i)) {
            parameter->SetGiven(true);
        }
    };
    switch (action.GetKind()) {
        case wm::kActionFileInto:
        case wm::kActionFileIntoCopy:
        case wm::kActionRedirect:
            result->SetParameterText(0, 0, Wide(action.GetTarget()));
            give(0);
            break;
        case wm::kActionForward:
            result->SetParameterText(0, 0, Wide(action.GetTarget()));
            result->SetParameterText(1, 0, DialogText(kTextMessageParameter));
            result->SetParameterText(1, 1, Wide(action.GetText()));
            result->SetParameterText(1, 2, action.GetAttachment() ? u"YES" : u"NO");
            give(0);
            give(1);
            break;
        case wm::kActionVacation: {
            result->SetParameterText(0, 0, Wide(action.GetSubject()));
            result->SetParameterText(1, 0, DialogText(kTextMessageParameter));
            result->SetParameterText(1, 1, Wide(action.GetText()));
            result->SetParameterText(1, 2, win32::Utf8ToUtf16(std::to_string(action.GetDays())));
            std::u16string addresses;
            // Each address is followed by ";", so two give "a;b;". CheckAddressList skips
            // separators, so the last one adds no empty entry on the way back.
            for (std::int32_t i = 0; i < action.AddressCount(); ++i) {
                addresses += Wide(action.Address(i));
                addresses += u';';
            }
            // The constructor has filled indexes 0 to 2, so this appends. Without addresses in the
            // filter the text is present but empty.
            result->SetParameterText(1, 3, std::move(addresses));
            give(0);
            give(1);
            break;
        }
        case wm::kActionTagSubject:
            // The code is what RuleToFilter reads and text 0 is what Describe shows;
            // SetParameterCode changes both.
            result->SetParameterCode(0, action.GetBefore() ? kParamTagBefore : kParamTagAfter);
            result->SetParameterText(1, 0, Wide(action.GetSubject()));
            give(0);
            give(1);
            break;
        default:
            break;
    }
    return result;
}

// The prefixes are matched with case, and a match locks the rule even if everything in it could be
// shown.
bool IsServerName(const std::u16string& name) {
    return name.starts_with(u"WM_") || name.starts_with(u"ASYNC_WM");
}

// Takes an optional sign and stops at the first character that is not a digit: "12 days" gives 12,
// "-3" gives -3 and an empty text gives 0.
std::int32_t DaysOf(const std::u16string& text) {
    // The integer value of the leading digits, as the edit control hands them over.
    std::int64_t days = 0;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        days = days * 10 + (text[i] - u'0');
        // The cap applies after each digit, so `days` stays at or below ten times INT32_MAX plus 9
        // and cannot overflow 64 bits. The capped value also fits 32 bits when negated.
        if (days > INT32_MAX) {
            days = INT32_MAX;
        }
    }
    return static_cast<std::int32_t>(negative ? -days : days);
}

}  // namespace

std::unique_ptr<ServerRule> RuleFromFilter(const wm::Filter& filter) {
    // A mode of 0 is taken as any-of, so converting an edited rule writes that mode instead of 0.
    // The number stays empty until LoadRules sets it.
    auto rule = std::make_unique<ServerRule>(Wide(filter.GetName()), std::u16string(), filter.IsEnabled(),
                                             filter.GetMode() == 0 ? wm::kModeAnyOf : filter.GetMode());
    rule->SetFilterId(filter.GetId());
    if (IsServerName(rule->Name())) {
        rule->SetLocked(true);
    }
    for (std::int32_t i = 0; i < filter.TestCount(); ++i) {
        // Only plain expressions become conditions. Any other test is left out of the model, so
        // the rule can show fewer conditions than the filter has tests; the lock keeps a save from
        // writing it back in that form.
        const auto* test = dynamic_cast<const wm::Expression*>(filter.Test(i));
        if (test == nullptr) {
            // A group has no condition of its own.
            rule->SetLocked(true);
            continue;
        }
        auto condition = ConditionFromTest(*test);
        bool exact = false;
        // ConditionFromTest returns just the condition, so the pair is looked up again to learn
        // whether its code is exact.
        OperatorCode(test->GetNegation(), test->GetOperator(), &exact);
        if (condition->IsIncomplete() || !exact) {
            rule->SetLocked(true);
        }
        rule->AppendCondition(std::move(condition));
    }
    for (std::int32_t i = 0; i < filter.ActionCount(); ++i) {
        auto action = RuleActionFrom(*filter.ActionAt(i));
        if (action->IsIncomplete()) {
            rule->SetLocked(true);
        }
        rule->AppendAction(std::move(action));
    }
    return rule;
}

// Tests and actions are added to what `filter` holds, so BuildSavedSet passes a new one. A refused
// item does not end the loops: later ones are still tried, and -1 comes back at the end.
int RuleToFilter(const ServerRule& rule, wm::Filter& filter) {
    filter.SetMode(rule.Mode());
    filter.SetEnabled(rule.IsEnabled());
    filter.SetName(Narrow(rule.Name()).c_str());
    // A test or an action the filter refuses would be left out without a word, and the rule
    // saved would do other than what the editor showed: the conversion fails instead.
    int result = 0;
    const auto added = [&result](int outcome) {
        if (outcome != 0) {
            result = -1;
        }
    };
    for (std::size_t i = 0; i < rule.ConditionCount(); ++i) {
        const RuleCondition& condition = *rule.Condition(i);
        const std::int32_t type = condition.Type();
        // Handled apart because the name takes place 0 and moves the operator to 1 and the value
        // to 2.
        if (type == wm::kFieldCustomHeader) {
            added(filter.AddHeaderCondition(Narrow(condition.ParameterTextAt(0, 0)).c_str(),
                                            OperatorPair(condition.ParameterAt(1)->Code()),
                                            Narrow(condition.ParameterTextAt(2, 0)).c_str()));
        } else if (type == 1 || (type >= 7 && type <= 12) || type == 2 || type == 3 || type == 5 ||
                   type == 6) {
            const Parameter* op = condition.ParameterAt(0);
            if (op == nullptr) {
                continue;
            }
            // Types 1 and 7 to 12 use the header directive; 2, 3, 5 and 6, the others this branch
            // admits, use the address directive.
            const std::int32_t directive =
                type == 1 || type >= 7 ? wm::kDirectiveHeader : wm::kDirectiveAddress;
            added(filter.AddCondition(type, directive, OperatorPair(op->Code()),
                                      Narrow(condition.ParameterTextAt(1, 0)).c_str()));
        }
    }
    for (std::size_t i = 0; i < rule.ActionCount(); ++i) {
        const RuleAction& action = *rule.Action(i);
        switch (action.Type()) {
            case wm::kActionFileInto:
            case wm::kActionFileIntoCopy:
                added(filter.AddAction(action.Type(), Narrow(action.ParameterTextAt(0, 0)).c_str(), false));
                break;
            case wm::kActionTrash:
            case wm::kActionDiscard:
                added(filter.AddAction(action.Type(), nullptr, false));
                break;
            case wm::kActionRedirect:
                added(filter.AddRedirectAction(Narrow(action.ParameterTextAt(0, 0)).c_str()));
                break;
            case wm::kActionForward:
                added(filter.AddForwardAction(Narrow(action.ParameterTextAt(0, 0)).c_str(),
                                              Narrow(action.ParameterTextAt(1, 1)).c_str(),
                                              action.ParameterTextAt(1, 2) == u"YES"));
                break;
            case wm::kActionVacation: {
                // The count before the call shows whether an action was really added. Only then is
                // the last action the new one, to which the addresses below belong.
                const std::int32_t before = filter.ActionCount();
                added(filter.AddVacationAction(DaysOf(action.ParameterTextAt(1, 2)),
                                               Narrow(action.ParameterTextAt(0, 0)).c_str(),
                                               Narrow(action.ParameterTextAt(1, 1)).c_str()));
                const Parameter* message = action.ParameterAt(1);
                if (filter.ActionCount() > before && message != nullptr && message->TextCount() > 3) {
                    std::vector<std::u16string> addresses;
                    if (CheckAddressList(message->Text(3), addresses, false)) {
                        wm::Action* added = filter.ActionAt(filter.ActionCount() - 1);
                        for (const auto& address : addresses) {
                            added->AddAddress(Narrow(address).c_str());
                        }
                    }
                }
                break;
            }
            case wm::kActionTagSubject:
                added(filter.AddTagSubjectAction(action.ParameterAt(0)->Code() == kParamTagBefore,
                                                 Narrow(action.ParameterTextAt(1, 0)).c_str()));
                break;
            default:
                break;
        }
    }
    return result;
}

// Tokens are appended as they pass, so after a failure `list` still holds those before the bad
// one. An empty text, or one of separators only, succeeds and adds nothing.
bool CheckAddressList(std::u16string_view text, std::vector<std::u16string>& list, bool showMessages) {
    // Returns false with or without a message box, so the checks below can return its result
    // directly. The address replaces the first "%s" of the text.
    const auto fail = [showMessages](std::uint32_t message, const std::u16string& address) {
        if (showMessages) {
            std::u16string shown = DialogText(message);
            if (const auto at = shown.find(u"%s"); at != std::u16string::npos) {
                shown.replace(at, 2, address);
            }
            const std::u16string caption = DialogText(kTextRulesCaption);
            MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(shown.c_str()),
                        reinterpret_cast<LPCWSTR>(caption.c_str()), MB_OK | MB_ICONERROR);
        }
        return false;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs of separators count as one: "a; b;" gives "a" and "b", and the trailing ";" leads
        // to the break below instead of an empty token.
        while (at < text.size() && (text[at] == u';' || text[at] == u' ')) {
            ++at;
        }
        if (at == text.size()) {
            break;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != u';' && text[end] != u' ') {
            ++end;
        }
        const std::u16string token(text.substr(at, end - at));
        at = end;
        if (!wm::IsBlacklistAddress(Narrow(token).c_str())) {
            return fail(kTextAddressInvalid, token);
        }
        // The comparison is exact, so case matters. It covers entries the caller already had in
        // `list` as well as earlier tokens of this text.
        for (const auto& listed : list) {
            if (listed == token) {
                return fail(kTextAddressRepeated, token);
            }
        }
        list.push_back(token);
    }
    return true;
}

}  // namespace sorvan
