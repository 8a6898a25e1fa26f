// ValidateState over a profile of the platform's profile store: the spooler hears of a
// configuration change exactly when a value the logon connects or sends with differs from the
// profile's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/common/profile/testing/profile_fixture.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/transport/xp_logon.h"

namespace sorvan {
namespace {

using profile_test::ProfileConfigTest;

class XPLogonValidateTest : public ProfileConfigTest {
protected:
    // The logon's copy: what the profile held when it logged on. (The values point into their
    // own texts, so they are filled in place, never copied.)
    static void Held(testing::ProfileServiceValues& values) {
        values.Text(kServerName, u"imap.example.org");
        values.Text(kUserAccountName, u"alice");
        values.Text(kUserPassword, u"alicepw");
        values.Text(kUserDisplayName, u"Alice Liddell");
        values.Text(kUserEmailAddress, u"alice@example.org");
    }

    // Writes the compared values of `values` into the service's section, but for the one at
    // `removed`, which the section then lacks.
    void WriteProfile(const testing::ProfileServiceValues& values, int removed = -1) {
        LPPROFSECT section = nullptr;
        ASSERT_EQ(mapi::host::OpenProfileSectionObject("demo", serviceUid_, MAPI_MODIFY, &section), S_OK);
        std::vector<SPropValue> written;
        for (const int index :
             {kServerName, kUserAccountName, kUserPassword, kUserDisplayName, kUserEmailAddress}) {
            if (index != removed) {
                written.push_back(values.values[index]);
            }
        }
        EXPECT_EQ(section->SetProps(static_cast<ULONG>(written.size()), written.data(), nullptr), S_OK);
        if (removed >= 0) {
            SizedSPropTagArray<1> tags{1, {kServicePropTags[removed]}};
            EXPECT_EQ(section->DeleteProps(tags.AsTagArray(), nullptr), S_OK);
        }
        EXPECT_EQ(section->SaveChanges(0), S_OK);
        section->Release();
    }
};

TEST_F(XPLogonValidateTest, TheSpoolerHearsOfAChangeOnlyWhenAComparedValueDiffers) {
    struct Case {
        const char* name;
        int index;  // the value changed in the profile (-1: none)
        std::u16string text;
        bool removed;
        bool notified;
    };
    const Case cases[] = {
        {"nothing changed", -1, u"", false, false},
        {"the server name in another case", kServerName, u"IMAP.Example.ORG", false, false},
        {"another server", kServerName, u"imap2.example.org", false, true},
        {"the display name", kUserDisplayName, u"Alice L.", false, true},
        {"the account", kUserAccountName, u"Alice", false, true},
        {"the address", kUserEmailAddress, u"alice@example.net", false, true},
        {"the password", kUserPassword, u"newpw", false, true},
        // A profile that does not keep the password: the one entered at logon is no change.
        {"no password kept", kUserPassword, u"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ProfileServiceValues profile;
        Held(profile);
        if (c.index >= 0 && !c.removed) {
            profile.Text(c.index, c.text);
        }
        WriteProfile(profile, c.removed ? c.index : -1);
        mapi::host::CSupport* support =
            host_.NewSupport(mapi::host::SupportKind::kTransport, "demo", storeUid_, MAPI_TRANSPORT_PROVIDER);
        testing::ProfileServiceValues held;
        Held(held);
        CXPLogon* logon = CXPLogon::Create(support, held.Copy(), {});
        ASSERT_NE(logon, nullptr);
        EXPECT_EQ(logon->ValidateState(0, 0), S_OK);
        EXPECT_EQ(support->CallCount("SpoolerNotify"), c.notified ? 1u : 0u);
        logon->Release();
        support->Release();
    }
}

// A profile the logon cannot read is a failure of the check, and the spooler hears nothing.
TEST_F(XPLogonValidateTest, AProfileThatCannotBeReadIsAFailure) {
    const MAPIUID unknown = {
        {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};
    mapi::host::CSupport* support =
        host_.NewSupport(mapi::host::SupportKind::kTransport, "demo", unknown, MAPI_TRANSPORT_PROVIDER);
    testing::ProfileServiceValues held;
    Held(held);
    CXPLogon* logon = CXPLogon::Create(support, held.Copy(), {});
    ASSERT_NE(logon, nullptr);
    EXPECT_TRUE(FAILED(logon->ValidateState(0, 0)));
    EXPECT_EQ(support->CallCount("SpoolerNotify"), 0u);
    logon->Release();
    support->Release();
}

}  // namespace
}  // namespace sorvan
