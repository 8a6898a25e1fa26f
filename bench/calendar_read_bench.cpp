// A calendar folder of 1,000 meetings on the mailbox test server (tests/server/mailbox_server.py,
// `seed --meetings`), each a text/calendar message of no stored properties: read to its end
// through the server store's contents table (each row's appointment values imported from its
// text/calendar part) and each meeting opened with its appointment values read. This binary
// starts the server once for its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib with libical (bench/calendar_read_imaplib.py), which
// lists the same folder, fetches each text/calendar part and parses it, timing itself in a child
// process. Both sides give their round trips (the store's: the commands the counting profiler saw
// written) and the bytes the server sent as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

constexpr int kMeetings = 1000;
constexpr int kSeed = 7;

using bench::Python;
using bench::Quoted;
using bench::Run;

// The server with alice's Calendar of kMeetings meetings (and an empty inbox).
bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server(0, kSeed, "--meetings " + std::to_string(kMeetings));
    return server;
}

void BM_ImaplibLibicalCalendar(benchmark::State& state) {
    if (!Server().Serving() || !Server().SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out = Run("cd " + Quoted(bench::SourcePath("bench")) + " && " + Python() +
                                " calendar_read_imaplib.py time --port " + Server().ImapPort());
    (void)bench::ReportPeerPass(state, out, "calendar_read_imaplib.py", "meetings");
}

bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// alice's Calendar, found by name below the IPM subtree; null when missing.
IMAPIFolder* OpenCalendar(bench::StoreSession& session) {
    CMsgStore* store = session.Store();
    StoreEntryId id = store->MakeFolderEntryId(
        session.User(), session.Context()->SessionFolderId(ProfileContext::kIpmSubtreeRow));
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type,
                                &object))) {
        return nullptr;
    }
    auto* subtree = static_cast<IMAPIFolder*>(object);
    IMAPIFolder* found = nullptr;
    LPMAPITABLE table = nullptr;
    SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_A, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(subtree->GetHierarchyTable(0, &table)) &&
        HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows) == S_OK) {
        for (ULONG k = 0; k < rows->cRows && found == nullptr; ++k) {
            const SPropValue* values = rows->aRow[k].lpProps;
            if (values[0].ulPropTag != PR_DISPLAY_NAME_A ||
                std::strcmp(values[0].Value.lpszA, "Calendar") != 0 || values[1].ulPropTag != PR_ENTRYID) {
                continue;
            }
            LPUNKNOWN folder = nullptr;
            if (SUCCEEDED(subtree->OpenEntry(values[1].Value.bin.cb,
                                             reinterpret_cast<LPENTRYID>(values[1].Value.bin.lpb), nullptr, 0,
                                             &type, &folder))) {
                found = static_cast<IMAPIFolder*>(folder);
            }
        }
        FreeProws(rows);
    }
    if (table != nullptr) {
        table->Release();
    }
    subtree->Release();
    return found;
}

// Start, end, location and the recurring flag of an appointment, as the folder names them.
bool AppointmentTags(IMAPIFolder* calendar, ULONG (&tags)[4]) {
    static const GUID kAppointment = MakeOleGuid(0x00062002);
    static const LONG kIds[] = {0x820D, 0x820E, 0x8208, 0x8223};
    static const ULONG kTypes[] = {PT_SYSTIME, PT_SYSTIME, PT_UNICODE, PT_BOOLEAN};
    MAPINAMEID names[4] = {};
    LPMAPINAMEID pointers[4] = {};
    for (int k = 0; k < 4; ++k) {
        names[k].lpguid = const_cast<GUID*>(&kAppointment);
        names[k].ulKind = MNID_ID;
        names[k].Kind.lID = kIds[k];
        pointers[k] = &names[k];
    }
    LPSPropTagArray ids = nullptr;
    if (FAILED(calendar->GetIDsFromNames(4, pointers, 0, &ids))) {
        return false;
    }
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        ok = ok && PROP_TYPE(ids->aulPropTag[k]) != PT_ERROR;
        tags[k] = PROP_TAG(kTypes[k], PROP_ID(ids->aulPropTag[k]));
    }
    MAPIFreeBuffer(ids);
    return ok;
}

// The calendar's contents table read to its end in windows of 50 rows (entry ID, subject, start,
// end, location, recurring), then each meeting opened and the same values read from it; the
// meetings whose start the store gave in both.
bool ReadCalendar(CMsgStore* store, IMAPIFolder* calendar, const ULONG (&named)[4], double* meetings) {
    LPMAPITABLE table = nullptr;
    if (FAILED(calendar->GetContentsTable(MAPI_UNICODE, &table))) {
        return false;
    }
    SizedSPropTagArray<6> columns = {6, {PR_ENTRYID, PR_SUBJECT_W, named[0], named[1], named[2], named[3]}};
    std::vector<std::vector<BYTE>> entryIds;
    bool ok = SUCCEEDED(table->SetColumns(columns.AsTagArray(), 0));
    double listed = 0;
    while (ok) {
        LPSRowSet rows = nullptr;
        if (FAILED(table->QueryRows(50, 0, &rows))) {
            ok = false;
            break;
        }
        const ULONG count = rows->cRows;
        for (ULONG k = 0; k < count; ++k) {
            const SPropValue* values = rows->aRow[k].lpProps;
            if (values[0].ulPropTag == PR_ENTRYID) {
                entryIds.emplace_back(values[0].Value.bin.lpb,
                                      values[0].Value.bin.lpb + values[0].Value.bin.cb);
            }
            listed += values[2].ulPropTag == named[0] ? 1 : 0;
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    table->Release();
    double opened = 0;
    for (std::vector<BYTE>& id : entryIds) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (!ok ||
            FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                    &IID_IMessage, 0, &type, &object))) {
            ok = false;
            break;
        }
        auto* message = static_cast<IMessage*>(object);
        SizedSPropTagArray<5> tags = {5, {PR_SUBJECT_W, named[0], named[1], named[2], named[3]}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        ok = SUCCEEDED(message->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values));
        opened += ok && count == 5 && values[1].ulPropTag == named[0] ? 1 : 0;
        MAPIFreeBuffer(values);
        message->Release();
    }
    *meetings = std::min(listed, opened);
    return ok;
}

void BM_StoreCalendar(benchmark::State& state) {
    bench::StoreSession& session = Session();
    if (session.Store() == nullptr || !Server().SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    double roundTrips = 0;
    double bytes = 0;
    double meetings = 0;
    for (auto _ : state) {
        IMAPIFolder* calendar = OpenCalendar(session);
        ULONG named[4] = {};
        if (calendar == nullptr || !AppointmentTags(calendar, named)) {
            if (calendar != nullptr) {
                calendar->Release();
            }
            state.SkipWithError("the calendar did not open");
            return;
        }
        testing::CountingProfiler profiler;
        std::streamoff logAt = bench::LogEnd(Server().LogPath());
        (void)SetThreadMapiProfiler(&profiler);
        const auto started = std::chrono::steady_clock::now();
        const bool ok = ReadCalendar(session.Store(), calendar, named, &meetings);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ClearThreadMapiProfiler();
        calendar->Release();
        if (!ok) {
            state.SkipWithError("the store's read of the calendar failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        roundTrips = profiler.Count(kProfileNetworkWrite);
        bytes = bench::LogSince(Server().LogPath(), &logAt).sent;
    }
    state.counters["round_trips"] = roundTrips;
    state.counters["bytes"] = bytes;
    state.counters["meetings"] = meetings;
}

// The reply delays: none and 1 ms, in microseconds.
void Delays(benchmark::internal::Benchmark* b) {
    b->ArgName("delay_us")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ImaplibLibicalCalendar)->Apply(Delays);
BENCHMARK(BM_StoreCalendar)->Apply(Delays);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
