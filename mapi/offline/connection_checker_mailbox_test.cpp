// The connection checker over a non-cached logon of both sides against the mailbox test server:
// the test plays the server store's sink, reporting a failure while the server refuses logons,
// and steps the checker's clock through the disconnect, the retries and the reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/common/connection/connection_checker.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using testing::LogonOutputs;

constexpr char kLogin[] = "\"command\": \"LOGIN\"";
constexpr char kProfile[] = "checked";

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
    void AddServices(ProfileServices& services) override {
        services.stopNotificationsThread = [this](IMsgStore*) { ++watchersStopped_; };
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

    ::sorvan::testing::ScopedLogCapture log_;
    LogonOutputs store_;
    LogonOutputs spooler_;
    ProfileContext* context_ = nullptr;
    std::unique_ptr<ConnectionChecker> checker_;
    std::atomic<int> watchersStopped_{0};
};

TEST_F(ConnectionCheckerMailboxTest, ALostConnectionIsDroppedRetriedAndRebuilt) {
    LogOnBothSides();
    ConnectionChecker::Options options;
    options.secondMs = 0;
    options.startIdle = true;  // as the context starts it: no offline store
    checker_ = std::make_unique<ConnectionChecker>(*context_, options);
    checker_->FirstCheck();
    EXPECT_EQ(CountLines("Connect to sorvan server"), 0) << "both sides are connected already";
    EXPECT_EQ(checker_->Interval(), 1);

    // The server refuses logons from now on; the sink reports a failed operation.
    Control(
        R"({"op": "fault", "kind": "refuse", "command": "LOGIN", "status": "NO", "text": "closed", "count": -1})");
    context_->NoteConnectionState(false);
    for (int second = 0; second < 10 && CountLines("Sorvan connection is down; disconnect") == 0; ++second) {
        Step();
    }
    ASSERT_EQ(CountLines("Sorvan connection is down; disconnect"), 1);
    const std::int64_t disconnected = g_now.load();
    EXPECT_FALSE(HasServer(false));
    EXPECT_FALSE(HasServer(true));
    EXPECT_EQ(watchersStopped_, 2) << "both sides' watchers stopped";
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
    Control(R"({"op": "clear_faults"})");
    for (int second = 0; second < 14 && !HasServer(true); ++second) {
        Step();
    }
    EXPECT_TRUE(HasServer(false));
    EXPECT_TRUE(HasServer(true));
    EXPECT_EQ(CountLines("Reconnected to sorvan server"), 1);
    EXPECT_EQ(checker_->Interval(), 1);

    // The client's store answers through the new server store.
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    EXPECT_EQ(store_.store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
    if (root != nullptr) {
        root->Release();
    }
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

}  // namespace
}  // namespace sorvan
