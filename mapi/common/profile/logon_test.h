// The logon test: the profile's service values proved against the server over a connection of
// their own, the server's password-expiry report handled (a warning, or the change-password
// dialog and the change on the server), and the user's display name, address and aliases taken
// from the server into the values and the profile context. Also the identity values (sender
// entry ID and search key) derived from the account.
#pragma once

#include <functional>
#include <string>

#include "mapi/common/profile/service_entry.h"
#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {

// The change-password dialog's runner: true with the new password when the user confirmed,
// false when the user cancelled. `expired`: the password has expired (else the user chose to
// change it early).
using ChangePasswordDialog =
    std::function<bool(ULONG_PTR parentWindow, const std::u16string& current, bool expired, std::u16string* newPassword)>;
// Installs the runner (empty: the dialog is cancelled).
void SetChangePasswordDialog(ChangePasswordDialog dialog);

// The texts of the test and the password dialog.
inline constexpr std::uint32_t kTextWrongCurrentPassword = 15171;
inline constexpr std::uint32_t kTextPasswordFieldEmpty = 15172;
inline constexpr std::uint32_t kTextNewPasswordsDiffer = 15173;
inline constexpr std::uint32_t kTextPasswordExpiredNoChange = 15174;
inline constexpr std::uint32_t kTextExpiresToday = 15175;
inline constexpr std::uint32_t kTextExpiresTomorrow = 15176;
inline constexpr std::uint32_t kTextExpiresInDays = 15177;
inline constexpr std::uint32_t kTextAskAdministratorSuffix = 15178;
inline constexpr std::uint32_t kTextChangeNowQuestion = 15179;
inline constexpr std::uint32_t kTextEarlyChange = 32835;

// The expiry warning for `days` left (0 today, 1 tomorrow, else the number).
std::u16string PasswordExpiryText(std::int32_t days);

// Tests `values` (the nineteen, MAPI memory) over `stub`, which must not be connected. Returns
// true when the settings may be used: the logon worked and the user information was read, or
// the user chose to keep failing settings in the error box (`showErrors`). Updated in place (MAPI
// memory linked to the array): the password after a change, the display name, address and
// aliases from the server. *result, when given, receives the logon's result.
bool LogonWithPasswordPrompt(ULONG_PTR parentWindow, ProfileContext& context, LPSPropValue values, CImapStub& stub,
                             bool showErrors, HRESULT* result = nullptr);

// The connection settings the test uses for `values`, with the trust kept beside the profile.
ConnectionSettings LogonTestSettings(ProfileContext& context, const SPropValue* values);

// "SMTP:<address>" in upper case, with its terminator counted, in MAPI memory linked to `parent`.
HRESULT MakeSmtpSearchKey(void* parent, const std::u16string& address, ULONG* size, LPBYTE* bytes);
// Entries 7 and 8 become PR_SENDER_ENTRYID (a one-off entry ID of the identity, through the
// support object) and PR_SENDER_SEARCH_KEY.
HRESULT SetIdentityProps(LPSPropValue values, LPMAPISUP support);

}  // namespace sorvan
