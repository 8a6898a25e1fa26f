#include "mapi/msgstore/server_message.h"

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_interfaces.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/validate.h"

namespace sorvan {

CMessage::CMessage(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                   std::unique_ptr<PropValueList> props, ULONG access, IAttach* parentAttachment,
                   NamedPropCache* names, CTableData* recipients, std::unique_ptr<BodyStructurePart> tree)
    : CGenericProp(store->BackEnd(), &parent, &entryId, std::move(props), access),
      store_(store),
      parentAttachment_(parentAttachment),
      recipients_(recipients),
      tree_(std::move(tree)) {
    store_->AddRef();
    if (parentAttachment_ != nullptr) {
        parentAttachment_->AddRef();
    }
    SetNamedProps(names);
    if (store_->SpoolerSide()) {
        AddState(kStateSpoolerSide);
    }
}

CMessage::~CMessage() {
    if (recipients_ != nullptr) {
        recipients_->Release();
    }
    tree_.reset();
    if (parentAttachment_ != nullptr) {
        parentAttachment_->Release();
    }
    // Last: the store may go with this reference.
    store_->Release();
}

HRESULT CMessage::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMessage ||
        riid == IID_SORVAN_IMAPIProp || riid == IID_SORVAN_IMessage) {
        *object = static_cast<IMessage*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

ULONG CMessage::AddRef() {
    return Generic().AddRefCount();
}

ULONG CMessage::Release() {
    const ULONG left = Generic().ReleaseCount();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CMessage::NotYet() {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMessage::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

HRESULT CMessage::SaveChanges(ULONG) {
    return NotYet();
}
HRESULT CMessage::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) {
    return NotYet();
}
HRESULT CMessage::GetPropList(ULONG, LPSPropTagArray*) {
    return NotYet();
}
HRESULT CMessage::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) {
    return NotYet();
}
HRESULT CMessage::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMessage::DeleteProps(LPSPropTagArray, LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMessage::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                         LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMessage::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                            LPSPropProblemArray*) {
    return NotYet();
}
HRESULT CMessage::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
    return NotYet();
}
HRESULT CMessage::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) {
    return NotYet();
}
HRESULT CMessage::GetAttachmentTable(ULONG, LPMAPITABLE*) {
    return NotYet();
}
HRESULT CMessage::OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) {
    return NotYet();
}
HRESULT CMessage::CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) {
    return NotYet();
}
HRESULT CMessage::DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return NotYet();
}
HRESULT CMessage::GetRecipientTable(ULONG, LPMAPITABLE*) {
    return NotYet();
}
HRESULT CMessage::ModifyRecipients(ULONG, LPADRLIST) {
    return NotYet();
}
HRESULT CMessage::SubmitMessage(ULONG) {
    return NotYet();
}
HRESULT CMessage::SetReadFlag(ULONG) {
    return NotYet();
}

}  // namespace sorvan
