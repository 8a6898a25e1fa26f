// Views of the real store's open Inbox, and its open folder list, while the mailbox test server's
// control port changes the folder as another client would: each view's notifications, replayed
// onto the rows it showed, give what its QueryRows returns, and those rows are the census of the
// folder (each message once, with the census's read state, through the view's restriction). Also
// across a watcher connection the server drops: what changed while it was away reaches the views
// and the folder list after the reload, and nothing is raised twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/msgstore/folder_watcher.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/msgstore/testing/store_observers.h"
#include "mapi/msgstore/testing/table_rows.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using mapi::test::Canon;
using mapi::test::RecordingSink;
using mapi::test::ReplayModel;
using mapi::test::TableEvent;
using testing::StoreSink;

constexpr DWORD kDrainMs = 20000;
// A burst of 1,000 deliveries under six views takes minutes on a loaded machine (sanitizers on).
constexpr auto kSettle = std::chrono::seconds(400);

// Bounded waits for what a push starts, on a machine shared with other tests.
bool WaitUntil(const std::function<bool()>& done) {
    return testing::Eventually(done, std::chrono::seconds(60));
}

// A message of the folder as the census has it: read or not, and whether its subject holds the
// word the subject restriction looks for (the test's messages say so in their Message-ID).
struct CensusMessage {
    bool read = false;
    bool odd = false;
};
using Census = std::map<ULONG, CensusMessage>;

// What a view shows of the folder.
enum class Filter { kAll, kUnread, kOddSubject };

// A view of a folder with the client's copy of its rows: the rows it read, then the notifications
// its sink heard since. On a TABLE_RELOAD the client reads the view again (and sorts and
// restricts it again where the reload took its own order away).
struct TrackedView {
    std::string description;
    LPMAPITABLE view = nullptr;
    SSortOrder order{0, 0};
    Filter filter = Filter::kAll;
    RecordingSink sink;
    ULONG_PTR connection = 0;
    std::vector<std::pair<std::string, std::string>> base;
    std::size_t replayFrom = 0;
};

// One row of a contents view over (PR_INSTANCE_KEY, PR_MESSAGE_FLAGS): the UID, the message flags,
// and the canonical texts of the index and of the whole row.
struct ContentsRow {
    ULONG uid = 0;
    LONG flags = 0;
    std::string index;
    std::string text;
};

// The largest burst of a case: a burst of 1,000 costs each of the six views a server query per new
// row, minutes of a test run, so it runs once: over TLS across the watcher's drop, the case that
// takes every path; the other cases go up to 100 (the remote-store test follows 1,000 deliveries
// connected, with three views).
struct Transport {
    const char* name;
    bool tls;
    int largestBurstAfterDrop;
};

constexpr int kLargestConnectedBurst = 100;

class OpenInboxViewsTest : public testing::RemoteStoreSuite<OpenInboxViewsTest> {
protected:
    // A short pause before the watcher opens its connection again, and keep-alives well within
    // the server's idle time-out (300 s), which a long test would otherwise reach.
    OpenInboxViewsTest() { SetWatcherTimes({60000, 200, 100}); }
    ~OpenInboxViewsTest() override {
        SetWatcherTimes({});
        ClearFaults();
    }

    void TearDown() override {
        for (auto& tracked : views_) {
            if (tracked->view != nullptr) {
                (void)tracked->view->Unadvise(tracked->connection);
                tracked->view->Release();
            }
        }
        views_.clear();
        if (folderList_ != nullptr) {
            (void)folderList_->view->Unadvise(folderList_->connection);
            folderList_->view->Release();
            folderList_.reset();
        }
        if (inbox_ != nullptr) {
            inbox_->Release();
        }
        // The suite logs the store off.
        if (store_ != nullptr) {
            store_->SetNotificationListener(nullptr);
            if (mailConnection_ != 0) {
                (void)store_->Unadvise(mailConnection_);
            }
            if (extendedConnection_ != 0) {
                (void)store_->Unadvise(extendedConnection_);
            }
        }
        (void)host_.Notifications().Drain(kDrainMs);
    }

    // Opens alice's store over TLS or plain, advises it for new mail and for its extended events,
    // listens to its watcher and opens the Inbox.
    void OpenWatchedInbox(bool tls) {
        const std::size_t watches = WatchLines();
        OpenStore(tls);
        ASSERT_NE(store_, nullptr);
        store_->SetNotificationListener(&listener_);
        ASSERT_EQ(store_->Advise(0, nullptr, fnevNewMail, &mail_, &mailConnection_), S_OK);
        ASSERT_EQ(store_->Advise(0, nullptr, fnevExtended, &extended_, &extendedConnection_), S_OK);
        StoreEntryId id = store_->MakeFolderEntryId(User(), InboxNumber());
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr,
                                    MAPI_BEST_ACCESS, &type, &object),
                  S_OK);
        ASSERT_EQ(type, MAPI_FOLDER);
        inbox_ = static_cast<IMAPIFolder*>(object);
        // The Inbox's opening has the watcher watch it.
        ASSERT_TRUE(WaitUntil([&] { return WatchLines() > watches; }));
    }

    std::uint32_t User() { return context_.Identifier(ProfileId::kUser); }
    std::uint32_t InboxNumber() { return context_.SessionFolderId(12); }
    std::string InboxWatchLine() {
        return "\"idle_line\": \"+ " + std::to_string(User()) + " " + std::to_string(InboxNumber()) + "\"";
    }
    static std::size_t WatchLines() { return CommandLogCount("\"idle_line\": \"+ "); }

    // A contents view of the Inbox with its own order and filter, read and advised.
    void AddView(const SSortOrder& order, Filter filter) {
        auto tracked = std::make_unique<TrackedView>();
        tracked->order = order;
        tracked->filter = filter;
        tracked->description = "sort " + std::to_string(order.ulPropTag) + "/" +
                               std::to_string(order.ulOrder) +
                               (filter == Filter::kUnread       ? " unread"
                                : filter == Filter::kOddSubject ? " odd subjects"
                                                                : "");
        ASSERT_EQ(inbox_->GetContentsTable(0, &tracked->view), S_OK);
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
        ASSERT_EQ(tracked->view->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(OrderAndRestrict(*tracked), S_OK);
        ASSERT_EQ(tracked->view->Advise(fnevTableModified, &tracked->sink, &tracked->connection), S_OK);
        views_.push_back(std::move(tracked));
    }

    // The Inbox's folder list, read and advised.
    void AddFolderList() {
        folderList_ = std::make_unique<TrackedView>();
        folderList_->description = "folder list";
        ASSERT_EQ(inbox_->GetHierarchyTable(0, &folderList_->view), S_OK);
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_DISPLAY_NAME_W}};
        ASSERT_EQ(folderList_->view->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(folderList_->view->Advise(fnevTableModified, &folderList_->sink, &folderList_->connection),
                  S_OK);
    }

    HRESULT OrderAndRestrict(TrackedView& tracked) {
        CBackEnd::ScopedLock lock(store_->BackEnd());
        if (tracked.order.ulPropTag != 0) {
            SSortOrderSet sort{1, 0, 0, {tracked.order}};
            const HRESULT sorted = tracked.view->SortTable(&sort, 0);
            if (FAILED(sorted)) {
                return sorted;
            }
        }
        SRestriction restriction{};
        SPropValue value{};
        switch (tracked.filter) {
            case Filter::kAll:
                return S_OK;
            case Filter::kUnread:
                restriction.rt = RES_BITMASK;
                restriction.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
                break;
            case Filter::kOddSubject:
                value.ulPropTag = PR_SUBJECT_W;
                value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"odd"));
                restriction.rt = RES_CONTENT;
                restriction.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT_W, &value};
                break;
        }
        return tracked.view->Restrict(&restriction, 0);
    }

    // Every row of the view in its order, read under the back end's lock.
    std::vector<ContentsRow> Rows(LPMAPITABLE view) {
        std::vector<ContentsRow> found;
        (void)testing::ForEachRow(store_->BackEnd(), view, [&found](const SRow& row) {
            if (row.cValues < 2) {
                return;
            }
            ContentsRow one;
            one.index = Canon(row.lpProps[0]);
            one.text = Canon(row);
            if (row.lpProps[0].ulPropTag == PR_INSTANCE_KEY && row.lpProps[0].Value.bin.cb == 8) {
                std::memcpy(&one.uid, row.lpProps[0].Value.bin.lpb, 4);
            }
            if (row.lpProps[1].ulPropTag == PR_MESSAGE_FLAGS) {
                one.flags = row.lpProps[1].Value.l;
            }
            found.push_back(one);
        });
        return found;
    }

    // The view's rows as the client's new copy; notifications heard from now on are replayed
    // onto it. Called while the folder is quiet, after the notifications in flight are delivered.
    void ReadBase(TrackedView& tracked) {
        ASSERT_TRUE(host_.Notifications().Drain(kDrainMs));
        tracked.base.clear();
        for (const ContentsRow& row : Rows(tracked.view)) {
            tracked.base.emplace_back(row.index, row.text);
        }
        tracked.replayFrom = tracked.sink.Events().size();
    }

    void ReadAllBases() {
        for (auto& tracked : views_) {
            ReadBase(*tracked);
        }
        if (folderList_ != nullptr) {
            ReadBase(*folderList_);
        }
    }

    static std::size_t Reloads(TrackedView& tracked) {
        std::size_t reloads = 0;
        const std::vector<TableEvent> events = tracked.sink.Events();
        for (std::size_t k = tracked.replayFrom; k < events.size(); ++k) {
            reloads += events[k].event == TABLE_RELOAD ? 1 : 0;
        }
        return reloads;
    }

    // The client's copy of the view: its base with the notifications since replayed; false (and
    // why) when one does not fit.
    static bool Replayed(TrackedView& tracked, std::vector<std::string>* rows, std::string* why) {
        ReplayModel replay(tracked.base);
        const std::vector<TableEvent> events = tracked.sink.Events();
        for (std::size_t k = tracked.replayFrom; k < events.size(); ++k) {
            if (events[k].event == TABLE_RELOAD) {
                *why = tracked.description + ": a reload not read again";
                return false;
            }
            if (!replay.Apply(events[k])) {
                *why = tracked.description + ": event " + std::to_string(events[k].event) + " " +
                       events[k].index + " after " + events[k].prior + " does not fit";
                return false;
            }
        }
        *rows = replay.Rows();
        return true;
    }

    // The Inbox's census (UID to its state).
    Census InboxCensus() {
        Census found;
        for (const testing::CensusRow& row :
             testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice", "INBOX")) {
            CensusMessage message;
            message.read = row.flags.find("\\Seen") != std::string::npos;
            message.odd = row.messageId.find(".odd@") != std::string::npos;
            found[row.uid] = message;
        }
        return found;
    }

    // The names of the Inbox's subfolders in the census.
    std::multiset<std::string> SubfolderCensus() {
        std::multiset<std::string> names;
        for (const std::string& path :
             testing::FolderPaths(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice")) {
            if (path.rfind("INBOX/", 0) == 0 && path.find('/', 6) == std::string::npos) {
                names.insert(path.substr(6));
            }
        }
        return names;
    }

    // The view's rows against its replayed copy and the census through its filter.
    bool ViewMatches(TrackedView& tracked, const Census& census, std::string* why) {
        std::map<ULONG, bool> expected;
        for (const auto& [uid, message] : census) {
            if (tracked.filter == Filter::kAll || (tracked.filter == Filter::kUnread && !message.read) ||
                (tracked.filter == Filter::kOddSubject && message.odd)) {
                expected[uid] = message.read;
            }
        }
        const std::vector<ContentsRow> rows = Rows(tracked.view);
        std::map<ULONG, bool> shown;
        std::vector<std::string> texts;
        for (const ContentsRow& row : rows) {
            texts.push_back(row.text);
            if (!shown.emplace(row.uid, (row.flags & MSGFLAG_READ) != 0).second) {
                *why = tracked.description + ": UID " + std::to_string(row.uid) + " twice";
                return false;
            }
        }
        if (shown != expected) {
            *why = tracked.description + ": " + std::to_string(shown.size()) + " rows, the census " +
                   std::to_string(expected.size()) + "; events since its rows were read:";
            const std::vector<TableEvent> events = tracked.sink.Events();
            for (std::size_t k = tracked.replayFrom; k < events.size(); ++k) {
                *why += " " + std::to_string(events[k].event);
            }
            return false;
        }
        std::vector<std::string> replayed;
        if (!Replayed(tracked, &replayed, why)) {
            return false;
        }
        if (replayed != texts) {
            *why = tracked.description + ": the replayed rows (" + std::to_string(replayed.size()) +
                   ") differ from QueryRows (" + std::to_string(texts.size()) + ")";
            return false;
        }
        return true;
    }

    bool FolderListMatches(const std::multiset<std::string>& census, std::string* why) {
        std::multiset<std::string> shown;
        std::vector<std::string> texts;
        (void)testing::ForEachRow(store_->BackEnd(), folderList_->view, [&](const SRow& row) {
            texts.push_back(Canon(row));
            const SPropValue& name = row.lpProps[1];
            if (row.cValues >= 2 && name.ulPropTag == PR_DISPLAY_NAME_W && name.Value.lpszW != nullptr) {
                const std::u16string text(reinterpret_cast<const char16_t*>(name.Value.lpszW));
                shown.insert(std::string(text.begin(), text.end()));
            }
        });
        if (shown != census) {
            *why = "folder list: " + std::to_string(shown.size()) + " folders, the census " +
                   std::to_string(census.size());
            return false;
        }
        std::vector<std::string> replayed;
        if (!Replayed(*folderList_, &replayed, why)) {
            return false;
        }
        if (replayed != texts) {
            *why = "folder list: the replayed rows differ from QueryRows";
            return false;
        }
        return true;
    }

    LONG FolderLong(ULONG tag) { return testing::FolderLong(store_->BackEnd(), inbox_, tag); }

    // Waits until every view and the folder list equal the census and their replayed copies, and
    // the Inbox's counts equal the census's.
    void Settle(const std::string& stage) {
        SCOPED_TRACE(stage);
        const Census census = InboxCensus();
        const std::multiset<std::string> folders =
            folderList_ != nullptr ? SubfolderCensus() : std::multiset<std::string>{};
        std::size_t unread = 0;
        for (const auto& [uid, message] : census) {
            unread += message.read ? 0 : 1;
        }
        std::string why;
        const auto deadline = std::chrono::steady_clock::now() + kSettle;
        const auto all = [&] {
            (void)host_.Notifications().Drain(kDrainMs);
            for (auto& tracked : views_) {
                if (!ViewMatches(*tracked, census, &why)) {
                    return false;
                }
            }
            return folderList_ == nullptr || FolderListMatches(folders, &why);
        };
        bool matched = false;
        while (!(matched = all()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(matched) << why;
        EXPECT_TRUE(WaitUntil([&] {
            return FolderLong(PR_CONTENT_COUNT) == static_cast<LONG>(census.size()) &&
                   FolderLong(PR_CONTENT_UNREAD) == static_cast<LONG>(unread);
        })) << FolderLong(PR_CONTENT_COUNT)
            << " messages, " << FolderLong(PR_CONTENT_UNREAD) << " unread; the census " << census.size()
            << ", " << unread;
    }

    // A delivery to alice's Inbox as another client makes it; its UID (0 on failure). Every
    // third subject holds "odd"; subjects come out of delivery order.
    ULONG Deliver(bool read = false) {
        const int serial = ++serial_;
        const bool odd = serial % 3 == 0;
        const std::string subject = std::string(odd ? "odd " : "plain ") +
                                    std::to_string((serial * 7919) % 1009) + " " + std::to_string(serial);
        const std::string answer = peer_->Control(
            R"({"op": "deliver", "user": "alice", "mime": "Message-ID: <)" + std::to_string(serial) +
            (odd ? ".odd" : ".even") + R"(@views.test>\r\nSubject: )" + subject + R"(\r\n\r\nx\r\n")" +
            (read ? R"(, "flags": ["\\Seen"]})" : "}"));
        const std::size_t at = answer.find("\"uid\": ");
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + 7)));
    }

    bool Flag(ULONG uid, bool read) {
        return peer_
                   ->Control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" +
                             std::to_string(uid) +
                             (read ? R"(, "add": ["\\Seen"]})" : R"(, "remove": ["\\Seen"]})"))
                   .find("\"ok\": true") != std::string::npos;
    }

    bool Expunge(ULONG uid) {
        return peer_
                   ->Control(R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" +
                             std::to_string(uid) + "}")
                   .find("\"ok\": true") != std::string::npos;
    }

    bool FolderOp(const char* op, const std::string& name) {
        return peer_
                   ->Control(std::string(R"({"op": ")") + op + R"(", "user": "alice", "path": "INBOX/)" +
                             name + R"("})")
                   .find("\"ok\": true") != std::string::npos;
    }

    // What the listener (or `sink`) heard of the watcher's connection (lost, restored), in order.
    std::vector<ULONG> Told() { return Told(listener_); }
    static std::vector<ULONG> Told(StoreSink& sink) {
        std::vector<ULONG> told = sink.Extended();
        std::erase_if(
            told, [](ULONG event) { return event != kEventWatcherLost && event != kEventWatcherRestored; });
        return told;
    }

    std::size_t SpoolerNotifies() { return support_->CallCount("SpoolerNotify"); }

    testing::ShortLonePause pause_;
    IMAPIFolder* inbox_ = nullptr;
    StoreSink mail_;
    StoreSink listener_;
    StoreSink extended_;  // a client's store-wide sink of fnevExtended
    ULONG_PTR mailConnection_ = 0;
    ULONG_PTR extendedConnection_ = 0;
    std::vector<std::unique_ptr<TrackedView>> views_;
    std::unique_ptr<TrackedView> folderList_;
    int serial_ = 0;
};

class NothingLostTest : public OpenInboxViewsTest, public ::testing::WithParamInterface<Transport> {
protected:
    // The store opened over the case's transport, the six views and the folder list read.
    void OpenWithViews() {
        OpenWatchedInbox(GetParam().tls);
        ASSERT_FALSE(HasFatalFailure());
        AddViews();
        AddFolderList();
        ASSERT_FALSE(HasFatalFailure());
        ReadAllBases();
    }

    void AddViews() {
        const SSortOrder table{0, 0};
        const SSortOrder newest{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND};
        const SSortOrder subject{PR_SUBJECT_W, TABLE_SORT_ASCEND};
        for (const SSortOrder& order : {table, newest, subject}) {
            AddView(order, Filter::kAll);
        }
        AddView(table, Filter::kUnread);
        AddView(newest, Filter::kOddSubject);
        AddView(subject, Filter::kUnread);
    }

    // Bursts of deliveries, then every third one of them marked read and every fifth expunged; a
    // subfolder made and one removed. Returns the deliveries.
    std::vector<ULONG> Changes(const std::vector<int>& bursts, const std::string& stage, bool settle) {
        std::vector<ULONG> delivered;
        for (const int burst : bursts) {
            for (int k = 0; k < burst; ++k) {
                const ULONG uid = Deliver();
                EXPECT_NE(uid, 0u);
                delivered.push_back(uid);
            }
            if (settle) {
                Settle(stage + ": a burst of " + std::to_string(burst));
            }
        }
        for (std::size_t k = 0; k < delivered.size(); k += 3) {
            EXPECT_TRUE(Flag(delivered[k], true));
        }
        if (settle) {
            Settle(stage + ": read marks");
        }
        for (std::size_t k = 0; k < delivered.size(); k += 5) {
            EXPECT_TRUE(Expunge(delivered[k]));
        }
        return delivered;
    }
};

// Connected all along: three sorts and three restricted views follow bursts of 1, 10 and 100
// deliveries, read marks, expunges and subfolders made and removed; each delivery raised one new
// mail and one spooler notification.
TEST_P(NothingLostTest, ViewsAndTheFolderListFollowEveryChangeWhileConnected) {
    OpenWithViews();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t spooler = SpoolerNotifies();

    const std::vector<ULONG> delivered = Changes({1, 10, kLargestConnectedBurst}, "connected", true);
    Settle("connected: expunges");
    ASSERT_TRUE(FolderOp("create_folder", "Made here"));
    ASSERT_TRUE(FolderOp("create_folder", "Removed here"));
    Settle("connected: two subfolders made");
    ASSERT_TRUE(FolderOp("delete_folder", "Removed here"));
    Settle("connected: one removed");

    EXPECT_TRUE(WaitUntil([&] { return mail_.Count(fnevNewMail, 0) >= delivered.size(); }));
    (void)host_.Notifications().Drain(kDrainMs);
    EXPECT_EQ(mail_.Count(fnevNewMail, 0), delivered.size());
    EXPECT_EQ(SpoolerNotifies() - spooler, delivered.size());
    // Connected all along: the listener heard nothing.
    EXPECT_EQ(Told(), std::vector<ULONG>{});
}

// The server drops the watcher's idle connection and refuses its logons for a while: the listener
// hears 6 (once for each failed try), the folder changes meanwhile (deliveries, read marks,
// expunges, subfolders made and removed), then the watcher logs on again, sends VYNIDLE and the
// whole set, the listener hears 7 and the store reloads the open Inbox's views and folder list
// (event 5). Each view, read again after its reload (and sorted and restricted again where the
// reload took its own order away), then follows the changes made once connected again.
TEST_P(NothingLostTest, WhatChangedWhileTheWatcherWasAwayReachesTheViewsAfterTheReload) {
    OpenWithViews();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t spooler = SpoolerNotifies();
    std::vector<ULONG> connected = Changes({1, 10}, "before the drop", true);
    ASSERT_TRUE(FolderOp("create_folder", "Removed away"));
    Settle("before the drop");

    // Away: the idle connection closed, and no logon until the rule goes.
    const std::size_t inboxWatches = CommandLogCount(InboxWatchLine());
    std::vector<std::size_t> reloads;
    for (auto& tracked : views_) {
        reloads.push_back(tracked->sink.Events().size());
    }
    reloads.push_back(folderList_->sink.Events().size());
    ASSERT_NE(peer_->Control(R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "count": -1})")
                  .find("\"ok\": true"),
              std::string::npos);
    ASSERT_NE(peer_->Control(R"({"op": "drop_idle", "user": "alice"})").find("\"dropped\": 1"),
              std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return !Told().empty(); }));
    EXPECT_EQ(Told().front(), static_cast<ULONG>(kEventWatcherLost));
    const std::vector<ULONG> away = Changes({100}, "away", false);
    ASSERT_TRUE(Flag(connected[1], true));
    ASSERT_TRUE(FolderOp("create_folder", "Made away"));
    ASSERT_TRUE(FolderOp("delete_folder", "Removed away"));

    // Back: the whole set again, 7 to the listener, every open table reloaded.
    ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<ULONG> told = Told();
        return !told.empty() && told.back() == static_cast<ULONG>(kEventWatcherRestored);
    }));
    const std::vector<ULONG> told = Told();
    EXPECT_EQ(std::count(told.begin(), told.end(), static_cast<ULONG>(kEventWatcherRestored)), 1);
    EXPECT_EQ(std::count(told.begin(), told.end(), static_cast<ULONG>(kEventWatcherLost)),
              static_cast<long>(told.size()) - 1);
    // A client that holds only the IMsgStore hears the same through its store-wide sink.
    EXPECT_TRUE(WaitUntil([&] { return Told(extended_) == told; }));
    EXPECT_TRUE(WaitUntil([&] { return CommandLogCount(InboxWatchLine()) > inboxWatches; }));
    const auto reloaded = [](TrackedView& tracked, std::size_t from) {
        const std::vector<TableEvent> events = tracked.sink.Events();
        return std::any_of(events.begin() + static_cast<long>(from), events.end(),
                           [](const TableEvent& e) { return e.event == TABLE_RELOAD; });
    };
    for (std::size_t v = 0; v < views_.size(); ++v) {
        SCOPED_TRACE(views_[v]->description);
        EXPECT_TRUE(WaitUntil([&] { return reloaded(*views_[v], reloads[v]); }));
    }
    EXPECT_TRUE(WaitUntil([&] { return reloaded(*folderList_, reloads.back()); }));
    // The client reads each table again; a view the reload put back in the table's order gets
    // its own order and restriction again.
    ASSERT_TRUE(host_.Notifications().Drain(kDrainMs));
    for (auto& tracked : views_) {
        if (tracked->order.ulPropTag != 0) {
            ASSERT_EQ(OrderAndRestrict(*tracked), S_OK) << tracked->description;
        }
    }
    ReadAllBases();
    Settle("after the reload");
    // Nothing raised for what came while away.
    (void)host_.Notifications().Drain(kDrainMs);
    EXPECT_EQ(mail_.Count(fnevNewMail, 0), connected.size());
    EXPECT_EQ(SpoolerNotifies() - spooler, connected.size());

    // Connected again: the views follow as before.
    const std::vector<ULONG> again =
        Changes({1, 10, GetParam().largestBurstAfterDrop}, "connected again", true);
    Settle("connected again: expunges");
    connected.insert(connected.end(), again.begin(), again.end());
    EXPECT_TRUE(WaitUntil([&] { return mail_.Count(fnevNewMail, 0) >= connected.size(); }));
    (void)host_.Notifications().Drain(kDrainMs);
    EXPECT_EQ(mail_.Count(fnevNewMail, 0), connected.size());
    EXPECT_EQ(SpoolerNotifies() - spooler, connected.size());
    EXPECT_EQ(Told(), told);
    EXPECT_FALSE(away.empty());
}

// The open Inbox's counts after each kind of change made elsewhere, one at a time, equal the
// census's: deliveries read or unread, read marks set and cleared (also where they change
// nothing), expunges of read and of unread messages.
TEST_F(OpenInboxViewsTest, TheCountsFollowEachKindOfChangeMadeElsewhere) {
    OpenWatchedInbox(true);
    ASSERT_FALSE(HasFatalFailure());
    AddView({0, 0}, Filter::kAll);
    ASSERT_FALSE(HasFatalFailure());
    ReadAllBases();
    const ULONG first = Deliver();
    const ULONG second = Deliver(true);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    Settle("two deliveries, one read");
    struct Step {
        const char* name;
        std::function<bool()> change;
    };
    const Step steps[] = {
        {"a read mark", [&] { return Flag(first, true); }},
        {"a read mark again", [&] { return Flag(first, true); }},
        {"read mark cleared", [&] { return Flag(second, false); }},
        {"read mark cleared again", [&] { return Flag(second, false); }},
        {"an unread delivery", [&] { return Deliver() != 0; }},
        {"a read delivery", [&] { return Deliver(true) != 0; }},
        {"an unread message expunged", [&] { return Expunge(second); }},
        {"a read message expunged", [&] { return Expunge(first); }},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change()) << step.name;
        Settle(step.name);
    }
    // Changes that follow each other faster than the store hears them.
    const ULONG toggled = Deliver();
    ASSERT_NE(toggled, 0u);
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(Flag(toggled, true));
        ASSERT_TRUE(Flag(toggled, false));
    }
    Settle("read marks set and cleared in a row");
    for (const bool read : {false, true}) {
        const ULONG brief = Deliver(read);
        ASSERT_NE(brief, 0u);
        ASSERT_TRUE(Expunge(brief));
    }
    Settle("deliveries expunged at once");
    for (const bool read : {false, true}) {
        for (int k = 0; k < 5; ++k) {
            const ULONG changed = Deliver(read);
            ASSERT_NE(changed, 0u);
            ASSERT_TRUE(Flag(changed, !read));
        }
    }
    Settle("deliveries marked at once");
}

// Twenty views of their own sorts and restrictions on the open Inbox while the control port
// delivers, marks read or unread and expunges at random: each view's notifications replayed give
// its QueryRows, which are the census through its restriction.
TEST_F(OpenInboxViewsTest, TwentyViewsFollowRandomChangesMadeElsewhere) {
    const unsigned seed = 20261213;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    OpenWatchedInbox(true);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<ULONG> present;
    for (int k = 0; k < 30; ++k) {
        const ULONG uid = Deliver(random() % 2 == 0);
        ASSERT_NE(uid, 0u);
        present.push_back(uid);
    }
    const SSortOrder sorts[] = {
        {0, 0},
        {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND},
        {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND},
        {PR_SUBJECT_W, TABLE_SORT_ASCEND},
        {PR_SUBJECT_W, TABLE_SORT_DESCEND},
    };
    const Filter filters[] = {Filter::kAll, Filter::kUnread, Filter::kOddSubject};
    std::size_t restricted = 0;
    for (int k = 0; k < 20; ++k) {
        const Filter filter = filters[random() % std::size(filters)];
        restricted += filter != Filter::kAll ? 1 : 0;
        AddView(sorts[random() % std::size(sorts)], filter);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GT(restricted, 5u);
    ReadAllBases();
    Settle("the first deliveries");

    std::size_t delivered = 0;
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        const unsigned choice = random() % 4;
        if (choice == 0 || present.empty()) {
            const ULONG uid = Deliver(random() % 3 == 0);
            ASSERT_NE(uid, 0u);
            present.push_back(uid);
            ++delivered;
        } else {
            const std::size_t at = random() % present.size();
            if (choice == 3) {
                ASSERT_TRUE(Expunge(present[at]));
                present.erase(present.begin() + static_cast<long>(at));
            } else {
                ASSERT_TRUE(Flag(present[at], choice == 1));
            }
        }
        if (step == 150) {
            Settle("half way");
        }
    }
    Settle("at the end");
    std::size_t events = 0;
    for (const auto& tracked : views_) {
        events += tracked->sink.Events().size();
    }
    // Worth something only when the views heard of many changes.
    EXPECT_GT(events, 1000u);
    EXPECT_TRUE(WaitUntil([&] { return mail_.Count(fnevNewMail, 0) >= 30 + delivered; }));
    (void)host_.Notifications().Drain(kDrainMs);
    EXPECT_EQ(mail_.Count(fnevNewMail, 0), 30 + delivered);
}

INSTANTIATE_TEST_SUITE_P(Transports, NothingLostTest,
                         ::testing::Values(Transport{"tls", true, 1000},
                                           Transport{"plain", false, kLargestConnectedBurst}),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sorvan
