/*
 * Exercises a transport logon directly, with no server: status notifications, the resend advice
 * after a message, address types, the status object and the outputs of a submission. The fixture
 * builds the logon over a host support object that counts the calls made to it, and records each
 * run or stop request the logon passes to its callback. Tests then compare the logon's status
 * word, those call counts and the recorded requests. The status word carries over from one call to
 * the next, so the order of calls within a test matters.
 */
#include "mapi/transport/xp_logon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;

class XPLogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ = host_.NewSupport(SupportKind::kTransport, "demo", pbGlobalProfileSectionGuid,
                                    MAPI_TRANSPORT_PROVIDER);
        // The callback writes into the fixture, so the logon has to be released before the fixture
        // goes away; TearDown does that.
        logon_ = CXPLogon::Create(support_, nullptr, [this](bool run) { switches_.push_back(run); });
        ASSERT_NE(logon_, nullptr);
        (void)logon_->StatusWord().Initialize(0);
        // Drops whatever creation and initialization may have recorded, so a test sees just its
        // own switches.
        switches_.clear();
    }
    // The logon is null here if creation failed or the test released it itself. The support object
    // goes last, since the logon was created over it.
    void TearDown() override {
        if (logon_ != nullptr) {
            (void)logon_->TransportLogoff(0);
            logon_->Release();
        }
        support_->Release();
    }

    MapiHost host_;
    CSupport* support_ = nullptr;
    CXPLogon* logon_ = nullptr;
    // Arguments of the callback in call order: true to run, false to stop.
    std::vector<bool> switches_;
};

TEST_F(XPLogonTest, TransportNotifyCallsTheSpoolerAndTheRowAfterDeciding) {
    constexpr ULONG kBoth = XPStatusWord::kEnabledBits | STATUS_AVAILABLE;
    struct Case {
        const char* name;
        ULONG flags;
        ULONG word;
        std::size_t spoolerNotifies;
        std::size_t rowUpdates;
        std::vector<bool> switches;
    };
    // The rows form one sequence on the same logon, so each expected word builds on the row
    // before. For instance, "inbound ends" leaves outbound enabled, and "outbound ends" then
    // clears that too, leaving STATUS_AVAILABLE alone. Reordering or removing a row changes what
    // later rows must expect.
    const Case cases[] = {
        {"outbound flush begins", NOTIFY_BEGIN_OUTBOUND_FLUSH, kBoth | STATUS_OUTBOUND_FLUSH, 1, 1, {true}},
        {"outbound flush ends", NOTIFY_END_OUTBOUND_FLUSH, kBoth, 0, 1, {}},
        {"nothing changes", NOTIFY_CANCEL_MESSAGE, kBoth, 0, 0, {}},
        {"inbound ends", NOTIFY_END_INBOUND, kBoth & ~STATUS_INBOUND_ENABLED, 0, 1, {}},
        {"outbound ends: the synchroniser stops", NOTIFY_END_OUTBOUND, STATUS_AVAILABLE, 0, 1, {false}},
        {"inbound begins", NOTIFY_BEGIN_INBOUND, STATUS_AVAILABLE | STATUS_INBOUND_ENABLED | STATUS_INBOUND_FLUSH, 0,
         1, {true}},
    };
    // The support object's counts are never reset, so the per-row numbers are summed: the expected
    // row updates run 1, 2, 2, 3, 4, 5, while the spooler count stays at 1 after the first row.
    std::size_t notifies = 0;
    std::size_t updates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switches_.clear();
        ULONG flags = c.flags;
        EXPECT_EQ(logon_->TransportNotify(&flags, nullptr), S_OK);
        EXPECT_EQ(logon_->StatusWord().Word(), c.word);
        notifies += c.spoolerNotifies;
        updates += c.rowUpdates;
        EXPECT_EQ(support_->CallCount("SpoolerNotify"), notifies);
        EXPECT_EQ(support_->CallCount("ModifyStatusRow"), updates);
        EXPECT_EQ(switches_, c.switches);
    }
}

TEST_F(XPLogonTest, EndMessageAdvisesNoResendWhileTheServerIsUnavailable) {
    // A nonzero start value shows that EndMessage overwrites the flags even when it has nothing to
    // advise.
    ULONG flags = 0xFFFF;
    EXPECT_EQ(logon_->EndMessage(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
    logon_->StatusWord().MarkServerUnavailable();
    EXPECT_EQ(logon_->EndMessage(0, &flags), S_OK);
    EXPECT_EQ(flags, END_DONT_RESEND);
    // The upload flush both clears the unavailable mark and notifies the spooler, so the next
    // EndMessage gives 0 again.
    EXPECT_EQ(logon_->FlushQueues(0, 0, nullptr, FLUSH_UPLOAD), S_OK);
    EXPECT_EQ(support_->CallCount("SpoolerNotify"), 1u);
    EXPECT_EQ(logon_->EndMessage(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
    // A download flush clears the mark too, without waking the spooler's outbound side.
    logon_->StatusWord().MarkServerUnavailable();
    EXPECT_EQ(logon_->FlushQueues(0, 0, nullptr, FLUSH_DOWNLOAD), S_OK);
    EXPECT_EQ(support_->CallCount("SpoolerNotify"), 1u);
    EXPECT_EQ(logon_->EndMessage(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
}

TEST_F(XPLogonTest, AddressTypesIsSmtpWithTheProvidersUid) {
    ULONG flags = 0;
    ULONG types = 0;
    LPTSTR* typeArray = nullptr;
    ULONG uids = 0;
    LPMAPIUID* uidArray = nullptr;
    ASSERT_EQ(logon_->AddressTypes(&flags, &types, &typeArray, &uids, &uidArray), S_OK);
    EXPECT_EQ(flags, MAPI_UNICODE);
    ASSERT_EQ(types, 1u);
    // The array is typed LPTSTR, but the MAPI_UNICODE flag says its strings are UTF-16, hence the
    // cast.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(typeArray[0])), u"SMTP");
    ASSERT_EQ(uids, 1u);
    EXPECT_EQ(std::memcmp(uidArray[0], &kStoreProviderUid, sizeof(MAPIUID)), 0);
}

TEST_F(XPLogonTest, OneStatusObjectReadOnlyAndAliveWhileHeld) {
    ULONG type = 0;
    LPMAPISTATUS first = nullptr;
    EXPECT_EQ(logon_->OpenStatusEntry(nullptr, MAPI_MODIFY, &type, &first), E_ACCESSDENIED);
    EXPECT_EQ(first, nullptr);
    ASSERT_EQ(logon_->OpenStatusEntry(nullptr, 0, &type, &first), S_OK);
    EXPECT_EQ(type, MAPI_STATUS);
    LPMAPISTATUS second = nullptr;
    ASSERT_EQ(logon_->OpenStatusEntry(nullptr, 0, &type, &second), S_OK);
    // Both opens return the same object, each with its own reference, so releasing the second
    // leaves the first usable.
    EXPECT_EQ(first, second);
    second->Release();

    // The spooler logs off and lets go; the caller's status object still reads the word.
    EXPECT_EQ(logon_->TransportLogoff(0), S_OK);
    logon_->Release();
    // Keeps TearDown from logging off and releasing the logon a second time.
    logon_ = nullptr;
    SizedSPropTagArray<1> tags{1, {PR_STATUS_CODE}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(first->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
    EXPECT_EQ(values[0].Value.ul, STATUS_AVAILABLE | XPStatusWord::kEnabledBits);
    MAPIFreeBuffer(values);
    first->Release();
}

// Each submission gets the logon's next message number and a return parameter of 0, also one
// refused at once.
TEST_F(XPLogonTest, SubmissionWritesItsOutputs) {
    for (ULONG_PTR expected = 1; expected <= 2; ++expected) {
        // 77 is neither a number expected here nor 0, so an output left unwritten would fail the
        // checks.
        ULONG_PTR msgRef = 77;
        ULONG_PTR returnParm = 77;
        EXPECT_EQ(logon_->SubmitMessage(0, nullptr, &msgRef, &returnParm), MAPI_E_INVALID_PARAMETER);
        EXPECT_EQ(msgRef, expected);
        EXPECT_EQ(returnParm, 0u);
    }
    ULONG incoming = 5;
    EXPECT_EQ(logon_->Poll(&incoming), S_OK);
    EXPECT_EQ(incoming, 0u);
}

}  // namespace
}  // namespace sorvan
