// The message commands against the scripted server: the bytes of every command, UID sets sent
// in one piece whatever their length, and the reply mappings.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::CommandCase;
using testing::EntryList;
using testing::Folder;
using testing::MakeUids;
using testing::Message;
using testing::Script;
using testing::ScriptedServer;

// A Win32 error wrapped as an HRESULT: 1232, or 0x4D0, becomes 0x800704D0. That is not the code a
// broken prefetch returns further down.
constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

// Writes UIDs one by one, as in "12,15", and does not join neighbours into ranges. It therefore
// matches the flag and expunge commands only for lists without consecutive numbers, which is why
// the long lists below leave gaps.
std::string Joined(const std::vector<std::uint32_t>& uids) {
    std::string text;
    for (const std::uint32_t uid : uids) {
        text += (text.empty() ? "" : ",") + std::to_string(uid);
    }
    return text;
}

// The items that the header and message fetches ask for in this order. Several cases put
// properties, the parent or the size around it, so a change of the order in the stub shows up in
// many of them at once.
const std::string kMiddle =
    "FLAGS REALMBOXID REALUID SOURCEUID SOURCEMBOXID SOURCEMODIFICATIONID MODIFICATIONID INTERNALDATE";
// A table fetch's structure and header fields.
const std::string kTableHeader =
    std::string(" BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (") + TableHeaderFieldList(kFetchAllHeaderFields) + ")]";

// Runs each call against expected command lines. An empty list of lines means that nothing may be
// sent, either because there is nothing to do, with S_OK, or because an argument is refused, with
// E_INVALIDARG.
TEST(MessageCommandsTest, CommandTexts) {
    const EntryList twelveFifteen({12, 15});
    const EntryList fiveSixSeven({5, 6, 7});
    // Out of order, with a duplicate and runs: a copy keeps the order, a flag change or an
    // expunge names the set.
    const EntryList mixed({9, 3, 4, 5, 12, 4, 8});
    const EntryList none({});
    UidArray reversed = MakeUids({3, 8});
    // The UIDs stay 3 and 8, but the commands name them from the back, as 8,3.
    reversed.ToggleReversed();
    // An empty set has to send no command. It must not be mistaken for the null pointer, which
    // stands for the whole folder, 1:*.
    const UidArray empty;
    // 300 five-digit UIDs: one command line, one send.
    std::vector<std::uint32_t> many;
    // A step of 7 keeps two UIDs from being neighbours, so the expunge cannot shorten the list
    // into ranges. The numbers run from 10000 to 12093, and the set is 300 * 5 digits + 299 commas
    // = 1799 characters.
    for (std::uint32_t k = 0; k < 300; ++k) {
        many.push_back(10000 + k * 7);
    }
    // The same numbers in the two forms the stub takes: a UID array for fetches, and a list of
    // entry ids for flag changes and expunges.
    const UidArray manyUids = MakeUids(many);
    const EntryList manyEntries(many);
    // The calls capture the sets above by reference, so those have to outlive the run. The cases
    // that end in true are copies, flag changes and expunges, which read their completion
    // themselves; a fetch leaves the reply to its caller. Flag bits count from \Seen as the
    // lowest, so 0x05 gives \Seen and \Flagged, and 0xFF names eight. In a fetch over 1:* the
    // properties follow UID, while in a header fetch of a set they come before it.
    const std::vector<CommandCase> cases = {
        {"headers of all",
         [](CImapStub& s) { return s.FetchHeaders(nullptr, 0, false); },
         {"UID FETCH 1:* (UID " + kMiddle + " RFC822.SIZE)"}},
        {"headers of all with structure",
         [](CImapStub& s) { return s.FetchHeaders(nullptr, kFetchStructure | kFetchAllHeaderFields, false); },
         {"UID FETCH 1:* (UID " + kMiddle + " RFC822.SIZE" + kTableHeader + ")"}},
        {"headers of all with properties",
         [](CImapStub& s) { return s.FetchHeaders(nullptr, kFetchEverything, false); },
         {"UID FETCH 1:* (UID PROPS 0 1024 () " + kMiddle + " RFC822.SIZE" + kTableHeader + ")"}},
        {"headers of a reversed set",
         [&](CImapStub& s) { return s.FetchHeaders(&reversed, 0, true); },
         {"UID FETCH 8,3 (UID " + kMiddle + " PARENT RFC822.SIZE)"}},
        {"headers of a set with properties",
         [&](CImapStub& s) { return s.FetchHeaders(&reversed, kFetchEverything, false); },
         {"UID FETCH 8,3 (PROPS 0 1024 () UID " + kMiddle + " RFC822.SIZE" + kTableHeader + ")"}},
        {"headers of a set, two fields and the properties",
         [&](CImapStub& s) { return s.FetchHeaders(&reversed, kFetchStoredProps | 0x2u | 0x40u, false); },
         {"UID FETCH 8,3 (PROPS 0 1024 () UID " + kMiddle + " RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])"}},
        {"headers of a set, the structure alone",
         [&](CImapStub& s) { return s.FetchHeaders(&reversed, kFetchStructure, true); },
         {"UID FETCH 8,3 (UID " + kMiddle + " PARENT RFC822.SIZE BODYSTRUCTURE)"}},
        {"headers of all, one field",
         [](CImapStub& s) { return s.FetchHeaders(nullptr, 0x1u, false); },
         {"UID FETCH 1:* (UID " + kMiddle + " RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE)])"}},
        {"headers of none", [&](CImapStub& s) { return s.FetchHeaders(&empty, kFetchEverything, false); }, {}},
        {"dates",
         [&](CImapStub& s) { return s.FetchDates(reversed, false); },
         {"UID FETCH 8,3 (UID FLAGS BODY.PEEK[HEADER.FIELDS (DATE)])"}},
        {"dates with properties",
         [&](CImapStub& s) { return s.FetchDates(reversed, true); },
         {"UID FETCH 8,3 (UID FLAGS PROPS 0 1024 (983104 235339779 236191747) BODY.PEEK[HEADER.FIELDS "
          "(DATE)])"}},
        {"dates of none", [&](CImapStub& s) { return s.FetchDates(empty, true); }, {}},
        {"message",
         [](CImapStub& s) { return s.FetchMessage(Message(31), nullptr, false, false); },
         {"UID FETCH 31 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"}},
        {"message with properties",
         [](CImapStub& s) { return s.FetchMessage(Message(31, 2), nullptr, true, true); },
         {"UID FETCH 31 (UID PROPS 2 32768 () " + kMiddle +
          " PARENT RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"}},
        {"part header",
         [](CImapStub& s) { return s.FetchMessage(Message(31), "2.1", false, false); },
         {"UID FETCH 31 (UID " + kMiddle + " BODY.PEEK[2.1.HEADER])"}},
        {"part header with properties",
         [](CImapStub& s) { return s.FetchMessage(Message(31, 1), "2", true, false); },
         {"UID FETCH 31 (UID PROPS 1 32768 () " + kMiddle + " BODY.PEEK[2.HEADER])"}},
        {"part text that would end the line",
         [](CImapStub& s) { return s.FetchMessage(Message(31), "1]\r\nX LOGOUT", false, false); },
         {},
         E_INVALIDARG},
        {"messages to open",
         [&](CImapStub& s) { return s.FetchMessages(reversed, false, false); },
         {"UID FETCH 8,3 (UID " + kMiddle + " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"}},
        {"messages to open with properties",
         [&](CImapStub& s) { return s.FetchMessages(reversed, true, true); },
         {"UID FETCH 8,3 (UID PROPS 0 32768 () " + kMiddle +
          " PARENT RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"}},
        {"properties, small",
         [](CImapStub& s) { return s.FetchProps(Message(31, 3), true, true); },
         {"UID FETCH 31 (UID PROPS 3 1024 ())"}},
        {"properties",
         [](CImapStub& s) { return s.FetchProps(Message(31), false, true); },
         {"UID FETCH 31 (UID PROPS 0 32768 ())"}},
        {"uid only",
         [](CImapStub& s) { return s.FetchProps(Message(31), false, false); },
         {"UID FETCH 31 (UID)"}},
        {"body part",
         [](CImapStub& s) { return s.FetchBodyPart(Message(31), "1.2"); },
         {"UID FETCH 31 (UID BODY.PEEK[1.2])"}},
        {"body part mime",
         [](CImapStub& s) { return s.FetchBodyPartMime(Message(31), "1.2"); },
         {"UID FETCH 31 (UID BODY.PEEK[1.2.MIME])"}},
        {"body part too long",
         [](CImapStub& s) { return s.FetchBodyPart(Message(31), std::string(4070, '1')); },
         {},
         E_INVALIDARG},
        {"body part with a bracket",
         [](CImapStub& s) { return s.FetchBodyPart(Message(31), "1] BODY[2"); },
         {},
         E_INVALIDARG},
        {"copy as a move",
         [&](CImapStub& s) { return s.CopyMessages(fiveSixSeven.get(), Folder(1, 2), nullptr, true); },
         {"UID VYNCOPY 5,6,7 (1 2 1)"},
         S_OK,
         true},
        {"copy in the list's order",
         [&](CImapStub& s) { return s.CopyMessages(mixed.get(), Folder(1, 2), nullptr, false); },
         {"UID VYNCOPY 9,3,4,5,12,4,8 (1 2 0)"},
         S_OK,
         true},
        {"copy all",
         [](CImapStub& s) { return s.CopyMessages(nullptr, Folder(1, 2), nullptr, false); },
         {"UID VYNCOPY 1:* (1 2 0)"},
         S_OK,
         true},
        {"copy of none",
         [&](CImapStub& s) { return s.CopyMessages(none.get(), Folder(1, 2), nullptr, false); },
         {}},
        {"flags added",
         [&](CImapStub& s) { return s.StoreFlags(twelveFifteen.get(), true, 0x05); },
         {"UID STORE 12,15 +FLAGS.SILENT (\\Seen \\Flagged)"},
         S_OK,
         true},
        {"flags of a set with runs",
         [&](CImapStub& s) { return s.StoreFlags(mixed.get(), true, 1); },
         {"UID STORE 3:5,8:9,12 +FLAGS.SILENT (\\Seen)"},
         S_OK,
         true},
        {"all eight flags removed from all",
         [](CImapStub& s) { return s.StoreFlags(nullptr, false, 0xFF); },
         {"UID STORE 1:* -FLAGS.SILENT (\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent $Completed "
          "$Forwarded)"},
         S_OK,
         true},
        {"flags of none", [&](CImapStub& s) { return s.StoreFlags(none.get(), true, 1); }, {}},
        {"expunge",
         [&](CImapStub& s) { return s.Expunge(twelveFifteen.get()); },
         {"UID EXPUNGE 12,15"},
         S_OK,
         true},
        {"expunge of a set with runs",
         [&](CImapStub& s) { return s.Expunge(mixed.get()); },
         {"UID EXPUNGE 3:5,8:9,12"},
         S_OK,
         true},
        {"expunge all", [](CImapStub& s) { return s.Expunge(nullptr); }, {"UID EXPUNGE 1:*"}, S_OK, true},
        {"expunge none", [&](CImapStub& s) { return s.Expunge(none.get()); }, {}},
        {"300 UIDs in one line",
         [&](CImapStub& s) { return s.FetchMessages(manyUids, false, false); },
         {"UID FETCH " + Joined(many) + " (UID " + kMiddle +
          " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"}},
        {"300 UIDs expunged in one line",
         [&](CImapStub& s) { return s.Expunge(manyEntries.get()); },
         {"UID EXPUNGE " + Joined(many)},
         S_OK,
         true},
    };
    ProfileContext context;
    testing::RunCommandCases(&context, cases);
}

// Entry ids are checked before anything else happens: the stub has no context and no connection,
// and the result is still the argument error rather than a network one.
TEST(MessageCommandsTest, ShortEntryIdentifiersAreRefused) {
    EntryList list({1, 2});
    // The second of two entries is the short one, so a check of the first alone would not be
    // enough to refuse the list.
    list.entry(1).cb = 31;
    CImapStub stub(nullptr);
    EXPECT_EQ(stub.StoreFlags(list.get(), true, 1), E_INVALIDARG);
    EXPECT_EQ(stub.Expunge(list.get()), E_INVALIDARG);
    EXPECT_EQ(stub.CopyMessages(list.get(), Folder(1, 2), nullptr, false), E_INVALIDARG);
}

// One scripted reply and the result the call has to give. The scripted server puts the tag of the
// command it has just read in place of ${tag}.
struct ReplyCase {
    const char* name;
    std::string reply;
    HRESULT expected;
};

// The script is the exact order of commands the server accepts, so the calls further down have to
// be made in the order in which the loops write it.
TEST(MessageCommandsTest, SaveAndCopyRepliesAreMapped) {
    // For a save the go-ahead counts as success: SaveMessage returns once the server is ready for
    // the message, and the message bytes are the caller's to send. None are sent here.
    const std::vector<ReplyCase> saves = {
        {"continuation", "+ go ahead\r\n", S_OK},
        {"refused", "${tag} NO over quota\r\n", E_ACCESSDENIED},
        {"bad", "${tag} BAD syntax\r\n", E_INVALIDARG},
    };
    // A copy needs more than an OK. The completion has to name the new UIDs, as in 40:41, which is
    // spread out to 40 and 41; an OK without a set is reported as a failed copy, just like a
    // refusal.
    const std::vector<ReplyCase> copies = {
        {"copied", "${tag} OK VYNCOPY 17 40:41 copied\r\n", S_OK},
        {"collision", "${tag} NO [COLLISION] exists\r\n", SORVAN_E_FAILED_VYNCOPY},
        {"refused", "${tag} NO no\r\n", SORVAN_E_FAILED_VYNCOPY},
        {"no set", "${tag} OK done\r\n", SORVAN_E_FAILED_VYNCOPY},
    };
    Script script;
    for (const ReplyCase& c : saves) {
        script.Cmd("VYNSAVE (7 44 1) (\\Seen \\Draft \\Flagged) \"01-Jan-2026 10:00:00 +0100\" 31 {120}")
            .Send(c.reply);
    }
    // With no flags and no date both parts are left out of the line, with no empty parentheses in
    // their place. The 0 is the UID to replace, here none.
    script.Cmd("VYNSAVE (7 44 0) 0 {5}").Line("+ go");
    for (const ReplyCase& c : copies) {
        script.Cmd("UID VYNCOPY 5 (1 2 0)").Send(c.reply);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    // The stub has no profile context, so it connects without a log-on and the scripted commands
    // are the first the server reads.
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const ReplyCase& c : saves) {
        SCOPED_TRACE(c.name);
        // 0x15 is 1 + 4 + 16, seen, flagged and draft. The expected line names \Draft before
        // \Flagged, so the order in VYNSAVE is not that of the bits. The true in the folder id
        // becomes the 1 in (7 44 1).
        EXPECT_EQ(stub.SaveMessage(Folder(7, 44, true), 31, 120, 0x15, "01-Jan-2026 10:00:00 +0100"),
                  c.expected);
    }
    EXPECT_EQ(stub.SaveMessage(Folder(7, 44), 0, 5, 0, nullptr), S_OK);
    // A date that would end the line is refused before anything is sent.
    EXPECT_EQ(stub.SaveMessage(Folder(7, 44), 0, 5, 0, "x\r\nA1 LOGOUT"), E_INVALIDARG);
    const EntryList five({5});
    for (const ReplyCase& c : copies) {
        SCOPED_TRACE(c.name);
        // New for each case, because a copy adds to the array and would otherwise bring along the
        // UIDs of the case before.
        UidArray uids;
        EXPECT_EQ(stub.CopyMessages(five.get(), Folder(1, 2), &uids, false), c.expected);
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{40, 41}));
        }
    }
    // The script ends by waiting for the client to close, so the connection has to go before Wait
    // is called. Text sent by a call that should have refused its argument would also show up
    // here, as a command the script does not know.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Covers how replies become UID lists and how long a search may be. The stub passes the given text
// on as it is, lower case included.
TEST(MessageCommandsTest, SearchAndSortGoInOnePiece) {
    Script script;
    script.Cmd("UID SEARCH ALL").Line("* SEARCH 3 5").Line("${tag} OK done");
    script.Cmd("uid search UNSEEN").Line("* SEARCH 5").Line("${tag} OK done");
    script.Cmd("UID SORT (ARRIVAL) UTF-8 ALL").Line("* SORT 9 4").Line("${tag} OK done");
    script.Cmd("UID SEARCH ALL").Line("${tag} NO no");
    // The longest criteria that still fit: 14 bytes go to " UID SEARCH " with its two outer spaces
    // and to CR LF, and one more byte is kept free because the text has to stay below the limit.
    const std::string longest(CImapStub::kSearchTextLimit - 1 - 14, 'A');
    script.Cmd("UID SEARCH " + longest).Line("* SEARCH").Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    UidArray uids;
    EXPECT_EQ(stub.SearchAll(&uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{3, 5}));
    CommandBuffer command;
    command.Init();
    command.Append(" uid search UNSEEN\r\n");
    // A search replaces what the array held: 3 and 5 are gone and 5 is left. Copies, in contrast,
    // append.
    EXPECT_EQ(stub.Search(command, &uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{5}));
    // Init empties the buffer; without it the next command would be added to the end of the last
    // one.
    command.Init();
    command.Append(" UID SORT (ARRIVAL) UTF-8 ALL\r\n");
    EXPECT_EQ(stub.SearchOrSort(command, &uids), S_OK);
    // The UIDs stay in the order the server sent, 9 before 4, since that order is the result of a
    // sort.
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{9, 4}));
    // The fourth scripted search is answered with NO, which is given back as the search's own
    // error code.
    EXPECT_EQ(stub.SearchAll(&uids), SORVAN_E_FAILED_VYNSORTSEARCH);
    // 16,375 bytes of text go; 16,376 do not, and nothing is sent.
    command.Init();
    command.Append(" UID SEARCH ").Append(longest.c_str()).Append("\r\n");
    // Checks the sum behind `longest`. If the words of the command change, it fails here and not
    // as a puzzling result in the two calls below.
    ASSERT_EQ(command.Length(), CImapStub::kSearchTextLimit - 1);
    EXPECT_EQ(stub.SearchOrSort(command, &uids), S_OK);
    command.Init();
    // The same text with one more A, so the length is exactly the limit. The script has no command
    // for it, and sending it would fail the test in Wait.
    command.Append(" UID SEARCH A").Append(longest.c_str()).Append("\r\n");
    EXPECT_EQ(stub.SearchOrSort(command, &uids), MAPI_E_STRING_TOO_LONG);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The Message-ID look-up: an identifier of plain characters goes quoted; one with a quote, a
// backslash, CR LF, NUL or 8-bit bytes goes as a literal of exactly its bytes, so none of them can
// end the command or start another; an empty one (which every message would match) and one too
// long for the command are refused before anything is sent.
TEST(MessageCommandsTest, MessageIdSearchCarriesAnyIdentifierAsOneArgument) {
    // What one identifier has to look like on the wire. The number in a literal's braces counts
    // the identifier's bytes alone; the CR LF that ends the command follows them uncounted.
    struct Case {
        const char* name;
        std::string id;
        std::string line;     // the command line after the tag
        std::string literal;  // the bytes after the line, CR LF included; empty for none
    };
    // 3014 plain characters: length by itself does not turn a quoted string into a literal.
    const std::string longId = "<" + std::string(3000, 'x') + "@example.com>";
    // The counts are in bytes: the identifier with OR ALL behind it has 7 + 7 = 14, and the
    // accented letter takes two of the 19. The one with a NUL is built with an explicit length,
    // because a string made from the bare pointer would stop at the NUL.
    const std::vector<Case> cases = {
        {"plain", "<1734.42@example.com>", "UID SEARCH HEADER Message-ID \"<1734.42@example.com>\"", ""},
        {"quote", "<a\"b@c> OR ALL", "UID SEARCH HEADER Message-ID {14+}", "<a\"b@c> OR ALL\r\n"},
        {"backslash", "<a\\b@c>", "UID SEARCH HEADER Message-ID {7+}", "<a\\b@c>\r\n"},
        {"line break", "<x@y>\r\nA2 LOGOUT", "UID SEARCH HEADER Message-ID {16+}", "<x@y>\r\nA2 LOGOUT\r\n"},
        {"nul", std::string("<a\0b@c>", 7), "UID SEARCH HEADER Message-ID {7+}",
         std::string("<a\0b@c>\r\n", 9)},
        {"8-bit", "<caf\xc3\xa9@example.com>", "UID SEARCH HEADER Message-ID {19+}",
         "<caf\xc3\xa9@example.com>\r\n"},
        {"long", longId, "UID SEARCH HEADER Message-ID \"" + longId + "\"", ""},
    };
    Script script;
    for (const Case& c : cases) {
        script.Cmd(c.line);
        // Compared as raw bytes and not as lines, since a literal may itself hold line breaks or a
        // NUL.
        if (!c.literal.empty()) {
            script.ExpectBytes(c.literal);
        }
        script.Line("* SEARCH 4 9").Line("${tag} OK done");
    }
    // A reply that names no UID is a success with an empty array, not an error.
    script.Cmd("UID SEARCH HEADER Message-ID \"<none@x>\"").Line("* SEARCH").Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UidArray uids;
        EXPECT_EQ(stub.SearchMessageId(c.id, &uids), S_OK);
        EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{4, 9}));
    }
    UidArray none;
    EXPECT_EQ(stub.SearchMessageId("<none@x>", &none), S_OK);
    EXPECT_TRUE(none.Empty());
    // The rest of the calls are refused before sending, which the script confirms by having
    // nothing for them.
    EXPECT_EQ(stub.SearchMessageId("", &none), E_INVALIDARG);
    EXPECT_EQ(stub.SearchMessageId("<x@y>", nullptr), E_INVALIDARG);
    EXPECT_EQ(stub.SearchMessageId(std::string(CImapStub::kSearchTextLimit, 'x'), &none),
              MAPI_E_STRING_TOO_LONG);
    // Short enough by itself, too long with the words around it.
    EXPECT_EQ(stub.SearchMessageId(std::string(CImapStub::kSearchTextLimit - 20, 'x'), &none),
              MAPI_E_STRING_TOO_LONG);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The first entry of `lines` is the command line; the ones after it are the literal's lines, which
// the server has to receive with no reply in between.
struct RetryCase {
    const char* name;
    std::function<HRESULT(CImapStub&)> call;
    std::vector<std::string> lines;  // as in CommandCase
    std::string reply;
    HRESULT expected;
};

// A connection lost before a command of several lines (a long UID set, literals, a search): the
// command goes out again whole, with its tag, once, after the reconnect; never a piece of it as
// a command of its own.
TEST(MessageCommandsTest, CommandsOfSeveralPartsGoWholeAfterAReconnect) {
    // Apart, so that the set stays 300 numbers long.
    std::vector<std::uint32_t> many;
    // Steps of 2, from 20000 to 20598. With steps of 1 the flag change would send the single range
    // 20000:20299, and the command would be short.
    for (std::uint32_t k = 0; k < 300; ++k) {
        many.push_back(20000 + 2 * k);
    }
    const EntryList manyEntries(many);
    // Each kind of command that is put together from parts appears once. In the account case the 4
    // bytes are a, CR, LF and b, so the server reads them as two lines. The filter's expected
    // result is S_FALSE, a success code that differs from S_OK, so results are compared exactly.
    const std::vector<RetryCase> cases = {
        {"300 UIDs",
         [&](CImapStub& s) { return s.StoreFlags(manyEntries.get(), true, 1); },
         {"UID STORE " + Joined(many) + " +FLAGS.SILENT (\\Seen)"},
         "${tag} OK done\r\n",
         S_OK},
        {"search",
         [](CImapStub& s) {
             CommandBuffer command;
             command.Init();
             command.Append(" UID SEARCH TEXT hello\r\n");
             UidArray uids;
             const HRESULT result = s.Search(command, &uids);
             // The table compares only an HRESULT, so wrong UIDs are turned into an error here. A
             // failed search keeps its own code.
             return SUCCEEDED(result) && uids.Stored() != std::vector<std::uint32_t>{1} ? E_UNEXPECTED
                                                                                        : result;
         },
         {"UID SEARCH TEXT hello"},
         "* SEARCH 1\r\n${tag} OK done\r\n",
         S_OK},
        {"account information",
         [](CImapStub& s) { return s.SetAccountInfo("a\r\nb"); },
         {"VYNSETACCOUNTINFO {4+}", "a", "b"},
         "${tag} OK done\r\n",
         S_OK},
        {"filter",
         [](CImapStub& s) { return s.RunFilter(u"Inbox", 3, nullptr); },
         {"VYNRUNFILTER 3 {5+}", "Inbox"},
         "${tag} OK done\r\n",
         S_FALSE},
        {"rules", [](CImapStub& s) { return s.SetRules(5); }, {"VYNSETRULES {5}"}, "+ go\r\n", S_OK},
        {"stored message",
         [](CImapStub& s) { return s.SaveMessage(Folder(7, 44), 0, 5, 0, nullptr); },
         {"VYNSAVE (7 44 0) 0 {5}"},
         "+ go\r\n",
         S_OK},
        {"folder",
         [](CImapStub& s) { return s.CreateFolder(Folder(7, 44), "P", 1, nullptr); },
         {"VYNCREATE (7 44) () {1+}", "P"},
         "${tag} OK [5] created\r\n",
         S_OK},
    };
    SetFirstLogonFlag(true);
    testing::RecordingAddin addin;
    testing::RecordingNotifier notifier;
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection ends after NOOP without an answer, and the second has to go through
        // the whole log-on before the command under test.
        Script script =
            testing::LoginLogonSteps().Cmd("NOOP").Close().NextConnection().Then(testing::LoginLogonSteps());
        // The tag is fixed in the script, so the command has to arrive with its tag in front and
        // not as bare text.
        script.Cmd(c.lines[0]).WithTag("A000001");
        for (std::size_t k = 1; k < c.lines.size(); ++k) {
            // Each further part has to follow directly; the reply is scripted after the last one.
            script.Expect(c.lines[k]);
        }
        script.Send(c.reply);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(script.ExpectClose()));
        ProfileContext context;
        context.SetConnectionSettings(testing::SessionSettings(&context, server.Port()));
        CImapStub stub(&context);
        ASSERT_EQ(stub.Relogon(), S_OK);
        // NOOP is there to lose the connection at a known point. Its reply fails, and that leaves
        // the stub disconnected when the command under test starts.
        ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " NOOP\r\n", false), S_OK);
        EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), kConnectionLost);
        // The test does not log on again: the call has to do that itself and still return the
        // result of its own command. If it sent the command twice, the script would find it where
        // it waits for the close.
        EXPECT_EQ(c.call(stub), c.expected);
        stub.Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// One FETCH of many body parts answers the later single fetches from the spool: the server sees
// the prefetch only, and each reply is the message's lines and the completion with the new tag.
TEST(MessageCommandsTest, PrefetchedBodiesAnswerLaterFetches) {
    const std::string first = "* 1 FETCH (UID 12 BODY[1] {5}\r\nhello)\r\n";
    // Literal data that looks like lines, a NUL and a completion of a later tag.
    static constexpr char kSecond[] = "* 2 FETCH (UID 15 BODY[1] {18}\r\nA000003 OK\r\n\0* 3 F)\r\n";
    // Built from the array's size without the closing NUL, as the text has a NUL inside. The
    // literal's 18 bytes are 12 for the line that looks like a completion, 1 for the NUL and 5 for
    // the start of the next line, so a spool cut at line ends would split it.
    const std::string second(kSecond, sizeof kSecond - 1);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("UID FETCH 12,15 (UID BODY.PEEK[1])")
                                 .Send({first, "* 9 EXISTS\r\n", second, "${tag} OK fetched\r\n"})
                                 .Cmd("UID FETCH 16 (UID BODY.PEEK[1])")
                                 .Line("${tag} OK from the server")
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    testing::RecordingProfiler profiler;
    // Installed before the prefetch, so the counts below include it.
    testing::ScopedProfiler installed(&profiler);
    EXPECT_EQ(stub.FetchBodies(MakeUids({12, 15}), "1"), S_OK);
    EXPECT_EQ(profiler.Count(kProfileFetchBodies), 1);
    // Taken after the prefetch. The two fetches answered from the spool must leave this number as
    // it is.
    const int writes = profiler.Count(kProfileNetworkWrite);
    std::string reply;
    // Asked for in the opposite order to the one in which they arrived, so the spool has to be
    // found by UID and not read from the front.
    ASSERT_EQ(stub.FetchBodyPart(Message(15), "1"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(&reply, 1 << 20), S_OK);
    // The completion keeps the text the server gave the prefetch, "OK fetched", but carries the
    // tag of this later fetch, as a caller waits for its own tag.
    EXPECT_EQ(reply, second + stub.Tag() + " OK fetched\r\n");
    ASSERT_EQ(stub.FetchBodyPart(Message(12), "1"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(&reply, 1 << 20), S_OK);
    // The untagged line between the two messages belongs to the first.
    EXPECT_EQ(reply, first + "* 9 EXISTS\r\n" + stub.Tag() + " OK fetched\r\n");
    // Both answered from the spool: nothing went to the network.
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), writes);
    // One replay for each of the two messages.
    EXPECT_EQ(profiler.Count(kProfileReplayStart), 2);
    // UID 16 was not in the prefetch, so it goes to the server, and the script has its second
    // command for it.
    ASSERT_EQ(stub.FetchBodyPart(Message(16), "1"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(&reply, 1 << 20), S_OK);
    EXPECT_EQ(reply, std::string(stub.Tag()) + " OK from the server\r\n");
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply that cannot be spooled, or a connection lost on the way: 0x800704CD, nothing registered,
// the session disconnected; a refusal is returned as it came.
TEST(MessageCommandsTest, PrefetchThatFailsRegistersNothing) {
    // The large numbers are chosen for what a cut to 32 bits would make of them. 4294967308 is
    // 2^32 + 12 and would pass for UID 12, the very one asked for; 4294967296 would become a
    // literal of 0 bytes. 3000000000 fits in 32 unsigned bits but is above 2147483647, the largest
    // signed value.
    const std::vector<ReplyCase> cases = {
        {"lost inside a literal", "* 1 FETCH (UID 12 BODY[1] {50}\r\nhel", CImapStub::kPrefetchAborted},
        {"lost before the completion", "* 1 FETCH (UID 12 BODY[1] {5}\r\nhello)\r\n",
         CImapStub::kPrefetchAborted},
        {"literal past 32 bits", "* 1 FETCH (UID 12 BODY[1] {4294967296}\r\nhello)\r\n${tag} OK\r\n",
         CImapStub::kPrefetchAborted},
        {"literal past the spool", "* 1 FETCH (UID 12 BODY[1] {3000000000}\r\nhello)\r\n${tag} OK\r\n",
         CImapStub::kPrefetchAborted},
        {"UID past 32 bits", "* 1 FETCH (UID 4294967308 BODY[1] {5}\r\nhello)\r\n${tag} OK\r\n",
         CImapStub::kPrefetchAborted},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // The server closes here instead of waiting for the client, which is what cuts the first
        // two replies short.
        ASSERT_TRUE(server.Start(Script().Cmd("UID FETCH 12 (UID BODY.PEEK[1])").Send(c.reply).Close()));
        CImapStub stub(nullptr);
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        EXPECT_EQ(stub.FetchBodies(MakeUids({12}), "1"), c.expected);
        // After an incomplete or unreadable reply it is not known where the next one starts, so
        // the connection cannot be used again.
        EXPECT_FALSE(stub.IsConnected());
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
    // The refusal is a case of its own: the reply is complete, so the session goes on and a second
    // command on the same connection is expected.
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("UID FETCH 12 (UID BODY.PEEK[1])")
                                 .Send("* 1 FETCH (UID 12 BODY[1] {5}\r\nhello)\r\n${tag} NO no\r\n")
                                 .Cmd("UID FETCH 12 (UID BODY.PEEK[1])")
                                 .Line("${tag} OK asked again")
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    // The body of UID 12 arrived before the NO, but the completion decides.
    EXPECT_EQ(stub.FetchBodies(MakeUids({12}), "1"), E_FAIL);
    // Had that body been kept, this fetch would be answered without the server, and the second
    // scripted command would be missing in Wait.
    ASSERT_EQ(stub.FetchBodyPart(Message(12), "1"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    // An empty set succeeds without a command, and a part name with a bracket or a line break is
    // refused; the script expects neither on the wire.
    EXPECT_EQ(stub.FetchBodies(MakeUids({}), "1"), S_OK);
    EXPECT_EQ(stub.FetchBodies(MakeUids({1}), "1]\r\n"), E_INVALIDARG);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
