#include "platform/mapi/table/display_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using mapi::test::LiveBlockCount;
using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;

// An address book's details page: a page, three edits and labels, as a provider describes it.
struct DetailsPage {
    DTBLPAGE page{0, 0, 0, 0};
    DTBLEDIT name{0, 0, 260, 0x3001001F};
    DTBLEDIT address{0, 0, 260, 0x3003001F};
    DTBLLABEL label{0, 0};
    DTBLRADIOBUTTON radio{0, 0, 2, 0x66000003, 1};
    BYTE notif[2] = {0xAB, 0xCD};
    char16_t allowed[2] = u"*";
    char16_t component[12] = u"Help for AB";
    DTCTL controls[5] = {};
    DTPAGE pages[1] = {};

    DetailsPage() {
        controls[0] = {DTCT_PAGE, 0, nullptr, 0, nullptr, 0, {&page}};
        controls[1] = {DTCT_EDIT, DT_EDITABLE, notif, 2, reinterpret_cast<LPTSTR>(allowed), 1228, {&name}};
        controls[2] = {DTCT_EDIT, 0, nullptr, 0, reinterpret_cast<LPTSTR>(allowed), 1229, {&address}};
        controls[3] = {DTCT_LABEL, 0, nullptr, 0, nullptr, 1231, {&label}};
        controls[4] = {DTCT_RADIOBUTTON, 0, nullptr, 0, nullptr, 1299, {&radio}};
        pages[0].cctl = 5;
        pages[0].lpszResourceName = reinterpret_cast<LPTSTR>(std::uintptr_t{204});
        pages[0].lpszComponent = reinterpret_cast<LPTSTR>(component);
        pages[0].lpctl = controls;
    }
};

// The UTF-16 text at `offset` of a structure, or "<none>" for offset 0.
std::u16string TextAt(const SBinary& structure, ULONG offset) {
    if (offset == 0) {
        return u"<none>";
    }
    EXPECT_LT(offset, structure.cb);
    std::u16string text;
    for (ULONG at = offset; at + 1 < structure.cb; at += 2) {
        char16_t c = 0;
        std::memcpy(&c, structure.lpb + at, 2);
        if (c == 0) {
            return text;
        }
        text.push_back(c);
    }
    ADD_FAILURE() << "text not terminated";
    return text;
}

ULONG WordAt(const SBinary& structure, std::size_t offset) {
    ULONG word = 0;
    std::memcpy(&word, structure.lpb + offset, sizeof word);
    return word;
}

class DisplayTableTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = LiveBlockCount(); }
    void TearDown() override { EXPECT_EQ(LiveBlockCount(), before_); }

private:
    std::int64_t before_ = 0;
};

TEST_F(DisplayTableTest, ARowPerControlWithItsStructureAndTexts) {
    TemporaryDirectory directory;
    const std::string path = directory / "resources";
    WriteTextFile(path, "sorvan-resources 1\nstring 204 General\nstring 1231 E-mail address:\n");
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);

    DetailsPage details;
    LPMAPITABLE table = nullptr;
    LPTABLEDATA data = nullptr;
    ASSERT_EQ(BuildDisplayTable(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, library, 1,
                                details.pages, MAPI_UNICODE, &table, &data),
              S_OK);
    ASSERT_NE(data, nullptr);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 5u);

    struct Case {
        ULONG type;
        ULONG flags;
        std::size_t size;                   // of the structure before its texts
        std::vector<std::size_t> offsets;   // of its ulbLpsz... fields
        std::vector<std::u16string> texts;  // what they point to
        ULONG notifBytes;
    };
    const Case cases[] = {
        {DTCT_PAGE, 0, sizeof(DTBLPAGE), {0, 8}, {u"General", u"Help for AB"}, 0},
        {DTCT_EDIT, DT_EDITABLE, sizeof(DTBLEDIT), {0}, {u"*"}, 2},
        {DTCT_EDIT, 0, sizeof(DTBLEDIT), {0}, {u"*"}, 0},
        {DTCT_LABEL, 0, sizeof(DTBLLABEL), {0}, {u"E-mail address:"}, 0},
        {DTCT_RADIOBUTTON, 0, sizeof(DTBLRADIOBUTTON), {0}, {u"<none>"}, 0},  // no string 1299
    };
    for (ULONG r = 0; r < 5; ++r) {
        SCOPED_TRACE(r);
        const Case& c = cases[r];
        const SRow& row = rows->aRow[r];
        ASSERT_EQ(row.cValues, std::size(kDisplayTableColumns));
        for (ULONG k = 0; k < row.cValues; ++k) {
            EXPECT_EQ(row.lpProps[k].ulPropTag, kDisplayTableColumns[k]);
        }
        EXPECT_EQ(row.lpProps[0].Value.l, static_cast<LONG>(r));
        for (int k = 1; k <= 4; ++k) {
            EXPECT_EQ(row.lpProps[k].Value.l, 0);  // positions and sizes are not modelled
        }
        EXPECT_EQ(row.lpProps[5].Value.l, static_cast<LONG>(c.type));
        EXPECT_EQ(row.lpProps[6].Value.l, static_cast<LONG>(c.flags));
        const SBinary& structure = row.lpProps[7].Value.bin;
        ASSERT_GE(structure.cb, c.size);
        for (std::size_t t = 0; t < c.offsets.size(); ++t) {
            EXPECT_EQ(TextAt(structure, WordAt(structure, c.offsets[t])), c.texts[t]);
        }
        EXPECT_EQ(row.lpProps[8].Value.bin.cb, c.notifBytes);
    }
    // The provider's own fields come through as it gave them.
    const SBinary& edit = rows->aRow[1].lpProps[7].Value.bin;
    EXPECT_EQ(WordAt(edit, offsetof(DTBLEDIT, ulNumCharsAllowed)), 260u);
    EXPECT_EQ(WordAt(edit, offsetof(DTBLEDIT, ulPropTag)), 0x3001001Fu);
    EXPECT_EQ(std::memcmp(rows->aRow[1].lpProps[8].Value.bin.lpb, details.notif, 2), 0);
    const SBinary& radio = rows->aRow[4].lpProps[7].Value.bin;
    EXPECT_EQ(WordAt(radio, offsetof(DTBLRADIOBUTTON, ulcButtons)), 2u);
    FreeProws(rows);

    table->Release();
    data->Release();
    FreeLibrary(library);
}

TEST_F(DisplayTableTest, EightBitTextsAndTheViewOutlivesTheCall) {
    DTBLEDIT edit{0, 0, 10, 0x3001001E};
    char allowed[] = "0123456789";
    DTCTL control{DTCT_EDIT, 0, nullptr, 0, allowed, 7, {&edit}};
    DTPAGE page{1, nullptr, {nullptr}, &control};
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(BuildDisplayTable(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr, 1, &page, 0,
                                &table, nullptr),
              S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SBinary& structure = rows->aRow[0].lpProps[7].Value.bin;
    const ULONG offset = WordAt(structure, 0);
    ASSERT_EQ(offset, sizeof(DTBLEDIT));
    EXPECT_STREQ(reinterpret_cast<const char*>(structure.lpb + offset), "0123456789");
    EXPECT_EQ(structure.cb, sizeof(DTBLEDIT) + sizeof allowed);
    FreeProws(rows);
    table->Release();
}

TEST_F(DisplayTableTest, RefusesWhatItCannotDescribe) {
    DTBLLABEL label{0, 0};
    DTCTL unknownType{10, 0, nullptr, 0, nullptr, 1, {&label}};
    DTCTL noStructure{DTCT_LABEL, 0, nullptr, 0, nullptr, 1, {nullptr}};
    DTCTL notifMissing{DTCT_LABEL, 0, nullptr, 4, nullptr, 1, {&label}};
    DTPAGE pages[] = {
        {1, nullptr, {nullptr}, &unknownType},
        {1, nullptr, {nullptr}, &noStructure},
        {1, nullptr, {nullptr}, &notifMissing},
        {2, nullptr, {nullptr}, nullptr},
    };
    struct Case {
        const char* name;
        UINT count;
        LPDTPAGE pages;
        ULONG flags;
        HRESULT expected;
    };
    const Case cases[] = {
        {"unknown control type", 1, &pages[0], 0, MAPI_E_INVALID_PARAMETER},
        {"no structure", 1, &pages[1], 0, MAPI_E_INVALID_PARAMETER},
        {"notification bytes missing", 1, &pages[2], 0, MAPI_E_INVALID_PARAMETER},
        {"no controls array", 1, &pages[3], 0, MAPI_E_INVALID_PARAMETER},
        {"no pages array", 1, nullptr, 0, MAPI_E_INVALID_PARAMETER},
        {"unknown flag", 0, nullptr, 0x1, MAPI_E_UNKNOWN_FLAGS},
        {"no pages at all", 0, nullptr, MAPI_UNICODE, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPMAPITABLE table = nullptr;
        LPTABLEDATA data = nullptr;
        EXPECT_EQ(BuildDisplayTable(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr, c.count,
                                    c.pages, c.flags, &table, &data),
                  c.expected);
        EXPECT_EQ(table != nullptr, c.expected == S_OK);
        EXPECT_EQ(data != nullptr, c.expected == S_OK);
        if (table != nullptr) {
            ULONG count = 99;
            EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
            EXPECT_EQ(count, 0u);
            table->Release();
            data->Release();
        }
    }
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(BuildDisplayTable(nullptr, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr, 0, nullptr, 0, &table,
                                nullptr),
              MAPI_E_INVALID_PARAMETER);
}

}  // namespace
