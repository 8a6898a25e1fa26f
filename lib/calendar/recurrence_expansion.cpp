// The enumeration of a recurrence rule's occurrences: period by period (one unit of the rule's
// frequency, INTERVAL units apart), each period expanded into its candidate days and the sets of
// hours, minutes and seconds, BYSETPOS choosing among the period's candidates in time order.
//
// Times are kept as seconds of a floating day count (day number × 86400 + second of the day) in
// 64 bits, so no cursor step can overflow; the calendar questions (which days of a month or year
// a list names) go to recurrence_days.h.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/time/time_units.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/recurrence_days.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// The most values one enumeration examines (candidates from the series start, returned or not).
constexpr std::int32_t kMostValues = 999;
// Consecutive periods without any candidate after which a rule is taken to have no more: a
// satisfiable rule needs far fewer (the day filters of the short frequencies are jumped over).
constexpr std::int64_t kMostEmptyPeriods = 1000000;

std::int64_t SecondsOf(const DateTimeValue& value) {
    const std::int64_t day = DayNumberOf(value.GetYear(), value.GetMonth(), value.GetDay());
    return day * kSecondsPerDay + static_cast<std::int64_t>(value.GetHour()) * 3600 +
           static_cast<std::int64_t>(value.GetMinute()) * 60 + value.GetSecond();
}

const std::int64_t kLastDay = DayNumberOf(kLatestYear, 12, 31);

ByDaySet ToByDaySet(const RecurDays& days) {
    ByDaySet set;
    for (const RecurDay& day : days) {
        set.insert(ByDayPair{day.ordinal, day.weekday});
    }
    return set;
}

DaySet Intersect(const DaySet& a, const DaySet& b) {
    DaySet both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
    return both;
}

bool Has(const RecurNumbers* list, std::int64_t number) {
    return list->count(static_cast<std::int32_t>(number)) != 0;
}

// A time list's numbers that exist on a clock (below `limit`), or the start's when there is no
// list.
std::vector<int> TimesOf(const RecurNumbers* list, int fallback, int limit) {
    if (list == nullptr) {
        return {fallback};
    }
    std::vector<int> times;
    for (const std::int32_t number : *list) {
        if (number >= 0 && number < limit) {
            times.push_back(number);
        }
    }
    return times;
}

}  // namespace

struct RecurValue::Expansion {
    std::int64_t start = 0;
    std::int64_t windowStart = 0;
    std::optional<std::int64_t> windowEnd;
    bool utc = false;
    int dateOnly = 0;
    int startMonth = 1;
    int startDay = 1;
    int startWeekday = 0;
    std::int64_t interval = 1;

    // SECONDLY to WEEKLY: the period's first second; MONTHLY: year × 12 + month - 1; YEARLY: year.
    std::int64_t cursor = 0;

    // The period: day numbers ascending, the time sets, and the chosen candidate indexes.
    std::vector<std::int64_t> days;
    std::vector<int> hours;
    std::vector<int> minutes;
    std::vector<int> seconds;
    std::vector<std::int64_t> positions;  // with BYSETPOS
    std::int64_t total = 0;
    std::int64_t next = 0;  // the next index (or the next position's index)

    std::vector<std::int64_t> excludedDays;
    std::int32_t counter = 0;
    std::int64_t emptyPeriods = 0;
    // The rule's time lists (or the start's time), fixed for the enumeration.
    std::vector<int> ruleHours;
    std::vector<int> ruleMinutes;
    std::vector<int> ruleSeconds;
    // The last day the day filters were asked about: the short frequencies ask once per period.
    std::int64_t askedDay = INT64_MIN;
    bool dayAccepted = false;
    bool done = false;
};

void RecurValue::ExpansionDelete::operator()(Expansion* expansion) const {
    delete expansion;
}

void RecurValue::AddExclusions(Value* chain) {
    AddExclusionCopies(chain);
    delete chain;
}

void RecurValue::AddExclusionCopies(const Value* chain) {
    for (const Value* value = chain; value != nullptr; value = value->GetNext()) {
        if (const DateTimeValue* date = AsDateTimeValue(value)) {
            exclusions_.push_back(*date);
        }
    }
}

namespace {

// The day-level filters of SECONDLY to DAILY: BYMONTH, BYMONTHDAY (resolved for the day's
// month) and the BYDAY pairs without an ordinal.
bool DayAccepted(const RecurNumbers* byMonth, const RecurNumbers* byMonthDay, const RecurDays* byDay,
                 std::int64_t dayNumber) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (!DateOfDayNumber(dayNumber, &year, &month, &day)) {
        return false;
    }
    if (byMonth != nullptr && !Has(byMonth, month)) {
        return false;
    }
    if (byMonthDay != nullptr && ResolveMonthDays(year, month, *byMonthDay).count(day) == 0) {
        return false;
    }
    return byDay == nullptr || byDay->count(RecurDay{0, WeekdayOfDayNumber(dayNumber)}) != 0;
}

}  // namespace

DateTimeValue* RecurValue::FirstOccurrence(const DateTimeValue* start, const DateTimeValue* windowStart,
                                           const DateTimeValue* windowEnd) {
    expansion_.reset();
    if (start == nullptr || windowStart == nullptr || freq_ < kFreqSecondly || freq_ > kFreqYearly) {
        return nullptr;
    }
    if (!start->IsValidDay() || start->GetYear() < kEarliestYear || start->GetYear() > kLatestYear ||
        start->GetHour() < 0 || start->GetHour() > 23 || start->GetMinute() < 0 || start->GetMinute() > 59 ||
        start->GetSecond() < 0 || start->GetSecond() > 59) {
        return nullptr;
    }
    const std::int64_t startSeconds = SecondsOf(*start);
    const std::int64_t windowStartSeconds = SecondsOf(*windowStart);
    if (windowEnd != nullptr &&
        (startSeconds > SecondsOf(*windowEnd) || windowStartSeconds > SecondsOf(*windowEnd))) {
        return nullptr;
    }
    const bool dayList =
        byDay_ || lists_[kByMonth] || lists_[kByMonthDay] || lists_[kByYearDay] || lists_[kByWeekNo];
    if (lists_[kBySetPos] && !dayList) {
        return nullptr;
    }
    // Below MONTHLY a BYDAY pair with an ordinal never matches: without a plain weekday no day
    // ever passes.
    if (freq_ < kFreqMonthly && byDay_ &&
        std::none_of(byDay_->begin(), byDay_->end(), [](const RecurDay& day) { return day.ordinal == 0; })) {
        return nullptr;
    }
    // A time list without a number that exists on a clock names no time at all.
    for (const auto& [list, limit] :
         {std::pair{kByHour, 24}, std::pair{kByMinute, 60}, std::pair{kBySecond, 60}}) {
        if (lists_[list] && TimesOf(&*lists_[list], 0, limit).empty()) {
            return nullptr;
        }
    }
    std::unique_ptr<Expansion> state(NewOrNull<Expansion>());
    if (!state) {
        return nullptr;
    }
    Expansion& x = *state;
    x.start = startSeconds;
    x.windowStart = windowStartSeconds;
    if (windowEnd != nullptr) {
        x.windowEnd = SecondsOf(*windowEnd);
    }
    x.utc = start->IsUtc();
    x.dateOnly = start->IsDateOnly() ? 1 : 0;
    x.startMonth = start->GetMonth();
    x.startDay = start->GetDay();
    const std::int64_t startDayNumber = FloorDiv(startSeconds, kSecondsPerDay);
    x.startWeekday = WeekdayOfDayNumber(startDayNumber);
    x.interval = GetInterval();
    if (freq_ == kFreqWeekly && !byDay_) {
        AddByDay(0, x.startWeekday);
    }
    switch (freq_) {
        case kFreqWeekly: {
            const int back = ((x.startWeekday - weekStart_) % 7 + 7) % 7;
            x.cursor = startSeconds - static_cast<std::int64_t>(back) * kSecondsPerDay;
            break;
        }
        case kFreqMonthly:
            x.cursor = static_cast<std::int64_t>(start->GetYear()) * 12 + start->GetMonth() - 1;
            break;
        case kFreqYearly:
            x.cursor = start->GetYear();
            break;
        default:
            x.cursor = startSeconds;
            break;
    }
    expansion_.reset(state.release());
    try {
        const std::int64_t startSecondOfDay = startSeconds - startDayNumber * kSecondsPerDay;
        x.ruleHours = TimesOf(GetByHour(), static_cast<int>(startSecondOfDay / 3600), 24);
        x.ruleMinutes = TimesOf(GetByMinute(), static_cast<int>(startSecondOfDay / 60 % 60), 60);
        x.ruleSeconds = TimesOf(GetBySecond(), static_cast<int>(startSecondOfDay % 60), 60);
        for (const DateTimeValue& exclusion : exclusions_) {
            x.excludedDays.push_back(
                DayNumberOf(exclusion.GetYear(), exclusion.GetMonth(), exclusion.GetDay()));
        }
        std::sort(x.excludedDays.begin(), x.excludedDays.end());
        ExpandPeriod();
    } catch (const std::bad_alloc&) {
        expansion_.reset();
        return nullptr;
    }
    return NextOccurrence();
}

void RecurValue::ExpandPeriod() {
    Expansion& x = *expansion_;
    x.days.clear();
    x.positions.clear();
    x.next = 0;
    x.total = 0;
    const RecurNumbers* byMonth = GetByMonth();
    const RecurNumbers* byMonthDay = GetByMonthDay();
    const RecurNumbers* byHour = GetByHour();
    const RecurNumbers* byMinute = GetByMinute();
    const RecurNumbers* bySecond = GetBySecond();
    const RecurDays* byDay = GetByDay();
    x.hours = x.ruleHours;
    x.minutes = x.ruleMinutes;
    x.seconds = x.ruleSeconds;

    if (freq_ <= kFreqDaily) {
        const std::int64_t day = FloorDiv(x.cursor, kSecondsPerDay);
        const std::int64_t second = x.cursor - day * kSecondsPerDay;
        const int hour = static_cast<int>(second / 3600);
        const int minute = static_cast<int>(second / 60 % 60);
        const int sec = static_cast<int>(second % 60);
        if (day != x.askedDay) {
            x.askedDay = day;
            x.dayAccepted = DayAccepted(byMonth, byMonthDay, byDay, day);
        }
        if (!x.dayAccepted) {
            return;
        }
        if (freq_ <= kFreqHourly) {
            if (byHour != nullptr && !Has(byHour, hour)) {
                return;
            }
            x.hours = {hour};
        }
        if (freq_ <= kFreqMinutely) {
            if (byMinute != nullptr && !Has(byMinute, minute)) {
                return;
            }
            x.minutes = {minute};
        }
        if (freq_ == kFreqSecondly) {
            if (bySecond != nullptr && !Has(bySecond, sec)) {
                return;
            }
            x.seconds = {sec};
        }
        x.days.push_back(day);
    } else if (freq_ == kFreqWeekly) {
        const std::int64_t first = FloorDiv(x.cursor, kSecondsPerDay);
        for (int k = 0; k < 7; ++k) {
            const std::int64_t day = first + k;
            int year = 0;
            int month = 0;
            int dayOfMonth = 0;
            if (day > kLastDay || !DateOfDayNumber(day, &year, &month, &dayOfMonth)) {
                continue;
            }
            if (byDay->count(RecurDay{0, WeekdayOfDayNumber(day)}) != 0 &&
                (byMonth == nullptr || Has(byMonth, month))) {
                x.days.push_back(day);
            }
        }
    } else {
        const ByDaySet pairs = byDay != nullptr ? ToByDaySet(*byDay) : ByDaySet{};
        // The days a month contributes from BYMONTHDAY and BYDAY (a month day alone when neither).
        auto addMonth = [&](int year, int month, bool withMonthDays, bool withDays) {
            DaySet days;
            if (withMonthDays) {
                days = ResolveMonthDays(year, month, *byMonthDay);
                if (withDays) {
                    days = Intersect(days, WeekdaysInMonth(year, month, pairs));
                }
            } else if (withDays) {
                days = WeekdaysInMonth(year, month, pairs);
            } else if (x.startDay >= 1 && DayFitsMonth(year, month, x.startDay)) {
                days.insert(x.startDay);
            }
            for (const std::int32_t day : days) {
                x.days.push_back(DayNumberOf(year, month, day));
            }
        };
        auto addYearDays = [&](int year, const DaySet& yearDays) {
            for (const std::int32_t day : yearDays) {
                x.days.push_back(DayNumberOf(year, 1, day));
            }
        };
        if (freq_ == kFreqMonthly) {
            const int year = static_cast<int>(FloorDiv(x.cursor, 12));
            const int month = static_cast<int>(x.cursor - static_cast<std::int64_t>(year) * 12) + 1;
            if (byMonth == nullptr || Has(byMonth, month)) {
                addMonth(year, month, byMonthDay != nullptr, byDay != nullptr);
            }
        } else {
            const int year = static_cast<int>(x.cursor);
            // The first of these cases that fits the rule decides the year's days.
            if (byMonth != nullptr) {
                for (const std::int32_t month : *byMonth) {
                    addMonth(year, month, byMonthDay != nullptr, byDay != nullptr);
                }
            } else if (const RecurNumbers* weeks = GetByWeekNo()) {
                // A listed week of the next year may begin in this one, and one of the year
                // before may end in it: those days are this year's too.
                DaySet inWeeks = WeeksInYear(year, *weeks, weekStart_);
                for (const std::int32_t week : *weeks) {
                    const DaySet next = WeekInYear(year + 1, week, weekStart_);
                    if (!next.empty() && *next.begin() == 1 && next.size() < 7) {
                        for (int k = 7 - static_cast<int>(next.size()); k >= 1; --k) {
                            inWeeks.insert(DaysInYear(year) + 1 - k);
                        }
                    }
                    const DaySet before = WeekInYear(year - 1, week, weekStart_);
                    if (!before.empty() && *before.rbegin() == DaysInYear(year - 1) && before.size() < 7) {
                        for (int k = 1; k <= 7 - static_cast<int>(before.size()); ++k) {
                            inWeeks.insert(k);
                        }
                    }
                }
                const ByDaySet weekdays = byDay != nullptr ? pairs : ByDaySet{ByDayPair{0, x.startWeekday}};
                addYearDays(year, Intersect(inWeeks, WeekdaysInYear(year, weekdays)));
            } else if (const RecurNumbers* yearDays = GetByYearDay()) {
                DaySet days = ResolveYearDays(year, *yearDays);
                if (byDay != nullptr) {
                    days = Intersect(days, WeekdaysInYear(year, pairs));
                }
                addYearDays(year, days);
            } else if (byMonthDay != nullptr) {
                for (int month = 1; month <= 12; ++month) {
                    addMonth(year, month, true, byDay != nullptr);
                }
            } else if (byDay != nullptr) {
                addYearDays(year, WeekdaysInYear(year, pairs));
            } else {
                addMonth(year, x.startMonth, false, false);
            }
            std::sort(x.days.begin(), x.days.end());
            x.days.erase(std::unique(x.days.begin(), x.days.end()), x.days.end());
        }
        // Days past the last the values keep are no candidates.
        while (!x.days.empty() && x.days.back() > kLastDay) {
            x.days.pop_back();
        }
    }
    x.total = static_cast<std::int64_t>(x.days.size()) * static_cast<std::int64_t>(x.hours.size()) *
              static_cast<std::int64_t>(x.minutes.size()) * static_cast<std::int64_t>(x.seconds.size());
    if (const RecurNumbers* setPos = GetBySetPos(); setPos != nullptr && x.total > 0) {
        for (const std::int32_t p : *setPos) {
            if (p >= 1 && p <= x.total) {
                x.positions.push_back(p - 1);
            } else if (p <= -1 && -static_cast<std::int64_t>(p) <= x.total) {
                x.positions.push_back(x.total + p);
            }
        }
        std::sort(x.positions.begin(), x.positions.end());
        x.positions.erase(std::unique(x.positions.begin(), x.positions.end()), x.positions.end());
        x.total = static_cast<std::int64_t>(x.positions.size());
    }
}

bool RecurValue::AdvancePeriod() {
    Expansion& x = *expansion_;
    switch (freq_) {
        case kFreqSecondly:
        case kFreqMinutely:
        case kFreqHourly:
        case kFreqDaily: {
            static constexpr std::int64_t kUnits[] = {0, 1, 60, 3600, kSecondsPerDay};
            const std::int64_t step = kUnits[freq_] * x.interval;
            x.cursor += step;
            // A day the day filters reject holds no candidate: the periods inside it are
            // skipped in one step, staying on the INTERVAL grid.
            auto accepted = [&](std::int64_t day) {
                if (day != x.askedDay) {
                    x.askedDay = day;
                    x.dayAccepted = DayAccepted(GetByMonth(), GetByMonthDay(), GetByDay(), day);
                }
                return x.dayAccepted;
            };
            while (FloorDiv(x.cursor, kSecondsPerDay) <= kLastDay &&
                   !accepted(FloorDiv(x.cursor, kSecondsPerDay))) {
                const std::int64_t nextDay = (FloorDiv(x.cursor, kSecondsPerDay) + 1) * kSecondsPerDay;
                x.cursor += (nextDay - x.cursor + step - 1) / step * step;
            }
            return FloorDiv(x.cursor, kSecondsPerDay) <= kLastDay;
        }
        case kFreqWeekly:
            x.cursor += 7 * kSecondsPerDay * x.interval;
            return FloorDiv(x.cursor, kSecondsPerDay) <= kLastDay;
        case kFreqMonthly: {
            const RecurNumbers* byMonth = GetByMonth();
            // The months reached repeat after at most 12 steps: a listed month not among them
            // is never reached.
            for (int step = 0; step < 12; ++step) {
                x.cursor += x.interval;
                if (FloorDiv(x.cursor, 12) > kLatestYear) {
                    return false;
                }
                if (byMonth == nullptr || Has(byMonth, x.cursor - FloorDiv(x.cursor, 12) * 12 + 1)) {
                    return true;
                }
            }
            return false;
        }
        case kFreqYearly:
            x.cursor += x.interval;
            return x.cursor <= kLatestYear;
        default:
            return false;
    }
}

DateTimeValue* RecurValue::NextOccurrence() {
    if (!expansion_) {
        return nullptr;
    }
    Expansion& x = *expansion_;
    try {
        while (!x.done) {
            if (x.next >= x.total) {
                if (x.total > 0) {
                    x.emptyPeriods = 0;
                } else if (++x.emptyPeriods >= kMostEmptyPeriods) {
                    x.done = true;
                    break;
                }
                if (!AdvancePeriod()) {
                    x.done = true;
                    break;
                }
                ExpandPeriod();
                continue;
            }
            const std::int64_t q = x.positions.empty() ? x.next : x.positions[x.next];
            ++x.next;
            const std::int64_t s = static_cast<std::int64_t>(x.seconds.size());
            const std::int64_t m = static_cast<std::int64_t>(x.minutes.size());
            const std::int64_t h = static_cast<std::int64_t>(x.hours.size());
            const std::int64_t day = x.days[q / (s * m * h)];
            const std::int64_t candidate = day * kSecondsPerDay + x.hours[(q / (s * m)) % h] * 3600 +
                                           x.minutes[(q / s) % m] * 60 + x.seconds[q % s];
            // Candidates before the series start are no occurrences and do not count.
            if (candidate < x.start) {
                continue;
            }
            ++x.counter;
            const std::int32_t count = GetCount();
            if (x.counter > kMostValues || (count != 0 && x.counter > count) ||
                (x.windowEnd && candidate > *x.windowEnd)) {
                x.done = true;
                break;
            }
            if (candidate < x.windowStart ||
                std::binary_search(x.excludedDays.begin(), x.excludedDays.end(), day)) {
                continue;
            }
            int year = 0;
            int month = 0;
            int dayOfMonth = 0;
            DateOfDayNumber(day, &year, &month, &dayOfMonth);
            const std::int64_t second = candidate - day * kSecondsPerDay;
            auto* value =
                new DateTimeValue(year, month, dayOfMonth, static_cast<int>(second / 3600),
                                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60), x.utc);
            if (x.dateOnly != 0) {
                value->SetDateOnly(1);
            }
            return value;
        }
    } catch (const std::bad_alloc&) {
        x.done = true;
    }
    return nullptr;
}

}  // namespace sorvan::Calendar
