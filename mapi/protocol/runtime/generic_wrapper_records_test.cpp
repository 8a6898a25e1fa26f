// The offline-change records of the wrapper base over a real local store file: what each save
// writes (read back from the file by the independent reader tests/peers/localstore.py), the
// removed-entries list's growth, copies and healing, the merge of several wrappers' changes, the
// dump, and a merge racing the changes it takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// Passes every call to the object it holds and counts the calls by name: shows what a save asks
// of the object, and that a save with nothing to write asks nothing.
class CountingProp final : public mapi::ComObject<IMAPIProp, IID_IMAPIProp> {
public:
    // Takes a reference of its own on the inner object and gives it back in the destructor, so the
    // caller's reference is left as it was.
    explicit CountingProp(IMAPIProp* inner) : inner_(inner) { inner_->AddRef(); }

    // Keyed by method name. SetProps and DeleteProps add the number of properties to the name, so
    // one call writing two properties counts as {"SetProps2", 1}. The calls that are merely passed
    // on, such as OpenProperty, leave no entry. Read the map before giving up the last reference,
    // since it dies with the object.
    std::map<std::string, int> calls;

    [[nodiscard]] HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    [[nodiscard]] HRESULT SaveChanges(ULONG f) override {
        ++calls["SaveChanges"];
        return inner_->SaveChanges(f);
    }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        ++calls["GetProps"];
        return inner_->GetProps(t, f, c, v);
    }
    [[nodiscard]] HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override {
        return inner_->GetPropList(f, t);
    }
    [[nodiscard]] HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return inner_->OpenProperty(t, i, o, f, u);
    }
    [[nodiscard]] HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        ++calls["SetProps" + std::to_string(c)];
        return inner_->SetProps(c, v, p);
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        // The count is read from the tag array before the call is passed on, so the array must not
        // be null here.
        ++calls["DeleteProps" + std::to_string(t->cValues)];
        return inner_->DeleteProps(t, p);
    }
    [[nodiscard]] HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e,
                                 LPCIID f, LPVOID g, ULONG h, LPSPropProblemArray* i) override {
        return inner_->CopyTo(a, b, c, d, e, f, g, h, i);
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e,
                                    ULONG f, LPSPropProblemArray* g) override {
        return inner_->CopyProps(a, b, c, d, e, f, g);
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d,
                                          LPMAPINAMEID** e) override {
        return inner_->GetNamesFromIDs(a, b, c, d, e);
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return inner_->GetIDsFromNames(a, b, c, d);
    }

private:
    // Private, so that the object cannot stand on the stack or be deleted from outside: it ends
    // through its reference count.
    ~CountingProp() override { inner_->Release(); }
    IMAPIProp* inner_;
};

// A wrapper handed out as a reference: released at the end of the scope.
struct WrapperHolder {
    // Adds no reference: the holder takes over the one a new wrapper starts with.
    explicit WrapperHolder(GenericWrapper* wrapper) : wrapper(wrapper) {}
    // A copy would release the same single reference a second time, so copying is ruled out.
    WrapperHolder(const WrapperHolder&) = delete;
    WrapperHolder& operator=(const WrapperHolder&) = delete;
    ~WrapperHolder() { wrapper->Release(); }
    GenericWrapper* operator->() const { return wrapper; }
    GenericWrapper* wrapper;
};

// Builds an entry ID of zeros with the flags in byte 0 and the number in byte 5, behind the four
// flag bytes that the list ignores when it compares longer IDs. Id(0x80, 1) is 80 00 00 00 00 01
// and thirty zero bytes, and names the same entry as Id(0, 1). With 1 to 5 bytes the number goes
// into the last one, which for a single byte overwrites the flags; size 0 gives an empty ID.
Bytes Id(BYTE flags, BYTE number, std::size_t size = 36) {
    Bytes id(size, 0);
    if (size > 0) {
        id[0] = flags;
    }
    if (size > 5) {
        id[5] = number;
    } else if (size > 0) {
        id[size - 1] = number;
    }
    return id;
}

// Gives each test a new store file with one saved message in it. Tests change the message through
// wrappers and then compare the wrapper's answers with what Stored() reads from the file in a
// separate process.
class GenericWrapperRecordsTest : public ::testing::Test {
protected:
    // Keeps just the entry ID of the new message. The folder and message references end with this
    // method, so a test works on objects it opens itself. The message is saved before its ID is
    // read, because OpenMessage() has to find it in the store.
    void SetUp() override {
        BuildKnownPropertyTable();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path_, {}, &store_), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &top), S_OK);
        Ref<IMessage> message;
        ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        messageId_ = EntryIdOf(message.get());
    }
    void TearDown() override { FreeKnownPropertyTable(); }

    // The message opened anew for writing (one reference, the caller's).
    IMessage* OpenMessage() {
        IMessage* message = nullptr;
        ULONG type = 0;
        // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a
        // value. A failure here is reported and the caller still gets whatever the pointer holds,
        // null at the start.
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(messageId_.size()),
                                    reinterpret_cast<LPENTRYID>(messageId_.data()), nullptr, MAPI_MODIFY,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        return message;
    }

    // Writes a multi-valued binary property straight onto the message, as a stored record.
    void StoreRecord(ULONG tag, std::vector<SBinary> entries) {
        // Takes over the single reference OpenMessage() returns, without adding another.
        Ref<IMessage> message(OpenMessage());
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.MVbin.cValues = static_cast<ULONG>(entries.size());
        // The entries come in by value because lpbin wants a pointer to data that is not const.
        // The bytes each entry points to stay the caller's and must live until this method
        // returns.
        value.Value.MVbin.lpbin = entries.data();
        ASSERT_EQ(HrSetOneProp(message.get(), &value), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }

    // The message's private records as the file holds them: each tag's decoded value, absent
    // ones left out.
    std::map<ULONG, nlohmann::json> Stored() {
        const std::string command =
            "/usr/bin/python3 " + std::string(SORVAN_LOCALSTORE_PEER) + " dump " + path_;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        // If popen failed, the loop is passed over and the check below compares -1 with 0, which
        // fails the test instead of reading from a null stream.
        while (pipe != nullptr) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
            if (n == 0) {
                break;
            }
            out.append(buffer, n);
        }
        // pclose gives the exit status of the reader, so a reader that ends with an error fails
        // the test, and its output is shown with the failure.
        EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << out;
        // The last argument turns exceptions off: output that is not JSON gives a discarded value,
        // which is not an object, and so an empty map is returned just below.
        const nlohmann::json dump = nlohmann::json::parse(out, nullptr, false);
        std::map<ULONG, nlohmann::json> records;
        if (!dump.is_object()) {
            return records;
        }
        for (const auto& [key, node] : dump["nodes"].items()) {
            // Nodes of another kind are passed over; one without a kind counts as 0 and is passed
            // over too. The records of all nodes left go into one map, which is enough because the
            // fixture creates a single message.
            if (node.value("kind", 0) != 5) {
                continue;
            }
            for (const ULONG tag : {PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS,
                                    PR_OFFLINE_REMOVED_ENTRYIDS, PR_OFFLINE_REMOVED_KEYS}) {
                // Eight hexadecimal digits and the closing zero: 0x0037001F is looked up as
                // "0037001F".
                char name[9];
                std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(tag));
                if (node["props"].contains(name)) {
                    records[tag] = node["props"][name];
                }
            }
        }
        return records;
    }

    // The order of these members matters. path_ is built from directory_, so it must come after
    // it; and as members are destroyed from last to first, store_ lets go of the file before the
    // directory object ends.
    win32::test::TemporaryDirectory directory_;
    std::string path_ = directory_ / "local.db";
    Ref<IMsgStore> store_;
    Bytes messageId_;
};

// ---- Tags changed offline and the action mask

TEST_F(GenericWrapperRecordsTest, EachSaveWritesWhatChangedAndNothingElse) {
    // Stored before: tags {0x0037001F} and actions 0x08, unless the case says "fresh".
    struct Case {
        const char* name;
        // True starts the case from a message without any of the records, false from the stored
        // state described above.
        bool fresh;
        std::vector<ULONG> addTags;
        ULONG addActions;
        // Calls ClearModifiedProps(true) before the additions, so what is added afterwards is all
        // that remains.
        bool clearFirst;
        std::map<std::string, int> calls;  // what the save asks of the object
        nlohmann::json tags;               // stored afterwards (null: absent)
        nlohmann::json actions;
    };
    // Each case expects one GetProps although it saves twice: the stored state is loaded once.
    // Values to write go out in one SetProps and empty ones in one DeleteProps, so tags with
    // actions 0 need SetProps1 and DeleteProps1. Actions are joined bit by bit, as 8 and 0x40 give
    // 0x48, while after a clear the old 8 is gone and 0x02 stands alone. Tags are stored in rising
    // order, whatever order they were added in.
    const std::vector<Case> cases = {
        {"nothing changed", false, {}, 0, false, {{"GetProps", 1}}, {0x0037001F}, 8},
        {"a tag already there", false, {0x0037001F}, 8, false, {{"GetProps", 1}}, {0x0037001F}, 8},
        {"tags and actions",
         true,
         {0x1000001F, 0x0037001F},
         0x22,
         false,
         {{"GetProps", 1}, {"SetProps2", 1}, {"SaveChanges", 1}},
         {0x0037001F, 0x1000001F},
         0x22},
        {"tags, no actions",
         true,
         {0x0037001F},
         0,
         false,
         {{"GetProps", 1}, {"SetProps1", 1}, {"DeleteProps1", 1}, {"SaveChanges", 1}},
         {0x0037001F},
         nullptr},
        {"actions only",
         false,
         {},
         0x40,
         false,
         {{"GetProps", 1}, {"SetProps1", 1}, {"SaveChanges", 1}},
         {0x0037001F},
         0x48},
        {"cleared, then actions",
         false,
         {},
         0x02,
         true,
         {{"GetProps", 1}, {"DeleteProps1", 1}, {"SetProps1", 1}, {"SaveChanges", 1}},
         nullptr,
         2},
        {"cleared",
         false,
         {},
         0,
         true,
         {{"GetProps", 1}, {"DeleteProps2", 1}, {"SaveChanges", 1}},
         nullptr,
         nullptr},
        {"an empty state cleared", true, {}, 0, true, {{"GetProps", 1}}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Ref<IMessage> message(OpenMessage());
            // The cases share one message, so the records of the case before are deleted first.
            // Deleting properties that are not there still has to give S_OK, as happens in the
            // first case.
            SizedSPropTagArray<3> doomed{
                3, {PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS, PR_OFFLINE_REMOVED_ENTRYIDS}};
            ASSERT_EQ(message->DeleteProps(doomed.AsTagArray(), nullptr), S_OK);
            if (!c.fresh) {
                // The starting state is written by a wrapper too, so it has the form the wrapper
                // itself stores. With false the wrapper leaves saving the message to the
                // SaveChanges below, which fresh cases need as well for their deletions.
                WrapperHolder seed(new GenericWrapper(message.get()));
                const ULONG tag = 0x0037001F;
                seed->AddModifiedPropTags(1, &tag);
                seed->AddOfflineActions(8);
                ASSERT_EQ(seed->SaveModProps(false), S_OK);
            }
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
        Ref<IMessage> message(OpenMessage());
        // The reference held here outlives the wrapper's scope, so the counts can still be read
        // after the wrapper is gone.
        auto* counting = new CountingProp(message.get());
        {
            WrapperHolder wrapper(new GenericWrapper(counting));
            if (c.clearFirst) {
                wrapper->ClearModifiedProps(true);
            }
            wrapper->AddModifiedPropTags(static_cast<ULONG>(c.addTags.size()), c.addTags.data());
            wrapper->AddOfflineActions(c.addActions);
            EXPECT_EQ(wrapper->SaveModProps(true), S_OK);
            EXPECT_FALSE(wrapper->HasUnsavedModProps());
            // Its calls would go into the same counts, so the exact comparison below also proves
            // that this save asked nothing of the object.
            EXPECT_EQ(wrapper->SaveModProps(true), S_OK) << "a second save has nothing to do";
        }
        EXPECT_EQ(counting->calls, c.calls);
        counting->Release();
        message.Reset();
        const auto stored = Stored();
        // A record missing from the file becomes a JSON null, which equals the nullptr written in
        // the table.
        EXPECT_EQ(stored.count(PR_OFFLINE_MODIFIED_PROPERTIES) ? stored.at(PR_OFFLINE_MODIFIED_PROPERTIES)
                                                               : nlohmann::json(),
                  c.tags);
        EXPECT_EQ(stored.count(PR_OFFLINE_ACTIONS) ? stored.at(PR_OFFLINE_ACTIONS) : nlohmann::json(),
                  c.actions);
    }
}

TEST_F(GenericWrapperRecordsTest, WithoutAnObjectNothingIsSavedAndTheChangesStay) {
    // No object is given, so everything added here lives in memory. The object is missed only when
    // there is something to write: a save without changes returns S_OK, and a refused save keeps
    // the changes marked as unsaved.
    WrapperHolder wrapper(new GenericWrapper());
    EXPECT_EQ(wrapper->SaveModProps(true), S_OK) << "nothing changed";
    wrapper->AddOfflineActions(GenericWrapper::MESSAGE_FULL_SYNC);
    EXPECT_EQ(wrapper->SaveModProps(true), MAPI_E_INVALID_OBJECT);
    EXPECT_TRUE(wrapper->HasUnsavedModProps());
    EXPECT_EQ(wrapper->SaveOfflineRmEntries(), S_OK) << "nothing changed";
    const Bytes id = Id(0, 1);
    ASSERT_EQ(wrapper->AddOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()), S_OK);
    EXPECT_EQ(wrapper->SaveOfflineRmEntries(), MAPI_E_INVALID_OBJECT);
}

TEST_F(GenericWrapperRecordsTest, TakeCopiesTheTagsAndClearsAsAsked) {
    Ref<IMessage> message(OpenMessage());
    WrapperHolder wrapper(new GenericWrapper(message.get()));
    // Three tags, out of order and with one repeated; the copy taken below has two, in rising
    // order.
    const ULONG tags[] = {0x1000001F, 0x0037001F, 0x1000001F};
    wrapper->AddModifiedPropTags(3, tags);
    wrapper->AddOfflineActions(0x30);
    // With false the records are set on the open message but not yet saved to the file. The later
    // SaveChanges on the message does that.
    ASSERT_EQ(wrapper->SaveModProps(false), S_OK);

    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    LPSPropTagArray taken = nullptr;
    ULONG actions = 0;
    // Neither clears nor marks anything: the third argument asks for a clear, the fourth for a
    // quiet one. The parent buffer owns the copy, so the copy must not be freed by itself; without
    // a parent, as in the next call, the caller frees it.
    ASSERT_EQ(wrapper->TakeModifiedProps(&taken, &actions, false, false, parent), S_OK);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(std::vector<ULONG>(taken->aulPropTag, taken->aulPropTag + taken->cValues),
              (std::vector<ULONG>{0x0037001F, 0x1000001F}));
    EXPECT_EQ(actions, 0x30u);
    EXPECT_FALSE(wrapper->HasUnsavedModProps());
    MAPIFreeBuffer(parent);  // the copy went with it

    // Quietly cleared: the stored record stays; cleared loudly: the next save deletes it.
    ASSERT_EQ(wrapper->TakeModifiedProps(&taken, &actions, true, true), S_OK);
    MAPIFreeBuffer(taken);
    EXPECT_FALSE(wrapper->HasModifiedProps());
    EXPECT_FALSE(wrapper->HasUnsavedModProps());
    // The set is already empty from the quiet clear, yet clearing it loudly still marks a change
    // to be saved.
    ASSERT_EQ(wrapper->TakeModifiedProps(&taken, &actions, true, false), S_OK);
    EXPECT_EQ(taken, nullptr) << "an empty set gives no copy";
    EXPECT_EQ(actions, 0u);
    EXPECT_TRUE(wrapper->HasUnsavedModProps());
    // Saves what the very first SaveModProps put on the message. Both clears changed the wrapper
    // alone, so the record reaches the file here, and it takes the next SaveModProps to delete it.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Stored().count(PR_OFFLINE_ACTIONS), 1u) << "the quiet clear left the record";
    ASSERT_EQ(wrapper->SaveModProps(true), S_OK);
    EXPECT_TRUE(Stored().empty()) << "the loud one deletes it";
    // There must be a place for the copy, even when the set is empty and no copy would be made.
    EXPECT_EQ(wrapper->TakeModifiedProps(nullptr, &actions, true, false), E_INVALIDARG);
}

TEST_F(GenericWrapperRecordsTest, MergeSavesEveryOpenWrappersChangesThroughOne) {
    // Three separate objects of the same message, as when several clients have it open, each with
    // a wrapper that knows just its own changes.
    Ref<IMessage> first(OpenMessage());
    Ref<IMessage> second(OpenMessage());
    Ref<IMessage> third(OpenMessage());
    WrapperHolder reader(new GenericWrapper(first.get()));
    WrapperHolder outlookA(new GenericWrapper(second.get()));
    WrapperHolder outlookB(new GenericWrapper(third.get()));
    const ULONG subject = 0x0037001F;
    const ULONG body = 0x1000001F;
    outlookA->AddModifiedPropTags(1, &subject);
    outlookA->AddOfflineActions(GenericWrapper::MESSAGE_RCPT_SYNC);
    outlookB->AddModifiedPropTags(1, &body);

    // Alone in its list, the wrapper saves its own changes.
    reader->AddOfflineActions(GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
    GenericWrapper* alone[] = {reader.wrapper};
    ASSERT_EQ(reader->MergeAndSaveModProps(alone, true), S_OK);
    EXPECT_EQ(Stored()[PR_OFFLINE_ACTIONS], 0x20);

    // The merging wrapper stands in the middle of the list, so it must neither trip over itself
    // nor stop there: one source comes before it and one after.
    GenericWrapper* open[] = {outlookA.wrapper, reader.wrapper, outlookB.wrapper};
    ASSERT_EQ(reader->MergeAndSaveModProps(open, true), S_OK);
    EXPECT_FALSE(outlookA->HasUnsavedModProps());
    EXPECT_FALSE(outlookB->HasUnsavedModProps());
    EXPECT_FALSE(outlookA->HasModifiedProps()) << "taken over, not marked for a save of its own";
    auto stored = Stored();
    EXPECT_EQ(stored[PR_OFFLINE_MODIFIED_PROPERTIES], nlohmann::json({subject, body}));
    // The 0x20 saved by the first merge stays, and the actions taken from outlookA add 0x10. The
    // tags of both other wrappers arrive in the one record.
    EXPECT_EQ(stored[PR_OFFLINE_ACTIONS], 0x30);
}

// ---- Entry IDs removed offline

TEST_F(GenericWrapperRecordsTest, RemovedEntriesAreHeldOnceAndGrowPastSixteen) {
    Ref<IMessage> message(OpenMessage());
    WrapperHolder wrapper(new GenericWrapper(message.get()));
    // Seventeen is one more than the sixteen of the test's name, so the list has to grow while it
    // is being filled. Each round adds one entry twice, with 0 and then 0x80 in the first byte,
    // and the list must end with 17 entries and not 34.
    for (BYTE n = 1; n <= 17; ++n) {
        const Bytes id = Id(0, n);
        ASSERT_EQ(wrapper->AddOfflineRmEntry(36, id.data()), S_OK);
        // The synchroniser adds retried IDs at every pass, with flag bytes of its own.
        const Bytes again = Id(0x80, n);
        ASSERT_EQ(wrapper->AddOfflineRmEntry(36, again.data()), S_OK);
    }
    EXPECT_EQ(wrapper->OfflineRmEntries().size(), 17u);
    ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK);
    // The list is put on the message first and the message saved after it. In the other order the
    // file would still lack the list when Stored() reads it.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Stored()[PR_OFFLINE_REMOVED_ENTRYIDS].size(), 17u);

    for (BYTE n = 1; n <= 17; ++n) {
        // Looked up with flag bytes that differ from those first added. The second removal finding
        // nothing shows that no double was kept behind the first.
        const Bytes id = Id(0x80, n);
        EXPECT_TRUE(wrapper->HasOfflineRmEntry(36, id.data()));
        ASSERT_EQ(wrapper->RemoveOfflineRmEntry(36, id.data()), S_OK);
        EXPECT_EQ(wrapper->RemoveOfflineRmEntry(36, id.data()), MAPI_E_NOT_FOUND);
    }
    ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Stored().count(PR_OFFLINE_REMOVED_ENTRYIDS), 0u) << "the empty list deletes the property";
}

TEST_F(GenericWrapperRecordsTest, AStoredListWithCopiesHeals) {
    {
        // Four values are stored but just two entries are meant: the third differs from the first
        // in its flag byte alone, and the fourth is the first again.
        const Bytes a = Id(0, 1), b = Id(0, 2), aFlagged = Id(0x80, 1);
        // An ASSERT inside StoreRecord leaves only StoreRecord. This macro makes its failure end
        // the test as well, before the checks run on a message without the record.
        ASSERT_NO_FATAL_FAILURE(
            StoreRecord(PR_OFFLINE_REMOVED_ENTRYIDS, {{36, const_cast<BYTE*>(a.data())},
                                                      {36, const_cast<BYTE*>(b.data())},
                                                      {36, const_cast<BYTE*>(aFlagged.data())},
                                                      {36, const_cast<BYTE*>(a.data())}}));
    }
    Ref<IMessage> message(OpenMessage());
    WrapperHolder wrapper(new GenericWrapper(message.get()));
    // Reading the list drops the doubles and also marks it as changed, so the save below writes it
    // although nothing was added or removed.
    EXPECT_EQ(wrapper->OfflineRmEntries().size(), 2u);
    ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK) << "the healed list is written";
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Stored()[PR_OFFLINE_REMOVED_ENTRYIDS].size(), 2u);
}

// A removed folder's key: none for a list stored without keys (an older record), kept in the
// file beside the list (the ID then the key, low byte first), answered only while the ID is
// listed, dropped with it, and a stored value too short to hold a key skipped.
TEST_F(GenericWrapperRecordsTest, ARemovedFoldersKeyLivesBesideItsListedId) {
    const Bytes a = Id(0, 1), b = Id(0, 2), unlisted = Id(0, 3), aFlagged = Id(0x80, 1);
    ASSERT_NO_FATAL_FAILURE(StoreRecord(
        PR_OFFLINE_REMOVED_ENTRYIDS, {{36, const_cast<BYTE*>(a.data())}, {36, const_cast<BYTE*>(b.data())}}));
    // All eight bytes differ, so the order in which they are stored can be seen: low byte first
    // gives 08 07 06 05 04 03 02 01.
    constexpr std::uint64_t kKey = 0x0102030405060708;
    {
        Ref<IMessage> message(OpenMessage());
        WrapperHolder wrapper(new GenericWrapper(message.get()));
        EXPECT_EQ(wrapper->OfflineRmEntryKey(36, a.data()), std::nullopt) << "an older record";
        // The ID is listed with 0 in its first byte and given here with 0x80. It is still found,
        // since the flag bytes do not count in the search.
        ASSERT_EQ(wrapper->SetOfflineRmEntryKey(36, aFlagged.data(), kKey), S_OK);
        ASSERT_EQ(wrapper->SetOfflineRmEntryKey(36, b.data(), 7), S_OK);
        // A key needs its entry: for an ID that is not in the list it is refused and not kept for
        // later.
        EXPECT_EQ(wrapper->SetOfflineRmEntryKey(36, unlisted.data(), 9), MAPI_E_NOT_FOUND);
        EXPECT_EQ(wrapper->SetOfflineRmEntryKey(0, nullptr, 9), E_INVALIDARG);
        // Setting no value takes the key away but leaves the ID listed, so a single key is left to
        // store, the one for the first ID.
        ASSERT_EQ(wrapper->SetOfflineRmEntryKey(36, b.data(), std::nullopt), S_OK) << "dropped";
        ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    auto stored = Stored();
    ASSERT_EQ(stored.count(PR_OFFLINE_REMOVED_KEYS), 1u);
    // Read as hexadecimal: 80 and four zero bytes, then 01 at byte 5, thirty zero bytes as 60
    // digits, and the eight key bytes. That is 44 bytes, 36 for the ID and 8 for the key. The 80
    // shows that the flags come from the ID given with the key, not from the one in the list.
    EXPECT_EQ(stored.at(PR_OFFLINE_REMOVED_KEYS),
              nlohmann::json::array({"8000000000"
                                     "01" +
                                     std::string(60, '0') + "0807060504030201"}))
        << "the ID as given, then the key";
    EXPECT_EQ(stored.at(PR_OFFLINE_REMOVED_ENTRYIDS).size(), 2u) << "the list untouched";
    {
        // A newly opened message and a new wrapper, so the key found here was read back from the
        // store and not remembered.
        Ref<IMessage> message(OpenMessage());
        WrapperHolder wrapper(new GenericWrapper(message.get()));
        EXPECT_EQ(wrapper->OfflineRmEntryKey(36, a.data()), kKey);
        EXPECT_EQ(wrapper->OfflineRmEntryKey(36, b.data()), std::nullopt);
        ASSERT_EQ(wrapper->RemoveOfflineRmEntry(36, a.data()), S_OK);
        EXPECT_EQ(wrapper->OfflineRmEntryKey(36, a.data()), std::nullopt);
        // Listing the ID again must not bring back the key it had before, or an old key would be
        // answered for a new removal.
        ASSERT_EQ(wrapper->AddOfflineRmEntry(36, a.data()), S_OK);
        EXPECT_EQ(wrapper->OfflineRmEntryKey(36, a.data()), std::nullopt) << "listed again, without a key";
        ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    EXPECT_EQ(Stored().count(PR_OFFLINE_REMOVED_KEYS), 0u) << "no key left: the property goes";
    // A value too short for an ID and a key, beside a good one.
    Bytes good = b;
    for (int k = 0; k < 8; ++k) {
        good.push_back(static_cast<BYTE>(k == 0 ? 5 : 0));
    }
    // Eight bytes would be filled by the key alone, with nothing left for an ID.
    BYTE shortValue[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_NO_FATAL_FAILURE(StoreRecord(PR_OFFLINE_REMOVED_KEYS,
                                        {{8, shortValue}, {static_cast<ULONG>(good.size()), good.data()}}));
    Ref<IMessage> message(OpenMessage());
    WrapperHolder wrapper(new GenericWrapper(message.get()));
    EXPECT_EQ(wrapper->OfflineRmEntryKey(36, b.data()), 5u);
    // Skipping a value counts as a change, so this save rewrites the property with the one good
    // value though no key was set here.
    ASSERT_EQ(wrapper->SaveOfflineRmEntries(), S_OK) << "the skipped value is written out";
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Stored().at(PR_OFFLINE_REMOVED_KEYS).size(), 1u);
}

TEST_F(GenericWrapperRecordsTest, ShortAndOddIdsCompareByAllTheirBytes) {
    WrapperHolder wrapper(new GenericWrapper());
    // IDs of 4 bytes or fewer have no bytes after the flags: they compare whole.
    const Bytes one = {1, 2, 3}, other = {1, 2, 4}, empty = {};
    // Three bytes are no longer than the flags. If they were skipped here too, 1 2 3 and 1 2 4
    // would count as the same entry.
    ASSERT_EQ(wrapper->AddOfflineRmEntry(3, one.data()), S_OK);
    EXPECT_TRUE(wrapper->HasOfflineRmEntry(3, one.data()));
    EXPECT_FALSE(wrapper->HasOfflineRmEntry(3, other.data()));
    ASSERT_EQ(wrapper->AddOfflineRmEntry(0, empty.data()), S_OK);
    // An ID of length 0 is a valid entry and may come with a null pointer. With any other length,
    // as in the next check, null is refused.
    EXPECT_TRUE(wrapper->HasOfflineRmEntry(0, nullptr));
    EXPECT_EQ(wrapper->AddOfflineRmEntry(5, nullptr), E_INVALIDARG);
    // A 22-byte ID is not a 36-byte one whatever the bytes.
    const Bytes shortId = Id(0, 9, 22), longId = Id(0, 9);
    ASSERT_EQ(wrapper->AddOfflineRmEntry(22, shortId.data()), S_OK);
    EXPECT_FALSE(wrapper->HasOfflineRmEntry(36, longId.data()));
    // The three-byte, the empty and the 22-byte ID; the refused one left nothing behind.
    EXPECT_EQ(wrapper->OfflineRmEntries().size(), 3u);
}

// ---- The dump

TEST_F(GenericWrapperRecordsTest, TheDumpShowsTheCountTheLockAndBothRecords) {
    Ref<IMessage> message(OpenMessage());
    WrapperHolder wrapper(new GenericWrapper(message.get()));
    // One tag with a known name, and one whose ID lies in the range from 0x8000 up that MAPI gives
    // to named properties, which the dump shows as NAMED.
    const ULONG tags[] = {0x0037001F, 0x80010003};
    wrapper->AddModifiedPropTags(2, tags);
    // The bit 0x100 has no name, so the dump must still show it, as UNKNOWN with its value.
    // Together the actions read 00000102.
    wrapper->AddOfflineActions(GenericWrapper::MESSAGE_SUBMITED | 0x100);
    const Bytes id = {0, 0, 0, 0, 0xAB, 0x01};
    ASSERT_EQ(wrapper->AddOfflineRmEntry(6, id.data()), S_OK);
    // Held during the dump so that the lock line has a reader to show.
    ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kShared));
    wrapper->SetLastErrorSource(ErrorSource::kServer);
    StringStream out;
    wrapper->Dump(out);
    wrapper->UnlockShared();
    const std::string text(out.Text());
    // Each text is looked for by itself, so the order of the lines is not checked, except within
    // the entries that span several lines: those tie a heading to the values right below it.
    for (const char* line : {
             "WrapperRefCount       : 1\r\n",
             "WrapperAccessLock     : 1 (shared lock)\r\n",
             "WaitingAccessLock     : 0 threads\r\n",
             "OfflineModPropsLoaded : yes\r\n",
             "OfflineModPropsChanged: yes\r\n",
             "OfflineModPropsList   :\r\n    0037001F (PR_SUBJECT)\r\n    80010003 (NAMED)\r\n",
             "OfflineModPropsActions: yes - 00000102 (GenericWrapper::MESSAGE_SUBMITED UNKNOWN "
             "[00000100])\r\n",
             "OfflinRmEntriesInit   : yes\r\n",
             "OfflinRmEntriesModif  : yes\r\n",
             "OfflineRmEntries      :\r\n    00 00 00 00 AB 01\r\n",
             "LastErrorSource       : vyn\r\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    WrapperHolder bare(new GenericWrapper());
    StringStream none;
    bare->Dump(none);
    // The two headings must follow each other directly: without an object, the null line stands in
    // place of all lines about tags and actions.
    EXPECT_NE(std::string(none.Text()).find("OfflineModPropsObj    : null\r\nOfflinRmEntriesInit"),
              std::string::npos)
        << none.Text();
}

// ---- Races

// A merge racing the client's changes on another open wrapper of the same message loses none of
// them: each is either taken by a pass or still waiting in its wrapper for the next one.
TEST_F(GenericWrapperRecordsTest, MergeRacingNewChangesLosesNothing) {
    Ref<IMessage> readerObject(OpenMessage());
    Ref<IMessage> clientObject(OpenMessage());
    WrapperHolder reader(new GenericWrapper(readerObject.get()));
    WrapperHolder client(new GenericWrapper(clientObject.get()));
    constexpr ULONG kChanges = 400;
    std::atomic<bool> done{false};
    std::thread changes([&] {
        for (ULONG n = 0; n < kChanges; ++n) {
            // 400 different tags, 0x6800 to 0x698F. As no tag comes twice, a single lost change
            // would make the final count fall short.
            const ULONG tag = PROP_TAG(PT_LONG, 0x6800 + n);
            client->AddModifiedPropTags(1, &tag);
            // Goes round the bits 0 to 7, fifty times each, so together they give the 0xFF
            // expected at the end.
            client->AddOfflineActions(1U << (n % 8));
        }
        done = true;
    });
    GenericWrapper* open[] = {client.wrapper, reader.wrapper};
    int passes = 0;
    // The second condition ensures at least one pass even when the thread has finished before the
    // loop first looks.
    while (!done.load() || passes == 0) {
        ASSERT_EQ(reader->MergeAndSaveModProps(open, true), S_OK);
        ++passes;
    }
    changes.join();
    // A change made after the last pass took the client's state is still waiting in the client.
    // Once the thread has ended no more can come, so this pass collects the rest.
    ASSERT_EQ(reader->MergeAndSaveModProps(open, true), S_OK);
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    // What the passes took has gathered in the reader. It is copied without clearing, then
    // compared with the file.
    ASSERT_EQ(reader->TakeModifiedProps(&tags, &actions, false, false), S_OK);
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->cValues, kChanges);
    EXPECT_EQ(actions, 0xFFu);
    MAPIFreeBuffer(tags);
    EXPECT_EQ(Stored()[PR_OFFLINE_MODIFIED_PROPERTIES].size(), kChanges);
}

}  // namespace
}  // namespace sorvan
