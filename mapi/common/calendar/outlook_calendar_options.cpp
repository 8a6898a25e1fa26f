/*
 * Reads the calendar options of one Outlook version from the current user's registry and adds the
 * machine's time zone as Base64 text. The registry values decide the result, while the zone is
 * optional: if it cannot be had, the text stays empty and the result is still 1. The key is closed
 * right after the last read, so the later returns need no cleanup.
 */
#include "mapi/common/calendar/outlook_calendar_options.h"

#include "lib/base/codec/base64.h"
#include "mapi/values/time_conversions.h"
#include "platform/win32/registry.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

namespace {

const char* OptionsKey(int level) {
    switch (level) {
        case 1:
            return "Software\\Microsoft\\Office\\12.0\\Outlook\\Options\\Calendar";
        case 2:
            return "Software\\Microsoft\\Office\\14.0\\Outlook\\Options\\Calendar";
        case 3:
            return "Software\\Microsoft\\Office\\15.0\\Outlook\\Options\\Calendar";
        case 4:
            return "Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar";
        default:
            return nullptr;
    }
}

bool ReadNumber(HKEY key, const char* name, std::uint32_t* out) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // A value over four bytes makes the query fail, and a shorter one is caught by the size check.
    // The output is written only on success, so a caller's default survives.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        size != sizeof value) {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

int ReadOutlookCalendarOptions(int level, OutlookCalendarOptions* options) {
    const char* path = OptionsKey(level);
    if (path == nullptr || options == nullptr) {
        return 0;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return 0;
    }
    std::uint32_t workDay = 0;
    if (!ReadNumber(key, "FirstDOW", &options->firstDayOfWeek)) {
        options->firstDayOfWeek = 0;
    }
    // The reads stop at the first missing value, so without "CalDefEnd" the day's start is already
    // stored while workDays is not.
    const bool complete = ReadNumber(key, "WorkDay", &workDay) &&
                          ReadNumber(key, "CalDefStart", &options->dayStart) &&
                          ReadNumber(key, "CalDefEnd", &options->dayEnd);
    RegCloseKey(key);
    if (!complete) {
        return 0;
    }
    // Drops the lowest stored bit: 0x7C becomes 0x3E.
    options->workDays = workDay >> 1;
    options->timeZone.clear();
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
        return 1;
    }
    unsigned char record[kAnsiTimeZoneSize] = {};
    if (TimeZoneToAnsi(&zone, record, sizeof record) == 0) {
        return 1;
    }
    // 172 bytes become 4 × 58 = 232 characters, well within the buffer. The length goes in as the
    // capacity and comes back as the text's length.
    char text[512] = {};
    std::int32_t length = sizeof text;
    if (Base64Encode(record, sizeof record, text, &length, false) == 0) {
        options->timeZone.assign(text, static_cast<std::size_t>(length));
    }
    return 1;
}

const char* OutlookCalendarOptionsKey(int level) {
    return OptionsKey(level);
}

}  // namespace sorvan
