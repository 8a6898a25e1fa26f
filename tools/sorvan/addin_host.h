// The add-in in the host stand-in, for the verbs that need it: the provider library's add-in
// registered for the user, loaded by the stand-in over the session's store (its connection shows
// the tray icon, connects its sinks and schedules its job), the UI loop run, then Quit and the
// teardown (the add-in disconnected and released, the registration removed). The tray's menu
// commands are chosen as a user would, by a right click on the icon and this program's answer
// to the add-in's menu (the menu policy the library's copy of the UI layer asks), and their
// dialogs, which run inside the library, are answered by the scripted user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/host/session.h"
#include "platform/ui/window.h"
#include "platform/win32/time_zone.h"

namespace outlook {
class StandIn;
}

namespace sorvan::cli {

struct AddinRunRequest {
    std::u16string version = u"16.0.0.0";
    bool explorer = true;
    std::vector<std::string> select;  // folder paths, one SelectionChange each
    unsigned seconds = 40;
    // The answer the user gives the calendar options conflict dialog when the check shows it:
    // "keep-outlook", "take-server" or "cancel".
    std::string calendar = "cancel";
    // Runs on the UI thread after `whileConnected`, with the host (a ribbon command's user).
    std::function<void(outlook::StandIn& host)> withHost;
    // Runs after `withHost` with the host's EntryID text of the folder at path `folder` (empty
    // when the store has no such folder).
    std::string folder;
    std::function<void(outlook::StandIn& host, const std::u16string& folderHex)> withFolder;
};

struct AddinRunReport {
    bool registered = false;
    int loaded = 0;
    long connection = 0;        // OnConnection's result
    std::string addin;          // the add-in's own report
    std::size_t sinks = 0;      // connected at the start, all sources
    std::size_t sinksLeft = 0;  // after the teardown
    std::vector<std::string> shellCalls;
    std::vector<std::string> addressLists;  // the host's address-book changes
    std::vector<std::string> unknownFolders;
    std::vector<std::string> boxes;  // message boxes shown
    // The calendar conflict dialog's rows (item, this host's, the server's) when it showed, and
    // the answer given ("" when it did not show; "cancel" when the asked button was disabled).
    std::vector<std::vector<std::string>> calendarRows;
    std::string calendarAnswer;
    bool quit = false;
};

// The scripted user's steps in the add-in's dialogs, each bounded by kDialogWait.
inline constexpr auto kDialogWait = std::chrono::seconds(10);
// A step whose handler waits for the server to run a filter over a folder (the filter wizard's
// Finish with Run now): the server takes a while for each message of the folder, and longer on a
// loaded machine, while the page stays open; a plain step's bound would take that for a stop.
inline constexpr auto kServerRunWait = std::chrono::seconds(60);
// The dialog of `templateId` once it shows; null when `done` is set first or after kDialogWait.
HWND WaitForDialogUntil(int templateId, const std::atomic<bool>& done);
// OK pressed in `dialog`: true once the dialog closed. A refusal (a message box shown, the dialog
// left open) puts the box's text in `box` and cancels the dialog; false then, and when the dialog
// neither closed nor refused within kDialogWait.
bool PressOkUntilClosed(HWND dialog, std::string* box);

// `whileConnected` runs on the UI thread once the add-in is connected (before the loop).
AddinRunReport RunAddinInHost(mapi::host::MapiSession& session, const std::string& libraryPath,
                              const AddinRunRequest& request,
                              const std::function<void()>& whileConnected = {});

// The tray's quota command with the add-in connected: the dialog's text with the numbers it took
// (storage in units of 1024 bytes) and its percentage, or the message box's text (`box`) when
// there is no connection to the server.
struct QuotaOutcome {
    bool dialog = false;
    std::string text;
    std::uint32_t storageUsed = 0;
    std::uint32_t storageLimit = 0;
    std::uint32_t messagesUsed = 0;
    std::uint32_t messageLimit = 0;
    std::uint32_t percent = 0;
    std::string box;
};
QuotaOutcome RunQuotaCommand();

// The tray's notification settings command: each given box set (the master box off with `off`),
// then OK; without settings the dialog's mask is read and the dialog cancelled. The mask shown.
struct NotificationSettings {
    std::optional<bool> sync, password, connection, quota;
    bool off = false;
    bool Any() const { return sync || password || connection || quota || off; }
};
struct NotificationsOutcome {
    bool dialog = false;
    unsigned mask = 0;
};
NotificationsOutcome RunNotificationsCommand(const NotificationSettings& settings);

// The ribbon's account information command: the editor's fields as its dialog shows them, by the
// dialog's names, then Cancel (nothing stored); with an edit, each given field typed into its
// control as a person would (the full name into its box, which the name dialog then splits when
// the box is left; the name parts through the name dialog), then OK.
struct AccountEdit {
    std::optional<std::string> name, title, first, middle, last, suffix;
    std::optional<std::string> email, nickname, company, jobTitle, note;
    std::optional<std::string> mobile, homePhone, workPhone;
    std::optional<std::string> photo;  // a picture file, chosen through the photo's file dialog
    bool noPhoto = false;              // the photo's remove command
    // Typed into the address box ("\n" between lines) and confirmed in the address dialog.
    std::optional<std::string> homeAddress, workAddress;
    // Typed into the business details' fax box and confirmed in the phone number dialog.
    std::optional<std::string> fax;
    // The details dialogs' boxes by their index (0 to 8; the fax is `fax`).
    std::map<int, std::string> personal, business;
    // The birthday picker: a local date, or none for no date.
    std::optional<SYSTEMTIME> birthday;
    bool noBirthday = false;
    bool Any() const {
        return name || title || first || middle || last || suffix || email || nickname || company ||
               jobTitle || note || mobile || homePhone || workPhone || photo || noPhoto || homeAddress ||
               workAddress || fax || !personal.empty() || !business.empty() || birthday || noBirthday;
    }
};
struct AccountOutcome {
    bool dialog = false;
    bool readOnly = false;  // the account's information may not be edited: nothing was typed or sent
    bool stored = false;    // OK closed the dialog (the server took the card)
    std::vector<std::pair<std::string, std::string>> fields;  // as shown when the dialog opened
    std::string box;                                          // a message box the command showed
    std::optional<std::string> photo;                         // the photo's bytes as the dialog held them
};
// With `details` (and no edit) the personal and business details are read from their dialogs too.
AccountOutcome RunAccountCommand(outlook::StandIn& host, const AccountEdit* edit, bool details = false);

// The ribbon as the host asks for it: the document for `ribbonId` (none for an inspector's or a
// passive add-in) and each visibility callback's answer for the profile's state now.
struct RibbonOutcome {
    long result = 0;
    bool given = false;
    std::string xml;
    std::vector<std::pair<std::string, bool>> visible;  // by callback name, in DISPID order
};
RibbonOutcome RunRibbonQuery(outlook::StandIn& host, const std::u16string& ribbonId);

// The ribbon's change-password command: its dialog answered with the profile's password and the
// new one twice, then OK; the box the command showed (empty when none).
struct PasswordChange {
    bool dialog = false;
    std::string box;
};
PasswordChange RunPasswordCommand(outlook::StandIn& host, const std::string& current,
                                  const std::string& newPassword);

// The tray's resynchronise command (32990): its question answered OK with `yes`, else Cancel; the
// boxes it showed, in order.
struct ResyncOutcome {
    bool offered = false;
    std::vector<std::string> boxes;
};
ResyncOutcome RunResyncCommand(bool yes);

}  // namespace sorvan::cli
