// "MsgStoreSync": its listing, its status text and "syncLock.txt".
#include "mapi/fuse/olk_fuse_sync.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/sync_profiler.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/entry_id_map.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan {

namespace {

// Chooses between the two naming styles of the list and map writers. The result must be treated as
// living in the caller's buffer, so it has to be used before that buffer serves another name;
// WriteEntryIdMap passes two buffers because one print call shows two names.
const char* NameOf(ULONG size, const BYTE* id, ProfileContext* context, bool messageNames, char* buffer,
                   std::size_t capacity) {
    if (messageNames) {
        return OlkFuseMessageDirName(size, id, false, buffer, capacity);
    }
    return OlkFuseDescribeEntryId(size, id, context, buffer, capacity);
}

}  // namespace

// Writes *budget only as its last step, so a false return leaves the caller's value as it was. For
// "  -42\r\n" two spaces are skipped, the sign is taken, 4 and 2 are summed to -42, and the CR
// ends the number.
bool ParseSyncLockText(const char* text, std::size_t size, std::int64_t* budget) {
    if (text == nullptr || size == 0 || budget == nullptr) {
        return false;
    }
    std::size_t i = 0;
    // The cast matters: std::isspace is undefined for a negative char other than EOF, and a byte
    // above 127 may be one.
    while (i < size && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Summed as a negative number, whose range holds the lowest value too.
    std::int64_t value = 0;
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, which for these negative values gives the lowest value that may still take the
        // digit. After 922337203685477580 the value is -922337203685477580: for digit 8 the bound
        // is the same number, so the step reaches the lowest 64-bit value; for digit 9 the bound
        // is -922337203685477579 and the text is refused.
        if (value < (kLowest + digit) / 10) {
            LogWarning("syncLock.txt: a number outside the 64-bit range; the budget is kept");
            return false;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so negating it would overflow.
        // "-9223372036854775808" is therefore accepted, while the same digits without the minus
        // are refused here.
        if (value == kLowest) {
            LogWarning("syncLock.txt: a number outside the 64-bit range; the budget is kept");
            return false;
        }
        value = -value;
    }
    *budget = value;
    return true;
}

void WriteEntryIdList(const EntryIdList& list, ProfileContext* context, Stream& out, bool messageNames) {
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        const HRESULT hr = list.GetAt(i, &size, &id);
        // An unreadable element gets its error as its line and the loop goes on, so the lines
        // below still match the count printed by the caller.
        if (FAILED(hr)) {
            (void)StreamPrintLine(out, "    %s", OlkFuseErrorText(hr).c_str());
            continue;
        }
        char hex[256];
        char name[768];
        (void)StreamPrintLine(out, "    %s - %s", HexDump(static_cast<int>(size), id, hex, sizeof hex),
                              NameOf(size, id, context, messageNames, name, sizeof name));
    }
}

void WriteEntryIdMap(EntryIdMap& map, ProfileContext* context, Stream& out, bool messageNames) {
    // The pairs through their local sides: the map hands out copies only.
    EntryIdList locals;
    (void)map.CopyIds(EntryIdSide::kLocal, locals);
    // Runs from the last copied identifier to the first, so the lines come out in the reverse of
    // the copy's order.
    for (std::int32_t i = locals.Count() - 1; i >= 0; --i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (FAILED(locals.GetAt(i, &size, &id))) {
            continue;
        }
        ULONG remoteSize = 0;
        BYTE* remote = nullptr;
        if (FAILED(map.Lookup(EntryIdSide::kLocal, size, id, &remoteSize, &remote))) {
            continue;  // gone since the copy
        }
        char first[512];
        char second[512];
        (void)StreamPrintLine(out, "    %-54s - %s",
                              NameOf(size, id, context, messageNames, first, sizeof first),
                              NameOf(remoteSize, remote, context, messageNames, second, sizeof second));
        // Lookup hands over an allocated copy of the remote identifier. It is freed only after the
        // line is printed, because NameOf reads it while the arguments are built.
        MAPIFreeBuffer(remote);
    }
}

// ---- The status reader

namespace {

// Reads the synchroniser into a new status text and new queue and pool directories, apart from the
// tree: the listing adds them once GetSyncStatus has returned.
class OlkFuseMsgStoreSyncStatusReader final : public MsgStoreSyncStatusReader {
public:
    // The reader starts with the one reference to text_ and gives it back in its destructor. The
    // directory and the context are borrowed and have to outlive the reader.
    OlkFuseMsgStoreSyncStatusReader(OlkFuseStoreSync* directory, ProfileContext* context)
        : directory_(directory), context_(context), text_(new StringStream()) {}
    ~OlkFuseMsgStoreSyncStatusReader() override {
        // AddEntries empties entries_, so this loop destroys only entries that were built but
        // never handed over.
        for (Rido::Entry* entry : entries_) {
            OlkFuseDestroyDetached(entry);
        }
        ReleaseStream(text_);
    }

    void ReadStatus(MsgStoreSync& sync, MsgStoreSyncJob* job, const MsgStoreSyncStatus&) override {
        // Counted before anything else, so that Fill sees an answer even when there is no job to
        // describe.
        ++calls_;
        Stream& out = *text_;
        (void)StreamPrintLine(out, "%-22s: %s", "ProfileName", context_->ProfileName().c_str());
        (void)StreamPrintLine(out, "%-22s: %p", "ProfileContext", static_cast<void*>(context_));
        (void)StreamPrintLine(out, "%-22s: %u", "SyncKey", sync.SessionKey());
        (void)StreamPrintLine(out, "%-22s: %s", "SyncRunning", YesNo(sync.IsRunning()));
        (void)StreamPrintLine(out, "%-22s: %d", "SyncJobId", sync.JobId());
        (void)StreamPrintLine(out, "%-22s: %d", "LocalChanges", sync.LiveChangeSignals(false));
        (void)StreamPrintLine(out, "%-22s: %d", "RemoteChanges", sync.LiveChangeSignals(true));
        // Without a job the text ends here and no queue or pool directory is made, so the listing
        // then shows only the text files.
        if (job == nullptr) {
            (void)StreamPrintLine(out, "%-22s: unavailable", "MsgStoreSyncJob");
            return;
        }
        ReadJob(*job);
    }

    // Adds what the reading made, then the status text (over an earlier one).
    void AddEntries() {
        // A refused AddChild leaves the entry with the caller. A directory already holds its
        // object files by now, so it needs the recursive destroy and not a plain delete.
        for (Rido::Entry* entry : entries_) {
            if (!directory_->AddChild(entry, false)) {
                OlkFuseDestroyDetached(entry);
            }
        }
        // The entries now belong to the tree or are gone. Left in the vector, they would be
        // destroyed a second time by the destructor.
        entries_.clear();
        auto* status = new OlkFuseStream(directory_, text_, "status.txt");
        if (!directory_->AddChild(status, true)) {
            delete status;
        }
    }
    int Calls() const { return calls_; }

private:
    // Writes the job's state into the text and builds the directories in the same pass. Their
    // constructors copy what they show, so the engine, the queues and the pool are read only
    // during this call, and nothing made here refers to them later.
    void ReadJob(MsgStoreSyncJob& job) {
        Stream& out = *text_;
        (void)StreamPrintLine(out, "%-22s: %p", "MsgStoreSyncJob", static_cast<void*>(&job));
        static const char* const kStates[] = {"SYNC_ENGINE_INITIAL", "SYNC_NEW_FOLDERS_INITIAL",
                                              "SYNC_ENGINE", "SYNC_NEW_FOLDERS"};
        const int state = job.State();
        // The state is used as an index into kStates, so it is checked at both ends first: 2
        // prints "SYNC_ENGINE", 4 prints "unknown (4)".
        if (state >= 0 && state < 4) {
            (void)StreamPrintLine(out, "%-22s: %s", "SyncState", kStates[state]);
        } else {
            (void)StreamPrintLine(out, "%-22s: unknown (%d)", "SyncState", state);
        }
        // The pool and the three work queues belong to the engine. Without one, only the signal
        // queue's directory is made.
        if (SyncEngine* engine = job.Engine(); engine != nullptr) {
            (void)StreamPrintLine(out, "%-22s: %p", "SyncEngine", static_cast<void*>(engine));
            (void)StreamPrintLine(out, "%-22s: %d objects", "SyncPool", engine->pool.GetCount());
            entries_.push_back(new OlkFuseSyncPool(directory_, context_, engine->pool));
            // The order is part of the contract: the index is passed on as the kind, from which
            // OlkFuseSyncQueue::GetName takes the directory name. Swapping two rows would put one
            // queue's files under another's name.
            const struct {
                const char* label;
                const SyncQueue* queue;
            } kQueues[] = {{"PropertiesQueue", &engine->propertiesQueue},
                           {"HierarchyQueue", &engine->hierarchyQueue},
                           {"ContentQueue", &engine->contentQueue}};
            for (std::uint32_t kind = 0; kind < 3; ++kind) {
                (void)StreamPrintLine(out, "%-22s: %u objects", kQueues[kind].label,
                                      static_cast<std::uint32_t>(kQueues[kind].queue->Count()));
                entries_.push_back(new OlkFuseSyncQueue(directory_, context_, kind, *kQueues[kind].queue));
            }
        } else {
            (void)StreamPrintLine(out, "%-22s: unavailable", "SyncEngine");
        }
        // The objects waiting for the job's object signals.
        (void)StreamPrintLine(out, "%-22s: %u objects", "SignalQueue",
                              static_cast<std::uint32_t>(job.Listeners().Count()));
        // Kind 3 is the signal queue. It comes from the job itself, so it is listed with or
        // without an engine.
        entries_.push_back(new OlkFuseSyncQueue(directory_, context_, 3, job.Listeners()));
        (void)StreamPrintLine(out, "%-22s: %s", "ExecuteRetry", YesNo(job.hierarchySyncPending));
        (void)StreamPrintLine(out, "%-22s: %s", "ReportFullSync", YesNo(job.fullSyncPending));
        (void)StreamPrintLine(out, "%-22s: %s", "NewObjectsAdded", YesNo(job.objectsAdded));
        (void)StreamPrintLine(out, "%-22s: %s", "WaitNewObjects", YesNo(job.parentMissing));
        (void)StreamPrintLine(out, "%-22s: %s", "EnableRemoteDels", YesNo(job.remoteDeletesCheck));
        const struct {
            const char* label;
            const EntryIdList* list;
        } kLists[] = {{"NewLocalFolders", &job.newLocalFolders}, {"NewRemoteFolders", &job.newRemoteFolders}};
        for (const auto& list : kLists) {
            (void)StreamPrintLine(out, "%-22s: %u folders%s", list.label,
                                  static_cast<std::uint32_t>(list.list->Count()),
                                  SyncListMark(list.list->Count()));
            WriteEntryIdList(*list.list, context_, out, false);
        }
        const std::int32_t special = job.specialFolders.Count();
        (void)StreamPrintLine(out, "%-22s: %u entries%s", "SpecialFoldersMap",
                              static_cast<std::uint32_t>(special), SyncListMark(special));
        WriteEntryIdMap(job.specialFolders, context_, out, false);
        (void)StreamPrintLine(out, "%-22s: %08X", "RemoteTreeValid", job.remoteTreeValidity);
        (void)StreamPrintLine(out, "%-22s: %s", "TreeValidChanged", YesNo(job.treeValidityChanged));
        SyncProfiler& profiler = job.Profiler();
        // The heading and the totals are left out when nothing was recorded. The reader prints
        // into the same text during Walk, so LogTotals has to follow it.
        if (profiler.RecordCount() > 0) {
            (void)StreamPrintLine(out, "%-22s:%22s   count /      seconds /     bytes", "ProfilingData", "");
            LogSyncProfileReader reader(&out);
            profiler.Walk(&reader);
            reader.LogTotals();
        }
    }

    // Borrowed: the parent given to the new entries and the target of AddEntries.
    OlkFuseStoreSync* directory_;
    ProfileContext* context_;
    StringStream* text_;
    // Owned by the reader until AddEntries passes them to the directory.
    std::vector<Rido::Entry*> entries_;
    int calls_ = 0;
};

// The cast gives null when the engine is of another type, and the callers test for that before
// using it.
OlkFuseEngine* EngineOf(Rido::Entry* entry) {
    return sorvan::CastTo<OlkFuseEngine>(entry->GetEngine());
}

}  // namespace

// ---- The directory

void OlkFuseStoreSync::Fill() {
    // Rebuilds the listing in a fixed order: sweep out the old entries, let the synchroniser fill
    // the reader, then add what the reader holds. The old directories have to go first, because
    // the new ones carry the same names and are added without replacing.
    const std::int64_t now = OlkFuseNow();
    // Zero means that no listing has been completed. time_ is set only at the end, so a call that
    // stops for want of an engine does not count as fresh and the next one tries again.
    if (time_ != 0 && OlkFuseFresh(time_, now, 3)) {
        return;
    }
    // Mark and sweep: everything is marked, "syncLock.txt" is kept, and RemoveMarkedChildren drops
    // the rest. The lock entry has to survive because it carries text written but not yet applied,
    // which a new entry would lose.
    MarkChildren(true);
    if (ChildCount() == 0) {
        auto* lock = new OlkFuseSyncLock(this);
        if (!AddChild(lock, false)) {
            delete lock;
        }
    } else {
        (void)KeepChild("syncLock.txt");
    }
    RemoveMarkedChildren();
    OlkFuseEngine* engine = EngineOf(this);
    if (engine == nullptr) {
        return;
    }
    ProfileContext& context = engine->Context();
    // The shared pointer is held in a local for the whole call, so the synchroniser cannot be
    // destroyed while GetSyncStatus runs.
    std::shared_ptr<MsgStoreSync> sync = context.Synchroniser();
    OlkFuseMsgStoreSyncStatusReader reader(this, &context);
    if (sync != nullptr) {
        (void)sync->GetSyncStatus(reader);
    }
    // The result of GetSyncStatus is ignored; whether the reader was called decides. This covers a
    // missing synchroniser as well as one that returned without calling the reader.
    if (reader.Calls() == 0) {
        // No synchroniser answered at all: the text says so.
        IdleMsgStoreSync idle;
        reader.ReadStatus(idle, nullptr, MsgStoreSyncStatus{});
    }
    reader.AddEntries();
    // The time from the start of the call is stored, so any wait for the synchroniser already
    // counts towards the entry's age.
    time_ = now;
}

// ---- syncLock.txt

OlkFuseSyncLock::OlkFuseSyncLock(Rido::Entry* parent)
    : Rido::StreamFileEntry(parent), content_(new StringStream()) {}

OlkFuseSyncLock::~OlkFuseSyncLock() {
    ReleaseStream(content_);
}

// Looked up at each use and not stored. Null means there is no engine: CreateStream then fails the
// open, and OnClosed drops the written text.
MsgStoreSync* OlkFuseSyncLock::Synchroniser() {
    OlkFuseEngine* engine = EngineOf(this);
    if (engine == nullptr) {
        return nullptr;
    }
    // The context keeps its synchroniser (or the idle one) for its whole life.
    return engine->Context().Synchroniser().get();
}

Stream* OlkFuseSyncLock::CreateStream() {
    // Fresh content is produced only while nothing has been written. With modified_ set, refilling
    // would wipe text that OnClosed has yet to apply. The stream is emptied first so that no
    // digits of an earlier, longer number remain.
    if (!modified_) {
        (void)content_->Truncate(0);
        MsgStoreSync* sync = Synchroniser();
        if (sync == nullptr) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        (void)StreamPrintLine(*content_, "%I64d", sync->Budget());
    }
    return AddStreamRef(content_);
}

std::int32_t OlkFuseSyncLock::Write(const void* buffer, std::int64_t offset, std::int32_t length) {
    // From here until OnClosed the stream counts as the user's text: CreateStream stops refilling
    // it, and the close parses it.
    modified_ = true;
    return Rido::StreamFileEntry::Write(buffer, offset, length);
}

int OlkFuseSyncLock::SetSize(std::int64_t length) {
    // A change of size is an edit too. Cutting the file to 0 and closing it leaves nothing to
    // read, so OnClosed keeps the budget.
    modified_ = true;
    return Rido::StreamFileEntry::SetSize(length);
}

void OlkFuseSyncLock::OnClosed() {
    if (modified_) {
        // Writing can leave the stream's position anywhere, so it is rewound before the text is
        // read back.
        if (MsgStoreSync* sync = Synchroniser(); sync != nullptr && content_->Seek(0, kSeekBegin) == 0) {
            char text[kTextLimit];
            const std::int32_t read = content_->Read(text, kTextLimit);
            std::int64_t budget = 0;
            // The text has no terminating zero, so its length is passed along. "60\r\n" reads as 4
            // bytes and sets 60; an empty or refused text leaves the synchroniser untouched.
            if (read > 0 && ParseSyncLockText(text, static_cast<std::size_t>(read), &budget)) {
                sync->SetBudget(budget);
            }
        }
    }
    // Cleared even when the text was refused, so the next open shows the synchroniser's actual
    // budget again and not the rejected text.
    modified_ = false;
    Rido::StreamFileEntry::OnClosed();
}

}  // namespace sorvan
