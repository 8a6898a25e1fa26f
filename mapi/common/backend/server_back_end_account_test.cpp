// The server back end's rights, shares, rules, free/busy and account operations against the
// scripted server: their command texts, the readers of the replies the back end checks itself
// (each reply read whole and again dripped a byte at a time) and the user information kept for
// five minutes (the free/busy pair kept together is in server_back_end_threads_test).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/win32/error.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using ::mapi::test::MemoryStreamOf;
using testing::Exchange;
using testing::OwnFolder;
using testing::Script;
using testing::ScriptedServer;

// The result a call gives when the server closes the connection in the middle of its reply; the
// user information test expects it for a line cut off inside a quoted name.
constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

// Tests on this fixture write the server's script themselves, so one script can span several
// calls, a lost connection or a second logon. Tests on ReaderTest hand a table of single replies
// to Run instead.
class AccountTest : public testing::ServerBackEndSuite {};
using ReaderTest = testing::ReaderSuite;
using testing::Reader;
using testing::ReaderCase;

// One command of a golden table: the call, what the server must receive after the tag (the
// command line, then further lines), its answer (the lines before the completion, and the
// completion), and the result. No lines: nothing may be sent.
struct CommandCase {
    // Goes into the failure trace. All cases of a table share one connection, so without it a
    // failed result would not tell which row it came from.
    const char* name;
    // Gets the one back end shared by the whole table, so state left by an earlier row is still
    // there for the next.
    std::function<HRESULT(CServerBackEnd*)> call;
    // The first element is matched as a tagged command, each later one as a bare line; a later one
    // is how the content of a literal such as {6+} is expected.
    std::vector<std::string> lines;
    std::vector<std::string> untagged = {};
    // Sent behind the command's own tag. It is not used when lines is empty, which is why those
    // rows leave it blank.
    std::string completion = "OK done";
    HRESULT expected = S_OK;
};

// The server's script and the calls are both made from one table, in the same order over one
// connection. A row may therefore be added anywhere, but its command text must be exact: a wrong
// one also puts the server out of step for the rows after it.
TEST_F(AccountTest, CommandsGoOutWholeWithUserTextsQuoted) {
    std::vector<std::u16string> shares;
    // Starts at 7, a value the reply YES cannot give, so the 1 checked below must have been
    // written by the call.
    ULONG setting = 7;
    ULONG numbers[4] = {};
    FilterProgress progress;
    // Arguments show up in three forms: bare when plain (bob), quoted when they hold a blank ("bob
    // x"), and as a literal when they hold quotes themselves: lrs "" is six bytes, hence {6+}. The
    // plus sign means the client does not wait for a go-ahead, so the script expects the content
    // at once. Rows with no lines are refused before sending, among them an identifier of 1024
    // characters and a text whose line break would end the command early and begin another.
    const std::vector<CommandCase> cases = {
        {"unsubscribe", [](CServerBackEnd* b) { return b->Unsubscribe(OwnFolder(21)); }, {"VYNUNSUBSCRIBE (13 21)"}},
        {"subscribe, folder in modified UTF-7",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob", u"Shared/Caf\u00e9"); },
         {"VYNSUBSCRIBE bob Shared/Caf&AOk-"}},
        {"subscribe of an unknown user",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob x", u"Inbox"); },
         {"VYNSUBSCRIBE \"bob x\" Inbox"},
         {},
         "NO Invalid user",
         SORVAN_E_SUBSCRIBE_INVALID_USER},
        {"subscribe of an unknown share",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob", u"Gone"); },
         {"VYNSUBSCRIBE bob Gone"},
         {},
         "NO Invalid share",
         SORVAN_E_SUBSCRIBE_INVALID_SHARE},
        // After a subscription the completion is read in the normal way again.
        {"unsubscribe refused after a subscription",
         [](CServerBackEnd* b) { return b->Unsubscribe(OwnFolder(22)); },
         {"VYNUNSUBSCRIBE (13 22)"},
         {},
         "NO Invalid user",
         E_FAIL},
        // "j?rg" could be another account: nothing is sent.
        {"subscribe of a user outside US-ASCII",
         [](CServerBackEnd* b) { return b->Subscribe(u"j\u00f6rg", u"Inbox"); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
        {"delete an entry", [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), u"bob smith"); },
         {"VYNDELETEACL (13 21) \"bob smith\""}},
        {"delete an entry of a denied folder",
         [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), u"bob"); },
         {"VYNDELETEACL (13 21) bob"},
         {"* NO ACL denied"},
         "NO denied",
         E_ACCESSDENIED},
        {"set an entry", [](CServerBackEnd* b) { return b->SetAcl(OwnFolder(21), 1, u"bob", u"lrs \"\""); },
         {"VYNSETACL (13 21) (\\Recursive) bob {6+}", "lrs \"\""}},
        {"set the flag only", [](CServerBackEnd* b) { return b->SetAcl(OwnFolder(21), 0, nullptr, u"lr"); },
         {"VYNSETACL (13 21) ()"}},
        {"identifier too long",
         [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), std::u16string(1024, u'a').c_str()); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {"the entry of one identifier",
         [](CServerBackEnd* b) {
             // Starts nonzero because FLAGS () has to be reported as 0; a call that left the
             // output alone would show 7.
             ULONG recursive = 7;
             AclMap acl;
             const HRESULT result = b->GetAcl(OwnFolder(21), &recursive, u"bob", &acl);
             EXPECT_EQ(recursive, 0u);
             // The rights are all that follows the identifier and its blank, taken as raw text, so
             // the pair of quotes stays in the value.
             EXPECT_EQ(acl, (AclMap{{"bob", "lr \"\""}}));
             return result;
         },
         {"VYNGETACL (13 21) bob"},
         {"* VYNGETACL FLAGS ()", "* VYNGETACL bob lr \"\""}},
        {"address-book folders",
         [](CServerBackEnd* b) { return b->SetABContainers({{5, 12}, {5, 40}}); },
         {"VYNSETABCONTAINERS (5_12 5_40)"}},
        {"publish free/busy", [](CServerBackEnd* b) { return b->SetPublicFreeBusy(1); }, {"VYNSETPUBLICFBS YES"}},
        {"read the free/busy setting",
         [&](CServerBackEnd* b) {
             const HRESULT result = b->GetPublicFreeBusy(&setting);
             EXPECT_EQ(setting, 1u);
             return result;
         },
         {"VYNGETPUBLICFBS"},
         {"* VYNGETPUBLICFBS YES"}},
        {"password", [](CServerBackEnd* b) { return b->SetPassword(u"old", u"new pw"); },
         {"VYNSETPASSWD old \"new pw\""}},
        {"quota of the default root",
         [&](CServerBackEnd* b) {
             // The outputs come in the order of the reply: storage used and its limit, then
             // messages used and their limit. The empty root name must still go out, as a pair of
             // quotes.
             const HRESULT result = b->GetQuota("", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
             EXPECT_EQ(std::vector<ULONG>(numbers, numbers + 4), (std::vector<ULONG>{10, 1000, 1, 50}));
             return result;
         },
         {"GETQUOTA \"\""},
         {"* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 50)"}},
        {"filter run",
         [&](CServerBackEnd* b) {
             // The progress is read from key:value items in the reply, the last of which holds a
             // literal, so the reader has to get past {5}Inbox to find the closing bracket.
             const HRESULT result = b->RunFilter(u"Inbox", 3, &progress);
             EXPECT_EQ(progress.total, 10u);
             return result;
         },
         {"VYNRUNFILTER 3 {5+}", "Inbox"},
         {"* VYNRUNFILTER(status:done count:4 total:10 moveCount:2 discardCount:1 folder:{5}Inbox)"}},
        {"free/busy request of a text with a line break",
         [](CServerBackEnd* b) { return b->ReadFreeBusy(1, 2, "a@x\r\nA1 LOGOUT"); },
         {},
         {},
         "",
         E_INVALIDARG},
        {"shares of a user outside US-ASCII",
         [&](CServerBackEnd* b) { return b->ListShares(u"\u00e9", &shares); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
    };
    // Opening the back end already talks to the server, so the steps for that come before those of
    // the table.
    Script steps = testing::ConstructionSteps({});
    for (const CommandCase& c : cases) {
        // A row that must send nothing adds no step. If its call did send a command, the server
        // would receive it where the next row's command or the logout is due, and the script would
        // fail.
        if (c.lines.empty()) {
            continue;
        }
        steps.Cmd(c.lines[0]);
        // Starts at 1 because the first line was already matched together with the tag.
        for (std::size_t k = 1; k < c.lines.size(); ++k) {
            steps.Expect(c.lines[k]);
        }
        for (const std::string& line : c.untagged) {
            steps.Line(line);
        }
        steps.Line("${tag} " + c.completion);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // Must run in table order, since the script holds the steps in that order. A wrong result is
    // recorded without stopping the loop, so the remaining steps still get their calls.
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(backEnd), c.expected);
    }
    Close(backEnd);
    // The results alone do not prove what was sent; a wrong, extra or absent command shows only in
    // the server's own verdict.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Each row gives the raw reply, the result and a text of the outputs. The flags line has to come
// first and only once, and a single bad line refuses the whole list.
TEST_F(ReaderTest, AccessListsAreReadWholeAndMalformedOnesRefused) {
    const Reader reader{"VYNGETACL (13 21)", [](CServerBackEnd* b, std::string* outputs) {
                            ULONG recursive = 7;
                            // Both outputs start with values that no row's reply yields. As long
                            // as they are unchanged the output text stays empty, so a failing row
                            // with an empty text proves that nothing was handed over, even where a
                            // valid flags line came before the fault.
                            AclMap acl{{"old", "x"}};
                            // With a null identifier the command ends after the folder and the
                            // whole list is asked for.
                            const HRESULT result = b->GetAcl(OwnFolder(21), &recursive, nullptr, &acl);
                            // A reply without any list still succeeds and resets both outputs, so
                            // it prints "recursive 0" and not the empty text of an untouched
                            // output.
                            if (recursive != 7 || acl != AclMap{{"old", "x"}}) {
                                *outputs = "recursive " + std::to_string(recursive);
                                // Entries print in the map's order, not that of arrival: "bob
                                // smith" is received first but printed after "anyon". Its second
                                // line replaces the first, so l "" becomes lr "".
                                for (const auto& [identifier, rights] : acl) {
                                    *outputs += "; " + identifier + "=" + rights;
                                }
                            }
                            return result;
                        }};
    // In the skipped line the literal {9} covers "* VYNGETA", so it ends inside a word and "C L"
    // is still the rest of that same line. A reader that looked for line breaks and did not count
    // the literal would take its content for a line of its own.
    const std::vector<ReaderCase> cases = {
        {"recursive, two entries",
         "* VYNGETACL FLAGS (\\Recursive)\r\n* VYNGETACL bob lr \"\"\r\n* VYNGETACL caf&AOk- lrswi x\r\n"
         "${tag} OK VYNGETACL done\r\n",
         S_OK, "recursive 1; bob=lr \"\"; caf\xC3\xA9=lrswi x"},
        {"quoted and literal identifiers, a repeated one replaced",
         "* VYNGETACL FLAGS ()\r\n* VYNGETACL \"bob smith\" l \"\"\r\n* VYNGETACL {5}\r\nanyon lr \"\"\r\n"
         "* VYNGETACL \"bob smith\" lr \"\"\r\n${tag} OK done\r\n",
         S_OK, "recursive 0; anyon=lr \"\"; bob smith=lr \"\""},
        {"no list at all", "${tag} OK VYNGETACL done\r\n", S_OK, "recursive 0"},
        {"other untagged lines skipped, literals and all",
         "* 3 EXISTS\r\n* VYNGETACL FLAGS ()\r\n* X {9}\r\n* VYNGETAC L\r\n* VYNGETACL bob l\r\n${tag} OK done\r\n",
         S_OK, "recursive 0; bob=l"},
        {"an entry before the flags", "* VYNGETACL bob lr\r\n* VYNGETACL FLAGS ()\r\n${tag} OK done\r\n",
         SORVAN_E_FAILED_VYNGETACL, ""},
        {"two flag lines", "* VYNGETACL FLAGS ()\r\n* VYNGETACL FLAGS ()\r\n${tag} OK done\r\n",
         SORVAN_E_FAILED_VYNGETACL, ""},
        {"unknown flag", "* VYNGETACL FLAGS (\\Other)\r\n${tag} OK done\r\n", SORVAN_E_FAILED_VYNGETACL, ""},
        {"an entry without rights", "* VYNGETACL FLAGS ()\r\n* VYNGETACL bob\r\n${tag} OK done\r\n",
         SORVAN_E_FAILED_VYNGETACL, ""},
        {"an identifier that does not decode",
         "* VYNGETACL FLAGS ()\r\n* VYNGETACL b\xE9 lr\r\n${tag} OK done\r\n", SORVAN_E_FAILED_VYNGETACL, ""},
        {"a stray line", "* VYNGETACL FLAGS ()\r\n+ more\r\n${tag} OK done\r\n", SORVAN_E_FAILED_VYNGETACL, ""},
        {"refused", "* VYNGETACL FLAGS ()\r\n${tag} NO no such user\r\n", SORVAN_E_FAILED_VYNGETACL, ""},
        {"denied", "* NO ACL denied\r\n${tag} NO denied\r\n", E_ACCESSDENIED, ""},
    };
    Run(reader, cases);
}

// A refused access-list change keeps the server's own words for the thread that made it, fit to
// show: controls, separators and direction marks as '?', a broken sequence replaced, a long text
// cut (never inside a surrogate pair). Another thread never sees them, and a change that goes
// through forgets them.
TEST_F(ReaderTest, RefusalsKeepTheServersWordsShownSafely) {
    const Reader reader{"VYNSETACL (13 21) () bob lr", [](CServerBackEnd* b, std::string* outputs) {
                            // Any refused change would do; the rights and the folder stay the same
                            // in all rows, so only the server's answer decides the text.
                            const HRESULT result = b->SetAcl(OwnFolder(21), 0, u"bob", u"lr");
                            *outputs = win32::Utf16ToUtf8(b->LastRefusalText());
                            // Begins with a text, so an empty value afterwards can only come from
                            // the other thread's own call.
                            std::u16string elsewhere = u"unread";
                            // The join comes before the value is read, so the two threads never
                            // touch the string at the same time.
                            std::thread([&] { elsewhere = b->LastRefusalText(); }).join();
                            if (!elsewhere.empty()) {
                                *outputs += " | another thread: " + win32::Utf16ToUtf8(elsewhere);
                            }
                            return result;
                        }};
    // Longer than the limit: 300 letters come back as the first 200 and three dots.
    const std::string longWords(300, 'w');
    // U+1F600 at units 200 and 201: the cut keeps neither half.
    const std::string pairAtTheCut = std::string(199, 'p') + "\xF0\x9F\x98\x80tail";
    const std::vector<ReaderCase> cases = {
        {"refused", "${tag} NO not now\r\n", E_FAIL, "not now"},
        {"a change that goes through forgets", "${tag} OK done\r\n", S_OK, ""},
        {"a malformed command, with a response code", "${tag} BAD [PARSE] no such \"folder\"\r\n",
         E_INVALIDARG, "[PARSE] no such \"folder\""},
        {"denied untagged", "* NO ACL denied\r\n${tag} OK done\r\n", E_ACCESSDENIED, "ACL denied"},
        {"refused without words", "${tag} NO\r\n", E_FAIL, ""},
        {"terminal controls", "${tag} NO a\x1B[2J\tb\x7F\x01" "c\r\n", E_FAIL, "a?[2J?b??c"},
        {"controls beyond ASCII", "${tag} NO x\xC2\x85y\xE2\x80\xAEz\xE2\x80\xA8\xE2\x81\xA6w\r\n", E_FAIL,
         "x?y?z??w"},
        {"a broken sequence", "${tag} NO caf\xE9!\r\n", E_FAIL, "caf\xEF\xBF\xBD!"},
        {"long", "${tag} NO " + longWords + "\r\n", E_FAIL, std::string(200, 'w') + "..."},
        {"a pair at the cut", "${tag} NO " + pairAtTheCut + "\r\n", E_FAIL, std::string(199, 'p') + "..."},
    };
    Run(reader, cases);
}

// The rights letters become bits: lr gives 3, lrswi gives 31, and a alone gives 1024. Where two
// sets are sent, only the first counts, so "lr ka" is 3 and the a of the second set adds nothing.
TEST_F(ReaderTest, OwnRightsAreTheGrantedSet) {
    const Reader reader{"VYNMYRIGHTSACL (13 21)", [](CServerBackEnd* b, std::string* outputs) {
                            // A start value that no row produces. Zero would not do, because an
                            // empty granted set is a valid answer of 0 and has to be told apart
                            // from an output left alone.
                            ULONG rights = 0xDEAD;
                            const HRESULT result = b->MyRightsAcl(OwnFolder(21), &rights);
                            if (rights != 0xDEAD) {
                                *outputs = std::to_string(rights);
                            }
                            return result;
                        }};
    // An empty quoted string is a set with nothing in it and succeeds; a line that ends after the
    // blank has no set at all and fails. A valid line followed by a refusal must not reach the
    // output either.
    const std::vector<ReaderCase> cases = {
        {"letters", "* VYNMYRIGHTSACL lrswi\r\n${tag} OK done\r\n", S_OK, "31"},
        {"a pair: the granted set", "* VYNMYRIGHTSACL lr ka\r\n${tag} OK done\r\n", S_OK, "3"},
        {"nothing granted", "* VYNMYRIGHTSACL \"\"\r\n${tag} OK done\r\n", S_OK, "0"},
        {"after another line", "* OK note\r\n* VYNMYRIGHTSACL a\r\n${tag} OK done\r\n", S_OK, "1024"},
        {"no rights", "* VYNMYRIGHTSACL \r\n${tag} OK done\r\n", SORVAN_E_FAILED_VYNMYRIGHTSACL, ""},
        {"no line", "${tag} OK done\r\n", SORVAN_E_FAILED_VYNMYRIGHTSACL, ""},
        {"refused", "* VYNMYRIGHTSACL lr\r\n${tag} NO no\r\n", SORVAN_E_FAILED_VYNMYRIGHTSACL, ""},
        {"denied", "* NO ACL denied\r\n${tag} NO denied\r\n", E_ACCESSDENIED, ""},
    };
    Run(reader, cases);
}

// Names from several lines are collected into one list, and each is decoded from modified UTF-7,
// so Caf&AOk- arrives with its accented letter. One bad name spoils the whole reply: in the row
// with the stray byte the good name "a" before it is not delivered.
TEST_F(ReaderTest, SharesAreDecodedNames) {
    const Reader reader{"VYNLISTSHARES bob", [](CServerBackEnd* b, std::string* outputs) {
                            std::vector<std::u16string> folders{u"old"};
                            const HRESULT result = b->ListShares(u"bob", &folders);
                            // Prints only when the call changed the list, so names from a reply
                            // that failed later would show up in the text.
                            if (folders != std::vector<std::u16string>{u"old"}) {
                                // The bar after each name keeps a blank inside a name apart from
                                // the end of one: the literal "a b" prints as one name, not two.
                                for (const std::u16string& folder : folders) {
                                    *outputs += ToUtf8(folder) + "|";
                                }
                            }
                            return result;
                        }};
    // Exactly one blank separates names, so a second one makes the reply corrupt. A refusal by the
    // server is a different result, E_FAIL, since the reply itself was well formed.
    const std::vector<ReaderCase> cases = {
        {"three names", "* VYNLISTSHARES INBOX Caf&AOk- \"My Folder\"\r\n${tag} OK done\r\n", S_OK,
         "INBOX|Caf\xC3\xA9|My Folder|"},
        {"a literal name, two lines", "* VYNLISTSHARES {3}\r\na b\r\n* VYNLISTSHARES c\r\n${tag} OK done\r\n",
         S_OK, "a b|c|"},
        {"none", "* VYNLISTSHARES\r\n${tag} OK done\r\n", S_OK, ""},
        {"two blanks", "* VYNLISTSHARES  INBOX\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"a byte of no name", "* VYNLISTSHARES a \xE9\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"refused", "${tag} NO no such user\r\n", E_FAIL, ""},
    };
    Run(reader, cases);
}

// The list is strict: single blanks, complete pairs, a closing bracket and nothing after it.
// Unlike the shares, which may spread over several lines, a second list makes the reply corrupt
// even when both are empty.
TEST_F(ReaderTest, AddressBookFoldersArePairsOrNothing) {
    const Reader reader{"VYNGETABCONTAINERS", [](CServerBackEnd* b, std::string* outputs) {
                            // The pair 9_9 occurs in no reply, so finding it again means the
                            // output was not written.
                            std::vector<std::pair<ULONG, ULONG>> containers{{9, 9}};
                            const HRESULT result = b->GetABContainers(&containers);
                            if (containers != std::vector<std::pair<ULONG, ULONG>>{{9, 9}}) {
                                for (const auto& [owner, folder] : containers) {
                                    *outputs += std::to_string(owner) + "_" + std::to_string(folder) + " ";
                                }
                            }
                            return result;
                        }};
    // The numbers must fit 32 bits: 4294967295 is the largest accepted, and 4294967296 is refused
    // where a careless conversion would wrap it to 0. In the row of the cut pair the good pair
    // 5_12 in front is not delivered.
    const std::vector<ReaderCase> cases = {
        {"two", "* VYNGETABCONTAINERS (5_12 5_40)\r\n${tag} OK done\r\n", S_OK, "5_12 5_40 "},
        {"one", "* VYNGETABCONTAINERS (4294967295_1)\r\n${tag} OK done\r\n", S_OK, "4294967295_1 "},
        {"empty list", "* VYNGETABCONTAINERS ()\r\n${tag} OK done\r\n", S_OK, ""},
        {"no list", "${tag} OK done\r\n", S_OK, ""},
        {"cut pair", "* VYNGETABCONTAINERS (5_12 5_)\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"two blanks", "* VYNGETABCONTAINERS (5_12  5_40)\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"past 32 bits", "* VYNGETABCONTAINERS (5_4294967296)\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"text after the list", "* VYNGETABCONTAINERS (5_12) x\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"unclosed", "* VYNGETABCONTAINERS (5_12\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"two lists", "* VYNGETABCONTAINERS ()\r\n* VYNGETABCONTAINERS ()\r\n${tag} OK done\r\n",
         MAPI_E_CORRUPT_DATA, ""},
        {"refused", "${tag} NO not now\r\n", E_FAIL, ""},
    };
    Run(reader, cases);
}

TEST_F(ReaderTest, RawRepliesAreWholeRepliesOrNothing) {
    const Reader reader{"VYNREADFBS 100 200 a@x", [](CServerBackEnd* b, std::string* outputs) {
                            // The request and the fetch of its reply are two calls, and the second
                            // hands out what the first left in the back end. The lock is held over
                            // both so that no other thread's request can come between them.
                            CBackEnd::ScopedLock pair(b);
                            // Succeeds even when the server answers NO. The refusal is seen only
                            // in the next call, which then returns null, so a caller has to check
                            // both.
                            const HRESULT result = b->ReadFreeBusy(100, 200, "a@x");
                            const std::unique_ptr<StringStream> reply = b->ReadRawResponse();
                            if (reply == nullptr) {
                                *outputs = "null";
                                return result;
                            }
                            // The caller reads from the current position, so the stream has to be
                            // handed over at its beginning.
                            EXPECT_EQ(reply->Position(), 0);
                            // The completion's tag written as <tag>.
                            const std::string text(reply->Text());
                            // The text ends in a line break at size - 2. Searching back from size
                            // - 3 skips that one and finds the break before the completion line.
                            // For "* a\r\nA7 OK\r\n", 12 characters long, the search starts at 9
                            // and finds 3, so the completion starts at 5 and its tag runs up to
                            // the blank at 7.
                            const std::size_t last = text.rfind("\r\n", text.size() - 3);
                            // When the completion is the only line there is no earlier break, and
                            // it starts at 0.
                            const std::size_t start = last == std::string::npos ? 0 : last + 2;
                            *outputs = text.substr(0, start) + "<tag>" + text.substr(text.find(' ', start));
                            return result;
                        }};
    // The middle line looks like a tagged completion. Only by counting the literal's 51 bytes can
    // the reader know that the reply goes on after it.
    const std::string data = "BEGIN:VCALENDAR\r\nA000099 OK inside\r\nEND:VCALENDAR\r\n";
    const std::string withLiteral =
        "* VYNREADFBS a@x {" + std::to_string(data.size()) + "}\r\n" + data + "\r\n";
    // The expected text holds the reply byte for byte, literal header and completion included;
    // only the tag differs from run to run and is written as <tag>.
    const std::vector<ReaderCase> cases = {
        {"a literal holding a completion-like line", withLiteral + "${tag} OK done\r\n", S_OK,
         withLiteral + "<tag> OK done\r\n"},
        {"lines only", "* VYNREADFBS a@x 1 2\r\n* VYNREADFBS b@x 3 4\r\n${tag} OK done\r\n", S_OK,
         "* VYNREADFBS a@x 1 2\r\n* VYNREADFBS b@x 3 4\r\n<tag> OK done\r\n"},
        {"refused", "* VYNREADFBS a@x 1 2\r\n${tag} NO busy\r\n", S_OK, "null"},
    };
    Run(reader, cases);
}

// What a memory IStream holds from its position on.
std::string Rest(IStream* stream) {
    // Reading moves the stream's position, so a second call would return only what is left after
    // the first.
    std::string bytes;
    char piece[256];
    ULONG read = 0;
    // Stops on a count of zero as well as on the result, because a stream at its end may answer
    // S_OK with nothing read.
    while (stream->Read(piece, sizeof piece, &read) == S_OK && read > 0) {
        bytes.append(piece, read);
    }
    return bytes;
}

TEST_F(ReaderTest, RulesComeAsALiteralCopiedIntoTheStream) {
    const std::string rules = "if x\r\nA000099 OK stop\r\n";
    // Ends right after the literal's content, without a line break. Each row adds the rest of the
    // line itself, once with a closing bracket, so what follows the script is seen not to get into
    // it.
    const std::string literal = "* VYNGETRULES {" + std::to_string(rules.size()) + "}\r\n" + rules;
    const Reader reader{"VYNGETRULES", [](CServerBackEnd* b, std::string* outputs) {
                            // The old text is longer than the 23 bytes of the new script, so a
                            // stream that was overwritten but not cut would show the old tail.
                            IStream* script = MemoryStreamOf("old rules, longer than the new ones");
                            ULARGE_INTEGER end{};
                            LARGE_INTEGER far{};
                            // Four bytes in, just past "old ". An untouched stream then reads
                            // "rules, longer than the new ones", which tells it apart both from
                            // one rewound and from one read to its end.
                            far.QuadPart = 4;
                            EXPECT_EQ(script->Seek(far, STREAM_SEEK_SET, &end), S_OK);
                            const HRESULT result = b->GetRules(script);
                            *outputs = Rest(script);
                            // The stream belongs to the test, which may let go of it only after
                            // its content has been read.
                            script->Release();
                            return result;
                        }};
    // The last row shows an order callers must know: the script is copied before the completion is
    // checked, so after a refusal at the end the stream already holds the new rules although the
    // call fails.
    const std::vector<ReaderCase> cases = {
        // The stream is cut to the script and rewound.
        {"a script", literal + ")\r\n${tag} OK done\r\n", S_OK, rules},
        {"after another line", "* OK note\r\n" + literal + "\r\n${tag} OK done\r\n", S_OK, rules},
        // Another line's literal is no script, and what follows it in its line no completion.
        {"another line's literal", "* X {0}\r\n${tag} OK fake\r\n" + literal + "\r\n${tag} OK done\r\n", S_OK, rules},
        {"an empty script", "* VYNGETRULES {0}\r\n\r\n${tag} OK done\r\n", S_OK, ""},
        // Without a script the stream stays where it was.
        {"no script", "${tag} OK none\r\n", S_OK, "rules, longer than the new ones"},
        {"refused", "${tag} NO no rules\r\n", E_FAIL, "rules, longer than the new ones"},
        {"denied", "* NO ACL denied\r\n${tag} NO denied\r\n", E_ACCESSDENIED, "rules, longer than the new ones"},
        {"refused after the script", literal + "\r\n${tag} NO failed\r\n", E_FAIL, rules},
    };
    Run(reader, cases);
}

TEST_F(AccountTest, RulesAreSentAsALiteralAfterTheServersGoAhead) {
    ScriptedServer server;
    // "if true {}" is ten bytes, and {10} has no plus sign, so the content may go out only after
    // the server's "+" line. In the second round NO comes in its place, and the next thing the
    // server accepts is a new command: a content sent anyway would break the script. In the third
    // round the refusal comes after the content.
    ASSERT_TRUE(server.Start(testing::ConstructionSteps({})
                                 .Cmd("VYNSETRULES {10}")
                                 .Line("+ go ahead")
                                 .Expect("if true {}")
                                 .Line("${tag} OK stored")
                                 .Cmd("VYNSETRULES {10}")
                                 .Line("${tag} NO too many rules")
                                 .Cmd("VYNSETRULES {10}")
                                 .Line("+ go ahead")
                                 .Expect("if true {}")
                                 .Line("${tag} NO does not compile")
                                 // A script larger than any literal is cut off: nothing is read.
                                 .Cmd("VYNGETRULES")
                                 .Send("* VYNGETRULES {99999999999}\r\n")
                                 .ExpectClose()));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // One result for each round of the script, in its order: stored, refused before the content,
    // refused after it.
    for (const HRESULT expected : {S_OK, E_FAIL, E_FAIL}) {
        IStream* script = MemoryStreamOf("if true {}");
        EXPECT_EQ(backEnd->SetRules(script), expected);
        script->Release();
    }
    // Refused without a word to the server, whose next step is already the VYNGETRULES command.
    EXPECT_EQ(backEnd->SetRules(nullptr), E_INVALIDARG);
    IStream* script = MemoryStreamOf("old");
    // The announced size does not fit 32 bits. The back end gives up the connection without
    // waiting for content, and the stream keeps its text and position.
    EXPECT_EQ(backEnd->GetRules(script), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(Rest(script), "old");
    script->Release();
    // The connection is already closed, so the script has no logout for this release. The zero
    // shows that this was the last reference.
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The injectable system clock, in seconds.
std::int64_t g_clockSeconds = 0;
// Replaces the clock for one scope. The destructor takes the replacement out again even when an
// ASSERT leaves the test early, so later tests do not run on a frozen time.
class ScopedClock {
public:
    ScopedClock() {
        // Turns Unix seconds into a Windows file time: 11644473600 seconds lie between 1601 and
        // 1970, and a second has 10000000 units of 100 ns. The function reads the global on each
        // call, so a test moves time by assigning to it.
        win32::SetClock([]() -> ULONGLONG { return static_cast<ULONGLONG>(g_clockSeconds + 11644473600LL) * 10000000u; });
    }
    ~ScopedClock() { win32::SetClock(nullptr); }
};

// What is kept shows in the script: it holds one exchange for each time the server may be asked,
// so an answer taken from memory is a call without a step, and a needless question fails the
// script.
TEST_F(AccountTest, UserInformationIsKeptFiveMinutesButNeverALostConnection) {
    const Script self = Exchange("VYNGETUSERINFO", {"* VYNGETUSERINFO (\"Alice\" \"alice@example.com\" \"\")"});
    const Script carol = Exchange("VYNGETUSERINFO carol", {"* VYNGETUSERINFO (\"Carol\" \"c@x\" \"c2@x\")"});
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::ConstructionSteps({})
                                 .Then(self)                                          // at 1000
                                 .Then(self)                                          // at 1301
                                 .Then(Exchange("VYNGETUSERINFO bob", {}, "NO no such user"))  // at 1301
                                 .Cmd("VYNGETUSERINFO carol")                         // lost
                                 .Send("* VYNGETUSERINFO (\"Car")
                                 .Close()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps())
                                 .Then(carol)
                                 .Then(LogoutSteps())));
    // Set up before the back end is opened, so that no time of the real clock can get into what it
    // keeps.
    ScopedClock clock;
    g_clockSeconds = 1000;
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // The name starts as "old" and must come back empty on failure: unlike the list readers above,
    // this call clears its output when it fails.
    const auto ask = [&](const char16_t* user, HRESULT expected, const std::string& expectedName) {
        std::string name = "old";
        std::string address;
        std::string aliases;
        EXPECT_EQ(backEnd->GetUserInfo(&name, &address, &aliases, user), expected);
        EXPECT_EQ(name, expectedName);
    };
    // A null user asks for the account's own data, and the command then carries no name.
    ask(nullptr, S_OK, "Alice");
    g_clockSeconds = 1300;
    ask(nullptr, S_OK, "Alice");  // 300 s old: still kept
    g_clockSeconds = 1301;
    ask(nullptr, S_OK, "Alice");  // 301 s old: asked again
    // The server's NO is an answer too and is kept like a good one, which the question at 1400, 99
    // seconds later, relies on.
    ask(u"bob", SORVAN_E_FAILED_VYNGETUSERINFO, "");
    g_clockSeconds = 1400;
    ask(u"BOB", SORVAN_E_FAILED_VYNGETUSERINFO, "");  // the refusal is kept, in any letter case
    // A clock set back is no reason to trust an answer from the future.
    g_clockSeconds = 1200;
    // The reply breaks off inside the quoted name. The call reports the loss and does not ask
    // again by itself; the new logon belongs to the next call.
    ask(u"carol", kConnectionLost, "");
    ask(u"carol", S_OK, "Carol");  // the lost reply was not kept: asked again after a new logon
    // Answered from memory although the first letter differs in case: the second connection has a
    // single exchange for this user.
    ask(u"Carol", S_OK, "Carol");
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A command that cannot be sent is a failure of its own: the rights output keeps its value.
TEST_F(AccountTest, OwnRightsFailWhenTheCommandCannotBeSent) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::ConstructionSteps({}).ExpectClose()));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // Closes the connection from the client's side, which is the only step the server still waits
    // for.
    backEnd->AbortConnection();
    // Waits for the script's end before the call, so there is no step left that could answer a new
    // logon or the command.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    ULONG rights = 0xDEAD;
    // Only failure is required, not a certain code; the point is the output, which must not be set
    // to 0, since that would read as "no rights".
    EXPECT_TRUE(FAILED(backEnd->MyRightsAcl(OwnFolder(21), &rights)));
    EXPECT_EQ(rights, 0xDEADu);
    EXPECT_EQ(backEnd->Release(), 0u);
}

// A reply the parser rejects costs one disconnect and one rerun on a new connection.
TEST_F(AccountTest, FolderIdsOfTheChildrenAreReadAgainOnceAfterACorruptReply) {
    // The order of the attributes asked for is not the order of the reply, which sends FUID before
    // FUSERID; the values have to be found by name.
    const std::string command = "VYNLIST (13 21) \"%\" (FUSERID FUID)";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        testing::ConstructionSteps({})
            .Then(Exchange(command, {"* LIST (\\HasNoChildren) \"/\" \"Inbox/Caf&AOk-\" (FUID 30 FUSERID 13 FTYPE NORMAL)",
                                     "* LIST (\\HasNoChildren) \"/\" Inbox/Sent (FUID 31 FUSERID 13 FTYPE NORMAL)"}))
            // A line of no listing: the reply cannot be followed, the connection starts over.
            .Cmd(command)
            .Line("* LIST (\\HasNoChildren) \"/\" Inbox/A (FUID 33 FUSERID 13 FTYPE NORMAL)")
            .Line("what is this")
            .ExpectClose()
            .NextConnection()
            .Then(testing::LoginLogonSteps())
            .Then(Exchange(command, {"* LIST (\\HasNoChildren) \"/\" Inbox/B (FUID 32 FUSERID 13 FTYPE NORMAL)"}))
            // Broken twice: the second failure is returned.
            .Cmd(command)
            .Line("what is this")
            .ExpectClose()
            .NextConnection()
            .Then(testing::LoginLogonSteps())
            .Cmd(command)
            .Line("what again")
            .ExpectClose()));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // The stale entry must be gone after a successful call: the map is replaced, not added to.
    FolderIdMap children{{"old", StoreEntryId{}}};
    ASSERT_EQ(backEnd->ListFolderIds(OwnFolder(21), &children, false), S_OK);
    // Stops the test here if the count is wrong, since at() would throw on a name that is not in
    // the map.
    ASSERT_EQ(children.size(), 2u);
    // Keys are the last part of the path, decoded: "Inbox/Caf&AOk-" is stored without its parent.
    // The number comes from FUID and the owner from FUSERID.
    EXPECT_EQ(children.at("Caf\xC3\xA9").objectNumber, 30u);
    EXPECT_EQ(children.at("Sent").owner, 13u);
    EXPECT_EQ(children.at("Sent").objectNumber, 31u);
    // The first reply listed A before it broke, the rerun lists only B. A single entry shows that
    // nothing from the broken attempt was kept.
    ASSERT_EQ(backEnd->ListFolderIds(OwnFolder(21), &children, false), S_OK);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children.at("B").objectNumber, 32u);
    // The retry is limited to one: the script has no further connection after the second broken
    // reply, so another attempt would find no answer.
    EXPECT_EQ(backEnd->ListFolderIds(OwnFolder(21), &children, false), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
