/*
 * Runs the dialog state functions on fixed inputs and compares results, so each rule of the
 * configuration and logon dialogs can be checked without a window. Most tests start from Stored(),
 * a profile with each value present, turn it into a state with InitConfigDialog, change a few
 * fields and call one reaction or one collecting function. A reaction reads its box from the
 * state, so a test sets the box first and calls the reaction afterwards. Table-driven tests put
 * the case in a SCOPED_TRACE, so a failure names the row that caused it.
 */
#include "mapi/common/profile/config_dialog_model.h"

#include <gtest/gtest.h>

#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"

namespace sorvan {
namespace {

// The expected paths below are built from these three: the first folder is the one
// InitConfigDialog proposes, the second the one OnAccountChanged uses, and the third text begins
// the file name.
const PstFolders kFolders{u"/home/u/Documents", u"/home/u/.local/share", u"Tarnid"};

// A stored profile: every value present.
ServiceSettings Stored() {
    ServiceSettings s;
    s.serverName = u"imap.example.com";
    // The high 16 bits hold 25 and the low 16 bits 8143, together 0x00191FCF. 8143 is neither 143
    // nor 993, so a TLS click must leave it alone.
    s.serverPorts = 0x00190000u | 8143u;  // the SMTP half is not shown
    s.accountName = u"alice";
    s.password = u"secret";
    s.displayName = u"Alice";
    s.emailAddress = u"alice@example.com";
    s.rememberPassword = true;
    s.senderEntryId = 0;
    s.senderSearchKey = 0;
    s.useGssapi = false;
    s.secureAuth = true;
    // One switch in each half. Only the low half decides the dialog's TLS box.
    s.sslConnection = 0x00010001u;
    // Off although a path is stored, so tests can tell a stored choice from the default, which is
    // on.
    s.useCachedStore = false;
    s.cacheLevel = 0x0302;
    s.cacheSyncInterval = 12;
    s.pstFilePath = u"/data/alice.pst";
    // Three spaces, the same text that stands in for an account or password left blank under
    // GSSAPI.
    s.aliasEmails = u"   ";
    s.systrayMessageFilter = 11;
    // 8 reads as the automatic configuration box being off; CollectConfigValues writes 0 for on
    // and 8 for off.
    s.autoConfigOption = 8;
    return s;
}

// A missing value must survive the array form: it is written as a PT_ERROR entry and read back as
// an empty optional, not as an empty text or 0.
TEST(ServiceSettingsTest, ArrayRoundTripKeepsMissingValuesMissing) {
    ServiceSettings s = Stored();
    s.displayName.reset();
    s.cacheLevel.reset();
    // The array starts uninitialised, so the entries checked below have a defined tag only because
    // WriteServiceSettings fills them.
    SPropValue values[kServicePropCount];
    WriteServiceSettings(s, values);
    EXPECT_EQ(PROP_TYPE(values[kUserDisplayName].ulPropTag), PT_ERROR);
    EXPECT_EQ(PROP_TYPE(values[kCacheLevel].ulPropTag), PT_ERROR);
    EXPECT_EQ(values[kServerPorts].ulPropTag, PR_SERVER_PORTS);
    const ServiceSettings back = ReadServiceSettings(values);
    EXPECT_FALSE(back.displayName.has_value());
    EXPECT_FALSE(back.cacheLevel.has_value());
    EXPECT_EQ(back.serverName, s.serverName);
    EXPECT_EQ(back.serverPorts, s.serverPorts);
    // Comparing an optional with a plain value also proves that it is present, since an empty
    // optional equals no value.
    EXPECT_EQ(back.rememberPassword, true);
    EXPECT_EQ(back.pstFilePath, s.pstFilePath);
    EXPECT_EQ(back.autoConfigOption, 8u);
    // An entry whose tag is another property's counts as missing.
    values[kServerName].ulPropTag = PR_USER_ACCOUNT_NAME;
    EXPECT_FALSE(ReadServiceSettings(values).serverName.has_value());
    // A null array reads as a profile without values and is not dereferenced.
    EXPECT_FALSE(ReadServiceSettings(nullptr).serverName.has_value());
}

// The port comes from the low half of 0x00191FCF, giving "8143", and TLS from the low half of
// 0x00010001. With cached mode stored as off, the interval and its companions start disabled but
// still show their stored texts.
TEST(ConfigDialogInitTest, FillsControlsFromValues) {
    const ConfigDialogState state = InitConfigDialog(Stored(), u"lab", kFolders);
    EXPECT_EQ(state.server, u"imap.example.com");
    EXPECT_EQ(state.port, u"8143");
    EXPECT_TRUE(state.tls);
    EXPECT_EQ(state.account, u"alice");
    EXPECT_EQ(state.password, u"secret");
    EXPECT_TRUE(state.remember);
    EXPECT_TRUE(state.secureAuth);
    EXPECT_FALSE(state.gssapi);
    EXPECT_TRUE(state.credentialsEnabled);
    EXPECT_FALSE(state.autoConfig);
    EXPECT_FALSE(state.cached);
    EXPECT_FALSE(state.cachedControlsEnabled);
    EXPECT_EQ(state.pstPath, u"/data/alice.pst");
    EXPECT_EQ(state.interval, u"12");
}

// An empty ServiceSettings stands for a new profile. Its missing path brings in the proposed one,
// and with it cached mode and the enabled controls.
TEST(ConfigDialogInitTest, MissingValuesTakeTheirDefaults) {
    const ConfigDialogState state = InitConfigDialog(ServiceSettings{}, u"lab", kFolders);
    EXPECT_EQ(state.server, u"");
    EXPECT_EQ(state.port, u"143");
    EXPECT_FALSE(state.tls);
    EXPECT_FALSE(state.remember);
    EXPECT_TRUE(state.autoConfig);
    EXPECT_TRUE(state.cached);
    EXPECT_TRUE(state.cachedControlsEnabled);
    EXPECT_EQ(state.interval, u"5");
    EXPECT_EQ(state.pstPath, u"/home/u/Documents/Microsoft/Outlook/Tarnid-lab.pst");
}

// Two separate reasons empty the password: not being remembered, and GSSAPI. The second part
// remembers the password again, so only GSSAPI can explain the empty fields there.
TEST(ConfigDialogInitTest, PasswordOnlyWhenRememberedAndNoCredentialsWithGssapi) {
    ServiceSettings s = Stored();
    s.rememberPassword = false;
    EXPECT_EQ(InitConfigDialog(s, u"lab", kFolders).password, u"");
    s.rememberPassword = true;
    s.useGssapi = true;
    const ConfigDialogState state = InitConfigDialog(s, u"lab", kFolders);
    EXPECT_EQ(state.account, u"");
    EXPECT_EQ(state.password, u"");
    EXPECT_FALSE(state.credentialsEnabled);
}

TEST(ConfigDialogInitTest, EmptyPathProposesDocumentsAndCachedMode) {
    ServiceSettings s = Stored();
    // A path that is present but empty counts like a missing one. Stored() has cached mode off, so
    // the checks below show that proposing a path overrides the stored choice.
    s.pstFilePath = u"";
    // An empty profile name drops its hyphen too: "Tarnid.pst", not "Tarnid-.pst".
    const ConfigDialogState state = InitConfigDialog(s, u"", kFolders);
    EXPECT_EQ(state.pstPath, u"/home/u/Documents/Microsoft/Outlook/Tarnid.pst");
    EXPECT_TRUE(state.cached);
    EXPECT_TRUE(state.cachedControlsEnabled);
}

// Uses the input that InitConfigDialog would alter: an unremembered password and an empty path.
// StateOfStoredValues must keep both and must not turn cached mode on, or a change made without
// the dialog would alter settings nobody touched.
TEST(ConfigDialogInitTest, StoredValuesAsTheyAre) {
    ServiceSettings s = Stored();
    s.rememberPassword = false;
    s.pstFilePath = u"";
    ConfigDialogState state = StateOfStoredValues(s);
    EXPECT_EQ(state.password, u"secret");
    EXPECT_EQ(state.pstPath, u"");
    EXPECT_FALSE(state.cached);
    EXPECT_EQ(state.port, u"8143");
    EXPECT_EQ(state.interval, u"12");
    state = StateOfStoredValues(ServiceSettings{});
    EXPECT_FALSE(state.cached);
    EXPECT_EQ(state.port, u"143");
    EXPECT_EQ(state.interval, u"5");
}

// `tls` is the box after the click. Turning it on moves "143" to "993" and turning it off moves it
// back; a port that already fits, or one the user chose, stays.
TEST(ConfigDialogReactionTest, TlsTogglesOnlyTheStandardPorts) {
    struct Case {
        std::u16string port;
        bool tls;
        std::u16string expected;
    };
    // "0143" has the numeric value 143 yet stays as it is, so the comparison is on the text and
    // not on the number.
    const Case cases[] = {
        {u"143", true, u"993"}, {u"993", false, u"143"}, {u"143", false, u"143"},
        {u"993", true, u"993"}, {u"8143", true, u"8143"}, {u"8143", false, u"8143"},
        {u"0143", true, u"0143"}, {u"", true, u""},
    };
    for (const Case& c : cases) {
        // The narrowing copy takes one char per UTF-16 unit, which is enough because the texts in
        // these tables are plain ASCII.
        SCOPED_TRACE(std::string(c.port.begin(), c.port.end()) + (c.tls ? " on" : " off"));
        ConfigDialogState state;
        state.port = c.port;
        state.tls = c.tls;
        OnTlsClicked(state);
        EXPECT_EQ(state.port, c.expected);
    }
}

// The delta is subtracted, so a positive one lowers the interval: "5" with 1 gives "4", and with
// -1 gives "6".
TEST(ConfigDialogReactionTest, SpinStopsAtZero) {
    struct Case {
        std::u16string interval;
        int delta;
        std::u16string expected;
    };
    // The last row subtracts the lowest int: 1 + 2147483648 = 2147483649. The result passes the
    // range of int, so the sum needs a wider type. The row before it starts at the upper limit and
    // must stay there instead of wrapping to 0.
    const Case cases[] = {
        {u"5", 1, u"4"},   {u"5", -1, u"6"},  {u"0", 1, u"0"},    {u"0", -1, u"1"},
        {u"3", 5, u"0"},   // an accelerated step does not pass 0
        {u"", 1, u"0"},    {u"", -1, u"1"},   {u"x", -1, u"1"},
        {u"4294967295", -1, u"4294967295"},   {u"1", -2147483647 - 1, u"2147483649"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interval.begin(), c.interval.end()) + " " + std::to_string(c.delta));
        ConfigDialogState state;
        state.interval = c.interval;
        OnIntervalSpin(state, c.delta);
        EXPECT_EQ(state.interval, c.expected);
    }
}

// The state starts with cached mode off and GSSAPI off, so each box is switched both ways to show
// that the enable flags follow it. The path field follows cached mode together with the interval
// controls.
TEST(ConfigDialogReactionTest, BoxesEnableTheirControls) {
    ConfigDialogState state = InitConfigDialog(Stored(), u"lab", kFolders);
    state.gssapi = true;
    OnGssapiClicked(state);
    EXPECT_FALSE(state.credentialsEnabled);
    state.gssapi = false;
    OnGssapiClicked(state);
    EXPECT_TRUE(state.credentialsEnabled);
    state.cached = true;
    OnCachedClicked(state);
    EXPECT_TRUE(state.cachedControlsEnabled);
    EXPECT_TRUE(state.pstPathEnabled);
    state.cached = false;
    OnCachedClicked(state);
    EXPECT_FALSE(state.cachedControlsEnabled);
    EXPECT_FALSE(state.pstPathEnabled);
}

// Account and profile are joined with hyphens after the fixed name, and an empty part takes its
// hyphen with it. The slash in "dom/alice" becomes an underscore, since it would otherwise start
// another folder, while "@" is kept.
TEST(ConfigDialogReactionTest, AccountNamesTheLocalDataPath) {
    struct Case {
        std::u16string account;
        std::u16string profile;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"alice", u"lab", u"/home/u/.local/share/Microsoft/Outlook/Tarnid-alice-lab.pst"},
        {u"alice@example.com", u"lab", u"/home/u/.local/share/Microsoft/Outlook/Tarnid-alice@example.com-lab.pst"},
        {u"dom/alice", u"", u"/home/u/.local/share/Microsoft/Outlook/Tarnid-dom_alice.pst"},
        {u"", u"lab", u"/home/u/.local/share/Microsoft/Outlook/Tarnid-lab.pst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        ConfigDialogState state;
        state.account = c.account;
        OnAccountChanged(state, c.profile, kFolders);
        EXPECT_EQ(state.pstPath, c.expected);
    }
}

// Only the latest choice counts. Picking a file that does not exist clears the remembered one, so
// "/tmp/old.pst" is no longer marked for replacement after the user moved on to "/tmp/new.pst".
TEST(ConfigDialogReactionTest, BrowsingRemembersAnExistingFileWithoutDeletingIt) {
    ConfigDialogState state;
    OnPstChosen(state, u"/tmp/old.pst", true);
    EXPECT_EQ(state.pstPath, u"/tmp/old.pst");
    EXPECT_EQ(state.replacedPstFile, u"/tmp/old.pst");
    OnPstChosen(state, u"/tmp/new.pst", false);
    EXPECT_EQ(state.pstPath, u"/tmp/new.pst");
    EXPECT_EQ(state.replacedPstFile, u"");
}

// Replacement needs a chosen path that equals the saved one and differs from the store used
// before. The empty row shows that no choice means no replacement, even though chosen and saved
// are then equal.
TEST(ConfigDialogReactionTest, AChosenFileIsReplacedOnlyWhenSavedAndNotTheCurrentStore) {
    struct Case {
        std::u16string chosen;
        std::u16string saved;
        std::u16string before;
        bool replaced;
    };
    const Case cases[] = {
        {u"/a/new.pst", u"/a/new.pst", u"/a/old.pst", true},
        {u"/a/new.pst", u"/a/other.pst", u"/a/old.pst", false},  // the path was changed again
        {u"/a/old.pst", u"/a/old.pst", u"/a/old.pst", false},    // the profile's own store
        {u"", u"", u"/a/old.pst", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chosen.begin(), c.chosen.end()));
        EXPECT_EQ(ShouldReplacePstFile(c.chosen, c.saved, c.before), c.replaced);
    }
}

// In 16 bits 65536 would become 0 and "-1" would become 65535, so the range must be checked before
// the value is narrowed. The text of twenty nines does not fit 64 bits either, so the digits
// cannot simply be summed up first. A leading space is refused, not skipped.
TEST(ParsePortTest, RefusesWhatSixteenBitsWouldWrap) {
    struct Case {
        std::u16string text;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {u"143", 143},     {u"1", 1},           {u"65535", 65535},        {u"0", std::nullopt},
        {u"70000", std::nullopt},               {u"65536", std::nullopt}, {u"x", std::nullopt},
        {u"", std::nullopt},                    {u"-1", std::nullopt},    {u" 143", std::nullopt},
        {u"99999999999999999999", std::nullopt}, {u"0993", 993},
        // Leading zeros past ten digits are still a number.
        {u"0000000000143", 143}, {u"00000000000000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(ParsePort(c.text), c.expected);
    }
}

// OK over a state that every check accepts, changed by one case.
TEST(ConfigDialogOkTest, FirstFailingControlOrValues) {
    // `change` is a plain function pointer, which works because the lambdas in the table capture
    // nothing.
    struct Case {
        const char* name;
        void (*change)(ConfigDialogState&);
        int failing;
    };
    // Rows that break two fields at once fix the order of the checks: server before port, and
    // interval before path. Rows with cached mode off show that the interval and the path are not
    // required then, and the GSSAPI row shows the same for account and password.
    const Case cases[] = {
        {"accepted", [](ConfigDialogState&) {}, 0},
        {"empty server", [](ConfigDialogState& s) { s.server.clear(); }, kConfigServerField},
        {"server before port", [](ConfigDialogState& s) { s.server.clear(); s.port.clear(); }, kConfigServerField},
        {"empty port", [](ConfigDialogState& s) { s.port.clear(); }, kConfigPortField},
        {"port 0", [](ConfigDialogState& s) { s.port = u"0"; }, kConfigPortField},
        {"port 70000", [](ConfigDialogState& s) { s.port = u"70000"; }, kConfigPortField},
        {"port x", [](ConfigDialogState& s) { s.port = u"x"; }, kConfigPortField},
        {"empty account", [](ConfigDialogState& s) { s.account.clear(); }, kConfigAccountField},
        {"empty password", [](ConfigDialogState& s) { s.password.clear(); }, kConfigPasswordField},
        {"gssapi blanks", [](ConfigDialogState& s) { s.gssapi = true; s.account.clear(); s.password.clear(); }, 0},
        {"cached empty interval", [](ConfigDialogState& s) { s.interval.clear(); }, kConfigIntervalField},
        {"not cached empty interval", [](ConfigDialogState& s) { s.cached = false; s.interval.clear(); }, 0},
        {"interval 5x", [](ConfigDialogState& s) { s.interval = u"5x"; }, kConfigIntervalField},
        {"interval -1", [](ConfigDialogState& s) { s.interval = u"-1"; }, kConfigIntervalField},
        {"interval too big", [](ConfigDialogState& s) { s.interval = u"4294967296"; }, kConfigIntervalField},
        {"cached empty path", [](ConfigDialogState& s) { s.pstPath.clear(); }, kConfigPstField},
        {"not cached empty path", [](ConfigDialogState& s) { s.cached = false; s.pstPath.clear(); }, 0},
        {"interval before path", [](ConfigDialogState& s) { s.interval.clear(); s.pstPath.clear(); }, kConfigIntervalField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDialogState state = InitConfigDialog(Stored(), u"lab", kFolders);
        // Stored() has cached mode off, which would skip the interval and path checks. It is
        // switched on before the row's change, so a row can still switch it off.
        state.cached = true;
        c.change(state);
        const ConfigOutcome outcome = CollectConfigValues(state, Stored());
        EXPECT_EQ(outcome.failingControl, c.failing);
    }
}

// The first pass turns each box the other way or gives it a new value where the result should
// differ from `held`; values the dialog does not show, such as the display name and the cache
// level, must come through from `held`.
TEST(ConfigDialogOkTest, CollectsTheNineteenValues) {
    ServiceSettings held = Stored();
    // With this value missing the result takes the default 15; the second pass below gives 11 and
    // expects it to be kept.
    held.systrayMessageFilter.reset();
    ConfigDialogState state = InitConfigDialog(held, u"lab", kFolders);
    state.port = u"993";
    state.tls = true;
    state.autoConfig = true;
    state.cached = true;
    state.interval = u"30";
    const ConfigOutcome outcome = CollectConfigValues(state, held);
    ASSERT_EQ(outcome.failingControl, 0);
    const ServiceSettings& v = outcome.values;
    EXPECT_EQ(v.serverName, u"imap.example.com");
    EXPECT_EQ(v.serverPorts, 993u);  // the high half is 0
    // Stored as 0x00010001, the switch is written anew as 1, so its high half is cleared like that
    // of the ports.
    EXPECT_EQ(v.sslConnection, 1u);
    EXPECT_EQ(v.useGssapi, false);
    EXPECT_EQ(v.accountName, u"alice");
    EXPECT_EQ(v.password, u"secret");
    EXPECT_EQ(v.rememberPassword, true);
    EXPECT_EQ(v.secureAuth, true);
    EXPECT_EQ(v.useCachedStore, true);
    EXPECT_EQ(v.cacheLevel, 0x0302u);
    EXPECT_EQ(v.cacheSyncInterval, 30u);
    EXPECT_EQ(v.pstFilePath, u"/data/alice.pst");
    EXPECT_EQ(v.senderEntryId, 0u);
    EXPECT_EQ(v.senderSearchKey, 0u);
    EXPECT_EQ(v.aliasEmails, u"   ");
    EXPECT_EQ(v.systrayMessageFilter, 15u);
    EXPECT_EQ(v.autoConfigOption, 0u);
    EXPECT_EQ(v.displayName, u"Alice");
    EXPECT_EQ(v.emailAddress, u"alice@example.com");

    state.autoConfig = false;
    state.cached = false;
    // An empty interval is accepted because cached mode is off, and it is stored as 0.
    state.interval.clear();
    // Only `held` changes here, not the state, which shows that the filter is taken from the held
    // values.
    held.systrayMessageFilter = 11;
    const ConfigOutcome second = CollectConfigValues(state, held);
    ASSERT_EQ(second.failingControl, 0);
    EXPECT_EQ(second.values.autoConfigOption, 8u);
    EXPECT_EQ(second.values.cacheSyncInterval, 0u);
    EXPECT_EQ(second.values.systrayMessageFilter, 11u);
}

// The emptied fields are stored as three spaces instead of empty texts, and neither is refused
// although both are required without GSSAPI.
TEST(ConfigDialogOkTest, GssapiStoresBlanks) {
    ConfigDialogState state = InitConfigDialog(Stored(), u"lab", kFolders);
    state.gssapi = true;
    state.account.clear();
    state.password.clear();
    const ConfigOutcome outcome = CollectConfigValues(state, Stored());
    ASSERT_EQ(outcome.failingControl, 0);
    EXPECT_EQ(outcome.values.accountName, u"   ");
    EXPECT_EQ(outcome.values.password, u"   ");
    EXPECT_EQ(outcome.values.useGssapi, true);
}

// The authentication type is 3 with the secure box checked, 0 without it and 4 under GSSAPI.
TEST(ConnectionTestTest, RequestFromTheControls) {
    ConfigDialogState state = InitConfigDialog(Stored(), u"lab", kFolders);
    std::optional<ConnectionTestRequest> request = BuildConnectionTest(state);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->server, u"imap.example.com");
    EXPECT_EQ(request->port, 8143);
    EXPECT_TRUE(request->tls);
    EXPECT_EQ(request->account, u"alice");
    EXPECT_EQ(request->authType, 3u);
    state.secureAuth = false;
    EXPECT_EQ(BuildConnectionTest(state)->authType, 0u);
    // GSSAPI: blanks in place of the emptied fields, so the stub takes the settings.
    state.gssapi = true;
    state.account.clear();
    state.password.clear();
    request = BuildConnectionTest(state);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->authType, 4u);
    EXPECT_EQ(request->account, u"   ");
    EXPECT_EQ(request->password, u"   ");
    // The server is still filled in, so only the port can be the reason for no request.
    for (const char16_t* port : {u"", u"0", u"70000", u"x"}) {
        state.port = port;
        EXPECT_FALSE(BuildConnectionTest(state).has_value());
    }
    // A good port again, so that the empty server alone stops the request.
    state.port = u"143";
    state.server.clear();
    EXPECT_FALSE(BuildConnectionTest(state).has_value());
}

// S_FALSE is a success code for SUCCEEDED, yet it must not read as a working logon, so the check
// is for S_OK itself. In the last row the connection failed, and the logon's S_OK is ignored.
TEST(ConnectionTestTest, OnlyAWorkingLogonReadsAsWorking) {
    struct Case {
        bool connected;
        HRESULT logon;
        std::uint32_t text;
        unsigned icon;
    };
    const Case cases[] = {
        {true, S_OK, kTextTestWorked, 0},
        {true, MAPI_E_LOGON_FAILED, kTextTestLogonRefused, MB_ICONWARNING},
        {true, MAPI_E_NETWORK_ERROR, kTextTestCannotConnect, MB_ICONWARNING},
        {true, E_FAIL, kTextTestCannotConnect, MB_ICONWARNING},
        {true, S_FALSE, kTextTestCannotConnect, MB_ICONWARNING},
        {false, S_OK, kTextTestCannotConnect, MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.connected << " " << std::hex << c.logon);
        const TestMessage message = ConnectionTestMessage(c.connected, c.logon);
        EXPECT_EQ(message.text, c.text);
        EXPECT_EQ(message.icon, c.icon);
    }
}

// The account is shown even when the password is not remembered, so the user only has to type the
// password. OK on the untouched dialog is refused at the password field.
TEST(LogonDialogModelTest, PasswordRequired) {
    ServiceSettings held = Stored();
    held.rememberPassword = false;
    LogonDialogState state = InitLogonDialog(held);
    EXPECT_EQ(state.account, u"alice");
    EXPECT_FALSE(state.remember);
    EXPECT_EQ(state.password, u"");
    EXPECT_EQ(CollectLogonValues(state, held).failingControl, kLogonPasswordField);
    state.password = u"typed";
    state.remember = true;
    const ConfigOutcome outcome = CollectLogonValues(state, held);
    ASSERT_EQ(outcome.failingControl, 0);
    EXPECT_EQ(outcome.values.password, u"typed");
    EXPECT_EQ(outcome.values.rememberPassword, true);
    // The logon dialog shows no server, so this value can only come from `held`.
    EXPECT_EQ(outcome.values.serverName, held.serverName);
}

}  // namespace
}  // namespace sorvan
