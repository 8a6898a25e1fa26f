// The offline-change record a wrapper keeps beside each change: 10,000 changes of one message of a
// local store, each a SetProps of one property, the changed tag and an action bit recorded through
// the wrapper base and saved with the message (SaveModProps with its SaveChanges), beside the same
// 10,000 SetProps each saved plainly (SaveChanges). The store lives on tmpfs (/dev/shm) when it
// has room, else in the folder the benchmark runs from.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

constexpr int kChanges = 10000;

void Check(HRESULT hr) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "failed: %08X\n", static_cast<unsigned>(hr));
        std::abort();
    }
}

// A fresh store with one saved message in its IPM subtree, opened for writing.
struct Fixture {
    Fixture() {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        std::error_code error;
        std::string folder = "/dev/shm/wrapper-records-bench";
        std::filesystem::create_directories(folder, error);
        if (error) {
            folder = "wrapper-records-bench";
            std::filesystem::create_directories(folder);
        }
        path = folder + "/records.db";
        std::filesystem::remove(path, error);
        Check(mapi::localstore::OpenLocalStore(path, {}, &store));
        LPSPropValue subtree = nullptr;
        Check(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree));
        ULONG type = 0;
        LPMAPIFOLDER top = nullptr;
        Check(store->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                               nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&top)));
        MAPIFreeBuffer(subtree);
        Check(top->CreateMessage(nullptr, 0, &message));
        Check(message->SaveChanges(KEEP_OPEN_READWRITE));
        top->Release();
    }
    ~Fixture() {
        message->Release();
        store->Release();
        std::error_code error;
        std::filesystem::remove(path, error);
    }

    std::string path;
    LPMDB store = nullptr;
    LPMESSAGE message = nullptr;
};

SPropValue Change(int i) {
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_LONG, 0x6800 + (i % 64));
    value.Value.l = i;
    return value;
}

void BM_SetPropsAndSaveModProps(benchmark::State& state) {
    Fixture fixture;
    auto* wrapper = new sorvan::GenericWrapper(fixture.message);
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            SPropValue value = Change(i);
            Check(fixture.message->SetProps(1, &value, nullptr));
            wrapper->AddModifiedPropTags(1, &value.ulPropTag);
            wrapper->AddOfflineActions(1U << (i % 8));
            if (!wrapper->HasUnsavedModProps()) {
                // Nothing new to record (the tag and the bit are there): the save is the message's.
                Check(fixture.message->SaveChanges(KEEP_OPEN_READWRITE));
            } else {
                Check(wrapper->SaveModProps(true));
            }
        }
    }
    wrapper->Release();
    state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_SetPropsAndSaveModProps)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SetPropsAndPlainSave(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            SPropValue value = Change(i);
            Check(fixture.message->SetProps(1, &value, nullptr));
            Check(fixture.message->SaveChanges(KEEP_OPEN_READWRITE));
        }
    }
    state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_SetPropsAndPlainSave)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every change a new tag (the record grows to 10,000 tags and is written at each save): the
// record's own cost at its largest.
void BM_SetPropsAndSaveGrowingRecord(benchmark::State& state) {
    Fixture fixture;
    auto* wrapper = new sorvan::GenericWrapper(fixture.message);
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            SPropValue value = Change(0);
            Check(fixture.message->SetProps(1, &value, nullptr));
            const ULONG tag = PROP_TAG(PT_LONG, 0x4000 + i);
            wrapper->AddModifiedPropTags(1, &tag);
            Check(wrapper->SaveModProps(true));
        }
    }
    wrapper->Release();
    state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_SetPropsAndSaveGrowingRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
