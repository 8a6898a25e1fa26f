/*
 * Gives the interface's default answers: calls that a derived class does not override are refused
 * with MAPI_E_NO_SUPPORT, report 0 or return an empty text, and no server exchange takes place.
 */
#include "mapi/common/backend/back_end.h"

#include "platform/mapi/mapi_errors.h"

namespace sorvan {

HRESULT CBackEnd::QueryInterface(REFIID /*iid*/, void** object) {
    // A null `object` is tolerated and gets the same answer.
    if (object != nullptr) {
        *object = nullptr;
    }
    return MAPI_E_NO_SUPPORT;
}

ULONG CBackEnd::Reserved() {
    return 0;
}

HRESULT CBackEnd::Unsupported() {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CBackEnd::GetNamedPropIds(ULONG, const ULONG*, const MAPINAMEID* const*, SPropTagArray*, ULONG*, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CBackEnd::GetNamesFromPropIds(ULONG, const ULONG*, const ULONG*, ULONG, const GUID*, ULONG, ULONG,
                                      MAPINAMEID**) {
    return MAPI_E_NO_SUPPORT;
}

std::u16string CBackEnd::LastRefusalText() const {
    return {};
}

}  // namespace sorvan
