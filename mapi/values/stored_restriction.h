// A restriction stored as an array of binaries (PR_SEARCH_FOLDER_RESTRICTION and any stored
// SBinaryArray): the tree depth-first, one 16-byte node record per node (type, x, y, z as 32-bit
// little-endian fields), each property value as a value entry (8 zero bytes, then the value's
// flat record), an absent sub-restriction as a node of type 0xFFFFFFFF.
//
//   RES_AND, RES_OR            x = number of sub-restrictions, which follow
//   RES_NOT, type 9            x = the reserved word or count; the one sub-restriction follows
//   RES_CONTENT, RES_PROPERTY  x = fuzzy level or operator, y = tag; one value entry follows
//   RES_COMPAREPROPS, RES_BITMASK, RES_SIZE, RES_EXIST
//                              x, y, z = the structure's three 32-bit fields
//   RES_COMMENT                x = number of values; x value entries, then the sub-restriction
#pragma once

#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// At most this many elements make one stored restriction, which also bounds its depth.
inline constexpr ULONG kStoredRestrictionElementLimit = 1024;
inline constexpr ULONG kStoredNodeSize = 16;
inline constexpr ULONG kAbsentRestriction = 0xFFFFFFFF;

// Rebuilds the restriction stored in `array` in MAPI memory: chained to `parent`, or in a new
// block (the root, which *out then points to) when `parent` is null. Elements after the root node
// are ignored. MAPI_E_TOO_COMPLEX for every malformed array (more than
// kStoredRestrictionElementLimit elements, a node record of another size, a count running past
// the array, a value entry whose size does not match its record or whose data does not fit it, a
// value of a type without a flat form, an unknown node type); the allocator's error when memory
// runs out. On failure *out is untouched and, without a parent, nothing stays allocated.
[[nodiscard]] HRESULT RestrictionFromPropArray(const SBinaryArray* array, SRestriction** out, void* parent);

}  // namespace sorvan
