/*
 * Holds the logic of the configuration and logon dialogs as functions over plain state, without
 * windows. Stored settings become a state, the On functions adjust it as the user acts, and the
 * Collect functions turn it back into settings or name the control that stopped them. The click
 * handlers expect the state to hold the control's new value already and only update what depends
 * on it. The connection test is prepared and its outcome put into a message here; running it is
 * left to the caller.
 */
#include "mapi/common/profile/config_dialog_model.h"

#include <limits>

#include "mapi/common/profile/service_paths.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"

namespace sorvan {

namespace {

// Stored in place of an empty account or password under GSSAPI, and as the alias list.
constexpr char16_t kBlankCredential[] = u"   ";
constexpr ULONG kSystrayFilterDefault = 15;
// The one stored value that reads as off; an unset value counts as on.
constexpr ULONG kAutoConfigOff = 8;
constexpr ULONG kIntervalDefault = 5;

std::u16string Decimal(std::uint64_t value) {
    std::u16string text;
    // The loop body runs at least once, so 0 gives "0" and not an empty text. Digits come lowest
    // first and go in front: 143 grows as "3", "43", "143".
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return text;
}

std::u16string ManualPart(std::u16string_view name) {
    return SanitiseNamePart(name, NamePartKind::kManual);
}

}  // namespace

// Takes digits only: an empty text, a sign or a blank gives no value, while leading zeros pass, so
// "0143" is 143.
std::optional<ULONG> ParseDecimal(std::u16string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        // Checked after every digit, so the 64-bit value never gets near its own overflow. With a
        // 32-bit ULONG, "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<ULONG>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<ULONG>(value);
}

std::optional<std::uint16_t> ParsePort(std::u16string_view text) {
    const std::optional<ULONG> value = ParseDecimal(text);
    if (!value.has_value() || *value == 0 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

ConfigDialogState InitConfigDialog(const ServiceSettings& values, std::u16string_view profile,
                                   const PstFolders& folders) {
    ConfigDialogState state;
    state.server = values.serverName.value_or(u"");
    // Only the low 16 bits count: a stored 65679 (65536 + 143) shows as 143.
    state.port = values.serverPorts.has_value() ? Decimal(*values.serverPorts & 0xFFFF) : Decimal(kImapPort);
    state.tls = values.sslConnection.has_value() && (*values.sslConnection & 0xFFFF) != 0;
    state.account = values.accountName.value_or(u"");
    state.remember = values.rememberPassword.value_or(false);
    state.password = state.remember ? values.password.value_or(u"") : u"";
    state.secureAuth = values.secureAuth.value_or(false);
    state.gssapi = values.useGssapi.value_or(false);
    // Under GSSAPI the stored account and password may be the three blanks CollectConfigValues
    // writes; clearing both keeps these out of the fields.
    if (state.gssapi) {
        state.account.clear();
        state.password.clear();
    }
    state.credentialsEnabled = !state.gssapi;
    state.autoConfig = !values.autoConfigOption.has_value() || *values.autoConfigOption != kAutoConfigOff;
    state.cached = values.useCachedStore.value_or(true);
    if (values.pstFilePath.has_value() && !values.pstFilePath->empty()) {
        state.pstPath = *values.pstFilePath;
    } else {
        // Without a stored path, caching is turned on whatever the settings say. This default lies
        // in the documents folder and is named by the profile alone, whereas OnAccountChanged uses
        // local application data and adds the account.
        state.pstPath = DefaultPstPath(folders.documents, folders.stem, {ManualPart(profile)});
        state.cached = true;
    }
    // Must follow the branch above, which may just have turned caching on.
    state.cachedControlsEnabled = state.cached;
    state.interval = Decimal(values.cacheSyncInterval.value_or(kIntervalDefault));
    return state;
}

// Shows the values as stored, where InitConfigDialog adapts them: the password appears even if it
// is not to be remembered, GSSAPI clears nothing, an unset cache flag means off, and a missing
// path stays empty. Port and interval still get their defaults.
ConfigDialogState StateOfStoredValues(const ServiceSettings& values) {
    ConfigDialogState state;
    state.server = values.serverName.value_or(u"");
    state.port = values.serverPorts.has_value() ? Decimal(*values.serverPorts & 0xFFFF) : Decimal(kImapPort);
    state.tls = values.sslConnection.has_value() && (*values.sslConnection & 0xFFFF) != 0;
    state.account = values.accountName.value_or(u"");
    state.password = values.password.value_or(u"");
    state.remember = values.rememberPassword.value_or(false);
    state.secureAuth = values.secureAuth.value_or(false);
    state.gssapi = values.useGssapi.value_or(false);
    state.credentialsEnabled = !state.gssapi;
    state.autoConfig = !values.autoConfigOption.has_value() || *values.autoConfigOption != kAutoConfigOff;
    state.cached = values.useCachedStore.value_or(false);
    state.cachedControlsEnabled = state.cached;
    state.pstPathEnabled = state.cached;
    state.pstPath = values.pstFilePath.value_or(u"");
    state.interval = Decimal(values.cacheSyncInterval.value_or(kIntervalDefault));
    return state;
}

void OnGssapiClicked(ConfigDialogState& state) {
    // The texts stay in the state, and CollectConfigValues stores a typed account or password even
    // with GSSAPI on.
    state.credentialsEnabled = !state.gssapi;
}

void OnCachedClicked(ConfigDialogState& state) {
    state.cachedControlsEnabled = state.cached;
    state.pstPathEnabled = state.cached;
}

void OnTlsClicked(ConfigDialogState& state) {
    // The port moves only if it is exactly the default of the other mode, so a port the user
    // picked, such as 1143, survives the click.
    if (state.tls && state.port == Decimal(kImapPort)) {
        state.port = Decimal(kImapsPort);
    } else if (!state.tls && state.port == Decimal(kImapsPort)) {
        state.port = Decimal(kImapPort);
    }
}

void OnIntervalSpin(ConfigDialogState& state, int delta) {
    const std::int64_t current = ParseDecimal(state.interval).value_or(0);
    // A positive delta lowers the interval: "5" with delta 1 gives "4", with -1 gives "6".
    // Unreadable text counts as 0. Signed 64-bit arithmetic lets the result pass either limit
    // before it is clamped.
    std::int64_t next = current - delta;
    if (next < 0) {
        next = 0;
    }
    if (next > static_cast<std::int64_t>(std::numeric_limits<ULONG>::max())) {
        next = std::numeric_limits<ULONG>::max();
    }
    state.interval = Decimal(static_cast<std::uint64_t>(next));
}

void OnAccountChanged(ConfigDialogState& state, std::u16string_view profile, const PstFolders& folders) {
    // Replaces whatever path the state holds, one set by OnPstChosen included.
    state.pstPath = DefaultPstPath(folders.localAppData, folders.stem, {ManualPart(state.account), ManualPart(profile)});
}

void OnPstChosen(ConfigDialogState& state, std::u16string_view path, bool exists) {
    state.pstPath = std::u16string(path);
    if (exists) {
        state.replacedPstFile = state.pstPath;
    } else {
        // Forgets an existing file chosen earlier, now that the path names a new one.
        state.replacedPstFile.clear();
    }
}

bool ShouldReplacePstFile(std::u16string_view chosen, std::u16string_view saved, std::u16string_view before) {
    // False if the user chose one file but saved another, or chose the file already in use. Paths
    // are compared exactly, so two spellings of one file count as different.
    return !chosen.empty() && chosen == saved && chosen != before;
}

// Checks the fields in a fixed order and stops at the first bad one. The values are then only
// partly updated, so a caller must look at failingControl before using them.
ConfigOutcome CollectConfigValues(const ConfigDialogState& state, const ServiceSettings& held) {
    ConfigOutcome outcome;
    ServiceSettings& v = outcome.values;
    v = held;
    auto refuse = [&outcome](int control) {
        outcome.failingControl = control;
        return outcome;
    };
    if (state.server.empty()) {
        return refuse(kConfigServerField);
    }
    v.serverName = state.server;
    const std::optional<std::uint16_t> port = ParsePort(state.port);
    if (!port.has_value()) {
        return refuse(kConfigPortField);
    }
    v.serverPorts = *port;
    v.sslConnection = state.tls ? 1 : 0;
    v.useGssapi = state.gssapi;
    if (state.account.empty() && !state.gssapi) {
        return refuse(kConfigAccountField);
    }
    // Only GSSAPI lets an empty account get this far.
    v.accountName = state.account.empty() ? kBlankCredential : state.account;
    if (state.password.empty() && !state.gssapi) {
        return refuse(kConfigPasswordField);
    }
    v.password = state.password.empty() ? kBlankCredential : state.password;
    v.rememberPassword = state.remember;
    v.secureAuth = state.secureAuth;
    v.useCachedStore = state.cached;
    // An empty interval is accepted only with caching off and is stored as 0. Typed text must be a
    // number even then, so "abc" is refused in both modes.
    if (state.interval.empty()) {
        if (state.cached) {
            return refuse(kConfigIntervalField);
        }
        v.cacheSyncInterval = 0;
    } else {
        const std::optional<ULONG> interval = ParseDecimal(state.interval);
        if (!interval.has_value()) {
            return refuse(kConfigIntervalField);
        }
        v.cacheSyncInterval = *interval;
    }
    if (state.pstPath.empty() && state.cached) {
        return refuse(kConfigPstField);
    }
    // With caching off this may be empty, which InitConfigDialog treats like an unset path.
    v.pstFilePath = state.pstPath;
    v.senderEntryId = 0;
    v.senderSearchKey = 0;
    v.aliasEmails = kBlankCredential;
    // Taken from the held settings, since the state carries no such choice; 15 only if none is
    // held.
    v.systrayMessageFilter = held.systrayMessageFilter.value_or(kSystrayFilterDefault);
    v.autoConfigOption = state.autoConfig ? 0 : kAutoConfigOff;
    return outcome;
}

std::optional<ConnectionTestRequest> BuildConnectionTest(const ConfigDialogState& state) {
    // Only server and port can prevent a test; an empty account or password without GSSAPI is
    // passed on as it is.
    if (state.server.empty() || state.port.empty()) {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> port = ParsePort(state.port);
    if (!port.has_value()) {
        return std::nullopt;
    }
    ConnectionTestRequest request;
    request.server = state.server;
    request.port = *port;
    request.tls = state.tls;
    // With GSSAPI the fields are empty; blanks as OK stores them, since the stub takes no settings
    // without an account and a password and would keep the profile's old method.
    request.account = state.account.empty() && state.gssapi ? kBlankCredential : state.account;
    request.password = state.password.empty() && state.gssapi ? kBlankCredential : state.password;
    // GSSAPI wins if secure authentication is set as well: 4 before 3, and 0 with neither.
    request.authType = state.gssapi ? 4 : state.secureAuth ? 3 : 0;
    return request;
}

// The logon result counts only after a connection. Any result other than S_OK and
// MAPI_E_LOGON_FAILED gives the same message as no connection at all.
TestMessage ConnectionTestMessage(bool connected, HRESULT logon) {
    if (connected && logon == S_OK) {
        return {kTextTestWorked, 0};
    }
    if (connected && logon == MAPI_E_LOGON_FAILED) {
        return {kTextTestLogonRefused, MB_ICONWARNING};
    }
    return {kTextTestCannotConnect, MB_ICONWARNING};
}

// The stored password is not carried into the state, so the user has to type it before
// CollectLogonValues accepts.
LogonDialogState InitLogonDialog(const ServiceSettings& values) {
    LogonDialogState state;
    state.account = values.accountName.value_or(u"");
    state.remember = values.rememberPassword.value_or(false);
    return state;
}

ConfigOutcome CollectLogonValues(const LogonDialogState& state, const ServiceSettings& held) {
    ConfigOutcome outcome;
    // A refusal returns the held values unchanged. On success only the password and the remember
    // flag differ; the account in the state is not written back.
    outcome.values = held;
    if (state.password.empty()) {
        outcome.failingControl = kLogonPasswordField;
        return outcome;
    }
    outcome.values.password = state.password;
    outcome.values.rememberPassword = state.remember;
    return outcome;
}

}  // namespace sorvan
