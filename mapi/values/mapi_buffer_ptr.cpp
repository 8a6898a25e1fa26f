/*
 * Manages MAPI memory for single buffers and for growing lists of binaries. MapiBufferPtr frees
 * what it holds before it takes something new, so a failed allocation leaves it empty.
 * MapiBinaryArray keeps two arrays: the list that is handed to MAPI, and a second one naming the
 * entries whose data it must free. Reserve grows either of them and has to run before an entry is
 * written, because the capacity is not stored but follows from the count.
 */
#include "mapi/values/mapi_buffer_ptr.h"

#include <cstring>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

// Makes room for one more entry: a new array of count + kGrowth entries when the count is a
// multiple of kGrowth (and so the array is full).
[[nodiscard]] HRESULT Reserve(SBinaryArray* array) {
    // Counts 1 to 15 still have room from the allocation made at 0; at 16 a new array of 32
    // entries is made. At count 0 an array may be left from an Add that failed later on, and it is
    // replaced.
    if (array->cValues % MapiBinaryArray::kGrowth != 0) {
        return S_OK;
    }
    void* grown = nullptr;
    const HRESULT hr =
        PrivMAPIAllocate((array->cValues + MapiBinaryArray::kGrowth) * sizeof(SBinary), &grown, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    // At count 0 there may be no old array, and memcpy must not be given a null source.
    if (array->cValues != 0) {
        std::memcpy(grown, array->lpbin, array->cValues * sizeof(SBinary));
    }
    // The old array goes only after its entries were copied; on the failure path above it is still
    // in use.
    MAPIFreeBufferAndNull(&array->lpbin);
    array->lpbin = static_cast<SBinary*>(grown);
    return S_OK;
}

}  // namespace

void MapiBufferPtr::Reset() {
    MAPIFreeBufferAndNull(&buffer_);
    buffer_ = nullptr;
    size_ = 0;
}

HRESULT MapiBufferPtr::Allocate(ULONG size, const void* bytes) {
    // The old buffer is freed first, so `bytes` must not point into it.
    Reset();
    void* block = nullptr;
    const HRESULT hr = PrivMAPIAllocate(size, &block, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    if (bytes != nullptr && size != 0) {
        std::memcpy(block, bytes, size);
    }
    buffer_ = static_cast<BYTE*>(block);
    size_ = size;
    return S_OK;
}

void MapiBufferPtr::Attach(ULONG size, void* buffer) {
    Reset();
    buffer_ = static_cast<BYTE*>(buffer);
    // A null buffer gets size 0 whatever the caller said, so that Size and Data agree.
    size_ = buffer == nullptr ? 0 : size;
}

bool MapiBufferPtr::EqualsInStore(ULONG size, const void* bytes, LPMDB store) const {
    const SBinary held{size_, buffer_};
    const SBinary other{size, static_cast<LPBYTE>(const_cast<void*>(bytes))};
    return CompareEntryIdsInStore(held, other, store);
}

std::uint32_t MapiBufferPtr::HashEntryId() const {
    // The namespace is spelled out because the member of the same name hides the free function
    // here.
    return buffer_ == nullptr ? 0 : sorvan::HashEntryId(size_, buffer_);
}

bool CompareEntryIdsInStore(const SBinary& first, const SBinary& second, LPMDB store) {
    if (store == nullptr) {
        return false;
    }
    ULONG same = 0;
    const HRESULT hr = store->CompareEntryIDs(first.cb, reinterpret_cast<LPENTRYID>(first.lpb), second.cb,
                                              reinterpret_cast<LPENTRYID>(second.lpb), 0, &same);
    // `same` counts only when the call succeeded.
    return SUCCEEDED(hr) && same != 0;
}

void FreeSBinary(SBinary* binary) {
    MAPIFreeBufferAndNull(&binary->lpb);
    binary->lpb = nullptr;
    binary->cb = 0;
}

HRESULT MapiBinaryArray::Add(ULONG size, BYTE* data, int mode) {
    const bool owned = mode == kBinaryOwned || mode == kBinaryCopied;
    HRESULT hr = Reserve(&list_);
    // All allocations come before the first entry is written. A failure therefore leaves both
    // counts as they were, and in mode kBinaryOwned the data still belongs to the caller.
    if (SUCCEEDED(hr) && owned) {
        hr = Reserve(&owned_);
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (mode == kBinaryCopied) {
        void* copy = nullptr;
        hr = PrivMAPIAllocate(size, &copy, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        if (size != 0 && data != nullptr) {
            std::memcpy(copy, data, size);
        }
        data = static_cast<BYTE*>(copy);
    }
    list_.lpbin[list_.cValues++] = {size, data};
    if (owned) {
        // The same pointer now stands in both arrays; this second entry is what makes Clear free
        // it.
        owned_.lpbin[owned_.cValues++] = {size, data};
    }
    return S_OK;
}

HRESULT MapiBinaryArray::CopyFrom(const SBinaryArray* source, int mode) {
    // Clearing comes first, so `source` must not be this array's own list.
    Clear();
    if (source == nullptr || source->cValues == 0) {
        return S_OK;
    }
    for (ULONG k = 0; k < source->cValues; ++k) {
        const HRESULT hr = Add(source->lpbin[k].cb, source->lpbin[k].lpb, mode);
        if (FAILED(hr)) {
            Clear();
            return hr;
        }
    }
    return S_OK;
}

void MapiBinaryArray::Clear() {
    for (ULONG k = 0; k < owned_.cValues; ++k) {
        // Data is freed through owned_ alone: the list holds the same pointers again, beside those
        // that belong to the caller.
        MAPIFreeBufferAndNull(&owned_.lpbin[k].lpb);
    }
    MAPIFreeBufferAndNull(&owned_.lpbin);
    MAPIFreeBufferAndNull(&list_.lpbin);
    owned_ = {0, nullptr};
    list_ = {0, nullptr};
}

}  // namespace sorvan
