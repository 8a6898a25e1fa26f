// CGenericProp, the common core of the store objects (store, folders, messages, attachments): the
// reference count, lock and last error (CGeneric), access rights and state flags, the entry
// identifiers, the back end, the property list, the open property streams and the store's
// named-property cache; the shared cores of the IMAPIProp methods that the subclasses call inside
// their method frame (RunMapiMethod); the computed-property rule; whether a message's changes need
// its content uploaded again. Also the store's list of open objects (OpenObjectList).
//
// Cores that say "under the lock" take the object's lock themselves (it is recursive, so a core
// called from a frame that holds it just nests). Memory handed to callers is MAPI memory from the
// installed routines (PrivMAPIAllocate).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic.h"
#include "mapi/common/object/prop_streams.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {

class OpenObjectList;

// State flags of the store objects.
inline constexpr ULONG kStateAssociated = 0x1;
inline constexpr ULONG kStateEmbedded = 0x2;
inline constexpr ULONG kStateNew = 0x1000;  // the last computed tag of the class is left out
inline constexpr ULONG kStateDeletedOnServer = 0x4000;
inline constexpr ULONG kStateContentChanged = 0x8000;
inline constexpr ULONG kStateSpoolerSide = 0x10000;

// Access flags (PR_ACCESS bits).
inline constexpr ULONG kAccessModify = 0x1;
inline constexpr ULONG kAccessRead = 0x2;
inline constexpr ULONG kAccessDelete = 0x4;

// Size limits of values read from streams or loaded from the server.
inline constexpr ULONG kValueLimit = 0x40000;
inline constexpr ULONG kBodyValueLimit = 0x100000;

// No folder lies deeper than this below the root.
inline constexpr int kAncestorLimit = 4096;

// More names or tags than this in one call is MAPI_E_TOO_BIG.
inline constexpr ULONG kNamedPropCallLimit = 512;

// MAPI_E_COMPUTED for the 44 computed tags, E_INVALIDARG for the 6 object properties, else 0.
HRESULT IsComputedProperty(ULONG tag);

// The problem (index, tag, code) appended to *problems, which is allocated on first use for
// `count` problems. E_INVALIDARG for a null pointer.
[[nodiscard]] HRESULT AddPropProblem(ULONG count, SPropProblemArray** problems, ULONG index, ULONG tag, SCODE code);

// Copies `data` into MAPI memory chained to `parent` and points `value` at it (PT_UNICODE: the
// string with its terminator, PT_STRING8 likewise, PT_BINARY `size` bytes) when `code` is not
// negative and data is given; a non-zero code makes `value` an error value. Returns `code`, or
// the allocation's failure.
HRESULT FillPropValue(HRESULT code, ULONG size, const void* data, SPropValue* value, void* parent);

class CGenericProp {
public:
    // Count 1; takes a reference on `backEnd` (not null); identifiers may be null (zero).
    CGenericProp(CBackEnd* backEnd, const StoreEntryId* parent, const StoreEntryId* own,
                 std::unique_ptr<PropValueList> props, ULONG access);
    CGenericProp(const CGenericProp&) = delete;
    CGenericProp& operator=(const CGenericProp&) = delete;

    // Whether this folder lies below `ancestor` (only its ancestors are compared): S_OK below,
    // S_FALSE not, or a failure. Here the answer comes from the open objects: the parents are
    // followed while they are open in `list`, and S_FALSE when the chain reaches the root or leaves
    // the open objects; MAPI_E_CORRUPT_DATA when no root comes within kAncestorLimit parents (they
    // lead round in a circle). The folder object answers by opening the parents it needs.
    [[nodiscard]] virtual HRESULT LiesBelow(const StoreEntryId& ancestor, OpenObjectList* list);
    // The object's own stream for a property it does not hold; MAPI_E_NO_SUPPORT here.
    [[nodiscard]] virtual HRESULT OpenPropertyStream(ULONG tag, SPropValue* value, IUnknown** stream);
    // The value of a property held as a placeholder; MAPI_E_NO_SUPPORT here.
    [[nodiscard]] virtual HRESULT LoadPropertyValue(ULONG limit, void* parent, SPropValue* value);
    virtual ~CGenericProp();

    CGeneric& Generic() { return generic_; }
    CBackEnd* BackEnd() { return backEnd_; }
    // The state bits are read and set from the object's own lock and from the open-object
    // list's (marking an object deleted on the server): each change is one atomic step.
    ULONG State() const { return state_.load(); }
    void SetState(ULONG state) { state_.store(state); }
    void AddState(ULONG bits) { state_.fetch_or(bits); }
    ULONG Access() const { return access_; }
    // For a subclass whose rights follow from its properties (a sticky note is always writable).
    void SetAccess(ULONG access) { access_ = access; }
    const StoreEntryId& EntryId() const { return own_; }
    // The UID the server gave a message just stored: its own identifier takes it, and so does its
    // real place when that was its own.
    void SetObjectNumber(ULONG number);
    const StoreEntryId& ParentId() const { return parent_; }
    const StoreEntryId& RealLocation() const { return realOwn_; }
    const StoreEntryId& RealParentLocation() const { return realParent_; }
    PropValueList* Props() { return props_.get(); }
    PropStreamList* Streams() { return streams_.get(); }
    void SetNamedProps(NamedPropCache* names) { names_ = names; }

    // ---- The cores.

    // E_ACCESSDENIED without modify access. Under the back end's mutex and then the lock: small
    // written streams folded back, PR_LAST_MODIFICATION_TIME set to now, the back end's SaveProps.
    // On success KEEP_OPEN_READONLY leaves read access only and KEEP_OPEN_READWRITE leaves it as
    // it is; with neither, no access remains. The back end's result.
    //
    // The cores that reach the server (SaveChanges, GetOneProp of a placeholder, OpenProperty of
    // one, the named-property calls) want the back end's mutex before the object's lock: their
    // methods run in RunMapiMethodWithBackEnd.
    [[nodiscard]] HRESULT SaveChanges(ULONG flags);
    // The output array for GetProps: the tags of the values, the class then fills them.
    [[nodiscard]] HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values,
                                   const SPropTagArray& computed);
    // One stored value for GetProps (value->ulPropTag is the asked tag), copied into `parent`.
    [[nodiscard]] HRESULT GetOneProp(SPropValue* value, void* parent);
    [[nodiscard]] HRESULT GetPropList(const SPropTagArray& computed, SPropTagArray** tags);
    // A computed tag is refused with its code unless `force`; narrow strings are stored as Unicode.
    [[nodiscard]] HRESULT SetOneProp(const SPropValue& value, bool force);
    // Under the lock; computed tags become problems; others present are marked deleted.
    [[nodiscard]] HRESULT DeleteProps(const SPropTagArray* tags, SPropProblemArray** problems);
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags);
    [[nodiscard]] HRESULT GetNamesFromIDs(SPropTagArray** tags, const GUID* set, ULONG flags, ULONG* count,
                                          MAPINAMEID*** names);
    // Whether the message's changes need its MIME content sent again.
    bool NeedsContentUpload();
    // After a load or save: stream entries and property flags cleared, deleted entries dropped.
    void MarkClean();
    // The core of IMAPIProp::OpenProperty (under the lock).
    [[nodiscard]] HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG options, ULONG flags, IUnknown** object);

    // The computed tags (without the last with kStateNew), then each stored tag not yet there; in
    // MAPI memory (`mapiMemory`) or in the private heap.
    [[nodiscard]] HRESULT MergeTagLists(const SPropTagArray& computed, SPropTagArray** merged, bool mapiMemory);

private:
    HRESULT OpenPropertyLocked(ULONG tag, const IID* iid, ULONG flags, IUnknown** object);
    ULONG MappingSignature();

    CGeneric generic_;
    std::atomic<ULONG> state_{0};
    ULONG access_;
    CBackEnd* backEnd_;
    std::unique_ptr<PropValueList> props_;
    std::unique_ptr<PropStreamList> streams_;
    NamedPropCache* names_ = nullptr;
    StoreEntryId own_{};
    StoreEntryId parent_{};
    StoreEntryId realOwn_{};
    StoreEntryId realParent_{};
};

// The store's open objects: each node holds the object and its own identifier. Guarded by the
// store's critical section, which the list is given.
class OpenObjectList {
public:
    explicit OpenObjectList(CGeneric* storeLock) : lock_(storeLock) {}

    void Add(CGenericProp* object, const StoreEntryId* entryId);
    void Remove(CGenericProp* object, const StoreEntryId* entryId);
    // The first live object with this identifier, with a reference added; dying ones are passed
    // over. Null when none.
    CGenericProp* FindByEntryId(const StoreEntryId& entryId);
    // Compares byte 21 (a folder's low 4 bits), owner, object and folder numbers. Mode 1 starts
    // after `after` (null when it is not listed).
    CGenericProp* FindByIds(const StoreEntryId& entryId, int mode, CGenericProp* after);
    // 0: from the head; 1: from the cursor. The next live object with a reference added.
    CGenericProp* Next(int which);

    // Drops a reference a look-up added (the function SetRelease installed).
    void Release(CGenericProp* object) { release_(object); }

    // Marks of objects that died on the server (kStateDeletedOnServer), under the list's lock.
    // Every open instance of the object (as FindByIds compares) marked.
    void MarkInstancesDeleted(const StoreEntryId& entryId);
    bool IsMarkedDeleted(CGenericProp* object);
    void MarkDeleted(CGenericProp* object);

    // How an object's count is raised by the list: the subclasses' AddRef (which passes a dying
    // object over by answering 0). Defaults to the object's CGeneric.
    using AddRefFunction = ULONG (*)(CGenericProp* object);
    void SetAddRef(AddRefFunction addRef) { addRef_ = addRef; }
    // How a reference the list added is dropped: the subclasses' Release (which destroys the
    // object at 0). Defaults to the object's CGeneric.
    using ReleaseFunction = ULONG (*)(CGenericProp* object);
    void SetRelease(ReleaseFunction release) { release_ = release; }

private:
    struct Node {
        CGenericProp* object;
        const StoreEntryId* entryId;
    };
    bool TakeIfLive(CGenericProp* object);

    CGeneric* lock_;
    std::vector<Node> nodes_;
    std::size_t cursor_ = 0;
    AddRefFunction addRef_ = [](CGenericProp* object) { return object->Generic().AddRefCount(); };
    ReleaseFunction release_ = [](CGenericProp* object) { return object->Generic().ReleaseCount(); };
};

}  // namespace sorvan
