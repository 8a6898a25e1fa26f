/*
 * Exercises the message and folder holders against an in-memory MAPI store, repeated for four
 * entry identifier lengths. The fixture builds the store; the test bodies add folders and messages
 * to it, drive the holders, and compare result codes, identifiers and reference counts. An object
 * that no holder has counts one reference, so a holder that takes its own raises the count by one,
 * and inner scopes let a test see it fall back. After the body the fixture compares counts and
 * live blocks again, which also catches leaks the body did not look for.
 */
#include "mapi/values/mapi_folder_ptr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using mapi::test::Bytes;
using mapi::test::MemoryFolder;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

// The pointer aims into the vector's own bytes, so `id` must outlive the call it is passed to and
// must not be resized meanwhile.
LPENTRYID AsEntryId(Bytes& id) {
    return reinterpret_cast<LPENTRYID>(id.data());
}

// Copies the bytes out, so a comparison covers both length and content, and the result stays valid
// after the holder is reset or reused.
Bytes Held(const HeldEntryId& id) {
    return Bytes(id.Data(), id.Data() + id.Size());
}

// Every test ends with every object back at the one reference its store keeps, and MAPI memory
// as it was.
class HolderTest : public ::testing::TestWithParam<ULONG> {
protected:
    // The blocks are counted after the allocators are installed but before the store exists, so
    // whatever the store allocates must be gone again once it is released. The parameter sets the
    // length of the identifiers.
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        before_ = mapi::test::LiveBlockCount();
        store_ = MemoryStore::Create(GetParam());
        top_ = store_->IpmSubtree();
    }
    // Runs after the body's local holders are destroyed, so a count above 1 means that a reference
    // leaked. The counts have to be read before the store is released, and the blocks counted
    // after it.
    void TearDown() override {
        EXPECT_EQ(top_->RefCount(), 1u);
        EXPECT_EQ(store_->Root()->RefCount(), 1u);
        store_->Release();
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    MemoryStore* store_ = nullptr;
    // Borrowed from the store: the fixture takes no reference of its own, which is why TearDown
    // expects 1 and releases only the store.
    MemoryFolder* top_ = nullptr;

private:
    std::int64_t before_ = 0;
};

// Identifiers of 12 bytes, of exactly the inline room, and longer than it.
INSTANTIATE_TEST_SUITE_P(EntryIdSizes, HolderTest, ::testing::Values(12u, 64u, 65u, 300u));

TEST_P(HolderTest, MessageHolderOpensAndKeepsTheWholeIdentifier) {
    MemoryMessage* message = store_->AddMessage(top_);
    Bytes id = message->EntryId();
    ASSERT_EQ(id.size(), GetParam());
    {
        MapiMessagePtr held;
        ASSERT_EQ(held.OpenFromStore(store_, static_cast<ULONG>(id.size()), AsEntryId(id), 0), S_OK);
        EXPECT_EQ(Held(held.EntryId()), id);
        // One reference is the store's and one the holder's.
        EXPECT_EQ(message->RefCount(), 2u);

        // Opening again by its own identifier replaces it with the same message.
        ASSERT_EQ(held.OpenFromFolder(top_, held.EntryId().Size(), held.EntryId().EntryId(), 0), S_OK);
        EXPECT_EQ(Held(held.EntryId()), id);
        ASSERT_EQ(held.RefreshEntryId(), S_OK);
        EXPECT_EQ(Held(held.EntryId()), id);

        MapiMessagePtr copy(held);
        EXPECT_EQ(message->RefCount(), 3u);
        EXPECT_EQ(Held(copy.EntryId()), id);
        MapiMessagePtr assigned;
        assigned = copy;
        EXPECT_EQ(message->RefCount(), 4u);
    }
    // The three holders are gone, so the count drops from 4 to 1.
    EXPECT_EQ(message->RefCount(), 1u);
}

TEST_P(HolderTest, MessageHolderAsksForTheInterfaceWhenTheTypeIsNotAMessage) {
    MemoryMessage* message = store_->AddMessage(top_);
    Bytes id = message->EntryId();
    // With object types not reported, the open has to take the QueryInterface route. The count of
    // 2 below shows that this route leaves no extra reference behind.
    store_->ReportObjectTypes(false);
    MapiMessagePtr held;
    ASSERT_EQ(held.OpenFromStore(store_, static_cast<ULONG>(id.size()), AsEntryId(id), 0), S_OK);
    EXPECT_EQ(message->RefCount(), 2u);
    EXPECT_EQ(held.Reset(), S_OK);
    EXPECT_EQ(message->RefCount(), 1u);

    // As long as a real identifier but matching no entry. The failed open must leave the holder
    // empty with that failure as its result, not with the MAPI_E_UNCONFIGURED set while it was
    // being emptied.
    Bytes unknown(id.size(), 0x5A);
    EXPECT_EQ(held.OpenFromStore(store_, static_cast<ULONG>(unknown.size()), AsEntryId(unknown), 0),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(held.Get(), nullptr);
    EXPECT_EQ(held.Result(), MAPI_E_NOT_FOUND);
    EXPECT_EQ(held.RefreshEntryId(), MAPI_E_UNCONFIGURED);
}

TEST_P(HolderTest, ChangedMessagesAreSavedBeforeTheyGo) {
    MemoryMessage* message = store_->AddMessage(top_);
    {
        MapiMessagePtr held;
        ASSERT_EQ(held.FromMessage(message, true, true), S_OK);
        held.SetChanged(true);
        EXPECT_EQ(held.Reset(), S_OK);
        EXPECT_EQ(message->SaveCount(), 1);
        EXPECT_EQ(held.Result(), MAPI_E_UNCONFIGURED);

        // Not owned: the caller's reference stays with the caller.
        ASSERT_EQ(held.FromMessage(message, false, false), S_OK);
        message->FailSaveChanges(MAPI_E_NO_ACCESS);
        held.SetChanged(true);
        // The refused save is returned, yet the message is still let go.
        EXPECT_EQ(held.Reset(), MAPI_E_NO_ACCESS);
        message->FailSaveChanges(S_OK);
        EXPECT_EQ(message->RefCount(), 1u);
    }
    EXPECT_EQ(message->RefCount(), 1u);
}

TEST_P(HolderTest, CreatedMessagesGetTheirIdentifierOnFirstSaveIfNeeded) {
    MapiMessagePtr held;
    ASSERT_EQ(held.Create(top_, 0, false), S_OK);
    EXPECT_EQ(held.EntryId().Size(), GetParam());
    // The identifier could be read straight after creation, so no save was needed.
    EXPECT_EQ(top_->Messages().back()->SaveCount(), 0);
    EXPECT_EQ(held.Reset(), S_OK);

    // Now the first read fails, and Create has to save once before the second read succeeds; hence
    // the save count of 1 below.
    top_->DeferMessageEntryIds(true);
    ASSERT_EQ(held.Create(top_, 0, false), S_OK);
    EXPECT_EQ(held.EntryId().Size(), GetParam());
    EXPECT_EQ(top_->Messages().back()->SaveCount(), 1);
    EXPECT_EQ(held.Reset(), S_OK);

    ASSERT_EQ(held.Create(top_, 0, true), S_OK);
    EXPECT_EQ(held.EntryId().Size(), 0u);
    // Skipping the identifier also skips the save that would have assigned it, so a later read
    // still finds none.
    EXPECT_EQ(held.RefreshEntryId(), MAPI_E_NOT_FOUND);
    EXPECT_EQ(held.Reset(), S_OK);

    // Still no identifier because the save is refused: the message goes and the failure stays.
    top_->FailNewMessageSaves(MAPI_E_NO_ACCESS);
    EXPECT_EQ(held.Create(top_, 0, false), MAPI_E_NO_ACCESS);
    EXPECT_EQ(held.Get(), nullptr);
    EXPECT_EQ(held.Result(), MAPI_E_NO_ACCESS);
    // The folder still lists the message, but the holder's reference from creation has been given
    // back.
    EXPECT_EQ(top_->Messages().back()->RefCount(), 1u);
}

TEST_P(HolderTest, FolderHolderOpensByPropertyNameAndParent) {
    MemoryFolder* inbox = store_->AddFolder(top_, u"Inbox");
    MemoryFolder* sub = store_->AddFolder(inbox, u"Sub");
    {
        MapiFolderPtr folder;
        ASSERT_EQ(folder.OpenIPMSubtree(store_, 0), S_OK);
        EXPECT_EQ(Held(folder.EntryId()), top_->EntryId());

        MapiFolderPtr child;
        ASSERT_EQ(child.OpenChildByName(folder.Get(), u"Inbox", 0), S_OK);
        EXPECT_EQ(Held(child.EntryId()), inbox->EntryId());
        // Asking for a missing name also drops the Inbox held until then: the holder ends up empty
        // and does not keep its old folder.
        EXPECT_EQ(child.OpenChildByName(folder.Get(), u"Outbox", 0), MAPI_E_NOT_FOUND);
        EXPECT_EQ(child.Get(), nullptr);
        ASSERT_EQ(child.OpenTopLevelByName(store_, u"Inbox", 0), S_OK);
        EXPECT_EQ(child.Get(), static_cast<LPMAPIFOLDER>(inbox));

        MapiFolderPtr deep;
        ASSERT_EQ(deep.OpenChildByName(child.Get(), u"Sub", 0), S_OK);
        EXPECT_EQ(deep.Get(), static_cast<LPMAPIFOLDER>(sub));
        ASSERT_EQ(deep.OpenParentInStore(store_, 0), S_OK);
        EXPECT_EQ(deep.Get(), static_cast<LPMAPIFOLDER>(inbox));
        // Through the folder the holder itself lets go of.
        ASSERT_EQ(deep.OpenParentInFolder(deep.Get(), 0), S_OK);
        EXPECT_EQ(deep.Get(), static_cast<LPMAPIFOLDER>(top_));

        SBinary copy{};
        ASSERT_EQ(deep.CopyEntryId(&copy), S_OK);
        EXPECT_TRUE(deep.EntryIdEquals(copy));
        // Flips one bit in the last byte. For the 65 and 300 byte identifiers that byte lies past
        // the inline room, so the comparison must cover the full length.
        copy.lpb[copy.cb - 1] ^= 1;
        EXPECT_FALSE(deep.EntryIdEquals(copy));
        // The copy is a MAPI buffer owned by the caller; left unfreed, it would fail the block
        // count in TearDown.
        MAPIFreeBuffer(copy.lpb);

        MapiFolderPtr empty;
        EXPECT_EQ(empty.CopyEntryId(&copy), MAPI_E_UNCONFIGURED);
        EXPECT_EQ(empty.DeleteMessage(0, nullptr, 0), MAPI_E_INVALID_OBJECT);
        EXPECT_EQ(empty.OpenParentInStore(store_, 0), MAPI_E_UNCONFIGURED);
    }
    EXPECT_EQ(inbox->RefCount(), 1u);
    EXPECT_EQ(sub->RefCount(), 1u);
}

TEST_P(HolderTest, FolderHolderCreatesAndWalksChildrenAndMessages) {
    MapiFolderPtr top;
    ASSERT_EQ(top.FromFolder(top_, true), S_OK);
    MapiFolderPtr created;
    ASSERT_EQ(top.CreateChild(&created, FOLDER_GENERIC, u"New", 0), S_OK);
    ASSERT_EQ(top_->Children().size(), 1u);
    EXPECT_EQ(Held(created.EntryId()), top_->Children()[0]->EntryId());
    store_->AddFolder(top_, u"Second");
    MemoryMessage* first = store_->AddMessage(top_);
    MemoryMessage* second = store_->AddMessage(top_);

    std::vector<Bytes> children;
    MapiFolderPtr child;
    // FirstChild starts the walk and NextChild continues it on the same table, refilling the one
    // child holder each time. Any result but S_OK ends the loop, so the list comparison afterwards
    // is what proves that the walk was complete.
    for (HRESULT hr = top.FirstChild(&child, 0, true); hr == S_OK; hr = top.NextChild(&child, 0)) {
        children.push_back(Held(child.EntryId()));
    }
    EXPECT_EQ(children, (std::vector<Bytes>{top_->Children()[0]->EntryId(), top_->Children()[1]->EntryId()}));

    std::vector<Bytes> messages;
    MapiMessagePtr message;
    for (HRESULT hr = top.FirstMessage(&message, 0); hr == S_OK; hr = top.NextMessage(&message, 0)) {
        messages.push_back(Held(message.EntryId()));
    }
    EXPECT_EQ(messages, (std::vector<Bytes>{first->EntryId(), second->EntryId()}));
    EXPECT_EQ(message.Reset(), S_OK);

    Bytes id = first->EntryId();
    ASSERT_EQ(top.DeleteMessage(static_cast<ULONG>(id.size()), AsEntryId(id), 0), S_OK);
    EXPECT_EQ(top_->DeletedMessageCount(), 1);

    // A hierarchy row with more than the one column asked for is refused.
    SPropValue extra{};
    extra.ulPropTag = PR_DEPTH;
    // Rows now carry PR_DEPTH beside PR_ENTRYID, two columns where one is required.
    top_->AddHierarchyExtraColumn(extra);
    EXPECT_EQ(top.FirstChild(&child, 0, false), MAPI_E_BAD_VALUE);
    MapiFolderPtr none;
    EXPECT_EQ(none.FirstMessage(&message, 0), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(none.CreateChild(&child, FOLDER_GENERIC, u"x", 0), MAPI_E_UNCONFIGURED);
}

TEST_P(HolderTest, FolderCopiesShareTheFolderButNotTheTables) {
    MapiFolderPtr top;
    ASSERT_EQ(top.Attach(top_, static_cast<ULONG>(top_->EntryId().size()), top_->EntryId().data(), true),
              S_OK);
    // The flag belongs to this holder alone. Had the copies taken it over, their destruction would
    // save the folder and the count of 0 below would fail.
    top.SetChanged(true);
    {
        MapiFolderPtr copy(top);
        EXPECT_EQ(top_->RefCount(), 3u);
        MapiFolderPtr assigned;
        assigned = copy;
        EXPECT_EQ(top_->RefCount(), 4u);
        const MapiFolderPtr& same = assigned;
        // Self-assignment must not release the folder or add a reference, so the count stays at 4.
        assigned = same;
        EXPECT_EQ(top_->RefCount(), 4u);
    }
    EXPECT_EQ(top_->SaveCount(), 0);
    EXPECT_EQ(top.Reset(), S_OK);
    EXPECT_EQ(top_->SaveCount(), 1);
}

TEST_P(HolderTest, DepthCountsParentStepsAndStopsOnACycle) {
    MemoryFolder* a = store_->AddFolder(top_, u"a");
    MemoryFolder* b = store_->AddFolder(a, u"b");
    struct Case {
        MemoryFolder* folder;
        ULONG depth;
    };
    // The root is its own parent and gives 0; from b the steps are a, top and root, which gives 3.
    for (const Case& c : {Case{store_->Root(), 0}, Case{top_, 1}, Case{a, 2}, Case{b, 3}}) {
        MapiFolderPtr held;
        ASSERT_EQ(held.FromFolder(c.folder, true), S_OK);
        EXPECT_EQ(held.GetDepth(), c.depth);
    }
    MapiFolderPtr none;
    EXPECT_EQ(none.GetDepth(), 0u);

    // a's parent is b and b's is a: the walk stops at the limit.
    Bytes bId = b->EntryId();
    SPropValue parent{};
    parent.ulPropTag = PR_PARENT_ENTRYID;
    // The property only points at the bytes of `bId`, which must stay alive until SetProps has
    // run.
    parent.Value.bin = {static_cast<ULONG>(bId.size()), bId.data()};
    ASSERT_EQ(a->SetProps(1, &parent, nullptr), S_OK);
    MapiFolderPtr held;
    ASSERT_EQ(held.FromFolder(b, true), S_OK);
    // The walk alternates between a and b without meeting a folder that is its own parent, so it
    // counts up to the limit of 256.
    EXPECT_EQ(held.GetDepth(), kFolderDepthLimit);

    // A parent that cannot be opened ends the walk.
    Bytes nowhere(bId.size(), 0x33);
    parent.Value.bin = {static_cast<ULONG>(nowhere.size()), nowhere.data()};
    ASSERT_EQ(a->SetProps(1, &parent, nullptr), S_OK);
    ASSERT_EQ(held.FromFolder(a, true), S_OK);
    // The very first parent step fails here, so no level is counted.
    EXPECT_EQ(held.GetDepth(), 0u);
}

TEST_P(HolderTest, SubtreeDepthCountsLevelsAndRefusesACycle) {
    MemoryFolder* parent = store_->AddFolder(top_, u"parent");
    MemoryFolder* one = store_->AddFolder(parent, u"one");
    store_->AddFolder(parent, u"two");
    MemoryFolder* grandchild = store_->AddFolder(one, u"grandchild");

    MapiFolderPtr held;
    ASSERT_EQ(held.FromFolder(parent, true), S_OK);
    // Starts above zero to show that the levels are added to the count. The longest path is
    // parent, one, grandchild, which is 3 levels; the sibling "two" ends at level 2 and adds
    // nothing, so 10 becomes 13.
    ULONG count = 10;
    ASSERT_EQ(held.SubtreeDepth(&count), S_OK);
    EXPECT_EQ(count, 13u);

    MapiFolderPtr leaf;
    ASSERT_EQ(leaf.FromFolder(grandchild, true), S_OK);
    count = 0;
    ASSERT_EQ(leaf.SubtreeDepth(&count), S_OK);
    EXPECT_EQ(count, 1u);

    // The grandchild lists the parent among its children.
    grandchild->AddChild(parent);
    count = 0;
    EXPECT_EQ(held.SubtreeDepth(&count), MAPI_E_FOLDER_CYCLE);
    // A failed walk leaves the caller's count as it was.
    EXPECT_EQ(count, 0u);

    MapiFolderPtr none;
    EXPECT_EQ(none.SubtreeDepth(&count), E_FAIL);
}

}  // namespace
}  // namespace sorvan
