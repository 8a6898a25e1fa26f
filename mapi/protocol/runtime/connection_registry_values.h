// The two registry values the connection checker follows: "FuseDrive" (the letter of the mailbox
// drive) under HKEY_LOCAL_MACHINE\SOFTWARE\Sorvan Raruderiz\Tarnid, and Outlook's work-offline
// switch, value "00030398" under the profile's key 0a0d020000000000c000000000000046 in the
// current user's Outlook profiles. The parsers take the bytes as the registry gave them (any
// bytes: the values are the user's to write) and never read past them; the readers open the
// keys and query the values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/registry.h"

namespace sorvan {

// What the "FuseDrive" value asks of the drive.
struct FuseDriveSetting {
    enum class Action : int {
        kKeep,     // a value of another type, or a text that names no drive: nothing changes
        kNoDrive,  // an empty text, or the value cannot be read: no drive runs
        kDrive,    // run the drive on `letter`
    };
    Action action = Action::kKeep;
    char letter = 0;  // 'A' to 'Z' with kDrive
};

// The value's type and bytes as the narrow query read them, at most kFuseDriveValueLimit of them
// (a longer value cannot be read: kNoDrive). A REG_SZ text ends at its first NUL or at the end
// of the bytes; one ASCII letter, or one letter and ':', names the drive (in upper case).
inline constexpr std::size_t kFuseDriveValueLimit = 16;
FuseDriveSetting ParseFuseDriveValue(DWORD type, std::span<const BYTE> data);

// Reads "FuseDrive" under the open key: kNoDrive when it cannot be read (absent, longer than
// kFuseDriveValueLimit, or no key).
FuseDriveSetting ReadFuseDriveSetting(HKEY key);

// Whether the queried bytes of "00030398" switch Outlook to work offline: at least one byte and
// the first is 1, whatever the value's type.
bool IsWorkOfflineValueSet(std::span<const BYTE> data);

// The keys under HKEY_CURRENT_USER that may hold the switch of `profileName`, in the order they
// are tried, chosen by the Outlook version the add-in reports (GetOutlookVersionLevel): 3 the
// 15.0 key, 4 the 16.0 key, 5 or unknown (no add-in) the Windows Raruderiz Subsystem key, then
// 15.0, then 16.0; any other version the Windows Raruderiz Subsystem key. A name that is empty
// or holds a backslash (which would reach another key) or a control character has none.
std::vector<std::string> WorkOfflineKeyNames(std::string_view profileName, int outlookVersion);

// The environment variable through which the host that runs the provider library sets Work
// Offline for its run (its "1"), without writing the registry: a run that ends early leaves
// nothing behind.
inline constexpr char kWorkOfflineVariable[] = "SORVAN_WORK_OFFLINE";

// True when the run has Work Offline set (kWorkOfflineVariable); otherwise opens the first of the
// keys that exists and queries "00030398" into 256 bytes: whether the switch is on. False when no
// key opens or the query fails.
bool ReadWorkOfflineSwitch(std::string_view profileName, int outlookVersion);

}  // namespace sorvan
