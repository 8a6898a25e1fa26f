// Wall-clock readings at several resolutions, UTC calendar conversions, and a stopwatch.
#pragma once

#include <cstdint>
#include <ctime>

namespace sorvan {

std::int64_t CurrentTimeMillis();
std::int64_t CurrentTimeMicros();
// In steps of 100 ns, the system clock's resolution.
std::int64_t CurrentTimeNanos();

// The conversions serve 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
inline constexpr std::int64_t kLatestTime = 32535215999;

// Seconds since 1970 of a broken-down time read as UTC, or -1 when it lies outside the served
// range. Out-of-range fields carry over (61 seconds is a minute and a second, month 12 is
// January of the next year, day 0 the last day of the month before), and on success the record
// is rewritten normalised, weekday and day of the year included, with the daylight flag 0. On
// failure the record is left as it was. Pure calendar arithmetic: the process time zone plays
// no part.
std::int64_t TimeGm(std::tm* time);

// The broken-down UTC time of seconds since 1970 (daylight flag 0). False, with the record
// untouched, outside the served range.
bool UtcBreakdown(std::int64_t seconds, std::tm* time);

// Seconds since 1970 of a broken-down local time (the runtime's conversion, which normalises
// the record in place), or -1 when the result lies outside the served range.
std::int64_t LocalMakeTime(std::tm* time);

class Stopwatch {
public:
    enum Unit : std::int32_t { kNanoseconds = 0, kMicroseconds = 1, kMilliseconds = 2, kSeconds = 3 };

    // The two values are the caller's own, kept unchanged. With `startNow` the clock is read.
    Stopwatch(std::int64_t value1, std::int64_t value2, std::int32_t unit, bool startNow);

    // The clock in this stopwatch's unit. Units 1 and above 3 (and below 0) read microseconds.
    std::int64_t Now() const;
    // Reads the clock into the reading and returns it.
    std::int64_t Restart();
    // Time since the last start, in the stopwatch's unit (0 when never started).
    std::int64_t Elapsed() const;
    // "nsec", "usec", "msec", "sec", or "" for any other unit.
    const char* UnitName() const;

    bool started() const { return started_; }
    std::int64_t reading() const { return reading_; }
    std::int64_t value1() const { return value1_; }
    std::int64_t value2() const { return value2_; }
    std::int32_t unit() const { return unit_; }

private:
    bool started_ = false;
    std::int64_t reading_ = 0;
    [[maybe_unused]] std::int64_t reserved_ = 0;
    std::int64_t value1_;
    std::int64_t value2_;
    std::int32_t unit_;
};

}  // namespace sorvan
