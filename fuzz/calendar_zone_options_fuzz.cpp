// The calendar options check's zone handling over arbitrary Base64 texts: a decoded zone has the
// same rules as itself, a zone found in the machine's list has the rules of the match it gives,
// and comparing two texts clears a side's not-found flag only when that side decodes and matches.
// The same bytes as a server's reply of the calendar's message classes: a reply that reads gives
// rows of UIDs above 0 whose classes hold no line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/addin/calendar_options_check.h"
#include "platform/win32/registry.h"

namespace {

namespace fs = std::filesystem;

// A registry of this run's own with two zones (one with yearly switches, one without).
void InstallZoneList() {
    static const bool installed = [] {
        std::string pattern = (fs::temp_directory_path() / "sorvan-zone-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        win32::SetRegistryFile(pattern + "/registry.reg");
        const struct {
            const char* key;
            std::int32_t bias, standardBias, daylightBias;
            std::uint16_t standard[8], daylight[8];
        } zones[] = {
            {"Romance Standard Time", -60, 0, -60, {0, 10, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}},
            {"India Standard Time", -330, 0, 0, {}, {}}};
        for (const auto& z : zones) {
            std::vector<BYTE> tzi(44);
            std::memcpy(tzi.data(), &z.bias, 4);
            std::memcpy(tzi.data() + 4, &z.standardBias, 4);
            std::memcpy(tzi.data() + 8, &z.daylightBias, 4);
            std::memcpy(tzi.data() + 12, z.standard, 16);
            std::memcpy(tzi.data() + 28, z.daylight, 16);
            HKEY key = nullptr;
            const std::string path = std::string(sorvan::kTimeZonesKey) + "\\" + z.key;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr) != ERROR_SUCCESS) {
                std::abort();
            }
            (void)RegSetValueExA(key, "TZI", 0, REG_BINARY, tzi.data(), 44);
            (void)RegSetValueExA(key, "Std", 0, REG_SZ, reinterpret_cast<const BYTE*>(z.key),
                                 static_cast<DWORD>(std::strlen(z.key) + 1));
            RegCloseKey(key);
        }
        return true;
    }();
    (void)installed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 4096) {
        return 0;
    }
    InstallZoneList();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('|');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    TIME_ZONE_INFORMATION zone{};
    const bool decoded = DecodeTimeZoneText(first, &zone);
    if (decoded) {
        fuzz::Check(SameTimeZoneRules(zone, zone));
        TIME_ZONE_INFORMATION match{};
        std::string display;
        if (FindRegistryTimeZone(zone, &match, &display) == 1) {
            fuzz::Check(SameTimeZoneRules(match, zone));
            fuzz::Check(!display.empty());
        }
    }
    bool firstNotFound = false;
    bool secondNotFound = false;
    const int same = CompareTimeZones(first, second, &firstNotFound, &secondNotFound);
    fuzz::Check(same == 0 || same == 1);
    fuzz::Check(decoded || firstNotFound);
    fuzz::Check(same == 0 || (!firstNotFound && !secondNotFound));

    std::vector<std::pair<std::uint32_t, std::string>> rows;
    if (ReadMessageClasses(input, &rows)) {
        for (const auto& [uid, messageClass] : rows) {
            fuzz::Check(uid != 0);
            fuzz::Check(messageClass.find('\n') == std::string::npos);
        }
    }
    return 0;
}
