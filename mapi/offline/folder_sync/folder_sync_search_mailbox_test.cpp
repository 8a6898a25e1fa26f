#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/mailbox_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// The folder object of a search folder; its key is what the test says the profile records.
class SearchFolderObject final : public FolderSyncObject {
public:
    SearchFolderObject(const Bytes& localId, const Bytes& remoteId)
        : FolderSyncObject(static_cast<ULONG>(localId.size()), localId.data(), static_cast<ULONG>(remoteId.size()),
                           remoteId.data(), false, false) {}
    std::int32_t profileKey = -1;

protected:
    std::int32_t LookupSearchKey(MsgStoreSyncJob*, bool) override { return profileKey; }
};

// The job's store object: a root folder object under IDs no test folder has.
class RootOnlyParts final : public SyncJobParts {
public:
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override {
        const Bytes local(8, 1);
        const Bytes remote(36, 2);
        return new RootFolderSyncObject(8, local.data(), 36, remote.data(), false, false);
    }
};

// A client's wrapper of a local message, registered in the profile while a test holds it.
class ClientMessage final : public GenericWrapper {
public:
    ClientMessage(IMessage* message, Bytes id) : GenericWrapper(message), id_(std::move(id)) {}
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(id_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return id_.data(); }

protected:
    void Destroy() override {}

private:
    Bytes id_;
};

// A server table whose first read comes back with its first row cut to three columns and the
// real owner of its second row missing, as a broken reply would give them.
class DamagingTable final : public mapi::test::ForwardingTable {
public:
    explicit DamagingTable(LPMAPITABLE inner) : ForwardingTable(inner) {}
    HRESULT QueryRows(LONG count, ULONG flags, LPSRowSet* rows) override {
        const HRESULT hr = inner_->QueryRows(count, flags, rows);
        if (SUCCEEDED(hr) && *rows != nullptr && ++reads_ == 1 && (*rows)->cRows >= 2) {
            (*rows)->aRow[0].cValues = 3;
            (*rows)->aRow[1].lpProps[1].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_REAL_OWNER_ID));
        }
        return hr;
    }

private:
    int reads_ = 0;
};

std::string Prefix() {
    return "00000000:";  // the session key of a synchroniser not started
}

// n key texts from 0x0100 on.
std::string KeyTexts(int n) {
    std::string out;
    char text[8];
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "%04X-", 0x100 + i);
        out += text;
    }
    return out;
}

class FolderSyncSearchMailboxTest : public testing::MailboxStoreLogonSuite<FolderSyncSearchMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Logon(logon_, "search");
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, "search");
        server_ = static_cast<CMsgStore*>(context_->GetRemoteBackEnd(false));
        ASSERT_NE(server_, nullptr);
        owner_ = context_->Identifier(ProfileId::kUser);
        inboxNumber_ = context_->SessionFolderId(12);
        inboxId_.resize(kStoreEntryIdSize);
        MakeFolderEntryId(owner_, inboxNumber_, inboxId_.data());

        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / "offline.store", {}, &local_), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local_.get(), &top), S_OK);
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &localInbox_),
                  S_OK);
        ASSERT_EQ(top->CreateFolder(FOLDER_SEARCH, const_cast<LPSTR>("Found"), nullptr, nullptr, 0, &localSearch_),
                  S_OK);

        synchroniser_ = std::make_unique<StoreSynchroniser>(*context_, parts_);
        job_ = std::make_unique<MsgStoreSyncJob>(synchroniser_.get(), &parts_, nullptr, local_.get(), server_);
        ASSERT_EQ(job_->SyncJobInit(), 0);
        const Bytes localInboxId = EntryIdOf(localInbox_.get());
        auto inbox = std::make_unique<FolderSyncObject>(static_cast<ULONG>(localInboxId.size()), localInboxId.data(),
                                                        kStoreEntryIdSize, inboxId_.data(), false, true);
        ASSERT_EQ(job_->Engine()->pool.Add(inbox.get(), false), 0);
        inbox_ = inbox.release();
    }
    void TearDown() override {
        search_.reset();
        job_.reset();
        synchroniser_.reset();
        localSearch_.Reset();
        localInbox_.Reset();
        local_.Reset();
        if (server_ != nullptr) {
            server_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }

    std::string Control(const std::string& request) { return peer_->Control(request); }
    static ULONG NumberAfter(const std::string& answer, const std::string& key) {
        const std::size_t at = answer.find("\"" + key + "\": ");
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + key.size() + 4)));
    }
    // A message delivered to alice's Inbox by another client: its UID.
    ULONG Deliver(const std::string& subject, bool flagged) {
        const std::string answer = Control(R"({"op": "deliver", "user": "alice", "filters": false, "flags": )" +
                                           std::string(flagged ? R"(["\\Flagged"])" : "[]") +
                                           R"(, "mime": "Subject: )" + subject + R"(\r\n\r\nx\r\n"})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        return NumberAfter(answer, "uid");
    }
    void Flag(ULONG uid, bool flagged) {
        const std::string answer = Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" +
                                           std::to_string(uid) + (flagged ? R"(, "add": ["\\Flagged"]})"
                                                                          : R"(, "remove": ["\\Flagged"]})"));
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
    }
    // A search folder of the flagged Inbox messages whose subject holds `name` (the tests of the
    // suite share the server's Inbox), made by another client, and its folder object over the
    // server folder (the local one a folder of the local store).
    void MakeSearchFolder(const std::string& name) {
        const std::string answer =
            Control(R"({"op": "create_search_folder", "user": "alice", "name": ")" + name +
                    R"(", "scope": ["INBOX"], "criteria": "FLAGGED SUBJECT )" + name + R"("})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        Bytes remoteId(kStoreEntryIdSize);
        MakeFolderEntryId(owner_, NumberAfter(answer, "id"), remoteId.data());
        search_ = std::make_unique<SearchFolderObject>(EntryIdOf(localSearch_.get()), remoteId);
        ReopenSearchFolder();
    }
    // The folder object's server folder opened afresh. The test server brings a search folder up
    // to date only when it is selected and pushes nothing when its contents change, so a folder
    // held open keeps showing the rows it read first: after a change of the search, the test
    // reads the Inbox (a selection of another folder) and opens the search folder again.
    void ReopenSearchFolder() {
        if (search_->remoteFolder != nullptr) {
            search_->remoteFolder->Release();
            search_->remoteFolder = nullptr;
        }
        ReadOneRow(inboxId_);
        ULONG size = 0;
        const BYTE* id = nullptr;
        ASSERT_EQ(search_->GetRemoteEntryId(&size, &id), 0);
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        ASSERT_EQ(server_->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id)), nullptr,
                                     MAPI_BEST_ACCESS, &type, &opened),
                  S_OK);
        search_->remoteFolder = static_cast<IMAPIFolder*>(opened);
    }

    Bytes ServerMessageId(ULONG uid) const {
        Bytes id(kStoreEntryIdSize);
        MakeMessageEntryId(owner_, inboxNumber_, uid, id.data());
        return id;
    }
    // The local copy of an Inbox message, paired with it by the Inbox's folder object (which
    // tells the job's listeners when it is given the job).
    Bytes MakeLocalCopy(ULONG uid, const std::optional<std::string>& list = std::nullopt,
                        MsgStoreSyncJob* job = nullptr) {
        Ref<IMessage> message;
        EXPECT_EQ(localInbox_->CreateMessage(nullptr, 0, &message), S_OK);
        if (list) {
            SPropValue value{};
            value.ulPropTag = PR_MATCH_SEARCH_FOLDER_LIST;
            value.Value.lpszA = const_cast<LPSTR>(list->c_str());
            EXPECT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        const Bytes local = EntryIdOf(message.get());
        const Bytes remote = ServerMessageId(uid);
        EXPECT_EQ(inbox_->AddContentMapping(job, static_cast<ULONG>(local.size()), local.data(),
                                            static_cast<ULONG>(remote.size()), remote.data(), false),
                  S_OK);
        return local;
    }
    // The local message's list; nullopt when it has none.
    std::optional<std::string> MatchList(const Bytes& local) {
        Ref<IMessage> message;
        ULONG type = 0;
        EXPECT_EQ(local_->OpenEntry(static_cast<ULONG>(local.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(local.data())), nullptr, 0, &type,
                                    reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        LPSPropValue value = nullptr;
        std::optional<std::string> text;
        if (message && HrGetOneProp(message.get(), PR_MATCH_SEARCH_FOLDER_LIST, &value) == S_OK) {
            text = value->Value.lpszA;
        }
        MAPIFreeBuffer(value);
        return text;
    }
    // The search folder's messages as the server shows them now (through the folder object's
    // server folder): real UID → entry ID.
    std::map<ULONG, Bytes> SearchRows() {
        std::map<ULONG, Bytes> rows;
        IMAPITable* table = nullptr;
        EXPECT_EQ(search_->remoteFolder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_REAL_MESSAGE_ID}};
        LPSRowSet read = nullptr;
        if (table != nullptr && table->SetColumns(columns.AsTagArray(), 0) == S_OK &&
            table->QueryRows(1000, 0, &read) == S_OK) {
            for (ULONG i = 0; i < read->cRows; ++i) {
                const SBinary& id = read->aRow[i].lpProps[0].Value.bin;
                rows[read->aRow[i].lpProps[1].Value.ul] = Bytes(id.lpb, id.lpb + id.cb);
            }
        }
        FreeProws(read);
        if (table != nullptr) {
            table->Release();
        }
        return rows;
    }
    void ReadOneRow(const Bytes& folderId) {
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        ASSERT_EQ(server_->OpenEntry(static_cast<ULONG>(folderId.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(folderId.data())), nullptr, 0,
                                     &type, &opened),
                  S_OK);
        Ref<IMAPIFolder> folder(static_cast<IMAPIFolder*>(opened));
        IMAPITable* table = nullptr;
        ASSERT_EQ(folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
        LPSRowSet read = nullptr;
        EXPECT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        EXPECT_EQ(table->QueryRows(1, 0, &read), S_OK);
        FreeProws(read);
        table->Release();
    }
    // Runs the full scan to its end: the calls it took.
    int FullScan() {
        search_->StartSearchScan();
        EXPECT_FALSE(search_->restartSearchScan);
        EXPECT_NE(search_->searchTable, nullptr);
        int calls = 0;
        while (search_->searchTable != nullptr && calls < 100) {
            EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
            ++calls;
        }
        return calls;
    }
    // The server ID of a search-folder message that stands for no real message the test knows.
    static Bytes OtherSearchMessage(int n) {
        Bytes id(kStoreEntryIdSize);
        MakeMessageEntryId(9, 9, static_cast<ULONG>(n), id.data());
        return id;
    }

    testing::ScopedLogCapture capture_;
    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    CMsgStore* server_ = nullptr;
    ULONG owner_ = 0;
    ULONG inboxNumber_ = 0;
    Bytes inboxId_;
    MemoryFolder dir_;
    Ref<IMsgStore> local_;
    Ref<IMAPIFolder> localInbox_;
    Ref<IMAPIFolder> localSearch_;
    RootOnlyParts parts_;
    std::unique_ptr<StoreSynchroniser> synchroniser_;
    std::unique_ptr<MsgStoreSyncJob> job_;
    FolderSyncObject* inbox_ = nullptr;  // the pool's
    std::unique_ptr<SearchFolderObject> search_;
};

// Twenty Inbox messages, eighteen flagged and seventeen of those with a local copy: the full scan
// reads the seeded search folder in two batches and tags every copy; the hit without a copy
// waits in the retry map, the folder listening to the job, and is tagged once the Inbox's folder
// object maps its new copy (the mapping's signal queues the hit again).
// Then the search changes on the server (one more message flagged, one no longer): the change
// events queue both and one call tags the new hit and untags the departed one. A new key from
// the profile restarts the scan, which adds the new key beside the old one.
TEST_F(FolderSyncSearchMailboxTest, TheFullScanAndTheQueuesFollowTheServersSearch) {
    std::vector<ULONG> uids;
    for (int i = 0; i < 20; ++i) {
        uids.push_back(Deliver("Flagged-" + std::to_string(i), i < 18));
    }
    std::map<ULONG, Bytes> locals;
    for (int i = 0; i < 20; ++i) {
        if (i != 17) {
            locals[uids[i]] = MakeLocalCopy(uids[i]);
        }
    }
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Flagged"));
    search_->profileKey = 0x2A;
    ASSERT_TRUE(search_->SynchronizeSearchFolder(job_.get()));
    EXPECT_TRUE(search_->restartSearchScan);

    EXPECT_EQ(FullScan(), 3) << "16 rows, 2 rows, the end";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        if (i == 17) {
            continue;
        }
        const std::optional<std::string> list = MatchList(locals[uids[i]]);
        if (i < 18) {
            EXPECT_EQ(list, Prefix() + "002A-");
        } else {
            EXPECT_EQ(list, std::nullopt);
        }
    }
    EXPECT_EQ(search_->searchMsgMap.Count(), 17);
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 1);
    EXPECT_TRUE(capture_.Contains("real message local entry id not found"));
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get())) << "both queues empty";
    EXPECT_EQ(search_->searchTable, nullptr);

    ASSERT_EQ(job_->Listeners().PushBack(search_.get(), false, false), 0);
    locals[uids[17]] = MakeLocalCopy(uids[17], std::nullopt, job_.get());
    EXPECT_EQ(search_->searchNewMsg.Count(), 1);
    EXPECT_TRUE(capture_.Contains("real remote mapped from searchRetryNewMsg; added to searchNewMsg"));
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(MatchList(locals[uids[17]]), Prefix() + "002A-");
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 0);
    EXPECT_EQ(search_->searchMsgMap.Count(), 18);
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get()));

    // The search changes: message 18 joins it, message 3 leaves it.
    const std::map<ULONG, Bytes> before = SearchRows();
    ASSERT_EQ(before.size(), 18u);
    Flag(uids[18], true);
    Flag(uids[3], false);
    ASSERT_NO_FATAL_FAILURE(ReopenSearchFolder());
    const std::map<ULONG, Bytes> after = SearchRows();
    ASSERT_EQ(after.size(), 18u);
    ASSERT_EQ(after.count(uids[18]), 1u);
    ASSERT_EQ(after.count(uids[3]), 0u);
    const Bytes& joined = after.at(uids[18]);
    const Bytes& left = before.at(uids[3]);
    search_->RemoteMsgAdded(static_cast<ULONG>(joined.size()), joined.data());
    search_->RemoteMsgDeleted(static_cast<ULONG>(left.size()), left.data());
    EXPECT_EQ(search_->searchNewMsg.Count(), 1);
    EXPECT_EQ(search_->searchDelMsg.Count(), 1);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(MatchList(locals[uids[18]]), Prefix() + "002A-");
    EXPECT_EQ(MatchList(locals[uids[3]]), std::nullopt) << "its only key untagged: the property goes";
    EXPECT_EQ(search_->searchMsgMap.Count(), 18);
    EXPECT_EQ(search_->searchTable, nullptr);
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get()));

    // A new key: the scan starts over, every hit gets the new key beside the old one.
    search_->profileKey = 0x2B;
    ASSERT_TRUE(search_->SynchronizeSearchFolder(job_.get()));
    EXPECT_TRUE(search_->restartSearchScan);
    EXPECT_EQ(search_->searchMsgMap.Count(), 18) << "kept until the scan starts";
    EXPECT_EQ(FullScan(), 3);
    EXPECT_EQ(search_->searchMsgMap.Count(), 18);
    EXPECT_EQ(MatchList(locals[uids[18]]), Prefix() + "002A-002B-");
    EXPECT_EQ(MatchList(locals[uids[3]]), std::nullopt);
    EXPECT_EQ(MatchList(locals[uids[19]]), std::nullopt);
}

// A search folder's first pass in a process, driven as the job drives it, with the Inbox's
// folder object not yet scanned: the scan reads the hits and finds no local copy of any, so they
// wait for their mappings. The user selects the Inbox (the job puts it first) before the scan's
// last call, and its scan maps every copy then: the folder hears each mapping and tags the copies
// before it reports its pass finished, none left waiting.
TEST_F(FolderSyncSearchMailboxTest, MappingsMadeDuringTheScanAreHeard) {
    std::vector<ULONG> uids;
    std::vector<Bytes> locals;
    for (int i = 0; i < 5; ++i) {
        uids.push_back(Deliver("Selected-" + std::to_string(i), true));
        Ref<IMessage> message;
        ASSERT_EQ(localInbox_->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        locals.push_back(EntryIdOf(message.get()));
    }
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Selected"));
    search_->profileKey = 0x2C;
    search_->firstPropertySync = false;  // the properties' pass ran
    search_->localFolder = localSearch_.get();
    search_->localFolder->AddRef();
    SyncEngine* engine = job_->Engine();
    const auto step = [&] {
        return search_->SyncContent(engine, &engine->contentQueue, &engine->contentErrorQueue);
    };

    // The table opened, then its rows read: every hit waits for its copy's mapping.
    EXPECT_EQ(step(), kSyncInProgress);
    EXPECT_NE(search_->searchTable, nullptr);
    EXPECT_EQ(step(), kSyncInProgress);
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 5);
    EXPECT_TRUE(capture_.Contains("real message local entry id not found"));

    // The selected Inbox's scan, before the search folder's next call.
    for (int i = 0; i < 5; ++i) {
        const Bytes remote = ServerMessageId(uids[i]);
        ASSERT_EQ(
            inbox_->AddContentMapping(job_.get(), static_cast<ULONG>(locals[i].size()), locals[i].data(),
                                      static_cast<ULONG>(remote.size()), remote.data(), false),
            S_OK);
    }

    int result = kSyncInProgress;
    for (int calls = 0; calls < 20 && result == kSyncInProgress; ++calls) {
        result = step();
    }
    EXPECT_EQ(result, kSyncFinished);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(MatchList(locals[i]), Prefix() + "002C-");
    }
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 0);
    EXPECT_EQ(search_->searchMsgMap.Count(), 5);
}

// Tagging and untagging one local message, from every kind of list it may hold: stale lists of
// an earlier session are replaced or deleted, keys are added and removed at their own places, and
// a list never grows past 4095 characters (a key that would not fit is not appended: its hit
// waits for a retry, and the value is never cut inside a key text); a list another writer cut
// inside a key text loses the broken text when a key is added.
TEST_F(FolderSyncSearchMailboxTest, TaggingKeepsEveryListWhole) {
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Tagging"));
    search_->searchKey = 0x2A;
    const std::string full816 = Prefix() + KeyTexts(816);  // 4089 characters: one more fits
    const std::string full817 = Prefix() + KeyTexts(817);  // 4094: one more would make 4099
    ASSERT_EQ(full817.size(), 4094u);
    enum class Op { kSet, kClear };
    struct Case {
        const char* name;
        std::optional<std::string> before;
        Op op;
        bool result;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"set on none", std::nullopt, Op::kSet, true, Prefix() + "002A-"},
        {"set on a stale list", "1234ABCD:0001-0002-", Op::kSet, true, Prefix() + "002A-"},
        {"set once more", Prefix() + "0001-002A-", Op::kSet, true, Prefix() + "0001-002A-"},
        {"set beside another", Prefix() + "0001-", Op::kSet, true, Prefix() + "0001-002A-"},
        {"set on 816 keys", full816, Op::kSet, true, full816 + "002A-"},
        {"set on 817 keys", full817, Op::kSet, false, full817},
        {"set on a list cut inside a key", Prefix() + "0001-00", Op::kSet, true, Prefix() + "0001-002A-"},
        {"clear the only key", Prefix() + "002A-", Op::kClear, true, std::nullopt},
        {"clear one of three", Prefix() + "0001-002A-0003-", Op::kClear, true, Prefix() + "0001-0003-"},
        {"clear from a stale list", "1234ABCD:002A-", Op::kClear, true, std::nullopt},
        {"clear a key not there", Prefix() + "0001-", Op::kClear, true, Prefix() + "0001-"},
        {"clear only at a key's place", Prefix() + "1002A-", Op::kClear, true, Prefix() + "1002A-"},
        {"clear on none", std::nullopt, Op::kClear, true, std::nullopt},
        {"clear the last of 818", full817 + "002A-", Op::kClear, true, full817},
    };
    ULONG uid = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes local = MakeLocalCopy(++uid, c.before);
        const Bytes hit = OtherSearchMessage(static_cast<int>(uid));
        search_->searchMsgMap.Clear();
        search_->searchRetryNewMsg.Clear();
        if (c.op == Op::kSet) {
            EXPECT_EQ(search_->SetSearchKey(job_.get(), hit, owner_, inboxNumber_, uid, "002A-"), c.result);
            EXPECT_EQ(search_->searchMsgMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()),
                                                     local.data()),
                      c.result);
        } else {
            EXPECT_EQ(search_->ClearSearchKey(job_.get(), local, "002A-"), c.result);
        }
        const std::optional<std::string> list = MatchList(local);
        EXPECT_EQ(list, c.after);
        if (list) {
            EXPECT_LE(list->size(), FolderSyncObject::kMatchListLimit);
            EXPECT_EQ((list->size() - 9) % 5, c.name == std::string("clear only at a key's place") ? 1u : 0u);
        }
    }
    EXPECT_TRUE(capture_.Contains("matchSearchFolderList full"));

    // Through the scan: a full list keeps its hit in the retry map, tagged once a key went.
    const Bytes crowded = MakeLocalCopy(++uid, full817);
    const Bytes hit = OtherSearchMessage(static_cast<int>(uid));
    search_->searchMsgMap.Clear();
    search_->searchRetryNewMsg.Clear();
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(hit.size()), hit.data()), S_OK);
    Bytes real(kStoreEntryIdSize);
    MakeMessageEntryId(owner_, inboxNumber_, uid, real.data());
    ASSERT_EQ(search_->searchRetryNewMsg.Add(static_cast<ULONG>(hit.size()), hit.data(),
                                             static_cast<ULONG>(real.size()), real.data(), false),
              S_OK);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(MatchList(crowded), full817);
    EXPECT_TRUE(search_->searchRetryNewMsg.Contains(EntryIdSide::kLocal, static_cast<ULONG>(hit.size()),
                                                    hit.data()));
    EXPECT_TRUE(search_->ClearSearchKey(job_.get(), crowded, "0100-"));
    EXPECT_TRUE(search_->CheckSearchScan());
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    const std::optional<std::string> list = MatchList(crowded);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4094u);
    EXPECT_EQ(list->substr(list->size() - 10), "0430-002A-");
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 0);
}

// The profile's key as the folder takes it: none, the first and last keys a list can hold, and
// a key above 0xFFFF, whose text ("%04X-" gives six characters) an untagging would cut one
// character short of: taken for none, so the folder does no search work at all.
TEST_F(FolderSyncSearchMailboxTest, OnlyKeysOfFourHexDigitsAreTaken) {
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Keys"));
    struct Case {
        std::int32_t profileKey;
        bool hasKey;
        std::int32_t searchKey;
    };
    const Case cases[] = {{-1, false, -1}, {0, true, 0}, {0xFFFF, true, 0xFFFF}, {0x10000, false, -1},
                          {0x7FFFFFFF, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profileKey);
        search_->searchKey = 5;
        search_->restartSearchScan = false;
        search_->profileKey = c.profileKey;
        EXPECT_EQ(search_->SynchronizeSearchFolder(job_.get()), c.hasKey);
        EXPECT_EQ(search_->searchKey, c.searchKey);
        EXPECT_TRUE(search_->restartSearchScan) << "the key changed";
        search_->restartSearchScan = false;
        EXPECT_EQ(search_->SynchronizeSearchFolder(job_.get()), c.hasKey);
        EXPECT_FALSE(search_->restartSearchScan) << "the same key again";
    }
    EXPECT_TRUE(capture_.Contains("search key 00010000 above FFFF ignored"));
    EXPECT_FALSE(search_->SynchronizeSearchFolder(nullptr));
    EXPECT_TRUE(capture_.Contains("no sync job"));

    // A key above 0xFFFF set on the folder by other means does no search work either.
    search_->searchKey = 0x10000;
    const Bytes hit = OtherSearchMessage(1);
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(hit.size()), hit.data()), S_OK);
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchTable, nullptr);
    EXPECT_EQ(search_->searchNewMsg.Count(), 1);
}

// The queues' bounds and the retries: twenty untaggings take two calls (the first ending with
// the line about the entries left); retries moved back into the queues that already hold one of
// them are all queued; a message the client holds open is not tagged and waits for a retry; a
// table that cannot be opened leaves the scan to be restarted.
TEST_F(FolderSyncSearchMailboxTest, QueuesAreBoundedAndRetriesComeBack) {
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Queues"));
    search_->searchKey = 0x2A;
    for (int i = 0; i < 20; ++i) {
        const Bytes id = OtherSearchMessage(i);
        ASSERT_EQ(search_->searchDelMsg.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    }
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchDelMsg.Count(), 4);
    EXPECT_TRUE(capture_.Contains("unable to read searchDelMsg"));
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchDelMsg.Count(), 0);
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get()));

    // Three retries, the middle one queued already (as a signal puts one back).
    Bytes real(kStoreEntryIdSize);
    for (int i = 0; i < 3; ++i) {
        const Bytes id = OtherSearchMessage(100 + i);
        MakeMessageEntryId(owner_, inboxNumber_, static_cast<ULONG>(777 + i), real.data());
        ASSERT_EQ(search_->searchRetryNewMsg.Add(static_cast<ULONG>(id.size()), id.data(),
                                                 static_cast<ULONG>(real.size()), real.data(), false),
                  S_OK);
    }
    const Bytes middle = OtherSearchMessage(101);
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(middle.size()), middle.data()), S_OK);
    const Bytes local = OtherSearchMessage(500);
    const Bytes departed = OtherSearchMessage(501);
    ASSERT_EQ(search_->searchRetryDelMsg.Add(static_cast<ULONG>(local.size()), local.data(),
                                             static_cast<ULONG>(departed.size()), departed.data(), false),
              S_OK);
    EXPECT_TRUE(search_->CheckSearchScan());
    EXPECT_EQ(search_->searchNewMsg.Count(), 3);
    EXPECT_EQ(search_->searchDelMsg.Count(), 1);
    EXPECT_EQ(search_->searchRetryNewMsg.Count(), 3) << "they still hold the real IDs";
    EXPECT_EQ(search_->searchRetryDelMsg.Count(), 0);
    search_->searchNewMsg.Clear();
    search_->searchDelMsg.Clear();
    search_->searchRetryNewMsg.Clear();

    // Held open by the client: skipped, retried once it is closed.
    const Bytes held = MakeLocalCopy(888);
    Ref<IMessage> opened;
    ULONG type = 0;
    ASSERT_EQ(local_->OpenEntry(static_cast<ULONG>(held.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(
                                                                     held.data())),
                                nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&opened)),
              S_OK);
    auto client = std::make_unique<ClientMessage>(opened.get(), held);
    ASSERT_TRUE(context_->RegisterOpenObject(client.get()));
    ASSERT_TRUE(client->LockAccess(WrapperLockKind::kShared));
    const Bytes hit = OtherSearchMessage(888);
    EXPECT_FALSE(search_->SetSearchKey(job_.get(), hit, owner_, inboxNumber_, 888, "002A-"));
    EXPECT_TRUE(capture_.Contains("skip in-use new message - unable to lock open wrappers"));
    EXPECT_EQ(MatchList(held), std::nullopt);
    EXPECT_FALSE(context_->IsEntryIdLocked(static_cast<ULONG>(held.size()), held.data()));
    client->UnlockShared();
    EXPECT_TRUE(search_->SetSearchKey(job_.get(), hit, owner_, inboxNumber_, 888, "002A-"));
    EXPECT_EQ(MatchList(held), Prefix() + "002A-");
    context_->UnregisterOpenObject(client.get());

    // No table: the restart stays due.
    IMAPIFolder* remote = search_->remoteFolder;
    search_->remoteFolder = nullptr;
    search_->restartSearchScan = true;
    search_->StartSearchScan();
    EXPECT_TRUE(search_->restartSearchScan);
    EXPECT_TRUE(capture_.Contains("unable to get remote contents search table"));
    search_->remoteFolder = remote;
}

// What a signal of the job's listener list does to a search folder's queues, case by case: the
// IDs of the hits and untaggings waiting for a retry, the message the signal names and what it
// queues. Closed messages of the folder itself requeue every retry.
TEST_F(FolderSyncSearchMailboxTest, SignalsQueueTheRetriesTheyConcern) {
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Signals"));
    const Bytes hit = OtherSearchMessage(1);       // a search-folder message waiting to be tagged
    const Bytes real = ServerMessageId(4242);      // the real message it stands for
    const Bytes localCopy = Bytes(8, 0x11);        // a local copy waiting to be untagged
    const Bytes departed = OtherSearchMessage(2);  // the search-folder message that left
    const Bytes other = ServerMessageId(4343);
    const Bytes ownFolder = EntryIdOf(localSearch_.get());
    const Bytes otherFolder = EntryIdOf(localInbox_.get());
    enum class Queued { kNothing, kHit, kDeparted, kEveryRetry };
    struct Case {
        const char* name;
        std::int32_t key;
        int kind;
        Bytes local;
        Bytes remote;
        const Bytes* folder;
        bool answer;
        Queued queued;
        const char* line;
    };
    const Case cases[] = {
        {"no key", -1, kSyncObjectMapped, Bytes(8, 1), real, &otherFolder, false, Queued::kNothing,
         "not active search folder"},
        {"no local ID",
         0x2A,
         kSyncObjectMapped,
         {},
         real,
         &otherFolder,
         false,
         Queued::kNothing,
         "missing signal entry ids"},
        {"an unknown kind", 0x2A, 7, Bytes(8, 1), real, &otherFolder, false, Queued::kNothing,
         "ignore signal"},
        {"the real message mapped", 0x2A, kSyncObjectMapped, Bytes(8, 1), real, &otherFolder, true,
         Queued::kHit, "real remote mapped from searchRetryNewMsg"},
        {"the search-folder message itself", 0x2A, kSyncObjectMapped, Bytes(8, 1), hit, &otherFolder, true,
         Queued::kHit, "remote found in searchRetryNewMsg"},
        {"another message mapped", 0x2A, kSyncObjectMapped, Bytes(8, 1), other, &otherFolder, false,
         Queued::kNothing, "remote not found in searchRetryNewMsg"},
        {"the untagged copy closed", 0x2A, kSyncObjectClosed, localCopy, other, &otherFolder, true,
         Queued::kDeparted, "local removed from searchRetryDelMsg; added to searchDelMsg"},
        {"closed by the departed ID", 0x2A, kSyncObjectClosed, Bytes(8, 1), departed, &otherFolder, true,
         Queued::kDeparted, "remote removed from searchRetryDelMsg"},
        {"the real message closed", 0x2A, kSyncObjectClosed, Bytes(8, 1), real, &otherFolder, true,
         Queued::kHit, "real remote mapped from searchRetryNewMsg"},
        {"a message of the folder closed", 0x2A, kSyncObjectClosed, Bytes(8, 1), other, &ownFolder, true,
         Queued::kEveryRetry, "owned message closed; retry all search queues; return value: true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        search_->searchKey = c.key;
        search_->searchNewMsg.Clear();
        search_->searchDelMsg.Clear();
        search_->searchRetryNewMsg.Clear();
        search_->searchRetryDelMsg.Clear();
        ASSERT_EQ(search_->searchRetryNewMsg.Add(static_cast<ULONG>(hit.size()), hit.data(),
                                                 static_cast<ULONG>(real.size()), real.data(), false),
                  S_OK);
        ASSERT_EQ(search_->searchRetryDelMsg.Add(static_cast<ULONG>(localCopy.size()), localCopy.data(),
                                                 static_cast<ULONG>(departed.size()), departed.data(), false),
                  S_OK);
        SyncObjectSignal signal;
        signal.kind = c.kind;
        signal.messageLocalSize = static_cast<ULONG>(c.local.size());
        signal.messageLocal = c.local.empty() ? nullptr : c.local.data();
        signal.messageRemoteSize = static_cast<ULONG>(c.remote.size());
        signal.messageRemote = c.remote.data();
        signal.folderLocalSize = static_cast<ULONG>(c.folder->size());
        signal.folderLocal = c.folder->data();
        const std::size_t before = capture_.Lines().size();
        EXPECT_EQ(search_->Signaled(signal), c.answer);
        const std::vector<testing::CapturedLine> lines = capture_.Lines();
        EXPECT_TRUE(std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
            [&](const testing::CapturedLine& line) { return line.text.find(c.line) != std::string::npos; }));
        const bool hitQueued = search_->searchNewMsg.Find(static_cast<ULONG>(hit.size()), hit.data());
        const bool departedQueued =
            search_->searchDelMsg.Find(static_cast<ULONG>(departed.size()), departed.data());
        EXPECT_EQ(hitQueued, c.queued == Queued::kHit || c.queued == Queued::kEveryRetry);
        EXPECT_EQ(departedQueued, c.queued == Queued::kDeparted || c.queued == Queued::kEveryRetry);
        EXPECT_EQ(search_->searchNewMsg.Count() + search_->searchDelMsg.Count(),
                  (hitQueued ? 1 : 0) + (departedQueued ? 1 : 0));
        EXPECT_EQ(search_->searchRetryNewMsg.Count(), 1) << "it still holds the real ID";
        EXPECT_EQ(search_->searchRetryDelMsg.Count(),
                  c.queued == Queued::kDeparted || c.queued == Queued::kEveryRetry ? 0 : 1);
    }
}

// Rows the scan cannot use and tables that fail: a row of three columns and one without its
// real owner are skipped and the scan goes on; a failed read of the full scan closes its table
// and ends the call (the driver calls again: the scan is over, the hits of the rows not read wait
// for their change events); a hit the table cannot find, or whose lookup fails, leaves the queue.
TEST_F(FolderSyncSearchMailboxTest, BadRowsAndFailedTablesAreSkipped) {
    std::vector<Bytes> locals;
    for (int i = 0; i < 4; ++i) {
        locals.push_back(MakeLocalCopy(Deliver("Rows-" + std::to_string(i), true)));
    }
    ASSERT_NO_FATAL_FAILURE(MakeSearchFolder("Rows"));
    search_->searchKey = 0x2A;
    search_->StartSearchScan();
    ASSERT_NE(search_->searchTable, nullptr);
    search_->searchTable = new DamagingTable(search_->searchTable);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_TRUE(capture_.Contains("invalid row #0 received - bad column count (3)"));
    EXPECT_TRUE(capture_.Contains("missing real owner id"));
    EXPECT_EQ(search_->searchMsgMap.Count(), 2);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchTable, nullptr);
    int tagged = 0;
    for (const Bytes& local : locals) {
        tagged += MatchList(local) == Prefix() + "002A-" ? 1 : 0;
    }
    EXPECT_EQ(tagged, 2);

    auto plan = std::make_shared<testing::FaultPlan>();
    search_->remoteFolder = testing::DecorateFolder(search_->remoteFolder, plan);  // the reference taken over
    plan->FailCall("IMAPITable::QueryRows", 1, MAPI_E_NETWORK_ERROR);
    search_->StartSearchScan();
    ASSERT_NE(search_->searchTable, nullptr);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchTable, nullptr);
    EXPECT_TRUE(capture_.Contains("unable to query rows from remote search contents table"));
    EXPECT_EQ(search_->searchMsgMap.Count(), 0);

    // The queue: one ID the table does not hold, one whose lookup fails.
    const Bytes unknown = OtherSearchMessage(1);
    const Bytes looked = SearchRows().begin()->second;
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(unknown.size()), unknown.data()), S_OK);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchNewMsg.Count(), 0);
    EXPECT_EQ(search_->searchMsgMap.Count(), 0);
    // The server table's FindRow may answer a row of the same UID: the scan checks the ID.
    EXPECT_TRUE(capture_.Contains("removed from searchNewMsg - not found in remote contents search table") ||
                capture_.Contains("not the right entry id"));
    plan->FailCall("IMAPITable::FindRow", plan->Calls("IMAPITable::FindRow") + 1, MAPI_E_NETWORK_ERROR);
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(looked.size()), looked.data()), S_OK);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchNewMsg.Count(), 0);
    EXPECT_EQ(search_->searchMsgMap.Count(), 0);
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(looked.size()), looked.data()), S_OK);
    EXPECT_TRUE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchMsgMap.Count(), 1) << "found once the table answers";

    // A table that cannot be opened for the queue: the call ends without work, the entry stays.
    plan->FailCall("IMAPIFolder::GetContentsTable", plan->Calls("IMAPIFolder::GetContentsTable") + 1,
                   MAPI_E_NETWORK_ERROR);
    ASSERT_EQ(search_->searchNewMsg.Add(static_cast<ULONG>(unknown.size()), unknown.data()), S_OK);
    EXPECT_FALSE(search_->ContinueSearchScan(job_.get()));
    EXPECT_EQ(search_->searchNewMsg.Count(), 1);
}

}  // namespace
}  // namespace sorvan
