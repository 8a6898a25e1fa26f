/*
 * Tests how command-line flags become profile edits and how those edits change a set of stored
 * service settings. The cases follow the path a command takes: a flag map goes through
 * ReadProfileEdits, and the edits then go with a fixed baseline and fixed folders into
 * ApplyProfileEdits. That call returns either the refused flag or the new values. Expected results
 * are written out as literals, so a changed default path, standard port or refusal shows up here.
 * The tests share the baseline and the folders but change copies, so they can run in any order.
 */
#include "tools/sorvan/profile_edit.h"

#include <gtest/gtest.h>

namespace sorvan::cli {
namespace {

// The default cache path expected below starts with the second entry and has the third as the
// first part of its file name.
const PstFolders kFolders{u"/home/u/Documents", u"/home/u/.local/share", u"sorvan"};

// What `profile create` stores for a plain server before any service flag.
ServiceSettings Created() {
    // Port 143 with TLS off is the pair that lets a TLS edit move the port, and the empty PST path
    // is what makes cached mode take a default one. Changing either alters what the tests below
    // prove.
    ServiceSettings s;
    s.serverName = u"127.0.0.1";
    s.serverPorts = 143;
    s.accountName = u"alice";
    s.password = u"alicepw";
    s.displayName = u"";
    s.emailAddress = u"";
    s.rememberPassword = true;
    s.senderEntryId = 0;
    s.senderSearchKey = 0;
    s.useGssapi = false;
    s.secureAuth = true;
    s.sslConnection = 0;
    s.useCachedStore = false;
    s.cacheLevel = 0;
    s.cacheSyncInterval = 1;
    s.pstFilePath = u"";
    s.aliasEmails = u"   ";
    s.systrayMessageFilter = 15;
    s.autoConfigOption = 1;
    return s;
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal
// assertion; on a failed read the test goes on with whatever edits were filled in.
ProfileEdits Read(const std::map<std::string, std::string>& flags) {
    ProfileEdits edits;
    std::string problem;
    EXPECT_TRUE(ReadProfileEdits(flags, &edits, &problem)) << problem;
    return edits;
}

TEST(SplitServerTextTest, HostAndOptionalPort) {
    struct Case {
        std::string server;
        bool ok;
        std::string host;
        std::optional<std::string> port;
    };
    // A bare "::1" is expected whole as the host, while a port after an IPv6 address needs the
    // brackets. Text after the closing bracket that is not a colon and port is refused.
    const Case cases[] = {
        {"mail.example", true, "mail.example", std::nullopt},
        {"mail.example:993", true, "mail.example", "993"},
        {"127.0.0.1:70000", true, "127.0.0.1", "70000"},  // the port is checked later
        {"[::1]:143", true, "::1", "143"},
        {"[::1]", true, "::1", std::nullopt},
        {"::1", true, "::1", std::nullopt},
        {"mail:", false, "", std::nullopt},
        {":143", false, "", std::nullopt},
        {"", false, "", std::nullopt},
        {"[::1]x", false, "", std::nullopt},
        {"[::1", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        std::string host;
        std::optional<std::string> port;
        // A wrong verdict ends the whole test, since the outputs compared below mean something
        // only for accepted text.
        ASSERT_EQ(SplitServerText(c.server, &host, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ReadProfileEditsTest, SwitchesAndContradictions) {
    const ProfileEdits edits = Read({{"--tls", ""}, {"--no-cached", ""}, {"--server", "h:1"}, {"--port", "2"}});
    EXPECT_EQ(edits.tls, true);
    EXPECT_EQ(edits.cached, false);
    EXPECT_EQ(edits.host, "h");
    EXPECT_EQ(edits.port, "2");  // --port wins over the server's
    EXPECT_FALSE(edits.remember.has_value());
    EXPECT_TRUE(edits.HasServiceFields());
    // Host and user alone do not count as service fields, but a port does, even when it comes from
    // --server.
    EXPECT_FALSE(Read({{"--server", "h"}, {"--user", "u"}}).HasServiceFields());
    ProfileEdits ignored;
    std::string problem;
    EXPECT_FALSE(ReadProfileEdits({{"--tls", ""}, {"--no-tls", ""}}, &ignored, &problem));
    // Pins one word of the message and not the full sentence, so the wording around it may change.
    EXPECT_NE(problem.find("contradicts"), std::string::npos);
    EXPECT_FALSE(ReadProfileEdits({{"--server", "h:"}}, &ignored, &problem));
    EXPECT_NE(problem.find("--server"), std::string::npos);
}

TEST(ApplyProfileEditsTest, TlsAndCachedAsTheDoneExampleShows) {
    // Port 143 becomes 993 because the baseline holds the standard plain port and no --port is
    // given.
    const EditOutcome outcome = ApplyProfileEdits(Created(), Read({{"--tls", ""}, {"--cached", ""}}), u"lab", kFolders);
    ASSERT_EQ(outcome.refusedFlag, "");
    const ServiceSettings& v = outcome.values;
    EXPECT_EQ(v.serverPorts, 993u);
    EXPECT_EQ(v.sslConnection, 1u);
    EXPECT_EQ(v.useCachedStore, true);
    // Built from local application data, the file name prefix, the stored account "alice" and the
    // profile "lab".
    EXPECT_EQ(v.pstFilePath, u"/home/u/.local/share/Microsoft/Outlook/sorvan-alice-lab.pst");
    EXPECT_EQ(v.cacheSyncInterval, 1u);  // stored values, not the dialog's proposals
    EXPECT_EQ(v.autoConfigOption, 0u);
    EXPECT_EQ(v.secureAuth, true);
}

TEST(ApplyProfileEditsTest, EachFlagOrItsRefusal) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> flags;
        std::string refused;
        void (*check)(const ServiceSettings&);
    };
    // Refusal rows carry no check. A bad port inside --server is still reported as --port, and the
    // empty interval and empty PST rows also switch cached mode on.
    const Case cases[] = {
        {"port 70000", {{"--port", "70000"}}, "--port", nullptr},
        {"port 0", {{"--port", "0"}}, "--port", nullptr},
        {"port x", {{"--port", "x"}}, "--port", nullptr},
        {"server port 70000", {{"--server", "h:70000"}}, "--port", nullptr},
        {"empty user", {{"--user", ""}}, "--user", nullptr},
        {"empty password", {{"--password", ""}}, "--password", nullptr},
        {"interval x", {{"--sync-interval", "x"}}, "--sync-interval", nullptr},
        {"interval -1", {{"--sync-interval", "-1"}}, "--sync-interval", nullptr},
        {"cached empty interval", {{"--cached", ""}, {"--sync-interval", ""}}, "--sync-interval", nullptr},
        {"cached empty pst", {{"--cached", ""}, {"--pst", ""}}, "--pst", nullptr},
        {"auth kerberos", {{"--auth", "kerberos"}}, "--auth", nullptr},
        {"port 8143 kept by tls", {{"--port", "8143"}, {"--tls", ""}}, "",
         [](const ServiceSettings& v) {
             // 8143 is not one of the two standard ports, so turning TLS on changes the connection
             // type and leaves the port alone.
             EXPECT_EQ(v.serverPorts, 8143u);
             EXPECT_EQ(v.sslConnection, 1u);
         }},
        {"server with port", {{"--server", "mail.example:1143"}}, "",
         [](const ServiceSettings& v) {
             EXPECT_EQ(v.serverName, u"mail.example");
             EXPECT_EQ(v.serverPorts, 1143u);
         }},
        {"auth gssapi", {{"--auth", "gssapi"}}, "",
         [](const ServiceSettings& v) { EXPECT_EQ(v.useGssapi, true); }},
        {"auth gssapi without credentials", {{"--auth", "gssapi"}, {"--user", ""}, {"--password", ""}}, "",
         [](const ServiceSettings& v) {
             // Under GSSAPI empty credentials are accepted and stored as three spaces, whereas the
             // "empty user" row above is refused without it.
             EXPECT_EQ(v.accountName, u"   ");
             EXPECT_EQ(v.password, u"   ");
         }},
        {"auth login", {{"--auth", "login"}}, "",
         [](const ServiceSettings& v) {
             // Plain login clears both flags; the baseline had secureAuth set, so this shows a
             // real change.
             EXPECT_EQ(v.useGssapi, false);
             EXPECT_EQ(v.secureAuth, false);
         }},
        {"remember off", {{"--no-remember-password", ""}}, "",
         [](const ServiceSettings& v) { EXPECT_EQ(v.rememberPassword, false); }},
        {"pst and interval", {{"--cached", ""}, {"--pst", "/x/y.pst"}, {"--sync-interval", "30"}}, "",
         [](const ServiceSettings& v) {
             EXPECT_EQ(v.pstFilePath, u"/x/y.pst");
             EXPECT_EQ(v.cacheSyncInterval, 30u);
         }},
        {"not cached keeps no path", {{"--no-cached", ""}}, "",
         [](const ServiceSettings& v) { EXPECT_EQ(v.pstFilePath, u""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EditOutcome outcome = ApplyProfileEdits(Created(), Read(c.flags), u"lab", kFolders);
        EXPECT_EQ(outcome.refusedFlag, c.refused);
        // After an unexpected refusal the mismatch is already recorded, so the value checks are
        // skipped to avoid follow-on failures.
        if (c.check != nullptr && outcome.refusedFlag.empty()) {
            c.check(outcome.values);
        }
    }
}

TEST(ApplyProfileEditsTest, TlsOffTurnsTheStandardPortBack) {
    // The mirror of the baseline: 993 with TLS on has to come back as 143 with TLS off.
    ServiceSettings stored = Created();
    stored.serverPorts = 993;
    stored.sslConnection = 1;
    const EditOutcome outcome = ApplyProfileEdits(stored, Read({{"--no-tls", ""}}), u"lab", kFolders);
    ASSERT_EQ(outcome.refusedFlag, "");
    EXPECT_EQ(outcome.values.serverPorts, 143u);
    EXPECT_EQ(outcome.values.sslConnection, 0u);
}

TEST(ApplyProfileEditsTest, StoredPathStaysWhenCachedIsTurnedOn) {
    ServiceSettings stored = Created();
    // A stored path wins over the default, and changing the user to bob in the same call does not
    // rename the file.
    stored.pstFilePath = u"/kept.pst";
    const EditOutcome outcome = ApplyProfileEdits(stored, Read({{"--cached", ""}, {"--user", "bob"}}), u"lab", kFolders);
    ASSERT_EQ(outcome.refusedFlag, "");
    EXPECT_EQ(outcome.values.pstFilePath, u"/kept.pst");
    EXPECT_EQ(outcome.values.accountName, u"bob");
}

}  // namespace
}  // namespace sorvan::cli
