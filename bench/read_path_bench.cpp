// The message read path against the mailbox test server (tests/server/mailbox_server.py) seeded
// with 10,000 messages in one folder, its replies sent at once and after 1 ms: a folder's list read
// whole and in windows of 21 rows, and 1,000 messages opened. This binary starts the server once
// for all its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib (bench/read_path_imaplib.py), which times its own
// rounds in a child process; its best round is the manual time of the BM_Imaplib* rows, with the
// commands and the bytes a round took as counters. The store's side, BM_Store* over the same
// server and the same arguments, logs on once (plain IMAP) and times each round itself: the
// inbox's contents table read to its end (SetColumns, SortTable by delivery time, QueryRows in
// windows), and 1,000 messages spread evenly over it opened with GetProps and their body read.
// Its round trips are the commands the counting profiler saw written, its bytes what the server
// sent as its command log tells.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

constexpr int kMessages = 10000;
constexpr int kSeed = 7;
constexpr int kOpened = 1000;

using bench::Python;
using bench::Quoted;
using bench::Run;

std::string Script() {
    return bench::SourcePath("bench/read_path_imaplib.py");
}

// The seeded server, started on first use and stopped when the program ends.
bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server(kMessages, kSeed);
    return server;
}

// One imaplib workload at the delay of the benchmark's argument (in microseconds).
void TimeImaplib(benchmark::State& state, const char* workload, int rounds) {
    if (!Server().Serving() || !Server().SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out =
        Run(Python() + " " + Quoted(Script()) + " time --port " + Server().ImapPort() +
            " --workload " + workload + " --rounds " + std::to_string(rounds) + " --messages " +
            std::to_string(kOpened));
    (void)bench::ReportPeerPass(state, out, "read_path_imaplib.py", "messages");
}

void BM_ImaplibHeadersWhole(benchmark::State& state) {
    TimeImaplib(state, "headers-whole", 3);
}
void BM_ImaplibHeadersWindows(benchmark::State& state) {
    TimeImaplib(state, "headers-windows", 1);
}
void BM_ImaplibOpenMessages(benchmark::State& state) {
    TimeImaplib(state, "open-messages", 1);
}

// ---- The store's side.

// One logon to the server store over plain IMAP, kept for all the store's benchmarks.
bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// The inbox's contents table read to its end, as a list view reads it: its columns, sorted by
// delivery time (newest first), rows in windows of 21. The entry IDs of the rows are kept.
bool ReadContents(IMAPIFolder* inbox, std::vector<StoreEntryId>* entryIds) {
    LPMAPITABLE table = nullptr;
    if (FAILED(inbox->GetContentsTable(MAPI_UNICODE, &table))) {
        return false;
    }
    SizedSPropTagArray<6> columns = {
        6, {PR_ENTRYID, PR_SUBJECT_W, PR_SENDER_NAME_W, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE}};
    SizedSSortOrderSet<1> order = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
    bool done = SUCCEEDED(table->SetColumns(columns.AsTagArray(), 0)) &&
                SUCCEEDED(table->SortTable(order.AsSortOrderSet(), 0));
    while (done) {
        LPSRowSet rows = nullptr;
        if (FAILED(table->QueryRows(21, 0, &rows))) {
            done = false;
            break;
        }
        const ULONG count = rows->cRows;
        for (ULONG k = 0; k < count; ++k) {
            const SPropValue& id = rows->aRow[k].lpProps[0];
            if (PROP_TYPE(id.ulPropTag) == PT_BINARY && id.Value.bin.cb == kStoreEntryIdSize) {
                StoreEntryId entryId{};
                std::memcpy(&entryId, id.Value.bin.lpb, kStoreEntryIdSize);
                entryIds->push_back(entryId);
            }
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    table->Release();
    return done;
}

// A message opened as a reader opens it: its header values, then its plain body read whole.
bool OpenMessage(CMsgStore* store, StoreEntryId id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), &IID_IMessage, 0, &type,
                                &object))) {
        return false;
    }
    auto* message = static_cast<IMessage*>(object);
    SizedSPropTagArray<6> tags = {6,
                                  {PR_SUBJECT_W, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_DELIVERY_TIME,
                                   PR_MESSAGE_FLAGS, PR_HASATTACH}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const bool read = SUCCEEDED(message->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values));
    MAPIFreeBuffer(values);
    LPUNKNOWN unknown = nullptr;
    if (read && SUCCEEDED(message->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &unknown)) && unknown != nullptr) {
        auto* stream = static_cast<IStream*>(unknown);
        char buffer[65536];
        ULONG got = 0;
        while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got != 0) {
        }
        stream->Release();
    }
    message->Release();
    return read;
}

// One store workload at the delay of the benchmark's argument: the contents table read to its
// end; or, with `open`, kOpened of its messages spread evenly opened (the table read before the
// time and the counts start).
void TimeStore(benchmark::State& state, bool open) {
    bench::StoreSession& session = Session();
    if (session.Store() == nullptr || !Server().SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    double roundTrips = 0;
    double bytes = 0;
    double messages = 0;
    for (auto _ : state) {
        IMAPIFolder* inbox = session.OpenInbox();
        if (inbox == nullptr) {
            state.SkipWithError("the inbox did not open");
            return;
        }
        std::vector<StoreEntryId> entryIds;
        bool ok = true;
        if (open) {
            ok = ReadContents(inbox, &entryIds) && !entryIds.empty();
        }
        testing::CountingProfiler profiler;
        std::streamoff logAt = bench::LogEnd(Server().LogPath());
        (void)SetThreadMapiProfiler(&profiler);
        const auto started = std::chrono::steady_clock::now();
        if (!open) {
            ok = ReadContents(inbox, &entryIds);
            messages = static_cast<double>(entryIds.size());
        } else if (ok) {
            const std::size_t count = std::min<std::size_t>(kOpened, entryIds.size());
            for (std::size_t k = 0; k < count && ok; ++k) {
                ok = OpenMessage(session.Store(), entryIds[k * entryIds.size() / count]);
            }
            messages = static_cast<double>(count);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ClearThreadMapiProfiler();
        inbox->Release();
        if (!ok) {
            state.SkipWithError("the store's read failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        roundTrips = profiler.Count(kProfileNetworkWrite);
        bytes = bench::LogSince(Server().LogPath(), &logAt).sent;
    }
    state.counters["round_trips"] = roundTrips;
    state.counters["bytes"] = bytes;
    state.counters["messages"] = messages;
}

void BM_StoreContentsTable(benchmark::State& state) {
    TimeStore(state, false);
}
void BM_StoreOpenMessages(benchmark::State& state) {
    TimeStore(state, true);
}

// The reply delays: none and 1 ms, in microseconds.
void Delays(benchmark::internal::Benchmark* b) {
    b->ArgName("delay_us")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ImaplibHeadersWhole)->Apply(Delays);
BENCHMARK(BM_ImaplibHeadersWindows)->Apply(Delays);
BENCHMARK(BM_ImaplibOpenMessages)->Apply(Delays);
BENCHMARK(BM_StoreContentsTable)->Apply(Delays);
BENCHMARK(BM_StoreOpenMessages)->Apply(Delays);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
