#include "mapi/msgstore/server_folder.h"

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_interfaces.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/validate.h"

namespace sorvan {

CMAPIFolder::CMAPIFolder(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                         std::unique_ptr<PropValueList> props, ULONG access, NamedPropCache* names)
    : CGenericProp(store->BackEnd(), &parent, &entryId, std::move(props), access), store_(store) {
    store_->AddRef();
    SetNamedProps(names);
    if (store_->SpoolerSide()) {
        AddState(kStateSpoolerSide);
    }
}

CMAPIFolder::~CMAPIFolder() {
    store_->Release();
}

HRESULT CMAPIFolder::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMAPIContainer ||
        riid == IID_IMAPIFolder || riid == IID_SORVAN_IMAPIProp || riid == IID_SORVAN_IMAPIFolder) {
        *object = static_cast<IMAPIFolder*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

ULONG CMAPIFolder::AddRef() {
    return Generic().AddRefCount();
}

ULONG CMAPIFolder::Release() {
    const ULONG left = Generic().ReleaseCount();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CMAPIFolder::NotYet() {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMAPIFolder::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

HRESULT CMAPIFolder::SaveChanges(ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) {
    return NotYet();
}
HRESULT CMAPIFolder::GetPropList(ULONG, LPSPropTagArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) {
    return NotYet();
}
HRESULT CMAPIFolder::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::DeleteProps(LPSPropTagArray, LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                            LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                               LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
    return NotYet();
}
HRESULT CMAPIFolder::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) {
    return NotYet();
}
HRESULT CMAPIFolder::GetContentsTable(ULONG, LPMAPITABLE*) {
    return NotYet();
}
HRESULT CMAPIFolder::GetHierarchyTable(ULONG, LPMAPITABLE*) {
    return NotYet();
}
HRESULT CMAPIFolder::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) {
    return NotYet();
}
HRESULT CMAPIFolder::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) {
    return NotYet();
}
HRESULT CMAPIFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE*) {
    return NotYet();
}
HRESULT CMAPIFolder::CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::CreateFolder(ULONG, LPTSTR, LPTSTR, LPCIID, ULONG, IMAPIFolder**) {
    return NotYet();
}
HRESULT CMAPIFolder::CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) {
    return NotYet();
}
HRESULT CMAPIFolder::SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) {
    return NotYet();
}
HRESULT CMAPIFolder::SaveContentsSort(LPSSortOrderSet, ULONG) {
    return NotYet();
}
HRESULT CMAPIFolder::EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}

}  // namespace sorvan
