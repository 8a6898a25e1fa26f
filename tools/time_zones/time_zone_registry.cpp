// Writes the machine's zone list, HKEY_LOCAL_MACHINE's "Time Zones" key, as registry text: one
// subkey per zone name that ICU maps to a tz zone (its Windows zone names), each with "TZI" (44
// bytes: Bias, StandardBias, DaylightBias, StandardDate, DaylightDate), "Std", "Dlt" and
// "Display". The rules and both names are those GetTimeZoneInformation reads for the name's zone
// for the world ("001") in the given year (so the process's own zone finds its key by its standard
// name); the display text is the offset and ICU's exemplar city.
//
//     time_zone_registry [YEAR] > tools/time_zones/time_zones.reg
//
// The output is committed (tools/time_zones/time_zones.reg); sorvan and the tests import it.
#include <unicode/locid.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/registry_file.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace {

constexpr char kTimeZonesPath[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The clock at 1 January of the year, noon UTC, in ticks since 1601.
ULONGLONG g_ticks = 0;
ULONGLONG FixedClock() {
    return g_ticks;
}

ULONGLONG TicksOfYear(int year) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = 1;
    time.wDay = 1;
    time.wHour = 12;
    FILETIME fileTime{};
    (void)SystemTimeToFileTime(&time, &fileTime);
    return (static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

// The Windows zone names ICU knows, in order.
std::set<std::string> WindowsZoneNames() {
    std::set<std::string> names;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> zones(icu::TimeZone::createEnumeration(status));
    if (U_FAILURE(status) || zones == nullptr) {
        return names;
    }
    while (const icu::UnicodeString* zone = zones->snext(status)) {
        if (U_FAILURE(status)) {
            break;
        }
        icu::UnicodeString windows;
        UErrorCode mapped = U_ZERO_ERROR;
        icu::TimeZone::getWindowsID(*zone, windows, mapped);
        if (U_SUCCESS(mapped) && !windows.isEmpty()) {
            names.insert(Utf8(windows));
        }
    }
    return names;
}

// A record's name (at most 31 units) in UTF-8.
std::string NameOf(const WCHAR* name) {
    std::u16string text;
    for (int i = 0; i < 32 && name[i] != 0; ++i) {
        text += name[i];
    }
    return win32::Utf16ToUtf8(text);
}

std::string DisplayName(const std::string& zone, LONG bias, icu::TimeZoneNames* names) {
    const LONG offset = -bias;
    char head[32];
    if (offset == 0) {
        std::snprintf(head, sizeof head, "(UTC)");
    } else {
        std::snprintf(head, sizeof head, "(UTC%c%02ld:%02ld)", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                      std::labs(offset) % 60);
    }
    icu::UnicodeString city;
    if (names != nullptr) {
        names->getExemplarLocationName(icu::UnicodeString::fromUTF8(zone), city);
    }
    return std::string(head) + " " + (city.isEmpty() ? zone : Utf8(city));
}

std::vector<BYTE> Tzi(const TIME_ZONE_INFORMATION& zone) {
    std::vector<BYTE> tzi(44);
    std::memcpy(tzi.data(), &zone.Bias, 4);
    std::memcpy(tzi.data() + 4, &zone.StandardBias, 4);
    std::memcpy(tzi.data() + 8, &zone.DaylightBias, 4);
    std::memcpy(tzi.data() + 12, &zone.StandardDate, 16);
    std::memcpy(tzi.data() + 28, &zone.DaylightDate, 16);
    return tzi;
}

// A REG_SZ value's data as the registry keeps it: UTF-16LE with its terminator.
std::vector<BYTE> Text(const std::string& text) {
    std::vector<BYTE> data;
    for (const char16_t c : win32::Utf8ToUtf16(text)) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const int year = argc > 1 ? std::atoi(argv[1]) : 2026;
    if (year < 1970 || year > 2100) {
        std::fprintf(stderr, "time_zone_registry: the year is 1970 to 2100\n");
        return 2;
    }
    g_ticks = TicksOfYear(year);
    win32::SetClock(&FixedClock);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZoneNames> names(
        icu::TimeZoneNames::createInstance(icu::Locale::getEnglish(), status));
    if (U_FAILURE(status)) {
        names.reset();
    }
    win32::registry::Tree tree;
    for (const std::string& windows : WindowsZoneNames()) {
        icu::UnicodeString zone;
        UErrorCode mapped = U_ZERO_ERROR;
        icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(windows), "001", zone, mapped);
        TIME_ZONE_INFORMATION rules{};
        if (U_FAILURE(mapped) || zone.isEmpty() || !win32::SetMachineTimeZone(Utf8(zone)) ||
            GetTimeZoneInformation(&rules) == TIME_ZONE_ID_INVALID) {
            std::fprintf(stderr, "time_zone_registry: %s left out (no zone)\n", windows.c_str());
            continue;
        }
        win32::registry::Key& key = tree.Create(std::string(kTimeZonesPath) + "\\" + windows);
        key.SetValue({"Display", REG_SZ, Text(DisplayName(Utf8(zone), rules.Bias, names.get()))});
        key.SetValue({"Dlt", REG_SZ, Text(NameOf(rules.DaylightName))});
        key.SetValue({"Std", REG_SZ, Text(NameOf(rules.StandardName))});
        key.SetValue({"TZI", REG_BINARY, Tzi(rules)});
    }
    const std::string text = win32::registry::WriteRegistryText(tree);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
