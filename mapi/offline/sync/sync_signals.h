// The signals the store synchroniser hands its job through the cron, and the pipe message that
// carries a change signal from a process that does not own the offline store to the one that does.
//
// A change signal counts itself among the live signals of its side (local or server) of a
// synchroniser from its fill to its destruction: the job does not call a round complete while
// server changes are still on their way. A hierarchy check counts nowhere. A status request is
// filled by the job between two runs.
//
// Pipe messages (at most kIpcMessageMax bytes, integers 32-bit little-endian): the type
// (IpcMessageType), then the signal's payload as its Save writes it:
// - change: bound, isLocal, childObject, kind, cbFirst, cbSecond, then the two IDs (the first is
//   the folder when a second, the changed item, is present; else the object);
// - folder signals: isLocal, cb, the folder ID;
// - stop: no payload. A download retry never travels: its Save and Load refuse.
// Load is the reader's side: sizes are checked in 64 bits before anything is copied, so no size a
// peer writes can make it read past the message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/offline/sync/sync_report.h"
#include "mapi/protocol/runtime/msg_store_sync.h"

namespace sorvan {

class MsgStoreSyncJob;
class SyncProgressDisplay;

// Where change signals count themselves (the synchroniser; a plain counter in the fuzz target).
class LiveSignalCounter {
public:
    virtual ~LiveSignalCounter() = default;
    // Under the counter's own lock.
    virtual void CountLiveSignal(bool remote, int delta) = 0;
};

enum IpcMessageType : std::uint32_t {
    kIpcStop = 0,
    kIpcObjectChanged = 1,
    kIpcCompactFolder = 2,
    kIpcSynchronizeSearchFolder = 3,
    kIpcRetryDownloadFolder = 4,
};

inline constexpr ULONG kIpcMessageMax = 1028;
inline constexpr ULONG kIpcPayloadMax = kIpcMessageMax - 4;

// A signal that may travel through the pipe.
class RemoteMsgStoreSyncSignal : public AsyncSignaler {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<RemoteMsgStoreSyncSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<RemoteMsgStoreSyncSignal, AsyncSignaler>(this, id);
    }

    // Writes the payload when *capacity holds it; always stores the size it needs in *capacity.
    virtual bool Save(BYTE* buffer, ULONG* capacity) const = 0;
    // Reads a payload of `size` bytes (a message less its type); false leaves the signal empty.
    virtual bool Load(const BYTE* buffer, ULONG size) = 0;
    virtual std::uint32_t IpcType() const = 0;
    virtual const char* ClassName() const = 0;
};

class ObjectChangedSignal final : public RemoteMsgStoreSyncSignal {
public:
    // A change of a local (remote false) or server object, with the folder that holds it when
    // known; the IDs are copied and the signal counts in `counter` while it lives.
    ObjectChangedSignal(LiveSignalCounter& counter, bool remote, int kind, ULONG size, const BYTE* entryId,
                        ULONG folderSize, const BYTE* folderEntryId);
    // An empty signal (kind 7, no IDs) for Load: a bound message counts in `receiver`.
    explicit ObjectChangedSignal(LiveSignalCounter* receiver) : receiver_(receiver) {}
    // A hierarchy check of a folder (`child`: the folder's parent is meant); counts nowhere.
    static std::unique_ptr<ObjectChangedSignal> HierarchyCheck(bool remote, bool child, ULONG size,
                                                               const BYTE* folderEntryId);
    ~ObjectChangedSignal() override;

    static ClassIdentifier ClassId() { return ClassIdOf<ObjectChangedSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<ObjectChangedSignal, RemoteMsgStoreSyncSignal, AsyncSignaler>(this, id);
    }

    bool Save(BYTE* buffer, ULONG* capacity) const override;
    bool Load(const BYTE* buffer, ULONG size) override;
    std::uint32_t IpcType() const override { return kIpcObjectChanged; }
    const char* ClassName() const override { return "ObjectChangedSignal"; }

    bool Remote() const { return remote_; }
    bool Child() const { return child_; }
    int Kind() const { return kind_; }
    // Whether the signal counts as a live change.
    bool Bound() const { return counted_ != nullptr; }
    // The object (the changed item when a folder is given).
    const std::vector<BYTE>& EntryId() const { return entryId_; }
    // The folder that holds the object; empty for plain object changes.
    const std::vector<BYTE>& FolderEntryId() const { return folderEntryId_; }

private:
    ObjectChangedSignal() = default;
    void Unbind();

    LiveSignalCounter* receiver_ = nullptr;
    LiveSignalCounter* counted_ = nullptr;
    bool remote_ = false;
    bool child_ = false;
    int kind_ = 7;
    std::vector<BYTE> entryId_;
    std::vector<BYTE> folderEntryId_;
};

// A request about one folder: compaction, a search folder's sync, a download retry.
class GenericFolderSignal : public RemoteMsgStoreSyncSignal {
public:
    GenericFolderSignal() = default;
    GenericFolderSignal(bool remote, ULONG size, const BYTE* folderEntryId);

    static ClassIdentifier ClassId() { return ClassIdOf<GenericFolderSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<GenericFolderSignal, RemoteMsgStoreSyncSignal, AsyncSignaler>(this, id);
    }

    bool Save(BYTE* buffer, ULONG* capacity) const override;
    bool Load(const BYTE* buffer, ULONG size) override;

    bool Remote() const { return remote_; }
    const std::vector<BYTE>& EntryId() const { return entryId_; }

private:
    bool remote_ = false;
    std::vector<BYTE> entryId_;
};

class CompactFolderSignal final : public GenericFolderSignal {
public:
    using GenericFolderSignal::GenericFolderSignal;
    static ClassIdentifier ClassId() { return ClassIdOf<CompactFolderSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<CompactFolderSignal, GenericFolderSignal, RemoteMsgStoreSyncSignal, AsyncSignaler>(
            this, id);
    }
    std::uint32_t IpcType() const override { return kIpcCompactFolder; }
    const char* ClassName() const override { return "CompactFolderSignal"; }
};

class SynchronizeSearchFolderSignal final : public GenericFolderSignal {
public:
    using GenericFolderSignal::GenericFolderSignal;
    static ClassIdentifier ClassId() { return ClassIdOf<SynchronizeSearchFolderSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<SynchronizeSearchFolderSignal, GenericFolderSignal, RemoteMsgStoreSyncSignal,
                         AsyncSignaler>(this, id);
    }
    std::uint32_t IpcType() const override { return kIpcSynchronizeSearchFolder; }
    const char* ClassName() const override { return "SynchronizeSearchFolderSignal"; }
};

class RetryDownloadFolderSignal final : public GenericFolderSignal {
public:
    using GenericFolderSignal::GenericFolderSignal;
    static ClassIdentifier ClassId() { return ClassIdOf<RetryDownloadFolderSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<RetryDownloadFolderSignal, GenericFolderSignal, RemoteMsgStoreSyncSignal,
                         AsyncSignaler>(this, id);
    }
    // Never travels.
    bool Save(BYTE*, ULONG* capacity) const override;
    bool Load(const BYTE*, ULONG) override { return false; }
    std::uint32_t IpcType() const override { return kIpcRetryDownloadFolder; }
    const char* ClassName() const override { return "RetryDownloadFolderSignal"; }
};

// A whole pass of hierarchy, properties and content, asked for by the user.
class FullSyncSignal final : public AsyncSignaler {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<FullSyncSignal>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<FullSyncSignal, AsyncSignaler>(this, id); }
};

// Handed to the cron's synchronous Signal: the job fills the status and marks it reported.
class SyncStatusRequest final : public virtual ACastable {
public:
    explicit SyncStatusRequest(MsgStoreSyncStatus* status) : status(status) {}
    static ClassIdentifier ClassId() { return ClassIdOf<SyncStatusRequest>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SyncStatusRequest, ACastable>(this, id); }

    MsgStoreSyncStatus* status;
    // When set, picks its folder rows from the job's objects before the record is reported.
    SyncProgressDisplay* reader = nullptr;
    // When set, reads the job after the record is filled (a status view).
    MsgStoreSyncStatusReader* statusReader = nullptr;
    bool reported = false;
};

// Handed to the cron's synchronous Signal: the job lists each pooled object's local entry ID, the
// queues that hold it and its pending changes, and marks the list reported.
struct SyncObjectState {
    std::vector<BYTE> localEntryId;
    std::uint32_t queues = 0;  // the queues that hold it (SyncQueueBit)
    std::uint32_t pendingLocal = 0;
    std::uint32_t pendingRemote = 0;
    std::uint32_t retriesWaiting = 0;  // server messages waiting for another download attempt
};
class SyncObjectStatesRequest final : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<SyncObjectStatesRequest>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<SyncObjectStatesRequest, ACastable>(this, id);
    }

    std::vector<SyncObjectState> objects;
    bool reported = false;
};

// A message as written to the pipe: the type and the saved payload. Empty when the signal cannot
// be saved (too large, or a kind that never travels).
std::vector<BYTE> SaveIpcMessage(const RemoteMsgStoreSyncSignal& signal);

// What a received message is.
enum class IpcMessageKind {
    kStop,         // type 0
    kTooShort,     // fewer than 4 bytes
    kUnknownType,  // type 5 or more
    kRefused,      // a known type whose payload does not load; *className names it
    kSignal,       // *signal holds the loaded signal
};

// Reads one message of `size` bytes. A change signal that carries the bound flag counts in
// `receiver` (may be null: it then counts nowhere).
IpcMessageKind ReadIpcMessage(const BYTE* message, ULONG size, LiveSignalCounter* receiver,
                              std::unique_ptr<RemoteMsgStoreSyncSignal>* signal, const char** className);

}  // namespace sorvan
