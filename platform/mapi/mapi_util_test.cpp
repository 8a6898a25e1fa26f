/*
 * Checks the property, table and hex helpers against literal values and an in-memory message
 * store. The tests built on the fixture compare the count of live blocks before and after, so a
 * test passes only if everything it allocated has gone back by the end of its body. Allocation
 * failures are injected in narrow scopes to show what a helper leaves behind when it cannot
 * finish. The hex tests work on plain arrays and need no fixture.
 */
#include "platform/mapi/mapi_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using mapi::test::LiveBlockCount;

// Turns a leaked block into a test failure. The counts are compared for equality, so blocks that
// were live before the test do not disturb it. A failed ASSERT leaves the body early and skips its
// frees, so a count mismatch after one may only be a consequence.
class MapiUtilTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = LiveBlockCount(); }
    void TearDown() override { EXPECT_EQ(LiveBlockCount(), before_); }

private:
    std::int64_t before_ = 0;
};

TEST_F(MapiUtilTest, PropCopyMoreCopiesEveryPartIntoTheParent) {
    char text[] = "subject";
    char16_t wide[] = u"wide";
    GUID guid = MakeOleGuid(0x1234);
    BYTE bytes[] = {1, 2, 3};
    LONG longs[] = {7, 8};
    char a[] = "a";
    char b[] = "bb";
    // A null element inside a string array is legal and stays null in the copy, unlike a null
    // pointer for a single string, which the next test expects to be refused.
    LPSTR strings[] = {a, nullptr, b};
    // The second entry pairs a zero length with a null pointer: no data is due, so the copy must
    // succeed and keep the null.
    SBinary bins[] = {{3, bytes}, {0, nullptr}};

    SPropValue values[7] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = text;
    values[1].ulPropTag = PR_SUBJECT_W;
    values[1].Value.lpszW = wide;
    values[2].ulPropTag = PROP_TAG(PT_CLSID, 0x6001);
    values[2].Value.lpguid = &guid;
    values[3].ulPropTag = PR_ENTRYID;
    values[3].Value.bin = {3, bytes};
    values[4].ulPropTag = PROP_TAG(PT_MV_LONG, 0x6002);
    values[4].Value.MVl = {2, longs};
    values[5].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6003);
    values[5].Value.MVszA = {3, strings};
    values[6].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x6004);
    values[6].Value.MVbin = {2, bins};

    void* parent = nullptr;
    // This block holds the seven copied values and is also the parent that their strings, arrays
    // and binaries are chained to.
    ASSERT_EQ(MAPIAllocateBuffer(sizeof values, &parent), S_OK);
    auto* copies = static_cast<LPSPropValue>(parent);
    for (int k = 0; k < 7; ++k) {
        ASSERT_EQ(PropCopyMore(&copies[k], &values[k], MAPIAllocateMore, parent), S_OK) << k;
    }
    // Change the sources: the copies must not follow.
    text[0] = 'X';
    wide[0] = u'X';
    bytes[0] = 9;
    longs[0] = 0;
    a[0] = 'z';
    // The text now begins with 'X' at its source, so reading "subject" here proves the copy has
    // its own characters and not just the pointer.
    EXPECT_STREQ(copies[0].Value.lpszA, "subject");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(copies[1].Value.lpszW)), u"wide");
    EXPECT_TRUE(IsEqualGUID(*copies[2].Value.lpguid, MakeOleGuid(0x1234)));
    EXPECT_EQ(copies[3].Value.bin.lpb[0], 1);
    EXPECT_EQ(copies[4].Value.MVl.lpl[0], 7);
    EXPECT_STREQ(copies[5].Value.MVszA.lppszA[0], "a");
    EXPECT_EQ(copies[5].Value.MVszA.lppszA[1], nullptr);
    EXPECT_STREQ(copies[5].Value.MVszA.lppszA[2], "bb");
    EXPECT_EQ(copies[6].Value.MVbin.lpbin[0].lpb[0], 1);
    EXPECT_EQ(copies[6].Value.MVbin.lpbin[1].lpb, nullptr);
    // One call frees the values and every part chained to them; the copied pointers must not be
    // freed one by one.
    MAPIFreeBuffer(parent);
}

TEST_F(MapiUtilTest, PropCopyMoreLeavesTheDestinationOnFailure) {
    char text[] = "x";
    SPropValue source{};
    source.ulPropTag = PR_SUBJECT_A;
    source.Value.lpszA = text;
    void* parent = nullptr;
    // The block serves only as a parent to chain to, as the destination lives on the stack; its
    // size does not matter here.
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    SPropValue dest{};
    dest.ulPropTag = 42;
    {
        // Copying the string needs one out-of-line block, and that first allocation is the one
        // made to fail. The scope ends the failure before the later calls.
        mapi::test::ScopedAllocationFailure failure(1);
        EXPECT_EQ(PropCopyMore(&dest, &source, MAPIAllocateMore, parent), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    // 42 was put there as a marker, so finding it again shows that not even the tag was written
    // before the failure.
    EXPECT_EQ(dest.ulPropTag, 42u);
    source.ulPropTag = PROP_TAG(0x8008, 1);
    EXPECT_EQ(PropCopyMore(&dest, &source, MAPIAllocateMore, parent), MAPI_E_INVALID_PARAMETER);
    source.ulPropTag = PR_SUBJECT_A;
    source.Value.lpszA = nullptr;
    EXPECT_EQ(PropCopyMore(&dest, &source, MAPIAllocateMore, parent), MAPI_E_INVALID_PARAMETER);
    MAPIFreeBuffer(parent);
}

TEST_F(MapiUtilTest, PpropFindPropMatchesTheTypeUnlessUnspecified) {
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_SUBJECT_W;
    values[1].ulPropTag = PR_MESSAGE_FLAGS;
    EXPECT_EQ(PpropFindProp(values, 2, PR_SUBJECT_W), &values[0]);
    EXPECT_EQ(PpropFindProp(values, 2, PR_SUBJECT_A), nullptr);
    // 0x0037 is the identifier of the subject property. With PT_UNSPECIFIED only that part is
    // compared, so the Unicode value is found.
    EXPECT_EQ(PpropFindProp(values, 2, PROP_TAG(PT_UNSPECIFIED, 0x0037)), &values[0]);
    // With a count of 1 the search must stop before the flags, although they sit in the next
    // element.
    EXPECT_EQ(PpropFindProp(values, 1, PR_MESSAGE_FLAGS), nullptr);
    EXPECT_EQ(PpropFindProp(nullptr, 2, PR_MESSAGE_FLAGS), nullptr);
}

TEST_F(MapiUtilTest, HrGetOnePropReturnsTheValueOrItsError) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(store->IpmSubtree(), PR_DISPLAY_NAME_W, &value), S_OK);
    EXPECT_EQ(std::u16string(value->Value.lpszW), u"Top");
    MAPIFreeBuffer(value);
    // The pointer still holds the block freed above; the null check that follows shows the failing
    // call overwrites it.
    EXPECT_EQ(HrGetOneProp(store->IpmSubtree(), PR_SUBJECT_W, &value), MAPI_E_NOT_FOUND);
    EXPECT_EQ(value, nullptr);

    SPropValue flags{};
    flags.ulPropTag = PR_MESSAGE_FLAGS;
    flags.Value.l = 5;
    ASSERT_EQ(HrSetOneProp(store->IpmSubtree(), &flags), S_OK);
    ASSERT_EQ(HrGetOneProp(store->IpmSubtree(), PR_MESSAGE_FLAGS, &value), S_OK);
    EXPECT_EQ(value->Value.l, 5);
    MAPIFreeBuffer(value);
    store->Release();
}

TEST_F(MapiUtilTest, HrQueryAllRowsReadsEveryRowAndHonoursTheLimit) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    for (int k = 0; k < 3; ++k) {
        store->AddMessage(store->IpmSubtree());
    }
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(store->IpmSubtree()->GetContentsTable(0, &table), S_OK);
    SPropTagArray columns{1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    // A limit of 0 means no limit, so all three messages come back.
    ASSERT_EQ(HrQueryAllRows(table, &columns, nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 3u);
    // The rows run on past the declared length of aRow, so the third is reached through a pointer.
    const SRow* row = rows->aRow;
    EXPECT_EQ(row[2].lpProps[0].ulPropTag, PR_ENTRYID);
    FreeProws(rows);
    // Three rows against a limit of 2 fail as a whole: no partial set is handed out, and the old
    // pointer is replaced by null.
    EXPECT_EQ(HrQueryAllRows(table, &columns, nullptr, nullptr, 2, &rows), MAPI_E_TABLE_TOO_BIG);
    EXPECT_EQ(rows, nullptr);
    table->Release();
    FreeProws(nullptr);
    store->Release();
}

}  // namespace

// Turns the 8-bit text columns into Unicode ones, as a caller's filter would.
void WidenTextColumns(LPSPropTagArray columns) {
    for (ULONG i = 0; i < columns->cValues; ++i) {
        if (PROP_TYPE(columns->aulPropTag[i]) == PT_STRING8) {
            // Only the type half of the tag changes, so PR_SUBJECT_A becomes PR_SUBJECT_W in place
            // and the count stays the same.
            columns->aulPropTag[i] = CHANGE_PROP_TYPE(columns->aulPropTag[i], PT_UNICODE);
        }
    }
}

TEST_F(MapiUtilTest, HrAddColumnsExPutsTheNewColumnsInFront) {
    struct Case {
        const char* name;
        std::vector<ULONG> added;
        LPFILTERCOLUMNS filter;
        std::vector<ULONG> expected;
    };
    // All cases start from entry id, 8-bit subject and instance key. In the filter case the
    // subject is widened first and then equals the added PR_SUBJECT_W, so it is dropped and three
    // columns remain; without the filter the tags differ in type and four remain.
    const Case cases[] = {
        {"disjoint", {PR_ROWID, PR_BODY_W}, nullptr, {PR_ROWID, PR_BODY_W, PR_ENTRYID, PR_SUBJECT_A, PR_INSTANCE_KEY}},
        {"a table column moves to the front",
         {PR_INSTANCE_KEY, PR_ROWID},
         nullptr,
         {PR_INSTANCE_KEY, PR_ROWID, PR_ENTRYID, PR_SUBJECT_A}},
        {"only the exact tag counts as the same column",
         {PR_SUBJECT_W},
         nullptr,
         {PR_SUBJECT_W, PR_ENTRYID, PR_SUBJECT_A, PR_INSTANCE_KEY}},
        {"the filter runs before duplicates are dropped",
         {PR_SUBJECT_W},
         WidenTextColumns,
         {PR_SUBJECT_W, PR_ENTRYID, PR_INSTANCE_KEY}},
        {"nothing added", {}, nullptr, {PR_ENTRYID, PR_SUBJECT_A, PR_INSTANCE_KEY}},
    };
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(store->IpmSubtree()->GetContentsTable(0, &table), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the table's column set, so it is put back before the next one.
        SizedSPropTagArray<3> start{3, {PR_ENTRYID, PR_SUBJECT_A, PR_INSTANCE_KEY}};
        ASSERT_EQ(table->SetColumns(start.AsTagArray(), 0), S_OK);
        // Laid out as a tag array: the count first, then the tags. For two added tags the words
        // are 2, tag, tag; for none, a single 0.
        std::vector<ULONG> added(c.added.size() + 1);
        added[0] = static_cast<ULONG>(c.added.size());
        std::copy(c.added.begin(), c.added.end(), added.begin() + 1);
        ASSERT_EQ(HrAddColumnsEx(table, reinterpret_cast<LPSPropTagArray>(added.data()), MAPIAllocateBuffer,
                                 MAPIFreeBuffer, c.filter),
                  S_OK);
        LPSPropTagArray now = nullptr;
        ASSERT_EQ(table->QueryColumns(0, &now), S_OK);
        EXPECT_EQ(std::vector<ULONG>(now->aulPropTag, now->aulPropTag + now->cValues), c.expected);
        MAPIFreeBuffer(now);
    }
    SPropTagArray one{1, {PR_ROWID}};
    EXPECT_EQ(HrAddColumnsEx(nullptr, &one, MAPIAllocateBuffer, MAPIFreeBuffer, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(HrAddColumnsEx(table, nullptr, MAPIAllocateBuffer, MAPIFreeBuffer, nullptr), MAPI_E_INVALID_PARAMETER);
    {
        // The working array cannot be had: the table keeps its columns.
        SizedSPropTagArray<2> start{2, {PR_ENTRYID, PR_SUBJECT_A}};
        ASSERT_EQ(table->SetColumns(start.AsTagArray(), 0), S_OK);
        // The second allocation fails: the first serves the column query, the second would be the
        // working array.
        mapi::test::ScopedAllocationFailure failure(2);
        EXPECT_EQ(HrAddColumnsEx(table, &one, MAPIAllocateBuffer, MAPIFreeBuffer, nullptr), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    LPSPropTagArray now = nullptr;
    ASSERT_EQ(table->QueryColumns(0, &now), S_OK);
    EXPECT_EQ(now->cValues, 2u);
    MAPIFreeBuffer(now);
    table->Release();
    store->Release();
}

TEST(MapiHexTest, EveryByteBothWays) {
    BYTE bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<BYTE>(i);
    }
    // Two digits for each of 256 bytes and the NUL make 513 characters.
    char text[513];
    HexFromBin(bytes, 256, text);
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", i);
        expected += pair;
    }
    EXPECT_EQ(std::string(text), expected);
    BYTE back[256] = {};
    EXPECT_EQ(ScBinFromHexBounded(text, back, 256), S_OK);
    EXPECT_EQ(std::memcmp(back, bytes, 256), 0);
    // Lower case reads too; the bound counts bytes.
    char lower[] = "0aff7f";
    BYTE three[3] = {};
    // Six digits make exactly three bytes, so a bound of 3 is just enough.
    EXPECT_EQ(ScBinFromHexBounded(lower, three, 3), S_OK);
    EXPECT_EQ(three[0], 0x0A);
    EXPECT_EQ(three[1], 0xFF);
    EXPECT_EQ(three[2], 0x7F);
}

TEST(MapiHexTest, RefusesWithoutWriting) {
    struct Case {
        const char* text;
        ULONG bound;
    };
    // "0x12" has an even length and fails on the x alone, so no prefix is accepted. "AABBCC" is
    // well formed but makes three bytes against a bound of 2.
    const Case cases[] = {{"ABC", 4}, {"AB G0", 4}, {"0x12", 4}, {"AABBCC", 2}, {"AB\n", 4}};
    for (const Case& c : cases) {
        BYTE out[4] = {1, 2, 3, 4};
        std::string text = c.text;
        EXPECT_EQ(ScBinFromHexBounded(text.data(), out, c.bound), MAPI_E_INVALID_PARAMETER) << c.text;
        // The first byte still holds its starting 1, even for texts that begin with a valid pair,
        // so checking has to come before writing.
        EXPECT_EQ(out[0], 1) << c.text;
    }
    BYTE out[1];
    EXPECT_EQ(ScBinFromHexBounded(nullptr, out, 1), MAPI_E_INVALID_PARAMETER);
    char empty[] = "";
    // No digits make no bytes, which fits a bound of 0 and is a success.
    EXPECT_EQ(ScBinFromHexBounded(empty, out, 0), S_OK);
    char none[4] = "xyz";
    // With a count of 0 the null source is not read and only the NUL is written.
    HexFromBin(nullptr, 0, none);
    EXPECT_EQ(none[0], 0);
}
