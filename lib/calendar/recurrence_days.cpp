/*
 * Turns recurrence rule lists into sets of days, mostly by formulas on the length of a month or
 * year and the weekdays of its first and last day. The weekday functions share AddWeekdayDays and
 * the week functions share AddWeekDays; both helpers insert into a set the caller passes in, so
 * the results of several list entries merge and repeated days collapse. No state is kept between
 * calls.
 */
#include "lib/calendar/recurrence_days.h"

#include "lib/calendar/date_arithmetic.h"

namespace sorvan::Calendar {

namespace {

// The days of a span of `length` days whose first day has weekday `first` and last day weekday
// `last` that a pair names. 64-bit arithmetic: ordinals come from rule text.
void AddWeekdayDays(std::int64_t length, int first, int last, const ByDayPair& pair, DaySet* days) {
    const std::int64_t weekday = pair.weekday;
    if (weekday < 0 || weekday > 6) {
        return;
    }
    const std::int64_t ordinal = pair.ordinal;
    // Moved back a week when the pair's weekday has the lower number, so that weekday -
    // firstShifted is 0 to 6 and the first match is day 1 to 7. For Monday (1) in a month starting
    // on Friday (5) it is -2, and the first Monday is day 4.
    const std::int64_t firstShifted = weekday < first ? first - 7 : first;
    if (ordinal == 0) {
        for (std::int64_t day = weekday - firstShifted + 1; day <= length; day += 7) {
            days->insert(static_cast<std::int32_t>(day));
        }
    } else if (ordinal > 0) {
        // The first match plus ordinal - 1 weeks: with firstShifted -2 the second Monday is 1 + 14
        // + 2 - 6 = 11. The result is at least 1, so only the upper end is checked, before the
        // cast, as a huge ordinal gives a day beyond 32 bits.
        const std::int64_t day = weekday + 7 * ordinal - firstShifted - 6;
        if (day <= length) {
            days->insert(static_cast<std::int32_t>(day));
        }
    } else {
        // Counts back from the last day, one week further when the weekday has a higher number
        // than `last`. In a 31-day month ending on Sunday (0), the last Friday is (-1 - 1) * 7 + 5
        // + 31 - 0 + 7 = 29. The result cannot exceed `length`.
        const std::int64_t day = (ordinal - (last < weekday ? 1 : 0)) * 7 + weekday + length - last + 7;
        if (day > 0) {
            days->insert(static_cast<std::int32_t>(day));
        }
    }
}

bool MonthInRange(int month) {
    return month >= 1 && month <= 12;
}

int MonthFirstWeekday(int year, int month) {
    return WeekdayOfDayNumber(DayNumberOf(year, month, 1));
}

int MonthLastWeekday(int year, int month) {
    return WeekdayOfDayNumber(DayNumberOf(year, month, DaysInMonth(year, month)));
}

void AddWeekDays(int year, std::int64_t week, int weekStart, DaySet* days) {
    if (week == 0 || weekStart < 0 || weekStart > 6) {
        return;
    }
    const std::int64_t length = DaysInYear(year);
    const int first = WeekdayOfDayNumber(DayNumberOf(year, 1, 1));
    const int last = WeekdayOfDayNumber(DayNumberOf(year, 12, 31));
    const auto addRange = [&](std::int64_t from, std::int64_t to) {
        // Cuts both ends to the year, so callers may pass a week that begins before day 1 or runs
        // past the last day.
        for (std::int64_t day = from < 1 ? 1 : from; day <= to && day <= length; ++day) {
            days->insert(static_cast<std::int32_t>(day));
        }
    };
    if (week > 0) {
        // Days before the first week start after 1 January: 1 to 7.
        const std::int64_t before = (first < weekStart ? weekStart : weekStart + 7) - first;
        if (before > 3) {
            --week;  // the partial first week has four days or more: it is week 1
        }
        if (week == 0) {
            addRange(1, before);
            return;
        }
        // Here `week` counts from the first week start, day before + 1. In 2020 with Monday weeks,
        // before is 5 and week 53 has become 52, so it starts on day 364 + 5 - 6 = 363.
        const std::int64_t start = 7 * week + before - 6;
        // Four days must lie in the year: with 366 days, 363 is the latest start.
        if (start <= length - 3) {
            addRange(start, start + 6);
        }
        return;
    }
    // Days of the last started week after its first day: 0 to 6.
    const std::int64_t after = last - (weekStart > last ? weekStart - 7 : weekStart);
    if (after >= 3) {
        ++week;  // the last started week has four days or more: it is week -1
    }
    if (week == 0) {
        addRange(length - after, length);
        return;
    }
    // The day after the wanted week. In 2023 with Monday weeks, after is 6 and week -2 has become
    // -1, so end is -7 + 365 - 6 + 7 = 359 and the week is 352 to 358.
    const std::int64_t end = 7 * week + length - after + 7;
    // The week's last day, end - 1, must be at least 4 for four days to lie in the year.
    if (end > 4) {
        addRange(end - 7, end - 1);
    }
}

}  // namespace

DaySet ResolveMonthDays(int year, int month, const DaySet& monthDays) {
    DaySet days;
    if (!MonthInRange(month)) {
        return days;
    }
    const int length = DaysInMonth(year, month);
    bool beyondLength = false;
    for (const std::int32_t day : monthDays) {
        if (day >= 1 && day <= length) {
            days.insert(day);
        } else if (day >= -length && day <= -1) {
            days.insert(length + day + 1);
        } else if (day > length && day <= 31) {
            beyondLength = true;
        }
    }
    if (days.empty() && beyondLength) {
        days.insert(length);
    }
    return days;
}

// Unlike in ResolveMonthDays, no day stands in for one past the end: 366 names nothing in a
// 365-day year.
DaySet ResolveYearDays(int year, const DaySet& yearDays) {
    DaySet days;
    const int length = DaysInYear(year);
    for (const std::int32_t day : yearDays) {
        if (day >= 1 && day <= length) {
            days.insert(day);
        } else if (day >= -length && day <= -1) {
            days.insert(length + day + 1);
        }
    }
    return days;
}

DaySet WeekdaysInMonth(int year, int month, const ByDaySet& byDay) {
    DaySet days;
    if (!MonthInRange(month)) {
        return days;
    }
    const int first = MonthFirstWeekday(year, month);
    const int last = MonthLastWeekday(year, month);
    for (const ByDayPair& pair : byDay) {
        // Pairs may meet on one day: in a 28-day month the fourth and the last Friday are the
        // same.
        AddWeekdayDays(DaysInMonth(year, month), first, last, pair, &days);
    }
    return days;
}

DaySet WeekdayInMonth(int year, int month, const ByDayPair& pair) {
    return WeekdaysInMonth(year, month, ByDaySet{pair});
}

DaySet WeekdaysInYear(int year, const ByDaySet& byDay) {
    DaySet days;
    const int first = WeekdayOfDayNumber(DayNumberOf(year, 1, 1));
    const int last = WeekdayOfDayNumber(DayNumberOf(year, 12, 31));
    for (const ByDayPair& pair : byDay) {
        AddWeekdayDays(DaysInYear(year), first, last, pair, &days);
    }
    return days;
}

DaySet WeekdayInYear(int year, const ByDayPair& pair) {
    return WeekdaysInYear(year, ByDaySet{pair});
}

DaySet WeeksInYear(int year, const DaySet& weekNumbers, int weekStart) {
    DaySet days;
    // Two numbers may name one week: in 2020 with Monday weeks, 53 and -1 both give days 363 to
    // 366.
    for (const std::int32_t week : weekNumbers) {
        AddWeekDays(year, week, weekStart, &days);
    }
    return days;
}

DaySet WeekInYear(int year, int weekNumber, int weekStart) {
    DaySet days;
    AddWeekDays(year, weekNumber, weekStart, &days);
    return days;
}

}  // namespace sorvan::Calendar
