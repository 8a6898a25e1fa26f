// The connection checker driven second by second on a stepped clock, over a context whose hooks
// hand out memory stores and record what the checker asks of them; and one started checker.
#include "mapi/common/connection/connection_checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/text/format.h"
#include "lib/fuse/testing/model_tree.h"
#include "mapi/common/log/log_service.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using mapi::test::MemoryStore;
using testing::RecordingSync;

// The platform clock, in seconds since 1970, stepped by the tests.
std::atomic<std::int64_t> g_now{1'700'000'000};
// Turns the stepped Unix seconds into the platform's file time, which counts 100 ns ticks from
// 1601; the constant is the distance from 1601 to 1970 in those ticks. 1'700'000'000 s becomes
// 17'000'000'000'000'000 + 116'444'736'000'000'000 = 133'444'736'000'000'000.
ULONGLONG SteppedClock() {
    return static_cast<ULONGLONG>(g_now.load()) * 10'000'000ULL + 116444736000000000ULL;
}

struct Balloon {
    std::string text;
    int icon;
    int category;
    int phase;
};

// Stands in for the add-in and keeps what the checker shows or requests. A started checker calls
// in from its own thread, so the lists are written under the mutex and the readers hand out
// copies, which a test can walk without holding the lock.
class RecordingAddin final : public AddinServices {
public:
    void ShowBalloon(const std::string&, const std::string& text, int icon, int category, bool,
                     int phase) override {
        std::lock_guard lock(mutex_);
        balloons_.push_back({text, icon, category, phase});
    }
    std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) override {
        return DefaultQuotaPercent(used, limit, text);
    }
    // SetWorkOffline builds its registry key with this same level. The two have to agree, or the
    // checker could look for the switch under another key than the one the tests write.
    int OutlookVersionLevel() override { return kOutlookVersionUnknown; }
    void RequestUIThreadAction(int action) override {
        std::lock_guard lock(mutex_);
        actions_.push_back(action);
    }
    std::vector<Balloon> Balloons() {
        std::lock_guard lock(mutex_);
        return balloons_;
    }
    // The connection balloons' texts as their numbers (0 for another text).
    std::vector<int> ConnectionTexts() {
        std::vector<int> ids;
        // Goes through Balloons(), which takes and releases the lock itself. Holding mutex_ around
        // this loop as well would deadlock, as std::mutex cannot be locked twice by one thread.
        for (const Balloon& b : Balloons()) {
            if (b.category != kBalloonConnection) {
                continue;
            }
            int id = 0;
            for (int candidate : {15182, 15183, 15217, 15218}) {
                if (b.text == LoadLanguageString(candidate)) {
                    id = candidate;
                }
            }
            ids.push_back(id);
        }
        return ids;
    }
    std::vector<int> Actions() {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        balloons_.clear();
        actions_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Balloon> balloons_;
    std::vector<int> actions_;
};

// Drives recorded by the factory.
struct DriveLog {
    std::mutex mutex;
    std::vector<std::string> events;
    bool failStart = false;
};
// Global because the engines are made by a plain function that knows no fixture, and because a
// "stop" has to be readable after the engine that wrote it is gone. TearDown empties it for the
// next test.
DriveLog g_drives;

class RecordingEngine final : public Rido::Engine {
public:
    int Start(const char* drive, bool, int) override {
        // The letter is copied so that Stop can name the drive later without relying on the
        // caller's pointer.
        drive_ = drive;
        std::lock_guard lock(g_drives.mutex);
        // The event is written before the result is chosen, so a refused start leaves a "start"
        // too. Two refused starts of Q: therefore read "start Q:", "start Q:", with no "stop"
        // between them.
        g_drives.events.push_back("start " + drive_);
        return g_drives.failStart ? -1 : 0;
    }
    int Stop() override {
        std::lock_guard lock(g_drives.mutex);
        g_drives.events.push_back("stop " + drive_);
        return 0;
    }
    bool CreateRoot() override { return false; }

private:
    std::string drive_;
};

std::unique_ptr<Rido::Engine> MakeEngine(ProfileContext&) {
    return std::make_unique<RecordingEngine>();
}

std::vector<std::string> TakeDriveEvents() {
    std::lock_guard lock(g_drives.mutex);
    // Reads and empties the list under one lock, so the next call returns just the events that
    // came after this one.
    return std::exchange(g_drives.events, {});
}

// Builds a profile context over hooks that return memory stores, with the clock, the registry
// file, the add-in and the log replaced as well. A test usually logs on with LogOn, makes a
// checker with MakeChecker, calls FirstCheck once and then moves time with Step. Nothing runs in
// the background unless a test installs startConnectionChecker itself, so the results do not
// depend on thread timing.
class ConnectionCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        win32::SetClock(&SteppedClock);
        log_ = std::make_unique<testing::ScopedLogCapture>();
        addin_.Clear();
        win32::SetRegistryFile(directory_ / "registry.reg");
        // The add-in double is a member of the fixture. The former services are kept so that
        // TearDown can put them back before the double is destroyed.
        previousAddin_ = SetAddinServices(&addin_);
        services_.buildWrappedStoreEntryId = [](std::vector<BYTE>* wrapped) {
            *wrapped = {9, 8, 7, 6};
            return S_OK;
        };
        services_.openRemoteStore = [this](ProfileContext&, const ConnectionSettings&, LPMAPISUP,
                                           LPSPropValue, bool spoolerSide, IMsgStore** store) -> HRESULT {
            std::lock_guard lock(connectsMutex_);
            // Recorded before accept_ is looked at, so connects_ lists refused attempts as well as
            // successful ones. The retry gaps are measured from these times.
            connects_.push_back({g_now.load(), spoolerSide});
            if (!accept_) {
                return MAPI_E_NETWORK_ERROR;
            }
            *store = MemoryStore::Create();
            return S_OK;
        };
        services_.makeWrapperStore = [](ProfileContext&, LPSPropValue, LPMAPISUP, IMsgStore*,
                                        const ConnectionSettings&, bool, IMsgStore** wrapper) -> HRESULT {
            *wrapper = MemoryStore::Create();
            return S_OK;
        };
        services_.interruptConnection = [this](IMsgStore*) { ++interrupts_; };
        services_.stopNotificationsThread = [this](IMsgStore*) { ++watchersStopped_; };
        services_.dropNotificationListener = [this](IMsgStore*) { ++listenersDropped_; };
        // The hooks go in before the context is made. Tests that add another hook call this again
        // and then build a new context for it.
        SetProfileServices(services_);
        context_ = std::make_unique<ProfileContext>(this, "ann");
        LPSPropValue values = testing::ProfileServiceValues().Copy();
        ASSERT_NE(values, nullptr);
        context_->SetRemoteServiceProps(values);
        ConnectionSettings settings;
        settings.context = context_.get();
        settings.host = u"imap.example";
        settings.port = 143;
        settings.user = u"ann";
        settings.password = u"secret";
        context_->SetConnectionSettings(settings);
        context_->SetSynchroniser(sync_);
    }
    // The checker was built on a reference to the context, so it goes first, and the hooks and the
    // clock stay until both are gone. Tests that loop over cases call TearDown and SetUp by hand,
    // and the framework calls TearDown once more at the end, so it has to leave a state SetUp can
    // start from. accept_, the counters and sync_ are not reset by either; a looping test must
    // bring them back itself.
    void TearDown() override {
        checker_.reset();
        context_.reset();
        SetProfileServices({});
        SetAddinServices(previousAddin_);
        win32::SetRegistryFile("");
        win32::SetClock(nullptr);
        log_.reset();
        TakeDriveEvents();
        g_drives.failStart = false;
    }

    // Both wrapper stores, and with `connected` both server stores too; cached mode with an
    // offline store when asked.
    void LogOn(bool cached, bool connected) {
        if (cached) {
            IMsgStore* offline = MemoryStore::Create();
            context_->AttachStore(ProfileContext::kOfflineStore, offline);
            // Gives up the reference from Create. The store lives on through the context, from
            // which later tests fetch it again with GetOfflineMsgStore.
            offline->Release();
            context_->SetHasOfflineStore(true);
        }
        // The wrapper stores come first and then, if asked for, the server stores, each time the
        // store side before the spooler side. A failed assertion leaves only this helper; the
        // calling test runs on.
        ASSERT_EQ(context_->ConnectLogon(nullptr, false), S_OK);
        ASSERT_EQ(context_->ConnectLogon(nullptr, true), S_OK);
        if (connected) {
            ASSERT_EQ(context_->ConnectBackEnd(nullptr, false), S_OK);
            ASSERT_EQ(context_->ConnectBackEnd(nullptr, true), S_OK);
        }
        // Forgets the connects made by the logon itself, so that the list holds only what the
        // checker tries afterwards.
        connects_.clear();
    }
    void MakeChecker(bool startIdle = true) {
        ConnectionChecker::Options options;
        // With all three times at zero, a second of the loop costs no real time and a job that
        // does not end is given up at once. Time passes only through g_now, which Step moves.
        options.secondMs = 0;
        options.jobWaitStepMs = 0;
        options.jobWaitLimitMs = 0;
        options.startIdle = startIdle;
        options.driveEngine = &MakeEngine;
        checker_ = std::make_unique<ConnectionChecker>(*context_, options);
    }
    // Seconds of the loop, the clock moving one second before each.
    void Step(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            ++g_now;
            ASSERT_FALSE(checker_->RunSecond());
        }
    }
    bool HasServer(bool spoolerSide) {
        return context_->HasStore(spoolerSide ? ProfileContext::kSpoolerSideServerStore
                                              : ProfileContext::kStoreSideServerStore);
    }
    int CountLines(const std::string& text) {
        // Compares whole lines, not parts, over everything logged since SetUp. A test interested
        // in one stretch has to subtract the count from before it.
        const auto lines = log_->Lines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == text; }));
    }
    void SetRegistryValue(HKEY root, const std::string& keyName, const char* value, DWORD type,
                          const std::vector<BYTE>& data) {
        ASSERT_EQ(win32::test::SetRegistryValue(root, keyName, value, type, data), ERROR_SUCCESS);
    }
    void DeleteRegistryValue(HKEY root, const std::string& keyName, const char* value) {
        HKEY key = nullptr;
        // Opens the key without creating it, so an earlier SetRegistryValue must have made it. The
        // result of the delete is not looked at: a value that is already gone is no failure.
        ASSERT_EQ(RegOpenKeyExA(root, keyName.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        (void)RegDeleteValueA(key, value);
        RegCloseKey(key);
    }
    void SetWorkOffline(bool on) {
        // The key is made for profile "ann", the name SetUp gives the context. Only the first byte
        // differs between on and off; the other three stay 0.
        SetRegistryValue(HKEY_CURRENT_USER, WorkOfflineKeyNames("ann", kOutlookVersionUnknown)[0], "00030398",
                         REG_BINARY, {static_cast<BYTE>(on ? 1 : 0), 0, 0, 0});
    }

    struct Connect {
        std::int64_t time;
        bool spoolerSide;
    };

    win32::test::TemporaryDirectory directory_;
    std::unique_ptr<testing::ScopedLogCapture> log_;
    RecordingAddin addin_;
    AddinServices* previousAddin_ = nullptr;
    ProfileServices services_;
    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    std::unique_ptr<ProfileContext> context_;
    std::unique_ptr<ConnectionChecker> checker_;
    std::mutex connectsMutex_;
    std::vector<Connect> connects_;
    // Atomic, like the counters below, because a started checker runs the hooks on its own thread
    // while the test changes or reads them.
    std::atomic<bool> accept_{true};
    std::atomic<int> interrupts_{0};
    std::atomic<int> watchersStopped_{0};
    std::atomic<int> listenersDropped_{0};
};

TEST_F(ConnectionCheckerTest, AnErrorDisconnectRetriesAtTenThenOneMoreUpToThirty) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    EXPECT_EQ(checker_->Interval(), 1);
    context_->NoteConnectionState(false);
    accept_ = false;
    const std::int64_t failed = g_now.load();
    // Checks each second until the failure is 5 s old.
    while (CountLines("Sorvan connection is down; disconnect") == 0) {
        Step(1);
        // Ends the test if the disconnect never comes; without it this loop would run for ever.
        ASSERT_LE(g_now.load() - failed, 6);
    }
    const std::int64_t disconnected = g_now.load();
    EXPECT_EQ(disconnected - failed, ConnectionChecker::kErrorGraceSeconds);
    // The checks at ages 1, 2, 3 and 4 s each ask for another look; the one at 5 s reaches the
    // grace time and disconnects instead, so four lines and not five.
    EXPECT_EQ(CountLines("Remote connection error state; recheck in one second"), 4);
    EXPECT_EQ(CountLines("Disconnected from sorvan server"), 1);
    EXPECT_FALSE(HasServer(false));
    EXPECT_FALSE(HasServer(true));
    EXPECT_EQ(interrupts_, 2);
    EXPECT_EQ(watchersStopped_, 2);
    EXPECT_EQ(listenersDropped_, 1);
    EXPECT_EQ(checker_->Interval(), 10);

    // 573 seconds. The gaps 10, 11, ... 30 add up to 420, and the two further gaps of 30 compared
    // below bring that to 480, so the stretch is long enough; the attempts after that are cut off
    // by the resize.
    Step(10 + 11 + 12 + 18 * 30);
    std::vector<std::int64_t> gaps;
    std::int64_t last = disconnected;
    for (const Connect& c : connects_) {
        // The store side is tried first and its failure ends the attempt, so each retry leaves one
        // entry here and the gaps are those between whole retries.
        EXPECT_FALSE(c.spoolerSide) << "a failing store side skips the spooler side";
        gaps.push_back(c.time - last);
        last = c.time;
    }
    std::vector<std::int64_t> expected;
    for (int gap = 10; gap <= 30; ++gap) {
        expected.push_back(gap);
    }
    expected.insert(expected.end(), {30, 30});
    ASSERT_GE(gaps.size(), expected.size());
    gaps.resize(expected.size());
    EXPECT_EQ(gaps, expected);
    EXPECT_EQ(CountLines("Try to reconnect to sorvan server"), static_cast<int>(connects_.size()));
}

TEST_F(ConnectionCheckerTest, AFailureThatClearsWithinTheGraceKeepsTheStores) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    context_->NoteConnectionState(false);
    // The failure is 3 s old when it clears, inside the 5 s grace: three rechecks have been logged
    // and no store has been dropped. The ten seconds after it show that the old failure is not
    // acted on later.
    Step(3);
    context_->NoteConnectionState(true);
    Step(10);
    EXPECT_EQ(CountLines("Remote connection error state; recheck in one second"), 3);
    EXPECT_EQ(CountLines("Sorvan connection is down; disconnect"), 0);
    EXPECT_TRUE(HasServer(false));
    EXPECT_TRUE(HasServer(true));
    EXPECT_TRUE(addin_.Balloons().empty());
}

TEST_F(ConnectionCheckerTest, LaterFailuresKeepTheFirstTime) {
    // The clock is global and runs on from test to test. This test compares absolute times, so it
    // sets the clock first; the others only use differences.
    g_now = 1'700'000'100;
    context_->NoteConnectionState(false);
    g_now += 3;
    context_->NoteConnectionState(false);
    // The second failure, 3 s later, must not move the date. The grace time is counted from it, so
    // a failure repeated each second would otherwise never grow old enough for a disconnect.
    EXPECT_EQ(context_->FirstErrorDate(), 1'700'000'100);
    context_->SetConnectionLostPending(true);
    context_->SetReconnectAfterError(true);
    // One success wipes the whole error state: the date goes back to 0, which stands for no error,
    // and both flags set above are lowered.
    context_->NoteConnectionState(true);
    EXPECT_EQ(context_->FirstErrorDate(), 0);
    EXPECT_FALSE(context_->ConnectionLostPending());
    EXPECT_FALSE(context_->ReconnectAfterError());
}

TEST_F(ConnectionCheckerTest, ADisconnectRepairedSoonShowsNoBalloonALongOneShowsTheLossOnce) {
    struct Case {
        const char* name;
        int downSeconds;  // after the disconnect, before the server accepts again
        std::vector<int> balloons;
    };
    // With gaps of 10, 11, 12, 13, 14 and 15 s the retries fall 10, 21, 33, 46, 60 and 75 s after
    // the disconnect. A server down for 5 s is found again by the first of them, before the loss
    // is due to be told at 30 s, so nothing is shown, not even "connected".
    const Case cases[] = {
        {"repaired at the first retry", 5, {}},
        // The loss is told 30 s after the disconnect; the retries after it (at 33, 46 and 60 s)
        // show "connecting" and, failing, "lost", and the connect at 75 s "connected".
        {"down for a minute", 60, {15217, 15183, 15182, 15183, 15182, 15183, 15182, 15183, 15218}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogOn(false, true);
        MakeChecker();
        checker_->FirstCheck();
        context_->NoteConnectionState(false);
        accept_ = false;
        while (CountLines("Disconnected from sorvan server") == 0) {
            Step(1);
        }
        Step(c.downSeconds);
        // Also restores the flag for the next case, as SetUp does not touch it.
        accept_ = true;
        while (!HasServer(true)) {
            Step(1);
        }
        // In the short case the connect came at 10 s, so these 40 s run past the 30 s mark, and a
        // loss balloon left pending would turn up.
        Step(40);
        EXPECT_EQ(addin_.ConnectionTexts(), c.balloons);
        EXPECT_EQ(CountLines("Reconnected to sorvan server"), 1);
        EXPECT_TRUE(HasServer(false));
    }
}

TEST_F(ConnectionCheckerTest, AFirstConnectInCachedModeShowsConnectingThenConnected) {
    LogOn(true, false);
    context_->SetFlag(ProfileContext::kProfileNotChanged, true);
    MakeChecker(false);
    accept_ = false;
    checker_->FirstCheck();
    EXPECT_EQ(CountLines("Connect to sorvan server"), 1);
    EXPECT_EQ(CountLines("Reconnect failed; retry in 2 seconds"), 1);
    // In a first connect the balloons come at once, without the 30 s delay that applies after a
    // disconnect: "connecting", then "lost" for the refused attempt.
    EXPECT_EQ(addin_.ConnectionTexts(), (std::vector<int>{15183, 15182}));
    addin_.Clear();
    accept_ = true;
    // The retry is due 2 s after the failed attempt, as the logged line says, so the second step
    // is the one that connects.
    Step(2);
    EXPECT_TRUE(HasServer(false));
    EXPECT_TRUE(HasServer(true));
    EXPECT_EQ(addin_.ConnectionTexts(), (std::vector<int>{15183, 15218}));
    EXPECT_EQ(CountLines("Connected to sorvan server"), 1);
    EXPECT_EQ(checker_->Interval(), 1);
}

// A connect that does not start the synchroniser once kept the idle start interval: the next
// check 68 years away, and no failure ever noticed.
TEST_F(ConnectionCheckerTest, AConnectWithoutTheSynchroniserChecksAgainWithinThirtySeconds) {
    LogOn(false, false);
    MakeChecker(true);
    checker_->FirstCheck();
    ASSERT_TRUE(HasServer(false));
    EXPECT_EQ(sync_->starts, 0);
    EXPECT_EQ(checker_->Interval(), 1);
    context_->NoteConnectionState(false);
    accept_ = false;
    // One second more than the longest interval, so at least one check has to fall into it. With
    // the interval at 1 the failure is noticed at once and its 5 s grace ends well inside the
    // stretch.
    Step(ConnectionChecker::kMaxInterval + 1);
    EXPECT_EQ(CountLines("Sorvan connection is down; disconnect"), 1);
    EXPECT_FALSE(HasServer(false));
}

TEST_F(ConnectionCheckerTest, EveryCheckLeavesAtMostThirtySeconds) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    // Values a check must not leave behind: 0 is below the shortest interval, 31 is one over the
    // longest, and kIdleInterval would put the next check out of reach. The interval goes in and
    // comes back through the pointer.
    for (int interval : {0, 31, ConnectionChecker::kIdleInterval}) {
        SCOPED_TRACE(interval);
        int value = interval;
        checker_->CheckConnectionStatus(&value, false);
        EXPECT_GE(value, 1);
        EXPECT_LE(value, ConnectionChecker::kMaxInterval);
    }
}

TEST_F(ConnectionCheckerTest, ThrottledLinesComeOnceInThirtyOneChecks) {
    struct Case {
        const char* name;
        bool cached;
        bool workOffline;
        const char* line;
    };
    const Case cases[] = {
        {"online, cached", true, false, "Connection check successfull"},
        {"the switch in non-cached mode", false, true,
         "CheckConnectionStatus - non-cached message store; force online mode"},
        {"offline, cached", true, true, "Already disconnected from remote server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogOn(c.cached, true);
        SetWorkOffline(c.workOffline);
        MakeChecker(false);
        checker_->FirstCheck();
        Step(1);  // the switch, when on, drops the stores at these first checks
        const int before = CountLines(c.line);
        // 93 is three times 31, so wherever the throttle stands at the start, exactly three of the
        // lines fall into this stretch. A number that is not a multiple of 31 would make the count
        // depend on the start.
        Step(93);
        EXPECT_EQ(CountLines(c.line) - before, 3);
    }
}

TEST_F(ConnectionCheckerTest, TheWorkOfflineSwitchInCachedAndNonCachedMode) {
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "non-cached");
        TearDown();
        SetUp();
        LogOn(cached, true);
        MakeChecker(false);
        checker_->FirstCheck();
        SetWorkOffline(true);
        Step(5);
        EXPECT_EQ(CountLines("Switch to offline mode"), cached ? 1 : 0);
        EXPECT_EQ(CountLines("Switched to offline mode"), cached ? 1 : 0);
        EXPECT_EQ(HasServer(false), !cached);
        EXPECT_EQ(HasServer(true), !cached);
        // Going offline by the switch is no failure: no error date is left, so the grace time and
        // the growing retry gaps do not come into play.
        EXPECT_EQ(context_->FirstErrorDate(), 0);
        SetWorkOffline(false);
        Step(2);
        EXPECT_TRUE(HasServer(false));
        EXPECT_TRUE(HasServer(true));
        // Coming back from the switch is logged as a plain connect and not as a reconnect, which
        // belongs to lost connections. In non-cached mode the stores were never dropped, so there
        // is nothing to connect.
        EXPECT_EQ(CountLines("Connect to sorvan server"), cached ? 1 : 0);
        EXPECT_EQ(CountLines("Try to reconnect to sorvan server"), 0);
    }
}

TEST_F(ConnectionCheckerTest, TheSwitchValuesThatMeanOnline) {
    LogOn(true, true);
    MakeChecker(false);
    const std::string key = WorkOfflineKeyNames("ann", kOutlookVersionUnknown)[0];
    struct Case {
        const char* name;
        std::vector<BYTE> data;
        bool offline;
    };
    const Case cases[] = {
        {"first byte 0", {0, 1}, false},
        {"empty", {}, false},
        {"first byte 1", {1}, true},
    };
    // Only the first byte decides: {0, 1} is online although a later byte is set, and a value with
    // no bytes counts as online too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRegistryValue(HKEY_CURRENT_USER, key, "00030398", REG_BINARY, c.data);
        EXPECT_EQ(checker_->IsWorkOffline(false), c.offline);
    }
    // Pairs waiting to be signalled keep the profile online unless forced.
    const BYTE first[] = {1, 2, 3};
    const BYTE second[] = {4, 5};
    context_->AddEntryIdPair(sizeof first, first, sizeof second, second);
    // The registry still holds {1} from the last case, so the pair alone is what makes this false.
    // With the argument true the pair is passed over and the switch counts again.
    EXPECT_FALSE(checker_->IsWorkOffline(false));
    EXPECT_TRUE(checker_->IsWorkOffline(true));
}

TEST_F(ConnectionCheckerTest, TheDriveFollowsFuseDrive) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    const std::string product = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
    // Gives the bytes without a closing NUL, so the values also show that the checker reads a
    // string stored that way.
    auto text = [](std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        std::vector<BYTE> value;  // empty with `remove`
        bool remove;
        std::vector<std::string> events;
        std::string drive;
    };
    // The cases build on each other: each starts with the drive the one before left. One letter,
    // small or capital, with or without a colon, names a drive; other text is ignored and keeps
    // the running drive; an empty or missing value stops it. A change of letter stops the old
    // drive before it starts the new one.
    const Case cases[] = {
        {"a letter and colon", text("m:"), false, {"start M:"}, "M:"},
        {"the same letter", text("M"), false, {}, "M:"},
        {"another letter", text("N"), false, {"stop M:", "start N:"}, "N:"},
        {"two letters are ignored", text("NO"), false, {}, "N:"},
        {"a path is ignored", text("N:\\"), false, {}, "N:"},
        {"empty stops", text(""), false, {"stop N:"}, ""},
        {"back", text("p"), false, {"start P:"}, "P:"},
        {"deleted stops", {}, true, {"stop P:"}, ""},
    };
    Step(1);  // the drive is examined in the first second, then every fifth
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove) {
            DeleteRegistryValue(HKEY_LOCAL_MACHINE, product, "FuseDrive");
        } else {
            SetRegistryValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, c.value);
        }
        // Five seconds hold exactly one look at the value, so each case is taken up once and its
        // events are complete when they are read.
        Step(5);
        EXPECT_EQ(TakeDriveEvents(), c.events);
        EXPECT_EQ(checker_->Drive(), c.drive);
    }
    // A drive that cannot start is tried again at the next step.
    g_drives.failStart = true;
    SetRegistryValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, text("q"));
    // Ten seconds hold two looks, hence two starts. A drive that was refused is not kept as the
    // current one, which is why Drive() stays empty and the same letter is tried again.
    Step(10);
    EXPECT_EQ(TakeDriveEvents(), (std::vector<std::string>{"start Q:", "start Q:"}));
    EXPECT_EQ(checker_->Drive(), "");
    g_drives.failStart = false;
    Step(5);
    // Finish stops the drive that is still running; the start before it came from the look in the
    // five seconds above.
    checker_->Finish();
    EXPECT_EQ(TakeDriveEvents(), (std::vector<std::string>{"start Q:", "stop Q:"}));
}

TEST_F(ConnectionCheckerTest, TheDriveWaitsForTheLogFolder) {
    // The log service drops lines until a logon opens its folder: a drive refused before that
    // would be told to no one, so the drive step waits for the folder.
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid", "FuseDrive", REG_SZ, {'m'});
    MAPILogService::Start();
    // Long enough for looks in the 1st and 6th second, both held back because no log folder is
    // open.
    Step(7);
    EXPECT_TRUE(TakeDriveEvents().empty());
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(directory_ / "ann", 0, 0));
    // The 8th second is not one of the regular ones (1, 6, 11), so a held-back drive step stays
    // due and runs in the first second after the folder opens.
    Step(1);
    EXPECT_EQ(TakeDriveEvents(), (std::vector<std::string>{"start M:"}));
    checker_->Finish();
    EXPECT_EQ(MAPILogService::Shutdown(), 0);
}

// The drive's engine for real: a small tree mounted through libdokan.so over FUSE.
Rido::testing::Model g_driveModel;
std::unique_ptr<Rido::Engine> MakeMountingEngine(ProfileContext&) {
    return std::make_unique<Rido::testing::ModelEngine>(&g_driveModel);
}

// Polls in real time, at most 500 times 10 ms, about 5 s. The stepped clock is no help here, since
// the mount appears and goes on its own time.
bool WaitMounted(const std::string& folder, bool mounted) {
    for (int i = 0; i < 500; ++i) {
        if (win32::IsMountPoint(folder) == mounted) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

TEST_F(ConnectionCheckerTest, FuseDriveMountsAndUnmountsTheDrive) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        const char* ci = std::getenv("CI");
        // Where CI is "true" a missing device is a failure, as a skip there would let the real
        // mount go untested without notice. Elsewhere the test is skipped.
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "/dev/fuse is missing";
        }
        GTEST_SKIP() << "/dev/fuse is missing";
    }
    LogOn(false, true);
    g_driveModel.Put("status.txt", false, "mounted by the checker");
    const std::string mount = directory_.Path() + "/drive-k";
    // Maps drive K: to a folder in the temporary directory, so that the mount lands there. The + 1
    // takes in the closing NUL of the string.
    SetRegistryValue(HKEY_LOCAL_MACHINE, win32::kDosDevicesKey, "K:", REG_SZ,
                     std::vector<BYTE>(mount.c_str(), mount.c_str() + mount.size() + 1));
    // The library's own copy of the platform reads the same registry file.
    win32::test::ScopedEnvironment environment;
    environment.Set("SORVAN_REGISTRY_FILE", win32::RegistryFile());
    Rido::test::SetLibraryFolder(std::filesystem::path(SORVAN_DOKAN_LIBRARY).parent_path().string());
    // Waits through the platform's sleep return at once. WaitMounted calls usleep, which the hook
    // does not touch, so it still waits for real.
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    ConnectionChecker::Options options;
    options.secondMs = 0;
    options.jobWaitStepMs = 0;
    options.jobWaitLimitMs = 0;
    options.driveEngine = &MakeMountingEngine;
    checker_ = std::make_unique<ConnectionChecker>(*context_, options);
    checker_->FirstCheck();
    Step(1);
    const std::string product = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
    SetRegistryValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, {'k'});
    Step(5);
    EXPECT_EQ(checker_->Drive(), "K:");
    EXPECT_EQ(CountLines("OLK Rido Engine started using drive K:"), 1);
    ASSERT_TRUE(WaitMounted(mount, true));
    std::ifstream in(mount + "/status.txt");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "mounted by the checker");
    // Closed before the drive is stopped further down, because an open file can keep a mount busy.
    in.close();
    // A second checker of the home (another process's, as the same registry tells it K:) finds
    // the folder mounted: it says so once in its 30 seconds and leaves the first drive serving.
    {
        ConnectionChecker second(*context_, options);
        second.FirstCheck();
        // Thirty seconds hold six looks at the drive, at 1, 6, 11, 16, 21 and 26, yet the refusal
        // may be logged only once.
        for (int i = 0; i < 30; ++i) {
            ++g_now;
            ASSERT_FALSE(second.RunSecond());
        }
        EXPECT_EQ(second.Drive(), "");
        EXPECT_EQ(CountLines("Drive K: is already mounted by another process"), 1);
    }
    // Checked after the second checker has been destroyed: its end must not take down a mount it
    // did not make.
    EXPECT_EQ(checker_->Drive(), "K:");
    EXPECT_TRUE(win32::IsMountPoint(mount));
    SetRegistryValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, {});
    Step(5);
    EXPECT_EQ(checker_->Drive(), "");
    EXPECT_EQ(CountLines("OLK Rido Engine stopped"), 1);
    EXPECT_TRUE(WaitMounted(mount, false));
    checker_->Finish();
    // The sleep hook and the library folder outlast the test, so they are put back once the drive
    // has stopped.
    win32::test::SetSleepHook(nullptr);
    Rido::test::SetLibraryFolder("");
}

TEST_F(ConnectionCheckerTest, AJobStuckOnTheConnectionIsInterruptedAndTheCheckerGoesOn) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    sync_->jobs = 1;  // never ends by itself
    context_->NoteConnectionState(false);
    // The disconnect comes in the 5th second, and the first retry would be 10 s after it, so these
    // steps see the one and not the other. The wait for the job has a limit of 0 ms and gives up
    // at once.
    Step(6);
    EXPECT_EQ(sync_->workers, 0);
    EXPECT_EQ(CountLines("Disconnected from sorvan server"), 1);
    // One interrupt for the stuck job, then one per dropped server store.
    EXPECT_EQ(interrupts_, 3);
}

TEST_F(ConnectionCheckerTest, GetBackEndOrWaitWithZeroNeverWaitsAndWithATimeReturns) {
    LogOn(false, false);
    EXPECT_FALSE(context_->GetBackEndOrWait(false, 0));
    EXPECT_FALSE(context_->GetBackEndOrWait(false, -1)) << "no check requested without a checker";
    // A checker that never runs its loop: the wait ends at its limit.
    MakeChecker();
    // The 50 are real milliseconds. No thread runs the loop in this test, so the request is never
    // served and both waits end by their limit.
    checker_->RequestCheck(50);
    EXPECT_FALSE(context_->GetBackEndOrWait(false, 50));
    // The store is connected directly, without the checker. Once it is there the call returns true
    // whether or not a wait is allowed.
    ASSERT_EQ(context_->ConnectBackEnd(nullptr, false), S_OK);
    EXPECT_TRUE(context_->GetBackEndOrWait(false, 0));
    EXPECT_TRUE(context_->GetBackEndOrWait(false, 50));
}

TEST_F(ConnectionCheckerTest, ARequestedCheckEndsTheCycleAtOnce) {
    LogOn(false, true);
    MakeChecker();
    checker_->FirstCheck();
    context_->NoteConnectionState(false);
    accept_ = false;
    // The disconnect falls in the 5th second and one second of the 10 s interval has gone, so the
    // next retry is still 9 s away when the check is requested.
    Step(6);
    ASSERT_EQ(checker_->Interval(), 10);
    accept_ = true;
    checker_->RequestCheck(1);  // times out at once: nothing runs the loop here
    Step(1);
    EXPECT_TRUE(HasServer(false));
    EXPECT_TRUE(HasServer(true));
}

TEST_F(ConnectionCheckerTest, SyncProgressBalloonsInCachedMode) {
    LogOn(true, true);
    MakeChecker(false);
    checker_->FirstCheck();
    sync_->stamp = 5;
    sync_->status.valid = true;
    sync_->status.hierarchyQueue = 4;
    sync_->status.folderTotal = 1;
    context_->SetPstFolderCount(2);
    Step(1);
    std::vector<Balloon> balloons = addin_.Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].category, kBalloonSyncInformation);
    EXPECT_EQ(balloons[0].text, format_internal::FormatToString(LoadLanguageString(15227), 4, 5));
    // No pair was ever added, yet the line comes: the submit queue's flag is up from the context's
    // start, and a check that finds the list empty lowers it and says so.
    EXPECT_EQ(CountLines("Submit queue cleared"), 1);
    // The same stamp again: no new report.
    Step(3);
    EXPECT_EQ(addin_.Balloons().size(), 1u);
}

TEST_F(ConnectionCheckerTest, PairsAreSignalledAtMostTenTimes) {
    LogOn(true, true);
    IMsgStore* offline = context_->GetOfflineMsgStore();
    ASSERT_NE(offline, nullptr);
    // The store's root folder opens by its entry ID.
    SizedSPropTagArray<1> tags = {1, {PR_IPM_SUBTREE_ENTRYID}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(offline->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
    const SBinary& existing = values[0].Value.bin;
    const BYTE first[] = {7, 7};
    const BYTE missing[] = {1, 1, 1};
    context_->AddEntryIdPair(sizeof first, first, existing.cb, existing.lpb);
    context_->AddEntryIdPair(sizeof first, first, sizeof missing, missing);
    // `existing` points into this buffer, so it may be freed only after AddEntryIdPair has read
    // the entry ID.
    MAPIFreeBuffer(values);
    offline->Release();
    MakeChecker(false);
    sync_->stamp = 1;
    sync_->status.valid = true;
    checker_->FirstCheck();
    for (int i = 0; i < 12; ++i) {
        ++sync_->stamp;  // a new run each check, so that the status is read again
        Step(1);
    }
    // The existing message's pair ten times; the missing one dropped at once.
    EXPECT_EQ(sync_->Changed().size(), 10u);
    // The first nine signals leave the pair in the list; the tenth uses it up, so that check logs
    // "cleared" instead. FirstCheck and the twelve steps make 13 checks, which leaves some over to
    // show that an eleventh signal does not come.
    EXPECT_EQ(CountLines("Submit queue cannot be cleared"), 9);
    EXPECT_EQ(CountLines("Submit queue cleared"), 1);
    EXPECT_FALSE(context_->HasEntryIdPairs());
}

// The pairs are worked off while the submit queue's flag is raised: from the context's start
// (the check that empties the list lowers it) and again after a submission on the server; a pair
// added while it is down waits for it.
TEST_F(ConnectionCheckerTest, PairsWaitForTheSubmitQueuesFlag) {
    LogOn(true, true);
    MakeChecker(false);
    sync_->stamp = 1;
    sync_->status.valid = true;
    checker_->FirstCheck();
    Step(1);
    EXPECT_FALSE(context_->SubmitQueueFlag());
    const BYTE first[] = {7, 7};
    // This ID opens no message, so the pair is dropped at its first try and one check with the
    // flag raised is enough to empty the list.
    const BYTE missing[] = {1, 1, 1};
    context_->AddEntryIdPair(sizeof first, first, sizeof missing, missing);
    Step(1);
    EXPECT_TRUE(context_->HasEntryIdPairs()) << "the flag is down";
    context_->SetSubmitQueueFlag(true);
    Step(1);
    EXPECT_FALSE(context_->HasEntryIdPairs());
    EXPECT_FALSE(context_->SubmitQueueFlag());
    // One from the start, when the list was empty, and one for the pair dropped just now.
    EXPECT_EQ(CountLines("Submit queue cleared"), 2);
}

// The program's checker: started with the context, it connects a non-cached logon's missing
// store when asked, and is joined when the context goes.
TEST_F(ConnectionCheckerTest, AStartedCheckerServesRequestsAndIsJoined) {
    ConnectionChecker::Options options;
    options.secondMs = 1000;
    services_.startConnectionChecker = ConnectionChecker::Starter(options);
    SetProfileServices(services_);
    context_ = std::make_unique<ProfileContext>(this, "bob");
    // Without service values the connect fails; the wait still ends.
    ASSERT_EQ(context_->ConnectLogon(nullptr, false), MAPI_E_UNCONFIGURED);
    EXPECT_FALSE(context_->GetBackEndOrWait(false, 100));
    context_.reset();  // joins the checker
    // Counted after the join. The checker logs from its own thread, so earlier the line might not
    // have been written yet.
    EXPECT_EQ(CountLines("Start checking connection for profile 'bob'"), 1);
}

TEST_F(ConnectionCheckerTest, TheAddinsActionFollowsEachCycleWhileCachedAndConnected) {
    struct Case {
        const char* name;
        bool cached;
        bool connected;
        std::size_t actions;
    };
    const Case cases[] = {
        {"cached, connected", true, true, 3},
        {"cached, offline", true, false, 0},
        {"non-cached", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogOn(c.cached, true);
        if (!c.connected) {
            // The logon has connected the server stores even in this case; the switch is on before
            // the first check, which drops them, so that the cycles after it run offline.
            SetWorkOffline(true);
        }
        MakeChecker(false);
        checker_->FirstCheck();
        Step(3);
        // The interval is 1, so three steps are three cycles with one action each. The first check
        // adds none.
        EXPECT_EQ(addin_.Actions(), std::vector<int>(c.actions, ConnectionChecker::kConnectedUIAction));
    }
}

// A caller waiting for the back end wakes the checker, whose seconds here last a minute: the
// wait ends when the requested check has connected, long before the cycle would have.
TEST_F(ConnectionCheckerTest, AWaitingCallerGetsTheStoreOfTheCheckItRequested) {
    LogOn(false, false);
    // Refused from before the checker starts, so its first check cannot connect and the store seen
    // at the end must come from a later one.
    accept_ = false;
    ConnectionChecker::Options options;
    options.secondMs = 60'000;
    services_.startConnectionChecker = ConnectionChecker::Starter(options);
    SetProfileServices(services_);
    // Local to the test, so that its checker is joined when the body ends, while the hooks and the
    // fixture's members are still in place.
    ProfileContext context(this, "ann");
    context.SetConnectionSettings(*context_->GetConnectionSettings());
    LPSPropValue values = nullptr;
    ASSERT_EQ(context_->GetRemoteServiceProps(&values, nullptr), S_OK);
    context.SetRemoteServiceProps(values);
    ASSERT_EQ(context.ConnectLogon(nullptr, false), S_OK);
    // The first check may have run before the wrapper existed; either way no store is there.
    EXPECT_FALSE(context.GetBackEndOrWait(false, 0));
    accept_ = true;
    EXPECT_FALSE(context.GetBackEndOrWait(false, -1)) << "a negative time does not wait without limit";
    EXPECT_TRUE(context.GetBackEndOrWait(false, 10 * 60'000));
}

TEST_F(ConnectionCheckerTest, TheSelectedFolderIsSignalledWithEachFreshStatus) {
    LogOn(true, true);
    const BYTE folder[] = {0xAB, 0xCD, 0xEF};
    context_->SetCurrentSelectedFolder(sizeof folder, folder);
    MakeChecker(false);
    sync_->stamp = 1;
    sync_->status.valid = true;
    checker_->FirstCheck();
    const std::vector<BYTE> expected(folder, folder + sizeof folder);
    // The first check already reads a fresh status, so the folder is signalled once here. After
    // that it takes a new stamp, not just another second, to signal it again.
    EXPECT_EQ(sync_->Changed(), (std::vector<std::vector<BYTE>>{expected}));
    Step(2);  // the same run: nothing new
    EXPECT_EQ(sync_->Changed().size(), 1u);
    ++sync_->stamp;
    Step(1);
    EXPECT_EQ(sync_->Changed(), (std::vector<std::vector<BYTE>>{expected, expected}));
}

TEST_F(ConnectionCheckerTest, SyncCompletedIsReportedOnceAfterTheSecondFullRun) {
    LogOn(true, true);
    MakeChecker(false);
    sync_->stamp = 1;
    sync_->status.valid = true;
    checker_->FirstCheck();
    context_->CountSyncRun(true);
    ++sync_->stamp;
    Step(1);
    EXPECT_EQ(CountLines("Sync completed"), 0) << "one full run is the first download";
    context_->CountSyncRun(true);
    // Three more runs with empty queues after the second full one: the first of them reports the
    // completion and the others stay silent.
    for (int run = 0; run < 3; ++run) {
        ++sync_->stamp;
        Step(1);
    }
    EXPECT_EQ(CountLines("Sync completed"), 1);
    const std::vector<Balloon> balloons = addin_.Balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].text, LoadLanguageString(15031));
    EXPECT_EQ(balloons[0].category, kBalloonSyncInformation);
    // New work, then empty queues again: reported again.
    sync_->status.propertiesQueue = 2;
    ++sync_->stamp;
    Step(1);
    sync_->status.propertiesQueue = 0;
    ++sync_->stamp;
    Step(1);
    // Counted from the start of the test: the report after the second full run and the one after
    // the queue went from 2 back to 0.
    EXPECT_EQ(CountLines("Sync completed"), 2);
}

}  // namespace
}  // namespace sorvan
