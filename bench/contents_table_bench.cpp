// The server-backed contents table over 100,000 UIDs behind the fake back end, which answers from
// precomputed lists (so the figures are the table's own work), beside SQLite in memory on the
// same rows (an indexed table of uid, subject, size): opening the folder, reading windows of 20
// rows (not loaded, then loaded), 1,000 new messages placed under 20 sorted views, a restriction
// and a sort taking 50,000-UID replies, FindRow with a 10,000-UID result, 5,000 deletions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using namespace sorvan;

// Runs the same kinds of folder work through the contents table and through SQLite, over UIDs 1 to
// kUids whose subject and size follow from the UID by the same formulas on both sides. On the
// table's side, Contents ties together the fake back end, a stub folder, the table data and its
// views. The fake does not evaluate a sort or restriction: it hands out scripted answers, so
// enough of them must be queued before the step that uses them. Where set-up must be repeated for
// each iteration, timing is paused around it.
constexpr std::uint32_t kUids = 100000;
constexpr std::size_t kForever = 1u << 20;

// Stands in for both the folder and its store with the least the table needs: no named properties,
// no support object, no notifications and no cached open messages. It borrows the back end, which
// must outlive it.
class BenchFolder final : public ContentsFolder, public ContentsStore {
public:
    explicit BenchFolder(CBackEnd* backEnd) : backEnd_(backEnd) { MakeFolderEntryId(7, 77, reinterpret_cast<BYTE*>(&id_)); }
    CBackEnd* BackEnd() override { return backEnd_; }
    ContentsStore* Store() override { return this; }
    const StoreEntryId& EntryId() const override { return id_; }
    NamedPropCache* Names() override { return nullptr; }
    ULONG ObjectFlags() const override { return 0; }
    ULONG FolderKind() const override { return 0; }
    HRESULT Advise(ULONG, const BYTE*, ULONG, IMAPIAdviseSink*, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Unadvise(ULONG_PTR) override { return S_OK; }
    IMAPISupport* Support() override { return nullptr; }
    bool OpenMessageCacheHolds(ULONG) override { return false; }
    void ResetOpenMessageCache() override {}

private:
    CBackEnd* backEnd_;
    StoreEntryId id_{};
};

// Owns the storage that its SRow points to: the key, the subject and the value array. The pointers
// lead back into the object itself, so a Row must be used where it was built and not copied or
// moved.
struct Row {
    // The last letter cycles through the alphabet: UID 1 gives b, UID 25 gives z and UID 26 gives
    // a.
    explicit Row(std::uint32_t uid) : subject(u"subject " + std::u16string(1, static_cast<char16_t>(u'a' + uid % 26))) {
        // The instance key is the UID in bytes 0 to 3 and the folder number in bytes 4 to 7, both
        // in host byte order. The 77 is the same number BenchFolder builds its entry ID with.
        std::memcpy(key, &uid, 4);
        const std::uint32_t folder = 77;
        std::memcpy(key + 4, &folder, 4);
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin = {8, key};
        values[1].ulPropTag = PR_SUBJECT_W;
        values[1].Value.lpszW = subject.data();
        values[2].ulPropTag = PR_MESSAGE_SIZE;
        values[2].Value.l = static_cast<LONG>(uid % 5000);
        row = {0, 3, values};
    }
    BYTE key[8];
    std::u16string subject;
    SPropValue values[3] = {};
    SRow row{};
};

// The table data and `views` views, all answers precomputed: the folder newest first, every
// fetch answered with rows, every sort and search with `reply`, every neighbour query with the
// UID after the newest.
struct Contents {
    // Must stay declared before folder, whose initialiser reads it; members are initialised in the
    // order of declaration.
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    BenchFolder folder{backEnd};
    CMTableData* table = nullptr;
    std::vector<IMAPITable*> views;
    std::vector<std::uint32_t> reply;

    explicit Contents(std::vector<std::uint32_t> sortReply = {}) : reply(std::move(sortReply)) {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // Answers the search made by LoadUids below with the UIDs from 100,000 down to 1.
        backEnd->ScriptSearch([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
            out->Reserve(kUids);
            for (std::uint32_t uid = kUids; uid >= 1; --uid) {
                out->Add(uid);
            }
            return S_OK;
        });
        for (std::size_t k = 0; k < 64; ++k) {
            // Each handler keeps a pointer to this object and reads reply when it is called, so a
            // Contents must stay at its address while its back end can still be asked. The 64
            // answers bound how many sorts and searches can run before more are scripted.
            backEnd->ScriptSearchOrSort([this](const StoreEntryId&, CommandBuffer&, UidArray* out) {
                for (const std::uint32_t uid : reply) {
                    out->Add(uid);
                }
                return S_OK;
            });
        }
        (void)CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, &folder,
                              TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &table, MAPI_UNICODE);
        (void)table->LoadUids(false);
    }
    ~Contents() {
        // Views go first, then the table they came from, then the back end; the folder, being a
        // member, is destroyed after this body.
        for (IMAPITable* view : views) {
            view->Release();
        }
        table->Release();
        backEnd->Release();
    }
    // The view belongs to Contents, which releases it in its destructor; callers must not release
    // it themselves.
    IMAPITable* NewView() {
        IMAPITable* view = nullptr;
        (void)table->HrGetView(nullptr, nullptr, 0, &view);
        views.push_back(view);
        return view;
    }
    void ScriptFetches(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            // One script serves one fetch, making a row for each UID asked for and putting it into
            // the table data as a real fetch would.
            backEnd->ScriptFetchTableRows([](const StoreEntryId&, ULONG, CMTableData* data, const UidArray* uids,
                                             NamedPropCache*, ULONG, bool) {
                for (const std::uint32_t uid : uids->Logical()) {
                    Row row(uid);
                    (void)data->HrModifyRow(&row.row);
                }
                return S_OK;
            });
        }
    }
};

void BM_ContentsOpen(benchmark::State& state) {
    for (auto _ : state) {
        // Building the scripts, loading the UIDs and tearing everything down all fall inside the
        // timing. BM_SqliteOpen likewise includes filling and closing its database.
        Contents contents;
        benchmark::DoNotOptimize(contents.NewView());
    }
}
BENCHMARK(BM_ContentsOpen)->Unit(benchmark::kMillisecond);

void BM_ContentsWindows(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    Contents contents;
    IMAPITable* view = contents.NewView();
    // Queues 1,048,576 / 64 = 16,384 fetch answers.
    contents.ScriptFetches(kForever / 64);
    if (loaded) {
        // Reads 500 windows of 20 from the start, which loads the first 10,000 rows.
        for (std::uint32_t k = 0; k < 500; ++k) {
            SRowSet* rows = nullptr;
            (void)view->QueryRows(20, 0, &rows);
            FreeProws(rows);
        }
    }
    std::uint32_t at = 0;
    for (auto _ : state) {
        (void)view->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(at), nullptr);
        SRowSet* rows = nullptr;
        (void)view->QueryRows(20, 0, &rows);
        FreeProws(rows);
        // Wraps at 10,000 in the loaded case, so the timed windows stay within the rows read
        // above. Otherwise the walk covers the whole folder, 5,000 windows before it comes back to
        // the start.
        at = (at + 20) % (loaded ? 10000 : kUids);
    }
}
BENCHMARK(BM_ContentsWindows)->Arg(0)->Arg(1);

void BM_ContentsPlacements(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint32_t> bySubject;
        for (std::uint32_t uid = 1; uid <= kUids; ++uid) {
            bySubject.push_back(uid);
        }
        // Kept on the heap so that it can be destroyed by reset while timing is paused.
        auto made = std::make_unique<Contents>(bySubject);
        Contents& contents = *made;
        for (int k = 0; k < 20; ++k) {
            IMAPITable* view = contents.NewView();
            // Each of the 20 sorts takes one of the 64 scripted replies, and gets the ascending
            // UID list whatever column it names.
            SizedSSortOrderSet<1> order = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
            (void)view->SortTable(order.AsSortOrderSet(), 0);
        }
        std::uint32_t next = kUids + 1;
        // 1,000 rows under 20 views make 20,000 queries at one for each view and row; the factor
        // 21 leaves 1,000 to spare.
        for (std::size_t k = 0; k < 1000 * 21; ++k) {
            contents.backEnd->ScriptGetSortNeighbour(
                [](const StoreEntryId&, CommandBuffer&, CommandBuffer&, ULONG uid, UidArray* out) {
                    // Whatever the new UID, its neighbour is kUids, the last UID of the scripted
                    // sort reply.
                    out->Add(uid);
                    out->Add(kUids);
                    return S_OK;
                });
        }
        state.ResumeTiming();
        {
            // Taken once around all the placements. The inner block ends the lock before
            // made.reset() releases the back end it refers to.
            const CBackEnd::ScopedLock held(contents.backEnd);
            for (int k = 0; k < 1000; ++k) {
                // UIDs 100,001 to 101,000 are above those loaded, so each call adds a row and does
                // not change an existing one.
                Row row(next++);
                (void)contents.table->HrModifyRow(&row.row);
            }
        }
        // Tearing the folder's table down is not part of placing rows (nor is closing the
        // database on SQLite's side).
        state.PauseTiming();
        made.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ContentsPlacements)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ContentsRestrictAndSort(benchmark::State& state) {
    std::vector<std::uint32_t> half;
    // The 50,000 even UIDs are the reply to both the restriction and the sort, whatever their
    // conditions say.
    for (std::uint32_t uid = 2; uid <= kUids; uid += 2) {
        half.push_back(uid);
    }
    for (auto _ : state) {
        state.PauseTiming();
        Contents contents(half);
        IMAPITable* view = contents.NewView();
        state.ResumeTiming();
        SPropValue size{};
        size.ulPropTag = PR_MESSAGE_SIZE;
        size.Value.l = 100;
        SRestriction larger{};
        larger.rt = RES_PROPERTY;
        larger.res.resProperty = {RELOP_GT, PR_MESSAGE_SIZE, &size};
        (void)view->Restrict(&larger, 0);
        SizedSSortOrderSet<1> order = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
        (void)view->SortTable(order.AsSortOrderSet(), 0);
        // A sort order with no columns takes the view back to its default order.
        SizedSSortOrderSet<1> none = {0, 0, 0, {}};
        (void)view->SortTable(none.AsSortOrderSet(), 0);
    }
}
BENCHMARK(BM_ContentsRestrictAndSort)->Unit(benchmark::kMillisecond);

void BM_ContentsFindRow(benchmark::State& state) {
    std::vector<std::uint32_t> found;
    for (std::uint32_t uid = 10; uid <= kUids; uid += 10) {
        found.push_back(uid);
    }
    Contents contents(found);
    IMAPITable* view = contents.NewView();
    SPropValue size{};
    size.ulPropTag = PR_MESSAGE_SIZE;
    size.Value.l = 100;
    SRestriction larger{};
    larger.rt = RES_PROPERTY;
    larger.res.resProperty = {RELOP_GT, PR_MESSAGE_SIZE, &size};
    // Matches the 64 answers that the Contents constructor queued.
    std::size_t scripted = 64;
    for (auto _ : state) {
        // Counts down one answer for each FindRow. Iterations 1 to 64 see 64 down to 1; the 65th
        // sees 0 and refills. The decrement has by then wrapped the unsigned counter, so it is set
        // again below, to 63 because this iteration uses one of the new answers.
        if (scripted-- == 0) {
            state.PauseTiming();
            for (int k = 0; k < 64; ++k) {
                // Captures found by reference, which holds because found is declared before
                // contents and so outlives its back end.
                contents.backEnd->ScriptSearchOrSort([&found](const StoreEntryId&, CommandBuffer&, UidArray* out) {
                    for (const std::uint32_t uid : found) {
                        out->Add(uid);
                    }
                    return S_OK;
                });
            }
            scripted = 63;
            state.ResumeTiming();
        }
        (void)view->FindRow(&larger, BOOKMARK_CURRENT, 0);
    }
}
BENCHMARK(BM_ContentsFindRow)->Unit(benchmark::kMicrosecond);

void BM_ContentsDeletions(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Contents contents;
        for (int k = 0; k < 20; ++k) {
            contents.NewView();
        }
        state.ResumeTiming();
        // Declared after contents, so the lock is released before the destructor of contents lets
        // go of the back end.
        const CBackEnd::ScopedLock held(contents.backEnd);
        for (std::uint32_t uid = 1; uid <= 5000; ++uid) {
            BYTE key[8];
            // Deletes UIDs 7, 14 and so on up to 35,000. All lie within kUids, so each key names a
            // different row of the folder.
            contents.table->InstanceKey(uid * 7, key);
            SPropValue index{};
            index.ulPropTag = PR_INSTANCE_KEY;
            index.Value.bin = {8, key};
            (void)contents.table->HrDeleteRow(&index);
        }
    }
}
BENCHMARK(BM_ContentsDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- SQLite in memory on the same rows.

struct Sqlite {
    sqlite3* db = nullptr;
    Sqlite() {
        sqlite3_open(":memory:", &db);
        // The index on subject and uid already holds rows in the order the subject query asks for;
        // the one on size serves the size condition.
        sqlite3_exec(db, "CREATE TABLE m(uid INTEGER PRIMARY KEY, subject TEXT, size INTEGER);"
                         "CREATE INDEX m_subject ON m(subject, uid); CREATE INDEX m_size ON m(size);",
                     nullptr, nullptr, nullptr);
        // One transaction around the load; otherwise each insert would commit by itself.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO m VALUES(?, ?, ?)", -1, &insert, nullptr);
        for (std::uint32_t uid = 1; uid <= kUids; ++uid) {
            const std::string subject = std::string("subject ") + static_cast<char>('a' + uid % 26);
            sqlite3_bind_int(insert, 1, static_cast<int>(uid));
            // SQLITE_TRANSIENT makes SQLite take its own copy, needed because subject is destroyed
            // at the end of each pass.
            sqlite3_bind_text(insert, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 3, static_cast<int>(uid % 5000));
            sqlite3_step(insert);
            // A statement must be reset before it can be bound and stepped again.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~Sqlite() { sqlite3_close(db); }
};

void BM_SqliteOpen(benchmark::State& state) {
    for (auto _ : state) {
        Sqlite sqlite;
        benchmark::DoNotOptimize(sqlite.db);
    }
}
BENCHMARK(BM_SqliteOpen)->Unit(benchmark::kMillisecond);

void BM_SqliteWindows(benchmark::State& state) {
    Sqlite sqlite;
    sqlite3_stmt* window = nullptr;
    // Newest first, as in the contents table. SQLite steps over the rows skipped by OFFSET, so
    // windows deeper in the folder cost more.
    sqlite3_prepare_v2(sqlite.db, "SELECT uid, subject, size FROM m ORDER BY uid DESC LIMIT 20 OFFSET ?", -1, &window,
                       nullptr);
    std::uint32_t at = 0;
    for (auto _ : state) {
        sqlite3_bind_int(window, 1, static_cast<int>(at));
        while (sqlite3_step(window) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(window, 0));
        }
        sqlite3_reset(window);
        at = (at + 20) % kUids;
    }
    sqlite3_finalize(window);
}
BENCHMARK(BM_SqliteWindows);

void BM_SqliteInsertions(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto sqlite = std::make_unique<Sqlite>();
        sqlite3_stmt* insert = nullptr;
        // Outside any explicit transaction, so each insert commits by itself and updates both
        // indexes.
        sqlite3_prepare_v2(sqlite->db, "INSERT INTO m VALUES(?, 'subject n', 7)", -1, &insert, nullptr);
        state.ResumeTiming();
        for (std::uint32_t k = 0; k < 1000; ++k) {
            sqlite3_bind_int(insert, 1, static_cast<int>(kUids + 1 + k));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        state.PauseTiming();
        // Must come before the reset, since sqlite3_close refuses to close a connection that still
        // has an unfinalized statement.
        sqlite3_finalize(insert);
        sqlite.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SqliteInsertions)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SqliteRestrictAndSort(benchmark::State& state) {
    // One database serves all iterations, as the queries change nothing.
    Sqlite sqlite;
    for (auto _ : state) {
        std::size_t rows = 0;
        // The even-UID condition mirrors the scripted reply on the other side. Each 5,000 UIDs
        // hold 2,449 even ones with a size from 102 to 4,998, so each query gives 48,980 rows,
        // close to the 50,000 there.
        for (const char* query : {"SELECT uid FROM m WHERE size > 100 AND uid % 2 = 0 ORDER BY uid DESC",
                                  "SELECT uid FROM m WHERE size > 100 AND uid % 2 = 0 ORDER BY subject, uid"}) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(sqlite.db, query, -1, &statement, nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                ++rows;
            }
            sqlite3_finalize(statement);
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SqliteRestrictAndSort)->Unit(benchmark::kMillisecond);

void BM_SqliteDeletions(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Built anew for each iteration because the deletions use up its rows.
        Sqlite sqlite;
        sqlite3_stmt* remove = nullptr;
        sqlite3_prepare_v2(sqlite.db, "DELETE FROM m WHERE uid = ?", -1, &remove, nullptr);
        state.ResumeTiming();
        for (std::uint32_t uid = 1; uid <= 5000; ++uid) {
            // The same UIDs, 7 to 35,000, as BM_ContentsDeletions removes.
            sqlite3_bind_int(remove, 1, static_cast<int>(uid * 7));
            sqlite3_step(remove);
            sqlite3_reset(remove);
        }
        sqlite3_finalize(remove);
    }
}
BENCHMARK(BM_SqliteDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
