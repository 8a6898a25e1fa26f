// The add-in's connection over the host stand-in: version levels and the passive cases, the sinks
// per level (all disconnected again), the single instance, UI actions from other threads, the
// address-list job on an injected cron clock, faults of the host's calls caught at every
// boundary.
#include "mapi/addin/addin_connect.h"
#include "mapi/addin/addin_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/addin/address_book_sync.h"
#include "mapi/addin/calendar_options_check.h"
#include "mapi/managepermissions/subscribe_dlg.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/about_dialog.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/ui/window.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;

// WH_GETMESSAGE hooks are called inside PeekMessageW as it takes a message out, so the add-in's
// pending actions run here and not in DispatchMessageW. The loop returns as soon as the queue is
// empty and waits for nothing. A test that expects work from another thread must therefore join
// that thread first or call this repeatedly.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

// The test's own thread plays the host's UI thread, because it is the one that calls OnConnection
// and later pumps messages. Time for the add-in's job and calendar wait comes from clockMs_, which
// moves only when a test calls AdvanceCron. Sleeps and deadlines in the tests use real time and
// only give the other threads a chance to react.
class AddinConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        settings_.context = &context_;
        settings_.host = u"imap.example";
        settings_.user = u"ann";
        wrapper_ = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings_, false);
        ASSERT_NE(wrapper_, nullptr);
        // Each box is recorded as caption, a bar and text, and answered with OK at once, so a test
        // can count the boxes and check their wording without a user. The lambda captures the
        // fixture, which is why TearDown puts the previous policy back before the fixture goes.
        previousBoxes_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            boxes_.push_back(box.caption + u"|" + box.text);
            return IDOK;
        });
        // The cron's threads read the clock while the test thread advances it, hence the atomic
        // behind it.
        cron_.SetClock([this] { return clockMs_.load(); });
        CronTimings timings;
        timings.busyRecheckMs = 5;
        timings.maxSleepMs = 20;
        cron_.SetTimings(timings);
        cron_.Start(2);
        // The cron is handed over before a test makes its add-in, so that the address-list job and
        // the calendar wait follow the controlled clock and not the main cron's.
        CConnect::SetCron(&cron_);
    }
    // The add-in lets go of the cron before the cron stops, and the wrapper is released before the
    // support object it was created with. Tests must have released their add-in by now, because it
    // works with both the cron and the wrapper.
    void TearDown() override {
        CConnect::SetCron(nullptr);
        cron_.Stop();
        ui::SetMessageBoxPolicy(previousBoxes_);
        wrapper_->Release();
        support_->Release();
        win32::SetRegistryFile("");
    }

    // A new add-in object through the class table, as the host makes it.
    CConnect* MakeAddin() { return test::MakeAddinObject(); }
    // The defaults describe a host that the add-in accepts. The store is the fixture's wrapper,
    // whose context has no server store, so it counts as offline. Tests that need a connection put
    // their own wrapper in its place.
    outlook::StandInOptions Options(const char16_t* version = u"16.0.0.0") {
        outlook::StandInOptions options;
        options.version = version;
        options.store = wrapper_;
        return options;
    }
    // Calls add up: 9 and then 1 leave the clock 10,000 ms further on. The scheduler is woken so
    // that it looks at the new time promptly, but the jobs run on the cron's threads and may not
    // have run when this returns.
    void AdvanceCron(int seconds) {
        clockMs_ += static_cast<std::int64_t>(seconds) * 1000;
        cron_.WakeScheduler();
    }

    win32::test::TemporaryDirectory directory_;
    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    CSupport* support_ = nullptr;
    ProfileContext context_;
    // Its context pointer refers to context_, declared just before it and so destroyed after it.
    // Tests copy these settings and change only the context to get an online store.
    ConnectionSettings settings_;
    CMsgStoreWrapper* wrapper_ = nullptr;
    ui::MessageBoxPolicy previousBoxes_;
    std::vector<std::u16string> boxes_;
    std::atomic<std::int64_t> clockMs_{1700000000000};
    // Declared last and so destroyed first, while clockMs_, which its clock function reads, still
    // exists.
    Cron cron_{5};
};

// One pass per version takes a fresh host and add-in through connection, disconnection and
// release. Levels 0 and 1 attach three application sinks, levels 2 to 4 attach one, and level 5
// attaches none.
TEST_F(AddinConnectTest, VersionLevelsDecideTheSinksAndEveryOneIsDisconnectedAgain) {
    struct Case {
        const char16_t* version;
        int level;
        std::size_t applicationSinks;
    };
    // Only the first two characters count: "161" is read as "16" and gives level 4, while "1" is
    // too short to match anything and gives 5. "13.0" gives 5 as well, since 13 is not among the
    // known versions although it lies between two of them.
    const Case cases[] = {
        {u"11.0.0.8", 0, 3}, {u"12.0.6", 1, 3}, {u"14.0.7", 2, 1}, {u"15.0.4", 3, 1}, {u"16.0.0.0", 4, 1},
        {u"13.0", 5, 0},     {u"9.0", 5, 0},    {u"1", 5, 0},      {u"", 5, 0},       {u"161", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version, c.version + std::char_traits<char16_t>::length(c.version)));
        boxes_.clear();
        outlook::StandIn host(Options(c.version));
        CConnect* addin = MakeAddin();
        ASSERT_NE(addin, nullptr);
        EXPECT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        // An unsupported version is no error for the host: OnConnection has still answered S_OK,
        // and the missing hook is what shows that the add-in stays passive.
        if (c.level == kLevelUnsupported) {
            EXPECT_EQ(addin->Hook(), nullptr) << "passive";
            ASSERT_EQ(boxes_.size(), 1u);
            // The first 21 characters are the 20 of the caption and the bar that the fixture's
            // policy puts after it.
            EXPECT_EQ(boxes_[0].substr(0, 21), u"Outlook Sorvan Addin|");
            EXPECT_NE(boxes_[0].find(std::u16string(c.version)), std::u16string::npos);
        } else {
            ASSERT_NE(addin->Hook(), nullptr);
            EXPECT_EQ(addin->Hook()->Level(), c.level);
            EXPECT_TRUE(boxes_.empty());
            EXPECT_TRUE(addin->MessageHookInstalled());
            EXPECT_NE(addin->JobId(), kNoJob);
        }
        EXPECT_EQ(host.ApplicationSinks(), c.applicationSinks);
        EXPECT_EQ(host.ExplorerSinks(), c.level == kLevelUnsupported ? 0u : 1u);
        EXPECT_EQ(host.NameSpaceSinks(), c.level == kLevelUnsupported ? 0u : 1u);
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        // Counted before Release, so it is the disconnection itself that must detach the sinks,
        // not the destruction of the object.
        EXPECT_EQ(host.ApplicationSinks() + host.ExplorerSinks() + host.NameSpaceSinks(), 0u);
        EXPECT_EQ(addin->UIThread(), kNoUIThread);
        EXPECT_EQ(addin->JobId(), kNoJob);
        // The object is still alive here, so the refusal comes from its disconnected state and not
        // from a missing instance.
        EXPECT_FALSE(CConnect::RequestUIThreadAction(2)) << "refused after disconnection";
        addin->Release();
        // With the last reference gone the class table counts no object. The next pass relies on
        // this too, since a second add-in cannot be created while one lives.
        EXPECT_EQ(AddinClassTable().CanUnloadNow(), S_OK);
    }
}

// A store whose PR_MSGSTORE_WRAPPER is any number: not a wrapper of ours.
TEST_F(AddinConnectTest, PassiveWithoutTheHostsNameTheProvidersStoreOrWithAForgedWrapperValue) {
    IMsgStore* forged = mapi::test::MemoryStore::Create();
    SPropValue value{};
    value.ulPropTag = PR_MSGSTORE_WRAPPER;
    // The number is the address of a live local variable, so it looks like a pointer but does not
    // lead to a wrapper. The add-in has to find that out before it uses the value as an object.
    value.Value.li.QuadPart = reinterpret_cast<std::intptr_t>(&value);
    ASSERT_EQ(forged->SetProps(1, &value, nullptr), S_OK);
    struct Case {
        const char* name;
        const char16_t* hostName;
        IMsgStore* store;
    };
    // Each case spoils one thing in an otherwise accepted setup. The lower-case name shows that
    // the host's name is compared with regard to case.
    const Case cases[] = {
        {"another host", u"Excel", wrapper_},
        {"a host named in lower case", u"outlook", wrapper_},
        {"no store of the provider", u"Outlook", nullptr},
        {"a forged wrapper value", u"Outlook", forged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outlook::StandInOptions options = Options();
        options.name = c.hostName;
        options.store = c.store;
        outlook::StandIn host(options);
        CConnect* addin = MakeAddin();
        ASSERT_NE(addin, nullptr);
        EXPECT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        EXPECT_EQ(addin->Hook(), nullptr);
        EXPECT_EQ(host.ApplicationSinks(), 0u);
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        addin->Release();
    }
    forged->Release();
    // Unlike an unsupported version, these reasons for staying passive are not reported to the
    // user. The check after the loop covers all four cases.
    EXPECT_TRUE(boxes_.empty());
}

// Without an explorer OnConnection answers S_FALSE and leaves out the message hook and the job,
// yet requests for UI actions are still accepted. The test also covers the one-instance rule, both
// while the object lives and after its release.
TEST_F(AddinConnectTest, OneInstanceAndNoExplorerMeansNoHookNorJob) {
    outlook::StandInOptions options = Options();
    options.explorer = false;
    outlook::StandIn host(options);
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    EXPECT_EQ(MakeAddin(), nullptr) << "a second object in the process";
    EXPECT_EQ(AddinClassTable().CanUnloadNow(), S_FALSE);
    EXPECT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_FALSE);
    EXPECT_FALSE(addin->MessageHookInstalled());
    EXPECT_EQ(addin->JobId(), kNoJob);
    // Requested from another thread: pending until a request on the UI thread runs them.
    std::thread other([] { EXPECT_TRUE(CConnect::RequestUIThreadAction(2)); });
    other.join();
    // The queue is emptied, but no hook of the add-in is there to react to the posted message, so
    // the flag of action 2 stays set and its count stays 0.
    Pump();
    EXPECT_EQ(addin->ActionRuns(2), 0);
    // Asked on the UI thread, this runs at once and takes every pending flag with it. Action 2,
    // left over from the other thread, therefore runs together with action 3.
    EXPECT_TRUE(CConnect::RequestUIThreadAction(3));
    EXPECT_EQ(addin->ActionRuns(2), 1);
    EXPECT_EQ(addin->ActionRuns(3), 1);
    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
    EXPECT_EQ(AddinClassTable().CanUnloadNow(), S_OK);
    CConnect* again = MakeAddin();
    ASSERT_NE(again, nullptr) << "the released instance no longer counts";
    again->Release();
}

// An older hook of the UI thread: the add-in's passes every message on to it.
std::atomic<int> g_olderHookActions{0};
// A nonzero `removal` (PM_REMOVE) means that the message is being taken off the queue. Counting
// only then keeps a message that is first looked at and later removed from being counted twice.
LRESULT OlderHook(int code, WPARAM removal, LPARAM message) {
    const auto* taken = reinterpret_cast<const MSG*>(message);
    if (removal != 0 && taken != nullptr && taken->message == kUIActionMessage) {
        ++g_olderHookActions;
    }
    return CallNextHookEx(nullptr, code, removal, message);
}

// Checks that requests from several threads merge into one run per action, that a failing action
// does not break the hook chain, and that nothing is accepted after disconnection.
TEST_F(AddinConnectTest, ActionsFromOtherThreadsRunOnceOnTheUIThread) {
    // Installed before the add-in connects. Windows calls the newest hook first, so this one sees
    // a message only if the add-in's hook passes it on with CallNextHookEx.
    HHOOK older = SetWindowsHookExW(WH_GETMESSAGE, &OlderHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(older, nullptr);
    g_olderHookActions = 0;
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    const DWORD uiThread = GetCurrentThreadId();
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&delivered, i] {
            // Action 1 is left out because it asks the host to quit; it gets its own checks
            // further down.
            for (int action : {0, 2, 3}) {
                delivered += CConnect::RequestUIThreadAction(action) ? 1 : 0;
            }
            (void)i;
        });
    }
    // All threads are joined before the queue is pumped, so every flag is set before the first
    // action can run. Eight threads with three actions give 24 accepted requests, but each action
    // has a single flag, so the eight requests for it end in one run.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered.load(), 24);
    EXPECT_EQ(addin->ActionRuns(0) + addin->ActionRuns(2) + addin->ActionRuns(3), 0)
        << "nothing ran off the UI thread";
    Pump();
    EXPECT_EQ(addin->ActionRuns(0), 1);
    EXPECT_EQ(addin->ActionRuns(2), 1);
    EXPECT_EQ(addin->ActionRuns(3), 1);
    EXPECT_EQ(addin->UIThread(), uiThread);
    EXPECT_GE(g_olderHookActions.load(), 1) << "the add-in's hook calls the next one";
    // Quit requested while the host refuses it: caught, logged, nothing escapes.
    host.FailCall("Application.Quit", E_ACCESSDENIED);
    EXPECT_TRUE(CConnect::RequestUIThreadAction(1));
    // The run is counted although the host refused to quit: the count tells that the action was
    // carried out, not that it succeeded.
    EXPECT_EQ(addin->ActionRuns(1), 1);
    EXPECT_FALSE(host.QuitCalled());
    // The same through the hook, with the checker's action 2 asked beside it from another thread.
    const int olderBefore = g_olderHookActions.load();
    std::thread checker([] {
        EXPECT_TRUE(CConnect::RequestUIThreadAction(2));
        EXPECT_TRUE(CConnect::RequestUIThreadAction(1));
    });
    checker.join();
    Pump();
    // One run came from the direct request above and one through the hook. Action 2 likewise
    // stands at 2, one run from each of the two pumps.
    EXPECT_EQ(addin->ActionRuns(1), 2);
    EXPECT_EQ(addin->ActionRuns(2), 2);
    EXPECT_GT(g_olderHookActions.load(), olderBefore) << "CallNextHookEx after the failed Quit";
    host.FailCall("Application.Quit", S_OK);
    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    // The add-in is disconnected but not yet released, so the thread still finds an object and
    // must be refused by it. The count of action 2 therefore stays at 2 after the pump.
    std::thread late([] { EXPECT_FALSE(CConnect::RequestUIThreadAction(2)); });
    late.join();
    Pump();
    EXPECT_EQ(addin->ActionRuns(2), 2);
    addin->Release();
    EXPECT_TRUE(UnhookWindowsHookEx(older));
}

// Host failures are injected by call name, and S_OK lifts them again. A failure while folder
// properties open becomes the event's result, while one during a selection change is kept inside
// the handler and the host sees S_OK.
TEST_F(AddinConnectTest, AFailingHostCallInAnyHandlerIsAnsweredAsItsResult) {
    outlook::StandIn host(Options(u"12.0.0.0"));
    ProfileContext connected;
    IMsgStore* server = mapi::test::MemoryStore::Create();
    // The attached server store is what makes this context count as online, in contrast to the
    // fixture's own.
    connected.AttachStore(ProfileContext::kStoreSideServerStore, server);
    ConnectionSettings settings = settings_;
    settings.context = &connected;
    CMsgStoreWrapper* online = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings, false);
    outlook::StandInOptions options = Options(u"12.0.0.0");
    options.store = online;
    outlook::StandIn onlineHost(options);
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(onlineHost.Application(), 0, nullptr, nullptr), S_OK);
    outlook::StandIn::AddFolder(u"00AA", outlook::olContactItem, false);
    onlineHost.FailCall("Folder.DefaultItemType", E_ACCESSDENIED);
    EXPECT_EQ(onlineHost.OpenFolderProperties(u"00AA"), E_ACCESSDENIED)
        << "the event's sink answers the failure";
    onlineHost.FailCall("Folder.DefaultItemType", S_OK);
    EXPECT_EQ(onlineHost.OpenFolderProperties(u"00AA"), S_OK);
    EXPECT_TRUE(addin->Hook()->PushPending())
        << "a contacts folder's properties: Outlook's change to be pushed";
    onlineHost.FailCall("Explorer.CurrentFolder", E_FAIL);
    EXPECT_EQ(onlineHost.SelectionChange(), S_OK) << "the selection's errors are the handler's own";
    // CConnect derives from two COM interfaces, each with its own IUnknown base, so the conversion
    // has to name the one it goes through. No reference is added; `addin` must outlive the
    // pointer's use.
    IUnknown* object = static_cast<outlook::_IDTExtensibility2*>(addin);
    {
        // The about box opens modally; the user closes it.
        std::thread user([] {
            // The ribbon call below blocks the test's thread while the dialog is open, so the
            // button has to be pressed from another thread. It starts first and waits up to 10 s
            // for the dialog to appear.
            if (HWND about =
                    ui::test::WaitForDialog(static_cast<int>(CAboutDlg::IDD), std::chrono::seconds(10))) {
                (void)ui::test::PressButton(about, IDOK);
            }
        });
        EXPECT_EQ(onlineHost.InvokeRibbon(u"OnAboutSorvanRbn", u"", object), S_OK);
        user.join();
    }
    {
        // The closing list of other users' folders opens modally; the user cancels it.
        std::thread user([] {
            if (HWND list =
                    ui::test::WaitForDialog(static_cast<int>(CSubscribeDlg::IDD), std::chrono::seconds(10))) {
                (void)ui::test::PressButton(list, IDCANCEL);
            }
        });
        EXPECT_EQ(onlineHost.InvokeRibbon(u"OnFoldeCloseUsersFld", u"00AA", object), S_OK);
        user.join();
    }
    EXPECT_EQ(onlineHost.InvokeRibbon(u"OnFolderCloseUsersFld", u"", object), DISP_E_UNKNOWNNAME)
        << "the name as the document spells it";
    EXPECT_EQ(onlineHost.InvokeRibbon(u"GetIsConnected", u"", object), S_OK);
    // Four ribbon calls were made, but only the about box and the closing list count as commands.
    // The connection query and the unknown name add nothing.
    EXPECT_EQ(addin->Hook()->Count().commands.load(), 2);
    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
    // The wrapper goes first, since its settings point to `connected`. The server store is then
    // detached from the context before the test gives up its own reference.
    online->Release();
    connected.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    server->Release();
    (void)host;
}

// Follows the job from the cron's thread to the UI thread: when it is due it requests action 0,
// and the action itself runs only when this thread pumps.
TEST_F(AddinConnectTest, TheAddressListJobRunsTenSecondsAfterConnectionAndIsCancelledAtDisconnection) {
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    const std::int64_t connectedAt = cron_.Now();
    ASSERT_NE(addin->JobId(), kNoJob);
    AdvanceCron(9);
    // The clock stands one second short of the due time. The real pause gives the cron's threads
    // time to run the job too early, which the count would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Pump();
    EXPECT_EQ(addin->ActionRuns(0), 0);
    AdvanceCron(1);
    // The job posts; the UI thread runs action 0 (no back end: the pull stays pending).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The cron works in real time on its own threads, so the request may arrive after any single
    // pump. The loop pumps until the action has run, and the deadline turns a lost request into a
    // failure instead of a hang.
    while (addin->ActionRuns(0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Pump();
    }
    EXPECT_EQ(addin->ActionRuns(0), 1);
    EXPECT_TRUE(addin->Hook()->PullPending());
    EXPECT_NE(addin->JobId(), kNoJob) << "work pending keeps the job";
    EXPECT_GE(cron_.Now(), connectedAt + 10);
    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    EXPECT_EQ(addin->JobId(), kNoJob);
    // A minute is longer than the job's longest re-arm interval of 30 s, so a job that had
    // survived the disconnection would be due by now.
    AdvanceCron(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Pump();
    EXPECT_EQ(addin->ActionRuns(0), 1) << "cancelled with the add-in";
    // The process's cron itself still runs other jobs.
    struct Probe final : CronJob {
        // Points to a flag in the test, because Run is called on one of the cron's threads and the
        // test thread polls the result.
        std::atomic<bool>* ran;
        explicit Probe(std::atomic<bool>* flag) : ran(flag) {}
        void Run() override { *ran = true; }
    };
    std::atomic<bool> probeRan{false};
    // Due at the current time, so waking the scheduler is enough and the clock need not move.
    ASSERT_GE(cron_.ScheduleAt(new Probe(&probeRan), cron_.Now()), 0);
    cron_.WakeScheduler();
    const auto probeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!probeRan && std::chrono::steady_clock::now() < probeDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(probeRan.load()) << "the cron itself still runs";
    addin->Release();
}

// The calendar check's wait: 15 s unless the environment names whole milliseconds up to an hour.
TEST(CalendarCheckDelayTest, FifteenSecondsUnlessTheEnvironmentNamesAnotherWait) {
    struct Case {
        const char* value;  // null: not set
        std::int64_t delay;
    };
    // Both ends of the range are included: 3600000 is taken and 3600001 falls back to 15000. A
    // value out of range is not cut to the limit, and signs, spaces, units and hexadecimal forms
    // are refused as a whole, so "2s" does not count as 2.
    const Case cases[] = {
        {nullptr, 15000},   {"2000", 2000},   {"0", 0},        {"3600000", 3600000},
        {"3600001", 15000}, {"", 15000},      {"-1", 15000},   {"2s", 15000},
        {" 2000", 15000},   {"+2000", 15000}, {"0x10", 15000}, {"99999999999999999999", 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
        win32::test::ScopedEnvironment environment;
        // Set comes first even for the case without a value, so the variable is already in the
        // scoped object's care when unsetenv removes it directly.
        environment.Set("SORVAN_CALENDAR_CHECK_DELAY_MS", "");
        if (c.value != nullptr) {
            environment.Set("SORVAN_CALENDAR_CHECK_DELAY_MS", c.value);
        } else {
            ::unsetenv("SORVAN_CALENDAR_CHECK_DELAY_MS");
        }
        EXPECT_EQ(CalendarCheckDelayMillis(), c.delay);
    }
}

// A wait the environment set is the one the calendar thread keeps, on the cron's clock.
TEST_F(AddinConnectTest, TheCalendarCheckWaitsWhatTheEnvironmentSets) {
    win32::test::ScopedEnvironment environment;
    // Set before the add-in is made, and so before start-up completion, from which the wait is
    // counted.
    environment.Set("SORVAN_CALENDAR_CHECK_DELAY_MS", "2000");
    ProfileContext connected;
    IMsgStore* server = mapi::test::MemoryStore::Create();
    // The calendar check is only asked online, so the test needs a context with a server store in
    // place of the fixture's.
    connected.AttachStore(ProfileContext::kStoreSideServerStore, server);
    ConnectionSettings settings = settings_;
    settings.context = &connected;
    CMsgStoreWrapper* store = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings, false);
    ASSERT_NE(store, nullptr);
    outlook::StandInOptions options = Options();
    options.store = store;
    {
        outlook::StandIn host(options);
        CConnect* addin = MakeAddin();
        ASSERT_NE(addin, nullptr);
        ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(addin->OnStartupComplete(nullptr), S_OK);
        AdvanceCron(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the thread's poll saw the clock
        Pump();
        EXPECT_EQ(addin->ActionRuns(3), 0) << "not before 2 s";
        // One second and one more reach the 2,000 ms exactly. With the usual 15 s the action would
        // not run, and the loop below would end at its deadline.
        AdvanceCron(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (addin->ActionRuns(3) < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Pump();
        }
        EXPECT_EQ(addin->ActionRuns(3), 1) << "asked at 2 s";
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        addin->Release();
    }
    store->Release();
    connected.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    server->Release();
}

// The calendar check is asked 15 s after start-up completion, on the cron's clock: once, and
// only online and while connected.
TEST_F(AddinConnectTest, TheCalendarCheckIsAskedFifteenSecondsAfterStartUpOnTheCronsClock) {
    // What happens to the add-in after 14 of the 15 seconds, while the calendar thread is still
    // waiting.
    enum class Then { kWait, kDisconnect, kRelease };
    struct Case {
        const char* name;
        bool online;
        Then then;
        int runs;  // action 3, 15 s after start-up completion
    };
    const Case cases[] = {
        {"online", true, Then::kWait, 1},
        {"offline: no calendar thread", false, Then::kWait, 0},
        {"disconnected meanwhile", true, Then::kDisconnect, 0},
        {"released meanwhile", true, Then::kRelease, 0},
    };
    // Long enough for the thread's poll to have seen the clock.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileContext connected;
        IMsgStore* server = mapi::test::MemoryStore::Create();
        connected.AttachStore(ProfileContext::kStoreSideServerStore, server);
        ConnectionSettings settings = settings_;
        settings.context = &connected;
        // The offline case borrows the fixture's wrapper, which TearDown releases. For that reason
        // only an online store is released at the end of the pass.
        CMsgStoreWrapper* store =
            c.online ? CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings, false) : wrapper_;
        ASSERT_NE(store, nullptr);
        outlook::StandInOptions options = Options();
        options.store = store;
        {
            outlook::StandIn host(options);
            CConnect* addin = MakeAddin();
            ASSERT_NE(addin, nullptr);
            ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
            ASSERT_EQ(addin->OnStartupComplete(nullptr), S_OK);
            AdvanceCron(14);
            settle();
            Pump();
            EXPECT_EQ(addin->ActionRuns(3), 0) << "not before 15 s";
            if (c.then == Then::kDisconnect) {
                EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
            } else if (c.then == Then::kRelease) {
                // The release wakes the waiting thread and joins it.
                EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
                addin->Release();
                // Cleared because the object may be gone; the checks after the fifteenth second
                // skip a null pointer.
                addin = nullptr;
            }
            // Completes the 15 s. In the disconnected and released cases a thread that was still
            // waiting would ask for the action now.
            AdvanceCron(1);
            // Only an expected run is polled for. Where none may come, the pause and the pump
            // below give a wrong request time to show up.
            if (c.runs > 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (addin->ActionRuns(3) < c.runs && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    Pump();
                }
            }
            settle();
            Pump();
            if (addin != nullptr) {
                EXPECT_EQ(addin->ActionRuns(3), c.runs);
                // Another minute on the clock shows that the check does not repeat, unlike the
                // address-list job, which re-arms itself.
                AdvanceCron(60);
                settle();
                Pump();
                EXPECT_EQ(addin->ActionRuns(3), c.runs) << "asked once";
                if (c.then == Then::kWait) {
                    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
                }
                addin->Release();
            }
        }
        if (c.online) {
            store->Release();
        }
        connected.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        server->Release();
    }
}

// The account's auto-configuration option 8, on the server store, turns the calendar check off;
// any other value, a value of another type under the property's id, no value and no store leave it on.
TEST(CalendarCheckSwitchTest, OnlyOptionEightOnTheServerStoreTurnsTheCheckOff) {
    struct Case {
        const char* name;
        bool set;
        ULONG tag;
        LONG value;
        bool off;
    };
    // The value is compared as a whole and not as a bit mask: 9 contains the bit of 8 but leaves
    // the check on. The boolean case has the same property id with another type, which must not be
    // taken for the number.
    const Case cases[] = {
        {"eight", true, PR_AUTO_CONFIG_OPTION, 8, true},
        {"zero", true, PR_AUTO_CONFIG_OPTION, 0, false},
        {"one", true, PR_AUTO_CONFIG_OPTION, 1, false},
        {"eight with another bit", true, PR_AUTO_CONFIG_OPTION, 9, false},
        {"eight as a boolean", true, PROP_TAG(PT_BOOLEAN, PROP_ID(PR_AUTO_CONFIG_OPTION)), 8, false},
        {"not set", false, PR_AUTO_CONFIG_OPTION, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IMsgStore* server = mapi::test::MemoryStore::Create();
        if (c.set) {
            SPropValue value{};
            value.ulPropTag = c.tag;
            // The value is a union, so the member written has to fit the type in the tag.
            if (PROP_TYPE(c.tag) == PT_BOOLEAN) {
                value.Value.b = static_cast<unsigned short>(c.value);
            } else {
                value.Value.l = c.value;
            }
            ASSERT_EQ(server->SetProps(1, &value, nullptr), S_OK);
        }
        EXPECT_EQ(CalendarCheckSwitchedOff(server), c.off);
        server->Release();
    }
    EXPECT_FALSE(CalendarCheckSwitchedOff(nullptr));
}

// Run is called directly and the clock is fixed at 1000 seconds, so no cron is needed. A delivered
// request gives 1000 + 30 = 1030, a refused one is tried again sooner, at 1000 + 10 = 1010.
TEST(ABSyncJobTest, ReArmsThirtySecondsAfterADeliveredRequestAndTenAfterARefusedOne) {
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered);
        int asked = 0;
        ABSyncJob job(
            [&] {
                ++asked;
                return delivered;
            },
            [] { return std::int64_t{1000}; });
        job.Run();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(job.DueTime(), delivered ? 1030 : 1010);
    }
}

TEST(FolderPairsTest, ListsAreTheSameOnlyWhenEachHoldsEveryPairOfTheOther) {
    using P = std::pair<ULONG, ULONG>;
    struct Case {
        FolderPairs first;
        FolderPairs second;
        bool same;
    };
    // The order of the pairs does not matter, but the order within a pair does: 7,12 is not 12,7.
    // The two cases with a repeated pair have lists of equal length where one contains the other
    // but not the reverse, so comparing in a single direction would wrongly accept one of them.
    const Case cases[] = {
        {{}, {}, true},
        {{P{7, 12}, P{7, 13}}, {P{7, 13}, P{7, 12}}, true},
        {{P{7, 12}, P{7, 13}}, {P{7, 12}, P{7, 14}}, false},
        {{P{7, 12}, P{7, 12}}, {P{7, 12}, P{7, 13}}, false},
        {{P{7, 12}, P{7, 13}}, {P{7, 12}, P{7, 12}}, false},
        {{P{7, 12}}, {P{12, 7}}, false},
        {{P{7, 12}}, {P{7, 12}, P{7, 13}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameFolderPairs(c.first, c.second), c.same);
    }
}

}  // namespace
}  // namespace sorvan
