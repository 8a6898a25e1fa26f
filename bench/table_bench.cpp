// The table engine beside SQLite in memory, on the same rows:
//   - 100,000 rows; a view restricted to about half of them and sorted by time (newest first),
//     built, read in windows of 50 rows, then kept live through 1,000 row changes, each followed
//     by a read of the first window (SQLite: the same SELECT ... WHERE ... ORDER BY ... LIMIT, on
//     an index over the sort key, re-run after each UPDATE);
//   - FindRow on a 5,000-row table of named properties by signature, number and property set
//     (SQLite: the same SELECT on an index over those three columns).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace {

constexpr int kRows = 100000;
constexpr int kWindow = 50;
constexpr int kChanges = 1000;
constexpr ULONG kName = PROP_TAG(PT_UNICODE, 0x6101);
constexpr ULONG kNumber = PROP_TAG(PT_LONG, 0x6102);
constexpr ULONG kTime = PROP_TAG(PT_SYSTIME, 0x6103);

// Spreads small consecutive numbers over 64 bits without randomness, so both engines get the same
// rows and the same changes. Each step can be undone, so different inputs give different results;
// 0 stays 0.
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

struct RowData {
    LONG id;
    std::u16string name;
    LONG number;
    ULONGLONG time;
};

// A row depends only on its id and the salt: the load uses salt 1 and change c uses 2 + c, so a
// changed row gets new values. The number runs from -50 to 49, and 49 of those 100 values are
// above zero, which is why the restriction keeps about half the rows.
RowData MakeRow(LONG id, std::uint64_t salt) {
    const std::uint64_t r = Mix(static_cast<std::uint64_t>(id) * 7919 + salt);
    return {id, u"Subject " + std::u16string(1, static_cast<char16_t>(u'A' + r % 26)),
            static_cast<LONG>(r % 100) - 50, (r >> 8) % 1000000007ULL};
}

// The table is indexed by PR_ROWID, so a known id replaces its row and a new one adds a row. The
// name points into d, which must live through the call; the cast is needed because the MAPI value
// holds a non-const pointer.
HRESULT Put(ITableData* table, const RowData& d) {
    SPropValue values[4] = {};
    values[0].ulPropTag = PR_ROWID;
    values[0].Value.l = d.id;
    values[1].ulPropTag = kName;
    values[1].Value.lpszW = const_cast<LPWSTR>(d.name.c_str());
    values[2].ulPropTag = kNumber;
    values[2].Value.l = d.number;
    values[3].ulPropTag = kTime;
    values[3].Value.ft.dwLowDateTime = static_cast<DWORD>(d.time);
    values[3].Value.ft.dwHighDateTime = static_cast<DWORD>(d.time >> 32);
    SRow row{0, 4, values};
    return table->HrModifyRow(&row);
}

// A benchmark whose table calls fail would time nothing worth reading: it stops at once.
void Must(HRESULT hr) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "table call failed: 0x%08X\n", static_cast<unsigned>(hr));
        std::abort();
    }
}

// QueryRows moves the view's position, so each read seeks from the beginning first. Near the end
// it may return fewer than 50 rows. The row set belongs to the caller and is freed here.
void ReadWindow(IMAPITable* view, LONG at) {
    Must(view->SeekRow(BOOKMARK_BEGINNING, at, nullptr));
    LPSRowSet rows = nullptr;
    Must(view->QueryRows(kWindow, 0, &rows));
    benchmark::DoNotOptimize(rows);
    FreeProws(rows);
}

// Building, sorting, restricting and changing all happen inside the timed loop, so the figure is
// for the table's whole life, as in the SQLite run.
void BM_EngineLiveView(benchmark::State& state) {
    for (auto _ : state) {
        ITableData* table = nullptr;
        Must(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                         TBLTYPE_DYNAMIC, PR_ROWID, nullptr, &table));
        for (LONG id = 0; id < kRows; ++id) {
            Put(table, MakeRow(id, 1));
        }
        IMAPITable* view = nullptr;
        Must(table->HrGetView(nullptr, nullptr, 0, &view));
        SizedSPropTagArray<4> columns{4, {PR_ROWID, kName, kNumber, kTime}};
        Must(view->SetColumns(columns.AsTagArray(), 0));
        // One sort key and no categories, newest first.
        SizedSSortOrderSet<1> newest{1, 0, 0, {{kTime, TABLE_SORT_DESCEND}}};
        Must(view->SortTable(newest.AsSortOrderSet(), 0));
        // Only the tag is set, as the value is already zero. The comparison is strict, so rows
        // whose number is 0 are left out.
        SPropValue zero{};
        zero.ulPropTag = kNumber;
        SRestriction positive{};
        positive.rt = RES_PROPERTY;
        positive.res.resProperty = {RELOP_GT, kNumber, &zero};
        Must(view->Restrict(&positive, 0));
        ULONG count = 0;
        Must(view->GetRowCount(0, &count));
        // Samples one window in twenty: at goes 0, 1000, 2000 and so on. With about 49,000
        // matching rows that is about 49 windows.
        for (LONG at = 0; at < static_cast<LONG>(count); at += kWindow * 20) {
            ReadWindow(view, at);
        }
        for (int c = 0; c < kChanges; ++c) {
            // The new values can move the row within the order, or into or out of the restriction,
            // so the view has to be right again before the read that follows. The same row can
            // come up more than once.
            Put(table, MakeRow(static_cast<LONG>(Mix(static_cast<std::uint64_t>(c)) % kRows), 2 + c));
            ReadWindow(view, 0);
        }
        view->Release();
        table->Release();
    }
}

void Exec(sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

void BM_SqliteLiveView(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        Exec(db, "CREATE TABLE t(rid INTEGER PRIMARY KEY, name TEXT, number INTEGER, time INTEGER)");
        // Lets the query walk the rows by time and stop when the window is full, testing the
        // number on the way, instead of sorting all matches.
        Exec(db, "CREATE INDEX t_time ON t(time DESC)");
        // One transaction for the whole load; otherwise each insert would be a transaction of its
        // own, as the later changes are.
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?,?,?,?)", -1, &insert, nullptr);
        // Replaces the row with the same rid, as Put does in the engine's table. The text length
        // is given in bytes, hence the doubling, and SQLite is told to copy the text because the
        // row is a temporary.
        const auto put = [&](const RowData& d) {
            sqlite3_bind_int64(insert, 1, d.id);
            sqlite3_bind_text16(insert, 2, d.name.c_str(), static_cast<int>(d.name.size() * 2),
                                SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, d.number);
            sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(d.time));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        };
        for (LONG id = 0; id < kRows; ++id) {
            put(MakeRow(id, 1));
        }
        Exec(db, "COMMIT");
        sqlite3_stmt* window = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT rid, name, number, time FROM t WHERE number > 0 ORDER BY time DESC, rid "
                           "LIMIT ? OFFSET ?",
                           -1, &window, nullptr);
        // The first parameter is the limit and the second the offset. The name is fetched as
        // UTF-16, the form the engine's rows hold. The reset ends the read before the next write.
        const auto read = [&](int at) {
            sqlite3_bind_int(window, 1, kWindow);
            sqlite3_bind_int(window, 2, at);
            while (sqlite3_step(window) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_text16(window, 1));
            }
            sqlite3_reset(window);
        };
        sqlite3_stmt* countQuery = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE number > 0", -1, &countQuery, nullptr);
        sqlite3_step(countQuery);
        const int count = sqlite3_column_int(countQuery, 0);
        sqlite3_finalize(countQuery);
        // The same step as in the engine's run, so both read the same number of windows for the
        // same count.
        for (int at = 0; at < count; at += kWindow * 20) {
            read(at);
        }
        for (int c = 0; c < kChanges; ++c) {
            // Must match the engine's choice of row and salt, or the two would do different work.
            put(MakeRow(static_cast<LONG>(Mix(static_cast<std::uint64_t>(c)) % kRows), 2 + c));
            read(0);
        }
        // sqlite3_close refuses to close a connection that still has prepared statements, so they
        // are finalised first.
        sqlite3_finalize(insert);
        sqlite3_finalize(window);
        sqlite3_close(db);
    }
}

// ---- Named properties

constexpr int kNames = 5000;
constexpr ULONG kSignature = PR_MAPPING_SIGNATURE;
constexpr ULONG kSet = 0x1A2C0048;
constexpr ULONG kId = 0x1A2D0003;
constexpr ULONG kKind = 0x1A2E0003;
constexpr ULONG kNumberColumn = 0x1A300003;

// The names share eight property sets, 625 names in each, so the set alone narrows a search very
// little.
GUID SetOf(int i) {
    return MakeOleGuid(0x00062000 + static_cast<DWORD>(i % 8));
}

// The table is filled before the loop, so only building the restriction and finding the row are
// timed.
void BM_EngineFindNamedProperty(benchmark::State& state) {
    ITableData* table = nullptr;
    Must(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, TBLTYPE_DYNAMIC,
                     kId, nullptr, &table));
    BYTE signature[4] = {1, 2, 3, 4};
    for (int i = 0; i < kNames; ++i) {
        GUID set = SetOf(i);
        SPropValue values[5] = {};
        values[0].ulPropTag = kSignature;
        values[0].Value.bin = {4, signature};
        values[1].ulPropTag = kSet;
        values[1].Value.lpguid = &set;
        values[2].ulPropTag = kId;
        // The index column: distinct ids keep the 5,000 rows apart.
        values[2].Value.l = 0x8000 + i;
        values[3].ulPropTag = kKind;
        values[3].Value.l = MNID_ID;
        values[4].ulPropTag = kNumberColumn;
        values[4].Value.l = 0x8100 + i;
        SRow row{0, 5, values};
        Must(table->HrModifyRow(&row));
    }
    IMAPITable* view = nullptr;
    Must(table->HrGetView(nullptr, nullptr, 0, &view));
    int probe = 0;
    for (auto _ : state) {
        // Picks rows in scattered order, and the row always exists. For i = 9 it looks for number
        // 0x8109 in set 9 % 8 = 1. Numbers are unique, so just one row can match.
        const int i = static_cast<int>(Mix(static_cast<std::uint64_t>(probe++)) % kNames);
        GUID set = SetOf(i);
        SPropValue values[3] = {};
        values[0].ulPropTag = kSignature;
        values[0].Value.bin = {4, signature};
        values[1].ulPropTag = kNumberColumn;
        values[1].Value.l = 0x8100 + i;
        values[2].ulPropTag = kSet;
        values[2].Value.lpguid = &set;
        // The restriction is a tree of pointers: all leads to each, and each to values and set.
        // They must stay in scope until FindRow returns.
        SRestriction each[3] = {};
        for (int k = 0; k < 3; ++k) {
            each[k].rt = RES_PROPERTY;
            each[k].res.resProperty = {RELOP_EQ, values[k].ulPropTag, &values[k]};
        }
        SRestriction all{};
        all.rt = RES_AND;
        all.res.resAnd = {3, each};
        // Starts at the beginning each time, so no search depends on where the last one stopped.
        benchmark::DoNotOptimize(view->FindRow(&all, BOOKMARK_BEGINNING, 0));
    }
    view->Release();
    table->Release();
}

void BM_SqliteFindNamedProperty(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    Exec(db,
         "CREATE TABLE n(signature BLOB, pset BLOB, id INTEGER PRIMARY KEY, kind INTEGER, number INTEGER)");
    // Holds the three searched columns, all compared for equality. SQLite stores the row's integer
    // key in each index entry, so the id can be answered without reading the table.
    Exec(db, "CREATE INDEX n_lookup ON n(signature, number, pset)");
    BYTE signature[4] = {1, 2, 3, 4};
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO n VALUES(?,?,?,0,?)", -1, &insert, nullptr);
    Exec(db, "BEGIN");
    for (int i = 0; i < kNames; ++i) {
        GUID set = SetOf(i);
        // The signature outlives the statement, so SQLite may keep the pointer. The set is gone
        // after each pass and has to be copied.
        sqlite3_bind_blob(insert, 1, signature, 4, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, &set, sizeof set, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, 0x8000 + i);
        sqlite3_bind_int(insert, 4, 0x8100 + i);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM n WHERE signature = ? AND number = ? AND pset = ? LIMIT 1", -1,
                       &find, nullptr);
    int probe = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(Mix(static_cast<std::uint64_t>(probe++)) % kNames);
        GUID set = SetOf(i);
        sqlite3_bind_blob(find, 1, signature, 4, SQLITE_STATIC);
        sqlite3_bind_int(find, 2, 0x8100 + i);
        sqlite3_bind_blob(find, 3, &set, sizeof set, SQLITE_TRANSIENT);
        benchmark::DoNotOptimize(sqlite3_step(find));
        // A statement must be reset before it can be bound again for the next probe.
        sqlite3_reset(find);
    }
    sqlite3_finalize(find);
    sqlite3_close(db);
}

// Each pass rebuilds 100,000 rows, so three are enough; the lookups below leave the count to the
// library.
BENCHMARK(BM_EngineLiveView)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteLiveView)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineFindNamedProperty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteFindNamedProperty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
