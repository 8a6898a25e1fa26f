/*
 * Rebuilds the tree by recursive descent over the flat array. RestrictionFromPropArray checks the
 * arguments and the element limit, allocates the root and passes it to a RestrictionReader, whose
 * index_ only moves forward. Node reads a record and calls Child, ValueEntry or itself for what
 * must follow. Elements are checked before their contents are used, and the index advances once
 * one is accepted. All further blocks are chained to one parent, so an error is simply returned up
 * the recursion and freeing that parent releases everything.
 */
#include "mapi/values/stored_restriction.h"

#include <cstdint>
#include <cstring>

#include "mapi/values/prop_value.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

// Types whose flat record Relocate can check; the others carry no data it could vouch for.
bool HasFlatForm(ULONG type) {
    const ULONG element = type & ~MV_FLAG;
    if ((type & MV_FLAG) == 0) {
        return HasOwnValue(type);
    }
    return element == PT_STRING8 || element == PT_UNICODE || element == PT_BINARY ||
           MultiValueElementSize(type) != 0;
}

// Keeps a reference to the array, which must outlive the reader. It frees nothing itself: its
// blocks belong to `parent`.
class RestrictionReader {
public:
    RestrictionReader(const SBinaryArray& array, void* parent) : array_(array), parent_(parent) {}

    [[nodiscard]] HRESULT Node(SRestriction* node) {
        ULONG field[4];
        HRESULT hr = NodeRecord(field);
        if (FAILED(hr)) {
            return hr;
        }
        std::memset(node, 0, sizeof *node);
        node->rt = field[0];
        const ULONG x = field[1];
        switch (field[0]) {
            case RES_AND:
            case RES_OR:
                // Each child needs at least one element, so a larger count cannot be met. Testing
                // before Allocate also keeps a false count from asking for a huge block.
                if (Left() < x) {
                    return MAPI_E_TOO_COMPLEX;
                }
                node->res.resAnd.cRes = x;
                if (x == 0) {
                    return S_OK;
                }
                hr = Allocate(x, &node->res.resAnd.lpRes);
                // A call to Node leaves the index after that child's whole subtree, which is where
                // the next sibling begins.
                for (ULONG i = 0; SUCCEEDED(hr) && i < x; ++i) {
                    hr = Node(&node->res.resAnd.lpRes[i]);
                }
                return hr;
            case RES_NOT:
            case RES_SUBRESTRICTION:
                // Both keep their 32-bit field first and the sub-restriction second.
                node->res.resNot.ulReserved = x;
                return Child(&node->res.resNot.lpRes);
            case RES_CONTENT:
            case RES_PROPERTY:
                if (Left() < 1) {
                    return MAPI_E_TOO_COMPLEX;
                }
                // A content restriction has the same shape, a 32-bit word, a tag and a value
                // pointer, so its fuzzy level goes in through relop.
                node->res.resProperty.relop = x;
                node->res.resProperty.ulPropTag = field[2];
                hr = Allocate(1, &node->res.resProperty.lpProp);
                return FAILED(hr) ? hr : ValueEntry(node->res.resProperty.lpProp);
            case RES_COMPAREPROPS:
            case RES_BITMASK:
            case RES_SIZE:
            case RES_EXIST:
                node->res.resCompareProps = {x, field[2], field[3]};
                return S_OK;
            case RES_COMMENT:
                // The extra element is the sub-restriction. In 32 bits a count of 0xFFFFFFFF plus
                // 1 would wrap to 0 and pass.
                if (Left() < std::uint64_t{x} + 1) {
                    return MAPI_E_TOO_COMPLEX;
                }
                node->res.resComment.cValues = x;
                if (x != 0) {
                    hr = Allocate(x, &node->res.resComment.lpProp);
                    for (ULONG i = 0; SUCCEEDED(hr) && i < x; ++i) {
                        hr = ValueEntry(&node->res.resComment.lpProp[i]);
                    }
                    if (FAILED(hr)) {
                        return hr;
                    }
                }
                return Child(&node->res.resComment.lpRes);
            // Reached when the marker is the root or a member of an AND or OR; the node keeps that
            // type and zero fields. Under the other node types Child takes the marker first.
            case kAbsentRestriction:
                return S_OK;
            default:
                return MAPI_E_TOO_COMPLEX;
        }
    }

private:
    // The index never passes cValues, so the difference cannot wrap.
    std::uint64_t Left() const { return array_.cValues - index_; }

    // The element at the index, which must exist.
    const SBinary* Next() {
        if (index_ >= array_.cValues) {
            return nullptr;
        }
        const SBinary* element = &array_.lpbin[index_];
        // An element that claims bytes but has no pointer counts as missing. The index does not
        // move here, which lets Child look before it decides.
        return element->cb != 0 && element->lpb == nullptr ? nullptr : element;
    }

    [[nodiscard]] HRESULT NodeRecord(ULONG field[4]) {
        const SBinary* element = Next();
        if (element == nullptr || element->cb != kStoredNodeSize) {
            return MAPI_E_TOO_COMPLEX;
        }
        // Read bytewise, as the stored bytes need not be aligned: 2c 01 00 00 gives 300.
        for (int i = 0; i < 4; ++i) {
            const BYTE* p = element->lpb + 4 * i;
            field[i] = ULONG{p[0]} | (ULONG{p[1]} << 8) | (ULONG{p[2]} << 16) | (ULONG{p[3]} << 24);
        }
        ++index_;
        return S_OK;
    }

    // A sub-restriction that may be the absent marker (a null pointer).
    [[nodiscard]] HRESULT Child(SRestriction** out) {
        *out = nullptr;
        const SBinary* element = Next();
        // Only the type word is compared. For anything else the index stays put, so that Node
        // reads the same element again and rejects it if it is missing or misshapen.
        if (element != nullptr && element->cb == kStoredNodeSize &&
            std::memcmp(element->lpb, "\xFF\xFF\xFF\xFF", 4) == 0) {
            ++index_;
            return S_OK;
        }
        const HRESULT hr = Allocate(1, out);
        return FAILED(hr) ? hr : Node(*out);
    }

    [[nodiscard]] HRESULT ValueEntry(SPropValue* value) {
        const SBinary* element = Next();
        // The size and tag at offsets 8 and 12 are read only once a whole header is known to be
        // there.
        if (element == nullptr || element->cb < 8 + kFlatHeaderSize) {
            return MAPI_E_TOO_COMPLEX;
        }
        ULONG total = 0;
        ULONG tag = 0;
        std::memcpy(&total, element->lpb + 8, sizeof total);
        std::memcpy(&tag, element->lpb + 12, sizeof tag);
        // The stored size leaves out the 8 leading bytes: a 40-byte entry must say 32. The 64-bit
        // sum keeps a size near the 32-bit limit from wrapping into a match.
        if (std::uint64_t{total} + 8 != element->cb || !HasFlatForm(PROP_TYPE(tag))) {
            return MAPI_E_TOO_COMPLEX;
        }
        void* block = nullptr;
        const SCODE sc = MAPIAllocateMore(element->cb, parent_, &block);
        if (FAILED(sc)) {
            return sc;
        }
        // Relocate needs a writable record and the array is const. The copy also lets the result
        // outlive the array.
        std::memcpy(block, element->lpb, element->cb);
        auto* record = reinterpret_cast<FlatPropValue*>(static_cast<BYTE*>(block) + 8);
        if (!FlatPropValue::Relocate(record, reinterpret_cast<BYTE*>(record) + kFlatHeaderSize)) {
            return MAPI_E_TOO_COMPLEX;
        }
        value->ulPropTag = record->ulPropTag;
        value->dwAlignPad = 0;
        // Any pointer in the value leads into the copied block, so the value lives as long as the
        // parent. It is taken only after Relocate has accepted the record.
        value->Value = record->Value;
        ++index_;
        return S_OK;
    }

    template <typename T>
    [[nodiscard]] HRESULT Allocate(ULONG count, T** out) {
        void* block = nullptr;
        const SCODE sc = MAPIAllocateMore(static_cast<ULONG>(sizeof(T) * count), parent_, &block);
        if (FAILED(sc)) {
            *out = nullptr;
            return sc;
        }
        // Zeroing leaves null pointers in entries not yet filled when a later element fails.
        std::memset(block, 0, sizeof(T) * count);
        *out = static_cast<T*>(block);
        return S_OK;
    }

    const SBinaryArray& array_;
    void* parent_;
    ULONG index_ = 0;
};

}  // namespace

[[nodiscard]] HRESULT RestrictionFromPropArray(const SBinaryArray* array, SRestriction** out, void* parent) {
    // A null lpbin is allowed with a count of zero; such an array is then refused in Node for want
    // of a root.
    if (array == nullptr || out == nullptr || (array->cValues != 0 && array->lpbin == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The reader recurses once per node, so the element limit is also its depth limit.
    if (array->cValues > kStoredRestrictionElementLimit) {
        return MAPI_E_TOO_COMPLEX;
    }
    void* root = nullptr;
    SCODE sc = parent != nullptr ? MAPIAllocateMore(sizeof(SRestriction), parent, &root)
                                 : MAPIAllocateBuffer(sizeof(SRestriction), &root);
    if (FAILED(sc)) {
        return sc;
    }
    // Without a given parent the root owns the rest, so one MAPIFreeBuffer releases the tree.
    RestrictionReader reader(*array, parent != nullptr ? parent : root);
    const HRESULT hr = reader.Node(static_cast<SRestriction*>(root));
    if (FAILED(hr)) {
        // With a given parent, blocks already made stay chained to it until its owner frees it.
        if (parent == nullptr) {
            MAPIFreeBuffer(root);
        }
        return hr;
    }
    *out = static_cast<SRestriction*>(root);
    return S_OK;
}

}  // namespace sorvan
