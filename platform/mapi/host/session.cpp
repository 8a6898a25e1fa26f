/*
 * Logs a client on to the stores of a profile and, on request, to its spooler side, and takes both
 * down again. Logon builds the session from the store providers; SpoolerLogon comes after it,
 * because it shares the first store's provider and section, and then adds the transports. Both
 * fill in provider, logon, store and support pointers whose references the session holds. Logoff
 * gives those references back in stages and writes the steps to teardown_. The destructor runs
 * Logoff too, so a logon that fails half way is undone by the same code.
 */
#include "platform/mapi/host/session.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace mapi::host {
namespace {

// MAPI_UNICODE is in neither set of flags, so the profile name goes to the providers as char text
// and the MAPIERROR text is read as char.
constexpr ULONG kStoreLogonFlags = MDB_NO_DIALOG | MDB_WRITE;
constexpr ULONG kTransportLogonFlags = LOGON_NO_DIALOG;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Takes the provider's MAPIERROR text and low-level code, if any, and frees it.
void TakeMapiError(LPMAPIERROR mapiError, std::string* error, ULONG* lowLevelError = nullptr) {
    if (mapiError == nullptr) {
        return;
    }
    if (lowLevelError != nullptr) {
        *lowLevelError = mapiError->ulLowLevelError;
    }
    if (mapiError->lpszError != nullptr) {
        SetError(error, mapiError->lpszError);
    }
    // By MAPI's rules the strings of a MAPIERROR are allocated with the structure, so this one
    // call frees them too and the text must have been copied by now.
    MAPIFreeBuffer(mapiError);
}

// Loads the provider's library through the host and calls its entry point. Init is the function
// type of that entry point, so one body serves both MSProviderInit and XPProviderInit, which take
// their arguments in the same order. On S_OK *provider is not null, and the caller has to release
// it.
template <class Init, class Provider>
HRESULT InitProvider(MapiHost& host, const ProviderInfo& info, const char* entryName, Provider** provider,
                     std::string* error) {
    HMODULE module = nullptr;
    if (HRESULT hr = host.LoadProviderLibrary(info.library, &module, error); FAILED(hr)) {
        return hr;
    }
    auto* init = win32::ProcAs<Init>(host.EntryPoint(module, entryName));
    if (init == nullptr) {
        SetError(error, info.library + " has no " + entryName);
        return MAPI_E_NOT_FOUND;
    }
    ULONG version = 0;
    // The provider is given the allocators used here, so that buffers it returns later, such as a
    // MAPIERROR, can be freed with MAPIFreeBuffer.
    const HRESULT hr = init(module, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0,
                            CURRENT_SPI_VERSION, &version, provider);
    if (FAILED(hr)) {
        SetError(error, std::string(entryName) + " failed");
        return hr;
    }
    if (*provider == nullptr) {
        SetError(error, std::string(entryName) + " answered success without a provider object");
        return MAPI_E_CALL_FAILED;
    }
    return S_OK;
}

}  // namespace

// Builds the session in `made` and hands it over only when each store provider has logged on. A
// failure on the way destroys `made`, whose destructor logs off the stores that had succeeded, and
// *session stays null.
HRESULT MapiSession::Logon(MapiHost& host, const std::string& profile, ULONG /*flags*/,
                           std::unique_ptr<MapiSession>* session, std::string* error, ULONG* lowLevelError) {
    if (session == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (lowLevelError != nullptr) {
        *lowLevelError = 0;
    }
    session->reset();
    std::vector<ServiceInfo> services;
    if (HRESULT hr = ListServices(profile, services); FAILED(hr)) {
        SetError(error, "no profile " + profile);
        return hr;
    }
    std::unique_ptr<MapiSession> made(new MapiSession(host, profile));
    for (const ServiceInfo& service : services) {
        for (const ProviderInfo& info : service.providers) {
            if (info.resourceType != MAPI_STORE_PROVIDER) {
                continue;
            }
            StoreSide side;
            side.section = info.uid;
            if (HRESULT hr = InitProvider<MSPROVIDERINIT>(host, info, "MSProviderInit", &side.provider, error);
                FAILED(hr)) {
                return hr;
            }
            side.support = host.NewSupport(SupportKind::kStore, profile, info.uid, MAPI_STORE_PROVIDER);
            // Stored before the logon call, so that Logoff releases the provider and support
            // object even when Logon fails. From here on `kept` has to be used: `side` is a
            // separate copy that would not pass the logon and store on to the session.
            made->stores_.push_back(side);
            StoreSide& kept = made->stores_.back();
            ULONG spoolSize = 0;
            LPBYTE spool = nullptr;
            LPMAPIERROR mapiError = nullptr;
            std::string name = profile;
            const HRESULT hr =
                kept.provider->Logon(kept.support, 0, name.data(), 0, nullptr, kStoreLogonFlags, nullptr, &spoolSize,
                                     &spool, &mapiError, &kept.logon, &kept.store);
            TakeMapiError(mapiError, error, lowLevelError);
            // The spooler data is not kept, as SpoolerLogon below passes a size of 0 and a null
            // pointer in its place.
            MAPIFreeBuffer(spool);
            if (FAILED(hr)) {
                return hr;
            }
            if (kept.logon == nullptr || kept.store == nullptr) {
                SetError(error, "the store provider's Logon answered success without its IMSLogon or store");
                return MAPI_E_CALL_FAILED;
            }
            kept.support->SetLogon(kept.logon, kept.store);
        }
    }
    if (made->stores_.empty()) {
        SetError(error, "the profile " + profile + " has no store provider");
        return MAPI_E_NOT_FOUND;
    }
    *session = std::move(made);
    return S_OK;
}

// A failure part way leaves what was made in spooler_ and transports_ for Logoff to undo. If the
// second of two transports fails, for example, the spooler's store logon and the first transport
// stay logged on until then.
HRESULT MapiSession::SpoolerLogon(std::string* error, ULONG* lowLevelError) {
    if (lowLevelError != nullptr) {
        *lowLevelError = 0;
    }
    if (stores_.empty() || spooler_.logon != nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    StoreSide& store = stores_.front();
    spooler_.provider = store.provider;
    // The spooler side needs a reference of its own, because Logoff releases this pointer and the
    // store side's pointer separately.
    spooler_.provider->AddRef();
    spooler_.section = store.section;
    spooler_.support = host_.NewSupport(SupportKind::kSpooler, profile_, store.section, MAPI_STORE_PROVIDER);
    LPMAPIERROR mapiError = nullptr;
    std::string name = profile_;
    HRESULT hr = spooler_.provider->SpoolerLogon(spooler_.support, 0, name.data(), 0, nullptr, kStoreLogonFlags,
                                                 nullptr, 0, nullptr, &mapiError, &spooler_.logon, &spooler_.store);
    TakeMapiError(mapiError, error, lowLevelError);
    if (FAILED(hr)) {
        return hr;
    }
    if (spooler_.logon == nullptr || spooler_.store == nullptr) {
        SetError(error, "the store provider's SpoolerLogon answered success without its IMSLogon or store");
        return MAPI_E_CALL_FAILED;
    }
    // The spooler's support object registered the store's provider UID last: the routed
    // identifiers reach its logon, and DoSentMail files through its store.
    spooler_.support->SetLogon(spooler_.logon, spooler_.store);
    std::vector<ServiceInfo> services;
    if (hr = ListServices(profile_, services); FAILED(hr)) {
        return hr;
    }
    for (const ServiceInfo& service : services) {
        for (const ProviderInfo& info : service.providers) {
            if (info.resourceType != MAPI_TRANSPORT_PROVIDER) {
                continue;
            }
            TransportSide side;
            if (hr = InitProvider<XPPROVIDERINIT>(host_, info, "XPProviderInit", &side.provider, error); FAILED(hr)) {
                return hr;
            }
            side.support = host_.NewSupport(SupportKind::kTransport, profile_, info.uid, MAPI_TRANSPORT_PROVIDER);
            transports_.push_back(side);
            TransportSide& kept = transports_.back();
            // Set anew for each transport, because TransportLogon gets a pointer to it and may
            // change it.
            ULONG flags = kTransportLogonFlags;
            // TakeMapiError has freed the earlier MAPIERROR, so a pointer left over from it would
            // be freed twice if this call set none.
            mapiError = nullptr;
            hr = kept.provider->TransportLogon(kept.support, 0, name.data(), &flags, &mapiError, &kept.logon);
            TakeMapiError(mapiError, error);
            if (FAILED(hr)) {
                return hr;
            }
            if (kept.logon == nullptr) {
                SetError(error, "the transport provider's TransportLogon answered success without its IXPLogon");
                return MAPI_E_CALL_FAILED;
            }
            ULONG objectType = 0;
            // The status object is optional: a transport without one still counts as logged on,
            // with a null status.
            if (FAILED(kept.logon->OpenStatusEntry(nullptr, 0, &objectType, &kept.status))) {
                kept.status = nullptr;
            }
        }
    }
    return S_OK;
}

// The results of the providers' calls are dropped, so that one failing logoff does not keep the
// rest from being released. loggedOff_ turns a second call, such as the destructor's after an
// explicit Logoff, into a plain S_OK.
HRESULT MapiSession::Logoff() {
    if (loggedOff_) {
        return S_OK;
    }
    loggedOff_ = true;
    // This has to come first, because a pass on the spooler thread uses the transport logon and
    // the spooler's store, which are released below.
    StopSpooler();
    for (TransportSide& side : transports_) {
        if (side.logon != nullptr) {
            static_cast<void>(side.logon->TransportLogoff(0));
            teardown_.push_back("TransportLogoff");
            side.logon->Release();
            side.logon = nullptr;
            teardown_.push_back("IXPLogon released");
        }
    }
    // MAPI may still ask the transport's status object after its logoff.
    for (TransportSide& side : transports_) {
        if (side.status != nullptr) {
            ULONG count = 0;
            LPSPropValue values = nullptr;
            SizedSPropTagArray<1> tags{1, {PR_STATUS_CODE}};
            if (SUCCEEDED(side.status->GetProps(tags.AsTagArray(), 0, &count, &values))) {
                teardown_.push_back("status asked after TransportLogoff");
            }
            MAPIFreeBuffer(values);
        }
    }
    // Logon and store are checked separately, because a logon that failed or answered incompletely
    // can leave just one of them set.
    auto logoffStore = [this](StoreSide& side, const char* name) {
        if (side.logon != nullptr) {
            ULONG flags = 0;
            static_cast<void>(side.logon->Logoff(&flags));
            teardown_.push_back(std::string(name) + " Logoff");
            if (side.support != nullptr) {
                // The support object outlives the logon and the store, so it is made to forget
                // both before they are released.
                side.support->SetLogon(nullptr, nullptr);
            }
            side.logon->Release();
            side.logon = nullptr;
        }
        if (side.store != nullptr) {
            side.store->Release();
            side.store = nullptr;
        }
    };
    logoffStore(spooler_, "spooler IMSLogon");
    for (StoreSide& side : stores_) {
        logoffStore(side, "store IMSLogon");
    }
    auto shutdown = [this](auto*& provider, const char* name) {
        if (provider != nullptr) {
            ULONG flags = 0;
            static_cast<void>(provider->Shutdown(&flags));
            provider->Release();
            provider = nullptr;
            teardown_.push_back(std::string(name) + " shut down");
        }
    };
    for (TransportSide& side : transports_) {
        shutdown(side.provider, "transport provider");
    }
    if (spooler_.provider != nullptr) {
        spooler_.provider->Release();  // the spooler's reference; the store side shuts it down
        spooler_.provider = nullptr;
    }
    for (StoreSide& side : stores_) {
        shutdown(side.provider, "store provider");
    }
    for (TransportSide& side : transports_) {
        if (side.status != nullptr) {
            side.status->Release();
            side.status = nullptr;
            teardown_.push_back("status released");
        }
    }
    // Taking the pointer by reference nulls the member itself, so accessors such as
    // SpoolerSupport() give null after Logoff.
    auto releaseSupport = [](CSupport*& support) {
        if (support != nullptr) {
            support->Release();
            support = nullptr;
        }
    };
    for (TransportSide& side : transports_) {
        releaseSupport(side.support);
    }
    releaseSupport(spooler_.support);
    for (StoreSide& side : stores_) {
        releaseSupport(side.support);
    }
    teardown_.push_back("support objects released");
    return S_OK;
}

MapiSession::~MapiSession() {
    static_cast<void>(Logoff());
}

}  // namespace mapi::host
