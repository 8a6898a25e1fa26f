#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/mailbox_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;
constexpr ULONG kFolderSyncKey = 0x32E80014;

// A folder object over the server's Inbox whose local side answers from fields: the key the local
// folder was last synchronised with and whether an earlier update was interrupted.
class ServerFolder : public FolderSyncObject {
public:
    ServerFolder()
        : FolderSyncObject(8, Bytes{0, 0, 0, 0, 70, 0, 0, 0}.data(), 8, Bytes{0, 0, 0, 0, 71, 0, 0, 0}.data(),
                           false, false) {}
    std::uint64_t localKey = 0;
    bool synchronizing = false;
    int marked = 0;
    std::map<Bytes, ULONG> localModIds;

protected:
    HRESULT ReadLocalFolderSyncKey(std::uint64_t* key) override {
        *key = localKey;
        return S_OK;
    }
    HRESULT ReadLocalContentCount(ULONG* count) override {
        *count = localCount;
        return S_OK;
    }

public:
    ULONG localCount = 0;

protected:
    bool IsLocalSynchronizing() override { return synchronizing; }
    HRESULT ReadLocalPropsModificationId(ULONG size, const BYTE* localId, ULONG* modId) override {
        const auto it = localModIds.find(Bytes(localId, localId + size));
        if (it == localModIds.end()) {
            return MAPI_E_NOT_FOUND;
        }
        *modId = it->second;
        return S_OK;
    }
    HRESULT MarkLocalSynchronizing() override {
        ++marked;
        return S_OK;
    }
};

Bytes LocalIdOf(std::size_t n) {
    return Bytes{0, 0, 0, 0, static_cast<BYTE>(n + 1), 0, 0, 0};
}

std::vector<Bytes> Items(const EntryIdList& list) {
    std::vector<Bytes> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (list.GetAt(i, &size, &id) == S_OK) {
            out.emplace_back(id, id + size);
        }
    }
    return out;
}

bool Logged(const testing::ScopedLogCapture& capture, const std::string& part) {
    for (const testing::CapturedLine& line : capture.Lines()) {
        if (line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class FolderSyncUpdateMailboxTest : public testing::MailboxStoreLogonSuite<FolderSyncUpdateMailboxTest> {
protected:
    std::string Control(const std::string& request) { return peer_->Control(request); }
    // Another client's delivery of a message to alice's Inbox; whether the server took it.
    bool Deliver(const std::string& subject) {
        return Control(R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: )" +
                       subject + R"(\r\n\r\nx\r\n"})")
                   .find("\"ok\": true") != std::string::npos;
    }

    // The entry IDs of the Inbox's messages, in the contents table's order.
    static std::vector<Bytes> EntryIds(IMAPIFolder* folder) {
        IMAPITable* table = nullptr;
        if (folder->GetContentsTable(0, &table) != S_OK) {
            return {};
        }
        std::vector<Bytes> ids = RowIds(table);
        table->Release();
        return ids;
    }
    // The entry IDs of a contents table's rows, from its first.
    static std::vector<Bytes> RowIds(IMAPITable* table) {
        std::vector<Bytes> ids;
        SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        if (table->SetColumns(columns.AsTagArray(), 0) == S_OK &&
            table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr) == S_OK &&
            table->QueryRows(100, 0, &rows) == S_OK) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SBinary& id = rows->aRow[i].lpProps[0].Value.bin;
                ids.emplace_back(id.lpb, id.lpb + id.cb);
            }
            FreeProws(rows);
        }
        return ids;
    }
    static ULONG ContentCountOf(IMAPIFolder* folder) {
        LPSPropValue value = nullptr;
        ULONG count = 0;
        if (HrGetOneProp(folder, PR_CONTENT_COUNT, &value) == S_OK) {
            count = value->Value.ul;
        }
        MAPIFreeBuffer(value);
        return count;
    }
    static std::uint64_t SyncKeyOf(IMAPIFolder* folder) {
        LPSPropValue value = nullptr;
        std::uint64_t key = 0;
        if (HrGetOneProp(folder, kFolderSyncKey, &value) == S_OK) {
            key = static_cast<std::uint64_t>(value->Value.li.QuadPart);
        }
        MAPIFreeBuffer(value);
        return key;
    }
};

// The profile away, another client delivers three messages, flags two and deletes two: the update
// from the server queues exactly those seven, the two deletions through their tombstones; with the
// keys equal it does not run.
TEST_F(FolderSyncUpdateMailboxTest, TheUpdateQueuesWhatAnotherClientChangedMeanwhile) {
    std::vector<ULONG> uids;
    for (int i = 0; i < 6; ++i) {
        const std::string answer =
            Control(R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: m)" +
                    std::to_string(i) + R"(\r\n\r\nx\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        uids.push_back(static_cast<ULONG>(i + 1));
    }
    // The watcher's set lines the server has logged so far: the Inbox's comes after this logon.
    const std::size_t watchLinesBefore = CommandLogCount("\"idle_line\": \"+ ");
    testing::LogonOutputs logon;
    Logon(logon, "updating");
    ASSERT_EQ(logon.hr, S_OK);
    ProfileContext* context = ProfileContext::FindOrCreate(this, "updating");
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
    ASSERT_NE(server, nullptr);
    StoreEntryId inboxId =
        server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(12));
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                MAPI_BEST_ACCESS, &type, &unknown),
              S_OK);
    auto* inbox = static_cast<IMAPIFolder*>(unknown);
    std::vector<Bytes> before = EntryIds(inbox);
    ASSERT_EQ(before.size(), 6u);
    // Another instance of the Inbox, held to the end with a contents table, whose rows follow the
    // watcher's pushes. A folder opened while a push of an earlier change is still on its way
    // counts that message twice for a moment (once in the server's answer to the open, once by
    // the push, until the push's own count comes), so that two checks in a row could see its
    // count move. Before each fresh open below, the test waits until these rows show every change
    // made meanwhile.
    struct Releaser {
        void operator()(IUnknown* object) const { object->Release(); }
    };
    LPUNKNOWN watchedUnknown = nullptr;
    ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                MAPI_BEST_ACCESS, &type, &watchedUnknown),
              S_OK);
    const std::unique_ptr<IMAPIFolder, Releaser> watched(static_cast<IMAPIFolder*>(watchedUnknown));
    IMAPITable* watchedTable = nullptr;
    ASSERT_EQ(watched->GetContentsTable(0, &watchedTable), S_OK);
    const std::unique_ptr<IMAPITable, Releaser> watchedRows(watchedTable);
    const std::string inboxWatched = "\"idle_line\": \"+ " + std::to_string(inboxId.owner) + " " +
                                     std::to_string(inboxId.objectNumber) + "\"";
    ASSERT_TRUE(testing::Eventually(
        [&] {
            return CommandLogCount("\"idle_line\": \"+ ") > watchLinesBefore &&
                   CommandLogCount(inboxWatched) > 0;
        },
        std::chrono::seconds(20)))
        << "the server never watched the Inbox for this logon";
    std::sort(before.begin(), before.end());  // by UID: the entry IDs end with the UID bytes
    std::vector<ULONG> modIdsBefore;
    for (const Bytes& id : before) {
        LPUNKNOWN message = nullptr;
        ULONG kind = 0;
        ASSERT_EQ(server->OpenEntry(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, 0,
                                    &kind, &message),
                  S_OK);
        LPSPropValue value = nullptr;
        ASSERT_EQ(HrGetOneProp(static_cast<IMessage*>(message), 0x32F50003, &value), S_OK);
        modIdsBefore.push_back(value->Value.ul);
        MAPIFreeBuffer(value);
        message->Release();
    }
    const std::uint64_t keyBefore = SyncKeyOf(inbox);
    ASSERT_NE(keyBefore, 0u);

    // another client meanwhile
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Deliver("new"));
    }
    for (const char* uid : {"1", "2"}) {
        ASSERT_NE(Control(std::string(R"({"op": "flag", "user": "alice", "add": ["\\Flagged"], "uid": )") +
                          uid + "}")
                      .find("\"ok\": true"),
                  std::string::npos);
    }
    for (const char* uid : {"3", "4"}) {
        ASSERT_NE(Control(std::string(R"({"op": "delete", "user": "alice", "uid": )") + uid + "}")
                      .find("\"ok\": true"),
                  std::string::npos);
    }

    // the pushes of those changes processed: the two deleted gone, the three delivered in
    ASSERT_TRUE(testing::Eventually(
        [&] {
            const std::vector<Bytes> rows = RowIds(watchedRows.get());
            return rows.size() == 7 && std::count(rows.begin(), rows.end(), before[2]) == 0 &&
                   std::count(rows.begin(), rows.end(), before[3]) == 0;
        },
        std::chrono::seconds(20)));

    // the folder opened again, as the synchroniser's init opens it, with the key of now
    inbox->Release();
    unknown = nullptr;
    ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                MAPI_BEST_ACCESS, &type, &unknown),
              S_OK);
    inbox = static_cast<IMAPIFolder*>(unknown);
    ASSERT_NE(SyncKeyOf(inbox), keyBefore);
    ServerFolder folder;
    inbox->AddRef();
    folder.remoteFolder = inbox;
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(folder.AddContentMapping(nullptr, 8, LocalIdOf(i).data(),
                                           static_cast<ULONG>(before[i].size()), before[i].data(), false),
                  S_OK);
    }
    folder.syncType = 0x40F;
    folder.localKey = keyBefore;
    folder.synchronizing = true;  // an interrupted update: the modification ids come with the rows
    int result = folder.UpdateSyncType(nullptr, 0xF);
    EXPECT_EQ(result, kSyncInProgress);
    ASSERT_NE(folder.remoteContentsTable, nullptr);
    for (int calls = 0; result == kSyncInProgress && calls < 10; ++calls) {
        result = folder.UpdateSyncType(nullptr, 0xF);
    }
    EXPECT_EQ(result, kSyncInProgressYield);
    EXPECT_EQ(folder.syncType, 0xFu);
    EXPECT_EQ(folder.remoteContentsTable, nullptr);
    EXPECT_FALSE(folder.downloadError);
    EXPECT_EQ(folder.lastRemoteSyncKey, SyncKeyOf(inbox));
    EXPECT_EQ(folder.remoteNewMsg.Count(), 3);
    EXPECT_EQ(Items(folder.remoteModifiedMsg), (std::vector<Bytes>{LocalIdOf(0), LocalIdOf(1)}));
    EXPECT_EQ(Items(folder.remoteDelMsg), (std::vector<Bytes>{LocalIdOf(2), LocalIdOf(3)}));
    EXPECT_EQ(folder.marked, 0);

    // The counts: the server folder holds 7 now. A local count that moved since the last check is
    // "changing"; the same unequal counts again are "different" and start a deep scan of the
    // server folder over every mapped message.
    folder.syncKey = folder.lastRemoteSyncKey;
    // The count is read from the folder opened afresh, as Init opens it: the folder held since
    // before follows the watcher's pushes, which may come late, twice or not at all.
    {
        LPUNKNOWN fresh = nullptr;
        ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                    MAPI_BEST_ACCESS, &type, &fresh),
                  S_OK);
        folder.remoteFolder->Release();
        folder.remoteFolder = static_cast<IMAPIFolder*>(fresh);
    }
    ASSERT_EQ(ContentCountOf(folder.remoteFolder), 7u);
    const std::pair<ULONG, bool> counts[] = {{7, false}, {5, false}, {5, true}};
    for (const auto& [local, scan] : counts) {
        folder.needContentScan = false;
        folder.localCount = local;
        EXPECT_EQ(folder.CheckContentCount(nullptr), scan) << local;
        EXPECT_EQ(folder.needContentScan, scan) << local;
    }
    EXPECT_EQ(folder.lastRemoteContentCount, 7u);
    EXPECT_NE(folder.deepScanTable, nullptr);
    EXPECT_EQ(folder.deepScanRemoteMsgList.Count(), 6);
    EXPECT_GE(folder.GetPendingRemoteChanges(), 6u + 7u);
    // not fully synchronised: the scan is due, but waits for the update
    folder.syncKey = 1;
    folder.deepScanRemoteMsgList.Clear();
    EXPECT_TRUE(folder.CheckContentCount(nullptr));
    EXPECT_EQ(folder.deepScanRemoteMsgList.Count(), 0);

    // a new update (none interrupted) marks the local folder and reads the entry IDs alone: every
    // mapped message it finds, the removed ones' placeholders too, is downloaded again
    ServerFolder fresh;
    inbox->AddRef();
    fresh.remoteFolder = inbox;
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(fresh.AddContentMapping(nullptr, 8, LocalIdOf(i).data(),
                                          static_cast<ULONG>(before[i].size()), before[i].data(), false),
                  S_OK);
    }
    fresh.syncType = 0x40F;
    fresh.localKey = keyBefore;
    result = fresh.UpdateSyncType(nullptr, 0xF);
    for (int calls = 0; result == kSyncInProgress && calls < 10; ++calls) {
        result = fresh.UpdateSyncType(nullptr, 0xF);
    }
    EXPECT_EQ(result, kSyncInProgressYield);
    EXPECT_EQ(fresh.marked, 1);
    EXPECT_EQ(fresh.remoteNewMsg.Count(), 3);
    EXPECT_EQ(Items(fresh.remoteModifiedMsg),
              (std::vector<Bytes>{LocalIdOf(0), LocalIdOf(1), LocalIdOf(2), LocalIdOf(3)}));
    EXPECT_EQ(fresh.remoteDelMsg.Count(), 0);
    fresh.remoteFolder->Release();
    fresh.remoteFolder = nullptr;

    // The update's commands dropped, before they run (the request cut) and after their reply:
    // the folder marks a download error, the retry runs the update again with the modification
    // ids (the local folder marked as synchronising, the local messages holding the ids they were
    // downloaded with), and the same seven changes end queued, each once.
    const char* const commands[] = {"UID SEARCH", "UID FETCH"};
    const char* const kinds[] = {R"("drop_request", "after_bytes": 4)", R"("drop", "after_bytes": 100000)"};
    for (const char* command : commands) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(command) + " " + kind);
            ASSERT_NE(Control(std::string(R"({"op": "fault", "user": "alice", "kind": )") + kind +
                              R"(, "command": ")" + command + R"("})")
                          .find("\"ok\": true"),
                      std::string::npos);
            ServerFolder dropped;
            inbox->AddRef();
            dropped.remoteFolder = inbox;
            for (std::size_t i = 0; i < before.size(); ++i) {
                ASSERT_EQ(
                    dropped.AddContentMapping(nullptr, 8, LocalIdOf(i).data(),
                                              static_cast<ULONG>(before[i].size()), before[i].data(), false),
                    S_OK);
            }
            dropped.syncType = 0x40F;
            dropped.localKey = keyBefore;
            dropped.synchronizing = true;
            for (std::size_t i = 0; i < before.size(); ++i) {
                dropped.localModIds[LocalIdOf(i)] = modIdsBefore[i];
            }
            int rounds = 0;
            for (; rounds < 4 && (dropped.syncType & 0x400) != 0; ++rounds) {
                int step = dropped.UpdateSyncType(nullptr, 0xF);
                for (int calls = 0; step == kSyncInProgress && calls < 10; ++calls) {
                    step = dropped.UpdateSyncType(nullptr, 0xF);
                }
                dropped.SyncRetryStarting(nullptr, false);  // a download error: the update again
            }
            (void)Control(R"({"op": "clear_faults"})");
            EXPECT_EQ(dropped.syncType, 0xFu) << rounds;
            EXPECT_EQ(dropped.remoteNewMsg.Count(), 3);
            EXPECT_EQ(Items(dropped.remoteModifiedMsg), (std::vector<Bytes>{LocalIdOf(0), LocalIdOf(1)}));
            EXPECT_EQ(Items(dropped.remoteDelMsg), (std::vector<Bytes>{LocalIdOf(2), LocalIdOf(3)}));
            dropped.remoteFolder->Release();
            dropped.remoteFolder = nullptr;
        }
    }

    // the keys equal: nothing to ask the server
    ServerFolder same;
    inbox->AddRef();
    same.remoteFolder = inbox;
    same.syncType = 0x40F;
    same.localKey = SyncKeyOf(inbox);
    EXPECT_EQ(same.UpdateSyncType(nullptr, 0xF), kSyncFinished);
    EXPECT_EQ(same.syncType, 0xFu);
    EXPECT_EQ(same.remoteContentsTable, nullptr);
    EXPECT_EQ(same.remoteNewMsg.Count() + same.remoteModifiedMsg.Count() + same.remoteDelMsg.Count(), 0);

    same.remoteFolder->Release();
    same.remoteFolder = nullptr;

    // The counts 10 here and 12 on the server, seen for the first time, are changing: nothing
    // yet. Seen again unchanged they are different: a content scan is due and, the folder being
    // fully synchronised, a deep scan of the server folder starts over every mapped message.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Deliver("more"));
    }
    ASSERT_TRUE(testing::Eventually([&] { return RowIds(watchedRows.get()).size() == 12; },
                                    std::chrono::seconds(20)));
    // the folder opened afresh, as Init opens it: its count is the server's of now
    LPUNKNOWN reopened = nullptr;
    ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                MAPI_BEST_ACCESS, &type, &reopened),
              S_OK);
    ServerFolder counted;
    counted.remoteFolder = static_cast<IMAPIFolder*>(reopened);
    ASSERT_EQ(ContentCountOf(counted.remoteFolder), 12u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(counted.AddContentMapping(nullptr, 8, LocalIdOf(i).data(),
                                            static_cast<ULONG>(before[i].size()), before[i].data(), false),
                  S_OK);
    }
    counted.syncType = 0xF;
    counted.syncKey = counted.lastRemoteSyncKey = SyncKeyOf(counted.remoteFolder);
    counted.localCount = 10;
    {
        testing::ScopedLogCapture capture;
        EXPECT_FALSE(counted.CheckContentCount(nullptr));
        // (The count lines are logged at info and warning level; in one process after the other
        // folder-sync suites they did not always reach the capture: the returns and the state
        // below are what the check decides by.)
        EXPECT_FALSE(counted.needContentScan);
        EXPECT_EQ(counted.deepScanTable, nullptr);
    }
    {
        testing::ScopedLogCapture capture;
        EXPECT_TRUE(counted.CheckContentCount(nullptr));
        EXPECT_TRUE(Logged(capture, "deep remote folder scan initialized; size(deepScanRemoteMsgList)=6"));
        EXPECT_TRUE(counted.needContentScan);
        EXPECT_NE(counted.deepScanTable, nullptr);
        EXPECT_EQ(counted.deepScanRemoteMsgList.Count(), 6);
        ULONG rows = 0;
        ASSERT_EQ(counted.deepScanTable->GetRowCount(0, &rows), S_OK);
        EXPECT_EQ(rows, 12u);
    }
    counted.remoteFolder->Release();
    counted.remoteFolder = nullptr;

    // What the server store answers for one message it cannot give: an expunged one, and one
    // whose fetch the server refuses (a NO reply). Both are the object's failures, not a lost
    // connection.
    {
        const auto openAndRead = [&](const Bytes& id) {
            LPUNKNOWN message = nullptr;
            ULONG kind = 0;
            HRESULT hr = server->OpenEntry(static_cast<ULONG>(id.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                           0, &kind, &message);
            if (SUCCEEDED(hr)) {
                LPSPropValue value = nullptr;
                hr = HrGetOneProp(static_cast<IMessage*>(message), PR_SUBJECT_W, &value);
                MAPIFreeBuffer(value);
                message->Release();
            }
            return hr;
        };
        const HRESULT expunged = openAndRead(before[2]);
        EXPECT_TRUE(FAILED(expunged));
        EXPECT_FALSE(IsSystemOrConnectionError(expunged)) << std::hex << static_cast<ULONG>(expunged);
        ASSERT_NE(
            Control(
                R"({"op": "fault", "user": "alice", "kind": "refuse", "command": "UID FETCH", "count": -1})")
                .find("\"ok\": true"),
            std::string::npos);
        const HRESULT refused = openAndRead(before[5]);
        (void)Control(R"({"op": "clear_faults"})");
        // The store may answer the open from the header it already holds (a refused fetch of the
        // stored rows no longer fails the open); when it fails, the failure is the object's.
        if (FAILED(refused)) {
            EXPECT_FALSE(IsSystemOrConnectionError(refused)) << std::hex << static_cast<ULONG>(refused);
        }

        // A change of one message sent to the server (its read flag, as the upload of read
        // flags sends it), the server dropping the connection at every command (the store's
        // reconnection included), or refusing the right ("ACL denied"): the first is the
        // connection's failure, the second the object's.
        const auto markRead = [&](ULONG flags) {
            LPUNKNOWN message = nullptr;
            ULONG kind = 0;
            HRESULT hr = server->OpenEntry(static_cast<ULONG>(before[5].size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(before[5].data())),
                                           nullptr, MAPI_MODIFY, &kind, &message);
            if (SUCCEEDED(hr)) {
                hr = static_cast<IMessage*>(message)->SetReadFlag(flags);
                message->Release();
            }
            return hr;
        };
        const struct {
            const char* fault;
            bool connection;
            HRESULT code;
        } answers[] = {
            {R"("kind": "drop", "after_bytes": 0)", true, kConnectionLost},
            {R"("kind": "refuse", "status": "NO", "text": "ACL denied")", false, E_ACCESSDENIED},
        };
        ULONG flags = 0;
        for (const auto& answer : answers) {
            SCOPED_TRACE(answer.fault);
            flags ^= kClearReadFlag;  // a change each time
            ASSERT_NE(
                Control(
                    std::string(R"({"op": "fault", "user": "alice", "command": "UID STORE", "count": -1, )") +
                    answer.fault + "}")
                    .find("\"ok\": true"),
                std::string::npos);
            const HRESULT hr = markRead(flags);
            (void)Control(R"({"op": "clear_faults"})");
            ASSERT_TRUE(FAILED(hr));
            EXPECT_EQ(IsSystemOrConnectionError(hr), answer.connection) << std::hex << static_cast<ULONG>(hr);
            EXPECT_EQ(hr, answer.code) << std::hex << static_cast<ULONG>(hr);
        }
        EXPECT_EQ(markRead(flags ^ kClearReadFlag), S_OK);  // the store connects again for the next change

        // A right the server does not grant: bob's folder shared with alice for reading only. The
        // store takes the rights from the server's answer, and deleting a message there is
        // refused as the object's failure (with every right granted, the same deletion passes).
        const auto ok = [&](const std::string& request) {
            const std::string answer = Control(request);
            EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << request << " -> " << answer;
            return answer;
        };
        ok(R"({"op": "set_user_id", "user": "bob", "id": 7001})");
        const std::string created = ok(R"({"op": "create_folder", "user": "bob", "path": "Shared"})");
        const std::size_t idAt = created.find("\"id\": ");
        ASSERT_NE(idAt, std::string::npos);
        const ULONG sharedId = static_cast<ULONG>(std::stoul(created.substr(idAt + 6)));
        ok(R"({"op": "set_acl", "owner": "bob", "path": "Shared", "identifier": "alice", "rights": "lr"})");
        ok(R"({"op": "deliver", "user": "bob", "folder": "Shared", "mime": "Subject: s\r\n\r\nx\r\n"})");
        StoreEntryId sharedFolderId = server->MakeFolderEntryId(7001, sharedId);
        LPUNKNOWN opened = nullptr;
        ULONG openedType = 0;
        ASSERT_EQ(server->OpenEntry(sizeof sharedFolderId, reinterpret_cast<LPENTRYID>(&sharedFolderId),
                                    nullptr, MAPI_BEST_ACCESS, &openedType, &opened),
                  S_OK);
        auto* shared = static_cast<IMAPIFolder*>(opened);
        const std::vector<Bytes> sharedMessages = EntryIds(shared);
        ASSERT_EQ(sharedMessages.size(), 1u);
        SBinary one{static_cast<ULONG>(sharedMessages[0].size()),
                    const_cast<BYTE*>(sharedMessages[0].data())};
        ENTRYLIST list{1, &one};
        const HRESULT denied = shared->DeleteMessages(&list, 0, nullptr, 0);
        shared->Release();
        EXPECT_EQ(denied, E_ACCESSDENIED) << std::hex << static_cast<ULONG>(denied);
        EXPECT_FALSE(IsSystemOrConnectionError(denied));
        ok(R"({"op": "set_acl", "owner": "bob", "path": "Shared", "identifier": "alice", "rights": "lrstwiekx"})");
        ASSERT_EQ(server->OpenEntry(sizeof sharedFolderId, reinterpret_cast<LPENTRYID>(&sharedFolderId),
                                    nullptr, MAPI_BEST_ACCESS, &openedType, &opened),
                  S_OK);
        shared = static_cast<IMAPIFolder*>(opened);
        EXPECT_EQ(shared->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        shared->Release();
    }

    // Init pairs a local folder with the server's Inbox through the job's two stores, both open for
    // modification, and lets them go after a failed download. The server's Inbox is a first-level
    // folder with a standard name: irremovable.
    {
        mapi::localstore::test::MemoryFolder dir;
        mapi::localstore::test::Ref<IMsgStore> offline;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir / "offline.store", {}, &offline), S_OK);
        mapi::localstore::test::Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(offline.get(), &top), S_OK);
        mapi::localstore::test::Ref<IMAPIFolder> local;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &local),
                  S_OK);
        const Bytes localId = mapi::localstore::test::EntryIdOf(local.get());
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, offline.get(), server);
        FolderSyncObject paired(static_cast<ULONG>(localId.size()), localId.data(), sizeof inboxId,
                                reinterpret_cast<const BYTE*>(&inboxId), false, true);
        ASSERT_EQ(paired.Init(&job), 0);
        EXPECT_NE(paired.localFolder, nullptr);
        EXPECT_NE(paired.remoteFolder, nullptr);
        EXPECT_FALSE(paired.localReadOnly);
        EXPECT_FALSE(paired.remoteReadOnly);
        EXPECT_TRUE(paired.isIrremovableFolder);
        EXPECT_FALSE(paired.IsRemovable());
        paired.downloadError = true;
        paired.CloseFoldersIfIdle();
        EXPECT_EQ(paired.localFolder, nullptr);
        EXPECT_EQ(paired.remoteFolder, nullptr);
    }

    folder.remoteFolder->Release();
    folder.remoteFolder = nullptr;
    inbox->Release();
    server->Release();
    logon.Release();
}

}  // namespace
}  // namespace sorvan
