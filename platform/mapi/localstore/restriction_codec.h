// The stored form of restrictions and sort orders (a search folder's criteria, a folder's saved
// contents sort), README.md "Search folders" gives the bytes. Decoding takes hostile input: every
// count and length is checked against what is left before anything is allocated, and the tree's
// depth is bounded.
#pragma once

#include <span>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace mapi::localstore {

// Appends the restriction's bytes (null: nothing is appended, the empty form is "no
// restriction"). MAPI_E_INVALID_PARAMETER for a null pointer where a node or value is due,
// MAPI_E_TOO_COMPLEX for an unknown node type or a tree deeper than kMaxRestrictionDepth,
// MAPI_E_INVALID_TYPE for a value the store cannot keep. `out` is left as it was on failure.
[[nodiscard]] HRESULT EncodeRestriction(const SRestriction* restriction, std::vector<BYTE>& out);

// The restriction of `bytes` in MAPI memory chained to `parent` (null: a new root block the caller
// frees with MAPIFreeBuffer). Empty bytes give null. MAPI_E_CORRUPT_DATA for bytes that are not a
// whole restriction; `*restriction` is null then (a block made is freed, or left to `parent`).
[[nodiscard]] HRESULT DecodeRestriction(std::span<const BYTE> bytes, LPVOID parent, LPSRestriction* restriction);

[[nodiscard]] HRESULT EncodeSortOrder(const SSortOrderSet* order, std::vector<BYTE>& out);
// As DecodeRestriction, for a sort order set (never null on success).
[[nodiscard]] HRESULT DecodeSortOrder(std::span<const BYTE> bytes, LPVOID parent, LPSSortOrderSet* order);

inline constexpr int kMaxRestrictionDepth = 256;

}  // namespace mapi::localstore
