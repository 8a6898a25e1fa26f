#include "platform/mapi/host/mapi_stub.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::host {
namespace {

const SorvanMapiFunctionTable* g_functions = nullptr;

}  // namespace

bool BindMapiStub() {
    static std::once_flag once;
    std::call_once(once, [] {
        using Getter = const SorvanMapiFunctionTable* (*)();
        auto getter = reinterpret_cast<Getter>(::dlsym(RTLD_DEFAULT, "SorvanMapiFunctions"));
        const SorvanMapiFunctionTable* table = getter != nullptr ? getter() : nullptr;
        if (table != nullptr && table->version == kSorvanMapiFunctionsVersion) {
            g_functions = table;
        }
    });
    return g_functions != nullptr;
}

}  // namespace mapi::host

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (mapi::host::g_functions == nullptr) {
        if (lppBuffer != nullptr) {
            *lppBuffer = nullptr;
        }
        return MAPI_E_NOT_INITIALIZED;
    }
    return mapi::host::g_functions->allocateBuffer(cbSize, lppBuffer);
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (mapi::host::g_functions == nullptr) {
        if (lppBuffer != nullptr) {
            *lppBuffer = nullptr;
        }
        return MAPI_E_NOT_INITIALIZED;
    }
    return mapi::host::g_functions->allocateMore(cbSize, lpObject, lppBuffer);
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    return mapi::host::g_functions != nullptr ? mapi::host::g_functions->freeBuffer(lpBuffer) : 0;
}

HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                         ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry) {
    return mapi::host::g_functions != nullptr
               ? mapi::host::g_functions->wrapStoreEntryId(ulFlags, lpszDLLName, cbOrigEntry, lpOrigEntry,
                                                           lpcbWrappedEntry, lppWrappedEntry)
               : MAPI_E_NOT_INITIALIZED;
}

SCODE ScCountNotifications(int cNotifications, LPNOTIFICATION lpNotifications, ULONG* lpcb) {
    return mapi::host::g_functions != nullptr
               ? mapi::host::g_functions->countNotifications(cNotifications, lpNotifications, lpcb)
               : MAPI_E_NOT_INITIALIZED;
}

SCODE ScCopyNotifications(int cNotification, LPNOTIFICATION lpNotifications, LPVOID lpvDst, ULONG* lpcb) {
    return mapi::host::g_functions != nullptr
               ? mapi::host::g_functions->copyNotifications(cNotification, lpNotifications, lpvDst, lpcb)
               : MAPI_E_NOT_INITIALIZED;
}

HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink) {
    return mapi::host::g_functions != nullptr
               ? mapi::host::g_functions->allocAdviseSink(lpfnCallback, lpvContext, lppAdviseSink)
               : MAPI_E_NOT_INITIALIZED;
}

HRESULT HrValidateIPMSubtree(LPMDB lpMDB, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppValues,
                             LPMAPIERROR* lppMAPIError) {
    return mapi::host::g_functions != nullptr ? mapi::host::g_functions->validateIpmSubtree(
                                                    lpMDB, ulFlags, lpcValues, lppValues, lppMAPIError)
                                              : MAPI_E_NOT_INITIALIZED;
}

HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
    return mapi::host::g_functions != nullptr ? mapi::host::g_functions->adminProfiles(ulFlags, lppProfAdmin)
                                              : MAPI_E_NOT_INITIALIZED;
}

HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                    LPMAPISESSION* lppSession) {
    return mapi::host::g_functions != nullptr
               ? mapi::host::g_functions->logonEx(ulUIParam, lpszProfileName, lpszPassword, ulFlags,
                                                  lppSession)
               : MAPI_E_NOT_INITIALIZED;
}
