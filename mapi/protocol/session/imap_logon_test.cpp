// Logon against the scripted test server: the commands it sends, what each method does when the
// server refuses or does not offer it, the password and quota reports, the session start's
// version check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::Script;
using testing::ScriptedServer;

// RFC 2195's CRAM-MD5 for alice/alicepw and the challenge "<12345@localhost>", computed with
// Python's hmac and base64.
constexpr const char* kCramChallenge = "PDEyMzQ1QGxvY2FsaG9zdD4=";
// This matches only Session's default user and password together with kCramChallenge, because the
// digest is keyed with the password and taken over the challenge. Change one of the three and this
// line must be computed again. CramAttempt, used with other passwords, accepts any base64 answer
// instead.
constexpr const char* kCramAnswer = "YWxpY2UgZjI4YmMyYzgyMDJhMzhhNjM2YTYwYzE4ZGNhOTcwMTc=";
// A DIGEST-MD5 challenge (realm localhost, a nonce, qop auth, UTF-8, md5-sess), one without a
// nonce, and a server proof that cannot be right.
constexpr const char* kDigestChallenge =
    "cmVhbG09ImxvY2FsaG9zdCIsbm9uY2U9Ik9BNk1HOXRFUUdtMmhoIixxb3A9ImF1dGgiLGNoYXJzZXQ9dXRmLTgsYWxnb3JpdGhtPW1k"
    "NS1zZXNz";
// A client cannot form a DIGEST-MD5 response without the server's nonce, so this challenge makes
// the client itself give up in the middle of an exchange.
constexpr const char* kDigestChallengeWithoutNonce =
    "cmVhbG09ImxvY2FsaG9zdCIscW9wPSJhdXRoIixjaGFyc2V0PXV0Zi04LGFsZ29yaXRobT1tZDUtc2Vzcw==";
constexpr const char* kWrongProof = "cnNwYXV0aD0wMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMA==";

// Offers both challenge mechanisms and does not name LOGINDISABLED, so LOGIN, CRAM-MD5 and
// DIGEST-MD5 all get as far as their own command. AUTH=GSSAPI is absent on purpose: the GSSAPI
// cases count on ending with kTextNoGssapi after this line.
constexpr const char* kCapabilities =
    "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN AUTH=CRAM-MD5 AUTH=DIGEST-MD5";

// The steps after a successful authentication: the short session start and the quota.
Script AfterAuthentication() {
    // The quota is asked only after a session start that succeeded. Scripts for a start that fails
    // therefore cannot use this helper and put ShortStartSteps and QuotaSteps together themselves.
    return testing::ShortStartSteps().Then(testing::QuotaSteps());
}

// Begins with its own capability query but without the user agent. It fits behind Greeting, when a
// second mechanism is tried on the same connection, or behind UserAgentSteps, when CRAM-MD5 is the
// first mechanism of a new connection. The answer is compared exactly, so the logon must be alice
// with alicepw.
Script CramExchange() {
    return Exchange("CAPABILITY", {kCapabilities})
        .Cmd("AUTHENTICATE CRAM-MD5")
        .Line("+ " + std::string(kCramChallenge))
        .Expect(kCramAnswer)
        .Line("${tag} OK logged in");
}

// The user agent and the capabilities, `capability` the server's line.
Script Greeting(const std::string& capability = kCapabilities) {
    // Everything the client sends before its first authentication command, in this order. It makes
    // two tagged commands, so on a new connection the authentication command is the third one and
    // carries the tag A000003. A further logon on a connection that is still open sends both
    // commands again.
    return testing::UserAgentSteps().Then(Exchange("CAPABILITY", {capability}));
}

// Each test plays a script on a ScriptedServer, points a CImapStub at its port, and checks three
// things: the result, what the recorders saw, and the server's verdict from Wait. The stubs are
// locals of the test bodies and hold a pointer to the fixture's context, so they are gone before
// the members below are destroyed.
class ImapLogonTest : public ::testing::Test {
protected:
    // TLS is initialised once for the whole suite; 0 means success.
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    // The flag lives outside the fixture and is cleared by a logon, whether it succeeds or fails,
    // so a value left by an earlier test would change this one. Tests that log on several times
    // and expect a message box each time set it again before the next logon.
    void SetUp() override { SetFirstLogonFlag(true); }

    // A session for the server on `port` with `method`.
    std::unique_ptr<CImapStub> Session(std::uint16_t port, std::int16_t method = kAuthLogin,
                                       const std::u16string& user = u"alice",
                                       const std::u16string& password = u"alicepw") {
        // Stores the settings first, then makes the stub, which knows its host from then on;
        // connecting is left to Relogon, Logon or ConnectToServer. The UTF-8 password flag of the
        // context is not reset here: TheFormThatWorkedGoesFirst sets it before this call and
        // relies on it afterwards.
        context_.SetConnectionSettings(testing::SessionSettings(&context_, port, method, user, password));
        return std::make_unique<CImapStub>(&context_);
    }

    // Outlives the single stub: the password state and the password form that worked are kept
    // here, so a test that loops over cases carries them from one case to the next unless it
    // resets them.
    ProfileContext context_;
    // Records balloons and also supplies the Outlook level for the user agent. Balloons pile up
    // over a test, so loops that check them per case call Clear first.
    testing::RecordingAddin addin_;
    // Collects the message boxes of the whole test and is not cleared between cases. Loops
    // therefore note the number of boxes before a logon and look only at what was added.
    testing::RecordingNotifier notifier_;
};

// Uses a user name and a password of three bytes each, one with a space inside. As literals they
// need no quoting, and the "+" in "{3+}" means that the client does not wait for the server's
// go-ahead, which is what lets the command and both values leave in a single write.
TEST_F(ImapLogonTest, LoginSendsTheCredentialsAsLiteralsInOneWrite) {
    ScriptedServer server;
    // The script sends no "+" line between the literals; a client that waited for one would never
    // get on. The explicit tag pins LOGIN as the third command of the connection.
    ASSERT_TRUE(server.Start(Greeting()
                                 .Cmd("LOGIN {3+}")
                                 .WithTag("A000003")
                                 .Expect("abc {3+}")
                                 .Expect("a c")
                                 .Line("${tag} OK logged in")
                                 .Then(AfterAuthentication())
                                 .ExpectClose()));
    auto stub = Session(server.Port(), kAuthLogin, u"abc", u"a c");
    testing::RecordingProfiler profiler;
    testing::ScopedProfiler installed(&profiler);
    // The 7 is none of the expected results (-1, 1 and 0), so an output that Logon left untouched
    // would show up.
    std::uint32_t validity = 7;
    std::uint32_t first = 7;
    std::uint32_t second = 7;
    ASSERT_EQ(stub->Logon(u"abc", u"a c", &validity, &first, &second), S_OK);
    EXPECT_TRUE(stub->IsLoggedOn());
    // -1 stands for "no expiry to report"; the default session start steps carry no password that
    // is about to expire.
    EXPECT_EQ(validity, static_cast<std::uint32_t>(-1));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);
    // User agent, capabilities, LOGIN, session start, quota: one write each.
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), 5);
    // A successful logon clears the flag too, not only a failed one.
    EXPECT_FALSE(FirstLogonFlag());
    EXPECT_TRUE(notifier_.Boxes().empty());
    EXPECT_TRUE(addin_.Balloons().empty());
    // The script ends with ExpectClose, so the client has to close its side before Wait can report
    // that the script was played to its end.
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A word in a status line's text disables nothing: LOGIN stays offered unless the CAPABILITY data
// names LOGINDISABLED.
TEST_F(ImapLogonTest, LoginDisabledOnlyByTheCapabilityData) {
    ScriptedServer server;
    // The one argument holds two server lines joined by CR LF: a status line that only mentions
    // the word, then the real capability data. The data and the tagged "ok" are in lower case, so
    // the logon also depends on matching both without regard to case.
    ASSERT_TRUE(
        server.Start(Greeting("* OK LOGINDISABLED is only a word here\r\n* capability imap4rev1 auth=plain")
                         .Cmd("LOGIN {3+}")
                         .Expect("abc {3+}")
                         .Expect("a c")
                         .Line("${tag} ok logged in")
                         .Then(AfterAuthentication())
                         .ExpectClose()));
    auto stub = Session(server.Port(), kAuthLogin, u"abc", u"a c");
    EXPECT_EQ(stub->Logon(u"abc", u"a c", nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(stub->IsLoggedOn());
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The agent string is compared character by character with one built here from the same sources,
// so a change in the order, the separators or the padding of its parts fails the test.
TEST_F(ImapLogonTest, UserAgentNamesTheClientAndTheRecordedOutlook) {
    // Levels 0 and 4 have labels of their own. Level 5 and the unknown version share
    // OLK_UNSUPPORTED, so an Outlook that is not recognised still yields a complete agent string.
    const struct {
        int level;
        bool cached;
        const char* label;
    } cases[] = {
        {4, false, "OLK_2016"},
        {0, true, "OLK_2003"},
        {5, false, "OLK_UNSUPPORTED"},
        {kOutlookVersionUnknown, false, "OLK_UNSUPPORTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The instance number is padded to eight lower-case hex digits: 26 becomes 0000001a. Since
        // it is at most 65535, the largest form is 0000ffff.
        const std::string agent =
            FormatToString("%08x;%s;%s;%s;OLK 64-bit;%s", ProcessInstanceNumber(), ProductText().c_str(),
                           c.cached ? "cache on" : "cache off", c.label, SystemInformationText().c_str());
        ScriptedServer server;
        // A server that does not know the command still lets the client log on.
        ASSERT_TRUE(server.Start(Exchange("VYNSETUSERAGENTINFO \"" + agent + "\"", {}, "BAD unknown command")
                                     .Then(Exchange("CAPABILITY", {kCapabilities}))
                                     .Cmd("LOGIN {5+}")
                                     .Expect("alice {7+}")
                                     .Expect("alicepw")
                                     .Line("${tag} OK logged in")
                                     .Then(AfterAuthentication())
                                     .ExpectClose()));
        // Level and cache state have to be in place before Relogon, because the user agent built
        // from them is the first command on the new connection.
        addin_.level = c.level;
        context_.SetHasOfflineStore(c.cached);
        auto stub = Session(server.Port());
        EXPECT_EQ(stub->Relogon(), S_OK);
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
    // The instance number stays within 16 bits and is never 0.
    EXPECT_GE(ProcessInstanceNumber(), 1u);
    EXPECT_LE(ProcessInstanceNumber(), 65535u);
}

// One answer of the session start and what the client makes of it. The status is a set of bits,
// and the validity counts only when the bit for an expiring password is set and the one for an
// expired password is not.
struct PasswordCase {
    std::uint32_t status;
    std::uint32_t validity;
    // Signed, because two negative values are states and not days: -1 for no expiry and -2 for a
    // password that has expired.
    std::int32_t expectedValidity;
    // 1 when the password may be changed, which is when bit 4 of the status is clear. It also
    // chooses the advice at the end of the balloon: change it with the product, or ask the
    // administrator.
    std::uint32_t first;
    // 1 exactly in the cases whose status has bit 8 set (10 and 12).
    std::uint32_t second;
    std::string balloon;  // empty: none
};

TEST_F(ImapLogonTest, PasswordStateIsReportedInABalloon) {
    // The expected texts come from the same language strings the client uses, so the test checks
    // which strings are chosen and how they are joined, not their wording. RuntimeFormat is needed
    // because the format is known only at run time.
    const std::string changeWith =
        FormatToString(RuntimeFormat(LoadLanguageString(kTextPasswordChangeWith)), ProductString().c_str());
    const std::string ask = LoadLanguageString(kTextPasswordAskAdministrator);
    // Status 3 is 2+1, expiring and expired: the validity 5 is ignored, -2 is reported and the
    // text says today. Status 6 is 2+4: one day left and no right to change, so the text says
    // tomorrow and ends with the administrator. Status 10 is 2+8 with 0 days, which is today
    // again, though reported as 0 and not -2. Statuses 0 and 12 lack bit 2, so their validities 5
    // and 9 are dropped for -1 and no balloon appears.
    const std::vector<PasswordCase> cases = {
        {3, 5, -2, 1, 0, LoadLanguageString(kTextPasswordExpiresToday) + changeWith},
        {2, 5, 5, 1, 0,
         FormatToString(RuntimeFormat(LoadLanguageString(kTextPasswordExpiresInDays)), 5) + changeWith},
        {0, 5, -1, 1, 0, ""},
        {6, 1, 1, 0, 0, LoadLanguageString(kTextPasswordExpiresTomorrow) + ask},
        {10, 0, 0, 1, 1, LoadLanguageString(kTextPasswordExpiresToday) + changeWith},
        {12, 9, -1, 0, 1, ""},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.status);
        testing::LoginLogon logon;
        logon.start.status = "* PASSWDSTATUS " + std::to_string(c.status);
        logon.start.validity = "* PASSWDVALIDITY " + std::to_string(c.validity);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(testing::LoginLogonSteps(logon).ExpectClose()));
        // The recorder is shared by all cases; without this the balloon of the case before would
        // be counted again.
        addin_.Clear();
        auto stub = Session(server.Port());
        std::uint32_t validity = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        ASSERT_EQ(stub->Logon(u"alice", u"alicepw", &validity, &first, &second), S_OK);
        EXPECT_EQ(static_cast<std::int32_t>(validity), c.expectedValidity);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        const std::vector<testing::BalloonRecord> balloons = addin_.BalloonsOf(kBalloonPassword);
        if (c.balloon.empty()) {
            EXPECT_TRUE(balloons.empty());
        } else {
            ASSERT_EQ(balloons.size(), 1u);
            EXPECT_EQ(balloons[0].title, LoadLanguageString(kTextPasswordTitle));
            EXPECT_EQ(balloons[0].text, c.balloon);
            EXPECT_EQ(balloons[0].icon, kBalloonIconWarning);
            EXPECT_TRUE(balloons[0].force);
            EXPECT_EQ(balloons[0].phase, kBalloonPhaseNone);
        }
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Three connections, one per pass of the loop, report 5, 5 and 4 days. The state in the profile
// must follow each of them, while the balloon is shown only when the state differs from the one
// told last.
TEST_F(ImapLogonTest, RelogonKeepsThePasswordStateInTheProfileAndRepeatsNoUnchangedBalloon) {
    testing::LoginLogon logon;
    logon.start.status = "* PASSWDSTATUS 2";
    logon.start.validity = "* PASSWDVALIDITY 5";
    testing::LoginLogon changed = logon;
    changed.start.validity = "* PASSWDVALIDITY 4";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::LoginLogonSteps(logon)
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps(logon))
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps(changed))
                                 .ExpectClose()));
    auto stub = Session(server.Port());
    for (const int expected : {5, 5, 4}) {
        // On the first pass there is nothing to close yet. On the later ones this ends the
        // logged-on session, as otherwise Relogon would return at once and the next scripted
        // connection would never be opened.
        stub->Disconnect();
        ASSERT_EQ(stub->Relogon(), S_OK);
        // The script expects the connection to close at this point, so a single command sent by
        // this second call would make the server's verdict fail.
        EXPECT_EQ(stub->Relogon(), S_OK);  // logged on already: nothing is sent
        // Read from the profile and not from an output of the call: Relogon has none, so the
        // profile is where it leaves the state.
        EXPECT_EQ(context_.Password().passwordExpireIn, expected);
        EXPECT_EQ(context_.Password().allowChangePasswd, 1u);
    }
    // The first logon and the change are told, the unchanged reconnect is not.
    EXPECT_EQ(addin_.BalloonsOf(kBalloonPassword).size(), 2u);
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The server's version line and the result of the logon that receives it.
struct VersionCase {
    const char* line;
    HRESULT expected;
};

TEST_F(ImapLogonTest, ServerVersionIsChecked) {
    const VersionCase cases[] = {
        {"* VYNVERSION 8.1.3.0", S_OK},
        {"* VYNVERSION 8.1.2.9", SORVAN_E_FAILED_VERSION},
        {"* VYNVERSION 0.0.0.0", S_OK},
        {"* VYNVERSION 9.0.0", S_OK},
        {"* VYNVERSION 8.1", SORVAN_E_FAILED_VYNSTART},
        {"* VYNVERSION -8.1.3.0", SORVAN_E_FAILED_VYNSTART},
        // A part above 255 does not carry into the next one.
        {"* VYNVERSION 8.0.259.0", SORVAN_E_FAILED_VERSION},
        {"* VERSION 8.1.3.0", SORVAN_E_FAILED_VYNSTART},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LoginLogon logon;
        logon.start.version = c.line;
        // A failed start asks for no quota.
        Script script = testing::LoginSteps(logon).Then(testing::ShortStartSteps(logon.start));
        // The script has to match the result: with quota steps after a failed start, the server
        // would wait for a command that never comes.
        if (SUCCEEDED(c.expected)) {
            script.Then(testing::QuotaSteps(logon));
        }
        ScriptedServer server;
        ASSERT_TRUE(server.Start(script.ExpectClose()));
        SetFirstLogonFlag(true);
        const std::size_t boxes = notifier_.Boxes().size();
        auto stub = Session(server.Port());
        std::uint32_t validity = 0;
        // Outputs the caller does not need may be null.
        EXPECT_EQ(stub->Logon(u"alice", u"alicepw", &validity, nullptr, nullptr), c.expected);
        if (FAILED(c.expected)) {
            // One box, and a session that cannot be used is not left logged on.
            ASSERT_EQ(notifier_.Boxes().size(), boxes + 1);
            EXPECT_EQ(notifier_.Boxes().back().textId, static_cast<std::uint32_t>(kTextSessionRefused));
            EXPECT_FALSE(stub->IsLoggedOn());
            EXPECT_FALSE(stub->IsConnected());
        }
        EXPECT_FALSE(FirstLogonFlag());
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// The session start reads its items line by line, and only CR LF ends a line; a validity beyond
// 31 bits would read as one of the states "none" (-1) and "expired" (-2).
TEST_F(ImapLogonTest, SessionStartItemsComeFromWholeLines) {
    // In the first case the text after the bare LF belongs to the status line, so the 9 is never
    // taken as a validity and the next whole line supplies 5. In the second, reading stops at the
    // LF and gives 7, neither 78 nor 8. 4294967294 would be -2 as a signed 32-bit number, so the
    // start fails; 2147483647, the largest value that stays positive, is accepted.
    const struct {
        const char* name;
        std::string status;
        std::string validity;
        HRESULT expected;
        std::int32_t expectedValidity;
    } cases[] = {
        {"bare LF in the status line", "* PASSWDSTATUS 2\n* PASSWDVALIDITY 9", "* PASSWDVALIDITY 5", S_OK, 5},
        {"bare LF in the validity line", "* PASSWDSTATUS 2", "* PASSWDVALIDITY 7\n8", S_OK, 7},
        {"validity of 2^32 - 2", "* PASSWDSTATUS 2", "* PASSWDVALIDITY 4294967294", SORVAN_E_FAILED_VYNSTART,
         -1},
        {"largest validity", "* PASSWDSTATUS 2", "* PASSWDVALIDITY 2147483647", S_OK, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoginLogon logon;
        logon.start.status = c.status;
        logon.start.validity = c.validity;
        // A failed start asks for no quota.
        Script script = testing::LoginSteps(logon).Then(testing::ShortStartSteps(logon.start));
        if (SUCCEEDED(c.expected)) {
            script.Then(testing::QuotaSteps(logon));
        }
        ScriptedServer server;
        ASSERT_TRUE(server.Start(script.ExpectClose()));
        auto stub = Session(server.Port());
        // Starts at 0 so that the failing case shows that Logon itself sets -1, "no expiry", even
        // when the session start fails.
        std::uint32_t validity = 0;
        EXPECT_EQ(stub->Logon(u"alice", u"alicepw", &validity, nullptr, nullptr), c.expected);
        EXPECT_EQ(static_cast<std::int32_t>(validity), c.expectedValidity);
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// The same command fails in two ways. A tagged NO is the server's answer and gives
// SORVAN_E_FAILED_VYNSTART. A connection that closes after the version line, before the tagged
// completion, gives the network error instead. Both show the session-refused box, so only the
// result tells them apart.
TEST_F(ImapLogonTest, SessionStartRefusedOrLost) {
    testing::LoginLogon refused;
    refused.start.completion = "NO not today";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::LoginSteps(refused)
                                 .Then(testing::ShortStartSteps(refused.start))
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginSteps())
                                 .CmdRe("VYNSTART .*")
                                 .Line("* VYNVERSION 8.1.3.0")
                                 .Close()));
    auto stub = Session(server.Port());
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub->Relogon(), SORVAN_E_FAILED_VYNSTART);
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextSessionRefused}));
    EXPECT_TRUE(
        testing::Logged(log, kLogWarning, "StartMAPISession failed: 80041001 (SORVAN_E_FAILED_VYNSTART)"));
    // The first Relogon has cleared the flag; it is set again because a second box is expected
    // from the next one.
    SetFirstLogonFlag(true);
    EXPECT_EQ(stub->Relogon(), HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE));
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextSessionRefused, kTextSessionRefused}));
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// One answer to GETQUOTA and the balloon it leads to, if there is one.
struct QuotaCase {
    const char* reply;  // the QUOTA line, or a refusal
    bool balloon;
    const char* text;
};

// The warning begins at 90 percent: 900 of 1000 gives 90 and warns, 899 of 1000 gives 89.9 and
// does not. The figure shown is rounded down, so 4000000000 of 4000000001 reads 99 and not 100. A
// limit of 0 or a missing limit gives no percentage and thus no balloon.
TEST_F(ImapLogonTest, NearlyFullMailboxIsReported) {
    const QuotaCase cases[] = {
        {"* QUOTA \"\" (STORAGE 900 1000 MESSAGE 1 0)", true, "Your mailbox is 90% full."},
        {"* QUOTA \"\" (STORAGE 899 1000 MESSAGE 1 0)", false, ""},
        {"* QUOTA \"\" (STORAGE 900 0 MESSAGE 1 0)", false, ""},
        // 64-bit arithmetic: used * 100 would overflow 32 bits.
        {"* QUOTA \"\" (STORAGE 4000000000 4000000001 MESSAGE 1 0)", true, "Your mailbox is 99% full."},
        {"* QUOTA \"\" (STORAGE 950)", false, ""},
        {nullptr, false, ""},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.reply != nullptr ? c.reply : "refused");
        ScriptedServer server;
        ASSERT_TRUE(
            server.Start(testing::LoginSteps()
                             .Then(testing::ShortStartSteps())
                             .Then(c.reply != nullptr ? Exchange("GETQUOTA \"\"", {c.reply})
                                                      : Exchange("GETQUOTA \"\"", {}, "BAD no quota here"))
                             .ExpectClose()));
        addin_.Clear();
        auto stub = Session(server.Port());
        testing::ScopedLogCapture log;
        // The quota is only a notice: the logon succeeds even when the server refuses the query or
        // answers it incompletely.
        EXPECT_EQ(stub->Relogon(), S_OK);
        const std::vector<testing::BalloonRecord> balloons = addin_.BalloonsOf(kBalloonQuota);
        if (c.balloon) {
            ASSERT_EQ(balloons.size(), 1u);
            EXPECT_EQ(balloons[0].title, ProductTitle());
            EXPECT_EQ(balloons[0].text, c.text);
            EXPECT_EQ(balloons[0].icon, kBalloonIconWarning);
            EXPECT_TRUE(balloons[0].force);
            EXPECT_TRUE(testing::Logged(log, kLogWarning, "quota warning"));
        } else {
            EXPECT_TRUE(balloons.empty());
        }
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// DIGEST-MD5 configured, the server offers only CRAM-MD5: the logon uses CRAM-MD5, and so do the
// session's later logons.
TEST_F(ImapLogonTest, MissingDigestMd5FallsBackToCramMd5ForGood) {
    const std::string cramOnly = "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=CRAM-MD5";
    ScriptedServer server;
    // The first connection is asked for its capabilities twice: once for DIGEST-MD5, which is
    // missing, and once more for CRAM-MD5. The second connection is asked only once and goes
    // straight to CRAM-MD5, although the answer in CramExchange offers DIGEST-MD5. That is what
    // shows the change of method lasts.
    ASSERT_TRUE(server.Start(Greeting(cramOnly)
                                 .Then(CramExchange())
                                 .Then(AfterAuthentication())
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::UserAgentSteps())
                                 .Then(CramExchange())
                                 .Then(AfterAuthentication())
                                 .ExpectClose()));
    auto stub = Session(server.Port(), kAuthDigestMd5);
    testing::ScopedLogCapture log;
    ASSERT_EQ(stub->Relogon(), S_OK);
    EXPECT_EQ(stub->AuthenticationMethod(), kAuthCramMd5);
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "no AUTH_DIGEST_MD5 capability"));
    stub->Disconnect();
    ASSERT_EQ(stub->Relogon(), S_OK);
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A refused DIGEST-MD5 logon (a wrong password) keeps the method: the server does offer it.
TEST_F(ImapLogonTest, RefusedDigestMd5KeepsTheMethod) {
    ScriptedServer server;
    // The client's response can be matched only by its base64 shape, because DIGEST-MD5 mixes in a
    // random value of the client's own and no two responses are alike.
    ASSERT_TRUE(server.Start(Greeting()
                                 .Cmd("AUTHENTICATE DIGEST-MD5")
                                 .Line("+ " + std::string(kDigestChallenge))
                                 .ExpectRe("[A-Za-z0-9+/=]+")
                                 .Line("${tag} NO [AUTHENTICATIONFAILED] Authentication failed.")
                                 .ExpectClose()));
    auto stub = Session(server.Port(), kAuthDigestMd5, u"alice", u"wrong");
    EXPECT_EQ(stub->Relogon(), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(stub->AuthenticationMethod(), kAuthDigestMd5);
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextCredentialsRefused}));
    // The test never calls Disconnect: after a refused challenge exchange the client closes the
    // connection by itself, which also satisfies the script's ExpectClose.
    EXPECT_FALSE(stub->IsConnected());
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The server's DIGEST-MD5 proof is wrong: the client ends the exchange with "*" and logs on to
// nothing.
TEST_F(ImapLogonTest, WrongServerProofEndsTheExchange) {
    ScriptedServer server;
    // A lone "*" is how an IMAP client cancels AUTHENTICATE. The server must still complete the
    // command with its tag, and the client has to read that BAD line before the exchange is over.
    ASSERT_TRUE(server.Start(Greeting()
                                 .Cmd("AUTHENTICATE DIGEST-MD5")
                                 .Line("+ " + std::string(kDigestChallenge))
                                 .ExpectRe("[A-Za-z0-9+/=]+")
                                 .Line("+ " + std::string(kWrongProof))
                                 .Expect("*")
                                 .Line("${tag} BAD Authentication aborted by client.")
                                 .ExpectClose()));
    auto stub = Session(server.Port(), kAuthDigestMd5);
    EXPECT_EQ(stub->Relogon(), MAPI_E_LOGON_FAILED);
    EXPECT_FALSE(stub->IsLoggedOn());
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextCredentialsRefused}));
    // A cancelled exchange leaves the connection open, so it is closed here for the script's last
    // step.
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The client cannot answer the challenge: it cancels the exchange, so that the next logon on the
// same connection finds the server waiting for a command, not for an answer.
TEST_F(ImapLogonTest, AbandonedExchangeIsCancelledAndTheConnectionReused) {
    ScriptedServer server;
    // There is no NextConnection in this script: the second Greeting arrives on the same
    // connection. If the client left out the "*", the server would take the next logon's first
    // command for the answer to its challenge.
    ASSERT_TRUE(server.Start(Greeting()
                                 .Cmd("AUTHENTICATE DIGEST-MD5")
                                 .Line("+ " + std::string(kDigestChallengeWithoutNonce))
                                 .Expect("*")
                                 .Line("${tag} BAD Authentication aborted by client.")
                                 .Then(Greeting())
                                 .Cmd("AUTHENTICATE DIGEST-MD5")
                                 .Line("+ " + std::string(kDigestChallenge))
                                 .ExpectRe("[A-Za-z0-9+/=]+")
                                 .Line("${tag} NO [AUTHENTICATIONFAILED] Authentication failed.")
                                 .ExpectClose()));
    auto stub = Session(server.Port(), kAuthDigestMd5);
    testing::ScopedLogCapture log;
    // Not MAPI_E_LOGON_FAILED, since the server has refused nothing; the second logon below, which
    // the server does refuse, returns that code.
    EXPECT_EQ(stub->Relogon(), MAPI_E_NETWORK_ERROR);
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "AUTH_DIGEST_MD5 doDigestMD5 failed"));
    EXPECT_TRUE(stub->IsConnected());
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextLogonFailed}));
    SetFirstLogonFlag(true);
    EXPECT_EQ(stub->Relogon(), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A logon that ends before any authentication command is sent, because of what the server offers
// or because the password is missing.
struct RefusalCase {
    const char* name;
    std::int16_t method;
    // Handed straight to Logon. The settings made by Session still hold the default password, so
    // the cases with an empty one show that the argument counts, not the stored value.
    const char16_t* password;
    // The server's answer to CAPABILITY; empty when the client must give up without sending
    // anything at all.
    std::string capability;
    HRESULT expected;
    std::uint32_t box;
    bool connected;  // after the logon
};

TEST_F(ImapLogonTest, MechanismsTheServerDoesNotOfferOrMissingCredentials) {
    const std::vector<RefusalCase> cases = {
        {"login disabled", kAuthLogin, u"pw", "* CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=CRAM-MD5",
         MAPI_E_LOGON_FAILED, kTextLoginDisabled, false},
        // A missing password is known before anything is sent.
        {"login without password", kAuthLogin, u"", "", E_INVALIDARG, kTextMissingCredentials, true},
        {"no cram", kAuthCramMd5, u"pw", "* CAPABILITY IMAP4rev1", MAPI_E_LOGON_FAILED, kTextNoCramMd5,
         false},
        {"no gssapi", kAuthGssapi, u"pw", kCapabilities, MAPI_E_LOGON_FAILED, kTextNoGssapi, false},
        // Capabilities are the tokens of the CAPABILITY data, in any letter case; a name in a
        // status text or inside another token offers nothing.
        {"login disabled in lower case", kAuthLogin, u"pw", "* capability imap4rev1 logindisabled",
         MAPI_E_LOGON_FAILED, kTextLoginDisabled, false},
        {"cram named only in a status text and inside another token", kAuthCramMd5, u"pw",
         "* OK [ALERT] AUTH=CRAM-MD5 comes soon\r\n* CAPABILITY IMAP4rev1 X-AUTH=CRAM-MD5-LATER",
         MAPI_E_LOGON_FAILED, kTextNoCramMd5, false},
        {"digest without password", kAuthDigestMd5, u"", "", MAPI_E_LOGON_FAILED, kTextMissingCredentials,
         true},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // With an empty capability the script holds nothing but the close, so even the user agent
        // command would be an error.
        ASSERT_TRUE(server.Start(c.capability.empty() ? Script().ExpectClose()
                                                      : Greeting(c.capability).ExpectClose()));
        SetFirstLogonFlag(true);
        const std::size_t before = notifier_.Boxes().size();
        auto stub = Session(server.Port(), c.method);
        // Connecting first separates the two kinds of failure: a missing password leaves this
        // connection open, while a mechanism that is not offered closes it. Each case states which
        // in its connected field.
        ASSERT_EQ(stub->ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        EXPECT_EQ(stub->Logon(u"alice", c.password, nullptr, nullptr, nullptr), c.expected);
        ASSERT_EQ(notifier_.Boxes().size(), before + 1);
        EXPECT_EQ(notifier_.Boxes().back().textId, c.box);
        EXPECT_EQ(notifier_.Boxes().back().caption, ProductTitle());
        EXPECT_EQ(stub->IsConnected(), c.connected);
        EXPECT_FALSE(FirstLogonFlag());
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// No server is started, and port 1 is only a placeholder in the settings. Both a stub without a
// context and one whose context lacks a password must be turned down with E_INVALIDARG before a
// connection is tried.
TEST_F(ImapLogonTest, RelogonNeedsStoredCredentials) {
    CImapStub stub(nullptr);
    EXPECT_EQ(stub.Relogon(), E_INVALIDARG);
    ProfileContext context;
    ConnectionSettings settings = testing::SessionSettings(&context, 1);
    settings.password.clear();
    context.SetConnectionSettings(settings);
    CImapStub incomplete(&context);
    EXPECT_EQ(incomplete.Relogon(), E_INVALIDARG);
}

// Credentials go in the ANSI code page when every character fits there, in UTF-8 otherwise, never
// with '?' for the characters it lacks.
TEST_F(ImapLogonTest, NonAsciiCredentialsKeepTheirCharacters) {
    // The number in the literal counts bytes, not characters. In Windows-1252 the euro sign is the
    // single byte 0x80, so the first password has 5 characters and 5 bytes. The six Cyrillic
    // letters are not in that code page and take two bytes each in UTF-8, which makes 12.
    const struct {
        const char16_t* password;
        const char* literal;  // the bytes of the password's literal
        unsigned length;
    } cases[] = {
        {u"p\u00e4ss\u20ac", "p\xe4ss\x80", 5},  // Windows-1252
        {u"\u043f\u0430\u0440\u043e\u043b\u044c", "\u043f\u0430\u0440\u043e\u043b\u044c", 12},  // UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Greeting()
                                     .Cmd("LOGIN {5+}")
                                     .Expect("alice {" + std::to_string(c.length) + "+}")
                                     .Expect(c.literal)
                                     .Line("${tag} OK logged in")
                                     .Then(AfterAuthentication())
                                     .ExpectClose()));
        auto stub = Session(server.Port(), kAuthLogin, u"alice", c.password);
        EXPECT_EQ(stub->Relogon(), S_OK);
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// The result when a logon ends without a verdict on the credentials: a reset, a close, a BYE, or a
// capability query the server turns down. A refusal is MAPI_E_LOGON_FAILED instead.
constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

// Gives the names as the client writes them in its log, because the result is also used to look
// for "LOGIN not attempted" and the like. GSSAPI is the default branch, so a method not listed
// here would be called that as well.
std::string MethodName(std::int16_t method) {
    switch (method) {
        case kAuthLogin:
            return "LOGIN";
        case kAuthCramMd5:
            return "CRAM-MD5";
        case kAuthDigestMd5:
            return "DIGEST-MD5";
        default:
            return "GSSAPI";
    }
}

// Mechanism × fault: a capability query that fails is a lost connection, not a mechanism the
// server lacks. The method stays (DIGEST-MD5 is not traded for CRAM-MD5), no box names the
// mechanism, and the result is the one that takes the retry path.
TEST_F(ImapLogonTest, FailedCapabilityQueryIsALostConnection) {
    // The steps take over once the server has read the CAPABILITY command. After a reset or a
    // close the connection is already gone; after a BAD or a BYE the client must close it, hence
    // ExpectClose in those two.
    const struct {
        const char* name;
        Script steps;
        const char* logged;
    } faults[] = {
        {"reset", Script().Reset(), "the query failed"},
        {"closed", Script().Close(), "the query failed"},
        {"refused", Script().Line("${tag} BAD not now").ExpectClose(), "the query failed"},
        // The server's text is logged, a control byte in it made harmless.
        {"bye", Script().Line("* BYE shutting \adown").ExpectClose(),
         "the server ends the connection: shutting ?down"},
    };
    for (const std::int16_t method : {kAuthLogin, kAuthCramMd5, kAuthDigestMd5, kAuthGssapi}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(MethodName(method) + " " + fault.name);
            ScriptedServer server;
            // Cmd only reads the command and answers nothing, so the fault is the first thing the
            // client gets in place of the capability data.
            ASSERT_TRUE(server.Start(testing::UserAgentSteps().Cmd("CAPABILITY").Then(fault.steps)));
            SetFirstLogonFlag(true);
            const std::size_t boxes = notifier_.Boxes().size();
            auto stub = Session(server.Port(), method);
            testing::ScopedLogCapture log;
            EXPECT_EQ(stub->Relogon(), kConnectionLost);
            EXPECT_EQ(stub->AuthenticationMethod(), method);
            EXPECT_FALSE(stub->IsConnected());
            EXPECT_TRUE(testing::Logged(log, kLogWarning, fault.logged));
            EXPECT_TRUE(testing::Logged(log, kLogWarning, MethodName(method) + " not attempted"));
            // Only the box that says the logon failed; none about the mechanism.
            ASSERT_EQ(notifier_.Boxes().size(), boxes + 1);
            EXPECT_EQ(notifier_.Boxes().back().textId, static_cast<std::uint32_t>(kTextLogonFailed));
            EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
        }
    }
}

// DIGEST-MD5 logs on only when the server has proved that it knows the password: a completion
// without rspauth, a wrong rspauth and a BYE in its place all leave the session logged off.
TEST_F(ImapLogonTest, DigestMd5NeedsTheServersProof) {
    // Common to all cases: the exchange up to the client's response, where the server would have
    // to send its proof.
    const Script head = Greeting()
                            .Cmd("AUTHENTICATE DIGEST-MD5")
                            .Line("+ " + std::string(kDigestChallenge))
                            .ExpectRe("[A-Za-z0-9+/=]+");
    const struct {
        const char* name;
        Script steps;
        HRESULT expected;
        const char* logged;
        // Only the boxes this case adds, in order.
        std::vector<std::uint32_t> boxes;
        bool connected;  // a cancelled exchange leaves the connection usable
    } cases[] = {
        {"completed without proof",
         Script().Line("${tag} OK logged in").ExpectClose(),
         MAPI_E_LOGON_FAILED,
         "the server failed to prove itself: it completed without rspauth",
         {kTextCredentialsRefused},
         false},
        {"completed after an untagged line",
         Script().Line("* CAPABILITY IMAP4rev1").Line("${tag} OK in").ExpectClose(),
         MAPI_E_LOGON_FAILED,
         "completed without rspauth",
         {kTextCredentialsRefused},
         false},
        {"wrong proof",
         Script().Line("+ " + std::string(kWrongProof)).Expect("*").Line("${tag} BAD aborted").ExpectClose(),
         MAPI_E_LOGON_FAILED,
         "the server failed to prove itself: wrong rspauth",
         {kTextCredentialsRefused},
         true},
        {"bye",
         Script().Line("* BYE going away").ExpectClose(),
         kConnectionLost,
         "the server ends the connection: going away",
         {kTextLogonFailed},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // Then appends to the script it is called on, so each case works on a copy of the shared
        // head.
        ASSERT_TRUE(server.Start(Script(head).Then(c.steps)));
        SetFirstLogonFlag(true);
        const std::size_t boxes = notifier_.Boxes().size();
        auto stub = Session(server.Port(), kAuthDigestMd5);
        testing::ScopedLogCapture log;
        EXPECT_EQ(stub->Relogon(), c.expected);
        EXPECT_FALSE(stub->IsLoggedOn());
        EXPECT_EQ(stub->IsConnected(), c.connected);
        EXPECT_EQ(stub->AuthenticationMethod(), kAuthDigestMd5);
        EXPECT_TRUE(testing::Logged(log, kLogWarning, c.logged));
        const std::vector<std::uint32_t> ids = notifier_.TextIds();
        // The recorder still holds the ids of the earlier cases; those from the noted position on
        // belong to this one.
        EXPECT_EQ(std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(boxes), ids.end()),
                  c.boxes);
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// An untagged BYE ends a response at once (the server's text logged), except the one that
// answers LOGOUT.
TEST_F(ImapLogonTest, ByeEndsTheWaitExceptForTheLogout) {
    ScriptedServer server;
    // The first BYE is sent before the client has said anything. The client still sends its user
    // agent and meets the BYE when it reads the reply, which is why the script expects that
    // command before the close.
    ASSERT_TRUE(server.Start(Script()
                                 .Line("* BYE too many connections")
                                 .CmdRe("VYNSETUSERAGENTINFO .*")
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps())
                                 .Then(Exchange("LOGOUT", {"* BYE logging out"}))
                                 .ExpectClose()));
    auto stub = Session(server.Port());
    {
        // This capture ends with the block, so the warning it collects cannot reach the one below,
        // which checks that the BYE after LOGOUT causes none.
        testing::ScopedLogCapture log;
        // The greeting is a BYE: the user agent's reply ends with it, and so does the logon.
        EXPECT_EQ(stub->Relogon(), kConnectionLost);
        EXPECT_TRUE(
            testing::Logged(log, kLogWarning, "the server ends the connection: too many connections"));
    }
    testing::ScopedLogCapture log;
    ASSERT_EQ(stub->Relogon(), S_OK);
    EXPECT_EQ(stub->DoLogout(), S_OK);
    EXPECT_FALSE(testing::Logged(log, kLogWarning, "ends the connection"));
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The steps of one LOGIN attempt as alice with the password literal `literal` (its bytes) of
// `length` bytes, answered with `completion`.
Script LoginAttempt(const std::string& literal, unsigned length, const std::string& completion) {
    // Contains the whole greeting because the client repeats it before each attempt. It does not
    // end with a close: a refused LOGIN leaves the connection open, so two attempts can be chained
    // directly on one connection.
    return Greeting()
        .Cmd("LOGIN {5+}")
        .Expect("alice {" + std::to_string(length) + "+}")
        .Expect(literal)
        .Line("${tag} " + completion);
}

// One CRAM-MD5 attempt whose answer the server does not check, answered with `completion`.
Script CramAttempt(const std::string& completion) {
    // The two password forms give different digests, and this step accepts either. The script thus
    // proves only that an attempt was made; which form succeeded is seen from the flag in the
    // profile.
    return Greeting()
        .Cmd("AUTHENTICATE CRAM-MD5")
        .Line("+ " + std::string(kCramChallenge))
        .ExpectRe("[A-Za-z0-9+/=]+")
        .Line("${tag} " + completion);
}

// "pässwörd" in Windows-1252 and in UTF-8.
const std::string kAnsiForm = "p\xe4ssw\xf6rd";
// The two accented letters take two bytes each here, so the literal is 10 bytes long against 8 in
// the ANSI code page.
const std::string kUtf8Form = "p\u00e4ssw\u00f6rd";
// A complete answer by the server that the credentials are wrong, which is the kind of failure
// that leads to a second attempt.
const std::string kNo = "NO [AUTHENTICATIONFAILED] Authentication failed.";

// A password refused in the ANSI code page is tried once more in UTF-8 when the two forms differ,
// never for a password with one form only; the form that worked is kept for the profile.
TEST_F(ImapLogonTest, RefusedPasswordIsTriedOnceInUtf8) {
    const struct {
        const char* name;
        std::int16_t method;
        std::u16string password;
        Script script;
        HRESULT expected;
        // Holds at most one box even where two attempts are refused: the first refusal is kept
        // quiet, and only the last one is shown.
        std::vector<std::uint32_t> boxes;
        // The UTF-8 flag of the profile after the logon. It is true only where the UTF-8 form was
        // accepted; when both forms are refused it stays false.
        bool remembered;
    } cases[] = {
        {"login, utf-8 taken",
         kAuthLogin,
         u"p\u00e4ssw\u00f6rd",
         LoginAttempt(kAnsiForm, 8, kNo)
             .Then(LoginAttempt(kUtf8Form, 10, "OK in"))
             .Then(AfterAuthentication())
             .ExpectClose(),
         S_OK,
         {},
         true},
        {"login, refused in both",
         kAuthLogin,
         u"p\u00e4ssw\u00f6rd",
         LoginAttempt(kAnsiForm, 8, kNo).Then(LoginAttempt(kUtf8Form, 10, kNo)).ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextLogonFailed},
         false},
        {"login, one form only",
         kAuthLogin,
         u"\u043f\u0430\u0440\u043e\u043b\u044c",
         LoginAttempt("\u043f\u0430\u0440\u043e\u043b\u044c", 12, kNo).ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextLogonFailed},
         false},
        {"login, ascii",
         kAuthLogin,
         u"password",
         LoginAttempt("password", 8, kNo).ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextLogonFailed},
         false},
        // CRAM-MD5's refusal ends the connection: the second form goes on a new one.
        {"cram, utf-8 taken",
         kAuthCramMd5,
         u"p\u00e4ssw\u00f6rd",
         CramAttempt(kNo)
             .ExpectClose()
             .NextConnection()
             .Then(CramAttempt("OK in"))
             .Then(AfterAuthentication())
             .ExpectClose(),
         S_OK,
         {},
         true},
        {"cram, refused in both",
         kAuthCramMd5,
         u"p\u00e4ssw\u00f6rd",
         CramAttempt(kNo).ExpectClose().NextConnection().Then(CramAttempt(kNo)).ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextCredentialsRefused},
         false},
        // A mechanism the server lacks is no refused password: one attempt.
        {"cram not offered",
         kAuthCramMd5,
         u"p\u00e4ssw\u00f6rd",
         Greeting("* CAPABILITY IMAP4rev1").ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextNoCramMd5},
         false},
        // GSSAPI sends no password: never a second attempt.
        {"gssapi",
         kAuthGssapi,
         u"p\u00e4ssw\u00f6rd",
         Greeting().ExpectClose(),
         MAPI_E_LOGON_FAILED,
         {kTextNoGssapi},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(c.script));
        SetFirstLogonFlag(true);
        // The context is shared by all cases, and one that succeeded in UTF-8 leaves the flag set.
        // Without this reset the next case would send UTF-8 first and the script's order would not
        // fit.
        context_.SetPasswordInUtf8(false);
        const std::size_t boxes = notifier_.Boxes().size();
        auto stub = Session(server.Port(), c.method, u"alice", c.password);
        // A single call covers both attempts, including the new connection that CRAM-MD5 needs
        // between them.
        EXPECT_EQ(stub->Relogon(), c.expected);
        const std::vector<std::uint32_t> ids = notifier_.TextIds();
        EXPECT_EQ(std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(boxes), ids.end()),
                  c.boxes);
        EXPECT_EQ(context_.PasswordInUtf8(), c.remembered);
        stub->Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Once UTF-8 worked for the profile, the next logon sends it first; refused there, the ANSI form
// is the one retry.
TEST_F(ImapLogonTest, TheFormThatWorkedGoesFirst) {
    ScriptedServer server;
    // The first connection sees one attempt only, 10 bytes in UTF-8. On the second the server
    // refuses that form and takes the 8 bytes of the ANSI form, as if the password had been stored
    // anew in between.
    ASSERT_TRUE(server.Start(LoginAttempt(kUtf8Form, 10, "OK in")
                                 .Then(AfterAuthentication())
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(LoginAttempt(kUtf8Form, 10, kNo))
                                 .Then(LoginAttempt(kAnsiForm, 8, "OK in"))
                                 .Then(AfterAuthentication())
                                 .ExpectClose()));
    // Puts the profile in the state that an earlier success in UTF-8 would have left.
    context_.SetPasswordInUtf8(true);
    auto stub = Session(server.Port(), kAuthLogin, u"alice", u"p\u00e4ssw\u00f6rd");
    ASSERT_EQ(stub->Relogon(), S_OK);
    EXPECT_TRUE(context_.PasswordInUtf8());
    stub->Disconnect();
    ASSERT_EQ(stub->Relogon(), S_OK);
    // The flag follows the last form that worked, in both directions, so the logon after this one
    // would begin with the ANSI form.
    EXPECT_FALSE(context_.PasswordInUtf8());
    // The refused first attempt on the second connection is not shown either, since the retry
    // succeeded.
    EXPECT_TRUE(notifier_.Boxes().empty());
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A missing password is said as such, before any connection, also when the server is known.
TEST_F(ImapLogonTest, EmptyStoredPasswordIsReportedAsSuch) {
    ProfileContext context;
    ConnectionSettings settings = testing::SessionSettings(&context, 1);
    settings.password.clear();
    context.SetConnectionSettings(settings);
    CImapStub stub(&context);
    // The host is known, which rules out a missing server name as the cause of the failures that
    // follow.
    EXPECT_EQ(stub.Host(), u"127.0.0.1");
    testing::ScopedLogCapture log;
    EXPECT_EQ(stub.Relogon(), E_INVALIDARG);
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "no password stored"));
    // Passing the empty password directly gives the same result as an empty stored one, but its
    // own log line, so the log tells which of the two was missing.
    EXPECT_EQ(stub.Logon(u"alice", u"", nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_TRUE(testing::Logged(log, kLogWarning, "no password given"));
    EXPECT_FALSE(testing::Logged(log, kLogError, "no server host name"));
    // Two failed calls but one box: the first-logon flag from SetUp is not set again between them.
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextMissingCredentials}));
}

}  // namespace
}  // namespace sorvan
