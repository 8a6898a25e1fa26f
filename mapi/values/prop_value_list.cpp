/*
 * Keeps the properties of one object twice over: a map from property identifier to serialised
 * bytes, and a sequence of tags that records the order of storing. Storing a value drops the entry
 * with the same identifier and appends a new one, so both containers hold the same identifiers,
 * one slot each, and positions run from 0 to Count() - 1. Reads find the entry by identifier or
 * position and decode its bytes on demand into a cache inside the entry. Most results point into
 * that cache, so they die with the entry; GetValue can instead make copies or narrow text in MAPI
 * memory. Deletion either marks an entry, to be dropped later by PurgeDeleted, or removes it at
 * once.
 */
#include "mapi/values/prop_value_list.h"

#include <cstring>
#include <string>

#include "mapi/values/exception_result.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

// Narrow text for callers who ask for it: code page 20127 (US-ASCII; others become '?').
constexpr UINT kNarrowCodePage = 20127;
// The stored and requested types compared without the multi-value and instance bits.
constexpr ULONG kBaseTypeMask = 0xCFFF;

// Keeps the identifier and swaps the type for PT_ERROR, so a caller can still tell which property
// failed: 0x0037001F becomes 0x0037000A.
void ErrorValue(SPropValue* value, ULONG tag, HRESULT hr) {
    *value = SPropValue{};
    value->ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    value->Value.err = hr;
}

// The mask drops bits 0x3000, so PT_MV_UNICODE (0x101F) compares as 0x001F. Whether the result is
// single or multi-valued is then decided by the stored type, in ConvertToNarrow.
bool IsUnicodeToNarrow(ULONG storedType, ULONG requestedType) {
    return (storedType & kBaseTypeMask) == PT_UNICODE && (requestedType & kBaseTypeMask) == PT_STRING8;
}

// Whether the value lies wholly in its record (no data elsewhere that its entry owns).
bool IsHeldInline(ULONG type) {
    // For these types the union itself holds the whole value, so a plain struct copy outlives the
    // entry. Any type not listed counts as having data elsewhere, which is the cautious answer for
    // Delete.
    switch (type) {
        case PT_I2:
        case PT_LONG:
        case PT_R4:
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_ERROR:
        case PT_BOOLEAN:
        case PT_I8:
        case PT_SYSTIME:
        case PT_PLACEHOLDER:
            return true;
        default:
            return false;
    }
}

// The narrow form of a terminated UTF-16 text, terminator included.
bool Narrow(const WCHAR* text, std::string* out) {
    // Length -1 makes the call count the terminator too: "abc" needs 4 bytes. The first call only
    // measures; zero means failure, since even an empty text needs 1.
    const int needed = WideCharToMultiByte(kNarrowCodePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return false;
    }
    out->assign(static_cast<std::size_t>(needed), '\0');
    return WideCharToMultiByte(kNarrowCodePage, 0, text, -1, out->data(), needed, nullptr, nullptr) == needed;
}

// Converts into a temporary string first, because the block size is known only after measuring,
// then copies the bytes with their terminator into a block of the chain. The string may throw,
// hence the wrapper that turns the outcome into an HRESULT.
[[nodiscard]] HRESULT NarrowInto(MapiBlockChain& chain, const WCHAR* text, LPSTR* out) {
    return CatchAndMap("NarrowInto", [&]() -> HRESULT {
        std::string narrow;
        if (!Narrow(text, &narrow)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        void* block = nullptr;
        const HRESULT hr = chain.Allocate(narrow.size(), &block);
        if (FAILED(hr)) {
            return hr;
        }
        std::memcpy(block, narrow.data(), narrow.size());
        *out = static_cast<LPSTR>(block);
        return S_OK;
    });
}

// The stored Unicode value (single or multi-valued) converted to narrow text in MAPI memory.
[[nodiscard]] HRESULT ConvertToNarrow(const SPropValue& stored, void* parent, SPropValue* out) {
    // The caller must have checked the value with IsValid: the text pointer and every element
    // pointer are used without a null test.
    MapiBlockChain chain(parent);
    SPropValue result{};
    // Each narrow type number is one below its Unicode partner: 0x001F becomes 0x001E, and 0x101F
    // becomes 0x101E.
    result.ulPropTag = CHANGE_PROP_TYPE(stored.ulPropTag, PROP_TYPE(stored.ulPropTag) - 1);
    if (PROP_TYPE(stored.ulPropTag) == PT_UNICODE) {
        const HRESULT hr = NarrowInto(chain, stored.Value.lpszW, &result.Value.lpszA);
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        const ULONG count = stored.Value.MVszW.cValues;
        void* array = nullptr;
        HRESULT hr = chain.Allocate(std::size_t{count} * sizeof(LPSTR), &array);
        if (FAILED(hr)) {
            return hr;
        }
        result.Value.MVszA.cValues = count;
        result.Value.MVszA.lppszA = static_cast<LPSTR*>(array);
        for (ULONG k = 0; k < count; ++k) {
            hr = NarrowInto(chain, stored.Value.MVszW.lppszW[k], &result.Value.MVszA.lppszA[k]);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    // Reached only when every string has been converted. Each failure returns before this point
    // and leaves `*out` untouched.
    chain.Release();
    *out = result;
    return S_OK;
}

}  // namespace

PropValueList::PropValueList() : order_(64, 8) {}

PropValueList::~PropValueList() = default;

// Only the identifier counts, not the type: asking for 0x0037001E finds a value stored as
// 0x0037001F. Callers that care about the type compare it themselves.
PropValueList::Entry* PropValueList::Find(ULONG tag) {
    auto it = entries_.find(PROP_ID(tag));
    return it == entries_.end() ? nullptr : &it->second;
}

const PropValueList::Entry* PropValueList::Find(ULONG tag) const {
    auto it = entries_.find(PROP_ID(tag));
    return it == entries_.end() ? nullptr : &it->second;
}

// A successful decode is kept in the entry, and later reads return the same pointer. A failure is
// not remembered, so the bytes are tried again on the next read.
const SPropValue* PropValueList::Decode(Entry& entry) {
    if (entry.decoded != nullptr) {
        return entry.decoded.get();
    }
    // The preset tag gives Deserialize the type when the bytes carry none; with `withTag` it is
    // read from the bytes instead.
    auto decoded = std::make_unique<PropValue>(entry.tag);
    if (PropValue::Deserialize(entry.bytes.data(), static_cast<ULONG>(entry.bytes.size()), decoded.get(),
                               entry.withTag) != 0) {
        return nullptr;
    }
    entry.decoded = std::move(decoded);
    return entry.decoded.get();
}

void PropValueList::Remove(ULONG id) {
    if (entries_.erase(id) == 0) {
        return;
    }
    // The order can only be searched slot by slot, so removal takes time linear in the number of
    // entries; starting at the end finds recently stored values soonest. One slot per identifier
    // exists, so the first match ends the search.
    for (std::int32_t k = order_.Count() - 1; k >= 0; --k) {
        ULONG tag = 0;
        std::memcpy(&tag, order_.At(k), sizeof tag);
        if (PROP_ID(tag) == id) {
            // LeafAt gets a copy of the index by pointer, and EraseAt then takes the leaf together
            // with that same variable.
            std::int32_t offset = k;
            BTreeNode* leaf = order_.LeafAt(&offset);
            order_.EraseAt(leaf, offset);
            return;
        }
    }
}

// The identifier must not be in the list, so callers run Remove first. Otherwise the order would
// gain a second slot for one entry, and Count(), which reads the map, would no longer match the
// positions.
void PropValueList::Insert(Entry entry) {
    const ULONG tag = entry.tag;
    // The slot first: if it cannot be had, the list is unchanged.
    void* slot = order_.Append();
    // Only the first 4 bytes of the 8-byte element carry the tag, and every reader copies out just
    // those.
    std::memcpy(slot, &tag, sizeof tag);
    entries_[PROP_ID(tag)] = std::move(entry);
}

const PropValueList::Entry* PropValueList::EntryAt(std::int32_t index) const {
    if (index < 0 || index >= order_.Count()) {
        return nullptr;
    }
    ULONG tag = 0;
    std::memcpy(&tag, order_.At(index), sizeof tag);
    return Find(tag);
}

int PropValueList::Set(const SPropValue* value, ULONG flags) {
    if (value == nullptr || PROP_TYPE(value->ulPropTag) == PT_ERROR) {
        return 1;
    }
    // The size is asked for without a tag, matching the `false` passed to Serialize and stored in
    // the entry; all three must agree or the bytes would be decoded from the wrong offset. An
    // invalid value gives -1 and is refused here.
    const std::int32_t size = PropValue::SerializedSize(value, false);
    if (size <= 0) {
        return 1;
    }
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    if (PropValue::Serialize(value, bytes.data(), static_cast<ULONG>(size), false) != value->ulPropTag) {
        return 1;
    }
    // The old value goes only once the new one is ready, so a refused value loses nothing.
    Remove(PROP_ID(value->ulPropTag));
    Insert(Entry{value->ulPropTag, std::move(bytes), flags, false, nullptr});
    return 0;
}

// Decoding and serialising again through Set means bad bytes are refused now rather than at the
// first read, and trailing bytes are not kept. SetSerialized does neither.
int PropValueList::SetFromBytes(ULONG tag, const void* bytes, ULONG size, ULONG flags) {
    if (PROP_TYPE(tag) == PT_ERROR) {
        return 0;
    }
    PropValue value(tag);
    if (PropValue::Deserialize(bytes, size, &value, false) != 0) {
        return 1;
    }
    return Set(&value, flags);
}

int PropValueList::SetSerialized(ULONG tag, const void* bytes, ULONG size, const ULONG* flags) {
    const bool withTag = tag == 0;
    if (bytes == nullptr && size != 0) {
        return -1;
    }
    if (withTag) {
        if (size < 4) {
            return -1;
        }
        // The tag is stored little-endian: bytes 1F 00 37 00 give 0x0037001F. They stay in the
        // copy below, which is why the entry records `withTag`.
        std::memcpy(&tag, bytes, sizeof tag);
    }
    if (PROP_TYPE(tag) == PT_ERROR) {
        return -1;
    }
    const auto* first = static_cast<const BYTE*>(bytes);
    // The copy is made before Remove, since `bytes` may belong to the very entry being replaced.
    std::vector<BYTE> copy(first, first + size);
    Remove(PROP_ID(tag));
    Insert(Entry{tag, std::move(copy), flags != nullptr ? *flags : 0, withTag, nullptr});
    return Count();
}

int PropValueList::SetPlaceholder(ULONG tag, ULONG number, ULONG kind, ULONG flags) {
    SPropValue value{};
    value.ulPropTag = CHANGE_PROP_TYPE(tag, PT_PLACEHOLDER);
    // For a PT_BINARY tag (0x0102), kind 4 and number 3, the value is 0x0000000300040102. The
    // identifier stays in the tag, so the placeholder replaces a real value of the same property,
    // and the reverse.
    value.Value.li.QuadPart = static_cast<LONGLONG>(MakePlaceholder(PROP_TYPE(tag), kind, number));
    return Set(&value, flags);
}

// Ignores the flags, so an entry marked deleted is still found. A caller must test `*value` as
// well as the result, because 0 can come with null.
int PropValueList::Lookup(ULONG tag, const SPropValue** value) {
    *value = nullptr;
    Entry* entry = Find(tag);
    if (entry == nullptr) {
        return -1;
    }
    const SPropValue* decoded = Decode(*entry);
    if (decoded == nullptr) {
        return -1;
    }
    *value = PropValue::IfValid(decoded);
    return 0;
}

// Rules, for a stored type S and the requested type R of `tag`:
//  - no entry, an entry marked deleted, or bytes that do not decode to a valid value:
//    MAPI_E_NOT_FOUND;
//  - with `matchType`, S must be R, or S Unicode and R narrow (single or multi-valued);
//  - R the placeholder type, or no parent and nothing to convert (or no allocation allowed):
//    the stored value itself, pointing into the list;
//  - Unicode asked for as narrow: converted (code page 20127) into MAPI memory;
//  - otherwise, with a parent, a deep copy chained to it (a placeholder is returned as it is).
HRESULT PropValueList::GetValue(ULONG tag, SPropValue* value, bool matchType, void* parent, int* allocated) {
    // Read before the reset below, because the same variable carries the permission in and the
    // answer out.
    const bool mayAllocate = allocated != nullptr && *allocated != 0;
    if (allocated != nullptr) {
        *allocated = 0;
    }
    Entry* entry = Find(tag);
    // A marked entry is treated as absent without being decoded.
    const SPropValue* stored = entry == nullptr || entry->flags == kPropDeleted ? nullptr : Decode(*entry);
    if (stored == nullptr || !PropValue::IsValid(stored)) {
        ErrorValue(value, tag, MAPI_E_NOT_FOUND);
        return MAPI_E_NOT_FOUND;
    }
    const ULONG storedType = PROP_TYPE(stored->ulPropTag);
    const ULONG requestedType = PROP_TYPE(tag);
    const bool toNarrow = IsUnicodeToNarrow(storedType, requestedType);
    // A placeholder stored for a binary is also refused here when the caller asks for PT_BINARY
    // with `matchType`; without it the placeholder itself comes back.
    if (matchType && storedType != requestedType && !toNarrow) {
        ErrorValue(value, tag, MAPI_E_NOT_FOUND);
        return MAPI_E_NOT_FOUND;
    }
    // This is a shallow copy: its pointers lead into the entry's cache, and `*allocated` stays 0
    // so the caller does not free them. It keeps the stored tag, so Unicode asked for as narrow
    // without permission to allocate arrives still as Unicode; callers must go by the returned
    // tag.
    if (requestedType == PT_PLACEHOLDER || storedType == PT_PLACEHOLDER ||
        (parent == nullptr && (!toNarrow || !mayAllocate))) {
        *value = *stored;
        return S_OK;
    }
    HRESULT hr = S_OK;
    if (toNarrow) {
        hr = ConvertToNarrow(*stored, parent, value);
    } else {
        // `parent` is not null here, since a null one without conversion has already returned
        // above. The local copy keeps a partly built value away from the caller if PropCopyMore
        // fails.
        SPropValue copy{};
        const MapiAllocators allocators = InstalledMapiAllocators();
        hr = allocators.allocateMore == nullptr
                 ? MAPI_E_NO_SUPPORT
                 : PropCopyMore(&copy, stored, allocators.allocateMore, parent);
        if (SUCCEEDED(hr)) {
            *value = copy;
        }
    }
    if (FAILED(hr)) {
        ErrorValue(value, tag, hr);
        return hr;
    }
    if (allocated != nullptr) {
        *allocated = 1;
    }
    return S_OK;
}

// Entries marked deleted are returned like others; the caller has to look at `flags` to tell them
// apart.
const SPropValue* PropValueList::GetEntry(ULONG tag, ULONG* flags) {
    Entry* entry = Find(tag);
    if (flags != nullptr) {
        *flags = entry == nullptr ? 0 : entry->flags;
    }
    return entry == nullptr ? nullptr : PropValue::IfValid(Decode(*entry));
}

const SPropValue* PropValueList::GetAt(std::int32_t index, ULONG* flags) {
    // EntryAt is const because the const readers share it, but Decode must fill the entry's cache.
    // The cast is sound as this method itself is not const.
    auto* entry = const_cast<Entry*>(EntryAt(index));
    if (flags != nullptr) {
        *flags = entry == nullptr ? 0 : entry->flags;
    }
    return entry == nullptr ? nullptr : PropValue::IfValid(Decode(*entry));
}

ULONG PropValueList::TagAt(std::int32_t index, ULONG* flags) const {
    const Entry* entry = EntryAt(index);
    if (flags != nullptr) {
        *flags = entry == nullptr ? 0 : entry->flags;
    }
    return entry == nullptr ? 0 : entry->tag;
}

// Hands out the entry without decoding it. Map nodes do not move, so the pointer survives changes
// to other identifiers but not replacement or removal of this one.
const PropValueList::Entry* PropValueList::RawEntry(ULONG tag) const {
    return Find(tag);
}

const PropValueList::Entry* PropValueList::RawEntryAt(std::int32_t index, ULONG* tag) const {
    const Entry* entry = EntryAt(index);
    if (tag != nullptr) {
        *tag = entry == nullptr ? 0 : entry->tag;
    }
    return entry;
}

// 0 means either no entry or an entry without flags; Contains tells the two apart.
ULONG PropValueList::GetFlags(ULONG tag) const {
    const Entry* entry = Find(tag);
    return entry == nullptr ? 0 : entry->flags;
}

// True for any stored type under the identifier, and for entries marked deleted; `storedTag` shows
// the type really held.
bool PropValueList::Contains(ULONG tag, ULONG* storedTag) const {
    const Entry* entry = Find(tag);
    if (storedTag != nullptr) {
        *storedTag = entry == nullptr ? 0 : entry->tag;
    }
    return entry != nullptr;
}

int PropValueList::Delete(ULONG tag, SPropValue* value, int mode) {
    Entry* entry = Find(tag);
    // The value must be taken before the entry is marked or removed. In marking mode the copy may
    // point into the entry's cache, so it is good only until the entry is purged or replaced.
    if (value != nullptr) {
        const SPropValue* current = entry == nullptr ? nullptr : Decode(*entry);
        if (entry == nullptr) {
            ErrorValue(value, tag, MAPI_E_NOT_FOUND);
        } else if (current == nullptr) {
            ErrorValue(value, tag, MAPI_E_CORRUPT_DATA);
        } else if (mode == kDeleteMark || IsHeldInline(PROP_TYPE(current->ulPropTag))) {
            *value = *current;
        } else {
            // Its data is freed with the entry below: a copy would point at freed memory.
            ErrorValue(value, current->ulPropTag, MAPI_E_NO_SUPPORT);
        }
    }
    if (entry == nullptr) {
        return 0;
    }
    if (mode == kDeleteMark) {
        // Assigned rather than or-ed: GetValue and CopyValueToStream test for equality, so a
        // leftover kPropChanged (0x9000 in all) would leave the value readable.
        entry->flags = kPropDeleted;
    } else {
        Remove(PROP_ID(tag));
    }
    return 0;
}

void PropValueList::PurgeDeleted() {
    // The identifiers are gathered first because Remove erases from the map, which would
    // invalidate the iterator of a loop still running over it.
    std::vector<ULONG> doomed;
    for (const auto& [id, entry] : entries_) {
        if ((entry.flags & kPropDeleted) != 0) {
            doomed.push_back(id);
        }
    }
    for (ULONG id : doomed) {
        Remove(id);
    }
}

// This wipes the deletion mark too, so a marked entry becomes readable again. Run PurgeDeleted
// first if the deletions are meant to last.
void PropValueList::ClearFlags() {
    for (auto& [id, entry] : entries_) {
        entry.flags = 0;
    }
}

// The array belongs to the caller, but strings and other outside data in its slots still belong to
// the list and last only while their entries are unchanged. Entries marked deleted are included.
HRESULT PropValueList::GetAll(SPropValue** values, ULONG* capacity) {
    *values = nullptr;
    const auto count = static_cast<ULONG>(Count());
    if (count == 0) {
        *capacity = 0;
        return S_OK;
    }
    // With 3 entries, a capacity of 0 becomes 3, while 10 stays 10 and leaves 7 zeroed slots for
    // the caller to fill.
    if (*capacity < count) {
        *capacity = count;
    }
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(std::size_t{*capacity} * sizeof(SPropValue), &block))) {
        return E_OUTOFMEMORY;
    }
    // The heap does not clear its blocks; callers pass every slot on as a value.
    std::memset(block, 0, std::size_t{*capacity} * sizeof(SPropValue));
    auto* slots = static_cast<SPropValue*>(block);
    for (ULONG k = 0; k < count; ++k) {
        // Never null here: `k` is below Count(), and the order has one slot per entry.
        auto* entry = const_cast<Entry*>(EntryAt(static_cast<std::int32_t>(k)));
        const SPropValue* decoded = PropValue::IfValid(Decode(*entry));
        if (decoded == nullptr) {
            ErrorValue(&slots[k], entry->tag, MAPI_E_CORRUPT_DATA);
        } else if (PROP_TYPE(decoded->ulPropTag) == PT_PLACEHOLDER) {
            // MAPI's answer for a value too large to return.
            ErrorValue(&slots[k], decoded->ulPropTag, MAPI_E_NOT_ENOUGH_MEMORY);
        } else {
            slots[k] = *decoded;
        }
    }
    *values = slots;
    return S_OK;
}

// An empty list still yields an allocated array, with a count of 0, unlike GetAll. Tags are given
// as stored, so a placeholder shows type PT_PLACEHOLDER and marked entries are listed.
HRESULT PropValueList::GetTags(SPropTagArray** tags) const {
    *tags = nullptr;
    const auto count = static_cast<ULONG>(Count());
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(CbNewSPropTagArray(count), &block))) {
        return E_FAIL;
    }
    auto* array = static_cast<SPropTagArray*>(block);
    array->cValues = count;
    for (ULONG k = 0; k < count; ++k) {
        std::memcpy(&array->aulPropTag[k], order_.At(static_cast<std::int32_t>(k)), sizeof(ULONG));
    }
    *tags = array;
    return S_OK;
}

std::int32_t PropValueList::Count() const {
    return static_cast<std::int32_t>(entries_.size());
}

HRESULT PropValueList::CopyValueToStream(ULONG tag, IStream* stream) {
    return CatchAndMap("PropValueList::CopyValueToStream", [&]() -> HRESULT {
        Entry* entry = Find(tag);
        const SPropValue* stored =
            entry == nullptr || entry->flags == kPropDeleted ? nullptr : Decode(*entry);
        if (stored == nullptr || !PropValue::IsValid(stored)) {
            return MAPI_E_NOT_FOUND;
        }
        const ULONG storedType = PROP_TYPE(stored->ulPropTag);
        const ULONG requestedType = PROP_TYPE(tag);
        const bool toNarrow = storedType == PT_UNICODE && requestedType == PT_STRING8;
        // The type test comes before the test for streamable types: a number asked for under its
        // own tag gives MAPI_E_NO_SUPPORT, under another type MAPI_E_NOT_FOUND. A placeholder
        // asked for as PT_BINARY is therefore not found.
        if (storedType != requestedType && !toNarrow) {
            return MAPI_E_NOT_FOUND;
        }
        if (storedType != PT_STRING8 && storedType != PT_UNICODE && storedType != PT_BINARY) {
            return MAPI_E_NO_SUPPORT;
        }
        std::string narrow;
        ULONG size = 0;
        const void* data = nullptr;
        if (toNarrow) {
            if (!Narrow(stored->Value.lpszW, &narrow)) {
                return E_FAIL;
            }
            // The terminator is counted and written: "abc" puts 4 bytes into the stream when
            // narrow and 8 when Unicode.
            size = static_cast<ULONG>(narrow.size());
            data = narrow.data();
        } else if (PropValue::DataSpan(stored, &size, &data) != S_OK) {
            return E_FAIL;
        }
        ULARGE_INTEGER newSize{};
        newSize.QuadPart = size;
        ULONG written = 0;
        LARGE_INTEGER start{};
        // An empty binary may have no data pointer, so Write is skipped for size 0 and `written`
        // stays 0, which still matches. A short write counts as failure. The final seek lets the
        // caller read from the beginning.
        if (FAILED(stream->SetSize(newSize)) || (size != 0 && FAILED(stream->Write(data, size, &written))) ||
            written != size || FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
            return E_FAIL;
        }
        return S_OK;
    });
}

int PropValueList::CopyTo(PropValueList* target) const {
    if (target == nullptr) {
        return 1;
    }
    // Clearing the target would destroy the source when both are the same list.
    if (target == this) {
        return 0;
    }
    target->entries_.clear();
    target->order_.Clear();
    for (std::int32_t k = 0; k < order_.Count(); ++k) {
        const Entry* entry = EntryAt(k);
        // Bytes that carry their own tag are stored again the same way.
        target->SetSerialized(entry->withTag ? 0 : entry->tag, entry->bytes.data(),
                              static_cast<ULONG>(entry->bytes.size()), nullptr);
    }
    return 0;
}

}  // namespace sorvan
