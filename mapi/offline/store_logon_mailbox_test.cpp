// The store logons through CMSProvider, the wrappers and the real server store against the
// mailbox test server: the client's and the spooler's logons of one profile at once, a connection
// dropped at each step of the opening, and nothing left once MAPI has let go.
#include <gtest/gtest.h>

#include <string>
#include <thread>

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

namespace sorvan {
namespace {

using testing::LogonOutputs;

// A logon in the server's command log.
constexpr char kLogin[] = "\"command\": \"LOGIN\"";

class StoreLogonMailboxTest : public testing::MailboxSuite<StoreLogonMailboxTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        liveBlocks_ = mapi::test::LiveBlockCount();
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
        services.profileTrust = [certificate](std::string_view) { return TeskelSSL::TrustSettings{certificate, ""}; };
        SetProfileServices(services);
        host_ = std::make_unique<mapi::host::MapiHost>();
        storeSupport_ =
            host_->NewSupport(mapi::host::SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        spoolerSupport_ =
            host_->NewSupport(mapi::host::SupportKind::kSpooler, "demo", pbGlobalProfileSectionGuid, MAPI_SPOOLER);
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
    }
    void TearDown() override {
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
    }

    void Logon(LogonOutputs& out, const std::string& profile) {
        out.hr = provider_->Logon(storeSupport_, 0, const_cast<LPTSTR>(profile.c_str()), 0, nullptr, 0, nullptr,
                                  &out.securitySize, &out.security, &out.error, &out.logon, &out.store);
    }
    void SpoolerLogon(LogonOutputs& out, const std::string& profile) {
        out.hr = provider_->SpoolerLogon(spoolerSupport_, 0, const_cast<LPTSTR>(profile.c_str()), 0, nullptr, 0,
                                         nullptr, 0, nullptr, &out.error, &out.logon, &out.store);
    }

    std::int64_t liveBlocks_ = 0;
    std::unique_ptr<mapi::host::MapiHost> host_;
    mapi::host::CSupport* storeSupport_ = nullptr;
    mapi::host::CSupport* spoolerSupport_ = nullptr;
    CMSProvider* provider_ = nullptr;
};

TEST_F(StoreLogonMailboxTest, ClientAndSpoolerLogOnAtOnceWithOneConnectionASide) {
    const std::size_t logonsBefore = CommandLogCount(kLogin);
    LogonOutputs store;
    LogonOutputs spooler;
    std::thread client([&] { Logon(store, "together"); });
    std::thread spool([&] { SpoolerLogon(spooler, "together"); });
    client.join();
    spool.join();
    ASSERT_EQ(store.hr, S_OK);
    ASSERT_EQ(spooler.hr, S_OK);
    EXPECT_NE(store.store, spooler.store);
    EXPECT_EQ(CommandLogCount(kLogin) - logonsBefore, 2u) << "one connection a side";

    // The client's store answers through the wrapper from the server store of its side: its root
    // folder.
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    EXPECT_EQ(store.store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    if (root != nullptr) {
        root->Release();
    }

    // A second logon of the client side finds the same store: no new session.
    LogonOutputs again;
    Logon(again, "together");
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.logon, nullptr);
    EXPECT_EQ(again.store, store.store);
    EXPECT_EQ(CommandLogCount(kLogin) - logonsBefore, 2u);

    again.Release();
    spooler.Release();
    store.Release();
    ULONG flags = 0;
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
    provider_->Release();
    provider_ = nullptr;
    ProfileContext::DestroyProfileRegistry();
    storeSupport_->Release();
    spoolerSupport_->Release();
    storeSupport_ = spoolerSupport_ = nullptr;
    host_.reset();  // the status table's rows go with it
    EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "every MAPI block given back";
}

// A connection dropped at any step fails the logon cleanly; the next logon of the same profile
// works.
TEST_F(StoreLogonMailboxTest, ADropAtEachStepFailsCleanlyAndALaterLogonWorks) {
    for (const char* command : {"LOGIN", "VYNSTART", "VYNLIST"}) {
        SCOPED_TRACE(command);
        ASSERT_NE(peer_
                      ->Control(std::string(R"({"op": "fault", "kind": "drop", "command": ")") + command +
                                R"(", "after_bytes": 0, "count": -1})")
                      .find("\"ok\": true"),
                  std::string::npos);
        LogonOutputs failed;
        Logon(failed, "dropping");
        EXPECT_TRUE(FAILED(failed.hr));
        EXPECT_EQ(failed.store, nullptr);
        EXPECT_EQ(failed.logon, nullptr);
        EXPECT_NE(failed.error, nullptr);
        failed.Release();
        ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
    }
    LogonOutputs works;
    Logon(works, "dropping");
    EXPECT_EQ(works.hr, S_OK);
    EXPECT_NE(works.logon, nullptr);
    works.Release();
}

}  // namespace
}  // namespace sorvan
