/*
 * Checks the recurrence mapping in both directions against hand-written expectations and, where
 * the build has a Python peer, against independent readers of iCalendar. On the export side a
 * Series becomes a blob through Blob, ExportBlob serialises it and hands the bytes to the mapper,
 * and LinesOf picks the written lines to compare. On the import side EventWith builds event text
 * and Import runs it through a fresh mapper, after which the pattern's fields are compared. Trip
 * chains the two, import first, so that a rule can be compared with what it comes back as. The
 * captured warnings sit in one static text shared by the whole program, so a WarningCapture has to
 * exist before the call whose log is looked at.
 */
#include "mapi/common/calendar/calendar_recurrence.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/calendar/calendar_reader_support.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/rfc_recurrence_rules.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {
namespace {

using Calendar::Component;
using testing::Lines;
using testing::MachineZone;
using testing::Minutes;
using testing::Rule;

// What the mapping logs as warnings while it lives.
class WarningCapture {
public:
    // The text is not cleared here: it starts empty and each destructor empties it again. Captures
    // can nest as far as the writer goes, since each puts back the one it found, but the end of an
    // inner capture also wipes what the outer one had collected.
    WarningCapture() { previous_ = SetLevelWriter(kLogWarning, &WarningCapture::Record); }
    ~WarningCapture() {
        // The old writer goes back first, so nothing more is recorded once the text is cleared for
        // the next capture.
        SetLevelWriter(kLogWarning, previous_);
        Text().clear();
    }
    // A copy's destructor would reset the writer and empty the text while the original is still
    // capturing.
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;
    // Record is called as a plain function, without an object, so the text cannot be a member; a
    // static inside a function gives both sides one place to reach it.
    static std::string& Text() {
        static std::string text;
        return text;
    }

private:
    // Appends one warning and a line break, so that a search in the text can find a phrase from
    // any warning since the capture began.
    static void Record(const char* format, va_list arguments) {
        char line[512];
        // Cuts a warning at 511 characters plus the terminator. Phrases the tests search for must
        // come before that point.
        std::vsnprintf(line, sizeof line, format, arguments);
        Text() += std::string(line) + "\n";
    }
    // The writer found at construction, put back by the destructor.
    LevelWriter previous_;
};

// One hour ahead of UTC in winter and two in summer: 09:30 local is 08:30Z in January and 07:30Z
// in July. The tests use dates on both sides of the change so that a fixed offset would show.
TIME_ZONE_INFORMATION WesternEurope() {
    return testing::Zone(-60, -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2));
}

// The zeroed dates have month 0, which in a TIME_ZONE_INFORMATION means that the zone has no
// daylight-saving change.
TIME_ZONE_INFORMATION Utc() {
    return testing::Zone(0, 0, SYSTEMTIME{}, SYSTEMTIME{});
}

// The pattern fields a test varies, with defaults for an endless series. The cases fill it by
// position, so a field added or moved in the middle silently changes the meaning of their numbers.
struct Series {
    std::uint16_t frequency;
    std::uint16_t type;
    // The unit follows the frequency: minutes for a daily pattern of type 0 (2880 is two days),
    // weeks for a weekly one, months for monthly and yearly ones (24 is two years). Daily patterns
    // of type 1, which go by weekday, have 1 here.
    std::uint32_t period;
    // A weekday mask for types 1 and 3, with Sunday as bit 0, so 0x0A is Monday and Wednesday and
    // 0x20 is Friday. For type 2 it is the day of the month, and type 4, the month's end, has 0.
    std::uint32_t specific0 = 0;
    // Used by type 3 only: which of the matching days of the month is meant, where 5 stands for
    // the last and comes out as BYSETPOS=-1.
    std::uint32_t specific1 = 0;
    std::uint32_t endType = kEndNever;
    // Holds 10 even for a series that does not end by count, which is also what the import gives
    // an endless rule.
    std::uint32_t count = 10;
    std::uint32_t endDate = kNoEndDate;
    // The first day of the week, 0 for Sunday and 1 for Monday; it comes out as WKST.
    std::uint32_t firstDOW = 0;
    // For a yearly pattern the export finds the month here: 44640 minutes are 31 days, which leads
    // to February, and 86400 are 60 days, which lie in March.
    std::uint32_t firstDateTime = 0;
    // Local days as minute counts from 1601. An occurrence that was moved must be listed here as
    // well, under its old day.
    std::vector<std::uint32_t> deleted = {};
};

// Builds a complete pattern from a Series. The default offset 570 is 9 * 60 + 30, a start at
// 09:30, and the end is an hour later at 630. Exceptions are left empty for the caller to add,
// together with their dates in the pattern.
AppointmentRecurrencePattern Blob(const Series& series, std::uint32_t startTimeOffset = 570) {
    AppointmentRecurrencePattern value;
    RecurrencePattern& pattern = value.pattern;
    pattern.readerVersion = pattern.writerVersion = 0x3004;
    pattern.recurFrequency = series.frequency;
    pattern.patternType = series.type;
    pattern.period = series.period;
    pattern.patternTypeSpecific[0] = series.specific0;
    pattern.patternTypeSpecific[1] = series.specific1;
    pattern.endType = series.endType;
    pattern.occurrenceCount = series.count;
    pattern.endDate = series.endDate;
    pattern.firstDOW = series.firstDOW;
    pattern.firstDateTime = series.firstDateTime;
    pattern.deletedInstanceDates = series.deleted;
    // A Wednesday, whatever weekday the series names, because the expected rules come from the
    // other fields. The test that needs a different start overwrites this afterwards.
    pattern.startDate = Minutes(2024, 1, 3);
    value.readerVersion2 = 0x3006;
    value.writerVersion2 = 0x3009;
    value.startTimeOffset = startTimeOffset;
    value.endTimeOffset = startTimeOffset + 60;
    return value;
}

// The lines of the written component that start with one of the names.
std::string LinesOf(Component& component, const std::vector<std::string>& names) {
    // Unfolded: a line break followed by a space continues the line.
    std::string unfolded = testing::Written(component);
    // The search goes on from the place of the erased break rather than after it, so a further
    // break that has moved up to that position is found too. Without unfolding, a long EXDATE or
    // SUMMARY would be compared only up to its first fold.
    for (std::size_t at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n ", at)) {
        unfolded.erase(at, 3);
    }
    std::istringstream text(unfolded);
    std::string out;
    for (std::string line; std::getline(text, line);) {
        // Written lines end in CRLF and getline takes only the LF away, so the CR has to go before
        // the text is compared.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        for (const std::string& name : names) {
            // The name must end at a colon or semicolon, so a longer property name with the same
            // beginning does not match. For a line that is just the name, the index equals the
            // size, where std::string gives a null character and the test fails cleanly.
            if (line.rfind(name, 0) == 0 && (line[name.size()] == ':' || line[name.size()] == ';')) {
                // Lines come out in the order they were written, not in the order of the names, so
                // the expected texts also fix the order of the properties.
                out += line + "\n";
            }
        }
    }
    return out;
}

// Goes through the serialised bytes rather than handing over the struct, so the writer and the
// mapper's reader are exercised too. The value has to be one the writer accepts. When `kept` is
// given it receives the parsed pattern on success, which ExportExceptions needs next; after a
// refusal it stays null.
HRESULT ExportBlob(CalendarMapper& mapper, const AppointmentRecurrencePattern& value, bool allDay,
                   Component* event, std::unique_ptr<AppointmentRecurrencePattern>* kept = nullptr) {
    const std::optional<std::vector<std::uint8_t>> bytes = WriteAppointmentRecurrence(value);
    EXPECT_TRUE(bytes.has_value());
    return mapper.ExportRecurrence(event, bytes->size(), bytes->data(), allDay, kept);
}

// Rules: FREQ and the lists from the pattern's fields; yearly INTERVAL is Period / 12; UNTIL is
// the end of the last local day in UTC (a date for all-day series); COUNT as it stands.
TEST(RecurrenceExport, PatternsGiveTheirRules) {
    struct Case {
        const char* name;
        Series series;
        bool allDay;
        const char* rule;
    };
    // Each case can be read off its fields. For the first one, period 2 gives INTERVAL=2, mask
    // 0x0A gives MO,WE, count 10 with an end by count gives COUNT=10 and first day 1 gives
    // WKST=MO. For a daily period the minutes are divided by a day: 2880 / 1440 is INTERVAL=2.
    const Case cases[] = {
        {"weekly",
         {kRecurWeekly, 1, 2, 0x0A, 0, kEndAfterCount, 10, kNoEndDate, 1},
         false,
         "RRULE:FREQ=WEEKLY;COUNT=10;INTERVAL=2;BYDAY=MO,WE;WKST=MO\n"},
        {"last Friday",
         {kRecurMonthly, 3, 1, 0x20, 5},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYDAY=FR;BYSETPOS=-1;WKST=SU\n"},
        {"second Tuesday",
         {kRecurMonthly, 3, 3, 0x04, 2},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=3;BYDAY=TU;BYSETPOS=2;WKST=SU\n"},
        {"every two days", {kRecurDaily, 0, 2880}, false, "RRULE:FREQ=DAILY;INTERVAL=2;WKST=SU\n"},
        {"working days",
         {kRecurDaily, 1, 1, 0x3E},
         false,
         "RRULE:FREQ=DAILY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;WKST=SU\n"},
        {"monthly day",
         {kRecurMonthly, 2, 1, 15},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15;WKST=SU\n"},
        // Day 29 to 31 falls on the last day of a shorter month, which BYMONTHDAY alone would skip.
        {"monthly on the 31st",
         {kRecurMonthly, 2, 1, 31},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=28,29,30,31;BYSETPOS=-1;WKST=SU\n"},
        {"monthly on the 29th",
         {kRecurMonthly, 2, 2, 29},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=28,29;BYSETPOS=-1;WKST=SU\n"},
        {"monthly on the 28th",
         {kRecurMonthly, 2, 1, 28},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=28;WKST=SU\n"},
        {"29 February",
         {kRecurYearly, 2, 12, 29, 0, kEndNever, 10, kNoEndDate, 0, 44640},
         false,
         "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=28,29;BYMONTH=2;BYSETPOS=-1;WKST=SU\n"},
        {"month end",
         {kRecurMonthly, 4, 1, 0},
         false,
         "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1;WKST=SU\n"},
        {"every two years",
         {kRecurYearly, 2, 24, 14, 0, kEndNever, 10, kNoEndDate, 0, 44640},
         false,
         "RRULE:FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=14;BYMONTH=2;WKST=SU\n"},
        {"yearly last Sunday of March",
         {kRecurYearly, 3, 12, 0x01, 5, kEndNever, 10, kNoEndDate, 0, 86400},
         false,
         "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=SU;BYMONTH=3;BYSETPOS=-1;WKST=SU\n"},
        // 31 January ends at 23:59:59 local, 22:59:59 UTC in winter.
        {"until",
         {kRecurDaily, 0, 1440, 0, 0, kEndByDate, 10, Minutes(2024, 1, 31)},
         false,
         "RRULE:FREQ=DAILY;UNTIL=20240131T225959Z;INTERVAL=1;WKST=SU\n"},
        {"until in summer",
         {kRecurDaily, 0, 1440, 0, 0, kEndByDate, 10, Minutes(2024, 7, 31)},
         false,
         "RRULE:FREQ=DAILY;UNTIL=20240731T215959Z;INTERVAL=1;WKST=SU\n"},
        {"until all day",
         {kRecurDaily, 0, 1440, 0, 0, kEndByDate, 10, Minutes(2024, 1, 31)},
         true,
         "RRULE:FREQ=DAILY;UNTIL=20240131;INTERVAL=1;WKST=SU\n"},
    };
    for (const Case& c : cases) {
        CalendarMapper mapper;
        mapper.SetZone(WesternEurope(), "W. Europe");
        Component event(Calendar::kComponentVEvent);
        EXPECT_EQ(ExportBlob(mapper, Blob(c.series), c.allDay, &event), S_OK) << c.name;
        // EXDATE is asked for along with the rule, so a series without deleted dates fails here if
        // an EXDATE line is written anyway.
        EXPECT_EQ(LinesOf(event, {"RRULE", "EXDATE"}), c.rule) << c.name;
    }
}

// Deleted occurrences are written as the series' start is: the day's midnight plus
// StartTimeOffset in DTSTART's zone, UTC without a zone name, dates for all-day series.
TEST(RecurrenceExport, DeletedOccurrencesTakeTheStartsForm) {
    struct Case {
        const char* zoneName;
        bool allDay;
        const char* exdate;
    };
    // The second deleted date is given at noon. Added to the 570 minutes of the start that would
    // be 21:30, so the 093000 in the first row shows that the entry is cut to its day before the
    // offset is added. July against January shows the summer offset in the second row.
    const Case cases[] = {
        {"W. Europe", false, "EXDATE;TZID=\"W. Europe\":20240110T093000,20240717T093000\n"},
        {nullptr, false, "EXDATE:20240110T083000Z,20240717T073000Z\n"},
        {"W. Europe", true, "EXDATE;VALUE=DATE:20240110,20240717\n"},
    };
    // The case without a zone name never calls SetZone, so its UTC times rest on the machine's
    // zone. Setting that here keeps the result the same wherever the test runs.
    const MachineZone machine("Europe/Berlin");
    for (const Case& c : cases) {
        CalendarMapper mapper;
        if (c.zoneName != nullptr) {
            mapper.SetZone(WesternEurope(), c.zoneName);
        }
        // Mask 0x08 is Wednesday, and 10 January and 17 July 2024 are both Wednesdays, so the
        // deleted days are real occurrences.
        Series series{kRecurWeekly, 1, 1, 0x08};
        // Stored as local midnights; a time of day in an entry is not taken.
        series.deleted = {Minutes(2024, 1, 10), Minutes(2024, 7, 17, 12)};
        Component event(Calendar::kComponentVEvent);
        EXPECT_EQ(ExportBlob(mapper, Blob(series), c.allDay, &event), S_OK);
        EXPECT_EQ(LinesOf(event, {"EXDATE"}), c.exdate) << (c.zoneName ? c.zoneName : "machine") << c.allDay;
    }
}

// Two kinds of refusal leave the event in different states. Bytes that do not parse add no rule at
// all, while a blob that parses but has an unusable pattern leaves an RRULE property behind. A
// caller therefore has to go by the result and not by whether the property is there.
TEST(RecurrenceExport, RefusesBlobsAndFrequenciesItCannotRead) {
    CalendarMapper mapper;
    Component event(Calendar::kComponentVEvent);
    const std::uint8_t garbage[] = {1, 2, 3};
    // Three bytes are too few even for the fixed fields of a pattern, so parsing fails before
    // anything is mapped.
    EXPECT_EQ(mapper.ExportRecurrence(&event, sizeof garbage, garbage, false, nullptr), E_INVALIDARG);
    EXPECT_EQ(event.GetProperty(Calendar::kPropertyRRule), nullptr);

    std::unique_ptr<AppointmentRecurrencePattern> kept;
    // 0x2009 lies just below kRecurDaily and is none of the four frequencies; the rest of the
    // pattern is an ordinary daily one, so only the frequency can cause the refusal.
    EXPECT_EQ(ExportBlob(mapper, Blob({0x2009, 0, 1440}), false, &event, &kept), E_INVALIDARG);
    // The property is on the event although the call failed, in contrast to the unparsable bytes
    // above.
    EXPECT_NE(event.GetProperty(Calendar::kPropertyRRule), nullptr);
    EXPECT_EQ(kept, nullptr);
    // The second Tuesday of no day: a monthly or yearly nth pattern whose mask names no weekday
    // would come out as a BYSETPOS without a BYDAY, which no reader (ours included) takes.
    for (const std::uint16_t frequency : {kRecurMonthly, kRecurYearly}) {
        Component nth(Calendar::kComponentVEvent);
        // Seven weekdays take bits 0 to 6, so 0x80 sets a bit and still names no day. The period
        // is 12 months for yearly and 1 for monthly, which keeps the mask the only thing that can
        // be refused.
        EXPECT_EQ(ExportBlob(mapper, Blob({frequency, 3, frequency == kRecurYearly ? 12u : 1u, 0x80, 2}),
                             false, &nth),
                  E_INVALIDARG);
        EXPECT_EQ(LinesOf(nth, {"RRULE"}).find("BYSETPOS"), std::string::npos) << frequency;
    }
    // The mapper, event and pointer that went through the refusals are used again, so a refused
    // blob must not spoil the next one.
    EXPECT_EQ(ExportBlob(mapper, Blob({kRecurDaily, 0, 1440}), false, &event, &kept), S_OK);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->pattern.recurFrequency, kRecurDaily);
}

// A weekly Wednesday series with 10 January deleted and the 17th moved to Thursday the 18th. The
// timed form runs from 11:00 to 12:00; the all-day form covers the 18th and ends on the 19th,
// since the end is exclusive.
AppointmentRecurrencePattern WithException(bool allDay) {
    Series series{kRecurWeekly, 1, 1, 0x08, 0, kEndAfterCount, 10};
    series.deleted = {Minutes(2024, 1, 10), Minutes(2024, 1, 17)};
    AppointmentRecurrencePattern value = Blob(series);
    // The new day stands here and the old one, the 17th, in the deleted dates. The blob cannot
    // hold more changed days than deleted ones, so leaving the 17th out of a list with no other
    // entry would make it unwritable.
    value.pattern.modifiedInstanceDates = {Minutes(2024, 1, 18)};
    ExceptionInfo info;
    info.startDateTime = allDay ? Minutes(2024, 1, 18) : Minutes(2024, 1, 18, 11);
    info.endDateTime = allDay ? Minutes(2024, 1, 19) : Minutes(2024, 1, 18, 12);
    // Carries the 09:30 of the series even in the all-day form, where the expected RECURRENCE-ID
    // is still the bare date 20240117.
    info.originalStartDate = Minutes(2024, 1, 17, 9, 30);
    // Says which fields of the record replace the master's. What is not flagged, such as the UID
    // set on the master, is expected to come from the master.
    info.overrideFlags = kOverrideSubject | kOverrideBusyStatus | kOverrideReminder | kOverrideReminderDelta;
    info.subject = "Moved";
    info.busyStatus = 3;
    info.reminderSet = 1;
    info.reminderDelta = 30;
    ExtendedException extended;
    extended.changeHighlightSize = 4;
    extended.startDateTime = info.startDateTime;
    extended.endDateTime = info.endDateTime;
    extended.originalStartDate = info.originalStartDate;
    // Differs from the plain subject on purpose: the expected SUMMARY is this text, which shows
    // that the wide one wins when both are present.
    extended.wideSubject = u"Verlegt \u00fcber Mittag";
    value.exceptions = {info};
    value.extended = {extended};
    return value;
}

// A changed occurrence becomes a copy of the master without its rule, at its new time, with a
// RECURRENCE-ID of the series' form and the overrides; a reply folds the first into the master.
TEST(RecurrenceExport, ChangedOccurrencesBecomeComponentsWithTheirRecurrenceId) {
    struct Case {
        bool allDay;
        bool reply;
        int events;
        const char* lines;
    };
    // The master starts out TRANSPARENT, so TRANSP:OPAQUE shows that the busy status of the
    // exception replaced it, and a reminder of 30 minutes becomes -PT30M. The reply case has no
    // DTSTART or DTEND because the test gives the master none and folding the exception in does
    // not add its times.
    const Case cases[] = {
        {false, false, 2,
         "SUMMARY:Verlegt über Mittag\nDTEND;TZID=\"W. Europe\":20240118T120000\n"
         "DTSTART;TZID=\"W. Europe\":20240118T110000\nTRANSP:OPAQUE\n"
         "RECURRENCE-ID;TZID=\"W. Europe\":20240117T093000\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\n"
         "TRIGGER;RELATED=START:-PT30M\n"},
        {true, false, 2,
         "SUMMARY:Verlegt über Mittag\nDTEND;VALUE=DATE:20240119\nDTSTART;VALUE=DATE:20240118\n"
         "TRANSP:OPAQUE\nRECURRENCE-ID;VALUE=DATE:20240117\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\n"
         "TRIGGER;RELATED=START:-PT30M\n"},
        {false, true, 1,
         "SUMMARY:Verlegt über Mittag\nTRANSP:OPAQUE\nRECURRENCE-ID;TZID=\"W. Europe\":20240117T093000\n"
         "X-MICROSOFT-CDO-BUSYSTATUS:OOF\nTRIGGER;RELATED=START:-PT30M\n"},
    };
    for (const Case& c : cases) {
        CalendarMapper mapper;
        mapper.SetZone(WesternEurope(), "W. Europe");
        Component root(Calendar::kComponentVCalendar);
        auto* master = new Component(Calendar::kComponentVEvent);
        root.AddComponent(master);
        master->AddTextProperty(Calendar::kPropertyUid, "series-1");
        master->AddTextProperty(Calendar::kPropertySummary, "Weekly");
        master->AddTextProperty(Calendar::kPropertyTransp, "TRANSPARENT");
        std::unique_ptr<AppointmentRecurrencePattern> kept;
        // Has to run before ExportExceptions: it writes the rule and fills `kept`, which the next
        // call dereferences. That is why a failure ends the test instead of only being noted.
        ASSERT_EQ(ExportBlob(mapper, WithException(c.allDay), c.allDay, master, &kept), S_OK);
        ASSERT_EQ(mapper.ExportExceptions(&root, master, *kept, c.allDay, c.reply), S_OK);
        ASSERT_EQ(root.CountComponents(Calendar::kComponentVEvent), c.events);
        Component* last = master;
        // Walks to the last event. With an added copy that is the changed occurrence, and for a
        // reply, which has a single event, it is the master itself. The cursor is allocated by the
        // walk and has to be released with FreeIterator.
        Calendar::Iterator* cursor = nullptr;
        for (Component* each = root.FirstComponent(&cursor, Calendar::kComponentVEvent); each != nullptr;
             each = root.NextComponent(&cursor)) {
            last = each;
        }
        Component::FreeIterator(&cursor);
        EXPECT_EQ(LinesOf(*last, {"SUMMARY", "DTSTART", "DTEND", "RECURRENCE-ID", "TRANSP",
                                  "X-MICROSOFT-CDO-BUSYSTATUS", "TRIGGER"}),
                  c.lines)
            << c.allDay << c.reply;
        EXPECT_EQ(LinesOf(*last, {"UID"}), "UID:series-1\n");
        // The copy must not carry the rule, or it would start a second series. In the reply case
        // the event looked at is the master, which keeps it.
        EXPECT_EQ(LinesOf(*last, {"RRULE"}).empty(), !c.reply);
        EXPECT_EQ(LinesOf(*master, {"RRULE"}).empty(), false);
    }
}

// The component of the rule and the root it came in.
struct Imported {
    // Stays E_FAIL when the text could not be read at all, which is distinct from the E_INVALIDARG
    // of a refused rule.
    HRESULT result = E_FAIL;
    AppointmentRecurrencePattern value;
};

// Reads the lines as a calendar, lets FindMaster choose the component with the rule and imports
// it. The series' start comes from `start` and not from the DTSTART in the text: the Sunday case
// passes 7 January while its text still has the 3rd, and the result follows the argument.
Imported Import(const std::vector<std::string>& lines, const CalendarMapper::SeriesStart& start,
                const TIME_ZONE_INFORMATION& zone = Utc()) {
    Imported out;
    // The root must outlive the import, because the master points into it and the changed
    // occurrences of the series are looked for in it.
    std::unique_ptr<Component> root = Calendar::testing::Read(Calendar::testing::Calendar(lines));
    EXPECT_NE(root, nullptr);
    if (root == nullptr) {
        return out;
    }
    CalendarMapper mapper;
    // The name matches the TZID=Zone that the exceptions test writes in its dates.
    mapper.SetZone(zone, "Zone");
    Component* master = CalendarMapper::FindMaster(root.get(), Calendar::kComponentVEvent);
    EXPECT_NE(master, nullptr);
    out.result = mapper.ImportRecurrence(master, &out.value, root.get(), true, start);
    return out;
}

// The default start is floating, without a Z or TZID, on Wednesday 3 January 2024 at 09:30. The
// rule is inserted as given, so it may carry any parts.
std::vector<std::string> EventWith(const std::string& rule, const std::string& start = "20240103T093000") {
    return {"BEGIN:VEVENT", "UID:1", "DTSTART:" + start, "RRULE:" + rule, "END:VEVENT"};
}

// Rules into patterns: the mended cases (yearly INTERVAL, DAILY with BYDAY, week ordinals the
// pattern cannot mean refused) and the kept ones (the first BYMONTHDAY, BYMONTH and BYSETPOS taken;
// SECONDLY to HOURLY refused).
TEST(RecurrenceImport, RulesGiveTheirPatterns) {
    // For a refused rule the numbers after `refused` stay zero and are not compared; only the
    // result and the warning are.
    struct Case {
        const char* rule;
        CalendarMapper::SeriesStart start;
        bool refused;
        std::uint16_t frequency = 0;
        std::uint16_t type = 0;
        std::uint32_t period = 0;
        std::uint32_t specific0 = 0;
        std::uint32_t specific1 = 0;
        std::uint32_t firstDateTime = 0;
    };
    // The last number is the length in minutes: with a start at 570 it gives the end offset 630
    // that the loop expects.
    const CalendarMapper::SeriesStart wednesday{2024, 1, 3, 9, 30, 60};
    const CalendarMapper::SeriesStart sunday{2024, 1, 7, 9, 30, 60};
    // The first date is a remainder that fixes the phase of the interval. 3 January 2024 is day
    // 154499 from 1 January 1601, and 154499 % 3 is 2, so INTERVAL=3 gives 2 * 1440 = 2880.
    const std::uint32_t d0 = Minutes(2024, 1, 3);
    // Weekly values are taken from the first day of the week. Monday 1 January 2024 is day 154497,
    // exactly 22071 weeks from the Monday the count starts on, so an interval of one week gives 0,
    // while for two weeks the odd week number leaves one week, 10080. Some lists are narrowed to
    // one value, such as BYMONTHDAY=2,15, whereas week ordinals with no counterpart are refused.
    const Case cases[] = {
        {"FREQ=DAILY", wednesday, false, kRecurDaily, 0, 1440, 0, 0, 0},
        {"FREQ=DAILY;INTERVAL=3", wednesday, false, kRecurDaily, 0, 4320, 0, 0, d0 % 4320},
        // Without WKST the week starts on Monday: a Wednesday is two days into it.
        {"FREQ=DAILY;BYDAY=MO,WE", wednesday, false, kRecurDaily, 1, 1, 0x0A, 0, (d0 - 2 * 1440) % 10080},
        {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", wednesday, false, kRecurDaily, 1, 1, 0x3E, 0,
         (d0 - 2 * 1440) % 10080},
        {"FREQ=DAILY;INTERVAL=2;BYDAY=MO", wednesday, true},
        // A Sunday start with the week on Monday: six days into the week.
        {"FREQ=WEEKLY;WKST=MO", sunday, false, kRecurWeekly, 1, 1, 0x01, 0,
         (Minutes(2024, 1, 7) - 6 * 1440) % 10080},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH", wednesday, false, kRecurWeekly, 1, 2, 0x14, 0,
         (d0 - 2 * 1440) % 20160},
        {"FREQ=MONTHLY;BYMONTHDAY=15", wednesday, false, kRecurMonthly, 2, 1, 15, 0, 0},
        {"FREQ=MONTHLY;BYMONTHDAY=2,15", wednesday, false, kRecurMonthly, 2, 1, 2, 0, 0},
        {"FREQ=MONTHLY;BYMONTHDAY=-1", wednesday, false, kRecurMonthly, 4, 1, 0, 0, 0},
        {"FREQ=MONTHLY;BYMONTHDAY=-3", wednesday, true},
        // The last of the 28th to the 31st (or 30th) a month has: the pattern's day 31 (30), as
        // the export writes it; other lists with BYSETPOS mean no day of the pattern.
        {"FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", wednesday, false, kRecurMonthly, 2, 1, 31, 0, 0},
        {"FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1", wednesday, false, kRecurMonthly, 2, 1, 30, 0, 0},
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1", wednesday, false, kRecurYearly, 2, 12, 29, 0,
         31 * 1440u},
        {"FREQ=MONTHLY;BYMONTHDAY=29,30,31;BYSETPOS=-1", wednesday, true},
        {"FREQ=MONTHLY;BYMONTHDAY=28,30,31;BYSETPOS=-1", wednesday, true},
        {"FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=1", wednesday, true},
        {"FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1,1", wednesday, true},
        {"FREQ=MONTHLY;BYMONTHDAY=28;BYSETPOS=-1", wednesday, true},
        // Month 4623 of the count from 1601 is the first of an interval of 3: January.
        {"FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR", wednesday, false, kRecurMonthly, 3, 3, 0x20, 5, 0},
        {"FREQ=MONTHLY;BYMONTHDAY=15;INTERVAL=150", wednesday, true},
        {"FREQ=DAILY;INTERVAL=999", wednesday, false, kRecurDaily, 0, 999 * 1440, 0, 0, d0 % (999 * 1440)},
        {"FREQ=DAILY;INTERVAL=1000", wednesday, true},
        {"FREQ=WEEKLY;INTERVAL=100", wednesday, true},
        {"FREQ=MONTHLY", wednesday, false, kRecurMonthly, 2, 1, 3, 0, 0},
        {"FREQ=MONTHLY;BYDAY=MO", wednesday, true},
        {"FREQ=MONTHLY;BYDAY=-2MO", wednesday, true},
        {"FREQ=MONTHLY;BYDAY=5MO", wednesday, true},
        {"FREQ=MONTHLY;BYDAY=1SU,-1SU", wednesday, true},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=2,3", wednesday, false, kRecurMonthly, 3, 1, 0x3E, 2, 0},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", wednesday, false, kRecurYearly, 3, 12, 0x01, 5, 86400},
        {"FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYMONTHDAY=1", wednesday, false, kRecurYearly, 2, 24, 1, 0, 86400},
        {"FREQ=YEARLY;BYMONTH=6,7;BYMONTHDAY=1", wednesday, false, kRecurYearly, 2, 12, 1, 0,
         (31 + 29 + 31 + 30 + 31) * 1440u},
        {"FREQ=YEARLY", wednesday, false, kRecurYearly, 2, 12, 3, 0, 0},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", wednesday, true},
        // Without BYMONTH these count through the year: not the start's month.
        {"FREQ=YEARLY;BYDAY=-1SU", wednesday, true},
        {"FREQ=YEARLY;BYMONTHDAY=15", wednesday, true},
        {"FREQ=YEARLY;BYDAY=20MO", wednesday, true},
        {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", wednesday, true},
        {"FREQ=DAILY;BYHOUR=9,10", wednesday, true},
        {"FREQ=DAILY;BYMONTH=1", wednesday, true},
        {"FREQ=HOURLY", wednesday, true},
        {"FREQ=MINUTELY;INTERVAL=15", wednesday, true},
        {"FREQ=SECONDLY", wednesday, true},
        {"FREQ=DAILY;COUNT=1000", wednesday, true},
    };
    for (const Case& c : cases) {
        // Created anew for each case and before the import, so a warning found below belongs to
        // this rule and not to an earlier one.
        const WarningCapture warnings;
        const Imported imported = Import(EventWith(c.rule), c.start);
        if (c.refused) {
            EXPECT_EQ(imported.result, E_INVALIDARG) << c.rule;
            // A refusal also has to be logged, as the result code alone does not tell which kind
            // of input was turned down.
            EXPECT_NE(WarningCapture::Text().find("recurrence not imported"), std::string::npos) << c.rule;
            continue;
        }
        ASSERT_EQ(imported.result, S_OK) << c.rule << WarningCapture::Text();
        const RecurrencePattern& p = imported.value.pattern;
        EXPECT_EQ(p.recurFrequency, c.frequency) << c.rule;
        EXPECT_EQ(p.patternType, c.type) << c.rule;
        EXPECT_EQ(p.period, c.period) << c.rule;
        EXPECT_EQ(p.patternTypeSpecific[0], c.specific0) << c.rule;
        EXPECT_EQ(p.patternTypeSpecific[1], c.specific1) << c.rule;
        EXPECT_EQ(p.firstDateTime, c.firstDateTime) << c.rule;
        // 570 is 09:30 and 630 is 10:30. Both come from the start argument and are the same for
        // each accepted rule.
        EXPECT_EQ(imported.value.startTimeOffset, 570u) << c.rule;
        EXPECT_EQ(imported.value.endTimeOffset, 630u) << c.rule;
        EXPECT_EQ(p.startDate, Minutes(c.start.year, c.start.month, c.start.day)) << c.rule;
        // Correct fields are not enough: the pattern must also pass the writer's own checks, or
        // the series could not be stored.
        EXPECT_TRUE(WriteAppointmentRecurrence(imported.value).has_value()) << c.rule;
    }
    const WarningCapture warnings;
    // An event without an RRULE gets the same code as a rule that cannot be mapped, rather than
    // success with an empty pattern.
    EXPECT_EQ(Import({"BEGIN:VEVENT", "UID:1", "DTSTART:20240103T093000", "END:VEVENT"}, wednesday).result,
              E_INVALIDARG);
}

// The end: UNTIL of either form as the last local day whose occurrence it does not pass, with the
// number of occurrences up to it (from the 3rd: 28 to the 30th, 29 to the 31st), COUNT's day of
// the last occurrence, none.
TEST(RecurrenceImport, EndsGiveTheLastDay) {
    struct Case {
        const char* rule;
        std::uint32_t endType;
        std::uint32_t count;
        std::uint32_t endDate;
    };
    // The end day of a counted series is that of its last occurrence. Three occurrences on MO,WE
    // from Wednesday the 3rd are the 3rd, 8th and 10th. Two last Fridays are 26 January and 23
    // February, so counting begins at the first match and not at the start day. UNTIL given as a
    // date includes the whole day.
    const Case cases[] = {
        {"FREQ=DAILY", kEndNever, 10, kNoEndDate},
        {"FREQ=DAILY;COUNT=5", kEndAfterCount, 5, Minutes(2024, 1, 7)},
        {"FREQ=WEEKLY;COUNT=3;BYDAY=MO,WE", kEndAfterCount, 3, Minutes(2024, 1, 10)},
        {"FREQ=MONTHLY;COUNT=2;BYDAY=FR;BYSETPOS=-1", kEndAfterCount, 2, Minutes(2024, 2, 23)},
        // 08:29:59Z is 09:29:59 in Berlin, before the 09:30 occurrence: the day before.
        {"FREQ=DAILY;UNTIL=20240131T082959Z", kEndByDate, 28, Minutes(2024, 1, 30)},
        {"FREQ=DAILY;UNTIL=20240131T083000Z", kEndByDate, 29, Minutes(2024, 1, 31)},
        {"FREQ=DAILY;UNTIL=20240131T225959Z", kEndByDate, 29, Minutes(2024, 1, 31)},
        {"FREQ=DAILY;UNTIL=20240131T235959", kEndByDate, 29, Minutes(2024, 1, 31)},
        {"FREQ=DAILY;UNTIL=20240131", kEndByDate, 29, Minutes(2024, 1, 31)},
    };
    const CalendarMapper::SeriesStart start{2024, 1, 3, 9, 30, 60};
    for (const Case& c : cases) {
        // The zone matters here, since an UNTIL in UTC has to be brought to local time before it
        // is compared with the 09:30 start.
        const Imported imported = Import(EventWith(c.rule), start, WesternEurope());
        ASSERT_EQ(imported.result, S_OK) << c.rule;
        EXPECT_EQ(imported.value.pattern.endType, c.endType) << c.rule;
        EXPECT_EQ(imported.value.pattern.occurrenceCount, c.count) << c.rule;
        EXPECT_EQ(imported.value.pattern.endDate, c.endDate) << c.rule;
    }
}

// EXDATE and RECURRENCE-ID of either type match by day; a date both deleted and changed is deleted
// once; the changed ones are sorted by their new start.
TEST(RecurrenceImport, ExceptionsAndDeletedDatesMatchByDay) {
    // A weekly Wednesday series whose exceptions come in several forms: EXDATE with a zone, as
    // dates and in UTC, where 08:30Z is 09:30 local. The changed 17th is in no EXDATE and still
    // has to appear among the deleted days; the 10th is named twice and must appear once.
    const std::vector<std::string> lines = {
        "BEGIN:VEVENT", "UID:1", "DTSTART;TZID=Zone:20240103T093000", "DTEND;TZID=Zone:20240103T103000",
        "RRULE:FREQ=WEEKLY", "EXDATE;TZID=Zone:20240110T093000", "EXDATE;VALUE=DATE:20240124,20240131",
        "EXDATE:20240207T083000Z", "END:VEVENT",
        // Changed: the 17th to the 19th, the 10th (also deleted) to the 11th.
        "BEGIN:VEVENT", "UID:1", "RECURRENCE-ID;TZID=Zone:20240117T093000",
        "DTSTART;TZID=Zone:20240119T110000", "DTEND;TZID=Zone:20240119T120000", "SUMMARY:Later",
        "LOCATION:Room 2", "X-MICROSOFT-CDO-BUSYSTATUS:oof", "BEGIN:VALARM", "ACTION:DISPLAY",
        "TRIGGER:-P1DT2H15M", "END:VALARM", "END:VEVENT", "BEGIN:VEVENT", "UID:1",
        "RECURRENCE-ID;VALUE=DATE:20240110", "DTSTART:20240111T080000Z", "DTEND:20240111T090000Z",
        "END:VEVENT"};
    const Imported imported = Import(lines, {2024, 1, 3, 9, 30, 60}, WesternEurope());
    ASSERT_EQ(imported.result, S_OK);
    const AppointmentRecurrencePattern& value = imported.value;
    EXPECT_EQ(value.pattern.deletedInstanceDates,
              (std::vector<std::uint32_t>{Minutes(2024, 1, 10), Minutes(2024, 1, 17), Minutes(2024, 1, 24),
                                          Minutes(2024, 1, 31), Minutes(2024, 2, 7)}));
    // The text has the change of the 17th first. Sorting by new start puts the 11th before the
    // 19th, so index 0 below is the second component of the text.
    EXPECT_EQ(value.pattern.modifiedInstanceDates,
              (std::vector<std::uint32_t>{Minutes(2024, 1, 11), Minutes(2024, 1, 19)}));
    ASSERT_EQ(value.exceptions.size(), 2u);
    ASSERT_EQ(value.extended.size(), 2u);
    // 08:00Z in January is 09:00 in this zone; records hold local time.
    EXPECT_EQ(value.exceptions[0].startDateTime, Minutes(2024, 1, 11, 9));
    // Its RECURRENCE-ID was only a date, so the original start is the day's midnight, unlike the
    // timed one below.
    EXPECT_EQ(value.exceptions[0].originalStartDate, Minutes(2024, 1, 10));
    // This component has no alarm. The reminder is still flagged as overridden, but without a lead
    // time, so the occurrence does not simply take over the reminder of the series. Subject,
    // location and busy status are absent from it and are not flagged.
    EXPECT_EQ(value.exceptions[0].overrideFlags, kOverrideReminder | kOverrideAttachment | 0x0200);
    const ExceptionInfo& later = value.exceptions[1];
    EXPECT_EQ(later.startDateTime, Minutes(2024, 1, 19, 11));
    EXPECT_EQ(later.endDateTime, Minutes(2024, 1, 19, 12));
    // The original start with its time of day, as Outlook's records hold it.
    EXPECT_EQ(later.originalStartDate, Minutes(2024, 1, 17, 9, 30));
    // One flag for each property the component carries: its summary, location, busy status and
    // alarm, the last giving both the reminder and its lead time.
    EXPECT_EQ(later.overrideFlags, kOverrideSubject | kOverrideLocation | kOverrideBusyStatus |
                                       kOverrideReminder | kOverrideReminderDelta | kOverrideAttachment |
                                       0x0200);
    EXPECT_EQ(later.subject, "Later");
    EXPECT_EQ(later.location, "Room 2");
    // The text has the status in lower case, so the comparison has to ignore case.
    EXPECT_EQ(later.busyStatus, 3u);
    EXPECT_EQ(later.reminderSet, 1u);
    // P1DT2H15M is 1440 minutes for the day plus 2 * 60 + 15 = 135. The minus sign in the trigger
    // means before the start, which the record stores as a positive number.
    EXPECT_EQ(later.reminderDelta, 1440u + 135u);
    EXPECT_EQ(value.extended[1].wideSubject, u"Later");
    EXPECT_EQ(value.extended[1].startDateTime, later.startDateTime);
    EXPECT_EQ(value.extended[1].changeHighlightSize, 4u);
    EXPECT_TRUE(WriteAppointmentRecurrence(value).has_value());
}

// Two components changing the occurrence of one day: the first is taken, and the blob stays one
// the writer can write (no more changes than deleted dates). Components of another UID are
// another series; one without its dates is left out and the series stays recurring.
TEST(RecurrenceImport, OneChangePerOccurrenceOfTheSeries) {
    // Four components compete with the rule: two for the 10th, one of another UID for the 17th,
    // and one for the 24th without a DTEND. Only the first may have an effect on the pattern.
    const std::vector<std::string> lines = {"BEGIN:VEVENT",
                                            "UID:1",
                                            "DTSTART:20240103T093000Z",
                                            "RRULE:FREQ=WEEKLY",
                                            "END:VEVENT",
                                            "BEGIN:VEVENT",
                                            "UID:1",
                                            "RECURRENCE-ID:20240110T093000Z",
                                            "DTSTART:20240111T093000Z",
                                            "DTEND:20240111T103000Z",
                                            "END:VEVENT",
                                            "BEGIN:VEVENT",
                                            "UID:1",
                                            "RECURRENCE-ID;VALUE=DATE:20240110",
                                            "DTSTART:20240112T093000Z",
                                            "DTEND:20240112T103000Z",
                                            "END:VEVENT",
                                            "BEGIN:VEVENT",
                                            "UID:2",
                                            "RECURRENCE-ID:20240117T093000Z",
                                            "DTSTART:20240118T093000Z",
                                            "DTEND:20240118T103000Z",
                                            "END:VEVENT",
                                            "BEGIN:VEVENT",
                                            "UID:1",
                                            "RECURRENCE-ID:20240124T093000Z",
                                            "DTSTART:20240125T093000Z",
                                            "END:VEVENT"};
    const WarningCapture warnings;
    const Imported imported = Import(lines, {2024, 1, 3, 9, 30, 60});
    ASSERT_EQ(imported.result, S_OK);
    // Neither the 17th nor the 24th is listed. A change that is left out must not delete its day
    // either, or the occurrence would vanish instead of staying at its normal time.
    EXPECT_EQ(imported.value.pattern.deletedInstanceDates, std::vector<std::uint32_t>{Minutes(2024, 1, 10)});
    EXPECT_EQ(imported.value.pattern.modifiedInstanceDates, std::vector<std::uint32_t>{Minutes(2024, 1, 11)});
    // The two components left out of this series are each logged, one as a second change and one
    // for its missing dates.
    EXPECT_NE(WarningCapture::Text().find("second change"), std::string::npos);
    EXPECT_NE(WarningCapture::Text().find("without its dates"), std::string::npos);
    EXPECT_TRUE(WriteAppointmentRecurrence(imported.value).has_value());
}

// Subject and location: UTF-8 to UTF-16 directly; from 65535 bytes on cut at a code point below.
TEST(RecurrenceImport, ExceptionTextsAreConvertedAndBounded) {
    struct Case {
        std::string text;
        std::size_t bytes;
        std::size_t units;
        bool logged;
    };
    // 22000 signs of three bytes are 66000 bytes, which passes the limit, and 65535 is divisible
    // by three, so the limit falls exactly after a whole sign.
    std::string euros;
    for (int i = 0; i < 22000; ++i) {
        euros += "\xE2\x82\xAC";
    }
    // The first text has 17 bytes but 12 UTF-16 units: the accented letter takes two bytes and one
    // unit, the euro sign three and one, the last sign four and two. The longest text kept is
    // 65534 bytes. The euro text has 21845 signs in 65535 bytes, one byte too many, so it drops to
    // 21844 signs, 65532 bytes.
    const Case cases[] = {
        {"R\xC3\xA9union \xE2\x82\xAC \xF0\x9F\x93\x85", 17, 12, false},
        {std::string(65534, 'a'), 65534, 65534, false},
        {std::string(65535, 'a'), 65534, 65534, true},
        {euros, 65532, 21844, true},
    };
    for (const Case& c : cases) {
        const WarningCapture warnings;
        Component event(Calendar::kComponentVEvent);
        // One value serves for start, end and original start, since this test only needs the three
        // dates to be present. Each property gets its own clone, as this object lives on the
        // stack.
        const Calendar::DateTimeValue start(2024, 1, 3, 9, 30, 0, false);
        event.AddValueProperty(Calendar::kPropertyDtStart, start.Clone());
        event.AddValueProperty(Calendar::kPropertyDtEnd, start.Clone());
        event.AddValueProperty(Calendar::kPropertyRecurrenceId, start.Clone());
        // The text is added as a value with an explicit length, so the import sees exactly these
        // bytes and no writing or parsing of long lines comes between.
        event.AddProperty(new Calendar::Property(Calendar::kPropertySummary),
                          new Calendar::StrValueRestricted(c.text.data(), c.text.size(), 0));
        event.AddProperty(new Calendar::Property(Calendar::kPropertyLocation),
                          new Calendar::StrValueRestricted(c.text.data(), c.text.size(), 0));
        CalendarMapper mapper;
        ExceptionInfo info;
        ExtendedException extended;
        ASSERT_EQ(mapper.ImportException(&event, &info, &extended), S_OK);
        EXPECT_EQ(info.subject.size(), c.bytes);
        EXPECT_EQ(info.location.size(), c.bytes);
        EXPECT_EQ(extended.wideSubject.size(), c.units);
        // Converting back must give the narrow text again. That fails if the two forms are cut at
        // different places or if a surrogate pair is split.
        EXPECT_EQ(win32::Utf16ToUtf8(extended.wideLocation), info.location);
        EXPECT_EQ(info.subject, c.text.substr(0, c.bytes));
        EXPECT_EQ(WarningCapture::Text().find("cut") != std::string::npos, c.logged);
        // Wraps the exception in a minimal pattern, with one deleted and one changed day to match
        // the single record, and checks that texts at the greatest length still fit what the
        // writer accepts.
        AppointmentRecurrencePattern value = Blob({kRecurDaily, 0, 1440});
        value.pattern.deletedInstanceDates = {Minutes(2024, 1, 3)};
        value.pattern.modifiedInstanceDates = {Minutes(2024, 1, 3)};
        value.exceptions = {info};
        value.extended = {extended};
        EXPECT_TRUE(WriteAppointmentRecurrence(value).has_value());
    }
    // Without the three dates there is no exception.
    Component event(Calendar::kComponentVEvent);
    event.AddValueProperty(Calendar::kPropertyDtStart,
                           new Calendar::DateTimeValue(2024, 1, 3, 9, 30, 0, false));
    CalendarMapper mapper;
    ExceptionInfo info;
    ExtendedException extended;
    EXPECT_EQ(mapper.ImportException(&event, &info, &extended), E_INVALIDARG);
}

#if defined(SORVAN_PYTHON3) && defined(SORVAN_RECURRENCE_RULE_PEER)
// Each rule through ImportRecurrence, the blob and ExportRecurrence against dateutil.
struct RoundTrip {
    std::string rule;
    std::string start;  // YYYYMMDDTHHMMSS, UTC (the item's zone is UTC)
    HRESULT result = E_FAIL;
    std::string exported;  // the RRULE value
    // A dash is what the request to the peer has in place of an empty list, so a rule without
    // deleted dates can be sent as it is.
    std::string exdates = "-";
    std::uint32_t endDate = 0;
    std::uint32_t endType = 0;
};

// Takes a rule through import, blob and export with everything in UTC. `start` has no Z, as one is
// added where needed. The extra lines go inside the event, before the closing END:VEVENT, so they
// may themselves close it and open another, as the test of deleted occurrences does.
RoundTrip Trip(const std::string& rule, const std::string& start,
               const std::vector<std::string>& extra = {}) {
    RoundTrip trip;
    trip.rule = rule;
    trip.start = start;
    std::vector<std::string> lines = {"BEGIN:VEVENT", "UID:1", "DTSTART:" + start + "Z", "RRULE:" + rule};
    lines.insert(lines.end(), extra.begin(), extra.end());
    lines.push_back("END:VEVENT");
    Calendar::DateTimeValue when;
    when.Parse(start.c_str());
    // The series start has no seconds, so a start with seconds other than 00 would lose them and
    // the comparison with the peer would fail.
    const CalendarMapper::SeriesStart series{when.GetYear(), when.GetMonth(),  when.GetDay(),
                                             when.GetHour(), when.GetMinute(), 60};
    const WarningCapture warnings;
    const Imported imported = Import(lines, series);
    trip.result = imported.result;
    // A refused rule returns with `exported` empty, which the caller uses to recognise it when it
    // writes the requests.
    if (imported.result != S_OK) {
        return trip;
    }
    trip.endDate = imported.value.pattern.endDate;
    trip.endType = imported.value.pattern.endType;
    // A new mapper, so nothing the import left behind can help the export. The zone's name decides
    // how the EXDATE line begins, and the search for it below depends on that.
    CalendarMapper mapper;
    mapper.SetZone(Utc(), "UTC");
    Component event(Calendar::kComponentVEvent);
    EXPECT_EQ(ExportBlob(mapper, imported.value, false, &event), S_OK) << rule;
    const std::string text = LinesOf(event, {"RRULE", "EXDATE"});
    const std::size_t rrule = text.find("RRULE:");
    // Takes what follows the six characters of "RRULE:" up to the line break.
    trip.exported = text.substr(rrule + 6, text.find('\n', rrule) - rrule - 6);
    const std::string exdateName = "EXDATE;TZID=\"UTC\":";
    const std::size_t exdate = text.find(exdateName);
    if (exdate != std::string::npos) {
        std::string values =
            text.substr(exdate + exdateName.size(), text.find('\n', exdate) - exdate - exdateName.size());
        trip.exdates.clear();
        std::istringstream list(values);
        for (std::string each; std::getline(list, each, ',');) {
            // The exported times are local to a zone equal to UTC, so adding a Z turns them into
            // the absolute times the peer is given.
            trip.exdates += (trip.exdates.empty() ? "" : ",") + each + "Z";
        }
    }
    return trip;
}

// The RFC's rules that the pattern can mean come back as rules dateutil expands alike (with
// EXDATEs applied); those it cannot are refused, and the kept narrowings read as their first
// values; COUNT's end is dateutil's last occurrence.
TEST(RecurrencePeer, RulesComeBackAsDateutilReadsThem) {
    // Rules the pattern cannot mean, and those read through their first value.
    const std::map<std::string, std::string> narrowed = {
        {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2"},
        {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=-1"},
        {"FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
         "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10"},
        {"FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "FREQ=YEARLY;COUNT=10;BYMONTH=6"},
        {"FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1"},
        {"FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=5"},
    };
    // Looked up by the exact text of the rule, so an entry must be spelled as it is in kRfcRules.
    // An RFC rule that is neither here nor in the narrowings has to be accepted and come back with
    // the same occurrences.
    const std::set<std::string> refused = {
        "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
        "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1",
        "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
        "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
        "FREQ=MONTHLY;BYMONTHDAY=-3",
        "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
        "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
        "FREQ=YEARLY;BYDAY=20MO",
        "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
        "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
        "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
        "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
        "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
        "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
        "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z",
        "FREQ=MINUTELY;INTERVAL=15;COUNT=6",
        "FREQ=MINUTELY;INTERVAL=90;COUNT=4",
        "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40",
        "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16",
        "FREQ=YEARLY;BYWEEKNO=1,-1;BYDAY=SU;COUNT=6",
        "FREQ=DAILY;COUNT=1000",
    };
    // The RFC's rules come first and the generated ones after them. The comparison below tells the
    // two groups apart by index alone, so this order has to stay.
    std::vector<RoundTrip> trips;
    for (const char* rule : Calendar::testing::kRfcRules) {
        trips.push_back(Trip(rule, "19970902T090000"));
    }
    // Generated: every pattern kind, ends and intervals, starts on occurrences.
    std::mt19937 random(73);
    const char* const days[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    for (int i = 0; i < 120; ++i) {
        const int year = 2000 + static_cast<int>(random() % 30);
        const int month = 1 + static_cast<int>(random() % 12);
        // At most 28, so that the date exists in whichever month was drawn.
        const int day = 1 + static_cast<int>(random() % 28);
        char start[96];
        std::snprintf(start, sizeof start, "%04d%02d%02dT%02d%02d00", year, month, day,
                      static_cast<int>(random() % 24), static_cast<int>(random() % 4) * 15);
        std::string rule;
        const std::string interval = ";INTERVAL=" + std::to_string(1 + random() % 4);
        std::string byDay;
        for (int d = 0; d < 7; ++d) {
            if (random() % 3 == 0) {
                byDay += std::string(byDay.empty() ? "" : ",") + days[d];
            }
        }
        // Each weekday is drawn with a chance of one in three, so about one time in seventeen none
        // is. An empty BYDAY is no valid rule, hence one day is picked.
        if (byDay.empty()) {
            byDay = days[random() % 7];
        }
        // 5 is left out because the import refuses it as a week ordinal; the last one is written
        // as -1.
        const int ordinal[] = {1, 2, 3, 4, -1};
        switch (random() % 7) {
            case 0:
                rule = "FREQ=DAILY" + interval;
                break;
            case 1:
                // Without an interval, because weekdays in a daily pattern leave no room for one
                // and the import refuses INTERVAL=2 here.
                rule = "FREQ=DAILY;BYDAY=" + byDay;
                break;
            case 2:
                rule = "FREQ=WEEKLY" + interval + ";BYDAY=" + byDay + ";WKST=" + days[random() % 7];
                break;
            case 3:
                // Stops at 28 because later days do not come back alike. BYMONTHDAY=31 skips a
                // month of 30 days, while the exported form takes that month's last day, so the
                // expansions would differ.
                rule = "FREQ=MONTHLY" + interval + ";BYMONTHDAY=" + std::to_string(1 + random() % 28);
                break;
            case 4:
                rule = "FREQ=MONTHLY" + interval + ";BYDAY=" + byDay +
                       ";BYSETPOS=" + std::to_string(ordinal[random() % 5]);
                break;
            case 5:
                rule = "FREQ=YEARLY" + interval + ";BYMONTH=" + std::to_string(1 + random() % 12) +
                       ";BYMONTHDAY=" + std::to_string(1 + random() % 28);
                break;
            default:
                // BYMONTH is needed: without it the ordinal would count through the year, which
                // the import refuses.
                rule = "FREQ=YEARLY" + interval + ";BYMONTH=" + std::to_string(1 + random() % 12) +
                       ";BYDAY=" + std::to_string(ordinal[random() % 5]) + days[random() % 7];
                break;
        }
        // Half of the rules end by count, a quarter by date and a quarter not at all. 40 is far
        // below the 999 occurrences the pattern can count.
        if (random() % 2 == 0) {
            rule += ";COUNT=" + std::to_string(1 + random() % 40);
        } else if (random() % 2 == 0) {
            char until[96];
            // The year is at least one after that of the start, so the end never comes before the
            // first possible occurrence.
            std::snprintf(until, sizeof until, ";UNTIL=%04d%02d%02dT%02d%02d%02dZ",
                          year + 1 + static_cast<int>(random() % 3), 1 + static_cast<int>(random() % 12),
                          1 + static_cast<int>(random() % 28), static_cast<int>(random() % 24),
                          static_cast<int>(random() % 60), 0);
            rule += until;
        }
        trips.push_back(Trip(rule, start));
    }

    // One dateutil run: the original (or its narrowing) and the exported rule with its EXDATEs.
    std::string requests;
    for (const RoundTrip& trip : trips) {
        // A narrowed rule is expected to equal its narrowing, not itself. BYMONTHDAY=1,-1 is the
        // one entry that keeps its second value, the last day of the month.
        const auto narrowing = narrowed.find(trip.rule);
        const std::string meant = narrowing != narrowed.end() ? narrowing->second : trip.rule;
        requests += trip.start + "Z " + meant + " 1000 -\n";
        requests += trip.start + "Z " + (trip.exported.empty() ? std::string("FREQ=DAILY") : trip.exported) +
                    " 1000 " + trip.exdates + "\n";
    }
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RECURRENCE_RULE_PEER, requests);
    // The answers are matched by position, at 2 * i and 2 * i + 1, so one missing line would shift
    // the pairs that follow.
    ASSERT_EQ(answers.size(), trips.size() * 2);
    int compared = 0;
    for (std::size_t i = 0; i < trips.size(); ++i) {
        const RoundTrip& trip = trips[i];
        const bool isRfc = i < std::size(Calendar::testing::kRfcRules);
        if (isRfc && refused.count(trip.rule) != 0) {
            EXPECT_EQ(trip.result, E_INVALIDARG) << trip.rule;
            continue;
        }
        ASSERT_EQ(trip.result, S_OK) << trip.rule;
        const std::string& original = answers[2 * i];
        const std::string& back = answers[2 * i + 1];
        // An answer beginning with an exclamation mark is not accepted as an expansion. Without
        // this check two such answers could be equal and pass the comparison.
        ASSERT_NE(original.rfind('!', 0), 0u) << trip.rule << original;
        EXPECT_EQ(back, original) << trip.rule << " came back as " << trip.exported << " EXDATE "
                                  << trip.exdates;
        if (trip.endType == kEndAfterCount && !original.empty()) {
            // The last entry after the final comma. With a single occurrence there is no comma,
            // rfind gives npos, and npos + 1 wraps to 0, which takes the whole answer.
            const std::string last = original.substr(original.rfind(',') + 1);
            Calendar::DateTimeValue when;
            when.Parse(last.c_str());
            EXPECT_EQ(trip.endDate, DayMinutes(when.GetYear(), when.GetMonth(), when.GetDay())) << trip.rule;
        }
        ++compared;
    }
    // Guards against a loop that passes because it skipped nearly everything.
    EXPECT_GT(compared, 100);
}

// Deleted occurrences and changed ones (as the EXDATE of the series) leave dateutil's expansion.
TEST(RecurrencePeer, DeletedAndChangedOccurrencesLeaveTheExpansion) {
    // The extra lines delete one occurrence by time and one by date, then close the master and
    // open a component that moves a third. Trip adds the END:VEVENT for that last one.
    const RoundTrip trip =
        Trip("FREQ=WEEKLY;COUNT=8;BYDAY=TU,TH", "19970902T090000",
             {"EXDATE:19970904T090000Z", "EXDATE;VALUE=DATE:19970911", "END:VEVENT", "BEGIN:VEVENT", "UID:1",
              "RECURRENCE-ID:19970916T090000Z", "DTSTART:19970917T100000Z", "DTEND:19970917T110000Z"});
    ASSERT_EQ(trip.result, S_OK);
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RECURRENCE_RULE_PEER,
                                       "19970902T090000Z " + trip.exported + " 1000 " + trip.exdates + "\n");
    ASSERT_EQ(answers.size(), 1u);
    // Eight Tuesdays and Thursdays from 2 September are the 2nd, 4th, 9th, 11th, 16th, 18th, 23rd
    // and 25th. The 4th, 11th and 16th are gone, and the deleted ones still count toward COUNT, so
    // no later dates fill in. The new time on the 17th is absent because the peer only gets the
    // rule and the EXDATEs.
    EXPECT_EQ(answers[0], "19970902T090000,19970909T090000,19970918T090000,19970923T090000,19970925T090000");
}

// The occurrences a daily or weekly (Period 1) pattern's fields give, as the peer writes them: UTC
// times through the zone, or dates; deleted ones left out and changed ones at their new start.
std::vector<std::string> Derived(const AppointmentRecurrencePattern& value, bool allDay,
                                 const TIME_ZONE_INFORMATION& zone, const std::string& summary) {
    std::vector<std::string> out;
    // Turns a local minute count into calendar fields by way of a FILETIME, then writes either the
    // date or the UTC time with the title appended.
    const auto add = [&](std::uint32_t minutes, const std::string& text) {
        SYSTEMTIME local{};
        const FILETIME time = FileTimeOfTicks(MinutesToFileTime(minutes));
        EXPECT_TRUE(FileTimeToSystemTime(&time, &local));
        char buffer[96];
        if (allDay) {
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", local.wYear, local.wMonth, local.wDay);
        } else {
            SYSTEMTIME universal{};
            // The zone is applied to each occurrence separately, so the same 09:30 is 08:30Z
            // before 31 March 2024 and 07:30Z after it.
            EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(&zone, &local, &universal));
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", universal.wYear,
                          universal.wMonth, universal.wDay, universal.wHour, universal.wMinute,
                          universal.wSecond);
        }
        out.push_back(std::string(buffer) + "|" + text);
    };
    const RecurrencePattern& pattern = value.pattern;
    // Counts deleted occurrences as well, just as COUNT does. The loop ends by this number alone,
    // so the pattern must have a weekday in its mask or a period above zero, and a count even if
    // it has no end.
    std::uint32_t count = 0;
    for (std::uint32_t day = pattern.startDate; count < pattern.occurrenceCount; day += 1440) {
        // The added 1 makes Sunday 0, as in the mask. 12 March 2024 is day 154568, and 154569 % 7
        // is 2, a Tuesday, which is bit 2 of the mask 0x14.
        const std::uint32_t weekday = (day / 1440 + 1) % 7;  // 1 January 1601 was a Monday
        const bool occurs = pattern.recurFrequency == kRecurWeekly
                                ? (pattern.patternTypeSpecific[0] & (1u << weekday)) != 0
                                : (day - pattern.startDate) % pattern.period == 0;
        if (!occurs) {
            continue;
        }
        ++count;
        // Compares whole minute counts, so the deleted dates have to be exact midnights here.
        if (std::find(pattern.deletedInstanceDates.begin(), pattern.deletedInstanceDates.end(), day) ==
            pattern.deletedInstanceDates.end()) {
            add(day + (allDay ? 0 : value.startTimeOffset), summary);
        }
    }
    for (std::size_t i = 0; i < value.exceptions.size(); ++i) {
        add(value.exceptions[i].startDateTime, win32::Utf16ToUtf8(value.extended[i].wideSubject));
    }
    // Dates are written with fixed width, so sorting the text sorts by time. It also moves the
    // changed occurrences, which were appended at the end, into their places.
    std::sort(out.begin(), out.end());
    return out;
}

// Joins with commas and no trailing one; an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        out += (out.empty() ? "" : ",") + text;
    }
    return out;
}

// The master's occurrences as libical's iterator gives them (EXDATEs applied, TZIDs through the
// calendar's VTIMEZONE), as the peer writes them.
std::string LibicalOccurrences(const std::string& text, bool allDay) {
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    // A text that cannot occur in an expected list, so a calendar that libical cannot read fails
    // the comparison instead of looking like a series without occurrences.
    if (calendar == nullptr) {
        return "<unread>";
    }
    // libical takes a C callback, which a lambda can be only if it captures nothing. The list and
    // the all-day flag therefore travel together through the void pointer.
    struct Found {
        std::vector<std::string> starts;
        bool allDay;
    } found{{}, allDay};
    // Only the first event is expanded, so the master must have been added to the root before the
    // changed occurrences.
    icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    const icaltimetype from = icaltime_from_string("19900101T000000Z");
    const icaltimetype to = icaltime_from_string("21000101T000000Z");
    icalcomponent_foreach_recurrence(
        event, from, to,
        [](icalcomponent* /*component*/, struct icaltime_span* span, void* data) {
            auto* into = static_cast<Found*>(data);
            // The span holds seconds since 1970. Converting them with the UTC zone gives the same
            // form as the expected texts, and the flag makes the value a date for all-day series.
            const icaltimetype start = icaltime_from_timet_with_zone(span->start, into->allDay ? 1 : 0,
                                                                     icaltimezone_get_utc_timezone());
            char buffer[96];
            if (into->allDay) {
                std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", start.year, start.month, start.day);
            } else {
                std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", start.year, start.month,
                              start.day, start.hour, start.minute, start.second);
            }
            // The title is fixed because only the master is expanded here; it has to equal the
            // summary that the test gives to the master and to Derived.
            into->starts.push_back(std::string(buffer) + "|Series");
        },
        &found);
    icalcomponent_free(calendar);
    std::sort(found.starts.begin(), found.starts.end());
    return Joined(found.starts);
}

// Exported series, changed occurrences included, read by python3-recurring-ical-events with the
// VTIMEZONE of the item, and the master by libical's iterator: each occurrence once, deleted ones gone, moved
// ones at their new time, across the zone's daylight-saving changes.
TEST(RecurrencePeer, ExportedSeriesExpandToThePatternsOccurrences) {
    struct Case {
        const char* name;
        Series series;
        bool allDay;
        int year, month, day;
        bool changed;
    };
    // Each case spans a clock change or its all-day counterpart: ten Tuesdays and Thursdays from
    // 12 March 2024 run to 11 April, across 31 March, and six days at a distance of two from 22
    // October run to 1 November, across the 27th. The array is not const because the deleted dates
    // are filled in from the start.
    Case cases[] = {
        {"weekly across the spring change",
         {kRecurWeekly, 1, 1, 0x14, 0, kEndAfterCount, 10},
         false,
         2024,
         3,
         12,
         true},
        {"weekly all day", {kRecurWeekly, 1, 1, 0x14, 0, kEndAfterCount, 10}, true, 2024, 3, 12, true},
        {"every two days across the autumn change",
         {kRecurDaily, 0, 2880, 0, 0, kEndAfterCount, 6},
         false,
         2024,
         10,
         22,
         false},
    };
    const TIME_ZONE_INFORMATION zone = WesternEurope();
    std::string requests;
    std::vector<std::string> expected;
    for (Case& c : cases) {
        const std::uint32_t first = Minutes(c.year, c.month, c.day);
        // Two days after the start is an occurrence in each case: Thursday 14 March for the weekly
        // ones and 24 October for the daily one.
        c.series.deleted = {first + 2 * 1440};
        AppointmentRecurrencePattern value = Blob(c.series, c.allDay ? 0 : 570);
        value.pattern.startDate = first;
        if (c.changed) {
            // The Tuesday a week after the start moves to Wednesday 11:00.
            const std::uint32_t original = first + 7 * 1440;
            // The old day is deleted and the new one, a day later, is listed as changed, so the
            // master's expansion loses 19 March and the separate component supplies the 20th.
            value.pattern.deletedInstanceDates.push_back(original);
            value.pattern.modifiedInstanceDates = {original + 1440};
            ExceptionInfo info;
            info.startDateTime = original + 1440 + (c.allDay ? 0 : 660);
            info.endDateTime = info.startDateTime + (c.allDay ? 1440 : 60);
            info.originalStartDate = original;
            info.overrideFlags = kOverrideSubject;
            info.subject = "Moved";
            ExtendedException extended;
            extended.changeHighlightSize = 4;
            extended.startDateTime = info.startDateTime;
            extended.endDateTime = info.endDateTime;
            extended.originalStartDate = original;
            extended.wideSubject = u"Moved";
            value.exceptions = {info};
            value.extended = {extended};
        }
        expected.push_back(Joined(Derived(value, c.allDay, zone, "Series")));
        // Drops the moved occurrence but keeps the deleted dates, the old day of the moved one
        // among them. What remains is what the master alone should expand to, while the list made
        // before it includes the new time.
        AppointmentRecurrencePattern unchanged = value;
        unchanged.exceptions.clear();
        unchanged.extended.clear();
        const std::string masterOccurrences = Joined(Derived(unchanged, c.allDay, zone, "Series"));

        CalendarMapper mapper;
        BYTE structure[kZoneStructureSize];
        ZoneToStructure(zone, structure);
        // Puts the zone into the calendar under the name that DTSTART and DTEND refer to. Both
        // readers need its rules to place the local times around the clock change.
        ASSERT_TRUE(mapper.AddTimeZone(structure, "W. Europe"));
        Component* root = mapper.Root();
        auto* master = new Component(Calendar::kComponentVEvent);
        root->AddComponent(master);
        master->AddTextProperty(Calendar::kPropertyUid, "series-1");
        master->AddTextProperty(Calendar::kPropertySummary, "Series");
        // The end is one unit after the start: a day for all-day events, whose end is exclusive,
        // or an hour for timed ones.
        for (const int kind : {Calendar::kPropertyDtStart, Calendar::kPropertyDtEnd}) {
            const int extra = kind == Calendar::kPropertyDtEnd ? 1 : 0;
            auto property = std::make_unique<Calendar::Property>(kind);
            Calendar::DateTimeValue* time =
                c.allDay ? new Calendar::DateTimeValue(c.year, c.month, c.day + extra)
                         : new Calendar::DateTimeValue(c.year, c.month, c.day, 9 + extra, 30, 0, false);
            if (c.allDay) {
                // The value and the VALUE parameter are set together: one makes the text a bare
                // date, the other tells a reader to expect one.
                time->SetDateOnly(1);
                property->SetParameter(Calendar::kParameterValue, Calendar::kValueDate);
            } else {
                // Must be the same name as the one given to AddTimeZone, or a reader could not
                // find the zone's rules.
                property->SetParameter(Calendar::kParameterTzId, new Calendar::QuotedStrValue("W. Europe"));
            }
            ASSERT_TRUE(property->AddValue(time, 0));
            master->AddProperty(property.release());
        }
        std::unique_ptr<AppointmentRecurrencePattern> kept;
        ASSERT_EQ(ExportBlob(mapper, value, c.allDay, master, &kept), S_OK) << c.name;
        // Comes after the master is complete, because each changed occurrence starts as a copy of
        // it and takes over what the exception does not replace.
        ASSERT_EQ(mapper.ExportExceptions(root, master, *kept, c.allDay, false), S_OK) << c.name;
        StringStream stream;
        ASSERT_EQ(mapper.WriteTo(&stream), S_OK);
        // The calendar has line breaks of its own, so it is encoded to fit into a request of one
        // line.
        requests += "SERIES " + sorvan::testing::PeerHex(std::string(stream.Text())) + "\n";
        // libical's iterator: the master's occurrences (the changed ones are its EXDATEs).
        EXPECT_EQ(LibicalOccurrences(std::string(stream.Text()), c.allDay), masterOccurrences) << c.name;
    }
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_RECURRENCE_RULE_PEER, requests);
    // One answer per case, in the order of the requests, as the loop pairs them by index.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], expected[i]) << cases[i].name;
    }
}
#endif

}  // namespace
}  // namespace sorvan::CalendarMapping
