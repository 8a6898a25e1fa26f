// BTreeArray against the standard containers for the operations its users lean on: appending
// (queues, loaded files), inserting in the middle (sorted collections), access by position and
// binary search. std::map stands in for "a sorted collection" where it has no positional
// operation: key order instead of positions, find instead of indexing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "lib/base/container/btree_array.h"

namespace sorvan {
namespace {

// Elements are 8 bytes with the key in the first four, as FindKey reads it.
std::uint64_t ElementFor(std::uint32_t key) {
    return key;
}

void Put(void* slot, std::uint32_t key) {
    const std::uint64_t element = ElementFor(key);
    std::memcpy(slot, &element, sizeof element);
}

std::uint32_t KeyAt(const void* slot) {
    std::uint32_t key;
    std::memcpy(&key, slot, sizeof key);
    return key;
}

// A shuffled list of positions or keys, so that accesses do not walk memory in order.
std::vector<std::uint32_t> Shuffled(std::int64_t n, std::uint32_t stride) {
    std::vector<std::uint32_t> values(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = static_cast<std::uint32_t>(k) * stride;
    }
    std::mt19937 rng(12345);
    std::shuffle(values.begin(), values.end(), rng);
    return values;
}

BTreeArray SortedArray(std::int64_t n, std::int32_t fanOut) {
    BTreeArray array(fanOut, 8);
    for (std::int64_t k = 0; k < n; ++k) {
        Put(array.Append(), static_cast<std::uint32_t>(k) * 2);
    }
    return array;
}

// --- Append ----------------------------------------------------------------------------------

void BM_Append_BTreeArray(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const auto fanOut = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        BTreeArray array(fanOut, 8);
        for (std::int64_t k = 0; k < n; ++k) {
            Put(array.Append(), static_cast<std::uint32_t>(k));
        }
        benchmark::DoNotOptimize(array.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Append_Vector(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        std::vector<std::uint64_t> vector;
        for (std::int64_t k = 0; k < n; ++k) {
            vector.push_back(ElementFor(static_cast<std::uint32_t>(k)));
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Append_Map(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        std::map<std::uint32_t, std::uint64_t> map;
        for (std::int64_t k = 0; k < n; ++k) {
            map.emplace_hint(map.end(), static_cast<std::uint32_t>(k), k);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// --- Insert in the middle ----------------------------------------------------------------------

void BM_MiddleInsert_BTreeArray(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const auto fanOut = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        BTreeArray array(fanOut, 8);
        for (std::int64_t k = 0; k < n; ++k) {
            Put(array.InsertAt(array.Count() / 2), static_cast<std::uint32_t>(k));
        }
        benchmark::DoNotOptimize(array.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MiddleInsert_Vector(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        std::vector<std::uint64_t> vector;
        for (std::int64_t k = 0; k < n; ++k) {
            vector.insert(vector.begin() + static_cast<std::ptrdiff_t>(vector.size() / 2),
                          ElementFor(static_cast<std::uint32_t>(k)));
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The map's equivalent of building a sorted collection out of order: inserting shuffled keys.
void BM_MiddleInsert_Map(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::vector<std::uint32_t> keys = Shuffled(n, 1);
    for (auto _ : state) {
        std::map<std::uint32_t, std::uint64_t> map;
        for (const std::uint32_t key : keys) {
            map.emplace(key, key);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// --- Access by position ------------------------------------------------------------------------

void BM_Access_BTreeArray(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const BTreeArray array = SortedArray(n, static_cast<std::int32_t>(state.range(1)));
    const std::vector<std::uint32_t> positions = Shuffled(n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KeyAt(array.At(static_cast<std::int32_t>(positions[next]))));
        next = next + 1 == positions.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Access_Vector(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::vector<std::uint64_t> vector(static_cast<std::size_t>(n));
    const std::vector<std::uint32_t> positions = Shuffled(n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vector[positions[next]]);
        next = next + 1 == positions.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// A map has no positions: the nearest thing is a lookup by key.
void BM_Access_MapFind(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::map<std::uint32_t, std::uint64_t> map;
    for (std::int64_t k = 0; k < n; ++k) {
        map.emplace_hint(map.end(), static_cast<std::uint32_t>(k), k);
    }
    const std::vector<std::uint32_t> keys = Shuffled(n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[next]));
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// --- Binary search -----------------------------------------------------------------------------

// Half the probes miss: the array holds even keys, the probes are all keys below 2n.
void BM_Search_BTreeArrayFindKey(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const BTreeArray array = SortedArray(n, static_cast<std::int32_t>(state.range(1)));
    const std::vector<std::uint32_t> keys = Shuffled(2 * n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        std::int32_t position;
        benchmark::DoNotOptimize(array.FindKey(keys[next], &position));
        benchmark::DoNotOptimize(position);
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

int CompareKey(const void* element, void* context) {
    const std::uint32_t sought = *static_cast<const std::uint32_t*>(context);
    const std::uint32_t key = KeyAt(element);
    return (sought > key) - (sought < key);
}

void BM_Search_BTreeArrayBinarySearch(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const BTreeArray array = SortedArray(n, static_cast<std::int32_t>(state.range(1)));
    const std::vector<std::uint32_t> keys = Shuffled(2 * n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        std::uint32_t sought = keys[next];
        std::int32_t position;
        benchmark::DoNotOptimize(array.BinarySearch(CompareKey, &sought, 0, array.Count(), &position));
        benchmark::DoNotOptimize(position);
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Search_VectorLowerBound(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::vector<std::uint64_t> vector;
    for (std::int64_t k = 0; k < n; ++k) {
        vector.push_back(ElementFor(static_cast<std::uint32_t>(k) * 2));
    }
    const std::vector<std::uint32_t> keys = Shuffled(2 * n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::lower_bound(vector.begin(), vector.end(), std::uint64_t{keys[next]}));
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Search_MapFind(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::map<std::uint32_t, std::uint64_t> map;
    for (std::int64_t k = 0; k < n; ++k) {
        map.emplace_hint(map.end(), static_cast<std::uint32_t>(k) * 2, k);
    }
    const std::vector<std::uint32_t> keys = Shuffled(2 * n, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[next]));
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// Fan-outs 16 (timer queues) and 64 (pool free lists, the thread registry).
void BTreeSizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
    for (const std::int64_t fanOut : {16, 64}) {
        for (const std::int64_t n : sizes) {
            b->Args({n, fanOut});
        }
    }
    b->ArgNames({"n", "fanOut"});
}

BENCHMARK(BM_Append_BTreeArray)->Apply([](auto* b) { BTreeSizes(b, {1 << 10, 1 << 16}); });
BENCHMARK(BM_Append_Vector)->Arg(1 << 10)->Arg(1 << 16)->ArgName("n");
BENCHMARK(BM_Append_Map)->Arg(1 << 10)->Arg(1 << 16)->ArgName("n");

BENCHMARK(BM_MiddleInsert_BTreeArray)->Apply([](auto* b) { BTreeSizes(b, {1 << 10, 1 << 16}); });
BENCHMARK(BM_MiddleInsert_Vector)->Arg(1 << 10)->Arg(1 << 16)->ArgName("n");
BENCHMARK(BM_MiddleInsert_Map)->Arg(1 << 10)->Arg(1 << 16)->ArgName("n");

BENCHMARK(BM_Access_BTreeArray)->Apply([](auto* b) { BTreeSizes(b, {1 << 10, 1 << 16, 1 << 20}); });
BENCHMARK(BM_Access_Vector)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->ArgName("n");
BENCHMARK(BM_Access_MapFind)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->ArgName("n");

BENCHMARK(BM_Search_BTreeArrayFindKey)->Apply([](auto* b) { BTreeSizes(b, {1 << 10, 1 << 16, 1 << 20}); });
BENCHMARK(BM_Search_BTreeArrayBinarySearch)->Apply([](auto* b) {
    BTreeSizes(b, {1 << 10, 1 << 16, 1 << 20});
});
BENCHMARK(BM_Search_VectorLowerBound)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->ArgName("n");
BENCHMARK(BM_Search_MapFind)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->ArgName("n");

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
