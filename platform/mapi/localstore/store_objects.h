// The local store's MAPI objects (local_store.h gives their contract). Internal to the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/store_db.h"

namespace mapi::localstore {

class ChangeNotifier;

struct StoreShared {
    StoreShared() = default;
    StoreShared(const StoreShared&) = delete;
    StoreShared& operator=(const StoreShared&) = delete;
    // Stops the change watcher before the notifier and the file go (ChangeNotifier::Stop).
    ~StoreShared();
    std::shared_ptr<StoreDb> db;
    LocalStoreOptions options;
    std::shared_ptr<ChangeNotifier> changes;
};
using SharedPtr = std::shared_ptr<StoreShared>;

std::vector<BYTE> MakeEntryId(const MAPIUID& uid, std::uint32_t node);
// The node of one of this store's entry identifiers; false for any other (a wrong size, another
// store's UID).
bool ParseEntryId(const StoreShared& shared, ULONG size, const BYTE* bytes, std::uint32_t* node);

// What a message's SaveChanges hands on: only what its instance changed.
struct AttachSave;
struct MessageSave {
    std::uint32_t node = 0;
    bool isNew = false;
    std::optional<std::int64_t> flags;
    PropMap set;
    std::set<ULONG> deleted;
    std::optional<std::vector<PropMap>> recipients;
    std::map<ULONG, std::shared_ptr<AttachSave>> attachments;  // by attachment number
    std::set<ULONG> deletedAttachments;
};
struct AttachSave {
    std::uint32_t node = 0;
    bool isNew = false;
    PropMap set;
    std::set<ULONG> deleted;
    std::shared_ptr<MessageSave> embedded;
    bool embeddedReplaced = false;  // an embedded message made anew: the old one goes
};

void MergeMessageSave(MessageSave& into, const MessageSave& from);
void MergeAttachSave(AttachSave& into, const AttachSave& from);
// Writes a message's save (in the caller's transaction) under `parent`.
[[nodiscard]] HRESULT WriteMessageSave(StoreDb& db, const MessageSave& save, std::uint32_t parent, bool embedded);

}  // namespace mapi::localstore
