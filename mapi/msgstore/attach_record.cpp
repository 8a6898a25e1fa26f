/*
 * Keeps the references and change records that lie between an edit and its save. AttachRecordList
 * counts the objects waiting to be saved, and ParentHold decides when such an object may drop its
 * counted pointer to its parent, which would otherwise form a cycle with the parent's record.
 */
#include "mapi/msgstore/attach_record.h"

#include <cstring>

namespace sorvan {
namespace {

// Stricter than SameAttachment: identifiers that differ only in objectNumber are different here,
// so they get separate records.
bool SameIdentifier(const StoreEntryId& a, const StoreEntryId& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

ParentHold::ParentHold(IUnknown* parent) : parent_(parent), holds_(parent != nullptr) {
    if (holds_) {
        parent_->AddRef();
    }
}

ParentHold::~ParentHold() {
    if (holds_) {
        parent_->Release();
    }
}

// Without the record, nothing else would bring back a reference that LetGo gave up, so it is taken
// again here.
void ParentHold::LeaveRecord() {
    inRecord_ = false;
    if (!holds_ && parent_ != nullptr) {
        parent_->AddRef();
        holds_ = true;
    }
}

// Hands the counted reference itself to the caller, who must release it exactly once. The pointer
// stays in parent_ uncounted, so the parent must still be alive when Hold or LeaveRecord takes it
// again.
IUnknown* ParentHold::LetGo(ULONG count) {
    if (!inRecord_ || !holds_ || count != 1) {
        return nullptr;
    }
    holds_ = false;
    return parent_;
}

void ParentHold::Hold(ULONG count) {
    if (!holds_ && parent_ != nullptr && count >= 2) {
        parent_->AddRef();
        holds_ = true;
    }
}

void AttachRecordList::AddDeleted(const StoreEntryId& entryId) {
    records_.push_back({AttachRecordKind::kDeleted, entryId, nullptr});
}

// The new reference is taken before the old one is dropped, so saving the same object again moves
// its count from 2 to 3 and back to 2, never through zero.
void AttachRecordList::AddPending(const StoreEntryId& entryId, IUnknown* object) {
    object->AddRef();
    for (AttachRecord& record : records_) {
        if (record.kind == AttachRecordKind::kPending && SameIdentifier(record.entryId, entryId)) {
            IUnknown* old = record.object;
            record.object = object;
            old->Release();
            return;
        }
    }
    records_.push_back({AttachRecordKind::kPending, entryId, object});
}

IUnknown* AttachRecordList::FindPendingAttachment(const StoreEntryId& entryId) const {
    for (const AttachRecord& record : records_) {
        if (record.kind == AttachRecordKind::kPending && record.SameAttachment(entryId)) {
            record.object->AddRef();
            return record.object;
        }
    }
    return nullptr;
}

IUnknown* AttachRecordList::FindPending(const StoreEntryId& entryId) const {
    for (const AttachRecord& record : records_) {
        if (record.kind == AttachRecordKind::kPending && SameIdentifier(record.entryId, entryId)) {
            record.object->AddRef();
            return record.object;
        }
    }
    return nullptr;
}

// Pending records stay pending even when their save succeeds, until Clear drops them; a second
// Store would save them again. The callback must not add or clear records, as that would
// invalidate the loop's iterators.
HRESULT AttachRecordList::Store(const std::function<HRESULT(IUnknown* object)>& save) {
    HRESULT result = S_OK;
    for (AttachRecord& record : records_) {
        if (record.kind == AttachRecordKind::kDeleted) {
            record.kind = AttachRecordKind::kStored;
        } else if (record.kind == AttachRecordKind::kPending) {
            const HRESULT one = save(record.object);
            if (FAILED(one) && SUCCEEDED(result)) {
                result = one;
            }
        }
    }
    return result;
}

void AttachRecordList::Clear() {
    for (AttachRecord& record : records_) {
        if (record.object != nullptr) {
            record.object->Release();
        }
    }
    records_.clear();
}

}  // namespace sorvan
