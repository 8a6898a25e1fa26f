// The address picker's filler over the server's domain contacts, beside a plain IMAP client
// fetching the same messages' headers. The mailbox test server's domain contacts folder holds
// the users, the picker's fixtures and 1,000 or 10,000 numbered contacts (the benchmark's
// argument; bench/domain_contacts_imaplib.py fill, outside the time).
//
// The filler's side (BM_Filler) logs on once to the server (plain IMAP) and times, a repetition,
// the picker's reader: the folder opened by its ids through the server store, its contents table
// read and every contact kept or left out as the picker's exclusions say (accounts, mailing lists,
// distribution lists and public folders all left out). Its rows are the pairs the filler handed
// on, its commands those the counting profiler saw written.
//
// The plain-client side (BM_ImaplibHeaders) is Python's imaplib on the same server timing one
// UID FETCH 1:* (BODY.PEEK[HEADER]) of the folder; its rows are the messages answered, its
// commands the one it sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/mailbox_bench.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "mapi/values/mapi_folder_ptr.h"

namespace sorvan {
namespace {

using bench::Python;
using bench::Quoted;
using bench::Run;

std::string Script() {
    return Quoted(bench::SourcePath("bench/domain_contacts_imaplib.py"));
}

bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server;
    return server;
}

bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// The folder filled with `count` numbered contacts (again only when the count changes); false
// when the filling failed.
bool Filled(long count) {
    static long filled = -1;
    if (filled == count) {
        return true;
    }
    if (!Server().Serving() || Run(Python() + " " + Script() + " fill --dir " + Quoted(Server().Directory()) +
                                   " --count " + std::to_string(count) + " && echo filled")
                                   .empty()) {
        return false;
    }
    filled = count;
    return true;
}

void BM_Filler(benchmark::State& state) {
    if (!Filled(state.range(0))) {
        state.SkipWithError("the mailbox test server did not start or take the contacts");
        return;
    }
    CMsgStore* store = Session().Store();
    if (store == nullptr) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    ContactExclusions exclusions;
    exclusions.accounts = exclusions.mailingLists = exclusions.distLists = exclusions.publicFolders = true;
    ProfileContext* context = store->Context();
    double rows = 0;
    double commands = 0;
    for (auto _ : state) {
        AddressFillerState filler;
        testing::CountingProfiler profiler;
        (void)SetThreadMapiProfiler(&profiler);
        const auto started = std::chrono::steady_clock::now();
        StoreEntryId id = store->MakeFolderEntryId(context->Identifier(ProfileId::kPublicOwner),
                                                   context->Identifier(ProfileId::kDomainContacts));
        MapiFolderPtr folder;
        const bool opened =
            SUCCEEDED(folder.OpenFromStore(store, kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), 0)) &&
            folder.Get() != nullptr;
        const bool read = opened && ReadContacts(folder.Get(), exclusions, filler);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ClearThreadMapiProfiler();
        if (!read) {
            state.SkipWithError("the filler did not read the domain contacts");
            return;
        }
        state.SetIterationTime(elapsed.count());
        rows = static_cast<double>(filler.TakeAll().size());
        commands = profiler.Count(kProfileNetworkWrite);
    }
    state.counters["rows"] = rows;
    state.counters["server_commands"] = commands;
}

void BM_ImaplibHeaders(benchmark::State& state) {
    if (!Filled(state.range(0))) {
        state.SkipWithError("the mailbox test server did not start or take the contacts");
        return;
    }
    double seconds = 0;
    double commands = 0;
    double rows = 0;
    for (auto _ : state) {
        const std::string out = Run(Python() + " " + Script() + " time --port " + Server().ImapPort());
        if (std::sscanf(out.c_str(), "%lf %lf %lf", &seconds, &commands, &rows) != 3) {
            state.SkipWithError("domain_contacts_imaplib.py did not run");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["rows"] = rows;
    state.counters["server_commands"] = commands;
}

// The numbered contacts: 1,000 and 10,000 (the folder filled again whenever the size changes).
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("contacts")
        ->Arg(1000)
        ->Arg(10000)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Filler)->Apply(Sizes);
BENCHMARK(BM_ImaplibHeaders)->Apply(Sizes);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
