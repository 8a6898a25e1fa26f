#include "mapi/msgstore/remote_store.h"

#include <memory>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/calendar/back_end_services.h"
#include "mapi/common/object/prop_streams.h"
#include "mapi/msgstore/folder_watcher.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/offline_store.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

// The flag that has OpenObject read the store itself.
constexpr ULONG kOpenStoreObject = 0x80000000;

struct BackEndRelease {
    void operator()(CBackEnd* backEnd) const { backEnd->Release(); }
};

// A local store records the server IPM subtree it was filled from: one of another mailbox must
// not be synchronised with this one (the two would mix). Without a local store, or one that
// records none yet, there is nothing to check; a comparison that fails does not stop the connect.
HRESULT CheckCacheCompatibility(ProfileContext& context, CMsgStore* server) {
    InterfacePtr offline;
    offline.Attach(context.GetOfflineMsgStore(), false);
    if (offline.Get() == nullptr) {
        return S_OK;
    }
    MapiFolderPtr offlineRoot;
    if (FAILED(offlineRoot.OpenIPMSubtree(offline.As<IMsgStore>(), 0))) {
        return S_OK;
    }
    LPSPropValue remote = nullptr;
    if (FAILED(HrGetOneProp(reinterpret_cast<LPMAPIPROP>(offlineRoot.Get()), kRemoteObjectEntryIdTag,
                            &remote))) {
        return S_OK;
    }
    struct Freed {
        LPSPropValue value;
        ~Freed() { MAPIFreeBuffer(value); }
    } freed{remote};
    MapiFolderPtr serverRoot;
    HRESULT hr = serverRoot.OpenIPMSubtree(server, 0);
    if (FAILED(hr)) {
        LogWarning("Connect successfull, but CheckCacheCompatibility failed: %s", FormatResult(hr).Text());
        return hr;
    }
    const HeldEntryId& serverId = serverRoot.EntryId();
    ULONG same = 0;
    hr = server->CompareEntryIDs(remote->Value.bin.cb, reinterpret_cast<LPENTRYID>(remote->Value.bin.lpb),
                                 serverId.Size(), serverId.EntryId(), 0, &same);
    if (SUCCEEDED(hr) && same == 0) {
        LogWarning(
            "Connect successfull, but CheckCacheCompatibility failed: %s (the local store holds the "
            "mailbox of FEID=%08X, the server's is FEID=%08X)",
            FormatResult(MAPI_E_CORRUPT_STORE).Text(),
            HashEntryId(remote->Value.bin.cb, remote->Value.bin.lpb),
            HashEntryId(serverId.Size(), serverId.Data()));
        return MAPI_E_CORRUPT_STORE;
    }
    return S_OK;
}

HRESULT OpenRemoteStoreSteps(ProfileContext& context, const ConnectionSettings& settings, LPMAPISUP support,
                             LPSPropValue serviceProps, bool spoolerSide, IMsgStore** store) {
    std::vector<BYTE> wrapped = context.WrappedStoreEntryId();
    SBinary wrappedId{static_cast<ULONG>(wrapped.size()), wrapped.data()};
    IUnknown* unknown = nullptr;
    HRESULT result = CreateServerBackEnd(settings, kStoreProviderUid, wrappedId, &unknown);
    if (FAILED(result)) {
        return result;
    }
    std::unique_ptr<CBackEnd, BackEndRelease> backEnd(static_cast<CBackEnd*>(unknown));
    // Messages are completed with the calendar mapper and the user's note colour.
    InstallCompletionServices(*static_cast<CServerBackEnd*>(unknown));
    // An OLE attachment's storage is made by the object layer over the part the back end reads.
    static_cast<CServerBackEnd*>(unknown)->SetPropStorageFactory(PartStorageFactory());

    const StoreEntryId storeId = MakeStoreEntryId(
        kStoreProviderUid, MAPI_STORE, context.Identifier(ProfileId::kUser), context.SessionFolderId(0), 0);
    auto props = std::make_unique<PropValueList>();
    result = backEnd->OpenObject(kOpenStoreObject, storeId, nullptr, props.get(), nullptr, nullptr, nullptr,
                                 false);
    if (FAILED(result)) {
        return result;
    }

    CMsgStore::Params params;
    params.context = &context;
    params.support = support;
    params.serviceProps = serviceProps;
    params.wrappedStoreEntryId = std::move(wrapped);
    params.props = std::move(props);
    params.backEnd = backEnd.get();
    params.spoolerSide = spoolerSide;
    // The store side watches the server's folders; the spooler side does when the profile keeps
    // an offline store: cached mode's synchroniser holds its server folders open on that side,
    // and without a watcher of their own the server's changes to them (a delivered message)
    // would wait for its next full pass.
    if (!spoolerSide || context.HasStore(ProfileContext::kOfflineStore)) {
        params.makeWatcher = [&context, &settings](CMsgStore* store) -> std::unique_ptr<StoreWatcher> {
            return std::make_unique<MSNotificationsThread>(store, &context, settings, CurrentWatcherTimes());
        };
    }
    CMsgStore* created = new CMsgStore(std::move(params));
    // The store holds its own reference on the back end now.
    backEnd.reset();

    result = CheckCacheCompatibility(context, created);
    if (FAILED(result)) {
        created->Release();
        return result;
    }

    result = created->StartWatcher();
    if (SUCCEEDED(result)) {
        result = created->SetupIPCNotification();
        if (FAILED(result)) {
            LogWarning("Connect successfull, but SetupIPCNotification failed: 0x%08X",
                       static_cast<unsigned>(result));
        }
    }
    if (FAILED(result)) {
        created->Release();
        return result;
    }
    *store = created;
    return S_OK;
}

}  // namespace

HRESULT OpenRemoteStore(ProfileContext& context, const ConnectionSettings& settings, LPMAPISUP support,
                        LPSPropValue serviceProps, bool spoolerSide, IMsgStore** store) {
    if (store == nullptr) {
        return E_INVALIDARG;
    }
    *store = nullptr;
    // The constructor's exception (CAException with its HRESULT, or exhausted memory) becomes
    // the result; whatever the steps built is released by their holders on the way out.
    return CatchAndMap("OpenRemoteStore", [&] {
        return OpenRemoteStoreSteps(context, settings, support, serviceProps, spoolerSide, store);
    });
}

void RegisterStoreServices() {
    ProfileServices services = GetProfileServices();
    services.openRemoteStore = OpenRemoteStore;
    services.openOfflineStore = OpenOfflineStore;
    // The connection checker's drop of a server store; another kind of store has none of these.
    services.interruptConnection = [](IMsgStore* store) {
        if (auto* server = dynamic_cast<CMsgStore*>(store)) {
            server->InterruptConnection();
        }
    };
    services.dropNotificationListener = [](IMsgStore* store) {
        if (auto* server = dynamic_cast<CMsgStore*>(store)) {
            server->SetNotificationListener(nullptr);
        }
    };
    services.stopNotificationsThread = [](IMsgStore* store) {
        if (auto* server = dynamic_cast<CMsgStore*>(store)) {
            (void)server->StopNotificationsThread();
        }
    };
    SetProfileServices(std::move(services));
}

}  // namespace sorvan
