// The exported ORGANIZER and ATTENDEE lines, inside a minimal VEVENT of the calendar library's
// writer, read by libical and by python3-icalendar (attendee_peer.py) to the same addresses, CN,
// ROLE, PARTSTAT and RSVP as the recipient rows they came from.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"

namespace sorvan::CalendarMapping {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using namespace testing;

// Deleter for the parsed calendar in LibicalPeople. The component and property pointers walked
// there belong to this root, so they are valid only while the unique_ptr lives; that is why each
// Person holds copies.
struct PeerComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

// One person as a reader sees it; "-" for an absent field.
struct Person {
    std::string kind, address, cn, role, partStat, rsvp;
    // EXPECT_EQ compares the two lists through this operator. A field added to Person has to be
    // added here and in the stream operator, or a difference in it would neither fail nor show.
    bool operator==(const Person& other) const {
        return kind == other.kind && address == other.address && cn == other.cn && role == other.role &&
               partStat == other.partStat && rsvp == other.rsvp;
    }
};

// gtest picks this operator up to print the people of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Person& p) {
    return out << p.kind << " " << p.address << " CN=" << p.cn << " ROLE=" << p.role
               << " PARTSTAT=" << p.partStat << " RSVP=" << p.rsvp;
}

// A null and an empty text both become "-", so an empty CN and a missing one count as the same
// answer.
std::string Field(const char* text) {
    return text != nullptr && *text != '\0' ? text : "-";
}

std::string WithoutMailto(const char* text) {
    std::string value = text != nullptr ? text : "";
    if (value.size() >= 7 && (value.compare(0, 7, "mailto:") == 0 || value.compare(0, 7, "MAILTO:") == 0)) {
        value.erase(0, 7);
    }
    return value;
}

std::vector<Person> LibicalPeople(const std::string& text) {
    // The parser returns null for text it cannot read. The expectation records that together with
    // the text, and the early return then avoids a null dereference.
    std::unique_ptr<icalcomponent, PeerComponentFree> calendar(icalparser_parse_string(text.c_str()));
    EXPECT_NE(calendar, nullptr) << text;
    std::vector<Person> people;
    if (calendar == nullptr) {
        return people;
    }
    icalcomponent* event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    EXPECT_NE(event, nullptr);
    if (event == nullptr) {
        return people;
    }
    // Two passes, one for each kind, put the organizer ahead of the attendees wherever its line
    // stands in the text. Within a kind the file order stays, which the expected list relies on.
    for (icalproperty_kind kind : {ICAL_ORGANIZER_PROPERTY, ICAL_ATTENDEE_PROPERTY}) {
        // libical keeps the iteration position inside the component, so the walk of one kind must
        // finish before the next one starts.
        for (icalproperty* property = icalcomponent_get_first_property(event, kind); property != nullptr;
             property = icalcomponent_get_next_property(event, kind)) {
            Person person;
            person.kind = kind == ICAL_ORGANIZER_PROPERTY ? "ORGANIZER" : "ATTENDEE";
            person.address =
                WithoutMailto(kind == ICAL_ORGANIZER_PROPERTY ? icalproperty_get_organizer(property)
                                                              : icalproperty_get_attendee(property));
            // The returned text is libical's temporary memory; Field turns it into a std::string
            // at once, and a missing parameter (null) into "-".
            person.cn = Field(icalproperty_get_parameter_as_string(property, "CN"));
            person.role = Field(icalproperty_get_parameter_as_string(property, "ROLE"));
            person.partStat = Field(icalproperty_get_parameter_as_string(property, "PARTSTAT"));
            person.rsvp = Field(icalproperty_get_parameter_as_string(property, "RSVP"));
            people.push_back(person);
        }
    }
    return people;
}

// Sends one "people" request with the calendar text encoded by PeerHex and reads one answer line
// for each person, closed by "end". The line order is kept, so the peer has to name the organizer
// first.
std::vector<Person> PythonPeople(const std::string& text) {
    const std::vector<std::string> answer = sorvan::testing::RunPythonPeer(
        SORVAN_PYTHON3, SORVAN_ATTENDEE_PEER, "people " + sorvan::testing::PeerHex(text) + "\n");
    std::vector<Person> people;
    for (const std::string& line : answer) {
        if (line == "end") {
            break;
        }
        std::istringstream words(line);
        std::string fields[6];
        // Fields are split at white space, so a name such as "Bob Builder" has to travel encoded.
        // A bare "-" is the absent mark and is not decoded, which gives the same "-" that Field
        // returns on the libical side.
        for (std::string& f : fields) {
            words >> f;
            if (f != "-") {
                f = sorvan::testing::PeerUnhex(f);
            }
        }
        people.push_back(Person{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return people;
}

TEST(AttendeePeers, ExportedPeopleReadAlikeByLibicalAndPythonIcalendar) {
    MemoryStore* store = MemoryStore::Create();
    MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    RowValues kind;
    kind.Narrow(PROP_TAG(PT_STRING8, 0x001A), "IPM.Schedule.Meeting.Request");
    ASSERT_EQ(message->Props().Set(kind.Values()[0]), S_OK);
    // The -1 marks leave a column out of the row altogether, which is not the same as storing 0:
    // Frank without a track status exports no PARTSTAT, while Gabriele with 0 exports
    // NEEDS-ACTION.
    struct Row {
        const char16_t* name;
        const char16_t* address;
        LONG track;  // -1: none
        LONG type;   // -1: none
    };
    // Names with the characters a parameter must quote or encode, one long enough to fold.
    const Row rows[] = {
        {u"Bob Builder", u"bob@example.org", 3, MAPI_TO},
        {u"Carol, Jr.; of Sales: East", u"carol@example.org", 2, MAPI_CC},
        {u"D\u00f6rte \u00dcbel", u"doerte@example.org", 4, MAPI_BCC},
        {u"", u"eve@example.org", 5, -1},
        {u"Frank", u"frank@example.org", -1, MAPI_TO},
        {u"Gabriele Maria Theresia von und zu Langenname-Mustermann", u"gabriele.langenname@example.org", 0,
         MAPI_TO},
    };
    for (const Row& r : rows) {
        RowValues row;
        row.Text(PR_DISPLAY_NAME_W, r.name).Text(PR_EMAIL_ADDRESS_W, r.address).Long(kTagRecipientFlags, 1);
        if (r.track >= 0) {
            row.Long(kTagRecipientTrackStatus, r.track);
        }
        if (r.type >= 0) {
            row.Long(PR_RECIPIENT_TYPE, r.type);
        }
        message->AddRecipient(row.Values(), row.Count());
    }

    // Neither a profile nor an address book is set, so the organizer can come only from the two
    // texts given here.
    CalendarMapper mapper;
    CalendarMapper::ExportSource source;
    source.message = message;
    source.displayName = u"Ann \u00c5berg";
    source.address = u"ann@example.org";
    mapper.SetExportSource(source);

    // PRODID, VERSION, UID and DTSTAMP are there because iCalendar requires them; they keep the
    // readers' attention on the attendee lines. The objects made with new are handed to root and
    // event, and the test deletes none of them.
    Calendar::Component root(Calendar::kComponentVCalendar);
    root.AddTextProperty(Calendar::kPropertyProdId, "-//attendee peers//EN");
    root.AddTextProperty(Calendar::kPropertyVersion, "2.0");
    auto* event = new Calendar::Component(Calendar::kComponentVEvent);
    root.AddComponent(event);
    event->AddTextProperty(Calendar::kPropertyUid, "attendee-peers-1");
    event->AddProperty(new Calendar::Property(Calendar::kPropertyDtStamp),
                       new Calendar::DateTimeValue(2026, 3, 4, 5, 6, 7, true));
    event->AddProperty(new Calendar::Property(Calendar::kPropertyDtStart),
                       new Calendar::DateTimeValue(2026, 3, 5, 9, 0, 0, true));
    // With the check on and code 0, each PARTSTAT comes from the row's own track status: 3
    // ACCEPTED, 2 TENTATIVE, 4 DECLINED, 5 and 0 NEEDS-ACTION.
    ASSERT_EQ(mapper.ExportAttendees(event, true, 0), S_OK);
    const std::string text = Written(root);

    // Some literals are split after a hex escape because the next letters are hex digits too:
    // "\x85berg" would be read as one long escape. Eve's empty name shows as "-", and her missing
    // type as a "-" for ROLE.
    const std::vector<Person> expected = {
        {"ORGANIZER", "ann@example.org",
         "Ann \xc3\x85"
         "berg",
         "-", "-", "-"},
        {"ATTENDEE", "bob@example.org", "Bob Builder", "REQ-PARTICIPANT", "ACCEPTED", "TRUE"},
        {"ATTENDEE", "carol@example.org", "Carol, Jr.; of Sales: East", "OPT-PARTICIPANT", "TENTATIVE",
         "TRUE"},
        {"ATTENDEE", "doerte@example.org",
         "D\xc3\xb6rte \xc3\x9c"
         "bel",
         "NON-PARTICIPANT", "DECLINED", "TRUE"},
        {"ATTENDEE", "eve@example.org", "-", "-", "NEEDS-ACTION", "TRUE"},
        {"ATTENDEE", "frank@example.org", "Frank", "REQ-PARTICIPANT", "-", "TRUE"},
        {"ATTENDEE", "gabriele.langenname@example.org",
         "Gabriele Maria Theresia von und zu Langenname-Mustermann", "REQ-PARTICIPANT", "NEEDS-ACTION",
         "TRUE"},
    };
    // Both readers must match the same list, so a quoting or folding mistake that one of them
    // tolerates can still be caught by the other.
    EXPECT_EQ(LibicalPeople(text), expected) << text;
    EXPECT_EQ(PythonPeople(text), expected) << text;
    store->Release();
}

}  // namespace
}  // namespace sorvan::CalendarMapping
