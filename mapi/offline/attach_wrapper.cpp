/*
 * Forwards IAttach calls to an inner attachment and, after a successful change, passes the news to
 * the message that holds it. The constructor fixes the route once: a given parent wrapper gets
 * marked, otherwise a root message found in the offline store has its sync keys reset, and with
 * neither the news stops here. SetProps and DeleteProps report at once through Propagate,
 * SaveChanges only when modified properties are on record. GetProps and OpenProperty also pass
 * their results through the store wrapper, which the counted reference taken at construction keeps
 * alive.
 */
#include "mapi/offline/attach_wrapper.h"

#include <new>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/wrapper_query.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

CAttachWrapper* CAttachWrapper::Create(LPATTACH inner, CMsgStoreWrapper* store, CMessageWrapper* parent) {
    if (inner == nullptr || store == nullptr) {
        // A null store uses up the caller's reference too, so the caller never releases `inner`
        // after this call, however it ends.
        if (inner != nullptr) {
            inner->Release();
        }
        return nullptr;
    }
    auto* wrapper = new (std::nothrow) CAttachWrapper(inner, store, parent);
    // When the allocation fails the constructor has not run, so no reference on the store or the
    // parent exists yet and only `inner` has to be given back.
    if (wrapper == nullptr) {
        inner->Release();
    }
    return wrapper;
}

CAttachWrapper::CAttachWrapper(LPATTACH inner, CMsgStoreWrapper* store, CMessageWrapper* parent)
    : GenericWrapper(inner), store_(store), inner_(inner), parent_(parent) {
    store_->GenericWrapper::AddRef();
    // With a parent the search below is skipped, so at most one of `parent_` and `localParent_` is
    // ever set.
    if (parent_ != nullptr) {
        static_cast<GenericWrapper*>(parent_)->AddRef();
        return;
    }
    IMsgStore* local = store_->OfflineStore();
    if (local == nullptr) {
        return;
    }
    std::vector<BYTE> folder;
    LPMESSAGE root = CMessageWrapper::FindRootMessage(local, inner_, &folder);
    if (root == nullptr) {
        return;
    }
    LPSPropValue flags = nullptr;
    // Unreadable flags count as not associated, and the message is kept. Example: flags 0x41
    // masked with MSGFLAG_ASSOCIATED (0x40) give 0x40, so the root is released; flags 0x01 give 0
    // and its reference moves to `localParent_`.
    if (SUCCEEDED(HrGetOneProp(root, PR_MESSAGE_FLAGS, &flags)) && flags != nullptr &&
        (flags->Value.ul & MSGFLAG_ASSOCIATED) != 0) {
        root->Release();  // an associated message keeps no sync keys of its own
    } else {
        localParent_ = root;
    }
    MAPIFreeBuffer(flags);
}

CAttachWrapper::~CAttachWrapper() {
    if (parent_ != nullptr) {
        static_cast<GenericWrapper*>(parent_)->Release();
    }
    if (localParent_ != nullptr) {
        localParent_->Release();
    }
    // The store wrapper goes last, so it still exists while the attachment is released.
    inner_->Release();
    store_->GenericWrapper::Release();
}

// Returns nothing, because the inner call has already succeeded by now: a failed reset shows up in
// the log, not in the caller's result.
void CAttachWrapper::Propagate() {
    if (parent_ != nullptr) {
        parent_->MarkAttachmentsDirty();
        return;
    }
    if (localParent_ == nullptr) {
        return;
    }
    // The three keys at 0: the next synchronisation takes the whole message as changed. The reset
    // is saved here (nobody else saves this instance); a failure stays the attachment's affair.
    SPropValue keys[3] = {};
    // Only the tags need filling in, since the `{}` initialiser has already zeroed the values.
    keys[0].ulPropTag = PR_PROP_SYNC_KEY;
    keys[1].ulPropTag = PR_BODY_SYNC_KEY;
    keys[2].ulPropTag = PR_ATTACH_SYNC_KEY;
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = localParent_->SetProps(3, keys, &problems);
    MAPIFreeBuffer(problems);
    if (SUCCEEDED(hr)) {
        // KEEP_OPEN_READWRITE leaves the message writable, so the next change can reset the keys
        // through the same `localParent_`.
        hr = localParent_->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (FAILED(hr)) {
        LogWarning("AttachWrapper: unable to reset the sync keys of the parent message: %s",
                   FormatResult(hr).Text());
    }
}

HRESULT CAttachWrapper::QueryInterface(REFIID riid, void** object) {
    // IAttach derives from IMAPIProp and that from IUnknown, so the one IAttach pointer serves all
    // three identifiers.
    return QueryWrapperInterface(this, static_cast<IAttach*>(this),
                                 {&IID_IAttachment, &IID_IMAPIProp, &IID_IUnknown}, riid, object);
}

ULONG CAttachWrapper::AddRef() {
    // References taken through either base class land in GenericWrapper's one count.
    return GenericWrapper::AddRef();
}

ULONG CAttachWrapper::Release() {
    return GenericWrapper::Release();
}

HRESULT CAttachWrapper::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    return inner_->GetLastError(hResult, ulFlags, lppMAPIError);
}

HRESULT CAttachWrapper::SaveChanges(ULONG ulFlags) {
    const HRESULT hr = inner_->SaveChanges(ulFlags);
    if (FAILED(hr)) {
        return hr;
    }
    // A stream or storage of the attachment was changed: its record stays, so every later save
    // tells again (the attachment keeps no record of its own in the store).
    if (HasUnsavedModProps()) {
        Propagate();
    }
    return hr;
}

HRESULT CAttachWrapper::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                 LPSPropValue* lppPropArray) {
    if (CMsgStoreWrapper::IsWrapperValueRequest(lpPropTagArray)) {
        return store_->AnswerWrapperValue(lpcValues, lppPropArray);
    }
    // Both outputs are dereferenced for the fix-up below, so null cannot be left for the inner
    // attachment to reject.
    if (lpcValues == nullptr || lppPropArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const HRESULT hr = inner_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
    return store_->FixupOfflineProps(hr, *lpcValues, *lppPropArray, inner_, -1, false);
}

HRESULT CAttachWrapper::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    return inner_->GetPropList(ulFlags, lppPropTagArray);
}

HRESULT CAttachWrapper::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                     LPUNKNOWN* lppUnk) {
    if (lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPUNKNOWN opened = nullptr;
    HRESULT hr = inner_->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, &opened);
    // WrapObject receives the failure code as well, and its result replaces the inner one. Passing
    // `this` ties the opened property to this wrapper.
    hr = store_->WrapObject(hr, &opened, ulFlags, ulPropTag, this);
    *lppUnk = opened;
    return hr;
}

HRESULT CAttachWrapper::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    const HRESULT hr = inner_->SetProps(cValues, lpPropArray, lppProblems);
    // Only `hr` is tested, so a success that reports problems for single properties still
    // propagates. Without a parent, each such call saves the local message at once, before the
    // attachment's own SaveChanges.
    if (SUCCEEDED(hr)) {
        Propagate();
    }
    return hr;
}

HRESULT CAttachWrapper::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    const HRESULT hr = inner_->DeleteProps(lpPropTagArray, lppProblems);
    if (SUCCEEDED(hr)) {
        Propagate();
    }
    return hr;
}

HRESULT CAttachWrapper::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                               ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                               LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    // `lpDestObj` is handed on just as the caller gave it, even if it is itself a wrapper.
    return inner_->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                          lpDestObj, ulFlags, lppProblems);
}

HRESULT CAttachWrapper::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                  LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                  ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    return inner_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags,
                             lppProblems);
}

HRESULT CAttachWrapper::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                        ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    return inner_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
}

HRESULT CAttachWrapper::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                        LPSPropTagArray* lppPropTags) {
    // The tags carry the inner attachment's own numbering; nothing is translated here.
    return inner_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
}

}  // namespace sorvan
