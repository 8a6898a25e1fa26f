// The pipe messages of the sync signals: what each signal saves, what a reader accepts, and every
// way a hostile writer can get the sizes wrong.
#include "mapi/offline/sync/sync_signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sorvan {
namespace {

// Keeps a plain sum for each side and never clamps it, so a count taken off twice shows as a
// negative number and one on the wrong side shows in the other sum.
class Counter final : public LiveSignalCounter {
public:
    void CountLiveSignal(bool remote, int delta) override {
        std::lock_guard lock(mutex_);
        (remote ? remote_ : local_) += delta;
    }
    int Local() {
        std::lock_guard lock(mutex_);
        return local_;
    }
    int Remote() {
        std::lock_guard lock(mutex_);
        return remote_;
    }

private:
    std::mutex mutex_;
    int local_ = 0;
    int remote_ = 0;
};

using Bytes = std::vector<BYTE>;

// Spells out the byte order apart from the code under test: if the reader's order changed, the
// messages built here would no longer load.
void Put32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
}

// Consecutive byte values from `seed`, starting again at 0 after 255. Different seeds keep an item
// and its folder apart: Id(1, 16) runs from 1 to 16, Id(100, 16) from 100 to 115, so a swap of the
// two fails the comparison.
Bytes Id(BYTE seed, std::size_t size) {
    Bytes id(size);
    for (std::size_t i = 0; i < size; ++i) {
        id[i] = static_cast<BYTE>(seed + i);
    }
    return id;
}

// A change message written field by field, sizes as given (not as the IDs are).
Bytes ChangeMessage(std::uint32_t bound, std::uint32_t isLocal, std::uint32_t kind, std::uint32_t cbFirst,
                    std::uint32_t cbSecond, const Bytes& ids) {
    Bytes message;
    Put32(message, kIpcObjectChanged);
    Put32(message, bound);
    Put32(message, isLocal);
    // The child mark is fixed at 0 here; the hierarchy check in the first test covers the value 1.
    Put32(message, 0);
    Put32(message, kind);
    Put32(message, cbFirst);
    Put32(message, cbSecond);
    message.insert(message.end(), ids.begin(), ids.end());
    return message;
}

// `cb` is written as given, whatever the length of `id`, so that a test can make the two disagree.
Bytes FolderMessage(std::uint32_t type, std::uint32_t isLocal, std::uint32_t cb, const Bytes& id) {
    Bytes message;
    Put32(message, type);
    Put32(message, isLocal);
    Put32(message, cb);
    message.insert(message.end(), id.begin(), id.end());
    return message;
}

IpcMessageKind Read(const Bytes& message, Counter* counter, std::unique_ptr<RemoteMsgStoreSyncSignal>* signal,
                    const char** name) {
    // An empty vector may hand over a null pointer with size 0, which the reader answers with
    // kTooShort.
    return ReadIpcMessage(message.data(), static_cast<ULONG>(message.size()), counter, signal, name);
}

// Sends each signal through SaveIpcMessage and ReadIpcMessage with a counter at either end, so
// that the sender's count and the receiver's can be checked apart.
TEST(SyncSignalMessageTest, SignalsCrossWithTheirKindIdsSideAndBoundFlag) {
    struct Case {
        bool remote;
        int kind;
        std::size_t idSize;
        std::size_t folderSize;
    };
    // Both sides appear with and without a folder. The longest ID, 996 bytes, makes a message of 4
    // + 24 + 996 = 1024 bytes, just below the limit of 1028.
    const Case cases[] = {{false, 1, 16, 0}, {true, 0, 46, 0}, {false, 3, 24, 16},
                          {true, 6, 70, 46}, {false, 2, 1, 0}, {true, 4, 996, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.remote ? " remote" : " local"));
        Counter sender;
        Counter receiver;
        const Bytes id = Id(1, c.idSize);
        const Bytes folder = Id(100, c.folderSize);
        Bytes message;
        {
            // The inner scope ends the sender's signal before its count is checked; the message
            // holds copies of the IDs and outlives it.
            ObjectChangedSignal sent(sender, c.remote, c.kind, static_cast<ULONG>(id.size()), id.data(),
                                     static_cast<ULONG>(folder.size()),
                                     folder.empty() ? nullptr : folder.data());
            message = SaveIpcMessage(sent);
        }
        EXPECT_EQ(sender.Local() + sender.Remote(), 0);
        ASSERT_EQ(message.size(), 4 + 24 + c.idSize + c.folderSize);
        std::unique_ptr<RemoteMsgStoreSyncSignal> got;
        const char* name = nullptr;
        ASSERT_EQ(Read(message, &receiver, &got, &name), IpcMessageKind::kSignal);
        auto* changed = CastTo<ObjectChangedSignal>(got.get());
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(changed->Remote(), c.remote);
        EXPECT_EQ(changed->Kind(), c.kind);
        EXPECT_EQ(changed->EntryId(), id);
        EXPECT_EQ(changed->FolderEntryId(), folder);
        EXPECT_TRUE(changed->Bound());
        EXPECT_EQ(c.remote ? receiver.Remote() : receiver.Local(), 1) << "counted where it arrived";
        // Destroying the loaded signal must take its count off again, on the side where it was
        // added.
        got.reset();
        EXPECT_EQ(receiver.Local() + receiver.Remote(), 0);
    }

    // A hierarchy check travels unbound and counts nowhere; the child mark survives.
    Counter receiver;
    const Bytes folder = Id(7, 16);
    auto check = ObjectChangedSignal::HierarchyCheck(true, true, 16, folder.data());
    std::unique_ptr<RemoteMsgStoreSyncSignal> got;
    const char* name = nullptr;
    // A receiver is offered on purpose: the count stays 0 because the message's bound flag is 0,
    // not for want of a counter.
    ASSERT_EQ(Read(SaveIpcMessage(*check), &receiver, &got, &name), IpcMessageKind::kSignal);
    auto* changed = CastTo<ObjectChangedSignal>(got.get());
    ASSERT_NE(changed, nullptr);
    EXPECT_FALSE(changed->Bound());
    EXPECT_TRUE(changed->Child());
    EXPECT_EQ(changed->Kind(), 7);
    EXPECT_EQ(receiver.Remote(), 0);
}

TEST(SyncSignalMessageTest, FolderSignalsCrossAndADownloadRetryNeverDoes) {
    const Bytes id = Id(3, 16);
    const CompactFolderSignal compact(false, 16, id.data());
    const Bytes message = SaveIpcMessage(compact);
    EXPECT_EQ(message.size(), 28u) << "a 16-byte folder ID makes a 28-byte message";
    std::unique_ptr<RemoteMsgStoreSyncSignal> got;
    const char* name = nullptr;
    // Folder signals take no counter, so a null receiver makes no difference to them.
    ASSERT_EQ(Read(message, nullptr, &got, &name), IpcMessageKind::kSignal);
    EXPECT_STREQ(name, "CompactFolderSignal");
    auto* folder = CastTo<CompactFolderSignal>(got.get());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->EntryId(), id);
    EXPECT_FALSE(folder->Remote());

    const SynchronizeSearchFolderSignal search(true, 16, id.data());
    // Reading into `got` again destroys the compact signal, so `folder` must not be used from here
    // on.
    ASSERT_EQ(Read(SaveIpcMessage(search), nullptr, &got, &name), IpcMessageKind::kSignal);
    EXPECT_NE(CastTo<SynchronizeSearchFolderSignal>(got.get()), nullptr);

    const RetryDownloadFolderSignal retry(false, 16, id.data());
    EXPECT_TRUE(SaveIpcMessage(retry).empty());
    // Written by hand, since SaveIpcMessage yields nothing for this class. The 16 ID bytes match
    // their size field, so the refusal comes from the class and not from a wrong length.
    EXPECT_EQ(Read(FolderMessage(kIpcRetryDownloadFolder, 1, 16, id), nullptr, &got, &name),
              IpcMessageKind::kRefused);
    EXPECT_STREQ(name, "RetryDownloadFolderSignal");

    // An empty ID loads (the job reports it useless).
    ASSERT_EQ(Read(FolderMessage(kIpcCompactFolder, 1, 0, {}), nullptr, &got, &name),
              IpcMessageKind::kSignal);
    EXPECT_TRUE(CastTo<CompactFolderSignal>(got.get())->EntryId().empty());
}

TEST(SyncSignalMessageTest, APayloadOverTheMessageLimitIsNotSaved) {
    Counter counter;
    // The two sides of the limit: 24 + 1000 = 1024 is exactly kIpcPayloadMax and still goes, 24 +
    // 1001 = 1025 does not.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
        SCOPED_TRACE(size);
        const Bytes id = Id(0, size);
        const ObjectChangedSignal signal(counter, false, 1, static_cast<ULONG>(size), id.data(), 0, nullptr);
        ULONG capacity = 0;
        // A null buffer turns Save into a size query: it returns false but still stores the need
        // in `capacity`.
        EXPECT_FALSE(signal.Save(nullptr, &capacity));
        EXPECT_EQ(capacity, 24 + size) << "the size it needs, whatever it was offered";
        EXPECT_EQ(SaveIpcMessage(signal).empty(), 24 + size > kIpcPayloadMax)
            << "1025 payload bytes never go";
    }
}

TEST(SyncSignalMessageTest, MessagesWithWrongSizesAreRefused) {
    const Bytes ids = Id(0, 40);
    // Type and six fields make 28 bytes. Losing the last one leaves a payload of 23, and as all
    // the sizes in it are zero, only the check for the 24 fixed bytes can refuse it.
    Bytes shortChange = ChangeMessage(1, 1, 1, 0, 0, {});
    shortChange.pop_back();
    struct Case {
        const char* what;
        Bytes message;
        IpcMessageKind expected;
    };
    // With 40 ID bytes the payload of a change is 64, so its two sizes must add up to exactly 40:
    // 16 + 23 and 16 + 25 are refused, 16 + 24 loads. Most of the bad change messages carry the
    // bound flag, so that a count made too early would have a counter to reach.
    const Case cases[] = {
        {"empty", {}, IpcMessageKind::kTooShort},
        {"three bytes", {1, 0, 0}, IpcMessageKind::kTooShort},
        {"stop", {0, 0, 0, 0}, IpcMessageKind::kStop},
        {"type 1 without payload", {1, 0, 0, 0}, IpcMessageKind::kRefused},
        {"type 1, payload of 23", shortChange, IpcMessageKind::kRefused},
        {"sizes one short", ChangeMessage(1, 1, 1, 16, 23, ids), IpcMessageKind::kRefused},
        {"sizes one over", ChangeMessage(1, 1, 1, 16, 25, ids), IpcMessageKind::kRefused},
        {"first past the end", ChangeMessage(1, 1, 1, 41, 0, ids), IpcMessageKind::kRefused},
        // In 32 bits 24 + 0xFFFFFFFF + 41 wraps to 64, the payload's length.
        {"first size wrapping the sum", ChangeMessage(1, 1, 1, 0xFFFFFFFF, 41, ids),
         IpcMessageKind::kRefused},
        {"second size wrapping the sum", ChangeMessage(1, 1, 1, 41, 0xFFFFFFFF, ids),
         IpcMessageKind::kRefused},
        {"kind past 7", ChangeMessage(1, 1, 8, 40, 0, ids), IpcMessageKind::kRefused},
        {"an item without its folder", ChangeMessage(1, 1, 1, 0, 40, ids), IpcMessageKind::kRefused},
        {"sizes that add up", ChangeMessage(1, 1, 1, 16, 24, ids), IpcMessageKind::kSignal},
        {"no IDs at all", ChangeMessage(0, 1, 1, 0, 0, {}), IpcMessageKind::kSignal},
        {"folder, payload of 7", Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, IpcMessageKind::kRefused},
        {"folder size one over", FolderMessage(kIpcCompactFolder, 1, 17, Id(0, 16)),
         IpcMessageKind::kRefused},
        {"folder size one short", FolderMessage(kIpcSynchronizeSearchFolder, 1, 15, Id(0, 16)),
         IpcMessageKind::kRefused},
        {"folder size wrapping", FolderMessage(kIpcCompactFolder, 1, 0xFFFFFFF8, Id(0, 16)),
         IpcMessageKind::kRefused},
        {"type 5", {5, 0, 0, 0, 1, 2}, IpcMessageKind::kUnknownType},
        {"type 6", {6, 0, 0, 0}, IpcMessageKind::kUnknownType},
        {"type far out", {0xFF, 0xFF, 0xFF, 0xFF}, IpcMessageKind::kUnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before `got`, hence destroyed after it: a loaded signal still needs the counter
        // in its destructor.
        Counter counter;
        std::unique_ptr<RemoteMsgStoreSyncSignal> got;
        const char* name = nullptr;
        EXPECT_EQ(Read(c.message, &counter, &got, &name), c.expected);
        // The caller gets a signal for kSignal alone; a stop, too, leaves the pointer null.
        EXPECT_EQ(got != nullptr, c.expected == IpcMessageKind::kSignal);
        // Accepted messages give their count back here, so the expectation of 0 holds for every
        // row.
        got.reset();
        EXPECT_EQ(counter.Local() + counter.Remote(), 0) << "a refused signal counts nowhere";
    }
}

TEST(SyncSignalMessageTest, OnlyAFreshSignalLoads) {
    Counter counter;
    const Bytes id = Id(0, 16);
    ObjectChangedSignal filled(counter, false, 1, 16, id.data(), 0, nullptr);
    const Bytes message = SaveIpcMessage(filled);
    // Load takes the payload without the 4 type bytes. The message itself is well formed, so what
    // refuses it is that `filled` already holds an ID and a count.
    EXPECT_FALSE(filled.Load(message.data() + 4, static_cast<ULONG>(message.size() - 4)));
    // Had the load gone through, the bound flag would have added a second count, while the
    // destructor takes off just one.
    EXPECT_EQ(counter.Local(), 1) << "still counted once";
}

}  // namespace
}  // namespace sorvan
