#include "mapi/managepermissions/folder_sync_page.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "mapi/values/time_conversions.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kMinutesPerDay = 1440;

// Days since a fixed point of a calendar date (proleptic Gregorian), for comparing two dates.
long DayNumber(const SYSTEMTIME& t) {
    const long y = t.wYear - (t.wMonth <= 2 ? 1 : 0);
    const long m = t.wMonth <= 2 ? t.wMonth + 9 : t.wMonth - 3;
    return 365 * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5 + t.wDay;
}

// The local clock's lead on UTC, in minutes, as +HHMM written as a number.
int OffsetNumber(const SYSTEMTIME& local, const SYSTEMTIME& universal) {
    int minutes = (local.wHour * 60 + local.wMinute) - (universal.wHour * 60 + universal.wMinute);
    const long days = DayNumber(local) - DayNumber(universal);
    if (days > 0) {
        minutes += kMinutesPerDay;
    } else if (days < 0) {
        minutes -= kMinutesPerDay;
    }
    if (minutes > kMinutesPerDay - 1) {
        minutes = kMinutesPerDay - 1;
    } else if (minutes < -(kMinutesPerDay - 1)) {
        minutes = -(kMinutesPerDay - 1);
    }
    return minutes + (minutes / 60) * 40;
}

}  // namespace

std::string FolderSizeText(std::uint64_t bytes) {
    char text[256];
    const struct {
        unsigned shift;
        const char* unit;
    } units[] = {{30, "GB"}, {20, "MB"}, {10, "KB"}};
    for (const auto& unit : units) {
        if (bytes >> unit.shift == 0) {
            continue;
        }
        // The hundredths from the bytes below the unit, so that no size overflows the product.
        const std::uint64_t below = bytes & ((std::uint64_t{1} << unit.shift) - 1);
        const auto hundredths = static_cast<unsigned>((below * 100) >> unit.shift);
        std::snprintf(text, sizeof text, "%" PRIu64 ".%02u %s (%" PRIu64 " bytes)", bytes >> unit.shift,
                      hundredths, unit.unit, bytes);
        return text;
    }
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

std::optional<std::string> SyncDateText(std::uint64_t seconds) {
    if (seconds == 0 || seconds == ~std::uint64_t{0}) {
        return std::nullopt;
    }
    // The stored value is signed: a count past the signed range is a time before 1970. One the
    // file time cannot hold (before 1601, or past its range) is held to its ends by the conversion
    // and does not come back from it.
    const auto signedSeconds = static_cast<std::int64_t>(seconds);
    FILETIME ft{};
    UnixTimeToFileTime(signedSeconds, &ft);
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    char text[256];
    if (FileTimeToSignedUnixTime(ft) != signedSeconds || !FileTimeToSystemTime(&ft, &universal) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) || local.wDayOfWeek > 6 ||
        local.wMonth < 1 || local.wMonth > 12) {
        std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %+05d", kWeekdays[0], 0, kMonths[0],
                      1900, 0, 0, 0, 0);
        return text;
    }
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %+05d", kWeekdays[local.wDayOfWeek],
                  local.wDay, kMonths[local.wMonth - 1], local.wYear, local.wHour, local.wMinute,
                  local.wSecond, OffsetNumber(local, universal));
    return text;
}

SyncPageBoxes SyncPageBoxesFor(ULONG kind, bool isRoot, bool nonMail, bool hasSubfolders) {
    SyncPageBoxes boxes;
    if (isRoot) {
        boxes.exclusionShown = false;
        boxes.excludeEnabled = false;
        boxes.subfoldersEnabled = false;
        // The clean button stays: it cleans every folder of the subtree.
        boxes.cleanEnabled = true;
        return boxes;
    }
    // A non-mail folder keeps what it is; its box is shown off and cannot be ticked.
    boxes.excludeEnabled = !nonMail;
    boxes.excludeTicked = !nonMail && kind == kSyncKindExcluded;
    boxes.cleanEnabled = boxes.excludeTicked;
    boxes.subfoldersEnabled = hasSubfolders;
    return boxes;
}

std::optional<SyncKindWrite> SyncKindToWrite(const SyncPageBoxes& atStart, bool excludeTicked,
                                             bool subfoldersTicked) {
    if (!atStart.exclusionShown) {
        return std::nullopt;
    }
    // The subfolders box starts unticked.
    if (excludeTicked == atStart.excludeTicked && !subfoldersTicked) {
        return std::nullopt;
    }
    return SyncKindWrite{excludeTicked ? kSyncKindExcluded : kSyncKindDefault, subfoldersTicked};
}

}  // namespace sorvan
