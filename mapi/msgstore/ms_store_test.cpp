// The server store over the fake back end: its interfaces, entry comparison, OpenEntry (the root
// folder, the asked interface, the open-message cache), OpenEntries in one request, OpenAllFolders'
// capacity, Advise's keys, the IPC key's mailbox mark, and a constructor that fails.
#include "mapi/msgstore/ms_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/common/backend/open_objects_callback.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/values/ca_exception.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/notify_functions.h"

namespace sorvan {
namespace {

using testing::AsEntryId;
using testing::kContainer;
using testing::kInbox;
using testing::kIpmSubtree;
using testing::kMapiRoot;
using testing::kUser;
using testing::StoreObject;

// Cases in this suite follow one pattern: script the fake back end's answers, call the store, then
// check the result together with how many requests reached the fake. The opened_ and openFlags_
// lists, the fake's call counts and the support object's log keep growing across the cases of a
// loop, so a loop either clears them or compares with a value read beforehand.
class StoreTest : public testing::StoreSuite {};

TEST_F(StoreTest, QueryInterfaceAnswersTheStoreInterfacesOnly) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        IID iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IMAPIProp", IID_IMAPIProp, S_OK},
        {"IMsgStore", IID_IMsgStore, S_OK},
        {"own IMAPIProp", IID_SORVAN_IMAPIProp, S_OK},
        {"own IMsgStore", IID_SORVAN_IMsgStore, S_OK},
        {"IMAPIFolder", IID_IMAPIFolder, MAPI_E_INTERFACE_NOT_SUPPORTED},
        {"IMessage", IID_IMessage, MAPI_E_INTERFACE_NOT_SUPPORTED},
        {"own IMessage", IID_SORVAN_IMessage, MAPI_E_INTERFACE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The out pointer starts as a non-null marker, so a refusal passes only if QueryInterface
        // itself writes null.
        void* object = reinterpret_cast<void*>(1);
        ASSERT_EQ(store->QueryInterface(c.iid, &object), c.expected);
        if (c.expected == S_OK) {
            // Every accepted IID yields the same address as the IMsgStore base, including the
            // plain IUnknown request and the store's own two IIDs.
            EXPECT_EQ(object, static_cast<IMsgStore*>(store));
            // QueryInterface added exactly one reference; giving it back leaves the one that was
            // there before the loop, which is why the count is 1 in each round and the store
            // survives to the next case.
            EXPECT_EQ(store->Release(), 1u);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    EXPECT_EQ(store->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST_F(StoreTest, CompareEntryIdsLooksAtTheTypeWithoutTheAssociatedBitAndAtBytes22And23) {
    CMsgStore* store = MakeStore();
    const StoreEntryId base = StoreObject(5, 40, kInbox);
    struct Case {
        const char* name;
        // Each change edits one field of the second ID only. The lambdas capture nothing, so they
        // convert to this plain function pointer.
        void (*change)(StoreEntryId&);
        ULONG expected;
    };
    // Equal rows show which bits are masked out. Type 5 with 0x80 set becomes 0x85 and still
    // matches 5, while type 3 does not; the version, all identifying numbers and the last byte of
    // the provider UID count in full.
    const Case cases[] = {
        {"the same", [](StoreEntryId&) {}, TRUE},
        {"flags bytes 0-3", [](StoreEntryId& id) { id.flags[2] = 0x80; }, TRUE},
        {"associated bit", [](StoreEntryId& id) { id.type |= kEntryIdAssociated; }, TRUE},
        {"high bits of byte 21", [](StoreEntryId& id) { id.type |= 0x80; }, TRUE},
        {"bytes 22-23", [](StoreEntryId& id) { id.attachmentNumber = 1; }, FALSE},
        {"object type", [](StoreEntryId& id) { id.type = 3; }, FALSE},
        {"version", [](StoreEntryId& id) { id.version = 3; }, FALSE},
        {"provider UID", [](StoreEntryId& id) { id.providerUid.ab[15] ^= 1; }, FALSE},
        {"owner", [](StoreEntryId& id) { id.owner += 1; }, FALSE},
        {"object number", [](StoreEntryId& id) { id.objectNumber += 1; }, FALSE},
        {"folder number", [](StoreEntryId& id) { id.folderNumber += 1; }, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies start from the untouched base, so a change made by one row cannot leak into
        // the next.
        StoreEntryId first = base;
        StoreEntryId second = base;
        c.change(second);
        // 99 is neither TRUE nor FALSE, so the check below fails if the call leaves the result
        // unwritten.
        ULONG result = 99;
        ASSERT_EQ(store->CompareEntryIDs(36, AsEntryId(first), 36, AsEntryId(second), 0, &result), S_OK);
        EXPECT_EQ(result, c.expected);
    }
    StoreEntryId id = base;
    ULONG result = 99;
    // One byte short of the 36-byte ID is an error, but the result must still be set to FALSE for
    // callers that look only at it.
    EXPECT_EQ(store->CompareEntryIDs(35, AsEntryId(id), 36, AsEntryId(id), 0, &result),
              MAPI_E_UNKNOWN_ENTRYID);
    EXPECT_EQ(result, static_cast<ULONG>(FALSE));
    // A missing ID, unlike a short one, is no error: the call succeeds and reports that the two
    // are different.
    EXPECT_EQ(store->CompareEntryIDs(36, nullptr, 36, AsEntryId(id), 0, &result), S_OK);
    EXPECT_EQ(result, static_cast<ULONG>(FALSE));
}

TEST_F(StoreTest, OpenEntryWithoutEntryIdOrWithTheMapiRootOpensTheRootFolder) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        // Selects between passing size 36 with the ID and passing size 0 with a null pointer.
        bool given;
        StoreEntryId id;
    };
    const Case cases[] = {
        {"no entry ID", false, {}},
        {"the MAPI root folder", true, StoreObject(3, kMapiRoot)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below demand exactly one recorded open and read entry 0, so what the previous
        // case recorded has to go first.
        opened_.clear();
        ScriptOpens(1, StoreObject(1, 0));
        StoreEntryId id = c.id;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(
            store->OpenEntry(c.given ? 36 : 0, c.given ? AsEntryId(id) : nullptr, nullptr, 0, &type, &object),
            S_OK);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(type, MAPI_FOLDER);
        // With no ID given, the store has to build the root folder's complete ID itself: number,
        // owner, type and provider UID are each compared with what the back end was asked for.
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0].objectNumber, kMapiRoot);
        EXPECT_EQ(opened_[0].owner, kUser);
        EXPECT_EQ(opened_[0].type, MAPI_FOLDER);
        EXPECT_EQ(std::memcmp(&opened_[0].providerUid, &kStoreProviderUid, sizeof(MAPIUID)), 0);
        // The cast goes down in two steps, from IUnknown to the interface that was handed out and
        // from there to the class, so that it retraces the path by which the pointer was produced.
        auto* folder = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
        EXPECT_EQ(folder->EntryId().objectNumber, kMapiRoot);
        EXPECT_EQ(folder->ParentId().objectNumber, 0u);
        // A count of zero shows that the caller held the only reference: an opened folder, unlike
        // an opened message, is not kept by the store.
        EXPECT_EQ(object->Release(), 0u);
    }
    // The caller passed flags of 0, so the Unicode flag was added by the store on its way to the
    // back end. Only that bit is compared.
    EXPECT_EQ(openFlags_[0] & MAPI_UNICODE, MAPI_UNICODE);
}

TEST_F(StoreTest, OpenEntryRefusesWhatItCannotOpen) {
    // The store is given read access alone, which is what makes the MAPI_MODIFY row fail; the
    // other rows fail whatever the rights are.
    CMsgStore* store = MakeStore(false, u"mail.example.com", u"alice", MAPI_ACCESS_READ);
    StoreEntryId attachment = StoreObject(7, 40, kInbox);
    StoreEntryId badVersion = StoreObject(3, kInbox);
    badVersion.version = 1;
    StoreEntryId folder = StoreObject(3, kInbox);
    struct Case {
        const char* name;
        ULONG size;
        StoreEntryId* id;
        ULONG flags;
        HRESULT expected;
        // Tells whether the refusal is also stored as the last error. Malformed IDs are turned
        // away without touching it, whereas a well-formed ID that cannot be opened leaves its code
        // there.
        bool recorded;
    };
    // The short row passes a valid folder ID with a size of 20, so the length alone causes the
    // refusal.
    const Case cases[] = {
        {"attachment", 36, &attachment, 0, MAPI_E_NOT_FOUND, true},
        {"wrong version", 36, &badVersion, 0, MAPI_E_INVALID_ENTRYID, false},
        {"short", 20, &folder, 0, MAPI_E_INVALID_ENTRYID, false},
        {"modify on a read-only store", 36, &folder, MAPI_MODIFY, E_ACCESSDENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the last error keeps the code recorded by one row from being taken for that of
        // the next, which matters for the rows that expect S_OK here.
        store->Generic().SetLastError(S_OK);
        ULONG type = 9;
        LPUNKNOWN object = reinterpret_cast<LPUNKNOWN>(1);
        EXPECT_EQ(store->OpenEntry(c.size, AsEntryId(*c.id), nullptr, c.flags, &type, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(store->Generic().LastError(), c.recorded ? c.expected : S_OK);
    }
    // All four refusals are decided locally; no request may reach the back end.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), 0u);
}

// A folder asked for as a message (or the reverse) is refused instead of handed out through the
// wrong interface.
TEST_F(StoreTest, OpenEntryHandsTheObjectOutThroughTheAskedInterface) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        StoreEntryId id;
        const IID* iid;
        HRESULT expected;
    };
    // The message rows use different object numbers, 41 to 43, so that none can be answered from
    // the open-message cache with an object an earlier row opened.
    const Case cases[] = {
        {"folder, no interface", StoreObject(3, kInbox), nullptr, S_OK},
        {"folder as IMAPIFolder", StoreObject(3, kInbox), &IID_IMAPIFolder, S_OK},
        {"folder as IMAPIContainer", StoreObject(3, kInbox), &IID_IMAPIContainer, S_OK},
        {"folder as IMessage", StoreObject(3, kInbox), &IID_IMessage, MAPI_E_INTERFACE_NOT_SUPPORTED},
        {"message as IMessage", StoreObject(5, 41, kInbox), &IID_IMessage, S_OK},
        {"message as own IMessage", StoreObject(5, 42, kInbox), &IID_SORVAN_IMessage, S_OK},
        {"message as IMAPIFolder", StoreObject(5, 43, kInbox), &IID_IMAPIFolder,
         MAPI_E_INTERFACE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptOpens(1);
        StoreEntryId id = c.id;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(store->OpenEntry(36, AsEntryId(id), c.iid, 0, &type, &object), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(object, nullptr);
            // A refused open hands out nothing, so there is no reference to release.
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(type, static_cast<ULONG>(c.id.type));
        void* again = nullptr;
        // Without an asked interface the object is queried for IUnknown instead. Getting the same
        // address back shows that the pointer already was the asked interface, not merely some
        // base of the object.
        ASSERT_EQ(object->QueryInterface(c.iid != nullptr ? *c.iid : IID_IUnknown, &again), S_OK);
        EXPECT_EQ(again, object);
        // Two references are held at this point, one from QueryInterface and one from OpenEntry,
        // and each is given back once.
        static_cast<IUnknown*>(again)->Release();
        object->Release();
    }
    // The cache still holds the last message after the caller's release; emptying it lets that
    // object go.
    store->MessageCache().Reset();
}

TEST_F(StoreTest, TheMessageCacheHandsAMessageOutAgainOnlyWhenNobodyElseHoldsIt) {
    CMsgStore* store = MakeStore();
    StoreEntryId message = StoreObject(5, 40, kInbox);
    // Opens the same message with the given flags and returns true if the back end was asked,
    // false if the cache answered. The answer is scripted each time because the helper cannot know
    // beforehand which it will be.
    auto open = [&](ULONG flags, LPUNKNOWN* object) {
        ULONG type = 0;
        // The fake's count runs on through the whole test, so only its change across this one open
        // is meaningful.
        const std::size_t before = fake_->CallCount(BackEndOp::kOpenObject);
        ScriptOpens(1);
        EXPECT_EQ(store->OpenEntry(36, AsEntryId(message), nullptr, flags, &type, object), S_OK);
        EXPECT_EQ(type, MAPI_MESSAGE);
        // An answer left unused serves a later open: they are all alike.
        return fake_->CallCount(BackEndOp::kOpenObject) != before;
    };
    LPUNKNOWN first = nullptr;
    // The cache starts empty, so this open must reach the server, and it leaves the message
    // cached.
    ASSERT_TRUE(open(0, &first));
    EXPECT_FALSE(store->MessageCache().IsEmpty());

    // Still held by the first caller: a second object comes from the server.
    LPUNKNOWN second = nullptr;
    EXPECT_TRUE(open(0, &second));
    // Both objects are alive at this moment, so different addresses prove that they are two
    // objects.
    EXPECT_NE(second, first);
    first->Release();

    // `second` is the cached one now; released, it comes back without the server.
    second->Release();
    LPUNKNOWN third = nullptr;
    EXPECT_FALSE(open(0, &third));
    // The same address comes back although the caller had released it: the cache's own reference
    // kept the object alive.
    EXPECT_EQ(third, second);
    third->Release();

    // Other flags miss.
    LPUNKNOWN fourth = nullptr;
    // The message is free in the cache again and only the flags differ, so the miss shows that the
    // flags belong to what the cache matches on.
    EXPECT_TRUE(open(MAPI_MODIFY, &fourth));
    fourth->Release();

    // Another message's ID misses; a reset empties the cache.
    StoreEntryId other = StoreObject(5, 41, kInbox);
    // The flags equal those of the message opened last, so only the different object number can
    // cause this miss. A null ID is accepted by the lookup and finds nothing.
    EXPECT_EQ(store->MessageCache().Find(&other, MAPI_MODIFY), nullptr);
    EXPECT_EQ(store->MessageCache().Find(nullptr, MAPI_MODIFY), nullptr);
    store->MessageCache().Reset();
    EXPECT_TRUE(store->MessageCache().IsEmpty());
}

TEST_F(StoreTest, MessageAccessFollowsTheFlagsAndTheStoresRights) {
    struct Case {
        const char* name;
        ULONG storeAccess;
        ULONG flags;
        ULONG expected;
    };
    // What a message grants is the asked access cut down to the store's rights. With flags 0 it is
    // read only, even where the store allows more. MAPI_MODIFY brings delete along, but the last
    // row's store lacks delete, so read and modify remain. Best access on a read-only store falls
    // back to read, where a plain MAPI_MODIFY open would be refused.
    const Case cases[] = {
        {"read", 0x3F, 0, MAPI_ACCESS_READ},
        {"modify", 0x3F, MAPI_MODIFY, MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE},
        {"best access", 0x3F, MAPI_BEST_ACCESS, MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE},
        {"best access, read-only store", MAPI_ACCESS_READ, MAPI_BEST_ACCESS, MAPI_ACCESS_READ},
        {"modify, store without delete", MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY, MAPI_MODIFY,
         MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rights are fixed when the store is made, so each row needs a store of its own.
        CMsgStore* store = MakeStore(false, u"mail.example.com", u"alice", c.storeAccess);
        ScriptOpens(1);
        StoreEntryId id = StoreObject(5, 40, kInbox);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(store->OpenEntry(36, AsEntryId(id), nullptr, c.flags, &type, &object), S_OK);
        auto* message = static_cast<CMessage*>(static_cast<IMessage*>(object));
        EXPECT_EQ(message->Access(), c.expected);
        EXPECT_EQ(message->ParentId().objectNumber, kInbox);
        object->Release();
        store->MessageCache().Reset();
    }
}

// Three messages of one folder come with one request, each at its entry's place whatever order
// the server answers in; one that no entry asked for is dropped.
TEST_F(StoreTest, OpenEntriesOfMessagesOfOneFolderIsOneRequest) {
    CMsgStore* store = MakeStore();
    StoreEntryId ids[3] = {StoreObject(5, 5, kInbox), StoreObject(5, 6, kInbox), StoreObject(5, 7, kInbox)};
    SBinary bins[3];
    for (int k = 0; k < 3; ++k) {
        // Each SBinary points into ids and the list points at bins, with nothing copied, so both
        // arrays must stay in place until OpenEntries has returned.
        bins[k] = {36, reinterpret_cast<LPBYTE>(&ids[k])};
    }
    ENTRYLIST list{3, bins};
    // The lambda fills these by reference and the checks after the call read them, so they are
    // declared outside it.
    std::vector<std::uint32_t> asked;
    StoreEntryId askedFolder{};
    fake_->ScriptOpenObjects([&](ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                 NamedPropCache*, OpenObjectsCallback* callback, bool) {
        // The caller passes flags of 0 further down; the Unicode bit is the store's addition, as
        // for a single open.
        EXPECT_EQ(flags & MAPI_UNICODE, MAPI_UNICODE);
        askedFolder = folder;
        for (std::size_t k = 0; k < uids.Size(); ++k) {
            asked.push_back(uids.GetAt(k));
        }
        // The answers come as 7, 99, 5, 6. Placed by arrival, 7 would land at index 0, yet it
        // belongs at index 2; 99 was not asked for and must neither take a place nor shift the
        // others.
        for (ULONG uid : {7u, 99u, 5u, 6u}) {
            callback->OpenObject(std::make_unique<PropValueList>(), 0x3F, kUser, kInbox, uid, nullptr,
                                 nullptr);
        }
        return S_OK;
    });
    LPUNKNOWN objects[3] = {};
    ULONG types[3] = {};
    ASSERT_EQ(store->OpenEntries(&list, nullptr, 0, types, objects), S_OK);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObjects), 1u);
    // Once the batch has answered all three entries, no single opens may follow.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), 0u);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{5, 6, 7}));
    // The back end is asked about a folder, but the list names only messages, so the store derives
    // the folder's ID from them: type folder, the messages' folder number as its object number,
    // and their owner.
    EXPECT_EQ(askedFolder.type, MAPI_FOLDER);
    EXPECT_EQ(askedFolder.objectNumber, kInbox);
    EXPECT_EQ(askedFolder.owner, kUser);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(objects[k], nullptr);
        EXPECT_EQ(types[k], MAPI_MESSAGE);
        auto* message = static_cast<CMessage*>(static_cast<IMessage*>(objects[k]));
        // The number is compared with the entry at the same index, which is what proves the
        // answers were sorted into place.
        EXPECT_EQ(message->EntryId().objectNumber, ids[k].objectNumber);
        EXPECT_EQ(message->EntryId().folderNumber, kInbox);
        objects[k]->Release();
    }
    // Messages opened as a batch bypass the open-message cache; only the opens of single messages
    // fill it.
    EXPECT_TRUE(store->MessageCache().IsEmpty());
}

TEST_F(StoreTest, OpenEntriesGoesOneByOneForMixedEntriesOrAnEmptyAnswer) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        std::vector<StoreEntryId> ids;
        const IID* iid;
        bool emptyBatch;  // the one request is made and answers nothing
    };
    // The first two rows break the condition that all entries are messages of one folder. The
    // third meets it but asks for IMAPIProp, which also rules the batch out. The last one
    // qualifies, and its batch delivers no object.
    const Case cases[] = {
        {"two folders", {StoreObject(5, 5, kInbox), StoreObject(5, 6, kInbox + 1)}, nullptr, false},
        {"a folder among them", {StoreObject(5, 5, kInbox), StoreObject(3, kInbox)}, nullptr, false},
        {"asked as IMAPIProp", {StoreObject(5, 5, kInbox), StoreObject(5, 6, kInbox)}, &IID_IMAPIProp, false},
        {"batch answers nothing", {StoreObject(5, 5, kInbox), StoreObject(5, 6, kInbox)}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are compared as absolute numbers below, so each row has to start from zero.
        fake_->ClearCalls();
        std::vector<StoreEntryId> ids = c.ids;
        std::vector<SBinary> bins;
        // The loop variable must be a reference: the SBinary keeps its address, and a copy would
        // be gone after each round. The ids vector is not resized afterwards, so the addresses
        // stay valid.
        for (StoreEntryId& id : ids) {
            bins.push_back({36, reinterpret_cast<LPBYTE>(&id)});
        }
        ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
        if (c.emptyBatch) {
            // The batch succeeds without making a single callback, so every entry is still
            // unanswered when it returns.
            fake_->ScriptResult(BackEndOp::kOpenObjects, S_OK);
        }
        ScriptOpens(static_cast<int>(ids.size()));
        std::vector<LPUNKNOWN> objects(ids.size());
        // The array for the object types is optional; null is passed here.
        ASSERT_EQ(store->OpenEntries(&list, c.iid, 0, nullptr, objects.data()), S_OK);
        EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObjects), c.emptyBatch ? 1u : 0u);
        // In the empty-batch row the total is three requests: one batch, followed by one open for
        // each of the two messages.
        EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), ids.size());
        for (LPUNKNOWN object : objects) {
            ASSERT_NE(object, nullptr);
            object->Release();
        }
        store->MessageCache().Reset();
    }
}

TEST_F(StoreTest, OpenEntriesRefusesBadArguments) {
    CMsgStore* store = MakeStore();
    StoreEntryId good = StoreObject(5, 5, kInbox);
    StoreEntryId bad = StoreObject(5, 6, kInbox);
    // Only the second entry is bad. The good one in front of it shows whether the list is checked
    // as a whole or opened as it is read.
    bad.version = 9;
    SBinary bins[2] = {{36, reinterpret_cast<LPBYTE>(&good)}, {36, reinterpret_cast<LPBYTE>(&bad)}};
    ENTRYLIST list{2, bins};
    ENTRYLIST empty{0, nullptr};
    LPUNKNOWN objects[2] = {};
    EXPECT_EQ(store->OpenEntries(nullptr, nullptr, 0, nullptr, objects), E_FAIL);
    EXPECT_EQ(store->OpenEntries(&list, nullptr, 0, nullptr, nullptr), E_FAIL);
    // An empty list succeeds even without an array for the objects, although the same null array
    // is an error for the list of two just above.
    EXPECT_EQ(store->OpenEntries(&empty, nullptr, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(store->OpenEntries(&list, nullptr, 0, nullptr, objects), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(objects[0], nullptr);
    // The sum of both kinds of request is zero: all IDs are checked before any request is made, so
    // one bad entry keeps the good one from being opened too.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObjects) + fake_->CallCount(BackEndOp::kOpenObject), 0u);
}

// The given folder takes the first place; the count says how many there are even when the
// capacity holds fewer.
TEST_F(StoreTest, OpenAllFoldersStoresWhatFitsAndCountsEveryFolder) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        ULONG capacity;
        bool given;
        ULONG folder;
        ULONG expectedRoot;
    };
    // The last column is the folder the back end is asked to list from. It is the given folder,
    // with one exception: for the IPM subtree the store asks for its container instead. Without an
    // entry ID the listing starts at the MAPI root.
    const Case cases[] = {
        {"capacity 1, no entry ID", 1, false, 0, kMapiRoot},
        {"capacity 4, the IPM subtree", 4, true, kIpmSubtree, kContainer},
        {"capacity 2, the inbox", 2, true, kInbox, kInbox},
        {"capacity 0", 0, true, kInbox, kInbox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder for the first place is opened by a request of its own, apart from the
        // listing, and this is its answer.
        ScriptOpens(1, StoreObject(3, kMapiRoot));
        StoreEntryId root{};
        fake_->ScriptOpenAllFolders(
            [&](ULONG, const StoreEntryId& folder, OpenObjectsCallback* callback, bool) {
                root = folder;
                // The listing reports three folders; together with the given one they make the
                // count of 4 expected in every row, whatever the capacity.
                for (ULONG number : {200u, 201u, 202u}) {
                    callback->OpenObject(std::make_unique<PropValueList>(), 0x3F, kUser, number,
                                         static_cast<ULONG>(-1), nullptr, nullptr);
                }
                return S_OK;
            });
        StoreEntryId id = StoreObject(3, c.folder);
        // One slot more than the capacity, all filled with a marker: the slots within the capacity
        // must be overwritten and the extra one must not.
        std::vector<IMAPIFolder*> folders(c.capacity + 1, reinterpret_cast<IMAPIFolder*>(1));
        // The count works in both directions: on entry it is the array's capacity, on return the
        // number of folders found.
        ULONG count = c.capacity;
        // With a capacity of 0 the array may be null, which lets a caller ask for the number of
        // folders alone.
        ASSERT_EQ(store->OpenAllFolders(c.given ? 36 : 0, c.given ? AsEntryId(id) : nullptr, 0, &count,
                                        c.capacity != 0 ? folders.data() : nullptr),
                  S_OK);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(root.objectNumber, c.expectedRoot);
        for (ULONG k = 0; k < c.capacity; ++k) {
            ASSERT_NE(folders[k], nullptr);
            // Place 0 holds the given folder, or the root if none was given. The listed ones
            // follow from 200 on: k = 1 gives 199 + 1 = 200, and k = 3 gives 202. With a capacity
            // of 2, folders 201 and 202 are counted but not stored.
            const ULONG expected = k == 0 ? (c.given ? c.folder : kMapiRoot) : 199 + k;
            EXPECT_EQ(static_cast<CMAPIFolder*>(folders[k])->EntryId().objectNumber, expected);
            folders[k]->Release();
        }
        EXPECT_EQ(folders[c.capacity], reinterpret_cast<IMAPIFolder*>(1));  // nothing past the capacity
    }
}

TEST_F(StoreTest, OpenAllFoldersRefusesBadArguments) {
    CMsgStore* store = MakeStore();
    StoreEntryId message = StoreObject(5, 5, kInbox);
    StoreEntryId bad = StoreObject(3, kInbox);
    bad.version = 7;
    IMAPIFolder* folders[2] = {};
    struct Case {
        const char* name;
        ULONG size;
        StoreEntryId* id;
        HRESULT expected;
    };
    // A well-formed ID of the wrong kind gets a different code from a malformed one. The short row
    // reuses the message's ID with a size of 12, and the length is judged before the type.
    const Case cases[] = {
        {"a message", 36, &message, MAPI_E_NO_SUPPORT},
        {"bad entry ID", 36, &bad, MAPI_E_INVALID_ENTRYID},
        {"short entry ID", 12, &message, MAPI_E_INVALID_ENTRYID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, because a refused call writes 0 into it.
        ULONG count = 2;
        EXPECT_EQ(store->OpenAllFolders(c.size, AsEntryId(*c.id), 0, &count, folders), c.expected);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(folders[0], nullptr);
    }
    EXPECT_EQ(store->OpenAllFolders(0, nullptr, 0, nullptr, folders), MAPI_E_INVALID_PARAMETER);
    ULONG count = 3;
    // A null array is refused here because the count announces room for three; it is allowed only
    // with a count of 0. The count is cleared all the same.
    EXPECT_EQ(store->OpenAllFolders(0, nullptr, 0, &count, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenAllFolders), 0u);
}

TEST_F(StoreTest, AdviseChoosesTheKeyByTheEntryId) {
    CMsgStore* store = MakeStore();
    LPMAPIADVISESINK sink = nullptr;
    // The callback does nothing, since this test looks only at how the subscriptions are made and
    // not at what they deliver.
    ASSERT_EQ(HrAllocAdviseSink([](LPVOID, ULONG, LPNOTIFICATION) -> LONG { return 0; }, nullptr, &sink),
              S_OK);
    // A copy is needed because Advise takes a pointer to non-const memory.
    std::vector<BYTE> wrapped = kWrapped;
    StoreEntryId folder = StoreObject(3, kInbox);
    StoreEntryId bad = StoreObject(3, kInbox);
    bad.type = 2;
    std::string storeKey;
    // Builds the expected store-wide key in the form the support object logs it: the 16 bytes of
    // the provider UID as upper-case hex, two digits a byte.
    for (BYTE b : std::vector<BYTE>(reinterpret_cast<const BYTE*>(&kStoreProviderUid),
                                    reinterpret_cast<const BYTE*>(&kStoreProviderUid) + 16)) {
        // Two digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        storeKey += digits;
    }
    struct Case {
        const char* name;
        ULONG size;
        LPENTRYID id;
        HRESULT expected;
        ULONG storeWide;  // the count afterwards
        std::size_t keyBytes;
    };
    // The store-wide column is a running total over the rows: the first two raise it to 1 and 2,
    // and neither the folder nor the refused rows change it. A store-wide key has 16 bytes; an
    // object's key is its whole 36-byte entry ID.
    const Case cases[] = {
        {"no entry ID", 0, nullptr, S_OK, 1, 16},
        {"the wrapped store entry ID", static_cast<ULONG>(wrapped.size()),
         reinterpret_cast<LPENTRYID>(wrapped.data()), S_OK, 2, 16},
        {"a folder", 36, AsEntryId(folder), S_OK, 2, 36},
        {"an invalid type", 36, AsEntryId(bad), MAPI_E_INVALID_ENTRYID, 2, 0},
        {"a short ID", 10, AsEntryId(folder), MAPI_E_INVALID_ENTRYID, 2, 0},
    };
    std::vector<ULONG_PTR> connections;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = support_->Calls().size();
        // The marker shows that a refused Advise really writes 0 into the connection.
        ULONG_PTR connection = 77;
        EXPECT_EQ(store->Advise(c.size, c.id, fnevObjectModified, sink, &connection), c.expected);
        EXPECT_EQ(store->StoreWideAdvises(), c.storeWide);
        const std::vector<mapi::host::SupportCall> calls = support_->Calls();
        if (c.expected != S_OK) {
            EXPECT_EQ(connection, 0u);
            // A refused ID must not get as far as a subscription with MAPI.
            EXPECT_EQ(calls.size(), before);
            continue;
        }
        EXPECT_NE(connection, 0u);
        connections.push_back(connection);
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().method, "Subscribe");
        // The log holds hex text, so 16 key bytes appear as 32 characters and 36 as 72.
        EXPECT_EQ(calls.back().detail.size(), c.keyBytes * 2);
        if (c.keyBytes == 16) {
            EXPECT_EQ(calls.back().detail, storeKey);
        }
    }
    for (ULONG_PTR connection : connections) {
        EXPECT_EQ(store->Unadvise(connection), S_OK);
    }
    EXPECT_EQ(store->StoreWideAdvises(), 2u);  // never decreased
    sink->Release();
}

// Object notifications go to the store-wide key when anyone advised the whole store, and to the
// object's own key only when it is advised; the listener hears each, and each empties the cache.
TEST_F(StoreTest, RaisedNotificationsReachTheKeysThatWereAdvised) {
    CMsgStore* store = MakeStore();
    testing::RecordingSink heard;
    store->SetNotificationListener(heard.Sink());
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink([](LPVOID, ULONG, LPNOTIFICATION) -> LONG { return 0; }, nullptr, &sink),
              S_OK);
    StoreEntryId folder = StoreObject(3, kInbox);
    StoreEntryId other = StoreObject(3, kInbox + 1);
    NOTIFICATION modified{};
    modified.ulEventType = fnevObjectModified;
    // Counts only the Notify entries, since the same log also records subscriptions. The number is
    // a running total, so the checks below expect 0, 1, 3 and then 4.
    auto notifyCalls = [&] {
        std::size_t count = 0;
        for (const mapi::host::SupportCall& call : support_->Calls()) {
            count += call.method == "Notify" ? 1 : 0;
        }
        return count;
    };

    // Nobody advised: nothing reaches MAPI or the listener.
    EXPECT_EQ(store->RaiseObjectNotification(&folder, 1, &modified), S_OK);
    EXPECT_EQ(notifyCalls(), 0u);

    // The folder advised: its own key, not another folder's.
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(36, AsEntryId(folder), fnevObjectModified, sink, &connection), S_OK);
    // A message is opened and released just to put something into the cache, so that the
    // notification further down has something to empty.
    ScriptOpens(1);
    StoreEntryId message = StoreObject(5, 40, kInbox);
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    ASSERT_EQ(store->OpenEntry(36, AsEntryId(message), nullptr, 0, &type, &opened), S_OK);
    opened->Release();
    EXPECT_FALSE(store->MessageCache().IsEmpty());
    // A subscription exists by now, but for another folder's key, so this one still goes nowhere.
    EXPECT_EQ(store->RaiseObjectNotification(&other, 1, &modified), S_OK);
    EXPECT_EQ(notifyCalls(), 0u);
    EXPECT_EQ(store->RaiseObjectNotification(&folder, 1, &modified), S_OK);
    EXPECT_EQ(notifyCalls(), 1u);
    // The logged key is twice the entry ID's size in hex digits, which means the folder's own key
    // was used and not the 16-byte store-wide one.
    EXPECT_EQ(support_->Calls().back().detail.size(), 2 * kStoreEntryIdSize);
    EXPECT_TRUE(store->MessageCache().IsEmpty());

    // With a store-wide subscriber as well: both keys, the listener told twice.
    ULONG_PTR wide = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectModified, sink, &wide), S_OK);
    EXPECT_EQ(store->RaiseObjectNotification(&folder, 1, &modified), S_OK);
    // One raise now produces two calls, for the folder's own key and for the store-wide key,
    // taking the total from 1 to 3.
    EXPECT_EQ(notifyCalls(), 3u);
    // Without an entry ID there is no object key to try, so only the store-wide one is notified.
    EXPECT_EQ(store->RaiseObjectNotification(nullptr, 1, &modified), S_OK);
    EXPECT_EQ(notifyCalls(), 4u);
    const std::vector<testing::HeardEvent> events = heard.Events();
    // The listener heard as many events as there were Notify calls. The two raises that matched no
    // key added none.
    ASSERT_EQ(events.size(), 4u);
    for (const testing::HeardEvent& event : events) {
        EXPECT_EQ(event.event, fnevObjectModified);
    }
    // The listener lives in this function while the store outlasts it, so it has to be detached
    // before the test returns.
    store->SetNotificationListener(nullptr);
    EXPECT_EQ(store->Unadvise(connection), S_OK);
    EXPECT_EQ(store->Unadvise(wide), S_OK);
    sink->Release();
}

// The spooler side's folders and messages carry its mark.
TEST_F(StoreTest, ObjectsOfTheSpoolerSideInheritItsMark) {
    for (const bool spoolerSide : {false, true}) {
        SCOPED_TRACE(spoolerSide ? "spooler side" : "store side");
        CMsgStore* store = MakeStore(spoolerSide);
        // Taken by value, since AsEntryId is given a modifiable ID.
        for (StoreEntryId id : {StoreObject(3, kInbox), StoreObject(5, 40, kInbox)}) {
            ScriptOpens(1);
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            ASSERT_EQ(store->OpenEntry(36, AsEntryId(id), nullptr, 0, &type, &object), S_OK);
            // The returned type decides the cast. Folder and message reach CGenericProp through
            // different classes, and going through the wrong one would be undefined behaviour.
            const CGenericProp* generic =
                type == MAPI_FOLDER
                    ? static_cast<CGenericProp*>(static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object)))
                    : static_cast<CGenericProp*>(static_cast<CMessage*>(static_cast<IMessage*>(object)));
            EXPECT_EQ((generic->State() & kStateSpoolerSide) != 0, spoolerSide);
            object->Release();
        }
        // The cached message belongs to this round's store and is let go before the next store is
        // made.
        store->MessageCache().Reset();
    }
}

TEST(MailboxMarkTest, DependsOnServerPortAndAccountWithoutRegardToCase) {
    struct Case {
        const char* name;
        const char16_t* server;
        ULONG port;
        const char16_t* account;
        bool sameAsFirst;
    };
    // Several rows aim at shortcuts in forming the mark. 993 + 0x10000 is 66529, whose low 16 bits
    // are again 993, so the whole port must count. "mail.example.coma" with "lice" joins to the
    // same text as the first row, so the boundary between server and account must count. Case
    // folding covers ASCII letters only.
    const Case cases[] = {
        {"first", u"mail.example.com", 993, u"alice", true},
        {"upper case", u"MAIL.Example.COM", 993, u"Alice", true},
        {"other account", u"mail.example.com", 993, u"bob", false},
        {"other server", u"mail.example.org", 993, u"alice", false},
        {"other port of the same host", u"mail.example.com", 143, u"alice", false},
        {"port differing in its high bytes only", u"mail.example.com", 993 + 0x10000, u"alice", false},
        {"text moved between the two", u"mail.example.coma", 993, u"lice", false},
        {"non-ASCII letter not folded", u"mail.example.com", 993, u"\u0100lice", false},
    };
    // All rows are measured against the first one's mark instead of a fixed number, so the test
    // does not depend on the value the function produces.
    const std::uint32_t first = MailboxMark(cases[0].server, cases[0].port, cases[0].account);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MailboxMark(c.server, c.port, c.account) == first, c.sameAsFirst);
    }
}

// Two profiles whose servers number their events alike must not take each other's events; the
// two sides of one mailbox must share theirs.
TEST_F(StoreTest, TheIpcKeyCarriesTheMailboxMark) {
    CMsgStore* store = MakeStore(false, u"mail.example.com", u"alice");
    // Same mailbox as the first store, but from the spooler side and with its names in different
    // case; neither difference may show in the key.
    CMsgStore* spooler = MakeStore(true, u"Mail.Example.com", u"ALICE");
    CMsgStore* other = MakeStore(false, u"mail.example.com", u"bob");
    const std::vector<BYTE>& key = store->IpcKey();
    ASSERT_EQ(key.size(), kIpcKeySize);
    EXPECT_EQ(std::memcmp(key.data(), &kStoreProviderUid, 16), 0);
    // The text follows the 16-byte provider UID and takes 20 bytes, ending at byte 36.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()) + 16, 20), "Sorvan IPC NOTIF KEY");
    const std::uint32_t mark = MailboxMark(u"mail.example.com", 0, u"alice");  // no port stored
    std::uint32_t stored = 0;
    // Copied out byte by byte, because the position within a byte vector need not be aligned for a
    // 32-bit read.
    std::memcpy(&stored, key.data() + kIpcKeyMarkOffset, 4);
    EXPECT_EQ(stored, mark);
    // From byte 40 on the key is zero to its end, 24 bytes, which makes 64 in all. The four bytes
    // between the text and this tail are the room for the mark.
    EXPECT_EQ(std::vector<BYTE>(key.begin() + 40, key.end()), std::vector<BYTE>(24, 0));
    EXPECT_EQ(spooler->IpcKey(), key);
    EXPECT_NE(other->IpcKey(), key);
    EXPECT_TRUE(spooler->SpoolerSide());
    EXPECT_FALSE(store->SpoolerSide());
}

TEST_F(StoreTest, TheSimpleMethodsAnswerAsTheyShould) {
    CMsgStore* store = MakeStore();
    StoreEntryId id = StoreObject(5, 5, kInbox);
    EXPECT_EQ(store->AbortSubmit(36, AsEntryId(id), 0), MAPI_E_UNABLE_TO_ABORT);
    // The refusal is also kept as the store's last error.
    EXPECT_EQ(store->Generic().LastError(), MAPI_E_UNABLE_TO_ABORT);
    EXPECT_EQ(store->SaveChanges(0), S_OK);
    EXPECT_EQ(store->CopyTo(0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(store->CopyProps(nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), MAPI_E_NO_SUPPORT);
    // The missing output pointer is reported before anything else is attempted.
    EXPECT_EQ(store->GetReceiveFolderTable(0, nullptr), MAPI_E_INVALID_PARAMETER);
    // The outgoing queue and its calls belong to the spooler side.
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(store->GetOutgoingQueue(0, &table), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(store->FinishedMsg(0, 0, nullptr), MAPI_E_NO_SUPPORT);
    LPMAPIERROR error = nullptr;
    ASSERT_EQ(store->GetLastError(MAPI_E_NO_SUPPORT, 0, &error), S_OK);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(error->lpszComponent), kMapiErrorComponent);
    // The error structure was allocated for the caller, who must free it through MAPI's own
    // allocator.
    MAPIFreeBuffer(error);
    // The two arguments become owner and object number in that order; the folder number stays 0,
    // since only an entry inside a folder needs it.
    const StoreEntryId folder = store->MakeFolderEntryId(4, 9);
    EXPECT_EQ(folder.type, MAPI_FOLDER);
    EXPECT_EQ(folder.version, kStoreEntryIdVersion);
    EXPECT_EQ(folder.owner, 4u);
    EXPECT_EQ(folder.objectNumber, 9u);
    EXPECT_EQ(folder.folderNumber, 0u);
    store->InterruptConnection();
    EXPECT_EQ(fake_->CallCount(BackEndOp::kAbortConnection), 1u);
    NOTIFICATION mail{};
    mail.ulEventType = fnevNewMail;
    EXPECT_EQ(store->NotifyNewMail(&mail), MAPI_E_NO_SUPPORT);  // the store side does not publish
}

// A constructor that fails gives back the reference it took on the back end and everything else it
// built (LeakSanitizer sees the rest); the support object was never taken.
TEST_F(StoreTest, AConstructorThatFailsLeavesNothing) {
    struct Case {
        const char* name;
        HRESULT loadResult;
        HRESULT expected;
    };
    const Case cases[] = {
        {"network failure", MAPI_E_NETWORK_ERROR, MAPI_E_NETWORK_ERROR},
        {"no memory", E_OUTOFMEMORY, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        // Makes the constructor fail while it asks for the named property IDs, which is after it
        // has taken its reference on the back end.
        fake_->ScriptResult(BackEndOp::kGetNamedPropIds, c.loadResult);
        // The parameters only point at these values, so they are declared first and outlive the
        // constructor call.
        testing::ServiceValues values(u"mail.example.com", u"alice");
        CMsgStore::Params params;
        params.context = &context_;
        params.support = support_;
        params.serviceProps = values.Values();
        params.backEnd = fake_;
        // S_OK stands for no exception; neither row expects it, so a constructor that succeeds
        // makes the test fail.
        HRESULT thrown = S_OK;
        try {
            // The result is not kept: when a constructor throws, no object exists and the language
            // frees its memory, while whatever it acquired must be given back by its already built
            // members or by its own handling.
            new CMsgStore(std::move(params));
        } catch (const CAException& e) {
            thrown = e.Code();
        }
        EXPECT_EQ(thrown, c.expected);
        EXPECT_EQ(fake_->CallCount(BackEndOp::kAddRef), fake_->CallCount(BackEndOp::kRelease));
        // Without this check the equality above would also hold at zero to zero, with no reference
        // ever taken.
        EXPECT_GE(fake_->CallCount(BackEndOp::kAddRef), 1u);
    }
    // AddRef returns the new count, so 2 means the fixture's reference plus this one. A reference
    // left behind by either failed constructor would make it higher.
    EXPECT_EQ(support_->AddRef(), 2u);  // only the fixture's
    support_->Release();
}

}  // namespace
}  // namespace sorvan
