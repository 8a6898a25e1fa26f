// The profile context's folder maintenance over a local store of 100,000 messages (100 folders of
// 1,000 below the IPM subtree, each message with a subject, a 2 KiB body and the four modification
// IDs, each folder with a sync key): GetFolderSize of the subtree beside SQLite's own SUM over the
// same rows, and ResyncMailbox beside SQLite deleting the same rows and stamping the same
// messages (in one transaction, and in one transaction a message as the store's saves are). The
// store is made once on tmpfs (/dev/shm) when it has room, else in the folder the benchmark runs
// from; each resynchronisation works on a fresh copy. SORVAN_BENCH_MAINTENANCE_MESSAGES changes
// the count (a quick look).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

// The template store is built at most once per process and reused by later runs. The read
// benchmarks open it in place, while the two that change rows take a fresh copy for each
// iteration. Every benchmark reaches the store through Made(), which yields the file's path and
// the subtree's entry ID; the ProfileContext side passes that ID on whole, and the SQL side cuts
// the node number out of it. The paired benchmarks report the same counters, so their results can
// be held against each other.
constexpr int kFolders = 100;
// A property tag holds the property's ID in its upper 16 bits and its type in the lower 16.
// BM_SqliteUpdate names the same property by ID alone: 0x32E8 is 13032.
constexpr ULONG kSyncKey = 0x32E80014;
// These IDs run from 0x32F0 to 0x32F3, which is the range 13040 to 13043 in BM_SqliteUpdate's
// DELETE. A tag changed here must be changed there too.
constexpr ULONG kModificationIds[] = {0x32F30003, 0x32F20003, 0x32F10003, 0x32F00003};

int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_MAINTENANCE_MESSAGES", 100000);
}

// The directory is chosen by whether the one on /dev/shm can be created. That attempt takes an
// error code and so does not throw; the fallback's does, which ends the run when neither directory
// can be made.
std::string Folder() {
    const std::string shm = "/dev/shm/folder-maintenance-bench";
    std::error_code error;
    std::filesystem::create_directories(shm, error);
    if (!error) {
        return shm;
    }
    std::filesystem::create_directories("folder-maintenance-bench");
    return "folder-maintenance-bench";
}

// Only failure codes abort. A warning is a success code in MAPI and passes.
void Check(HRESULT hr) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "failed: %08X\n", static_cast<unsigned>(hr));
        std::abort();
    }
}

// Adds one message to the folder. The subject and the body are lent to SetProps by pointer, so
// both strings must live until it returns.
void SaveOne(LPMAPIFOLDER folder, int i, const std::string& body) {
    LPMESSAGE message = nullptr;
    Check(folder->CreateMessage(nullptr, 0, &message));
    const std::string subject = "message " + std::to_string(i);
    SPropValue values[6] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>(body.c_str());
    for (int k = 0; k < 4; ++k) {
        values[2 + k].ulPropTag = kModificationIds[k];
        // Each message gets four values of its own: message 3 gets 12, 13, 14 and 15.
        values[2 + k].Value.l = i * 4 + k;
    }
    Check(message->SetProps(6, values, nullptr));
    Check(message->SaveChanges(0));
    message->Release();
}

// The store as made once, closed: its path and the subtree's node.
struct Template {
    std::string path;
    std::vector<BYTE> subtree;
};

// The static's initialiser runs on the first call only, so whichever benchmark comes first builds
// the store. The benchmarks call this before their timed loops to keep the building out of the
// figures.
const Template& Made() {
    static const Template made = [] {
        Template t;
        // The message count is part of the name, so a run with another count gets a store of its
        // own and does not reuse one of the wrong size.
        t.path = Folder() + "/maintenance-" + std::to_string(Messages()) + ".db";
        // Asked before the store is opened, because opening creates a missing file and the answer
        // would then be yes every time.
        const bool exists = std::filesystem::exists(t.path);
        LPMDB store = nullptr;
        Check(mapi::localstore::OpenLocalStore(t.path, {}, &store));
        LPMAPIFOLDER top = sorvan::bench::Subtree(store);
        LPSPropValue id = nullptr;
        Check(HrGetOneProp(top, PR_ENTRYID, &id));
        // The bytes are copied out here because the property's buffer is freed on the next line.
        t.subtree.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
        if (!exists) {
            const std::string body(2048, 'b');
            // With 100,000 messages this is 1,000 a folder. With 50 the division gives 0, which is
            // raised to 1, and the outer loop ends after 50 folders.
            const int perFolder = std::max(1, Messages() / kFolders);
            for (int f = 0, i = 0; f < kFolders && i < Messages(); ++f) {
                LPMAPIFOLDER folder = nullptr;
                const std::string name = "folder " + std::to_string(f);
                Check(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name.c_str()), nullptr, nullptr, 0,
                                        &folder));
                SPropValue key{};
                key.ulPropTag = kSyncKey;
                key.Value.li.QuadPart = f + 1;
                Check(HrSetOneProp(folder, &key));
                for (int k = 0; k < perFolder && i < Messages(); ++k, ++i) {
                    SaveOne(folder, i, body);
                }
                folder->Release();
            }
        }
        top->Release();
        store->Release();
        return t;
    }();
    return made;
}

// Gives each caller the untouched template again under one fixed name. The previous user of
// work.db must have closed it before this runs.
std::string Copy() {
    const std::string path = Folder() + "/work.db";
    std::filesystem::copy_file(Made().path, path, std::filesystem::copy_options::overwrite_existing);
    // A write-ahead log left from an earlier work.db belongs to other contents, and SQLite could
    // try to recover from it on opening. Removing a file that is not there is no error.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    return path;
}

// Reads the node number from the last four bytes of an entry ID, lowest byte first: 05 01 00 00
// gives 5 + 256 = 261. The ID must have at least four bytes.
std::uint32_t NodeOf(const std::vector<BYTE>& id) {
    return static_cast<std::uint32_t>(id[id.size() - 4]) |
           (static_cast<std::uint32_t>(id[id.size() - 3]) << 8) |
           (static_cast<std::uint32_t>(id[id.size() - 2]) << 16) |
           (static_cast<std::uint32_t>(id[id.size() - 1]) << 24);
}

void BM_GetFolderSize(benchmark::State& state) {
    const Template& t = Made();
    LPMDB store = nullptr;
    Check(mapi::localstore::OpenLocalStore(t.path, {}, &store));
    sorvan::ProfileContext context;
    context.AttachStore(sorvan::ProfileContext::kOfflineStore, store);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        Check(context.GetFolderSize(static_cast<ULONG>(t.subtree.size()), t.subtree.data(), &bytes));
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // The context is detached before the store is released, so it no longer refers to the store
    // when it is destroyed at the end of the function.
    context.AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
    store->Release();
}
BENCHMARK(BM_GetFolderSize)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same sum in SQL: every message of a folder below the subtree, its values' bytes.
void BM_SqliteSum(benchmark::State& state) {
    const Template& t = Made();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(t.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::abort();
    }
    // The recursive part gathers the folders below ?1 but not ?1 itself, so messages directly in
    // the subtree's root are not counted. UNION drops repeated nodes, which also ends the
    // recursion should parents form a loop. A message without values counts as 0, and each
    // message's size is capped at 2147483647 before the sum.
    const char* sql =
        "WITH RECURSIVE below(node) AS (SELECT node FROM nodes WHERE parent = ?1 AND kind = 3 AND node != ?1"
        " UNION SELECT n.node FROM nodes n JOIN below b ON n.parent = b.node WHERE n.kind = 3 AND n.node != "
        "?1)"
        " SELECT COALESCE(SUM(MIN(size, 2147483647)), 0) FROM (SELECT m.node, COALESCE((SELECT "
        "SUM(length(p.value))"
        " FROM props p WHERE p.node = m.node), 0) AS size FROM nodes m WHERE m.kind = 5 AND (m.flags & 64) = "
        "0"
        " AND m.parent IN (SELECT node FROM below))";
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_bind_int64(query, 1, NodeOf(t.subtree));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // An aggregate without GROUP BY yields exactly one row, even over no messages, so anything
        // else is an error.
        if (sqlite3_step(query) != SQLITE_ROW) {
            std::abort();
        }
        bytes = sqlite3_column_int64(query, 0);
        // The reset makes the next step run the whole query again; the bound node stays in place.
        sqlite3_reset(query);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    sqlite3_finalize(query);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteSum)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResyncMailbox(benchmark::State& state) {
    Made();
    for (auto _ : state) {
        // Copying and opening the store stay outside the time, as do detaching and releasing it
        // below; only ResyncMailbox is measured.
        state.PauseTiming();
        const std::string path = Copy();
        LPMDB store = nullptr;
        Check(mapi::localstore::OpenLocalStore(path, {}, &store));
        sorvan::ProfileContext context;
        context.AttachStore(sorvan::ProfileContext::kOfflineStore, store);
        state.ResumeTiming();
        Check(context.ResyncMailbox());
        state.PauseTiming();
        context.AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
        store->Release();
        state.ResumeTiming();
    }
    state.counters["messages"] = Messages();
}
// A single iteration, since each one needs its own copy of the whole store.
BENCHMARK(BM_ResyncMailbox)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// SQLite deleting the four IDs and the sync keys and stamping each message's modification time,
// in one transaction (0) or in one a message (1), with the store's pragmas.
void BM_SqliteUpdate(benchmark::State& state) {
    Made();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = Copy();
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            std::abort();
        }
        // The nodes are collected first, so no SELECT is still reading while the timed statements
        // change the database.
        std::vector<std::int64_t> messages;
        {
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(db, "SELECT node FROM nodes WHERE kind = 5", -1, &q, nullptr);
            while (sqlite3_step(q) == SQLITE_ROW) {
                messages.push_back(sqlite3_column_int64(q, 0));
            }
            sqlite3_finalize(q);
        }
        state.ResumeTiming();
        // Both statements are prepared once, within the time, and then rebound for each message.
        sqlite3_stmt* drop = nullptr;
        sqlite3_stmt* stamp = nullptr;
        sqlite3_prepare_v2(db, "DELETE FROM props WHERE node = ?1 AND pid BETWEEN 13040 AND 13043", -1, &drop,
                           nullptr);
        sqlite3_prepare_v2(db, "UPDATE props SET value = ?2 WHERE node = ?1 AND pid = 12296", -1, &stamp,
                           nullptr);
        const bool perMessage = state.range(0) == 1;
        // This transaction drops every sync key and also takes in the first message's changes. In
        // per-message mode the loop therefore begins a new one only from the second message on:
        // three messages make three commits, against one in the other mode.
        sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM props WHERE pid = 13032", nullptr, nullptr, nullptr);
        const std::int64_t now = 134000000000000000LL;
        for (std::size_t k = 0; k < messages.size(); ++k) {
            if (perMessage && k > 0) {
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            }
            sqlite3_bind_int64(drop, 1, messages[k]);
            sqlite3_step(drop);
            sqlite3_reset(drop);
            sqlite3_bind_int64(stamp, 1, messages[k]);
            // SQLITE_STATIC makes SQLite read the value from this variable without copying it, so
            // it must outlive the step.
            sqlite3_bind_blob(stamp, 2, &now, sizeof now, SQLITE_STATIC);
            sqlite3_step(stamp);
            sqlite3_reset(stamp);
            if (perMessage) {
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
        }
        if (!perMessage) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // The statements must be finalized before sqlite3_close, which refuses to close a
        // connection that still has some.
        sqlite3_finalize(drop);
        sqlite3_finalize(stamp);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["messages"] = Messages();
}
BENCHMARK(BM_SqliteUpdate)
    ->ArgName("per_message")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The profile context's locks need the thread system, and its lists MAPI's allocators.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    sorvan::InitThreadSystem();
    sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Threads still running are waited for before the thread system they depend on is shut down.
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return 0;
}
