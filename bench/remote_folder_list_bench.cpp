// The synchroniser's server folder list over a tree of 5,000 folders on the mailbox test server
// (folder_list_imaplib.py seed: "Tree" and 5,000 folders below it): RemoteFolderList::Build on a
// logged-on server store, every folder opened and held with one listing command for the tree, and
// with a bulk limit of 100 (the tree then read through the root's hierarchy table, as a tree over
// the limit is). This binary starts the server once for all its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib sending LIST "" "*" for the same tree on the same
// server (bench/folder_list_imaplib.py), which times its own rounds in a child process; its best
// round is the manual time of BM_ImaplibList.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/mailbox_bench.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/store_sync/remote_folder_list.h"

namespace sorvan {
namespace {

constexpr int kFolders = 5000;

using bench::Python;
using bench::Quoted;
using bench::Run;

std::string Script() {
    return Python() + " " + Quoted(bench::SourcePath("bench/folder_list_imaplib.py"));
}

bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server;
    static const bool seeded =
        server.Serving() && !Run(Script() + " seed --control-port " + server.ControlPort() + " --count " +
                                 std::to_string(kFolders))
                                 .empty();
    (void)seeded;
    return server;
}

bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// Argument 0: the bulk limit (10,000: one listing; 100: the hierarchy table).
void BM_BuildRemoteFolderList(benchmark::State& state) {
    CMsgStore* store = Session().Store();
    if (store == nullptr) {
        state.SkipWithError("no server store on the mailbox test server");
        return;
    }
    std::streamoff offset = bench::LogEnd(Server().LogPath());
    std::int32_t records = 0;
    std::int32_t open = 0;
    for (auto _ : state) {
        RemoteFolderList list(static_cast<ULONG>(state.range(0)));
        if (FAILED(list.Build(store))) {
            state.SkipWithError("the folder list could not be built");
            break;
        }
        records = list.Count();
        open = list.OpenCount();
    }
    const bench::LogTraffic traffic = bench::LogSince(Server().LogPath(), &offset);
    state.counters["records"] = records;
    state.counters["open"] = open;
    state.counters["commands"] = benchmark::Counter(traffic.commands, benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(traffic.sent, benchmark::Counter::kAvgIterations);
    state.counters["watch_lines"] =
        benchmark::Counter(traffic.watchLines, benchmark::Counter::kAvgIterations);
}

void BM_ImaplibList(benchmark::State& state) {
    if (!Server().Serving()) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out = Run(Script() + " time --port " + Server().ImapPort() + " --rounds 3");
    double seconds = 0;
    double folders = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &seconds, &folders) != 2) {
        state.SkipWithError("folder_list_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["folders"] = folders;
}

// Real time: a round waits on the server for most of it.
BENCHMARK(BM_BuildRemoteFolderList)
    ->ArgName("bulk_limit")
    ->Arg(RemoteFolderList::kBulkOpenLimit)
    ->Arg(100)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImaplibList)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
