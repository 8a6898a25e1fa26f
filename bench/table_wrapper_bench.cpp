// The table and advise-sink wrappers beside what they wrap: QueryRows of 10,000 rows x 10 columns
// through CMAPITableWrapper and on the table itself; a body search over 100,000 rows of body and
// attachment names through CMAPITableWrapper (which widens it to the names), on the table itself
// with the same OR, and as SQLite's LIKE over the same two columns in memory; 100 table
// notifications through the local sink wrapper, delivered at once (plain mail) and from the main
// cron's workers (appointments); the server's outgoing-queue rows translated through a map of
// 100,000 entry-ID pairs by CVynMAPITableWrapper.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrapper_bench_support.h"
#include "lib/base/jobs/cron.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/advise_sink_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using sorvan::bench::Check;

// Times table reads, searches and notifications with and without the wrappers, so each wrapper's
// cost is the difference between two runs of the same loop. The input is built once into a global
// fixture that the wrapper benchmarks share and leave unchanged, while the SQLite benchmark
// rebuilds the same body rows for itself. A table benchmark takes a fresh view in every round,
// wraps it when its argument is 1, reads it and releases it, so making the view and the wrapper is
// part of the time. MakeFixture must run before the benchmarks that use the fixture, and
// DropFixture after them.
struct Fixture {
    sorvan::ProfileContext* context = nullptr;
    sorvan::CMsgStoreWrapper* wrapper = nullptr;
    LPTABLEDATA rows = nullptr;                  // 10,000 rows x 10 columns
    LPTABLEDATA queue = nullptr;                 // 1,000 outgoing-queue rows of mapped server IDs
    sorvan::CMsgStoreWrapper* cached = nullptr;  // over a memory store: the local sinks need one
    sorvan::Cron* cron = nullptr;                // the main cron, whose workers deliver deferred batches
    LPTABLEDATA bodies = nullptr;                // 100,000 rows of body and attachment names
};
Fixture g_fixture;

constexpr ULONG kRows = 10000;
constexpr ULONG kQueueRows = 1000;
constexpr ULONG kMapPairs = 100000;
constexpr ULONG kBodyRows = 100000;

// Row r's body and attachment names: every 100th body speaks of the budget, and every 100th row
// (50 rows later) has it in an attachment's name, so the search finds 2,000 rows.
std::string BodyText(ULONG r) {
    std::string body = "Hello, this is message " + std::to_string(r) +
                       " of the body search; it goes on for a while about plans, dates and people";
    if (r % 100 == 0) {
        // The capital B is deliberate input for the searches: they look for "budget" in lower
        // case, so they reach these bodies only by ignoring case.
        body += " and the Budget for next year";
    }
    return body;
}
std::string AttachNames(ULONG r) {
    // The remainder 50 keeps these rows apart from the bodies that match at remainder 0. Of
    // 100,000 rows, 1,000 match by body and another 1,000 by name, so a search that misses either
    // column finds 1,000 instead of 2,000.
    return r % 100 == 50 ? "; notes.txt; budget-2027.xlsx" : "; notes.txt; photo.jpg";
}

// Builds a server entry ID in which only the object number varies, so different numbers give
// different IDs and the same number gives the same bytes again. The queue rows rely on this to
// name IDs that are already in the map.
sorvan::StoreEntryId ServerId(ULONG number) {
    sorvan::StoreEntryId id{};
    id.providerUid = sorvan::kStoreProviderUid;
    id.version = sorvan::kStoreEntryIdVersion;
    id.type = static_cast<BYTE>(MAPI_MESSAGE);
    id.owner = 1;
    id.objectNumber = number;
    id.folderNumber = 2;
    return id;
}

LPTABLEDATA NewTable() {
    LPTABLEDATA data = nullptr;
    // PR_INSTANCE_KEY is the index column, by which HrModifyRow tells one row from another. A row
    // added to this table must carry it, with a value of its own, or it replaces an earlier row.
    Check(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                      TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &data));
    return data;
}

// Builds everything the benchmarks share, aborting when a wrapper or the cron cannot be had. Both
// wrappers get the same settings and so the same context, and the ID pairs added to that context
// further down are the ones meant for the outgoing queue's translation.
void MakeFixture() {
    g_fixture.context = new sorvan::ProfileContext();
    sorvan::ConnectionSettings settings;
    settings.context = g_fixture.context;
    settings.host = u"imap.example";
    settings.user = u"ann";
    g_fixture.wrapper = sorvan::CMsgStoreWrapper::Create(nullptr, nullptr, nullptr, settings, false);
    if (g_fixture.wrapper == nullptr) {
        std::abort();
    }
    mapi::test::MemoryStore* local = mapi::test::MemoryStore::Create();
    g_fixture.cached = sorvan::CMsgStoreWrapper::Create(nullptr, nullptr, local, settings, true);
    // The fixture keeps no reference of its own to the memory store, which is why DropFixture
    // releases only the wrapper over it.
    local->Release();
    g_fixture.cron = new sorvan::Cron();
    if (g_fixture.cached == nullptr || g_fixture.cron->Start(2) != 0) {
        std::abort();
    }
    g_fixture.rows = NewTable();
    for (ULONG r = 0; r < kRows; ++r) {
        SPropValue values[10]{};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof r;
        // The key is the four bytes of the loop counter itself, which makes it unique for each row
        // without building a string.
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&r);
        values[1].ulPropTag = sorvan::PR_WRAPPED_MESSAGE_FLAGS;
        values[1].Value.l = MSGFLAG_READ;
        values[2].ulPropTag = PR_SUBJECT_A;
        values[2].Value.lpszA = const_cast<char*>("a subject of some length");
        values[3].ulPropTag = PR_ACCESS;
        values[3].Value.l = 0x3F;
        values[4].ulPropTag = PR_ACCESS_LEVEL;
        values[4].Value.l = 1;
        values[5].ulPropTag = PR_MESSAGE_SIZE;
        values[5].Value.l = static_cast<LONG>(r);
        values[6].ulPropTag = PR_IMPORTANCE;
        values[6].Value.l = 1;
        values[7].ulPropTag = PR_MESSAGE_CLASS_A;
        values[7].Value.lpszA = const_cast<char*>("IPM.Note");
        values[8].ulPropTag = PR_SENDER_NAME_A;
        values[8].Value.lpszA = const_cast<char*>("Ann Example");
        values[9].ulPropTag = PR_HASATTACH;
        values[9].Value.b = 0;
        SRow row{0, 10, values};
        Check(g_fixture.rows->HrModifyRow(&row));
    }
    g_fixture.bodies = NewTable();
    for (ULONG r = 0; r < kBodyRows; ++r) {
        // Both strings are named locals because the row only points at their characters: they have
        // to live until HrModifyRow has returned.
        const std::string body = BodyText(r);
        const std::string names = AttachNames(r);
        SPropValue values[3]{};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof r;
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&r);
        values[1].ulPropTag = PR_BODY_A;
        values[1].Value.lpszA = const_cast<char*>(body.c_str());
        values[2].ulPropTag = sorvan::PR_ATTACH_NAMES_A;
        values[2].Value.lpszA = const_cast<char*>(names.c_str());
        SRow row{0, 3, values};
        Check(g_fixture.bodies->HrModifyRow(&row));
    }
    // The map: 100,000 pairs; the queue's rows name every hundredth server ID.
    for (ULONG i = 0; i < kMapPairs; ++i) {
        BYTE offline[24] = {};
        // The ID is 24 bytes: four zero bytes, 16 characters at offset 4 and the pair's number at
        // offset 20. The text is exactly 16 characters long, so its terminator is not copied, and
        // only the last four bytes differ between pairs.
        std::memcpy(offline + 4, "localstoreuid!!!", 16);
        std::memcpy(offline + 20, &i, sizeof i);
        const sorvan::StoreEntryId server = ServerId(i);
        Check(g_fixture.context->AddIdMapping(sizeof offline, offline, sizeof server,
                                              reinterpret_cast<const BYTE*>(&server), true));
    }
    g_fixture.queue = NewTable();
    for (ULONG r = 0; r < kQueueRows; ++r) {
        // The step is 100,000 / 1,000 = 100, so row 3 names server ID 300 and the last row, 999,
        // names 99,900. Each is below kMapPairs and therefore has a pair in the map, with the
        // lookups spread over its whole range.
        sorvan::StoreEntryId server = ServerId(r * (kMapPairs / kQueueRows));
        SPropValue values[2]{};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof r;
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&r);
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin.cb = sizeof server;
        values[1].Value.bin.lpb = reinterpret_cast<LPBYTE>(&server);
        SRow row{0, 2, values};
        Check(g_fixture.queue->HrModifyRow(&row));
    }
}

// Takes the fixture down in order of use: the cron is stopped before it is deleted and before the
// store wrapper of the local sinks is released, and the context goes last because both wrappers
// were created with a pointer to it.
void DropFixture() {
    g_fixture.rows->Release();
    g_fixture.bodies->Release();
    g_fixture.queue->Release();
    (void)g_fixture.cron->Stop();
    delete g_fixture.cron;
    g_fixture.cached->Release();
    g_fixture.wrapper->Release();
    delete g_fixture.context;
}

// Frees a row set as QueryRows hands it out: each row's property array is an allocation of its own
// and must go before the set that holds the pointers. A null set skips the loop.
void FreeRows(LPSRowSet rows) {
    for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
        MAPIFreeBuffer(rows->aRow[i].lpProps);
    }
    MAPIFreeBuffer(rows);
}

// Arg 0: the table itself; 1: through CMAPITableWrapper.
void BM_QueryRows(benchmark::State& state) {
    for (auto _ : state) {
        LPMAPITABLE table = nullptr;
        Check(g_fixture.rows->HrGetView(nullptr, nullptr, 0, &table));
        if (state.range(0) != 0) {
            // The pointer is passed by address, so QueryRows and Release below act on whatever the
            // wrapper leaves in it, and both arguments share the rest of the loop.
            Check(g_fixture.wrapper->WrapLocalTable(S_OK, &table, false, 0x2, nullptr));
        }
        LPSRowSet rows = nullptr;
        Check(table->QueryRows(static_cast<LONG>(kRows), 0, &rows));
        benchmark::DoNotOptimize(rows);
        FreeRows(rows);
        table->Release();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_QueryRows)->ArgName("wrapper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Makes a case-blind substring test of one column. The restriction keeps the pointer to the value,
// so the caller's SPropValue must outlive every use of it, and its tag should name the same column
// as the tag given here.
SRestriction BodyContains(ULONG tag, SPropValue* value) {
    SRestriction r{};
    r.rt = RES_CONTENT;
    r.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    r.res.resContent.ulPropTag = tag;
    r.res.resContent.lpProp = value;
    return r;
}

// "budget" in the body, and the rows it matches read (their instance keys). Arg 0: on the table
// itself with the OR over body and attachment names written out; 1: the body search alone
// through CMAPITableWrapper, which adds the names.
void BM_BodyRestrict(benchmark::State& state) {
    SPropValue body{};
    body.ulPropTag = PR_BODY_A;
    body.Value.lpszA = const_cast<char*>("budget");
    SPropValue names{};
    names.ulPropTag = sorvan::PR_ATTACH_NAMES_A;
    names.Value.lpszA = const_cast<char*>("budget");
    // The OR points at this array, which in turn points at the two values above, so all of them
    // are declared outside the loop and stay valid for every round.
    SRestriction either[2] = {BodyContains(PR_BODY_A, &body),
                              BodyContains(sorvan::PR_ATTACH_NAMES_A, &names)};
    SRestriction written{};
    written.rt = RES_OR;
    written.res.resOr.cRes = 2;
    written.res.resOr.lpRes = either;
    // Taken literally this matches only the 1,000 bodies. The check for 2,000 after the loop
    // therefore also proves that the wrapper added the attachment names.
    SRestriction alone = BodyContains(PR_BODY_A, &body);
    const bool wrapped = state.range(0) != 0;
    SizedSPropTagArray<1> keys{1, {PR_INSTANCE_KEY}};
    ULONG matched = 0;
    for (auto _ : state) {
        LPMAPITABLE table = nullptr;
        Check(g_fixture.bodies->HrGetView(nullptr, nullptr, 0, &table));
        if (wrapped) {
            Check(g_fixture.wrapper->WrapLocalTable(S_OK, &table, false, 0xFFFFFFFF, nullptr));
        }
        // Only the key is returned, which keeps the cost of copying matched rows small beside the
        // search. The columns set here limit what QueryRows returns, not what the restriction may
        // test.
        Check(table->SetColumns(keys.AsTagArray(), 0));
        Check(table->Restrict(wrapped ? &alone : &written, 0));
        LPSRowSet rows = nullptr;
        // The limit is the size of the whole table, so one call can return every match and cRows
        // is the full count.
        Check(table->QueryRows(static_cast<LONG>(kBodyRows), 0, &rows));
        matched = rows->cRows;
        FreeRows(rows);
        table->Release();
    }
    if (matched != 2000) {
        std::fprintf(stderr, "body search matched %u rows, not 2000\n", static_cast<unsigned>(matched));
        std::abort();
    }
    state.counters["matched"] = matched;
    // Counts the rows searched, not the 2,000 matched, so the rate compares directly with SQLite's
    // below.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBodyRows);
}
BENCHMARK(BM_BodyRestrict)->ArgName("wrapper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same rows in SQLite in memory (body and names), searched with LIKE on both columns (ASCII
// case ignored, as the search above), the matching rows' ids read.
void BM_SqliteBodyLike(benchmark::State& state) {
    sqlite3* db = nullptr;
    // The BEGIN at the end of the script leaves a transaction open, so the 100,000 inserts share
    // one instead of each committing alone.
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE m(id INTEGER PRIMARY KEY, body TEXT, names TEXT); BEGIN", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (ULONG r = 0; r < kBodyRows; ++r) {
        const std::string body = BodyText(r);
        const std::string names = AttachNames(r);
        sqlite3_bind_int(insert, 1, static_cast<int>(r));
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, needed because both strings
        // are destroyed at the end of each pass.
        sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, names.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A stepped statement must be reset before new values can be bound to it for the next row.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* search = nullptr;
    // The leading % rules out an index lookup, so every round scans the whole table, as the
    // restriction does.
    sqlite3_prepare_v2(db, "SELECT id FROM m WHERE body LIKE '%budget%' OR names LIKE '%budget%'", -1,
                       &search, nullptr);
    ULONG matched = 0;
    for (auto _ : state) {
        // Starts again in each round; otherwise two rounds would add up to 4,000 and fail the
        // check after the loop.
        matched = 0;
        while (sqlite3_step(search) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(search, 0));
            ++matched;
        }
        sqlite3_reset(search);
    }
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(search);
    sqlite3_close(db);
    if (matched != 2000) {
        std::fprintf(stderr, "LIKE matched %u rows, not 2000\n", static_cast<unsigned>(matched));
        std::abort();
    }
    state.counters["matched"] = matched;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBodyRows);
}
BENCHMARK(BM_SqliteBodyLike)->Unit(benchmark::kMillisecond);

// Counts the notifications that reach the client. It lives on the benchmark's stack, so its
// reference counts are fixed numbers and Release never deletes it; whoever creates it must keep it
// alive until the last delivery.
class CountingSink final : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG OnNotify(ULONG, LPNOTIFICATION) override {
        // Deliveries may come from the cron's workers, so the count is atomic, and the release
        // order pairs with the acquire load in the waiting loop.
        calls.fetch_add(1, std::memory_order_release);
        return 0;
    }
    std::atomic<int> calls{0};
};

// 100 batches of one added row: arg 0 plain mail (delivered at once), 1 appointments (workers).
void BM_TableNotifications(benchmark::State& state) {
    CountingSink client;
    const char* messageClass = state.range(0) != 0 ? "IPM.Appointment" : "IPM.Note";
    ULONG key = 1;
    SPropValue values[3]{};
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin.cb = sizeof key;
    values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&key);
    // The flags' value stays 0 from the zeroed array.
    values[1].ulPropTag = sorvan::PR_WRAPPED_MESSAGE_FLAGS;
    values[2].ulPropTag = PR_MESSAGE_CLASS_A;
    values[2].Value.lpszA = const_cast<char*>(messageClass);
    NOTIFICATION n{};
    n.ulEventType = fnevTableModified;
    n.info.tab.ulTableEvent = TABLE_ROW_ADDED;
    n.info.tab.propIndex = values[0];
    n.info.tab.row.cValues = 3;
    n.info.tab.row.lpProps = values;
    sorvan::COffAdviseSinkWrapper* sink =
        sorvan::COffAdviseSinkWrapper::Create(&client, false, g_fixture.cached);
    int expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            (void)sink->OnNotify(1, &n);
        }
        // The sink's count is never reset, so the target grows with it: the third round waits for
        // 300 calls.
        expected += 100;
        // Mail delivered at once has already reached the target here and does not wait; for
        // appointments this adds the workers' time to the round. It relies on one client call for
        // each OnNotify, as with fewer the loop would never end. It also ensures the counted calls
        // have arrived before the sink is released and the client leaves the stack.
        while (client.calls.load(std::memory_order_acquire) < expected) {
            std::this_thread::yield();
        }
    }
    sink->Release();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
// Real time is used because the workers' share of the deferred case does not show in this thread's
// CPU time.
BENCHMARK(BM_TableNotifications)->ArgName("deferred")->Arg(0)->Arg(1)->UseRealTime();

// The outgoing queue's 1,000 rows through CVynMAPITableWrapper (arg 1) or raw (arg 0).
void BM_OutgoingQueueRows(benchmark::State& state) {
    for (auto _ : state) {
        LPMAPITABLE table = nullptr;
        Check(g_fixture.queue->HrGetView(nullptr, nullptr, 0, &table));
        if (state.range(0) != 0) {
            // This wrapper was created with the context that holds the 100,000 pairs, so the rows
            // read below have their IDs looked up in a map a hundred times larger than the queue.
            Check(g_fixture.wrapper->WrapRemoteTable(S_OK, &table, nullptr));
        }
        LPSRowSet rows = nullptr;
        Check(table->QueryRows(static_cast<LONG>(kQueueRows), 0, &rows));
        benchmark::DoNotOptimize(rows);
        FreeRows(rows);
        table->Release();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kQueueRows);
}
BENCHMARK(BM_OutgoingQueueRows)->ArgName("wrapper")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The fixture's two functions are handed over rather than called here, leaving it to the
    // runner to place them around the benchmarks.
    return sorvan::bench::RunWrapperBenchmarks(argc, argv, &MakeFixture, &DropFixture);
}
