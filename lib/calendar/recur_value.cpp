/*
 * Holds one recurrence rule and turns it into RRULE text, into a binary image, and from that image
 * back into a rule. The setters keep COUNT and UNTIL from standing together and INTERVAL at 1 or
 * more, and a list exists only once something was added to it. The image is a header of fixed
 * size, the number lists in RecurList order and then the weekdays; WriteImage and ReadImage must
 * change together. ReadImage fills a separate rule and takes it over only when every check has
 * passed. Extension text is part of the written rule but not of the image.
 */
#include "lib/calendar/recur_value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/base/core/errors.h"
#include "lib/base/stream/stream.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Indexed by the frequency value, so the order must follow the kFreq constants. Index 0 holds an
// empty word.
constexpr const char* kFrequencyWords[] = {"",      "SECONDLY", "MINUTELY", "HOURLY",
                                           "DAILY", "WEEKLY",   "MONTHLY",  "YEARLY"};

// Indexed by RecurList and therefore in its order, which is not the order in which Write puts the
// lists out. BYDAY is missing because its elements are pairs and Write handles it on its own.
constexpr const char* kListParts[kRecurListCount] = {";BYSECOND=",  ";BYMINUTE=", ";BYHOUR=",  ";BYMONTHDAY=",
                                                     ";BYYEARDAY=", ";BYWEEKNO=", ";BYMONTH=", ";BYSETPOS="};

// The image's header, and the most elements a valid list holds: BYYEARDAY's 732 numbers, and
// 107 ordinals (0 and -53..53) times seven weekdays.
constexpr std::int32_t kImageHeader = 22;
// -366 to 366 without 0 gives 732 values. ReadImage applies this one limit to all number lists,
// including those whose valid range is smaller.
constexpr std::int32_t kMostNumbers = 732;
constexpr std::int32_t kMostDays = 749;
// UNTIL's seconds must show a date the date values keep: 1900-01-01 to 2900-12-31.
constexpr std::int64_t kEarliestUntil = -2208988800;
// The last second of 2900-12-31: 340041 days from 1970 times 86400, less one.
constexpr std::int64_t kLatestUntil = 29379542399;

constexpr const char* kBadImageText = "Invalid storage image for recurence";

// Stores the lowest byte first whatever the byte order of the machine: 300 in four bytes becomes
// 2C 01 00 00. `bytes` may be at most 8, the width of the value.
void PutLittle(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Each byte is widened before the shift; as a plain int it could not be shifted beyond 32 bits.
std::uint64_t GetLittle(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// The way through the unsigned type brings back the sign: four bytes FF give -1.
std::int32_t GetInt32(const unsigned char* in) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLittle(in, 4)));
}

int WriteAll(Stream* stream, const void* data, std::size_t length) {
    return WriteBytes(stream, std::string_view(static_cast<const char*>(data), length));
}

// A short read counts as failure. For an empty list the length is 0, and the stream then has to
// answer 0.
bool ReadAll(Stream* stream, void* buffer, std::int32_t length) {
    return stream->ReadFully(buffer, length) == length;
}

// Sets the error and gives -1, so that callers can report a bad image in one return statement.
int BadImage() {
    SetLastError(ERROR_INVALID_DATA);
    return -1;
}

}  // namespace

RecurValue::RecurValue() = default;

// UNTIL is copied as an object of its own, since each rule owns its date. extensions_ is not
// copied here and starts empty; Clone adds it. A new field has to be added to this list or copies
// will lack it.
RecurValue::RecurValue(const RecurValue& other)
    : Value(other),
      lists_(other.lists_),
      byDay_(other.byDay_),
      freq_(other.freq_),
      interval_(other.interval_),
      count_(other.count_),
      until_(other.until_ != nullptr ? std::make_unique<DateTimeValue>(*other.until_) : nullptr),
      weekStart_(other.weekStart_),
      exclusions_(other.exclusions_) {}

RecurValue::~RecurValue() = default;

int RecurValue::GetType() const {
    return kValueRecur;
}

Value* RecurValue::Clone() const {
    return OrNull([this]() -> Value* {
        auto* clone = new RecurValue(*this);
        clone->extensions_ = extensions_;
        return clone;
    });
}

void RecurValue::PrintTo(std::string* out) const {
    out->append("This is a recurence object not implemented yet\n");
}

// 0 and negative numbers become 1, since a rule has to move forward from one period to the next.
void RecurValue::SetInterval(std::int32_t interval) {
    interval_ = interval < 1 ? 1 : interval;
}

// Stores the corrected value back into the rule, which is why this getter is not const.
std::int32_t RecurValue::GetInterval() {
    SetInterval(interval_);
    return interval_;
}

// A rule has either COUNT or UNTIL, so UNTIL is dropped even when the count is 0, which stands for
// no count.
void RecurValue::SetCount(std::int32_t count) {
    until_.reset();
    count_ = count < 0 ? 0 : count;
}

// Takes ownership of `until`, which must come from new and must not be the object the rule already
// holds, because reset would delete it. Null leaves the rule without an end, as the count is
// cleared as well.
void RecurValue::SetUntil(DateTimeValue* until) {
    count_ = 0;
    until_.reset(until);
}

void RecurValue::SetUntil(int year, int month, int day, int hour, int minute, int second) {
    SetUntil(new DateTimeValue(year, month, day, hour, minute, second, true));
}

bool RecurValue::SetWeekStart(int weekday) {
    if (weekday < 0 || weekday > 6) {
        return false;
    }
    weekStart_ = weekday;
    return true;
}

// Creates the list on first use, so a list nobody added to stays absent and is left out by Write.
// Only the list index is checked here; the number's range is up to the caller, who can ask
// IsValidRecurNumber.
bool RecurValue::AddTo(RecurList list, std::int32_t number) {
    if (list < 0 || list >= kRecurListCount) {
        return false;
    }
    auto& numbers = lists_[list];
    if (!numbers) {
        numbers.emplace();
    }
    numbers->insert(number);
    return true;
}

// Ordinal 0 means the weekday without a number, "MO" and not "1MO". The ordinal is not checked
// here, unlike the weekday.
bool RecurValue::AddByDay(std::int32_t ordinal, std::int32_t weekday) {
    if (weekday < 0 || weekday > 6) {
        return false;
    }
    if (!byDay_) {
        byDay_.emplace();
    }
    byDay_->insert(RecurDay{ordinal, weekday});
    return true;
}

// Replaces BYDAY by the weekdays whose bits are set, all with the same ordinal: mask 0x06 gives
// weekdays 1 and 2. If the low byte of the mask is 0, the present list stays as it is.
void RecurValue::SetByDayMask(std::int32_t ordinal, std::uint32_t mask) {
    if ((mask & 0xFF) == 0) {
        return;
    }
    byDay_.reset();
    for (int weekday = 0; weekday <= 6; ++weekday) {
        if ((mask & (1u << weekday)) != 0) {
            AddByDay(ordinal, weekday);
        }
    }
}

// Gives false as soon as a weekday has an ordinal, since a mask cannot express "-1FR"; the mask
// then holds only the bits gathered so far. Without BYDAY the default counts as the answer.
bool RecurValue::GetByDayMask(std::uint32_t* mask, std::uint32_t defaultMask) const {
    if (!byDay_) {
        *mask = defaultMask;
        return true;
    }
    *mask = 0;
    for (const RecurDay& day : *byDay_) {
        *mask |= 1u << day.weekday;
        if (day.ordinal != 0) {
            return false;
        }
    }
    return true;
}

// Gives null both for an unknown list and for one that is absent. The pointer leads into the rule
// itself and must not outlive it or a replacement of the list.
const RecurNumbers* RecurValue::GetList(RecurList list) const {
    if (list < 0 || list >= kRecurListCount || !lists_[list]) {
        return nullptr;
    }
    return &*lists_[list];
}

// The text is stored ready for writing, with its leading ";", and Write appends it unchanged. Name
// and value must therefore already be legal in a rule.
bool RecurValue::AddExtension(const char* name, const char* value) {
    extensions_.append(";")
        .append(name != nullptr ? name : "")
        .append("=")
        .append(value != nullptr ? value : "");
    return true;
}

// Gives 0 for equal and 1 for different, so it must not be used as a truth value. Week start,
// extensions and exclusions are not compared.
int RecurValue::Equals(const RecurValue& other) const {
    const bool untilEqual = (until_ == nullptr && other.until_ == nullptr) ||
                            (until_ != nullptr && other.until_ != nullptr && until_->Equals(*other.until_));
    const bool equal = freq_ == other.freq_ && interval_ == other.interval_ && count_ == other.count_ &&
                       untilEqual && lists_ == other.lists_ && byDay_ == other.byDay_;
    return equal ? 0 : 1;
}

// Writes the parts in a fixed order, whatever order they were set in. Both words are looked up
// before the first byte goes out, so a rule with an unknown frequency or week start writes
// nothing; a stream error later on leaves a partial text behind.
int RecurValue::Write(Stream* stream, const char* /*context*/) {
    const char* freqWord = RecurFrequencyWord(freq_);
    const char* weekStartWord = WeekdayWord(weekStart_);
    if (freqWord == nullptr || weekStartWord == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    const auto put = [stream](std::string_view text) { return WriteBytes(stream, text) == 0; };
    char number[48];
    const auto putNumber = [&](const char* format, long long value) {
        const int length = std::snprintf(number, sizeof number, format, value);
        return length > 0 &&
               put(std::string_view(number, std::min(static_cast<std::size_t>(length), sizeof number - 1)));
    };
    if (!put("FREQ=") || !put(freqWord)) {
        return -1;
    }
    if (until_ != nullptr && (!put(";UNTIL=") || until_->Write(stream, nullptr) != 0)) {
        return -1;
    }
    if (count_ != 0 && !putNumber(";COUNT=%lld", count_)) {
        return -1;
    }
    // INTERVAL is written even when it is 1, whereas a COUNT of 0 means there is none and is left
    // out. "FREQ=DAILY;COUNT=10" thus becomes "FREQ=DAILY;COUNT=10;INTERVAL=1" followed by the
    // week start.
    if (!putNumber(";INTERVAL=%lld", static_cast<std::uint32_t>(interval_))) {
        return -1;
    }
    const auto putList = [&](RecurList list) {
        if (!lists_[list]) {
            return true;
        }
        if (!put(kListParts[list])) {
            return false;
        }
        bool first = true;
        for (const std::int32_t element : *lists_[list]) {
            if (!putNumber(first ? "%lld" : ",%lld", element)) {
                return false;
            }
            first = false;
        }
        return true;
    };
    for (const RecurList list : {kBySecond, kByMinute, kByHour}) {
        if (!putList(list)) {
            return -1;
        }
    }
    if (byDay_) {
        if (!put(";BYDAY=")) {
            return -1;
        }
        bool first = true;
        for (const RecurDay& day : *byDay_) {
            // The ordinal is put right before the weekday, so -1 with Friday gives "-1FR", and 0
            // gives the bare "FR".
            if ((!first && !put(",")) || (day.ordinal != 0 && !putNumber("%lld", day.ordinal)) ||
                !put(WeekdayWord(day.weekday))) {
                return -1;
            }
            first = false;
        }
    }
    for (const RecurList list : {kByMonthDay, kByYearDay, kByWeekNo, kByMonth, kBySetPos}) {
        if (!putList(list)) {
            return -1;
        }
    }
    if (!put(";WKST=") || !put(weekStartWord)) {
        return -1;
    }
    // The condition is the whole "empty or written", so the result is 0 when there are no
    // extensions or when they went out completely.
    return extensions_.empty() || put(extensions_) ? 0 : -1;
}

// Header offsets: frequency 0, interval 4, count 8, UNTIL's seconds 12, its form 20 and the week
// start 21. Without UNTIL both its fields stay 0.
int RecurValue::WriteImage(Stream* stream) const {
    unsigned char header[kImageHeader] = {};
    PutLittle(header, static_cast<std::uint32_t>(freq_), 4);
    PutLittle(header + 4, static_cast<std::uint32_t>(interval_), 4);
    PutLittle(header + 8, static_cast<std::uint32_t>(count_), 4);
    if (until_ != nullptr) {
        DateTimeValue until(*until_);
        PutLittle(header + 12, static_cast<std::uint64_t>(until.ToTime(0)), 8);
        // 1 is a date without time, 0 a UTC time and 2 a time that is neither; ReadImage undoes
        // this mapping.
        header[20] = until.IsDateOnly() ? 1 : (until.IsUtc() ? 0 : 2);
    }
    header[21] = static_cast<unsigned char>(weekStart_);
    if (WriteAll(stream, header, sizeof header) != 0) {
        return -1;
    }
    std::string list;
    for (int index = 0; index < kRecurListCount; ++index) {
        const auto& numbers = lists_[index];
        const std::size_t count = numbers ? numbers->size() : 0;
        // The length counts its own four bytes: an empty list has 4, one with three numbers 16. An
        // absent list is written like an empty one.
        list.assign(4 + 4 * count, '\0');
        auto* out = reinterpret_cast<unsigned char*>(list.data());
        PutLittle(out, 4 + 4 * count, 4);
        if (numbers) {
            for (const std::int32_t element : *numbers) {
                out += 4;
                PutLittle(out, static_cast<std::uint32_t>(element), 4);
            }
        }
        if (WriteAll(stream, list.data(), list.size()) != 0) {
            return -1;
        }
    }
    const std::size_t days = byDay_ ? byDay_->size() : 0;
    list.assign(4 + 8 * days, '\0');
    auto* out = reinterpret_cast<unsigned char*>(list.data());
    PutLittle(out, 4 + 8 * days, 4);
    out += 4;
    if (byDay_) {
        for (const RecurDay& day : *byDay_) {
            PutLittle(out, static_cast<std::uint32_t>(day.ordinal), 4);
            PutLittle(out + 4, static_cast<std::uint32_t>(day.weekday), 4);
            out += 8;
        }
    }
    return WriteAll(stream, list.data(), list.size());
}

// On failure this rule stays as it was, though the stream has moved on. On success the extensions
// and exclusions still keep their former contents, as the image has none.
int RecurValue::ReadImage(Stream* stream) {
    unsigned char header[kImageHeader];
    if (stream == nullptr || !ReadAll(stream, header, kImageHeader)) {
        return BadImage();
    }
    RecurValue rule;
    rule.freq_ = GetInt32(header);
    // An interval below 1 is corrected by the setter, while a bad frequency, count, week start or
    // form refuses the image.
    rule.SetInterval(GetInt32(header + 4));
    rule.count_ = GetInt32(header + 8);
    const auto untilSeconds = static_cast<std::int64_t>(GetLittle(header + 12, 8));
    const int untilForm = header[20];
    rule.weekStart_ = header[21];
    if (rule.freq_ < kFreqSecondly || rule.freq_ > kFreqYearly || rule.weekStart_ > 6 || rule.count_ < 0 ||
        untilForm > 2) {
        return BadImage();
    }
    // 0 seconds stands for no UNTIL, and the form byte is then of no interest beyond its range.
    if (untilSeconds != 0) {
        // A DATE is written as its midnight: other seconds are no image of ours.
        if (untilSeconds < kEarliestUntil || untilSeconds > kLatestUntil ||
            (untilForm == 1 && untilSeconds % 86400 != 0)) {
            return BadImage();
        }
        // From the day number, not SetTime, which shows no instant before 1970.
        const std::int64_t day =
            untilSeconds >= 0 ? untilSeconds / 86400 : -((-untilSeconds + 86399) / 86400);
        // The day was rounded down, so the time lies in 0 to 86399 even before 1970: -1 second
        // gives day -1 and time 86399, which is 23:59:59 on 1969-12-31.
        const std::int64_t time = untilSeconds - day * 86400;
        int year = 0;
        int month = 0;
        int monthDay = 0;
        DateOfDayNumber(day, &year, &month, &monthDay);
        rule.until_ = std::make_unique<DateTimeValue>(year, month, monthDay, static_cast<int>(time / 3600),
                                                      static_cast<int>(time / 60 % 60),
                                                      static_cast<int>(time % 60), true);
        if (untilForm == 1) {
            rule.until_->SetDateOnly(1);
        } else if (untilForm == 2) {
            rule.until_->SetUtc(false);
        }
    }
    // Each list's length is checked before anything of it is read or allocated.
    const auto readLength = [stream](std::int32_t elementSize, std::int32_t most, std::int32_t* count) {
        unsigned char bytes[4];
        if (!ReadAll(stream, bytes, 4)) {
            return false;
        }
        const std::int32_t length = GetInt32(bytes);
        // Comes first so that the subtraction below cannot overflow for a very negative length.
        if (length < 4) {
            SetErrorText(kBadImageText);
            return false;
        }
        // Refuses a length that ends inside an element, such as 15 for elements of four bytes, and
        // limits the allocation that follows to 5992 bytes for weekdays and 2928 for numbers.
        if ((length - 4) % elementSize != 0 || (length - 4) / elementSize > most) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        *count = (length - 4) / elementSize;
        return true;
    };
    std::string elements;
    for (int index = 0; index < kRecurListCount; ++index) {
        std::int32_t count = 0;
        if (!readLength(4, kMostNumbers, &count)) {
            return -1;
        }
        elements.resize(4 * static_cast<std::size_t>(count));
        if (!ReadAll(stream, elements.data(), 4 * count)) {
            return BadImage();
        }
        const auto* in = reinterpret_cast<const unsigned char*>(elements.data());
        for (std::int32_t i = 0; i < count; ++i, in += 4) {
            const std::int32_t element = GetInt32(in);
            // Needed here because AddTo takes numbers of any size.
            if (!IsValidRecurNumber(static_cast<RecurList>(index), element)) {
                return BadImage();
            }
            rule.AddTo(static_cast<RecurList>(index), element);
        }
    }
    std::int32_t count = 0;
    if (!readLength(8, kMostDays, &count)) {
        return -1;
    }
    elements.resize(8 * static_cast<std::size_t>(count));
    if (!ReadAll(stream, elements.data(), 8 * count)) {
        return BadImage();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(elements.data());
    for (std::int32_t i = 0; i < count; ++i, in += 8) {
        const std::int32_t ordinal = GetInt32(in);
        const std::int32_t weekday = GetInt32(in + 4);
        if (!IsValidRecurOrdinal(ordinal) || !rule.AddByDay(ordinal, weekday)) {
            return BadImage();
        }
    }
    // Nothing can refuse the image from here on. The fields are taken over one by one so that
    // those the image does not carry keep their values.
    freq_ = rule.freq_;
    interval_ = rule.interval_;
    count_ = rule.count_;
    until_ = std::move(rule.until_);
    weekStart_ = rule.weekStart_;
    lists_ = std::move(rule.lists_);
    byDay_ = std::move(rule.byDay_);
    return 0;
}

// The type number decides the cast, so null and values of other types both give null.
RecurValue* AsRecurValue(Value* value) {
    return value != nullptr && value->GetType() == kValueRecur ? static_cast<RecurValue*>(value) : nullptr;
}

const RecurValue* AsRecurValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueRecur ? static_cast<const RecurValue*>(value)
                                                               : nullptr;
}

// Gives null outside the table, which Write takes as an invalid rule, but an empty word for 0.
const char* RecurFrequencyWord(int freq) {
    return freq >= 0 && freq <= kFreqYearly ? kFrequencyWords[freq] : nullptr;
}

// Takes 64 bits so that a caller can check a number before narrowing it. Lists that also count
// from the end accept negative numbers, -1 being the last, and exclude 0, which would name no
// position.
bool IsValidRecurNumber(RecurList list, std::int64_t number) {
    switch (list) {
        case kBySecond:
        case kByMinute:
            return number >= 0 && number <= 59;
        case kByHour:
            return number >= 0 && number <= 23;
        case kByMonthDay:
            return number != 0 && number >= -31 && number <= 31;
        case kByYearDay:
        case kBySetPos:
            return number != 0 && number >= -366 && number <= 366;
        case kByWeekNo:
            return number != 0 && number >= -53 && number <= 53;
        case kByMonth:
            return number >= 1 && number <= 12;
        default:
            return false;
    }
}

// 0 is allowed here, unlike in the number lists that count from the end, because it stands for a
// weekday without an ordinal.
bool IsValidRecurOrdinal(std::int64_t ordinal) {
    return ordinal >= -53 && ordinal <= 53;
}

}  // namespace sorvan::Calendar
