// The message copy routines between a local store (on /dev/shm) and alice's Inbox on the mailbox
// test server through the server store over plain IMAP: SyncUploadMsg of 1,000 local messages
// (bodies of 2 to 50 KB, one in ten with a 16 KB attachment) into new server messages, then
// SyncDownloadMsg of the same 1,000 server messages into new local messages; beside CopyTo of the
// same local messages into a second local store. Counters: milliseconds and server commands per
// message (the server's command log). SORVAN_BENCH_MESSAGES changes the count. Each benchmark runs
// once a repetition (the uploads make the messages the downloads read).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/localstore_subtree.h"
#include "bench/mailbox_bench.h"
#include "mapi/offline/message_copy.h"
#include "mapi/values/mapi_message_ptr.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::MapiMessagePtr;
using sorvan::bench::LogEnd;
using sorvan::bench::LogSince;
using sorvan::bench::MailboxBenchServer;
using sorvan::bench::StoreSession;

// Both the fixture's loop and Report take the count from here, so the per-message counters divide
// by the number of messages that were really made.
int Messages() {
    return sorvan::bench::MessageCount("SORVAN_BENCH_MESSAGES", 1000);
}

// Fills a property through a stream instead of SetProps, which suits values of many kilobytes. The
// bytes go in as they are, with no terminator added. The new value belongs to the open object
// only, so the caller still has to call SaveChanges on the message or attachment.
void WriteStream(IMAPIProp* object, ULONG tag, const std::string& bytes) {
    IStream* stream = nullptr;
    // MAPI_CREATE lets the stream open on a property the new object does not have yet; MAPI_MODIFY
    // makes it writable. A setup failure aborts, since timings over half-made messages would mean
    // nothing.
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(&stream)))) {
        std::abort();
    }
    ULONG written = 0;
    (void)stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    (void)stream->Commit(0);
    stream->Release();
}

// Text of `size` bytes in lines of words, so that the server stores it as mail text.
std::string BodyText(std::size_t size, std::mt19937& random) {
    static const char* const words[] = {"report", "meeting", "budget",  "the",
                                        "of",     "next",    "quarter", "review"};
    std::string text;
    while (text.size() < size) {
        // The raw generator output is taken modulo the number of words; mt19937's sequence is
        // fixed by the C++ standard, so one seed gives the same text on each platform.
        text += words[random() % 8];
        // The size counts the word just added. At 63 bytes a blank follows; at 66 a line break
        // does. A word and its blank add at most 8 bytes, so no step can jump over the window from
        // 64 to 71, and lines stay under 80 characters.
        text += text.size() % 72 < 64 ? " " : "\r\n";
    }
    // The loop stops at or past the wanted size, so the surplus is cut off; the text may therefore
    // end inside a word.
    text.resize(size);
    return text;
}

// Everything the benchmarks share, made on first use: the server, the store session, the local
// stores and their messages.
struct Fixture {
    // The server is declared before the session because the session's initialiser asks it for its
    // port. Members are destroyed in reverse, so the session ends while the server still exists.
    MailboxBenchServer server;
    StoreSession session{server.ImapPort()};
    // The pointers start as null so that the destructor also works on a fixture whose constructor
    // returned early.
    LPMDB local = nullptr;
    LPMDB second = nullptr;
    LPMAPIFOLDER localFolder = nullptr;
    LPMAPIFOLDER downloads = nullptr;
    LPMAPIFOLDER secondFolder = nullptr;
    IMAPIFolder* inbox = nullptr;
    // Entry IDs as byte copies, in the order the messages were made; the messages themselves are
    // closed and opened again by ID inside the timed loops.
    std::vector<std::vector<BYTE>> localIds;
    std::vector<std::vector<BYTE>> serverIds;  // the uploads' messages

    Fixture() {
        // Without a server store the constructor leaves early with the inbox still null. Ready()
        // is then false and the benchmarks skip themselves instead of aborting.
        if (session.Store() == nullptr) {
            return;
        }
        const std::string base = "/dev/shm/message-copy-bench";
        // Databases left by a run that aborted would still hold the folders, and CreateFolder
        // below does not ask to open existing ones.
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        if (FAILED(mapi::localstore::OpenLocalStore(base + "/local.db", {}, &local)) ||
            FAILED(mapi::localstore::OpenLocalStore(base + "/second.db", {}, &second))) {
            std::abort();
        }
        // The copy routines get this context, so the local store is attached before one of them
        // runs. The destructor detaches it again before it drops the store's reference.
        session.Context()->AttachStore(sorvan::ProfileContext::kOfflineStore, local);
        session.Context()->SetHasOfflineStore(true);
        LPMAPIFOLDER top = sorvan::bench::Subtree(local);
        LPMAPIFOLDER secondTop = sorvan::bench::Subtree(second);
        if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Messages"), nullptr, nullptr, 0,
                                     &localFolder)) ||
            FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Downloads"), nullptr, nullptr, 0,
                                     &downloads)) ||
            FAILED(secondTop->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Copies"), nullptr, nullptr, 0,
                                           &secondFolder))) {
            std::abort();
        }
        top->Release();
        secondTop->Release();
        // The Inbox is the last pointer set, which is what lets Ready() test this one alone.
        inbox = session.OpenInbox(MAPI_MODIFY);
        if (inbox == nullptr) {
            std::abort();
        }
        // A fixed seed gives the same body sizes and words in each run, so results can be compared
        // between runs.
        std::mt19937 random(42);
        const std::string attachment = BodyText(16 * 1024, random);
        for (int k = 0; k < Messages(); ++k) {
            LPMESSAGE message = nullptr;
            if (FAILED(localFolder->CreateMessage(nullptr, 0, &message))) {
                std::abort();
            }
            const std::string subject = "Message " + std::to_string(k);
            // The values only point at the subject and class strings, which have to stay alive
            // until SetProps has returned.
            SPropValue values[2] = {};
            values[0].ulPropTag = PR_SUBJECT_A;
            values[0].Value.lpszA = const_cast<char*>(subject.c_str());
            values[1].ulPropTag = PR_MESSAGE_CLASS_A;
            values[1].Value.lpszA = const_cast<char*>("IPM.Note");
            (void)message->SetProps(2, values, nullptr);
            // The size is drawn before the words: 2,048 plus 0 to 49,151, so a body has 2,048 to
            // 51,199 bytes.
            WriteStream(message, PR_BODY_A, BodyText(2048 + random() % (48 * 1024), random));
            // Messages 0, 10, 20 and so on get the attachment: 100 of the default 1,000.
            if (k % 10 == 0) {
                LPATTACH attach = nullptr;
                ULONG number = 0;
                if (FAILED(message->CreateAttach(nullptr, 0, &number, &attach))) {
                    std::abort();
                }
                SPropValue props[2] = {};
                props[0].ulPropTag = PR_ATTACH_METHOD;
                props[0].Value.l = ATTACH_BY_VALUE;
                props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
                props[1].Value.lpszA = const_cast<char*>("notes.txt");
                (void)attach->SetProps(2, props, nullptr);
                // The order matters: the data is written, then the attachment is saved into the
                // message, and the message's own save below makes both lasting.
                WriteStream(attach, PR_ATTACH_DATA_BIN, attachment);
                (void)attach->SaveChanges(0);
                attach->Release();
            }
            // The message stays open after the save because its entry ID is read next; a new
            // message need not have one before its first save.
            if (FAILED(message->SaveChanges(KEEP_OPEN_READWRITE))) {
                std::abort();
            }
            LPSPropValue id = nullptr;
            if (FAILED(HrGetOneProp(message, PR_ENTRYID, &id))) {
                std::abort();
            }
            // The bytes are copied out before the buffer that holds them is freed.
            localIds.emplace_back(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
            MAPIFreeBuffer(id);
            message->Release();
        }
    }
    // Releases from the inside out: folders first, then the context's hold on the local store,
    // then the stores, and last the files on disk. The session and server members go after this
    // body has run.
    ~Fixture() {
        for (IUnknown* object : {static_cast<IUnknown*>(inbox), static_cast<IUnknown*>(localFolder),
                                 static_cast<IUnknown*>(downloads), static_cast<IUnknown*>(secondFolder)}) {
            if (object != nullptr) {
                object->Release();
            }
        }
        session.Context()->AttachStore(sorvan::ProfileContext::kOfflineStore, nullptr);
        for (LPMDB store : {local, second}) {
            if (store != nullptr) {
                store->Release();
            }
        }
        std::filesystem::remove_all("/dev/shm/message-copy-bench");
    }
    bool Ready() const { return inbox != nullptr; }

    // The caller owns the returned reference. The result is never null, as a failed open aborts,
    // and the cast relies on the ID being that of a message.
    LPMESSAGE OpenLocal(LPMDB store, const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                    MAPI_MODIFY, &type, &object))) {
            std::abort();
        }
        return static_cast<LPMESSAGE>(object);
    }
};

// Built by the first benchmark that asks. The owning pointer is returned by reference so that main
// can destroy the fixture at a chosen moment instead of leaving it to static destruction.
std::unique_ptr<Fixture>& Shared() {
    static std::unique_ptr<Fixture> fixture;
    if (fixture == nullptr) {
        fixture = std::make_unique<Fixture>();
    }
    return fixture;
}

// Turns the totals of one pass into the row's values. For 1,000 messages, 12 seconds and 5,000
// commands give 12 ms and 5 commands per message.
void Report(benchmark::State& state, double seconds, double commands) {
    const double messages = Messages();
    state.SetIterationTime(seconds);
    state.counters["ms_per_message"] = seconds * 1000 / messages;
    state.counters["commands_per_message"] = commands / messages;
}

// Each local message written into a new server message of the Inbox (made as the synchroniser
// makes them: created and saved once for its entry ID, counted here too).
void BM_SyncUploadMsg(benchmark::State& state) {
    Fixture& f = *Shared();
    if (!f.Ready()) {
        state.SkipWithError("no server store");
        return;
    }
    for (auto _ : state) {
        // A further repetition uploads anew; IDs kept from the one before would make the download
        // benchmark's count check fail.
        f.serverIds.clear();
        // The log position is taken just before the clock starts, so the commands that opened the
        // store and the Inbox are not counted.
        std::streamoff offset = LogEnd(f.server.LogPath());
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<BYTE>& id : f.localIds) {
            MapiMessagePtr local;
            MapiMessagePtr server;
            if (FAILED(local.FromMessage(f.OpenLocal(f.local, id), false, true)) ||
                FAILED(server.Create(f.inbox, 0, false)) ||
                FAILED(sorvan::SyncUploadMsg(local, server, f.session.Context(), false))) {
                state.SkipWithError("upload failed");
                return;
            }
            // The ID is copied because the message wrapper that holds it ends with this round of
            // the loop.
            f.serverIds.emplace_back(server.EntryId().Data(),
                                     server.EntryId().Data() + server.EntryId().Size());
        }
        // The clock is read before the command log is, which keeps the log's reading out of the
        // measured time.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Report(state, seconds, LogSince(f.server.LogPath(), &offset).commands);
    }
}

// Each uploaded server message written into a new local message (its ids 0: everything copied).
void BM_SyncDownloadMsg(benchmark::State& state) {
    Fixture& f = *Shared();
    // The counts differ when the uploads were filtered out or stopped midway, and the downloads
    // then have nothing complete to read.
    if (!f.Ready() || f.serverIds.size() != f.localIds.size()) {
        state.SkipWithError("no uploaded messages");
        return;
    }
    for (auto _ : state) {
        std::streamoff offset = LogEnd(f.server.LogPath());
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<BYTE>& id : f.serverIds) {
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            MapiMessagePtr server;
            MapiMessagePtr local;
            // The server message is opened without MAPI_MODIFY, as it is only read here. Opening
            // it and creating the local message are part of the measured time.
            if (FAILED(f.session.Store()->OpenEntry(static_cast<ULONG>(id.size()),
                                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                                    nullptr, 0, &type, &object)) ||
                FAILED(server.FromMessage(static_cast<LPMESSAGE>(object), false, true)) ||
                FAILED(local.Create(f.downloads, 0, false)) ||
                FAILED(sorvan::SyncDownloadMsg(server, local, sorvan::kSyncEverything, f.session.Context(),
                                               nullptr))) {
                state.SkipWithError("download failed");
                return;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Report(state, seconds, LogSince(f.server.LogPath(), &offset).commands);
    }
}

// The same local messages copied whole (CopyTo) into new messages of a second local store.
void BM_LocalCopyTo(benchmark::State& state) {
    Fixture& f = *Shared();
    if (!f.Ready()) {
        state.SkipWithError("no local store");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<BYTE>& id : f.localIds) {
            LPMESSAGE source = f.OpenLocal(f.local, id);
            LPMESSAGE copy = nullptr;
            // No interface and no property is excluded, so CopyTo takes the whole message, and
            // each copy is saved on its own.
            if (FAILED(f.secondFolder->CreateMessage(nullptr, 0, &copy)) ||
                FAILED(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy, 0, nullptr)) ||
                FAILED(copy->SaveChanges(0))) {
                state.SkipWithError("CopyTo failed");
                return;
            }
            copy->Release();
            source->Release();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // No server takes part, so the command count is a plain 0.
        Report(state, seconds, 0);
    }
}

}  // namespace

// Benchmarks run in the order they are registered, so the uploads have to stay ahead of the
// downloads. Manual time makes the row show the seconds given to Report.
BENCHMARK(BM_SyncUploadMsg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncDownloadMsg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalCopyTo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The callback destroys the fixture, and with it the stores, the session and the server.
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] { Shared().reset(); });
}
