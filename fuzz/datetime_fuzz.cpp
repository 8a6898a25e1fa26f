// Date texts from hostile input: the matcher reads only the bytes it is given, the parser
// refuses or accepts cleanly, and an accepted date prints a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base/time/calendar.h"
#include "lib/base/time/date_time.h"
#include "lib/base/time/date_time_matcher.h"
#include "lib/base/time/date_time_pattern.h"
#include "lib/base/time/time_of_day.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 4096) {
        return 0;
    }
    // Unterminated and exactly sized: the matcher must stop at the length.
    const auto bytes = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::memcpy(bytes.get(), data, size);
    DateTimeMatcher matcher;
    matcher.SetSubject(static_cast<std::int32_t>(size), bytes.get(), false);
    matcher.Match(0);
    for (std::int32_t group = 0; group < DateTimeMatcher::kGroupCount; ++group) {
        matcher.GetCapture(group, 0);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    DateTime value;
    if (value.Parse(text.c_str()) == 0 && !text.empty()) {
        char printed[64];
        if (value.FormatRfc822(printed, sizeof printed, false) < 0) {
            std::abort();
        }
        DateTime again;
        char reprinted[64];
        if (again.Parse(printed) != 0 || again.ToTime() != value.ToTime() ||
            again.FormatRfc822(reprinted, sizeof reprinted, false) < 0 ||
            std::strcmp(printed, reprinted) != 0) {
            std::abort();
        }
    }

    // Any input may be refused; these only must not misbehave on it.
    TimeOfDay time;
    (void)time.ParseTime(text.c_str());
    std::uint8_t month = 0;
    (void)ParseMonthName(text.c_str(), &month);
    char output[32];
    FormatDatePattern(Date{31, 11, 2024}, text.c_str(), output, sizeof output);
    FormatTimePattern(TimeOfDay{23, 59, 60}, text.c_str(), output, sizeof output);
    return 0;
}
