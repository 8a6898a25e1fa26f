// The submit command against the stateful mailbox test server, which parses it as a server does:
// a DATA submission with atoms and a non-synchronising literal among the recipients is accepted
// and reaches the local recipients' Inboxes; a sender the account may not use is refused in place
// of the continuation, and read for the user.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/transport/submit/submit_command.h"
#include "mapi/transport/submit/submit_refusal.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

class SubmitCommandMailboxTest : public testing::MailboxSuite<SubmitCommandMailboxTest> {
protected:
    // Creates a session for the user and logs it on. The stub is built from the context pointer,
    // so callers declare the context first and it is destroyed last. A failed logon is recorded
    // but the stub is still returned, because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    std::unique_ptr<CImapStub> LoggedOn(ProfileContext* context, const std::u16string& user,
                                        const std::u16string& password) {
        context->SetConnectionSettings(TlsSettings(context, kAuthLogin, user, password));
        auto stub = std::make_unique<CImapStub>(context);
        EXPECT_EQ(stub->Relogon(), S_OK);
        return stub;
    }

    // A whole command of its own tag; the reply's text.
    static std::string Command(CImapStub& stub, const std::string& command) {
        // Takes a fresh tag from the stub, so these commands continue the numbering of the
        // submissions sent on the same session.
        EXPECT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " " + command + "\r\n", false), S_OK);
        std::string response;
        EXPECT_EQ(stub.ReceiveResponse(&response, 1 << 20), S_OK) << command;
        return response;
    }

    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(SubmitCommandMailboxTest, DataSubmissionReachesTheLocalRecipients) {
    const std::string mime =
        "From: alice@localhost\r\nTo: bob@localhost\r\nSubject: literal recipients\r\n"
        "Message-ID: <submit.literal@test>\r\n\r\nbody\r\n";
    {
        // The inner block destroys the sender's session before the recipients log on.
        ProfileContext context;
        auto alice = LoggedOn(&context, u"alice", u"alicepw");
        SubmitCommand command;
        ASSERT_EQ(command.Start(alice->NextTag(1), u"alice@localhost"), S_OK);
        // The brackets and quotes are stripped, leaving two atoms. The plus sign is outside the
        // atom alphabet, so the middle address, 20 bytes long, becomes the literal checked below.
        for (const char16_t* recipient :
             {u"<bob@localhost>", u"far+away@example.org", u"\"carol@localhost\""}) {
            ASSERT_EQ(command.AddRecipient(recipient), S_OK);
        }
        ASSERT_EQ(command.FinishData(mime.size()), S_OK);
        ASSERT_NE(command.Text().find("{20+}\r\nfar+away@example.org"), std::string_view::npos);
        ASSERT_EQ(alice->SendCommand(command.Text(), false), S_OK);
        // S_OK here is the server's continuation, not the end of the command; the MIME text may go
        // out only after it.
        ASSERT_EQ(alice->OKResponse(nullptr, 0), S_OK);
        ASSERT_EQ(alice->SendData(mime.data(), static_cast<std::int32_t>(mime.size())), S_OK);
        // This line end closes the command after the literal. It is not part of the message, so
        // FinishData was not told of it.
        ASSERT_EQ(alice->SendData("\r\n", 2), S_OK);
        std::string response;
        EXPECT_EQ(alice->ReceiveResponse(&response, 1023), S_OK);
        EXPECT_NE(response.find("OK VYNSUBMIT completed"), std::string::npos) << response;
    }
    // These two accounts are the local recipients; the example.org address has no Inbox here to
    // look in.
    for (const testing::PeerAccount& account : {testing::kPeerAccounts[1], testing::kPeerAccounts[2]}) {
        SCOPED_TRACE(account.user);
        ProfileContext context;
        // Widens the user name character by character, which is right for plain ASCII names.
        auto stub = LoggedOn(&context, std::u16string(account.user, account.user + std::strlen(account.user)),
                             account.password);
        ASSERT_TRUE(stub->IsLoggedOn());
        const std::string select = Command(*stub, "SELECT INBOX");
        // Exactly one message: a second delivery to the same Inbox would fail here.
        EXPECT_NE(select.find("* 1 EXISTS"), std::string::npos) << select;
        const std::string fetched = Command(*stub, "UID FETCH 1:* (BODY.PEEK[])");
        // The announced size and the bytes must both match, so the message was stored unchanged.
        EXPECT_NE(fetched.find("{" + std::to_string(mime.size()) + "}\r\n" + mime), std::string::npos)
            << fetched;
    }
}

TEST_F(SubmitCommandMailboxTest, ASenderTheAccountMayNotUseIsRefusedBeforeTheMessage) {
    ProfileContext context;
    auto alice = LoggedOn(&context, u"alice", u"alicepw");
    SubmitCommand command;
    std::string sender;
    // The sender is captured as cleaned, without brackets, because that is the form the refusal
    // text shows.
    ASSERT_EQ(command.Start(alice->NextTag(1), u"<bob@localhost>", &sender), S_OK);
    ASSERT_EQ(command.AddRecipient(u"carol@localhost"), S_OK);
    // Five bytes are announced but never sent: the refusal arrives where the continuation would
    // have been.
    ASSERT_EQ(command.FinishData(5), S_OK);
    ASSERT_EQ(alice->SendCommand(command.Text(), false), S_OK);
    char response[1024] = {};
    ASSERT_EQ(alice->OKResponse(response, sizeof response), E_FAIL);
    const HRESULT code = SubmitRefusalCode(response);
    EXPECT_EQ(code, SORVAN_E_SUBMIT_FROM_REFUSED);
    const SubmitRefusal refusal = ReadSubmitRefusal(code, response, sender, "Plans");
    // The specific code serves to pick the user's text; the result handed on is plain E_FAIL.
    EXPECT_EQ(refusal.result, E_FAIL);
    EXPECT_EQ(refusal.text,
              ReplaceRefusalMarks(LoadLanguageString(kTextSubmitFromRefused), "bob@localhost", "Plans"));
    // The session goes on: nothing of the message was sent.
    EXPECT_NE(Command(*alice, "NOOP").find(" OK"), std::string::npos);
}

}  // namespace
}  // namespace sorvan
