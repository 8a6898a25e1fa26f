// The store's receive folders and outgoing queue over the fake back end: the class check, what
// SetReceiveFolder refuses, the look-up with its Inbox answer, a class set again replacing its
// row, the setting saved (a failed save returned) and reaching another store of the mailbox once,
// the outgoing queue of the spooler side and the rows events 1 put there, FinishedMsg's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/table/table_data.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::AsEntryId;
using testing::kInbox;
using testing::kMapiRoot;
using testing::kUser;
using testing::StoreObject;

// Folder numbers for this file's tests. The fixture puts kOutbox into the session folder ids;
// kElsewhere and kOther are kept apart from the Inbox number, so an answer of either can only come
// from a row that a test set.
constexpr ULONG kOutbox = 113;
constexpr ULONG kElsewhere = 140;
constexpr ULONG kOther = 141;

// The receive-folder rows as the back end makes them: the stored rows, then the four fixed ones.
HRESULT MakeReceiveTable(ULONG flags, void* list, CTableData** table) {
    // The flags go straight to the table data, and PR_INSTANCE_KEY is its index column. A row
    // modified under a key already present therefore replaces that row instead of adding one,
    // which the order of the steps below relies on.
    HRESULT result = CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                     nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
    if (FAILED(result)) {
        return result;
    }
    const SPropValue* stored = nullptr;
    auto* props = static_cast<PropValueList*>(list);
    // Lookup answers 0 when the property is found. A null list or a store without the property is
    // no error: the table then holds just the four fixed rows.
    if (props != nullptr && props->Lookup(PR_RECEIVE_FOLDER_DATA, &stored) == 0 && stored != nullptr) {
        // Stored rows go in before the fixed ones. The saved property also holds rows with keys 0
        // to 3, and the fixed rows below then overwrite these by key, so a table rebuilt from
        // seven stored rows has seven rows again and not eleven.
        result = RestoreRecipientTable(stored, *table);
        if (FAILED(result)) {
            return result;
        }
    }
    // Keys 0 to 3 and the count of four matter to the tests: a class set first on such a table
    // gets key 5, the row count plus one. The empty class is the row of the default folder.
    const struct {
        ULONG key;
        const char16_t* messageClass;
        ULONG folder;
    } fixed[] = {
        {0, u"", kInbox}, {1, u"IPM.Note", kInbox}, {2, u"Report.IPM", kInbox}, {3, u"IPC", kMapiRoot}};
    for (const auto& row : fixed) {
        // The values below point into these locals of the current pass, so they are good for the
        // ModifyRowConverted call and not beyond the end of the pass.
        StoreEntryId folder = StoreObject(3, row.folder);
        ULONG key = row.key;
        ULONG record = row.folder;
        std::u16string text = row.messageClass;
        SPropValue values[4] = {};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin = {4, reinterpret_cast<BYTE*>(&key)};
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin = {36, reinterpret_cast<BYTE*>(&folder)};
        values[2].ulPropTag = PR_RECORD_KEY;
        values[2].Value.bin = {4, reinterpret_cast<BYTE*>(&record)};
        values[3].ulPropTag = PR_MESSAGE_CLASS_W;
        // The class is given in its wide form whatever the table's flags are. A view may show it
        // wide or narrow, which is why ReceiveRows accepts both PR_MESSAGE_CLASS_W and
        // PR_MESSAGE_CLASS_A.
        values[3].Value.lpszW = reinterpret_cast<LPWSTR>(text.data());
        result = (*table)->ModifyRowConverted(SRow{0, 4, values});
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

// A receive-folder row as a view shows it.
struct ShownRow {
    // Read from the four bytes of PR_INSTANCE_KEY. It stays 0 if the column is absent or has
    // another size, and 0 is also the key of the first fixed row, so tests compare whole rows
    // rather than the key alone.
    ULONG key = 0;
    ULONG folder = 0;
    std::string messageClass;
    // Compares all three fields, which lets a test check a whole vector of rows, order included,
    // with one EXPECT_EQ.
    bool operator==(const ShownRow&) const = default;
};

// Fixture for the receive-folder and queue tests. The back end is a script: a test queues the
// answers it expects to be asked for, drives one or more stores, then checks the rows a view shows
// and how often the back end was called.
class StoreQueueTest : public testing::StoreSuite {
protected:
    // The folder ids are set before a test body makes its first store. Slot 13 is where the store
    // finds the Outbox: kOutbox is what the queue test expects GetOutgoingQueue to ask the back
    // end for. Slots not named here stay 0.
    StoreQueueTest() {
        std::uint32_t ids[ProfileContext::kSessionFolderCount] = {};
        ids[0] = testing::kStoreFolder;
        ids[1] = kMapiRoot;
        ids[5] = testing::kIpmSubtree;
        ids[12] = kInbox;
        ids[13] = kOutbox;
        context_.SetSessionFolderIds(ids);
    }

    // The next `count` receive-folder tables the back end is asked for.
    void ScriptReceiveTables(int count) {
        for (int k = 0; k < count; ++k) {
            // Each request is written down before it is answered, so a test can check both what
            // was asked for and, by the length of the vectors, how often. The property list is
            // passed on, so rows it holds already come back in the table.
            fake_->ScriptGetTable([this](ULONG type, ULONG flags, const StoreEntryId& entryId, void*, void*,
                                         void* list, NamedPropCache*, CTableData** table) {
                tableTypes_.push_back(type);
                tableEntries_.push_back(entryId);
                return MakeReceiveTable(flags, list, table);
            });
        }
    }
    // The next `count` outgoing queues: empty tables.
    void ScriptQueues(int count) {
        for (int k = 0; k < count; ++k) {
            fake_->ScriptGetTable([this](ULONG type, ULONG flags, const StoreEntryId& entryId, void*, void*,
                                         void*, NamedPropCache*, CTableData** table) {
                tableTypes_.push_back(type);
                tableEntries_.push_back(entryId);
                // The table starts without rows, so whatever a queue view shows afterwards was put
                // there by an event or by AddToOutgoingQueue. The index on PR_INSTANCE_KEY is what
                // makes a repeated message replace its row.
                return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore,
                                       MAPIFreeBuffer, nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr,
                                       table, flags);
            });
        }
    }

    // Every row of a view, in its order.
    static std::vector<SRow*> AllRows(LPMAPITABLE view, LPSRowSet* set) {
        // QueryRows moves the cursor on, so a view read a second time would show nothing without
        // this seek. The tests that poll with WaitFor read the same view over and over.
        EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        // The limit of 1000 is far above the largest table here, 34 rows, so one call gets them
        // all. The returned pointers lead into the row set: the caller frees it with FreeProws,
        // and only after it has finished with the rows.
        EXPECT_EQ(view->QueryRows(1000, 0, set), S_OK);
        std::vector<SRow*> rows;
        for (ULONG k = 0; *set != nullptr && k < (*set)->cRows; ++k) {
            rows.push_back(&(*set)->aRow[k]);
        }
        return rows;
    }
    // Turns the rows of a view into plain values. Everything needed is copied out before the set
    // is freed, so the result stays good after the view is released and can be compared at
    // leisure.
    static std::vector<ShownRow> ReceiveRows(LPMAPITABLE view) {
        LPSRowSet set = nullptr;
        std::vector<ShownRow> shown;
        for (SRow* row : AllRows(view, &set)) {
            ShownRow out;
            for (ULONG k = 0; k < row->cValues; ++k) {
                const SPropValue& value = row->lpProps[k];
                if (value.ulPropTag == PR_INSTANCE_KEY && value.Value.bin.cb == 4) {
                    std::memcpy(&out.key, value.Value.bin.lpb, 4);
                } else if (value.ulPropTag == PR_ENTRYID && value.Value.bin.cb == 36) {
                    out.folder = reinterpret_cast<const StoreEntryId*>(value.Value.bin.lpb)->objectNumber;
                } else if (value.ulPropTag == PR_MESSAGE_CLASS_W) {
                    // Dropping the upper byte of each character loses nothing here, since the
                    // classes that reach a table in these tests are ASCII.
                    for (const WCHAR* c = value.Value.lpszW; *c != 0; ++c) {
                        out.messageClass.push_back(static_cast<char>(*c));
                    }
                } else if (value.ulPropTag == PR_MESSAGE_CLASS_A) {
                    out.messageClass = value.Value.lpszA;
                }
            }
            shown.push_back(out);
        }
        FreeProws(set);
        return shown;
    }

    // GetReceiveFolder with a narrow class: the folder number and the explicit class.
    static HRESULT Lookup(CMsgStore* store, const char* messageClass, ULONG* folder,
                          std::string* explicitClass) {
        // The outputs start as null so that the two MAPIFreeBuffer calls at the end are right on
        // failure as well: freeing null does nothing.
        ULONG size = 0;
        LPENTRYID entry = nullptr;
        LPTSTR text = nullptr;
        const HRESULT result =
            store->GetReceiveFolder(const_cast<LPTSTR>(messageClass), 0, &size, &entry, &text);
        // On failure the caller's folder and explicit class keep their old values, so a test has
        // to check the result first. On success the returned entry is also checked to be a full
        // 36-byte identifier of the mailbox's user.
        if (SUCCEEDED(result)) {
            EXPECT_EQ(size, 36u);
            *folder = reinterpret_cast<const StoreEntryId*>(entry)->objectNumber;
            EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(entry)->owner, kUser);
            *explicitClass = text;
        }
        MAPIFreeBuffer(entry);
        MAPIFreeBuffer(text);
        return result;
    }

    // Sets a receive folder with a narrow class (flags 0) and a well-formed 36-byte folder entry,
    // so a failure comes from the class, the store or the back end and not from the entry.
    static HRESULT Set(CMsgStore* store, const char* messageClass, ULONG folderNumber) {
        StoreEntryId folder = StoreObject(3, folderNumber);
        return store->SetReceiveFolder(const_cast<LPTSTR>(messageClass), 0, 36, AsEntryId(folder));
    }

    // Filled by both kinds of scripted table, in the order of the calls. The tests expect type 16
    // for a receive-folder table and 32 for an outgoing queue.
    std::vector<ULONG> tableTypes_;
    std::vector<StoreEntryId> tableEntries_;
};

// A message of the Outbox as the fake back end opens it: its parent and its flags.
void SetOutboxMessage(PropValueList* props, LONG flags) {
    StoreEntryId parent = StoreObject(3, kOutbox);
    SPropValue value{};
    value.ulPropTag = PR_PARENT_ENTRYID;
    value.Value.bin = {36, reinterpret_cast<BYTE*>(&parent)};
    EXPECT_EQ(props->Set(&value, 0), 0);
    value.ulPropTag = PR_MESSAGE_FLAGS;
    value.Value.l = flags;
    EXPECT_EQ(props->Set(&value, 0), 0);
}

TEST_F(StoreQueueTest, TheClassCheckFollowsItsRules) {
    struct Case {
        std::u16string messageClass;
        bool valid;
    };
    // The cases sit on the borders of the rules. Space (0x20) and ~ (0x7E) pass while 0x1F and
    // 0x7F, one step outside, do not; 255 characters pass and 256 do not. A dot may neither begin
    // nor end a class nor follow another dot, but the empty class is valid.
    const Case cases[] = {
        {u"", true},
        {u"IPM.Note", true},
        {u"IPM Note ~!", true},
        {u".IPM", false},
        {u"IPM.", false},
        {u"IPM..Note", false},
        {u".", false},
        {u"IPM\u001FNote", false},
        {u"IPM\u007FNote", false},
        {u"IPM.N\u00F6te", false},
        {std::u16string(255, u'a'), true},
        {std::u16string(256, u'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.messageClass.begin(), c.messageClass.end()));
        EXPECT_EQ(IsValidReceiveClass(c.messageClass), c.valid);
    }
}

TEST_F(StoreQueueTest, SetReceiveFolderRefusesBadClassesAndEntries) {
    CMsgStore* store = MakeStore();
    // The same mailbox opened with other access, which makes this store refuse even a correct
    // setting; see the last case.
    CMsgStore* readOnly = MakeStore(false, u"mail.example.com", u"alice", 0x2);
    StoreEntryId good = StoreObject(3, kElsewhere);
    // A copy that differs from the good entry in its version alone, so nothing else can explain
    // its refusal.
    StoreEntryId badVersion = good;
    badVersion.version = 1;
    const std::string tooLong(256, 'a');
    struct Case {
        const char* name;
        CMsgStore* store;
        const char* messageClass;
        ULONG size;
        LPENTRYID entry;
        HRESULT expected;
    };
    // Each refused case breaks one rule and is otherwise well formed. A class without an entry is
    // refused, so a setting cannot be withdrawn that way. The empty or null class without an entry
    // succeeds with nothing to do, and the empty class with a folder also succeeds but stores
    // nothing, as the call counts below show.
    const Case cases[] = {
        {"leading dot", store, ".IPM", 36, AsEntryId(good), E_INVALIDARG},
        {"two dots", store, "IPM..Note", 36, AsEntryId(good), E_INVALIDARG},
        {"trailing dot", store, "IPM.", 36, AsEntryId(good), E_INVALIDARG},
        {"control character", store, "IPM\tNote", 36, AsEntryId(good), E_INVALIDARG},
        {"256 characters", store, tooLong.c_str(), 36, AsEntryId(good), E_INVALIDARG},
        {"no entry, a class", store, "IPM.Fax", 0, nullptr, MAPI_E_NO_SUPPORT},
        {"no entry, no class", store, "", 0, nullptr, S_OK},
        {"no entry, null class", store, nullptr, 0, nullptr, S_OK},
        {"35 bytes", store, "IPM.Fax", 35, AsEntryId(good), E_INVALIDARG},
        {"37 bytes", store, "IPM.Fax", 37, AsEntryId(good), E_INVALIDARG},
        {"version 1", store, "IPM.Fax", 36, AsEntryId(badVersion), E_INVALIDARG},
        {"the empty class keeps the Inbox", store, "", 36, AsEntryId(good), S_OK},
        {"read-only store", readOnly, "IPM.Fax", 36, AsEntryId(good), E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.store->SetReceiveFolder(const_cast<LPTSTR>(c.messageClass), 0, c.size, c.entry),
                  c.expected);
    }
    // None of them reached the back end.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetTable), 0u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps), 0u);
}

TEST_F(StoreQueueTest, GetReceiveFolderAnswersRowsAndTheInboxOtherwise) {
    CMsgStore* store = MakeStore();
    // One table is scripted for the whole test. SetReceiveFolder loads it, and the look-ups that
    // follow are answered from the same table data, which the call count at the end confirms.
    ScriptReceiveTables(1);
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    ASSERT_EQ(Set(store, "IPM.Fax.Mixed", kElsewhere), S_OK);
    struct Case {
        const char* name;
        const char* messageClass;
        ULONG folder;
        std::string explicitClass;
    };
    // The explicit class comes back in upper case however it was set or asked for. A subclass
    // matches only at a dot: IPM.Fax.Mixed.Cover takes the row of IPM.Fax.Mixed, while in
    // IPM.Fax.MixedUp the character after the match is U, so it falls to the Inbox. A class that
    // matches nothing, even one that is not ASCII, gets the Inbox with an empty explicit class and
    // S_OK.
    const Case cases[] = {
        {"no row", "IPM.Unknown", kInbox, ""},
        {"no class", nullptr, kInbox, ""},
        {"empty class", "", kInbox, ""},
        {"lower case finds the mixed-case row", "ipm.fax.mixed", kElsewhere, "IPM.FAX.MIXED"},
        {"a fixed row", "IPC", kMapiRoot, "IPC"},
        {"a fixed row in lower case", "report.ipm", kInbox, "REPORT.IPM"},
        {"a subclass takes the row of its class", "IPM.Fax.Mixed.Cover", kElsewhere, "IPM.FAX.MIXED"},
        {"a longer word is no subclass", "IPM.Fax.MixedUp", kInbox, ""},
        {"not ASCII", "IPM.\xC3\xA4", kInbox, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG folder = 0;
        // Neither start value is a right answer. An output that the call left alone would thus
        // fail the comparison, even in the cases that expect an empty explicit class.
        std::string explicitClass = "?";
        ASSERT_EQ(Lookup(store, c.messageClass, &folder, &explicitClass), S_OK);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(explicitClass, c.explicitClass);
    }
    // Wide, and without asking for the explicit class.
    std::u16string wide = u"IPM.FAX.mixed";
    ULONG size = 0;
    LPENTRYID entry = nullptr;
    LPTSTR text = nullptr;
    // MAPI_UNICODE governs both directions: the class passed in is read as wide text and the
    // explicit class is returned as wide text, hence the cast of the result before it is compared.
    ASSERT_EQ(
        store->GetReceiveFolder(reinterpret_cast<LPTSTR>(wide.data()), MAPI_UNICODE, &size, &entry, &text),
        S_OK);
    EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(entry)->objectNumber, kElsewhere);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"IPM.FAX.MIXED");
    MAPIFreeBuffer(entry);
    MAPIFreeBuffer(text);
    // The explicit class is an optional output, and a null pointer for it must not stop the
    // look-up.
    ASSERT_EQ(store->GetReceiveFolder(const_cast<LPTSTR>("ipc"), 0, &size, &entry, nullptr), S_OK);
    EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(entry)->objectNumber, kMapiRoot);
    MAPIFreeBuffer(entry);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetTable), 1u);
}

TEST_F(StoreQueueTest, AClassSetAgainReplacesItsRowAndTheSettingIsSaved) {
    CMsgStore* store = MakeStore();
    ScriptReceiveTables(1);
    // One save for each of the four settings below. The class that only replaces its row is saved
    // like the others.
    for (int k = 0; k < 4; ++k) {
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    }
    LPMAPITABLE view = nullptr;
    // The view is opened before the classes are set and is read afterwards without being opened
    // again, so the test also shows that an open view follows the changes.
    ASSERT_EQ(store->GetReceiveFolderTable(MAPI_UNICODE, &view), S_OK);
    ASSERT_EQ(tableTypes_, std::vector<ULONG>{16});
    EXPECT_EQ(tableEntries_[0].objectNumber, store->EntryId().objectNumber);
    ASSERT_EQ(Set(store, "IPM.Fax", kElsewhere), S_OK);
    // The existing row is found without regard to case. Traced through: IPM.Fax goes into a table
    // of four rows and gets key 5; ipm.FAX replaces it, leaving five rows, so IPM.Note gets 6;
    // then there are six rows, so IPM.Sms gets 7. Key 4 is not used.
    ASSERT_EQ(Set(store, "ipm.FAX", kOther), S_OK);
    ASSERT_EQ(Set(store, "IPM.Note", kOther), S_OK);
    ASSERT_EQ(Set(store, "IPM.Sms", kElsewhere), S_OK);
    // The first row set gets the row count plus one; the class set again keeps its key and
    // takes the newer folder and spelling; a fixed row's class gets a row of its own.
    const std::vector<ShownRow> expected = {
        {0, kInbox, ""},        {1, kInbox, "IPM.Note"}, {2, kInbox, "Report.IPM"}, {3, kMapiRoot, "IPC"},
        {5, kOther, "ipm.FAX"}, {6, kOther, "IPM.Note"}, {7, kElsewhere, "IPM.Sms"}};
    EXPECT_EQ(ReceiveRows(view), expected);
    ULONG folder = 0;
    std::string explicitClass;
    ASSERT_EQ(Lookup(store, "IPM.Fax", &folder, &explicitClass), S_OK);
    EXPECT_EQ(folder, kOther);
    // Two rows now bear this class, the fixed one with key 1 and the one just set with key 6. The
    // look-up has to prefer the one that was set, or the fixed Inbox row would hide the user's
    // choice.
    ASSERT_EQ(Lookup(store, "IPM.Note", &folder, &explicitClass), S_OK);
    EXPECT_EQ(folder, kOther);

    // The rows went into the store's property; a store built from it answers the same.
    const SPropValue* stored = nullptr;
    ASSERT_EQ(store->Props()->Lookup(PR_RECEIVE_FOLDER_DATA, &stored), 0);
    ASSERT_NE(stored, nullptr);
    // One value for each row: the four fixed rows are saved along with the three that were set.
    // MakeReceiveTable depends on the keys to avoid doubling them when it reads the property back.
    EXPECT_EQ(stored->Value.MVbin.cValues, 7u);
    CTableData* rebuilt = nullptr;
    ASSERT_EQ(MakeReceiveTable(MAPI_UNICODE, store->Props(), &rebuilt), S_OK);
    LPMAPITABLE rebuiltView = nullptr;
    ASSERT_EQ(rebuilt->HrGetView(nullptr, nullptr, 0, &rebuiltView), S_OK);
    std::vector<ShownRow> restored = ReceiveRows(rebuiltView);
    // The order in which a rebuilt table holds its rows is not what is being tested, so the rows
    // are put in key order, which is the order of the expected list.
    std::sort(restored.begin(), restored.end(),
              [](const ShownRow& a, const ShownRow& b) { return a.key < b.key; });
    EXPECT_EQ(restored, expected);
    rebuiltView->Release();
    rebuilt->Release();

    // The settings and look-ups in between have left no view behind: the one counted here is the
    // view this test opened, and releasing it brings the count to zero.
    EXPECT_EQ(store->ReceiveFolderViews(), 1u);
    view->Release();
    EXPECT_EQ(store->ReceiveFolderViews(), 0u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps), 4u);
}

TEST_F(StoreQueueTest, AFailedSaveIsReturned) {
    CMsgStore* store = MakeStore();
    ScriptReceiveTables(1);
    fake_->ScriptResult(BackEndOp::kSaveProps, MAPI_E_NETWORK_ERROR);
    // The back end's error must reach the caller unchanged, and the store must also keep it as its
    // last error, so that a client asking for details afterwards is told about the same failure.
    EXPECT_EQ(Set(store, "IPM.Fax", kElsewhere), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(store->Generic().LastError(), MAPI_E_NETWORK_ERROR);
}

TEST_F(StoreQueueTest, ASettingReachesTheOtherStoreOfTheMailboxOnce) {
    CMsgStore* first = MakeStore();
    CMsgStore* second = MakeStore(true);
    // Both stores have to be listening before the folder is set. A store that joins later would
    // not hear the event, and the wait below would run out.
    ASSERT_EQ(first->SetupIPCNotification(), S_OK);
    ASSERT_EQ(second->SetupIPCNotification(), S_OK);
    // Two tables, because each store reads and keeps its own, but only one save: the store that
    // hears of a setting adds the row to its table without saving the property a second time.
    ScriptReceiveTables(2);
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    LPMAPITABLE firstView = nullptr;
    LPMAPITABLE secondView = nullptr;
    ASSERT_EQ(first->GetReceiveFolderTable(0, &firstView), S_OK);
    ASSERT_EQ(second->GetReceiveFolderTable(0, &secondView), S_OK);
    ASSERT_EQ(Set(first, "IPM.Fax", kElsewhere), S_OK);
    // The hearing store works out the same key as the setting store: it too has four rows, so the
    // new one gets 4 + 1 = 5.
    const ShownRow row{5, kElsewhere, "IPM.Fax"};
    // The event arrives through the notification queue and not within the call to Set, so the
    // second view is polled until its fifth row appears.
    EXPECT_TRUE(WaitFor([&] { return ReceiveRows(secondView).size() == 5; }));
    EXPECT_EQ(ReceiveRows(secondView).back(), row);
    // Both stores heard the event; the one that set the folder had its row already.
    EXPECT_TRUE(
        WaitFor([&] { return first->QueuedNotifications() == 0 && second->QueuedNotifications() == 0; }));
    (void)host_.Notifications().Drain(5000);
    // This is checked only after both queues have run empty and the notifications are drained.
    // Looking earlier could pass by luck, with a doubled row still on its way into the first
    // store's table.
    EXPECT_EQ(ReceiveRows(firstView).size(), 5u);
    EXPECT_EQ(ReceiveRows(firstView).back(), row);
    // A store without receive-folder table data takes nothing.
    ReceiveFolderBlock block{};
    // The size of the literal includes its terminator: nine characters and a zero make 20 bytes.
    // The block has to carry a terminated class to be well formed.
    std::memcpy(block.messageClass, u"IPM.Other", sizeof u"IPM.Other");
    block.folder = StoreObject(3, kOther);
    // This store has not been asked for its receive folders, so it holds no table. The row is
    // dropped with S_OK and the table count stays at 2: a setting heard from elsewhere must not
    // make the store load the table.
    CMsgStore* third = MakeStore();
    EXPECT_EQ(third->AddReceiveFolderRow(block), S_OK);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetTable), 2u);
    firstView->Release();
    secondView->Release();
}

// Two stores of the mailbox set classes at once while each one's processor applies the other's
// settings: in the end both tables hold every class once. Also run under ThreadSanitizer.
TEST_F(StoreQueueTest, SettingsMadeAtOnceOnTwoStoresEndUpInBoth) {
    CMsgStore* first = MakeStore();
    CMsgStore* second = MakeStore(true);
    ASSERT_EQ(first->SetupIPCNotification(), S_OK);
    ASSERT_EQ(second->SetupIPCNotification(), S_OK);
    ScriptReceiveTables(2);
    constexpr int kEach = 15;
    // A save answer for each setting of both threads, 30 in all. The threads draw on them in
    // whatever order they run, so the answers have to be alike.
    for (int k = 0; k < 2 * kEach; ++k) {
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    }
    LPMAPITABLE firstView = nullptr;
    LPMAPITABLE secondView = nullptr;
    ASSERT_EQ(first->GetReceiveFolderTable(0, &firstView), S_OK);
    ASSERT_EQ(second->GetReceiveFolderTable(0, &secondView), S_OK);
    // The two threads use different prefixes, so no class is set twice and each one must end up as
    // a row of its own in both tables.
    const auto setAll = [](CMsgStore* store, const char* prefix) {
        for (int k = 0; k < kEach; ++k) {
            const std::string messageClass = std::string(prefix) + std::to_string(k);
            EXPECT_EQ(Set(store, messageClass.c_str(), kElsewhere), S_OK);
        }
    };
    std::thread a(setAll, first, "IPM.A");
    std::thread b(setAll, second, "IPM.B");
    a.join();
    b.join();
    // A full table has 4 + 2 * 15 = 34 rows. The row count alone would not do, since one class
    // lost and another doubled also gives 34; comparing it with the number of distinct classes
    // rules that out.
    const auto complete = [&](LPMAPITABLE view) {
        const std::vector<ShownRow> rows = ReceiveRows(view);
        std::set<std::string> classes;
        for (const ShownRow& row : rows) {
            classes.insert(row.messageClass);
        }
        return rows.size() == 4 + 2 * kEach && classes.size() == rows.size();
    };
    // Joining the threads ends the calls to Set but not the delivery of their events to the other
    // store, so the tables are polled until both are complete.
    EXPECT_TRUE(WaitFor([&] { return complete(firstView) && complete(secondView); }));
    firstView->Release();
    secondView->Release();
}

TEST_F(StoreQueueTest, HostileReceiveFolderBlocksAreRefused) {
    CMsgStore* store = MakeStore();
    // The table has to be loaded first. Without it the store ignores even a correct block, and the
    // test would pass without reaching the checks it is about.
    ScriptReceiveTables(1);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(store->GetReceiveFolderTable(0, &view), S_OK);
    struct Case {
        const char* name;
        std::u16string messageClass;
        bool terminated;
        BYTE version;
    };
    // Each block is wrong in one way. The empty class is valid for SetReceiveFolder but refused
    // here, since it would stand beside the fixed default row. Version 2 is the good entry
    // version, so 1 makes the entry bad.
    const Case cases[] = {
        {"no terminator", std::u16string(256, u'a'), false, 2},
        {"empty class", u"", true, 2},
        {"two dots", u"IPM..Fax", true, 2},
        {"bad entry", u"IPM.Fax", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFolderBlock block{};
        // The block is zeroed beforehand, so a shorter class is followed by zeros and is thereby
        // terminated. The 256 characters of the first case take up 512 bytes and bring no
        // terminator with them.
        std::memcpy(block.messageClass, c.messageClass.data(), c.messageClass.size() * 2);
        block.folder = StoreObject(3, kOther);
        block.folder.version = c.version;
        std::vector<BYTE> bytes(sizeof block);
        std::memcpy(bytes.data(), &block, sizeof block);
        NOTIFICATION notification{};
        notification.ulEventType = fnevExtended;
        // The block travels as plain bytes with a length, as an extended MAPI notification carries
        // its data, so the store has to check the contents itself before making a row of them.
        notification.info.ext = {kEventReceiveFolderSet, static_cast<ULONG>(bytes.size()), bytes.data()};
        store->DispatchNotification(notification);
        // Still just the four fixed rows: a refused block leaves no trace, not even a partly
        // filled row.
        EXPECT_EQ(ReceiveRows(view).size(), 4u);
    }
    view->Release();
}

TEST_F(StoreQueueTest, TheOutgoingQueueIsTheSpoolerSidesAndKeptWhileViewed) {
    CMsgStore* store = MakeStore();
    CMsgStore* spooler = MakeStore(true);
    LPMAPITABLE view = nullptr;
    EXPECT_EQ(store->GetOutgoingQueue(0, &view), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(store->SetLockState(nullptr, MSG_LOCKED), MAPI_E_INVALID_PARAMETER);
    // Two answers for three calls to GetOutgoingQueue: the first open and the open after both
    // views are gone read the table, while the second view in between shares it.
    ScriptQueues(2);
    ASSERT_EQ(spooler->GetOutgoingQueue(0, &view), S_OK);
    ASSERT_EQ(tableTypes_, std::vector<ULONG>{32});
    EXPECT_EQ(tableEntries_[0].objectNumber, kOutbox);
    EXPECT_EQ(tableEntries_[0].owner, kUser);
    EXPECT_EQ(tableEntries_[0].type, MAPI_FOLDER);

    // Event 1 puts the message's row there; the same message again replaces it.
    SubmittedMessageBlock block{};
    block.message = StoreObject(5, 77, kOutbox);
    block.parent = StoreObject(3, kOutbox);
    block.clientSubmitTime = {0x11111111, 0x01D00000};
    block.messageFlags = 0x4;
    block.submitFlags = 0;
    std::vector<BYTE> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext = {kEventMessageSubmitted, static_cast<ULONG>(bytes.size()), bytes.data()};
    store->DispatchNotification(notification);  // the store side has no queue
    // Added once directly and then twice through the event. All three carry the same message, so a
    // single row must remain.
    EXPECT_EQ(spooler->AddToOutgoingQueue(block), S_OK);
    spooler->DispatchNotification(notification);
    spooler->DispatchNotification(notification);
    const ULONG expectedTags[] = {
        PR_INSTANCE_KEY, PR_ENTRYID, PR_PARENT_ENTRYID,     PR_STORE_ENTRYID,         PR_MESSAGE_FLAGS,
        PR_SUBMIT_FLAGS, 0x0E100003, PR_CLIENT_SUBMIT_TIME, PR_DEFERRED_DELIVERY_TIME};
    SizedSPropTagArray<9> columns = {9, {}};
    std::copy(std::begin(expectedTags), std::end(expectedTags), columns.aulPropTag);
    // By MAPI's rules a requested column that a row lacks comes back with its type changed to
    // PT_ERROR. Comparing the tags after this call therefore also proves that each of the nine
    // properties is present in the row.
    ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    LPSRowSet set = nullptr;
    std::vector<SRow*> rows = AllRows(view, &set);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0]->cValues, 9u);
    for (ULONG k = 0; k < 9; ++k) {
        EXPECT_EQ(rows[0]->lpProps[k].ulPropTag, expectedTags[k]) << k;
    }
    // The key is the message number followed by the folder number, four bytes each with the lowest
    // byte first: 77 and then 113. With the folder in the key, messages of equal number in
    // different folders would not replace each other.
    const BYTE key[8] = {77, 0, 0, 0, kOutbox, 0, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(rows[0]->lpProps[0].Value.bin.lpb, rows[0]->lpProps[0].Value.bin.lpb + 8),
              std::vector<BYTE>(key, key + 8));
    EXPECT_EQ(std::vector<BYTE>(rows[0]->lpProps[3].Value.bin.lpb,
                                rows[0]->lpProps[3].Value.bin.lpb + rows[0]->lpProps[3].Value.bin.cb),
              kWrapped);
    EXPECT_EQ(rows[0]->lpProps[4].Value.l, 0x4);
    EXPECT_EQ(rows[0]->lpProps[7].Value.ft.dwLowDateTime, 0x11111111u);
    FreeProws(set);

    // A second view while one is open shares the table data; with none open it is read again.
    LPMAPITABLE second = nullptr;
    ASSERT_EQ(spooler->GetOutgoingQueue(0, &second), S_OK);
    EXPECT_EQ(tableTypes_.size(), 1u);
    ULONG count = 0;
    ASSERT_EQ(second->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(spooler->OutgoingQueueViews(), 2u);
    second->Release();
    view->Release();
    EXPECT_EQ(spooler->OutgoingQueueViews(), 0u);
    // With no view left the table data was dropped, so this open takes the second scripted table.
    // That one is empty, and the count of 0 shows that the earlier row was not carried over.
    ASSERT_EQ(spooler->GetOutgoingQueue(0, &view), S_OK);
    EXPECT_EQ(tableTypes_.size(), 2u);
    ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 0u);
    view->Release();
}

TEST_F(StoreQueueTest, FinishedMsgRefusesWhatIsNotAQueuedMessage) {
    CMsgStore* store = MakeStore();
    CMsgStore* spooler = MakeStore(true);
    StoreEntryId message = StoreObject(5, 77, kOutbox);
    StoreEntryId folder = StoreObject(3, kOutbox);
    StoreEntryId badVersion = message;
    badVersion.version = 3;
    struct Case {
        const char* name;
        CMsgStore* store;
        ULONG size;
        LPENTRYID entry;
        HRESULT expected;
    };
    // The entry is checked before the queue is looked at: a short entry, a wrong version or a
    // folder's entry gives MAPI_E_INVALID_ENTRYID. Only a proper message entry gets as far as the
    // last case, where the spooler side has not opened a queue yet.
    const Case cases[] = {
        {"store side", store, 36, AsEntryId(message), MAPI_E_NO_SUPPORT},
        {"no entry", spooler, 0, nullptr, MAPI_E_INVALID_ENTRYID},
        {"short entry", spooler, 35, AsEntryId(message), MAPI_E_INVALID_ENTRYID},
        {"bad version", spooler, 36, AsEntryId(badVersion), MAPI_E_INVALID_ENTRYID},
        {"a folder", spooler, 36, AsEntryId(folder), MAPI_E_INVALID_ENTRYID},
        {"no queue yet", spooler, 36, AsEntryId(message), MAPI_E_NOT_IN_QUEUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.store->FinishedMsg(0, c.size, c.entry), c.expected);
    }
    // The refusals come before any message is opened, so a wrong call costs no trip to the server
    // and cannot change a message.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), 0u);
}

// The support object has no store to file through, so its sent-mail processing fails (after
// taking the message over: released there once, never again here, as ASan would show):
// FinishedMsg returns that failure, after the message was marked sent and saved and its queue row
// removed; a message without a row is finished too (and logged).
TEST_F(StoreQueueTest, FinishedMsgMarksTheMessageSentAndRemovesItsRow) {
    CMsgStore* spooler = MakeStore(true);
    ScriptQueues(1);
    LPMAPITABLE view = nullptr;
    // The view stays open to the end of the test. It keeps the queue's table data alive between
    // the two passes and shows whether the row has gone.
    ASSERT_EQ(spooler->GetOutgoingQueue(0, &view), S_OK);
    SubmittedMessageBlock block{};
    block.message = StoreObject(5, 77, kOutbox);
    block.parent = StoreObject(3, kOutbox);
    ASSERT_EQ(spooler->AddToOutgoingQueue(block), S_OK);
    // Message 77 has the row added above and 78 has none, so the second pass goes through the same
    // steps without a row to remove.
    for (ULONG uid : {77u, 78u}) {
        SCOPED_TRACE(uid);
        fake_->ScriptOpenObject([](ULONG, const StoreEntryId&, NamedPropCache*, PropValueList* props,
                                   ULONG* access, CTableData**, BodyStructurePart**, bool) {
            SetOutboxMessage(props, 0x4 | MSGFLAG_UNSENT);
            SPropValue value{};
            value.ulPropTag = PR_SUBMIT_FLAGS;
            value.Value.l = 1;
            EXPECT_EQ(props->Set(&value, 0), 0);
            value.ulPropTag = PR_SUBMIT_IN_DOUBT;
            value.Value.ft = {1, 2};
            EXPECT_EQ(props->Set(&value, 0), 0);
            if (access != nullptr) {
                *access = 0x3F;
            }
            return S_OK;
        });
        PropValueList* saved = nullptr;
        std::vector<ULONG> savedFlags;
        // The submit flags and the transport's mark of a submission in doubt go with the save.
        std::vector<bool> kept;
        // The values are read while the save is running, because the list belongs to the message
        // and may be gone when FinishedMsg returns. The pointer kept in saved is afterwards only
        // compared with null and must not be followed.
        fake_->ScriptSaveProps([&](StoreEntryId*, const StoreEntryId&, PropValueList* props,
                                   PropStreamList*) {
            const SPropValue* flags = props->GetEntry(PR_MESSAGE_FLAGS, nullptr);
            // A missing property is recorded as 0xFFFFFFFF, which cannot be mistaken for the
            // expected flags.
            savedFlags.push_back(flags != nullptr ? static_cast<ULONG>(flags->Value.l) : 0xFFFFFFFF);
            for (const ULONG tag : {PR_SUBMIT_FLAGS, PR_SUBMIT_IN_DOUBT}) {
                // A deleted property can still have an entry in the list, marked kPropDeleted. It
                // counts as kept only if it is present without that mark, so absent and marked as
                // deleted are both accepted as gone.
                kept.push_back(props->Contains(tag, nullptr) && (props->GetFlags(tag) & kPropDeleted) == 0);
            }
            saved = props;
            return S_OK;
        });
        fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);
        fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);
        StoreEntryId message = StoreObject(5, uid, kOutbox);
        // The store side gives this same code when it refuses the call outright, so the result
        // alone says little. The checks that follow show that the message was opened, changed and
        // saved before the failure arose.
        EXPECT_EQ(spooler->FinishedMsg(0, 36, AsEntryId(message)), MAPI_E_NO_SUPPORT);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(savedFlags, std::vector<ULONG>{MSGFLAG_READ});
        EXPECT_EQ(kept, (std::vector<bool>{false, false}));
        // The start value of 99 makes the test fail if GetRowCount succeeds without writing a
        // count.
        ULONG count = 99;
        ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 0u);
    }
    view->Release();
}

// A message of the Outbox that is no draft is no longer queued: when the queue is read anew it is
// finished (saved as sent and handed to the sent-mail processing) only when the server's record of
// submissions knows its Message-ID. Any other stays as it is, unsaved.
TEST_F(StoreQueueTest, TheQueueReadAnewFinishesOnlyTheOutboxsDeliveredLeftovers) {
    struct Case {
        const char* name;
        LONG messageFlags;
        HRESULT known;  // the server's answer when asked
        bool asked;
        bool finished;
    };
    // The server's record decides only for a message that is still no draft when opened. Not found
    // and a network error both leave the message alone: if delivery cannot be confirmed, marking
    // it as sent could hide mail that never went out.
    const Case cases[] = {
        {"delivered, its filing cut", MSGFLAG_READ, S_OK, true, true},
        {"never submitted", MSGFLAG_READ, MAPI_E_NOT_FOUND, true, false},
        {"the server cannot say", 0, MAPI_E_NETWORK_ERROR, true, false},
        {"a draft by the time it is opened", MSGFLAG_UNSENT, S_OK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so that its queue has not been read yet and GetOutgoingQueue
        // goes through the leftovers again.
        CMsgStore* spooler = MakeStore(true);
        ScriptQueues(1);
        fake_->ScriptSearch([](const StoreEntryId& folder, CommandBuffer& command, UidArray* uids) {
            EXPECT_EQ(folder.objectNumber, kOutbox);
            // UNDRAFT is the IMAP search key for messages without the \Draft flag, so drafts still
            // waiting in the Outbox are left out by the server and need not be opened.
            EXPECT_NE(command.Text().find("UNDRAFT"), std::string_view::npos);
            uids->Add(80);
            return S_OK;
        });
        fake_->ScriptOpenObject([&c](ULONG, const StoreEntryId& entryId, NamedPropCache*,
                                     PropValueList* props, ULONG* access, CTableData**, BodyStructurePart**,
                                     bool) {
            EXPECT_EQ(entryId.objectNumber, 80u);
            EXPECT_EQ(entryId.folderNumber, kOutbox);
            // In the last case the message comes back as unsent although the search listed it as
            // no draft: it changed in between. The flags must be looked at again after opening,
            // before the server's record is asked.
            SetOutboxMessage(props, c.messageFlags);
            SPropValue value{};
            value.ulPropTag = PR_INTERNET_MESSAGE_ID_W;
            value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"<left.80@example.com>"));
            EXPECT_EQ(props->Set(&value, 0), 0);
            if (access != nullptr) {
                *access = 0x3F;
            }
            return S_OK;
        });
        std::vector<std::string> asked;
        // Scripted only where the question is expected. An answer left over would show up in the
        // check of pending answers at the end of the pass.
        if (c.asked) {
            fake_->ScriptFindSubmission([&](const char* id) {
                asked.emplace_back(id);
                return c.known;
            });
        }
        std::vector<ULONG> savedFlags;
        if (c.finished) {
            // Not in Sent Items yet: filed, not deleted.
            fake_->ScriptResult(BackEndOp::kFindMessageById, MAPI_E_NOT_FOUND);
            fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);  // \Seen on
            fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);  // \Draft off
            fake_->ScriptSaveProps(
                [&](StoreEntryId*, const StoreEntryId&, PropValueList* props, PropStreamList*) {
                    const SPropValue* flags = props->GetEntry(PR_MESSAGE_FLAGS, nullptr);
                    savedFlags.push_back(flags != nullptr ? static_cast<ULONG>(flags->Value.l) : 0xFFFFFFFF);
                    return S_OK;
                });
        }
        // The fake back end is shared by the cases and its counts keep growing, so only the
        // difference made by this case is compared.
        const std::size_t saves = fake_->CallCount(BackEndOp::kSaveProps);
        LPMAPITABLE view = nullptr;
        // The queue opens with S_OK in each case, even when the server cannot say whether a
        // leftover was delivered. The results are checked without a wait, so the leftovers have to
        // be dealt with before this call returns.
        ASSERT_EQ(spooler->GetOutgoingQueue(0, &view), S_OK);
        view->Release();
        EXPECT_EQ(asked,
                  c.asked ? std::vector<std::string>{"<left.80@example.com>"} : std::vector<std::string>{});
        EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps) - saves, c.finished ? 1u : 0u);
        EXPECT_EQ(savedFlags, c.finished ? std::vector<ULONG>{MSGFLAG_READ} : std::vector<ULONG>{});
        // Nothing scripted may be left. This proves that the search, the opening and, for the
        // finished message, both flag changes and the look-up in Sent Items took place, and it
        // keeps a stale answer from reaching the next case.
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

}  // namespace
}  // namespace sorvan
