// Change signals through the synchroniser's cron: 10,000 modifications of 100 folders handed to
// an idle job (each handled on the caller's thread, pushed to the back of the properties queue,
// which coalesces them into at most 100 entries), beside a plain work queue of a mutex, a
// condition variable and one consumer thread doing nothing with its items.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/memory_profile.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::ScriptedSyncObject;

constexpr int kFolders = 100;
constexpr int kSignals = 10000;

// Gives the job a store object that adds the folders from inside its own first step, so they enter
// the pool the way discovered objects do.
class FolderParts final : public SyncJobParts {
public:
    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) override {
        auto* store =
            new ScriptedSyncObject("store", ScriptedSyncObject::Id(1), ScriptedSyncObject::Id(1001));
        // The flag lives in the closure, so later steps of the same store add nothing. The job is
        // captured by reference and must outlive the store object.
        store->onStep = [&job, seeded = false](const char*) mutable {
            if (seeded) {
                return;
            }
            seeded = true;
            // Folder n has local id 10 + n and remote id 5000 + n, which keeps the folders clear
            // of the store's 1 and 1001. The signals below rely on the same local ids.
            for (std::uint32_t n = 0; n < kFolders; ++n) {
                job.SyncJobAddNewObject(new ScriptedSyncObject("f", ScriptedSyncObject::Id(10 + n),
                                                               ScriptedSyncObject::Id(5000 + n)));
            }
        };
        return store;
    }
};

void BM_ModificationSignalsThroughTheCron(benchmark::State& state) {
    // Silences the log so that writing it isn't timed.
    SetLogHook([](int, const char*, va_list) {});
    win32::test::TemporaryDirectory directory;
    win32::SetRegistryFile(directory.Path() + "/registry.reg");
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    // Declared outside the block so that it outlives the synchroniser using it. The block ends the
    // synchroniser and the profile before the allocators and the registry file are taken away.
    FolderParts parts;
    {
        testing::MemoryProfile profile(directory.Path() + "/offline.pst");
        StoreSynchroniser sync(profile.context, parts);
        sync.StartSync();
        // The first round seeds the folders; then runs are paused so that only signals move queues.
        while (sync.CurrentJob() == nullptr || sync.CurrentJob()->Engine()->pool.GetCount() < kFolders + 1 ||
               sync.CurrentJob()->DueTime() != kCronParked) {
            // The full pool is the 100 folders and the store, 101 objects. The null test comes
            // first because there may be no job yet. This wait has no time limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sync.SetWorkerCount(0);
        std::int64_t entries = 0;
        for (auto _ : state) {
            for (int i = 0; i < kSignals; ++i) {
                // Signal 250 names folder 50, local id 60. Each batch goes round the folders 100
                // times, so after the first 100 signals the rest meet a folder that is already
                // queued.
                const auto id = ScriptedSyncObject::Id(10 + static_cast<std::uint32_t>(i % kFolders));
                sync.OfflineObjChanged(OfflineChange::kModified, static_cast<ULONG>(id.size()), id.data());
            }
            // Read after each batch; a value above 100 would mean that repeated signals were not
            // merged.
            entries = sync.CurrentJob()->Engine()->propertiesQueue.Count();
        }
        state.counters["queue_entries"] = static_cast<double>(entries);
        state.counters["signals_per_s"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * kSignals, benchmark::Counter::kIsRate);
        sync.StopSync();
    }
    InstallMapiAllocators(nullptr, nullptr, nullptr);
    win32::SetRegistryFile("");
    SetLogHook(nullptr);
}
BENCHMARK(BM_ModificationSignalsThroughTheCron)->Unit(benchmark::kMillisecond);

void BM_ConditionVariableQueue(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<int> queue;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            // The wait gives up the mutex only while it sleeps. Waking with items left handles
            // them even when stop is set, so the thread ends only on an empty queue.
            ready.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            queue.pop_front();
            if (queue.empty()) {
                // The producer waits for this only after its last push, so an emptying in
                // mid-batch wakes nobody.
                drained.notify_all();
            }
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < kSignals; ++i) {
            {
                std::lock_guard lock(mutex);
                queue.push_back(i % kFolders);
            }
            // Signalled after the lock is dropped, so the consumer doesn't wake just to block on
            // the mutex.
            ready.notify_one();
        }
        std::unique_lock lock(mutex);
        // The batch counts as done only when it is consumed, so the time covers both threads and
        // the next batch starts empty.
        drained.wait(lock, [&] { return queue.empty(); });
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex; otherwise the consumer could test the old value, miss the
        // notification and sleep for good, and join would hang.
        stop = true;
    }
    ready.notify_one();
    consumer.join();
    state.counters["signals_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSignals, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConditionVariableQueue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

// The cron's workers are threads of the thread system, which the program's start-up thread sets up.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    sorvan::InitThreadSystem();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return 0;
}
