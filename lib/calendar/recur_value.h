// RECUR (kind 9): the recurrence rule of an RRULE or EXRULE property, with its frequency,
// interval, end (a count or an UNTIL date), week start and BYxxx lists. The rule can also be kept
// as a compact binary image (WriteImage, ReadImage).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/calendar/date_time_value.h"
#include "lib/calendar/value.h"

namespace sorvan::Calendar {

// FREQ numbers; 0 is "no frequency" and numbers above 7 are not valid.
enum RecurFrequency : int {
    kFreqNone = 0,
    kFreqSecondly = 1,
    kFreqMinutely = 2,
    kFreqHourly = 3,
    kFreqDaily = 4,
    kFreqWeekly = 5,
    kFreqMonthly = 6,
    kFreqYearly = 7,
};

// One BYDAY element: every such weekday (ordinal 0) or the n-th one (1 first, -1 last, ...) of
// the period. Ordered by ordinal * 7 + weekday, so -1SU < SU < MO < ... < SA < 1SU.
struct RecurDay {
    std::int32_t ordinal;
    std::int32_t weekday;  // 0 Sunday ... 6 Saturday

    std::int64_t Key() const { return static_cast<std::int64_t>(ordinal) * 7 + weekday; }
    bool operator<(const RecurDay& other) const { return Key() < other.Key(); }
    bool operator==(const RecurDay& other) const { return Key() == other.Key(); }
};

using RecurNumbers = std::set<std::int32_t>;
using RecurDays = std::set<RecurDay>;

// The BYxxx number lists, in the order of the stored image.
enum RecurList : int {
    kBySecond = 0,
    kByMinute,
    kByHour,
    kByMonthDay,
    kByYearDay,
    kByWeekNo,
    kByMonth,
    kBySetPos,
    kRecurListCount,
};

class RecurValue : public Value {
public:
    // FREQ=DAILY, INTERVAL 1, no end, WKST SU, no lists.
    RecurValue();
    // Copies the rule fields, the lists and the exclusions (not the extension text nor an
    // enumeration in progress).
    RecurValue(const RecurValue& other);
    RecurValue& operator=(const RecurValue&) = delete;
    ~RecurValue() override;

    int GetType() const override;
    // A copy with the rule fields, the lists and the extension text.
    Value* Clone() const override;
    // The rule text without the property name: FREQ, UNTIL, COUNT, INTERVAL, the lists, WKST and
    // the extension text. -1 at the first short write, or for a FREQ or WKST without a word
    // (nothing written then).
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    int GetFreq() const { return freq_; }
    void SetFreq(int freq) { freq_ = freq; }
    // 0 or less is stored as 1; every positive interval is kept (the expansion bounds its own
    // work).
    void SetInterval(std::int32_t interval);
    // The interval, 1 when a stored one is below 1.
    std::int32_t GetInterval();
    // Removes UNTIL; a count below 0 is stored as 0 (no count).
    void SetCount(std::int32_t count);
    std::int32_t GetCount() const { return count_; }
    // Removes the count; the value (may be null) is owned from now on.
    void SetUntil(DateTimeValue* until);
    // UNTIL as a new UTC DATE-TIME of the fields.
    void SetUntil(int year, int month, int day, int hour, int minute, int second);
    DateTimeValue* GetUntil() const { return until_.get(); }
    // False, nothing changed, for a weekday above 6 (or below 0).
    bool SetWeekStart(int weekday);
    int GetWeekStart() const { return weekStart_; }

    // Insert a number into a list (created on first use); a number already there is not added
    // twice. No range is checked here: the reader checks before it adds.
    bool AddBySecond(std::int32_t number) { return AddTo(kBySecond, number); }
    bool AddByMinute(std::int32_t number) { return AddTo(kByMinute, number); }
    bool AddByHour(std::int32_t number) { return AddTo(kByHour, number); }
    bool AddByMonthDay(std::int32_t number) { return AddTo(kByMonthDay, number); }
    bool AddByYearDay(std::int32_t number) { return AddTo(kByYearDay, number); }
    bool AddByWeekNo(std::int32_t number) { return AddTo(kByWeekNo, number); }
    bool AddByMonth(std::int32_t number) { return AddTo(kByMonth, number); }
    bool AddBySetPos(std::int32_t number) { return AddTo(kBySetPos, number); }
    bool AddTo(RecurList list, std::int32_t number);
    // False for a weekday outside 0-6.
    bool AddByDay(std::int32_t ordinal, std::int32_t weekday);
    // Unless the low 8 bits are 0: BYDAY becomes (ordinal, i) for each bit i of 0-6 set.
    void SetByDayMask(std::int32_t ordinal, std::uint32_t mask);
    // Without BYDAY, *mask = defaultMask and true. Otherwise the bits of the weekdays in key
    // order, false as soon as a pair with an ordinal is met (its bit included).
    bool GetByDayMask(std::uint32_t* mask, std::uint32_t defaultMask) const;

    // The list, or null while it is absent (a present list is never empty).
    const RecurNumbers* GetList(RecurList list) const;
    const RecurNumbers* GetBySecond() const { return GetList(kBySecond); }
    const RecurNumbers* GetByMinute() const { return GetList(kByMinute); }
    const RecurNumbers* GetByHour() const { return GetList(kByHour); }
    const RecurNumbers* GetByMonthDay() const { return GetList(kByMonthDay); }
    const RecurNumbers* GetByYearDay() const { return GetList(kByYearDay); }
    const RecurNumbers* GetByWeekNo() const { return GetList(kByWeekNo); }
    const RecurNumbers* GetByMonth() const { return GetList(kByMonth); }
    const RecurNumbers* GetBySetPos() const { return GetList(kBySetPos); }
    const RecurDays* GetByDay() const { return byDay_ ? &*byDay_ : nullptr; }

    // Appends ";NAME=VALUE" to the extension text, written after WKST.
    bool AddExtension(const char* name, const char* value);
    const std::string& GetExtensions() const { return extensions_; }

    // 0 when FREQ, INTERVAL, COUNT, UNTIL and the nine lists are equal (an absent list differs
    // from a present one), else 1. WKST and the extensions are not compared.
    int Equals(const RecurValue& other) const;

    // The occurrences of the rule for a series beginning at `start`, one at a time and ascending.
    // FirstOccurrence restarts the enumeration and gives the first occurrence not before
    // `windowStart` and not after `windowEnd` (null: no end) as a new value the caller owns, or
    // null when there is none; NextOccurrence gives the following ones, null at the end and after
    // it. COUNT counts occurrences from the series start, also those before the window and those
    // excluded; UNTIL is not consulted (a caller that wants it passes it as the window end).
    // Times are compared as their fields show them; the values carry the start's UTC and date-only
    // flags. The enumeration never gives more than 999 values nor goes past the year 2900. A
    // start that the rule does not produce is no occurrence. A WEEKLY rule without BYDAY gains
    // the start's weekday as its BYDAY.
    DateTimeValue* FirstOccurrence(const DateTimeValue* start, const DateTimeValue* windowStart,
                                   const DateTimeValue* windowEnd);
    DateTimeValue* NextOccurrence();
    // Dates whose whole days the enumeration leaves out (they still count towards COUNT).
    // AddExclusions takes the chain and everything linked to it; AddExclusionCopies copies it.
    // Values in the chain that are no DATE or DATE-TIME are ignored; null adds nothing.
    void AddExclusions(Value* chain);
    void AddExclusionCopies(const Value* chain);
    const std::vector<DateTimeValue>& GetExclusions() const { return exclusions_; }

    // The binary image: a 22-byte header, then the eight number lists and BYDAY, each with a
    // length that counts itself. 0, or -1 at the first short write.
    int WriteImage(Stream* stream) const;
    // Reads an image. -1 for a short image, and for one that no rule writes (FREQ outside 1-7,
    // WKST above 6, a negative COUNT, an UNTIL outside 1900-2900 or of an unknown form, a list
    // length not 4 plus whole elements or longer than the largest valid list, an element out of
    // its range); a length below 4 also sets the error text "Invalid storage image for
    // recurence". The rule is changed only when the whole image was good.
    int ReadImage(Stream* stream);

private:
    struct Expansion;
    struct ExpansionDelete {
        void operator()(Expansion* expansion) const;
    };
    // The candidates of the period at the cursor.
    void ExpandPeriod();
    // Moves the cursor to the next period that may hold a candidate; false when there is none
    // within the years the values keep.
    bool AdvancePeriod();

    std::array<std::optional<RecurNumbers>, kRecurListCount> lists_;
    std::optional<RecurDays> byDay_;
    std::string extensions_;
    std::int32_t freq_ = kFreqDaily;
    std::int32_t interval_ = 1;
    std::int32_t count_ = 0;
    std::unique_ptr<DateTimeValue> until_;
    std::int32_t weekStart_ = 0;
    std::vector<DateTimeValue> exclusions_;
    std::unique_ptr<Expansion, ExpansionDelete> expansion_;
};

// The value when it is a RECUR, else null.
RecurValue* AsRecurValue(Value* value);
const RecurValue* AsRecurValue(const Value* value);

// The FREQ word of a number ("" for 0), null above 7.
const char* RecurFrequencyWord(int freq);

// Whether a number is valid in a list, as RFC 5545 gives the ranges: BYSECOND and BYMINUTE 0-59,
// BYHOUR 0-23, BYMONTHDAY -31..31, BYYEARDAY and BYSETPOS -366..366, BYWEEKNO -53..53 (never
// 0), BYMONTH 1-12.
bool IsValidRecurNumber(RecurList list, std::int64_t number);
// A BYDAY ordinal: 0, or -53..53.
bool IsValidRecurOrdinal(std::int64_t ordinal);

}  // namespace sorvan::Calendar
