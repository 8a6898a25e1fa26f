/*
 * Opens folders by the entry identifiers that a store or message holds, and uses them to delete or
 * move a sent message. Both public functions read identifiers as binary properties, check them
 * with HasBinary and open the folder through one helper. Smart pointers free the property blocks
 * and release the folders on every return, and the identifiers passed on are pointers into those
 * blocks, not copies. Filing reads all it needs from the message before releasing it, and only
 * then goes to the folders.
 */
#include "platform/mapi/host/sent_mail.h"

#include <memory>

#include "platform/mapi/host/mapi_buffer_internal.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace mapi::host {
namespace {

using PropValues = std::unique_ptr<SPropValue, BufferFree>;

// Lets unique_ptr hold a COM reference: leaving the scope gives it back, and release() hands it to
// the caller.
struct ReleaseObject {
    void operator()(IUnknown* object) const {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <class T>
using Held = std::unique_ptr<T, ReleaseObject>;

// A property that is missing comes back with another tag, and its union must then not be read as a
// binary. The tag is therefore compared first.
bool HasBinary(const SPropValue& value, ULONG tag) {
    return value.ulPropTag == tag && value.Value.bin.cb != 0 && value.Value.bin.lpb != nullptr;
}

HRESULT OpenFolder(LPMDB store, const SBinary& id, Held<IMAPIFolder>* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (HRESULT hr = store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                      &object);
        FAILED(hr)) {
        return hr;
    }
    if (object == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    void* asFolder = nullptr;
    // The object arrives as IUnknown, so the folder interface is asked for even though OpenEntry
    // was given its identifier. The query adds a reference of its own, and the first one is
    // released whether or not it succeeds.
    const HRESULT hr = object->QueryInterface(IID_IMAPIFolder, &asFolder);
    object->Release();
    if (FAILED(hr)) {
        return hr;
    }
    folder->reset(static_cast<IMAPIFolder*>(asFolder));
    return S_OK;
}

// A warning that names the one message of the list as not done is a failure here: reported as
// success, the caller would think the message filed while it still sits in the Outbox.
HRESULT WholeOrFailed(HRESULT hr) {
    return hr == MAPI_W_PARTIAL_COMPLETION ? MAPI_E_CALL_FAILED : hr;
}

}  // namespace

HRESULT OpenStoreFolder(LPMDB store, ULONG tag, IMAPIFolder** folder) {
    if (store == nullptr || folder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPSPropValue value = nullptr;
    if (HRESULT hr = HrGetOneProp(store, tag, &value); FAILED(hr)) {
        return hr;
    }
    const PropValues held(value);
    if (!HasBinary(*value, tag)) {
        return MAPI_E_NOT_FOUND;
    }
    Held<IMAPIFolder> opened;
    if (HRESULT hr = OpenFolder(store, value->Value.bin, &opened); FAILED(hr)) {
        return hr;
    }
    *folder = opened.release();
    return S_OK;
}

HRESULT FileSentMessage(LPMDB store, LPMESSAGE message) {
    if (message == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Indexes into the returned values, in the same order as the tags on the next line.
    enum { kEntryId, kParent, kDeleteAfterSubmit, kSentMail, kCount };
    SizedSPropTagArray<kCount> tags{kCount, {PR_ENTRYID, PR_PARENT_ENTRYID, PR_DELETE_AFTER_SUBMIT, PR_SENTMAIL_ENTRYID}};
    ULONG count = 0;
    LPSPropValue raw = nullptr;
    const HRESULT read = message->GetProps(tags.AsTagArray(), 0, &count, &raw);
    // The result of GetProps is kept and judged later, so that the release comes ahead of each
    // return below.
    message->Release();  // taken over
    PropValues values(raw);
    // Tested only now, because the message must be released even when there is no store.
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    if (FAILED(read)) {
        return read;
    }
    if (values == nullptr || count != kCount || !HasBinary(raw[kEntryId], PR_ENTRYID) ||
        !HasBinary(raw[kParent], PR_PARENT_ENTRYID)) {
        return MAPI_E_NOT_FOUND;
    }
    Held<IMAPIFolder> parent;
    if (HRESULT hr = OpenFolder(store, raw[kParent].Value.bin, &parent); FAILED(hr)) {
        return hr;
    }
    // Points at the identifier inside `values`, which therefore has to stay alive until the folder
    // call has returned.
    ENTRYLIST one{1, &raw[kEntryId].Value.bin};
    if (raw[kDeleteAfterSubmit].ulPropTag == PR_DELETE_AFTER_SUBMIT && raw[kDeleteAfterSubmit].Value.b != 0) {
        return WholeOrFailed(parent->DeleteMessages(&one, 0, nullptr, 0));
    }
    // Declared outside the branch because `destination` may point into this block, which must last
    // until the folder is opened.
    PropValues storeSentMail;
    SBinary destination{};
    // A folder named by the message takes precedence, and the store is not asked for its own in
    // that case.
    if (HasBinary(raw[kSentMail], PR_SENTMAIL_ENTRYID)) {
        destination = raw[kSentMail].Value.bin;
    } else {
        LPSPropValue sentItems = nullptr;
        if (HRESULT hr = HrGetOneProp(store, PR_IPM_SENTMAIL_ENTRYID, &sentItems); FAILED(hr)) {
            return hr;
        }
        storeSentMail.reset(sentItems);
        if (!HasBinary(*sentItems, PR_IPM_SENTMAIL_ENTRYID)) {
            return MAPI_E_NOT_FOUND;
        }
        destination = sentItems->Value.bin;
    }
    Held<IMAPIFolder> sentMail;
    if (HRESULT hr = OpenFolder(store, destination, &sentMail); FAILED(hr)) {
        return hr;
    }
    // The call is made on the folder that holds the message, with the destination passed as an
    // interface of the stated type.
    return WholeOrFailed(parent->CopyMessages(&one, &IID_IMAPIFolder, sentMail.get(), 0, nullptr, MESSAGE_MOVE));
}

}  // namespace mapi::host
