// The matcher of RFC 822 date-time texts as mail headers carry them:
//
//   [spaces] [dayname ([spaces] "," [spaces] | spaces)] day spaces month spaces year
//   [spaces h ":" mm [[spaces] ":" [spaces] ss] [spaces zone {spaces | comment}]]
//
// with a day and an hour of one or two digits, a year of two to four, a zone of "+"/"-" and four
// digits or a name (RFC 5322's UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT, also UTC, and
// the one-letter military zones but 'J'), names in any letter case. Spaces are blanks and folded
// line breaks (CR LF before a blank); a comment is RFC 5322's: any bytes between parentheses,
// nested comments and backslash-quoted bytes within. RFC 5322 has receivers accept these forms
// of older mail; comments elsewhere than after the zone are not read. The scanner reads the subject byte by
// byte in the states below, taking the longest token each state allows and never skipping a byte; where it
// stops tells why a text is no date.
#pragma once

#include <cstdint>

#include "lib/base/text/protocol_matcher.h"

namespace sorvan {

class DateTimeMatcher : public ProtocolMatcher {
public:
    enum Group : std::int32_t {
        kDayNameGroup = 0,
        kDayGroup = 1,
        kMonthGroup = 2,
        kYearGroup = 3,
        kHourGroup = 4,
        kMinuteGroup = 5,
        kSecondGroup = 6,
        kZoneSignGroup = 7,
        kZoneHoursGroup = 8,
        kZoneMinutesGroup = 9,
        kZoneNameGroup = 10,
        kGroupCount = 11,
    };

    // Scanner states; StateName gives each its name ("INITIAL", "D_Init", ...).
    enum State : std::int32_t {
        kNoMatch = -1,
        kInitial = 0,
        kInit = 1,
        kSpace = 2,
        kSpaceOpt = 3,
        kColon = 4,
        kDayName = 5,
        kDayNameComma = 6,
        kDay = 7,
        kMonth = 8,
        kYear = 9,
        kYearSpace = 10,
        kHour = 11,
        kMin = 12,
        kMinColon = 13,
        kSec = 14,
        kSecSpace = 15,
        kEnd = 16,
        kOffSgn = 17,
        kOffHrs = 18,
    };

    DateTimeMatcher();

    // 0 when the whole subject is a date-time; the match state is then kYear (a date alone),
    // kSec (a date and time without zone) or kEnd (with a zone). -1 otherwise, with the state
    // in which the scan stopped; -1 without touching the state when no subject is set.
    std::int32_t Match(std::int32_t flags) override;

    // The offset in minutes of a zone name the matcher captured (any letter case); false for a
    // military zone, whose offset is unknown.
    static bool ZoneOffset(const char* name, int* minutes);

    // "NoMatch" for -1, the state's name for 0-18, null for any other number.
    const char* StateName(std::int32_t state) const override;
};

}  // namespace sorvan
