/*
 * Tests list growth, string conversion and folder-name checks, with most of the effort on what
 * happens to memory when a step fails. The test allocator counts live blocks and can fail the nth
 * allocation, and a second hook fails the nth conversion. The fixture notes the block count before
 * each test and compares it afterwards, so a test has to free whatever it received. The
 * folder-name test handles no MAPI blocks and does without the fixture.
 */
#include "mapi/values/runtime_utilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

// Checks each test for leaks. Tests with deliberate failures rely on TearDown to disarm both hooks
// if an assertion ends them early.
class RuntimeUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocators are installed first, because the conversions take their memory through
        // them.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        baseline_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        // Both hooks are switched off before anything else, so that an armed failure cannot spill
        // into the next test.
        mapi::test::FailNthAllocation(0);
        sorvan::testing::FailNthConversion(0);
        EXPECT_EQ(mapi::test::LiveBlockCount(), baseline_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }
    // Counts relative to the baseline, so blocks that were alive before the test do not disturb
    // the exact numbers expected.
    std::int64_t Live() const { return mapi::test::LiveBlockCount() - baseline_; }

private:
    std::int64_t baseline_ = 0;
};

bool AllZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Follows one list through creation from null, growth with entries in use, and two refusals that
// must leave both pointer and count alone.
TEST_F(RuntimeUtilitiesTest, GrowAddressList) {
    LPADRLIST list = nullptr;
    ULONG count = 0;
    ASSERT_EQ(GrowAddressList(&list, 10, &count, MAPIAllocateBuffer, MAPIFreeBuffer), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(list->cEntries, 0u);
    EXPECT_TRUE(AllZero(list->aEntries, 10 * sizeof(ADRENTRY)));
    EXPECT_EQ(Live(), 1);

    // The caller's part is played here: growth leaves cEntries at the old count. The mark sits in
    // entry 9, the last old one, so a copy that stops short would lose it.
    list->cEntries = 10;
    list->aEntries[9].cValues = 7;
    ASSERT_EQ(GrowAddressList(&list, 2, &count, MAPIAllocateBuffer, MAPIFreeBuffer), S_OK);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(list->cEntries, 10u);
    EXPECT_EQ(list->aEntries[9].cValues, 7u);
    EXPECT_TRUE(AllZero(&list->aEntries[10], 2 * sizeof(ADRENTRY)));
    EXPECT_EQ(Live(), 1);  // the old list was freed

    // A failed allocation changes nothing.
    LPADRLIST before = list;
    mapi::test::FailNthAllocation(1);
    EXPECT_EQ(GrowAddressList(&list, 1, &count, MAPIAllocateBuffer, MAPIFreeBuffer), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(list, before);
    EXPECT_EQ(count, 12u);
    // A total past 32 bits is refused before any arithmetic wraps.
    ULONG huge = 0xFFFFFFF0u;
    // The count is untrue for this list of 12 entries, but the refusal comes before anything is
    // allocated or copied, so the list is not read.
    EXPECT_EQ(GrowAddressList(&list, 0x20, &huge, MAPIAllocateBuffer, MAPIFreeBuffer), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(list, before);
    EXPECT_EQ(huge, 0xFFFFFFF0u);
    MAPIFreeBuffer(list);
}

constexpr ULONG kTag = 0x0037001F;  // PR_SUBJECT_W
// 0x101F is PT_UNICODE with the multi-value flag 0x1000.
constexpr ULONG kMvTag = 0x8001101F;

// Converts each text to 8-bit and back with the same code page. The ü takes one byte in 1252 and
// two in 65001, so the expected bytes show that the code page is really used.
TEST_F(RuntimeUtilitiesTest, SingleValueBothWays) {
    struct Case {
        std::u16string wide;
        UINT codePage;
        std::string narrow;
    };
    const Case cases[] = {
        {u"", 1252, ""},
        {u"plain", 20127, "plain"},
        {u"Gr\u00FC\u00DFe", 1252, "Gr\xFC\xDF" "e"},
        {u"Gr\u00FC\u00DFe", 65001, "Gr\xC3\xBC\xC3\x9F" "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        SPropValue in{};
        in.ulPropTag = kTag;
        // The value's member is not const, but the conversion only reads the text.
        in.Value.lpszW = const_cast<LPWSTR>(c.wide.c_str());
        SPropValue narrow{};
        ASSERT_EQ(PropValueToString8(&narrow, &in, nullptr, c.codePage), S_OK);
        EXPECT_EQ(narrow.ulPropTag, 0x0037001Eu);
        EXPECT_EQ(std::string(narrow.Value.lpszA), c.narrow);
        SPropValue wide{};
        ASSERT_EQ(PropValueToUnicode(&wide, &narrow, nullptr, c.codePage), S_OK);
        EXPECT_EQ(wide.ulPropTag, kTag);
        EXPECT_EQ(std::u16string(wide.Value.lpszW), c.wide);
        // Without a parent each converted string is a root block of its own and is freed by
        // itself.
        MAPIFreeBuffer(narrow.Value.lpszA);
        MAPIFreeBuffer(wide.Value.lpszW);
    }
    // Other types are copied as they are.
    SPropValue number{};
    number.ulPropTag = 0x0E070003;
    number.Value.l = 42;
    SPropValue out{};
    ASSERT_EQ(PropValueToString8(&out, &number, nullptr, 0), S_OK);
    EXPECT_EQ(out.ulPropTag, 0x0E070003u);
    EXPECT_EQ(out.Value.l, 42);
}

// Converts the same three strings with a parent and without, to show which block owns the result
// in each case.
TEST_F(RuntimeUtilitiesTest, MultiValuedGoesWithItsParent) {
    std::u16string texts[] = {u"one", u"zwei \u00E4", u""};
    LPWSTR pointers[] = {texts[0].data(), texts[1].data(), texts[2].data()};
    SPropValue in{};
    in.ulPropTag = kMvTag;
    in.Value.MVszW = SWStringArray{3, pointers};

    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    SPropValue out{};
    ASSERT_EQ(PropValueToString8(&out, &in, parent, 1252), S_OK);
    EXPECT_EQ(out.ulPropTag, 0x8001101Eu);
    ASSERT_EQ(out.Value.MVszA.cValues, 3u);
    EXPECT_STREQ(out.Value.MVszA.lppszA[0], "one");
    EXPECT_STREQ(out.Value.MVszA.lppszA[1], "zwei \xE4");
    EXPECT_STREQ(out.Value.MVszA.lppszA[2], "");
    // Five blocks are the parent, the pointer array and three strings. Freeing the parent alone
    // must bring the count to 0.
    EXPECT_EQ(Live(), 5);
    MAPIFreeBuffer(parent);
    EXPECT_EQ(Live(), 0);

    // Without a parent everything hangs on the array.
    ASSERT_EQ(PropValueToString8(&out, &in, nullptr, 1252), S_OK);
    SPropValue back{};
    ASSERT_EQ(PropValueToUnicode(&back, &out, nullptr, 1252), S_OK);
    EXPECT_EQ(back.ulPropTag, kMvTag);
    EXPECT_EQ(std::u16string(back.Value.MVszW.lppszW[1]), texts[1]);
    // Freeing the array releases its strings too, since without a parent it is their root.
    MAPIFreeBuffer(out.Value.MVszA.lppszA);
    MAPIFreeBuffer(back.Value.MVszW.lppszW);
}

// Every allocation and every conversion step failing in turn fails the whole value: the output
// stays as it was and nothing is left behind (with a parent, nothing beyond it).
TEST_F(RuntimeUtilitiesTest, AnyFailureFailsTheWholeValue) {
    std::u16string texts[] = {u"a", u"bb", u"ccc"};
    LPWSTR pointers[] = {texts[0].data(), texts[1].data(), texts[2].data()};
    SPropValue in{};
    in.ulPropTag = kMvTag;
    in.Value.MVszW = SWStringArray{3, pointers};
    for (const bool withParent : {false, true}) {
        // Four allocations are needed: the array and then one for each string.
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(::testing::Message() << "parent " << withParent << ", allocation " << n);
            void* parent = nullptr;
            if (withParent) {
                ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
            }
            SPropValue out{};
            // A tag the conversion would not produce, so a write to `out` on a failed call shows
            // up below.
            out.ulPropTag = 0xDEAD0003;
            mapi::test::FailNthAllocation(n);
            EXPECT_EQ(PropValueToString8(&out, &in, parent, 1252), MAPI_E_NOT_ENOUGH_MEMORY);
            mapi::test::FailNthAllocation(0);
            EXPECT_EQ(out.ulPropTag, 0xDEAD0003u);
            // With a parent, the n - 1 blocks obtained before the failure stay chained to it: n =
            // 3 leaves the parent, the array and one string, so 3. Without a parent, nothing may
            // remain.
            EXPECT_EQ(Live(), withParent ? 1 + (n - 1) : 0);
            MAPIFreeBuffer(parent);
        }
        for (int n = 1; n <= 6; ++n) {  // size query and conversion of each of the three
            SCOPED_TRACE(::testing::Message() << "parent " << withParent << ", conversion " << n);
            void* parent = nullptr;
            if (withParent) {
                ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
            }
            SPropValue out{};
            out.ulPropTag = 0xDEAD0003;
            // Odd numbers hit a size query and even ones the conversion that follows it, so 3
            // fails when the second string is measured, after the first is finished.
            sorvan::testing::FailNthConversion(n);
            EXPECT_TRUE(FAILED(PropValueToString8(&out, &in, parent, 1252)));
            sorvan::testing::FailNthConversion(0);
            EXPECT_EQ(out.ulPropTag, 0xDEAD0003u);
            // With a parent the number of chained blocks varies with n, so only the fixture's
            // final count covers that case.
            if (!withParent) {
                EXPECT_EQ(Live(), 0);
            }
            MAPIFreeBuffer(parent);
        }
    }
}

// Runs names through both routes, a negative flag encoding the name first and 0 taking it as it
// stands.
TEST(IsValidFolderNameTest, Names) {
    struct Case {
        std::u16string name;
        int flag;
        bool valid;
    };
    // The last two names overflow the buffer in different ways: 1100 plain characters are too long
    // as they are, while 600 é are only 600 units but need 1600 base64 characters once encoded.
    // "&-" is the encoded form of a single ampersand, and "&AAA" opens an encoded run without
    // closing it.
    const Case cases[] = {
        {u"Inbox", 0, true},
        {u"Inbox", -1, true},
        {u"Sent Items", -1, true},
        {u"Entw\u00FCrfe", -1, true},   // encoded first
        {u"Entw\u00FCrfe", 0, false},   // not modified UTF-7 as it stands
        {u"Entw&APw-rfe", 0, true},
        {u"a/b", -1, false},            // the separator, whatever the mailbox check says
        {u"a/b", 0, false},
        {u"", -1, false},
        {u"   ", -1, false},
        {u"\"quoted", -1, false},
        {u"~home", 0, false},
        {u"&-", 0, true},
        {u"&AAA", 0, false},
        {std::u16string(1100, u'x'), -1, false},  // does not fit the 1024-byte encoding buffer
        {std::u16string(600, u'\u00E9'), -1, false},
    };
    for (const Case& c : cases) {
        // Only the first 20 units go into the trace, which keeps messages for the long names
        // short.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.begin() + std::min<std::size_t>(c.name.size(), 20)));
        EXPECT_EQ(IsValidFolderName(c.name.c_str(), c.flag), c.valid);
    }
    EXPECT_FALSE(IsValidFolderName(nullptr, -1));
}

}  // namespace
}  // namespace sorvan
