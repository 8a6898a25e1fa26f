// The protocol stub against a real IMAP server: a throwaway Dovecot on loopback, plain and with
// implicit TLS, trusting its certificate by CA file and by pinned fingerprint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/flaky_proxy.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/testing/run_tool.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/connection/error_stream.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"

namespace sorvan {
namespace {

using testing::TestStub;

// "AB:CD:..." of the certificate, as openssl prints it.
std::string Sha256Fingerprint(const std::string& certificate) {
    const testing::ToolResult result = testing::RunTool(
        testing::kOpenSsl, {"x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"});
    const std::size_t equals = result.out.find('=');
    if (!result.Succeeded() || equals == std::string::npos) {
        ADD_FAILURE() << "no fingerprint: " << result.err;
        return {};
    }
    std::string fingerprint = result.out.substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) {
        fingerprint.pop_back();
    }
    return fingerprint;
}

class ProtocolStubDovecotTest : public testing::DovecotSuite<ProtocolStubDovecotTest> {
protected:
    // Connects with the trust given, asks for the capabilities and disconnects.
    static void CapabilityExchange(std::uint16_t port, std::uint32_t tls,
                                   const TeskelSSL::TrustSettings& trust, const char16_t* host) {
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context, trust, host));
        TestStub stub(&context);
        ASSERT_EQ(stub.OpenConnection(host, port, tls), S_OK) << stub.LastConnectError();
        ASSERT_EQ(stub.Send("CAPABILITY"), S_OK);
        EXPECT_EQ(stub.tag, "A000001");
        std::string response;
        // The greeting, the capabilities and the completion.
        EXPECT_EQ(stub.Receive(&response), S_OK);
        EXPECT_NE(response.find("IMAP4rev1"), std::string::npos) << response;
        EXPECT_NE(response.find("\r\nA000001 OK "), std::string::npos) << response;
        stub.Disconnect();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(stub.Send("NOOP"), testing::kInvalidFunction);
        }
        EXPECT_NE(CastTo<ErrorStream>(stub.CurrentStream()), nullptr);
    }
};

TEST_F(ProtocolStubDovecotTest, PlainCapability) {
    CapabilityExchange(peer_->ImapPort(), 0, {}, u"127.0.0.1");
}

TEST_F(ProtocolStubDovecotTest, TlsCapabilityTrustingTheCaFile) {
    CapabilityExchange(peer_->ImapsPort(), 1, {peer_->Certificate(), ""}, u"localhost");
}

TEST_F(ProtocolStubDovecotTest, TlsCapabilityTrustingThePinnedFingerprint) {
    const std::string fingerprint = Sha256Fingerprint(peer_->Certificate());
    ASSERT_FALSE(fingerprint.empty());
    CapabilityExchange(peer_->ImapsPort(), 1, {"", fingerprint}, u"127.0.0.1");
}

TEST_F(ProtocolStubDovecotTest, TlsWithoutTrustIsRefused) {
    ProfileContext context;
    context.SetConnectionSettings(testing::SettingsFor(&context, {}, u"localhost"));
    TestStub stub(&context);
    EXPECT_EQ(stub.OpenConnection(u"localhost", peer_->ImapsPort(), 1), testing::kConnectionLost);
    EXPECT_NE(std::string(stub.LastConnectError()).find("certificate"), std::string::npos)
        << stub.LastConnectError();
    EXPECT_FALSE(stub.IsConnected());
}

// Progress bounds a reply, not its length. Through a proxy that slows Dovecot's bytes once the
// FETCH is sent: at 8 KB/s the 40 KB message takes two and a half times the stub's two-second
// time-out and is read whole; at twenty bytes a second it is a trickle, and the reply fails within
// a window or two. (The time-out bounds the LOGIN too, which a loaded machine has taken more than
// half a second to answer.)
TEST_F(ProtocolStubDovecotTest, AReplyThatKeepsComingIsReadWholeAndATrickleEnds) {
    const std::string body = "Subject: slow\r\n\r\n" + std::string(40000, 'x') + "\r\n";
    {
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context));
        TestStub stub(&context);
        ASSERT_EQ(stub.OpenConnection(u"127.0.0.1", peer_->ImapPort(), 0), S_OK) << stub.LastConnectError();
        std::string response;
        ASSERT_EQ(stub.Send("LOGIN alice alicepw"), S_OK);
        ASSERT_EQ(stub.Receive(&response), S_OK) << response;
        ASSERT_EQ(stub.Send("CREATE Slow"), S_OK);
        (void)stub.Receive(&response);
        ASSERT_EQ(stub.Send("APPEND Slow {" + std::to_string(body.size()) + "+}\r\n" + body), S_OK);
        ASSERT_EQ(stub.Receive(&response), S_OK) << response;
        stub.Disconnect();
    }
    const struct {
        const char* name;
        std::vector<std::string> slowing;
        bool whole;
    } cases[] = {
        {"a steady 8 KB/s", {"--rate", "8000", "--slow-after", " FETCH "}, true},
        {"a trickle", {"--trickle-ms", "50", "--slow-after", " FETCH "}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FlakyProxy proxy;
        ASSERT_TRUE(proxy.Start(peer_->ImapPort(), c.slowing));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context));
        TestStub stub(&context);
        stub.SetIoTimeout(2000);
        ASSERT_EQ(stub.OpenConnection(u"127.0.0.1", proxy.Port(), 0), S_OK) << stub.LastConnectError();
        std::string response;
        ASSERT_EQ(stub.Send("LOGIN alice alicepw"), S_OK);
        ASSERT_EQ(stub.Receive(&response), S_OK) << response;
        ASSERT_EQ(stub.Send("SELECT Slow"), S_OK);
        ASSERT_EQ(stub.Receive(&response), S_OK) << response;
        ASSERT_EQ(stub.Send("FETCH 1 BODY.PEEK[]"), S_OK);
        const HRESULT result = stub.Receive(&response);
        if (c.whole) {
            EXPECT_EQ(result, S_OK);
            EXPECT_NE(response.find(body), std::string::npos);
            EXPECT_TRUE(stub.IsConnected());
        } else {
            EXPECT_EQ(result, testing::kConnectionLost);
            EXPECT_LT(response.size(), 200u);
            EXPECT_FALSE(stub.IsConnected());
        }
        stub.Disconnect();
    }
}

}  // namespace
}  // namespace sorvan
