/*
 * Answers the spooler's calls and keeps its status row in step with the logon's status word. A
 * switch or a flush first goes through the word, which returns what changed; the spooler is
 * notified and the row rewritten from that result. The status object is made at the first request
 * for it and given up at logoff or, failing that, in the destructor. Several calls have nothing to
 * do here and only return success with empty results.
 */
#include "mapi/transport/xp_logon.h"

#include <new>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// The one address type, static for the process as the spooler keeps the array.
char16_t kSmtp[] = u"SMTP";
// The cast passes wide text through LPTSTR; it is right only together with the MAPI_UNICODE flag
// that AddressTypes returns.
LPTSTR kAddressTypes[] = {reinterpret_cast<LPTSTR>(kSmtp)};

}  // namespace

// Null means no support object or no memory. In both cases the constructor has not run, so
// `serviceProps` has not been taken over and is not freed here.
CXPLogon* CXPLogon::Create(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync,
                           ProfileContext* context) {
    if (support == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) CXPLogon(support, serviceProps, std::move(sync), context);
}

CXPLogon::CXPLogon(LPMAPISUP support, LPSPropValue serviceProps, XPStatusWord::SyncSwitch sync,
                   ProfileContext* context)
    : support_(support), serviceProps_(serviceProps), word_(std::move(sync)), context_(context) {
    AddRefTracked(support_, __FILE__, __LINE__);
}

CXPLogon::~CXPLogon() {
    // Logs out and closes the submission connection first: it belongs to this logon.
    stub_.reset();
    // Still set only when the status object was opened and no logoff followed.
    if (status_ != nullptr) {
        status_->Release();
    }
    MAPIFreeBuffer(serviceProps_);
    ReleaseTracked(support_, __FILE__, __LINE__);
}

HRESULT CXPLogon::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid == IID_IXPLogon || riid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IXPLogon*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CXPLogon::Release() {
    // The count is kept in a local because the object, and `refs_` with it, may be gone by the
    // return.
    const ULONG left = refs_.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

// The five pointers are checked before the first write, so a failed call leaves the caller's
// variables as they were. The type array is static and stays ours: the caller must not free it.
HRESULT CXPLogon::AddressTypes(ULONG* flags, ULONG* typeCount, LPTSTR** types, ULONG* uidCount, LPMAPIUID** uids) {
    if (flags == nullptr || typeCount == nullptr || types == nullptr || uidCount == nullptr || uids == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *flags = MAPI_UNICODE;
    *typeCount = 1;
    *types = kAddressTypes;
    *uids = XPLogon::TransportUids(uidCount);
    LogDebug("XPLogon::AddressTypes: returns one type (SMTP) and %u MAPIUIDs", *uidCount);
    return S_OK;
}

// Unlike AddressTypes, a null pointer is no error here: each result that was asked for is cleared,
// which reports no options.
HRESULT CXPLogon::RegisterOptions(ULONG* flags, ULONG* optionCount, LPOPTIONDATA* options) {
    if (flags != nullptr) {
        *flags = 0;
    }
    if (optionCount != nullptr) {
        *optionCount = 0;
    }
    if (options != nullptr) {
        *options = nullptr;
    }
    return S_OK;
}

HRESULT CXPLogon::TransportNotify(ULONG* flags, LPVOID*) {
    if (flags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The word is changed before anything else, so the row written by UpdateStatus below already
    // shows the new state.
    const XPStatusWord::Change change = word_.Notify(*flags);
    LogInfo("XPLogon::TransportNotify(flags=%08X)[oldStatus=%08X]: newStatus=%08X", *flags, change.oldWord,
            change.newWord);
    // The spooler is called only now, with no lock of the logon held.
    if (change.notifySentDeferred) {
        (void)support_->SpoolerNotify(NOTIFY_SENTDEFERRED, nullptr);
    }
    // A notification that changes nothing costs no write of the status row.
    if (change.Changed()) {
        UpdateStatus();
    }
    return S_OK;
}

HRESULT CXPLogon::Idle(ULONG) {
    return S_OK;
}

// Can be called again: the second call finds null and does nothing. The submission connection is
// not closed here but in the destructor.
HRESULT CXPLogon::TransportLogoff(ULONG) {
    CXPMAPIStatus* status = nullptr;
    {
        // The pointer is taken out under the lock and released after it, so if this is the last
        // reference, the status object is not destroyed while the mutex is held.
        std::lock_guard lock(statusMutex_);
        status = status_;
        status_ = nullptr;
    }
    if (status != nullptr) {
        status->Release();
    }
    return S_OK;
}

HRESULT CXPLogon::EndMessage(ULONG_PTR, ULONG* flags) {
    if (flags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *flags = word_.EndMessageFlags();
    return S_OK;
}

HRESULT CXPLogon::Poll(ULONG* incoming) {
    if (incoming != nullptr) {
        *incoming = 0;
    }
    return S_OK;
}

HRESULT CXPLogon::StartMessage(ULONG, LPMESSAGE, ULONG_PTR*) {
    return S_OK;
}

HRESULT CXPLogon::OpenStatusEntry(LPCIID, ULONG flags, ULONG* objectType, LPMAPISTATUS* entry) {
    if (entry == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *entry = nullptr;
    // Refused before the lock and before any creation, with `*entry` already null.
    if ((flags & MAPI_MODIFY) != 0) {
        LogWarning("XPLogon::OpenStatusEntry(flags=%08X): deny modify access to status entry", flags);
        return E_ACCESSDENIED;
    }
    // Held over the creation and the AddRef below: two callers cannot make two objects, and a
    // logoff on another thread cannot release the object before the caller has its own reference.
    std::lock_guard lock(statusMutex_);
    if (status_ == nullptr) {
        LPPROFSECT section = nullptr;
        (void)support_->OpenProfileSection(nullptr, 0, &section);
        // A profile section that could not be opened is passed on as null and does not by itself
        // fail the call.
        status_ = CXPMAPIStatus::Create(this, section);
        if (section != nullptr) {
            section->Release();
        }
        if (status_ == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    // The first reference stays with the logon until logoff; this one is the caller's to release.
    status_->AddRef();
    *entry = status_;
    if (objectType != nullptr) {
        *objectType = MAPI_STATUS;
    }
    return S_OK;
}

HRESULT CXPLogon::FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG flags) {
    const XPStatusWord::Change change = word_.Flush(flags);
    HRESULT hr = S_OK;
    if (change.notifySentDeferred) {
        // Here the spooler's answer becomes the result, where TransportNotify ignores it. The row
        // below is written whatever that answer was, and even when the word did not change.
        hr = support_->SpoolerNotify(NOTIFY_SENTDEFERRED, nullptr);
    }
    UpdateStatus();
    return hr;
}

void CXPLogon::UpdateStatus() {
    // Read once, so the code and the text in the row describe the same state even if another
    // thread changes the word meanwhile.
    const ULONG word = word_.Word();
    SPropValue values[2]{};
    values[0].ulPropTag = PR_STATUS_CODE;
    values[0].Value.ul = word;
    ULONG count = 1;
    // Declared outside the block below because the row's value points into it until
    // ModifyStatusRow returns.
    std::u16string text;
    // Without a text for this state the count stays 1 and only the status code is written.
    if (const char* found = LoadLanguageString(XPStatusWord::StatusStringId(word)); found != nullptr) {
        text = win32::Utf8ToUtf16(found);
        values[1].ulPropTag = PR_STATUS_STRING_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(text.data());
        count = 2;
    }
    if (HRESULT hr = support_->ModifyStatusRow(count, values, STATUS_ROW_UPDATE); FAILED(hr)) {
        LogWarning("XPLogon::UpdateStatus(addValidate=no, validateOk=no): unable to update status row: %08X",
                   static_cast<unsigned>(hr));
    }
}

}  // namespace sorvan
