// The folder wrapper over a real local store paired with the real server store of a logon against
// the mailbox test server (its extras: the Projects tree and the search folder Finder): search
// folders made on the server first, and only locally offline or in the root; a server folder of
// the same name never deleted; a synchronised copy made by the server while the caller waits for
// the progress window without the lock; a move to another store refused while the source holds
// unsent changes, made by the server when it holds none; a folder bob shares with alice refusing
// exactly what the rights the server answers for it lack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <initializer_list>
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

// SetReadFlags' flag that marks messages unread.
constexpr ULONG kClearReadFlag = 0x00000004;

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
        OpenCachedStores("cachedfolders", directory_ / "local.db", {}, sync_, stores_);
        if (HasFatalFailure()) {
            return;
        }
        // The local IPM subtree and Projects stand for the server's.
        ASSERT_EQ(serverTop_.OpenIPMSubtree(stores_.server, MAPI_MODIFY), S_OK);
        ASSERT_EQ(localTop_.OpenIPMSubtree(stores_.local, MAPI_MODIFY), S_OK);
        Pair(localTop_.Get(), EntryIdOf(serverTop_.Get()));
        serverProjects_ = ServerChild(serverTop_.Get(), u"Projects");
        ASSERT_FALSE(serverProjects_.empty());
        projects_ = MakeLocal(localTop_.Get(), "Projects", serverProjects_);
    }
    void TearDown() override {
        (void)serverTop_.Reset();
        (void)localTop_.Reset();
        CloseCachedStores(stores_);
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
        ASSERT_EQ(stores_.context->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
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
    LPMAPIFOLDER OpenServer(const std::vector<BYTE>& id) { return OpenIn(stores_.server, id); }
    LPMAPIFOLDER OpenWrapped(const std::vector<BYTE>& id) { return OpenIn(stores_.wrapper, id, nullptr); }
    LPMAPIFOLDER OpenLocal(const std::vector<BYTE>& id) { return OpenIn(stores_.local, id); }
    std::vector<BYTE> LocalChild(LPMAPIFOLDER parent, const char16_t* name) {
        MapiFolderPtr child;
        if (FAILED(child.OpenChildByName(parent, reinterpret_cast<const WCHAR*>(name), 0))) {
            return {};
        }
        return EntryIdOf(child.Get());
    }
    // A message saved in the server folder `folderId` through the server store; its entry ID.
    std::vector<BYTE> ServerMessage(const std::vector<BYTE>& folderId, const char* subject) {
        LPMAPIFOLDER folder = OpenServer(folderId);
        LPMESSAGE message = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        folder->Release();
        if (message == nullptr) {
            return {};
        }
        SPropValue value{};
        value.ulPropTag = PR_SUBJECT_A;
        value.Value.lpszA = const_cast<LPSTR>(subject);
        EXPECT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        std::vector<BYTE> id = EntryIdOf(message);
        message->Release();
        return id;
    }
    // A message saved in the local folder `folderId`; stamped with its server copy (as the
    // synchroniser writes it, the pair mapped) when `serverId` is given.
    std::vector<BYTE> LocalMessage(const std::vector<BYTE>& folderId, const char* subject,
                                   const std::vector<BYTE>& serverId = {}) {
        LPMAPIFOLDER folder = OpenLocal(folderId);
        LPMESSAGE message = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        folder->Release();
        if (message == nullptr) {
            return {};
        }
        std::vector<SPropValue> values(1);
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<LPSTR>(subject);
        if (!serverId.empty()) {
            SPropValue stamp{};
            stamp.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            stamp.Value.bin.cb = static_cast<ULONG>(serverId.size());
            stamp.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
            values.push_back(stamp);
        }
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        std::vector<BYTE> id = EntryIdOf(message);
        message->Release();
        if (!serverId.empty()) {
            EXPECT_EQ(
                stores_.context->AddIdMapping(static_cast<ULONG>(id.size()), id.data(),
                                              static_cast<ULONG>(serverId.size()), serverId.data(), true),
                S_OK);
        }
        return id;
    }
    // The message of `id` opened through `store`.
    static LPMESSAGE OpenMessage(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags = 0) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                   &type, &object),
                  S_OK);
        EXPECT_EQ(type, static_cast<ULONG>(MAPI_MESSAGE));
        return reinterpret_cast<LPMESSAGE>(object);
    }
    // Whether the object of `id` opens through `store`.
    static bool Opens(IMsgStore* store, const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, 0,
                                    &type, &object)) ||
            object == nullptr) {
            return false;
        }
        object->Release();
        return true;
    }
    // The removed-entries record stored on the local folder.
    std::vector<std::vector<BYTE>> Removed(const std::vector<BYTE>& folderId) {
        std::vector<std::vector<BYTE>> ids;
        LPMAPIFOLDER folder = OpenLocal(folderId);
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(folder, PR_OFFLINE_REMOVED_ENTRYIDS, &value))) {
            for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
                const SBinary& bin = value->Value.MVbin.lpbin[i];
                ids.emplace_back(bin.lpb, bin.lpb + bin.cb);
            }
        }
        MAPIFreeBuffer(value);
        folder->Release();
        return ids;
    }
    // A server entry ID as the wrapper store shows it: its own UID in bytes 4 to 19.
    std::vector<BYTE> AsShown(std::vector<BYTE> serverId) const {
        const MAPIUID uid = stores_.wrapper->WrappedUid();
        std::memcpy(serverId.data() + 4, uid.ab, sizeof uid.ab);
        return serverId;
    }
    // The ObjChanged reports of `kind`.
    std::vector<testing::RecordingSync::Call> Reports(OfflineChange kind) const {
        std::vector<testing::RecordingSync::Call> found;
        for (const auto& call : sync_->Calls()) {
            if (call.method == Method::kOfflineObjChanged && call.kind == kind) {
                found.push_back(call);
            }
        }
        return found;
    }

    CachedStores stores_;
    std::shared_ptr<testing::RecordingSync> sync_ = std::make_shared<testing::RecordingSync>();
    win32::test::TemporaryDirectory directory_;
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
    ASSERT_EQ(stores_.context->ServerToOfflineEntryId(kStoreEntryIdSize, serverHunt.data(), &size, &mapped,
                                                      nullptr),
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
    ASSERT_EQ(root.OpenIPMSubtree(stores_.local, MAPI_MODIFY), S_OK);
    ASSERT_EQ(root.OpenParentInStore(stores_.local, MAPI_MODIFY), S_OK);
    LPMAPIFOLDER wrappedRoot = OpenWrapped(EntryIdOf(root.Get()));
    ASSERT_EQ(wrappedRoot->CreateFolder(FOLDER_SEARCH, Name("RootHunt"), nullptr, nullptr, 0, &made), S_OK);
    EXPECT_TRUE(BinaryOf(made, PR_REMOTE_OBJECT_ENTRYID).empty());
    made->Release();
    wrappedRoot->Release();
    // Offline: only locally.
    IMsgStore* held = stores_.context->DetachStore(ProfileContext::kStoreSideServerStore);
    LPMAPIFOLDER offlineTop = OpenWrapped(EntryIdOf(localTop_.Get()));
    EXPECT_EQ(offlineTop->CreateFolder(FOLDER_SEARCH, Name("OfflineHunt"), nullptr, nullptr, 0, &made), S_OK);
    EXPECT_TRUE(BinaryOf(made, PR_REMOTE_OBJECT_ENTRYID).empty());
    made->Release();
    offlineTop->Release();
    stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, held);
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
    ASSERT_EQ(serverProjects.OpenFromStore(stores_.server, kStoreEntryIdSize,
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
    stores_.context->AttachStore(ProfileContext::kSpoolerSideServerStore,
                                 stores_.server);  // the bracket counts
    bool lockFree = false;
    std::uint32_t brackets = 99;
    sync_->onShowSyncProgress = [&](bool, bool, std::int32_t) {
        brackets = stores_.context->WrapperCallsInProgress();
        std::thread probe([&] {
            lockFree = stores_.context->SyncAccessLock().try_lock();
            if (lockFree) {
                stores_.context->SyncAccessLock().unlock();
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
    stores_.context->AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
}

// A move of a synchronised folder to another store is the server's, after which the local source
// goes: refused while anything below it has not reached the server, made when nothing is left.
TEST_F(FolderWrapperMailboxTest, AMoveToAnotherStoreWaitsUntilTheSourceHoldsNothingUnsent) {
    MapiFolderPtr serverProjects;
    ASSERT_EQ(serverProjects.OpenFromStore(stores_.server, kStoreEntryIdSize,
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
        LPMAPIFOLDER folder = OpenIn(stores_.wrapper, shared, nullptr, 0);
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
    IMsgStore* held = stores_.context->DetachStore(ProfileContext::kStoreSideServerStore);
    CMAPIFolderWrapper* offline = openShared();
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->AllowedAccess(), kSharedFolderAccess);
    EXPECT_EQ(saveChanges.call(offline), MAPI_E_NO_ACCESS);
    offline->Release();
    stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, held);
    held->Release();
    destination->Release();
}

// An ENTRYLIST over entry IDs the test keeps.
class Entries {
public:
    Entries(std::initializer_list<const std::vector<BYTE>*> ids) {
        for (const std::vector<BYTE>* id : ids) {
            bins_.push_back(SBinary{static_cast<ULONG>(id->size()), const_cast<BYTE*>(id->data())});
        }
        list_.cValues = static_cast<ULONG>(bins_.size());
        list_.lpbin = bins_.data();
    }
    LPENTRYLIST Get() { return &list_; }

private:
    std::vector<SBinary> bins_;
    ENTRYLIST list_{};
};

// Deleting a mix: local messages (one with a server copy, one without, one named by its server
// entry ID as the wrapper store shows it, found through the map) and a server-only entry. The
// local ones go locally, the server-only one on the server; the server copies of the local ones
// stay on the server for the synchroniser and are in the folder's removed record, one deletion is
// reported per local message. Server-only entries while the server folder cannot be opened:
// its status, nothing deleted.
TEST_F(FolderWrapperMailboxTest,
       DeletesGoLocallyFirstRecordTheServerCopiesAndServerOnlyEntriesGoOnTheServer) {
    const std::vector<BYTE> s1 = ServerMessage(serverProjects_, "one");
    const std::vector<BYTE> s2 = ServerMessage(serverProjects_, "two");
    const std::vector<BYTE> s3 = ServerMessage(serverProjects_, "three");
    const std::vector<BYTE> l1 = LocalMessage(projects_, "one", s1);
    const std::vector<BYTE> plain = LocalMessage(projects_, "plain");
    const std::vector<BYTE> l3 = LocalMessage(projects_, "three", s3);
    const std::vector<BYTE> shown3 = AsShown(s3);
    const std::vector<BYTE> shown2 = AsShown(s2);
    LPMAPIFOLDER projects = OpenWrapped(projects_);
    sync_->Clear();
    Entries mix{&l1, &plain, &shown3, &shown2};
    ASSERT_EQ(projects->DeleteMessages(mix.Get(), 0, nullptr, 0), S_OK);
    for (const auto* id : {&l1, &plain, &l3}) {
        EXPECT_FALSE(Opens(stores_.local, *id));
    }
    EXPECT_FALSE(Opens(stores_.server, s2)) << "the server-only entry is deleted on the server";
    EXPECT_TRUE(Opens(stores_.server, s1)) << "the synchroniser deletes the server copies";
    EXPECT_TRUE(Opens(stores_.server, s3));
    const auto removed = Removed(projects_);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_NE(std::find(removed.begin(), removed.end(), s1), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), s3), removed.end());
    const auto deleted = Reports(OfflineChange::kDeleted);
    ASSERT_EQ(deleted.size(), 3u);
    for (const auto& call : deleted) {
        EXPECT_EQ(call.folderEntryId, projects_);
    }

    // A folder whose server partner is gone: server-only entries fail before anything goes.
    std::vector<BYTE> missing = serverProjects_;
    missing[28] = 0xFE;
    missing[29] = 0xFF;
    const std::vector<BYTE> orphan = MakeLocal(localTop_.Get(), "Orphan", missing);
    const std::vector<BYTE> kept = LocalMessage(orphan, "kept");
    const std::vector<BYTE> s4 = ServerMessage(serverProjects_, "four");
    const std::vector<BYTE> shown4 = AsShown(s4);
    LPMAPIFOLDER wrappedOrphan = OpenWrapped(orphan);
    Entries serverOnly{&kept, &shown4};
    sync_->Clear();
    const HRESULT refused = wrappedOrphan->DeleteMessages(serverOnly.Get(), 0, nullptr, 0);
    EXPECT_TRUE(FAILED(refused)) << std::hex << refused;
    EXPECT_TRUE(Opens(stores_.local, kept));
    EXPECT_TRUE(Opens(stores_.server, s4));
    EXPECT_TRUE(Reports(OfflineChange::kDeleted).empty());
    wrappedOrphan->Release();

    projects->Release();
}

// Copies and moves within the local store: the IPM subtree's root refuses them; a move records the
// server copies of what left (a copy records nothing) and reports the destination changed and each
// moved message deleted here; server-only entries are moved by the server online, refused offline,
// and copied by the local store when the source's server folder cannot be opened.
TEST_F(FolderWrapperMailboxTest, MovesRecordWhatLeftAndServerOnlyEntriesNeedTheServer) {
    MapiFolderPtr serverProjects;
    ASSERT_EQ(serverProjects.OpenFromStore(stores_.server, kStoreEntryIdSize,
                                           reinterpret_cast<LPENTRYID>(serverProjects_.data()), MAPI_MODIFY),
              S_OK);
    const std::vector<BYTE> serverAlpha = ServerChild(serverProjects.Get(), u"Alpha");
    ASSERT_FALSE(serverAlpha.empty());
    LPMAPIFOLDER localProjects = OpenLocal(projects_);
    const std::vector<BYTE> alpha = MakeLocal(localProjects, "Alpha", serverAlpha);
    localProjects->Release();
    const std::vector<BYTE> s1 = ServerMessage(serverProjects_, "moved");
    const std::vector<BYTE> l1 = LocalMessage(projects_, "moved", s1);
    const std::vector<BYTE> s2 = ServerMessage(serverProjects_, "copied");
    const std::vector<BYTE> l2 = LocalMessage(projects_, "copied", s2);
    LPMAPIFOLDER projects = OpenWrapped(projects_);
    LPMAPIFOLDER destination = OpenWrapped(alpha);

    Entries one{&l1};
    EXPECT_EQ(projects->CopyMessages(one.Get(), nullptr, localTop_.Get(), 0, nullptr, MESSAGE_MOVE),
              MAPI_E_NO_ACCESS)
        << "the root takes no messages";
    EXPECT_TRUE(Opens(stores_.local, l1));
    sync_->Clear();
    Entries copied{&l2};
    ASSERT_EQ(projects->CopyMessages(copied.Get(), &IID_IMAPIFolder, destination, 0, nullptr, 0), S_OK);
    EXPECT_TRUE(Removed(projects_).empty()) << "a copy leaves the source as it was";
    ASSERT_EQ(projects->CopyMessages(one.Get(), &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE),
              S_OK);
    EXPECT_FALSE(Opens(stores_.local, l1));
    EXPECT_EQ(Removed(projects_), std::vector<std::vector<BYTE>>{s1});
    const auto changed = Reports(OfflineChange::kContentModified);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].entryId, alpha);
    const auto deleted = Reports(OfflineChange::kDeleted);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].entryId, l1);
    EXPECT_EQ(deleted[0].folderEntryId, projects_);

    // A server-only entry: moved by the server online.
    const std::vector<BYTE> s3 = ServerMessage(serverProjects_, "server only");
    const std::vector<BYTE> shown3 = AsShown(s3);
    Entries serverOnly{&shown3};
    ASSERT_EQ(
        projects->CopyMessages(serverOnly.Get(), &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE),
        S_OK);
    EXPECT_FALSE(Opens(stores_.server, s3)) << "moved away from Projects on the server";
    LPMAPIFOLDER serverDestination = OpenServer(serverAlpha);
    LPMAPITABLE contents = nullptr;
    ASSERT_EQ(serverDestination->GetContentsTable(0, &contents), S_OK);
    ULONG rows = 0;
    ASSERT_EQ(contents->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 1u);
    contents->Release();
    serverDestination->Release();

    // Offline, server-only entries can be neither moved nor copied into a synchronised folder.
    const std::vector<BYTE> s4 = ServerMessage(serverProjects_, "offline");
    const std::vector<BYTE> shown4 = AsShown(s4);
    Entries offlineOnly{&shown4};
    IMsgStore* held = stores_.context->DetachStore(ProfileContext::kStoreSideServerStore);
    LPMAPIFOLDER offlineProjects = OpenWrapped(projects_);
    for (const ULONG flags : {ULONG{MESSAGE_MOVE}, ULONG{0}}) {
        EXPECT_EQ(offlineProjects->CopyMessages(offlineOnly.Get(), &IID_IMAPIFolder, destination, 0, nullptr,
                                                flags),
                  MAPI_E_NO_ACCESS);
    }
    offlineProjects->Release();
    stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, held);
    held->Release();
    // A source whose server folder cannot be opened: the move is refused, the copy is the local
    // store's whole request.
    std::vector<BYTE> missing = serverProjects_;
    missing[28] = 0xFE;
    missing[29] = 0xFF;
    LPMAPIFOLDER orphan = OpenWrapped(MakeLocal(localTop_.Get(), "Orphan", missing));
    EXPECT_EQ(
        orphan->CopyMessages(offlineOnly.Get(), &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE),
        MAPI_E_NO_ACCESS);
    {
        ScopedLogCapture log;
        (void)orphan->CopyMessages(offlineOnly.Get(), &IID_IMAPIFolder, destination, 0, nullptr, 0);
        bool local = false;
        for (const auto& line : log.Lines()) {
            local = local || line.text.find("messages copied from offline folder") != std::string::npos ||
                    line.text.find("1 messages from offline folder") != std::string::npos;
        }
        EXPECT_TRUE(local) << "the whole request went to the local store";
    }
    orphan->Release();
    EXPECT_TRUE(Opens(stores_.server, s4));
    destination->Release();
    projects->Release();
}

// Read flags: for all messages online on a folder without records both sides are set and nothing
// is recorded; with a pending record every message is recorded in it. A list the folder's record
// cannot take (entry IDs of two sizes) is recorded on each local message instead, so that the
// change still reaches the server.
TEST_F(FolderWrapperMailboxTest, ReadFlagsAreRecordedOnTheFolderOrElseOnEachMessage) {
    const std::vector<BYTE> s1 = ServerMessage(serverProjects_, "read me");
    const std::vector<BYTE> l1 = LocalMessage(projects_, "read me", s1);
    LPMAPIFOLDER projects = OpenWrapped(projects_);
    const auto pending = [&] {
        LPMAPIFOLDER raw = OpenLocal(projects_);
        LPSPropValue value = nullptr;
        ULONG count = 0;
        if (SUCCEEDED(HrGetOneProp(raw, PR_FOLDER_PENDING_LAST_READ_FLAGS, &value))) {
            count = value->Value.MVbin.cValues;
        }
        MAPIFreeBuffer(value);
        raw->Release();
        return count;
    };
    const auto flagsOn = [](IMsgStore* store, const std::vector<BYTE>& id) {
        LPMESSAGE message = OpenMessage(store, id);
        LPSPropValue value = nullptr;
        ULONG flags = 0;
        if (message != nullptr && SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_FLAGS, &value))) {
            flags = value->Value.ul;
        }
        MAPIFreeBuffer(value);
        if (message != nullptr) {
            message->Release();
        }
        return flags;
    };
    ASSERT_EQ(projects->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
    EXPECT_EQ(pending(), 0u) << "the server took it: nothing to record";
    EXPECT_NE(flagsOn(stores_.server, s1) & MSGFLAG_READ, 0u);
    EXPECT_NE(flagsOn(stores_.local, l1) & MSGFLAG_READ, 0u);
    Entries one{&l1};
    ASSERT_EQ(projects->SetReadFlags(one.Get(), 0, nullptr, kClearReadFlag), S_OK);
    EXPECT_EQ(pending(), 1u);
    ASSERT_EQ(projects->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
    EXPECT_EQ(pending(), 2u) << "a pending record: every message recorded, the server not asked";
    EXPECT_EQ(flagsOn(stores_.server, s1) & MSGFLAG_READ, MSGFLAG_READ) << "still as the first call left it";

    // Two sizes of entry ID: the folder's record refuses the list; the local message keeps it.
    const std::vector<BYTE> shown1 = AsShown(ServerMessage(serverProjects_, "elsewhere"));
    const std::vector<BYTE> l2 = LocalMessage(projects_, "two sizes");
    Entries mixed{&l2, &shown1};
    sync_->Clear();
    ASSERT_EQ(projects->SetReadFlags(mixed.Get(), 0, nullptr, 0), S_OK);
    EXPECT_EQ(pending(), 2u);
    LPMESSAGE message = OpenMessage(stores_.local, l2);
    LPSPropValue last = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_LAST_READ_FLAGS, &last), S_OK);
    ASSERT_EQ(last->Value.MVl.cValues, 1u);
    EXPECT_EQ(last->Value.MVl.lpl[0], 0);
    MAPIFreeBuffer(last);
    LPSPropValue actions = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_OFFLINE_ACTIONS, &actions), S_OK);
    EXPECT_NE(actions->Value.ul & GenericWrapper::MESSAGE_READ_FLAGS_SYNC, 0u);
    MAPIFreeBuffer(actions);
    message->Release();
    const auto modified = Reports(OfflineChange::kModified);
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ(modified.front().entryId, l2) << "the message is reported with its folder";
    EXPECT_EQ(modified.front().folderEntryId, projects_);
    projects->Release();
}

// Emptying: a folder whose messages and subfolders never reached the server records and reports
// nothing; one with synchronised content records the messages' server copies on the folder and the
// subfolders' on the store before the content goes.
TEST_F(FolderWrapperMailboxTest, EmptyingRecordsOnlyWhatTheServerHas) {
    const std::vector<BYTE> never = MakeLocal(localTop_.Get(), "Never");
    (void)LocalMessage(never, "local only");
    LPMAPIFOLDER rawNever = OpenLocal(never);
    (void)MakeLocal(rawNever, "Child");
    rawNever->Release();
    LPMAPIFOLDER wrappedNever = OpenWrapped(never);
    sync_->Clear();
    {
        ScopedLogCapture log;
        ASSERT_EQ(wrappedNever->EmptyFolder(0, nullptr, 0), S_OK);
        bool counted = false;
        for (const auto& line : log.Lines()) {
            counted = counted || line.text.find("folder emptied; 0 messages and 0 folders signaled") !=
                                     std::string::npos;
        }
        EXPECT_TRUE(counted);
    }
    EXPECT_TRUE(sync_->Calls().empty());
    EXPECT_TRUE(Removed(never).empty());
    wrappedNever->Release();

    MapiFolderPtr serverProjects;
    ASSERT_EQ(serverProjects.OpenFromStore(stores_.server, kStoreEntryIdSize,
                                           reinterpret_cast<LPENTRYID>(serverProjects_.data()), MAPI_MODIFY),
              S_OK);
    const std::vector<BYTE> serverBeta = ServerChild(serverProjects.Get(), u"Beta");
    LPMAPIFOLDER localProjects = OpenLocal(projects_);
    const std::vector<BYTE> beta = MakeLocal(localProjects, "Beta", serverBeta);
    localProjects->Release();
    const std::vector<BYTE> s1 = ServerMessage(serverProjects_, "synced");
    const std::vector<BYTE> l1 = LocalMessage(projects_, "synced", s1);
    (void)LocalMessage(projects_, "unsynced");
    LPMAPIFOLDER projects = OpenWrapped(projects_);
    sync_->Clear();
    ASSERT_EQ(projects->EmptyFolder(0, nullptr, 0), S_OK);
    EXPECT_FALSE(Opens(stores_.local, l1));
    EXPECT_FALSE(Opens(stores_.local, beta));
    EXPECT_EQ(Removed(projects_), std::vector<std::vector<BYTE>>{s1});
    EXPECT_TRUE(stores_.wrapper->IsRemovedFolder(static_cast<ULONG>(serverBeta.size()), serverBeta.data()));
    EXPECT_EQ(Reports(OfflineChange::kDeleted).size(), 1u);
    EXPECT_TRUE(Opens(stores_.server, s1)) << "the synchroniser deletes it on the server";
    projects->Release();
}

// CopyTo into a message of the server store goes through the synchroniser's property copy (the
// server message gets the local one's properties); with interfaces excluded it is the local
// store's own copy.
TEST_F(FolderWrapperMailboxTest, ACopyIntoAServerMessageIsTheSynchronisersUnlessInterfacesAreExcluded) {
    const std::vector<BYTE> local = LocalMessage(projects_, "copied up");
    LPMESSAGE wrapped = OpenMessage(stores_.wrapper, local, MAPI_MODIFY);
    ASSERT_NE(wrapped, nullptr);
    {
        // One recipient and the read state, which the synchroniser's copy carries after the
        // properties.
        LPADRLIST list = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ADRLIST) + sizeof(ADRENTRY)),
                                     reinterpret_cast<void**>(&list)),
                  S_OK);
        SPropValue row[4]{};
        row[0].ulPropTag = PR_DISPLAY_NAME_A;
        row[0].Value.lpszA = const_cast<char*>("Bob");
        row[1].ulPropTag = PR_ADDRTYPE_A;
        row[1].Value.lpszA = const_cast<char*>("SMTP");
        row[2].ulPropTag = PR_EMAIL_ADDRESS_A;
        row[2].Value.lpszA = const_cast<char*>("bob@localhost");
        row[3].ulPropTag = PR_RECIPIENT_TYPE;
        row[3].Value.l = MAPI_TO;
        LPSPropValue copied = nullptr;
        ASSERT_EQ(CopyPropArray(row, 4, &copied, nullptr), S_OK);
        list->cEntries = 1;
        list->aEntries[0] = {0, 4, copied};
        ASSERT_EQ(wrapped->ModifyRecipients(0, list), S_OK);
        FreePadrlist(list);
        ASSERT_EQ(wrapped->SetReadFlag(0), S_OK);
        ASSERT_EQ(wrapped->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    struct Case {
        ULONG excludedInterfaces;
        const char* says;
    } cases[] = {{0, "copied to remote message"}, {1, "copied to destination message"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        LPMAPIFOLDER folder = OpenServer(serverProjects_);
        LPMESSAGE target = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &target), S_OK);
        folder->Release();
        ScopedLogCapture log;
        ASSERT_EQ(wrapped->CopyTo(c.excludedInterfaces, &IID_IMAPITable, nullptr, 0, nullptr, &IID_IMessage,
                                  target, 0, nullptr),
                  S_OK);
        bool said = false;
        for (const auto& line : log.Lines()) {
            said = said || line.text.find(c.says) != std::string::npos;
        }
        EXPECT_TRUE(said);
        ASSERT_EQ(target->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue subject = nullptr;
        ASSERT_EQ(HrGetOneProp(target, PR_SUBJECT_A, &subject), S_OK);
        EXPECT_STREQ(subject->Value.lpszA, "copied up");
        MAPIFreeBuffer(subject);
        LPMAPITABLE recipients = nullptr;
        ASSERT_EQ(target->GetRecipientTable(MAPI_UNICODE, &recipients), S_OK);
        ULONG count = 0;
        EXPECT_EQ(recipients->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 1u);
        recipients->Release();
        LPSPropValue flags = nullptr;
        ASSERT_EQ(HrGetOneProp(target, PR_MESSAGE_FLAGS, &flags), S_OK);
        EXPECT_NE(flags->Value.l & MSGFLAG_READ, 0);
        MAPIFreeBuffer(flags);
        target->Release();
    }
    wrapped->Release();
}

}  // namespace
}  // namespace sorvan
