/*
 * Turns a text id into its English wording by searching a constant table. The texts are string
 * literals, so a returned pointer stays valid for the life of the process and must not be freed.
 * Two of them are printf formats, one with %d for a number of days and one with %s for a name, and
 * need an argument of that type before they are shown.
 */
#include "mapi/protocol/runtime/language_strings.h"

#include <algorithm>
#include <iterator>

namespace sorvan {

namespace {

struct LanguageString {
    std::uint32_t id;
    const char* text;
};

// The entries need no order, since the lookup walks them one by one; were an id listed twice, the
// first entry would win.
constexpr LanguageString kTexts[] = {
    {kTextPasswordExpired, "Your password has expired."},
    {kTextPasswordExpiresInADay, "Your password expires within a day."},
    {kTextPasswordExpiresInDays, "Your password expires in %d days."},
    {kTextPasswordAskAdministrator, " Ask your administrator to change it."},
    {kTextCannotConnect,
     "Cannot connect to the mail server. Check the server name and your network connection."},
    {kTextConnectionLost, "The connection to the mail server was lost."},
    {kTextReconnecting, "Reconnecting to the mail server..."},
    {kTextConnectionRestored, "The connection to the mail server is restored."},
    {kTextLoginDisabled, "The mail server does not accept a logon with a plain password."},
    {kTextMissingCredentials, "The user name or the password is missing."},
    {kTextNoGssapi, "The mail server does not offer the Kerberos logon."},
    {kTextGssapiFailed, "The Kerberos logon to the mail server failed."},
    {kTextNoCramMd5, "The mail server does not offer the CRAM-MD5 logon."},
    {kTextCredentialsRefused, "The mail server refused the user name or the password."},
    {kTextSessionRefused,
     "The mail server refused to start the session. The server may be too old for this version."},
    {kTextPasswordChangeWith, " You can change it in %s."},
    {kTextPasswordTitle, "Password"},
    {kTextLogonFailed, "Logging on to the mail server failed."},
};

}  // namespace

// Answers null for an id the table lacks, so a caller with an id it does not know must test the
// pointer before formatting or printing it.
const char* LoadLanguageString(std::uint32_t id) {
    const auto* found = std::find_if(std::begin(kTexts), std::end(kTexts),
                                     [id](const LanguageString& entry) { return entry.id == id; });
    return found == std::end(kTexts) ? nullptr : found->text;
}

}  // namespace sorvan
