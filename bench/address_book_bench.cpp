// The address book over a container of 10,000 contacts on the mailbox test server (seeded with
// `seed --contacts 10000`, Contacts being alice's address book folder): the first contents table
// of a newly opened container read to its end, and ResolveNames of a unique and an ambiguous name.
// This binary starts the server once for all its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib fetching the same messages and vobject reading their
// vCards (bench/address_book_imaplib.py), which times its own rounds in a child process; its best
// round is the manual time of BM_ImaplibVobjectCards.
//
// The recipient refresh that GetRecipientTable runs on an item other than a note: an appointment's
// 100 one-off attendees (twenty aliases of each of the five users, set on the control port) named
// as the server knows them, cold (every round past the back end's five minutes: 100
// VYNGETUSERINFO) and within them (none), beside imaplib sending the same 100 commands
// (bench/user_info_imaplib.py; its best round is BM_ImaplibUserInfo's manual time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/values/common_text.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/clock_ahead.h"

namespace sorvan {
namespace {

constexpr int kContacts = 10000;

using bench::Python;
using bench::Quoted;
using bench::Run;

bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server(0, 1, "--contacts " + std::to_string(kContacts));
    return server;
}

bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// A new address book logon over the session's store, as the wrapper store makes one (online: the
// contents are kept once read); one reference, or null.
CABLogon* NewLogon() {
    CMsgStore* store = Session().Store();
    if (store == nullptr) {
        return nullptr;
    }
    ABLogonHooks hooks;
    hooks.backEnd = [store]() -> CBackEnd* {
        CBackEnd* backEnd = store->BackEnd();
        return backEnd != nullptr && backEnd->AddRef() != 0 ? backEnd : nullptr;
    };
    hooks.cached = [] { return false; };
    return CABLogon::Create(Session().Context(), Session().Support(), nullptr, store, std::move(hooks));
}

void EndLogon(CABLogon* logon) {
    (void)logon->Logoff(0);
    logon->Close();
    logon->Release();
}

// The identifier of the root hierarchy's first container (Contacts); false when there is none.
bool ContactsId(CABLogon* logon, StoreEntryId* id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(logon->OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &object)) || object == nullptr) {
        return false;
    }
    auto* root = static_cast<CABContainer*>(static_cast<IABContainer*>(object));
    LPMAPITABLE table = nullptr;
    bool found = false;
    if (SUCCEEDED(root->GetRootHierarchyTable(MAPI_UNICODE, &table))) {
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows)) && rows != nullptr &&
            rows->cRows > 0) {
            const SPropValue* entry = PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID);
            if (entry != nullptr && entry->Value.bin.cb == sizeof *id) {
                std::memcpy(id, entry->Value.bin.lpb, sizeof *id);
                found = true;
            }
        }
        FreeProws(rows);
        table->Release();
    }
    object->Release();
    return found;
}

CABContainer* OpenContainer(CABLogon* logon, StoreEntryId id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(logon->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type, &object))) {
        return nullptr;
    }
    return object != nullptr ? static_cast<CABContainer*>(static_cast<IABContainer*>(object)) : nullptr;
}

// A new logon each round: its container opened and its first contents table read to its end.
void BM_FirstContentsTable(benchmark::State& state) {
    CABLogon* probe = NewLogon();
    StoreEntryId id{};
    if (probe == nullptr || !ContactsId(probe, &id)) {
        if (probe != nullptr) {
            EndLogon(probe);
        }
        state.SkipWithError("no address book container on the mailbox test server");
        return;
    }
    EndLogon(probe);
    ULONG rows = 0;
    for (auto _ : state) {
        CABLogon* logon = NewLogon();
        CABContainer* container = OpenContainer(logon, id);
        LPMAPITABLE table = nullptr;
        LPSRowSet all = nullptr;
        if (container == nullptr || FAILED(container->GetContentsTable(MAPI_UNICODE, &table)) ||
            FAILED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &all)) || all == nullptr) {
            state.SkipWithError("the contents table could not be read");
        } else {
            rows = all->cRows;
        }
        FreeProws(all);
        if (table != nullptr) {
            table->Release();
        }
        if (container != nullptr) {
            container->Release();
        }
        EndLogon(logon);
    }
    state.counters["rows"] = rows;
}

// ResolveNames of one name (argument 0: "Person 4242 Example", one contact; 1: "Person 42", the 111
// contacts whose names start so) on a container whose contents were read once before.
void BM_ResolveNames(benchmark::State& state) {
    const std::u16string name = state.range(0) == 0 ? u"Person 4242 Example" : u"Person 42";
    CABLogon* logon = NewLogon();
    StoreEntryId id{};
    CABContainer* container = logon != nullptr && ContactsId(logon, &id) ? OpenContainer(logon, id) : nullptr;
    if (container == nullptr) {
        if (logon != nullptr) {
            EndLogon(logon);
        }
        state.SkipWithError("no address book container on the mailbox test server");
        return;
    }
    ULONG flag = 0;
    for (auto _ : state) {
        LPADRLIST list = nullptr;
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)) !=
                S_OK ||
            MAPIAllocateBuffer(sizeof(SPropValue), &block) != S_OK) {
            state.SkipWithError("out of memory");
            break;
        }
        auto* value = static_cast<SPropValue*>(block);
        void* text = nullptr;
        (void)MAPIAllocateMore(static_cast<ULONG>((name.size() + 1) * 2), block, &text);
        std::memcpy(text, name.c_str(), (name.size() + 1) * 2);
        value->ulPropTag = PR_DISPLAY_NAME_W;
        value->Value.lpszW = static_cast<WCHAR*>(text);
        list->cEntries = 1;
        list->aEntries[0] = {0, 1, value};
        std::vector<BYTE> flagBytes(CbNewFlagList(1));
        auto* flags = reinterpret_cast<FlagList*>(flagBytes.data());
        flags->cFlags = 1;
        flags->ulFlag[0] = MAPI_UNRESOLVED;
        if (FAILED(container->ResolveNames(nullptr, 0, list, flags))) {
            state.SkipWithError("ResolveNames failed");
        }
        flag = flags->ulFlag[0];
        FreePadrlist(list);
    }
    state.counters["resolved"] = flag == MAPI_RESOLVED ? 1 : 0;
    state.counters["ambiguous"] = flag == MAPI_AMBIGUOUS ? 1 : 0;
    container->Release();
    EndLogon(logon);
}

// imaplib fetching the folder's 10,000 messages and vobject reading their vCards.
void BM_ImaplibVobjectCards(benchmark::State& state) {
    if (!Server().Serving()) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out = Run(Python() + " " + Quoted(bench::SourcePath("bench/address_book_imaplib.py")) +
                                " time --port " + Server().ImapPort() + " --rounds 2");
    double seconds = 0;
    double cards = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &seconds, &cards) != 2) {
        state.SkipWithError("address_book_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["cards"] = cards;
}

// The VYNGETUSERINFO commands in the server's log so far.
std::size_t UserInfoCommands() {
    std::ifstream file(Server().LogPath());
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    for (std::size_t at = log.find("\"command\": \"VYNGETUSERINFO\""); at != std::string::npos;
         at = log.find("\"command\": \"VYNGETUSERINFO\"", at + 1)) {
        ++count;
    }
    return count;
}

// The appointment's attendees: the 100 aliases user_info_imaplib.py gives the users (once).
const std::vector<std::string>& Attendees() {
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> out;
        if (!Server().Serving()) {
            return out;
        }
        std::istringstream lines(Run(Python() + " " +
                                     Quoted(bench::SourcePath("bench/user_info_imaplib.py")) +
                                     " prepare --control-port " + Server().ControlPort()));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                out.push_back(line);
            }
        }
        return out;
    }();
    return addresses;
}

// A recipient table of one-off rows of `addresses`, typed as their own names; null on failure.
LPTABLEDATA OneOffRecipients(const std::vector<std::string>& addresses) {
    SizedSPropTagArray<5> columns = {
        5, {PR_ROWID, PR_ENTRYID, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_SEARCH_KEY}};
    LPTABLEDATA data = nullptr;
    if (FAILED(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                           TBLTYPE_DYNAMIC, PR_ROWID, columns.AsTagArray(), &data))) {
        return nullptr;
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::u16string address(addresses[i].begin(), addresses[i].end());  // ASCII
        const auto* text = reinterpret_cast<const WCHAR*>(address.c_str());
        ULONG size = 0;
        (void)CreateOneOffEntryId(text, reinterpret_cast<const WCHAR*>(u"SMTP"), text, &size, nullptr);
        std::vector<BYTE> id(size);
        std::string key = "SMTP:" + addresses[i];
        SPropValue values[5]{};
        values[0].ulPropTag = PR_ROWID;
        values[0].Value.l = static_cast<LONG>(i);
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin.cb = size;
        values[1].Value.bin.lpb = id.data();
        values[2].ulPropTag = PR_DISPLAY_NAME_W;
        values[2].Value.lpszW = const_cast<WCHAR*>(text);
        values[3].ulPropTag = PR_EMAIL_ADDRESS_W;
        values[3].Value.lpszW = const_cast<WCHAR*>(text);
        values[4].ulPropTag = PR_SEARCH_KEY;
        values[4].Value.bin.cb = static_cast<ULONG>(key.size());
        values[4].Value.bin.lpb = reinterpret_cast<BYTE*>(key.data());
        SRow row{0, 5, values};
        if (FAILED(
                CreateOneOffEntryId(text, reinterpret_cast<const WCHAR*>(u"SMTP"), text, &size, id.data())) ||
            FAILED(data->HrModifyRow(&row))) {
            data->Release();
            return nullptr;
        }
    }
    return data;
}

// The refresh of an appointment's 100 one-off attendees (argument 0: cold, the back end's answers
// expired before every round; 1: within the five minutes); "commands" the VYNGETUSERINFO a round.
void BM_RecipientRefresh(benchmark::State& state) {
    const bool cold = state.range(0) == 0;
    const std::vector<std::string>& attendees = Attendees();
    CABLogon* logon = attendees.size() == 100 ? NewLogon() : nullptr;
    LPTABLEDATA recipients = logon != nullptr ? OneOffRecipients(attendees) : nullptr;
    if (recipients == nullptr) {
        if (logon != nullptr) {
            EndLogon(logon);
        }
        state.SkipWithError("no attendees or no address book logon on the mailbox test server");
        return;
    }
    win32::test::ClockAhead clock;
    if (!cold && FAILED(logon->RefreshRecipientTable(recipients))) {
        state.SkipWithError("the refresh failed");
    }
    const std::size_t before = UserInfoCommands();
    for (auto _ : state) {
        if (cold) {
            clock.Add(301);
        }
        if (FAILED(logon->RefreshRecipientTable(recipients))) {
            state.SkipWithError("the refresh failed");
            break;
        }
    }
    state.counters["commands"] =
        static_cast<double>(UserInfoCommands() - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    recipients->Release();
    EndLogon(logon);
}

// imaplib asking the server about the same 100 addresses, one VYNGETUSERINFO after the other.
void BM_ImaplibUserInfo(benchmark::State& state) {
    if (Attendees().size() != 100) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out = Run(Python() + " " + Quoted(bench::SourcePath("bench/user_info_imaplib.py")) +
                                " time --port " + Server().ImapPort() + " --rounds 3");
    double seconds = 0;
    double commands = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &seconds, &commands) != 2) {
        state.SkipWithError("user_info_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["commands"] = commands;
}

BENCHMARK(BM_FirstContentsTable)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveNames)->ArgName("ambiguous")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImaplibVobjectCards)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Real time: a cold round waits on the server for most of it.
BENCHMARK(BM_RecipientRefresh)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImaplibUserInfo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
