// The local store's changes as this process sees them: live views whose notifications, replayed
// onto a copy of their rows, equal their QueryRows; object events with their identifiers, types
// and tags; search folders; another process's saves reaching a live view.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

using test::ContentOf;
using test::EntryIdOf;
using test::ExistOf;
using test::JoinedBy;
using test::NotOf;
using test::PropertyOf;
using test::Ref;
using test::SetLongProp;
using test::SetTextProp;
using test::WideValue;

// A second process, the test program run again: saves `SORVAN_CHANGES_WRITER_COUNT` messages into
// the IPM subtree of the store at `SORVAN_CHANGES_WRITER`, then leaves. Runs before the tests.
const int kWriterExit = [] {
    const char* path = std::getenv("SORVAN_CHANGES_WRITER");
    if (path == nullptr) {
        return 0;
    }
    const char* count = std::getenv("SORVAN_CHANGES_WRITER_COUNT");
    int status = 0;
    LPMDB store = nullptr;
    if (FAILED(OpenLocalStore(path, {}, &store))) {
        ::_exit(10);
    }
    LPMAPIFOLDER folder = nullptr;
    if (FAILED(test::OpenSubtree(store, &folder))) {
        ::_exit(11);
    }
    for (int i = 0; count != nullptr && i < std::atoi(count) && status == 0; ++i) {
        LPMESSAGE message = nullptr;
        if (FAILED(folder->CreateMessage(nullptr, 0, &message))) {
            status = 12;
            break;
        }
        if (FAILED(SetLongProp(message, PR_IMPORTANCE, 100 + i)) || FAILED(message->SaveChanges(0))) {
            status = 13;
        }
        message->Release();
    }
    folder->Release();
    store->Release();
    ::_exit(status);
}();

using test::ObjectEvent;
using test::ObjectSink;

std::vector<BYTE> SaveMessage(IMAPIFolder* folder, const std::u16string& subject, LONG importance,
                              ULONG flags = 0) {
    Ref<IMessage> message;
    EXPECT_EQ(folder->CreateMessage(nullptr, flags, &message), S_OK);
    EXPECT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, subject), S_OK);
    EXPECT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, importance), S_OK);
    EXPECT_EQ(message->SaveChanges(0), S_OK);
    return EntryIdOf(message.get());
}

HRESULT OpenById(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags, IUnknown** object) {
    ULONG type = 0;
    return store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                            nullptr, flags, &type, object);
}

ENTRYLIST OneEntry(std::vector<BYTE>& id, SBinary& bin) {
    bin.cb = static_cast<ULONG>(id.size());
    bin.lpb = id.data();
    return ENTRYLIST{1, &bin};
}

void MakeFolder(IMAPIFolder* parent, const char* name, Ref<IMAPIFolder>& folder, ULONG type = FOLDER_GENERIC) {
    EXPECT_EQ(parent->CreateFolder(type, const_cast<LPSTR>(name), nullptr, nullptr, 0, &folder), S_OK);
}

// Sets a search folder to gather the messages of importance 2 or more in the given folders.
void SearchImportant(IMAPIFolder* search, std::vector<std::vector<BYTE>> folders) {
    SPropValue two = test::LongValue(PR_IMPORTANCE, 2);
    SRestriction important = PropertyOf(RELOP_GE, PR_IMPORTANCE, &two);
    std::vector<SBinary> bins;
    for (auto& id : folders) {
        bins.push_back({static_cast<ULONG>(id.size()), id.data()});
    }
    ENTRYLIST scope{static_cast<ULONG>(bins.size()), bins.data()};
    ASSERT_EQ(search->SetSearchCriteria(&important, &scope, 0), S_OK);
}

// A live view with a sink, and the rows a client keeps by replaying what the sink was told.
struct WatchedView {
    Ref<IMAPITable> view;
    mapi::test::RecordingSink sink;
    ULONG_PTR connection = 0;
    std::size_t replayed = 0;
    mapi::test::ReplayModel model;

    void Start() {
        model = mapi::test::ReplayModel();
        // The model starts from the rows as they are, keyed as notifications key them.
        LPSRowSet rows = nullptr;
        ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        ASSERT_EQ(view->QueryRows(0x7FFFFFFF, 0, &rows), S_OK);
        std::string prior;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            mapi::test::TableEvent e;
            e.event = TABLE_ROW_ADDED;
            const SPropValue* key = PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_INSTANCE_KEY);
            ASSERT_NE(key, nullptr);
            e.index = mapi::test::Canon(*key);
            e.prior = prior;
            e.row = mapi::test::Canon(rows->aRow[i]);
            ASSERT_TRUE(model.Apply(e));
            prior = e.index;
        }
        FreeProws(rows);
        ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);
    }
    // Replays what came since the last call; false when a notification does not fit.
    bool Replay() {
        const auto events = sink.Events();
        for (; replayed < events.size(); ++replayed) {
            if (!model.Apply(events[replayed])) {
                return false;
            }
        }
        return true;
    }
    void ExpectInStep(const std::string& what) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(Replay());
        EXPECT_EQ(model.Rows(), mapi::test::ReadAll(view.get()));
    }
};

class LocalStoreChangesTest : public ::testing::Test {
protected:
    HRESULT Open(Ref<IMsgStore>& store) { return OpenLocalStore(path_, {}, &store); }
    // The store, its IPM subtree and a live view of the subtree's contents (instance key and
    // importance) whose notifications the view's model follows.
    void WatchSubtreeContents(Ref<IMsgStore>& store, Ref<IMAPIFolder>& top, WatchedView& view) {
        ASSERT_EQ(Open(store), S_OK);
        ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
        ASSERT_EQ(top->GetContentsTable(0, &view.view), S_OK);
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_IMPORTANCE}};
        ASSERT_EQ(view.view->SetColumns(columns.AsTagArray(), 0), S_OK);
        view.Start();
    }
    win32::test::TemporaryDirectory directory_;
    std::string path_ = directory_ / "changes.db";
};

// Each kind of view, its notifications replayed after every operation of a seeded random run,
// equals its QueryRows: contents (sorted and restricted), associated contents, a search folder's
// contents, the hierarchy one level and every level.
TEST_F(LocalStoreChangesTest, ReplayedNotificationsEqualQueryRowsForEveryKindOfView) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    Ref<IMAPIFolder> inbox;
    MakeFolder(top.get(), "In", inbox);
    Ref<IMAPIFolder> archive;
    MakeFolder(top.get(), "Archive", archive);
    Ref<IMAPIFolder> finder;
    MakeFolder(top.get(), "Finder", finder);
    Ref<IMAPIFolder> search;
    MakeFolder(finder.get(), "Important", search, FOLDER_SEARCH);
    ASSERT_NO_FATAL_FAILURE(
        SearchImportant(search.get(), {EntryIdOf(inbox.get()), EntryIdOf(archive.get())}));

    std::mt19937 random(20261214);
    for (int i = 0; i < 6; ++i) {
        SaveMessage(inbox.get(), u"seed " + std::u16string(1, static_cast<char16_t>(u'a' + i)), i % 3);
    }
    SaveMessage(inbox.get(), u"view settings", 0, MAPI_ASSOCIATED);

    WatchedView views[5];
    ASSERT_EQ(inbox->GetContentsTable(0, &views[0].view), S_OK);
    ASSERT_EQ(inbox->GetContentsTable(MAPI_ASSOCIATED, &views[1].view), S_OK);
    ASSERT_EQ(search->GetContentsTable(0, &views[2].view), S_OK);
    ASSERT_EQ(top->GetHierarchyTable(0, &views[3].view), S_OK);
    ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, &views[4].view), S_OK);
    // The first view: a few columns, sorted by importance descending, restricted to subjects
    // with an "e".
    SizedSPropTagArray<3> columns{3, {PR_INSTANCE_KEY, PR_SUBJECT_W, PR_IMPORTANCE}};
    ASSERT_EQ(views[0].view->SetColumns(columns.AsTagArray(), 0), S_OK);
    SizedSSortOrderSet<1> order{1, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}}};
    ASSERT_EQ(views[0].view->SortTable(order.AsSortOrderSet(), 0), S_OK);
    SPropValue e = WideValue(PR_SUBJECT_W, u"e");
    SRestriction hasE = ContentOf(PR_SUBJECT_W, &e, FL_SUBSTRING);
    ASSERT_EQ(views[0].view->Restrict(&hasE, 0), S_OK);
    for (auto& view : views) {
        view.Start();
    }
    ASSERT_FALSE(HasFatalFailure());

    auto contents = [&](IMAPIFolder* folder) {
        std::vector<std::vector<BYTE>> ids;
        Ref<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> idColumn{1, {PR_ENTRYID}};
        EXPECT_EQ(table->SetColumns(idColumn.AsTagArray(), 0), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->QueryRows(0x7FFFFFFF, 0, &rows), S_OK);
        for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
            ids.push_back(test::Bytes(rows->aRow[i].lpProps[0].Value.bin));
        }
        FreeProws(rows);
        return ids;
    };
    const char* subjects[] = {"red", "green", "blue", "grey", "black"};
    for (int round = 0; round < 40; ++round) {
        const int op = static_cast<int>(random() % 7);
        std::string what = "round " + std::to_string(round) + " op " + std::to_string(op);
        IMAPIFolder* from = random() % 3 == 0 ? archive.get() : inbox.get();
        IMAPIFolder* to = from == inbox.get() ? archive.get() : inbox.get();
        auto ids = contents(from);
        switch (op) {
            case 0:
            case 1: {
                const char* s = subjects[random() % 5];
                SaveMessage(from, std::u16string(s, s + std::strlen(s)), static_cast<LONG>(random() % 4));
                break;
            }
            case 2:
                if (!ids.empty()) {
                    Ref<IMessage> message;
                    ASSERT_EQ(OpenById(store.get(), ids[random() % ids.size()], MAPI_MODIFY,
                                       reinterpret_cast<IUnknown**>(&message)),
                              S_OK);
                    ASSERT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, static_cast<LONG>(random() % 4)), S_OK);
                    ASSERT_EQ(message->SaveChanges(0), S_OK);
                }
                break;
            case 3:
                if (!ids.empty()) {
                    SBinary bin;
                    ENTRYLIST list = OneEntry(ids[random() % ids.size()], bin);
                    ASSERT_EQ(from->DeleteMessages(&list, 0, nullptr, 0), S_OK);
                }
                break;
            case 4:
                if (!ids.empty()) {
                    SBinary bin;
                    ENTRYLIST list = OneEntry(ids[random() % ids.size()], bin);
                    ASSERT_EQ(from->CopyMessages(&list, nullptr, to, 0, nullptr, random() % 2 ? MESSAGE_MOVE : 0),
                              S_OK);
                }
                break;
            case 5:
                ASSERT_EQ(from->SetReadFlags(nullptr, 0, nullptr, random() % 2 ? 0x00000004u : 0), S_OK);
                break;
            case 6: {
                Ref<IMAPIFolder> made;
                MakeFolder(archive.get(), ("sub " + std::to_string(round)).c_str(), made);
                if (random() % 2 == 0) {
                    std::vector<BYTE> id = EntryIdOf(made.get());
                    made.Reset();
                    ASSERT_EQ(archive->DeleteFolder(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                                    0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
                              S_OK);
                }
                break;
            }
        }
        for (std::size_t v = 0; v < std::size(views); ++v) {
            views[v].ExpectInStep(what + " view " + std::to_string(v));
        }
        ASSERT_FALSE(HasFatalFailure());
    }
    for (auto& view : views) {
        EXPECT_EQ(view.view->Unadvise(view.connection), S_OK);
    }
}

// Object events name the object, its type, its folder (and, moved, the folder it left), and the
// properties a modification wrote; a sink advised on a folder hears of the messages in it.
TEST_F(LocalStoreChangesTest, ObjectEventsCarryTheirIdsTypesAndTags) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    Ref<IMAPIFolder> a;
    MakeFolder(top.get(), "A", a);
    Ref<IMAPIFolder> b;
    MakeFolder(top.get(), "B", b);
    const std::vector<BYTE> topId = EntryIdOf(top.get());
    std::vector<BYTE> aId = EntryIdOf(a.get());
    const std::vector<BYTE> bId = EntryIdOf(b.get());
    ObjectSink all;
    ObjectSink onA;
    ULONG_PTR allConnection = 0;
    ULONG_PTR aConnection = 0;
    const ULONG every = fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved |
                        fnevObjectCopied | fnevNewMail | fnevSearchComplete;
    ASSERT_EQ(store->Advise(0, nullptr, every, &all, &allConnection), S_OK);
    ASSERT_EQ(store->Advise(static_cast<ULONG>(aId.size()), reinterpret_cast<LPENTRYID>(aId.data()), every, &onA,
                            &aConnection),
              S_OK);

    std::vector<BYTE> messageId = SaveMessage(a.get(), u"hello", 1);
    {
        Ref<IMessage> message;
        ASSERT_EQ(OpenById(store.get(), messageId, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&message)), S_OK);
        ASSERT_EQ(SetLongProp(message.get(), PROP_TAG(PT_LONG, 0x6870), 5), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    NOTIFICATION mail{};
    mail.ulEventType = fnevNewMail;
    mail.info.newmail.cbEntryID = static_cast<ULONG>(messageId.size());
    mail.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(messageId.data());
    ASSERT_EQ(store->NotifyNewMail(&mail), S_OK);
    {
        SBinary bin;
        ENTRYLIST list = OneEntry(messageId, bin);
        ASSERT_EQ(a->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    }
    ASSERT_EQ(top->CopyFolder(static_cast<ULONG>(aId.size()), reinterpret_cast<LPENTRYID>(aId.data()), nullptr, b.get(),
                              nullptr, 0, nullptr, FOLDER_MOVE),
              S_OK);

    // The folders' own creation, told before the Advise, may still be on its way: left out.
    auto events = all.WaitFor(5);
    const auto folderMade = [](const ObjectEvent& e) { return e.event == fnevObjectCreated && e.type == MAPI_FOLDER; };
    events.erase(std::remove_if(events.begin(), events.end(), folderMade), events.end());
    if (events.size() < 5) {
        events = all.WaitFor(7);
        events.erase(std::remove_if(events.begin(), events.end(), folderMade), events.end());
    }
    ASSERT_EQ(events.size(), 5u);
    struct Expected {
        ULONG event;
        const std::vector<BYTE>* id;
        const std::vector<BYTE>* parent;
        ULONG type;
    } expected[] = {
        {fnevObjectCreated, &messageId, &aId, MAPI_MESSAGE},
        {fnevObjectModified, &messageId, &aId, MAPI_MESSAGE},
        {fnevNewMail, &messageId, &aId, 0},
        {fnevObjectDeleted, &messageId, &aId, MAPI_MESSAGE},
        {fnevObjectMoved, &aId, &bId, MAPI_FOLDER},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].event, expected[i].event);
        EXPECT_EQ(events[i].id, *expected[i].id);
        EXPECT_EQ(events[i].parent, *expected[i].parent);
        EXPECT_EQ(events[i].type, expected[i].type);
    }
    EXPECT_NE(std::find(events[1].tags.begin(), events[1].tags.end(), PROP_TAG(PT_LONG, 0x6870)), events[1].tags.end());
    EXPECT_EQ(events[4].oldParent, topId);
    // The folder's own sink: the message's four events and its own move.
    auto onAEvents = onA.WaitFor(5);
    onAEvents.erase(std::remove_if(onAEvents.begin(), onAEvents.end(), folderMade), onAEvents.end());
    if (onAEvents.size() < 5) {
        onAEvents = onA.WaitFor(6);
        onAEvents.erase(std::remove_if(onAEvents.begin(), onAEvents.end(), folderMade), onAEvents.end());
    }
    EXPECT_EQ(onAEvents.size(), 5u);
    EXPECT_EQ(store->Unadvise(aConnection), S_OK);
    EXPECT_EQ(store->Unadvise(allConnection), S_OK);
    // An entry identifier of another store is refused.
    std::vector<BYTE> foreign = aId;
    foreign[6] ^= 0xFF;
    ULONG_PTR connection = 0;
    EXPECT_EQ(store->Advise(static_cast<ULONG>(foreign.size()), reinterpret_cast<LPENTRYID>(foreign.data()), every, &all,
                            &connection),
              MAPI_E_INVALID_ENTRYID);
}

// A restriction's text, node by node, to compare two trees structurally.
std::string RestrictionText(const SRestriction* r) {
    if (r == nullptr) {
        return "null";
    }
    std::string out = "(" + std::to_string(r->rt);
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                out += " " + RestrictionText(&r->res.resAnd.lpRes[i]);
            }
            break;
        case RES_NOT:
            out += " " + RestrictionText(r->res.resNot.lpRes);
            break;
        case RES_PROPERTY:
            out += " " + std::to_string(r->res.resProperty.relop) + " " + std::to_string(r->res.resProperty.ulPropTag) +
                   " " + mapi::test::Canon(*r->res.resProperty.lpProp);
            break;
        case RES_CONTENT:
            out += " " + std::to_string(r->res.resContent.ulFuzzyLevel) + " " +
                   std::to_string(r->res.resContent.ulPropTag) + " " + mapi::test::Canon(*r->res.resContent.lpProp);
            break;
        case RES_EXIST:
            out += " " + std::to_string(r->res.resExist.ulPropTag);
            break;
        case RES_BITMASK:
            out += " " + std::to_string(r->res.resBitMask.relBMR) + " " + std::to_string(r->res.resBitMask.ulPropTag) +
                   " " + std::to_string(r->res.resBitMask.ulMask);
            break;
        default:
            out += " ?";
    }
    return out + ")";
}

// The owned-folders form of a search (only objects whose 0x32DE000B is missing or true, and the
// caller's restriction) round-trips node for node, with its containers and state; a new matching
// message enters the search table and one that stops matching leaves it; after a reopen the
// criteria and the contents are there.
TEST_F(LocalStoreChangesTest, SearchCriteriaRoundTripKeepTheTableCurrentAndSurviveReopen) {
    constexpr ULONG kOwned = 0x32DE000B;
    std::vector<BYTE> searchId;
    std::vector<BYTE> folderId;
    std::string setText;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
        Ref<IMAPIFolder> folder;
        MakeFolder(top.get(), "Mail", folder);
        Ref<IMAPIFolder> below;
        MakeFolder(folder.get(), "Below", below);
        Ref<IMAPIFolder> search;
        MakeFolder(top.get(), "Flagged", search, FOLDER_SEARCH);
        folderId = EntryIdOf(folder.get());
        searchId = EntryIdOf(search.get());
        Ref<IMAPIFolder> plain;
        MakeFolder(top.get(), "Plain", plain);
        EXPECT_EQ(plain->SetSearchCriteria(nullptr, nullptr, 0), MAPI_E_NO_SUPPORT);
        ULONG state = 0;
        EXPECT_EQ(search->GetSearchCriteria(0, nullptr, nullptr, &state), MAPI_E_NOT_INITIALIZED);

        SPropValue yes{};
        yes.ulPropTag = kOwned;
        yes.Value.b = 1;
        SPropValue word = WideValue(PR_SUBJECT_W, u"invoice");
        SRestriction exist = ExistOf(kOwned);
        SRestriction either[2] = {NotOf(&exist), PropertyOf(RELOP_EQ, kOwned, &yes)};
        SRestriction both[2] = {JoinedBy(RES_OR, either),
                                ContentOf(PR_SUBJECT_W, &word, FL_SUBSTRING | FL_IGNORECASE)};
        SRestriction criteria = JoinedBy(RES_AND, both);
        setText = RestrictionText(&criteria);

        SaveMessage(folder.get(), u"Invoice 1", 0);
        SaveMessage(below.get(), u"invoice below", 0);
        SaveMessage(folder.get(), u"lunch", 0);
        {
            Ref<IMessage> foreign;
            ASSERT_EQ(folder->CreateMessage(nullptr, 0, &foreign), S_OK);
            ASSERT_EQ(SetTextProp(foreign.get(), PR_SUBJECT_W, u"invoice of another"), S_OK);
            SPropValue no{};
            no.ulPropTag = kOwned;
            no.Value.b = 0;
            ASSERT_EQ(HrSetOneProp(foreign.get(), &no), S_OK);
            ASSERT_EQ(foreign->SaveChanges(0), S_OK);
        }
        SBinary bin{static_cast<ULONG>(folderId.size()), folderId.data()};
        ENTRYLIST scope{1, &bin};
        ASSERT_EQ(search->SetSearchCriteria(&criteria, &scope, RECURSIVE_SEARCH), S_OK);

        LPSRestriction got = nullptr;
        LPENTRYLIST containers = nullptr;
        ASSERT_EQ(search->GetSearchCriteria(0, &got, &containers, &state), S_OK);
        EXPECT_EQ(RestrictionText(got), setText);
        ASSERT_EQ(containers->cValues, 1u);
        EXPECT_EQ(test::Bytes(containers->lpbin[0]), folderId);
        EXPECT_EQ(state, SEARCH_RUNNING | SEARCH_RECURSIVE);
        MAPIFreeBuffer(got);
        MAPIFreeBuffer(containers);

        WatchedView view;
        ASSERT_EQ(search->GetContentsTable(0, &view.view), S_OK);
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_SUBJECT_W}};
        ASSERT_EQ(view.view->SetColumns(columns.AsTagArray(), 0), S_OK);
        SizedSSortOrderSet<1> order{1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
        ASSERT_EQ(view.view->SortTable(order.AsSortOrderSet(), 0), S_OK);
        view.Start();
        ULONG count = 0;
        ASSERT_EQ(view.view->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 2u);  // "Invoice 1" and "invoice below"; not lunch, not another's
        std::vector<BYTE> added = SaveMessage(below.get(), u"an invoice more", 0);
        view.ExpectInStep("a matching message saved");
        ASSERT_EQ(view.view->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 3u);
        {
            Ref<IMessage> message;
            ASSERT_EQ(OpenById(store.get(), added, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&message)), S_OK);
            ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"paid"), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        view.ExpectInStep("a message that no longer matches");
        ASSERT_EQ(view.view->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 2u);
        // The rows carry the messages' own entry identifiers.
        LPSRowSet rows = nullptr;
        SizedSPropTagArray<1> idColumn{1, {PR_ENTRYID}};
        ASSERT_EQ(view.view->SetColumns(idColumn.AsTagArray(), 0), S_OK);
        ASSERT_EQ(view.view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        ASSERT_EQ(view.view->QueryRows(10, 0, &rows), S_OK);
        for (ULONG i = 0; i < rows->cRows; ++i) {
            Ref<IMessage> message;
            EXPECT_EQ(OpenById(store.get(), test::Bytes(rows->aRow[i].lpProps[0].Value.bin), 0,
                               reinterpret_cast<IUnknown**>(&message)),
                      S_OK);
        }
        FreeProws(rows);
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> search;
    ASSERT_EQ(OpenById(store.get(), searchId, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&search)), S_OK);
    LPSRestriction got = nullptr;
    ULONG state = 0;
    ASSERT_EQ(search->GetSearchCriteria(0, &got, nullptr, &state), S_OK);
    EXPECT_EQ(RestrictionText(got), setText);
    EXPECT_EQ(state, SEARCH_RUNNING | SEARCH_RECURSIVE);
    MAPIFreeBuffer(got);
    Ref<IMAPITable> table;
    ASSERT_EQ(search->GetContentsTable(0, &table), S_OK);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 2u);
    // Stopped, it keeps its criteria and says so.
    ASSERT_EQ(search->SetSearchCriteria(nullptr, nullptr, STOP_SEARCH), S_OK);
    ASSERT_EQ(search->GetSearchCriteria(0, nullptr, nullptr, &state), S_OK);
    EXPECT_EQ(state, SEARCH_RECURSIVE);
}

// A stopped search keeps the messages it had found (their changes shown, the deleted ones gone) and
// takes in no new match, in its live view as in one made afterwards from the file, until it runs
// again; GetSearchCriteria's state says which.
TEST_F(LocalStoreChangesTest, AStoppedSearchTakesInNoNewMatchUntilItRunsAgain) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    Ref<IMAPIFolder> mail;
    MakeFolder(top.get(), "Mail", mail);
    Ref<IMAPIFolder> search;
    MakeFolder(top.get(), "Invoices", search, FOLDER_SEARCH);
    const std::vector<BYTE> searchId = EntryIdOf(search.get());
    std::vector<BYTE> mailId = EntryIdOf(mail.get());
    SPropValue word = WideValue(PR_SUBJECT_W, u"invoice");
    SRestriction invoice = ContentOf(PR_SUBJECT_W, &word, FL_SUBSTRING | FL_IGNORECASE);
    SBinary bin{static_cast<ULONG>(mailId.size()), mailId.data()};
    ENTRYLIST scope{1, &bin};
    const std::vector<BYTE> one = SaveMessage(mail.get(), u"invoice 1", 0);
    ASSERT_EQ(search->SetSearchCriteria(&invoice, &scope, 0), S_OK);

    SizedSPropTagArray<1> subjectColumn{1, {PR_SUBJECT_W}};
    auto subjects = [&](IMAPITable* view) {
        std::vector<std::string> out;
        EXPECT_EQ(view->SetColumns(subjectColumn.AsTagArray(), 0), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        EXPECT_EQ(view->QueryRows(100, 0, &rows), S_OK);
        for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
            std::string text;
            for (const char16_t* c = rows->aRow[i].lpProps[0].Value.lpszW; *c != 0; ++c) {
                text += static_cast<char>(*c);
            }
            out.push_back(text);
        }
        FreeProws(rows);
        std::sort(out.begin(), out.end());
        return out;
    };
    WatchedView view;
    ASSERT_EQ(search->GetContentsTable(0, &view.view), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_SUBJECT_W}};
    ASSERT_EQ(view.view->SetColumns(columns.AsTagArray(), 0), S_OK);
    ASSERT_NO_FATAL_FAILURE(view.Start());

    std::vector<BYTE> two;
    auto setCriteria = [&](ULONG flags) {
        EXPECT_EQ(search->SetSearchCriteria(nullptr, nullptr, flags), S_OK);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> found;
        ULONG state;
    } const steps[] = {
        {"running: a new match comes in",
         [&] { two = SaveMessage(mail.get(), u"invoice 2", 0); },
         {"invoice 1", "invoice 2"},
         SEARCH_RUNNING},
        {"stopped", [&] { setCriteria(STOP_SEARCH); }, {"invoice 1", "invoice 2"}, 0},
        {"stopped: a new match stays out",
         [&] { SaveMessage(mail.get(), u"invoice 3", 0); },
         {"invoice 1", "invoice 2"},
         0},
        {"stopped: a found message's change shows",
         [&] {
             Ref<IMessage> message;
             ASSERT_EQ(OpenById(store.get(), one, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&message)), S_OK);
             ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"invoice 1 paid"), S_OK);
             ASSERT_EQ(message->SaveChanges(0), S_OK);
         },
         {"invoice 1 paid", "invoice 2"},
         0},
        {"stopped: a found message deleted leaves",
         [&] {
             SBinary gone;
             ENTRYLIST list = OneEntry(two, gone);
             ASSERT_EQ(mail->DeleteMessages(&list, 0, nullptr, 0), S_OK);
         },
         {"invoice 1 paid"},
         0},
        {"stopped again: it does not run", [&] { setCriteria(STOP_SEARCH); }, {"invoice 1 paid"}, 0},
        {"restarted: it finds what came meanwhile",
         [&] { setCriteria(RESTART_SEARCH); },
         {"invoice 1 paid", "invoice 3"},
         SEARCH_RUNNING},
        {"running again: a new match comes in",
         [&] { SaveMessage(mail.get(), u"invoice 4", 0); },
         {"invoice 1 paid", "invoice 3", "invoice 4"},
         SEARCH_RUNNING},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_FALSE(HasFatalFailure());
        view.ExpectInStep(step.what);
        EXPECT_EQ(subjects(view.view.get()), step.found);
        ASSERT_EQ(view.view->SetColumns(columns.AsTagArray(), 0), S_OK);
        // Another connection's view is made from the file.
        Ref<IMsgStore> other;
        ASSERT_EQ(Open(other), S_OK);
        Ref<IMAPIFolder> otherSearch;
        ASSERT_EQ(OpenById(other.get(), searchId, 0, reinterpret_cast<IUnknown**>(&otherSearch)), S_OK);
        Ref<IMAPITable> fresh;
        ASSERT_EQ(otherSearch->GetContentsTable(0, &fresh), S_OK);
        EXPECT_EQ(subjects(fresh.get()), step.found);
        ULONG state = 0;
        ASSERT_EQ(otherSearch->GetSearchCriteria(0, nullptr, nullptr, &state), S_OK);
        EXPECT_EQ(state & SEARCH_RUNNING, step.state);
    }
    EXPECT_EQ(view.view->Unadvise(view.connection), S_OK);
    // A stopped search deleted leaves nothing of what it had found in the file.
    setCriteria(STOP_SEARCH);
    view.view.Reset();
    search.Reset();
    ASSERT_EQ(
        top->DeleteFolder(static_cast<ULONG>(searchId.size()),
                          reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(searchId.data())), 0, nullptr, 0),
        S_OK);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM store_info WHERE key LIKE 'search_found:%'", -1,
                                 &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// Another process's saves reach a live view of this one, through the journal in the file.
TEST_F(LocalStoreChangesTest, AnotherProcessesSavesReachALiveView) {
    Ref<IMsgStore> store;
    Ref<IMAPIFolder> top;
    WatchedView view;
    ASSERT_NO_FATAL_FAILURE(WatchSubtreeContents(store, top, view));
    ObjectSink all;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, &all, &connection), S_OK);
    constexpr int kSaves = 5;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh program: nothing of this process's threads or locks comes along.
        ::setenv("SORVAN_CHANGES_WRITER", path_.c_str(), 1);
        ::setenv("SORVAN_CHANGES_WRITER_COUNT", std::to_string(kSaves).c_str(), 1);
        ::execl("/proc/self/exe", "changes-writer", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(all.WaitFor(kSaves).size(), static_cast<std::size_t>(kSaves));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (view.sink.Events().size() < static_cast<std::size_t>(kSaves) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    view.ExpectInStep("after the other process");
    EXPECT_EQ(view.model.Rows().size(), static_cast<std::size_t>(kSaves));
    EXPECT_EQ(store->Unadvise(connection), S_OK);
}

// The journal's oldest and newest rows, read as another program reads the file.
struct JournalSpan {
    std::int64_t oldest = 0;
    std::int64_t newest = 0;
};

JournalSpan ReadJournalSpan(const std::string& path) {
    JournalSpan span;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT coalesce(min(seq), 0), coalesce(max(seq), 0) FROM journal", -1, &q,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW) {
            span.oldest = sqlite3_column_int64(q, 0);
            span.newest = sqlite3_column_int64(q, 1);
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return span;
}

// Holds the first thread that passes (a watcher telling a view's sink) until let go, or at most a
// minute: a test that fails while it holds still ends. Lets go at the end of its scope.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { LetGo(); }
    void Pass() {
        std::unique_lock lock(mutex_);
        if (held_) {
            return;
        }
        held_ = true;
        holder_ = std::this_thread::get_id();
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
    }
    // Whether a thread came (waiting at most 20 s), and which.
    bool WaitHeld(std::thread::id* holder) {
        std::unique_lock lock(mutex_);
        const bool held = changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
        *holder = holder_;
        return held;
    }
    void LetGo() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    std::thread::id holder_;
};

// A store whose watcher is held up (here by a slow sink of one of its views) while another
// connection commits more rows than the journal keeps finds the rows it never read trimmed away:
// every live view it has (contents, associated contents, hierarchy every level, a search folder's
// contents) is made again from the file, its sinks told the rows that came, changed and went, so
// that each view equals a fresh view of the other connection, and its replayed notifications
// equal its rows.
TEST_F(LocalStoreChangesTest, AStoreBehindTheTrimmedJournalRemakesEveryLiveView) {
    // The writer keeps few rows, so that a few commits go past them.
    constexpr std::uint32_t kKept = 200;
    LocalStoreOptions options;
    options.journalRows = kKept;
    Ref<IMsgStore> writer;
    ASSERT_EQ(OpenLocalStore(path_, options, &writer), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(writer.get(), &top), S_OK);
    Ref<IMAPIFolder> inbox;
    MakeFolder(top.get(), "In", inbox);
    Ref<IMAPIFolder> bulk;
    MakeFolder(top.get(), "Bulk", bulk);
    Ref<IMAPIFolder> search;
    MakeFolder(top.get(), "Important", search, FOLDER_SEARCH);
    const std::vector<BYTE> inboxId = EntryIdOf(inbox.get());
    ASSERT_NO_FATAL_FAILURE(SearchImportant(search.get(), {inboxId}));
    std::vector<BYTE> first = SaveMessage(inbox.get(), u"first", 2);
    std::vector<BYTE> second = SaveMessage(inbox.get(), u"second", 1);
    std::vector<BYTE> settings = SaveMessage(inbox.get(), u"settings", 0, MAPI_ASSOCIATED);
    // The journal is filled by turning the read flags of this folder's messages, each turn one commit.
    constexpr int kBulk = 60;
    for (int i = 0; i < kBulk; ++i) {
        SaveMessage(bulk.get(), u"bulk", 0);
    }

    struct Kind {
        const char* what;
        const std::vector<BYTE> folder;
        ULONG flags;
        bool hierarchy;
    } const kinds[] = {
        {"contents", inboxId, 0, false},
        {"associated contents", inboxId, MAPI_ASSOCIATED, false},
        {"hierarchy every level", EntryIdOf(top.get()), CONVENIENT_DEPTH, true},
        {"search folder contents", EntryIdOf(search.get()), 0, false},
    };
    auto openView = [&](IMsgStore* store, const Kind& kind, Ref<IMAPITable>& view) {
        Ref<IMAPIFolder> folder;
        ASSERT_EQ(OpenById(store, kind.folder, 0, reinterpret_cast<IUnknown**>(&folder)), S_OK);
        if (kind.hierarchy) {
            ASSERT_EQ(folder->GetHierarchyTable(kind.flags, &view), S_OK);
            SizedSPropTagArray<4> columns{
                4, {PR_INSTANCE_KEY, PR_DISPLAY_NAME_W, PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
            ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
        } else {
            ASSERT_EQ(folder->GetContentsTable(kind.flags, &view), S_OK);
            SizedSPropTagArray<3> columns{3, {PR_INSTANCE_KEY, PR_SUBJECT_W, PR_IMPORTANCE}};
            ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
        }
    };
    auto sorted = [](std::vector<std::string> rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    };

    // The reader: another connection to the file, with a live view of each kind.
    Ref<IMsgStore> reader;
    ASSERT_EQ(Open(reader), S_OK);
    WatchedView views[std::size(kinds)];
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        ASSERT_NO_FATAL_FAILURE(openView(reader.get(), kinds[k], views[k].view));
        ASSERT_NO_FATAL_FAILURE(views[k].Start());
    }
    Gate gate;
    views[0].sink.SetHook([&gate](const mapi::test::TableEvent&) { gate.Pass(); });
    SaveMessage(inbox.get(), u"third", 3);
    std::thread::id holder;
    ASSERT_TRUE(gate.WaitHeld(&holder));
    ASSERT_NE(holder, std::this_thread::get_id());

    // While the reader is held: a change to each of its views, then more rows than are kept.
    {
        Ref<IMessage> message;
        ASSERT_EQ(OpenById(writer.get(), first, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&message)), S_OK);
        ASSERT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, 0), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    {
        SBinary bins[2] = {{static_cast<ULONG>(second.size()), second.data()},
                           {static_cast<ULONG>(settings.size()), settings.data()}};
        ENTRYLIST gone{2, bins};
        ASSERT_EQ(inbox->DeleteMessages(&gone, 0, nullptr, 0), S_OK);
    }
    SaveMessage(inbox.get(), u"fourth", 2);
    SaveMessage(inbox.get(), u"new settings", 0, MAPI_ASSOCIATED);
    {
        Ref<IMAPIFolder> below;
        MakeFolder(inbox.get(), "Below", below);
    }
    const std::int64_t changed = ReadJournalSpan(path_).newest;
    for (int round = 0; ReadJournalSpan(path_).oldest <= changed && round < 200; ++round) {
        ASSERT_EQ(bulk->SetReadFlags(nullptr, 0, nullptr, round % 2 == 0 ? 0 : 0x00000004u), S_OK);
    }
    // The commit that went past the rows kept and as many again left the newest rows kept.
    const JournalSpan span = ReadJournalSpan(path_);
    ASSERT_GT(span.oldest, changed) << "the journal was not trimmed";
    EXPECT_EQ(span.newest - span.oldest + 1, kKept);

    gate.LetGo();
    // A view opened here tells the reader's pending rows first (after a round the watcher is in).
    Ref<IMAPITable> late;
    ASSERT_NO_FATAL_FAILURE(openView(reader.get(), kinds[0], late));
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE(kinds[k].what);
        Ref<IMAPITable> fresh;
        ASSERT_NO_FATAL_FAILURE(openView(writer.get(), kinds[k], fresh));
        const std::vector<std::string> expected = sorted(mapi::test::ReadAll(fresh.get()));
        EXPECT_EQ(sorted(mapi::test::ReadAll(views[k].view.get())), expected);
        views[k].ExpectInStep("after the trimmed rows");
    }
    EXPECT_EQ(sorted(mapi::test::ReadAll(late.get())), sorted(mapi::test::ReadAll(views[0].view.get())));
    for (auto& view : views) {
        EXPECT_EQ(view.view->Unadvise(view.connection), S_OK);
    }
}

// The watcher that keeps live views current holds the store through a round of telling them; the
// store's last Release waits for that round, so that once every object is released the file is
// closed. Here a view's sink, called on the watcher, is still busy when the caller lets go of the
// store; a file left open past the Release (closed later on the watcher) is a file a child
// forked in between would open with a copy of this process's count of its locks, holding none.
TEST_F(LocalStoreChangesTest, ReleasingTheStoreClosesTheFileWhileTheWatcherTellsAView) {
    Ref<IMsgStore> store;
    Ref<IMAPIFolder> top;
    WatchedView view;
    ASSERT_NO_FATAL_FAILURE(WatchSubtreeContents(store, top, view));
    std::mutex mutex;
    std::condition_variable told;
    bool entered = false;
    std::thread::id teller;
    view.sink.SetHook([&](const mapi::test::TableEvent&) {
        {
            std::lock_guard lock(mutex);
            if (entered) {
                return;
            }
            entered = true;
            teller = std::this_thread::get_id();
        }
        told.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    {
        // Another connection's save: only the watcher's poll of the file tells this store of it.
        Ref<IMsgStore> other;
        ASSERT_EQ(Open(other), S_OK);
        Ref<IMAPIFolder> otherTop;
        ASSERT_EQ(test::OpenSubtree(other.get(), &otherTop), S_OK);
        SaveMessage(otherTop.get(), u"from the other connection", 1);
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
        ASSERT_NE(teller, std::this_thread::get_id());
    }
    view.view.Reset();
    top.Reset();
    store.Reset();
    EXPECT_EQ(test::DescriptorsOf(path_), std::vector<std::string>{});
}

// SaveContentsSort: new views of the folder's contents start in the saved order, after a reopen too;
// a folder whose number starts like this one's keeps its own order.
TEST_F(LocalStoreChangesTest, SavedContentsSortOrdersNewViews) {
    auto firstImportances = [](IMAPIFolder* folder) {
        Ref<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> column{1, {PR_IMPORTANCE}};
        EXPECT_EQ(table->SetColumns(column.AsTagArray(), 0), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->QueryRows(10, 0, &rows), S_OK);
        std::vector<LONG> out;
        for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
            out.push_back(rows->aRow[i].lpProps[0].Value.l);
        }
        FreeProws(rows);
        return out;
    };
    std::vector<BYTE> id;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
        Ref<IMAPIFolder> folder;
        MakeFolder(top.get(), "Sorted", folder);
        for (LONG importance : {1, 2, 0}) {
            SaveMessage(folder.get(), u"m", importance);
        }
        EXPECT_EQ(firstImportances(folder.get()), (std::vector<LONG>{1, 2, 0}));
        SizedSSortOrderSet<1> order{1, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}}};
        ASSERT_EQ(folder->SaveContentsSort(order.AsSortOrderSet(), 0), S_OK);
        EXPECT_EQ(firstImportances(folder.get()), (std::vector<LONG>{2, 1, 0}));
        SizedSSortOrderSet<1> byName{1, 0, 0, {{PR_DISPLAY_NAME_W, 0x80}}};
        EXPECT_NE(folder->SaveContentsSort(byName.AsSortOrderSet(), 0), S_OK);
        id = EntryIdOf(folder.get());
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    ASSERT_EQ(OpenById(store.get(), id, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&folder)), S_OK);
    EXPECT_EQ(firstImportances(folder.get()), (std::vector<LONG>{2, 1, 0}));
}

// A file of the first version (no journal, no searches) is brought up to date at its first open.
TEST_F(LocalStoreChangesTest, AFileOfTheFirstVersionGetsTheJournal) {
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE journal; DROP TABLE searches; PRAGMA user_version=1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    ObjectSink all;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, &all, &connection), S_OK);
    SaveMessage(top.get(), u"after the upgrade", 0);
    EXPECT_EQ(all.WaitFor(1).size(), 1u);
    EXPECT_EQ(store->Unadvise(connection), S_OK);
}

// ---- Copies to another store

// The names of a folder's subfolders, every level, as "depth:name", and its messages' count.
void Describe(IMAPIFolder* folder, int depth, std::vector<std::string>* out) {
    Ref<IMAPITable> table;
    ASSERT_EQ(folder->GetHierarchyTable(0, &table), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        std::string name;
        for (const char16_t* c = rows->aRow[i].lpProps[1].Value.lpszW; *c != 0; ++c) {
            name += static_cast<char>(*c);
        }
        ULONG type = 0;
        Ref<IMAPIFolder> sub;
        ASSERT_EQ(folder->OpenEntry(rows->aRow[i].lpProps[0].Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(rows->aRow[i].lpProps[0].Value.bin.lpb), nullptr, 0,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&sub)),
                  S_OK);
        Ref<IMAPITable> contents;
        ASSERT_EQ(sub->GetContentsTable(0, &contents), S_OK);
        ULONG count = 0;
        ASSERT_EQ(contents->GetRowCount(0, &count), S_OK);
        out->push_back(std::to_string(depth) + ":" + name + ":" + std::to_string(count));
        Describe(sub.get(), depth + 1, out);
    }
    FreeProws(rows);
}

// A private property of the wrappers' range, copied like any other.
constexpr ULONG kPrivate = PROP_TAG(PT_LONG, 0x32E5);

// The private property of every message below a folder, every level.
void PrivateValues(IMAPIFolder* folder, std::vector<LONG>* out) {
    Ref<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, &contents), S_OK);
    SizedSPropTagArray<1> idColumn{1, {PR_ENTRYID}};
    ASSERT_EQ(contents->SetColumns(idColumn.AsTagArray(), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(contents->QueryRows(100, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        ULONG type = 0;
        Ref<IMessage> message;
        ASSERT_EQ(folder->OpenEntry(rows->aRow[i].lpProps[0].Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(rows->aRow[i].lpProps[0].Value.bin.lpb), nullptr, 0,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        LPSPropValue value = nullptr;
        ASSERT_EQ(HrGetOneProp(message.get(), kPrivate, &value), S_OK);
        out->push_back(value->Value.l);
        MAPIFreeBuffer(value);
    }
    FreeProws(rows);
    Ref<IMAPITable> table;
    ASSERT_EQ(folder->GetHierarchyTable(0, &table), S_OK);
    ASSERT_EQ(table->SetColumns(idColumn.AsTagArray(), 0), S_OK);
    ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        ULONG type = 0;
        Ref<IMAPIFolder> sub;
        ASSERT_EQ(folder->OpenEntry(rows->aRow[i].lpProps[0].Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(rows->aRow[i].lpProps[0].Value.bin.lpb), nullptr, 0,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&sub)),
                  S_OK);
        PrivateValues(sub.get(), out);
    }
    FreeProws(rows);
}

// A three-level subtree ("Projects" > "Alpha" > "Notes"), each level with a message carrying a
// private property, copied or moved to another store: a memory store of the tests' own, or
// another local store; a name the destination holds already collides and leaves the source.
TEST_F(LocalStoreChangesTest, FoldersAndMessagesGoToAnotherStore) {
    enum class Dest { Memory, Local };
    struct Case {
        const char* what;
        Dest dest;
        ULONG flags;
        bool collide;
        std::vector<std::string> expected;  // the destination's tree after the copy
        bool sourceStays;
        HRESULT result;
    } cases[] = {
        {"copy with subfolders to memory", Dest::Memory, COPY_SUBFOLDERS, false,
         {"0:Projects:1", "1:Alpha:1", "2:Notes:1"}, true, S_OK},
        {"copy of the top only to memory", Dest::Memory, 0, false, {"0:Projects:1"}, true, S_OK},
        {"move to a local store", Dest::Local, FOLDER_MOVE, false, {"0:Projects:1", "1:Alpha:1", "2:Notes:1"}, false,
         S_OK},
        {"a colliding name", Dest::Local, FOLDER_MOVE, true, {"0:Projects:0"}, true, MAPI_E_COLLISION},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        path_ = directory_ / ("source" + std::to_string(round++) + ".db");
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
        Ref<IMAPIFolder> projects;
        MakeFolder(top.get(), "Projects", projects);
        Ref<IMAPIFolder> alpha;
        MakeFolder(projects.get(), "Alpha", alpha);
        Ref<IMAPIFolder> notes;
        MakeFolder(alpha.get(), "Notes", notes);
        LONG value = 1;
        for (IMAPIFolder* folder : {projects.get(), alpha.get(), notes.get()}) {
            Ref<IMessage> message;
            ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
            ASSERT_EQ(SetLongProp(message.get(), kPrivate, value++), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        std::vector<BYTE> projectsId = EntryIdOf(projects.get());

        Ref<mapi::test::MemoryStore> memory(c.dest == Dest::Memory ? mapi::test::MemoryStore::Create(24) : nullptr);
        Ref<IMsgStore> other;
        Ref<IMAPIFolder> destTop;
        if (c.dest == Dest::Memory) {
            *&destTop = memory->IpmSubtree();
            destTop->AddRef();
        } else {
            ASSERT_EQ(OpenLocalStore(directory_ / ("dest" + std::to_string(round) + ".db"), {}, &other), S_OK);
            Ref<IMAPIFolder> otherTop;
            ASSERT_EQ(test::OpenSubtree(other.get(), &otherTop), S_OK);
            MakeFolder(otherTop.get(), "Destination", destTop);
            if (c.collide) {
                Ref<IMAPIFolder> existing;
                MakeFolder(destTop.get(), "Projects", existing);
            }
        }
        EXPECT_EQ(top->CopyFolder(static_cast<ULONG>(projectsId.size()), reinterpret_cast<LPENTRYID>(projectsId.data()),
                                  nullptr, destTop.get(), nullptr, 0, nullptr, c.flags),
                  c.result);
        std::vector<std::string> tree;
        Describe(destTop.get(), 0, &tree);
        EXPECT_EQ(tree, c.expected);
        if (c.result == S_OK) {
            std::vector<LONG> values;
            PrivateValues(destTop.get(), &values);
            std::sort(values.begin(), values.end());
            EXPECT_EQ(values, (c.flags == 0 ? std::vector<LONG>{1} : std::vector<LONG>{1, 2, 3}));
        }
        Ref<IMAPIFolder> still;
        EXPECT_EQ(OpenById(store.get(), projectsId, 0, reinterpret_cast<IUnknown**>(&still)),
                  c.sourceStays ? S_OK : MAPI_E_NOT_FOUND);
    }
}

// Messages moved to another store: new entry identifiers there, every property with them, gone
// from the source.
TEST_F(LocalStoreChangesTest, MessagesMoveToAnotherStore) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    std::vector<std::vector<BYTE>> ids;
    for (LONG i = 0; i < 3; ++i) {
        Ref<IMessage> message;
        ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(SetLongProp(message.get(), kPrivate, 40 + i), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        ids.push_back(EntryIdOf(message.get()));
    }
    Ref<IMsgStore> other;
    ASSERT_EQ(OpenLocalStore(directory_ / "other.db", {}, &other), S_OK);
    Ref<IMAPIFolder> otherTop;
    ASSERT_EQ(test::OpenSubtree(other.get(), &otherTop), S_OK);
    Ref<IMAPIFolder> destTop;
    MakeFolder(otherTop.get(), "Destination", destTop);
    SBinary bins[2] = {{static_cast<ULONG>(ids[0].size()), ids[0].data()},
                       {static_cast<ULONG>(ids[2].size()), ids[2].data()}};
    ENTRYLIST list{2, bins};
    ASSERT_EQ(top->CopyMessages(&list, nullptr, destTop.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
    std::vector<LONG> values;
    PrivateValues(destTop.get(), &values);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<LONG>{40, 42}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Ref<IMessage> message;
        EXPECT_EQ(OpenById(store.get(), ids[i], 0, reinterpret_cast<IUnknown**>(&message)),
                  i == 1 ? S_OK : MAPI_E_NOT_FOUND);
    }
}

}  // namespace
}  // namespace mapi::localstore
