// The folder watcher against the mailbox test server: it watches the folders its host names and
// publishes what another client changes there; a change of the set goes out as "+"/"-" lines; a
// refused or dropped idle connection is told to the listener (event 6) and opened again with the
// whole set (event 7 to the listener, event 5 to every store); the host hears of every set the
// server is told; a stop ends every wait at once.
#include "mapi/msgstore/folder_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mapi/protocol/reply/notifications_parser.h"
#include "mapi/protocol/session/mailbox_test_support.h"

namespace sorvan {
namespace {

constexpr std::uint32_t kAlice = 101;

// One server change as the watcher published it.
struct Published {
    ULONG eventType = 0;
    ULONG event = 0;  // the extended event's number
    ULONG kind = 0;   // of an event 4: created 4, deleted 8, modified 16
    ULONG type = 0;   // of an event 4: folder 3, message 5 (low four bits)
    std::uint32_t parentFolder = 0;
};

// The store as the watcher sees it: a watched set the test changes, and what was published and
// told to the listener, with bounded waits for them.
class RecordingHost final : public WatcherHost {
public:
    HRESULT GetWatchedFolders(WatchedFolderSet* folders) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            *folders = folders_;
            hook = std::exchange(onNextGet_, nullptr);
        }
        if (hook) {
            hook();
        }
        return S_OK;
    }
    // Runs once, inside the next computation of the watched set.
    void OnNextGet(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onNextGet_ = std::move(hook);
    }
    HRESULT PublishOnIpcKey(ULONG count, LPNOTIFICATION notifications) override {
        std::lock_guard lock(mutex_);
        for (ULONG i = 0; i < count; ++i) {
            const NOTIFICATION& n = notifications[i];
            Published seen;
            seen.eventType = n.ulEventType;
            if (n.ulEventType == fnevExtended) {
                seen.event = n.info.ext.ulEvent;
                if (n.info.ext.ulEvent == kExtendedEventCode && n.info.ext.cb == kNotificationRecordSize) {
                    const BYTE* record = n.info.ext.pbEventParameters;
                    std::memcpy(&seen.kind, record + 76, 4);
                    std::memcpy(&seen.type, record + 80, 4);
                    seen.type &= 0xF;
                    std::memcpy(&seen.parentFolder, record + 36 + 28, 4);
                }
            }
            published_.push_back(seen);
        }
        changed_.notify_all();
        return S_OK;
    }
    void TellListener(ULONG event) override {
        std::lock_guard lock(mutex_);
        listener_.push_back(event);
        changed_.notify_all();
    }
    MAPIUID ProviderUid() override { return kStoreProviderUid; }
    void WatchChanged() override {
        std::lock_guard lock(mutex_);
        ++watchChanges_;
        changed_.notify_all();
    }
    // How often the watcher said it had told the server a new set.
    std::size_t WatchChanges() {
        std::lock_guard lock(mutex_);
        return watchChanges_;
    }
    // Waits (bounded) until it said so `times` times.
    bool WaitWatchChanges(std::size_t times) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return watchChanges_ >= times; });
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        published_.clear();
        listener_.clear();
    }
    void SetFolders(WatchedFolderSet folders) {
        std::lock_guard lock(mutex_);
        folders_ = std::move(folders);
    }
    // Waits (at most `limit`) until `done` holds over what was published and told.
    bool WaitFor(const std::function<bool(const std::vector<Published>&, const std::vector<ULONG>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(published_, listener_); });
    }
    std::vector<ULONG> Listener() {
        std::lock_guard lock(mutex_);
        return listener_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    WatchedFolderSet folders_;
    std::function<void()> onNextGet_;
    std::vector<Published> published_;
    std::vector<ULONG> listener_;
    std::size_t watchChanges_ = 0;
};

bool HasChange(const std::vector<Published>& seen, ULONG kind, ULONG type, std::uint32_t parent) {
    for (const Published& p : seen) {
        if (p.event == kExtendedEventCode && p.kind == kind && p.type == type && p.parentFolder == parent) {
            return true;
        }
    }
    return false;
}

std::size_t CountEvent(const std::vector<Published>& seen, ULONG event) {
    std::size_t count = 0;
    for (const Published& p : seen) {
        count += p.eventType == fnevExtended && p.event == event ? 1 : 0;
    }
    return count;
}

std::size_t Count(const std::vector<ULONG>& events, ULONG event) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

class FolderWatcherTest : public testing::MailboxSuite<FolderWatcherTest> {
protected:
    void TearDown() override {
        if (watcher_ != nullptr) {
            watcher_->RequestStop();
            (void)watcher_->Join();
        }
        (void)peer_->Control(R"({"op": "clear_faults"})");
    }

    // Starts a watcher of alice's over TLS.
    void StartWatcher(WatcherTimes times, const std::u16string& password = u"alicepw") {
        ConnectionSettings settings = TlsSettings(&context_, kAuthLogin, u"alice", password);
        watcher_ = std::make_unique<MSNotificationsThread>(&host_, &context_, settings, times);
        ASSERT_EQ(watcher_->Start(), 0);
    }

    // Stops and joins the fixture's watcher; its result.
    unsigned StopWatcher() {
        watcher_->RequestStop();
        const unsigned result = watcher_->Join();
        watcher_.reset();
        return result;
    }

    // A message delivered to alice's folder at `path`, as another client would.
    static bool Deliver(const std::string& path) {
        return peer_
                   ->Control(R"({"op": "deliver", "user": "alice", "folder": ")" + path +
                             R"(", "mime": "Subject: pushed\r\n\r\nx\r\n"})")
                   .find("\"ok\": true") != std::string::npos;
    }

    // A folder of alice's below her root, made as another client would; its number.
    static std::uint32_t MakeFolder(const std::string& path) {
        const std::string answer =
            peer_->Control(R"({"op": "create_folder", "user": "alice", "path": ")" + path + "\"}");
        const std::size_t at = answer.find("\"id\": ");
        EXPECT_NE(at, std::string::npos) << answer;
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(answer.substr(at + 6)));
    }

    // Waits (bounded) until the server's log shows the watch line in effect, `times` times.
    static bool WaitLogged(const std::string& idleLine, std::size_t times = 1) {
        return WaitInLog("\"idle_line\": \"" + idleLine + "\"", times);
    }

    // Waits (bounded) until the server's log holds `wanted`, `times` times.
    static bool WaitInLog(const std::string& wanted, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = CommandLog();
            std::size_t count = 0;
            for (std::size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) {
                ++count;
            }
            if (count >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Alice's settings over TLS to a server of the test's own.
    ConnectionSettings PeerSettings(const testing::MailboxPeer& peer) {
        ConnectionSettings settings = testing::SessionSettings(&context_, peer.ImapsPort(), kAuthLogin);
        settings.tls = 1;
        settings.trust = {peer.Certificate(), ""};
        return settings;
    }

    static std::string Watch(char sign, std::uint32_t folder) {
        return std::string(1, sign) + " " + std::to_string(kAlice) + " " + std::to_string(folder);
    }

    ProfileContext context_;
    RecordingHost host_;
    std::unique_ptr<MSNotificationsThread> watcher_;
};

TEST_F(FolderWatcherTest, ChangesOfWatchedFoldersArePublishedAndTheSetFollowsTheHost) {
    const std::uint32_t watched = MakeFolder("Watched");
    const std::uint32_t other = MakeFolder("Other");
    host_.SetFolders({{kAlice, watched}});
    StartWatcher({});
    ASSERT_TRUE(WaitLogged(Watch('+', watched)));
    // The host hears of each new set the server is told: what it kept may be stale.
    EXPECT_TRUE(host_.WaitWatchChanges(1));

    // A delivery and a new subfolder, as another client makes them.
    ASSERT_TRUE(Deliver("Watched"));
    MakeFolder("Watched/Child");
    EXPECT_TRUE(host_.WaitFor([&](const std::vector<Published>& seen, const std::vector<ULONG>&) {
        return HasChange(seen, 4, 5, watched) && HasChange(seen, 4, 3, watched);
    }));

    // The set changes: the new folder is added, the old one removed, each with one line.
    host_.SetFolders({{kAlice, other}});
    watcher_->FolderSetChanged();
    ASSERT_TRUE(WaitLogged(Watch('+', other)));
    ASSERT_TRUE(WaitLogged(Watch('-', watched)));
    EXPECT_EQ(host_.Listener(), std::vector<ULONG>{});  // nothing lost, nothing restored
    // A set that only loses a folder, then one that only gains it again.
    host_.SetFolders({});
    watcher_->FolderSetChanged();
    ASSERT_TRUE(WaitLogged(Watch('-', other)));
    host_.SetFolders({{kAlice, other}});
    watcher_->FolderSetChanged();
    ASSERT_TRUE(WaitLogged(Watch('+', other), 2));
    ASSERT_TRUE(host_.WaitWatchChanges(4));

    watcher_->RequestStop();
    EXPECT_EQ(watcher_->Join(), 0u);
    // At the start and at each of the three sets that differed.
    EXPECT_EQ(host_.WatchChanges(), 4u);
    EXPECT_EQ(watcher_->Watched(), (WatchedFolderSet{{kAlice, other}}));
    watcher_.reset();
    // "D" ended the idle command: the server logs its completion (after the client has gone on).
    EXPECT_TRUE(WaitInLog("VYNIDLE")) << CommandLog();
}

// A server that floods the idle connection without pause: the watcher reads it a slice at a
// time, so a change of its set goes out and a stop ends it while the flood goes on (the server
// logs the watch line as read during the flood, and the flood as ended by its client, not by its
// time).
TEST_F(FolderWatcherTest, AFloodHoldsNeitherASetChangeNorAStop) {
    const std::uint32_t first = MakeFolder("Flooded 1");
    const std::uint32_t second = MakeFolder("Flooded 2");
    host_.SetFolders({{kAlice, first}});
    StartWatcher({});
    ASSERT_TRUE(WaitLogged(Watch('+', first)));
    const std::string answer =
        peer_->Control(R"({"op": "flood_idle", "user": "alice", "owner": )" + std::to_string(kAlice) +
                       R"(, "folder": )" + std::to_string(first) + R"(, "seconds": 60})");
    ASSERT_NE(answer.find("\"flooded\": 1"), std::string::npos) << answer;
    ASSERT_TRUE(host_.WaitFor([](const std::vector<Published>& seen, const std::vector<ULONG>&) {
        return CountEvent(seen, kExtendedEventCode) >= 1000;
    }));

    host_.SetFolders({{kAlice, second}});
    watcher_->FolderSetChanged();
    ASSERT_TRUE(WaitLogged(Watch('+', second)));
    EXPECT_NE(CommandLog().find("\"flooding\": true, \"idle_line\": \"" + Watch('+', second) + "\""),
              std::string::npos);

    EXPECT_EQ(StopWatcher(), 0u);
    EXPECT_TRUE(WaitInLog("\"flood_end\": \"client\""));
    EXPECT_EQ(CommandLog().find("\"flood_end\": \"time\""), std::string::npos);
    EXPECT_EQ(host_.Listener(), std::vector<ULONG>{});
}

std::size_t CountChanges(const std::vector<Published>& seen, ULONG kind, ULONG type, std::uint32_t parent) {
    std::size_t count = 0;
    for (const Published& p : seen) {
        count += p.event == kExtendedEventCode && p.kind == kind && p.type == type && p.parentFolder == parent
                     ? 1
                     : 0;
    }
    return count;
}

// Bursts of deliveries over TLS, many pushes to a record: each one published exactly once.
TEST_F(FolderWatcherTest, EveryDeliveryOfABurstIsPublishedOnce) {
    const std::uint32_t folder = MakeFolder("Burst");
    host_.SetFolders({{kAlice, folder}});
    StartWatcher({});
    ASSERT_TRUE(WaitLogged(Watch('+', folder)));
    std::size_t total = 0;
    for (const std::size_t burst : {1u, 10u, 40u}) {
        SCOPED_TRACE(burst);
        for (std::size_t k = 0; k < burst; ++k) {
            ASSERT_TRUE(Deliver("Burst"));
        }
        total += burst;
        EXPECT_TRUE(host_.WaitFor([&](const std::vector<Published>& seen, const std::vector<ULONG>&) {
            return CountChanges(seen, 4, 5, folder) >= total;
        }));
    }
    EXPECT_EQ(StopWatcher(), 0u);
    EXPECT_TRUE(host_.WaitFor([&](const std::vector<Published>& seen, const std::vector<ULONG>&) {
        return CountChanges(seen, 4, 5, folder) == total;
    }));
}

// A folder opened while the watcher computes the set is not lost: the change sets the event again,
// and the next computation sends it.
TEST_F(FolderWatcherTest, AChangeWhileTheSetIsComputedIsSentToo) {
    const std::uint32_t first = MakeFolder("Computed 1");
    const std::uint32_t second = MakeFolder("Computed 2");
    const std::uint32_t third = MakeFolder("Computed 3");
    host_.SetFolders({{kAlice, first}});
    StartWatcher({});
    ASSERT_TRUE(WaitLogged(Watch('+', first)));
    host_.OnNextGet([&] {
        host_.SetFolders({{kAlice, first}, {kAlice, second}, {kAlice, third}});
        watcher_->FolderSetChanged();
    });
    host_.SetFolders({{kAlice, first}, {kAlice, second}});
    watcher_->FolderSetChanged();
    EXPECT_TRUE(WaitLogged(Watch('+', second)));
    EXPECT_TRUE(WaitLogged(Watch('+', third)));
}

TEST_F(FolderWatcherTest, ALostIdleConnectionIsToldAndOpenedAgainWithTheWholeSet) {
    // `restored`: the idle ran (its "+" lines written) before it ended, so the next connection is
    // a restored one. A connection the server drops at once may fail the "+" lines already,
    // which counts as a failed start: told (6) and retried, but nothing restored.
    struct Case {
        const char* name;
        const char* fault;
        bool restored;
    };
    const Case cases[] = {
        {"refused with NO",
         R"({"op": "fault", "kind": "refuse", "command": "VYNIDLE", "status": "NO", "text": "no"})", true},
        {"refused with BAD",
         R"({"op": "fault", "kind": "refuse", "command": "VYNIDLE", "status": "BAD", "text": "bad"})", true},
        {"dropped", R"({"op": "fault", "kind": "drop_request", "command": "VYNIDLE", "after_bytes": 1})",
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t folder = MakeFolder("Lost " + std::to_string(++round));
        host_.Clear();
        host_.SetFolders({{kAlice, folder}});
        ASSERT_NE(peer_->Control(c.fault).find("\"ok\": true"), std::string::npos);
        StartWatcher({900000, 10, 100});
        // Lost, then restored: the listener hears 6 and 7, every store gets 5.
        if (c.restored) {
            EXPECT_TRUE(host_.WaitFor([](const std::vector<Published>& seen, const std::vector<ULONG>& told) {
                return Count(told, kEventWatcherRestored) == 1 &&
                       CountEvent(seen, kEventConnectionRestored) == 1;
            }));
        }
        // The new connection watches the whole set again.
        EXPECT_TRUE(WaitLogged(Watch('+', folder)));
        const std::vector<ULONG> told = host_.Listener();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front(), static_cast<ULONG>(kEventWatcherLost));
        if (c.restored) {
            EXPECT_EQ(told, (std::vector<ULONG>{kEventWatcherLost, kEventWatcherRestored}));
        }
        ASSERT_TRUE(Deliver("Lost " + std::to_string(round)));
        EXPECT_TRUE(host_.WaitFor([&](const std::vector<Published>& seen, const std::vector<ULONG>&) {
            return HasChange(seen, 4, 5, folder);
        }));
        EXPECT_EQ(StopWatcher(), 0u);
    }
}

TEST_F(FolderWatcherTest, AStopDuringThePauseAfterAFailedLogonEndsTheWatcherAtOnce) {
    struct Case {
        const char* name;
        std::u16string password;
    };
    const Case cases[] = {{"wrong password", u"wrong"}, {"no password", u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        // A pause far longer than any test: only the stop can end it.
        StartWatcher({900000, 3600000, 100}, c.password);
        EXPECT_TRUE(host_.WaitFor([](const std::vector<Published>&, const std::vector<ULONG>& told) {
            return Count(told, kEventWatcherLost) == 1;
        }));
        EXPECT_NE(StopWatcher(), 0u);  // the logon's failure
        EXPECT_EQ(host_.Listener(), std::vector<ULONG>{kEventWatcherLost});
    }
}

TEST_F(FolderWatcherTest, AStopWhileIdleAndAStopBeforeTheFirstWaitBothEndIt) {
    const std::uint32_t folder = MakeFolder("Stopped");
    host_.SetFolders({{kAlice, folder}});
    // Stopped before it ran: the first wait sees the stop at once.
    ConnectionSettings settings = TlsSettings(&context_, kAuthLogin);
    MSNotificationsThread early(&host_, &context_, settings, {});
    early.RequestStop();
    ASSERT_EQ(early.Start(), 0);
    EXPECT_EQ(early.Join(), 0u);
    // Stopped while it waits with a keep-alive a quarter of an hour away.
    StartWatcher({});
    ASSERT_TRUE(WaitLogged(Watch('+', folder), 2));
    EXPECT_EQ(StopWatcher(), 0u);
}

// A server that closes connections quiet for two seconds: keep-alives keep the watcher's open, while
// a watcher without them loses its connection and says so.
TEST_F(FolderWatcherTest, KeepAlivesKeepAQuietConnectionOpen) {
    testing::MailboxPeer strict;
    ASSERT_TRUE(strict.Start({"--idle-timeout", "2"}));
    struct Case {
        const char* name;
        DWORD keepAliveMs;
        bool lost;
    };
    const Case cases[] = {{"keep-alive every 50 ms", 50, false}, {"no keep-alive", 900000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        const ConnectionSettings settings = PeerSettings(strict);
        MSNotificationsThread watcher(&host_, &context_, settings, {c.keepAliveMs, 3600000, 50});
        ASSERT_EQ(watcher.Start(), 0);
        // Three idle time-outs of quiet: long enough for the server to close a quiet connection.
        const bool lost =
            host_.WaitFor([](const std::vector<Published>&,
                             const std::vector<ULONG>& told) { return Count(told, kEventWatcherLost) != 0; },
                          std::chrono::seconds(c.lost ? 20 : 6));
        EXPECT_EQ(lost, c.lost);
        watcher.RequestStop();
        (void)watcher.Join();
    }
}

// A failed wait is not the end of the watcher: unless a stop was asked for, the connection is
// given up and opened again (6, then 7 and 5), so the store does not stop hearing the server.
TEST_F(FolderWatcherTest, AFailedWaitOpensTheConnectionAgainUnlessStopping) {
    const std::uint32_t folder = MakeFolder("Failed wait");
    host_.SetFolders({{kAlice, folder}});
    struct Case {
        const char* name;
        bool stopFirst;
    };
    for (const Case& c : {Case{"not stopping", false}, Case{"stopping", true}}) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        ConnectionSettings settings = TlsSettings(&context_, kAuthLogin);
        watcher_ = std::make_unique<MSNotificationsThread>(&host_, &context_, settings,
                                                           WatcherTimes{900000, 10, 50});
        std::atomic<int> waits{0};
        MSNotificationsThread* watcher = watcher_.get();
        watcher_->SetIdleWaitForTesting(
            [&, watcher](DWORD count, const WSAEVENT* events, DWORD milliseconds) {
                if (waits.fetch_add(1) == 0) {
                    if (c.stopFirst) {
                        watcher->RequestStop();
                    }
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WSA_WAIT_FAILED;
                }
                return WSAWaitForMultipleEvents(count, events, FALSE, milliseconds, FALSE);
            });
        ASSERT_EQ(watcher_->Start(), 0);
        if (c.stopFirst) {
            EXPECT_EQ(watcher_->Join(), 0u);
            watcher_.reset();
            EXPECT_EQ(host_.Listener(), std::vector<ULONG>{});
        } else {
            EXPECT_TRUE(host_.WaitFor([](const std::vector<Published>& seen, const std::vector<ULONG>& told) {
                return Count(told, kEventWatcherRestored) == 1 &&
                       CountEvent(seen, kEventConnectionRestored) == 1;
            }));
            EXPECT_EQ(host_.Listener(), (std::vector<ULONG>{kEventWatcherLost, kEventWatcherRestored}));
            EXPECT_EQ(StopWatcher(), 0u);
        }
    }
}

// A connection the server closes while the watcher idles (quiet too long, no keep-alives): the
// listener hears 6, the watcher pauses, logs on again, sends VYNIDLE and the whole set, then the
// listener hears 7 and every store gets 5.
TEST_F(FolderWatcherTest, AConnectionDroppedWhileIdleIsRestoredWithTheWholeSet) {
    testing::MailboxPeer strict;
    ASSERT_TRUE(strict.Start({"--idle-timeout", "2"}));
    const std::string answer =
        strict.Control(R"({"op": "create_folder", "user": "alice", "path": "Dropped"})");
    const std::size_t at = answer.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << answer;
    const auto folder = static_cast<std::uint32_t>(std::stoul(answer.substr(at + 6)));
    host_.SetFolders({{kAlice, folder}});
    const ConnectionSettings settings = PeerSettings(strict);
    MSNotificationsThread watcher(&host_, &context_, settings, {900000, 10, 50});
    ASSERT_EQ(watcher.Start(), 0);
    EXPECT_TRUE(host_.WaitFor([](const std::vector<Published>& seen, const std::vector<ULONG>& told) {
        return Count(told, kEventWatcherRestored) >= 1 && CountEvent(seen, kEventConnectionRestored) >= 1;
    }));
    // The whole set went out on both connections.
    const std::string line = "\"idle_line\": \"" + Watch('+', folder) + "\"";
    const auto sentTwice = [&] {
        const std::string log = win32::test::ReadTextFile(strict.LogPath());
        std::size_t sent = 0;
        for (std::size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) {
            ++sent;
        }
        return sent >= 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sentTwice() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(sentTwice());
    watcher.RequestStop();
    EXPECT_EQ(watcher.Join(), 0u);
    const std::vector<ULONG> told = host_.Listener();
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[0], static_cast<ULONG>(kEventWatcherLost));
    EXPECT_EQ(told[1], static_cast<ULONG>(kEventWatcherRestored));
}

}  // namespace
}  // namespace sorvan
