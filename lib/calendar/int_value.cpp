/*
 * Turns a stored number into its kind tag, its copy and its two text forms. Write gives decimal
 * for an integer, but a method or status first looks up its word through GetName and passes it to
 * WriteWord. PrintTo is shared, so it gives the number for all three. The As functions turn a base
 * pointer back into a concrete one by the kind tag.
 */
#include "lib/calendar/int_value.h"

#include <string>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Null is what the word lookups give for a number without a word, so it is stopped here, before
// any byte reaches the stream.
int WriteWord(Stream* stream, const char* word) {
    if (word == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    return WriteBytes(stream, word);
}

}  // namespace

int IntValue::GetType() const {
    return kValueInteger;
}

Value* IntValue::Clone() const {
    return NewOrNull<IntValue>(*this);
}

int IntValue::Write(Stream* stream, const char* /*context*/) {
    return WriteBytes(stream, std::to_string(number_));
}

void IntValue::PrintTo(std::string* out) const {
    out->append(std::to_string(number_));
}

int MethodValue::GetType() const {
    return kValueMethod;
}

Value* MethodValue::Clone() const {
    return NewOrNull<MethodValue>(*this);
}

int MethodValue::Write(Stream* stream, const char* /*context*/) {
    return WriteWord(stream, GetName());
}

const char* MethodValue::GetName() const {
    return MethodWord(GetValue());
}

int StatusValue::GetType() const {
    return kValueStatus;
}

Value* StatusValue::Clone() const {
    return NewOrNull<StatusValue>(*this);
}

int StatusValue::Write(Stream* stream, const char* /*context*/) {
    return WriteWord(stream, GetName());
}

const char* StatusValue::GetName() const {
    return StatusWord(GetValue());
}

IntValue* AsIntValue(Value* value) {
    // The tag must match exactly: a MethodValue derives from IntValue yet reports kValueMethod, so
    // it comes back as null here.
    return value != nullptr && value->GetType() == kValueInteger ? static_cast<IntValue*>(value) : nullptr;
}

const IntValue* AsIntValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueInteger ? static_cast<const IntValue*>(value)
                                                                 : nullptr;
}

MethodValue* AsMethodValue(Value* value) {
    return value != nullptr && value->GetType() == kValueMethod ? static_cast<MethodValue*>(value) : nullptr;
}

const MethodValue* AsMethodValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueMethod ? static_cast<const MethodValue*>(value)
                                                                : nullptr;
}

}  // namespace sorvan::Calendar
