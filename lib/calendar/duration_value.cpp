/*
 * Holds a signed span as separate parts and turns it into duration text, a debug line, or a total
 * in seconds or minutes. The parts are stored as given and are not normalized, except that
 * SetMinutes splits a count into them and Write may fold weeks into days. The sign is kept apart
 * from the parts, and a sign of 0 or less counts as negative wherever it is read. Sums are formed
 * in 64 bits because the 32-bit parts can exceed that range once scaled.
 */
#include "lib/calendar/duration_value.h"

#include <cstdio>
#include <limits>
#include <string>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

void AppendPart(std::string* text, std::int32_t number, char designator) {
    text->append(std::to_string(number));
    text->push_back(designator);
}

}  // namespace

int DurationValue::GetType() const {
    return kValueDuration;
}

Value* DurationValue::Clone() const {
    // The caller owns the copy and gets null when memory runs out.
    return NewOrNull<DurationValue>(*this);
}

int DurationValue::Write(Stream* stream, const char* /*context*/) {
    const bool timeParts = hours_ != 0 || minutes_ != 0 || seconds_ != 0;
    // A zero span is written without a sign, even when sign_ is negative.
    if (weeks_ == 0 && days_ == 0 && !timeParts) {
        return WriteBytes(stream, "PT0S");
    }
    std::string text = sign_ > 0 ? "+P" : "-P";
    // Weeks can stand only alone in the text, so any other part sends them to the fold below.
    // Alone they are not multiplied, and even the largest 32-bit count is written.
    if (weeks_ != 0 && days_ == 0 && !timeParts) {
        AppendPart(&text, weeks_, 'W');
        return WriteBytes(stream, text);
    }
    if (weeks_ != 0) {
        // One week and one day give 8 days. The sum is checked in 64 bits before anything is
        // stored or written, so a refusal leaves the value and the stream as they were.
        const std::int64_t days = static_cast<std::int64_t>(days_) + 7 * static_cast<std::int64_t>(weeks_);
        if (days < std::numeric_limits<std::int32_t>::min() ||
            days > std::numeric_limits<std::int32_t>::max()) {
            SetLastError(ERROR_INVALID_DATA);
            return -1;
        }
        // The fold stays in the object: later calls see 8 days and 0 weeks, though the span is the
        // same.
        days_ = static_cast<std::int32_t>(days);
        weeks_ = 0;
    }
    if (days_ != 0) {
        AppendPart(&text, days_, 'D');
    }
    if (timeParts) {
        text.push_back('T');
        if (hours_ != 0) {
            AppendPart(&text, hours_, 'H');
        }
        // One hour and 5 seconds become "1H0M5S", while 2 hours alone stay "2H".
        if (minutes_ != 0 || (hours_ != 0 && seconds_ != 0)) {
            AppendPart(&text, minutes_, 'M');
        }
        if (seconds_ != 0) {
            AppendPart(&text, seconds_, 'S');
        }
    }
    return WriteBytes(stream, text);
}

void DurationValue::PrintTo(std::string* out) const {
    char text[128];
    // The labels take 30 characters and six numbers at most 11 each, 96 in all, so the buffer
    // cannot truncate the line.
    std::snprintf(text, sizeof text, "sng: %02d, s: %d, m: %d, h: %d, d: %d, w: %d", sign_, seconds_,
                  minutes_, hours_, days_, weeks_);
    out->append(text);
}

void DurationValue::SetMinutes(std::int32_t minutes) {
    // Widened before the negation, because the magnitude of the smallest 32-bit number does not
    // fit in 32 bits.
    std::int64_t count = minutes;
    if (count < 0) {
        sign_ = -1;
        count = -count;
    }
    seconds_ = 0;
    // Each step takes the largest unit and passes on the remainder: 10081 gives 1 week, 0 days, 0
    // hours and 1 minute.
    weeks_ = static_cast<std::int32_t>(count / 10080);
    count %= 10080;
    days_ = static_cast<std::int32_t>(count / 1440);
    count %= 1440;
    hours_ = static_cast<std::int32_t>(count / 60);
    minutes_ = static_cast<std::int32_t>(count % 60);
}

std::int64_t DurationValue::GetSeconds() const {
    // Each factor is widened before it is multiplied. With every part at its 32-bit maximum the
    // sum is about 1.5e15, far inside 64 bits.
    const std::int64_t seconds =
        static_cast<std::int64_t>(hours_) * 3600 + static_cast<std::int64_t>(days_) * 86400 +
        static_cast<std::int64_t>(weeks_) * 604800 + static_cast<std::int64_t>(minutes_) * 60 + seconds_;
    return sign_ > 0 ? seconds : -seconds;
}

std::int64_t DurationValue::GetMinutes() const {
    const std::int64_t minutes = static_cast<std::int64_t>(weeks_) * 10080 +
                                 static_cast<std::int64_t>(days_) * 1440 +
                                 static_cast<std::int64_t>(hours_) * 60 + minutes_;
    return sign_ > 0 ? minutes : -minutes;
}

void DurationValue::SetParts(std::int32_t sign, std::int32_t weeks, std::int32_t days, std::int32_t hours,
                             std::int32_t minutes, std::int32_t seconds) {
    // Nothing is carried or checked: 90 minutes stay 90 and are written as "90M", not as an hour
    // and a half.
    sign_ = sign;
    weeks_ = weeks;
    days_ = days;
    hours_ = hours;
    minutes_ = minutes;
    seconds_ = seconds;
}

DurationValue* AsDurationValue(Value* value) {
    // The cast relies on GetType alone, so a class that reports kValueDuration must be a
    // DurationValue.
    return value != nullptr && value->GetType() == kValueDuration ? static_cast<DurationValue*>(value)
                                                                  : nullptr;
}

const DurationValue* AsDurationValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueDuration ? static_cast<const DurationValue*>(value)
                                                                  : nullptr;
}

}  // namespace sorvan::Calendar
