/*
 * Keeps a date or date-time as separate 16-bit fields beside a UTC flag and a date-only flag, and
 * converts it to and from text, second counts, broken-down times and day numbers. SetFields stores
 * what it is given, so a value may hold month 13 or second 75 until Normalise carries it. Parse,
 * SetTime, ToLocal, SetYearDay, SetDayNumber and Normalise finish their checks before storing the
 * first field, so a -1 leaves the old value in place. ToTime and ToTm may themselves raise the
 * stored year to 1900.
 */
#include "lib/calendar/date_time_value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lib/base/time/time_units.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/time_conversion.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// 2900-12-31 23:59:59 UTC: the last instant SetTime shows.
constexpr std::int64_t kLatestValueTime = 29379542399;
// Day numbers of 1900-01-01 and 2900-12-31.
constexpr std::int64_t kFirstValueDay = -25567;
constexpr std::int64_t kLastValueDay = 340040;

bool FitsDigits(int value, int maximum) {
    return value >= 0 && value <= maximum;
}

int ReadDigits(const char* text, int count) {
    int number = 0;
    for (int i = 0; i < count; ++i) {
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

// Stops at the first other character, the closing null included, so it does not run past the end
// of a short text.
bool AreDigits(const char* text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The day of the year of a day in a month, months outside 1-12 adding nothing.
std::int64_t YearDayOf(int year, int month, std::int64_t day) {
    std::int64_t yearDay = day;
    // Month 0 or less adds no months and month 13 or above adds all twelve, so month 14 counts
    // like month 13. Day 0 of March 2024 gives 0 + 31 + 29 = 60, the year day of 29 February.
    for (int m = 1; m < month && m <= 12; ++m) {
        yearDay += DaysInMonth(year, m);
    }
    return yearDay;
}

// Keeps the sign of a difference too wide for int. Years 32767 and -32768 lie 65535 * 65536 =
// 4294901760 apart in the date key, which a plain cast would turn into -65536.
int Saturate(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

DateTimeValue::DateTimeValue(int dateOnly) : dateOnly_(dateOnly) {}

// An argument beyond a signed byte changes here, a day of 200 becoming -56, whereas the
// three-argument constructor and SetFields keep 16 bits.
DateTimeValue::DateTimeValue(int year, int month, int day, int hour, int minute, int second, bool utc)
    : day_(static_cast<std::int8_t>(day)),
      month_(static_cast<std::int8_t>(month)),
      year_(static_cast<std::int16_t>(year)),
      hour_(static_cast<std::int8_t>(hour)),
      minute_(static_cast<std::int8_t>(minute)),
      second_(static_cast<std::int8_t>(second)),
      utc_(utc ? 1 : 0) {}

DateTimeValue::DateTimeValue(int year, int month, int day)
    : day_(static_cast<std::int16_t>(day)),
      month_(static_cast<std::int16_t>(month)),
      year_(static_cast<std::int16_t>(year)),
      dateOnly_(1) {}

// The flag must be set before SetTime runs, since SetTime reads it to decide whether to keep the
// time. A count of -1 is refused there, which leaves every field 0 but the value marked as UTC.
DateTimeValue::DateTimeValue(std::int64_t seconds, int dateOnly) : utc_(1), dateOnly_(dateOnly) {
    SetTime(seconds, 0);
}

int DateTimeValue::GetType() const {
    return dateOnly_ != 0 ? kValueDate : kValueDateTime;
}

Value* DateTimeValue::Clone() const {
    return NewOrNull<DateTimeValue>(*this);
}

int DateTimeValue::Write(Stream* stream, const char* /*context*/) {
    // A field that does not fit its digits would make a longer, unreadable text.
    const bool dateFits = FitsDigits(year_, 9999) && FitsDigits(month_, 99) && FitsDigits(day_, 99);
    const bool timeFits = FitsDigits(hour_, 99) && FitsDigits(minute_, 99) && FitsDigits(second_, 99);
    if (!dateFits || (!IsDateOnly() && !timeFits)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    // The longest text has 16 characters, 8 for the date, the T, 6 for the time and the Z, plus
    // the closing null. It fits only because the digit checks came first.
    char text[17];
    int length = 0;
    if (IsDateOnly()) {
        length = std::snprintf(text, sizeof text, "%04d%02d%02d", year_, month_, day_);
    } else {
        length = std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", year_, month_, day_, hour_,
                               minute_, second_, utc_ != 0 ? "Z" : "");
    }
    return WriteBytes(stream, std::string_view(text, static_cast<std::size_t>(length)));
}

void DateTimeValue::PrintTo(std::string* out) const {
    char text[96];
    if (IsDateOnly()) {
        std::snprintf(text, sizeof text, "%04d/%02d/%02d", year_, month_, day_);
    } else {
        std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d/%02d/%02d %s", year_, month_, day_, hour_,
                      minute_, second_, utc_ != 0 ? "UTC" : "LOCAL");
    }
    out->append(text);
}

int DateTimeValue::Parse(const char* text) {
    if (text == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Looking at 17 characters is enough to tell a text that is too long. The length is tested
    // first because the checks after it index up to text[15].
    const std::size_t length = ::strnlen(text, 17);
    const bool shaped = (length == 15 || length == 16) && AreDigits(text, 8) && text[8] == 'T' &&
                        AreDigits(text + 9, 6) && (length == 15 || text[15] == 'Z');
    if (!shaped) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    year_ = static_cast<std::int16_t>(std::min(ReadDigits(text, 4), kLatestYear));
    month_ = static_cast<std::int16_t>(ReadDigits(text + 4, 2));
    day_ = static_cast<std::int16_t>(ReadDigits(text + 6, 2));
    if (IsDateOnly()) {
        hour_ = minute_ = second_ = 0;
    } else {
        hour_ = static_cast<std::int16_t>(ReadDigits(text + 9, 2));
        minute_ = static_cast<std::int16_t>(ReadDigits(text + 11, 2));
        second_ = static_cast<std::int16_t>(ReadDigits(text + 13, 2));
    }
    utc_ = length == 16 ? 1 : 0;
    return 0;
}

std::int64_t DateTimeValue::ToTime(std::int32_t offset) {
    if (utc_ != 0) {
        offset = 0;
    }
    if (year_ <= kEarliestYear) {
        year_ = kEarliestYear;
    }
    // DayNumberOf carries the month as well as the day, so month 14 is February of the next year
    // here, while GetDayNumber counts it like month 13. For 2024-02-29 01:00:00 and an offset of
    // 3600, the 19782 days and 3600 seconds come back to 1709164800.
    std::int64_t seconds = DayNumberOf(year_, month_, day_) * kSecondsPerDay;
    if (!IsDateOnly()) {
        seconds += static_cast<std::int64_t>(hour_) * 3600 + minute_ * 60 + second_;
    }
    return SubtractOffset(seconds, offset);
}

int DateTimeValue::SetTime(std::int64_t seconds, std::int32_t offset) {
    // -1 is the failure result of the time functions, not an instant.
    if (seconds == -1) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    // The shift the offset stands for (the markers resolved). A count below its magnitude is read
    // as the epoch, so that times stored as such small counts keep converting as they always did.
    const std::int64_t shift = AddOffset(0, offset);
    // Used at both ends. A count of 1000 with a shift of -3600 becomes 0 and shows 1969-12-31
    // 23:00:00; with no shift, every negative count becomes 0. At the top it widens the first
    // limit, since a zone west of UTC still shows such later instants within 2900, and the capped
    // sum cannot overflow.
    const std::int64_t magnitude = shift < 0 ? -shift : shift;
    if (seconds < magnitude) {
        seconds = 0;
    }
    // Clamped after the shift, in 64 bits, so that no offset can carry the time past 2900.
    const std::int64_t shifted =
        std::min(std::min(seconds, kLatestValueTime + magnitude) + shift, kLatestValueTime);
    std::tm fields{};
    if (!UtcBreakdown(shifted, &fields)) {
        return -1;
    }
    year_ = static_cast<std::int16_t>(fields.tm_year + 1900);
    month_ = static_cast<std::int16_t>(fields.tm_mon + 1);
    day_ = static_cast<std::int16_t>(fields.tm_mday);
    if (IsDateOnly()) {
        hour_ = minute_ = second_ = 0;
    } else {
        hour_ = static_cast<std::int16_t>(fields.tm_hour);
        minute_ = static_cast<std::int16_t>(fields.tm_min);
        second_ = static_cast<std::int16_t>(fields.tm_sec);
    }
    // Tests the argument and not the shift, so a marker that resolves to no shift still leaves the
    // value not UTC.
    utc_ = offset == 0 ? 1 : 0;
    return 0;
}

void DateTimeValue::SetNow() {
    SetTime(CurrentTime(), 0);
}

int DateTimeValue::ToLocal() {
    // Works on a copy, since ToTime may raise the year and a failure below must leave this value
    // alone. The fields are read as UTC whatever the flag says, so a second call would shift them
    // again.
    const std::int64_t seconds = DateTimeValue(*this).ToTime(0);
    std::tm local{};
    // The offset in force at that instant, not today's: a summer date read in winter keeps its
    // summer time.
    if (!LocalBreakdown(seconds, &local)) {
        return -1;
    }
    year_ = static_cast<std::int16_t>(local.tm_year + 1900);
    month_ = static_cast<std::int16_t>(local.tm_mon + 1);
    day_ = static_cast<std::int16_t>(local.tm_mday);
    if (IsDateOnly()) {
        hour_ = minute_ = second_ = 0;
    } else {
        hour_ = static_cast<std::int16_t>(local.tm_hour);
        minute_ = static_cast<std::int16_t>(local.tm_min);
        second_ = static_cast<std::int16_t>(local.tm_sec);
    }
    return 0;
}

std::int64_t DateTimeValue::SecondsSince(std::int64_t reference) {
    const std::int64_t difference = ToTime(0) - reference;
    return difference < 0 ? -1 : difference;
}

void DateTimeValue::SetFields(int year, int month, int day, int hour, int minute, int second, bool utc) {
    year_ = static_cast<std::int16_t>(year);
    month_ = static_cast<std::int16_t>(month);
    day_ = static_cast<std::int16_t>(day);
    hour_ = static_cast<std::int16_t>(hour);
    minute_ = static_cast<std::int16_t>(minute);
    second_ = static_cast<std::int16_t>(second);
    utc_ = utc ? 1 : 0;
    dateOnly_ = 0;
}

void DateTimeValue::SetDateOnly(int dateOnly) {
    dateOnly_ = dateOnly;
    if (dateOnly != 0) {
        hour_ = minute_ = second_ = 0;
    }
}

void DateTimeValue::AssignFields(const DateTimeValue& other) {
    const std::uint8_t utc = utc_;
    CopyDateTime(this, other);
    utc_ = utc;
}

void DateTimeValue::CopyDateTime(DateTimeValue* target, const DateTimeValue& source) {
    if (target == nullptr) {
        return;
    }
    target->day_ = source.day_;
    target->month_ = source.month_;
    target->year_ = source.year_;
    target->hour_ = source.hour_;
    target->minute_ = source.minute_;
    target->second_ = source.second_;
    target->utc_ = source.utc_;
    target->dateOnly_ = source.dateOnly_;
}

// Compares fields and not instants: 24:00:00 on one day differs from 00:00:00 on the next until
// Normalise has run.
bool DateTimeValue::Equals(const DateTimeValue& other) const {
    return year_ == other.year_ && month_ == other.month_ && day_ == other.day_ && hour_ == other.hour_ &&
           minute_ == other.minute_ && second_ == other.second_;
}

bool DateTimeValue::IsBefore(const DateTimeValue& other) const {
    return Compare(other, false) < 0;
}

bool DateTimeValue::IsAfter(const DateTimeValue& other) const {
    return Compare(other, false) > 0;
}

int DateTimeValue::Compare(const DateTimeValue& other, bool dateOnly) const {
    // Packs the date so that the year outweighs the month and the month the day, which holds while
    // day and month lie in 0-255: day 256 of month 1 and day 0 of month 2 both add 512. 2024-01-01
    // less 2023-12-31 gives 65536 - 2816 - 30 = 62690, so it is later.
    const auto dateKey = [](const DateTimeValue& v) {
        return static_cast<std::int64_t>(v.day_) + 256 * static_cast<std::int64_t>(v.month_) +
               65536 * static_cast<std::int64_t>(v.year_);
    };
    const auto timeKey = [](const DateTimeValue& v) {
        return static_cast<std::int64_t>(v.second_) + 256 * static_cast<std::int64_t>(v.minute_) +
               65536 * static_cast<std::int64_t>(v.hour_);
    };
    const std::int64_t dates = dateKey(*this) - dateKey(other);
    if (dates != 0 || dateOnly) {
        return Saturate(dates);
    }
    return Saturate(timeKey(*this) - timeKey(other));
}

std::int64_t DateTimeValue::ToTm(std::tm* time) {
    if (year_ <= kEarliestYear) {
        year_ = kEarliestYear;
    }
    ClearTm(time);
    time->tm_mday = day_;
    time->tm_mon = month_ - 1;
    time->tm_year = year_ - 1900;
    if (!IsDateOnly()) {
        time->tm_hour = hour_;
        time->tm_min = minute_;
        time->tm_sec = second_;
    }
    // The UTC flag plays no part: the fields are converted as local time even in a UTC value.
    return LocalMakeTime(time);
}

void DateTimeValue::FromTm(std::tm* time) {
    // Lowered before the cast to 16 bits, so a far year cannot wrap. A year before 1900 is not
    // raised.
    if (time->tm_year > kLatestYear - 1900) {
        time->tm_year = kLatestYear - 1900;
    }
    day_ = static_cast<std::int16_t>(time->tm_mday);
    month_ = static_cast<std::int16_t>(time->tm_mon + 1);
    year_ = static_cast<std::int16_t>(time->tm_year + 1900);
    if (IsDateOnly()) {
        hour_ = minute_ = second_ = 0;
    } else {
        hour_ = static_cast<std::int16_t>(time->tm_hour);
        minute_ = static_cast<std::int16_t>(time->tm_min);
        second_ = static_cast<std::int16_t>(time->tm_sec);
    }
}

bool DateTimeValue::IsValidDay() const {
    return month_ >= 1 && month_ <= 12 && day_ >= 1 && day_ <= DaysInMonth(year_, month_);
}

int DateTimeValue::GetYearDay() const {
    return static_cast<int>(YearDayOf(year_, month_, day_));
}

int DateTimeValue::SetYearDay(int year, int dayOfYear) {
    const int daysInYear = DaysInYear(year);
    if (dayOfYear < 0) {
        dayOfYear += daysInYear + 1;
    }
    if (dayOfYear < 1 || dayOfYear > daysInYear || year < std::numeric_limits<std::int16_t>::min() ||
        year > std::numeric_limits<std::int16_t>::max()) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    int month = 1;
    // The range test above makes the loop end by December; beyond it DaysInMonth gives 0 and
    // nothing would stop the count. Day 60 of 2024 loses the 31 of January and stops at 29 in
    // February.
    while (dayOfYear > DaysInMonth(year, month)) {
        dayOfYear -= DaysInMonth(year, month);
        ++month;
    }
    year_ = static_cast<std::int16_t>(year);
    month_ = static_cast<std::int16_t>(month);
    day_ = static_cast<std::int16_t>(dayOfYear);
    return 0;
}

std::int32_t DateTimeValue::GetDayNumber() const {
    // One is taken off because 1 January is already year day 1. The result fits 32 bits, as a
    // 16-bit year stays within about 12 million days.
    return static_cast<std::int32_t>(DayNumberOf(year_, 1, 1) + YearDayOf(year_, month_, day_) - 1);
}

int DateTimeValue::GetWeekDay() const {
    return WeekdayOfDayNumber(GetDayNumber());
}

int DateTimeValue::SetDayNumber(std::int32_t dayNumber) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (dayNumber < kFirstValueDay || dayNumber > kLastValueDay ||
        !DateOfDayNumber(dayNumber, &year, &month, &day)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    year_ = static_cast<std::int16_t>(year);
    month_ = static_cast<std::int16_t>(month);
    day_ = static_cast<std::int16_t>(day);
    return 0;
}

int DateTimeValue::Normalise() {
    // Carried in wide temporaries and stored only on success, so a failure leaves the value as
    // it was and no carry can overflow a 16-bit field.
    std::int32_t second = second_;
    std::int32_t minute = minute_;
    std::int32_t hour = hour_;
    std::int64_t day = day_;
    // Smallest unit first, since each carry can fill the next one: 23:59:60 ends as 00:00:00 a day
    // later. Negative fields are skipped, as division rounds towards zero and would leave a
    // negative rest.
    if (second >= 60) {
        minute += second / 60;
        second %= 60;
    }
    if (minute >= 60) {
        hour += minute / 60;
        minute %= 60;
    }
    if (hour > 23) {
        day += hour / 24;
        hour %= 24;
    }
    int year = year_;
    int month = month_;
    int result = 0;
    // Only a date off the calendar goes through its day number and the range test. A valid one is
    // stored as it is and reports 0, also when carried hours moved the day within its month.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        const std::int64_t dayNumber = DayNumberOf(year, 1, 1) + YearDayOf(year, month, day) - 1;
        int newDay = 0;
        if (dayNumber < kFirstValueDay || dayNumber > kLastValueDay ||
            !DateOfDayNumber(dayNumber, &year, &month, &newDay)) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        // Compares with month_ and year_ while they still hold the old date, so this has to come
        // before the stores.
        result = month != month_ || year != year_ ? 1 : 0;
        day = newDay;
    }
    year_ = static_cast<std::int16_t>(year);
    month_ = static_cast<std::int16_t>(month);
    day_ = static_cast<std::int16_t>(day);
    hour_ = static_cast<std::int16_t>(hour);
    minute_ = static_cast<std::int16_t>(minute);
    second_ = static_cast<std::int16_t>(second);
    return result;
}

DateTimeValue* AsDateTimeValue(Value* value) {
    if (value == nullptr) {
        return nullptr;
    }
    const int kind = value->GetType();
    // The cast rests on the kind alone, so another class derived from Value must not return either
    // of these two kinds.
    return kind == kValueDate || kind == kValueDateTime ? static_cast<DateTimeValue*>(value) : nullptr;
}

const DateTimeValue* AsDateTimeValue(const Value* value) {
    return AsDateTimeValue(const_cast<Value*>(value));
}

}  // namespace sorvan::Calendar
