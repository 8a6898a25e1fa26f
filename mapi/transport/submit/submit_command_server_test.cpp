// The submit command's bytes as the scripted test server reads them: both forms, addresses as
// non-synchronising literals, the DATA form's MIME after the server's continuation, the server's
// refusals read for the user, and a command that does not fit sending nothing at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/transport/submit/submit_command.h"
#include "mapi/transport/submit/submit_refusal.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

// Runs a real CImapStub against a server that follows a script. Each test starts the script,
// connects, sends the built command, disconnects and then asks the server whether the conversation
// matched.
class SubmitCommandServerTest : public ::testing::Test {
protected:
    // The TLS library is set up once for the suite, ahead of its first test.
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }

    // Connects a session to the server (no logon: the scripts start at the submission).
    void Connect(CImapStub& stub, const ScriptedServer& server) {
        // A fatal assertion in a helper returns from the helper alone, so the calling test goes on
        // after a failed connect and reports further errors.
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    }

    // Builds the command with the session's next tag.
    static void Build(CImapStub& stub, const std::u16string& sender,
                      const std::vector<std::u16string>& recipients, SubmitCommand& command) {
        // Leaves the command open after the last recipient, so each test picks FinishMessage or
        // FinishData itself.
        EXPECT_EQ(command.Start(stub.NextTag(1), sender), S_OK);
        for (const std::u16string& recipient : recipients) {
            EXPECT_EQ(command.AddRecipient(recipient), S_OK);
        }
    }

    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(SubmitCommandServerTest, MessageFormWithAtoms) {
    ScriptedServer server;
    // The script is matched against what arrives after the tag, and "${tag}" in a reply stands for
    // the tag the client sent.
    ASSERT_TRUE(
        server.Start(Script()
                         .Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org carol@example.org) "
                              "MESSAGE (7 44 1234)")
                         .Line("${tag} OK VYNSUBMIT completed")
                         .ExpectClose()));
    // No profile context is needed, since these sessions never log on.
    CImapStub stub(nullptr);
    Connect(stub, server);
    SubmitCommand command;
    Build(stub, u"alice@example.org", {u"bob@example.org", u"<carol@example.org>"}, command);
    ASSERT_EQ(command.FinishMessage(7, 44, 1234), S_OK);
    ASSERT_EQ(stub.SendCommand(command.Text(), false), S_OK);
    std::string response;
    EXPECT_EQ(stub.ReceiveResponse(&response, 1023), S_OK);
    // A new stub's first tag is A000001, and the line end is kept in the reply text.
    EXPECT_EQ(response, "A000001 OK VYNSUBMIT completed\r\n");
    // The script ends by expecting the close, so the client has to disconnect before the server's
    // verdict is waited for.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The literals are non-synchronising: the whole command goes out in one write and the server
// reads it through without sending a continuation.
TEST_F(SubmitCommandServerTest, LiteralSenderAndRecipientsGoOutInOneWrite) {
    ScriptedServer server;
    // Each literal is read in two steps, the line up to its "{n+}" and then exactly n bytes. The
    // next expectation starts with whatever follows those bytes, such as " TO (".
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("VYNSUBMIT FROM {6+}")
                                 .ExpectBytes("Al Ice")
                                 .Expect(" TO ({10+}")
                                 .ExpectBytes("John Smith")
                                 .Expect(" bob@example.org {5+}")
                                 .ExpectBytes("x\r\nA9")
                                 .Expect(") MESSAGE (1 2 3)")
                                 .Line("${tag} OK VYNSUBMIT completed")
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    Connect(stub, server);
    SubmitCommand command;
    // The quoted sender keeps its space and becomes 6 bytes, dropping the bracketed address. The
    // last recipient is cut at its first space, so "x", CR, LF and "A9" remain, 5 bytes; its line
    // end travels as counted data, and the server does not read a second command there.
    Build(stub, u"\"Al Ice\" <al@x>", {u"\"John Smith\"", u"bob@example.org", u"x\r\nA9 LOGOUT"}, command);
    ASSERT_EQ(command.FinishMessage(1, 2, 3), S_OK);
    ASSERT_EQ(stub.SendCommand(command.Text(), false), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(SubmitCommandServerTest, DataFormSendsTheMimeAfterTheContinuation) {
    const std::string mime = "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: S\r\n\r\nbody\r\n";
    ScriptedServer server;
    // The two literals differ: "{13+}" is followed by its bytes at once, while the size after DATA
    // has no plus sign and makes the client wait for "+ go ahead". The empty expectation after the
    // MIME text is the line end that closes the command.
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org {13+}")
                                 .ExpectBytes("hidden copy\r\n")
                                 .Expect(") DATA {" + std::to_string(mime.size()) + "}")
                                 .Line("+ go ahead")
                                 .ExpectBytes(mime)
                                 .Expect("")
                                 .Line("${tag} OK VYNSUBMIT completed")
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    Connect(stub, server);
    SubmitCommand command;
    // Brackets keep everything up to ">", including the space and the line end: 6 + 1 + 4 + 2 = 13
    // bytes.
    Build(stub, u"alice@example.org", {u"bob@example.org", u"<hidden copy\r\n>"}, command);
    ASSERT_EQ(command.FinishData(mime.size()), S_OK);
    ASSERT_EQ(stub.SendCommand(command.Text(), false), S_OK);
    // Waits for the continuation. Sending the MIME text without it would break the synchronising
    // literal's rule.
    ASSERT_EQ(stub.OKResponse(nullptr, 0), S_OK);
    ASSERT_EQ(stub.SendData(mime.data(), static_cast<std::int32_t>(mime.size())), S_OK);
    // Sent apart from the MIME text, whose announced size does not include these two bytes.
    ASSERT_EQ(stub.SendData("\r\n", 2), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A sender that makes the command too long, or more recipients than fit: the command is refused
// before anything is written, and the server sees the connection close without a byte.
TEST_F(SubmitCommandServerTest, ACommandThatDoesNotFitSendsNothing) {
    ScriptedServer server;
    // The script's sole step is the close, so a single byte from the client would fail the test.
    ASSERT_TRUE(server.Start(Script().ExpectClose()));
    CImapStub stub(nullptr);
    Connect(stub, server);
    SubmitCommand command;
    // The sender alone is as long as the whole command may be, so the fixed text around it cannot
    // fit.
    EXPECT_EQ(command.Start(stub.NextTag(1), std::u16string(SubmitCommand::kMaxLength, u'a')), E_OUTOFMEMORY);
    // The same object is started again after its failure, which shows that a refused Start does
    // not spoil it.
    ASSERT_EQ(command.Start(stub.NextTag(1), u"alice@example.org"), S_OK);
    HRESULT hr = S_OK;
    // Each recipient takes 22 bytes and a space. With a 7-character tag the start takes 45 bytes,
    // so 4450 recipients reach 44 + 23 * 4450 = 102394 and the next is refused, well inside the
    // 5000 tries.
    for (int i = 0; i < 5000 && SUCCEEDED(hr); ++i) {
        hr = command.AddRecipient(u"recipient" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                  u"@example.org");
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_LE(command.Text().size(), SubmitCommand::kMaxLength);
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// NO is a refusal the user is told about; BAD is a failure of the command itself, returned as
// it is.
TEST_F(SubmitCommandServerTest, RefusalsAreReadForTheUser) {
    struct Case {
        const char* name;
        std::string completion;
        HRESULT received;
        HRESULT result;
        std::string text;
    };
    // The first two rows both give E_FAIL and are told apart by the server's wording: a refused
    // sender shows the address, another refusal shows the server's reason after "failed: ". The
    // BAD row has no text for the user.
    const Case cases[] = {
        {"sender", "NO VYNSUBMIT failed: FROM address not allowed", E_FAIL, E_FAIL,
         ReplaceRefusalMarks(LoadLanguageString(kTextSubmitFromRefused), "alice@example.org", "Plans")},
        {"other", "NO VYNSUBMIT failed: no such message", E_FAIL, E_FAIL,
         ReplaceRefusalMarks(LoadLanguageString(kTextSubmitRefused), "no such message", "Plans")},
        {"bad", "BAD syntax", E_INVALIDARG, E_INVALIDARG, ""},
    };
    // The three exchanges share one script and one connection, so each row also shows that the
    // session is still usable after the refusal before it.
    Script script;
    for (const Case& c : cases) {
        script.Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (1 2 3)")
            .Line("${tag} " + c.completion);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    Connect(stub, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new command for each row; Build gives it the session's next tag.
        SubmitCommand command;
        Build(stub, u"alice@example.org", {u"bob@example.org"}, command);
        ASSERT_EQ(command.FinishMessage(1, 2, 3), S_OK);
        ASSERT_EQ(stub.SendCommand(command.Text(), false), S_OK);
        char response[1024] = {};
        ASSERT_EQ(stub.ReceiveResponse(response, sizeof response), c.received);
        // Only a NO reply, received as E_FAIL, is searched for a refusal code. Another failure
        // goes on unchanged, and ReadSubmitRefusal must then return it with empty text.
        const HRESULT code = c.received == E_FAIL ? SubmitRefusalCode(response) : c.received;
        const SubmitRefusal refusal = ReadSubmitRefusal(code, response, "alice@example.org", "Plans");
        EXPECT_EQ(refusal.result, c.result);
        EXPECT_EQ(refusal.text, c.text);
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
