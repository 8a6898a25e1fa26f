/*
 * Wraps a property object made by CreateIProp and adds a reference count, a read-only mark and
 * fixed answers for saving and name mapping. Create takes the one reference to the inner object,
 * the destructor gives it back, and the methods between pass their arguments on unchanged. The
 * mutex covers the reference count only; forwarded calls do not take it.
 */
#include "mapi/common/profile/ui_mapi_prop.h"

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {

HRESULT CUIMAPIProp::Create(bool readOnly, LPALLOCATEBUFFER allocate, LPALLOCATEMORE more, LPFREEBUFFER release,
                            CUIMAPIProp** made) {
    *made = nullptr;
    LPPROPDATA inner = nullptr;
    const SCODE sc = CreateIProp(&IID_IMAPIPropData, allocate, more, release, nullptr, &inner);
    // Anything but S_OK with an object is a failure. A success code without an object, or another
    // success code with one, becomes E_FAIL, and an object that did arrive is released.
    if (sc != S_OK || inner == nullptr) {
        if (inner != nullptr) {
            inner->Release();
        }
        return FAILED(sc) ? sc : E_FAIL;
    }
    *made = new CUIMAPIProp(inner, readOnly);
    return S_OK;
}

CUIMAPIProp::~CUIMAPIProp() {
    inner_->Release();
}

// Only the wrapper's own identity is given out: asking for IID_IMAPIPropData gets E_NOINTERFACE,
// although the inner object was created with it.
HRESULT CUIMAPIProp::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(lock_);
    if (IsEqualIID(riid, IID_IMAPIProp) || IsEqualIID(riid, IID_IUnknown)) {
        // Counts directly instead of calling AddRef, which would lock the same non-recursive mutex
        // again.
        ++references_;
        *object = static_cast<IMAPIProp*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUIMAPIProp::AddRef() {
    std::lock_guard guard(lock_);
    ULONG count = references_.load();
    // A count of 0 means deletion has begun, and a late AddRef must not bring the object back.
    if (count != 0) {
        count = ++references_;
    }
    return count;
}

ULONG CUIMAPIProp::Release() {
    ULONG count = 0;
    {
        std::lock_guard guard(lock_);
        // Without this check the unsigned count would wrap from 0 to 4294967295.
        if (references_.load() == 0) {
            return 0;
        }
        count = --references_;
    }
    // The lock's scope has ended by now, as it must, because deleting the object destroys the
    // mutex. `count` is a local copy, so it can still be returned afterwards.
    if (count == 0) {
        delete this;
    }
    return count;
}

// Asks the inner object, which never hears of errors produced by the wrapper itself, such as
// E_NOINTERFACE or MAPI_E_NO_SUPPORT.
HRESULT CUIMAPIProp::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    return inner_->GetLastError(hResult, ulFlags, lppMAPIError);
}

HRESULT CUIMAPIProp::SaveChanges(ULONG) {
    return S_OK;
}

HRESULT CUIMAPIProp::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                              LPSPropValue* lppPropArray) {
    return inner_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
}

HRESULT CUIMAPIProp::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    return inner_->GetPropList(ulFlags, lppPropTagArray);
}

HRESULT CUIMAPIProp::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                  LPUNKNOWN* lppUnk) {
    return inner_->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
}

// Takes effect on the inner object at once, without waiting for SaveChanges. The read-only mark is
// not consulted here; code that cares has to ask ReadOnly().
HRESULT CUIMAPIProp::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    return inner_->SetProps(cValues, lpPropArray, lppProblems);
}

HRESULT CUIMAPIProp::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    return inner_->DeleteProps(lpPropTagArray, lppProblems);
}

HRESULT CUIMAPIProp::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                            ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                            ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    return inner_->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj,
                          ulFlags, lppProblems);
}

HRESULT CUIMAPIProp::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                               LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                               LPSPropProblemArray* lppProblems) {
    return inner_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
}

// Refuses without writing to the output pointers, so callers must check the result before using
// them; GetIDsFromNames does the same.
HRESULT CUIMAPIProp::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CUIMAPIProp::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) {
    return MAPI_E_NO_SUPPORT;
}

}  // namespace sorvan
