// The queue and pool directories of "MsgStoreSync" and their sync object files.
#include <cstdio>

#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/fuse/olk_fuse_sync.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/store_sync/msg_store_sync_object.h"
#include "mapi/offline/store_sync/special_messages.h"
#include "mapi/offline/sync/sync_object_pool.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/flag_names.h"

namespace sorvan {

namespace {

// Adds a file per object of a queue or the pool; a position without an object is skipped.
template <class Container, class At>
void AddObjectFiles(Rido::ListDirEntry* directory, ProfileContext* context, const Container& container,
                    std::int32_t count, At at) {
    // The index is passed on as the position in the file name, so skipped places show as gaps:
    // with objects at 0 and 2 the names begin with "00000_" and "00002_".
    for (std::int32_t i = 0; i < count; ++i) {
        GenericSyncObject* object = at(container, i);
        if (object == nullptr) {
            continue;
        }
        auto* file = new OlkFuseSyncObject(directory, context, object, i);
        // A refused file stays with this function and has to be deleted here. It has no children,
        // so a plain delete is enough.
        if (!directory->AddChild(file, false)) {
            delete file;
        }
    }
}

// "LocalEntryID" or "RemoteEntryID": the identifier and its name; the name becomes the file name's
// suffix when none is set yet.
void WriteObjectId(Stream& out, const char* label, int answer, ULONG size, const BYTE* id,
                   ProfileContext* context, std::string* suffix) {
    // An identifier counts only with an answer of 0 and a pointer that is not null. Otherwise the
    // suffix stays as it is, which leaves the other identifier free to name the file.
    if (answer != 0 || id == nullptr) {
        (void)StreamPrintLine(out, "%-22s: unavailable", label);
        return;
    }
    char hex[256];
    char name[768];
    const char* described = OlkFuseDescribeEntryId(size, id, context, name, sizeof name);
    (void)StreamPrintLine(out, "%-22s: %s - %s", label, HexDump(static_cast<int>(size), id, hex, sizeof hex),
                          described);
    // The constructor calls this for the local identifier first, so the remote one names the file
    // only when the local one is unavailable.
    if (suffix->empty()) {
        *suffix = std::string("_") + described;
    }
}

// The mark after the unit tells the reader whether elements follow: 3 gives "3 messages:", 0 gives
// "0 messages".
void WriteCount(Stream& out, const char* label, std::int32_t count, const char* unit) {
    (void)StreamPrintLine(out, "%-22s: %u %s%s", label, static_cast<std::uint32_t>(count), unit,
                          SyncListMark(count));
}

// The flag names of a local copy record: "LOCAL_MODIFIED LOCAL_DELETED REMOTE_COPY_CALLED" or "none".
std::string CopyFlagNames(std::uint32_t flags) {
    // Bits outside the table are not named, so a value made up only of such bits gives "none"; the
    // caller prints the hexadecimal value next to it. Modified and remote-called together give
    // "LOCAL_MODIFIED REMOTE_COPY_CALLED".
    std::string names;
    const struct {
        std::uint32_t bit;
        const char* name;
    } kBits[] = {{LocalCopyData::kLocalModified, "LOCAL_MODIFIED"},
                 {LocalCopyData::kLocalDeleted, "LOCAL_DELETED"},
                 {LocalCopyData::kRemoteCopyCalled, "REMOTE_COPY_CALLED"}};
    for (const auto& bit : kBits) {
        if ((flags & bit.bit) != 0) {
            // The space goes before the second and later names only, so the text neither starts
            // nor ends with one.
            names += names.empty() ? "" : " ";
            names += bit.name;
        }
    }
    return names.empty() ? "none" : names;
}

// Adds the folder's part to the text of its object file. It runs inside the OlkFuseSyncObject
// constructor and takes everything from the live folder, so the lines are only as consistent as
// the folder is during that call.
void WriteFolderLines(Stream& out, FolderSyncObject& folder, ProfileContext* context) {
    ULONG size = 0;
    const BYTE* id = nullptr;
    // Only the presence of both identifiers matters here, for "IsConfigured"; the constructor has
    // already printed their values. size and id are reused by the loops further down.
    const bool hasLocal = folder.GetLocalEntryId(&size, &id) == 0 && id != nullptr;
    const bool hasRemote = folder.GetRemoteEntryId(&size, &id) == 0 && id != nullptr;
    // Every sync type other than kFolderSyncNotScanned counts as content sync, and both
    // "ContentSync" yes/no lines are taken from this one value.
    const bool contentSync = folder.syncType != kFolderSyncNotScanned;
    char typeText[512];
    (void)StreamPrintLine(out, "%-22s: %s", "IsIPMSubtreeRoot", YesNo(folder.isIPMSubtreeRoot));
    (void)StreamPrintLine(out, "%-22s: %s", "IsConfigured", YesNo(hasLocal && hasRemote));
    (void)StreamPrintLine(out, "%-22s: %s", "ContentSyncStarted", YesNo(contentSync));
    (void)StreamPrintLine(out, "%-22s: %s", "ContentSyncInProgress", YesNo(contentSync));
    (void)StreamPrintLine(out, "%-22s: %u (%s)", "ContentSyncType", folder.syncType,
                          SyncTypeText(folder.syncType, true, typeText, sizeof typeText));
    (void)StreamPrintLine(out, "%-22s: %s", "ContentScanRequested", YesNo(folder.needContentScan));
    (void)StreamPrintLine(out, "%-22s: %s", "HasLocalCopyMsg", YesNo(folder.hasLocalCopyMsg));
    (void)StreamPrintLine(out, "%-22s: %s", "LockingRemoteDeletes", YesNo(folder.isRemoteDelLocker));
    (void)StreamPrintLine(out, "%-22s: %s", "PendingRemoteDeletes", YesNo(folder.remoteDelDisabled));
    (void)StreamPrintLine(out, "%-22s: %s", "HasEmptySyncQueues", YesNo(folder.IsSyncIdle()));
    WriteCount(out, "EntryIDMap", folder.eidMap.Count(), "entries");
    // The identifiers here are messages, hence the message directory names, unlike the job's
    // folder lists, which use the describer.
    WriteEntryIdMap(folder.eidMap, context, out, true);
    // The rows hold pointers, so no list is copied, and their order is the order in the text. A
    // further plain message list needs only a row here.
    const struct {
        const char* label;
        const EntryIdList* list;
    } kLists[] = {{"LocalNewMessages", &folder.localNewMsg},
                  {"LocalModifiedMessages", &folder.localModifiedMsg},
                  {"LocalDeletedMessages", &folder.localDelMsg},
                  {"RemoteNewMessages", &folder.remoteNewMsg},
                  {"RemoteModifiedMessages", &folder.remoteModifiedMsg},
                  {"RemoteDeletedMessages", &folder.remoteDelMsg},
                  {"SearchNewMessages", &folder.searchNewMsg},
                  {"SearchDeletedMessages", &folder.searchDelMsg},
                  {"RetryLocalDelMessages", &folder.retryLocalDelMsg}};
    for (const auto& list : kLists) {
        WriteCount(out, list.label, list.list->Count(), "messages");
        WriteEntryIdList(*list.list, context, out, true);
    }
    (void)StreamPrintLine(out, "%-22s: %s", "LocalDelQueueModified", YesNo(folder.localDelDirty));
    // These pointers are not const because WriteEntryIdMap takes its map by a plain reference.
    const struct {
        const char* label;
        EntryIdMap* map;
    } kMaps[] = {{"SearchMessageMap", &folder.searchMsgMap},
                 {"SearchRetryNewMessages", &folder.searchRetryNewMsg},
                 {"SearchRetryDelMessages", &folder.searchRetryDelMsg}};
    for (const auto& map : kMaps) {
        WriteCount(out, map.label, map.map->Count(), "entries");
        WriteEntryIdMap(*map.map, context, out, true);
    }
    // Both buffers are shared by the two loops below and overwritten for each identifier, so a
    // line has to be printed before the next one is formatted.
    char hex[256];
    char name[768];
    WriteCount(out, "LocalCopyMessages", folder.localCopyMsg.Count(), "messages");
    // Each identifier here has a record attached, which WriteEntryIdList would not show, hence a
    // loop of its own.
    for (std::int32_t i = 0; i < folder.localCopyMsg.Count(); ++i) {
        const HRESULT hr = folder.localCopyMsg.GetAt(i, &size, &id);
        if (FAILED(hr)) {
            (void)StreamPrintLine(out, "    %s", OlkFuseErrorText(hr).c_str());
            continue;
        }
        const LocalCopyData* copy = folder.localCopyMsg.ValueAt(i);
        const char* hexId = HexDump(static_cast<int>(size), id, hex, sizeof hex);
        const char* message = OlkFuseMessageDirName(size, id, false, name, sizeof name);
        // A message without a record is still listed, with "null" in place of the details, so the
        // lines agree with the count above.
        if (copy == nullptr) {
            (void)StreamPrintLine(out, "    %s - %s: null", hexId, message);
            continue;
        }
        (void)StreamPrintLine(out, "    %s - %s:", hexId, message);
        (void)StreamPrintLine(out, "        %-14s: %02x (%s)", "LocalCopyFlags", copy->flags,
                              CopyFlagNames(copy->flags).c_str());
        // Prints the record's source message, then its source folder. HexDump and the name writer
        // reuse hex and name here, which overwrites what hexId and message point to; the heading
        // line therefore has to be out already.
        for (const std::vector<BYTE>* source : {&copy->sourceMessage, &copy->sourceFolder}) {
            const auto sourceSize = static_cast<ULONG>(source->size());
            (void)StreamPrintLine(
                out, "        %s - %s",
                HexDump(static_cast<int>(sourceSize), source->data(), hex, sizeof hex),
                OlkFuseMessageDirName(sourceSize, source->data(), false, name, sizeof name));
        }
    }
    WriteCount(out, "RebuildPropsMessages", folder.localPropsBuildMsg.Count(), "messages");
    WriteEntryIdList(folder.localPropsBuildMsg, context, out, true);
    WriteCount(out, "DownloadRetryMessages", folder.downloadRetryMsg.Count(), "messages");
    // Like the loop above, but the attached value is a plain number, so there is no null case:
    // each readable message shows its retry count.
    for (std::int32_t i = 0; i < folder.downloadRetryMsg.Count(); ++i) {
        const HRESULT hr = folder.downloadRetryMsg.GetAt(i, &size, &id);
        if (FAILED(hr)) {
            (void)StreamPrintLine(out, "    %s", OlkFuseErrorText(hr).c_str());
            continue;
        }
        (void)StreamPrintLine(out, "    %s - %s: retryCount = %u",
                              HexDump(static_cast<int>(size), id, hex, sizeof hex),
                              OlkFuseMessageDirName(size, id, false, name, sizeof name),
                              static_cast<std::uint32_t>(folder.downloadRetryMsg.ValueAt(i)));
    }
    WriteSyncTableLine(out, "LocalContentsTable", folder.localContentsTable);
    WriteSyncTableLine(out, "SyncTable", folder.remoteContentsTable);
    (void)StreamPrintLine(out, "%-22s: %08X_%08X", "SyncKey",
                          static_cast<std::uint32_t>(folder.syncKey >> 32),
                          static_cast<std::uint32_t>(folder.syncKey));
    (void)StreamPrintLine(out, "%-22s: %08X_%08X", "LastRemoteSyncKey",
                          static_cast<std::uint32_t>(folder.lastRemoteSyncKey >> 32),
                          static_cast<std::uint32_t>(folder.lastRemoteSyncKey));
    (void)StreamPrintLine(out, "%-22s: %s", "DownloadError", YesNo(folder.downloadError));
    (void)StreamPrintLine(out, "%-22s: %s", "UploadError", YesNo(folder.uploadError));
    (void)StreamPrintLine(out, "%-22s: %s", "FirstPropertySync", YesNo(folder.firstPropertySync));
    (void)StreamPrintLine(out, "%-22s: %s", "FirstContentSync", YesNo(folder.firstContentSync));
    (void)StreamPrintLine(out, "%-22s: %s", "ContentCountRequested", YesNo(folder.contentCountRequested));
    WriteSyncTableLine(out, "DeepScanTable", folder.deepScanTable);
    WriteCount(out, "DeepScanMessages", folder.deepScanRemoteMsgList.Count(), "messages");
    WriteEntryIdList(folder.deepScanRemoteMsgList, context, out, true);
    // -1 stands for no key and is spelled out, since in hexadecimal it would print as FFFFFFFF and
    // look like a real one.
    if (folder.searchKey == -1) {
        (void)StreamPrintLine(out, "%-22s: not set", "SearchKey");
    } else {
        (void)StreamPrintLine(out, "%-22s: %08X", "SearchKey", static_cast<std::uint32_t>(folder.searchKey));
    }
    (void)StreamPrintLine(out, "%-22s: %s", "SearchScanRequested", YesNo(folder.restartSearchScan));
    WriteSyncTableLine(out, "SearchTable", folder.searchTable);
    (void)StreamPrintLine(out, "%-22s: %s", "RemoteIrremovable", YesNo(folder.isIrremovableFolder));
    (void)StreamPrintLine(out, "%-22s: %s", "LocalRemoved", YesNo(folder.isLocalRemoved));
}

}  // namespace

// Makes two independent queries and treats their failures differently: without a position the line
// shows the error and ends, while a missing row count still leaves a usable line. Row 50 of 200
// with a position of 1/4 prints "50 of 200 (0.25)".
void WriteSyncTableLine(Stream& out, const char* label, IMAPITable* table) {
    if (table == nullptr) {
        (void)StreamPrintLine(out, "%-22s: null", label);
        return;
    }
    ULONG row = 0;
    ULONG numerator = 0;
    ULONG denominator = 0;
    const HRESULT hr = table->QueryPosition(&row, &numerator, &denominator);
    if (FAILED(hr)) {
        (void)StreamPrintLine(out, "%-22s: %s", label, OlkFuseErrorText(hr).c_str());
        return;
    }
    // The cast forces a floating-point division; in whole numbers 1/4 would be 0. A denominator of
    // 0 is caught first and shown as 1.
    const double fraction = denominator == 0 ? 1.0 : static_cast<double>(numerator) / denominator;
    ULONG count = 0;
    // The count is set back to 0 on failure, so whatever the call may have left in it is not
    // printed.
    if (FAILED(table->GetRowCount(0, &count))) {
        count = 0;
    }
    (void)StreamPrintLine(out, "%-22s: %u of %u (%.02g)", label, row, count, fraction);
}

// ---- Directories

void OlkFuseDestroyDetached(Rido::Entry* entry) {
    // Goes down before deleting, so the children are destroyed while their directory still exists.
    // The loop runs by index, so destroying a child must not shorten the directory's list.
    if (auto* directory = sorvan::CastTo<Rido::ListDirEntry>(entry); directory != nullptr) {
        for (std::int32_t i = 0; i < directory->ChildCount(); ++i) {
            OlkFuseDestroyDetached(directory->ChildAt(i));
        }
    }
    delete entry;
}

// All files are made here, which is why Fill is empty. The queue is read only during construction
// and no reference to it is kept, so the directory stays valid when the queue changes or goes
// away. It must therefore be built while the queue may be read, as ReadJob does.
OlkFuseSyncQueue::OlkFuseSyncQueue(Rido::Entry* parent, ProfileContext* context, std::uint32_t kind,
                                   const SyncQueue& queue)
    : Rido::ListDirEntry(parent), kind_(kind) {
    AddObjectFiles(this, context, queue, queue.Count(),
                   [](const SyncQueue& q, std::int32_t i) { return q.At(i); });
}

const char* OlkFuseSyncQueue::GetName(char* buffer) {
    static const char* const kNames[] = {"syncPropertiesQueue", "syncHierarchyQueue", "syncContentQueue",
                                         "signalQueue"};
    // The kinds follow ReadJob: its table index for 0 to 2, and 3 for the signal queue. Only an
    // unknown kind uses the buffer, which must then hold Rido::kNameBufferSize characters; kind 7
    // gives "unknownQueue[7]".
    if (kind_ < 4) {
        return kNames[kind_];
    }
    std::snprintf(buffer, Rido::kNameBufferSize, "unknownQueue[%u]", kind_);
    return buffer;
}

OlkFuseSyncPool::OlkFuseSyncPool(Rido::Entry* parent, ProfileContext* context,
                                 const GenericSyncObjectPool& pool)
    : Rido::ListDirEntry(parent) {
    // Positions are the pool's local indexes. As with the queues, the files copy their text at
    // once and the pool itself is not kept.
    AddObjectFiles(this, context, pool, pool.GetCount(),
                   [](const GenericSyncObjectPool& p, std::int32_t i) { return p.AtLocalIndex(i); });
}

// ---- Object files

OlkFuseSyncObject::OlkFuseSyncObject(Rido::Entry* parent, ProfileContext* context, GenericSyncObject* object,
                                     std::int32_t position)
    : Rido::StreamFileEntry(parent), content_(new StringStream()) {
    // The whole text and the name are made in the constructor. The object is borrowed for that
    // time only: its address is printed, but no pointer is stored, so the file can still be opened
    // after the object is gone.
    Stream& out = *content_;
    (void)StreamPrintLine(out, "Sorvan Outlook Connector Sync Object #%d (%p) status", position,
                          static_cast<void*>(object));
    std::string suffix;
    ULONG size = 0;
    const BYTE* id = nullptr;
    int answer = object->GetLocalEntryId(&size, &id);
    WriteObjectId(out, "LocalEntryID", answer, size, id, context, &suffix);
    // Both are reset so that a remote query which fails or sets nothing cannot show the local
    // identifier under the "RemoteEntryID" label.
    size = 0;
    id = nullptr;
    answer = object->GetRemoteEntryId(&size, &id);
    WriteObjectId(out, "RemoteEntryID", answer, size, id, context, &suffix);
    (void)StreamPrintLine(out, "%-22s: %u objects", "LocalModContentSize", object->GetPendingLocalChanges());
    (void)StreamPrintLine(out, "%-22s: %u objects", "RemoteModContentSize",
                          object->GetPendingRemoteChanges());
    (void)StreamPrintLine(out, "%-22s: %s", "LocalContentScanned", YesNo(object->IsLocalScanned()));
    (void)StreamPrintLine(out, "%-22s: %s", "RemoteContentScanned", YesNo(object->IsRemoteScanned()));
    (void)StreamPrintLine(out, "%-22s: %u objects", "LocalScanContentSize", object->GetLocalRowCount());
    (void)StreamPrintLine(out, "%-22s: %u objects", "RemoteScanContentSize", object->GetRemoteRowCount());
    (void)StreamPrintLine(out, "%-22s: %u", "LocalScanPosition", object->GetLocalRowPosition());
    (void)StreamPrintLine(out, "%-22s: %u", "RemoteScanPosition", object->GetRemoteRowPosition());
    // The general name stands unless one of the casts below succeeds. The kind goes into the file
    // name, and each known type also adds its own lines to the text.
    const char* kind = "GenericSyncObject";
    if (auto* store = sorvan::CastTo<MsgStoreSyncObject>(object); store != nullptr) {
        kind = "MsgStoreSyncObject";
        (void)StreamPrintLine(out, "%-22s: %s", "UpdateSpecialIds", YesNo(store->MappingRequested()));
    } else if (auto* folder = sorvan::CastTo<FolderSyncObject>(object); folder != nullptr) {
        kind = "FolderSyncObject";
        WriteFolderLines(out, *folder, context);
    } else if (auto* special = sorvan::CastTo<SpecialMessageSyncObject>(object); special != nullptr) {
        kind = "SpecialMsgSyncObject";
        (void)StreamPrintLine(out, "%-22s: %s", "FirstSync", YesNo(special->FirstSync()));
    }
    char name[1024];
    // Position 7 of a folder described as "Inbox" gives "00007_FolderSyncObject_Inbox". The zero
    // padding keeps names in queue order when sorted as text. A name too long for the buffer is
    // cut off, not overrun.
    std::snprintf(name, sizeof name, "%05d_%s%s", position, kind, suffix.c_str());
    name_ = name;
    // Done last, on the complete name, because the suffix is the describer's free text and not yet
    // an entry name.
    Rido::MakeEntryName(name_);
}

OlkFuseSyncObject::~OlkFuseSyncObject() {
    // Gives back only the entry's own reference; a stream handed out by CreateStream has one of
    // its own.
    ReleaseStream(content_);
}

Stream* OlkFuseSyncObject::CreateStream() {
    // Every open shares the one finished text. Unlike "syncLock.txt", nothing is refilled here, so
    // later changes to the object do not show.
    return AddStreamRef(content_);
}

}  // namespace sorvan
