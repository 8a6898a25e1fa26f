// The FETCH reply parser against a real IMAP server: the MIME corpus of tests/corpus/mime_corpus.py
// is appended to a throwaway Dovecot with Python's imaplib, read back with one UID FETCH of every
// message in each mode (single mode: one UID at a time), and compared with Python's email package
// (parts numbered as IMAP numbers them, decoded subject, addresses, Message-ID, date) and with
// Dovecot's own BODY[section] literals for the part sizes.
//
// Differences from Python that the comparisons leave out, since the readers follow the server's
// rules rather than Python's:
//   - a name given as an RFC 2231 parameter is not read (only NAME and FILENAME count);
//   - a message/rfc822 part is named after its envelope's subject;
//   - where Python's header parser stops at a header line that is no header (the hostile lines),
//     the reader goes on to the block's end, so it may find a Date that Python does not;
//   - To addresses are compared as a multiset of addresses (a group's members included).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/session/dovecot_raw_logon.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerUnhex;

// BODY.PEEK, unlike BODY, does not set \Seen, so the tests can read the same messages again and
// again without changing the flags that other tests look at.
constexpr char kItems[] = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";

// One "part" line of the Python side. The section is the IMAP part number, such as "1.2", under
// which CompareTree looks the part up; the type is compared with the lower-case "type/subtype"
// that ContentType builds.
struct ExpectedPart {
    std::string section;
    std::string type;
    std::uint32_t size;
    std::string name;  // "*" RFC 2231, "" none
};

// What Python read from one corpus message. An optional without a value means that Python gave
// none, and the comparison of that property is then skipped. The place in the vector matters:
// entry i is the message with UID i + 1.
struct ExpectedMessage {
    std::string name;
    std::optional<std::string> subject;
    std::optional<std::pair<std::string, std::string>> from;
    std::vector<std::string> to;
    std::optional<std::string> messageId;
    std::optional<std::int64_t> date;
    std::vector<ExpectedPart> parts;
};

// Fields are separated by blanks, so an empty one could not be read back as a word; it is written
// "-" and turned into an empty string here.
std::string Field(const std::string& hex) {
    return hex == "-" ? std::string() : PeerUnhex(hex);
}

// Each line is a key followed by blank-separated fields. A "message" line opens a new entry and
// the lines after it fill that entry; a line with another unknown key changes nothing. For example
// "part 1.2 text/plain 40 -" adds part 1.2 of 40 bytes without a name.
std::vector<ExpectedMessage> ReadExpectations(const std::vector<std::string>& lines) {
    std::vector<ExpectedMessage> out;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "message") {
            std::string name;
            in >> name;
            out.push_back({});
            out.back().name = Field(name);
            continue;
        }
        // Lines before the first "message" have no entry to go to, and out.back() on an empty
        // vector is undefined.
        if (out.empty()) {
            continue;
        }
        ExpectedMessage& message = out.back();
        std::string a, b;
        if (key == "subject") {
            in >> a;
            // "-" must leave the optional empty here. Passed through Field it would become an
            // empty string, and the test would then demand an empty subject instead of skipping
            // the check.
            if (a != "-") {
                message.subject = Field(a);
            }
        } else if (key == "from") {
            in >> a >> b;
            message.from = std::make_pair(Field(a), Field(b));
        } else if (key == "to") {
            // The addresses fill the rest of the line. Repeated ones are kept, since
            // CompareRecipients compares how often each occurs.
            while (in >> a) {
                message.to.push_back(Field(a));
            }
        } else if (key == "messageid") {
            in >> a;
            if (a != "-") {
                message.messageId = Field(a);
            }
        } else if (key == "date") {
            in >> a;
            if (a != "-") {
                // Seconds since the Unix epoch, the unit CompareProperties converts the stored
                // FILETIME to.
                message.date = std::stoll(a);
            }
        } else if (key == "part") {
            ExpectedPart part;
            std::string name;
            in >> part.section >> part.type >> part.size >> name;
            // The "*" is a mark and not hex, so it is kept as it stands; CompareTree tests for it
            // to leave the name out.
            part.name = name == "*" ? "*" : Field(name);
            message.parts.push_back(part);
        }
    }
    return out;
}

// A failed conversion is recorded as a test failure but does not stop the test, because the
// expectation sits in a function that returns a value.
std::string Utf8(const std::u16string& text) {
    std::string out;
    EXPECT_EQ(ConvertToMultiByteText(text, CP_UTF8, true, &out), S_OK);
    return out;
}

// Runs of blanks (and line breaks) as one blank: folding is not content.
std::string Squeezed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        // An empty result counts like a preceding blank, which drops leading blanks; the loop
        // after this one removes the single blank that may remain at the end. " a\r\n\tb " becomes
        // "a b".
        if (blank && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// No value when the property is missing, so that callers can tell this from an empty text. The
// wide string member is read without a look at the type, so only tags of the _W kind may be
// passed.
std::optional<std::string> TextOf(PropValueList& list, ULONG tag) {
    const SPropValue* value = testing::Prop(list, tag);
    if (value == nullptr) {
        return std::nullopt;
    }
    return Utf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
}

std::string Lower(std::string text) {
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A type or subtype without a keyword of its own is kMimeOther and carries its text in the part;
// the others are named from the keyword table. Lowering the result makes the letter case used by
// the server irrelevant.
std::string ContentType(const BodyStructurePart& part) {
    const std::string type = part.type == kMimeOther ? part.typeText : MimeKeywordName(part.type);
    const std::string subtype = part.subtype == kMimeOther ? part.subtypeText : MimeKeywordName(part.subtype);
    return Lower(type + "/" + subtype);
}

// Walks the tree depth first. A multipart is not recorded itself, but its children are; a
// message/rfc822 part is recorded and its children are visited too. The map points into the tree,
// so the root must outlive it.
void CollectLeaves(const BodyStructurePart& part, std::map<std::string, const BodyStructurePart*>* out) {
    if (part.type != kMimeMultipart) {
        (*out)[part.GetPartNumber()] = &part;
    }
    for (const BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        CollectLeaves(*child, out);
    }
}

// The properties every mode gives.
void CompareProperties(const ExpectedMessage& expected, PropValueList& list) {
    if (expected.subject) {
        EXPECT_EQ(Squeezed(TextOf(list, PR_SUBJECT_W).value_or("<none>")), Squeezed(*expected.subject));
    }
    if (expected.from) {
        const std::string name = expected.from->first.empty() ? expected.from->second : expected.from->first;
        EXPECT_EQ(TextOf(list, PR_SENT_REPRESENTING_NAME_W).value_or("<none>"), name);
        EXPECT_EQ(TextOf(list, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W).value_or("<none>"),
                  expected.from->second);
        EXPECT_EQ(TextOf(list, PR_SENDER_EMAIL_ADDRESS_W).value_or("<none>"), expected.from->second);
    }
    if (expected.messageId) {
        EXPECT_EQ(TextOf(list, PR_INTERNET_MESSAGE_ID_W).value_or("<none>"), *expected.messageId);
    }
    const SPropValue* submitted = testing::Prop(list, PR_CLIENT_SUBMIT_TIME);
    if (expected.date) {
        // A fatal assertion in a helper returns from the helper only. It protects the read through
        // the pointer below, while the calling test goes on to its next comparison.
        ASSERT_NE(submitted, nullptr);
        std::int64_t seconds = 0;
        FileTimeToUnixTime(submitted->Value.ft, &seconds);
        EXPECT_EQ(seconds, *expected.date);
    }
    // These two come from INTERNALDATE and RFC822.SIZE rather than from the header, so they must
    // be there even for a message with a broken header.
    EXPECT_NE(testing::Prop(list, PR_MESSAGE_DELIVERY_TIME), nullptr);
    EXPECT_NE(testing::Prop(list, PR_MESSAGE_SIZE), nullptr);
}

// Compares in both directions: each part Python has must be in the tree under its number, and each
// leaf of the tree must be a part Python has. Without the second loop a part invented by the
// parser would go unnoticed.
void CompareTree(const ExpectedMessage& expected, const BodyStructurePart& root) {
    std::map<std::string, const BodyStructurePart*> leaves;
    CollectLeaves(root, &leaves);
    std::set<std::string> sections;
    for (const ExpectedPart& part : expected.parts) {
        SCOPED_TRACE(part.section);
        sections.insert(part.section);
        const auto it = leaves.find(part.section);
        ASSERT_NE(it, leaves.end()) << "no part numbered " << part.section;
        const BodyStructurePart& got = *it->second;
        EXPECT_EQ(ContentType(got), part.type);
        EXPECT_EQ(got.size, part.size);
        // The size alone would not show whether it was read from the reply; sizeKnown tells that.
        EXPECT_EQ(got.sizeKnown, 1);
        if (part.name != "*" && part.type != "message/rfc822") {
            // The NAME parameter goes before FILENAME; the latter counts only when the former is
            // empty.
            EXPECT_EQ(got.name.empty() ? got.fileName : got.name, part.name);
        }
    }
    // No part added either.
    for (const auto& [number, part] : leaves) {
        EXPECT_EQ(sections.count(number), 1u) << "a part numbered " << number << " Python does not have";
    }
}

// Compares as multisets: the order of the rows does not matter, but an address given twice must
// have two rows.
void CompareRecipients(const ExpectedMessage& expected, ITableData* recipients) {
    testing::TableRows rows(recipients);
    std::multiset<std::string> got;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const SPropValue* type = rows.Value(i, PR_RECIPIENT_TYPE);
        const SPropValue* address = rows.Value(i, PR_EMAIL_ADDRESS_W);
        // Type 1 is MAPI_TO. Rows of other recipient types are passed over, because the
        // expectations list To addresses only.
        if (type != nullptr && type->Value.l == 1 && address != nullptr) {
            got.insert(Utf8(reinterpret_cast<const char16_t*>(address->Value.lpszW)));
        }
    }
    EXPECT_EQ(got, std::multiset<std::string>(expected.to.begin(), expected.to.end()));
}

// The server is started and the corpus appended once for the whole suite, while each test logs on
// with a session of its own. The tests therefore share one mailbox: they rely on its UIDs running
// from 1 without a gap, and a test that changes flags has to put them back.
class FetchDovecotTest : public testing::DovecotSuite<FetchDovecotTest> {
protected:
    static void SetUpTestSuite() {
        StartDovecot();
        // Without a server there is no port to append to. The expectations stay empty, and SetUp
        // leaves before it would complain about that.
        if (!skipReason_.empty()) {
            return;
        }
        // The script both fills the mailbox and prints what Python reads from the same messages,
        // so the expectations and the mailbox have the same order. It needs the port, hence the
        // start of Dovecot before it.
        const std::vector<std::string> lines =
            testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MIME_CORPUS,
                                   "append " + std::to_string(peer_->ImapPort()) + " alice alicepw\n");
        expected_ = ReadExpectations(lines);
    }
    static void TearDownTestSuite() {
        expected_.clear();
        // This static function hides the one of the base class, so the base's clean-up has to be
        // called by name.
        DovecotSuite::TearDownTestSuite();
    }

    void SetUp() override {
        DovecotSuite::SetUp();
        // A skip or a fatal failure inside the base's SetUp only returns from that function.
        // Without this check the log-on below would run against a server that is not there.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // With no expectations the loops over expected_ would run zero times and the tests would
        // pass without having compared anything.
        ASSERT_GT(expected_.size(), 10u) << "the corpus did not come";
        ASSERT_EQ(testing::RawLogonAndSelect(stub_, peer_->ImapPort(), "alice", "alicepw"), S_OK);
    }
    void TearDown() override { stub_.Disconnect(); }

    // Leaves the reply unread on the stream. NextTag gives the command a new tag, and the parsers
    // take it from stub_.Tag(), so a parser has to be made after the Send whose reply it is to
    // read.
    void Send(const std::string& set, const std::string& items = kItems) {
        ASSERT_EQ(stub_.SendCommand(
                      std::string(stub_.NextTag(1)) + " UID FETCH " + set + " " + items + "\r\n", false),
                  S_OK);
    }

    // Every message of the corpus in table mode, each row's values as texts (sorted), by UID;
    // the rows set aside for completion are left out.
    std::map<std::uint32_t, std::vector<std::string>> TableRowsFor(const std::string& items) {
        Send("1:*", items);
        std::map<std::uint32_t, std::vector<std::string>> out;
        ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        EXPECT_NE(table, nullptr);
        // The fatal assertions work only in functions returning void, so the early return is
        // written out here.
        if (table == nullptr) {
            return out;
        }
        testing::ContentsRow contents;
        DeferredMessages deferred;
        {
            CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
            // The top bit of the flags base makes the parser read the header with its unicode
            // target set. Both calls that are compared pass the same base, so a difference between
            // them comes from the items asked for.
            EXPECT_EQ(parser.ParseTableRows(0x80000000u, &contents.row, table, &deferred, nullptr), S_OK);
        }
        testing::TableRows rows(table);
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            std::uint32_t uid = 0;
            // The parser writes each message's UID into the key columns of the row; the first four
            // bytes of the instance key give it back, in the machine's own byte order.
            std::memcpy(&uid, rows.Value(i, PR_INSTANCE_KEY)->Value.bin.lpb, 4);
            std::vector<std::string>& texts = out[uid];
            for (const SPropValue& value : std::span(rows.rows[i]->lpProps, rows.rows[i]->cValues)) {
                texts.push_back(ValueText(value));
            }
            // Sorted, so that two rows with the same values in a different column order still
            // compare equal.
            std::sort(texts.begin(), texts.end());
        }
        table->Release();
        return out;
    }

    // The tag goes in front, so equal values of different properties never look equal. std::hex
    // stays in force for the numbers after it too: a PT_LONG of 255 ends in "ff", and the bytes 1
    // and 16 read "1,10,".
    static std::string ValueText(const SPropValue& value) {
        std::ostringstream out;
        out << std::hex << value.ulPropTag << ":";
        switch (PROP_TYPE(value.ulPropTag)) {
            case PT_LONG:
            case PT_ERROR:
                out << value.Value.l;
                break;
            case PT_I2:
                out << value.Value.i;
                break;
            case PT_BOOLEAN:
                out << static_cast<int>(value.Value.b);
                break;
            case PT_I8:
                out << value.Value.li.QuadPart;
                break;
            case PT_SYSTIME:
                // The point keeps the halves apart: 1 and 23 give "1.23", 12 and 3 give "12.3",
                // where joined digits would be the same.
                out << value.Value.ft.dwHighDateTime << "." << value.Value.ft.dwLowDateTime;
                break;
            case PT_UNICODE:
                out << Utf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
                break;
            case PT_STRING8:
                out << value.Value.lpszA;
                break;
            case PT_BINARY:
                for (ULONG k = 0; k < value.Value.bin.cb; ++k) {
                    // Without the cast a BYTE would be written as a character and not as a number.
                    out << static_cast<int>(value.Value.bin.lpb[k]) << ",";
                }
                break;
            default:
                // A type without a case above is compared by its tag alone.
                out << "?";
                break;
        }
        return out.str();
    }

    // Shared by the tests of the suite: filled once in SetUpTestSuite, read by the tests and
    // emptied in TearDownTestSuite.
    static inline std::vector<ExpectedMessage> expected_;
    CImapStub stub_{nullptr};
};

// Reads the whole corpus from a single reply, which shows that nothing of one message leaks into
// the next: every message is compared with its own expectation, at its own place in the reply.
TEST_F(FetchDovecotTest, CallbackMode) {
    Send("1:*");
    testing::RecordingCallback callback;
    CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
    ASSERT_EQ(parser.ParseWithCallback(&callback), S_OK);
    // A reply that was not read to its end would leave the session unusable for a next command, so
    // the connection is checked along with the result.
    EXPECT_TRUE(stub_.IsConnected());
    ASSERT_EQ(callback.messages.size(), expected_.size());
    for (std::size_t i = 0; i < expected_.size(); ++i) {
        const ExpectedMessage& expected = expected_[i];
        SCOPED_TRACE(expected.name);
        testing::RecordedMessage& message = *callback.messages[i];
        ASSERT_TRUE(message.ended);
        // The mailbox was empty before the append, so the first message has UID 1.
        EXPECT_EQ(message.uid, i + 1);
        CompareProperties(expected, *message.list);
        CompareTree(expected, *message.root);
        CompareRecipients(expected, message.recipients);
        // A multipart root keeps RFC822.SIZE; a single part's size is its body's.
        if (message.root->type == kMimeMultipart) {
            EXPECT_EQ(testing::Long(*message.list, PR_MESSAGE_SIZE), static_cast<LONG>(message.root->size));
        }
    }
}

// Sends one command and makes one parser for each message, all over the same session, with fresh
// caller objects each time. Bytes left unread by one round would spoil the next.
TEST_F(FetchDovecotTest, SingleMode) {
    for (std::size_t i = 0; i < expected_.size(); ++i) {
        const ExpectedMessage& expected = expected_[i];
        SCOPED_TRACE(expected.name);
        Send(std::to_string(i + 1));
        PropValueList list;
        BodyStructurePart root;
        ITableData* recipients = testing::NewRecipientTable();
        testing::TestNames names;
        {
            CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
            ASSERT_EQ(parser.ParseMessage(static_cast<std::uint32_t>(i + 1), 0x80000000u, &names, &list,
                                          recipients, &root, nullptr),
                      S_OK);
        }
        CompareProperties(expected, list);
        CompareTree(expected, root);
        CompareRecipients(expected, recipients);
        // The raw header text is kept in this mode; TableMode checks that rows go without it.
        EXPECT_NE(testing::Prop(list, PR_TRANSPORT_MESSAGE_HEADERS_W), nullptr);
        recipients->Release();
        ASSERT_TRUE(stub_.IsConnected());
    }
    // A UID past the last: no response.
    Send(std::to_string(expected_.size() + 50));
    PropValueList list;
    BodyStructurePart root;
    CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
    // The server completes the command with OK but sends no FETCH response. Nothing is delivered
    // and nothing refused, which ParseMessage reports as not found; the missing names and
    // recipients are never used.
    EXPECT_EQ(parser.ParseMessage(static_cast<std::uint32_t>(expected_.size() + 50), 0, nullptr, &list,
                                  nullptr, &root, nullptr),
              MAPI_E_NOT_FOUND);
    EXPECT_TRUE(stub_.IsConnected());
}

// Another session changes a message's flags meanwhile: Dovecot tells this session inside the reply
// to its next command, as a FETCH response of the changed message. A single-message read keeps each
// response with its message: message 1 keeps its own flags and values whatever message 3's are.
TEST_F(FetchDovecotTest, AnotherSessionsFlagChangesStayWithTheirMessages) {
    CImapStub other(nullptr);
    ASSERT_EQ(testing::RawLogonAndSelect(other, peer_->ImapPort(), "alice", "alicepw", "INBOX", false), S_OK);
    // FLAGS.SILENT spares the other session the echo of its own change; the session under test is
    // still told.
    const auto change = [&other](const char* sign) {
        ASSERT_EQ(other.SendCommand(std::string(other.NextTag(1)) + " UID STORE 3 " + sign +
                                        "FLAGS.SILENT (\\Flagged \\Seen)\r\n",
                                    false),
                  S_OK);
        // Waiting for the completion makes sure that the change is done before this session sends
        // its next FETCH.
        ASSERT_EQ(other.ReceiveResponse(nullptr, 0), S_OK);
    };
    // The reply to this session's FETCH of message 1 carries the update of message 3 too (the first
    // change after a selection may reach it a command later).
    bool flagged = false;
    const auto fetchInCallbackMode = [this](testing::RecordingCallback* callback) {
        Send("1");
        CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
        ASSERT_EQ(parser.ParseWithCallback(callback), S_OK);
    };
    bool told = false;
    // The sign alternates because storing flags that are already set changes nothing and gives the
    // server nothing to tell. Six rounds bound the wait for an update that may come a command
    // late.
    for (int round = 0; round < 6 && !told; ++round) {
        flagged = !flagged;
        change(flagged ? "+" : "-");
        testing::RecordingCallback callback;
        fetchInCallbackMode(&callback);
        ASSERT_NE(callback.Ended(1), nullptr);
        // Two recorded messages mean the asked one and the update of message 3.
        told = callback.messages.size() == 2;
    }
    ASSERT_TRUE(told) << "Dovecot sent no update of message 3";
    // The loop may end with the flags set. Taking them away and reading the update that follows
    // brings message 3 back to its start, so that the change below is a real one.
    if (flagged) {
        change("-");
        testing::RecordingCallback callback;
        fetchInCallbackMode(&callback);
    }
    // This update is left for the single-message read to meet: its reply can now hold the set
    // flags of message 3 next to the response of message 1.
    change("+");
    Send("1");
    PropValueList list;
    BodyStructurePart root;
    ITableData* recipients = testing::NewRecipientTable();
    testing::TestNames names;
    {
        CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
        ASSERT_EQ(parser.ParseMessage(1, 0x80000000u, &names, &list, recipients, &root, nullptr), S_OK);
    }
    // The three checks below look at places where the \Seen and \Flagged of message 3 would show
    // up if its response were mixed into message 1.
    EXPECT_EQ(testing::Long(list, PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    EXPECT_EQ(testing::Long(list, PR_MSG_STATUS) & 2, 0);
    // The parser stores PR_FLAG_STATUS only when it is not zero, so an unflagged message is
    // expected to have no such property.
    EXPECT_EQ(testing::Long(list, PR_FLAG_STATUS), -12345);
    CompareProperties(expected_[0], list);
    CompareTree(expected_[0], root);
    CompareRecipients(expected_[0], recipients);
    recipients->Release();
    // Other tests use the same mailbox, so message 3 gets its flags back as they were.
    change("-");
    other.Disconnect();
    EXPECT_TRUE(stub_.IsConnected());
}

// Reads the corpus into table rows. A stored row carries no body structure and no recipients, so
// only its properties can be compared; the messages set aside still own their tree, and that is
// compared as well.
TEST_F(FetchDovecotTest, TableMode) {
    Send("1:*");
    ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
    ASSERT_NE(table, nullptr);
    testing::ContentsRow contents;
    SRow& row = contents.row;
    DeferredMessages deferred;
    {
        CFetchHeaderParser parser(stub_.CurrentStream(), stub_.Tag(), nullptr, nullptr, &stub_);
        ASSERT_EQ(parser.ParseTableRows(0, &row, table, &deferred, nullptr), S_OK);
    }
    testing::TableRows rows(table);
    // Every message is a row or set aside (the calendar and vCard messages), none twice.
    EXPECT_EQ(rows.rows.size() + deferred.size(), expected_.size());
    EXPECT_EQ(deferred.size(), 2u);
    std::set<std::uint32_t> uids;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        std::uint32_t uid = 0;
        std::memcpy(&uid, rows.Value(i, PR_INSTANCE_KEY)->Value.bin.lpb, 4);
        // The bounds come first because the UID serves as an index below; a wrong key would
        // otherwise read outside expected_.
        ASSERT_GE(uid, 1u);
        ASSERT_LE(uid, expected_.size());
        EXPECT_TRUE(uids.insert(uid).second);
        const ExpectedMessage& expected = expected_[uid - 1];
        SCOPED_TRACE(expected.name);
        PropValueList list;
        // The columns are copied into a property list so that the same comparison serves rows and
        // messages.
        for (const SRow* stored = rows.rows[i];
             const SPropValue& value : std::span(stored->lpProps, stored->cValues)) {
            (void)list.Set(&value, 0);
        }
        CompareProperties(expected, list);
        // Rows go without the raw header text, but they do say whether there are attachments,
        // since the structure was fetched.
        EXPECT_EQ(testing::Prop(list, PR_TRANSPORT_MESSAGE_HEADERS_W), nullptr);
        EXPECT_NE(testing::Prop(list, PR_HASATTACH), nullptr);
    }
    for (auto& [list, root] : deferred) {
        // A message set aside never reaches the table. Its list must therefore hold the key
        // columns of the row itself, or nobody could tell later which message it is.
        ASSERT_NE(testing::Prop(*list, PR_INSTANCE_KEY), nullptr);
        std::uint32_t uid = 0;
        std::memcpy(&uid, testing::Prop(*list, PR_INSTANCE_KEY)->Value.bin.lpb, 4);
        ASSERT_GE(uid, 1u);
        ASSERT_LE(uid, expected_.size());
        EXPECT_TRUE(uids.insert(uid).second);
        SCOPED_TRACE(expected_[uid - 1].name);
        CompareProperties(expected_[uid - 1], *list);
        CompareTree(expected_[uid - 1], *root);
    }
    table->Release();
    EXPECT_TRUE(stub_.IsConnected());
}

// A contents table asks for the header fields its rows are made of, not the whole header: on the
// corpus (foreign charsets, groups, hostile lines, long and folded fields) the rows are the same
// value for value.
TEST_F(FetchDovecotTest, TableRowsFromTheirHeaderFieldsEqualRowsFromTheWholeHeader) {
    // Both readings go through the same session one after the other, over an unchanged mailbox;
    // the only difference is which part of the header the server is asked for.
    const auto whole = TableRowsFor(kItems);
    const auto fields = TableRowsFor(std::string("(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                                                 "BODY.PEEK[HEADER.FIELDS (") +
                                     TableHeaderFieldList(kFetchAllHeaderFields) + ")])");
    EXPECT_EQ(whole.size() + 2, expected_.size()) << "the calendar and vCard messages are set aside";
    // With equal sizes, finding each UID of the one map in the other is enough to show that both
    // hold the same messages.
    ASSERT_EQ(fields.size(), whole.size());
    for (const auto& [uid, texts] : whole) {
        SCOPED_TRACE(expected_[uid - 1].name);
        const auto found = fields.find(uid);
        ASSERT_NE(found, fields.end());
        EXPECT_EQ(found->second, texts);
    }
    EXPECT_TRUE(stub_.IsConnected());
}

}  // namespace
}  // namespace sorvan
