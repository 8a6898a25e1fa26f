// The synchroniser's containers on 10^5 sync objects beside a reference of a std::set (the
// index) and a std::list (the queue order): adding every object to the pool, pushing every
// object to a queue and cycling the head to the back, moving objects from the middle of a queue
// to another, and the queue's removal by id. A profiler bracket beside two bare steady_clock
// reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapi/offline/sync/sync_object_pool.h"
#include "mapi/offline/sync/sync_profiler.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"

namespace sorvan {
namespace {

using testing::ScriptedSyncObject;

std::vector<std::unique_ptr<ScriptedSyncObject>> MakeObjects(std::int64_t n) {
    std::vector<std::uint32_t> keys(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        keys[k] = static_cast<std::uint32_t>(k);
    }
    std::mt19937 rng(12345);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<std::unique_ptr<ScriptedSyncObject>> objects;
    for (std::uint32_t key : keys) {
        objects.push_back(std::make_unique<ScriptedSyncObject>("", ScriptedSyncObject::Id(key),
                                                               ScriptedSyncObject::Id(key + 0x80000000u)));
    }
    return objects;
}

// The reference: an id set per side (ordered like the indices) and the queue order as a list,
// with each object's list position kept in a hash map as the index's stand-in.
struct Reference {
    std::set<std::string> local;
    std::set<std::string> remote;
    std::list<ScriptedSyncObject*> order;
    std::unordered_map<ScriptedSyncObject*, std::list<ScriptedSyncObject*>::iterator> where;
};

std::string LocalId(ScriptedSyncObject* object) {
    ULONG size = 0;
    const BYTE* id = nullptr;
    (void)object->GetLocalEntryId(&size, &id);
    return {reinterpret_cast<const char*>(id), size};
}

std::string RemoteId(ScriptedSyncObject* object) {
    ULONG size = 0;
    const BYTE* id = nullptr;
    (void)object->GetRemoteEntryId(&size, &id);
    return {reinterpret_cast<const char*>(id), size};
}

void BM_PoolAdd(benchmark::State& state) {
    auto objects = MakeObjects(state.range(0));
    for (auto _ : state) {
        GenericSyncObjectPool pool;
        for (auto& object : objects) {
            benchmark::DoNotOptimize(pool.Add(object.get(), false));
        }
        for (auto& object : objects) {
            (void)pool.Remove(object.get());  // the pool must not delete them
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PoolAdd)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PoolAddReference(benchmark::State& state) {
    auto objects = MakeObjects(state.range(0));
    for (auto _ : state) {
        Reference reference;
        for (auto& object : objects) {
            benchmark::DoNotOptimize(reference.local.insert(LocalId(object.get())));
            benchmark::DoNotOptimize(reference.remote.insert(RemoteId(object.get())));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PoolAddReference)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every object pushed, then the head moved to the back n times (yielding objects), then every
// object removed by id.
void BM_QueueCycle(benchmark::State& state) {
    auto objects = MakeObjects(state.range(0));
    for (auto _ : state) {
        SyncQueue queue;
        for (auto& object : objects) {
            (void)queue.PushBack(object.get(), false, false);
        }
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            (void)queue.PushBack(queue.Front(), false, true);
        }
        for (auto& object : objects) {
            (void)queue.Remove(object.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_QueueCycle)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueueCycleReference(benchmark::State& state) {
    auto objects = MakeObjects(state.range(0));
    for (auto _ : state) {
        Reference reference;
        for (auto& object : objects) {
            reference.local.insert(LocalId(object.get()));
            reference.remote.insert(RemoteId(object.get()));
            reference.where[object.get()] = reference.order.insert(reference.order.end(), object.get());
        }
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            ScriptedSyncObject* head = reference.order.front();
            benchmark::DoNotOptimize(reference.local.find(LocalId(head)));
            reference.order.splice(reference.order.end(), reference.order, reference.order.begin());
        }
        for (auto& object : objects) {
            reference.local.erase(LocalId(object.get()));
            reference.remote.erase(RemoteId(object.get()));
            reference.order.erase(reference.where[object.get()]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_QueueCycleReference)->Arg(100000)->Unit(benchmark::kMillisecond);

// Objects moved from anywhere in one queue to the back of another (a failing step's move to the
// error queue), then all moved back in order (the retry).
void BM_QueueMoveAndRetry(benchmark::State& state) {
    auto objects = MakeObjects(state.range(0));
    for (auto _ : state) {
        SyncQueue queue;
        SyncQueue errors;
        for (auto& object : objects) {
            (void)queue.PushBack(object.get(), false, false);
        }
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            (void)queue.MoveToBack(it->get(), &errors);  // from the back: never the head but once
        }
        benchmark::DoNotOptimize(RetryErrorQueue(nullptr, &errors, &queue));
        for (auto& object : objects) {
            (void)queue.Remove(object.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_QueueMoveAndRetry)->Arg(100000)->Unit(benchmark::kMillisecond);

// One bracket of the profiler (two clock reads and a record search) beside two bare clock reads.
void BM_ProfilerBracket(benchmark::State& state) {
    SyncProfiler profiler;
    profiler.Reset();
    const int outer = profiler.RegisterCounter("execute");
    const int inner = profiler.RegisterCounter("socketRead");
    profiler.Enter(outer);
    for (auto _ : state) {
        profiler.Enter(inner);
        profiler.Leave(1);
    }
    profiler.Leave(0);
}
BENCHMARK(BM_ProfilerBracket);

void BM_TwoSteadyClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_TwoSteadyClockReads);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
