// Opening a side's server store against the mailbox test server: the store opens, its root
// folder and messages open, three messages of one folder come with one UID FETCH; a refused logon
// leaves nothing; the start-up registers the opening in the profile services.
#include "mapi/msgstore/remote_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/recording_folders.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/msgstore/testing/store_observers.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/msgstore/testing/table_rows.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::FolderLong;
using testing::FolderNumber;
using testing::StoreSink;

// Waits (at most 20 s) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
    return testing::Eventually(done, std::chrono::seconds(20));
}

class RemoteStoreTest : public testing::MailboxSuite<RemoteStoreTest> {
protected:
    RemoteStoreTest() {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_.NewSupport(mapi::host::SupportKind::kStore, "demo", kStoreProviderUid, MAPI_STORE_PROVIDER);
    }
    ~RemoteStoreTest() override {
        support_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    HRESULT Open(const std::u16string& password, bool spoolerSide, IMsgStore** store) {
        const ConnectionSettings settings = TlsSettings(&context_, kAuthLogin, u"alice", password);
        context_.SetConnectionSettings(settings);
        testing::ServiceValues values(u"127.0.0.1", u"alice");
        return OpenRemoteStore(context_, settings, support_, values.Values(), spoolerSide, store);
    }

    // Saves a small message into the inbox through the store's back end; its UID.
    ULONG SaveToInbox(CMsgStore* store, const std::string& subject) {
        const std::string mime = "From: a@example.com\r\nTo: alice@localhost\r\nSubject: " + subject +
                                 "\r\n\r\nbody of " + subject + "\r\n";
        IStream* stream = nullptr;
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ULONG written = 0;
        EXPECT_EQ(stream->Write(mime.data(), static_cast<ULONG>(mime.size()), &written), S_OK);
        StoreEntryId inbox =
            store->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12));
        ULONG uid = 0;
        ULONG size = 0;
        EXPECT_EQ(store->BackEnd()->SaveMessage(inbox, &uid, stream, &size, 0, nullptr), S_OK);
        stream->Release();
        return uid;
    }

    // The command log's lines of the connection that sent the last UID FETCH so far: the store's
    // other connections (its watcher's) log on at their own time.
    static std::string FetchConnectionLines() {
        const std::string log = CommandLog();
        const std::size_t fetch = log.rfind("\"command\": \"UID FETCH\"");
        const std::size_t at = log.find("\"connection\": ", fetch == std::string::npos ? 0 : fetch);
        if (fetch == std::string::npos || at == std::string::npos) {
            return log;
        }
        const std::string connection = log.substr(at, log.find(',', at) - at);
        std::string lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.find(connection + ",") != std::string::npos) {
                lines += line + "\n";
            }
        }
        return lines;
    }

    // The "+" lines the server has in effect so far; taken before a store is opened, so that a
    // folder its watcher adds at its start or later counts alike.
    static std::size_t WatchLines() { return CommandLogCount("\"idle_line\": \"+ "); }

    // Has the store compute its watched set again; true once the server has one "+" line more
    // than `before` in effect.
    static bool WatchAgain(CMsgStore* store, std::size_t before) {
        store->WatchedFolderChanged();
        return WaitUntil([&] { return WatchLines() > before; });
    }

    // The Inbox open (as `folders` tells the store) and watched (see WatchAgain).
    bool WatchInbox(CMsgStore* store, testing::RecordingFolders* folders, std::size_t before) {
        const std::uint32_t user = context_.Identifier(ProfileId::kUser);
        const std::uint32_t inbox = context_.SessionFolderId(12);
        folders->Open(inbox, context_.SessionFolderId(5), user);
        store->SetOpenFolderEvents(folders);
        store->SetWatchedFolderSource([user, inbox](CMsgStore*, WatchedFolderSet* set) {
            set->insert({user, inbox});
            return S_OK;
        });
        return WatchAgain(store, before);
    }

    // Logs off and releases the fixture's reference (the cached message, if any, lets go too).
    static void LogOffAndRelease(IMsgStore* store) {
        ULONG flags = 0;
        EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
        EXPECT_EQ(flags, 0x10000u);
        (void)store->Release();
    }

    // The folder of the user's with this number, opened through the store.
    IMAPIFolder* OpenFolder(CMsgStore* store, std::uint32_t number) {
        StoreEntryId id = store->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), number);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, MAPI_BEST_ACCESS,
                                   &type, &object),
                  S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        return static_cast<IMAPIFolder*>(object);
    }

    // Each row of a contents view over (PR_INSTANCE_KEY, PR_MESSAGE_FLAGS) in the view's order:
    // its UID and message flags; read under the back end's lock.
    static std::vector<std::pair<ULONG, LONG>> RowsOf(CMsgStore* store, LPMAPITABLE view) {
        std::vector<std::pair<ULONG, LONG>> found;
        (void)testing::ForEachRow(store->BackEnd(), view, [&found](const SRow& row) {
            const SPropValue* values = row.lpProps;
            if (row.cValues >= 2 && values[0].ulPropTag == PR_INSTANCE_KEY && values[0].Value.bin.cb == 8 &&
                values[1].ulPropTag == PR_MESSAGE_FLAGS) {
                ULONG uid = 0;
                std::memcpy(&uid, values[0].Value.bin.lpb, 4);
                found.emplace_back(uid, values[1].Value.l);
            }
        });
        return found;
    }

    // The same by UID.
    static std::map<ULONG, LONG> FlagsByUid(CMsgStore* store, LPMAPITABLE view) {
        std::map<ULONG, LONG> flags;
        for (const auto& [uid, value] : RowsOf(store, view)) {
            flags[uid] = value;
        }
        return flags;
    }

    // The display names a hierarchy view lists, under the back end's lock.
    static std::vector<std::u16string> Names(CMsgStore* store, LPMAPITABLE view) {
        CBackEnd::ScopedLock lock(store->BackEnd());
        std::vector<std::u16string> names;
        if (view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr) != S_OK) {
            return names;
        }
        for (;;) {
            LPSRowSet rows = nullptr;
            if (view->QueryRows(1000, 0, &rows) != S_OK || rows == nullptr || rows->cRows == 0) {
                FreeProws(rows);
                return names;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue& name = rows->aRow[r].lpProps[0];
                if (name.ulPropTag == PR_DISPLAY_NAME_W && name.Value.lpszW != nullptr) {
                    names.emplace_back(reinterpret_cast<const char16_t*>(name.Value.lpszW));
                }
            }
            FreeProws(rows);
        }
    }

    // Waits until the processor has handled a pushed block of one message change (its folder's
    // counts and its message line: two entries) since it had handled `processed`, and nothing waits.
    static bool BlockProcessed(CMsgStore* store, std::uint64_t processed) {
        return WaitUntil([&] {
            return store->ProcessedNotifications() >= processed + 2 && store->QueuedNotifications() == 0;
        });
    }

    // A message delivered to alice's Inbox through the control port, as its entry ID (UID 0 when
    // the server refused it).
    StoreEntryId DeliverToInbox(const std::string& subject) {
        const ULONG uid = UidOf(peer_->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: )" +
                                               subject + R"(\r\n\r\nx\r\n"})"));
        StoreEntryId entry{};
        MakeMessageEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12), uid,
                           reinterpret_cast<BYTE*>(&entry));
        return entry;
    }

    // The message opened through the store (MAPI_BEST_ACCESS), or null.
    static IMessage* OpenMessage(CMsgStore* store, StoreEntryId entry) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&entry), nullptr,
                                    MAPI_BEST_ACCESS, &type, &object))) {
            return nullptr;
        }
        return static_cast<IMessage*>(object);
    }

    static ULONG UidOf(const std::string& answer) {
        const std::size_t at = answer.find("\"uid\": ");
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + 7)));
    }

    testing::ShortLonePause pause_;
    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    ProfileContext context_;
};

TEST_F(RemoteStoreTest, TheStoreOpensItsRootFolderAndThreeMessagesWithOneFetch) {
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    ASSERT_NE(opened, nullptr);
    auto* store = static_cast<CMsgStore*>(opened);
    EXPECT_TRUE(support_->Called("Subscribe"));  // the IPC subscription
    EXPECT_EQ(store->EntryId().owner, context_.Identifier(ProfileId::kUser));
    EXPECT_EQ(store->EntryId().objectNumber, context_.SessionFolderId(0));

    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    ASSERT_EQ(store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    EXPECT_EQ(static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(root))->EntryId().objectNumber,
              context_.SessionFolderId(1));
    root->Release();

    std::vector<StoreEntryId> ids;
    for (const char* subject : {"one", "two", "three"}) {
        const ULONG uid = SaveToInbox(store, subject);
        ASSERT_NE(uid, 0u);
        StoreEntryId id = store->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), uid);
        id.type = MAPI_MESSAGE;
        id.folderNumber = context_.SessionFolderId(12);
        ids.push_back(id);
    }
    std::vector<SBinary> bins;
    for (StoreEntryId& id : ids) {
        bins.push_back({36, reinterpret_cast<LPBYTE>(&id)});
    }
    ENTRYLIST list{3, bins.data()};
    const std::size_t fetchesBefore = CommandLogCount("UID FETCH");
    LPUNKNOWN objects[3] = {};
    ULONG types[3] = {};
    ASSERT_EQ(store->OpenEntries(&list, nullptr, 0, types, objects), S_OK);
    // One request: one UID FETCH for the three messages, and the back end's prefetch of their
    // bodies in one more.
    EXPECT_EQ(CommandLogCount("UID FETCH") - fetchesBefore, 2u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(objects[k], nullptr);
        EXPECT_EQ(types[k], MAPI_MESSAGE);
        auto* message = static_cast<CMessage*>(static_cast<IMessage*>(objects[k]));
        EXPECT_EQ(message->EntryId().objectNumber, ids[k].objectNumber);
        objects[k]->Release();
    }

    // The same three one by one (asked through an interface the single request does not serve):
    // a fetch or more for each.
    const std::size_t singleBefore = CommandLogCount("UID FETCH");
    ASSERT_EQ(store->OpenEntries(&list, &IID_IMAPIProp, 0, types, objects), S_OK);
    EXPECT_GE(CommandLogCount("UID FETCH") - singleBefore, 3u);
    for (LPUNKNOWN object : objects) {
        ASSERT_NE(object, nullptr);
        object->Release();
    }

    // One message alone: OpenEntry, through the open-message cache the second time.
    LPUNKNOWN message = nullptr;
    ASSERT_EQ(store->OpenEntry(36, reinterpret_cast<LPENTRYID>(&ids[1]), nullptr, 0, &type, &message), S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    message->Release();
    const std::string logBefore = FetchConnectionLines();
    LPUNKNOWN again = nullptr;
    ASSERT_EQ(store->OpenEntry(36, reinterpret_cast<LPENTRYID>(&ids[1]), nullptr, 0, &type, &again), S_OK);
    EXPECT_EQ(again, message);
    EXPECT_EQ(FetchConnectionLines(), logBefore);
    again->Release();

    LogOffAndRelease(opened);
    EXPECT_TRUE(support_->Called("StoreLogoffTransports"));  // destroyed
    EXPECT_TRUE(support_->Called("Unsubscribe"));
}

TEST_F(RemoteStoreTest, BothSidesOfOneMailboxShareTheIpcKey) {
    IMsgStore* store = nullptr;
    IMsgStore* spooler = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &store), S_OK);
    ASSERT_EQ(Open(u"alicepw", true, &spooler), S_OK);
    EXPECT_EQ(static_cast<CMsgStore*>(store)->IpcKey(), static_cast<CMsgStore*>(spooler)->IpcKey());
    EXPECT_TRUE(static_cast<CMsgStore*>(spooler)->SpoolerSide());
    LogOffAndRelease(spooler);
    LogOffAndRelease(store);
}

// The spooler side keeps a watcher of its own exactly when the profile holds an offline store:
// cached mode's synchroniser keeps its server folders open on that side, and hears the server's
// changes to them through it. The store side's own store stands in the offline store's slot.
TEST_F(RemoteStoreTest, TheSpoolerSideWatchesTheServerWhenTheProfileKeepsAnOfflineStore) {
    IMsgStore* store = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &store), S_OK);
    EXPECT_TRUE(static_cast<CMsgStore*>(store)->WatcherStarted());
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "with an offline store" : "without an offline store");
        if (offline) {
            context_.AttachStore(ProfileContext::kOfflineStore, store);  // a reference of its own
        }
        IMsgStore* spooler = nullptr;
        ASSERT_EQ(Open(u"alicepw", true, &spooler), S_OK);
        EXPECT_EQ(static_cast<CMsgStore*>(spooler)->WatcherStarted(), offline);
        LogOffAndRelease(spooler);
    }
    context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
    LogOffAndRelease(store);
}

TEST_F(RemoteStoreTest, ARefusedLogonLeavesNoStore) {
    IMsgStore* store = reinterpret_cast<IMsgStore*>(1);
    const HRESULT result = Open(u"wrong", false, &store);
    EXPECT_TRUE(FAILED(result));
    EXPECT_EQ(store, nullptr);
    EXPECT_FALSE(support_->Called("Subscribe"));
    EXPECT_EQ(
        OpenRemoteStore(context_, TlsSettings(&context_, kAuthLogin), support_, nullptr, false, nullptr),
        E_INVALIDARG);
}

// A connection dropped at any step of the opening (the logon, the session start, the store's
// properties, the named properties the store's constructor loads) fails the opening without a
// store left behind; once the server behaves, the next opening works.
TEST_F(RemoteStoreTest, ADropAtEachStepFailsCleanlyAndALaterOpeningWorks) {
    for (const char* command : {"LOGIN", "VYNSTART", "VYNLIST", "VYNGETID"}) {
        SCOPED_TRACE(command);
        ASSERT_NE(peer_
                      ->Control(std::string(R"({"op": "fault", "kind": "drop", "command": ")") + command +
                                R"(", "after_bytes": 0, "count": -1})")
                      .find("\"ok\": true"),
                  std::string::npos);
        IMsgStore* store = reinterpret_cast<IMsgStore*>(1);
        EXPECT_TRUE(FAILED(Open(u"alicepw", false, &store)));
        EXPECT_EQ(store, nullptr);
        EXPECT_FALSE(support_->Called("Subscribe"));
        ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
    }
    IMsgStore* store = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &store), S_OK);
    LogOffAndRelease(store);
}

// The store side's watcher reports deliveries to the Inbox as another client makes them: the
// processor updates the open Inbox (the server's counts of the push first, then the new message),
// raises new mail and tells the spooler, once per delivery.
TEST_F(RemoteStoreTest, DeliveriesToTheWatchedInboxReachTheOpenFolderAsNewMail) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    testing::RecordingFolders folders;
    ASSERT_TRUE(WatchInbox(store, &folders, watches));

    std::vector<std::string> expected;
    for (const char* subject : {"first", "second"}) {
        const std::string answer =
            peer_->Control(std::string(R"({"op": "deliver", "user": "alice", "mime": "Subject: )") + subject +
                           R"(\r\n\r\nx\r\n"})");
        const std::size_t at = answer.find("\"uid\": ");
        ASSERT_NE(at, std::string::npos) << answer;
        expected.push_back("counts 3:" + std::to_string(context_.SessionFolderId(5)) +
                           " 3:" + std::to_string(inbox));
        expected.push_back("contents 3:" + std::to_string(inbox) + " kind 3 unread 5:" +
                           answer.substr(at + 7, answer.find_first_not_of("0123456789", at + 7) - at - 7));
        expected.push_back("details 5:" +
                           answer.substr(at + 7, answer.find_first_not_of("0123456789", at + 7) - at - 7));
    }
    ASSERT_TRUE(WaitUntil([&] { return folders.Calls().size() >= expected.size(); }));
    // The counts' figures ("n/u") apart: the second delivery's are one more than the first's.
    std::vector<std::string> calls = folders.Calls();
    std::vector<std::string> figures;
    for (std::string& call : calls) {
        if (call.rfind("counts ", 0) == 0) {
            figures.push_back(call.substr(call.rfind(' ') + 1));
            call.erase(call.rfind(' '));
        }
    }
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(figures.size(), 2u);
    const auto figure = [](const std::string& text, bool unread) {
        return std::stol(unread ? text.substr(text.find('/') + 1) : text.substr(0, text.find('/')));
    };
    EXPECT_EQ(figure(figures[1], false), figure(figures[0], false) + 1);
    EXPECT_EQ(figure(figures[1], true), figure(figures[0], true) + 1);
    std::size_t spoolerNotifies = 0;
    for (const mapi::host::SupportCall& call : support_->Calls()) {
        spoolerNotifies += call.method == "SpoolerNotify" ? 1 : 0;
    }
    EXPECT_EQ(spoolerNotifies, 2u);

    store->SetOpenFolderEvents(nullptr);
    LogOffAndRelease(opened);
    // The watcher ended its idle command before it went.
    EXPECT_NE(CommandLog().find("VYNIDLE"), std::string::npos);
}

// A logoff while deliveries keep the watcher reading and the processor dispatching: both threads
// are joined and the store is freed (ASan sees any use after it).
TEST_F(RemoteStoreTest, ALogoffWhileTheWatcherAndTheProcessorAreBusyJoinsBothAndFreesTheStore) {
    testing::RecordingFolders folders;
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    ASSERT_TRUE(WatchInbox(store, &folders, watches));
    std::atomic<bool> stop{false};
    std::thread deliverer([&] {
        for (int k = 0; k < 200 && !stop.load(); ++k) {
            (void)peer_->Control(
                R"({"op": "deliver", "user": "alice", "mime": "Subject: busy\r\n\r\nx\r\n"})");
        }
    });
    // Changes are flowing when the logoff comes.
    EXPECT_TRUE(WaitUntil([&] { return folders.Calls().size() >= 4; }));
    LogOffAndRelease(opened);
    stop.store(true);
    deliverer.join();
    EXPECT_TRUE(support_->Called("StoreLogoffTransports"));  // destroyed
}

// With the store's own open folders: the Inbox opened by a client is watched once the set is
// computed again, and a delivery to it, as another client makes it, counts in the open folder.
TEST_F(RemoteStoreTest, AnOpenInboxIsWatchedAndCountsDeliveries) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t user = context_.Identifier(ProfileId::kUser);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    StoreEntryId inboxId = store->MakeFolderEntryId(user, inbox);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                               MAPI_BEST_ACCESS, &type, &object),
              S_OK);
    ASSERT_EQ(type, MAPI_FOLDER);
    auto* folder = static_cast<IMAPIFolder*>(object);
    const auto contentCount = [&] {
        SizedSPropTagArray<1> tags{1, {PR_CONTENT_COUNT}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        LONG result = -1;
        if (SUCCEEDED(folder->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 1 &&
            values[0].ulPropTag == PR_CONTENT_COUNT) {
            result = values[0].Value.l;
        }
        MAPIFreeBuffer(values);
        return result;
    };
    const LONG before = contentCount();
    ASSERT_GE(before, 0);

    WatchedFolderSet watched;
    ASSERT_EQ(store->GetWatchedFolders(&watched), S_OK);
    EXPECT_EQ(watched, (WatchedFolderSet{{user, inbox}}));
    ASSERT_TRUE(WatchAgain(store, watches));

    ASSERT_NE(peer_->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: counted\r\n\r\nx\r\n"})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] {
        CBackEnd::ScopedLock lock(store->BackEnd());
        return contentCount() == before + 1;
    }));
    EXPECT_TRUE(WaitUntil([&] { return support_->Called("SpoolerNotify"); }));
    folder->Release();
    LogOffAndRelease(opened);
}

// Each pushed delivery to the held Inbox counts once: the push carries the folder's counts
// together with the new message's line, and the count the folder shows is the server's, delivery
// after delivery, never one ahead.
TEST_F(RemoteStoreTest, PushedDeliveriesToAHeldInboxCountEachMessageOnce) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t user = context_.Identifier(ProfileId::kUser);
    StoreEntryId inboxId = store->MakeFolderEntryId(user, context_.SessionFolderId(12));
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                               MAPI_BEST_ACCESS, &type, &object),
              S_OK);
    auto* folder = static_cast<IMAPIFolder*>(object);
    const auto counts = [&] {
        CBackEnd::ScopedLock lock(store->BackEnd());
        SizedSPropTagArray<2> tags{2, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        std::pair<LONG, LONG> result{-1, -1};
        if (SUCCEEDED(folder->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 2) {
            result = {values[0].Value.l, values[1].Value.l};
        }
        MAPIFreeBuffer(values);
        return result;
    };
    const std::pair<LONG, LONG> before = counts();
    ASSERT_GE(before.first, 0);
    ASSERT_TRUE(WatchAgain(store, watches));
    for (int round = 1; round <= 7; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(peer_
                      ->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: once )" +
                                std::to_string(round) + R"(\r\n\r\nx\r\n"})")
                      .find("\"ok\": true"),
                  std::string::npos);
        EXPECT_TRUE(WaitUntil([&] {
            return counts() == std::pair<LONG, LONG>{before.first + round, before.second + round};
        })) << counts().first
            << " messages, " << counts().second << " unread";
    }
    folder->Release();
    LogOffAndRelease(opened);
}

// The Inbox opened again while the push of a delivery is still on its way: the fresh instance
// read the server's counts with the new message in them, and the push does not count it once
// more. The test holds the back end's lock from before the delivery until the fresh instance is
// open, so the watcher can publish the push only afterwards. Every instance ends with the
// server's counts.
TEST_F(RemoteStoreTest, AFolderOpenedWhileAPushIsOnItsWayCountsTheNewMessageOnce) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    IMAPIFolder* held = OpenFolder(store, inbox);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    const LONG count = FolderLong(store->BackEnd(), held, PR_CONTENT_COUNT);
    const LONG unread = FolderLong(store->BackEnd(), held, PR_CONTENT_UNREAD);
    ASSERT_GE(count, 0);
    ASSERT_GE(unread, 0);
    const std::uint64_t processed = store->ProcessedNotifications();
    IMAPIFolder* fresh = nullptr;
    {
        CBackEnd::ScopedLock lock(store->BackEnd());
        ASSERT_NE(
            UidOf(peer_->Control(
                R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: in flight\r\n\r\nx\r\n"})")),
            0u);
        fresh = OpenFolder(store, inbox);
    }
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(FolderLong(store->BackEnd(), fresh, PR_CONTENT_COUNT), count + 1);
    ASSERT_TRUE(BlockProcessed(store, processed));
    for (IMAPIFolder* folder : {held, fresh}) {
        SCOPED_TRACE(folder == held ? "held" : "fresh");
        EXPECT_EQ(FolderLong(store->BackEnd(), folder, PR_CONTENT_COUNT), count + 1);
        EXPECT_EQ(FolderLong(store->BackEnd(), folder, PR_CONTENT_UNREAD), unread + 1);
    }
    fresh->Release();
    held->Release();
    LogOffAndRelease(opened);
}

// A count push sets the counts on every open instance of the folder and nothing else: an instance
// opened after a delivery keeps the newer values it read (its sync key) when the push of that
// delivery arrives, though an older instance still holds the earlier ones. The back end's lock is
// held from before the delivery until the fresh instance is open, so the push is handled only
// afterwards; a read mark made elsewhere then moves the unread count of both.
TEST_F(RemoteStoreTest, ACountPushLeavesTheOtherValuesOfEachOpenInstanceAlone) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    const auto syncKey = [store](IMAPIFolder* folder) {
        return FolderNumber(store->BackEnd(), folder, PR_FOLDER_SYNC_KEY);
    };
    IMAPIFolder* older = OpenFolder(store, inbox);
    ASSERT_NE(older, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    const LONG count = FolderLong(store->BackEnd(), older, PR_CONTENT_COUNT);
    const LONG unread = FolderLong(store->BackEnd(), older, PR_CONTENT_UNREAD);
    const LONGLONG olderKey = syncKey(older);
    ASSERT_GE(count, 0);
    ASSERT_GE(unread, 0);
    ASSERT_GE(olderKey, 0);
    std::uint64_t processed = store->ProcessedNotifications();
    IMAPIFolder* fresh = nullptr;
    ULONG uid = 0;
    {
        CBackEnd::ScopedLock lock(store->BackEnd());
        uid = UidOf(peer_->Control(
            R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: moves on\r\n\r\nx\r\n"})"));
        ASSERT_NE(uid, 0u);
        fresh = OpenFolder(store, inbox);
    }
    ASSERT_NE(fresh, nullptr);
    const LONGLONG freshKey = syncKey(fresh);
    ASSERT_GE(freshKey, 0);
    ASSERT_NE(freshKey, olderKey) << "the delivery did not move the folder's sync key";
    ASSERT_TRUE(BlockProcessed(store, processed));
    struct Expected {
        IMAPIFolder* folder;
        const char* name;
        LONGLONG key;
    };
    const Expected instances[] = {{older, "older", olderKey}, {fresh, "fresh", freshKey}};
    for (const Expected& instance : instances) {
        SCOPED_TRACE(std::string("delivered, the ") + instance.name + " instance");
        EXPECT_EQ(FolderLong(store->BackEnd(), instance.folder, PR_CONTENT_COUNT), count + 1);
        EXPECT_EQ(FolderLong(store->BackEnd(), instance.folder, PR_CONTENT_UNREAD), unread + 1);
        EXPECT_EQ(syncKey(instance.folder), instance.key);
    }
    processed = store->ProcessedNotifications();
    ASSERT_NE(
        peer_
            ->Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "add": ["\\Seen"], "uid": )" +
                      std::to_string(uid) + "}")
            .find("\"ok\": true"),
        std::string::npos);
    ASSERT_TRUE(BlockProcessed(store, processed));
    for (const Expected& instance : instances) {
        SCOPED_TRACE(std::string("read, the ") + instance.name + " instance");
        EXPECT_EQ(FolderLong(store->BackEnd(), instance.folder, PR_CONTENT_COUNT), count + 1);
        EXPECT_EQ(FolderLong(store->BackEnd(), instance.folder, PR_CONTENT_UNREAD), unread);
        EXPECT_EQ(syncKey(instance.folder), instance.key);
    }
    fresh->Release();
    older->Release();
    LogOffAndRelease(opened);
}

// A subfolder made or removed elsewhere below a folder open twice leaves each instance's other
// values alone: the instance opened after a delivery keeps the newer sync key it read, the older
// one its own.
TEST_F(RemoteStoreTest, ASubfolderMadeOrRemovedElsewhereLeavesTheOtherValuesOfEachOpenInstanceAlone) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    const auto value = [store](IMAPIFolder* folder, ULONG tag) {
        return FolderNumber(store->BackEnd(), folder, tag);
    };
    IMAPIFolder* older = OpenFolder(store, inbox);
    ASSERT_NE(older, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    const LONGLONG olderKey = value(older, PR_FOLDER_SYNC_KEY);
    ASSERT_GE(olderKey, 0);
    std::uint64_t processed = store->ProcessedNotifications();
    ASSERT_NE(
        UidOf(peer_->Control(
            R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: moves on\r\n\r\nx\r\n"})")),
        0u);
    ASSERT_TRUE(BlockProcessed(store, processed));
    IMAPIFolder* fresh = OpenFolder(store, inbox);
    ASSERT_NE(fresh, nullptr);
    const LONGLONG freshKey = value(fresh, PR_FOLDER_SYNC_KEY);
    ASSERT_GE(freshKey, 0);
    ASSERT_NE(freshKey, olderKey) << "the delivery did not move the folder's sync key";
    const struct {
        const char* request;
        bool made;
    } steps[] = {
        {R"({"op": "create_folder", "user": "alice", "path": "INBOX/Elsewhere"})", true},
        {R"({"op": "delete_folder", "user": "alice", "path": "INBOX/Elsewhere"})", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        processed = store->ProcessedNotifications();
        const std::string answer = peer_->Control(step.request);
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        // One pushed line: the parent's subfolder made or removed.
        ASSERT_TRUE(WaitUntil([&] {
            return store->ProcessedNotifications() >= processed + 1 && store->QueuedNotifications() == 0;
        }));
        EXPECT_EQ(value(older, PR_FOLDER_SYNC_KEY), olderKey);
        EXPECT_EQ(value(fresh, PR_FOLDER_SYNC_KEY), freshKey);
        if (step.made) {
            EXPECT_EQ(value(older, PR_SUBFOLDERS), 1);
            EXPECT_EQ(value(fresh, PR_SUBFOLDERS), 1);
        }
    }
    fresh->Release();
    older->Release();
    LogOffAndRelease(opened);
}

// With the Inbox's parent open too, each push's counts reach the Inbox before its message lines:
// a delivery, a read mark and an expunge made elsewhere each move the counts once, to the
// server's figures, whether the contents table is open or not.
TEST_F(RemoteStoreTest, WithTheParentOpenEachPushMovesTheCountsOnce) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    IMAPIFolder* subtree = OpenFolder(store, context_.SessionFolderId(5));
    ASSERT_NE(subtree, nullptr);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return CommandLogCount("\"idle_line\": \"+ ") >= watches + 2; }));
    const LONG count = FolderLong(store->BackEnd(), inbox, PR_CONTENT_COUNT);
    const LONG unread = FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD);
    ASSERT_GE(count, 0);
    ASSERT_GE(unread, 0);
    LPMAPITABLE view = nullptr;
    struct Step {
        const char* name;
        std::function<std::string(ULONG)> request;
        LONG count;
        LONG unread;
    };
    ULONG uid = 0;
    const Step steps[] = {
        {"delivered",
         [](ULONG) {
             return std::string(
                 R"({"op": "deliver", "user": "alice", "filters": false, "mime": "Subject: counted\r\n\r\nx\r\n"})");
         },
         count + 1, unread + 1},
        {"read",
         [](ULONG u) {
             return R"({"op": "flag", "user": "alice", "folder": "INBOX", "add": ["\\Seen"], "uid": )" +
                    std::to_string(u) + "}";
         },
         count + 1, unread},
        {"expunged",
         [](ULONG u) {
             return R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" + std::to_string(u) +
                    "}";
         },
         count, unread},
    };
    for (const bool table : {false, true}) {
        if (table) {
            ASSERT_EQ(inbox->GetContentsTable(0, &view), S_OK);
            SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
            ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
            ASSERT_FALSE(RowsOf(store, view).empty() && count > 0);
        }
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.name) + (table ? ", the contents table open" : ""));
            const std::uint64_t processed = store->ProcessedNotifications();
            const std::string answer = peer_->Control(step.request(uid));
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
            uid = uid == 0 ? UidOf(answer) : uid;
            ASSERT_TRUE(BlockProcessed(store, processed));
            EXPECT_EQ(FolderLong(store->BackEnd(), inbox, PR_CONTENT_COUNT), step.count);
            EXPECT_EQ(FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD), step.unread);
        }
        uid = 0;
    }
    view->Release();
    inbox->Release();
    subtree->Release();
    LogOffAndRelease(opened);
}

// An open folder with a hierarchy table has the folders it lists watched too; two open instances
// of one folder give one pair.
TEST_F(RemoteStoreTest, TheWatchedSetHoldsOpenFoldersAndTheirHierarchyRows) {
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t user = context_.Identifier(ProfileId::kUser);
    const std::uint32_t root = context_.SessionFolderId(1);
    const std::uint32_t listedFolder = context_.SessionFolderId(5);
    StoreEntryId rootId = store->MakeFolderEntryId(user, root);
    std::vector<LPUNKNOWN> folders;
    for (int k = 0; k < 2; ++k) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&rootId), nullptr,
                                   MAPI_BEST_ACCESS, &type, &object),
                  S_OK);
        folders.push_back(object);
    }
    WatchedFolderSet watched;
    ASSERT_EQ(store->GetWatchedFolders(&watched), S_OK);
    EXPECT_EQ(watched, (WatchedFolderSet{{user, root}}));

    LPMAPITABLE table = nullptr;
    ASSERT_EQ(static_cast<IMAPIFolder*>(folders[0])->GetHierarchyTable(0, &table), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    const ULONG listed = rows->cRows;
    FreeProws(rows);
    ASSERT_GT(listed, 0u);
    watched.clear();
    ASSERT_EQ(store->GetWatchedFolders(&watched), S_OK);
    EXPECT_TRUE(watched.count({user, root}) == 1 && watched.count({user, listedFolder}) == 1);
    EXPECT_EQ(watched.size(), 1 + static_cast<std::size_t>(listed));
    table->Release();
    for (LPUNKNOWN folder : folders) {
        folder->Release();
    }
    LogOffAndRelease(opened);
}

// The Inbox a client opens is watched without being asked (its opening tells the watcher), and
// what another client does there reaches its open contents view and counts: a delivery adds the
// row and raises new mail with the row's class and flags, a read mark made elsewhere marks the
// row read and lowers the unread count, an expunge removes the row.
TEST_F(RemoteStoreTest, TheOpenInboxFollowsDeliveriesReadMarksAndExpungesMadeElsewhere) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    StoreSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevNewMail | fnevObjectCreated | fnevObjectModified, &sink, &connection),
              S_OK);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(0, &view), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    const std::size_t before = FlagsByUid(store, view).size();
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    const LONG unread = FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD);
    ASSERT_GE(unread, 0);

    // Delivered read: the new mail carries the row's read flag, which the default would not.
    const ULONG seen = UidOf(peer_->Control(
        R"({"op": "deliver", "user": "alice", "mime": "Subject: seen\r\n\r\nx\r\n", "flags": ["\\Seen"]})"));
    const ULONG fresh =
        UidOf(peer_->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: fresh\r\n\r\nx\r\n"})"));
    ASSERT_NE(seen, 0u);
    ASSERT_NE(fresh, 0u);
    ASSERT_TRUE(WaitUntil([&] { return sink.Count(fnevNewMail, 0) == 2; }));
    std::map<ULONG, LONG> rows = FlagsByUid(store, view);
    EXPECT_EQ(rows.size(), before + 2);
    ASSERT_EQ(rows.count(seen), 1u);
    ASSERT_EQ(rows.count(fresh), 1u);
    EXPECT_NE(rows[seen] & MSGFLAG_READ, 0);
    EXPECT_EQ(rows[fresh] & MSGFLAG_READ, 0);
    std::vector<StoreSink::Heard> mail;
    for (const StoreSink::Heard& h : sink.All()) {
        if (h.event == fnevNewMail) {
            mail.push_back(h);
        }
    }
    ASSERT_EQ(mail.size(), 2u);
    EXPECT_EQ(mail[0].messageFlags, static_cast<ULONG>(rows[seen]) | 0x10800u);
    EXPECT_EQ(mail[1].messageFlags, static_cast<ULONG>(rows[fresh]) | 0x10800u);
    EXPECT_EQ(mail[0].messageClass, "IPM.Note");
    EXPECT_TRUE(WaitUntil([&] { return FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD) == unread + 1; }));

    // Marked read by another client: the row and the count follow, once.
    ASSERT_NE(peer_->Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" + std::to_string(fresh) +
                             R"(, "add": ["\\Seen"]})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return (FlagsByUid(store, view)[fresh] & MSGFLAG_READ) != 0; }));
    EXPECT_TRUE(WaitUntil([&] { return FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD) == unread; }));
    // And unread again.
    ASSERT_NE(peer_->Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" + std::to_string(seen) +
                             R"(, "remove": ["\\Seen"]})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return (FlagsByUid(store, view)[seen] & MSGFLAG_READ) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD) == unread + 1; }));

    // Expunged elsewhere: the row goes.
    ASSERT_NE(peer_->Control(R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" +
                             std::to_string(seen) + "}")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return FlagsByUid(store, view).count(seen) == 0; }));
    EXPECT_EQ(FlagsByUid(store, view).size(), before + 1);
    // The row showed it unread: the count goes down with it.
    EXPECT_TRUE(WaitUntil([&] { return FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD) == unread; }));

    view->Release();
    inbox->Release();
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    LogOffAndRelease(opened);
}

// The message opened last is kept for its next opening. Another client's edit, read mark or
// deletion of it drops that copy (the store's notice of it does): the next opening reads the
// server's message, or finds none. A change made while the folder is closed, unwatched, reaches it
// too.
TEST_F(RemoteStoreTest, AChangeMadeElsewhereDropsTheKeptCopyOfTheMessageOpenedLast) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    struct Case {
        const char* name;
        const char* op;       // the control port's request
        const char* change;   // its fields after the UID
        const char* subject;  // what the next opening reads; null: the opening fails
        bool read;
        bool closed;  // the folder closed (and unwatched) before the change
    };
    const Case cases[] = {
        {"edited", "edit", R"(, "set": {"0x0037001F": "kept edited"}})", "kept edited", false, false},
        {"read", "flag", R"(, "add": ["\\Seen"]})", "kept read", true, false},
        {"deleted", "delete", "}", nullptr, false, false},
        {"edited closed", "edit", R"(, "set": {"0x0037001F": "kept edited closed"}})", "kept edited closed",
         false, true},
    };
    for (const Case& step : cases) {
        SCOPED_TRACE(step.name);
        const StoreEntryId entry = DeliverToInbox(std::string("kept ") + step.name);
        const ULONG uid = entry.objectNumber;
        ASSERT_NE(uid, 0u);
        // An opening of the message (released at once), or null.
        const auto opening = [&] {
            IMessage* message = OpenMessage(store, entry);
            if (message != nullptr) {
                message->Release();
            }
            return message;
        };
        // What an opening reads: the subject and the read flag; false when it fails.
        const auto reopen = [&](std::string* subject, bool* read) {
            IMessage* message = OpenMessage(store, entry);
            if (message == nullptr) {
                return false;
            }
            LPSPropValue values = nullptr;
            ULONG count = 0;
            SizedSPropTagArray<2> tags{2, {PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
            EXPECT_EQ(message->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
            if (values != nullptr && count == 2) {
                *subject = values[0].ulPropTag == PR_SUBJECT_A ? values[0].Value.lpszA : "";
                *read = values[1].ulPropTag == PR_MESSAGE_FLAGS && (values[1].Value.l & MSGFLAG_READ) != 0;
            }
            MAPIFreeBuffer(values);
            message->Release();
            return true;
        };
        // Kept: the second opening hands the first one's message out again.
        const IMessage* first = opening();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(opening(), first);
        std::string subject;
        bool read = true;
        ASSERT_TRUE(reopen(&subject, &read));
        ASSERT_EQ(subject, std::string("kept ") + step.name);
        ASSERT_FALSE(read);
        if (step.closed) {
            const std::size_t unwatches = CommandLogCount("\"idle_line\": \"- ");
            inbox->Release();
            inbox = nullptr;
            ASSERT_TRUE(WaitUntil([&] { return CommandLogCount("\"idle_line\": \"- ") > unwatches; }));
        }
        const std::string answer = peer_->Control(std::string(R"({"op": ")") + step.op +
                                                  R"(", "user": "alice", "folder": "INBOX", "uid": )" +
                                                  std::to_string(uid) + step.change);
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        if (step.subject == nullptr) {
            EXPECT_TRUE(WaitUntil([&] { return !reopen(&subject, &read); }));
        } else {
            EXPECT_TRUE(WaitUntil([&] {
                return reopen(&subject, &read) && subject == step.subject && read == step.read;
            })) << subject;
        }
    }
    if (inbox != nullptr) {
        inbox->Release();
    }
    LogOffAndRelease(opened);
}

// A message opened (and kept) before the client marks it read or unread through its folder opens
// again with the read state just set, whichever path the mark takes; deleted through its folder,
// it no longer opens.
TEST_F(RemoteStoreTest, TheKeptCopyOfAMessageFollowsItsFoldersReadMarksAndDeletion) {
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    StoreEntryId entry = DeliverToInbox("marked");
    ASSERT_NE(entry.objectNumber, 0u);
    // The read flag an opening of the message reads; -1 when it fails.
    const auto openedRead = [&] {
        IMessage* message = OpenMessage(store, entry);
        if (message == nullptr) {
            return -1;
        }
        LPSPropValue value = nullptr;
        EXPECT_EQ(HrGetOneProp(message, PR_MESSAGE_FLAGS, &value), S_OK);
        const int read = value != nullptr && (value->Value.l & MSGFLAG_READ) != 0 ? 1 : 0;
        MAPIFreeBuffer(value);
        message->Release();
        return read;
    };
    struct Step {
        const char* name;
        ULONG flags;
        int read;
    };
    const Step steps[] = {
        {"marked read", 0, 1},
        {"marked unread", kClearReadFlag, 0},
        {"marked read without a receipt", kSuppressReceipt, 1},
        {"unread again", kClearReadFlag, 0},
    };
    ASSERT_EQ(openedRead(), 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&entry)};
        ENTRYLIST list{1, &id};
        ASSERT_EQ(inbox->SetReadFlags(&list, 0, nullptr, step.flags), S_OK);
        EXPECT_EQ(openedRead(), step.read);
    }
    // Kept again, then deleted through its folder: it opens no more, without waiting for the
    // server's push of the deletion (the copy kept from before would still show it).
    ASSERT_EQ(openedRead(), 0);
    SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&entry)};
    ENTRYLIST list{1, &id};
    ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(openedRead(), -1);
    inbox->Release();
    LogOffAndRelease(opened);
}

// A subfolder made or removed by another client shows in (and leaves) the open folder list, with
// the store's created and deleted notifications; the last close of the folder unwatches it.
TEST_F(RemoteStoreTest, ASubfolderMadeOrRemovedElsewhereShowsInTheOpenFolderList) {
    const std::size_t watches = WatchLines();
    const std::size_t unwatches = CommandLogCount("\"idle_line\": \"- ");
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    StoreSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated | fnevObjectDeleted, &sink, &connection), S_OK);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    IMAPIFolder* twin = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(twin, nullptr);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(inbox->GetHierarchyTable(0, &view), S_OK);
    SizedSPropTagArray<1> columns{1, {PR_DISPLAY_NAME_W}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    const std::vector<std::u16string> before = Names(store, view);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));

    ASSERT_NE(peer_->Control(R"({"op": "create_folder", "user": "alice", "path": "INBOX/Elsewhere"})")
                  .find("\"ok\": true"),
              std::string::npos);
    const auto listed = [&] {
        const std::vector<std::u16string> names = Names(store, view);
        return std::count(names.begin(), names.end(), u"Elsewhere");
    };
    EXPECT_TRUE(WaitUntil([&] { return listed() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return sink.Count(fnevObjectCreated, MAPI_FOLDER) == 1; }));

    ASSERT_NE(peer_->Control(R"({"op": "delete_folder", "user": "alice", "path": "INBOX/Elsewhere"})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return listed() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return sink.Count(fnevObjectDeleted, MAPI_FOLDER) == 1; }));
    EXPECT_EQ(Names(store, view), before);

    view->Release();
    inbox->Release();
    twin->Release();
    EXPECT_TRUE(WaitUntil([&] { return CommandLogCount("\"idle_line\": \"- ") > unwatches; }));
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    LogOffAndRelease(opened);
}

// Nothing lost: three views of the open Inbox (the table's order, newest first, by subject) while
// the control port delivers in bursts of 1, 10 and 1,000 and then marks every third new message
// read and expunges every fifth. Once the pushes are processed each view holds every message of the
// folder's census once (no row twice, none missing) with the census's read state, and the
// folder's counts equal the census's.
TEST_F(RemoteStoreTest, ViewsOfTheOpenInboxLoseNoMessageAcrossBurstsOfPushes) {
    const std::size_t watches = WatchLines();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    IMAPIFolder* inbox = OpenFolder(store, context_.SessionFolderId(12));
    ASSERT_NE(inbox, nullptr);
    SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
    const SSortOrder orders[] = {{0, 0},
                                 {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND},
                                 {PR_SUBJECT_W, TABLE_SORT_ASCEND}};
    std::vector<LPMAPITABLE> views;
    for (const SSortOrder& order : orders) {
        LPMAPITABLE view = nullptr;
        ASSERT_EQ(inbox->GetContentsTable(0, &view), S_OK);
        views.push_back(view);
        ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
        if (order.ulPropTag != 0) {
            SSortOrderSet sort{1, 0, 0, {order}};
            ASSERT_EQ(view->SortTable(&sort, 0), S_OK);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));

    // The census of alice's Inbox: UID to read or not.
    const auto census = [&] {
        std::map<ULONG, bool> read;
        const std::vector<std::string> lines = testing::RunPythonPeer(
            SORVAN_PYTHON3, SORVAN_SAVE_PEER, "census " + peer_->Directory() + " alice INBOX\n");
        for (const std::string& line : lines) {
            std::istringstream words(line);
            std::string kind;
            ULONG uid = 0;
            std::string id;
            std::string flags;
            words >> kind >> uid >> id;
            std::getline(words, flags);
            if (kind == "message") {
                read[uid] = flags.find("\\Seen") != std::string::npos;
            }
        }
        return read;
    };
    // Each view's rows as the census has them: every UID once, the read state the census's.
    const auto viewsMatch = [&](const std::map<ULONG, bool>& expected, std::string* why) {
        for (std::size_t v = 0; v < views.size(); ++v) {
            const std::vector<std::pair<ULONG, LONG>> rows = RowsOf(store, views[v]);
            std::map<ULONG, bool> seen;
            for (const auto& [uid, flags] : rows) {
                if (!seen.emplace(uid, (flags & MSGFLAG_READ) != 0).second) {
                    *why = "view " + std::to_string(v) + " has UID " + std::to_string(uid) + " twice";
                    return false;
                }
            }
            if (seen != expected) {
                *why = "view " + std::to_string(v) + " has " + std::to_string(seen.size()) + " rows, the census " +
                       std::to_string(expected.size());
                return false;
            }
        }
        return true;
    };
    const auto settle = [&](const char* stage) {
        SCOPED_TRACE(stage);
        const std::map<ULONG, bool> expected = census();
        std::size_t unread = 0;
        for (const auto& [uid, read] : expected) {
            unread += read ? 0 : 1;
        }
        std::string why;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool matched = false;
        while (!(matched = viewsMatch(expected, &why)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(matched) << why;
        EXPECT_TRUE(WaitUntil([&] {
            return FolderLong(store->BackEnd(), inbox, PR_CONTENT_COUNT) == static_cast<LONG>(expected.size()) &&
                   FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD) == static_cast<LONG>(unread);
        })) << FolderLong(store->BackEnd(), inbox, PR_CONTENT_COUNT) << " messages, " << FolderLong(store->BackEnd(), inbox, PR_CONTENT_UNREAD)
            << " unread; the census " << expected.size() << ", " << unread;
    };

    std::vector<ULONG> delivered;
    int serial = 0;
    for (const int burst : {1, 10, 1000}) {
        for (int k = 0; k < burst; ++k) {
            // Subjects out of delivery order, so the subject view's order is not the table's.
            const std::string subject = "burst " + std::to_string(burst) + " #" + std::to_string((k * 7919) % 1009);
            const ULONG uid = UidOf(peer_->Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: )" +
                                                   subject + " " + std::to_string(++serial) + R"(\r\n\r\nx\r\n"})"));
            ASSERT_NE(uid, 0u);
            delivered.push_back(uid);
        }
        settle(("after a burst of " + std::to_string(burst)).c_str());
    }
    for (std::size_t k = 0; k < delivered.size(); k += 3) {
        ASSERT_NE(peer_->Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" +
                                 std::to_string(delivered[k]) + R"(, "add": ["\\Seen"]})")
                      .find("\"ok\": true"),
                  std::string::npos);
    }
    settle("after the read marks");
    for (std::size_t k = 0; k < delivered.size(); k += 5) {
        ASSERT_NE(peer_->Control(R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" +
                                 std::to_string(delivered[k]) + "}")
                      .find("\"ok\": true"),
                  std::string::npos);
    }
    settle("after the expunges");

    for (LPMAPITABLE view : views) {
        view->Release();
    }
    inbox->Release();
    LogOffAndRelease(opened);
}

// A class without a receive folder of its own goes where its longest superclass with one goes (a
// prefix of it that ends before a dot, without regard to case), and the explicit class names that
// superclass; a class no row names, not even by a superclass, goes to the Inbox.
TEST_F(RemoteStoreTest, AClassWithoutItsOwnReceiveFolderTakesItsLongestSuperclasses) {
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    auto* store = static_cast<CMsgStore*>(opened);
    const std::uint32_t user = context_.Identifier(ProfileId::kUser);
    const std::uint32_t inbox = context_.SessionFolderId(12);
    const std::uint32_t subtree = context_.SessionFolderId(5);
    const std::uint32_t root = context_.SessionFolderId(1);
    const auto set = [&](const char* messageClass, std::uint32_t folder) {
        StoreEntryId id = store->MakeFolderEntryId(user, folder);
        return store->SetReceiveFolder(const_cast<LPTSTR>(messageClass), 0, kStoreEntryIdSize,
                                       reinterpret_cast<LPENTRYID>(&id));
    };
    ASSERT_EQ(set("IPM.Sorted", subtree), S_OK);
    ASSERT_EQ(set("IPM.Sorted.Deeper", root), S_OK);
    const struct {
        const char* messageClass;
        std::uint32_t folder;
        std::string explicitClass;
    } cases[] = {
        {"IPM.Sorted", subtree, "IPM.SORTED"},
        {"ipm.sorted.other", subtree, "IPM.SORTED"},
        {"IPM.Sorted.Deeper.Still", root, "IPM.SORTED.DEEPER"},
        {"IPM.SortedOut", inbox, ""},
        {"IPM.Note.Signed", inbox, "IPM.NOTE"},
        {"IPC.Anything", root, "IPC"},
        {"Unknown", inbox, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageClass);
        ULONG size = 0;
        LPENTRYID entry = nullptr;
        LPTSTR text = nullptr;
        ASSERT_EQ(store->GetReceiveFolder(const_cast<LPTSTR>(c.messageClass), 0, &size, &entry, &text), S_OK);
        ASSERT_EQ(size, kStoreEntryIdSize);
        EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(entry)->objectNumber, c.folder);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), c.explicitClass);
        MAPIFreeBuffer(entry);
        MAPIFreeBuffer(text);
    }
    LogOffAndRelease(opened);
}

// The connection checker's drop of a server store stops its watcher through the registered
// service: the store has none afterwards.
TEST_F(RemoteStoreTest, TheRegisteredStopEndsTheStoresWatcher) {
    RegisterStoreServices();
    IMsgStore* opened = nullptr;
    ASSERT_EQ(Open(u"alicepw", false, &opened), S_OK);
    const ProfileServices services = GetProfileServices();
    ASSERT_TRUE(static_cast<bool>(services.stopNotificationsThread));
    services.stopNotificationsThread(opened);
    EXPECT_FALSE(static_cast<CMsgStore*>(opened)->StopNotificationsThread());
    LogOffAndRelease(opened);
    SetProfileServices({});
}

TEST(StoreServicesTest, RegistrationSetsTheStoreOpeningAndKeepsTheRest) {
    ProfileServices services;
    services.createdFoldersCount = [](ProfileContext&) -> ULONG { return 7; };
    SetProfileServices(services);
    RegisterStoreServices();
    const ProfileServices registered = GetProfileServices();
    EXPECT_TRUE(static_cast<bool>(registered.openRemoteStore));
    ASSERT_TRUE(static_cast<bool>(registered.createdFoldersCount));
    ProfileContext context;
    EXPECT_EQ(registered.createdFoldersCount(context), 7u);
    SetProfileServices({});
}

}  // namespace
}  // namespace sorvan
