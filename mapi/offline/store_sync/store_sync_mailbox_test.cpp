// The store's sync object and the pairing of the special folders between a local store (its
// tree made by HrValidateIPMSubtree, the client's folders added where a case asks) and alice's
// mailbox on the mailbox test server through the real server store: the pairs found by the
// server's folder names, by properties and English names when the server subtree cannot be read,
// a contradicting pair kept out, a local Inbox that will not open; the store tied to the mailbox
// after the wait for the default folders on a stepped clock (a tied store not waiting, a moving
// created-folders count, the clock stepped back or forward, the synchroniser's stop on the
// system clock and on a stepped one), the root folder objects
// kept, replaced or made, and the store's properties changed offline uploaded or, on failure,
// given back with their action flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/store_sync/msg_store_sync_object.h"
#include "mapi/offline/store_sync/special_folder_mapping.h"
#include "mapi/offline/store_sync/store_sync_parts.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

constexpr ULONG kCommentTag = 0x3004001E;

bool Logged(const testing::ScopedLogCapture& capture, const std::string& part) {
    for (const testing::CapturedLine& line : capture.Lines()) {
        if (line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int CountLogged(const testing::ScopedLogCapture& capture, const std::string& part) {
    int count = 0;
    for (const testing::CapturedLine& line : capture.Lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

Bytes ReadId(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    Bytes id;
    if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr && value->ulPropTag == tag) {
        id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return id;
}

Bytes ReceiveFolderId(LPMDB store) {
    ULONG size = 0;
    LPENTRYID id = nullptr;
    Bytes bytes;
    if (SUCCEEDED(store->GetReceiveFolder(nullptr, 0, &size, &id, nullptr)) && id != nullptr) {
        bytes.assign(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + size);
    }
    MAPIFreeBuffer(id);
    return bytes;
}

class StoreSyncMailboxTest : public testing::MailboxStoreLogonSuite<StoreSyncMailboxTest> {
protected:
    void AddServices(ProfileServices& services) override {
        // The created-folders count of a client still making folders moves at every reading.
        services.createdFoldersCount = [this](ProfileContext&) -> ULONG {
            const int reading = reads_.fetch_add(1) + 1;
            if (reading == holdAt_.load()) {
                HoldUntilStopped();
            }
            return moving_.load() ? static_cast<ULONG>(reads_.load()) : 7;
        };
    }
    // On the synchroniser's cron worker, in a reading of the created-folders count: keeps the wait
    // there until the cron's stop is requested, so that the stop comes at this point of the wait
    // whatever the load.
    void HoldUntilStopped() {
        held_ = true;
        WorkPoolThread* worker = sync_ != nullptr ? sync_->SyncCron().CurrentWorker() : nullptr;
        if (worker == nullptr ||
            !testing::Eventually([worker] { return worker->StopRequested(); }, std::chrono::seconds(60))) {
            holdFailed_ = true;
        }
    }
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Logon(logon_, "storesync");
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, "storesync");
        ASSERT_NE(context_, nullptr);
        server_ = context_->GetRemoteBackEnd(false);
        ASSERT_NE(server_, nullptr);
        FreshLocalStore("local");
    }
    // A new local store file in place of the last one, its tree made by HrValidateIPMSubtree.
    void FreshLocalStore(const std::string& name) {
        if (local_ != nullptr) {
            local_->Release();
            local_ = nullptr;
        }
        local_ids_.clear();
        std::string file = name;
        for (char& ch : file) {
            ch = ch == ' ' ? '_' : ch;
        }
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / (file + ".db"), {}, &local_), S_OK);
        ASSERT_EQ(HrValidateIPMSubtree(local_, MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr), S_OK);
    }
    void TearDown() override {
        // The server folders the list holds open go before the host.
        sync_.reset();
        parts_.RemoteFolders().Clear();
        if (local_ != nullptr) {
            local_->Release();
        }
        if (server_ != nullptr) {
            server_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }

    // What a client adds to a new store: its default folders under the IPM subtree, named in the
    // local Inbox's properties (the Junk e-mail folder as the fifth additional receive folder).
    void AddClientFolders() {
        MapiFolderPtr top;
        ASSERT_EQ(top.OpenIPMSubtree(local_, MAPI_MODIFY), S_OK);
        const std::pair<const char*, ULONG> folders[] = {{"Drafts", PR_IPM_DRAFTS_ENTRYID},
                                                         {"Calendar", PR_IPM_APPOINTMENT_ENTRYID},
                                                         {"Tasks", PR_IPM_TASK_ENTRYID},
                                                         {"Journal", PR_IPM_JOURNAL_ENTRYID},
                                                         {"Notes", PR_IPM_NOTE_ENTRYID},
                                                         {"Contacts", PR_IPM_CONTACT_ENTRYID},
                                                         {"Junk E-mail", PR_ADDITIONAL_REN_ENTRYIDS}};
        std::vector<SPropValue> values;
        std::vector<Bytes> ids;
        ids.reserve(std::size(folders));
        for (const auto& [name, tag] : folders) {
            LPMAPIFOLDER made = nullptr;
            ASSERT_EQ(
                top.Get()->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name), nullptr, nullptr, 0, &made),
                S_OK);
            ids.push_back(ReadId(made, PR_ENTRYID));
            made->Release();
            local_ids_[name] = ids.back();
        }
        for (std::size_t i = 0; i + 1 < std::size(folders); ++i) {
            SPropValue value{};
            value.ulPropTag = folders[i].second;
            value.Value.bin.cb = static_cast<ULONG>(ids[i].size());
            value.Value.bin.lpb = ids[i].data();
            values.push_back(value);
        }
        SBinary additional[5] = {};
        additional[4].cb = static_cast<ULONG>(ids.back().size());
        additional[4].lpb = ids.back().data();
        SPropValue spam{};
        spam.ulPropTag = PR_ADDITIONAL_REN_ENTRYIDS;
        spam.Value.MVbin.cValues = 5;
        spam.Value.MVbin.lpbin = additional;
        values.push_back(spam);
        MapiFolderPtr inbox;
        const Bytes inboxId = ReceiveFolderId(local_);
        ASSERT_EQ(
            inbox.OpenFromStore(local_, static_cast<ULONG>(inboxId.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(inboxId.data())), MAPI_MODIFY),
            S_OK);
        ASSERT_EQ(inbox.Get()->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        ASSERT_EQ(inbox.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }

    // The local side of each special folder, by the name the pairing logs.
    std::map<std::string, Bytes> LocalSpecialIds() {
        std::map<std::string, Bytes> ids = {{"Root", ReadId(local_, PR_IPM_SUBTREE_ENTRYID)},
                                            {"SearchRoot", ReadId(local_, PR_FINDER_ENTRYID)},
                                            {"Outbox", ReadId(local_, PR_IPM_OUTBOX_ENTRYID)},
                                            {"Trash", ReadId(local_, PR_IPM_WASTEBASKET_ENTRYID)},
                                            {"Sent", ReadId(local_, PR_IPM_SENTMAIL_ENTRYID)},
                                            {"Inbox", ReceiveFolderId(local_)}};
        for (const auto& [name, id] : local_ids_) {
            ids[name == std::string("Junk E-mail") ? "Spam" : name] = id;
        }
        return ids;
    }
    // The server folder a local ID is paired with: its display name, or the store property
    // naming it ("#Root", "#SearchRoot"); "" when unpaired.
    std::string PairedServerFolder(MsgStoreSyncJob& job, const Bytes& localId) {
        ULONG size = 0;
        BYTE* remote = nullptr;
        if (job.specialFolders.Lookup(EntryIdSide::kLocal, static_cast<ULONG>(localId.size()), localId.data(),
                                      &size, &remote) != S_OK) {
            return "";
        }
        const Bytes id(remote, remote + size);
        MAPIFreeBuffer(remote);
        if (CompareEntryIds(static_cast<ULONG>(id.size()), id.data(), static_cast<ULONG>(ServerRoot().size()),
                            ServerRoot().data()) == 0) {
            return "#Root";
        }
        const Bytes finder = ReadId(server_, PR_FINDER_ENTRYID);
        if (CompareEntryIds(static_cast<ULONG>(id.size()), id.data(), static_cast<ULONG>(finder.size()),
                            finder.data()) == 0) {
            return "#SearchRoot";
        }
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(server_->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                      nullptr, 0, &type, &object))) {
            return "?";
        }
        LPSPropValue name = nullptr;
        std::string text = "?";
        if (SUCCEEDED(HrGetOneProp(static_cast<LPMAPIPROP>(object), PR_DISPLAY_NAME_A, &name))) {
            text = name->Value.lpszA;
        }
        MAPIFreeBuffer(name);
        object->Release();
        return text;
    }
    Bytes ServerRoot() { return ReadId(server_, PR_IPM_SUBTREE_ENTRYID); }

    // A job over the local store and `remote` (the server store unless a case decorates it),
    // initialised through the real parts; its store object.
    MsgStoreSyncObject* InitJob(std::unique_ptr<MsgStoreSyncJob>* job, IMsgStore* remote,
                                IMsgStore* wrapper) {
        sync_ = std::make_unique<StoreSynchroniser>(*context_, parts_);
        *job = std::make_unique<MsgStoreSyncJob>(sync_.get(), &parts_, wrapper, local_, remote);
        EXPECT_EQ((*job)->SyncJobInit(), 0);
        if ((*job)->Engine() == nullptr) {
            return nullptr;
        }
        return CastTo<MsgStoreSyncObject>((*job)->Engine()->hierarchyQueue.Front());
    }

    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    IMsgStore* server_ = nullptr;
    win32::test::TemporaryDirectory directory_;
    LPMDB local_ = nullptr;
    std::map<std::string, Bytes> local_ids_;
    StoreSyncParts parts_;
    std::unique_ptr<StoreSynchroniser> sync_;
    std::atomic<int> reads_{0};
    std::atomic<bool> moving_{false};
    // The reading of the count that waits for the cron's stop (0: none), whether it came, and
    // whether it failed to (not on the cron's worker, or no stop within its bound).
    std::atomic<int> holdAt_{0};
    std::atomic<bool> held_{false};
    std::atomic<bool> holdFailed_{false};
};

// The pairs of each way of finding them: by the server's names (every special folder; on a
// local store without the client's folders only those the store itself names; with a local
// Inbox that will not open, those that do not need it), by properties and English names when
// the server subtree cannot be opened ("Sent Items" with the server's "Sent"), and a pair
// contradicting one recorded before left out.
TEST_F(StoreSyncMailboxTest, SpecialFoldersPairWithTheServersFolders) {
    const std::map<std::string, std::string> all = {{"Root", "#Root"},        {"SearchRoot", "#SearchRoot"},
                                                    {"Inbox", "INBOX"},       {"Sent", "Sent"},
                                                    {"Drafts", "Drafts"},     {"Trash", "Trash"},
                                                    {"Calendar", "Calendar"}, {"Tasks", "Tasks"},
                                                    {"Journal", "Journal"},   {"Notes", "Notes"},
                                                    {"Contacts", "Contacts"}, {"Spam", "Spam"},
                                                    {"Outbox", "Outbox"}};
    const std::set<std::string> storeOnly = {"Root", "SearchRoot", "Inbox", "Sent", "Trash", "Outbox"};
    struct Case {
        const char* name;
        bool clientFolders;
        const char* localFault;   // the local store's OpenEntry that fails (the Inbox is the second)
        const char* serverFault;  // the server store's OpenEntry that fails (the subtree is the first)
        bool contradicting;       // local Sent paired with the server's Trash beforehand
        std::set<std::string> paired;
        const char* logged;
    };
    std::set<std::string> everything;
    for (const auto& [name, server] : all) {
        everything.insert(name);
    }
    std::set<std::string> noTrash = everything;
    noTrash.erase("Trash");
    const Case cases[] = {
        {"by the server's names", true, nullptr, nullptr, false, everything, nullptr},
        {"without the client's folders", false, nullptr, nullptr, false, storeOnly,
         "unable to find local Drafts"},
        {"local Inbox will not open", true, "IMsgStore::OpenEntry", nullptr, false, storeOnly,
         "unable to open local receive folder"},
        {"server subtree unreadable", true, nullptr, "IMsgStore::OpenEntry", false, everything,
         "no remote root"},
        {"contradicting pair", true, nullptr, nullptr, true, noTrash, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshLocalStore(c.name);
        if (c.clientFolders) {
            AddClientFolders();
        }
        auto plan = std::make_shared<testing::FaultPlan>();
        if (c.localFault != nullptr) {
            plan->FailCall(c.localFault, 2, MAPI_E_NO_ACCESS);
        }
        if (c.serverFault != nullptr) {
            plan->FailCall(c.serverFault, 1, MAPI_E_NO_ACCESS);
        }
        LPMDB local = c.localFault != nullptr ? testing::DecorateStore(local_, plan) : local_;
        LPMDB remote = c.serverFault != nullptr ? testing::DecorateStore(server_, plan) : server_;
        {
            MsgStoreSyncJob job(nullptr, nullptr, nullptr, local, remote);
            const std::map<std::string, Bytes> localIds = LocalSpecialIds();
            if (c.contradicting) {
                const Bytes& sent = localIds.at("Sent");
                const Bytes trash = ReadId(server_, PR_IPM_WASTEBASKET_ENTRYID);
                ASSERT_EQ(job.specialFolders.Add(static_cast<ULONG>(sent.size()), sent.data(),
                                                 static_cast<ULONG>(trash.size()), trash.data(), false),
                          S_OK);
            }
            testing::ScopedLogCapture log;
            UpdateSpecialIdsMappings(job);
            for (const auto& [name, server] : all) {
                SCOPED_TRACE(name);
                const auto local = localIds.find(name);
                const std::string paired =
                    local != localIds.end() ? PairedServerFolder(job, local->second) : "";
                if (c.contradicting && name == "Sent") {
                    EXPECT_EQ(paired, "Trash");  // the older pair stays
                } else if (c.paired.count(name) != 0) {
                    EXPECT_EQ(paired, server);
                } else {
                    EXPECT_EQ(paired, "");
                }
            }
            EXPECT_EQ(job.specialFolders.Count(), static_cast<std::int32_t>(c.paired.size()));
            if (c.logged != nullptr) {
                EXPECT_TRUE(Logged(log, c.logged));
            }
        }
        if (local != local_) {
            local->Release();
        }
        if (remote != server_) {
            remote->Release();
        }
    }
}

// The pairing with its connection dropped under each command it sends (before the command
// runs) and after each reply (the command ran, the reply was lost): a pair recorded meanwhile is
// never a wrong one, and the pairing of the restarted job (a new one, its maps empty) finds every
// pair, each server special folder still once in the server's tree.
TEST_F(StoreSyncMailboxTest, DroppedConnectionsNeverPairWrongly) {
    AddClientFolders();
    const std::map<std::string, Bytes> localIds = LocalSpecialIds();
    // A clean pairing gives the right pairs and names the commands to strike.
    std::map<std::string, std::string> right;
    std::vector<std::string> commands;
    {
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_, server_);
        const std::size_t from = CommandLog().size();
        UpdateSpecialIdsMappings(job);
        commands = CommandNamesSince(from);
        for (const auto& [name, id] : localIds) {
            right[name] = PairedServerFolder(job, id);
        }
        ASSERT_EQ(job.specialFolders.Count(), 13);
    }
    ASSERT_FALSE(commands.empty());
    for (const std::string& command : commands) {
        for (const char* kind : {"drop_request", "drop"}) {
            SCOPED_TRACE(std::string(kind) + " " + command);
            const std::string rule =
                peer_->Control(R"({"op": "fault", "kind": ")" + std::string(kind) + R"(", "command": ")" +
                               command + R"(", "user": "alice", "after_bytes": 0})");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
            {
                MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_, server_);
                UpdateSpecialIdsMappings(job);
                (void)peer_->Control(R"({"op": "clear_faults"})");
                for (const auto& [name, id] : localIds) {
                    const std::string paired = PairedServerFolder(job, id);
                    EXPECT_TRUE(paired.empty() || paired == right[name]) << name << " paired with " << paired;
                }
            }
            MsgStoreSyncJob restarted(nullptr, nullptr, nullptr, local_, server_);
            UpdateSpecialIdsMappings(restarted);
            for (const auto& [name, id] : localIds) {
                EXPECT_EQ(PairedServerFolder(restarted, id), right[name]) << name;
            }
        }
    }
    // Nothing of the pairing makes folders: each server special folder is there once.
    MapiFolderPtr serverTop;
    ASSERT_EQ(serverTop.OpenIPMSubtree(server_, 0), S_OK);
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(serverTop.Get()->GetHierarchyTable(0, &table), S_OK);
    SizedSPropTagArray<1> columns{1, {PR_DISPLAY_NAME_A}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    std::map<std::string, int> names;
    for (;;) {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(50, 0, &rows), S_OK);
        const bool more = rows != nullptr && rows->cRows != 0;
        for (ULONG i = 0; more && i < rows->cRows; ++i) {
            if (rows->aRow[i].lpProps[0].ulPropTag == PR_DISPLAY_NAME_A) {
                ++names[rows->aRow[i].lpProps[0].Value.lpszA];
            }
        }
        FreeProws(rows);
        if (!more) {
            break;
        }
    }
    table->Release();
    for (const char* name : {"INBOX", "Sent", "Drafts", "Trash", "Calendar", "Tasks", "Journal", "Notes",
                             "Contacts", "Spam", "Outbox"}) {
        EXPECT_EQ(names[name], 1) << name;
    }
}

// The store object's hierarchy step ties the local store to the mailbox: a store tied already does
// not wait; a new store whose client is done waits one attempt; one whose client keeps making
// folders waits all six attempts on the clock (also with the clock stepped back an hour or forward
// a day meanwhile: the attempt under the step starts afresh or ends, the others keep their
// length) and is tied all the same. Each then has the special folders paired and the two root objects made,
// the IPM subtree's with its root flag, both queued for their hierarchy.
TEST_F(StoreSyncMailboxTest, HierarchyTiesTheStoreAfterTheWaitForTheDefaultFolders) {
    struct Case {
        const char* name;
        bool tied;
        bool moving;
        std::int64_t step;  // seconds the clock is stepped by during the second attempt
        int attempts;       // readings of the created-folders count: two an attempt but the last
    };
    const Case cases[] = {
        {"tied already", true, false, 0, 0},
        {"client done", false, false, 0, 2},
        {"client still making folders", false, true, 0, 11},
        {"clock stepped back during the wait", false, true, -3600, 11},
        {"clock stepped forward during the wait", false, true, 86400, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshLocalStore(c.name);
        AddClientFolders();
        const Bytes serverStore = ReadId(server_, PR_STORE_ENTRYID);
        if (c.tied) {
            SPropValue value{};
            value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            value.Value.bin.cb = static_cast<ULONG>(serverStore.size());
            value.Value.bin.lpb = const_cast<BYTE*>(serverStore.data());
            ASSERT_EQ(HrSetOneProp(local_, &value), S_OK);
            ASSERT_EQ(local_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        moving_ = c.moving;
        testing::SteppedClock clock;
        std::unique_ptr<MsgStoreSyncJob> job;
        context_->SetExpectedFolderCount(0);
        MsgStoreSyncObject* store = InitJob(&job, server_, nullptr);
        ASSERT_NE(store, nullptr);
        // The job's server folder list gives the progress display its expected folders.
        EXPECT_EQ(context_->ExpectedFolderCount(), parts_.RemoteFolderCount(*job));
        EXPECT_GE(context_->ExpectedFolderCount(), 11u) << "the server's special folders at least";
        reads_ = 0;
        testing::ScopedLogCapture log;
        std::atomic<bool> done{false};
        int result = -1;
        std::thread worker([&] {
            result = store->SyncHierarchy(job->Engine(), nullptr, nullptr);
            done = true;
        });
        bool stepped = false;
        while (!done) {
            if (c.step != 0 && !stepped && reads_ >= 3) {
                testing::SteppedClock::AdvanceSeconds(c.step);
                stepped = true;
            }
            testing::SteppedClock::AdvanceSeconds(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        EXPECT_EQ(result, kSyncFinished);
        EXPECT_EQ(reads_.load(), c.attempts);
        EXPECT_EQ(Logged(log, "timeout expired waiting for special folders creation"), c.moving);
        EXPECT_EQ(CountLogged(log, "remote object entryid set"), c.tied ? 0 : 1);
        EXPECT_EQ(ReadId(local_, PR_REMOTE_OBJECT_ENTRYID), serverStore);
        EXPECT_FALSE(store->MappingRequested());
        EXPECT_EQ(job->specialFolders.Count(), 13);
        const Bytes localRoot = ReadId(local_, PR_IPM_SUBTREE_ENTRYID);
        const Bytes localFinder = ReadId(local_, PR_FINDER_ENTRYID);
        auto* root = CastTo<RootFolderSyncObject>(
            job->Engine()->pool.FindByLocalId(static_cast<ULONG>(localRoot.size()), localRoot.data()));
        auto* finder = CastTo<RootFolderSyncObject>(
            job->Engine()->pool.FindByLocalId(static_cast<ULONG>(localFinder.size()), localFinder.data()));
        ASSERT_NE(root, nullptr);
        ASSERT_NE(finder, nullptr);
        EXPECT_TRUE(root->isIPMSubtreeRoot);
        EXPECT_FALSE(finder->isIPMSubtreeRoot);
        EXPECT_NE(job->Engine()->hierarchyQueue.FindByLocalId(static_cast<ULONG>(localRoot.size()),
                                                              localRoot.data()),
                  nullptr);
        job.reset();
        sync_.reset();
    }
}

// A pooled root object that names the server's root stays where it is; one naming another server
// folder is replaced by a new one naming the server's root.
TEST_F(StoreSyncMailboxTest, RootObjectsAreKeptOrReplaced) {
    AddClientFolders();
    const Bytes serverStore = ReadId(server_, PR_STORE_ENTRYID);
    SPropValue value{};
    value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    value.Value.bin.cb = static_cast<ULONG>(serverStore.size());
    value.Value.bin.lpb = const_cast<BYTE*>(serverStore.data());
    ASSERT_EQ(HrSetOneProp(local_, &value), S_OK);
    std::unique_ptr<MsgStoreSyncJob> job;
    MsgStoreSyncObject* store = InitJob(&job, server_, nullptr);
    ASSERT_NE(store, nullptr);
    const Bytes localRoot = ReadId(local_, PR_IPM_SUBTREE_ENTRYID);
    const Bytes serverRoot = ServerRoot();
    const Bytes serverTrash = ReadId(server_, PR_IPM_WASTEBASKET_ENTRYID);
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "matching" : "unmatching");
        const Bytes& remote = matching ? serverRoot : serverTrash;
        auto* pooled =
            new RootFolderSyncObject(static_cast<ULONG>(localRoot.size()), localRoot.data(),
                                     static_cast<ULONG>(remote.size()), remote.data(), true, false);
        ASSERT_EQ(job->Engine()->pool.Add(pooled, true), 0);
        ASSERT_EQ(store->SyncHierarchy(job->Engine(), nullptr, nullptr), kSyncFinished);
        GenericSyncObject* now =
            job->Engine()->pool.FindByLocalId(static_cast<ULONG>(localRoot.size()), localRoot.data());
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now == pooled, matching);
        ULONG size = 0;
        const BYTE* id = nullptr;
        ASSERT_EQ(now->GetRemoteEntryId(&size, &id), 0);
        EXPECT_EQ(CompareEntryIds(size, id, static_cast<ULONG>(serverRoot.size()), serverRoot.data()), 0);
        EXPECT_EQ(job->Engine()->hierarchyQueue.FindByLocalId(static_cast<ULONG>(localRoot.size()),
                                                              localRoot.data()) != nullptr,
                  !matching);
        // The queue is emptied between rounds.
        job->Engine()->hierarchyQueue.Clear();
    }
}

// A stop of the synchroniser's cron during the wait ends it at once: the step returns without
// its other phases and without reading the created-folders count again, the store tied all the
// same. On the system clock; on a clock stepped back an hour or forward a day and then held still
// (the wait would otherwise last out its bound on the steady clock): the step forward ends the
// first attempt by itself, so the stop comes once the second has begun; and a stop that comes
// just as an attempt has ended (the worker held in the count's reading after it) begins no other.
TEST_F(StoreSyncMailboxTest, StopDuringTheWaitReturnsAtOnce) {
    moving_ = true;
    struct StepJob final : CronJob {
        std::function<void()> step;
        void Run() override {
            step();
            SetDueTime(0);
        }
    };
    struct Case {
        const char* name;
        std::int64_t step;  // seconds the clock is stepped by after the first reading (0: system clock)
        int stopAt;         // the reading of the count after which the stop comes
        bool held;          // the worker waits in that reading for the stop (else it waits on)
    };
    const Case cases[] = {
        {"system clock", 0, 1, false},
        {"stepped back an hour", -3600, 1, false},
        {"stepped forward a day", 86400, 3, false},
        {"stop as the first attempt ends", 86400, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshLocalStore(std::string("stop ") + c.name);
        AddClientFolders();
        std::unique_ptr<testing::SteppedClock> clock;
        if (c.step != 0) {
            clock = std::make_unique<testing::SteppedClock>();
        }
        std::unique_ptr<MsgStoreSyncJob> job;
        MsgStoreSyncObject* store = InitJob(&job, server_, nullptr);
        ASSERT_NE(store, nullptr);
        reads_ = 0;
        held_ = false;
        holdFailed_ = false;
        holdAt_ = c.held ? c.stopAt : 0;
        std::atomic<int> result{-1};
        auto* run = new StepJob();
        run->step = [&] { result = store->SyncHierarchy(job->Engine(), nullptr, nullptr); };
        testing::ScopedLogCapture log;
        ASSERT_EQ(sync_->SyncCron().Start(1), 0);
        ASSERT_GE(sync_->SyncCron().ScheduleAt(run, 1), 0);
        // The stop comes once the worker has reached the case's reading, never before: the next
        // reading cannot come before that attempt's ten seconds have passed (on a stepped clock
        // held still, on the steady clock), so the count of readings does not depend on how the
        // two threads are scheduled. The bounds are
        // far above the wait's attempts (a step that lands before the first attempt has taken
        // its start time lets that attempt last out its steady bound).
        const bool started = testing::Eventually([&] { return reads_ >= 1; }, std::chrono::seconds(60));
        if (started && c.step != 0) {
            testing::SteppedClock::AdvanceSeconds(c.step);
        }
        const bool reached =
            started && testing::Eventually([&] { return c.held ? held_.load() : reads_ >= c.stopAt; },
                                           std::chrono::seconds(60));
        // Stopped in any event: the running step refers to this iteration's locals.
        ASSERT_EQ(sync_->SyncCron().Stop(), 0);
        holdAt_ = 0;
        ASSERT_TRUE(reached) << "the wait never reached reading " << c.stopAt << " (" << reads_.load()
                             << " readings)";
        EXPECT_FALSE(holdFailed_.load());
        EXPECT_EQ(result.load(), kSyncInProgress);
        EXPECT_EQ(reads_.load(), c.stopAt) << "no reading of the count after the stop";
        EXPECT_TRUE(Logged(log, "cron stopped while waiting for special folders creation"));
        EXPECT_EQ(ReadId(local_, PR_REMOTE_OBJECT_ENTRYID), ReadId(server_, PR_STORE_ENTRYID));
        EXPECT_TRUE(store->MappingRequested());
        job.reset();
        sync_.reset();
    }
}

// The store's properties changed offline: uploaded to the server store and the record emptied; a
// failed upload gives both the tags and the action flags back to the wrapper for the next attempt.
TEST_F(StoreSyncMailboxTest, StorePropertiesChangedOfflineAreUploaded) {
    for (const bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "failed upload" : "uploaded");
        const std::string text = fail ? "kept offline" : "changed offline";
        SPropValue comment{};
        comment.ulPropTag = kCommentTag;
        comment.Value.lpszA = const_cast<LPSTR>(text.c_str());
        ASSERT_EQ(HrSetOneProp(local_, &comment), S_OK);
        ASSERT_EQ(local_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        void* base = nullptr;
        ASSERT_EQ(logon_.store->QueryInterface(IID_GenericWrapper, &base), S_OK);
        auto* wrapper = static_cast<GenericWrapper*>(base);
        wrapper->AddModifiedPropTags(1, &kCommentTag);
        wrapper->AddOfflineActions(GenericWrapper::FOLDER_FULL_SYNC_UPLOAD);

        auto plan = std::make_shared<testing::FaultPlan>();
        if (fail) {
            plan->FailCall("IMsgStore::SaveChanges", 1, MAPI_E_NETWORK_ERROR);
        }
        LPMDB remote = testing::DecorateStore(server_, plan);
        std::unique_ptr<MsgStoreSyncJob> job;
        MsgStoreSyncObject* store = InitJob(&job, remote, logon_.store);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->SyncProps(job->Engine(), nullptr, nullptr), fail ? kSyncError : kSyncFinished);

        LPSPropTagArray tags = nullptr;
        ULONG actions = 0;
        ASSERT_EQ(wrapper->TakeModifiedProps(&tags, &actions, true, true), S_OK);
        if (fail) {
            ASSERT_NE(tags, nullptr);
            ASSERT_EQ(tags->cValues, 1u);
            EXPECT_EQ(tags->aulPropTag[0], kCommentTag);
            EXPECT_EQ(actions, GenericWrapper::FOLDER_FULL_SYNC_UPLOAD);
        } else {
            EXPECT_EQ(tags, nullptr);
            LPSPropValue value = nullptr;
            ASSERT_EQ(HrGetOneProp(server_, kCommentTag, &value), S_OK);
            EXPECT_EQ(std::string(value->Value.lpszA), text);
            MAPIFreeBuffer(value);
        }
        MAPIFreeBuffer(tags);
        // Nothing recorded: nothing goes up.
        EXPECT_EQ(store->SyncProps(job->Engine(), nullptr, nullptr), kSyncFinished);
        wrapper->Release();
        job.reset();
        sync_.reset();
        remote->Release();
    }
}

}  // namespace
}  // namespace sorvan
