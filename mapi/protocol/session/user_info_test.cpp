/*
 * Drives CImapStub::GetUserInfo against a scripted IMAP server on the loopback address and checks
 * both what is sent and what is made of the reply. Each test writes the whole server script first,
 * connects a stub to the server's port, makes its calls in script order, and ends with Wait, which
 * tells whether the conversation went as scripted. Between them the tests cover how reply items
 * are read, how a lost connection differs from a refusal, and how the user name is sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

// The result when an item was shortened to the limit. It is a failure code, yet the outputs that
// come with it are filled.
constexpr HRESULT kItemCut = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// One server answer and what the call must make of it. The three texts are what the outputs hold
// afterwards, so they are empty wherever the whole reply is rejected.
struct ReplyCase {
    const char* name;
    std::string reply;  // before the completion
    // What follows the command's tag on the last line; a NO here fails the call whatever came
    // before it.
    std::string completion;
    HRESULT expected;
    std::string displayName;
    std::string address;
    std::string aliases;
};

// The whole table runs over one connection. Literal counts are bytes: {13} covers alice@example,
// and {7} covers A "x" B with its inner quotes. The NUL case passes its length, 40, by hand
// because a plain C string would stop at the NUL, so a change to that reply needs a new count.
TEST(UserInfoTest, RepliesAreReadItemByItem) {
    // Longer than kUserInfoItemLimit, so the name comes back cut while the address after it is
    // still read.
    const std::string longName(1500, 'n');
    const std::string hugeLiteral(7000, 'h');
    const std::vector<ReplyCase> cases = {
        {"quoted",
         "* VYNGETUSERINFO (\"Alice Smith\" \"alice@example.com\" \"a1@example.com a2@example.com\")\r\n",
         "OK done", S_OK, "Alice Smith", "alice@example.com", "a1@example.com a2@example.com"},
        {"empty address", "* VYNGETUSERINFO (\"Alice\" \"\" \"a1@example.com\")\r\n", "OK done", S_OK,
         "Alice", "", "a1@example.com"},
        {"literals", "* VYNGETUSERINFO ({5}\r\nAlice {13}\r\nalice@example {4}\r\na1@x)\r\n", "OK done", S_OK,
         "Alice", "alice@example", "a1@x"},
        {"a quote inside a literal", "* VYNGETUSERINFO ({7}\r\nA \"x\" B \"b@x\" \"\")\r\n", "OK done", S_OK,
         "A \"x\" B", "b@x", ""},
        {"ended early", "* VYNGETUSERINFO (\"Alice\")\r\n", "OK done", S_OK, "Alice", "", ""},
        {"cut", "* VYNGETUSERINFO (\"" + longName + "\" \"a@x\" \"\")\r\n", "OK done", kItemCut,
         longName.substr(0, CImapStub::kUserInfoItemLimit), "a@x", ""},
        {"no list", "* VYNGETUSERINFO nothing\r\n", "OK done", SORVAN_E_FAILED_VYNGETUSERINFO, "", "", ""},
        {"unterminated", "* VYNGETUSERINFO (\"Alice)\r\n", "OK done", SORVAN_E_FAILED_VYNGETUSERINFO, "", "",
         ""},
        {"atom", "* VYNGETUSERINFO (NIL \"a@x\" \"\")\r\n", "OK done", SORVAN_E_FAILED_VYNGETUSERINFO, "", "",
         ""},
        // A literal longer than what the reader holds cannot be taken.
        {"literal past the reply", "* VYNGETUSERINFO ({7000}\r\n" + hugeLiteral + " \"a@x\" \"\")\r\n",
         "OK done", SORVAN_E_FAILED_VYNGETUSERINFO, "", "", ""},
        {"refused", "", "NO no such user", SORVAN_E_FAILED_VYNGETUSERINFO, "", "", ""},
        // Any byte of a literal is data, NUL included.
        {"NUL in a literal", std::string("* VYNGETUSERINFO ({5}\r\nA\0ice \"a@x\" \"\")\r\n", 40), "OK done",
         S_OK, std::string("A\0ice", 5), "a@x", ""},
        // A quoted string ends on its own line.
        {"second item broken", "* VYNGETUSERINFO (\"Alice\" NIL \"\")\r\n", "OK done",
         SORVAN_E_FAILED_VYNGETUSERINFO, "", "", ""},
        {"quoted across lines", "* VYNGETUSERINFO (\"Alice\r\n* X \"a@x\" \"\")\r\n", "OK done",
         SORVAN_E_FAILED_VYNGETUSERINFO, "", "", ""},
    };
    Script script;
    for (const ReplyCase& c : cases) {
        // Replies are queued in table order, the order in which the calls below use them up.
        script.Cmd("VYNGETUSERINFO").Send(c.reply + "${tag} " + c.completion + "\r\n");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale values show that a failing call clears its outputs instead of leaving them as they
        // were.
        std::string name = "old";
        std::string address = "old";
        std::string aliases = "old";
        EXPECT_EQ(stub.GetUserInfo(&name, &address, &aliases, nullptr), c.expected);
        EXPECT_EQ(name, c.displayName);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(aliases, c.aliases);
        // Neither a refusal nor a malformed list may cost the connection: the next case uses it.
        EXPECT_TRUE(stub.IsConnected());
    }
    // The script ends by expecting the close, so the stub disconnects before Wait collects the
    // verdict.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply lost with the connection is told apart from a refusal: it is no answer about the user.
TEST(UserInfoTest, ALostReplyIsTheLostConnection) {
    ScriptedServer server;
    // The list arrives whole but its tagged completion never does, so the items in it do not
    // count.
    ASSERT_TRUE(server.Start(
        Script().Cmd("VYNGETUSERINFO").Send("* VYNGETUSERINFO (\"Alice\" \"a@x\" \"\")\r\n").Close()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    std::string name = "old";
    EXPECT_EQ(stub.GetUserInfo(&name, nullptr, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE));
    // The outputs are cleared before the command is sent, and no item is stored once receiving has
    // failed.
    EXPECT_EQ(name, "");
    EXPECT_FALSE(stub.IsConnected());
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A user name that is no atom goes as a non-synchronising literal, in the same write as the
// command: nothing waits for a continuation the server would not send.
TEST(UserInfoTest, UserNamesGoAsAtomsOrLiterals) {
    const Script reply = Script().Line("* VYNGETUSERINFO (\"B\" \"b@x\" \"\")").Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("VYNGETUSERINFO bob")
                                 .Then(reply)
                                 .Cmd("VYNGETUSERINFO {9+}")
                                 .Expect("bob smith")
                                 .Then(reply)
                                 .Cmd("VYNGETUSERINFO {0+}")
                                 .Expect("")
                                 .Then(reply)
                                 .Cmd("VYNGETUSERINFO {5+}")
                                 .Expect("j\u00f6rg")
                                 .Then(reply)
                                 .Cmd("VYNGETUSERINFO {5+}")
                                 .Expect("a\"(*)")
                                 .Then(reply)
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    testing::RecordingProfiler profiler;
    // Installed after the connect, so that only the writes of the five calls are counted.
    testing::ScopedProfiler installed(&profiler);
    for (const char* user : {"bob", "bob smith", "", "j\u00f6rg", "a\"(*)"}) {
        SCOPED_TRACE(user);
        std::string name;
        std::string address;
        // A null output is allowed: the aliases are read into a scratch string.
        EXPECT_EQ(stub.GetUserInfo(&name, &address, nullptr, user), S_OK);
        EXPECT_EQ(name, "B");
        EXPECT_EQ(address, "b@x");
    }
    // One write for each call; a literal sent apart from its command line would raise the count.
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), 5);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
