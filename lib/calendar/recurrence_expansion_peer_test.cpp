// The enumeration of occurrences against two independent implementations: python3-dateutil's
// rrule (rrule_peer.py) and libical's iterator, for RFC 5545's rules and for generated rules of
// every frequency with mixed lists, intervals, counts, week starts, windows and exclusions.
//
// The generated rules stay inside what RFC 5545 allows and away from the places where this
// library answers differently on purpose (recurrence_expansion_test.cpp lists them): BYMONTHDAY
// numbers that every month has, no BYDAY ordinals below MONTHLY, BYYEARDAY and BYWEEKNO only
// alone in YEARLY rules (BYWEEKNO with BYDAY), BYSETPOS only with a list that forms days.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/rfc_recurrence_rules.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::Calendar {
namespace {

using testing::kRfcRules;
using testing::kRfcRuleStart;

struct Case {
    std::string start;  // YYYYMMDDTHHMMSSZ
    std::string rule;
    int occurrences = 0;
};

std::string Format(const DateTimeValue& value) {
    char text[80];  // room for six ints of any value
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", value.GetYear(), value.GetMonth(),
                  value.GetDay(), value.GetHour(), value.GetMinute(), value.GetSecond());
    return text;
}

std::unique_ptr<Component> ReadRule(const std::string& rule, RecurValue** recur) {
    std::unique_ptr<Component> calendar = testing::Read(testing::Event({"RRULE:" + rule}));
    *recur = calendar == nullptr
                 ? nullptr
                 : AsRecurValue(calendar->GetComponent(kComponentVEvent)->GetPropertyValue(kPropertyRRule));
    return calendar;
}

// Ours: the occurrences from `start` in the window from `windowStart` (UNTIL as the window end),
// without the days excluded, at most `limit` of them.
std::vector<std::string> Ours(const Case& c, const std::string& windowStart,
                              const std::vector<std::string>& excludedDays, int limit) {
    RecurValue* recur = nullptr;
    std::unique_ptr<Component> calendar = ReadRule(c.rule, &recur);
    if (recur == nullptr) {
        return {"<refused>"};
    }
    DateTimeValue start;
    DateTimeValue from;
    EXPECT_EQ(start.Parse(c.start.c_str()), 0);
    EXPECT_EQ(from.Parse(windowStart.c_str()), 0);
    for (const std::string& day : excludedDays) {
        auto* excluded = new DateTimeValue(0);
        EXPECT_EQ(excluded->Parse((day + "T000000").c_str()), 0);
        recur->AddExclusions(excluded);
    }
    std::vector<std::string> occurrences;
    std::unique_ptr<DateTimeValue> next(recur->FirstOccurrence(&start, &from, recur->GetUntil()));
    while (next != nullptr && static_cast<int>(occurrences.size()) < limit) {
        occurrences.push_back(Format(*next));
        next.reset(recur->NextOccurrence());
    }
    return occurrences;
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t comma = line.find(',', at);
        if (comma == std::string::npos) {
            comma = line.size();
        }
        items.push_back(line.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

std::vector<std::string> Libical(const Case& c, int limit) {
    const icalrecurrencetype recurrence = icalrecurrencetype_from_string(c.rule.c_str());
    icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, icaltime_from_string(c.start.c_str()));
    if (iterator == nullptr) {
        return {"<refused>"};
    }
    std::vector<std::string> occurrences;
    while (static_cast<int>(occurrences.size()) < limit) {
        const icaltimetype next = icalrecur_iterator_next(iterator);
        if (icaltime_is_null_time(next)) {
            break;
        }
        std::string text = icaltime_as_ical_string(next);
        if (!text.empty() && text.back() == 'Z') {
            text.pop_back();
        }
        occurrences.push_back(text);
    }
    icalrecur_iterator_free(iterator);
    return occurrences;
}

// Rules that RFC 5545 allows, drawn from a fixed seed.
class RuleMaker {
public:
    // `plain`: only the shapes libical's iterator follows RFC 5545 in (DAILY to YEARLY, no time
    // lists, no BYSETPOS, no negative BYMONTHDAY, BYMONTHDAY in YEARLY only with BYMONTH).
    RuleMaker(unsigned seed, bool plain) : random_(seed), plain_(plain) {}

    Case Make() {
        static const char* const kFreqs[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                             "WEEKLY",   "MONTHLY",  "YEARLY"};
        static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
        const int freq = Pick(plain_ ? 4 : 1, 7);
        Case c;
        char start[32];
        std::snprintf(start, sizeof start, "%04d%02d%02dT%02d%02d%02dZ", Pick(1990, 2060), Pick(1, 12),
                      Pick(1, 28), Pick(0, 23), Pick(0, 59), Pick(0, 59));
        c.start = start;
        c.occurrences = freq <= 3 ? 25 : 40;
        c.rule = std::string("FREQ=") + kFreqs[freq - 1];
        // (libical aligns WEEKLY intervals on a week of its own, not on the start's.)
        if ((!plain_ || freq != 5) && Chance(50)) {
            c.rule += ";INTERVAL=" + std::to_string(Pick(2, freq == 7 ? 3 : 5));
        }
        if (Chance(40)) {
            c.rule += ";COUNT=" + std::to_string(Pick(1, 30));
        } else if (Chance(25)) {
            char until[32];
            std::snprintf(until, sizeof until, ";UNTIL=%04d%02d%02dT000000Z",
                          std::atoi(c.start.substr(0, 4).c_str()) + (freq >= 6 ? Pick(1, 6) : 1), Pick(1, 12),
                          Pick(1, 28));
            c.rule += until;
        }
        const bool yearlyAlone = freq == 7 && !plain_ && Chance(30);
        bool dayList = false;
        if (yearlyAlone) {
            if (Chance(50)) {
                c.rule += ";BYYEARDAY=" + Numbers(1, 366, true, 3);
                if (Chance(40)) {
                    c.rule += ";BYDAY=" + Weekdays(kDays, 0);
                }
            } else {
                c.rule += ";BYWEEKNO=" + Numbers(1, 52, true, 2) + ";BYDAY=" + Weekdays(kDays, 0);
            }
            dayList = true;
        } else {
            const bool byMonth = Chance(freq == 7 ? 50 : 25);
            if (byMonth) {
                c.rule += ";BYMONTH=" + Numbers(1, 12, false, 4);
                dayList = true;
            }
            const bool byMonthDay = freq != 5 && (!plain_ || freq != 7 || byMonth) && Chance(35);
            if (byMonthDay) {
                c.rule += ";BYMONTHDAY=" + Numbers(1, 28, !plain_, 3);
                dayList = true;
            }
            if (Chance(45)) {
                // Ordinals in MONTHLY, and in YEARLY within months or across the whole year.
                const bool ordinals = (freq == 6 || (freq == 7 && (byMonth || !byMonthDay))) && Chance(50);
                c.rule += ";BYDAY=" + Weekdays(kDays, ordinals ? (freq == 6 || byMonth ? 4 : 50) : 0);
                dayList = true;
            }
        }
        if (plain_) {
            // no time lists, no BYSETPOS
        } else if (freq >= 4 && Chance(25)) {
            c.rule += ";BYHOUR=" + Numbers(0, 23, false, 2);
        }
        if (!plain_ && freq >= 3 && Chance(20)) {
            c.rule += ";BYMINUTE=" + Numbers(0, 59, false, 2);
        }
        if (!plain_ && freq <= 3 && Chance(30)) {
            c.rule += ";BYHOUR=" + Numbers(0, 23, false, 8);
        }
        if (!plain_ && freq <= 2 && Chance(30)) {
            c.rule += ";BYMINUTE=" + Numbers(0, 59, false, 20);
        }
        if (!plain_ && Chance(15)) {
            c.rule += ";BYSECOND=" + Numbers(0, 59, false, freq == 1 ? 20 : 2);
        }
        // Not in WEEKLY rules: dateutil's first week begins at the series start, not at WKST,
        // and BYSETPOS then counts from there.
        if (!plain_ && dayList && freq >= 4 && freq != 5 && Chance(25)) {
            c.rule += ";BYSETPOS=" + Numbers(1, 3, true, 2);
        }
        if (Chance(40)) {
            c.rule += std::string(";WKST=") + kDays[Pick(0, 6)];
        }
        return c;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }

    std::string Numbers(int low, int high, bool negative, int most) {
        std::set<int> numbers;
        const int n = Pick(1, most);
        for (int i = 0; i < n; ++i) {
            numbers.insert((negative && Chance(30) ? -1 : 1) * Pick(low, high));
        }
        std::string text;
        for (const int number : numbers) {
            text += (text.empty() ? "" : ",") + std::to_string(number);
        }
        return text;
    }

    std::string Weekdays(const char* const* days, int ordinals) {
        std::set<std::string> pairs;
        const int n = Pick(1, 3);
        // All with ordinals or none: dateutil keeps only the days both kinds name.
        const bool withOrdinals = ordinals > 0 && Chance(60);
        for (int i = 0; i < n; ++i) {
            std::string pair;
            if (withOrdinals) {
                pair += (Chance(35) ? "-" : "") + std::to_string(Pick(1, ordinals));
            }
            pairs.insert(pair + days[Pick(0, 6)]);
        }
        std::string text;
        for (const std::string& pair : pairs) {
            text += (text.empty() ? "" : ",") + pair;
        }
        return text;
    }

    std::mt19937 random_;
    bool plain_;
};

std::vector<Case> Cases(bool plain) {
    std::vector<Case> cases;
    for (const char* rule : kRfcRules) {
        cases.push_back(Case{kRfcRuleStart, rule, 60});
    }
    // RFC 5545's examples with the series starts the RFC gives them.
    const Case ownStarts[] = {
        {"19970519T090000Z", "FREQ=YEARLY;BYDAY=20MO", 20},
        {"19970512T090000Z", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", 20},
        {"19970313T090000Z", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH", 40},
        {"19970805T090000Z", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", 10},
        {"19970805T090000Z", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", 10},
        {"20070115T090000Z", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", 10},
        {"19970101T090000Z", "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", 20},
        {"19970610T090000Z", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7", 20},
        {"19970310T090000Z", "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", 20},
        {"19970105T083000Z", "FREQ=YEARLY;INTERVAL=2;BYMONTH=1;BYDAY=SU;BYHOUR=8,9;BYMINUTE=30", 40},
        {"19970904T090000Z", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", 10},
        {"19970929T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", 20},
        {"19970905T090000Z", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR", 20},
        {"19970907T090000Z", "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", 20},
        {"19970922T090000Z", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", 10},
        {"19970928T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-3", 20},
        {"19970910T090000Z", "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", 20},
        {"19970913T090000Z", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13", 20},
        {"19961105T090000Z", "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", 10},
        {"19980101T090000Z", "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA", 100},
        {"19970902T090000Z", "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40", 60},
        {"19970902T090000Z", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16", 60},
    };
    cases.insert(cases.end(), std::begin(ownStarts), std::end(ownStarts));
    RuleMaker maker(plain ? 20240102 : 20240101, plain);
    for (int i = 0; i < 400; ++i) {
        cases.push_back(maker.Make());
    }
    return cases;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

#if defined(SORVAN_PYTHON3) && defined(SORVAN_RRULE_PEER)
TEST(RecurrenceExpansionPeer, OccurrencesAsDateutilGivesThem) {
    const std::vector<Case> cases = Cases(false);
    std::string requests;
    for (const Case& c : cases) {
        requests += c.start + " " + c.rule + " " + std::to_string(c.occurrences) + "\n";
    }
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RRULE_PEER, requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // dateutil refuses some rules whose lists it finds can never meet (INTERVAL and BYMINUTE,
        // say); ours must then give nothing.
        if (answers[i].substr(0, 1) == "!") {
            EXPECT_EQ(Joined(Ours(c, c.start.substr(0, 15), {}, c.occurrences)), "")
                << c.rule << ": " << answers[i];
            continue;
        }
        const std::vector<std::string> theirs =
            answers[i].empty() ? std::vector<std::string>{} : Split(answers[i]);
        const std::string start = c.start.substr(0, 15);
        EXPECT_EQ(Joined(Ours(c, start, {}, c.occurrences)), answers[i]) << c.start << " " << c.rule;
        if (theirs.size() < 4) {
            continue;
        }
        // A later window start: the occurrences before it are left out but still count.
        std::vector<std::string> windowed(theirs.begin() + 2, theirs.end());
        EXPECT_EQ(Joined(Ours(c, theirs[2], {}, static_cast<int>(windowed.size()))), Joined(windowed))
            << c.start << " " << c.rule << " from " << theirs[2];
        // Excluded days: every occurrence on them goes, whatever its time; COUNT still counts them.
        const std::vector<std::string> excluded = {theirs[1].substr(0, 8), theirs[3].substr(0, 8)};
        std::vector<std::string> kept;
        for (const std::string& when : theirs) {
            if (when.compare(0, 8, excluded[0]) != 0 && when.compare(0, 8, excluded[1]) != 0) {
                kept.push_back(when);
            }
        }
        const int limit = static_cast<int>(kept.size());
        EXPECT_EQ(Joined(Ours(c, start, excluded, limit)), Joined(kept))
            << c.start << " " << c.rule << " without " << excluded[0] << ", " << excluded[1];
    }
}
#endif

// libical leaves out the days of a listed week that fall in the next year when the week is the
// year's last (RFC 5545's BYWEEKNO=1,-1;BYDAY=SU example loses 2000-01-02, which dateutil gives).
TEST(RecurrenceExpansionPeer, OccurrencesAsLibicalGivesThem) {
    for (const Case& c : Cases(true)) {
        const std::vector<std::string> theirs = Libical(c, c.occurrences);
        // libical refuses some rules that mix BYMONTHDAY with BYDAY ordinals; dateutil covers
        // them above.
        if (c.rule.find("BYWEEKNO=1,-1") != std::string::npos ||
            theirs == std::vector<std::string>{"<refused>"}) {
            continue;
        }
        // libical gives up searching a few centuries on; the years before 2500 are compared.
        auto early = [](std::vector<std::string> occurrences) {
            occurrences.erase(
                std::remove_if(occurrences.begin(), occurrences.end(),
                               [](const std::string& when) { return when.compare(0, 4, "2500") >= 0; }),
                occurrences.end());
            return Joined(occurrences);
        };
        EXPECT_EQ(early(Ours(c, c.start.substr(0, 15), {}, c.occurrences)), early(theirs))
            << c.start << " " << c.rule;
    }
}

}  // namespace
}  // namespace sorvan::Calendar
