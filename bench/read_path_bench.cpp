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

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

constexpr int kMessages = 10000;
constexpr int kSeed = 7;
constexpr int kOpened = 1000;

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Everything a command printed, or "" when it failed.
std::string Run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            out += line;
        }
        if (::pclose(pipe) != 0) {
            return "";
        }
    }
    return out;
}

std::string Setting(const std::string& settings, const std::string& key) {
    const std::string prefix = key + "=";
    for (std::size_t at = 0; at < settings.size();) {
        const std::size_t end = settings.find('\n', at);
        const std::string line = settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

// The seeded server, started on first use and stopped when the program ends.
class ReadPathServer {
public:
    static ReadPathServer& Get() {
        static ReadPathServer server;
        started_ = &server;
        return server;
    }
    // Stops the server and removes its mailbox, when it was started.
    static void StopStarted() {
        if (started_ != nullptr) {
            started_->Stop();
        }
    }

    bool Serving() const { return !imapPort_.empty() && !controlPort_.empty(); }
    const std::string& ImapPort() const { return imapPort_; }
    // The server's command log: one JSON object a line, "sent" the bytes of each reply.
    const std::string& LogPath() const { return log_; }

    // Every reply waits this long from now on; false when the server refused.
    bool SetDelay(double seconds) const {
        char value[32];
        std::snprintf(value, sizeof value, "%.6f", seconds);
        return std::system((Python() + " " + Quoted(Script()) + " delay --control-port " + controlPort_ +
                            " --seconds " + value)
                               .c_str()) == 0;
    }

    static std::string Python() { return "/usr/bin/python3"; }
    static std::string Script() { return std::string(SORVAN_SOURCE_DIR) + "/bench/read_path_imaplib.py"; }

private:
    ReadPathServer() {
        char base[] = "/tmp/sorvan_read_path_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        const std::string server = Python() + " " + Quoted(std::string(SORVAN_SOURCE_DIR) + "/tests/server/mailbox_server.py");
        const std::string mailbox = base_ + "/mailbox";
        if (Run(server + " seed " + Quoted(mailbox) + " --messages " + std::to_string(kMessages) + " --seed " +
                std::to_string(kSeed) + " >/dev/null && echo seeded")
                .empty()) {
            return;
        }
        const std::string settings = Run(server + " start --dir " + Quoted(mailbox) + " --max-time 7200");
        stop_ = server + " stop " + Quoted(mailbox) + " >/dev/null 2>&1";
        imapPort_ = Setting(settings, "imap_port");
        controlPort_ = Setting(settings, "control_port");
        log_ = Setting(settings, "log");
    }
    ~ReadPathServer() { Stop(); }

    void Stop() {
        if (!stop_.empty()) {
            (void)std::system(stop_.c_str());
            stop_.clear();
        }
        if (!base_.empty()) {
            (void)std::system(("rm -rf " + Quoted(base_)).c_str());
            base_.clear();
        }
        imapPort_.clear();
        controlPort_.clear();
    }

    static inline ReadPathServer* started_ = nullptr;

    std::string base_;
    std::string stop_;
    std::string imapPort_;
    std::string controlPort_;
    std::string log_;
};

// One imaplib workload at the delay of the benchmark's argument (in microseconds).
void TimeImaplib(benchmark::State& state, const char* workload, int rounds) {
    ReadPathServer& server = ReadPathServer::Get();
    if (!server.Serving() || !server.SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out =
        Run(ReadPathServer::Python() + " " + Quoted(ReadPathServer::Script()) + " time --port " + server.ImapPort() +
            " --workload " + workload + " --rounds " + std::to_string(rounds) + " --messages " +
            std::to_string(kOpened));
    double seconds = 0;
    double commands = 0;
    double bytes = 0;
    double items = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &seconds, &commands, &bytes, &items) != 4) {
        state.SkipWithError("read_path_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = commands;
    state.counters["bytes"] = bytes;
    state.counters["messages"] = items;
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

// The bytes the server sent for the commands its log gained since `offset` (moved to the end).
double SentSince(const std::string& log, std::streamoff* offset) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(*offset);
    double sent = 0;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("\"sent\": ");
        if (at != std::string::npos) {
            sent += std::strtod(line.c_str() + at + 8, nullptr);
        }
        *offset += static_cast<std::streamoff>(line.size() + 1);
    }
    return sent;
}

std::streamoff LogEnd(const std::string& log) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// One logon to the server store over plain IMAP, kept for all the store's benchmarks.
class StoreSession {
public:
    static StoreSession& Get() {
        static StoreSession session;
        made_ = &session;
        return session;
    }
    // Logs the store off, when it was logged on: before the thread system ends.
    static void EndMade() {
        if (made_ != nullptr) {
            made_->End();
        }
    }

    CMsgStore* Store() const { return store_; }
    ULONG User() { return context_.Identifier(ProfileId::kUser); }
    ULONG Inbox() { return context_.SessionFolderId(12); }

private:
    StoreSession() {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        ReadPathServer& server = ReadPathServer::Get();
        if (!server.Serving() || TlsLibraryInit() != 0) {
            return;
        }
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "bench", kStoreProviderUid, MAPI_STORE_PROVIDER);
        SetFirstLogonFlag(true);
        ConnectionSettings settings;
        settings.context = &context_;
        settings.host = u"127.0.0.1";
        settings.port = static_cast<std::uint16_t>(std::stoi(server.ImapPort()));
        settings.user = u"alice";
        settings.password = u"alicepw";
        settings.authenticationMethod = kAuthLogin;
        context_.SetConnectionSettings(settings);
        std::u16string host = u"127.0.0.1";
        std::u16string account = u"alice";
        SPropValue values[kServicePropCount] = {};
        for (int k = 0; k < kServicePropCount; ++k) {
            values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[k]));
            values[k].Value.err = MAPI_E_NOT_FOUND;
        }
        values[kServerName].ulPropTag = PR_SERVER_NAME;
        values[kServerName].Value.lpszW = reinterpret_cast<LPWSTR>(host.data());
        values[kUserAccountName].ulPropTag = PR_USER_ACCOUNT_NAME;
        values[kUserAccountName].Value.lpszW = reinterpret_cast<LPWSTR>(account.data());
        IMsgStore* opened = nullptr;
        if (OpenRemoteStore(context_, settings, support_, values, false, &opened) == S_OK) {
            store_ = static_cast<CMsgStore*>(opened);
        }
    }
    ~StoreSession() { End(); }

    void End() {
        if (store_ != nullptr) {
            ULONG flags = 0;
            (void)store_->StoreLogoff(&flags);
            store_->Release();
            store_ = nullptr;
        }
        (void)host_.Notifications().Drain(5000);
        if (support_ != nullptr) {
            support_->Release();
            support_ = nullptr;
        }
    }

    static inline StoreSession* made_ = nullptr;

    mapi::host::MapiHost host_;
    LPMAPISUP support_ = nullptr;
    ProfileContext context_;
    CMsgStore* store_ = nullptr;
};

IMAPIFolder* OpenInbox(StoreSession& session) {
    StoreEntryId id = session.Store()->MakeFolderEntryId(session.User(), session.Inbox());
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(session.Store()->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type,
                                          &object))) {
        return nullptr;
    }
    return static_cast<IMAPIFolder*>(object);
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
    ReadPathServer& server = ReadPathServer::Get();
    StoreSession& session = StoreSession::Get();
    if (session.Store() == nullptr || !server.SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    double roundTrips = 0;
    double bytes = 0;
    double messages = 0;
    for (auto _ : state) {
        IMAPIFolder* inbox = OpenInbox(session);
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
        std::streamoff logAt = LogEnd(server.LogPath());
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
        bytes = SentSince(server.LogPath(), &logAt);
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

// The store's side needs the thread system, the start-up thread its main thread.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    sorvan::InitThreadSystem();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sorvan::StoreSession::EndMade();
    sorvan::ReadPathServer::StopStarted();
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return 0;
}
