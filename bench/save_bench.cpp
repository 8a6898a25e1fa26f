// Saving messages through the server store on the mailbox test server (tests/server/
// mailbox_server.py, an empty mailbox), beside a plain IMAP client storing the same bytes on the
// same server and on Dovecot (tests/peers/dovecot.py). This binary starts both servers once for
// all its benchmarks and stops them at its end.
//
// The store's side logs on once (plain IMAP) and times CMessage::SaveChanges of new messages in
// alice's inbox: a 10 KB plain text, and a short text with a binary attachment making a message
// of about 1 MB and 20 MB (base64); and the save of one changed property of a stored message. The
// message is made and filled before the clock starts, so the time is the conversion to MIME, the
// upload and the property save. Its counters: the network writes the counting profiler saw, and the
// commands and bytes each way of the saving connection as the server's command log tells.
//
// The plain-client side is Python's imaplib (bench/save_imaplib.py), which times itself in a child
// process: APPEND of the very bytes the store sent (fetched back from the server once, before any
// time is taken), and a keyword set and cleared with UID STORE as the property change's
// counterpart; every message a round stores is removed again outside the time, on both sides.
// imaplib's round trips are the exchanges it waited for (an APPEND's command line waits for
// the continuation, its literal for the completion). Each side reports its best of the same number
// of rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "bench/mailbox_bench.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/runtime/testing/counting_profiler.h"

namespace sorvan {
namespace {

constexpr int kRounds = 3;            // saves of a new message a benchmark takes the best of
constexpr int kPropertyRounds = 10;   // property changes likewise
constexpr int kLargestText = 65536;   // messages above this size carry an attachment
constexpr ULONG kChangedTag = PROP_TAG(PT_LONG, 0x6701);
// The property changes go to folders of their own: the test server's flag changes cost more in a
// folder holding large messages, which would make their times depend on the order of the runs.
constexpr const char* kMarksFolder = "Marks";
constexpr const char* kDovecotMarksFolder = "Drafts";

using bench::Python;
using bench::Quoted;
using bench::Run;

std::string Script() {
    return bench::SourcePath("bench/save_imaplib.py");
}

// The mailbox test server, empty, started on first use.
bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server;
    return server;
}


bench::StoreSession& Session() {
    static bench::StoreSession session(Server().Serving() ? Server().ImapPort() : std::string());
    return session;
}

// Where the texts the store sent are kept for the appends; removed at the program's end.
class TextFiles {
public:
    static TextFiles& Get() {
        static TextFiles files;
        made_ = &files;
        return files;
    }
    static void RemoveMade() {
        if (made_ != nullptr) {
            made_->Remove();
        }
    }

    // The file of the text of the new message of `size`, made by the first call; "" on failure.
    std::string Of(int size);

private:
    TextFiles() {
        char base[] = "/tmp/sorvan_save_bench_XXXXXX";
        if (::mkdtemp(base) != nullptr) {
            dir_ = base;
        }
    }
    ~TextFiles() { Remove(); }

    void Remove() {
        if (!dir_.empty()) {
            (void)std::system(("rm -rf " + Quoted(dir_)).c_str());
            dir_.clear();
        }
        paths_.clear();
    }

    static inline TextFiles* made_ = nullptr;

    std::string dir_;
    std::map<int, std::string> paths_;
};

SPropValue Wide(ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
    return value;
}

// A text of `size` characters in lines of 76.
std::u16string Lines(int size) {
    std::u16string text;
    text.reserve(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) {
        text += (k % 78 == 76) ? u'\r' : (k % 78 == 77) ? u'\n' : static_cast<char16_t>(u'a' + k % 26);
    }
    return text;
}

bool AddAttachment(IMessage* message, std::size_t bytes) {
    LPATTACH made = nullptr;
    ULONG number = 0;
    if (FAILED(message->CreateAttach(nullptr, 0, &number, &made))) {
        return false;
    }
    const std::unique_ptr<IAttach, void (*)(IAttach*)> attach(made, [](IAttach* a) { a->Release(); });
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_ATTACH_METHOD;
    values[0].Value.l = ATTACH_BY_VALUE;
    values[1] = Wide(PR_ATTACH_LONG_FILENAME_W, u"data.bin");
    LPUNKNOWN opened = nullptr;
    if (FAILED(attach->SetProps(2, values, nullptr)) ||
        FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &opened))) {
        return false;
    }
    const std::unique_ptr<IStream, void (*)(IStream*)> stream(static_cast<IStream*>(opened),
                                                              [](IStream* s) { s->Release(); });
    std::mt19937 random(7);
    std::string chunk(1 << 20, '\0');
    for (std::size_t written = 0; written < bytes;) {
        const auto size = static_cast<ULONG>(std::min(chunk.size(), bytes - written));
        for (ULONG k = 0; k < size; ++k) {
            chunk[k] = static_cast<char>(random());
        }
        ULONG done = 0;
        if (FAILED(stream->Write(chunk.data(), size, &done)) || done == 0) {
            return false;
        }
        written += done;
    }
    return SUCCEEDED(stream->Commit(0)) && SUCCEEDED(attach->SaveChanges(KEEP_OPEN_READWRITE));
}

// A new message of about `size` bytes as MIME, made in the inbox and filled, not saved; null on
// failure.
CMessage* NewMessage(IMAPIFolder* inbox, int size) {
    LPMESSAGE made = nullptr;
    if (FAILED(inbox->CreateMessage(nullptr, 0, &made))) {
        return nullptr;
    }
    const std::u16string body = size <= kLargestText ? Lines(size) : u"The data are attached.";
    SPropValue values[3] = {Wide(PR_SUBJECT_W, u"Saved by the benchmark"), Wide(PR_BODY_W, body), {}};
    values[2].ulPropTag = PR_MESSAGE_FLAGS;
    values[2].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
    // base64 writes 4 characters for 3 bytes, and a line break after 76
    const bool filled = SUCCEEDED(made->SetProps(3, values, nullptr)) &&
                        (size <= kLargestText || AddAttachment(made, static_cast<std::size_t>(size) / 78 * 57));
    if (!filled) {
        made->Release();
        return nullptr;
    }
    return static_cast<CMessage*>(made);
}

// Removes a saved message from its folder again, outside the time: a test server whose folder
// filled up with the rounds' copies would answer later rounds more slowly.
bool RemoveSaved(IMAPIFolder* folder, CMessage* message) {
    StoreEntryId id = message->EntryId();
    SBinary entry = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&id)};
    ENTRYLIST list = {1, &entry};
    return SUCCEEDED(folder->DeleteMessages(&list, 0, nullptr, 0));
}

std::string TextFiles::Of(int size) {
    const auto found = paths_.find(size);
    if (found != paths_.end()) {
        return found->second;
    }
    bench::StoreSession& session = Session();
    IMAPIFolder* inbox = session.Store() != nullptr ? session.OpenInbox(MAPI_MODIFY) : nullptr;
    if (inbox == nullptr || dir_.empty()) {
        return "";
    }
    CMessage* message = NewMessage(inbox, size);
    const bool saved = message != nullptr && message->SaveChanges(KEEP_OPEN_READWRITE) == S_OK;
    const std::string path = dir_ + "/" + std::to_string(size) + ".eml";
    const bool fetched =
        saved && !Run(Python() + " " + Quoted(Script()) + " fetch --port " + Server().ImapPort() + " --uid " +
                      std::to_string(message->EntryId().objectNumber) + " --out " + Quoted(path) + " && echo fetched")
                      .empty();
    const bool removed = saved && RemoveSaved(inbox, message);
    if (message != nullptr) {
        message->Release();
    }
    inbox->Release();
    if (!fetched || !removed) {
        return "";
    }
    paths_[size] = path;
    return path;
}

// What one timed save took.
struct SaveRound {
    double seconds = 0;
    double writes = 0;
    bench::LogTraffic traffic;  // of the connection that saved
};

// `save` timed with the counting profiler and the command log watching.
template <typename Save>
bool TimeSave(Save save, SaveRound* round) {
    testing::CountingProfiler profiler;
    std::streamoff logAt = bench::LogEnd(Server().LogPath());
    (void)SetThreadMapiProfiler(&profiler);
    const auto started = std::chrono::steady_clock::now();
    const bool saved = save() == S_OK;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ClearThreadMapiProfiler();
    round->seconds = elapsed.count();
    round->writes = profiler.Count(kProfileNetworkWrite);
    round->traffic = bench::LogSince(Server().LogPath(), &logAt, true);
    return saved;
}

void Report(benchmark::State& state, const SaveRound& best) {
    for (auto _ : state) {
        state.SetIterationTime(best.seconds);
    }
    state.counters["writes"] = best.writes;
    state.counters["commands"] = best.traffic.commands;
    state.counters["bytes_up"] = best.traffic.received;
    state.counters["bytes_down"] = best.traffic.sent;
}

void BM_StoreSaveNew(benchmark::State& state) {
    bench::StoreSession& session = Session();
    IMAPIFolder* inbox = session.Store() != nullptr ? session.OpenInbox(MAPI_MODIFY) : nullptr;
    if (inbox == nullptr) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    SaveRound best;
    bool ok = true;
    for (int k = 0; k < kRounds && ok; ++k) {
        CMessage* message = NewMessage(inbox, static_cast<int>(state.range(0)));
        SaveRound round;
        ok = message != nullptr && TimeSave([&] { return message->SaveChanges(KEEP_OPEN_READWRITE); }, &round) &&
             RemoveSaved(inbox, message);
        if (message != nullptr) {
            message->Release();
        }
        if (k == 0 || round.seconds < best.seconds) {
            best = round;
        }
    }
    inbox->Release();
    if (!ok) {
        state.SkipWithError("the store's save failed");
        return;
    }
    Report(state, best);
}

// Alice's folder for the property changes on the mailbox test server, opened for writing (made
// on first use); null on failure.
IMAPIFolder* OpenMarks(bench::StoreSession& session) {
    static ULONG id = 0;
    if (id == 0) {
        id = static_cast<ULONG>(std::strtoul(Run(Python() + " " + Quoted(Script()) + " folder --control-port " +
                                                 Server().ControlPort() + " --name " + kMarksFolder)
                                                 .c_str(),
                                             nullptr, 10));
    }
    StoreEntryId entryId = session.Store()->MakeFolderEntryId(session.User(), id);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (id == 0 || FAILED(session.Store()->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&entryId),
                                                     nullptr, MAPI_MODIFY, &type, &object))) {
        return nullptr;
    }
    return static_cast<IMAPIFolder*>(object);
}

void BM_StoreSaveProperty(benchmark::State& state) {
    bench::StoreSession& session = Session();
    IMAPIFolder* folder = session.Store() != nullptr ? OpenMarks(session) : nullptr;
    if (folder == nullptr) {
        state.SkipWithError("the store did not log on to the mailbox test server");
        return;
    }
    CMessage* message = NewMessage(folder, 1024);
    bool ok = message != nullptr && message->SaveChanges(KEEP_OPEN_READWRITE) == S_OK;
    SaveRound best;
    for (int k = 0; k < kPropertyRounds && ok; ++k) {
        SPropValue changed{};
        changed.ulPropTag = kChangedTag;
        changed.Value.l = k;
        ok = message->SetProps(1, &changed, nullptr) == S_OK;
        SaveRound round;
        ok = ok && TimeSave([&] { return message->SaveChanges(KEEP_OPEN_READWRITE); }, &round);
        if (k == 0 || round.seconds < best.seconds) {
            best = round;
        }
    }
    ok = ok && RemoveSaved(folder, message);
    if (message != nullptr) {
        message->Release();
    }
    folder->Release();
    if (!ok) {
        state.SkipWithError("the store's save failed");
        return;
    }
    Report(state, best);
}

// One imaplib run of save_imaplib.py against `port` (none: the peer did not start).
void TimeImaplib(benchmark::State& state, const std::string& port, const std::string& arguments) {
    if (port.empty()) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::string out = Run(Python() + " " + Quoted(Script()) + " " + arguments + " --port " + port);
    double seconds = 0;
    double roundTrips = 0;
    double up = 0;
    double down = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &seconds, &roundTrips, &up, &down) != 4) {
        state.SkipWithError("save_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = roundTrips;
    state.counters["bytes_up"] = up;
    state.counters["bytes_down"] = down;
}

void TimeAppend(benchmark::State& state, const std::string& port) {
    const std::string file = TextFiles::Get().Of(static_cast<int>(state.range(0)));
    if (file.empty()) {
        state.SkipWithError("the store's text was not made");
        return;
    }
    TimeImaplib(state, port, "append --file " + Quoted(file) + " --rounds " + std::to_string(kRounds));
}

void BM_ImaplibAppendMailbox(benchmark::State& state) {
    TimeAppend(state, Server().Serving() ? Server().ImapPort() : std::string());
}
void BM_ImaplibAppendDovecot(benchmark::State& state) {
    TimeAppend(state, bench::DovecotBenchServer::Get().ImapPort());
}
void BM_ImaplibFlagMailbox(benchmark::State& state) {
    bench::StoreSession& session = Session();  // its folder for the changes
    IMAPIFolder* folder = session.Store() != nullptr ? OpenMarks(session) : nullptr;
    if (folder == nullptr) {
        state.SkipWithError("the changes' folder was not made");
        return;
    }
    folder->Release();
    TimeImaplib(state, Server().ImapPort(),
                "flag --folder " + std::string(kMarksFolder) + " --rounds " + std::to_string(kPropertyRounds));
}
void BM_ImaplibFlagDovecot(benchmark::State& state) {
    TimeImaplib(state, bench::DovecotBenchServer::Get().ImapPort(),
                "flag --folder " + std::string(kDovecotMarksFolder) + " --rounds " + std::to_string(kPropertyRounds));
}

// The sizes of the new messages.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("bytes")->Arg(10240)->Arg(1048576)->Arg(20971520)->UseManualTime()->Iterations(1)->Unit(
        benchmark::kMillisecond);
}
void Once(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StoreSaveNew)->Apply(Sizes);
BENCHMARK(BM_ImaplibAppendMailbox)->Apply(Sizes);
BENCHMARK(BM_ImaplibAppendDovecot)->Apply(Sizes);
BENCHMARK(BM_StoreSaveProperty)->Apply(Once);
BENCHMARK(BM_ImaplibFlagMailbox)->Apply(Once);
BENCHMARK(BM_ImaplibFlagDovecot)->Apply(Once);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] {
        sorvan::bench::DovecotBenchServer::StopStarted();
        sorvan::TextFiles::RemoveMade();
    });
}
