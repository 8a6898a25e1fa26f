#include "lib/base/time/date_time_matcher.h"

#include <cstring>
#include <iterator>

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/char_classes_internal.h"
#include "lib/base/time/calendar.h"

namespace sorvan {

namespace {

constexpr const char* kStateNames[] = {
    "INITIAL", "D_Init",     "D_Space", "D_SpaceOpt",  "D_Colon",  "D_DayName", "D_DayNameComma",
    "D_Day",   "D_Month",    "D_Year",  "D_YearSpace", "D_Hour",   "D_Min",     "D_MinColon",
    "D_Sec",   "D_SecSpace", "D_End",   "D_OffSgn",    "D_OffHrs",
};

// RFC 5322's zone names (section 4.3) and UTC with their offsets in minutes; single letters
// other than 'J' (the military zones) are read as well.
struct Zone {
    const char* name;
    int minutes;
};
constexpr Zone kZones[] = {
    {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"EST", -300}, {"EDT", -240}, {"CST", -360},
    {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
};

// The entry of kZones that `name` (of `length` bytes) spells in any letter case, or null.
const Zone* FindZone(const char* name, std::size_t length) {
    for (const auto& zone : kZones) {
        if (std::strlen(zone.name) != length) {
            continue;
        }
        std::size_t k = 0;
        while (k < length && AsciiLower(name[k]) == AsciiLower(zone.name[k])) {
            ++k;
        }
        if (k == length) {
            return &zone;
        }
    }
    return nullptr;
}

// One run of the scanner over a subject: reads only the subject's bytes, records captures in the
// matcher as it goes and stops in the state that decides the result.
class DateTimeScan {
public:
    using State = DateTimeMatcher::State;

    DateTimeScan(DateTimeMatcher& matcher, const char* subject, std::int32_t length)
        : matcher_(matcher), subject_(subject), length_(length) {}

    // 0 on a match, -1 otherwise; *finalState receives the state it ended in.
    std::int32_t Run(std::int32_t* finalState);

private:
    bool AtEnd() const { return offset_ == length_; }
    char Peek(std::int32_t ahead = 0) const { return subject_[offset_ + ahead]; }
    std::int32_t Left() const { return length_ - offset_; }

    // Lengths of the tokens at the current offset; 0 when there is none.
    std::int32_t Blanks() const;
    std::int32_t Digits(std::int32_t least, std::int32_t most) const;
    template <std::size_t N>
    std::int32_t Word(const char* const (&words)[N]) const;
    std::int32_t ZoneName() const;
    std::int32_t Comment() const;
    // 1 when the next byte is one of `bytes`.
    std::int32_t Symbol(const char* bytes) const {
        return !AtEnd() && Peek() != '\0' && std::strchr(bytes, Peek()) != nullptr ? 1 : 0;
    }
    // The subject ends in a state that accepts its end: the match is made and the scan stops.
    bool Accept() {
        matched_ = true;
        return false;
    }

    // Each returns true, so that a step reads as one chain of what it does.
    bool Consume(std::int32_t length) {
        offset_ += length;
        return true;
    }
    bool Enter(State next) {
        state_ = next;
        return true;
    }
    bool Push(State next) {
        saved_ = state_;
        state_ = next;
        return true;
    }
    bool Pop() {
        state_ = saved_;
        return true;
    }
    // Captures a token of `length` into `group` and enters `next`; a length of 0 (no token)
    // stops the scan.
    bool Take(std::int32_t length, std::int32_t group, State next) {
        if (length == 0) {
            return false;
        }
        matcher_.AddCapture(group, offset_, length);
        offset_ += length;
        return Enter(next);
    }
    // Consumes a token of `length` and enters `next`; 0 stops the scan.
    bool Skip(std::int32_t length, State next) { return length != 0 && Consume(length) && Enter(next); }

    // Handles one token in the current state; false when the scan stops.
    bool Step();

    DateTimeMatcher& matcher_;
    const char* subject_;
    std::int32_t length_;
    std::int32_t offset_ = 0;
    State state_ = DateTimeMatcher::kInitial;
    // The grammar pushes only from states that are not themselves pushed, so one saved state
    // is the whole stack.
    State saved_ = DateTimeMatcher::kInitial;
    bool matched_ = false;
};

std::int32_t DateTimeScan::Blanks() const {
    std::int32_t n = 0;
    for (;;) {
        if (n < Left() && IsBlank(Peek(n))) {
            ++n;
        } else if (Left() - n >= 3 && Peek(n) == '\r' && Peek(n + 1) == '\n' && IsBlank(Peek(n + 2))) {
            n += 3;  // a folded line
        } else {
            return n;
        }
    }
}

std::int32_t DateTimeScan::Digits(std::int32_t least, std::int32_t most) const {
    std::int32_t n = 0;
    while (n < most && n < Left() && IsDigit(Peek(n))) {
        ++n;
    }
    return n >= least ? n : 0;
}

template <std::size_t N>
std::int32_t DateTimeScan::Word(const char* const (&words)[N]) const {
    if (Left() < 3) {
        return 0;
    }
    for (const char* word : words) {
        if (AsciiLower(Peek(0)) == AsciiLower(word[0]) && AsciiLower(Peek(1)) == AsciiLower(word[1]) &&
            AsciiLower(Peek(2)) == AsciiLower(word[2])) {
            return 3;
        }
    }
    return 0;
}

std::int32_t DateTimeScan::ZoneName() const {
    std::int32_t n = 0;
    while (n < Left() && IsAsciiLetter(Peek(n))) {
        ++n;
    }
    if (n == 1) {
        return AsciiLower(Peek()) == 'j' ? 0 : 1;
    }
    return FindZone(subject_ + offset_, static_cast<std::size_t>(n)) != nullptr ? n : 0;
}

std::int32_t DateTimeScan::Comment() const {
    if (AtEnd() || Peek() != '(') {
        return 0;
    }
    // Comments nest, and a backslash quotes the byte after it; the depth is counted, not
    // recursed, so no input can exhaust the stack.
    std::int32_t depth = 0;
    for (std::int32_t n = 0; n < Left(); ++n) {
        const char c = Peek(n);
        if (c == '\\') {
            ++n;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return n + 1;
        }
    }
    return 0;
}

bool DateTimeScan::Step() {
    using M = DateTimeMatcher;
    switch (state_) {
        case M::kInitial:
            return Enter(M::kInit) && Push(M::kSpaceOpt);
        case M::kSpaceOpt:
            return Consume(Blanks()) && Pop();
        case M::kSpace:
            return Blanks() != 0 && Consume(Blanks()) && Pop();
        case M::kColon:
            return Symbol(":") != 0 && Consume(1) && Pop();
        case M::kInit:
            if (Word(kDayNames) != 0) {
                return Take(Word(kDayNames), M::kDayNameGroup, M::kDayName) && Push(M::kSpaceOpt);
            }
            // Without a day name the day number comes first, as it does after the comma.
            [[fallthrough]];
        case M::kDayNameComma:
            return Take(Digits(1, 2), M::kDayGroup, M::kDay) && Push(M::kSpace);
        case M::kDayName:
            if (Symbol(",") != 0) {
                return Consume(1) && Enter(M::kDayNameComma) && Push(M::kSpaceOpt);
            }
            // Without the comma, blanks must part the name from the day.
            return IsBlank(subject_[offset_ - 1]) && Enter(M::kDayNameComma);
        case M::kDay:
            return Take(Word(kMonthNames), M::kMonthGroup, M::kMonth) && Push(M::kSpace);
        case M::kMonth:
            return Take(Digits(2, 4), M::kYearGroup, M::kYear);
        case M::kYear:
            return AtEnd() ? Accept() : Skip(Blanks(), M::kYearSpace);
        case M::kYearSpace:
            return Take(Digits(1, 2), M::kHourGroup, M::kHour) && Push(M::kColon);
        case M::kHour:
            return Take(Digits(2, 2), M::kMinuteGroup, M::kMin);
        case M::kMin:
            // Blanks count here only before a colon; otherwise they are the next state's.
            if (Blanks() < Left() && Peek(Blanks()) == ':') {
                return Consume(Blanks() + 1) && Enter(M::kMinColon) && Push(M::kSpaceOpt);
            }
            return Enter(M::kSec);
        case M::kMinColon:
            return Take(Digits(2, 2), M::kSecondGroup, M::kSec);
        case M::kSec:
            return AtEnd() ? Accept() : Skip(Blanks(), M::kSecSpace);
        case M::kSecSpace:
            if (Symbol("+-") != 0) {
                return Take(1, M::kZoneSignGroup, M::kOffSgn);
            }
            return Take(ZoneName(), M::kZoneNameGroup, M::kEnd);
        case M::kOffSgn:
            return Take(Digits(2, 2), M::kZoneHoursGroup, M::kOffHrs);
        case M::kOffHrs:
            return Take(Digits(2, 2), M::kZoneMinutesGroup, M::kEnd);
        case M::kEnd:
            return AtEnd() ? Accept() : Skip(Blanks(), M::kEnd) || Skip(Comment(), M::kEnd);
        default:
            return false;
    }
}

std::int32_t DateTimeScan::Run(std::int32_t* finalState) {
    while (Step()) {
    }
    *finalState = state_;
    return matched_ ? 0 : -1;
}

}  // namespace

DateTimeMatcher::DateTimeMatcher() : ProtocolMatcher(kGroupCount) {}

std::int32_t DateTimeMatcher::Match(std::int32_t) {
    if (SubjectLength() < 0) {
        return -1;
    }
    std::int32_t state = kNoMatch;
    const std::int32_t result = DateTimeScan(*this, Subject(), SubjectLength()).Run(&state);
    SetMatchState(state);
    return result;
}

bool DateTimeMatcher::ZoneOffset(const char* name, int* minutes) {
    const Zone* zone = FindZone(name, std::strlen(name));
    if (zone == nullptr) {
        return false;
    }
    *minutes = zone->minutes;
    return true;
}

const char* DateTimeMatcher::StateName(std::int32_t state) const {
    if (state == kNoMatch) {
        return "NoMatch";
    }
    if (state < 0 || state >= static_cast<std::int32_t>(std::size(kStateNames))) {
        return nullptr;
    }
    return kStateNames[state];
}

}  // namespace sorvan
