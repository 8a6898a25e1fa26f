/*
 * Compares the calendar options held by the server with those of the local Outlook profile and,
 * when they differ, lets the user decide which side wins. RunCalendarOptionsCheck drives the work
 * over one IMAP session: it reads both sides into the report, compares them, asks through the
 * dialog or a callback, and then either writes the server's options locally and clears stored
 * calendar views, or sends Outlook's options to the server. Time zones travel as Base64 text and
 * are matched by their rules against the Windows registry list, which also supplies the names
 * shown. Work days are kept in Outlook's bit order in between and converted at the edges.
 * CalendarCheckOutcome turns the filled report into one phrase.
 */
#include "mapi/addin/calendar_options_check.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/addin/calendar_conflict_dialog.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/process.h"
#include "platform/win32/process_control.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// FirstDayText adds the day number 0 to 6 to this id, so the seven texts must stay consecutive.
constexpr std::uint32_t kTextFirstDay = 32802;  // Sunday; 32808 Saturday
constexpr std::uint32_t kTextWorkDay = 32809;   // Outlook's 0x40; 32815 its 0x01
constexpr std::uint32_t kTextMorning = 32816;
constexpr std::uint32_t kTextAfternoon = 32817;
constexpr DWORD kRegistryTziSize = 44;
constexpr DWORD kRegistryNameLimit = 1024;

// Compares field by field, the year included, so a yearly rule (wYear 0) never equals a rule fixed
// to one year.
bool SameSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
           a.wMilliseconds == b.wMilliseconds;
}

// The registry's texts are UTF-8 here, so the names are compared in UTF-8 rather than in the
// ANSI code page, which would lose what it cannot spell.
std::string StandardNameUtf8(const TIME_ZONE_INFORMATION& zone) {
    std::u16string name;
    // The bound of 32 is the array's size: a name that fills it has no terminator to stop at.
    for (int i = 0; i < 32 && zone.StandardName[i] != 0; ++i) {
        name += zone.StandardName[i];
    }
    return win32::Utf16ToUtf8(name);
}

// A text value of at most `limit` bytes; a longer one counts as missing (it cannot be a name the
// caller compares with).
bool ReadText(HKEY key, const char* name, DWORD limit, std::string* text) {
    // Registry strings need not end in a null, so the buffer has one byte more than the query may
    // fill and the terminator is set by hand at the returned size.
    std::vector<char> buffer(limit + 1, '\0');
    DWORD size = limit;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    buffer[size < limit ? size : limit] = '\0';
    *text = buffer.data();
    return true;
}

// The 44-byte "TZI" value as a zone with empty names.
bool ReadTzi(HKEY key, TIME_ZONE_INFORMATION* zone) {
    // The layout is three 4-byte biases at 0, 4 and 8 and two 16-byte SYSTEMTIMEs at 12 and 28, 44
    // bytes together. A longer value makes the query fail and a shorter one fails the size test,
    // so a partial record is never copied.
    unsigned char tzi[kRegistryTziSize] = {};
    DWORD size = sizeof tzi;
    DWORD type = 0;
    if (RegQueryValueExA(key, "TZI", nullptr, &type, tzi, &size) != ERROR_SUCCESS || size != sizeof tzi) {
        return false;
    }
    *zone = TIME_ZONE_INFORMATION{};
    std::memcpy(&zone->Bias, tzi, 4);
    std::memcpy(&zone->StandardBias, tzi + 4, 4);
    std::memcpy(&zone->DaylightBias, tzi + 8, 4);
    std::memcpy(&zone->StandardDate, tzi + 12, 16);
    std::memcpy(&zone->DaylightDate, tzi + 28, 16);
    return true;
}

// Mirrors bits 0 to 6 and drops higher ones: 0x01 becomes 0x40 and 0x03 becomes 0x60, while Monday
// to Friday, 0x3E, maps to itself. Applying it twice restores a seven-bit mask, which is why both
// directions share it.
std::uint32_t ReverseSevenBits(std::uint32_t days) {
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < 7; ++bit) {
        if ((days & (1u << bit)) != 0) {
            reversed |= 1u << (6 - bit);
        }
    }
    return reversed;
}

}  // namespace

std::uint32_t ServerWorkDaysToOutlook(std::uint32_t days) {
    return ReverseSevenBits(days);
}

std::uint32_t OutlookWorkDaysToServer(std::uint32_t days) {
    return ReverseSevenBits(days);
}

// Compares effective offsets instead of raw fields: Bias -60 with StandardBias 0 equals Bias 0
// with StandardBias -60. A wMonth of 0 means the zone has no such transition, and which offsets
// count depends on the transitions a has.
bool SameTimeZoneRules(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b) {
    // In 64 bits: hostile biases must not overflow into a false match.
    const auto standard = [](const TIME_ZONE_INFORMATION& z) {
        return std::int64_t{z.Bias} + std::int64_t{z.StandardBias};
    };
    const auto daylight = [](const TIME_ZONE_INFORMATION& z) {
        return std::int64_t{z.Bias} + std::int64_t{z.DaylightBias};
    };
    const bool hasStandard = a.StandardDate.wMonth != 0;
    const bool hasDaylight = a.DaylightDate.wMonth != 0;
    if (hasStandard && hasDaylight) {
        return standard(a) == standard(b) && daylight(a) == daylight(b) &&
               SameSystemTime(a.StandardDate, b.StandardDate) &&
               SameSystemTime(a.DaylightDate, b.DaylightDate);
    }
    // With a single transition, the bias of the absent one is ignored, but b must lack that
    // transition too.
    if (hasStandard) {
        return b.DaylightDate.wMonth == 0 && standard(a) == standard(b) &&
               SameSystemTime(a.StandardDate, b.StandardDate);
    }
    if (hasDaylight) {
        return b.StandardDate.wMonth == 0 && daylight(a) == daylight(b) &&
               SameSystemTime(a.DaylightDate, b.DaylightDate);
    }
    // Without transitions only Bias counts; StandardBias and DaylightBias play no part.
    return b.StandardDate.wMonth == 0 && b.DaylightDate.wMonth == 0 && a.Bias == b.Bias;
}

// Looks for a registry zone with the same rules, preferring one whose "Std" text equals the zone's
// standard name. A match by rules alone is kept while the search goes on, and a later one
// overwrites it, so without a name match the last one listed stands. Returns 1 or 0; both outputs
// are optional and stay untouched when nothing matches.
int FindRegistryTimeZone(const TIME_ZONE_INFORMATION& zone, TIME_ZONE_INFORMATION* match,
                         std::string* displayName) {
    const std::string standardName = StandardNameUtf8(zone);
    HKEY zones = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTimeZonesKey, 0, KEY_READ, &zones) != ERROR_SUCCESS) {
        return 0;
    }
    bool found = false;
    for (DWORD index = 0;; ++index) {
        char name[kRegistryNameLimit + 1] = {};
        // Reset on each pass, because RegEnumKeyExA replaces it with the length of the name it
        // found.
        DWORD nameChars = kRegistryNameLimit;
        const LSTATUS status =
            RegEnumKeyExA(zones, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            continue;  // a name too long for the buffer: the next one
        }
        HKEY key = nullptr;
        if (RegOpenKeyExA(zones, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            continue;
        }
        TIME_ZONE_INFORMATION candidate{};
        if (ReadTzi(key, &candidate) && SameTimeZoneRules(candidate, zone)) {
            if (match != nullptr) {
                *match = candidate;
            }
            std::string standard;
            std::string display;
            (void)ReadText(key, "Std", 63, &standard);
            // A zone without a readable "Display" text is shown under its key name.
            if (!ReadText(key, "Display", kRegistryNameLimit, &display)) {
                display = name;
            }
            if (displayName != nullptr) {
                *displayName = display;
            }
            found = true;
            // An unreadable "Std" leaves standard empty; testing standardName first keeps two
            // empty names from counting as a name match.
            if (!standardName.empty() && standard == standardName) {
                RegCloseKey(key);
                break;
            }
        }
        RegCloseKey(key);
    }
    RegCloseKey(zones);
    return found ? 1 : 0;
}

bool DecodeTimeZoneText(std::string_view text, TIME_ZONE_INFORMATION* zone) {
    // Bounds the input before anything is allocated; an empty text means there is no zone to
    // decode.
    if (text.empty() || text.size() > 4096) {
        return false;
    }
    // Four Base64 characters give three bytes, and the extra byte covers rounding: 10 characters
    // reserve 10 * 3 / 4 + 1 = 8 bytes. length goes in as this capacity and is read afterwards as
    // the decoded size.
    std::vector<unsigned char> record(text.size() * 3 / 4 + 1);
    auto length = static_cast<std::int32_t>(record.size());
    if (Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), record.data(), &length, false) !=
            0 ||
        length < 0) {
        return false;
    }
    return TimeZoneFromAnsi(record.data(), static_cast<std::size_t>(length), zone) != 0;
}

// Returns 1 when both zones are in the registry and agree, otherwise 0. A zone that cannot be
// decoded counts as not found, so two empty texts compare as different. Either flag pointer may be
// null.
int CompareTimeZones(const std::string& serverZone, const std::string& outlookZone, bool* serverNotFound,
                     bool* outlookNotFound) {
    TIME_ZONE_INFORMATION matches[2]{};
    std::string names[2];
    // Index 0 is the server and 1 is Outlook in each of these arrays.
    const std::string* texts[2] = {&serverZone, &outlookZone};
    bool notFound[2] = {true, true};
    for (int side = 0; side < 2; ++side) {
        TIME_ZONE_INFORMATION zone{};
        if (DecodeTimeZoneText(*texts[side], &zone) &&
            FindRegistryTimeZone(zone, &matches[side], &names[side]) == 1) {
            notFound[side] = false;
        }
    }
    if (serverNotFound != nullptr) {
        *serverNotFound = notFound[0];
    }
    if (outlookNotFound != nullptr) {
        *outlookNotFound = notFound[1];
    }
    if (notFound[0] || notFound[1]) {
        return 0;
    }
    // Equal display names settle it; differently named zones can still be the same by their rules.
    if (names[0] == names[1]) {
        return 1;
    }
    return SameTimeZoneRules(matches[0], matches[1]) ? 1 : 0;
}

bool SameCalendarOptions(const OutlookCalendarOptions& server, const OutlookCalendarOptions& outlook) {
    return CompareTimeZones(server.timeZone, outlook.timeZone, nullptr, nullptr) == 1 &&
           server.firstDayOfWeek == outlook.firstDayOfWeek && server.workDays == outlook.workDays &&
           server.dayStart == outlook.dayStart && server.dayEnd == outlook.dayEnd;
}

// Picks the buttons from which zones were found. With Outlook's zone known, keeping is
// preselected, and taking is offered if the server's zone is known as well. With just the server's
// known, taking is the one choice; with neither, OK is disabled too. Flags not set here keep the
// defaults of ConflictButtons.
ConflictButtons ConflictButtonStates(bool outlookNotFound, bool serverNotFound) {
    ConflictButtons buttons;
    if (!outlookNotFound) {
        buttons.keepChecked = true;
        buttons.takeEnabled = !serverNotFound;
    } else if (serverNotFound) {
        buttons.keepEnabled = false;
        buttons.takeEnabled = false;
        buttons.okEnabled = false;
    } else {
        buttons.keepEnabled = false;
        buttons.takeChecked = true;
    }
    return buttons;
}

std::string FirstDayText(std::uint32_t firstDay) {
    // A day above 6 has no text and gives an empty cell instead of an unrelated string.
    return firstDay <= 6 ? LanguageText(kTextFirstDay + firstDay) : std::string();
}

// Walks from 0x40 down to 0x01, so 0x3E joins the texts 32810 to 32814. The language texts may
// carry their own separators, hence the trimming of commas at the end and spaces at the start.
std::string WorkDaysText(std::uint32_t outlookDays) {
    std::string text;
    for (std::uint32_t index = 0; index < 7; ++index) {
        if ((outlookDays & (0x40u >> index)) != 0) {
            text += LanguageText(kTextWorkDay + index);
        }
    }
    while (!text.empty() && text.back() == ',') {
        text.pop_back();
    }
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Takes minutes since midnight and keeps the 24-hour figure beside the suffix: 480 gives 08:00
// with the morning text, 1020 gives 17:00 with the afternoon text. The switch comes at 720, since
// 719 / 60 is still 11.
std::string WorkHoursText(std::uint32_t dayStart, std::uint32_t dayEnd) {
    const auto suffix = [](std::uint32_t minutes) {
        return LanguageText(minutes / 60 <= 11 ? kTextMorning : kTextAfternoon);
    };
    char text[160];
    std::snprintf(text, sizeof text, "%02u:%02u %s - %02u:%02u %s", dayStart / 60, dayStart % 60,
                  suffix(dayStart).c_str(), dayEnd / 60, dayEnd % 60, suffix(dayEnd).c_str());
    return text;
}

// Prefers the registry's display name, falls back to the zone's own standard name, and returns an
// empty text for a zone that does not decode.
std::string TimeZoneCellText(std::string_view zoneText) {
    TIME_ZONE_INFORMATION zone{};
    if (!DecodeTimeZoneText(zoneText, &zone)) {
        return {};
    }
    std::string display;
    if (FindRegistryTimeZone(zone, nullptr, &display) == 1) {
        return display;
    }
    return StandardNameUtf8(zone);
}

// Returns 0 when the key cannot be opened or a value cannot be set, 1 when the values are written,
// and -1 when they are written but the zone text does not decode. A failure partway leaves the
// earlier values in place. WorkDay is stored as given, so the caller must already have it in the
// registry's form.
int WriteOutlookCalendarOptions(int level, const OutlookCalendarOptions& options) {
    const char* path = OutlookCalendarOptionsKey(level);
    HKEY key = nullptr;
    if (path == nullptr || RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
        return 0;
    }
    const std::pair<const char*, std::uint32_t> values[] = {{"FirstDOW", options.firstDayOfWeek},
                                                            {"WorkDay", options.workDays},
                                                            {"CalDefStart", options.dayStart},
                                                            {"CalDefEnd", options.dayEnd}};
    for (const auto& [name, number] : values) {
        const DWORD value = number;
        if (RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS) {
            RegCloseKey(key);
            return 0;
        }
    }
    RegCloseKey(key);
    // An empty zone text leaves the Windows time zone as it is and still counts as success.
    if (options.timeZone.empty()) {
        return 1;
    }
    TIME_ZONE_INFORMATION zone{};
    if (!DecodeTimeZoneText(options.timeZone, &zone)) {
        return -1;
    }
    (void)SetWindowsTimeZone(zone);
    return 1;
}

// Applies the matching registry entry and not the zone passed in, so a zone Windows does not list
// is never set; that case returns 0.
int SetWindowsTimeZone(const TIME_ZONE_INFORMATION& zone) {
    TIME_ZONE_INFORMATION listed{};
    if (FindRegistryTimeZone(zone, &listed, nullptr) != 1) {
        return 0;
    }
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES privilege{};
    // SetTimeZoneInformation needs the time zone privilege, which is normally present in the token
    // but disabled. It is enabled just around the call; if that fails, the call is still tried and
    // its result tells.
    const bool held = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) &&
                      LookupPrivilegeValueA(nullptr, SE_TIME_ZONE_NAME, &privilege.Privileges[0].Luid);
    if (held) {
        privilege.PrivilegeCount = 1;
        privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        (void)AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr);
    }
    const BOOL set = SetTimeZoneInformation(&listed);
    if (held) {
        privilege.Privileges[0].Attributes = 0;
        (void)AdjustTokenPrivileges(token, FALSE, &privilege, 0, nullptr, nullptr);
    }
    // Tests the token and not held, because the token may have been opened even though the
    // privilege lookup failed.
    if (token != nullptr) {
        (void)CloseHandle(token);
    }
    return set;
}

bool CalendarCheckSwitchedOff(IMsgStore* server) {
    constexpr LONG kCalendarCheckOff = 8;
    if (server == nullptr) {
        return false;
    }
    LPSPropValue option = nullptr;
    const bool off =
        SUCCEEDED(HrGetOneProp(reinterpret_cast<LPMAPIPROP>(server), PR_AUTO_CONFIG_OPTION, &option)) &&
        option != nullptr && option->ulPropTag == PR_AUTO_CONFIG_OPTION &&
        option->Value.l == kCalendarCheckOff;
    MAPIFreeBuffer(option);
    return off;
}

bool IsConfigurationClass(std::string_view messageClass) {
    // The trailing dot is part of the prefix: "ipm.configuration.x" matches, "IPM.Configuration"
    // alone does not.
    return AsciiStartsWithIgnoreCase(messageClass, "IPM.Configuration.");
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the "X-MAPI-Message-Class" field of a header block, unfolded and trimmed; empty
// without one.
std::string ClassField(std::string_view header) {
    constexpr std::string_view kName = "X-MAPI-Message-Class:";
    std::string value;
    bool inField = false;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        std::string_view line =
            header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? header.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A line starting with a blank continues the field above it. It is appended with that
        // blank, so "a" followed by a line of tab and "b" gives "a", tab, "b".
        if (inField && !line.empty() && IsBlank(line.front())) {
            value += line;  // a folded continuation
            continue;
        }
        // The first line that is no continuation ends the field, so a second field of the same
        // name is not read.
        if (inField) {
            break;
        }
        if (AsciiStartsWithIgnoreCase(line, kName)) {
            inField = true;
            value.assign(line.substr(kName.size()));
        }
    }
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

// The decimal number at `text`'s start, at most 32 bits; false for none or a larger one.
bool ReadUid(std::string_view text, std::uint32_t* uid) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < text.size() && IsDigit(text[i])) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit: value is at most 0xFFFFFFFF before the next multiplication, so
        // 64 bits cannot overflow. 4294967295 passes and 4294967296 is refused.
        if (value > 0xFFFFFFFFu) {
            return false;
        }
        ++i;
    }
    *uid = static_cast<std::uint32_t>(value);
    // Reading stops at the first other character, so "17 BODY" gives 17; no digit at all is a
    // failure.
    return i > 0;
}

// The size of the literal a line (without its CR LF) announces at its end ("{n}"), or -1.
std::int64_t LiteralAt(std::string_view line) {
    if (line.empty() || line.back() != '}') {
        return -1;
    }
    const std::size_t open = line.rfind('{');
    // Demands at least one character between the braces, so "{}" is refused.
    if (open == std::string_view::npos || open + 2 > line.size() - 1) {
        return -1;
    }
    std::int64_t size = 0;
    for (std::size_t i = open + 1; i + 1 < line.size(); ++i) {
        // The cap is tested before each multiplication, which keeps size far below the 64-bit
        // limit however many digits follow.
        if (!IsDigit(line[i]) || size > (std::int64_t{1} << 40)) {
            return -1;
        }
        size = size * 10 + (line[i] - '0');
    }
    return size;
}

}  // namespace

// Reads an IMAP FETCH reply into pairs of UID and message class. Returns false as soon as
// something does not fit, with rows possibly part filled, so the caller must discard them then. A
// row without a literal gets an empty class.
bool ReadMessageClasses(std::string_view reply, std::vector<std::pair<std::uint32_t, std::string>>* rows) {
    rows->clear();
    std::size_t at = 0;
    while (at < reply.size()) {
        const std::size_t end = reply.find("\r\n", at);
        if (end == std::string_view::npos) {
            return false;  // a reply ends with its completion's CR LF
        }
        const std::string_view line = reply.substr(at, end - at);
        at = end + 2;
        if (line.rfind("* ", 0) != 0 || line.find(" FETCH (") == std::string_view::npos) {
            continue;  // the completion, another untagged line
        }
        // The search starts past " FETCH (", which is 8 characters, so uidAt - 1 is always a valid
        // index. The character before must be "(" or a space, so that the end of a longer word is
        // not taken for the item.
        const std::size_t uidAt = line.find("UID ", line.find(" FETCH (") + 8);
        std::uint32_t uid = 0;
        if (uidAt == std::string_view::npos || (line[uidAt - 1] != '(' && line[uidAt - 1] != ' ') ||
            !ReadUid(line.substr(uidAt + 4), &uid) || uid == 0) {
            return false;
        }
        std::string messageClass;
        const std::int64_t literal = LiteralAt(line);
        if (literal < 0 && !line.empty() && line.back() == '}') {
            return false;  // an announcement that is no literal's
        }
        if (literal >= 0) {
            // Compares with what is left instead of adding to at, so a huge announced size cannot
            // wrap around.
            if (static_cast<std::uint64_t>(literal) > reply.size() - at) {
                return false;
            }
            messageClass = ClassField(reply.substr(at, static_cast<std::size_t>(literal)));
            // Skips the literal by its length, so header lines inside it are never taken for reply
            // lines.
            at += static_cast<std::size_t>(literal);
            // the rest of the row (")" and CR LF) is a line of its own now
            const std::size_t rest = reply.find("\r\n", at);
            if (rest == std::string_view::npos) {
                return false;
            }
            at = rest + 2;
        }
        rows->emplace_back(uid, std::move(messageClass));
    }
    return true;
}

// Deletes the calendar's associated messages on the server, except those of a configuration class.
// Returns how many were named for deletion, 0 for none and -1 on failure. The stub must be logged
// on already.
int ClearServerCalendarViews(CImapStub* stub, ULONG owner, ULONG folder) {
    constexpr std::size_t kClassReplyLimit = 16u << 20;
    StoreEntryId entry{};
    MakeFolderEntryId(owner, folder, reinterpret_cast<BYTE*>(&entry));
    entry.type |= kEntryIdAssociated;
    std::int32_t count = 0;
    if (FAILED(stub->SelectFolder(entry, &count, true))) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    constexpr TableFetchItems kClassField = 1u << 12;
    // Ties bit 12 of the fetch mask to its header name: reordering the name table breaks the build
    // instead of silently fetching another field.
    static_assert(std::string_view(kTableHeaderFieldNames[12]) == "X-MAPI-MESSAGE-CLASS");
    std::string reply;
    if (FAILED(stub->FetchHeaders(nullptr, kClassField, false)) ||
        FAILED(stub->ReceiveResponse(&reply, kClassReplyLimit))) {
        return -1;
    }
    std::vector<std::pair<std::uint32_t, std::string>> rows;
    // A reply cut at the limit or that does not read could name a configuration message as one
    // to delete: nothing is deleted then.
    if (reply.size() >= kClassReplyLimit || !ReadMessageClasses(reply, &rows)) {
        LogWarning("Calendar check: the classes of the calendar's associated messages did not read");
        return -1;
    }
    std::vector<StoreEntryId> ids;
    for (const auto& [uid, messageClass] : rows) {
        // A message without a class has an empty one here, which is no configuration class, so it
        // is among those deleted.
        if (!IsConfigurationClass(messageClass)) {
            StoreEntryId message{};
            MakeMessageEntryId(owner, folder, uid, reinterpret_cast<BYTE*>(&message));
            message.type |= kEntryIdAssociated;
            ids.push_back(message);
        }
    }
    if (ids.empty()) {
        return 0;
    }
    // Built in a second pass, once ids has stopped growing: each SBinary points into ids, and a
    // push_back that reallocates would leave the earlier pointers dangling.
    std::vector<SBinary> binaries;
    for (StoreEntryId& id : ids) {
        binaries.push_back({kStoreEntryIdSize, reinterpret_cast<BYTE*>(&id)});
    }
    ENTRYLIST list{static_cast<ULONG>(binaries.size()), binaries.data()};
    // The Part's bare UID EXPUNGE would take every marked message: only these are marked, and only
    // these are named.
    if (FAILED(stub->StoreFlags(&list, true, CImapStub::kFlagDeleted)) || FAILED(stub->Expunge(&list))) {
        return -1;
    }
    return static_cast<int>(ids.size());
}

// The local counterpart of ClearServerCalendarViews, with the same rule on classes and the same
// meaning of the result.
int ClearLocalCalendarViews(IMAPIFolder* calendar) {
    if (calendar == nullptr) {
        return -1;
    }
    LPMAPITABLE table = nullptr;
    if (FAILED(calendar->GetContentsTable(MAPI_ASSOCIATED, &table)) || table == nullptr) {
        return -1;
    }
    const std::unique_ptr<IMAPITable, void (*)(IMAPITable*)> held(table, [](IMAPITable* t) { t->Release(); });
    // The order matters: the loop below reads lpProps[0] as the entry id and lpProps[1] as the
    // class.
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_MESSAGE_CLASS_A}};
    ULONG count = 0;
    if (FAILED(table->SetColumns(columns.AsTagArray(), 0)) || FAILED(table->GetRowCount(0, &count))) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    LPSRowSet rows = nullptr;
    if (FAILED(table->QueryRows(static_cast<LONG>(count), 0, &rows)) || rows == nullptr) {
        return -1;
    }
    const std::unique_ptr<SRowSet, void (*)(SRowSet*)> heldRows(rows, FreeProws);
    if (rows->cRows != count) {
        return -1;  // a table that changed under the read: deleting part of it proves nothing
    }
    std::vector<SBinary> ids;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_ENTRYID) {
            continue;
        }
        // A row without a class carries another tag in this column, so its value is not read as a
        // string; the empty class then counts as no configuration.
        const char* messageClass =
            row.lpProps[1].ulPropTag == PR_MESSAGE_CLASS_A ? row.lpProps[1].Value.lpszA : nullptr;
        if (!IsConfigurationClass(messageClass != nullptr ? messageClass : "")) {
            // Copies just the size and the pointer; the bytes belong to the row set, so heldRows
            // must live until DeleteMessages has returned.
            ids.push_back(row.lpProps[0].Value.bin);
        }
    }
    if (ids.empty()) {
        return 0;
    }
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    if (FAILED(calendar->DeleteMessages(&list, 0, nullptr, 0))) {
        return -1;
    }
    return static_cast<int>(ids.size());
}

// Tests in order of how far the check got: not run, no difference, then the choice. Any choice
// other than keeping or taking reads as cancelled.
std::string CalendarCheckOutcome(int result, const CalendarCheckReport& report) {
    if (result < 0) {
        return "not run";
    }
    if (!report.dialog) {
        return "the same on both sides";
    }
    if (report.choice == kChoiceKeepOutlook) {
        return std::string("kept the host's options (") + (report.sent ? "sent" : "not sent") + ")";
    }
    if (report.choice != kChoiceTakeServer) {
        return "cancelled";
    }
    char text[160];
    std::snprintf(
        text, sizeof text,
        "took the server's options (written %d, views cleared %d on the server, %d locally, restart %s)",
        report.written, report.serverViewsCleared, report.localViewsCleared,
        report.restart ? "asked" : "not asked");
    return text;
}

// Returns -1 if the logon or reading either side fails, and 0 otherwise, also when a later write
// or send fails; the report holds those results. The session stays open while the user decides,
// because both outcomes may still need it, so each return must log out first.
int RunCalendarOptionsCheck(const ConnectionSettings& settings, int level, const CalendarFolder& calendar,
                            const std::function<void()>& restart, CalendarCheckReport* report,
                            const CalendarChoice& choose) {
    CImapStub stub(settings.context, settings);
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (FAILED(stub.Logon(settings.user.c_str(), settings.password.c_str(), &validity, &first, &second))) {
        (void)stub.DoLogout();
        return -1;
    }
    CalendarOptions read;
    // A reply without the four numbers counts: the server's side stays empty and differs.
    if (FAILED(stub.GetCalendarOptions(&read))) {
        (void)stub.DoLogout();
        return -1;
    }
    OutlookCalendarOptions& server = report->server;
    server.firstDayOfWeek = static_cast<std::uint32_t>(read.numbers[0]);
    // Converted on arrival, so the comparison, the dialog and the report see both masks in one bit
    // order.
    server.workDays = ServerWorkDaysToOutlook(static_cast<std::uint32_t>(read.numbers[1]));
    server.dayStart = static_cast<std::uint32_t>(read.numbers[2]);
    server.dayEnd = static_cast<std::uint32_t>(read.numbers[3]);
    server.timeZone = read.first;
    if (ReadOutlookCalendarOptions(level, &report->outlook) != 1) {
        (void)stub.DoLogout();
        return -1;
    }
    OutlookCalendarOptions& outlook = report->outlook;
    // Called directly rather than through SameCalendarOptions, because the two not-found flags are
    // needed for the buttons.
    const int same = CompareTimeZones(server.timeZone, outlook.timeZone, &report->serverNotFound,
                                      &report->outlookNotFound);
    if (same == 1 && server.firstDayOfWeek == outlook.firstDayOfWeek && server.workDays == outlook.workDays &&
        server.dayStart == outlook.dayStart && server.dayEnd == outlook.dayEnd) {
        (void)stub.DoLogout();
        return 0;
    }
    report->dialog = true;
    int choice = kChoiceNothing;
    if (choose) {
        // The dialog fills these names itself; a callback gets them from here, and outlook's name
        // is sent further down.
        outlook.timeZoneName = TimeZoneCellText(outlook.timeZone);
        server.timeZoneName = TimeZoneCellText(server.timeZone);
        choice = choose(&outlook, &server, report->outlookNotFound, report->serverNotFound);
    } else {
        RegisterCalendarConflictTemplate();
        CCalOptionsConflict dialog(&outlook, &server, report->outlookNotFound, report->serverNotFound,
                                   &choice);
        (void)dialog.DoModal();
    }
    report->choice = choice;
    if (choice == kChoiceTakeServer) {
        OutlookCalendarOptions written = server;
        // The registry value sits one bit higher than the mask used here: 0x3E is written as 0x7C.
        // Shifting a copy leaves the report's server record unshifted.
        written.workDays = server.workDays << 1;
        report->written = WriteOutlookCalendarOptions(level, written);
        // A result of -1 passes as well: the four values are then written and only the zone was
        // not applied, so old views are cleared all the same.
        if (report->written != 0) {
            if (calendar.folder != 0) {
                report->serverViewsCleared = ClearServerCalendarViews(&stub, calendar.owner, calendar.folder);
            }
            if (calendar.local != nullptr) {
                report->localViewsCleared = ClearLocalCalendarViews(calendar.local);
            }
            report->restart = true;
            if (restart) {
                restart();
            }
        }
    } else if (choice == kChoiceKeepOutlook) {
        CalendarOptions sent;
        sent.numbers[0] = static_cast<std::int32_t>(outlook.firstDayOfWeek);
        // Mirrors the mask back to the server's order, undoing what ServerWorkDaysToOutlook does
        // on reading: 0x60 goes out as 0x03.
        sent.numbers[1] = static_cast<std::int32_t>(OutlookWorkDaysToServer(outlook.workDays));
        sent.numbers[2] = static_cast<std::int32_t>(outlook.dayStart);
        sent.numbers[3] = static_cast<std::int32_t>(outlook.dayEnd);
        sent.first = outlook.timeZone;
        sent.second = outlook.timeZoneName;
        report->sent = stub.SetCalendarOptions(sent) == S_OK;
    }
    (void)stub.DoLogout();
    return 0;
}

}  // namespace sorvan
