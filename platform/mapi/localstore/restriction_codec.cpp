#include "platform/mapi/localstore/restriction_codec.h"

#include <cstddef>
#include <cstring>

#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::localstore {
namespace {

HRESULT AppendValue(std::vector<BYTE>& out, const SPropValue* value) {
    if (value == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::vector<BYTE> bytes;
    if (HRESULT hr = EncodeValue(*value, bytes); FAILED(hr)) {
        return hr;
    }
    PutU32(out, value->ulPropTag);
    PutU32(out, static_cast<ULONG>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return S_OK;
}

HRESULT Encode(const SRestriction* r, int depth, std::vector<BYTE>& out) {
    if (r == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (depth > kMaxRestrictionDepth) {
        return MAPI_E_TOO_COMPLEX;
    }
    PutU32(out, r->rt);
    switch (r->rt) {
        case RES_AND:
        case RES_OR: {
            const ULONG count = r->rt == RES_AND ? r->res.resAnd.cRes : r->res.resOr.cRes;
            const SRestriction* children = r->rt == RES_AND ? r->res.resAnd.lpRes : r->res.resOr.lpRes;
            if (count != 0 && children == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            PutU32(out, count);
            for (ULONG i = 0; i < count; ++i) {
                if (HRESULT hr = Encode(&children[i], depth + 1, out); FAILED(hr)) {
                    return hr;
                }
            }
            return S_OK;
        }
        case RES_NOT:
            return Encode(r->res.resNot.lpRes, depth + 1, out);
        case RES_CONTENT:
            PutU32(out, r->res.resContent.ulFuzzyLevel);
            PutU32(out, r->res.resContent.ulPropTag);
            return AppendValue(out, r->res.resContent.lpProp);
        case RES_PROPERTY:
            PutU32(out, r->res.resProperty.relop);
            PutU32(out, r->res.resProperty.ulPropTag);
            return AppendValue(out, r->res.resProperty.lpProp);
        case RES_COMPAREPROPS:
            PutU32(out, r->res.resCompareProps.relop);
            PutU32(out, r->res.resCompareProps.ulPropTag1);
            PutU32(out, r->res.resCompareProps.ulPropTag2);
            return S_OK;
        case RES_BITMASK:
            PutU32(out, r->res.resBitMask.relBMR);
            PutU32(out, r->res.resBitMask.ulPropTag);
            PutU32(out, r->res.resBitMask.ulMask);
            return S_OK;
        case RES_SIZE:
            PutU32(out, r->res.resSize.relop);
            PutU32(out, r->res.resSize.ulPropTag);
            PutU32(out, r->res.resSize.cb);
            return S_OK;
        case RES_EXIST:
            PutU32(out, r->res.resExist.ulReserved1);
            PutU32(out, r->res.resExist.ulPropTag);
            PutU32(out, r->res.resExist.ulReserved2);
            return S_OK;
        case RES_SUBRESTRICTION:
            PutU32(out, r->res.resSub.ulSubObject);
            return Encode(r->res.resSub.lpRes, depth + 1, out);
        case RES_COMMENT: {
            const SCommentRestriction& c = r->res.resComment;
            if (c.cValues != 0 && c.lpProp == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            PutU32(out, c.cValues);
            for (ULONG i = 0; i < c.cValues; ++i) {
                if (HRESULT hr = AppendValue(out, &c.lpProp[i]); FAILED(hr)) {
                    return hr;
                }
            }
            PutU32(out, c.lpRes != nullptr ? 1 : 0);
            return c.lpRes != nullptr ? Encode(c.lpRes, depth + 1, out) : S_OK;
        }
        case RES_COUNT:
            PutU32(out, r->res.resCount.ulCount);
            return Encode(r->res.resCount.lpRes, depth + 1, out);
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

class Reader {
public:
    Reader(std::span<const BYTE> bytes, LPVOID parent) : bytes_(bytes), parent_(parent) {}

    bool U32(ULONG* v) {
        if (bytes_.size() - at_ < 4) {
            return false;
        }
        *v = GetU32(bytes_.data() + at_);
        at_ += 4;
        return true;
    }
    bool Left(std::size_t n) const { return bytes_.size() - at_ >= n; }
    bool AtEnd() const { return at_ == bytes_.size(); }

    template <class T>
    T* Allocate(std::size_t count) {
        // Counts were checked against the bytes left, so the product stays small.
        const std::size_t size = sizeof(T) * count;
        if (count == 0 || size > 0x7FFFFFFF) {
            return nullptr;
        }
        void* block = nullptr;
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>(size), parent_, &block))) {
            return nullptr;
        }
        std::memset(block, 0, size);
        return static_cast<T*>(block);
    }

    bool Value(SPropValue* value) {
        ULONG tag = 0;
        ULONG size = 0;
        if (!U32(&tag) || !U32(&size) || !Left(size)) {
            return false;
        }
        const HRESULT hr = DecodeValue(tag, bytes_.subspan(at_, size), parent_, *value);
        at_ += size;
        return SUCCEEDED(hr);
    }

    bool Restriction(SRestriction* r, int depth) {
        if (depth > kMaxRestrictionDepth || !U32(&r->rt)) {
            return false;
        }
        switch (r->rt) {
            case RES_AND:
            case RES_OR: {
                ULONG& count = r->rt == RES_AND ? r->res.resAnd.cRes : r->res.resOr.cRes;
                LPSRestriction& children = r->rt == RES_AND ? r->res.resAnd.lpRes : r->res.resOr.lpRes;
                // Each node takes 4 bytes at least: a count past that cannot be whole.
                if (!U32(&count) || !Left(static_cast<std::size_t>(count) * 4)) {
                    return false;
                }
                if (count == 0) {
                    children = nullptr;
                    return true;
                }
                children = Allocate<SRestriction>(count);
                if (children == nullptr) {
                    return false;
                }
                for (ULONG i = 0; i < count; ++i) {
                    if (!Restriction(&children[i], depth + 1)) {
                        return false;
                    }
                }
                return true;
            }
            case RES_NOT:
                return Child(&r->res.resNot.lpRes, depth);
            case RES_CONTENT:
                r->res.resContent.lpProp = Allocate<SPropValue>(1);
                return r->res.resContent.lpProp != nullptr && U32(&r->res.resContent.ulFuzzyLevel) &&
                       U32(&r->res.resContent.ulPropTag) && Value(r->res.resContent.lpProp);
            case RES_PROPERTY:
                r->res.resProperty.lpProp = Allocate<SPropValue>(1);
                return r->res.resProperty.lpProp != nullptr && U32(&r->res.resProperty.relop) &&
                       U32(&r->res.resProperty.ulPropTag) && Value(r->res.resProperty.lpProp);
            case RES_COMPAREPROPS:
                return U32(&r->res.resCompareProps.relop) && U32(&r->res.resCompareProps.ulPropTag1) &&
                       U32(&r->res.resCompareProps.ulPropTag2);
            case RES_BITMASK:
                return U32(&r->res.resBitMask.relBMR) && U32(&r->res.resBitMask.ulPropTag) &&
                       U32(&r->res.resBitMask.ulMask);
            case RES_SIZE:
                return U32(&r->res.resSize.relop) && U32(&r->res.resSize.ulPropTag) && U32(&r->res.resSize.cb);
            case RES_EXIST:
                return U32(&r->res.resExist.ulReserved1) && U32(&r->res.resExist.ulPropTag) &&
                       U32(&r->res.resExist.ulReserved2);
            case RES_SUBRESTRICTION:
                return U32(&r->res.resSub.ulSubObject) && Child(&r->res.resSub.lpRes, depth);
            case RES_COMMENT: {
                SCommentRestriction& c = r->res.resComment;
                // A value takes 8 bytes at least.
                if (!U32(&c.cValues) || !Left(static_cast<std::size_t>(c.cValues) * 8)) {
                    return false;
                }
                if (c.cValues != 0) {
                    c.lpProp = Allocate<SPropValue>(c.cValues);
                    if (c.lpProp == nullptr) {
                        return false;
                    }
                    for (ULONG i = 0; i < c.cValues; ++i) {
                        if (!Value(&c.lpProp[i])) {
                            return false;
                        }
                    }
                }
                ULONG has = 0;
                if (!U32(&has) || has > 1) {
                    return false;
                }
                return has == 0 || Child(&c.lpRes, depth);
            }
            case RES_COUNT:
                return U32(&r->res.resCount.ulCount) && Child(&r->res.resCount.lpRes, depth);
            default:
                return false;
        }
    }

private:
    bool Child(LPSRestriction* child, int depth) {
        *child = Allocate<SRestriction>(1);
        return *child != nullptr && Restriction(*child, depth + 1);
    }

    std::span<const BYTE> bytes_;
    std::size_t at_ = 0;
    LPVOID parent_;
};

// The root block for a decoded object: the caller's parent, or a new root.
template <class T>
HRESULT RootBlock(LPVOID parent, std::size_t size, T** out) {
    void* block = nullptr;
    const HRESULT hr = parent == nullptr ? MAPIAllocateBuffer(static_cast<ULONG>(size), &block)
                                         : MAPIAllocateMore(static_cast<ULONG>(size), parent, &block);
    if (FAILED(hr)) {
        return hr;
    }
    std::memset(block, 0, size);
    *out = static_cast<T*>(block);
    return S_OK;
}

}  // namespace

HRESULT EncodeRestriction(const SRestriction* restriction, std::vector<BYTE>& out) {
    if (restriction == nullptr) {
        return S_OK;
    }
    std::vector<BYTE> bytes;
    if (HRESULT hr = Encode(restriction, 0, bytes); FAILED(hr)) {
        return hr;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return S_OK;
}

HRESULT DecodeRestriction(std::span<const BYTE> bytes, LPVOID parent, LPSRestriction* restriction) {
    *restriction = nullptr;
    if (bytes.empty()) {
        return S_OK;
    }
    SRestriction* root = nullptr;
    if (HRESULT hr = RootBlock(parent, sizeof(SRestriction), &root); FAILED(hr)) {
        return hr;
    }
    Reader reader(bytes, parent == nullptr ? root : parent);
    if (!reader.Restriction(root, 0) || !reader.AtEnd()) {
        if (parent == nullptr) {
            MAPIFreeBuffer(root);
        }
        return MAPI_E_CORRUPT_DATA;
    }
    *restriction = root;
    return S_OK;
}

HRESULT EncodeSortOrder(const SSortOrderSet* order, std::vector<BYTE>& out) {
    if (order == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    PutU32(out, order->cSorts);
    PutU32(out, order->cCategories);
    PutU32(out, order->cExpanded);
    for (ULONG i = 0; i < order->cSorts; ++i) {
        PutU32(out, order->aSort[i].ulPropTag);
        PutU32(out, order->aSort[i].ulOrder);
    }
    return S_OK;
}

HRESULT DecodeSortOrder(std::span<const BYTE> bytes, LPVOID parent, LPSSortOrderSet* order) {
    *order = nullptr;
    Reader reader(bytes, nullptr);
    ULONG sorts = 0;
    ULONG categories = 0;
    ULONG expanded = 0;
    if (!reader.U32(&sorts) || !reader.U32(&categories) || !reader.U32(&expanded) ||
        !reader.Left(static_cast<std::size_t>(sorts) * 8) || categories > sorts || expanded > categories) {
        return MAPI_E_CORRUPT_DATA;
    }
    SSortOrderSet* set = nullptr;
    const std::size_t size = offsetof(SSortOrderSet, aSort) + sizeof(SSortOrder) * (sorts == 0 ? 1 : sorts);
    if (HRESULT hr = RootBlock(parent, size, &set); FAILED(hr)) {
        return hr;
    }
    set->cSorts = sorts;
    set->cCategories = categories;
    set->cExpanded = expanded;
    for (ULONG i = 0; i < sorts; ++i) {
        static_cast<void>(reader.U32(&set->aSort[i].ulPropTag));
        static_cast<void>(reader.U32(&set->aSort[i].ulOrder));
    }
    if (!reader.AtEnd()) {
        if (parent == nullptr) {
            MAPIFreeBuffer(set);
        }
        return MAPI_E_CORRUPT_DATA;
    }
    *order = set;
    return S_OK;
}

}  // namespace mapi::localstore
