// CAL-ADDRESS (kind 2): a calendar user's address, kept without its "mailto:" prefix.
#pragma once

#include <cstddef>
#include <string>

#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {

class CalAddressValue : public StrValueRestricted {
public:
    // The text is stored as it is (never unescaped) with blanks (spaces and tabs) trimmed from
    // both ends. The second form reads at most `length` bytes, and stops at a NUL.
    explicit CalAddressValue(const char* text);
    CalAddressValue(const char* text, std::size_t length);
    CalAddressValue(const CalAddressValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;

    // Both trim the new text as the constructors do.
    void Assign(const std::string& text) override;
    void Assign(const char* text) override;

    // Quoted: written between double quotes (as parameter values are).
    bool IsQuoted() const { return quoted_; }
    void SetQuoted(bool quoted) { quoted_ = quoted; }

protected:
    // "mailto:" and the address, or the address alone for a parameter whose name contains
    // "EMAIL"; between double quotes when quoted.
    int WriteText(Stream* stream, const char* context, bool raw) override;

private:
    void Trim();

    bool quoted_ = false;
};

// The value when it is a CAL-ADDRESS, else null.
CalAddressValue* AsCalAddressValue(Value* value);
const CalAddressValue* AsCalAddressValue(const Value* value);

}  // namespace sorvan::Calendar
