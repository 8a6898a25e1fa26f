// Holders of MAPI buffers: one buffer with its size (an entry identifier, say), and a growing
// list of binaries in the shape of MAPI's ENTRYLIST whose data it may own.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MapiBufferPtr {
public:
    MapiBufferPtr() = default;
    MapiBufferPtr(const MapiBufferPtr&) = delete;
    MapiBufferPtr& operator=(const MapiBufferPtr&) = delete;
    ~MapiBufferPtr() { Reset(); }

    // Frees the buffer; the size becomes 0.
    void Reset();
    void Free() { Reset(); }
    // Replaces the buffer with a new one of `size` bytes holding a copy of `bytes` (zeroes when
    // `bytes` is null). The allocation's result; on failure the holder is empty.
    [[nodiscard]] HRESULT Allocate(ULONG size, const void* bytes);
    // Takes over a MAPI buffer (a root block) of `size` bytes.
    void Attach(ULONG size, void* buffer);

    // Whether the store says the held identifier and the given one name the same object; false
    // when the store is null or the call fails.
    bool EqualsInStore(ULONG size, const void* bytes, LPMDB store) const;
    // HashEntryId of the held identifier; 0 when none is held.
    std::uint32_t HashEntryId() const;

    ULONG Size() const { return size_; }
    BYTE* Data() const { return buffer_; }
    LPENTRYID EntryId() const { return reinterpret_cast<LPENTRYID>(buffer_); }

private:
    ULONG size_ = 0;
    BYTE* buffer_ = nullptr;
};

// IMsgStore::CompareEntryIDs of two identifiers; false when the store is null or the call fails.
bool CompareEntryIdsInStore(const SBinary& first, const SBinary& second, LPMDB store);
// Frees the data with MAPIFreeBufferAndNull and zeroes both fields.
void FreeSBinary(SBinary* binary);

// Modes of MapiBinaryArray::Add and CopyFrom.
inline constexpr int kBinaryByReference = 0;  // the caller keeps the data
inline constexpr int kBinaryOwned = 1;        // the data is a MAPI buffer the array now owns
inline constexpr int kBinaryCopied = 2;       // the data is copied into a MAPI buffer the array owns

class MapiBinaryArray {
public:
    MapiBinaryArray() = default;
    MapiBinaryArray(const MapiBinaryArray&) = delete;
    MapiBinaryArray& operator=(const MapiBinaryArray&) = delete;
    ~MapiBinaryArray() { Clear(); }

    // Appends (size, data). The arrays grow 16 entries at a time. On failure nothing is added
    // (and in mode kBinaryCopied nothing is kept of the copy).
    [[nodiscard]] HRESULT Add(ULONG size, BYTE* data, int mode);
    // Clears, then takes every entry of `source` (null: none).
    [[nodiscard]] HRESULT CopyFrom(const SBinaryArray* source, int mode);
    // Frees the owned data and both arrays.
    void Clear();

    // The list as MAPI takes it (an ENTRYLIST).
    LPENTRYLIST List() { return &list_; }
    ULONG Count() const { return list_.cValues; }
    ULONG OwnedCount() const { return owned_.cValues; }
    const SBinary& operator[](ULONG index) const { return list_.lpbin[index]; }

    static constexpr ULONG kGrowth = 16;

private:
    SBinaryArray list_{0, nullptr};
    SBinaryArray owned_{0, nullptr};
};

}  // namespace sorvan
