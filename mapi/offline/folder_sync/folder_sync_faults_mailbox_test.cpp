// The offline work of one folder (a message made offline, a copy of a message of another server
// folder, a deletion) carried to the mailbox test server under faults, each round judged by the
// fault checker from the server's database and the local store file: the connection dropped
// under each command a clean round sends (after its request, inside its literal where it has one,
// and after its reply), the server restarted while a command's reply is held back, the client's
// clock stepped forward and back during a pass, and the client killed at seeded random times.
// After a fault the passes run as the content sync runs them (the local scan, the update from the
// server, the download, the uploads) until one finds nothing left to do; then every message is
// once on each side and mapped, and the server's log shows no second copy and no second new
// message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/testing/eventually.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/testing/fault_checker.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// One command record of the server's log (a JSON object a line, keys sorted).
struct LoggedCommand {
    std::string name;
    std::string status;  // "" for a request the server cut or dropped unrun
    std::size_t received = 0;
};

std::string LoggedText(const std::string& line, const std::string& key) {
    const std::string opening = "\"" + key + "\": \"";
    const std::size_t at = line.find(opening);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + opening.size();
    const std::size_t end = line.find('"', from);
    return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

// alice's commands in the log from byte `from` on.
std::vector<LoggedCommand> LoggedCommands(const std::string& log, std::size_t from) {
    std::vector<LoggedCommand> commands;
    std::istringstream lines(from < log.size() ? log.substr(from) : std::string());
    for (std::string line; std::getline(lines, line);) {
        LoggedCommand command{LoggedText(line, "command"), LoggedText(line, "status")};
        if (command.name.empty() || (!command.status.empty() && LoggedText(line, "user") != "alice")) {
            continue;
        }
        if (const std::size_t at = line.find("\"received\": "); at != std::string::npos) {
            command.received = std::stoul(line.substr(at + 12));
        }
        commands.push_back(command);
    }
    return commands;
}

std::size_t RanCount(const std::vector<LoggedCommand>& commands, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(),
                      [&](const LoggedCommand& c) { return c.name == name && c.status == "OK"; }));
}

// The clock GetSystemTimeAsFileTime reads, stepped by `Step` seconds from its second reading after
// being armed: the pass under way sees the time jump between two of its readings.
class SteppedClock {
public:
    explicit SteppedClock(std::int64_t seconds) {
        Offset() = 0;
        StepBy() = seconds;
        Readings() = 2;
        win32::SetClock(&Now);
    }
    ~SteppedClock() { win32::SetClock(nullptr); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;
    bool Stepped() const { return Readings().load() <= 0; }

private:
    static std::atomic<std::int64_t>& Offset() {
        static std::atomic<std::int64_t> offset{0};
        return offset;
    }
    static std::atomic<std::int64_t>& StepBy() {
        static std::atomic<std::int64_t> step{0};
        return step;
    }
    static std::atomic<int>& Readings() {
        static std::atomic<int> readings{0};
        return readings;
    }
    // Ticks of 100 ns since 1601.
    static ULONGLONG Now() {
        if (Readings().fetch_sub(1) == 1) {
            Offset() += StepBy().load();
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t seconds = now.tv_sec + Offset().load() + 11644473600LL;
        return static_cast<ULONGLONG>(seconds) * 10000000u + static_cast<ULONGLONG>(now.tv_nsec / 100);
    }
};

// The server store of one logon with its Inbox's ID, the local store and its Inbox.
struct Sides {
    testing::LogonOutputs logon;
    CMsgStore* server = nullptr;
    Bytes inboxId;  // the server's
    Ref<IMsgStore> local;
    Ref<IMAPIFolder> localInbox;
    Bytes localInboxId;
    Sides() = default;
    Sides(const Sides&) = delete;
    Sides& operator=(const Sides&) = delete;
    ~Sides() {
        if (server != nullptr) {
            server->Release();
        }
        logon.Release();
    }
};

// What one round leaves to the passes: a message made offline, a copy made offline of a message
// of the server's Archive, a message deleted offline.
struct Round {
    int number = 0;
    std::string Id(char kind) const {
        return "<" + std::string(1, kind) + std::to_string(number) + "@faults.test>";
    }
    std::string Token(char kind) const { return std::string(1, kind) + "tok" + std::to_string(number); }
};

class FolderSyncFaultsTest : public testing::MailboxStoreLogonSuite<FolderSyncFaultsTest> {
protected:
    // The server keeps its data in a directory of the suite's own, so that it can be restarted.
    static void SetUpTestSuite() {
        ASSERT_EQ(TlsLibraryInit(), 0);
        serverDirectory_ = std::make_unique<win32::test::TemporaryDirectory>();
        peer_ = std::make_unique<testing::MailboxPeer>();
        if (!peer_->Start({"--dir", *serverDirectory_ / "box"})) {
            skipReason_ = peer_->SkipReason();
            started_ = false;
        }
    }
    static void TearDownTestSuite() {
        peer_.reset();
        serverDirectory_.reset();
    }

    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (archiveNumber_ == 0) {
            const std::string made =
                peer_->Control(R"({"op": "create_folder", "user": "alice", "path": "Archive"})");
            const std::size_t at = made.find("\"id\": ");
            ASSERT_NE(at, std::string::npos) << made;
            archiveNumber_ = static_cast<ULONG>(std::stoul(made.substr(at + 6)));
        }
    }

    void OpenSides(const std::string& profile, Sides* sides) {
        Logon(sides->logon, profile);
        ASSERT_EQ(sides->logon.hr, S_OK);
        ProfileContext* context = ProfileContext::FindOrCreate(this, profile);
        sides->server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
        ASSERT_NE(sides->server, nullptr);
        user_ = context->Identifier(ProfileId::kUser);
        inboxNumber_ = context->SessionFolderId(12);
        const StoreEntryId inbox = sides->server->MakeFolderEntryId(user_, inboxNumber_);
        sides->inboxId = BytesOf(inbox);
        ULONG type = 0;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(storePath_, {}, &sides->local), S_OK);
        if (localInboxId_.empty()) {
            Ref<IMAPIFolder> top;
            ASSERT_EQ(mapi::localstore::test::OpenSubtree(sides->local.get(), &top), S_OK);
            ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0,
                                        &sides->localInbox),
                      S_OK);
            localInboxId_ = EntryIdOf(sides->localInbox.get());
            SPropValue stamp = Binary(PR_REMOTE_OBJECT_ENTRYID, sides->inboxId);
            ASSERT_EQ(sides->localInbox->SetProps(1, &stamp, nullptr), S_OK);
            ASSERT_EQ(sides->localInbox->SaveChanges(0), S_OK);
        } else {
            ASSERT_EQ(
                sides->local->OpenEntry(static_cast<ULONG>(localInboxId_.size()),
                                        reinterpret_cast<LPENTRYID>(localInboxId_.data()), nullptr,
                                        MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&sides->localInbox)),
                S_OK);
        }
        sides->localInboxId = localInboxId_;
    }

    static Bytes BytesOf(const StoreEntryId& id) {
        return Bytes(reinterpret_cast<const BYTE*>(&id), reinterpret_cast<const BYTE*>(&id) + sizeof id);
    }
    static SPropValue Binary(ULONG tag, const Bytes& bytes) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
        return v;
    }
    // The server ID of the message the server delivered into folder `folder` as `uid`.
    Bytes MessageIdOf(Sides& sides, ULONG folder, ULONG uid) const {
        StoreEntryId id = sides.server->MakeFolderEntryId(user_, folder);
        BYTE built[kStoreEntryIdSize];
        MakeMessageEntryId(user_, folder, uid, built);
        std::copy(built + offsetof(StoreEntryId, version), built + kStoreEntryIdSize,
                  reinterpret_cast<BYTE*>(&id) + offsetof(StoreEntryId, version));
        return BytesOf(id);
    }
    // Delivers a message to alice's `folder` ("" for the Inbox); its UID.
    ULONG Deliver(const std::string& folder, const std::string& messageId, const std::string& token) {
        const std::string answer =
            peer_->Control(R"({"op": "deliver", "user": "alice", "filters": false)" +
                           (folder.empty() ? std::string() : R"(, "folder": ")" + folder + "\"") +
                           R"(, "mime": "Message-ID: )" + messageId + R"(\r\nSubject: )" + token +
                           R"( faulted\r\n\r\nbody\r\n"})");
        const std::size_t at = answer.find("\"uid\": ");
        EXPECT_NE(at, std::string::npos) << answer;
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + 7)));
    }
    // A local message of the Inbox with these values besides its subject and Message-ID.
    static Bytes AddLocal(Sides& sides, const std::string& messageId, const std::string& token,
                          std::vector<SPropValue> values) {
        Ref<IMessage> message;
        EXPECT_EQ(sides.localInbox->CreateMessage(nullptr, 0, &message), S_OK);
        const std::u16string id(messageId.begin(), messageId.end());
        const std::u16string subject = std::u16string(token.begin(), token.end()) + u" faulted";
        values.resize(values.size() + 3);
        SPropValue* added = &values[values.size() - 3];
        added[0].ulPropTag = PR_SUBJECT_W;
        added[0].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(subject.c_str()));
        added[1].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
        added[1].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(id.c_str()));
        added[2].ulPropTag = PR_MESSAGE_FLAGS;
        added[2].Value.l = 0;
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }
    // The round's offline work: n made offline, c copied offline from the Archive, d delivered,
    // synchronised and deleted offline. Its ledger lines are added.
    void Prepare(Sides& sides, const Round& round, std::vector<testing::LedgerEntry>* ledger) {
        const ULONG copied = Deliver("Archive", round.Id('c'), round.Token('c'));
        const ULONG deleted = Deliver("", round.Id('d'), round.Token('d'));
        ASSERT_TRUE(copied != 0 && deleted != 0);
        (void)AddLocal(sides, round.Id('n'), round.Token('n'), {});
        const Bytes archive = BytesOf(sides.server->MakeFolderEntryId(user_, archiveNumber_));
        (void)AddLocal(sides, round.Id('c'), round.Token('c'),
                       {Binary(PR_REMOTE_OBJECT_ENTRYID, MessageIdOf(sides, archiveNumber_, copied)),
                        Binary(PR_REMOTE_PARENT_ENTRYID, archive)});
        const Bytes server = MessageIdOf(sides, inboxNumber_, deleted);
        const Bytes local = AddLocal(
            sides, round.Id('d'), round.Token('d'),
            {Binary(PR_REMOTE_OBJECT_ENTRYID, server), Binary(PR_REMOTE_PARENT_ENTRYID, sides.inboxId)});
        // Deleted offline: gone, its server ID in the folder's removed list, as the folder
        // wrapper leaves it.
        SBinary bin{static_cast<ULONG>(local.size()), const_cast<BYTE*>(local.data())};
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(sides.localInbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        GenericFolderWrapper wrapper(sides.localInbox.get(), sides.localInboxId);
        ASSERT_EQ(wrapper.AddOfflineRmEntry(static_cast<ULONG>(server.size()), server.data()), S_OK);
        ASSERT_EQ(wrapper.SaveOfflineRmEntries(), S_OK);
        ledger->push_back({round.Id('n'), round.Token('n'), "INBOX", false});
        ledger->push_back({round.Id('c'), round.Token('c'), "INBOX", false});
        ledger->push_back({round.Id('d'), round.Token('d'), "INBOX", true});
    }

    // A folder object over both Inboxes, as the synchroniser's init leaves it: the server folder
    // opened afresh (one held since an earlier pass follows the server's pushes, which may come
    // late); null when it cannot be opened.
    static std::unique_ptr<FolderSyncObject> Folder(Sides& sides) {
        ULONG type = 0;
        LPUNKNOWN remote = nullptr;
        if (FAILED(sides.server->OpenEntry(static_cast<ULONG>(sides.inboxId.size()),
                                           reinterpret_cast<LPENTRYID>(sides.inboxId.data()), nullptr,
                                           MAPI_BEST_ACCESS, &type, &remote)) ||
            remote == nullptr) {
            return nullptr;
        }
        auto folder = std::make_unique<FolderSyncObject>(
            static_cast<ULONG>(sides.localInboxId.size()), sides.localInboxId.data(),
            static_cast<ULONG>(sides.inboxId.size()), sides.inboxId.data(), false, false);
        folder->localFolder = sides.localInbox.get();
        folder->localFolder->AddRef();
        folder->remoteFolder = static_cast<IMAPIFolder*>(remote);
        return folder;
    }
    // One pass as the content sync runs it: the local scan, the update from the server, the
    // download of new messages, the uploads of new messages, copies and deletions. True when the
    // scan and the update found nothing left to do.
    static bool Pass(Sides& sides) {
        const std::unique_ptr<FolderSyncObject> folder = Folder(sides);
        if (!folder) {
            return false;
        }
        bool scanned = false;
        for (int calls = 0; calls < 10 && !scanned; ++calls) {
            scanned = folder->StartContentSync(nullptr);
        }
        if (!scanned || folder->syncType != kFolderSyncInitialUpdate) {
            return false;
        }
        int result = folder->UpdateSyncType(nullptr, 0xF);
        for (int calls = 0; result == kSyncInProgress && calls < 100; ++calls) {
            result = folder->UpdateSyncType(nullptr, 0xF);
        }
        const bool idle = folder->localNewMsg.Count() == 0 && folder->localCopyMsg.Count() == 0 &&
                          folder->localDelMsg.Count() == 0 && folder->remoteNewMsg.Count() == 0 &&
                          !folder->uploadError && !folder->downloadError && result != kSyncError;
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, sides.local.get(), sides.server);
        for (int calls = 0; calls < 20 && folder->DownloadNewMsg(&job); ++calls) {
        }
        for (int calls = 0; calls < 20 && folder->UploadNewMsg(&job); ++calls) {
        }
        for (int calls = 0; calls < 20 && folder->UploadCopyMsg(&job); ++calls) {
        }
        (void)folder->UploadDeletedMsg(&job);
        return idle;
    }
    // Passes until one finds nothing to do (at most `limit`): how many ran, or 0 when they never
    // settled.
    int Converge(Sides& sides, int limit = 5) {
        for (int passes = 1; passes <= limit; ++passes) {
            if (Pass(sides)) {
                return passes;
            }
        }
        return 0;
    }

    void Check(const std::vector<testing::LedgerEntry>& ledger, const std::string& point,
               const std::string& seed = "-") {
        const std::string path = dir_ / "ledger.jsonl";
        testing::WriteLedger(path, ledger);
        testing::FaultCheck check;
        check.serverDirectory = peer_->Directory();
        check.localStore = storePath_;
        check.ledger = path;
        check.point = point;
        check.seed = seed;
        (void)testing::ExpectLedgerHolds(SORVAN_PYTHON3, SORVAN_SYNC_CHECKER, check);
    }
    // No copy made twice among `commands`. The save runs once, or, after a fault anywhere in the
    // upload after it, once more: the next pass finds the first save's message by its marker and
    // writes into it (the checker finds no second message).
    static void ExpectNoSecondCopyOrSave(const std::vector<LoggedCommand>& commands, bool faulted) {
        EXPECT_EQ(RanCount(commands, "UID VYNCOPY"), 1u);
        EXPECT_GE(RanCount(commands, "VYNSAVE"), 1u);
        EXPECT_LE(RanCount(commands, "VYNSAVE"), faulted ? 2u : 1u);
    }
    static std::size_t LogSize() {
        struct stat info {};
        return ::stat(peer_->LogPath().c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    }

    static inline std::unique_ptr<win32::test::TemporaryDirectory> serverDirectory_;
    static inline ULONG archiveNumber_ = 0;
    ULONG user_ = 0;
    ULONG inboxNumber_ = 0;
    MemoryFolder dir_;
    std::string storePath_ = dir_ / "offline.store";
    Bytes localInboxId_;
};

// The client killed at seeded random times during the passes of a round, up to 300 ms
// after its work began (about what a round takes), and at the named point between the server's
// copy and its pairing. The restarted client passes until nothing is left: every message once on
// each side, no second copy. Children do all the work with the
// server, the restarted client's too: a process forked while logons' threads run could inherit a
// lock one of them held.
TEST_F(FolderSyncFaultsTest, KilledAtSeededRandomTimesDuringAPass) {
    std::vector<testing::LedgerEntry> ledger;
    struct Kill {
        unsigned seed;      // of the kill's time
        const char* point;  // or the named point the child dies at
    };
    const Kill kills[] = {
        {11, nullptr}, {23, nullptr}, {37, nullptr}, {41, nullptr}, {0, "upload-copy-copied"}};
    for (std::size_t k = 0; k < std::size(kills); ++k) {
        const unsigned seed = kills[k].seed;
        std::mt19937 random(seed);
        const int killAfter = kills[k].point != nullptr ? 60000 : static_cast<int>(random() % 300);
        SCOPED_TRACE(kills[k].point != nullptr ? std::string("killed at ") + kills[k].point
                                               : "seed " + std::to_string(seed) + ", killed after " +
                                                     std::to_string(killAfter) + " ms");
        const Round round{500 + static_cast<int>(k)};
        const std::size_t from = LogSize();
        EndLogons();  // each child logs on afresh, beside no thread of the parent's logons
        win32::test::CrashRoundOptions options;
        options.timeoutMilliseconds = 120000;
        options.crashPoint = kills[k].point != nullptr ? kills[k].point : "";
        bool finished = false;
        {
            win32::test::CrashChild child(
                [&](win32::test::Announcer& announcer) {
                    SetLogHook(nullptr);
                    Sides sides;
                    OpenSides("killed-" + std::to_string(seed), &sides);
                    std::string inbox;  // the local Inbox the first child made, for the others
                    for (const BYTE b : localInboxId_) {
                        inbox += "0123456789abcdef"[b >> 4];
                        inbox += "0123456789abcdef"[b & 15];
                    }
                    announcer.Announce("inbox " + inbox);
                    std::vector<testing::LedgerEntry> unused;
                    Prepare(sides, round, &unused);
                    if (HasFailure()) {
                        ::_exit(21);
                    }
                    announcer.Announce("prepared");
                    (void)Converge(sides);
                    announcer.Announce("converged");
                },
                options);
            ASSERT_TRUE(child.Started());
            ASSERT_TRUE(child.WaitForLine("prepared", 60000));
            finished = child.WaitForLine("converged", killAfter);
            child.Kill();
            const win32::test::CrashRound& ended = child.Wait();
            ASSERT_FALSE(ended.timedOut);
            if (kills[k].point != nullptr) {
                ASSERT_FALSE(finished) << "the round never passed " << kills[k].point;
            }
            for (const std::string& line : ended.announced) {
                if (line.rfind("inbox ", 0) == 0 && localInboxId_.empty()) {
                    for (std::size_t i = 6; i + 1 < line.size(); i += 2) {
                        localInboxId_.push_back(static_cast<BYTE>(std::stoi(line.substr(i, 2), nullptr, 16)));
                    }
                }
            }
        }
        ASSERT_FALSE(localInboxId_.empty());
        // The ledger as Prepare wrote it in the child.
        ledger.push_back({round.Id('n'), round.Token('n'), "INBOX", false});
        ledger.push_back({round.Id('c'), round.Token('c'), "INBOX", false});
        ledger.push_back({round.Id('d'), round.Token('d'), "INBOX", true});

        // The restarted client: its passes (the exit code; 0 when they never settled).
        options.crashPoint.clear();
        EndLogons();
        const win32::test::CrashRound restarted = win32::test::RunCrashRound(
            [&](win32::test::Announcer&) {
                SetLogHook(nullptr);
                Sides sides;
                OpenSides("after-kill-" + std::to_string(seed), &sides);
                ::_exit(HasFailure() ? 0 : Converge(sides));
            },
            options);
        EXPECT_FALSE(restarted.timedOut);
        EXPECT_GT(restarted.exitCode, 0) << "the passes after the restart never settled";
        const std::string point = finished ? "no kill (the round ended first)"
                                  : kills[k].point != nullptr
                                      ? std::string("SIGKILL at ") + kills[k].point
                                      : "SIGKILL after " + std::to_string(killAfter) + " ms";
        Check(ledger, point, std::to_string(seed));
        ExpectNoSecondCopyOrSave(LoggedCommands(CommandLog(), from), true);
        std::cout << "row: " << (kills[k].point != nullptr ? "" : "seed " + std::to_string(seed) + ", ")
                  << point << ": passes " << restarted.exitCode << (HasFailure() ? ", FAILED" : ", held")
                  << "\n";
        if (HasFailure()) {
            return;
        }
    }
}

// The matrix: a clean round, its commands dropped after the request and after the reply, the
// server restarted under the save, the copy and the deletion, the clock stepped both ways. One
// server, one local store, the checker over every round so far after each.
TEST_F(FolderSyncFaultsTest, EachFaultLeavesEveryMessageOnceOnEachSide) {
    auto sides = std::make_unique<Sides>();
    ASSERT_NO_FATAL_FAILURE(OpenSides("matrix", sides.get()));
    ASSERT_GT(Converge(*sides), 0) << "what earlier tests left is taken in first";
    std::vector<testing::LedgerEntry> ledger;
    int number = 600;

    // The clean round: the commands it sends make the rows below.
    std::vector<LoggedCommand> clean;
    {
        const Round round{number++};
        ASSERT_NO_FATAL_FAILURE(Prepare(*sides, round, &ledger));
        const std::size_t from = LogSize();
        EXPECT_EQ(Converge(*sides), 2) << "one pass does the work, the next finds nothing";
        Check(ledger, "clean");
        ExpectNoSecondCopyOrSave(LoggedCommands(CommandLog(), from), false);
        for (const LoggedCommand& command : LoggedCommands(CommandLog(), from)) {
            if (!command.status.empty()) {
                clean.push_back(command);
            }
        }
        ASSERT_FALSE(HasFailure());
    }
    std::string names;
    for (const LoggedCommand& command : clean) {
        names += " [" + command.name + "]";
    }
    std::cout << "clean round's commands:" << names << "\n";
    for (const char* needed : {"VYNSAVE", "UID VYNCOPY", "UID EXPUNGE"}) {
        EXPECT_TRUE(
            std::any_of(clean.begin(), clean.end(), [&](const LoggedCommand& c) { return c.name == needed; }))
            << needed << names;
    }

    enum class Fault { kDropRequest, kDropReply, kRestart, kClockForward, kClockBack };
    struct Row {
        Fault fault;
        std::string command;
        std::size_t received = 0;
        int skip = 0;  // the command's earlier occurrences in the clean round, let through
    };
    std::vector<Row> rows;
    for (std::size_t k = 0; k < clean.size(); ++k) {
        const int skip =
            static_cast<int>(std::count_if(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(k),
                                           [&](const LoggedCommand& c) { return c.name == clean[k].name; }));
        rows.push_back({Fault::kDropRequest, clean[k].name, clean[k].received, skip});
        rows.push_back({Fault::kDropReply, clean[k].name, clean[k].received, skip});
    }
    for (const char* held : {"VYNSAVE", "UID VYNCOPY", "UID EXPUNGE"}) {
        rows.push_back({Fault::kRestart, held});
    }
    rows.push_back({Fault::kClockForward, ""});
    rows.push_back({Fault::kClockBack, ""});

    for (const Row& row : rows) {
        const std::string point = row.fault == Fault::kDropRequest
                                      ? "drop_request " + row.command + " #" + std::to_string(row.skip + 1)
                                  : row.fault == Fault::kDropReply
                                      ? "drop " + row.command + " #" + std::to_string(row.skip + 1)
                                  : row.fault == Fault::kRestart ? "server restarted under " + row.command
                                  : row.fault == Fault::kClockForward ? "clock stepped forward"
                                                                      : "clock stepped back";
        SCOPED_TRACE(point);
        const Round round{number++};
        ASSERT_NO_FATAL_FAILURE(Prepare(*sides, round, &ledger));
        std::size_t from = LogSize();
        std::vector<LoggedCommand> commands;  // before a restart
        bool struck = true;
        int passes = 0;
        if (row.fault == Fault::kDropRequest || row.fault == Fault::kDropReply) {
            // Inside the request's literal where it has one (the literal is most of its bytes).
            const std::size_t cut = std::max<std::size_t>(row.received / 2, 1);
            const std::string rule = peer_->Control(
                std::string(R"({"op": "fault", "kind": ")") +
                (row.fault == Fault::kDropRequest ? "drop_request" : "drop") + R"(", "command": ")" +
                row.command + R"(", "user": "alice", "skip": )" + std::to_string(row.skip) +
                R"(, "after_bytes": )" + std::to_string(row.fault == Fault::kDropRequest ? cut : 0) + "}");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
            passes = Converge(*sides);
            (void)peer_->Control(R"({"op": "clear_faults"})");
            const std::string log = CommandLog().substr(from);
            struck = row.fault == Fault::kDropRequest
                         ? log.find("\"request_cut_after\"") != std::string::npos
                         : log.find("\"command\": \"LOGIN\"") != std::string::npos;
        } else if (row.fault == Fault::kRestart) {
            // The reply is held back; meanwhile the server stops and starts again on its data.
            const std::string rule = peer_->Control(R"({"op": "fault", "kind": "delay", "command": ")" +
                                                    row.command + R"(", "user": "alice", "seconds": 20})");
            ASSERT_NE(rule.find("\"ok\": true"), std::string::npos) << rule;
            // The pass runs on a thread of its own, as the synchroniser's do: the server is
            // restarted from the test's thread, whose server process it is.
            std::atomic<bool> passEnded{false};
            std::thread pass([&] {
                (void)Pass(*sides);
                passEnded = true;
            });
            std::vector<LoggedCommand> before;  // the log starts again with the server
            const bool held = testing::Eventually(
                [&] {
                    before = LoggedCommands(CommandLog(), from);
                    return RanCount(before, row.command) != 0 || passEnded;
                },
                std::chrono::milliseconds(60000));
            struck = held && RanCount(before, row.command) != 0 && peer_->Restart();
            pass.join();
            ASSERT_TRUE(struck) << "the server was not restarted";
            from = 0;
            commands = before;
            passes = Converge(*sides);
        } else {
            const SteppedClock clock(row.fault == Fault::kClockForward ? 3600 : -3600);
            passes = Converge(*sides);
            struck = clock.Stepped();
        }
        // A logon's commands come only with a new connection, which a round may not open; a
        // later occurrence of a command may not come again (a folder still selected is not
        // selected again). The first of each strikes.
        const bool logon = row.command == "LOGIN" || row.command == "VYNSTART" || row.command == "GETQUOTA" ||
                           row.command == "CAPABILITY" || row.command == "ID";
        EXPECT_TRUE(struck || logon || row.skip > 0) << "the fault did not strike";
        EXPECT_GT(passes, 0) << "the passes never settled";
        Check(ledger, point);
        for (const LoggedCommand& command : LoggedCommands(CommandLog(), from)) {
            commands.push_back(command);
        }
        ExpectNoSecondCopyOrSave(commands, true);
        std::cout << "row: " << point << ": " << (struck ? "struck" : "did not strike") << ", passes "
                  << passes << (HasFailure() ? ", FAILED" : ", held") << "\n";
        if (HasFailure()) {
            std::cout << "the round's commands:\n";
            for (const LoggedCommand& command : commands) {
                std::cout << "  " << command.name << " "
                          << (command.status.empty() ? "(cut)" : command.status) << " " << command.received
                          << "\n";
            }
            break;
        }
    }
}

}  // namespace
}  // namespace sorvan
