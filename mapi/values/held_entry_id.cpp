/*
 * Holds an entry identifier inline or in a malloc block, and fills one from a MAPI property.
 * `heap_` is null while the identifier is inline or empty, which is how the reader finds the
 * bytes.
 */
#include "mapi/values/held_entry_id.h"

#include <cstdlib>
#include <cstring>

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {

HRESULT HeldEntryId::Assign(ULONG size, const void* bytes) {
    if (size == 0 || bytes == nullptr) {
        Clear();
        return S_OK;
    }
    BYTE* heap = nullptr;
    if (size > kInlineSize) {
        heap = static_cast<BYTE*>(std::malloc(size));
        if (heap == nullptr) {
            Clear();
            return E_OUTOFMEMORY;
        }
        std::memcpy(heap, bytes, size);
    } else {
        // memmove, since the source may overlap the inline buffer.
        std::memmove(inline_, bytes, size);
    }
    // Freed only after the copy, because `bytes` may point into the old block.
    std::free(heap_);
    heap_ = heap;
    size_ = size;
    return S_OK;
}

void HeldEntryId::Clear() {
    std::free(heap_);
    heap_ = nullptr;
    size_ = 0;
}

bool HeldEntryId::Equals(ULONG size, const void* bytes) const {
    return size == size_ && (size == 0 || (bytes != nullptr && std::memcmp(Data(), bytes, size) == 0));
}

[[nodiscard]] HRESULT ReadHeldEntryId(LPMAPIPROP object, ULONG tag, HeldEntryId* held) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    if (SUCCEEDED(hr) && PROP_TYPE(value->ulPropTag) != PT_BINARY) {
        hr = MAPI_E_INVALID_ENTRYID;
    }
    if (SUCCEEDED(hr)) {
        hr = held->Assign(value->Value.bin.cb, value->Value.bin.lpb);
    }
    // Assign has made its own copy, so the property can go on success and failure alike.
    MAPIFreeBufferAndNull(&value);
    if (FAILED(hr)) {
        held->Clear();
    }
    return hr;
}

}  // namespace sorvan
