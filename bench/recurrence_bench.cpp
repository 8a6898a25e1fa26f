// Expanding recurrence rules to 999 occurrences: ours (RecurValue::FirstOccurrence and
// NextOccurrence) against libical's iterator and python3-dateutil's rrule (Debian's
// /usr/bin/python3, run once in a child that reports its best pass as the manual time of its
// row), for a daily, a weekly, a monthly and a yearly rule from the same start.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"

namespace sorvan {
namespace {

using namespace Calendar;

constexpr const char* kStart = "20240102T090000";
constexpr int kValues = 999;
constexpr const char* kRules[] = {
    "FREQ=DAILY",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=MONTHLY;BYDAY=-1FR",
    "FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=1,15",
};

void BM_Ours(benchmark::State& state) {
    const char* rule = kRules[state.range(0)];
    std::unique_ptr<Component> calendar = testing::Read(testing::Event({std::string("RRULE:") + rule}));
    RecurValue* recur =
        AsRecurValue(calendar->GetComponent(kComponentVEvent)->GetPropertyValue(kPropertyRRule));
    DateTimeValue start;
    start.Parse(kStart);
    int values = 0;
    for (auto _ : state) {
        values = 0;
        std::unique_ptr<DateTimeValue> next(recur->FirstOccurrence(&start, &start, nullptr));
        while (next != nullptr) {
            ++values;
            next.reset(recur->NextOccurrence());
        }
    }
    state.SetLabel(rule);
    state.counters["values"] = values;
}
BENCHMARK(BM_Ours)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_Libical(benchmark::State& state) {
    const char* rule = kRules[state.range(0)];
    const icalrecurrencetype recurrence = icalrecurrencetype_from_string(rule);
    const icaltimetype start = icaltime_from_string(kStart);
    int values = 0;
    for (auto _ : state) {
        values = 0;
        icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, start);
        while (values < kValues && !icaltime_is_null_time(icalrecur_iterator_next(iterator))) {
            ++values;
        }
        icalrecur_iterator_free(iterator);
    }
    state.SetLabel(rule);
    state.counters["values"] = values;
}
BENCHMARK(BM_Libical)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

constexpr const char* kPythonTimer = R"(
import itertools, sys, time
from dateutil.rrule import rrulestr
rule = rrulestr("DTSTART:%s\nRRULE:%s" % (sys.argv[1], sys.argv[2]))
best, values = None, 0
for _ in range(int(sys.argv[3])):
    started = time.perf_counter()
    values = len(list(itertools.islice(rule, int(sys.argv[4]))))
    elapsed = time.perf_counter() - started
    best = elapsed if best is None else min(best, elapsed)
print(best, values)
)";

// dateutil's best pass in seconds and the values it gave; -1 when Python does not run.
double DateutilPass(const char* rule, int passes, double* values) {
    std::string quoted;
    for (const char c : std::string(kPythonTimer)) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    const std::string command = "/usr/bin/python3 -c '" + quoted + "' " + kStart + " '" + rule + "' " +
                                std::to_string(passes) + " " + std::to_string(kValues);
    double seconds = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf %lf", &seconds, values) != 2) {
            seconds = -1;
        }
        ::pclose(pipe);
    }
    return seconds;
}

void BM_Dateutil(benchmark::State& state) {
    const char* rule = kRules[state.range(0)];
    double values = 0;
    const double seconds = DateutilPass(rule, 20, &values);
    if (seconds < 0) {
        state.SkipWithError("/usr/bin/python3 with dateutil did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.SetLabel(rule);
    state.counters["values"] = values;
}
BENCHMARK(BM_Dateutil)->DenseRange(0, 3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
