// Reading and writing a calendar of 1000 events against libical in the same run: our reader
// (CalLexer::Parse, the whole tree built in memory) against icalparser_parse_string, and our
// writer (Component::Write into a string) against icalcomponent_as_ical_string (its _r form, whose
// text the caller frees), on one generated calendar: a VTIMEZONE with its rules, and events with
// attendees whose CN is quoted, recurrence rules, and long UTF-8 descriptions folded at 75 octets.
// Also our reader alone on one DESCRIPTION line of a growing length.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/kinds.h"

namespace sorvan {
namespace {

using Calendar::CalLexer;
using Calendar::Component;
using Calendar::ParseInMemoryCallback;

constexpr int kEvents = 1000;

// Appends the line folded as writers fold it: at most 75 octets a line, never inside a UTF-8
// sequence, continuation lines starting with a blank.
void AppendFolded(std::string* text, const std::string& line) {
    std::size_t at = 0;
    std::size_t room = 75;
    while (line.size() - at > room) {
        std::size_t cut = at + room;
        while (cut > at && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text->append(line, at, cut - at).append("\r\n ");
        at = cut;
        room = 74;
    }
    text->append(line, at, std::string::npos).append("\r\n");
}

std::string Two(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

std::string MakeCalendar() {
    static const char* const kNames[] = {
        "M\xC3\xBCller, J\xC3\xBCrgen", "Smith, Ann", "\xC3\x89lodie Durand", "Lee; Chris",
        "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"};
    static const char* const kRules[] = {
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;UNTIL=20271231T235959Z",
        "FREQ=MONTHLY;BYDAY=-1FR;COUNT=24",
        "FREQ=DAILY;COUNT=10",
        "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1,15;WKST=SU",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
    };
    const std::string paragraph =
        "Agenda f\xC3\xBCr die Besprechung: Budget\\, Zeitplan und Risiken \xE2\x80\x94 bitte vorher "
        "lesen\\; \xE6\x97\xA5\xE7\xA8\x8B\xE3\x81\xAE\xE7\xA2\xBA\xE8\xAA\x8D \xF0\x9F\x93\x85\\n";
    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Sorvan//Bench//EN\r\nCALSCALE:GREGORIAN\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
        "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
        "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
        "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\n";
    for (int i = 0; i < kEvents; ++i) {
        const std::string day = "2026" + Two(1 + i % 12) + Two(1 + i % 28);
        const std::string hour = Two(8 + i % 10);
        text += "BEGIN:VEVENT\r\n";
        text += "UID:" + std::to_string(i) + "-4f1c9a2e-bench@sorvan.example\r\n";
        text += "DTSTAMP:20260101T120000Z\r\n";
        text += "DTSTART;TZID=Europe/Berlin:" + day + "T" + hour + "0000\r\n";
        text += "DTEND;TZID=Europe/Berlin:" + day + "T" + hour + "4500\r\n";
        text += "SEQUENCE:" + std::to_string(i % 4) + "\r\n";
        AppendFolded(&text, "SUMMARY:Besprechung " + std::to_string(i) +
                                " \xE2\x80\x93 Projekt \xC3\x84pfel\\, Birnen");
        AppendFolded(&text, "LOCATION:Raum " + std::to_string(100 + i % 50) + "\\, Geb\xC3\xA4ude C");
        std::string description = "DESCRIPTION:";
        for (int n = 0; n < 2 + i % 4; ++n) {
            description += paragraph;
        }
        AppendFolded(&text, description);
        AppendFolded(&text, "ORGANIZER;CN=\"" + std::string(kNames[i % 5]) + "\":mailto:organizer" +
                                std::to_string(i % 17) + "@sorvan.example");
        for (int a = 0; a < 3 + i % 3; ++a) {
            AppendFolded(
                &text,
                "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"" +
                    std::string(kNames[(i + a) % 5]) + "\":mailto:person" +
                    std::to_string((i * 7 + a) % 311) + "@sorvan.example");
        }
        if (i % 3 != 2) {
            text += "RRULE:" + std::string(kRules[i % 5]) + "\r\n";
        }
        text += "CATEGORIES:Arbeit,Projekt\r\n";
        text += "STATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n";
        text += "END:VEVENT\r\n";
    }
    text += "END:VCALENDAR\r\n";
    return text;
}

const std::string& CalendarText() {
    static const std::string text = MakeCalendar();
    return text;
}

std::unique_ptr<Component> ReadOurs(const std::string& text) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    ParseInMemoryCallback callback;
    CalLexer lexer(&callback);
    if (lexer.Parse(&stream, false) == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Component>(callback.DetachRoot());
}

struct IcalFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using IcalTree = std::unique_ptr<icalcomponent, IcalFree>;

// Both readers must see every event, or the figures compare different work.
bool SameShape(benchmark::State& state, int ours, int theirs) {
    if (ours != kEvents || theirs != kEvents) {
        state.SkipWithError(
            ("events read: ours " + std::to_string(ours) + ", libical " + std::to_string(theirs)).c_str());
        return false;
    }
    return true;
}

int IcalEvents(icalcomponent* root) {
    return root != nullptr ? icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT) : -1;
}

int OurEvents(Component* root) {
    return root != nullptr ? root->CountComponents(Calendar::kComponentVEvent) : -1;
}

// Our reader on `text` once an iteration, counted in bytes of the text.
void ReadOursRepeatedly(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::unique_ptr<Component> root = ReadOurs(text);
        benchmark::DoNotOptimize(root.get());
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CalendarRead(benchmark::State& state) {
    const std::string& text = CalendarText();
    if (!SameShape(state, OurEvents(ReadOurs(text).get()),
                   IcalEvents(IcalTree(icalparser_parse_string(text.c_str())).get()))) {
        return;
    }
    ReadOursRepeatedly(state, text);
}

void BM_LibicalParseString(benchmark::State& state) {
    const std::string& text = CalendarText();
    for (auto _ : state) {
        IcalTree root(icalparser_parse_string(text.c_str()));
        benchmark::DoNotOptimize(root.get());
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CalendarWrite(benchmark::State& state) {
    const std::string& text = CalendarText();
    std::unique_ptr<Component> root = ReadOurs(text);
    if (!SameShape(state, OurEvents(root.get()), kEvents)) {
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        StringStream out;
        if (root->Write(&out, nullptr) != 0) {
            state.SkipWithError("the write failed");
            return;
        }
        written = out.Text().size();
        benchmark::DoNotOptimize(written);
    }
    // Our text must read back to every event.
    StringStream out;
    root->Write(&out, nullptr);
    if (!SameShape(state, OurEvents(ReadOurs(std::string(out.Text())).get()),
                   IcalEvents(IcalTree(icalparser_parse_string(std::string(out.Text()).c_str())).get()))) {
        return;
    }
    state.counters["text_bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

void BM_LibicalAsIcalString(benchmark::State& state) {
    const std::string& text = CalendarText();
    IcalTree root(icalparser_parse_string(text.c_str()));
    if (!SameShape(state, kEvents, IcalEvents(root.get()))) {
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        // The form of icalcomponent_as_ical_string whose text the caller frees: the plain one
        // keeps each text in a ring of 2,500 buffers, over a gigabyte of 1.4 MB texts in a run.
        char* out = icalcomponent_as_ical_string_r(root.get());
        written = std::char_traits<char>::length(out);
        benchmark::DoNotOptimize(written);
        icalmemory_free_buffer(out);
    }
    state.counters["text_bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// One VJOURNAL whose DESCRIPTION is one line of state.range(0) KiB: the time per byte stays the
// same as the line grows (the scanner reads a long token in reads that grow with its buffer).
void BM_CalendarReadLongDescription(benchmark::State& state) {
    std::string description;
    for (int line = 0; description.size() < static_cast<std::size_t>(state.range(0)) * 1024; ++line) {
        description += "Zeile " + std::to_string(line) +
                       ": Gr\xC3\xBC\xC3\x9F"
                       "e, 5 \xE2\x82\xAC; mehr Text\\n";
    }
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\n";
    AppendFolded(&text, "DESCRIPTION:" + description);
    text += "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
    if (ReadOurs(text) == nullptr) {
        state.SkipWithError("the calendar does not read");
        return;
    }
    ReadOursRepeatedly(state, text);
}

BENCHMARK(BM_CalendarRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarReadLongDescription)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibicalParseString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibicalAsIcalString)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
