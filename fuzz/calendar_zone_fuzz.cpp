// A VTIMEZONE from hostile input through the mapper's time-zone import, with a start that the
// input chooses (none, or a local date-time): nothing fails unsafely, a structure written is 48
// bytes, and it exports again as a VTIMEZONE that the reader takes back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/values/prop_value_list.h"

namespace {

using namespace sorvan;
using Mapper = sorvan::CalendarMapping::CalendarMapper;
using sorvan::CalendarMapping::kApptTimeZoneData;
using sorvan::CalendarMapping::kZoneStructureSize;
using sorvan::CalendarMapping::NamedName;
using sorvan::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::QuietWarningsAndErrors();
    sorvan::fuzz::Input input(data, size);
    const bool withStart = (input.Byte() & 1) != 0;
    const std::uint32_t day = input.Word();
    // The whole size is asked for although the flag and the word came first, so the text relies on
    // Take stopping at the end of the input.
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string text(rest.begin(), rest.end());
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    Calendar::CalLexer lexer;
    std::unique_ptr<Calendar::Component> root(lexer.Parse(&stream, false));
    if (root == nullptr) {
        return 0;
    }
    Calendar::Component* timezone = root->GetComponent(Calendar::kComponentVTimezone);
    if (timezone == nullptr) {
        return 0;
    }
    // One word gives every field: years 1900 to 2999, and days only up to 28 so that the date
    // exists in every month. A word of 2048 gives 1 February 2848 at 0:00.
    Calendar::DateTimeValue start(1900 + static_cast<int>(day % 1100), 1 + static_cast<int>((day >> 11) % 12),
                                  1 + static_cast<int>((day >> 15) % 28), static_cast<int>((day >> 20) % 24),
                                  0, 0, false);
    // The mapper gets a pointer to this list through its target, so the list is declared first and
    // outlives it.
    PropValueList list;
    Mapper mapper;
    Mapper::ImportTarget target;
    target.list = &list;
    // Stands in for a store's name lookup: ids fall in 0x8000 to 0x8FFF, within the range for
    // named properties. Only the low 12 bits of the number count, so names that share them share
    // an id.
    target.names = [](const NamedName& name, std::uint16_t* id) {
        *id = static_cast<std::uint16_t>(0x8000 + (name.number & 0xFFF));
        return true;
    };
    mapper.SetImportTarget(std::move(target));
    // The result is not judged, since hostile input may well be refused. What counts is what
    // reached the list, which is looked at either way.
    const HRESULT result = mapper.ImportTimeZone(timezone, withStart ? &start : nullptr);
    (void)result;
    // Must stay the same formula as in the names callback, or the lookup below would miss the
    // structure and its checks would silently be skipped.
    const auto id = static_cast<std::uint16_t>(0x8000 + (kApptTimeZoneData.number & 0xFFF));
    const SPropValue* structure = nullptr;
    if (list.Lookup(PROP_TAG(PT_BINARY, id), &structure) == 0 && structure != nullptr) {
        // Has to come before AddTimeZone, which gets the bare pointer and no length.
        Check(structure->Value.bin.cb == kZoneStructureSize);
        Mapper exporter;
        if (exporter.AddTimeZone(structure->Value.bin.lpb, "Zone")) {
            StringStream written;
            Check(exporter.Root()->Write(&written, nullptr) == 0);
            const std::string again(written.Text());
            ReadOnlyMemoryStream back(again.data(), static_cast<std::int64_t>(again.size()));
            Calendar::CalLexer reader;
            std::unique_ptr<Calendar::Component> read(reader.Parse(&back, false));
            Check(read != nullptr && read->GetComponent(Calendar::kComponentVTimezone) != nullptr);
        }
    }
    return 0;
}
