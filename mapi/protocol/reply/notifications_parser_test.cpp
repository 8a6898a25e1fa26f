// The idle connection's notifications against the scripted server: each event as the store
// receives it (the 92-byte record or the search-complete notification), the container-id
// adjustment, and how a run ends: pending after a read time-out, the idle completion, a refused
// idle, a closed connection.
#include "mapi/protocol/reply/notifications_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/reply/notifications_test_support.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

using Seen = testing::SeenNotification;
using RecordingStore = testing::RecordingNotificationStore;

std::vector<BYTE> Entry(BYTE type, std::uint32_t owner, std::uint32_t id, std::uint32_t folder) {
    return testing::NotificationEntry(type, owner, id, folder);
}

std::vector<BYTE> Record(const std::vector<BYTE>& object, const std::vector<BYTE>& parent, ULONG subFlags,
                         ULONG event, ULONG type, ULONG value1, ULONG value2) {
    return testing::NotificationRecord(object, parent, subFlags, event, type, value1, value2);
}

struct WatchRun {
    std::vector<int> results;  // every ReadNotifications result, the last one ending the run
    std::vector<Seen> notifications;
};

// Reads the idle connection until a result other than pending (at most 50 calls).
WatchRun Watch(CImapStub& stub, ProfileContext* context) {
    RecordingStore store;
    WatchRun run;
    CNotificationsParser parser(stub.CurrentStream(), &store, &store, context);
    for (int i = 0; i < 50; ++i) {
        run.results.push_back(parser.ReadNotifications());
        if (run.results.back() != kNotificationsPending) {
            break;
        }
    }
    run.notifications = store.notifications;
    return run;
}

TEST(NotificationsParserTest, EventsAndTheEndsOfARun) {
    const std::string events =
        "+ idling\r\n"
        "* FLD (5 17 5 3) CREATED\r\n"
        "* FLD (5 17 5 3) ASSOCIATED\r\n"
        "* EXISTS 4\r\n"
        "* UNSEEN 1\r\n"
        "* 88 FETCH (FLAGS (\\Seen \\Flagged $Forwarded))\r\n"
        "* FLD (5 17 5 3) MODIFIED\r\n"
        "* 89 FETCH (FLAGS (\\NewMessage \\PropertyChange \\Draft $Completed \\Answered \\Deleted x))\r\n"
        "* EXPUNGE 90\r\n"
        // No number: the next line's first number is the count.
        "* EXISTS \r\n"
        "9\r\n"
        "* UNSEEN 2\r\n"
        "7 something\r\n"
        "* FLD (5 18 5 17) SEARCHED\r\n"
        // The own container becomes the top folder.
        "* FLD (1 500 1 500) REMOVED\r\n";
    Script script;
    script.Cmd("VYNIDLE").Send(events).Pause(0.6).Line("a000123 ok done").ExpectClose();
    script.NextConnection().Cmd("VYNIDLE").Line("* FLD (5 17 5 3) CREATED").Line("A000123 NO failed").ExpectClose();
    script.NextConnection().Cmd("VYNIDLE").Line("* EXPUNGE 3").Close();
    script.NextConnection().Cmd("VYNIDLE").Line("5 something").ExpectClose();
    script.NextConnection().Cmd("VYNIDLE").Line("* EXPUNGE 4294967296").ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    ProfileContext context;
    context.SetIdentifier(ProfileId::kUser, 1);
    context.SetIdentifier(ProfileId::kContainer, 500);
    context.SetRootFolderId(7);

    const auto connect = [&](CImapStub& stub) {
        stub.SetIoTimeout(200);
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        stub.ClearStreamFlag();
        ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " VYNIDLE\r\n", false), S_OK);
    };
    {
        CImapStub stub(nullptr);
        connect(stub);
        const WatchRun run = Watch(stub, &context);
        ASSERT_GE(run.results.size(), 2u);
        // The pause before the completion is a read time-out: pending, then the completion.
        EXPECT_EQ(run.results[run.results.size() - 2], kNotificationsPending);
        EXPECT_EQ(run.results.back(), kIdleCompleted);
        const auto folder17 = Entry(3, 5, 17, 17);
        const auto folder3 = Entry(3, 5, 3, 3);
        const auto folder17a = Entry(0x43, 5, 17, 17);
        const auto folder3a = Entry(0x43, 5, 3, 3);
        const std::vector<std::vector<BYTE>> expected = {
            Record(folder17, folder3, 0, 4, 3, 0, 0),
            Record(folder17a, folder3a, 0, 16, 0x43, 4, 1),
            // After its block's counts: the counts hold its change.
            Record(Entry(0x45, 5, 88, 17), folder17a, kEventCountedByFolder, 16, 0x45, 1, 0x85),
            Record(folder17, folder3, 1024, 16, 3, 0, 0),
            // Another folder line began a block without counts.
            Record(Entry(5, 5, 89, 17), folder17, 1024, 4, 5, 0, 0x10 | 0x40 | 0x02 | 0x08),
            Record(Entry(5, 5, 90, 17), folder17, 0, 8, 5, 0, 0),
            Record(folder17, folder3, 0, 16, 3, 9, 2),
        };
        ASSERT_EQ(run.notifications.size(), expected.size() + 2);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run.notifications[i].eventType, fnevExtended);
            EXPECT_EQ(run.notifications[i].record, expected[i]);
        }
        const Seen& search = run.notifications[expected.size()];
        EXPECT_EQ(search.eventType, fnevSearchComplete);
        EXPECT_EQ(search.objectType, static_cast<ULONG>(MAPI_FOLDER));
        std::vector<BYTE> ids = Entry(3, 5, 18, 18);
        const auto parent = Entry(3, 5, 17, 17);
        ids.insert(ids.end(), parent.begin(), parent.end());
        EXPECT_EQ(search.record, ids);
        EXPECT_EQ(run.notifications.back().record, Record(Entry(3, 1, 7, 7), Entry(3, 1, 7, 7), 0, 8, 3, 0, 0));
        stub.Disconnect();
    }
    const struct {
        const char* name;
        int result;
        std::size_t notifications;
    } ends[] = {{"a refused idle ends the run", kIdleRefused, 1},
                {"a closed connection", kConnectionEnded, 1},
                {"an error token", kErrorToken, 0},
                {"a number past 32 bits", kErrorToken, 0}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        CImapStub stub(nullptr);
        connect(stub);
        const WatchRun run = Watch(stub, &context);
        EXPECT_EQ(run.results.back(), end.result);
        EXPECT_EQ(run.notifications.size(), end.notifications);
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A flood: with a read slice a call ends once the slice has passed, having handled only what the
// connection's reader held whole, so its caller gets to look at its own events; the next calls
// take the rest, every line once and in order. Without a slice one call reads the whole flood.
TEST(NotificationsParserTest, AReadSliceEndsACallDuringAFlood) {
    constexpr std::uint32_t kLines = 3000;
    std::string flood;
    for (std::uint32_t uid = 1; uid <= kLines; ++uid) {
        flood += "* EXPUNGE " + std::to_string(uid) + "\r\n";
    }
    Script script;
    script.Cmd("VYNIDLE").Send(flood).Pause(0.5).Line("A000001 OK done").ExpectClose();
    script.NextConnection().Cmd("VYNIDLE").Send(flood).Pause(0.5).Line("A000001 OK done").ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    for (const bool sliced : {true, false}) {
        SCOPED_TRACE(sliced ? "with a slice" : "without");
        CImapStub stub(nullptr);
        stub.SetIoTimeout(200);
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        stub.ClearStreamFlag();
        ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " VYNIDLE\r\n", false), S_OK);
        RecordingStore store;
        CNotificationsParser parser(stub.CurrentStream(), &store, &store, nullptr);
        std::int64_t now = 0;
        if (sliced) {
            // Every look at the clock is 10 ms later: the slice passes after ten lines.
            parser.SetReadSlice(100, [&now] { return now += 10; });
        }
        std::vector<int> results;
        std::vector<std::size_t> handled;
        while (results.size() < 5000 && (results.empty() || results.back() == kNotificationsPending)) {
            results.push_back(parser.ReadNotifications());
            handled.push_back(store.notifications.size());
        }
        EXPECT_EQ(results.back(), kIdleCompleted);
        if (sliced) {
            EXPECT_EQ(results.front(), kNotificationsPending);
            EXPECT_GT(handled.front(), 0u);
            EXPECT_LT(handled.front(), 1000u);
        } else {
            EXPECT_EQ(handled.front(), kLines);
        }
        ASSERT_EQ(store.notifications.size(), kLines);
        for (std::uint32_t uid = 1; uid <= kLines; ++uid) {
            std::uint32_t seen = 0;
            std::memcpy(&seen, store.notifications[uid - 1].record.data() + 28, 4);
            ASSERT_EQ(seen, uid);
        }
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
