// Values that hold a number: INTEGER (kind 7), and the METHOD (14) and STATUS (15) words kept
// as their numbers.
#pragma once

#include <cstdint>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class IntValue : public Value {
public:
    explicit IntValue(std::int32_t number) : number_(number) {}
    IntValue(const IntValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;
    // The number in decimal.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    std::int32_t GetValue() const { return number_; }
    void SetValue(std::int32_t number) { number_ = number; }

private:
    std::int32_t number_;
};

// A METHOD number, 0 "UNKNOWN" to 8 "DECLINECOUNTER".
class MethodValue : public IntValue {
public:
    explicit MethodValue(std::int32_t method) : IntValue(method) {}
    MethodValue(const MethodValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;
    // The word; a number outside 0-8 is refused (-1, ERROR_INVALID_DATA) and writes nothing.
    int Write(Stream* stream, const char* context) override;

    // The word of the number, null outside 0-8.
    const char* GetName() const;
};

// A STATUS number, 0 "UNKNOWN" to 8 "TENTATIVE".
class StatusValue : public IntValue {
public:
    explicit StatusValue(std::int32_t status) : IntValue(status) {}
    StatusValue(const StatusValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;
    // As MethodValue::Write.
    int Write(Stream* stream, const char* context) override;

    const char* GetName() const;
};

// The value when it is of the kind named, else null.
IntValue* AsIntValue(Value* value);
const IntValue* AsIntValue(const Value* value);
MethodValue* AsMethodValue(Value* value);
const MethodValue* AsMethodValue(const Value* value);

}  // namespace sorvan::Calendar
