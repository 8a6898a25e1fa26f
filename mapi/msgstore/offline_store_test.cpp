// The local store of cached mode opened by a profile context through the host: MAPI's profile
// administration and logon over the real local store library, a temporary profile made, used and
// removed, leftovers of an earlier run, and the flags of a new or unbound store.
#include "mapi/msgstore/offline_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/session_interfaces.h"
#include "platform/win32/file.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::host::MapiHost;

class OfflineStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        win32::SetRegistryFile(directory_ / "registry.reg");
        const std::string library = SORVAN_LOCALSTORE_PROVIDER;
        host_ = std::make_unique<MapiHost>();
        host_->SetProviderFolder(library.substr(0, library.rfind('/')));
        host_->SetServiceFile(SORVAN_SERVICE_FILE);
        ProfileServices services;
        services.openOfflineStore = [this](const std::string& profile, const std::string& display,
                                           const std::string& path) {
            ++opens_;
            return OpenOfflineStore(profile, display, path);
        };
        SetProfileServices(services);
    }
    void TearDown() override {
        SetProfileServices({});
        host_.reset();
        win32::SetRegistryFile("");
    }

    // A context of profile `name` with an account, a server and the path (none when empty).
    std::unique_ptr<ProfileContext> Context(const std::string& name, const std::u16string& path) {
        auto context = std::make_unique<ProfileContext>(this, name);
        testing::ServiceValues values(u"imap.example", u"ann");
        LPSPropValue copy = nullptr;
        EXPECT_EQ(CopyPropArray(values.Values(), kServicePropCount, &copy, nullptr), S_OK);
        context->SetRemoteServiceProps(copy);
        ConnectionSettings settings;
        settings.context = context.get();
        settings.host = u"imap.example";
        settings.port = 143;
        settings.user = u"ann";
        context->SetConnectionSettings(settings);
        context->SetPstFilePath(path);
        return context;
    }

    std::u16string PathOf(const std::string& file) const {
        const std::string path = directory_ / file;
        return std::u16string(path.begin(), path.end());
    }
    static bool Exists(const std::string& profile) { return SUCCEEDED(mapi::host::ProfileExists(profile)); }

    win32::test::TemporaryDirectory directory_;
    std::unique_ptr<MapiHost> host_;
    std::atomic<int> opens_{0};
};

// Each case on a fresh registry: what is there before, what EnsureOfflineStore answers, and what
// the context and the profiles show after.
TEST_F(OfflineStoreTest, OpeningByWhatIsThere) {
    enum class Before { kNothing, kFile, kBoundFile, kWorkingLeftover, kBrokenLeftover, kHalfMadeLeftover };
    struct Case {
        const char* name;
        std::string profile;
        Before before;
        bool path;
        HRESULT expected;
        bool isNew;
        bool notBound;
    };
    const std::string longName(248, 'p');
    const Case cases[] = {
        {"a new file", "ann", Before::kNothing, true, S_OK, true, true},
        {"a file never synchronised", "ann", Before::kFile, true, S_OK, false, true},
        {"a file bound to its mailbox", "ann", Before::kBoundFile, true, S_OK, false, false},
        {"a temporary profile left behind that logs on", "ann", Before::kWorkingLeftover, true, S_OK, false,
         true},
        {"a temporary profile left behind without services", "ann", Before::kBrokenLeftover, true, S_OK, true,
         true},
        {"a temporary profile left with its service not pointed at the file", "ann",
         Before::kHalfMadeLeftover, true, S_OK, true, true},
        {"no path", "ann", Before::kNothing, false, MAPI_E_UNCONFIGURED, false, false},
        {"a name of 248 bytes", longName, Before::kNothing, true, E_FAIL, true, false},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = PathOf("store" + std::to_string(++caseNumber) + ".db");
        const std::string temporary = c.profile + "-offline";
        if (c.before == Before::kFile || c.before == Before::kBoundFile ||
            c.before == Before::kWorkingLeftover) {
            // An earlier run made the file (and, for a leftover, was killed before it removed its
            // temporary profile: the profile made again by hand stands for it).
            std::unique_ptr<ProfileContext> earlier = Context(c.profile, path);
            ASSERT_EQ(earlier->EnsureOfflineStore(), S_OK);
            if (c.before == Before::kBoundFile) {
                IMsgStore* store = earlier->GetOfflineMsgStore();
                ASSERT_NE(store, nullptr);
                std::vector<BYTE> remote(36, 7);
                SPropValue bound{};
                bound.ulPropTag = kRemoteObjectEntryIdTag;
                bound.Value.bin = {static_cast<ULONG>(remote.size()), remote.data()};
                EXPECT_EQ(store->SetProps(1, &bound, nullptr), S_OK);
                EXPECT_EQ(store->SaveChanges(0), S_OK);
                store->Release();
            }
        }
        if (c.before == Before::kWorkingLeftover || c.before == Before::kHalfMadeLeftover) {
            LPPROFADMIN admin = nullptr;
            ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
            ASSERT_EQ(admin->CreateProfile(const_cast<LPTSTR>(temporary.c_str()), nullptr, 0, 0), S_OK);
            LPSERVICEADMIN services = nullptr;
            ASSERT_EQ(admin->AdminServices(const_cast<LPTSTR>(temporary.c_str()), nullptr, 0, 0, &services),
                      S_OK);
            ASSERT_EQ(services->CreateMsgService(const_cast<LPTSTR>(kOfflineStoreService), nullptr, 0, 0),
                      S_OK);
            if (c.before == Before::kWorkingLeftover) {
                LPMAPITABLE table = nullptr;
                ASSERT_EQ(services->GetMsgServiceTable(0, &table), S_OK);
                LPSRowSet rows = nullptr;
                ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
                ASSERT_EQ(rows->cRows, 1u);
                MAPIUID uid{};
                std::memcpy(&uid, rows->aRow[0].lpProps[0].Value.bin.lpb, sizeof uid);
                FreeProws(rows);
                table->Release();
                const std::string narrow(path.begin(), path.end());
                SPropValue value{};
                value.ulPropTag = kOfflineStorePathTag;
                value.Value.lpszA = const_cast<LPSTR>(narrow.c_str());
                ASSERT_EQ(services->ConfigureMsgService(&uid, 0, 0, 1, &value), S_OK);
            }
            services->Release();
            admin->Release();
        }
        if (c.before == Before::kBrokenLeftover) {
            ASSERT_EQ(mapi::host::CreateProfile(temporary), S_OK);
        }
        opens_ = 0;
        {
            std::unique_ptr<ProfileContext> context = Context(c.profile, c.path ? path : std::u16string());
            EXPECT_EQ(context->EnsureOfflineStore(), c.expected);
            EXPECT_EQ(context->HasStore(ProfileContext::kOfflineStore), SUCCEEDED(c.expected));
            EXPECT_EQ(context->Flag(ProfileContext::kPstIsNew), c.isNew);
            EXPECT_EQ(context->Flag(ProfileContext::kPstNotBound), c.notBound);
            EXPECT_EQ(opens_.load(), c.path ? 1 : 0) << "no path: MAPI's profiles are not touched";
            if (SUCCEEDED(c.expected)) {
                const std::string narrow(path.begin(), path.end());
                EXPECT_NE(GetFileAttributesA(narrow.c_str()), INVALID_FILE_ATTRIBUTES) << "the file is made";
                // In use: hidden from a new logon, removed when the store goes.
                LPMAPISESSION session = nullptr;
                EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(temporary.c_str()), nullptr, 0, &session),
                          MAPI_E_LOGON_FAILED);
                EXPECT_EQ(context->EnsureOfflineStore(), S_OK);
                EXPECT_EQ(opens_.load(), 1) << "opened once";
            }
        }
        EXPECT_FALSE(Exists(temporary)) << "no temporary profile stays";
    }
}

// A process killed between making the temporary profile and its logon leaves the profile behind:
// the next run deletes it, makes it again and opens the store.
TEST_F(OfflineStoreTest, AProcessKilledAfterMakingTheTemporaryProfileIsFollowedByAWorkingRun) {
    const std::u16string path = PathOf("killed.db");
    win32::test::CrashRoundOptions options;
    options.crashPoint = "offline.profile.created";
    const win32::test::CrashRound round = win32::test::RunCrashRound(
        [&](win32::test::Announcer& announcer) {
            std::unique_ptr<ProfileContext> context = Context("ann", path);
            announcer.Announce(context->EnsureOfflineStore() == S_OK ? "opened" : "failed");
        },
        options);
    ASSERT_FALSE(round.timedOut);
    EXPECT_TRUE(round.killed);
    EXPECT_TRUE(round.announced.empty());
    EXPECT_TRUE(Exists("ann-offline")) << "the killed run's profile is left behind";
    {
        std::unique_ptr<ProfileContext> context = Context("ann", path);
        EXPECT_EQ(context->EnsureOfflineStore(), S_OK);
        EXPECT_TRUE(context->HasStore(ProfileContext::kOfflineStore));
    }
    EXPECT_FALSE(Exists("ann-offline"));
}

// A path the ANSI code page cannot carry would open another file: the offline store is refused.
TEST_F(OfflineStoreTest, APathThatDoesNotSurviveTheAnsiCodePageIsRefused) {
    std::unique_ptr<ProfileContext> context = Context("ann", PathOf("Почта.db"));
    EXPECT_EQ(context->EnsureOfflineStore(), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(opens_.load(), 0);
    EXPECT_FALSE(context->HasStore(ProfileContext::kOfflineStore));
}

// Two threads that ask at once: one opens, the other waits and finds the store.
TEST_F(OfflineStoreTest, TwoThreadsOpenOnce) {
    std::unique_ptr<ProfileContext> context = Context("ann", PathOf("store.db"));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&] { ok += context->EnsureOfflineStore() == S_OK ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(opens_.load(), 1);
}

// A local store records the server subtree it was filled from: the server store of the same
// mailbox connects over it, one of another mailbox is refused and the local store is left as it
// was (the profile then works offline).
class CacheCompatibilityTest : public testing::RemoteStoreSuite<CacheCompatibilityTest> {
protected:
    void SetUp() override {
        RemoteStoreSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        win32::SetRegistryFile(directory_ / "registry.reg");
        const std::string library = SORVAN_LOCALSTORE_PROVIDER;
        host_.SetProviderFolder(library.substr(0, library.rfind('/')));
        host_.SetServiceFile(SORVAN_SERVICE_FILE);
        ProfileServices services;
        services.openOfflineStore = OpenOfflineStore;
        SetProfileServices(services);
    }
    void TearDown() override {
        SetProfileServices({});
        win32::SetRegistryFile("");
    }

    // The server store of `user` for `context` (its settings stored there), or the failure.
    HRESULT OpenServerStore(ProfileContext& context, const std::u16string& user,
                            const std::u16string& password, IMsgStore** store) {
        const ConnectionSettings settings = TlsSettings(&context, kAuthLogin, user, password);
        context.SetConnectionSettings(settings);
        testing::ServiceValues values(u"127.0.0.1", user);
        return OpenRemoteStore(context, settings, support_, values.Values(), false, store);
    }

    static void LogOff(IMsgStore* store) {
        ULONG flags = 0;
        EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
        store->Release();
    }

    // PR_REMOTE_OBJECT_ENTRYID of the local store's IPM subtree; empty when it has none.
    static std::vector<BYTE> RecordedSubtree(IMsgStore* local) {
        MapiFolderPtr root;
        std::vector<BYTE> id;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(root.OpenIPMSubtree(local, 0)) &&
            SUCCEEDED(
                HrGetOneProp(reinterpret_cast<LPMAPIPROP>(root.Get()), kRemoteObjectEntryIdTag, &value))) {
            id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        }
        MAPIFreeBuffer(value);
        return id;
    }

    win32::test::TemporaryDirectory directory_;
};

TEST_F(CacheCompatibilityTest, ALocalStoreOfAnotherMailboxIsRefused) {
    const std::string file = directory_ / "alice.db";
    const std::u16string path(file.begin(), file.end());
    std::vector<BYTE> aliceSubtree;
    {
        // alice's first connect over a new local store, which is then stamped as a sync would.
        ProfileContext alice(this, "alice");
        ConnectionSettings settings = TlsSettings(&alice, kAuthLogin, u"alice", u"alicepw");
        alice.SetConnectionSettings(settings);
        alice.SetPstFilePath(path);
        ASSERT_EQ(alice.EnsureOfflineStore(), S_OK);
        IMsgStore* server = nullptr;
        ASSERT_EQ(OpenServerStore(alice, u"alice", u"alicepw", &server), S_OK) << "nothing recorded yet";
        MapiFolderPtr serverRoot;
        ASSERT_EQ(serverRoot.OpenIPMSubtree(server, 0), S_OK);
        aliceSubtree.assign(serverRoot.EntryId().Data(),
                            serverRoot.EntryId().Data() + serverRoot.EntryId().Size());
        ASSERT_EQ(serverRoot.Reset(), S_OK);
        LogOff(server);

        IMsgStore* local = alice.GetOfflineMsgStore();
        ASSERT_NE(local, nullptr);
        MapiFolderPtr localRoot;
        ASSERT_EQ(localRoot.OpenIPMSubtree(local, MAPI_MODIFY), S_OK);
        SPropValue stamp{};
        stamp.ulPropTag = kRemoteObjectEntryIdTag;
        stamp.Value.bin = {static_cast<ULONG>(aliceSubtree.size()), aliceSubtree.data()};
        ASSERT_EQ(localRoot.Get()->SetProps(1, &stamp, nullptr), S_OK);
        ASSERT_EQ(localRoot.Get()->SaveChanges(0), S_OK);
        ASSERT_EQ(localRoot.Reset(), S_OK);
        local->Release();

        server = nullptr;
        EXPECT_EQ(OpenServerStore(alice, u"alice", u"alicepw", &server), S_OK) << "the same mailbox";
        if (server != nullptr) {
            LogOff(server);
        }
    }
    ProfileContext bob(this, "bob");
    ConnectionSettings settings = TlsSettings(&bob, kAuthLogin, u"bob", u"bob secret");
    bob.SetConnectionSettings(settings);
    bob.SetPstFilePath(path);
    ASSERT_EQ(bob.EnsureOfflineStore(), S_OK);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    IMsgStore* server = nullptr;
    EXPECT_EQ(OpenServerStore(bob, u"bob", u"bob secret", &server), MAPI_E_CORRUPT_STORE);
    EXPECT_EQ(server, nullptr);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the local store is left unwritten";
    IMsgStore* local = bob.GetOfflineMsgStore();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(RecordedSubtree(local), aliceSubtree);
    local->Release();
}

}  // namespace
}  // namespace sorvan
