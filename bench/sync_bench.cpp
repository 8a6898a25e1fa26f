// Cached mode's synchronisation against the mailbox test server, as its user runs it: `sorvan
// --home H sync --json` (a process of its own, the provider library loaded by the host) against
// the server seeded with n messages in alice's INBOX (bodies of 2 to 50 KB, one in ten with an
// attachment: bench/sync_imaplib.py corpus), beside Python's imaplib fetching the same data from
// the same server (UID FETCH of FLAGS, INTERNALDATE, RFC822.SIZE and BODY.PEEK[] in ranges of 100).
//
//   InitialSync/n      a new cached profile synchronised until a pass completes: wall time, the
//                      server's commands (and of them the message fetches, beside the goal of
//                      n/20 + a constant), the bytes each way, the local store's journal rows
//                      (one per object a local transaction changed)
//   ImaplibFetch/n     imaplib's pass over the same folder
//   ServerChanges/n/M  M changes made on the server by another client (60 % edits, 20 % new, 20 %
//                      deleted), then a pass of a new process (across a restart): time and
//                      commands to quiescence
//
// The default sizes make a quick run (n = 500; M = 10, 100); SORVAN_BENCH_FULL=1 runs n = 1,000
// and 10,000 with M = 10, 100, 1,000. Each benchmark runs once a repetition; the incremental ones
// follow the initial synchronisation of their n in the same home.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"

namespace {

using sorvan::bench::LogEnd;
using sorvan::bench::LogSince;
using sorvan::bench::LogTraffic;
using sorvan::bench::MailboxBenchServer;
using sorvan::bench::Python;
using sorvan::bench::Quoted;
using sorvan::bench::Run;
using sorvan::bench::SourcePath;

bool Full() {
    const char* full = std::getenv("SORVAN_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

std::string Script() {
    return Python() + " " + Quoted(SourcePath("bench/sync_imaplib.py"));
}

// The UID FETCH commands among the log's lines since `offset` (which stays): a message's
// headers and properties, a body, a part, a part's properties.
double MessageFetches(const std::string& log, std::streamoff offset) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(offset);
    double fetches = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"command\": \"UID FETCH\"") != std::string::npos) {
            ++fetches;
        }
    }
    return fetches;
}

// The journal rows of the local store files below `directory` (a home: its appdata holds the
// profile's store) so far: their sequences' last values, 0 without a store.
double JournalRows(const std::string& directory) {
    std::error_code error;
    double rows = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".pst") {
            continue;
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'journal'", -1,
                                   &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                rows += static_cast<double>(sqlite3_column_int64(statement, 0));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    return rows;
}

// One n: the server seeded with the corpus and a cached profile's home against it.
struct Case {
    std::string corpus;
    std::unique_ptr<MailboxBenchServer> server;
    std::string home;
    bool synchronised = false;

    explicit Case(int messages) {
        char base[] = "/tmp/sorvan_sync_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        corpus = std::string(base) + "/corpus";
        home = std::string(base) + "/home";
        if (Run(Script() + " corpus " + Quoted(corpus) + " --messages " + std::to_string(messages) +
                " && echo made")
                .empty()) {
            return;
        }
        server = std::make_unique<MailboxBenchServer>(messages, 0, "--corpus " + Quoted(corpus));
        std::filesystem::remove_all(corpus);
    }
    ~Case() {
        server.reset();
        std::filesystem::remove_all(std::filesystem::path(home).parent_path());
    }

    bool Serving() const { return server != nullptr && server->Serving(); }

    std::string Sorvan(const std::string& words) const {
        return std::string(SORVAN_PROGRAM) + " --home " + Quoted(home) + " " + words + " 2>&1";
    }

    // A new home with a cached profile of alice on the server.
    bool MakeHome() {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        synchronised = false;
        return !Run(Sorvan("profile create demo --server 127.0.0.1:" + server->ImapPort() +
                           " --user alice --password alicepw && echo made"))
                    .empty() &&
               !Run(Sorvan("profile edit demo --cached && echo made")).empty();
    }

    // Passes of `sorvan sync` until one completes (at most five): false when none did.
    bool Synchronise() {
        for (int pass = 0; pass < 5; ++pass) {
            const std::string out = Run(Sorvan("sync --json --seconds 3600"));
            if (out.find("\"complete\":true") != std::string::npos ||
                out.find("\"complete\": true") != std::string::npos) {
                synchronised = true;
                return true;
            }
        }
        return false;
    }
};

std::map<int, std::unique_ptr<Case>>& Cases() {
    static std::map<int, std::unique_ptr<Case>> cases;
    return cases;
}

Case& CaseOf(int messages) {
    std::unique_ptr<Case>& held = Cases()[messages];
    if (held == nullptr) {
        held = std::make_unique<Case>(messages);
    }
    return *held;
}

// Passes of `c` until one completes, timed as the iteration, with the server's commands and bytes
// and the local store's journal rows they added as counters; false (the benchmark skipped) when
// none completed.
bool TimedPasses(benchmark::State& state, Case& c) {
    std::streamoff offset = LogEnd(c.server->LogPath());
    const std::streamoff start = offset;
    const double rows = JournalRows(c.home);
    const auto started = std::chrono::steady_clock::now();
    const bool done = c.Synchronise();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    if (!done) {
        state.SkipWithError("no pass completed");
        return false;
    }
    const double fetches = MessageFetches(c.server->LogPath(), start);
    const LogTraffic traffic = LogSince(c.server->LogPath(), &offset);
    state.counters["commands"] = traffic.commands;
    state.counters["message_fetches"] = fetches;
    state.counters["bytes_to_server"] = traffic.received;
    state.counters["bytes_from_server"] = traffic.sent;
    state.counters["wall_s"] = seconds;
    state.counters["journal_rows"] = JournalRows(c.home) - rows;
    return true;
}

void BM_InitialSync(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    Case& c = CaseOf(messages);
    if (!c.Serving()) {
        state.SkipWithError("the mailbox server did not start");
        return;
    }
    for (auto _ : state) {
        if (!c.MakeHome()) {
            state.SkipWithError("sorvan profile create failed");
            return;
        }
        if (!TimedPasses(state, c)) {
            return;
        }
        state.counters["goal_n_over_20"] = messages / 20.0;
    }
}

void BM_ImaplibFetch(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    Case& c = CaseOf(messages);
    if (!c.Serving()) {
        state.SkipWithError("the mailbox server did not start");
        return;
    }
    const std::string out = Run(Script() + " fetch --port " + c.server->ImapPort());
    (void)sorvan::bench::ReportPeerPass(state, out, "sync_imaplib.py fetch", "messages");
}

void BM_ServerChanges(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    const int changes = static_cast<int>(state.range(1));
    Case& c = CaseOf(messages);
    if (!c.Serving()) {
        state.SkipWithError("the mailbox server did not start");
        return;
    }
    if (!c.synchronised && !(c.MakeHome() && c.Synchronise())) {
        state.SkipWithError("the initial synchronisation did not complete");
        return;
    }
    static int round = 0;
    for (auto _ : state) {
        if (Run(Script() + " change --port " + c.server->ImapPort() + " --control-port " +
                c.server->ControlPort() + " --changes " + std::to_string(changes) + " --seed " +
                std::to_string(++round))
                .empty()) {
            state.SkipWithError("sync_imaplib.py change failed");
            return;
        }
        if (!TimedPasses(state, c)) {
            return;
        }
    }
}

std::vector<int> MessageSizes() {
    return Full() ? std::vector<int>{1000, 10000} : std::vector<int>{500};
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int n : MessageSizes()) {
        b->Args({n});
    }
}

void ChangeSizes(benchmark::internal::Benchmark* b) {
    const std::vector<int> changes = Full() ? std::vector<int>{10, 100, 1000} : std::vector<int>{10, 100};
    for (const int n : MessageSizes()) {
        for (const int m : changes) {
            b->Args({n, m});
        }
    }
}

BENCHMARK(BM_InitialSync)->Apply(Sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImaplibFetch)->Apply(Sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerChanges)
    ->Apply(ChangeSizes)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Cases().clear();
    return 0;
}
