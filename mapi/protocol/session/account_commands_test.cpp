// The account, rules and free/busy commands against the scripted server: the bytes of every
// command, hostile texts, and the readers of their replies.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/text/format.h"
#include "mapi/runtime/process_values.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::CommandCase;
using testing::kBytes;
using testing::Script;
using testing::ScriptedServer;

using Quota = std::array<std::uint32_t, 4>;

// Builds the five dotted numbers from the same source as Upgrade does, so the expected command
// follows the client's version and need not be edited with it.
std::string VersionText() {
    const ClientVersion& v = GetClientVersion();
    return FormatToString("%u.%u.%u.%u.%u", v[0], v[1], v[2], v[3], v[4]);
}

// Compares the command lines that reach the server. The expected texts leave out the tag and the
// line ends, and an empty list means that the call must return without sending anything.
TEST(AccountCommandsTest, CommandTexts) {
    ProfileContext context;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> containers = {{1, 5}, {1, 9}};
    Quota quota = {};
    CalendarOptions options;
    options.numbers[0] = 1;
    // A negative number shows that the sign survives on the way out.
    options.numbers[1] = -2;
    options.numbers[2] = 3;
    options.numbers[3] = 4;
    options.first = "Europe/Paris";
    options.second = "Work hours";
    // Differs from `options` in its two texts only: a blank calls for quotes, while the quotes
    // inside the second text call for a literal.
    CalendarOptions quoted = options;
    quoted.second = "Work \"hours\"";
    quoted.first = "a b";
    FilterProgress progress;
    // A line break inside a literal starts a new entry in the expected list, so {11+} is followed
    // by "a" and "X LOGOUT b", the last with the next argument joined on. The closing true stands
    // in the rows whose method reads a reply. Quota, calendar and filter rows expect S_FALSE
    // because the command is completed without the untagged line those methods look for. The
    // folder name beyond ASCII counts twelve bytes after encoding, "Entw&APw-rfe", not the eight
    // characters of the original.
    const std::vector<CommandCase> cases = {
        {"rules", [](CImapStub& s) { return s.GetRules(); }, {"VYNGETRULES"}},
        {"containers", [](CImapStub& s) { return s.GetABContainers(); }, {"VYNGETABCONTAINERS"}},
        {"set containers",
         [&](CImapStub& s) { return s.SetABContainers(containers); },
         {"VYNSETABCONTAINERS (1_5 1_9)"},
         S_OK,
         true},
        {"set no containers",
         [](CImapStub& s) { return s.SetABContainers({}); },
         {"VYNSETABCONTAINERS ()"},
         S_OK,
         true},
        {"publish",
         [](CImapStub& s) { return s.SetPublicFreeBusy(true); },
         {"VYNSETPUBLICFBS YES"},
         S_OK,
         true},
        {"do not publish",
         [](CImapStub& s) { return s.SetPublicFreeBusy(false); },
         {"VYNSETPUBLICFBS NO"},
         S_OK,
         true},
        {"free/busy of one",
         [](CImapStub& s) { return s.ReadFreeBusy(133000000000000000ull, 7, "bob@example.com"); },
         {"VYNREADFBS 133000000000000000 7 bob@example.com"}},
        {"free/busy of two",
         [](CImapStub& s) { return s.ReadFreeBusy(1, 2, "a@x b@y"); },
         {"VYNREADFBS 1 2 \"a@x b@y\""}},
        {"free/busy of none", [](CImapStub& s) { return s.ReadFreeBusy(1, 2, nullptr); }, {}, E_FAIL},
        {"free/busy of an address that would end the line",
         [](CImapStub& s) { return s.ReadFreeBusy(1, 2, "a@x\r\nA1 LOGOUT"); },
         {},
         E_INVALIDARG},
        {"free/busy of an address with a tab",
         [](CImapStub& s) { return s.ReadFreeBusy(1, 2, "a\tb"); },
         {},
         E_INVALIDARG},
        {"password",
         [](CImapStub& s) { return s.SetPassword(u"old", u"newpw"); },
         {"VYNSETPASSWD old newpw"},
         S_OK,
         true},
        {"password with a blank",
         [](CImapStub& s) { return s.SetPassword(u"o d", u"new pw"); },
         {"VYNSETPASSWD \"o d\" \"new pw\""},
         S_OK,
         true},
        {"password starting a command",
         [](CImapStub& s) { return s.SetPassword(u"a\r\nX LOGOUT", u"b"); },
         {"VYNSETPASSWD {11+}", "a", "X LOGOUT b"},
         S_OK,
         true},
        {"password with a quote and a backslash",
         [](CImapStub& s) { return s.SetPassword(u"a\"b\\c", u""); },
         {"VYNSETPASSWD {5+}", "a\"b\\c \"\""},
         S_OK,
         true},
        {"upgrade",
         [](CImapStub& s) { return s.Upgrade("Sorvan"); },
         {"VYNUPGRADE " + VersionText() + " Sorvan_x64"}},
        {"upgrade of a product with a blank",
         [](CImapStub& s) { return s.Upgrade("My Mail"); },
         {"VYNUPGRADE " + VersionText() + " \"My Mail_x64\""}},
        {"upgrade of none", [](CImapStub& s) { return s.Upgrade(nullptr); }, {}, S_FALSE},
        {"account information", [](CImapStub& s) { return s.GetAccountInfo(); }, {"VYNGETACCOUNTINFO"}},
        {"set account information",
         [](CImapStub& s) { return s.SetAccountInfo("name=A\r\nphone=1"); },
         {"VYNSETACCOUNTINFO {15+}", "name=A", "phone=1"},
         S_OK,
         true},
        {"set no account information", [](CImapStub& s) { return s.SetAccountInfo(nullptr); }, {}, S_FALSE},
        {"quota of the root \"\"",
         [&](CImapStub& s) { return s.GetQuota(nullptr, quota); },
         {"GETQUOTA \"\""},
         S_FALSE,
         true},
        {"quota of a named root",
         [&](CImapStub& s) { return s.GetQuota("User quota", quota); },
         {"GETQUOTA {10+}", "User quota"},
         S_FALSE,
         true},
        {"calendar options",
         [&](CImapStub& s) { return s.SetCalendarOptions(options); },
         {"VYNSETCALOPTIONS (1 -2 3 4 Europe/Paris \"Work hours\")"},
         S_OK,
         true},
        {"calendar options with quotes",
         [&](CImapStub& s) { return s.SetCalendarOptions(quoted); },
         {"VYNSETCALOPTIONS (1 -2 3 4 \"a b\" {12+}", "Work \"hours\")"},
         S_OK,
         true},
        {"get calendar options",
         [&](CImapStub& s) { return s.GetCalendarOptions(&options); },
         {"VYNGETCALOPTIONS"},
         S_FALSE,
         true},
        {"filter",
         [&](CImapStub& s) { return s.RunFilter(u"Inbox", 3, &progress); },
         {"VYNRUNFILTER 3 {5+}", "Inbox"},
         S_FALSE,
         true},
        {"filter of a folder beyond ASCII",
         [&](CImapStub& s) { return s.RunFilter(u"Entw\u00fcrfe", -1, &progress); },
         {"VYNRUNFILTER -1 {12+}", "Entw&APw-rfe"},
         S_FALSE,
         true},
        {"filter of none", [&](CImapStub& s) { return s.RunFilter(nullptr, 3, &progress); }, {}, S_FALSE},
    };
    testing::RunCommandCases(&context, cases);
}

// The password goes in the bytes the logon uses: UTF-8 when the profile logs on in UTF-8.
TEST(AccountCommandsTest, PasswordInTheLogonsEncoding) {
    ProfileContext context;
    // Without this, SetPassword would take the CredentialBytes path and the expected bytes below
    // would not be the ones it is meant to send.
    context.SetPasswordInUtf8(true);
    // Both passwords are four bytes long in UTF-8: C3 A4 for the first letter plus "lt", and "n"
    // plus the three bytes E2 82 AC. Neither has a blank or a quote, so the bytes beyond ASCII
    // alone bring about the literals. The final empty entry is the line end that closes the
    // command after the second literal.
    const std::vector<CommandCase> cases = {
        {"UTF-8",
         [](CImapStub& s) { return s.SetPassword(u"\u00e4lt", u"n\u20ac"); },
         {"VYNSETPASSWD {4+}", kBytes + "\xc3\xa4lt {4+}\r\n", kBytes + "n\xe2\x82\xac", ""},
         S_OK,
         true},
    };
    testing::RunCommandCases(&context, cases);
}

// One scripted answer to a filter run and the result the call must give for it.
struct ReplyCase {
    const char* name;
    std::string reply;  // the untagged lines and the completion
    HRESULT expected;
};

// Runs all quota replies over one connection and checks, besides the result, what the caller's
// array holds afterwards.
TEST(AccountCommandsTest, QuotaReplies) {
    struct QuotaCase {
        const char* name;
        const char* root;
        std::string reply;
        HRESULT expected;
        // The array after the call: the numbers read, or `old` where it must not have been
        // touched.
        Quota numbers;
    };
    // None of the replies reports a 9, so an array that still holds these values was not written
    // to.
    const Quota old = {9, 9, 9, 9};
    // The same root may come back as a quoted string, an atom or a literal, and each form must
    // match. 4294967296 is one more than 32 bits can hold and spoils the whole reply, even though
    // its other three numbers are good.
    const std::vector<QuotaCase> cases = {
        {"root \"\"",
         nullptr,
         "* QUOTA \"\" (STORAGE 1024 51200 MESSAGE 12 0)\r\n${tag} OK done\r\n",
         S_OK,
         {1024, 51200, 12, 0}},
        {"another untagged line first",
         nullptr,
         "* QUOTAROOT \"\" x\r\n* QUOTA \"\" (STORAGE 1 2 MESSAGE 3 4)\r\n${tag} OK done\r\n",
         S_OK,
         {1, 2, 3, 4}},
        {"named root, quoted",
         "User quota",
         "* QUOTA \"User quota\" (MESSAGE 3 100 STORAGE 10 1000)\r\n${tag} OK done\r\n",
         S_OK,
         {10, 1000, 3, 100}},
        {"named root, atom",
         "quota",
         "* QUOTA quota (STORAGE 5 6 MESSAGE 7 8)\r\n${tag} OK done\r\n",
         S_OK,
         {5, 6, 7, 8}},
        {"named root, literal",
         "a\"b",
         "* QUOTA {3}\r\na\"b (STORAGE 5 6 MESSAGE 7 8)\r\n${tag} OK done\r\n",
         S_OK,
         {5, 6, 7, 8}},
        {"another root", "quota", "* QUOTA other (STORAGE 5 6 MESSAGE 7 8)\r\n${tag} OK done\r\n", S_FALSE,
         old},
        {"storage only", nullptr, "* QUOTA \"\" (STORAGE 5 6)\r\n${tag} OK done\r\n", S_FALSE, old},
        {"number past 32 bits", nullptr,
         "* QUOTA \"\" (STORAGE 5 4294967296 MESSAGE 7 8)\r\n${tag} OK done\r\n", S_FALSE, old},
        // A number runs to the next blank: "2x" is none.
        {"number followed by a letter", nullptr,
         "* QUOTA \"\" (STORAGE 1 2x MESSAGE 3 4)\r\n${tag} OK done\r\n", S_FALSE, old},
        // The first QUOTA line of the root decides; a later one does not stand in for it.
        {"first line of the root without both resources", nullptr,
         "* QUOTA \"\" (STORAGE 1 2)\r\n* QUOTA \"\" (STORAGE 5 6 MESSAGE 7 8)\r\n${tag} OK done\r\n", S_FALSE,
         old},
        {"second line of the root ignored", nullptr,
         "* QUOTA \"\" (STORAGE 1 2 MESSAGE 3 4)\r\n* QUOTA \"\" (STORAGE 5 6 MESSAGE 7 8)\r\n${tag} OK done\r\n",
         S_OK, {1, 2, 3, 4}},
        {"refused", nullptr, "${tag} NO no quota\r\n", E_FAIL, old},
    };
    // The script is written in full before the server starts, one exchange for each row. The calls
    // further down must therefore follow the order of the table.
    Script script;
    for (const QuotaCase& c : cases) {
        if (c.root == nullptr) {
            script.Cmd("GETQUOTA \"\"");
        } else {
            // The expected literal length is counted from the root itself: User quota gives {10+},
            // and the name is then expected as the line after it.
            script.Cmd(FormatToString("GETQUOTA {%zu+}", std::string(c.root).size())).Expect(c.root);
        }
        script.Send(c.reply);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    // No profile context is needed here, as GetQuota does not ask for one.
    CImapStub stub(nullptr);
    // Every later check depends on the connection, so a failure here ends the test.
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so that numbers from an earlier reply cannot hide a missing or an
        // unwanted write.
        Quota numbers = old;
        EXPECT_EQ(stub.GetQuota(c.root, numbers), c.expected);
        EXPECT_EQ(numbers, c.numbers);
    }
    // The script ends by expecting the close, so the client has to disconnect before the test
    // waits for the server to finish.
    stub.Disconnect();
    // The results above show only the client's side. This also fails the test when the server
    // received something other than the script expects, and prints what it noted.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The folder name is read from the folder field's own literal, never from another "}" of the
// reply; a field without its "}" is no folder field.
TEST(AccountCommandsTest, FilterFolderIsTheFolderFieldsOwnLiteral) {
    // The first two rows put a "}" into the status, ahead of the folder field's own. In the last
    // row the only "}" comes after the name, where a search for the next brace would wrongly
    // accept it.
    const struct {
        const char* name;
        std::string reply;
        HRESULT expected;
        const char* status;
        std::u16string folder;
    } cases[] = {
        {"a brace in the status, the name as a literal",
         "* VYNRUNFILTER(status:}x count:1 total:1 moveCount:1 discardCount:1 folder:{1}\r\ny)\r\n"
         "${tag} OK done\r\n",
         S_OK, "}x", u"y"},
        {"a brace in the status, the name inline",
         "* VYNRUNFILTER(status:a}b count:1 total:1 moveCount:1 discardCount:1 folder:{2}Zz)\r\n"
         "${tag} OK done\r\n",
         S_OK, "a}b", u"Zz"},
        {"no closing brace",
         "* VYNRUNFILTER(status:done count:1 total:1 moveCount:1 discardCount:1 folder:{1 y)\r\n"
         "${tag} OK done\r\n",
         S_FALSE, "old", u"kept"},
        {"no closing brace, one later in the reply",
         "* VYNRUNFILTER(status:done count:1 total:1 moveCount:1 discardCount:1 folder:{1 y})\r\n"
         "${tag} OK done\r\n",
         S_FALSE, "old", u"kept"},
    };
    Script script;
    for (const auto& c : cases) {
        // The command is the same for every row; only the answer differs.
        script.Cmd("VYNRUNFILTER 3 {5+}").Expect("Inbox").Send(c.reply);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilterProgress progress;
        // Both fields start with recognisable values, so the S_FALSE rows can show that RunFilter
        // left them alone.
        progress.status = "old";
        progress.folder = u"kept";
        EXPECT_EQ(stub.RunFilter(u"Inbox", 3, &progress), c.expected);
        EXPECT_EQ(progress.status, c.status);
        EXPECT_EQ(progress.folder, c.folder);
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Plays several commands over a single connection; the calls below are made in the order in which
// the script lists them.
TEST(AccountCommandsTest, CalendarFreeBusyRulesAndFilterReplies) {
    Script script;
    script.Cmd("VYNGETPUBLICFBS").Line("* VYNGETPUBLICFBS YES").Line("${tag} OK done");
    script.Cmd("VYNGETPUBLICFBS").Line("* VYNGETPUBLICFBS NO").Line("${tag} OK done");
    script.Cmd("VYNGETCALOPTIONS")
        .Line("* VYNGETCALOPTIONS (1 -2 3 4 Europe/Paris \"x\")")
        .Line("${tag} OK done");
    // One number short, to check that values read before the gap are not stored.
    script.Cmd("VYNGETCALOPTIONS").Line("* VYNGETCALOPTIONS (1 2 3)").Line("${tag} OK done");
    // The script expects no rules text after its "+" line, because SetRules only announces the
    // literal. The next thing to arrive is the following command.
    script.Cmd("VYNSETRULES {120}").Line("+ send it");
    script.Cmd("VYNSETRULES {5}").Line("${tag} NO no rules");
    // Only the first row is a usable report. The others each break one rule: a length of 900 with
    // far fewer bytes left, missing fields, a status of 17 characters where 14 are read, a control
    // byte that modified UTF-7 does not allow, and a refusal, which is a failure and not S_FALSE.
    const std::vector<ReplyCase> filters = {
        {"progress",
         "* VYNRUNFILTER(status:running count:4 total:10 moveCount:2 discardCount:1 folder:{5}Inbox)\r\n"
         "${tag} OK done\r\n",
         S_OK},
        {"name past the reply",
         "* VYNRUNFILTER(status:done count:4 total:10 moveCount:2 discardCount:1 "
         "folder:{900}Inbox)\r\n${tag} OK done\r\n",
         S_FALSE},
        {"fewer fields", "* VYNRUNFILTER(status:done count:4 total:10)\r\n${tag} OK done\r\n", S_FALSE},
        {"status too long",
         "* VYNRUNFILTER(status:abcdefghijklmnopq count:4 total:10 moveCount:2 discardCount:1 "
         "folder:{5}Inbox)\r\n${tag} OK done\r\n",
         S_FALSE},
        {"name not modified UTF-7",
         "* VYNRUNFILTER(status:done count:1 total:1 moveCount:0 discardCount:0 "
         "folder:{3}a\x01z)\r\n${tag} OK done\r\n",
         S_FALSE},
        {"refused", "${tag} NO no filter\r\n", E_FAIL},
    };
    for (const ReplyCase& c : filters) {
        script.Cmd("VYNRUNFILTER 3 {7+}").Expect("Drafts2").Send(c.reply);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    // 7 is neither of the two values the method can store, so a call that writes nothing is
    // noticed.
    std::uint32_t published = 7;
    EXPECT_EQ(stub.GetPublicFreeBusy(&published), S_OK);
    EXPECT_EQ(published, 1u);
    EXPECT_EQ(stub.GetPublicFreeBusy(&published), S_OK);
    EXPECT_EQ(published, 0u);
    CalendarOptions options;
    // Set beforehand to show that reading the options does not replace the second text.
    options.second = "kept";
    EXPECT_EQ(stub.GetCalendarOptions(&options), S_OK);
    EXPECT_EQ((std::vector<std::int32_t>(options.numbers, options.numbers + 4)),
              (std::vector<std::int32_t>{1, -2, 3, 4}));
    // The text runs on to the closing parenthesis, so the quoted part and its quotes belong to it.
    EXPECT_EQ(options.first, "Europe/Paris \"x\"");
    EXPECT_EQ(options.second, "kept");
    EXPECT_EQ(stub.GetCalendarOptions(&options), S_FALSE);
    // The short reply has 2 in this place. The -2 of the first reply shows that the failed read
    // changed nothing.
    EXPECT_EQ(options.numbers[1], -2);
    // Success stands for the server's "+" line, that is, for leave to send 120 bytes and not for
    // stored rules.
    EXPECT_EQ(stub.SetRules(120), S_OK);
    // The tagged NO comes in place of the "+" line and turns into a failure.
    EXPECT_EQ(stub.SetRules(5), E_FAIL);
    for (const ReplyCase& c : filters) {
        SCOPED_TRACE(c.name);
        FilterProgress progress;
        progress.status = "old";
        EXPECT_EQ(stub.RunFilter(u"Drafts2", 3, &progress), c.expected);
        // Just one row succeeds, so its values are written out here and not kept in the table.
        if (c.expected == S_OK) {
            EXPECT_EQ(progress.status, "running");
            EXPECT_EQ(progress.folder, u"Inbox");
            EXPECT_EQ(progress.count, 4u);
            EXPECT_EQ(progress.total, 10u);
            EXPECT_EQ(progress.moved, 2u);
            EXPECT_EQ(progress.discarded, 1u);
        } else {
            // Holds for unreadable answers and for the refusal alike: the status set before the
            // call is still there.
            EXPECT_EQ(progress.status, "old");
        }
    }
    // Closing comes first, because the server's script is complete only once it has seen the
    // connection end.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
