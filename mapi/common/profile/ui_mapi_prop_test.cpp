/*
 * Tests CUIMAPIProp through its creation, reference counting and property calls. The fixture
 * passes the object counting versions of MAPI's allocate and free calls, so a block kept by the
 * object or forgotten by a test leaves g_live off zero in TearDown. A fixture test therefore
 * returns the answers it receives through CountedFree and leaves exactly one reference for
 * TearDown to release. The final test does without the fixture because its Create call has to
 * fail.
 */
#include "mapi/common/profile/ui_mapi_prop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mapi/common/profile/service_entry.h"
#include "mapi/common/profile/service_settings.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

// MAPI's allocation routines, counting the blocks alive.
std::atomic<int> g_live{0};

// Counts only after success, so a refused allocation leaves the tally unchanged.
SCODE CountedAllocate(ULONG size, LPVOID* block) {
    const SCODE sc = MAPIAllocateBuffer(size, block);
    if (sc == S_OK) {
        ++g_live;
    }
    return sc;
}

// MAPIFreeBuffer accepts null, which was never counted, so only a real block lowers the tally.
ULONG CountedFree(LPVOID block) {
    if (block != nullptr) {
        --g_live;
    }
    return MAPIFreeBuffer(block);
}

class UIMapiPropTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        // MAPIAllocateMore goes in uncounted: its blocks belong to a parent block and are freed
        // with it.
        ASSERT_EQ(CUIMAPIProp::Create(true, CountedAllocate, MAPIAllocateMore, CountedFree, &prop_), S_OK);
        ASSERT_NE(prop_, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no
        // object.
        if (prop_ != nullptr) {
            EXPECT_EQ(prop_->Release(), 0u);
        }
        EXPECT_EQ(g_live.load(), 0) << "every block of the object and its answers freed";
    }
    CUIMAPIProp* prop_ = nullptr;
};

TEST_F(UIMapiPropTest, ReferencesAndInterfaces) {
    EXPECT_TRUE(prop_->ReadOnly());
    void* found = nullptr;
    ASSERT_EQ(prop_->QueryInterface(IID_IMAPIProp, &found), S_OK);
    EXPECT_EQ(found, static_cast<IMAPIProp*>(prop_));
    ASSERT_EQ(prop_->QueryInterface(IID_IUnknown, &found), S_OK);
    // Create gave one reference and the two successful queries one each, so AddRef makes four.
    // Three releases leave the one that TearDown expects.
    EXPECT_EQ(prop_->AddRef(), 4u);
    EXPECT_EQ(prop_->Release(), 3u);
    EXPECT_EQ(prop_->Release(), 2u);
    EXPECT_EQ(prop_->Release(), 1u);
    // A non-null start value shows that a refused query clears the pointer itself.
    found = reinterpret_cast<void*>(1);
    EXPECT_EQ(prop_->QueryInterface(IID_IMAPITable, &found), E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(prop_->QueryInterface(IID_IMAPIProp, nullptr), E_INVALIDARG);
}

TEST_F(UIMapiPropTest, TheNineteenValuesRoundTripAndAMissingOneStaysMissing) {
    ServiceSettings settings;
    settings.serverName = u"imap.example.com";
    settings.serverPorts = 993;
    settings.pstFilePath = u"/p.pst";
    settings.rememberPassword = true;
    SPropValue values[kServicePropCount];
    WriteServiceSettings(settings, values);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(prop_->SetProps(kServicePropCount, values, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    // Four settings were filled in above, so the other kServicePropCount - 4 entries come back as
    // problems while the call as a whole still succeeds.
    EXPECT_EQ(problems->cProblem, static_cast<ULONG>(kServicePropCount - 4)) << "each missing value refused";
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_INVALID_TYPE);
    CountedFree(problems);

    ServicePropTagArray tags;
    ULONG count = 0;
    LPSPropValue read = nullptr;
    // Unset properties turn the result into a warning, yet the answer keeps one entry for each
    // requested tag.
    EXPECT_EQ(prop_->GetProps(tags.Get(), MAPI_UNICODE, &count, &read), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, static_cast<ULONG>(kServicePropCount));
    const ServiceSettings back = ReadServiceSettings(read);
    EXPECT_EQ(back.serverName, u"imap.example.com");
    EXPECT_EQ(back.serverPorts, 993u);
    EXPECT_EQ(back.pstFilePath, u"/p.pst");
    EXPECT_EQ(back.rememberPassword, true);
    EXPECT_FALSE(back.accountName.has_value());
    CountedFree(read);

    LPSPropTagArray list = nullptr;
    ASSERT_EQ(prop_->GetPropList(0, &list), S_OK);
    EXPECT_EQ(list->cValues, 4u);
    CountedFree(list);
    SizedSPropTagArray<1> gone{1, {PR_PST_FILE_PATH}};
    EXPECT_EQ(prop_->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
    EXPECT_EQ(prop_->SaveChanges(0), S_OK);
}

TEST_F(UIMapiPropTest, NameMappingIsNotSupported) {
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(prop_->GetNamesFromIDs(&tags, nullptr, 0, &count, &names), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(prop_->GetIDsFromNames(0, nullptr, 0, &tags), MAPI_E_NO_SUPPORT);
}

TEST(UIMapiPropCreateTest, TheInnerObjectsFailureIsTheResult) {
    // Starts non-null so that the check below proves Create resets it on failure.
    CUIMAPIProp* made = reinterpret_cast<CUIMAPIProp*>(1);
    EXPECT_EQ(CUIMAPIProp::Create(false, nullptr, MAPIAllocateMore, MAPIFreeBuffer, &made), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace sorvan
