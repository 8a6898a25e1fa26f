/*
 * Keeps a property's values as an owned linked chain with a tail pointer, and its parameters as
 * lists in a map ordered by kind. AddValue is the gate for values: it refuses, validates and cuts,
 * marks the type, and only then links the value, so ownership moves at the very end. The two
 * halves meet in the VALUE parameter, which CheckValueType reads and AddValue can rewrite.
 * Whenever first_ is set, last_ must point at the end of its chain, and both are null when there
 * are no values.
 */
#include "lib/calendar/property.h"

#include <new>

#include "lib/base/core/log_hook.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Needs a non-null value, and follows its links to the one without a successor.
Value* LastOf(Value* value) {
    while (value->GetNext() != nullptr) {
        value = value->GetNext();
    }
    return value;
}

void CutText(Value* value, std::size_t limit, int kind) {
    StrValue* text = AsStrValue(value);
    // Values that are not text are left as they are, so this can be run over a chain of any kind.
    if (text == nullptr || text->GetString().size() <= limit) {
        return;
    }
    // The cut may fall below the limit to keep a character whole: 2046 one-byte characters
    // followed by a three-byte one, with a limit of 2048, are cut to 2046.
    const std::size_t cut = CutAtCodePoint(text->GetString(), limit);
    if (kind == kPropertyDescription) {
        LogWarning("CALENDAR: DESCRIPTION of %zu bytes cut to %zu", text->GetString().size(), cut);
    }
    text->Assign(text->GetString().substr(0, cut));
}

}  // namespace

Property::Property(int kind, Value* value, int flags) : kind_(static_cast<std::uint8_t>(kind)) {
    // No parameters exist yet, so with kValidateValue only the property's default type can pass: a
    // DATE for DTSTART is refused here, since no VALUE parameter declares it.
    if (value != nullptr && !AddValue(value, flags)) {
        std::unique_ptr<Value> refused(value);
    }
}

Property::Property(const Property& other) : Obj(other), kind_(other.kind_) {
    for (const auto& [kind, list] : other.parameters_) {
        // The list is created in the new map before its clones are made; if one fails, the
        // exception lets the members free what was copied so far.
        ParameterList& copies = parameters_[kind];
        for (const auto& parameter : list) {
            std::unique_ptr<Parameter> clone(parameter->Clone());
            if (clone == nullptr) {
                throw std::bad_alloc();
            }
            copies.push_back(std::move(clone));
        }
    }
    if (other.first_ != nullptr) {
        // The clone's own tail is stored in last_, so later values are appended to the copy and
        // not to the source's chain.
        first_.reset(other.first_->CloneChain(&last_));
        if (first_ == nullptr) {
            throw std::bad_alloc();
        }
    }
}

Property::~Property() = default;

int Property::GetType() const {
    return kind_;
}

void Property::PrintTo(std::string* out) const {
    out->append("---Property: type=" + std::to_string(kind_) + "\n");
    out->append("      Value: ");
    for (const Value* value = first_.get(); value != nullptr; value = value->GetNext()) {
        value->PrintTo(out);
        // The comma follows every value, the last one too, so two values print as "a,b,".
        out->append(",");
    }
    out->append("\n");
    for (const auto& [kind, list] : parameters_) {
        for (const auto& parameter : list) {
            parameter->PrintTo(out);
            out->append("\n");
        }
    }
}

const char* Property::GetName() const {
    return PropertyName(kind_);
}

Property* Property::Clone() const {
    return OrNull([this] { return new Property(*this); });
}

bool Property::Holds(const Value* value) const {
    for (const Value* held = first_.get(); held != nullptr; held = held->GetNext()) {
        if (held == value) {
            return true;
        }
    }
    return false;
}

int Property::CountValues() const {
    int count = 0;
    for (const Value* value = first_.get(); value != nullptr; value = value->GetNext()) {
        ++count;
    }
    return count;
}

bool Property::AddValue(Value* value, int flags) {
    // These refusals come before anything is changed. The Holds test matters for single-valued
    // properties too: resetting first_ to the value it already holds would delete that value and
    // keep a dangling pointer.
    if (value == nullptr || (!IsMultiValued() && value->GetNext() != nullptr) || Holds(value)) {
        return false;
    }
    const bool validate = (flags & kValidateValue) != 0;
    if (validate) {
        // The whole chain is checked before any text is cut, so a value of the wrong type at the
        // end does not leave earlier texts shortened.
        for (const Value* each = value; each != nullptr; each = each->GetNext()) {
            if (!CheckValueType(each)) {
                return false;
            }
        }
        const std::size_t limit = kind_ == kPropertySummary       ? kMaxSummaryText
                                  : kind_ == kPropertyDescription ? kMaxDescriptionText
                                                                  : kMaxPropertyText;
        for (Value* each = value; each != nullptr; each = each->GetNext()) {
            CutText(each, limit, kind_);
        }
    }
    // Done whether or not validation was asked for, so an unchecked DESCRIPTION gets the larger
    // write limit as well.
    if (kind_ == kPropertyDescription) {
        for (Value* each = value; each != nullptr; each = each->GetNext()) {
            if (StrValue* text = AsStrValue(each)) {
                text->SetWriteLimit(kMaxDescriptionText);
            }
        }
    }
    // Only the head of a chain decides the marking. As validation has already run, a caller
    // passing both flags needs a VALUE parameter that already declares any type other than the
    // default.
    if ((flags & kMarkValueType) != 0) {
        const int type = value->GetType();
        // The default type needs no declaration: a DATE-TIME replacing a DATE in DTSTART removes
        // VALUE.
        if (type == PropertyDefaultType(kind_)) {
            RemoveParameters(kParameterValue);
        } else if (Parameter* marker = GetParameter(kParameterValue)) {
            // The values must go first, because GetEnum answers -1 as long as the parameter holds
            // any.
            marker->ClearValue();
            marker->SetEnum(type);
        } else {
            AddParameter(NewOrNull<Parameter>(kParameterValue, std::int32_t{type}));
        }
    }
    // A single-valued property deletes its old value here. Otherwise the first value starts the
    // chain, and later ones are linked behind last_, which is non-null whenever first_ is.
    if (first_ == nullptr || !IsMultiValued()) {
        first_.reset(value);
    } else if (!last_->SetNext(value, validate)) {
        return false;
    }
    // The value may head a chain: after 1 and 2 are appended together, the tail is 2, not 1.
    last_ = LastOf(value);
    return true;
}

void Property::ClearValues() {
    first_.reset();
    last_ = nullptr;
}

void Property::RemoveValueAfter(Value* previous) {
    if (previous == nullptr) {
        if (first_ == nullptr) {
            return;
        }
        // Deleting a value deletes what is linked behind it, so the head is cut loose before the
        // reset and the rest becomes the new chain.
        Value* after = first_->GetNext();
        first_->SetNext(nullptr, false);
        first_.reset(after);
        if (after == nullptr) {
            last_ = nullptr;
        }
        return;
    }
    // `previous` must belong to this property's chain. The removed value is owned here until the
    // end of the method, and nothing happens when `previous` is the last one.
    std::unique_ptr<Value> removed(previous->GetNext());
    if (removed == nullptr) {
        return;
    }
    // The gap is closed before the removed value lets go of its successor; in the other order the
    // rest of the chain would be unreachable.
    previous->SetNext(removed->GetNext(), false);
    removed->SetNext(nullptr, false);
    // Without this step, removing the last value would leave last_ pointing at freed memory for
    // the next append.
    if (last_ == removed.get()) {
        last_ = previous;
    }
}

void Property::AddParameter(Parameter* parameter) {
    if (parameter == nullptr) {
        return;
    }
    // Ownership is taken before the map is touched, so the parameter is freed if the map or list
    // throws while growing.
    std::unique_ptr<Parameter> owned(parameter);
    parameters_[parameter->GetType()].push_back(std::move(owned));
}

Parameter* Property::ReplaceParameters(Parameter* parameter) {
    // Tested before the old parameters are removed, so a failed allocation leaves them in place.
    if (parameter == nullptr) {
        return nullptr;
    }
    RemoveParameters(parameter->GetType());
    AddParameter(parameter);
    return parameter;
}

Parameter* Property::SetParameter(int kind, std::int32_t enumValue) {
    return ReplaceParameters(NewOrNull<Parameter>(kind, enumValue));
}

Parameter* Property::SetParameter(int kind, Value* values) {
    Parameter* parameter = NewOrNull<Parameter>(kind, values);
    if (parameter == nullptr) {
        // The chain was handed over with the call, so it is deleted when there is no parameter to
        // own it.
        std::unique_ptr<Value> lost(values);
    }
    return ReplaceParameters(parameter);
}

Parameter* Property::SetParameter(const Parameter& parameter) {
    // The clone is finished before anything is removed, so the argument may be a parameter this
    // property already holds.
    return ReplaceParameters(parameter.Clone());
}

Parameter* Property::GetParameter(int kind) const {
    const auto found = parameters_.find(kind);
    // The pointer stays owned by the property and ends with the removal or replacement of its
    // kind. A list can be present but empty, where front() would be undefined.
    return found == parameters_.end() || found->second.empty() ? nullptr : found->second.front().get();
}

Value* Property::GetParameterValue(int kind) const {
    const Parameter* parameter = GetParameter(kind);
    return parameter != nullptr ? parameter->GetValue() : nullptr;
}

std::int32_t Property::GetParameterEnum(int kind) const {
    const Parameter* parameter = GetParameter(kind);
    return parameter != nullptr ? parameter->GetEnum() : -1;
}

void Property::RemoveParameters(int kind) {
    parameters_.erase(kind);
}

bool Property::IsMultiValued() const {
    return IsMultiValuedKind(kind_);
}

bool Property::CheckValueType(const Value* value) const {
    if (value == nullptr) {
        return false;
    }
    const int type = value->GetType();
    if (type == PropertyDefaultType(kind_)) {
        return true;
    }
    // The enumerated value of VALUE is compared directly with GetType, so the two share one
    // numbering; AddValue relies on the same when it marks. Without the parameter, or when it
    // holds values, the result is -1 and the type is refused.
    const std::int32_t declared = GetParameterEnum(kParameterValue);
    if (declared < 0 || declared != type) {
        return false;
    }
    // A matching declaration is not enough, since the kind must also permit the alternative:
    // VALUE=DATE with a DATE passes for DTSTART but not for CREATED.
    switch (kind_) {
        case kPropertyDtEnd:
        case kPropertyDue:
        case kPropertyDtStart:
        case kPropertyRecurrenceId:
        case kPropertyExDate:
        case kPropertyOldDtStart:
        case kPropertyOldDtEnd:
            return type == kValueDate;
        case kPropertyRDate:
            return type == kValueDate || type == kValuePeriod;
        case kPropertyTrigger: {
            // An absolute trigger has to be in UTC; a local time is refused even when VALUE
            // declares DATE-TIME.
            const DateTimeValue* time = AsDateTimeValue(value);
            return type == kValueDateTime && time != nullptr && time->IsUtc();
        }
        default:
            return false;
    }
}

CustomProperty::CustomProperty(const char* name)
    : Property(kPropertyCustom), name_(name != nullptr ? name : "") {}

void CustomProperty::PrintTo(std::string* out) const {
    Property::PrintTo(out);
    out->append("      Name: " + name_ + "\n");
}

const char* CustomProperty::GetName() const {
    return name_.c_str();
}

Property* CustomProperty::Clone() const {
    // Overridden so that the copy keeps name_; the base Clone would make a plain Property.
    return NewOrNull<CustomProperty>(*this);
}

}  // namespace sorvan::Calendar
