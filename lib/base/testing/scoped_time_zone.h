// Test support: the process's local time zone set to a POSIX rule for one scope, restored after.
#pragma once

#include <stdlib.h>

#include <ctime>
#include <string>

namespace sorvan::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = ::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (hadOld_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// Zones with and without daylight saving, east and west, with odd offsets; POSIX rules need no
// zone database.
inline constexpr const char* kTestTimeZones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<+0545>-5:45",
    "<-0330>3:30<-0230>,M3.2.0/0:01,M11.1.0/0:01",
};

}  // namespace sorvan::testing
