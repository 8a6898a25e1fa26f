// Two processes on one offline store: a child runs a synchroniser until it is killed at a named
// point of the sync job (a point and its n-th passage) or at a seeded random time; the parent's
// synchroniser counts "ipcLocked" each simulated second while the child holds the store's lock,
// and takes the store over within one run once the child is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/memory_profile.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::ScopedLogCapture;
using testing::ScriptedSyncObject;
using testing::SteppedClock;
using testing::SyncJournal;

// A store object whose content takes `steps` runs.
class SteppingParts final : public SyncJobParts {
public:
    explicit SteppingParts(int steps) : steps_(steps) {}
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override {
        auto* store =
            new ScriptedSyncObject("store", ScriptedSyncObject::Id(1), ScriptedSyncObject::Id(1001));
        store->content = std::deque<int>(static_cast<std::size_t>(steps_), kSyncInProgress);
        return store;
    }

private:
    int steps_;
};

using Profile = testing::MemoryProfile;

// The child: a synchroniser on the real clock that announces "locked" once its job owns the
// store's lock, and then keeps working (the content takes `steps` runs; after them the round ends
// and the job waits, still holding the lock) until it is killed.
void RunChild(const std::string& storePath, int steps, win32::test::Announcer& announcer) {
    SetLogHook(nullptr);  // the parent's capture is not the child's
    win32::SetClock(nullptr);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    Profile profile(storePath);
    SteppingParts parts(steps);
    StoreSynchroniser sync(profile.context, parts);
    sync.StartSync();
    // Bounded well past what a round takes (under a second): a named point late in the job (the
    // 40th run) may come only after many throttled runs, one a second, on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(55);
    bool announced = false;
    while (std::chrono::steady_clock::now() < deadline) {
        MsgStoreSyncJob* job = sync.CurrentJob();
        // Once it owns the store and serves its pipe.
        if (!announced && job != nullptr && job->OwnsStoreLock() && job->ServesPipe()) {
            announcer.Announce("locked");
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Never reached in a round: the child is killed first. Says how far the job got, for the
    // parent's failure.
    MsgStoreSyncJob* job = sync.CurrentJob();
    std::fprintf(stderr,
                 "child at its deadline: %ld passes of the point, job %s, state %d, lock %d, pipe %d\n",
                 win32::crash_point_detail::TheChosen().seen.load(), job != nullptr ? "running" : "none",
                 job != nullptr ? job->State() : -1, job != nullptr && job->OwnsStoreLock() ? 1 : 0,
                 job != nullptr && job->ServesPipe() ? 1 : 0);
    ::_exit(2);
}

int CountLines(const ScopedLogCapture& capture, const std::string& part) {
    int n = 0;
    for (const auto& line : capture.Lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

class StoreSynchroniserCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        threadsBefore_ = win32::test::ThreadCount();
    }
    void TearDown() override { InstallMapiAllocators(nullptr, nullptr, nullptr); }

    // One round: the child (killed at `point` or after `killAfterMs`), then the parent's
    // synchroniser on the same store.
    // With `forward`, the parent's synchroniser reports changes while the child owns the store:
    // they go through the child's pipe (and kill it at the reader's points).
    void Round(const std::string& point, int killAfterMs, int childSteps = 200000, bool forward = false) {
        // The last round's synchroniser let its threads go: none may be ending inside the
        // allocator when the child is forked.
        ASSERT_TRUE(win32::test::WaitForThreads(threadsBefore_, 10000))
            << win32::test::ThreadCount() << " threads, " << threadsBefore_ << " before the test";
        const std::string storePath = directory_.Path() + "/offline.pst";
        win32::test::CrashRoundOptions options;
        options.crashPoint = point;
        options.killAfterMilliseconds = killAfterMs;
        options.timeoutMilliseconds = 60000;
        win32::test::CrashChild child(
            [&](win32::test::Announcer& announcer) { RunChild(storePath, childSteps, announcer); }, options);
        ASSERT_TRUE(child.Started());
        const bool held = child.WaitForLine("locked", 20000);

        SteppedClock clock;
        ScopedLogCapture capture;
        Profile profile(storePath);
        SteppingParts parts(3);
        StoreSynchroniser sync(profile.context, parts);
        sync.StartSync();
        const auto step = [&] {
            SteppedClock::AdvanceSeconds(1);
            sync.SyncCron().WakeScheduler();
        };
        std::atomic<bool> childGone{false};
        std::thread reporter;
        if (forward && held) {
            ASSERT_TRUE(Eventually([&] { return CountLines(capture, "(ipcLocked)") >= 1; }));
            reporter = std::thread([&] {
                const auto id = ScriptedSyncObject::Id(1);
                for (int n = 0; n < 5000 && !childGone.load(); ++n) {
                    sync.OfflineObjChanged(OfflineChange::kModified, static_cast<ULONG>(id.size()),
                                           id.data());
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        if (held && point.empty() && killAfterMs == 0) {
            // The child holds the store: one "ipcLocked" run each simulated second.
            for (int second = 1; second <= 3; ++second) {
                ASSERT_TRUE(Eventually([&] { return CountLines(capture, "(ipcLocked)") >= second; }));
                step();
            }
            ASSERT_TRUE(Eventually([&] { return CountLines(capture, "(ipcLocked)") >= 4; }));
            EXPECT_FALSE(sync.CurrentJob()->OwnsStoreLock());
            child.Kill();
        }
        const win32::test::CrashRound& ended = child.Wait();
        childGone.store(true);
        if (reporter.joinable()) {
            reporter.join();
        }
        EXPECT_TRUE(ended.killed) << "exit " << ended.exitCode << (ended.timedOut ? " (timed out)" : "");
        // Whatever the child was doing, the next run after its death takes the store.
        const int lockedRuns = CountLines(capture, "(ipcLocked)");
        step();
        ASSERT_TRUE(Eventually([&] { return sync.CurrentJob()->OwnsStoreLock(); }));
        // The dead owner's socket is replaced: the new owner serves the pipe from the same run.
        EXPECT_TRUE(Eventually([&] { return sync.CurrentJob()->ServesPipe(); }));
        EXPECT_LE(CountLines(capture, "(ipcLocked)"), lockedRuns + 1);
        EXPECT_TRUE(
            Eventually([&] { return CountLines(capture, "SyncJobExecute: sync round completed") == 1; }));
        sync.StopSync();
    }

    win32::test::TemporaryDirectory directory_;
    std::size_t threadsBefore_ = 0;
};

TEST_F(StoreSynchroniserCrashTest, TheSecondProcessWaitsAndTakesOverFromAKilledOwner) {
    Round("", 0);
}

TEST_F(StoreSynchroniserCrashTest, KilledAtEachNamedPointOfTheJob) {
    const char* const points[] = {"SyncJobExecute.start", "SyncJobExecute.locked", "SyncJobExecute.step",
                                  "SyncJobExecute.step:5", "SyncJobExecute.start:40"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        Round(point, 0);
    }
    // At the end of its first round, and holding the lock while it waits for the next.
    Round("SyncJobExecute.roundCompleted", 0, 3);
    Round("", 300, 3);
}

// The owner killed at each named point of its pipe's reader, with changes forwarded to it: the
// second process takes the lock and the pipe within one run, and its first round scans the
// whole store (where a change the dead owner never handled is found).
TEST_F(StoreSynchroniserCrashTest, KilledAtEachNamedPointOfThePipeReader) {
    for (const char* point : {"IPCProcessing.accepted", "IPCProcessing.read", "IPCProcessing.delivered",
                              "IPCProcessing.delivered:3"}) {
        SCOPED_TRACE(point);
        Round(point, 0, 3, true);
    }
}

TEST_F(StoreSynchroniserCrashTest, KilledAtRandomTimesWhileChangesAreForwarded) {
    const std::uint32_t seed = win32::test::CrashSeed(85);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int rounds = win32::test::CrashRounds(3);
    for (int round = 0; round < rounds; ++round) {
        const int killAfter = 20 + static_cast<int>(random() % 80);
        SCOPED_TRACE("kill after " + std::to_string(killAfter) + " ms");
        Round("", killAfter, 3, true);
    }
}

TEST_F(StoreSynchroniserCrashTest, KilledAtRandomTimes) {
    const std::uint32_t seed = win32::test::CrashSeed(82);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int rounds = win32::test::CrashRounds(4);
    for (int round = 0; round < rounds; ++round) {
        const int killAfter = 1 + static_cast<int>(random() % 60);
        SCOPED_TRACE("kill after " + std::to_string(killAfter) + " ms");
        Round("", killAfter);
    }
}

}  // namespace
}  // namespace sorvan
