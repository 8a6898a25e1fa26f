// The server folder against the mailbox test server: hierarchy tables at one level and at every
// depth, a contents table sorted by date read to its end, and the counts the server reports after
// another client delivered and flagged messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/contents/contents_table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

struct RowsRelease {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};

std::u16string TextOf(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr
               ? std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW))
               : std::u16string();
}

struct ReadFlagsCase {
    const char* name;
    std::size_t messages;
    ULONG flags;
    bool local;            // the rows are changed in place: notifications and flags checked
    std::size_t modified;  // per-row notifications expected
    std::size_t reloads;
    LONG serverUnread;  // the server's unread count afterwards
};

class FolderRemoteTest : public testing::RemoteStoreSuite<FolderRemoteTest> {
protected:
    void SetUp() override {
        RemoteStoreSuite::SetUp();
        if (IsSkipped()) {
            return;
        }
        OpenStore();
    }

    void ControlOk(const std::string& request) {
        ASSERT_NE(peer_->Control(request).find("\"ok\": true"), std::string::npos) << request;
    }

    // The folder that holds the mailbox's visible folders, opened through the store.
    CMAPIFolder* OpenTop() {
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser),
                                                    context_.Identifier(ProfileId::kContainer));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type,
                                    &object),
                  S_OK);
        return object == nullptr ? nullptr : static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
    }

    // Every row of the view, read a few at a time to the end.
    static std::vector<std::vector<SPropValue>> ReadAll(LPMAPITABLE view,
                                                        std::vector<std::u16string>* texts) {
        std::vector<std::vector<SPropValue>> all;
        for (;;) {
            SRowSet* rows = nullptr;
            EXPECT_EQ(view->QueryRows(3, 0, &rows), S_OK);
            std::unique_ptr<SRowSet, RowsRelease> held(rows);
            if (rows == nullptr || rows->cRows == 0) {
                break;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                std::vector<SPropValue> row(rows->aRow[r].lpProps,
                                            rows->aRow[r].lpProps + rows->aRow[r].cValues);
                texts->push_back(TextOf(row[0]));
                for (SPropValue& value : row) {
                    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE || PROP_TYPE(value.ulPropTag) == PT_BINARY) {
                        value.ulPropTag = PR_NULL;  // their data goes with the row set
                    }
                }
                all.push_back(std::move(row));
            }
        }
        return all;
    }

    // The child of the subtree with this display name, opened through the subtree; null when absent.
    CMAPIFolder* OpenChild(CMAPIFolder* subtree, const std::u16string& name) {
        LPMAPITABLE children = nullptr;
        EXPECT_EQ(subtree->GetHierarchyTable(MAPI_UNICODE, &children), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
        EXPECT_EQ(children->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
        SRowSet* rows = nullptr;
        EXPECT_EQ(children->QueryRows(100, 0, &rows), S_OK);
        std::unique_ptr<SRowSet, RowsRelease> held(rows);
        CMAPIFolder* found = nullptr;
        for (ULONG r = 0; rows != nullptr && r < rows->cRows && found == nullptr; ++r) {
            const SPropValue* values = rows->aRow[r].lpProps;
            if (TextOf(values[0]) != name) {
                continue;
            }
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            EXPECT_EQ(subtree->OpenEntry(values[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(values[1].Value.bin.lpb),
                                         nullptr, MAPI_BEST_ACCESS, &type, &object),
                      S_OK);
            found = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
        }
        children->Release();
        return found;
    }

    // A long property of `folder`; -1 when absent.
    static LONG LongProp(CMAPIFolder* folder, ULONG tag) {
        SizedSPropTagArray<1> tags = {1, {tag}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        LONG result = -1;
        if (folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values) == S_OK) {
            result = values[0].Value.l;
        }
        MAPIFreeBuffer(values);
        return result;
    }

    // A long property of the subtree's child as the server has it now (both opened afresh, so
    // that no table data of an earlier instance answers); -1 when absent.
    LONG ServerLong(const std::u16string& name, ULONG tag) {
        CMAPIFolder* subtree = OpenTop();
        CMAPIFolder* fresh = subtree != nullptr ? OpenChild(subtree, name) : nullptr;
        LONG result = -1;
        if (fresh != nullptr) {
            result = LongProp(fresh, tag);
            fresh->Release();
        }
        if (subtree != nullptr) {
            subtree->Release();
        }
        return result;
    }

    // One SetReadFlags case on a new folder of `c.messages` unread deliveries, its contents view open.
    void ReadFlagsOn(const ReadFlagsCase& c) {
        SCOPED_TRACE(c.name);
        static int made = 0;
        const std::string path = "Marks" + std::to_string(made++);
        const std::u16string name(path.begin(), path.end());
        ControlOk(R"({"op": "create_folder", "user": "alice", "path": ")" + path + R"("})");
        for (std::size_t k = 0; k < c.messages; ++k) {
            ControlOk(R"({"op": "deliver", "user": "alice", "folder": ")" + path +
                      R"(", "mime": "Subject: m\r\n\r\nx\r\n"})");
        }
        // The subtree opened after the folder was made lists it.
        CMAPIFolder* subtree = OpenTop();
        ASSERT_NE(subtree, nullptr);
        CMAPIFolder* folder = OpenChild(subtree, name);
        subtree->Release();
        ASSERT_NE(folder, nullptr);
        LPMAPITABLE view = nullptr;
        ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_MESSAGE_FLAGS}};
        ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
        std::vector<std::vector<BYTE>> entries;
        for (;;) {
            SRowSet* rows = nullptr;
            ASSERT_EQ(view->QueryRows(100, 0, &rows), S_OK);
            std::unique_ptr<SRowSet, RowsRelease> held(rows);
            if (rows->cRows == 0) {
                break;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
                entries.emplace_back(id.lpb, id.lpb + id.cb);
            }
        }
        ASSERT_EQ(entries.size(), c.messages);
        mapi::test::RecordingSink sink;
        ULONG_PTR connection = 0;
        ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);

        std::vector<SBinary> ids;
        for (std::vector<BYTE>& entry : entries) {
            ids.push_back(SBinary{static_cast<ULONG>(entry.size()), entry.data()});
        }
        ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
        ASSERT_EQ(folder->SetReadFlags(&list, 0, nullptr, c.flags), S_OK);
        std::size_t modified = 0;
        std::size_t reloads = 0;
        const auto count = [&] {
            modified = 0;
            reloads = 0;
            for (const mapi::test::TableEvent& e : sink.Events()) {
                modified += e.event == TABLE_ROW_MODIFIED ? 1 : 0;
                reloads += e.event == TABLE_RELOAD ? 1 : 0;
            }
            return modified + reloads;
        };
        // The view hands its notifications on from another thread: wait for the expected number
        // (bounded), then compare what came.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count() < c.modified + c.reloads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)count();
        if (c.local) {
            EXPECT_EQ(modified, c.modified);
            EXPECT_EQ(reloads, c.reloads);
            ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
            SRowSet* rows = nullptr;
            ASSERT_EQ(view->QueryRows(100, 0, &rows), S_OK);
            std::unique_ptr<SRowSet, RowsRelease> held(rows);
            std::size_t read = 0;
            for (ULONG r = 0; r < rows->cRows; ++r) {
                read += (rows->aRow[r].lpProps[1].Value.l & MSGFLAG_READ) != 0 ? 1 : 0;
            }
            EXPECT_EQ(read, c.messages);
        }
        EXPECT_EQ(ServerLong(name, PR_CONTENT_UNREAD), c.serverUnread);
        ASSERT_EQ(view->Unadvise(connection), S_OK);
        view->Release();
        folder->Release();
    }
};

TEST_F(FolderRemoteTest, HierarchyTablesAtOneLevelAndAtEveryDepth) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})");
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_W, PR_DEPTH}};
    std::map<ULONG, std::map<std::u16string, LONG>> seen;  // flags to name to depth
    for (ULONG flags : {ULONG{0}, ULONG{CONVENIENT_DEPTH}}) {
        SCOPED_TRACE(flags);
        LPMAPITABLE view = nullptr;
        ASSERT_EQ(subtree->GetHierarchyTable(flags | MAPI_UNICODE, &view), S_OK);
        ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
        std::vector<std::u16string> names;
        const auto rows = ReadAll(view, &names);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            seen[flags][names[k]] = rows[k][1].Value.l;
        }
        view->Release();
    }
    EXPECT_EQ(seen[0].count(u"Projects"), 1u);
    EXPECT_EQ(seen[0].count(u"Alpha"), 0u);
    EXPECT_EQ(seen[0].count(u"Inbox") + seen[0].count(u"INBOX"), 1u);
    EXPECT_EQ(seen[CONVENIENT_DEPTH].count(u"Projects"), 1u);
    // The listing reader reports PR_DEPTH 1 on every row; the subfolder is there all the same.
    EXPECT_EQ(seen[CONVENIENT_DEPTH].count(u"Alpha"), 1u);
    // The one-level table was not reshaped by the later request for the whole depth.
    EXPECT_NE(subtree->HierarchyTableData(0), subtree->HierarchyTableData(CONVENIENT_DEPTH));
    subtree->Release();
}

// The IPM subtree, found as MAPI finds it (the store's PR_IPM_SUBTREE_ENTRYID), is the top of the
// mailbox: it lists the container's folders, a nested one below its parent, and a folder made in
// it lands there, not in the hidden server folder that carries the subtree's number.
TEST_F(FolderRemoteTest, TheIpmSubtreeListsAndTakesTheMailboxsTopFolders) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})");
    LPSPropValue subtreeId = nullptr;
    ASSERT_EQ(HrGetOneProp(store_, PR_IPM_SUBTREE_ENTRYID, &subtreeId), S_OK);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(store_->OpenEntry(subtreeId->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtreeId->Value.bin.lpb),
                                nullptr, MAPI_BEST_ACCESS, &type, &object),
              S_OK);
    MAPIFreeBuffer(subtreeId);
    ASSERT_EQ(type, ULONG{MAPI_FOLDER});
    auto* subtree = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
    const auto names = [](CMAPIFolder* folder) {
        LPMAPITABLE view = nullptr;
        EXPECT_EQ(folder->GetHierarchyTable(MAPI_UNICODE, &view), S_OK);
        std::vector<std::u16string> listed;
        if (view != nullptr) {
            SizedSPropTagArray<1> columns = {1, {PR_DISPLAY_NAME_W}};
            EXPECT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
            (void)ReadAll(view, &listed);
            view->Release();
        }
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    CMAPIFolder* top = OpenTop();
    ASSERT_NE(top, nullptr);
    const std::vector<std::u16string> topNames = names(top);
    EXPECT_EQ(names(subtree), topNames);
    EXPECT_NE(std::find(topNames.begin(), topNames.end(), u"Projects"), topNames.end());
    CMAPIFolder* projects = OpenChild(subtree, u"Projects");
    ASSERT_NE(projects, nullptr);
    EXPECT_EQ(names(projects), std::vector<std::u16string>{u"Alpha"});
    projects->Release();

    LPMAPIFOLDER made = nullptr;
    ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Made Here")),
                                    nullptr, nullptr, MAPI_UNICODE, &made),
              S_OK);
    made->Release();
    subtree->Release();
    top->Release();
    CMAPIFolder* again = OpenTop();
    ASSERT_NE(again, nullptr);
    const std::vector<std::u16string> after = names(again);
    EXPECT_NE(std::find(after.begin(), after.end(), u"Made Here"), after.end());
    again->Release();
}

// A first-level folder names the IPM subtree as its parent, byte for byte and by the store's
// CompareEntryIDs, so a caller can tell the top of the mailbox; a nested folder names its own parent.
TEST_F(FolderRemoteTest, AFirstLevelFolderNamesTheIpmSubtreeAsItsParent) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})");
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Plans"})");
    LPSPropValue subtreeId = nullptr;
    ASSERT_EQ(HrGetOneProp(store_, PR_IPM_SUBTREE_ENTRYID, &subtreeId), S_OK);
    const std::vector<BYTE> subtree(subtreeId->Value.bin.lpb,
                                    subtreeId->Value.bin.lpb + subtreeId->Value.bin.cb);
    MAPIFreeBuffer(subtreeId);
    const auto idOf = [](CMAPIFolder* folder, ULONG tag) {
        LPSPropValue value = nullptr;
        std::vector<BYTE> bytes;
        EXPECT_EQ(HrGetOneProp(folder, tag, &value), S_OK);
        if (value != nullptr) {
            bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
            MAPIFreeBuffer(value);
        }
        return bytes;
    };
    const auto same = [&](std::vector<BYTE> first, std::vector<BYTE> second) {
        ULONG result = 2;
        EXPECT_EQ(store_->CompareEntryIDs(static_cast<ULONG>(first.size()),
                                          reinterpret_cast<LPENTRYID>(first.data()),
                                          static_cast<ULONG>(second.size()),
                                          reinterpret_cast<LPENTRYID>(second.data()), 0, &result),
                  S_OK);
        return result == TRUE;
    };
    CMAPIFolder* top = OpenTop();
    ASSERT_NE(top, nullptr);
    for (const char16_t* name : {u"Plans", u"Projects"}) {
        CMAPIFolder* first = OpenChild(top, name);
        ASSERT_NE(first, nullptr);
        const std::vector<BYTE> parent = idOf(first, PR_PARENT_ENTRYID);
        EXPECT_EQ(parent, subtree);
        EXPECT_TRUE(same(parent, subtree));
        if (std::u16string_view(name) == u"Projects") {
            CMAPIFolder* alpha = OpenChild(first, u"Alpha");
            ASSERT_NE(alpha, nullptr);
            const std::vector<BYTE> alphaParent = idOf(alpha, PR_PARENT_ENTRYID);
            EXPECT_TRUE(same(alphaParent, idOf(first, PR_ENTRYID)));
            EXPECT_FALSE(same(alphaParent, subtree));
            alpha->Release();
        }
        first->Release();
    }
    top->Release();
}

// A folder writes its row into the open parent's hierarchy table data through a buffer the back
// end keeps in the private heap; the folder gives it back there when it goes.
TEST_F(FolderRemoteTest, AFolderThatUpdatedItsParentsRowsEndsCleanly) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Rows"})");
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    LPMAPITABLE children = nullptr;
    ASSERT_EQ(subtree->GetHierarchyTable(MAPI_UNICODE, &children), S_OK);
    SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
    ASSERT_EQ(children->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(children->QueryRows(100, 0, &rows), S_OK);
    std::unique_ptr<SRowSet, RowsRelease> heldRows(rows);
    CMAPIFolder* child = nullptr;
    for (ULONG r = 0; r < rows->cRows && child == nullptr; ++r) {
        const SPropValue* values = rows->aRow[r].lpProps;
        if (TextOf(values[0]) != u"Rows") {
            continue;
        }
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(
            subtree->OpenEntry(values[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(values[1].Value.bin.lpb),
                               nullptr, 0, &type, &object),
            S_OK);
        child = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
    }
    ASSERT_NE(child, nullptr);
    // Twice: the second update reuses the buffer the first one made.
    child->UpdateParentHierarchyRows();
    child->UpdateParentHierarchyRows();
    child->Release();
    children->Release();
    subtree->Release();
}

TEST_F(FolderRemoteTest, ContentsSortedByDateReadToTheEndWithCountsAfterDeliveriesAndFlags) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Sorted"})");
    // Delivered out of date order (the server sorts them); the second is read, the first marked
    // read afterwards.
    const struct {
        const char* subject;
        long date;
        bool seen;
    } deliveries[] = {{"middle", 1700000100, false},
                      {"oldest", 1700000000, true},
                      {"newest", 1700000200, false},
                      {"=?UTF-8?Q?caf=C3=A9?= latest", 1700000300, false}};
    for (const auto& d : deliveries) {
        ControlOk(
            std::string(R"({"op": "deliver", "user": "alice", "folder": "Sorted", "mime": "Subject: )") +
            d.subject + R"(\r\nFrom: a@example.com\r\n\r\nbody\r\n", "date": )" + std::to_string(d.date) +
            (d.seen ? R"(, "flags": ["\\Seen"]})" : "}"));
    }
    ControlOk(R"({"op": "flag", "user": "alice", "folder": "Sorted", "uid": 1, "add": ["\\Seen"]})");

    // The folder found by name among the subtree's children.
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    LPMAPITABLE children = nullptr;
    ASSERT_EQ(subtree->GetHierarchyTable(MAPI_UNICODE, &children), S_OK);
    SizedSPropTagArray<4> folderColumns = {4, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
    ASSERT_EQ(children->SetColumns(reinterpret_cast<LPSPropTagArray>(&folderColumns), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(children->QueryRows(100, 0, &rows), S_OK);
    std::unique_ptr<SRowSet, RowsRelease> heldRows(rows);
    CMAPIFolder* sorted = nullptr;
    for (ULONG r = 0; r < rows->cRows && sorted == nullptr; ++r) {
        const SPropValue* values = rows->aRow[r].lpProps;
        if (TextOf(values[0]) != u"Sorted") {
            continue;
        }
        EXPECT_EQ(values[2].Value.l, 4);
        EXPECT_EQ(values[3].Value.l, 2);  // "middle" and "newest": uid 1 flagged seen afterwards
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(
            subtree->OpenEntry(values[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(values[1].Value.bin.lpb),
                               nullptr, 0, &type, &object),
            S_OK);
        sorted = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
    }
    children->Release();
    ASSERT_NE(sorted, nullptr);

    LPMAPITABLE view = nullptr;
    // Asked narrow: the table data is still Unicode, and the view gives what the columns ask.
    ASSERT_EQ(sorted->GetContentsTable(0, &view), S_OK);
    SizedSPropTagArray<3> columns = {3, {PR_SUBJECT_W, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_FLAGS}};
    ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    SSortOrderSet order{1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND}}};
    ASSERT_EQ(view->SortTable(&order, 0), S_OK);
    std::vector<std::u16string> subjects;
    const auto all = ReadAll(view, &subjects);
    EXPECT_EQ(subjects, (std::vector<std::u16string>{u"oldest", u"middle", u"newest", u"caf\u00e9 latest"}));
    ASSERT_EQ(all.size(), 4u);
    std::vector<bool> read;
    for (const auto& row : all) {
        read.push_back((row[2].Value.l & MSGFLAG_READ) != 0);
    }
    EXPECT_EQ(read, (std::vector<bool>{true, true, false, false}));
    view->Release();
    EXPECT_TRUE(sorted->ContentsTableData()->Unicode());

    // Another delivery: the folder opened afresh counts it.
    ControlOk(
        R"({"op": "deliver", "user": "alice", "folder": "Sorted", "mime": "Subject: later\r\n\r\nx\r\n"})");
    StoreEntryId id = sorted->EntryId();
    sorted->Release();
    ULONG type = 0;
    LPUNKNOWN again = nullptr;
    ASSERT_EQ(
        subtree->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type, &again),
        S_OK);
    auto* reopened = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(again));
    SizedSPropTagArray<2> counts = {2, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    ASSERT_EQ(reopened->GetProps(reinterpret_cast<LPSPropTagArray>(&counts), 0, &count, &values), S_OK);
    EXPECT_EQ(values[0].Value.l, 5);
    EXPECT_EQ(values[1].Value.l, 3);
    MAPIFreeBuffer(values);
    reopened->Release();
    subtree->Release();
}

// SetReadFlags on an open contents view: up to 16 messages each row changes with its own
// notification, above that the view gets one reload instead; the local-only flag leaves the
// server's flags alone, a plain call sets them there with one command; a whole-folder call
// leaves the unread count at 0 or, clearing, at the content count; associated or malformed
// entries are refused before anything changes.
TEST_F(FolderRemoteTest, SetReadFlagsNotifiesPerRowUpToSixteenAndReloadsAbove) {
    const ReadFlagsCase cases[] = {
        {"sixteen, local only", 16, kReadFlagsLocalOnly, true, 16, 0, 16},
        {"seventeen, local only", 17, kReadFlagsLocalOnly, true, 0, 1, 17},
        {"seventeen, told to the server", 17, kSuppressReceipt, true, 0, 1, 0},
    };
    for (const ReadFlagsCase& c : cases) {
        ReadFlagsOn(c);
    }
}

// A receipt alone: each message is opened and marked in itself (which rewrites its row) and the
// server is told nothing.
TEST_F(FolderRemoteTest, SetReadFlagsForAReceiptAloneMarksEachMessageAndTellsTheServerNothing) {
    ReadFlagsOn({"sixteen, receipt only", 16, kSuppressReceipt | kGenerateReceiptOnly, false, 16, 0, 16});
}

// Flags 0 on a view whose rows hold no flags: the store cannot see which messages were unread,
// and the server refuses the search that would say: each of them is opened and marked by itself,
// so the folder's unread count still comes to 0.
TEST_F(FolderRemoteTest, SetReadFlagsWithoutTheServersWordOnUnseenRowsMarksEachMessageItself) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Unseen"})");
    for (int k = 0; k < 3; ++k) {
        ControlOk(R"({"op": "deliver", "user": "alice", "folder": "Unseen", "mime": "Subject: u\r\n\r\nx\r\n"})");
    }
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    CMAPIFolder* folder = OpenChild(subtree, u"Unseen");
    subtree->Release();
    ASSERT_NE(folder, nullptr);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(100, 0, &rows), S_OK);
    std::unique_ptr<SRowSet, RowsRelease> held(rows);
    ASSERT_EQ(rows->cRows, 3u);
    std::vector<SBinary> ids;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        ids.push_back(rows->aRow[r].lpProps[0].Value.bin);
    }
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    const auto unread = [&] { return LongProp(folder, PR_CONTENT_UNREAD); };
    EXPECT_EQ(unread(), 3);
    // The search for receipts owed passes; the one for the unread state is refused.
    ControlOk(R"({"op": "fault", "kind": "refuse", "command": "UID SEARCH", "skip": 1, "count": 1})");
    EXPECT_EQ(folder->SetReadFlags(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(ServerLong(u"Unseen", PR_CONTENT_UNREAD), 0);
    view->Release();
    folder->Release();
}

TEST_F(FolderRemoteTest, SetReadFlagsOfTheWholeFolderSetsTheUnreadCountAndRefusesBadEntries) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Whole"})");
    for (int k = 0; k < 3; ++k) {
        ControlOk(R"({"op": "deliver", "user": "alice", "folder": "Whole", "mime": "Subject: w\r\n\r\nx\r\n"})");
    }
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    CMAPIFolder* folder = OpenChild(subtree, u"Whole");
    ASSERT_NE(folder, nullptr);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(100, 0, &rows), S_OK);
    std::unique_ptr<SRowSet, RowsRelease> held(rows);
    ASSERT_EQ(rows->cRows, 3u);
    const auto unread = [&] { return LongProp(folder, PR_CONTENT_UNREAD); };

    // Bad lists change nothing: an associated entry, an entry of the wrong size.
    StoreEntryId associated{};
    std::memcpy(&associated, rows->aRow[0].lpProps[0].Value.bin.lpb, kStoreEntryIdSize);
    associated.type |= kEntryIdAssociated;
    BYTE shortEntry[kStoreEntryIdSize - 1] = {};
    SBinary bad[] = {{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&associated)}, {sizeof shortEntry, shortEntry}};
    for (SBinary& entry : bad) {
        ENTRYLIST one{1, &entry};
        EXPECT_EQ(folder->SetReadFlags(&one, 0, nullptr, kReadFlagsLocalOnly), E_INVALIDARG);
    }
    EXPECT_EQ(unread(), 3);

    // Whole folder: read, then all unread again; the count is the call's, not moved again per row.
    EXPECT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, kSuppressReceipt), S_OK);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(ServerLong(u"Whole", PR_CONTENT_UNREAD), 0);
    EXPECT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, kClearReadFlag), S_OK);
    EXPECT_EQ(unread(), 3);
    EXPECT_EQ(ServerLong(u"Whole", PR_CONTENT_UNREAD), 3);
    view->Release();
    folder->Release();
    subtree->Release();
}

// FindRow with RELOP_EQ on a text column finds a row whose whole value is equal (without regard
// to case, as the server compares texts), not one that merely contains the value.
TEST_F(FolderRemoteTest, FindRowWithEqualityOnATextMatchesTheWholeValue) {
    ControlOk(R"({"op": "create_folder", "user": "alice", "path": "Classes"})");
    CMAPIFolder* subtree = OpenTop();
    ASSERT_NE(subtree, nullptr);
    CMAPIFolder* folder = OpenChild(subtree, u"Classes");
    subtree->Release();
    ASSERT_NE(folder, nullptr);
    // Saved in this order; which the view shows first does not matter to the cases.
    for (const char16_t* messageClass : {u"IPM.Note.Fx.Longer", u"IPM.Note.Fx", u"XIPM.Note.Fx"}) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_MESSAGE_CLASS_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageClass));
        values[1].ulPropTag = PR_SUBJECT_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageClass));
        ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        message->Release();
    }
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(folder->GetContentsTable(MAPI_UNICODE, &view), S_OK);
    const struct {
        const char16_t* value;
        HRESULT result;
        const char16_t* found;
    } cases[] = {
        {u"IPM.Note.Fx", S_OK, u"IPM.Note.Fx"},
        {u"ipm.note.fx.LONGER", S_OK, u"IPM.Note.Fx.Longer"},
        {u"Note.Fx", MAPI_E_NOT_FOUND, nullptr},
        {u"IPM.Note", MAPI_E_NOT_FOUND, nullptr},
    };
    // A stored property, and the subject, whose header search on the server finds subjects that
    // contain the text (the rows it names are looked at).
    for (const ULONG tag : {PR_MESSAGE_CLASS_W, PR_SUBJECT_W}) {
        SizedSPropTagArray<1> columns = {1, {tag}};
        ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
        for (const auto& c : cases) {
            const std::u16string wanted(c.value);
            SCOPED_TRACE((tag == PR_SUBJECT_W ? "subject " : "class ") + win32::Utf16ToUtf8(wanted));
            SPropValue value{};
            value.ulPropTag = tag;
            value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(wanted.c_str()));
            SRestriction equal{};
            equal.rt = RES_PROPERTY;
            equal.res.resProperty = {RELOP_EQ, tag, &value};
            for (const ULONG direction : {ULONG{0}, static_cast<ULONG>(DIR_BACKWARD)}) {
                const BOOKMARK origin = direction == 0 ? BOOKMARK_BEGINNING : BOOKMARK_END;
                ASSERT_EQ(view->SeekRow(origin, 0, nullptr), S_OK);
                ASSERT_EQ(view->FindRow(&equal, origin, direction), c.result);
                if (c.found == nullptr) {
                    continue;
                }
                SRowSet* rows = nullptr;
                ASSERT_EQ(view->QueryRows(1, 0, &rows), S_OK);
                std::unique_ptr<SRowSet, RowsRelease> held(rows);
                ASSERT_EQ(rows->cRows, 1u);
                EXPECT_EQ(TextOf(rows->aRow[0].lpProps[0]), c.found);
            }
        }
    }
    view->Release();
    folder->Release();
}

}  // namespace
}  // namespace sorvan
