#include "platform/mapi/localstore/store_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_set>

#include "platform/win32/crash_point.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace mapi::localstore {

HRESULT SqliteResult(int code) {
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return S_OK;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return MAPI_E_BUSY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return MAPI_E_CORRUPT_STORE;
        case SQLITE_FULL:
            return MAPI_E_NOT_ENOUGH_DISK;
        case SQLITE_NOMEM:
            return MAPI_E_NOT_ENOUGH_MEMORY;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return MAPI_E_DISK_ERROR;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return MAPI_E_NO_ACCESS;
        case SQLITE_TOOBIG:
            return MAPI_E_TOO_BIG;
        default:
            return MAPI_E_CALL_FAILED;
    }
}

// One prepared statement for the length of its scope. Statements are kept prepared by the
// connection, one per SQL text, and reset when the scope ends; a text already in use (a nested
// use) gets a statement of its own, finalized at the end.
class Statement {
public:
    Statement(StoreDb& db, const char* sql) : owner_(db), db_(db.db_), sql_(sql) {
        auto found = owner_.statements_.find(sql);
        if (found != owner_.statements_.end() && found->second != nullptr) {
            stmt_ = found->second;
            found->second = nullptr;
            return;
        }
        rc_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    }
    ~Statement() {
        if (stmt_ == nullptr) {
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        sqlite3_stmt*& slot = owner_.statements_[sql_];
        if (slot == nullptr) {
            slot = stmt_;
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    HRESULT Prepared() const { return SqliteResult(rc_); }
    Statement& Int(int index, std::int64_t v) {
        Track(sqlite3_bind_int64(stmt_, index, v));
        return *this;
    }
    Statement& Blob(int index, const void* data, std::size_t size) {
        Track(sqlite3_bind_blob64(stmt_, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Text(int index, const std::string& text) {
        Track(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& ZeroBlob(int index, std::uint64_t size) {
        Track(sqlite3_bind_zeroblob64(stmt_, index, size));
        return *this;
    }
    // SQLITE_ROW: true; SQLITE_DONE: false; else false with the failure in Result().
    bool Step() {
        if (FAILED(SqliteResult(rc_))) {
            return false;
        }
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            rc_ = rc;
        }
        return false;
    }
    HRESULT Run() {
        while (Step()) {
        }
        return Result();
    }
    HRESULT Result() const { return SqliteResult(rc_); }
    std::int64_t ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }
    std::vector<BYTE> ColumnBlob(int i) {
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
    }
    std::string ColumnText(int i) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    int ColumnType(int i) { return sqlite3_column_type(stmt_, i); }

private:
    void Track(int rc) {
        if (rc != SQLITE_OK && rc_ == SQLITE_OK) {
            rc_ = rc;
        }
    }
    StoreDb& owner_;
    sqlite3* db_;
    const char* sql_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// ---- SpillFile

std::shared_ptr<SpillFile> SpillFile::Create() {
    std::shared_ptr<SpillFile> file(new SpillFile());
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/sorvan-spill-XXXXXX";
    file->fd_ = ::mkstemp(pattern.data());
    if (file->fd_ < 0) {
        return nullptr;
    }
    ::unlink(pattern.c_str());
    return file;
}

SpillFile::~SpillFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SpillFile::ReadAt(std::uint64_t offset, void* data, std::size_t size) const {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SpillFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    std::uint64_t at = offset;
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, in, left, static_cast<off_t>(at));
        if (n <= 0) {
            return false;
        }
        in += n;
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    if (offset + size > size_) {
        size_ = offset + size;
    }
    return true;
}

bool SpillFile::Resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return false;
    }
    size_ = size;
    return true;
}

// ---- Opening

namespace {

constexpr char kSqliteMagic[] = "SQLite format 3";

constexpr const char* kSchema[] = {
    "CREATE TABLE store_info(key TEXT PRIMARY KEY, value BLOB NOT NULL)",
    "CREATE TABLE nodes(node INTEGER PRIMARY KEY, parent INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " num INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX nodes_by_parent ON nodes(parent, kind)",
    "CREATE TABLE props(id INTEGER PRIMARY KEY, node INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " type INTEGER NOT NULL, value BLOB NOT NULL, UNIQUE(node, pid))",
    "CREATE TABLE recipients(id INTEGER PRIMARY KEY, message INTEGER NOT NULL, row INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, type INTEGER NOT NULL, value BLOB NOT NULL, UNIQUE(message, row, pid))",
    "CREATE TABLE names(id INTEGER PRIMARY KEY, guid BLOB NOT NULL, kind INTEGER NOT NULL,"
    " lid INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT '', UNIQUE(guid, kind, lid, name))",
};

// What version 2 added; a file of version 1 gets them at its first open.
constexpr const char* kSchemaV2[] = {
    "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, event INTEGER NOT NULL,"
    " node INTEGER NOT NULL, parent INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " old_node INTEGER NOT NULL DEFAULT 0, old_parent INTEGER NOT NULL DEFAULT 0, tags BLOB NOT NULL DEFAULT x'')",
    "CREATE TABLE IF NOT EXISTS searches(folder INTEGER PRIMARY KEY, flags INTEGER NOT NULL,"
    " state INTEGER NOT NULL, restriction BLOB NOT NULL, containers BLOB NOT NULL)",
};

std::string Utf16ToUtf8(const std::u16string& text) {
    if (text.empty()) {
        return {};
    }
    const int units = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    if (needed > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), needed, nullptr, nullptr);
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(std::max(needed, 0)), u'\0');
    if (needed > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
    }
    return out;
}

}  // namespace

HRESULT StoreDb::Exec(const char* sql) {
    return SqliteResult(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

StoreDb::~StoreDb() {
    for (auto& [sql, stmt] : statements_) {
        sqlite3_finalize(stmt);
    }
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
    }
}

HRESULT StoreDb::Probe(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return MAPI_E_NOT_FOUND;
    }
    if (st.st_size == 0) {
        return S_OK;
    }
    char head[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MAPI_E_NO_ACCESS;
    }
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSqliteMagic, sizeof kSqliteMagic) != 0) {
        return MAPI_E_CORRUPT_STORE;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    HRESULT hr = SqliteResult(rc);
    if (SUCCEEDED(hr)) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &stmt, nullptr);
        if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            hr = sqlite3_column_int64(stmt, 0) == kApplicationId ? S_OK : MAPI_E_CORRUPT_STORE;
        } else {
            hr = rc == SQLITE_OK ? MAPI_E_CORRUPT_STORE : SqliteResult(rc);
        }
        sqlite3_finalize(stmt);
        stmt = nullptr;
        if (SUCCEEDED(hr)) {
            rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
            if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
                const std::int64_t version = sqlite3_column_int64(stmt, 0);
                hr = version >= 1 && version <= kFormatVersion ? S_OK : MAPI_E_CORRUPT_STORE;
            } else {
                hr = rc == SQLITE_OK ? MAPI_E_CORRUPT_STORE : SqliteResult(rc);
            }
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close_v2(db);
    return hr;
}

HRESULT StoreDb::CheckOurs() {
    Statement app(*this, "PRAGMA application_id");
    if (!app.Step()) {
        return FAILED(app.Result()) ? app.Result() : MAPI_E_CORRUPT_STORE;
    }
    if (app.ColumnInt(0) != kApplicationId) {
        return MAPI_E_CORRUPT_STORE;
    }
    Statement version(*this, "PRAGMA user_version");
    if (!version.Step()) {
        return FAILED(version.Result()) ? version.Result() : MAPI_E_CORRUPT_STORE;
    }
    if (version.ColumnInt(0) < 1 || version.ColumnInt(0) > kFormatVersion) {
        return MAPI_E_CORRUPT_STORE;
    }
    Statement uid(*this, "SELECT value FROM store_info WHERE key = 'uid'");
    if (!uid.Step()) {
        return FAILED(uid.Result()) ? uid.Result() : MAPI_E_CORRUPT_STORE;
    }
    const std::vector<BYTE> bytes = uid.ColumnBlob(0);
    if (bytes.size() != sizeof uid_.ab) {
        return MAPI_E_CORRUPT_STORE;
    }
    std::memcpy(uid_.ab, bytes.data(), sizeof uid_.ab);
    return S_OK;
}

HRESULT StoreDb::Open(const std::string& path, int busyMilliseconds, std::shared_ptr<StoreDb>* out) {
    out->reset();
    const HRESULT probe = Probe(path);
    const bool create = probe == MAPI_E_NOT_FOUND;
    if (FAILED(probe) && !create) {
        return probe;
    }
    struct stat st {};
    const bool empty = !create && ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
    std::shared_ptr<StoreDb> db(new StoreDb());
    int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        return SqliteResult(rc);
    }
    sqlite3_extended_result_codes(db->db_, 0);
    sqlite3_busy_timeout(db->db_, busyMilliseconds);
    if (create || empty) {
        if (HRESULT hr = db->CreateSchema(""); FAILED(hr)) {
            return hr;
        }
    } else if (HRESULT hr = db->CheckOurs(); FAILED(hr)) {
        return hr;
    }
    // WAL lets readers of other processes go on while one writes; FULL makes every commit durable.
    {
        Statement wal(*db, "PRAGMA journal_mode=WAL");
        if (!wal.Step() && FAILED(wal.Result())) {
            return wal.Result();
        }
    }
    if (HRESULT hr = db->Exec("PRAGMA synchronous=FULL"); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = db->Exec("PRAGMA foreign_keys=OFF"); FAILED(hr)) {
        return hr;
    }
    if (create || empty) {
        // Made while another process made it too: take what the winner wrote.
        if (HRESULT hr = db->CheckOurs(); FAILED(hr)) {
            return hr;
        }
    }
    if (HRESULT hr = db->Upgrade(); FAILED(hr)) {
        return hr;
    }
    *out = std::move(db);
    return S_OK;
}

// The new file's tables and folder tree, in one transaction: a crash leaves an empty file, which
// the next open makes again.
HRESULT StoreDb::CreateSchema(const std::string&) {
    Transaction tx(*this);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    {
        Statement existing(*this, "SELECT count(*) FROM sqlite_master");
        if (!existing.Step()) {
            return existing.Result();
        }
        if (existing.ColumnInt(0) != 0) {
            // Another process made it between our probe and our lock.
            return S_OK;
        }
    }
    for (const char* sql : kSchema) {
        if (HRESULT hr = Exec(sql); FAILED(hr)) {
            return hr;
        }
    }
    for (const char* sql : kSchemaV2) {
        if (HRESULT hr = Exec(sql); FAILED(hr)) {
            return hr;
        }
    }
    std::random_device random;
    for (std::size_t i = 0; i < sizeof uid_.ab; i += 4) {
        const std::uint32_t r = random();
        std::memcpy(uid_.ab + i, &r, 4);
    }
    Statement uid(*this, "INSERT INTO store_info(key, value) VALUES('uid', ?1), ('format', 'sorvan-localstore'),"
                         " ('next_node', 2)");
    uid.Blob(1, uid_.ab, sizeof uid_.ab);
    if (HRESULT hr = uid.Run(); FAILED(hr)) {
        return hr;
    }
    Statement root(*this, "INSERT INTO nodes(node, parent, kind, num, flags) VALUES(1, 1, 3, 0, 0)");
    if (HRESULT hr = root.Run(); FAILED(hr)) {
        return hr;
    }
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA application_id=%d", kApplicationId);
    if (HRESULT hr = Exec(pragma); FAILED(hr)) {
        return hr;
    }
    std::snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", kFormatVersion);
    if (HRESULT hr = Exec(pragma); FAILED(hr)) {
        return hr;
    }
    return tx.Commit();
}

// A file of version 1 gets the tables of version 2, in one transaction.
HRESULT StoreDb::Upgrade() {
    Statement version(*this, "PRAGMA user_version");
    if (!version.Step()) {
        return FAILED(version.Result()) ? version.Result() : MAPI_E_CORRUPT_STORE;
    }
    if (version.ColumnInt(0) >= kFormatVersion) {
        return S_OK;
    }
    Transaction tx(*this);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    for (const char* sql : kSchemaV2) {
        if (HRESULT hr = Exec(sql); FAILED(hr)) {
            return hr;
        }
    }
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", kFormatVersion);
    if (HRESULT hr = Exec(pragma); FAILED(hr)) {
        return hr;
    }
    return tx.Commit();
}

StoreDb::Transaction::~Transaction() {
    if (open_) {
        sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        db_.notes_.clear();
        db_.noteIndex_.clear();
    }
}

HRESULT StoreDb::Transaction::Begin() {
    db_.notes_.clear();
    db_.noteIndex_.clear();
    HRESULT hr = db_.Exec("BEGIN IMMEDIATE");
    open_ = SUCCEEDED(hr);
    return hr;
}

HRESULT StoreDb::Transaction::Commit() {
    if (HRESULT hr = db_.FlushJournal(); FAILED(hr)) {
        return hr;
    }
    win32::CrashPoint("localstore.commit.before");
    HRESULT hr = db_.Exec("COMMIT");
    if (SUCCEEDED(hr)) {
        open_ = false;
        db_.committed_ = true;
        win32::CrashPoint("localstore.commit.after");
    }
    return hr;
}

// ---- Nodes

HRESULT StoreDb::AllocateNode(std::uint32_t* node) {
    // Numbers are taken from the file a block at a time (one transaction per block, not per new
    // object); those of a block this connection never uses are skipped, never handed out again.
    if (nextNode_ < endNode_) {
        *node = nextNode_++;
        return S_OK;
    }
    Transaction tx(*this);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    std::int64_t value = 0;
    if (HRESULT hr = TakeNodeNumbers(kNodeBlock, &value); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = tx.Commit(); FAILED(hr)) {
        return hr;
    }
    nextNode_ = static_cast<std::uint32_t>(value);
    endNode_ = static_cast<std::uint32_t>(value + kNodeBlock);
    *node = nextNode_++;
    return S_OK;
}

HRESULT StoreDb::Node(std::uint32_t node, NodeRow* row) {
    Statement q(*this, "SELECT parent, kind, num, flags FROM nodes WHERE node = ?1");
    q.Int(1, node);
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    row->node = node;
    row->parent = static_cast<std::uint32_t>(q.ColumnInt(0));
    row->kind = static_cast<int>(q.ColumnInt(1));
    row->num = static_cast<std::uint32_t>(q.ColumnInt(2));
    row->flags = q.ColumnInt(3);
    return S_OK;
}

HRESULT StoreDb::Children(std::uint32_t parent, int kind, std::vector<NodeRow>* rows) {
    rows->clear();
    Statement q(*this, "SELECT node, num, flags FROM nodes WHERE parent = ?1 AND kind = ?2 AND node != ?1 ORDER BY node");
    q.Int(1, parent).Int(2, kind);
    while (q.Step()) {
        NodeRow row;
        row.node = static_cast<std::uint32_t>(q.ColumnInt(0));
        row.parent = parent;
        row.kind = kind;
        row.num = static_cast<std::uint32_t>(q.ColumnInt(1));
        row.flags = q.ColumnInt(2);
        rows->push_back(row);
    }
    return q.Result();
}

HRESULT StoreDb::CountChildren(std::uint32_t parent, int kind, std::int64_t flagMask, std::int64_t flagValue,
                               ULONG* count) {
    Statement q(*this,
                "SELECT count(*) FROM nodes WHERE parent = ?1 AND kind = ?2 AND node != ?1 AND (flags & ?3) = ?4");
    q.Int(1, parent).Int(2, kind).Int(3, flagMask).Int(4, flagValue);
    if (!q.Step()) {
        return q.Result();
    }
    *count = static_cast<ULONG>(q.ColumnInt(0));
    return S_OK;
}

HRESULT StoreDb::InsertNode(const NodeRow& row) {
    Statement q(*this, "INSERT OR REPLACE INTO nodes(node, parent, kind, num, flags) VALUES(?1, ?2, ?3, ?4, ?5)");
    q.Int(1, row.node).Int(2, row.parent).Int(3, row.kind).Int(4, row.num).Int(5, row.flags);
    if (HRESULT hr = q.Run(); FAILED(hr)) {
        return hr;
    }
    if (row.kind == kKindFolder || (row.kind == kKindMessage && (row.flags & kNodeEmbedded) == 0)) {
        NoteEvent(ObjectChange(fnevObjectCreated, row.node, row.parent, row.kind));
    }
    return S_OK;
}

HRESULT StoreDb::SetNodeFlags(std::uint32_t node, std::int64_t flags) {
    Statement q(*this, "UPDATE nodes SET flags = ?2 WHERE node = ?1");
    q.Int(1, node).Int(2, flags);
    if (HRESULT hr = q.Run(); FAILED(hr)) {
        return hr;
    }
    NoteModified(node, PR_MESSAGE_FLAGS);
    return S_OK;
}

HRESULT StoreDb::MoveNode(std::uint32_t node, std::uint32_t parent) {
    NodeRow before;
    const bool noted = NoteTarget(node, &before);
    Statement q(*this, "UPDATE nodes SET parent = ?2 WHERE node = ?1");
    q.Int(1, node).Int(2, parent);
    if (HRESULT hr = q.Run(); FAILED(hr)) {
        return hr;
    }
    if (noted) {
        JournalEntry entry = ObjectChange(fnevObjectMoved, node, parent, before.kind);
        entry.oldNode = node;
        entry.oldParent = before.parent;
        NoteEvent(entry);
    }
    return S_OK;
}

HRESULT StoreDb::DeleteTree(std::uint32_t node) {
    if (NodeRow before; NoteTarget(node, &before)) {
        NoteEvent(ObjectChange(fnevObjectDeleted, node, before.parent, before.kind));
    }
    std::vector<std::uint32_t> pending{node};
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        {
            Statement q(*this, "SELECT node FROM nodes WHERE parent = ?1 AND node != ?1");
            q.Int(1, at);
            while (q.Step()) {
                pending.push_back(static_cast<std::uint32_t>(q.ColumnInt(0)));
            }
            if (FAILED(q.Result())) {
                return q.Result();
            }
        }
        for (const char* sql :
             {"DELETE FROM props WHERE node = ?1", "DELETE FROM recipients WHERE message = ?1",
              "DELETE FROM searches WHERE folder = ?1",
              "DELETE FROM store_info WHERE key = 'search_found:' || ?1",
              "DELETE FROM nodes WHERE node = ?1"}) {
            Statement d(*this, sql);
            d.Int(1, at);
            if (HRESULT hr = d.Run(); FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

HRESULT StoreDb::Subtree(std::uint32_t node, std::vector<NodeRow>* rows) {
    rows->clear();
    NodeRow top;
    if (HRESULT hr = Node(node, &top); FAILED(hr)) {
        return hr;
    }
    rows->push_back(top);
    // A parent link edited into a loop would lead back to a node already listed: each is listed
    // once, or the list would grow without end.
    std::unordered_set<std::uint32_t> listed{top.node};
    for (std::size_t at = 0; at < rows->size(); ++at) {
        Statement q(*this, "SELECT node, parent, kind, num, flags FROM nodes WHERE parent = ?1 AND node != ?1 ORDER BY node");
        q.Int(1, (*rows)[at].node);
        while (q.Step()) {
            NodeRow row;
            row.node = static_cast<std::uint32_t>(q.ColumnInt(0));
            if (!listed.insert(row.node).second) {
                continue;
            }
            row.parent = static_cast<std::uint32_t>(q.ColumnInt(1));
            row.kind = static_cast<int>(q.ColumnInt(2));
            row.num = static_cast<std::uint32_t>(q.ColumnInt(3));
            row.flags = q.ColumnInt(4);
            rows->push_back(row);
        }
        if (FAILED(q.Result())) {
            return q.Result();
        }
    }
    return S_OK;
}

HRESULT StoreDb::TakeNodeNumbers(std::int64_t count, std::int64_t* first) {
    Statement next(*this, "SELECT value FROM store_info WHERE key = 'next_node'");
    if (!next.Step()) {
        return FAILED(next.Result()) ? next.Result() : MAPI_E_CORRUPT_STORE;
    }
    const std::int64_t value = next.ColumnInt(0);
    if (value < 2 || value >= 0xFFFFFFFFLL - kNodeBlock) {
        return MAPI_E_CORRUPT_STORE;
    }
    Statement bump(*this, "UPDATE store_info SET value = ?1 WHERE key = 'next_node'");
    bump.Int(1, value + count);
    if (HRESULT hr = bump.Run(); FAILED(hr)) {
        return hr;
    }
    *first = value;
    return S_OK;
}

HRESULT StoreDb::AllocateNodeInTransaction(std::uint32_t* node) {
    std::int64_t value = 0;
    if (HRESULT hr = TakeNodeNumbers(1, &value); FAILED(hr)) {
        return hr;
    }
    *node = static_cast<std::uint32_t>(value);
    return S_OK;
}

HRESULT StoreDb::CopyTree(std::uint32_t node, std::uint32_t parent, bool withSubfolders, std::uint32_t* copy) {
    // The whole tree is listed before anything is written, so a copy never copies itself.
    std::vector<NodeRow> rows;
    if (HRESULT hr = Subtree(node, &rows); FAILED(hr)) {
        return hr;
    }
    std::map<std::uint32_t, std::uint32_t> renumbered;
    for (const NodeRow& row : rows) {
        if (row.node != node && (renumbered.count(row.parent) == 0 || (!withSubfolders && row.kind == kKindFolder))) {
            continue;
        }
        std::uint32_t made = 0;
        if (HRESULT hr = AllocateNodeInTransaction(&made); FAILED(hr)) {
            return hr;
        }
        renumbered[row.node] = made;
        const std::uint32_t newParent = row.node == node ? parent : renumbered.at(row.parent);
        Statement insert(*this, "INSERT INTO nodes(node, parent, kind, num, flags) VALUES(?1, ?2, ?3, ?4, ?5)");
        insert.Int(1, made).Int(2, newParent).Int(3, row.kind).Int(4, row.num).Int(5, row.flags);
        if (HRESULT hr = insert.Run(); FAILED(hr)) {
            return hr;
        }
        if (row.kind == kKindFolder || (row.kind == kKindMessage && (row.flags & kNodeEmbedded) == 0)) {
            JournalEntry entry =
                ObjectChange(row.node == node ? fnevObjectCopied : fnevObjectCreated, made, newParent, row.kind);
            if (row.node == node) {
                entry.oldNode = row.node;
                entry.oldParent = row.parent;
            }
            NoteEvent(entry);
        }
        for (const char* sql : {"INSERT INTO props(node, pid, type, value) SELECT ?2, pid, type, value FROM props WHERE node = ?1",
                                "INSERT INTO recipients(message, row, pid, type, value) "
                                "SELECT ?2, row, pid, type, value FROM recipients WHERE message = ?1"}) {
            Statement q(*this, sql);
            q.Int(1, row.node).Int(2, made);
            if (HRESULT hr = q.Run(); FAILED(hr)) {
                return hr;
            }
        }
    }
    *copy = renumbered.at(node);
    return S_OK;
}

HRESULT StoreDb::InfoEntries(const std::string& prefix, std::vector<std::pair<std::string, std::vector<BYTE>>>* rows) {
    rows->clear();
    Statement q(*this, "SELECT key, value FROM store_info WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key");
    q.Text(1, prefix);
    while (q.Step()) {
        rows->emplace_back(q.ColumnText(0), q.ColumnBlob(1));
    }
    return q.Result();
}

HRESULT StoreDb::PutInfo(const std::string& key, const std::vector<BYTE>& value) {
    Statement q(*this, "INSERT OR REPLACE INTO store_info(key, value) VALUES(?1, ?2)");
    q.Text(1, key).Blob(2, value.data(), value.size());
    return q.Run();
}

HRESULT StoreDb::DeleteInfo(const std::string& key) {
    Statement q(*this, "DELETE FROM store_info WHERE key = ?1");
    q.Text(1, key);
    return q.Run();
}

// ---- Properties

namespace {

// The rows of props of a node as a PropMap; values over kInlineValueBytes (and, with `bodies`
// false, the bodies) are left unread.
HRESULT LoadPropMap(Statement& q, bool bodies, PropMap* props) {
    while (q.Step()) {
        StoredValue value;
        const auto id = static_cast<ULONG>(q.ColumnInt(0));
        value.type = static_cast<ULONG>(q.ColumnInt(1));
        value.size = static_cast<std::uint64_t>(q.ColumnInt(2));
        if (value.size > kInlineValueBytes || (!bodies && IsBodyProperty(id))) {
            value.inFile = true;
        } else {
            value.bytes = q.ColumnBlob(3);
        }
        (*props)[id] = std::move(value);
    }
    return q.Result();
}

}  // namespace

HRESULT StoreDb::LoadProps(std::uint32_t node, PropMap* props) {
    props->clear();
    Statement q(*this,
                "SELECT pid, type, length(value), CASE WHEN length(value) <= ?2 THEN value END FROM props"
                " WHERE node = ?1");
    q.Int(1, node).Int(2, static_cast<std::int64_t>(kInlineValueBytes));
    return LoadPropMap(q, true, props);
}

HRESULT StoreDb::LoadRowProps(std::uint32_t node, PropMap* props) {
    props->clear();
    // The bodies' identifiers (IsBodyProperty) are not read at all.
    Statement q(
        *this,
        "SELECT pid, type, length(value), CASE WHEN length(value) <= ?2 AND pid NOT IN (4096, 4105, 4115)"
        " THEN value END FROM props WHERE node = ?1");
    q.Int(1, node).Int(2, static_cast<std::int64_t>(kInlineValueBytes));
    return LoadPropMap(q, false, props);
}

HRESULT StoreDb::ReadStored(std::uint32_t node, ULONG id, std::size_t maxBytes, StoredValue* value) {
    Statement q(*this,
                "SELECT type, length(value), CASE WHEN length(value) <= ?3 THEN value END FROM props"
                " WHERE node = ?1 AND pid = ?2");
    q.Int(1, node).Int(2, id).Int(3, static_cast<std::int64_t>(std::min<std::size_t>(maxBytes, INT64_MAX)));
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    *value = StoredValue{};
    value->type = static_cast<ULONG>(q.ColumnInt(0));
    value->size = static_cast<std::uint64_t>(q.ColumnInt(1));
    if (value->size > maxBytes) {
        value->inFile = true;
    } else {
        value->bytes = q.ColumnBlob(2);
    }
    return S_OK;
}

HRESULT StoreDb::ReadValue(std::uint32_t node, ULONG id, std::vector<BYTE>* bytes) {
    Statement q(*this, "SELECT value FROM props WHERE node = ?1 AND pid = ?2");
    q.Int(1, node).Int(2, id);
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    *bytes = q.ColumnBlob(0);
    return S_OK;
}

HRESULT StoreDb::ReadValuePart(std::uint32_t node, ULONG id, std::uint64_t offset, void* data, std::size_t size) {
    Statement q(*this, "SELECT id FROM props WHERE node = ?1 AND pid = ?2");
    q.Int(1, node).Int(2, id);
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(db_, "main", "props", "value", q.ColumnInt(0), 0, &blob);
    if (rc != SQLITE_OK) {
        return SqliteResult(rc);
    }
    if (offset + size > static_cast<std::uint64_t>(sqlite3_blob_bytes(blob))) {
        sqlite3_blob_close(blob);
        return MAPI_E_CORRUPT_DATA;
    }
    rc = sqlite3_blob_read(blob, data, static_cast<int>(size), static_cast<int>(offset));
    sqlite3_blob_close(blob);
    return SqliteResult(rc);
}

HRESULT StoreDb::PutValue(std::uint32_t node, ULONG id, const StoredValue& value) {
    if (value.inFile) {
        return S_OK;  // unchanged since it was read
    }
    NoteModified(node, PROP_TAG(value.type, id));
    if (!value.spill) {
        Statement q(*this, "INSERT OR REPLACE INTO props(node, pid, type, value) VALUES(?1, ?2, ?3, ?4)");
        q.Int(1, node).Int(2, id).Int(3, value.type).Blob(4, value.bytes.data(), value.bytes.size());
        return q.Run();
    }
    // A value written through a stream: copied in from its spill file a chunk at a time.
    const std::uint64_t size = value.spill->Size();
    if (size > 0x7FFFFFFF) {
        return MAPI_E_TOO_BIG;
    }
    std::int64_t rowid = 0;
    {
        Statement q(*this, "INSERT OR REPLACE INTO props(node, pid, type, value) VALUES(?1, ?2, ?3, ?4)");
        q.Int(1, node).Int(2, id).Int(3, value.type).ZeroBlob(4, size);
        if (HRESULT hr = q.Run(); FAILED(hr)) {
            return hr;
        }
        rowid = sqlite3_last_insert_rowid(db_);
    }
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(db_, "main", "props", "value", rowid, 1, &blob);
    if (rc != SQLITE_OK) {
        return SqliteResult(rc);
    }
    std::vector<BYTE> chunk(256 * 1024);
    for (std::uint64_t at = 0; at < size && rc == SQLITE_OK;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        if (!value.spill->ReadAt(at, chunk.data(), n)) {
            sqlite3_blob_close(blob);
            return MAPI_E_DISK_ERROR;
        }
        rc = sqlite3_blob_write(blob, chunk.data(), static_cast<int>(n), static_cast<int>(at));
        at += n;
        if (at >= size / 2 && at - n < size / 2) {
            win32::CrashPoint("localstore.stream.half");
        }
    }
    const int closed = sqlite3_blob_close(blob);
    return SqliteResult(rc != SQLITE_OK ? rc : closed);
}

HRESULT StoreDb::DeleteValue(std::uint32_t node, ULONG id) {
    NoteModified(node, PROP_TAG(PT_UNSPECIFIED, id));
    Statement q(*this, "DELETE FROM props WHERE node = ?1 AND pid = ?2");
    q.Int(1, node).Int(2, id);
    return q.Run();
}

HRESULT StoreDb::LoadRecipients(std::uint32_t message, std::vector<PropMap>* rows) {
    rows->clear();
    Statement q(*this, "SELECT row, pid, type, value FROM recipients WHERE message = ?1 ORDER BY row, pid");
    q.Int(1, message);
    std::int64_t current = -1;
    while (q.Step()) {
        if (q.ColumnInt(0) != current) {
            current = q.ColumnInt(0);
            rows->emplace_back();
        }
        StoredValue value;
        value.type = static_cast<ULONG>(q.ColumnInt(2));
        value.bytes = q.ColumnBlob(3);
        rows->back()[static_cast<ULONG>(q.ColumnInt(1))] = std::move(value);
    }
    return q.Result();
}

HRESULT StoreDb::ReplaceRecipients(std::uint32_t message, const std::vector<PropMap>& rows) {
    NoteModified(message, PR_MESSAGE_RECIPIENTS);
    {
        Statement d(*this, "DELETE FROM recipients WHERE message = ?1");
        d.Int(1, message);
        if (HRESULT hr = d.Run(); FAILED(hr)) {
            return hr;
        }
    }
    for (std::size_t row = 0; row < rows.size(); ++row) {
        for (const auto& [id, value] : rows[row]) {
            Statement q(*this, "INSERT INTO recipients(message, row, pid, type, value) VALUES(?1, ?2, ?3, ?4, ?5)");
            q.Int(1, message).Int(2, static_cast<std::int64_t>(row)).Int(3, id).Int(4, value.type);
            q.Blob(5, value.bytes.data(), value.bytes.size());
            if (HRESULT hr = q.Run(); FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

// ---- The change journal

std::vector<BYTE> EncodeJournalTags(const std::vector<ULONG>& tags) {
    std::vector<BYTE> bytes;
    bytes.reserve(tags.size() * 4);
    for (ULONG tag : tags) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<BYTE>(tag >> (8 * i)));
        }
    }
    return bytes;
}

bool DecodeJournalTags(const std::vector<BYTE>& bytes, std::vector<ULONG>* tags) {
    tags->clear();
    if (bytes.size() % 4 != 0) {
        return false;
    }
    tags->reserve(bytes.size() / 4);
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        tags->push_back(static_cast<ULONG>(bytes[at]) | (static_cast<ULONG>(bytes[at + 1]) << 8) |
                        (static_cast<ULONG>(bytes[at + 2]) << 16) | (static_cast<ULONG>(bytes[at + 3]) << 24));
    }
    return true;
}

bool StoreDb::NoteTarget(std::uint32_t node, NodeRow* row) {
    if (node == kStoreNode) {
        return false;
    }
    if (const auto found = noteIndex_.find(node); found != noteIndex_.end()) {
        const JournalEntry& note = notes_[found->second];
        row->node = node;
        row->parent = note.parent;
        row->kind = note.kind;
        return note.event != fnevObjectDeleted;
    }
    if (FAILED(Node(node, row))) {
        return false;
    }
    return row->kind == kKindFolder || (row->kind == kKindMessage && (row->flags & kNodeEmbedded) == 0);
}

void StoreDb::NoteModified(std::uint32_t node, ULONG tag) {
    NodeRow row;
    if (!NoteTarget(node, &row)) {
        return;
    }
    JournalEntry entry = ObjectChange(fnevObjectModified, node, row.parent, row.kind);
    entry.tags.push_back(tag);
    NoteEvent(entry);
}

// Coalesces per object: a change after its creation (or copy) is part of it, a creation then
// a deletion leaves nothing, and modifications in a row make one with every tag.
void StoreDb::NoteEvent(const JournalEntry& entry) {
    const auto found = noteIndex_.find(entry.node);
    if (found != noteIndex_.end()) {
        JournalEntry& last = notes_[found->second];
        const bool made = last.event == fnevObjectCreated || last.event == fnevObjectCopied;
        if (made && entry.event == fnevObjectDeleted) {
            last.event = 0;
            noteIndex_.erase(found);
            return;
        }
        if (made && (entry.event == fnevObjectModified || entry.event == fnevObjectMoved)) {
            last.parent = entry.parent;
            return;
        }
        if (last.event == fnevObjectModified && entry.event == fnevObjectModified) {
            for (ULONG tag : entry.tags) {
                if (std::find(last.tags.begin(), last.tags.end(), tag) == last.tags.end()) {
                    last.tags.push_back(tag);
                }
            }
            return;
        }
    }
    noteIndex_[entry.node] = notes_.size();
    notes_.push_back(entry);
}

HRESULT StoreDb::FlushJournal() {
    std::int64_t last = 0;
    for (const JournalEntry& note : notes_) {
        if (note.event == 0) {
            continue;
        }
        const std::vector<BYTE> tags = EncodeJournalTags(note.tags);
        Statement q(*this, "INSERT INTO journal(event, node, parent, kind, old_node, old_parent, tags)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q.Int(1, note.event).Int(2, note.node).Int(3, note.parent).Int(4, note.kind).Int(5, note.oldNode);
        q.Int(6, note.oldParent).Blob(7, tags.data(), tags.size());
        if (HRESULT hr = q.Run(); FAILED(hr)) {
            return hr;
        }
        last = sqlite3_last_insert_rowid(db_);
    }
    notes_.clear();
    noteIndex_.clear();
    if (last - journalTrimmed_ > journalKeep_ + std::min(kJournalSlack, journalKeep_)) {
        Statement trim(*this, "DELETE FROM journal WHERE seq <= ?1");
        trim.Int(1, last - journalKeep_);
        if (HRESULT hr = trim.Run(); FAILED(hr)) {
            return hr;
        }
        journalTrimmed_ = last - journalKeep_;
    }
    return S_OK;
}

HRESULT StoreDb::ReadJournal(std::int64_t after, std::size_t max, std::vector<JournalEntry>* entries,
                             std::int64_t* oldest) {
    entries->clear();
    *oldest = after + 1;
    // The oldest row comes from the same statement, so from the same snapshot of the file: read
    // apart, another process's trim in between would take rows past `after` unseen, and the gap
    // would go untold.
    Statement q(*this,
                "SELECT seq, event, node, parent, kind, old_node, old_parent, tags,"
                " (SELECT min(seq) FROM journal) FROM journal WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    q.Int(1, after).Int(2, static_cast<std::int64_t>(max));
    while (q.Step()) {
        *oldest = q.ColumnInt(8);
        JournalEntry entry;
        entry.seq = q.ColumnInt(0);
        entry.event = static_cast<ULONG>(q.ColumnInt(1));
        entry.node = static_cast<std::uint32_t>(q.ColumnInt(2));
        entry.parent = static_cast<std::uint32_t>(q.ColumnInt(3));
        entry.kind = static_cast<int>(q.ColumnInt(4));
        entry.oldNode = static_cast<std::uint32_t>(q.ColumnInt(5));
        entry.oldParent = static_cast<std::uint32_t>(q.ColumnInt(6));
        // A tag list that does not decode is left empty: the event itself still counts.
        static_cast<void>(DecodeJournalTags(q.ColumnBlob(7), &entry.tags));
        entries->push_back(std::move(entry));
    }
    return q.Result();
}

HRESULT StoreDb::LastJournalSeq(std::int64_t* seq) {
    Statement q(*this, "SELECT coalesce(max(seq), 0) FROM journal");
    if (!q.Step()) {
        return q.Result();
    }
    *seq = q.ColumnInt(0);
    return S_OK;
}

HRESULT StoreDb::DataVersion(std::int64_t* version) {
    Statement q(*this, "PRAGMA data_version");
    if (!q.Step()) {
        return q.Result();
    }
    *version = q.ColumnInt(0);
    return S_OK;
}

// ---- Search folders

namespace {
// Matches the key DeleteTree removes with its folder.
std::string SearchFoundKey(std::uint32_t folder) {
    return "search_found:" + std::to_string(folder);
}
}  // namespace

HRESULT StoreDb::Search(std::uint32_t folder, SearchRecord* record) {
    Statement q(*this, "SELECT flags, state, restriction, containers FROM searches WHERE folder = ?1");
    q.Int(1, folder);
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    record->folder = folder;
    record->flags = static_cast<ULONG>(q.ColumnInt(0));
    record->state = static_cast<ULONG>(q.ColumnInt(1));
    record->restriction = q.ColumnBlob(2);
    std::vector<ULONG> containers;
    if (!DecodeJournalTags(q.ColumnBlob(3), &containers)) {
        return MAPI_E_CORRUPT_DATA;
    }
    record->containers.assign(containers.begin(), containers.end());
    record->found.clear();
    Statement found(*this, "SELECT value FROM store_info WHERE key = ?1");
    found.Text(1, SearchFoundKey(folder));
    if (found.Step()) {
        std::vector<ULONG> nodes;
        if (!DecodeJournalTags(found.ColumnBlob(0), &nodes)) {
            return MAPI_E_CORRUPT_DATA;
        }
        record->found.assign(nodes.begin(), nodes.end());
    }
    return found.Result();
}

HRESULT StoreDb::PutSearch(const SearchRecord& record) {
    const std::vector<BYTE> containers =
        EncodeJournalTags(std::vector<ULONG>(record.containers.begin(), record.containers.end()));
    Statement q(*this, "INSERT OR REPLACE INTO searches(folder, flags, state, restriction, containers)"
                       " VALUES(?1, ?2, ?3, ?4, ?5)");
    q.Int(1, record.folder).Int(2, record.flags).Int(3, record.state);
    q.Blob(4, record.restriction.data(), record.restriction.size()).Blob(5, containers.data(), containers.size());
    if (HRESULT hr = q.Run(); FAILED(hr)) {
        return hr;
    }
    if ((record.state & SEARCH_RUNNING) != 0) {
        return DeleteInfo(SearchFoundKey(record.folder));
    }
    return PutInfo(SearchFoundKey(record.folder),
                   EncodeJournalTags(std::vector<ULONG>(record.found.begin(), record.found.end())));
}

// ---- Named properties

HRESULT StoreDb::NameToId(const NamedProp& name, bool create, ULONG* id) {
    const std::string text = name.kind == MNID_STRING ? Utf16ToUtf8(name.name) : std::string();
    const std::int64_t lid = name.kind == MNID_ID ? name.lid : 0;
    {
        Statement q(*this, "SELECT id FROM names WHERE guid = ?1 AND kind = ?2 AND lid = ?3 AND name = ?4");
        q.Blob(1, &name.guid, sizeof name.guid).Int(2, name.kind).Int(3, lid).Text(4, text);
        if (q.Step()) {
            *id = static_cast<ULONG>(q.ColumnInt(0));
            return S_OK;
        }
        if (FAILED(q.Result())) {
            return q.Result();
        }
    }
    if (!create) {
        return MAPI_E_NOT_FOUND;
    }
    Transaction tx(*this);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    Statement next(*this, "SELECT coalesce(max(id) + 1, 32768) FROM names");
    if (!next.Step()) {
        return next.Result();
    }
    const std::int64_t made = next.ColumnInt(0);
    if (made > 0xFFFE) {
        return MAPI_E_NOT_ENOUGH_RESOURCES;
    }
    Statement q(*this, "INSERT OR IGNORE INTO names(id, guid, kind, lid, name) VALUES(?1, ?2, ?3, ?4, ?5)");
    q.Int(1, made).Blob(2, &name.guid, sizeof name.guid).Int(3, name.kind).Int(4, lid).Text(5, text);
    if (HRESULT hr = q.Run(); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = tx.Commit(); FAILED(hr)) {
        return hr;
    }
    return NameToId(name, false, id);
}

HRESULT StoreDb::IdToName(ULONG id, NamedProp* name) {
    Statement q(*this, "SELECT guid, kind, lid, name FROM names WHERE id = ?1");
    q.Int(1, id);
    if (!q.Step()) {
        return FAILED(q.Result()) ? q.Result() : MAPI_E_NOT_FOUND;
    }
    const std::vector<BYTE> guid = q.ColumnBlob(0);
    if (guid.size() != sizeof name->guid) {
        return MAPI_E_CORRUPT_DATA;
    }
    std::memcpy(&name->guid, guid.data(), sizeof name->guid);
    name->kind = static_cast<ULONG>(q.ColumnInt(1));
    name->lid = static_cast<LONG>(q.ColumnInt(2));
    name->name = Utf8ToUtf16(q.ColumnText(3));
    return S_OK;
}

HRESULT StoreDb::AllNames(std::vector<std::pair<ULONG, NamedProp>>* names) {
    names->clear();
    std::vector<ULONG> ids;
    {
        Statement q(*this, "SELECT id FROM names ORDER BY id");
        while (q.Step()) {
            ids.push_back(static_cast<ULONG>(q.ColumnInt(0)));
        }
        if (FAILED(q.Result())) {
            return q.Result();
        }
    }
    for (ULONG id : ids) {
        NamedProp name;
        if (SUCCEEDED(IdToName(id, &name))) {
            names->emplace_back(id, std::move(name));
        }
    }
    return S_OK;
}

}  // namespace mapi::localstore
