// "MsgStoreSync" of a drive that is not mounted, over a profile with in-memory stores: the budget
// file against the idle synchroniser and against a running one with scripted sync objects, the
// listing's reuse, the status without a job and with one, the sync object files, and a job stuck
// in a step.
#include "mapi/fuse/olk_fuse_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/eventually.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/testing/drive_entries.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/memory_profile.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "mapi/offline/sync/testing/seeded_parts.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::ScriptedSyncObject;
using testing::StepGate;
using testing::SteppedClock;
using testing::SyncJournal;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SyncLockTextTest, NumbersAndWhatKeepsTheBudget) {
    const struct {
        const char* text;
        bool set;
        std::int64_t budget;
    } kCases[] = {
        {"0\r\n", true, 0},
        {"12", true, 12},
        {"  \t-7xyz", true, -7},
        {"+42 runs", true, 42},
        {"abc", true, 0},  // no leading digits
        {"-", true, 0},
        {"9223372036854775807", true, kMax},
        {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        {"5223372036854775807\r\n", true, 5223372036854775807},
        {"9223372036854775808", false, 0},   // one past the range
        {"-9223372036854775809", false, 0},  // one below it
        {"12345678901234567890", false, 0},  // twenty digits
        {"", false, 0},
    };
    for (const auto& c : kCases) {
        std::int64_t budget = 99;
        EXPECT_EQ(ParseSyncLockText(c.text, std::strlen(c.text), &budget), c.set) << c.text;
        EXPECT_EQ(budget, c.set ? c.budget : 99) << c.text;
    }
    // The bytes given count, not a terminator: an embedded zero ends the digits.
    std::int64_t budget = 0;
    EXPECT_TRUE(
        ParseSyncLockText("7\0"
                          "9",
                          3, &budget));
    EXPECT_EQ(budget, 7);
}

TEST(SyncTableLineTest, PositionsCountsAndFailures) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    // A table whose position query answers what the test sets.
    class PositionTable final : public mapi::test::ForwardingTable {
    public:
        PositionTable(LPMAPITABLE inner, HRESULT result, ULONG denominator)
            : ForwardingTable(inner), result_(result), denominator_(denominator) {}
        HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override {
            *row = 3;
            *numerator = 3;
            *denominator = denominator_;
            return result_;
        }

    private:
        HRESULT result_;
        ULONG denominator_;
    };
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    const struct {
        HRESULT result;
        ULONG denominator;
        const char* line;
    } kCases[] = {
        {S_OK, 0, "SyncTable             : 3 of 0 (1)\r\n"},
        {S_OK, 4, "SyncTable             : 3 of 0 (0.75)\r\n"},
        {MAPI_E_CALL_FAILED, 4, "SyncTable             : 80004005 (MAPI_E_CALL_FAILED)\r\n"},
    };
    for (const auto& c : kCases) {
        LPMAPITABLE contents = nullptr;
        ASSERT_EQ(store->Root()->GetContentsTable(0, &contents), S_OK);
        auto* table = new PositionTable(contents, c.result, c.denominator);
        StringStream text;
        WriteSyncTableLine(text, "SyncTable", table);
        table->Release();
        EXPECT_EQ(text.Text(), c.line);
    }
    StringStream none;
    WriteSyncTableLine(none, "SearchTable", nullptr);
    EXPECT_EQ(none.Text(), "SearchTable           : null\r\n");
    store->Release();
    InstallMapiAllocators(nullptr, nullptr, nullptr);
}

// Counts the status requests of the idle synchroniser.
class CountingSync final : public IdleMsgStoreSync {
public:
    bool GetSyncStatus(MsgStoreSyncStatusReader& reader) override {
        ++requests;
        return MsgStoreSync::GetSyncStatus(reader);
    }
    using IdleMsgStoreSync::GetSyncStatus;
    int requests = 0;
};

class OlkFuseSyncTest : public ::testing::Test {
protected:
    OlkFuseSyncTest() : profile_(directory_.Path() + "/offline.pst") {}

    void SetUp() override {
        win32::SetRegistryFile(directory_.Path() + "/registry.reg");
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        wrapper_ = mapi::test::MemoryStore::Create();
        profile_.context.AttachStore(ProfileContext::kStoreSideWrapper, wrapper_);
        engine_ = std::make_unique<OlkFuseEngine>(profile_.context);
        ASSERT_TRUE(engine_->CreateRoot());
        engine_->LockTree();
        (void)List(engine_->Root());
    }
    void TearDown() override {
        engine_->UnlockTree();
        engine_.reset();
        if (sync_ != nullptr) {
            sync_->StopSync();
        }
        profile_.context.SetSynchroniser(nullptr);
        sync_.reset();
        profile_.context.AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
        wrapper_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
        win32::SetRegistryFile("");
    }

    // The profile's synchroniser, started unless `start` is false.
    StoreSynchroniser& StartSynchroniser(bool start = true) {
        sync_ = std::make_shared<StoreSynchroniser>(profile_.context, parts_);
        profile_.context.SetSynchroniser(sync_);
        if (start) {
            sync_->StartSync();
        }
        return *sync_;
    }
    // The job parked and idle: a status request is answered at once.
    bool WaitParked() {
        return Eventually([&] {
            MsgStoreSyncJob* job = sync_->CurrentJob();
            return job != nullptr && job->DueTime() == kCronParked && job->Job::State() == kJobIdle;
        });
    }
    // Moves the clock past the listing's reuse (and the cron's view of it).
    void Step(std::int64_t seconds) {
        SteppedClock::AdvanceSeconds(seconds);
        if (sync_ != nullptr) {
            sync_->SyncCron().WakeScheduler();
        }
    }

    static std::vector<std::string> List(Rido::Entry* directory) { return testing::ListEntries(directory); }
    Rido::Entry* At(const std::string& path) { return testing::EntryAt(*engine_, path); }
    static std::string Read(Rido::Entry* entry) { return testing::ReadEntry(entry); }
    Rido::FileEntry* Lock() {
        (void)List(At("MsgStoreSync"));
        return sorvan::CastTo<Rido::FileEntry>(At("MsgStoreSync\\syncLock.txt"));
    }
    static void Write(Rido::FileEntry* file, const std::string& text, std::int64_t offset = 0) {
        ASSERT_EQ(file->Write(text.data(), offset, static_cast<std::int32_t>(text.size())),
                  static_cast<std::int32_t>(text.size()));
    }
    static std::string Line(const std::string& label, const std::string& value) {
        std::string line = label;
        line.resize(22, ' ');
        return line + ": " + value + "\r\n";
    }

    SteppedClock clock_;
    win32::test::TemporaryDirectory directory_;
    testing::MemoryProfile profile_;
    mapi::test::MemoryStore* wrapper_ = nullptr;
    SyncJournal journal_;
    testing::SeededParts parts_{2, &journal_};
    std::shared_ptr<StoreSynchroniser> sync_;
    std::unique_ptr<OlkFuseEngine> engine_;
};

TEST_F(OlkFuseSyncTest, NoJobShowsTheSynchroniserAloneAndTwoListingsAskOnce) {
    auto counting = std::make_shared<CountingSync>();
    profile_.context.SetSynchroniser(counting);
    const std::vector<std::string> root = List(engine_->Root());
    EXPECT_NE(std::find(root.begin(), root.end(), "MsgStoreSync"), root.end());

    EXPECT_EQ(List(At("MsgStoreSync")), (std::vector<std::string>{"status.txt", "syncLock.txt"}));
    Step(2);
    (void)List(At("MsgStoreSync"));
    EXPECT_EQ(counting->requests, 1);
    const std::string status = Read(At("MsgStoreSync\\status.txt"));
    EXPECT_EQ(status.rfind(Line("ProfileName", profile_.context.ProfileName()), 0), 0u) << status;
    EXPECT_NE(status.find(Line("SyncRunning", "no")), std::string::npos) << status;
    // The last line says there is no job.
    const std::string last = Line("MsgStoreSyncJob", "unavailable");
    ASSERT_GE(status.size(), last.size());
    EXPECT_EQ(status.substr(status.size() - last.size()), last);

    Step(1);  // three seconds after the first listing: asked again
    (void)List(At("MsgStoreSync"));
    EXPECT_EQ(counting->requests, 2);
}

// The budget file over the idle synchroniser's budget: what each way of writing leaves.
TEST_F(OlkFuseSyncTest, TheBudgetFileShowsAndSetsTheBudget) {
    MsgStoreSync& sync = *profile_.context.Synchroniser();
    Rido::FileEntry* lock = Lock();
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->CanWrite());
    const struct {
        const char* what;
        std::int64_t before;
        bool truncate;
        const char* written;
        std::int64_t after;
    } kCases[] = {
        {"a number", kMax, true, "17\n", 17},
        {"zero", 17, true, "0", 0},
        {"negative", 0, true, "-3", -3},
        {"no digits", 5, true, "pause\n", 0},
        {"truncated to nothing", 8, true, "", 8},
        {"twenty digits", 8, true, "12345678901234567890\n", 8},
        {"past the range", 8, true, "9223372036854775808", 8},
        {"a digit over the shown budget", kMax, false, "5", 5223372036854775807},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        sync.SetBudget(c.before);
        EXPECT_EQ(Read(lock), std::to_string(c.before) + "\r\n");
        if (c.truncate) {
            ASSERT_EQ(lock->SetSize(0), 0);
        }
        Write(lock, c.written);
        // Read again before the writer closes: the text written, not the budget.
        const std::string shown = Read(lock);
        EXPECT_EQ(shown.substr(0, std::strlen(c.written)), c.written);
        EXPECT_EQ(sync.Budget(), c.before);
        lock->OnClosed();
        EXPECT_EQ(sync.Budget(), c.after);
    }
    // Closing without a write changes nothing.
    sync.SetBudget(9);
    EXPECT_EQ(Read(lock), "9\r\n");
    lock->OnClosed();
    EXPECT_EQ(sync.Budget(), 9);
}

TEST_F(OlkFuseSyncTest, ARunningJobShowsItsQueuesPoolAndObjects) {
    StoreSynchroniser& sync = StartSynchroniser();
    ASSERT_TRUE(WaitParked());
    Step(3);
    const std::vector<std::string> names = List(At("MsgStoreSync"));
    EXPECT_EQ(names,
              (std::vector<std::string>{"signalQueue", "status.txt", "syncContentQueue", "syncHierarchyQueue",
                                        "syncLock.txt", "syncPool", "syncPropertiesQueue"}));
    const std::string status = Read(At("MsgStoreSync\\status.txt"));
    EXPECT_NE(status.find(Line("SyncRunning", "yes")), std::string::npos) << status;
    EXPECT_NE(status.find(Line("SyncState", "SYNC_ENGINE")), std::string::npos) << status;
    EXPECT_NE(status.find(Line("SyncPool", "3 objects")), std::string::npos) << status;
    EXPECT_NE(status.find("ProfilingData"), std::string::npos) << status;
    EXPECT_NE(status.find("Total synchronization time"), std::string::npos) << status;
    // The store object and the two folders, by position; named after the describer's answer.
    const std::vector<std::string> pool = List(At("MsgStoreSync\\syncPool"));
    ASSERT_EQ(pool.size(), 3u);
    const auto id = ScriptedSyncObject::Id(1);
    char described[768];
    std::string expected = std::string("00000_GenericSyncObject_") +
                           OlkFuseDescribeEntryId(static_cast<ULONG>(id.size()), id.data(), &profile_.context,
                                                  described, sizeof described);
    Rido::MakeEntryName(expected);
    EXPECT_EQ(pool[0], expected);
    const std::string object = Read(At("MsgStoreSync\\syncPool\\" + pool[0]));
    EXPECT_EQ(object.rfind("Sorvan Outlook Connector Sync Object #0 (", 0), 0u) << object;
    EXPECT_NE(object.find(Line("LocalContentScanned", "no")), std::string::npos) << object;

    // The budget file shows the budget less the runs made.
    const std::int64_t budget = sync.Budget();
    EXPECT_LT(budget, kMax);
    EXPECT_EQ(Read(Lock()), std::to_string(budget) + "\r\n");
}

// Each run spends one of the budget; the job runs again at once while its store object has work
// and a second later (on the stepped clock) after a run the budget held.
TEST_F(OlkFuseSyncTest, ZeroHoldsTheRunsAndANumberLetsThatManyIn) {
    parts_.storeHierarchy = std::deque<int>(10, kSyncInProgress);
    StoreSynchroniser& sync = StartSynchroniser(false);
    Rido::FileEntry* lock = Lock();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(lock->SetSize(0), 0);
    Write(lock, "0\n");
    lock->OnClosed();
    EXPECT_EQ(sync.Budget(), 0);
    sync.StartSync();
    // Every run spends one and does nothing: the budget keeps falling.
    ASSERT_TRUE(Eventually([&] { return sync.Budget() == -1; }));
    Step(1);
    ASSERT_TRUE(Eventually([&] { return sync.Budget() == -2; }));
    EXPECT_EQ(Read(Lock()), "-2\r\n");
    lock->OnClosed();
    EXPECT_EQ(journal_.CountOf("store:hierarchy"), 0);

    ASSERT_EQ(lock->SetSize(0), 0);
    Write(lock, "2");
    lock->OnClosed();
    Step(1);
    // Two runs work, the third is held again.
    ASSERT_TRUE(Eventually([&] { return sync.Budget() == -1; }));
    EXPECT_EQ(journal_.CountOf("store:hierarchy"), 2);
}

// A run that does not end: the listing gives up on the job within its bound and shows the
// synchroniser without it; the drive answers; the stop returns once the step ends.
TEST_F(OlkFuseSyncTest, AStuckJobDoesNotHoldTheListing) {
    StepGate gate;
    parts_.storeGate = &gate;
    StoreSynchroniser& sync = StartSynchroniser();
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(List(At("MsgStoreSync")), (std::vector<std::string>{"status.txt", "syncLock.txt"}));
    const std::string status = Read(At("MsgStoreSync\\status.txt"));
    EXPECT_NE(status.find(Line("SyncRunning", "yes")), std::string::npos) << status;
    EXPECT_NE(status.find(Line("MsgStoreSyncJob", "unavailable")), std::string::npos) << status;
    EXPECT_EQ(Read(Lock()), std::to_string(sync.Budget()) + "\r\n");
    std::thread stopper([&] { sync.StopSync(); });
    gate.Open();
    stopper.join();
    EXPECT_FALSE(sync.IsRunning());
}

// Folder objects in a pool of their own: the file of the one at position 3 and the names of
// objects without identifiers.
TEST_F(OlkFuseSyncTest, FolderObjectFiles) {
    GenericSyncObjectPool pool;  // owns the objects
    for (std::uint32_t n = 0; n < 4; ++n) {
        const auto local = ScriptedSyncObject::Id(20 + n);
        const auto remote = ScriptedSyncObject::Id(2020 + n);
        auto* folder = new FolderSyncObject(static_cast<ULONG>(local.size()), local.data(),
                                            static_cast<ULONG>(remote.size()), remote.data(), false, false);
        ASSERT_EQ(pool.Add(folder, false), 0);
    }
    auto* directory = new OlkFuseSyncPool(engine_->Root(), &profile_.context, pool);
    const std::vector<std::string> names = List(directory);
    ASSERT_EQ(names.size(), 4u);
    const auto local = ScriptedSyncObject::Id(23);
    char described[768];
    // The describer names a folder of the local store by its folder directory name.
    std::string expected = std::string("00003_FolderSyncObject_") +
                           OlkFuseDescribeEntryId(static_cast<ULONG>(local.size()), local.data(),
                                                  &profile_.context, described, sizeof described);
    Rido::MakeEntryName(expected);
    EXPECT_EQ(names[3], expected);
    const std::string text = Read(directory->FindChild(names[3].c_str()));
    EXPECT_NE(text.find(Line("IsConfigured", "yes")), std::string::npos) << text;
    EXPECT_NE(text.find(Line("ContentSyncType", "4294967295 (SYNC_DISABLED)")), std::string::npos) << text;
    EXPECT_NE(text.find(Line("ContentSyncStarted", "no")), std::string::npos) << text;
    EXPECT_NE(text.find(Line("SearchKey", "not set")), std::string::npos) << text;
    EXPECT_NE(text.find(Line("LocalContentsTable", "null")), std::string::npos) << text;
    EXPECT_NE(text.find(Line("SyncKey", "00000000_00000000")), std::string::npos) << text;
    OlkFuseDestroyDetached(directory);

    // Neither identifier: the kind alone (such an object sits in no queue: made directly).
    ScriptedSyncObject none("none", {}, {});
    auto* noneFile = new OlkFuseSyncObject(engine_->Root(), &profile_.context, &none, 3);
    EXPECT_EQ(noneFile->Name(), "00003_GenericSyncObject");
    const std::string noneText = Read(noneFile);
    EXPECT_NE(noneText.find(Line("LocalEntryID", "unavailable")), std::string::npos) << noneText;
    EXPECT_NE(noneText.find(Line("RemoteEntryID", "unavailable")), std::string::npos) << noneText;
    OlkFuseDestroyDetached(noneFile);
    char name[Rido::kNameBufferSize];
    SyncQueue emptyQueue;
    auto* unknown = new OlkFuseSyncQueue(engine_->Root(), &profile_.context, 9, emptyQueue);
    EXPECT_STREQ(unknown->GetName(name), "unknownQueue[9]");
    OlkFuseDestroyDetached(unknown);

    // The remote identifier alone names the object.
    const auto remoteOnly = ScriptedSyncObject::Id(3003);
    ScriptedSyncObject remote("remote", {}, remoteOnly);
    auto* remoteFile = new OlkFuseSyncObject(engine_->Root(), &profile_.context, &remote, 0);
    std::string remoteName = std::string("00000_GenericSyncObject_") +
                             OlkFuseDescribeEntryId(static_cast<ULONG>(remoteOnly.size()), remoteOnly.data(),
                                                    &profile_.context, described, sizeof described);
    Rido::MakeEntryName(remoteName);
    EXPECT_EQ(remoteFile->Name(), remoteName);
    OlkFuseDestroyDetached(remoteFile);
}

}  // namespace
}  // namespace sorvan
