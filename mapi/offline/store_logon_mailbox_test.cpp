// The store logons through CMSProvider, the wrappers and the real server store against the
// mailbox test server: the client's and the spooler's logons of one profile at once, a connection
// dropped at each step of the opening, and nothing left once MAPI has let go; a cached wrapper
// comparing server entry IDs through the server store while the profile holds it, and the
// registry's choice of a connected spooler side; the synchroniser's listener on the real server
// store; every slot of a non-cached wrapper store answered as the server store answers it; the
// server's outgoing queue through a cached spooler-side wrapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "mapi/msgstore/folder_watcher.h"
#include "mapi/msgstore/ms_provider.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/offline/folder_wrapper_advise_sink.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/table_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::LogonOutputs;

// A logon in the server's command log.
constexpr char kLogin[] = "\"command\": \"LOGIN\"";

using testing::ThreadCount;

NOTIFICATION ExtendedEvent(ULONG event) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = event;
    return notification;
}

// Waits (at most 20 s) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The number after `"key": ` in a control answer; 0 when absent.
ULONG AnswerNumber(const std::string& answer, const std::string& key) {
    const std::string field = "\"" + key + "\": ";
    const std::size_t at = answer.find(field);
    if (at == std::string::npos ||
        answer.find_first_of("0123456789", at + field.size()) != at + field.size()) {
        return 0;
    }
    return static_cast<ULONG>(std::stoul(answer.substr(at + field.size())));
}

class StoreLogonMailboxTest : public testing::MailboxStoreLogonSuite<StoreLogonMailboxTest> {};

TEST_F(StoreLogonMailboxTest, ClientAndSpoolerLogOnAtOnceWithOneConnectionASide) {
    const std::size_t logonsBefore = CommandLogCount(kLogin);
    LogonOutputs store;
    LogonOutputs spooler;
    std::thread client([&] { Logon(store, "together"); });
    std::thread spool([&] { SpoolerLogon(spooler, "together"); });
    client.join();
    spool.join();
    ASSERT_EQ(store.hr, S_OK);
    ASSERT_EQ(spooler.hr, S_OK);
    EXPECT_NE(store.store, spooler.store);
    // One connection a side, and the store side's folder watcher with its own, which logs on from
    // its thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CommandLogCount(kLogin) - logonsBefore < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CommandLogCount(kLogin) - logonsBefore, 3u) << "one connection a side and the watcher's";

    // The client's store answers through the wrapper from the server store of its side: its root
    // folder.
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    EXPECT_EQ(store.store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    if (root != nullptr) {
        root->Release();
    }

    // A second logon of the client side finds the same store: no new session.
    LogonOutputs again;
    Logon(again, "together");
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.logon, nullptr);
    EXPECT_EQ(again.store, store.store);
    EXPECT_EQ(CommandLogCount(kLogin) - logonsBefore, 3u);

    again.Release();
    spooler.Release();
    store.Release();
    ULONG flags = 0;
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
    provider_->Release();
    provider_ = nullptr;
    ProfileContext::DestroyProfileRegistry();
    storeSupport_->Release();
    spoolerSupport_->Release();
    storeSupport_ = spoolerSupport_ = nullptr;
    host_.reset();  // the status table's rows go with it
    EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "every MAPI block given back";
    EXPECT_EQ(ThreadCount(), threadsBeforeHost_) << "every thread of the logons and the host joined";
}

// A released logon leaves the provider's stores, with their threads and connections, and the
// host's notification thread running; a crash round's child forked beside them would inherit
// objects whose threads it lacks, or a lock one of them held. EndLogons ends them all, and a child
// forked then logs on afresh, as does the parent after it.
TEST_F(StoreLogonMailboxTest, AfterEndLogonsAForkedChildLogsOnAfresh) {
    {
        LogonOutputs first;
        Logon(first, "ended");
        ASSERT_EQ(first.hr, S_OK);
        first.Release();
    }
    EXPECT_GT(ThreadCount(), threadsBeforeHost_) << "the provider keeps the released logon's stores";
    EndLogons();
    ASSERT_EQ(ThreadCount(), threadsBeforeHost_) << "every thread of the logons and the host ended";
    win32::test::CrashRoundOptions options;
    options.timeoutMilliseconds = 120000;
    const win32::test::CrashRound round = win32::test::RunCrashRound(
        [&](win32::test::Announcer& announcer) {
            LogonOutputs child;
            Logon(child, "ended");
            announcer.Announce(child.hr == S_OK ? "logged on" : "failed");
            child.Release();
        },
        options);
    EXPECT_FALSE(round.timedOut);
    EXPECT_EQ(round.exitCode, 0);
    EXPECT_EQ(round.announced, std::vector<std::string>{"logged on"});
    LogonOutputs again;
    Logon(again, "ended");
    EXPECT_EQ(again.hr, S_OK);
    again.Release();
}

// A connection dropped at any step fails the logon cleanly; the next logon of the same profile
// works. Fault rules are taken in order, so a rule that changes nothing ("delay" of no seconds)
// lets the first session start through and the drop meets the second.
TEST_F(StoreLogonMailboxTest, ADropAtEachStepFailsCleanlyAndALaterLogonWorks) {
    struct Case {
        const char* step;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"connect", {}},
        {"LOGIN", {R"({"op": "fault", "kind": "drop", "command": "LOGIN", "after_bytes": 0, "count": -1})"}},
        {"LOGIN request",
         {R"({"op": "fault", "kind": "drop_request", "command": "LOGIN", "after_bytes": 5})"}},
        {"first session start",
         {R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 0, "count": 1})"}},
        {"second session start",
         {R"({"op": "fault", "kind": "delay", "command": "VYNSTART", "seconds": 0, "count": 1})",
          R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 0, "count": 1})"}},
        {"session start cut in its reply",
         {R"({"op": "fault", "kind": "delay", "command": "VYNSTART", "seconds": 0, "count": 1})",
          R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 20, "count": 1})"}},
        {"VYNLIST",
         {R"({"op": "fault", "kind": "drop", "command": "VYNLIST", "after_bytes": 0, "count": -1})"}},
        {"VYNLIST request",
         {R"({"op": "fault", "kind": "drop_request", "command": "VYNLIST", "after_bytes": 10, "count": -1})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        for (const std::string& rule : c.rules) {
            ASSERT_NE(peer_->Control(rule).find("\"ok\": true"), std::string::npos) << rule;
        }
        // Without rules, the connection itself fails: a port bound but not listening refuses it.
        const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(closed, 0);
        if (c.rules.empty()) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
            otherPorts_["dropping"] = ntohs(address.sin_port);
        }
        LogonOutputs failed;
        Logon(failed, "dropping");
        otherPorts_.erase("dropping");
        ::close(closed);
        EXPECT_TRUE(FAILED(failed.hr));
        EXPECT_EQ(failed.store, nullptr);
        EXPECT_EQ(failed.logon, nullptr);
        EXPECT_NE(failed.error, nullptr);
        failed.Release();
        ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);

        LogonOutputs works;
        Logon(works, "dropping");
        EXPECT_EQ(works.hr, S_OK);
        EXPECT_NE(works.logon, nullptr);
        works.Release();
        ULONG flags = 0;
        EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
        provider_->Release();
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
        ProfileContext::DestroyProfileRegistry();
    }
}

// The store's folder selection dropped while a message is opened: the opening fails cleanly, and
// once the server behaves the same store opens it.
TEST_F(StoreLogonMailboxTest, ADroppedFolderSelectionFailsTheOpeningAndTheNextWorks) {
    LogonOutputs logon;
    Logon(logon, "selecting");
    ASSERT_EQ(logon.hr, S_OK);
    ProfileContext* context = ProfileContext::FindOrCreate(this, "selecting");
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
    ASSERT_NE(server, nullptr);

    const std::string mime = "From: a@example.com\r\nTo: alice@localhost\r\nSubject: one\r\n\r\nbody\r\n";
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write(mime.data(), static_cast<ULONG>(mime.size()), &written), S_OK);
    StoreEntryId id =
        server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(12));
    ULONG uid = 0;
    ULONG size = 0;
    EXPECT_EQ(server->BackEnd()->SaveMessage(id, &uid, stream, &size, 0, nullptr), S_OK);
    stream->Release();
    ASSERT_NE(uid, 0u);
    id.folderNumber = id.objectNumber;
    id.objectNumber = uid;
    id.type = MAPI_MESSAGE;

    ASSERT_NE(
        peer_
            ->Control(
                R"({"op": "fault", "kind": "drop", "command": "VYNSELECT", "after_bytes": 0, "count": -1})")
            .find("\"ok\": true"),
        std::string::npos);
    const std::size_t selectsBefore = CommandLogCount("\"command\": \"VYNSELECT\"");
    ULONG type = 0;
    LPUNKNOWN message = reinterpret_cast<LPUNKNOWN>(1);
    EXPECT_TRUE(FAILED(
        logon.store->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type, &message)));
    EXPECT_EQ(message, nullptr);
    EXPECT_GT(CommandLogCount("\"command\": \"VYNSELECT\""), selectsBefore) << "the drop was met";
    ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);

    message = nullptr;
    EXPECT_EQ(
        logon.store->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type, &message),
        S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    if (message != nullptr) {
        message->Release();
    }
    server->Release();
    logon.Release();
}

// Two profiles on two servers whose folders are numbered alike (both seeded the same way): an
// event published on one store's IPC key reaches that mailbox's store only.
TEST_F(StoreLogonMailboxTest, TwoProfilesOnTwoServersKeepTheirEventsApart) {
    sorvan::testing::MailboxPeer second;
    if (!second.Start()) {
        GTEST_SKIP() << second.SkipReason();
    }
    otherPorts_["second"] = second.ImapsPort();
    otherCertificates_["second"] = second.Certificate();
    LogonOutputs first;
    LogonOutputs other;
    Logon(first, "first");
    Logon(other, "second");
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(other.hr, S_OK);

    auto serverStore = [this](const char* profile) {
        IMsgStore* store = ProfileContext::FindOrCreate(this, profile)->GetRemoteBackEnd(false);
        return static_cast<CMsgStore*>(store);
    };
    CMsgStore* firstStore = serverStore("first");
    CMsgStore* otherStore = serverStore("second");
    ASSERT_NE(firstStore, nullptr);
    ASSERT_NE(otherStore, nullptr);
    for (int row = 0; row < ProfileContext::kSessionFolderCount; ++row) {
        EXPECT_EQ(ProfileContext::FindOrCreate(this, "first")->SessionFolderId(row),
                  ProfileContext::FindOrCreate(this, "second")->SessionFolderId(row))
            << "the two servers number their folders alike: row " << row;
    }
    EXPECT_NE(firstStore->IpcKey(), otherStore->IpcKey());

    const std::uint64_t otherBefore = otherStore->ProcessedNotifications();
    const std::uint64_t firstBefore = firstStore->ProcessedNotifications();
    NOTIFICATION event = ExtendedEvent(kEventConnectionRestored);
    ASSERT_EQ(firstStore->PublishOnIpcKey(1, &event), S_OK);
    bool reached = false;
    for (int k = 0; k < 2000 && !reached; ++k) {
        reached = firstStore->ProcessedNotifications() == firstBefore + 1;
        if (!reached) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(reached);
    ASSERT_TRUE(host_->Notifications().Drain(10000));
    EXPECT_EQ(otherStore->ProcessedNotifications(), otherBefore);
    EXPECT_EQ(otherStore->QueuedNotifications(), 0u);

    firstStore->Release();
    otherStore->Release();
    other.Release();
    first.Release();
}

// A cached store-side wrapper of a logged-on profile: two server entry IDs are compared by the
// server store while the profile holds it, by the local store once the context dropped it.
TEST_F(StoreLogonMailboxTest, CachedServerIdsAreComparedByTheServerStoreWhileItIsThere) {
    LogonOutputs logon;
    Logon(logon, "comparing");
    ASSERT_EQ(logon.hr, S_OK);
    ProfileContext* context = ProfileContext::FindOrCreate(this, "comparing");
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
    ASSERT_NE(server, nullptr);
    StoreEntryId inbox =
        server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(12));
    StoreEntryId other =
        server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(13));
    StoreEntryId inboxFlagged = inbox;
    reinterpret_cast<BYTE*>(&inboxFlagged)[0] = 0x80;  // the flag bytes do not count
    server->Release();

    win32::test::TemporaryDirectory directory;
    LPMDB local = nullptr;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory / "local.db", {}, &local), S_OK);
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"127.0.0.1";
    settings.user = u"alice";
    CMsgStoreWrapper* wrapper = CMsgStoreWrapper::Create(nullptr, storeSupport_, local, settings, false);
    ASSERT_NE(wrapper, nullptr);
    ASSERT_EQ(wrapper->OfflineStore(), local);

    const auto compare = [&](StoreEntryId& first, StoreEntryId& second, ULONG* result) {
        *result = 0xFF;
        return wrapper->CompareEntryIDs(sizeof first, reinterpret_cast<LPENTRYID>(&first), sizeof second,
                                        reinterpret_cast<LPENTRYID>(&second), 0, result);
    };
    struct Case {
        const char* name;
        StoreEntryId* first;
        StoreEntryId* second;
        HRESULT connected;
        ULONG connectedResult;
    };
    const Case cases[] = {
        {"one folder", &inbox, &inbox, S_OK, TRUE},
        {"one folder, other flag bytes", &inbox, &inboxFlagged, S_OK, TRUE},
        {"two folders", &inbox, &other, S_OK, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG result = 0;
        EXPECT_EQ(compare(*c.first, *c.second, &result), c.connected);
        EXPECT_EQ(result, c.connectedResult);
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);
    }

    context->AttachStore(ProfileContext::kStoreSideServerStore, nullptr);  // the connection dropped
    ASSERT_FALSE(wrapper->HasServerConnection());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", dropped");
        ULONG direct = 0;
        const HRESULT localAnswer =
            local->CompareEntryIDs(sizeof *c.first, reinterpret_cast<LPENTRYID>(c.first), sizeof *c.second,
                                   reinterpret_cast<LPENTRYID>(c.second), 0, &direct);
        ULONG result = 0;
        EXPECT_EQ(compare(*c.first, *c.second, &result), localAnswer) << "the local store decides";
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kOffline);
    }
    wrapper->Release();
    local->Release();
    logon.Release();
}

// FindInstance's second pass: a connected spooler side is preferred to a store side whose
// profile holds no server store, however recent.
TEST_F(StoreLogonMailboxTest, FindInstancePrefersAConnectedSpoolerToAStoreSideWithoutServer) {
    LogonOutputs spooler;
    SpoolerLogon(spooler, "finding");
    ASSERT_EQ(spooler.hr, S_OK);
    ProfileContext unconnected;
    ConnectionSettings settings;
    settings.context = &unconnected;
    CMsgStoreWrapper* storeSide = CMsgStoreWrapper::Create(nullptr, storeSupport_, nullptr, settings, false);
    ASSERT_NE(storeSide, nullptr);
    CMsgStoreWrapper* found = CMsgStoreWrapper::FindInstance();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<IMsgStore*>(found), spooler.store);
    EXPECT_TRUE(found->SpoolerSide());
    found->Release();
    storeSide->Release();
    spooler.Release();
}

// The synchroniser's listener installed on the store side's server store: what another client
// changes in the open Inbox reaches the synchroniser as server changes with the message's and the
// Inbox's entry IDs (delivered: created; flagged: modified; expunged: deleted); a folder made
// there is a modification of the new folder and a hierarchy check of the Inbox, its removal
// another check. The watcher's connection dropped and its logons refused: the profile notes the
// time of the first error and keeps it through the retries; back: the time is cleared.
TEST_F(StoreLogonMailboxTest, TheSynchronisersListenerHearsServerChangesAndTheWatchersConnection) {
    using sorvan::testing::RecordingSync;
    using Call = RecordingSync::Call;
    using Method = RecordingSync::Method;
    const WatcherTimes savedTimes = CurrentWatcherTimes();
    WatcherTimes times = savedTimes;
    times.retryMs = 100;  // the watcher's retries follow each other quickly
    SetWatcherTimes(times);
    const std::size_t watches = CommandLogCount("\"idle_line\": \"+ ");

    LogonOutputs logon;
    Logon(logon, "listening");
    SetWatcherTimes(savedTimes);
    ASSERT_EQ(logon.hr, S_OK);
    ProfileContext* context = ProfileContext::FindOrCreate(this, "listening");
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
    ASSERT_NE(server, nullptr);
    RecordingSync sync;
    auto* sink = new FolderWrapperAdviseSink(sync, *context);
    server->SetNotificationListener(sink);
    EXPECT_EQ(sink->ReferenceCount(), 2) << "the store holds its own reference";
    sink->Release();
    // However the test ends, the store lets go of the sink (as the synchroniser's stop does)
    // before the recording goes, and the server's faults go; then our reference to the store.
    struct Uninstall {
        CMsgStore* store;
        testing::MailboxPeer* peer;
        ~Uninstall() {
            store->SetNotificationListener(nullptr);
            store->Release();
            (void)peer->Control(R"({"op": "clear_faults"})");
        }
    } uninstall{server, peer_.get()};

    // The Inbox open: the watcher watches it.
    const ULONG user = context->Identifier(ProfileId::kUser);
    const ULONG inboxNumber = context->SessionFolderId(12);
    StoreEntryId inbox = server->MakeFolderEntryId(user, inboxNumber);
    ULONG type = 0;
    LPUNKNOWN folder = nullptr;
    ASSERT_EQ(server->OpenEntry(sizeof inbox, reinterpret_cast<LPENTRYID>(&inbox), nullptr, MAPI_BEST_ACCESS,
                                &type, &folder),
              S_OK);
    ASSERT_TRUE(WaitUntil([&] { return CommandLogCount("\"idle_line\": \"+ ") > watches; }));
    // The synchroniser knows the folder by the entry ID the store gives it.
    LPSPropValue entryId = nullptr;
    ASSERT_EQ(HrGetOneProp(static_cast<IMAPIFolder*>(folder), PR_ENTRYID, &entryId), S_OK);
    ASSERT_EQ(entryId->Value.bin.cb, sizeof inbox);
    std::memcpy(&inbox, entryId->Value.bin.lpb, sizeof inbox);
    MAPIFreeBuffer(entryId);

    const auto same = [](const RecordingSync::Bytes& id, const StoreEntryId& expected) {
        return CompareEntryIds(static_cast<ULONG>(id.size()), id.data(), sizeof expected, &expected) == 0;
    };
    const auto heard = [&](Method method, OfflineChange kind, const StoreEntryId& object, bool withFolder) {
        return sync.WaitForCalls([&](const std::vector<Call>& calls) {
            for (const Call& call : calls) {
                if (call.method == method && call.kind == kind && same(call.entryId, object) &&
                    call.withFolder == withFolder && (!withFolder || same(call.folderEntryId, inbox)) &&
                    !call.child) {
                    return true;
                }
            }
            return false;
        });
    };
    const auto control = [&](const std::string& request) {
        const std::string answer = peer_->Control(request);
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << request << ": " << answer;
        return answer;
    };

    const ULONG uid = AnswerNumber(
        control(R"({"op": "deliver", "user": "alice", "mime": "Subject: heard\r\n\r\nx\r\n"})"), "uid");
    ASSERT_NE(uid, 0u);
    StoreEntryId message = inbox;
    message.type = MAPI_MESSAGE;
    message.objectNumber = uid;
    message.folderNumber = inboxNumber;
    EXPECT_TRUE(heard(Method::kRemoteObjChanged, OfflineChange::kCreated, message, true));
    control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" + std::to_string(uid) +
            R"(, "add": ["\\Flagged"]})");
    // A change of its flags alone.
    EXPECT_TRUE(heard(Method::kRemoteObjChanged, OfflineChange::kFlagsModified, message, true));
    control(R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" + std::to_string(uid) + "}");
    EXPECT_TRUE(heard(Method::kRemoteObjChanged, OfflineChange::kDeleted, message, true));

    // A folder made below the Inbox: its modification, then the Inbox's hierarchy check.
    const ULONG made =
        AnswerNumber(control(R"({"op": "create_folder", "user": "alice", "path": "INBOX/Heard"})"), "id");
    ASSERT_NE(made, 0u);
    const StoreEntryId madeId = server->MakeFolderEntryId(user, made);
    EXPECT_TRUE(heard(Method::kRemoteObjChanged, OfflineChange::kModified, madeId, false));
    EXPECT_TRUE(heard(Method::kCheckRemoteHierarchy, OfflineChange::kNotChanged, inbox, false));
    {
        const std::vector<Call> calls = sync.Calls();
        std::size_t at = 0;
        while (at < calls.size() &&
               !(calls[at].method == Method::kRemoteObjChanged && same(calls[at].entryId, madeId))) {
            ++at;
        }
        ASSERT_LT(at + 1, calls.size());
        EXPECT_EQ(calls[at + 1].method, Method::kCheckRemoteHierarchy)
            << "right after the folder's modification";
        EXPECT_TRUE(same(calls[at + 1].entryId, inbox));
    }
    sync.Clear();
    control(R"({"op": "delete_folder", "user": "alice", "path": "INBOX/Heard"})");
    EXPECT_TRUE(heard(Method::kCheckRemoteHierarchy, OfflineChange::kNotChanged, inbox, false));
    for (const Call& call : sync.Calls()) {
        EXPECT_FALSE(call.method == Method::kRemoteObjChanged && same(call.entryId, madeId))
            << "a folder's removal is only its parent's check";
    }

    // The watcher's connection dropped and its logons refused: the first error's time is noted
    // and kept while the retries fail.
    ASSERT_EQ(context->FirstErrorDate(), 0);
    const std::size_t logins = CommandLogCount(kLogin);
    control(
        R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "status": "NO", "text": "later", "count": -1})");
    EXPECT_GE(AnswerNumber(control(R"({"op": "drop_idle", "user": "alice"})"), "dropped"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return context->FirstErrorDate() != 0; }));
    const std::int64_t first = context->FirstErrorDate();
    EXPECT_TRUE(WaitUntil([&] { return CommandLogCount(kLogin) >= logins + 2; })) << "two refused retries";
    EXPECT_EQ(context->FirstErrorDate(), first);
    // Back: the watcher's next logon works, and the profile clears the error.
    control(R"({"op": "clear_faults"})");
    EXPECT_TRUE(WaitUntil([&] { return context->FirstErrorDate() == 0; }));

    folder->Release();
    logon.Release();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

std::string HexOf(const BYTE* bytes, ULONG size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (ULONG i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The values of an answer as text: tag, then the value of the kinds the slots below read.
std::string ValuesText(ULONG count, const SPropValue* values) {
    std::string out;
    for (ULONG i = 0; i < count; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08X=", static_cast<unsigned>(values[i].ulPropTag));
        out += tag;
        switch (PROP_TYPE(values[i].ulPropTag)) {
            case PT_BINARY:
                out += HexOf(values[i].Value.bin.lpb, values[i].Value.bin.cb);
                break;
            case PT_LONG:
            case PT_ERROR:
                out += std::to_string(values[i].Value.ul);
                break;
            case PT_STRING8:
                out += values[i].Value.lpszA;
                break;
            case PT_UNICODE:
                for (const char16_t* c = reinterpret_cast<const char16_t*>(values[i].Value.lpszW); *c != 0;
                     ++c) {
                    out += static_cast<char>(*c);
                }
                break;
            default:
                out += "?";
        }
        out += ";";
    }
    return out;
}

// The non-cached store side: every slot of the wrapper store answers from the side's server
// store, as the server store itself answers the same call (result and what it gave).
TEST_F(StoreLogonMailboxTest, EverySlotOfTheNonCachedWrapperIsTheServerStoresAnswer) {
    LogonOutputs logon;
    Logon(logon, "slots");
    ASSERT_EQ(logon.hr, S_OK);
    auto* wrapper = static_cast<CMsgStoreWrapper*>(logon.store);
    ASSERT_EQ(wrapper->OfflineStore(), nullptr);
    ProfileContext* context = ProfileContext::FindOrCreate(this, "slots");
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(false));
    ASSERT_NE(server, nullptr);
    StoreEntryId inbox =
        server->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(12));
    const auto inboxId = reinterpret_cast<LPENTRYID>(&inbox);
    const ULONG kSlotTag = PROP_TAG(PT_LONG, 0x6720);
    MAPINAMEID name{};
    name.lpguid = const_cast<LPGUID>(&PS_PUBLIC_STRINGS);
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"wrapper-slot"));
    LPMAPINAMEID names[1] = {&name};

    struct Case {
        const char* slot;
        std::function<HRESULT(IMsgStore*, std::string*)> call;
    };
    const Case cases[] = {
        {"GetProps",
         [](IMsgStore* store, std::string* seen) {
             SizedSPropTagArray<3> tags{3,
                                        {PR_IPM_SUBTREE_ENTRYID, PR_STORE_SUPPORT_MASK, PR_DISPLAY_NAME_W}};
             ULONG count = 0;
             LPSPropValue values = nullptr;
             const HRESULT hr = store->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values);
             *seen = ValuesText(count, values);
             MAPIFreeBuffer(values);
             return hr;
         }},
        {"GetPropList",
         [](IMsgStore* store, std::string* seen) {
             LPSPropTagArray tags = nullptr;
             const HRESULT hr = store->GetPropList(0, &tags);
             *seen = tags != nullptr ? std::to_string(tags->cValues) : "null";
             MAPIFreeBuffer(tags);
             return hr;
         }},
        {"OpenProperty",
         [](IMsgStore* store, std::string* seen) {
             LPUNKNOWN opened = nullptr;
             const HRESULT hr = store->OpenProperty(PR_IPM_SUBTREE_ENTRYID, &IID_IStream, 0, 0, &opened);
             *seen = opened != nullptr ? "object" : "null";
             if (opened != nullptr) {
                 opened->Release();
             }
             return hr;
         }},
        {"SetProps",
         [&](IMsgStore* store, std::string* seen) {
             SPropValue value{};
             value.ulPropTag = kSlotTag;
             value.Value.l = 5;
             const HRESULT hr = store->SetProps(1, &value, nullptr);
             LPSPropValue read = nullptr;
             *seen = SUCCEEDED(HrGetOneProp(server, kSlotTag, &read)) ? ValuesText(1, read) : "absent";
             MAPIFreeBuffer(read);
             return hr;
         }},
        {"SaveChanges",
         [](IMsgStore* store, std::string*) { return store->SaveChanges(KEEP_OPEN_READWRITE); }},
        {"DeleteProps",
         [&](IMsgStore* store, std::string* seen) {
             SizedSPropTagArray<1> tags{1, {kSlotTag}};
             const HRESULT hr = store->DeleteProps(tags.AsTagArray(), nullptr);
             LPSPropValue read = nullptr;
             *seen = SUCCEEDED(HrGetOneProp(server, kSlotTag, &read)) ? ValuesText(1, read) : "absent";
             MAPIFreeBuffer(read);
             return hr;
         }},
        {"GetIDsFromNames and GetNamesFromIDs",
         [&](IMsgStore* store, std::string* seen) {
             LPSPropTagArray tags = nullptr;
             HRESULT hr = store->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
             if (FAILED(hr)) {
                 return hr;
             }
             *seen = std::to_string(tags->aulPropTag[0]) + ":";
             ULONG count = 0;
             LPMAPINAMEID* found = nullptr;
             hr = store->GetNamesFromIDs(&tags, nullptr, 0, &count, &found);
             if (SUCCEEDED(hr) && count == 1 && found[0] != nullptr && found[0]->ulKind == MNID_STRING) {
                 for (const char16_t* c = reinterpret_cast<const char16_t*>(found[0]->Kind.lpwstrName);
                      *c != 0; ++c) {
                     *seen += static_cast<char>(*c);
                 }
             }
             MAPIFreeBuffer(found);
             MAPIFreeBuffer(tags);
             return hr;
         }},
        {"CompareEntryIDs",
         [&](IMsgStore* store, std::string* seen) {
             ULONG same = 0xFF;
             const HRESULT hr =
                 store->CompareEntryIDs(sizeof inbox, inboxId, sizeof inbox, inboxId, 0, &same);
             *seen = std::to_string(same);
             return hr;
         }},
        {"OpenEntry",
         [&](IMsgStore* store, std::string* seen) {
             ULONG type = 0;
             LPUNKNOWN folder = nullptr;
             const HRESULT hr = store->OpenEntry(sizeof inbox, inboxId, &IID_IMAPIFolder, 0, &type, &folder);
             *seen = std::to_string(type);
             if (folder != nullptr) {
                 LPSPropValue folderName = nullptr;
                 if (SUCCEEDED(
                         HrGetOneProp(static_cast<LPMAPIFOLDER>(folder), PR_DISPLAY_NAME_W, &folderName))) {
                     *seen += " " + ValuesText(1, folderName);
                 }
                 MAPIFreeBuffer(folderName);
                 folder->Release();
             }
             return hr;
         }},
        {"SetReceiveFolder and GetReceiveFolder",
         [&](IMsgStore* store, std::string* seen) {
             HRESULT hr =
                 store->SetReceiveFolder(const_cast<LPTSTR>("IPM.Note.Slot"), 0, sizeof inbox, inboxId);
             if (FAILED(hr)) {
                 return hr;
             }
             ULONG size = 0;
             LPENTRYID found = nullptr;
             LPTSTR explicitClass = nullptr;
             hr = store->GetReceiveFolder(const_cast<LPTSTR>("IPM.Note.Slot"), 0, &size, &found,
                                          &explicitClass);
             *seen = found != nullptr ? HexOf(reinterpret_cast<BYTE*>(found), size) : "null";
             *seen += explicitClass != nullptr
                          ? std::string(" ") + reinterpret_cast<const char*>(explicitClass)
                          : "";
             MAPIFreeBuffer(found);
             MAPIFreeBuffer(explicitClass);
             return hr;
         }},
        {"GetReceiveFolderTable",
         [](IMsgStore* store, std::string* seen) {
             LPMAPITABLE table = nullptr;
             const HRESULT hr = store->GetReceiveFolderTable(0, &table);
             ULONG rows = 0;
             if (table != nullptr) {
                 (void)table->GetRowCount(0, &rows);
                 table->Release();
             }
             *seen = std::to_string(rows);
             return hr;
         }},
        {"GetOutgoingQueue",
         [](IMsgStore* store, std::string* seen) {
             LPMAPITABLE table = nullptr;
             const HRESULT hr = store->GetOutgoingQueue(0, &table);
             *seen = table != nullptr ? "table" : "null";
             if (table != nullptr) {
                 table->Release();
             }
             return hr;
         }},
        {"AbortSubmit",
         [&](IMsgStore* store, std::string*) { return store->AbortSubmit(sizeof inbox, inboxId, 0); }},
        {"SetLockState",
         [](IMsgStore* store, std::string*) { return store->SetLockState(nullptr, MSG_LOCKED); }},
        {"FinishedMsg",
         [&](IMsgStore* store, std::string*) { return store->FinishedMsg(0, sizeof inbox, inboxId); }},
        {"NotifyNewMail", [](IMsgStore* store, std::string*) { return store->NotifyNewMail(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        std::string direct;
        const HRESULT directResult = c.call(server, &direct);
        std::string wrapped;
        EXPECT_EQ(c.call(wrapper, &wrapped), directResult);
        EXPECT_EQ(wrapped, direct);
        EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);
    }

    // Advise: the client's sink on the server store itself, told of a message saved through the
    // wrapper store.
    auto* sink = new test::RecordingSink();
    ULONG_PTR connection = 0;
    ASSERT_EQ(wrapper->Advise(0, nullptr, fnevObjectCreated, sink, &connection), S_OK);
    EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);
    ULONG type = 0;
    LPMAPIFOLDER folder = nullptr;
    ASSERT_EQ(wrapper->OpenEntry(sizeof inbox, inboxId, &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                 reinterpret_cast<LPUNKNOWN*>(&folder)),
              S_OK);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_A;
    subject.Value.lpszA = const_cast<LPSTR>("advised");
    ASSERT_EQ(HrSetOneProp(message, &subject), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue saved = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_ENTRYID, &saved), S_OK);
    message->Release();
    EXPECT_TRUE(sink->WaitFor(1, std::chrono::seconds(20)))
        << "the server store's notification reached the sink";
    bool heard = false;
    for (const test::SeenBatch& batch : sink->Batches()) {
        for (ULONG i = 0; i < batch.count && batch.copy != nullptr; ++i) {
            const OBJECT_NOTIFICATION& object = batch.copy[i].info.obj;
            heard |= batch.copy[i].ulEventType == fnevObjectCreated &&
                     object.cbEntryID == saved->Value.bin.cb &&
                     std::memcmp(object.lpEntryID, saved->Value.bin.lpb, object.cbEntryID) == 0;
        }
    }
    EXPECT_TRUE(heard) << "the creation names the saved message as the server store does";
    EXPECT_EQ(wrapper->Unadvise(connection), S_OK);
    EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);
    ENTRYLIST made{1, &saved->Value.bin};
    EXPECT_EQ(folder->DeleteMessages(&made, 0, nullptr, 0), S_OK);
    MAPIFreeBuffer(saved);
    folder->Release();
    sink->Release();
    server->Release();
    logon.Release();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The server's outgoing queue through a cached spooler-side wrapper: drafts in alice's Outbox
// reach the client with the local entry ID where the profile maps one and, where none is mapped,
// as server entry IDs carrying the wrapper's UID; the store entry ID is the wrapper's. ExpandRow
// answers as the server's table does. The wrapper answers an interface it lacks with the server
// store.
TEST_F(StoreLogonMailboxTest, OutgoingQueueRowsShowLocalOrWrapperFormIds) {
    // The logon makes the special folders; the Outbox is one.
    LogonOutputs spooler;
    SpoolerLogon(spooler, "queueing");
    ASSERT_EQ(spooler.hr, S_OK);
    std::vector<std::string> uids;
    for (const char* subject : {"queued one", "queued two"}) {
        const std::string answer = peer_->Control(
            std::string(
                R"({"op": "deliver", "user": "alice", "folder": "Outbox", "flags": ["\\Draft"], "mime": "Subject: )") +
            subject + R"(\r\n\r\nqueued\r\n"})");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        uids.push_back(std::to_string(AnswerNumber(answer, "uid")));
    }
    struct Cleanup {
        testing::MailboxPeer* peer;
        std::vector<std::string>* uids;
        ~Cleanup() {
            for (const std::string& uid : *uids) {
                (void)peer->Control(R"({"op": "delete", "user": "alice", "folder": "Outbox", "uid": )" + uid +
                                    "}");
            }
        }
    } cleanup{peer_.get(), &uids};

    ProfileContext* context = ProfileContext::FindOrCreate(this, "queueing");
    // The server's own rows, by instance key.
    auto* server = static_cast<CMsgStore*>(context->GetRemoteBackEnd(true));
    ASSERT_NE(server, nullptr);
    LPMAPITABLE raw = nullptr;
    ASSERT_EQ(server->GetOutgoingQueue(0, &raw), S_OK);
    server->Release();
    SizedSPropTagArray<3> columns{3, {PR_INSTANCE_KEY, PR_ENTRYID, PR_STORE_ENTRYID}};
    LPSRowSet serverRows = nullptr;
    ASSERT_EQ(HrQueryAllRows(raw, columns.AsTagArray(), nullptr, nullptr, 0, &serverRows), S_OK);
    raw->Release();
    ASSERT_EQ(serverRows->cRows, 2u);
    std::map<std::string, std::vector<BYTE>> serverIds;  // instance key -> server entry ID
    for (ULONG i = 0; i < serverRows->cRows; ++i) {
        const SPropValue* values = serverRows->aRow[i].lpProps;
        ASSERT_EQ(values[1].ulPropTag, PR_ENTRYID);
        ASSERT_EQ(values[1].Value.bin.cb, kStoreEntryIdSize);
        serverIds[HexOf(values[0].Value.bin.lpb, values[0].Value.bin.cb)].assign(
            values[1].Value.bin.lpb, values[1].Value.bin.lpb + values[1].Value.bin.cb);
    }
    FreeProws(serverRows);

    // A local message stands for the first row's server message.
    win32::test::TemporaryDirectory directory;
    LPMDB local = nullptr;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory / "local.db", {}, &local), S_OK);
    LPSPropValue subtree = nullptr;
    ASSERT_EQ(HrGetOneProp(local, PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
    ULONG type = 0;
    LPMAPIFOLDER top = nullptr;
    ASSERT_EQ(local->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                               nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&top)),
              S_OK);
    MAPIFreeBuffer(subtree);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue localEntry = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_ENTRYID, &localEntry), S_OK);
    const std::vector<BYTE> localId(localEntry->Value.bin.lpb,
                                    localEntry->Value.bin.lpb + localEntry->Value.bin.cb);
    MAPIFreeBuffer(localEntry);
    message->Release();
    top->Release();
    // The profile holds the local store as cached mode's; the map is asked only then.
    context->AttachStore(ProfileContext::kOfflineStore, local);
    const std::vector<BYTE>& mappedServerId = serverIds.begin()->second;
    ASSERT_EQ(context->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(), kStoreEntryIdSize,
                                    mappedServerId.data(), true),
              S_OK);

    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"127.0.0.1";
    settings.user = u"alice";
    CMsgStoreWrapper* wrapper = CMsgStoreWrapper::Create(nullptr, spoolerSupport_, local, settings, true);
    ASSERT_NE(wrapper, nullptr);
    // An interface the wrapper does not have is the connected server store's.
    void* asked = nullptr;
    ASSERT_EQ(wrapper->QueryInterface(IID_SORVAN_IMsgStore, &asked), S_OK);
    IMsgStore* sideStore = context->GetRemoteBackEnd(true);
    EXPECT_EQ(asked, static_cast<void*>(sideStore));
    sideStore->Release();
    static_cast<IMsgStore*>(asked)->Release();
    LPMAPITABLE queue = nullptr;
    ASSERT_EQ(wrapper->GetOutgoingQueue(0, &queue), S_OK);
    EXPECT_EQ(wrapper->LastErrorFrom(), ErrorSource::kServer);
    void* base = nullptr;
    ASSERT_EQ(queue->QueryInterface(IID_GenericWrapper, &base), S_OK) << "the server's table comes wrapped";
    static_cast<GenericWrapper*>(base)->Release();
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(queue, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    const MAPIUID wrapped = wrapper->WrappedUid();
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* values = rows->aRow[i].lpProps;
        const std::string key = HexOf(values[0].Value.bin.lpb, values[0].Value.bin.cb);
        SCOPED_TRACE("row " + key);
        ASSERT_EQ(serverIds.count(key), 1u);
        const std::vector<BYTE> shown(values[1].Value.bin.lpb,
                                      values[1].Value.bin.lpb + values[1].Value.bin.cb);
        if (serverIds[key] == mappedServerId) {
            EXPECT_EQ(shown, localId) << "a mapped message shows its local entry ID";
        } else {
            std::vector<BYTE> expected = serverIds[key];
            std::memcpy(expected.data() + 4, wrapped.ab, sizeof wrapped.ab);
            EXPECT_EQ(shown, expected) << "only bytes 4 to 19 are the wrapper's";
        }
        if (!wrapper->StoreEntryId().empty()) {
            EXPECT_EQ(
                std::vector<BYTE>(values[2].Value.bin.lpb, values[2].Value.bin.lpb + values[2].Value.bin.cb),
                wrapper->StoreEntryId());
        }
    }
    // ExpandRow: what the server's table answers, rows as they are.
    std::vector<BYTE> key(rows->aRow[0].lpProps[0].Value.bin.lpb,
                          rows->aRow[0].lpProps[0].Value.bin.lpb + rows->aRow[0].lpProps[0].Value.bin.cb);
    FreeProws(rows);
    LPMAPITABLE inner = static_cast<TableWrapperBase*>(queue)->Inner();
    LPSRowSet innerRows = nullptr;
    ULONG innerMore = 0;
    const HRESULT innerResult =
        inner->ExpandRow(static_cast<ULONG>(key.size()), key.data(), 10, 0, &innerRows, &innerMore);
    LPSRowSet expanded = nullptr;
    ULONG more = 0;
    EXPECT_EQ(queue->ExpandRow(static_cast<ULONG>(key.size()), key.data(), 10, 0, &expanded, &more),
              innerResult);
    EXPECT_EQ(more, innerMore);
    ASSERT_EQ(expanded == nullptr, innerRows == nullptr);
    if (expanded != nullptr) {
        ASSERT_EQ(expanded->cRows, innerRows->cRows);
        for (ULONG i = 0; i < expanded->cRows; ++i) {
            EXPECT_EQ(ValuesText(expanded->aRow[i].cValues, expanded->aRow[i].lpProps),
                      ValuesText(innerRows->aRow[i].cValues, innerRows->aRow[i].lpProps));
        }
    }
    FreeProws(expanded);
    FreeProws(innerRows);
    queue->Release();
    wrapper->Release();
    context->AttachStore(ProfileContext::kOfflineStore, nullptr);
    local->Release();
    spooler.Release();
}

}  // namespace
}  // namespace sorvan
