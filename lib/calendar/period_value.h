// PERIOD (kind 8): a start with an end or a duration.
#pragma once

#include <memory>

#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"

namespace sorvan::Calendar {

class PeriodValue : public Value {
public:
    // Takes ownership of each part; any may be null.
    PeriodValue(DateTimeValue* start, DateTimeValue* end, DurationValue* duration);
    // Clones each part present.
    PeriodValue(const PeriodValue& other);
    PeriodValue& operator=(const PeriodValue&) = delete;

    int GetType() const override;
    Value* Clone() const override;
    // The start, "/" and the end, or without an end the start, "/" and the duration. Without a
    // start, or with neither end nor duration, nothing is written and the result is 0.
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    DateTimeValue* GetStart() const { return start_.get(); }
    DateTimeValue* GetEnd() const { return end_.get(); }
    DurationValue* GetDuration() const { return duration_.get(); }

private:
    std::unique_ptr<DateTimeValue> start_;
    std::unique_ptr<DateTimeValue> end_;
    std::unique_ptr<DurationValue> duration_;
};

}  // namespace sorvan::Calendar
