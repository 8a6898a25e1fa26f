// DURATION (kind 5): a signed span in weeks, days, hours, minutes and seconds, kept as given.
#pragma once

#include <cstdint>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class DurationValue : public Value {
public:
    // Positive, every part 0.
    DurationValue() = default;
    DurationValue(const DurationValue& other) = default;
    DurationValue& operator=(const DurationValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;
    // "PT0S" when every part is 0; otherwise the sign, "P", then "nW" alone for whole weeks, or
    // the weeks folded into the days (in the value itself) followed by "nD" and "T" with "nH",
    // "nM" and "nS" for the parts present (a zero minute stands between hours and seconds).
    // Weeks that do not fold into a 32-bit day count are refused: -1 with ERROR_INVALID_DATA.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    // A negative count makes the sign negative and continues with its magnitude (a non-negative
    // count keeps the sign); seconds become 0 and the minutes are split into weeks, days, hours
    // and minutes.
    void SetMinutes(std::int32_t minutes);
    // The span in seconds (and in whole minutes, seconds ignored), signed.
    std::int64_t GetSeconds() const;
    std::int64_t GetMinutes() const;

    // The sign is negative when 0 or less.
    void SetParts(std::int32_t sign, std::int32_t weeks, std::int32_t days, std::int32_t hours,
                  std::int32_t minutes, std::int32_t seconds);
    std::int32_t GetSign() const { return sign_; }
    bool IsNegative() const { return sign_ <= 0; }
    std::int32_t GetWeeks() const { return weeks_; }
    std::int32_t GetDays() const { return days_; }
    std::int32_t GetHours() const { return hours_; }
    std::int32_t GetMinuteCount() const { return minutes_; }
    std::int32_t GetSecondCount() const { return seconds_; }

private:
    std::int32_t sign_ = 1;
    std::int32_t seconds_ = 0;
    std::int32_t minutes_ = 0;
    std::int32_t hours_ = 0;
    std::int32_t days_ = 0;
    std::int32_t weeks_ = 0;
};

// The value when it is a DURATION, else null.
DurationValue* AsDurationValue(Value* value);
const DurationValue* AsDurationValue(const Value* value);

}  // namespace sorvan::Calendar
