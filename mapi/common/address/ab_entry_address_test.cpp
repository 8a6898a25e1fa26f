// The address of an address-book entry over the harness's book of one-off entries, and the
// stand-ins of the address-book logon and the contacts lookup.
#include "mapi/common/address/ab_entry_address.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// Gives each test its own host and address book. The book comes from the host, so TearDown
// releases it before the host is destroyed.
class AbEntryAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        ASSERT_EQ(host_->OpenAddressBook(&book_), S_OK);
    }
    void TearDown() override {
        // TearDown also runs when the ASSERT in SetUp failed, and book_ may then still be null.
        if (book_ != nullptr) {
            book_->Release();
        }
        host_.reset();
    }
    // A one-off entry ID of the book (MAPI memory, the caller's).
    std::pair<ULONG, LPENTRYID> OneOff(const std::u16string& name, const std::u16string& address) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one. An empty name is passed as null, so the book sees no name at all.
        EXPECT_EQ(
            book_->CreateOneOff(
                name.empty() ? nullptr : reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name.c_str())),
                reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"SMTP")),
                reinterpret_cast<LPTSTR>(const_cast<char16_t*>(address.c_str())), MAPI_UNICODE, &size, &id),
            S_OK);
        return {size, id};
    }

    std::unique_ptr<mapi::host::MapiHost> host_ = std::make_unique<mapi::host::MapiHost>();
    LPADRBOOK book_ = nullptr;
};

TEST_F(AbEntryAddressTest, AnEntryGivesItsAddressNameAndSearchKey) {
    struct Case {
        const char* what;
        std::u16string name;
        std::u16string address;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", u"Ann Example", u"ann@example.org", "ann@example.org"},
        {"no display name", u"", u"bob@example.org", "bob@example.org"},
        {"mixed case kept", u"Cy", u"Cy.Dee@Example.ORG", "Cy.Dee@Example.ORG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [size, id] = OneOff(c.name, c.address);
        // The outputs start with a marker text, so an output that was never written cannot pass
        // for a correct one.
        std::string address = "untouched";
        std::u16string name = u"untouched";
        MapiPropPtr key;
        ASSERT_EQ(GetABEntryAddress(book_, size, id, &address, &name, &key), S_OK);
        EXPECT_EQ(address, c.expected);
        EXPECT_EQ(name, c.name);
        ASSERT_EQ(key.Count(), 1u);
        const SPropValue& value = key.At(0);
        ASSERT_EQ(value.ulPropTag, PR_SEARCH_KEY);
        std::string upper = "SMTP:" + c.expected;
        for (char& ch : upper) {
            // toupper is undefined for negative values, hence the cast to unsigned char first.
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        // The key is read as a C string, so this relies on its bytes ending in a null.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.Value.bin.lpb)), upper);

        std::string alone;
        EXPECT_EQ(GetABEntryAddress(book_, size, id, &alone), S_OK) << "name and key are optional";
        EXPECT_EQ(alone, c.expected);
        MAPIFreeBuffer(id);
    }
}

TEST_F(AbEntryAddressTest, MissingArgumentsOrUnknownEntriesGiveOne) {
    auto [size, id] = OneOff(u"Ann", u"ann@example.org");
    BYTE foreign[36] = {0, 0, 0, 0, 0x16, 0x53};  // not a one-off: the book opens neither
    struct Case {
        const char* what;
        LPADRBOOK book;
        ULONG size;
        LPENTRYID id;
    };
    // Each row breaks one condition. The first three stop at the argument check, the last two at
    // opening the entry: 10 bytes hold the 4 flag bytes and just 6 of the 16 bytes of the
    // provider's identifier.
    const Case cases[] = {
        {"no book", nullptr, size, id},
        {"size 0", book_, 0, id},
        {"no ID", book_, size, nullptr},
        {"neither a mail user nor a list", book_, sizeof foreign, reinterpret_cast<LPENTRYID>(foreign)},
        {"cut one-off", book_, 10, id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string address = "untouched";
        EXPECT_EQ(GetABEntryAddress(c.book, c.size, c.id, &address), S_FALSE);
        EXPECT_EQ(address, "untouched");
    }
    MAPIFreeBuffer(id);
}

// The missing store is noticed before any folder is opened, so the name buffer keeps its content.
TEST(AbStandInsTest, LookupWithoutAStoreFindsNothing) {
    WCHAR name[16] = {u'x', 0};
    ULONG size = 0;
    EXPECT_EQ(LookupContactBySmtpAddress(u"ann@example.org", nullptr, nullptr, 16, name, &size, nullptr),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(name[0], u'x');
}

}  // namespace
}  // namespace sorvan
