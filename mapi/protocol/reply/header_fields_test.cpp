// The header fields of a FETCH response: the Date rebuilding, and each header's properties and
// rows read from header literals that the scripted server sends; the literal's bytes are all the
// header rules ever see.
#include <gtest/gtest.h>

#include <tuple>

#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::HeaderItem;
using testing::Long;
using testing::Prop;
using testing::RecordedMessage;
using testing::RecordingCallback;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::Text;

// The rows show what is filled in and what is refused. A missing weekday becomes the literal
// "Day", missing seconds become ":00", and the years 26 and 99 become 2026 and 1999. Comments are
// dropped, nested ones and an escaped parenthesis included. A spelled-out weekday or month, a
// missing zone, or a zone that would make the text 40 characters long makes the whole value fail.
TEST(RebuildDateTest, RebuildsTheForms) {
    const struct {
        const char* value;
        const char* rebuilt;  // null: refused
    } cases[] = {
        {"9 Dec 26 10:30 +0100", "Day, 9 Dec 2026 10:30:00 +0100"},
        {"Wed, 09 Dec 2026 10:30:15 -0500", "Wed, 09 Dec 2026 10:30:15 -0500"},
        {"Fri, 1 Jan 99 1:2:3 GMT", "Fri, 1 Jan 1999 1:2:3 GMT"},
        {"(comment) Tue, (more (nested) \\) text) 3 Mar 2020 (x) 08:00 EST", "Tue, 3 Mar 2020 08:00:00 EST"},
        {"49 is no day", nullptr},
        {"Thursday, 3 Mar 2020 08:00 EST", nullptr},
        {"3 March 2020 08:00 EST", nullptr},
        {"3 Mar 2020 08:00", nullptr},
        {"3 Mar 2020 08:00 +01000000000000", nullptr},
        {"", nullptr},
        // A comment cut after its escape: refused, nothing read past the value.
        {"3 (x\\", nullptr},
        {"3 FETCH (UI D\xe7Tue, 08 7 F SA\xecGL,\\", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out;
        // The return value alone tells success: a refused value says nothing about what is left in
        // the output string, so that is looked at only for accepted rows.
        EXPECT_EQ(RebuildDate(c.value, &out), c.rebuilt != nullptr);
        if (c.rebuilt != nullptr) {
            EXPECT_EQ(out, c.rebuilt);
            // The bound is reached exactly by "Wed, 09 Dec 2026 10:30:15 -0500", which has 31
            // characters, so any padding added to the rebuilt form would break it.
            EXPECT_LE(out.size(), 31u);
        }
    }
}

// Runs each header block as the only message of a reply (UID 5), in callback mode.
class HeaderFieldsTest : public ::testing::Test {
protected:
    // The message pointer comes from the callback held beside it, so a test must keep the Run
    // alive while it reads the message. It is null when no message with UID 5 ended, hence the
    // null checks before each use.
    struct Run {
        HRESULT result;
        std::unique_ptr<RecordingCallback> callback;
        RecordedMessage* message;
    };

    // The runs come back in the order of the headers, which is how the tests index them. The flags
    // text is pasted in as it is, so it must bring its own parentheses.
    std::vector<Run> RunAll(const std::vector<std::string>& headers, const std::string& flags = "()") {
        std::vector<ScriptedReply> replies;
        for (const std::string& header : headers) {
            // The closing parenthesis ends the FETCH response after the header literal, and the
            // server script fills in the tag for the completion line.
            replies.push_back(
                {"* 1 FETCH (UID 5 FLAGS " + flags + " " + HeaderItem(header) + ")\r\n${tag} OK\r\n"});
        }
        std::vector<Run> runs;
        testing::ForEachCallbackRun(replies, [&](std::size_t, HRESULT result,
                                                 std::unique_ptr<RecordingCallback> callback, CImapStub&) {
            // The message has to be fetched before the next line: a braced list is evaluated from
            // left to right, so asking the callback after its move would go through a null
            // pointer.
            RecordedMessage* message = callback->Ended(5);
            runs.push_back({result, std::move(callback), message});
        });
        return runs;
    }
};

TEST_F(HeaderFieldsTest, PlainFields) {
    // The position in this list is the run number used in the checks below, so a new block belongs
    // at the end.
    const std::vector<std::string> headers = {
        "Subject: Re: word\r\n\r\n",
        "Subject: no prefix here\r\n\r\n",
        "subject:   =?utf-8?q?Gr=C3=BC=C3=9Fe?= folded\r\n\tline\r\n\r\n",
        "Message-ID: <a@b>\r\nOrganization: Org\r\nIn-Reply-To: <c@d>\r\nX-MAPI-Message-Class: "
        "IPM.Note.Custom\r\n\r\n",
        "Importance: high\r\nPriority: urgent\r\nSensitivity: company-confidential\r\n\r\n",
        "Importance: LOW\r\nPriority: non-urgent\r\nSensitivity: private\r\n\r\n",
        "Importance: medium\r\nPriority: 3\r\nSensitivity: secret\r\n\r\n",
        "",
        "X-Priority: 2 (High)\r\n\r\n",
        "X-Priority:\t5\r\n\r\n",
        "X-Priority: 3\r\nPriority: urgent\r\n\r\n",
        "X-Priority: 12\r\n\r\n",
    };
    std::vector<Run> runs = RunAll(headers);
    // All runs are checked first because everything after this loop dereferences the message
    // pointers without asking again.
    for (Run& run : runs) {
        ASSERT_EQ(run.result, S_OK);
        ASSERT_NE(run.message, nullptr);
    }
    // The subject is kept whole and also split: the prefix keeps its trailing blank ("Re: "), and
    // the rest, "word", serves as both normalized subject and conversation topic.
    PropValueList& prefixed = *runs[0].message->list;
    EXPECT_EQ(Text(prefixed, PR_SUBJECT_W), u"Re: word");
    EXPECT_EQ(Text(prefixed, PR_SUBJECT_PREFIX_W), u"Re: ");
    EXPECT_EQ(Text(prefixed, PR_NORMALIZED_SUBJECT_W), u"word");
    EXPECT_EQ(Text(prefixed, PR_CONVERSATION_TOPIC_W), u"word");
    // The transport headers are the raw block, including the blank line that ends it, not a text
    // put together from the parsed fields.
    EXPECT_EQ(Text(prefixed, PR_TRANSPORT_MESSAGE_HEADERS_W), u"Subject: Re: word\r\n\r\n");
    PropValueList& plain = *runs[1].message->list;
    EXPECT_EQ(Text(plain, PR_SUBJECT_PREFIX_W), u"");
    EXPECT_EQ(Text(plain, PR_NORMALIZED_SUBJECT_W), u"no prefix here");
    // Four rules meet here: the field name matches in lower case, the blanks after the colon go,
    // the encoded word is decoded, and the line break with its tab becomes a single blank.
    EXPECT_EQ(Text(*runs[2].message->list, PR_SUBJECT_W), u"Grüße folded line");
    PropValueList& ids = *runs[3].message->list;
    // Identifiers keep their angle brackets, as they stand in the header.
    EXPECT_EQ(Text(ids, PR_INTERNET_MESSAGE_ID_W), u"<a@b>");
    EXPECT_EQ(Text(ids, PR_INTERNET_ORGANIZATION_W), u"Org");
    EXPECT_EQ(Text(ids, PR_IN_REPLY_TO_ID_W), u"<c@d>");
    EXPECT_EQ(Text(ids, PR_MESSAGE_CLASS_W), u"IPM.Note.Custom");
    // The class taken from the header is stored with the changed flag, so setting it like a plain
    // text property would fail here.
    EXPECT_EQ(ids.GetFlags(PR_MESSAGE_CLASS_W), kPropChanged);
    EXPECT_EQ(Long(*runs[4].message->list, PR_IMPORTANCE), 2);
    EXPECT_EQ(Long(*runs[4].message->list, PR_PRIORITY), 1);
    EXPECT_EQ(Long(*runs[4].message->list, PR_SENSITIVITY), 3);
    // "LOW" in capitals still counts, so the keyword comparison ignores case. "Non-urgent" is
    // stored as -1, which is why the value is read as signed.
    EXPECT_EQ(Long(*runs[5].message->list, PR_IMPORTANCE), 0);
    EXPECT_EQ(Long(*runs[5].message->list, PR_PRIORITY), -1);
    EXPECT_EQ(Long(*runs[5].message->list, PR_SENSITIVITY), 2);
    // Other values leave the defaults.
    EXPECT_EQ(Long(*runs[6].message->list, PR_IMPORTANCE), 1);
    EXPECT_EQ(Long(*runs[6].message->list, PR_PRIORITY), 0);
    EXPECT_EQ(Long(*runs[6].message->list, PR_SENSITIVITY), 0);
    // A block of count 0: no transport headers, no header property.
    EXPECT_EQ(Prop(*runs[7].message->list, PR_TRANSPORT_MESSAGE_HEADERS_W), nullptr);
    EXPECT_EQ(Prop(*runs[7].message->list, PR_SUBJECT_W), nullptr);
    // X-Priority's digit: 1 and 2 urgent, 3 normal, 4 and 5 not urgent; the later field wins.
    EXPECT_EQ(Long(*runs[8].message->list, PR_PRIORITY), 1);
    // A tab after the colon is skipped like a blank, so the digit is found.
    EXPECT_EQ(Long(*runs[9].message->list, PR_PRIORITY), -1);
    EXPECT_EQ(Long(*runs[10].message->list, PR_PRIORITY), 1);
    // "12" is not taken by its first digit, which would have given 1; the value is left at the
    // default 0.
    EXPECT_EQ(Long(*runs[11].message->list, PR_PRIORITY), 0);
}

TEST_F(HeaderFieldsTest, DateAndSearchKey) {
    std::vector<Run> runs = RunAll({"Date: 9 Dec 26 10:30 +0100\r\n\r\n", "Date: someday\r\n\r\n"});
    ASSERT_NE(runs[0].message, nullptr);
    const SPropValue* submitted = Prop(*runs[0].message->list, PR_CLIENT_SUBMIT_TIME);
    ASSERT_NE(submitted, nullptr);
    FILETIME expected{};
    // The expected time is parsed from the full form with the true weekday, while the reader
    // parses its rebuilt text, which has "Day" there. Equal results show that the placeholder does
    // not alter the time.
    ASSERT_TRUE(ParseRfc822Date("Wed, 9 Dec 2026 10:30:00 +0100", &expected));
    EXPECT_EQ(submitted->Value.ft.dwLowDateTime, expected.dwLowDateTime);
    EXPECT_EQ(submitted->Value.ft.dwHighDateTime, expected.dwHighDateTime);
    const SPropValue* key = Prop(*runs[0].message->list, PR_SEARCH_KEY);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->Value.bin.cb, 16u);
    // The first 8 of the key's 16 bytes are the submit time as it lies in memory. The other 8 are
    // not checked here.
    EXPECT_EQ(std::memcmp(key->Value.bin.lpb, &expected, 8), 0);
    // A date of another form is dropped.
    ASSERT_NE(runs[1].message, nullptr);
    EXPECT_EQ(Prop(*runs[1].message->list, PR_CLIENT_SUBMIT_TIME), nullptr);
}

TEST_F(HeaderFieldsTest, SendersAndReceipts) {
    std::vector<Run> runs = RunAll({
        "From: Ann <ann@example.com>\r\nSender: Sec <sec@example.com>\r\n\r\n",
        "Sender: Sec <sec@example.com>\r\nFrom: Ann <ann@example.com>\r\n\r\n",
        "From: bob@example.com\r\n\r\n",
        "Disposition-Notification-To: Ann <ann@example.com>\r\n\r\n",
        "From: (nobody)\r\n\r\n",
    });
    // The first two blocks differ only in the order of From and Sender and must give the same
    // list: From fills the representing properties, Sender the sender ones. The third block has
    // From alone, which then fills the sender properties too, so a From read later must not
    // overwrite a Sender already seen.
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        PropValueList& list = *runs[i].message->list;
        EXPECT_EQ(Text(list, PR_SENT_REPRESENTING_NAME_W), u"Ann");
        EXPECT_EQ(Text(list, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), u"ann@example.com");
        EXPECT_EQ(Text(list, PR_SENDER_NAME_W), u"Sec");
        EXPECT_EQ(Text(list, PR_SENDER_EMAIL_ADDRESS_W), u"sec@example.com");
        EXPECT_EQ(Text(list, PR_SENDER_ADDRTYPE_W), u"SMTP");
        const SPropValue* key = Prop(list, PR_SENDER_SEARCH_KEY);
        ASSERT_NE(key, nullptr);
        // The search key is the address type, a colon and the address, all in capitals, and its
        // terminating zero counts: 20 characters and the zero make 21 bytes. The lengths are given
        // explicitly because a string built from a bare pointer would stop before that zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->Value.bin.lpb), key->Value.bin.cb),
                  std::string("SMTP:SEC@EXAMPLE.COM\0", 21));
        const SPropValue* entry = Prop(list, PR_SENDER_ENTRYID);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(
                      OneOffEntryIdAddress(entry->Value.bin.cb, entry->Value.bin.lpb))),
                  u"sec@example.com");
    }
    // Without a name the address stands for it.
    EXPECT_EQ(Text(*runs[2].message->list, PR_SENDER_NAME_W), u"bob@example.com");
    PropValueList& receipt = *runs[3].message->list;
    EXPECT_EQ(Text(receipt, PR_READ_RECEIPT_EMAIL_ADDR_W), u"ann@example.com");
    // The mask is compared as a whole because the receipt request must set both bits; a test for
    // non-zero would pass with only one of them.
    EXPECT_EQ(Long(receipt, PR_MESSAGE_FLAGS) & 0x300, 0x300);
    EXPECT_EQ(Prop(receipt, PR_READ_RECEIPT_REQUESTED)->Value.b, 1);
    // A list that yields no address stores nothing.
    EXPECT_EQ(Prop(*runs[4].message->list, PR_SENDER_NAME_W), nullptr);
}

TEST_F(HeaderFieldsTest, ReceiptAfterMdnSent) {
    std::vector<Run> runs = RunAll({"Disposition-Notification-To: ann@example.com\r\n\r\n"}, "($MDNSent)");
    ASSERT_NE(runs[0].message, nullptr);
    PropValueList& list = *runs[0].message->list;
    EXPECT_EQ(Long(list, PR_MESSAGE_FLAGS) & 0x300, 0);
    // The property is still stored, as false: once the $MDNSent flag is on the message, the
    // request is answered, not absent. The pointer is therefore used without a null check.
    EXPECT_EQ(Prop(list, PR_READ_RECEIPT_REQUESTED)->Value.b, 0);
}

TEST_F(HeaderFieldsTest, RecipientRowsAndDisplayTexts) {
    std::vector<Run> runs = RunAll({
        "To: A <a@x.org>, \"B, b\" <b@x.org>, c@x.org\r\nCc: D <d@x.org>\r\nBcc: e@x.org\r\n"
        "Reply-To: R <r@x.org>, s@x.org\r\n\r\n",
    });
    ASSERT_NE(runs[0].message, nullptr);
    // Names are joined with "; ", and one that holds a comma or an "@" is put in quotes, so the
    // joined text can be split again.
    PropValueList& list = *runs[0].message->list;
    // A bare address stands for the name, quoted as a phrase since it holds an "@".
    EXPECT_EQ(Text(list, PR_DISPLAY_TO_W), u"A; \"B, b\"; \"c@x.org\"");
    EXPECT_EQ(Text(list, PR_DISPLAY_CC_W), u"D");
    EXPECT_EQ(Text(list, PR_DISPLAY_BCC_W), u"\"e@x.org\"");
    EXPECT_EQ(Text(list, PR_REPLY_RECIPIENT_NAMES_W), u"R; \"s@x.org\"");
    const SPropValue* entries = Prop(list, PR_REPLY_RECIPIENT_ENTRIES);
    ASSERT_NE(entries, nullptr);
    ULONG count = 0;
    // The entry list starts with its count, then the byte size of the entries. The count is copied
    // out because the blob's bytes carry no promise of alignment.
    std::memcpy(&count, entries->Value.bin.lpb, 4);
    EXPECT_EQ(count, 2u);
    testing::TableRows rows(runs[0].message->recipients);
    // To, Cc and Bcc give 3, 1 and 1 rows. The two Reply-To addresses give properties only, so a
    // sixth row would mean they had leaked into the table.
    ASSERT_EQ(rows.rows.size(), 5u);
    const char16_t* addresses[] = {u"a@x.org", u"b@x.org", u"c@x.org", u"d@x.org", u"e@x.org"};
    const LONG types[] = {1, 1, 1, 2, 3};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Row ids run on across the three fields and do not start again with each one.
        EXPECT_EQ(rows.Value(i, PR_ROWID)->Value.l, static_cast<LONG>(i));
        EXPECT_EQ(rows.Value(i, PR_RECIPIENT_TYPE)->Value.l, types[i]);
        EXPECT_EQ(
            std::u16string(reinterpret_cast<const char16_t*>(rows.Value(i, PR_EMAIL_ADDRESS_W)->Value.lpszW)),
            addresses[i]);
        EXPECT_EQ(rows.Value(i, PR_OBJECT_TYPE)->Value.l, 6);
        EXPECT_EQ(rows.Value(i, PR_RECIPIENT_FLAGS)->Value.l, 1);
    }
}

// A group, which the webmail syntax lacks, still gives its members and the addresses after it.
TEST_F(HeaderFieldsTest, GroupsKeepTheirMembers) {
    // The group's name and its closing semicolon give no row, the comma inside the quoted name
    // splits nothing, and the address after the group is not lost: three rows in all.
    std::vector<Run> runs = RunAll({"To: Team: a@x.org, \"B, b\" <b@x.org>;, c@x.org\r\n\r\n"});
    ASSERT_NE(runs[0].message, nullptr);
    testing::TableRows rows(runs[0].message->recipients);
    ASSERT_EQ(rows.rows.size(), 3u);
    const char16_t* addresses[] = {u"a@x.org", u"b@x.org", u"c@x.org"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(
            std::u16string(reinterpret_cast<const char16_t*>(rows.Value(i, PR_EMAIL_ADDRESS_W)->Value.lpszW)),
            addresses[i]);
    }
}

// Header lines that look like the reply's own lines (its completion with the command's own tag, a
// closing parenthesis, another response) are bytes of the block: they end nothing and start
// nothing.
TEST_F(HeaderFieldsTest, ReplyLinesInsideTheBlockAreData) {
    // The look-alike lines carry the tag the command really has, so a parser that searched for
    // lines, not counting the literal's bytes, would stop early. The second message shows that
    // reading resumes at the right byte.
    std::vector<ScriptedReply> replies = {
        {"* 1 FETCH (UID 5 " +
         HeaderItem("Subject: one\r\nA000001 OK done\r\n)\r\n* 5 FETCH (UID 9 FLAGS (\\Seen))\r\nTo: "
                    "a@x.org\r\n\r\n") +
         ")\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n"},
    };
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::RepliesScript(replies)));
    CImapStub stub(nullptr);
    testing::ConnectAndSend(stub, server.Port());
    RecordingCallback callback;
    {
        // The parser works on the stub's stream, so it lives in a scope of its own and is gone
        // before the stub disconnects.
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        EXPECT_EQ(parser.ParseWithCallback(&callback), S_OK);
    }
    // Exactly these two must end: UID 9 appears only inside the header block.
    EXPECT_EQ(callback.EndedUids(), (std::vector<std::uint32_t>{5, 6}));
    RecordedMessage* message = callback.Ended(5);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Text(*message->list, PR_SUBJECT_W), u"one");
    EXPECT_EQ(Text(*message->list, PR_DISPLAY_TO_W), u"\"a@x.org\"");
    // The \Seen flag inside the block must not mark this message as read; its real response
    // carries no flags at all.
    EXPECT_EQ(Long(*message->list, PR_MESSAGE_FLAGS, 0) & 1, 0);
    EXPECT_TRUE(stub.IsConnected());
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A block larger than the reader's buffer is read as far as it fits and the rest skipped; the
// reply goes on after it.
TEST_F(HeaderFieldsTest, LargeBlockIsCut) {
    std::string header = "Subject: first\r\n";
    // Padding runs at least 1000 bytes past the limit, so the cut falls in a padding line and the
    // To line after it lies wholly outside what is kept.
    while (header.size() < CFetchHeaderParser::kHeaderBlockLimit + 1000) {
        header += "X-Pad: " + std::string(70, 'p') + "\r\n";
    }
    header += "To: late@x.org\r\n\r\n";
    std::vector<Run> runs = RunAll({header});
    ASSERT_EQ(runs[0].result, S_OK);
    ASSERT_NE(runs[0].message, nullptr);
    EXPECT_EQ(Text(*runs[0].message->list, PR_SUBJECT_W), u"first");
    EXPECT_EQ(Prop(*runs[0].message->list, PR_DISPLAY_TO_W), nullptr);
    // The stored header text has a limit of its own and is filled exactly up to it.
    EXPECT_EQ(Text(*runs[0].message->list, PR_TRANSPORT_MESSAGE_HEADERS_W).size(),
              CFetchHeaderParser::kTransportHeaderLimit);
}

// Every text an address header builds stays within its bound, however many or long the
// addresses are.
TEST_F(HeaderFieldsTest, AddressTextsAreBounded) {
    std::string many = "Reply-To: ";
    std::string to = "To: ";
    // Each list comes to about 24,500 bytes, far below the address bound, so it is read whole. Its
    // names alone make about 14,300 characters, so the display text has to be cut.
    for (int i = 0; i < 400; ++i) {
        const std::string address = "\"Person Number " + std::to_string(i) + " With A Long Name\" <person" +
                                    std::to_string(i) + "@example.com>";
        many += (i > 0 ? ", " : "") + address;
        to += (i > 0 ? ", " : "") + address;
    }
    const std::string longAddress = std::string(600, 'a') + "@example.com";
    std::vector<Run> runs = RunAll({many + "\r\n" + to + "\r\n\r\n", "From: " + longAddress + "\r\n\r\n"});
    ASSERT_NE(runs[0].message, nullptr);
    PropValueList& list = *runs[0].message->list;
    const SPropValue* entries = Prop(list, PR_REPLY_RECIPIENT_ENTRIES);
    ASSERT_NE(entries, nullptr);
    // The 8 bytes on top of the entry area are the count and the size in front of it.
    EXPECT_LE(entries->Value.bin.cb, 8u + HeaderFieldsReader::kEntryAreaLimit);
    ULONG count = 0;
    ULONG bytes = 0;
    std::memcpy(&count, entries->Value.bin.lpb, 4);
    std::memcpy(&bytes, entries->Value.bin.lpb + 4, 4);
    // Staying within the bound by storing next to nothing would not do, so a fair number of
    // entries must be there.
    EXPECT_GT(count, 10u);
    // The recorded size covers the entries exactly; a reader walking the list by it neither stops
    // short nor runs past the blob.
    EXPECT_EQ(bytes + 8, entries->Value.bin.cb);
    EXPECT_LE(Text(list, PR_REPLY_RECIPIENT_NAMES_W).size(), HeaderFieldsReader::kValueLimit);
    EXPECT_LE(Text(list, PR_DISPLAY_TO_W).size(), HeaderFieldsReader::kValueLimit);
    // The list is read whole: every address gives its row, though the display text is bounded.
    testing::TableRows rows(runs[0].message->recipients);
    EXPECT_EQ(rows.rows.size(), 400u);
    // An address too long for the search key gives none, but its other properties.
    ASSERT_NE(runs[1].message, nullptr);
    PropValueList& sender = *runs[1].message->list;
    EXPECT_EQ(Prop(sender, PR_SENDER_SEARCH_KEY), nullptr);
    EXPECT_EQ(Text(sender, PR_SENDER_EMAIL_ADDRESS_W).size(), longAddress.size());
}

TEST(WholeHeaderLinesTest, EndsAfterTheLastWholeLine) {
    const struct {
        const char* block;
        const char* whole;
    } cases[] = {
        {"", ""},
        {"To: a@x", ""},
        {"To: a@x\r\n", ""},
        {"To: a@x\r\nCc: b@y", "To: a@x\r\n"},
        {"To: a@x\r\n b@y", ""},
        {"To: a@x\r\n\tb@y\r\nCc: c", "To: a@x\r\n\tb@y\r\n"},
        {"A: 1\r\nB: 2\r\n more\r\n", "A: 1\r\n"},
        {"\r\nA: 1", "\r\n"},
        {"A: 1\r\n\r\n", "A: 1\r\n"},
        {"A: \r\r\n\nB", "A: \r\r\n"},
    };
    // A line counts as whole only when the byte after its break is seen and is no blank or tab,
    // since the next byte could continue it by folding. That is why "To: a@x\r\n" gives nothing
    // and a folded last line is dropped with its start. In the last row the lone line feed before
    // "B" is no break, so the result ends before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(WholeHeaderLines(c.block), c.whole);
    }
}

// Address lists longer than the value bound, cut there at each kind of place (inside an address,
// inside a quoted name, inside an encoded word, at a separator), and split over several To lines
// as a writer splits a long list: every address gives its row, in order, and nothing else does.
TEST_F(HeaderFieldsTest, LongAddressListsAreReadWhole) {
    // The two lists hold what row i must show, in UTF-8 and in the order the entries were written.
    struct Case {
        std::string name;
        std::string block;
        std::vector<std::string> addresses;
        std::vector<std::string> names;
    };
    std::vector<Case> cases;
    // Adds one field line to the block and records its entries as expected rows. It stops once the
    // line reaches the target length, so the line overshoots by less than one entry. Numbering
    // starts at the given index, which lets several lines continue one sequence.
    const auto fill = [](Case& c, const std::string& field, std::size_t target, std::size_t first,
                         const auto& entry) {
        std::string line = field + ": ";
        for (std::size_t i = first; line.size() < target; ++i) {
            const auto [text, address, name] = entry(i);
            // The field name and ": " are already in the line, so a longer line means an entry
            // stands before this one and needs a separator.
            if (line.size() > field.size() + 2) {
                line += ", ";
            }
            line += text;
            c.addresses.push_back(address);
            c.names.push_back(name);
        }
        c.block += line + "\r\n";
    };
    const auto plain = [](std::size_t i) {
        const std::string address = "r" + std::to_string(i) + "@example.test";
        return std::tuple{address, address, address};
    };
    // The comma inside the quotes must not split the entry, and the 40 filler letters make it
    // likely that a cut lands inside a name.
    const auto quoted = [](std::size_t i) {
        const std::string address = "person" + std::to_string(i) + "@example.test";
        const std::string name = "Person, Number " + std::to_string(i) + std::string(40, 'n');
        return std::tuple{"\"" + name + "\" <" + address + ">", address, name};
    };
    // In this encoding "_" is a blank, and "=C3=BC" and "=C3=9F" are the UTF-8 bytes of two
    // letters, so entry 7 must give the name "Grüße 7".
    const auto encoded = [](std::size_t i) {
        const std::string address = "g" + std::to_string(i) + "@example.test";
        return std::tuple{"=?utf-8?q?Gr=C3=BC=C3=9Fe_" + std::to_string(i) + "?= <" + address + ">", address,
                          "Grüße " + std::to_string(i)};
    };
    // Around the bound by one byte at a time, so the cut falls everywhere in an entry.
    for (std::size_t past = 0; past < 48; past += 7) {
        Case c{"plain +" + std::to_string(past), {}, {}, {}};
        fill(c, "To", HeaderFieldsReader::kValueLimit + past, 0, plain);
        cases.push_back(std::move(c));
        Case q{"quoted +" + std::to_string(past), {}, {}, {}};
        fill(q, "Cc", HeaderFieldsReader::kValueLimit + past, 0, quoted);
        cases.push_back(std::move(q));
        Case e{"encoded +" + std::to_string(past), {}, {}, {}};
        fill(e, "Bcc", HeaderFieldsReader::kValueLimit + past, 0, encoded);
        cases.push_back(std::move(e));
    }
    {
        Case c{"folded", {}, {}, {}};
        std::string line = "To: ";
        for (std::size_t i = 0; line.size() < 3 * HeaderFieldsReader::kValueLimit; ++i) {
            const auto [text, address, name] = quoted(i);
            // The blank after the line break makes the next line a continuation. Without it each
            // entry would start a header line of its own.
            line += (i > 0 ? ",\r\n " : "") + text;
            c.addresses.push_back(address);
            c.names.push_back(name);
        }
        c.block = line + "\r\n";
        cases.push_back(std::move(c));
    }
    {
        // Three To lines of a split list, each past the bound by part of an entry.
        Case c{"several lines", {}, {}, {}};
        for (int part = 0; part < 3; ++part) {
            // The number of addresses so far is the next index, so no address occurs twice over
            // the three lines; the search for the second line's first address relies on that.
            fill(c, "To", HeaderFieldsReader::kValueLimit + 5, c.addresses.size(), quoted);
        }
        // This case has to stay the last one, because the final check takes it from the back of
        // both lists.
        cases.push_back(std::move(c));
    }
    std::vector<std::string> blocks;
    for (const Case& c : cases) {
        blocks.push_back("Subject: s\r\n" + c.block + "\r\n");
    }
    std::vector<Run> runs = RunAll(blocks);
    ASSERT_EQ(runs.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runs[k].result, S_OK);
        ASSERT_NE(runs[k].message, nullptr);
        testing::TableRows rows(runs[k].message->recipients);
        // The exact count comes first: it catches extra rows made from fragments, and it keeps the
        // index into the expected lists in range.
        ASSERT_EQ(rows.rows.size(), c.addresses.size());
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            const SPropValue* address = rows.Value(i, PR_EMAIL_ADDRESS_W);
            const SPropValue* name = rows.Value(i, PR_DISPLAY_NAME_W);
            ASSERT_NE(address, nullptr);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(address->Value.lpszW)),
                      c.addresses[i]);
            EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name->Value.lpszW)), c.names[i]);
        }
        PropValueList& list = *runs[k].message->list;
        // Each case uses a single field, so the start of its block tells which display property to
        // read.
        const ULONG displayTag = c.block.starts_with("Cc")    ? PR_DISPLAY_CC_W
                                 : c.block.starts_with("Bcc") ? PR_DISPLAY_BCC_W
                                                              : PR_DISPLAY_TO_W;
        const std::u16string display = Text(list, displayTag);
        EXPECT_LE(display.size(), HeaderFieldsReader::kValueLimit);
        EXPECT_FALSE(display.empty());
    }
    // The display text of a split list goes on over its lines: the second line's first name is in it.
    const Case& split = cases.back();
    const std::u16string display = Text(*runs.back().message->list, PR_DISPLAY_TO_W);
    std::size_t firstOfLine2 = 0;
    // The first To line opens the block with no break before it, so the break searched for starts
    // the second line. The loop ends at the first address lying behind it.
    while (split.block.find(split.addresses[firstOfLine2]) < split.block.find("\r\nTo: ")) {
        ++firstOfLine2;
    }
    // The first line's names take about 5,900 of the 8191 characters, so there is room for the
    // start of the second line; a text begun anew or closed after one line would fail.
    EXPECT_NE(win32::Utf16ToUtf8(display).find("Number " + std::to_string(firstOfLine2)), std::string::npos);
}

TEST(WholeAddressEntriesTest, EndsAtTheLastSeparatorOutsideQuotesCommentsAndBrackets) {
    const struct {
        const char* value;
        std::size_t whole;
    } cases[] = {
        {"", 0},
        {"a@x", 0},
        {"a@x, b@", 3},
        {"a@x, b@y, c", 8},
        {"a@x, \"Smith, J", 3},
        {"a@x, \"Smith, J\" <j@x>, (note, more", 21},
        {"a@x, (c (nested, deep) still, in", 3},
        {"a@x, <b@x, c@x", 3},
        {"a@x, \"q \\\" , still\"", 3},
        {"a@x, \"q \\\" \", b@y", 12},
        {"a@x, (\\) , in), b", 14},
        {"x >, y", 3},
    };
    // The result is the position of the last separator that counts, so the separator itself is
    // left out: "a@x, b@y, c" gives 8, the length of "a@x, b@y". An unclosed quote, comment or
    // bracket hides every comma after it, and a stray ">" hides none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(WholeAddressEntries(c.value), c.whole);
    }
}

// An address field longer than its bound is cut there; the entry it was cut in gives no row
// wherever the cut falls (in a quoted name, an address, a comment), the entries before it do.
TEST_F(HeaderFieldsTest, AnAddressFieldPastItsBoundLosesOnlyTheCutEntry) {
    // The name and the comment each hold a comma, so a cut inside either one leaves a comma that
    // must not be taken for the end of an entry.
    const auto entry = [](std::size_t i) {
        return "\"Name, " + std::to_string(i) + "\" <r" + std::to_string(i) + "@x.org> (c, " +
               std::to_string(i) + ")";
    };
    std::vector<std::string> blocks;
    std::vector<std::size_t> expected;
    // Near the bound an entry takes 38 bytes with its separator. Padding the first name by 0 to 39
    // bytes moves the cut through the whole length of an entry.
    for (std::size_t pad = 0; pad < 40; pad += 3) {
        std::string value = "\"" + std::string(pad, 'p') + "\" <first@x.org>";
        std::size_t whole = 0;  // the entries whose separator lies inside the bound
        std::size_t count = 1;
        for (std::size_t i = 0; value.size() < HeaderFieldsReader::kAddressValueLimit + 100; ++i) {
            // The value's size here is the position its next comma will take. If that lies inside
            // the bound, all entries before it are complete and are kept.
            if (value.size() < HeaderFieldsReader::kAddressValueLimit) {
                whole = count;
            }
            value += ", " + entry(i);
            ++count;
        }
        blocks.push_back("To: " + value + "\r\n\r\n");
        expected.push_back(whole);
    }
    std::vector<Run> runs = RunAll(blocks);
    ASSERT_EQ(runs.size(), blocks.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(runs[k].message, nullptr);
        testing::TableRows rows(runs[k].message->recipients);
        ASSERT_EQ(rows.rows.size(), expected[k]);
        const SPropValue* last = rows.Value(rows.rows.size() - 1, PR_EMAIL_ADDRESS_W);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(last->Value.lpszW)),
                  "r" + std::to_string(expected[k] - 2) + "@x.org");
    }
}

// A block longer than the reply keeps ends inside a line: that line gives nothing, the lines
// before it are read.
TEST_F(HeaderFieldsTest, TheLineACutBlockEndsInIsDropped) {
    std::string header = "To: first@x.org\r\n";
    // The padding ends between 200 and about 120 bytes before the limit, so the Cc line begins
    // inside the kept part and the cut falls within it.
    while (header.size() < CFetchHeaderParser::kHeaderBlockLimit - 200) {
        header += "X-Pad: " + std::string(70, 'p') + "\r\n";
    }
    header += "Cc: ";
    for (int i = 0; header.size() < CFetchHeaderParser::kHeaderBlockLimit + 200; ++i) {
        header += "R" + std::to_string(i) + " <r" + std::to_string(i) + "@x.org>, ";
    }
    header += "last@x.org\r\n\r\n";
    std::vector<Run> runs = RunAll({header});
    ASSERT_EQ(runs[0].result, S_OK);
    ASSERT_NE(runs[0].message, nullptr);
    testing::TableRows rows(runs[0].message->recipients);
    // Several Cc entries lie completely before the cut and still give no row. A cut block loses
    // its whole last line, unlike a field past its own bound, which loses only the cut entry.
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(Text(*runs[0].message->list, PR_DISPLAY_TO_W), u"\"first@x.org\"");
    EXPECT_EQ(Prop(*runs[0].message->list, PR_DISPLAY_CC_W), nullptr);
}

TEST_F(HeaderFieldsTest, NamedHeaders) {
    std::vector<Run> runs =
        RunAll({"X-Mailer: Tool 1.0\r\nX-Spam-Score  :  5\r\nX-MS-Has-Attach: yes\r\n\r\n"});
    ASSERT_NE(runs[0].message, nullptr);
    const auto& ids = runs[0].callback->names.ids;
    // The names are asserted to be present before the look-ups below, which would throw for a
    // missing one.
    ASSERT_EQ(ids.count(u"X-Mailer"), 1u);
    ASSERT_EQ(ids.count(u"X-Spam-Score"), 1u);
    // This header is an "X-" header too, but no name is created for it.
    EXPECT_EQ(ids.count(u"X-MS-Has-Attach"), 0u);
    // A property tag holds the id in its upper 16 bits and the type in the lower ones. The value
    // is found in the list, so the waiting headers have been stored by the time the run is over.
    EXPECT_EQ(Text(*runs[0].message->list, static_cast<ULONG>(ids.at(u"X-Mailer")) << 16 | PT_UNICODE),
              u"Tool 1.0");
    // The blanks around the colon belong to neither side: the name was registered without them and
    // the value is just "5".
    EXPECT_EQ(Text(*runs[0].message->list, static_cast<ULONG>(ids.at(u"X-Spam-Score")) << 16 | PT_UNICODE),
              u"5");
}

}  // namespace
}  // namespace sorvan
