/*
 * Translates entry IDs, named property tags and the restriction nodes that use them between the
 * local store and the server, with one transformer for each direction. An ID is classified by its
 * length and by the provider UID in bytes 4-19; ReadOfflineIdShape takes the local values for both
 * from the store's subtree ID. In the offline-to-server direction IsTransformableEntryId also
 * records in remoteId_ and useWrapperForm_ how the ID is to be converted, so TransformEntryId must
 * follow it for the same ID. Named tags are mapped through the profile, and only when
 * mapNamedProps_ is set.
 */
#include "mapi/offline/transform/offline_transformers.h"

#include <cstring>

#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

constexpr ULONG kServerIdSize = 36;
// MAPI reserves identifiers from 0x8000 up for named properties. Their numbers are assigned per
// store, so the same property can have different ones on the two sides.
constexpr ULONG kFirstNamedPropId = 0x8000;

bool IsNamed(ULONG tag) {
    return PROP_ID(tag) >= kFirstNamedPropId;
}

// The UID follows the 4 flag bytes of an entry ID and is 16 bytes long, so at least 20 bytes are
// needed before bytes 4-19 may be read.
bool UidAt(ULONG size, const BYTE* bytes, const MAPIUID& uid) {
    return size >= 20 && bytes != nullptr && std::memcmp(bytes + 4, uid.ab, sizeof uid.ab) == 0;
}

// Length and UID must both match. An ID of 36 bytes with the local store's UID is the wrapper
// form, which is not a server ID.
bool IsServerId(ULONG size, const BYTE* bytes) {
    return size == kServerIdSize && UidAt(size, bytes, kStoreProviderUid);
}

template <typename T>
HRESULT Allocate(ULONG size, void* parent, T** out) {
    void* block = nullptr;
    // Memory under a parent goes when the parent is freed and must not be freed by itself. Without
    // a parent the block is independent and belongs to the caller.
    const SCODE sc =
        parent != nullptr ? MAPIAllocateMore(size, parent, &block) : MAPIAllocateBuffer(size, &block);
    *out = static_cast<T*>(block);
    return sc;
}

// A copy of the bytes with bytes 4-19 set to `uid`, allocated under `parent`.
HRESULT CopyWithUid(ULONG size, const BYTE* bytes, const MAPIUID& uid, void* parent, ULONG* outSize,
                    BYTE** outBytes) {
    BYTE* copy = nullptr;
    if (const HRESULT hr = Allocate(size, parent, &copy); FAILED(hr)) {
        return hr;
    }
    // Needs a size of at least 20. The length and the other bytes are kept: in a 36-byte ID bytes
    // 0-3 and 20-35 stay, which lets the server and wrapper forms be turned into each other.
    std::memcpy(copy, bytes, size);
    std::memcpy(copy + 4, uid.ab, sizeof uid.ab);
    *outSize = size;
    *outBytes = copy;
    return S_OK;
}

// A plain deep copy of `value` with tag `tag`.
HRESULT PlainCopy(const SPropValue* value, ULONG tag, SPropValue** out, void* parent) {
    PropertyTransformer plain;
    SPropValue* copy = nullptr;
    if (const HRESULT hr = CopyPropValueTransformed(value, &copy, &plain, parent); FAILED(hr)) {
        return hr;
    }
    // Only the tag is replaced, so the new one must have the type of the old one or the value
    // would be read through the wrong union member. Both MapTag methods keep the type.
    copy->ulPropTag = tag;
    *out = copy;
    return S_OK;
}

// An output value of tag `tag` whose bytes `fill` makes under the value's own block.
template <typename Fill>
HRESULT BinaryOutput(ULONG tag, void* parent, SPropValue** out, Fill&& fill) {
    SPropValue* value = nullptr;
    if (const HRESULT hr = Allocate(sizeof(SPropValue), parent, &value); FAILED(hr)) {
        return hr;
    }
    // Cleared first, so the value has a zero length and a null pointer until `fill` has set them.
    std::memset(value, 0, sizeof *value);
    value->ulPropTag = tag;
    // Without a parent the bytes are allocated under the value itself, so freeing the value frees
    // them too.
    const HRESULT hr = fill(parent != nullptr ? parent : static_cast<void*>(value), &value->Value.bin.cb,
                            &value->Value.bin.lpb);
    if (FAILED(hr)) {
        // Only a block made here without a parent is freed. One allocated under a parent is left
        // for the parent to release.
        if (parent == nullptr) {
            MAPIFreeBuffer(value);
        }
        return hr;
    }
    *out = value;
    return S_OK;
}

// The node copied plainly, then its tags mapped by `map` and the value of a content or property
// node copied again through `self` (entry IDs and the value's tag rewritten too).
template <typename Map>
HRESULT MapRestriction(const SRestriction* r, SRestriction** out, void* parent, PropertyTransformer* self,
                       Map&& map) {
    RestrictionTransformer plain;
    SRestriction* copy = nullptr;
    if (const HRESULT hr = CopyRestrictionTransformed(r, &copy, &plain, parent); FAILED(hr)) {
        return hr;
    }
    // The replaced values are attached to the same block as the rest of the node, so a single free
    // still covers it all.
    void* root = parent != nullptr ? parent : static_cast<void*>(copy);
    auto remapValue = [&](LPSPropValue* value) -> HRESULT {
        if (*value == nullptr) {
            return S_OK;
        }
        SPropValue* mapped = nullptr;
        // Going through `self` applies its TransformProp to the value, which maps the value's tag
        // as well as an entry ID inside it. The first plain copy of the value is no longer pointed
        // to, but stays allocated until the root is freed.
        if (const HRESULT hr = CopyPropValueTransformed(*value, &mapped, self, root); FAILED(hr)) {
            return hr;
        }
        *value = mapped;
        return S_OK;
    };
    HRESULT hr = S_OK;
    switch (copy->rt) {
        case RES_CONTENT:
            copy->res.resContent.ulPropTag = map(copy->res.resContent.ulPropTag);
            hr = remapValue(&copy->res.resContent.lpProp);
            break;
        case RES_PROPERTY:
            copy->res.resProperty.ulPropTag = map(copy->res.resProperty.ulPropTag);
            hr = remapValue(&copy->res.resProperty.lpProp);
            break;
        case RES_COMPAREPROPS:
            copy->res.resCompareProps.ulPropTag1 = map(copy->res.resCompareProps.ulPropTag1);
            copy->res.resCompareProps.ulPropTag2 = map(copy->res.resCompareProps.ulPropTag2);
            break;
        case RES_BITMASK:
            copy->res.resBitMask.ulPropTag = map(copy->res.resBitMask.ulPropTag);
            break;
        case RES_SIZE:
            copy->res.resSize.ulPropTag = map(copy->res.resSize.ulPropTag);
            break;
        case RES_EXIST:
            copy->res.resExist.ulPropTag = map(copy->res.resExist.ulPropTag);
            break;
        // Nodes with children, comments and unknown types name no tag of their own here and keep
        // the plain copy.
        default:
            break;
    }
    if (FAILED(hr)) {
        if (parent == nullptr) {
            MAPIFreeBuffer(copy);
        }
        return hr;
    }
    *out = copy;
    return S_OK;
}

}  // namespace

bool ReadOfflineIdShape(ProfileContext* profile, MAPIUID* wrappedUid, ULONG* offlineIdSize) {
    if (profile == nullptr) {
        return false;
    }
    IMsgStore* store = profile->GetOfflineMsgStore();
    if (store == nullptr) {
        return false;
    }
    LPSPropValue subtree = nullptr;
    const HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree);
    // The store reference is given back at once; the property is a separate allocation and remains
    // readable.
    store->Release();
    // Success alone isn't enough: the value must be binary and long enough to hold a UID in bytes
    // 4-19. Both outputs are written only when this holds, so callers must not use them after
    // false.
    const bool usable = SUCCEEDED(hr) && subtree != nullptr && PROP_TYPE(subtree->ulPropTag) == PT_BINARY &&
                        subtree->Value.bin.cb >= 20;
    if (usable) {
        std::memcpy(wrappedUid->ab, subtree->Value.bin.lpb + 4, sizeof wrappedUid->ab);
        *offlineIdSize = subtree->Value.bin.cb;
    }
    if (subtree != nullptr) {
        MAPIFreeBuffer(subtree);
    }
    return usable;
}

// ---- OfflineToVynTransformer

ULONG OfflineToVynTransformer::MapTag(ULONG tag) {
    if (!mapNamedProps_ || !IsNamed(tag) || profile_ == nullptr) {
        return tag;
    }
    // Only the identifier is taken from the answer. If the profile maps 0x8005001F to identifier
    // 0x8010, the result is 0x8010001F, with the type of the input.
    const ULONG mapped = profile_->MapNamedPropTagToServer(tag);
    return PROP_TAG(PROP_TYPE(tag), PROP_ID(mapped));
}

bool OfflineToVynTransformer::NeedsTagTransform(ULONG tag) {
    // A binary tag always counts, because the tag alone can't tell whether the value will be an
    // entry ID.
    return PROP_TYPE(tag) == PT_BINARY || (mapNamedProps_ && IsNamed(tag));
}

bool OfflineToVynTransformer::NeedsValueTransform(const SPropValue* value) {
    // Tested first, since a named property has to be rewritten whatever its value is, and that
    // saves reading the store.
    if (mapNamedProps_ && IsNamed(value->ulPropTag)) {
        return true;
    }
    return PROP_TYPE(value->ulPropTag) == PT_BINARY &&
           IsTransformableEntryId(value->Value.bin.cb, value->Value.bin.lpb);
}

bool OfflineToVynTransformer::IsTransformableEntryId(ULONG size, const BYTE* bytes) {
    MAPIUID wrapped{};
    ULONG offlineSize = 0;
    if (!ReadOfflineIdShape(profile_, &wrapped, &offlineSize)) {
        return false;
    }
    // Cleared so that a decision made for an earlier ID isn't applied to this one.
    remoteId_.reset();
    useWrapperForm_ = false;
    // At this length the UID decides: the server's UID means nothing to do, the local store's UID
    // marks the wrapper form, and any other belongs to neither.
    if (size == kServerIdSize) {
        if (UidAt(size, bytes, kStoreProviderUid)) {
            return false;  // already the server's
        }
        if (UidAt(size, bytes, wrapped)) {
            useWrapperForm_ = true;
            return true;
        }
        return false;
    }
    // What remains must look like an ID of the local store, with both the length and the UID of
    // its subtree's ID.
    if (size != offlineSize || !UidAt(size, bytes, wrapped)) {
        return false;
    }
    if (profile_->WaitForOfflineEntryId(size, bytes, 0)) {
        return true;
    }
    // An object made offline and uploaded since keeps its server ID.
    IMsgStore* store = profile_->GetOfflineMsgStore();
    // From here the object itself is opened to look for PR_REMOTE_OBJECT_ENTRYID. A failure at any
    // step answers false, which leaves the ID as it is.
    if (store == nullptr) {
        return false;
    }
    ULONG type = 0;
    IUnknown* object = nullptr;
    HRESULT hr = store->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes)), nullptr, 0,
                                  &type, &object);
    // Each interface is released as soon as the next one has been obtained, so the early returns
    // below have nothing left to release.
    store->Release();
    if (FAILED(hr) || object == nullptr) {
        return false;
    }
    IMAPIProp* prop = nullptr;
    hr = object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&prop));
    object->Release();
    if (FAILED(hr) || prop == nullptr) {
        return false;
    }
    LPSPropValue remote = nullptr;
    hr = HrGetOneProp(prop, PR_REMOTE_OBJECT_ENTRYID, &remote);
    prop->Release();
    bool found = false;
    if (SUCCEEDED(hr) && remote != nullptr && PROP_TYPE(remote->ulPropTag) == PT_BINARY) {
        // The bytes are copied into the member because the property is freed before
        // TransformEntryId gets to use them.
        remoteId_.emplace(remote->Value.bin.lpb, remote->Value.bin.lpb + remote->Value.bin.cb);
        found = true;
    }
    if (remote != nullptr) {
        MAPIFreeBuffer(remote);
    }
    return found;
}

HRESULT OfflineToVynTransformer::TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize,
                                                  BYTE** outBytes, void* parent) {
    *outSize = 0;
    *outBytes = nullptr;
    // The recorded ID comes first: it was found only after the profile's own lookup had failed, so
    // asking the profile again would not help.
    if (remoteId_.has_value()) {
        BYTE* copy = nullptr;
        const ULONG length = static_cast<ULONG>(remoteId_->size());
        // An empty ID still asks for one byte, so the caller gets a real block together with a
        // size of 0.
        if (const HRESULT hr = Allocate(length == 0 ? 1 : length, parent, &copy); FAILED(hr)) {
            return hr;
        }
        if (length != 0) {
            std::memcpy(copy, remoteId_->data(), length);
        }
        *outSize = length;
        *outBytes = copy;
        return S_OK;
    }
    if (useWrapperForm_) {
        return CopyWithUid(size, bytes, kStoreProviderUid, parent, outSize, outBytes);
    }
    const HRESULT hr = profile_->OfflineToServerEntryId(size, bytes, outSize, outBytes, parent);
    // A missing server ID is reported as MAPI_E_TOO_COMPLEX, so callers should not test for
    // MAPI_E_NOT_FOUND. Other results pass unchanged.
    return hr == MAPI_E_NOT_FOUND ? MAPI_E_TOO_COMPLEX : hr;
}

HRESULT OfflineToVynTransformer::TransformProp(const SPropValue* value, SPropValue** out, void* parent) {
    *out = nullptr;
    const ULONG tag = MapTag(value->ulPropTag);
    const bool binary = PROP_TYPE(value->ulPropTag) == PT_BINARY;
    // For a binary value the check runs in this same call, so useWrapperForm_ below describes this
    // value and not an earlier one. Other types skip it and only have their tag mapped.
    if (!binary || !IsTransformableEntryId(value->Value.bin.cb, value->Value.bin.lpb)) {
        return PlainCopy(value, tag, out, parent);
    }
    if (useWrapperForm_) {
        return BinaryOutput(tag, parent, out, [&](void* under, ULONG* size, BYTE** bytes) {
            return CopyWithUid(value->Value.bin.cb, value->Value.bin.lpb, kStoreProviderUid, under, size,
                               bytes);
        });
    }
    return BinaryOutput(tag, parent, out, [&](void* under, ULONG* size, BYTE** bytes) {
        const HRESULT hr =
            profile_->OfflineToServerEntryId(value->Value.bin.cb, value->Value.bin.lpb, size, bytes, under);
        return hr == MAPI_E_NOT_FOUND ? MAPI_E_TOO_COMPLEX : hr;
    });
}

bool OfflineToVynTransformer::NeedsRestrictionTransform(const SRestriction* restriction) {
    // Only a node that names a named property, in its own tag or its value's, is rewritten.
    // Without named-property mapping nodes keep their ordinary copy.
    return mapNamedProps_ && restriction != nullptr && AnyNodeTag(restriction, IsNamed);
}

HRESULT OfflineToVynTransformer::TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                                      void* parent) {
    *out = nullptr;
    return MapRestriction(restriction, out, parent, this, [this](ULONG tag) { return MapTag(tag); });
}

// ---- VynToOfflineTransformer

ULONG VynToOfflineTransformer::MapTag(ULONG tag) {
    if (!mapNamedProps_ || !IsNamed(tag) || profile_ == nullptr) {
        return tag;
    }
    // The reverse lookup of the other transformer, with the same rule: new identifier, old type.
    const ULONG mapped = profile_->MapNamedPropTagToOffline(tag);
    return PROP_TAG(PROP_TYPE(tag), PROP_ID(mapped));
}

bool VynToOfflineTransformer::NeedsTagTransform(ULONG tag) {
    return PROP_TYPE(tag) == PT_BINARY || (mapNamedProps_ && IsNamed(tag));
}

bool VynToOfflineTransformer::NeedsValueTransform(const SPropValue* value) {
    if (mapNamedProps_ && IsNamed(value->ulPropTag)) {
        return true;
    }
    return PROP_TYPE(value->ulPropTag) == PT_BINARY &&
           IsTransformableEntryId(value->Value.bin.cb, value->Value.bin.lpb);
}

bool VynToOfflineTransformer::IsTransformableEntryId(ULONG size, const BYTE* bytes) {
    // Depends on the ID's bytes alone and records nothing, so this direction needs no particular
    // order of calls.
    return IsServerId(size, bytes);
}

HRESULT VynToOfflineTransformer::TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize,
                                                  BYTE** outBytes, void* parent) {
    *outSize = 0;
    *outBytes = nullptr;
    MAPIUID wrapped{};
    ULONG offlineSize = 0;
    // Also covers a null profile, which must be ruled out before profile_ is used below.
    if (!ReadOfflineIdShape(profile_, &wrapped, &offlineSize)) {
        return MAPI_E_NOT_INITIALIZED;
    }
    const HRESULT hr = profile_->ServerToOfflineEntryId(size, bytes, outSize, outBytes, parent);
    if (hr == MAPI_E_NOT_FOUND) {
        // No local counterpart: the wrapper form names the server object.
        return CopyWithUid(size, bytes, wrapped, parent, outSize, outBytes);
    }
    return hr;
}

HRESULT VynToOfflineTransformer::TransformProp(const SPropValue* value, SPropValue** out, void* parent) {
    *out = nullptr;
    MAPIUID wrapped{};
    ULONG offlineSize = 0;
    // Asked before the value is looked at, so a string or number also gets MAPI_E_NOT_INITIALIZED
    // when the local store can't be read.
    if (!ReadOfflineIdShape(profile_, &wrapped, &offlineSize)) {
        return MAPI_E_NOT_INITIALIZED;
    }
    const ULONG tag = MapTag(value->ulPropTag);
    if (PROP_TYPE(value->ulPropTag) != PT_BINARY || !IsServerId(value->Value.bin.cb, value->Value.bin.lpb)) {
        return PlainCopy(value, tag, out, parent);
    }
    // `under` is never null here, so the converted bytes belong to the output value or its parent
    // and need no separate free.
    return BinaryOutput(tag, parent, out, [&](void* under, ULONG* size, BYTE** bytes) {
        return TransformEntryId(value->Value.bin.cb, value->Value.bin.lpb, size, bytes, under);
    });
}

bool VynToOfflineTransformer::NeedsRestrictionTransform(const SRestriction* restriction) {
    return mapNamedProps_ && restriction != nullptr && AnyNodeTag(restriction, IsNamed);
}

HRESULT VynToOfflineTransformer::TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                                      void* parent) {
    *out = nullptr;
    // `this` is passed so that the node's value goes through TransformProp, while the lambda maps
    // the node's own tags.
    return MapRestriction(restriction, out, parent, this, [this](ULONG tag) { return MapTag(tag); });
}

}  // namespace sorvan
