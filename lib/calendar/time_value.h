// TIME (kind 11): a time of day, local or UTC.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class TimeValue : public Value {
public:
    TimeValue(int hour, int minute, int second, bool utc);
    TimeValue(const TimeValue& other) = default;
    TimeValue& operator=(const TimeValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;
    // "T" HHMMSS, with "Z" when UTC. An hour above 23, a minute above 59 or a second above 60
    // (what a reader refuses) is refused here too: -1 with ERROR_INVALID_DATA, nothing written.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    // The time of day of the current UTC time; the UTC flag stays.
    void SetNow();
    // Fills a broken-down time with the time of day (every date field 0) and returns the
    // runtime's local conversion of it.
    std::int64_t ToTm(std::tm* time) const;
    // Takes hour, minute and second.
    void FromTm(const std::tm* time);

    int GetHour() const { return hour_; }
    int GetMinute() const { return minute_; }
    int GetSecond() const { return second_; }
    bool IsUtc() const { return utc_ != 0; }

private:
    std::uint8_t hour_;
    std::uint8_t minute_;
    std::uint8_t second_;
    std::uint8_t utc_;
};

}  // namespace sorvan::Calendar
