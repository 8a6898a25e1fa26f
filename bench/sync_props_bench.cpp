// SyncProps between two local stores (on /dev/shm) over 1,000 messages of 50 properties, one in
// ten with a 1 MB body, beside a naive copy (every value read whole, big ones through a stream into
// memory, and written back with SetProps); counters: MAPI calls per message on both messages and
// the process's peak RSS. A last run copies one message with a 20 MB body: SyncProps streams it,
// so the peak grows by far less than the body. SORVAN_BENCH_MESSAGES changes the count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_MESSAGES", 1000);
}

// Writes whole chunks until at least the asked size is reached, so a size that isn't a multiple of
// a chunk is rounded up. The stream is committed before it is released, and the message itself
// still has to be saved by the caller.
void WriteBody(IMessage* message, std::size_t bytes) {
    IStream* stream = nullptr;
    if (FAILED(message->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                     reinterpret_cast<LPUNKNOWN*>(&stream)))) {
        std::abort();
    }
    // 65,536 UTF-16 units are 131,072 bytes, so a 1 MB body takes 8 writes and a 20 MB body 160.
    const std::u16string chunk(64 * 1024, u'x');
    for (std::size_t at = 0; at < bytes; at += chunk.size() * 2) {
        ULONG written = 0;
        (void)stream->Write(chunk.data(), static_cast<ULONG>(chunk.size() * 2), &written);
    }
    (void)stream->Commit(0);
    stream->Release();
}

// Owns one reference to each store, folder and source message. The path is fixed, so two of these
// must not be alive at once: the second would delete the first one's files.
struct Stores {
    LPMDB local = nullptr;
    LPMDB server = nullptr;
    LPMAPIFOLDER localFolder = nullptr;
    LPMAPIFOLDER serverFolder = nullptr;
    std::vector<IMessage*> sources;

    // Message i gets a big body when i is a multiple of bigEvery, and 0 turns bodies off. With
    // 1,000 messages and bigEvery 10, messages 0, 10, up to 990 get one, which makes 100 bodies.
    Stores(int messages, std::size_t bigBody, int bigEvery) {
        const std::string base = "/dev/shm/sync-props-bench";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        if (FAILED(mapi::localstore::OpenLocalStore(base + "/local.db", {}, &local)) ||
            FAILED(mapi::localstore::OpenLocalStore(base + "/server.db", {}, &server))) {
            std::abort();
        }
        localFolder = sorvan::bench::Subtree(local);
        serverFolder = sorvan::bench::Subtree(server);
        for (int i = 0; i < messages; ++i) {
            IMessage* message = nullptr;
            if (FAILED(localFolder->CreateMessage(nullptr, 0, &message))) {
                std::abort();
            }
            std::vector<SPropValue> values(50);
            // The values point into these strings, so they must live until SetProps returns. The
            // vector has its full size from the start, because growing it could move short strings
            // and leave those pointers dangling.
            std::vector<std::u16string> texts(50);
            for (ULONG k = 0; k < values.size(); ++k) {
                // Even k gives a number and odd k a text that grows with k. In message 2, k = 4
                // holds 2 * 50 + 4 = 104, and k = 3 holds "value vvv".
                if (k % 2 == 0) {
                    values[k].ulPropTag = PROP_TAG(PT_LONG, 0x6600 + k);
                    values[k].Value.l = static_cast<LONG>(i * 50 + k);
                } else {
                    texts[k] = u"value " + std::u16string(k, u'v');
                    values[k].ulPropTag = PROP_TAG(PT_UNICODE, 0x6600 + k);
                    values[k].Value.lpszW = texts[k].data();
                }
            }
            (void)message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
            if (bigEvery > 0 && i % bigEvery == 0) {
                WriteBody(message, bigBody);
            }
            (void)message->SaveChanges(KEEP_OPEN_READWRITE);
            // The message was saved with KEEP_OPEN_READWRITE, so it can be read again in each
            // pass. Its reference now belongs to sources.
            sources.push_back(message);
        }
    }
    // Releases from the inside out: messages, then folders, then the stores they came from.
    ~Stores() {
        for (IMessage* message : sources) {
            message->Release();
        }
        serverFolder->Release();
        localFolder->Release();
        server->Release();
        local->Release();
    }
};

// Every value read whole (a too-large one through its stream, into memory) and set with SetProps.
void NaiveCopy(IMessage* source, IMessage* destination) {
    LPSPropTagArray tags = nullptr;
    (void)source->GetPropList(MAPI_UNICODE, &tags);
    ULONG count = 0;
    LPSPropValue values = nullptr;
    (void)source->GetProps(tags, MAPI_UNICODE, &count, &values);
    // These are shallow copies whose pointers lead into the GetProps buffer, so that buffer is
    // freed only after SetProps.
    std::vector<SPropValue> writes;
    // Keeps the streamed texts alive until SetProps. Moving a heap-held string keeps its buffer,
    // so pointers taken earlier stay good when this vector grows.
    std::vector<std::u16string> big;
    for (ULONG k = 0; k < count; ++k) {
        if (PROP_TYPE(values[k].ulPropTag) != PT_ERROR) {
            writes.push_back(values[k]);
            continue;
        }
        // GetProps reports a value too large to return inline as this error in its place. Any
        // other error means there is nothing to copy, and the property is skipped.
        if (values[k].Value.err != MAPI_E_NOT_ENOUGH_MEMORY) {
            continue;
        }
        IStream* stream = nullptr;
        if (FAILED(source->OpenProperty(tags->aulPropTag[k], &IID_IStream, 0, 0,
                                        reinterpret_cast<LPUNKNOWN*>(&stream)))) {
            continue;
        }
        std::u16string text;
        char16_t chunk[32768];
        ULONG read = 0;
        // Read counts bytes, hence the halving. Each call takes up to 65,536 bytes, and a failed
        // or empty read ends the text.
        while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read != 0) {
            text.append(chunk, read / 2);
        }
        stream->Release();
        big.push_back(std::move(text));
        SPropValue value{};
        // The returned value's own tag now has the type PT_ERROR, so the real tag comes from the
        // request list, which GetProps answers in the same order.
        value.ulPropTag = tags->aulPropTag[k];
        value.Value.lpszW = big.back().data();
        writes.push_back(value);
    }
    (void)destination->SetProps(static_cast<ULONG>(writes.size()), writes.data(), nullptr);
    MAPIFreeBuffer(values);
    MAPIFreeBuffer(tags);
}

// Copies each source into a new server message on every pass. The choice of copier is made at
// compile time, so both variants share the same setup, saving and counting.
template <bool kNaive>
void CopyAll(benchmark::State& state, Stores& stores) {
    // One plan per side is shared by all messages, so its call counts add up over the whole run.
    auto sourcePlan = std::make_shared<sorvan::testing::FaultPlan>();
    auto destinationPlan = std::make_shared<sorvan::testing::FaultPlan>();
    static const char* const kMethods[] = {"GetProps",        "GetPropList",    "SetProps",
                                           "DeleteProps",     "OpenProperty",   "CopyProps",
                                           "GetNamesFromIDs", "GetIDsFromNames"};
    std::int64_t messages = 0;
    for (auto _ : state) {
        for (IMessage* source : stores.sources) {
            IMessage* destination = nullptr;
            if (FAILED(stores.serverFolder->CreateMessage(nullptr, 0, &destination))) {
                std::abort();
            }
            // This extra reference balances the release of the wrapper below, so the source stays
            // open for the next pass. The destination needs none, as its only reference goes with
            // its wrapper.
            source->AddRef();
            IMessage* from = sorvan::testing::DecorateMessage(source, sourcePlan);
            IMessage* to = sorvan::testing::DecorateMessage(destination, destinationPlan);
            if constexpr (kNaive) {
                NaiveCopy(from, to);
            } else {
                sorvan::PropertyTransformer plain;
                (void)sorvan::SyncProps(from, to, &plain, sorvan::MessageSyncExcludeTags().Array(), nullptr,
                                        true, true, false);
            }
            (void)to->SaveChanges(0);
            to->Release();
            from->Release();
            ++messages;
        }
    }
    // Only the listed methods count; SaveChanges and the reads and writes on streams do not. A
    // naive copy makes three calls, GetPropList, GetProps and SetProps, and one OpenProperty more
    // for a streamed body. With one body in ten that averages 3.1.
    int calls = 0;
    for (const char* method : kMethods) {
        calls += sourcePlan->Calls(std::string("IMessage::") + method) +
                 destinationPlan->Calls(std::string("IMessage::") + method);
    }
    state.counters["calls_per_message"] = messages == 0 ? 0.0 : static_cast<double>(calls) / messages;
    state.counters["peak_rss_mb"] = sorvan::bench::PeakRssMb();
}

// One message with a 20 MB body, first (before any other run raises the peak): the peak before
// and after tells whether it was held whole.
void BM_SyncPropsTwentyMegabyteBody(benchmark::State& state) {
    Stores stores(1, 20 * 1024 * 1024, 1);
    // Read after the stores are filled, so memory used to write the body isn't taken for growth
    // during the copy.
    const double before = sorvan::bench::PeakRssMb();
    CopyAll<false>(state, stores);
    state.counters["peak_growth_mb"] = sorvan::bench::PeakRssMb() - before;
}
// Benchmarks run in the order they are registered and a process's peak never falls, so this
// registration must stay above the others. One iteration is enough, since each pass adds more
// messages to the server store.
BENCHMARK(BM_SyncPropsTwentyMegabyteBody)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SyncProps(benchmark::State& state) {
    Stores stores(Messages(), 1024 * 1024, 10);
    CopyAll<false>(state, stores);
}
BENCHMARK(BM_SyncProps)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same stores as for BM_SyncProps, so calls and time compare directly. The peak is the whole
// process's and includes what the earlier runs reached.
void BM_NaiveCopy(benchmark::State& state) {
    Stores stores(Messages(), 1024 * 1024, 10);
    CopyAll<true>(state, stores);
}
BENCHMARK(BM_NaiveCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
