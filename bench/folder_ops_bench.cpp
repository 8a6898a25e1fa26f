// Messages copied, moved, deleted and marked read through the server store, beside a plain IMAP
// client doing the same on a real server. Both servers hold the same 10,000 seeded messages in
// alice's INBOX and an empty folder "Dest" (mailbox_server.py seed and bench/folder_ops_imaplib.py
// seed, from the same seed).
//
// The store's side (BM_Store*) logs on once to the mailbox test server (plain IMAP) with the
// contents tables of both folders open and read, as a list view keeps them, and times one round
// per repetition itself: CopyMessages of the first 1,000 rows of the inbox into Dest, the same with
// MESSAGE_MOVE, DeleteMessages of 1,000 messages of Dest, and SetReadFlags of all 10,000 of the inbox
// (flags 0: a search for the messages that owe a read receipt, each of those opened and marked,
// the others' rows changed in place, then the server told in one command; or SUPPRESS_RECEIPT:
// the rows changed in place, then the server told). The server's replies go out at once or after
// 1 ms. What a round changed is put back after its time, outside the counts (copies deleted,
// moved messages moved back, messages made unread again). Its round trips are the commands the
// counting profiler saw written; its bytes what the server sent and its seconds (server_s) the
// time the server spent on the commands, as its command log tells.
//
// The plain-client side (BM_Imaplib*) is Python's imaplib on Dovecot (tests/peers/dovecot.py)
// timing itself in a child process: UID COPY; UID COPY, UID STORE \Deleted and UID EXPUNGE; UID
// STORE \Deleted and UID EXPUNGE; UID STORE \Seen of the 10,000; each command sent at once or
// after 1 ms. Its round trips are the commands it sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

constexpr int kMessages = 10000;
constexpr int kSeed = 7;
constexpr std::size_t kHandled = 1000;
constexpr char kDestination[] = "Dest";

using bench::Python;
using bench::Quoted;
using bench::Run;

std::string Script() {
    return Quoted(bench::SourcePath("bench/folder_ops_imaplib.py"));
}

// ---- Dovecot and imaplib.

// Dovecot's port once it holds the seeded messages; "" when it did not start or take them.
const std::string& SeededDovecot() {
    static const std::string port = [] {
        const std::string started = bench::DovecotBenchServer::Get().ImapPort();
        return !started.empty() && !Run(Python() + " " + Script() + " seed --port " + started + " --messages " +
                                        std::to_string(kMessages) + " --seed " + std::to_string(kSeed) +
                                        " && echo seeded")
                                        .empty()
                   ? started
                   : std::string();
    }();
    return port;
}

// One imaplib workload with each command held back the benchmark's argument (in microseconds).
void TimeImaplib(benchmark::State& state, const char* workload) {
    const std::string& port = SeededDovecot();
    if (port.empty()) {
        state.SkipWithError("dovecot did not start (tests/peers/dovecot.py needs root and dovecot-imapd)");
        return;
    }
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.3f", static_cast<double>(state.range(0)) / 1000.0);
    double seconds = 0;
    double commands = 0;
    double items = 0;
    for (auto _ : state) {
        const std::string out =
            Run(Python() + " " + Script() + " time --port " + port + " --workload " + workload + " --delay-ms " + delay);
        if (std::sscanf(out.c_str(), "%lf %lf %lf", &seconds, &commands, &items) != 3) {
            state.SkipWithError("folder_ops_imaplib.py did not run");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = commands;
    state.counters["messages"] = items;
}

void BM_ImaplibCopy(benchmark::State& state) {
    TimeImaplib(state, "copy");
}
void BM_ImaplibMove(benchmark::State& state) {
    TimeImaplib(state, "move");
}
void BM_ImaplibDelete(benchmark::State& state) {
    TimeImaplib(state, "delete");
}
void BM_ImaplibReadFlags(benchmark::State& state) {
    TimeImaplib(state, "read-flags");
}

// ---- The store's side.

struct RowsRelease {
    void operator()(LPSRowSet rows) const { FreeProws(rows); }
};

// A folder with its contents table open, its columns set and every row read once.
struct ListedFolder {
    IMAPIFolder* folder = nullptr;
    LPMAPITABLE table = nullptr;

    void Release() {
        if (table != nullptr) {
            table->Release();
            table = nullptr;
        }
        if (folder != nullptr) {
            folder->Release();
            folder = nullptr;
        }
    }

    // The entry IDs of the table's rows, read from its beginning in windows; false on a failure.
    bool EntryIds(std::vector<StoreEntryId>* ids) const {
        ids->clear();
        if (FAILED(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) {
            return false;
        }
        for (;;) {
            LPSRowSet rows = nullptr;
            if (FAILED(table->QueryRows(100, 0, &rows))) {
                return false;
            }
            std::unique_ptr<SRowSet, RowsRelease> held(rows);
            if (rows->cRows == 0) {
                return true;
            }
            for (ULONG k = 0; k < rows->cRows; ++k) {
                const SPropValue& id = rows->aRow[k].lpProps[0];
                if (id.ulPropTag == PR_ENTRYID && id.Value.bin.cb == kStoreEntryIdSize) {
                    StoreEntryId entry{};
                    std::memcpy(&entry, id.Value.bin.lpb, kStoreEntryIdSize);
                    ids->push_back(entry);
                }
            }
        }
    }

    // The entry IDs once the table shows `expected` rows, as the server's pushes bring them in; a
    // wait of at most 30 s.
    bool EntryIdsWhenCounted(std::size_t expected, std::vector<StoreEntryId>* ids) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (EntryIds(ids)) {
            if (ids->size() == expected) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// An ENTRYLIST over entry IDs that outlive it.
class EntryList {
public:
    explicit EntryList(std::vector<StoreEntryId>& ids) : bins_(ids.size()) {
        for (std::size_t k = 0; k < ids.size(); ++k) {
            bins_[k].cb = kStoreEntryIdSize;
            bins_[k].lpb = reinterpret_cast<LPBYTE>(&ids[k]);
        }
        list_.cValues = static_cast<ULONG>(bins_.size());
        list_.lpbin = bins_.data();
    }
    LPENTRYLIST Get() { return &list_; }

private:
    std::vector<SBinary> bins_;
    ENTRYLIST list_{};
};

bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server(kMessages, kSeed);
    return server;
}

bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// The inbox and Dest (made on first use) opened through the store, their contents tables open and
// read; released before the store logs off.
struct StoreSide {
    ListedFolder source;
    ListedFolder destination;

    bool Ready() const { return source.table != nullptr && destination.table != nullptr; }

    StoreSide() {
        bench::StoreSession& session = Session();
        if (session.Store() == nullptr) {
            return;
        }
        source = Listed(session.OpenInbox(MAPI_BEST_ACCESS));
        const ULONG id = static_cast<ULONG>(
            std::strtoul(Run(Python() + " " + Quoted(bench::SourcePath("bench/save_imaplib.py")) +
                             " folder --control-port " + Server().ControlPort() + " --name " + kDestination)
                             .c_str(),
                         nullptr, 10));
        if (id == 0) {
            return;
        }
        StoreEntryId entryId = session.Store()->MakeFolderEntryId(session.User(), id);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (SUCCEEDED(session.Store()->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&entryId), nullptr,
                                                 MAPI_BEST_ACCESS, &type, &object))) {
            destination = Listed(static_cast<IMAPIFolder*>(object));
        }
    }
    ~StoreSide() {
        source.Release();
        destination.Release();
    }
    StoreSide(const StoreSide&) = delete;
    StoreSide& operator=(const StoreSide&) = delete;

    // The folder (taken over) with its contents table open, its columns set and every row read.
    static ListedFolder Listed(IMAPIFolder* folder) {
        ListedFolder listed;
        listed.folder = folder;
        if (folder == nullptr) {
            return listed;
        }
        SizedSPropTagArray<4> contents = {4, {PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_FLAGS, PR_MESSAGE_DELIVERY_TIME}};
        std::vector<StoreEntryId> ids;
        if (FAILED(folder->GetContentsTable(MAPI_UNICODE, &listed.table)) ||
            FAILED(listed.table->SetColumns(contents.AsTagArray(), 0)) || !listed.EntryIds(&ids)) {
            listed.Release();
        }
        return listed;
    }
};

std::unique_ptr<StoreSide> storeSide;

enum class Operation { kCopy, kMove, kDelete, kReadFlags, kReadFlagsSuppressed };

// The counted part of one round, between the preparation and the putting back.
HRESULT RunOperation(StoreSide& side, Operation operation, std::vector<StoreEntryId>& ids) {
    EntryList list(ids);
    switch (operation) {
        case Operation::kCopy:
            return side.source.folder->CopyMessages(list.Get(), nullptr, side.destination.folder, 0, nullptr, 0);
        case Operation::kMove:
            return side.source.folder->CopyMessages(list.Get(), nullptr, side.destination.folder, 0, nullptr,
                                                    MESSAGE_MOVE);
        case Operation::kDelete:
            return side.destination.folder->DeleteMessages(list.Get(), 0, nullptr, 0);
        case Operation::kReadFlags:
            return side.source.folder->SetReadFlags(list.Get(), 0, nullptr, 0);
        case Operation::kReadFlagsSuppressed:
            return side.source.folder->SetReadFlags(list.Get(), 0, nullptr, kSuppressReceipt);
    }
    return E_INVALIDARG;
}

// Everything in Dest deleted, or (with `back`) moved back to Source first; false on a failure.
bool EmptyDestination(StoreSide& side, std::size_t expected, bool back) {
    std::vector<StoreEntryId> ids;
    if (!side.destination.EntryIdsWhenCounted(expected, &ids)) {
        return false;
    }
    if (ids.empty()) {
        return true;
    }
    EntryList list(ids);
    const HRESULT result = back ? side.destination.folder->CopyMessages(list.Get(), nullptr, side.source.folder, 0,
                                                                         nullptr, MESSAGE_MOVE)
                                : side.destination.folder->DeleteMessages(list.Get(), 0, nullptr, 0);
    return result == S_OK;
}

// One store operation per repetition with the server's replies delayed by the benchmark's
// argument (in microseconds).
void TimeStore(benchmark::State& state, Operation operation) {
    if (storeSide == nullptr) {
        storeSide = std::make_unique<StoreSide>();
    }
    StoreSide& side = *storeSide;
    if (!side.Ready()) {
        state.SkipWithError("the store did not open the seeded folders on the mailbox test server");
        return;
    }
    const double delay = static_cast<double>(state.range(0)) / 1e6;
    double roundTrips = 0;
    double bytes = 0;
    double messages = 0;
    double serverSeconds = 0;
    for (auto _ : state) {
        // Preparation, outside the time: the messages the round works on.
        std::vector<StoreEntryId> ids;
        const char* failed = nullptr;
        const bool readFlags = operation == Operation::kReadFlags || operation == Operation::kReadFlagsSuppressed;
        if (!Server().SetDelay(0)) {
            failed = "the server refused the delay";
        } else if (!side.source.EntryIdsWhenCounted(kMessages, &ids)) {
            failed = "the inbox does not show its 10,000 messages";
        } else if (readFlags && side.source.folder->SetReadFlags(nullptr, 0, nullptr, kClearReadFlag) != S_OK) {
            failed = "the inbox was not made unread";
        } else if (operation == Operation::kDelete) {
            ids.resize(kHandled);
            EntryList list(ids);
            if (side.source.folder->CopyMessages(list.Get(), nullptr, side.destination.folder, 0, nullptr, 0) !=
                S_OK) {
                failed = "the copies to delete were not made";
            } else if (!side.destination.EntryIdsWhenCounted(kHandled, &ids)) {
                failed = "Dest does not show the copies to delete";
            }
        } else if (!readFlags) {
            ids.resize(kHandled);
        }
        if (failed == nullptr && !Server().SetDelay(delay)) {
            failed = "the server refused the delay";
        }
        if (failed != nullptr) {
            state.SkipWithError(failed);
            return;
        }
        testing::CountingProfiler profiler;
        std::streamoff logAt = bench::LogEnd(Server().LogPath());
        (void)SetThreadMapiProfiler(&profiler);
        const auto started = std::chrono::steady_clock::now();
        const HRESULT result = RunOperation(side, operation, ids);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ClearThreadMapiProfiler();
        roundTrips = profiler.Count(kProfileNetworkWrite);
        const bench::LogTraffic traffic = bench::LogSince(Server().LogPath(), &logAt);
        bytes = traffic.sent;
        serverSeconds = traffic.seconds;
        messages = static_cast<double>(ids.size());
        if (result != S_OK) {
            state.SkipWithError("the store's operation failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        // Putting back, outside the time.
        bool ok = Server().SetDelay(0);
        if (operation == Operation::kCopy || operation == Operation::kMove) {
            ok = ok && EmptyDestination(side, kHandled, operation == Operation::kMove);
        }
        if (!ok) {
            state.SkipWithError(operation == Operation::kMove ? "the moved messages were not moved back"
                                                              : "the copies were not deleted");
            return;
        }
    }
    state.counters["round_trips"] = roundTrips;
    state.counters["bytes"] = bytes;
    state.counters["messages"] = messages;
    state.counters["server_s"] = serverSeconds;
}

void BM_StoreCopy(benchmark::State& state) {
    TimeStore(state, Operation::kCopy);
}
void BM_StoreMove(benchmark::State& state) {
    TimeStore(state, Operation::kMove);
}
void BM_StoreDelete(benchmark::State& state) {
    TimeStore(state, Operation::kDelete);
}
void BM_StoreReadFlags(benchmark::State& state) {
    TimeStore(state, Operation::kReadFlags);
}
void BM_StoreReadFlagsSuppressed(benchmark::State& state) {
    TimeStore(state, Operation::kReadFlagsSuppressed);
}

// The reply delays: none and 1 ms, in microseconds.
void Delays(benchmark::internal::Benchmark* b) {
    b->ArgName("delay_us")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ImaplibCopy)->Apply(Delays);
BENCHMARK(BM_ImaplibMove)->Apply(Delays);
BENCHMARK(BM_ImaplibDelete)->Apply(Delays);
BENCHMARK(BM_ImaplibReadFlags)->Apply(Delays);
BENCHMARK(BM_StoreCopy)->Apply(Delays);
BENCHMARK(BM_StoreMove)->Apply(Delays);
BENCHMARK(BM_StoreDelete)->Apply(Delays);
BENCHMARK(BM_StoreReadFlags)->Apply(Delays);
BENCHMARK(BM_StoreReadFlagsSuppressed)->Apply(Delays);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] {
        sorvan::storeSide.reset();
        sorvan::bench::DovecotBenchServer::StopStarted();
    });
}
