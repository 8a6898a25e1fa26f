// Seconds since 1970-01-01 00:00:00 UTC (signed 64-bit) and broken-down times, with zone
// offsets in seconds east of UTC. Two marker offsets stand for zones: kLocalZoneOffset for the
// local zone's current offset and kNoShift for no shift at all.
//
// The UTC conversions are pure calendar arithmetic, exact for the years 1 to 9999 and
// independent of the process time zone. Only the functions that say "local" read the zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace sorvan::Calendar {

inline constexpr std::int32_t kLocalZoneOffset = 100000;
inline constexpr std::int32_t kNoShift = -100000;

// Seconds of 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC, the range the UTC conversions serve.
inline constexpr std::int64_t kEarliestServedTime = -62135596800;
inline constexpr std::int64_t kLatestServedTime = 253402300799;

// The clock's seconds.
std::int64_t CurrentTime();

// The local zone's current offset in seconds east of UTC, daylight saving included.
std::int32_t LocalOffset();
// The current local time read as UTC seconds, and the offset.
void LocalTimeAndOffset(std::int64_t* localSeconds, std::int32_t* offset);

// The seconds shifted by the offset: unchanged for kNoShift, by LocalOffset for
// kLocalZoneOffset, by the offset itself otherwise.
std::int64_t AddOffset(std::int64_t seconds, std::int32_t offset);
std::int64_t SubtractOffset(std::int64_t seconds, std::int32_t offset);

// The broken-down time read as UTC (out-of-range fields carry over, and the record is rewritten
// normalised with weekday, day of the year and daylight flag 0) as seconds, then the offset
// subtracted as SubtractOffset does. -1 (ERROR_BAD_ARGUMENTS), record untouched, outside the
// served range.
std::int64_t TmToSeconds(std::tm* time, std::int32_t offset);

// The seconds shifted as AddOffset does, broken down as UTC into `time`; returns `time`, or null
// (ERROR_BAD_ARGUMENTS, record untouched) outside the served range.
std::tm* SecondsToTm(std::int64_t seconds, std::tm* time, std::int32_t offset);

// 23:59:59 of the record's day, normalised, as UTC seconds (-1 outside the served range).
std::int64_t EndOfDay(std::tm* time);
// 23:59:59 of the UTC day of the seconds, and 00:00:00 of the UTC day after it (-1 outside the
// served range).
std::int64_t EndOfDayOf(std::int64_t seconds);
std::int64_t StartOfNextDay(std::int64_t seconds);

// A Windows time (100-ns units since 1601) as seconds since 1970, the division truncating.
std::int64_t FileTimeToSeconds(std::int64_t fileTime);

// Every field 0 and the daylight flag -1 (unknown).
void ClearTm(std::tm* time);

// The UTC breakdown: false (ERROR_BAD_ARGUMENTS, record untouched) outside the served range.
bool UtcBreakdown(std::int64_t seconds, std::tm* time);
// UTC seconds of a broken-down time, normalising it in place; -1 outside the served range.
std::int64_t UtcMakeTime(std::tm* time);
// The local breakdown by the process's zone; false when the runtime cannot give it.
bool LocalBreakdown(std::int64_t seconds, std::tm* time);
// The runtime's local-time conversion, which normalises the record in place; -1 when it fails.
std::int64_t LocalMakeTime(std::tm* time);

}  // namespace sorvan::Calendar
