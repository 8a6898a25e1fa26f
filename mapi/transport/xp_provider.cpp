/*
 * Logs the spooler on to one profile and writes the session's first status row. TransportLogon
 * turns the profile name into a ProfileContext, has the installed ProfileServices fetch the
 * service values, and wraps them in a CXPLogon whose callback starts and stops that context's
 * synchronisation. SetUpLogon then fills the status word and the identity values before it builds
 * the row, because the row is read from both. A failure after the argument check ends in one block
 * that undoes the logon and reports the error.
 */
#include "mapi/transport/xp_provider.h"

#include <new>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/common/profile/service_entry.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

constexpr char16_t kTransportName[] = u"Sorvan Outlook Transport";
constexpr char16_t kAvailable[] = u"Available";

LPWSTR Wide(const char16_t* text) {
    return reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
}

// The service value at `index` when it holds its own type, else null.
const SPropValue* ServiceValue(const SPropValue* props, int index, ULONG type) {
    // A value that is missing or of another kind carries a different type in its tag, so this test
    // also keeps the wrong union member from being read.
    return props != nullptr && PROP_TYPE(props[index].ulPropTag) == type ? &props[index] : nullptr;
}

}  // namespace

CXPProvider::~CXPProvider() {
    (void)ProviderGlobalUninit();
}

IUnknown* CXPProvider::Create(HINSTANCE instance) {
    // On a failed allocation no destructor runs, so the start-up reference is then still the
    // caller's to give back.
    return static_cast<IXPProvider*>(new (std::nothrow) CXPProvider(instance));
}

[[nodiscard]] HRESULT CXPProvider::Shutdown(ULONG*) {
    shutDown_ = true;
    return S_OK;
}

[[nodiscard]] HRESULT CXPProvider::TransportLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName,
                                                  ULONG* flags, LPMAPIERROR* mapiError, LPXPLOGON* xpLogon) {
    // The outputs are cleared before the arguments are checked, so a refused call leaves no stale
    // pointer either.
    if (mapiError != nullptr) {
        *mapiError = nullptr;
    }
    if (xpLogon != nullptr) {
        *xpLogon = nullptr;
    }
    if (xpLogon == nullptr || support == nullptr || flags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::string name = ProfileNameOf(profileName, *flags);
    ProfileContext* context = ProfileContext::FindOrCreate(instance_, name);
    HRESULT hr = context != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    LPSPropValue values = nullptr;
    if (SUCCEEDED(hr)) {
        const ProfileServices services = GetProfileServices();
        hr = services.openServiceAndLogon
                 ? services.openServiceAndLogon(*context, support, uiParam, (*flags & LOGON_NO_DIALOG) != 0, true,
                                                &values)
                 : MAPI_E_NO_SUPPORT;
        // Success without values counts as a failure, so no logon is made without its service
        // values.
        if (SUCCEEDED(hr) && values == nullptr) {
            hr = MAPI_E_NOT_FOUND;
        }
    }
    CXPLogon* logon = nullptr;
    if (SUCCEEDED(hr)) {
        // The context outlives its logons: the registry keeps it until the global shut-down.
        logon = CXPLogon::Create(support, values, [context](bool run) {
            if (run) {
                context->StartSync();
            } else {
                context->StopSync();
            }
        }, context);
        // Without a logon the values still belong to this method; after a successful Create they
        // go with the logon and are not freed here.
        if (logon == nullptr) {
            MAPIFreeBuffer(values);
            hr = E_OUTOFMEMORY;
        }
    } else {
        MAPIFreeBuffer(values);
    }
    if (SUCCEEDED(hr)) {
        // The lock covers the set-up only; the service logon above, which may be allowed to show a
        // dialog, runs outside it.
        std::lock_guard lock(mutex_);
        hr = SetUpLogon(*logon, support, flags);
    }
    // SetUpLogon replaces *flags only as its last step, so the log line and the MAPI_UNICODE
    // choice below still see the caller's input.
    if (FAILED(hr)) {
        LogError("XPProvider::TransportLogon(profile=%s, flags=%08X): failed: %s", name.c_str(), *flags,
                 FormatResult(hr).Text());
        if (logon != nullptr) {
            (void)logon->TransportLogoff(0);
            logon->Release();
        }
        generic_.SetLastError(hr);
        if (mapiError != nullptr) {
            (void)BuildMapiError(generic_, hr, *flags & MAPI_UNICODE, mapiError);
        }
        // A code that is not the provider's own, such as MAPI_E_LOGON_FAILED, passes through
        // unchanged, though the MAPIERROR is requested for it as well.
        return IsOwnResultCode(hr) ? MAPI_E_EXTENDED_ERROR : hr;
    }
    *xpLogon = logon;
    return S_OK;
}

HRESULT CXPProvider::SetUpLogon(CXPLogon& logon, LPMAPISUP support, ULONG* flags) {
    (void)logon.StatusWord().Initialize(*flags);
    LPSPropValue service = const_cast<LPSPropValue>(logon.ServiceProps());
    const ProfileServices services = GetProfileServices();
    // Must come before the row is built: the identity entries below are read from the same array
    // that is handed over here.
    if (services.setIdentityProps) {
        if (HRESULT hr = services.setIdentityProps(service, support); FAILED(hr)) {
            return hr;
        }
    }
    ULONG storeIdSize = 0;
    LPENTRYID storeId = nullptr;
    if (HRESULT hr = BuildWrappedStoreEntryId(support, &storeIdSize, &storeId); FAILED(hr)) {
        return hr;
    }
    // Six entries are unconditional and three depend on the profile, so 6 + 3 = 9 can fill the
    // array exactly; another add needs a larger row.
    SPropValue row[9]{};
    ULONG count = 0;
    auto add = [&](ULONG tag) -> SPropValue& {
        row[count].ulPropTag = tag;
        return row[count++];
    };
    add(PR_PROVIDER_DISPLAY_A).Value.lpszA = const_cast<char*>(kMapiErrorComponent);
    add(PR_RESOURCE_METHODS).Value.ul = STATUS_FLUSH_QUEUES;
    add(PR_STATUS_CODE).Value.ul = logon.StatusWord().Word();
    add(PR_STATUS_STRING_W).Value.lpszW = Wide(kAvailable);
    add(PR_OWN_STORE_ENTRYID).Value.bin = {storeIdSize, reinterpret_cast<LPBYTE>(storeId)};
    add(PR_DISPLAY_NAME_W).Value.lpszW = Wide(kTransportName);
    // Identity values the profile lacks are left out of the row rather than written empty.
    if (const SPropValue* id = ServiceValue(service, kSenderEntryId, PT_BINARY); id != nullptr) {
        add(PR_IDENTITY_ENTRYID).Value.bin = id->Value.bin;
    }
    if (const SPropValue* display = ServiceValue(service, kUserDisplayName, PT_UNICODE); display != nullptr) {
        add(PR_IDENTITY_DISPLAY_W).Value.lpszW = display->Value.lpszW;
    }
    if (const SPropValue* key = ServiceValue(service, kSenderSearchKey, PT_BINARY); key != nullptr) {
        add(PR_IDENTITY_SEARCH_KEY).Value.bin = key->Value.bin;
    }
    // The row borrows its pointers, so the entry identifier is freed only after this call, and
    // before the result is tested so that both outcomes free it.
    const HRESULT hr = support->ModifyStatusRow(count, row, 0);
    MAPIFreeBuffer(storeId);
    // Only a written row lets *flags take its output meaning: LOGON_NO_CONNECT on input gives 0,
    // anything else gives LOGON_SP_RESOLVE.
    if (FAILED(hr)) {
        return hr;
    }
    *flags = (*flags & LOGON_NO_CONNECT) != 0 ? 0 : LOGON_SP_RESOLVE;
    return S_OK;
}

}  // namespace sorvan
