// Doubles for the tests of the contents table data and its views: a folder and a store (a
// one-slot open-message cache, sinks subscribed under a key and a support object whose Notify is
// recorded or delivered), rows of the folder's messages, and a view that records its batches.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

// TestFolder's entry identifier and the default of KeyBytes both use this number, so a key built
// for a row names the same folder the table is made over.
inline constexpr std::uint32_t kFolderNumber = 0x1234;
inline constexpr ULONG kPropNull = PR_NULL;

// mutex_ guards the subscriptions, the connection counter and the cached UID. support_ and
// adviseResult_ are read and written without it, so set them before other threads reach the store.
class TestStore : public ContentsStore {
public:
    // Through the support object's subscriptions when there is one (as the store does), else
    // kept here.
    HRESULT Advise(ULONG keySize, const BYTE* key, ULONG mask, IMAPIAdviseSink* sink, ULONG_PTR* connection) override {
        // The path is chosen anew on each call, and Unadvise chooses the same way. Call SetSupport
        // before the first Advise, or a connection numbered here would later be handed to the
        // support object.
        if (support_ != nullptr) {
            // NOTIFKEY ends in a variable-length array, so the block is sized for its header plus
            // keySize bytes. It lives only until this branch returns.
            std::vector<BYTE> block(CbNewNOTIFKEY(keySize));
            auto* notifKey = reinterpret_cast<NOTIFKEY*>(block.data());
            notifKey->cb = keySize;
            std::memcpy(notifKey->ab, key, keySize);
            const HRESULT result = support_->Subscribe(notifKey, mask, 0, sink, connection);
            // The lock is taken only after Subscribe has returned, since mutex_ is not recursive
            // and a call back into the store from there would deadlock. A refused subscription
            // leaves no entry.
            if (SUCCEEDED(result)) {
                std::lock_guard lock(mutex_);
                subscriptions_[*connection] = {std::vector<BYTE>(key, key + keySize), mask, sink};
            }
            return result;
        }
        std::lock_guard lock(mutex_);
        // Numbers start at 1, so a connection made on this path is not 0.
        const ULONG_PTR made = ++lastConnection_;
        subscriptions_[made] = {std::vector<BYTE>(key, key + keySize), mask, sink};
        *connection = made;
        // Only the returned code is scripted: the entry and *connection are set whatever it is,
        // and the support path above does not look at it.
        return adviseResult_;
    }
    HRESULT Unadvise(ULONG_PTR connection) override {
        {
            // The inner block ends the lock before the support object is called. An unknown
            // connection, or one already removed, stops here and never reaches Unsubscribe.
            std::lock_guard lock(mutex_);
            if (subscriptions_.erase(connection) == 0) {
                return MAPI_E_NOT_FOUND;
            }
        }
        return support_ != nullptr ? support_->Unsubscribe(connection) : S_OK;
    }
    IMAPISupport* Support() override { return support_; }
    bool OpenMessageCacheHolds(ULONG uid) override {
        std::lock_guard lock(mutex_);
        // 0 marks the empty slot, so asking for UID 0 of an empty cache answers false and not a
        // match.
        return cachedUid_ != 0 && cachedUid_ == uid;
    }
    void ResetOpenMessageCache() override {
        std::lock_guard lock(mutex_);
        cachedUid_ = 0;
    }

    void SetSupport(IMAPISupport* support) { support_ = support; }
    void CacheMessage(ULONG uid) {
        std::lock_guard lock(mutex_);
        cachedUid_ = uid;
    }
    ULONG CachedUid() {
        std::lock_guard lock(mutex_);
        return cachedUid_;
    }
    std::size_t Subscriptions() {
        std::lock_guard lock(mutex_);
        return subscriptions_.size();
    }
    void SetAdviseResult(HRESULT result) { adviseResult_ = result; }

private:
    struct Subscription {
        std::vector<BYTE> key;
        ULONG mask;
        // A plain pointer: the store takes no reference on the sink and makes no call through it.
        IMAPIAdviseSink* sink;
    };
    std::mutex mutex_;
    std::map<ULONG_PTR, Subscription> subscriptions_;
    ULONG_PTR lastConnection_ = 0;
    ULONG cachedUid_ = 0;
    IMAPISupport* support_ = nullptr;
    HRESULT adviseResult_ = S_OK;
};

class TestFolder : public ContentsFolder {
public:
    explicit TestFolder(CBackEnd* backEnd, ULONG kind = 0) : backEnd_(backEnd), kind_(kind) {
        MakeFolderEntryId(7, kFolderNumber, reinterpret_cast<BYTE*>(&entryId_));
    }
    CBackEnd* BackEnd() override { return backEnd_; }
    ContentsStore* Store() override { return &store_; }
    const StoreEntryId& EntryId() const override { return entryId_; }
    NamedPropCache* Names() override { return nullptr; }
    ULONG ObjectFlags() const override { return 0x10000; }
    ULONG FolderKind() const override { return kind_; }
    void SetKind(ULONG kind) { kind_ = kind; }
    TestStore& TheStore() { return store_; }

private:
    CBackEnd* backEnd_;
    ULONG kind_;
    StoreEntryId entryId_{};
    // Held by value, so the pointer from Store() is good only while the folder lives. Release the
    // tables made over a folder before it goes out of scope.
    TestStore store_;
};

// The 8 bytes of a row's PR_INSTANCE_KEY.
inline std::vector<BYTE> KeyBytes(std::uint32_t uid, std::uint32_t folder = kFolderNumber) {
    // The UID comes first, then the folder, each in the machine's byte order. UID 12 with the
    // default folder gives 0C 00 00 00 34 12 00 00 on a little-endian machine.
    std::vector<BYTE> key(8);
    std::memcpy(key.data(), &uid, 4);
    std::memcpy(key.data() + 4, &folder, 4);
    return key;
}

// Gives 0 for a value that is not an instance key or is shorter than 4 bytes. The tag is tested
// first because it decides which member of the union may be read.
inline std::uint32_t UidOfKeyValue(const SPropValue& value) {
    std::uint32_t uid = 0;
    if (value.ulPropTag == PR_INSTANCE_KEY && value.Value.bin.cb >= 4) {
        std::memcpy(&uid, value.Value.bin.lpb, 4);
    }
    return uid;
}

// A message row: PR_INSTANCE_KEY, PR_SUBJECT_W and PR_MESSAGE_SIZE, owning its bytes.
struct TestRow {
    explicit TestRow(std::uint32_t uid, std::u16string subject = u"subject", LONG size = 100)
        : key(KeyBytes(uid)), text(std::move(subject)) {
        // The values point into key and text, which are initialised before this body runs.
        // Changing the size of either afterwards could leave these pointers dangling.
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin = {static_cast<ULONG>(key.size()), key.data()};
        values[1].ulPropTag = PR_SUBJECT_W;
        values[1].Value.lpszW = text.data();
        values[2].ulPropTag = PR_MESSAGE_SIZE;
        values[2].Value.l = size;
        row = {0, 3, values};
    }
    // A copy would have its values and row still pointing into the source's members, so copying is
    // ruled out.
    TestRow(const TestRow&) = delete;
    TestRow& operator=(const TestRow&) = delete;

    std::vector<BYTE> key;
    std::u16string text;
    SPropValue values[3] = {};
    SRow row{};
};

// One recorded table notification, in plain values.
struct SeenNotification {
    ULONG event = 0;
    std::uint32_t uid = 0;    // of propIndex
    ULONG priorTag = 0;       // propPrior's tag
    std::uint32_t prior = 0;  // propPrior's UID when it is a key
    ULONG rowValues = 0;
    bool operator==(const SeenNotification&) const = default;
};

inline SeenNotification Seen(const NOTIFICATION& notification) {
    const TABLE_NOTIFICATION& table = notification.info.tab;
    SeenNotification seen;
    seen.event = table.ulTableEvent;
    seen.uid = UidOfKeyValue(table.propIndex);
    // The tag is kept beside the UID because a prior of 0 alone cannot tell PR_NULL from another
    // tag that is not a key.
    seen.priorTag = table.propPrior.ulPropTag;
    seen.prior = UidOfKeyValue(table.propPrior);
    seen.rowValues = table.row.cValues;
    return seen;
}

// Lets gtest print a readable mismatch. Only the tag is in hex, and the stream is put back to
// decimal before the next number.
inline std::ostream& operator<<(std::ostream& out, const SeenNotification& seen) {
    return out << "{event " << seen.event << " uid " << seen.uid << " prior tag " << std::hex << seen.priorTag
               << std::dec << " prior " << seen.prior << " values " << seen.rowValues << "}";
}

// A view that keeps what it was handed.
class RecordingView final : public ContentsView {
public:
    // Reduces the notifications to plain values during the call, so a test can compare them after
    // the caller has freed its rows. One call adds one batch, even an empty one: calls with 3 and
    // then 1 notifications leave batches of sizes 3 and 1.
    HRESULT ProcessNotifications(ULONG count, const NOTIFICATION* notifications) override {
        std::vector<SeenNotification> batch;
        for (ULONG k = 0; k < count; ++k) {
            batch.push_back(Seen(notifications[k]));
        }
        batches.push_back(batch);
        // Asked during the call, the one moment the caller's locks can be observed, and stored at
        // the same index as the batch. Without a lockCheck the entry is true.
        locksHeld.push_back(lockCheck ? lockCheck() : true);
        return result;
    }
    std::vector<std::vector<SeenNotification>> batches;
    std::vector<bool> locksHeld;
    std::function<bool()> lockCheck;
    HRESULT result = S_OK;
};

// Scripts the back end's answers to a "UID SEARCH ALL" with these UIDs (or a failure).
inline void ScriptUidList(FakeBackEnd* backEnd, std::vector<std::uint32_t> uids, HRESULT result = S_OK,
                          std::string* command = nullptr) {
    // The UIDs are copied into the script, but command is kept as a pointer and must outlive the
    // search.
    backEnd->ScriptSearch([uids, result, command](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
        if (command != nullptr) {
            *command = std::string(text.Text());
        }
        // Emptied before the failure test, so a scripted failure leaves no UIDs from an earlier
        // search in *out.
        out->RemoveAll();
        if (FAILED(result)) {
            return result;
        }
        for (const std::uint32_t uid : uids) {
            out->Add(uid);
        }
        return S_OK;
    });
}

struct NeighbourQuery {
    std::string sort;
    std::string criteria;
    ULONG uid = 0;
};

// Scripts one neighbour reply (or failure) and records the query.
inline void ScriptNeighbours(FakeBackEnd* backEnd, std::vector<std::uint32_t> reply, HRESULT result = S_OK,
                             std::vector<NeighbourQuery>* queries = nullptr) {
    // The reply's order carries the position: {20, 12} for UID 20 puts it before 12, while {12,
    // 21} for UID 21 puts it after 12.
    backEnd->ScriptGetSortNeighbour([reply, result, queries](const StoreEntryId&, CommandBuffer& sort,
                                                             CommandBuffer& criteria, ULONG uid, UidArray* out) {
        // Recorded before the result is looked at, so a query scripted to fail is counted too. The
        // vector must outlive the script.
        if (queries != nullptr) {
            queries->push_back({std::string(sort.Text()), std::string(criteria.Text()), uid});
        }
        out->RemoveAll();
        if (FAILED(result)) {
            return result;
        }
        for (const std::uint32_t neighbour : reply) {
            out->Add(neighbour);
        }
        return S_OK;
    });
}

// PR_MESSAGE_SIZE > bytes, its value in *size.
inline SRestriction LargerThan(SPropValue* size, LONG bytes) {
    // The restriction points to *size, which the caller must keep unchanged while the restriction
    // is in use. The comparison is strict: with bytes at 100, a TestRow of the default size 100
    // does not match.
    size->ulPropTag = PR_MESSAGE_SIZE;
    size->Value.l = bytes;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_GT, PR_MESSAGE_SIZE, size};
    return restriction;
}

// TABLE_ROW_MODIFIED of each row, as the store hands a batch to the table data.
inline std::vector<NOTIFICATION> ModifiedBatch(const std::vector<const TestRow*>& rows) {
    // The copies are shallow: propIndex and row still point into the TestRows, which must outlive
    // the batch.
    std::vector<NOTIFICATION> batch(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        batch[k].ulEventType = fnevTableModified;
        batch[k].info.tab.ulTableEvent = TABLE_ROW_MODIFIED;
        batch[k].info.tab.propIndex = rows[k]->values[0];
        batch[k].info.tab.propPrior.ulPropTag = PR_NULL;
        batch[k].info.tab.row = rows[k]->row;
    }
    return batch;
}

// A new contents table data of `folder` with MAPI's routines and the index PR_INSTANCE_KEY.
inline CMTableData* MakeContentsTable(ContentsFolder* folder, ULONG flags = MAPI_UNICODE) {
    // The caller owns the returned reference and releases it. EXPECT is used because gtest's
    // ASSERT cannot stand in a function that returns a value, so a failed creation is reported and
    // the function still returns.
    CMTableData* table = nullptr;
    EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, folder,
                              TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &table, flags),
              S_OK);
    return table;
}

}  // namespace sorvan::testing
