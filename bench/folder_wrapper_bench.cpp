// OpenEntry of 10,000 messages of a folder by their server entry IDs through the cached store's
// folder wrapper, each translated to its local entry ID through the profile's map of 100,000
// pairs, beside the local folder opening the same messages by their local entry IDs. The
// difference is the wrapper's frame (the synchroniser lock, the bracket, the log prefix), the
// translation and the wrapping of what is opened. The store is made once on tmpfs (/dev/shm)
// when it has room, else in the folder the benchmark runs from.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "bench/wrapper_bench_support.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::bench::Check;

// One fixture, built before the benchmarks and dropped after them, is shared through a global. It
// holds the same inbox twice, once as the local store opened it and once as the wrapper returned
// it, with two parallel lists of IDs for the same messages. Both benchmarks run the same OpenAll
// loop and differ only in the folder and the list they pass.
constexpr int kMessages = 10000;
// This total includes the pairs of the messages that are opened, so 90,000 of the pairs are only
// there to fill the map.
constexpr int kPairs = 100000;

// localIds[i] and serverIds[i] name the same message; the mapping loop in MakeFixture relies on
// the two lists having equal length and order.
struct Fixture {
    LPMDB local = nullptr;
    LPMAPIFOLDER inbox = nullptr;
    LPMAPIFOLDER wrapped = nullptr;
    sorvan::ProfileContext* context = nullptr;
    sorvan::CMsgStoreWrapper* wrapper = nullptr;
    std::vector<std::vector<BYTE>> localIds;
    std::vector<std::vector<BYTE>> serverIds;
};
Fixture g_fixture;

std::vector<BYTE> EntryIdOf(LPMAPIPROP object) {
    LPSPropValue id = nullptr;
    Check(HrGetOneProp(object, PR_ENTRYID, &id));
    // The bytes are copied before the buffer that holds them is freed.
    std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    MAPIFreeBuffer(id);
    return bytes;
}

void MakeFixture() {
    Check(mapi::localstore::OpenLocalStore(sorvan::bench::FreshFolder("folder-wrapper-bench") + "/local.db",
                                           {}, &g_fixture.local));
    LPMAPIFOLDER subtree = sorvan::bench::Subtree(g_fixture.local);
    // The name is UTF-16 behind a cast, so MAPI_UNICODE has to be given for it to be read that
    // way.
    Check(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")), nullptr,
                                nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &g_fixture.inbox));
    subtree->Release();
    for (int i = 0; i < kMessages; ++i) {
        LPMESSAGE message = nullptr;
        Check(g_fixture.inbox->CreateMessage(nullptr, 0, &message));
        SPropValue subject{};
        subject.ulPropTag = PR_SUBJECT_A;
        subject.Value.lpszA = const_cast<LPSTR>("bench");
        Check(message->SetProps(1, &subject, nullptr));
        // The message is kept open past the save because its entry ID is read from it next.
        Check(message->SaveChanges(KEEP_OPEN_READWRITE));
        g_fixture.localIds.push_back(EntryIdOf(message));
        message->Release();
        std::vector<BYTE> server(sorvan::kStoreEntryIdSize);
        // Server message numbers start at 1, so the message at index 0 gets 1 and the last gets
        // 10,000.
        sorvan::MakeMessageEntryId(1, 5, static_cast<ULONG>(i + 1), server.data());
        g_fixture.serverIds.push_back(server);
    }
    g_fixture.context = new sorvan::ProfileContext();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, g_fixture.local);
    for (int i = 0; i < kMessages; ++i) {
        const auto& local = g_fixture.localIds[static_cast<std::size_t>(i)];
        const auto& server = g_fixture.serverIds[static_cast<std::size_t>(i)];
        Check(g_fixture.context->AddIdMapping(static_cast<ULONG>(local.size()), local.data(),
                                              static_cast<ULONG>(server.size()), server.data(), true));
    }
    // The other pairs: messages of other folders the map holds.
    std::vector<BYTE> local = g_fixture.localIds.front();
    // Each filler pair writes i over the last four bytes of a real local ID and flips bits in the
    // byte before them. As i differs each time, no two fillers share a local ID. Their server IDs
    // take 6 where the inbox's messages take 5, so they differ from all of those.
    for (int i = kMessages; i < kPairs; ++i) {
        std::memcpy(local.data() + local.size() - 4, &i, 4);
        local[local.size() - 5] ^= 0x5A;
        std::vector<BYTE> server(sorvan::kStoreEntryIdSize);
        sorvan::MakeMessageEntryId(1, 6, static_cast<ULONG>(i + 1), server.data());
        Check(g_fixture.context->AddIdMapping(static_cast<ULONG>(local.size()), local.data(),
                                              static_cast<ULONG>(server.size()), server.data(), true));
        // The same XOR a second time restores the byte, so every round starts from the same value.
        local[local.size() - 5] ^= 0x5A;
    }
    g_fixture.wrapper = sorvan::bench::CachedStoreWrapper(g_fixture.local, g_fixture.context);
    std::vector<BYTE> inboxId = EntryIdOf(g_fixture.inbox);
    ULONG type = 0;
    // The inbox is opened through the wrapper by its local ID, which makes the result the folder
    // whose OpenEntry the first benchmark measures.
    Check(g_fixture.wrapper->OpenEntry(static_cast<ULONG>(inboxId.size()), reinterpret_cast<LPENTRYID>(inboxId.data()),
                                       nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&g_fixture.wrapped)));
}

// The folders go before the wrapper they came through, and the context is detached before it is
// deleted. The local store goes last because the others were built on it.
void DropFixture() {
    g_fixture.wrapped->Release();
    g_fixture.inbox->Release();
    g_fixture.wrapper->Release();
    g_fixture.context->AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
    delete g_fixture.context;
    g_fixture.local->Release();
}

// Each message is released as soon as it is open, so the time covers opening and releasing, and
// messages do not pile up. The IDs are not const because OpenEntry takes a non-const pointer.
void OpenAll(LPMAPIFOLDER folder, std::vector<std::vector<BYTE>>& ids) {
    for (auto& id : ids) {
        ULONG type = 0;
        LPUNKNOWN message = nullptr;
        Check(folder->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                &type, &message));
        message->Release();
    }
}

void BM_OpenByServerIdThroughTheFolderWrapper(benchmark::State& state) {
    for (auto _ : state) {
        OpenAll(g_fixture.wrapped, g_fixture.serverIds);
    }
    // Counts messages, not passes, so the reported rate is messages opened per second.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
// One iteration is already 10,000 opens. A single pass also means that each ID is looked up once
// and not again in a later, warmer round.
BENCHMARK(BM_OpenByServerIdThroughTheFolderWrapper)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenByLocalIdDirect(benchmark::State& state) {
    for (auto _ : state) {
        OpenAll(g_fixture.inbox, g_fixture.localIds);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_OpenByLocalIdDirect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The fixture functions are handed over for the runner to call, since the benchmarks use g_fixture
// without checking that it is filled.
int main(int argc, char** argv) {
    return sorvan::bench::RunWrapperBenchmarks(argc, argv, &MakeFixture, &DropFixture);
}
