// A property parameter (CN, PARTSTAT, ...): an enumerated word of its kind, or a chain of values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/calendar/obj.h"
#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class Parameter : public Obj {
public:
    // With the index of a word of the kind's word list (ParameterWord).
    Parameter(int kind, std::int32_t enumValue);
    // With a chain of values (owned from now on); the enumerated value is -1.
    Parameter(int kind, Value* values);
    ~Parameter() override;
    Parameter& operator=(const Parameter&) = delete;

    int GetType() const override;
    void PrintTo(std::string* out) const override;
    // ";NAME=" and the values separated by ",", or the enumerated word. A value is quoted when
    // its kind asks for it (ALTREP, CN, DELEGATED-FROM, DELEGATED-TO, DIR, MEMBER, SENT-BY, and
    // the custom X-TITLE and X-ADDRESS, whose texts are also escaped) or when it holds ":", ";"
    // or ","; line breaks, double quotes and carets are written as RFC 6868 says. 0, or -1 at
    // the first failure (also for an enumerated value without a word). `context` is not used.
    int Write(Stream* stream, const char* context) override;
    // A copy with clones of the whole value chain; null when memory is exhausted.
    virtual Parameter* Clone() const;
    // The kind's name, or a custom parameter's own.
    virtual const char* GetName() const;

    // The enumerated value, or -1 when the parameter holds values.
    std::int32_t GetEnum() const;
    void SetEnum(std::int32_t enumValue) { enum_ = enumValue; }
    // The first value of the chain, or null.
    Value* GetValue() const { return values_.get(); }
    // Appends the value (owned from now on) to the chain; without `keep` the old chain is deleted
    // first. A parameter that gets its first value loses its enumerated value (-1).
    void AddValue(Value* value, bool keep);
    // Deletes the value chain.
    void ClearValue();

protected:
    // Clones the chain; throws std::bad_alloc when memory is exhausted.
    Parameter(const Parameter& other);

private:
    std::uint8_t kind_;
    std::int32_t enum_;
    std::unique_ptr<Value> values_;
};

// An X- parameter: kind CUSTOM with its own name, as read (case kept).
class CustomParameter : public Parameter {
public:
    explicit CustomParameter(const char* name);
    CustomParameter(const CustomParameter& other) = default;

    void PrintTo(std::string* out) const override;
    Parameter* Clone() const override;
    const char* GetName() const override;

private:
    std::string name_;
};

}  // namespace sorvan::Calendar
