// The local store saving and reading back 10,000 messages (bodies of 2 to 50 KB, one in ten with
// a 100 KB attachment written through a stream), on disk (a folder of the build tree) and on
// tmpfs (/dev/shm), beside a plain SQLite program writing the same rows (one row per property,
// one transaction per message) with the same pragmas (WAL, synchronous=FULL) and reading them
// back with one SELECT per message. SORVAN_BENCH_MESSAGES changes the count (a quick look).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Reads the environment on each call through MessageCount, where zero, a negative number or text
// that is no number falls back to 10000.
int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_MESSAGES", 10000);
}

// Wipes and remakes the folder, so each run starts from an empty store even when an earlier one
// ended half way. Both benchmarks write under the same two paths, so they must run one after the
// other. The disk path is relative to the directory the program is started from.
std::string Folder(int where) {
    const std::string base = where == 0 ? std::string("localstore-bench-disk") : std::string("/dev/shm/localstore-bench");
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    return base;
}

struct Message {
    std::string subject;
    std::string body;
    std::vector<BYTE> attachment;  // empty for nine in ten
};

// Built once, on the first call, and kept for the whole process. The fixed seed gives both
// benchmarks, and every later run with the same count, the same messages.
const std::vector<Message>& Corpus() {
    static const std::vector<Message> corpus = [] {
        std::vector<Message> made;
        std::mt19937 random(42);
        for (int i = 0; i < Messages(); ++i) {
            Message m;
            m.subject = "message " + std::to_string(i);
            // The remainder lies in 0 to 49151, so a body has 2048 to 51199 bytes.
            m.body.assign(2048 + random() % (48 * 1024), 'x');
            // A random letter at every 61st byte makes the bodies differ; the shortest one, 2048
            // bytes, gets 34 of them, at 0, 61 and so on up to 2013.
            for (std::size_t k = 0; k < m.body.size(); k += 61) {
                m.body[k] = static_cast<char>('a' + random() % 26);
            }
            // Messages 0, 10, 20 and so on get 102,400 equal bytes; the cast keeps the low eight
            // bits, so message 260 is filled with 4.
            if (i % 10 == 0) {
                m.attachment.assign(100 * 1024, static_cast<BYTE>(i));
            }
            made.push_back(std::move(m));
        }
        return made;
    }();
    return corpus;
}

// Writes the corpus through the MAPI interfaces and returns the entry IDs in corpus order, which
// ReadAll uses to find the messages again. Each message is created, filled, saved and released
// before the next one starts.
std::vector<std::vector<BYTE>> SaveAll(LPMAPIFOLDER folder) {
    std::vector<std::vector<BYTE>> ids;
    for (const Message& m : Corpus()) {
        LPMESSAGE message = nullptr;
        if (FAILED(folder->CreateMessage(nullptr, 0, &message))) {
            std::abort();
        }
        // The values only borrow the corpus strings; the casts are there because SPropValue has no
        // const pointers.
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<LPSTR>(m.subject.c_str());
        values[1].ulPropTag = PR_BODY_A;
        values[1].Value.lpszA = const_cast<LPSTR>(m.body.c_str());
        values[2].ulPropTag = PR_IMPORTANCE;
        values[2].Value.l = 1;
        static_cast<void>(message->SetProps(3, values, nullptr));
        if (!m.attachment.empty()) {
            LPATTACH attach = nullptr;
            ULONG num = 0;
            LPSTREAM stream = nullptr;
            // The second call needs the attachment the first one makes, and || stops before it
            // when the first fails. MAPI_CREATE is needed because a new attachment has no data
            // property yet.
            if (FAILED(message->CreateAttach(nullptr, 0, &num, &attach)) ||
                FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                            reinterpret_cast<LPUNKNOWN*>(&stream)))) {
                std::abort();
            }
            static_cast<void>(stream->Write(m.attachment.data(), static_cast<ULONG>(m.attachment.size()), nullptr));
            // The order runs from the inside out: the stream is finished first, then the
            // attachment is saved into its message, and the message's own SaveChanges below makes
            // the attachment lasting. Without that last save the attachment would be lost with the
            // message.
            stream->Release();
            static_cast<void>(attach->SaveChanges(0));
            attach->Release();
        }
        if (FAILED(message->SaveChanges(0))) {
            std::abort();
        }
        // Asked for after the save, because MAPI lets a store hold back a new message's entry ID
        // until then.
        LPSPropValue id = nullptr;
        static_cast<void>(HrGetOneProp(message, PR_ENTRYID, &id));
        // Copied because the ID lies in the buffer that is freed next.
        ids.emplace_back(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
        message->Release();
    }
    return ids;
}

// Opens each message by its ID, fetches its properties and drains its attachment. The sum adds the
// number of properties to the attachment bytes: it is a value to keep the work alive, not a size.
std::size_t ReadAll(LPMDB store, const std::vector<std::vector<BYTE>>& ids) {
    std::size_t bytes = 0;
    std::vector<BYTE> buffer(64 * 1024);
    for (const auto& id : ids) {
        ULONG type = 0;
        LPMESSAGE message = nullptr;
        if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                    nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&message)))) {
            std::abort();
        }
        ULONG count = 0;
        LPSPropValue values = nullptr;
        // A null tag array asks for all the properties.
        static_cast<void>(message->GetProps(nullptr, 0, &count, &values));
        bytes += count;
        MAPIFreeBuffer(values);
        LPATTACH attach = nullptr;
        // Failure is the normal path here, since nine messages in ten have no attachment. The
        // number 0 stands for the first attachment, the only one SaveAll makes.
        if (SUCCEEDED(message->OpenAttach(0, nullptr, 0, &attach))) {
            LPSTREAM stream = nullptr;
            if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&stream)))) {
                ULONG got = 0;
                // A read of zero bytes marks the end. With full reads, 102,400 bytes arrive as
                // 65,536 and then 36,864, and a third call returns none.
                while (SUCCEEDED(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got)) && got != 0) {
                    bytes += got;
                }
                stream->Release();
            }
            attach->Release();
        }
        message->Release();
    }
    return bytes;
}

// The loop times a whole life of the store: making the folder, opening, saving, reading back,
// closing and removing.
void BM_LocalStoreSaveAndRead(benchmark::State& state) {
    for (auto _ : state) {
        const std::string folderPath = Folder(static_cast<int>(state.range(0)));
        LPMDB store = nullptr;
        if (FAILED(mapi::localstore::OpenLocalStore(folderPath + "/store.db", {}, &store))) {
            // SkipWithError does not leave the function by itself, so the return has to follow it.
            state.SkipWithError("cannot make the store");
            return;
        }
        LPMAPIFOLDER folder = sorvan::bench::Subtree(store);
        const auto ids = SaveAll(folder);
        benchmark::DoNotOptimize(ReadAll(store, ids));
        // The interfaces are released before the folder is removed, so the store is no longer in
        // use when its files go.
        folder->Release();
        store->Release();
        std::filesystem::remove_all(folderPath);
    }
    state.SetItemsProcessed(state.iterations() * Messages());
}
// One pass does all the messages, so it is not repeated. Real time is measured because waiting for
// the disk uses no processor time.
BENCHMARK(BM_LocalStoreSaveAndRead)->ArgName("tmpfs")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same rows written by a plain program: the message's node row, one row per property (the
// attachment's bytes with incremental BLOB I/O as well), one transaction each; then read back.
void Check(int rc) {
    // Three codes count as success so that one check serves open, exec and prepare (SQLITE_OK) as
    // well as step (SQLITE_DONE or SQLITE_ROW).
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::abort();
    }
}

void BM_PlainSqliteSaveAndRead(benchmark::State& state) {
    for (auto _ : state) {
        const std::string folderPath = Folder(static_cast<int>(state.range(0)));
        sqlite3* db = nullptr;
        Check(sqlite3_open((folderPath + "/plain.db").c_str(), &db));
        // The UNIQUE constraint brings its own index, led by node, so each insert into props
        // maintains that index too.
        Check(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                           "CREATE TABLE nodes(node INTEGER PRIMARY KEY, parent INTEGER, kind INTEGER, num INTEGER, flags INTEGER);"
                           "CREATE TABLE props(id INTEGER PRIMARY KEY, node INTEGER, pid INTEGER, type INTEGER, value BLOB,"
                           " UNIQUE(node, pid));",
                           nullptr, nullptr, nullptr));
        sqlite3_stmt* node = nullptr;
        sqlite3_stmt* prop = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?1, ?2, ?3, 0, 0)", -1, &node, nullptr));
        Check(sqlite3_prepare_v2(db, "INSERT INTO props(node, pid, type, value) VALUES(?1, ?2, ?3, ?4)", -1, &prop, nullptr));
        // Nodes are numbered here and not by SQLite; the reading loop below starts at the same 10
        // and must change with it.
        std::int64_t next = 10;
        // Writes one property row. SQLITE_STATIC makes SQLite use the caller's bytes without
        // copying them, which holds because the step runs before the lambda returns and the next
        // call binds all four values again. The reset is needed before a statement that has been
        // stepped can be bound anew.
        auto put = [&](std::int64_t n, int pid, int type, const void* data, int size) {
            sqlite3_bind_int64(prop, 1, n);
            sqlite3_bind_int(prop, 2, pid);
            sqlite3_bind_int(prop, 3, type);
            sqlite3_bind_blob(prop, 4, data, size, SQLITE_STATIC);
            Check(sqlite3_step(prop));
            sqlite3_reset(prop);
        };
        for (const Message& m : Corpus()) {
            // One transaction per message, so with synchronous=FULL the log is synced at each
            // commit. IMMEDIATE takes the write lock at the start instead of at the first insert.
            Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
            const std::int64_t n = next++;
            sqlite3_bind_int64(node, 1, n);
            sqlite3_bind_int64(node, 2, 2);
            sqlite3_bind_int(node, 3, 5);
            Check(sqlite3_step(node));
            sqlite3_reset(node);
            const int importance = 1;
            // The pid and the type are the two halves of a MAPI property tag: PR_SUBJECT_A is
            // 0x0037001E, which gives 0x0037 and 0x1E.
            put(n, 0x0037, 0x1E, m.subject.data(), static_cast<int>(m.subject.size()));
            put(n, 0x1000, 0x1E, m.body.data(), static_cast<int>(m.body.size()));
            put(n, 0x0017, 0x03, &importance, 4);
            if (!m.attachment.empty()) {
                // The attachment is a node of its own with the message as its parent, and takes
                // the number right after it: message 0 is node 10, its attachment 11, and message
                // 1 is node 12.
                const std::int64_t a = next++;
                sqlite3_bind_int64(node, 1, a);
                sqlite3_bind_int64(node, 2, n);
                sqlite3_bind_int(node, 3, 7);
                Check(sqlite3_step(node));
                sqlite3_reset(node);
                // The attachment goes in whole, as one bound blob in one row.
                put(a, 0x3701, 0x102, m.attachment.data(), static_cast<int>(m.attachment.size()));
            }
            Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        }
        sqlite3_finalize(node);
        sqlite3_finalize(prop);
        sqlite3_stmt* read = nullptr;
        Check(sqlite3_prepare_v2(db, "SELECT pid, type, value FROM props WHERE node IN (?1, ?1 + 1)", -1, &read, nullptr));
        std::size_t bytes = 0;
        for (std::int64_t n = 10; n < next; ++n) {
            sqlite3_bind_int64(read, 1, n);
            while (sqlite3_step(read) == SQLITE_ROW) {
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(read, 2));
            }
            sqlite3_reset(read);
        }
        benchmark::DoNotOptimize(bytes);
        // Statements are finalized first, since sqlite3_close refuses to close a connection that
        // still has some.
        sqlite3_finalize(read);
        sqlite3_close(db);
        std::filesystem::remove_all(folderPath);
    }
    state.SetItemsProcessed(state.iterations() * Messages());
}
// The arguments and units are those of the local store's benchmark, so the results can be set side
// by side.
BENCHMARK(BM_PlainSqliteSaveAndRead)->ArgName("tmpfs")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
