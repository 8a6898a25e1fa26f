// The folder synchroniser's first scan of a local folder of 100,000 messages (on /dev/shm), each
// with its server ID and parent, beside a plain QueryRows loop over the same table and columns:
// what building the map and the queues adds to reading the rows. Counters: calls of the scan and
// rows per second. SORVAN_BENCH_MESSAGES changes the count; the store file is made once per count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_copy.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using Bytes = std::vector<BYTE>;

// Measures the content scan and a bare table read against one local store that both benchmarks
// share. The message count sets how many messages are written and is also part of the store's file
// name, so each size keeps its own file. The made-up server IDs link the two halves: the fixture
// stores them on the messages, and the scan is given the matching folder ID as its remote side. A
// failure while the store is set up aborts the process instead of giving a figure.
int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_MESSAGES", 100000);
}

Bytes ServerFolderId() {
    Bytes id(36, 0);
    // Bytes 4 to 23 become 0x44 to 0x57, a fixed pattern; positions not set here or below stay
    // zero.
    for (int i = 4; i < 24; ++i) {
        id[i] = static_cast<BYTE>(0x40 + i);
    }
    id[24] = 0x11;
    id[28] = 3;
    return id;
}

Bytes ServerMessageId(std::uint32_t number) {
    Bytes id = ServerFolderId();
    // Writes the number low byte first over bytes 28 to 31, replacing the folder's own 3 at byte
    // 28. Message 300 gives 2C 01 00 00, so message IDs share their first 28 bytes and differ in
    // these four.
    for (int i = 0; i < 4; ++i) {
        id[28 + i] = static_cast<BYTE>(number >> (8 * i));
    }
    id[32] = 3;
    return id;
}

struct Fixture {
    LPMDB store = nullptr;
    LPMAPIFOLDER folder = nullptr;
    Bytes folderId;

    Fixture() {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        const int count = Messages();
        const std::string path = "/dev/shm/content-scan-bench-" + std::to_string(count) + ".store";
        // Must be tested before the store is opened, since opening creates the file. An existing
        // file is reused as it stands, so a change to Fill shows only after that file is deleted.
        const bool fresh = !std::filesystem::exists(path);
        if (FAILED(mapi::localstore::OpenLocalStore(path, {}, &store))) {
            std::abort();
        }
        LPMAPIFOLDER top = sorvan::bench::Subtree(store);
        if (fresh) {
            if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Scanned"), nullptr, nullptr, 0,
                                         &folder))) {
                std::abort();
            }
            Fill(count);
        } else {
            LPMAPITABLE table = nullptr;
            SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
            LPSRowSet rows = nullptr;
            ULONG type = 0;
            // The reopened store is expected to hold the folder made by the first run as the first
            // row below the subtree. The tests run in order, so rows is read only after QueryRows
            // has succeeded.
            if (FAILED(top->GetHierarchyTable(0, &table)) ||
                FAILED(table->SetColumns(columns.AsTagArray(), 0)) || FAILED(table->QueryRows(1, 0, &rows)) ||
                rows->cRows != 1 ||
                FAILED(top->OpenEntry(rows->aRow[0].lpProps[0].Value.bin.cb,
                                      reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                                      nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&folder)))) {
                std::abort();
            }
            FreeProws(rows);
            table->Release();
        }
        top->Release();
        LPSPropValue id = nullptr;
        if (FAILED(HrGetOneProp(folder, PR_ENTRYID, &id))) {
            std::abort();
        }
        // Copied out so that the property buffer can be freed while the scans go on using the ID.
        folderId.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
    }

    void Fill(int count) {
        const Bytes parent = ServerFolderId();
        for (int n = 0; n < count; ++n) {
            IMessage* message = nullptr;
            if (FAILED(folder->CreateMessage(nullptr, 0, &message))) {
                std::abort();
            }
            // Numbers start at 1 and do not repeat, so each message has a distinct server ID. The
            // vector must live until SetProps returns, as values only points into it.
            Bytes remote = ServerMessageId(static_cast<std::uint32_t>(n + 1));
            SPropValue values[4] = {};
            values[0].ulPropTag = sorvan::PR_REMOTE_OBJECT_ENTRYID;
            // The 36 here and below is the length of the vectors from ServerFolderId and must
            // change with it.
            values[0].Value.bin = {36, remote.data()};
            values[1].ulPropTag = sorvan::PR_REMOTE_PARENT_ENTRYID;
            values[1].Value.bin = {36, const_cast<BYTE*>(parent.data())};
            values[2].ulPropTag = sorvan::PR_WRAPPED_MESSAGE_FLAGS;
            values[2].Value.l = MSGFLAG_READ;
            values[3].ulPropTag = sorvan::kAttachNamesTag;
            values[3].Value.lpszW = const_cast<LPWSTR>(u"");
            if (FAILED(message->SetProps(4, values, nullptr)) || FAILED(message->SaveChanges(0))) {
                std::abort();
            }
            message->Release();
        }
    }
};

Fixture& TheFixture() {
    // Built on the first call, which both benchmarks make before their timed loop, so filling the
    // store is not counted.
    static Fixture fixture;
    return fixture;
}

void BM_StartContentSync(benchmark::State& state) {
    Fixture& f = TheFixture();
    const Bytes remote = ServerFolderId();
    std::int64_t calls = 0;
    std::int64_t mapped = 0;
    for (auto _ : state) {
        // A new object for each iteration starts with an empty map, so each pass is a first scan
        // and not a repeat.
        sorvan::FolderSyncObject scan(static_cast<ULONG>(f.folderId.size()), f.folderId.data(),
                                      static_cast<ULONG>(remote.size()), remote.data(), false, false);
        // Gives the scan a reference of its own, leaving the fixture's in place for later
        // iterations.
        f.folder->AddRef();
        scan.localFolder = f.folder;
        // The scan works in slices and returns true from the call that finishes it. That last call
        // is not counted in the loop body: a scan done on its third call adds 2 here and 1 below.
        while (!scan.StartContentSync(nullptr)) {
            ++calls;
        }
        ++calls;
        mapped = scan.eidMap.Count();
    }
    state.counters["calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    state.counters["mapped"] = static_cast<double>(mapped);
    // mapped holds the count of the last pass only, so it is multiplied by the iterations before
    // being divided by time.
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(mapped) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartContentSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same table, columns and batch size, the rows only read.
void BM_PlainQueryRows(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::int64_t rowsRead = 0;
    for (auto _ : state) {
        LPMAPITABLE table = nullptr;
        SizedSPropTagArray<7> columns = {
            7,
            {PR_ENTRYID, sorvan::PR_REMOTE_OBJECT_ENTRYID, sorvan::PR_REMOTE_PARENT_ENTRYID,
             sorvan::PR_OFFLINE_MODIFIED_PROPERTIES, sorvan::PR_OFFLINE_ACTIONS,
             sorvan::PR_WRAPPED_MESSAGE_FLAGS, sorvan::kAttachNamesTag}};
        if (FAILED(f.folder->GetContentsTable(MAPI_UNICODE, &table)) ||
            FAILED(table->SetColumns(columns.AsTagArray(), 0))) {
            std::abort();
        }
        // The end is an empty batch, not a short one. With full batches, 100,000 rows take 390
        // calls of 256, one of 160 and one empty: 392 calls.
        for (;;) {
            LPSRowSet rows = nullptr;
            if (FAILED(table->QueryRows(256, 0, &rows))) {
                std::abort();
            }
            const ULONG count = rows->cRows;
            rowsRead += count;
            FreeProws(rows);
            if (count == 0) {
                break;
            }
        }
        table->Release();
    }
    // rowsRead already sums over all iterations, so it needs no multiplying here.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rowsRead), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainQueryRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
