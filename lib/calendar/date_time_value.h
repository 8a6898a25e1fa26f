// DATE (kind 3) and DATE-TIME (kind 4): one class, told apart by the date-only flag.
//
// The conversions keep the year between 1900 and 2900. UTC arithmetic is pure calendar
// arithmetic, exact over that range and independent of the process time zone; only ToTm,
// ToLocal and the kLocalZoneOffset marker read the local zone.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

class DateTimeValue : public Value {
public:
    // Empty: every field 0, not UTC.
    explicit DateTimeValue(int dateOnly = 0);
    DateTimeValue(const DateTimeValue& other) = default;
    DateTimeValue& operator=(const DateTimeValue& other) = default;
    // A DATE-TIME of the fields as given (month to second are taken as signed bytes).
    DateTimeValue(int year, int month, int day, int hour, int minute, int second, bool utc);
    // A DATE at midnight, not UTC.
    DateTimeValue(int year, int month, int day);
    // The instant as UTC fields (SetTime with offset 0).
    DateTimeValue(std::int64_t seconds, int dateOnly);

    int GetType() const override;
    Value* Clone() const override;
    // DATE: YYYYMMDD. DATE-TIME: YYYYMMDDTHHMMSS, with "Z" when UTC. Fields that do not fit
    // their digits (a year outside 0-9999, another field outside 0-99) are refused: -1 with
    // ERROR_INVALID_DATA, nothing written.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    // Reads YYYYMMDD "T" HHMMSS with an optional "Z" (15 or 16 characters; no field's range is
    // checked, a year above 2900 becomes 2900). A date-only value keeps only the date. 0, or -1
    // with the value unchanged for any other text.
    int Parse(const char* text);

    // Seconds since 1970 of the fields read in a zone `offset` seconds east of UTC (markers as
    // SubtractOffset reads them), or in UTC when the value is UTC. Out-of-range fields carry
    // over; a year of 1900 or less is first raised to 1900 in the value itself.
    std::int64_t ToTime(std::int32_t offset);

    // Sets the fields to the instant shown in a zone `offset` seconds east of UTC (markers as
    // AddOffset reads them); UTC exactly when the offset is 0. A count below the offset's
    // magnitude (markers resolved) counts as 0, and an instant past the end of 2900 as its last second. The
    // time is cleared for a date-only value. -1 (ERROR_INVALID_DATA), value unchanged, for the count -1.
    int SetTime(std::int64_t seconds, std::int32_t offset);

    // The current time as UTC.
    void SetNow();
    // The fields moved from UTC into the local zone's time at that instant (the UTC flag is kept).
    // -1 with the value unchanged when the runtime cannot give the local time.
    int ToLocal();
    // ToTime(0) minus the reference, or -1 when the value is earlier.
    std::int64_t SecondsSince(std::int64_t reference);

    // Sets every field and makes the value a DATE-TIME.
    void SetFields(int year, int month, int day, int hour, int minute, int second, bool utc);
    bool IsDateOnly() const { return dateOnly_ != 0; }
    // A flag of 1 also clears the time.
    void SetDateOnly(int dateOnly);
    // Copies the date-only flag, the date and the time; this value's UTC flag stays.
    void AssignFields(const DateTimeValue& other);
    // Copies every field, the UTC flag included; nothing for a null target.
    static void CopyDateTime(DateTimeValue* target, const DateTimeValue& source);

    // Date and time equal (the flags are not compared).
    bool Equals(const DateTimeValue& other) const;
    bool IsBefore(const DateTimeValue& other) const;
    bool IsAfter(const DateTimeValue& other) const;
    // Negative, 0 or positive as this value's date is before, equal to or after the other's;
    // with equal dates and `dateOnly` false, the same for the times.
    int Compare(const DateTimeValue& other, bool dateOnly) const;

    // Fills a broken-down time with the fields (a year of 1900 or less first raised to 1900 in
    // the value; a date-only value at 0:00:00) and returns the runtime's local conversion of it.
    std::int64_t ToTm(std::tm* time);
    // Takes the date (a year past 2900 first lowered to 2900, in the record too) and, unless the
    // value is date-only, the time of a broken-down time; the UTC flag stays.
    void FromTm(std::tm* time);

    // Calendar arithmetic.
    // The month is 1-12 and the day between 1 and the month's length.
    bool IsValidDay() const;
    // The day plus the lengths of the months before the value's month (months outside 1-12 add
    // nothing).
    int GetYearDay() const;
    // Sets the date to a day of a year (a negative day counts from the end: -1 is the last day).
    // -1, value unchanged, for a day outside the year. The time is not touched.
    int SetYearDay(int year, int dayOfYear);
    // Days since 1970-01-01 of the value's date (GetYearDay carried into the year, so month 13
    // and days of 0 or less count on).
    std::int32_t GetDayNumber() const;
    // 0 (Sunday) to 6.
    int GetWeekDay() const;
    // Sets the date to a day number between 1900-01-01 and 2900-12-31; -1 (ERROR_BAD_ARGUMENTS),
    // value unchanged, outside that range.
    int SetDayNumber(std::int32_t dayNumber);
    // Carries seconds of 60 or more into minutes, minutes into hours and hours above 23 into
    // days (negative fields are not carried), then rebuilds an invalid date from its day
    // number. 1 when the month or year changed, 0 otherwise; -1 with the value unchanged when the
    // date leaves 1900-2900.
    int Normalise();

    int GetYear() const { return year_; }
    int GetMonth() const { return month_; }
    int GetDay() const { return day_; }
    int GetHour() const { return hour_; }
    int GetMinute() const { return minute_; }
    int GetSecond() const { return second_; }
    bool IsUtc() const { return utc_ != 0; }
    void SetUtc(bool utc) { utc_ = utc ? 1 : 0; }

private:
    std::int16_t day_ = 0;
    std::int16_t month_ = 0;
    std::int16_t year_ = 0;
    std::int16_t hour_ = 0;
    std::int16_t minute_ = 0;
    std::int16_t second_ = 0;
    std::uint8_t utc_ = 0;
    std::int32_t dateOnly_ = 0;
};

// The value when it is a DATE or a DATE-TIME, else null.
DateTimeValue* AsDateTimeValue(Value* value);
const DateTimeValue* AsDateTimeValue(const Value* value);

}  // namespace sorvan::Calendar
