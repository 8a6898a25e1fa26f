// Test support of the calendar library: the Python peer (calendar_peer.py) and renderings of
// results in the peer's forms.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/calendar/recurrence_days.h"
#include "lib/calendar/value.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::Calendar::testing {

#if defined(SORVAN_PYTHON3) && defined(SORVAN_CALENDAR_PEER)
// One answer line per request line; a missing interpreter fails the calling test.
inline std::vector<std::string> RunCalendarPeer(const std::string& requests) {
    return sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CALENDAR_PEER, requests);
}
#endif

// "Y mon D h m s wday yday", the month 0-based as the record keeps it.
inline std::string FormatTm(const std::tm& time) {
    return std::to_string(time.tm_year + 1900) + " " + std::to_string(time.tm_mon) + " " +
           std::to_string(time.tm_mday) + " " + std::to_string(time.tm_hour) + " " +
           std::to_string(time.tm_min) + " " + std::to_string(time.tm_sec) + " " +
           std::to_string(time.tm_wday) + " " + std::to_string(time.tm_yday);
}

// "d,d,..." or "-" for none.
inline std::string FormatDays(const DaySet& days) {
    std::string text;
    for (const int day : days) {
        text += (text.empty() ? "" : ",") + std::to_string(day);
    }
    return text.empty() ? "-" : text;
}

// The value's text as Write gives it, or "<refused>" when the write fails.
inline std::string Written(Value& value, const char* context = nullptr) {
    StringStream stream;
    if (value.Write(&stream, context) != 0) {
        return "<refused>";
    }
    return std::string(stream.Text());
}

inline std::string Printed(const Obj& object) {
    std::string text;
    object.PrintTo(&text);
    return text;
}

}  // namespace sorvan::Calendar::testing
