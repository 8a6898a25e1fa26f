// The GSSAPI client: target names, failures without a realm, and whole RFC 4752 exchanges
// against a throwaway MIT realm, with MIT's own acceptor playing the server and every server
// message read through SaslReadAnswer as an IMAP server would send it.
#include "mapi/protocol/sasl/gssapi_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/base/stream/memory_stream.h"
#include "mapi/protocol/sasl/digest_md5.h"
#include "mapi/protocol/sasl/sasl_answer.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/sspi/computer_name.h"
#include "platform/sspi/testing/gss_acceptor.h"
#include "platform/sspi/testing/kerberos_realm.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;
using sspi::test::GssAcceptor;

// Sets the computer's DNS domain for one scope.
class ScopedDomain {
public:
    explicit ScopedDomain(const char16_t* domain) { sspi::test::SetComputerDnsDomain(domain); }
    ~ScopedDomain() { sspi::test::SetComputerDnsDomain(nullptr); }
};

// The computer's DNS domain, the host as the logon names it, and the target name they make.
struct TargetCase {
    const char16_t* domain;
    std::string host;
    std::u16string target;
};

TEST(GssapiTargetNameTest, HostFormsGiveTheirNames) {
    struct Case {
        std::u16string host;
        std::u16string domain;
        std::u16string name;
    };
    const Case cases[] = {
        {u"mail@EXAMPLE.COM", u"corp.example", u"imap/mail@EXAMPLE.COM"},
        {u"mail.example.com@EXAMPLE.COM", u"corp.example", u"imap/mail.example.com@EXAMPLE.COM"},
        {u"mail.example.com", u"corp.example", u"imap/mail.example.com@corp.example"},
        {u"mail", u"corp.example", u"imap/mail.corp.example@corp.example"},
        // Without a domain, Kerberos chooses the realm.
        {u"mail", u"", u"imap/mail"},
        {u"mail.example.com", u"", u"imap/mail.example.com"},
        {u"mail@EXAMPLE.COM", u"", u"imap/mail@EXAMPLE.COM"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GssapiTargetName(u"imap", c.host, c.domain), c.name)
            << std::string(c.host.begin(), c.host.end());
    }
}

// Without a realm: a configuration whose KDC nobody serves, and no credential cache.
class GssapiNoRealmTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(directory_ / "krb5.conf")
            << "[libdefaults]\n  default_realm = TEST.LOCAL\n  dns_lookup_kdc = false\n  dns_lookup_realm = "
               "false\n"
               "  rdns = false\n[realms]\n  TEST.LOCAL = {\n    kdc = 127.0.0.1:9\n  }\n";
        environment_.Set("KRB5_CONFIG", directory_ / "krb5.conf");
        environment_.Set("KRB5CCNAME", "FILE:" + (directory_ / "no_ticket"));
    }
    void TearDown() override {
        environment_.Restore();
        sspi::test::UseGssLibrary(nullptr);
    }

    win32::test::TemporaryDirectory directory_;
    win32::test::ScopedEnvironment environment_;
};

// The first step builds the name from the computer's domain and, without a ticket, fails
// cleanly: no token, the status kept, nothing more accepted.
TEST_F(GssapiNoRealmTest, WithoutTicketTheFirstStepFails) {
    const TargetCase cases[] = {
        {u"corp.example", "mail", u"imap/mail.corp.example@corp.example"},
        {u"corp.example", "mail.example.com", u"imap/mail.example.com@corp.example"},
        {u"corp.example", "mail@EXAMPLE.COM", u"imap/mail@EXAMPLE.COM"},
        {u"", "mail", u"imap/mail"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.host);
        ScopedDomain domain(c.domain);
        GssapiContext gss;
        ASSERT_TRUE(GssapiStart(&gss, "imap", c.host, u"Kerberos")) << std::hex << gss.status;
        EXPECT_GE(gss.maxToken, 12000u);
        std::string token = "stale";
        EXPECT_EQ(GssapiStep(&gss, {}, &token), kGssapiFailed);
        EXPECT_EQ(token, "");
        EXPECT_EQ(gss.targetName, c.target);
        EXPECT_EQ(gss.status, SEC_E_NO_CREDENTIALS);
        EXPECT_FALSE(gss.hasContext);
        EXPECT_EQ(GssapiStep(&gss, {}, &token), kGssapiFailed);
        GssapiEnd(&gss);
        EXPECT_EQ(gss.functions, nullptr);
        EXPECT_FALSE(gss.hasCredentials);
    }
}

TEST_F(GssapiNoRealmTest, StartFailuresKeepTheirStatus) {
    GssapiContext gss;
    EXPECT_FALSE(GssapiStart(&gss, "imap", "mail", u"NTLM"));
    EXPECT_EQ(gss.status, SEC_E_SECPKG_NOT_FOUND);
    EXPECT_FALSE(GssapiStart(&gss, "imap", "", u"Kerberos"));
    EXPECT_EQ(gss.status, SEC_E_TARGET_UNKNOWN);
    EXPECT_FALSE(GssapiStart(&gss, "", "mail", u"Kerberos"));
    EXPECT_EQ(gss.status, SEC_E_TARGET_UNKNOWN);
    std::string token;
    EXPECT_EQ(GssapiStep(&gss, {}, &token), kGssapiFailed);

    // A machine without the GSS-API library: only this logon fails.
    sspi::test::UseGssLibrary("libsorvan_no_such_gssapi.so.9");
    EXPECT_FALSE(GssapiStart(&gss, "imap", "mail", u"Kerberos"));
    EXPECT_EQ(gss.status, SEC_E_INTERNAL_ERROR);
    EXPECT_EQ(gss.functions, nullptr);
    sspi::test::UseGssLibrary(nullptr);
    EXPECT_TRUE(GssapiStart(&gss, "imap", "mail", u"Kerberos"));
    // A challenge before the first token is not a step.
    EXPECT_EQ(GssapiStep(&gss, "\x01\x02"s, &token), kGssapiFailed);
    EXPECT_EQ(GssapiStep(&gss, {}, nullptr), kGssapiFailed);
}

// The server side of one AUTHENTICATE GSSAPI: MIT's acceptor, whose messages go out as IMAP
// continuation lines and come back through SaslReadAnswer.
class FakeImapServer {
public:
    // The server's answer to the client's base64 line, as the client reads it: kSaslChallenge
    // with the decoded bytes, kSaslCompleted, or kSaslFailed.
    int Answer(const std::string& line, std::string* data) {
        std::string reply;
        std::string text;
        if (!acceptor.Established()) {
            if (!acceptor.Accept(Base64DecodeText(line), &reply)) {
                text = "A000001 NO [AUTHENTICATIONFAILED] " + acceptor.ErrorText() + "\r\n";
            } else if (!acceptor.Established() || !reply.empty()) {
                text = "+ " + Base64EncodeText(reply, kBase64NoCrLf) + "\r\n";
            } else {
                text = Offer();
            }
        } else if (!offered_) {
            // The client's empty answer to the last context token.
            text = line.empty() ? Offer() : "A000001 BAD expected an empty line\r\n";
        } else {
            std::string plain;
            bool confidential = true;
            if (acceptor.Unwrap(Base64DecodeText(line), &plain, &confidential)) {
                answer = plain;
                answerConfidential = confidential;
                text = "* CAPABILITY IMAP4rev1 IDLE\r\nA000001 OK Logged in\r\n";
            } else {
                text = "A000001 NO cannot unwrap: " + acceptor.ErrorText() + "\r\n";
            }
        }
        MemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
        return SaslReadAnswer(&stream, data, kSaslImap, "A000001");
    }

    GssAcceptor acceptor;
    std::string offer = "\x07\x00\x10\x00"s;  // every layer, 4096 bytes
    std::string answer;
    bool answerConfidential = true;

private:
    std::string Offer() {
        offered_ = true;
        return "+ " + Base64EncodeText(acceptor.Wrap(offer, false), kBase64NoCrLf) + "\r\n";
    }

    bool offered_ = false;
};

class GssapiKerberosTest : public sspi::test::KerberosRealmTest {
protected:
    // Runs the client against the server as the logon does; the last result of GssapiStep.
    static int Exchange(GssapiContext* gss, FakeImapServer* server, int* steps) {
        std::string challenge;
        int result = kGssapiFailed;
        for (*steps = 0; *steps < 10; ++*steps) {
            std::string token;
            result = GssapiStep(gss, challenge, &token);
            if (result == kGssapiFailed) {
                return result;
            }
            const int answer = server->Answer(token, &challenge);
            if (answer == kSaslCompleted) {
                return result;
            }
            if (answer != kSaslChallenge) {
                ADD_FAILURE() << "the server refused the step";
                return kGssapiFailed;
            }
        }
        ADD_FAILURE() << "no end after 10 steps";
        return kGssapiFailed;
    }
};

TEST_F(GssapiKerberosTest, WholeExchangeChoosesNoSecurityLayer) {
    const TargetCase cases[] = {
        {u"test.local", "localhost", u"imap/localhost.test.local@test.local"},
        {u"corp.example", "localhost@TEST.LOCAL", u"imap/localhost@TEST.LOCAL"},
        {u"", "localhost", u"imap/localhost"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.host);
        ScopedDomain domain(c.domain);
        GssapiContext gss;
        ASSERT_TRUE(GssapiStart(&gss, "imap", c.host, u"Kerberos")) << std::hex << gss.status;
        FakeImapServer server;
        int steps = 0;
        ASSERT_EQ(Exchange(&gss, &server, &steps), kGssapiLayerAnswered) << sspi::LastErrorText();
        EXPECT_EQ(gss.targetName, c.target);
        // Three steps (0 to 2): the context token, the empty line after mutual authentication,
        // the layer answer.
        EXPECT_EQ(steps, 2);
        EXPECT_EQ(server.acceptor.ClientName(), "alice@TEST.LOCAL");
        // RFC 4752: layer 1 (none) and a largest message of 0, not the server's offer echoed.
        EXPECT_EQ(server.answer, "\x01\x00\x00\x00"s);
        EXPECT_FALSE(server.answerConfidential);
        std::string token;
        EXPECT_EQ(GssapiStep(&gss, "more"s, &token), kGssapiFailed);
    }
}

TEST_F(GssapiKerberosTest, OffersWithoutNoLayerOrOfTheWrongSizeFail) {
    // (An empty offer is no case here: MIT's unwrap of an empty message leaks its output.)
    const std::string offers[] = {"\x06\x00\x10\x00"s, "\x01\x00\x00"s, "\x01\x00\x00\x00\x00"s};
    for (const std::string& offer : offers) {
        SCOPED_TRACE(offer.size());
        ScopedDomain domain(u"");
        GssapiContext gss;
        ASSERT_TRUE(GssapiStart(&gss, "imap", "localhost", u"Kerberos"));
        FakeImapServer server;
        server.offer = offer;
        int steps = 0;
        EXPECT_EQ(Exchange(&gss, &server, &steps), kGssapiFailed);
        EXPECT_EQ(steps, 2);
        EXPECT_EQ(server.answer, "");
        EXPECT_NE(gss.status, SEC_E_OK);
    }
}

TEST_F(GssapiKerberosTest, AlteredServerTokensFail) {
    ScopedDomain domain(u"");
    GssapiContext gss;
    ASSERT_TRUE(GssapiStart(&gss, "imap", "localhost", u"Kerberos"));
    GssAcceptor acceptor;
    std::string token;
    ASSERT_EQ(GssapiStep(&gss, {}, &token), kGssapiContinue);
    std::string reply;
    ASSERT_TRUE(acceptor.Accept(Base64DecodeText(token), &reply)) << acceptor.ErrorText();
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(GssapiStep(&gss, reply, &token), kGssapiComplete);
    EXPECT_EQ(token, "");
    std::string offer = acceptor.Wrap("\x01\x00\x10\x00"s, false);
    offer[offer.size() / 2] ^= 0x40;
    EXPECT_EQ(GssapiStep(&gss, offer, &token), kGssapiFailed);
    EXPECT_EQ(token, "");
}

TEST_F(GssapiKerberosTest, UnknownServiceFailsTheFirstStep) {
    ScopedDomain domain(u"");
    GssapiContext gss;
    ASSERT_TRUE(GssapiStart(&gss, "imap", "nowhere@TEST.LOCAL", u"Kerberos"));
    std::string token;
    EXPECT_EQ(GssapiStep(&gss, {}, &token), kGssapiFailed);
    EXPECT_EQ(gss.status, SEC_E_TARGET_UNKNOWN);
}

}  // namespace
}  // namespace sorvan::sasl
