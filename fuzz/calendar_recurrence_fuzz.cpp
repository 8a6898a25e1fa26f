// Recurrences from hostile input, both ways, by the first byte's low bit:
// - a recurrence blob through ExportRecurrence and ExportExceptions (all-day, zone name and reply
//   by the next bits): on success the component holds one RRULE and the tree writes;
// - a calendar text's master through ImportRecurrence (its start from the second byte): on
//   success the blob it filled is consistent (it writes) and exports again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "platform/mapi/mapi_errors.h"

namespace {

using namespace sorvan;
using Mapper = sorvan::CalendarMapping::CalendarMapper;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;

// Bits 0x10 and 0x20 pick the zone. Bias is in minutes to add to local time to get UTC, so -60 is
// one hour ahead of UTC and 300 is five hours behind. Bits 0x34 give the zone ahead of UTC with
// yearly switches.
TIME_ZONE_INFORMATION Zone(std::uint8_t bits) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = (bits & 0x10) != 0 ? -60 : 300;
    zone.DaylightBias = -60;
    // With year and weekday left at zero, day 5 means the last Sunday of the month: standard time
    // from October at 3:00, daylight time from March at 2:00. Without this bit the months stay 0,
    // which means no switches, and DaylightBias has no effect.
    if ((bits & 0x20) != 0) {
        zone.StandardDate.wMonth = 10;
        zone.StandardDate.wDay = 5;
        zone.StandardDate.wHour = 3;
        zone.DaylightDate.wMonth = 3;
        zone.DaylightDate.wDay = 5;
        zone.DaylightDate.wHour = 2;
    }
    return zone;
}

void Export(std::uint8_t bits, const std::uint8_t* data, std::size_t size) {
    Mapper mapper;
    if ((bits & 0x04) != 0) {
        mapper.SetZone(Zone(bits), "Fuzz Zone");
    }
    const bool allDay = (bits & 0x02) != 0;
    Calendar::Component root(Calendar::kComponentVCalendar);
    auto* master = new Calendar::Component(Calendar::kComponentVEvent);
    root.AddComponent(master);
    master->AddTextProperty(Calendar::kPropertyUid, "fuzz");
    std::unique_ptr<AppointmentRecurrencePattern> kept;
    const HRESULT result = mapper.ExportRecurrence(master, size, data, allDay, &kept);
    // Success codes other than S_OK also count as no export here, and then no pattern may be
    // handed back.
    if (result != S_OK) {
        Check(kept == nullptr);
        return;
    }
    Check(kept != nullptr);
    Check(master->CountComponents(Calendar::kComponentVAlarm) == 0);
    Check(master->GetProperty(Calendar::kPropertyRRule) != nullptr);
    (void)mapper.ExportExceptions(&root, master, *kept, allDay, (bits & 0x08) != 0);
    StringStream stream;
    (void)root.Write(&stream, nullptr);
}

void Import(std::uint8_t bits, std::uint8_t startBits, const std::uint8_t* data, std::size_t size) {
    ReadOnlyMemoryStream stream(data, static_cast<std::int64_t>(size));
    Calendar::CalLexer lexer;
    std::unique_ptr<Calendar::Component> root(lexer.Parse(&stream, false));
    if (root == nullptr) {
        return;
    }
    Calendar::Component* master = Mapper::FindMaster(root.get(), Calendar::kComponentVEvent);
    if (master == nullptr) {
        return;
    }
    Mapper mapper;
    mapper.SetZone(Zone(bits), "Fuzz Zone");
    Mapper::SeriesStart start;
    // The ranges allow dates that don't exist. Start byte 61 gives 31 February 2001, 13:01,
    // lasting 1037 minutes. The longest duration is 255 * 17 = 4335 minutes, just over three days.
    start.year = 1990 + startBits % 50;
    start.month = 1 + startBits % 12;
    start.day = 1 + startBits % 31;
    start.hour = startBits % 24;
    start.minute = startBits % 60;
    start.durationMinutes = startBits * 17u;
    AppointmentRecurrencePattern value;
    const HRESULT result = mapper.ImportRecurrence(master, &value, root.get(), true, start);
    // A failure ends the run only if no frequency was set. An import that failed after setting one
    // left a pattern behind, which must still pass the checks below.
    if (FAILED(result) && value.pattern.recurFrequency == 0) {
        return;
    }
    const std::optional<std::vector<std::uint8_t>> written = WriteAppointmentRecurrence(value);
    // Only a text of more than 65536 bytes may give a pattern that can't be written.
    Check(written.has_value() || size > 65536);
    if (written.has_value()) {
        Calendar::Component event(Calendar::kComponentVEvent);
        Check(mapper.ExportRecurrence(&event, written->size(), written->data(), false, nullptr) == S_OK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        QuietLog(kLogError);
        QuietLog(kLogWarning);
        return true;
    }();
    (void)quiet;
    // Both ways need two bytes: export a flag byte and at least one blob byte, import a flag byte
    // and a start byte, after which its text may be empty.
    if (size < 2) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        Export(data[0], data + 1, size - 1);
    } else {
        Import(data[0], data[1], data + 2, size - 2);
    }
    return 0;
}
