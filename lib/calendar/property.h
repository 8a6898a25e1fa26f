// A property (DTSTART, ATTENDEE, ...): its parameters, ordered by kind and within a kind by
// insertion, and a chain of values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/calendar/obj.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/value.h"

namespace sorvan::Calendar {

// AddValue flags.
// Check the value against the property's type (CheckValueType) and cut long texts.
inline constexpr int kValidateValue = 1;
// Keep the VALUE parameter in step with the value's kind.
inline constexpr int kMarkValueType = 2;

// The longest text a property keeps when validating: SUMMARY's, and every other's.
inline constexpr std::size_t kMaxSummaryText = 2048;
inline constexpr std::size_t kMaxPropertyText = 16384;
// DESCRIPTION's: an item's body, which would lose its tail at every save and open if it were cut
// like the other texts. Its text values also write this much (StrValue::SetWriteLimit).
inline constexpr std::size_t kMaxDescriptionText = 1 << 20;

using ParameterList = std::vector<std::unique_ptr<Parameter>>;
using ParameterMap = std::map<int, ParameterList>;

class Property : public Obj {
public:
    // A property of a kind of the property table. A given value is added with AddValue and the
    // flags; a value that AddValue refuses is deleted.
    explicit Property(int kind, Value* value = nullptr, int flags = 0);
    ~Property() override;
    Property& operator=(const Property&) = delete;

    int GetType() const override;
    void PrintTo(std::string* out) const override;
    // The content line: name, parameters, ":" and the values separated by ",", folded at 73
    // octets. Text values of kinds that escape, and TEXT values of every kind but URL and TZURL,
    // are written escaped. 0, or -1 at the first
    // failure. `context` is not used.
    int Write(Stream* stream, const char* context) override;
    // The kind's name, or a custom property's own.
    virtual const char* GetName() const;
    // A copy with clones of every parameter and value; null when memory is exhausted.
    virtual Property* Clone() const;

    Value* GetValue() const { return first_.get(); }
    int CountValues() const;
    // Takes the value (or, for a multi-valued property, a chain) and returns true; a refused
    // value (false) stays the caller's. A single-valued property replaces its value. Flags:
    // kValidateValue checks the type, refuses a value of another kind than the values already
    // held and cuts texts to 2048 bytes for SUMMARY, 1 MiB for DESCRIPTION (with a log line) and
    // 16384 otherwise, at a code point;
    // kMarkValueType sets or removes the VALUE parameter to match the value's kind.
    bool AddValue(Value* value, int flags);
    void ClearValues();
    // Unlinks and deletes the value after `previous`, or the first value when it is null.
    void RemoveValueAfter(Value* previous);

    // Appends the parameter (owned from now on; null is ignored) after those of its kind.
    void AddParameter(Parameter* parameter);
    // Replace every parameter of the kind with a new one holding the enumerated value, the value
    // chain (owned from now on), or a clone of the given parameter. Null when memory is exhausted.
    Parameter* SetParameter(int kind, std::int32_t enumValue);
    Parameter* SetParameter(int kind, Value* values);
    Parameter* SetParameter(const Parameter& parameter);
    // The first parameter of the kind, its value chain, its enumerated value (-1 when there is
    // none or it holds values).
    Parameter* GetParameter(int kind) const;
    Value* GetParameterValue(int kind) const;
    std::int32_t GetParameterEnum(int kind) const;
    void RemoveParameters(int kind);
    // Every parameter, by kind and within a kind in insertion order.
    const ParameterMap& GetParameters() const { return parameters_; }

    // CATEGORIES, RESOURCES, FREEBUSY, EXDATE, RDATE and CUSTOM.
    bool IsMultiValued() const;
    // True for a value of the property's default type, and for the alternatives a VALUE
    // parameter allows: DATE for the date properties, DATE or PERIOD for RDATE, a UTC DATE-TIME
    // for TRIGGER.
    bool CheckValueType(const Value* value) const;

protected:
    // Parameters and values cloned; throws std::bad_alloc when memory is exhausted.
    Property(const Property& other);

private:
    Parameter* ReplaceParameters(Parameter* parameter);
    // A value already in the chain is refused: taking it again would delete it or make a loop.
    bool Holds(const Value* value) const;

    ParameterMap parameters_;
    std::unique_ptr<Value> first_;
    Value* last_ = nullptr;
    std::uint8_t kind_;
};

// An X- property: kind CUSTOM with its own name.
class CustomProperty : public Property {
public:
    explicit CustomProperty(const char* name);
    CustomProperty(const CustomProperty& other) = default;

    void PrintTo(std::string* out) const override;
    const char* GetName() const override;
    Property* Clone() const override;

private:
    std::string name_;
};

}  // namespace sorvan::Calendar
