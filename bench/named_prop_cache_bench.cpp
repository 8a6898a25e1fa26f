// GetIDsFromNames of 50 names that a 5,000-name named-property cache knows (numbers and string
// names over eight property sets), beside SQLite in memory answering the same 50 look-ups with an
// indexed SELECT each (an index over signature, property set and name or number).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/common/backend/named_prop_cache.h"
#include "platform/mapi/mapi_allocation.h"

namespace {

using sorvan::NamedPropCache;

// Both benchmarks build their own Names, load all its records under the ids 0x8000 + i, then time
// a loop that resolves the same 50 records from Asked. Loading, and for SQLite the preparing of
// statements, stays outside the timed loop. The records hold pointers into their Names, so that
// object has to outlive every look-up made through them. Must turns a missed insert or look-up
// into an abort, so a time is not reported for failed work.
constexpr int kNames = 5000;
constexpr int kAsked = 50;
constexpr ULONG kSignature = 0x01020304;

GUID SetOf(int i) {
    return MakeOleGuid(0x00062000 + static_cast<DWORD>(i % 8));
}

std::u16string NameOf(int i) {
    const std::string text = "X-Header-" + std::to_string(i);
    return std::u16string(text.begin(), text.end());
}

struct Names {
    std::vector<GUID> sets;
    std::vector<std::u16string> texts;
    std::vector<MAPINAMEID> records;
    Names() {
        // The records keep raw pointers to elements of sets and texts, so neither vector may
        // reallocate while the loop appends. Without these reserves a later push_back could leave
        // earlier lpguid and lpwstrName pointers dangling. A copied Names would still point into
        // the vectors of its source.
        sets.reserve(kNames);
        texts.reserve(kNames);
        records.reserve(kNames);
        for (int i = 0; i < kNames; ++i) {
            sets.push_back(SetOf(i));
            texts.push_back(NameOf(i));
            MAPINAMEID name{};
            name.lpguid = &sets.back();
            // Every third name a string, the others numbers.
            if (i % 3 == 0) {
                name.ulKind = MNID_STRING;
                // data() of a u16string is null-terminated, which the look-ups by -1 length in the
                // SQLite benchmark rely on.
                name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(texts.back().data());
            } else {
                name.ulKind = MNID_ID;
                name.Kind.lID = 0x8000 + i;
            }
            records.push_back(name);
        }
    }
    // The 50 asked, spread over the table.
    std::vector<MAPINAMEID*> Asked() {
        std::vector<MAPINAMEID*> asked;
        for (int k = 0; k < kAsked; ++k) {
            // Steps of 97 from 13 give records 13, 110, 207 up to 4766, all distinct and below
            // kNames. As 97 leaves 1 when divided by 3 and by 8, the kinds and the eight sets take
            // turns: 16 of the 50 are strings (207 is the first) and 34 are numbers.
            asked.push_back(&records[static_cast<std::size_t>((k * 97 + 13) % kNames)]);
        }
        return asked;
    }
};

void Must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::abort();
    }
}

void BM_CacheGetIdsFromNames(benchmark::State& state) {
    Names names;
    NamedPropCache cache(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr);
    (void)cache.Load(kSignature);  // makes the table; no back end to ask
    for (int i = 0; i < kNames; ++i) {
        const MAPINAMEID& name = names.records[static_cast<std::size_t>(i)];
        ULONG id = 0x8000 + static_cast<ULONG>(i);
        Must(cache.GetPropId(kSignature, *name.lpguid, name.ulKind == MNID_STRING ? name.Kind.lpwstrName : nullptr,
                             static_cast<ULONG>(name.Kind.lID), name.ulKind, &id,
                             sorvan::kNamedSkipLookup | sorvan::kNamedInsert) == S_OK,
             "insert");
    }
    std::vector<MAPINAMEID*> asked = names.Asked();
    for (auto _ : state) {
        SPropTagArray* tags = nullptr;
        // Comparing with S_OK exactly also rejects success codes that carry a warning, so one
        // unresolved name would abort the run.
        Must(cache.GetPropIds(kAsked, asked.data(), 0, kSignature, &tags) == S_OK, "GetPropIds");
        benchmark::DoNotOptimize(tags->aulPropTag[0]);
        // The array is made anew by each pass, so its release belongs to the measured cost.
        MAPIFreeBuffer(tags);
    }
}
BENCHMARK(BM_CacheGetIdsFromNames)->Unit(benchmark::kMicrosecond);

void BM_SqliteIndexedSelects(benchmark::State& state) {
    Names names;
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // An INTEGER PRIMARY KEY is the rowid, which SQLite stores in each index entry, so the SELECTs
    // of id below can be answered from the index without visiting the table.
    sqlite3_exec(db,
                 "CREATE TABLE n(id INTEGER PRIMARY KEY, signature INTEGER, pset BLOB, kind INTEGER, name TEXT, "
                 "number INTEGER);"
                 "CREATE INDEX n_number ON n(signature, number, pset);"
                 "CREATE INDEX n_name ON n(signature, name, pset);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO n VALUES(?,?,?,?,?,?)", -1, &insert, nullptr);
    for (int i = 0; i < kNames; ++i) {
        const MAPINAMEID& name = names.records[static_cast<std::size_t>(i)];
        sqlite3_bind_int(insert, 1, 0x8000 + i);
        sqlite3_bind_int64(insert, 2, kSignature);
        // SQLITE_STATIC makes SQLite keep the pointer without copying; names outlives both the
        // inserts and the queries.
        sqlite3_bind_blob(insert, 3, name.lpguid, sizeof(GUID), SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, static_cast<int>(name.ulKind));
        if (name.ulKind == MNID_STRING) {
            sqlite3_bind_text16(insert, 5, name.Kind.lpwstrName, -1, SQLITE_STATIC);
            sqlite3_bind_null(insert, 6);
        } else {
            // Bindings survive sqlite3_reset, so the unused column must be set to null: otherwise
            // record 1, a number, would keep the text "X-Header-0" of record 0.
            sqlite3_bind_null(insert, 5);
            sqlite3_bind_int(insert, 6, name.Kind.lID);
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* byNumber = nullptr;
    sqlite3_stmt* byName = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM n WHERE signature = ? AND number = ? AND pset = ?", -1, &byNumber, nullptr);
    sqlite3_prepare_v2(db, "SELECT id FROM n WHERE signature = ? AND name = ? AND pset = ?", -1, &byName, nullptr);
    std::vector<MAPINAMEID*> asked = names.Asked();
    std::vector<ULONG> tags(kAsked);
    for (auto _ : state) {
        for (int k = 0; k < kAsked; ++k) {
            const MAPINAMEID& name = *asked[static_cast<std::size_t>(k)];
            sqlite3_stmt* query = name.ulKind == MNID_STRING ? byName : byNumber;
            sqlite3_bind_int64(query, 1, kSignature);
            if (name.ulKind == MNID_STRING) {
                sqlite3_bind_text16(query, 2, name.Kind.lpwstrName, -1, SQLITE_STATIC);
            } else {
                sqlite3_bind_int(query, 2, name.Kind.lID);
            }
            sqlite3_bind_blob(query, 3, name.lpguid, sizeof(GUID), SQLITE_STATIC);
            Must(sqlite3_step(query) == SQLITE_ROW, "select");
            // The id goes into the upper half of a property tag, leaving the type zero: record 13
            // has id 0x800D and gives 0x800D0000. The column has to be read before the reset ends
            // the row.
            tags[static_cast<std::size_t>(k)] = static_cast<ULONG>(sqlite3_column_int(query, 0)) << 16;
            sqlite3_reset(query);
        }
        benchmark::DoNotOptimize(tags.data());
    }
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(byNumber);
    sqlite3_finalize(byName);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteIndexedSelects)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
