// The folder object's Init over two local store files, one in the offline store's place and one in
// the server's: the read-write and read-only openings, the server folder from the job's list, the
// irremovable folders, and what is left held after failures and between rounds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// The server folder list of a job: it holds one folder open.
class CachingParts : public SyncJobParts {
public:
    // No store object is needed here: the test using these parts calls the folder's Init itself
    // and does not run SyncJobInit.
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override { return nullptr; }
    bool OpenCachedRemoteFolder(MsgStoreSyncJob&, ULONG size, const BYTE* entryId,
                                IMAPIFolder** folder) override {
        ++asked;
        *folder = nullptr;
        // The ID must match byte for byte. On a miss *folder stays null and false is returned,
        // which sends Init to the server store for the folder.
        if (cached == nullptr || Bytes(entryId, entryId + size) != cachedId) {
            return false;
        }
        // The caller gets a reference of its own, so it can release the folder while the test's
        // Ref still holds the same object.
        cached->AddRef();
        *folder = cached;
        return true;
    }
    // Borrowed, not counted: the test that sets it keeps a Ref to the folder that outlives these
    // parts.
    IMAPIFolder* cached = nullptr;
    Bytes cachedId;
    int asked = 0;
};

// Looks for a part of a line, so a test can name the telling words and leave out the prefix, whose
// short IDs and object address differ from run to run.
bool Logged(const testing::ScopedLogCapture& capture, const std::string& part) {
    for (const testing::CapturedLine& line : capture.Lines()) {
        if (line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives each test two fresh stores: "Local" in the offline one; in the server one the first-level
// folders inbox, Projects, SENT, Spam and Calendar, and an Inbox inside the inbox. Tests work with
// the entry IDs kept here and open the folders anew through Init.
class FolderSyncInitTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / "offline.store", {}, &offline_), S_OK);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / "server.store", {}, &server_), S_OK);
        localId_ = MakeFolder(offline_.get(), "Local");
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(server_.get(), &top), S_OK);
        Ref<IMAPIFolder> inbox;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("inbox"), nullptr, nullptr, 0, &inbox),
                  S_OK);
        inboxId_ = EntryIdOf(inbox.get());
        Ref<IMAPIFolder> deeper;
        // Created under inbox, not under the subtree: its name equals the parent's but for case,
        // so depth is what tells the two apart.
        ASSERT_EQ(
            inbox->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &deeper),
            S_OK);
        deeperInboxId_ = EntryIdOf(deeper.get());
        projectsId_ = MakeFolder(server_.get(), "Projects");
        // The order counts: the irremovable-folder cases take these by index, 0 for SENT, 1 for
        // Spam and 2 for Calendar.
        for (const char* name : {"SENT", "Spam", "Calendar"}) {
            standardIds_.push_back(MakeFolder(server_.get(), name));
        }
    }
    void TearDown() override {
        // The stores are let go before the base fixture's TearDown, so that they are not still
        // held while it finishes.
        offline_.Reset();
        server_.Reset();
        MapiMemoryTest::TearDown();
    }

    // Uses EXPECT and not ASSERT because a function that returns a value cannot hold gtest's fatal
    // assertions. A failure is recorded, but the caller goes on.
    static Bytes MakeFolder(IMsgStore* store, const char* name) {
        Ref<IMAPIFolder> top;
        EXPECT_EQ(mapi::localstore::test::OpenSubtree(store, &top), S_OK);
        Ref<IMAPIFolder> folder;
        EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name), nullptr, nullptr, 0, &folder),
                  S_OK);
        return EntryIdOf(folder.get());
    }
    // Returned as a temporary straight from the constructor, so under C++17 the folder object is
    // built in the caller's variable and no copy or move is made.
    static FolderSyncObject Pair(const Bytes& local, const Bytes& remote) {
        return FolderSyncObject(static_cast<ULONG>(local.size()), local.data(),
                                static_cast<ULONG>(remote.size()), remote.data(), false, false);
    }

    // Declared before the stores and so destroyed after them: the directory outlasts the store
    // files opened in it.
    MemoryFolder dir_;
    Ref<IMsgStore> offline_;
    Ref<IMsgStore> server_;
    Bytes localId_;
    Bytes inboxId_;
    Bytes deeperInboxId_;
    Bytes projectsId_;
    std::vector<Bytes> standardIds_;
};

// Which server folders are irremovable: a first-level one with a standard name in any case, not
// the same name one level deeper nor another first-level name; any folder the job lists as special.
TEST_F(FolderSyncInitTest, FirstLevelStandardFoldersAreIrremovable) {
    struct Case {
        const char* name;
        Bytes remote;
        bool special;
        bool irremovable;
    };
    const Case cases[] = {
        {"inbox", inboxId_, false, true},
        {"SENT", standardIds_[0], false, true},
        {"Spam", standardIds_[1], false, true},
        {"Calendar", standardIds_[2], false, true},
        {"Inbox one level deeper", deeperInboxId_, false, false},
        {"Projects", projectsId_, false, false},
        {"Projects listed as special", projectsId_, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A job for each case, so the special folder added for the last one cannot colour another.
        // Its second argument, the parts, is null, so no server folder list is supplied.
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, offline_.get(), server_.get());
        if (c.special) {
            // The case before shows Projects removable without this entry, so the job's list alone
            // makes the difference.
            ASSERT_EQ(job.specialFolders.Add(static_cast<ULONG>(localId_.size()), localId_.data(),
                                             static_cast<ULONG>(c.remote.size()), c.remote.data(), false),
                      S_OK);
        }
        FolderSyncObject folder = Pair(localId_, c.remote);
        EXPECT_EQ(folder.Init(&job), 0);
        EXPECT_NE(folder.localFolder, nullptr);
        EXPECT_NE(folder.remoteFolder, nullptr);
        EXPECT_FALSE(folder.localReadOnly);
        EXPECT_FALSE(folder.remoteReadOnly);
        EXPECT_EQ(folder.isIrremovableFolder, c.irremovable);
        // For a plain folder object the answer follows the flag that Init worked out.
        EXPECT_EQ(folder.IsRemovable(), !c.irremovable);
        RootFolderSyncObject root(static_cast<ULONG>(localId_.size()), localId_.data(),
                                  static_cast<ULONG>(c.remote.size()), c.remote.data(), true, false);
        // A root object refuses removal whatever the server folder is: it is tried on Projects and
        // the deeper Inbox too, where the plain object above says removable.
        EXPECT_EQ(root.Init(&job), 0);
        EXPECT_FALSE(root.IsRemovable());
    }
}

// A refused opening for modification falls back to reading; a server folder whose access cannot be
// read is taken as read-only; an ID missing, or a folder that cannot be opened at all, fails Init
// and leaves nothing held.
TEST_F(FolderSyncInitTest, OpeningsAndTheirFailures) {
    struct Case {
        const char* name;
        bool emptyRemote;
        // Each pair is a method and which of its calls fails, counted from 1. {OpenEntry, 1}
        // refuses the opening for modification, and adding {OpenEntry, 2} refuses the read-only
        // attempt after it as well.
        std::vector<std::pair<std::string, int>> offlineFaults;  // failed calls of the offline store
        std::vector<std::pair<std::string, int>> serverFaults;   // and of the server store
        int result;
        // This and the next field are compared for cases with result 0; in the failing cases their
        // false is a filler.
        bool localReadOnly;
        bool remoteReadOnly;
        const char* logged;
    };
    // In the expected texts 80070005 is E_ACCESSDENIED in hex, the code that the planned faults
    // return.
    const Case cases[] = {
        {"both read-write", false, {}, {}, 0, false, false, "remote folder opened in read-write mode"},
        {"no server ID",
         true,
         {},
         {},
         -1,
         false,
         false,
         "unconfigured (fsoFlags=firstPropertySync:firstContentSync)"},
        {"local modify refused",
         false,
         {{"IMsgStore::OpenEntry", 1}},
         {},
         0,
         true,
         false,
         "local folder opened in read-only mode"},
        {"local not opened",
         false,
         {{"IMsgStore::OpenEntry", 1}, {"IMsgStore::OpenEntry", 2}},
         {},
         -1,
         false,
         false,
         "unable to open local folder: 80070005"},
        {"server modify refused",
         false,
         {},
         {{"IMsgStore::OpenEntry", 1}},
         0,
         false,
         true,
         "remote folder opened in read-only mode"},
        {"server access unread",
         false,
         {},
         {{"IMAPIFolder::GetProps", 1}},
         0,
         false,
         true,
         "unable to get remote access property: 80070005"},
        {"server not opened",
         false,
         {},
         {{"IMsgStore::OpenEntry", 1}, {"IMsgStore::OpenEntry", 2}},
         -1,
         false,
         false,
         "unable to open remote folder: 80070005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each store has its own plan because both are asked through the same method name,
        // IMsgStore::OpenEntry. With one shared plan, the server's first opening would be counted
        // after the local ones and the faults would hit the wrong store.
        auto offlinePlan = std::make_shared<testing::FaultPlan>();
        auto serverPlan = std::make_shared<testing::FaultPlan>();
        for (const auto& [method, nth] : c.offlineFaults) {
            offlinePlan->FailCall(method, nth, E_ACCESSDENIED);
        }
        for (const auto& [method, nth] : c.serverFaults) {
            serverPlan->FailCall(method, nth, E_ACCESSDENIED);
        }
        // The decorators stand in front of the fixture's stores, so the folders stay the same from
        // case to case while faults and call counts start anew.
        Ref<IMsgStore> offline(testing::DecorateStore(offline_.get(), offlinePlan));
        Ref<IMsgStore> server(testing::DecorateStore(server_.get(), serverPlan));
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, offline.get(), server.get());
        // An empty vector gives the folder object a server ID of size 0, the "no server ID" case.
        FolderSyncObject folder = Pair(localId_, c.emptyRemote ? Bytes{} : projectsId_);
        testing::ScopedLogCapture capture;
        EXPECT_EQ(folder.Init(&job), c.result);
        EXPECT_TRUE(Logged(capture, c.logged));
        // Both or neither: when the server folder is refused, the local folder must be null too,
        // although no fault was planned for it.
        EXPECT_EQ(folder.localFolder != nullptr, c.result == 0);
        EXPECT_EQ(folder.remoteFolder != nullptr, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(folder.localReadOnly, c.localReadOnly);
            EXPECT_EQ(folder.remoteReadOnly, c.remoteReadOnly);
        }
    }
}

// Both open: nothing is opened again. One open alone: it is let go and both are opened afresh.
// Between rounds the local folder goes; the server one too after a failed download; neither while
// the update from the server reads its table.
TEST_F(FolderSyncInitTest, ReopensAPairHalfOpenAndClosesWhenIdle) {
    // No fault is planned here; the plan serves to count how often the offline store is asked to
    // open something.
    auto plan = std::make_shared<testing::FaultPlan>();
    Ref<IMsgStore> offline(testing::DecorateStore(offline_.get(), plan));
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, offline.get(), server_.get());
    FolderSyncObject folder = Pair(localId_, projectsId_);
    ASSERT_EQ(folder.Init(&job), 0);
    // One call, since the opening for modification succeeds and needs no fallback. The count is
    // still 1 after the second Init, which finds both folders open.
    EXPECT_EQ(plan->Calls("IMsgStore::OpenEntry"), 1);
    EXPECT_EQ(folder.Init(&job), 0);
    EXPECT_EQ(plan->Calls("IMsgStore::OpenEntry"), 1);

    // Makes the pair half open by hand. The pointer is set to null with the release, or the folder
    // object would take it for a folder it still holds.
    folder.remoteFolder->Release();
    folder.remoteFolder = nullptr;
    IMAPIFolder* stale = folder.localFolder;
    // The extra reference keeps the old local folder alive through Init. Were it freed, the new
    // folder could land at the same address and the inequality check below would prove nothing.
    stale->AddRef();
    ASSERT_EQ(folder.Init(&job), 0);
    // One opening from the first Init and one from this one: the local folder was opened again
    // although it was the server folder that was missing.
    EXPECT_EQ(plan->Calls("IMsgStore::OpenEntry"), 2);
    EXPECT_NE(folder.localFolder, stale);
    EXPECT_NE(folder.remoteFolder, nullptr);
    // Gives back the reference taken above, not the folder object's own, which Init has already
    // let go.
    stale->Release();

    // No download has failed yet, so the server folder stays open and the local one alone is
    // closed.
    folder.CloseFoldersIfIdle();
    EXPECT_EQ(folder.localFolder, nullptr);
    EXPECT_NE(folder.remoteFolder, nullptr);
    ASSERT_EQ(folder.Init(&job), 0);
    folder.downloadError = true;
    // The open contents table stands for an update from the server in progress. It outweighs
    // downloadError, so the next call to CloseFoldersIfIdle must leave both folders open.
    ASSERT_EQ(folder.remoteFolder->GetContentsTable(0, &folder.remoteContentsTable), S_OK);
    folder.CloseFoldersIfIdle();
    EXPECT_NE(folder.localFolder, nullptr);
    EXPECT_NE(folder.remoteFolder, nullptr);
    // With the table gone the same call closes both, the server folder because downloadError is
    // still set.
    folder.remoteContentsTable->Release();
    folder.remoteContentsTable = nullptr;
    folder.CloseFoldersIfIdle();
    EXPECT_EQ(folder.localFolder, nullptr);
    EXPECT_EQ(folder.remoteFolder, nullptr);
}

// The server folder comes from the job's list when it holds it open, but not after a failed
// download: the list's folder may be what failed, so it is opened from the server again.
TEST_F(FolderSyncInitTest, TheServerFolderComesFromTheJobsListUnlessADownloadFailed) {
    Ref<IMAPIFolder> cached;
    ULONG type = 0;
    // Opened through the undecorated store, so this opening does not show in the counts taken
    // below.
    ASSERT_EQ(server_->OpenEntry(static_cast<ULONG>(projectsId_.size()),
                                 reinterpret_cast<LPENTRYID>(projectsId_.data()), nullptr, MAPI_MODIFY, &type,
                                 reinterpret_cast<LPUNKNOWN*>(&cached)),
              S_OK);
    CachingParts parts;
    parts.cached = cached.get();
    parts.cachedId = projectsId_;
    for (const bool downloadError : {false, true}) {
        SCOPED_TRACE(downloadError);
        auto plan = std::make_shared<testing::FaultPlan>();
        Ref<IMsgStore> server(testing::DecorateStore(server_.get(), plan));
        MsgStoreSyncJob job(nullptr, &parts, nullptr, offline_.get(), server.get());
        FolderSyncObject folder = Pair(localId_, projectsId_);
        // Set before Init, which reads it when it chooses between the job's list and the server
        // store.
        folder.downloadError = downloadError;
        testing::ScopedLogCapture capture;
        ASSERT_EQ(folder.Init(&job), 0);
        // Comparing pointers is enough: the parts hand out the very object held in cached, while
        // an opening through the store gives another.
        EXPECT_EQ(folder.remoteFolder == cached.get(), !downloadError);
        EXPECT_EQ(plan->Calls("IMsgStore::OpenEntry"), downloadError ? 1 : 0);
        EXPECT_EQ(Logged(capture, "remote folder opened from cache in read-write mode"), !downloadError);
    }
}

// The innermost counter of every path the profiler walked, with its calls.
class CountsByCounter final : public SyncProfilerReader {
public:
    // Adds up the calls of each counter over all the places where it was reached. Entries at depth
    // 0 lie under no counter and are passed over.
    void Visit(SyncProfiler*, int depth, std::uint64_t key, std::int32_t count, std::uint64_t,
               std::uint64_t) override {
        if (depth > 0) {
            // The low byte of the key is the innermost counter's id: a key ending in 0x7A counts
            // for 122, whatever the bytes above it say about the path.
            counts[static_cast<int>(key & 0xFF)] += count;
        }
    }
    // Reading with [] gives 0 for a counter that was not visited, so an untimed step shows as a
    // failed comparison.
    std::map<int, std::int32_t> counts;
};

// The folder's steps are timed under the job's step counters once the job is initialised (ids
// after the job's own and the MAPI operations'); a job not initialised times nothing.
TEST_F(FolderSyncInitTest, TheStepsAreTimedUnderTheJobsCounters) {
    struct StoreParts : SyncJobParts {
        GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override {
            const Bytes local(8, 1);
            const Bytes remote(36, 2);
            // SyncJobInit needs a store object to work with, so these parts return a real root.
            // The sizes 8 and 36 must match the two vectors above.
            return new RootFolderSyncObject(8, local.data(), 36, remote.data(), false, false);
        }
    } parts;
    MsgStoreSyncJob job(nullptr, &parts, nullptr, offline_.get(), server_.get());
    FolderSyncObject folder = Pair(localId_, projectsId_);
    ASSERT_EQ(folder.Init(&job), 0);
    // Init has run, but before SyncJobInit, so its step has left no record.
    EXPECT_EQ(job.Profiler().RecordCount(), 0);
    // Closes the local folder, so that the timed Init further down has an opening to do.
    folder.CloseFoldersIfIdle();

    ASSERT_EQ(job.SyncJobInit(), 0);
    const std::pair<MsgStoreSyncJob::StepCounter, const char*> steps[] = {
        {MsgStoreSyncJob::kStepInit, "init"},
        {MsgStoreSyncJob::kStepStartContentSync, "startContentSync"},
        {MsgStoreSyncJob::kStepUpdateSyncType, "updateSyncType"},
        {MsgStoreSyncJob::kStepCheckContent, "checkContent"},
        {MsgStoreSyncJob::kStepSetWrappedProps, "setWrappedProps"},
        {MsgStoreSyncJob::kStepUpdateLocalContent, "updateLocalContent"},
    };
    // The ids are checked as plain numbers as well, so a shift in the numbering shows here. Both
    // are below 256 and so fit the low byte that the reader takes.
    EXPECT_EQ(job.StepCounterId(MsgStoreSyncJob::kStepMsgStoreProps), 101);
    EXPECT_EQ(job.StepCounterId(MsgStoreSyncJob::kStepCheckNewRemoteMsg), 122);
    for (const auto& [step, name] : steps) {
        EXPECT_EQ(job.Profiler().CounterName(job.StepCounterId(step)), name);
    }

    ASSERT_EQ(folder.Init(&job), 0);
    // Starts at 1 because the last call, the one that returns true and ends the loop, is timed
    // too. Two calls returning false and then one returning true make 3.
    int scans = 1;
    while (!folder.StartContentSync(&job)) {
        ++scans;
    }
    (void)folder.UpdateSyncType(&job, 0x3);
    (void)folder.CheckContentCount(&job);
    const Bytes unknown(8, 9);
    ASSERT_EQ(folder.localPropsBuildMsg.Add(8, unknown.data()), S_OK);
    // The queued ID names no message of the folder, so the entry is dropped and the call returns
    // false. The step still counts once, as its timer starts before the entries are looked at.
    EXPECT_FALSE(folder.SetLocalWrappedProperties(&job));
    folder.needContentScan = true;
    EXPECT_TRUE(folder.UpdateLocalContent(&job));

    CountsByCounter reader;
    job.Profiler().Walk(&reader);
    for (const auto& [step, name] : steps) {
        // Every listed step was called once after SyncJobInit, except StartContentSync, which ran
        // as often as the loop needed.
        EXPECT_EQ(reader.counts[job.StepCounterId(step)],
                  step == MsgStoreSyncJob::kStepStartContentSync ? scans : 1)
            << name;
    }
    folder.CloseFoldersIfIdle();
}

}  // namespace
}  // namespace sorvan
