// Hostile ORGANIZER and ATTENDEE lines (inside a VEVENT or VTODO) through the calendar mapper's
// attendee import into a property list and a recipient table that already holds rows. The first
// byte chooses event or task mode, copying to rows, merging, an embedded part and the method;
// the second which names the store knows. Nothing fails unsafely; every row holds the fourteen
// columns with a search key of "SMTP:", an upper-case address and a zero; row numbers stay
// unique; every value written is valid.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "fuzz/calendar_name_lookup.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace {

using namespace sorvan;
using Mapper = sorvan::CalendarMapping::CalendarMapper;
using sorvan::CalendarMapping::NamedName;
using sorvan::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::QuietWarningsAndErrors();
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t known = data[1];
    const bool eventMode = (mode & 1) != 0;
    const char* kind = eventMode ? "VEVENT" : "VTODO";
    std::string text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:") + kind + "\r\n";
    text.append(reinterpret_cast<const char*>(data + 2), size - 2);
    if (text.back() != '\n') {
        text += "\r\n";
    }
    text += std::string("END:") + kind + "\r\nEND:VCALENDAR\r\n";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    Calendar::CalLexer lexer;
    std::unique_ptr<Calendar::Component> root(lexer.Parse(&stream, false));
    if (root == nullptr) {
        return 0;
    }
    Calendar::Component* item =
        root->GetComponent(eventMode ? Calendar::kComponentVEvent : Calendar::kComponentVTodo);
    if (item == nullptr) {
        return 0;
    }

    ITableData* recipients = nullptr;
    Check(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, 0,
                      PR_ROWID, nullptr, &recipients) == S_OK);
    // Rows already there, one numbered past a gap, to merge into.
    for (LONG number : {0, 4}) {
        SPropValue row[2] = {};
        row[0].ulPropTag = PR_ROWID;
        row[0].Value.l = number;
        row[1].ulPropTag = PR_ENTRYID;
        BYTE entry[1] = {static_cast<BYTE>(number)};
        row[1].Value.bin.cb = 1;
        row[1].Value.bin.lpb = entry;
        SRow added{0, 2, row};
        Check(recipients->HrModifyRow(&added) == S_OK);
    }

    PropValueList list;
    Mapper mapper;
    Mapper::ImportTarget target;
    target.list = &list;
    target.names = [known](const NamedName& name, std::uint16_t* id) {
        return sorvan::fuzz::HashedNameLookup(known, name, id);
    };
    target.recipients = recipients;
    target.untouched = (mode & 4) != 0;
    target.rfc822 = (mode & 8) != 0;
    mapper.SetImportTarget(std::move(target));
    mapper.SetImportMethod(static_cast<std::uint8_t>((mode >> 4) % 9));
    (void)mapper.ImportAttendees(item, eventMode, (mode & 2) != 0);

    for (std::int32_t i = 0;; ++i) {
        ULONG flags = 0;
        const ULONG tag = list.TagAt(i, &flags);
        if (tag == 0) {
            break;
        }
        const SPropValue* value = nullptr;
        Check(list.Lookup(tag, &value) == 0 && value != nullptr && PropValue::IsValid(value));
    }
    std::set<LONG> numbers;
    for (ULONG position = 0;; ++position) {
        SRow* row = nullptr;
        Check(recipients->HrEnumRow(position, &row) == S_OK);
        if (row == nullptr) {
            break;
        }
        const SPropValue* number = nullptr;
        const SPropValue* key = nullptr;
        for (ULONG k = 0; k < row->cValues; ++k) {
            Check(PropValue::IsValid(&row->lpProps[k]));
            if (row->lpProps[k].ulPropTag == PR_ROWID) {
                number = &row->lpProps[k];
            } else if (row->lpProps[k].ulPropTag == PR_SEARCH_KEY) {
                key = &row->lpProps[k];
            }
        }
        Check(number != nullptr && numbers.insert(number->Value.l).second);
        if (key != nullptr) {
            const std::string bytes(reinterpret_cast<const char*>(key->Value.bin.lpb), key->Value.bin.cb);
            Check(bytes.size() >= 6 && bytes.compare(0, 5, "SMTP:") == 0 && bytes.back() == '\0');
            for (const char c : bytes) {
                Check(c < 'a' || c > 'z');
            }
            Check(row->cValues == sorvan::CalendarMapping::kImportedRowColumns);
        }
        MAPIFreeBuffer(row);
    }
    recipients->Release();
    return 0;
}
