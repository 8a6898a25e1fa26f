/*
 * Turns a text number into a UTF-8 C string that callers may keep. LoadLanguageString looks first
 * among the texts it has already read, then asks the language library, and falls back to the
 * English table through BuiltInEnglishText. The shared state is the map of texts read so far,
 * which one mutex guards; the table is constant and needs no lock. Entries are added to the map
 * and not replaced or erased by this code, so a pointer handed out once stays the answer for that
 * number. A number known neither to the library nor to the table yields null.
 */
#include "mapi/runtime/language_strings.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mapi/runtime/language_library.h"

namespace sorvan {

namespace {

// One row of the built-in table. The text points to a string literal, which has static storage, so
// BuiltInEnglishText can hand the pointer out without a copy or a lock.
struct LanguageString {
    // The same numbering as the language library's, since LoadLanguageString uses one number for
    // both. It has to be unique in the table: the search stops at the first match, so a second row
    // with the same number would stay unseen.
    std::uint32_t id;
    // Not null in any row, because a null result is how BuiltInEnglishText says that the number is
    // unknown.
    const char* text;
};

// The rows need no order, as the search goes through them one by one. The tests compare the table
// with the English library file in both directions and character by character, so a row added,
// changed or removed here needs the same change in that file, down to the leading space of texts
// such as " You can change it in %s." The conversions in a text are a contract with the code that
// formats it: their number, order and types must fit the arguments passed. With 12 as the
// argument, "Your password expires in %d days." becomes "Your password expires in 12 days."
constexpr LanguageString kTexts[] = {
    {kTextPasswordExpiresToday, "Your password expires today."},
    {kTextPasswordExpiresTomorrow, "Your password expires tomorrow."},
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
    // The connection checker's balloons: the connection and the synchroniser's progress.
    {15217, "The connection to the mail server is still down. Your changes are kept and sent when it is back."},
    {15218, "Connected to the mail server."},
    {15031, "Your mailbox is up to date."},
    {15041, "You cannot change this note: you have no right to change items of its folder."},
    {15042, "The note could not be saved."},
    {10006, "Updating folder properties: %d left of %d folders."},
    {15227, "Updating the folder list: %d left of %d folders."},
    {15226, "this folder"},
    {15225, "Updating %s: %d%% done"},
    {15224, "%d new and %d changed messages left in %d folders."},
    {15223, "Downloading %s: %d%%"},
    {15222, "Uploading %s: %d%%"},
    {15221, "Updating %s"},
    {15220, "%d new and %d changed messages left."},
    // The account settings and password dialogs.
    {15171, "The current password is not the one typed."},
    {15172, "Please fill in every password field."},
    {15173, "The new password and its confirmation differ."},
    {15174, "Your password has expired. Ask your administrator for a new one."},
    {15179, "Do you want to change it now?"},
    {30017, "The server could not be reached with these settings. Keep the settings anyway?"},
    {30021, "The account settings are being changed elsewhere. Close that window and try again."},
    {30022, "The server refused the account name or the password. Keep the settings anyway?"},
    // The service configuration, logon and autodiscovery dialogs.
    {15169, "Finish"},
    {15197, "%s %s - Account Settings"},
    {15198, "Password for the mail server"},
    {15199, "%s could not reach the mail server. Check the server name, the port and the TLS setting."},
    {15200, "The account settings work: the logon to the mail server succeeded."},
    {15202, "The mail server refused the account name or the password."},
    {30023, "Please fill in this field with a valid value."},
    {32818, "Looking for your account's settings..."},
    {32819, "No settings were found for this address. Check it and the password, or press the button below to enter the settings yourself."},
    {32820, "Your account's settings were found. Press Finish to use them."},
    {32821, "The settings search is not available."},
    {32822, "Please type your e-mail address and your password."},
    {32835, "Your password will expire soon. You can change it now."},
    {32986, "The offline mail file cannot be opened. Work without it, directly on the mail server?"},
    {8000, "The operation completed."},
    {8001, "The operation failed."},
    {8002, "There is not enough memory for the operation."},
    {8003, "A parameter of the operation is not valid."},
    {8004, "The object does not offer the interface asked for."},
    {8005, "You do not have the rights for this operation."},
    {8006, "The object is busy with another operation."},
    {8007, "The operation is not supported."},
    {8008, "The object or property was not found."},
    {8009, "The operation was given flags it does not know."},
    {8010, "The version asked for is not supported."},
    {8011, "The entry identifier is not valid."},
    {8012, "The operation was cancelled."},
    {8013, "A disk error occurred."},
    {8014, "The data is damaged."},
    {8015, "The character width asked for is not supported."},
    {8016, "The service is not configured."},
    {8017, "The property is computed and cannot be changed."},
    {8018, "The message store is damaged."},
    {8019, "A folder cannot be moved or copied into one of its own subfolders."},
    {8020, "Logging on failed."},
    {8021, "The operation was only partly completed."},
    {8022, "The operation completed with errors for some items."},
    {8023, "The mail server cannot be reached."},
    {8024, "The mail server refused to start the session."},
    {8025, "The mail server could not open the folder."},
    {8026, "The mail server could not create the object."},
    {8027, "The mail server could not delete the object."},
    {8028, "The mail server could not rename or move the folder."},
    {8029, "The mail server could not list the folders."},
    {8030, "The mail server could not save the folder's properties."},
    {8031, "The mail server could not save the message."},
    {8032, "The mail server could not map the named properties."},
    {8033, "The mail server could not name the property identifiers."},
    {8034, "The mail server could not read the user's information."},
    {8035, "The mail server could not watch the folders."},
    {8036, "The mail server could not store the message."},
    {8037, "The mail server could not copy the messages."},
    {8038, "The mail server could not set the search criteria."},
    {8039, "The mail server could not read the search criteria."},
    {8040, "The mail server could not sort or search the folder."},
    {8041, "The mail server could not read the messages."},
    {8043, "The mail server's version is not supported."},
    {8049, "An unexpected error occurred."},
    // The transport: its status texts, and the refusals of a submission ("#" and "$" are
    // replaced by the sender or the server's reason and the subject when a refusal is shown).
    {7000, "Available"},
    {7001, "Ready to send and receive"},
    {7002, "Offline"},
    {7003, "Receiving messages"},
    {7004, "Sending messages"},
    {7005, "Checking for new messages"},
    {7006, "Sending the queued messages"},
    {8047, "The mail server does not allow sending as #. The message \"$\" was not sent."},
    {8048, "The mail server did not send the message \"$\": #"},
    {15037, "Sending mail"},
    {15038, "%s - %s"},
    {15034, "About %s"},
    {15035, "Version %u.%u.%u (build %u.%u)"},
    // The add-in: the tray's menu commands, its notification settings and the mailbox quota.
    {15032, "The mailbox quota needs a connection to the mail server, and there is none now."},
    {15033, "Show notifications in the notification area"},
    {15010, "The Sorvan add-in does not support this version of the mail program:"},
    {15203, "%.2f %s used (%d%%) of %.2f %s: your mailbox is full."},
    {15204, "%.2f %s used (%d%%) of %.2f %s."},
    {15205, "%.2f %s used; the limit is %.2f %s."},
    {15206, "Your mailbox is full. Delete or archive messages to receive new mail."},
    {15207, "Your mailbox is %d%% full."},
    {32897, "KB"},
    {32898, "MB"},
    {32899, "GB"},
    {32900, "TB"},
    {32989, "Synchronise the whole mailbox again? The offline copy is built anew from the server."},
    {32990, "This profile has no offline copy of the mailbox to synchronise."},
    {32991, "The mailbox will be synchronised again."},
    {32992, "The mailbox could not be synchronised again."},
};

}  // namespace

// Scans the table from its start, so the cost grows with the number of rows. It reads nothing but
// constant data and can be called from several threads at once.
const char* BuiltInEnglishText(std::uint32_t id) {
    // The lambda takes the number by value and compares it for equality; a number in a gap, such
    // as 15180, runs through to the end of the table.
    const auto* found = std::find_if(std::begin(kTexts), std::end(kTexts),
                                     [id](const LanguageString& entry) { return entry.id == id; });
    // The end position is not a row and must not be dereferenced, so it is turned into null before
    // the text is read.
    return found == std::end(kTexts) ? nullptr : found->text;
}

// Tries the kept texts, the library and the built-in table, in that order, so a library text wins
// over the English one. For 15182 the first call finds nothing kept and asks the library; if that
// has the text, it is stored and its address returned, and the second call returns the same
// address from the map. If the library has no such text, the result is the literal "The connection
// to the mail server was lost."
const char* LoadLanguageString(std::uint32_t id) {
    // Texts read from the library are kept for the process: callers hold on to them.
    static std::mutex lock;
    // Each string sits in its own heap object and is const, so neither a later insertion nor a
    // later edit can move or change the characters a caller points to.
    static std::map<std::uint32_t, std::unique_ptr<const std::string>> loaded;
    {
        // The lock covers the lookup alone and is released at the end of this block. Reading from
        // the library happens without it, so a slow read does not hold up threads that want a text
        // already kept.
        std::lock_guard guard(lock);
        // Only texts that came from the library are found here; built-in texts are not put in the
        // map.
        if (const auto found = loaded.find(id); found != loaded.end()) {
            // The pointer is used after the lock is gone, which works because the entry behind it
            // is not altered or removed afterwards. Code that erased or replaced entries would
            // leave callers with dangling pointers.
            return found->second->c_str();
        }
    }
    // Two threads that both miss the same number may both get here and read it twice. The
    // condition asks whether there is a text, not how long it is, so an empty text that is present
    // would be kept and returned as well.
    if (auto text = LoadLanguageTextUtf8(id)) {
        // The mutex is taken a second time because the map may have changed since the lookup. If
        // threads A and B both read 15182 and A stores first, B's emplace finds the number taken,
        // drops B's copy and yields A's entry, so both return the same address.
        std::lock_guard guard(lock);
        // A text another thread kept meanwhile stays; both are the same text.
        const auto entry = loaded.emplace(id, std::make_unique<const std::string>(std::move(*text))).first;
        // The address comes from the stored string, not from the local one, which has been moved
        // from and ends with this block.
        return entry->second->c_str();
    }
    // This outcome is not remembered, so the next call for the number asks the library again. The
    // address is still the same each time the table answers, as it is that of a literal.
    return BuiltInEnglishText(id);
}

}  // namespace sorvan
