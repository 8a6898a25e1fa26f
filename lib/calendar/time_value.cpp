/*
 * Holds a time of day in single bytes and turns it into calendar text, readable text and
 * broken-down times. Out-of-range parts can be stored, since the range check sits in Write;
 * PrintTo formats whatever is there. SetNow goes through FromTm, which leaves the UTC flag alone.
 */
#include "lib/calendar/time_value.h"

#include <cstdio>

#include "lib/calendar/kinds.h"
#include "lib/calendar/time_conversion.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

TimeValue::TimeValue(int hour, int minute, int second, bool utc)
    : hour_(static_cast<std::uint8_t>(hour)),
      minute_(static_cast<std::uint8_t>(minute)),
      second_(static_cast<std::uint8_t>(second)),
      utc_(utc ? 1 : 0) {}

int TimeValue::GetType() const {
    return kValueTime;
}

Value* TimeValue::Clone() const {
    return NewOrNull<TimeValue>(*this);
}

int TimeValue::Write(Stream* stream, const char* /*context*/) {
    if (hour_ > 23 || minute_ > 59 || second_ > 60) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    // Exactly "T", six digits, "Z" and the terminator; the check above keeps each part to two
    // digits.
    char text[9];
    const int length =
        std::snprintf(text, sizeof text, "T%02d%02d%02d%s", hour_, minute_, second_, utc_ != 0 ? "Z" : "");
    return WriteBytes(stream, std::string_view(text, static_cast<std::size_t>(length)));
}

void TimeValue::PrintTo(std::string* out) const {
    // Unchecked parts may take three digits each, which still fits.
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %s", hour_, minute_, second_,
                  utc_ != 0 ? "Etc/GMT" : "LOCAL");
    out->append(text);
}

void TimeValue::SetNow() {
    std::tm now{};
    // When the breakdown fails, the old time stays.
    if (UtcBreakdown(CurrentTime(), &now)) {
        FromTm(&now);
    }
}

std::int64_t TimeValue::ToTm(std::tm* time) const {
    ClearTm(time);
    time->tm_hour = hour_;
    time->tm_min = minute_;
    time->tm_sec = second_;
    return LocalMakeTime(time);
}

void TimeValue::FromTm(const std::tm* time) {
    hour_ = static_cast<std::uint8_t>(time->tm_hour);
    minute_ = static_cast<std::uint8_t>(time->tm_min);
    second_ = static_cast<std::uint8_t>(time->tm_sec);
}

}  // namespace sorvan::Calendar
