// Deep copies of MAPI structures (property values and arrays, restrictions, entry lists) into
// MAPI memory, with transformers that may rewrite parts of a tree on the way (named-property
// identifiers, entry identifiers inside binaries, restriction nodes), and three small functions
// over property tag arrays.
//
// Memory: with a parent every allocation is chained to it, and what was copied before a failure
// stays chained to it; without one the top-level structure is a new block, everything else is
// chained to that block, one MAPIFreeBuffer releases the copy, and on failure nothing is left.
// Every function returns an HRESULT, allocation failures included (the allocation's result);
// none throws.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Restrictions nest at most this deep; a deeper one is refused with MAPI_E_TOO_COMPLEX rather
// than copied by a recursion without bound.
inline constexpr ULONG kRestrictionDepthLimit = 1024;

// Rewrites property values during a copy. The base rewrites nothing. A "needs" answer of true
// must be followed by a transform that fails (its error ends the copy) or gives a value
// allocated with the parent it is given; a null value with success ends it with
// MAPI_E_TOO_COMPLEX. The transform's value replaces the element or value in the copy.
class PropertyTransformer {
public:
    virtual ~PropertyTransformer() = default;
    virtual bool NeedsTagTransform(ULONG tag);
    virtual bool NeedsValueTransform(const SPropValue* value);
    // Base: *out null, MAPI_E_TOO_COMPLEX.
    [[nodiscard]] virtual HRESULT TransformProp(const SPropValue* value, SPropValue** out, void* parent);
};

// Rewrites restriction nodes during a copy, and their property values as above.
class RestrictionTransformer : public PropertyTransformer {
public:
    virtual bool NeedsRestrictionTransform(const SRestriction* restriction);
    // Base: *out null, MAPI_E_TOO_COMPLEX.
    [[nodiscard]] virtual HRESULT TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                                       void* parent);
};

// Rewrites entry identifiers during a copy of an entry list.
class EntryIdTransformer {
public:
    virtual ~EntryIdTransformer() = default;
    virtual bool IsTransformableEntryId(ULONG size, const BYTE* bytes);
    // Base: 0, null, MAPI_E_TOO_COMPLEX.
    [[nodiscard]] virtual HRESULT TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize,
                                                   BYTE** outBytes, void* parent);
};

// Fills `destination` with a deep copy of `source`, every allocation chained to `parent` (which
// is required). Elements of multi-valued types are offered to the transformer one by one as
// single values. MAPI_E_TOO_COMPLEX for types that cannot be copied (the multi-value instance
// flag among them). A null transformer transforms nothing.
[[nodiscard]] HRESULT CopyPropValueData(const SPropValue* source, SPropValue* destination,
                                        PropertyTransformer* transformer, void* parent);
// One new value: the transformer's, or a copy. A null source gives null and S_OK.
[[nodiscard]] HRESULT CopyPropValueTransformed(const SPropValue* source, SPropValue** out,
                                               PropertyTransformer* transformer, void* parent);
// A new array of `count` values (an empty array for 0 values; null for a null source).
[[nodiscard]] HRESULT CopyPropArrayTransformed(const SPropValue* source, ULONG count, SPropValue** out,
                                               PropertyTransformer* transformer, void* parent);
[[nodiscard]] HRESULT CopyPropArray(const SPropValue* source, ULONG count, SPropValue** out, void* parent);
// A copy of the restriction tree. MAPI_E_TOO_COMPLEX for a node type above RES_COMMENT and for a
// tree deeper than kRestrictionDepthLimit.
[[nodiscard]] HRESULT CopyRestrictionTransformed(const SRestriction* source, SRestriction** out,
                                                 RestrictionTransformer* transformer, void* parent);
// A copy of the list; its array is null for an empty list.
[[nodiscard]] HRESULT CopyEntryListTransformed(const ENTRYLIST* source, ENTRYLIST** out,
                                               EntryIdTransformer* transformer, void* parent);

// Removes the tag at `index`; 1 when removed, 0 for an index at or past the count.
int PropTagArrayRemoveAt(SPropTagArray* tags, ULONG index);
// The index of the first tag with the identifier of `tag`, whatever its type; -1 when none.
int PropTagArrayFind(const SPropTagArray* tags, ULONG tag);
// Removes every tag with the identifier of `tag`; 1 when at least one was removed.
int PropTagArrayRemoveId(SPropTagArray* tags, ULONG tag);

}  // namespace sorvan
