// The local store's tables over one folder of 100,000 messages (bodies of 10 KiB, a subject, a
// delivery time, PR_IMPORTANCE and the wrappers' bitmask 0x32D80003): opening its contents table,
// Restrict (a substring of the subject, a range of delivery times, a bit of 0x32D80003; a word in
// the bodies, which the table reads from the file), SortTable,
// QueryRows windows, FindRow, and a live sorted view through 1,000 saves; beside SQLite's indexed
// queries on the same file (an index on props(pid, value)). The peak resident size after the
// table is open is a counter ("peak_rss_mb"): the table holds no bodies.
// SORVAN_BENCH_TABLE_MESSAGES changes the count (a quick look); the file is made once, in the
// folder the benchmark is run from.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

// The low half, 0x0003, is the type of a 32-bit integer; the high half, 0x32D8, is the pid 13016
// in the SQL below.
constexpr ULONG kFlagsShadow = 0x32D80003;
constexpr ULONG kAttachmentNames = 0x32D7001E;
constexpr LONGLONG kFirstDay = 133000000000000000LL;  // a FILETIME in 2022
// FILETIME counts steps of 100 nanoseconds: 86,400 seconds times 10,000,000.
constexpr LONGLONG kDay = 864000000000LL;
// SaveOne draws with % 8, so the number of words must stay eight or change there too. The
// benchmarks search for "invoice", "lunch" and "draft", so these must stay in the list.
const char* const kWords[] = {"alpha", "report", "invoice", "meeting", "travel", "lunch", "budget", "draft"};

// The count is also part of the file's name, so a different count gets a file of its own.
int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_TABLE_MESSAGES", 100000);
}

// Both interfaces stay open until the process ends; the benchmarks borrow them and must not
// release them.
struct Fixture {
    std::string path;
    LPMDB store = nullptr;
    LPMAPIFOLDER folder = nullptr;
};

// Saves message number i. With the generator's fixed seed the same count gives the same mix of
// values, and the body is shared by all messages.
void SaveOne(LPMAPIFOLDER folder, int i, std::mt19937& random, const std::string& body) {
    LPMESSAGE message = nullptr;
    if (FAILED(folder->CreateMessage(nullptr, 0, &message))) {
        std::abort();
    }
    // Two words and the number, such as "lunch draft 17". A given word is in a subject with a
    // chance of 15 in 64, about 23 percent.
    const std::string subject = std::string(kWords[random() % 8]) + " " + kWords[random() % 8] + " " + std::to_string(i);
    SPropValue values[5] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>(body.c_str());
    values[2].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // Whole days only, from day 0 to day 364; the two halves of the 64-bit number then go into the
    // FILETIME fields.
    const LONGLONG when = kFirstDay + static_cast<LONGLONG>(random() % 365) * kDay;
    values[2].Value.ft.dwLowDateTime = static_cast<DWORD>(when);
    values[2].Value.ft.dwHighDateTime = static_cast<DWORD>(when >> 32);
    values[3].ulPropTag = PR_IMPORTANCE;
    values[3].Value.l = static_cast<LONG>(random() % 3);
    values[4].ulPropTag = kFlagsShadow;
    // Values 0 to 15, so the bit that BM_Restrict tests is set in about half the messages.
    values[4].Value.l = static_cast<LONG>(random() % 16);
    if (FAILED(message->SetProps(5, values, nullptr)) || FAILED(message->SaveChanges(0))) {
        std::abort();
    }
    message->Release();
}

// The store of the benchmarks, made once: its folder holds Messages() messages.
Fixture& Store() {
    // Runs once, on the first call to Store, and later calls get the same open store.
    static Fixture fixture = [] {
        Fixture f;
        std::filesystem::create_directories("localstore-tables-bench");
        f.path = "localstore-tables-bench/tables-" + std::to_string(Messages()) + ".db";
        // True when the file was there before. It has to be asked before the store is opened,
        // since opening creates the file. An existing file is used as it stands, so a change to
        // what SaveOne writes shows only once the file has been deleted.
        const bool made = std::filesystem::exists(f.path);
        if (FAILED(mapi::localstore::OpenLocalStore(f.path, {}, &f.store))) {
            std::abort();
        }
        f.folder = sorvan::bench::Subtree(f.store);
        if (!made) {
            std::mt19937 random(7);
            const std::string body(10 * 1024, 'b');
            for (int i = 0; i < Messages(); ++i) {
                SaveOne(f.folder, i, random, body);
            }
        }
        return f;
    }();
    return fixture;
}

// Each caller gets a table of its own, with its own sort order, restriction and position, and must
// release it.
LPMAPITABLE OpenContents() {
    LPMAPITABLE table = nullptr;
    if (FAILED(Store().folder->GetContentsTable(0, &table))) {
        std::abort();
    }
    // The template argument, the count and the list must agree, so a new column changes all three.
    // The body is left out on purpose: this table is meant to be measured without it.
    SizedSPropTagArray<5> columns{5, {PR_INSTANCE_KEY, PR_SUBJECT_A, PR_MESSAGE_DELIVERY_TIME, PR_IMPORTANCE, kFlagsShadow}};
    if (FAILED(table->SetColumns(columns.AsTagArray(), 0))) {
        std::abort();
    }
    return table;
}

void BM_OpenContentsTable(benchmark::State& state) {
    // Makes the file, if need be, before the timed loop starts.
    Store();
    for (auto _ : state) {
        LPMAPITABLE table = OpenContents();
        ULONG count = 0;
        static_cast<void>(table->GetRowCount(0, &count));
        benchmark::DoNotOptimize(count);
        // The peak belongs to the whole process and never falls, so it includes whatever ran
        // earlier. Filling a new file in the same run counts as well; a figure for the table alone
        // needs an existing file and this benchmark run by itself.
        state.counters["peak_rss_mb"] = sorvan::bench::PeakRssMb();
        table->Release();
    }
}
BENCHMARK(BM_OpenContentsTable)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Restricts `table` once an iteration and counts its rows; releases the table.
void RestrictEach(benchmark::State& state, LPMAPITABLE table, SRestriction& restriction, bool peakMemory) {
    // A new restriction replaces the one before, so each pass starts from all the rows and not
    // from the last result. The counters are overwritten, not summed.
    for (auto _ : state) {
        if (FAILED(table->Restrict(&restriction, 0))) {
            std::abort();
        }
        ULONG count = 0;
        static_cast<void>(table->GetRowCount(0, &count));
        state.counters["rows"] = count;
        if (peakMemory) {
            state.counters["peak_rss_mb"] = sorvan::bench::PeakRssMb();
        }
    }
    table->Release();
}

// The three restrictions the wrappers send.
void BM_Restrict(benchmark::State& state) {
    // Builds the word and the date range for every case, and the switch picks which one is sent.
    // The restriction only points at these locals, which is enough because RestrictEach returns
    // before they go.
    LPMAPITABLE table = OpenContents();
    SPropValue word{};
    word.ulPropTag = PR_SUBJECT_A;
    word.Value.lpszA = const_cast<LPSTR>("invoice");
    SPropValue from{};
    SPropValue to{};
    from.ulPropTag = to.ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // Day 100 is included and day 130 is not: 30 of 365 days, or about 8,200 rows of 100,000.
    const LONGLONG start = kFirstDay + 100 * kDay;
    const LONGLONG end = kFirstDay + 130 * kDay;
    from.Value.ft = {static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
    to.Value.ft = {static_cast<DWORD>(end), static_cast<DWORD>(end >> 32)};
    SRestriction range[2] = {};
    range[0].rt = range[1].rt = RES_PROPERTY;
    range[0].res.resProperty = {RELOP_GE, PR_MESSAGE_DELIVERY_TIME, &from};
    range[1].res.resProperty = {RELOP_LT, PR_MESSAGE_DELIVERY_TIME, &to};
    SRestriction restriction{};
    switch (state.range(0)) {
        case 0:
            restriction.rt = RES_CONTENT;
            restriction.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT_A, &word};
            break;
        case 1:
            restriction.rt = RES_AND;
            restriction.res.resAnd = {2, range};
            break;
        default:
            restriction.rt = RES_BITMASK;
            // BMR_NEZ keeps a row when the value and the mask share a bit: 5 & 4 is 4 and passes,
            // 3 & 4 is 0 and does not.
            restriction.res.resBitMask = {BMR_NEZ, kFlagsShadow, 4};
            break;
    }
    RestrictEach(state, table, restriction, false);
}
BENCHMARK(BM_Restrict)->ArgName("substring_date_bitmask")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A word in the body, as the wrappers send it (ORed with the same clause on the attachment names
// 0x32D7001E): the rows hold no bodies, so each one is read from the file.
void BM_RestrictBody(benchmark::State& state) {
    // SaveOne's bodies hold nothing but the letter b, so the word is in none of them and each has
    // to be searched to its end.
    LPMAPITABLE table = OpenContents();
    SPropValue word{};
    word.ulPropTag = PR_BODY_A;
    word.Value.lpszA = const_cast<LPSTR>("invoice");
    SPropValue names{};
    names.ulPropTag = kAttachmentNames;
    names.Value.lpszA = const_cast<LPSTR>("invoice");
    SRestriction either[2] = {};
    either[0].rt = either[1].rt = RES_CONTENT;
    either[0].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_BODY_A, &word};
    either[1].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, kAttachmentNames, &names};
    SRestriction restriction{};
    restriction.rt = RES_OR;
    restriction.res.resOr = {2, either};
    // The peak is recorded here because 100,000 bodies of 10 KiB come to about 977 MB: a table
    // that kept them while searching would show it.
    RestrictEach(state, table, restriction, true);
}
BENCHMARK(BM_RestrictBody)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SortTable(benchmark::State& state) {
    LPMAPITABLE table = OpenContents();
    // The first number is the count of sort keys; the two zeros mean no categories and none
    // expanded.
    SizedSSortOrderSet<2> order{2, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}, {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
    SizedSSortOrderSet<1> plain{1, 0, 0, {{PR_INSTANCE_KEY, TABLE_SORT_ASCEND}}};
    bool flip = false;
    for (auto _ : state) {
        // The two orders take turns so that the table never gets the order it already has, which
        // it could answer without sorting. The time shown is thus a mean over a two-key sort and a
        // sort by instance key.
        if (FAILED(table->SortTable(flip ? plain.AsSortOrderSet() : order.AsSortOrderSet(), 0))) {
            std::abort();
        }
        flip = !flip;
    }
    table->Release();
}
BENCHMARK(BM_SortTable)->UseRealTime()->Unit(benchmark::kMillisecond);

// Windows of 50 rows at random places, and FindRow of a subject from the beginning.
void BM_QueryRowsWindows(benchmark::State& state) {
    LPMAPITABLE table = OpenContents();
    std::mt19937 random(3);
    for (auto _ : state) {
        // The position is a fraction of the table: 250 of 1000 is row 25,000 of 100,000. The
        // furthest, 999, still leaves 100 rows for the window, but with 10,000 messages it would
        // leave 10 and the window would come back short.
        if (FAILED(table->SeekRowApprox(random() % 1000, 1000))) {
            std::abort();
        }
        LPSRowSet rows = nullptr;
        static_cast<void>(table->QueryRows(50, 0, &rows));
        // Frees the row set together with the properties of each row, which a plain MAPIFreeBuffer
        // of the set would leave behind.
        FreeProws(rows);
    }
    table->Release();
}
BENCHMARK(BM_QueryRowsWindows)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FindRow(benchmark::State& state) {
    // One subject in 64 begins with these two words, so the search tends to end after some dozens
    // of rows and does not cross the table.
    LPMAPITABLE table = OpenContents();
    const std::string wanted = "lunch draft";
    SPropValue word{};
    word.ulPropTag = PR_SUBJECT_A;
    word.Value.lpszA = const_cast<LPSTR>(wanted.c_str());
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    // Without FL_IGNORECASE the case has to match as well.
    restriction.res.resContent = {FL_PREFIX, PR_SUBJECT_A, &word};
    for (auto _ : state) {
        // FindRow moves the table's position to the row it finds. Starting from the beginning each
        // time makes every pass do the same search.
        static_cast<void>(table->FindRow(&restriction, BOOKMARK_BEGINNING, 0));
    }
    table->Release();
}
BENCHMARK(BM_FindRow)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Lives on the benchmark's stack. AddRef and Release return fixed numbers and delete nothing, so
// holding a reference does not keep the sink alive: the table must be unadvised before the sink
// goes out of scope.
class CountingSink final : public IMAPIAdviseSink {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG OnNotify(ULONG count, LPNOTIFICATION) override {
        // One call may carry several notifications, so this counts events and not calls.
        told += count;
        return 0;
    }
    ULONG told = 0;
};

// A live view sorted by importance while 1,000 saves change messages' importance.
void BM_LiveSortedViewThroughSaves(benchmark::State& state) {
    LPMAPITABLE table = OpenContents();
    SizedSSortOrderSet<1> order{1, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}}};
    // Sorted by the very property the loop changes, so a save can move its row within the view.
    static_cast<void>(table->SortTable(order.AsSortOrderSet(), 0));
    CountingSink sink;
    ULONG_PTR connection = 0;
    static_cast<void>(table->Advise(fnevTableModified, &sink, &connection));
    std::vector<std::vector<BYTE>> ids;
    {
        // A second table fetches the IDs, so the columns and position of the watched one stay
        // untouched. With PR_ENTRYID as the only column, lpProps[0] below is the ID. A folder with
        // fewer than 1000 messages gives as many as it has.
        SizedSPropTagArray<1> idColumn{1, {PR_ENTRYID}};
        LPMAPITABLE other = nullptr;
        LPSRowSet rows = nullptr;
        if (FAILED(Store().folder->GetContentsTable(0, &other)) || FAILED(other->SetColumns(idColumn.AsTagArray(), 0)) ||
            FAILED(other->QueryRows(1000, 0, &rows))) {
            std::abort();
        }
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SBinary& bin = rows->aRow[i].lpProps[0].Value.bin;
            // Copied because the bytes belong to the row set, which is freed after the loop.
            ids.emplace_back(bin.lpb, bin.lpb + bin.cb);
        }
        FreeProws(rows);
        other->Release();
    }
    LONG importance = 0;
    for (auto _ : state) {
        for (auto& id : ids) {
            ULONG type = 0;
            LPMESSAGE message = nullptr;
            // MAPI_MODIFY is needed, or the message could be opened for reading only and the save
            // below would fail.
            if (FAILED(Store().store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                                nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)))) {
                std::abort();
            }
            SPropValue value{};
            value.ulPropTag = PR_IMPORTANCE;
            // The counter runs on from message to message, giving 0, 1, 2, 0 and so on. The new
            // values are saved in the shared file and stay there for later runs.
            value.Value.l = importance++ % 3;
            if (FAILED(HrSetOneProp(message, &value)) || FAILED(message->SaveChanges(0))) {
                std::abort();
            }
            message->Release();
        }
    }
    state.counters["notifications"] = sink.told;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
    // Has to come before the function ends, since the table holds a pointer to the sink on this
    // stack.
    static_cast<void>(table->Unadvise(connection));
    table->Release();
}
BENCHMARK(BM_LiveSortedViewThroughSaves)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// SQLite's own answer on the same file, through an index on props(pid, value): the same three
// restrictions and the sort, as SQL, and (4) the word in the bodies.
std::int64_t Le(const unsigned char* bytes, int size) {
    // Reads the bytes as a little-endian number, from the last one down: 0x10 0x27 gives 0x27
    // first and then 0x2710, which is 10000. No bytes give 0, and the caller must not pass more
    // than eight.
    std::int64_t v = 0;
    for (int i = size - 1; i >= 0; --i) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

// The SQL function le(value). NULL, an empty blob and a blob of more than eight bytes all give 0,
// which keeps Le within its limit.
void LeFunction(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(args[0]));
    const int size = sqlite3_value_bytes(args[0]);
    sqlite3_result_int64(context, bytes == nullptr || size > 8 ? 0 : Le(bytes, size));
}

void BM_SqliteIndexed(benchmark::State& state) {
    // The store has to exist and be filled first: sqlite3_open would otherwise work on an empty
    // file without a props table.
    Store();
    sqlite3* db = nullptr;
    // The steps depend on each other and || stops at the first failure. The index stays in the
    // file, so later runs find it there, and saves through the store have to keep it up to date
    // from then on.
    if (sqlite3_open(Store().path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS bench_pid_value ON props(pid, value)", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_create_function(db, "le", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, LeFunction, nullptr,
                                nullptr) != SQLITE_OK) {
        std::abort();
    }
    // The same days as in BM_Restrict, so the two row counts can be compared. The pid 3590 is
    // 0x0E06, the high half of PR_MESSAGE_DELIVERY_TIME. The string must outlive the prepare
    // below, as the list only points into it.
    const std::string range = "SELECT count(*) FROM props WHERE pid = 3590 AND le(value) >= " +
                              std::to_string(kFirstDay + 100 * kDay) + " AND le(value) < " +
                              std::to_string(kFirstDay + 130 * kDay);
    // The benchmark's argument is the index into this list, so the order must match the arguments
    // registered below. The pids 55 and 4096 are 0x0037, the subject, and 0x1000, the body.
    // lower() does the work of FL_IGNORECASE, and the cast turns the stored bytes into text for
    // it.
    const char* queries[] = {
        "SELECT count(*) FROM props WHERE pid = 55 AND instr(lower(CAST(value AS TEXT)), 'invoice') > 0",
        range.c_str(),
        "SELECT count(*) FROM props WHERE pid = 13016 AND (le(value) & 4) != 0",
        "SELECT count(*) FROM (SELECT node FROM props WHERE pid = 55 ORDER BY value)",
        "SELECT count(*) FROM props WHERE pid = 4096 AND instr(lower(CAST(value AS TEXT)), 'invoice') > 0",
    };
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, queries[state.range(0)], -1, &query, nullptr) != SQLITE_OK) {
        std::abort();
    }
    for (auto _ : state) {
        // A count(*) gives exactly one row, even when nothing matches, so any other result is an
        // error. The column is read before the reset, which ends the row and lets the next pass
        // run the query again.
        if (sqlite3_step(query) != SQLITE_ROW) {
            std::abort();
        }
        state.counters["rows"] = static_cast<double>(sqlite3_column_int64(query, 0));
        sqlite3_reset(query);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteIndexed)
    ->ArgName("substring_date_bitmask_sort")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
