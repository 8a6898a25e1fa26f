/*
 * Keeps a set of MAPI properties in memory behind IMAPIPropData, with access rights for the object
 * and for its single properties. CreateIProp builds the object around the caller's three
 * allocation functions, which then supply the stored values and the arrays handed back. SetProps
 * stores deep copies, GetProps hands out fresh deep copies, and both look properties up by
 * identifier, so one identifier has at most one value. One mutex guards the property list and the
 * object's access. CopyTo and CopyProps meet in CopyTags, which reads through this object's
 * GetProps, writes through the target's SetProps and, for a move, ends with DeleteProps.
 */
#include "platform/mapi/prop_data.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/validate.h"

namespace {

using mapi::ComObject;

// Types a property object can hold a value of: the ones with data of their own, single or
// multi-valued.
bool SettableTag(ULONG tag) {
    const ULONG type = PROP_TYPE(tag);
    // PROP_ID_NULL names no property, so a value under it is refused whatever its type.
    if (PROP_ID(tag) == PROP_ID_NULL) {
        return false;
    }
    // With MV_FLAG set, a type passes when its elements have a fixed size. The two string types
    // and binary are tested by name, with the flag masked off, so they pass whatever
    // MultiValueElementSize says of them.
    return (type & MV_FLAG) != 0 ? MultiValueElementSize(type) != 0 || (type & ~MV_FLAG) == PT_STRING8 ||
                                       (type & ~MV_FLAG) == PT_UNICODE || (type & ~MV_FLAG) == PT_BINARY
                                 : HasOwnValue(type);
}

// Compares for equality, so exactly one of the two rights must be given: neither 0 nor both bits
// together pass.
bool ValidObjectAccess(ULONG access) { return access == IPROP_READONLY || access == IPROP_READWRITE; }

// A property's access needs one right and one state, and no other bit. IPROP_READWRITE |
// IPROP_DIRTY passes; IPROP_READWRITE alone fails because its state is 0, and IPROP_CLEAN |
// IPROP_DIRTY fails because it equals neither state.
bool ValidPropAccess(ULONG access) {
    const ULONG rights = access & (IPROP_READONLY | IPROP_READWRITE);
    const ULONG state = access & (IPROP_CLEAN | IPROP_DIRTY);
    return (access & ~(IPROP_READONLY | IPROP_READWRITE | IPROP_CLEAN | IPROP_DIRTY)) == 0 &&
           ValidObjectAccess(rights) && (state == IPROP_CLEAN || state == IPROP_DIRTY);
}

// The private destructor rules out instances on the stack. Methods that take mutex_ must not be
// called with it held, since std::mutex is not recursive; the allocation functions run under it
// too and so must not call back into the object.
class CPropData final : public ComObject<IMAPIPropData, IID_IMAPIPropData> {
public:
    CPropData(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer)
        : allocateBuffer_(allocateBuffer), allocateMore_(allocateMore), freeBuffer_(freeBuffer) {}

    // Answers for the base interface IID_IMAPIProp here and leaves other identifiers, and a null
    // `object`, to ComObject. The reference is added before the pointer is handed out.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && riid == IID_IMAPIProp) {
            AddRef();
            *object = static_cast<IMAPIProp*>(this);
            return S_OK;
        }
        return ComObject::QueryInterface(riid, object);
    }

    // No error details are recorded, so after the parameter check the answer is S_OK with a null
    // MAPIERROR, which callers have to expect.
    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
        if (const HRESULT hr = HrValidateParameters(IMAPIProp_GetLastError, S_OK, ulFlags, lppMAPIError); FAILED(hr)) {
            return hr;
        }
        *lppMAPIError = nullptr;
        return S_OK;
    }
    // SetProps and DeleteProps take effect at once, so nothing is left to write. Properties marked
    // IPROP_DIRTY stay so; HrSetPropAccess is the way to mark them clean.
    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return S_OK; }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    // No property can be opened as an object; the out pointer is cleared first so that the caller
    // does not release a stale one.
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* lppUnk) override {
        if (lppUnk != nullptr) {
            *lppUnk = nullptr;
        }
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray lpExcludeProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                                    LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override {
        return MAPI_E_NO_SUPPORT;
    }

    // The right set here is checked by SetProps and DeleteProps, which fail as a whole with
    // MAPI_E_NO_ACCESS on a read-only object. Reading and HrSetPropAccess do not depend on it.
    [[nodiscard]] HRESULT HrSetObjAccess(ULONG ulAccess) override {
        if (!ValidObjectAccess(ulAccess)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::lock_guard lock(mutex_);
        objectAccess_ = ulAccess;
        return S_OK;
    }
    [[nodiscard]] HRESULT HrSetPropAccess(LPSPropTagArray lpPropTagArray, ULONG* rgulAccess) override;
    [[nodiscard]] HRESULT HrGetPropAccess(LPSPropTagArray* lppPropTagArray, ULONG** lprgulAccess) override;
    [[nodiscard]] HRESULT HrAddObjProps(LPSPropTagArray, LPSPropProblemArray* lprgulProblems) override {
        if (lprgulProblems != nullptr) {
            *lprgulProblems = nullptr;
        }
        return MAPI_E_NO_SUPPORT;
    }

private:
    // `value` is non-null and owned by this entry; strings and arrays it points to hang on the
    // same block. `access` holds one of READONLY and READWRITE plus one of CLEAN and DIRTY, which
    // SetProps and HrSetPropAccess both keep up.
    struct Property {
        LPSPropValue value;  // a block of allocateBuffer_
        ULONG access;
    };

    // Freeing the block of a value also frees what PropCopyMore allocated for it, since that was
    // linked to the block through allocateMore_.
    ~CPropData() override {
        for (const Property& property : properties_) {
            freeBuffer_(property.value);
        }
    }

    // Matches the identifier and ignores the type, so 0x3001001E finds a property stored as
    // 0x3001001F. Call it with mutex_ held, and do not keep the iterator across a push_back or
    // erase on properties_.
    std::vector<Property>::iterator Find(ULONG tag) {
        return std::find_if(properties_.begin(), properties_.end(),
                            [tag](const Property& p) { return PROP_ID(p.value->ulPropTag) == PROP_ID(tag); });
    }
    // A deep copy of `value` in a block of its own; null when memory runs out, else *result is
    // S_OK or why the value cannot be copied.
    LPSPropValue CopyValue(const SPropValue& value, SCODE* result);
    // The problem array of `problems` for the caller (null when none or when no array is asked).
    SCODE ReturnProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* lppProblems);
    // The tags CopyTo and CopyProps copy, taken under the lock.
    HRESULT CopyTags(std::vector<ULONG> tags, LPVOID destination, ULONG flags, LPSPropProblemArray* lppProblems);

    // The three functions belong together: a block from allocateBuffer_ is extended with
    // allocateMore_ and released with freeBuffer_. They are fixed at construction and so are read
    // without the lock.
    const LPALLOCATEBUFFER allocateBuffer_;
    const LPALLOCATEMORE allocateMore_;
    const LPFREEBUFFER freeBuffer_;
    // Guards objectAccess_ and properties_, including the values the entries point to.
    std::mutex mutex_;
    ULONG objectAccess_ = IPROP_READWRITE;
    // Kept in the order of first setting, which is also the order in which GetPropList,
    // HrGetPropAccess and GetProps without a tag list report.
    std::vector<Property> properties_;
};

// The block starts with the SPropValue itself, and PropCopyMore links further data to it, so a
// single freeBuffer_ releases the whole copy, also after a copy that failed halfway.
LPSPropValue CPropData::CopyValue(const SPropValue& value, SCODE* result) {
    LPVOID block = nullptr;
    if (FAILED(allocateBuffer_(sizeof(SPropValue), &block))) {
        *result = MAPI_E_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* copy = static_cast<LPSPropValue>(block);
    *result = PropCopyMore(copy, &value, allocateMore_, block);
    if (*result != S_OK) {
        freeBuffer_(block);
        return nullptr;
    }
    return copy;
}

SCODE CPropData::ReturnProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* lppProblems) {
    // Without a place for the array the problems are dropped and the call still counts as
    // successful. Otherwise a failure to build the array is passed on, and callers must handle it
    // before they change the object.
    if (lppProblems == nullptr) {
        return S_OK;
    }
    return NewProblemArray(problems, allocateBuffer_, lppProblems);
}

// Answers one value per requested tag, in the order of the request, so callers can pair them by
// index. The out parameters are filled at the very end; a failure after the parameter check leaves
// them at 0 and null.
HRESULT CPropData::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                            LPSPropValue* lppPropArray) {
    if (const HRESULT hr = HrValidateParameters(IMAPIProp_GetProps, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
        FAILED(hr)) {
        return hr;
    }
    *lpcValues = 0;
    *lppPropArray = nullptr;
    std::lock_guard lock(mutex_);
    std::vector<ULONG> tags;
    if (lpPropTagArray != nullptr) {
        tags.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    } else {
        // No tag list means everything held, each under its stored type, so these lookups match.
        for (const Property& property : properties_) {
            tags.push_back(property.value->ulPropTag);
        }
    }
    LPVOID block = nullptr;
    // An empty object without a tag list still answers a (zero-length) array.
    const std::size_t bytes = sizeof(SPropValue) * std::max<std::size_t>(tags.size(), 1);
    if (FAILED(allocateBuffer_(static_cast<ULONG>(bytes), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* values = static_cast<LPSPropValue>(block);
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto found = Find(tags[i]);
        // Types are compared, not converted. For a property stored as 0x3001001F, a request for
        // 0x30010000 (PT_UNSPECIFIED) or 0x3001001F gets the value, while 0x3001001E gets
        // 0x3001000A with MAPI_E_NOT_FOUND.
        const bool matches = found != properties_.end() && (PROP_TYPE(tags[i]) == PT_UNSPECIFIED ||
                                                             PROP_TYPE(tags[i]) == PROP_TYPE(found->value->ulPropTag));
        if (!matches) {
            values[i] = SPropValue{};
            values[i].ulPropTag = CHANGE_PROP_TYPE(tags[i], PT_ERROR);
            values[i].Value.err = MAPI_E_NOT_FOUND;
            // This is a success code: the array is still returned, and the caller has to look for
            // PT_ERROR entries in it.
            result = MAPI_W_ERRORS_RETURNED;
            continue;
        }
        // Data behind a value is linked to the block of the array, so the caller frees the whole
        // result with one call, and so does the error path here.
        if (const SCODE copied = PropCopyMore(&values[i], found->value, allocateMore_, block); copied != S_OK) {
            freeBuffer_(block);
            return copied;
        }
    }
    *lpcValues = static_cast<ULONG>(tags.size());
    *lppPropArray = values;
    return result;
}

HRESULT CPropData::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    if (const HRESULT hr = HrValidateParameters(IMAPIProp_GetPropList, ulFlags, lppPropTagArray); FAILED(hr)) {
        return hr;
    }
    *lppPropTagArray = nullptr;
    std::lock_guard lock(mutex_);
    LPVOID block = nullptr;
    if (FAILED(allocateBuffer_(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(properties_.size()))),
                               &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* tags = static_cast<LPSPropTagArray>(block);
    // The count is taken under the same lock as the allocation size, so the loop cannot write past
    // the block.
    tags->cValues = static_cast<ULONG>(properties_.size());
    for (std::size_t i = 0; i < properties_.size(); ++i) {
        tags->aulPropTag[i] = properties_[i].value->ulPropTag;
    }
    *lppPropTagArray = tags;
    return S_OK;
}

// Works in two passes: the first checks and copies without touching the object, the second stores.
// Refused values do not fail the call; they appear in the problem array under their index in
// lpPropArray, while the others are stored.
HRESULT CPropData::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    if (const HRESULT hr = HrValidateParameters(IMAPIProp_SetProps, cValues, lpPropArray, lppProblems); FAILED(hr)) {
        return hr;
    }
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    std::lock_guard lock(mutex_);
    if (objectAccess_ != IPROP_READWRITE) {
        return MAPI_E_NO_ACCESS;
    }
    // Every copy is made first, so that running out of memory leaves the object as it was.
    std::vector<SPropProblem> problems;
    // One slot per input value; slots of refused values stay null. freeCopies hands these to
    // freeBuffer_ as well, which therefore has to accept null.
    std::vector<LPSPropValue> copies(cValues, nullptr);
    auto freeCopies = [&] {
        for (LPSPropValue copy : copies) {
            freeBuffer_(copy);
        }
    };
    for (ULONG i = 0; i < cValues; ++i) {
        const ULONG tag = lpPropArray[i].ulPropTag;
        if (!SettableTag(tag)) {
            problems.push_back({i, tag, MAPI_E_INVALID_TYPE});
            continue;
        }
        const auto found = Find(tag);
        // The read-only mark protects an existing property. A tag not yet held has no mark and can
        // be added.
        if (found != properties_.end() && (found->access & IPROP_READONLY) != 0) {
            problems.push_back({i, tag, MAPI_E_NO_ACCESS});
            continue;
        }
        SCODE copied = S_OK;
        copies[i] = CopyValue(lpPropArray[i], &copied);
        // Lack of memory ends the whole call, whereas any other copy error concerns one value and
        // becomes a problem entry below.
        if (copied == MAPI_E_NOT_ENOUGH_MEMORY) {
            freeCopies();
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        if (copied != S_OK) {
            problems.push_back({i, tag, copied});
        }
    }
    // The problem array is allocated before anything is stored, because a failure here must still
    // leave the object unchanged.
    if (const SCODE returned = ReturnProblems(problems, lppProblems); returned != S_OK) {
        freeCopies();
        return returned;
    }
    for (LPSPropValue copy : copies) {
        if (copy == nullptr) {
            continue;
        }
        // The same identifier twice in one call: the later value wins, as it would in two calls.
        if (const auto found = Find(copy->ulPropTag); found != properties_.end()) {
            // Ownership of the copy passes to the entry, so the old block is released first. The
            // new value may have another type: setting 0x3001001F over 0x3001001E leaves one
            // property, now with the tag 0x3001001F.
            freeBuffer_(found->value);
            found->value = copy;
            // The right is kept and the state becomes dirty: IPROP_READWRITE | IPROP_CLEAN turns
            // into IPROP_READWRITE | IPROP_DIRTY.
            found->access = (found->access & ~IPROP_CLEAN) | IPROP_DIRTY;
        } else {
            properties_.push_back({copy, IPROP_READWRITE | IPROP_DIRTY});
        }
    }
    return S_OK;
}

// Matches by identifier, whatever type the tag carries. Like SetProps it sorts out the problems
// first and changes the object afterwards; tags that are missing or read-only are reported while
// the rest are deleted.
HRESULT CPropData::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    if (const HRESULT hr = HrValidateParameters(IMAPIProp_DeleteProps, lpPropTagArray, lppProblems); FAILED(hr)) {
        return hr;
    }
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    std::lock_guard lock(mutex_);
    if (objectAccess_ != IPROP_READWRITE) {
        return MAPI_E_NO_ACCESS;
    }
    std::vector<SPropProblem> problems;
    // Holds tags rather than iterators, since each erase invalidates iterators from that point on.
    std::vector<ULONG> doomed;
    for (ULONG i = 0; i < lpPropTagArray->cValues; ++i) {
        const ULONG tag = lpPropTagArray->aulPropTag[i];
        const auto found = Find(tag);
        if (found == properties_.end()) {
            problems.push_back({i, tag, MAPI_E_NOT_FOUND});
        } else if ((found->access & IPROP_READONLY) != 0) {
            problems.push_back({i, tag, MAPI_E_NO_ACCESS});
        } else {
            doomed.push_back(tag);
        }
    }
    if (const SCODE returned = ReturnProblems(problems, lppProblems); returned != S_OK) {
        return returned;
    }
    for (ULONG tag : doomed) {
        // Looked up again because a tag listed twice passes the first loop twice; its second turn
        // finds nothing and is skipped.
        if (const auto found = Find(tag); found != properties_.end()) {
            freeBuffer_(found->value);
            properties_.erase(found);
        }
    }
    return S_OK;
}

// Must be called without mutex_ held: GetProps and DeleteProps lock it themselves, and the target
// may even be this same object.
HRESULT CPropData::CopyTags(std::vector<ULONG> tags, LPVOID destination, ULONG flags,
                            LPSPropProblemArray* lppProblems) {
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    if (destination == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The cast from a void pointer neither checks nor adjusts anything, so the destination must
    // have been passed as an IMAPIProp pointer.
    auto* target = static_cast<IMAPIProp*>(destination);
    if (tags.empty()) {
        return S_OK;
    }
    DynamicTagArray request(tags);
    if ((flags & MAPI_NOREPLACE) != 0) {
        ULONG count = 0;
        LPSPropValue held = nullptr;
        if (SUCCEEDED(target->GetProps(request.Array(), 0, &count, &held)) && held != nullptr) {
            std::vector<ULONG> kept;
            for (ULONG i = 0; i < count; ++i) {
                // The answer follows the order of the request, so held[i] belongs to tags[i].
                // PT_ERROR means the target gave no value: with tags A and B and a target that
                // holds A, B alone is kept.
                if (PROP_TYPE(held[i].ulPropTag) == PT_ERROR) {
                    kept.push_back(tags[i]);
                }
            }
            MAPIFreeBuffer(held);
            tags = std::move(kept);
            if (tags.empty()) {
                return S_OK;
            }
            // The request is rebuilt because the read and the deletion of a move both use it;
            // properties left out here thus also stay in the source.
            request = DynamicTagArray(tags);
        }
    }
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT read = GetProps(request.Array(), 0, &count, &values);
    // MAPI_W_ERRORS_RETURNED is not a failure and passes this test; the entries it warns of are
    // filtered out below.
    if (FAILED(read)) {
        return read;
    }
    // Tags this object does not hold are not copied.
    std::vector<SPropValue> present;
    for (ULONG i = 0; i < count; ++i) {
        if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR) {
            // Copies the structure alone; strings and arrays still lie in the block of `values`,
            // which must therefore live until the target's SetProps has returned.
            present.push_back(values[i]);
        }
    }
    HRESULT result = S_OK;
    if (!present.empty()) {
        result = target->SetProps(static_cast<ULONG>(present.size()), present.data(), lppProblems);
    }
    freeBuffer_(values);
    // Deletion comes after the write, so a target that fails the call leaves the source whole.
    if (SUCCEEDED(result) && (flags & MAPI_MOVE) != 0) {
        // The caller's array already belongs to the result of SetProps. The request may also name
        // tags not held here, for which DeleteProps reports MAPI_E_NOT_FOUND; those reports are
        // collected apart and freed.
        LPSPropProblemArray ignored = nullptr;
        const HRESULT deleted = DeleteProps(request.Array(), &ignored);
        freeBuffer_(ignored);
        result = deleted;
    }
    return result;
}

HRESULT CPropData::CopyTo(ULONG, LPCIID, LPSPropTagArray lpExcludeProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                          LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    std::vector<ULONG> tags;
    {
        // The scope ends the lock before CopyTags runs, which would otherwise deadlock in
        // GetProps. A property deleted in between comes back from GetProps as PT_ERROR and is
        // skipped.
        std::lock_guard lock(mutex_);
        for (const Property& property : properties_) {
            const ULONG tag = property.value->ulPropTag;
            // Exclusion goes by identifier, so listing 0x3001001E also keeps back a property
            // stored as 0x3001001F.
            const bool excluded = lpExcludeProps != nullptr &&
                                  std::any_of(lpExcludeProps->aulPropTag,
                                              lpExcludeProps->aulPropTag + lpExcludeProps->cValues,
                                              [tag](ULONG other) { return PROP_ID(other) == PROP_ID(tag); });
            if (!excluded) {
                tags.push_back(tag);
            }
        }
    }
    return CopyTags(std::move(tags), lpDestObj, ulFlags, lppProblems);
}

HRESULT CPropData::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID lpDestObj,
                             ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    // A null list is an error here, as there is no default set to copy; an empty list succeeds
    // without copying when a destination is given. Listed tags must carry the stored type or
    // PT_UNSPECIFIED to be found.
    if (lpIncludeProps == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return CopyTags({lpIncludeProps->aulPropTag, lpIncludeProps->aulPropTag + lpIncludeProps->cValues}, lpDestObj,
                    ulFlags, lppProblems);
}

// `rgulAccess` must have one entry for each tag, paired by index. Tags not held are passed over
// without an error.
HRESULT CPropData::HrSetPropAccess(LPSPropTagArray lpPropTagArray, ULONG* rgulAccess) {
    if (lpPropTagArray == nullptr || rgulAccess == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The entries are checked before the first one is applied, so an invalid one leaves the rights
    // as they were.
    if (!std::all_of(rgulAccess, rgulAccess + lpPropTagArray->cValues, ValidPropAccess)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    for (ULONG i = 0; i < lpPropTagArray->cValues; ++i) {
        if (const auto found = Find(lpPropTagArray->aulPropTag[i]); found != properties_.end()) {
            found->access = rgulAccess[i];
        }
    }
    return S_OK;
}

// Returns two parallel arrays, where access[i] belongs to aulPropTag[i]. They are separate blocks,
// so the caller has to free both.
HRESULT CPropData::HrGetPropAccess(LPSPropTagArray* lppPropTagArray, ULONG** lprgulAccess) {
    if (lppPropTagArray == nullptr || lprgulAccess == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppPropTagArray = nullptr;
    *lprgulAccess = nullptr;
    std::lock_guard lock(mutex_);
    const auto count = static_cast<ULONG>(properties_.size());
    LPVOID tagBlock = nullptr;
    LPVOID accessBlock = nullptr;
    if (FAILED(allocateBuffer_(static_cast<ULONG>(CbNewSPropTagArray(count)), &tagBlock))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // At least one element is requested, so an object without properties still gets a real block
    // instead of a request for zero bytes.
    if (FAILED(allocateBuffer_(static_cast<ULONG>(sizeof(ULONG) * std::max<ULONG>(count, 1)), &accessBlock))) {
        // The out parameters are still null at this point, so the caller could not free the first
        // block.
        freeBuffer_(tagBlock);
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* tags = static_cast<LPSPropTagArray>(tagBlock);
    auto* access = static_cast<ULONG*>(accessBlock);
    tags->cValues = count;
    for (ULONG i = 0; i < count; ++i) {
        tags->aulPropTag[i] = properties_[i].value->ulPropTag;
        access[i] = properties_[i].access;
    }
    *lppPropTagArray = tags;
    *lprgulAccess = access;
    return S_OK;
}

}  // namespace

// The allocation functions are kept for the life of the object and must stay callable until its
// last release, since the destructor frees the values with them.
SCODE CreateIProp(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                  LPFREEBUFFER lpFreeBuffer, LPVOID, LPPROPDATA* lppPropData) {
    if (lppPropData == nullptr || lpAllocateBuffer == nullptr || lpAllocateMore == nullptr ||
        lpFreeBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppPropData = nullptr;
    // A null interface stands for IID_IMAPIPropData, the one interface offered; asking for any
    // other fails with a null object.
    if (lpInterface != nullptr && *lpInterface != IID_IMAPIPropData) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    // The nothrow form turns a lack of memory into a null pointer, which is reported as an SCODE
    // instead of an exception reaching the caller.
    auto* object = new (std::nothrow) CPropData(lpAllocateBuffer, lpAllocateMore, lpFreeBuffer);
    if (object == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lppPropData = object;
    return S_OK;
}
