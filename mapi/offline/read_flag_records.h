// The read-state changes made on the local store, kept for the synchroniser to replay on the
// server, and the listing of a folder's direct subfolders for the hierarchy sync.
//
// - A message's record: PR_LAST_READ_FLAGS (multi-valued long), the flags of each SetReadFlag
//   call on the local message, oldest first (MsgSetLastReadFlags).
// - A folder's records: PR_FOLDER_PENDING_LAST_READ_FLAGS (multi-valued binary), one value per
//   SetReadFlags call on a list of its messages, oldest first (FldSetLastReadFlags). A record is
//   three 32-bit little-endian words, flags, count and idSize, then count entry IDs of idSize
//   bytes each; ReadReadFlagRecord is the one reader of that layout, with which the folder
//   property sync checks every record before it uses it.
//
// Neither writer saves the object: the caller's save makes the record lasting. A failed write
// leaves the property as it was and is returned.
//
// Threading: the writers run on the client's threads. Every read-modify-write of a folder's
// pending records (here and in the folder property sync) holds PendingReadFlagsLock, one lock for
// the process, so two writers of one folder cannot lose each other's records; a message's record
// is written without a lock (the message wrapper serialises its own calls).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/base/sync/monitor.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The record's fixed header: flags, count, idSize.
inline constexpr ULONG kReadFlagRecordHeaderSize = 12;
// The largest count and idSize a record may claim.
inline constexpr ULONG kReadFlagRecordMaxCount = 0x8000000;
inline constexpr ULONG kReadFlagRecordMaxIdSize = 256;

// One record as read: `ids` points into the value read (count × idSize bytes).
struct ReadFlagRecord {
    ULONG flags = 0;
    ULONG count = 0;
    ULONG idSize = 0;
    const BYTE* ids = nullptr;

    // The entry ID at `index` (below count).
    const BYTE* IdAt(ULONG index) const { return ids + static_cast<std::size_t>(index) * idSize; }
};

// What is wrong with a record.
enum class ReadFlagRecordFault {
    kNone,
    kShort,      // fewer bytes than the header
    kTooLarge,   // count or idSize above its limit
    kTruncated,  // fewer bytes than the header and count × idSize
};

// Reads the record `bytes` holds (`size` bytes; trailing bytes beyond the IDs are ignored). The
// size needed is computed in 64 bits, so no claimed count or idSize reaches past the value. On a
// fault *record is emptied; *needed (when given) is the size the header claims (0 for kShort).
[[nodiscard]] ReadFlagRecordFault ReadReadFlagRecord(ULONG size, const BYTE* bytes, ReadFlagRecord* record,
                                                     std::uint64_t* needed = nullptr);

// The lock around every read-modify-write of PR_FOLDER_PENDING_LAST_READ_FLAGS.
Monitor& PendingReadFlagsLock();

// Appends `flags` to the message's PR_LAST_READ_FLAGS (a new one-value list when it has none or
// it cannot be read). The write's result.
[[nodiscard]] HRESULT MsgSetLastReadFlags(MapiMessagePtr& message, ULONG flags);
// The same on a message without a holder; `mleid` names it in the log.
[[nodiscard]] HRESULT MsgSetLastReadFlags(LPMESSAGE message, std::uint32_t mleid, ULONG flags);

// Appends one record of `list` with `flags` to the folder's PR_FOLDER_PENDING_LAST_READ_FLAGS.
// No list or an empty one: S_OK, nothing written. Entry IDs of different sizes: MAPI_E_TOO_COMPLEX,
// nothing written; so is a record above 4 GiB.
[[nodiscard]] HRESULT FldSetLastReadFlags(MapiFolderPtr& folder, const ENTRYLIST* list, ULONG flags);

// Adds the entry IDs of the folder's direct subfolders to `list` (one already there is accepted
// as it is). A folder whose PR_SUBFOLDERS reads false is not asked for its hierarchy table, unless
// `trustSubfolderFlag` is false (a folder whose flag may not count all of its table's rows).
// 0, or -1 on a failure (what was added before it stays).
int ListSubfolders(MapiFolderPtr& folder, ULONG tableFlags, EntryIdList& list,
                   bool trustSubfolderFlag = true);

// `root` and the folders above it, each once, nearest first: the climb asks `parentOf` for each
// folder's parent (false: none known) and stops at a folder already met (a server store may name
// a folder below the root as the parent of its top container) or after kFolderDepthLimit steps.
using ParentOfFolder = std::function<bool(const std::vector<BYTE>& folder, std::vector<BYTE>* parent)>;
std::vector<std::vector<BYTE>> RootAndFoldersAbove(const std::vector<BYTE>& root,
                                                   const ParentOfFolder& parentOf);

}  // namespace sorvan
