/*
 * Makes deep copies of MAPI property values, restrictions and entry lists, letting a transformer
 * replace chosen parts on the way. Each copier asks the transformer first and duplicates the data
 * itself when the answer is no; a null transformer is replaced by a shared base one that always
 * says no. Nested data is allocated against a parent block, so a whole copy is tied to one owner.
 * The public copiers that build a new result collect their blocks in a MapiBlockChain, and release
 * it and set the output only once everything has succeeded. Restrictions are walked recursively
 * with a depth limit, and their property values go through the same value copiers.
 */
#include "mapi/values/prop_copy.h"

#include <cstring>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/values_internal.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

PropertyTransformer g_baseProperties;
RestrictionTransformer g_baseRestrictions;
EntryIdTransformer g_baseEntryIds;

// A copy of `size` bytes chained to `parent`; a null pointer for 0 bytes.
[[nodiscard]] HRESULT CopyBytes(const void* data, std::size_t size, void* parent, void** out) {
    *out = nullptr;
    if (size == 0) {
        return S_OK;
    }
    // The allocator takes a 32-bit size. Without this check 0x100000001 bytes would be cut to 1,
    // and the copy below would run past the block.
    if (size > 0xFFFFFFFF) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const HRESULT hr = PrivMAPIAllocate(static_cast<ULONG>(size), out, parent);
    if (SUCCEEDED(hr)) {
        std::memcpy(*out, data, size);
    }
    return hr;
}

// An array of `count` elements of `size` bytes chained to `parent`, holding a copy of `data`.
[[nodiscard]] HRESULT CopyArray(const void* data, ULONG count, std::size_t size, void* parent, void** out) {
    // Multiplied as size_t, so that with 64-bit sizes 0x20000000 elements of 8 bytes give
    // 0x100000000 and are refused rather than wrapping to 0.
    const std::size_t bytes = std::size_t{count} * size;
    if (bytes > 0xFFFFFFFF) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    HRESULT hr = PrivMAPIAllocate(static_cast<ULONG>(bytes), out, parent);
    // With no elements `data` may be null, and memcpy must not be given a null pointer.
    if (SUCCEEDED(hr) && bytes != 0) {
        std::memcpy(*out, data, bytes);
    }
    return hr;
}

// The transformer's value for `value`, which must not be null.
[[nodiscard]] HRESULT Transform(PropertyTransformer* transformer, const SPropValue* value, void* parent,
                                SPropValue** out) {
    *out = nullptr;
    const HRESULT hr = transformer->TransformProp(value, out, parent);
    if (FAILED(hr)) {
        return hr;
    }
    // A transformer that reports success without giving a value is treated as a failure, so
    // callers can dereference the result after S_OK.
    return *out == nullptr ? MAPI_E_TOO_COMPLEX : S_OK;
}

// For multi-value types whose elements lie in the array itself. The whole array is copied first,
// and then the elements the transformer wants are overwritten in place. The destination must
// already hold the source's value, because only the array pointer is replaced here and the count
// is left as it is.
[[nodiscard]] HRESULT CopyInlineElements(const SPropValue* source, SPropValue* destination,
                                         PropertyTransformer* transformer, void* parent) {
    const ULONG type = PROP_TYPE(source->ulPropTag);
    const std::size_t size = MultiValueElementSize(type);
    // The multi-value members of the union share one layout, a count followed by a pointer, so
    // `MVl` serves for each of these types.
    const ULONG count = source->Value.MVl.cValues;
    if (source->Value.MVl.lpl == nullptr && count != 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* array = nullptr;
    HRESULT hr = CopyArray(source->Value.MVl.lpl, count, size, parent, &array);
    if (FAILED(hr)) {
        return hr;
    }
    destination->Value.MVl.lpl = static_cast<LONG*>(array);
    auto* elements = static_cast<BYTE*>(array);
    for (ULONG k = 0; k < count; ++k) {
        BYTE* element = elements + k * size;
        SPropValue single{};
        // The transformer sees each element as a single value: PT_MV_LONG becomes PT_LONG under
        // the same identifier.
        single.ulPropTag = source->ulPropTag & ~MV_FLAG;
        // A single PT_CLSID value is a pointer to a GUID, while the array holds the GUIDs
        // themselves. So the element is passed by address instead of being copied into the union.
        if (type == PT_MV_CLSID) {
            single.Value.lpguid = reinterpret_cast<LPGUID>(element);
        } else {
            std::memcpy(&single.Value, element, size);
        }
        if (!transformer->NeedsValueTransform(&single)) {
            continue;
        }
        SPropValue* transformed = nullptr;
        hr = Transform(transformer, &single, parent, &transformed);
        if (FAILED(hr)) {
            return hr;
        }
        if (type == PT_MV_CLSID) {
            if (transformed->Value.lpguid == nullptr) {
                return MAPI_E_TOO_COMPLEX;
            }
            // The GUID is copied out of the transformer's block, since the array stores GUIDs and
            // not pointers to them.
            std::memcpy(element, transformed->Value.lpguid, size);
        } else {
            // Only the element's own width is taken from the union, 2 bytes for PT_MV_I2 for
            // example, so the neighbouring elements stay intact.
            std::memcpy(element, &transformed->Value, size);
        }
        // The transformed value is chained to the parent and goes with it.
    }
    return S_OK;
}

// The array holds pointers here, so each string gets a block of its own. As with the inline
// elements, the count must already be in the destination. `lppszA` stands for the wide array too,
// since both are arrays of pointers.
[[nodiscard]] HRESULT CopyStringElements(const SPropValue* source, SPropValue* destination,
                                         PropertyTransformer* transformer, void* parent) {
    const ULONG type = PROP_TYPE(source->ulPropTag);
    const ULONG count = source->Value.MVszA.cValues;
    if (source->Value.MVszA.lppszA == nullptr && count != 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* array = nullptr;
    HRESULT hr = PrivMAPIAllocate(count * static_cast<ULONG>(sizeof(void*)), &array, parent);
    if (FAILED(hr)) {
        return hr;
    }
    auto** elements = static_cast<void**>(array);
    destination->Value.MVszA.lppszA = reinterpret_cast<LPSTR*>(elements);
    for (ULONG k = 0; k < count; ++k) {
        void* text = source->Value.MVszA.lppszA[k];
        if (text == nullptr) {
            continue;
        }
        SPropValue single{};
        single.ulPropTag = source->ulPropTag & ~MV_FLAG;
        single.Value.lpszA = static_cast<LPSTR>(text);
        if (transformer->NeedsValueTransform(&single)) {
            SPropValue* transformed = nullptr;
            hr = Transform(transformer, &single, parent, &transformed);
            if (FAILED(hr)) {
                return hr;
            }
            // The pointer is taken over without another copy. The transformer was given the same
            // parent to allocate from, so the string belongs with the rest of the result.
            elements[k] = transformed->Value.lpszA;
            continue;
        }
        // The terminator is included: "abc" takes 4 bytes as PT_MV_STRING8 and 8 as PT_MV_UNICODE.
        const std::size_t bytes = type == PT_MV_STRING8
                                      ? std::strlen(static_cast<const char*>(text)) + 1
                                      : (WideLength(static_cast<const WCHAR*>(text)) + 1) * 2;
        hr = CopyBytes(text, bytes, parent, &elements[k]);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Each element is a size and a pointer, so both the array and the bytes behind every element are
// duplicated. The count must already be in the destination.
[[nodiscard]] HRESULT CopyBinaryElements(const SPropValue* source, SPropValue* destination,
                                         PropertyTransformer* transformer, void* parent) {
    const ULONG count = source->Value.MVbin.cValues;
    if (source->Value.MVbin.lpbin == nullptr && count != 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* array = nullptr;
    HRESULT hr = PrivMAPIAllocate(count * static_cast<ULONG>(sizeof(SBinary)), &array, parent);
    if (FAILED(hr)) {
        return hr;
    }
    auto* elements = static_cast<SBinary*>(array);
    destination->Value.MVbin.lpbin = elements;
    for (ULONG k = 0; k < count; ++k) {
        const SBinary& element = source->Value.MVbin.lpbin[k];
        SPropValue single{};
        single.ulPropTag = source->ulPropTag & ~MV_FLAG;
        single.Value.bin = element;
        // The transformer is asked before the element is checked, so it can be handed a null
        // pointer with a non-zero size.
        if (transformer->NeedsValueTransform(&single)) {
            SPropValue* transformed = nullptr;
            hr = Transform(transformer, &single, parent, &transformed);
            if (FAILED(hr)) {
                return hr;
            }
            elements[k] = transformed->Value.bin;
            continue;
        }
        if (element.lpb == nullptr && element.cb != 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
        void* data = nullptr;
        hr = CopyBytes(element.lpb, element.cb, parent, &data);
        if (FAILED(hr)) {
            return hr;
        }
        // An element of 0 bytes ends up with a null pointer, even when the source pointer was not
        // null.
        elements[k] = {element.cb, static_cast<LPBYTE>(data)};
    }
    return S_OK;
}

// The transformer's value or a copy, into `destination`.
[[nodiscard]] HRESULT CopyValueInto(const SPropValue* source, SPropValue* destination,
                                    PropertyTransformer* transformer, void* parent) {
    // The transformer is asked about the property as a whole first. If it declines a multi-value
    // property, CopyPropValueData asks again for the single elements.
    if (transformer->NeedsValueTransform(source)) {
        SPropValue* transformed = nullptr;
        const HRESULT hr = Transform(transformer, source, parent, &transformed);
        if (SUCCEEDED(hr)) {
            *destination = *transformed;
        }
        return hr;
    }
    return CopyPropValueData(source, destination, transformer, parent);
}

// Declared ahead because CopyNode and CopySubNode call each other.
[[nodiscard]] HRESULT CopyNode(const SRestriction* source, SRestriction* destination,
                               RestrictionTransformer* transformer, void* parent, ULONG depth);

// A new node chained to `parent` holding a copy of `source` (null for null).
[[nodiscard]] HRESULT CopySubNode(const SRestriction* source, SRestriction** out,
                                  RestrictionTransformer* transformer, void* parent, ULONG depth) {
    *out = nullptr;
    if (source == nullptr) {
        return S_OK;
    }
    void* block = nullptr;
    HRESULT hr = PrivMAPIAllocate(sizeof(SRestriction), &block, parent);
    if (FAILED(hr)) {
        return hr;
    }
    *out = static_cast<SRestriction*>(block);
    // The caller passes the child's depth already raised by one, so it goes on unchanged.
    return CopyNode(source, *out, transformer, parent, depth);
}

// Fills a node the caller has allocated, which lets AND and OR place their children side by side
// in one array. Everything below the node is chained to `parent`. After a failure the node may be
// only partly filled and must not be used.
[[nodiscard]] HRESULT CopyNode(const SRestriction* source, SRestriction* destination,
                               RestrictionTransformer* transformer, void* parent, ULONG depth) {
    // The root has depth 0, so the tree may have at most kRestrictionDepthLimit levels. This
    // bounds the recursion, and it is checked before the transformer sees the node.
    if (depth >= kRestrictionDepthLimit) {
        return MAPI_E_TOO_COMPLEX;
    }
    // A replaced node is taken as it is and its children are not visited, so the transformer has
    // to return a complete subtree.
    if (transformer->NeedsRestrictionTransform(source)) {
        SRestriction* transformed = nullptr;
        const HRESULT hr = transformer->TransformRestriction(source, &transformed, parent);
        if (FAILED(hr)) {
            return hr;
        }
        if (transformed == nullptr) {
            return MAPI_E_TOO_COMPLEX;
        }
        *destination = *transformed;
        return S_OK;
    }
    destination->rt = source->rt;
    HRESULT hr = S_OK;
    switch (source->rt) {
        case RES_AND:
        case RES_OR: {
            // The AND and OR members share one layout.
            const ULONG count = source->res.resAnd.cRes;
            destination->res.resAnd.cRes = count;
            destination->res.resAnd.lpRes = nullptr;
            // An empty AND or OR is valid and keeps a null array, whatever pointer the source had.
            if (count == 0) {
                return S_OK;
            }
            if (source->res.resAnd.lpRes == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            void* array = nullptr;
            hr = PrivMAPIAllocate(count * static_cast<ULONG>(sizeof(SRestriction)), &array, parent);
            if (FAILED(hr)) {
                return hr;
            }
            auto* nodes = static_cast<SRestriction*>(array);
            destination->res.resAnd.lpRes = nodes;
            // Stops at the first child that fails, and that child's error becomes the result.
            for (ULONG k = 0; k < count && SUCCEEDED(hr); ++k) {
                hr = CopyNode(&source->res.resAnd.lpRes[k], &nodes[k], transformer, parent, depth + 1);
            }
            return hr;
        }
        case RES_NOT:
        case RES_SUBRESTRICTION:
            // A 32-bit field and one sub-restriction, in the same places for both.
            destination->res.resNot.ulReserved = source->res.resNot.ulReserved;
            // A null sub-restriction is accepted and stays null.
            return CopySubNode(source->res.resNot.lpRes, &destination->res.resNot.lpRes, transformer, parent,
                               depth + 1);
        // The content restriction has its fuzzy level where the property restriction has `relop`,
        // followed in both by the tag and the value pointer. One set of field names therefore
        // copies either.
        case RES_CONTENT:
        case RES_PROPERTY:
            destination->res.resProperty.relop = source->res.resProperty.relop;
            destination->res.resProperty.ulPropTag = source->res.resProperty.ulPropTag;
            // A restriction transformer also serves as a property transformer, so the value
            // compared against can be replaced even when the node itself is not. A null value
            // stays null.
            return CopyPropValueTransformed(source->res.resProperty.lpProp,
                                            &destination->res.resProperty.lpProp, transformer, parent);
        case RES_COMMENT: {
            const ULONG count = source->res.resComment.cValues;
            destination->res.resComment.cValues = count;
            destination->res.resComment.lpProp = nullptr;
            // The sub-restriction is copied before the values. With no values the node is complete
            // after this step.
            hr = CopySubNode(source->res.resComment.lpRes, &destination->res.resComment.lpRes, transformer,
                             parent, depth + 1);
            if (FAILED(hr) || count == 0) {
                return hr;
            }
            if (source->res.resComment.lpProp == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            void* array = nullptr;
            hr = PrivMAPIAllocate(count * static_cast<ULONG>(sizeof(SPropValue)), &array, parent);
            if (FAILED(hr)) {
                return hr;
            }
            auto* values = static_cast<SPropValue*>(array);
            destination->res.resComment.lpProp = values;
            for (ULONG k = 0; k < count && SUCCEEDED(hr); ++k) {
                hr = CopyValueInto(&source->res.resComment.lpProp[k], &values[k], transformer, parent);
            }
            return hr;
        }
        case RES_COMPAREPROPS:
        case RES_BITMASK:
        case RES_SIZE:
        case RES_EXIST:
            // Three 32-bit fields after the type, the same for all four.
            destination->res.resCompareProps = source->res.resCompareProps;
            return S_OK;
        // The layout of an unknown type is not known. Copying its bytes could leave pointers into
        // the source, so it is refused.
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

}  // namespace

// The base answers make every copier duplicate its input unchanged. A derived class overrides a
// question together with the matching transform.
bool PropertyTransformer::NeedsTagTransform(ULONG) {
    return false;
}

bool PropertyTransformer::NeedsValueTransform(const SPropValue*) {
    return false;
}

// The copiers come here only when a derived class says yes to a value but does not supply the
// transform. Failing keeps the untransformed value from passing as a transformed one.
HRESULT PropertyTransformer::TransformProp(const SPropValue*, SPropValue** out, void*) {
    *out = nullptr;
    return MAPI_E_TOO_COMPLEX;
}

bool RestrictionTransformer::NeedsRestrictionTransform(const SRestriction*) {
    return false;
}

// Fails for the same reason as TransformProp: a node marked for replacement must not slip through
// unchanged.
HRESULT RestrictionTransformer::TransformRestriction(const SRestriction*, SRestriction** out, void*) {
    *out = nullptr;
    return MAPI_E_TOO_COMPLEX;
}

bool EntryIdTransformer::IsTransformableEntryId(ULONG, const BYTE*) {
    return false;
}

// Clears both outputs before failing, so the caller is not left with a size that has no bytes
// behind it.
HRESULT EntryIdTransformer::TransformEntryId(ULONG, const BYTE*, ULONG* outSize, BYTE** outBytes, void*) {
    *outSize = 0;
    *outBytes = nullptr;
    return MAPI_E_TOO_COMPLEX;
}

// Copies into a structure the caller owns, with the data behind it chained to `parent`, which must
// not be null. The transformer is asked here only about the elements of multi-value types; the
// question about the whole value belongs to the caller. After a failure the destination may still
// point into the source, so it must be discarded.
[[nodiscard]] HRESULT CopyPropValueData(const SPropValue* source, SPropValue* destination,
                                        PropertyTransformer* transformer, void* parent) {
    if (source == nullptr || destination == nullptr || parent == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (transformer == nullptr) {
        transformer = &g_baseProperties;
    }
    destination->ulPropTag = source->ulPropTag;
    destination->dwAlignPad = 0;
    // Copies the whole union first. This completes the types without separate data and puts the
    // counts in place for the multi-value helpers. For the other types the pointer still belongs
    // to the source until it is replaced below.
    destination->Value = source->Value;
    const ULONG type = PROP_TYPE(source->ulPropTag);
    void* data = nullptr;
    HRESULT hr = S_OK;
    switch (type) {
        // Nothing further is duplicated for these types, so the assignment above is the whole
        // copy.
        case PT_UNSPECIFIED:
        case PT_NULL:
        case PT_I2:
        case PT_LONG:
        case PT_R4:
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_ERROR:
        case PT_BOOLEAN:
        case PT_OBJECT:
        case PT_I8:
        case PT_SYSTIME:
            return S_OK;
        case PT_STRING8:
        case PT_UNICODE:
        case PT_CLSID: {
            if (source->Value.lpszA == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // "Top" takes 4 bytes as PT_STRING8 and 8 as PT_UNICODE, and a GUID takes 16. The
            // three pointers share one place in the union, so `lpszA` can stand for each of them
            // below.
            const std::size_t bytes = type == PT_STRING8   ? std::strlen(source->Value.lpszA) + 1
                                      : type == PT_UNICODE ? (WideLength(source->Value.lpszW) + 1) * 2
                                                           : sizeof(GUID);
            hr = CopyBytes(source->Value.lpszA, bytes, parent, &data);
            destination->Value.lpszA = static_cast<LPSTR>(data);
            return hr;
        }
        case PT_BINARY:
            if (source->Value.bin.lpb == nullptr && source->Value.bin.cb != 0) {
                return MAPI_E_INVALID_PARAMETER;
            }
            hr = CopyBytes(source->Value.bin.lpb, source->Value.bin.cb, parent, &data);
            // The size came with the union. A binary of 0 bytes gets a null pointer here.
            destination->Value.bin.lpb = static_cast<LPBYTE>(data);
            return hr;
        case PT_MV_I2:
        case PT_MV_LONG:
        case PT_MV_R4:
        case PT_MV_DOUBLE:
        case PT_MV_CURRENCY:
        case PT_MV_APPTIME:
        case PT_MV_I8:
        case PT_MV_SYSTIME:
        case PT_MV_CLSID:
            return CopyInlineElements(source, destination, transformer, parent);
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
            return CopyStringElements(source, destination, transformer, parent);
        case PT_MV_BINARY:
            return CopyBinaryElements(source, destination, transformer, parent);
        // An unknown type might hold a pointer, which would then be shared with the source, so it
        // is refused.
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

// Returns one value in a block of its own. A null source is a success with a null result, which
// lets restriction nodes without a value pass through.
[[nodiscard]] HRESULT CopyPropValueTransformed(const SPropValue* source, SPropValue** out,
                                               PropertyTransformer* transformer, void* parent) {
    *out = nullptr;
    if (source == nullptr) {
        return S_OK;
    }
    if (transformer == nullptr) {
        transformer = &g_baseProperties;
    }
    if (transformer->NeedsValueTransform(source)) {
        // The transformer allocates straight against the caller's parent, so no chain is needed on
        // this path.
        return Transform(transformer, source, parent, out);
    }
    MapiBlockChain chain(parent);
    void* block = nullptr;
    HRESULT hr = chain.Allocate(sizeof(SPropValue), &block);
    if (SUCCEEDED(hr)) {
        // The data is chained to the anchor and not to `parent`, so it stays in the chain's hands
        // until Release.
        hr = CopyPropValueData(source, static_cast<SPropValue*>(block), transformer, chain.Anchor());
    }
    if (FAILED(hr)) {
        return hr;
    }
    chain.Release();
    *out = static_cast<SPropValue*>(block);
    return S_OK;
}

// The structures share one block, and their data hangs from the same chain. A null source gives a
// null result and S_OK, whatever `count` says.
[[nodiscard]] HRESULT CopyPropArrayTransformed(const SPropValue* source, ULONG count, SPropValue** out,
                                               PropertyTransformer* transformer, void* parent) {
    *out = nullptr;
    if (source == nullptr) {
        return S_OK;
    }
    if (transformer == nullptr) {
        transformer = &g_baseProperties;
    }
    MapiBlockChain chain(parent);
    void* block = nullptr;
    HRESULT hr = chain.Allocate(std::size_t{count} * sizeof(SPropValue), &block);
    auto* values = static_cast<SPropValue*>(block);
    // If the allocation failed, `hr` keeps the loop from starting and the null `values` is never
    // touched.
    for (ULONG k = 0; k < count && SUCCEEDED(hr); ++k) {
        hr = CopyValueInto(&source[k], &values[k], transformer, chain.Anchor());
    }
    if (FAILED(hr)) {
        return hr;
    }
    chain.Release();
    *out = values;
    return S_OK;
}

[[nodiscard]] HRESULT CopyPropArray(const SPropValue* source, ULONG count, SPropValue** out, void* parent) {
    // The base transformer declines everything, which makes this a plain deep copy.
    return CopyPropArrayTransformed(source, count, out, &g_baseProperties, parent);
}

// Copies a whole restriction tree. The root is handled apart from the other nodes because its
// replacement can be returned directly, without a block being allocated for it first.
[[nodiscard]] HRESULT CopyRestrictionTransformed(const SRestriction* source, SRestriction** out,
                                                 RestrictionTransformer* transformer, void* parent) {
    *out = nullptr;
    if (source == nullptr) {
        return S_OK;
    }
    if (transformer == nullptr) {
        transformer = &g_baseRestrictions;
    }
    if (transformer->NeedsRestrictionTransform(source)) {
        const HRESULT hr = transformer->TransformRestriction(source, out, parent);
        // The transformer may have set the output before it failed, so it is cleared to keep a
        // failure from returning a node.
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        return *out == nullptr ? MAPI_E_TOO_COMPLEX : S_OK;
    }
    MapiBlockChain chain(parent);
    void* block = nullptr;
    HRESULT hr = chain.Allocate(sizeof(SRestriction), &block);
    if (SUCCEEDED(hr)) {
        // CopyNode asks the transformer about the root once more, so the question should give the
        // same answer each time and have no side effects.
        hr = CopyNode(source, static_cast<SRestriction*>(block), transformer, chain.Anchor(), 0);
    }
    if (FAILED(hr)) {
        return hr;
    }
    chain.Release();
    *out = static_cast<SRestriction*>(block);
    return S_OK;
}

// Copies the list header, the array and the bytes of each entry ID into one chain. Each entry is
// either replaced by the transformer or duplicated, and the order and number of entries stay the
// same.
[[nodiscard]] HRESULT CopyEntryListTransformed(const ENTRYLIST* source, ENTRYLIST** out,
                                               EntryIdTransformer* transformer, void* parent) {
    *out = nullptr;
    if (source == nullptr) {
        return S_OK;
    }
    if (transformer == nullptr) {
        transformer = &g_baseEntryIds;
    }
    MapiBlockChain chain(parent);
    void* block = nullptr;
    HRESULT hr = chain.Allocate(sizeof(ENTRYLIST), &block);
    if (FAILED(hr)) {
        return hr;
    }
    auto* list = static_cast<ENTRYLIST*>(block);
    const ULONG count = source->cValues;
    list->cValues = count;
    // An empty list keeps a null array, so the source's pointer is not looked at when the count is
    // 0.
    list->lpbin = nullptr;
    if (count != 0) {
        if (source->lpbin == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        void* array = nullptr;
        hr = chain.Allocate(std::size_t{count} * sizeof(SBinary), &array);
        if (FAILED(hr)) {
            return hr;
        }
        list->lpbin = static_cast<SBinary*>(array);
        for (ULONG k = 0; k < count && SUCCEEDED(hr); ++k) {
            const SBinary& entry = source->lpbin[k];
            SBinary& slot = list->lpbin[k];
            // Asked before the entry is checked, so the transformer must cope with null bytes and
            // a non-zero size.
            if (transformer->IsTransformableEntryId(entry.cb, entry.lpb)) {
                hr = transformer->TransformEntryId(entry.cb, entry.lpb, &slot.cb, &slot.lpb, chain.Anchor());
                // A replacement that claims a size but has no bytes is refused. A null pointer
                // with size 0 is accepted as an empty entry.
                if (SUCCEEDED(hr) && slot.lpb == nullptr && slot.cb != 0) {
                    hr = MAPI_E_TOO_COMPLEX;
                }
                // A failed transform also comes this way, and the loop condition then ends the
                // loop.
                continue;
            }
            if (entry.lpb == nullptr && entry.cb != 0) {
                hr = MAPI_E_INVALID_PARAMETER;
                break;
            }
            void* data = nullptr;
            hr = CopyBytes(entry.lpb, entry.cb, chain.Anchor(), &data);
            // Filled in even when the copy failed. That does no harm, because the loop then stops
            // and the list is not returned.
            slot = {entry.cb, static_cast<LPBYTE>(data)};
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    chain.Release();
    *out = list;
    return S_OK;
}

// Closes the gap in place and returns the number of tags removed, 0 or 1. The block keeps its size
// and only `cValues` shrinks.
int PropTagArrayRemoveAt(SPropTagArray* tags, ULONG index) {
    if (tags == nullptr || index >= tags->cValues) {
        return 0;
    }
    // The ranges overlap, hence memmove. With three tags and index 1 it moves 3 - 1 - 1 = 1 tag;
    // for the last index it moves none.
    std::memmove(&tags->aulPropTag[index], &tags->aulPropTag[index + 1],
                 (tags->cValues - index - 1) * sizeof(ULONG));
    --tags->cValues;
    return 1;
}

// Gives the first match or -1, also for a null array. Only the identifier is compared, so
// 0x0037001E is found when 0x0037001F is asked for.
int PropTagArrayFind(const SPropTagArray* tags, ULONG tag) {
    if (tags == nullptr) {
        return -1;
    }
    for (ULONG k = 0; k < tags->cValues; ++k) {
        if (PROP_ID(tags->aulPropTag[k]) == PROP_ID(tag)) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// Removes every tag with the identifier, whatever its type. From 0x0037001E, 0x3001001F,
// 0x0037001F, asking for 0x0037001F leaves only 0x3001001F. The result is 1 if anything was
// removed, not the number of tags.
int PropTagArrayRemoveId(SPropTagArray* tags, ULONG tag) {
    int removed = 0;
    // Each round searches again from the start, because the removal has shifted the later tags
    // down. The array gets shorter every time, so the loop ends.
    for (int at = PropTagArrayFind(tags, tag); at >= 0; at = PropTagArrayFind(tags, tag)) {
        removed |= PropTagArrayRemoveAt(tags, static_cast<ULONG>(at));
    }
    return removed;
}

}  // namespace sorvan
