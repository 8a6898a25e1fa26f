// CTableData over MAPI's table data: rows stored through ModifyRowConverted come back with their
// single-valued strings in the table's character set (US-ASCII), other values untouched, the
// caller's row unchanged.
#include "mapi/common/table/table_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// The low half, 0x0003, is PT_LONG, so a row's key is read from Value.l.
constexpr ULONG kIndex = 0x0FF60003;
// A bare property identifier; PROP_TAG joins it with a string type.
constexpr ULONG kName = 0x3001;

// Returns the table with one reference, which the test must release. A failed EXPECT does not stop
// the test, so callers check for null themselves.
CTableData* MakeTable(ULONG flags) {
    CTableData* table = nullptr;
    EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, kIndex, nullptr, &table, flags),
              S_OK);
    return table;
}

TEST(TableDataTest, RowsAreStoredInTheTablesCharacterSet) {
    struct Case {
        const char* name;
        ULONG flags;
        SPropValue text;
        ULONG storedType;
    };
    SPropValue narrow{};
    narrow.ulPropTag = PROP_TAG(PT_STRING8, kName);
    narrow.Value.lpszA = const_cast<char*>("Inbox");
    SPropValue wide{};
    wide.ulPropTag = PROP_TAG(PT_UNICODE, kName);
    wide.Value.lpszW = const_cast<WCHAR*>(u"Inbox");
    // Two cases need a conversion and two must leave the string's form alone. The last one carries
    // an extra bit 0x1, which the base masks off, keeping only MAPI_UNICODE.
    const std::vector<Case> cases = {
        {"narrow into Unicode", MAPI_UNICODE, narrow, PT_UNICODE},
        {"Unicode into narrow", 0, wide, PT_STRING8},
        {"narrow stays narrow", 0, narrow, PT_STRING8},
        {"Unicode stays Unicode", MAPI_UNICODE | 0x1, wide, PT_UNICODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTableData* table = MakeTable(c.flags);
        ASSERT_NE(table, nullptr);
        SPropValue values[3] = {};
        // The index column: its value 7 is the key by which HrQueryRow finds the row again below.
        values[0].ulPropTag = kIndex;
        values[0].Value.l = 7;
        values[1] = c.text;
        values[2].ulPropTag = PR_MESSAGE_SIZE;
        values[2].Value.l = 99;
        const SRow row{0, 3, values};
        ASSERT_EQ(table->ModifyRowConverted(row), S_OK);
        // Converting in place would have changed this tag in the two cases where the forms differ.
        EXPECT_EQ(values[1].ulPropTag, c.text.ulPropTag);
        SRow* stored = nullptr;
        ASSERT_EQ(table->HrQueryRow(&values[0], &stored, nullptr), S_OK);
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->cValues, 3u);
        // For a Unicode table this is 0x3001001F whichever form went in: the identifier stays and
        // the type follows the table.
        EXPECT_EQ(stored->lpProps[1].ulPropTag, PROP_TAG(c.storedType, kName));
        if (c.storedType == PT_UNICODE) {
            EXPECT_EQ(std::u16string(stored->lpProps[1].Value.lpszW), u"Inbox");
        } else {
            EXPECT_EQ(std::string(stored->lpProps[1].Value.lpszA), "Inbox");
        }
        // A number passes through the shallow copy as it is.
        EXPECT_EQ(stored->lpProps[2].Value.l, 99);
        (void)MAPIFreeBuffer(stored);
        void* same = nullptr;
        EXPECT_EQ(table->QueryInterface(IID_IMAPITableData, &same), S_OK);
        EXPECT_EQ(same, static_cast<ITableData*>(table));
        // QueryInterface added a second reference, so the count goes from 2 to 1 and then to 0,
        // which deletes the table.
        EXPECT_EQ(table->Release(), 1u);
        EXPECT_EQ(table->Release(), 0u);
    }
}

TEST(TableDataTest, TextOutsideUsAsciiBecomesQuestionMarksAndFoldersAreNotServedHere) {
    CTableData* table = MakeTable(0);
    ASSERT_NE(table, nullptr);
    SPropValue values[2] = {};
    values[0].ulPropTag = kIndex;
    values[0].Value.l = 1;
    values[1].ulPropTag = PROP_TAG(PT_UNICODE, kName);
    // A single UTF-16 unit above 0x7F, so it has no US-ASCII form and must come back as exactly
    // one '?'.
    values[1].Value.lpszW = const_cast<WCHAR*>(u"\u00E9");
    const SRow row{0, 2, values};
    // As the platform converts: what US-ASCII lacks becomes '?'.
    ASSERT_EQ(table->ModifyRowConverted(row), S_OK);
    SRow* stored = nullptr;
    ASSERT_EQ(table->HrQueryRow(&values[0], &stored, nullptr), S_OK);
    EXPECT_EQ(std::string(stored->lpProps[1].Value.lpszA), "?");
    (void)MAPIFreeBuffer(stored);
    // No interface was asked for in this test, so the first Release is already the last.
    EXPECT_EQ(table->Release(), 0u);
    CTableData* none = nullptr;
    // Only the pointer being non-null counts: the call is refused before CreateTable is reached,
    // and the address is never read.
    int folder = 0;
    EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              &folder, TBLTYPE_DYNAMIC, kIndex, nullptr, &none, 0),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace sorvan
