// Logon against a real IMAP server (a throwaway Dovecot) when things go wrong: a password the
// server keeps in UTF-8, and a loopback proxy between the two (tests/peers/flaky_proxy.py) that
// resets the first connection during the capability query, forges the completion of a DIGEST-MD5
// exchange, or trickles the server's bytes; and a TLS server (openssl s_server) behind the
// trickling proxy. Every wait is bounded by a short I/O time-out of the session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/flaky_proxy.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/openssl_server.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::DovecotMechanism;
using testing::FlakyProxy;
using testing::Logged;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

class ImapLogonFlakyTest : public testing::LogonDovecotSuite<ImapLogonFlakyTest> {
protected:
    // A session for 127.0.0.1:`port`.
    std::unique_ptr<CImapStub> Session(std::uint16_t port, std::int16_t method, const std::u16string& user,
                                       const std::u16string& password) {
        context_.SetConnectionSettings(testing::SessionSettings(&context_, port, method, user, password));
        return std::make_unique<CImapStub>(&context_);
    }

    // Whether Dovecot logs `user`'s login with `method` after the log's first `from` bytes.
    bool DovecotLogsLogin(std::size_t from, const char* user, std::int16_t method) {
        const std::string login =
            "Login: user=<" + std::string(user) + "@localhost>, method=" + DovecotMechanism(method);
        return testing::Eventually(
            [&] { return DovecotLog().substr(from).find(login) != std::string::npos; });
    }

    std::vector<std::uint32_t> BoxesSince(std::size_t before) const {
        const std::vector<std::uint32_t> ids = notifier_.TextIds();
        return {ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()};
    }
};

// erik's password is carol's, kept in UTF-8 by the server. Every mechanism sends it in the ANSI
// code page first, is refused without a box, logs on with UTF-8, and keeps that for the profile:
// the next logon goes in UTF-8 at once. (Dovecot then refuses the session start, which only a
// logged-on session is sent.)
TEST_F(ImapLogonFlakyTest, PasswordKeptInUtf8LogsOnAtTheSecondTry) {
    for (const std::int16_t method : {kAuthLogin, kAuthCramMd5, kAuthDigestMd5}) {
        SCOPED_TRACE(DovecotMechanism(method));
        context_.SetPasswordInUtf8(false);
        auto stub = Session(peer_->ImapPort(), method, u"erik", u"p\u00e4ssw\u00f6rd");
        for (const bool first : {true, false}) {
            SCOPED_TRACE(first ? "first logon" : "next logon");
            SetFirstLogonFlag(true);
            const std::size_t boxes = notifier_.Boxes().size();
            const std::size_t before = DovecotLog().size();
            testing::ScopedLogCapture log;
            EXPECT_EQ(stub->Relogon(), SORVAN_E_FAILED_VYNSTART);
            EXPECT_EQ(Logged(log, kLogInfo, "trying it once in UTF-8"), first);
            EXPECT_TRUE(context_.PasswordInUtf8());
            EXPECT_TRUE(DovecotLogsLogin(before, "erik", method)) << DovecotLog().substr(before);
            EXPECT_EQ(BoxesSince(boxes), (std::vector<std::uint32_t>{kTextSessionRefused}));
        }
    }
}

// One reset during the capability query is a lost connection: DIGEST-MD5 stays the method (no
// downgrade to CRAM-MD5, no box about a mechanism), and the next logon uses it.
TEST_F(ImapLogonFlakyTest, ResetDuringTheCapabilityQueryKeepsDigestMd5) {
    FlakyProxy proxy;
    ASSERT_TRUE(proxy.Start(peer_->ImapPort(), {"--reset-first", " CAPABILITY"}));
    auto stub = Session(proxy.Port(), kAuthDigestMd5, u"alice", u"alicepw");
    stub->SetIoTimeout(10000);
    const std::size_t boxes = notifier_.Boxes().size();
    EXPECT_EQ(stub->Relogon(), kConnectionLost);
    EXPECT_EQ(proxy.NextEvent(), "reset 1");
    EXPECT_EQ(stub->AuthenticationMethod(), kAuthDigestMd5);
    EXPECT_EQ(BoxesSince(boxes), (std::vector<std::uint32_t>{kTextLogonFailed}));

    SetFirstLogonFlag(true);
    const std::size_t before = DovecotLog().size();
    EXPECT_EQ(stub->Relogon(), SORVAN_E_FAILED_VYNSTART);
    EXPECT_EQ(stub->AuthenticationMethod(), kAuthDigestMd5);
    EXPECT_TRUE(DovecotLogsLogin(before, "alice", kAuthDigestMd5)) << DovecotLog().substr(before);
}

// Someone on the path who knows no password answers the client's DIGEST-MD5 response with a
// completion of its own instead of the server's proof: the client is not logged on.
TEST_F(ImapLogonFlakyTest, ForgedDigestMd5CompletionIsRefused) {
    FlakyProxy proxy;
    ASSERT_TRUE(proxy.Start(peer_->ImapPort(), {"--forge-completion"}));
    auto stub = Session(proxy.Port(), kAuthDigestMd5, u"alice", u"alicepw");
    stub->SetIoTimeout(10000);
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub->Relogon(), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(proxy.NextEvent(), "forged 1");
    EXPECT_TRUE(Logged(log, kLogWarning, "the server failed to prove itself"));
    EXPECT_FALSE(stub->IsLoggedOn());
    EXPECT_FALSE(stub->IsConnected());
}

// The server's replies trickle in a byte every 100 ms: the first reply ends after a window of the
// session's I/O time-out (two seconds here) that brought only a trickle, though bytes kept coming,
// and the logon fails as a lost connection.
TEST_F(ImapLogonFlakyTest, TricklingServerEndsWithinTheIoTimeOut) {
    FlakyProxy proxy;
    ASSERT_TRUE(proxy.Start(peer_->ImapPort(), {"--trickle-ms", "100"}));
    auto stub = Session(proxy.Port(), kAuthLogin, u"alice", u"alicepw");
    stub->SetIoTimeout(2000);
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub->Relogon(), kConnectionLost);
    EXPECT_TRUE(Logged(log, kLogWarning, "bytes within 2000 ms"));
    EXPECT_FALSE(stub->IsConnected());
}

// The TLS handshake with openssl s_server whose bytes trickle in through the proxy ends after a
// window of the I/O time-out that brought only a trickle.
TEST_F(ImapLogonFlakyTest, TricklingTlsHandshakeEndsWithinTheIoTimeOut) {
    win32::test::TemporaryDirectory directory;
    testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.Make(directory.Path()));
    testing::OpenSslServer server;
    ASSERT_TRUE(server.Start(certificates.serverCertificate, certificates.serverKey));
    FlakyProxy proxy;
    ASSERT_TRUE(proxy.Start(server.Port(), {"--trickle-ms", "20"}));
    ConnectionSettings settings = testing::SessionSettings(&context_, proxy.Port());
    settings.trust.caFile = certificates.caCertificate;
    context_.SetConnectionSettings(settings);
    CImapStub stub(&context_);
    stub.SetIoTimeout(2000);
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub.ConnectToServer(u"localhost", proxy.Port(), 1), kConnectionLost);
    EXPECT_TRUE(Logged(log, kLogWarning, "bytes within 2000 ms"));
    EXPECT_NE(std::string(stub.LastConnectError()).find("TLS handshake with localhost failed"),
              std::string::npos)
        << stub.LastConnectError();
}

}  // namespace
}  // namespace sorvan
