// The free/busy COM objects through a logged-on wrapper store against the mailbox test server:
// entries of MAPI's address book turned into people (one-offs, an empty address, an identifier the
// book does not know, an entry without an address), their blocks from the server with the gaps
// filled, the cache file written for the offline times, and a thousand rounds of load, enumerate,
// clone and release that leave nothing behind once the profile logs off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mapi/freebusy/freebusy_com.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/values/common_text.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/directory_book.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::LogonOutputs;

// 2025-01-06 10:00 UTC.
constexpr std::int64_t kT0 = 1736157600;

std::vector<BYTE> OneOff(const char16_t* address) {
    const auto* text = reinterpret_cast<const WCHAR*>(address);
    const auto* type = reinterpret_cast<const WCHAR*>(u"SMTP");
    ULONG size = 0;
    (void)CreateOneOffEntryId(text, type, text, &size, nullptr);
    std::vector<BYTE> id(size);
    EXPECT_EQ(CreateOneOffEntryId(text, type, text, &size, id.data()), S_OK);
    return id;
}

FBUser User(std::vector<BYTE>& id) {
    return FBUser{static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0, 0};
}

class FreeBusyComMailboxTest : public testing::MailboxStoreLogonSuite<FreeBusyComMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The cache files go to this test's own folder.
        ::setenv("XDG_DATA_HOME", data_.Path().c_str(), 1);
    }
    void TearDown() override {
        MailboxStoreLogonSuite::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }

    win32::test::TemporaryDirectory data_;
};

TEST_F(FreeBusyComMailboxTest, PeopleOfTheAddressBookAndNothingLeftAfterLogoff) {
    const std::string set =
        peer_->Control(R"({"op": "set_freebusy", "user": "alice", "blocks": [[)" + std::to_string(kT0) +
                       ", " + std::to_string(kT0 + 3600) + ", 2], [" + std::to_string(kT0 + 3600) + ", " +
                       std::to_string(kT0 + 5400) + ", 1]]}");
    ASSERT_NE(set.find("\"ok\": true"), std::string::npos) << set;
    LogonOutputs logon;
    Logon(logon, "fbcom");
    ASSERT_EQ(logon.hr, S_OK);
    com::ClassTable table(FreeBusyClassEntries(), GUID{}, "test", {});
    IFreeBusySupport* support = nullptr;
    ASSERT_EQ(CreateFreeBusySupport(table, &support), S_OK);

    std::vector<BYTE> alice = OneOff(u"alice@localhost");
    std::vector<BYTE> empty = OneOff(u"");
    std::vector<BYTE> unknown = {1, 2, 3, 4, 5, 6, 7, 8};
    FBUser users[] = {User(alice), User(empty), User(unknown), FBUser{4, nullptr, 0, 0}};
    IFreeBusyData* data[4] = {};
    HRESULT status[4] = {};
    ULONG read = 0;
    ASSERT_EQ(support->LoadFreeBusyData(4, users, data, status, &read), S_OK);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(status[0], S_OK);
    EXPECT_EQ(status[1], E_INVALIDARG) << "an empty address";
    EXPECT_EQ(status[2], MAPI_E_UNKNOWN_ENTRYID);
    EXPECT_EQ(status[3], E_INVALIDARG) << "a size without bytes";
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(data[i], nullptr);
    }
    ASSERT_NE(data[0], nullptr);
    // The person's file for the offline times was written as the object was made.
    EXPECT_TRUE(std::filesystem::exists(data_.Path() +
                                        "/Sorvan Raruderiz/FreeBusyCache/fbcom-alice@localhost@127.0.0.1"));

    std::int32_t m = 0;
    ASSERT_TRUE(UnixTimeToMinutes(kT0, &m));
    IEnumFBBlock* enumerator = nullptr;
    ASSERT_EQ(data[0]->EnumBlocks(&enumerator, FreeBusyMinutesToFileTime(m - 60),
                                  FreeBusyMinutesToFileTime(m + 180)),
              S_OK);
    FBBlock_1 blocks[8] = {};
    LONG fetched = 0;
    EXPECT_EQ(enumerator->Next(8, blocks, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 4);
    const FBBlock_1 expected[] = {{m - 60, m, fbFree},
                                  {m + 1, m + 60, fbBusy},
                                  {m + 61, m + 90, fbTentative},
                                  {m + 91, m + 180, fbFree}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(blocks[i].m_tmStart, expected[i].m_tmStart) << i;
        EXPECT_EQ(blocks[i].m_tmEnd, expected[i].m_tmEnd) << i;
        EXPECT_EQ(blocks[i].m_fbstatus, expected[i].m_fbstatus) << i;
    }
    enumerator->Release();
    data[0]->Release();

    // Round after round: every object handed out with one reference and freed at its last release.
    for (int round = 0; round < 1000; ++round) {
        IFreeBusyData* one = nullptr;
        HRESULT hr = E_FAIL;
        ASSERT_EQ(support->LoadFreeBusyData(1, users, &one, &hr, nullptr), S_OK);
        ASSERT_EQ(hr, S_OK);
        IEnumFBBlock* blocksOf = nullptr;
        ASSERT_EQ(
            one->EnumBlocks(&blocksOf, FreeBusyMinutesToFileTime(m), FreeBusyMinutesToFileTime(m + 120)),
            S_OK);
        IEnumFBBlock* clone = nullptr;
        ASSERT_EQ(blocksOf->Clone(&clone), S_OK);
        ASSERT_EQ(clone->Release(), 0u);
        ASSERT_EQ(blocksOf->Release(), 0u);
        ASSERT_EQ(one->Release(), 0u);
    }
    EXPECT_EQ(support->Release(), 0u);
    EXPECT_EQ(table.CanUnloadNow(), S_OK);

    // Logoff: the wrapper goes (no object of ours holds it), and every MAPI block is back.
    logon.Release();
    ShutDownEverything();
    EXPECT_EQ(CMsgStoreWrapper::FindInstance(), nullptr);
    EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "every MAPI block given back";
}

// An address-book entry without PR_EMAIL_ADDRESS_W gives its property error; the book's own
// errors come as they are.
TEST(FreeBusyAddress, EntriesWithoutAnAddressGiveTheirError) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    auto* book = new mapi::test::DirectoryBook();
    LPPROPDATA bare = nullptr;
    ASSERT_EQ(
        CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, &bare),
        S_OK);
    book->Add("bare", bare);
    std::string id = "bare";
    FBUser user{static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0, 0};
    std::string address = "kept";
    EXPECT_EQ(ReadFreeBusyAddress(book, user, &address), MAPI_E_NOT_FOUND);
    EXPECT_EQ(address, "kept");
    std::string other = "other";
    FBUser missing{static_cast<ULONG>(other.size()), reinterpret_cast<LPENTRYID>(other.data()), 0, 0};
    EXPECT_EQ(ReadFreeBusyAddress(book, missing, &address), MAPI_E_NOT_FOUND);
    book->Release();
    bare->Release();
}

}  // namespace
}  // namespace sorvan
