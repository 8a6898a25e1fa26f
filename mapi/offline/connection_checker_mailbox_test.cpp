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
#include "mapi/msgstore/ms_provider.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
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

class ConnectionCheckerMailboxTest : public testing::MailboxSuite<ConnectionCheckerMailboxTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        liveBlocks_ = mapi::test::LiveBlockCount();
        g_now = static_cast<std::int64_t>(std::time(nullptr));
        win32::SetClock(&SteppedClock);
        RegisterStoreServices();
        RegisterWrapperServices();
        ProfileServices services = GetProfileServices();
        const std::string certificate = peer_->Certificate();
        const unsigned port = peer_->ImapsPort();
        services.openServiceAndLogon = [port](ProfileContext&, LPMAPISUP, ULONG_PTR, bool, bool,
                                              LPSPropValue* values) {
            testing::ProfileServiceValues profile;
            profile.Text(kServerName, u"127.0.0.1");
            profile.values[kServerPorts].Value.ul = port;
            profile.values[kServerSslConnection].Value.ul = 1;
            profile.Text(kUserAccountName, u"alice");
            profile.Text(kUserPassword, u"alicepw");
            profile.values[kSecureAuth].Value.b = 0;  // LOGIN
            *values = profile.Copy();
            return *values != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
        };
        services.profileTrust = [certificate](std::string_view) {
            return TeskelSSL::TrustSettings{certificate, ""};
        };
        services.stopNotificationsThread = [this](IMsgStore*) { ++watchersStopped_; };
        SetProfileServices(services);
        host_ = std::make_unique<mapi::host::MapiHost>();
        storeSupport_ = host_->NewSupport(mapi::host::SupportKind::kStore, "demo", pbGlobalProfileSectionGuid,
                                          MAPI_STORE_PROVIDER);
        spoolerSupport_ = host_->NewSupport(mapi::host::SupportKind::kSpooler, "demo",
                                            pbGlobalProfileSectionGuid, MAPI_SPOOLER);
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
    }
    void TearDown() override {
        checker_.reset();
        store_.Release();
        spooler_.Release();
        if (provider_ != nullptr) {
            provider_->Release();
        }
        if (storeSupport_ != nullptr) {
            storeSupport_->Release();
        }
        if (spoolerSupport_ != nullptr) {
            spoolerSupport_->Release();
        }
        host_.reset();
        SetProfileServices({});
        ProfileContext::DestroyProfileRegistry();
        win32::SetClock(nullptr);
        if (peer_ != nullptr) {
            (void)peer_->Control(R"({"op": "clear_faults"})");
        }
    }

    void LogOnBothSides() {
        store_.hr = provider_->Logon(storeSupport_, 0, const_cast<LPTSTR>(kProfile), 0, nullptr, 0, nullptr,
                                     &store_.securitySize, &store_.security, &store_.error, &store_.logon,
                                     &store_.store);
        spooler_.hr =
            provider_->SpoolerLogon(spoolerSupport_, 0, const_cast<LPTSTR>(kProfile), 0, nullptr, 0, nullptr,
                                    0, nullptr, &spooler_.error, &spooler_.logon, &spooler_.store);
        ASSERT_EQ(store_.hr, S_OK);
        ASSERT_EQ(spooler_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(reinterpret_cast<HINSTANCE>(this), kProfile);
        ASSERT_TRUE(HasServer(false));
        ASSERT_TRUE(HasServer(true));
    }
    bool HasServer(bool spoolerSide) {
        IMsgStore* store = context_->GetRemoteBackEnd(spoolerSide);
        if (store != nullptr) {
            store->Release();
        }
        return store != nullptr;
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
    std::int64_t liveBlocks_ = 0;
    std::unique_ptr<mapi::host::MapiHost> host_;
    mapi::host::CSupport* storeSupport_ = nullptr;
    mapi::host::CSupport* spoolerSupport_ = nullptr;
    CMSProvider* provider_ = nullptr;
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
    ULONG flags = 0;
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
    provider_->Release();
    provider_ = nullptr;
    ProfileContext::DestroyProfileRegistry();  // joins the checker
    context_ = nullptr;
    storeSupport_->Release();
    spoolerSupport_->Release();
    storeSupport_ = spoolerSupport_ = nullptr;
    host_.reset();
    EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "every MAPI block given back";
    EXPECT_EQ(CountLines("Start checking connection for profile 'checked'"), 1);
}

}  // namespace
}  // namespace sorvan
