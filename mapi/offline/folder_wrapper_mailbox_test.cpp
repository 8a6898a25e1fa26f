// The folder wrapper over a real local store paired with the real server store of a logon against
// the mailbox test server (its extras: the Projects tree and the search folder Finder): search
// folders made on the server first, and only locally offline or in the root; a server folder of
// the same name never deleted; a synchronised copy made by the server while the caller waits for
// the progress window without the lock; a move to another store refused while the source holds
// unsent changes, made by the server when it holds none; a folder bob shares with alice refusing
// exactly what the rights the server answers for it lack.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/guarded_folder_calls.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using Method = testing::RecordingSync::Method;
using testing::ScopedLogCapture;

std::vector<BYTE> BinaryOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

std::vector<BYTE> EntryIdOf(LPMAPIPROP object) {
    return BinaryOf(object, PR_ENTRYID);
}

LPTSTR Name(const char* text) {
    return const_cast<LPTSTR>(text);
}

class FolderWrapperMailboxTest : public testing::MailboxStoreLogonSuite<FolderWrapperMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string extras = peer_->Control(R"({"op": "extras", "user": "alice", "seed": 1})");
        ASSERT_NE(extras.find("\"ok\": true"), std::string::npos) << extras;
        Logon(logon_, "cachedfolders");
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, "cachedfolders");
        ASSERT_NE(context_, nullptr);
        context_->SetSynchroniser(sync_);
        server_ = context_->GetRemoteBackEnd(false);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "local.db", {}, &local_), S_OK);
        context_->AttachStore(ProfileContext::kOfflineStore, local_);
        context_->SetHasOfflineStore(true);
        ConnectionSettings settings;
        settings.context = context_;
        settings.host = u"127.0.0.1";
        settings.user = u"alice";
        wrapper_ = CMsgStoreWrapper::Create(nullptr, storeSupport_, local_, settings, false);
        ASSERT_NE(wrapper_, nullptr);
        // The local IPM subtree and Projects stand for the server's.
        ASSERT_EQ(serverTop_.OpenIPMSubtree(server_, MAPI_MODIFY), S_OK);
        ASSERT_EQ(localTop_.OpenIPMSubtree(local_, MAPI_MODIFY), S_OK);
        Pair(localTop_.Get(), EntryIdOf(serverTop_.Get()));
        serverProjects_ = ServerChild(serverTop_.Get(), u"Projects");
        ASSERT_FALSE(serverProjects_.empty());
        projects_ = MakeLocal(localTop_.Get(), "Projects", serverProjects_);
    }
    void TearDown() override {
        if (wrapper_ != nullptr) {
            wrapper_->Release();
        }
        (void)serverTop_.Reset();
        (void)localTop_.Reset();
        if (server_ != nullptr) {
            server_->Release();
        }
        if (context_ != nullptr) {
            context_->AttachStore(ProfileContext::kOfflineStore, nullptr);
            context_->SetSynchroniser(nullptr);
        }
        if (local_ != nullptr) {
            local_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }
    // The local folder stands for the server folder: its record and the context's map.
    void Pair(LPMAPIFOLDER local, const std::vector<BYTE>& serverId) {
        SPropValue value{};
        value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
        value.Value.bin.cb = static_cast<ULONG>(serverId.size());
        value.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
        ASSERT_EQ(local->SetProps(1, &value, nullptr), S_OK);
        ASSERT_EQ(local->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::vector<BYTE> localId = EntryIdOf(local);
        ASSERT_EQ(context_->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
                                         static_cast<ULONG>(serverId.size()), serverId.data(), true),
                  S_OK);
    }
    std::vector<BYTE> MakeLocal(LPMAPIFOLDER parent, const char* name,
                                const std::vector<BYTE>& serverId = {}) {
        LPMAPIFOLDER made = nullptr;
        EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, Name(name), nullptr, nullptr, 0, &made), S_OK);
        if (made == nullptr) {
            return {};
        }
        if (!serverId.empty()) {
            Pair(made, serverId);
        }
        std::vector<BYTE> id = EntryIdOf(made);
        made->Release();
        return id;
    }
    // A server folder's entry ID by its name below `parent` (empty when there is none).
    std::vector<BYTE> ServerChild(LPMAPIFOLDER parent, const char16_t* name) {
        MapiFolderPtr child;
        if (FAILED(child.OpenChildByName(parent, reinterpret_cast<const WCHAR*>(name), 0))) {
            return {};
        }
        return EntryIdOf(child.Get());
    }
    // The folder of `id` opened through `store` for writing.
    static LPMAPIFOLDER OpenIn(IMsgStore* store, const std::vector<BYTE>& id, LPCIID iid = &IID_IMAPIFolder,
                               ULONG flags = MAPI_MODIFY) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), iid, flags,
                                   &type, &object),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    }
    LPMAPIFOLDER OpenServer(const std::vector<BYTE>& id) { return OpenIn(server_, id); }
    LPMAPIFOLDER OpenWrapped(const std::vector<BYTE>& id) { return OpenIn(wrapper_, id, nullptr); }
    LPMAPIFOLDER OpenLocal(const std::vector<BYTE>& id) { return OpenIn(local_, id); }
    std::vector<BYTE> LocalChild(LPMAPIFOLDER parent, const char16_t* name) {
        MapiFolderPtr child;
        if (FAILED(child.OpenChildByName(parent, reinterpret_cast<const WCHAR*>(name), 0))) {
            return {};
        }
        return EntryIdOf(child.Get());
    }

    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    std::shared_ptr<testing::RecordingSync> sync_ = std::make_shared<testing::RecordingSync>();
    IMsgStore* server_ = nullptr;
    win32::test::TemporaryDirectory directory_;
    LPMDB local_ = nullptr;
    CMsgStoreWrapper* wrapper_ = nullptr;
    MapiFolderPtr serverTop_;
    MapiFolderPtr localTop_;
    std::vector<BYTE> serverProjects_;
    std::vector<BYTE> projects_;
};

TEST_F(FolderWrapperMailboxTest, SearchFoldersAreMadeOnTheServerFirstAndOnlyLocallyOfflineOrInTheRoot) {
    LPMAPIFOLDER top = OpenWrapped(EntryIdOf(localTop_.Get()));
    ASSERT_NE(top, nullptr);
    sync_->Clear();
    LPMAPIFOLDER made = nullptr;
    ASSERT_EQ(top->CreateFolder(FOLDER_SEARCH, Name("Hunt"), nullptr, nullptr, 0, &made), S_OK);
    ASSERT_NE(made, nullptr);
    const std::vector<BYTE> serverHunt = ServerChild(serverTop_.Get(), u"Hunt");
    ASSERT_EQ(serverHunt.size(), kStoreEntryIdSize) << "made on the server";
    EXPECT_EQ(BinaryOf(made, PR_REMOTE_OBJECT_ENTRYID), serverHunt) << "the local folder is its partner";
    EXPECT_EQ(BinaryOf(made, PR_REMOTE_PARENT_ENTRYID), EntryIdOf(serverTop_.Get()));
    ULONG size = 0;
    BYTE* mapped = nullptr;
    ASSERT_EQ(context_->ServerToOfflineEntryId(kStoreEntryIdSize, serverHunt.data(), &size, &mapped, nullptr),
              S_OK);
    EXPECT_EQ(std::vector<BYTE>(mapped, mapped + size), EntryIdOf(made));
    MAPIFreeBuffer(mapped);
    bool checked = false;
    for (const auto& call : sync_->Calls()) {
        checked = checked || (call.method == Method::kCheckOfflineHierarchy &&
                              call.entryId == EntryIdOf(localTop_.Get()));
    }
    EXPECT_TRUE(checked) << "the parent's hierarchy is checked";
    made->Release();

    // Finder is on the server without a local partner (another client's, or never paired): it
    // stays and the creation is refused, where deleting that folder and creating it again would
    // destroy what is not this client's.
    const std::vector<BYTE> finder = ServerChild(serverTop_.Get(), u"Finder");
    ASSERT_FALSE(finder.empty());
    EXPECT_EQ(top->CreateFolder(FOLDER_SEARCH, Name("Finder"), nullptr, nullptr, 0, &made), MAPI_E_COLLISION);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(ServerChild(serverTop_.Get(), u"Finder"), finder) << "the server's folder is not deleted";
    EXPECT_TRUE(LocalChild(localTop_.Get(), u"Finder").empty());

    // In the root: only locally.
    MapiFolderPtr root;
    ASSERT_EQ(root.OpenIPMSubtree(local_, MAPI_MODIFY), S_OK);
    ASSERT_EQ(root.OpenParentInStore(local_, MAPI_MODIFY), S_OK);
    LPMAPIFOLDER wrappedRoot = OpenWrapped(EntryIdOf(root.Get()));
    ASSERT_EQ(wrappedRoot->CreateFolder(FOLDER_SEARCH, Name("RootHunt"), nullptr, nullptr, 0, &made), S_OK);
    EXPECT_TRUE(BinaryOf(made, PR_REMOTE_OBJECT_ENTRYID).empty());
    made->Release();
    wrappedRoot->Release();
    // Offline: only locally.
    IMsgStore* held = context_->DetachStore(ProfileContext::kStoreSideServerStore);
    LPMAPIFOLDER offlineTop = OpenWrapped(EntryIdOf(localTop_.Get()));
    EXPECT_EQ(offlineTop->CreateFolder(FOLDER_SEARCH, Name("OfflineHunt"), nullptr, nullptr, 0, &made), S_OK);
    EXPECT_TRUE(BinaryOf(made, PR_REMOTE_OBJECT_ENTRYID).empty());
    made->Release();
    offlineTop->Release();
    context_->AttachStore(ProfileContext::kStoreSideServerStore, held);
    held->Release();
    EXPECT_TRUE(ServerChild(serverTop_.Get(), u"RootHunt").empty());
    EXPECT_TRUE(ServerChild(serverTop_.Get(), u"OfflineHunt").empty());
    top->Release();
}

// A synchronised folder copied within the local store is copied by the server; the caller then
// waits for the progress window (5 on the user-interface thread, 60 elsewhere) holding neither
// the lock nor the bracket, so that the synchroniser can bring the copy down.
TEST_F(FolderWrapperMailboxTest, ASynchronisedCopyIsTheServersAndWaitsForTheProgressWindowUnlocked) {
    MapiFolderPtr serverProjects;
    ASSERT_EQ(serverProjects.OpenFromStore(server_, kStoreEntryIdSize,
                                           reinterpret_cast<LPENTRYID>(serverProjects_.data()), MAPI_MODIFY),
              S_OK);
    const std::vector<BYTE> serverAlpha = ServerChild(serverProjects.Get(), u"Alpha");
    const std::vector<BYTE> serverBeta = ServerChild(serverProjects.Get(), u"Beta");
    ASSERT_FALSE(serverAlpha.empty());
    ASSERT_FALSE(serverBeta.empty());
    LPMAPIFOLDER localProjects = OpenLocal(projects_);
    const std::vector<BYTE> alpha = MakeLocal(localProjects, "Alpha", serverAlpha);
    const std::vector<BYTE> beta = MakeLocal(localProjects, "Beta", serverBeta);
    localProjects->Release();
    context_->AttachStore(ProfileContext::kSpoolerSideServerStore, server_);  // the bracket counts
    bool lockFree = false;
    std::uint32_t brackets = 99;
    sync_->onShowSyncProgress = [&](bool, bool, std::int32_t) {
        brackets = context_->WrapperCallsInProgress();
        std::thread probe([&] {
            lockFree = context_->SyncAccessLock().try_lock();
            if (lockFree) {
                context_->SyncAccessLock().unlock();
            }
        });
        probe.join();
    };
    LPMAPIFOLDER projects = OpenWrapped(projects_);
    LPMAPIFOLDER destination = OpenWrapped(beta);
    struct Case {
        bool mainThread;
        const char* newName;
        std::int32_t countdown;
    } cases[] = {{false, nullptr, 60}, {true, "AlphaAgain", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.countdown);
        Thread::SetMainThreadIdForTesting(c.mainThread ? Thread::CurrentId() : Thread::CurrentId() + 1);
        sync_->Clear();
        lockFree = false;
        ASSERT_EQ(projects->CopyFolder(static_cast<ULONG>(alpha.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(alpha.data())),
                                       &IID_IMAPIFolder, destination, Name(c.newName), 0, nullptr, 0),
                  S_OK);
        Thread::SetMainThreadIdForTesting(0);
        LPMAPIFOLDER serverDestination = OpenServer(serverBeta);
        EXPECT_FALSE(ServerChild(serverDestination, c.newName != nullptr ? u"AlphaAgain" : u"Alpha").empty())
            << "copied on the server";
        serverDestination->Release();
        LPMAPIFOLDER localDestination = OpenLocal(beta);
        EXPECT_TRUE(LocalChild(localDestination, u"Alpha").empty())
            << "the copy comes down by synchronisation";
        localDestination->Release();
        const auto shows = sync_->ShowCalls();
        ASSERT_EQ(shows.size(), 1u);
        EXPECT_FALSE(shows[0].released);
        EXPECT_TRUE(shows[0].automatic);
        EXPECT_EQ(shows[0].countdown, c.countdown);
        EXPECT_TRUE(lockFree);
        EXPECT_EQ(brackets, 0u);
        std::size_t remoteChecks = 0;
        for (const auto& call : sync_->Calls()) {
            remoteChecks += call.method == Method::kCheckRemoteHierarchy ? 1 : 0;
        }
        EXPECT_EQ(remoteChecks, 2u) << "this folder's and the destination's";
    }
    sync_->onShowSyncProgress = nullptr;
    destination->Release();
    projects->Release();
    context_->AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
}

// A move of a synchronised folder to another store is the server's, after which the local source
// goes: refused while anything below it has not reached the server, made when nothing is left.
TEST_F(FolderWrapperMailboxTest, AMoveToAnotherStoreWaitsUntilTheSourceHoldsNothingUnsent) {
    MapiFolderPtr serverProjects;
    ASSERT_EQ(serverProjects.OpenFromStore(server_, kStoreEntryIdSize,
                                           reinterpret_cast<LPENTRYID>(serverProjects_.data()), MAPI_MODIFY),
              S_OK);
    const std::vector<BYTE> serverBeta = ServerChild(serverProjects.Get(), u"Beta");
    ASSERT_FALSE(serverBeta.empty());
    LPMAPIFOLDER localProjects = OpenLocal(projects_);
    const std::vector<BYTE> beta = MakeLocal(localProjects, "Beta", serverBeta);
    localProjects->Release();
    // A message made offline in Beta, never uploaded.
    LPMAPIFOLDER localBeta = OpenLocal(beta);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(localBeta->CreateMessage(nullptr, 0, &message), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::vector<BYTE> messageId = EntryIdOf(message);
    message->Release();

    LPMAPIFOLDER projects = OpenWrapped(projects_);
    // The destination is a folder of the server store itself: another store.
    LPMAPIFOLDER serverTop = OpenServer(EntryIdOf(serverTop_.Get()));
    ScopedLogCapture log;
    EXPECT_EQ(projects->CopyFolder(static_cast<ULONG>(beta.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(beta.data())),
                                   &IID_IMAPIFolder, serverTop, nullptr, 0, nullptr, FOLDER_MOVE),
              MAPI_E_NO_ACCESS);
    EXPECT_FALSE(ServerChild(serverProjects.Get(), u"Beta").empty()) << "nothing moved on the server";
    {
        LPMAPIFOLDER rawProjects = OpenLocal(projects_);
        EXPECT_FALSE(LocalChild(rawProjects, u"Beta").empty());
        rawProjects->Release();
    }
    bool said = false;
    for (const auto& line : log.Lines()) {
        said = said || line.text.find("not yet synchronized") != std::string::npos;
    }
    EXPECT_TRUE(said);

    // Once the message is the server's too, the move goes through.
    ENTRYLIST list{1, nullptr};
    SBinary bin{static_cast<ULONG>(messageId.size()), const_cast<BYTE*>(messageId.data())};
    list.lpbin = &bin;
    ASSERT_EQ(localBeta->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    localBeta->Release();
    ASSERT_EQ(projects->CopyFolder(static_cast<ULONG>(beta.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(beta.data())),
                                   &IID_IMAPIFolder, serverTop, nullptr, 0, nullptr, FOLDER_MOVE),
              S_OK);
    LPMAPIFOLDER projectsAfter = OpenServer(serverProjects_);
    EXPECT_TRUE(ServerChild(projectsAfter, u"Beta").empty());
    projectsAfter->Release();
    EXPECT_FALSE(ServerChild(serverTop, u"Beta").empty());
    LPMAPIFOLDER rawProjects = OpenLocal(projects_);
    EXPECT_TRUE(LocalChild(rawProjects, u"Beta").empty()) << "the local source went";
    rawProjects->Release();
    serverTop->Release();
    projects->Release();
}

// bob's folder shared with alice under several rights sets given on the server: the wrapper of its
// local partner takes the rights from the server's answer for the folder (the letters' access
// bits), and every guarded slot passes its check where those rights hold its mask and is refused,
// reporting nothing, where they lack a bit of it. Rights the synchroniser cached under this
// session's key stand only until a check reaches the server folder (rights taken back since are
// refused); cached under another key they do not stand at all; offline the folder holds read and
// associated contents whatever the server grants.
TEST_F(FolderWrapperMailboxTest, ASharedFolderRefusesExactlyWhatTheServersRightsForItLack) {
    constexpr ULONG kBob = 102;
    const std::string made = peer_->Control(R"({"op": "create_folder", "user": "bob", "path": "Shared"})");
    const std::size_t at = made.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << made;
    std::vector<BYTE> serverShared(kStoreEntryIdSize);
    MakeFolderEntryId(kBob, static_cast<ULONG>(std::stoul(made.substr(at + 6))), serverShared.data());
    const std::vector<BYTE> shared = MakeLocal(localTop_.Get(), "Shared", serverShared);
    const std::vector<BYTE> child = MakeLocal(localTop_.Get(), "Source");
    LPMAPIFOLDER destination = OpenLocal(MakeLocal(localTop_.Get(), "Destination"));
    ASSERT_NE(destination, nullptr);
    std::vector<BYTE> missing(kStoreEntryIdSize);
    MakeFolderEntryId(kBob, 0xFFFF, missing.data());
    const auto calls = testing::GuardedFolderCalls({child, destination, missing});
    const auto& saveChanges = calls.front();  // the modify bit alone
    ASSERT_EQ(saveChanges.slot, CMAPIFolderWrapper::kSaveChanges);
    const auto grant = [&](const char* rights) {
        const std::string answer =
            peer_->Control(std::string(R"({"op": "set_acl", "owner": "bob", "path": "Shared", )") +
                           R"("identifier": "alice", "rights": ")" + rights + "\"}");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << rights << " -> " << answer;
    };
    const auto openShared = [&]() -> CMAPIFolderWrapper* {
        LPMAPIFOLDER folder = OpenIn(wrapper_, shared, nullptr, 0);
        void* base = nullptr;
        if (folder == nullptr || FAILED(folder->QueryInterface(IID_GenericWrapper, &base))) {
            return nullptr;
        }
        static_cast<GenericWrapper*>(base)->Release();
        auto* wrapped = dynamic_cast<CMAPIFolderWrapper*>(static_cast<GenericWrapper*>(base));
        EXPECT_NE(wrapped, nullptr);
        EXPECT_FALSE(wrapped != nullptr && wrapped->OwnedFolder()) << "bob's folder";
        return wrapped;
    };

    // The server's letters and the access bits its store answers for them.
    struct Grant {
        const char* rights;
        ULONG access;
    };
    const Grant grants[] = {{"lr", 0x02},  {"lrw", 0x03}, {"lrx", 0x07},  {"lrk", 0x0B},
                            {"lre", 0x17}, {"lri", 0x33}, {"lrkx", 0x0F}, {"lrkt", 0x1F}};
    // Every slot meets a grant holding its mask and one lacking exactly one bit of it.
    for (const auto& call : calls) {
        bool holds = false;
        bool oneShort = false;
        for (const Grant& g : grants) {
            holds = holds || (g.access & call.mask) == call.mask;
            oneShort = oneShort || std::popcount(call.mask & ~g.access) == 1;
        }
        EXPECT_TRUE(holds && oneShort) << CMAPIFolderWrapper::FrameOf(call.slot).name;
    }
    for (const Grant& g : grants) {
        SCOPED_TRACE(g.rights);
        grant(g.rights);
        CMAPIFolderWrapper* folder = openShared();
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->AllowedAccess(), g.access) << "the server's answer";
        EXPECT_EQ(folder->RemoteStatus(), S_OK);
        for (const auto& call : calls) {
            SCOPED_TRACE(CMAPIFolderWrapper::FrameOf(call.slot).name);
            EXPECT_EQ(call.mask, CMAPIFolderWrapper::FrameOf(call.slot).access);
            sync_->Clear();
            const HRESULT hr = call.call(folder);
            if ((g.access & call.mask) == call.mask) {
                EXPECT_NE(hr, MAPI_E_NO_ACCESS);
            } else {
                EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
                EXPECT_TRUE(sync_->Calls().empty()) << "a refusal reports nothing";
            }
        }
        folder->Release();
    }

    // Cached rights wider than the server's since: under this session's key they stand until the
    // first check needs the server folder, whose answer then replaces them; under another key the
    // server's answer comes at once.
    grant("lr");
    sync_->sessionKey = 0x5EED;
    struct Cached {
        ULONG key;
        ULONG opened;        // the rights right after the open
        HRESULT remoteOpen;  // the server folder's status then
    } cachedCases[] = {{0x5EED, 0x1F, MAPI_E_UNCONFIGURED}, {0x5EEE, 0x02, S_OK}};
    for (const Cached& c : cachedCases) {
        SCOPED_TRACE(c.key);
        LPMAPIFOLDER raw = OpenLocal(shared);
        SPropValue cached[2] = {};
        cached[0].ulPropTag = PR_REMOTE_OBJECT_ACCESS;
        cached[0].Value.l = 0x1F;
        cached[1].ulPropTag = PR_PROP_SYNC_KEY;
        cached[1].Value.l = static_cast<LONG>(c.key);
        ASSERT_EQ(raw->SetProps(2, cached, nullptr), S_OK);
        ASSERT_EQ(raw->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        raw->Release();
        CMAPIFolderWrapper* folder = openShared();
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->AllowedAccess(), c.opened);
        EXPECT_EQ(folder->RemoteStatus(), c.remoteOpen);
        LPMAPIFOLDER made = nullptr;
        EXPECT_EQ(
            folder->CreateFolder(FOLDER_GENERIC, Name("Cached"), nullptr, nullptr, OPEN_IF_EXISTS, &made),
            MAPI_E_NO_ACCESS);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(folder->AllowedAccess(), 0x02u) << "the server's answer";
        folder->Release();
    }
    sync_->sessionKey = 0;

    // Offline: read and associated contents, whatever the server grants.
    IMsgStore* held = context_->DetachStore(ProfileContext::kStoreSideServerStore);
    CMAPIFolderWrapper* offline = openShared();
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->AllowedAccess(), kSharedFolderAccess);
    EXPECT_EQ(saveChanges.call(offline), MAPI_E_NO_ACCESS);
    offline->Release();
    context_->AttachStore(ProfileContext::kStoreSideServerStore, held);
    held->Release();
    destination->Release();
}

}  // namespace
}  // namespace sorvan
