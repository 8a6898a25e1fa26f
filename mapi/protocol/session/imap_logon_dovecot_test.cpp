// Logon against a real IMAP server: a throwaway Dovecot on loopback. Dovecot authenticates with
// LOGIN, CRAM-MD5 and DIGEST-MD5 (its log names the user and the mechanism), then refuses the
// server's own commands: "VYNSETUSERAGENTINFO" is passed over, and the refused "VYNSTART" ends the
// logon with SORVAN_E_FAILED_VYNSTART after the session was logged on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using testing::DovecotMechanism;

class ImapLogonDovecotTest : public testing::LogonDovecotSuite<ImapLogonDovecotTest> {
protected:
    // Logs on as `user`, and returns the result.
    [[nodiscard]] HRESULT LogOn(std::int16_t method, const std::u16string& user,
                                const std::u16string& password, CImapStub** stubOut = nullptr) {
        context_.SetConnectionSettings(
            testing::SessionSettings(&context_, peer_->ImapPort(), method, user, password));
        stub_ = std::make_unique<CImapStub>(&context_);
        if (stubOut != nullptr) {
            *stubOut = stub_.get();
        }
        return stub_->Relogon();
    }

    std::unique_ptr<CImapStub> stub_;
};

// Each mechanism logs each account on, passwords beyond ASCII included: carol's fits the ANSI
// code page (and Dovecot keeps it in its bytes), dmitri's does not (kept in UTF-8).
TEST_F(ImapLogonDovecotTest, EveryMechanismLogsOn) {
    for (const std::int16_t method : {kAuthLogin, kAuthCramMd5, kAuthDigestMd5}) {
        for (const testing::PeerAccount& account : testing::kPeerAccounts) {
            SCOPED_TRACE(std::string(account.user) + " with " + DovecotMechanism(method));
            SetFirstLogonFlag(true);
            const std::size_t boxes = notifier_.Boxes().size();
            const std::string before = DovecotLog();
            testing::ScopedLogCapture log;
            const std::u16string user(account.user, account.user + std::strlen(account.user));
            EXPECT_EQ(LogOn(method, user, account.password), SORVAN_E_FAILED_VYNSTART);
            // Logged on: the session start was sent and refused by the server.
            EXPECT_TRUE(testing::Logged(log, kLogWarning, "): failed: 80070057 (MAPI_E_INVALID_PARAMETER)"));
            EXPECT_FALSE(testing::Logged(log, kLogWarning, "not logged"));
            // Dovecot's log process writes the line a moment after the login.
            const std::string login = "Login: user=<" + std::string(account.user) +
                                      "@localhost>, method=" + DovecotMechanism(method);
            EXPECT_TRUE(testing::Eventually([&] {
                return DovecotLog().substr(before.size()).find(login) != std::string::npos;
            })) << DovecotLog().substr(before.size());
            // One box: the refused session.
            ASSERT_EQ(notifier_.Boxes().size(), boxes + 1);
            EXPECT_EQ(notifier_.Boxes().back().textId, static_cast<std::uint32_t>(kTextSessionRefused));
            EXPECT_EQ(stub_->AuthenticationMethod(), method);
            EXPECT_FALSE(stub_->IsConnected());
        }
    }
}

struct WrongPasswordCase {
    std::int16_t method;
    std::uint32_t box;
};

TEST_F(ImapLogonDovecotTest, WrongPasswordIsRefused) {
    const WrongPasswordCase cases[] = {
        {kAuthLogin, kTextLogonFailed},
        {kAuthCramMd5, kTextCredentialsRefused},
        {kAuthDigestMd5, kTextCredentialsRefused},
    };
    for (const WrongPasswordCase& c : cases) {
        SCOPED_TRACE(DovecotMechanism(c.method));
        SetFirstLogonFlag(true);
        const std::size_t boxes = notifier_.Boxes().size();
        CImapStub* stub = nullptr;
        EXPECT_EQ(LogOn(c.method, u"alice", u"wrong password", &stub), MAPI_E_LOGON_FAILED);
        EXPECT_FALSE(stub->IsLoggedOn());
        ASSERT_EQ(notifier_.Boxes().size(), boxes + 1);
        EXPECT_EQ(notifier_.Boxes().back().textId, c.box);
        // A refused password is no reason to give the mechanism up.
        EXPECT_EQ(stub->AuthenticationMethod(), c.method);
        EXPECT_FALSE(FirstLogonFlag());
    }
}

// The capability query reads Dovecot's answer (after its greeting, on a fresh connection).
TEST_F(ImapLogonDovecotTest, CapabilitiesOfTheServer) {
    CImapStub* stub = nullptr;
    ASSERT_EQ(LogOn(kAuthCramMd5, u"bob", u"bob secret", &stub), SORVAN_E_FAILED_VYNSTART);
    ASSERT_EQ(stub->ConnectToServer(u"127.0.0.1", peer_->ImapPort(), 0), S_OK);
    EXPECT_TRUE(stub->Capability(CImapStub::ImapCapability::kCramMd5));
    EXPECT_TRUE(stub->Capability(CImapStub::ImapCapability::kDigestMd5));
    EXPECT_TRUE(stub->Capability(CImapStub::ImapCapability::kLogin));
    EXPECT_FALSE(stub->Capability(CImapStub::ImapCapability::kGssapi));
    EXPECT_FALSE(stub->Capability(CImapStub::ImapCapability::kAccessRights));
    EXPECT_FALSE(stub->Capability(static_cast<CImapStub::ImapCapability>(6)));
}

}  // namespace
}  // namespace sorvan
