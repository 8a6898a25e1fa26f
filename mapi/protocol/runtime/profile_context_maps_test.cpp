/*
 * Tests the tables a ProfileContext keeps: entry ID pairs, named property tags, open wrappers,
 * entry ID locks, the selected folder, search keys and the synchroniser. Each test gets a fresh
 * context from the fixture and feeds it in-memory stores, wrappers that record their calls and
 * sync objects that answer from a table. A wrapper made here holds one reference for the test, and
 * the final Release leads to Destroy, which unregisters it, so wrappers must go before the context
 * does. The threaded tests force an interleaving with locks and flags where the outcome depends on
 * one, and otherwise check only what holds in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/search_key_table.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

// Folder and message IDs share the store number 1, so two of them differ only by folder number,
// uid or type. The tests pass 36 as their size, which has to agree with kStoreEntryIdSize.
Bytes Folder(ULONG number) {
    Bytes id(kStoreEntryIdSize);
    MakeFolderEntryId(1, number, id.data());
    return id;
}

// Byte 21 carries the object type, and the associated flag is a bit in that same byte. Message(10,
// 6) and Message(10, 6, true) are therefore different keys in any table that compares whole IDs.
Bytes Message(ULONG folder, ULONG uid, bool associated = false) {
    Bytes id(kStoreEntryIdSize);
    MakeMessageEntryId(1, folder, uid, id.data());
    if (associated) {
        id[21] |= kEntryIdAssociated;
    }
    return id;
}

// An eight-byte ID, the size that tells an offline ID from a 36-byte server one in these tests.
// Only byte 5 varies, so Offline(1) and Offline(2) name two different folders.
Bytes Offline(BYTE number) {
    return Bytes{0, 0, 0, 0, 0xAB, number, 0, 0};
}

ULONG Size(const Bytes& id) {
    return static_cast<ULONG>(id.size());
}

// A wrapper that records the calls it gets and unregisters itself when it dies.
class RecordingWrapper final : public GenericWrapper {
public:
    // Registered under `key`, over `object` (may be null) whose records it keeps.
    RecordingWrapper(ProfileContext& context, Bytes key, std::atomic<int>* destroyed = nullptr,
                     LPMAPIPROP object = nullptr)
        : GenericWrapper(object), context_(context), key_(std::move(key)), destroyed_(destroyed) {}

    HRESULT GoOffline() override { return Record("GoOffline"); }
    HRESULT GoOnline() override {
        // The result is taken before the hook runs, and Record has let go of the mutex by then.
        // The hook may therefore call back into the wrapper or drop a reference to it, as long as
        // the caller still holds one.
        const HRESULT result = Record("GoOnline");
        if (onGoOnline_) {
            onGoOnline_();
        }
        return result;
    }
    HRESULT ReleaseOffline() override { return Record("ReleaseOffline"); }
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(key_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return key_.empty() ? nullptr : key_.data(); }

    std::vector<std::string> Calls() {
        // Returns a copy made under the lock, so the caller can compare it while other threads go
        // on recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // What GoOnline does after recording the call (set before the wrapper is shared).
    void OnGoOnline(std::function<void()> work) { onGoOnline_ = std::move(work); }
    // The call that fails with `hr` from now on.
    void FailOn(std::string call, HRESULT hr) {
        std::lock_guard lock(mutex_);
        failingCall_ = std::move(call);
        failure_ = hr;
    }

protected:
    // Unregistering comes first, while the object is whole and its virtual ID methods still answer
    // with key_; a base destructor could no longer reach them. The result is ignored because a
    // wrapper may never have been registered or may have been taken out by the test already. The
    // counter is raised before the delete, since destroyed_ is a member.
    void Destroy() override {
        (void)context_.UnregisterOpenObject(this);
        if (destroyed_ != nullptr) {
            destroyed_->fetch_add(1);
        }
        delete this;
    }

private:
    // The failure is chosen by prefix: rfind with position 0 matches only at the start, so "GoO"
    // would fail both GoOffline and GoOnline. An empty failingCall_ is a prefix of any name, hence
    // the separate test for it. The call is recorded whether or not it fails.
    HRESULT Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return call.rfind(failingCall_, 0) == 0 && !failingCall_.empty() ? failure_ : S_OK;
    }

    // Used by Destroy, so the context has to outlive the wrapper's last reference.
    ProfileContext& context_;
    Bytes key_;
    std::atomic<int>* destroyed_;
    // Guards calls_, failingCall_ and failure_. onGoOnline_ is outside it and must be set before
    // other threads see the wrapper.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string failingCall_;
    std::function<void()> onGoOnline_;
    HRESULT failure_ = S_OK;
};

// A folder's sync object that translates the messages of a table.
class RecordingSyncObject final : public GenericSyncObject {
public:
    RecordingSyncObject(Bytes local, Bytes remote) : local_(std::move(local)), remote_(std::move(remote)) {}

    // Hands out a pointer into this object's own bytes, not an allocation: the caller must not
    // free it, and it is valid only while the sync object lives.
    int GetLocalEntryId(ULONG* size, const BYTE** entryId) override {
        *size = Size(local_);
        *entryId = local_.data();
        return 0;
    }
    int GetRemoteEntryId(ULONG* size, const BYTE** entryId) override {
        *size = Size(remote_);
        *entryId = remote_.data();
        return 0;
    }
    int MapLocalToRemote(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) override {
        // Counted before the lookup, so a question that ends in a failure counts too. That lets a
        // test tell "asked and not known" from "not asked at all".
        ++calls;
        return Answer(localToRemote, Bytes(entryId, entryId + size), outSize, out, parent);
    }
    int MapRemoteToLocal(ULONG size, const BYTE* entryId, ULONG* outSize, BYTE** out, void* parent) override {
        ++calls;
        return Answer(remoteToLocal, Bytes(entryId, entryId + size), outSize, out, parent);
    }

    // Whole IDs are the keys, flag and type bytes included, so an ID that differs in one bit is
    // not found.
    std::map<Bytes, Bytes> localToRemote;
    std::map<Bytes, Bytes> remoteToLocal;
    int calls = 0;

private:
    // Returns 0 with a copy allocated under `parent`, or -1 with the outputs untouched. The copy
    // matters because the receiver frees the result with the MAPI allocator, which must not reach
    // into the table.
    static int Answer(const std::map<Bytes, Bytes>& table, const Bytes& key, ULONG* outSize, BYTE** out,
                      void* parent) {
        const auto it = table.find(key);
        void* copy = nullptr;
        // The end test has to stay first: it keeps the allocation from reading it->second of an
        // iterator that points at nothing.
        if (it == table.end() || FAILED(PrivMAPIAllocate(Size(it->second), &copy, parent))) {
            return -1;
        }
        std::memcpy(copy, it->second.data(), it->second.size());
        *out = static_cast<BYTE*>(copy);
        *outSize = Size(it->second);
        return 0;
    }

    Bytes local_;
    Bytes remote_;
};

// Owns one context per test and, when attached, one offline and one server store. The raw store
// pointers are the fixture's own references, given back in TearDown.
class ProfileContextMapsTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        context_ = std::make_unique<ProfileContext>();
    }
    void TearDown() override {
        // The context goes first, while the stores it was given still exist, then the fixture's
        // references to them. The base class comes last because its check for live MAPI blocks
        // would otherwise count what these still hold.
        context_.reset();
        if (offline_ != nullptr) {
            offline_->Release();
        }
        if (server_ != nullptr) {
            server_->Release();
        }
        MapiMemoryTest::TearDown();
    }

    void AttachOffline() {
        offline_ = mapi::test::MemoryStore::Create(8);
        context_->AttachStore(ProfileContext::kOfflineStore, offline_);
    }
    // The caller picks the slot because two slots can hold a server store, and the tag test uses
    // one after the other.
    void AttachServer(ProfileContext::StoreSlot slot) {
        server_ = mapi::test::MemoryStore::Create(36);
        context_->AttachStore(slot, server_);
    }

    // The translation, or the failure as text.
    std::string ToServer(const Bytes& id) { return Translate(true, id); }
    std::string ToOffline(const Bytes& id) { return Translate(false, id); }
    // Success and failure both come back as text, so one table column can hold either. With a null
    // parent the result is a block of its own, which is copied and freed here; on failure nothing
    // is freed.
    std::string Translate(bool toServer, const Bytes& id) {
        ULONG size = 0;
        BYTE* out = nullptr;
        const HRESULT hr = toServer
                               ? context_->OfflineToServerEntryId(Size(id), id.data(), &size, &out, nullptr)
                               : context_->ServerToOfflineEntryId(Size(id), id.data(), &size, &out, nullptr);
        if (FAILED(hr)) {
            return "failed " + std::to_string(static_cast<unsigned>(hr));
        }
        // Built from pointer and size because entry IDs contain zero bytes, at which a plain C
        // string would end.
        std::string text(reinterpret_cast<char*>(out), size);
        MAPIFreeBufferAndNull(&out);
        return text;
    }
    static std::string Text(const Bytes& id) { return std::string(id.begin(), id.end()); }
    static std::string Failed(HRESULT hr) { return "failed " + std::to_string(static_cast<unsigned>(hr)); }

    std::unique_ptr<ProfileContext> context_;
    mapi::test::MemoryStore* offline_ = nullptr;
    mapi::test::MemoryStore* server_ = nullptr;
};

// ---- Translation ----

TEST_F(ProfileContextMapsTest, TranslationWithoutAnOfflineStoreIsNotSupported) {
    // The pair is in the map and would answer both ways, so the failures below show that the
    // missing offline store is decided before the map is asked.
    ASSERT_EQ(context_->AddIdMapping(8, Offline(1).data(), 36, Folder(1).data(), false), S_OK);
    EXPECT_EQ(ToServer(Offline(1)), Failed(MAPI_E_NO_SUPPORT));
    EXPECT_EQ(ToOffline(Folder(1)), Failed(MAPI_E_NO_SUPPORT));
    EXPECT_EQ(ToOffline(Message(1, 1)), Failed(MAPI_E_NO_SUPPORT));
}

// A server message ID contains its folder, so the context can work out the folder ID, find the
// sync object registered for it and ask that one. The call counters prove which object was asked,
// which the translated ID alone would not.
TEST_F(ProfileContextMapsTest, ServerToOfflineGoesThroughTheMapThenTheFolder) {
    AttachOffline();
    RecordingSyncObject inbox(Offline(1), Folder(10));
    inbox.remoteToLocal[Message(10, 5)] = Offline(50);
    // A deliberately different answer for the same message: if the associated bit were dropped
    // when looking for the folder, the inbox would be asked and the result would be Offline(61)
    // instead of Offline(60).
    inbox.remoteToLocal[Message(10, 6, true)] = Offline(61);
    context_->RegisterSyncObject(&inbox);
    // The associated contents: their folder's ID keeps the associated bit (0x43).
    Bytes associatedFolder = Folder(10);
    associatedFolder[21] |= kEntryIdAssociated;
    RecordingSyncObject associated(Offline(3), associatedFolder);
    associated.remoteToLocal[Message(10, 6, true)] = Offline(60);
    context_->RegisterSyncObject(&associated);
    // A pair with no sync object behind it: the folder itself translates from the map alone.
    ASSERT_EQ(context_->AddIdMapping(8, Offline(2).data(), 36, Folder(20).data(), false), S_OK);
    RecordingSyncObject unmappedFolder(Offline(9), Folder(90));  // registered but its pair removed below
    context_->RegisterSyncObject(&unmappedFolder);
    // Registering the object paired Offline(9) with Folder(90). This call replaces that pair with
    // Folder(91), so the map no longer agrees with what the object says about itself.
    ASSERT_EQ(context_->AddIdMapping(8, Offline(9).data(), 36, Folder(91).data(), true), S_OK);

    struct Case {
        const char* name;
        Bytes serverId;
        // Either the bytes of the expected offline ID or the text of the failure, in the form
        // Translate returns.
        std::string expected;
        int objectCalls;
        int associatedCalls = 0;
    };
    const Case cases[] = {
        {"a mapped folder", Folder(20), Text(Offline(2)), 0},
        {"the sync object's own folder", Folder(10), Text(Offline(1)), 0},
        {"an unmapped folder is not a message", Folder(30), Failed(MAPI_E_NOT_FOUND), 0},
        {"a message through its folder", Message(10, 5), Text(Offline(50)), 1},
        {"an associated message looks up the folder with 0x43", Message(10, 6, true), Text(Offline(60)), 0, 1},
        {"a message its folder does not know", Message(10, 7), Failed(MAPI_E_NOT_FOUND), 1},
        {"a message of an unmapped folder", Message(30, 1), Failed(MAPI_E_NOT_FOUND), 0},
        {"an attachment is not a message", Bytes(Message(10, 5)).size() ? [] {
             // Starts from a message the inbox can translate and changes only the type byte, so
             // the refusal can come only from the type. The expected count of 0 shows that the
             // inbox is not even asked.
             Bytes id = Message(10, 5);
             id[21] = MAPI_ATTACH;
             return id;
         }()
                                                                        : Bytes{},
         Failed(MAPI_E_NOT_FOUND), 0},
        {"another size", Bytes(24, 1), Failed(MAPI_E_NOT_FOUND), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, since the expected counts are per translation and not running
        // totals.
        inbox.calls = 0;
        associated.calls = 0;
        EXPECT_EQ(ToOffline(c.serverId), c.expected);
        EXPECT_EQ(inbox.calls, c.objectCalls);
        EXPECT_EQ(associated.calls, c.associatedCalls);
    }
    EXPECT_EQ(unmappedFolder.calls, 0);
    // The sync objects are locals while the context lives until TearDown, so each must be
    // unregistered before the test returns or the context would keep a pointer to a dead object.
    // What unregistering does to the map is checked below: the inbox's own pair goes, while the
    // replaced pair of Offline(9) stays.
    context_->UnregisterSyncObject(&unmappedFolder);
    context_->UnregisterSyncObject(&inbox);
    context_->UnregisterSyncObject(&associated);
    EXPECT_EQ(ToOffline(Folder(10)), Failed(MAPI_E_NOT_FOUND)) << "the folder's pair went with its object";
    EXPECT_EQ(ToOffline(Folder(91)), Text(Offline(9))) << "a pair that is no longer the object's stays";
}

// An offline ID does not show its folder. The context has to open the message in the offline
// store, read its parent's entry ID and ask the sync object registered for that parent, so the
// messages here are real ones in a memory store.
TEST_F(ProfileContextMapsTest, OfflineToServerOpensTheMessageAndAsksItsFolder) {
    AttachOffline();
    mapi::test::MemoryFolder* inboxFolder = offline_->AddFolder(offline_->IpmSubtree(), u"Inbox");
    mapi::test::MemoryFolder* otherFolder = offline_->AddFolder(offline_->IpmSubtree(), u"Other");
    const auto addMessage = [&](mapi::test::MemoryFolder* folder) {
        mapi::test::MemoryMessage* message = offline_->AddMessage(folder);
        // Kept in a named variable because the property value below only points at these bytes,
        // which must last until Set returns.
        const Bytes parent = folder->EntryId();
        SPropValue value{};
        value.ulPropTag = PR_PARENT_ENTRYID;
        value.Value.bin.cb = Size(parent);
        value.Value.bin.lpb = const_cast<BYTE*>(parent.data());
        EXPECT_EQ(message->Props().Set(value), S_OK);
        return message->EntryId();
    };
    const Bytes known = addMessage(inboxFolder);
    const Bytes unknownToFolder = addMessage(inboxFolder);
    const Bytes inOther = addMessage(otherFolder);
    RecordingSyncObject inbox(inboxFolder->EntryId(), Folder(10));
    // Only this message gets an entry. Its neighbour in the same folder therefore reaches the sync
    // object and gets -1, which the context has to report as MAPI_E_NOT_FOUND.
    inbox.localToRemote[known] = Message(10, 5);
    context_->RegisterSyncObject(&inbox);
    // A message paired directly in the map, with an offline ID the store does not hold. Its
    // translation shows that the map is tried before any message is opened.
    ASSERT_EQ(context_->AddIdMapping(8, Offline(2).data(), 36, Message(10, 9).data(), false), S_OK);

    struct Case {
        const char* name;
        Bytes offlineId;
        std::string expected;
    };
    const Case cases[] = {
        {"mapped", Offline(2), Text(Message(10, 9))},
        {"the folder itself", inboxFolder->EntryId(), Text(Folder(10))},
        {"a message through its folder", known, Text(Message(10, 5))},
        {"a message its folder cannot translate", unknownToFolder, Failed(MAPI_E_NOT_FOUND)},
        {"a message whose folder has no sync object", inOther, Failed(MAPI_E_NOT_FOUND)},
        {"nothing the store knows", Offline(7), Failed(MAPI_E_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToServer(c.offlineId), c.expected);
    }
    context_->UnregisterSyncObject(&inbox);
}

// With a parent given, the result is linked to the parent's block instead of standing alone, so
// the caller must not free it separately and may not read it after the parent is freed.
TEST_F(ProfileContextMapsTest, TranslationsGoUnderTheCallersParent) {
    AttachOffline();
    ASSERT_EQ(context_->AddIdMapping(8, Offline(1).data(), 36, Folder(1).data(), false), S_OK);
    void* parent = nullptr;
    ASSERT_EQ(PrivMAPIAllocate(8, &parent, nullptr), S_OK);
    ULONG size = 0;
    BYTE* out = nullptr;
    ASSERT_EQ(context_->ServerToOfflineEntryId(36, Folder(1).data(), &size, &out, parent), S_OK);
    EXPECT_EQ(Bytes(out, out + size), Offline(1));
    MAPIFreeBufferAndNull(&parent);  // the translation with it: the live-block check in TearDown
}

// ---- Named-property tags ----

TEST_F(ProfileContextMapsTest, NamedPropertyTagsAreAskedOnceUntilTheMapsAreCleared) {
    AttachOffline();
    AttachServer(
        ProfileContext::kSpoolerSideServerStore);  // the store side's is absent: the spooler's serves
    GUID set = {0x00062008, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    MAPINAMEID name{&set, MNID_ID, {}};
    name.Kind.lID = 0x8510;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    // The two stores are made to number the same name differently, 0x8100 here and 0x8300 in the
    // offline store, so a tag passed through unchanged cannot look like a translated one.
    server_->SetNextNamedId(0x8100);
    ASSERT_EQ(server_->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    MAPIFreeBuffer(tags);
    // The name is not created here. The offline store learns it only when the context first maps
    // the tag, and it must then hand out this number.
    offline_->SetNextNamedId(0x8300);
    // The property ID is the upper half of a tag and the type the lower: 0x8100 with PT_LONG gives
    // 0x81000003, and its offline counterpart is 0x83000003. Mapping changes the ID and keeps the
    // type.
    const ULONG serverTag = PROP_TAG(PT_LONG, 0x8100);
    const ULONG offlineTag = PROP_TAG(PT_LONG, 0x8300);

    // ID 0x0037 lies below 0x8000, where named properties begin, so the tag means the same in both
    // stores and neither is asked.
    EXPECT_EQ(context_->MapNamedPropTagToOffline(0x0037001F), 0x0037001Fu);
    EXPECT_EQ(server_->NamesFromIdsCalls(), 0);
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), offlineTag);
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), offlineTag);
    EXPECT_EQ(context_->MapNamedPropTagToServer(offlineTag), serverTag) << "both directions were recorded";
    // Three mappings, one question: the first asked the server store for the name, the second was
    // served from the map, and the third used the reverse entry recorded along with it.
    EXPECT_EQ(server_->NamesFromIdsCalls(), 1);
    EXPECT_EQ(offline_->NamesFromIdsCalls(), 0);
    // One name counts twice, once for each direction.
    EXPECT_EQ(context_->NamedPropTagMapCount(), 2);

    // A disconnect empties the maps; the next use fills them again.
    context_->ClearNamedPropTagMaps();
    EXPECT_EQ(context_->NamedPropTagMapCount(), 0);
    EXPECT_EQ(context_->MapNamedPropTagToServer(offlineTag), serverTag);
    // This time the mapping starts from an offline tag, so the offline store is the one asked for
    // the name.
    EXPECT_EQ(offline_->NamesFromIdsCalls(), 1);
    EXPECT_EQ(context_->NamedPropTagMapCount(), 2);

    // A failure is answered with the tag and not remembered.
    context_->ClearNamedPropTagMaps();
    server_->FailNamedProps(MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), serverTag);
    EXPECT_EQ(context_->NamedPropTagMapCount(), 0);
    server_->FailNamedProps(S_OK);
    // Would still return serverTag if the failed attempt had been stored as an answer.
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), offlineTag);

    // Without a server store, or without the offline store, tags come back unchanged.
    context_->ClearNamedPropTagMaps();
    context_->AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    EXPECT_EQ(context_->MapNamedPropTagToOffline(serverTag), serverTag);
    // The server store now sits in the other slot and the offline store is gone, so the unchanged
    // tag below is owed to the missing offline store alone.
    context_->AttachStore(ProfileContext::kStoreSideServerStore, server_);
    context_->AttachStore(ProfileContext::kOfflineStore, nullptr);
    EXPECT_EQ(context_->MapNamedPropTagToServer(offlineTag), offlineTag);
}

// ---- Open objects ----

TEST_F(ProfileContextMapsTest, OpenObjectsAreFoundLastRegisteredFirstAndDyingOnesSkipped) {
    // Without an entry ID there is nothing to register under, so the wrapper is refused. Its
    // Release still runs Destroy, which unregisters a wrapper that was never in the table.
    auto* noId = new RecordingWrapper(*context_, {});
    EXPECT_FALSE(context_->RegisterOpenObject(noId));
    noId->Release();

    auto* first = new RecordingWrapper(*context_, Message(1, 1));
    auto* second = new RecordingWrapper(*context_, Message(1, 1, false));
    auto* other = new RecordingWrapper(*context_, Message(1, 2));
    // The result says whether the wrapper is the first under its ID, not whether it went in:
    // `second` gets false and is registered all the same, as the lookup below shows.
    EXPECT_TRUE(context_->RegisterOpenObject(first));
    EXPECT_FALSE(context_->RegisterOpenObject(second));
    EXPECT_TRUE(context_->RegisterOpenObject(other));
    EXPECT_TRUE(context_->FindOpenObjectsIndex(36, Message(1, 1).data()));

    std::vector<WrapperRef> found;
    EXPECT_EQ(context_->GetOpenObjects(36, Message(1, 1).data(), &found), 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Get(), second);
    EXPECT_EQ(found[1].Get(), first);
    // One reference belongs to the test and one to the WrapperRef in `found`; clearing the vector
    // gives the second back.
    EXPECT_EQ(first->ReferenceCount(), 2);
    found.clear();
    EXPECT_EQ(first->ReferenceCount(), 1);

    // A wrapper whose last reference went is refused even while it is still registered.
    struct Dying final : GenericWrapper {
        Dying(ProfileContext& context, bool* refused) : context(context), refusedWhileDying(refused) {}
        HRESULT GoOffline() override { return S_OK; }
        HRESULT GoOnline() override { return S_OK; }
        ULONG OfflineEntryIdSize() override { return 36; }
        const BYTE* OfflineEntryIdBytes() override { return id.data(); }
        // Runs when the count has reached zero but before the wrapper leaves the table. Three
        // wrappers are registered under the ID at that moment, yet the lookup must return 2, since
        // reviving this one would leave a reference to an object about to be deleted.
        void Destroy() override {
            // Seen from inside its own destruction: registered, refused.
            std::vector<WrapperRef> seen;
            *refusedWhileDying = context.GetOpenObjects(36, id.data(), &seen) == 2 && seen[0].Get() != this &&
                                 seen[1].Get() != this;
            // The same refusal at its source: a count that has reached zero cannot be raised
            // again.
            EXPECT_FALSE(TryAddRef());
            (void)context.UnregisterOpenObject(this);
            delete this;
        }
        ProfileContext& context;
        Bytes id = Message(1, 1);
        bool* refusedWhileDying;
    };
    bool sawRefusal = false;
    auto* dying = new Dying(*context_, &sawRefusal);
    EXPECT_FALSE(context_->RegisterOpenObject(dying));
    dying->Release();
    EXPECT_TRUE(sawRefusal);

    // True is returned only when the last wrapper of the ID leaves. Here `second` is still in, so
    // the answer is false, the same as for a wrapper that is not registered; the next two calls
    // show the other outcomes.
    EXPECT_FALSE(context_->UnregisterOpenObject(first));
    EXPECT_FALSE(context_->UnregisterOpenObject(first)) << "not registered any more";
    EXPECT_TRUE(context_->UnregisterOpenObject(second));
    EXPECT_FALSE(context_->FindOpenObjectsIndex(36, Message(1, 1).data()));
    first->Release();
    second->Release();
    other->Release();  // unregisters itself
    EXPECT_FALSE(context_->FindOpenObjectsIndex(36, Message(1, 2).data()));
}

// Locks on an entry ID are counted: locked twice, it takes two unlocks before a waiting
// registration can go through.
TEST_F(ProfileContextMapsTest, AWrapperOfALockedIdRegistersOnlyAfterTheUnlock) {
    const Bytes id = Message(3, 3);
    context_->LockEntryId(36, id.data());
    context_->LockEntryId(36, id.data());
    auto* wrapper = new RecordingWrapper(*context_, id);
    std::atomic<bool> registered{false};
    // The thread may reach RegisterOpenObject before or after the first unlock. Both orders are
    // fine, because one lock is still held until the second unlock and the checks in between hold
    // in either case.
    std::thread opener([&] { registered = context_->RegisterOpenObject(wrapper); });
    context_->UnlockEntryId(36, id.data());
    // Still locked once: whenever the opener runs, it must not be in.
    EXPECT_TRUE(context_->IsEntryIdLocked(36, id.data()));
    EXPECT_FALSE(context_->FindOpenObjectsIndex(36, id.data()));
    EXPECT_FALSE(registered);
    context_->UnlockEntryId(36, id.data());
    // Joined before the wrapper is released, since the thread still works with the raw pointer
    // until then.
    opener.join();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(context_->FindOpenObjectsIndex(36, id.data()));
    context_->UnlockEntryId(36, id.data());  // not locked: nothing happens
    EXPECT_FALSE(context_->IsEntryIdLocked(36, id.data()));
    wrapper->Release();
    EXPECT_FALSE(context_->FindOpenObjectsIndex(36, id.data()));
}

// Wrappers are locked newest first, so the conflict is always placed on `older`: by the time it is
// met, `newer` is already locked and referenced. A failing row thus tests that the lock taken
// first is undone.
TEST_F(ProfileContextMapsTest, LockOpenObjectsTakesEveryLockOrNone) {
    const Bytes id = Message(4, 4);
    auto* older = new RecordingWrapper(*context_, id);
    auto* newer = new RecordingWrapper(*context_, id);
    ASSERT_TRUE(context_->RegisterOpenObject(older));
    ASSERT_FALSE(context_->RegisterOpenObject(newer));

    // What is already held on `older` when the call is made. The test thread itself is the holder,
    // so a row with a kind that waits for it would never return.
    enum Holding { kFree, kSharedByOther, kExclusiveByOther };
    struct Case {
        const char* name;
        Holding older;
        WrapperLockKind kind;
        int expected;
        // The kind reported after success, where the try variants become the plain ones:
        // kTryShared is held as kShared. Rows expecting -1 do not compare it.
        WrapperLockKind held;
    };
    // Combinations that would wait for the other holder are not in the table.
    const Case cases[] = {
        {"shared, free", kFree, WrapperLockKind::kShared, 2, WrapperLockKind::kShared},
        {"try-shared, free", kFree, WrapperLockKind::kTryShared, 2, WrapperLockKind::kShared},
        {"exclusive, free", kFree, WrapperLockKind::kExclusive, 2, WrapperLockKind::kExclusive},
        {"try-exclusive, free", kFree, WrapperLockKind::kTryExclusive, 2, WrapperLockKind::kExclusive},
        {"shared beside a reader", kSharedByOther, WrapperLockKind::kShared, 2, WrapperLockKind::kShared},
        {"try-shared beside a reader", kSharedByOther, WrapperLockKind::kTryShared, 2,
         WrapperLockKind::kShared},
        {"try-exclusive beside a reader", kSharedByOther, WrapperLockKind::kTryExclusive, -1,
         WrapperLockKind::kNone},
        {"try-shared beside a writer", kExclusiveByOther, WrapperLockKind::kTryShared, -1,
         WrapperLockKind::kNone},
        {"try-exclusive beside a writer", kExclusiveByOther, WrapperLockKind::kTryExclusive, -1,
         WrapperLockKind::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.older == kSharedByOther) {
            ASSERT_TRUE(older->LockAccess(WrapperLockKind::kShared));
        } else if (c.older == kExclusiveByOther) {
            ASSERT_TRUE(older->LockAccess(WrapperLockKind::kExclusive));
        }
        std::vector<WrapperLock> locks;
        // An empty lock stands in for earlier entries of the caller. Success must append, giving 1
        // + 2 = 3 entries, and failure must cut back to this one instead of clearing the vector.
        locks.emplace_back();  // what the caller had stays
        EXPECT_EQ(context_->LockOpenObjects(36, id.data(), c.kind, &locks, false), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(locks.size(), 1u);
            EXPECT_EQ(newer->ReferenceCount(), 1) << "no reference left behind";
            EXPECT_EQ(older->ReferenceCount(), 1);
            EXPECT_EQ(newer->AccessReaders(), 0) << "no lock left behind";
            EXPECT_FALSE(newer->AccessWriteHeld());
        } else {
            ASSERT_EQ(locks.size(), 3u);
            EXPECT_EQ(locks[1].Get(), newer);
            EXPECT_EQ(locks[2].Get(), older);
            EXPECT_EQ(locks[1].Held(), c.held);
            EXPECT_EQ(newer->ReferenceCount(), 2);
        }
        // Dropped before the test's own hold is given back, so the counts checked below show that
        // both sides returned exactly what they took.
        locks.clear();
        if (c.older == kSharedByOther) {
            older->UnlockShared();
        } else if (c.older == kExclusiveByOther) {
            older->UnlockExclusive();
        }
        EXPECT_EQ(older->AccessReaders(), 0);
        EXPECT_FALSE(older->AccessWriteHeld());
        EXPECT_EQ(newer->ReferenceCount(), 1);
    }
    std::vector<WrapperLock> none;
    // An ID with no open wrapper gives 0, not the -1 of a lock that could not be had; callers can
    // tell "nothing to lock" from "busy".
    EXPECT_EQ(context_->LockOpenObjects(36, Message(9, 9).data(), WrapperLockKind::kShared, &none, false), 0);
    older->Release();
    newer->Release();
}

// The last argument of LockOpenObjects decides what a waiting writer means. With false, a
// try-shared lock joins the current reader; with true, it gives way and returns -1.
TEST_F(ProfileContextMapsTest, LockOpenObjectsYieldsToWaitersWhenAsked) {
    const Bytes id = Message(5, 5);
    auto* wrapper = new RecordingWrapper(*context_, id);
    ASSERT_TRUE(context_->RegisterOpenObject(wrapper));
    ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kShared));
    std::thread writer([&] {
        EXPECT_TRUE(wrapper->LockAccess(WrapperLockKind::kExclusive));
        wrapper->UnlockExclusive();
    });
    // The writer must already be queued behind the reader. Without this wait the call that should
    // yield might find nobody waiting and succeed.
    ASSERT_TRUE(testing::Eventually([&] { return wrapper->HasLockWaiters(); }));
    std::vector<WrapperLock> locks;
    EXPECT_EQ(context_->LockOpenObjects(36, id.data(), WrapperLockKind::kTryShared, &locks, false), 1);
    // This lock has to be gone before the second attempt, or the reader count checked afterwards
    // would be 2 whatever that attempt did.
    locks.clear();
    EXPECT_EQ(context_->LockOpenObjects(36, id.data(), WrapperLockKind::kTryShared, &locks, true), -1);
    EXPECT_EQ(wrapper->AccessReaders(), 1) << "only the reader of the test";
    // Lets the writer in. It is joined before the wrapper's last reference goes, because it still
    // has to unlock the wrapper.
    wrapper->UnlockShared();
    writer.join();
    EXPECT_EQ(wrapper->ReferenceCount(), 1);
    wrapper->Release();
}

TEST_F(ProfileContextMapsTest, EveryOpenWrapperGoesOnlineOfflineAndLetsGo) {
    std::vector<RecordingWrapper*> wrappers;
    // Two wrappers share an ID and one has its own, so a pass that visited only one wrapper per ID
    // would leave an empty record.
    for (ULONG uid : {1u, 1u, 2u}) {
        wrappers.push_back(new RecordingWrapper(*context_, Message(6, uid)));
        (void)context_->RegisterOpenObject(wrappers.back());
    }
    (void)context_->GoOfflineAllOpenObjects();
    (void)context_->GoOnlineAllOpenObjects();
    context_->ReleaseOfflineAllOpenObjects();
    for (RecordingWrapper* wrapper : wrappers) {
        EXPECT_EQ(wrapper->Calls(), (std::vector<std::string>{"GoOffline", "GoOnline", "ReleaseOffline"}));
        // Back to the test's own reference: whatever the passes held on the wrapper has been given
        // up.
        EXPECT_EQ(wrapper->ReferenceCount(), 1);
        wrapper->Release();
    }
}

// The connection checker switches the open wrappers online under the synchroniser lock held
// exclusively, while a synchroniser job holds the context's read lock and waits for the
// synchroniser lock. A wrapper whose client lets go of it during the switch keeps the switch's
// reference until the checker let go of the lock: dropped inside the switch, it would unregister
// under the context's write lock, which waits for the job, which waits for the checker. The
// job's wait is bounded, so that the fault fails the test instead of hanging it.
TEST_F(ProfileContextMapsTest, AWrapperLetGoDuringTheSwitchOnlineIsGivenBackAfterTheSynchroniserLock) {
    std::atomic<int> destroyed{0};
    const Bytes id = Message(7, 1);
    auto* wrapper = new RecordingWrapper(*context_, id, &destroyed);
    ASSERT_TRUE(context_->RegisterOpenObject(wrapper));
    wrapper->OnGoOnline([wrapper] { wrapper->Release(); });  // the client's reference: the switch's is last

    std::shared_mutex& syncAccess = context_->SyncAccessLock();
    // Taken before the job thread starts, so the job cannot get the shared lock until the test
    // unlocks it.
    std::unique_lock checker(syncAccess);
    std::atomic<bool> jobHoldsContext{false};
    bool jobGotLock = false;
    std::thread job([&] {
        EXPECT_EQ(context_->ReadLock(-1), 0);
        // Set only once the context is read-locked, so the switch below is certain to run while
        // the job holds that lock.
        jobHoldsContext = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls instead of blocking, which is what makes the limit of 30 seconds possible.
        // jobGotLock is a plain bool, and the test reads it only after the join.
        while (!(jobGotLock = syncAccess.try_lock_shared()) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (jobGotLock) {
            syncAccess.unlock_shared();
        }
        context_->ReadUnlock();
    });
    EXPECT_TRUE(testing::Eventually([&] { return jobHoldsContext.load(); }));
    // The hook has released the test's reference inside this call, so the returned vector holds
    // the only one left and `wrapper` is kept alive by it alone.
    std::vector<WrapperRef> switched = context_->GoOnlineAllOpenObjects();
    EXPECT_EQ(destroyed.load(), 0) << "the last reference went inside the switch";
    // The order matters from here: unlocking lets the job finish and release the context's read
    // lock, and only then can the wrapper's unregistering get the write lock.
    checker.unlock();
    job.join();
    EXPECT_TRUE(jobGotLock) << "the job waited for the checker, which waited for the job";
    ASSERT_EQ(switched.size(), 1u);
    // Drops the last reference, so Destroy runs here, on this thread, with neither lock held.
    switched.clear();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(context_->FindOpenObjectsIndex(Size(id), id.data()));
}

// A change meant for a wrapper goes to the one registered last under the same entry ID, if there
// is one, and to the given wrapper otherwise. `given` is never registered, so the test can watch
// its changes being diverted.
TEST_F(ProfileContextMapsTest, OfflineChangesGoToTheWrapperOpenLast) {
    // Each wrapper keeps its records on an object of its own, so the test sees which one worked.
    mapi::test::MemoryStore* givenObject = mapi::test::MemoryStore::Create(8);
    mapi::test::MemoryStore* openObject = mapi::test::MemoryStore::Create(8);
    // Counts the entry IDs saved on the object, and takes a missing property as 0. The value is
    // freed in both cases, as freeing a null buffer does nothing.
    const auto stored = [](mapi::test::MemoryStore* object) {
        LPSPropValue value = nullptr;
        std::size_t count = 0;
        if (SUCCEEDED(HrGetOneProp(object, PR_OFFLINE_REMOVED_ENTRYIDS, &value))) {
            count = value->Value.MVbin.cValues;
        }
        MAPIFreeBuffer(value);
        return count;
    };
    const Bytes folder = Offline(7);
    auto* given = new RecordingWrapper(*context_, folder, nullptr, givenObject);
    auto* openLast = new RecordingWrapper(*context_, folder, nullptr, openObject);
    // Shares givenObject with `given`, so one check that nothing is stored there covers both
    // wrappers.
    auto* noId = new RecordingWrapper(*context_, {}, nullptr, givenObject);
    ASSERT_TRUE(context_->RegisterOpenObject(openLast));
    EntryIdList removed;
    ASSERT_EQ(removed.Add(36, Message(7, 1).data()), S_OK);
    ASSERT_EQ(removed.Add(36, Message(7, 2).data()), S_OK);

    // The final argument asks for a save: the two entries end up on openLast's object, and `given`
    // does not even remember them in memory.
    EXPECT_EQ(context_->ApplyToOpenObject(given, removed, true), S_OK);
    EXPECT_EQ(stored(openObject), 2u);
    EXPECT_EQ(stored(givenObject), 0u);
    EXPECT_FALSE(given->HasOfflineRmEntry(36, Message(7, 1).data()));
    // A wrapper without an ID has no open counterpart to look up, so it takes the changes itself.
    EXPECT_EQ(context_->ApplyToOpenObject(noId, removed, false), S_OK);
    EXPECT_TRUE(noId->HasOfflineRmEntry(36, Message(7, 2).data()));
    EXPECT_EQ(stored(givenObject), 0u) << "not saved when not asked";

    EXPECT_EQ(context_->RemoveOfflineRmEntryFromOpenObject(given, 36, Message(7, 1).data()), S_OK);
    // The first removal took the entry out of openLast's list, so repeating it finds nothing. Both
    // work in memory; the stored count changes from 2 to 1 only with the save that follows.
    EXPECT_EQ(context_->RemoveOfflineRmEntryFromOpenObject(given, 36, Message(7, 1).data()),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(context_->SaveOfflineRmEntriesOfOpenObject(given), S_OK);
    EXPECT_EQ(stored(openObject), 1u);
    EXPECT_FALSE(context_->IsEntryIdLocked(Size(folder), folder.data())) << "the entry lock is given back";

    // A wrapper open later without an object to keep its records on fails the save.
    auto* objectless = new RecordingWrapper(*context_, folder);
    // False because openLast is registered under the same ID. Being the newer of the two, this
    // wrapper now receives the changes, and its null object is what fails the save.
    ASSERT_FALSE(context_->RegisterOpenObject(objectless));
    EXPECT_EQ(context_->ApplyToOpenObject(given, removed, true), MAPI_E_INVALID_OBJECT);
    // Unregisters it through Destroy, which leaves openLast as the only open wrapper again.
    objectless->Release();

    // With none open, the given wrapper itself.
    openLast->Release();
    EXPECT_EQ(context_->ApplyToOpenObject(given, removed, true), S_OK);
    EXPECT_EQ(stored(givenObject), 2u);
    given->Release();
    noId->Release();
    givenObject->Release();
    openObject->Release();
}

// ---- Selected folder ----

TEST_F(ProfileContextMapsTest, SelectedFolderIsKeptAsItsOfflineIdAndLoggedOnChange) {
    AttachOffline();
    ASSERT_EQ(context_->AddIdMapping(8, Offline(1).data(), 36, Folder(1).data(), false), S_OK);
    testing::ScopedLogCapture capture;
    // Counts the log lines that announce a new selection, since the log is where a repeated
    // selection differs from a real change.
    const auto changes = [&capture] {
        int count = 0;
        for (const auto& line : capture.Lines()) {
            count += line.text.find(": set to FLEID=") != std::string::npos;
        }
        return count;
    };
    // Starts as true so that the check below proves the call writes the flag even when nothing is
    // selected.
    bool notComparable = true;
    EXPECT_FALSE(context_->IsCurrentSelectedFolder(8, Offline(1).data(), &notComparable));
    EXPECT_FALSE(notComparable) << "no selection";

    // Selected by the server ID first and then by the offline ID. Both stand for the same folder
    // through the pair added above, so the second call changes nothing.
    context_->SetCurrentSelectedFolder(36, Folder(1).data());
    context_->SetCurrentSelectedFolder(8, Offline(1).data());
    EXPECT_EQ(changes(), 1) << "the same folder twice logs the change once";
    EXPECT_TRUE(context_->IsCurrentSelectedFolder(8, Offline(1).data(), &notComparable));
    EXPECT_TRUE(context_->IsCurrentSelectedFolder(36, Folder(1).data(), &notComparable));
    // The flag comes back true when a folder is selected and the given one is another; with no
    // selection it comes back false. The return value is false in both cases, so only the flag
    // tells them apart.
    EXPECT_FALSE(context_->IsCurrentSelectedFolder(8, Offline(2).data(), &notComparable));
    EXPECT_TRUE(notComparable);
    EXPECT_FALSE(context_->IsCurrentSelectedFolder(36, Folder(2).data(), &notComparable)) << "no translation";

    context_->SetCurrentSelectedFolder(36, Folder(2).data());  // cannot be translated: stays
    EXPECT_TRUE(context_->IsCurrentSelectedFolder(8, Offline(1).data(), &notComparable));
    // A 65-byte ID is handled differently from one that merely has no translation: it clears the
    // selection, where the untranslatable ID left the old folder in place.
    const Bytes tooLong(65, 1);
    context_->SetCurrentSelectedFolder(Size(tooLong), tooLong.data());
    EXPECT_FALSE(context_->IsCurrentSelectedFolder(8, Offline(1).data(), &notComparable));
    EXPECT_FALSE(notComparable) << "cleared";
}

// Search folders' keys: each folder gets its own from 1 up, keeps it when it asks again and is
// found by either form of its ID (flag bytes aside); looking up hands out nothing; an ID the
// table cannot hold gets none. Near the end of the keys (a table whose next key is 0xFFFE): the
// last key is 0xFFFF, then a new folder gets none (logged), and the folders holding one keep
// theirs: a key never goes to a second folder.
TEST_F(ProfileContextMapsTest, EverySearchFolderGetsAKeyOfItsOwn) {
    testing::ScopedLogCapture capture;
    EXPECT_EQ(context_->GetSearchKey(36, Folder(7).data()), -1);
    EXPECT_EQ(context_->GiveSearchKey(36, Folder(7).data()), 1);
    EXPECT_EQ(context_->GetSearchKey(36, Folder(9).data()), -1) << "a lookup gives nothing";
    EXPECT_EQ(context_->GiveSearchKey(36, Folder(8).data()), 2);
    // Asked again after another folder took key 2, the first folder still gets 1, so the key is
    // looked up and not counted up.
    EXPECT_EQ(context_->GiveSearchKey(36, Folder(7).data()), 1);
    // Only the first flag byte differs from the ID that was given key 2, and the lookup must still
    // find it.
    Bytes flagged = Folder(8);
    flagged[0] = 0x80;
    EXPECT_EQ(context_->GetSearchKey(36, flagged.data()), 2);
    EXPECT_EQ(context_->GiveSearchKey(0, nullptr), -1);
    EXPECT_TRUE(capture.Contains("unable to record a search key"));
    EXPECT_TRUE(capture.Contains("search key 0002 given"));

    // Starting at 0xFFFE leaves two keys and reaches the end at once, without handing out the
    // 65533 keys before it.
    SearchKeyTable table(0xFFFE);
    EXPECT_EQ(table.Give(36, Folder(1).data()), 0xFFFE);
    EXPECT_EQ(table.Give(36, Folder(2).data()), SearchKeyTable::kLastKey);
    EXPECT_EQ(table.Give(36, Folder(3).data()), -1);
    EXPECT_TRUE(capture.Contains("every search key is out"));
    // The refused folder left no entry behind, so a lookup does not find it either.
    EXPECT_EQ(table.Find(36, Folder(3).data()), -1);
    EXPECT_EQ(table.Give(36, Folder(1).data()), 0xFFFE);
    EXPECT_EQ(table.Find(36, Folder(2).data()), 0xFFFF);
}

// Synchroniser() can be dereferenced without a null check: until one is installed it answers with
// an idle one that is not running, has a negative start stamp and gives no status.
TEST_F(ProfileContextMapsTest, TheSynchroniserIsIdleUntilOneIsInstalled) {
    auto idle = context_->Synchroniser();
    EXPECT_FALSE(idle->IsRunning());
    EXPECT_LT(idle->StartStamp(), 0);
    MsgStoreSyncStatus status;
    EXPECT_FALSE(idle->GetSyncStatus(&status));
    EXPECT_FALSE(IsSyncDialogVisible(*context_));
    class Shown final : public IdleMsgStoreSync {
    public:
        bool IsRunning() override { return true; }
        std::int64_t StartStamp() override { return 5; }
        bool IsSyncDialogVisible() override { return true; }
    };
    // Shown overrides what the dialog question needs and inherits the rest from the idle
    // synchroniser.
    context_->SetSynchroniser(std::make_shared<Shown>());
    EXPECT_TRUE(IsSyncDialogVisible(*context_));
    // Installing null brings the idle one back; the next line calls straight through the result
    // and depends on that.
    context_->SetSynchroniser(nullptr);
    EXPECT_FALSE(context_->Synchroniser()->IsRunning());
}

// ---- Races ----

// Openers register and drop wrappers of a few entry IDs, a synchroniser locks and unlocks the
// IDs and locks the open wrappers, all at once. Afterwards no wrapper, lock or reference is left.
TEST_F(ProfileContextMapsTest, LockingRacesRegistrationUnlockingAndDyingWrappers) {
    const std::vector<Bytes> ids = {Message(8, 1), Message(8, 2), Message(8, 3)};
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each opener walks through the three IDs from its own offset: at i = 0 the
                // threads use IDs 0, 1 and 2, at i = 1 they use 1, 2 and 0. Registration may have
                // to wait here for the locking thread to unlock the ID.
                auto* wrapper = new RecordingWrapper(*context_, ids[(t + i) % ids.size()], &destroyed);
                made.fetch_add(1);
                (void)context_->RegisterOpenObject(wrapper);
                // Contends with the locking thread for the wrapper itself. Since i is a multiple
                // of 3 here, (t + i) % 3 equals t, so each opener does this on one ID of its own.
                if (i % 3 == 0) {
                    (void)wrapper->LockAccess(WrapperLockKind::kExclusive);
                    wrapper->UnlockExclusive();
                }
                wrapper->Release();  // dies here or in a holder's hands
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            // IDs repeat every 3 rounds and lock kinds every 4, so 12 rounds cover each pairing.
            // Yielding goes with even rounds and so with the two plain kinds, while the try kinds
            // run without it.
            const Bytes& id = ids[i % ids.size()];
            context_->LockEntryId(36, id.data());
            std::vector<WrapperLock> locks;
            const WrapperLockKind kinds[] = {WrapperLockKind::kShared, WrapperLockKind::kTryShared,
                                             WrapperLockKind::kExclusive, WrapperLockKind::kTryExclusive};
            const int count = context_->LockOpenObjects(36, id.data(), kinds[i % 4], &locks, i % 2 == 0);
            // A refusal is reported as -1 and must leave the vector empty; otherwise the count has
            // to match the locks handed over.
            EXPECT_EQ(count < 0 ? 0 : count, static_cast<int>(locks.size()));
            for (const WrapperLock& lock : locks) {
                EXPECT_NE(lock.Held(), WrapperLockKind::kNone);
            }
            // May drop the last reference to a wrapper whose opener has already let go. Destroy
            // then unregisters it while this thread still holds the entry ID lock, so
            // unregistering must not wait for that lock.
            locks.clear();
            context_->UnlockEntryId(36, id.data());
            // Takes references without locks, which adds another place where a wrapper can die, at
            // the end of the round.
            std::vector<WrapperRef> open;
            (void)context_->GetOpenObjects(36, id.data(), &open);
        }
    });
    // The openers are the first three threads and the locking thread is the last. Stopping it only
    // after they are joined keeps it busy for as long as wrappers are being made.
    for (int t = 0; t < 3; ++t) {
        threads[t].join();
    }
    stop = true;
    threads.back().join();
    // Compared after the last join, when no thread can still hold a reference. A lost reference
    // would make the count too low, and a wrapper destroyed twice would make it too high.
    EXPECT_EQ(destroyed.load(), made.load()) << "every wrapper died once";
    for (const Bytes& id : ids) {
        EXPECT_FALSE(context_->FindOpenObjectsIndex(36, id.data()));
        EXPECT_FALSE(context_->IsEntryIdLocked(36, id.data()));
    }
    EXPECT_EQ(context_->LockState(), 0) << "the context lock is free";
}

}  // namespace
}  // namespace sorvan
