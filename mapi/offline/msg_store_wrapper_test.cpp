// The wrapper store: in non-cached mode its identity, its forwarding to the side's server store,
// its logoff and the registry of live wrappers; in cached mode, over the real local store, its
// preparation of each side, OpenEntry and CompareEntryIDs, and the call frame.
#include "mapi/offline/msg_store_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryStore;

// Releases a wrapper at the end of a scope.
struct WrapperRef {
    CMsgStoreWrapper* wrapper = nullptr;
    // Takes over the reference that Create gave its caller and adds none of its own. The pointer
    // must not be released elsewhere, unless the test has taken a further reference for that.
    explicit WrapperRef(CMsgStoreWrapper* made) : wrapper(made) {}
    WrapperRef(const WrapperRef&) = delete;
    WrapperRef& operator=(const WrapperRef&) = delete;
    ~WrapperRef() {
        // Null is tolerated so that a test whose check on the made wrapper fails can still unwind
        // through this destructor.
        if (wrapper != nullptr) {
            wrapper->Release();
        }
    }
    CMsgStoreWrapper* operator->() const { return wrapper; }
};

// Non-cached mode comes from Make passing a null local store to Create. The wrappers of a test
// share one support object and, unless the test names another, one profile context. Server stores
// are attached to that context and not to a wrapper, so a test can connect or disconnect a side
// while its wrapper lives.
class MsgStoreWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before anything that allocates: the tests free results with MAPIFreeBuffer, so the
        // wrapper code must allocate them with the matching MAPI functions.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        // A raw pointer that goes along with each copy of the settings, so the context has to
        // outlive the wrappers made from them.
        settings_.context = &context_;
        settings_.host = u"imap.example";
        settings_.port = 143;
        settings_.user = u"ann";
        settings_.password = u"secret";
    }
    // Runs after the test body, when the wrappers held in its scopes are gone. Both sides are
    // detached here because some tests leave their server store attached, and the support object
    // goes last because a wrapper logs off through it while being destroyed.
    void TearDown() override {
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
        support_->Release();
    }
    CMsgStoreWrapper* Make(bool spoolerSide, ProfileContext* context = nullptr) {
        // Works on a copy, so a context given for one wrapper does not carry over to the next
        // Make.
        ConnectionSettings settings = settings_;
        if (context != nullptr) {
            settings.context = context;
        }
        // The third argument is the local store; null makes the wrapper non-cached.
        return CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings, spoolerSide);
    }

    // Declared first and so destroyed last: the context and the settings go before the host that
    // made the support object.
    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    ProfileContext context_;
    ConnectionSettings settings_;
    // One reference, taken in SetUp and given back in TearDown. The tests also read its call log
    // to see what a wrapper reported.
    CSupport* support_ = nullptr;
};

TEST_F(MsgStoreWrapperTest, ItsIdentityIsTheProvidersInNonCachedMode) {
    // The count belongs to the process, and earlier tests may have raised it. The test therefore
    // compares with the count before the wrapper was made and not with a fixed number.
    ULONG transportUidsBefore = 0;
    (void)XPLogon::TransportUids(&transportUidsBefore);
    WrapperRef wrapper(Make(false));
    ASSERT_NE(wrapper.wrapper, nullptr);
    // The query yields a reference of its own, which is released once the owner's answers have
    // been checked.
    IStoreLogonOwner* owner = QueryStoreLogonOwner(static_cast<IMsgStore*>(wrapper.wrapper));
    ASSERT_NE(owner, nullptr);
    const MAPIUID uid = owner->OwnerProviderUid();
    EXPECT_EQ(std::memcmp(uid.ab, kStoreProviderUid.ab, 16), 0);
    // Its UID is the provider's: the transport answers for it already and takes no second one.
    ULONG transportUids = 0;
    (void)XPLogon::TransportUids(&transportUids);
    EXPECT_EQ(transportUids, transportUidsBefore);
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
    // Guards the subtraction below, which would point before the buffer if the ID were shorter
    // than 36 bytes. It must be strictly longer, since the wrapping puts its own data in front of
    // the store's ID.
    ASSERT_GT(id.size(), kStoreEntryIdSize);
    // The inner ID is counted back from the end because the length of the wrapping is not fixed
    // here: in a 100-byte ID it would start at byte 64. Within it the UID fills bytes 4-19, byte
    // 20 is the version and byte 21 the object type.
    const BYTE* inner = id.data() + id.size() - kStoreEntryIdSize;
    EXPECT_EQ(std::memcmp(inner + 4, kStoreProviderUid.ab, 16), 0);
    EXPECT_EQ(inner[20], kStoreEntryIdVersion);
    EXPECT_EQ(inner[21], MAPI_STORE);
    // Built from the whole range and not from a C string, so the search goes on past the zero
    // bytes inside the ID.
    const std::string text(id.begin(), id.end());
    EXPECT_NE(text.find("TARNID.DLL"), std::string::npos);

    void* asked = nullptr;
    // The three interfaces must give one and the same pointer, the IMsgStore part of the wrapper.
    // The wrapper has further base classes, so a pointer to another part would have a different
    // address and fail the comparison.
    for (const IID* iid : {&IID_IMsgStore, &IID_IMAPIProp, &IID_IUnknown}) {
        ASSERT_EQ(wrapper->QueryInterface(*iid, &asked), S_OK);
        EXPECT_EQ(asked, static_cast<IMsgStore*>(wrapper.wrapper));
        static_cast<IUnknown*>(asked)->Release();
    }
    EXPECT_EQ(wrapper->QueryInterface(IID_IMAPITable, &asked), E_NOINTERFACE) << "no server store to ask";
    // The variable still held the pointer from the loop above, so null shows that a failing query
    // clears its output.
    EXPECT_EQ(asked, nullptr);
}

// The address each wrapper reads is a value of its own: two profiles never see each other's.
TEST_F(MsgStoreWrapperTest, TheProfilesEmailAddressIsTheUsersAddress) {
    struct Case {
        const char* name;
        ULONG emailTag;  // the e-mail entry's tag in the service values
        const char16_t* email;
        std::u16string expected;
    };
    const Case cases[] = {
        {"an address", kServicePropTags[kUserEmailAddress], u"ann.other@example.org",
         u"ann.other@example.org"},
        {"an empty address", kServicePropTags[kUserEmailAddress], u"", u"ann@imap.example"},
        // MAPI keeps a value it could not read as an error value; its bits are no text.
        {"an error value", CHANGE_PROP_TYPE(kServicePropTags[kUserEmailAddress], PT_ERROR), nullptr,
         u"ann@imap.example"},
    };
    // Declared outside the loop so that the earlier profiles are still alive while the later ones
    // are read.
    std::vector<std::unique_ptr<ProfileContext>> contexts;
    std::vector<std::u16string> addresses;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SPropValue values[kServicePropCount]{};
        // Every slot first gets its own tag and a valid empty string, so no string entry is left
        // with a null pointer. The port has to be written after this loop: Value is a union, and
        // the pointer stored here would overwrite the number.
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = kServicePropTags[i];
            values[i].Value.lpszW = const_cast<LPWSTR>(u"");
        }
        values[kServerPorts].Value.ul = 143;
        values[kUserAccountName].Value.lpszW = const_cast<LPWSTR>(u"ann");
        values[kServerName].Value.lpszW = const_cast<LPWSTR>(u"imap.example");
        // For the error case the tag keeps its property ID but has the type PT_ERROR. Code that
        // looks at the slot alone and not at the type would take the error code for a string
        // pointer.
        values[kUserEmailAddress].ulPropTag = c.emailTag;
        if (c.email != nullptr) {
            values[kUserEmailAddress].Value.lpszW = const_cast<LPWSTR>(c.email);
        } else {
            values[kUserEmailAddress].Value.err = MAPI_E_NOT_FOUND;
        }
        LPSPropValue copy = nullptr;
        // The context receives a MAPI-allocated copy, since the array itself lives on this pass's
        // stack. The test hands the copy over and does not free it.
        ASSERT_EQ(CopyPropArray(values, kServicePropCount, &copy, nullptr), S_OK);
        contexts.push_back(std::make_unique<ProfileContext>());
        contexts.back()->SetRemoteServiceProps(copy);
        WrapperRef wrapper(Make(true, contexts.back().get()));
        addresses.push_back(wrapper->GetUserAddress());
        EXPECT_EQ(addresses.back(), c.expected);
    }
    EXPECT_EQ(addresses.front(), u"ann.other@example.org") << "not overwritten by the later profiles";
}

// Every call goes to the side's server store and answers what that store answers; without one
// the wrapper fails (the submission calls: the network is gone).
TEST_F(MsgStoreWrapperTest, CallsArePassedToTheSidesServerStore) {
    for (const bool spooler : {false, true}) {
        SCOPED_TRACE(spooler ? "spooler side" : "store side");
        // Made before any server store is attached. The same wrapper is used after the attach
        // below, which shows that it looks the store up for each call and not once at creation.
        WrapperRef wrapper(Make(spooler));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        BYTE id[kStoreEntryIdSize] = {};
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(wrapper->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(id), nullptr, 0, &type, &object),
                  E_FAIL);
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kWrapper);
        // Without a server store the error depends on the call: E_FAIL for OpenEntry, a network
        // error for FinishedMsg and MAPI_E_NO_SUPPORT for the outgoing queue. A single common
        // failure code would break these checks.
        EXPECT_EQ(wrapper->FinishedMsg(0, sizeof id, reinterpret_cast<LPENTRYID>(id)), MAPI_E_NETWORK_ERROR);
        // Non-cached mode alone does not make the wrapper server-only: the answer is false until
        // the side's server store is attached, and true right after it.
        EXPECT_FALSE(wrapper->IsServerOnly());
        EXPECT_EQ(wrapper->GetOutgoingQueue(0, &table), MAPI_E_NO_SUPPORT);
        EXPECT_FALSE(wrapper->HasServerConnection());

        MemoryStore* server = MemoryStore::Create();
        // The display name marks this store, so the GetProps below can be seen to have been
        // answered by it.
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_W;
        name.Value.lpszW = const_cast<LPWSTR>(u"server store");
        ASSERT_EQ(server->SetProps(1, &name, nullptr), S_OK);
        // The store goes to the side the wrapper was made for. The other side's slot stays empty,
        // so a wrapper looking at the wrong side would find nothing.
        context_.AttachStore(
            spooler ? ProfileContext::kSpoolerSideServerStore : ProfileContext::kStoreSideServerStore,
            server);
        EXPECT_TRUE(wrapper->HasServerConnection());
        EXPECT_TRUE(wrapper->IsServerOnly());

        SizedSPropTagArray<1> tags{1, {PR_DISPLAY_NAME_W}};
        ULONG count = 0;
        LPSPropValue read = nullptr;
        ASSERT_EQ(wrapper->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &read), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(read[0].Value.lpszW)), u"server store");
        MAPIFreeBuffer(read);
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);

        struct Call {
            const char* name;
            HRESULT wrapped;
            HRESULT direct;
        };
        ULONG result = 0;
        ULONG_PTR connection = 0;
        // Elements of a braced list are evaluated in order, so in each row the wrapper's call runs
        // before the same call made directly. Only the two results are compared. It does not
        // matter whether the memory store supports a call, as long as the wrapper passes its
        // answer on unchanged.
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

// A wrapper reports its logoff to the support object exactly once, either when StoreLogoff
// succeeds or, failing that, in its destructor. The inner scopes end the wrappers' lives, so that
// the counts include what the destructors did.
TEST_F(MsgStoreWrapperTest, LogoffTellsTheTransportsOnce) {
    {
        WrapperRef wrapper(Make(false));
        // A null flags pointer is refused before anything changes: the wrapper does not count as
        // logged off and can still be logged off properly.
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
    // Reads the last entry of the log, so the logoff must also be the final call the dying wrapper
    // makes on its support object.
    EXPECT_EQ(support_->Calls().back().detail, "08000000");
}

// The registry prefers a wrapper whose own side has its server store, then within that the store
// side; without a connected one it takes a store side and finally any wrapper. The search is
// checked by removing the best match again and again and asking for the next.
TEST_F(MsgStoreWrapperTest, FindInstancePrefersAConnectedStoreSide) {
    ProfileContext connected;
    // Only this second context gets server stores, one for each side. Wrappers made with the
    // fixture's context count as not connected.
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
        // Two references have to go before a wrapper leaves the registry. With only one released,
        // the next pass would find the same wrapper again.
        found->Release();          // FindInstance's reference
        step.expected->Release();  // the maker's: the wrapper leaves the registry
    }
    // Holds only if no other live wrapper exists in the process, so a test that leaks one makes
    // this check fail later on.
    EXPECT_EQ(CMsgStoreWrapper::FindInstance(), nullptr);
    connected.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    connected.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    serverStores[0]->Release();
    serverStores[1]->Release();
}

// The add-in's values are the profile's; the wait for the server store answers at once when the
// store is there and, without a connection checker to ask, when it is not.
TEST_F(MsgStoreWrapperTest, TheAddInReadsTheProfilesValues) {
    // The four numbers differ, so a getter that reads a neighbouring identifier is noticed.
    context_.SetIdentifier(ProfileId::kUser, 11);
    context_.SetIdentifier(ProfileId::kContainer, 12);
    context_.SetIdentifier(ProfileId::kSharedOwner, 13);
    context_.SetIdentifier(ProfileId::kSharedContainer, 14);
    context_.SetServerSupportsAcl(true);
    ProfileContext::PasswordState password;
    password.allowChangePasswd = 1;
    password.noEditAccountInfo = 1;
    context_.SetPassword(password);
    // A spooler-side wrapper, on which the waits below depend: they must look at the spooler
    // side's server store and ignore the store side's.
    WrapperRef wrapper(Make(true));
    EXPECT_EQ(wrapper->GetCurrentUserID(), 11u);
    EXPECT_EQ(wrapper->GetContainerID(), 12u);
    EXPECT_EQ(wrapper->GetSharedRootOwnerID(), 13u);
    EXPECT_EQ(wrapper->GetSharedRootContainerID(), 14u);
    EXPECT_TRUE(wrapper->GetMACLSupport());
    EXPECT_EQ(wrapper->GetAllowChangePasswd(), 1u);
    EXPECT_EQ(wrapper->GetNoEditAccountInfo(), 1u);

    EXPECT_FALSE(wrapper->WaitForServerConnection(0));
    EXPECT_FALSE(wrapper->WaitForServerConnection(15000)) << "no checker to ask: no wait";
    MemoryStore* server = MemoryStore::Create();
    // One store object is attached to the wrong side first and then to the right one. The change
    // from false to true therefore comes from the side and not from the store.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server);
    EXPECT_FALSE(wrapper->WaitForServerConnection(0)) << "the spooler side's store is asked for";
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, server);
    EXPECT_TRUE(wrapper->WaitForServerConnection(0));
    server->Release();
}

// Asks a store for PR_MSGSTORE_WRAPPER alone; the value's 64 bits, or 0 on failure.
HRESULT AskWrapperValue(IMsgStore* store, ULONGLONG* address) {
    SizedSPropTagArray<1> tags{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = store->GetProps(tags.AsTagArray(), 0, &count, &values);
    *address = 0;
    // GetProps reports a property it cannot deliver by changing the type in the returned tag to
    // PT_ERROR. Comparing the whole tag keeps such an error value from being read as an address.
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
    // Adopting does not add a reference; it turns the checked number back into a pointer and hands
    // over the reference that came with the value.
    CMsgStoreWrapper* adopted = CMsgStoreWrapper::AdoptWrapperValue(address);
    ASSERT_EQ(adopted, wrapper.wrapper);
    // One from Make, one that came with the value and one from this AddRef make 3. The two
    // releases below bring it back to 1, which the scope's end drops.
    EXPECT_EQ(adopted->AddRef(), 3u) << "the maker's, the value's and this one";
    adopted->Release();
    adopted->Release();  // the value's reference

    // A value no live wrapper has: never taken, never touched.
    const ULONGLONG forged[] = {0, 1, address + 8, 0xFFFFFFFFFFFFFFF0ULL,
                                reinterpret_cast<std::uintptr_t>(&address)};
    // The values include null, an address just behind the start of the live wrapper and the
    // address of a local variable. Comparing them with the addresses of the registered wrappers
    // rejects them all without reading through any of them.
    for (ULONGLONG value : forged) {
        SCOPED_TRACE(value);
        EXPECT_EQ(CMsgStoreWrapper::AdoptWrapperValue(value), nullptr);
    }

    // Asked with other tags too, a store answers (here none: the wrapper fails).
    SizedSPropTagArray<2> two{2, {PR_MSGSTORE_WRAPPER, PR_DISPLAY_NAME_W}};
    // The wrapper answers for itself only when its tag is the single one asked. With a second tag
    // the request goes to the store like any other, and with no store attached it ends in E_FAIL.
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(wrapper->GetProps(two.AsTagArray(), 0, &count, &values), E_FAIL);
    MAPIFreeBuffer(values);
}

TEST_F(MsgStoreWrapperTest, TheWrapperTagAskedWhileTheWrapperDiesIsNotFound) {
    CMsgStoreWrapper* wrapper = Make(false);
    ASSERT_NE(wrapper, nullptr);
    HRESULT during = S_OK;
    // Starts at 1 so that the 0 checked at the end must have been written during the call.
    ULONGLONG address = 1;
    std::size_t asked = 0;
    // Its destructor logs the store off through the support object: asked from there, the
    // wrapper's count is already 0.
    support_->SetCallObserver([&](const std::string& method) {
        if (method == "StoreLogoffTransports") {
            // Counted so that the test cannot pass without the observer having run: a destructor
            // that no longer logged off would leave the count at 0.
            ++asked;
            // The object is already being destroyed, and a reference handed out now would outlive
            // it. The wrapper must see that its count has reached 0 and refuse, instead of raising
            // the count again.
            during = AskWrapperValue(wrapper, &address);
            // The wrapper must have left the registry before it logs off, or other code could pick
            // up a dying object here.
            EXPECT_EQ(CMsgStoreWrapper::FindInstance(), nullptr);
        }
    });
    // Drops the only reference, so the destructor, the logoff and the observer all run inside this
    // call.
    wrapper->Release();
    // The observer refers to local variables of this test, while the support object lives on until
    // TearDown.
    support_->SetCallObserver(nullptr);
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(during, MAPI_E_NOT_FOUND);
    EXPECT_EQ(address, 0u);
}

// ---- Cached mode, over the real local store

// A store that passes every call to the local store beneath and notes what it was asked, and
// runs an observer inside each call: what the wrapper hands the local store, and what holds
// while it does, which the local store itself cannot show. CompareEntryIDs may be made to fail.
class RecordingStore final : public IMsgStore {
public:
    // Holds its own reference on the inner store, given back when the last reference on this
    // object goes. The maker may therefore release the inner store right after construction.
    explicit RecordingStore(IMsgStore* inner) : inner_(inner) { inner_->AddRef(); }
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    // Counts the forwarded store methods. QueryInterface, AddRef and Release are left out, so
    // reference handling in the wrapper does not disturb the numbers the tests expect.
    int Calls() const { return calls_.load(); }
    ULONG LastOpenFlags() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lastOpenFlags_;
    }
    std::vector<BYTE> LastOpenId() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lastOpenId_;
    }
    // Takes effect for failure codes only; setting S_OK sends CompareEntryIDs to the inner store
    // again.
    void FailCompare(HRESULT hr) { failCompare_ = hr; }
    // AbortSubmit answers `hr` (S_OK: as the inner store would not) and keeps the entry ID asked.
    void AnswerAbort(HRESULT hr) { abortAnswer_ = hr; }
    std::vector<BYTE> LastAbortId() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lastAbortId_;
    }
    // Not guarded by the mutex, so set or clear it only while no other thread is calling the
    // store.
    void SetObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    // For the store's own interfaces it answers itself, so that whoever asks keeps calling through
    // the recorder. If the inner store answered here, later calls would bypass the counting. Other
    // interfaces are left to the inner store.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMsgStore) {
            AddRef();
            *object = static_cast<IMsgStore*>(this);
            return S_OK;
        }
        return inner_->QueryInterface(riid, object);
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override {
        // The count is kept in a local because the object no longer exists once the branch below
        // has run.
        const ULONG left = refs_.Release();
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return left;
    }
    // In this and the other forwarding methods the comma runs Note before the inner call. The
    // observer therefore runs while the wrapper is still inside its own call, and failing calls
    // are counted too.
    [[nodiscard]] HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* error) override {
        return Note(), inner_->GetLastError(hr, flags, error);
    }
    [[nodiscard]] HRESULT SaveChanges(ULONG flags) override { return Note(), inner_->SaveChanges(flags); }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                   LPSPropValue* values) override {
        return Note(), inner_->GetProps(tags, flags, count, values);
    }
    [[nodiscard]] HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override {
        return Note(), inner_->GetPropList(flags, tags);
    }
    [[nodiscard]] HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                       LPUNKNOWN* out) override {
        return Note(), inner_->OpenProperty(tag, iid, options, flags, out);
    }
    [[nodiscard]] HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
        return Note(), inner_->SetProps(count, values, problems);
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        return Note(), inner_->DeleteProps(tags, problems);
    }
    [[nodiscard]] HRESULT CopyTo(ULONG ciid, LPCIID iids, LPSPropTagArray exclude, ULONG_PTR ui,
                                 LPMAPIPROGRESS progress, LPCIID iid, LPVOID dest, ULONG flags,
                                 LPSPropProblemArray* problems) override {
        return Note(), inner_->CopyTo(ciid, iids, exclude, ui, progress, iid, dest, flags, problems);
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray include, ULONG_PTR ui, LPMAPIPROGRESS progress,
                                    LPCIID iid, LPVOID dest, ULONG flags,
                                    LPSPropProblemArray* problems) override {
        return Note(), inner_->CopyProps(include, ui, progress, iid, dest, flags, problems);
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                                          LPMAPINAMEID** names) override {
        return Note(), inner_->GetNamesFromIDs(tags, guid, flags, count, names);
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                          LPSPropTagArray* tags) override {
        return Note(), inner_->GetIDsFromNames(count, names, flags, tags);
    }
    [[nodiscard]] HRESULT Advise(ULONG cb, LPENTRYID id, ULONG mask, LPMAPIADVISESINK sink,
                                 ULONG_PTR* connection) override {
        return Note(), inner_->Advise(cb, id, mask, sink, connection);
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR connection) override {
        return Note(), inner_->Unadvise(connection);
    }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG flags,
                                          ULONG* result) override {
        // Noted before the forced failure is looked at, so a call that is made to fail still
        // counts. The result is not written in that case, and the caller has to set it.
        Note();
        return FAILED(failCompare_) ? failCompare_
                                    : inner_->CompareEntryIDs(cb1, id1, cb2, id2, flags, result);
    }
    [[nodiscard]] HRESULT OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                                    LPUNKNOWN* out) override {
        Note();
        {
            // The lock covers only the copying of the arguments. It ends before the inner call, so
            // calls from several threads can still overlap in the store beneath.
            std::lock_guard<std::mutex> guard(mutex_);
            lastOpenFlags_ = flags;
            const auto* bytes = reinterpret_cast<const BYTE*>(id);
            // A null entry ID is recorded as empty, whatever size came with it.
            lastOpenId_.assign(bytes, bytes + (bytes != nullptr ? cb : 0));
        }
        return inner_->OpenEntry(cb, id, iid, flags, type, out);
    }
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR cls, ULONG flags, ULONG cb, LPENTRYID id) override {
        return Note(), inner_->SetReceiveFolder(cls, flags, cb, id);
    }
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR cls, ULONG flags, ULONG* cb, LPENTRYID* id,
                                           LPTSTR* explicitClass) override {
        return Note(), inner_->GetReceiveFolder(cls, flags, cb, id, explicitClass);
    }
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG flags, LPMAPITABLE* table) override {
        return Note(), inner_->GetReceiveFolderTable(flags, table);
    }
    [[nodiscard]] HRESULT StoreLogoff(ULONG* flags) override { return Note(), inner_->StoreLogoff(flags); }
    [[nodiscard]] HRESULT AbortSubmit(ULONG cb, LPENTRYID id, ULONG flags) override {
        Note();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto* bytes = reinterpret_cast<const BYTE*>(id);
            lastAbortId_.assign(bytes, bytes + (bytes != nullptr ? cb : 0));
        }
        // An optional is used because S_OK is itself an answer a test wants to force; a plain
        // HRESULT could not tell it from "nothing set".
        return abortAnswer_.has_value() ? *abortAnswer_ : inner_->AbortSubmit(cb, id, flags);
    }
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG flags, LPMAPITABLE* table) override {
        return Note(), inner_->GetOutgoingQueue(flags, table);
    }
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE message, ULONG state) override {
        return Note(), inner_->SetLockState(message, state);
    }
    [[nodiscard]] HRESULT FinishedMsg(ULONG flags, ULONG cb, LPENTRYID id) override {
        return Note(), inner_->FinishedMsg(flags, cb, id);
    }
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION notification) override {
        return Note(), inner_->NotifyNewMail(notification);
    }

private:
    // Private, so the object can live only on the heap and ends through Release.
    ~RecordingStore() = default;
    // The observer is optional; without one the call is just counted.
    void Note() {
        ++calls_;
        if (observer_) {
            observer_();
        }
    }

    mapi::RefCount refs_;
    IMsgStore* inner_;
    // Atomic because the test with many threads calls the store from several of them at once.
    std::atomic<int> calls_{0};
    // Guards the recorded flags and entry IDs. The forced answers and the observer are not covered
    // and are set between calls.
    std::mutex mutex_;
    ULONG lastOpenFlags_ = 0;
    std::vector<BYTE> lastOpenId_;
    HRESULT failCompare_ = S_OK;
    std::optional<HRESULT> abortAnswer_;
    std::vector<BYTE> lastAbortId_;
    std::function<void()> observer_;
};

// Returns a copy, so the caller has nothing to free. Empty stands for a missing property, a
// property of another type and an empty value alike.
std::vector<BYTE> BinaryProp(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr && value->ulPropTag == tag) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

// Reads the 8-bit string member, so the tag must be of type PT_STRING8. A missing property gives
// an empty string.
std::string NarrowProp(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::string text;
    if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr && value->ulPropTag == tag) {
        text = value->Value.lpszA;
    }
    MAPIFreeBuffer(value);
    return text;
}

ULONG LongProp(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    // The value for "not read" is far from 0, so a count that could not be read is not mistaken
    // for an empty folder.
    ULONG number = 0xFFFFFFFF;
    if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr && value->ulPropTag == tag) {
        number = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return number;
}

std::vector<BYTE> UidBytes(const MAPIUID& uid) {
    return std::vector<BYTE>(uid.ab, uid.ab + sizeof uid.ab);
}

// A view into the vector and not a copy: the pointer holds only as long as the vector is neither
// changed nor destroyed. The parameter is not const because the MAPI calls take a non-const entry
// ID.
LPENTRYID AsEntryId(std::vector<BYTE>& id) {
    return reinterpret_cast<LPENTRYID>(id.data());
}

// Adds a real local store in a temporary directory to the non-cached fixture and attaches it as
// the profile's offline store. Each test gets a new store with an Inbox. MakeCached hands this
// store, or a recorder around it, to the wrapper.
class CachedStoreWrapperTest : public MsgStoreWrapperTest {
protected:
    void SetUp() override {
        // The base comes first: it installs the allocators used for the property values read
        // below, and makes the support object MakeCached needs.
        MsgStoreWrapperTest::SetUp();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "local.db", {}, &local_), S_OK);
        context_.AttachStore(ProfileContext::kOfflineStore, local_);
        // The local store's Inbox: a folder under the IPM subtree, its default receive folder.
        LPSPropValue subtree = nullptr;
        ASSERT_EQ(HrGetOneProp(local_, PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
        // The ID is copied out because the property value is freed on the next line, while the
        // tests use the ID throughout.
        subtreeId_.assign(subtree->Value.bin.lpb, subtree->Value.bin.lpb + subtree->Value.bin.cb);
        MAPIFreeBuffer(subtree);
        // Yields a reference, released below after the Inbox has been created in the folder.
        LPMAPIFOLDER top = OpenFolder(subtreeId_);
        ASSERT_NE(top, nullptr);
        LPMAPIFOLDER inbox = nullptr;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")),
                                    nullptr, nullptr, MAPI_UNICODE, &inbox),
                  S_OK);
        inboxId_ = BinaryProp(inbox, PR_ENTRYID);
        // Kept because each side's purgatory is expected to have this same parent, next to the IPM
        // subtree and not inside it.
        parentOfSubtree_ = BinaryProp(top, PR_PARENT_ENTRYID);
        inbox->Release();
        top->Release();
        // A null message class sets the default receive folder. The store side later reports this
        // folder as the selected one.
        ASSERT_EQ(
            local_->SetReceiveFolder(nullptr, 0, static_cast<ULONG>(inboxId_.size()), AsEntryId(inboxId_)),
            S_OK);
    }
    void TearDown() override {
        context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
        // When a check in SetUp fails, the test framework still runs TearDown, and the store may
        // not have been opened by then.
        if (local_ != nullptr) {
            local_->Release();
        }
        MsgStoreWrapperTest::TearDown();
    }
    // A test may put its recorder in place of the local store. The context still has the real
    // local store attached in that case, so the two are different objects.
    CMsgStoreWrapper* MakeCached(bool spoolerSide, IMsgStore* store = nullptr) {
        return CMsgStoreWrapper::Create(nullptr, support_, store != nullptr ? store : local_, settings_,
                                        spoolerSide);
    }
    LPMAPIFOLDER OpenFolder(std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN folder = nullptr;
        // EXPECT and not ASSERT, since a fatal check cannot be used in a function that returns a
        // value. Callers that depend on the folder test the result for null, and they own the
        // reference.
        EXPECT_EQ(local_->OpenEntry(static_cast<ULONG>(id.size()), AsEntryId(id), &IID_IMAPIFolder,
                                    MAPI_MODIFY, &type, &folder),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(folder);
    }

    // A member, so it is removed after TearDown has released the store whose database file lies in
    // it.
    win32::test::TemporaryDirectory directory_;
    LPMDB local_ = nullptr;
    std::vector<BYTE> subtreeId_;
    std::vector<BYTE> inboxId_;
    std::vector<BYTE> parentOfSubtree_;
};

// Both sides' wrappers hold the profile's one local store while they live.
TEST_F(CachedStoreWrapperTest, BothSidesHoldTheOneLocalStore) {
    // Release returns what is left, so adding one reference and dropping it again reads the
    // current count without changing it.
    const auto count = [&] {
        local_->AddRef();
        return local_->Release();
    };
    // The baseline already contains the references held outside the wrappers, so the test does not
    // depend on how many there are.
    const ULONG alone = count();
    {
        WrapperRef store(MakeCached(false));
        WrapperRef spooler(MakeCached(true));
        EXPECT_EQ(store->OfflineStore(), local_);
        EXPECT_EQ(spooler->OfflineStore(), local_);
        EXPECT_FALSE(store->IsServerOnly());
        // The temporary holder lives until the end of this statement, so the wrapper is still
        // there when its offline store is read.
        EXPECT_EQ(WrapperRef(Make(false))->OfflineStore(), nullptr) << "non-cached: none";
    }
    EXPECT_EQ(count(), alone) << "released with the wrappers";
}

// What each side prepares on the local store. The spooler side comes first, so that the store
// side's marks are seen to be its own.
TEST_F(CachedStoreWrapperTest, EachSidePreparesItselfOnTheLocalStore) {
    MAPIUID localUid{};
    ASSERT_TRUE(mapi::localstore::LocalStoreUid(local_, &localUid));
    const std::vector<BYTE> localStoreId = BinaryProp(local_, PR_STORE_ENTRYID);
    char icon[64];
    std::snprintf(icon, sizeof icon, "tarnidRes32.dll,#%d,#%d", 104, 104);
    struct Case {
        const char* name;
        bool spoolerSide;
        std::vector<BYTE> wrappedUid;
        ULONG subtreeIdSize;
        const char16_t* purgatory;
        bool marks;  // the provider's name and icon on the local store, the selected folder
    };
    const Case cases[] = {
        {"spooler side", true, UidBytes(kStoreProviderUid), 0, u"SpoolerPurgatory", false},
        {"store side", false, std::vector<BYTE>(subtreeId_.begin() + 4, subtreeId_.begin() + 20),
         static_cast<ULONG>(subtreeId_.size()), u"MainPurgatory", true},
    };
    // Checks the assumption behind the expected value: bytes 4-19 of the subtree's entry ID must
    // be the UID of the store itself. If the local store laid out its IDs differently, this would
    // fail before the wrapper is blamed.
    ASSERT_EQ(cases[1].wrappedUid, UidBytes(localUid))
        << "the local IPM subtree's ID carries the store's UID";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrapperRef wrapper(MakeCached(c.spoolerSide));
        ASSERT_NE(wrapper.wrapper, nullptr);
        EXPECT_EQ(wrapper->OfflineStore(), local_);
        EXPECT_EQ(UidBytes(wrapper->OwnerProviderUid()), c.wrappedUid);
        EXPECT_EQ(wrapper->IpmSubtreeIdSize(), c.subtreeIdSize);
        EXPECT_EQ(wrapper->OfflineProviderUid(), UidBytes(mapi::localstore::kLocalStoreProviderUid));
        EXPECT_EQ(wrapper->OfflineStoreEntryId(), localStoreId);

        // Borrowed from the wrapper: it is neither released here nor valid beyond this pass.
        const MapiFolderPtr& purgatory = wrapper->Purgatory();
        ASSERT_NE(purgatory.Get(), nullptr);
        LPSPropValue name = nullptr;
        ASSERT_EQ(HrGetOneProp(purgatory.Get(), PR_DISPLAY_NAME_W, &name), S_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name->Value.lpszW)), c.purgatory);
        MAPIFreeBuffer(name);
        EXPECT_EQ(BinaryProp(purgatory.Get(), PR_PARENT_ENTRYID), parentOfSubtree_)
            << "beside the IPM subtree";

        EXPECT_EQ(NarrowProp(local_, kProviderIconTag), c.marks ? std::string(icon) : std::string());
        EXPECT_EQ(NarrowProp(local_, kProviderDisplayNameTag), c.marks ? ProductTitle() : std::string());
        EXPECT_EQ(context_.CurrentSelectedFolder(), c.marks ? inboxId_ : std::vector<BYTE>());
    }
    // The store side's UID is offered to the transport: the first offer of the process stays.
    ULONG transportUids = 0;
    (void)XPLogon::TransportUids(&transportUids);
    // One is the provider's own UID, the other the UID accepted from a store side in cached mode.
    // As the first offer stays, the number is the same whether or not an earlier test in the
    // process already made such a wrapper.
    EXPECT_EQ(transportUids, 2u);
}

// A store-side local store without a usable IPM subtree entry ID is let go: the wrapper answers
// from the server store, under the provider's UID. The spooler side does not look.
TEST_F(CachedStoreWrapperTest, AnUnusableIpmSubtreeDropsTheLocalStoreOnTheStoreSide) {
    struct Case {
        const char* name;
        ULONG size;  // 0: no entry ID at all
    };
    // The UID sits in bytes 4-19, so an ID needs at least 20 bytes to carry it; 19 is the longest
    // that is too short. The cases run in this order on one store, and the second deletes what the
    // first has written.
    const Case cases[] = {{"19 bytes", 19}, {"missing", 0}};
    MemoryStore* server = MemoryStore::Create();
    SPropValue display{};
    display.ulPropTag = PR_DISPLAY_NAME_W;
    display.Value.lpszW = const_cast<LPWSTR>(u"server store");
    ASSERT_EQ(server->SetProps(1, &display, nullptr), S_OK);
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size != 0) {
            SPropValue shortId{};
            shortId.ulPropTag = PR_IPM_SUBTREE_ENTRYID;
            // The bytes are those of the real subtree ID, cut off, so that the length is the only
            // thing wrong with it.
            shortId.Value.bin = {c.size, subtreeId_.data()};
            ASSERT_EQ(HrSetOneProp(local_, &shortId), S_OK);
            // Makes sure that the store kept the short value as it is; otherwise the wrapper would
            // be tested with something else.
            ASSERT_EQ(BinaryProp(local_, PR_IPM_SUBTREE_ENTRYID).size(), c.size);
        } else {
            SizedSPropTagArray<1> tags{1, {PR_IPM_SUBTREE_ENTRYID}};
            ASSERT_EQ(local_->DeleteProps(tags.AsTagArray(), nullptr), S_OK);
            ASSERT_TRUE(BinaryProp(local_, PR_IPM_SUBTREE_ENTRYID).empty());
        }
        WrapperRef store(MakeCached(false));
        // Letting the store go changes the whole mode: the UID falls back to the provider's, no
        // purgatory is made, and the wrapper reports itself as server-only although it was given a
        // local store.
        EXPECT_EQ(store->OfflineStore(), nullptr);
        EXPECT_EQ(UidBytes(store->OwnerProviderUid()), UidBytes(kStoreProviderUid));
        EXPECT_EQ(store->IpmSubtreeIdSize(), 0u);
        EXPECT_EQ(store->Purgatory().Get(), nullptr);
        EXPECT_TRUE(store->IsServerOnly());
        SizedSPropTagArray<1> tags{1, {PR_DISPLAY_NAME_W}};
        ULONG count = 0;
        LPSPropValue read = nullptr;
        ASSERT_EQ(store->GetProps(tags.AsTagArray(), 0, &count, &read), S_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(read[0].Value.lpszW)), u"server store");
        MAPIFreeBuffer(read);
        EXPECT_EQ(store->LastErrorFrom(), ErrorSource::kServer);

        // The same damaged store, but the spooler side keeps it. Only its purgatory is missing,
        // because that folder's place is found through the subtree.
        WrapperRef spooler(MakeCached(true));
        EXPECT_EQ(spooler->OfflineStore(), local_);
        EXPECT_EQ(spooler->Purgatory().Get(), nullptr) << "no IPM subtree to find it beside";
    }
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    server->Release();
}

// What an earlier run left in a side's purgatory (messages, a folder) is gone once the next
// wrapper of that side is made; the folder itself is the same one.
TEST_F(CachedStoreWrapperTest, APurgatoryLeftWithMessagesIsEmptied) {
    for (const bool spoolerSide : {false, true}) {
        SCOPED_TRACE(spoolerSide ? "spooler side" : "store side");
        std::vector<BYTE> earlier;
        {
            WrapperRef wrapper(MakeCached(spoolerSide));
            // A pointer borrowed from the wrapper, good only inside this block. The folder's entry
            // ID is copied for the comparison after the wrapper is gone.
            LPMAPIFOLDER purgatory = wrapper->Purgatory().Get();
            ASSERT_NE(purgatory, nullptr);
            earlier = BinaryProp(purgatory, PR_ENTRYID);
            for (int i = 0; i < 2; ++i) {
                LPMESSAGE message = nullptr;
                ASSERT_EQ(purgatory->CreateMessage(nullptr, 0, &message), S_OK);
                // A new message belongs to the folder only once it has been saved; without this
                // the content count below would not reach 2.
                ASSERT_EQ(message->SaveChanges(0), S_OK);
                message->Release();
            }
            LPMAPIFOLDER left = nullptr;
            ASSERT_EQ(purgatory->CreateFolder(FOLDER_GENERIC,
                                              reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"left")),
                                              nullptr, nullptr, MAPI_UNICODE, &left),
                      S_OK);
            left->Release();
            ASSERT_EQ(LongProp(purgatory, PR_CONTENT_COUNT), 2u);
        }
        WrapperRef next(MakeCached(spoolerSide));
        LPMAPIFOLDER purgatory = next->Purgatory().Get();
        ASSERT_NE(purgatory, nullptr);
        // The same entry ID shows that the folder was emptied and kept. Deleting and creating it
        // again would also give zero messages, but under a new ID.
        EXPECT_EQ(BinaryProp(purgatory, PR_ENTRYID), earlier);
        EXPECT_EQ(LongProp(purgatory, PR_CONTENT_COUNT), 0u);
        LPMAPITABLE children = nullptr;
        ASSERT_EQ(purgatory->GetHierarchyTable(0, &children), S_OK);
        // Starts at 1 so that the expected 0 has to come from the table.
        ULONG rows = 1;
        EXPECT_EQ(children->GetRowCount(0, &rows), S_OK);
        EXPECT_EQ(rows, 0u);
        children->Release();
    }
}

// The recorder shows which entry IDs reach the local store and in what form. The wrapper answers
// its own ID itself, replaces a mapped server ID by the local one, and refuses an unmapped server
// ID without asking the local store.
TEST_F(CachedStoreWrapperTest, OpenEntryServesFromTheLocalStore) {
    auto* recording = new RecordingStore(local_);
    WrapperRef wrapper(MakeCached(false, recording));
    ASSERT_EQ(wrapper->OfflineStore(), recording);
    std::vector<BYTE> own = wrapper->StoreEntryId();
    ASSERT_FALSE(own.empty());
    // A server folder mapped to the local Inbox, and one that has no local counterpart.
    BYTE mapped[kStoreEntryIdSize] = {};
    std::memcpy(mapped + 4, kStoreProviderUid.ab, 16);
    mapped[20] = kStoreEntryIdVersion;
    mapped[21] = MAPI_FOLDER;
    // Byte 28 is what tells the test's server IDs apart: 7 here for the mapped folder, 8 below for
    // the one without a mapping. The difference of one byte shows that the mapping is found by the
    // exact ID.
    mapped[28] = 7;
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(inboxId_.size()), inboxId_.data(), sizeof mapped,
                                    mapped, true),
              S_OK);
    std::vector<BYTE> mappedId(mapped, mapped + sizeof mapped);
    std::vector<BYTE> unmappedId = mappedId;
    unmappedId[28] = 8;
    std::vector<BYTE> unmappedMessage = unmappedId;
    unmappedMessage[21] = MAPI_MESSAGE;
    std::vector<BYTE> localStoreId = BinaryProp(local_, PR_STORE_ENTRYID);

    struct Case {
        const char* name;
        std::vector<BYTE>* id;
        ULONG flags;
        HRESULT expected;
        ULONG type;
        int storeCalls;           // OpenEntry calls the local store saw
        ULONG seenFlags;          // the flags it saw
        std::vector<BYTE>* seen;  // the entry ID it saw
    };
    // The wrapper adds MAPI_BEST_ACCESS when the caller did not ask for MAPI_MODIFY: flags 0
    // arrive as MAPI_BEST_ACCESS, MAPI_DEFERRED_ERRORS arrives with it added, and MAPI_MODIFY
    // arrives unchanged.
    const Case cases[] = {
        {"own store entry ID", &own, 0, S_OK, MAPI_STORE, 0, 0, nullptr},
        {"local folder, flags 0", &inboxId_, 0, S_OK, MAPI_FOLDER, 1, MAPI_BEST_ACCESS, &inboxId_},
        {"local folder, MAPI_MODIFY", &inboxId_, MAPI_MODIFY, S_OK, MAPI_FOLDER, 1, MAPI_MODIFY, &inboxId_},
        {"local folder, deferred errors", &inboxId_, MAPI_DEFERRED_ERRORS, S_OK, MAPI_FOLDER, 1,
         MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, &inboxId_},
        {"mapped server folder", &mappedId, 0, S_OK, MAPI_FOLDER, 1, MAPI_BEST_ACCESS, &inboxId_},
        {"server folder without local counterpart", &unmappedId, 0, MAPI_E_NOT_FOUND, 0, 0, 0, nullptr},
        {"server message without local counterpart", &unmappedMessage, 0, MAPI_E_NOT_FOUND, 0, 0, 0, nullptr},
        // The store beneath answers its own store entry ID with a store object that is not the
        // one the wrapper holds (the recording one): such a store is not handed out.
        {"another store object", &localStoreId, 0, E_NOINTERFACE, 0, 1, MAPI_BEST_ACCESS, &localStoreId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preparing the wrapper has already called the store, so each case counts from here.
        const int before = recording->Calls();
        ULONG type = 0;
        // An invalid pointer that is never followed: after a failing call it must have been
        // replaced by null.
        LPUNKNOWN object = reinterpret_cast<LPUNKNOWN>(1);
        EXPECT_EQ(wrapper->OpenEntry(static_cast<ULONG>(c.id->size()), AsEntryId(*c.id), nullptr, c.flags,
                                     &type, &object),
                  c.expected);
        EXPECT_EQ(recording->Calls() - before, c.storeCalls);
        if (c.storeCalls != 0) {
            EXPECT_EQ(recording->LastOpenFlags(), c.seenFlags);
            EXPECT_EQ(recording->LastOpenId(), *c.seen);
        }
        if (FAILED(c.expected)) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(type, c.type);
        if (c.type == MAPI_STORE) {
            EXPECT_EQ(object, static_cast<IMsgStore*>(wrapper.wrapper));
        } else {
            // The mapped server folder is expected to show the Inbox's local entry ID as well, not
            // the server ID it was opened by.
            EXPECT_EQ(BinaryProp(static_cast<IMAPIProp*>(static_cast<IMAPIFolder*>(object)), PR_ENTRYID),
                      inboxId_);
        }
        object->Release();
    }
    recording->Release();
}

// Over the local store itself, its own store entry ID opens the wrapper: the one store object
// MAPI sees.
TEST_F(CachedStoreWrapperTest, TheLocalStoresOwnEntryIdOpensTheWrapper) {
    // Here the wrapper was given the local store directly, so the object opened is the very one it
    // holds, and the wrapper is handed out in its place. With a recorder in between, the same ID
    // ends in E_NOINTERFACE.
    WrapperRef wrapper(MakeCached(false));
    std::vector<BYTE> localStoreId = BinaryProp(local_, PR_STORE_ENTRYID);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(wrapper->OpenEntry(static_cast<ULONG>(localStoreId.size()), AsEntryId(localStoreId), nullptr, 0,
                                 &type, &object),
              S_OK);
    EXPECT_EQ(type, MAPI_STORE);
    EXPECT_EQ(object, static_cast<IMsgStore*>(wrapper.wrapper));
    object->Release();
}

// Each case also fixes which store is asked. The wrapper settles its own ID and any mix of local
// and server IDs alone. Two local IDs go to the local store. Two server IDs go to the server
// store, and to the local store if that one is absent or fails.
TEST_F(CachedStoreWrapperTest, CompareEntryIDsInItsOrder) {
    auto* recording = new RecordingStore(local_);
    WrapperRef wrapper(MakeCached(false, recording));
    std::vector<BYTE> own = wrapper->StoreEntryId();
    std::vector<BYTE> subtree = subtreeId_;
    std::vector<BYTE> server1(kStoreEntryIdSize, 0);
    std::vector<BYTE> server2(kStoreEntryIdSize, 0);
    server1[28] = 1;
    server2[28] = 2;

    // The side's server store, made to fail when asked.
    MemoryStore* memory = MemoryStore::Create();
    // A second recorder, so the calls to the server store can be counted apart from those to the
    // local store.
    auto* server = new RecordingStore(memory);
    memory->Release();  // the recording store holds it now
    enum class Server { kNone, kConnected, kFailing };
    struct Case {
        const char* name;
        Server server;
        std::vector<BYTE>* first;
        std::vector<BYTE>* second;
        ULONG expected;
        int localCalls;
        int serverCalls;
        HRESULT hr = S_OK;
    };
    const Case cases[] = {
        {"own vs own", Server::kConnected, &own, &own, TRUE, 0, 0},
        {"own vs local", Server::kConnected, &own, &subtree, FALSE, 0, 0},
        {"local vs own", Server::kConnected, &subtree, &own, FALSE, 0, 0},
        {"local vs local", Server::kConnected, &subtree, &inboxId_, FALSE, 1, 0},
        {"local vs itself", Server::kConnected, &inboxId_, &inboxId_, TRUE, 1, 0},
        {"remote vs local", Server::kConnected, &server1, &subtree, FALSE, 0, 0},
        {"local vs remote", Server::kConnected, &subtree, &server1, FALSE, 0, 0},
        {"remote vs remote", Server::kConnected, &server1, &server2, FALSE, 0, 1},
        {"remote vs the same remote", Server::kConnected, &server1, &server1, TRUE, 0, 1},
        // The local store decides then: it knows no server entry ID.
        {"remote vs remote, the server failing", Server::kFailing, &server1, &server1, FALSE, 1, 1,
         MAPI_E_UNKNOWN_ENTRYID},
        {"remote vs remote, no server", Server::kNone, &server1, &server1, FALSE, 1, 0,
         MAPI_E_UNKNOWN_ENTRYID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.AttachStore(ProfileContext::kStoreSideServerStore,
                             c.server == Server::kNone ? nullptr : server);
        // One recorder serves all the cases, so the forced failure has to be set back to S_OK for
        // the cases that do not want it.
        server->FailCompare(c.server == Server::kFailing ? MAPI_E_CALL_FAILED : S_OK);
        const int localBefore = recording->Calls();
        const int serverBefore = server->Calls();
        // Neither TRUE nor FALSE, so a result that was never written is noticed, also in the cases
        // that end in an error.
        ULONG result = 0xFF;
        EXPECT_EQ(
            wrapper->CompareEntryIDs(static_cast<ULONG>(c.first->size()), AsEntryId(*c.first),
                                     static_cast<ULONG>(c.second->size()), AsEntryId(*c.second), 0, &result),
            c.hr);
        EXPECT_EQ(result, c.expected);
        // In the case of the failing server both counts are 1: the server store is asked first,
        // and the local store only after that failure.
        EXPECT_EQ(recording->Calls() - localBefore, c.localCalls);
        EXPECT_EQ(server->Calls() - serverBefore, c.serverCalls);
    }
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    server->Release();
    recording->Release();
}

// An AbortSubmit the server took takes the submission mark off the local copy and shows it its own
// flags again; the server is asked with the provider's UID in place of the wrapped one the
// client's entry ID carries, while the local copy is found by the ID as the client gave it.
TEST_F(CachedStoreWrapperTest, AnAbortTheServerTookClearsTheLocalSubmission) {
    WrapperRef wrapper(MakeCached(true));
    MemoryStore* memory = MemoryStore::Create();
    auto* server = new RecordingStore(memory);
    memory->Release();
    // The memory store would not accept the abort itself, and the local copy is cleaned up only
    // when the server has taken it.
    server->AnswerAbort(S_OK);
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, server);

    LPMAPIFOLDER inbox = OpenFolder(inboxId_);
    ASSERT_NE(inbox, nullptr);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &message), S_OK);
    constexpr ULONG kFlags = MSGFLAG_READ | MSGFLAG_UNSENT;
    // Puts the local copy into the state of a message submitted on the server: the submission mark
    // is set, and the flags shown carry MSGFLAG_SUBMIT on top of the message's own flags.
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_MESSAGE_FLAGS;
    values[0].Value.ul = kFlags;
    values[1].ulPropTag = PR_OFFLINE_SUBMIT;
    values[1].Value.ul = kOfflineSubmitOnServer;
    values[2].ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
    values[2].Value.ul = kFlags | MSGFLAG_SUBMIT;
    ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    // Read after saving and before the release; the test later uses this ID to open the stored
    // message afresh.
    std::vector<BYTE> localId = BinaryProp(message, PR_ENTRYID);
    message->Release();
    inbox->Release();

    // The client's form of the server entry ID: the wrapper's UID at bytes 4-19.
    std::vector<BYTE> shown(kStoreEntryIdSize);
    // Builds a server message ID, whose bytes 4-19 are then overwritten with the UID the wrapper
    // shows to its clients.
    MakeMessageEntryId(7, 12, 99, shown.data());
    const MAPIUID wrapped = wrapper->WrappedUid();
    std::memcpy(shown.data() + 4, wrapped.ab, sizeof wrapped.ab);
    // The mapping is filed under the client's form of the ID. The wrapper must therefore look the
    // local copy up before, or apart from, changing the UID for the server.
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
                                    static_cast<ULONG>(shown.size()), shown.data(), true),
              S_OK);

    EXPECT_EQ(wrapper->AbortSubmit(static_cast<ULONG>(shown.size()), AsEntryId(shown), 0), S_OK);
    std::vector<BYTE> asked = shown;
    std::memcpy(asked.data() + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
    EXPECT_EQ(server->LastAbortId(), asked);
    ULONG type = 0;
    LPUNKNOWN stored = nullptr;
    ASSERT_EQ(
        local_->OpenEntry(static_cast<ULONG>(localId.size()), AsEntryId(localId), nullptr, 0, &type, &stored),
        S_OK);
    LPSPropValue mark = nullptr;
    // The mark has to be deleted and not set to 0, so the property must no longer be found.
    EXPECT_EQ(HrGetOneProp(static_cast<LPMESSAGE>(stored), PR_OFFLINE_SUBMIT, &mark), MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(mark);
    LPSPropValue shownFlags = nullptr;
    ASSERT_EQ(HrGetOneProp(static_cast<LPMESSAGE>(stored), PR_WRAPPED_MESSAGE_FLAGS, &shownFlags), S_OK);
    // The flags shown go from read, unsent and submitted back to read and unsent, which are the
    // message's own.
    EXPECT_EQ(shownFlags->Value.ul, kFlags);
    MAPIFreeBuffer(shownFlags);
    stored->Release();

    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    server->Release();
}

// Inside every call the profile's synchroniser lock is held shared (a writer cannot have it), and
// with the offline store and the spooler side's server store the call is bracketed: a wake-up of
// the synchroniser asked for meanwhile waits for the call's end.
TEST_F(CachedStoreWrapperTest, EveryCallRunsInTheFrame) {
    int wakeups = 0;
    // Starts from the services in force and replaces just the wake-up, so the other services stay
    // as they were.
    ProfileServices services = GetProfileServices();
    services.wakeupSync = [&](ProfileContext&) { ++wakeups; };
    SetProfileServices(services);
    auto* recording = new RecordingStore(local_);
    WrapperRef wrapper(MakeCached(false, recording));
    int heldShared = 0;
    recording->SetObserver([&] {
        // An exclusive try_lock fails while anyone holds the lock, even shared. A failure here
        // therefore shows that the wrapper holds it during the call. If it succeeds, the lock is
        // given back at once so that the call can go on.
        if (!context_.SyncAccessLock().try_lock()) {
            ++heldShared;
        } else {
            context_.SyncAccessLock().unlock();
        }
        // Asks for a wake-up in the middle of the call. With the bracket in place it must run when
        // the call ends; without the bracket none is expected.
        context_.SetSyncWakeupPostponed();
    });
    MemoryStore* spoolerServer = MemoryStore::Create();
    for (const bool bracketed : {false, true}) {
        SCOPED_TRACE(bracketed ? "offline store and spooler server store" : "offline store alone");
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, bracketed ? spoolerServer : nullptr);
        // Both counters start afresh in each pass, so the first pass does not add to the second.
        wakeups = 0;
        heldShared = 0;
        SizedSPropTagArray<1> tags{1, {PR_DISPLAY_NAME_W}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        EXPECT_EQ(wrapper->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
        MAPIFreeBuffer(values);
        ULONG size = 0;
        LPENTRYID inbox = nullptr;
        EXPECT_EQ(wrapper->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr), S_OK);
        MAPIFreeBuffer(inbox);
        // Two wrapper calls, GetProps and GetReceiveFolder, each reach the local store once, which
        // makes 2. In the bracketed pass each also ends with one wake-up.
        EXPECT_EQ(heldShared, 2);
        EXPECT_EQ(wakeups, bracketed ? 2 : 0);
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kOffline);
    }
    // The observer refers to a counter that goes out of scope before the wrapper does, so it must
    // not run while the wrapper is being destroyed.
    recording->SetObserver(nullptr);
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    spoolerServer->Release();
    recording->Release();
}

// Calls of several threads run beside connects and disconnects that take the synchroniser lock
// exclusively and change the server stores under it: every call is answered by the local store,
// and the bracket's count comes back to zero (a wake-up postponed by the next call runs at its
// end).
TEST_F(CachedStoreWrapperTest, CallsOfManyThreadsRunBesideConnectsAndDisconnects) {
    std::atomic<int> wakeups{0};
    ProfileServices services = GetProfileServices();
    services.wakeupSync = [&](ProfileContext&) { ++wakeups; };
    SetProfileServices(services);
    auto* recording = new RecordingStore(local_);
    WrapperRef wrapper(MakeCached(false, recording));
    // Subtracted at the end, so that only the calls of the threads are counted.
    const int madeWith = recording->Calls();  // the wrapper's preparation
    MemoryStore* server = MemoryStore::Create();
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    // The number of callers still at work; the loop that connects and disconnects ends when it
    // reaches 0.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            // Each thread has its own copy, because the entry ID is passed on as non-const memory.
            std::vector<BYTE> inbox = inboxId_;
            SizedSPropTagArray<1> tags{1, {PR_IPM_SUBTREE_ENTRYID}};
            for (int round = 0; round < kRounds; ++round) {
                ULONG count = 0;
                LPSPropValue values = nullptr;
                failures += FAILED(wrapper->GetProps(tags.AsTagArray(), 0, &count, &values)) ? 1 : 0;
                MAPIFreeBuffer(values);
                ULONG type = 0;
                LPUNKNOWN folder = nullptr;
                failures += FAILED(wrapper->OpenEntry(static_cast<ULONG>(inbox.size()), AsEntryId(inbox),
                                                      nullptr, 0, &type, &folder))
                                ? 1
                                : 0;
                if (folder != nullptr) {
                    folder->Release();
                }
            }
            --running;
        });
    }
    // Keeps swapping the server stores in and out for as long as a caller runs. The lock is taken
    // anew in each round and dropped at its end, which lets the callers in between two changes.
    for (bool connected = true; running.load() != 0; connected = !connected) {
        std::unique_lock exclusive(context_.SyncAccessLock());
        context_.AttachStore(ProfileContext::kStoreSideServerStore, connected ? server : nullptr);
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, connected ? server : nullptr);
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Two calls in each of 100 rounds on 4 threads make 800. A lower number would mean that some
    // call was answered elsewhere while a server store was attached.
    EXPECT_EQ(recording->Calls() - madeWith, 2 * kThreads * kRounds);
    // No one has asked for a wake-up so far, so connecting and disconnecting during a call must
    // not have produced one.
    EXPECT_EQ(wakeups.load(), 0);

    // Attached without the lock, since the threads have been joined. The spooler side's server
    // store is what turns the bracket on. If one of the earlier calls had left its count raised,
    // the wake-up asked for below would keep waiting and the number would stay 0.
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, server);
    recording->SetObserver([&] { context_.SetSyncWakeupPostponed(); });
    SizedSPropTagArray<1> tags{1, {PR_IPM_SUBTREE_ENTRYID}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(wrapper->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
    MAPIFreeBuffer(values);
    EXPECT_EQ(wakeups.load(), 1) << "the call was the only one running";
    recording->SetObserver(nullptr);
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    server->Release();
    recording->Release();
}

// GetLastError asks the store the last call went to; for the wrapper's own failures it answers
// itself.
TEST_F(CachedStoreWrapperTest, GetLastErrorAsksTheStoreThatFailed) {
    WrapperRef wrapper(MakeCached(false));
    // Bytes that form neither one of the wrapper's IDs nor a known local one, so the open is
    // passed to the local store and fails there.
    std::vector<BYTE> bad(24, 0xEE);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT failed =
        wrapper->OpenEntry(static_cast<ULONG>(bad.size()), AsEntryId(bad), nullptr, 0, &type, &object);
    ASSERT_TRUE(FAILED(failed));
    EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kOffline);
    LPMAPIERROR fromWrapper = nullptr;
    LPMAPIERROR fromLocal = nullptr;
    // The wrapper must return just what the local store returns for the same error. Below, the
    // error structures are compared only by whether there is one, as each call allocates its own.
    EXPECT_EQ(wrapper->GetLastError(failed, 0, &fromWrapper), local_->GetLastError(failed, 0, &fromLocal));
    EXPECT_EQ(fromWrapper == nullptr, fromLocal == nullptr);
    MAPIFreeBuffer(fromWrapper);
    MAPIFreeBuffer(fromLocal);

    // Non-cached without a server store: the wrapper itself failed.
    WrapperRef alone(Make(false));
    EXPECT_EQ(alone->SaveChanges(0), E_FAIL);
    EXPECT_EQ(alone->LastErrorFrom(), ErrorSource::kWrapper);
    // An invalid pointer that must be replaced by null. For its own failures the wrapper gives
    // back the code it was asked about, without any details, as the second call with another code
    // shows.
    LPMAPIERROR error = reinterpret_cast<LPMAPIERROR>(1);
    EXPECT_EQ(alone->GetLastError(E_FAIL, 0, &error), E_FAIL);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(alone->GetLastError(E_ACCESSDENIED, 0, &error), E_ACCESSDENIED);
}

// The wrapper hands out the objects the local store opens as they are until their wrappers come,
// and a store object only when it is the local store.
TEST_F(CachedStoreWrapperTest, WrapObjectWrapsFoldersAndPassesWhatHasNoWrapperYet) {
    WrapperRef wrapper(MakeCached(false));
    LPUNKNOWN folder = OpenFolder(inboxId_);
    LPUNKNOWN object = folder;
    // The pointer is both input and output. The call takes over the reference on the folder and
    // returns one on the wrapper, so the test releases only what it gets back.
    EXPECT_EQ(wrapper->WrapObject(S_OK, &object, 0, 0, nullptr), S_OK);
    ASSERT_NE(object, folder);
    void* base = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_GenericWrapper, &base), S_OK);
    // The query returns an untyped pointer to the GenericWrapper part. It must first be cast to
    // exactly that type, and only then can the dynamic cast find the real class.
    auto* folderWrapper = dynamic_cast<CMAPIFolderWrapper*>(static_cast<GenericWrapper*>(base));
    ASSERT_NE(folderWrapper, nullptr);
    EXPECT_EQ(folderWrapper->Owner(), wrapper.wrapper);
    static_cast<GenericWrapper*>(base)->Release();
    // A folder wrapper is not wrapped again.
    LPUNKNOWN wrapped = object;
    EXPECT_EQ(wrapper->WrapObject(S_OK, &object, 0, 0, nullptr), S_OK);
    // The same pointer comes back with the one reference it had, so a single release is enough.
    EXPECT_EQ(object, wrapped);
    object->Release();

    // The call consumes a reference, so one is added to keep the fixture's own. What comes back is
    // a reference on the store wrapper in place of the local store.
    local_->AddRef();
    object = local_;
    EXPECT_EQ(wrapper->WrapObject(S_OK, &object, 0, 0, nullptr), S_OK);
    EXPECT_EQ(object, static_cast<IMsgStore*>(wrapper.wrapper));
    object->Release();

    MemoryStore* other = MemoryStore::Create();
    // The test's only reference on the foreign store goes into the call and is not released here:
    // a refused object is let go by the wrapper, and the pointer is set to null.
    object = static_cast<IMsgStore*>(other);
    EXPECT_EQ(wrapper->WrapObject(S_OK, &object, 0, 0, nullptr), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    object = nullptr;
    // A result that had already failed is passed through as it is, with nothing to wrap.
    EXPECT_EQ(wrapper->WrapObject(MAPI_E_NOT_FOUND, &object, 0, 0, nullptr), MAPI_E_NOT_FOUND);
    EXPECT_EQ(object, nullptr);
}

// The remote-folders cache is only emptied for now; the created-folders count adds up over both
// sides through the context's service.
TEST_F(CachedStoreWrapperTest, CountsAndCachesOfTheProfile) {
    RegisterWrapperServices();
    WrapperRef store(MakeCached(false));
    WrapperRef spooler(MakeCached(true));
    // The sum is formed by the context, which can reach only the wrappers attached to it. Two
    // folders from the store side and one from the spooler side give 3.
    context_.AttachStore(ProfileContext::kStoreSideWrapper, store.wrapper);
    context_.AttachStore(ProfileContext::kSpoolerSideWrapper, spooler.wrapper);
    store->CountCreatedFolder();
    store->CountCreatedFolder();
    spooler->CountCreatedFolder();
    EXPECT_EQ(context_.GetCreatedFoldersCount(), 3u);
    EXPECT_EQ(store->RemoteFoldersCacheCount(), 0u);
    GetProfileServices().dropServerFolderCache(store.wrapper);
    EXPECT_EQ(store->RemoteFoldersCacheCount(), 0u);
    // Detached while the wrappers still exist; the two holders release them at the end of the
    // scope.
    context_.AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
    context_.AttachStore(ProfileContext::kSpoolerSideWrapper, nullptr);
}

// The store wrapper is a wrapper of the offline side: it answers the wrapper interface, is filed
// with the open objects under the local store's entry ID, and keeps the folders removed offline on
// the local store.
TEST_F(CachedStoreWrapperTest, TheStoreWrapperIsAnOpenObjectOfTheLocalStore) {
    const std::vector<BYTE> storeId = BinaryProp(local_, PR_STORE_ENTRYID);
    const std::vector<BYTE> removed(36, 0x5A);
    {
        WrapperRef store(MakeCached(false));
        void* base = nullptr;
        ASSERT_EQ(store->QueryInterface(IID_GenericWrapper, &base), S_OK);
        EXPECT_EQ(base, static_cast<GenericWrapper*>(store.wrapper));
        static_cast<GenericWrapper*>(base)->Release();
        EXPECT_TRUE(context_.FindOpenObjectsIndex(static_cast<ULONG>(storeId.size()), storeId.data()));
        // The qualified name is needed: plain WrapperRef means this file's own holder, while
        // GetOpenObjects fills a vector of the type declared in the outer namespace.
        std::vector<sorvan::WrapperRef> open;
        ASSERT_EQ(context_.GetOpenObjects(static_cast<ULONG>(storeId.size()), storeId.data(), &open), 1);
        EXPECT_EQ(open.front().Get(), static_cast<GenericWrapper*>(store.wrapper));
        // Drops the references the search gave out. The end of the block is then the last release,
        // which takes the wrapper off the list of open objects and writes the removed entry.
        open.clear();
        ASSERT_EQ(store->AddOfflineRmEntry(36, removed.data()), S_OK);
    }
    EXPECT_FALSE(context_.FindOpenObjectsIndex(static_cast<ULONG>(storeId.size()), storeId.data()));
    LPSPropValue kept = nullptr;
    // Read from the local store itself after the wrapper is gone, so the list must have been
    // written to the store and not just kept in memory.
    ASSERT_EQ(HrGetOneProp(local_, PR_OFFLINE_REMOVED_ENTRYIDS, &kept), S_OK) << "saved by the last release";
    ASSERT_EQ(kept->Value.MVbin.cValues, 1u);
    EXPECT_EQ(std::vector<BYTE>(kept->Value.MVbin.lpbin[0].lpb, kept->Value.MVbin.lpbin[0].lpb + 36),
              removed);
    MAPIFreeBuffer(kept);

    // A non-cached wrapper has no local entry ID and is not filed.
    WrapperRef server(Make(false));
    EXPECT_EQ(server->OfflineEntryIdSize(), 0u);
}

// The synchroniser's try-exclusive lock of a wrapper another thread holds fails whole, and a
// wrapper made while its entry ID is locked is filed only after the unlock.
TEST_F(CachedStoreWrapperTest, LockingTheStoreWrappersEntryId) {
    const std::vector<BYTE> storeId = BinaryProp(local_, PR_STORE_ENTRYID);
    const ULONG size = static_cast<ULONG>(storeId.size());
    {
        WrapperRef store(MakeCached(false));
        // The baseline for the checks below: neither a failed nor a finished lock may leave a
        // reference on the wrapper.
        const std::int32_t references = store->ReferenceCount();
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        // The shared lock is taken and given back by a thread of its own, so the exclusive attempt
        // on the main thread meets another holder. The two flags make sure that the attempt falls
        // between taking and giving back.
        std::thread client([&] {
            ASSERT_TRUE(store->LockAccess(WrapperLockKind::kShared));
            held = true;
            while (!release) {
                std::this_thread::yield();
            }
            store->UnlockShared();
        });
        while (!held) {
            std::this_thread::yield();
        }
        std::vector<WrapperLock> locks;
        EXPECT_EQ(
            context_.LockOpenObjects(size, storeId.data(), WrapperLockKind::kTryExclusive, &locks, false),
            -1);
        EXPECT_TRUE(locks.empty());
        EXPECT_EQ(store->ReferenceCount(), references) << "no reference left behind";
        // The one reader is the client thread, whose lock the failed attempt must leave untouched.
        EXPECT_EQ(store->AccessReaders(), 1);
        EXPECT_FALSE(store->AccessWriteHeld());
        release = true;
        client.join();
        ASSERT_EQ(
            context_.LockOpenObjects(size, storeId.data(), WrapperLockKind::kTryExclusive, &locks, false), 1);
        EXPECT_TRUE(store->AccessWriteHeld());
        // Destroying the lock objects gives back both the exclusive lock and the references that
        // came with them.
        locks.clear();
        EXPECT_FALSE(store->AccessWriteHeld());
        EXPECT_EQ(store->ReferenceCount(), references);
    }

    context_.LockEntryId(size, storeId.data());
    std::atomic<CMsgStoreWrapper*> made{nullptr};
    // Runs on a second thread because creating the wrapper blocks until the ID is unlocked, and
    // the unlocking is done by this one.
    std::thread maker([&] { made = MakeCached(true); });
    // Gives the maker time to reach the point where it waits. A wrapper that ignored the lock
    // would be made and filed within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(made.load(), nullptr) << "waits while the ID is locked";
    EXPECT_FALSE(context_.FindOpenObjectsIndex(size, storeId.data()));
    context_.UnlockEntryId(size, storeId.data());
    maker.join();
    ASSERT_NE(made.load(), nullptr);
    EXPECT_TRUE(context_.FindOpenObjectsIndex(size, storeId.data()));
    made.load()->Release();
}

// The synchroniser's pool tells the store wrapper of its objects; the profile maps their IDs.
TEST_F(CachedStoreWrapperTest, PoolObjectsAreMappedWhileTheyAreInThePool) {
    // The smallest object the pool listener can be told about. It answers 0 with pointers into its
    // own vectors, so it has to stay alive while it is in use. The two mapping methods answer -1
    // because this test does not need them.
    struct Folder final : GenericSyncObject {
        std::vector<BYTE> local;
        std::vector<BYTE> remote;
        int GetLocalEntryId(ULONG* size, const BYTE** id) override {
            *size = static_cast<ULONG>(local.size());
            *id = local.data();
            return 0;
        }
        int GetRemoteEntryId(ULONG* size, const BYTE** id) override {
            *size = static_cast<ULONG>(remote.size());
            *id = remote.data();
            return 0;
        }
        int MapLocalToRemote(ULONG, const BYTE*, ULONG*, BYTE**, void*) override { return -1; }
        int MapRemoteToLocal(ULONG, const BYTE*, ULONG*, BYTE**, void*) override { return -1; }
    } folder;
    folder.local = inboxId_;
    folder.remote.assign(36, 0);
    // The object type: 3 is MAPI_FOLDER, in the same place as in the other server IDs of these
    // tests.
    folder.remote[21] = 3;
    folder.remote[28] = 9;
    WrapperRef store(MakeCached(false));
    GenericSyncObjectPoolListener* listener = store.wrapper;
    // Asks the profile for the local ID that belongs to the server ID. The bytes are compared only
    // after a success, as there is nothing to read otherwise, and the returned ID is freed on both
    // paths.
    const auto mapped = [&] {
        ULONG size = 0;
        BYTE* out = nullptr;
        const HRESULT hr = context_.ServerToOfflineEntryId(36, folder.remote.data(), &size, &out, nullptr);
        const bool found = SUCCEEDED(hr) && std::vector<BYTE>(out, out + size) == inboxId_;
        MAPIFreeBuffer(out);
        return found;
    };
    EXPECT_FALSE(mapped());
    // The mapping exists exactly as long as the object is in the pool: it is absent before this
    // call, found after it, and gone again after the removal.
    listener->ObjectAdded(nullptr, &folder);
    EXPECT_TRUE(mapped());
    listener->ObjectRemoved(nullptr, &folder);
    EXPECT_FALSE(mapped());
}

}  // namespace
}  // namespace sorvan
