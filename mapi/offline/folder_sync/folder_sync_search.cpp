// The search-folder scan: the local copies of the messages a server search folder lists are
// tagged with the folder's key (PR_MATCH_SEARCH_FOLDER_LIST). A full scan walks the server
// folder's contents, 16 rows a call; afterwards the queues the change events fill (searchNewMsg,
// searchDelMsg) tag new hits and untag departures, and failed taggings wait in the retry maps.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/looked_up.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// Helpers of this file (named: the unity build puts other files' helpers beside them).
namespace search_scan {

using Bytes = std::vector<BYTE>;

// Bounds the work of one call in three places: the rows fetched by a full scan step, the
// untaggings and the new taggings. A long queue is therefore worked off over several
// ContinueSearchScan calls.
constexpr ULONG kRowBatch = 16;
// Key 0x2A becomes "002A-". The fixed width lets FindKeyText step through a list without parsing
// it.
constexpr std::size_t kKeyTextSize = 5;  // "%04X-"
// Session key 0x1A2B gives "00001A2B:", so a list with the keys 7 and 0x2A reads
// "00001A2B:0007-002A-": nine characters, then five for each key.
constexpr std::size_t kPrefixSize = 9;   // "%08X:"
// The largest value that fits four hex digits. 0x10000 would print as five and shift the key texts
// behind it off their places.
constexpr std::int32_t kLargestKey = 0xFFFF;

ULONG SizeOf(const Bytes& id) {
    return static_cast<ULONG>(id.size());
}

// MAPI takes entry IDs through non-const pointers, hence the cast. The pointer is into the
// vector's own storage, so it holds only while the vector lives and is not resized.
LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

// The key text of a key; empty for a key the list cannot hold (negative or above 0xFFFF).
std::string KeyText(std::int32_t key) {
    // Callers recognise an unusable key by the empty text: ContinueSearchScan stops on it, and
    // SetSearchKey and ClearSearchKey refuse a text that is not exactly five characters long.
    if (key < 0 || key > kLargestKey) {
        return {};
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04X-", static_cast<unsigned>(key));
    return text;
}

// Marks which session wrote a list. SetSearchKey adds keys only to a list that starts with the
// current session's prefix and replaces other lists as a whole.
std::string SessionPrefix(std::uint32_t sessionKey) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:", sessionKey);
    return text;
}

// Without a synchroniser the session key is 0, and lists are then written and compared under the
// prefix "00000000:".
std::uint32_t SessionKeyOf(MsgStoreSyncJob* job) {
    StoreSynchroniser* synchroniser = job->Synchroniser();
    return synchroniser != nullptr ? synchroniser->SessionKey() : 0;
}

// Where the key text sits among the key texts after the prefix (only at their own places: a
// value cut by another writer must not match across two of them); npos when it is not there.
std::size_t FindKeyText(const std::string& value, const std::string& keyText) {
    // In "00001A2B:0007-002A-" (19 characters) the places tried are 9 and 14, so "002A-" is found
    // at 14. A value shorter than 14 characters is not searched at all, and a broken text at the
    // end is left out because five characters must remain.
    for (std::size_t at = kPrefixSize; at + kKeyTextSize <= value.size(); at += kKeyTextSize) {
        if (value.compare(at, kKeyTextSize, keyText) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

Bytes FolderIdOf(ULONG owner, ULONG folder) {
    Bytes id(kStoreEntryIdSize);
    MakeFolderEntryId(owner, folder, id.data());
    return id;
}

Bytes MessageIdOf(ULONG owner, ULONG folder, ULONG uid) {
    Bytes id(kStoreEntryIdSize);
    MakeMessageEntryId(owner, folder, uid, id.data());
    return id;
}

// Little-endian 32-bit field of a 36-byte server ID.
ULONG FieldAt(const BYTE* id, std::size_t offset) {
    // The bytes 34 12 00 00 give 0x1234. Each byte is widened to ULONG before its shift, since a
    // plain int shifted by 24 could run into the sign bit. The caller must make sure that offset +
    // 3 lies within the ID.
    return static_cast<ULONG>(id[offset]) | static_cast<ULONG>(id[offset + 1]) << 8 |
           static_cast<ULONG>(id[offset + 2]) << 16 | static_cast<ULONG>(id[offset + 3]) << 24;
}

// The values of one row of the server search table: its entry ID and the real message's owner,
// folder number and UID; false (logged) when the row is not complete.
struct SearchRow {
    // A copy of the row's bytes, so it stays valid after the row set is freed.
    Bytes entryId;
    ULONG owner = 0;
    ULONG mbox = 0;
    ULONG uid = 0;
};

// Relies on the column order that OpenSearchTable sets: entry ID, owner, folder number, UID. The
// number of the row serves only the log texts. When the result is false, out is left as it was.
bool ReadRow(const char* prefix, const SRow& row, ULONG number, SearchRow* out) {
    if (row.cValues != 4 || row.lpProps == nullptr) {
        LogError("%s: invalid row #%u received - bad column count (%u)", prefix, number, row.cValues);
        return false;
    }
    // A table reports a value it cannot supply with an error type in the property tag, so
    // comparing whole tags, here and below, also catches missing values before the union is read.
    if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
        LogError("%s: invalid row #%u received - no entry id", prefix, number);
        return false;
    }
    if (row.lpProps[1].ulPropTag != PR_REAL_OWNER_ID) {
        LogWarning("%s: missing real owner id", prefix);
        return false;
    }
    if (row.lpProps[2].ulPropTag != PR_REAL_MBOX_ID) {
        LogWarning("%s: missing real mbox id", prefix);
        return false;
    }
    if (row.lpProps[3].ulPropTag != PR_REAL_MESSAGE_ID) {
        LogWarning("%s: missing real message id", prefix);
        return false;
    }
    const SBinary& id = row.lpProps[0].Value.bin;
    // The row's memory belongs to the row set, which the callers free after use, so the bytes are
    // copied here.
    out->entryId.assign(id.lpb, id.lpb + id.cb);
    out->owner = row.lpProps[1].Value.ul;
    out->mbox = row.lpProps[2].Value.ul;
    out->uid = row.lpProps[3].Value.ul;
    return true;
}

// The profile's lock of a local ID and the exclusive locks of its open wrappers, held for a
// scope; Held() false when a wrapper was busy (nothing is held then).
class LocalMessageLock {
public:
    // First the lock of the ID, then a try for the locks of the open wrappers, which does not wait
    // for a busy one. Without a profile context nothing is locked and Held() stays true, so the
    // callers go on.
    LocalMessageLock(ProfileContext* context, const Bytes& local) : context_(context), local_(local) {
        if (context_ == nullptr) {
            return;
        }
        context_->LockEntryId(SizeOf(local_), local_.data());
        if (context_->LockOpenObjects(SizeOf(local_), local_.data(), WrapperLockKind::kTryExclusive, &locks_,
                                      true) < 0) {
            // The ID lock is given back at once, and the cleared context keeps the destructor from
            // releasing it a second time.
            held_ = false;
            context_->UnlockEntryId(SizeOf(local_), local_.data());
            context_ = nullptr;
        }
    }
    LocalMessageLock(const LocalMessageLock&) = delete;
    LocalMessageLock& operator=(const LocalMessageLock&) = delete;
    ~LocalMessageLock() {
        // The wrapper locks go before the ID lock, the reverse of how they were taken. Left to the
        // member's own destructor they would be released last, because members are destroyed after
        // this body has run.
        locks_.clear();
        if (context_ != nullptr) {
            context_->UnlockEntryId(SizeOf(local_), local_.data());
        }
    }
    bool Held() const { return held_; }

private:
    ProfileContext* context_;
    // Only a reference: the vector passed in must outlive the lock, because the destructor unlocks
    // with its bytes.
    const Bytes& local_;
    std::vector<WrapperLock> locks_;
    bool held_ = true;
};

// The local message opened for writing from the job's offline store.
HRESULT OpenForWrite(MsgStoreSyncJob* job, const Bytes& local, MapiMessagePtr* message) {
    const HRESULT hr =
        job->OfflineStore() != nullptr
            ? message->OpenFromStore(job->OfflineStore(), SizeOf(local), AsEntryId(local), MAPI_MODIFY)
            : MAPI_E_CALL_FAILED;
    // A successful open that yields no message counts as not found, so after S_OK the callers can
    // use the message without a null check.
    return FAILED(hr) ? hr : message->Get() != nullptr ? S_OK : MAPI_E_NOT_FOUND;
}

// The local message's list, when it has one (*present false otherwise, with the error).
std::string ReadMatchList(IMessage* message, bool* present, HRESULT* error) {
    // After the call *error is a failure whenever *present is false, also when the read succeeded
    // but gave no usable string. The callers log it as the reason why there was no list.
    LPSPropValue value = nullptr;
    *error = HrGetOneProp(message, PR_MATCH_SEARCH_FOLDER_LIST, &value);
    std::string text;
    *present = SUCCEEDED(*error) && value != nullptr && value->ulPropTag == PR_MATCH_SEARCH_FOLDER_LIST &&
               value->Value.lpszA != nullptr;
    // The text must be copied before MAPIFreeBuffer releases the property value that holds it.
    if (*present) {
        text = value->Value.lpszA;
    } else if (SUCCEEDED(*error)) {
        *error = MAPI_E_NOT_FOUND;
    }
    MAPIFreeBuffer(value);
    return text;
}

// Changes only the open message. The callers must still call SaveChanges, or the new list is lost
// when the message is released. The cast is needed because SPropValue has no const string member.
HRESULT WriteMatchList(IMessage* message, const std::string& text) {
    SPropValue value{};
    value.ulPropTag = PR_MATCH_SEARCH_FOLDER_LIST;
    value.Value.lpszA = const_cast<LPSTR>(text.c_str());
    return HrSetOneProp(message, &value);
}

}  // namespace search_scan

using search_scan::AsEntryId;
using search_scan::SizeOf;

// The profile is asked by the folder's remote entry ID, and give chooses between GiveSearchKey and
// GetSearchKey. A job without a profile context yields -1, the same value as having no key.
std::int32_t FolderSyncObject::LookupSearchKey(MsgStoreSyncJob* job, bool give) {
    ProfileContext* context = JobContext(job);
    if (context == nullptr) {
        return -1;
    }
    const auto size = static_cast<ULONG>(remoteEntryId_.size());
    return give ? context->GiveSearchKey(size, remoteEntryId_.data())
                : context->GetSearchKey(size, remoteEntryId_.data());
}

// Narrows the profile's answer to either -1 or a key from 0 to 0xFFFF, the range KeyText can
// write. A key of 0x10000 is logged and becomes -1, and so does any negative answer.
std::int32_t FolderSyncObject::ProfileSearchKey(MsgStoreSyncJob* job, bool give) {
    const std::int32_t key = LookupSearchKey(job, give);
    if (key > search_scan::kLargestKey) {
        LogWarning("[FLEID=%08X; FREID=%08X] ProfileSearchKey(%p): search key %08X above FFFF ignored",
                   GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                   static_cast<unsigned>(key));
        return -1;
    }
    return key < 0 ? -1 : key;
}

// Brings searchKey in line with the profile and returns whether the folder has a usable key. A
// changed key only raises restartSearchScan; the new scan itself begins with StartSearchScan.
bool FolderSyncObject::SynchronizeSearchFolder(MsgStoreSyncJob* job) {
    const FormattedString4096 prefix("[FLEID=%08X; FREID=%08X] synchronizeSearchFolder(%p, searchKey=%08X)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(searchKey));
    if (job == nullptr) {
        LogError("%s: no sync job", prefix.Text());
        return false;
    }
    const std::int32_t key = ProfileSearchKey(job, false);
    if (key == searchKey) {
        LogDebug("%s: search key not changed", prefix.Text());
    } else {
        searchKey = key;
        // The tags set so far carry the old key's text, so the hits must be walked again under the
        // new one. The flag is also raised when the key is lost and becomes -1.
        restartSearchScan = true;
        LogDebug("%s: search key updated to %08X", prefix.Text(), static_cast<unsigned>(key));
    }
    return searchKey >= 0;
}

// Begins a full scan by opening the table; ContinueSearchScan then walks it. If the table cannot
// be opened, the queues, the maps and restartSearchScan stay as they are, so the wish for a
// restart is not lost.
void FolderSyncObject::StartSearchScan() {
    const FormattedString4096 prefix("[FLEID=%08X; FREID=%08X] startSearchScan(%p, searchKey=%08X)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(searchKey));
    if (OpenSearchTable(prefix.Text()) != S_OK) {
        return;
    }
    // Queues, retry maps and the map of tagged hits belong to the scan before. The new walk fills
    // searchMsgMap again, also for messages that already carry the key, and collects its own
    // failures in searchRetryNewMsg.
    searchNewMsg.Clear();
    searchDelMsg.Clear();
    searchMsgMap.Clear();
    searchRetryNewMsg.Clear();
    searchRetryDelMsg.Clear();
    restartSearchScan = false;
    LogDebug("%s: remote contents search table opened", prefix.Text());
}

// Used both for a full scan and for a pass over searchNewMsg. A table still held is released
// first, so the new one starts at its first row. On failure searchTable is null, which
// ContinueSearchScan reads as no full scan running.
HRESULT FolderSyncObject::OpenSearchTable(const char* prefix) {
    ReleaseHeld(searchTable);
    HRESULT hr =
        remoteFolder != nullptr ? remoteFolder->GetContentsTable(0, &searchTable) : MAPI_E_CALL_FAILED;
    // A success code without a table is turned into MAPI_E_CALL_FAILED, so that the callers do not
    // take it for an open table.
    if (FAILED(hr) || searchTable == nullptr) {
        searchTable = nullptr;
        hr = FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        LogWarning("%s: unable to get remote contents search table: %s", prefix, FormatResult(hr).Text());
        return hr;
    }
    // ReadRow checks the values by position, so a change of this order or number must be made
    // there too.
    SizedSPropTagArray<4> columns = {4, {PR_ENTRYID, PR_REAL_OWNER_ID, PR_REAL_MBOX_ID, PR_REAL_MESSAGE_ID}};
    hr = searchTable->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(hr)) {
        LogWarning("%s: unable to set remote contents search table columns: %s", prefix,
                   FormatResult(hr).Text());
        ReleaseHeld(searchTable);
        return hr;
    }
    // Exactly S_OK, even when SetColumns returned another success code: the callers compare with
    // S_OK and would otherwise take a usable table for a failure.
    return S_OK;
}

// One step of the scan. An open table means a full scan is under way, and the step fetches its
// next batch. Otherwise the queues are worked off, departures before new hits. True means that the
// step had something to work on and another call may find more; false means that nothing is queued
// or the scan cannot go on.
bool FolderSyncObject::ContinueSearchScan(MsgStoreSyncJob* job) {
    const std::string keyText = search_scan::KeyText(searchKey);
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X] continueSearchScan(%p, searchKey=%08X, searchTable=%s, "
        "size(searchDelMsg)=%u, size(searchNewMsg)=%u)",
        GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this), static_cast<unsigned>(searchKey),
        searchTable != nullptr ? "opened" : "closed", static_cast<unsigned>(searchDelMsg.Count()),
        static_cast<unsigned>(searchNewMsg.Count()));
    if (keyText.empty()) {
        LogWarning("%s: no usable search key", prefix.Text());
        // Without a key text no row could be tagged, so a full scan that is still open ends here
        // too.
        ReleaseHeld(searchTable);
        return false;
    }
    // Between calls the table is open only during a full scan, since the queue pass below releases
    // its own table before it returns. The queues wait until the walk has ended.
    if (searchTable != nullptr) {
        return ContinueFullSearchScan(prefix.Text(), job, keyText);
    }
    if (searchDelMsg.Count() == 0 && searchNewMsg.Count() == 0) {
        LogDebug("%s: finished - empty searchDelMsg and searchNewMsg", prefix.Text());
        return false;
    }
    if (searchDelMsg.Count() != 0) {
        UntagDepartedSearchHits(prefix.Text(), job, keyText);
        // With 20 departures queued the first call handles 16 and returns true with 4 left; the
        // next handles those 4 and only then turns to searchNewMsg.
        if (searchDelMsg.Count() != 0) {
            LogError("%s: unable to read searchDelMsg: %s", prefix.Text(), "more entries left");
            return true;
        }
        if (searchNewMsg.Count() == 0) {
            LogDebug("%s: finished - empty searchNewMsg", prefix.Text());
            // True although both queues are empty: the next call finds nothing queued and gives
            // the final false.
            return true;
        }
    }
    // TagNewSearchHit looks hits up in this table. It is opened only when there is something to
    // tag, and if that fails searchNewMsg keeps its entries.
    if (OpenSearchTable(prefix.Text()) != S_OK) {
        return false;
    }
    TagNewSearchHits(prefix.Text(), job, keyText);
    if (searchNewMsg.Count() != 0) {
        LogError("%s: remote search contents table closed - unable to read searchNewMsg: %s", prefix.Text(),
                 "more entries left");
    } else {
        LogDebug("%s: remote search contents table closed - searchDelMsg and searchNewMsg processed",
                 prefix.Text());
    }
    // Left open, the table would make the next call start a full walk instead of going on with the
    // queues.
    ReleaseHeld(searchTable);
    return true;
}

// The table keeps its position between calls, so each call continues behind the rows read last.
// With full batches, 40 rows take three calls (16, 16 and 8) and a fourth that gets no rows and
// closes the table. The result is true in every case, so that a later call can turn to the queues.
bool FolderSyncObject::ContinueFullSearchScan(const char* prefix, MsgStoreSyncJob* job,
                                              const std::string& keyText) {
    LPSRowSet rows = nullptr;
    const HRESULT hr = searchTable->QueryRows(search_scan::kRowBatch, 0, &rows);
    if (FAILED(hr) || rows == nullptr) {
        LogWarning("%s: unable to query rows from remote search contents table: %s", prefix,
                   FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        FreeProws(rows);
        // A failed query ends the walk; it is not resumed from this position. With the table
        // closed, the next call goes on with the queues.
        ReleaseHeld(searchTable);
        return true;
    }
    if (rows->cRows == 0) {
        FreeProws(rows);
        ReleaseHeld(searchTable);
        LogDebug("%s: remote search contents table closed", prefix);
        return true;
    }
    LogDebug("%s: %u rows fetched from remote search contents table", prefix, rows->cRows);
    for (ULONG r = 0; r < rows->cRows; ++r) {
        search_scan::SearchRow row;
        // An incomplete row is logged and skipped without a retry, since there are no complete IDs
        // to store in the retry map.
        if (!search_scan::ReadRow(prefix, rows->aRow[r], r, &row)) {
            continue;
        }
        // A failed tagging does not stop the batch. The hit goes to searchRetryNewMsg with its
        // real IDs, so it can be tried again without reading the table.
        if (!SetSearchKey(job, row.entryId, row.owner, row.mbox, row.uid, keyText)) {
            LogWarning("%s: setSearchKey failed; retry search remote message", prefix);
            RetrySearchMsg(row.entryId, row.owner, row.mbox, row.uid);
        }
    }
    FreeProws(rows);
    return true;
}

// Takes the search message IDs from the front of searchDelMsg and finds the local message of each
// through searchMsgMap. An entry leaves the queue whether it was untagged, had no mapping or
// failed; a failure is remembered in searchRetryDelMsg.
void FolderSyncObject::UntagDepartedSearchHits(const char* header, MsgStoreSyncJob* job,
                                               const std::string& keyText) {
    for (ULONG handled = 0; handled < search_scan::kRowBatch && searchDelMsg.Count() != 0; ++handled) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(searchDelMsg.GetAt(0, &size, &bytes))) {
            return;
        }
        const search_scan::Bytes remote(bytes, bytes + size);
        const FormattedString4096 prefix("%s [MREID=%08X]", header, HashEntryId(size, bytes));
        LookedUp local;
        if (searchMsgMap.Lookup(EntryIdSide::kRemote, size, remote.data(), &local.size, &local.bytes) !=
                S_OK ||
            local.bytes == nullptr) {
            LogDebug("%s: removed from searchDelMsg - no mapping found in searchMsgMap: %s", prefix.Text(),
                     FormatResult(MAPI_E_NOT_FOUND).Text());
        } else {
            // An own copy, because ClearSearchKey and the lock inside it work with a reference to
            // this vector, and the map entry can be removed below.
            const search_scan::Bytes localId(local.bytes, local.bytes + local.size);
            if (ClearSearchKey(job, localId, keyText)) {
                LogDebug("%s: removed from searchDelMsg and searchMsgMap - clearSearchKey succeeded",
                         prefix.Text());
                (void)searchMsgMap.Remove(EntryIdSide::kRemote, size, remote.data());
            } else {
                // The entry in searchMsgMap stays on this path. When the untagging is queued
                // again, only the search message ID returns to searchDelMsg, and the local ID must
                // be found through that map once more.
                LogWarning(
                    "%s: removed from searchDelMsg and added to searchRetryDelMsg - clearSearchKey failed",
                    prefix.Text());
                (void)searchRetryDelMsg.Add(SizeOf(localId), localId.data(), size, remote.data(), true);
            }
        }
        (void)searchDelMsg.RemoveAt(0);
    }
}

// Needs an open searchTable, which ContinueSearchScan provides. An ID leaves searchNewMsg after
// one try whatever its outcome; hits whose tagging failed live on in searchRetryNewMsg.
void FolderSyncObject::TagNewSearchHits(const char* header, MsgStoreSyncJob* job,
                                        const std::string& keyText) {
    for (ULONG handled = 0; handled < search_scan::kRowBatch && searchNewMsg.Count() != 0; ++handled) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (FAILED(searchNewMsg.GetAt(0, &size, &bytes))) {
            return;
        }
        const search_scan::Bytes remote(bytes, bytes + size);
        const FormattedString4096 prefix("%s [MREID=%08X]", header, HashEntryId(size, bytes));
        // Removed by ID and not by position, because RetrySearchMsg may already have taken this ID
        // out of the queue. RemoveAt(0) would then drop the next hit, which has not been tried
        // yet.
        TagNewSearchHit(prefix.Text(), job, remote, keyText);
        (void)searchNewMsg.Remove(size, remote.data());
    }
}

// Tags one queued hit. The real message's owner, folder number and UID come from searchRetryNewMsg
// if an earlier try left them there, otherwise from the hit's row in the server table.
void FolderSyncObject::TagNewSearchHit(const char* prefix, MsgStoreSyncJob* job,
                                       const std::vector<BYTE>& remote, const std::string& keyText) {
    LookedUp real;
    // In this map the local side holds the search message's ID and the remote side the real
    // message's ID, as RetrySearchMsg stores them. Neither is the ID of a local copy.
    if (searchRetryNewMsg.Lookup(EntryIdSide::kLocal, SizeOf(remote), remote.data(), &real.size,
                                 &real.bytes) == S_OK &&
        real.bytes != nullptr) {
        // The size must be checked before the fields are read, since the last one reaches up to
        // byte 35.
        if (real.size == kStoreEntryIdSize) {
            LogDebug("%s: found in searchRetryNewMsg", prefix);
            // The ID stores owner, UID and folder number in this order, at 24, 28 and 32, while
            // SetSearchKey takes the folder number before the UID.
            const ULONG owner = search_scan::FieldAt(real.bytes, 24);
            const ULONG uid = search_scan::FieldAt(real.bytes, 28);
            const ULONG mbox = search_scan::FieldAt(real.bytes, 32);
            if (SetSearchKey(job, remote, owner, mbox, uid, keyText)) {
                LogDebug(
                    "%s: removed from searchNewMsg - setSearchKey succeeded; removed from searchRetryNewMsg",
                    prefix);
                (void)searchRetryNewMsg.Remove(EntryIdSide::kLocal, SizeOf(remote), remote.data());
            } else {
                // No RetrySearchMsg is needed here: the entry was only looked up and is still in
                // the map for the next try.
                LogWarning("%s: removed from searchNewMsg - setSearchKey failed; kept in searchRetryNewMsg",
                           prefix);
            }
            return;
        }
        // An ID of the wrong size cannot be taken apart, so the hit is looked up in the table
        // below instead.
        LogError("%s: found in searchRetryNewMsg - invalid real remote entry id size: %u", prefix, real.size);
    } else {
        LogDebug("%s: not found in searchRetryNewMsg: %s", prefix, FormatResult(MAPI_E_NOT_FOUND).Text());
    }
    // The restriction and its value point to each other and to the bytes of remote; all of them
    // live until FindRow returns.
    SPropValue match{};
    match.ulPropTag = PR_ENTRYID;
    match.Value.bin = {SizeOf(remote), const_cast<BYTE*>(remote.data())};
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_EQ;
    restriction.res.resProperty.ulPropTag = PR_ENTRYID;
    restriction.res.resProperty.lpProp = &match;
    // The search starts at the beginning because an earlier hit may have left the table's position
    // behind this row. A match becomes the current position, so the QueryRows(1) below reads that
    // very row.
    HRESULT hr = searchTable->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
    if (FAILED(hr)) {
        LogWarning("%s: removed from searchNewMsg - not found in remote contents search table: %s", prefix,
                   FormatResult(hr).Text());
        // The hit is dropped without a retry: the table gave no row, so there are no real IDs to
        // store.
        return;
    }
    LPSRowSet rows = nullptr;
    hr = searchTable->QueryRows(1, 0, &rows);
    if (FAILED(hr) || rows == nullptr) {
        LogWarning("%s: removed from searchNewMsg - query row failed for remote contents search table: %s",
                   prefix, FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        FreeProws(rows);
        return;
    }
    if (rows->cRows == 0) {
        LogWarning(
            "%s: removed from searchNewMsg - query row returned zero rows for remote contents search table",
            prefix);
        FreeProws(rows);
        return;
    }
    search_scan::SearchRow row;
    if (search_scan::ReadRow(prefix, rows->aRow[0], 0, &row)) {
        // Makes sure that the row read is the one asked for. Without this check a row that differs
        // would tag another message under this hit's ID.
        if (CompareEntryIds(SizeOf(row.entryId), row.entryId.data(), SizeOf(remote), remote.data()) != 0) {
            LogWarning("%s: not the right entry id", prefix);
        } else if (!SetSearchKey(job, remote, row.owner, row.mbox, row.uid, keyText)) {
            LogWarning("%s: setSearchKey failed; retry search remote message", prefix);
            RetrySearchMsg(remote, row.owner, row.mbox, row.uid);
        }
    }
    FreeProws(rows);
    LogDebug("%s: removed from searchNewMsg", prefix);
}

// Finds the local copy of the real message through the sync object of its own folder, adds the key
// text to that copy's list and records the pair in searchMsgMap. False means that the hit is not
// tagged; the callers then leave it in searchRetryNewMsg.
bool FolderSyncObject::SetSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& searchMsgId,
                                    ULONG realOwnerId, ULONG realMboxId, ULONG realMsgId,
                                    const std::string& keyText) {
    if (job == nullptr) {
        LogError("setSearchKey: no sync job");
        return false;
    }
    const std::uint32_t sessionKey = search_scan::SessionKeyOf(job);
    const search_scan::Bytes realFolder = search_scan::FolderIdOf(realOwnerId, realMboxId);
    const search_scan::Bytes realMessage = search_scan::MessageIdOf(realOwnerId, realMboxId, realMsgId);
    // Builds the log prefix on demand, because the IDs known differ: ids is empty until the real
    // message's IDs can be added.
    const auto header = [&](const char* ids) {
        return FormattedString4096(
            "[FLEID=%08X; FREID=%08X; MREID=%08X; PFREID=%08X%s] setSearchKey(%p, realOwnerId=%08X, "
            "realMboxId=%08X, realMsgId=%08X, searchKeyTxt=%s, syncKey=%08X)",
            GetLocalShortId(), GetRemoteShortId(), HashEntryId(SizeOf(searchMsgId), searchMsgId.data()),
            HashEntryId(SizeOf(realFolder), realFolder.data()), ids, static_cast<void*>(this), realOwnerId,
            realMboxId, realMsgId, keyText.c_str(), sessionKey);
    };
    // A text of another length would break the fixed steps in which FindKeyText reads the list.
    if (keyText.size() != search_scan::kKeyTextSize) {
        LogError("%s: invalid search key text", header("").Text());
        return false;
    }
    SyncEngine* engine = job->Engine();
    // The search folder only lists the message. Its local copy is known to the sync object of the
    // folder that really holds it, so that object is looked up by the real folder's ID.
    GenericSyncObject* owner =
        engine != nullptr ? engine->pool.FindByRemoteId(SizeOf(realFolder), realFolder.data()) : nullptr;
    if (owner == nullptr) {
        LogWarning("%s: sync object not found", header("").Text());
        return false;
    }
    LookedUp found;
    if (owner->MapRemoteToLocal(SizeOf(realMessage), realMessage.data(), &found.size, &found.bytes,
                                nullptr) != 0 ||
        found.bytes == nullptr) {
        const FormattedString64 ids("; RMREID=%08X", HashEntryId(SizeOf(realMessage), realMessage.data()));
        LogWarning("%s: real message local entry id not found", header(ids.Text()).Text());
        // The real message has no local ID yet. The hit waits until Signaled is told that the
        // message was mapped, which puts it back into searchNewMsg.
        return false;
    }
    // Copied, since the lock below keeps a reference to this vector to the end of the method.
    const search_scan::Bytes local(found.bytes, found.bytes + found.size);
    const FormattedString64 ids("; RMLEID=%08X; RMREID=%08X", HashEntryId(SizeOf(local), local.data()),
                                HashEntryId(SizeOf(realMessage), realMessage.data()));
    const FormattedString4096 prefix = header(ids.Text());

    // Declared before the message on purpose: locals are destroyed in reverse order, so the
    // message is released while its locks are still held.
    const search_scan::LocalMessageLock lock(JobContext(job), local);
    if (!lock.Held()) {
        LogWarning("%s: skip in-use new message - unable to lock open wrappers", prefix.Text());
        return false;
    }
    MapiMessagePtr message;
    HRESULT hr = search_scan::OpenForWrite(job, local, &message);
    if (FAILED(hr)) {
        LogError("%s: unable to open local message: %s", prefix.Text(), FormatResult(hr).Text());
        return false;
    }
    const std::string current = search_scan::SessionPrefix(sessionKey);
    bool present = false;
    HRESULT readError = S_OK;
    const std::string old = search_scan::ReadMatchList(message.Get(), &present, &readError);
    // True only for a list of this session. It also guarantees that old has at least the nine
    // characters of the prefix, so the subtraction of kPrefixSize below cannot wrap around.
    const bool currentSession = present && old.compare(0, current.size(), current) == 0;
    if (currentSession && search_scan::FindKeyText(old, keyText) != std::string::npos) {
        LogDebug("%s: searchMsgMap updated - key already set (matchSearchFolderList=%s)", prefix.Text(),
                 old.c_str());
        // The pair is recorded even though the message is unchanged. StartSearchScan empties
        // searchMsgMap while the tags stay on the messages; without the entry, a later departure
        // would find no local message to untag.
        MapSearchHit(prefix.Text(), local, searchMsgId);
        return true;
    }
    // A value cut inside a key text (by a writer that cut it at the limit) loses the broken
    // text: appended behind it, the key would sit where no untagging finds it.
    const std::string updated = currentSession
                                    ? old.substr(0, old.size() - (old.size() - search_scan::kPrefixSize) %
                                                                     search_scan::kKeyTextSize) +
                                          keyText
                                    : current + keyText;
    // A list cut to "00001A2B:0007-00" has 16 characters; (16 - 9) % 5 = 2 of them are dropped,
    // and adding "002A-" gives "00001A2B:0007-002A-". A missing list or one of another session
    // starts afresh as "00001A2B:002A-".
    if (updated.size() > kMatchListLimit) {
        // Cut to the limit, the value would end in part of a key text: a key untagging never finds
        // and a tag lost. The hit waits until an untagging makes room.
        LogWarning("%s: matchSearchFolderList full (%u characters); key not added", prefix.Text(),
                   static_cast<unsigned>(old.size()));
        return false;
    }
    hr = search_scan::WriteMatchList(message.Get(), updated);
    if (FAILED(hr)) {
        if (present) {
            LogError("%s: unable to update matchSearchFolderList from (%s) to (%s): %s", prefix.Text(),
                     old.c_str(), updated.c_str(), FormatResult(hr).Text());
        } else {
            LogError("%s: unable to set matchSearchFolderList (get error: %s) to (%s): %s", prefix.Text(),
                     FormatResult(readError).Text(), updated.c_str(), FormatResult(hr).Text());
        }
        return false;
    }
    // The new list becomes lasting only here. The hit is mapped after this has succeeded, so a
    // failed save leaves no mapping for a tag that was not stored.
    hr = message.Get()->SaveChanges(0);
    if (FAILED(hr)) {
        if (present) {
            LogError("%s: unable to save matchSearchFolderList updated from (%s) to (%s): %s", prefix.Text(),
                     old.c_str(), updated.c_str(), FormatResult(hr).Text());
        } else {
            LogError("%s: unable to save matchSearchFolderList (get error: %s) set to (%s): %s",
                     prefix.Text(), FormatResult(readError).Text(), updated.c_str(), FormatResult(hr).Text());
        }
        return false;
    }
    if (present) {
        LogDebug("%s: searchMsgMap updated - matchSearchFolderList updated from (%s) to (%s)", prefix.Text(),
                 old.c_str(), updated.c_str());
    } else {
        LogDebug("%s: searchMsgMap updated - matchSearchFolderList (get error: %s) set to (%s)",
                 prefix.Text(), FormatResult(readError).Text(), updated.c_str());
    }
    MapSearchHit(prefix.Text(), local, searchMsgId);
    return true;
}

// The local side is the real message's local copy, the remote side the search message.
// UntagDepartedSearchHits looks up by the remote side to get from a departed hit to the copy that
// carries the tag.
void FolderSyncObject::MapSearchHit(const char* prefix, const std::vector<BYTE>& local,
                                    const std::vector<BYTE>& searchMsgId) {
    const HRESULT hr =
        searchMsgMap.Add(SizeOf(local), local.data(), SizeOf(searchMsgId), searchMsgId.data(), true);
    if (FAILED(hr)) {
        LogError("%s: unable to update searchMsgMap: %s", prefix, FormatResult(hr).Text());
    }
}

// Takes one key out of the local message's list. True means that there is nothing more to do for
// this message, also when the key was not there; false makes the caller keep the untagging in
// searchRetryDelMsg.
bool FolderSyncObject::ClearSearchKey(MsgStoreSyncJob* job, const std::vector<BYTE>& localId,
                                      const std::string& keyText) {
    if (job == nullptr) {
        LogError("clearSearchKey: no sync job");
        return false;
    }
    const std::uint32_t sessionKey = search_scan::SessionKeyOf(job);
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; MLEID=%08X] clearSearchKey(%p, searchKeyTxt=%s, syncKey=%08X)",
        GetLocalShortId(), GetRemoteShortId(), HashEntryId(SizeOf(localId), localId.data()),
        static_cast<void*>(this), keyText.c_str(), sessionKey);
    if (keyText.size() != search_scan::kKeyTextSize) {
        LogError("%s: invalid search key text", prefix.Text());
        return false;
    }
    // As in SetSearchKey, the lock stands before the message so that it outlives it. A busy
    // wrapper leads to a retry and not to a wait.
    const search_scan::LocalMessageLock lock(JobContext(job), localId);
    if (!lock.Held()) {
        LogWarning("%s: skip in-use new message - unable to lock open wrappers", prefix.Text());
        return false;
    }
    MapiMessagePtr message;
    HRESULT hr = search_scan::OpenForWrite(job, localId, &message);
    if (FAILED(hr)) {
        LogError("%s: unable to open local message: %s", prefix.Text(), FormatResult(hr).Text());
        return true;  // nothing left to untag
    }
    bool present = false;
    HRESULT readError = S_OK;
    const std::string old = search_scan::ReadMatchList(message.Get(), &present, &readError);
    // No list means no tag, so the untagging counts as done and the mapping can go.
    if (!present) {
        LogDebug("%s: matchSearchFolderList property not found: %s", prefix.Text(),
                 FormatResult(readError).Text());
        return true;
    }
    const std::string current = search_scan::SessionPrefix(sessionKey);
    const bool currentSession = old.compare(0, current.size(), current) == 0;
    // Only a list of this session that holds more than this one key is edited. A list of another
    // session, or one such as "00001A2B:0007-" whose only key is leaving, is deleted as a whole
    // below, so no bare prefix stays behind.
    if (currentSession && old != current + keyText) {
        const std::size_t at = search_scan::FindKeyText(old, keyText);
        if (at == std::string::npos) {
            LogDebug("%s: key not found (matchSearchFolderList=%s)", prefix.Text(), old.c_str());
            return true;
        }
        // With "0007-" leaving "00001A2B:0007-002A-", at is 9: the first 9 characters and those
        // from 14 on give "00001A2B:002A-". Exactly one key text goes, so the others stay at their
        // places.
        const std::string updated = old.substr(0, at) + old.substr(at + search_scan::kKeyTextSize);
        hr = search_scan::WriteMatchList(message.Get(), updated);
        if (FAILED(hr)) {
            LogError("%s: unable to change matchSearchFolderList from (%s) to (%s): %s", prefix.Text(),
                     old.c_str(), updated.c_str(), FormatResult(hr).Text());
            return false;
        }
        hr = message.Get()->SaveChanges(0);
        if (FAILED(hr)) {
            LogError("%s: unable to save matchSearchFolderList changed from (%s) to (%s): %s", prefix.Text(),
                     old.c_str(), updated.c_str(), FormatResult(hr).Text());
            return false;
        }
        LogDebug("%s: matchSearchFolderList changed from (%s) to (%s)", prefix.Text(), old.c_str(),
                 updated.c_str());
        return true;
    }
    SizedSPropTagArray<1> tags = {1, {PR_MATCH_SEARCH_FOLDER_LIST}};
    hr = message.Get()->DeleteProps(tags.AsTagArray(), nullptr);
    if (FAILED(hr)) {
        LogError("%s: unable to delete matchSearchFolderList property: %s (matchSearchFolderList=%s)",
                 prefix.Text(), FormatResult(hr).Text(), old.c_str());
        return false;
    }
    // Like a changed list, the deletion is lasting only once it is saved. If the save fails, the
    // untagging is tried again later.
    hr = message.Get()->SaveChanges(0);
    if (FAILED(hr)) {
        LogError("%s: unable to save deleted matchSearchFolderList property: %s (matchSearchFolderList=%s)",
                 prefix.Text(), FormatResult(hr).Text(), old.c_str());
        return false;
    }
    LogDebug("%s: matchSearchFolderList property deleted (matchSearchFolderList=%s)", prefix.Text(),
             old.c_str());
    return true;
}

// Parks a hit whose tagging failed. The real IDs are packed into one message entry ID, from which
// TagNewSearchHit later reads them back, so the next try can do without the server table.
void FolderSyncObject::RetrySearchMsg(const std::vector<BYTE>& searchMsgId, ULONG realOwnerId,
                                      ULONG realMboxId, ULONG realMsgId) {
    const search_scan::Bytes real = search_scan::MessageIdOf(realOwnerId, realMboxId, realMsgId);
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; MREID=%08X; RMREID=%08X] retrySearchMsg(%p, realOwnerId=%08X, "
        "realMboxId=%08X, realMsgId=%08X)",
        GetLocalShortId(), GetRemoteShortId(), HashEntryId(SizeOf(searchMsgId), searchMsgId.data()),
        HashEntryId(SizeOf(real), real.data()), static_cast<void*>(this), realOwnerId, realMboxId, realMsgId);
    // Taken out of the queue so that the pass now running does not meet the same hit again. During
    // a full scan the ID need not be queued, so a failure to remove it is not logged.
    if (searchNewMsg.Remove(SizeOf(searchMsgId), searchMsgId.data()) == S_OK) {
        LogDebug("%s: removed from searchNewMsg", prefix.Text());
    }
    // searchMsgMap stands for hits that carry the tag; an entry from an earlier tagging is dropped
    // until a new try succeeds.
    if (searchMsgMap.Remove(EntryIdSide::kRemote, SizeOf(searchMsgId), searchMsgId.data()) == S_OK) {
        LogDebug("%s: removed from searchMsgMap", prefix.Text());
    }
    const HRESULT hr =
        searchRetryNewMsg.Add(SizeOf(searchMsgId), searchMsgId.data(), SizeOf(real), real.data(), false);
    // A collision means that the hit is already waiting, so nothing is lost and a warning is
    // enough.
    if (hr == MAPI_E_COLLISION) {
        LogWarning("%s: already found in searchRetryNewMsg", prefix.Text());
    } else if (FAILED(hr)) {
        LogError("%s: unable to add to searchRetryNewMsg: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: added to searchRetryNewMsg", prefix.Text());
    }
}

// Queues the waiting retries again and tells whether there is now something for ContinueSearchScan
// to do. The entries of searchRetryNewMsg are copied and not cleared, because TagNewSearchHit
// still needs the real IDs stored there and removes an entry itself once its tagging has
// succeeded.
bool FolderSyncObject::CheckSearchScan() {
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X] checkSearchScan(%p, size(searchRetryNewMsg)=%u, "
        "size(searchRetryDelMsg)=%u, size(searchNewMsg)=%u, size(searchDelMsg)=%u)",
        GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
        static_cast<unsigned>(searchRetryNewMsg.Count()), static_cast<unsigned>(searchRetryDelMsg.Count()),
        static_cast<unsigned>(searchNewMsg.Count()), static_cast<unsigned>(searchDelMsg.Count()));
    // Through a list of their own: copied straight, the first ID already queued (a signal puts
    // retries back one by one) would stop the copy and leave the later ones waiting.
    const auto requeue = [&](EntryIdMap& from, EntryIdSide side, EntryIdList& to, const char* names) {
        EntryIdList ids;
        // The side must pick the search message's ID, which both queues hold: it is the local side
        // of searchRetryNewMsg but the remote side of searchRetryDelMsg.
        HRESULT hr = from.CopyIds(side, ids);
        if (SUCCEEDED(hr)) {
            hr = ids.AddAllTo(to);
        }
        // A collision only says that an ID was in the queue before, which is as good as adding it.
        if (FAILED(hr) && hr != MAPI_E_COLLISION) {
            LogError("%s: unable to copy from %s: %s", prefix.Text(), names, FormatResult(hr).Text());
            return false;
        }
        return true;
    };
    (void)requeue(searchRetryNewMsg, EntryIdSide::kLocal, searchNewMsg, "searchRetryNewMsg to searchNewMsg");
    // Kept when they could not all be queued: cleared, the untaggings would be lost.
    if (requeue(searchRetryDelMsg, EntryIdSide::kRemote, searchDelMsg, "searchRetryDelMsg to searchDelMsg")) {
        // The local IDs kept here are no longer needed: UntagDepartedSearchHits gets them from
        // searchMsgMap, whose entries stay when an untagging fails.
        searchRetryDelMsg.Clear();
    }
    LogDebug("%s: searchRetryDelMsg cleared; updated_size(searchNewMsg)=%u; updated_size(searchDelMsg)=%u",
             prefix.Text(), static_cast<unsigned>(searchNewMsg.Count()),
             static_cast<unsigned>(searchDelMsg.Count()));
    return searchNewMsg.Count() != 0 || searchDelMsg.Count() != 0;
}

// Reacts when a message is closed or gets its local copy, the two events that can remove the cause
// of a failed tagging or untagging. It only moves IDs into the queues; true means that there is
// work for the scan again.
bool FolderSyncObject::Signaled(const SyncObjectSignal& signal) {
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; SMLEID=%08X; SMREID=%08X; SPFLEID=%08X; SPFREID=%08X] "
        "FolderSyncObjSignaled(%p, signalType=%d - %s, searchKey=%d)",
        GetLocalShortId(), GetRemoteShortId(), HashEntryId(signal.messageLocalSize, signal.messageLocal),
        HashEntryId(signal.messageRemoteSize, signal.messageRemote),
        HashEntryId(signal.folderLocalSize, signal.folderLocal),
        HashEntryId(signal.folderRemoteSize, signal.folderRemote), static_cast<void*>(this), signal.kind,
        SyncSignalName(signal.kind), searchKey);
    // SynchronizeSearchFolder stores -1 when the profile has no usable key, and without a key
    // nothing could be tagged or untagged.
    if (searchKey < 0) {
        LogError("%s: not active search folder; return value: false (fsoFlags=%s)", prefix.Text(),
                 FlagsText().c_str());
        return false;
    }
    // The lookups below need both IDs of the message, so a signal that lacks either one is turned
    // down.
    if (signal.messageLocal == nullptr || signal.messageLocalSize == 0 || signal.messageRemote == nullptr ||
        signal.messageRemoteSize == 0) {
        LogWarning("%s: missing signal entry ids; return value: false (fsoFlags=%s)", prefix.Text(),
                   FlagsText().c_str());
        return false;
    }
    if (signal.kind != kSyncObjectClosed && signal.kind != kSyncObjectMapped) {
        LogError("%s: ignore signal; return value: false (fsoFlags=%s)", prefix.Text(), FlagsText().c_str());
        return false;
    }
    if (signal.kind == kSyncObjectClosed) {
        // An untagging that waits for this message: queued again.
        LookedUp departed;
        // The local side holds the copy whose untagging failed, for example because a wrapper was
        // open. Its closing is the moment to try again.
        if (searchRetryDelMsg.Lookup(EntryIdSide::kLocal, signal.messageLocalSize, signal.messageLocal,
                                     &departed.size, &departed.bytes) == S_OK &&
            departed.bytes != nullptr) {
            // Copied before the entry is removed, because departed.bytes need not stay valid after
            // that.
            const search_scan::Bytes searchMsgId(departed.bytes, departed.bytes + departed.size);
            const bool removed = searchRetryDelMsg.Remove(EntryIdSide::kLocal, signal.messageLocalSize,
                                                          signal.messageLocal) == S_OK;
            (void)searchDelMsg.Add(SizeOf(searchMsgId), searchMsgId.data());
            LogDebug("%s [RMREID=%08X]: %sadded to searchDelMsg; return value: true (fsoFlags=%s)",
                     prefix.Text(), HashEntryId(SizeOf(searchMsgId), searchMsgId.data()),
                     removed ? "local removed from searchRetryDelMsg; " : "", FlagsText().c_str());
            return true;
        }
        // The message closed may also be the search folder's own entry, which the map knows by its
        // remote side. That ID is already the one searchDelMsg needs.
        if (searchRetryDelMsg.Remove(EntryIdSide::kRemote, signal.messageRemoteSize, signal.messageRemote) ==
            S_OK) {
            (void)searchDelMsg.Add(signal.messageRemoteSize, signal.messageRemote);
            LogDebug(
                "%s: remote removed from searchRetryDelMsg; added to searchDelMsg; return value: true "
                "(fsoFlags=%s)",
                prefix.Text(), FlagsText().c_str());
            return true;
        }
        // The closed message belongs to this search folder but matched no waiting untagging by its
        // IDs. As its closing may have freed others, all retries are queued again.
        if (CompareEntryIds(signal.folderLocalSize, signal.folderLocal,
                            static_cast<ULONG>(localEntryId_.size()), localEntryId_.data()) == 0) {
            const bool queued = CheckSearchScan();
            LogDebug("%s: owned message closed; retry all search queues; return value: %s (fsoFlags=%s)",
                     prefix.Text(), queued ? "true" : "false", FlagsText().c_str());
            return queued;
        }
    }
    // The message got its local copy (or was closed): a hit waiting for it is queued again.
    if (searchRetryNewMsg.Contains(EntryIdSide::kLocal, signal.messageRemoteSize, signal.messageRemote)) {
        (void)searchNewMsg.Add(signal.messageRemoteSize, signal.messageRemote);
        // The signal's remote ID was the search message itself, the local side of the map. The
        // entry stays there, because TagNewSearchHit reads the real IDs from it.
        LogDebug(
            "%s: remote found in searchRetryNewMsg; added to searchNewMsg; return value: true (fsoFlags=%s)",
            prefix.Text(), FlagsText().c_str());
        return true;
    }
    // Otherwise the signal may name the real message, which is the remote side. The lookup then
    // returns the search message's ID, the form searchNewMsg holds, and again the entry stays in
    // the map.
    LookedUp hit;
    if (searchRetryNewMsg.Lookup(EntryIdSide::kRemote, signal.messageRemoteSize, signal.messageRemote,
                                 &hit.size, &hit.bytes) == S_OK &&
        hit.bytes != nullptr) {
        (void)searchNewMsg.Add(hit.size, hit.bytes);
        LogDebug(
            "%s [RMREID=%08X]: real remote mapped from searchRetryNewMsg; added to searchNewMsg; return "
            "value: true (fsoFlags=%s)",
            prefix.Text(), HashEntryId(hit.size, hit.bytes), FlagsText().c_str());
        return true;
    }
    LogDebug("%s: remote not found in searchRetryNewMsg; return value: false (fsoFlags=%s)", prefix.Text(),
             FlagsText().c_str());
    return false;
}

}  // namespace sorvan
