// Test support of the calendar mapper: a look-up that knows every name (or a chosen few), readers
// of what an import wrote, times, zones and calendar texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/component.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_recurrence.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping::testing {

// A recurrence pattern's minute count of a local date and time.
inline std::uint32_t Minutes(int year, int month, int day, int hour = 0, int minute = 0) {
    return DayMinutes(year, month, day) + static_cast<std::uint32_t>(hour * 60 + minute);
}

// A store's mapping for the import: identifiers from 0x8000 in the order names are first asked
// for; `known` null knows every name, else only those.
class NameMap {
public:
    explicit NameMap(std::vector<NamedName> known = {}, bool all = true)
        : known_(std::move(known)), all_(all) {}
    NamedIdLookup Lookup() {
        return [this](const NamedName& name, std::uint16_t* id) { return Find(name, id); };
    }
    // The tag the look-up gave (or would give) the name, with the name's type.
    ULONG Tag(const NamedName& name) {
        std::uint16_t id = 0;
        return Find(name, &id) ? PROP_TAG(name.type, id) : 0;
    }

private:
    bool Find(const NamedName& name, std::uint16_t* id) {
        if (!all_) {
            bool found = false;
            for (const NamedName& each : known_) {
                found = found || (*each.set == *name.set && each.number == name.number &&
                                  (each.string == nullptr) == (name.string == nullptr));
            }
            if (!found) {
                return false;
            }
        }
        const auto key = std::make_tuple(std::string(reinterpret_cast<const char*>(name.set), sizeof(GUID)),
                                         name.number, name.string != nullptr);
        auto [at, added] = ids_.emplace(key, static_cast<std::uint16_t>(0x8000 + ids_.size()));
        *id = at->second;
        return true;
    }
    std::vector<NamedName> known_;
    bool all_;
    std::map<std::tuple<std::string, ULONG, bool>, std::uint16_t> ids_;
};

// The import's readers.
inline const SPropValue* Held(PropValueList& list, ULONG tag) {
    const SPropValue* value = nullptr;
    if (tag == 0 || list.Lookup(tag, &value) != 0 || value == nullptr ||
        PROP_TYPE(value->ulPropTag) != PROP_TYPE(tag)) {
        return nullptr;
    }
    return value;
}

inline std::string HeldText(PropValueList& list, ULONG tag) {
    const SPropValue* value = Held(list, tag);
    if (value == nullptr || value->Value.lpszW == nullptr) {
        return "<none>";
    }
    return win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
}

// The FILETIME of a UTC calendar time.
inline std::uint64_t UtcTicks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    FILETIME out{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &out));
    return FileTimeTicks(out);
}

inline std::string Written(Calendar::Component& component) {
    StringStream stream;
    if (component.Write(&stream, nullptr) != 0) {
        return "<refused>";
    }
    return std::string(stream.Text());
}

// A calendar text of CR LF lines from lines given with "\n".
inline std::string Lines(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A zone rule: month, weekday, week of the month (5 the last), at hour:minute.
inline SYSTEMTIME Rule(int month, int weekday, int week, int hour, int minute = 0) {
    SYSTEMTIME rule{};
    rule.wMonth = static_cast<WORD>(month);
    rule.wDayOfWeek = static_cast<WORD>(weekday);
    rule.wDay = static_cast<WORD>(week);
    rule.wHour = static_cast<WORD>(hour);
    rule.wMinute = static_cast<WORD>(minute);
    return rule;
}

inline TIME_ZONE_INFORMATION Zone(LONG bias, LONG daylightBias, SYSTEMTIME standard, SYSTEMTIME daylight) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = bias;
    zone.DaylightBias = daylightBias;
    zone.StandardDate = standard;
    zone.DaylightDate = daylight;
    return zone;
}

// The machine zone set for a scope, and the system's again after it.
class MachineZone {
public:
    explicit MachineZone(const std::string& name) { EXPECT_TRUE(win32::SetMachineTimeZone(name)) << name; }
    ~MachineZone() { win32::SetMachineTimeZone(""); }
    MachineZone(const MachineZone&) = delete;
    MachineZone& operator=(const MachineZone&) = delete;
};

}  // namespace sorvan::CalendarMapping::testing
