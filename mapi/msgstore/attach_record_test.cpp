// AttachRecordList: references held and released, a pending record replaced rather than doubled,
// the store pass with its first failure.
#include "mapi/msgstore/attach_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

class Counted final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG count = 1;
};

StoreEntryId Numbered(WORD number) {
    StoreEntryId id{};
    id.type = 7;
    id.attachmentNumber = number;
    id.objectNumber = 5;
    return id;
}

TEST(AttachRecordListTest, APendingRecordIsReplacedAndReferencesBalance) {
    Counted a, b, c;
    {
        AttachRecordList list;
        list.AddPending(Numbered(1), &a);
        list.AddPending(Numbered(1), &a);
        EXPECT_EQ(list.Size(), 1u);
        EXPECT_EQ(a.count, 2u);
        list.AddPending(Numbered(1), &b);
        EXPECT_EQ(list.Size(), 1u);
        EXPECT_EQ(a.count, 1u);
        EXPECT_EQ(b.count, 2u);
        list.AddDeleted(Numbered(2));
        list.AddPending(Numbered(3), &c);
        EXPECT_EQ(list.Size(), 3u);
        // Another UID: another record, though the number is the same.
        StoreEntryId moved = Numbered(3);
        moved.objectNumber = 6;
        EXPECT_EQ(list.FindPending(moved), nullptr);
        IUnknown* same = list.FindPendingAttachment(moved);
        EXPECT_EQ(same, &c);
        same->Release();
    }
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(c.count, 1u);
}

TEST(AttachRecordListTest, StoringVisitsEveryPendingRecordAndKeepsTheFirstFailure) {
    Counted a, b, c;
    AttachRecordList list;
    list.AddPending(Numbered(1), &a);
    list.AddDeleted(Numbered(2));
    list.AddPending(Numbered(3), &b);
    list.AddPending(Numbered(4), &c);
    std::vector<IUnknown*> seen;
    const HRESULT result = list.Store([&](IUnknown* object) -> HRESULT {
        seen.push_back(object);
        return object == &b ? MAPI_E_NETWORK_ERROR : (object == &c ? E_FAIL : S_OK);
    });
    EXPECT_EQ(result, MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(seen, (std::vector<IUnknown*>{&a, &b, &c}));
    EXPECT_EQ(list.Records()[1].kind, AttachRecordKind::kStored);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(a.count + b.count + c.count, 3u);
}

// The parent is let go only while the record is the holder's only holder, taken again when the
// holder is handed out anew or leaves the record, and released at the end when held.
TEST(ParentHoldTest, TheParentIsHeldUnlessOnlyTheRecordHoldsTheHolder) {
    Counted parent;
    {
        ParentHold hold(&parent);
        EXPECT_EQ(parent.count, 2u);
        EXPECT_EQ(hold.LetGo(1), nullptr);  // not in a record
        hold.EnterRecord();
        EXPECT_EQ(hold.LetGo(2), nullptr);  // a client holds the holder too
        IUnknown* released = hold.LetGo(1);
        ASSERT_EQ(released, &parent);
        released->Release();
        EXPECT_EQ(parent.count, 1u);
        EXPECT_EQ(hold.LetGo(1), nullptr);  // not twice
        hold.Hold(1);
        EXPECT_EQ(parent.count, 1u);
        hold.Hold(2);
        EXPECT_EQ(parent.count, 2u);
        hold.Hold(3);
        EXPECT_EQ(parent.count, 2u);
        released = hold.LetGo(1);
        ASSERT_EQ(released, &parent);
        released->Release();
        hold.LeaveRecord();
        EXPECT_EQ(parent.count, 2u);
    }
    EXPECT_EQ(parent.count, 1u);
    ParentHold none(nullptr);
    none.EnterRecord();
    none.Hold(2);
    EXPECT_EQ(none.LetGo(1), nullptr);
}

}  // namespace
}  // namespace sorvan
