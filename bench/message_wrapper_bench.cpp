// The cached store's message wrapper beside the local message it wraps.
//
// GetProps of two values of one message, straight on the local message (direct) and through the
// message wrapper (wrapper), on 1 and 8 threads, with logging off (no log service: the default
// writer drops the wrapper's debug lines unformatted) and on (the log service started with its
// folder open, so every line is formatted and buffered). The difference is the wrapper's call
// frame (the wrapper's access lock and the profile's synchroniser lock held shared, the call
// bracket, the last-error source, the log prefix), the value fix-up and, with logging on, the
// line itself.
//
// 10,000 SetProps + SaveChanges of one message through the wrapper (the wrapped flags, the
// offline-change record saved in the same commit, the synchroniser told) beside the same 10,000
// changes saved on the local message.
//
// The store (and the log folder) is made once on tmpfs (/dev/shm) when it has room, else in the
// folder the benchmark runs from.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "bench/wrapper_bench_support.h"
#include "mapi/common/log/log_service.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::bench::Check;

constexpr int kSaves = 10000;

struct Fixture {
    std::string folder;
    LPMDB local = nullptr;
    sorvan::ProfileContext* context = nullptr;
    sorvan::CMsgStoreWrapper* wrapper = nullptr;
    LPMESSAGE direct = nullptr;   // the local message, opened on the local store
    LPMESSAGE wrapped = nullptr;  // the same message through the store wrapper
    LPMESSAGE directSaved = nullptr;
    LPMESSAGE wrappedSaved = nullptr;
};
Fixture g_fixture;

std::vector<BYTE> SaveMessage(LPMAPIFOLDER inbox, const char* subject) {
    LPMESSAGE message = nullptr;
    Check(inbox->CreateMessage(nullptr, 0, &message));
    SPropValue values[2]{};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject);
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>("A short body the benchmark never reads.");
    Check(message->SetProps(2, values, nullptr));
    Check(message->SaveChanges(KEEP_OPEN_READWRITE));
    LPSPropValue id = nullptr;
    Check(HrGetOneProp(message, PR_ENTRYID, &id));
    std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    MAPIFreeBuffer(id);
    message->Release();
    return bytes;
}

LPMESSAGE Open(IMsgStore* store, std::vector<BYTE>& id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    Check(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                           MAPI_MODIFY, &type, &object));
    return static_cast<LPMESSAGE>(object);
}

void MakeFixture() {
    g_fixture.folder = sorvan::bench::FreshFolder("message-wrapper-bench");
    Check(mapi::localstore::OpenLocalStore(g_fixture.folder + "/local.db", {}, &g_fixture.local));
    LPMAPIFOLDER subtree = sorvan::bench::Subtree(g_fixture.local);
    LPMAPIFOLDER inbox = nullptr;
    Check(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")),
                                nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &inbox));
    subtree->Release();
    std::vector<BYTE> read = SaveMessage(inbox, "read");
    std::vector<BYTE> directSaved = SaveMessage(inbox, "saved directly");
    std::vector<BYTE> wrappedSaved = SaveMessage(inbox, "saved through the wrapper");
    inbox->Release();

    g_fixture.context = new sorvan::ProfileContext();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, g_fixture.local);
    g_fixture.wrapper = sorvan::bench::CachedStoreWrapper(g_fixture.local, g_fixture.context);
    g_fixture.direct = Open(g_fixture.local, read);
    g_fixture.wrapped = Open(g_fixture.wrapper, read);
    g_fixture.directSaved = Open(g_fixture.local, directSaved);
    g_fixture.wrappedSaved = Open(g_fixture.wrapper, wrappedSaved);
    // What the wrapper hands out is the message wrapper, not the local message.
    void* base = nullptr;
    if (FAILED(g_fixture.wrapped->QueryInterface(sorvan::IID_GenericWrapper, &base)) ||
        dynamic_cast<sorvan::CMessageWrapper*>(static_cast<sorvan::GenericWrapper*>(base)) == nullptr) {
        std::abort();
    }
    static_cast<sorvan::GenericWrapper*>(base)->Release();
}

void DropFixture() {
    g_fixture.wrappedSaved->Release();
    g_fixture.directSaved->Release();
    g_fixture.wrapped->Release();
    g_fixture.direct->Release();
    g_fixture.wrapper->Release();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
    delete g_fixture.context;
    g_fixture.local->Release();
}

// Arguments: wrapper (0 the local message, 1 the message wrapper), logging (0 off, 1 on).
void BM_GetProps(benchmark::State& state) {
    LPMESSAGE message = state.range(0) == 0 ? g_fixture.direct : g_fixture.wrapped;
    const bool logging = state.range(1) != 0;
    if (logging && state.thread_index() == 0) {
        sorvan::MAPILogService::Start();
        (void)sorvan::MAPILogService::OpenSyncLogs(g_fixture.folder + "/log", 3, 7);
    }
    SizedSPropTagArray<2> tags{2, {PR_SUBJECT_W, PR_MESSAGE_FLAGS}};
    for (auto _ : state) {
        ULONG count = 0;
        LPSPropValue values = nullptr;
        Check(message->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values));
        benchmark::DoNotOptimize(values);
        MAPIFreeBuffer(values);
    }
    if (logging && state.thread_index() == 0) {
        (void)sorvan::MAPILogService::FlushLogs();
        (void)sorvan::MAPILogService::Shutdown();
    }
}
BENCHMARK(BM_GetProps)
    ->ArgNames({"wrapper", "logging"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void SetAndSave(LPMESSAGE message) {
    char subject[32];
    for (int i = 0; i < kSaves; ++i) {
        std::snprintf(subject, sizeof subject, "change %d", i);
        SPropValue value{};
        value.ulPropTag = PR_SUBJECT_A;
        value.Value.lpszA = subject;
        Check(message->SetProps(1, &value, nullptr));
        Check(message->SaveChanges(KEEP_OPEN_READWRITE));
    }
}

void BM_SetPropsAndSaveThroughTheWrapper(benchmark::State& state) {
    for (auto _ : state) {
        SetAndSave(g_fixture.wrappedSaved);
    }
    state.SetItemsProcessed(state.iterations() * kSaves);
}
BENCHMARK(BM_SetPropsAndSaveThroughTheWrapper)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SetPropsAndSaveDirect(benchmark::State& state) {
    for (auto _ : state) {
        SetAndSave(g_fixture.directSaved);
    }
    state.SetItemsProcessed(state.iterations() * kSaves);
}
BENCHMARK(BM_SetPropsAndSaveDirect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return sorvan::bench::RunWrapperBenchmarks(argc, argv, &MakeFixture, &DropFixture);
}
