// The connection checker over a non-cached logon of both sides against the mailbox test server:
// the test plays the server store's sink, reporting a failure while the server refuses logons,
// and steps the checker's clock through the disconnect, the retries and the reconnect; a message
// saved afterwards is once in the server's census.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/common/connection/connection_checker.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::LogonOutputs;

constexpr char kLogin[] = "\"command\": \"LOGIN\"";
constexpr char kProfile[] = "checked";
constexpr ULONG kInternetMessageId = 0x1035001F;  // the message's Message-ID, Unicode

// The platform clock in seconds since 1970, stepped by the test from the real time on.
std::atomic<std::int64_t> g_now{0};
ULONGLONG SteppedClock() {
    return static_cast<ULONGLONG>(g_now.load()) * 10'000'000ULL + 116444736000000000ULL;
}

class ConnectionCheckerMailboxTest : public testing::MailboxStoreLogonSuite<ConnectionCheckerMailboxTest> {
protected:
    void SetUp() override {
        g_now = static_cast<std::int64_t>(std::time(nullptr));
        win32::SetClock(&SteppedClock);
        MailboxStoreLogonSuite::SetUp();
    }
    // The registered stop, counted: every call, and the watchers it found running.
    void AddServices(ProfileServices& services) override {
        services.stopNotificationsThread = [this, stop = services.stopNotificationsThread](IMsgStore* store) {
            ++watchersStopped_;
            const bool running = WatcherStarted(store);
            if (stop) {
                stop(store);
            }
            if (running && !WatcherStarted(store)) {
                ++runningWatchersStopped_;
            }
        };
    }
    static bool WatcherStarted(IMsgStore* store) {
        auto* server = dynamic_cast<CMsgStore*>(store);
        return server != nullptr && server->WatcherStarted();
    }
    // Whether the side's server store has its watcher running.
    bool ServerWatcherStarted(bool spoolerSide) {
        IMsgStore* server = context_->GetRemoteBackEnd(spoolerSide);
        const bool started = WatcherStarted(server);
        if (server != nullptr) {
            server->Release();
        }
        return started;
    }
    void TearDown() override {
        checker_.reset();
        store_.Release();
        spooler_.Release();
        MailboxStoreLogonSuite::TearDown();
        win32::SetClock(nullptr);
        if (peer_ != nullptr) {
            (void)peer_->Control(R"({"op": "clear_faults"})");
        }
    }

    void LogOnBothSides() {
        Logon(store_, kProfile);
        SpoolerLogon(spooler_, kProfile);
        ASSERT_EQ(store_.hr, S_OK);
        ASSERT_EQ(spooler_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(reinterpret_cast<HINSTANCE>(this), kProfile);
        ASSERT_TRUE(HasServer(false));
        ASSERT_TRUE(HasServer(true));
    }
    bool HasServer(bool spoolerSide) {
        return context_->HasStore(spoolerSide ? ProfileContext::kSpoolerSideServerStore
                                              : ProfileContext::kStoreSideServerStore);
    }
    int CountLines(const std::string& text) {
        const auto lines = log_.Lines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text == text; }));
    }
    // One second of the checker's loop, the clock moving first.
    void Step() {
        ++g_now;
        ASSERT_FALSE(checker_->RunSecond());
    }
    void Control(const std::string& request) {
        ASSERT_NE(peer_->Control(request).find("\"ok\": true"), std::string::npos) << request;
    }
    // The checker as the context starts it (no offline store), without its thread, after its
    // first check.
    void StartChecker() {
        ConnectionChecker::Options options;
        options.secondMs = 0;
        options.startIdle = true;
        checker_ = std::make_unique<ConnectionChecker>(*context_, options);
        checker_->FirstCheck();
    }
    // The server refuses logons, the sink reports a failure; stepped until the disconnect.
    void LoseConnection() {
        Control(
            R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "status": "NO", "text": "closed", "count": -1})");
        context_->NoteConnectionState(false);
        for (int second = 0; second < 10 && CountLines("Sorvan connection is down; disconnect") == 0;
             ++second) {
            Step();
        }
        ASSERT_FALSE(HasServer(false));
        ASSERT_FALSE(HasServer(true));
    }
    // Logons accepted again; stepped until both server stores are back.
    void Reconnect() {
        Control(R"({"op": "clear_faults"})");
        for (int second = 0; second < 14 && !(HasServer(false) && HasServer(true)); ++second) {
            Step();
        }
        ASSERT_TRUE(HasServer(false));
        ASSERT_TRUE(HasServer(true));
    }

    ::sorvan::testing::ScopedLogCapture log_;
    LogonOutputs store_;
    LogonOutputs spooler_;
    ProfileContext* context_ = nullptr;
    std::unique_ptr<ConnectionChecker> checker_;
    std::atomic<int> watchersStopped_{0};
    std::atomic<int> runningWatchersStopped_{0};
};

// The census of alice's INBOX: the Message-ID of every message, in UID order.
std::vector<std::string> InboxMessageIds(const std::string& directory) {
    std::vector<std::string> ids;
    for (const testing::CensusRow& row :
         testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, directory, "alice", "INBOX")) {
        ids.push_back(row.messageId);
    }
    return ids;
}

// The INBOX opened afresh through the client's store, a message with `subject` created in it and
// saved; its Message-ID as the save left it (empty when the save failed).
std::string SaveNewInboxMessage(ProfileContext& context, IMsgStore* clientStore,
                                const std::u16string& subject) {
    IMsgStore* server = context.GetRemoteBackEnd(false);
    auto* serverStore = dynamic_cast<CMsgStore*>(server);
    EXPECT_NE(serverStore, nullptr);
    if (serverStore == nullptr) {
        if (server != nullptr) {
            server->Release();
        }
        return {};
    }
    StoreEntryId inboxId =
        serverStore->MakeFolderEntryId(context.Identifier(ProfileId::kUser), context.SessionFolderId(12));
    server->Release();
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(clientStore->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId),
                                     &IID_IMAPIFolder, MAPI_MODIFY, &type, &object),
              S_OK);
    if (object == nullptr) {
        return {};
    }
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
    auto* inbox = static_cast<IMAPIFolder*>(object);
    LPMESSAGE message = nullptr;
    EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &message), S_OK);
    std::string messageId;
    if (message != nullptr) {
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(subject.c_str()));
        values[1].ulPropTag = PR_MESSAGE_FLAGS;
        values[1].Value.l = MSGFLAG_READ;
        EXPECT_EQ(message->SetProps(2, values, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        SizedSPropTagArray<1> asked{1, {kInternetMessageId}};
        ULONG count = 0;
        LPSPropValue read = nullptr;
        if (SUCCEEDED(message->GetProps(asked.AsTagArray(), 0, &count, &read)) && read != nullptr &&
            count == 1 && PROP_TYPE(read[0].ulPropTag) == PT_UNICODE) {
            messageId = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(read[0].Value.lpszW));
        }
        MAPIFreeBuffer(read);
        message->Release();
    }
    inbox->Release();
    return messageId;
}

TEST_F(ConnectionCheckerMailboxTest, ALostConnectionIsDroppedRetriedAndRebuilt) {
    LogOnBothSides();
    StartChecker();
    EXPECT_EQ(CountLines("Connect to sorvan server"), 0) << "both sides are connected already";
    EXPECT_TRUE(ServerWatcherStarted(false)) << "the store side watches the server's folders";
    EXPECT_FALSE(ServerWatcherStarted(true));
    EXPECT_EQ(checker_->Interval(), 1);

    // The server refuses logons from now on; the sink reports a failed operation.
    LoseConnection();
    ASSERT_EQ(CountLines("Sorvan connection is down; disconnect"), 1);
    const std::int64_t disconnected = g_now.load();
    EXPECT_EQ(watchersStopped_, 2) << "both sides' watchers stopped";
    EXPECT_EQ(runningWatchersStopped_, 1) << "the store side's watcher was running and is stopped";
    IMsgStore* wrapper = context_->GetLogonObject(false);
    ASSERT_NE(wrapper, nullptr) << "the wrapper stores stay for MAPI";
    wrapper->Release();

    // Retries 10, 11 and 12 s apart, each a refused logon.
    std::vector<std::int64_t> retries;
    const std::size_t refusedBefore = CommandLogCount(kLogin);
    while (retries.size() < 3) {
        const int before = CountLines("Try to reconnect to sorvan server");
        Step();
        if (CountLines("Try to reconnect to sorvan server") != before) {
            retries.push_back(g_now.load() - disconnected);
        }
        ASSERT_LT(g_now.load() - disconnected, 40);
    }
    EXPECT_EQ(retries, (std::vector<std::int64_t>{10, 21, 33}));
    EXPECT_EQ(CommandLogCount(kLogin) - refusedBefore, 3u);
    EXPECT_FALSE(HasServer(false));

    // Accepted again: the next retry brings both server stores back.
    Reconnect();
    EXPECT_EQ(CountLines("Reconnected to sorvan server"), 1);
    EXPECT_EQ(checker_->Interval(), 1);
    EXPECT_TRUE(ServerWatcherStarted(false)) << "the new store side's watcher runs";
    EXPECT_EQ(runningWatchersStopped_, 1);

    // The client's store answers through the new server store.
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    EXPECT_EQ(store_.store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
    if (root != nullptr) {
        root->Release();
    }

    // A message saved through a fresh opening of the INBOX is stored once.
    const std::vector<std::string> before = InboxMessageIds(peer_->Directory());
    const std::string messageId = SaveNewInboxMessage(*context_, store_.store, u"after the reconnect");
    ASSERT_FALSE(messageId.empty());
    const std::vector<std::string> after = InboxMessageIds(peer_->Directory());
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), messageId), 1) << messageId;
    EXPECT_EQ(std::count(before.begin(), before.end(), messageId), 0);
}

// The program's checker, started with the context: logging off and destroying the profiles joins
// it and gives every block back.
TEST_F(ConnectionCheckerMailboxTest, AtLogoffTheCheckerIsJoinedAndNothingIsLeft) {
    win32::SetClock(nullptr);
    RegisterConnectionChecker();
    LogOnBothSides();
    EXPECT_TRUE(context_->GetBackEndOrWait(true, 0));
    store_.Release();
    spooler_.Release();
    ShutDownEverything();  // destroying the profiles joins the checker
    context_ = nullptr;
    EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "every MAPI block given back";
    EXPECT_EQ(CountLines("Start checking connection for profile 'checked'"), 1);
}

// The named-property maps between an offline store and the server store: filled by a mapping,
// emptied when the server stores are dropped, filled again by the next mapping through the new
// server store, which knows the name under the same identifier.
TEST_F(ConnectionCheckerMailboxTest, NamedPropertyMapsAreEmptiedByTheDropAndFilledAgainOnUse) {
    LogOnBothSides();
    mapi::test::MemoryStore* offline = mapi::test::MemoryStore::Create();
    context_->AttachStore(ProfileContext::kOfflineStore, offline);
    offline->Release();

    GUID set = {0x00062008, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    MAPINAMEID name{&set, MNID_ID, {}};
    name.Kind.lID = 0x8510;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    IMsgStore* server = context_->GetRemoteBackEnd(false);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    server->Release();
    ASSERT_NE(tags, nullptr);
    ASSERT_EQ(tags->cValues, 1u);
    const ULONG serverTag = PROP_TAG(PT_LONG, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    ASSERT_GE(PROP_ID(serverTag), 0x8000u);

    const ULONG offlineTag = context_->MapNamedPropTagToOffline(serverTag);
    EXPECT_NE(offlineTag, serverTag) << "the offline store numbers its names from 0x8000 on";
    EXPECT_EQ(PROP_TYPE(offlineTag), static_cast<ULONG>(PT_LONG));
    EXPECT_EQ(context_->NamedPropTagMapCount(), 2);

    StartChecker();
    EXPECT_EQ(context_->NamedPropTagMapCount(), 2) << "a check while connected keeps them";
    LoseConnection();
    EXPECT_EQ(context_->NamedPropTagMapCount(), 0) << "dropped with the server stores";
    EXPECT_EQ(context_->MapNamedPropTagToServer(offlineTag), offlineTag) << "no server store to ask";
    EXPECT_EQ(context_->NamedPropTagMapCount(), 0);

    Reconnect();
    EXPECT_EQ(context_->NamedPropTagMapCount(), 0) << "a reconnect starts empty";
    EXPECT_EQ(context_->MapNamedPropTagToServer(offlineTag), serverTag);
    EXPECT_EQ(context_->NamedPropTagMapCount(), 2);
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), offlineTag) << "from the map";
}

}  // namespace
}  // namespace sorvan
