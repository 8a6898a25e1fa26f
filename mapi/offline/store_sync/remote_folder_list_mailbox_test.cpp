#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/mailbox_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/store_sync/remote_folder_list.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/testing/fault_checker.h"
#include "mapi/offline/testing/folder_children.h"
#include "mapi/offline/testing/folder_list_parts.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/offline/testing/server_restart.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

using ListParts = testing::FolderListParts;

Bytes BinaryOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    Bytes out;
    if (HrGetOneProp(object, tag, &value) == S_OK && PROP_TYPE(value->ulPropTag) == PT_BINARY) {
        out.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return out;
}

// The property as a number; -1 when absent.
long long LongOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    long long out = -1;
    if (HrGetOneProp(object, tag, &value) == S_OK) {
        out = PROP_TYPE(tag) == PT_BOOLEAN ? value->Value.b : value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return out;
}

std::u16string TextOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::u16string out;
    if (HrGetOneProp(object, tag, &value) == S_OK &&
        (PROP_TYPE(value->ulPropTag) == PT_UNICODE || PROP_TYPE(value->ulPropTag) == PT_STRING8)) {
        (void)StringValueToWide(*value, &out);  // the server store answers 8-bit text
    }
    MAPIFreeBuffer(value);
    return out;
}

using Child = testing::ChildFolder;
std::vector<Child> ChildrenOf(IMAPIFolder* folder) {
    return testing::ChildFoldersOf(folder);
}

std::size_t NamedCount(IMAPIFolder* folder, const std::u16string& name) {
    const std::vector<Child> children = ChildrenOf(folder);
    return static_cast<std::size_t>(
        std::count_if(children.begin(), children.end(), [&](const Child& c) { return c.name == name; }));
}

Bytes IdNamed(IMAPIFolder* folder, const std::u16string& name) {
    return testing::ChildIdNamed(folder, name);
}

HRESULT OpenById(IMsgStore* store, const Bytes& id, ULONG flags, IMAPIFolder** folder) {
    return testing::OpenFolderById(store, id, flags, folder);
}

std::vector<Bytes> Items(const EntryIdList* list) {
    std::vector<Bytes> out;
    for (std::int32_t i = 0; list != nullptr && i < list->Count(); ++i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (list->GetAt(i, &size, &id) == S_OK) {
            out.emplace_back(id, id + size);
        }
    }
    return out;
}

// One profile's logon, its server store, a local store file with its IPM subtree and Inbox paired
// with the server's, and a job whose factory forwards to the list.
struct Sides {
    testing::LogonOutputs logon;
    CMsgStore* server = nullptr;
    ProfileContext* context = nullptr;
    Ref<IMsgStore> local;
    Ref<IMAPIFolder> localRoot;
    Ref<IMAPIFolder> serverRoot;
    Bytes localRootId;
    Bytes serverRootId;
    std::unique_ptr<ListParts> parts;
    std::unique_ptr<StoreSynchroniser> synchroniser;
    std::unique_ptr<MsgStoreSyncJob> job;
    ~Sides() {
        job.reset();
        synchroniser.reset();
        if (context != nullptr) {
            context->AttachStore(ProfileContext::kOfflineStore, nullptr);
        }
        serverRoot.Reset();
        if (server != nullptr) {
            server->Release();
        }
        logon.Release();
    }
    // Pairs a local folder with a server folder the way a sync pass would have.
    void Pair(const Bytes& localId, const Bytes& serverId, bool root) {
        auto* object =
            new FolderSyncObject(static_cast<ULONG>(localId.size()), localId.data(),
                                 static_cast<ULONG>(serverId.size()), serverId.data(), root, false);
        ASSERT_EQ(object->Init(job.get()), 0);
        job->SyncJobAddNewObject(object);
        ASSERT_EQ(context->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
                                        static_cast<ULONG>(serverId.size()), serverId.data(), true),
                  S_OK);
    }
    GenericSyncObject* ByLocal(const Bytes& id) const {
        return job->Engine()->pool.FindByLocalId(static_cast<ULONG>(id.size()), id.data());
    }
    GenericSyncObject* ByRemote(const Bytes& id) const {
        return job->Engine()->pool.FindByRemoteId(static_cast<ULONG>(id.size()), id.data());
    }
};

class RemoteFolderListMailboxTest : public testing::MailboxStoreLogonSuite<RemoteFolderListMailboxTest> {
protected:
    // On a server whose directory a stop keeps, so that a test can restart it under a pairing.
    static void SetUpTestSuite() { SetUpRestartableSuite(); }

    void OpenSides(const std::string& profile, Sides* sides,
                   ULONG bulkOpenLimit = RemoteFolderList::kBulkOpenLimit) {
        Logon(sides->logon, profile);
        ASSERT_EQ(sides->logon.hr, S_OK);
        sides->context = ProfileContext::FindOrCreate(this, profile);
        sides->server = static_cast<CMsgStore*>(sides->context->GetRemoteBackEnd(false));
        ASSERT_NE(sides->server, nullptr);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(storePath_, {}, &sides->local), S_OK);
        sides->context->AttachStore(ProfileContext::kOfflineStore, sides->local.get());
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(sides->local.get(), &sides->localRoot), S_OK);
        sides->localRootId = EntryIdOf(sides->localRoot.get());
        sides->serverRootId = BinaryOf(sides->server, PR_IPM_SUBTREE_ENTRYID);
        ASSERT_EQ(OpenById(sides->server, sides->serverRootId, MAPI_MODIFY, &sides->serverRoot), S_OK);
        sides->parts = std::make_unique<ListParts>(bulkOpenLimit);
        sides->synchroniser = std::make_unique<StoreSynchroniser>(*sides->context, *sides->parts);
        sides->job = std::make_unique<MsgStoreSyncJob>(sides->synchroniser.get(), sides->parts.get(), nullptr,
                                                       sides->local.get(), sides->server);
        ASSERT_EQ(sides->job->SyncJobInit(), 0);
        ASSERT_NO_FATAL_FAILURE(sides->Pair(sides->localRootId, sides->serverRootId, true));
        // The Inbox pair, which a search folder's scope names.
        Bytes localInbox = IdNamed(sides->localRoot.get(), u"Inbox");
        if (localInbox.empty()) {
            Ref<IMAPIFolder> made;
            ASSERT_EQ(sides->localRoot->CreateFolder(
                          FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")), nullptr,
                          nullptr, MAPI_UNICODE, &made),
                      S_OK);
            localInbox = EntryIdOf(made.get());
        }
        const Bytes serverInbox = IdNamed(sides->serverRoot.get(), u"INBOX");
        ASSERT_FALSE(serverInbox.empty());
        ASSERT_NO_FATAL_FAILURE(sides->Pair(localInbox, serverInbox, false));
    }

    std::string Control(const std::string& request) { return peer_->Control(request); }
    void ServerFolder(const std::string& path, const std::string& extra = "") {
        ASSERT_NE(Control(R"({"op": "create_folder", "user": "alice", "path": ")" + path + "\"" + extra + "}")
                      .find("\"ok\": true"),
                  std::string::npos)
            << path;
    }
    // A folder of the local root (made when missing).
    static Bytes LocalFolder(Sides& sides, IMAPIFolder* parent, const std::u16string& name, ULONG type) {
        Ref<IMAPIFolder> made;
        if (parent->CreateFolder(type, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name.c_str())), nullptr,
                                 nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &made) != S_OK) {
            return {};
        }
        return EntryIdOf(made.get());
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    bool Logged(const std::string& part) const {
        for (const testing::CapturedLine& line : capture_.Lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The fault suite's checker over the folder lines: each server path once on each side, paired.
    void CheckFolders(const std::vector<std::string>& paths, const std::string& point) {
        std::vector<testing::LedgerEntry> entries;
        for (const std::string& path : paths) {
            testing::LedgerEntry entry;
            entry.folder = path;
            entry.folderTree = true;
            entries.push_back(entry);
        }
        const std::string ledger = dir_ / "ledger.jsonl";
        testing::WriteLedger(ledger, entries);
        testing::FaultCheck check;
        check.serverDirectory = peer_->Directory();
        check.localStore = storePath_;
        check.ledger = ledger;
        check.point = point;
        (void)testing::ExpectLedgerHolds(SORVAN_PYTHON3, SORVAN_SYNC_CHECKER, check);
    }

    // A fault struck under one command while `attempt` (a pairing) runs.
    using Strike = std::function<void(const std::string& command, const std::function<void()>& attempt)>;

    // Pairings of new folders in both directions (a new local folder created on the server, a new
    // server folder created locally), each command a clean pairing sends struck in turn by each of
    // `strikes`: the attempt may fail, the next one (the restarted pass) pairs the folder, and each
    // folder is then once on each side, paired and stamped, which the fault suite's checker
    // confirms at the end.
    void PairUnderEachCommand(const std::string& profile, const std::vector<Strike>& strikes) {
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides(profile, &sides));
        int serial = 0;
        // The new folder's ID on its side (a local one made).
        auto newFolder = [&](bool local, const std::u16string& name, Bytes* id) {
            if (local) {
                *id = LocalFolder(sides, sides.localRoot.get(), name, FOLDER_GENERIC);
            } else {
                Ref<IMAPIFolder> serverRoot;
                ASSERT_EQ(OpenById(sides.server, sides.serverRootId, 0, &serverRoot), S_OK);
                *id = IdNamed(serverRoot.get(), name);
            }
            ASSERT_FALSE(id->empty());
        };
        // One pairing of the new folder.
        auto pair = [&](bool local, const Bytes& id) {
            local ? sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(id.size()), id.data())
                  : sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(id.size()), id.data());
        };
        std::vector<std::string> ledger;
        auto serverName = [&](bool local) {
            const std::string text = (local ? "Up-" : "Down-") + std::to_string(++serial);
            ledger.push_back(text);
            if (!local) {
                ServerFolder(text);
            }
            return std::u16string(text.begin(), text.end());
        };
        auto expectPaired = [&](const std::u16string& name) {
            // The server's tree as a fresh open of the root shows it: a reply lost under a creation
            // leaves the table of an object opened before without the new folder.
            Ref<IMAPIFolder> serverRoot;
            ASSERT_EQ(OpenById(sides.server, sides.serverRootId, 0, &serverRoot), S_OK);
            ASSERT_EQ(NamedCount(serverRoot.get(), name), 1u);
            ASSERT_EQ(NamedCount(sides.localRoot.get(), name), 1u);
            const Bytes localId = IdNamed(sides.localRoot.get(), name);
            const Bytes serverId = IdNamed(serverRoot.get(), name);
            Ref<IMAPIFolder> local;
            ASSERT_EQ(OpenById(sides.local.get(), localId, 0, &local), S_OK);
            EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), serverId);
            ASSERT_NE(sides.ByLocal(localId), nullptr);
            EXPECT_EQ(sides.ByLocal(localId), sides.ByRemote(serverId));
        };
        for (const bool local : {true, false}) {
            SCOPED_TRACE(local ? "local to server" : "server to local");
            // A clean pairing names the commands to strike.
            std::u16string name = serverName(local);
            Bytes id;
            ASSERT_NO_FATAL_FAILURE(newFolder(local, name, &id));
            const std::size_t cleanFrom = CommandLog().size();
            pair(local, id);
            const std::vector<std::string> commands = CommandNamesSince(cleanFrom);
            ASSERT_NO_FATAL_FAILURE(expectPaired(name));
            ASSERT_FALSE(commands.empty());
            for (const std::string& command : commands) {
                SCOPED_TRACE("struck under " + command);
                for (const Strike& strike : strikes) {
                    name = serverName(local);
                    ASSERT_NO_FATAL_FAILURE(newFolder(local, name, &id));
                    ASSERT_NO_FATAL_FAILURE(strike(command, [&] { pair(local, id); }));
                    pair(local, id);  // the restarted pass
                    ASSERT_NO_FATAL_FAILURE(expectPaired(name));
                }
            }
        }
        CheckFolders(ledger, profile);
    }

    testing::ScopedLogCapture capture_;
    MemoryFolder dir_;
    std::string storePath_ = dir_ / "offline.store";
};

TEST(AlternativeFolderNamesTest, NumbersFollowTheFirstUnderscore) {
    struct Case {
        std::u16string name;
        std::u16string first;
        std::u16string last;
    };
    const Case cases[] = {
        {u"Plain", u"Plain_1", u"Plain_20"},
        {u"Week_7", u"Week_7", u"Week_26"},
        {u"Week_99", u"Week_99", u"Week_118"},
        {u"Week_100", u"Week_100_1", u"Week_100_20"},
        {u"Week_0", u"Week_0_1", u"Week_0_20"},
        {u"a_b_3", u"a_b_3_1", u"a_b_3_20"},
        {u"x_07", u"x_7", u"x_26"},
        {u"_5", u"_5", u"_24"},
        {u"Trail_", u"Trail__1", u"Trail__20"},
        {u"neg_-1", u"neg_-1_1", u"neg_-1_20"},
        {u"", u"_1", u"_20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const std::vector<std::u16string> names = AlternativeFolderNames(c.name);
        ASSERT_EQ(names.size(), 20u);
        EXPECT_TRUE(names.front() == c.first);
        EXPECT_TRUE(names.back() == c.last);
    }
}

// A new local folder goes up under the first free name: its own, "_1" past a folder of another
// type, the numbers 7 to 26 after "Week_7", nothing after twenty refusals. The local folder is
// stamped with the server folder (actions 64) and gets a sync object; a refused one is neither.
TEST_F(RemoteFolderListMailboxTest, NewLocalFoldersGoUpUnderTheFirstFreeName) {
    // Names the server has already, as generic folders; the local folders are search folders.
    ServerFolder("Clash");
    for (int n = 7; n <= 26; ++n) {
        ServerFolder("Week_" + std::to_string(n));
        if (n <= 25) {
            ServerFolder("Day_" + std::to_string(n));
        }
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("up", &sides));
    struct Case {
        std::u16string local;
        ULONG type;
        std::u16string server;  // empty: refused
    };
    const Case cases[] = {
        {u"Reports", FOLDER_GENERIC, u"Reports"},
        {u"Clash", FOLDER_SEARCH, u"Clash_1"},
        {u"Day_7", FOLDER_SEARCH, u"Day_26"},
        {u"Week_7", FOLDER_SEARCH, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local.begin(), c.local.end()));
        const Bytes localId = LocalFolder(sides, sides.localRoot.get(), c.local, c.type);
        ASSERT_FALSE(localId.empty());
        const std::vector<Child> before = ChildrenOf(sides.serverRoot.get());
        sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(localId.size()), localId.data());
        const std::vector<Child> after = ChildrenOf(sides.serverRoot.get());
        Ref<IMAPIFolder> local;
        ASSERT_EQ(OpenById(sides.local.get(), localId, 0, &local), S_OK);
        if (c.server.empty()) {
            EXPECT_EQ(after.size(), before.size());
            EXPECT_TRUE(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID).empty());
            EXPECT_EQ(sides.ByLocal(localId), nullptr);
            EXPECT_TRUE(Logged("CheckNewLocalSearchFolder(Week_7): unable to create remote folder: "));
            continue;
        }
        ASSERT_EQ(after.size(), before.size() + 1);
        const Bytes serverId = IdNamed(sides.serverRoot.get(), c.server);
        ASSERT_FALSE(serverId.empty());
        Ref<IMAPIFolder> server;
        ASSERT_EQ(OpenById(sides.server, serverId, 0, &server), S_OK);
        EXPECT_EQ(LongOf(server.get(), PR_FOLDER_TYPE), static_cast<long long>(c.type));
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), serverId);
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_PARENT_ENTRYID), sides.serverRootId);
        EXPECT_EQ(LongOf(local.get(), PR_OFFLINE_ACTIONS), 64);
        EXPECT_EQ(LongOf(local.get(), PR_OWNED_REMOTE_OBJECT), 1);
        GenericSyncObject* object = sides.ByLocal(localId);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object, sides.ByRemote(serverId));
        EXPECT_EQ(c.server != c.local, Logged("unable to create remote folder with original name"));
    }
    // Once paired, a second look at the folder changes nothing.
    const Bytes reports = IdNamed(sides.localRoot.get(), u"Reports");
    const std::size_t serverCount = ChildrenOf(sides.serverRoot.get()).size();
    sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(reports.size()), reports.data());
    EXPECT_EQ(ChildrenOf(sides.serverRoot.get()).size(), serverCount);
    EXPECT_TRUE(Logged("CheckNewLocalFolder: already synchronizing"));
}

// A folder another client made on the server comes down with its container class and actions
// 128; one whose parent has no sync object yet waits for the restarted pass, then comes down too.
TEST_F(RemoteFolderListMailboxTest, NewServerFoldersComeDownWithTheirClass) {
    ServerFolder("Planning", R"(, "class": "TASKS")");
    ServerFolder("Trip/Bookings");
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("down", &sides));
    const Bytes planning = IdNamed(sides.serverRoot.get(), u"Planning");
    ASSERT_FALSE(planning.empty());
    Ref<IMAPIFolder> serverPlanning;
    ASSERT_EQ(OpenById(sides.server, planning, 0, &serverPlanning), S_OK);
    const std::u16string containerClass = TextOf(serverPlanning.get(), PR_CONTAINER_CLASS_W);
    ASSERT_FALSE(containerClass.empty());

    sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(planning.size()), planning.data());
    ASSERT_EQ(NamedCount(sides.localRoot.get(), u"Planning"), 1u);
    const Bytes localPlanning = IdNamed(sides.localRoot.get(), u"Planning");
    Ref<IMAPIFolder> local;
    ASSERT_EQ(OpenById(sides.local.get(), localPlanning, 0, &local), S_OK);
    EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), planning);
    EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_PARENT_ENTRYID), sides.serverRootId);
    EXPECT_EQ(LongOf(local.get(), PR_OFFLINE_ACTIONS), 128);
    EXPECT_EQ(LongOf(local.get(), PR_OWNED_REMOTE_OBJECT), 1);
    EXPECT_TRUE(TextOf(local.get(), PR_CONTAINER_CLASS_W) == containerClass);
    ASSERT_NE(sides.ByRemote(planning), nullptr);
    EXPECT_EQ(sides.ByRemote(planning), sides.ByLocal(localPlanning));

    // The child before its parent: left for the restarted pass, nothing made.
    Ref<IMAPIFolder> trip;
    const Bytes tripId = IdNamed(sides.serverRoot.get(), u"Trip");
    ASSERT_EQ(OpenById(sides.server, tripId, 0, &trip), S_OK);
    const Bytes bookings = IdNamed(trip.get(), u"Bookings");
    ASSERT_FALSE(bookings.empty());
    sides.job->parentMissing = false;
    sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(bookings.size()), bookings.data());
    EXPECT_TRUE(sides.job->parentMissing);
    EXPECT_TRUE(Logged("CheckNewRemoteFolder(Bookings): parent folder not synchronized"));
    EXPECT_EQ(sides.ByRemote(bookings), nullptr);
    // The restarted pass: the parent first, then the child below it.
    sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(tripId.size()), tripId.data());
    sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(bookings.size()), bookings.data());
    const Bytes localTrip = IdNamed(sides.localRoot.get(), u"Trip");
    ASSERT_FALSE(localTrip.empty());
    Ref<IMAPIFolder> localTripFolder;
    ASSERT_EQ(OpenById(sides.local.get(), localTrip, 0, &localTripFolder), S_OK);
    EXPECT_EQ(NamedCount(localTripFolder.get(), u"Bookings"), 1u);
    EXPECT_NE(sides.ByRemote(bookings), nullptr);

    // A local folder under a local parent that has no sync object: nothing goes up.
    const Bytes loose = LocalFolder(sides, sides.localRoot.get(), u"Loose", FOLDER_GENERIC);
    Ref<IMAPIFolder> looseFolder;
    ASSERT_EQ(OpenById(sides.local.get(), loose, MAPI_MODIFY, &looseFolder), S_OK);
    const Bytes child = LocalFolder(sides, looseFolder.get(), u"Inner", FOLDER_GENERIC);
    sides.job->parentMissing = false;
    sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(child.size()), child.data());
    EXPECT_TRUE(sides.job->parentMissing);
    EXPECT_EQ(NamedCount(sides.serverRoot.get(), u"Loose"), 0u);
    EXPECT_EQ(sides.ByLocal(child), nullptr);
}

// Another client's search folder that exists only on the server comes down as a local search
// folder with the same criteria; nothing on the server is deleted.
TEST_F(RemoteFolderListMailboxTest, AServerOnlySearchFolderComesDownWithItsCriteria) {
    ASSERT_NE(Control(R"({"op": "extras", "user": "alice", "seed": 1})").find("\"ok\": true"),
              std::string::npos);
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("finder", &sides));
    const Bytes finder = IdNamed(sides.serverRoot.get(), u"Finder");
    ASSERT_FALSE(finder.empty());
    Ref<IMAPIFolder> serverFinder;
    ASSERT_EQ(OpenById(sides.server, finder, 0, &serverFinder), S_OK);
    ASSERT_EQ(LongOf(serverFinder.get(), PR_FOLDER_TYPE), FOLDER_SEARCH);
    const std::size_t logFrom = CommandLog().size();

    sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(finder.size()), finder.data());

    const std::string log = CommandLog().substr(logFrom);
    EXPECT_EQ(log.find("DELETE"), std::string::npos) << log;
    EXPECT_EQ(NamedCount(sides.serverRoot.get(), u"Finder"), 1u);
    ASSERT_EQ(NamedCount(sides.localRoot.get(), u"Finder"), 1u);
    const Bytes localFinder = IdNamed(sides.localRoot.get(), u"Finder");
    Ref<IMAPIFolder> local;
    ASSERT_EQ(OpenById(sides.local.get(), localFinder, 0, &local), S_OK);
    EXPECT_EQ(LongOf(local.get(), PR_FOLDER_TYPE), FOLDER_SEARCH);
    EXPECT_EQ(LongOf(local.get(), PR_OFFLINE_ACTIONS), 128);
    EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), finder);
    EXPECT_NE(sides.ByRemote(finder), nullptr);

    // The criteria: the server's flag-status test over its Inbox, here over the local Inbox.
    LPSRestriction serverCriteria = nullptr;
    LPENTRYLIST serverScope = nullptr;
    ULONG serverState = 0;
    ASSERT_EQ(serverFinder->GetSearchCriteria(MAPI_UNICODE, &serverCriteria, &serverScope, &serverState),
              S_OK);
    LPSRestriction localCriteria = nullptr;
    LPENTRYLIST localScope = nullptr;
    ULONG localState = 0;
    ASSERT_EQ(local->GetSearchCriteria(MAPI_UNICODE, &localCriteria, &localScope, &localState), S_OK);
    ASSERT_NE(serverCriteria, nullptr);
    ASSERT_NE(localCriteria, nullptr);
    const SRestriction* inner = nullptr;
    (void)UnwrapOwnedSearchRestriction(localCriteria, &inner);
    ASSERT_EQ(serverCriteria->rt, RES_PROPERTY);
    ASSERT_EQ(inner->rt, RES_PROPERTY);
    EXPECT_EQ(inner->res.resProperty.relop, serverCriteria->res.resProperty.relop);
    EXPECT_EQ(inner->res.resProperty.ulPropTag, serverCriteria->res.resProperty.ulPropTag);
    EXPECT_EQ(inner->res.resProperty.lpProp->Value.ul, serverCriteria->res.resProperty.lpProp->Value.ul);
    ASSERT_NE(localScope, nullptr);
    ASSERT_EQ(localScope->cValues, 1u);
    const Bytes localInbox = IdNamed(sides.localRoot.get(), u"Inbox");
    EXPECT_EQ(Bytes(localScope->lpbin[0].lpb, localScope->lpbin[0].lpb + localScope->lpbin[0].cb),
              localInbox);
    MAPIFreeBuffer(serverCriteria);
    MAPIFreeBuffer(serverScope);
    MAPIFreeBuffer(localCriteria);
    MAPIFreeBuffer(localScope);
}

// A pairing killed between the creation of the counterpart and the local stamp: after the
// restart the counterpart is found again by name and stamped, no second folder appears.
TEST_F(RemoteFolderListMailboxTest, APairingKilledBeforeTheStampIsFoundAgainByName) {
    ServerFolder("Incoming");
    struct Case {
        const char* point;
        bool local;  // a new local folder (else the server's "Incoming")
        std::u16string name;
    };
    const Case cases[] = {
        {"new-local-folder-created", true, u"Outgoing"},
        {"new-remote-folder-created", false, u"Incoming"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        EndLogons();  // the child logs on afresh, beside no thread of the parent's logons
        win32::test::CrashRoundOptions options;
        options.crashPoint = c.point;
        options.timeoutMilliseconds = 60000;
        const win32::test::CrashRound round = win32::test::RunCrashRound(
            [&](win32::test::Announcer& announcer) {
                SetLogHook(nullptr);
                Sides sides;
                OpenSides(std::string("killed-") + c.point, &sides);
                if (!sides.job) {
                    ::_exit(21);
                }
                const Bytes id = c.local ? LocalFolder(sides, sides.localRoot.get(), c.name, FOLDER_GENERIC)
                                         : IdNamed(sides.serverRoot.get(), c.name);
                if (id.empty()) {
                    ::_exit(22);
                }
                announcer.Announce("ready");
                c.local
                    ? sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(id.size()), id.data())
                    : sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(id.size()), id.data());
                announcer.Announce("returned");
            },
            options);
        ASSERT_FALSE(round.timedOut);
        ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
        ASSERT_EQ(round.announced, std::vector<std::string>{"ready"});

        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides(std::string("restarted-") + c.point, &sides));
        ASSERT_EQ(NamedCount(sides.serverRoot.get(), c.name), 1u);
        ASSERT_EQ(NamedCount(sides.localRoot.get(), c.name), 1u);
        const Bytes localId = IdNamed(sides.localRoot.get(), c.name);
        const Bytes serverId = IdNamed(sides.serverRoot.get(), c.name);
        Ref<IMAPIFolder> local;
        ASSERT_EQ(OpenById(sides.local.get(), localId, 0, &local), S_OK);
        EXPECT_TRUE(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID).empty());
        c.local
            ? sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(localId.size()), localId.data())
            : sides.parts->CheckNewRemoteFolder(*sides.job, static_cast<ULONG>(serverId.size()),
                                                serverId.data());
        EXPECT_EQ(NamedCount(sides.serverRoot.get(), c.name), 1u);
        EXPECT_EQ(NamedCount(sides.localRoot.get(), c.name), 1u);
        local.Reset();
        ASSERT_EQ(OpenById(sides.local.get(), localId, 0, &local), S_OK);
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), serverId);
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_PARENT_ENTRYID), sides.serverRootId);
        EXPECT_NE(sides.ByLocal(localId), nullptr);
        EXPECT_EQ(sides.ByLocal(localId), sides.ByRemote(serverId));
        CheckFolders({std::string(c.name.begin(), c.name.end())}, c.point);
    }
}

// Pairings of new local folders killed at random times (seeded): after the restart the folders
// left are paired again, and each is then once on each side, paired.
TEST_F(RemoteFolderListMailboxTest, PairingsKilledAtRandomLeaveEachFolderOnceOnEachSide) {
    constexpr unsigned kSeed = 20261216;
    std::mt19937 random(kSeed);
    for (int round = 0; round < 2; ++round) {
        const int killAfter = std::uniform_int_distribution<int>(300, 2500)(random);
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round) + " kill after " +
                     std::to_string(killAfter) + " ms");
        std::vector<std::u16string> names;
        for (int i = 0; i < 8; ++i) {
            const std::string name = "Rand-" + std::to_string(round) + "-" + std::to_string(i);
            names.emplace_back(name.begin(), name.end());
        }
        EndLogons();  // the child logs on afresh, beside no thread of the parent's logons
        win32::test::CrashRoundOptions options;
        options.killAfterMilliseconds = killAfter;
        options.timeoutMilliseconds = 60000;
        const win32::test::CrashRound round_ = win32::test::RunCrashRound(
            [&](win32::test::Announcer& announcer) {
                SetLogHook(nullptr);
                Sides sides;
                OpenSides("random-" + std::to_string(round), &sides);
                if (!sides.job) {
                    ::_exit(21);
                }
                for (const std::u16string& name : names) {
                    const Bytes id = LocalFolder(sides, sides.localRoot.get(), name, FOLDER_GENERIC);
                    sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(id.size()), id.data());
                    announcer.Announce("paired");
                }
            },
            options);
        ASSERT_FALSE(round_.timedOut);

        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("random-restarted-" + std::to_string(round), &sides));
        std::vector<std::string> ledger;
        for (const std::u16string& name : names) {
            const Bytes id = IdNamed(sides.localRoot.get(), name);
            if (id.empty()) {
                continue;  // the kill came before the folder was made
            }
            ledger.emplace_back(name.begin(), name.end());
            sides.parts->CheckNewLocalFolder(*sides.job, static_cast<ULONG>(id.size()), id.data());
        }
        EXPECT_GE(ledger.size(), round_.announced.size());
        CheckFolders(ledger, "random kill after " + std::to_string(killAfter) + " ms");
    }
}

// The pairing with its connection dropped under each command it sends (before the command runs)
// and after each reply (the command ran, the reply was lost), in both directions: the attempt may
// fail, the next one (the restarted pass) pairs the folder, and each folder is then once on each
// side, paired and stamped.
TEST_F(RemoteFolderListMailboxTest, DroppedConnectionsLeaveEachFolderOnceOnEachSide) {
    std::vector<Strike> strikes;
    for (const char* kind : {"drop_request", "drop"}) {
        strikes.push_back([this, kind](const std::string& command, const std::function<void()>& attempt) {
            SCOPED_TRACE(std::string(kind) + " " + command);
            const std::string rule =
                Control(R"({"op": "fault", "kind": ")" + std::string(kind) + R"(", "command": ")" + command +
                        R"(", "user": "alice", "after_bytes": 0})");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
            attempt();
            (void)Control(R"({"op": "clear_faults"})");
        });
    }
    PairUnderEachCommand("dropped", strikes);
}

// The mailbox server names a folder below the IPM subtree as the parent of its top container, and
// the bulk open answers with every folder of the store: the list still holds a tree below the
// root, each folder reached once and the containers above the root never (a walk of the
// hierarchy through them created the same folders below each other without end).
TEST_F(RemoteFolderListMailboxTest, TheListIsATreeBelowTheRoot) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("tree", &sides));
    for (const ULONG limit : {5000u, 10u}) {
        SCOPED_TRACE(limit);
        RemoteFolderList list(limit);
        ASSERT_EQ(list.Build(sides.server), S_OK);
        std::set<Bytes> reached;
        std::vector<Bytes> pending{sides.serverRootId};
        while (!pending.empty()) {
            const Bytes folder = pending.back();
            pending.pop_back();
            for (const Bytes& child :
                 Items(list.ChildrenOf(static_cast<ULONG>(folder.size()), folder.data()))) {
                ASSERT_TRUE(reached.insert(child).second) << "a folder reached twice";
                ASSERT_NE(child, sides.serverRootId);
                pending.push_back(child);
            }
        }
        if (limit == 5000u) {
            // (The hierarchy table's rows name the raw container as the top-level folders' parent,
            // so through the table the INBOX hangs below that container, not below the root.)
            EXPECT_EQ(reached.count(IdNamed(sides.serverRoot.get(), u"INBOX")), 1u);
        }
    }
}

// A tree over the bulk limit is read through the root's hierarchy table: the same children as the
// bulk open records, only the limit's folders held open.
TEST_F(RemoteFolderListMailboxTest, ATreeOverTheLimitIsReadThroughTheHierarchyTable) {
    ASSERT_NE(Control(R"({"op": "create_folders", "user": "alice", "path": "Small", "count": 30})")
                  .find("\"ok\": true"),
              std::string::npos);
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("table", &sides));
    const Bytes small = IdNamed(sides.serverRoot.get(), u"Small");
    ASSERT_FALSE(small.empty());
    RemoteFolderList bulk;
    ASSERT_EQ(bulk.Build(sides.server), S_OK);
    const std::vector<Bytes> children =
        Items(bulk.ChildrenOf(static_cast<ULONG>(small.size()), small.data()));
    ASSERT_EQ(children.size(), 30u);
    const std::size_t roots = BinaryOf(sides.server, PR_FINDER_ENTRYID).empty() ? 1 : 2;
    RemoteFolderList table(10);
    ASSERT_EQ(table.Build(sides.server), S_OK);
    EXPECT_EQ(Items(table.ChildrenOf(static_cast<ULONG>(small.size()), small.data())), children);
    EXPECT_LE(table.OpenCount(), static_cast<std::int32_t>(10 * roots));
    EXPECT_GT(table.OpenCount(), 0);
    (void)Control(R"({"op": "delete_folder", "user": "alice", "path": "Small"})");
}

// The list of a tree of 5,000 folders: one listing command, every folder held open and its
// children recorded.
TEST_F(RemoteFolderListMailboxTest, TheListOfFiveThousandFoldersIsOneCommand) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("big", &sides));  // its job's list before the tree: a small one
    ASSERT_NE(Control(R"({"op": "create_folders", "user": "alice", "path": "Big", "count": 5000})")
                  .find("\"ok\": true"),
              std::string::npos);
    Ref<IMAPIFolder> serverRoot;
    ASSERT_EQ(OpenById(sides.server, sides.serverRootId, 0, &serverRoot), S_OK);
    const Bytes big = IdNamed(serverRoot.get(), u"Big");
    ASSERT_FALSE(big.empty());

    RemoteFolderList bulk;
    std::size_t logFrom = CommandLog().size();
    ASSERT_EQ(bulk.Build(sides.server), S_OK);
    // Each root is opened (a listing of itself), then its tree comes in one listing: the 5,000
    // folders in the one long reply.
    const std::size_t roots = BinaryOf(sides.server, PR_FINDER_ENTRYID).empty() ? 1 : 2;
    std::size_t listings = 0;
    std::size_t longListings = 0;
    std::istringstream lines(CommandLog().substr(logFrom));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sent = line.find(R"("sent": )");
        if (line.find(R"("command": "VYNLIST")") == std::string::npos || sent == std::string::npos) {
            continue;
        }
        ++listings;
        longListings += std::stoul(line.substr(sent + 8)) > 5000 * 100 ? 1 : 0;
    }
    EXPECT_EQ(listings, 2 * roots);
    EXPECT_EQ(longListings, 1u);
    const std::vector<Bytes> children = Items(bulk.ChildrenOf(static_cast<ULONG>(big.size()), big.data()));
    EXPECT_EQ(children.size(), 5000u);
    EXPECT_GE(bulk.OpenCount(), 5002);
    Ref<IMAPIFolder> opened;
    ASSERT_FALSE(children.empty());
    EXPECT_TRUE(bulk.Open(static_cast<ULONG>(children.back().size()), children.back().data(), &opened));
    ASSERT_TRUE(opened);
    EXPECT_EQ(BinaryOf(opened.get(), PR_ENTRYID), children.back());

    bulk.Clear();
    EXPECT_EQ(bulk.Count(), 0);
    EXPECT_FALSE(bulk.Open(static_cast<ULONG>(big.size()), big.data(), &opened));
    (void)Control(R"({"op": "delete_folder", "user": "alice", "path": "Big"})");
}

// The server stopped and started on its directory and ports under each command of a pairing, in
// both directions (the command ran, its reply held back until the stop): the attempt on the dead
// connection fails or completes, the next one (the restarted pass) pairs the folder, and each
// folder is then once on each side, paired and stamped.
TEST_F(RemoteFolderListMailboxTest, AServerRestartUnderEachCommandLeavesEachFolderOnceOnEachSide) {
    int restarts = 0;
    PairUnderEachCommand("restarted", {[&](const std::string& command, const std::function<void()>& attempt) {
                             restarts += testing::RestartUnderCommand(*peer_, command, attempt) ? 1 : 0;
                         }});
    EXPECT_GT(restarts, 0);
    RecordProperty("restarts", restarts);
}

}  // namespace
}  // namespace sorvan
