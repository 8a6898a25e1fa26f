// Submission of a message with 1, 100 and 1,000 recipients through the transport's
// CXPLogon::SubmitMessage against the mailbox test server (tests/server/mailbox_server.py), its
// replies sent at once and after 1 ms, in both forms of VYNSUBMIT: MESSAGE, naming the copy the
// server already stores, and DATA, the MIME text made from the message and sent in a literal
// (a Bcc recipient keeps the stored copy, which would show the Bcc, from being named).
//
// The transport logs on once (plain IMAP, its connection kept from one submission to the next)
// and each submission is timed alone: the recipients read and checked, the command built, the
// MIME text made (DATA), the command and the text sent, the reply read and the recipients marked
// taken. The message is an in-memory one as the spooler's side hands it, made anew before each
// submission outside the time: its recipient table is the test double's, and its SaveChanges
// writes nothing to a server. BM_TransportSubmitStored times the MESSAGE form of a message as the
// spooler hands it over: saved in the server store by the spooler's side, opened and locked
// there (outside the time), its recipient table the store's, and the transport's SaveChanges
// after the server's OK recording the taken recipients on the server with VYNSETMSG (the stored
// copy is the message delivered: no content goes out again).
//
// The plain-client side is Python's imaplib (bench/submit_imaplib.py) on one connection, timing
// itself in a child process: it sends the very commands the transport sent (the server's record
// of one submission of each kind made before any benchmark runs), byte for byte but the tag. Both
// sides run kSubmissions submissions a benchmark run; the time is the mean of one. Counters per
// submission: the replies waited for, and the bytes each way (for the transport as the server's
// command log tells, for imaplib as it counts them).
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/mailbox_bench.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using bench::Quoted;
using bench::Run;

constexpr int kSubmissions = 20;
constexpr int kRecipientCounts[] = {1, 100, 1000};
// The numbers the stored message gets on the server: alice's account and a folder of hers.
constexpr ULONG kOwner = 7001;
constexpr ULONG kFolder = 900;
constexpr ULONG kResponsibility = 0x0E0F000B;

std::string Script() {
    return Quoted(bench::SourcePath("bench/submit_imaplib.py"));
}

// The recipients' addresses: none is a user of the server, which only records them.
std::u16string RecipientAddress(int k) {
    char text[32];
    std::snprintf(text, sizeof text, "rcpt%04d@example.net", k);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The message of one submission: subject, a 2 KiB plain body and `recipients` SMTP recipients
// (the last a Bcc in the DATA form), its entry identifier that of the copy the server stores.
class BenchMessage {
public:
    BenchMessage(bool data, int recipients, ULONG uid) {
        store_ = mapi::test::MemoryStore::Create();
        message_ = store_->AddMessage(store_->IpmSubtree());
        message_->NumberRecipientRows(true);
        Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        Text(PR_SUBJECT_W, u"Quarterly figures");
        std::u16string body;
        while (body.size() < 2048) {
            body += u"The figures of the quarter are attached to the minutes of the meeting.\r\n";
        }
        Text(PR_BODY_W, body);
        Text(PR_INTERNET_MESSAGE_ID_W, u"<submit.bench@localhost>");
        BYTE id[kStoreEntryIdSize];
        MakeMessageEntryId(kOwner, kFolder, uid, id);
        SPropValue entryId{};
        entryId.ulPropTag = PR_ENTRYID;
        entryId.Value.bin.cb = kStoreEntryIdSize;
        entryId.Value.bin.lpb = id;
        ok_ = message_->Props().Set(entryId) == S_OK;
        for (int k = 0; k < recipients; ++k) {
            const std::u16string address = RecipientAddress(k);
            const std::u16string name = u"Recipient " + address.substr(4, 4);
            SPropValue row[5]{};
            row[0].ulPropTag = PR_RECIPIENT_TYPE;
            row[0].Value.ul = data && k == recipients - 1 ? MAPI_BCC : MAPI_TO;
            row[1].ulPropTag = PR_DISPLAY_NAME_W;
            row[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(name.c_str()));
            row[2].ulPropTag = PR_EMAIL_ADDRESS_W;
            row[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(address.c_str()));
            row[3].ulPropTag = PR_ADDRTYPE_W;
            row[3].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
            row[4].ulPropTag = kResponsibility;
            row[4].Value.b = FALSE;
            message_->AddRecipient(row, 5);
        }
    }
    // The store holds the message.
    ~BenchMessage() { store_->Release(); }
    BenchMessage(const BenchMessage&) = delete;
    BenchMessage& operator=(const BenchMessage&) = delete;

    bool Made() const { return ok_; }
    LPMESSAGE Message() const { return message_; }

private:
    void Text(ULONG tag, const std::u16string& text) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
        ok_ = ok_ && message_->Props().Set(value) == S_OK;
    }

    mapi::test::MemoryStore* store_ = nullptr;
    mapi::test::MemoryMessage* message_ = nullptr;
    bool ok_ = true;
};

// The server with the stored message, the transport's logon to it, and the record of one
// submission of each kind; made on first use, ended explicitly before the thread system ends.
class SubmitSetup {
public:
    static SubmitSetup& Get() {
        static SubmitSetup setup;
        made_ = &setup;
        return setup;
    }
    static void EndMade() {
        if (made_ != nullptr) {
            made_->End();
        }
    }

    bool Ready() const { return logon_ != nullptr && !records_.empty(); }
    const bench::MailboxBenchServer& Server() const { return server_; }
    CXPLogon* Logon() const { return logon_; }
    // The spooler's side of the server store on the same account; null when it did not log on.
    bench::StoreSession* Spooler() const {
        return spooler_ && spooler_->Store() != nullptr ? spooler_.get() : nullptr;
    }
    ULONG Uid() const { return uid_; }
    // The file holding the transport's command of that kind, for imaplib.
    std::string Record(bool data, int recipients) const {
        return records_ + "/" + (data ? "DATA" : "MESSAGE") + "-" + std::to_string(recipients) + ".json";
    }

private:
    SubmitSetup() {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        if (!server_.Serving()) {
            return;
        }
        const std::string stored =
            Run(bench::Python() + " " + Script() + " prepare --control-port " + server_.ControlPort() +
                " --owner " + std::to_string(kOwner) + " --folder " + std::to_string(kFolder));
        if (std::sscanf(stored.c_str(), "%u", &uid_) != 1) {
            return;
        }
        support_ = host_.NewSupport(mapi::host::SupportKind::kTransport, "bench", pbGlobalProfileSectionGuid,
                                    MAPI_TRANSPORT_PROVIDER);
        const ConnectionSettings settings = bench::AliceSettings(server_.ImapPort(), &context_);
        testing::ProfileServiceValues values;
        values.LocalAccount(settings.port, false, u"alice@localhost");
        values.Text(kUserDisplayName, u"Alice Example");
        logon_ = CXPLogon::Create(support_, values.Copy(), {}, &context_);
        if (logon_ == nullptr) {
            return;
        }
        (void)logon_->StatusWord().Initialize(0);
        // One submission of each kind: the commands imaplib sends again.
        for (const bool data : {false, true}) {
            for (const int recipients : kRecipientCounts) {
                BenchMessage message(data, recipients, uid_);
                ULONG_PTR reference = 0;
                ULONG_PTR returned = 0;
                if (!message.Made() ||
                    logon_->SubmitMessage(0, message.Message(), &reference, &returned) != S_OK) {
                    End();
                    return;
                }
            }
        }
        char base[] = "/tmp/sorvan_submit_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        const std::string records = std::string(base) + "/records";
        if (Run(bench::Python() + " " + Script() + " record --control-port " + server_.ControlPort() +
                " --out " + Quoted(records) + " && echo recorded")
                .empty()) {
            (void)std::system(("rm -rf " + Quoted(base)).c_str());
            return;
        }
        base_ = base;
        records_ = records;
        spooler_ = std::make_unique<bench::StoreSession>(server_.ImapPort(), true);
    }
    ~SubmitSetup() { End(); }

    void End() {
        spooler_.reset();
        if (logon_ != nullptr) {
            logon_->Release();
            logon_ = nullptr;
        }
        if (support_ != nullptr) {
            support_->Release();
            support_ = nullptr;
        }
        server_.Stop();
        if (!base_.empty()) {
            (void)std::system(("rm -rf " + Quoted(base_)).c_str());
            base_.clear();
        }
        records_.clear();
    }

    static inline SubmitSetup* made_ = nullptr;

    bench::MailboxBenchServer server_;
    mapi::host::MapiHost host_;
    LPMAPISUP support_ = nullptr;
    ProfileContext context_;
    CXPLogon* logon_ = nullptr;
    std::unique_ptr<bench::StoreSession> spooler_;
    ULONG uid_ = 0;
    std::string base_;
    std::string records_;
};

// The bytes each way of the commands the server's log gained since `offset` (moved to its end):
// "received" what the server read of a command (its literals too), "sent" its replies.
struct SubmitBytes {
    double in = 0;
    double out = 0;
};
void AddBytesSince(const std::string& log, std::streamoff offset, SubmitBytes* bytes) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(offset);
    std::string line;
    while (std::getline(in, line)) {
        const std::pair<std::string_view, double*> fields[] = {{"\"received\": ", &bytes->out},
                                                               {"\"sent\": ", &bytes->in}};
        for (const auto& [key, total] : fields) {
            const std::size_t at = line.find(key);
            if (at != std::string::npos) {
                *total += std::strtod(line.c_str() + at + key.size(), nullptr);
            }
        }
    }
}

// What the transport's submissions of one benchmark run took, a submission at a time.
class SubmitTimes {
public:
    explicit SubmitTimes(const SubmitSetup& setup) : setup_(setup) {}

    // Submits `message`, timing the call alone and counting its reads and the bytes of the
    // commands the server logged meanwhile; false when it failed.
    bool Submit(benchmark::State& state, LPMESSAGE message) {
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 0;
        const std::streamoff logAt = bench::LogEnd(setup_.Server().LogPath());
        (void)SetThreadMapiProfiler(&profiler_);
        const auto started = std::chrono::steady_clock::now();
        const HRESULT hr = setup_.Logon()->SubmitMessage(0, message, &reference, &returned);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ClearThreadMapiProfiler();
        if (hr != S_OK) {
            char text[64];
            std::snprintf(text, sizeof text, "SubmitMessage failed: 0x%08X", static_cast<unsigned>(hr));
            state.SkipWithError(text);
            return false;
        }
        state.SetIterationTime(elapsed.count());
        AddBytesSince(setup_.Server().LogPath(), logAt, &bytes_);
        ++submissions_;
        return true;
    }

    // The counters per submission.
    void Report(benchmark::State& state) const {
        if (submissions_ == 0) {
            return;
        }
        state.counters["round_trips"] = profiler_.Count(kProfileNetworkRead) / submissions_;
        state.counters["bytes_out"] = bytes_.out / submissions_;
        state.counters["bytes_in"] = bytes_.in / submissions_;
    }

private:
    const SubmitSetup& setup_;
    testing::CountingProfiler profiler_;
    SubmitBytes bytes_;
    double submissions_ = 0;
};

// Arguments: the form (0 MESSAGE, 1 DATA), the recipients, the reply delay in microseconds.
bool Prepare(benchmark::State& state, SubmitSetup& setup) {
    if (!setup.Ready()) {
        state.SkipWithError("the transport did not submit to the mailbox test server");
        return false;
    }
    if (!setup.Server().SetDelay(static_cast<double>(state.range(2)) / 1e6)) {
        state.SkipWithError("the mailbox test server refused the delay");
        return false;
    }
    return true;
}

void BM_TransportSubmit(benchmark::State& state) {
    SubmitSetup& setup = SubmitSetup::Get();
    if (!Prepare(state, setup)) {
        return;
    }
    const bool data = state.range(0) != 0;
    const int recipients = static_cast<int>(state.range(1));
    SubmitTimes times(setup);
    for (auto _ : state) {
        BenchMessage message(data, recipients, setup.Uid());
        if (!times.Submit(state, message.Message())) {
            return;
        }
    }
    times.Report(state);
}

// A message saved in the server store by the spooler's side: in the folder of the stored
// message, the same subject, body and recipients as BenchMessage's MESSAGE form; its entry
// identifier, or "" when it was not saved.
std::string SaveStoredMessage(bench::StoreSession& spooler, int recipients) {
    StoreEntryId folderId = spooler.Store()->MakeFolderEntryId(spooler.User(), kFolder);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(spooler.Store()->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&folderId), nullptr,
                                          MAPI_MODIFY, &type, &object))) {
        return {};
    }
    auto* folder = static_cast<IMAPIFolder*>(object);
    LPMESSAGE message = nullptr;
    const HRESULT created = folder->CreateMessage(nullptr, 0, &message);
    folder->Release();
    if (FAILED(created) || message == nullptr) {
        return {};
    }
    const BenchMessage model(false, recipients, 0);
    LPSPropValue props = nullptr;
    ULONG count = 0;
    SizedSPropTagArray<4> tags = {4, {PR_MESSAGE_CLASS_W, PR_SUBJECT_W, PR_BODY_W, PR_INTERNET_MESSAGE_ID_W}};
    bool saved = SUCCEEDED(model.Message()->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &props)) &&
                 SUCCEEDED(message->SetProps(count, props, nullptr));
    MAPIFreeBuffer(props);
    // The account's address, which the store cannot know: this logon's profile has none.
    SPropValue sender{};
    sender.ulPropTag = PR_SENT_REPRESENTING_EMAIL_ADDRESS_W;
    sender.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"alice@localhost"));
    saved = saved && SUCCEEDED(message->SetProps(1, &sender, nullptr));
    LPMAPITABLE table = nullptr;
    LPSRowSet rows = nullptr;
    saved = saved && SUCCEEDED(model.Message()->GetRecipientTable(MAPI_UNICODE, &table)) &&
            SUCCEEDED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows));
    if (table != nullptr) {
        table->Release();
    }
    // A recipient row and an address-list entry have the same layout.
    saved = saved && SUCCEEDED(message->ModifyRecipients(MODRECIP_ADD, reinterpret_cast<LPADRLIST>(rows))) &&
            SUCCEEDED(message->SaveChanges(KEEP_OPEN_READWRITE));
    FreeProws(rows);
    LPSPropValue id = nullptr;
    std::string entryId;
    if (saved && HrGetOneProp(message, PR_ENTRYID, &id) == S_OK) {
        entryId.assign(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
    }
    MAPIFreeBuffer(id);
    message->Release();
    return entryId;
}

// The MESSAGE form of a message the spooler's side of the server store saved, opened and locked,
// as the spooler hands it over: the recipient table is the store's, and the transport's
// SaveChanges after the server's OK writes the recipients taken back to the server.
void BM_TransportSubmitStored(benchmark::State& state) {
    SubmitSetup& setup = SubmitSetup::Get();
    if (!Prepare(state, setup)) {
        return;
    }
    bench::StoreSession* spooler = setup.Spooler();
    if (spooler == nullptr) {
        state.SkipWithError("the spooler's store did not log on");
        return;
    }
    SubmitTimes times(setup);
    for (auto _ : state) {
        const std::string entryId = SaveStoredMessage(*spooler, static_cast<int>(state.range(1)));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (entryId.empty() ||
            FAILED(spooler->Store()->OpenEntry(static_cast<ULONG>(entryId.size()),
                                               reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())),
                                               &IID_IMessage, MAPI_MODIFY, &type, &object))) {
            state.SkipWithError("the message was not saved in the server store");
            return;
        }
        auto* message = static_cast<IMessage*>(object);
        bool ok = spooler->Store()->SetLockState(message, MSG_LOCKED) == S_OK && times.Submit(state, message);
        ok = spooler->Store()->SetLockState(message, MSG_UNLOCKED) == S_OK && ok;
        message->Release();
        if (!ok) {
            state.SkipWithError("the stored message was not locked, submitted and unlocked");
            return;
        }
    }
    times.Report(state);
}

// imaplib's submissions of the kind the arguments name; with `oneWrite`, the DATA form's MIME
// text and the CRLF after it in one write.
void TimeImaplib(benchmark::State& state, bool oneWrite) {
    SubmitSetup& setup = SubmitSetup::Get();
    if (!Prepare(state, setup)) {
        return;
    }
    const std::string out =
        Run(bench::Python() + " " + Script() + " time --port " + setup.Server().ImapPort() + " --record " +
            Quoted(setup.Record(state.range(0) != 0, static_cast<int>(state.range(1)))) + " --submissions " +
            std::to_string(kSubmissions) + (oneWrite ? " --one-write" : ""));
    double seconds = 0;
    double waits = 0;
    double sent = 0;
    double read = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &seconds, &waits, &sent, &read) != 4) {
        state.SkipWithError("submit_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = waits;
    state.counters["bytes_out"] = sent;
    state.counters["bytes_in"] = read;
}

void BM_ImaplibSubmit(benchmark::State& state) {
    TimeImaplib(state, false);
}
void BM_ImaplibSubmitOneWrite(benchmark::State& state) {
    TimeImaplib(state, true);
}

// The forms given (0 MESSAGE, 1 DATA), each with 1, 100 and 1,000 recipients, each replied to at
// once and after 1 ms.
void Cases(benchmark::internal::Benchmark* b, std::initializer_list<int> forms) {
    b->ArgNames({"data", "recipients", "delay_us"});
    for (const int data : forms) {
        for (const int recipients : kRecipientCounts) {
            for (const int delay : {0, 1000}) {
                b->Args({data, recipients, delay});
            }
        }
    }
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}
void BothForms(benchmark::internal::Benchmark* b) {
    Cases(b, {0, 1});
}
void DataForm(benchmark::internal::Benchmark* b) {
    Cases(b, {1});
}

void MessageForm(benchmark::internal::Benchmark* b) {
    Cases(b, {0});
}

BENCHMARK(BM_TransportSubmit)->Apply(BothForms)->Iterations(kSubmissions);
BENCHMARK(BM_TransportSubmitStored)->Apply(MessageForm)->Iterations(kSubmissions);
BENCHMARK(BM_ImaplibSubmit)->Apply(BothForms)->Iterations(1);
BENCHMARK(BM_ImaplibSubmitOneWrite)->Apply(DataForm)->Iterations(1);

}  // namespace
}  // namespace sorvan
// The transport needs the thread system, the start-up thread its main thread.
int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, sorvan::SubmitSetup::EndMade);
}
