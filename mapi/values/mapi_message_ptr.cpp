/*
 * Implements the message holder around one routine, Reset, which saves, releases and clears.
 * Assignment, FromMessage, the two opens and Create first empty the holder through Discard, then
 * fill it and set the result. Since emptying sets the result to MAPI_E_UNCONFIGURED, a failure has
 * to be stored after it.
 */
#include "mapi/values/mapi_message_ptr.h"

#include "lib/base/core/log_hook.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

MapiMessagePtr::MapiMessagePtr() : result_(MAPI_E_UNCONFIGURED) {}

// The identifier is copied first because that can fail; the holder then stays empty and has no
// reference to give back. The changed flag is not copied, so a pending save stays with the source.
MapiMessagePtr::MapiMessagePtr(const MapiMessagePtr& other) : result_(other.result_) {
    if (FAILED(entryId_.Assign(other.entryId_))) {
        result_ = E_OUTOFMEMORY;
        return;
    }
    message_ = other.message_;
    AddRefTracked(message_, __FILE__, __LINE__);
}

MapiMessagePtr& MapiMessagePtr::operator=(const MapiMessagePtr& other) {
    // Without this check, Discard would clear the very identifier and message about to be copied.
    if (this == &other) {
        return *this;
    }
    Discard();
    if (FAILED(entryId_.Assign(other.entryId_))) {
        result_ = E_OUTOFMEMORY;
        return *this;
    }
    result_ = other.result_;
    message_ = other.message_;
    AddRefTracked(message_, __FILE__, __LINE__);
    return *this;
}

void MapiMessagePtr::Discard() {
    // Nobody is left to answer for the save of a message that is being replaced or dropped: the log
    // keeps the failure.
    const HRESULT saved = Reset();
    if (FAILED(saved)) {
        LogWarning("MapiMessagePtr: saving the message before letting it go failed: 0x%08X",
                   static_cast<unsigned>(saved));
    }
}

HRESULT MapiMessagePtr::Reset() {
    HRESULT saved = S_OK;
    if (message_ != nullptr) {
        if (changed_) {
            saved = message_->SaveChanges(0);
        }
        // Reached even when the save failed, so a refused save does not keep the message alive.
        if (owned_) {
            ReleaseTracked(message_, __FILE__, __LINE__);
        }
        message_ = nullptr;
    }
    changed_ = false;
    owned_ = true;
    entryId_.Clear();
    result_ = MAPI_E_UNCONFIGURED;
    return saved;
}

HRESULT MapiMessagePtr::FromMessage(LPMESSAGE message, bool addRef, bool owned, bool entryIdOptional) {
    Discard();
    if (message == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    // Read before the message is stored: on failure nothing has been taken, and the caller's
    // reference is untouched.
    const HRESULT hr = ReadHeldEntryId(message, PR_ENTRYID, &entryId_);
    if (FAILED(hr) && !entryIdOptional) {
        return result_ = hr;
    }
    message_ = message;
    owned_ = owned;
    if (addRef) {
        AddRefTracked(message_, __FILE__, __LINE__);
    }
    return result_ = S_OK;
}

HRESULT MapiMessagePtr::OpenFromStore(LPMDB store, ULONG size, LPENTRYID entryId, ULONG flags) {
    // The identifier may be this holder's own, which Reset frees: work on a copy.
    HeldEntryId id;
    const HRESULT copied = id.Assign(size, entryId);
    Discard();
    // Checked only after Discard, which would overwrite the result; the old message goes even when
    // the copy fails.
    if (FAILED(copied)) {
        return result_ = copied;
    }
    if (store == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    return result_ = OpenHeldEntry(store, id, IID_IMessage, MAPI_MESSAGE, flags, &message_, &entryId_);
}

HRESULT MapiMessagePtr::OpenFromFolder(LPMAPICONTAINER folder, ULONG size, LPENTRYID entryId, ULONG flags) {
    HeldEntryId id;
    const HRESULT copied = id.Assign(size, entryId);
    Discard();
    if (FAILED(copied)) {
        return result_ = copied;
    }
    if (folder == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    return result_ = OpenHeldEntry(folder, id, IID_IMessage, MAPI_MESSAGE, flags, &message_, &entryId_);
}

HRESULT MapiMessagePtr::Create(LPMAPIFOLDER folder, ULONG flags, bool skipEntryId) {
    Discard();
    if (folder == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    LPMESSAGE message = nullptr;
    HRESULT hr = folder->CreateMessage(&IID_IMessage, flags, &message);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    // Adopts the reference that CreateMessage returned, without adding one; Discard has set
    // `owned_` to true, so Reset will release it.
    message_ = message;
    if (skipEntryId) {
        return result_ = S_OK;
    }
    hr = ReadHeldEntryId(message_, PR_ENTRYID, &entryId_);
    if (FAILED(hr)) {
        // Some stores assign the identifier only when the message is first saved.
        hr = message_->SaveChanges(KEEP_OPEN_READWRITE);
        if (SUCCEEDED(hr)) {
            hr = ReadHeldEntryId(message_, PR_ENTRYID, &entryId_);
        }
    }
    if (FAILED(hr)) {
        // Releases the new message without another save, as the changed flag is false. `hr` keeps
        // the failure while Discard resets the result.
        Discard();
        return result_ = hr;
    }
    return result_ = S_OK;
}

HRESULT MapiMessagePtr::RefreshEntryId() {
    if (message_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    // A failed read becomes the holder's result, but the message stays held.
    return result_ = ReadHeldEntryId(message_, PR_ENTRYID, &entryId_);
}

}  // namespace sorvan
