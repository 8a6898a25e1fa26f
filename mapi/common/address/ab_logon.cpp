/*
 * Manages the lifetime of a reference-counted address-book logon, which keeps its support object
 * alive from construction to destruction.
 */
#include "mapi/common/address/ab_logon.h"

#include <new>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {

CABLogon* CABLogon::Create(ProfileContext* context, LPMAPISUP support, const SPropValue*, IUnknown* owner) {
    // Gives null when memory runs out, so the result needs a test.
    return new (std::nothrow) CABLogon(context, support, owner);
}

CABLogon::CABLogon(ProfileContext* context, LPMAPISUP support, IUnknown* owner)
    : context_(context), support_(support), owner_(owner) {
    if (support_ != nullptr) {
        support_->AddRef();
    }
}

CABLogon::~CABLogon() {
    if (support_ != nullptr) {
        support_->Release();
    }
}

ULONG CABLogon::Release() {
    // The count is kept in a local because no member may be touched after the delete.
    const ULONG left = refs_.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CABLogon::RefreshRecipientTable(ITableData* table) {
    return table == nullptr ? E_INVALIDARG : S_OK;
}

}  // namespace sorvan
