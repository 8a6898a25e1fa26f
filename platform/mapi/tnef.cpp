/*
 * Refuses every open, clearing the out pointer before the argument check so that no failure leaves
 * a stale value.
 */
#include "platform/mapi/tnef.h"

#include "platform/mapi/mapi_errors.h"

HRESULT OpenTnefStreamEx(LPVOID, LPSTREAM lpStream, LPTSTR, ULONG, LPMESSAGE, WORD, LPADRBOOK, LPITNEF* lppTNEF) {
    if (lppTNEF != nullptr) {
        *lppTNEF = nullptr;
    }
    if (lpStream == nullptr || lppTNEF == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return MAPI_E_NO_SUPPORT;
}
