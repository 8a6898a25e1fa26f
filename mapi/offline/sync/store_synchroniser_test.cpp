// The store synchroniser and its job on a profile context with in-memory stores, scripted sync
// objects and a stepped clock: the job's states through a first round and a retry, the context's
// counts, the run budget, wrapper calls postponing runs, start and stop (also during a run), the
// clock stepped during a run, threads calling in while it runs, the progress display and window
// over a first pass, and two synchronisers on one offline store.
#include "mapi/offline/sync/store_synchroniser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/offline/sync/sync_progress_dialog.h"
#include "mapi/offline/sync/sync_progress_display.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/offline/sync/testing/memory_profile.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::ScopedLogCapture;
using testing::ScriptedSyncObject;
using testing::StepGate;
using testing::SteppedClock;
using testing::SyncJournal;

constexpr std::uint32_t kInterval = 600;

// A folder's object that also takes the folder requests, noting each; `requestAnswer` is what the
// preparations answer.
class ScriptedFolder final : public ScriptedSyncObject, public SyncFolderRequests {
public:
    using ScriptedSyncObject::ScriptedSyncObject;
    HRESULT CompactLocalFolder(SyncEngine*) override {
        Note("compact");
        return compactResult;
    }
    bool PrepareSearchFolderSync(SyncEngine*) override {
        Note("prepareSearch");
        return requestAnswer;
    }
    bool PrepareDownloadRetry(SyncEngine*) override {
        Note("prepareRetry");
        return requestAnswer;
    }
    HRESULT compactResult = S_OK;
    bool requestAnswer = true;
};

// The store's sync object and, at the job's init, the folder objects the test asked for.
class ScriptedParts final : public SyncJobParts {
public:
    explicit ScriptedParts(SyncJournal& journal) : journal_(journal) {}

    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) override {
        if (failInit) {
            return nullptr;
        }
        auto* store = new ScriptedSyncObject("store", ScriptedSyncObject::Id(1), ScriptedSyncObject::Id(1001),
                                             &journal_);
        store->hierarchy = storeHierarchy;
        store->gate = storeGate;
        // The store's first hierarchy step seeds the folders, as the store's object does.
        store->onStep = [this, &job, seeded = false](const char* kind) mutable {
            if (seeded || std::string(kind) != "hierarchy") {
                return;
            }
            seeded = true;
            for (std::uint32_t n = 0; n < folders; ++n) {
                const std::string name = "f" + std::to_string(n);
                const auto local = ScriptedSyncObject::Id(10 + n);
                const auto remote = ScriptedSyncObject::Id(1010 + n);
                ScriptedSyncObject* folder = foldersTakeRequests
                                                 ? new ScriptedFolder(name, local, remote, &journal_)
                                                 : new ScriptedSyncObject(name, local, remote, &journal_);
                if (configureFolder) {
                    configureFolder(n, *folder);
                }
                job.SyncJobAddNewObject(folder);
            }
            if (newLocalFolderAtFirstStep) {
                const auto id = ScriptedSyncObject::Id(77);
                (void)job.newLocalFolders.Add(static_cast<ULONG>(id.size()), id.data());
            }
        };
        lastStore = store;
        return store;
    }
    void CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG, const BYTE*) override {
        journal_.Add("job:newLocal");
    }
    std::uint32_t RemoteFolderCount(MsgStoreSyncJob&) override { return remoteFolders; }

    bool failInit = false;
    std::uint32_t remoteFolders = 0;  // the server folder list's count
    bool newLocalFolderAtFirstStep = false;
    bool foldersTakeRequests = false;
    std::uint32_t folders = 1;
    std::deque<int> storeHierarchy;
    StepGate* storeGate = nullptr;
    // Called on the job's thread for each folder object before the job takes it.
    std::function<void(std::uint32_t n, ScriptedSyncObject& folder)> configureFolder;
    ScriptedSyncObject* lastStore = nullptr;

private:
    SyncJournal& journal_;
};

// A profile context with the three stores a start needs, on an offline store path of a
// temporary folder.
struct Profile : testing::MemoryProfile {
    explicit Profile(const std::string& storePath) : MemoryProfile(storePath, kInterval) {}
};

int CountLines(const ScopedLogCapture& capture, const std::string& part) {
    int n = 0;
    for (const auto& line : capture.Lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

class StoreSynchroniserTest : public ::testing::Test {
protected:
    StoreSynchroniserTest() : storePath_(directory_.Path() + "/offline.pst"), profile_(storePath_) {}

    void SetUp() override {
        win32::SetRegistryFile(directory_.Path() + "/registry.reg");
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    }
    void TearDown() override {
        InstallMapiAllocators(nullptr, nullptr, nullptr);
        win32::SetRegistryFile("");
        if (HasFailure()) {
            for (const auto& line : capture_.Lines()) {
                std::printf("  log: %s\n", line.text.c_str());
            }
        }
    }

    // Moves the clock and has the scheduler look at it.
    static void Step(StoreSynchroniser& sync, std::int64_t seconds) {
        SteppedClock::AdvanceSeconds(seconds);
        sync.SyncCron().WakeScheduler();
    }
    // The job parked and idle in the cron: a signal due now is handled at once (a busy job would
    // have it retried ten simulated seconds later).
    static bool WaitParked(StoreSynchroniser& sync) {
        return Eventually([&] {
            MsgStoreSyncJob* job = sync.CurrentJob();
            return job != nullptr && job->DueTime() == kCronParked && job->Job::State() == kJobIdle;
        });
    }
    bool WaitForLines(const std::string& part, int count) {
        return Eventually([&] { return CountLines(capture_, part) >= count; }, std::chrono::seconds(20));
    }
    // The "SyncJobExecute: ..." lines, shortened.
    std::vector<std::string> JobLines() {
        std::vector<std::string> lines;
        for (const auto& line : capture_.Lines()) {
            if (line.text.rfind("SyncJobExecute: ", 0) == 0) {
                lines.push_back(line.text.substr(16));
            }
        }
        return lines;
    }

    SteppedClock clock_;
    win32::test::TemporaryDirectory directory_;
    std::string storePath_;
    Profile profile_;
    SyncJournal journal_;
    ScriptedParts parts_{journal_};
    ScopedLogCapture capture_;
};

TEST_F(StoreSynchroniserTest, FirstRoundWalksTheStatesAndARetryStartsTheNext) {
    StoreSynchroniser sync(profile_.context, parts_);
    EXPECT_EQ(sync.StartStamp(), -1);
    sync.StartSync();
    ASSERT_TRUE(sync.IsRunning());
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    const std::vector<std::string> expected = {
        "PST lock acquired",
        "switch to SYNC_NEW_FOLDERS_INITIAL state",                       // 0 -> 1
        "hierarchy sync completed; switch to SYNC_ENGINE_INITIAL state",  // 1 -> 0
        "switch to SYNC_NEW_FOLDERS_INITIAL state",                       // 0 -> 1
        "full sync completed; switch to SYNC_ENGINE state",               // 1 -> 2
        "switch to SYNC_NEW_FOLDERS state",                               // 2 -> 3
        "switch to SYNC_ENGINE state",                                    // 3 -> 2
        "hierarchy sync completed and tree validity changed",
        "switch to SYNC_NEW_FOLDERS state",
        "switch to SYNC_ENGINE state",
        "full sync completed",
        "sync round completed",
    };
    EXPECT_EQ(JobLines(), expected);
    MsgStoreSyncJob* job = sync.CurrentJob();
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(WaitParked(sync));
    EXPECT_EQ(job->State(), kSyncEngine);
    EXPECT_EQ(profile_.context.FullSyncCount(), 2u);
    EXPECT_EQ(profile_.context.HierarchySyncCount(), 2u);
    // Two hierarchy passes, a properties and a content pass after each, the round's end.
    for (const char* name : {"store", "f0"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(journal_.CountOf(std::string(name) + ":hierarchy"), 2);
        EXPECT_EQ(journal_.CountOf(std::string(name) + ":props"), 2);
        EXPECT_EQ(journal_.CountOf(std::string(name) + ":content"), 2);
        EXPECT_EQ(journal_.CountOf(std::string(name) + ":round"), 1);
    }
    EXPECT_EQ(sync.SessionKey() >> 16, (static_cast<std::uint32_t>(SteppedClock::Seconds()) >> 8) & 0xFFFF);
    EXPECT_EQ(sync.StartStamp(), static_cast<std::int64_t>(sync.SessionKey()));

    MsgStoreSyncStatus status;
    ASSERT_TRUE(sync.GetSyncStatus(&status));
    EXPECT_EQ(status.folderTotal, 2u);
    EXPECT_EQ(status.contentQueue, 0u);

    // One interval later the retry signal starts the next pass, and the round ends again.
    ASSERT_TRUE(WaitParked(sync));
    Step(sync, kInterval);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    EXPECT_EQ(journal_.CountOf("store:retry"), 1);
    EXPECT_EQ(journal_.CountOf("store:round"), 2);
    EXPECT_EQ(profile_.context.HierarchySyncCount(), 3u);
    sync.StopSync();
    EXPECT_EQ(journal_.CountOf("store:deleted"), 1);
    EXPECT_EQ(journal_.CountOf("f0:deleted"), 1);
}

TEST_F(StoreSynchroniserTest, ANewLocalFolderWaitsForTheHierarchyQueue) {
    parts_.storeHierarchy = {kSyncInProgress, kSyncInProgress};
    parts_.newLocalFolderAtFirstStep = true;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    const std::vector<std::string> entries = journal_.Entries();
    const std::vector<std::string> first(entries.begin(), entries.begin() + 5);
    EXPECT_EQ(first, std::vector<std::string>({"store:hierarchy", "store:hierarchy", "store:hierarchy",
                                               "f0:hierarchy", "job:newLocal"}));
    EXPECT_EQ(CountLines(capture_, "; switch to SYNC_ENGINE_INITIAL state"), 2);  // the folder, the pass
    EXPECT_EQ(CountLines(capture_, "SyncJobExecute: new local folder FLEID="), 1);
    sync.StopSync();
}

// A round that ends while a server change is still on its way tells no object; the next one does.
// A folder that held the remote-delete lock leaves the job: the next run lets the held-back
// folders look again, once. A folder that holds back its deletions again (another folder still
// may hold a copy) is not let go at every later run, so the round ends.
TEST_F(StoreSynchroniserTest, ALockHolderLeavingLetsTheHeldBackFoldersLookAgainOnce) {
    parts_.folders = 3;
    parts_.configureFolder = [](std::uint32_t n, ScriptedSyncObject& folder) {
        if (n == 0) {
            folder.holdsRemoteDeleteLock = true;
            folder.content = {kSyncDestroy};
        } else if (n == 1) {
            folder.remoteDeletesHeld = true;
            folder.onStep = [&folder](const char* kind) {
                if (std::string(kind) == "content") {
                    folder.remoteDeletesHeld = true;
                }
            };
        }
    };
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    sync.StopSync();
    EXPECT_EQ(journal_.CountOf("f0:deleted"), 1);
    EXPECT_EQ(journal_.CountOf("f1:released"), 1);
    EXPECT_EQ(journal_.CountOf("f2:released"), 0);
    EXPECT_EQ(CountLines(capture_, "SyncJobExecute: enable remote deletes [FLEID="), 1);
}

TEST_F(StoreSynchroniserTest, ARoundWithLiveRemoteSignalsTellsNoObject) {
    StoreSynchroniser sync(profile_.context, parts_);
    const auto id = ScriptedSyncObject::Id(5);
    auto pending = std::make_unique<ObjectChangedSignal>(sync, true, 1, static_cast<ULONG>(id.size()),
                                                         id.data(), 0, nullptr);
    EXPECT_EQ(sync.LiveRemoteSignals(), 1);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed with pending signals", 1));
    EXPECT_EQ(CountLines(capture_, "SyncJobExecute: sync round completed"), 1);
    EXPECT_EQ(journal_.CountOf("store:round"), 0);
    pending.reset();
    EXPECT_EQ(sync.LiveRemoteSignals(), 0);
    ASSERT_TRUE(WaitParked(sync));
    Step(sync, kInterval);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    EXPECT_EQ(journal_.CountOf("store:round"), 1);
    sync.StopSync();
}

TEST_F(StoreSynchroniserTest, BudgetFromTheRegistry) {
    const std::string key = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
    const auto text = [](const std::string& value) {
        std::vector<BYTE> bytes(value.begin(), value.end());
        bytes.push_back(0);
        return bytes;
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* value;  // null: no value
        std::int64_t budget;
    };
    const Case cases[] = {
        {nullptr, kMax},
        {"0", 0},
        {"3", 3},
        {"  -5x", -5},
        {"+12", 12},
        {"abc", 0},
        {"", kMax},
        {"123456789012345", 123456789012345},  // 15 characters
        {"1234567890123456", kMax},            // 16: too long, ignored
        {"99999999999999", 99999999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        if (c.value != nullptr) {
            ASSERT_EQ(
                win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, key, "FuseSyncLock", REG_SZ, text(c.value)),
                ERROR_SUCCESS);
        }
        EXPECT_EQ(StoreSynchroniser::ReadBudget(), c.budget);
    }
    // The 32-bit view when the native one has no key.
    win32::SetRegistryFile(directory_.Path() + "/registry32.reg");
    ASSERT_EQ(
        win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Sorvan Raruderiz\\Tarnid",
                                      "FuseSyncLock", REG_SZ, text("7")),
        ERROR_SUCCESS);
    EXPECT_EQ(StoreSynchroniser::ReadBudget(), 7);
    // A binary value of sixteen bytes without a terminator is read within its buffer.
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, key, "FuseSyncLock", REG_BINARY,
                                            std::vector<BYTE>(16, '9')),
              ERROR_SUCCESS);
    EXPECT_EQ(StoreSynchroniser::ReadBudget(), 9999999999999999);
}

TEST_F(StoreSynchroniserTest, BudgetsOfZeroAndThreeRuns) {
    struct Case {
        const char* value;
        int steps;
    };
    for (const Case& c : {Case{"0", 0}, Case{"3", 3}}) {
        SCOPED_TRACE(c.value);
        journal_.Clear();
        parts_.storeHierarchy = std::deque<int>(10, kSyncInProgress);
        const std::string text = c.value;
        std::vector<BYTE> bytes(text.begin(), text.end());
        bytes.push_back(0);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid",
                                                "FuseSyncLock", REG_SZ, bytes),
                  ERROR_SUCCESS);
        StoreSynchroniser sync(profile_.context, parts_);  // reads the budget
        sync.StartSync();
        // The run after the budget: disabled, again a second later, and again.
        ASSERT_TRUE(Eventually([&] { return sync.Budget() == -1; }));
        Step(sync, 1);
        ASSERT_TRUE(Eventually([&] { return sync.Budget() == -2; }));
        Step(sync, 1);
        ASSERT_TRUE(Eventually([&] { return sync.Budget() == -3; }));
        EXPECT_EQ(journal_.CountOf("store:hierarchy"), c.steps);
        sync.StopSync();
    }
}

TEST_F(StoreSynchroniserTest, AWrapperCallPostponesTheRunAndItsEndWakesIt) {
    StoreSynchroniser sync(profile_.context, parts_);
    const ProfileServices saved = GetProfileServices();
    ProfileServices services = saved;
    services.wakeupSync = [&](ProfileContext&) { sync.WakeupSyncJob(); };
    SetProfileServices(services);
    profile_.context.BeginWrapperCall();
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: folder sync disabled", 1));
    Step(sync, 1);  // still in the call: postponed again
    ASSERT_TRUE(WaitForLines("SyncJobExecute: folder sync disabled", 2));
    EXPECT_EQ(journal_.Entries(), std::vector<std::string>{});
    // The clock stands still: only the call's end brings the next run.
    profile_.context.EndWrapperCall();
    EXPECT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    EXPECT_EQ(CountLines(capture_, "WakeupSyncJob"), 1);
    sync.StopSync();
    SetProfileServices(saved);
}

TEST_F(StoreSynchroniserTest, StartTwiceStopTwiceAndAFailedInit) {
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StopSync();
    EXPECT_EQ(CountLines(capture_, "synchronizer not started"), 1);
    sync.StartSync();
    sync.StartSync();
    EXPECT_EQ(CountLines(capture_, "synchronizer started with id"), 1);
    EXPECT_EQ(CountLines(capture_, "immediate scheduled"), 1);
    sync.StopSync();
    sync.StopSync();
    EXPECT_EQ(CountLines(capture_, "synchronizer stopped"), 1);
    EXPECT_EQ(CountLines(capture_, "synchronizer not started"), 2);
    EXPECT_FALSE(sync.IsRunning());
    EXPECT_EQ(sync.JobId(), -1);

    // Entry points while stopped: ignored, nothing is signalled.
    const auto id = ScriptedSyncObject::Id(5);
    sync.OfflineObjChanged(OfflineChange::kModified, static_cast<ULONG>(id.size()), id.data());
    sync.WakeupSyncJob();
    MsgStoreSyncStatus status;
    status.contentQueue = 9;
    EXPECT_FALSE(sync.GetSyncStatus(&status));
    EXPECT_EQ(status.contentQueue, 0u);
    EXPECT_EQ(sync.LiveRemoteSignals(), 0);

    parts_.failInit = true;
    sync.StartSync();
    EXPECT_FALSE(sync.IsRunning());
    EXPECT_EQ(CountLines(capture_, "unable to initialize syncJob"), 1);

    // A new offline store: the first run 30 s later.
    parts_.failInit = false;
    profile_.context.SetFlag(ProfileContext::kPstIsNew, true);
    sync.StartSync();
    EXPECT_EQ(CountLines(capture_, "delayed scheduled"), 1);
    Step(sync, StoreSynchroniser::kNewStoreDelaySeconds);
    EXPECT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    sync.StopSync();
    // The user's "synchronise now" does not wait for the delay: the clock stands still.
    sync.StartSync();
    EXPECT_EQ(CountLines(capture_, "delayed scheduled"), 2);
    sync.WakeupSyncJob();
    EXPECT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    sync.StopSync();
    profile_.context.SetFlag(ProfileContext::kPstIsNew, false);

    // Without one of the stores nothing starts.
    profile_.context.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    sync.StartSync();
    EXPECT_FALSE(sync.IsRunning());
    EXPECT_EQ(CountLines(capture_, "no remote spooler msg store"), 1);
}

// The connection checker pauses the workers: nothing runs until it resumes them.
TEST_F(StoreSynchroniserTest, PausedWorkersRunNothingUntilResumed) {
    StoreSynchroniser sync(profile_.context, parts_);
    sync.SetWorkerCount(0);
    sync.StartSync();
    ASSERT_TRUE(sync.IsRunning());
    Step(sync, 1);
    sync.WakeupSyncJob();
    Step(sync, 1);
    EXPECT_EQ(journal_.Entries(), std::vector<std::string>{});  // the job lives and does nothing
    EXPECT_EQ(sync.RunningJobs(), 0);
    sync.SetWorkerCount(64);
    EXPECT_EQ(sync.WorkerCount(), 64);
    Step(sync, 1);
    EXPECT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    sync.StopSync();
}

TEST_F(StoreSynchroniserTest, StopDuringARun) {
    StepGate gate;
    parts_.storeGate = &gate;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(sync.RunningJobs(), 1);
    std::thread stopper([&] { sync.StopSync(); });
    ASSERT_TRUE(WaitForLines("stop synchronizer", 1));
    gate.Open();
    stopper.join();
    EXPECT_FALSE(sync.IsRunning());
    EXPECT_EQ(sync.RunningJobs(), 0);
    EXPECT_EQ(journal_.CountOf("store:deleted"), 1);
    EXPECT_EQ(journal_.CountOf("f0:deleted"), 1);
    // The lock went with the job: another start takes it again.
    parts_.storeGate = nullptr;
    const int rounds = CountLines(capture_, "SyncJobExecute: sync round completed");
    sync.StartSync();
    EXPECT_TRUE(WaitForLines("SyncJobExecute: sync round completed", rounds + 1));
    EXPECT_EQ(CountLines(capture_, "PST lock acquired"), 2);
}

// The clock goes back an hour during a run and forward a day afterwards: the round ends, the
// retry comes once, no run is lost or doubled.
TEST_F(StoreSynchroniserTest, ClockSteppedDuringARun) {
    StepGate gate;
    parts_.storeGate = &gate;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(gate.WaitEntered());
    SteppedClock::AdvanceSeconds(-3600);
    gate.Open();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    EXPECT_EQ(journal_.CountOf("store:round"), 1);
    ASSERT_TRUE(WaitParked(sync));
    Step(sync, 24 * 3600);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    EXPECT_EQ(journal_.CountOf("store:retry"), 1);
    EXPECT_EQ(journal_.CountOf("store:hierarchy"), 3);
    // The next retry is one interval after that pass, on the new time.
    ASSERT_TRUE(WaitParked(sync));
    Step(sync, kInterval);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 3));
    EXPECT_EQ(journal_.CountOf("store:retry"), 2);
    EXPECT_EQ(journal_.CountOf("store:hierarchy"), 4);
    sync.StopSync();
}

// Eight threads call in while the job runs and one of them stops and starts it.
TEST_F(StoreSynchroniserTest, EightThreadsCallIn) {
    parts_.folders = 4;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    profile_.context.SetSubmitQueueFlag(false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto id = ScriptedSyncObject::Id(static_cast<std::uint32_t>(100 + t));
            for (int i = 0; i < 200 && !stop.load(); ++i) {
                switch ((t + i) % 7) {
                    case 0:
                        sync.OfflineObjChanged(OfflineChange::kModified, static_cast<ULONG>(id.size()),
                                               id.data());
                        break;
                    case 1:
                        sync.RemoteObjChanged(OfflineChange::kCreated, static_cast<ULONG>(id.size()),
                                              id.data(), static_cast<ULONG>(id.size()), id.data());
                        break;
                    case 2:
                        sync.WakeupSyncJob();
                        break;
                    case 3: {
                        MsgStoreSyncStatus status;
                        (void)sync.GetSyncStatus(&status);
                        break;
                    }
                    case 4:
                        sync.SetWorkerCount(i % 2 == 0 ? 0 : 64);
                        (void)sync.RunningJobs();
                        break;
                    case 5:
                        (void)sync.StartStamp();
                        (void)sync.IsRunning();
                        sync.CheckRemoteHierarchy(static_cast<ULONG>(id.size()), id.data(), true);
                        sync.SorvanObjectSubmitted();
                        break;
                    default:
                        if (t == 0 && i % 50 == 0) {
                            sync.StopSync();
                            sync.StartSync();
                        }
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    sync.SetWorkerCount(64);
    EXPECT_TRUE(sync.IsRunning());
    sync.StopSync();
    EXPECT_EQ(sync.LiveRemoteSignals(), 0);  // every signal was deleted
    EXPECT_EQ(sync.RunningJobs(), 0);
    EXPECT_TRUE(profile_.context.SubmitQueueFlag()) << "a submission on the server raises the flag";
}

// Two synchronisers (two profiles of one offline store): the second counts "ipcLocked" each
// second and takes over within one run once the first stops.
TEST_F(StoreSynchroniserTest, ASecondSynchroniserOnTheStoreWaitsAndTakesOver) {
    Profile second(storePath_);
    SyncJournal otherJournal;
    ScriptedParts otherParts(otherJournal);
    StoreSynchroniser first(profile_.context, parts_);
    StoreSynchroniser other(second.context, otherParts);
    first.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    other.StartSync();
    for (int second = 1; second <= 3; ++second) {
        ASSERT_TRUE(WaitForLines("(ipcLocked)", second));
        Step(other, 1);
    }
    ASSERT_TRUE(WaitForLines("(ipcLocked)", 4));
    EXPECT_EQ(otherJournal.Entries(), std::vector<std::string>{});
    EXPECT_FALSE(other.CurrentJob()->OwnsStoreLock());
    first.StopSync();
    Step(other, 1);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    EXPECT_TRUE(other.CurrentJob()->OwnsStoreLock());
    EXPECT_EQ(CountLines(capture_, "PST lock acquired"), 2);
    EXPECT_EQ(otherJournal.CountOf("store:round"), 1);
    other.StopSync();
}

// ---- Signals handled by the owner's job ----

ScriptedSyncObject* Folder(StoreSynchroniser& sync, std::uint32_t n) {
    const auto id = ScriptedSyncObject::Id(10 + n);
    return dynamic_cast<ScriptedSyncObject*>(
        sync.CurrentJob()->Engine()->pool.FindByLocalId(static_cast<ULONG>(id.size()), id.data()));
}

std::string ShortOf(const std::vector<BYTE>& id) {
    return ScriptedSyncObject::ShortText(static_cast<ULONG>(id.size()), id.data());
}

void ClearQueues(MsgStoreSyncJob& job) {
    job.Engine()->hierarchyQueue.Clear();
    job.Engine()->propertiesQueue.Clear();
    job.Engine()->contentQueue.Clear();
}

// Each change, handed to an idle job, moves its folder as its kind says; the first wakes the
// parked job a second later, the later ones keep that schedule.
TEST_F(StoreSynchroniserTest, ChangeSignalsMoveTheirFolderAsTheirKindSays) {
    parts_.folders = 3;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    ASSERT_TRUE(WaitParked(sync));
    MsgStoreSyncJob& job = *sync.CurrentJob();
    Folder(sync, 0)->localScanned = Folder(sync, 0)->remoteScanned = true;
    Folder(sync, 2)->remoteScanned = true;  // f1 never scanned
    Folder(sync, 0)->checkAnswer = Folder(sync, 2)->checkAnswer = true;
    const auto id = [](std::uint32_t n) { return ScriptedSyncObject::Id(n); };
    const auto item = id(500);

    using Strings = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<void()> send;
        Strings properties;
        Strings content;
        const char* line;
        const char* journal;  // an entry the folder objects note, or null
    };
    const auto offline = [&](OfflineChange kind, std::uint32_t n) {
        return [&sync, kind, n, id] {
            const auto entry = id(n);
            sync.OfflineObjChanged(kind, static_cast<ULONG>(entry.size()), entry.data());
        };
    };
    const auto remote = [&](OfflineChange kind, std::uint32_t n) {
        return [&sync, kind, n, id] {
            const auto entry = id(n);
            sync.RemoteObjChanged(kind, static_cast<ULONG>(entry.size()), entry.data());
        };
    };
    const std::string checked = "f0:checkLocal:1:" + ShortOf(item);
    const std::string checkedRemote = "f2:checkRemote:0:" + ShortOf(item);
    const Case cases[] = {
        {"modified",
         offline(OfflineChange::kModified, 10),
         {"f0"},
         {},
         "SyncObjectModified (1) received; sync object pushed to propertiesQueue's back",
         nullptr},
        {"created on the server",
         remote(OfflineChange::kCreated, 1011),
         {"f1"},
         {},
         "[remoteObj; FREID=",
         nullptr},
        {"deleted",
         offline(OfflineChange::kDeleted, 12),
         {"f2"},
         {},
         "SyncObjectDeleted (2) received",
         nullptr},
        {"contents of an unscanned folder",
         offline(OfflineChange::kContentModified, 11),
         {},
         {},
         "SyncObjectContentModified request ignored because neither local nor remote content is scanned",
         nullptr},
        {"contents on the server",
         remote(OfflineChange::kContentModified, 1012),
         {},
         {"f2"},
         "remote content rescanned and sync object pushed to contentQueue's back",
         "f2:rescanRemote"},
        {"closed",
         offline(OfflineChange::kClosed, 10),
         {},
         {"f0"},
         "SyncObjectClosed received; sync object pushed to contentQueue's back",
         nullptr},
        {"level of an unscanned folder",
         offline(OfflineChange::kSyncLevelChanged, 11),
         {},
         {},
         "SyncObjectLevelModified request ignored because neither local nor remote content is scanned",
         nullptr},
        {"an item in a folder",
         [&] { sync.OfflineObjChanged(OfflineChange::kModified, 16, item.data(), 16, id(10).data()); },
         {},
         {"f0"},
         "local content scan request of type SyncObjectModified (1)",
         checked.c_str()},
        {"an item in a folder on the server",
         [&] { sync.RemoteObjChanged(OfflineChange::kCreated, 16, item.data(), 16, id(1012).data()); },
         {},
         {"f2"},
         "remote content scan request of type SyncObjectCreated (0)",
         checkedRemote.c_str()},
        {"an item in an unscanned folder",
         [&] { sync.OfflineObjChanged(OfflineChange::kModified, 16, item.data(), 16, id(11).data()); },
         {},
         {},
         "content scan request ignored because neither local nor remote content is scanned",
         nullptr},
        {"a folder without a sync object",
         offline(OfflineChange::kModified, 99),
         {},
         {},
         "[localObj; FLEID=" /* ...: sync object not found */,
         nullptr},
    };
    std::int64_t due = job.DueTime();
    ASSERT_EQ(due, kCronParked);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearQueues(job);
        journal_.Clear();
        const int before = CountLines(capture_, c.line);
        c.send();
        EXPECT_EQ(testing::QueueNames(job.Engine()->propertiesQueue), c.properties);
        EXPECT_EQ(testing::QueueNames(job.Engine()->contentQueue), c.content);
        EXPECT_EQ(CountLines(capture_, c.line), before + 1);
        if (c.journal != nullptr) {
            EXPECT_EQ(journal_.CountOf(c.journal), 1);
        }
        // A parked job runs a second after the first change; a scheduled one keeps its time.
        const std::int64_t expected = due == kCronParked ? SteppedClock::Seconds() + 1 : due;
        if (!c.properties.empty() || !c.content.empty()) {
            EXPECT_EQ(job.DueTime(), expected);
            due = job.DueTime();
        }
    }
    EXPECT_EQ(CountLines(capture_, ": sync object not found"), 1);

    // Without any ID; and a hierarchy check, which runs the job at once.
    ClearQueues(job);
    auto useless = std::make_unique<ObjectChangedSignal>(sync, false, 1, 0, nullptr, 0, nullptr);
    ASSERT_EQ(sync.SyncCron().Signal(static_cast<std::uint32_t>(sync.JobId()), useless.get(), false), 0);
    (void)useless.release();
    EXPECT_EQ(CountLines(capture_, "SyncJobSignal[noObj]: useless signal received"), 1);
    const auto folder = id(11);
    sync.CheckOfflineHierarchy(16, folder.data(), false);
    EXPECT_EQ(CountLines(capture_,
                         "SyncJobSignal[localObj; FLEID=" + ShortOf(folder) + "]: hierarchy sync requested"),
              1);
    EXPECT_EQ(sync.LiveRemoteSignals(), 0);
    sync.StopSync();
}

TEST_F(StoreSynchroniserTest, TenChangesOfOneFolderQueueItOnce) {
    parts_.folders = 2;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    ASSERT_TRUE(WaitParked(sync));
    ClearQueues(*sync.CurrentJob());
    const auto f1 = ScriptedSyncObject::Id(11);
    const auto f0 = ScriptedSyncObject::Id(10);
    sync.OfflineObjChanged(OfflineChange::kModified, 16, f1.data());
    for (int i = 0; i < 10; ++i) {
        sync.OfflineObjChanged(OfflineChange::kModified, 16, f0.data());
    }
    EXPECT_EQ(testing::QueueNames(sync.CurrentJob()->Engine()->propertiesQueue),
              (std::vector<std::string>{"f1", "f0"}));
    // The run they woke handles both folders once each and parks again.
    journal_.Clear();
    Step(sync, 1);
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 2));
    EXPECT_EQ(journal_.CountOf("f0:props"), 1);
    EXPECT_EQ(journal_.CountOf("f1:props"), 1);
    sync.StopSync();
}

TEST_F(StoreSynchroniserTest, ASelectedFolderGoesFirstAndTheFirstUnscannedSecond) {
    parts_.folders = 3;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    ASSERT_TRUE(WaitParked(sync));
    MsgStoreSyncJob& job = *sync.CurrentJob();
    SyncQueue& content = job.Engine()->contentQueue;
    for (std::uint32_t n : {0u, 2u}) {
        Folder(sync, n)->localScanned = Folder(sync, n)->remoteScanned = true;
    }
    const auto select = [&](std::uint32_t n) {
        const auto id = ScriptedSyncObject::Id(10 + n);
        sync.OfflineObjChanged(OfflineChange::kSelected, 16, id.data());
    };
    struct Case {
        std::vector<std::uint32_t> queue;
        std::uint32_t selected;
        std::vector<std::string> expected;
        const char* line;
    };
    const Case cases[] = {
        {{0, 1, 2},
         2,
         {"f2", "f1", "f0"},
         "pushed to contentQueue's second; selected obj pushed to contentQueue's front"},
        {{1, 0},
         0,
         {"f0", "f1"},
         "not scanned (local=no, remote=no); selected obj pushed to contentQueue's front"},
        {{0, 2}, 2, {"f2", "f0"}, "all objects scanned; selected obj pushed to contentQueue's front"},
        {{}, 1, {}, "empty content queue and no selected sync object"},
        {{0, 2}, 7, {"f0", "f2"}, "all objects scanned; nothing pushed to contentQueue's front"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ClearQueues(job);
        for (std::uint32_t n : c.queue) {
            ASSERT_EQ(content.PushBack(Folder(sync, n), false, false), 0);
        }
        const int before = CountLines(capture_, c.line);
        select(c.selected);
        EXPECT_EQ(testing::QueueNames(content), c.expected);
        EXPECT_EQ(CountLines(capture_, c.line), before + 1);
        EXPECT_EQ(job.DueTime(), kCronParked) << "a selection leaves the schedule alone";
    }
    sync.StopSync();
}

TEST_F(StoreSynchroniserTest, FolderRequestsReachTheirFolderObject) {
    parts_.folders = 2;
    parts_.foldersTakeRequests = true;
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    ASSERT_TRUE(WaitParked(sync));
    MsgStoreSyncJob& job = *sync.CurrentJob();
    ClearQueues(job);
    const std::uint32_t id = static_cast<std::uint32_t>(sync.JobId());
    const auto f1 = ScriptedSyncObject::Id(11);
    const auto store = ScriptedSyncObject::Id(1);
    const auto deliver = [&](GenericFolderSignal* signal) {
        ASSERT_EQ(sync.SyncCron().Signal(id, signal, false), 0);
    };
    deliver(new CompactFolderSignal(false, 16, f1.data()));
    EXPECT_EQ(journal_.CountOf("f1:compact"), 1);
    EXPECT_EQ(CountLines(capture_, "]: compact request succeeded"), 1);
    // The same through the synchroniser's own requests: a compaction posted at once, a download
    // retry delivered at its time (agreed: the folder's content step follows).
    journal_.Clear();
    sync.CompactOfflineFolder(16, f1.data());
    EXPECT_TRUE(Eventually([&] { return journal_.CountOf("f1:compact") == 1; }));
    sync.RetryDownloadFolder(16, f1.data(), sync.SyncCron().Now());
    EXPECT_TRUE(Eventually([&] { return journal_.CountOf("f1:prepareRetry") == 1; }));
    EXPECT_TRUE(Eventually([&] { return journal_.CountOf("f1:content") == 1; }));
    // Agreed: the folder goes first and the job runs at once (its content step follows).
    journal_.Clear();
    deliver(new SynchronizeSearchFolderSignal(false, 16, f1.data()));
    EXPECT_EQ(journal_.CountOf("f1:prepareSearch"), 1);
    EXPECT_EQ(CountLines(capture_,
                         "synchronize search folder requested; sync object pushed to contentQueue's front"),
              1);
    EXPECT_TRUE(Eventually([&] { return journal_.CountOf("f1:content") == 1; }));
    deliver(new CompactFolderSignal(false, 16, store.data()));
    EXPECT_EQ(CountLines(capture_, ": sync object not a folder"), 1);
    deliver(new RetryDownloadFolderSignal(false, 0, nullptr));
    EXPECT_EQ(CountLines(capture_, "SyncJobSignal[genericFolder]: useless signal received"), 1);
    sync.StopSync();
}

// A process that does not own the store answers a status request from its own, idle engine.
TEST_F(StoreSynchroniserTest, AStatusRequestIsAnsweredByAProcessThatDoesNotOwnTheStore) {
    Profile second(storePath_);
    SyncJournal otherJournal;
    ScriptedParts otherParts(otherJournal);
    parts_.folders = 3;
    StoreSynchroniser first(profile_.context, parts_);
    StoreSynchroniser other(second.context, otherParts);
    first.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    other.StartSync();
    ASSERT_TRUE(WaitForLines("(ipcLocked)", 1));
    MsgStoreSyncStatus status;
    ASSERT_TRUE(other.GetSyncStatus(&status));
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.folderTotal, 1u) << "its store object only: it never synchronised";
    EXPECT_EQ(status.hierarchyQueue, 1u);
    ASSERT_TRUE(first.GetSyncStatus(&status));
    EXPECT_EQ(status.folderTotal, 4u);
    // With the progress display as reader its rows are chosen from the owner's objects: after a
    // complete round none has work left.
    ASSERT_TRUE(WaitParked(first));
    SyncProgressDisplay display;
    ASSERT_TRUE(first.GetSyncStatus(&status, &display));
    EXPECT_EQ(display.RowAt(0).total, 0u);
    EXPECT_FALSE(display.Row(0, nullptr).shown);
    other.StopSync();
    first.StopSync();
}

// A first pass's folder list measured against the folders the job's server list holds: 40 on
// the server and 10 objects found (the store and nine folders) show 33 left of 43, at 76 %, as
// the synchroniser's own progress source gives them to `sorvan sync` and its window shows them. A
// budget of two runs holds the job there (the clock stands still).
TEST_F(StoreSynchroniserTest, AFirstPassIsMeasuredAgainstTheServersFolderCount) {
    const std::string budget = "2";
    std::vector<BYTE> bytes(budget.begin(), budget.end());
    bytes.push_back(0);
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid",
                                            "FuseSyncLock", REG_SZ, bytes),
              ERROR_SUCCESS);
    parts_.remoteFolders = 40;
    parts_.folders = 9;
    parts_.storeHierarchy = std::deque<int>(10, kSyncInProgress);
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(Eventually([&] { return sync.Budget() == -1; }));
    EXPECT_EQ(profile_.context.ExpectedFolderCount(), 40u);
    SyncProgressSource& source = sync.ProgressSource();
    EXPECT_EQ(source.ExpectedFolders(), 40u);
    MsgStoreSyncStatus status;
    SyncProgressDisplay display;
    ASSERT_TRUE(source.ReadStatus(&status, &display));
    EXPECT_EQ(status.folderTotal, 10u);
    EXPECT_GT(status.hierarchyQueue, 0u);
    const SyncProgressDisplay::View view =
        display.Show(status, source.FullSyncCount(), source.ExpectedFolders(),
                     [](const std::vector<BYTE>&) { return std::string(); });
    EXPECT_EQ(view.step, "Updating the folder list: 33 left of 43 folders.");
    EXPECT_EQ(view.stepPercent, 76);

    // The synchroniser's own window shows the same step, over its own source.
    ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
    ui::SetHostForegroundPredicate([] { return true; });
    sync.ShowSyncProgress(true, false, 0);
    HWND dialog = ui::test::WaitForDialog(SyncProgressDialog::IDD, std::chrono::seconds(10));
    ASSERT_NE(dialog, nullptr);
    std::u16string step;
    EXPECT_TRUE(Eventually([&] {
        return ui::test::ReadText(dialog, SyncProgressDialog::kStepText, &step) &&
               win32::Utf16ToUtf8(step) == view.step;
    })) << win32::Utf16ToUtf8(step);
    ui::ProgressState bar;
    ASSERT_TRUE(ui::test::ReadProgress(dialog, SyncProgressDialog::kStepBar, &bar));
    EXPECT_EQ(bar.position, 76);
    EXPECT_TRUE(sync.IsSyncDialogVisible());
    ASSERT_TRUE(ui::test::CloseFromWindowMenu(dialog));
    EXPECT_TRUE(Eventually([&] { return !sync.IsSyncDialogVisible(); }));
    sync.StopSync();
    ui::SetHostForegroundPredicate({});
    (void)NotificationListenerBase::DestroyRegistry();
}

// ---- The pipe between the store's owner and the other processes ----

// Changes seen by a synchroniser that does not own the store reach the owner's job through the
// pipe, with their kind, IDs and side; sixteen writers at once all get through.
TEST_F(StoreSynchroniserTest, ChangesOfANonOwnerReachTheOwnersJob) {
    Profile second(storePath_);
    SyncJournal otherJournal;
    ScriptedParts otherParts(otherJournal);
    parts_.folders = 2;
    StoreSynchroniser first(profile_.context, parts_);
    StoreSynchroniser other(second.context, otherParts);
    first.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    ASSERT_TRUE(WaitParked(first));
    EXPECT_TRUE(first.CurrentJob()->ServesPipe());
    Folder(first, 0)->localScanned = Folder(first, 0)->remoteScanned = true;
    other.StartSync();
    ASSERT_TRUE(WaitForLines("(ipcLocked)", 1));
    EXPECT_FALSE(other.CurrentJob()->ServesPipe());

    const auto item = ScriptedSyncObject::Id(500);
    const auto folder = ScriptedSyncObject::Id(10);
    other.OfflineObjChanged(OfflineChange::kContentModified, 16, item.data(), 16, folder.data());
    // The job sends the signal on its own thread, after the call returns: waited for, then counted.
    ASSERT_TRUE(WaitForLines("SyncJobSignal: remote signal sent", 1));
    EXPECT_EQ(CountLines(capture_, "SyncJobSignal: remote signal sent"), 1);
    const std::string expected = "f0:checkLocal:3:" + ShortOf(item);
    ASSERT_TRUE(Eventually([&] { return journal_.CountOf(expected) == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(otherJournal.Entries(), std::vector<std::string>{}) << "the non-owner touches no object";

    // Sixteen writers at once, each a server change of its own item in the folder.
    const auto remoteFolder = ScriptedSyncObject::Id(1010);
    std::vector<std::thread> writers;
    std::atomic<int> sent{0};
    for (std::uint32_t n = 0; n < 16; ++n) {
        writers.emplace_back([&, n] {
            const auto id = ScriptedSyncObject::Id(600 + n);
            const ObjectChangedSignal signal(other, true, 1, 16, id.data(), 16, remoteFolder.data());
            sent += other.SendRemoteSignal("writer", signal) ? 1 : 0;
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(sent.load(), 16);
    for (std::uint32_t n = 0; n < 16; ++n) {
        const std::string entry = "f0:checkRemote:1:" + ShortOf(ScriptedSyncObject::Id(600 + n));
        EXPECT_TRUE(Eventually([&] { return journal_.CountOf(entry) == 1; }, std::chrono::seconds(20)))
            << entry;
    }
    EXPECT_EQ(other.LiveRemoteSignals(), 0);
    other.StopSync();
    first.StopSync();
    EXPECT_EQ(first.LiveRemoteSignals(), 0) << "every forwarded change was let go";
}

// A writer that connects and never writes holds the pipe's one instance: the owner's stop still
// ends the reader at once, through the stop event rather than the read's own time limit.
TEST_F(StoreSynchroniserTest, AStopEndsTheReaderWhileAWriterHoldsThePipe) {
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    HANDLE holder = CreateFileA(profile_.context.GetIpcPipeName().c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WaitForLines(": client connected", 1));
    sync.StopSync();
    EXPECT_EQ(CountLines(capture_, "(The operation was stopped on request.); stop IPC thread"), 1);
    (void)CloseHandle(holder);
    // The pipe went with the job: a writer now finds no owner.
    EXPECT_FALSE(profile_.context.SendIpcMessage(reinterpret_cast<const BYTE*>("\x01\0\0\0"), 4));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A peer of our own writing: every message size from 0 to 1028 with every type from 0 to 6, sizes
// that miss by one, a first ID size that wraps a 32-bit sum, a download retry. Each bad message
// is refused with its warning and the good one after it is served.
TEST_F(StoreSynchroniserTest, APythonPeerSendsEveryBadMessageAndTheGoodOnesAreServed) {
    StoreSynchroniser sync(profile_.context, parts_);
    sync.StartSync();
    ASSERT_TRUE(WaitForLines("SyncJobExecute: sync round completed", 1));
    const std::string socket = win32::PipeSocketPath(profile_.context.GetIpcPipeName());
    ASSERT_FALSE(socket.empty());
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_IPC_PEER, socket + "\n");
    ASSERT_FALSE(lines.empty());
    // The peer's last line: how many messages of each outcome it sent.
    int tooShort = 0, unknownType = 0, refusedChange = 0, refusedFolder = 0, refusedRetry = 0, stops = 0,
        good = 0;
    ASSERT_EQ(
        std::sscanf(lines.back().c_str(), "short=%d type=%d change=%d folder=%d retry=%d stop=%d good=%d",
                    &tooShort, &unknownType, &refusedChange, &refusedFolder, &refusedRetry, &stops, &good),
        7)
        << lines.back();
    ASSERT_TRUE(WaitForLines("CompactFolderSignal IPC message received", good));
    EXPECT_EQ(CountLines(capture_, "CompactFolderSignal IPC message received"), good);
    EXPECT_EQ(CountLines(capture_, "invalid IPC message of size"), tooShort);
    EXPECT_EQ(CountLines(capture_, "invalid IPC message of type"), unknownType);
    EXPECT_EQ(CountLines(capture_, "invalid ObjectChangedSignal IPC message ignored"), refusedChange);
    EXPECT_EQ(CountLines(capture_, "invalid CompactFolderSignal IPC message ignored") +
                  CountLines(capture_, "invalid SynchronizeSearchFolderSignal IPC message ignored"),
              refusedFolder);
    EXPECT_EQ(CountLines(capture_, "invalid RetryDownloadFolderSignal IPC message ignored"), refusedRetry);
    EXPECT_EQ(CountLines(capture_, "stop request ignored"), stops)
        << "only the job's own stop ends the reader";
    EXPECT_TRUE(sync.CurrentJob()->ServesPipe());
    EXPECT_EQ(sync.LiveRemoteSignals(), 0);
    sync.StopSync();
}

}  // namespace
}  // namespace sorvan
