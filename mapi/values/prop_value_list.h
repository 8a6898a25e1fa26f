// The property collection of one store object: values keyed by property identifier, each kept
// in its serialised form (the server's value format), decoded on first read and cached, with a
// flags word per entry and the order in which the values were stored.
//
// Not thread-safe: the owning object calls it under its own lock. Decoded values handed out
// stay valid only while their entry is unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "mapi/values/prop_value.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// Entry flags: changed since it was loaded, and deleted but not yet purged (Delete in marking
// mode writes exactly kPropDeleted).
inline constexpr ULONG kPropChanged = 0x8000;
inline constexpr ULONG kPropDeleted = 0x1000;

// Modes of PropValueList::Delete.
inline constexpr int kDeleteMark = 1;
inline constexpr int kDeleteRemove = 0;

class PropValueList {
public:
    // One stored value as the senders of the serialised form see it.
    struct Entry {
        ULONG tag;                // as stored; with a tag inside the bytes, that tag
        std::vector<BYTE> bytes;  // the serialised form
        ULONG flags;
        bool withTag;                        // the bytes begin with the 4-byte tag
        std::unique_ptr<PropValue> decoded;  // cache, made on first read
    };

    PropValueList();
    ~PropValueList();
    PropValueList(const PropValueList&) = delete;
    PropValueList& operator=(const PropValueList&) = delete;

    // Stores a valid value that is not PT_ERROR under its identifier, replacing any value held
    // there (whatever its type) and moving it to the end of the order. 0 when stored; 1 when
    // not (null, invalid or PT_ERROR value), and then the list is unchanged.
    int Set(const SPropValue* value, ULONG flags);
    // Decodes server bytes (no tag inside) with the tag's type and stores the value. A PT_ERROR
    // tag stores nothing and gives 0; bytes that do not decode to a storable value give 1.
    int SetFromBytes(ULONG tag, const void* bytes, ULONG size, ULONG flags);
    // Stores bytes as they are, unchecked until read. Tag 0: the tag is the first 4 bytes (at
    // least 4 needed) and stays part of the bytes. Refuses PT_ERROR. `flags` null: 0. Returns the
    // number of entries, or -1.
    int SetSerialized(ULONG tag, const void* bytes, ULONG size, const ULONG* flags);
    // Stores a placeholder under the tag's identifier: type PT_PLACEHOLDER, its value holding
    // the tag's real type, the kind and the number.
    int SetPlaceholder(ULONG tag, ULONG number, ULONG kind, ULONG flags);

    // 0 with *value the decoded value (null when it is not valid); -1 when no entry has the
    // identifier or its bytes do not decode.
    int Lookup(ULONG tag, const SPropValue** value);

    // The value for a caller (see the .cpp for the rules). `*allocated` says on entry whether a
    // conversion may allocate without a parent and on return whether the value is in MAPI
    // memory of its own (a new block when `parent` is null, else chained to it). On failure the
    // value is an error value under the tag's identifier carrying the result.
    [[nodiscard]] HRESULT GetValue(ULONG tag, SPropValue* value, bool matchType, void* parent,
                                   int* allocated);

    // The decoded value (or null) and the entry's flags (0 when absent).
    const SPropValue* GetEntry(ULONG tag, ULONG* flags);
    // By position in the order; null / 0 out of range.
    const SPropValue* GetAt(std::int32_t index, ULONG* flags);
    ULONG TagAt(std::int32_t index, ULONG* flags) const;
    const Entry* RawEntry(ULONG tag) const;
    const Entry* RawEntryAt(std::int32_t index, ULONG* tag) const;

    ULONG GetFlags(ULONG tag) const;
    bool Contains(ULONG tag, ULONG* storedTag) const;

    // Copies the current value out when `value` is given, then marks (kDeleteMark) or removes
    // the entry. A removed entry's data goes with it, so in removal mode only a value held inline
    // (a number, boolean or time) is copied out; any other comes out as an error value carrying
    // MAPI_E_NO_SUPPORT. No entry: the error value carries MAPI_E_NOT_FOUND. Returns 0.
    int Delete(ULONG tag, SPropValue* value, int mode);
    // Removes every entry marked deleted.
    void PurgeDeleted();
    void ClearFlags();

    // Every entry's value in order in an array of the private heap of at least *capacity slots
    // (0: the number of entries; never fewer); slots past the entries are zero. A placeholder
    // comes out as an error value carrying MAPI_E_NOT_ENOUGH_MEMORY, an entry whose bytes do not
    // decode to a valid value as one carrying MAPI_E_CORRUPT_DATA. No entries: null and 0.
    // S_OK, or E_OUTOFMEMORY with null when the heap cannot supply the array.
    [[nodiscard]] HRESULT GetAll(SPropValue** values, ULONG* capacity);
    // The tags in order, in the private heap; E_FAIL when it cannot supply them.
    [[nodiscard]] HRESULT GetTags(SPropTagArray** tags) const;
    // Entries, marked ones included.
    std::int32_t Count() const;

    // Writes a string or binary value into the stream (size set first, then the data, then back
    // to the start). A Unicode value asked for under the narrow tag is written narrow (code page
    // 20127). MAPI_E_NOT_FOUND when absent, marked deleted or of another type; MAPI_E_NO_SUPPORT
    // for other types; E_FAIL when the stream refuses.
    [[nodiscard]] HRESULT CopyValueToStream(ULONG tag, IStream* stream);

    // Clears `target` and copies every entry's bytes into it in order, without flags. 1 when
    // `target` is null, else 0.
    int CopyTo(PropValueList* target) const;

private:
    Entry* Find(ULONG tag);
    const Entry* Find(ULONG tag) const;
    // The decoded value of an entry (made on first use), or null when the bytes do not decode.
    const SPropValue* Decode(Entry& entry);
    void Remove(ULONG id);
    void Insert(Entry entry);
    const Entry* EntryAt(std::int32_t index) const;

    std::map<ULONG, Entry> entries_;  // by property identifier
    BTreeArray order_;                // tags, 8-byte elements
};

}  // namespace sorvan
