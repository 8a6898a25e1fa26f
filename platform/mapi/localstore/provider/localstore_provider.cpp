// The provider library of the local store: MSProviderInit gives MAPI a store provider whose
// Logon opens (or makes) the file named by 0x6700001E in the profile and hands out the store
// and its logon object. The value and PR_DISPLAY_NAME are read from the service's section (where
// a service without ServiceEntry keeps what it was created with), else from the provider's own. The store's UID is registered with SetProviderUID, so that MAPI routes the
// store's entry IDs to it.
#include <cstring>
#include <string>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/mapi_stub.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace mapi::localstore {
namespace {

// Turns a MAPI logon into an open local store. MSProviderInit creates the provider, whose Logon
// and SpoolerLogon both run Open: it reads the path and display name from the profile, opens the
// store, registers its UID and only then hands out the store with a logon object. The logon object
// keeps its own references to the store and the support object, and passes entry ID calls on to
// the store.
struct Configuration {
    std::string path;
    std::string displayName;
};

// One text value of a section; empty when absent.
std::string ReadText(LPPROFSECT section, ULONG tag) {
    // Starts null so that the free at the end is harmless when the property is not found.
    LPSPropValue value = nullptr;
    std::string text;
    // The null test matters because assigning a null pointer to a std::string is undefined. The
    // text is copied, so it outlives the buffer freed below.
    if (SUCCEEDED(HrGetOneProp(section, tag, &value)) && value->Value.lpszA != nullptr) {
        text = value->Value.lpszA;
    }
    MAPIFreeBuffer(value);
    return text;
}

// Only the provider's own section must open; a missing or unreadable service section just leaves
// both values empty for the fallback. The two values fall back separately: if the service's
// section has a path but no name, the path stays and the name comes from the provider's section.
HRESULT ReadConfiguration(LPMAPISUP support, Configuration* configuration) {
    LPPROFSECT own = nullptr;
    if (HRESULT hr = support->OpenProfileSection(nullptr, 0, &own); FAILED(hr)) {
        return hr;
    }
    // What the service was created or configured with comes first; the provider's own section
    // (the service file's defaults) after.
    LPSPropValue service = nullptr;
    // The size is checked before the bytes are used as a MAPIUID, so a value of another length is
    // passed over instead of being read past its end.
    if (SUCCEEDED(HrGetOneProp(own, PR_SERVICE_UID, &service)) && service->Value.bin.cb == sizeof(MAPIUID)) {
        LPPROFSECT section = nullptr;
        if (SUCCEEDED(support->OpenProfileSection(reinterpret_cast<LPMAPIUID>(service->Value.bin.lpb), 0, &section))) {
            configuration->path = ReadText(section, PR_LOCAL_STORE_PATH);
            configuration->displayName = ReadText(section, PR_DISPLAY_NAME_A);
            section->Release();
        }
    }
    // Freed only after the section is opened, because the UID passed to OpenProfileSection points
    // into this buffer.
    MAPIFreeBuffer(service);
    if (configuration->path.empty()) {
        configuration->path = ReadText(own, PR_LOCAL_STORE_PATH);
    }
    if (configuration->displayName.empty()) {
        configuration->displayName = ReadText(own, PR_DISPLAY_NAME_A);
    }
    own->Release();
    // Only the path is required; a missing display name is no error.
    return configuration->path.empty() ? MAPI_E_UNCONFIGURED : S_OK;
}

// Entry ID calls on the logon give the same results as on the store itself, because they are
// forwarded unchanged. Notifications and status entries are refused with MAPI_E_NO_SUPPORT.
class CLocalStoreLogon final : public ComObject<IMSLogon, IID_IMSLogon> {
public:
    CLocalStoreLogon(LPMAPISUP support, LPMDB store) : support_(support), store_(store) {
        // Both pointers are used for as long as the logon lives, so it takes its own references
        // and does not depend on the caller keeping theirs. The destructor gives them back.
        support_->AddRef();
        store_->AddRef();
    }

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *error = nullptr;
        return S_OK;
    }
    // Nothing is let go here: the store and support references stay until the logon object is
    // destroyed, and the flags are left as they came.
    [[nodiscard]] HRESULT Logoff(ULONG*) override { return S_OK; }
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryId, LPCIID iid, ULONG flags, ULONG* type,
                                    LPUNKNOWN* object) override {
        return store_->OpenEntry(cbEntryID, entryId, iid, flags, type, object);
    }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG flags,
                                          ULONG* result) override {
        return store_->CompareEntryIDs(cb1, id1, cb2, id2, flags, result);
    }
    [[nodiscard]] HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) override { return MAPI_E_NO_SUPPORT; }

private:
    // Private, so code outside the class cannot delete a logon directly or place one on the stack.
    ~CLocalStoreLogon() override {
        store_->Release();
        support_->Release();
    }
    LPMAPISUP support_;
    LPMDB store_;
};

class CLocalStoreProvider final : public ComObject<IMSProvider, IID_IMSProvider> {
public:
    [[nodiscard]] HRESULT Shutdown(ULONG*) override { return S_OK; }

    [[nodiscard]] HRESULT Logon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID,
                                ULONG* spoolSize, LPBYTE* spool, LPMAPIERROR* error, LPMSLOGON* logon,
                                LPMDB* store) override {
        // Both spool outputs are optional. They report no data, which suits SpoolerLogon, as it
        // ignores the spool data it is given.
        if (spoolSize != nullptr) {
            *spoolSize = 0;
        }
        if (spool != nullptr) {
            *spool = nullptr;
        }
        return Open(support, error, logon, store);
    }

    // Opens the store exactly as Logon does, from the profile alone.
    [[nodiscard]] HRESULT SpoolerLogon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG,
                                       LPBYTE, LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) override {
        return Open(support, error, logon, store);
    }

    [[nodiscard]] HRESULT CompareStoreIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                          ULONG* result) override {
        // A null ID is an error, but an ID of the wrong size simply compares unequal. The sizes
        // are tested before memcmp, so a short ID is never read. Two full-sized IDs that differ
        // only in their first 4 bytes give TRUE.
        if (result == nullptr || id1 == nullptr || id2 == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        // Store IDs are the store's entry ID: equal when the UIDs are, the flag bytes aside.
        *result = cb1 == kEntryIdSize && cb2 == kEntryIdSize &&
                          std::memcmp(reinterpret_cast<BYTE*>(id1) + 4, reinterpret_cast<BYTE*>(id2) + 4,
                                      kEntryIdSize - 4) == 0
                      ? TRUE
                      : FALSE;
        return S_OK;
    }

private:
    // Both outputs are cleared before the first step that can fail and are set only after the last
    // one, so a failed logon never leaves the caller with half a result.
    HRESULT Open(LPMAPISUP support, LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) {
        if (support == nullptr || logon == nullptr || store == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (error != nullptr) {
            *error = nullptr;
        }
        *logon = nullptr;
        *store = nullptr;
        Configuration configuration;
        if (HRESULT hr = ReadConfiguration(support, &configuration); FAILED(hr)) {
            return hr;
        }
        LocalStoreOptions options;
        // An unset name leaves the default in LocalStoreOptions alone instead of replacing it with
        // empty text.
        if (!configuration.displayName.empty()) {
            options.displayName = configuration.displayName;
        }
        options.support = support;
        // Holds the reference that ends up with the caller through the store output; the logon
        // object adds a separate one.
        LPMDB opened = nullptr;
        if (HRESULT hr = OpenLocalStore(configuration.path, options, &opened); FAILED(hr)) {
            return hr;
        }
        MAPIUID uid{};
        static_cast<void>(LocalStoreUid(opened, &uid));
        if (HRESULT hr = support->SetProviderUID(&uid, 0); FAILED(hr)) {
            // No logon object exists yet and the caller gets no store, so this reference has to be
            // dropped here.
            opened->Release();
            return hr;
        }
        *logon = new CLocalStoreLogon(support, opened);
        *store = opened;
        return S_OK;
    }
};

}  // namespace
}  // namespace mapi::localstore

// Has C linkage so that MAPI can find the entry point by its plain name. The allocator arguments
// are not used.
extern "C" HRESULT MSProviderInit(HINSTANCE, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPMSPROVIDER* provider) {
    if (providerVersion == nullptr || provider == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *provider = nullptr;
    // Comes first, so that no version is reported and no provider is created when binding fails.
    if (!mapi::host::BindMapiStub()) {
        return E_FAIL;
    }
    *providerVersion = CURRENT_SPI_VERSION;
    // The version is already written at this point, so a caller that is refused still learns which
    // one this provider uses. An equal or newer MAPI version is accepted.
    if (mapiVersion < CURRENT_SPI_VERSION) {
        return MAPI_E_VERSION;
    }
    *provider = new mapi::localstore::CLocalStoreProvider;
    return S_OK;
}
