/*
 * Keeps a UTC offset as a sign and an unsigned magnitude split into hours, minutes and seconds.
 * Set takes checked parts, while SetSeconds splits a count and accepts a day or more; Write
 * therefore checks the hours again before it produces text.
 */
#include "lib/calendar/utc_offset_value.h"

#include <cstdio>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

UtcOffsetValue::UtcOffsetValue(std::int32_t seconds) {
    SetSeconds(seconds);
}

int UtcOffsetValue::GetType() const {
    return kValueUtcOffset;
}

Value* UtcOffsetValue::Clone() const {
    return NewOrNull<UtcOffsetValue>(*this);
}

int UtcOffsetValue::Write(Stream* stream, const char* /*context*/) {
    // Only the hours need checking: Set bounds the minutes and seconds, and SetSeconds takes them
    // from remainders below 60.
    if (hours_ > 23) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    // The sign 0 of a default-constructed value counts as plus here.
    const char sign = sign_ < 0 ? '-' : '+';
    // Room for the sign, six digits and the terminator.
    char text[8];
    int length = 0;
    if (seconds_ != 0) {
        length = std::snprintf(text, sizeof text, "%c%02d%02d%02d", sign, hours_, minutes_, seconds_);
    } else {
        length = std::snprintf(text, sizeof text, "%c%02d%02d", sign, hours_, minutes_);
    }
    return WriteBytes(stream, std::string_view(text, static_cast<std::size_t>(length)));
}

void UtcOffsetValue::PrintTo(std::string* out) const {
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d%02d%02d\n", sign_ < 0 ? '-' : '+', hours_, minutes_, seconds_);
    out->append(text);
}

int UtcOffsetValue::Set(int sign, int hours, int minutes, int seconds) {
    // All parts are checked before the first is stored, so a refused call cannot leave a
    // half-changed offset.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    sign_ = sign < 0 ? -1 : 1;
    hours_ = static_cast<std::uint8_t>(hours);
    minutes_ = static_cast<std::uint8_t>(minutes);
    seconds_ = static_cast<std::uint8_t>(seconds);
    return 0;
}

void UtcOffsetValue::SetSeconds(std::int32_t seconds) {
    // In 64 bits: the magnitude of the most negative count does not fit 32.
    std::int64_t magnitude = seconds;
    sign_ = 1;
    if (magnitude < 0) {
        sign_ = -1;
        magnitude = -magnitude;
    }
    // For -12600 the magnitude 12600 gives 3 hours, 30 minutes and 0 seconds, with the minus kept
    // in the sign alone.
    hours_ = static_cast<std::uint8_t>(magnitude / 3600);
    minutes_ = static_cast<std::uint8_t>(magnitude % 3600 / 60);
    seconds_ = static_cast<std::uint8_t>(magnitude % 60);
}

int UtcOffsetValue::GetMinutes() const {
    // The sign applies to the whole sum: -03:30 gives -210, whereas negating only the hours would
    // give -150.
    const int minutes = hours_ * 60 + minutes_;
    return sign_ < 0 ? -minutes : minutes;
}

UtcOffsetValue* AsUtcOffsetValue(Value* value) {
    return value != nullptr && value->GetType() == kValueUtcOffset ? static_cast<UtcOffsetValue*>(value)
                                                                   : nullptr;
}

const UtcOffsetValue* AsUtcOffsetValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueUtcOffset ? static_cast<const UtcOffsetValue*>(value)
                                                                   : nullptr;
}

}  // namespace sorvan::Calendar
