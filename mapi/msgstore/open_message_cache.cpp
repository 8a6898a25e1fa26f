#include "mapi/msgstore/open_message_cache.h"

#include "mapi/msgstore/server_message.h"

namespace sorvan {

bool OpenMessageCache::IsEmpty() {
    CGeneric::ScopedLock lock(*lock_);
    return message_ == nullptr;
}

void OpenMessageCache::Reset() {
    CMessage* held = nullptr;
    {
        CGeneric::ScopedLock lock(*lock_);
        held = message_;
        message_ = nullptr;
        flags_ = 0;
    }
    // Outside the lock: the last release of a message releases its store, whose own last
    // release must not find its critical section held.
    if (held != nullptr) {
        held->Release();
    }
}

void OpenMessageCache::Store(CMessage* message, ULONG flags) {
    CMessage* previous = nullptr;
    {
        CGeneric::ScopedLock lock(*lock_);
        if (message != nullptr) {
            message->AddRef();
        }
        previous = message_;
        message_ = message;
        flags_ = flags;
    }
    if (previous != nullptr) {
        previous->Release();
    }
}

bool OpenMessageCache::HoldsUid(ULONG uid) {
    CGeneric::ScopedLock lock(*lock_);
    return message_ != nullptr && message_->EntryId().objectNumber == uid;
}

void OpenMessageCache::DropIfListed(const ENTRYLIST* list) {
    bool listed = list == nullptr;
    for (ULONG k = 0; !listed && k < list->cValues; ++k) {
        const SBinary& entry = list->lpbin[k];
        listed =
            IsStoreEntryIdSized(entry.cb, entry.lpb) && HoldsUid(CopyStoreEntryId(entry.lpb).objectNumber);
    }
    if (listed) {
        Reset();
    }
}

CMessage* OpenMessageCache::Find(const StoreEntryId* entryId, ULONG flags) {
    if (entryId == nullptr) {
        return nullptr;
    }
    CMessage* found = nullptr;
    {
        CGeneric::ScopedLock lock(*lock_);
        if (message_ == nullptr || flags != flags_) {
            return nullptr;
        }
        const auto* wanted = reinterpret_cast<const BYTE*>(entryId) + 4;
        const auto* held = reinterpret_cast<const BYTE*>(&message_->EntryId()) + 4;
        if (std::memcmp(wanted, held, kStoreEntryIdSize - 4) != 0) {
            return nullptr;
        }
        if (message_->AddRef() == 2) {
            return message_;
        }
        found = message_;
    }
    // Somebody else holds it too: give back the reference just taken (it is not the last one,
    // the cache keeps its own).
    found->Release();
    return nullptr;
}

}  // namespace sorvan
