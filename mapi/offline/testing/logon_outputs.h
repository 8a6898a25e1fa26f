// Test support: the outputs of one store logon (IMSProvider::Logon or SpoolerLogon), given back
// as MAPI gives them back at logoff.
#pragma once

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan::testing {

struct LogonOutputs {
    HRESULT hr = E_FAIL;
    LPMAPIERROR error = nullptr;
    LPMSLOGON logon = nullptr;
    LPMDB store = nullptr;
    ULONG securitySize = 99;  // a logon that answers sets it
    LPBYTE security = nullptr;

    LogonOutputs() = default;
    LogonOutputs(const LogonOutputs&) = delete;
    LogonOutputs& operator=(const LogonOutputs&) = delete;
    ~LogonOutputs() { Release(); }

    // Logs the logon object off, then releases it and the store and frees the buffers.
    void Release() {
        MAPIFreeBuffer(error);
        MAPIFreeBuffer(security);
        error = nullptr;
        security = nullptr;
        if (logon != nullptr) {
            ULONG flags = 0;
            (void)logon->Logoff(&flags);  // always S_OK
            logon->Release();
            logon = nullptr;
        }
        if (store != nullptr) {
            store->Release();
            store = nullptr;
        }
    }
};

}  // namespace sorvan::testing
