// The drive's view of the profile's synchroniser: the root's "MsgStoreSync" with its
// "status.txt" (the synchroniser's and its job's state, the job's profiling totals), one directory
// for each of the job's queues and one for the pool with a file for every sync object in it, and
// "syncLock.txt", the drive's only writable file: the synchroniser's run budget, shown and set.
//
// A listing is reused for 3 seconds. Its texts and files describe the moment of the listing and
// never change afterwards; the next listing replaces all of them but "syncLock.txt".
//
// Threads: the listing runs on the drive's thread under the tree lock. It asks the synchroniser
// for its status, which waits a bounded time for a run under way; the status reader builds the
// new entries apart from the tree, and the listing adds them once the synchroniser has answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fuse/entry.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class EntryIdList;
class EntryIdMap;
class GenericSyncObject;
class GenericSyncObjectPool;
class ProfileContext;
class Stream;
class StringStream;
class SyncQueue;

// The budget a text written to "syncLock.txt" sets: leading white space skipped, an optional sign,
// the decimal digits up to the first other byte; no digits give 0. False (the budget kept) for an
// empty text and for a number outside the signed 64-bit range.
bool ParseSyncLockText(const char* text, std::size_t size, std::int64_t* budget);

// ":" after a count whose elements are listed below it.
inline const char* SyncListMark(std::int64_t count) {
    return count != 0 ? ":" : "";
}

// The entry-ID list writers of the synchroniser's texts: one line per element, the identifier in
// hexadecimal and its name, either the describer's (messageNames false) or the message directory
// name. An element that cannot be read shows its error.
void WriteEntryIdList(const EntryIdList& list, ProfileContext* context, Stream& out, bool messageNames);
// One line per pair: the names of both identifiers.
void WriteEntryIdMap(EntryIdMap& map, ProfileContext* context, Stream& out, bool messageNames);

class OlkFuseStoreSync final : public Rido::ListDirEntry {
public:
    explicit OlkFuseStoreSync(Rido::Entry* root) : Rido::ListDirEntry(root) {}
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseStoreSync>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseStoreSync, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this,
                                                                                                       id);
    }
    const char* GetName(char*) override { return "MsgStoreSync"; }
    void Fill() override;

private:
    std::int64_t time_ = 0;
};

// "syncLock.txt": reads as the budget and CR LF; what is written replaces the budget when the last
// handle closes. While written, every open shows the text written so far.
class OlkFuseSyncLock final : public Rido::StreamFileEntry {
public:
    explicit OlkFuseSyncLock(Rido::Entry* parent);
    ~OlkFuseSyncLock() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseSyncLock>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseSyncLock, Rido::StreamFileEntry, Rido::FileEntry, Rido::Entry, ACastable>(
            this, id);
    }
    const char* GetName(char*) override { return "syncLock.txt"; }
    bool CanWrite() override { return true; }
    Stream* CreateStream() override;
    std::int32_t Write(const void* buffer, std::int64_t offset, std::int32_t length) override;
    int SetSize(std::int64_t length) override;
    void OnClosed() override;

    // The most a written text is read for the budget.
    static constexpr std::int32_t kTextLimit = 1023;

private:
    MsgStoreSync* Synchroniser();
    StringStream* content_;
    bool modified_ = false;
};

// One of the job's queues (0 properties, 1 hierarchy, 2 content, 3 signals) or the engine's pool,
// as a directory: a file for each object, made with the directory.
class OlkFuseSyncQueue final : public Rido::ListDirEntry {
public:
    OlkFuseSyncQueue(Rido::Entry* parent, ProfileContext* context, std::uint32_t kind,
                     const SyncQueue& queue);
    const char* GetName(char* buffer) override;
    void Fill() override {}

private:
    std::uint32_t kind_;
};

class OlkFuseSyncPool final : public Rido::ListDirEntry {
public:
    OlkFuseSyncPool(Rido::Entry* parent, ProfileContext* context, const GenericSyncObjectPool& pool);
    const char* GetName(char*) override { return "syncPool"; }
    void Fill() override {}
};

// One sync object's state at the moment of the listing, named after its position, its kind and
// the object it synchronises.
class OlkFuseSyncObject final : public Rido::StreamFileEntry {
public:
    OlkFuseSyncObject(Rido::Entry* parent, ProfileContext* context, GenericSyncObject* object,
                      std::int32_t position);
    ~OlkFuseSyncObject() override;
    const char* GetName(char*) override { return name_.c_str(); }
    bool CanWrite() override { return false; }
    Stream* CreateStream() override;

private:
    std::string name_;
    StringStream* content_;
};

// Deletes an entry that never joined the tree, with the children a directory of this file holds.
void OlkFuseDestroyDetached(Rido::Entry* entry);

// The line of a table a folder sync object holds: "null" without one, the position query's
// failure, or "row of count (fraction)" with a fraction of 1 for a denominator of 0.
void WriteSyncTableLine(Stream& out, const char* label, IMAPITable* table);

}  // namespace sorvan
