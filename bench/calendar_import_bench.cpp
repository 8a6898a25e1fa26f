// Importing 10,000 calendar texts of one VEVENT each (a third of them weekly series with two
// deleted occurrences and one moved, each with 1 to 50 attendees, a zone, a reminder and a
// location) with the calendar mapper into property lists and recipient tables, as the store opens
// calendar items, beside libical parsing the same texts (icalparser_parse_string) and reading
// every property of every component (the component's property iteration, each value as text).
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {
namespace {

using CalendarMapping::CalendarMapper;
using CalendarMapping::NamedName;

constexpr int kItems = 10000;

std::string Two(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// Formats without normalising, so the arguments must already be a valid date and hour. Time(1, 8,
// 9) is "20260108T090000".
std::string Time(int month, int day, int hour) {
    return "2026" + Two(month) + Two(day) + "T" + Two(hour) + "0000";
}

// The texts: one calendar an item, with its zone, the master and a series' moved occurrence.
std::vector<std::string> Texts() {
    std::vector<std::string> all;
    all.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        const int month = 1 + i % 12;
        const int day = 1 + i % 7;  // the moved occurrence three weeks on stays in the month
        const int hour = 8 + i % 9;
        const int minutes = 30 + 15 * (i % 6);
        const bool recurring = i % 3 == 0;
        std::string text =
            "BEGIN:VCALENDAR\r\nCALSCALE:GREGORIAN\r\nMETHOD:REQUEST\r\nPRODID:-//Sorvan//Bench//EN\r\n"
            "VERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:W. "
            "Europe\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
            "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
            "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
            "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
        const std::string uid = "bench-" + std::to_string(i) + "@sorvan.example";
        // Writes the master and the moved occurrence alike, with the same UID and attendees. The
        // extra text goes in verbatim, so it must be empty or consist of whole lines ending in
        // CRLF.
        const auto event = [&](int atDay, int atHour, const std::string& location, const std::string& extra) {
            std::string out =
                "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T120000Z\r\nSUMMARY:Review " +
                std::to_string(i) + " of the project plan\r\nLOCATION:" + location +
                "\r\nDTSTART;TZID=\"W. Europe\":" + Time(month, atDay, atHour) +
                "\r\nDTEND;TZID=\"W. Europe\":" + Time(month, atDay, atHour + minutes / 60).substr(0, 11) +
                Two(minutes % 60) +
                "00\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nSEQUENCE:1\r\n"
                "ORGANIZER;CN=Organizer:mailto:organizer@sorvan.example\r\n";
            const int count = 1 + (i * 37) % 50;
            for (int n = 0; n < count; ++n) {
                out += "ATTENDEE;CN=\"Person " + std::to_string(n) +
                       "\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:person" +
                       std::to_string((i + n * 13) % 997) + "@sorvan.example\r\n";
            }
            out += extra;
            out +=
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:REMINDER\r\nTRIGGER;RELATED=START:-PT15M\r\n"
                "END:VALARM\r\nEND:VEVENT\r\n";
            return out;
        };
        if (recurring) {
            text += event(day, hour, "Room " + std::to_string(100 + i % 50),
                          "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=\"W. Europe\":" +
                              Time(month, day + 7, hour) + "," + Time(month, day + 14, hour) + "\r\n");
            text += event(day + 21, hour + 2, "Room 7",
                          "RECURRENCE-ID;TZID=\"W. Europe\":" + Time(month, day + 21, hour) + "\r\n");
        } else {
            text += event(day, hour, "Room " + std::to_string(100 + i % 50), "");
        }
        text += "END:VCALENDAR\r\n";
        all.push_back(std::move(text));
    }
    return all;
}

// Both benchmarks read this one set, so they parse identical bytes.
const std::vector<std::string>& AllTexts() {
    static const std::vector<std::string> all = Texts();
    return all;
}

// A store that knows every name: an identifier from a hash of the name.
bool KnownName(const NamedName& name, std::uint16_t* id) {
    *id = static_cast<std::uint16_t>(
        0x8000 + (name.number * 31 + name.set->Data1 + (name.string != nullptr)) % 0x7000);
    return true;
}

void BM_CalendarImport(benchmark::State& state) {
    // The columns each recipient table starts with. PR_ROWID is also the index column given to
    // CreateTable(), so it identifies a row.
    SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
    std::size_t values = 0;
    for (auto _ : state) {
        values = 0;
        for (const std::string& text : AllTexts()) {
            // Each text gets its own table, so the recipients of one item do not mix with those of
            // another. Creating and releasing it is part of the measured time.
            ITableData* recipients = nullptr;
            if (CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                            nullptr, 0, PR_ROWID, columns.AsTagArray(), &recipients) != S_OK) {
                state.SkipWithError("no table");
                return;
            }
            // Declared before the mapper, which is given a pointer to it, so the list is destroyed
            // after the mapper.
            PropValueList list;
            CalendarMapper mapper;
            CalendarMapper::ImportTarget target;
            target.list = &list;
            target.names = KnownName;
            target.recipients = recipients;
            mapper.SetImportTarget(std::move(target));
            ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
            const HRESULT result = mapper.ImportCalendar(&stream);
            // Released before the result is checked, so the failing path and the normal one both
            // give the reference back exactly once.
            recipients->Release();
            if (FAILED(result)) {
                state.SkipWithError("an import failed");
                return;
            }
            // A tag of 0 marks the end of the list. Recipients are in the table and are not
            // counted, so this figure is not comparable with the libical one, which counts each
            // ATTENDEE line as a property.
            for (std::int32_t k = 0; list.TagAt(k, nullptr) != 0; ++k) {
                ++values;
            }
        }
    }
    state.counters["values"] = static_cast<double>(values);
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_LibicalParseAndRead(benchmark::State& state) {
    std::size_t values = 0;
    for (auto _ : state) {
        values = 0;
        for (const std::string& text : AllTexts()) {
            icalcomponent* root = icalparser_parse_string(text.c_str());
            if (root == nullptr) {
                state.SkipWithError("a text libical refused");
                return;
            }
            // libical keeps the iteration position inside the component itself, so the loop body
            // must not start another component iteration on the same root. The property loop has
            // its own position in the event.
            for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
                 event != nullptr; event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
                // Visits the properties set directly on the VEVENT. Those of the alarm belong to
                // its child component and are not reached here.
                for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY);
                     property != nullptr;
                     property = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
                    // The string lives in libical's own ring of temporary buffers, so it is not
                    // freed here and must not be kept. Asking for the text makes libical format
                    // the value, which is the work to be measured.
                    benchmark::DoNotOptimize(icalproperty_get_value_as_string(property));
                    ++values;
                }
            }
            // Frees the events and properties together with the root, so no pointer from the loops
            // may be used afterwards.
            icalcomponent_free(root);
        }
    }
    state.counters["values"] = static_cast<double>(values);
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_CalendarImport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibicalParseAndRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
