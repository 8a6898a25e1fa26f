// The calendar options check: the server's and Outlook's calendar options (first day of the
// week, work days, working hours, time zone) compared once per start, and what the conflict
// dialog shows of both sides. The pieces here decide; the check itself, over a private
// connection, is CalendarOptionsCheck.
//
// Work days: Outlook keeps seven bits with 0x40 for Sunday (its registry value holds them shifted
// left by one); the server keeps the reverse order (its 0x01 is Outlook's 0x40). Bits above 0x40
// are dropped.
//
// Time zones travel as Base64 of the 172-byte narrow record (TimeZoneToAnsi). A zone counts as
// found when a zone of the machine's list (HKEY_LOCAL_MACHINE's "Time Zones" key: "TZI" of 44
// bytes, "Std", "Dlt", "Display") has the same rules; two sides agree when their matches have the
// same display name or the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapi/common/calendar/outlook_calendar_options.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

class CImapStub;
struct ConnectionSettings;

inline constexpr char kTimeZonesKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

std::uint32_t ServerWorkDaysToOutlook(std::uint32_t days);
std::uint32_t OutlookWorkDaysToServer(std::uint32_t days);

// Equal switch rules (names ignored): by `a`'s months, the biases in effect and the switch dates
// that are used.
bool SameTimeZoneRules(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b);

// The zone of the machine's list with `zone`'s rules: one whose "Std" name equals the zone's
// standard name wins at once, otherwise the last one with the same rules. `match` gets the
// rules (names empty), `displayName` the "Display" text (UTF-8) or the key's name. 0 when none.
int FindRegistryTimeZone(const TIME_ZONE_INFORMATION& zone, TIME_ZONE_INFORMATION* match,
                         std::string* displayName);

// The zone of a Base64 record text; false for empty or undecodable text or a record of another
// size.
bool DecodeTimeZoneText(std::string_view text, TIME_ZONE_INFORMATION* zone);

// 1 when both zone texts are found in the machine's list and agree; 0 otherwise. Each flag is
// set when that side's zone is not found (an empty text is not found).
int CompareTimeZones(const std::string& serverZone, const std::string& outlookZone, bool* serverNotFound,
                     bool* outlookNotFound);

// True when the dialog is not needed: the same numbers and agreeing zones.
bool SameCalendarOptions(const OutlookCalendarOptions& server, const OutlookCalendarOptions& outlook);

// The conflict dialog's radio buttons (1239 keep Outlook's options, 1240 take the server's) and
// OK by which zones were not found.
struct ConflictButtons {
    bool keepChecked = false;
    bool takeChecked = false;
    bool keepEnabled = true;
    bool takeEnabled = true;
    bool okEnabled = true;
};
ConflictButtons ConflictButtonStates(bool outlookNotFound, bool serverNotFound);

// The cells of one side (UTF-8).
std::string FirstDayText(std::uint32_t firstDay);
std::string WorkDaysText(std::uint32_t outlookDays);
std::string WorkHoursText(std::uint32_t dayStart, std::uint32_t dayEnd);
// The zone's display name from the machine's list, else the record's standard name; empty for an
// empty or undecodable text.
std::string TimeZoneCellText(std::string_view zoneText);

// Writes the record to the options' key of `level` (which must exist): "FirstDOW", "WorkDay" (the
// record's work days as they are: the caller gives the registry form), "CalDefStart",
// "CalDefEnd"; then the zone, when there is one, becomes the machine's. 0 when the key is missing
// or a value cannot be written (the values after it are left); -1 for a zone text that does not
// decode (the options are written); 1 otherwise.
int WriteOutlookCalendarOptions(int level, const OutlookCalendarOptions& options);

// The machine's zone set to the listed zone with `zone`'s rules; 0 when none is listed (the zone
// is left alone).
int SetWindowsTimeZone(const TIME_ZONE_INFORMATION& zone);

// True when the account's settings switch the check off: the server store's
// PR_AUTO_CONFIG_OPTION is 8. A store without the property (or a null store) leaves it on.
bool CalendarCheckSwitchedOff(IMsgStore* server);

// The calendar whose hidden view messages go when the server's options are taken: its server ids
// (folder 0: not known, the server's side is left) and, in cached mode, the local store's calendar
// folder (null: none; no reference taken).
struct CalendarFolder {
    ULONG owner = 0;
    ULONG folder = 0;
    IMAPIFolder* local = nullptr;
};

// Whether a message class names a configuration message ("IPM.Configuration." and more, any
// letter case): the category list and its like live among the calendar's associated messages and
// are kept when the views are cleared.
bool IsConfigurationClass(std::string_view messageClass);

// The UID and message class of each message of a reply to "UID FETCH ... (UID ...
// BODY.PEEK[HEADER.FIELDS (X-MAPI-MESSAGE-CLASS)])" (the field's value unfolded and trimmed;
// empty without the field). False for a reply that does not read as such: a row without its UID
// or with a UID of 0 or past 32 bits, a literal longer than what follows.
bool ReadMessageClasses(std::string_view reply, std::vector<std::pair<std::uint32_t, std::string>>* rows);

// Clears the calendar's view messages on the server over a logged-on session: the associated
// contents of (owner, folder) selected, the UIDs of the messages that are not configuration
// messages marked \Deleted and that list expunged. The number expunged; -1 when a command failed
// or the class reply did not read (nothing is marked then unless the marking itself failed).
int ClearServerCalendarViews(CImapStub* stub, ULONG owner, ULONG folder);

// The same in a local store's calendar folder: the associated messages that are not configuration
// messages deleted with DeleteMessages. The number deleted; -1 when the table could not be read
// whole or the deletion failed.
int ClearLocalCalendarViews(IMAPIFolder* calendar);

// What one check did, for the program's report and the tests.
struct CalendarCheckReport {
    OutlookCalendarOptions server;   // as read, the work days in the host's order
    OutlookCalendarOptions outlook;  // as read
    bool serverNotFound = false;
    bool outlookNotFound = false;
    bool dialog = false;
    int choice = 0;
    bool sent = false;     // the host's options sent to the server (accepted)
    int written = 0;       // WriteOutlookCalendarOptions's result
    bool restart = false;  // the restart asked for
    // The calendar's view messages cleared after the server's options were written: how many on
    // each side; -1 when that side was not cleared (not asked, not known, or failed).
    int serverViewsCleared = -1;
    int localViewsCleared = -1;
};

// One line of what a check did: "not run", "the same on both sides", "cancelled", "kept the
// host's options (sent|not sent)", "took the server's options (written N, views cleared S on the
// server, L locally, restart asked|not asked)", `result` being the check's.
std::string CalendarCheckOutcome(int result, const CalendarCheckReport& report);

// The choice the dialog's user makes; null: the dialog runs modally for a real user (or the
// platform's scripted one).
using CalendarChoice = std::function<int(OutlookCalendarOptions* outlook, OutlookCalendarOptions* server,
                                         bool outlookNotFound, bool serverNotFound)>;

// The check over a private session made from `settings`, for host version `level`: -1 when it did
// not run (logon, the server's options, the host's options), 0 otherwise. Taking the server's
// options writes them, clears the view messages of `calendar` on both sides and then calls
// `restart`.
int RunCalendarOptionsCheck(const ConnectionSettings& settings, int level, const CalendarFolder& calendar,
                            const std::function<void()>& restart, CalendarCheckReport* report,
                            const CalendarChoice& choose = {});

}  // namespace sorvan
