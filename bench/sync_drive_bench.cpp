// The mailbox drive's "MsgStoreSync" listing over a running synchroniser whose pool holds 10^4
// scripted sync objects (a status text, the queue and pool directories and one file per object
// in each), beside its floor: the synchroniser's status request alone, which asks the parked job
// the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/thread/thread.h"
#include "lib/fuse/entry.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_sync.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/memory_profile.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "mapi/offline/sync/testing/seeded_parts.h"
#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::ScriptedSyncObject;

// A started synchroniser parked after its first round over `objects` pooled objects, and a drive
// over its profile.
struct Fixture {
    // Members are built in declaration order, so the temporary directory already exists when the
    // profile takes its path from it. The body then installs the registry file and the allocators
    // before any store or synchroniser is made. On return the tree is locked and the drive is
    // ready to list.
    explicit Fixture(std::uint32_t objects) : profile(directory.Path() + "/offline.pst"), parts(objects) {
        win32::SetRegistryFile(directory.Path() + "/registry.reg");
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        wrapper = mapi::test::MemoryStore::Create();
        profile.context.AttachStore(ProfileContext::kStoreSideWrapper, wrapper);
        sync = std::make_shared<StoreSynchroniser>(profile.context, parts);
        profile.context.SetSynchroniser(sync);
        sync->StartSync();
        // The wait also ends after 120 seconds, so a first round that never parks can't hang the
        // program. The pool counters then show how many objects were really there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            MsgStoreSyncJob* job = sync->CurrentJob();
            // CurrentJob can still be null just after the start, so that is tested first. The job
            // counts as parked only when its due time is kCronParked and its state is idle.
            if ((job != nullptr && job->DueTime() == kCronParked && job->Job::State() == kJobIdle) ||
                std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        engine = std::make_unique<OlkFuseEngine>(profile.context);
        (void)engine->CreateRoot();
        // The lock is held until the destructor, so the timed listings run inside it and don't pay
        // for taking it.
        engine->LockTree();
        List(engine->Root());
        // 12 is the length of "MsgStoreSync". A missing or differently typed entry leaves
        // directory_ null.
        directory_ = sorvan::CastTo<Rido::ListDirEntry>(engine->Find("MsgStoreSync", 12));
        if (directory_ != nullptr) {
            // The reference from Find is given up at once. The plain pointer is used later, while
            // the tree stays locked and the engine alive.
            engine->ReleaseEntry(directory_);
        }
    }
    // Undoes the constructor in reverse: the tree is unlocked before its engine goes, and the
    // engine goes before the synchroniser stops. The synchroniser and the wrapper are each
    // detached from the profile before their references are dropped. The allocators and the
    // registry file go last.
    ~Fixture() {
        engine->UnlockTree();
        engine.reset();
        sync->StopSync();
        profile.context.SetSynchroniser(nullptr);
        sync.reset();
        profile.context.AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
        wrapper->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
        win32::SetRegistryFile("");
    }
    // Counts the children by having the directory fill a vector. An entry that isn't a directory
    // counts as 0.
    static std::size_t List(Rido::Entry* entry) {
        std::vector<Rido::Entry*> children;
        Rido::FillChildrenIterator iterator(&children);
        if (auto* dir = sorvan::CastTo<Rido::DirEntry>(entry); dir != nullptr) {
            dir->EnumerateChildren(&iterator, false);
        }
        return children.size();
    }
    std::size_t PoolFiles() {
        return List(directory_ != nullptr ? directory_->FindChild("syncPool") : nullptr);
    }

    testing::SteppedClock clock;
    win32::test::TemporaryDirectory directory;
    testing::MemoryProfile profile;
    testing::SeededParts parts;
    mapi::test::MemoryStore* wrapper = nullptr;
    std::shared_ptr<StoreSynchroniser> sync;
    std::unique_ptr<OlkFuseEngine> engine;
    Rido::ListDirEntry* directory_ = nullptr;
};

// Both benchmarks use the same pool size, so the status request can be read as the listing's
// floor.
constexpr std::uint32_t kObjects = 10000;

void BM_StatusRequest(benchmark::State& state) {
    Fixture fixture(kObjects);
    MsgStoreSyncStatus status;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.sync->GetSyncStatus(&status));
    }
    // Taken from the last answer, as a check that the request saw the full pool.
    state.counters["pool"] = static_cast<double>(status.folderTotal);
}
BENCHMARK(BM_StatusRequest)->Unit(benchmark::kMicrosecond);

void BM_ListMsgStoreSync(benchmark::State& state) {
    Fixture fixture(kObjects);
    std::size_t entries = 0;
    // The clock stands at +3, 0, +3, 0 seconds from its start, so no number of iterations carries
    // it further than 3 seconds ahead.
    std::int64_t step = 3;
    for (auto _ : state) {
        // Past the listing's reuse, forward and back (a listing from the future is stale too), so
        // that the synchroniser's own schedule never falls due.
        testing::SteppedClock::AdvanceSeconds(step);
        step = -step;
        entries = Fixture::List(fixture.directory_);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["poolFiles"] = static_cast<double>(fixture.PoolFiles());
}
BENCHMARK(BM_ListMsgStoreSync)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The synchroniser needs the thread system, so it is up before a fixture is built and goes
    // down only after the remaining threads have been waited for.
    sorvan::InitThreadSystem();
    benchmark::RunSpecifiedBenchmarks();
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    benchmark::Shutdown();
    return 0;
}
