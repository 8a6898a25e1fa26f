// The folder watcher's notifications as the stateful mailbox test server pushes them, read by the
// client's notification parser: one session watches a folder while another stores a message,
// sets its properties, replaces it, flags it and expunges it; each change arrives as the
// notification the store would deliver (new, changed, replaced, deleted, the folder's counters).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mapi/protocol/reply/notifications_parser.h"
#include "mapi/protocol/reply/notifications_test_support.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {
namespace {

constexpr std::uint32_t kAlice = 101;

std::vector<BYTE> Entry(BYTE type, std::uint32_t id, std::uint32_t folder) {
    return testing::NotificationEntry(type, kAlice, id, folder);
}

class NotificationsMailboxTest : public testing::MailboxSuite<NotificationsMailboxTest> {
protected:
    std::unique_ptr<CImapStub> Session(ProfileContext* context) {
        context->SetConnectionSettings(TlsSettings(context, kAuthLogin));
        auto stub = std::make_unique<CImapStub>(context);
        EXPECT_EQ(stub->Relogon(), S_OK);
        return stub;
    }

    // A command of ours with the next tag; the completion's result.
    static HRESULT Command(CImapStub& stub, const std::string& text) {
        EXPECT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " " + text, false), S_OK);
        std::string reply;
        return stub.ReceiveResponse(&reply, 1 << 16);
    }

    // Waits (bounded) until the server's log shows the watch line in effect.
    static void WaitLogged(const std::string& idleLine) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (CommandLog().find("\"idle_line\": \"" + idleLine + "\"") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch line was not logged";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ProfileContext watcherContext_;
    ProfileContext changerContext_;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(NotificationsMailboxTest, EachChangeArrivesAsTheStoresNotification) {
    auto changer = Session(&changerContext_);
    std::uint32_t folder = 0;
    {
        std::vector<SpecialFolder> folders(1);
        folders[0].name = "Watched by the client";
        folders[0].id = &folder;
        std::uint32_t validity = 0, first = 0, second = 0;
        ASSERT_EQ(changer->StartMAPISession(&validity, &first, &second, folders), S_OK);
    }
    auto watcher = Session(&watcherContext_);
    watcher->ClearStreamFlag();  // the idle connection: unsolicited lines may wait unread
    ASSERT_EQ(watcher->SendCommand(std::string(watcher->NextTag(1)) + " VYNIDLE\r\n", false), S_OK);
    std::set<std::pair<std::uint32_t, std::uint32_t>> watched = {{kAlice, folder}};
    ASSERT_EQ(watcher->SetWatchedFolders(&watched, true), S_OK);
    WaitLogged("+ " + std::to_string(kAlice) + " " + std::to_string(folder));

    // A new message (read), its properties, a replacement, a flag, its removal.
    StoreEntryId folderId;
    MakeFolderEntryId(kAlice, folder, reinterpret_cast<BYTE*>(&folderId));
    const std::string mime = "Subject: watched\r\n\r\nx\r\n";
    for (const std::uint32_t replaced : {0u, 1u}) {
        ASSERT_EQ(changer->SaveMessage(folderId, replaced, static_cast<std::uint32_t>(mime.size()),
                                       replaced == 0 ? CImapStub::kFlagSeen : 0, nullptr),
                  S_OK);
        ASSERT_EQ(changer->SendCommand(mime + "\r\n", false), S_OK);
        std::string reply;
        ASSERT_EQ(changer->ReceiveResponse(&reply, 4096), S_OK) << reply;
        if (replaced == 0) {
            const std::string seven("\x07\x00\x00\x00", 4);  // a 32-bit property's value
            ASSERT_EQ(Command(*changer, "VYNSETMSG (101 " + std::to_string(folder) + " 0 1 0) 2147614723 {4+}\r\n" +
                                            seven + "\r\n"),
                      S_OK);
        }
    }
    std::int32_t count = 0;
    ASSERT_EQ(changer->SelectFolder(folderId, &count, true), S_OK);
    testing::EntryList one({1});
    ASSERT_EQ(changer->StoreFlags(one.get(), true, CImapStub::kFlagFlagged | CImapStub::kFlagDeleted), S_OK);
    ASSERT_EQ(changer->Expunge(one.get()), S_OK);

    ASSERT_EQ(watcher->SendData("D\r\n", 3), S_OK);
    testing::RecordingNotificationStore store;
    CNotificationsParser parser(watcher->CurrentStream(), &store, &store, nullptr);
    int result = kNotificationsPending;
    for (int i = 0; i < 50 && result == kNotificationsPending; ++i) {
        result = parser.ReadNotifications();
    }
    EXPECT_EQ(result, kIdleCompleted);

    const std::vector<BYTE> box = Entry(3, folder, folder);
    const std::vector<BYTE> root = Entry(3, 1, 1);
    const std::vector<BYTE> message = Entry(5, 1, folder);
    const auto Record = testing::NotificationRecord;
    // Each block's counters come first and hold its message line's change already.
    const ULONG counted = kEventCountedByFolder;
    const std::vector<std::vector<BYTE>> expected = {
        Record(box, root, 0, 16, 3, 1, 0),             // the counters: one message, none unread
        Record(message, box, counted, 4, 5, 1, 0x01),  // new, read
        Record(box, root, 0, 16, 3, 1, 0),
        Record(message, box, counted | 1024, 16, 5, 1, 0x01),  // its properties changed
        Record(box, root, 0, 16, 3, 1, 0),
        Record(message, box, counted | 1024, 16, 5, 1, 0x01),  // replaced, its flags kept
        Record(box, root, 0, 16, 3, 1, 0),
        Record(message, box, counted, 16, 5, 1, 0x01 | 0x04 | 0x08),  // flagged and deleted
        Record(box, root, 0, 16, 3, 0, 0),                            // the counters after the expunge
        Record(message, box, counted, 8, 5, 0, 0),                    // removed
    };
    std::vector<std::vector<BYTE>> records;
    for (const testing::SeenNotification& seen : store.notifications) {
        EXPECT_EQ(seen.eventType, fnevExtended);
        records.push_back(seen.record);
    }
    EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace sorvan
