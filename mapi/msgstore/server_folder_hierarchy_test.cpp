// The server folder's CreateFolder, DeleteFolder, EmptyFolder and CopyFolder over the fake back
// end: rights and checks before the server, what each asks the server, the notifications and
// counts that follow, and a folder move that lists its source again before deleting it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/backend/message_set.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::HeardEvent;
using testing::kIpmSubtree;
using testing::StoreObject;

// These object numbers link the scripts, the arguments and the recorded log. Moving 120 into 300,
// with 400 as the copy, is expected as "create 300 Projects" and then "copy 120>400 1 2". The
// expected strings spell the numbers out, so a constant and its strings have to change together.
constexpr ULONG kSource = 120;
constexpr ULONG kDestination = 300;
constexpr ULONG kMade = 400;

std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// A test queues answers on fake_, makes one folder call, then compares the lines the answers wrote
// to log_. Answers are served in order within one kind of operation: several listings may be
// queued before the copies that run between them, but two folder opens must be queued in the order
// the code will ask for them. A final PendingAnswers() of 0 shows that nothing queued was left
// unasked.
class FolderHierarchyTest : public testing::StoreSuite {
protected:
    // The store has to come first, because MakeFolder passes store_ and its named properties to
    // the folder it builds.
    FolderHierarchyTest() {
        store_ = MakeStore();
        root_ = MakeFolder(kIpmSubtree, {BooleanProp(PR_SUBFOLDERS, true)});
    }
    // Gives back the reference that each MakeFolder call left in folders_. This body runs before
    // the members and the StoreSuite base are destroyed, so the folders go while the suite still
    // stands. Folders returned by CreateFolder are not in this list; the tests release those
    // themselves.
    ~FolderHierarchyTest() override {
        for (CMAPIFolder* folder : folders_) {
            folder->Release();
        }
    }

    // A folder below the IPM subtree (the subtree itself is its own parent, as a root is).
    CMAPIFolder* MakeFolder(ULONG number, const std::vector<SPropValue>& values, ULONG access = 0x3F) {
        auto props = std::make_unique<PropValueList>();
        for (const SPropValue& value : values) {
            // Set is expected to return 0 for each value, so a property that was not taken shows
            // up here and not later as a puzzling count.
            EXPECT_EQ(props->Set(&value, 0), 0);
        }
        // The new folder takes over the property list. Its parent is the IPM subtree whatever the
        // number, which is why a move of such a folder into root_ counts as a move into its
        // current parent.
        auto* folder = new CMAPIFolder(store_, StoreObject(3, kIpmSubtree), StoreObject(3, number),
                                       std::move(props), access, store_->NamedProps());
        folders_.push_back(folder);
        return folder;
    }

    // The next CreateObject makes folder `number`, recording the name it was given.
    void ScriptCreate(ULONG number, HRESULT result = S_OK) {
        // The lambda runs later, when the folder code reaches the server, so it keeps number and
        // result by value; log_ is reached through the fixture, which outlives the call.
        fake_->ScriptCreateObject([this, number, result](ULONG flags, const StoreEntryId& parent,
                                                         StoreEntryId* created, PropValueList*, ULONG type,
                                                         ULONG, const void* name, const void*) {
            EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
            // The prefix marks a name that reached the server without MAPI_UNICODE. The expected
            // logs contain no such prefix, so a caller's 8-bit name has to be widened before it is
            // sent, or the comparison fails.
            const std::string text = (flags & MAPI_UNICODE) != 0
                                         ? Narrow(static_cast<const char16_t*>(name))
                                         : std::string("8-bit ") + static_cast<const char*>(name);
            log_.push_back("create " + std::to_string(parent.objectNumber) + " " + text);
            *created = StoreObject(3, number);
            // The entry id is filled in even when the result is a failure. The collision test
            // depends on this: MAPI_E_COLLISION arrives together with the number of the folder
            // that already has the name, and that folder is then opened.
            return result;
        });
    }
    // The next listing of a folder's messages and (on a fresh instance of it) of its subfolders,
    // which it has none of.
    void ScriptListing(std::vector<std::uint32_t> uids, bool withChildren = true) {
        // The uids are handed over in the given order, and the copy that follows is expected to
        // name them in the same order: a listing of {1, 2} leads to "copy 120>400 1 2".
        fake_->ScriptSearch([this, uids](const StoreEntryId& folder, CommandBuffer&, UidArray* found) {
            log_.push_back("list " + std::to_string(folder.objectNumber));
            for (const std::uint32_t uid : uids) {
                found->Add(uid);
            }
            return S_OK;
        });
        // A move looks for subfolders at each listing, which costs one folder open and one table.
        // A plain copy without subfolders asks for neither, so its test passes false; otherwise
        // these two answers would stay pending.
        if (withChildren) {
            ScriptFolderOpen({});
            fake_->ScriptGetTable([](ULONG type, ULONG flags, const StoreEntryId&, void*, void*, void*,
                                     NamedPropCache*, CTableData** table) {
                EXPECT_EQ(type, 1u);
                // A table without rows stands for a folder with no subfolders. It is keyed by
                // PR_INSTANCE_KEY, like the filled tables below.
                return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore,
                                       MAPIFreeBuffer, nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr,
                                       table, flags);
            });
        }
    }
    void ScriptCopy(HRESULT result) {
        fake_->ScriptCopyMessages([this, result](const StoreEntryId& source, const StoreEntryId& target,
                                                 ULONG, ULONG, MessageSet* set) {
            std::string line =
                "copy " + std::to_string(source.objectNumber) + ">" + std::to_string(target.objectNumber);
            // A set without a message list is logged as "all", which keeps it apart from a list
            // with no entries, logged with nothing after the target.
            if (set->messages == nullptr) {
                line += " all";
            } else {
                // Each entry is read as a full StoreEntryId and only its object number is logged.
                // That shows which messages a later round of a move copies: after {1, 2} and then
                // {1, 2, 3}, the second line must end in " 3" alone.
                for (ULONG k = 0; k < set->messages->cValues; ++k) {
                    line +=
                        " " +
                        std::to_string(
                            reinterpret_cast<const StoreEntryId*>(set->messages->lpbin[k].lpb)->objectNumber);
                }
            }
            log_.push_back(line);
            return result;
        });
    }
    void ScriptDeleteFolder(HRESULT result) {
        // Deleting a folder and emptying one both arrive at this back end call, so the flags tell
        // them apart in the log: 0 for a deletion, 4 or 6 for an emptying. The answer does not
        // check which folder it was asked about; a deletion of 400 in place of 120 is caught by
        // comparing the log.
        fake_->ScriptDeleteMessages([this, result](const StoreEntryId& folder, ULONG mode, MessageSet* set,
                                                   bool scan) {
            log_.push_back("delete " + std::to_string(folder.objectNumber) + " mode " + std::to_string(mode) +
                           " flags " + std::to_string(set->deleteFlags) + (scan ? " scan" : ""));
            return result;
        });
    }

    // The next listing of this parent's subfolders on a fresh instance: `children` (folder
    // numbers) as its rows, or the failure `result`.
    void ScriptChildren(std::vector<ULONG> children, HRESULT result = S_OK) {
        // The failure is put on the folder open, which comes before the table. Queuing a table as
        // well would leave an answer that nothing asks for, and the PendingAnswers() check would
        // fail.
        if (FAILED(result)) {
            fake_->ScriptResult(BackEndOp::kOpenObject, result);
            return;
        }
        ScriptFolderOpen({});
        fake_->ScriptGetTable([children](ULONG, ULONG flags, const StoreEntryId&, void*, void*, void*,
                                         NamedPropCache*, CTableData** table) {
            HRESULT made =
                CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
            for (const ULONG number : children) {
                StoreEntryId child = StoreObject(3, number);
                // The number fills the first four bytes and the rest stay zero, so different
                // folders have different keys. Rows with the same PR_INSTANCE_KEY would replace
                // one another in the table.
                BYTE key[8] = {};
                std::memcpy(key, &number, 4);
                SPropValue values[2] = {};
                values[0].ulPropTag = PR_INSTANCE_KEY;
                values[0].Value.bin = {sizeof key, key};
                values[1].ulPropTag = PR_ENTRYID;
                // The entry id is what identifies the child: the parent's listing is searched for
                // the folder whose deletion got no answer. The row points at child, key and
                // values, which live for this pass of the loop only.
                values[1].Value.bin = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&child)};
                SRow row{0, 2, values};
                EXPECT_EQ((*table)->HrModifyRow(&row), S_OK);
            }
            return made;
        });
    }

    // Reads a property from the folder's own list, so a test sees the value held on the client
    // without another server call.
    static LONG LongOf(CMAPIFolder* folder, ULONG tag) {
        const SPropValue* held = folder->Props()->GetEntry(tag, nullptr);
        if (held == nullptr) {
            // A missing property gives a number that no test expects, which keeps "not there"
            // distinct from a count of 0 or a false flag.
            return -1000;
        }
        // A boolean occupies just the 16-bit member of the value union. Reading it through the
        // long member would take in bytes that were not set for it.
        return PROP_TYPE(tag) == PT_BOOLEAN ? held->Value.b : held->Value.l;
    }

    CMsgStore* store_ = nullptr;
    CMAPIFolder* root_ = nullptr;
    // Holds one reference for each folder MakeFolder made, released in the destructor. Tests
    // therefore do not release these folders.
    std::vector<CMAPIFolder*> folders_;
    // One line for each scripted create, listing, copy or deletion, in the order the server was
    // asked. Tests that loop over cases clear it first, since the fixture is shared by all passes.
    std::vector<std::string> log_;
};

TEST(CopiedFolderNameTest, LeadingTildesAndTheNumberInParenthesesGo) {
    const struct {
        std::u16string name;
        // The table fixes the rule. Without a leading tilde the name is left alone, so "Projects
        // (2)" stays. With one, the tildes go and the rest is cut at the first parenthesis and the
        // space before it: "~Plan (a) (2)" gives "Plan". A step that would leave nothing is not
        // taken: "~~~" stays whole, and "~ (2)" loses its tilde but keeps " (2)".
        std::u16string expected;
    } cases[] = {
        {u"~Projects (2)", u"Projects"},
        {u"~~Projects (12)", u"Projects"},
        {u"~Plan (a) (2)", u"Plan"},
        {u"Projects (2)", u"Projects (2)"},
        {u"~Projects", u"Projects"},
        {u"~", u"~"},
        {u"~~~", u"~~~"},
        {u"~(2)", u"(2)"},
        {u"~ (2)", u" (2)"},
        {u"", u""},
        {u"Plain", u"Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        EXPECT_EQ(CleanCopiedFolderName(c.name), c.expected);
    }
}

// Made again from the server (as after a lost connection), the folder list drops a folder removed
// meanwhile and lists one made meanwhile: its views get one TABLE_RELOAD, then the rows; when the
// server cannot list the folders, the rows stay and the failure is returned.
TEST_F(FolderHierarchyTest, ReloadedHierarchyTablesListTheServersFoldersNow) {
    // Builds an answer for one table request. The inner lambda holds copies of the numbers and the
    // result because it runs after this call has returned. A failing answer returns before making
    // a table, so the caller gets no half-filled one.
    const auto answer = [](std::vector<ULONG> numbers, HRESULT result) {
        return [numbers, result](ULONG type, ULONG flags, const StoreEntryId&, void*, void*, void*, NamedPropCache*,
                                 CTableData** table) {
            EXPECT_EQ(type, 1u);
            if (FAILED(result)) {
                return result;
            }
            HRESULT made = CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                           nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
            for (const ULONG number : numbers) {
                InstanceKeyValue key(number, testing::kUser);
                // The last digit of the number makes the name: 501 becomes "Folder 1" and 503
                // becomes "Folder 3".
                const std::u16string name = u"Folder " + std::u16string(1, static_cast<char16_t>(u'0' + number % 10));
                SPropValue values[2] = {key.value, TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(name.c_str()))};
                SRow row{0, 2, values};
                // Once a step has failed, later rows are skipped and the first failure is what
                // gets returned.
                made = SUCCEEDED(made) ? (*table)->HrModifyRow(&row) : made;
            }
            return made;
        };
    };
    fake_->ScriptGetTable(answer({501, 502}, S_OK));
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(root_->GetHierarchyTable(0, &view), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_DISPLAY_NAME_W}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    // Reads the view's rows and drops the text up to the first space, leaving what follows the key
    // column. If a row had no space, find gives npos, and npos + 1 wraps to 0, so the whole row is
    // kept.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const std::string& row : mapi::test::ReadAll(view)) {
            out.push_back(row.substr(row.find(' ') + 1));
        }
        return out;
    };
    const std::vector<std::string> before = names();
    ASSERT_EQ(before.size(), 2u);
    // Notifications from the first filling have to be delivered before the sink is attached, or
    // they would be counted among the events of the reload.
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    mapi::test::RecordingSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);

    fake_->ScriptGetTable(answer({502, 503}, S_OK));
    EXPECT_EQ(root_->ReloadHierarchyTables(), S_OK);
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    std::vector<std::string> after = names();
    ASSERT_EQ(after.size(), 2u);
    // 502 was the second row and is now the first, which shows that it survived the reload and
    // moved up when 501 went.
    EXPECT_EQ(after[0], before[1]);
    EXPECT_NE(after[1], before[0]);  // 501 gone, 503 listed
    EXPECT_NE(after[1], after[0]);
    const std::vector<mapi::test::TableEvent> events = sink.Events();
    // Both rows are announced as added, although 502 was listed before: the reload empties the
    // table for its views and fills it again, so the surviving folder is not treated as unchanged.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, TABLE_RELOAD);
    EXPECT_EQ(events[1].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[2].event, TABLE_ROW_ADDED);

    // The failed listing must leave the rows as they were and raise no further event, so the event
    // count stays at 3. Clearing the old rows before the server has answered would break this.
    fake_->ScriptGetTable(answer({}, MAPI_E_NETWORK_ERROR));
    EXPECT_EQ(root_->ReloadHierarchyTables(), MAPI_E_NETWORK_ERROR);
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    EXPECT_EQ(names(), after);
    EXPECT_EQ(sink.Events().size(), 3u);
    // The sink is a local object, so the connection has to end before it goes out of scope.
    ASSERT_EQ(view->Unadvise(connection), S_OK);
    view->Release();
}

TEST_F(FolderHierarchyTest, CreateFolderTellsTheParentFirstThenTheNewFolder) {
    CMAPIFolder* parent = MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, false)});
    testing::RecordingSink heard;
    store_->SetNotificationListener(heard.Sink());
    // This subscription asks for the event kinds under test. Its own record is not compared; the
    // checks read what the store's listener heard.
    const testing::RecordingSink subscriber;
    ULONG_PTR connection = 0;
    ASSERT_EQ(
        store_->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified, subscriber.Sink(), &connection),
        S_OK);

    ScriptCreate(kMade);
    IMAPIFolder* made = nullptr;
    ASSERT_EQ(
        parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Projects")),
                             nullptr, nullptr, MAPI_UNICODE, &made),
        S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(static_cast<CMAPIFolder*>(made)->GetEntryId().objectNumber, kMade);
    EXPECT_EQ(log_, std::vector<std::string>{"create 300 Projects"});
    // The parent started with PR_SUBFOLDERS false. The first child turns it to true on the client,
    // and that change is why the parent gets a modification event at all.
    EXPECT_EQ(LongOf(parent, PR_SUBFOLDERS), 1);
    // The order matters as well as the content: the change to parent 300 comes before the creation
    // of 400.
    EXPECT_EQ(heard.Events(), (std::vector<HeardEvent>{{fnevObjectModified, MAPI_FOLDER, kDestination, 0},
                                                       {fnevObjectCreated, MAPI_FOLDER, kMade, 0}}));
    made->Release();

    // A second child: the parent already has subfolders, so only the creation is told.
    heard.Clear();
    ScriptCreate(kMade + 1);
    ASSERT_EQ(parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char*>("Caf\xe9")),
                                   nullptr, nullptr, 0, &made),
              S_OK);
    EXPECT_EQ(heard.Events(), (std::vector<HeardEvent>{{fnevObjectCreated, MAPI_FOLDER, kMade + 1, 0}}));
    made->Release();
    // The listener refers to the local heard, so it is taken off the store before the test ends.
    store_->SetNotificationListener(nullptr);
    EXPECT_EQ(store_->Unadvise(connection), S_OK);
}

TEST_F(FolderHierarchyTest, CreateFolderOfAnExistingNameOpensItOnlyWhenAsked) {
    struct Case {
        const char* name;
        ULONG access;
        ULONG flags;
        bool scriptCreate;
        HRESULT expected;
    };
    // The last two cases differ in flag 0x1 alone. The server reports the same collision for both;
    // with the flag the existing folder is opened and returned, without it the collision is the
    // result. The first case is refused for want of the right to modify, with no creation
    // scripted.
    const Case cases[] = {
        {"no right to modify", MAPI_ACCESS_READ, 0, false, E_ACCESSDENIED},
        {"a collision", 0x3F, MAPI_UNICODE, true, MAPI_E_COLLISION},
        {"a collision opened", 0x3F, MAPI_UNICODE | 0x1, true, S_OK},
    };
    ULONG number = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a parent of its own, numbered 500, 501 and 502, so PR_SUBFOLDERS starts
        // at false each time.
        CMAPIFolder* parent = MakeFolder(number++, {BooleanProp(PR_SUBFOLDERS, false)}, c.access);
        fake_->ClearCalls();
        if (c.scriptCreate) {
            ScriptCreate(kMade, MAPI_E_COLLISION);
        }
        if (c.expected == S_OK) {
            fake_->ScriptOpenObject([](ULONG flags, const StoreEntryId& entry, NamedPropCache*,
                                       PropValueList*, ULONG* access, CTableData**, BodyStructurePart**,
                                       bool) {
                // The folder opened must be the one the collision named, number 400, not something
                // looked up by its name.
                EXPECT_EQ(entry.objectNumber, kMade);
                EXPECT_NE(flags & 0x80000000u, 0u);
                *access = MAPI_ACCESS_READ;
                return S_OK;
            });
        }
        IMAPIFolder* made = nullptr;
        EXPECT_EQ(
            parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Projects")),
                                 nullptr, nullptr, c.flags, &made),
            c.expected);
        // An existing folder opened changes nothing of its parent.
        EXPECT_EQ(LongOf(parent, PR_SUBFOLDERS), 0);
        if (made != nullptr) {
            // The access comes from what the server granted on opening, here read alone, and not
            // from the parent's 0x3F.
            EXPECT_EQ(static_cast<CMAPIFolder*>(made)->Access(), static_cast<ULONG>(MAPI_ACCESS_READ));
            made->Release();
        }
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

TEST_F(FolderHierarchyTest, DeleteFolderChecksTheTargetBeforeTheServer) {
    struct Case {
        const char* name;
        ULONG size;
        BYTE type;
        bool subfolders;
        ULONG count;
        ULONG associated;
        ULONG flags;
        HRESULT deleteResult;  // scripted when the server is reached
        HRESULT expected;
        std::string sent;
    };
    // An entry must be 36 bytes long and of type 3, a folder, before anything is opened. Then the
    // opened target's counts are weighed against the flags: 4 messages with no flags give
    // MAPI_E_HAS_MESSAGES and an empty log, while the same 4 with DEL_MESSAGES reach the server.
    // Associated messages count as messages here, so one of them is enough to refuse.
    const Case cases[] = {
        {"an entry of 35 bytes", 35, 3, false, 0, 0, 0, S_OK, MAPI_E_INVALID_ENTRYID, ""},
        {"a message's entry", 36, 5, false, 0, 0, 0, S_OK, MAPI_E_INVALID_ENTRYID, ""},
        {"an empty folder", 36, 3, false, 0, 0, 0, S_OK, S_OK, "delete 120 mode 32 flags 0"},
        {"messages without DEL_MESSAGES", 36, 3, false, 4, 0, 0, S_OK, MAPI_E_HAS_MESSAGES, ""},
        {"associated messages without DEL_MESSAGES", 36, 3, false, 0, 1, DEL_FOLDERS, S_OK,
         MAPI_E_HAS_MESSAGES, ""},
        {"messages with DEL_MESSAGES", 36, 3, false, 4, 1, DEL_MESSAGES, S_OK, S_OK,
         "delete 120 mode 32 flags 0"},
        {"subfolders without DEL_FOLDERS", 36, 3, true, 0, 0, DEL_MESSAGES, S_OK, MAPI_E_HAS_FOLDERS, ""},
        {"subfolders with DEL_FOLDERS scan the open objects", 36, 3, true, 4, 0, DEL_MESSAGES | DEL_FOLDERS,
         S_OK, S_OK, "delete 120 mode 32 flags 0 scan"},
        {"the server refuses", 36, 3, false, 0, 0, 0, MAPI_E_CALL_FAILED, MAPI_E_CALL_FAILED,
         "delete 120 mode 32 flags 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // A malformed entry or a message's entry must be refused without opening the target. No
        // open is scripted for those cases.
        const bool checked = c.size == 36 && c.type == 3;
        if (checked) {
            // The three values of the opened target are what the decision rests on, so the case's
            // counts are given here and not on root_.
            ScriptFolderOpen({BooleanProp(PR_SUBFOLDERS, c.subfolders), LongProp(PR_CONTENT_COUNT, c.count),
                              LongProp(PR_ASSOC_CONTENT_COUNT, c.associated)});
        }
        if (!c.sent.empty()) {
            ScriptDeleteFolder(c.deleteResult);
        }
        testing::RecordingSink heard;
        store_->SetNotificationListener(heard.Sink());
        const testing::RecordingSink subscriber;
        ULONG_PTR connection = 0;
        ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectDeleted, subscriber.Sink(), &connection), S_OK);
        // A message's entry also names the folder that holds it; a folder's entry leaves that part
        // 0. The 35-byte case passes this same valid entry and shortens just the size.
        StoreEntryId target = StoreObject(c.type, kSource, c.type == 5 ? kIpmSubtree : 0);
        EXPECT_EQ(root_->DeleteFolder(c.size, reinterpret_cast<LPENTRYID>(&target), 0, nullptr, c.flags),
                  c.expected);
        EXPECT_EQ(log_, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
        // The deletion is told only after the server has agreed. A refusal, whether by the checks
        // or by the server, must raise no event, or clients would drop a folder that still exists.
        if (c.expected == S_OK) {
            EXPECT_EQ(heard.Events(),
                      (std::vector<HeardEvent>{{fnevObjectDeleted, MAPI_FOLDER, kSource, 0}}));
        } else {
            EXPECT_TRUE(heard.Events().empty());
        }
        store_->SetNotificationListener(nullptr);
        EXPECT_EQ(store_->Unadvise(connection), S_OK);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

TEST_F(FolderHierarchyTest, EmptyFolderKeepsTheAssociatedMessagesUnlessAsked) {
    struct Case {
        const char* name;
        ULONG flags;
        std::string sent;
    };
    // Without DEL_ASSOCIATED the request carries one more flag, 2, on top of 4, giving 6. With it
    // that flag is left out and 4 is sent. Both forms ask for the scan.
    const Case cases[] = {
        {"without DEL_ASSOCIATED", 0, "delete 300 mode 32 flags 6 scan"},
        {"with DEL_ASSOCIATED", DEL_ASSOCIATED, "delete 300 mode 32 flags 4 scan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* folder =
            MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, true), LongProp(PR_CONTENT_COUNT, 7),
                                      LongProp(PR_CONTENT_UNREAD, 2), LongProp(PR_ASSOC_CONTENT_COUNT, 3)});
        log_.clear();
        ScriptDeleteFolder(S_OK);
        // The support object's counter runs on through the loop, so the number before the call is
        // kept and compared with the number after it.
        const std::size_t notified = support_->CallCount("Notify");
        ASSERT_EQ(folder->EmptyFolder(0, nullptr, c.flags), S_OK);
        EXPECT_EQ(log_, std::vector<std::string>{c.sent});
        EXPECT_EQ(LongOf(folder, PR_SUBFOLDERS), 0);
        EXPECT_EQ(LongOf(folder, PR_CONTENT_COUNT), 0);
        EXPECT_EQ(LongOf(folder, PR_CONTENT_UNREAD), 0);
        EXPECT_EQ(LongOf(folder, PR_ASSOC_CONTENT_COUNT), 0);
        // No contents table was ever opened: nobody is told.
        EXPECT_EQ(support_->CallCount("Notify"), notified);
    }
}

// A move into the folder's own parent is a rename when a new name is given, nothing otherwise.
TEST_F(FolderHierarchyTest, AMoveIntoTheCurrentParentRenamesOrDoesNothing) {
    struct Case {
        const char* name;
        const char16_t* newName;
        std::size_t renames;
    };
    // The new name is compared with the source's present name, "Projects". No name or an equal one
    // asks the server for nothing more than opening the source; "Plans" leads to one MoveFolder
    // whose new parent is the old one.
    const Case cases[] = {
        {"no new name", nullptr, 0},
        {"the same name", u"Projects", 0},
        {"a new name", u"Plans", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the recorded calls lets CallCount below speak for this case alone.
        fake_->ClearCalls();
        ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(u"Projects"))});
        std::u16string renamedTo;
        if (c.renames != 0) {
            // The lambda writes to renamedTo, a local of this pass, so the answer has to be used
            // up within the pass; the pending check at the end confirms that it was.
            fake_->ScriptMoveFolder(
                [&](const SPropValue& name, const StoreEntryId& folder, const StoreEntryId& newParent) {
                    EXPECT_EQ(folder.objectNumber, kSource);
                    EXPECT_EQ(newParent.objectNumber, kIpmSubtree);
                    renamedTo = reinterpret_cast<const char16_t*>(name.Value.lpszW);
                    return S_OK;
                });
            fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);  // the renamed folder's values kept
        }
        StoreEntryId source = StoreObject(3, kSource);
        EXPECT_EQ(root_->CopyFolder(36, reinterpret_cast<LPENTRYID>(&source), nullptr,
                                    static_cast<IMAPIFolder*>(root_),
                                    reinterpret_cast<LPTSTR>(const_cast<char16_t*>(c.newName)), 0, nullptr,
                                    FOLDER_MOVE | MAPI_UNICODE),
                  S_OK);
        EXPECT_EQ(fake_->CallCount(BackEndOp::kMoveFolder), c.renames);
        if (c.renames != 0) {
            EXPECT_EQ(renamedTo, u"Plans");
        }
        // A rename in place must not make a second folder, as a copy followed by a deletion would.
        EXPECT_EQ(fake_->CallCount(BackEndOp::kCreateObject), 0u);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

TEST_F(FolderHierarchyTest, CopyFolderRefusesCyclesAndHandsOtherProvidersToTheSupportObject) {
    CMAPIFolder* source = MakeFolder(kSource, {});
    mapi::test::MemoryStore* foreign = mapi::test::MemoryStore::Create();
    StoreEntryId sourceId = StoreObject(3, kSource);
    StoreEntryId messageId = StoreObject(5, 9, kSource);
    struct Case {
        const char* name;
        LPENTRYID entry;
        ULONG size;
        // The destination travels as a bare pointer and no interface id is passed, so each case
        // converts to IMAPIFolder or IUnknown first. A void pointer made directly from the class
        // would skip the adjustment to that base.
        LPVOID destination;
        ULONG flags;
        HRESULT expected;
        std::size_t supportCopies;
    };
    // Source 120 into folder 120 is a cycle. A foreign object is passed on to the support object,
    // whose own refusal is returned, unless MAPI_DECLINE_OK is set: then the call declines and the
    // support object is not asked.
    const Case cases[] = {
        {"into itself", reinterpret_cast<LPENTRYID>(&sourceId), 36, static_cast<IMAPIFolder*>(source), 0,
         MAPI_E_FOLDER_CYCLE, 0},
        {"a message's entry", reinterpret_cast<LPENTRYID>(&messageId), 36, static_cast<IMAPIFolder*>(root_),
         0, MAPI_E_INVALID_ENTRYID, 0},
        {"an entry of 35 bytes", reinterpret_cast<LPENTRYID>(&sourceId), 35, static_cast<IMAPIFolder*>(root_),
         0, MAPI_E_INVALID_ENTRYID, 0},
        // not a folder: the support object refuses it before it reads anything
        {"another provider's object", reinterpret_cast<LPENTRYID>(&sourceId), 36,
         static_cast<IUnknown*>(foreign), FOLDER_MOVE, MAPI_E_INTERFACE_NOT_SUPPORTED, 1},
        {"another provider's object, declined", reinterpret_cast<LPENTRYID>(&sourceId), 36,
         static_cast<IUnknown*>(foreign), MAPI_DECLINE_OK, MAPI_E_DECLINE_COPY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        // ClearCalls resets the back end's record but not the support object's counter, so the
        // calls of this case are taken as a difference.
        const std::size_t before = support_->CallCount("CopyFolder");
        EXPECT_EQ(root_->CopyFolder(c.size, c.entry, nullptr, c.destination, nullptr, 0, nullptr, c.flags),
                  c.expected);
        EXPECT_EQ(support_->CallCount("CopyFolder") - before, c.supportCopies);
        // These outcomes are all decided before the server is asked for anything, the opening of
        // the source included.
        EXPECT_TRUE(fake_->Calls().empty());
    }
    foreign->Release();
}

// A move copies what a listing gave, lists again and copies the newcomers, and deletes the source
// only once a listing shows nothing new; a failed step or a source that never settles keeps it.
TEST_F(FolderHierarchyTest, AFolderMoveListsAgainBeforeItDeletesItsSource) {
    struct Case {
        const char* name;
        // What the source holds at each listing. A round copies the numbers not seen before, so
        // {1, 2} then {1, 2, 3} copies 1 and 2, then 3.
        std::vector<std::vector<std::uint32_t>> listings;
        std::vector<HRESULT> copies;
        bool deletes;
        HRESULT expected;
        std::vector<std::string> log;
    };
    // A move may end in three ways here. A listing with nothing new lets the deletion go ahead;
    // for an empty folder that is already the first one. A refused copy ends the move with its own
    // error. If newcomers are found in four listings in a row, they are copied, no fifth listing
    // is made, and the result is MAPI_W_PARTIAL_COMPLETION with both folders kept.
    const Case cases[] = {
        {"a message arrives during the move",
         {{1, 2}, {1, 2, 3}, {1, 2, 3}},
         {S_OK, S_OK},
         true,
         S_OK,
         {"create 300 Projects", "list 120", "copy 120>400 1 2", "list 120", "copy 120>400 3", "list 120",
          "delete 120 mode 32 flags 0"}},
        {"an empty folder",
         {{}},
         {},
         true,
         S_OK,
         {"create 300 Projects", "list 120", "delete 120 mode 32 flags 0"}},
        {"the copy is refused",
         {{1, 2}},
         {MAPI_E_CALL_FAILED},
         false,
         MAPI_E_CALL_FAILED,
         {"create 300 Projects", "list 120", "copy 120>400 1 2"}},
        {"mail keeps arriving",
         {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}},
         {S_OK, S_OK, S_OK, S_OK},
         false,
         MAPI_W_PARTIAL_COMPLETION,
         {"create 300 Projects", "list 120", "copy 120>400 1", "list 120", "copy 120>400 2", "list 120",
          "copy 120>400 3", "list 120", "copy 120>400 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* destination = MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, true)});
        log_.clear();
        // The source is opened first, for its name, as the caller gives none. This answer has to
        // stand ahead of the opens that ScriptListing queues and of the one before the deletion,
        // because opens are served in order.
        ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(u"Projects"))});
        ScriptCreate(kMade);
        for (const std::vector<std::uint32_t>& listing : c.listings) {
            ScriptListing(listing);
        }
        for (const HRESULT copy : c.copies) {
            ScriptCopy(copy);
        }
        // The originals are still in the source after being copied, so the deletion must go
        // through although the opened folder reports 3 messages. The refused copy has no removal
        // of folder 400 scripted here; that is the subject of
        // AFailedMoveTakesItsCopyBackAndALostDeletionIsLookedUp.
        if (c.deletes) {
            ScriptFolderOpen({BooleanProp(PR_SUBFOLDERS, false), LongProp(PR_CONTENT_COUNT, 3),
                              LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
            ScriptDeleteFolder(S_OK);
        }
        StoreEntryId source = StoreObject(3, kSource);
        EXPECT_EQ(root_->CopyFolder(36, reinterpret_cast<LPENTRYID>(&source), nullptr,
                                    static_cast<IMAPIFolder*>(destination), nullptr, 0, nullptr, FOLDER_MOVE),
                  c.expected);
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

// Without a new name the copy takes the source's, cleaned; a new name is read as the flags say.
TEST_F(FolderHierarchyTest, TheCopysNameComesFromTheCallerOrTheSource) {
    struct Case {
        const char* name;
        // An untyped pointer, since the flags decide whether it is read as UTF-16 or as 8-bit
        // text.
        const void* newName;
        ULONG flags;
        std::string created;
    };
    // The log is UTF-8, so the expected bytes differ from those passed in: the single byte e9
    // becomes U+00E9 and is logged as c3 a9. This holds where the ANSI code page maps e9 to that
    // letter. In the first case the source's "~Projects (2)" is cleaned to "Projects".
    const Case cases[] = {
        {"the source's name, cleaned", nullptr, 0, "create 300 Projects"},
        {"a Unicode name", u"Pl\u00e4ne", MAPI_UNICODE, "create 300 Pl\xc3\xa4ne"},
        {"an 8-bit name in the ANSI code page", "Caf\xe9", 0, "create 300 Caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* destination = MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, true)});
        log_.clear();
        ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(u"~Projects (2)"))});
        ScriptCreate(kMade);
        ScriptListing({5}, false);
        ScriptCopy(S_OK);
        StoreEntryId source = StoreObject(3, kSource);
        EXPECT_EQ(
            root_->CopyFolder(36, reinterpret_cast<LPENTRYID>(&source), nullptr,
                              static_cast<IMAPIFolder*>(destination),
                              reinterpret_cast<LPTSTR>(const_cast<void*>(c.newName)), 0, nullptr, c.flags),
            S_OK);
        // A plain copy lists once and copies once. It neither lists again nor deletes, as its
        // source stays in place and a late message is not lost.
        EXPECT_EQ(log_, (std::vector<std::string>{c.created, "list 120", "copy 120>400 5"}));
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

// In cached mode a move is one server rename; its failure falls back to copy and delete.
TEST_F(FolderHierarchyTest, ACachedMoveRenamesOnTheServer) {
    // This switch on the context is what selects the rename. It is turned off again at the end, so
    // the suite is torn down in its usual state.
    context_.SetHasOfflineStore(true);
    CMAPIFolder* destination = MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, true)});
    ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(u"Projects"))});
    std::vector<std::string> moves;
    fake_->ScriptMoveFolder([&](const SPropValue& name, const StoreEntryId& folder,
                                const StoreEntryId& newParent) {
        moves.push_back(Narrow(reinterpret_cast<const char16_t*>(name.Value.lpszW)) + " " +
                        std::to_string(folder.objectNumber) + ">" + std::to_string(newParent.objectNumber));
        return S_OK;
    });
    StoreEntryId source = StoreObject(3, kSource);
    EXPECT_EQ(root_->CopyFolder(36, reinterpret_cast<LPENTRYID>(&source), nullptr,
                                static_cast<IMAPIFolder*>(destination),
                                reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Old projects")), 0, nullptr,
                                FOLDER_MOVE | MAPI_UNICODE),
              S_OK);
    // One request carries both changes: the new name and the new parent.
    EXPECT_EQ(moves, std::vector<std::string>{"Old projects 120>300"});
    // With the rename accepted, no folder is made and no message is copied, so the folder keeps
    // its identity, number 120.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kCreateObject), 0u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kCopyMessages), 0u);
    context_.SetHasOfflineStore(false);
}

// A move that fails while its source is whole removes its copy again, so that nothing is left
// twice; a deletion of the source whose answer was lost is settled by the parent's listing; the
// code of the failing step is what GetLastError gives.
TEST_F(FolderHierarchyTest, AFailedMoveTakesItsCopyBackAndALostDeletionIsLookedUp) {
    // An unreachable host leaves open whether the request was carried out. That is why this code
    // leads to a look at the parent's listing, while a plain refusal does not.
    constexpr HRESULT lost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
    // What the parent's listing answers: not asked for, without the source, with the source still
    // in it, or failing itself.
    enum class Listing { kNone, kGone, kStill, kFails };
    struct Case {
        const char* name;
        HRESULT copy;
        HRESULT deletion;  // the source's deletion, when the copy succeeded
        Listing listing;   // the parent's listing after a lost deletion
        HRESULT again;     // the deletion asked once more (kStill)
        HRESULT expected;  // the result, or GetLastError's code for MAPI_E_EXTENDED_ERROR
        std::vector<std::string> log;
    };
    // The log shared by the cases whose copy succeeds. The second listing finds 1 and 2 again and
    // nothing new, so the move goes on to the source's deletion.
    const std::vector<std::string> start = {"create 300 Projects", "list 120", "copy 120>400 1 2",
                                            "list 120"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = start;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The copy 400 is removed where the source is known to be whole: after a refused copy, or
    // after a deletion that was refused at once or on the second request. A lost answer with the
    // source gone from the listing counts as success. With the source still listed, the deletion
    // is asked for again, so "delete 120" appears twice.
    const Case cases[] = {
        {"the copy refused",
         MAPI_E_CALL_FAILED,
         S_OK,
         Listing::kNone,
         S_OK,
         MAPI_E_CALL_FAILED,
         {"create 300 Projects", "list 120", "copy 120>400 1 2", "delete 400 mode 32 flags 0"}},
        {"the source's deletion refused", S_OK, SORVAN_E_FAILED_VYNDELETE, Listing::kNone, S_OK,
         SORVAN_E_FAILED_VYNDELETE, with({"delete 120 mode 32 flags 0", "delete 400 mode 32 flags 0"})},
        {"the deletion's answer lost, the source gone", S_OK, lost, Listing::kGone, S_OK, S_OK,
         with({"delete 120 mode 32 flags 0"})},
        {"the deletion's answer lost, the source still there", S_OK, lost, Listing::kStill, S_OK, S_OK,
         with({"delete 120 mode 32 flags 0", "delete 120 mode 32 flags 0"})},
        {"the deletion's answer lost, asked again and refused", S_OK, lost, Listing::kStill,
         SORVAN_E_FAILED_VYNDELETE, SORVAN_E_FAILED_VYNDELETE,
         with({"delete 120 mode 32 flags 0", "delete 120 mode 32 flags 0", "delete 400 mode 32 flags 0"})},
        // Whether the source went is unknown: its copy may be all there is, and stays.
        {"the deletion's answer lost and no listing", S_OK, lost, Listing::kFails, S_OK, lost,
         with({"delete 120 mode 32 flags 0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* destination = MakeFolder(kDestination, {BooleanProp(PR_SUBFOLDERS, true)});
        log_.clear();
        ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(u"Projects"))});
        ScriptCreate(kMade);
        ScriptListing({1, 2});
        ScriptCopy(c.copy);
        if (c.copy == S_OK) {
            ScriptListing({1, 2});
            ScriptFolderOpen({BooleanProp(PR_SUBFOLDERS, false), LongProp(PR_CONTENT_COUNT, 2),
                              LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
            ScriptDeleteFolder(c.deletion);
            if (c.listing == Listing::kGone || c.listing == Listing::kStill) {
                // Folder 121 is a sibling that appears in both listings. The source must therefore
                // be looked for by its own entry; a listing that merely has rows proves nothing
                // about it.
                ScriptChildren(c.listing == Listing::kStill ? std::vector<ULONG>{kSource, 121}
                                                            : std::vector<ULONG>{121});
            } else if (c.listing == Listing::kFails) {
                // Both failures are used up, as the pending check shows, so the lookup is tried a
                // second time before the source's fate is taken as unknown.
                ScriptChildren({}, lost);
                ScriptChildren({}, lost);
            }
            if (c.listing == Listing::kStill) {
                ScriptDeleteFolder(c.again);
            }
        }
        // The expected log tells whether this case removes the copy. If so, one more open and one
        // more deletion are queued, and they come last because the requests for the source are
        // answered first.
        const bool takenBack = c.log.back() == "delete 400 mode 32 flags 0";
        if (takenBack) {
            ScriptFolderOpen({BooleanProp(PR_SUBFOLDERS, false), LongProp(PR_CONTENT_COUNT, 2),
                              LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
            ScriptDeleteFolder(S_OK);
        }
        StoreEntryId source = StoreObject(3, kSource);
        const HRESULT result =
            root_->CopyFolder(36, reinterpret_cast<LPENTRYID>(&source), nullptr,
                              static_cast<IMAPIFolder*>(destination), nullptr, 0, nullptr, FOLDER_MOVE);
        // The call may return the failing step's code directly or wrap it in
        // MAPI_E_EXTENDED_ERROR. In the second case the code is read from the low-level error that
        // GetLastError on the same folder gives, so both forms are compared with one expected
        // value.
        HRESULT detail = result;
        if (result == MAPI_E_EXTENDED_ERROR) {
            LPMAPIERROR error = nullptr;
            // The test stops here on failure, since the lines below read through the error
            // pointer.
            ASSERT_EQ(root_->GetLastError(result, 0, &error), S_OK);
            detail = static_cast<HRESULT>(error->ulLowLevelError);
            // The error structure belongs to the caller and is freed with MAPI's own allocator.
            MAPIFreeBuffer(error);
        }
        EXPECT_EQ(detail, c.expected);
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

}  // namespace
}  // namespace sorvan
