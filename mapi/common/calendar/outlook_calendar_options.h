// Outlook's calendar options as its registry keeps them for the current user (first day of the
// week, work days, the working day's start and end), with the machine's time zone beside them.
// The calendar export takes the zone of an item that carries none from here; the add-in compares
// the record with the server's.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan {

struct OutlookCalendarOptions {
    std::uint32_t firstDayOfWeek = 0;  // 0 Sunday ... 6
    std::uint32_t workDays = 0;        // seven bits, Outlook's order
    std::uint32_t dayStart = 0;        // minutes after midnight
    std::uint32_t dayEnd = 0;
    // Base64 of the machine zone's 172-byte narrow record; empty when it is not available.
    std::string timeZone;
    std::string timeZoneName;  // UTF-8; filled by the dialog, not here
};

// The options of the Outlook version `level` (1 12.0, 2 14.0, 3 15.0, 4 16.0; any other: none)
// from HKEY_CURRENT_USER\Software\Microsoft\Office\<version>\Outlook\Options\Calendar: 1 when
// "WorkDay", "CalDefStart" and "CalDefEnd" are there ("FirstDOW" missing reads as 0), with the
// machine's zone; 0, the record partly filled, otherwise.
int ReadOutlookCalendarOptions(int level, OutlookCalendarOptions* options);

// The options' key under HKEY_CURRENT_USER for `level`, or null.
const char* OutlookCalendarOptionsKey(int level);

}  // namespace sorvan
