#include "mapi/addin/calendar_options_check.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/base/codec/base64.h"
#include "mapi/addin/calendar_conflict_dialog.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kTextFirstDay = 32802;  // Sunday; 32808 Saturday
constexpr std::uint32_t kTextWorkDay = 32809;   // Outlook's 0x40; 32815 its 0x01
constexpr std::uint32_t kTextMorning = 32816;
constexpr std::uint32_t kTextAfternoon = 32817;
constexpr DWORD kRegistryTziSize = 44;
constexpr DWORD kRegistryNameLimit = 1024;

bool SameSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
           a.wMilliseconds == b.wMilliseconds;
}

// The registry's texts are UTF-8 here, so the names are compared in UTF-8 rather than in the
// ANSI code page, which would lose what it cannot spell.
std::string StandardNameUtf8(const TIME_ZONE_INFORMATION& zone) {
    std::u16string name;
    for (int i = 0; i < 32 && zone.StandardName[i] != 0; ++i) {
        name += zone.StandardName[i];
    }
    return win32::Utf16ToUtf8(name);
}

// A text value of at most `limit` bytes; a longer one counts as missing (it cannot be a name the
// caller compares with).
bool ReadText(HKEY key, const char* name, DWORD limit, std::string* text) {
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
    if (hasStandard) {
        return b.DaylightDate.wMonth == 0 && standard(a) == standard(b) &&
               SameSystemTime(a.StandardDate, b.StandardDate);
    }
    if (hasDaylight) {
        return b.StandardDate.wMonth == 0 && daylight(a) == daylight(b) &&
               SameSystemTime(a.DaylightDate, b.DaylightDate);
    }
    return b.StandardDate.wMonth == 0 && b.DaylightDate.wMonth == 0 && a.Bias == b.Bias;
}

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
            if (!ReadText(key, "Display", kRegistryNameLimit, &display)) {
                display = name;
            }
            if (displayName != nullptr) {
                *displayName = display;
            }
            found = true;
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
    if (text.empty() || text.size() > 4096) {
        return false;
    }
    std::vector<unsigned char> record(text.size() * 3 / 4 + 1);
    auto length = static_cast<std::int32_t>(record.size());
    if (Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), record.data(), &length, false) !=
            0 ||
        length < 0) {
        return false;
    }
    return TimeZoneFromAnsi(record.data(), static_cast<std::size_t>(length), zone) != 0;
}

int CompareTimeZones(const std::string& serverZone, const std::string& outlookZone, bool* serverNotFound,
                     bool* outlookNotFound) {
    TIME_ZONE_INFORMATION matches[2]{};
    std::string names[2];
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
    return firstDay <= 6 ? LanguageText(kTextFirstDay + firstDay) : std::string();
}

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

std::string WorkHoursText(std::uint32_t dayStart, std::uint32_t dayEnd) {
    const auto suffix = [](std::uint32_t minutes) {
        return LanguageText(minutes / 60 <= 11 ? kTextMorning : kTextAfternoon);
    };
    char text[160];
    std::snprintf(text, sizeof text, "%02u:%02u %s - %02u:%02u %s", dayStart / 60, dayStart % 60,
                  suffix(dayStart).c_str(), dayEnd / 60, dayEnd % 60, suffix(dayEnd).c_str());
    return text;
}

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

int SetWindowsTimeZone(const TIME_ZONE_INFORMATION& zone) {
    TIME_ZONE_INFORMATION listed{};
    if (FindRegistryTimeZone(zone, &listed, nullptr) != 1) {
        return 0;
    }
    return SetTimeZoneInformation(&listed);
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

int RunCalendarOptionsCheck(const ConnectionSettings& settings, int level,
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
    server.workDays = ServerWorkDaysToOutlook(static_cast<std::uint32_t>(read.numbers[1]));
    server.dayStart = static_cast<std::uint32_t>(read.numbers[2]);
    server.dayEnd = static_cast<std::uint32_t>(read.numbers[3]);
    server.timeZone = read.first;
    if (ReadOutlookCalendarOptions(level, &report->outlook) != 1) {
        (void)stub.DoLogout();
        return -1;
    }
    OutlookCalendarOptions& outlook = report->outlook;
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
        written.workDays = server.workDays << 1;
        report->written = WriteOutlookCalendarOptions(level, written);
        if (report->written != 0) {
            report->restart = true;
            if (restart) {
                restart();
            }
        }
    } else if (choice == kChoiceKeepOutlook) {
        CalendarOptions sent;
        sent.numbers[0] = static_cast<std::int32_t>(outlook.firstDayOfWeek);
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
