// The store logons through CMSProvider, the wrappers and the real server store against the
// mailbox test server: the client's and the spooler's logons of one profile at once, a connection
// dropped at each step of the opening, and nothing left once MAPI has let go; a cached wrapper
// comparing server entry IDs through the server store while the profile holds it, and the
// registry's choice of a connected spooler side; the synchroniser's listener on the real server
// store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
#include "mapi/offline/folder_wrapper_advise_sink.h"
#include "mapi/offline/msg_store_wrapper.h"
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
    EXPECT_TRUE(heard(Method::kRemoteObjChanged, OfflineChange::kModified, message, true));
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
