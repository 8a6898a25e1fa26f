// The outgoing queue against the scripted server: one row per queued message with its flags,
// PROPS values and Date header, and the hostile or cut replies around it.
#include "mapi/protocol/reply/outgoing_queue_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

// Used both for the script the server follows and for the command the stub sends, so the two
// cannot drift apart.
constexpr char kQueueCommand[] = "UID FETCH 1:* (UID FLAGS PROPS BODY.PEEK[HEADER.FIELDS (DATE)])";

// Two passes: the size is asked first, because Serialize writes into a buffer that must already be
// large enough. Both calls need the same last argument.
std::string Serialized(const SPropValue& value) {
    std::string out(static_cast<std::size_t>(PropValue::SerializedSize(&value, false)), '\0');
    PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), false);
    return out;
}

// One tag and value pair as it stands inside PROPS ( ): the tag in decimal, a space, then the
// value as a counted literal. The count is taken from the serialized bytes, which may therefore
// contain parentheses, zeros or line ends without ending the item.
std::string PropEntry(const SPropValue& value) {
    const std::string bytes = Serialized(value);
    return std::to_string(value.ulPropTag) + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// The count is that of the block itself, so any text can be put inside, even a line that looks
// like a completion. With quoted set the field name comes as "DATE" in quotation marks, the other
// form the parser has to accept.
std::string DateItem(const std::string& block, bool quoted = false) {
    return std::string("BODY[HEADER.FIELDS (") + (quoted ? "\"DATE\"" : "DATE") + ")] {" +
           std::to_string(block.size()) + "}\r\n" + block;
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value; a text that does
// not parse fails the test but the caller goes on.
FILETIME Rfc822(const char* text) {
    FILETIME time{};
    EXPECT_TRUE(ParseRfc822Date(text, &time)) << text;
    return time;
}

std::uint64_t Ticks(const FILETIME& time) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// What one row of the queue holds.
struct Expected {
    std::uint32_t uid;
    LONG flags;
    LONG submitFlags;  // -1: none (PT_ERROR)
    // Zero when the message gave no readable Date header.
    std::uint64_t date;
    std::uint64_t deferred;  // 0: none (PT_ERROR)
};

struct QueueCase {
    const char* name;
    std::string reply;
    HRESULT result;
    // In the order in which the table returns them; the count must match too, so an extra row
    // fails the case.
    std::vector<Expected> rows;
    // Whether the stub is still connected after the reply. It stays so after a NO or BAD, which
    // end the reply properly, but not after corrupt data or a cut.
    bool complete = true;
    // The reply stops where its text stops, with no completion line to follow.
    bool cut = false;
};

// One server plays the replies of all cases, while each case connects with a stub of its own.
// Replies are matched to cases by position, so both loops must walk the list in the same order.
void RunCases(const std::vector<QueueCase>& cases) {
    std::vector<testing::ScriptedReply> replies;
    for (const QueueCase& c : cases) {
        replies.push_back({c.reply, c.cut});
    }
    const Script script = testing::RepliesScript(replies, kQueueCommand);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port(), kQueueCommand);
        ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(testing::ReadQueueReply(stub.CurrentStream(), stub.Tag(), &stub, table), c.result);
        EXPECT_EQ(stub.IsConnected(), c.complete);
        {
            // The enclosing braces end the life of rows, and of the value pointers taken from it,
            // before the table is released below.
            testing::TableRows rows(table);
            ASSERT_EQ(rows.rows.size(), c.rows.size());
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                SCOPED_TRACE(i);
                const Expected& e = c.rows[i];
                const BYTE* key = rows.Value(i, PR_INSTANCE_KEY)->Value.bin.lpb;
                // The UID is read lowest byte first: 8 is stored as 8, 0, 0, 0. The last byte is
                // cast before its shift because a value of 128 or more would not fit in a signed
                // int.
                EXPECT_EQ(key[0] | key[1] << 8 | key[2] << 16 | static_cast<std::uint32_t>(key[3]) << 24,
                          e.uid);
                // Compares the low byte alone, which tells the rows apart as long as the UIDs in
                // the cases stay below 256.
                EXPECT_EQ(rows.Value(i, PR_ENTRYID)->Value.bin.lpb[28], static_cast<BYTE>(e.uid));
                EXPECT_EQ(rows.Value(i, PR_MESSAGE_FLAGS)->Value.l, e.flags);
                if (e.submitFlags < 0) {
                    // CopyWhole changes the type in the column's tag when PROPS had no such value,
                    // so the column has to be looked up under PT_ERROR with the same property id.
                    const SPropValue* error = rows.Value(i, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBMIT_FLAGS)));
                    ASSERT_NE(error, nullptr);
                    EXPECT_EQ(error->Value.err, MAPI_E_NOT_FOUND);
                } else {
                    ASSERT_NE(rows.Value(i, PR_SUBMIT_FLAGS), nullptr);
                    EXPECT_EQ(rows.Value(i, PR_SUBMIT_FLAGS)->Value.l, e.submitFlags);
                }
                EXPECT_EQ(Ticks(rows.Value(i, PR_CLIENT_SUBMIT_TIME)->Value.ft), e.date);
                if (e.deferred == 0) {
                    EXPECT_NE(rows.Value(i, PROP_TAG(PT_ERROR, PROP_ID(PR_DEFERRED_DELIVERY_TIME))), nullptr);
                } else {
                    ASSERT_NE(rows.Value(i, PR_DEFERRED_DELIVERY_TIME), nullptr);
                    EXPECT_EQ(Ticks(rows.Value(i, PR_DEFERRED_DELIVERY_TIME)->Value.ft), e.deferred);
                }
            }
        }
        table->Release();
        stub.Disconnect();
    }
    // Checked after the last case, when every connection has been made, so that what the server
    // itself found wrong also fails the test.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(OutgoingQueueParserTest, RowsOfTheQueue) {
    SPropValue messageFlags{};
    messageFlags.ulPropTag = PR_MESSAGE_FLAGS;
    // A bit the parser does not set by itself, so its presence in a row proves the merge: with
    // \Draft the flags are 4 | 8 | 0x10 = 28.
    messageFlags.Value.l = 0x10;
    SPropValue submitFlags{};
    submitFlags.ulPropTag = PR_SUBMIT_FLAGS;
    submitFlags.Value.l = 2;
    SPropValue deferred{};
    deferred.ulPropTag = PR_DEFERRED_DELIVERY_TIME;
    // Must not be zero, as Expected reads a zero deferred time as none.
    deferred.Value.ft = Rfc822("1 Jan 2027 08:00:00 +0000");
    const std::string props =
        "PROPS (" + PropEntry(messageFlags) + " " + PropEntry(submitFlags) + " " + PropEntry(deferred) + ")";
    // The offset counts: 10:30 at +0100 is 09:30 UTC, and the ticks compared are those of the UTC
    // time.
    const std::uint64_t date = Ticks(Rfc822("Tue, 08 Dec 2026 10:30:00 +0100"));
    const std::uint64_t deferredTicks = Ticks(deferred.Value.ft);
    // 41 bytes: 37 for the header line, then two line ends, the second being the blank line that
    // closes the header. The last case drops that blank line so that another field can follow in
    // the same block.
    const std::string dateBlock = "Date: Tue, 08 Dec 2026 10:30:00 +0100\r\n\r\n";
    // In the case cut at the bound, the filler line takes 3 + 16344 + 2 = 16349 bytes and the Date
    // line's text 37 more, ending at 16386. The bound of 16384 thus removes its last two digits.
    // In the case with an unreadable item value, the row keeps flags 4, without the 1 for \Seen,
    // because the FLAGS that follow the bad value are not taken.
    RunCases({
        {"only the completion", "${tag} OK done\r\n", MAPI_E_NOT_FOUND, {}},
        {"\\Seen without PROPS, a full date",
         "* 1 FETCH (UID 7 FLAGS (\\Seen) " + DateItem(dateBlock) + ")\r\n${tag} OK done\r\n",
         S_OK,
         {{7, 5, -1, date, 0}}},
        {"PROPS merged; the item word quoted; \\Draft",
         "* 1 FETCH (UID 8 FLAGS (\\Draft $X) " + props + " " + DateItem(dateBlock, true) +
             ")\r\n${tag} OK done\r\n",
         S_OK,
         {{8, 4 | 8 | 0x10, 2, date, deferredTicks}}},
        // An empty Date block still finishes the row with its PROPS values.
        {"empty Date block",
         "* 1 FETCH (UID 9 FLAGS () " + props + " " + DateItem("") + ")\r\n${tag} OK done\r\n",
         S_OK,
         {{9, 4 | 0x10, 2, 0, deferredTicks}}},
        // A stray completion drops nothing already written, and the queue goes on.
        {"another command's completion between messages",
         "* 1 FETCH (UID 1 FLAGS ())\r\nA999999 BAD stray\r\n* 2 FETCH (UID 2 FLAGS ())\r\n"
         "A999998 OK stray\r\n${tag} OK done\r\n",
         S_OK,
         {{1, 4, -1, 0, 0}, {2, 4, -1, 0, 0}}},
        {"own NO",
         "* 1 FETCH (UID 1 FLAGS ())\r\n${tag} NO refused\r\n",
         SORVAN_E_FAILED_VYNFETCH,
         {{1, 4, -1, 0, 0}}},
        {"own BAD", "${tag} BAD what\r\n", SORVAN_E_FAILED_VYNFETCH, {}},
        {"a response without UID writes no row",
         "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLAGS ())\r\n${tag} OK done\r\n",
         S_OK,
         {{2, 4, -1, 0, 0}}},
        // Another session changed a queued message's flags after its row: the update, with its
        // UID and without the Date block, keeps the row's submit flags and deferred time.
        {"a flag update with UID after the message's row",
         "* 1 FETCH (UID 8 FLAGS () " + props + " " + DateItem(dateBlock) + ")\r\n" +
             "* 1 FETCH (UID 8 FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS (\\Seen) UID 8)\r\n${tag} OK done\r\n",
         S_OK,
         {{8, 4 | 0x10, 2, date, deferredTicks}}},
        // A completion line inside the Date block is data: the block is read within its count.
        {"completion text inside the block",
         "* 1 FETCH (UID 3 " + DateItem("X: 1\r\nA000001 OK fake\r\n" + dateBlock) +
             ")\r\n${tag} OK done\r\n",
         S_OK,
         {{3, 4, -1, date, 0}}},
        // Items the queue does not ask for (a server's extensions) are passed over alone, wherever
        // they stand and whatever they nest: the message's own items after them still count.
        {"an unknown item with a literal after the others",
         "* 1 FETCH (UID 4 FLAGS () X-ITEM {3}\r\nabc)\r\n${tag} OK done\r\n",
         S_OK,
         {{4, 4, -1, 0, 0}}},
        {"unknown items before UID, FLAGS, PROPS and the Date block",
         "* 1 FETCH (MODSEQ (12345) X-GM-LABELS (\"a b\" (\\Inbox {2}\r\n)( NIL)) X-GM-MSGID 99 UID 8 "
         "FLAGS (\\Seen) X-NEW[A (B)]<0> \"q\\\"x\" " +
             props + " BODY[TEXT] {4}\r\n)))) " + DateItem(dateBlock) + ")\r\n${tag} OK done\r\n",
         S_OK,
         {{8, 4 | 1 | 0x10, 2, date, deferredTicks}}},
        {"an item whose value is no value of the protocol",
         "* 1 FETCH (UID 4 X-ITEM \"open\rquote\" FLAGS (\\Seen))\r\n${tag} OK done\r\n",
         MAPI_W_ERRORS_RETURNED,
         {{4, 4, -1, 0, 0}}},
        {"a PROPS value that does not decode",
         "* 1 FETCH (UID 5 PROPS (" + std::to_string(PR_SUBMIT_FLAGS) + " {2}\r\nxx))\r\n${tag} OK done\r\n",
         MAPI_W_ERRORS_RETURNED,
         {{5, 4, -1, 0, 0}}},
        {"a UID past 32 bits",
         "* 1 FETCH (UID 4294967296 FLAGS ())\r\n${tag} OK done\r\n",
         MAPI_W_ERRORS_RETURNED,
         {}},
        {"NIL in place of the block",
         "* 1 FETCH (UID 6 BODY[HEADER.FIELDS (DATE)] NIL)\r\n${tag} OK done\r\n",
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        {"text between responses", "junk\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, {}, false},
        {"cut inside the block",
         "* 1 FETCH (UID 6 BODY[HEADER.FIELDS (DATE)] {100}\r\nDate: ",
         MAPI_E_NETWORK_ERROR,
         {},
         false,
         true},

        // A block past the bound: a Date line the bound cuts ("+01" of "+0100") gives no date, a
        // whole one before the cut does.
        {"a Date line cut at the bound",
         "* 1 FETCH (UID 7 " +
             DateItem(std::string(CFetchOutgoingQParser::kHeaderBlockLimit - 40, 'x').insert(0, "X: ") +
                      "\r\nDate: Tue, 08 Dec 2026 10:30:00 +0100\r\n\r\n") +
             ")\r\n${tag} OK done\r\n",
         S_OK,
         {{7, 4, -1, 0, 0}}},
        {"a whole Date line before the cut",
         "* 1 FETCH (UID 8 " +
             DateItem(dateBlock.substr(0, dateBlock.size() - 2) +
                      "X: " + std::string(CFetchOutgoingQParser::kHeaderBlockLimit, 'x') + "\r\n\r\n") +
             ")\r\n${tag} OK done\r\n",
         S_OK,
         {{8, 4, -1, date, 0}}},
    });
}

TEST(OutgoingQueueParserTest, RowTooShortIsRefused) {
    // No stream is needed: each call below must return before anything is read, and a null input
    // would not serve a real parse.
    CFetchOutgoingQParser parser(nullptr, "A000001");
    testing::QueueRow row;
    row.row.cValues = kOutgoingQueueRowCount - 1;
    EXPECT_EQ(parser.Parse(0, &row.row, nullptr), MAPI_E_INVALID_PARAMETER);
    // A fresh row with the full column count, so that the short entry id is the one thing wrong
    // with it.
    testing::QueueRow shortEntry;
    // One byte less than needed: the UID's last byte would go to index 31, just past the end.
    shortEntry.values[1].Value.bin.cb = 31;
    EXPECT_EQ(parser.Parse(0, &shortEntry.row, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(parser.Parse(0, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sorvan
