// Organizer and attendees: the export of every message kind from messages of the in-memory
// store, the import into a real table data object, and both ways through the stored rows.
#include "mapi/common/calendar/calendar_attendees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/directory_book.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"

namespace sorvan::CalendarMapping {
namespace {

using mapi::test::DirectoryBook;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using namespace testing;

// The ORGANIZER and ATTENDEE lines of a component, unfolded: the organizer first (the writer
// orders properties by kind), the attendees in their order.
std::vector<std::string> PersonLines(Calendar::Component& component) {
    // Works on the written text, not on the component's objects, so the tests also pin the quoting
    // and the parameter order.
    std::string text = Written(component);
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A fold is CR LF and one space. The step of 2 plus the loop's own increment skips all
        // three characters. Unfolding has to come before the split into lines, or a long ATTENDEE
        // line would be cut at its fold.
        if (text.compare(i, 3, "\r\n ") == 0) {
            i += 2;
            continue;
        }
        unfolded.push_back(text[i]);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < unfolded.size()) {
        std::size_t end = unfolded.find("\r\n", start);
        // A last line without CR LF runs to the end of the text; start then moves past the size
        // and the loop ends.
        if (end == std::string::npos) {
            end = unfolded.size();
        }
        const std::string line = unfolded.substr(start, end - start);
        if (line.rfind("ORGANIZER", 0) == 0 || line.rfind("ATTENDEE", 0) == 0) {
            lines.push_back(line);
        }
        start = end + 2;
    }
    // The partition is stable because the tests check the attendee order; only the organizer line
    // moves to the front.
    std::stable_partition(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("ORGANIZER", 0) == 0; });
    return lines;
}

// Copies exactly the text's bytes, with no terminating zero, so an id such as "entry-ann" becomes
// a binary value of 9 bytes.
std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

// A recipient row as Outlook keeps it; a negative track status or type leaves the column out.
RowValues Row(const char16_t* name, const char16_t* address, LONG flags, LONG track, LONG type,
              const std::string& entryId = "") {
    RowValues row;
    row.Text(PR_DISPLAY_NAME_W, name).Text(PR_EMAIL_ADDRESS_W, address).Long(kTagRecipientFlags, flags);
    // Leaving the column out and storing 0 are different inputs: without it no PARTSTAT is
    // exported, with 0 it is NEEDS-ACTION.
    if (track >= 0) {
        row.Long(kTagRecipientTrackStatus, track);
    }
    if (type >= 0) {
        row.Long(PR_RECIPIENT_TYPE, type);
    }
    // An empty id leaves out PR_ENTRYID, so the row is known only by its name and address columns.
    if (!entryId.empty()) {
        row.Binary(PR_ENTRYID, Bytes(entryId));
    }
    return row;
}

// Fixture of the export tests: one message in a memory store, an address book and a profile for
// the account "Me Myself". A test sets the class, entries and rows first, then calls Export or
// Exported, which read the message as it stands at that moment.
class AttendeeExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = MemoryStore::Create();
        message_ = store_->AddMessage(store_->IpmSubtree());
        book_ = new DirectoryBook();
        // The first user text serves as the account's display name and the second as its address,
        // as the expected "Me Myself" organizer lines show.
        profile_.SetFirstUserText("Me Myself");
        profile_.SetSecondUserText("me@example.org");
    }
    // message_ and the book's entries are objects of the store, so only the book and the store are
    // released here.
    void TearDown() override {
        book_->Release();
        store_->Release();
    }

    // Replaces the class the message had, which lets EveryMessageKind go through its classes on
    // one message.
    void SetClass(const char* messageClass) {
        RowValues values;
        values.Narrow(PROP_TAG(PT_STRING8, 0x001A), messageClass);
        ASSERT_EQ(message_->Props().Set(values.Values()[0]), S_OK);
    }
    void Add(RowValues row) { message_->AddRecipient(row.Values(), row.Count()); }
    // An address-book entry with an SMTP address and a display name.
    void BookEntry(const std::string& id, const char16_t* name, const char16_t* address) {
        // The directory entry is an ordinary message of the store; what makes it an address-book
        // entry is that the book returns it for this id. Its address is under PR_SMTP_ADDRESS_W,
        // not under the e-mail tag of the recipient rows.
        MemoryMessage* entry = store_->AddMessage(store_->IpmSubtree());
        RowValues values;
        values.Text(PR_DISPLAY_NAME_W, name).Text(PR_SMTP_ADDRESS_W, address);
        for (ULONG k = 0; k < values.Count(); ++k) {
            ASSERT_EQ(entry->Props().Set(values.Values()[k]), S_OK);
        }
        book_->Add(id, entry);
    }
    // Ties the message to a book entry: the bytes must equal the id given to BookEntry. An id the
    // book lacks gives a failed look-up, which OrganizerOfLastResort uses on purpose.
    void SetEntry(ULONG tag, const std::string& id) {
        RowValues values;
        values.Binary(tag, Bytes(id));
        ASSERT_EQ(message_->Props().Set(values.Values()[0]), S_OK);
    }

    HRESULT Export(Calendar::Component* component, bool check, LONG code, bool withProfile = true,
                   bool withBook = true, const WCHAR* name = nullptr, const WCHAR* address = nullptr) {
        // A new mapper for each call, so that nothing remembered from one export can influence the
        // next case of a loop.
        CalendarMapper mapper;
        CalendarMapper::ExportSource source;
        source.message = message_;
        // A null profile or address book takes away that source of the organizer, which is how the
        // fallback cases are set up.
        source.profile = withProfile ? &profile_ : nullptr;
        source.addressBook = withBook ? book_ : nullptr;
        source.displayName = name;
        source.address = address;
        mapper.SetExportSource(source);
        return mapper.ExportAttendees(component, check, code);
    }
    std::vector<std::string> Exported(bool check, LONG code) {
        // A new event each time; with a shared one the lines of earlier exports would pile up.
        Calendar::Component event(Calendar::kComponentVEvent);
        EXPECT_EQ(Export(&event, check, code), S_OK);
        return PersonLines(event);
    }

    MemoryStore* store_ = nullptr;
    MemoryMessage* message_ = nullptr;
    DirectoryBook* book_ = nullptr;
    ProfileContext profile_;
};

// Both the represented and the sender entry resolve, and Ann wins over the secretary. Her row is
// dropped because its address is the organizer's, so five rows give four ATTENDEE lines.
TEST_F(AttendeeExportTest, AppointmentTakesTheRepresentedOrganizerAndSkipsItsRow) {
    SetClass("IPM.Appointment");
    BookEntry("entry-ann", u"Ann Organizer", u"ann@example.org");
    BookEntry("entry-sec", u"Secretary", u"sec@example.org");
    SetEntry(PR_SENT_REPRESENTING_ENTRYID, "entry-ann");
    SetEntry(PR_SENDER_ENTRYID, "entry-sec");
    // The organizer listed as a recipient too; a track status of 5 (none yet); no track status.
    Add(Row(u"Ann", u"ann@example.org", 3, 0, MAPI_TO));
    // Bob to Eve go through the optional columns: track 3 gives ACCEPTED and 5 NEEDS-ACTION, none
    // leaves PARTSTAT out, and no type leaves ROLE out. Eve's empty name leaves out CN as well.
    Add(Row(u"Bob", u"bob@example.org", 1, 3, MAPI_TO));
    Add(Row(u"Carol", u"carol@example.org", 1, 5, MAPI_CC));
    Add(Row(u"Dave", u"dave@example.org", 1, -1, MAPI_BCC));
    Add(Row(u"", u"eve@example.org", 1, 2, -1));
    // The parameters are expected in the order CN, PARTSTAT, ROLE, RSVP, which the comparisons of
    // whole lines in this file depend on.
    EXPECT_EQ(
        Exported(true, 0),
        (std::vector<std::string>{
            "ORGANIZER;CN=\"Ann Organizer\":mailto:ann@example.org",
            "ATTENDEE;CN=\"Bob\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org",
            "ATTENDEE;CN=\"Carol\";PARTSTAT=NEEDS-ACTION;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:carol@example."
            "org",
            "ATTENDEE;CN=\"Dave\";ROLE=NON-PARTICIPANT;RSVP=TRUE:mailto:dave@example.org",
            "ATTENDEE;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:eve@example.org",
        }));
}

// Without a usable entry the organizer comes from the profile, and without a profile from the name
// and address texts. A name without an address, or an address without a name, is not enough and
// ends in MAPI_E_BAD_VALUE.
TEST_F(AttendeeExportTest, OrganizerOfLastResort) {
    SetClass("IPM.Appointment");
    Add(Row(u"Bob", u"bob@example.org", 1, -1, -1));
    struct Case {
        const char* what;
        bool profile;
        bool book;
        const WCHAR* name;
        const WCHAR* address;
        HRESULT result;
        const char* organizer;
    };
    const Case cases[] = {
        // An entry the book does not know counts as a failed look-up.
        {"profile", true, true, nullptr, nullptr, S_OK, "ORGANIZER;CN=\"Me Myself\":mailto:me@example.org"},
        {"texts", false, true, u"Text Name", u"text@example.org", S_OK,
         "ORGANIZER;CN=\"Text Name\":mailto:text@example.org"},
        {"no address", false, false, u"Text Name", nullptr, MAPI_E_BAD_VALUE, nullptr},
        {"no name", false, false, nullptr, u"text@example.org", MAPI_E_BAD_VALUE, nullptr},
    };
    // The id is set but was never added to the book, so the cases with a book try the look-up,
    // fail and have to go on to the next source.
    SetEntry(PR_SENDER_ENTRYID, "entry-unknown");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calendar::Component event(Calendar::kComponentVEvent);
        ASSERT_EQ(Export(&event, true, 0, c.profile, c.book, c.name, c.address), c.result);
        // The failing cases expect no lines. For the others two lines are expected, the organizer
        // and Bob, which shows that the fallback organizer does not displace the attendee.
        if (c.organizer != nullptr) {
            const std::vector<std::string> lines = PersonLines(event);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], c.organizer);
        }
    }
}

// Shows the two uses of the code argument. With the check on it applies only to the account's own
// row, found although its address is spelled with other capitals; with the check off it applies to
// both rows.
TEST_F(AttendeeExportTest, TheAccountsOwnAnswerOverridesItsTrackStatus) {
    SetClass("IPM.Appointment");
    BookEntry("entry-ann", u"Ann", u"ann@example.org");
    SetEntry(PR_SENT_REPRESENTING_ENTRYID, "entry-ann");
    // The account's row as another client spelled it.
    Add(Row(u"Me", u"Me@Example.org", 1, 4, MAPI_TO));
    Add(Row(u"Bob", u"bob@example.org", 1, 4, MAPI_TO));
    struct Case {
        bool check;
        LONG code;
        const char* mine;
        const char* bobs;
    };
    // Response status 3 (accepted) is the account's; with the check off (a task) the reply code
    // of the history stands for every row with a track status.
    const Case cases[] = {
        {true, 3, "ACCEPTED", "DECLINED"},  {true, 2, "TENTATIVE", "DECLINED"},
        {true, 0, "DECLINED", "DECLINED"},  {false, 1, "ACCEPTED", "ACCEPTED"},
        {false, 2, "DECLINED", "DECLINED"}, {false, 7, "NEEDS-ACTION", "NEEDS-ACTION"},
    };
    // The same code means different things: with the check on, 2 is used as a track status and
    // gives TENTATIVE. With it off, ReplyCodeOfResponse first turns 2 into 4, so both rows read
    // DECLINED; 7 becomes 0 and gives NEEDS-ACTION. Code 0 with the check on leaves the account's
    // own track status 4, DECLINED.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.check << " " << c.code);
        const std::vector<std::string> lines = Exported(c.check, c.code);
        ASSERT_EQ(lines.size(), 3u);
        // The semicolon closes the value, so a longer word beginning alike cannot match; ROLE
        // follows PARTSTAT in these rows. Index 1 is the account and 2 is Bob, in row order after
        // the organizer.
        EXPECT_NE(lines[1].find(std::string("PARTSTAT=") + c.mine + ";"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find(std::string("PARTSTAT=") + c.bobs + ";"), std::string::npos) << lines[2];
    }
}

// Bob stands in the first and the fourth row. The later row wins with its name, track status and
// type, and also with its place, so he comes after Dave. The account's own row goes because the
// profile makes it the organizer: five rows, three attendees.
TEST_F(AttendeeExportTest, RepeatedAddressesKeepTheTableOrderAndTheLastRow) {
    SetClass("IPM.Schedule.Meeting.Request");
    Add(Row(u"Bob first", u"bob@example.org", 1, 2, MAPI_TO));
    Add(Row(u"Carol", u"carol@example.org", 1, -1, MAPI_TO));
    Add(Row(u"Dave", u"dave@example.org", 1, -1, MAPI_TO));
    Add(Row(u"Bob last", u"bob@example.org", 1, 3, MAPI_CC));
    Add(Row(u"Me", u"me@example.org", 1, -1, MAPI_TO));
    const std::vector<std::string> lines = Exported(true, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ORGANIZER;CN=\"Me Myself\":mailto:me@example.org",
                         "ATTENDEE;CN=\"Carol\";ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:carol@example.org",
                         "ATTENDEE;CN=\"Dave\";ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:dave@example.org",
                         "ATTENDEE;CN=\"Bob "
                         "last\";PARTSTAT=ACCEPTED;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org",
                     }));
}

// Every message kind: replies (10-14) take the organizer from the row flagged 3 and write the
// answering sender with the kind's answer; appointments (4) and tasks (7) derive a reply code;
// every other kind writes the rows as they are.
TEST_F(AttendeeExportTest, EveryMessageKind) {
    // One row of the table for each message class. The answering text is written with the ROLE of
    // a reply, or with REQ-PARTICIPANT for the other kinds, where the loop corrects it.
    struct Case {
        const char* messageClass;
        const char* organizer;
        const char* answering;  // the second attendee line
    };
    constexpr const char* kAsIs =
        "ATTENDEE;CN=\"Ann\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:ann@example.org";
    constexpr const char* kMe = "ORGANIZER;CN=\"Me Myself\":mailto:me@example.org";
    const Case cases[] = {
        {"", kMe, kAsIs},
        {"IPM.Note", kMe, kAsIs},
        {"IPM.StickyNote", kMe, kAsIs},
        {"IPM.Activity", kMe, kAsIs},
        {"IPM.Appointment", kMe, kAsIs},
        {"IPM.Contact", kMe, kAsIs},
        {"IPM.DistList", kMe, kAsIs},
        // Task: the check is off here, history 3 gives reply code 3.
        {"IPM.Task", kMe,
         "ATTENDEE;CN=\"Ann\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:ann@example.org"},
        {"IPM.Schedule.Meeting.Request", kMe, kAsIs},
        {"IPM.Schedule.Meeting.Canceled", kMe, kAsIs},
        {"IPM.Schedule.Meeting.Resp.Pos", "ORGANIZER;CN=\"Ann\":mailto:ann@example.org",
         "ATTENDEE;CN=\"Me Myself\";PARTSTAT=ACCEPTED;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:me@example.org"},
        {"IPM.Schedule.Meeting.Resp.Tent", "ORGANIZER;CN=\"Ann\":mailto:ann@example.org",
         "ATTENDEE;CN=\"Me Myself\";PARTSTAT=TENTATIVE;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:me@example.org"},
        {"IPM.Schedule.Meeting.Resp.Neg", "ORGANIZER;CN=\"Ann\":mailto:ann@example.org",
         "ATTENDEE;CN=\"Me Myself\";PARTSTAT=DECLINED;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:me@example.org"},
        {"IPM.TaskRequest.Accept", "ORGANIZER;CN=\"Ann\":mailto:ann@example.org",
         "ATTENDEE;CN=\"Me Myself\";PARTSTAT=ACCEPTED;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:me@example.org"},
        {"IPM.TaskRequest.Decline", "ORGANIZER;CN=\"Ann\":mailto:ann@example.org",
         "ATTENDEE;CN=\"Me Myself\";PARTSTAT=DECLINED;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:me@example.org"},
        {"IPM.TaskRequest.Update", kMe, kAsIs},
        {"IPM.TaskRequest", kMe, kAsIs},
        {"IPM.Note.SMIME", kMe, kAsIs},
        {"IPM.Note.SMIME.MultipartSigned", kMe, kAsIs},
        {"REPORT.IPM.Note.IPNRN", kMe, kAsIs},
    };
    // Ann organizes (flagged 3, an optional attendee of her own meeting for the replies' ROLE);
    // her row's entry resolves to her, which the swapped row must no longer use.
    BookEntry("entry-ann", u"Ann", u"ann@example.org");
    // Bob has no track status and keeps the same line in every kind, even where a reply code
    // applies. Ann's Cc type is what gives OPT-PARTICIPANT to whoever ends up in her row.
    Add(Row(u"Bob", u"bob@example.org", 1, -1, MAPI_TO));
    Add(Row(u"Ann", u"ann@example.org", 3, 5, MAPI_CC, "entry-ann"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageClass);
        // The empty class means that the property is not set at all. This works only because the
        // case comes first: the message keeps its class from then on.
        if (*c.messageClass != '\0') {
            SetClass(c.messageClass);
        }
        // Matches IPM.Task and the IPM.TaskRequest kinds, which are exported with the check off
        // and code 3. Only IPM.Task turns that code into ACCEPTED; a Decline still reads DECLINED,
        // since a reply's answer comes from its kind.
        const bool task = std::string(c.messageClass).find("Task") != std::string::npos;
        std::vector<std::string> lines = Exported(!task, task ? 3 : 0);
        // Three lines for every kind: the organizer, Bob, and either Ann or, in a reply, the
        // sender who takes her row's place.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], c.organizer);
        EXPECT_EQ(lines[1], "ATTENDEE;CN=\"Bob\";ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org");
        std::string expected = c.answering;
        // The comparison is by content, as one side is a std::string. The 15 is the length of
        // "REQ-PARTICIPANT". Replies skip this because their expected lines already hold
        // OPT-PARTICIPANT.
        if (std::string(c.organizer) == kMe) {
            // Not a reply: Ann's row as it stands, PARTSTAT from its track status (or the reply
            // code of a task) and ROLE from its type.
            expected.replace(expected.find("REQ-PARTICIPANT"), 15, "OPT-PARTICIPANT");
        }
        EXPECT_EQ(lines[2], expected);
    }
}

TEST_F(AttendeeExportTest, AReplyWithoutAnOrganizerRowFails) {
    SetClass("IPM.Schedule.Meeting.Resp.Pos");
    Add(Row(u"Bob", u"bob@example.org", 1, -1, MAPI_TO));
    // Flags 7 hold the organizer bit and more: only exactly 3 marks the organizer.
    Add(Row(u"Ann", u"ann@example.org", 7, -1, MAPI_TO));
    // With no row flagged exactly 3 the reply has nobody to name as organizer. The export reports
    // E_INVALIDARG and does not fall back to the profile, which is set here and would otherwise
    // have supplied one.
    Calendar::Component event(Calendar::kComponentVEvent);
    EXPECT_EQ(Export(&event, true, 0), E_INVALIDARG);
}

TEST_F(AttendeeExportTest, AnAcceptedTaskShowsItsAssignerAsOrganizer) {
    // The assigner's row (flagged 3) organizes; the sender who accepts attends with its answer.
    SetClass("IPM.TaskRequest.Accept");
    // The sender entry names the answering person, so Bob takes precedence over the profile's
    // account.
    BookEntry("entry-bob", u"Bob", u"bob@example.org");
    SetEntry(PR_SENDER_ENTRYID, "entry-bob");
    // Alice's row has no track status, yet Bob's line below says ACCEPTED: the answer is the
    // message kind's. His REQ-PARTICIPANT is taken from the To type of this row.
    Add(Row(u"Alice", u"alice@example.org", 3, -1, MAPI_TO));
    const std::vector<std::string> lines = Exported(false, 3);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "ORGANIZER;CN=\"Alice\":mailto:alice@example.org",
            "ATTENDEE;CN=\"Bob\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org",
        }));
}

TEST_F(AttendeeExportTest, ErrorsOfTheSourceEndTheStep) {
    SetClass("IPM.Appointment");
    // The failure is set on the message's tables, so the recipient rows cannot be read although an
    // organizer is available from the profile.
    message_->FailTables(MAPI_E_NO_ACCESS);
    Calendar::Component event(Calendar::kComponentVEvent);
    EXPECT_EQ(Export(&event, true, 0), MAPI_E_NO_ACCESS);
    // The event must not be left with an organizer when the rows fail, or the caller would hold
    // half of the people after an error.
    EXPECT_EQ(event.GetProperty(Calendar::kPropertyOrganizer), nullptr);
}

// ---- Import ----

class AttendeeImportTest : public ::testing::Test {
protected:
    // PR_ROWID is the table's index column: a row written with a number in use replaces the row
    // that has it, and a new number adds a row. The merge tests depend on this. The three columns
    // are only the initial set; imported rows carry more.
    void SetUp() override {
        SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
        ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, 0, PR_ROWID, columns.AsTagArray(), &table_),
                  S_OK);
        profile_.SetSecondUserText("me@example.org");
        profile_.SetAliases("boss@example.org chief@example.org");
    }
    void TearDown() override { table_->Release(); }

    // The first VEVENT or VTODO of a calendar text (lines given with "\n").
    void Parse(const std::string& body, int kind = Calendar::kComponentVEvent) {
        // Wraps the body in a calendar with one item. Every line of the body has to end in "\n",
        // or it would run into the END line; Lines then makes the line ends of the real format.
        const std::string text =
            Lines(std::string("BEGIN:VCALENDAR\nVERSION:2.0\n") +
                  (kind == Calendar::kComponentVEvent ? "BEGIN:VEVENT\n" : "BEGIN:VTODO\n") + body +
                  (kind == Calendar::kComponentVEvent ? "END:VEVENT\n" : "END:VTODO\n") + "END:VCALENDAR\n");
        ReadOnlyMemoryStream stream(text.data(), text.size());
        Calendar::CalLexer lexer;
        // root_ owns the whole tree and item_ only points into it. Another Parse frees the former
        // tree, so item_ is valid again only once it has been looked up in the new one.
        root_.reset(lexer.Parse(&stream, false));
        ASSERT_NE(root_, nullptr) << text;
        item_ = root_->GetComponent(kind);
        ASSERT_NE(item_, nullptr);
    }
    HRESULT Import(std::uint8_t method, bool eventMode, bool copy, bool merge = false, bool rfc822 = false) {
        // The mapper is a member because the tests ask it for ReplyStatus and HasAttendees after
        // the import; making it anew stops those answers from carrying over between cases.
        mapper_ = std::make_unique<CalendarMapper>();
        CalendarMapper::ImportTarget target;
        // The target takes the list as a raw pointer, so a test that wants an empty list calls
        // Fresh before Import, not between Import and its checks.
        target.list = list_.get();
        target.names = names_.Lookup();
        target.recipients = table_;
        target.profile = &profile_;
        // The merge argument goes into the target's untouched flag: with it the rows already in
        // the table are kept and updated, without it they are replaced.
        target.untouched = merge;
        target.rfc822 = rfc822;
        mapper_->SetImportTarget(std::move(target));
        mapper_->SetImportMethod(method);
        return mapper_->ImportAttendees(item_, eventMode, copy);
    }

    // A plain copy of one table row, with the columns the tests compare. It owns its texts, so it
    // outlives the MAPI row it was read from.
    struct TableRow {
        LONG number;
        std::string instanceKey, searchKey, entryId, name, addressType, address, recipientName;
        LONG type, flags, track, displayType, objectType;
    };
    // Reads the table by position until HrEnumRow succeeds with a null row, which marks the end.
    // Positions follow the order of the table and need not equal the row numbers.
    std::vector<TableRow> Rows() {
        std::vector<TableRow> rows;
        for (ULONG position = 0;; ++position) {
            SRow* row = nullptr;
            EXPECT_EQ(table_->HrEnumRow(position, &row), S_OK);
            if (row == nullptr) {
                break;
            }
            // Everything starts at zero or empty, so a missing number column reads as 0 here. The
            // track status of a row without one therefore looks like a stored 0.
            TableRow out{};
            for (ULONG k = 0; k < row->cValues; ++k) {
                const SPropValue& v = row->lpProps[k];
                // The two readers are lambdas so that the value union is read only after the tag
                // has told which member is filled. binary keeps the length, because search and
                // instance keys contain zero bytes.
                auto text = [&] { return win32::Utf16ToUtf8(win32::WideView(v.Value.lpszW)); };
                auto binary = [&] {
                    return std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
                };
                switch (v.ulPropTag) {
                    case PR_ROWID:
                        out.number = v.Value.l;
                        break;
                    case PR_INSTANCE_KEY:
                        out.instanceKey = binary();
                        break;
                    case PR_SEARCH_KEY:
                        out.searchKey = binary();
                        break;
                    case PR_ENTRYID:
                        out.entryId = binary();
                        break;
                    case PR_DISPLAY_NAME_W:
                        out.name = text();
                        break;
                    case PR_ADDRTYPE_W:
                        out.addressType = text();
                        break;
                    case PR_EMAIL_ADDRESS_W:
                        out.address = text();
                        break;
                    case kTagRecipientDisplayName:
                        out.recipientName = text();
                        break;
                    case PR_RECIPIENT_TYPE:
                        out.type = v.Value.l;
                        break;
                    case kTagRecipientFlags:
                        out.flags = v.Value.l;
                        break;
                    case kTagRecipientTrackStatus:
                        out.track = v.Value.l;
                        break;
                    case PR_DISPLAY_TYPE:
                        out.displayType = v.Value.l;
                        break;
                    case PR_OBJECT_TYPE:
                        out.objectType = v.Value.l;
                        break;
                    default:
                        break;
                }
            }
            // The row's strings and binaries are part of this allocation, so it is freed only
            // after they have been copied into out.
            MAPIFreeBuffer(row);
            rows.push_back(out);
        }
        return rows;
    }
    // Empties the property list but keeps names_, so the named properties keep their tags from
    // case to case.
    void Fresh() { list_ = std::make_unique<PropValueList>(); }
    // -1 stands for a missing property, so a stored 0 can be told from none at all.
    LONG HeldLong(ULONG tag) {
        const SPropValue* value = Held(*list_, tag);
        return value != nullptr ? value->Value.l : -1;
    }
    std::string HeldBinary(ULONG tag) {
        const SPropValue* value = Held(*list_, tag);
        return value != nullptr
                   ? std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb)
                   : "<none>";
    }

    // The import writes into table_ and list_, which the tests read back with Rows and the Held
    // helpers. item_ belongs to root_, and table_ is released in TearDown.
    ITableData* table_ = nullptr;
    std::unique_ptr<PropValueList> list_ = std::make_unique<PropValueList>();
    NameMap names_;
    ProfileContext profile_;
    std::unique_ptr<Calendar::Component> root_;
    Calendar::Component* item_ = nullptr;
    std::unique_ptr<CalendarMapper> mapper_;
};

// Expected keys are built with the function under test, so these checks show only which address a
// key was made from. Its byte form is pinned by literals in SearchKeysRolesAndCodes.
std::string Key(const std::string& address) {
    return SmtpSearchKey(address);
}

TEST(AttendeeHelpers, SearchKeysRolesAndCodes) {
    // The lengths are given because the literal contains a zero: 5 for "SMTP:", 21 for the address
    // and 1 for the terminator make 27. In the next case the two-byte letter makes it 5 + 5 + 1 =
    // 11.
    EXPECT_EQ(SmtpSearchKey("Bob.Smith@Example.org"), std::string("SMTP:BOB.SMITH@EXAMPLE.ORG\0", 27));
    // Only ASCII letters change: the bytes of other characters stay as they are.
    EXPECT_EQ(SmtpSearchKey("j\xc3\xa4@x"), std::string("SMTP:J\xc3\xa4@X\0", 11));
    // The words match in any case, as "opt-participant" shows. CHAIR, unknown words and an empty
    // role count as To.
    const struct {
        const char* role;
        ULONG type;
    } roles[] = {{"REQ-PARTICIPANT", 1},
                 {"OPT-PARTICIPANT", 2},
                 {"NON-PARTICIPANT", 3},
                 {"CHAIR", 1},
                 {"opt-participant", 2},
                 {"X-OTHER", 1},
                 {"", 1}};
    for (const auto& r : roles) {
        EXPECT_EQ(RoleToRecipientType(r.role), r.type) << r.role;
    }
    // Pairs of response and reply code. Values outside 1 to 4, negative ones included, give 0.
    const LONG replies[][2] = {{0, 0}, {1, 3}, {2, 4}, {3, 3}, {4, 3}, {5, 0}, {-1, 0}};
    for (const auto& r : replies) {
        EXPECT_EQ(ReplyCodeOfResponse(r[0]), r[1]) << r[0];
    }
    // Two bytes but one character. The import needs the count of characters to decide whether a CN
    // is too short to serve as a name.
    EXPECT_EQ(Utf8CodePoints("\xc3\xa4"), 1u);
    EXPECT_EQ(Utf8CodePoints("ab"), 2u);
}

TEST_F(AttendeeImportTest, ThreeAttendeesBecomeRowsInOrder) {
    Parse(
        "ORGANIZER;CN=Ann:mailto:ann@example.org\n"
        "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.org\n"
        "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:carol@example.org\n"
        "ATTENDEE;CN=D;ROLE=NON-PARTICIPANT:mailto:dave@example.org\n");
    // Method 2 is a meeting request here, and copy is on, so the attendees go to the table and the
    // organizer's properties to the list.
    ASSERT_EQ(Import(2, true, true), S_OK);
    const std::vector<TableRow> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        const char* name;
        const char* address;
        LONG type;
        LONG track;
    } expected[] = {{"Bob", "bob@example.org", 1, 3},
                    {"Carol", "carol@example.org", 2, 2},
                    // A one-character CN: the address is the name.
                    {"dave@example.org", "dave@example.org", 3, 0}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].number, static_cast<LONG>(i));
        // The instance key is the row number as four bytes, lowest first: row 2 has 02 00 00 00.
        // The row number and the key have to agree.
        EXPECT_EQ(rows[i].instanceKey, std::string({static_cast<char>(i), 0, 0, 0}));
        EXPECT_EQ(rows[i].searchKey, Key(expected[i].address));
        EXPECT_EQ(rows[i].name, expected[i].name);
        // The recipient display name repeats the display name, including the case where the
        // address has replaced a CN that is too short.
        EXPECT_EQ(rows[i].recipientName, expected[i].name);
        EXPECT_EQ(rows[i].address, expected[i].address);
        EXPECT_EQ(rows[i].addressType, "SMTP");
        EXPECT_EQ(rows[i].type, expected[i].type);
        EXPECT_EQ(rows[i].flags, kRecipientSendable);
        EXPECT_EQ(rows[i].track, expected[i].track);
        EXPECT_EQ(rows[i].displayType, 0);
        EXPECT_EQ(rows[i].objectType, static_cast<LONG>(MAPI_MAILUSER));
        // The entry ids are made from name and address by the import; here only their length is
        // checked. That equal input gives equal ids is what the merge test relies on.
        EXPECT_GT(rows[i].entryId.size(), 24u);
    }
    // The list uses the names as written to the rows, so the third person appears by address. The
    // Bcc attendee is part of it, and the same text goes to PR_DISPLAY_TO_W.
    EXPECT_EQ(HeldText(*list_, names_.Tag(kApptAllAttendees)), "Bob;Carol;dave@example.org");
    EXPECT_EQ(HeldText(*list_, PR_DISPLAY_TO_W), "Bob;Carol;dave@example.org");
    EXPECT_EQ(HeldLong(names_.Tag(kApptMeetingStatus)), kMeetingStatusMeeting);
    EXPECT_EQ(HeldText(*list_, PR_SENT_REPRESENTING_NAME_W), "Ann");
    EXPECT_EQ(HeldText(*list_, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), "ann@example.org");
    EXPECT_EQ(HeldBinary(PR_SENT_REPRESENTING_SEARCH_KEY), Key("ann@example.org"));
    // No SENT-BY: no sender is written.
    EXPECT_EQ(Held(*list_, PR_SENDER_NAME_W), nullptr);
    // The last attendee had no PARTSTAT.
    EXPECT_EQ(mapper_->ReplyStatus(), -1);
    // HasAttendees is true although the reply status is -1: that value speaks only of a missing
    // PARTSTAT on the last attendee, not of missing attendees.
    EXPECT_TRUE(mapper_->HasAttendees());
}

// Each case holds one ORGANIZER line and the properties it must give. An alias is replaced by the
// account's address while the CN stays; a CN that is itself an alias is replaced in the same way;
// a missing or one-character CN gives way to the address.
TEST_F(AttendeeImportTest, OrganizerCases) {
    struct Case {
        const char* what;
        const char* organizer;
        std::uint8_t method;
        bool eventMode;
        const char* representingName;
        const char* representing;
        const char* senderName;  // "<none>" when no sender is written
        const char* sender;
        const char* taskOwner;  // "<none>" for events
    };
    const Case cases[] = {
        {"alias of the account", "ORGANIZER;CN=Boss:mailto:boss@example.org", 2, true, "Boss",
         "me@example.org", "<none>", "<none>", "<none>"},
        {"CN an alias too", "ORGANIZER;CN=\"chief@example.org\":mailto:ann@example.org", 2, true,
         "me@example.org", "ann@example.org", "<none>", "<none>", "<none>"},
        {"no CN", "ORGANIZER:mailto:ann@example.org", 2, true, "ann@example.org", "ann@example.org", "<none>",
         "<none>", "<none>"},
        {"short CN", "ORGANIZER;CN=A:mailto:ann@example.org", 2, true, "ann@example.org", "ann@example.org",
         "<none>", "<none>", "<none>"},
        // The delegate sent it for Ann: the sender is the delegate, its name its address.
        {"sent by", "ORGANIZER;CN=Ann;SENT-BY=\"mailto:sec@example.org\":mailto:ann@example.org", 2, true,
         "Ann", "ann@example.org", "sec@example.org", "sec@example.org", "<none>"},
        {"task request", "ORGANIZER;CN=Ann:mailto:ann@example.org", 2, false, "Ann", "ann@example.org",
         "<none>", "<none>", "Ann"},
        // A published task: the first attendee sends and is represented.
        {"published task", "ORGANIZER;CN=Ann:mailto:ann@example.org", 1, false, "Bob", "bob@example.org",
         "Bob", "bob@example.org", "Bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        Parse(std::string(c.organizer) + "\nATTENDEE;CN=Bob:mailto:bob@example.org\n",
              c.eventMode ? Calendar::kComponentVEvent : Calendar::kComponentVTodo);
        ASSERT_EQ(Import(c.method, c.eventMode, true), S_OK);
        EXPECT_EQ(HeldText(*list_, PR_SENT_REPRESENTING_NAME_W), c.representingName);
        EXPECT_EQ(HeldText(*list_, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), c.representing);
        EXPECT_EQ(HeldBinary(PR_SENT_REPRESENTING_SEARCH_KEY), Key(c.representing));
        EXPECT_EQ(HeldText(*list_, PR_SENDER_NAME_W), c.senderName);
        EXPECT_EQ(HeldText(*list_, PR_SENDER_EMAIL_ADDRESS_W), c.sender);
        // Only "sent by" and "published task" write a sender. Both give the creator the sender's
        // entry id, while the creator name further down is written for "sent by" alone.
        if (std::string(c.sender) != "<none>") {
            EXPECT_EQ(HeldBinary(PR_SENDER_SEARCH_KEY), Key(c.sender));
            EXPECT_EQ(HeldBinary(PR_SENDER_ENTRYID), HeldBinary(kTagCreatorEntryId));
        }
        // The owner of a task is the represented person: Ann for a request, but Bob for a
        // published task, where the first attendee takes that part.
        EXPECT_EQ(HeldText(*list_, names_.Tag(kTaskOwner)), c.taskOwner);
        // A published task keeps the organizer's name as its sender name.
        EXPECT_EQ(HeldText(*list_, names_.Tag(kTaskSenderName)),
                  std::string(c.what) == "published task" ? "Ann" : "<none>");
        // Creator name for everything but a published task, when there is a sender.
        EXPECT_EQ(HeldText(*list_, kTagCreatorName),
                  std::string(c.what) == "sent by" ? c.senderName : "<none>");
    }
}

TEST_F(AttendeeImportTest, MeetingStatusByMethodAndTheHeldRepresenting) {
    struct Case {
        const char* what;
        std::uint8_t method;
        const char16_t* held;  // null: none held before
        LONG status;
    };
    // The status is a sum of bits: 1 for a meeting, 4 added by a cancel. A representing address
    // held before the import adds 2 when it is the organizer's and, for a cancel, 8 when it is
    // another: 1 + 4 + 8 = 13.
    const Case cases[] = {
        {"request", 2, nullptr, 1},
        {"cancel", 5, nullptr, 1 + 4},
        {"cancel, same organizer", 5, u"ann@example.org", 1 + 4 + 2},
        {"cancel, another organizer", 5, u"zed@example.org", 1 + 4 + 8},
        {"same organizer", 2, u"ann@example.org", 1 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // The held address must be in the list before Import runs, because the import compares it
        // with the organizer and then writes the new organizer over it.
        if (c.held != nullptr) {
            RowValues held;
            held.Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, c.held);
            ASSERT_EQ(list_->Set(&held.Values()[0], 0), 0);
        }
        Parse("ORGANIZER;CN=Ann:mailto:ann@example.org\nATTENDEE;CN=Bob:mailto:bob@example.org\n");
        ASSERT_EQ(Import(c.method, true, true), S_OK);
        EXPECT_EQ(HeldLong(names_.Tag(kApptMeetingStatus)), c.status);
    }
    // The account's own meeting, as held: no "received" bit.
    Fresh();
    // Held address and organizer agree here as well, but both are the account itself, so the
    // status stays 1 and does not become 1 + 2.
    RowValues held;
    held.Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"me@example.org");
    ASSERT_EQ(list_->Set(&held.Values()[0], 0), 0);
    Parse("ORGANIZER;CN=Me:mailto:me@example.org\nATTENDEE;CN=Bob:mailto:bob@example.org\n");
    ASSERT_EQ(Import(2, true, true), S_OK);
    EXPECT_EQ(HeldLong(names_.Tag(kApptMeetingStatus)), 1);
}

TEST_F(AttendeeImportTest, RepliesKeepTheRowsAndTellTheAnswer) {
    struct Case {
        const char* partStat;
        int status;
    };
    // An answer without a track status of its own, such as DELEGATED, gives 0, whereas no PARTSTAT
    // at all gives -1. The caller can thus tell an unknown answer from none.
    const Case cases[] = {{";PARTSTAT=ACCEPTED", 3},
                          {";PARTSTAT=DECLINED", 4},
                          {";PARTSTAT=TENTATIVE", 2},
                          {";PARTSTAT=DELEGATED", 0},
                          {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partStat);
        Parse(
            std::string("ORGANIZER;CN=Ann:mailto:ann@example.org\nATTENDEE;CN=Zed:mailto:zed@example.org\n") +
            "ATTENDEE;CN=Bob" + c.partStat + ":mailto:bob@example.org\n");
        // A reply copies nothing to the rows and leaves the organizer's properties alone.
        Fresh();
        // Method 3 with copy off is how a reply comes in: the answer is only reported through
        // ReplyStatus, and the recipient table is not filled.
        ASSERT_EQ(Import(3, true, false), S_OK);
        // Zed comes first and has no PARTSTAT, so the status seen here is that of Bob, the last
        // attendee.
        EXPECT_EQ(mapper_->ReplyStatus(), c.status);
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(Held(*list_, PR_SENT_REPRESENTING_NAME_W), nullptr);
        // The list of names is written even though nothing is copied to the rows.
        EXPECT_EQ(HeldText(*list_, names_.Tag(kApptAllAttendees)), "Zed;Bob");
    }
}

TEST_F(AttendeeImportTest, MergeUpdatesTheRowOfTheSameEntry) {
    Parse(
        "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\n"
        "ATTENDEE;CN=Carol:mailto:carol@example.org\n");
    // The first import fills the table with Bob as row 0 and Carol as row 1; the second has to
    // find these rows again.
    ASSERT_EQ(Import(2, true, true), S_OK);
    const std::vector<TableRow> before = Rows();
    ASSERT_EQ(before.size(), 2u);
    // Carol's row loses its track status column, as a row Outlook made may lack it.
    SPropValue index{};
    index.ulPropTag = PR_ROWID;
    index.Value.l = 1;
    SRow* carol = nullptr;
    ASSERT_EQ(table_->HrQueryRow(&index, &carol, nullptr), S_OK);
    // The kept values are shallow copies whose strings and binaries still lie in Carol's row, so
    // that row may be freed only after HrModifyRow has taken the trimmed one.
    std::vector<SPropValue> kept;
    for (ULONG k = 0; k < carol->cValues; ++k) {
        if (carol->lpProps[k].ulPropTag != kTagRecipientTrackStatus) {
            kept.push_back(carol->lpProps[k]);
        }
    }
    SRow trimmed{0, static_cast<ULONG>(kept.size()), kept.data()};
    // The trimmed row still has PR_ROWID 1, so it replaces Carol's row and does not add another.
    // Replacing the whole row is what removes the column.
    ASSERT_EQ(table_->HrModifyRow(&trimmed), S_OK);
    MAPIFreeBuffer(carol);

    // The same people (same one-off entries: same CN and address) answer; a new one comes.
    Parse(
        "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:mailto:carol@example.org\n"
        "ATTENDEE;CN=Bob;ROLE=NON-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.org\n"
        "ATTENDEE;CN=Dave:mailto:dave@example.org\n");
    // The people come in another order than the rows, Carol before Bob, so a merge by position
    // would swap their answers. Only matching by entry id gives the results below.
    ASSERT_EQ(Import(2, true, true, true), S_OK);
    const std::vector<TableRow> after = Rows();
    ASSERT_EQ(after.size(), 3u);
    // The identifying columns must survive the merge unchanged; type and track status are what the
    // answer may alter.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].number, before[i].number);
        EXPECT_EQ(after[i].instanceKey, before[i].instanceKey);
        EXPECT_EQ(after[i].searchKey, before[i].searchKey);
        EXPECT_EQ(after[i].entryId, before[i].entryId);
    }
    // Bob's row takes NON-PARTICIPANT as type 3 and ACCEPTED as track 3. Carol's takes
    // OPT-PARTICIPANT as 2 and DECLINED as 4, although her row had no track column to overwrite.
    EXPECT_EQ(after[0].type, 3);
    EXPECT_EQ(after[0].track, 3);
    EXPECT_EQ(after[1].type, 2);
    EXPECT_EQ(after[1].track, 4);
    // Dave matches no entry, so he is appended after the highest number, 1, and gets row 2 with
    // the instance key to match.
    EXPECT_EQ(after[2].name, "Dave");
    EXPECT_EQ(after[2].number, 2);
    EXPECT_EQ(after[2].instanceKey, std::string({2, 0, 0, 0}));
}

TEST_F(AttendeeImportTest, MergedRowsAreNumberedPastTheHighest) {
    // Rows numbered 0 and 5 (one removed in between, say): a new row takes 6, not its position 2.
    for (LONG number : {0, 5}) {
        // The entry id "x" matches no attendee, so both old rows stay as they are and Bob has to
        // become a new row.
        RowValues row;
        row.Long(PR_ROWID, number)
            .Text(PR_EMAIL_ADDRESS_W, u"old@example.org")
            .Binary(PR_ENTRYID, Bytes("x"));
        SRow added{0, row.Count(), row.Values()};
        ASSERT_EQ(table_->HrModifyRow(&added), S_OK);
    }
    Parse("ATTENDEE;CN=Bob:mailto:bob@example.org\n");
    ASSERT_EQ(Import(2, true, true, true), S_OK);
    const std::vector<TableRow> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].name, "Bob");
    // The number is the table's index, so a new row given a number in use would overwrite the row
    // that has it. Counting from the highest, 5 + 1, avoids that whatever gaps there are.
    EXPECT_EQ(rows[2].number, 6);
}

TEST_F(AttendeeImportTest, WithoutMergeTheRowsAreReplaced) {
    RowValues row;
    row.Long(PR_ROWID, 0).Text(PR_EMAIL_ADDRESS_W, u"old@example.org");
    SRow added{0, row.Count(), row.Values()};
    ASSERT_EQ(table_->HrModifyRow(&added), S_OK);
    Parse("ATTENDEE;CN=Bob:mailto:bob@example.org\n");
    ASSERT_EQ(Import(2, true, true), S_OK);
    const std::vector<TableRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].address, "bob@example.org");
}

TEST_F(AttendeeImportTest, ManyAttendeesWithoutBlindCopiesImport) {
    // More rows than the stored copy keeps, none of them Bcc: nothing to store, and no failure.
    std::string body;
    // No attendee has a ROLE, so all 120 become To recipients.
    for (int i = 0; i < 120; ++i) {
        body +=
            "ATTENDEE;CN=Person " + std::to_string(i) + ":mailto:p" + std::to_string(i) + "@example.org\n";
    }
    Parse(body);
    ASSERT_EQ(Import(2, true, true), S_OK);
    // All rows reach the table; the limit of the stored copy does not shorten the table itself.
    EXPECT_EQ(Rows().size(), 120u);
    EXPECT_EQ(Held(*list_, PR_RECIPIENTS_DATA), nullptr);
}

// Both ways: attendees imported into rows, stored into 0x66051102, restored into another table,
// given to a message and exported again keep addresses, CN, ROLE and PARTSTAT.
TEST_F(AttendeeImportTest, AttendeesComeBackThroughTheStoredRowsAndTheExport) {
    // The lines are written just as the exporter writes them, with quoted CN, its parameter order
    // and RSVP, so the same strings serve as input and as the expected output.
    const std::vector<std::string> attendees = {
        "ATTENDEE;CN=\"Bob Builder\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org",
        "ATTENDEE;CN=\"Carol, "
        "Jr.\";PARTSTAT=TENTATIVE;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:carol@example.org",
        "ATTENDEE;CN=\"Dörte\";PARTSTAT=DECLINED;ROLE=NON-PARTICIPANT;RSVP=TRUE:mailto:doerte@example.org",
        "ATTENDEE;CN=\"Eve\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:eve@example.org",
    };
    std::string body = "ORGANIZER;CN=Ann:mailto:ann@example.org\n";
    for (const std::string& line : attendees) {
        body += line + "\n";
    }
    Parse(body);
    ASSERT_EQ(Import(2, true, true), S_OK);
    // Dörte is a Bcc attendee, and so the stored copy is written. It then holds all four rows, not
    // just hers.
    const SPropValue* stored = Held(*list_, PR_RECIPIENTS_DATA);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Value.MVbin.cValues, attendees.size());

    // The second table starts empty and without initial columns, so whatever the export finds must
    // have come out of the stored value.
    ITableData* restored = nullptr;
    ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          0, PR_ROWID, nullptr, &restored),
              S_OK);
    ASSERT_EQ(RestoreRecipientTable(stored, restored), S_OK);
    MemoryStore* store = MemoryStore::Create();
    MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    // A request is not a reply, so the export writes the rows as they are and puts nobody in
    // another's place.
    RowValues kind;
    kind.Narrow(PROP_TAG(PT_STRING8, 0x001A), "IPM.Schedule.Meeting.Request");
    ASSERT_EQ(message->Props().Set(kind.Values()[0]), S_OK);
    // Moves the restored rows to the message in table order, which the final comparison needs, and
    // frees each one once it has been added.
    for (ULONG position = 0;; ++position) {
        SRow* row = nullptr;
        ASSERT_EQ(restored->HrEnumRow(position, &row), S_OK);
        if (row == nullptr) {
            break;
        }
        message->AddRecipient(row->lpProps, row->cValues);
        MAPIFreeBuffer(row);
    }
    restored->Release();

    // No profile and no address book: the organizer is given as texts, since the stored rows hold
    // only the attendees. Ann has no row of her own, so none of the four is skipped.
    CalendarMapper mapper;
    CalendarMapper::ExportSource source;
    source.message = message;
    source.displayName = u"Ann";
    source.address = u"ann@example.org";
    mapper.SetExportSource(source);
    Calendar::Component event(Calendar::kComponentVEvent);
    ASSERT_EQ(mapper.ExportAttendees(&event, true, 0), S_OK);
    // The organizer's CN is expected in quotes although the input had none, because the exporter
    // puts quotes around each CN compared here.
    std::vector<std::string> expected = {"ORGANIZER;CN=\"Ann\":mailto:ann@example.org"};
    expected.insert(expected.end(), attendees.begin(), attendees.end());
    EXPECT_EQ(PersonLines(event), expected);
    store->Release();
}

}  // namespace
}  // namespace sorvan::CalendarMapping
