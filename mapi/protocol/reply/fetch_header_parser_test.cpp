// The FETCH reply parser against the scripted server: the frame every reply reader shares (own
// completion line, other tags, cut replies, input errors), the FETCH items, flags and PROPS, and
// the three modes.
#include "mapi/protocol/reply/fetch_header_parser.h"

#include <gtest/gtest.h>

#include "lib/mail/mime_keywords.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::ConnectAndSend;
using testing::HeaderItem;
using testing::Long;
using testing::RecordingCallback;
using testing::RepliesScript;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::Text;

struct FrameCase {
    const char* name;
    std::string reply;
    bool cut;
    HRESULT expected;
    std::vector<std::uint32_t> ended;
    bool connected;
};

// Each case's reply on a connection of its own, read in callback mode: the result, the messages
// handed on, and whether the session is still connected.
template <std::size_t N>
void ExpectCallbackRuns(const FrameCase (&cases)[N]) {
    std::vector<ScriptedReply> replies;
    for (const FrameCase& c : cases) {
        replies.push_back({c.reply, c.cut});
    }
    testing::ForEachCallbackRun(replies, [&](std::size_t i, HRESULT result,
                                             std::unique_ptr<RecordingCallback> callback, CImapStub& stub) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(result, cases[i].expected);
        EXPECT_EQ(callback->EndedUids(), cases[i].ended);
        EXPECT_EQ(stub.IsConnected(), cases[i].connected);
    });
}

// The frame: which line ends the reply, what a reply cut short or out of step gives, and that a
// run that stops early leaves the session disconnected (never a connection out of step).
TEST(FetchReplyFrameTest, EndsAtItsOwnCompletionOnly) {
    const std::string literal32 = "{4294967297}\r\n";
    const FrameCase cases[] = {
        {"one message", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n${tag} OK done\r\n", false, S_OK, {5}, true},
        {"keywords in any case",
         "* 1 fetch (uid 5 Flags (\\seen))\r\n${tag} ok done\r\n",
         false,
         S_OK,
         {5},
         true},
        {"other tag between messages",
         "* 1 FETCH (UID 5)\r\nA999999 OK other\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5, 6},
         true},
        // "A0000012" is not the completion of "A000001": the whole tag and a blank are compared.
        {"longer tag with the own as prefix",
         "* 1 FETCH (UID 5)\r\n${tag}2 OK other\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5, 6},
         true},
        {"refused", "${tag} NO no such message\r\n", false, SORVAN_E_FAILED_VYNFETCH, {}, true},
        {"bad", "${tag} BAD syntax\r\n", false, SORVAN_E_FAILED_VYNFETCH, {}, true},
        {"no response at all", "${tag} OK nothing\r\n", false, S_OK, {}, true},
        {"status lines between responses",
         "* 3 EXISTS\r\n* OK still here\r\n* 1 FETCH (UID 5)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5},
         true},
        // A cut reply never looks complete, and the session is dropped at once.
        {"cut inside a response", "* 1 FETCH (UID 5 FLAGS (\\Seen", true, MAPI_E_NETWORK_ERROR, {}, false},
        {"cut after whole responses", "* 1 FETCH (UID 5)\r\n", true, MAPI_E_NETWORK_ERROR, {5}, false},
        {"cut inside a literal",
         "* 1 FETCH (UID 5 BODY[HEADER] {100}\r\nSubject: x\r\n",
         true,
         MAPI_E_NETWORK_ERROR,
         {},
         false},
        {"bye", "* 1 FETCH (UID 5)\r\n* BYE going away\r\n", true, MAPI_E_NETWORK_ERROR, {5}, false},
        {"text that is no response", "hello\r\n${tag} OK\r\n", false, MAPI_E_CORRUPT_DATA, {}, false},
        {"NUL between responses", "\0\r\n${tag} OK\r\n"s, false, MAPI_E_CORRUPT_DATA, {}, false},
        // A count past 32 bits must not wrap below the limit.
        {"literal count past 32 bits",
         "* 1 FETCH (UID 5 PROPS (3604483 " + literal32,
         true,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        {"PROPS literal past its limit",
         "* 1 FETCH (UID 5 PROPS (3604483 {65537}\r\n",
         true,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        {"structure literal past its limit",
         "* 1 FETCH (UID 5 BODYSTRUCTURE ({65537}\r\n",
         true,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        // A line without end must not grow the scanner's buffer without bound.
        {"endless status line",
         "* OK " + std::string(kReplyTokenLimit + 1000, 'x'),
         true,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        {"endless skipped response",
         "* 1 FETCH (UID 5 X-ITEM " + std::string(kReplyTokenLimit + 1000, 'y'),
         true,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
        {"header literal NIL",
         "* 1 FETCH (UID 5 BODY[HEADER] NIL)\r\n${tag} OK\r\n",
         false,
         MAPI_E_CORRUPT_DATA,
         {},
         false},
    };
    ExpectCallbackRuns(cases);
}

// After a reply read to its completion the connection is in step: the next command's reply is
// read as usual on the same session.
TEST(FetchReplyFrameTest, LeavesTheConnectionInStep) {
    testing::Script script;
    script.Cmd(testing::kFetchCommand)
        .Send("* 1 FETCH (UID 5 " + HeaderItem("Subject: one\r\n\r\n") + ")\r\n${tag} OK\r\n");
    script.Cmd("NOOP").Line("${tag} OK noop");
    script.ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    CImapStub stub(nullptr);
    ConnectAndSend(stub, server.Port());
    RecordingCallback callback;
    {
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        ASSERT_EQ(parser.ParseWithCallback(&callback), S_OK);
    }
    ASSERT_EQ(callback.EndedUids(), std::vector<std::uint32_t>{5});
    EXPECT_EQ(Text(*callback.messages[0]->list, PR_SUBJECT_W), u"one");
    ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " NOOP\r\n", false), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The parser holds its own reference to the connection stream: a stream detached by a reconnect
// meanwhile reads as failed, never as freed memory.
TEST(FetchReplyFrameTest, DetachedStreamReadsAsFailed) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript({{"* 1 FETCH (UID 5)\r\n${tag} OK\r\n"}})));
    CImapStub stub(nullptr);
    ConnectAndSend(stub, server.Port());
    CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
    stub.Disconnect();
    RecordingCallback callback;
    EXPECT_EQ(parser.ParseWithCallback(&callback), MAPI_E_NETWORK_ERROR);
    EXPECT_TRUE(callback.EndedUids().empty());
    EXPECT_FALSE(stub.IsConnected());
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

struct MessageCase {
    const char* name;
    std::string items;  // inside "* 1 FETCH (" ... ")"
    std::vector<std::pair<ULONG, LONG>> longs;
    std::vector<ULONG> absent;
};

// The items of one response and the properties they give.
TEST(FetchReplyItemsTest, StoresTheItems) {
    const MessageCase cases[] = {
        // An empty flag list: read 0, unmodified, no flag status and no icon.
        {"empty flags",
         "UID 5 FLAGS () ",
         {{PR_MESSAGE_FLAGS, 2}, {PR_MSG_STATUS, 0}},
         {PR_FLAG_STATUS, PR_ICON_INDEX}},
        {"seen and draft", "UID 5 FLAGS (\\Seen \\Draft)", {{PR_MESSAGE_FLAGS, 2 | 1 | 8}}, {}},
        {"flagged then completed",
         "UID 5 FLAGS (\\Flagged $Completed)",
         {{PR_FLAG_STATUS, 1}, {PR_MSG_STATUS, 2}},
         {}},
        {"completed then flagged",
         "UID 5 FLAGS ($Completed \\Flagged)",
         {{PR_FLAG_STATUS, 1}, {PR_MSG_STATUS, 2}},
         {}},
        {"flagged", "UID 5 FLAGS (\\Flagged)", {{PR_FLAG_STATUS, 2}}, {PR_ICON_INDEX}},
        {"answered", "UID 5 FLAGS (\\Answered)", {{PR_ICON_INDEX, 261}}, {PR_FLAG_STATUS}},
        {"forwarded and deleted",
         "UID 5 FLAGS ($Forwarded \\Deleted $Junk \\Recent)",
         {{PR_ICON_INDEX, 262}, {PR_MSG_STATUS, 8}},
         {}},
        {"modification ids of zero",
         "UID 5 MODIFICATIONID 0_0",
         {{PR_MESSAGE_MODIFICATION_ID, 1}, {PR_MESSAGE_SID_MODIFICATION_ID, 1}},
         {}},
        {"modification ids",
         "UID 5 MODIFICATIONID 7_9",
         {{PR_MESSAGE_MODIFICATION_ID, 7}, {PR_MESSAGE_SID_MODIFICATION_ID, 9}},
         {}},
        {"real mailbox",
         "UID 5 REALMBOXID 3_4 REALUID 77",
         {{PR_REAL_OWNER_ID, 3}, {PR_REAL_MBOX_ID, 4}, {PR_REAL_MESSAGE_ID, 77}},
         {}},
        {"source mailbox without source uid", "UID 5 SOURCEMBOXID 3_4", {}, {PR_SOURCE_ENTRYID}},
        {"size", "UID 5 RFC822.SIZE 1234", {{PR_MESSAGE_SIZE, 1234}}, {}},
        {"defaults",
         "UID 5",
         {{PR_INTERNET_CPID, 1252}, {PR_PRIORITY, 0}, {PR_IMPORTANCE, 1}, {PR_SENSITIVITY, 0}},
         {}},
    };
    std::vector<ScriptedReply> replies;
    for (const MessageCase& c : cases) {
        replies.push_back({"* 1 FETCH (" + c.items + ")\r\n${tag} OK\r\n"});
    }
    testing::ForEachCallbackRun(
        replies, [&](std::size_t i, HRESULT result, std::unique_ptr<RecordingCallback> callback, CImapStub&) {
            SCOPED_TRACE(cases[i].name);
            ASSERT_EQ(result, S_OK);
            ASSERT_EQ(callback->EndedUids(), std::vector<std::uint32_t>{5});
            PropValueList& list = *callback->messages[0]->list;
            for (const auto& [tag, value] : cases[i].longs) {
                EXPECT_EQ(Long(list, tag), value) << std::hex << tag;
            }
            for (const ULONG tag : cases[i].absent) {
                EXPECT_EQ(testing::Prop(list, tag), nullptr) << std::hex << tag;
            }
        });
}

// Dates, the parent folder's name, the source entry id, PROPS values with and without a value,
// the message class and search key, and the unmodified flag.
TEST(FetchReplyItemsTest, DatesParentSourceAndProps) {
    const std::string reply =
        "* 1 FETCH (UID 5 INTERNALDATE \"12-Dec-2026 10:00:00 +0000\" PARENT 1 77 SOURCEUID 9 "
        "SOURCEMBOXID 3_4 PROPS (3604483 {4}\r\n\x07\0\0\0 235339779 {0}\r\n NIL))\r\n"
        "* 2 FETCH (UID 6 PARENT 1 78)\r\n${tag} OK\r\n"s;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript({{reply}})));
    CImapStub stub(nullptr);
    ConnectAndSend(stub, server.Port());
    RecordingCallback callback;
    callback.folders.Set(77, u"Inbox");
    CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
    ASSERT_EQ(parser.ParseWithCallback(&callback), S_OK);
    ASSERT_EQ(callback.EndedUids(), (std::vector<std::uint32_t>{5, 6}));
    PropValueList& first = *callback.messages[0]->list;
    EXPECT_EQ(Text(first, PR_PARENT_DISPLAY_W), u"Inbox");
    EXPECT_EQ(Text(*callback.messages[1]->list, PR_PARENT_DISPLAY_W), u"Search Folder");
    const SPropValue* delivered = testing::Prop(first, PR_MESSAGE_DELIVERY_TIME);
    ASSERT_NE(delivered, nullptr);
    FILETIME expected{};
    ASSERT_TRUE(ParseInternalDate("\"12-Dec-2026 10:00:00 +0000\"", &expected));
    EXPECT_EQ(delivered->Value.ft.dwLowDateTime, expected.dwLowDateTime);
    EXPECT_EQ(delivered->Value.ft.dwHighDateTime, expected.dwHighDateTime);
    const SPropValue* source = testing::Prop(first, PR_SOURCE_ENTRYID);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->Value.bin.cb, kStoreEntryIdSize);
    StoreEntryId id;
    std::memcpy(&id, source->Value.bin.lpb, sizeof(id));
    EXPECT_EQ(id.owner, 3u);
    EXPECT_EQ(id.objectNumber, 9u);
    EXPECT_EQ(id.folderNumber, 4u);
    EXPECT_EQ(id.type & kEntryIdTypeMask, 5);
    EXPECT_EQ(Long(first, 0x00370003), 7);  // PROPS 3604483 = tag 0x00370003
    // A property named without a value: the placeholder of "not available".
    const PropValueList::Entry* entry = first.RawEntry(235339779);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(PROP_TYPE(entry->tag), PT_PLACEHOLDER);
    EXPECT_EQ(Text(first, PR_MESSAGE_CLASS_W), u"IPM.Note");
    const SPropValue* key = testing::Prop(first, PR_SEARCH_KEY);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value.bin.cb, 16u);
    // PROPS came and both times are the INTERNALDATE's.
    EXPECT_TRUE(callback.messages[0]->unmodified);
    EXPECT_FALSE(callback.messages[1]->unmodified);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A delivery time among the stored properties is the one a client saved (to the tick): the
// INTERNALDATE, in whole seconds, gives it only to a message that stores none, whichever of the
// two items comes first (the server answers in the order asked, PROPS first).
TEST(FetchReplyItemsTest, AStoredDeliveryTimeIsKeptBeforeOrAfterTheInternalDate) {
    const FILETIME stored{0x89ABCDEFu, 0x01DB1234u};
    std::string literal(8, '\0');
    std::memcpy(literal.data(), &stored, sizeof stored);
    const std::string props = "PROPS (235274304 {8}\r\n" + literal + ")";
    const std::string date = "INTERNALDATE \"12-Dec-2026 10:00:00 +0000\"";
    const std::string reply = "* 1 FETCH (UID 5 " + props + " FLAGS () " + date + ")\r\n* 2 FETCH (UID 6 " + date +
                              " " + props + ")\r\n* 3 FETCH (UID 7 PROPS () " + date + ")\r\n${tag} OK\r\n";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript({{reply}})));
    CImapStub stub(nullptr);
    ConnectAndSend(stub, server.Port());
    RecordingCallback callback;
    CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
    ASSERT_EQ(parser.ParseWithCallback(&callback), S_OK);
    ASSERT_EQ(callback.EndedUids(), (std::vector<std::uint32_t>{5, 6, 7}));
    FILETIME internal{};
    ASSERT_TRUE(ParseInternalDate("\"12-Dec-2026 10:00:00 +0000\"", &internal));
    const FILETIME expected[] = {stored, stored, internal};
    for (std::size_t i = 0; i < 3; ++i) {
        const SPropValue* delivered = testing::Prop(*callback.messages[i]->list, PR_MESSAGE_DELIVERY_TIME);
        ASSERT_NE(delivered, nullptr) << i;
        EXPECT_EQ(delivered->Value.ft.dwLowDateTime, expected[i].dwLowDateTime) << i;
        EXPECT_EQ(delivered->Value.ft.dwHighDateTime, expected[i].dwHighDateTime) << i;
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A message that cannot be read is never handed on, whatever came before it in the response;
// the messages after it are, and the result says that something was skipped.
TEST(FetchReplyItemsTest, SkipsMessagesThatFail) {
    const std::string deep =
        std::string(40, '(') + "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1" + std::string(40, ')');
    const FrameCase cases[] = {
        // The deserialiser refuses a 2-byte long; the earlier failure is kept to its message.
        {"bad PROPS value",
         "* 1 FETCH (UID 5 PROPS (3604483 {2}\r\nzz 3604483 {4}\r\n\1\0\0\0))\r\n"
         "* 2 FETCH (UID 6 PROPS (3604483 {4}\r\n\2\0\0\0))\r\n${tag} OK\r\n"s,
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        {"quoted PROPS value",
         "* 1 FETCH (UID 5 PROPS (3604483 \"x\"))\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        {"PROPS tag that is no number",
         "* 1 FETCH (UID 5 PROPS (x1 {1}\r\na))\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        {"UID past 32 bits",
         "* 1 FETCH (UID 4294967296)\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        // Passed over alone, its literal's line ends and parentheses read as bytes.
        {"unknown item with a literal",
         "* 1 FETCH (UID 5 BODY[TEXT] {12}\r\n)\r\n* 9 FETCH)\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5, 6},
         true},
        {"structure cut by the response's end",
         "* 1 FETCH (UID 5 BODYSTRUCTURE (\"TEXT\" \"PLAIN\"\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        {"structure with too many items",
         "* 1 FETCH (UID 5 BODYSTRUCTURE (" +
             [] {
                 std::string items;
                 for (std::size_t i = 0; i < CFetchHeaderParser::kMaxBodyItems; ++i) {
                     items += "NIL ";
                 }
                 return items;
             }() +
             "))\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        {"structure nested too deep",
         "* 1 FETCH (UID 5 BODYSTRUCTURE " + deep + ")\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
        // An unsolicited flag update names no message: nothing ends, nothing is overwritten.
        {"unsolicited flag update",
         "* 1 FETCH (UID 5)\r\n* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5, 6},
         true},
    };
    ExpectCallbackRuns(cases);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Table mode: one row per message keyed by the UID columns, messages with a calendar part set
// aside; a response without UID (an unsolicited flag update) leaves the row before it alone, and
// one with a UID but without the size every row fetch asks for (another session changed that
// message's flags) leaves that message's row alone.
TEST(FetchReplyModesTest, TableRows) {
    const std::string calendar =
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 3 1 NIL NIL NIL NIL)("TEXT" "CALENDAR" NIL NIL NIL "7BIT" 30 2 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))";
    const std::string withImage =
        R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 3 1 NIL NIL NIL NIL)("IMAGE" "PNG" ("NAME" "p.png") NIL NIL "BASE64" 30 NIL NIL NIL NIL) "MIXED" NIL NIL NIL NIL))";
    const std::string reply =
        "* 1 FETCH (UID 5 FLAGS () RFC822.SIZE 100 BODYSTRUCTURE " + withImage + " " +
        HeaderItem("Subject: five\r\nX-Custom: skipped in table mode\r\n\r\n") + ")\r\n" +
        "* 1 FETCH (FLAGS (\\Seen))\r\n" + "* 2 FETCH (UID 6 FLAGS () RFC822.SIZE 100 BODYSTRUCTURE " +
        calendar + ")\r\n" + "* 3 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 100 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1) " +
        HeaderItem("Subject: seven\r\n\r\n") + ")\r\n* 3 FETCH (UID 7 FLAGS (\\Flagged))\r\n${tag} OK\r\n";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript({{reply}, {"${tag} OK nothing\r\n"}})));

    ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
    ASSERT_NE(table, nullptr);
    testing::ContentsRow contents;
    SRow& row = contents.row;
    DeferredMessages deferred;
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        ASSERT_EQ(parser.ParseTableRows(0, &row, table, &deferred, nullptr), S_OK);
        stub.Disconnect();
    }
    testing::TableRows rows(table);
    ASSERT_EQ(rows.rows.size(), 2u);
    const std::uint32_t uids[] = {5, 7};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(uids[i]);
        std::uint32_t uid = 0;
        std::memcpy(&uid, rows.Value(i, PR_INSTANCE_KEY)->Value.bin.lpb, 4);
        EXPECT_EQ(uid, uids[i]);
        std::memcpy(&uid, rows.Value(i, PR_ENTRYID)->Value.bin.lpb + 28, 4);
        EXPECT_EQ(uid, uids[i]);
        std::memcpy(&uid, rows.Value(i, PR_RECORD_KEY)->Value.bin.lpb + 4, 4);
        EXPECT_EQ(uid, uids[i]);
        ASSERT_NE(rows.Value(i, PR_MESSAGE_CLASS_W), nullptr);
        EXPECT_EQ(rows.Value(i, PR_TRANSPORT_MESSAGE_HEADERS_W), nullptr);
    }
    // The flag update after UID 5 did not reach its row.
    EXPECT_EQ(rows.Value(0, PR_MESSAGE_FLAGS)->Value.l, 2 | 0x10);
    EXPECT_EQ(rows.Value(0, PR_HASATTACH)->Value.b, 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rows.Value(0, PR_SUBJECT_W)->Value.lpszW)),
              u"five");
    EXPECT_EQ(rows.Value(1, PR_MESSAGE_FLAGS)->Value.l, 3);
    EXPECT_EQ(rows.Value(1, PR_HASATTACH)->Value.b, 0);
    // The update of UID 7 after its row: its subject stays, no flag status came with it.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rows.Value(1, PR_SUBJECT_W)->Value.lpszW)),
              u"seven");
    EXPECT_EQ(rows.Value(1, PR_FLAG_STATUS), nullptr);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_NE(deferred[0].second->FirstChild()->NextSibling()->flags & BodyStructurePart::kCalendar, 0u);
    EXPECT_EQ(testing::Long(*deferred[0].first, PR_MESSAGE_SIZE), 100);

    // A reply without responses is no failure in table mode.
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        EXPECT_EQ(parser.ParseTableRows(0, &row, table, &deferred, nullptr), S_OK);
        stub.Disconnect();
    }
    table->Release();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Single mode: the caller's list, tree and recipient table; a reply without a response is
// MAPI_E_NOT_FOUND.
TEST(FetchReplyModesTest, SingleMessage) {
    const std::string reply =
        "* 1 FETCH (UID 5 FLAGS (\\Seen) RFC822.SIZE 77 INTERNALDATE \"12-Dec-2026 10:00:00 +0000\" " +
        HeaderItem("To: a@x.org, b@x.org\r\nX-Custom: value\r\n\r\n") +
        ")\r\nA999999 OK other\r\n${tag} OK\r\n";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript({{reply}, {"${tag} OK nothing\r\n"}})));
    ITableData* recipients = testing::NewRecipientTable();
    testing::TestNames names;
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        ASSERT_EQ(parser.ParseMessage(5, 0, &names, &list, recipients, &root, nullptr), S_OK);
        EXPECT_EQ(Long(list, PR_MESSAGE_FLAGS), 3);
        EXPECT_EQ(root.size, 77u);
        EXPECT_EQ(Text(list, PR_MESSAGE_CLASS_W), u"IPM.Note");
        EXPECT_NE(testing::Prop(list, PR_SEARCH_KEY), nullptr);
        EXPECT_EQ(names.ids.count(u"X-Custom"), 1u);
        // Another command's completion after the message leaves it as it was read.
        const SPropValue* key = testing::Prop(list, PR_SEARCH_KEY);
        ASSERT_NE(key, nullptr);
        FILETIME delivered{};
        ASSERT_TRUE(ParseInternalDate("\"12-Dec-2026 10:00:00 +0000\"", &delivered));
        EXPECT_EQ(std::memcmp(key->Value.bin.lpb + 8, &delivered, 8), 0);
        testing::TableRows rows(recipients);
        EXPECT_EQ(rows.rows.size(), 2u);
        stub.Disconnect();
    }
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        EXPECT_EQ(parser.ParseMessage(5, 0, nullptr, &list, nullptr, &root, nullptr), MAPI_E_NOT_FOUND);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_TRUE(stub.IsConnected());
        stub.Disconnect();
    }
    recipients->Release();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A read receipt read from its text alone (a disposition notification of another client, or one
// this system sent) gets the report's class, not a note's; a delivery report stays a note.
TEST(FetchReplyModesTest, AReportOfADispositionIsAReadReceipt) {
    const std::string structure =
        "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 12 1)(\"MESSAGE\" "
        "\"DISPOSITION-NOTIFICATION\" NIL NIL NIL \"7BIT\" 30 NIL NIL NIL NIL) \"REPORT\" "
        "(\"REPORT-TYPE\" \"disposition-notification\") NIL NIL NIL) ";
    const std::string header = HeaderItem("Subject: Read: x\r\nTo: a@x.org\r\n\r\n");
    const std::vector<ScriptedReply> replies = {
        {"* 1 FETCH (UID 5 FLAGS () RFC822.SIZE 77 " + structure + header + ")\r\n${tag} OK\r\n"},
        {"* 1 FETCH (UID 5 FLAGS () RFC822.SIZE 77 "s +
         R"(BODYSTRUCTURE (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 12 1)("MESSAGE" "DELIVERY-STATUS" NIL NIL NIL "7BIT" 30 NIL NIL NIL NIL) "REPORT" NIL NIL NIL NIL) )" +
         header + ")\r\n${tag} OK\r\n"}};
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript(replies)));
    for (const char16_t* expected : {u"REPORT.IPM.Note.IPNRN", u"IPM.Note"}) {
        ITableData* recipients = testing::NewRecipientTable();
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
        EXPECT_EQ(parser.ParseMessage(5, 0, nullptr, &list, recipients, &root, nullptr), S_OK);
        EXPECT_EQ(Text(list, PR_MESSAGE_CLASS_W), expected);
        stub.Disconnect();
        recipients->Release();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Single mode asks for one UID, and a server sends other messages' responses inside the reply
// whenever another session changes them: before the asked one or after it, with or without
// their UID. Only the asked UID's response reaches the caller's list, tree and recipients; an
// update of the asked message itself joins what was read of it.
TEST(FetchReplySingleTest, TakesOnlyTheAskedUidsResponse) {
    const std::string ours =
        "* 5 FETCH (UID 5 FLAGS () RFC822.SIZE 77 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 12 "
        "1) " +
        HeaderItem("Subject: five\r\nImportance: high\r\nTo: a@x.org\r\n\r\n") + ")\r\n";
    const std::string other12 =
        "* 12 FETCH (UID 12 FLAGS (\\Answered) RFC822.SIZE 999 BODYSTRUCTURE ((\"TEXT\" \"HTML\" NIL NIL NIL "
        "\"7BIT\" 3 1)(\"IMAGE\" \"GIF\" NIL NIL NIL \"BASE64\" 9) \"MIXED\") " +
        HeaderItem("Subject: twelve\r\nTo: b@x.org, c@x.org, d@x.org\r\n\r\n") + ")\r\n";
    const std::string flags7 = "* 7 FETCH (UID 7 FLAGS (\\Flagged \\Seen \\Recent))\r\n";
    const std::string flags7NoUid = "* 7 FETCH (FLAGS (\\Flagged \\Seen \\Recent))\r\n";
    struct Case {
        const char* name;
        std::string reply;
        HRESULT expected;
        bool read;  // the asked message is read (\Seen)
        LONG icon;  // PR_ICON_INDEX, -12345 when absent
    };
    const Case cases[] = {
        {"an update of another message before, with its UID", flags7 + ours, S_OK, false, -12345},
        {"after, with its UID", ours + flags7, S_OK, false, -12345},
        {"before, without UID", flags7NoUid + ours, S_OK, false, -12345},
        {"after, without UID", ours + flags7NoUid, S_OK, false, -12345},
        {"a whole response of another message after", ours + other12, S_OK, false, -12345},
        {"a whole response of another message before", other12 + ours, S_OK, false, -12345},
        {"the UID named after the other items",
         "* 5 FETCH (FLAGS () RFC822.SIZE 77 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 12 1) " +
             HeaderItem("Subject: five\r\nImportance: high\r\nTo: a@x.org\r\n\r\n") + " UID 5)\r\n",
         S_OK, false, -12345},
        // Another session read and answered the asked message meanwhile: its newer flags count, the
        // rest of what was read stays.
        {"an update of the asked message after it", ours + "* 5 FETCH (FLAGS (\\Seen \\Answered) UID 5)\r\n",
         S_OK, true, 261},
        {"another message's unreadable response", ours + "* 9 FETCH (UID 9 RFC822.SIZE 99999999999)\r\n",
         S_OK, false, -12345},
        {"only other messages", flags7 + other12, MAPI_E_NOT_FOUND, false, -12345},
    };
    std::vector<ScriptedReply> replies;
    for (const Case& c : cases) {
        replies.push_back({c.reply + "${tag} OK done\r\n"});
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript(replies)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        PropValueList list;
        BodyStructurePart root;
        ITableData* recipients = testing::NewRecipientTable();
        testing::TestNames names;
        {
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            EXPECT_EQ(parser.ParseMessage(5, 0x80000000u, &names, &list, recipients, &root, nullptr),
                      c.expected);
        }
        testing::TableRows rows(recipients);
        if (c.expected == S_OK) {
            EXPECT_EQ(Text(list, PR_SUBJECT_W), u"five");
            EXPECT_EQ(Long(list, PR_MESSAGE_SIZE), 77);
            EXPECT_EQ(Long(list, PR_IMPORTANCE), 2);
            EXPECT_EQ((Long(list, PR_MESSAGE_FLAGS) & 1) != 0, c.read);
            EXPECT_EQ(Long(list, PR_FLAG_STATUS), -12345);  // never flagged
            EXPECT_EQ(Long(list, PR_ICON_INDEX), c.icon);
            EXPECT_EQ(root.type, kMimeText);
            EXPECT_EQ(root.FirstChild(), nullptr);
            EXPECT_EQ(rows.rows.size(), 1u);
            EXPECT_NE(testing::Prop(list, PR_SEARCH_KEY), nullptr);
        } else {
            EXPECT_EQ(list.Count(), 0);
            EXPECT_EQ(root.type, 0);
            EXPECT_EQ(rows.rows.size(), 0u);
            EXPECT_TRUE(names.ids.empty());
        }
        EXPECT_TRUE(stub.IsConnected());
        recipients->Release();
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// An "X-" header's name is looked up only after the reply's completion line: the look-up may ask
// the server on the same connection, and a command sent in the middle of the reply either is
// refused (the reply's rest already buffered) or has its answer read as the reply's rest. The
// server holds the reply's end back a while, so that the rest is not yet buffered when the
// header has been read; a failed message's headers are never looked up.
TEST(FetchReplyModesTest, NamedHeadersAreLookedUpAfterTheReplysEnd) {
    // A look-up that exchanges a NOOP with the server, as the store's cache sends VYNGETID.
    class AskingNames : public NamedPropLookup {
    public:
        explicit AskingNames(CImapStub* stub) : stub_(stub) {}
        HRESULT GetPropId(const GUID&, const WCHAR* name, bool, std::uint16_t* id) override {
            HRESULT result = stub_->SendCommand(std::string(stub_->NextTag(1)) + " NOOP\r\n", false);
            if (SUCCEEDED(result)) {
                result = stub_->ReceiveResponse(nullptr, 0);
            }
            if (FAILED(result)) {
                return result;
            }
            asked.emplace_back(reinterpret_cast<const char16_t*>(name));
            *id = static_cast<std::uint16_t>(0x8000 + asked.size());
            return S_OK;
        }
        std::vector<std::u16string> asked;

    private:
        CImapStub* stub_;
    };
    const std::string first = "* 1 FETCH (UID 5 " + HeaderItem("Subject: one\r\nX-First: 1\r\n\r\n");
    const std::string failed = ")\r\n* 2 FETCH (UID 99999999999 " + HeaderItem("X-Failed: 2\r\n\r\n");
    const std::string second = ")\r\n* 3 FETCH (UID 7 " + HeaderItem("X-Second: 3\r\n\r\n");
    testing::Script script;
    for (int run = 0; run < 2; ++run) {
        if (run > 0) {
            script.NextConnection();
        }
        script.Cmd(testing::kFetchCommand).Send(first).Pause(0.2);
        if (run == 1) {
            script.Send(failed + second).Pause(0.2);
        }
        script.Send(")\r\n${tag} OK\r\n");
        for (int asked = 0; asked < run + 1; ++asked) {
            script.Cmd("NOOP").Line("${tag} OK");
        }
        script.ExpectClose();
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        AskingNames names(&stub);
        PropValueList list;
        BodyStructurePart root;
        {
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            ASSERT_EQ(parser.ParseMessage(5, 0x80000000u, &names, &list, nullptr, &root, nullptr), S_OK);
        }
        EXPECT_EQ(names.asked, std::vector<std::u16string>{u"X-First"});
        EXPECT_EQ(Text(list, PROP_TAG(PT_UNICODE, 0x8001)), u"1");
        EXPECT_TRUE(stub.IsConnected());
        stub.Disconnect();
    }
    {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        AskingNames names(&stub);
        RecordingCallback callback;
        {
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            // Each message's list comes from the callback; the look-ups are the parser's.
            class Asking : public CFetchHeaderParserCallback {
            public:
                Asking(RecordingCallback* inner, NamedPropLookup* names) : inner_(inner), names_(names) {}
                void BeginMessage(FetchMessageObjects* objects) override {
                    inner_->BeginMessage(objects);
                    objects->names = names_;
                }
                void SetUid(std::uint32_t uid, ITableData** table) override { inner_->SetUid(uid, table); }
                void EndMessage(std::uint32_t uid, bool unmodified) override { inner_->EndMessage(uid, unmodified); }

            private:
                RecordingCallback* inner_;
                NamedPropLookup* names_;
            } asking(&callback, &names);
            EXPECT_EQ(parser.ParseWithCallback(&asking), MAPI_W_ERRORS_RETURNED);
        }
        EXPECT_EQ(names.asked, (std::vector<std::u16string>{u"X-First", u"X-Second"}));
        EXPECT_EQ(callback.EndedUids(), (std::vector<std::uint32_t>{5, 7}));
        ASSERT_NE(callback.Ended(7), nullptr);
        EXPECT_EQ(Text(*callback.Ended(7)->list, PROP_TAG(PT_UNICODE, 0x8002)), u"3");
        EXPECT_TRUE(stub.IsConnected());
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// An item the reader does not know is passed over with its value alone, however it nests, and
// the message is read as usual; only a value that breaks the response skips the message.
TEST(FetchReplyItemsTest, PassesOverUnknownItems) {
    const FrameCase cases[] = {
        {"MODSEQ",
         "* 1 FETCH (UID 5 MODSEQ (12345) FLAGS (\\Seen))\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5},
         true},
        {"numbers, quoted and nested lists",
         "* 1 FETCH (X-GM-MSGID 1278455344230334865 UID 5 X-GM-LABELS (\\Inbox \"a (b)\" (c (d))) "
         "X-GM-THRID 3)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5},
         true},
        {"a section with a literal",
         "* 1 FETCH (UID 5 BODY[TEXT]<0> {7}\r\n(a)\r\n)) FLAGS ())\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5},
         true},
        {"NIL at the end",
         "* 1 FETCH (UID 5 X-FOO NIL)\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         S_OK,
         {5, 6},
         true},
        {"a list left open skips the message alone",
         "* 1 FETCH (UID 5 X-FOO (a (b)\r\n* 2 FETCH (UID 6)\r\n${tag} OK\r\n",
         false,
         MAPI_W_ERRORS_RETURNED,
         {6},
         true},
    };
    ExpectCallbackRuns(cases);
}

}  // namespace
}  // namespace sorvan
