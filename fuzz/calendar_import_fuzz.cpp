// A text/calendar part from hostile input through the calendar mapper's import, end to end, into a
// property list with a store that knows some of the names and a recipient table: the whole import
// or the body alone (by the first byte). Nothing fails unsafely, every value written is valid, the
// time-zone structure is exactly 48 bytes, and a body is never longer than the 1 MiB kept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/calendar_name_lookup.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace {

using namespace sorvan;
using Mapper = sorvan::CalendarMapping::CalendarMapper;
using sorvan::CalendarMapping::kMostDescriptionBytes;
using sorvan::CalendarMapping::kZoneStructureSize;
using sorvan::CalendarMapping::NamedName;
using sorvan::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::QuietWarningsAndErrors();
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t known = data[1] | 0x01;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
    ITableData* recipients = nullptr;
    Check(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, 0,
                      PR_ROWID, columns.AsTagArray(), &recipients) == S_OK);
    PropValueList list;
    Mapper mapper;
    Mapper::ImportTarget target;
    target.list = &list;
    target.names = [known](const NamedName& name, std::uint16_t* id) {
        return sorvan::fuzz::HashedNameLookup(known, name, id);
    };
    target.recipients = recipients;
    target.untouched = (mode & 2) != 0;
    mapper.SetImportTarget(std::move(target));
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    const HRESULT result = (mode & 1) != 0 ? mapper.ImportBody(&stream) : mapper.ImportCalendar(&stream);
    (void)result;

    for (std::int32_t i = 0;; ++i) {
        ULONG flags = 0;
        const ULONG tag = list.TagAt(i, &flags);
        if (tag == 0) {
            break;
        }
        const SPropValue* value = nullptr;
        Check(list.Lookup(tag, &value) == 0 && value != nullptr);
        if (PROP_TYPE(value->ulPropTag) == PT_BINARY) {
            Check(value->Value.bin.cb == kZoneStructureSize);
        }
        if (PROP_ID(value->ulPropTag) == PROP_ID(PR_BODY_W)) {
            std::size_t units = 0;
            while (value->Value.lpszW[units] != 0) {
                ++units;
            }
            Check(units <= kMostDescriptionBytes);
        }
    }
    recipients->Release();
    return 0;
}
