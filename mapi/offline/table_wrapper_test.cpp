// The table wrappers over the local store's real tables (the Inbox's contents table, associated or
// not) and over table data of rows the tests choose (access and identity columns, server entry
// IDs), reached through the wrapper store's wrapping.
#include "mapi/offline/table_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {
namespace {

using test::FreeRows;
using test::RowValue;

// Checks what a client sees when it reads a MAPI table through the store wrapper. Each test first
// gets a raw table, either the Inbox's real contents table or one built from rows it chooses, then
// hands the pointer to a wrap call of wrapper_, which replaces it in place with the wrapper.
// Columns, sort orders, restrictions and rows are then compared on the client's side and, where it
// matters, on the inner table's side. Local and server tables are rewritten by different rules, so
// both wrap calls are used. Tests release only the outermost table, plus the table data where they
// built it.
class TableWrapperTest : public test::CachedWrapperFixture {
protected:
    // The Inbox's contents table through the wrapper store.
    LPMAPITABLE Contents(bool associated) {
        LPMAPITABLE table = nullptr;
        const ULONG flags = associated ? MAPI_ASSOCIATED : 0;
        HRESULT hr = inbox_->GetContentsTable(flags, &table);
        // The result of the open call is passed in with the pointer, and the wrapper takes the raw
        // table's place in `table`. The access argument has every bit set, so owner rights take
        // nothing away from the access columns here. The check below is not fatal, so callers test
        // the returned pointer for null themselves.
        hr = wrapper_->WrapLocalTable(hr, &table, associated, 0xFFFFFFFF, nullptr);
        EXPECT_EQ(hr, S_OK);
        return table;
    }
    // A table of the given rows (PR_INSTANCE_KEY first), wrapped as a local table.
    LPMAPITABLE DataTable(std::vector<std::vector<SPropValue>> rows, LPTABLEDATA* data) {
        // PR_INSTANCE_KEY is the index column: a second row with the same key would replace the
        // first instead of adding one. The caller owns the returned table data and releases it as
        // well as the table.
        EXPECT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, data),
                  S_OK);
        for (auto& values : rows) {
            // The row only borrows the property array. `rows` ends with this call, so the tests
            // rely on the table data keeping its own copy.
            SRow row{0, static_cast<ULONG>(values.size()), values.data()};
            EXPECT_EQ((*data)->HrModifyRow(&row), S_OK);
        }
        // The view goes back as the table data made it; each test then picks the local or the
        // server wrap call, or puts another table around it first.
        LPMAPITABLE view = nullptr;
        EXPECT_EQ((*data)->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        return view;
    }
    // Flag 0 asks for the current column set, not for all columns the table could offer. Order and
    // duplicates are kept, so comparisons against the result check both. A failed query gives an
    // empty vector.
    static std::vector<ULONG> Columns(LPMAPITABLE table) {
        LPSPropTagArray columns = nullptr;
        EXPECT_EQ(table->QueryColumns(0, &columns), S_OK);
        std::vector<ULONG> tags;
        if (columns != nullptr) {
            tags.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        }
        MAPIFreeBuffer(columns);
        return tags;
    }
};

// Rows show the wrapped flags under PR_MESSAGE_FLAGS; the wrapped table asks the local table for
// the wrapped flags; an associated table passes both ways unchanged.
TEST_F(TableWrapperTest, TheFlagsSwapBothWaysAndDuplicatesGo) {
    (void)SaveMessage({Long(PR_MESSAGE_FLAGS, MSGFLAG_READ), Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_UNSENT)});
    (void)SaveMessage({Long(PR_MESSAGE_FLAGS, MSGFLAG_READ), Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_UNSENT)},
                      MAPI_ASSOCIATED);
    // `asked` is what the client sets, `inner` what the local table must then hold, `shown` what
    // the client reads back, and `flagsInRow` the value found under PR_MESSAGE_FLAGS in the only
    // row.
    struct Case {
        bool associated;
        std::vector<ULONG> asked;
        std::vector<ULONG> inner;
        std::vector<ULONG> shown;
        ULONG flagsInRow;
    };
    // In the first case three columns are asked for. On the way in PR_MESSAGE_FLAGS becomes the
    // wrapped tag, so the inner table holds that tag twice; on the way out both turn into
    // PR_MESSAGE_FLAGS and the second is dropped, which leaves two. The row shows MSGFLAG_UNSENT,
    // saved only under the wrapped tag. The associated case shows MSGFLAG_READ from the message's
    // own flags, with MSGFLAG_ASSOCIATED added although the test never saved it.
    const Case cases[] = {
        {false,
         {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_WRAPPED_MESSAGE_FLAGS},
         {PR_ENTRYID, PR_WRAPPED_MESSAGE_FLAGS, PR_WRAPPED_MESSAGE_FLAGS},
         {PR_ENTRYID, PR_MESSAGE_FLAGS},
         MSGFLAG_UNSENT},
        {false,
         {PR_MESSAGE_FLAGS, PR_ENTRYID},
         {PR_WRAPPED_MESSAGE_FLAGS, PR_ENTRYID},
         {PR_MESSAGE_FLAGS, PR_ENTRYID},
         MSGFLAG_UNSENT},
        {true,
         {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_WRAPPED_MESSAGE_FLAGS},
         {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_WRAPPED_MESSAGE_FLAGS},
         {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_WRAPPED_MESSAGE_FLAGS},
         MSGFLAG_READ | MSGFLAG_ASSOCIATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.associated ? "associated" : "normal");
        LPMAPITABLE table = Contents(c.associated);
        ASSERT_NE(table, nullptr);
        std::vector<ULONG> asked = c.asked;
        // SPropTagArray ends in an array of variable length, so the set is laid out in a byte
        // buffer sized for its header and all its tags.
        std::vector<BYTE> set(CbNewSPropTagArray(static_cast<ULONG>(asked.size())));
        auto* tags = reinterpret_cast<LPSPropTagArray>(set.data());
        tags->cValues = static_cast<ULONG>(asked.size());
        std::memcpy(tags->aulPropTag, asked.data(), asked.size() * sizeof(ULONG));
        ASSERT_EQ(table->SetColumns(tags, 0), S_OK);
        EXPECT_EQ(std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + tags->cValues), c.asked)
            << "the caller's set stays as it was";
        // The casts are unchecked and hold only because WrapLocalTable put a CMAPITableWrapper
        // here. Going through the wrapper base gives access to the inner table, which is only
        // looked at and not released.
        auto* wrapped = static_cast<TableWrapperBase*>(static_cast<CMAPITableWrapper*>(table));
        EXPECT_EQ(Columns(wrapped->Inner()), c.inner);
        EXPECT_EQ(Columns(table), c.shown);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
        // One normal and one associated message were saved, and each contents table lists only its
        // own kind, so one row is right in every case.
        ASSERT_EQ(rows->cRows, 1u);
        const SPropValue* flags = RowValue(rows->aRow[0], PR_MESSAGE_FLAGS);
        ASSERT_NE(flags, nullptr);
        EXPECT_EQ(static_cast<ULONG>(flags->Value.l), c.flagsInRow);
        FreeRows(rows);
        table->Release();
    }
}

// A table whose current columns name PR_MESSAGE_FLAGS when it is wrapped reads the wrapped flags
// from then on: right after opening, the client sees PR_MESSAGE_FLAGS, never the wrapped tag.
TEST_F(TableWrapperTest, TheCurrentColumnsReadTheWrappedFlagsAtOnce) {
    (void)SaveMessage({Long(PR_MESSAGE_FLAGS, 0), Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_READ)});
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(inbox_->GetContentsTable(0, &table), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_MESSAGE_FLAGS}};
    // The columns are set on the raw table, so PR_MESSAGE_FLAGS is already a current column at the
    // moment of wrapping. No SetColumns call goes through the wrapper in this test.
    ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
    // Keeps the raw pointer, because the wrap call overwrites `table`. It carries no reference of
    // its own and is used only while the wrapper is alive.
    LPMAPITABLE inner = table;
    ASSERT_EQ(wrapper_->WrapLocalTable(S_OK, &table, false, 0xFFFFFFFF, nullptr), S_OK);
    EXPECT_EQ(Columns(inner), (std::vector<ULONG>{PR_ENTRYID, PR_WRAPPED_MESSAGE_FLAGS}));
    EXPECT_EQ(Columns(table), (std::vector<ULONG>{PR_ENTRYID, PR_MESSAGE_FLAGS}));
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* flags = RowValue(rows->aRow[0], PR_MESSAGE_FLAGS);
    ASSERT_NE(flags, nullptr);
    // The message's own flags were saved as 0, so MSGFLAG_READ can only have come from the wrapped
    // flags.
    EXPECT_EQ(static_cast<ULONG>(flags->Value.l), static_cast<ULONG>(MSGFLAG_READ));
    FreeRows(rows);
    table->Release();
}

// Column and sort sets: 1024 entries pass, 1025 are refused without reaching the local table, and
// GetLastError then answers for the wrapper.
TEST_F(TableWrapperTest, SetsAboveTheLimitAreRefused) {
    LPMAPITABLE table = Contents(false);
    ASSERT_NE(table, nullptr);
    const std::vector<ULONG> before = Columns(table);
    // The two counts sit on either side of the limit: 1024 equals kTableWrapperSetLimit and
    // passes, while 1025 is the first count above it and must give MAPI_E_TOO_COMPLEX for columns
    // and sort orders alike.
    for (const ULONG count : {1024u, 1025u}) {
        SCOPED_TRACE(count);
        const HRESULT expected = count > kTableWrapperSetLimit ? MAPI_E_TOO_COMPLEX : S_OK;
        std::vector<BYTE> set(CbNewSPropTagArray(count));
        auto* tags = reinterpret_cast<LPSPropTagArray>(set.data());
        tags->cValues = count;
        for (ULONG i = 0; i < count; ++i) {
            // Consecutive property numbers make the tags distinct, up to 0x6B00 for index 1024, so
            // the set does not shrink through duplicates.
            tags->aulPropTag[i] = PROP_TAG(PT_LONG, 0x6700 + i);
        }
        // The first tag is one the wrapper translates, so the sort order read back below also
        // shows that the translation is undone for the client.
        tags->aulPropTag[0] = PR_MESSAGE_FLAGS;
        EXPECT_EQ(table->SetColumns(tags, 0), expected);
        std::vector<BYTE> sortBytes(CbNewSSortOrderSet(count));
        auto* sort = reinterpret_cast<LPSSortOrderSet>(sortBytes.data());
        // Only the sort count is filled in; the vector starts zeroed, so the category and expanded
        // counts stay 0 and this is a plain sort.
        sort->cSorts = count;
        for (ULONG i = 0; i < count; ++i) {
            sort->aSort[i].ulPropTag = tags->aulPropTag[i];
            sort->aSort[i].ulOrder = TABLE_SORT_ASCEND;
        }
        EXPECT_EQ(table->SortTable(sort, 0), expected);
        if (FAILED(expected)) {
            // Starts as a non-null pointer that is never followed. Finding null afterwards proves
            // that GetLastError wrote to it even though it failed.
            LPMAPIERROR error = reinterpret_cast<LPMAPIERROR>(&set);
            EXPECT_EQ(table->GetLastError(expected, 0, &error), MAPI_E_CALL_FAILED);
            EXPECT_EQ(error, nullptr);
        } else {
            LPSSortOrderSet applied = nullptr;
            ASSERT_EQ(table->QuerySortOrder(&applied), S_OK);
            ASSERT_NE(applied, nullptr);
            EXPECT_EQ(applied->aSort[0].ulPropTag, PR_MESSAGE_FLAGS) << "the wrapped flags shown back";
            MAPIFreeBuffer(applied);
        }
    }
    table->Release();
}

// Builds a restriction that matches the text anywhere in the property, ignoring case. It keeps the
// pointer to `value`, which must therefore outlive the restriction and its copies.
SRestriction Content(SPropValue* value, ULONG tag) {
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    restriction.res.resContent.ulPropTag = tag;
    restriction.res.resContent.lpProp = value;
    return restriction;
}

// A body search also finds a message by an attachment's name; other searches are the local
// table's own; PR_MESSAGE_FLAGS restrictions read the wrapped flags.
TEST_F(TableWrapperTest, RestrictionsSeeTheWrappedView) {
    (void)SaveMessage({Text(PR_SUBJECT_A, "plan"), Text(PR_BODY_A, "see the file"),
                       Text(PR_ATTACH_NAMES_A, "; budget.xls"), Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_READ),
                       Long(PR_MESSAGE_FLAGS, 0)});
    (void)SaveMessage({Text(PR_SUBJECT_A, "budget"), Text(PR_BODY_A, "nothing here"),
                       Long(PR_WRAPPED_MESSAGE_FLAGS, 0), Long(PR_MESSAGE_FLAGS, MSGFLAG_READ)});
    // The two messages are built to tell the searches apart. "budget" is in neither body: the
    // first message has it only in its attachment names, the second only in its subject. A body
    // search confined to bodies would find nothing, and a subject search that also looked at
    // attachment names would wrongly add "plan".
    SPropValue budgetBody = Text(PR_BODY_A, "budget");
    SPropValue budgetSubject = Text(PR_SUBJECT_A, "budget");
    SPropValue read = Long(PR_MESSAGE_FLAGS, MSGFLAG_READ);
    SRestriction bitmask{};
    bitmask.rt = RES_BITMASK;
    // BMR_NEZ keeps rows where the value masked with MSGFLAG_READ is not zero. The two messages
    // hold opposite read states in their own and wrapped flags, so finding "plan" shows that the
    // wrapped ones were tested.
    bitmask.res.resBitMask.relBMR = BMR_NEZ;
    bitmask.res.resBitMask.ulPropTag = PR_MESSAGE_FLAGS;
    bitmask.res.resBitMask.ulMask = MSGFLAG_READ;
    struct Case {
        const char* name;
        SRestriction restriction;
        std::vector<std::string> subjects;
    };
    (void)read;
    const Case cases[] = {
        {"body finds an attachment name", Content(&budgetBody, PR_BODY_A), {"plan"}},
        {"subject is the table's own", Content(&budgetSubject, PR_SUBJECT_A), {"budget"}},
        {"read means the wrapped flags", bitmask, {"plan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case, so a restriction applied in one case cannot narrow the next.
        LPMAPITABLE table = Contents(false);
        ASSERT_NE(table, nullptr);
        SizedSPropTagArray<1> columns{1, {PR_SUBJECT_A}};
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        // The cases are const while Restrict and FindRow take a pointer to a modifiable
        // restriction, so each case works on a copy. The copy is shallow and still points at the
        // property values above.
        SRestriction restriction = c.restriction;
        ASSERT_EQ(table->Restrict(&restriction, 0), S_OK);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
        std::vector<std::string> subjects;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue* subject = RowValue(rows->aRow[i], PR_SUBJECT_A);
            // The text is copied into a string here because FreeRows below frees the memory it
            // lies in. A row without the column shows up as "?" instead of stopping the test.
            subjects.push_back(subject != nullptr ? subject->Value.lpszA : "?");
        }
        FreeRows(rows);
        EXPECT_EQ(subjects, c.subjects);
        // QueryRows moved the cursor past the rows it read, so it is put back at the start.
        ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        // FindRow must treat its restriction as Restrict does. In the first case the only row left
        // has no "budget" in its body, so a body search passed on unwidened would not find it.
        EXPECT_EQ(table->FindRow(&restriction, BOOKMARK_BEGINNING, 0), S_OK);
        table->Release();
    }
    // The log shows the restriction the caller gave, as the restriction text writes it.
    LPMAPITABLE table = Contents(false);
    ASSERT_NE(table, nullptr);
    // Capturing starts after the loop, so the restrictions applied there do not add to the lines
    // counted below.
    testing::ScopedLogCapture capture;
    ASSERT_EQ(table->Restrict(&bitmask, 0), S_OK);
    table->Release();
    std::vector<std::string> logged;
    for (const auto& line : capture.Lines()) {
        if (line.text.find("TblRestrict: ") != std::string::npos) {
            // The prefix "TblRestrict: " is 13 characters long; what follows it is the message
            // itself, whatever the log put in front.
            logged.push_back(line.text.substr(line.text.find("TblRestrict: ") + 13));
        }
    }
    // Fatal because the lines are indexed next: the opening brace, one condition, the closing
    // brace and the closing message make four.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0], "Restriction = {");
    // (The tag's name comes from the property table the provider's start-up builds.)
    EXPECT_EQ(logged[1].rfind("  BITMASK (BMR=NEZ[1], PROP_TAG=", 0), 0u) << logged[1];
    // 0E070003 is PR_MESSAGE_FLAGS, property 0x0E07 of type PT_LONG. Seeing it here means that the
    // log shows the client's tag and not the wrapped one sent to the local table.
    EXPECT_NE(logged[1].find(" [0E070003], MASK=00000001 {MSGFLAG_READ})"), std::string::npos) << logged[1];
    EXPECT_EQ(logged[2], "}");
    EXPECT_EQ(logged[3], "table restriction applied");
}

// PR_ACCESS and PR_ACCESS_LEVEL follow the owner's rights; the store identity columns show the
// wrapper store; an associated table keeps access values.
TEST_F(TableWrapperTest, AccessAndIdentityColumnsAreTheWrappers) {
    const ULONG key = 1;
    // The row built below points at these bytes and at `key`, so both are declared outside the
    // lambda and outlive the rows it returns.
    BYTE foreign[16] = {1, 2, 3};
    const auto row = [&] {
        std::vector<SPropValue> values(6);
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof key;
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<ULONG*>(&key));
        values[1] = Long(PR_ACCESS, 0x3F);
        values[2] = Long(PR_ACCESS_LEVEL, MAPI_ACCESS_MODIFY);
        // All three store identity columns get the same foreign bytes, so a column the wrapper
        // failed to replace would show them and fail the comparison.
        for (int i = 3; i < 6; ++i) {
            values[i].ulPropTag = i == 3 ? PR_STORE_RECORD_KEY : i == 4 ? PR_MDB_PROVIDER : PR_STORE_ENTRYID;
            values[i].Value.bin.cb = sizeof foreign;
            values[i].Value.bin.lpb = foreign;
        }
        return values;
    };
    struct Case {
        bool associated;
        ULONG access;
        ULONG shownAccess;
        ULONG shownLevel;
    };
    // Each row starts with access 0x3F and level MAPI_ACCESS_MODIFY. Rights of 0x2 leave 0x3F &
    // 0x2 = 0x2, and without the modify bit (0x1) the level drops to 0. Rights of 0x3 include that
    // bit, so the level stays. With all bits set nothing changes, and the associated table keeps
    // 0x3F even with rights of 0x2.
    const Case cases[] = {
        {false, 0x2, 0x2, 0},
        {false, 0xFFFFFFFF, 0x3F, MAPI_ACCESS_MODIFY},
        {false, 0x3, 0x3, MAPI_ACCESS_MODIFY},
        {true, 0x2, 0x3F, MAPI_ACCESS_MODIFY},
    };
    const std::vector<BYTE> provider(kStoreProviderUid.ab, kStoreProviderUid.ab + 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.associated << " " << std::hex << c.access);
        LPTABLEDATA data = nullptr;
        LPMAPITABLE table = DataTable({row()}, &data);
        ASSERT_EQ(wrapper_->WrapLocalTable(S_OK, &table, c.associated, c.access, nullptr), S_OK);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        const SRow& shown = rows->aRow[0];
        EXPECT_EQ(static_cast<ULONG>(RowValue(shown, PR_ACCESS)->Value.l), c.shownAccess);
        EXPECT_EQ(static_cast<ULONG>(RowValue(shown, PR_ACCESS_LEVEL)->Value.l), c.shownLevel);
        // The record key and the provider column both have to show the store provider's UID; the
        // store entry ID is checked apart because it is the wrapper's own, longer value.
        for (const ULONG tag : {PR_STORE_RECORD_KEY, PR_MDB_PROVIDER}) {
            const SBinary& bin = RowValue(shown, tag)->Value.bin;
            EXPECT_EQ(std::vector<BYTE>(bin.lpb, bin.lpb + bin.cb), provider);
        }
        const SBinary& storeId = RowValue(shown, PR_STORE_ENTRYID)->Value.bin;
        EXPECT_EQ(std::vector<BYTE>(storeId.lpb, storeId.lpb + storeId.cb), wrapper_->StoreEntryId());
        FreeRows(rows);
        table->Release();
        data->Release();
    }
}

// A server row: its entry ID without an offline counterpart shows the wrapped UID, one with a
// counterpart the offline ID.
TEST_F(TableWrapperTest, ServerRowsShowOfflineOrWrapperFormIds) {
    StoreEntryId unmapped{};
    unmapped.providerUid = kStoreProviderUid;
    unmapped.version = kStoreEntryIdVersion;
    unmapped.type = static_cast<BYTE>(MAPI_MESSAGE);
    unmapped.owner = 7;
    unmapped.objectNumber = 41;
    unmapped.folderNumber = 3;
    // The two server IDs differ only in their object number, 41 against 42, so the mapping added
    // below is the only reason for them to be shown differently.
    StoreEntryId mapped = unmapped;
    mapped.objectNumber = 42;
    // A really saved message supplies the offline side, so the mapping holds an entry ID the local
    // store itself made.
    const std::vector<BYTE> offline = SaveMessage({Text(PR_SUBJECT_A, "queued")});
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(offline.size()), offline.data(), kStoreEntryIdSize,
                                    reinterpret_cast<const BYTE*>(&mapped), true),
              S_OK);
    std::vector<std::vector<SPropValue>> rows;
    // Distinct keys keep both rows in the table data and give the sort below something to order
    // by.
    ULONG keys[2] = {1, 2};
    for (int i = 0; i < 2; ++i) {
        std::vector<SPropValue> values(2);
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof keys[i];
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&keys[i]);
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin.cb = kStoreEntryIdSize;
        values[1].Value.bin.lpb = reinterpret_cast<LPBYTE>(i == 0 ? &unmapped : &mapped);
        rows.push_back(values);
    }
    LPTABLEDATA data = nullptr;
    LPMAPITABLE table = DataTable(rows, &data);
    ASSERT_EQ(wrapper_->WrapRemoteTable(S_OK, &table, nullptr), S_OK);
    // Sorting by instance key fixes the order the checks rely on: key 1, the unmapped ID, comes
    // first and key 2, the mapped one, second.
    SizedSSortOrderSet<1> byKey{1, 0, 0, {{PR_INSTANCE_KEY, TABLE_SORT_ASCEND}}};
    ASSERT_EQ(table->SortTable(byKey.AsSortOrderSet(), 0), S_OK);
    LPSRowSet shown = nullptr;
    ASSERT_EQ(table->QueryRows(10, 0, &shown), S_OK);
    ASSERT_EQ(shown->cRows, 2u);
    std::vector<BYTE> expected(reinterpret_cast<const BYTE*>(&unmapped),
                               reinterpret_cast<const BYTE*>(&unmapped) + kStoreEntryIdSize);
    const MAPIUID uid = wrapper_->WrappedUid();
    // An entry ID starts with four flag bytes, and the 16-byte provider UID follows at offset 4.
    // Only the UID is overwritten, so the type, owner and numbers of the server ID must come
    // through unchanged.
    std::memcpy(expected.data() + 4, uid.ab, 16);
    const SBinary& first = RowValue(shown->aRow[0], PR_ENTRYID)->Value.bin;
    EXPECT_EQ(std::vector<BYTE>(first.lpb, first.lpb + first.cb), expected) << "only bytes 4 to 19 differ";
    const SBinary& second = RowValue(shown->aRow[1], PR_ENTRYID)->Value.bin;
    // With a mapping the whole ID is replaced, not just its UID, so the result equals the saved
    // message's entry ID byte for byte.
    EXPECT_EQ(std::vector<BYTE>(second.lpb, second.lpb + second.cb), offline);
    FreeRows(shown);
    table->Release();
    data->Release();
}

// A categorized view as far as ExpandRow goes: expanding a row answers the view's rows from the
// top (the category's leaves); every other call is the view's own. The table engine has no
// categories, nor has the server's outgoing queue: only a stand-in shows what the wrappers do
// with expanded rows.
class ExpandingTable final : public ::mapi::ComObject<IMAPITable, IID_IMAPITable> {
public:
    // Takes over the caller's reference without adding one; the destructor gives it back.
    explicit ExpandingTable(LPMAPITABLE inner) : inner_(inner) {}
    ~ExpandingTable() override { inner_->Release(); }

    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    HRESULT Advise(ULONG m, LPMAPIADVISESINK s, ULONG_PTR* c) override { return inner_->Advise(m, s, c); }
    HRESULT Unadvise(ULONG_PTR c) override { return inner_->Unadvise(c); }
    HRESULT GetStatus(ULONG* s, ULONG* t) override { return inner_->GetStatus(s, t); }
    HRESULT SetColumns(LPSPropTagArray c, ULONG f) override { return inner_->SetColumns(c, f); }
    HRESULT QueryColumns(ULONG f, LPSPropTagArray* c) override { return inner_->QueryColumns(f, c); }
    HRESULT GetRowCount(ULONG f, ULONG* c) override { return inner_->GetRowCount(f, c); }
    HRESULT SeekRow(BOOKMARK b, LONG n, LONG* s) override { return inner_->SeekRow(b, n, s); }
    HRESULT SeekRowApprox(ULONG n, ULONG d) override { return inner_->SeekRowApprox(n, d); }
    HRESULT QueryPosition(ULONG* r, ULONG* n, ULONG* d) override { return inner_->QueryPosition(r, n, d); }
    HRESULT FindRow(LPSRestriction r, BOOKMARK b, ULONG f) override { return inner_->FindRow(r, b, f); }
    HRESULT Restrict(LPSRestriction r, ULONG f) override { return inner_->Restrict(r, f); }
    HRESULT CreateBookmark(BOOKMARK* b) override { return inner_->CreateBookmark(b); }
    HRESULT FreeBookmark(BOOKMARK b) override { return inner_->FreeBookmark(b); }
    HRESULT SortTable(LPSSortOrderSet s, ULONG f) override { return inner_->SortTable(s, f); }
    HRESULT QuerySortOrder(LPSSortOrderSet* s) override { return inner_->QuerySortOrder(s); }
    HRESULT QueryRows(LONG n, ULONG f, LPSRowSet* r) override { return inner_->QueryRows(n, f, r); }
    HRESULT Abort() override { return inner_->Abort(); }
    // The instance key and the flags are ignored: whichever row is named, at most `count` rows
    // from the top come back and none are reported as left over.
    HRESULT ExpandRow(ULONG, LPBYTE, ULONG count, ULONG, LPSRowSet* rows, ULONG* more) override {
        if (more != nullptr) {
            *more = 0;
        }
        // Seeks first so that the answer does not depend on earlier reads. It also moves the inner
        // table's cursor, which ordinary QueryRows calls share.
        const HRESULT hr = inner_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
        return FAILED(hr) ? hr : inner_->QueryRows(static_cast<LONG>(count), 0, rows);
    }
    HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT WaitForCompletion(ULONG f, ULONG t, ULONG* s) override {
        return inner_->WaitForCompletion(f, t, s);
    }
    HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }

private:
    LPMAPITABLE inner_;
};

// Expanded rows: the local wrapper rewrites them as it does the rows of QueryRows (the wrapped
// flags under PR_MESSAGE_FLAGS, the wrapper store's identity); the server's pass as the server
// gave them, its entry ID and named-property tags untranslated.
TEST_F(TableWrapperTest, ExpandedRowsAreRewrittenLocallyAndPassedFromTheServer) {
    StoreEntryId server{};
    server.providerUid = kStoreProviderUid;
    server.version = kStoreEntryIdVersion;
    server.type = static_cast<BYTE>(MAPI_MESSAGE);
    // No mapping is added for this ID. QueryRows on a server table would still show it with the
    // wrapped UID, so the unchanged ID expected below is particular to ExpandRow.
    server.objectNumber = 43;
    const ULONG key = 1;
    BYTE foreign[16] = {9, 8, 7};
    // Property numbers from 0x8000 up are named properties, whose numbers hold only within one
    // store, so this is a tag a translation would change.
    const ULONG named = PROP_TAG(PT_LONG, 0x8123);
    std::vector<SPropValue> values(5);
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin.cb = sizeof key;
    values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<ULONG*>(&key));
    // The row has no PR_MESSAGE_FLAGS of its own; if that tag appears in the result, the wrapper
    // renamed this one.
    values[1] = Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_READ);
    values[2].ulPropTag = PR_STORE_RECORD_KEY;
    values[2].Value.bin.cb = sizeof foreign;
    values[2].Value.bin.lpb = foreign;
    values[3].ulPropTag = PR_ENTRYID;
    values[3].Value.bin.cb = kStoreEntryIdSize;
    values[3].Value.bin.lpb = reinterpret_cast<LPBYTE>(&server);
    values[4] = Long(named, 5);
    const std::vector<BYTE> provider(kStoreProviderUid.ab, kStoreProviderUid.ab + 16);
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "server table" : "local table");
        LPTABLEDATA data = nullptr;
        LPMAPITABLE view = DataTable({values}, &data);
        // The view's reference moves into the new table, and the wrap call below then puts the
        // wrapper in front of it, so the single Release at the end is enough for the chain.
        LPMAPITABLE table = new ExpandingTable(view);
        ASSERT_EQ(remote ? wrapper_->WrapRemoteTable(S_OK, &table, nullptr)
                         : wrapper_->WrapLocalTable(S_OK, &table, false, 0xFFFFFFFF, nullptr),
                  S_OK);
        LPSRowSet rows = nullptr;
        // Starts at a value other than 0, so the check below shows that the count was passed back
        // through the wrapper.
        ULONG more = 7;
        ASSERT_EQ(table->ExpandRow(sizeof key, reinterpret_cast<LPBYTE>(const_cast<ULONG*>(&key)), 10, 0,
                                   &rows, &more),
                  S_OK);
        EXPECT_EQ(more, 0u);
        ASSERT_EQ(rows->cRows, 1u);
        const SRow& row = rows->aRow[0];
        const SBinary& entry = RowValue(row, PR_ENTRYID)->Value.bin;
        EXPECT_EQ(std::vector<BYTE>(entry.lpb, entry.lpb + entry.cb),
                  std::vector<BYTE>(reinterpret_cast<BYTE*>(&server),
                                    reinterpret_cast<BYTE*>(&server) + kStoreEntryIdSize))
            << "entry IDs are not the local wrapper's to translate, nor the server's in ExpandRow";
        const SBinary& record = RowValue(row, PR_STORE_RECORD_KEY)->Value.bin;
        // For the server table the flags keep their wrapped tag, the record key its foreign bytes
        // and the named property its number.
        if (remote) {
            EXPECT_NE(RowValue(row, PR_WRAPPED_MESSAGE_FLAGS), nullptr);
            EXPECT_EQ(RowValue(row, PR_MESSAGE_FLAGS), nullptr);
            EXPECT_EQ(std::vector<BYTE>(record.lpb, record.lpb + record.cb),
                      std::vector<BYTE>(foreign, foreign + 16));
            EXPECT_NE(RowValue(row, named), nullptr);
        } else {
            // For the local table the flags appear under the client's tag and the record key is
            // the provider's UID.
            ASSERT_NE(RowValue(row, PR_MESSAGE_FLAGS), nullptr);
            EXPECT_EQ(static_cast<ULONG>(RowValue(row, PR_MESSAGE_FLAGS)->Value.l),
                      static_cast<ULONG>(MSGFLAG_READ));
            EXPECT_EQ(std::vector<BYTE>(record.lpb, record.lpb + record.cb), provider);
        }
        FreeRows(rows);
        table->Release();
        data->Release();
    }
}

// The wrapper answers its interfaces and the wrapper base; the factory wraps any table.
TEST_F(TableWrapperTest, InterfacesAndTheFactory) {
    LPMAPITABLE raw = nullptr;
    ASSERT_EQ(inbox_->GetContentsTable(0, &raw), S_OK);
    LPUNKNOWN object = raw;
    ASSERT_EQ(wrapper_->WrapObject(S_OK, &object, 0, 0, nullptr), S_OK);
    // A changed pointer shows that the factory recognised the table from a plain IUnknown and put
    // a wrapper in its place.
    ASSERT_NE(object, static_cast<LPUNKNOWN>(raw));
    void* asked = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_GenericWrapper, &asked), S_OK);
    EXPECT_NE(asked, nullptr);
    // The void pointer must be cast back to exactly the type that was asked for, as another base
    // of the same object may lie at another address. Each successful query added a reference,
    // which is released at once.
    static_cast<GenericWrapper*>(asked)->Release();
    EXPECT_EQ(object->QueryInterface(IID_IMessage, &asked), E_NOINTERFACE);
    ASSERT_EQ(object->QueryInterface(IID_IMAPITable, &asked), S_OK);
    static_cast<LPMAPITABLE>(asked)->Release();
    object->Release();
}

}  // namespace
}  // namespace sorvan
