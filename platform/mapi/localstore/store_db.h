// The local store's file: one SQLite connection with the tables of README.md, and the reads and
// writes the store objects make of it. Callers hold Mutex() around every call and around a
// Transaction's life; the database answers in HRESULTs (sqlite's busy and locked codes are
// MAPI_E_BUSY, a damaged file MAPI_E_CORRUPT_STORE, a full disk MAPI_E_NOT_ENOUGH_DISK, other I/O
// failures MAPI_E_DISK_ERROR; a missing row is MAPI_E_NOT_FOUND only where a call says so).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mapi::localstore {

// 2: the change journal and the search folders' criteria.
inline constexpr int kFormatVersion = 2;
// PRAGMA application_id of our files: "SVLS".
inline constexpr std::int32_t kApplicationId = 0x53564C53;

// Kinds of node (the MAPI object types).
inline constexpr int kKindFolder = 3;
inline constexpr int kKindMessage = 5;
inline constexpr int kKindAttachment = 7;

// Bits of nodes.flags beyond a message's PR_MESSAGE_FLAGS.
inline constexpr std::int64_t kNodeEmbedded = 0x100000000LL;  // a message inside an attachment

inline constexpr std::uint32_t kRootNode = 1;

// Values bigger than this stay in the file until read (GetProps, a stream).
inline constexpr std::size_t kInlineValueBytes = 64 * 1024;

// A message's body in any of its forms: text (PR_BODY), compressed RTF, HTML. Tables leave them in
// the file whatever their size.
inline bool IsBodyProperty(ULONG id) {
    return id == 0x1000 || id == 0x1009 || id == 0x1013;
}

// A temporary file holding a value written through a stream, until its owner is saved.
class SpillFile {
public:
    static std::shared_ptr<SpillFile> Create();
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    bool ReadAt(std::uint64_t offset, void* data, std::size_t size) const;
    bool WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    bool Resize(std::uint64_t size);
    std::uint64_t Size() const { return size_; }

private:
    SpillFile() = default;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One property value of an object as the store keeps it: the encoded bytes in memory, or (for
// a big committed value) only its size, or (after a stream's commit) a spill file of raw bytes.
struct StoredValue {
    ULONG type = 0;
    std::vector<BYTE> bytes;
    bool inFile = false;  // committed, not read: read it through StoreDb::ReadValue
    std::uint64_t size = 0;
    std::shared_ptr<SpillFile> spill;

    std::uint64_t Size() const { return spill ? spill->Size() : (inFile ? size : bytes.size()); }
};
using PropMap = std::map<ULONG, StoredValue>;  // by property identifier

// PR_MESSAGE_SIZE of a message with these values: the bytes of every value kept, at most the
// largest PT_LONG.
inline LONG MessageSize(const PropMap& props) {
    std::uint64_t size = 0;
    for (const auto& [id, stored] : props) {
        size += stored.Size();
    }
    return static_cast<LONG>(std::min<std::uint64_t>(size, 0x7FFFFFFF));
}

struct NodeRow {
    std::uint32_t node = 0;
    std::uint32_t parent = 0;
    int kind = 0;
    std::uint32_t num = 0;
    std::int64_t flags = 0;
};

struct NamedProp {
    GUID guid{};
    ULONG kind = 0;  // MNID_ID or MNID_STRING
    LONG lid = 0;
    std::u16string name;
};

// One row of the change journal: what a commit changed, for the views and sinks of every
// connection (README.md, "The change journal").
struct JournalEntry {
    std::int64_t seq = 0;
    ULONG event = 0;  // fnevObjectCreated, fnevObjectDeleted, ..., fnevNewMail, fnevSearchComplete
    std::uint32_t node = 0;
    std::uint32_t parent = 0;
    int kind = 0;
    std::uint32_t oldNode = 0;    // moved or copied: where from
    std::uint32_t oldParent = 0;
    std::vector<ULONG> tags;      // modified: the properties written or deleted
};

// A journal row of an event of one object in its folder.
inline JournalEntry ObjectChange(ULONG event, std::uint32_t node, std::uint32_t parent, int kind) {
    JournalEntry entry;
    entry.event = event;
    entry.node = node;
    entry.parent = parent;
    entry.kind = kind;
    return entry;
}

// The journal's tag list: 4 bytes (LE) per tag. False for a length that is not a multiple of 4.
std::vector<BYTE> EncodeJournalTags(const std::vector<ULONG>& tags);
bool DecodeJournalTags(const std::vector<BYTE>& bytes, std::vector<ULONG>* tags);

// A search folder's criteria as the file keeps them.
struct SearchRecord {
    std::uint32_t folder = 0;
    ULONG flags = 0;                      // SetSearchCriteria's flags, STOP_SEARCH cleared
    ULONG state = 0;                      // SEARCH_RUNNING, SEARCH_RECURSIVE, ...
    std::vector<BYTE> restriction;        // restriction_codec.h's form; empty: none
    std::vector<std::uint32_t> containers;
    // Stopped (no SEARCH_RUNNING): the messages it had found when it stopped, all its contents
    // table lists until it runs again (kept in store_info as "search_found:<folder>").
    std::vector<std::uint32_t> found;
};

class StoreDb {
public:
    // Opens (or creates, when missing or empty) the file. See local_store.h for the results.
    [[nodiscard]] static HRESULT Open(const std::string& path, int busyMilliseconds, std::shared_ptr<StoreDb>* db);
    [[nodiscard]] static HRESULT Probe(const std::string& path);
    ~StoreDb();
    StoreDb(const StoreDb&) = delete;
    StoreDb& operator=(const StoreDb&) = delete;

    std::mutex& Mutex() { return mutex_; }
    // Called after a commit of this connection, with Mutex() released (DbLock).
    void SetCommitHook(std::function<void()> hook) { commitHook_ = std::move(hook); }
    const MAPIUID& Uid() const { return uid_; }

    // BEGIN IMMEDIATE ... COMMIT; rolled back when not committed.
    class Transaction {
    public:
        explicit Transaction(StoreDb& db) : db_(db) {}
        ~Transaction();
        [[nodiscard]] HRESULT Begin();
        [[nodiscard]] HRESULT Commit();

    private:
        StoreDb& db_;
        bool open_ = false;
    };

    // A new node number, never handed out again (taken from the file in blocks).
    [[nodiscard]] HRESULT AllocateNode(std::uint32_t* node);
    // MAPI_E_NOT_FOUND when there is no such node.
    [[nodiscard]] HRESULT Node(std::uint32_t node, NodeRow* row);
    [[nodiscard]] HRESULT Children(std::uint32_t parent, int kind, std::vector<NodeRow>* rows);
    [[nodiscard]] HRESULT InsertNode(const NodeRow& row);
    [[nodiscard]] HRESULT SetNodeFlags(std::uint32_t node, std::int64_t flags);
    [[nodiscard]] HRESULT MoveNode(std::uint32_t node, std::uint32_t parent);
    // The node, its properties, recipients and everything below it.
    [[nodiscard]] HRESULT DeleteTree(std::uint32_t node);
    // The nodes of the tree under `node` (itself first, every node before those below it).
    [[nodiscard]] HRESULT Subtree(std::uint32_t node, std::vector<NodeRow>* rows);
    // Copies the node and everything below it (properties, recipients) under `parent`, with new
    // node numbers taken in the caller's transaction; `*copy` is the new number of `node`. Without
    // `withSubfolders`, the folders below `node` (and what they hold) stay behind.
    [[nodiscard]] HRESULT CopyTree(std::uint32_t node, std::uint32_t parent, bool withSubfolders, std::uint32_t* copy);
    // store_info's entries whose keys start with `prefix` (key, value); for receive folders.
    [[nodiscard]] HRESULT InfoEntries(const std::string& prefix, std::vector<std::pair<std::string, std::vector<BYTE>>>* rows);
    [[nodiscard]] HRESULT PutInfo(const std::string& key, const std::vector<BYTE>& value);
    [[nodiscard]] HRESULT DeleteInfo(const std::string& key);
    [[nodiscard]] HRESULT CountChildren(std::uint32_t parent, int kind, std::int64_t flagMask, std::int64_t flagValue,
                                        ULONG* count);

    [[nodiscard]] HRESULT LoadProps(std::uint32_t node, PropMap* props);
    // As LoadProps, with the bodies (IsBodyProperty) left unread as well, whatever their size.
    [[nodiscard]] HRESULT LoadRowProps(std::uint32_t node, PropMap* props);
    // One value with its type: read when it has at most `maxBytes`, else only its size (inFile).
    // MAPI_E_NOT_FOUND when absent.
    [[nodiscard]] HRESULT ReadStored(std::uint32_t node, ULONG id, std::size_t maxBytes, StoredValue* value);
    // The whole encoded value of a property (a big one too). MAPI_E_NOT_FOUND when absent.
    [[nodiscard]] HRESULT ReadValue(std::uint32_t node, ULONG id, std::vector<BYTE>* bytes);
    // Reads part of a committed value's bytes (incremental BLOB I/O).
    [[nodiscard]] HRESULT ReadValuePart(std::uint32_t node, ULONG id, std::uint64_t offset, void* data,
                                        std::size_t size);
    [[nodiscard]] HRESULT PutValue(std::uint32_t node, ULONG id, const StoredValue& value);
    [[nodiscard]] HRESULT DeleteValue(std::uint32_t node, ULONG id);

    [[nodiscard]] HRESULT LoadRecipients(std::uint32_t message, std::vector<PropMap>* rows);
    [[nodiscard]] HRESULT ReplaceRecipients(std::uint32_t message, const std::vector<PropMap>& rows);

    // The identifier of a name (0x8000 and up), made when `create`; MAPI_E_NOT_FOUND when absent.
    [[nodiscard]] HRESULT NameToId(const NamedProp& name, bool create, ULONG* id);
    [[nodiscard]] HRESULT IdToName(ULONG id, NamedProp* name);
    [[nodiscard]] HRESULT AllNames(std::vector<std::pair<ULONG, NamedProp>>* names);

    // The change journal. Every write above notes what it changed; Transaction::Commit writes
    // the notes of its transaction as journal rows before COMMIT, coalesced per object.
    void NoteEvent(const JournalEntry& entry);
    // At most `max` rows past `after`, in order; `*oldest` is the oldest row the file held when
    // they were read (after + 1 when there are none): a later one means rows never read are gone.
    [[nodiscard]] HRESULT ReadJournal(std::int64_t after, std::size_t max, std::vector<JournalEntry>* entries,
                                      std::int64_t* oldest);
    [[nodiscard]] HRESULT LastJournalSeq(std::int64_t* seq);
    // The newest journal rows this connection's commits keep (LocalStoreOptions::journalRows, at
    // least 1); connections that read later remake their views.
    void SetJournalKeep(std::int64_t rows) { journalKeep_ = rows < 1 ? 1 : rows; }
    // PRAGMA data_version: moves when another connection commits.
    [[nodiscard]] HRESULT DataVersion(std::int64_t* version);

    // Search folders' criteria (MAPI_E_NOT_FOUND when a folder has none), with what a stopped one
    // had found.
    [[nodiscard]] HRESULT Search(std::uint32_t folder, SearchRecord* record);
    [[nodiscard]] HRESULT PutSearch(const SearchRecord& record);

    // The store object's own properties live on node 0's row set.
    static constexpr std::uint32_t kStoreNode = 0;

private:
    StoreDb() = default;
    HRESULT Exec(const char* sql);
    HRESULT CreateSchema(const std::string& displayName);
    HRESULT CheckOurs();
    // Moves store_info's next_node on by `count` (at most kNodeBlock) inside the caller's
    // transaction; `*first` is the first number taken.
    HRESULT TakeNodeNumbers(std::int64_t count, std::int64_t* first);
    // A node number taken inside the caller's transaction (undone with it).
    HRESULT AllocateNodeInTransaction(std::uint32_t* node);

    static constexpr std::int64_t kNodeBlock = 32;
    // Rows past those kept that wait for the next trim, so that not every commit trims.
    static constexpr std::int64_t kJournalSlack = 4096;

    HRESULT Upgrade();
    // The node's row for a note (a folder or a message that is not embedded), from the notes of
    // this transaction or the file; false for anything else.
    bool NoteTarget(std::uint32_t node, NodeRow* row);
    void NoteModified(std::uint32_t node, ULONG tag);
    HRESULT FlushJournal();
    bool TakeCommitted() {
        const bool was = committed_;
        committed_ = false;
        return was;
    }
    void AfterCommit() {
        if (commitHook_) {
            commitHook_();
        }
    }
    friend class DbLock;

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    MAPIUID uid_{};
    std::uint32_t nextNode_ = 0;  // the block of node numbers this connection holds
    std::uint32_t endNode_ = 0;
    std::map<const char*, sqlite3_stmt*> statements_;  // prepared, by SQL text (see Statement)
    std::vector<JournalEntry> notes_;                  // of the open transaction
    std::map<std::uint32_t, std::size_t> noteIndex_;   // node -> its last note
    std::int64_t journalTrimmed_ = 0;
    std::int64_t journalKeep_ = LocalStoreOptions{}.journalRows;
    bool committed_ = false;
    std::function<void()> commitHook_;
    friend class Statement;
};

// Holds StoreDb::Mutex() for a scope; when a transaction committed under it, runs the commit
// hook after releasing the mutex, so views and sinks are told with no store lock held.
class DbLock {
public:
    explicit DbLock(StoreDb& db) : db_(db) { db_.mutex_.lock(); }
    ~DbLock() {
        const bool committed = db_.TakeCommitted();
        db_.mutex_.unlock();
        if (committed) {
            db_.AfterCommit();
        }
    }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

private:
    StoreDb& db_;
};

// sqlite's result code as an HRESULT (see above).
HRESULT SqliteResult(int code);

}  // namespace mapi::localstore
