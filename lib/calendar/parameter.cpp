/*
 * Stores a parameter as an enumerated word or an owned chain of values, and lets the chain win:
 * while one is held, GetEnum answers -1 whatever enum_ contains. AddValue and ClearValue move a
 * parameter between the two states. Copies are built by a throwing copy constructor, and the Clone
 * methods turn that exception into null.
 */
#include "lib/calendar/parameter.h"

#include <new>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

Value* CloneChainOrThrow(const Value* first) {
    // Having no chain is normal for an enumerated parameter, so only a null clone of an existing
    // chain counts as exhaustion.
    if (first == nullptr) {
        return nullptr;
    }
    Value* clone = first->CloneChain();
    if (clone == nullptr) {
        throw std::bad_alloc();
    }
    return clone;
}

}  // namespace

Parameter::Parameter(int kind, std::int32_t enumValue)
    : kind_(static_cast<std::uint8_t>(kind)), enum_(enumValue) {}

Parameter::Parameter(int kind, Value* values)
    : kind_(static_cast<std::uint8_t>(kind)), enum_(-1), values_(values) {}

// A clone carries the whole chain: a parameter with several values (DELEGATED-TO, MEMBER) must
// not lose all but its first in a copied property.
Parameter::Parameter(const Parameter& other)
    : Obj(other), kind_(other.kind_), enum_(other.enum_), values_(CloneChainOrThrow(other.values_.get())) {}

Parameter::~Parameter() = default;

int Parameter::GetType() const {
    return kind_;
}

void Parameter::PrintTo(std::string* out) const {
    out->append("---Parameter: type=" + std::to_string(kind_) + ", value=");
    if (values_ == nullptr) {
        out->append("NULL");
    } else {
        out->append("\tValue Type: " + std::to_string(values_->GetType()) + "\n");
        values_->PrintTo(out);
    }
}

Parameter* Parameter::Clone() const {
    return OrNull([this] { return new Parameter(*this); });
}

const char* Parameter::GetName() const {
    return ParameterName(kind_);
}

std::int32_t Parameter::GetEnum() const {
    // A word set while values are held stays stored but hidden, and shows again after ClearValue.
    return values_ != nullptr ? -1 : enum_;
}

void Parameter::AddValue(Value* value, bool keep) {
    for (const Value* held = values_.get(); held != nullptr; held = held->GetNext()) {
        if (held == value) {
            return;  // already in the chain: taking it again would delete it or make a loop
        }
    }
    // This comes before the null check, so AddValue(nullptr, false) empties the chain.
    if (!keep) {
        values_.reset();
    }
    if (value == nullptr) {
        return;
    }
    if (values_ == nullptr) {
        values_.reset(value);
        enum_ = -1;
        return;
    }
    Value* last = values_.get();
    while (last->GetNext() != nullptr) {
        last = last->GetNext();
    }
    last->SetNext(value, false);
}

void Parameter::ClearValue() {
    // enum_ is left alone: it is still -1 from the first value unless SetEnum was called since.
    values_.reset();
}

CustomParameter::CustomParameter(const char* name)
    : Parameter(kParameterCustom, std::int32_t{-1}), name_(name != nullptr ? name : "") {}

void CustomParameter::PrintTo(std::string* out) const {
    Parameter::PrintTo(out);
    out->append("      Name: " + name_);
}

Parameter* CustomParameter::Clone() const {
    // Overridden because the base Clone would build a plain Parameter and lose name_.
    return NewOrNull<CustomParameter>(*this);
}

const char* CustomParameter::GetName() const {
    return name_.c_str();
}

}  // namespace sorvan::Calendar
