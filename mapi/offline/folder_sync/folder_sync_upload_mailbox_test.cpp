// The uploads of what the client did offline against the mailbox test server, over a local store
// whose Inbox holds copies of the server's messages, judged by the fault checker from the server's
// database and the local store file. Deletions: a clean pass deletes them in one expunge; dropped
// connections under each command and a pass killed between the server's deletion and the update
// of the removed-entries list delete each message once and lose none. Copies: the server copies
// its own message and the copy is paired, or the copy becomes a new message of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/msgstore/folder_watcher.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_conflicts.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/folder_wrapper_advise_sink.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/offline/testing/fault_checker.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/offline/testing/message_modified_sink.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

SPropValue BinaryValue(ULONG tag, const Bytes& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return v;
}

std::size_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// The server's Inbox of one logon and the local store beside it.
struct Sides {
    testing::LogonOutputs logon;
    CMsgStore* server = nullptr;
    ULONG user = 0;                // alice's owner number
    IMAPIFolder* inbox = nullptr;  // the server's
    Bytes inboxId;
    Ref<IMsgStore> local;
    Ref<IMAPIFolder> localInbox;
    Bytes localInboxId;
    ~Sides() {
        if (inbox != nullptr) {
            inbox->Release();
        }
        if (server != nullptr) {
            server->Release();
        }
        logon.Release();
    }
};

class FolderSyncUploadMailboxTest : public testing::MailboxStoreLogonSuite<FolderSyncUploadMailboxTest> {
protected:
    // The profile's server Inbox, and the local store file opened (made on the first call).
    void OpenSides(const std::string& profile, Sides* sides) {
        Logon(sides->logon, profile);
        ASSERT_EQ(sides->logon.hr, S_OK);
        ProfileContext* context = ProfileContext::FindOrCreate(this, profile);
        auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
        ASSERT_NE(server, nullptr);
        sides->server = server;
        sides->user = context->Identifier(ProfileId::kUser);
        StoreEntryId inboxId =
            server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(12));
        sides->inboxId.assign(reinterpret_cast<BYTE*>(&inboxId),
                              reinterpret_cast<BYTE*>(&inboxId) + sizeof inboxId);
        ULONG type = 0;
        LPUNKNOWN unknown = nullptr;
        ASSERT_EQ(server->OpenEntry(sizeof inboxId, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                    MAPI_BEST_ACCESS, &type, &unknown),
                  S_OK);
        sides->inbox = static_cast<IMAPIFolder*>(unknown);
        ASSERT_NO_FATAL_FAILURE(OpenLocal(sides));
    }
    // OpenSides, then a wait until the server watches the Inbox for this logon: from then on the
    // server pushes another client's changes to the store, which lets go of a message it kept.
    // For the tests whose server store reads again a message it opened before such a change.
    void OpenWatchedSides(const std::string& profile, Sides* sides) {
        const std::size_t logFrom = CommandLog().size();
        ASSERT_NO_FATAL_FAILURE(OpenSides(profile, sides));
        ASSERT_TRUE(testing::Eventually([&] { return InboxWatchedSince(*sides, logFrom); }))
            << "the server never watched the Inbox for this logon";
    }
    // Whether the server's log shows, from `logFrom` on, the Inbox's watch line.
    static bool InboxWatchedSince(const Sides& sides, std::size_t logFrom) {
        StoreEntryId inbox{};
        std::memcpy(&inbox, sides.inboxId.data(), sizeof inbox);
        const std::string line = "\"idle_line\": \"+ " + std::to_string(inbox.owner) + " " +
                                 std::to_string(inbox.objectNumber) + "\"";
        return CommandLog().find(line, logFrom) != std::string::npos;
    }
    // The local store file and its Inbox (made at the first call), stamped with the server Inbox's
    // ID when the logon gave it.
    void OpenLocal(Sides* sides) {
        ULONG type = 0;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(storePath_, {}, &sides->local), S_OK);
        if (localInboxId_.empty()) {
            Ref<IMAPIFolder> top;
            ASSERT_EQ(mapi::localstore::test::OpenSubtree(sides->local.get(), &top), S_OK);
            ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0,
                                        &sides->localInbox),
                      S_OK);
            localInboxId_ = EntryIdOf(sides->localInbox.get());
        } else {
            ASSERT_EQ(
                sides->local->OpenEntry(static_cast<ULONG>(localInboxId_.size()),
                                        reinterpret_cast<LPENTRYID>(localInboxId_.data()), nullptr,
                                        MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&sides->localInbox)),
                S_OK);
        }
        sides->localInboxId = localInboxId_;
        if (!sides->inboxId.empty()) {
            SPropValue stamp = BinaryValue(PR_REMOTE_OBJECT_ENTRYID, sides->inboxId);
            ASSERT_EQ(sides->localInbox->SetProps(1, &stamp, nullptr), S_OK);
            ASSERT_EQ(sides->localInbox->SaveChanges(0), S_OK);
        }
    }

    // A child that scans the Inbox of `profile` (one new local message) and uploads it, killed at
    // the named point.
    win32::test::CrashRound UploadNewKilledAt(const char* point, const std::string& profile) {
        win32::test::CrashRoundOptions options;
        options.crashPoint = point;
        options.timeoutMilliseconds = 60000;
        return win32::test::RunCrashRound(
            [&](win32::test::Announcer& announcer) {
                SetLogHook(nullptr);
                Sides sides;
                OpenSides(profile, &sides);
                if (sides.inbox == nullptr || !sides.localInbox) {
                    ::_exit(21);
                }
                const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
                if (!ScanToEnd(*folder) || folder->localNewMsg.Count() != 1) {
                    ::_exit(24);
                }
                MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
                announcer.Announce("scanned");
                (void)folder->UploadNewMsg(&job);
                announcer.Announce("returned");
            },
            options);
    }

    // One upload pass of the folder's new messages: `local` went up cleanly and is mapped.
    static void ExpectUploaded(FolderSyncObject& folder, MsgStoreSyncJob& job, const Bytes& local) {
        EXPECT_TRUE(folder.UploadNewMsg(&job));
        EXPECT_FALSE(folder.uploadError);
        EXPECT_EQ(folder.localNewMsg.Count(), 0);
        EXPECT_TRUE(
            folder.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()), local.data()));
    }

    // Delivers `count` messages to alice's Inbox, numbered from `first`, and makes their local
    // copies (subject, Message-ID and the server identity the download stamps) unless told not
    // to. Their server IDs, in the order of their numbers.
    // Every `attachEvery`-th message (none for 0) carries a small attachment.
    std::vector<Bytes> Populate(Sides& sides, int first, int count, bool localCopies = true,
                                int attachEvery = 0) {
        for (int i = first; i < first + count; ++i) {
            const bool attached = attachEvery != 0 && (i - first) % attachEvery == 0;
            const std::string content =
                attached ? R"(MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b)" +
                               std::string(R"(\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n)") +
                               R"(--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: )" +
                               R"(attachment; filename=a)" + std::to_string(i) +
                               R"(.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDRA==\r\n--b--\r\n)"
                         : R"(\r\nbody\r\n)";
            const std::string answer = peer_->Control(
                R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Message-ID: )" +
                MessageId(i) + R"(\r\nSubject: )" + Token(i) + R"( deleted offline\r\n)" + content + R"("})");
            EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        }
        // The folder's table learns of the deliveries through the watcher's pushes.
        struct Found {
            Bytes id;
            int number;
            std::u16string subject;
        };
        std::vector<Found> found;
        const auto look = [&] {
            found.clear();
            IMAPITable* table = nullptr;
            if (sides.inbox->GetContentsTable(0, &table) != S_OK) {
                return false;
            }
            SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_SUBJECT_W}};
            LPSRowSet rows = nullptr;
            // Read to the end: one QueryRows answers with at most a window of the rows.
            const bool columnsSet = table->SetColumns(columns.AsTagArray(), 0) == S_OK;
            while (columnsSet && table->QueryRows(1000, 0, &rows) == S_OK && rows->cRows != 0) {
                for (ULONG r = 0; r < rows->cRows; ++r) {
                    const SPropValue* row = rows->aRow[r].lpProps;
                    if (PROP_TYPE(row[1].ulPropTag) != PT_UNICODE) {
                        continue;
                    }
                    const std::u16string subject(reinterpret_cast<const char16_t*>(row[1].Value.lpszW));
                    for (int i = first; i < first + count; ++i) {
                        const std::string token = Token(i);
                        if (subject.rfind(std::u16string(token.begin(), token.end()) + u" ", 0) == 0) {
                            found.push_back(
                                {Bytes(row[0].Value.bin.lpb, row[0].Value.bin.lpb + row[0].Value.bin.cb), i,
                                 subject});
                        }
                    }
                }
                FreeProws(rows);
                rows = nullptr;
            }
            FreeProws(rows);
            table->Release();
            return found.size() == static_cast<std::size_t>(count);
        };
        EXPECT_TRUE(testing::Eventually(look));
        // In the order of their numbers, whatever order the table's rows came in.
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.number < b.number; });
        std::vector<Bytes> ids;
        for (const Found& f : found) {
            ids.push_back(f.id);
            if (localCopies) {
                AddLocalCopy(sides, f.id, f.number, f.subject);
            }
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
        return ids;
    }
    void AddLocalCopy(Sides& sides, const Bytes& serverId, int i, const std::u16string& subject) {
        Ref<IMessage> copy;
        ASSERT_EQ(sides.localInbox->CreateMessage(nullptr, 0, &copy), S_OK);
        const std::string id = MessageId(i);
        const std::u16string wideId(id.begin(), id.end());
        // Unread, as the server delivered it.
        SPropValue values[5] = {BinaryValue(PR_REMOTE_OBJECT_ENTRYID, serverId),
                                BinaryValue(PR_REMOTE_PARENT_ENTRYID, sides.inboxId),
                                {},
                                {},
                                {}};
        values[4].ulPropTag = PR_MESSAGE_FLAGS;
        values[4].Value.l = 0;
        values[2].ulPropTag = PR_SUBJECT_W;
        values[2].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
        values[3].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
        values[3].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(wideId.c_str()));
        ASSERT_EQ(copy->SetProps(5, values, nullptr), S_OK);
        ASSERT_EQ(copy->SaveChanges(0), S_OK);
    }

    // The client deletes the local copies of these server messages while offline: what its
    // folder wrapper leaves behind (the messages gone, their server IDs in the removed list).
    void DeleteOffline(Sides& sides, const std::vector<Bytes>& serverIds) {
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        FolderSyncObject& scan = *folder;
        ASSERT_TRUE(ScanToEnd(scan));
        GenericFolderWrapper wrapper(sides.localInbox.get(), sides.localInboxId);
        for (const Bytes& serverId : serverIds) {
            ULONG size = 0;
            BYTE* local = nullptr;
            ASSERT_EQ(scan.eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>(serverId.size()),
                                         serverId.data(), &size, &local),
                      S_OK);
            SBinary bin{size, local};
            ENTRYLIST list{1, &bin};
            EXPECT_EQ(sides.localInbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
            MAPIFreeBuffer(local);
            ASSERT_EQ(wrapper.AddOfflineRmEntry(static_cast<ULONG>(serverId.size()), serverId.data()), S_OK);
        }
        ASSERT_EQ(wrapper.SaveOfflineRmEntries(), S_OK);
    }

    // A folder object over both Inboxes.
    static std::unique_ptr<FolderSyncObject> Folder(Sides& sides) {
        auto folder = std::make_unique<FolderSyncObject>(
            static_cast<ULONG>(sides.localInboxId.size()), sides.localInboxId.data(),
            static_cast<ULONG>(sides.inboxId.size()), sides.inboxId.data(), false, false);
        folder->localFolder = sides.localInbox.get();
        folder->localFolder->AddRef();
        folder->remoteFolder = sides.inbox;
        folder->remoteFolder->AddRef();
        return folder;
    }
    // The first scan of the local Inbox, which rebuilds the map and the queues from the store.
    static bool ScanToEnd(FolderSyncObject& folder) {
        for (int calls = 0; calls < 10; ++calls) {
            if (folder.StartContentSync(nullptr)) {
                return folder.syncType == kFolderSyncInitialUpdate;
            }
        }
        return false;
    }

    std::vector<Bytes> RemovedList(Sides& sides) {
        Ref<IMAPIFolder> fresh;
        ULONG type = 0;
        EXPECT_EQ(sides.local->OpenEntry(static_cast<ULONG>(sides.localInboxId.size()),
                                         reinterpret_cast<LPENTRYID>(sides.localInboxId.data()), nullptr, 0,
                                         &type, reinterpret_cast<LPUNKNOWN*>(&fresh)),
                  S_OK);
        return testing::BinariesOf(fresh.get(), PR_OFFLINE_REMOVED_ENTRYIDS);
    }

    std::vector<testing::LedgerEntry> Ledger(int first, int count, int deletedFrom) {
        std::vector<testing::LedgerEntry> entries;
        for (int i = first; i < first + count; ++i) {
            entries.push_back({MessageId(i), Token(i), "INBOX", i >= deletedFrom});
        }
        return entries;
    }
    std::vector<std::string> Check(const std::vector<testing::LedgerEntry>& entries, const std::string& point,
                                   std::size_t logFrom, std::vector<std::string> expect) {
        const std::string ledger = dir_ / "ledger.jsonl";
        testing::WriteLedger(ledger, entries);
        testing::FaultCheck check;
        check.serverDirectory = peer_->Directory();
        check.localStore = storePath_;
        check.ledger = ledger;
        check.point = point;
        check.commandLog = peer_->LogPath();
        check.commandLogFrom = logFrom;
        check.expectCommands = std::move(expect);
        return testing::ExpectLedgerHolds(SORVAN_PYTHON3, SORVAN_SYNC_CHECKER, check);
    }

    // The server Inbox opened afresh for the folder object, as Init opens it after a failed
    // download: its table and count read from the server, not from what the watcher pushed.
    static void ReopenServerFolder(Sides& sides, FolderSyncObject& folder) {
        ULONG type = 0;
        LPUNKNOWN fresh = nullptr;
        ASSERT_EQ(sides.server->OpenEntry(static_cast<ULONG>(sides.inboxId.size()),
                                          reinterpret_cast<LPENTRYID>(sides.inboxId.data()), nullptr,
                                          MAPI_BEST_ACCESS, &type, &fresh),
                  S_OK);
        folder.remoteFolder->Release();
        folder.remoteFolder = static_cast<IMAPIFolder*>(fresh);
    }
    // Deep scans and downloads until the counts of the two Inboxes agree twice in a row.
    static void ConvergeByDeepScan(Sides& sides, FolderSyncObject& folder) {
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        for (int checks = 0;; ++checks) {
            ASSERT_LT(checks, 10);
            ASSERT_NO_FATAL_FAILURE(ReopenServerFolder(sides, folder));
            const bool scan = folder.CheckContentCount(nullptr);
            if (!scan && folder.lastLocalContentCount == folder.lastRemoteContentCount && checks > 0) {
                return;
            }
            for (int calls = 0; folder.ContinueDeepScan(nullptr); ++calls) {
                ASSERT_LT(calls, 100);
            }
            for (int calls = 0; folder.remoteNewMsg.Count() != 0; ++calls) {
                ASSERT_LT(calls, 100);
                (void)folder.DownloadNewMsg(&job);
            }
            (void)folder.DownloadDeletedMsg(&job);
            folder.needContentScan = false;
        }
    }
    // The server Inbox's key, from the folder opened afresh as the synchroniser's init opens it.
    static LONGLONG ServerKey(Sides& sides) {
        Ref<IMAPIFolder> fresh;
        ULONG type = 0;
        LPSPropValue key = nullptr;
        LONGLONG value = 0;
        if (sides.server->OpenEntry(static_cast<ULONG>(sides.inboxId.size()),
                                    reinterpret_cast<LPENTRYID>(sides.inboxId.data()), nullptr,
                                    MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(&fresh)) == S_OK &&
            HrGetOneProp(fresh.get(), PR_FOLDER_SYNC_KEY, &key) == S_OK) {
            value = key->Value.li.QuadPart;
        }
        MAPIFreeBuffer(key);
        return value;
    }
    // Runs `request` on the control port, a change of the Inbox's `message` or a push naming it, and
    // waits until the store has handled the push it makes (heard as the message's modification).
    // The store handles pushes one at a time in the order they came: nothing pushed before it is
    // left to land on an open folder or to run on the session. The Inbox must be watched
    // (OpenWatchedSides), and `message` pushed as changed by nothing else meanwhile.
    void AwaitPush(Sides& sides, const Bytes& message, const std::string& request) {
        testing::MessageModifiedSink heard(sides.server, message);
        ASSERT_TRUE(heard.Advised());
        const std::string answer = peer_->Control(request);
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        ASSERT_TRUE(testing::Eventually([&] { return heard.Count() > 0; }))
            << "the store never handled the push of " << request;
    }
    // The agreed state as a completed update leaves it: the server Inbox's key on the local one.
    static void AgreeOnKey(Sides& sides, LONGLONG* agreed) {
        *agreed = ServerKey(sides);
        ASSERT_NE(*agreed, 0);
        SPropValue key{};
        key.ulPropTag = PR_FOLDER_SYNC_KEY;
        key.Value.li.QuadPart = *agreed;
        ASSERT_EQ(sides.localInbox->SetProps(1, &key, nullptr), S_OK);
        ASSERT_EQ(sides.localInbox->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }

    // A point of a case table: a fault rule's kind ("kill" for a named crash point, "" for a clean
    // run where a test plays those too), the command it hits or the named point, and for a
    // request cut the bytes let through.
    struct FaultPoint {
        const char* kind;
        const char* command;
        int afterBytes;
    };
    // A fault rule of the control port on alice's next `command`.
    void ArmFault(const char* kind, const char* command, int afterBytes) {
        const std::string rule = peer_->Control(
            R"({"op": "fault", "kind": ")" + std::string(kind) + R"(", "command": ")" + command +
            R"(", "user": "alice", "after_bytes": )" + std::to_string(afterBytes) + "}");
        ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
    }
    // The fault struck (the connection was dropped and the session logged on again), the
    // removed-entries list is empty and the checker finds the ledger held; the rule goes.
    void ExpectDroppedAndSettled(Sides& sides, std::size_t logFrom, const std::string& kind,
                                 const char* command, const std::vector<testing::LedgerEntry>& ledger,
                                 const std::string& point) {
        const std::string log = CommandLog().substr(logFrom);
        EXPECT_NE(log.find(R"("command": "LOGIN")"), std::string::npos) << log;
        EXPECT_NE(log.find(kind == "drop_request"      ? "request_cut_after"
                           : kind == "drop_before_run" ? "dropped_unrun"
                                                       : command),
                  std::string::npos);
        EXPECT_TRUE(RemovedList(sides).empty());
        Check(ledger, point, 0, {});
        (void)peer_->Control(R"({"op": "clear_faults"})");
    }
    // Three server messages with local copies, numbered from `first`, and the race of each: the
    // first edited here (its subject, with the record the message wrapper keeps) and deleted on
    // the server, the second deleted here and edited on the server, the third deleted on both.
    void Race(Sides& sides, int first, std::vector<Bytes>* ids) {
        *ids = Populate(sides, first, 3);
        ASSERT_EQ(ids->size(), 3u);
        ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, {(*ids)[1], (*ids)[2]}));
        {
            const std::unique_ptr<FolderSyncObject> scan = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*scan));
            ULONG size = 0;
            BYTE* local = nullptr;
            ASSERT_EQ(scan->eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>((*ids)[0].size()),
                                          (*ids)[0].data(), &size, &local),
                      S_OK);
            Ref<IMessage> message;
            ULONG type = 0;
            const HRESULT opened =
                sides.localInbox->OpenEntry(size, reinterpret_cast<LPENTRYID>(local), nullptr, MAPI_MODIFY,
                                            &type, reinterpret_cast<LPUNKNOWN*>(&message));
            MAPIFreeBuffer(local);
            ASSERT_EQ(opened, S_OK);
            const std::string text = Token(first) + " edited here";
            const std::u16string subject(text.begin(), text.end());
            ULONG changed[] = {PR_SUBJECT_W};
            SPropValue values[2]{};
            values[0].ulPropTag = PR_SUBJECT_W;
            values[0].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
            values[1].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            values[1].Value.MVl = {1, reinterpret_cast<LONG*>(changed)};
            ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        for (const Bytes* id : {&(*ids)[0], &(*ids)[2]}) {
            const std::string answer =
                peer_->Control(R"({"op": "delete", "user": "alice", "uid": )" + UidOf(*id) + "}");
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        }
        const std::string answer =
            peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + UidOf((*ids)[1]) +
                           R"(, "mime": "Message-ID: )" + MessageId(first + 1) + R"(\r\nSubject: )" +
                           Token(first + 1) + R"( edited on the server\r\n\r\nnew body\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }
    // One round of the folder's content work after the race, as the driver runs it from a fresh
    // scan: the changes the update from the server reports, then the steps.
    void RaceRound(Sides& sides, const std::vector<std::vector<Bytes>>& races, FolderSyncObject& folder) {
        ASSERT_TRUE(ScanToEnd(folder));
        folder.syncType =
            kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
        for (const std::vector<Bytes>& ids : races) {
            folder.RemoteMsgDeleted(static_cast<ULONG>(ids[0].size()), ids[0].data());
            folder.RemoteMsgDeleted(static_cast<ULONG>(ids[2].size()), ids[2].data());
            folder.RemoteMsgModified(static_cast<ULONG>(ids[1].size()), ids[1].data(), 0);
        }
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        for (int calls = 0; calls < 10 && folder.DownloadModifiedMsg(&job); ++calls) {
        }
        (void)folder.DownloadDeletedMsg(&job);
        (void)folder.UploadDeletedMsg(&job);
        (void)folder.DownloadNewMsg(&job);
        (void)folder.UploadNewMsg(&job);
        (void)folder.UploadDeletedMsg(&job);
    }
    static int PendingOf(FolderSyncObject& folder) {
        return folder.localNewMsg.Count() + folder.remoteNewMsg.Count() + folder.localDelMsg.Count() +
               folder.remoteDelMsg.Count() + folder.remoteModifiedMsg.Count();
    }
    static std::string UidOf(const Bytes& id) {
        StoreEntryId entry{};
        std::memcpy(&entry, id.data(), std::min(id.size(), sizeof entry));
        return std::to_string(entry.objectNumber);
    }

    // Server IDs handed from a child to the parent, one hex line each.
    static void SaveIds(const std::string& path, const std::vector<Bytes>& ids) {
        std::ofstream out(path);
        for (const Bytes& id : ids) {
            for (BYTE b : id) {
                out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
            }
            out << '\n';
        }
    }
    static std::vector<Bytes> LoadIds(const std::string& path) {
        std::vector<Bytes> ids;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            Bytes id;
            for (std::size_t k = 0; k + 1 < line.size(); k += 2) {
                id.push_back(static_cast<BYTE>(std::stoi(line.substr(k, 2), nullptr, 16)));
            }
            ids.push_back(std::move(id));
        }
        return ids;
    }

    static std::string MessageId(int i) { return "<deleted-" + std::to_string(i) + "@offline.test>"; }
    static std::string Token(int i) { return "del-" + std::to_string(i); }

    testing::ScopedLogCapture capture_;
    MemoryFolder dir_;
    std::string storePath_ = dir_ / "offline.store";
    Bytes localInboxId_;
};

// Four messages, two deleted offline: one pass deletes both on the server with one expunge, the
// removed list empties, and the checker finds the other two once on each side.
TEST_F(FolderSyncUploadMailboxTest, ACleanPassDeletesTheOfflineDeletionsOnceInOneExpunge) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("deleting", &sides));
    const std::vector<Bytes> ids = Populate(sides, 0, 4);
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, {ids[2], ids[3]}));

    const std::unique_ptr<FolderSyncObject> object = Folder(sides);
    FolderSyncObject& folder = *object;
    ASSERT_TRUE(ScanToEnd(folder));
    EXPECT_EQ(folder.localDelMsg.Count(), 2);
    const std::size_t logFrom = FileSize(peer_->LogPath());
    EXPECT_TRUE(folder.UploadDeletedMsg(nullptr));
    EXPECT_EQ(folder.localDelMsg.Count(), 0);
    EXPECT_EQ(folder.retryLocalDelMsg.Count(), 0);
    EXPECT_TRUE(RemovedList(sides).empty());
    EXPECT_EQ(folder.eidMap.Count(), 2);
    Check(Ledger(0, 4, 2), "clean", logFrom, {"UID EXPUNGE=1", "UID STORE=1"});
}

// A local deletion given up because its message is in the folder again (moved away offline,
// which lists it as removed, and moved back) leaves the removed list with the scan that finds it:
// later scans queue it no more, nothing goes to the server, and the message stays on both sides.
TEST_F(FolderSyncUploadMailboxTest, ACancelledDeletionIsNotQueuedAgainByLaterScans) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("cancelled", &sides));
    const std::vector<Bytes> ids = Populate(sides, 780, 2);
    ASSERT_EQ(ids.size(), 2u);
    {
        GenericFolderWrapper wrapper(sides.localInbox.get(), sides.localInboxId);
        ASSERT_EQ(wrapper.AddOfflineRmEntry(static_cast<ULONG>(ids[1].size()), ids[1].data()), S_OK);
        ASSERT_EQ(wrapper.SaveOfflineRmEntries(), S_OK);
    }
    ASSERT_EQ(RemovedList(sides), std::vector<Bytes>{ids[1]});
    const std::size_t logFrom = FileSize(peer_->LogPath());
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_TRUE(ScanToEnd(*folder));
        EXPECT_EQ(folder->localDelMsg.Count(), 0);
        EXPECT_TRUE(RemovedList(sides).empty());
        EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
        EXPECT_EQ(folder->eidMap.Count(), 2);
    }
    Check(Ledger(780, 2, 782), "cancelled deletion", logFrom, {"UID EXPUNGE=0", "UID STORE=0"});
}

// The connection dropped under each command of the deletion: after its request (the server reads
// part of it and closes: the command never runs) or after its reply (the command ran, the client
// never heard). The passes that follow, each putting the retried IDs back as the content pass
// does, delete each message once and lose none; the checker judges every round.
TEST_F(FolderSyncUploadMailboxTest, DroppedConnectionsUnderEachCommandDeleteOnceAndLoseNothing) {
    using Case = FaultPoint;
    const Case cases[] = {
        {"drop_request", "UID STORE", 12}, {"drop_request", "UID EXPUNGE", 12},   {"drop", "UID STORE", 0},
        {"drop", "UID EXPUNGE", 0},        {"drop_before_run", "UID EXPUNGE", 0},
    };
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("dropped", &sides));
    std::vector<testing::LedgerEntry> ledger;
    int first = 100;
    for (const Case& c : cases) {
        const std::string point = std::string(c.kind) + " " + c.command;
        SCOPED_TRACE(point);
        const std::vector<Bytes> ids = Populate(sides, first, 3);
        ASSERT_EQ(ids.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, {ids[1], ids[2]}));
        for (const testing::LedgerEntry& entry : Ledger(first, 3, first + 1)) {
            ledger.push_back(entry);
        }
        first += 3;
        ASSERT_NO_FATAL_FAILURE(ArmFault(c.kind, c.command, c.afterBytes));

        const std::size_t logFrom = FileSize(peer_->LogPath());
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_TRUE(ScanToEnd(*folder));
        ASSERT_EQ(folder->localDelMsg.Count(), 2);
        int passes = 0;
        while (folder->localDelMsg.Count() != 0 && passes < 3) {
            ++passes;
            (void)folder->UploadDeletedMsg(nullptr);
            ASSERT_EQ(folder->retryLocalDelMsg.AddAllTo(folder->localDelMsg), S_OK);
            folder->retryLocalDelMsg.Clear();
        }
        EXPECT_EQ(folder->localDelMsg.Count(), 0) << passes << " passes";
        ExpectDroppedAndSettled(sides, logFrom, c.kind, c.command, ledger, point);
        if (HasFailure()) {
            break;
        }
    }
}

// Copies made offline of a message of another server folder: the server copies its own message
// into the Inbox in one command and the copy is paired with the local one (the checker finds it
// once on each side); a copy whose source folder is gone, or whose server copy is refused,
// becomes a new message of its own, its server identity gone.
TEST_F(FolderSyncUploadMailboxTest, CopiesMadeOfflineArePairedOrBecomeNewMessages) {
    const std::string made = peer_->Control(R"({"op": "create_folder", "user": "alice", "path": "Archive"})");
    const std::size_t at = made.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << made;
    const ULONG archiveNumber = static_cast<ULONG>(std::stoul(made.substr(at + 6)));
    for (int i = 200; i < 203; ++i) {
        const std::string answer = peer_->Control(
            R"({"op": "deliver", "user": "alice", "folder": "Archive", "filters": false, "mime": "Message-ID: )" +
            MessageId(i) + R"(\r\nSubject: )" + Token(i) + R"( copied offline\r\n\r\nbody\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("copying", &sides));
    StoreEntryId archiveId = sides.server->MakeFolderEntryId(sides.user, archiveNumber);
    const Bytes archive(reinterpret_cast<BYTE*>(&archiveId),
                        reinterpret_cast<BYTE*>(&archiveId) + sizeof archiveId);
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    ASSERT_EQ(sides.server->OpenEntry(sizeof archiveId, reinterpret_cast<LPENTRYID>(&archiveId), nullptr, 0,
                                      &type, &unknown),
              S_OK);
    IMAPIFolder* archiveFolder = static_cast<IMAPIFolder*>(unknown);
    std::vector<std::pair<Bytes, std::u16string>> sources;
    {
        IMAPITable* table = nullptr;
        ASSERT_EQ(archiveFolder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_SUBJECT_W}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SPropValue* row = rows->aRow[r].lpProps;
            sources.emplace_back(Bytes(row[0].Value.bin.lpb, row[0].Value.bin.lpb + row[0].Value.bin.cb),
                                 reinterpret_cast<const char16_t*>(row[1].Value.lpszW));
        }
        FreeProws(rows);
        table->Release();
    }
    archiveFolder->Release();
    ASSERT_EQ(sources.size(), 3u);
    std::sort(sources.begin(), sources.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);

    struct Case {
        const char* name;
        bool folderGone;  // the source folder's ID names no folder
        bool refused;     // the server refuses the copy
        bool paired;
    };
    const Case cases[] = {
        {"copied on the server", false, false, true},
        {"source folder gone", true, false, false},
        {"copy refused", false, true, false},
    };
    std::vector<testing::LedgerEntry> ledger;
    for (std::size_t k = 0; k < 3; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const int number = 200 + static_cast<int>(k);
        // The local copy as the folder wrapper leaves it: the source's server identity kept.
        const std::u16string& subject = sources[k].second;
        const std::string token = Token(number) + " ";
        ASSERT_EQ(subject.rfind(std::u16string(token.begin(), token.end()), 0), 0u);
        Bytes sourceFolder = archive;
        if (c.folderGone) {
            StoreEntryId none = sides.server->MakeFolderEntryId(sides.user, 999999);
            sourceFolder.assign(reinterpret_cast<BYTE*>(&none), reinterpret_cast<BYTE*>(&none) + sizeof none);
        }
        Ref<IMessage> copy;
        ASSERT_EQ(sides.localInbox->CreateMessage(nullptr, 0, &copy), S_OK);
        const std::string id = MessageId(number);
        const std::u16string wideId(id.begin(), id.end());
        SPropValue values[5] = {BinaryValue(PR_REMOTE_OBJECT_ENTRYID, sources[k].first),
                                BinaryValue(PR_REMOTE_PARENT_ENTRYID, sourceFolder),
                                {},
                                {},
                                {}};
        values[2].ulPropTag = PR_SUBJECT_W;
        values[2].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
        values[3].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
        values[3].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(wideId.c_str()));
        values[4].ulPropTag = PR_MESSAGE_FLAGS;
        values[4].Value.l = 0;
        ASSERT_EQ(copy->SetProps(5, values, nullptr), S_OK);
        ASSERT_EQ(copy->SaveChanges(0), S_OK);
        const Bytes local = EntryIdOf(copy.get());
        copy.Reset();

        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        folder->syncType = 0xF;
        folder->LocalMsgCopied(static_cast<ULONG>(local.size()), local.data(),
                               static_cast<ULONG>(sources[k].first.size()), sources[k].first.data(),
                               static_cast<ULONG>(sourceFolder.size()), sourceFolder.data(), false);
        if (c.refused) {
            const std::string rule = peer_->Control(
                R"({"op": "fault", "kind": "refuse", "command": "UID VYNCOPY", "user": "alice", "status": "NO", "text": "no room"})");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
        }
        const std::size_t logFrom = FileSize(peer_->LogPath());
        EXPECT_TRUE(folder->UploadCopyMsg(&job));
        EXPECT_EQ(folder->localCopyMsg.Count(), 0);
        const bool mapped =
            folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()), local.data());
        EXPECT_EQ(mapped, c.paired);
        EXPECT_EQ(folder->localNewMsg.Find(static_cast<ULONG>(local.size()), local.data()), !c.paired);
        Ref<IMessage> reread;
        ASSERT_EQ(sides.localInbox->OpenEntry(static_cast<ULONG>(local.size()),
                                              reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(local.data())),
                                              nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&reread)),
                  S_OK);
        const Bytes stamped = testing::BinaryOf(reread.get(), PR_REMOTE_OBJECT_ENTRYID);
        if (c.paired) {
            EXPECT_EQ(stamped.size(), sizeof(StoreEntryId));
            EXPECT_NE(stamped, sources[k].first);
            EXPECT_EQ(testing::BinaryOf(reread.get(), PR_REMOTE_PARENT_ENTRYID), sides.inboxId);
            ledger.push_back({MessageId(number), Token(number), "INBOX", false});
            Check(ledger, c.name, logFrom, {"UID VYNCOPY=1"});
        } else {
            EXPECT_TRUE(stamped.empty()) << "a demoted copy keeps no server identity";
            EXPECT_TRUE(testing::BinaryOf(reread.get(), PR_REMOTE_PARENT_ENTRYID).empty());
            // The gone folder is never asked to copy; the refused copy was asked once.
            const std::string log = CommandLog().substr(logFrom);
            EXPECT_EQ(log.find(R"("command": "UID VYNCOPY")") != std::string::npos, c.refused);
            if (c.refused) {
                EXPECT_NE(log.find(R"("status": "NO")"), std::string::npos);
            }
            // The demoted copy goes up as a new message: one save, mapped, and a second pass adds
            // nothing.
            (void)peer_->Control(R"({"op": "clear_faults"})");
            const std::size_t uploadFrom = FileSize(peer_->LogPath());
            ExpectUploaded(*folder, job, local);
            EXPECT_FALSE(folder->UploadNewMsg(&job)) << "nothing left to upload";
            ledger.push_back({MessageId(number), Token(number), "INBOX", false});
            Check(ledger, std::string(c.name) + ", then uploaded", uploadFrom, {"VYNSAVE=1"});
        }
        (void)peer_->Control(R"({"op": "clear_faults"})");
        if (HasFailure()) {
            break;
        }
    }
}

// A pass killed between the server's deletion and the update of the removed-entries list: the
// server has deleted the two messages, the list still names them. The pass after the restart
// finds them gone on both sides, empties the list and deletes nothing else; the checker finds
// each kept message once on each side and the deleted ones nowhere.
TEST_F(FolderSyncUploadMailboxTest, APassKilledAfterTheServerDeletionDeletesNothingMoreAfterTheRestart) {
    // The child does all the work with the server (a process forked while logons' threads run
    // could inherit a lock one of them held); the parent makes the local store beforehand.
    {
        Sides local;
        ASSERT_NO_FATAL_FAILURE(OpenLocal(&local));
    }
    EndLogons();
    win32::test::CrashRoundOptions options;
    options.crashPoint = "foldersync.delete.removed";
    options.timeoutMilliseconds = 60000;
    const win32::test::CrashRound round = win32::test::RunCrashRound(
        [&](win32::test::Announcer& announcer) {
            SetLogHook(nullptr);  // the parent's capture is not the child's
            Sides sides;
            OpenSides("killed", &sides);
            if (sides.inbox == nullptr || !sides.localInbox) {
                ::_exit(21);
            }
            const std::vector<Bytes> ids = Populate(sides, 10, 4);
            if (ids.size() != 4) {
                ::_exit(22);
            }
            DeleteOffline(sides, {ids[2], ids[3]});
            if (RemovedList(sides).size() != 2) {
                ::_exit(23);
            }
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            if (!ScanToEnd(*folder) || folder->localDelMsg.Count() != 2) {
                ::_exit(24);
            }
            announcer.Announce("scanned");
            (void)folder->UploadDeletedMsg(nullptr);
            announcer.Announce("returned");
        },
        options);
    ASSERT_FALSE(round.timedOut);
    ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
    EXPECT_EQ(round.announced, std::vector<std::string>{"scanned"});
    // Killed after the server's deletion: both sides are right already, only the list lags.
    Check(Ledger(10, 4, 12), "SIGKILL at foldersync.delete.removed", 0, {});

    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("restarted", &sides));
    EXPECT_EQ(RemovedList(sides).size(), 2u) << "the kill came before the list was updated";
    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    EXPECT_EQ(folder->localDelMsg.Count(), 2);
    EXPECT_EQ(folder->eidMap.Count(), 2);
    const std::size_t logFrom = FileSize(peer_->LogPath());
    EXPECT_TRUE(folder->UploadDeletedMsg(nullptr));
    EXPECT_EQ(folder->localDelMsg.Count(), 0);
    EXPECT_EQ(folder->retryLocalDelMsg.Count(), 0);
    EXPECT_FALSE(folder->uploadError);
    EXPECT_TRUE(RemovedList(sides).empty());
    EXPECT_EQ(folder->eidMap.Count(), 2);
    Check(Ledger(10, 4, 12), "SIGKILL at foldersync.delete.removed, then a restart", logFrom,
          {"UID EXPUNGE=1"});
}

// A message made in the local Inbox while offline, with its Message-ID and subject token.
Bytes AddLocalNew(Sides& sides, const std::string& messageId, const std::string& token) {
    Ref<IMessage> message;
    EXPECT_EQ(sides.localInbox->CreateMessage(nullptr, 0, &message), S_OK);
    const std::u16string id(messageId.begin(), messageId.end());
    const std::u16string subject = std::u16string(token.begin(), token.end()) + u" made offline";
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_SUBJECT_W;
    values[0].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
    values[1].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
    values[1].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(id.c_str()));
    values[2].ulPropTag = PR_MESSAGE_FLAGS;
    values[2].Value.l = MSGFLAG_READ;
    EXPECT_EQ(message->SetProps(3, values, nullptr), S_OK);
    EXPECT_EQ(message->SaveChanges(0), S_OK);
    return EntryIdOf(message.get());
}

// A local message of the Inbox opened for writing.
void OpenLocalForWrite(Sides& sides, const Bytes& id, IMessage** message) {
    ULONG type = 0;
    ASSERT_EQ(sides.localInbox->OpenEntry(static_cast<ULONG>(id.size()),
                                          reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                          MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(message)),
              S_OK);
}

// A new message made offline: one pass stores it once, maps it and stamps it, the marker gone;
// a pass killed before the server save, or between the save and the stamp, leaves after the
// restart one message on each side, mapped (the second finds its earlier upload by the marker
// and writes into it); a connection dropped under the upload's request stores nothing, and the
// rescanned pass after it stores the message once.
TEST_F(FolderSyncUploadMailboxTest, ANewMessageMadeOfflineIsUploadedOnce) {
    // The kill rounds fork this process. A logon's threads (its watcher handles the pushes of the
    // parent's own uploads just before a fork) could hold a lock at that moment, which the child
    // would then wait for until the round's time-out: the parent's logons end, and their threads
    // with them, before each round.
    const auto endLogons = [this] { EndLogons(); };
    {
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("uploading-new", &sides));
        const Bytes local = AddLocalNew(sides, MessageId(300), Token(300));
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_TRUE(ScanToEnd(*folder));
        ASSERT_EQ(folder->localNewMsg.Count(), 1);
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        const std::size_t logFrom = FileSize(peer_->LogPath());
        ExpectUploaded(*folder, job, local);
        Check({{MessageId(300), Token(300), "INBOX", false}}, "clean upload", logFrom, {"VYNSAVE=1"});
        const std::string log = CommandLog().substr(logFrom);
        EXPECT_EQ(log.find("SEARCH"), std::string::npos) << "a fresh marker needs no look-up";
    }
    endLogons();
    // Killed before the server save: stored once after the restart. Killed between the save and
    // the stamp: the restart pairs the message with its earlier upload, nothing stored again; or,
    // when the message was changed in between, writes the change into it (one more save, the
    // checker finds both sides with the changed subject).
    struct Killed {
        const char* point;
        int number;
        bool changedBeforeRestart;
        const char* saves;
    };
    std::vector<testing::LedgerEntry> ledger = {{MessageId(300), Token(300), "INBOX", false}};
    for (const Killed& k : {Killed{"upload-new-marked", 301, false, "VYNSAVE=1"},
                            Killed{"upload-new-saved", 302, false, "VYNSAVE=0"},
                            Killed{"upload-new-saved", 304, true, "VYNSAVE=1"}}) {
        SCOPED_TRACE(std::string(k.point) + " " + std::to_string(k.number));
        Bytes made;
        {
            Sides local;
            ASSERT_NO_FATAL_FAILURE(OpenLocal(&local));
            made = AddLocalNew(local, MessageId(k.number), Token(k.number));
        }
        ledger.push_back({MessageId(k.number), Token(k.number), "INBOX", false});
        const win32::test::CrashRound round = UploadNewKilledAt(k.point, std::string("killed-") + k.point);
        ASSERT_FALSE(round.timedOut);
        ASSERT_TRUE(round.killed) << "exit " << round.exitCode;

        {
            Sides sides;
            ASSERT_NO_FATAL_FAILURE(OpenSides(std::string("restarted-") + std::to_string(k.number), &sides));
            if (k.changedBeforeRestart) {
                Ref<IMessage> message;
                ULONG type = 0;
                ASSERT_EQ(sides.localInbox->OpenEntry(
                              static_cast<ULONG>(made.size()), reinterpret_cast<LPENTRYID>(made.data()),
                              nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                          S_OK);
                const std::string token = Token(k.number);
                const std::u16string subject =
                    std::u16string(token.begin(), token.end()) + u" changed offline";
                SPropValue value{};
                value.ulPropTag = PR_SUBJECT_W;
                value.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
                ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
                ASSERT_EQ(message->SaveChanges(0), S_OK);
            }
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            ASSERT_EQ(folder->localNewMsg.Count(), 1);
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
            const std::size_t logFrom = FileSize(peer_->LogPath());
            const std::size_t linesFrom = capture_.Lines().size();
            const auto logged = [&](const std::string& text) {
                const std::vector<testing::CapturedLine> lines = capture_.Lines();
                return std::any_of(
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesFrom, lines.size())),
                    lines.end(), [&](const testing::CapturedLine& line) {
                        return line.text.find(text) != std::string::npos;
                    });
            };
            EXPECT_TRUE(folder->UploadNewMsg(&job));
            EXPECT_FALSE(folder->uploadError);
            EXPECT_EQ(folder->localNewMsg.Count(), 0);
            EXPECT_EQ(folder->eidMap.Count(), static_cast<std::int32_t>(ledger.size()));
            const bool saved = std::string(k.point) == "upload-new-saved";
            EXPECT_EQ(logged("paired with its earlier upload"), saved && !k.changedBeforeRestart);
            EXPECT_EQ(logged("earlier upload found on the server"), saved && k.changedBeforeRestart);
            Check(ledger, std::string("SIGKILL at ") + k.point + ", then a restart", logFrom, {k.saves});
            if (HasFailure()) {
                return;
            }
        }
        endLogons();
    }
    {
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("dropped-new", &sides));
        (void)AddLocalNew(sides, MessageId(303), Token(303));
        ledger.push_back({MessageId(303), Token(303), "INBOX", false});
        const std::string rule = peer_->Control(
            R"({"op": "fault", "kind": "drop_request", "command": "VYNSAVE", "user": "alice", "after_bytes": 60})");
        ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
        const std::size_t logFrom = FileSize(peer_->LogPath());
        int passes = 0;
        bool mapped = false;
        while (!mapped && passes < 3) {
            ++passes;
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
            (void)folder->UploadNewMsg(&job);
            mapped = folder->localNewMsg.Count() == 0 && !folder->uploadError;
        }
        EXPECT_TRUE(mapped) << passes << " passes";
        EXPECT_NE(CommandLog().substr(logFrom).find("request_cut_after"), std::string::npos)
            << "the fault struck";
        (void)peer_->Control(R"({"op": "clear_faults"})");
        Check(ledger, "drop_request VYNSAVE", 0, {});
    }
}

// A new message whose upload is cut after the server's save and before its property save: the
// server copy lacks the message's categories. In the passes after, whichever step meets that copy
// first (the download of the server's new message, as a real pass does first, or the upload
// finding it by the marker), the whole message goes into it: one message on each side, mapped,
// its categories on the server too.
TEST_F(FolderSyncUploadMailboxTest, AnUploadCutBeforeItsPropertySaveGoesUpWhole) {
    struct Case {
        const char* kind;
        const char* command;
        int afterBytes;
        bool downloadFirst;
        int number;  // numbers no other test of the shared server uses
    };
    const Case cases[] = {
        {"drop_request", "VYNSETMSG", 12, true, 320},
        {"drop", "VYNSAVE", 0, true, 321},
        {"drop", "VYNSAVE", 0, false, 322},
    };
    const std::u16string category = u"Cut upload";
    const auto categoriesOf = [&](IMessage* message) {
        std::vector<std::u16string> out;
        ULONG tag = 0;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(ConflictCategoriesTag(message, false, &tag)) &&
            HrGetOneProp(message, tag, &value) == S_OK) {
            for (ULONG k = 0; k < value->Value.MVszW.cValues; ++k) {
                out.emplace_back(reinterpret_cast<const char16_t*>(value->Value.MVszW.lppszW[k]));
            }
        }
        MAPIFreeBuffer(value);
        return out;
    };
    // The server messages of the Inbox going by `messageId`.
    const auto serverIds = [](IMAPIFolder* inbox, const std::string& messageId) {
        std::vector<Bytes> out;
        const std::u16string wanted(messageId.begin(), messageId.end());
        Ref<IMAPITable> table;
        EXPECT_EQ(inbox->GetContentsTable(MAPI_UNICODE, &table), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_INTERNET_MESSAGE_ID_W}};
        EXPECT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        for (;;) {
            LPSRowSet rows = nullptr;
            if (FAILED(table->QueryRows(64, 0, &rows)) || rows == nullptr || rows->cRows == 0) {
                FreeProws(rows);
                return out;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* props = rows->aRow[r].lpProps;
                if (rows->aRow[r].cValues == 2 && props[0].ulPropTag == PR_ENTRYID &&
                    props[1].ulPropTag == PR_INTERNET_MESSAGE_ID_W && props[1].Value.lpszW != nullptr &&
                    wanted == reinterpret_cast<const char16_t*>(props[1].Value.lpszW)) {
                    out.emplace_back(props[0].Value.bin.lpb, props[0].Value.bin.lpb + props[0].Value.bin.cb);
                }
            }
            FreeProws(rows);
        }
    };
    std::vector<testing::LedgerEntry> ledger;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.command + (c.downloadFirst ? ", download first" : ""));
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("cut-upload-" + std::to_string(c.number), &sides));
        const Bytes local = AddLocalNew(sides, MessageId(c.number), Token(c.number));
        {
            Ref<IMessage> message;
            ASSERT_NO_FATAL_FAILURE(OpenLocalForWrite(sides, local, &message));
            ULONG tag = 0;
            ASSERT_EQ(ConflictCategoriesTag(message.get(), true, &tag), S_OK);
            LPWSTR names[] = {const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(category.c_str()))};
            SPropValue value{};
            value.ulPropTag = tag;
            value.Value.MVszW = {1, names};
            ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        ledger.push_back({MessageId(c.number), Token(c.number), "INBOX", false});
        const std::string rule = peer_->Control(
            R"({"op": "fault", "kind": ")" + std::string(c.kind) + R"(", "command": ")" + c.command +
            R"(", "user": "alice", "after_bytes": )" + std::to_string(c.afterBytes) + "}");
        ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
        const std::size_t logFrom = FileSize(peer_->LogPath());
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        {
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            (void)folder->UploadNewMsg(&job);
            EXPECT_TRUE(folder->uploadError);
        }
        EXPECT_NE(CommandLog().substr(logFrom).find(
                      std::string(c.kind) == "drop_request" ? "request_cut_after" : c.command),
                  std::string::npos)
            << "the fault struck";
        (void)peer_->Control(R"({"op": "clear_faults"})");
        Bytes remote;
        for (int pass = 0; pass < 2; ++pass) {
            // Each pass rebuilds the queues from the local store, as the next round does.
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            if (c.downloadFirst && pass == 0) {
                const std::vector<Bytes> found = serverIds(sides.inbox, MessageId(c.number));
                ASSERT_EQ(found.size(), 1u) << "the server kept the cut upload's save";
                remote = found[0];
                (void)folder->remoteNewMsg.Add(static_cast<ULONG>(remote.size()), remote.data());
                while (folder->DownloadNewMsg(&job)) {
                }
            }
            while (folder->UploadNewMsg(&job)) {
            }
            while (folder->UploadModifiedMsg(&job)) {
            }
            EXPECT_FALSE(folder->uploadError) << "pass " << pass;
        }
        const std::vector<Bytes> found = serverIds(sides.inbox, MessageId(c.number));
        ASSERT_EQ(found.size(), 1u);
        remote = found[0];
        Ref<IMessage> server;
        ULONG type = 0;
        ASSERT_EQ(sides.inbox->OpenEntry(static_cast<ULONG>(remote.size()),
                                         reinterpret_cast<LPENTRYID>(remote.data()), nullptr, 0, &type,
                                         reinterpret_cast<LPUNKNOWN*>(&server)),
                  S_OK);
        EXPECT_EQ(categoriesOf(server.get()), std::vector<std::u16string>{category});
        Check(ledger, std::string("cut upload, ") + c.kind + " " + c.command, 0, {});
        if (HasFailure()) {
            break;
        }
    }
}

// A message submitted offline whose pass is killed before the server's submission is submitted
// once after the restart; killed after the server took the submission and before the local
// record, it is not submitted again: the server copy stays the only one, and the local message
// stays, marked and reported, its record written. When the restarted pass meets the server copy
// as a new message first (a real pass downloads before it uploads), the marker pairs the two and
// the offline submission leaves with the stamp: the upload of its changes would submit it again.
TEST_F(FolderSyncUploadMailboxTest, AnOfflineSubmissionKilledAroundTheServerSubmitIsSubmittedOnce) {
    struct Killed {
        const char* point;
        int number;
        std::size_t saves;  // the server saves of the pass after the restart
        bool downloadFirst;
    };
    for (const Killed& k :
         {Killed{"upload-new-marked", 310, 1, false}, Killed{"upload-new-submitted", 312, 0, true},
          Killed{"upload-new-submitted", 311, 0, false}}) {  // the last leaves its message unpaired
        SCOPED_TRACE(std::string(k.point) + (k.downloadFirst ? ", downloaded first" : ""));
        Bytes made;
        {
            Sides local;
            ASSERT_NO_FATAL_FAILURE(OpenLocal(&local));
            made = AddLocalNew(local, MessageId(k.number), Token(k.number));
            Ref<IMessage> message;
            ULONG type = 0;
            ASSERT_EQ(local.localInbox->OpenEntry(static_cast<ULONG>(made.size()),
                                                  reinterpret_cast<LPENTRYID>(made.data()), nullptr,
                                                  MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                      S_OK);
            SPropValue values[2] = {};
            values[0].ulPropTag = PR_OFFLINE_ACTIONS;
            values[0].Value.ul = 0x2;  // submitted offline
            values[1].ulPropTag = PR_OFFLINE_SUBMIT;
            values[1].Value.ul = kOfflineSubmitPending;
            ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
            std::u16string bob = u"bob@localhost";
            std::u16string smtp = u"SMTP";
            SPropValue recipient[4] = {};
            recipient[0].ulPropTag = PR_RECIPIENT_TYPE;
            recipient[0].Value.ul = MAPI_TO;
            recipient[1].ulPropTag = PR_EMAIL_ADDRESS_W;
            recipient[1].Value.lpszW = reinterpret_cast<LPWSTR>(bob.data());
            recipient[2].ulPropTag = PR_ADDRTYPE_W;
            recipient[2].Value.lpszW = reinterpret_cast<LPWSTR>(smtp.data());
            recipient[3].ulPropTag = PR_DISPLAY_NAME_W;
            recipient[3].Value.lpszW = reinterpret_cast<LPWSTR>(bob.data());
            ADRENTRY entry{0, 4, recipient};
            ADRLIST list{1, {entry}};
            ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        const win32::test::CrashRound round =
            UploadNewKilledAt(k.point, std::string("killed-submit-") + k.point);
        ASSERT_FALSE(round.timedOut);
        ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
        {
            Sides sides;
            ASSERT_NO_FATAL_FAILURE(OpenSides(std::string("restarted-submit-") + k.point, &sides));
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            ASSERT_EQ(folder->localNewMsg.Count(), 1);
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
            const std::size_t logFrom = FileSize(peer_->LogPath());
            const std::size_t savesBefore = CommandLogCount("\"command\": \"VYNSAVE\"");
            if (k.downloadFirst) {
                // The server copy, as the folder's watcher announces a new message.
                IMAPITable* table = nullptr;
                ASSERT_EQ(sides.inbox->GetContentsTable(0, &table), S_OK);
                SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_SUBJECT_W}};
                LPSRowSet rows = nullptr;
                ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
                table->Release();
                const std::string token = Token(k.number) + " ";
                for (ULONG r = 0; r < rows->cRows; ++r) {
                    const SPropValue* row = rows->aRow[r].lpProps;
                    if (row[1].ulPropTag == PR_SUBJECT_W &&
                        win32::Utf16ToUtf8(row[1].Value.lpszW).rfind(token, 0) == 0) {
                        EXPECT_EQ(folder->remoteNewMsg.Add(row[0].Value.bin.cb, row[0].Value.bin.lpb), S_OK);
                    }
                }
                FreeProws(rows);
                ASSERT_EQ(folder->remoteNewMsg.Count(), 1);
                folder->syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies;
                (void)folder->DownloadNewMsg(&job);
                EXPECT_TRUE(
                    capture_.Contains("submitted by an interrupted upload; paired, not submitted again"));
                EXPECT_EQ(folder->localModifiedMsg.Count(), 0)
                    << "no change left to upload (a second submission)";
            }
            (void)folder->UploadNewMsg(&job);
            EXPECT_EQ(folder->localNewMsg.Count(), 0);
            EXPECT_EQ(CommandLogCount("\"command\": \"VYNSAVE\"") - savesBefore, k.saves)
                << CommandLog().substr(logFrom);
            EXPECT_EQ(capture_.Contains("submitted by an interrupted upload; not submitted again"),
                      k.saves == 0 && !k.downloadFirst);
            EXPECT_EQ(
                folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(made.size()), made.data()),
                k.saves == 1 || k.downloadFirst);
            Ref<IMessage> message;
            ULONG type = 0;
            if (k.saves == 0) {
                ASSERT_EQ(sides.localInbox->OpenEntry(static_cast<ULONG>(made.size()),
                                                      reinterpret_cast<LPENTRYID>(made.data()), nullptr, 0,
                                                      &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                          S_OK);
                LPSPropValue record = nullptr;
                ASSERT_EQ(HrGetOneProp(message.get(), PR_OFFLINE_SUBMIT, &record), S_OK);
                EXPECT_EQ(record->Value.ul, kOfflineSubmitOnServer);
                MAPIFreeBuffer(record);
            }
        }
        EndLogons();
    }
}

// Ten new server messages come down with one "UID FETCH" of the batch at a level without bodies
// (the local copies then carry none), and with one more of the batch's plain bodies at a level
// with them; no message's copy fetches on its own. Table rows the watcher's pushes refresh at
// their own time ask for header fields only and are not the download's.
TEST_F(FolderSyncUploadMailboxTest, TenNewServerMessagesComeDownInOneFetch) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("downloading", &sides));
    struct Level {
        const char* name;
        ULONG syncType;
        int fetches;
        bool bodies;
    };
    const Level levels[] = {
        {"headers", kFolderSyncProps | kFolderSyncRecipients, 1, false},
        {"bodies", kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies, 2, true},
    };
    std::vector<testing::LedgerEntry> ledger;
    int first = 400;
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        const std::vector<Bytes> ids = Populate(sides, first, 10, false);
        ASSERT_EQ(ids.size(), 10u);
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_TRUE(ScanToEnd(*folder));
        const std::int32_t mappedBefore = folder->eidMap.Count();
        folder->syncType = level.syncType;
        for (const Bytes& id : ids) {
            ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
        }
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        const std::size_t logFrom = FileSize(peer_->LogPath());
        EXPECT_TRUE(folder->DownloadNewMsg(&job));
        EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
        EXPECT_EQ(folder->eidMap.Count(), mappedBefore + 10);
        EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
        const std::string log = CommandLog().substr(logFrom);
        int fetches = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(R"("command": "UID FETCH")") != std::string::npos &&
                line.find("HEADER.FIELDS") == std::string::npos) {
                ++fetches;
            }
        }
        EXPECT_EQ(fetches, level.fetches) << log;
        for (const Bytes& id : ids) {
            ULONG size = 0;
            BYTE* local = nullptr;
            ASSERT_EQ(folder->eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>(id.size()), id.data(),
                                            &size, &local),
                      S_OK);
            Ref<IMessage> message;
            ULONG type = 0;
            const HRESULT opened =
                sides.localInbox->OpenEntry(size, reinterpret_cast<LPENTRYID>(local), nullptr, 0, &type,
                                            reinterpret_cast<LPUNKNOWN*>(&message));
            MAPIFreeBuffer(local);
            ASSERT_EQ(opened, S_OK);
            LPSPropValue body = nullptr;
            const HRESULT read = HrGetOneProp(message.get(), PR_BODY_W, &body);
            EXPECT_EQ(read == S_OK, level.bodies);
            if (read == S_OK) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(body->Value.lpszW)).substr(0, 4),
                          u"body");
            }
            MAPIFreeBuffer(body);
        }
        for (int i = first; i < first + 10; ++i) {
            ledger.push_back({MessageId(i), Token(i), "INBOX", false});
        }
        first += 20;
    }
    Check(ledger, "download of ten", 0, {});
}

// The download of new server messages reads a window of them ahead: 30 new messages, every third
// with an attachment, at a level with bodies and attachments come down with the window's few
// fetches (the headers, the bodies, the attachments' parts and properties, each once for many
// messages), however many calls copy them. A message of the window edited on the server, one
// marked read there and one deleted there after the window was read and before their copies come
// down as the server has them then, or not at all. A connection dropped under a window's fetch
// loses nothing: the rest is read again and the checker finds every message once.
TEST_F(FolderSyncUploadMailboxTest, AReadAheadWindowComesDownWithFewFetchesAndDropsWhatChanged) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenWatchedSides("readahead", &sides));
    constexpr int kFirst = 1000;  // numbers no other test of the shared server uses
    constexpr int kCount = 30;
    const std::vector<Bytes> ids = Populate(sides, kFirst, kCount, false, 3);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCount));
    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    folder->syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
    for (const Bytes& id : ids) {
        ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    }
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    const auto fetchesSince = [&](std::size_t from) {
        const std::string log = CommandLog().substr(from);
        int fetches = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            fetches += line.find(R"("command": "UID FETCH")") != std::string::npos &&
                       line.find("HEADER.FIELDS") == std::string::npos;
        }
        return fetches;
    };
    std::size_t logFrom = FileSize(peer_->LogPath());
    // The queue comes down from its end: the first call copies the last ten and keeps the rest.
    ASSERT_TRUE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(folder->ReadAheadCount(), static_cast<std::size_t>(kCount - 10));
    const int windowFetches = fetchesSince(logFrom);
    // The headers, the attachments' properties by attachment number, the plain bodies and their
    // MIME headers, the attachments and theirs.
    EXPECT_LE(windowFetches, 7) << CommandLog().substr(logFrom);
    logFrom = FileSize(peer_->LogPath());
    ASSERT_TRUE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(fetchesSince(logFrom), 0) << CommandLog().substr(logFrom);

    // Changes to three messages the window holds, each with its notice.
    const Bytes& edited = ids[3];
    const Bytes& read = ids[4];
    const Bytes& deleted = ids[5];
    const std::string editedSubject = Token(kFirst + 3) + " edited there";
    const std::string answer = peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + UidOf(edited) +
                                              R"(, "set": {"0x0037001F": ")" + editedSubject + R"("}})");
    ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    const std::string flagged = peer_->Control(R"({"op": "flag", "user": "alice", "uid": )" + UidOf(read) +
                                               R"(, "add": ["\\Seen"]})");
    ASSERT_NE(flagged.find("\"ok\": true"), std::string::npos) << flagged;
    const std::string gone =
        peer_->Control(R"({"op": "delete", "user": "alice", "uid": )" + UidOf(deleted) + "}");
    ASSERT_NE(gone.find("\"ok\": true"), std::string::npos) << gone;
    folder->RemoteMsgModified(static_cast<ULONG>(edited.size()), edited.data(), 0);
    folder->RemoteMsgModified(static_cast<ULONG>(read.size()), read.data(), 0);
    folder->RemoteMsgDeleted(static_cast<ULONG>(deleted.size()), deleted.data());
    logFrom = FileSize(peer_->LogPath());
    for (int calls = 0; folder->DownloadNewMsg(&job); ++calls) {
        ASSERT_LT(calls, 10);
    }
    EXPECT_EQ(folder->ReadAheadCount(), 0u);
    EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    // One more window for the rest, read afresh.
    EXPECT_LE(fetchesSince(logFrom), windowFetches) << CommandLog().substr(logFrom);
    const auto localOf = [&](const Bytes& id, ULONG tag) {
        ULONG size = 0;
        BYTE* local = nullptr;
        EXPECT_EQ(folder->eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>(id.size()), id.data(), &size,
                                        &local),
                  S_OK);
        Ref<IMessage> message;
        ULONG type = 0;
        const HRESULT opened =
            local == nullptr ? MAPI_E_NOT_FOUND
                             : sides.localInbox->OpenEntry(size, reinterpret_cast<LPENTRYID>(local), nullptr,
                                                           0, &type, reinterpret_cast<LPUNKNOWN*>(&message));
        MAPIFreeBuffer(local);
        LPSPropValue value = nullptr;
        if (opened != S_OK || HrGetOneProp(message.get(), tag, &value) != S_OK) {
            return std::string();
        }
        const std::string text = PROP_TYPE(tag) == PT_UNICODE ? win32::Utf16ToUtf8(value->Value.lpszW)
                                                              : std::to_string(value->Value.l);
        MAPIFreeBuffer(value);
        return text;
    };
    EXPECT_EQ(localOf(edited, PR_SUBJECT_W), editedSubject);
    EXPECT_NE(std::stoul("0" + localOf(read, PR_MESSAGE_FLAGS)) & MSGFLAG_READ, 0u);
    EXPECT_FALSE(
        folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(deleted.size()), deleted.data()));
    std::vector<testing::LedgerEntry> ledger;
    for (int i = kFirst; i < kFirst + kCount; ++i) {
        ledger.push_back({MessageId(i), Token(i), "INBOX", i == kFirst + 5});
    }
    Check(ledger, "read-ahead window", 0, {});

    // The connection dropped under the window's first fetch: the batch it opened comes back with the
    // deep scan, the rest with the next window.
    constexpr int kDropFirst = 1040;
    const std::vector<Bytes> more = Populate(sides, kDropFirst, 20, false, 4);
    ASSERT_EQ(more.size(), 20u);
    for (const Bytes& id : more) {
        ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    }
    ASSERT_NO_FATAL_FAILURE(ArmFault("drop", "UID FETCH", 3000));
    logFrom = FileSize(peer_->LogPath());
    for (int calls = 0; folder->DownloadNewMsg(&job); ++calls) {
        ASSERT_LT(calls, 10);
    }
    EXPECT_EQ(folder->ReadAheadCount(), 0u);
    (void)peer_->Control(R"({"op": "clear_faults"})");
    ASSERT_NO_FATAL_FAILURE(ConvergeByDeepScan(sides, *folder));
    for (int i = kDropFirst; i < kDropFirst + 20; ++i) {
        ledger.push_back({MessageId(i), Token(i), "INBOX", false});
    }
    Check(ledger, "read-ahead window, dropped", 0, {});
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// (subject, importance) of a folder's rows whose subject starts with `token`, sorted.
std::vector<std::pair<std::string, LONG>> RowsOf(IMAPIFolder* folder, const std::string& token) {
    std::vector<std::pair<std::string, LONG>> out;
    IMAPITable* table = nullptr;
    if (folder->GetContentsTable(0, &table) != S_OK) {
        return out;
    }
    SizedSPropTagArray<2> columns = {2, {PR_SUBJECT_W, 0x00170003}};
    LPSRowSet rows = nullptr;
    if (HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows) == S_OK) {
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SPropValue* row = rows->aRow[r].lpProps;
            if (row[0].ulPropTag != PR_SUBJECT_W) {
                continue;
            }
            const std::string subject = win32::Utf16ToUtf8(row[0].Value.lpszW);
            if (subject.rfind(token, 0) == 0) {
                out.emplace_back(subject, row[1].ulPropTag == 0x00170003 ? row[1].Value.l : -1);
            }
        }
    }
    FreeProws(rows);
    table->Release();
    std::sort(out.begin(), out.end());
    return out;
}

// The conflict table against the mailbox test server, its control port playing the other client:
// three messages downloaded (ids and digests agreed), then changed on both sides while the profile
// was away. The same property on both sides: the local value on the message and one conflict copy
// holding the server's, both on each side once the copy went up. Different properties: merged, no
// copy. Read on both sides (flagged there too): no copy. An attachment added here against a
// property edit there: merged, no copy. A recipient added here against the body rewritten there
// (another client saved the message anew): merged, no copy, the recipient and the new body on each
// side. A second pass over the same state makes nothing more.
TEST_F(FolderSyncUploadMailboxTest, ConflictsKeepBothVersionsAndMergesKeepOne) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenWatchedSides("conflicting", &sides));
    const std::vector<Bytes> ids = Populate(sides, 500, 5, false);
    ASSERT_EQ(ids.size(), 5u);
    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    folder->syncType = 0xF;
    for (const Bytes& id : ids) {
        ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    }
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    ASSERT_TRUE(folder->DownloadNewMsg(&job));
    // The step's next call finds the queue empty and lets the window's replies go, as the driver
    // calls it before the uploads (a body read ahead is of the server's state then).
    EXPECT_FALSE(folder->DownloadNewMsg(&job));
    ASSERT_EQ(folder->eidMap.Count(), 5);
    std::vector<Bytes> locals;
    for (const Bytes& id : ids) {
        ULONG size = 0;
        BYTE* local = nullptr;
        ASSERT_EQ(folder->eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>(id.size()), id.data(), &size,
                                        &local),
                  S_OK);
        locals.emplace_back(local, local + size);
        MAPIFreeBuffer(local);
    }
    const auto uidOf = [](const Bytes& id) {
        StoreEntryId parsed{};
        std::memcpy(&parsed, id.data(), sizeof parsed);
        return std::to_string(parsed.objectNumber);
    };
    const auto serverEdit = [&](const Bytes& id, const std::string& set) {
        const std::string answer = peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + uidOf(id) +
                                                  R"(, "set": )" + set + "}");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    };
    // The local edits as the message wrapper's save leaves them.
    const auto localEdit = [&](const Bytes& id, std::vector<SPropValue> values, ULONG actions) {
        Ref<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(
            sides.localInbox->OpenEntry(static_cast<ULONG>(id.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                        MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
            S_OK);
        std::vector<LONG> tags;
        for (const SPropValue& v : values) {
            tags.push_back(static_cast<LONG>(v.ulPropTag));
        }
        if (!tags.empty()) {
            SPropValue modified{};
            modified.ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            modified.Value.MVl = {static_cast<ULONG>(tags.size()), tags.data()};
            values.push_back(modified);
        }
        if (actions != 0) {
            SPropValue recorded{};
            recorded.ulPropTag = PR_OFFLINE_ACTIONS;
            recorded.Value.l = static_cast<LONG>(actions);
            values.push_back(recorded);
        }
        // Marked read through the message wrapper: its record of the read-flag calls.
        LONG readCalls[] = {0};
        if ((actions & GenericWrapper::MESSAGE_READ_FLAGS_SYNC) != 0) {
            ASSERT_EQ(message->SetReadFlag(0), S_OK);
            SPropValue recorded{};
            recorded.ulPropTag = PR_LAST_READ_FLAGS;
            recorded.Value.MVl = {1, readCalls};
            values.push_back(recorded);
        }
        ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        (void)folder->localModifiedMsg.Add(static_cast<ULONG>(id.size()), id.data());
    };
    const auto text = [](ULONG tag, const char16_t* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(value));
        return v;
    };
    constexpr ULONG kImportance = 0x00170003;
    const auto number = [](ULONG tag, LONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.l = value;
        return v;
    };
    // Same property: the importance on both sides.
    serverEdit(ids[0], R"({"0x00170003": 2})");
    ASSERT_NO_FATAL_FAILURE(localEdit(locals[0], {number(kImportance, 0)}, 0));
    // Different properties: the subject here, the importance there.
    serverEdit(ids[1], R"({"0x00170003": 2})");
    ASSERT_NO_FATAL_FAILURE(localEdit(locals[1], {text(PR_SUBJECT_W, u"local side 501")}, 0));
    // Read here, read and flagged there.
    const std::string flagged = peer_->Control(R"({"op": "flag", "user": "alice", "uid": )" + uidOf(ids[2]) +
                                               R"(, "add": ["\\Seen", "\\Flagged"]})");
    EXPECT_NE(flagged.find("\"ok\": true"), std::string::npos) << flagged;
    ASSERT_NO_FATAL_FAILURE(localEdit(locals[2], {}, GenericWrapper::MESSAGE_READ_FLAGS_SYNC));
    const auto openLocal = [&](const Bytes& id, auto message) {
        ULONG type = 0;
        ASSERT_EQ(
            sides.localInbox->OpenEntry(static_cast<ULONG>(id.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                        MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(message)),
            S_OK);
    };
    // An attachment added here (a whole-message edit), the importance there.
    serverEdit(ids[3], R"({"0x00170003": 2})");
    {
        Ref<IMessage> message;
        ASSERT_NO_FATAL_FAILURE(openLocal(locals[3], &message));
        Ref<IAttach> attach;
        ULONG attachNumber = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &attachNumber, &attach), S_OK);
        static const char kData[] = "attached here";
        SPropValue cells[3] = {
            number(PR_ATTACH_METHOD, ATTACH_BY_VALUE), text(PR_ATTACH_LONG_FILENAME_W, u"note503.txt"), {}};
        cells[2].ulPropTag = PR_ATTACH_DATA_BIN;
        cells[2].Value.bin = {sizeof kData - 1, reinterpret_cast<BYTE*>(const_cast<char*>(kData))};
        ASSERT_EQ(attach->SetProps(3, cells, nullptr), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    ASSERT_NO_FATAL_FAILURE(localEdit(locals[3], {}, GenericWrapper::MESSAGE_FULL_SYNC));
    // A recipient added here, the body rewritten there.
    {
        const std::string answer =
            peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + uidOf(ids[4]) +
                           R"(, "mime": "Message-ID: )" + MessageId(504) + R"(\r\nSubject: )" + Token(504) +
                           R"( deleted offline\r\n\r\nrewritten there\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        Ref<IMessage> message;
        ASSERT_NO_FATAL_FAILURE(openLocal(locals[4], &message));
        SPropValue cells[4] = {text(PR_DISPLAY_NAME_W, u"Added Here"),
                               text(PR_EMAIL_ADDRESS_W, u"here@example.com"), text(PR_ADDRTYPE_W, u"SMTP"),
                               number(PR_RECIPIENT_TYPE, MAPI_TO)};
        SRowSet rows{};
        rows.cRows = 1;
        rows.aRow[0].cValues = 4;
        rows.aRow[0].lpProps = cells;
        ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, reinterpret_cast<LPADRLIST>(&rows)), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    ASSERT_NO_FATAL_FAILURE(localEdit(locals[4], {}, GenericWrapper::MESSAGE_RCPT_SYNC));

    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_TRUE(folder->UploadModifiedMsg(&job)) << pass;
    }
    EXPECT_FALSE(folder->UploadModifiedMsg(&job));
    EXPECT_FALSE(folder->uploadError);
    EXPECT_EQ(folder->localNewMsg.Count(), 1) << "one conflict copy";
    EXPECT_TRUE(folder->UploadNewMsg(&job));
    EXPECT_EQ(folder->localNewMsg.Count(), 0);
    EXPECT_EQ(folder->eidMap.Count(), 6);
    EXPECT_FALSE(folder->uploadError);

    // The server's other changes come down (the properties' ids were left behind), as the
    // download of modified messages brings them.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        MapiMessagePtr server;
        MapiMessagePtr local;
        ASSERT_EQ(server.OpenFromFolder(sides.inbox, static_cast<ULONG>(ids[k].size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(ids[k].data())), 0),
                  S_OK);
        ASSERT_EQ(local.OpenFromFolder(sides.localInbox.get(), static_cast<ULONG>(locals[k].size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(locals[k].data())),
                                       MAPI_MODIFY),
                  S_OK);
        EXPECT_EQ(SyncDownloadMsg(server, local, 0xF, nullptr, nullptr), S_OK);
        if (k == 2) {
            for (const MapiMessagePtr* side : {&server, &local}) {
                LPSPropValue flags = nullptr;
                ASSERT_EQ(HrGetOneProp(side->Get(), PR_MESSAGE_FLAGS, &flags), S_OK);
                EXPECT_NE(flags->Value.l & MSGFLAG_READ, 0) << "read on each side";
                MAPIFreeBuffer(flags);
            }
        }
    }
    // Converged: both versions of the conflict on each side, the merge once with both changes.
    using Rows = std::vector<std::pair<std::string, LONG>>;
    const Rows conflict = {{"del-500 deleted offline", 0}, {"del-500 deleted offline", 2}};
    const Rows merged = {{"local side 501", 2}};
    const Rows read = {{"del-502 deleted offline", 1}};
    for (IMAPIFolder* side : {sides.inbox, static_cast<IMAPIFolder*>(sides.localInbox.get())}) {
        SCOPED_TRACE(side == sides.inbox ? "server" : "local");
        EXPECT_TRUE(testing::Eventually([&] { return RowsOf(side, "del-500") == conflict; }));
        EXPECT_EQ(RowsOf(side, "del-500"), conflict);
        EXPECT_EQ(RowsOf(side, "local side 501"), merged);
        EXPECT_EQ(RowsOf(side, "del-501"), Rows{});
        EXPECT_EQ(RowsOf(side, "del-502"), read);
        EXPECT_EQ(RowsOf(side, "del-503"), (Rows{{"del-503 deleted offline", 2}}));
    }
    // The recipient added here and the body written there, on each side.
    for (const auto& [side, id] : {std::pair<IMAPIFolder*, Bytes>{sides.inbox, ids[4]},
                                   std::pair<IMAPIFolder*, Bytes>{sides.localInbox.get(), locals[4]}}) {
        SCOPED_TRACE(side == sides.inbox ? "server" : "local");
        MapiMessagePtr message;
        ASSERT_EQ(message.OpenFromFolder(side, static_cast<ULONG>(id.size()),
                                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), 0),
                  S_OK);
        EXPECT_NE(testing::TextOf(message.Get(), PR_BODY_W).find("rewritten there"), std::string::npos)
            << testing::TextOf(message.Get(), PR_BODY_W);
        IMAPITable* table = nullptr;
        ASSERT_EQ(message.Get()->GetRecipientTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns = {1, {PR_EMAIL_ADDRESS_W}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        std::vector<std::string> addresses;
        for (ULONG r = 0; r < rows->cRows; ++r) {
            if (rows->aRow[r].lpProps[0].ulPropTag == PR_EMAIL_ADDRESS_W) {
                addresses.push_back(win32::Utf16ToUtf8(rows->aRow[r].lpProps[0].Value.lpszW));
            }
        }
        FreeProws(rows);
        table->Release();
        EXPECT_EQ(addresses, std::vector<std::string>{"here@example.com"});
    }
    // The attachment added here on each side.
    for (const auto& [side, id] : {std::pair<IMAPIFolder*, Bytes>{sides.inbox, ids[3]},
                                   std::pair<IMAPIFolder*, Bytes>{sides.localInbox.get(), locals[3]}}) {
        SCOPED_TRACE(side == sides.inbox ? "server" : "local");
        MapiMessagePtr message;
        ASSERT_EQ(message.OpenFromFolder(side, static_cast<ULONG>(id.size()),
                                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), 0),
                  S_OK);
        IMAPITable* table = nullptr;
        ASSERT_EQ(message.Get()->GetAttachmentTable(0, &table), S_OK);
        ULONG count = 0;
        EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 1u) << "the attachment added here";
        table->Release();
    }
    Check({{"", Token(500), "INBOX", false, false, true},
           {MessageId(501), "", "INBOX", false},
           {MessageId(502), Token(502), "INBOX", false},
           {MessageId(503), Token(503), "INBOX", false},
           {MessageId(504), Token(504), "INBOX", false}},
          "conflict table", 0, {});
    // A second pass over the same state makes nothing more.
    for (const Bytes& local : locals) {
        ASSERT_EQ(folder->localModifiedMsg.Add(static_cast<ULONG>(local.size()), local.data()), S_OK);
    }
    while (folder->UploadModifiedMsg(&job)) {
    }
    EXPECT_EQ(folder->localNewMsg.Count(), 0);
    EXPECT_EQ(RowsOf(sides.localInbox.get(), "del-500"), conflict);
}

// Another client edits the subject and the importance of a message the profile holds: the
// update's queue brings both into the local copy in one download of the modified message. The
// server store kept the message the download opened; the edit is made once the server watches the
// Inbox for the store (its push empties the cache), and while the store's watcher cannot log on
// yet (no push of the edit ever comes): the store lets go of the kept message when the watch
// starts, so the download reads the edited message.
TEST_F(FolderSyncUploadMailboxTest, ASubjectAndImportanceEditedOnTheServerComeDown) {
    enum class Edited { kWatched, kBeforeTheWatch };
    struct Case {
        const char* name;
        Edited when;
        int number;
    };
    const Case cases[] = {{"watched", Edited::kWatched, 590},
                          {"before the watch", Edited::kBeforeTheWatch, 591}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string profile = std::string("edited-there-") + std::to_string(c.number);
        // The store side logs on first, its watcher after: the watcher's logons are refused until
        // the faults are cleared, retried every 100 ms.
        const WatcherTimes savedTimes = CurrentWatcherTimes();
        if (c.when == Edited::kBeforeTheWatch) {
            WatcherTimes times = savedTimes;
            times.retryMs = 100;
            SetWatcherTimes(times);
            const std::string rule = peer_->Control(
                R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "skip": 1, "count": -1})");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
        }
        const std::size_t logFrom = CommandLog().size();
        Sides sides;
        if (c.when == Edited::kBeforeTheWatch) {
            OpenSides(profile, &sides);
        } else {
            OpenWatchedSides(profile, &sides);
        }
        SetWatcherTimes(savedTimes);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<Bytes> ids = Populate(sides, c.number, 1, false);
        ASSERT_EQ(ids.size(), 1u);
        const Bytes& id = ids[0];
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_TRUE(ScanToEnd(*folder));
        folder->syncType = 0xF;
        ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        ASSERT_TRUE(folder->DownloadNewMsg(&job));
        using Rows = std::vector<std::pair<std::string, LONG>>;
        ASSERT_EQ(RowsOf(sides.localInbox.get(), Token(c.number)),
                  (Rows{{Token(c.number) + " deleted offline", 1}}));
        if (c.when == Edited::kBeforeTheWatch) {
            // (Once watched, a late push of the delivery may empty it at any time.)
            ASSERT_FALSE(sides.server->MessageCache().IsEmpty()) << "the download's message is kept";
        }

        const std::string answer = peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + UidOf(id) +
                                                  R"(, "set": {"0x0037001F": ")" + Token(c.number) +
                                                  R"( edited there", "0x00170003": 2}})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        if (c.when == Edited::kBeforeTheWatch) {
            EXPECT_FALSE(InboxWatchedSince(sides, logFrom)) << "the watcher logged on before the edit";
            (void)peer_->Control(R"({"op": "clear_faults"})");
            ASSERT_TRUE(testing::Eventually([&] { return InboxWatchedSince(sides, logFrom); }))
                << "the server never watched the Inbox for this logon";
        }
        const Rows edited = {{Token(c.number) + " edited there", 2}};
        // The server's notice of the edit, or the start of the watch, empties the server store's
        // kept message: the download below reads the edited message, not the kept copy.
        EXPECT_TRUE(testing::Eventually([&] { return sides.server->MessageCache().IsEmpty(); }));
        folder->RemoteMsgModified(static_cast<ULONG>(id.size()), id.data(), 0);
        ASSERT_EQ(folder->remoteModifiedMsg.Count(), 1);
        EXPECT_TRUE(folder->DownloadModifiedMsg(&job));
        EXPECT_EQ(folder->remoteModifiedMsg.Count(), 0);
        EXPECT_FALSE(folder->downloadError);
        EXPECT_EQ(RowsOf(sides.localInbox.get(), Token(c.number)), edited);
    }
}

// The same-property row with the connection dropped under each command its passes send: after
// the request (the command never runs) or after the reply (it ran, the client never heard); and
// with the pass killed after the conflict copy's save and after the server's save. The passes
// that follow, each rebuilding the queues from the local store as the next round does, end with
// both versions once on each side: an interrupted pass's conflict copy is found by its marker, and
// a save the server took before the fault is no conflict with the value it holds.
TEST_F(FolderSyncUploadMailboxTest, AConflictDroppedOrKilledKeepsBothVersionsOnce) {
    using Case = FaultPoint;
    const Case cases[] = {
        {"", "", 0},
        {"drop_request", "VYNSAVE", 60},
        {"drop", "VYNSAVE", 0},
        {"kill", "conflict-copy-saved", 0},
        {"kill", "upload-modified-saved", 0},
    };
    // The kill rounds fork this process: the parent's logons end first (see
    // ANewMessageMadeOfflineIsUploadedOnce).
    int number = 800;  // the suite's tests share one server: numbers no other test uses
    std::vector<testing::LedgerEntry> ledger;
    for (const Case& c : cases) {
        const std::string point = *c.kind == 0 ? std::string("clean") : std::string(c.kind) + " " + c.command;
        SCOPED_TRACE(point);
        const std::string token = Token(number);
        {
            Sides sides;
            ASSERT_NO_FATAL_FAILURE(OpenWatchedSides("conflict-" + std::to_string(number), &sides));
            const std::vector<Bytes> ids = Populate(sides, number, 1, false);
            ASSERT_EQ(ids.size(), 1u);
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            folder->syncType = 0xF;
            ASSERT_EQ(folder->remoteNewMsg.Add(static_cast<ULONG>(ids[0].size()), ids[0].data()), S_OK);
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
            ASSERT_TRUE(folder->DownloadNewMsg(&job));
            ULONG size = 0;
            BYTE* mapped = nullptr;
            ASSERT_EQ(folder->eidMap.Lookup(EntryIdSide::kRemote, static_cast<ULONG>(ids[0].size()),
                                            ids[0].data(), &size, &mapped),
                      S_OK);
            const Bytes local(mapped, mapped + size);
            MAPIFreeBuffer(mapped);
            StoreEntryId parsed{};
            std::memcpy(&parsed, ids[0].data(), sizeof parsed);
            const std::string answer =
                peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" +
                               std::to_string(parsed.objectNumber) + R"(, "set": {"0x00170003": 2}})");
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
            Ref<IMessage> message;
            ASSERT_NO_FATAL_FAILURE(OpenLocalForWrite(sides, local, &message));
            LONG changed[] = {0x00170003};
            SPropValue values[2] = {};
            values[0].ulPropTag = 0x00170003;
            values[0].Value.l = 0;
            values[1].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            values[1].Value.MVl = {1, changed};
            ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        ++number;
        if (std::string(c.kind) == "kill") {
            EndLogons();
            win32::test::CrashRoundOptions options;
            options.crashPoint = c.command;
            options.timeoutMilliseconds = 60000;
            const win32::test::CrashRound round = win32::test::RunCrashRound(
                [&](win32::test::Announcer& announcer) {
                    SetLogHook(nullptr);
                    Sides sides;
                    OpenSides(std::string("conflict-killed-") + c.command, &sides);
                    if (sides.inbox == nullptr || !sides.localInbox) {
                        ::_exit(21);
                    }
                    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
                    if (!ScanToEnd(*folder) || folder->localModifiedMsg.Count() != 1) {
                        ::_exit(24);
                    }
                    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
                    announcer.Announce("scanned");
                    (void)folder->UploadModifiedMsg(&job);
                    announcer.Announce("returned");
                },
                options);
            ASSERT_FALSE(round.timedOut);
            ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
        } else if (*c.kind != 0) {
            const std::string rule = peer_->Control(
                R"({"op": "fault", "kind": ")" + std::string(c.kind) + R"(", "command": ")" + c.command +
                R"(", "user": "alice", "after_bytes": )" + std::to_string(c.afterBytes) + "}");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
        }
        Sides sides;
        ASSERT_NO_FATAL_FAILURE(OpenSides("conflict-after-" + std::to_string(number), &sides));
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        std::unique_ptr<FolderSyncObject> folder;
        const std::size_t logFrom = FileSize(peer_->LogPath());
        for (int pass = 0; pass < 3; ++pass) {
            // A later pass rebuilds the queues from the local store, as the next round does.
            folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            while (folder->UploadModifiedMsg(&job)) {
            }
            while (folder->UploadNewMsg(&job)) {
            }
        }
        if (*c.kind != 0 && std::string(c.kind) != "kill") {
            EXPECT_NE(CommandLog().substr(logFrom).find(
                          std::string(c.kind) == "drop_request" ? "request_cut_after" : c.command),
                      std::string::npos)
                << "the fault struck";
            (void)peer_->Control(R"({"op": "clear_faults"})");
        }
        using Rows = std::vector<std::pair<std::string, LONG>>;
        const Rows both = {{token + " deleted offline", 0}, {token + " deleted offline", 2}};
        for (IMAPIFolder* side : {sides.inbox, static_cast<IMAPIFolder*>(sides.localInbox.get())}) {
            SCOPED_TRACE(side == sides.inbox ? "server" : "local");
            EXPECT_TRUE(testing::Eventually([&] { return RowsOf(side, token) == both; }));
            EXPECT_EQ(RowsOf(side, token), both);
        }
        ledger.push_back({"", token, "INBOX", false, false, true});
        if (HasFailure()) {
            break;
        }
    }
    Check(ledger, "conflict rows dropped or killed", 0, {});
}

// Two messages deleted here while the profile was away; on the server one had its subject edited,
// the other was only marked read. A fresh process's update lists both as changed (the entry IDs
// alone; not mapped, they queue as new), and the download of new messages sets both aside for
// their deletions: the edit wins,
// its deletion is dropped and the message comes back here with the server's subject, while the
// read mark moves no content id and that deletion goes up. The local folder's key is the last
// agreed state the server's content ids are read against.
TEST_F(FolderSyncUploadMailboxTest, AnEditMadeWhileAwayWinsOverADeletionAReadMarkDoesNot) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("away", &sides));
    const std::vector<Bytes> ids = Populate(sides, 870, 2);
    ASSERT_EQ(ids.size(), 2u);
    LONGLONG agreed = 0;
    ASSERT_NO_FATAL_FAILURE(AgreeOnKey(sides, &agreed));
    ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, ids));
    const std::string edited =
        peer_->Control(R"({"op": "edit", "user": "alice", "uid": )" + UidOf(ids[0]) +
                       R"(, "set": {"0x0037001F": ")" + Token(870) + R"( edited there"}})");
    ASSERT_NE(edited.find("\"ok\": true"), std::string::npos) << edited;
    const std::string read = peer_->Control(R"({"op": "flag", "user": "alice", "uid": )" + UidOf(ids[1]) +
                                            R"(, "add": ["\\Seen"]})");
    ASSERT_NE(read.find("\"ok\": true"), std::string::npos) << read;
    ASSERT_TRUE(testing::Eventually([&] { return ServerKey(sides) > agreed; }));

    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    EXPECT_EQ(folder->localDelMsg.Count(), 2);
    folder->syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
    // What the update from the server reports: both changed since the folder's key, neither
    // mapped any more.
    for (const Bytes& id : ids) {
        folder->RemoteMsgModified(static_cast<ULONG>(id.size()), id.data(), 0);
    }
    EXPECT_EQ(folder->remoteNewMsg.Count(), 2);
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    // The content steps in the driver's order, downloads first.
    for (int calls = 0; calls < 20; ++calls) {
        if (!folder->DownloadNewMsg(&job) && !folder->DownloadModifiedMsg(&job) &&
            !folder->DownloadDeletedMsg(&job) && !folder->UploadDeletedMsg(&job)) {
            break;
        }
    }
    EXPECT_EQ(PendingOf(*folder), 0);
    using Rows = std::vector<std::pair<std::string, LONG>>;
    for (IMAPIFolder* side : {sides.inbox, static_cast<IMAPIFolder*>(sides.localInbox.get())}) {
        SCOPED_TRACE(side == sides.inbox ? "server" : "local");
        EXPECT_TRUE(testing::Eventually([&] { return RowsOf(side, Token(871)).empty(); }));
        const Rows back = RowsOf(side, Token(870));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].first, Token(870) + " edited there");
    }
    EXPECT_TRUE(RemovedList(sides).empty());
    Check({{MessageId(870), Token(870), "INBOX", false}, {MessageId(871), Token(871), "INBOX", true}},
          "an edit made while away", 0, {});
}

// The same edit made while away, with the connection dropped under a command that reads the
// server's copy for the check (its select, the session having another folder selected, or its
// fetch, which the session sends again): a copy that could not be read is no unchanged copy. The
// deletion waits in the queue and never goes up; the rounds that follow, each from a fresh scan
// as the driver runs them after the error, find the edit and bring the message back here.
TEST_F(FolderSyncUploadMailboxTest, AnEditMadeWhileAwayWinsWhenItsCheckIsCutOff) {
    using Case = FaultPoint;
    const Case cases[] = {
        {"drop_request", "VYNSELECT", 12},
        {"drop", "VYNSELECT", 0},
        {"drop", "UID FETCH", 0},  // the session fetches again: the check goes through
    };
    Sides sides;
    // Watched from the start: every push of the Inbox reaches the store, which the waits below need.
    ASSERT_NO_FATAL_FAILURE(OpenWatchedSides("away-cut", &sides));
    ProfileContext* context = ProfileContext::FindOrCreate(this, "away-cut");
    // Another server folder's contents read: the session has it selected, so the next open of an
    // Inbox message selects the Inbox again.
    const auto selectElsewhere = [&] {
        StoreEntryId top = sides.server->MakeFolderEntryId(
            context->Identifier(ProfileId::kUser), context->SessionFolderId(ProfileContext::kIpmSubtreeRow));
        Ref<IMAPIFolder> folder;
        Ref<IMAPITable> table;
        ULONG type = 0;
        ULONG count = 0;
        ASSERT_EQ(sides.server->OpenEntry(sizeof top, reinterpret_cast<LPENTRYID>(&top), nullptr, 0, &type,
                                          reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
        ASSERT_EQ(folder->GetContentsTable(0, &table), S_OK);
        ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    };
    std::vector<testing::LedgerEntry> ledger;
    int number = 880;
    for (const Case& c : cases) {
        const std::string point = std::string(c.kind) + " " + c.command;
        SCOPED_TRACE(point);
        const std::vector<Bytes> ids = Populate(sides, number, 1);
        ASSERT_EQ(ids.size(), 1u);
        const Bytes& id = ids[0];
        const std::string token = Token(number);
        ledger.push_back({MessageId(number), token, "INBOX", false});
        ++number;
        // The delivery's push, handled while ServerKey's folder is open, would copy the older
        // Inbox's stale key over the one that folder read.
        ASSERT_NO_FATAL_FAILURE(AwaitPush(
            sides, id,
            R"({"op": "notify", "user": "alice", "folder": "INBOX", "word": "PropertyChange", "uid": )" +
                UidOf(id) + "}"));
        LONGLONG agreed = 0;
        ASSERT_NO_FATAL_FAILURE(AgreeOnKey(sides, &agreed));
        ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, ids));
        // The edit's push makes the store read the message's row again, selecting the Inbox on the
        // session. Handled late (a loaded machine), that selection came between the selection
        // elsewhere and the check, or while the rule was being armed: the check found the Inbox
        // selected, sent no select of its own, and the fault never struck.
        ASSERT_NO_FATAL_FAILURE(AwaitPush(sides, id,
                                          R"({"op": "edit", "user": "alice", "uid": )" + UidOf(id) +
                                              R"(, "set": {"0x0037001F": ")" + token +
                                              R"( edited there"}})"));
        ASSERT_TRUE(testing::Eventually([&] { return ServerKey(sides) > agreed; }));

        const std::size_t logFrom = FileSize(peer_->LogPath());
        bool settled = false;
        for (int round = 0; round < 4 && !settled; ++round) {
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_TRUE(ScanToEnd(*folder));
            folder->syncType =
                kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
            // The update lists it changed; not mapped any more, it queues as new, and the download
            // of new messages sets it aside for its deletion.
            folder->RemoteMsgModified(static_cast<ULONG>(id.size()), id.data(), 0);
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
            (void)folder->DownloadNewMsg(&job);
            if (round == 0) {
                ASSERT_EQ(folder->localDelMsg.Count(), 1);
                if (std::string(c.command) == "VYNSELECT") {
                    ASSERT_NO_FATAL_FAILURE(selectElsewhere());
                }
                ASSERT_NO_FATAL_FAILURE(ArmFault(c.kind, c.command, c.afterBytes));
                (void)folder->UploadDeletedMsg(&job);
                // Whether the check's read failed (the deletion still queued) or went through on
                // the session's retry (the deletion cancelled), the edited copy is on the server.
                EXPECT_EQ(RowsOf(sides.inbox, token).size(), 1u);
                continue;
            }
            for (int calls = 0; calls < 20; ++calls) {
                if (!folder->DownloadNewMsg(&job) && !folder->DownloadModifiedMsg(&job) &&
                    !folder->DownloadDeletedMsg(&job) && !folder->UploadDeletedMsg(&job)) {
                    break;
                }
            }
            settled = !folder->uploadError && !folder->downloadError && PendingOf(*folder) == 0;
        }
        EXPECT_TRUE(settled);
        for (IMAPIFolder* side : {sides.inbox, static_cast<IMAPIFolder*>(sides.localInbox.get())}) {
            SCOPED_TRACE(side == sides.inbox ? "server" : "local");
            EXPECT_TRUE(testing::Eventually([&] { return RowsOf(side, token).size() == 1u; }));
            const std::vector<std::pair<std::string, LONG>> back = RowsOf(side, token);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].first, token + " edited there");
        }
        ExpectDroppedAndSettled(sides, logFrom, c.kind, c.command, ledger, point);
        if (HasFailure()) {
            break;
        }
    }
}

// An edit racing a deletion, with the control port as the other client: a message edited here
// and deleted on the server is made again on the server with the edit; one deleted here and
// edited on the server comes back here with the server's edit; one deleted on both sides stays
// deleted. The checker finds each kept message once on each side.
TEST_F(FolderSyncUploadMailboxTest, AnEditWinsOverADeletionEitherWay) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("racing", &sides));
    std::vector<Bytes> ids;
    ASSERT_NO_FATAL_FAILURE(Race(sides, 600, &ids));
    const std::size_t logFrom = FileSize(peer_->LogPath());
    const std::unique_ptr<FolderSyncObject> object = Folder(sides);
    FolderSyncObject& folder = *object;
    ASSERT_NO_FATAL_FAILURE(RaceRound(sides, {ids}, folder));
    EXPECT_FALSE(folder.uploadError || folder.downloadError);
    EXPECT_EQ(PendingOf(folder), 0);
    EXPECT_TRUE(RemovedList(sides).empty());
    EXPECT_EQ(folder.eidMap.Count(), 2);
    Check(Ledger(600, 3, 602), "edit against delete", logFrom, {});
}

// The same races with the connection dropped under each command the steps send: after its
// request (the command never runs) or after its reply (it ran, the client never heard). The
// rounds that follow, each starting from a fresh scan as the driver does after an error, lose
// nothing and make nothing twice.
TEST_F(FolderSyncUploadMailboxTest, EditAgainstDeleteWithDroppedConnectionsLosesNothing) {
    using Case = FaultPoint;
    const Case cases[] = {
        {"drop_request", "UID FETCH", 12}, {"drop", "UID FETCH", 0},
        {"drop_request", "VYNSAVE", 12},   {"drop", "VYNSAVE", 0},
        {"drop_request", "VYNSETMSG", 12}, {"drop", "VYNSETMSG", 0},
        {"drop_request", "UID STORE", 12}, {"drop", "UID STORE", 0},
        {"drop", "UID EXPUNGE", 0},
    };
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("racing-dropped", &sides));
    std::vector<testing::LedgerEntry> ledger;
    int first = 610;
    for (const Case& c : cases) {
        const std::string point = std::string(c.kind) + " " + c.command;
        SCOPED_TRACE(point);
        std::vector<Bytes> ids;
        ASSERT_NO_FATAL_FAILURE(Race(sides, first, &ids));
        for (const testing::LedgerEntry& entry : Ledger(first, 3, first + 2)) {
            ledger.push_back(entry);
        }
        first += 3;
        ASSERT_NO_FATAL_FAILURE(ArmFault(c.kind, c.command, c.afterBytes));
        const std::size_t logFrom = FileSize(peer_->LogPath());
        int rounds = 0;
        bool settled = false;
        while (!settled && rounds < 4) {
            ++rounds;
            const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
            ASSERT_NO_FATAL_FAILURE(RaceRound(sides, {ids}, *folder));
            settled = !folder->uploadError && !folder->downloadError && PendingOf(*folder) == 0 &&
                      folder->retryLocalDelMsg.Count() == 0;
        }
        EXPECT_TRUE(settled) << rounds << " rounds";
        ExpectDroppedAndSettled(sides, logFrom, c.kind, c.command, ledger, point);
        if (HasFailure()) {
            break;
        }
    }
}

// Changes the watcher never pushed (its connection dropped, its logons refused meanwhile): two
// deliveries and a deletion leave the counts unequal, the deep scan over the server folder
// opened afresh finds all three, and once they came down the counts agree; the checker finds
// each message once on each side and the deleted one on neither.
TEST_F(FolderSyncUploadMailboxTest, ADroppedPushIsFoundByTheDeepScan) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("pushless", &sides));
    const std::vector<Bytes> ids = Populate(sides, 700, 4);
    ASSERT_EQ(ids.size(), 4u);
    const std::unique_ptr<FolderSyncObject> object = Folder(sides);
    FolderSyncObject& folder = *object;
    ASSERT_TRUE(ScanToEnd(folder));
    folder.syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
    folder.syncKey = folder.lastRemoteSyncKey;
    ASSERT_EQ(folder.eidMap.Count(), 4);
    // What earlier tests left in the server's Inbox comes down first: the counts agree.
    ASSERT_NO_FATAL_FAILURE(ConvergeByDeepScan(sides, folder));
    const ULONG agreed = folder.lastLocalContentCount;
    const int mapped = folder.eidMap.Count();

    (void)peer_->Control(
        R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "status": "NO", "text": "later", "count": -1})");
    const std::string dropped = peer_->Control(R"({"op": "drop_idle", "user": "alice"})");
    ASSERT_NE(dropped.find("\"ok\": true"), std::string::npos) << dropped;
    for (int i = 704; i < 706; ++i) {
        const std::string answer = peer_->Control(
            R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Message-ID: )" + MessageId(i) +
            R"(\r\nSubject: )" + Token(i) + R"( never pushed\r\n\r\nbody\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }
    const std::string deleted =
        peer_->Control(R"({"op": "delete", "user": "alice", "uid": )" + UidOf(ids[1]) + "}");
    ASSERT_NE(deleted.find("\"ok\": true"), std::string::npos) << deleted;
    (void)peer_->Control(R"({"op": "clear_faults"})");

    ASSERT_NO_FATAL_FAILURE(ReopenServerFolder(sides, folder));
    EXPECT_FALSE(folder.CheckContentCount(nullptr));  // changing since the last look
    ASSERT_TRUE(folder.CheckContentCount(nullptr));
    ASSERT_NE(folder.deepScanTable, nullptr);
    for (int calls = 0; folder.ContinueDeepScan(nullptr); ++calls) {
        ASSERT_LT(calls, 100);
    }
    EXPECT_FALSE(folder.downloadError);
    EXPECT_EQ(folder.remoteNewMsg.Count(), 2);
    EXPECT_EQ(folder.remoteDelMsg.Count(), 1);
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    EXPECT_TRUE(folder.DownloadNewMsg(&job));
    EXPECT_TRUE(folder.DownloadDeletedMsg(&job));
    EXPECT_EQ(folder.eidMap.Count(), mapped + 1);
    EXPECT_FALSE(folder.CheckContentCount(nullptr));
    EXPECT_EQ(folder.lastLocalContentCount, agreed + 1);
    EXPECT_EQ(folder.lastRemoteContentCount, agreed + 1);
    std::vector<testing::LedgerEntry> ledger;
    for (int i = 700; i < 706; ++i) {
        ledger.push_back({MessageId(i), Token(i), "INBOX", i == 701});
    }
    Check(ledger, "dropped push", 0, {});
}

// The races killed once at each named point of the steps: after a demoted message lost its
// server identity (before it was queued as new), and after a local deletion given up left the
// removed-entries list (before the server's version was queued). The rounds after the restart
// make the demoted message once on the server and bring the edited one back once.
TEST_F(FolderSyncUploadMailboxTest, EditAgainstDeleteKilledAtEachPointLosesNothing) {
    {
        Sides local;
        ASSERT_NO_FATAL_FAILURE(OpenLocal(&local));
    }
    const char* const points[] = {"foldersync.remotedel.demoted", "foldersync.localdel.cancelled"};
    // The parent's logons end before each child (see EndLogons).
    for (int k = 0; k < 2; ++k) {
        const char* point = points[k];
        const int first = 650 + 3 * k;
        SCOPED_TRACE(point);
        EndLogons();
        win32::test::CrashRoundOptions options;
        options.crashPoint = point;
        options.timeoutMilliseconds = 60000;
        const win32::test::CrashRound round = win32::test::RunCrashRound(
            [&](win32::test::Announcer& announcer) {
                SetLogHook(nullptr);  // the parent's capture is not the child's
                Sides sides;
                OpenSides(std::string("killed-") + point, &sides);
                if (sides.inbox == nullptr || !sides.localInbox) {
                    ::_exit(21);
                }
                std::vector<Bytes> ids;
                Race(sides, first, &ids);
                if (ids.size() != 3 || ::testing::Test::HasFailure()) {
                    ::_exit(22);
                }
                SaveIds(dir_ / ("race-" + std::to_string(first)), ids);
                announcer.Announce("raced");
                const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
                RaceRound(sides, {ids}, *folder);
                announcer.Announce("returned");
            },
            options);
        ASSERT_FALSE(round.timedOut);
        ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
        EXPECT_EQ(round.announced, std::vector<std::string>{"raced"});
    }

    // After the restart the update from the server reports both races again.
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("restarted-races", &sides));
    std::vector<std::vector<Bytes>> races;
    std::vector<testing::LedgerEntry> ledger;
    for (int k = 0; k < 2; ++k) {
        races.push_back(LoadIds(dir_ / ("race-" + std::to_string(650 + 3 * k))));
        ASSERT_EQ(races.back().size(), 3u) << points[k];
        for (const testing::LedgerEntry& entry : Ledger(650 + 3 * k, 3, 650 + 3 * k + 2)) {
            ledger.push_back(entry);
        }
    }
    int rounds = 0;
    bool settled = false;
    std::string state;
    while (!settled && rounds < 3) {
        ++rounds;
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        ASSERT_NO_FATAL_FAILURE(RaceRound(sides, races, *folder));
        settled = !folder->uploadError && !folder->downloadError && PendingOf(*folder) == 0;
        state = folder->FlagsText() + " new " + std::to_string(folder->localNewMsg.Count()) + "/" +
                std::to_string(folder->remoteNewMsg.Count()) + " del " +
                std::to_string(folder->localDelMsg.Count()) + "/" +
                std::to_string(folder->remoteDelMsg.Count()) + " mod " +
                std::to_string(folder->remoteModifiedMsg.Count());
    }
    EXPECT_TRUE(settled) << rounds << " rounds: " << state;
    EXPECT_TRUE(RemovedList(sides).empty());
    Check(ledger, "SIGKILL at each point, then a restart", 0, {});
}

// Two messages deleted offline whose server copies another client changes before the deletions
// go up, each change heard as the server store's notice tells it: the one only marked read is
// deleted on the server all the same, the edited one comes back here with the edit (the server's
// edit wins over a local deletion).
TEST_F(FolderSyncUploadMailboxTest, ANoticeBeforeTheDeletionBringsBackOnlyTheEditedMessage) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("early-notice", &sides));
    const std::vector<Bytes> ids = Populate(sides, 790, 2);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(DeleteOffline(sides, ids));
    // The server store's notices as the synchroniser's sink reads them.
    testing::RecordingSync heard;
    auto* sink = new FolderWrapperAdviseSink(heard, *ProfileContext::FindOrCreate(this, "early-notice"));
    sides.server->SetNotificationListener(sink);
    // The watcher may not watch the Inbox yet: a push of the first message, again until heard, before
    // the other client's changes (which the server pushes once).
    const auto heardOf = [&](const Bytes& id) {
        for (const testing::RecordingSync::Call& call : heard.Calls()) {
            if (call.method == testing::RecordingSync::Method::kRemoteObjChanged && call.entryId == id) {
                return true;
            }
        }
        return false;
    };
    bool watching = false;
    for (int round = 0; round < 10 && !watching; ++round) {
        const std::string answer =
            peer_->Control(R"({"op": "notify", "user": "alice", "folder": "INBOX", "times": 1, "uid": )" +
                           UidOf(ids[0]) + "}");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        watching = testing::Eventually([&] { return heardOf(ids[0]); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(watching);
    heard.Clear();
    const std::string requests[] = {
        R"({"op": "flag", "user": "alice", "folder": "INBOX", "add": ["\\Seen"], "uid": )" + UidOf(ids[0]) +
            "}",
        R"({"op": "edit", "user": "alice", "uid": )" + UidOf(ids[1]) + R"(, "set": {"0x0037001F": ")" +
            Token(791) + R"( edited there"}})",
    };
    for (const std::string& request : requests) {
        const std::string answer = peer_->Control(request);
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }
    std::vector<testing::RecordingSync::Call> notices;
    const auto noticed = [&] {
        notices.clear();
        for (const testing::RecordingSync::Call& call : heard.Calls()) {
            if (call.method == testing::RecordingSync::Method::kRemoteObjChanged &&
                (call.entryId == ids[0] || call.entryId == ids[1])) {
                notices.push_back(call);
            }
        }
        return notices.size() >= 2 && heardOf(ids[1]);
    };
    EXPECT_TRUE(testing::Eventually(noticed));
    sides.server->SetNotificationListener(nullptr);
    sink->Release();

    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    folder->syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
    for (const testing::RecordingSync::Call& call : notices) {
        (void)folder->CheckRemote(nullptr, static_cast<int>(call.kind),
                                  static_cast<ULONG>(call.entryId.size()), call.entryId.data());
    }
    const std::size_t logFrom = FileSize(peer_->LogPath());
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    for (int calls = 0; calls < 10 && folder->DownloadModifiedMsg(&job); ++calls) {
    }
    (void)folder->UploadDeletedMsg(&job);
    (void)folder->DownloadNewMsg(&job);
    EXPECT_EQ(PendingOf(*folder), 0);
    EXPECT_TRUE(RemovedList(sides).empty());
    Check({{MessageId(790), Token(790), "INBOX", true}, {MessageId(791), Token(791), "INBOX", false}},
          "a notice before the deletion", logFrom, {"UID EXPUNGE=1"});
    EXPECT_EQ(RowsOf(sides.localInbox.get(), Token(791)),
              (std::vector<std::pair<std::string, LONG>>{{Token(791) + " edited there", 1}}));
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Where the change signals of the pipe's message form count themselves: nowhere.
struct UncountedSignals final : LiveSignalCounter {
    void CountLiveSignal(bool, int) override {}
};

// The news of a server message reaching the folder's synchroniser more than once: each message
// listed by the initial update's rows (and by a later update's) and pushed again by the server
// twice (nothing changed there), the pushes heard through the server store and carried in the
// pipe's message form, one before and one after the downloads; the downloads refused first, so
// that the messages wait for their retry while a push names them again. Each message comes down
// once.
TEST_F(FolderSyncUploadMailboxTest, NewsOfAMessageHeardTwiceBringsItDownOnce) {
    Sides sides;
    ASSERT_NO_FATAL_FAILURE(OpenSides("twice", &sides));
    constexpr int kFirst = 1200;  // numbers no other test of the shared server uses
    const std::vector<Bytes> ids = Populate(sides, kFirst, 3, false);
    ASSERT_EQ(ids.size(), 3u);
    // The server store's notices as the synchroniser's sink reads them.
    testing::RecordingSync heard;
    auto* sink = new FolderWrapperAdviseSink(heard, *ProfileContext::FindOrCreate(this, "twice"));
    sides.server->SetNotificationListener(sink);
    std::vector<std::vector<testing::RecordingSync::Call>> notices(ids.size());
    const auto noticed = [&] {
        for (auto& calls : notices) {
            calls.clear();
        }
        for (const testing::RecordingSync::Call& call : heard.Calls()) {
            const auto at = std::find(ids.begin(), ids.end(), call.entryId);
            if (call.method == testing::RecordingSync::Method::kRemoteObjChanged && at != ids.end()) {
                notices[static_cast<std::size_t>(at - ids.begin())].push_back(call);
            }
        }
        return std::all_of(notices.begin(), notices.end(),
                           [](const auto& calls) { return calls.size() >= 2; });
    };
    // Pushed again until heard: the watcher may not watch the Inbox yet when the first go out.
    bool heardTwice = false;
    for (int round = 0; round < 10 && !heardTwice; ++round) {
        for (const Bytes& id : ids) {
            const std::string answer =
                peer_->Control(R"({"op": "notify", "user": "alice", "folder": "INBOX", "times": 2, "uid": )" +
                               UidOf(id) + "}");
            EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        }
        heardTwice = testing::Eventually(noticed, std::chrono::seconds(2));
    }
    sides.server->SetNotificationListener(nullptr);
    sink->Release();
    ASSERT_TRUE(heardTwice) << notices[0].size() << " " << notices[1].size() << " " << notices[2].size()
                            << " notices";

    const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
    ASSERT_TRUE(ScanToEnd(*folder));
    folder->syncType = kFolderSyncProps | kFolderSyncRecipients | kFolderSyncBodies | kFolderSyncAttachments;
    // A notice as the owner of the store reads it from the pipe.
    UncountedSignals counter;
    const auto forward = [&](const testing::RecordingSync::Call& call) {
        const ObjectChangedSignal sent(counter, true, static_cast<int>(call.kind),
                                       static_cast<ULONG>(call.entryId.size()), call.entryId.data(),
                                       static_cast<ULONG>(sides.inboxId.size()), sides.inboxId.data());
        const std::vector<BYTE> message = SaveIpcMessage(sent);
        std::unique_ptr<RemoteMsgStoreSyncSignal> read;
        const char* className = nullptr;
        ASSERT_EQ(
            ReadIpcMessage(message.data(), static_cast<ULONG>(message.size()), nullptr, &read, &className),
            IpcMessageKind::kSignal);
        auto* changed = sorvan::CastTo<ObjectChangedSignal>(read.get());
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(changed->Kind(), static_cast<int>(OfflineChange::kCreated));
        (void)folder->CheckRemote(nullptr, changed->Kind(), static_cast<ULONG>(changed->EntryId().size()),
                                  changed->EntryId().data());
    };
    // The initial update's rows (as its table reads a row without its modification id), then the
    // first push of each.
    const auto rows = [&] {
        for (const Bytes& id : ids) {
            folder->RemoteMsgModified(static_cast<ULONG>(id.size()), id.data(), 0);
        }
    };
    rows();
    for (const auto& calls : notices) {
        ASSERT_NO_FATAL_FAILURE(forward(calls.front()));
    }
    EXPECT_EQ(folder->remoteNewMsg.Count(), 3);
    // Every fetch refused: what was to come down waits for a retry.
    const std::string rule = peer_->Control(
        R"({"op": "fault", "kind": "refuse", "command": "UID FETCH", "user": "alice", "status": "NO", "count": -1})");
    ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
    for (int calls = 0; folder->remoteNewMsg.Count() != 0; ++calls) {
        ASSERT_LT(calls, 10);
        (void)folder->DownloadNewMsg(&job);
    }
    (void)peer_->Control(R"({"op": "clear_faults"})");
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 3) << "the downloads were not refused";
    // The second push of each, after the downloads: the messages waiting for their retry come
    // down now, the others are known.
    for (const auto& calls : notices) {
        ASSERT_NO_FATAL_FAILURE(forward(calls.back()));
    }
    for (int calls = 0; folder->remoteNewMsg.Count() != 0; ++calls) {
        ASSERT_LT(calls, 10);
        (void)folder->DownloadNewMsg(&job);
    }
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    // Pushed once more now that they are down, and listed by a later update: known, nothing new.
    for (const auto& calls : notices) {
        ASSERT_NO_FATAL_FAILURE(forward(calls.back()));
    }
    EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
    rows();
    EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
    // The retry's time comes: nothing is left for it to bring down a second time.
    folder->downloadRetryTime = 1;
    (void)folder->RetryDownloadFolder(nullptr);
    for (int calls = 0; calls < 10 && folder->DownloadModifiedMsg(&job); ++calls) {
    }
    (void)folder->DownloadNewMsg(&job);
    EXPECT_EQ(PendingOf(*folder), 0);
    std::vector<testing::LedgerEntry> ledger;
    for (int i = kFirst; i < kFirst + 3; ++i) {
        ledger.push_back({MessageId(i), Token(i), "INBOX", false});
    }
    Check(ledger, "news heard twice", 0, {});
}

}  // namespace
}  // namespace sorvan
