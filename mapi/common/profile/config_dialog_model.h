// What the configuration and logon dialogs show and do, without windows: the controls' texts and
// boxes as one state, made from the nineteen values, changed by each reaction and turned back
// into values by OK. The dialog classes only move texts between their controls and this state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mapi/common/profile/service_paths.h"
#include "mapi/common/profile/service_settings.h"

namespace sorvan {

// Controls of the configuration dialog (template 25000).
inline constexpr int kConfigServerField = 1031;
inline constexpr int kConfigPortField = 1029;
inline constexpr int kConfigTlsBox = 1111;
inline constexpr int kConfigAccountField = 1046;
inline constexpr int kConfigPasswordField = 26016;
inline constexpr int kConfigRememberBox = 1048;
inline constexpr int kConfigSecureAuthBox = 1032;
inline constexpr int kConfigGssapiBox = 1052;
inline constexpr int kConfigAutoConfigBox = 1114;
inline constexpr int kConfigCachedBox = 1113;
inline constexpr int kConfigPstField = 1156;
inline constexpr int kConfigBrowseButton = 1108;
inline constexpr int kConfigIntervalField = 1218;
inline constexpr int kConfigIntervalSpin = 1217;
inline constexpr int kConfigTestButton = 1209;
inline constexpr int kConfigAccountInfoButton = 1224;

inline constexpr std::uint16_t kImapPort = 143;
inline constexpr std::uint16_t kImapsPort = 993;

struct ConfigDialogState {
    std::u16string server;
    std::u16string port;
    std::u16string account;
    std::u16string password;
    std::u16string pstPath;
    std::u16string interval;
    bool tls = false;
    bool remember = false;
    bool secureAuth = false;
    bool gssapi = false;
    bool autoConfig = true;
    bool cached = true;
    // Account, password, remember and secure authentication: off while GSSAPI is checked.
    bool credentialsEnabled = true;
    // Interval, its spin and the browse button: on while cached mode is checked.
    bool cachedControlsEnabled = true;
    bool pstPathEnabled = true;
    // A file the user chose in the browse dialog that exists: replaced only once the service's
    // values with this path are saved.
    std::u16string replacedPstFile;
};

// The dialog's first state. `profile` is the sanitised profile name. When the values hold no
// offline-store path the default one in Documents is proposed and cached mode is checked.
ConfigDialogState InitConfigDialog(const ServiceSettings& values, std::u16string_view profile,
                                   const PstFolders& folders);

// The state of the stored values as they are, for changes made without the dialog: the password
// whether remembered or not, the path as stored (none proposed) and cached mode only when the
// values say so; the port "143" and the interval "5" when missing, as in the dialog.
ConfigDialogState StateOfStoredValues(const ServiceSettings& values);

// The reactions, each after the box named has changed in the state.
void OnGssapiClicked(ConfigDialogState& state);
void OnCachedClicked(ConfigDialogState& state);
void OnTlsClicked(ConfigDialogState& state);
// The spin control reported `delta`: the interval becomes its value minus the delta, never below
// 0 (an accelerated step would otherwise pass it) and never above 4294967295; a field that is
// not a decimal number counts as 0.
void OnIntervalSpin(ConfigDialogState& state, int delta);
// The account field changed: the path becomes the default one in local application data with
// the account and the profile (`profile` sanitised) as name parts.
void OnAccountChanged(ConfigDialogState& state, std::u16string_view profile, const PstFolders& folders);
// The browse dialog gave `path`; `exists`: a file of that name is there (it is replaced only
// after the values are saved, see ConfigDialogState::replacedPstFile).
void OnPstChosen(ConfigDialogState& state, std::u16string_view path, bool exists);

// Whether the existing file the user chose in the browse dialog (`chosen`) is replaced once the
// values are saved with `saved` as the path: only that path, and never `before`, the store the
// profile used until now.
bool ShouldReplacePstFile(std::u16string_view chosen, std::u16string_view saved, std::u16string_view before);

// A decimal port of 1 to 65535; nothing for an empty text, another character or a number out of
// range (which 16 bits would otherwise wrap: "70000" is not 4464).
std::optional<std::uint16_t> ParsePort(std::u16string_view text);
// A decimal number of 0 to 4294967295; nothing for an empty text or another character.
std::optional<ULONG> ParseDecimal(std::u16string_view text);

// OK: the values of the dialog over `held` (the values it was made from, which keep what the
// dialog does not show), or the first control that refuses.
struct ConfigOutcome {
    int failingControl = 0;  // 0: accepted
    ServiceSettings values;
};
ConfigOutcome CollectConfigValues(const ConfigDialogState& state, const ServiceSettings& held);

// What the connection test and the account information button connect with; nothing when the
// server or the port is empty or the port is refused.
struct ConnectionTestRequest {
    std::u16string server;
    std::uint16_t port = 0;
    bool tls = false;
    std::u16string account;
    std::u16string password;
    std::uint32_t authType = 0;  // 4 GSSAPI, 3 secure authentication, 0 plain
};
std::optional<ConnectionTestRequest> BuildConnectionTest(const ConfigDialogState& state);

// The texts of the dialogs.
inline constexpr std::uint32_t kTextDiscoveredButton = 15169;
inline constexpr std::uint32_t kTextConfigCaption = 15197;
inline constexpr std::uint32_t kTextLogonCaption = 15198;
inline constexpr std::uint32_t kTextTestCannotConnect = 15199;
inline constexpr std::uint32_t kTextTestWorked = 15200;
inline constexpr std::uint32_t kTextTestLogonRefused = 15202;
inline constexpr std::uint32_t kTextFieldRequired = 30023;

// The box a connection test shows: the text and its icon (a MB_ icon flag, 0 for none).
struct TestMessage {
    std::uint32_t text = 0;
    unsigned icon = 0;
};
// After the connection failed (`connected` false) or the logon answered `logon`: the test worked
// only when the logon did; a refused logon names the account; anything else, a drop during the
// logon or a server without the session commands included, reads as not reachable.
TestMessage ConnectionTestMessage(bool connected, HRESULT logon);

// The logon dialog (template 163).
inline constexpr int kLogonAccountField = 1046;
inline constexpr int kLogonPasswordField = 26016;
inline constexpr int kLogonRememberBox = 1048;

struct LogonDialogState {
    std::u16string account;
    std::u16string password;
    bool remember = false;
};
LogonDialogState InitLogonDialog(const ServiceSettings& values);
// OK: the password must not be empty (failing control 26016); else `held` with the password and
// the remember box.
ConfigOutcome CollectLogonValues(const LogonDialogState& state, const ServiceSettings& held);

}  // namespace sorvan
