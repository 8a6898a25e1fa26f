// The cached wrapper store beside the local store it serves from: GetProps of two store values
// and OpenEntry of a folder by its local entry ID, each straight on the local store (direct) and
// through the store-side wrapper (wrapper), on 1 and 8 threads. The difference is the wrapper's
// call frame: the profile's synchroniser lock held shared, the call bracket, the last-error
// source and the log prefix. The store is made once on tmpfs (/dev/shm) when it has room, else
// in the folder the benchmark runs from.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "bench/wrapper_bench_support.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::bench::Check;

struct Fixture {
    LPMDB local = nullptr;
    sorvan::ProfileContext* context = nullptr;
    sorvan::CMsgStoreWrapper* wrapper = nullptr;
    std::vector<BYTE> folderId;
};
Fixture g_fixture;

void MakeFixture() {
    Check(mapi::localstore::OpenLocalStore(sorvan::bench::FreshFolder("store-wrapper-bench") + "/local.db",
                                           {}, &g_fixture.local));
    LPMAPIFOLDER subtree = sorvan::bench::Subtree(g_fixture.local);
    LPMAPIFOLDER inbox = nullptr;
    Check(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")),
                                nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &inbox));
    LPSPropValue id = nullptr;
    Check(HrGetOneProp(inbox, PR_ENTRYID, &id));
    g_fixture.folderId.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    MAPIFreeBuffer(id);
    inbox->Release();
    subtree->Release();

    g_fixture.context = new sorvan::ProfileContext();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, g_fixture.local);
    g_fixture.wrapper = sorvan::bench::CachedStoreWrapper(g_fixture.local, g_fixture.context);
}

void DropFixture() {
    g_fixture.wrapper->Release();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
    delete g_fixture.context;
    g_fixture.local->Release();
}

IMsgStore* Target(const benchmark::State& state) {
    return state.range(0) == 0 ? g_fixture.local : static_cast<IMsgStore*>(g_fixture.wrapper);
}

void BM_GetProps(benchmark::State& state) {
    IMsgStore* store = Target(state);
    SizedSPropTagArray<2> tags{2, {PR_DISPLAY_NAME_W, PR_IPM_SUBTREE_ENTRYID}};
    for (auto _ : state) {
        ULONG count = 0;
        LPSPropValue values = nullptr;
        Check(store->GetProps(tags.AsTagArray(), 0, &count, &values));
        benchmark::DoNotOptimize(values);
        MAPIFreeBuffer(values);
    }
}
BENCHMARK(BM_GetProps)->ArgName("wrapper")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_OpenEntry(benchmark::State& state) {
    IMsgStore* store = Target(state);
    std::vector<BYTE> id = g_fixture.folderId;
    for (auto _ : state) {
        ULONG type = 0;
        LPUNKNOWN folder = nullptr;
        Check(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                               0, &type, &folder));
        folder->Release();
    }
}
BENCHMARK(BM_OpenEntry)->ArgName("wrapper")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return sorvan::bench::RunWrapperBenchmarks(argc, argv, &MakeFixture, &DropFixture);
}
