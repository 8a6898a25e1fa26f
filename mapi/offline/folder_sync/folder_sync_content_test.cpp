// The content driver over a local store file and the mailbox test server's Inbox: each state of
// the driver reached from the fields that describe it (a table of cases sharing one logon), the
// commit of the folder's sync key (one held back by a retry committed once the retry is done), the
// rescan of failed downloads and the compaction as tables, and a folder driven to agreement by
// SyncContent alone, changed on both sides in between, whose last pass with nothing changed
// fetches no message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/time/clock.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/offline/testing/message_modified_sink.h"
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

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// A folder object whose first property sync answers from a script and whose wanted level is the
// test's (the profile's level rules have their own tests); the profile it consults is the logon's.
class DrivenFolder final : public FolderSyncObject {
public:
    DrivenFolder(const Bytes& local, const Bytes& remote, bool receiveFolder = false)
        : FolderSyncObject(static_cast<ULONG>(local.size()), local.data(), static_cast<ULONG>(remote.size()),
                           remote.data(), false, receiveFolder) {}
    int SyncProps(SyncEngine*, SyncQueue*, SyncQueue*) override {
        ++propsCalls;
        if (propsResults.empty()) {
            return kSyncFinished;
        }
        const int result = propsResults.front();
        propsResults.erase(propsResults.begin());
        return result;
    }
    std::vector<int> propsResults;
    int propsCalls = 0;
    std::uint32_t wanted = 0xF;
    ProfileContext* context = nullptr;
    bool profileGivesKeys = true;  // false: the profile has no search key to give (all are out)

protected:
    ProfileContext* JobContext(MsgStoreSyncJob*) override { return context; }
    std::int32_t LookupSearchKey(MsgStoreSyncJob* job, bool give) override {
        return profileGivesKeys ? FolderSyncObject::LookupSearchKey(job, give) : -1;
    }
    std::uint32_t WantedSyncType(MsgStoreSyncJob*, const char*) override { return wanted; }
};

SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return v;
}

std::optional<std::int64_t> I8Of(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<std::int64_t> out;
    if (HrGetOneProp(object, tag, &value) == S_OK && value != nullptr) {
        out = value->Value.li.QuadPart;
    }
    MAPIFreeBuffer(value);
    return out;
}

std::int64_t Now() {
    return CurrentTimeMillis() / 1000;
}

class FolderSyncContentTest : public testing::MailboxStoreLogonSuite<FolderSyncContentTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Server folders of the test's own stand for the Inbox and another folder: the suite's tests
        // share the server.
        folderPath_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        archivePath_ = folderPath_ + "Archive";
        ASSERT_NO_FATAL_FAILURE(CreateServerFolder(folderPath_, &inboxNumber_));
        ASSERT_NO_FATAL_FAILURE(CreateServerFolder(archivePath_, &archiveNumber_));
        Logon(logon_, "content");
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, "content");
        server_ = static_cast<CMsgStore*>(context_->GetRemoteBackEnd(false));
        ASSERT_NE(server_, nullptr);
        user_ = context_->Identifier(ProfileId::kUser);
        inboxId_ = BytesOf(server_->MakeFolderEntryId(user_, inboxNumber_));
        archiveId_ = BytesOf(server_->MakeFolderEntryId(user_, archiveNumber_));
        ASSERT_EQ(mapi::localstore::OpenLocalStore(storePath_, {}, &local_), S_OK);
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local_.get(), &top_), S_OK);
        ASSERT_EQ(
            top_->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &localInbox_),
            S_OK);
        localInboxId_ = EntryIdOf(localInbox_.get());
        SPropValue stamp = Binary(PR_REMOTE_OBJECT_ENTRYID, inboxId_);
        ASSERT_EQ(localInbox_->SetProps(1, &stamp, nullptr), S_OK);
        ASSERT_EQ(localInbox_->SaveChanges(0), S_OK);
        recording_ = std::make_shared<testing::RecordingSync>();
        context_->SetSynchroniser(recording_);
        job_ = std::make_unique<MsgStoreSyncJob>(nullptr, nullptr, nullptr, local_.get(), server_);
        engine_ = std::make_unique<SyncEngine>(job_.get());
    }
    void TearDown() override {
        engine_.reset();
        job_.reset();
        if (context_ != nullptr) {
            context_->SetSynchroniser(nullptr);
        }
        localInbox_.Reset();
        top_.Reset();
        local_.Reset();
        if (server_ != nullptr) {
            server_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }

    // The local Inbox opened afresh: an instance opened earlier does not see what another saved.
    struct Releaser {
        void operator()(IUnknown* object) const { object->Release(); }
    };
    std::unique_ptr<IMAPIFolder, Releaser> FreshLocal() {
        LPUNKNOWN folder = nullptr;
        ULONG type = 0;
        EXPECT_EQ(local_->OpenEntry(static_cast<ULONG>(localInboxId_.size()),
                                    reinterpret_cast<LPENTRYID>(localInboxId_.data()), nullptr, MAPI_MODIFY,
                                    &type, &folder),
                  S_OK);
        return std::unique_ptr<IMAPIFolder, Releaser>(static_cast<IMAPIFolder*>(folder));
    }
    std::optional<std::int64_t> LocalI8(ULONG tag) { return I8Of(FreshLocal().get(), tag); }
    // Makes alice's server folder at `path`; its number.
    static void CreateServerFolder(const std::string& path, ULONG* number) {
        const std::string made =
            peer_->Control(R"({"op": "create_folder", "user": "alice", "path": ")" + path + "\"}");
        const std::size_t at = made.find("\"id\": ");
        ASSERT_NE(at, std::string::npos) << made;
        *number = static_cast<ULONG>(std::stoul(made.substr(at + 6)));
    }
    static Bytes BytesOf(const StoreEntryId& id) {
        return Bytes(reinterpret_cast<const BYTE*>(&id), reinterpret_cast<const BYTE*>(&id) + sizeof id);
    }
    // A folder object over the local Inbox and the server's, nothing opened.
    std::unique_ptr<DrivenFolder> Folder(bool receiveFolder = false) {
        auto folder = std::make_unique<DrivenFolder>(localInboxId_, inboxId_, receiveFolder);
        folder->context = context_;
        return folder;
    }
    // The same with both folders opened, the local one (and with `remoteToo` the server's) behind
    // a fault plan.
    std::unique_ptr<DrivenFolder> FaultyFolder(const testing::FaultPlanPtr& plan, bool remoteToo = false) {
        auto folder = Folder();
        localInbox_->AddRef();
        folder->localFolder = testing::DecorateFolder(localInbox_.get(), plan);
        folder->remoteFolder = OpenServer(inboxId_);
        if (remoteToo) {
            folder->remoteFolder = testing::DecorateFolder(folder->remoteFolder, plan);
        }
        return folder;
    }
    IMAPIFolder* OpenServer(const Bytes& id) {
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        EXPECT_EQ(server_->OpenEntry(static_cast<ULONG>(id.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                     MAPI_BEST_ACCESS, &type, &opened),
                  S_OK);
        return static_cast<IMAPIFolder*>(opened);
    }
    // Delivers a message to the test's Inbox (or its other folder); its server ID.
    Bytes Deliver(const std::string& subject, bool archived = false) {
        const std::string answer =
            peer_->Control(R"({"op": "deliver", "user": "alice", "filters": false, "folder": ")" +
                           (archived ? archivePath_ : folderPath_) + "\"" + R"(, "mime": "Message-ID: <)" +
                           subject + R"(@content.test>\r\nSubject: )" + subject + R"(\r\n\r\nbody\r\n"})");
        const std::size_t at = answer.find("\"uid\": ");
        EXPECT_NE(at, std::string::npos) << answer;
        if (at == std::string::npos) {
            return {};
        }
        const ULONG uid = static_cast<ULONG>(std::stoul(answer.substr(at + 7)));
        const ULONG number = archived ? archiveNumber_ : inboxNumber_;
        StoreEntryId id = server_->MakeFolderEntryId(user_, number);
        BYTE built[kStoreEntryIdSize];
        MakeMessageEntryId(user_, number, uid, built);
        std::copy(built + offsetof(StoreEntryId, version), built + kStoreEntryIdSize,
                  reinterpret_cast<BYTE*>(&id) + offsetof(StoreEntryId, version));
        return BytesOf(id);
    }
    static std::string UidOf(const Bytes& id) {
        StoreEntryId parsed{};
        std::memcpy(&parsed, id.data(), sizeof parsed);
        return std::to_string(parsed.objectNumber);
    }
    // A local message of `folder` (the Inbox by default) with a subject and these values.
    Bytes AddLocal(const std::string& subject, std::vector<SPropValue> values = {},
                   IMAPIFolder* folder = nullptr) {
        Ref<IMessage> message;
        EXPECT_EQ((folder != nullptr ? folder : localInbox_.get())->CreateMessage(nullptr, 0, &message),
                  S_OK);
        const std::u16string text(subject.begin(), subject.end());
        const std::string idText = "<" + subject + "@content.test>";
        const std::u16string id(idText.begin(), idText.end());
        values.push_back(mapi::localstore::test::WideValue(PR_SUBJECT_W, text));
        values.push_back(mapi::localstore::test::WideValue(PR_INTERNET_MESSAGE_ID_W, id));
        values.push_back(mapi::localstore::test::LongValue(PR_MESSAGE_FLAGS, 0));
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }
    // The subjects of a folder's messages, sorted.
    static std::multiset<std::string> Subjects(IMAPIFolder* folder) {
        std::multiset<std::string> subjects;
        IMAPITable* table = nullptr;
        if (folder->GetContentsTable(0, &table) != S_OK) {
            return subjects;
        }
        SizedSPropTagArray<1> columns = {1, {PR_SUBJECT_A}};
        LPSRowSet rows = nullptr;
        if (table->SetColumns(columns.AsTagArray(), 0) == S_OK && table->QueryRows(1000, 0, &rows) == S_OK) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SPropValue& v = rows->aRow[i].lpProps[0];
                subjects.insert(PROP_TYPE(v.ulPropTag) == PT_STRING8 ? std::string(v.Value.lpszA) : "?");
            }
            FreeProws(rows);
        }
        table->Release();
        return subjects;
    }
    // Waits until the store has handled every push the server sent for the test's Inbox so far: a
    // push naming `marker` (a message of that folder no case changes) goes after them and is heard
    // as the message's modification. The caller holds the folder open, so that the store takes
    // its pushes and the watcher watches it; the push goes out again until heard, for the server
    // pushes nothing for the folder before the watcher's line asking for it.
    void AwaitEarlierPushes(const Bytes& marker) {
        testing::MessageModifiedSink heard(server_, marker);
        ASSERT_TRUE(heard.Advised());
        for (int round = 0; round < 10 && heard.Count() == 0; ++round) {
            const std::string answer =
                peer_->Control(R"({"op": "notify", "user": "alice", "word": "PropertyChange", "folder": ")" +
                               folderPath_ + R"(", "uid": )" + UidOf(marker) + "}");
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
            (void)testing::Eventually([&] { return heard.Count() > 0; }, std::chrono::seconds(2));
        }
        ASSERT_GT(heard.Count(), 0) << "the store never handled the marker's push";
    }
    static std::size_t LogSize() {
        struct stat info {};
        return ::stat(peer_->LogPath().c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    }
    // alice's fetches of messages in the server's log from byte `from` on: UID FETCH commands other
    // than the contents table's row reads (which ask for header fields only).
    static std::size_t MessageFetchesSince(std::size_t from) {
        std::istringstream lines(CommandLog().substr(from));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(R"("command": "UID FETCH")") != std::string::npos &&
                line.find(R"("user": "alice")") != std::string::npos &&
                line.find("HEADER.FIELDS") == std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    ULONG archiveNumber_ = 0;
    std::string folderPath_;
    std::string archivePath_;
    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    CMsgStore* server_ = nullptr;
    ULONG user_ = 0;
    ULONG inboxNumber_ = 0;
    Bytes inboxId_;
    Bytes archiveId_;
    MemoryFolder dir_;
    std::string storePath_ = dir_ / "offline.store";
    Ref<IMsgStore> local_;
    Ref<IMAPIFolder> top_;
    Ref<IMAPIFolder> localInbox_;
    Bytes localInboxId_;
    std::shared_ptr<testing::RecordingSync> recording_;
    std::unique_ptr<MsgStoreSyncJob> job_;
    std::unique_ptr<SyncEngine> engine_;
};

// Each state of the driver, set up in the folder's fields, answers the call it should: the result
// and the log line naming the state, and what the state leaves behind.
TEST_F(FolderSyncContentTest, EachStateOfTheDriverIsReached) {
    // A synchronised pair to work on: a server message and its local copy, mapped.
    const Bytes pairedServer = Deliver("paired");
    const Bytes pairedLocal = AddLocal("paired", {Binary(PR_REMOTE_OBJECT_ENTRYID, pairedServer),
                                                  Binary(PR_REMOTE_PARENT_ENTRYID, inboxId_)});
    const Bytes archived = Deliver("archived", true);
    // Named by no case: a push of it tells when the pushes before it were handled.
    const Bytes marker = Deliver("push marker");
    const auto mapPair = [&](DrivenFolder& f) {
        ASSERT_EQ(f.AddContentMapping(nullptr, static_cast<ULONG>(pairedLocal.size()), pairedLocal.data(),
                                      static_cast<ULONG>(pairedServer.size()), pairedServer.data(), true),
                  S_OK);
    };
    const auto add = [](EntryIdList& list, const Bytes& id) {
        ASSERT_EQ(list.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    };
    // A scanned folder with a level, past its first property sync and its update from the server.
    const auto scanned = [](DrivenFolder& f) {
        f.firstPropertySync = false;
        f.syncType = 0xF;
    };
    SyncEngine noJob(nullptr);
    // A job over another local store, which has no such folder: init fails.
    Ref<IMsgStore> otherStore;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / "other.store", {}, &otherStore), S_OK);
    MsgStoreSyncJob otherJob(nullptr, nullptr, nullptr, otherStore.get(), server_);
    SyncEngine otherEngine(&otherJob);
    // Another folder of the pool that may still hold a copy: remote deletes wait.
    // (owned by the pool while it is there).
    DrivenFolder* unscanned = nullptr;

    struct Case {
        Case(const char* n, std::function<void(DrivenFolder&)> s, int r, const char* l,
             std::function<void(DrivenFolder&)> c, SyncEngine* e = nullptr, testing::FaultPlanPtr p = nullptr)
            : name(n),
              setUp(std::move(s)),
              result(r),
              logged(l),
              check(std::move(c)),
              engine(e),
              plan(std::move(p)) {}
        const char* name;
        std::function<void(DrivenFolder&)> setUp;
        int result;
        const char* logged;
        std::function<void(DrivenFolder&)> check;
        SyncEngine* engine;
        testing::FaultPlanPtr plan;  // both folders opened behind it
    };
    const auto plan = [](const std::string& method, int nth) {
        auto made = std::make_shared<testing::FaultPlan>();
        made->FailCall(method, nth, MAPI_E_CALL_FAILED);
        return made;
    };
    std::vector<Case> cases = {
        {"no sync job", nullptr, kSyncDestroy, "no sync job; SyncDestroy returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localFolder, nullptr); }, &noJob},
        {"first property sync yields", [](DrivenFolder& f) { f.propsResults = {kSyncInProgressYield}; },
         kSyncInProgressYield, "firstPropertySync reactivated; SyncInProgressYield returned",
         [&](DrivenFolder& f) {
             EXPECT_TRUE(f.firstPropertySync);
             EXPECT_EQ(f.localFolder, nullptr);
             // The next call asks for the property sync again, which now completes.
             EXPECT_EQ(f.SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
             EXPECT_EQ(f.propsCalls, 2);
             EXPECT_FALSE(f.firstPropertySync);
             f.CloseFoldersIfIdle();
         }},
        {"first property sync, then the scan", nullptr, kSyncInProgress,
         "content sync started; SyncInProgress returned",
         [&](DrivenFolder& f) {
             EXPECT_EQ(f.propsCalls, 1);
             EXPECT_FALSE(f.firstPropertySync);
             EXPECT_EQ(f.syncType, static_cast<std::uint32_t>(kFolderSyncNotScanned));
             // The table's end: scanned, the work starts with the next call.
             testing::ScopedLogCapture next;
             EXPECT_EQ(f.SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
             EXPECT_TRUE(next.Contains("content sync finished; SyncInProgress returned"));
             EXPECT_EQ(f.syncType, static_cast<std::uint32_t>(kFolderSyncInitialUpdate));
             EXPECT_EQ(f.propsCalls, 1);
         }},
        {"disabled without a search key",
         [](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncDisabled;
         },
         kSyncFinished, "sync disabled and no search key; SyncFinished returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localFolder, nullptr); }},
        {"init failure", [](DrivenFolder& f) { f.firstPropertySync = false; }, kSyncDestroy,
         "initialize failed; SyncDestroy returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.localFolder, nullptr);
             EXPECT_EQ(f.remoteFolder, nullptr);
         },
         &otherEngine},
        {"scan failed", [](DrivenFolder& f) { f.firstPropertySync = false; }, kSyncError,
         "unable to start content sync; SyncError returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.syncType, static_cast<std::uint32_t>(kFolderSyncNotScanned));
             EXPECT_EQ(f.localFolder, nullptr);  // closed
         },
         nullptr, plan("IMAPIFolder::GetContentsTable", 1)},
        {"deep scan running",
         [&](DrivenFolder& f) {
             scanned(f);
             f.remoteFolder = OpenServer(inboxId_);
             ASSERT_EQ(f.remoteFolder->GetContentsTable(0, &f.deepScanTable), S_OK);
             SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
             ASSERT_EQ(f.deepScanTable->SetColumns(columns.AsTagArray(), 0), S_OK);
         },
         kSyncInProgress, "deep scan not finished; SyncInProgress returned", nullptr},
        {"sync type update under way",
         [](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncInitialUpdate;
         },
         kSyncInProgress, "updateSyncType(newSyncType=0000000F, syncType=", nullptr},
        {"sync type update failed",
         [](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = 0x3;  // bodies and attachments wanted: the local pass fails
         },
         kSyncError, ") failed; SyncError returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localFolder, nullptr); }, nullptr,
         plan("IMAPIFolder::GetContentsTable", 1)},
        {"1 updateLocalContent",
         [&](DrivenFolder& f) {
             scanned(f);
             f.needContentScan = true;
             add(f.localNewMsg, AddLocal("waiting new"));  // a later step's work waits
         },
         kSyncInProgress, "updateLocalContent not finished; SyncInProgress returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localNewMsg.Count(), 1); }},
        {"2 downloadNewMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             add(f.remoteNewMsg, Deliver("new on the server"));
             mapPair(f);
             add(f.remoteModifiedMsg, pairedLocal);
         },
         kSyncInProgress, "downloadNewMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.remoteNewMsg.Count(), 0);
             EXPECT_EQ(f.remoteModifiedMsg.Count(), 1);
         }},
        {"3 downloadModifiedMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             mapPair(f);
             add(f.remoteModifiedMsg, pairedLocal);
             add(f.localNewMsg, AddLocal("waiting new"));
         },
         kSyncInProgress, "downloadModifiedMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.remoteModifiedMsg.Count(), 0);
             EXPECT_EQ(f.localNewMsg.Count(), 1);
         }},
        {"4 downloadDeletedMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             add(f.remoteDelMsg, AddLocal("deleted on the server"));
             add(f.localNewMsg, AddLocal("waiting new"));
         },
         kSyncInProgress, "downloadDeletedMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.remoteDelMsg.Count(), 0);
             EXPECT_EQ(f.localNewMsg.Count(), 1);
         }},
        {"5 uploadNewMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             add(f.localNewMsg, AddLocal("made offline"));
             add(f.localPropsBuildMsg, AddLocal("waiting flags"));
         },
         kSyncInProgress, "uploadNewMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.localNewMsg.Count(), 0);
             EXPECT_EQ(f.eidMap.Count(), 1);
         }},
        {"6 uploadCopyMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             const Bytes copy = AddLocal("archived", {Binary(PR_REMOTE_OBJECT_ENTRYID, archived),
                                                      Binary(PR_REMOTE_PARENT_ENTRYID, archiveId_)});
             auto* data = new LocalCopyData{0, archived, archiveId_};
             ASSERT_EQ(f.localCopyMsg.Add(static_cast<ULONG>(copy.size()), copy.data(), data, false), S_OK);
             f.hasLocalCopyMsg = true;
         },
         kSyncInProgress, "uploadCopyMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localCopyMsg.Count(), 0); }},
        {"7 uploadModifiedMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             mapPair(f);
             add(f.localModifiedMsg, pairedLocal);
             add(f.localPropsBuildMsg, AddLocal("waiting flags"));
         },
         kSyncInProgress, "uploadModifiedMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.localModifiedMsg.Count(), 0);
             EXPECT_EQ(f.localPropsBuildMsg.Count(), 1);
         }},
        {"8 setLocalWrappedProperties",
         [&](DrivenFolder& f) {
             scanned(f);
             add(f.localPropsBuildMsg, AddLocal("lacks its flags"));
             add(f.localDelMsg, Deliver("waiting deletion"));
         },
         kSyncInProgress, "setLocalWrappedProperties not finished; SyncInProgress returned",
         [](DrivenFolder& f) {
             EXPECT_EQ(f.localPropsBuildMsg.Count(), 0);
             EXPECT_EQ(f.localDelMsg.Count(), 1);
         }},
        {"9 uploadDeletedMsg",
         [&](DrivenFolder& f) {
             scanned(f);
             add(f.localDelMsg, Deliver("deleted offline"));
         },
         kSyncInProgress, "uploadDeletedMsg not finished; SyncInProgress returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localDelMsg.Count(), 0); }},
        {"9 uploadDeletedMsg held back by a pending copy",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
             add(f.localDelMsg, Deliver("deleted offline, held back"));
             unscanned = new DrivenFolder(Bytes{1, 2, 3, 4}, Bytes{5, 6, 7, 8});
             ASSERT_EQ(engine_->pool.Add(unscanned, false), 0);
         },
         kSyncFinished, "remote deletes disabled; skip uploadDeletedMsg for 1 messages",
         [&](DrivenFolder& f) {
             EXPECT_EQ(f.localDelMsg.Count(), 1);
             ASSERT_EQ(engine_->pool.Remove(unscanned), 0);
             delete unscanned;
         }},
        {"no commit while a deletion made offline is held back",
         [&](DrivenFolder& f) {
             scanned(f);
             f.lastRemoteSyncKey = 1;  // the update read a key other than the folder's
             add(f.localDelMsg, Deliver("deleted offline, held back"));
             unscanned = new DrivenFolder(Bytes{1, 2, 3, 4}, Bytes{5, 6, 7, 8});
             ASSERT_EQ(engine_->pool.Add(unscanned, false), 0);
         },
         kSyncFinished,
         "unable to update: uploadError=no; downloadError=no; size(downloadRetryMsg)=0; size(localDelMsg)=1",
         [&](DrivenFolder& f) {
             // Still the key of the last agreed state, which the deletion is judged against.
             EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), std::nullopt);
             EXPECT_EQ(f.localDelMsg.Count(), 1);
             ASSERT_EQ(engine_->pool.Remove(unscanned), 0);
             delete unscanned;
         }},
        {"offline removed entries saved",
         [&](DrivenFolder& f) {
             scanned(f);
             f.localDelDirty = true;
             add(f.retryLocalDelMsg, pairedServer);
         },
         kSyncFinished, "1 entries added to offline removed list",
         [](DrivenFolder& f) {
             EXPECT_FALSE(f.localDelDirty);
             EXPECT_EQ(f.retryLocalDelMsg.Count(), 1);
         }},
        {"offline removed entries not saved",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
             f.localDelDirty = true;
             add(f.retryLocalDelMsg, pairedServer);
         },
         kSyncFinished, "unable to add 1 entries to offline removed list",
         [](DrivenFolder& f) { EXPECT_TRUE(f.localDelDirty); }, nullptr, plan("IMAPIFolder::SetProps", 1)},
        {"commit after a clean first round",
         [&](DrivenFolder& f) {
             scanned(f);
             // The key the update from the server read.
             Ref<IMAPIFolder> server(OpenServer(inboxId_));
             f.lastRemoteSyncKey =
                 static_cast<std::uint64_t>(I8Of(server.get(), PR_FOLDER_SYNC_KEY).value_or(0));
         },
         kSyncFinished, "sync key updated",
         [&](DrivenFolder& f) {
             EXPECT_FALSE(f.firstContentSync);
             const std::optional<std::int64_t> serverKey = I8Of(f.remoteFolder, PR_FOLDER_SYNC_KEY);
             ASSERT_TRUE(serverKey.has_value());
             EXPECT_EQ(f.lastRemoteSyncKey, static_cast<std::uint64_t>(*serverKey));
             EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), serverKey);
             const std::optional<std::int64_t> date = LocalI8(PR_FOLDER_SYNC_DATE);
             ASSERT_TRUE(date.has_value());
             EXPECT_LE(*date, Now());
             EXPECT_GE(*date, Now() - 60);
         }},
        {"no commit after an upload error",
         [&](DrivenFolder& f) {
             scanned(f);
             f.lastRemoteSyncKey = 1;  // the update read a key other than the folder's
             f.uploadError = true;
         },
         kSyncFinished, "unable to update: uploadError=yes; downloadError=no; size(downloadRetryMsg)=0",
         [&](DrivenFolder& f) {
             EXPECT_FALSE(f.firstContentSync);
             EXPECT_NE(f.lastRemoteSyncKey, 0u);
             EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), std::nullopt);
         }},
        {"level 0: no commit, no date",
         [&](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = 0;
             f.wanted = 0;
         },
         kSyncFinished, "SyncFinished returned",
         [&](DrivenFolder& f) {
             EXPECT_TRUE(f.firstContentSync);
             EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), std::nullopt);
             EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_DATE), std::nullopt);
         }},
        {"sync date not written",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
         },
         kSyncFinished, "unable to set folder sync date",
         [&](DrivenFolder&) { EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_DATE), std::nullopt); }, nullptr,
         plan("IMAPIFolder::SetProps", 1)},
        {"content count unequal",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
             f.contentCountRequested = true;
             Ref<IMAPIFolder> server(OpenServer(inboxId_));
             // A late push of an earlier case's change, landing between these reads and the
             // driver's, would set the open folder's count to the figure of its block: the
             // counts would be changing, not unequal.
             ASSERT_NO_FATAL_FAILURE(AwaitEarlierPushes(marker));
             LPSPropValue count = nullptr;
             ASSERT_EQ(HrGetOneProp(server.get(), PR_CONTENT_COUNT, &count), S_OK);
             f.lastRemoteContentCount = count->Value.ul;
             MAPIFreeBuffer(count);
             count = nullptr;
             ASSERT_EQ(HrGetOneProp(FreshLocal().get(), PR_CONTENT_COUNT, &count), S_OK);
             f.lastLocalContentCount = count->Value.ul;
             MAPIFreeBuffer(count);
             // Both counts as the last check saw them, and unequal.
             ASSERT_NE(f.lastLocalContentCount, f.lastRemoteContentCount);
         },
         kSyncInProgress, "content count checking not finished; SyncInProgress returned",
         [](DrivenFolder& f) { EXPECT_FALSE(f.contentCountRequested); }},
        {"download retry rescheduled",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
             ASSERT_EQ(f.downloadRetryMsg.Add(static_cast<ULONG>(pairedServer.size()), pairedServer.data(), 1,
                                              false),
                       S_OK);
             f.downloadRetryTime = Now() + 20;
         },
         kSyncFinished, "Retry reschedule after",
         [&](DrivenFolder& f) {
             EXPECT_EQ(f.downloadRetryTime, 0);
             const auto retries = recording_->Retries();
             ASSERT_EQ(retries.size(), 1u);
             EXPECT_EQ(retries[0].first, localInboxId_);
             EXPECT_GE(retries[0].second, Now() + 19);
             EXPECT_LE(retries[0].second, Now() + 20);
         }},
        {"download retry rescanned",
         [&](DrivenFolder& f) {
             scanned(f);
             f.firstContentSync = false;
             ASSERT_EQ(f.downloadRetryMsg.Add(static_cast<ULONG>(pairedServer.size()), pairedServer.data(), 3,
                                              false),
                       S_OK);
             f.downloadRetryTime = Now() - 1;
         },
         kSyncInProgress, "Retry queue rescanned; SyncInProgress returned",
         [&](DrivenFolder& f) {
             EXPECT_EQ(f.remoteNewMsg.Count(), 1);
             EXPECT_EQ(f.downloadRetryMsg.ValueAt(0), -3);
             EXPECT_TRUE(recording_->Retries().empty());
         }},
        {"search scan restart failed",
         [](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncInitialUpdate;
             f.searchKey = 5;
             f.restartSearchScan = true;
         },
         kSyncError, "unable to restart search scan; SyncError returned",
         [](DrivenFolder& f) { EXPECT_EQ(f.localFolder, nullptr); }, nullptr,
         plan("IMAPIFolder::GetContentsTable", 1)},
        {"search scan restarted",
         [](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncInitialUpdate;
             f.searchKey = 5;
             f.restartSearchScan = true;
         },
         kSyncInProgress, "search scan restarted; SyncInProgress returned",
         [&](DrivenFolder& f) {
             EXPECT_FALSE(f.restartSearchScan);
             EXPECT_NE(f.searchTable, nullptr);
             // The scan goes on over the next calls.
             testing::ScopedLogCapture next;
             EXPECT_EQ(f.SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
             EXPECT_TRUE(next.Contains("search scan not finished; SyncInProgress returned"));
         }},
        {"search count check finds retries",
         [&](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncInitialUpdate;
             f.searchKey = 5;
             f.contentCountRequested = true;
             ASSERT_EQ(
                 f.searchRetryNewMsg.Add(static_cast<ULONG>(pairedLocal.size()), pairedLocal.data(),
                                         static_cast<ULONG>(pairedServer.size()), pairedServer.data(), false),
                 S_OK);
         },
         kSyncInProgress,
         "contentCountRequested; search scan checking found new or deleted search messages; SyncInProgress "
         "returned",
         [](DrivenFolder& f) { EXPECT_FALSE(f.contentCountRequested); }},
        {"search retries registered",
         [&](DrivenFolder& f) {
             f.firstPropertySync = false;
             f.syncType = kFolderSyncInitialUpdate;
             f.searchKey = 5;
             ASSERT_EQ(
                 f.searchRetryNewMsg.Add(static_cast<ULONG>(pairedLocal.size()), pairedLocal.data(),
                                         static_cast<ULONG>(pairedServer.size()), pairedServer.data(), false),
                 S_OK);
         },
         kSyncFinished, "non-empty search retry queues - registered for signals; SyncFinished returned",
         [&](DrivenFolder& f) {
             EXPECT_TRUE(f.HasContainer(&job_->Listeners()));
             f.searchRetryNewMsg.Clear();
             EXPECT_EQ(f.SyncContent(engine_.get(), nullptr, nullptr), kSyncFinished);
             EXPECT_FALSE(f.HasContainer(&job_->Listeners()));
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Clear();
        // The local Inbox without the keys and dates an earlier case wrote.
        SizedSPropTagArray<2> written = {2, {PR_FOLDER_SYNC_KEY, PR_FOLDER_SYNC_DATE}};
        {
            const auto fresh = FreshLocal();
            ASSERT_EQ(fresh->DeleteProps(written.AsTagArray(), nullptr), S_OK);
            ASSERT_EQ(fresh->SaveChanges(0), S_OK);
        }
        std::unique_ptr<DrivenFolder> folder = c.plan ? FaultyFolder(c.plan, true) : Folder();
        if (c.setUp) {
            c.setUp(*folder);
        }
        if (HasFatalFailure()) {
            return;
        }
        testing::ScopedLogCapture log;
        EXPECT_EQ(folder->SyncContent(c.engine != nullptr ? c.engine : engine_.get(), nullptr, nullptr),
                  c.result);
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        if (c.check) {
            c.check(*folder);
        }
    }
}

// A local folder that is not a generic one and has no search key (a search folder the profile
// could give none): its scan disables the sync, and the driver answers SyncFinished from then on
// without opening a folder.
TEST_F(FolderSyncContentTest, ANonGenericFolderIsDisabledByItsScan) {
    Ref<IMAPIFolder> finder;
    ASSERT_EQ(top_->CreateFolder(FOLDER_SEARCH, const_cast<LPSTR>("Finder"), nullptr, nullptr, 0, &finder),
              S_OK);
    auto folder = std::make_unique<DrivenFolder>(EntryIdOf(finder.get()), inboxId_);
    folder->context = context_;
    folder->profileGivesKeys = false;
    folder->firstPropertySync = false;
    testing::ScopedLogCapture log;
    EXPECT_EQ(folder->SyncContent(engine_.get(), nullptr, nullptr), kSyncFinished);
    EXPECT_TRUE(log.Contains("sync disabled; content sync finished; SyncFinished returned"));
    EXPECT_EQ(folder->syncType, static_cast<std::uint32_t>(kFolderSyncDisabled));
    folder->CloseFoldersIfIdle();
    EXPECT_EQ(folder->SyncContent(engine_.get(), nullptr, nullptr), kSyncFinished);
    EXPECT_EQ(folder->localFolder, nullptr);
    // Its compaction is refused the same way.
    EXPECT_EQ(folder->CompactLocalFolder(engine_.get()), MAPI_E_NO_SUPPORT);
    EXPECT_TRUE(recording_->Compacted().empty());
}

// The local scan reads 256 rows a call: a folder of 257 messages is read in two calls, its end
// found by a third.
TEST_F(FolderSyncContentTest, TheScanGoesOnOverCalls) {
    Ref<IMAPIFolder> big;
    ASSERT_EQ(top_->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Big"), nullptr, nullptr, 0, &big), S_OK);
    for (int i = 0; i < 257; ++i) {
        (void)AddLocal("big " + std::to_string(i), {}, big.get());
    }
    auto folder = std::make_unique<DrivenFolder>(EntryIdOf(big.get()), inboxId_);
    folder->context = context_;
    folder->firstPropertySync = false;
    testing::ScopedLogCapture log;
    EXPECT_EQ(folder->SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
    EXPECT_TRUE(log.Contains("content sync started; SyncInProgress returned"));
    EXPECT_EQ(folder->syncType, static_cast<std::uint32_t>(kFolderSyncNotScanned));
    EXPECT_EQ(folder->SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
    EXPECT_EQ(folder->syncType, static_cast<std::uint32_t>(kFolderSyncNotScanned));
    EXPECT_EQ(folder->localNewMsg.Count(), 257);
    EXPECT_FALSE(log.Contains("content sync finished"));
    EXPECT_EQ(folder->SyncContent(engine_.get(), nullptr, nullptr), kSyncInProgress);
    EXPECT_TRUE(log.Contains("content sync finished; SyncInProgress returned"));
    EXPECT_EQ(folder->syncType, static_cast<std::uint32_t>(kFolderSyncInitialUpdate));
}

// The sync key's commit: written with PR_SYNCHRONIZING_FOLDER cleared only when the keys differ and
// the round had no trouble; with an engine the folder is opened and a read-only one is left alone.
TEST_F(FolderSyncContentTest, TheSyncKeyIsCommittedOnlyAfterACleanRound) {
    const Bytes waiting = Deliver("waiting retry");
    struct Case {
        Case(const char* n, std::function<void(DrivenFolder&)> s, bool e, int w, const char* l,
             testing::FaultPlanPtr p = nullptr)
            : name(n), setUp(std::move(s)), withEngine(e), written(w), logged(l), plan(std::move(p)) {}
        const char* name;
        std::function<void(DrivenFolder&)> setUp;
        bool withEngine;
        int written;  // 1 written, 0 not, -1 the store kept the value though its save failed
        const char* logged;
        testing::FaultPlanPtr plan;
    };
    const auto failing = [](const char* method) {
        auto made = std::make_shared<testing::FaultPlan>();
        made->FailCall(method, 1, MAPI_E_CALL_FAILED);
        return made;
    };
    const std::vector<Case> cases = {
        {"keys equal", [](DrivenFolder& f) { f.syncKey = f.lastRemoteSyncKey = 7; }, false, false,
         "already updated"},
        {"a download waits for a retry",
         [&](DrivenFolder& f) {
             ASSERT_EQ(f.downloadRetryMsg.Add(static_cast<ULONG>(waiting.size()), waiting.data(), 1, false),
                       S_OK);
         },
         false, false, "unable to update: uploadError=no; downloadError=no; size(downloadRetryMsg)=1"},
        {"download error", [](DrivenFolder& f) { f.downloadError = true; }, false, false,
         "unable to update: uploadError=no; downloadError=yes"},
        {"upload error", [](DrivenFolder& f) { f.uploadError = true; }, false, false,
         "unable to update: uploadError=yes"},
        {"clean, folder open", nullptr, false, true, "sync key updated"},
        {"clean, opened through the engine", nullptr, true, true, "sync key updated"},
        {"local read-only", [](DrivenFolder& f) { f.localReadOnly = true; }, true, false, "local read-only"},
        {"write refused", nullptr, false, false, "unable to set local sync key property",
         failing("IMAPIFolder::SetProps")},
        {"save refused", nullptr, false, -1, "unable to save change to local sync key property",
         failing("IMAPIFolder::SaveChanges")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_FOLDER_SYNC_KEY;
        values[0].Value.li.QuadPart = 1;
        values[1].ulPropTag = PR_SYNCHRONIZING_FOLDER;
        values[1].Value.b = 1;
        ASSERT_EQ(localInbox_->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(localInbox_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const bool open = !c.withEngine || c.plan != nullptr || std::string(c.name) == "local read-only";
        std::unique_ptr<DrivenFolder> folder =
            open ? FaultyFolder(c.plan ? c.plan : std::make_shared<testing::FaultPlan>()) : Folder();
        folder->syncKey = 1;
        folder->lastRemoteSyncKey = 0x123456789ULL;
        if (c.setUp) {
            c.setUp(*folder);
        }
        const std::uint64_t keyBefore = folder->syncKey;
        testing::ScopedLogCapture log;
        folder->UpdateFolderSyncKey(job_.get(), c.withEngine ? engine_.get() : nullptr);
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        EXPECT_TRUE(
            log.Contains(keyBefore == 7 ? "syncKey=0000000000000007" : "lastRemoteSyncKey=0000000123456789"));
        const std::optional<std::int64_t> stored = LocalI8(PR_FOLDER_SYNC_KEY);
        if (c.written == 1) {
            EXPECT_EQ(stored, 0x123456789LL);
            EXPECT_EQ(folder->syncKey, 0x123456789ULL);
            LPSPropValue synchronizing = nullptr;
            ASSERT_EQ(HrGetOneProp(FreshLocal().get(), PR_SYNCHRONIZING_FOLDER, &synchronizing), S_OK);
            EXPECT_EQ(synchronizing->Value.b, 0);
            MAPIFreeBuffer(synchronizing);
        } else {
            if (c.written == 0) {
                EXPECT_EQ(stored, 1);
            }
            EXPECT_EQ(folder->syncKey, keyBefore);
        }
    }
}

// The rescan of failed downloads: entries re-added since the last rescan are queued again with
// their counts turned negative, the others dropped; nothing before the retry time.
TEST_F(FolderSyncContentTest, TheDownloadRetryQueueIsRescanned) {
    const Bytes first = Deliver("retried first");
    const Bytes second = Deliver("retried second");
    const Bytes mappedServer = Deliver("retried mapped");
    const Bytes mappedLocal = AddLocal("retried mapped");
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, std::int32_t>> entries;
        std::int64_t retryTime;
        bool answer;
        const char* logged;
        std::vector<std::pair<Bytes, std::int32_t>> left;
        std::vector<Bytes> queuedNew;
        std::vector<Bytes> queuedModified;  // local IDs
    };
    const std::vector<Case> cases = {
        {"counts 3 and -2",
         {{first, 3}, {second, -2}},
         0,
         true,
         "1 messages rescheduled for download",
         {{first, -3}},
         {first},
         {}},
        {"a mapped message is queued as modified",
         {{mappedServer, 1}},
         0,
         true,
         "download remote message (retryCount=1)",
         {{mappedServer, -1}},
         {},
         {mappedLocal}},
        {"none re-added",
         {{first, 0}, {second, -1}},
         0,
         false,
         "0 messages rescheduled for download",
         {},
         {},
         {}},
        {"empty", {}, 0, false, "empty download retry queue", {}, {}, {}},
        {"too soon",
         {{first, 2}},
         Now() + 600,
         false,
         "download retry queue rescheduled too soon",
         {{first, 2}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DrivenFolder> folder = Folder();
        ASSERT_EQ(
            folder->AddContentMapping(nullptr, static_cast<ULONG>(mappedLocal.size()), mappedLocal.data(),
                                      static_cast<ULONG>(mappedServer.size()), mappedServer.data(), true),
            S_OK);
        for (const auto& [id, count] : c.entries) {
            ASSERT_EQ(folder->downloadRetryMsg.Add(static_cast<ULONG>(id.size()), id.data(), count, false),
                      S_OK);
        }
        folder->downloadRetryTime = c.retryTime;
        testing::ScopedLogCapture log;
        EXPECT_EQ(folder->RetryDownloadFolder(engine_.get()), c.answer);
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        ASSERT_EQ(folder->downloadRetryMsg.Count(), static_cast<std::int32_t>(c.left.size()));
        for (const auto& [id, count] : c.left) {
            std::int32_t index = -1;
            ASSERT_TRUE(folder->downloadRetryMsg.Find(static_cast<ULONG>(id.size()), id.data(), &index));
            EXPECT_EQ(folder->downloadRetryMsg.ValueAt(index), count);
        }
        EXPECT_EQ(folder->remoteNewMsg.Count(), static_cast<std::int32_t>(c.queuedNew.size()));
        for (const Bytes& id : c.queuedNew) {
            EXPECT_TRUE(folder->remoteNewMsg.Find(static_cast<ULONG>(id.size()), id.data()));
        }
        EXPECT_EQ(folder->remoteModifiedMsg.Count(), static_cast<std::int32_t>(c.queuedModified.size()));
        for (const Bytes& id : c.queuedModified) {
            EXPECT_TRUE(folder->remoteModifiedMsg.Find(static_cast<ULONG>(id.size()), id.data()));
        }
    }
}

// The compaction on request: refused for a disabled folder, without a job, for a read-only local
// folder and for a folder that is not a generic one; otherwise the synchroniser's compaction with
// the folder's level, the folders let go again when the call opened them.
TEST_F(FolderSyncContentTest, CompactionRunsOnlyOnAGenericWritableFolder) {
    SyncEngine noJob(nullptr);
    struct Case {
        Case(const char* n, std::function<void(DrivenFolder&)> s, bool o, HRESULT cr, HRESULT r, bool c,
             const char* l, SyncEngine* e = nullptr)
            : name(n),
              setUp(std::move(s)),
              open(o),
              compactResult(cr),
              result(r),
              compacted(c),
              logged(l),
              engine(e) {}
        const char* name;
        std::function<void(DrivenFolder&)> setUp;
        bool open;  // opened before the call
        HRESULT compactResult;
        HRESULT result;
        bool compacted;
        const char* logged;
        SyncEngine* engine;
    };
    const std::vector<Case> cases = {
        {"disabled", [](DrivenFolder& f) { f.syncType = kFolderSyncDisabled; }, false, S_OK,
         MAPI_E_NO_SUPPORT, false, "sync disabled"},
        {"no job", nullptr, false, S_OK, E_NOINTERFACE, false, "no sync job", &noJob},
        {"local read-only", [](DrivenFolder& f) { f.localReadOnly = true; }, true, S_OK, E_ACCESSDENIED,
         false, "local read-only"},
        {"generic, opened by the call", nullptr, false, S_OK, S_OK, true, "succeeded (folderSyncType="},
        {"generic, open already", nullptr, true, S_OK, S_OK, true, "succeeded (folderSyncType="},
        {"compaction failed", nullptr, false, MAPI_E_CALL_FAILED, MAPI_E_CALL_FAILED, true,
         "failed (folderSyncType="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Clear();
        recording_->compactResult = c.compactResult;
        std::unique_ptr<DrivenFolder> folder =
            c.open ? FaultyFolder(std::make_shared<testing::FaultPlan>()) : Folder();
        if (c.setUp) {
            c.setUp(*folder);
        }
        testing::ScopedLogCapture log;
        EXPECT_EQ(folder->CompactLocalFolder(c.engine != nullptr ? c.engine : engine_.get()), c.result);
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        const auto compacted = recording_->Compacted();
        ASSERT_EQ(compacted.size(), c.compacted ? 1u : 0u);
        if (c.compacted) {
            EXPECT_EQ(compacted[0].folder, localInboxId_);
            EXPECT_EQ(compacted[0].syncType, context_->GetFolderSyncType(localInbox_.get(), false, nullptr));
        }
        EXPECT_EQ(folder->localFolder != nullptr, c.open);
    }
}

// A folder driven by SyncContent alone until it answers SyncFinished, the round then completed as
// the job completes it: both sides hold the same messages and the local folder the server's key.
// Changed on both sides meanwhile (new, changed and deleted each way), the next start (a new
// object) brings them into agreement, its steps reporting their work in the driver's order. Once
// the next start has read back its own uploads, a start with nothing changed fetches no message.
TEST_F(FolderSyncContentTest, AFolderConvergesBySyncContentAlone) {
    const std::vector<std::string> steps = {
        "updateLocalContent", "downloadNewMsg", "downloadModifiedMsg", "downloadDeletedMsg",
        "uploadNewMsg",       "uploadCopyMsg",  "uploadModifiedMsg",   "setLocalWrappedProperties",
        "uploadDeletedMsg"};
    // One start of the synchroniser: a new object driven until it is done. The work steps it
    // reported, in order.
    const auto drive = [&](std::vector<std::string>* reported) {
        std::unique_ptr<DrivenFolder> folder = Folder();
        testing::ScopedLogCapture log;
        int result = kSyncInProgress;
        for (int calls = 0; calls < 200 && result != kSyncFinished; ++calls) {
            result = folder->SyncContent(engine_.get(), nullptr, nullptr);
            ASSERT_TRUE(result == kSyncFinished || result == kSyncInProgress ||
                        result == kSyncInProgressYield)
                << SyncResultName(result);
        }
        ASSERT_EQ(result, kSyncFinished);
        folder->SyncRoundCompleted(engine_.get());
        EXPECT_FALSE(folder->uploadError);
        EXPECT_FALSE(folder->downloadError);
        for (const testing::CapturedLine& line : log.Lines()) {
            for (const std::string& step : steps) {
                if (line.text.find(": " + step + " not finished; SyncInProgress") != std::string::npos) {
                    reported->push_back(step);
                }
            }
        }
        // The key the object last read from the server, never a later one.
        Ref<IMAPIFolder> server(OpenServer(inboxId_));
        const std::optional<std::int64_t> committed = LocalI8(PR_FOLDER_SYNC_KEY);
        ASSERT_TRUE(committed.has_value());
        EXPECT_EQ(static_cast<std::uint64_t>(*committed), folder->lastRemoteSyncKey);
        EXPECT_LE(*committed, I8Of(server.get(), PR_FOLDER_SYNC_KEY).value_or(0));
        EXPECT_EQ(Subjects(FreshLocal().get()), Subjects(server.get()));
    };
    const auto inOrder = [&](const std::vector<std::string>& reported) {
        std::size_t last = 0;
        for (const std::string& step : reported) {
            const std::size_t at =
                static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
            EXPECT_GE(at, last) << step << " reported after " << steps[last];
            last = std::max(last, at);
        }
    };

    const Bytes s1 = Deliver("s1");
    const Bytes s2 = Deliver("s2");
    const Bytes s3 = Deliver("s3");
    (void)AddLocal("l1");
    (void)AddLocal("l2");
    std::vector<std::string> reported;
    ASSERT_NO_FATAL_FAILURE(drive(&reported));
    inOrder(reported);
    EXPECT_EQ(Subjects(FreshLocal().get()), (std::multiset<std::string>{"l1", "l2", "s1", "s2", "s3"}));

    // Changes on both sides while the profile was away.
    (void)Deliver("s4");
    ASSERT_NE(
        peer_
            ->Control(R"({"op": "edit", "user": "alice", "folder": ")" + folderPath_ + R"(", "uid": )" +
                      UidOf(s1) +
                      R"(, "mime": "Message-ID: <s1@content.test>\r\nSubject: s1 edited\r\n\r\nnew\r\n"})")
            .find("\"ok\": true"),
        std::string::npos);
    ASSERT_NE(peer_
                  ->Control(R"({"op": "delete", "user": "alice", "folder": ")" + folderPath_ +
                            R"(", "uid": )" + UidOf(s2) + "}")
                  .find("\"ok\": true"),
              std::string::npos);
    (void)AddLocal("l3");
    // l1 renamed offline, the local copy of s3 deleted offline.
    std::map<std::string, Bytes> locals;
    {
        IMAPITable* table = nullptr;
        ASSERT_EQ(localInbox_->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<3> columns = {3, {PR_ENTRYID, PR_SUBJECT_A, PR_REMOTE_OBJECT_ENTRYID}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue* v = rows->aRow[i].lpProps;
            locals[v[1].Value.lpszA] = Bytes(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
        }
        FreeProws(rows);
        table->Release();
    }
    {
        Ref<IMessage> message;
        ULONG type = 0;
        const Bytes& id = locals.at("l1");
        ASSERT_EQ(localInbox_->OpenEntry(static_cast<ULONG>(id.size()),
                                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                         MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        LONG tags[] = {static_cast<LONG>(PR_SUBJECT_W)};
        SPropValue values[2] = {mapi::localstore::test::WideValue(PR_SUBJECT_W, u"l1 renamed"), {}};
        values[1].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
        values[1].Value.MVl = {1, tags};
        ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    {
        const Bytes& id = locals.at("s3");
        SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
        ENTRYLIST list{1, &bin};
        const auto fresh = FreshLocal();
        ASSERT_EQ(fresh->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        GenericFolderWrapper wrapper(fresh.get(), localInboxId_);
        ASSERT_EQ(wrapper.AddOfflineRmEntry(static_cast<ULONG>(s3.size()), s3.data()), S_OK);
        ASSERT_EQ(wrapper.SaveOfflineRmEntries(), S_OK);
        ASSERT_EQ(fresh->SaveChanges(0), S_OK);
    }
    reported.clear();
    ASSERT_NO_FATAL_FAILURE(drive(&reported));
    inOrder(reported);
    // (The server's deletion comes down through the row of the message it can no longer open.)
    for (const char* step :
         {"downloadNewMsg", "downloadModifiedMsg", "uploadNewMsg", "uploadModifiedMsg", "uploadDeletedMsg"}) {
        EXPECT_NE(std::find(reported.begin(), reported.end(), step), reported.end())
            << step << " never reported: " << ::testing::PrintToString(reported);
    }
    EXPECT_EQ(Subjects(FreshLocal().get()),
              (std::multiset<std::string>{"l1 renamed", "l2", "l3", "s1 edited", "s4"}));

    // The key committed is the one the server folder showed before this pass's own uploads (never
    // a later one, which could pass over another client's change not yet told): the next start
    // reads the uploaded messages once more and changes nothing, uploads nothing.
    reported.clear();
    ASSERT_NO_FATAL_FAILURE(drive(&reported));
    for (const std::string& step : reported) {
        EXPECT_EQ(step.rfind("upload", 0), std::string::npos) << step;
    }
    EXPECT_EQ(Subjects(FreshLocal().get()),
              (std::multiset<std::string>{"l1 renamed", "l2", "l3", "s1 edited", "s4"}));

    // Nothing changed since: the next start fetches no message and reports no work.
    const std::size_t from = LogSize();
    reported.clear();
    ASSERT_NO_FATAL_FAILURE(drive(&reported));
    EXPECT_TRUE(reported.empty()) << ::testing::PrintToString(reported);
    EXPECT_EQ(MessageFetchesSince(from), 0u) << CommandLog().substr(from);
}

// The receive folder's first update puts off a message that is not a plain note (its download
// waits for a retry), which holds back the commit of the folder's key. Once the retry has brought
// it down, the folder's own content step commits the key, before any round completes: a process
// that stops then (a sync command whose pass is done) leaves the key on disk, and the next start,
// with nothing changed, reads no message of the folder again.
TEST_F(FolderSyncContentTest, AKeyHeldForARetryIsCommittedWhenTheRetryIsDone) {
    (void)Deliver("plain note");
    const std::string delivered = peer_->Control(
        R"({"op": "deliver", "user": "alice", "filters": false, "folder": ")" + folderPath_ +
        R"(", "mime": "Message-ID: <put-off@content.test>\r\nX-MAPI-Message-Class: IPM.Post\r\n)"
        R"(Subject: put off\r\n\r\nbody\r\n"})");
    ASSERT_NE(delivered.find("\"ok\": true"), std::string::npos) << delivered;
    // Driven until it answers SyncFinished, the round never completed.
    const auto drive = [&](DrivenFolder& folder) {
        int result = kSyncInProgress;
        for (int calls = 0; calls < 200 && result != kSyncFinished; ++calls) {
            result = folder.SyncContent(engine_.get(), nullptr, nullptr);
            ASSERT_TRUE(result == kSyncFinished || result == kSyncInProgress ||
                        result == kSyncInProgressYield)
                << SyncResultName(result);
        }
        ASSERT_EQ(result, kSyncFinished);
    };

    std::unique_ptr<DrivenFolder> folder = Folder(true);
    {
        testing::ScopedLogCapture log;
        ASSERT_NO_FATAL_FAILURE(drive(*folder));
        EXPECT_TRUE(log.Contains("delay dowload in receive folder; added to downloadRetryMsg"));
        EXPECT_TRUE(
            log.Contains("unable to update: uploadError=no; downloadError=no; size(downloadRetryMsg)=1"));
    }
    ASSERT_EQ(folder->downloadRetryMsg.Count(), 1);
    EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), std::nullopt);
    EXPECT_EQ(Subjects(FreshLocal().get()), (std::multiset<std::string>{"plain note"}));

    // The retry's time has come (the synchroniser calls the rescan then).
    ASSERT_TRUE(folder->RetryDownloadFolder(engine_.get()));
    ASSERT_NO_FATAL_FAILURE(drive(*folder));
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    EXPECT_EQ(Subjects(FreshLocal().get()), (std::multiset<std::string>{"plain note", "put off"}));
    Ref<IMAPIFolder> server(OpenServer(inboxId_));
    const std::optional<std::int64_t> serverKey = I8Of(server.get(), PR_FOLDER_SYNC_KEY);
    ASSERT_TRUE(serverKey.has_value());
    EXPECT_EQ(LocalI8(PR_FOLDER_SYNC_KEY), serverKey);
    EXPECT_EQ(folder->syncKey, static_cast<std::uint64_t>(*serverKey));
    folder.reset();

    // The next start, nothing changed: the folder's rows are not read again.
    const std::size_t from = LogSize();
    std::unique_ptr<DrivenFolder> next = Folder(true);
    ASSERT_NO_FATAL_FAILURE(drive(*next));
    EXPECT_EQ(MessageFetchesSince(from), 0u) << CommandLog().substr(from);
    EXPECT_EQ(Subjects(FreshLocal().get()), (std::multiset<std::string>{"plain note", "put off"}));
}

// "Sync folder now": one call runs the folder's content work to its end (a new message each way),
// after telling it a full sync starts; a folder whose init fails is destroyed, one whose scan fails
// waits in the content error queue.
TEST_F(FolderSyncContentTest, SyncFolderNowRunsTheContentWorkToItsEnd) {
    (void)Deliver("now from the server");
    (void)AddLocal("now from here");
    std::unique_ptr<DrivenFolder> folder = Folder();
    EXPECT_EQ(SyncFolderNow(engine_.get(), folder.get()), kSyncFinished);
    Ref<IMAPIFolder> server(OpenServer(inboxId_));
    EXPECT_EQ(Subjects(server.get()), (std::multiset<std::string>{"now from here", "now from the server"}));
    EXPECT_EQ(Subjects(FreshLocal().get()), Subjects(server.get()));
    EXPECT_FALSE(folder->contentCountRequested);  // asked for by the full sync's start, then checked

    auto* failing = new DrivenFolder(Bytes{0, 0, 0, 0, 9, 9, 9, 9}, inboxId_);
    ASSERT_EQ(engine_->contentQueue.PushBack(failing, false, false), 0);
    testing::ScopedLogCapture log;
    EXPECT_EQ(SyncFolderNow(engine_.get(), failing), kSyncDestroy);
    EXPECT_TRUE(log.Contains("initialize failed; SyncDestroy returned"));
    EXPECT_EQ(engine_->contentQueue.Count(), 0);  // deleted, out of the queue

    const auto plan = std::make_shared<testing::FaultPlan>();
    plan->FailCall("IMAPIFolder::GetContentsTable", 1, MAPI_E_CALL_FAILED);
    std::unique_ptr<DrivenFolder> unscannable = FaultyFolder(plan);
    unscannable->firstPropertySync = false;
    EXPECT_EQ(SyncFolderNow(engine_.get(), unscannable.get()), kSyncError);
    EXPECT_TRUE(unscannable->HasContainer(&engine_->contentErrorQueue));
    ASSERT_EQ(engine_->contentErrorQueue.Remove(unscannable.get()), 0);
}

}  // namespace
}  // namespace sorvan
