// AttachRecordList: what a message (or an attachment) keeps between a change and the save that
// stores it. A message lists its deleted attachments (kind 1) and the attachments saved into it
// (kind 2); an attachment lists the messages embedded in it that were saved (kind 2). A kind 2
// record holds a counted reference on its object; kind 0 is a record whose change was stored.
//
// Not thread-safe: the owner guards the list with its own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

enum class AttachRecordKind : ULONG { kStored = 0, kDeleted = 1, kPending = 2 };

struct AttachRecord {
    AttachRecordKind kind = AttachRecordKind::kStored;
    StoreEntryId entryId{};
    IUnknown* object = nullptr;  // counted for kPending, else null

    // The same attachment: the same object type byte and attachment number.
    bool SameAttachment(const StoreEntryId& other) const {
        return entryId.type == other.type && entryId.attachmentNumber == other.attachmentNumber;
    }
};

// The reference an attachment holds on its message, or an embedded message on its attachment
// (the parent), while anybody but the parent's record holds it: when the record is its only
// holder it lets the parent go, so that neither keeps the other alive, and it takes the parent
// again when it is handed out anew. Guarded by the holder's lock; `count` is the holder's.
class ParentHold {
public:
    // Holds `parent` (may be null: nothing to hold).
    explicit ParentHold(IUnknown* parent);
    ParentHold(const ParentHold&) = delete;
    ParentHold& operator=(const ParentHold&) = delete;
    // Releases the parent when it is held.
    ~ParentHold();

    // The parent's record of the holder was made, or replaced by another object's.
    void EnterRecord() { inRecord_ = true; }
    void LeaveRecord();
    // With the holder's count at 1 and in the record: the parent to release after the lock is
    // left (the release may end the holder), else null.
    IUnknown* LetGo(ULONG count);
    // With the holder handed out again (count 2 or more): the parent held again.
    void Hold(ULONG count);

private:
    IUnknown* parent_;
    bool holds_;
    bool inRecord_ = false;
};

class AttachRecordList {
public:
    AttachRecordList() = default;
    AttachRecordList(const AttachRecordList&) = delete;
    AttachRecordList& operator=(const AttachRecordList&) = delete;
    ~AttachRecordList() { Clear(); }

    void AddDeleted(const StoreEntryId& entryId);
    // A kind 2 record for `object` (a reference added). A pending record of the same identifier is
    // replaced, its reference dropped: saving the same object again must not list it twice, or
    // the message's save would store it twice.
    void AddPending(const StoreEntryId& entryId, IUnknown* object);
    // The object of the pending record of the same attachment (SameAttachment) with a reference
    // added, or null.
    IUnknown* FindPendingAttachment(const StoreEntryId& entryId) const;
    // The object of the pending record with this exact identifier, a reference added, or null.
    IUnknown* FindPending(const StoreEntryId& entryId) const;
    // Kind 1 records become kind 0; `save` is called on each kind 2 record's object in order.
    // The first failure of `save` is the result; the later records are still visited.
    HRESULT Store(const std::function<HRESULT(IUnknown* object)>& save);
    // Every record dropped, the references released.
    void Clear();

    const std::vector<AttachRecord>& Records() const { return records_; }
    std::size_t Size() const { return records_.size(); }

private:
    std::vector<AttachRecord> records_;
};

}  // namespace sorvan
