// Folder names, dates and zone records from the server and from stored properties: the readers
// must stay within their input and output and never end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/time_conversions.h"

// The first input byte sets the output capacity and the rest becomes the text that each reader
// gets. Only the folder name decoder has its result checked, for a terminator and for a round trip
// through the encoder; the date and zone readers are simply run, so they fail only by crashing or
// tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size < 1 || size > 4096) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const int capacity = 1 + data[0];

    // The nonzero fill means that a zero found below was written by the decoder, which has to
    // terminate its output even when it refuses the text.
    std::vector<WCHAR> name(static_cast<std::size_t>(capacity), u'\x5555');
    const HRESULT hr = DecodeModifiedUtf7(text.c_str(), name.data(), capacity);
    std::size_t length = 0;
    while (length < name.size() && name[length] != 0) {
        ++length;
    }
    if (length == name.size()) {
        std::abort();
    }
    if (hr == S_OK) {
        // What decoded encodes and decodes back to itself.
        std::vector<char> encoded(length * 8 + 8);
        // Just enough for the same text and its terminator.
        std::vector<WCHAR> back(length + 1);
        if (EncodeModifiedUtf7(name.data(), encoded.data(), static_cast<int>(encoded.size())) != S_OK ||
            DecodeModifiedUtf7(encoded.data(), back.data(), static_cast<int>(back.size())) != S_OK ||
            std::u16string(back.data()) != std::u16string(name.data())) {
            std::abort();
        }
    }

    FILETIME time{};
    ParseInternalDate(text.c_str(), &time);
    ParseRfc822Date(text.c_str(), &time);
    MonthFromName(text.c_str());
    ZoneOffset(text.c_str());

    TIME_ZONE_INFORMATION zone{};
    if (TimeZoneFromAnsi(text.data(), text.size(), &zone) == 1) {
        char record[kAnsiTimeZoneSize];
        TimeZoneToAnsi(&zone, record, sizeof record);
        SYSTEMTIME universal{};
        SYSTEMTIME local{};
        // A fixed valid date, so only the zone's own fields vary in the conversions.
        universal.wYear = 2026;
        universal.wMonth = 7;
        universal.wDay = 1;
        SystemTimeToTzSpecificLocalTime(&zone, &universal, &local);
        TzSpecificLocalTimeToSystemTime(&zone, &universal, &local);
    }
    return 0;
}
