// The wrapper store in non-cached mode: its identity, its forwarding to the side's server store,
// its logoff and the registry of live wrappers.
#include "mapi/offline/msg_store_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryStore;

// Releases a wrapper at the end of a scope.
struct WrapperRef {
    CMsgStoreWrapper* wrapper = nullptr;
    explicit WrapperRef(CMsgStoreWrapper* made) : wrapper(made) {}
    WrapperRef(const WrapperRef&) = delete;
    WrapperRef& operator=(const WrapperRef&) = delete;
    ~WrapperRef() {
        if (wrapper != nullptr) {
            wrapper->Release();
        }
    }
    CMsgStoreWrapper* operator->() const { return wrapper; }
};

class MsgStoreWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        settings_.context = &context_;
        settings_.host = u"imap.example";
        settings_.port = 143;
        settings_.user = u"ann";
        settings_.password = u"secret";
    }
    void TearDown() override {
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
        support_->Release();
    }
    CMsgStoreWrapper* Make(bool spoolerSide, ProfileContext* context = nullptr) {
        ConnectionSettings settings = settings_;
        if (context != nullptr) {
            settings.context = context;
        }
        return CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings, spoolerSide);
    }

    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    ProfileContext context_;
    ConnectionSettings settings_;
    CSupport* support_ = nullptr;
};

TEST_F(MsgStoreWrapperTest, ItsIdentityIsTheProvidersInNonCachedMode) {
    WrapperRef wrapper(Make(false));
    ASSERT_NE(wrapper.wrapper, nullptr);
    IStoreLogonOwner* owner = QueryStoreLogonOwner(static_cast<IMsgStore*>(wrapper.wrapper));
    ASSERT_NE(owner, nullptr);
    const MAPIUID uid = owner->OwnerProviderUid();
    EXPECT_EQ(std::memcmp(uid.ab, kStoreProviderUid.ab, 16), 0);
    // Its UID is the provider's: the transport answers for it already and takes no second one.
    ULONG transportUids = 0;
    (void)XPLogon::TransportUids(&transportUids);
    EXPECT_EQ(transportUids, 1u);
    EXPECT_EQ(owner->OwnerAccountName(), u"ann");
    EXPECT_EQ(owner->OwnerUserAddress(), u"ann@imap.example") << "without service values: account@server";
    EXPECT_EQ(owner->OwnerSupport(), support_);
    EXPECT_NE(owner->OwnerLogon(), nullptr);
    EXPECT_EQ(owner->OwnerStore(), static_cast<IMsgStore*>(wrapper.wrapper));
    owner->Release();
    EXPECT_NE(wrapper->AddressBookLogon(), nullptr);

    // The store's own entry ID wrapped by MAPI for the provider library: it ends with the
    // 36-byte ID of the store (the provider UID, version 2, a store).
    const std::vector<BYTE>& id = wrapper->StoreEntryId();
    ASSERT_GT(id.size(), kStoreEntryIdSize);
    const BYTE* inner = id.data() + id.size() - kStoreEntryIdSize;
    EXPECT_EQ(std::memcmp(inner + 4, kStoreProviderUid.ab, 16), 0);
    EXPECT_EQ(inner[20], kStoreEntryIdVersion);
    EXPECT_EQ(inner[21], MAPI_STORE);
    const std::string text(id.begin(), id.end());
    EXPECT_NE(text.find("TARNID.DLL"), std::string::npos);

    void* asked = nullptr;
    for (const IID* iid : {&IID_IMsgStore, &IID_IMAPIProp, &IID_IUnknown}) {
        ASSERT_EQ(wrapper->QueryInterface(*iid, &asked), S_OK);
        EXPECT_EQ(asked, static_cast<IMsgStore*>(wrapper.wrapper));
        static_cast<IUnknown*>(asked)->Release();
    }
    EXPECT_EQ(wrapper->QueryInterface(IID_IMAPITable, &asked), E_NOINTERFACE) << "no server store to ask";
    EXPECT_EQ(asked, nullptr);
}

TEST_F(MsgStoreWrapperTest, TheProfilesEmailAddressIsTheUsersAddress) {
    SPropValue values[kServicePropCount]{};
    for (int i = 0; i < kServicePropCount; ++i) {
        values[i].ulPropTag = kServicePropTags[i];
        values[i].Value.lpszW = const_cast<LPWSTR>(u"");
    }
    values[kServerPorts].Value.ul = 143;
    values[kUserEmailAddress].Value.lpszW = const_cast<LPWSTR>(u"ann.other@example.org");
    LPSPropValue copy = nullptr;
    ASSERT_EQ(CopyPropArray(values, kServicePropCount, &copy, nullptr), S_OK);
    context_.SetRemoteServiceProps(copy);
    WrapperRef wrapper(Make(true));
    EXPECT_EQ(wrapper->GetUserAddress(), u"ann.other@example.org");
}

// Every call goes to the side's server store and answers what that store answers; without one
// the wrapper says the network is gone.
// Cached mode: both sides' wrappers hold the profile's one local store while they live (calls
// still go to the server store).
TEST_F(MsgStoreWrapperTest, BothSidesHoldTheOneLocalStore) {
    MemoryStore* local = MemoryStore::Create();
    const auto count = [&] {
        local->AddRef();
        return local->Release();
    };
    const ULONG alone = count();
    {
        ConnectionSettings settings = settings_;
        WrapperRef store(CMsgStoreWrapper::Create(nullptr, support_, local, settings, false));
        WrapperRef spooler(CMsgStoreWrapper::Create(nullptr, support_, local, settings, true));
        EXPECT_EQ(store->OfflineStore(), local);
        EXPECT_EQ(spooler->OfflineStore(), local);
        EXPECT_EQ(count(), alone + 2);
        EXPECT_EQ(WrapperRef(Make(false))->OfflineStore(), nullptr) << "non-cached: none";
    }
    EXPECT_EQ(count(), alone) << "released with the wrappers";
    local->Release();
}

TEST_F(MsgStoreWrapperTest, CallsArePassedToTheSidesServerStore) {
    for (const bool spooler : {false, true}) {
        SCOPED_TRACE(spooler ? "spooler side" : "store side");
        WrapperRef wrapper(Make(spooler));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        BYTE id[kStoreEntryIdSize] = {};
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(wrapper->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(id), nullptr, 0, &type, &object),
                  MAPI_E_NETWORK_ERROR);
        EXPECT_EQ(wrapper->GetOutgoingQueue(0, &table), MAPI_E_NO_SUPPORT);
        EXPECT_FALSE(wrapper->HasServerConnection());

        MemoryStore* server = MemoryStore::Create();
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_W;
        name.Value.lpszW = const_cast<LPWSTR>(u"server store");
        ASSERT_EQ(server->SetProps(1, &name, nullptr), S_OK);
        context_.AttachStore(
            spooler ? ProfileContext::kSpoolerSideServerStore : ProfileContext::kStoreSideServerStore,
            server);
        EXPECT_TRUE(wrapper->HasServerConnection());

        SizedSPropTagArray<1> tags{1, {PR_DISPLAY_NAME_W}};
        ULONG count = 0;
        LPSPropValue read = nullptr;
        ASSERT_EQ(wrapper->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &read), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(read[0].Value.lpszW)), u"server store");
        MAPIFreeBuffer(read);

        struct Call {
            const char* name;
            HRESULT wrapped;
            HRESULT direct;
        };
        ULONG result = 0;
        ULONG_PTR connection = 0;
        const Call calls[] = {
            {"OpenEntry",
             wrapper->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(id), nullptr, 0, &type, &object),
             server->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(id), nullptr, 0, &type, &object)},
            {"CompareEntryIDs",
             wrapper->CompareEntryIDs(sizeof id, reinterpret_cast<LPENTRYID>(id), sizeof id,
                                      reinterpret_cast<LPENTRYID>(id), 0, &result),
             server->CompareEntryIDs(sizeof id, reinterpret_cast<LPENTRYID>(id), sizeof id,
                                     reinterpret_cast<LPENTRYID>(id), 0, &result)},
            {"Advise", wrapper->Advise(0, nullptr, 0, nullptr, &connection),
             server->Advise(0, nullptr, 0, nullptr, &connection)},
            {"Unadvise", wrapper->Unadvise(1), server->Unadvise(1)},
            {"GetReceiveFolderTable", wrapper->GetReceiveFolderTable(0, &table),
             server->GetReceiveFolderTable(0, &table)},
            {"GetOutgoingQueue", wrapper->GetOutgoingQueue(0, &table), server->GetOutgoingQueue(0, &table)},
            {"SaveChanges", wrapper->SaveChanges(0), server->SaveChanges(0)},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            EXPECT_EQ(call.wrapped, call.direct);
        }
        if (object != nullptr) {
            object->Release();
        }
        context_.AttachStore(
            spooler ? ProfileContext::kSpoolerSideServerStore : ProfileContext::kStoreSideServerStore,
            nullptr);
        server->Release();
    }
}

TEST_F(MsgStoreWrapperTest, LogoffTellsTheTransportsOnce) {
    {
        WrapperRef wrapper(Make(false));
        EXPECT_EQ(wrapper->StoreLogoff(nullptr), E_INVALIDARG);
        EXPECT_FALSE(wrapper->LoggedOff());
        ULONG flags = LOGOFF_ORDERLY;
        EXPECT_EQ(wrapper->StoreLogoff(&flags), S_OK);
        EXPECT_TRUE(wrapper->LoggedOff());
    }
    EXPECT_EQ(support_->CallCount("StoreLogoffTransports"), 1u)
        << "a logged-off wrapper does not log off again when it goes";
    { WrapperRef wrapper(Make(false)); }
    EXPECT_EQ(support_->CallCount("StoreLogoffTransports"), 2u)
        << "one never logged off is logged off (abort) when it goes";
    EXPECT_EQ(support_->Calls().back().detail, "08000000");
}

TEST_F(MsgStoreWrapperTest, FindInstancePrefersAConnectedStoreSide) {
    ProfileContext connected;
    IMsgStore* serverStores[2] = {MemoryStore::Create(), MemoryStore::Create()};
    connected.AttachStore(ProfileContext::kStoreSideServerStore, serverStores[0]);
    connected.AttachStore(ProfileContext::kSpoolerSideServerStore, serverStores[1]);

    // Made in this order; each pass below finds the next one once the one before is gone.
    CMsgStoreWrapper* anySpooler = Make(true);
    CMsgStoreWrapper* storeSide = Make(false);
    CMsgStoreWrapper* connectedSpooler = Make(true, &connected);
    CMsgStoreWrapper* connectedStore = Make(false, &connected);
    struct Step {
        const char* pass;
        CMsgStoreWrapper* expected;
    };
    const Step steps[] = {
        {"store side with its server store", connectedStore},
        {"any side with its server store", connectedSpooler},
        {"store side", storeSide},
        {"any", anySpooler},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pass);
        CMsgStoreWrapper* found = CMsgStoreWrapper::FindInstance();
        EXPECT_EQ(found, step.expected);
        ASSERT_NE(found, nullptr);
        found->Release();          // FindInstance's reference
        step.expected->Release();  // the maker's: the wrapper leaves the registry
    }
    EXPECT_EQ(CMsgStoreWrapper::FindInstance(), nullptr);
    connected.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    connected.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    serverStores[0]->Release();
    serverStores[1]->Release();
}

// Asks a store for PR_MSGSTORE_WRAPPER alone; the value's 64 bits, or 0 on failure.
HRESULT AskWrapperValue(IMsgStore* store, ULONGLONG* address) {
    SizedSPropTagArray<1> tags{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = store->GetProps(tags.AsTagArray(), 0, &count, &values);
    *address = 0;
    if (SUCCEEDED(hr) && count == 1 && values != nullptr && values[0].ulPropTag == PR_MSGSTORE_WRAPPER) {
        *address = static_cast<ULONGLONG>(values[0].Value.li.QuadPart);
    }
    MAPIFreeBuffer(values);
    return hr;
}

TEST_F(MsgStoreWrapperTest, TheWrapperTagAnswersItselfWithAReferenceTheRegistryVouchesFor) {
    WrapperRef wrapper(Make(false));
    ULONGLONG address = 0;
    ASSERT_EQ(AskWrapperValue(wrapper.wrapper, &address), S_OK);
    EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(wrapper.wrapper));
    CMsgStoreWrapper* adopted = CMsgStoreWrapper::AdoptWrapperValue(address);
    ASSERT_EQ(adopted, wrapper.wrapper);
    EXPECT_EQ(adopted->AddRef(), 3u) << "the maker's, the value's and this one";
    adopted->Release();
    adopted->Release();  // the value's reference

    // A value no live wrapper has: never taken, never touched.
    const ULONGLONG forged[] = {0, 1, address + 8, 0xFFFFFFFFFFFFFFF0ULL,
                                reinterpret_cast<std::uintptr_t>(&address)};
    for (ULONGLONG value : forged) {
        SCOPED_TRACE(value);
        EXPECT_EQ(CMsgStoreWrapper::AdoptWrapperValue(value), nullptr);
    }

    // Asked with other tags too, the server store answers (here none: the network error).
    SizedSPropTagArray<2> two{2, {PR_MSGSTORE_WRAPPER, PR_DISPLAY_NAME_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(wrapper->GetProps(two.AsTagArray(), 0, &count, &values), MAPI_E_NETWORK_ERROR);
    MAPIFreeBuffer(values);
}

TEST_F(MsgStoreWrapperTest, TheWrapperTagAskedWhileTheWrapperDiesIsNotFound) {
    CMsgStoreWrapper* wrapper = Make(false);
    ASSERT_NE(wrapper, nullptr);
    HRESULT during = S_OK;
    ULONGLONG address = 1;
    std::size_t asked = 0;
    // Its destructor logs the store off through the support object: asked from there, the
    // wrapper's count is already 0.
    support_->SetCallObserver([&](const std::string& method) {
        if (method == "StoreLogoffTransports") {
            ++asked;
            during = AskWrapperValue(wrapper, &address);
            EXPECT_EQ(CMsgStoreWrapper::FindInstance(), nullptr);
        }
    });
    wrapper->Release();
    support_->SetCallObserver(nullptr);
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(during, MAPI_E_NOT_FOUND);
    EXPECT_EQ(address, 0u);
}

}  // namespace
}  // namespace sorvan
