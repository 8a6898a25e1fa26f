// A text/calendar part from hostile input through the calendar mapper's import, end to end, into a
// property list with a store that knows some of the names and a recipient table: the whole import
// or the body alone (by the first byte), reaching every item import (events, tasks, journals).
// Nothing fails unsafely, every value written is valid, the time-zone structure is exactly 48
// bytes, recurrence blobs and global identifiers read back, and a body is never longer than the
// 1 MiB kept. With bit 2 of the first byte, the item imported into a message of a store that
// knows every name is exported, and the text imported and exported twice more: import, export,
// import reaches a fixpoint (the last two texts are the same, DTSTAMP aside).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/calendar_name_lookup.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/utf.h"

namespace {

using namespace sorvan;
using Mapper = sorvan::CalendarMapping::CalendarMapper;
using ::mapi::test::MemoryMessage;
using ::mapi::test::MemoryStore;
using sorvan::CalendarMapping::kMostDescriptionBytes;
using sorvan::CalendarMapping::kZoneStructureSize;
using sorvan::CalendarMapping::NamedName;
using sorvan::fuzz::Check;

ITableData* NewRecipientTable() {
    SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ROWID}};
    ITableData* recipients = nullptr;
    Check(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, 0,
                      PR_ROWID, columns.AsTagArray(), &recipients) == S_OK);
    return recipients;
}

// The text imported into a new message of the store (properties and recipient rows) and that
// message exported as the kind its class names; empty when the import or the export fails.
std::string ImportThenExport(MemoryStore* store, const std::string& text) {
    ITableData* recipients = NewRecipientTable();
    PropValueList list;
    Mapper mapper;
    Mapper::ImportTarget target;
    target.list = &list;
    target.names = [store](const NamedName& name, std::uint16_t* id) {
        const ULONG tag = CalendarMapping::testing::NamedTag(store, name);
        *id = static_cast<std::uint16_t>(PROP_ID(tag));
        return tag != 0;
    };
    target.recipients = recipients;
    mapper.SetImportTarget(std::move(target));
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    if (FAILED(mapper.ImportCalendar(&stream))) {
        recipients->Release();
        return {};
    }
    MemoryMessage* inner = store->AddMessage(store->IpmSubtree());
    std::string messageClass;
    for (std::int32_t i = 0;; ++i) {
        const ULONG tag = list.TagAt(i, nullptr);
        if (tag == 0) {
            break;
        }
        const SPropValue* value = nullptr;
        Check(list.Lookup(tag, &value) == 0);
        (void)inner->Props().Set(*value);
        // The narrow texts the export asks for, as a store converts them.
        if (tag == PR_MESSAGE_CLASS_W ||
            tag == CalendarMapping::testing::NamedTag(store, CalendarMapping::kApptTimeZoneDescription)) {
            const std::string narrow = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
            SPropValue copy{};
            copy.ulPropTag = PROP_TAG(PT_STRING8, PROP_ID(tag));
            copy.Value.lpszA = const_cast<char*>(narrow.c_str());
            (void)inner->Props().Set(copy);
            if (tag == PR_MESSAGE_CLASS_W) {
                messageClass = narrow;
            }
        }
    }
    for (ULONG row = 0;; ++row) {
        LPSRow values = nullptr;
        if (recipients->HrEnumRow(row, &values) != S_OK || values == nullptr) {
            break;
        }
        inner->AddRecipient(values->lpProps, values->cValues);
        MAPIFreeBuffer(values);
    }
    recipients->Release();
    const std::uint8_t kind = messageClass == "IPM.Activity"           ? CalendarMapping::kExportJournal
                              : messageClass.rfind("IPM.Task", 0) == 0 ? CalendarMapping::kExportTask
                                                                       : CalendarMapping::kExportEvent;
    IMessage* message = new CalendarMapping::testing::NamedMessage(store, inner);
    Mapper exporter;
    Mapper::ExportSource source;
    source.message = message;
    source.displayName = u"Ann";
    source.address = u"ann@example.org";
    exporter.SetExportSource(source);
    std::string out;
    if (exporter.Export(kind) == S_OK) {
        StringStream written;
        Check(exporter.WriteTo(&written) == S_OK);
        out = std::string(written.Text());
    }
    message->Release();
    return out;
}

// The text without its DTSTAMP lines, which carry the time of each export.
std::string WithoutStamps(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        if (text.compare(at, 7, "DTSTAMP") != 0) {
            out.append(text, at, end - at);
        }
        at = end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::QuietWarningsAndErrors();
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t known = data[1] | 0x01;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    if ((mode & 4) != 0) {
        MemoryStore* store = MemoryStore::Create();
        const std::string first = ImportThenExport(store, text);
        if (!first.empty()) {
            // The first import may lose what the item model has no room for; from then on the
            // item is one of ours and comes back as it is.
            const std::string second = ImportThenExport(store, first);
            // A reply's rows are not imported, and a reply is not written without its organizer's
            // row: only a text that exports again is compared.
            if (!second.empty()) {
                Check(WithoutStamps(ImportThenExport(store, second)) == WithoutStamps(second));
            }
        }
        store->Release();
        return 0;
    }
    ITableData* recipients = NewRecipientTable();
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
        // Names that hash to one identifier share it: only a value of its own name is checked.
        std::uint16_t id = 0;
        const auto named = [&](const NamedName& name) {
            return PROP_TYPE(value->ulPropTag) == name.type &&
                   sorvan::fuzz::HashedNameLookup(known, name, &id) && id == PROP_ID(value->ulPropTag);
        };
        if (named(CalendarMapping::kApptTimeZoneData)) {
            Check(value->Value.bin.cb == kZoneStructureSize);
        }
        if (named(CalendarMapping::kApptRecurrenceData) || named(CalendarMapping::kTaskRecurrenceData)) {
            Check(ParseAppointmentRecurrence(value->Value.bin.cb, value->Value.bin.lpb) != nullptr);
        }
        if (named(CalendarMapping::kMeetingGlobalObjectUid) ||
            named(CalendarMapping::kMeetingCleanObjectUid)) {
            Check(ParseGlobalObjectId(value->Value.bin.lpb, value->Value.bin.cb) != nullptr);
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
