/*
 * Keeps lists of read-flag changes on messages and folders, decodes the folder's binary records,
 * and walks the folder hierarchy downwards by one level or upwards to the top. Both writers work
 * by read, append and write back: they fetch the current multi-value, copy it into a vector with
 * one more element, and set the whole property again. The folder writer encodes its record first
 * with WriteWord and then holds PendingReadFlagsLock for the read, the append and the write.
 * ReadReadFlagRecord undoes that encoding and checks the claimed sizes against the bytes present.
 */
#include "mapi/offline/read_flag_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// Positive, because QueryRows takes a signed row count and a negative one reads backwards.
constexpr LONG kSubfolderBatch = 16;

// Builds the value byte by byte, so neither the machine's byte order nor the alignment of the
// pointer matters. Bytes 05 01 00 00 give 0x105, or 261. The casts come before the shifts so that
// a high top byte is not shifted into the sign bit of an int.
ULONG ReadWord(const BYTE* bytes) {
    return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 |
           static_cast<ULONG>(bytes[2]) << 16 | static_cast<ULONG>(bytes[3]) << 24;
}

// The inverse of ReadWord; each cast keeps the low eight bits of the shifted value.
void WriteWord(BYTE* bytes, ULONG value) {
    bytes[0] = static_cast<BYTE>(value);
    bytes[1] = static_cast<BYTE>(value >> 8);
    bytes[2] = static_cast<BYTE>(value >> 16);
    bytes[3] = static_cast<BYTE>(value >> 24);
}

}  // namespace

// The output is emptied first and filled by the last step, so a caller never sees half a header
// after a fault. The checks go from the header's presence to the limits to the actual size.
ReadFlagRecordFault ReadReadFlagRecord(ULONG size, const BYTE* bytes, ReadFlagRecord* record,
                                       std::uint64_t* needed) {
    *record = ReadFlagRecord{};
    if (needed != nullptr) {
        *needed = 0;
    }
    if (size < kReadFlagRecordHeaderSize || bytes == nullptr) {
        return ReadFlagRecordFault::kShort;
    }
    // Parsed into a local, which is copied to *record once every check has passed.
    ReadFlagRecord read;
    read.flags = ReadWord(bytes);
    read.count = ReadWord(bytes + 4);
    read.idSize = ReadWord(bytes + 8);
    // Both factors are widened before multiplying; even two full 32-bit values plus 12 fit in 64
    // bits. With count 3 and idSize 70 the claim is 3 × 70 + 12 = 222 bytes.
    const std::uint64_t claimed =
        std::uint64_t{read.count} * std::uint64_t{read.idSize} + kReadFlagRecordHeaderSize;
    // Set ahead of the limit checks, so the caller also learns the claimed size for kTooLarge and
    // kTruncated.
    if (needed != nullptr) {
        *needed = claimed;
    }
    if (read.count > kReadFlagRecordMaxCount || read.idSize > kReadFlagRecordMaxIdSize) {
        return ReadFlagRecordFault::kTooLarge;
    }
    // The limits alone do not make the record fit, so the claim is compared with the real size. A
    // claim of 222 fails against 200 bytes and passes against 230, where the last 8 are ignored.
    if (claimed > size) {
        return ReadFlagRecordFault::kTruncated;
    }
    // Points into the caller's buffer without copying, so that buffer must outlive the record.
    read.ids = bytes + kReadFlagRecordHeaderSize;
    *record = read;
    return ReadFlagRecordFault::kNone;
}

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
Monitor& PendingReadFlagsLock() {
    static Monitor lock;
    return lock;
}

// Hashes the entry ID for the log and leaves the null check on the message to the overload below.
HRESULT MsgSetLastReadFlags(MapiMessagePtr& message, ULONG flags) {
    return MsgSetLastReadFlags(message.Get(), HashEntryId(message.EntryId().Size(), message.EntryId().Data()),
                               flags);
}

HRESULT MsgSetLastReadFlags(LPMESSAGE target, std::uint32_t mleid, ULONG flags) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "[MLEID=%08X] msgSetLastReadFlags(ulFlags=%08X)",
                  static_cast<unsigned>(mleid), static_cast<unsigned>(flags));
    if (target == nullptr) {
        LogError("%s: unable to set lastReadFlags: %s", prefix, FormatResult(MAPI_E_INVALID_OBJECT).Text());
        return MAPI_E_INVALID_OBJECT;
    }
    MapiPropPtr old;
    // The tag is compared as well because MAPI reports a value it cannot return under an
    // error-typed tag, which must not be read as a list.
    const bool present = SUCCEEDED(old.GetOneProp(PR_LAST_READ_FLAGS, target)) && old.Count() == 1 &&
                         old.Values()[0].ulPropTag == PR_LAST_READ_FLAGS;
    const ULONG oldCount = present ? old.Values()[0].Value.MVl.cValues : 0;
    // A count without an array cannot be copied; the call stops here and leaves the property
    // untouched.
    if (present && oldCount != 0 && old.Values()[0].Value.MVl.lpl == nullptr) {
        LogError("%s: unable to update lastReadFlags: %s", prefix, FormatResult(MAPI_E_CORRUPT_DATA).Text());
        return MAPI_E_CORRUPT_DATA;
    }
    // One more value would wrap the 32-bit count to zero.
    if (oldCount == std::numeric_limits<ULONG>::max()) {
        return MAPI_E_TOO_COMPLEX;
    }
    std::vector<LONG> values;
    values.reserve(std::size_t{oldCount} + 1);
    if (present) {
        // Copied because the appended list needs contiguous room for one more element than the
        // fetched array has. A list of two values plus the new flags becomes three, with the new
        // one last.
        values.assign(old.Values()[0].Value.MVl.lpl, old.Values()[0].Value.MVl.lpl + oldCount);
    }
    values.push_back(static_cast<LONG>(flags));
    SPropValue value{};
    value.ulPropTag = PR_LAST_READ_FLAGS;
    value.Value.MVl.cValues = static_cast<ULONG>(values.size());
    // Borrows the vector's storage, so values must not change or go away before HrSetOneProp
    // returns.
    value.Value.MVl.lpl = values.data();
    const HRESULT hr = HrSetOneProp(target, &value);
    if (present) {
        if (FAILED(hr)) {
            LogError("%s: unable to update lastReadFlags: %s", prefix, FormatResult(hr).Text());
        } else {
            LogDebug("%s: lastReadFlags updated", prefix);
        }
    } else if (FAILED(hr)) {
        LogError("%s: unable to set lastReadFlags: %s", prefix, FormatResult(hr).Text());
    } else {
        LogDebug("%s: lastReadFlags set", prefix);
    }
    return hr;
}

// Validates the list and builds the complete record before taking the lock, so the lock covers
// just the property's read, append and write.
HRESULT FldSetLastReadFlags(MapiFolderPtr& folder, const ENTRYLIST* list, ULONG flags) {
    char prefix[112];
    std::snprintf(prefix, sizeof prefix, "[FLEID=%08X] fldSetLastReadFlags(msgCount=%d, ulFlags=%08X)",
                  HashEntryId(folder.EntryId().Size(), folder.EntryId().Data()),
                  list != nullptr ? static_cast<int>(list->cValues) : -1, static_cast<unsigned>(flags));
    if (list == nullptr || list->cValues == 0) {
        LogDebug("%s: empty msg list", prefix);
        return S_OK;
    }
    if (list->lpbin == nullptr) {
        LogError("%s: invalid msg list", prefix);
        return MAPI_E_INVALID_PARAMETER;
    }
    // The record stores one idSize for all IDs, so the first entry sets the size that the others
    // must match. Otherwise a reader could not find ID i by multiplication.
    const ULONG idSize = list->lpbin[0].cb;
    for (ULONG i = 0; i < list->cValues; ++i) {
        if (list->lpbin[i].cb != idSize) {
            LogError("%s: invalid entry id for msg #%u: %u vs %u", prefix, static_cast<unsigned>(i),
                     static_cast<unsigned>(list->lpbin[i].cb), static_cast<unsigned>(idSize));
            return MAPI_E_TOO_COMPLEX;
        }
        // A null pointer is tolerated for zero-length IDs, which is why the copy loop below also
        // tests idSize.
        if (idSize != 0 && list->lpbin[i].lpb == nullptr) {
            LogError("%s: invalid entry id for msg #%u: no bytes", prefix, static_cast<unsigned>(i));
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    // The record's size in 64 bits: a value holds at most 4 GiB - 1 bytes.
    const std::uint64_t recordSize = std::uint64_t{list->cValues} * idSize + kReadFlagRecordHeaderSize;
    // Past this check the casts of recordSize to ULONG lose nothing. For example, 100,000,000 IDs
    // of 70 bytes would need over 7 billion bytes and are turned away.
    if (recordSize > std::numeric_limits<ULONG>::max()) {
        LogError("%s: record of %llu bytes is too large", prefix,
                 static_cast<unsigned long long>(recordSize));
        return MAPI_E_TOO_COMPLEX;
    }
    // Tested after the list, so an empty list succeeds even when the folder holds no object.
    if (folder.Get() == nullptr) {
        LogError("%s: unable to set pendingLastReadFlags: %s", prefix,
                 FormatResult(MAPI_E_INVALID_OBJECT).Text());
        return MAPI_E_INVALID_OBJECT;
    }
    void* block = nullptr;
    const SCODE allocated = MAPIAllocateBuffer(static_cast<ULONG>(recordSize), &block);
    if (FAILED(allocated) || block == nullptr) {
        const HRESULT hr = FAILED(allocated) ? allocated : MAPI_E_NOT_ENOUGH_MEMORY;
        LogError("%s: unable to allocate memory: %s", prefix, FormatResult(hr).Text());
        return hr;
    }
    // For two 70-byte IDs the block is 152 bytes: the words at 0, 4 and 8, then the IDs at 12 and
    // 82.
    auto* record = static_cast<BYTE*>(block);
    WriteWord(record, flags);
    WriteWord(record + 4, list->cValues);
    WriteWord(record + 8, idSize);
    for (ULONG i = 0; i < list->cValues && idSize != 0; ++i) {
        std::memcpy(record + kReadFlagRecordHeaderSize + std::size_t{i} * idSize, list->lpbin[i].lpb, idSize);
    }

    HRESULT hr = S_OK;
    {
        // Held from the read to the write back; a writer that got in between would have its record
        // overwritten by the older list.
        MonitorGuard guard(&PendingReadFlagsLock());
        MapiPropPtr old;
        // A non-zero count without an array is treated as absent here, so a new one-record list is
        // written, whereas the message version returns MAPI_E_CORRUPT_DATA.
        const bool present =
            SUCCEEDED(old.GetOneProp(PR_FOLDER_PENDING_LAST_READ_FLAGS, folder.Get())) && old.Count() == 1 &&
            old.Values()[0].ulPropTag == PR_FOLDER_PENDING_LAST_READ_FLAGS &&
            (old.Values()[0].Value.MVbin.cValues == 0 || old.Values()[0].Value.MVbin.lpbin != nullptr);
        const ULONG oldCount = present ? old.Values()[0].Value.MVbin.cValues : 0;
        std::vector<SBinary> values;
        if (oldCount == std::numeric_limits<ULONG>::max()) {
            hr = MAPI_E_TOO_COMPLEX;
        } else {
            values.reserve(std::size_t{oldCount} + 1);
            if (present) {
                // Copies the SBinary headers, not their bytes, which still belong to old. That is
                // why old has to live until HrSetOneProp has returned.
                values.assign(old.Values()[0].Value.MVbin.lpbin,
                              old.Values()[0].Value.MVbin.lpbin + oldCount);
            }
            // The new element points into block, so the block is freed after the write, below.
            values.push_back(SBinary{static_cast<ULONG>(recordSize), record});
            SPropValue value{};
            value.ulPropTag = PR_FOLDER_PENDING_LAST_READ_FLAGS;
            value.Value.MVbin.cValues = static_cast<ULONG>(values.size());
            value.Value.MVbin.lpbin = values.data();
            hr = HrSetOneProp(folder.Get(), &value);
        }
        if (present) {
            if (FAILED(hr)) {
                LogError("%s: unable to update pendingLastReadFlags: %s", prefix, FormatResult(hr).Text());
            } else {
                LogDebug("%s: pendingLastReadFlags updated (%u changes)", prefix,
                         static_cast<unsigned>(values.size()));
            }
        } else if (FAILED(hr)) {
            LogError("%s: unable to set pendingLastReadFlags: %s", prefix, FormatResult(hr).Text());
        } else {
            LogDebug("%s: pendingLastReadFlags set", prefix);
        }
    }
    // Reached on success and failure alike, as nothing returns between the allocation check and
    // this point.
    MAPIFreeBuffer(block);
    return hr;
}

int ListSubfolders(MapiFolderPtr& folder, ULONG tableFlags, EntryIdList& list, bool trustSubfolderFlag) {
    char prefix[80];
    std::snprintf(prefix, sizeof prefix, "[FEID=%08X] listSubfolders(ulFlags=%u)",
                  HashEntryId(folder.EntryId().Size(), folder.EntryId().Data()),
                  static_cast<unsigned>(tableFlags));
    if (folder.Get() == nullptr) {
        LogWarning("%s: unable to get hierarchy table: %s", prefix,
                   FormatResult(MAPI_E_INVALID_OBJECT).Text());
        return -1;
    }
    // The shortcut needs a clean read of the flag. If the property is missing or unreadable, the
    // hierarchy table decides.
    if (trustSubfolderFlag) {
        MapiPropPtr subfolders;
        if (SUCCEEDED(subfolders.GetOneProp(PR_SUBFOLDERS, folder.Get())) && subfolders.Count() == 1 &&
            subfolders.Values()[0].ulPropTag == PR_SUBFOLDERS && subfolders.Values()[0].Value.b == 0) {
            LogDebug("%s: no subfolders", prefix);
            return 0;
        }
    }
    LPMAPITABLE table = nullptr;
    HRESULT hr = folder.Get()->GetHierarchyTable(tableFlags, &table);
    if (FAILED(hr) || table == nullptr) {
        LogWarning("%s: unable to get hierarchy table: %s", prefix,
                   FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return -1;
    }
    // With a single column requested, each row's entry ID is expected at lpProps[0].
    SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(hr)) {
        LogWarning("%s: unable to set hierarchy table columns: %s", prefix, FormatResult(hr).Text());
        table->Release();
        return -1;
    }
    unsigned found = 0;
    int result = 0;
    // QueryRows moves the table's cursor on, so each round takes the next rows and an empty set
    // marks the end. If the table fills each batch, 40 subfolders take rounds of 16, 16, 8 and 0.
    for (;;) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(kSubfolderBatch, 0, &rows);
        if (FAILED(hr) || rows == nullptr) {
            LogWarning("%s: unable to query hierarchy table rows: %s", prefix,
                       FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
            result = -1;
            break;
        }
        if (rows->cRows == 0) {
            FreeProws(rows);
            LogDebug("%s: %u subfolders found", prefix, found);
            break;
        }
        bool failed = false;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            // A malformed row is logged and skipped; it does not make the result -1.
            if (row.cValues == 0 || row.lpProps == nullptr) {
                LogError("%s: invalid row #%u - bad column count", prefix, static_cast<unsigned>(i));
                continue;
            }
            if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
                LogError("%s: invalid row #%u - no entry id", prefix, static_cast<unsigned>(i));
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            const HRESULT added = list.Add(id.cb, id.lpb);
            // A collision means the ID is already listed. It counts in found like a new one, so
            // found can exceed the number of entries added.
            if (FAILED(added) && added != MAPI_E_COLLISION) {
                LogError("%s: unable to add row #%u to idList: %s", prefix, static_cast<unsigned>(i),
                         FormatResult(added).Text());
                failed = true;
                break;
            }
            LogDebug("%s: subfolder #%u SFEID=%08X", prefix, found, HashEntryId(id.cb, id.lpb));
            ++found;
        }
        // Freed before failed is tested, so both outcomes release the batch once. The id reference
        // above points into these rows and is not used after this.
        FreeProws(rows);
        if (failed) {
            result = -1;
            break;
        }
    }
    table->Release();
    return result;
}

// The conditions run in order: parentOf fills parent, then an empty or already met ID ends the
// climb. If C has parent B, B has A, and A names B again, the result is C, B, A. The root is
// always included, so the list holds at most kFolderDepthLimit + 1 folders.
std::vector<std::vector<BYTE>> RootAndFoldersAbove(const std::vector<BYTE>& root,
                                                   const ParentOfFolder& parentOf) {
    std::vector<std::vector<BYTE>> met{root};
    std::vector<BYTE> parent;
    for (ULONG step = 0; step < kFolderDepthLimit && parentOf(met.back(), &parent) && !parent.empty() &&
                         std::find(met.begin(), met.end(), parent) == met.end();
         ++step) {
        // Appending comes after parentOf has returned, because growing the vector can invalidate
        // the met.back() reference passed to it.
        met.push_back(parent);
    }
    return met;
}

}  // namespace sorvan
