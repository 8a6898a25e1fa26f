// The registry of profile contexts, their lifetime, Logon and the synchroniser switches, over
// recording services.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using mapi::test::MemoryStore;
using testing::ProfileServiceValues;

// Installs `services` for the test and the empty table after it; every test's registry goes.
class ProfileRegistryTest : public ::testing::Test {
protected:
    // Property arrays that the tests receive are freed with MAPIFreeBuffer, so the code under test
    // has to allocate them with the matching set of functions.
    void SetUp() override { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
    void TearDown() override {
        // The services go before the registry. Their lambdas refer to locals of the test body,
        // which are gone by now, so the table must not hold them while the contexts are destroyed.
        SetProfileServices({});
        ProfileContext::DestroyProfileRegistry();
    }
};

// Hands out distinct, stable addresses to use as instance keys. Only the address matters to these
// tests, and `n` must be 0 to 3.
const void* Instance(int n) {
    static char instances[4];
    return &instances[n];
}

TEST_F(ProfileRegistryTest, AKeyGivesOneContextAndEveryOtherKeyItsOwn) {
    // Called outright here; the other tests that need a context go straight to FindOrCreate, which
    // works without it.
    ProfileContext::CreateProfileRegistry();
    ASSERT_NE(ProfileContext::GetServiceConfigMutex(), nullptr);
    ProfileContext* ann = ProfileContext::FindOrCreate(Instance(0), "ann");
    EXPECT_EQ(ProfileContext::FindOrCreate(Instance(0), "ann"), ann);
    EXPECT_NE(ProfileContext::FindOrCreate(Instance(1), "ann"), ann) << "another instance";
    EXPECT_NE(ProfileContext::FindOrCreate(Instance(0), "Ann"), ann) << "names differ in case";
    EXPECT_EQ(ann->ProfileName(), "ann");
    EXPECT_EQ(ann->MapiInstance(), Instance(0));
    // Finding a context takes no reference: after several lookups the count is still 0. Whoever
    // needs one calls AddRef and Release.
    EXPECT_EQ(ann->ReferenceCount(), 0);
    EXPECT_TRUE(ann->Flag(ProfileContext::kProfileNotChanged));
}

TEST_F(ProfileRegistryTest, TwoThreadsFindingOneNewKeyBuildItOnce) {
    std::atomic<int> built{0};
    ProfileServices services;
    services.buildWrappedStoreEntryId = [&built](std::vector<BYTE>* wrapped) {
        ++built;
        // Yielding in the middle of the build widens the time in which the other thread can ask
        // for the same key.
        std::this_thread::yield();
        *wrapped = {1, 2, 3};
        return S_OK;
    };
    SetProfileServices(services);
    for (int round = 0; round < 20; ++round) {
        // A new name each round makes both threads race for a key that is not there yet; a
        // repeated name would simply be found.
        const std::string name = "race" + std::to_string(round);
        ProfileContext* found[2] = {};
        std::thread first([&] { found[0] = ProfileContext::FindOrCreate(Instance(2), name); });
        std::thread second([&] { found[1] = ProfileContext::FindOrCreate(Instance(2), name); });
        first.join();
        second.join();
        ASSERT_NE(found[0], nullptr);
        EXPECT_EQ(found[0], found[1]);
        // Whichever thread came second must get the finished context, with the entry ID already
        // built, and not one still under construction.
        EXPECT_EQ(found[0]->WrappedStoreEntryId(), (std::vector<BYTE>{1, 2, 3}));
    }
    // One build for each of the 20 rounds. If both threads had built in some round, the count
    // would be higher.
    EXPECT_EQ(built.load(), 20);
}

TEST_F(ProfileRegistryTest, AThrowingConstructorLeavesTheRegistryUsable) {
    ProfileServices services;
    services.buildWrappedStoreEntryId = [](std::vector<BYTE>*) -> HRESULT { throw std::runtime_error("no"); };
    SetProfileServices(services);
    // The service's exception comes out of FindOrCreate to the caller, and no half-built context
    // may stay behind under the key.
    EXPECT_THROW(ProfileContext::FindOrCreate(Instance(0), "thrown"), std::runtime_error);
    SetProfileServices({});
    // Before the mend the busy flag stayed set and this waited for ever.
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "thrown");
    ASSERT_NE(context, nullptr);
    // The second lookup builds a new context. With the empty service table there is nothing to
    // build the entry ID, so it stays empty.
    EXPECT_TRUE(context->WrappedStoreEntryId().empty());
}

TEST_F(ProfileRegistryTest, LogonDerivesSettingsAndCacheValuesFromTheServiceValues) {
    // The fields up to `secure` are service values that go in; those from `type` on are the
    // results expected.
    struct Case {
        const char* what;
        bool cached;
        ULONG level;
        ULONG interval;
        ULONG ssl;
        bool gssapi;
        bool secure;
        std::uint32_t type, age, seconds, tls;
        std::int16_t method;
    };
    // In 0x301 the level is 1 and the age 0x300, kept in place and not shifted down. An interval
    // of 5 gives 300 seconds, a factor of 60. In the TLS value 0x10001 the low half stands for
    // IMAP and the high half for SMTP, so 0x10000 leaves the IMAP setting at 0. GSSAPI comes first
    // among the methods, then DIGEST-MD5 when `secure` is set, then LOGIN.
    const Case cases[] = {
        {"level 0", true, 0, 1, 0, false, true, 15, 0, 60, 0, kAuthDigestMd5},
        {"level 1", true, 1, 1, 0, false, true, 15, 0, 60, 0, kAuthDigestMd5},
        {"level 2 syncs no parts", true, 2, 1, 0, false, true, 0, 0, 60, 0, kAuthDigestMd5},
        {"level 3", true, 3, 1, 0, false, true, 15, 0, 60, 0, kAuthDigestMd5},
        {"age above the level", true, 0x301, 5, 0, false, false, 15, 0x300, 300, 0, kAuthLogin},
        {"not cached: no cache values", false, 0x301, 5, 0, false, true, 0, 0, 0, 0, kAuthDigestMd5},
        {"only SMTP over TLS", false, 0, 1, 0x10000, false, true, 0, 0, 0, 0, kAuthDigestMd5},
        {"IMAP over TLS", false, 0, 1, 0x10001, false, true, 0, 0, 0, 1, kAuthDigestMd5},
        {"GSSAPI wins over DIGEST-MD5", false, 0, 1, 0, true, true, 0, 0, 0, 0, kAuthGssapi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileServiceValues service;
        service.values[kUseCachedStore].Value.b = c.cached;
        service.values[kCacheLevel].Value.ul = c.level;
        service.values[kCacheSyncInterval].Value.ul = c.interval;
        service.values[kServerSslConnection].Value.ul = c.ssl;
        service.values[kUseGssapi].Value.b = c.gssapi;
        service.values[kSecureAuth].Value.b = c.secure;
        // The derivation is static and works on the values alone, so each case runs without a
        // context or a logon.
        const auto derived = ProfileContext::DeriveLogonValues(service.values);
        EXPECT_EQ(derived.settings.host, u"imap.example");
        EXPECT_EQ(derived.settings.port, 143) << "the IMAP half of the ports";
        EXPECT_EQ(derived.settings.tls, c.tls);
        EXPECT_EQ(derived.settings.authenticationMethod, c.method);
        EXPECT_EQ(derived.defaultSyncType, c.type);
        EXPECT_EQ(derived.defaultSyncAge, c.age);
        EXPECT_EQ(derived.syncInterval, c.seconds);
        EXPECT_EQ(derived.pstPath, c.cached ? "C:\\Mail\\a.pst" : "");
        // The path follows the pipe prefix with its backslashes turned into slashes, since the
        // name part of a Windows pipe may not contain a backslash.
        EXPECT_EQ(derived.pipeName, c.cached ? "\\\\.\\pipe\\C:/Mail/a.pst" : "");
    }
}

TEST_F(ProfileRegistryTest, LogonStoresWhatItDerivedAndAFailedOneKeepsIt) {
    ProfileServiceValues service;
    service.values[kUseCachedStore].Value.b = 1;
    // `answer` and `service` are captured by reference, so changing them between logons decides
    // what the next logon gets.
    HRESULT answer = S_OK;
    std::vector<std::string> logBases;
    std::vector<bool> flags;
    ProfileServices services;
    services.openServiceAndLogon = [&](ProfileContext&, LPMAPISUP, ULONG_PTR, bool noUi, bool noRetest,
                                       LPSPropValue* values) {
        flags = {noUi, noRetest};
        // A failing logon returns before `*values` is written, so the context gets no property
        // array to work with.
        if (FAILED(answer)) {
            return answer;
        }
        *values = service.Copy();
        return S_OK;
    };
    services.openSyncLogs = [&](const std::string& base) {
        logBases.push_back(base);
        return true;
    };
    SetProfileServices(services);
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    LPSPropValue none = nullptr;
    // Until a logon has succeeded there are no service properties to copy, and the call says so
    // with an error.
    EXPECT_EQ(context->GetRemoteServiceProps(&none, nullptr), MAPI_E_NOT_INITIALIZED);

    ASSERT_EQ(context->Logon(nullptr, 0, 0, true, false), S_OK);
    // The two switches are given different values so that passing them on in the wrong order would
    // show.
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    auto settings = context->GetConnectionSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->context, context);
    EXPECT_EQ(settings->host, u"imap.example");
    EXPECT_EQ(settings->user, u"ann");
    EXPECT_EQ(settings->password, u"secret");
    EXPECT_EQ(context->GetPstFilePath(), "C:\\Mail\\a.pst");
    EXPECT_EQ(context->GetIpcPipeName(), "\\\\.\\pipe\\C:/Mail/a.pst");
    EXPECT_EQ(context->SyncInterval(), 60u);
    // The synchroniser's logs are opened under the PST path when the store is cached; the uncached
    // logon further down has no such path and needs another base.
    EXPECT_EQ(logBases, (std::vector<std::string>{"C:\\Mail\\a.pst"}));
    EXPECT_EQ(context->GetUserAddress(), u"ann@imap.example");
    LPSPropValue copy = nullptr;
    ASSERT_EQ(context->GetRemoteServiceProps(&copy, nullptr), S_OK);
    EXPECT_EQ(copy[kUserAccountName].ulPropTag, PR_USER_ACCOUNT_NAME);
    EXPECT_EQ(std::u16string(copy[kUserAccountName].Value.lpszW), u"ann");
    // GetRemoteServiceProps hands out a copy that belongs to the caller, who frees it as one MAPI
    // buffer.
    MAPIFreeBuffer(copy);
    EXPECT_FALSE(context->SendIpcMessage(reinterpret_cast<const BYTE*>("x"), 1)) << "nothing serves the pipe";

    answer = MAPI_E_LOGON_FAILED;
    EXPECT_EQ(context->Logon(nullptr, 0, 4, true, true), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(context->GetPstFilePath(), "C:\\Mail\\a.pst") << "a failed logon changes nothing";
    EXPECT_EQ(context->GetConnectionSettings()->host, u"imap.example");

    // A logon that turns cached mode off drops the path and the pipe.
    answer = S_OK;
    service.values[kUseCachedStore].Value.b = 0;
    service.Text(kUserEmailAddress, u"ann@example.org");
    ASSERT_EQ(context->Logon(nullptr, 0, 0, false, false), S_OK);
    EXPECT_EQ(context->GetPstFilePath(), "");
    EXPECT_EQ(context->GetIpcPipeName(), "");
    // Without cached mode the derived interval is 0, and it replaces the 60 seconds stored by the
    // first logon.
    EXPECT_EQ(context->SyncInterval(), 0u);
    EXPECT_EQ(context->GetUserAddress(), u"ann@example.org");
    // Three logons were made but only two succeeded, so the failed one did not open any logs.
    ASSERT_EQ(logBases.size(), 2u);
    EXPECT_NE(logBases[1].find("ann"), std::string::npos) << "the temporary folder and the profile name";
}

TEST_F(ProfileRegistryTest, IdentityFailureEndsTheLogonWithoutChanges) {
    ProfileServiceValues service;
    ProfileServices services;
    services.openServiceAndLogon = [&](ProfileContext&, LPMAPISUP, ULONG_PTR, bool, bool, LPSPropValue* values) {
        *values = service.Copy();
        return S_OK;
    };
    // The service logon itself succeeds here and the failure comes from this later step. Settings
    // and properties may therefore be stored only once the identity step has passed, as the checks
    // below show.
    services.setIdentityProps = [](LPSPropValue, LPMAPISUP) { return MAPI_E_NOT_ENOUGH_MEMORY; };
    SetProfileServices(services);
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    EXPECT_EQ(context->Logon(nullptr, 0, 0, true, true), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(context->GetConnectionSettings(), nullptr);
    LPSPropValue none = nullptr;
    EXPECT_EQ(context->GetRemoteServiceProps(&none, nullptr), MAPI_E_NOT_INITIALIZED);
}

// Counts the calls to the three synchroniser services. The lambdas hold `this`, so a recorder must
// stay where it is for as long as a call can still come in.
struct SyncRecorder {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> wakeups{0};
    ProfileServices Services() {
        ProfileServices services;
        services.startSync = [this](ProfileContext&) { ++starts; };
        services.stopSync = [this](ProfileContext&) { ++stops; };
        services.wakeupSync = [this](ProfileContext&) { ++wakeups; };
        return services;
    }
};

TEST_F(ProfileRegistryTest, TheSynchroniserStartsOnceAndOnlyWithItsStores) {
    SyncRecorder recorder;
    SetProfileServices(recorder.Services());
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    context->StopSync();
    EXPECT_EQ(recorder.stops.load(), 0) << "stopping what never started does nothing";

    context->StartSync();
    // The switch is on although nothing was started: SyncEnabled tells what was asked for, not
    // whether the start service ran.
    EXPECT_TRUE(context->SyncEnabled());
    EXPECT_EQ(recorder.starts.load(), 0) << "no offline store and spooler-side stores";
    context->StopSync();

    MemoryStore* store = MemoryStore::Create();
    // One store object fills all three slots the start depends on, as only their being filled
    // matters here.
    context->AttachStore(ProfileContext::kOfflineStore, store);
    context->AttachStore(ProfileContext::kSpoolerSideServerStore, store);
    context->AttachStore(ProfileContext::kSpoolerSideWrapper, store);
    context->StartSync();
    // The second start finds the synchroniser already started and does not call the service again.
    context->StartSync();
    EXPECT_EQ(recorder.starts.load(), 1);
    context->StopSync();
    // Both stops reach the service, as a stop does not make the context forget that it was started
    // once. The service must therefore bear being stopped repeatedly. The stops made before the
    // first real start add nothing to the count.
    context->StopSync();
    EXPECT_EQ(recorder.stops.load(), 2) << "each stop of a started synchroniser";
    EXPECT_FALSE(context->SyncEnabled());
    // Gives up the test's own reference; the slots hold theirs until the context lets go of them.
    store->Release();
}

TEST_F(ProfileRegistryTest, TheLastWrapperCallWakesAPostponedSynchroniser) {
    SyncRecorder recorder;
    SetProfileServices(recorder.Services());
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    context->BeginWrapperCall();
    context->BeginWrapperCall();
    context->SetSyncWakeupPostponed();
    // Two wrapper calls are open, so this end leaves one and the postponed wake-up must wait. The
    // next end brings the number to 0 and sends it.
    context->EndWrapperCall();
    EXPECT_EQ(recorder.wakeups.load(), 0);
    context->EndWrapperCall();
    EXPECT_EQ(recorder.wakeups.load(), 1);
    // The wake-up used up the postponed mark, so another begin and end with no new mark stays
    // quiet.
    context->BeginWrapperCall();
    context->EndWrapperCall();
    EXPECT_EQ(recorder.wakeups.load(), 1) << "nothing was postponed";
}

TEST_F(ProfileRegistryTest, TheLastReleaseDropsTheStoresAndTheContextStays) {
    SyncRecorder recorder;
    SetProfileServices(recorder.Services());
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    MemoryStore* store = MemoryStore::Create();
    // The count before attaching is the base line, so the references held by the slots show as a
    // difference.
    const ULONG before = store->RefCount();
    context->AddRef();
    context->AddRef();
    for (int slot = 0; slot < ProfileContext::kStoreSlotCount; ++slot) {
        // Each slot takes a reference of its own, even when the same store sits in all of them.
        context->AttachStore(static_cast<ProfileContext::StoreSlot>(slot), store);
    }
    context->Release();
    EXPECT_EQ(store->RefCount(), before + ProfileContext::kStoreSlotCount) << "one reference is left";
    // This brings the count to 0 and runs the shutdown, which empties every slot.
    context->Release();
    EXPECT_EQ(store->RefCount(), before);
    EXPECT_EQ(context->GetLogonObject(false), nullptr);
    // The shutdown calls the stop service although this test never called StartSync, whereas a
    // plain StopSync in that state does nothing.
    EXPECT_EQ(recorder.stops.load(), 1);
    EXPECT_EQ(ProfileContext::FindOrCreate(Instance(0), "ann"), context) << "still registered";
    // The context has already returned its references, so this gives up the one the test got from
    // Create.
    store->Release();
}

// A logon that takes a reference and connects while the last Release's shutdown waits for a
// running transition keeps its new stores.
TEST_F(ProfileRegistryTest, AShutdownOvertakenByANewReferenceKeepsTheStores) {
    std::mutex lock;
    std::condition_variable changed;
    bool inStart = false;
    bool letGo = false;
    ProfileServices services;
    // Stands in for a slow start: it reports that it was entered, then blocks until the test lets
    // it go. The wait gives up `lock` meanwhile, so the test can take it to set `letGo`.
    services.startSync = [&](ProfileContext&) {
        std::unique_lock<std::mutex> hold(lock);
        inStart = true;
        changed.notify_all();
        changed.wait(hold, [&] { return letGo; });
    };
    SetProfileServices(services);
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    MemoryStore* store = MemoryStore::Create();
    context->AttachStore(ProfileContext::kOfflineStore, store);
    context->AttachStore(ProfileContext::kSpoolerSideServerStore, store);
    context->AttachStore(ProfileContext::kSpoolerSideWrapper, store);
    // The only reference at this point, so the releaser thread's Release brings the count to 0.
    context->AddRef();

    std::thread starter([&] { context->StartSync(); });  // holds the transition
    {
        std::unique_lock<std::mutex> hold(lock);
        // Without this wait the release could finish its shutdown before the start began, and the
        // overlap under test would not happen.
        changed.wait(hold, [&] { return inStart; });
    }
    std::thread releaser([&] { context->Release(); });  // shutdown waits for the transition
    // The count falls to 0 before the shutdown gets its turn. Seeing 0 shows that the last release
    // is under way while the start still blocks it.
    while (context->ReferenceCount() != 0) {
        std::this_thread::yield();
    }
    context->AddRef();  // a new logon comes in meanwhile
    // The reference and the store must both be in place before the start is let go. The shutdown
    // then finds a count of 1 instead of 0 and has to leave the slots alone.
    context->AttachStore(ProfileContext::kStoreSideWrapper, store);
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set under the mutex, so the waiting thread cannot check the flag and then miss the
        // notification.
        letGo = true;
    }
    changed.notify_all();
    // Both threads must be done before the result is checked, as the shutdown decides about the
    // stores only after the start returns.
    starter.join();
    releaser.join();
    IMsgStore* kept = context->GetLogonObject(false);
    EXPECT_EQ(kept, store) << "the new logon's store";
    if (kept != nullptr) {
        // GetLogonObject returns the store with a reference for the caller, which has to be given
        // back.
        kept->Release();
    }
    // Now the last reference really goes, and the shutdown drops the stores that were kept.
    context->Release();
    store->Release();
}

TEST_F(ProfileRegistryTest, OwnStoreEntryIds) {
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    BYTE own[kStoreEntryIdSize];
    // The first argument is the owner and the second the folder: `own` belongs to user 7 and
    // `other` to user 8, both with folder 100.
    MakeFolderEntryId(7, 100, own);
    BYTE other[kStoreEntryIdSize];
    MakeFolderEntryId(8, 100, other);
    BYTE oldVersion[kStoreEntryIdSize];
    std::memcpy(oldVersion, own, sizeof(own));
    oldVersion[20] = 1;
    BYTE otherProvider[kStoreEntryIdSize];
    std::memcpy(otherProvider, own, sizeof(own));
    otherProvider[5] ^= 0xFF;
    // The complete id followed by four zero bytes, 40 in all, for the check that the size must
    // match exactly.
    BYTE longer[kStoreEntryIdSize + 4] = {};
    std::memcpy(longer, own, sizeof(own));

    EXPECT_FALSE(context->IsOwnStoreEntryId(sizeof(own), own)) << "no user, no offline store";
    // Before a session: the owner of the offline store's mailbox.
    MemoryStore* store = MemoryStore::Create();
    SPropValue remote{};
    // The low half of the tag, 0x0102, is the MAPI type for binary values, so the value goes into
    // `bin`.
    remote.ulPropTag = 0x32FF0102;
    remote.Value.bin.cb = sizeof(own);
    remote.Value.bin.lpb = own;
    // The property is set on the offline store's IPM subtree, the place its owner is read from
    // while no user id is known.
    ASSERT_EQ(store->IpmSubtree()->SetProps(1, &remote, nullptr), S_OK);
    context->AttachStore(ProfileContext::kOfflineStore, store);
    EXPECT_TRUE(context->IsOwnStoreEntryId(sizeof(own), own));
    // The id kept in the offline store names owner 7, so an id of owner 8 is refused.
    EXPECT_FALSE(context->IsOwnStoreEntryId(sizeof(other), other));

    // Once a user id is set it decides instead of the offline store: owner 8 is now the own one,
    // and owner 7, accepted a moment ago, is refused.
    context->SetIdentifier(ProfileId::kUser, 8);
    struct Case {
        const char* what;
        ULONG size;
        const BYTE* id;
        bool own;
    } cases[] = {
        {"the user's", sizeof(other), other, true},
        {"another owner's", sizeof(own), own, false},
        {"40 bytes", sizeof(longer), longer, false},
        {"version 1", sizeof(oldVersion), oldVersion, false},
        {"another provider", sizeof(otherProvider), otherProvider, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(context->IsOwnStoreEntryId(c.size, c.id), c.own) << c.what;
    }
    store->Release();
}

TEST_F(ProfileRegistryTest, OwnerAddressAndAliases) {
    ProfileContext* context = ProfileContext::FindOrCreate(Instance(0), "ann");
    context->SetSecondUserText("ann@example.org");
    context->SetAliases("xann@example.org sales@example.org");
    // The second user text is the owner's address here, and the comparison ignores case.
    EXPECT_TRUE(context->IsOwnerAddress("Ann@Example.org"));
    EXPECT_FALSE(context->IsOwnerAddress("ann@example.or"));
    EXPECT_EQ(context->MapAliasToPrimaryAddress("ann@example.org"), "ann@example.org");
    EXPECT_EQ(context->MapAliasToPrimaryAddress("nn@example.org"), "nn@example.org") << "only a tail of an alias";
    context->SetAliases("xnn@example.org nn@example.org");
    EXPECT_EQ(context->MapAliasToPrimaryAddress("NN@example.org"), "ann@example.org") << "a whole word, any case";
}

}  // namespace
}  // namespace sorvan
