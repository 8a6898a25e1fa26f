#include "mapi/accountinfo/account_info_launcher.h"

#include <gtest/gtest.h>

#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {
namespace {

TEST(AccountInfoLauncherTest, BorrowsTheSessionAndShowsNothingYet) {
    CImapStub stub(nullptr);
    {
        AccountInfoLauncher launcher(&stub);
        EXPECT_EQ(launcher.Stub(), &stub);
        EXPECT_FALSE(launcher.OwnsStub());
        EXPECT_EQ(launcher.EditAccountInformation(), 0);
    }
    // The stub is still the caller's, whole: it can be used and destroyed by its owner.
    EXPECT_EQ(stub.Kind(), CProtocolStub::StubKind::kSession);
}

TEST(AccountInfoLauncherTest, WithoutASessionNothingHappens) {
    AccountInfoLauncher launcher(nullptr);
    EXPECT_EQ(launcher.EditAccountInformation(), 0);
    EXPECT_FALSE(launcher.OwnsStub());
}

}  // namespace
}  // namespace sorvan
