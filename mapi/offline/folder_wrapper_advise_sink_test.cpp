// The server store's listener fed notifications directly: which extended events become which calls
// on the synchroniser, what the profile notes of the watcher's connection, what is ignored, and the
// sink's interfaces and count.
#include "mapi/offline/folder_wrapper_advise_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/base/time/clock.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

using testing::RecordingSync;
using Bytes = RecordingSync::Bytes;
using Call = RecordingSync::Call;
using Method = RecordingSync::Method;

constexpr ULONG kExtended = 0x80000000;
constexpr ULONG kFolder = 3;
constexpr ULONG kMessage = 5;
constexpr ULONG kCreated = 0x4;
constexpr ULONG kDeleted = 0x8;
constexpr ULONG kModified = 0x10;
// The block's flag of a change of a message's properties (without it, its flags alone changed).
constexpr ULONG kPropsChanged = 0x400;

Bytes Id(BYTE type, ULONG number, ULONG folder) {
    const StoreEntryId id = MakeStoreEntryId(kStoreProviderUid, type, 101, number, folder);
    const auto* bytes = reinterpret_cast<const BYTE*>(&id);
    return Bytes(bytes, bytes + sizeof id);
}

// The watcher names folders with their number in bytes 32-35 too; the store's own folder entry
// IDs, those the synchroniser is told, hold 0 there.
const Bytes kObject = Id(kMessage, 77, 12);
const Bytes kFolderSent = Id(kFolder, 20, 20);
const Bytes kFolderId = Id(kFolder, 20, 0);
const Bytes kParentSent = Id(kFolder, 12, 12);
const Bytes kParent = Id(kFolder, 12, 0);

void Put32(Bytes& block, std::size_t at, ULONG value) {
    if (at + 4 <= block.size()) {
        std::memcpy(block.data() + at, &value, 4);
    }
}

// A block of `size` bytes laid out as the server store writes event 4's: the object's entry ID
// at 0 (a folder's for type 3, else a message's), its parent's at 36, the change at 76, the object
// type at 80 (as far as each fits).
Bytes Block(ULONG type, ULONG change, std::size_t size = 92, ULONG flags = 0) {
    Bytes block(size, 0xEE);
    const Bytes& object = type == kFolder ? kFolderSent : kObject;
    std::memcpy(block.data(), object.data(), std::min<std::size_t>(size, 36));
    if (size > 36) {
        std::memcpy(block.data() + 36, kParentSent.data(), std::min<std::size_t>(size - 36, 36));
    }
    Put32(block, 72, flags);
    Put32(block, 76, change);
    Put32(block, 80, type);
    return block;
}

NOTIFICATION Extended(ULONG event, Bytes* block = nullptr, ULONG eventType = kExtended) {
    NOTIFICATION notification{};
    notification.ulEventType = eventType;
    notification.info.ext.ulEvent = event;
    if (block != nullptr) {
        notification.info.ext.cb = static_cast<ULONG>(block->size());
        notification.info.ext.pbEventParameters = block->empty() ? nullptr : block->data();
    }
    return notification;
}

Call Remote(OfflineChange kind, const Bytes& id) {
    Call call;
    call.method = Method::kRemoteObjChanged;
    call.kind = kind;
    call.entryId = id;
    return call;
}

Call Remote(OfflineChange kind, const Bytes& id, const Bytes& folder) {
    Call call = Remote(kind, id);
    call.folderEntryId = folder;
    call.withFolder = true;
    return call;
}

Call Hierarchy(const Bytes& folder) {
    Call call;
    call.method = Method::kCheckRemoteHierarchy;
    call.entryId = folder;
    return call;
}

Call Submitted() {
    Call call;
    call.method = Method::kObjectSubmitted;
    return call;
}

class FolderWrapperAdviseSinkTest : public ::testing::Test {
protected:
    void TearDown() override { sink_->Release(); }

    RecordingSync sync_;
    ProfileContext context_;
    FolderWrapperAdviseSink* sink_ = new FolderWrapperAdviseSink(sync_, context_);
};

TEST_F(FolderWrapperAdviseSinkTest, EachNotificationBecomesItsCallsOrNothing) {
    struct Case {
        const char* name;
        ULONG eventType;
        ULONG event;
        Bytes block;
        bool nullBlock;  // the size given, the pointer null
        std::vector<Call> expected;
    };
    const Case cases[] = {
        {"folder created: its modification, then its parent's check",
         kExtended,
         4,
         Block(kFolder, kCreated),
         false,
         {Remote(OfflineChange::kModified, kFolderId), Hierarchy(kParent)}},
        {"folder deleted: only its parent's check",
         kExtended,
         4,
         Block(kFolder, kDeleted),
         false,
         {Hierarchy(kParent)}},
        {"folder modified", kExtended, 4, Block(kFolder, kModified), false, {}},
        {"message created",
         kExtended,
         4,
         Block(kMessage, kCreated),
         false,
         {Remote(OfflineChange::kCreated, kObject, kParent)}},
        {"message deleted",
         kExtended,
         4,
         Block(kMessage, kDeleted),
         false,
         {Remote(OfflineChange::kDeleted, kObject, kParent)}},
        {"message's properties modified",
         kExtended,
         4,
         Block(kMessage, kModified, 92, kPropsChanged),
         false,
         {Remote(OfflineChange::kModified, kObject, kParent)}},
        {"message's flags alone modified",
         kExtended,
         4,
         Block(kMessage, kModified),
         false,
         {Remote(OfflineChange::kFlagsModified, kObject, kParent)}},
        {"message moved (no such change here)", kExtended, 4, Block(kMessage, 0x20), false, {}},
        {"two changes at once", kExtended, 4, Block(kMessage, kCreated | kModified), false, {}},
        {"associated message", kExtended, 4, Block(kMessage | 0x40, kModified), false, {}},
        {"attachment", kExtended, 4, Block(7, kModified), false, {}},
        {"store", kExtended, 4, Block(1, kCreated), false, {}},
        {"block of 91 bytes", kExtended, 4, Block(kMessage, kCreated, 91), false, {}},
        {"block of 93 bytes", kExtended, 4, Block(kMessage, kCreated, 93), false, {}},
        {"block of 96 bytes", kExtended, 4, Block(kMessage, kCreated, 96), false, {}},
        {"no block", kExtended, 4, {}, false, {}},
        {"size 92, no pointer", kExtended, 4, Block(kMessage, kCreated), true, {}},
        {"a change as an ordinary notification", fnevObjectCreated, 4, Block(kMessage, kCreated), false, {}},
        {"new mail", fnevNewMail, 4, Block(kMessage, kCreated), false, {}},
        {"message sent (event 2)", kExtended, 2, Block(kMessage, kDeleted), false, {}},
        {"receive folder set (event 3)", kExtended, 3, {}, false, {}},
        {"connection restored to every store (event 5)", kExtended, 5, {}, false, {}},
        {"event 8", kExtended, 8, Block(kMessage, kCreated), false, {}},
        {"event 0x80000004", kExtended, 0x80000004, Block(kMessage, kCreated), false, {}},
        {"message submitted", kExtended, 1, {}, false, {Submitted()}},
        {"message submitted with its block", kExtended, 1, Bytes(96, 1), false, {Submitted()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync_.Clear();
        Bytes block = c.block;
        NOTIFICATION notification = Extended(c.event, &block, c.eventType);
        if (c.nullBlock) {
            notification.info.ext.pbEventParameters = nullptr;
        }
        EXPECT_EQ(sink_->OnNotify(1, &notification), 0u);
        EXPECT_EQ(sync_.Calls(), c.expected);
        EXPECT_EQ(context_.FirstErrorDate(), 0);
    }
}

// An array is read in order, every entry for itself; no array is nothing.
TEST_F(FolderWrapperAdviseSinkTest, AnArrayIsReadInOrder) {
    Bytes message = Block(kMessage, kModified, 92, kPropsChanged);
    Bytes folder = Block(kFolder, kDeleted);
    Bytes shortBlock = Block(kMessage, kCreated, 40);
    NOTIFICATION notifications[] = {
        Extended(4, &message),    Extended(4, &message, fnevObjectModified),
        Extended(4, &shortBlock), Extended(1),
        Extended(4, &folder),
    };
    EXPECT_EQ(sink_->OnNotify(5, notifications), 0u);
    EXPECT_EQ(sync_.Calls(), (std::vector<Call>{Remote(OfflineChange::kModified, kObject, kParent),
                                                Submitted(), Hierarchy(kParent)}));

    sync_.Clear();
    EXPECT_EQ(sink_->OnNotify(3, nullptr), 0u);
    EXPECT_EQ(sink_->OnNotify(0, notifications), 0u);
    EXPECT_TRUE(sync_.Calls().empty());
}

// The watcher's connection lost: the profile notes the first error's time and keeps it through
// later losses; back: the time and the lost-connection marks are cleared. The synchroniser hears
// nothing of either.
TEST_F(FolderWrapperAdviseSinkTest, ALostConnectionKeepsTheFirstErrorTimeUntilItReturns) {
    NOTIFICATION lost = Extended(6);
    NOTIFICATION back = Extended(7);

    const std::int64_t before = CurrentTimeMillis() / 1000;
    EXPECT_EQ(sink_->OnNotify(1, &lost), 0u);
    const std::int64_t noted = context_.FirstErrorDate();
    EXPECT_GE(noted, before);
    EXPECT_LE(noted, CurrentTimeMillis() / 1000);

    // An error noted long ago stays the first one.
    context_.SetFirstErrorDate(12345);
    EXPECT_EQ(sink_->OnNotify(1, &lost), 0u);
    EXPECT_EQ(context_.FirstErrorDate(), 12345);

    context_.SetConnectionLostPending(true);
    context_.SetReconnectAfterError(true);
    EXPECT_EQ(sink_->OnNotify(1, &back), 0u);
    EXPECT_EQ(context_.FirstErrorDate(), 0);
    EXPECT_FALSE(context_.ConnectionLostPending());
    EXPECT_FALSE(context_.ReconnectAfterError());

    // Blocks and sizes do not matter to these two.
    Bytes block(92, 0xFF);
    NOTIFICATION lostWithBlock = Extended(6, &block);
    EXPECT_EQ(sink_->OnNotify(1, &lostWithBlock), 0u);
    EXPECT_NE(context_.FirstErrorDate(), 0);
    EXPECT_TRUE(sync_.Calls().empty());
}

TEST_F(FolderWrapperAdviseSinkTest, AnswersItsThreeInterfacesWithAReferenceEach) {
    struct Case {
        const char* name;
        const IID* iid;
        void* expected;
    };
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, static_cast<IMAPIAdviseSink*>(sink_)},
        {"IMAPIAdviseSink", &IID_IMAPIAdviseSink, static_cast<IMAPIAdviseSink*>(sink_)},
        {"the wrapper interface", &IID_GenericWrapper, static_cast<GenericWrapper*>(sink_)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = nullptr;
        ASSERT_EQ(sink_->QueryInterface(*c.iid, &object), S_OK);
        EXPECT_EQ(object, c.expected);
        EXPECT_EQ(sink_->ReferenceCount(), 2);
        EXPECT_EQ(sink_->Release(), 1u);
    }

    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink_->QueryInterface(IID_IMAPIFolder, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(sink_->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(sink_->ReferenceCount(), 1);

    // Its GenericWrapper part counts on the same count; it has no offline object and no key.
    GenericWrapper* base = sink_;
    EXPECT_EQ(base->AddRef(), 2u);
    EXPECT_EQ(sink_->Release(), 1u);
    EXPECT_EQ(base->OfflineEntryIdSize(), 0u);
    EXPECT_EQ(base->OfflineEntryIdBytes(), nullptr);

    // Cast by class identifier: the sink alone.
    ACastable* castable = sink_;
    EXPECT_EQ(CastTo<FolderWrapperAdviseSink>(castable), sink_);
    EXPECT_EQ(castable->CastTo(ACastable::ClassId()), nullptr);
}

}  // namespace
}  // namespace sorvan
