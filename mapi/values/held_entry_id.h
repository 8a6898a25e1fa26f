// An entry identifier kept by a holder: inline up to 64 bytes (the common case: the store's own
// identifiers are 36 bytes), out of line beyond. Identifiers of other stores have no fixed
// length, so a longer one is held whole rather than cut or copied past the inline room.
#pragma once

#include <cstddef>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class HeldEntryId {
public:
    HeldEntryId() = default;
    HeldEntryId(const HeldEntryId&) = delete;
    HeldEntryId& operator=(const HeldEntryId&) = delete;
    ~HeldEntryId() { Clear(); }

    // S_OK, or E_OUTOFMEMORY with the identifier empty. `bytes` may lie inside this identifier.
    [[nodiscard]] HRESULT Assign(ULONG size, const void* bytes);
    [[nodiscard]] HRESULT Assign(const HeldEntryId& other) { return Assign(other.size_, other.Data()); }
    void Clear();

    ULONG Size() const { return size_; }
    const BYTE* Data() const { return size_ == 0 ? nullptr : (heap_ != nullptr ? heap_ : inline_); }
    LPENTRYID EntryId() const { return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(Data())); }
    bool Equals(ULONG size, const void* bytes) const;

    static constexpr ULONG kInlineSize = 64;

private:
    ULONG size_ = 0;
    BYTE* heap_ = nullptr;
    BYTE inline_[kInlineSize] = {};
};

// Reads an entry-identifier property (PR_ENTRYID, PR_PARENT_ENTRYID...) of `object` into `held`;
// on failure `held` is empty.
[[nodiscard]] HRESULT ReadHeldEntryId(LPMAPIPROP object, ULONG tag, HeldEntryId* held);

}  // namespace sorvan
