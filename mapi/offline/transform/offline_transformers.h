// The two transformers of values, restrictions and entry-ID lists crossing between the local
// store and the server store: OfflineToVynTransformer (local to server) and
// VynToOfflineTransformer (server to local). Entry IDs inside PT_BINARY values, restrictions and
// entry lists are replaced by the other side's ID of the same object; with named-property mapping
// on, named property tags (identifier 0x8000 and above) are carried by name through the profile
// context's tag maps, keeping their type.
//
// Kinds of entry ID: a server entry ID (36 bytes, bytes 4-19 the server provider UID); a local
// entry ID (the local store's entry-ID size, bytes 4-19 the wrapped UID, that is bytes 4-19 of
// the local IPM subtree's entry ID); and the wrapper form (36 bytes, bytes 4-19 the wrapped UID)
// shown for a server object without a local counterpart. A server ID without a local counterpart
// never fails: it becomes the wrapper form, and that form becomes the server ID again going back.
//
// A transformer lives for one copy, on one thread. OfflineToVynTransformer's
// IsTransformableEntryId leaves state (the wrapper-form flag, the object's stored server ID) that
// the TransformEntryId call for the same ID uses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class ProfileContext;

// The wrapped UID and the local entry-ID size, read from the profile's local store (its IPM
// subtree entry ID). False without a local store or with an ID shorter than 20 bytes.
bool ReadOfflineIdShape(ProfileContext* profile, MAPIUID* wrappedUid, ULONG* offlineIdSize);

class OfflineToVynTransformer final : public RestrictionTransformer, public EntryIdTransformer {
public:
    OfflineToVynTransformer(ProfileContext* profile, bool mapNamedProps)
        : profile_(profile), mapNamedProps_(mapNamedProps) {}
    OfflineToVynTransformer(const OfflineToVynTransformer&) = delete;
    OfflineToVynTransformer& operator=(const OfflineToVynTransformer&) = delete;

    bool NeedsTagTransform(ULONG tag) override;
    bool NeedsValueTransform(const SPropValue* value) override;
    // A local entry ID becomes the server's (MAPI_E_TOO_COMPLEX when it has none); a wrapper-form
    // ID gets the server UID; other values are deep copies, named tags mapped.
    [[nodiscard]] HRESULT TransformProp(const SPropValue* value, SPropValue** out, void* parent) override;
    bool NeedsRestrictionTransform(const SRestriction* restriction) override;
    [[nodiscard]] HRESULT TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                               void* parent) override;
    bool IsTransformableEntryId(ULONG size, const BYTE* bytes) override;
    // The stored server ID of the object when it has one, else the map's translation.
    [[nodiscard]] HRESULT TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize, BYTE** outBytes,
                                           void* parent) override;

private:
    ULONG MapTag(ULONG tag);

    ProfileContext* profile_;
    bool mapNamedProps_;
    bool useWrapperForm_ = false;
    std::optional<std::vector<BYTE>> remoteId_;  // PR_REMOTE_OBJECT_ENTRYID of the last local object seen
};

class VynToOfflineTransformer final : public RestrictionTransformer, public EntryIdTransformer {
public:
    VynToOfflineTransformer(ProfileContext* profile, bool mapNamedProps)
        : profile_(profile), mapNamedProps_(mapNamedProps) {}
    VynToOfflineTransformer(const VynToOfflineTransformer&) = delete;
    VynToOfflineTransformer& operator=(const VynToOfflineTransformer&) = delete;

    bool NeedsTagTransform(ULONG tag) override;
    bool NeedsValueTransform(const SPropValue* value) override;
    // MAPI_E_NOT_INITIALIZED without a local store.
    [[nodiscard]] HRESULT TransformProp(const SPropValue* value, SPropValue** out, void* parent) override;
    bool NeedsRestrictionTransform(const SRestriction* restriction) override;
    [[nodiscard]] HRESULT TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                               void* parent) override;
    bool IsTransformableEntryId(ULONG size, const BYTE* bytes) override;
    [[nodiscard]] HRESULT TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize, BYTE** outBytes,
                                           void* parent) override;

private:
    ULONG MapTag(ULONG tag);

    ProfileContext* profile_;
    bool mapNamedProps_;
};

}  // namespace sorvan
