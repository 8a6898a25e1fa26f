// The entry points MAPI calls in libtarnid.so: the store, the transport and the address book
// provider, and MAPIToMIMEFile for outside callers. Each takes
// a start-up reference, which the provider object holds until it is destroyed. No exception
// leaves an entry point.
#include <string>
#include <utility>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "mapi/addin/addin_connect.h"
#include "mapi/addin/outlook_restart.h"
#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/addressbook/ab_provider.h"
#include "mapi/common/convertor/mapi_to_mime_file.h"
#include "mapi/freebusy/freebusy_com.h"
#include "mapi/freebusy/freebusy_registry.h"
#include "mapi/msgstore/ms_provider.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/sync/sync_report.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_library.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/transport/xp_provider.h"
#include "platform/com/class_table.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/utf.h"
#include "platform/win32/version.h"

// The library's version block, found in its own file by the version queries.
extern "C" [[gnu::used]] const char kSorvanVersionBlock[] = SORVAN_VERSION_BLOCK_MARKER
    "translation 0409 04B0\nstring 040904B0 ProductVersion " SORVAN_PRODUCT_VERSION "\n";

namespace {

// The version read from the library's own file once: a library whose version cannot be read
// refuses every entry, as one whose banner cannot be built does not load.
bool VersionReadable() {
    static const bool readable = [] {
        const std::string path = com::ModulePathOf(static_cast<const void*>(kSorvanVersionBlock));
        if (path.empty()) {
            return false;
        }
        sorvan::VersionNumbers numbers{};
        return sorvan::ReadLibraryVersion(path, &numbers);
    }();
    return readable;
}

template <typename Provider>
HRESULT Enter(HINSTANCE instance, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
              LPFREEBUFFER freeBuffer, ULONG mapiVersion, ULONG* providerVersion,
              IUnknown* (*create)(HINSTANCE), Provider** provider) noexcept {
    try {
        if (!VersionReadable()) {
            return E_FAIL;
        }
        IUnknown* created = nullptr;
        const HRESULT result = sorvan::EnterProvider(allocateBuffer, allocateMore, freeBuffer, mapiVersion,
                                                     providerVersion, create, instance, &created);
        if (SUCCEEDED(result)) {
            *provider = static_cast<Provider*>(created);
        }
        return result;
    } catch (...) {
        return E_FAIL;
    }
}

IUnknown* CreateStore(HINSTANCE instance) {
    return sorvan::CMSProvider::Create(instance);
}

IUnknown* CreateTransport(HINSTANCE instance) {
    return sorvan::CXPProvider::Create(instance);
}

IUnknown* CreateAddressBook(HINSTANCE instance) {
    return sorvan::CABProvider::Create(instance);
}

}  // namespace

extern "C" HRESULT MSProviderInit(HINSTANCE instance, LPMALLOC, LPALLOCATEBUFFER allocateBuffer,
                                  LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPMSPROVIDER* provider) {
    return Enter(instance, allocateBuffer, allocateMore, freeBuffer, mapiVersion, providerVersion,
                 CreateStore, provider);
}

extern "C" HRESULT XPProviderInit(HINSTANCE instance, LPMALLOC, LPALLOCATEBUFFER allocateBuffer,
                                  LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPXPPROVIDER* provider) {
    return Enter(instance, allocateBuffer, allocateMore, freeBuffer, mapiVersion, providerVersion,
                 CreateTransport, provider);
}

extern "C" HRESULT ABProviderInit(HINSTANCE instance, LPMALLOC, LPALLOCATEBUFFER allocateBuffer,
                                  LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPABPROVIDER* provider) {
    return Enter(instance, allocateBuffer, allocateMore, freeBuffer, mapiVersion, providerVersion,
                 CreateAddressBook, provider);
}

extern "C" HRESULT MAPIToMIMEFile(LPMESSAGE message, LPCSTR displayName, LPCSTR emailAddress, LPCSTR path,
                                  LPADRBOOK addressBook) {
    try {
        return sorvan::MapiToMimeFile(message, displayName, emailAddress, path, addressBook);
    } catch (...) {
        return E_FAIL;
    }
}

// The address book logon of a store MAPI opened from this library (MAPI never logs the address
// book provider on, so a host reaches it this way), with a reference for the caller; with
// `rootHierarchy` also the root container's list of address book folders (MAPI_UNICODE columns),
// which its hierarchy table does not give. The store names its wrapper (PR_MSGSTORE_WRAPPER);
// without a store the wrappers' registry chooses one. E_INVALIDARG without `logon`;
// MAPI_E_NOT_FOUND when no wrapper lives.
extern "C" HRESULT SorvanStoreABLogon(IMsgStore* store, IABLogon** logon, LPMAPITABLE* rootHierarchy) {
    try {
        if (logon == nullptr) {
            return E_INVALIDARG;
        }
        *logon = nullptr;
        if (rootHierarchy != nullptr) {
            *rootHierarchy = nullptr;
        }
        sorvan::CMsgStoreWrapper* wrapper = sorvan::CMsgStoreWrapper::WrapperOfStore(store);
        if (wrapper == nullptr) {
            wrapper = sorvan::CMsgStoreWrapper::FindInstance();
        }
        if (wrapper == nullptr) {
            return MAPI_E_NOT_FOUND;
        }
        sorvan::CABLogon* book = wrapper->AddressBookLogon();
        HRESULT result = book != nullptr && book->AddRef() != 0 ? S_OK : MAPI_E_NOT_FOUND;
        if (SUCCEEDED(result) && rootHierarchy != nullptr) {
            ULONG type = 0;
            LPUNKNOWN root = nullptr;
            result = book->OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &root);
            if (SUCCEEDED(result)) {
                result = static_cast<sorvan::CABContainer*>(static_cast<IABContainer*>(root))
                             ->GetRootHierarchyTable(MAPI_UNICODE, rootHierarchy);
                root->Release();
            }
            if (FAILED(result)) {
                book->Release();
            }
        }
        if (SUCCEEDED(result)) {
            *logon = book;
        }
        wrapper->Release();
        return result;
    } catch (...) {
        return E_FAIL;
    }
}

// A cached profile's synchroniser as the host's command line shows it (sync_report.h): its state
// (with the progress display's lines when `progress` is set), one folder of the local store by
// the entry ID the store gave it, and the user's request to synchronise now. MAPI_E_NO_SUPPORT
// when the store is no cached profile's wrapper.
extern "C" HRESULT SorvanStoreSyncState(IMsgStore* store, BOOL progress, sorvan::SyncStateReport* report) {
    try {
        return sorvan::ReadSyncState(store, progress != FALSE, report);
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" HRESULT SorvanStoreSyncNow(IMsgStore* store) {
    try {
        return sorvan::SyncNow(store);
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" HRESULT SorvanStoreSyncFolder(IMsgStore* store, ULONG size, const BYTE* entryId,
                                         sorvan::SyncFolderReport* report) {
    try {
        return sorvan::ReadSyncFolder(store, size, entryId, report);
    } catch (...) {
        return E_FAIL;
    }
}

// ---- COM: the library's classes (the add-in's and the free/busy provider's three), served and
// registered from one class table. They do not start the provider runtime: the host makes the
// add-in after MAPI's logon started it, and the free/busy objects answer from the logged-on
// profile's wrapper store.

namespace {

com::ClassTable& LibraryClassTable() {
    static auto* table = [] {
        std::vector<com::ClassEntry> classes = sorvan::AddinClassEntries();
        for (com::ClassEntry& entry : sorvan::FreeBusyClassEntries()) {
            classes.push_back(std::move(entry));
        }
        return new com::ClassTable(std::move(classes), sorvan::kAddinAppId, "tarnid",
                                   sorvan::AddinExtraKeys());
    }();
    return *table;
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    try {
        return LibraryClassTable().GetClassObject(clsid, riid, object);
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" HRESULT DllCanUnloadNow() {
    return LibraryClassTable().CanUnloadNow();
}

namespace {

// This library's own file, which InprocServer32 names.
std::string OwnPath() {
    return com::ModulePathOf(reinterpret_cast<const void*>(&DllGetClassObject));
}

HRESULT Register(bool perUser) {
    try {
        const std::string path = OwnPath();
        return path.empty() ? SELFREG_E_CLASS : LibraryClassTable().Register(perUser, path);
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

HRESULT Unregister(bool perUser) {
    try {
        return LibraryClassTable().Unregister(perUser);
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

}  // namespace

extern "C" HRESULT DllRegisterServer() {
    return Register(false);
}

extern "C" HRESULT DllUnregisterServer() {
    return Unregister(false);
}

// install true registers (a failure is undone and answered); false unregisters. The command line
// "user" (any case, the whole text) registers per user.
extern "C" HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    const bool perUser =
        commandLine != nullptr && sorvan::AsciiEqualIgnoreCase(win32::Utf16ToUtf8(commandLine), "user");
    if (!install) {
        return Unregister(perUser);
    }
    const HRESULT hr = Register(perUser);
    if (FAILED(hr)) {
        (void)Unregister(perUser);
    }
    return hr;
}

// ---- The host's restart helper, run as "rundll32 <library>,RestartOutlook" by the add-in's
// restart thread: its arguments are not used. 0 when the host was started again, 1 after a
// message box, E_FAIL when the provider runtime cannot start.
extern "C" HRESULT RestartOutlook(HWND, HINSTANCE, LPSTR, int) {
    try {
        if (sorvan::ProviderGlobalInit(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer) != 1) {
            return E_FAIL;
        }
        const int result = sorvan::RestartHostProcesses();
        (void)sorvan::ProviderGlobalUninit();
        return result;
    } catch (...) {
        return E_FAIL;
    }
}

// ---- Free/busy registration: both put Outlook's own free/busy provider back.

extern "C" HRESULT RegisterFreeBusy() {
    try {
        (void)sorvan::LanguageLibrary();
        sorvan::RestoreOutlookFreeBusySupport();
    } catch (...) {
    }
    return S_OK;
}

extern "C" HRESULT UnregisterFreeBusy() {
    try {
        if (sorvan::ProviderGlobalInit(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer) == 0) {
            return E_FAIL;
        }
        sorvan::RestoreOutlookFreeBusySupport();
        sorvan::ProviderGlobalUninit();
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}
