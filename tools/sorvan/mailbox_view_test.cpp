// The pure parts of what `folders` and `list` show: texts made safe for a terminal, delivery
// times, and folders found by path.
#include "tools/sorvan/mailbox_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::cli {
namespace {

using sorvan::testing::kContainer;
using sorvan::testing::kStoreFolder;

// The one rule for every printed text: controls of every kind and the bidirectional overrides
// made visible, UTF-8 letters kept.
TEST(MailboxViewTest, ControlCharactersNeverReachTheTerminal) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},                    // UTF-8 letters stay
        {"a\x1B[2Jb", "a?[2Jb"},  // a screen clear
        {"line\r\nforged", "line??forged"},
        {std::string("nul\0x", 5), "nul?x"},
        {"del\x7F", "del?"},
        {"bel\x07 title \x1B]0;owned\x07", "bel? title ?]0;owned?"},
        {"csi \xC2\x9B"
         "2J and nel \xC2\x85",
         "csi ?2J and nel ?"},                                                 // C1 controls
        {"file\xE2\x80\xAEtxt.exe", "file?txt.exe"},                           // right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "????"},          // embeddings, pop
        {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "?x?y?z?"},    // isolates
        {"\xE2\x80\x8F mark \xE2\x80\xA9", "\xE2\x80\x8F mark \xE2\x80\xA9"},  // a mark, a separator
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC2\xA0", "\xE4\xB8\xAD\xF0\x9F\x98\x80\xC2\xA0"},
        {"raw \x9B byte, cut \xE2\x80", "raw ? byte, cut ??"},  // no part of UTF-8
        {"long \xC0\x9B and \xED\xA0\x80", "long ?? and ???"},  // overlong, a surrogate
        {"tab\tnew\nline", "tab?new?line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Printable(c.text), c.shown);
    }
    // A body keeps its lines and tabs, and nothing else of the kind.
    EXPECT_EQ(Printable("a\tb\nc\r\n\x1B[m\xC2\x9B"
                        "d",
                        TextLayout::kLines),
              "a\tb\nc?\n?[m?d");
    EXPECT_EQ(Printable("a\x1B"
                        "b",
                        TextLayout::kOneLine, '_'),
              "a_b");
}

TEST(MailboxViewTest, DeliveryTimesInUtcMinutes) {
    constexpr std::int64_t kTicksPerSecond = 10000000;
    constexpr std::int64_t kUnixEpoch = 11644473600;
    struct Case {
        std::int64_t ticks;
        const char* shown;
    };
    const Case cases[] = {
        {(1700000000 + kUnixEpoch) * kTicksPerSecond, "2023-11-14 22:13"},
        {kUnixEpoch * kTicksPerSecond, "1970-01-01 00:00"},
        {0, ""},
        {-5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(FormatDelivery(c.ticks), c.shown);
    }
}

TEST(MailboxViewTest, FoldersAreFoundByTheirPathWithoutRegardToAsciiCase) {
    std::vector<FolderRow> rows(3);
    rows[0].path = "INBOX";
    rows[1].path = "Projects";
    rows[2].path = "Projects/Alpha";
    struct Case {
        const char* path;
        int found;  // index, -1 for none
    };
    const Case cases[] = {
        {"INBOX", 0}, {"inbox", 0}, {"Projects/alpha", 2}, {"Alpha", -1}, {"Projects/", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FolderRow* row = FindFolder(rows, c.path);
        EXPECT_EQ(row == nullptr ? -1 : static_cast<int>(row - rows.data()), c.found);
    }
}

// A folder that is none is named with the nearest there are: by the whole path or by its last
// name, nearest first, none past a third of the text's length (at least 2 edits).
TEST(MailboxViewTest, TheNearestFoldersOfAPathThatIsNone) {
    std::vector<FolderRow> rows;
    for (const char* path :
         {"INBOX", "Drafts", "Sent", "Trash", "Projects", "Projects/Alpha", "Projects/Beta"}) {
        FolderRow row;
        row.path = path;
        row.name = row.path.substr(row.path.rfind('/') == std::string::npos ? 0 : row.path.rfind('/') + 1);
        rows.push_back(row);
    }
    struct Case {
        std::string path;
        std::vector<std::string> nearest;
    };
    const Case cases[] = {
        {"Inbx", {"INBOX"}},
        {"Draft", {"Drafts"}},
        {"Alpha", {"Projects/Alpha"}},
        {"Projects/Alhpa", {"Projects/Alpha", "Projects/Beta"}},
        {"Sen", {"Sent"}},
        {"Calendar", {}},
        {"", {}},
        {std::string(300, 'x'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(NearestFolders(rows, c.path), c.nearest);
    }
    EXPECT_EQ(NearestFolders(rows, "Projects/Bet", 1), std::vector<std::string>{"Projects/Beta"});
}

// The tree from a hierarchy whose rows the server made up: a loop of two folders that are each
// other's parents, a folder that names itself, one under a parent never listed, and the store's
// hidden tree (the folder holding the root folder). Only the folders reachable from the top come
// out, each once, parents first. The rows name the top by the server's container number, not by
// the IPM subtree's identifier the store gives for it.
class FolderTreeTest : public sorvan::testing::StoreSuite {};

struct ListedFolder {
    const char16_t* name;
    ULONG number;
    ULONG parent;
};

TEST_F(FolderTreeTest, OnlyFoldersReachableFromTheTopComeOutOnceParentsFirst) {
    CMsgStore* store = MakeStore();
    const std::vector<ListedFolder> listed = {
        {u"INBOX", 200, kContainer},
        {u"Work", 201, kContainer},
        {u"Deep", 202, 201},
        {u"Loop A", 203, 204},
        {u"Loop B", 204, 203},
        {u"Self", 205, 205},
        {u"Orphan", 206, 999},
        {u"MAPI_STORE", kStoreFolder, kContainer},
        {u"Hidden", 207, kStoreFolder},
    };
    ScriptOpens(1, sorvan::testing::StoreObject(3, kContainer));    // the top
    ScriptOpens(1, sorvan::testing::StoreObject(3, kStoreFolder));  // the root folder, in the hidden tree
    fake_->ScriptGetTable([&](ULONG, ULONG flags, const StoreEntryId&, void*, void*, void*, NamedPropCache*,
                              CTableData** table) {
        HRESULT made =
            CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                            TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
        for (const ListedFolder& folder : listed) {
            StoreEntryId id = sorvan::testing::StoreObject(3, folder.number);
            StoreEntryId parent = sorvan::testing::StoreObject(3, folder.parent);
            BYTE key[8] = {};
            std::memcpy(key, &folder.number, 4);
            SPropValue values[5] = {};
            values[0].ulPropTag = PR_INSTANCE_KEY;
            values[0].Value.bin = {sizeof key, key};
            values[1].ulPropTag = PR_DISPLAY_NAME_W;
            values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(folder.name));
            values[2].ulPropTag = PR_ENTRYID;
            values[2].Value.bin = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&id)};
            values[3].ulPropTag = PR_PARENT_ENTRYID;
            values[3].Value.bin = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&parent)};
            values[4].ulPropTag = PR_CONTENT_COUNT;
            values[4].Value.l = 1;
            SRow row{0, 5, values};
            if (SUCCEEDED(made)) {
                made = (*table)->HrModifyRow(&row);
            }
        }
        return made;
    });
    std::vector<FolderRow> rows;
    ASSERT_EQ(ReadFolderTree(store, &rows), S_OK);
    std::vector<std::string> paths;
    for (const FolderRow& row : rows) {
        paths.push_back(row.path + "@" + std::to_string(row.depth) + (row.counted ? "+" : "-"));
    }
    // PR_CONTENT_UNREAD is not listed: the counts are not shown as known.
    EXPECT_EQ(paths, (std::vector<std::string>{"INBOX@1-", "Work@1-", "Work/Deep@2-"}));
}

}  // namespace
}  // namespace sorvan::cli
