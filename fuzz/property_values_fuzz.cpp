// The property-value reader over arbitrary bytes, as the server and stored files send them:
// every supported type, with and without the tag. What it accepts must be valid or refused by
// the list, written back to the same bytes, and flat-copied and relocated inside its block. The
// same bytes as a stored flat record, and as entry identifiers (store and one-off). Every value
// read is also named and rendered as the mailbox drive's property files show it (each element of
// a multi-valued one, and an index past its end), in every view.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/stream/stream.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/runtime/property_text.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const ULONG kTypes[] = {PT_I2,        PT_LONG,        PT_R4,         PT_DOUBLE,      PT_CURRENCY,
                        PT_APPTIME,   PT_ERROR,       PT_BOOLEAN,    PT_I8,          PT_STRING8,
                        PT_UNICODE,   PT_SYSTIME,     PT_CLSID,      PT_BINARY,      PT_MV_I2,
                        PT_MV_LONG,   PT_MV_R4,       PT_MV_DOUBLE,  PT_MV_CURRENCY, PT_MV_APPTIME,
                        PT_MV_I8,     PT_MV_STRING8,  PT_MV_UNICODE, PT_MV_SYSTIME,  PT_MV_CLSID,
                        PT_MV_BINARY, PT_PLACEHOLDER, PT_OBJECT,     PT_NULL};

std::vector<BYTE> Serialized(const SPropValue& value, bool withTag) {
    const std::int32_t size = PropValue::SerializedSize(&value, withTag);
    Check(size > 0);
    std::vector<BYTE> out(static_cast<std::size_t>(size));
    Check(PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), withTag) ==
          value.ulPropTag);
    return out;
}

// The file name and every rendering of `value`: names are never empty nor hold a "/", and a
// rendering always gives a stream.
void RenderAll(const SPropValue& value) {
    static const bool named = (BuildKnownPropertyTable(), true);
    (void)named;
    const bool multi = (PROP_TYPE(value.ulPropTag) & MV_FLAG) != 0;
    const ULONG count = multi ? value.Value.MVi.cValues : 0;
    for (std::int32_t index = multi ? 0 : -1; index <= static_cast<std::int32_t>(std::min<ULONG>(count, 4));
         ++index) {
        for (int view = 0; view < 4; ++view) {
            const bool binaryAsText = (view & 1) != 0;
            const std::string name = PropertyFileName(value.ulPropTag, index, binaryAsText);
            Check(!name.empty() && name.size() <= 255 && name.find('/') == std::string::npos);
            Stream* stream = RenderPropertyValue(value, index, binaryAsText, nullptr, (view & 2) != 0);
            Check(stream != nullptr);
            char block[512];
            while (stream->Read(block, sizeof block) > 0) {
            }
            ReleaseStream(stream);
        }
        if (!multi) {
            break;
        }
    }
}

void ReadOne(const BYTE* data, ULONG size, ULONG tag, bool withTag) {
    PropValue value(tag);
    if (PropValue::Deserialize(data, size, &value, withTag) != 0) {
        Check(value.ulPropTag == 0);
        return;
    }
    if (!PropValue::IsValid(&value)) {
        return;
    }
    RenderAll(value);
    // What was read is written back to the bytes it came from (the reader ignores what follows),
    // except strings with a terminator inside, which end at it, and an empty binary, whose CRC
    // field is not read. Either way writing is stable.
    const std::vector<BYTE> again = Serialized(value, withTag);
    const ULONG base = PROP_TYPE(value.ulPropTag) & ~MV_FLAG;
    const bool emptyBinary = PROP_TYPE(value.ulPropTag) == PT_BINARY && value.Value.bin.cb == 0;
    if (base != PT_STRING8 && base != PT_UNICODE && !emptyBinary) {
        Check(again.size() <= size && std::memcmp(again.data(), data, again.size()) == 0);
    }
    PropValue reread(value.ulPropTag);
    Check(PropValue::Deserialize(again.data(), static_cast<ULONG>(again.size()), &reread, withTag) == 0);
    Check(Serialized(reread, withTag) == again);

    ULONG dataSize = 0;
    const void* out = nullptr;
    if (PropValue::DataSpan(&value, &dataSize, &out) == 0) {
        std::vector<BYTE> block(kFlatHeaderSize + dataSize);
        PropValue::FlatCopy(&value, dataSize, out, block.data());
        std::vector<BYTE> moved = block;
        auto* record = reinterpret_cast<FlatPropValue*>(moved.data());
        Check(FlatPropValue::Relocate(record, moved.data() + kFlatHeaderSize));
        SPropValue view{};
        view.ulPropTag = record->ulPropTag;
        view.Value = record->Value;
        if (PropValue::IsValid(&view)) {
            Check(Serialized(view, false) == Serialized(value, false));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 20) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(data);
    const ULONG length = static_cast<ULONG>(size);

    // The first byte picks the type of a tagless read; all the bytes are read with their tag.
    const ULONG type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    ReadOne(bytes + 1, length - 1, PROP_TAG(type, 0x6001), false);
    ReadOne(bytes, length, 0, true);

    // Through a list: the server's bytes and unchecked stored bytes, then every read path.
    PropValueList list;
    list.SetFromBytes(PROP_TAG(type, 0x6002), bytes + 1, length - 1, 0);
    list.SetSerialized(0, bytes, length, nullptr);
    list.SetSerialized(PROP_TAG(type, 0x6003), bytes + 1, length - 1, nullptr);
    SPropValue* all = nullptr;
    ULONG capacity = 0;
    if (list.GetAll(&all, &capacity) == 0) {
        HeapFreeBlock(&all);
    }
    for (std::int32_t k = 0; k < list.Count(); ++k) {
        list.GetAt(k, nullptr);
    }

    // The bytes as a stored flat record: relocation stays inside the record.
    if (size >= kFlatHeaderSize) {
        std::vector<BYTE> record(bytes, bytes + size);
        auto* flat = reinterpret_cast<FlatPropValue*>(record.data());
        if (flat->totalSize <= size) {
            FlatPropValue::Relocate(flat, record.data() + kFlatHeaderSize);
        }
    }

    // The bytes as entry identifiers; a copy of exactly their size, so a read past it shows.
    std::vector<BYTE> exact(bytes, bytes + size);
    IsValidEntryId(length, exact.data());
    HashEntryId(length, exact.data());
    if (const WCHAR* address = OneOffEntryIdAddress(length, exact.data())) {
        const auto offset = static_cast<std::size_t>(reinterpret_cast<const BYTE*>(address) - exact.data());
        Check(offset >= 24 && offset + 2 <= size);
    }
    return 0;
}
