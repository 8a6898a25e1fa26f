// The address book over a container of 10,000 contacts on the mailbox test server (seeded with
// `seed --contacts 10000`, Contacts being alice's address book folder): the first contents table
// of a newly opened container read to its end, and ResolveNames of a unique and an ambiguous name.
// This binary starts the server once for all its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib fetching the same messages and vobject reading their
// vCards (bench/address_book_imaplib.py), which times its own rounds in a child process; its best
// round is the manual time of BM_ImaplibVobjectCards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/common/backend/back_end.h"
#include "platform/mapi/mapi_util.h"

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

BENCHMARK(BM_FirstContentsTable)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveNames)->ArgName("ambiguous")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImaplibVobjectCards)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, nullptr);
}
