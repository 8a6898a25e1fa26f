// The mapper's zones against independent peers: our VTIMEZONEs read by libical give the offsets
// of the platform's conversions for the Windows structure (and of Python's zoneinfo where the
// rules match); VTIMEZONEs written by libical and python3-icalendar import to a structure that
// converts an item's start as libical converts it.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/time_conversions.h"

namespace sorvan::CalendarMapping {
namespace {

using namespace testing;

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using IcalComponent = std::unique_ptr<icalcomponent, ComponentFree>;
struct ZoneFree {
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using IcalZone = std::unique_ptr<icaltimezone, ZoneFree>;

constexpr std::int64_t kSecondsPerDay = 86400;

// Offsets east of UTC in minutes at a Unix time.
int PlatformOffset(const TIME_ZONE_INFORMATION& zone, std::int64_t seconds) {
    FILETIME time{};
    UnixTimeToFileTime(seconds, &time);
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    EXPECT_TRUE(FileTimeToSystemTime(&time, &universal));
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(&zone, &universal, &local));
    FILETIME back{};
    EXPECT_TRUE(SystemTimeToFileTime(&local, &back));
    return static_cast<int>((FileTimeToSignedUnixTime(back) - seconds) / 60);
}

int LibicalOffset(icaltimezone* zone, std::int64_t seconds) {
    icaltimetype time = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone());
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(zone, &time, &daylight) / 60;
}

// Instants from 1970 to 2037: a step of a week and an hour (every hour of the day comes round),
// and for every year each minute around the switches the platform makes.
std::vector<std::int64_t> Instants(const TIME_ZONE_INFORMATION& zone) {
    std::vector<std::int64_t> instants;
    const std::int64_t end = (2038 - 1970) * 365 * kSecondsPerDay;
    for (std::int64_t t = 0; t < end; t += 7 * kSecondsPerDay + 3600) {
        instants.push_back(t);
    }
    for (std::int64_t t = 0; t + kSecondsPerDay < end; t += kSecondsPerDay) {
        if (PlatformOffset(zone, t) != PlatformOffset(zone, t + kSecondsPerDay)) {
            // A switch within the day: find its hour, then every instant near it.
            std::int64_t at = t;
            while (PlatformOffset(zone, at) == PlatformOffset(zone, t)) {
                at += 900;
            }
            for (std::int64_t near = at - 3600; near <= at + 3600; near += 60) {
                instants.push_back(near);
            }
        }
    }
    return instants;
}

struct WindowsZone {
    const char* name;
    TIME_ZONE_INFORMATION zone;
    const char* zoneinfo;  // a zone whose rules match from `since` on, or null
    int since;
};

std::vector<WindowsZone> WindowsZones() {
    return {
        {"W. Europe Standard Time", Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), "Europe/Berlin", 1996},
        {"Eastern Standard Time", Zone(300, -60, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2)), "America/New_York", 2007},
        {"AUS Eastern Standard Time", Zone(-600, -60, Rule(4, 0, 1, 3), Rule(10, 0, 1, 2)), "Australia/Sydney", 2008},
        {"India Standard Time", Zone(-330, 0, SYSTEMTIME{}, SYSTEMTIME{}), "Asia/Kolkata", 1970},
        {"Newfoundland Standard Time", Zone(210, -60, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2)), "America/St_Johns", 2012},
        {"Chatham Islands Standard Time", Zone(-765, -60, Rule(4, 0, 1, 3, 45), Rule(9, 0, 5, 2, 45)),
         "Pacific/Chatham", 2008},
        // Third Sundays, switching at midnight (the southern rule of a past year).
        {"E. South America Standard Time", Zone(180, -60, Rule(2, 0, 3, 0), Rule(10, 0, 3, 0)), nullptr, 0},
    };
}

TEST(ZonePeers, OurTimeZonesReadByLibicalGiveThePlatformsOffsets) {
    for (const WindowsZone& windows : WindowsZones()) {
        SCOPED_TRACE(windows.name);
        CalendarMapper mapper;
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(windows.zone, structure);
        ASSERT_TRUE(mapper.AddTimeZone(structure, windows.name));
        const std::string text = Written(*mapper.Root());
        IcalComponent calendar(icalparser_parse_string(text.c_str()));
        ASSERT_NE(calendar, nullptr) << text;
        icalcomponent* vtimezone = icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(vtimezone, nullptr);
        IcalZone zone(icaltimezone_new());
        ASSERT_TRUE(icaltimezone_set_component(zone.get(), icalcomponent_new_clone(vtimezone)));
        EXPECT_STREQ(icaltimezone_get_tzid(zone.get()), windows.name);
        int compared = 0;
        int wrong = 0;
        for (const std::int64_t t : Instants(windows.zone)) {
            const int expected = PlatformOffset(windows.zone, t);
            const int got = LibicalOffset(zone.get(), t);
            ++compared;
            if (got != expected && ++wrong <= 5) {
                ADD_FAILURE() << "at " << t << ": libical " << got << ", platform " << expected << "\n" << text;
            }
        }
        EXPECT_GT(compared, 3500);
    }
}

// Transitions on dates of one year (a year given), as a zone of a single year has them: each is
// written as its DTSTART alone, and libical reads, from the first of them on, the offset the
// latest one before an instant gives (no yearly repetition).
TEST(ZonePeers, TransitionsOnDatesHappenOnce) {
    const auto on = [](int year, int month, int day, int hour) {
        SYSTEMTIME date{};
        date.wYear = static_cast<WORD>(year);
        date.wMonth = static_cast<WORD>(month);
        date.wDay = static_cast<WORD>(day);
        date.wHour = static_cast<WORD>(hour);
        return date;
    };
    struct Case {
        const char* name;
        TIME_ZONE_INFORMATION zone;
        const char* standardLine;  // the STANDARD part's DTSTART
        std::int64_t first;        // the transitions in UTC, ascending, and the offsets they give
        int firstOffset;
        std::int64_t second;
        int secondOffset;
    };
    const Case cases[] = {
        {"Berlin's 2024", Zone(-60, -60, on(2024, 10, 27, 3), on(2024, 3, 31, 2)), "DTSTART:20241027T030000",
         1711846800, 120, 1729990800, 60},
        {"Sydney's 2024", Zone(-600, -60, on(2024, 4, 7, 3), on(2024, 10, 6, 2)), "DTSTART:20240407T030000",
         1712419200, 600, 1728144000, 660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarMapper mapper;
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(c.zone, structure);
        ASSERT_TRUE(mapper.AddTimeZone(structure, c.name));
        const std::string text = Written(*mapper.Root());
        EXPECT_NE(text.find(std::string(c.standardLine) + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("RRULE"), std::string::npos) << text;
        IcalComponent calendar(icalparser_parse_string(text.c_str()));
        ASSERT_NE(calendar, nullptr) << text;
        icalcomponent* vtimezone =
            icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(vtimezone, nullptr);
        IcalZone zone(icaltimezone_new());
        ASSERT_TRUE(icaltimezone_set_component(zone.get(), icalcomponent_new_clone(vtimezone)));
        int wrong = 0;
        for (std::int64_t t = c.first; t < c.second + 3 * 365 * kSecondsPerDay; t += kSecondsPerDay + 3600) {
            const int expected = t < c.second ? c.firstOffset : c.secondOffset;
            if (LibicalOffset(zone.get(), t) != expected && ++wrong <= 5) {
                ADD_FAILURE() << "at " << t << ": libical " << LibicalOffset(zone.get(), t) << ", expected "
                              << expected << "\n"
                              << text;
            }
        }
        // Each side of each transition.
        EXPECT_EQ(LibicalOffset(zone.get(), c.first), c.firstOffset);
        EXPECT_EQ(LibicalOffset(zone.get(), c.second - 1), c.firstOffset);
        EXPECT_EQ(LibicalOffset(zone.get(), c.second), c.secondOffset);
    }
}

TEST(ZonePeers, TheRulesAreZoneinfosWhereTheyMatch) {
    for (const WindowsZone& windows : WindowsZones()) {
        if (windows.zoneinfo == nullptr) {
            continue;
        }
        SCOPED_TRACE(windows.name);
        std::vector<std::int64_t> instants;
        for (const std::int64_t t : Instants(windows.zone)) {
            // From the year the rules match on, to the end of 2037.
            if (t >= (static_cast<std::int64_t>(windows.since) - 1970) * 365 * kSecondsPerDay + 20 * kSecondsPerDay) {
                instants.push_back(t);
            }
        }
        std::ostringstream request;
        request << "offset " << windows.zoneinfo;
        for (const std::int64_t t : instants) {
            request << ' ' << t;
        }
        request << '\n';
        const std::vector<std::string> answer =
            sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_ZONE_PEER, request.str());
        ASSERT_EQ(answer.size(), 1u);
        std::istringstream offsets(answer[0]);
        int wrong = 0;
        for (const std::int64_t t : instants) {
            int zoneinfo = 0;
            ASSERT_TRUE(offsets >> zoneinfo);
            if (zoneinfo != PlatformOffset(windows.zone, t) && ++wrong <= 5) {
                ADD_FAILURE() << "at " << t << ": zoneinfo " << zoneinfo << ", platform "
                              << PlatformOffset(windows.zone, t);
            }
        }
    }
}

// The UTC start libical gives the journal's DTSTART in `text`, in Unix seconds.
std::int64_t LibicalStart(const std::string& text) {
    IcalComponent calendar(icalparser_parse_string(text.c_str()));
    EXPECT_NE(calendar, nullptr);
    if (calendar == nullptr) {
        return 0;
    }
    icalcomponent* journal = icalcomponent_get_first_component(calendar.get(), ICAL_VJOURNAL_COMPONENT);
    icalproperty* start = icalcomponent_get_first_property(journal, ICAL_DTSTART_PROPERTY);
    icalparameter* tzid = icalproperty_get_first_parameter(start, ICAL_TZID_PARAMETER);
    icaltimetype local = icalproperty_get_dtstart(start);
    // The zone libical finds among the calendar's own.
    icaltimezone* zone = icalcomponent_get_timezone(calendar.get(), icalparameter_get_tzid(tzid));
    EXPECT_NE(zone, nullptr);
    return static_cast<std::int64_t>(icaltime_as_timet_with_zone(local, zone));
}

// Our import's start of the same text, in Unix seconds.
std::int64_t OurStart(const std::string& text, PropValueList* list, NameMap* names) {
    CalendarMapper mapper;
    CalendarMapper::ImportTarget target;
    target.list = list;
    target.names = names->Lookup();
    mapper.SetImportTarget(std::move(target));
    StringStream stream;
    EXPECT_EQ(stream.Write(text.data(), static_cast<std::int32_t>(text.size())), static_cast<std::int32_t>(text.size()));
    (void)stream.Seek(0, 0);
    EXPECT_EQ(mapper.ImportCalendar(&stream), S_OK) << text;
    const SPropValue* value = Held(*list, names->Tag(kJournalStartDate));
    EXPECT_NE(value, nullptr) << text;
    return value != nullptr ? FileTimeToSignedUnixTime(value->Value.ft) : 0;
}

// Starts over the years, in winter and summer of both hemispheres.
std::vector<std::string> Starts(int step = 3) {
    std::vector<std::string> starts;
    for (int year = 1990; year <= 2036; year += step) {
        for (const char* day : {"0115T120000", "0325T120000", "0715T083000", "1030T120000", "1201T230000"}) {
            starts.push_back(std::to_string(year) + day);
        }
    }
    return starts;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ZonePeers, LibicalsZonesImportToTheStartLibicalGives) {
    // From the year on which a zone's switches have the form of a Windows rule (a weekday of a week
    // of the month); before it Chatham switched on "the Sunday on or after day N". Sao Paulo is left
    // out: libical writes its switches as dates set year by year, which one structure of yearly
    // switches cannot give across a southern new year.
    const std::pair<const char*, int> locations[] = {
        {"America/New_York", 1990}, {"Europe/Berlin", 1990},    {"Australia/Sydney", 1990},
        {"Asia/Kolkata", 1990},     {"America/St_Johns", 1990}, {"Pacific/Chatham", 1995},
        {"Europe/Moscow", 1990},
    };
    for (const auto& [location, since] : locations) {
        SCOPED_TRACE(location);
        icaltimezone* builtin = icaltimezone_get_builtin_timezone(location);
        ASSERT_NE(builtin, nullptr);
        const std::string zone = icalcomponent_as_ical_string(icaltimezone_get_component(builtin));
        const std::string tzid = icaltimezone_get_tzid(builtin);
        // A second zone first: the start names the one to take.
        const std::string other = icalcomponent_as_ical_string(
            icaltimezone_get_component(icaltimezone_get_builtin_timezone("Asia/Tokyo")));
        int wrong = 0;
        // Every seventh year: the zones are long, each start is a parse of the whole calendar.
        for (const std::string& start : Starts(7)) {
            if (std::stoi(start.substr(0, 4)) < since) {
                continue;
            }
            const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + other + zone +
                                     "BEGIN:VJOURNAL\r\nDTSTART;TZID=" + tzid + ":" + start +
                                     "\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n";
            PropValueList list;
            NameMap names;
            const std::int64_t ours = OurStart(text, &list, &names);
            const std::int64_t theirs = LibicalStart(text);
            if (ours != theirs && ++wrong <= 5) {
                ADD_FAILURE() << start << ": ours " << ours << ", libical " << theirs;
            }
        }
    }
}

// python3-icalendar writes a zone's history in the order it is given; libical misreads such a
// zone (it puts July 1990 in New York at UTC-3), so the oracle here is Python's zoneinfo for the
// real zone whose rules the history copies.
TEST(ZonePeers, PythonIcalendarsZonesImportAtZoneinfosOffsets) {
    const std::pair<const char*, const char*> zones[] = {
        {"US-Eastern", "America/New_York"}, {"Sydney", "Australia/Sydney"}, {"Kolkata", "Asia/Kolkata"}};
    for (const auto& [name, zoneinfo] : zones) {
        SCOPED_TRACE(name);
        const std::vector<std::string> answer =
            sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_ZONE_PEER, std::string("ical ") + name + "\n");
        ASSERT_EQ(answer.size(), 1u);
        std::string written = answer[0];
        for (std::size_t at = written.find('|'); at != std::string::npos; at = written.find('|', at + 2)) {
            written.replace(at, 1, "\r\n");
        }
        std::vector<std::int64_t> ours;
        std::vector<std::int64_t> locals;
        std::string request = std::string("offset ") + zoneinfo;
        for (const std::string& start : Starts()) {
            // Sydney's history here begins in 2008.
            if (std::string(name) == "Sydney" && start < "2009") {
                continue;
            }
            PropValueList list;
            NameMap names;
            ours.push_back(OurStart(Replace(written, "20000101T120000", start), &list, &names));
            Calendar::DateTimeValue local;
            EXPECT_EQ(local.Parse((start + "Z").c_str()), 0);
            locals.push_back(local.ToTime(0));
            request += " " + std::to_string(ours.back());
        }
        const std::vector<std::string> offsets =
            sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_ZONE_PEER, request + "\n");
        ASSERT_EQ(offsets.size(), 1u);
        std::istringstream read(offsets[0]);
        for (std::size_t i = 0; i < ours.size(); ++i) {
            int minutes = 0;
            ASSERT_TRUE(read >> minutes);
            EXPECT_EQ(ours[i] + minutes * 60, locals[i]) << "start " << locals[i];
        }
    }
}

}  // namespace
}  // namespace sorvan::CalendarMapping
