// The contents table data and a view over the server back end, against the scripted server: the
// exact commands of the UID list, the neighbour queries of the table data and of a restricted
// view, the sorts and searches of Restrict and SortTable (the folder-changes search as a plain
// "UID SEARCH"), and what each reply does to the lists.
#include <gtest/gtest.h>

#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/table/contents_table_test_support.h"
#include "mapi/common/table/table_view.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Uids = std::vector<std::uint32_t>;

class ServerFolder final : public ContentsFolder {
public:
    explicit ServerFolder(CBackEnd* backEnd) : backEnd_(backEnd), entryId_(OwnFolder(300)) {}
    CBackEnd* BackEnd() override { return backEnd_; }
    ContentsStore* Store() override { return &store_; }
    const StoreEntryId& EntryId() const override { return entryId_; }
    NamedPropCache* Names() override { return nullptr; }
    ULONG ObjectFlags() const override { return 0; }
    ULONG FolderKind() const override { return 0; }

private:
    CBackEnd* backEnd_;
    StoreEntryId entryId_;
    TestStore store_;
};

class ContentsTableServerTest : public ServerBackEndSuite {};

TEST_F(ContentsTableServerTest, CommandsOfTheListTheNeighboursAndTheViews) {
    ScopedAllocators allocators;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID SEARCH ALL", {"* SEARCH 12 9 5"}))
            // New message 20: the server puts it before 12.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 20 UID 1:*", {"* SORT 20 12"}))
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100", {"* SORT 12 5"}))
            // New message 21: first in the folder, after 12 in the restricted view.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 21 UID 1:*", {"* SORT 21 20"}))
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 21 LARGER 100 UID 1:*", {"* SORT 12 21"}))
            .Then(Exchange("UID SORT (SUBJECT) UTF-8 LARGER 100", {"* SORT 5 21 12"}))
            .Then(Exchange("UID SEARCH CHANGES 1 2", {"* SEARCH 9"}))
            // A refused neighbour query: the new message goes to the end and is still announced.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 22 UID 1:*", {}, "NO busy"))
            .Then(Exchange("UID SORT (SUBJECT) UTF-8 NEIGHBOR 22 CHANGES 1 2 UID 1:*", {}, "BAD not in a sort"))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    {
        ServerFolder folder(backEnd);
        CMTableData* table = MakeContentsTable(&folder);
        ASSERT_EQ(table->LoadUids(false), S_OK);
        EXPECT_EQ(table->LoadUids(false), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{12, 9, 5}));
        IMAPITable* unknown = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &unknown), S_OK);
        auto* view = static_cast<CMAPITable*>(unknown);

        const auto modify = [&](std::uint32_t uid) {
            const TestRow row(uid);
            const CBackEnd::ScopedLock held(backEnd);
            return table->HrModifyRow(const_cast<SRow*>(&row.row));
        };
        ASSERT_EQ(modify(20), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{20, 12, 9, 5}));

        SPropValue size{};
        SRestriction larger = LargerThan(&size, 100);
        ASSERT_EQ(view->Restrict(&larger, 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{12, 5}));
        ASSERT_EQ(modify(21), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{21, 20, 12, 9, 5}));
        EXPECT_EQ(view->CurrentUids(), (Uids{12, 21, 5}));

        SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
        ASSERT_EQ(view->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{5, 21, 12}));

        SPropValue changes{};
        changes.ulPropTag = PROP_TAG(PT_I8, 0x32E8);  // the folder's sync key
        changes.Value.li.QuadPart = (1LL << 32) | 2;
        SRestriction sinceSync{};
        sinceSync.rt = RES_PROPERTY;
        sinceSync.res.resProperty = {RELOP_GE, changes.ulPropTag, &changes};
        ASSERT_EQ(view->Restrict(&sinceSync, 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{9}));

        ASSERT_EQ(modify(22), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{21, 20, 12, 9, 5, 22}));
        EXPECT_EQ(view->CurrentUids(), (Uids{9, 22}));

        view->Release();
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
