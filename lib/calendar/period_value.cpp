/*
 * Joins a start with an end or a duration, each an owned part that may be missing, and lets the
 * parts write and print themselves. Write emits nothing for an incomplete period, while PrintTo
 * shows whatever accompanies a start.
 */
#include "lib/calendar/period_value.h"

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// For the copy constructor, which reports exhaustion by throwing (NewOrNull turns it into null).
template <class T>
T* ClonePart(const T* part) {
    return part != nullptr ? new T(*part) : nullptr;
}

}  // namespace

PeriodValue::PeriodValue(DateTimeValue* start, DateTimeValue* end, DurationValue* duration)
    : start_(start), end_(end), duration_(duration) {}

// If cloning a later part throws, the parts already cloned are freed by their unique_ptr members.
PeriodValue::PeriodValue(const PeriodValue& other)
    : Value(other),
      start_(ClonePart(other.start_.get())),
      end_(ClonePart(other.end_.get())),
      duration_(ClonePart(other.duration_.get())) {}

int PeriodValue::GetType() const {
    return kValuePeriod;
}

Value* PeriodValue::Clone() const {
    return NewOrNull<PeriodValue>(*this);
}

int PeriodValue::Write(Stream* stream, const char* context) {
    // Tested before the first byte goes out, so an incomplete period cannot leave a lone start or
    // slash in the stream.
    if (start_ == nullptr || (end_ == nullptr && duration_ == nullptr)) {
        return 0;
    }
    if (start_->Write(stream, context) != 0 || WriteBytes(stream, "/") != 0) {
        return -1;
    }
    // With both an end and a duration present, only the end is written, although PrintTo shows
    // both.
    if (end_ != nullptr) {
        return end_->Write(stream, context);
    }
    return duration_->Write(stream, context);
}

void PeriodValue::PrintTo(std::string* out) const {
    if (start_ == nullptr) {
        out->append("Empty");
        return;
    }
    start_->PrintTo(out);
    if (end_ != nullptr) {
        out->append(" --> ");
        end_->PrintTo(out);
    }
    if (duration_ != nullptr) {
        out->append(" ---");
        duration_->PrintTo(out);
        out->append("--->");
    }
}

}  // namespace sorvan::Calendar
