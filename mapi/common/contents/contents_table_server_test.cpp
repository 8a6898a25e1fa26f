// The contents table data and a view over the server back end, against the scripted server: the
// exact commands of the UID list, the neighbour queries of the table data and of a restricted
// view, the sorts and searches of Restrict and SortTable (the folder-changes search as a plain
// "UID SEARCH"), and what each reply does to the lists.
#include <gtest/gtest.h>

#include "lib/base/testing/run_tool.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/contents/contents_table_test_support.h"
#include "mapi/common/contents/table_view.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Uids = std::vector<std::uint32_t>;

class ServerFolder final : public ContentsFolder {
public:
    explicit ServerFolder(CBackEnd* backEnd, StoreEntryId entryId = OwnFolder(300))
        : backEnd_(backEnd), entryId_(entryId) {}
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

// Against the stateful mailbox server: a view sorted by subject, and one restricted by size, hear of
// a change of every message while nothing moved on the server. Each asks the server where the
// message stands (NEIGHBOR with its keys and criteria) and must find it where it already is:
// the reading of the server's neighbour replies agrees with its sorts.
TEST_F(ContentsTableServerTest, NeighbourRepliesOfTheMailboxServerKeepItsOwnOrder) {
    ScopedAllocators allocators;
    win32::test::TemporaryDirectory directory;
    const ToolResult seeded = RunTool(
        SORVAN_PYTHON3, {SORVAN_TESTS_DIR "/server/mailbox_server.py", "seed", directory.Path(), "--messages", "12"});
    ASSERT_TRUE(seeded.Succeeded()) << seeded.err;
    MailboxPeer peer;
    if (!peer.Start({"--dir", directory.Path()})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ConnectionSettings settings = MailboxPeerSettings(&context_, peer);
    SBinary entryId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK);
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);
    StoreEntryId inbox{};
    inbox.type = 3;
    inbox.owner = context_.Identifier(ProfileId::kUser);
    inbox.objectNumber = context_.SessionFolderId(12);
    {
        ServerFolder folder(backEnd, inbox);
        CMTableData* table = MakeContentsTable(&folder);
        ASSERT_EQ(table->LoadUids(false), S_OK);
        const std::vector<std::uint32_t> all = table->BaseList()->Logical();
        ASSERT_EQ(all.size(), 12u);
        IMAPITable* sortedView = nullptr;
        IMAPITable* restrictedView = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &sortedView), S_OK);
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &restrictedView), S_OK);
        auto* sorted = static_cast<CMAPITable*>(sortedView);
        auto* restricted = static_cast<CMAPITable*>(restrictedView);
        SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_DESCEND}}};
        ASSERT_EQ(sorted->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
        // A size that leaves some messages out and keeps some (the seeded sizes are not fixed here).
        for (const LONG bytes : {200, 500, 1000, 1500, 2000, 3000, 5000, 8000}) {
            SPropValue size{};
            SRestriction larger = LargerThan(&size, bytes);
            ASSERT_EQ(restricted->Restrict(&larger, 0), S_OK);
            if (restricted->CurrentUids().size() < 12) {
                break;
            }
        }
        const std::vector<std::uint32_t> sortedBefore = sorted->CurrentUids();
        const std::vector<std::uint32_t> restrictedBefore = restricted->CurrentUids();
        ASSERT_EQ(sortedBefore.size(), 12u);
        ASSERT_GT(restrictedBefore.size(), 0u);
        ASSERT_LT(restrictedBefore.size(), 12u) << "the restriction should leave some out";
        for (const std::uint32_t uid : all) {
            SCOPED_TRACE(uid);
            const TestRow row(uid);
            const CBackEnd::ScopedLock held(backEnd);
            ASSERT_EQ(table->HrNotify(0, 3, const_cast<SPropValue*>(row.values)), S_OK);
            EXPECT_EQ(sorted->CurrentUids(), sortedBefore);
            EXPECT_EQ(restricted->CurrentUids(), restrictedBefore);
        }
        sortedView->Release();
        restrictedView->Release();
        table->Release();
    }
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

}  // namespace
}  // namespace sorvan
