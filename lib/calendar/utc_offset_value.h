// UTC-OFFSET (kind 13): a zone's offset from UTC as sign, hours, minutes and seconds.
#pragma once

#include <cstdint>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class UtcOffsetValue : public Value {
public:
    // Every part 0 (which reads as plus).
    UtcOffsetValue() = default;
    UtcOffsetValue(const UtcOffsetValue& other) = default;
    UtcOffsetValue& operator=(const UtcOffsetValue& other) = default;
    // SetSeconds of the count.
    explicit UtcOffsetValue(std::int32_t seconds);

    int GetType() const override;
    Value* Clone() const override;
    // The sign, HHMM, and SS when the seconds are not 0. An offset of 24 hours or more (only
    // SetSeconds can make one) is refused: -1 with ERROR_INVALID_DATA, nothing written.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    // A negative sign means minus, any other plus. -1, nothing changed, for hours outside 0-23 or
    // minutes or seconds outside 0-59.
    int Set(int sign, int hours, int minutes, int seconds);
    // Sign, hours, minutes and seconds of a count of seconds (hours above 255 wrap in their byte).
    void SetSeconds(std::int32_t seconds);
    // Hours and minutes as minutes, negative west of UTC; the seconds are ignored.
    int GetMinutes() const;

    bool IsNegative() const { return sign_ < 0; }
    int GetHours() const { return hours_; }
    int GetMinutePart() const { return minutes_; }
    int GetSecondPart() const { return seconds_; }

private:
    std::uint8_t hours_ = 0;
    std::uint8_t minutes_ = 0;
    std::uint8_t seconds_ = 0;
    std::int8_t sign_ = 0;
};

// The value when it is a UTC-OFFSET, else null.
UtcOffsetValue* AsUtcOffsetValue(Value* value);
const UtcOffsetValue* AsUtcOffsetValue(const Value* value);

}  // namespace sorvan::Calendar
