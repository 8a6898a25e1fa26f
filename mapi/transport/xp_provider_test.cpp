/*
 * Checks what TransportLogon returns, records and clears for different logon flags, failing
 * service logons and null arguments. The fixture swaps openServiceAndLogon for a lambda that notes
 * the dialog and retest arguments, then either fails with failWith_ or hands out a copy of
 * service_. Each test calls the provider through Logon and reads the result from an Outputs, which
 * cleans up after itself, while the support object counts the status rows written.
 */
#include "mapi/transport/xp_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;

// TransportLogon over the harness's recording support object, with the service values handed
// out by a stand-in for the profile's reading and logon test.
class XPProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocators go in first, since the service values and the provider's results are
        // allocated after this.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // Starts from the installed services and replaces one entry, so the others keep whatever
        // they held.
        ProfileServices services = GetProfileServices();
        services.openServiceAndLogon = [this](ProfileContext&, LPMAPISUP, ULONG_PTR, bool noUi, bool noRetest,
                                              LPSPropValue* values) {
            noUiSeen_ = noUi;
            noRetestSeen_ = noRetest;
            // Failing before *values is touched leaves the provider with a null array, as a
            // service logon that never got its values would.
            if (FAILED(failWith_)) {
                return failWith_;
            }
            *values = service_.Copy();
            return *values != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
        };
        SetProfileServices(services);
        // The fixture's address serves as a distinct, non-null instance handle.
        provider_ = static_cast<IXPProvider*>(CXPProvider::Create(reinterpret_cast<HINSTANCE>(this)));
        ASSERT_NE(provider_, nullptr);
        support_ = host_->NewSupport(SupportKind::kTransport, "demo", pbGlobalProfileSectionGuid,
                                     MAPI_TRANSPORT_PROVIDER);
    }
    void TearDown() override {
        // The provider and support object go first, then the lambda that captured this fixture,
        // then the profile contexts; the host is destroyed last because the others were used with
        // it.
        provider_->Release();
        support_->Release();
        SetProfileServices({});
        ProfileContext::DestroyProfileRegistry();
        host_.reset();
    }

    struct Outputs {
        HRESULT hr = E_FAIL;
        ULONG flags = 0;
        LPMAPIERROR error = nullptr;
        LPXPLOGON logon = nullptr;
        // Runs at the end of each loop pass, so one case's logon is logged off and released before
        // the next case starts.
        ~Outputs() {
            if (logon != nullptr) {
                (void)logon->TransportLogoff(0);
                logon->Release();
            }
            MAPIFreeBuffer(error);
        }
    };
    // The flags are both input and output, so the caller's value is copied into out.flags and
    // overwritten there. The name is narrow text, so the flags must not include MAPI_UNICODE.
    void Logon(Outputs& out, ULONG flags) {
        out.flags = flags;
        out.hr = provider_->TransportLogon(support_, 0, const_cast<LPTSTR>("demo"), &out.flags, &out.error,
                                           &out.logon);
    }

    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    testing::ProfileServiceValues service_;
    HRESULT failWith_ = S_OK;
    bool noUiSeen_ = false;
    bool noRetestSeen_ = false;
    IXPProvider* provider_ = nullptr;
    CSupport* support_ = nullptr;
};

TEST_F(XPProviderTest, LogonFlagsChooseTheStatusWordAndTheSessionFlags) {
    // Here word is the expected status word, flagsOut what the call leaves in its flags, and noUi
    // what the service logon was told. For example, LOGON_NO_CONNECT with LOGON_NO_INBOUND keeps
    // only the outbound bit beside STATUS_AVAILABLE and returns flags of 0.
    struct Case {
        ULONG flags;
        ULONG word;
        ULONG flagsOut;
        bool noUi;
    };
    const Case cases[] = {
        {0, STATUS_AVAILABLE | STATUS_INBOUND_ENABLED | STATUS_OUTBOUND_ENABLED, LOGON_SP_RESOLVE, false},
        {LOGON_NO_DIALOG, STATUS_AVAILABLE | STATUS_INBOUND_ENABLED | STATUS_OUTBOUND_ENABLED, LOGON_SP_RESOLVE,
         true},
        {LOGON_NO_INBOUND | LOGON_NO_OUTBOUND, STATUS_AVAILABLE, LOGON_SP_RESOLVE, false},
        {LOGON_NO_CONNECT | LOGON_NO_INBOUND, STATUS_AVAILABLE | STATUS_OUTBOUND_ENABLED, 0, false},
    };
    // The support object is shared by all cases and its count never restarts, so the expected
    // total runs 1, 2, 3, 4: one row per logon.
    std::size_t rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "flags " << c.flags);
        Outputs out;
        Logon(out, c.flags);
        ASSERT_EQ(out.hr, S_OK);
        ASSERT_NE(out.logon, nullptr);
        EXPECT_EQ(out.error, nullptr);
        EXPECT_EQ(out.flags, c.flagsOut);
        EXPECT_EQ(noUiSeen_, c.noUi);
        EXPECT_TRUE(noRetestSeen_);
        // The downcast holds because the provider creates its logons as CXPLogon.
        EXPECT_EQ(static_cast<CXPLogon*>(out.logon)->StatusWord().Word(), c.word);
        EXPECT_EQ(support_->CallCount("ModifyStatusRow"), ++rows);
    }
}

TEST_F(XPProviderTest, AFailedServiceLogonGivesNoLogonAndItsError) {
    struct Case {
        HRESULT failure;
        HRESULT result;
    };
    const Case cases[] = {
        {MAPI_E_LOGON_FAILED, MAPI_E_LOGON_FAILED},
        {MAPI_E_UNCONFIGURED, MAPI_E_UNCONFIGURED},
        {MAPI_E_USER_CANCEL, MAPI_E_USER_CANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.failure);
        failWith_ = c.failure;
        Outputs out;
        Logon(out, 0);
        EXPECT_EQ(out.hr, c.result);
        EXPECT_EQ(out.logon, nullptr);
        // The error description is expected even though the code itself comes back unchanged
        // rather than as MAPI_E_EXTENDED_ERROR.
        ASSERT_NE(out.error, nullptr);
        EXPECT_NE(out.error->lpszComponent, nullptr);
        // The failure comes before SetUpLogon, so the count stays 0 through every case.
        EXPECT_EQ(support_->CallCount("ModifyStatusRow"), 0u);
    }
}

TEST_F(XPProviderTest, NullOutputsAreRefused) {
    ULONG flags = 0;
    EXPECT_EQ(provider_->TransportLogon(support_, 0, const_cast<LPTSTR>("demo"), &flags, nullptr, nullptr),
              MAPI_E_INVALID_PARAMETER);
    // A non-null start value makes the later null check prove that the call cleared the output
    // even though it refused the null flags.
    LPXPLOGON logon = reinterpret_cast<LPXPLOGON>(1);
    EXPECT_EQ(provider_->TransportLogon(support_, 0, const_cast<LPTSTR>("demo"), nullptr, nullptr, &logon),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(logon, nullptr);
}

}  // namespace
}  // namespace sorvan
