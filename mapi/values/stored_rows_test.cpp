/*
 * Runs the stored form of table rows against real ITableData objects. Most tests fill a source
 * table, serialise it, restore the result into a second table and compare the two as text through
 * Rows. The others look at the row limit, a target that already has rows, damaged elements and
 * refused arguments. The fixture owns the tables it hands out and compares the number of live MAPI
 * blocks before and after each test.
 */
#include "mapi/values/stored_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/mapi/testing/table_sinks.h"

namespace sorvan {
namespace {

using mapi::test::LiveBlockCount;
using mapi::test::ReadAll;
using mapi::test::RowValues;

constexpr ULONG kEmailAddress = PROP_TAG(PT_UNICODE, 0x3003);
constexpr ULONG kKeywords = PROP_TAG(PT_MV_UNICODE, 0x6010);

class StoredRowsTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = LiveBlockCount(); }
    // The tables must go before the count is compared, since they hold MAPI blocks themselves.
    // Values local to a test body are already destroyed by the time this runs.
    void TearDown() override {
        for (ITableData* table : tables_) {
            table->Release();
        }
        EXPECT_EQ(LiveBlockCount(), before_);
    }

    // Rows are indexed by PR_ROWID, so a second row with the same id replaces the first. The
    // fixture keeps the reference, and a test must not release the table itself.
    ITableData* Table() {
        SizedSPropTagArray<4> columns{4, {PR_ROWID, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ENTRYID}};
        ITableData* table = nullptr;
        EXPECT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_ROWID, columns.AsTagArray(), &table),
                  S_OK);
        tables_.push_back(table);
        return table;
    }
    // `count` recipients; those whose row id is in `blind` are blind copies.
    void Fill(ITableData* table, LONG count, const std::vector<LONG>& blind = {}) {
        for (LONG id = 0; id < count; ++id) {
            RowValues row;
            const bool isBlind = std::find(blind.begin(), blind.end(), id) != blind.end();
            row.Long(PR_ROWID, id)
                .Text(PR_DISPLAY_NAME_W,
                      u"R\u00e9cipient " + std::u16string(1, static_cast<char16_t>(u'A' + id % 26)))
                .Long(PR_RECIPIENT_TYPE, isBlind ? MAPI_BCC : MAPI_TO)
                .Binary(PR_ENTRYID, {0, 0, 0, 0, static_cast<BYTE>(id)});
            // Rows differ in shape so that values must stay with their own row: of ids 0 to 9, 0,
            // 3, 6 and 9 have an address, 1, 5 and 9 have keywords, and 2, 4, 7 and 8 have
            // neither.
            if (id % 3 == 0) {
                row.Text(kEmailAddress, u"user" + std::u16string(1, static_cast<char16_t>(u'0' + id % 10)) +
                                            u"@example.org");
            }
            if (id % 4 == 1) {
                // The second keyword lies outside the basic plane and takes two UTF-16 units, so a
                // form that handled single units only would show up here.
                row.MultiText(kKeywords, {u"one", u"\U0001F600"});
            }
            SRow r = row.AsRow();
            // A failed ASSERT in a helper returns from the helper only; the test that called it
            // goes on with a partly filled table.
            ASSERT_EQ(table->HrModifyRow(&r), S_OK);
        }
    }
    // The rows of a table read in fixed columns.
    std::vector<std::string> Rows(ITableData* table) {
        IMAPITable* view = nullptr;
        EXPECT_EQ(table->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        // Asking for the same columns from every table makes the texts comparable even if two
        // tables have different column sets of their own. It includes the two tags that Table does
        // not list.
        SizedSPropTagArray<6> columns{
            6, {PR_ROWID, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ENTRYID, kEmailAddress, kKeywords}};
        EXPECT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
        std::vector<std::string> rows = ReadAll(view);
        view->Release();
        return rows;
    }

private:
    std::int64_t before_ = 0;
    std::vector<ITableData*> tables_;
};

TEST_F(StoredRowsTest, RowsRoundTripThroughTheStoredForm) {
    // Covers the empty table, which stores a count of 0 and still succeeds, and 100 rows, the
    // largest table stored whole.
    for (LONG count : {0, 1, 7, 100}) {
        SCOPED_TRACE(count);
        ITableData* source = Table();
        Fill(source, count);
        PropValue stored;
        ASSERT_EQ(SerializeRecipientTable(source, PR_RECIPIENTS_DATA, &stored), S_OK);
        EXPECT_EQ(stored.ulPropTag, PR_RECIPIENTS_DATA);
        EXPECT_EQ(stored.Value.MVbin.cValues, static_cast<ULONG>(count));

        // Through the serialised form itself, as the property is kept.
        std::vector<BYTE> bytes(static_cast<std::size_t>(PropValue::SerializedSize(&stored, true)));
        ASSERT_EQ(PropValue::Serialize(&stored, bytes.data(), static_cast<ULONG>(bytes.size()), true),
                  PR_RECIPIENTS_DATA);
        PropValue read;
        ASSERT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &read, true), 0);

        ITableData* target = Table();
        ASSERT_EQ(RestoreRecipientTable(&read, target), S_OK);
        EXPECT_EQ(Rows(target), Rows(source));
    }
}

TEST_F(StoredRowsTest, AboveOneHundredRowsOnlyBlindCopiesAreStored) {
    ITableData* many = Table();
    // 150 rows are over the limit, so just ids 17 and 140 should survive.
    Fill(many, 150, {17, 140});
    PropValue stored;
    ASSERT_EQ(SerializeRecipientTable(many, PR_RECIPIENTS_DATA, &stored), S_OK);
    ASSERT_EQ(stored.Value.MVbin.cValues, 2u);
    ITableData* target = Table();
    ASSERT_EQ(RestoreRecipientTable(&stored, target), S_OK);
    const std::vector<std::string> rows = Rows(target);
    ASSERT_EQ(rows.size(), 2u);
    // The compared text runs on into the tag of the next column, which marks the end of the id: 17
    // cannot be mistaken for 170. The longer id 140 needs 21 characters instead of 20.
    EXPECT_EQ(rows[0].substr(0, 20), "30000003=17 3001001f");
    EXPECT_EQ(rows[1].substr(0, 21), "30000003=140 3001001f");
}

// With no blind copy among more than 100 rows there is nothing to store: the caller learns so
// and keeps nothing, rather than storing the stale value it passed in.
TEST_F(StoredRowsTest, AboveOneHundredRowsWithoutBlindCopiesIsNotFoundAndLeavesTheOutValue) {
    ITableData* many = Table();
    // 101 is the smallest count over the limit, and with no blind list every row is an ordinary
    // MAPI_TO recipient.
    Fill(many, 101);
    // Seeded with another tag and type, so any write to the out value would be seen.
    PropValue stored(PROP_TAG(PT_LONG, 0x6666));
    stored.Value.l = 42;
    EXPECT_EQ(SerializeRecipientTable(many, PR_RECIPIENTS_DATA, &stored), MAPI_E_NOT_FOUND);
    EXPECT_EQ(stored.ulPropTag, PROP_TAG(PT_LONG, 0x6666));
    EXPECT_EQ(stored.Value.l, 42);
}

TEST_F(StoredRowsTest, RestoreLeavesATableWithRowsAlone) {
    ITableData* source = Table();
    Fill(source, 3);
    PropValue stored;
    ASSERT_EQ(SerializeRecipientTable(source, PR_RECIPIENTS_DATA, &stored), S_OK);
    ITableData* target = Table();
    // The target holds id 0 only. A restore that went ahead would add ids 1 and 2 and change the
    // text.
    Fill(target, 1);
    const std::vector<std::string> before = Rows(target);
    ASSERT_EQ(RestoreRecipientTable(&stored, target), S_OK);
    EXPECT_EQ(Rows(target), before);
}

TEST_F(StoredRowsTest, ValuesWithoutASerialisedFormAreLeftOutOfTheirRow) {
    ITableData* source = Table();
    RowValues row;
    // The object value is the one left out. Rows does not ask for its column, so the tables
    // compare equal when the id and the name both came through.
    row.Long(PR_ROWID, 1).Text(PR_DISPLAY_NAME_W, u"Kept").Raw([] {
        SPropValue object{};
        object.ulPropTag = PROP_TAG(PT_OBJECT, 0x6020);
        return object;
    }());
    SRow r = row.AsRow();
    ASSERT_EQ(source->HrModifyRow(&r), S_OK);
    PropValue stored;
    ASSERT_EQ(SerializeRecipientTable(source, PR_RECIPIENTS_DATA, &stored), S_OK);
    ITableData* target = Table();
    ASSERT_EQ(RestoreRecipientTable(&stored, target), S_OK);
    EXPECT_EQ(Rows(target), Rows(source));
}

TEST_F(StoredRowsTest, UnreadableElementsAreSkippedAndRowsWithoutIndexEndTheRestore) {
    ITableData* source = Table();
    Fill(source, 2);
    PropValue stored;
    ASSERT_EQ(SerializeRecipientTable(source, PR_RECIPIENTS_DATA, &stored), S_OK);
    // Garble the first row's element (its CRC fails) and add an empty one.
    BYTE garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The last element borrows the block of the second source row. The edited value is a plain
    // SPropValue that frees nothing, so the block still belongs to the stored value alone.
    SBinary elements[3] = {{sizeof garbage, garbage}, {0, nullptr}, stored.Value.MVbin.lpbin[1]};
    SPropValue edited{};
    edited.ulPropTag = PR_RECIPIENTS_DATA;
    edited.Value.MVbin = {3, elements};
    ITableData* target = Table();
    ASSERT_EQ(RestoreRecipientTable(&edited, target), S_OK);
    ASSERT_EQ(Rows(target).size(), 1u);

    // A row that lacks the target's index column is refused by the table and ends the restore.
    ITableData* other = nullptr;
    // Created outside Table because it needs another index column, so the fixture does not know it
    // and the test releases it by hand.
    ASSERT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &other),
              S_OK);
    EXPECT_EQ(RestoreRecipientTable(&stored, other), MAPI_E_INVALID_PARAMETER);
    other->Release();

    // The target already has a row, which would give S_OK, but the type is checked before the
    // table is read.
    SPropValue wrongType{};
    wrongType.ulPropTag = PROP_TAG(PT_BINARY, 0x6605);
    EXPECT_EQ(RestoreRecipientTable(&wrongType, target), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sorvan
