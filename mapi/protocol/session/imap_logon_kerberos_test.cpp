// The GSSAPI logon against Dovecot with a throwaway MIT Kerberos realm on loopback: with alice's
// ticket the session logs on (and Dovecot then refuses "VYNSTART"); without one the logon fails
// before anything of the exchange is sent.
#include <gtest/gtest.h>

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
#include "platform/sspi/computer_name.h"
#include "platform/sspi/testing/kerberos_realm.h"

namespace sorvan {
namespace {

class ImapLogonKerberosTest : public testing::DovecotSuite<ImapLogonKerberosTest> {
protected:
    static void SetUpTestSuite() {
        realm_ = std::make_unique<sspi::test::KerberosRealm>();
        if (!realm_->Start({}, true)) {
            NotStarted(realm_->SkipReason(), "the Kerberos test realm did not start");
            return;
        }
        realm_->UseEnvironment();
        StartDovecot({"--gssapi-keytab", realm_->Setting("service_keytab"), "--krb5-config",
                      realm_->Setting("krb5_config")});
    }
    static void TearDownTestSuite() {
        DovecotSuite::TearDownTestSuite();
        realm_.reset();
    }

    void SetUp() override {
        DovecotSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SetFirstLogonFlag(true);
        // The service principal is imap/localhost: no DNS domain joins the host name.
        sspi::test::SetComputerDnsDomain(u"");
    }
    void TearDown() override { sspi::test::SetComputerDnsDomain(nullptr); }

    std::unique_ptr<CImapStub> Session() {
        ConnectionSettings settings =
            testing::SessionSettings(&context_, peer_->ImapPort(), kAuthGssapi, u"alice", u"unused");
        settings.host = u"localhost";
        context_.SetConnectionSettings(settings);
        return std::make_unique<CImapStub>(&context_);
    }

    static inline std::unique_ptr<sspi::test::KerberosRealm> realm_;

    ProfileContext context_;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(ImapLogonKerberosTest, TicketLogsOn) {
    const std::string before = DovecotLog();
    auto stub = Session();
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub->Relogon(), SORVAN_E_FAILED_VYNSTART);
    // Logged on: the session start was sent and refused by the server.
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "): failed: 80070057 (MAPI_E_INVALID_PARAMETER)"));
    EXPECT_FALSE(testing::Logged(log, kLogWarning, "AUTH_GSSAPI"));
    // Dovecot's log process writes the line a moment after the login.
    EXPECT_TRUE(testing::Eventually([&] {
        const std::string added = DovecotLog().substr(before.size());
        return added.find("Login: user=<alice") != std::string::npos &&
               added.find("method=GSSAPI") != std::string::npos;
    })) << DovecotLog().substr(before.size());
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextSessionRefused}));
}

TEST_F(ImapLogonKerberosTest, WithoutTicketTheLogonFailsBeforeTheExchange) {
    realm_->SetVariable("KRB5CCNAME", "FILE:" + realm_->Setting("dir") + "/no-such-ccache");
    const std::string before = DovecotLog();
    auto stub = Session();
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub->Relogon(), MAPI_E_LOGON_FAILED);
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "AUTH_GSSAPI authentication failed"));
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextGssapiFailed}));
    EXPECT_FALSE(stub->IsLoggedOn());
    // Nothing of an exchange was started: the connection is still usable.
    EXPECT_TRUE(stub->IsConnected());
    EXPECT_TRUE(stub->Capability(CImapStub::ImapCapability::kGssapi));
    const std::string added = DovecotLog().substr(before.size());
    EXPECT_EQ(added.find("method=GSSAPI"), std::string::npos) << added;
    realm_->SetVariable("KRB5CCNAME", realm_->Setting("ccache"));
}

}  // namespace
}  // namespace sorvan
