// The hierarchy step of a folder pair between a local store file and alice's mailbox on the mailbox
// test server, whose control port plays the other client (folders made, moved, renamed and deleted,
// messages delivered and flagged). One server for the suite; each test its own profile, store file
// and job, with folder names of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/time/clock.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/store_sync/remote_folder_list.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/folder_children.h"
#include "mapi/offline/testing/folder_list_parts.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// The job's parts over the server folder list, which the test builds before a pass as the job
// builds it at its start.
using HierarchyParts = testing::FolderListParts;

using testing::BinaryOf;

HRESULT OpenById(IMsgStore* store, const Bytes& id, ULONG flags, IMAPIFolder** folder) {
    return testing::OpenFolderById(store, id, flags, folder);
}

Bytes IdNamed(IMAPIFolder* folder, const std::u16string& name) {
    return testing::ChildIdNamed(folder, name);
}

ULONG MessageCount(IMAPIFolder* folder) {
    LPSPropValue value = nullptr;
    ULONG count = 0;
    if (HrGetOneProp(folder, PR_CONTENT_COUNT, &value) == S_OK) {
        count = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return count;
}

bool Listed(const EntryIdList& list, const Bytes& id) {
    return !id.empty() && list.Find(static_cast<ULONG>(id.size()), id.data());
}

// One profile's logon, its server store (decorated when a plan is given), a local store file with
// its IPM subtree paired with the server's, and a job over both whose wrapper store is the logon's.
struct Sides {
    testing::LogonOutputs logon;
    CMsgStore* server = nullptr;
    LPMDB remote = nullptr;  // what the job uses: the server store or its decorator
    ProfileContext* context = nullptr;
    Ref<IMsgStore> local;
    Ref<IMAPIFolder> localRoot;
    Ref<IMAPIFolder> serverRoot;
    Bytes localRootId;
    Bytes serverRootId;
    FolderSyncObject* root = nullptr;
    std::unique_ptr<HierarchyParts> parts;
    std::unique_ptr<StoreSynchroniser> synchroniser;
    std::unique_ptr<MsgStoreSyncJob> job;
    ~Sides() {
        job.reset();
        synchroniser.reset();
        if (context != nullptr) {
            context->AttachStore(ProfileContext::kOfflineStore, nullptr);
        }
        serverRoot.Reset();
        if (remote != nullptr && remote != server) {
            remote->Release();
        }
        if (server != nullptr) {
            server->Release();
        }
        logon.Release();
    }
    FolderSyncObject* Pair(const Bytes& localId, const Bytes& serverId, bool isRoot = false) {
        auto* object =
            new FolderSyncObject(static_cast<ULONG>(localId.size()), localId.data(),
                                 static_cast<ULONG>(serverId.size()), serverId.data(), isRoot, false);
        EXPECT_EQ(object->Init(job.get()), 0);
        job->SyncJobAddNewObject(object);
        EXPECT_EQ(context->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
                                        static_cast<ULONG>(serverId.size()), serverId.data(), true),
                  S_OK);
        return object;
    }
    GenericSyncObject* ByLocal(const Bytes& id) const {
        return job->Engine()->pool.FindByLocalId(static_cast<ULONG>(id.size()), id.data());
    }
    GenericSyncObject* ByRemote(const Bytes& id) const {
        return job->Engine()->pool.FindByRemoteId(static_cast<ULONG>(id.size()), id.data());
    }
    GenericWrapper* StoreWrapper() const {
        void* base = nullptr;
        return logon.store->QueryInterface(IID_GenericWrapper, &base) == S_OK
                   ? static_cast<GenericWrapper*>(base)
                   : nullptr;
    }
    void ClearQueues() {
        SyncEngine* engine = job->Engine();
        engine->hierarchyQueue.Clear();
        engine->propertiesQueue.Clear();
        engine->contentQueue.Clear();
    }
    // Every folder object as after its first content pass: none may hold a pending copy, so
    // remote deletes are allowed.
    void AllScanned() {
        GenericSyncObjectPool& pool = job->Engine()->pool;
        for (std::int32_t i = 0; i < pool.GetCount(); ++i) {
            if (auto* folder = dynamic_cast<FolderSyncObject*>(pool.AtLocalIndex(i)); folder != nullptr) {
                folder->syncType = kFolderSyncNone;
                folder->remoteDelDisabled = false;
            }
        }
        job->Engine()->pendingCopyCheckTime.reset();
    }
    // One hierarchy pass of the object over a freshly built server folder list (`build` false: the
    // list as it is).
    int Pass(FolderSyncObject* object, bool build = true) {
        if (build) {
            EXPECT_EQ(parts->list.Build(remote), S_OK);
        }
        return object->SyncHierarchy(job->Engine(), nullptr, nullptr);
    }
};

class FolderSyncHierarchyMailboxTest
    : public testing::MailboxStoreLogonSuite<FolderSyncHierarchyMailboxTest> {
protected:
    // `steady`: the job is taken through its first round's states to the steady state first.
    void OpenSides(const std::string& profile, Sides* sides, bool steady,
                   const testing::FaultPlanPtr& plan = {}) {
        Logon(sides->logon, profile);
        ASSERT_EQ(sides->logon.hr, S_OK);
        sides->context = ProfileContext::FindOrCreate(this, profile);
        sides->server = static_cast<CMsgStore*>(sides->context->GetRemoteBackEnd(false));
        ASSERT_NE(sides->server, nullptr);
        sides->remote = plan != nullptr ? testing::DecorateStore(sides->server, plan) : sides->server;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / (profile + ".store"), {}, &sides->local), S_OK);
        ASSERT_EQ(HrValidateIPMSubtree(sides->local.get(), MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr),
                  S_OK);
        sides->context->AttachStore(ProfileContext::kOfflineStore, sides->local.get());
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(sides->local.get(), &sides->localRoot), S_OK);
        sides->localRootId = EntryIdOf(sides->localRoot.get());
        sides->serverRootId = BinaryOf(sides->server, PR_IPM_SUBTREE_ENTRYID);
        ASSERT_EQ(OpenById(sides->server, sides->serverRootId, MAPI_MODIFY, &sides->serverRoot), S_OK);
        sides->parts = std::make_unique<HierarchyParts>();
        sides->synchroniser = std::make_unique<StoreSynchroniser>(*sides->context, *sides->parts);
        sides->job = std::make_unique<MsgStoreSyncJob>(sides->synchroniser.get(), sides->parts.get(),
                                                       sides->logon.store, sides->local.get(), sides->remote);
        ASSERT_EQ(sides->job->SyncJobInit(), 0);
        sides->root = sides->Pair(sides->localRootId, sides->serverRootId, true);
        if (steady) {
            // With an empty engine each run is one change of state: the first round's hierarchy
            // and content passes, then the steady state.
            sides->synchroniser->SetWorkerCount(1);
            for (int run = 0; run < 4 && sides->job->State() != kSyncEngine; ++run) {
                sides->ClearQueues();
                sides->job->Run();
            }
            ASSERT_EQ(sides->job->State(), kSyncEngine);
        }
        sides->ClearQueues();
        sides->job->newLocalFolders.Clear();
        sides->job->newRemoteFolders.Clear();
    }

    std::string Control(const std::string& request) { return peer_->Control(request); }
    void Ok(const std::string& request) {
        const std::string answer = Control(request);
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << request << " -> " << answer;
    }
    void ServerFolder(const std::string& path) {
        Ok(R"({"op": "create_folder", "user": "alice", "path": ")" + path + "\"}");
    }
    // A delivery into a server folder; the message's UID.
    std::string Deliver(const std::string& folder, const std::string& subject) {
        const std::string answer =
            Control(R"({"op": "deliver", "user": "alice", "filters": false, "folder": ")" + folder +
                    R"(", "mime": "Subject: )" + subject + R"(\r\n\r\nx\r\n"})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        const std::size_t at = answer.find("\"uid\": ");
        return at == std::string::npos ? "" : answer.substr(at + 7, answer.find_first_of(",}", at) - at - 7);
    }

    // A local folder below `parent`, stamped with a server folder and its parent unless they are
    // empty (`parentOnly` false: PR_REMOTE_PARENT_ENTRYID left out).
    static Bytes LocalFolder(IMAPIFolder* parent, const std::u16string& name, const Bytes& serverId,
                             const Bytes& serverParent) {
        Ref<IMAPIFolder> made;
        EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC,
                                       reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name.c_str())), nullptr,
                                       nullptr, MAPI_UNICODE, &made),
                  S_OK);
        if (made.get() == nullptr) {
            return {};
        }
        SPropValue values[2]{};
        ULONG count = 0;
        if (!serverId.empty()) {
            values[count].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            values[count].Value.bin = {static_cast<ULONG>(serverId.size()),
                                       const_cast<BYTE*>(serverId.data())};
            ++count;
        }
        if (!serverParent.empty()) {
            values[count].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
            values[count].Value.bin = {static_cast<ULONG>(serverParent.size()),
                                       const_cast<BYTE*>(serverParent.data())};
            ++count;
        }
        if (count != 0) {
            EXPECT_EQ(made->SetProps(count, values, nullptr), S_OK);
            EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        return EntryIdOf(made.get());
    }
    // A local message in the folder: never uploaded (no server ID), or one carrying a server ID
    // with the offline action bits given.
    static void LocalMessage(IMsgStore* store, const Bytes& folderId, const char* subject,
                             const Bytes& serverId, ULONG actions) {
        Ref<IMAPIFolder> folder;
        ASSERT_EQ(OpenById(store, folderId, MAPI_MODIFY, &folder), S_OK);
        Ref<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue values[3]{};
        ULONG count = 0;
        values[count].ulPropTag = PR_SUBJECT_A;
        values[count++].Value.lpszA = const_cast<LPSTR>(subject);
        if (!serverId.empty()) {
            values[count].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            values[count++].Value.bin = {static_cast<ULONG>(serverId.size()),
                                         const_cast<BYTE*>(serverId.data())};
        }
        if (actions != 0) {
            values[count].ulPropTag = PR_OFFLINE_ACTIONS;
            values[count++].Value.ul = actions;
        }
        ASSERT_EQ(message->SetProps(count, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    // Whether a line from the `from`-th captured one on holds `part`.
    bool Logged(const std::string& part, std::size_t from = 0) const {
        const std::vector<testing::CapturedLine> lines = capture_.Lines();
        return std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
            [&](const testing::CapturedLine& line) { return line.text.find(part) != std::string::npos; });
    }

    testing::ScopedLogCapture capture_;
    MemoryFolder dir_;
};

// One pass of the root pair over every kind of child in the steady state: each row arranges its
// folders on both sides before the pass and reads the outcome after it.
TEST_F(FolderSyncHierarchyMailboxTest, OnePassSettlesEveryKindOfChild) {
    for (const char* path :
         {"HPaired", "HStamped", "HHalf", "HServerOnly", "HWander", "HDest", "HSrc/HRoamer", "HRenamed",
          "HGone", "HBusy", "HVanished", "HTwinOld", "HTwin", "HDrafty", "HNest", "HEdited"}) {
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("steady", &sides, true));
    IMAPIFolder* localRoot = sides.localRoot.get();
    IMAPIFolder* serverRoot = sides.serverRoot.get();
    const Bytes& top = sides.serverRootId;
    auto server = [&](const std::u16string& name) { return IdNamed(serverRoot, name); };
    auto local = [&](const std::u16string& name) { return IdNamed(localRoot, name); };
    const Bytes syncedMessage(24, 7);  // a server ID that only has to be there
    GenericWrapper* wrapper = sides.StoreWrapper();
    ASSERT_NE(wrapper, nullptr);
    auto removedOffline = [&](const Bytes& id) {
        return wrapper->HasOfflineRmEntry(static_cast<ULONG>(id.size()), id.data());
    };
    auto recordRemoved = [&](const std::u16string& name) {
        const Bytes id = server(name);
        ASSERT_EQ(wrapper->AddOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()), S_OK);
    };
    SyncEngine* engine = sides.job->Engine();
    auto queuedForHierarchy = [&](const std::u16string& name) {
        const Bytes id = local(name);
        return engine->hierarchyQueue.FindByLocalId(static_cast<ULONG>(id.size()), id.data()) != nullptr;
    };
    GenericSyncObject* paired = nullptr;
    GenericSyncObject* renamed = nullptr;
    Bytes roamerServer;
    Bytes srcServer;
    Bytes goneServer;

    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> verify;
    };
    const Row rows[] = {
        {"paired with an object: kept, nothing new",
         [&] {
             paired =
                 sides.Pair(LocalFolder(localRoot, u"HPaired", server(u"HPaired"), top), server(u"HPaired"));
         },
         [&] {
             EXPECT_EQ(sides.ByLocal(local(u"HPaired")), paired);
             EXPECT_FALSE(Listed(sides.job->newRemoteFolders, server(u"HPaired")));
         }},
        {"paired without an object: one made",
         [&] { LocalFolder(localRoot, u"HStamped", server(u"HStamped"), top); },
         [&] {
             ASSERT_NE(sides.ByLocal(local(u"HStamped")), nullptr);
             EXPECT_EQ(sides.ByLocal(local(u"HStamped")), sides.ByRemote(server(u"HStamped")));
         }},
        {"server ID without server parent: new on both sides",
         [&] { LocalFolder(localRoot, u"HHalf", server(u"HHalf"), {}); },
         [&] {
             EXPECT_TRUE(Listed(sides.job->newLocalFolders, local(u"HHalf")));
             EXPECT_EQ(sides.ByLocal(local(u"HHalf")), nullptr);
         }},
        {"local only: new local folder", [&] { LocalFolder(localRoot, u"HLocalOnly", {}, {}); },
         [&] { EXPECT_TRUE(Listed(sides.job->newLocalFolders, local(u"HLocalOnly"))); }},
        {"server only: new server folder", [] {},
         [&] {
             EXPECT_TRUE(Listed(sides.job->newRemoteFolders, server(u"HServerOnly")));
             EXPECT_FALSE(Listed(sides.job->newRemoteFolders, server(u"HPaired")));
         }},
        {"moved and renamed on the server: the local folder follows under the server's name",
         [&] {
             sides.Pair(LocalFolder(localRoot, u"HDest", server(u"HDest"), top), server(u"HDest"));
             sides.Pair(LocalFolder(localRoot, u"HWander", server(u"HWander"), top), server(u"HWander"));
             Ok(R"({"op": "move_folder", "user": "alice", "path": "HWander", "to": "HDest"})");
             Ok(R"({"op": "rename_folder", "user": "alice", "path": "HDest/HWander", "name": "HWandered"})");
         },
         [&] {
             EXPECT_TRUE(local(u"HWander").empty());
             Ref<IMAPIFolder> dest;
             ASSERT_EQ(OpenById(sides.local.get(), local(u"HDest"), 0, &dest), S_OK);
             EXPECT_FALSE(IdNamed(dest.get(), u"HWandered").empty());
             EXPECT_TRUE(queuedForHierarchy(u"HDest"));  // it gained a subfolder
         }},
        {"moved offline: the server folder follows (a new ID on this server), its old parent queued",
         [&] {
             srcServer = server(u"HSrc");
             Ref<IMAPIFolder> src;
             ASSERT_EQ(OpenById(sides.server, srcServer, 0, &src), S_OK);
             roamerServer = IdNamed(src.get(), u"HRoamer");
             ASSERT_FALSE(roamerServer.empty());
             sides.Pair(LocalFolder(localRoot, u"HSrc", srcServer, top), srcServer);
             LocalFolder(localRoot, u"HRoamer", roamerServer, srcServer);
         },
         [&] {
             const Bytes moved = server(u"HRoamer");
             ASSERT_FALSE(moved.empty());
             Ref<IMAPIFolder> src;
             ASSERT_EQ(OpenById(sides.server, srcServer, 0, &src), S_OK);
             EXPECT_TRUE(IdNamed(src.get(), u"HRoamer").empty());
             EXPECT_TRUE(queuedForHierarchy(u"HSrc"));
             ASSERT_NE(sides.ByLocal(local(u"HRoamer")), nullptr);
             EXPECT_EQ(sides.ByLocal(local(u"HRoamer")), sides.ByRemote(moved));
             Ref<IMAPIFolder> roamer;
             ASSERT_EQ(OpenById(sides.local.get(), local(u"HRoamer"), 0, &roamer), S_OK);
             EXPECT_EQ(BinaryOf(roamer.get(), PR_REMOTE_OBJECT_ENTRYID), moved);
             EXPECT_EQ(BinaryOf(roamer.get(), PR_REMOTE_PARENT_ENTRYID), top);
         }},
        {"renamed on the server: still paired, the name left to the properties step",
         [&] {
             renamed = sides.Pair(LocalFolder(localRoot, u"HRenamed", server(u"HRenamed"), top),
                                  server(u"HRenamed"));
             Ok(R"({"op": "rename_folder", "user": "alice", "path": "HRenamed", "name": "HRenamed2"})");
         },
         [&] {
             EXPECT_FALSE(local(u"HRenamed").empty());
             EXPECT_EQ(sides.ByLocal(local(u"HRenamed")), renamed);
         }},
        {"deleted offline, unchanged on the server: deleted there",
         [&] {
             goneServer = server(u"HGone");
             recordRemoved(u"HGone");
         },
         [&] {
             EXPECT_TRUE(server(u"HGone").empty());
             EXPECT_FALSE(removedOffline(goneServer));
             EXPECT_TRUE(Logged("offline removed folder deleted"));
         }},
        {"deleted offline, a message arrived on the server since: back locally, kept on the server",
         [&] {
             recordRemoved(u"HBusy");
             Deliver("HBusy", "arrived meanwhile");
         },
         [&] {
             const Bytes busy = server(u"HBusy");
             ASSERT_FALSE(busy.empty());
             EXPECT_FALSE(removedOffline(busy));
             EXPECT_TRUE(Listed(sides.job->newRemoteFolders, busy));
         }},
        {"deleted on the server, only synchronised content: deleted locally",
         [&] {
             const Bytes id = LocalFolder(localRoot, u"HVanished", server(u"HVanished"), top);
             LocalMessage(sides.local.get(), id, "synced", syncedMessage, 0);
             Ok(R"({"op": "delete_folder", "user": "alice", "path": "HVanished"})");
         },
         [&] { EXPECT_TRUE(local(u"HVanished").empty()); }},
        {"deleted on the server, a server folder of the same name: new local folder",
         [&] {
             LocalFolder(localRoot, u"HTwin", server(u"HTwinOld"), top);
             Ok(R"({"op": "delete_folder", "user": "alice", "path": "HTwinOld"})");
         },
         [&] { EXPECT_TRUE(Listed(sides.job->newLocalFolders, local(u"HTwin"))); }},
        {"deleted on the server, holding a message made offline: kept, to go up again",
         [&] {
             const Bytes id = LocalFolder(localRoot, u"HDrafty", server(u"HDrafty"), top);
             LocalMessage(sides.local.get(), id, "written offline", {}, 0);
             Ok(R"({"op": "delete_folder", "user": "alice", "path": "HDrafty"})");
         },
         [&] {
             const Bytes id = local(u"HDrafty");
             ASSERT_FALSE(id.empty());
             EXPECT_TRUE(Listed(sides.job->newLocalFolders, id));
             Ref<IMAPIFolder> drafty;
             ASSERT_EQ(OpenById(sides.local.get(), id, 0, &drafty), S_OK);
             EXPECT_TRUE(BinaryOf(drafty.get(), PR_REMOTE_OBJECT_ENTRYID).empty());
             EXPECT_TRUE(BinaryOf(drafty.get(), PR_REMOTE_PARENT_ENTRYID).empty());
             EXPECT_EQ(MessageCount(drafty.get()), 1u);
         }},
        {"deleted on the server, an unpaired subfolder: kept",
         [&] {
             const Bytes id = LocalFolder(localRoot, u"HNest", server(u"HNest"), top);
             Ref<IMAPIFolder> nest;
             ASSERT_EQ(OpenById(sides.local.get(), id, MAPI_MODIFY, &nest), S_OK);
             LocalFolder(nest.get(), u"Fresh", {}, {});
             Ok(R"({"op": "delete_folder", "user": "alice", "path": "HNest"})");
         },
         [&] { EXPECT_TRUE(Listed(sides.job->newLocalFolders, local(u"HNest"))); }},
        {"deleted on the server, a message changed offline: kept",
         [&] {
             const Bytes id = LocalFolder(localRoot, u"HEdited", server(u"HEdited"), top);
             LocalMessage(sides.local.get(), id, "flagged offline", syncedMessage,
                          GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
             Ok(R"({"op": "delete_folder", "user": "alice", "path": "HEdited"})");
         },
         [&] { EXPECT_TRUE(Listed(sides.job->newLocalFolders, local(u"HEdited"))); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(row.arrange());
    }
    // The folder objects the pass makes have not scanned their content yet and hold remote
    // deletes back: the deletions made offline go at the next pass, after their scans.
    sides.ClearQueues();
    sides.AllScanned();
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    sides.AllScanned();
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.verify();
    }

    // The kept folder goes up again with the message written offline.
    const Bytes drafty = local(u"HDrafty");
    sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(drafty.size()), drafty.data());
    Ref<IMAPIFolder> restamped;
    ASSERT_EQ(OpenById(sides.local.get(), drafty, 0, &restamped), S_OK);
    const Bytes made = BinaryOf(restamped.get(), PR_REMOTE_OBJECT_ENTRYID);
    ASSERT_FALSE(made.empty());
    auto* object = dynamic_cast<FolderSyncObject*>(sides.ByLocal(drafty));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->Init(sides.job.get()), 0);
    for (int i = 0; i < 10 && !object->StartContentSync(sides.job.get()); ++i) {
    }
    ASSERT_EQ(object->localNewMsg.Count(), 1);
    EXPECT_TRUE(object->UploadNewMsg(sides.job.get()));
    Ref<IMAPIFolder> uploaded;
    ASSERT_EQ(OpenById(sides.server, made, 0, &uploaded), S_OK);
    EXPECT_EQ(MessageCount(uploaded.get()), 1u);
}

// A server folder that will not open proves it gone only when the server says so: a lost
// connection or a refusal skips the child (the first told to the profile), a folder the server no
// longer knows goes.
TEST_F(FolderSyncHierarchyMailboxTest, OnlyAGoneServerFolderDeletesTheLocalOne) {
    auto plan = std::make_shared<testing::FaultPlan>();
    for (const char* path : {"HHolder", "HLost", "HBusyServer", "HRefused", "HReallyGone"}) {
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("refused", &sides, true, plan));
    sides.parts->openFromList = false;  // so that the planned failure meets the child's open
    struct Case {
        const char* name;
        HRESULT fault;  // S_OK: the server answers for itself (the folder is gone)
        bool kept;
        const char* line;
    };
    const Case cases[] = {
        {"HLost", MAPI_E_NETWORK_ERROR, true,
         "skip local child - unable to open remote child folder: system or connection"},
        {"HBusyServer", MAPI_E_CALL_FAILED, true,
         "skip local child - unable to open remote child folder: system or connection"},
        {"HRefused", MAPI_E_NO_ACCESS, true,
         "skip local child - unable to open remote child folder: 80070005"},
        {"HReallyGone", S_OK, false, "local folder deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name(c.name, c.name + std::char_traits<char>::length(c.name));
        const Bytes serverId = IdNamed(sides.serverRoot.get(), name);
        ASSERT_FALSE(serverId.empty());
        const Bytes localId = LocalFolder(sides.localRoot.get(), name, serverId, sides.serverRootId);
        // A faulted folder still exists (elsewhere); the last one is gone from the server's tree.
        if (c.fault != S_OK) {
            ASSERT_NO_FATAL_FAILURE(Ok(R"({"op": "move_folder", "user": "alice", "path": ")" +
                                       std::string(c.name) + R"(", "to": "HHolder"})"));
        } else {
            ASSERT_NO_FATAL_FAILURE(
                Ok(R"({"op": "delete_folder", "user": "alice", "path": ")" + std::string(c.name) + "\"}"));
        }
        ASSERT_EQ(sides.parts->list.Build(sides.remote), S_OK);
        if (c.fault != S_OK) {
            const int before = plan->Calls("IMsgStore::OpenEntry");
            plan->FailCall("IMsgStore::OpenEntry", before + 1, c.fault);  // the child's open
        }
        sides.context->SetFirstErrorDate(0);
        sides.AllScanned();
        const std::size_t from = capture_.Lines().size();
        ASSERT_EQ(sides.Pass(sides.root, false), kSyncFinished);
        EXPECT_EQ(!IdNamed(sides.localRoot.get(), name).empty(), c.kept);
        EXPECT_FALSE(Listed(sides.job->newLocalFolders, localId));
        EXPECT_TRUE(Logged(c.line, from));
        EXPECT_EQ(sides.context->FirstErrorDate() != 0,
                  IsSystemOrConnectionError(c.fault) && c.fault != S_OK);
        if (c.kept) {
            ASSERT_EQ(
                sides.localRoot->DeleteFolder(static_cast<ULONG>(localId.size()),
                                              reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())),
                                              0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
                S_OK);
        }
    }
}

// A folder moved offline whose server move is cut by a lost connection (the server stopped
// mid-pass): the folder stays where the user put it, the failure is told to the profile, and the
// next pass moves the server folder (before, the offline move was undone on both sides).
TEST_F(FolderSyncHierarchyMailboxTest, AnOfflineMoveCutByTheConnectionStaysAndGoesUpNextPass) {
    auto plan = std::make_shared<testing::FaultPlan>();
    ASSERT_NO_FATAL_FAILURE(ServerFolder("MSrc"));
    ASSERT_NO_FATAL_FAILURE(ServerFolder("MSrc/MCut"));
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("movecut", &sides, true, plan));
    IMAPIFolder* localRoot = sides.localRoot.get();
    const Bytes srcServer = IdNamed(sides.serverRoot.get(), u"MSrc");
    ASSERT_FALSE(srcServer.empty());
    auto inSrc = [&] {
        Ref<IMAPIFolder> src;
        EXPECT_EQ(OpenById(sides.server, srcServer, 0, &src), S_OK);
        return src.get() != nullptr && !IdNamed(src.get(), u"MCut").empty();
    };
    Bytes serverId;
    {
        Ref<IMAPIFolder> src;
        ASSERT_EQ(OpenById(sides.server, srcServer, 0, &src), S_OK);
        serverId = IdNamed(src.get(), u"MCut");
    }
    ASSERT_FALSE(serverId.empty());
    // Moved offline from MSrc to the top: the local folder still names its server parent.
    const Bytes localId = LocalFolder(localRoot, u"MCut", serverId, srcServer);
    plan->FailCall("IMAPIFolder::CopyFolder", plan->Calls("IMAPIFolder::CopyFolder") + 1,
                   MAPI_E_NETWORK_ERROR);
    sides.context->SetFirstErrorDate(0);
    sides.AllScanned();
    const std::size_t from = capture_.Lines().size();
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    EXPECT_TRUE(Logged("skip local child - unable to move remote folder: system or connection", from));
    EXPECT_NE(sides.context->FirstErrorDate(), 0);
    EXPECT_TRUE(inSrc());
    EXPECT_EQ(IdNamed(localRoot, u"MCut"), localId);
    Ref<IMAPIFolder> local;
    ASSERT_EQ(OpenById(sides.local.get(), localId, 0, &local), S_OK);
    EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_PARENT_ENTRYID), srcServer);
    // The next pass moves the server folder.
    sides.AllScanned();
    sides.job->ClearRemoteFolderCache();
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    EXPECT_FALSE(inSrc());
    EXPECT_FALSE(IdNamed(sides.serverRoot.get(), u"MCut").empty());
    EXPECT_EQ(IdNamed(localRoot, u"MCut"), localId);
}

// A folder deleted offline while its sync object lives: the object is marked; with remote deletes
// held back the folder stays on the server and in the record; once they are allowed, a server copy
// whose key did not move since the last sync goes, one whose key moved comes back (the object
// reset, the folder new on the server's side).
TEST_F(FolderSyncHierarchyMailboxTest, AFolderDeletedOfflineGoesOnlyWhenTheServerCopyIsAsLastSynchronised) {
    for (const char* path : {"HQuiet", "HFlagged"}) {
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
    }
    const std::string quietUid = Deliver("HQuiet", "seen before");
    const std::string flaggedUid = Deliver("HFlagged", "seen before");
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("keys", &sides, true));
    GenericWrapper* wrapper = sides.StoreWrapper();
    ASSERT_NE(wrapper, nullptr);
    struct Folder {
        std::u16string name;
        Bytes serverId;
        FolderSyncObject* object = nullptr;
    };
    Folder folders[] = {{u"HQuiet", {}, nullptr}, {u"HFlagged", {}, nullptr}};
    for (Folder& f : folders) {
        f.serverId = IdNamed(sides.serverRoot.get(), f.name);
        ASSERT_FALSE(f.serverId.empty());
        const Bytes localId = LocalFolder(sides.localRoot.get(), f.name, f.serverId, sides.serverRootId);
        f.object = sides.Pair(localId, f.serverId);
        // As last synchronised: the server's key, its message mapped.
        Ref<IMAPIFolder> server;
        ASSERT_EQ(OpenById(sides.server, f.serverId, 0, &server), S_OK);
        LPSPropValue key = nullptr;
        ASSERT_EQ(HrGetOneProp(server.get(), PR_FOLDER_SYNC_KEY, &key), S_OK);
        f.object->syncKey = static_cast<std::uint64_t>(key->Value.li.QuadPart);
        MAPIFreeBuffer(key);
        IMAPITable* table = nullptr;
        ASSERT_EQ(server->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        const Bytes localMessage(24, 9);
        ASSERT_EQ(f.object->AddContentMapping(nullptr, static_cast<ULONG>(localMessage.size()),
                                              localMessage.data(), rows->aRow[0].lpProps[0].Value.bin.cb,
                                              rows->aRow[0].lpProps[0].Value.bin.lpb, true),
                  S_OK);
        FreeProws(rows);
        table->Release();
        // The client deletes the folder: the record first, then the folder.
        ASSERT_EQ(wrapper->AddOfflineRmEntry(static_cast<ULONG>(f.serverId.size()), f.serverId.data()), S_OK);
        ASSERT_EQ(
            sides.localRoot->DeleteFolder(static_cast<ULONG>(localId.size()),
                                          reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())), 0,
                                          nullptr, DEL_FOLDERS | DEL_MESSAGES),
            S_OK);
    }
    Ok(R"({"op": "flag", "user": "alice", "folder": "HFlagged", "uid": )" + flaggedUid +
       R"(, "add": ["\\Flagged"]})");

    // Held back: nothing happens but the mark.
    sides.AllScanned();
    sides.root->remoteDelDisabled = true;
    sides.job->Engine()->pendingCopyCheckTime = CurrentTimeMillis() / 1000;
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    for (Folder& f : folders) {
        SCOPED_TRACE(std::string(f.name.begin(), f.name.end()));
        EXPECT_TRUE(f.object->isLocalRemoved);
        EXPECT_FALSE(IdNamed(sides.serverRoot.get(), f.name).empty());
        EXPECT_TRUE(wrapper->HasOfflineRmEntry(static_cast<ULONG>(f.serverId.size()), f.serverId.data()));
    }
    EXPECT_TRUE(Logged("skip offline removed folder - remote del disabled"));

    sides.root->remoteDelDisabled = false;
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    EXPECT_TRUE(IdNamed(sides.serverRoot.get(), u"HQuiet").empty());
    EXPECT_FALSE(wrapper->HasOfflineRmEntry(static_cast<ULONG>(folders[0].serverId.size()),
                                            folders[0].serverId.data()));
    EXPECT_FALSE(IdNamed(sides.serverRoot.get(), u"HFlagged").empty());
    EXPECT_FALSE(wrapper->HasOfflineRmEntry(static_cast<ULONG>(folders[1].serverId.size()),
                                            folders[1].serverId.data()));
    EXPECT_TRUE(Listed(sides.job->newRemoteFolders, folders[1].serverId));
    EXPECT_EQ(sides.ByRemote(folders[1].serverId), nullptr);  // reset
    EXPECT_TRUE(Logged("remote folder changed since its last sync (key moved)"));
}

// A folder deleted offline by an earlier process: no sync object, its messages gone from the local
// store, so only the key kept with the record tells the server's old content from new. The key
// the server still shows: deleted there. A message delivered since (deleted against added): back
// locally, kept on the server. A record kept without a key (written before keys were): back.
TEST_F(FolderSyncHierarchyMailboxTest, AFolderDeletedByAnEarlierProcessGoesWhenTheServerShowsItsKeptKey) {
    struct Folder {
        std::u16string name;
        bool withKey;
        bool gone;
        Bytes serverId;
    };
    Folder folders[] = {
        {u"HKeptQuiet", true, true, {}}, {u"HKeptAdded", true, false, {}}, {u"HKeyless", false, false, {}}};
    for (const Folder& f : folders) {
        const std::string path(f.name.begin(), f.name.end());
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
        Deliver(path, "seen before");
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("kept", &sides, true));
    GenericWrapper* wrapper = sides.StoreWrapper();
    ASSERT_NE(wrapper, nullptr);
    for (Folder& f : folders) {
        f.serverId = IdNamed(sides.serverRoot.get(), f.name);
        ASSERT_FALSE(f.serverId.empty());
        const auto size = static_cast<ULONG>(f.serverId.size());
        ASSERT_EQ(wrapper->AddOfflineRmEntry(size, f.serverId.data()), S_OK);
        if (f.withKey) {
            Ref<IMAPIFolder> server;
            ASSERT_EQ(OpenById(sides.server, f.serverId, 0, &server), S_OK);
            LPSPropValue key = nullptr;
            ASSERT_EQ(HrGetOneProp(server.get(), PR_FOLDER_SYNC_KEY, &key), S_OK);
            ASSERT_EQ(wrapper->SetOfflineRmEntryKey(size, f.serverId.data(),
                                                    static_cast<std::uint64_t>(key->Value.li.QuadPart)),
                      S_OK);
            MAPIFreeBuffer(key);
        }
    }
    Deliver("HKeptAdded", "arrived since");

    sides.AllScanned();
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    for (const Folder& f : folders) {
        SCOPED_TRACE(std::string(f.name.begin(), f.name.end()));
        const auto size = static_cast<ULONG>(f.serverId.size());
        EXPECT_EQ(IdNamed(sides.serverRoot.get(), f.name).empty(), f.gone);
        EXPECT_FALSE(wrapper->HasOfflineRmEntry(size, f.serverId.data()));
        EXPECT_EQ(wrapper->OfflineRmEntryKey(size, f.serverId.data()), std::nullopt);
        EXPECT_EQ(Listed(sides.job->newRemoteFolders, f.serverId), !f.gone);
    }
    EXPECT_TRUE(Logged("remote folder unchanged since its removal (key kept)"));
}

// A folder deleted offline held back behind another folder that may still hold a copy, and that
// folder then leaving the job (its object destroyed, as when its server folder is gone): the next
// run lets the held-back parent go, and its next hierarchy step deletes the server folder within
// the same round. Before, the parent was queued for its messages alone, the round completed and
// the record waited for the next change of the tree.
TEST_F(FolderSyncHierarchyMailboxTest, AFolderDeletedOfflineGoesInTheRoundItsLockHolderLeaves) {
    for (const char* path : {"HHeldBack", "HLockHolder"}) {
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("lockleaves", &sides, true));
    GenericWrapper* wrapper = sides.StoreWrapper();
    ASSERT_NE(wrapper, nullptr);
    const Bytes held = IdNamed(sides.serverRoot.get(), u"HHeldBack");
    const Bytes holderServer = IdNamed(sides.serverRoot.get(), u"HLockHolder");
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(holderServer.empty());
    // Deleted by the user: its record, with the key the server still shows.
    const auto size = static_cast<ULONG>(held.size());
    ASSERT_EQ(wrapper->AddOfflineRmEntry(size, held.data()), S_OK);
    {
        Ref<IMAPIFolder> server;
        ASSERT_EQ(OpenById(sides.server, held, 0, &server), S_OK);
        LPSPropValue key = nullptr;
        ASSERT_EQ(HrGetOneProp(server.get(), PR_FOLDER_SYNC_KEY, &key), S_OK);
        ASSERT_EQ(wrapper->SetOfflineRmEntryKey(size, held.data(),
                                                static_cast<std::uint64_t>(key->Value.li.QuadPart)),
                  S_OK);
        MAPIFreeBuffer(key);
    }
    const Bytes holderLocal =
        LocalFolder(sides.localRoot.get(), u"HLockHolder", holderServer, sides.serverRootId);
    FolderSyncObject* holder = sides.Pair(holderLocal, holderServer);
    sides.AllScanned();
    holder->syncType = kFolderSyncNotScanned;  // its content never looked at: it may hold a copy
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    ASSERT_TRUE(sides.root->remoteDelDisabled);
    ASSERT_TRUE(wrapper->HasOfflineRmEntry(size, held.data()));

    // The holder leaves the job as when its server folder is gone: its local folder deleted, its
    // object destroyed.
    ASSERT_NO_FATAL_FAILURE(Ok(R"({"op": "delete_folder", "user": "alice", "path": "HLockHolder"})"));
    ASSERT_EQ(
        sides.localRoot->DeleteFolder(static_cast<ULONG>(holderLocal.size()),
                                      reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(holderLocal.data())), 0,
                                      nullptr, DEL_FOLDERS | DEL_MESSAGES),
        S_OK);
    delete holder;
    sides.ClearQueues();
    // The job's runs until the record goes or the round ends.
    const std::size_t from = capture_.Lines().size();
    const auto roundEnded = [&] { return Logged("SyncJobExecute: sync round completed", from); };
    for (int run = 0; run < 500 && wrapper->HasOfflineRmEntry(size, held.data()) && !roundEnded(); ++run) {
        sides.job->Run();
    }
    EXPECT_FALSE(roundEnded());
    EXPECT_FALSE(wrapper->HasOfflineRmEntry(size, held.data()));
    EXPECT_TRUE(IdNamed(sides.serverRoot.get(), u"HHeldBack").empty());
}

// In the first states of a round only the Outbox and, below the receive folder's parent, the
// Calendar and the Tasks folder are looked at; any other folder sees no children at all.
TEST_F(FolderSyncHierarchyMailboxTest, TheInitialStatesSeeOnlyTheOutboxCalendarAndTasks) {
    for (const char* path : {"Calendar", "Tasks", "HInitialOther"}) {
        ASSERT_NO_FATAL_FAILURE(ServerFolder(path));
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("initial", &sides, false));
    ASSERT_EQ(sides.job->State(), kSyncEngineInitial);
    IMAPIFolder* localRoot = sides.localRoot.get();
    const Bytes calendar = LocalFolder(localRoot, u"Calendar", {}, {});
    const Bytes tasks = LocalFolder(localRoot, u"Tasks", {}, {});
    const Bytes other = LocalFolder(localRoot, u"HLocalOther", {}, {});
    ULONG receiveSize = 0;
    LPENTRYID receive = nullptr;
    ASSERT_EQ(sides.local->GetReceiveFolder(nullptr, 0, &receiveSize, &receive, nullptr), S_OK);
    const Bytes inbox(reinterpret_cast<BYTE*>(receive), reinterpret_cast<BYTE*>(receive) + receiveSize);
    MAPIFreeBuffer(receive);
    {
        Ref<IMAPIFolder> folder;
        ASSERT_EQ(OpenById(sides.local.get(), inbox, MAPI_MODIFY, &folder), S_OK);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_IPM_APPOINTMENT_ENTRYID;
        values[0].Value.bin = {static_cast<ULONG>(calendar.size()), const_cast<BYTE*>(calendar.data())};
        values[1].ulPropTag = PR_IPM_TASK_ENTRYID;
        values[1].Value.bin = {static_cast<ULONG>(tasks.size()), const_cast<BYTE*>(tasks.data())};
        ASSERT_EQ(folder->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(folder->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    const Bytes localOutbox = BinaryOf(sides.local.get(), PR_IPM_OUTBOX_ENTRYID);
    ASSERT_EQ(sides.Pass(sides.root), kSyncFinished);
    EntryIdList& newLocal = sides.job->newLocalFolders;
    EntryIdList& newRemote = sides.job->newRemoteFolders;
    EXPECT_TRUE(Listed(newLocal, calendar));
    EXPECT_TRUE(Listed(newLocal, tasks));
    EXPECT_TRUE(Listed(newLocal, localOutbox));
    EXPECT_FALSE(Listed(newLocal, other));
    EXPECT_TRUE(Listed(newRemote, IdNamed(sides.serverRoot.get(), u"Calendar")));
    EXPECT_TRUE(Listed(newRemote, IdNamed(sides.serverRoot.get(), u"Tasks")));
    EXPECT_FALSE(Listed(newRemote, IdNamed(sides.serverRoot.get(), u"HInitialOther")));
    EXPECT_FALSE(Listed(newRemote, IdNamed(sides.serverRoot.get(), u"INBOX")));

    // The Inbox pair is neither parent: it sees nothing of its own subfolders.
    const Bytes serverInbox = IdNamed(sides.serverRoot.get(), u"INBOX");
    FolderSyncObject* inboxObject = sides.Pair(inbox, serverInbox);
    Ref<IMAPIFolder> localInbox;
    ASSERT_EQ(OpenById(sides.local.get(), inbox, MAPI_MODIFY, &localInbox), S_OK);
    const Bytes below = LocalFolder(localInbox.get(), u"HBelowInbox", {}, {});
    newLocal.Clear();
    newRemote.Clear();
    ASSERT_EQ(sides.Pass(inboxObject), kSyncFinished);
    EXPECT_EQ(newLocal.Count(), 0);
    EXPECT_EQ(newRemote.Count(), 0);
}

// Once the job's server folder list is dropped (a hierarchy notice from the server's watcher does
// that in a running profile), the root pair lists the server's IPM subtree itself, and the server
// lists the store's hidden tree there too, the subtree below it. None of that is a new server
// folder: taken as one, the hidden tree would be copied below the subtree and the copy of the
// subtree would take the root's server folder, so the root's deletions made offline never went up.
// A real new server folder is still found.
TEST_F(FolderSyncHierarchyMailboxTest, TheRootListedFromTheServerLeavesOutTheStoresHiddenTree) {
    ASSERT_NO_FATAL_FAILURE(ServerFolder("HAfterNotice"));
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("hidden", &sides, true));
    const Bytes hidden = IdNamed(sides.serverRoot.get(), u"MAPI_STORE");
    ASSERT_FALSE(hidden.empty()) << "the server store lists its hidden tree below the subtree";
    Ref<IMAPIFolder> hiddenFolder;
    ASSERT_EQ(OpenById(sides.server, hidden, 0, &hiddenFolder), S_OK);
    const Bytes mapiRoot = IdNamed(hiddenFolder.get(), u"MAPI_ROOT");
    ASSERT_FALSE(mapiRoot.empty());
    sides.parts->list.Clear();
    sides.AllScanned();
    ASSERT_EQ(sides.Pass(sides.root, false), kSyncFinished);
    EntryIdList& newRemote = sides.job->newRemoteFolders;
    EXPECT_FALSE(Listed(newRemote, hidden));
    EXPECT_FALSE(Listed(newRemote, mapiRoot));
    EXPECT_FALSE(Listed(newRemote, sides.serverRootId));
    EXPECT_TRUE(Listed(newRemote, IdNamed(sides.serverRoot.get(), u"HAfterNotice")));
    EXPECT_TRUE(Logged("above the IPM subtree left out"));
}

}  // namespace
}  // namespace sorvan
