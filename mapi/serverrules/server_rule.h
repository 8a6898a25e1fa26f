// The rules editor's model: a filter shown as a rule, a list of conditions and a list of actions
// whose values are parameters (lists of display texts). Conversions from and to the filter model,
// the description texts the editor shows, and the check of typed address lists.
//
// Texts are UTF-16; the filter model's are UTF-8. A rule whose filter the editor cannot show
// faithfully is locked: the editor never converts it back but writes its loaded filter again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/filters/filter.h"

namespace sorvan {

// The model's language texts: a parameter's display text is kTextParameterBase + its code.
enum ServerRuleText : std::uint32_t {
    kTextParameterBase = 4002,
    kTextMessageParameter = 4005,
    kTextAddressRepeated = 15116,  // "%s": the address
    kTextAddressInvalid = 15117,   // "%s": the address
    kTextRulesCaption = 15115,
};

// Parameter codes.
enum ParameterCode : std::int32_t {
    kParamValue = 0,
    kParamFolder = 1,
    kParamAddress = 2,
    kParamMessage = 3,
    kParamTagAfter = 7,
    kParamTagBefore = 8,
    kParamFirstOperator = 9,
    kParamLastOperator = 24,
    kParamVacationSubject = 25,
    kParamHeaderName = 32,
};

// The language text of a parameter code (empty when the table has none).
std::u16string ParameterText(std::int32_t code);

class Parameter {
public:
    // Text 0 is the code's display text.
    Parameter(std::int32_t code, bool given);
    // Code 0 with `text` as text 0.
    explicit Parameter(std::u16string text);

    // Empty when `i` is out of range.
    std::u16string Text(std::size_t i) const;
    // Replaces text `i`, or appends it when `i` equals the count; ignored beyond.
    void SetText(std::size_t i, std::u16string text);
    std::size_t TextCount() const { return texts_.size(); }
    std::int32_t Code() const { return code_; }
    // Text 0 becomes the code's display text.
    void SetCode(std::int32_t code);
    bool IsGiven() const { return given_; }
    void SetGiven(bool given) { given_ = given; }

private:
    std::vector<std::u16string> texts_;
    std::int32_t code_ = 0;
    bool given_ = false;
};

// A condition (type = field number) or an action (type = action kind) with its parameters.
class RuleItem {
public:
    RuleItem(const RuleItem& other);
    RuleItem& operator=(const RuleItem&) = delete;

    std::int32_t Type() const { return type_; }
    bool IsIncomplete() const { return incomplete_; }
    std::size_t ParameterCount() const { return parameters_.size(); }
    // Null when `i` is out of range.
    Parameter* ParameterAt(std::size_t i) const;
    // Replaces parameter `i` (ignored when out of range).
    void ReplaceParameter(std::size_t i, std::unique_ptr<Parameter> parameter);
    void SetParameterText(std::size_t i, std::size_t j, std::u16string text);
    void SetParameterCode(std::size_t i, std::int32_t code);
    // Empty when either index is out of range.
    std::u16string ParameterTextAt(std::size_t i, std::size_t j) const;

protected:
    explicit RuleItem(std::int32_t type) : type_(type) {}
    void Add(std::int32_t code, bool given) {
        parameters_.push_back(std::make_unique<Parameter>(code, given));
    }

    std::int32_t type_;
    std::vector<std::unique_ptr<Parameter>> parameters_;
    bool incomplete_ = false;
};

class RuleCondition : public RuleItem {
public:
    // The type's default parameters; a type the editor cannot show is incomplete.
    explicit RuleCondition(std::int32_t type);
    // The sentence shown for the condition; with `links` every parameter text in "<" ">".
    std::u16string Describe(bool links) const;
};

class RuleAction : public RuleItem {
public:
    explicit RuleAction(std::int32_t kind);
    std::u16string Describe(bool links) const;
};

class ServerRule {
public:
    ServerRule(std::u16string name, std::u16string number, bool enabled, std::int32_t mode);
    ServerRule(const ServerRule& other);
    ServerRule& operator=(const ServerRule&) = delete;

    std::size_t ConditionCount() const { return conditions_.size(); }
    std::size_t ActionCount() const { return actions_.size(); }
    RuleCondition* Condition(std::size_t i) const {
        return i < conditions_.size() ? conditions_[i].get() : nullptr;
    }
    RuleAction* Action(std::size_t i) const { return i < actions_.size() ? actions_[i].get() : nullptr; }
    void AppendCondition(std::unique_ptr<RuleCondition> condition) {
        conditions_.push_back(std::move(condition));
    }
    void AppendAction(std::unique_ptr<RuleAction> action) { actions_.push_back(std::move(action)); }
    void RemoveCondition(std::size_t i);
    void RemoveAction(std::size_t i);

    const std::u16string& Name() const { return name_; }
    void SetName(std::u16string name) { name_ = std::move(name); }
    const std::u16string& Number() const { return number_; }
    void SetNumber(std::u16string number) { number_ = std::move(number); }
    bool IsEnabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    std::int32_t Mode() const { return mode_; }
    void SetMode(std::int32_t mode) { mode_ = mode; }
    bool IsLocked() const { return locked_; }
    void SetLocked(bool locked) { locked_ = locked; }
    std::int32_t FilterId() const { return filterId_; }
    void SetFilterId(std::int32_t id) { filterId_ = id; }
    // Set when the editor changed the rule's conditions, actions or name in this session; a rule
    // from a loaded filter without it is saved as a copy of that filter.
    bool IsEdited() const { return edited_; }
    void SetEdited(bool edited) { edited_ = edited; }

private:
    std::vector<std::unique_ptr<RuleCondition>> conditions_;
    std::vector<std::unique_ptr<RuleAction>> actions_;
    std::u16string name_;
    std::u16string number_;
    bool enabled_;
    std::int32_t mode_;
    bool locked_ = false;
    std::int32_t filterId_ = 0;
    bool edited_ = false;
};

// The operator code a (negation, operator) pair is shown as, 0 when none; `exact` tells whether
// the code converts back to the same pair.
std::int32_t OperatorCode(std::int32_t negation, std::int32_t op, bool* exact);
// The (negation, operator) pair of an operator code, as the filter model packs it.
std::int64_t OperatorPair(std::int32_t code);

// A new rule showing `filter`; locked for names the server's own filters use, group tests, and
// tests or actions the editor cannot show faithfully.
std::unique_ptr<ServerRule> RuleFromFilter(const WMFilters::Filter& filter);
// Fills `filter` (mode, enabled flag, name, then the tests and actions) from `rule`; 0, or -1
// when the filter refused a test or an action (it then lacks them).
int RuleToFilter(const ServerRule& rule, WMFilters::Filter& filter);

// Splits `text` at ";" and spaces and appends each valid address not yet in `list`. Fails at the
// first invalid or repeated one, with its message box when `showMessages` is set.
bool CheckAddressList(std::u16string_view text, std::vector<std::u16string>& list, bool showMessages);

}  // namespace sorvan
