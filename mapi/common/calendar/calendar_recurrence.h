// Outlook's recurrence codes and the rule a recurrence pattern means, shared by the two
// directions of the recurrence mapping (the mapper's ExportRecurrence and ImportRecurrence).
#pragma once

#include <cstdint>

#include "mapi/common/calendar/recurrence_pattern.h"

namespace sorvan {
namespace Calendar {
class RecurValue;
}  // namespace Calendar

namespace CalendarMapping {

// RecurFrequency.
inline constexpr std::uint16_t kRecurDaily = 0x200A;
inline constexpr std::uint16_t kRecurWeekly = 0x200B;
inline constexpr std::uint16_t kRecurMonthly = 0x200C;
inline constexpr std::uint16_t kRecurYearly = 0x200D;
// EndType.
inline constexpr std::uint32_t kEndByDate = 0x2021;
inline constexpr std::uint32_t kEndAfterCount = 0x2022;
inline constexpr std::uint32_t kEndNever = 0x2023;
// The EndDate of a series without end.
inline constexpr std::uint32_t kNoEndDate = 0x5AE980DF;
// Outlook keeps at most this many occurrences of a counted series.
inline constexpr std::int32_t kMostOccurrences = 999;

// FREQ, INTERVAL, the BYxxx lists and WKST of a pattern into `rule` (its end is left alone).
// False, with only FREQ set when known, for a frequency none of the four or a month-nth pattern
// whose mask has no weekday.
bool PatternToRule(const RecurrencePattern& pattern, Calendar::RecurValue* rule);

// The local minute count of a calendar day's midnight (1601-01-01 is 0); 0 for fields that are
// no date.
std::uint32_t DayMinutes(int year, int month, int day);

}  // namespace CalendarMapping
}  // namespace sorvan
