// The processor's dispatch over the fake back end: each kind of server change does its step on
// the open folders (a recording OpenFolderEvents) and raises its notifications (seen by the
// store's listener, which hears every key the store notifies); changes of folders that are not
// open do nothing; extended blocks of a wrong size are dropped; the processor dispatches every
// notification of a queued entry.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/recording_folders.h"
#include "mapi/msgstore/testing/store_suite.h"

namespace sorvan {
namespace {

using testing::AsEntryId;
using testing::kContainer;
using testing::kInbox;
using testing::kIpmSubtree;
using testing::RecordingFolders;
using testing::StoreObject;
using testing::Text;

// Object numbers as they appear in the expected lines, after the object type: message 40 reads
// 5:40, the subfolder 3:200 and the Inbox's parent 3:105.
constexpr ULONG kMessage = 40;
constexpr ULONG kSubfolder = 200;
constexpr ULONG kInboxParent = 105;

// The store's listener: one line per notification the store raised on any key.
class RecordingListener final : public IMAPIAdviseSink {
public:
    // The result is nulled first, so a refused interface leaves no stale pointer behind; a granted
    // one carries a reference for the caller.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            AddRef();
            *object = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    // Just counts. Reaching zero deletes nothing, since the listeners are members of the fixture.
    ULONG Release() override { return refs_.Release(); }
    // May be called on MAPI's thread or the processor's while the test reads, hence the mutex.
    // Each notification is turned to text during the call, so none of its pointers is kept.
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        std::lock_guard lock(mutex_);
        for (ULONG i = 0; i < count; ++i) {
            lines_.push_back(Line(notifications[i]));
        }
        return 0;
    }
    // Returns a copy made under the mutex, which the test can compare while further notifications
    // arrive.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Writes a notification as one line to compare. Types other than new mail and extended are
    // read as object notifications and must carry an entry ID, which is copied without a null
    // check.
    static std::string Line(const NOTIFICATION& n) {
        switch (n.ulEventType) {
            case fnevNewMail: {
                // Flags are printed in hex without a prefix, so 0x10802 reads 10802. A missing
                // class becomes an empty string and leaves two spaces in a row, as in the
                // published new mail further down.
                char flags[16];
                std::snprintf(flags, sizeof flags, "%lX",
                              static_cast<unsigned long>(n.info.newmail.ulMessageFlags));
                StoreEntryId entry{};
                std::memcpy(&entry, n.info.newmail.lpEntryID, sizeof entry);
                return "new mail " + Text(entry) + " " +
                       (n.info.newmail.lpszMessageClass != nullptr ? n.info.newmail.lpszMessageClass : "") +
                       " " + flags;
            }
            case fnevExtended:
                return "extended " + std::to_string(n.info.ext.ulEvent);
            default: {
                const OBJECT_NOTIFICATION& o = n.info.obj;
                StoreEntryId entry{};
                std::memcpy(&entry, o.lpEntryID, sizeof entry);
                // Event type, object, then parent and number of tags where present: "16 3:112 in
                // 3:105 tags 1" is a modified Inbox with one property named. A completed search
                // without a parent is just "128 3:200".
                std::string line = std::to_string(n.ulEventType) + " " + Text(entry);
                if (o.lpParentID != nullptr) {
                    StoreEntryId parent{};
                    std::memcpy(&parent, o.lpParentID, sizeof parent);
                    line += " in " + Text(parent);
                }
                if (o.lpPropTagArray != nullptr) {
                    line += " tags " + std::to_string(o.lpPropTagArray->cValues);
                }
                return line;
            }
        }
    }

    ::mapi::RefCount refs_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The notification points into the caller's block, so the block must stay alive and unchanged
// until the dispatch is done. An empty block gives a null pointer and size 0.
NOTIFICATION Extended(ULONG event, std::vector<BYTE>* block) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = event;
    notification.info.ext.cb = static_cast<ULONG>(block->size());
    notification.info.ext.pbEventParameters = block->empty() ? nullptr : block->data();
    return notification;
}

// Exactly the bytes of one event, which is the size DecodeExtendedEvent asks of a watcher's
// change.
std::vector<BYTE> Block(const ServerObjectEvent& event) {
    std::vector<BYTE> block(sizeof event);
    std::memcpy(block.data(), &event, sizeof event);
    return block;
}

// The type is taken from the entry, so an associated entry gives an associated change without
// further arguments. With the default values a created message is unread, as bit 0 of value1 is
// clear.
ServerObjectEvent Change(ULONG kind, const StoreEntryId& entry, ULONG parent, ULONG flags = 0,
                         ULONG value1 = 0, ULONG value2 = 0) {
    ServerObjectEvent event{};
    event.entry = entry;
    event.parent = StoreObject(3, parent);
    event.flags = flags;
    event.kind = kind;
    event.type = entry.type;
    event.value1 = value1;
    event.value2 = value2;
    return event;
}

class StoreDispatchTest : public testing::StoreSuite {
protected:
    // Opens the Inbox under its parent, and that parent under the container, which is itself not
    // opened. This gives the tests one folder with an open parent and one without.
    StoreDispatchTest() {
        store_ = MakeStore();
        store_->SetNotificationListener(&listener_);
        store_->SetOpenFolderEvents(&folders_);
        folders_.Open(kInbox, kInboxParent);
        folders_.Open(kInboxParent, kContainer);
        // Store-wide, and on the message and the subfolder themselves: a line twice means both.
        ULONG_PTR connection = 0;
        EXPECT_EQ(store_->Advise(0, nullptr, fnevObjectCreated, &subscriber_, &connection), S_OK);
        connections_.push_back(connection);
        // With these subscriptions a deletion or modification of either object shows up twice,
        // once for the object's key and once store-wide. Creations are raised with a null key and
        // show up once, and so do changes of the Inbox, which has no subscription of its own.
        for (StoreEntryId id : {StoreObject(5, kMessage, kInbox), StoreObject(3, kSubfolder)}) {
            EXPECT_EQ(store_->Advise(kStoreEntryIdSize, AsEntryId(id), fnevObjectModified, &subscriber_,
                                     &connection),
                      S_OK);
            connections_.push_back(connection);
        }
    }
    // The store is detached from the recorder and the listener first: both are members of this
    // class and are destroyed before the base suite.
    ~StoreDispatchTest() override {
        store_->SetOpenFolderEvents(nullptr);
        store_->SetNotificationListener(nullptr);
        // MAPI's thread may still be delivering to the subscriber: unsubscribed and drained first.
        for (ULONG_PTR connection : connections_) {
            (void)store_->Unadvise(connection);
        }
        (void)host_.Notifications().Drain(5000);
    }

    // Counts over the whole life of the fixture, so the table test compares differences. Calls
    // with another detail are not counted.
    std::size_t SpoolerNotifies() {
        std::size_t count = 0;
        for (const mapi::host::SupportCall& call : support_->Calls()) {
            count += call.method == "SpoolerNotify" && call.detail == "00000020" ? 1 : 0;
        }
        return count;
    }

    CMsgStore* store_ = nullptr;
    RecordingFolders folders_;
    RecordingListener listener_;
    // The clients' sink, which MAPI calls on its own thread; what it hears is not looked at.
    RecordingListener subscriber_;
    std::vector<ULONG_PTR> connections_;
};

// Sends each kind of change as a watcher's block and compares three things: the calls on the open
// folders, the lines raised, and the notices to the spooler.
TEST_F(StoreDispatchTest, EachServerChangeUpdatesTheOpenFoldersAndRaisesItsNotifications) {
    const StoreEntryId message = StoreObject(5, kMessage, kInbox);
    // The associated bit stays in the printed type: 5 | 0x40 is 69, so this message reads 69:40.
    const StoreEntryId associated = StoreObject(5 | 0x40, kMessage, kInbox);
    const StoreEntryId subfolder = StoreObject(3, kSubfolder);
    struct Case {
        const char* name;
        ServerObjectEvent event;
        std::vector<std::string> calls;
        std::vector<std::string> raised;
        std::size_t spoolerNotifies;
    };
    // Change takes the server's kind: 4 created, 8 deleted, 16 modified. The "kind" in the
    // expected calls is the argument of UpdateContents instead: 3 for a new message, 4 for a
    // deleted one and 0 for one read again. Kind 32 has an open parent and still does nothing, as
    // no case takes it, while parent 999 fails earlier at the test for open folders.
    const Case cases[] = {
        {"message deleted",
         Change(8, message, kInbox),
         {"contents 3:112 kind 4 5:40"},
         {"8 5:40 in 3:112", "8 5:40 in 3:112"},
         0},
        {"folder deleted",
         Change(8, subfolder, kInbox),
         {"remove 3:112 3:200", "refresh 3:112"},
         {"8 3:200 in 3:112", "8 3:200 in 3:112", "16 3:112 in 3:105 tags 1"},
         0},
        {"folder read again",
         Change(16, subfolder, kInbox, 0x400),
         {"reload 3:200"},
         {"16 3:200 in 3:112", "16 3:200 in 3:112"},
         0},
        {"message read again",
         Change(16, message, kInbox, 0x400),
         {"contents 3:112 kind 0 5:40"},
         {"16 5:40 in 3:112", "16 5:40 in 3:112"},
         0},
        {"message flagged and read",
         Change(16, message, kInbox, 0, 1, 4),
         {"state 3:112 5:40 follow-up 4 read"},
         {},
         0},
        {"associated message unread",
         Change(16, associated, kInbox, 0, 0, 0),
         {"state 3:112 69:40 assoc follow-up 0 unread"},
         {},
         0},
        {"folder counts",
         Change(16, subfolder, kInbox, 0, 7, 3),
         {"counts 3:112 3:200 7/3"},
         {"16 3:200 in 3:112 tags 3", "16 3:200 in 3:112 tags 3"},
         0},
        {"unread message in the Inbox",
         Change(4, message, kInbox, 0, 0),
         {"contents 3:112 kind 3 unread 5:40", "details 5:40"},
         {"4 5:40 in 3:112", "new mail 5:40 IPM.Note 10802"},
         1},
        {"read message in the Inbox",
         Change(4, message, kInbox, 0, 1),
         {"contents 3:112 kind 3 5:40", "details 5:40"},
         {"4 5:40 in 3:112", "new mail 5:40 IPM.Note 10802"},
         1},
        {"associated message created",
         Change(4, associated, kInbox),
         {"contents 3:112 kind 3 assoc unread 69:40"},
         {"4 69:40 in 3:112"},
         0},
        {"message created elsewhere",
         Change(4, StoreObject(5, kMessage, kInboxParent), kInboxParent),
         {"contents 3:105 kind 3 unread 5:40"},
         {"4 5:40 in 3:105"},
         0},
        {"folder created",
         Change(4, subfolder, kInbox),
         {"add 3:112 3:200", "refresh 3:112"},
         {"4 3:200 in 3:112", "16 3:112 in 3:105 tags 1"},
         0},
        {"parent not open", Change(4, message, 999), {}, {}, 0},
        {"unknown kind", Change(32, message, kInbox), {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and the recorders only grow, so the sizes are noted first
        // and just the lines added since are compared.
        const std::size_t callsBefore = folders_.Calls().size();
        const std::size_t raisedBefore = listener_.Lines().size();
        const std::size_t notifiesBefore = SpoolerNotifies();
        std::vector<BYTE> block = Block(c.event);
        store_->DispatchNotification(Extended(kEventWatcherChange, &block));
        const std::vector<std::string> calls = folders_.Calls();
        // Read without waiting: the dispatch runs on this thread, and the test relies on the
        // listener having been called by the time it returns.
        const std::vector<std::string> raised = listener_.Lines();
        EXPECT_EQ(
            std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
            c.calls);
        EXPECT_EQ(std::vector<std::string>(raised.begin() + static_cast<std::ptrdiff_t>(raisedBefore),
                                           raised.end()),
                  c.raised);
        // One for a message created in the Inbox, read or not; none for associated messages, for
        // other folders or for other kinds of change.
        EXPECT_EQ(SpoolerNotifies() - notifiesBefore, c.spoolerNotifies);
    }
}

TEST_F(StoreDispatchTest, NewMailTakesClassAndFlagsFromTheContentsRowAndFailedUpdatesRaiseNothing) {
    // Details from the row replace both defaults: 0x1 | 0x10800 gives 10801, without the 0x2 of
    // the default.
    folders_.SetDetails(0x1, "IPM.Note.Custom");
    std::vector<BYTE> block = Block(Change(4, StoreObject(5, kMessage, kInbox), kInbox));
    store_->DispatchNotification(Extended(kEventWatcherChange, &block));
    EXPECT_EQ(listener_.Lines(),
              (std::vector<std::string>{"4 5:40 in 3:112", "new mail 5:40 IPM.Note.Custom 10801"}));

    // From here on the updates fail, so the creation (4) and the deletion (8) must leave the two
    // lines and the one spooler notice from above as they were.
    folders_.FailWith(MAPI_E_NOT_FOUND);
    for (ULONG kind : {4u, 8u}) {
        std::vector<BYTE> failing = Block(Change(kind, StoreObject(5, kMessage, kInbox), kInbox));
        store_->DispatchNotification(Extended(kEventWatcherChange, &failing));
    }
    EXPECT_EQ(listener_.Lines().size(), 2u);
    EXPECT_EQ(SpoolerNotifies(), 1u);
}

// The change names the container as parent, which is not open, while the IPM subtree is. The call
// arrives as 3:105 only because HandleWatcherEvent exchanged the number first; otherwise the
// change would stop at the test for open folders.
TEST_F(StoreDispatchTest, TheServersContainerIsShownAsTheIpmSubtree) {
    folders_.Open(kIpmSubtree, kContainer);
    ServerObjectEvent event = Change(4, StoreObject(3, kSubfolder), kContainer);
    std::vector<BYTE> block = Block(event);
    store_->DispatchNotification(Extended(kEventWatcherChange, &block));
    // An assertion rather than an expectation, as front() on an empty list would be undefined.
    ASSERT_FALSE(folders_.Calls().empty());
    EXPECT_EQ(folders_.Calls().front(), "add 3:105 3:200");
}

TEST_F(StoreDispatchTest, ExtendedBlocksOfAnotherSizeAndUnknownEventsAreDropped) {
    const ServerObjectEvent change = Change(8, StoreObject(5, kMessage, kInbox), kInbox);
    // A sent message's block: the message's ID in bytes 0 to 35, its folder's in 36 to 71, and the
    // remaining 24 bytes left zero, as decoding a sent message does not read them.
    std::vector<BYTE> message(96, 0);
    std::memcpy(message.data(), &change.entry, 36);
    std::memcpy(message.data() + 36, &change.parent, 36);
    struct Case {
        const char* name;
        ULONG event;
        std::vector<BYTE> block;
        std::size_t calls;
    };
    std::vector<BYTE> full = Block(change);
    // The two rows that expect one call show that the same blocks work at the right size, so the
    // zeros beside them come from the size or the event number and not from the content. Event 99
    // carries a full block and is still dropped.
    const Case cases[] = {
        {"change short by one", kEventWatcherChange, std::vector<BYTE>(full.begin(), full.end() - 1), 0},
        {"change long by one", kEventWatcherChange,
         [&] {
             auto b = full;
             b.push_back(0);
             return b;
         }(),
         0},
        {"change without bytes", kEventWatcherChange, {}, 0},
        {"sent message short", kEventMessageSent, std::vector<BYTE>(message.begin(), message.end() - 1), 0},
        {"sent message", kEventMessageSent, message, 1},
        {"submitted message on the store side", kEventMessageSubmitted, message, 0},
        {"receive folder, no table data", kEventReceiveFolderSet, std::vector<BYTE>(568, 0), 0},
        {"listener only", kEventWatcherLost, {}, 0},
        {"unknown", 99, full, 0},
        {"change", kEventWatcherChange, full, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = folders_.Calls().size();
        // The case is const and Extended takes a changeable block, so each round works on its own
        // copy.
        std::vector<BYTE> block = c.block;
        store_->DispatchNotification(Extended(c.event, &block));
        EXPECT_EQ(folders_.Calls().size() - before, c.calls);
    }
}

// Both stores report to the same recorder. If the spooler's store acted on the sent message, its
// call would be seen before the other store gets the same block.
TEST_F(StoreDispatchTest, SentMessagesConcernTheStoreSideOnly) {
    CMsgStore* spooler = MakeStore(true);
    spooler->SetOpenFolderEvents(&folders_);
    std::vector<BYTE> message(96, 0);
    StoreEntryId entry = StoreObject(5, kMessage, kInbox);
    StoreEntryId parent = StoreObject(3, kInbox);
    std::memcpy(message.data(), &entry, 36);
    std::memcpy(message.data() + 36, &parent, 36);
    spooler->DispatchNotification(Extended(kEventMessageSent, &message));
    EXPECT_TRUE(folders_.Calls().empty());
    store_->DispatchNotification(Extended(kEventMessageSent, &message));
    EXPECT_EQ(folders_.Calls(), std::vector<std::string>{"contents 3:112 kind 4 5:40"});
    // The recorder is destroyed with this class, so the second store has to let go of it here; the
    // fixture's destructor detaches only store_.
    spooler->SetOpenFolderEvents(nullptr);
}

TEST_F(StoreDispatchTest, NewMailAndCompletedSearchesArePassedOnAndHandled) {
    StoreEntryId entry = StoreObject(5, kMessage, kInbox);
    StoreEntryId parent = StoreObject(3, kInbox);
    NOTIFICATION mail{};
    mail.ulEventType = fnevNewMail;
    // No class and flags 0x4, so that the published notification can be told from the one
    // NewMailStep builds.
    mail.info.newmail = {36, AsEntryId(entry), 36, AsEntryId(parent), 0, nullptr, 0x4};
    store_->DispatchNotification(mail);
    // Three lines in a fixed order: the mail as published, the creation in the Inbox, then the new
    // mail with the default class. Its flags are 10802, so the 0x4 of the first does not carry
    // over.
    EXPECT_EQ(listener_.Lines(), (std::vector<std::string>{"new mail 5:40  4", "4 5:40 in 3:112",
                                                           "new mail 5:40 IPM.Note 10802"}));
    EXPECT_EQ(folders_.Calls(),
              (std::vector<std::string>{"contents 3:112 kind 3 unread 5:40", "details 5:40"}));

    // This folder is not among the open ones: a completed search is marked and passed on without
    // asking whether the folder is open.
    StoreEntryId search = StoreObject(3, kSubfolder);
    NOTIFICATION searched{};
    searched.ulEventType = fnevSearchComplete;
    searched.info.obj.cbEntryID = 36;
    searched.info.obj.lpEntryID = AsEntryId(search);
    searched.info.obj.ulObjType = MAPI_FOLDER;
    store_->DispatchNotification(searched);
    EXPECT_EQ(folders_.Calls().back(), "searched 3:200");
    EXPECT_EQ(listener_.Lines().back(), "128 3:200");
}

TEST_F(StoreDispatchTest, ARestoredWatcherRefreshesEveryOpenFolderAndItsTables) {
    // The restored event needs no data, so an empty block has to be enough for a refresh.
    std::vector<BYTE> none;
    store_->DispatchNotification(Extended(kEventConnectionRestored, &none));
    // Every open folder is read again, its parent open (the Inbox's) or not (the parent's own).
    EXPECT_EQ(folders_.Calls(),
              (std::vector<std::string>{"reload 3:112", "tables 3:112", "reload 3:105", "tables 3:105"}));
}

// The processor thread takes a queued entry of two changes and dispatches both.
TEST_F(StoreDispatchTest, TheProcessorDispatchesEveryNotificationOfAnEntry) {
    // Both messages lie in the Inbox's parent, so no new-mail step asks for details and the two
    // changes make exactly two calls. The numbers 40 and 41 show in which order they were
    // dispatched.
    std::vector<BYTE> first = Block(Change(4, StoreObject(5, kMessage, kInboxParent), kInboxParent));
    std::vector<BYTE> second = Block(Change(8, StoreObject(5, kMessage + 1, kInboxParent), kInboxParent));
    NOTIFICATION pair[2] = {Extended(kEventWatcherChange, &first), Extended(kEventWatcherChange, &second)};
    ASSERT_EQ(CMsgStore::QueueNotifications(store_, 2, pair), 0);
    // The processor works on its own thread, so the calls are waited for here, unlike in the tests
    // that dispatch directly.
    EXPECT_TRUE(WaitFor([&] { return folders_.Calls().size() == 2; }));
    EXPECT_EQ(folders_.Calls(),
              (std::vector<std::string>{"contents 3:105 kind 3 unread 5:40", "contents 3:105 kind 4 5:41"}));
    // A logoff during the pause after the lone entry ends the processor without waiting it out.
    ULONG flags = 0;
    // By the time StoreLogoff returns, the processor must have stopped; the next line checks this
    // without waiting.
    ASSERT_EQ(store_->StoreLogoff(&flags), S_OK);
    EXPECT_FALSE(store_->ProcessorRunning());
}

}  // namespace
}  // namespace sorvan
