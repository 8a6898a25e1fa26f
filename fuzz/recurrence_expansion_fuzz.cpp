// Recurrence rules read from hostile text, expanded from a start and in a window taken from the
// input: every run ends (libFuzzer's time budget catches one that does not), and the values come
// out ascending, inside the window, at most 999 and at most COUNT of them.
//
// Input: the RRULE value, then optionally "\n" and the start, "\n" and the window start, "\n" and
// the window end (YYYYMMDDTHHMMSS each).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"

namespace {

using namespace sorvan;
using namespace sorvan::Calendar;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;

std::vector<std::string> Lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && lines.size() < 4) {
            lines.emplace_back();
        } else if (data[i] != '\r' && data[i] != '\n') {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    return lines;
}

// Fields a reader's date keeps: the window is compared field by field below.
bool Valid(const DateTimeValue& value) {
    return value.IsValidDay() && value.GetHour() >= 0 && value.GetHour() <= 23 && value.GetMinute() >= 0 &&
           value.GetMinute() <= 59 && value.GetSecond() >= 0 && value.GetSecond() <= 59;
}

bool Before(const DateTimeValue& a, const DateTimeValue& b) {
    return a.Compare(b, false) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QuietLog(kLogError);
    if (size > 4096) {
        return 0;
    }
    const std::vector<std::string> lines = Lines(data, size);
    std::unique_ptr<Component> calendar = testing::Read(testing::Event({"RRULE:" + lines[0]}));
    if (calendar == nullptr) {
        return 0;
    }
    Component* event = calendar->GetComponent(kComponentVEvent);
    RecurValue* rule = event != nullptr ? AsRecurValue(event->GetPropertyValue(kPropertyRRule)) : nullptr;
    if (rule == nullptr) {
        return 0;
    }
    DateTimeValue start(2024, 1, 1, 9, 0, 0, false);
    if (lines.size() > 1) {
        start.Parse(lines[1].c_str());
    }
    DateTimeValue windowStart = start;
    if (lines.size() > 2) {
        windowStart.Parse(lines[2].c_str());
    }
    DateTimeValue windowEnd;
    const bool hasEnd = lines.size() > 3 && windowEnd.Parse(lines[3].c_str()) == 0;
    if (!Valid(start) || !Valid(windowStart) || (hasEnd && !Valid(windowEnd))) {
        return 0;
    }
    std::unique_ptr<DateTimeValue> previous;
    std::unique_ptr<DateTimeValue> next(
        rule->FirstOccurrence(&start, &windowStart, hasEnd ? &windowEnd : nullptr));
    int values = 0;
    while (next != nullptr) {
        ++values;
        Check(values <= 999);
        Check(rule->GetCount() == 0 || values <= rule->GetCount());
        Check(!Before(*next, windowStart) && !Before(*next, start));
        Check(!hasEnd || !Before(windowEnd, *next));
        Check(next->GetYear() <= kLatestYear);
        Check(previous == nullptr || Before(*previous, *next) || next->IsDateOnly());
        previous = std::move(next);
        next.reset(rule->NextOccurrence());
    }
    Check(rule->NextOccurrence() == nullptr);
    return 0;
}
