#include "platform/mapi/localstore/store_changes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/mapi/host/notification_hub.h"
#include "platform/mapi/localstore/restriction_codec.h"
#include "platform/mapi/localstore/store_objects.h"
#include "platform/mapi/localstore/table_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/row_comparison.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::localstore {
namespace {

// Journal rows read per batch: a batch's rows are held in memory until told.
constexpr std::size_t kBatchRows = 1024;

struct KeyBytes {
    std::vector<BYTE> bytes;
    LPNOTIFKEY Key() { return reinterpret_cast<LPNOTIFKEY>(bytes.data()); }
};

KeyBytes NotifKey(const std::vector<BYTE>& entryId) {
    KeyBytes key;
    const ULONG size = static_cast<ULONG>(entryId.size());
    key.bytes.resize(CbNewNOTIFKEY(size));
    key.Key()->cb = size;
    std::memcpy(key.Key()->ab, entryId.data(), entryId.size());
    return key;
}

// The rows the store writes: anything else in the journal (another program's, a damaged file's)
// is not told, or a sink would get an event of a type whose parts were never filled.
bool Tellable(const JournalEntry& entry) {
    switch (entry.event) {
        case fnevObjectCreated:
        case fnevObjectDeleted:
        case fnevObjectModified:
        case fnevObjectMoved:
        case fnevObjectCopied:
        case fnevSearchComplete:
            return entry.kind == kKindFolder || entry.kind == kKindMessage;
        case fnevNewMail:
            return entry.kind == kKindMessage;
        default:
            return false;
    }
}

// A message a search folder may list: a normal one, not embedded.
bool Searchable(const NodeRow& row) {
    return row.kind == kKindMessage && (row.flags & (kNodeEmbedded | MSGFLAG_ASSOCIATED)) == 0;
}

ULONG ObjectType(int kind) {
    return kind == kKindFolder ? MAPI_FOLDER : MAPI_MESSAGE;
}

// The text of a stored message class, narrowed (classes are ASCII).
std::string ClassText(const PropMap& props) {
    const auto found = props.find(PROP_ID(PR_MESSAGE_CLASS));
    if (found == props.end()) {
        return {};
    }
    const std::vector<BYTE>& bytes = found->second.bytes;
    std::string text;
    if (found->second.type == PT_UNICODE) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text += static_cast<char>(bytes[i + 1] == 0 && bytes[i] < 0x80 ? bytes[i] : '?');
        }
    } else if (found->second.type == PT_STRING8) {
        text.assign(bytes.begin(), bytes.end());
    }
    return text;
}

}  // namespace

HRESULT SearchMatches(StoreDb& db, const SearchRecord& record, LPSRestriction* restriction,
                      std::set<std::uint32_t>* scope, RowBuilder* rows) {
    *restriction = nullptr;
    scope->clear();
    if (HRESULT hr = DecodeRestriction(record.restriction, nullptr, restriction); FAILED(hr)) {
        return hr;
    }
    for (std::uint32_t container : record.containers) {
        std::vector<NodeRow> below;
        if (FAILED(db.Subtree(container, &below)) || below.front().kind != kKindFolder) {
            continue;
        }
        for (const NodeRow& folder : below) {
            if (folder.kind == kKindFolder &&
                (folder.node == container || (record.flags & RECURSIVE_SEARCH) != 0)) {
                scope->insert(folder.node);
            }
        }
    }
    RowBuilder all;
    for (std::uint32_t folder : *scope) {
        if (HRESULT hr = ContentsRows(db, folder, false, &all); FAILED(hr)) {
            return hr;
        }
    }
    for (auto& row : all.rows) {
        if (MatchStored(db, *restriction, row)) {
            rows->rows.push_back(std::move(row));
        }
    }
    rows->blocks.insert(rows->blocks.end(), all.blocks.begin(), all.blocks.end());
    all.blocks.clear();
    rows->columns.insert(all.columns.begin(), all.columns.end());
    return S_OK;
}

struct ChangeNotifier::LiveTable {
    TableKind kind = TableKind::Contents;
    std::uint32_t folder = 0;
    LPTABLEDATA data = nullptr;
    std::vector<ULONG> columns;
    std::set<std::uint32_t> keys;  // the rows' nodes; guarded by pumpMutex_
    int views = 0;                 // guarded by tablesMutex_
    // A search folder's criteria (guarded by pumpMutex_): the restriction (a MAPI block), the
    // folders searched.
    LPSRestriction restriction = nullptr;
    std::set<std::uint32_t> scope;
    bool searching = false;

    ~LiveTable() {
        if (restriction != nullptr) {
            MAPIFreeBuffer(restriction);
        }
        if (data != nullptr) {
            data->Release();
        }
    }
};

// One batch of journal rows: what each live table is to change, and the object events.
struct ChangeNotifier::Batch {
    struct TableChange {
        std::shared_ptr<LiveTable> table;
        std::unique_ptr<RowBuilder> rows = std::make_unique<RowBuilder>();
        std::vector<std::uint32_t> gone;
    };
    std::vector<TableChange> tables;
    std::vector<JournalEntry> entries;
    std::vector<std::string> classes;   // fnevNewMail: by entry
    std::vector<ULONG> messageFlags;    // fnevNewMail: by entry
};

namespace {
struct ViewTicket {
    std::weak_ptr<ChangeNotifier> owner;
    void* table;
};
}  // namespace

HRESULT ChangeNotifier::Create(std::shared_ptr<StoreDb> db, LPMAPISUP support,
                               std::shared_ptr<ChangeNotifier>* notifier) {
    std::shared_ptr<ChangeNotifier> made(new ChangeNotifier(db, support));
    {
        DbLock lock(*db);
        if (HRESULT hr = db->LastJournalSeq(&made->told_); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db->DataVersion(&made->dataVersion_); FAILED(hr)) {
            return hr;
        }
    }
    std::weak_ptr<ChangeNotifier> weak = made;
    db->SetCommitHook([weak] {
        if (auto owner = weak.lock()) {
            owner->Pump();
        }
    });
    *notifier = std::move(made);
    return S_OK;
}

ChangeNotifier::ChangeNotifier(std::shared_ptr<StoreDb> db, LPMAPISUP support)
    : db_(std::move(db)), support_(support) {
    if (support_ == nullptr) {
        hub_ = std::make_unique<mapi::host::NotificationHub>();
    }
}

ChangeNotifier::~ChangeNotifier() {
    Stop();
}

void ChangeNotifier::Stop() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->stop = true;
    }
    watch_->wake.notify_all();
    if (watcher_.joinable()) {
        // Called on the watcher itself when a sink it told released the store's last object: the
        // round ends there, and the watcher with it.
        if (watcher_.get_id() == std::this_thread::get_id()) {
            watcher_.detach();
        } else {
            watcher_.join();
        }
    }
}

HRESULT ChangeNotifier::Advise(std::uint32_t node, ULONG mask, LPMAPIADVISESINK sink, ULONG_PTR* connection) {
    if (sink == nullptr || connection == nullptr || mask == 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    KeyBytes key = NotifKey(MakeEntryId(db_->Uid(), node));
    HRESULT hr = S_OK;
    if (support_ != nullptr) {
        hr = support_->Subscribe(key.Key(), mask, 0, sink, connection);
    } else {
        hr = hub_->Subscribe(key.Key(), mask, sink, connection);
    }
    if (SUCCEEDED(hr)) {
        ++advised_;
        Watch();
    }
    return hr;
}

HRESULT ChangeNotifier::Unadvise(ULONG_PTR connection) {
    const HRESULT hr = support_ != nullptr ? support_->Unsubscribe(connection) : hub_->Unsubscribe(connection);
    if (SUCCEEDED(hr)) {
        --advised_;
    }
    return hr;
}

bool ChangeNotifier::Drain(DWORD milliseconds) {
    return hub_ == nullptr || hub_->Drain(milliseconds);
}

void ChangeNotifier::Watch() {
    std::call_once(watching_, [this] {
        std::weak_ptr<ChangeNotifier> weak = weak_from_this();
        std::shared_ptr<WatchState> state = watch_;
        watcher_ = std::thread([weak, state] {
            std::unique_lock lock(state->mutex);
            while (!state->stop) {
                state->wake.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds));
                if (state->stop) {
                    break;
                }
                lock.unlock();
                if (auto owner = weak.lock()) {
                    std::int64_t version = 0;
                    bool moved = false;
                    {
                        std::lock_guard pump(owner->pumpMutex_);
                        {
                            std::lock_guard dbLock(owner->db_->Mutex());
                            moved = SUCCEEDED(owner->db_->DataVersion(&version)) && version != owner->dataVersion_;
                        }
                        if (moved) {
                            owner->dataVersion_ = version;
                        }
                    }
                    if (moved) {
                        owner->Pump();
                    }
                }
                lock.lock();
            }
        });
    });
}

std::vector<std::shared_ptr<ChangeNotifier::LiveTable>> ChangeNotifier::Tables() {
    std::lock_guard lock(tablesMutex_);
    std::vector<std::shared_ptr<LiveTable>> out;
    out.reserve(tables_.size());
    for (const auto& [raw, table] : tables_) {
        out.push_back(table);
    }
    return out;
}

void ChangeNotifier::ViewReleased(ULONG_PTR data, LPTABLEDATA, LPMAPITABLE) {
    std::unique_ptr<ViewTicket> ticket(reinterpret_cast<ViewTicket*>(data));
    auto owner = ticket->owner.lock();
    if (owner == nullptr) {
        return;
    }
    std::shared_ptr<LiveTable> last;
    {
        std::lock_guard lock(owner->tablesMutex_);
        const auto found = owner->tables_.find(static_cast<LiveTable*>(ticket->table));
        if (found != owner->tables_.end() && --found->second->views == 0) {
            last = std::move(found->second);
            owner->tables_.erase(found);
        }
    }
    // `last` goes here, with no lock held: the table data is released after this view's end.
}

// Every row of the table as the file has it now.
HRESULT ChangeNotifier::Build(LiveTable& table, Batch& batch) {
    Batch::TableChange change;
    change.table = nullptr;
    RowBuilder& rows = *change.rows;
    StoreDb& db = *db_;
    switch (table.kind) {
        case TableKind::Contents:
        case TableKind::Associated:
            if (HRESULT hr = ContentsRows(db, table.folder, table.kind == TableKind::Associated, &rows); FAILED(hr)) {
                return hr;
            }
            break;
        case TableKind::Hierarchy:
        case TableKind::DeepHierarchy:
            if (HRESULT hr = HierarchyRows(db, table.folder, table.kind == TableKind::DeepHierarchy, &rows);
                FAILED(hr)) {
                return hr;
            }
            break;
        case TableKind::Search: {
            if (table.restriction != nullptr) {
                MAPIFreeBuffer(table.restriction);
                table.restriction = nullptr;
            }
            table.scope.clear();
            table.searching = false;
            SearchRecord record;
            HRESULT hr = db.Search(table.folder, &record);
            if (hr == MAPI_E_NOT_FOUND) {
                break;  // no criteria yet: no rows
            }
            if (FAILED(hr)) {
                return hr;
            }
            if ((record.state & SEARCH_RUNNING) == 0) {
                // Stopped: the messages it had found, those still in the file.
                for (std::uint32_t node : record.found) {
                    NodeRow row;
                    if (hr = db.Node(node, &row); hr == MAPI_E_NOT_FOUND) {
                        continue;
                    }
                    if (FAILED(hr)) {
                        return hr;
                    }
                    if (Searchable(row)) {
                        if (hr = AddMessageRow(db, row, &rows); FAILED(hr)) {
                            return hr;
                        }
                    }
                }
                break;
            }
            if (hr = SearchMatches(db, record, &table.restriction, &table.scope, &rows); FAILED(hr)) {
                return hr;
            }
            table.searching = true;
            break;
        }
    }
    std::set<std::uint32_t> now;
    for (const auto& row : rows.rows) {
        if (const SPropValue* key = mapi::table::FindValue(row.data(), static_cast<ULONG>(row.size()), PR_INSTANCE_KEY)) {
            now.insert(InstanceKeyNode(*key));
        }
    }
    for (std::uint32_t key : table.keys) {
        if (now.count(key) == 0) {
            change.gone.push_back(key);
        }
    }
    batch.tables.push_back(std::move(change));
    return S_OK;
}

// Reads the next journal rows and what they change of each live table.
HRESULT ChangeNotifier::Read(Batch& batch, bool* more) {
    StoreDb& db = *db_;
    std::int64_t oldest = 0;
    if (HRESULT hr = db.ReadJournal(told_, kBatchRows, &batch.entries, &oldest); FAILED(hr)) {
        return hr;
    }
    *more = batch.entries.size() == kBatchRows;
    const auto tables = Tables();
    if (batch.entries.empty()) {
        return S_OK;
    }
    // Rows this connection never read were trimmed: every table is made again, their events lost.
    const bool lost = oldest > told_ + 1;
    told_ = batch.entries.back().seq;
    for (const JournalEntry& entry : batch.entries) {
        std::string cls;
        ULONG flags = 0;
        if (entry.event == fnevNewMail) {
            NodeRow row;
            PropMap props;
            if (SUCCEEDED(db.Node(entry.node, &row)) && SUCCEEDED(db.LoadProps(entry.node, &props))) {
                cls = ClassText(props);
                flags = static_cast<ULONG>(row.flags & 0xFFFFFFFF);
            }
        }
        batch.classes.push_back(cls);
        batch.messageFlags.push_back(flags);
    }
    for (const auto& table : tables) {
        bool rebuild = lost;
        std::set<std::uint32_t> messages;
        for (const JournalEntry& entry : batch.entries) {
            const bool folderEvent = entry.kind == kKindFolder;
            switch (table->kind) {
                case TableKind::Contents:
                case TableKind::Associated:
                    if (!folderEvent && (entry.parent == table->folder || entry.oldParent == table->folder)) {
                        messages.insert(entry.node);
                    }
                    break;
                case TableKind::Hierarchy:
                case TableKind::DeepHierarchy:
                    rebuild = rebuild || folderEvent || table->keys.count(entry.parent) != 0 ||
                              table->keys.count(entry.oldParent) != 0;
                    break;
                case TableKind::Search:
                    if (folderEvent) {
                        rebuild = rebuild || entry.node == table->folder || entry.event != fnevObjectModified;
                    } else {
                        messages.insert(entry.node);
                    }
                    break;
            }
        }
        if (rebuild) {
            if (HRESULT hr = Build(*table, batch); FAILED(hr)) {
                return hr;
            }
            batch.tables.back().table = table;
            continue;
        }
        if (messages.empty()) {
            continue;
        }
        Batch::TableChange change;
        change.table = table;
        for (std::uint32_t node : messages) {
            NodeRow row;
            HRESULT hr = db.Node(node, &row);
            if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
                return hr;
            }
            bool belongs = SUCCEEDED(hr) && row.kind == kKindMessage && (row.flags & kNodeEmbedded) == 0;
            if (belongs && table->kind == TableKind::Search) {
                // A stopped search takes in nothing new: the messages it had found stay, kept current.
                belongs = Searchable(row) && (table->searching ? table->scope.count(row.parent) != 0
                                                               : table->keys.count(node) != 0);
            } else if (belongs) {
                belongs = row.parent == table->folder &&
                          ((row.flags & MSGFLAG_ASSOCIATED) != 0) == (table->kind == TableKind::Associated);
            }
            if (belongs) {
                if (hr = AddMessageRow(db, row, change.rows.get()); FAILED(hr)) {
                    return hr;
                }
                if (table->kind == TableKind::Search && table->searching) {
                    auto& made = change.rows->rows.back();
                    if (!MatchStored(db, table->restriction, made)) {
                        change.rows->rows.pop_back();
                        belongs = false;
                    }
                }
            }
            if (!belongs && table->keys.count(node) != 0) {
                change.gone.push_back(node);
            }
        }
        batch.tables.push_back(std::move(change));
    }
    return S_OK;
}

void ChangeNotifier::Apply(Batch& batch) {
    for (auto& change : batch.tables) {
        LiveTable& table = *change.table;
        change.rows->FillMissing(table.columns);
        for (std::uint32_t node : change.gone) {
            const std::vector<BYTE> key = InstanceKey(node);
            SPropValue index{};
            index.ulPropTag = PR_INSTANCE_KEY;
            index.Value.bin.cb = 4;
            index.Value.bin.lpb = const_cast<LPBYTE>(key.data());
            static_cast<void>(table.data->HrDeleteRow(&index));
            table.keys.erase(node);
        }
        for (auto& values : change.rows->rows) {
            SRow row{0, static_cast<ULONG>(values.size()), values.data()};
            if (SUCCEEDED(table.data->HrModifyRow(&row))) {
                if (const SPropValue* key = mapi::table::FindValue(values.data(), row.cValues, PR_INSTANCE_KEY)) {
                    table.keys.insert(InstanceKeyNode(*key));
                }
            }
        }
    }
    if (advised_.load() <= 0) {
        return;
    }
    const MAPIUID& uid = db_->Uid();
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        const JournalEntry& entry = batch.entries[i];
        if (!Tellable(entry)) {
            continue;
        }
        std::vector<BYTE> id = MakeEntryId(uid, entry.node);
        std::vector<BYTE> parent = MakeEntryId(uid, entry.parent);
        std::vector<BYTE> oldId = MakeEntryId(uid, entry.oldNode);
        std::vector<BYTE> oldParent = MakeEntryId(uid, entry.oldParent);
        DynamicTagArray tags(entry.tags);
        NOTIFICATION n{};
        n.ulEventType = entry.event;
        if (entry.event == fnevNewMail) {
            n.info.newmail.cbEntryID = static_cast<ULONG>(id.size());
            n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(id.data());
            n.info.newmail.cbParentID = static_cast<ULONG>(parent.size());
            n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(parent.data());
            n.info.newmail.lpszMessageClass = reinterpret_cast<LPTSTR>(batch.classes[i].data());
            n.info.newmail.ulMessageFlags = batch.messageFlags[i];
        } else {
            OBJECT_NOTIFICATION& obj = n.info.obj;
            obj.cbEntryID = static_cast<ULONG>(id.size());
            obj.lpEntryID = reinterpret_cast<LPENTRYID>(id.data());
            obj.ulObjType = ObjectType(entry.kind);
            obj.cbParentID = static_cast<ULONG>(parent.size());
            obj.lpParentID = reinterpret_cast<LPENTRYID>(parent.data());
            if (entry.event == fnevObjectMoved || entry.event == fnevObjectCopied) {
                obj.cbOldID = static_cast<ULONG>(oldId.size());
                obj.lpOldID = reinterpret_cast<LPENTRYID>(oldId.data());
                obj.cbOldParentID = static_cast<ULONG>(oldParent.size());
                obj.lpOldParentID = reinterpret_cast<LPENTRYID>(oldParent.data());
            }
            if (entry.event == fnevObjectModified && !entry.tags.empty()) {
                obj.lpPropTagArray = tags.Array();
            }
        }
        // The store's key (every object), the object's own and its folder's (old and new).
        std::vector<std::uint32_t> nodes{StoreDb::kStoreNode, entry.node, entry.parent};
        if (entry.event == fnevObjectMoved) {
            nodes.push_back(entry.oldParent);
        }
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        for (std::uint32_t node : nodes) {
            KeyBytes key = NotifKey(MakeEntryId(uid, node));
            if (support_ != nullptr) {
                ULONG flags = 0;
                static_cast<void>(support_->Notify(key.Key(), 1, &n, &flags));
            } else {
                static_cast<void>(hub_->Notify(key.Key(), 1, &n));
            }
        }
    }
}

void ChangeNotifier::Pump() {
    std::lock_guard pump(pumpMutex_);
    if (pumping_) {
        return;  // a sink of this very batch committed: its rows are read when the batch ends
    }
    pumping_ = true;
    for (bool more = true; more;) {
        Batch batch;
        {
            std::lock_guard dbLock(db_->Mutex());
            // The version before the rows: a commit in between moves it again for the watcher.
            std::int64_t version = 0;
            if (SUCCEEDED(db_->DataVersion(&version))) {
                dataVersion_ = version;
            }
            if (FAILED(Read(batch, &more))) {
                // A busy or failing file: what is left is read at the next commit or poll.
                more = false;
            }
        }
        if (batch.entries.empty()) {
            break;
        }
        Apply(batch);
    }
    pumping_ = false;
}

HRESULT ChangeNotifier::OpenTable(TableKind kind, std::uint32_t folder, LPMAPITABLE* table) {
    *table = nullptr;
    std::lock_guard pump(pumpMutex_);
    if (!pumping_) {
        Pump();  // another process's commits first, so a shared table is current
    }
    std::shared_ptr<LiveTable> live;
    {
        std::lock_guard lock(tablesMutex_);
        for (const auto& [raw, existing] : tables_) {
            if (existing->kind == kind && existing->folder == folder) {
                live = existing;
                ++live->views;
                break;
            }
        }
    }
    if (live == nullptr) {
        auto made = std::make_shared<LiveTable>();
        made->kind = kind;
        made->folder = folder;
        Batch batch;
        {
            std::lock_guard dbLock(db_->Mutex());
            if (HRESULT hr = Build(*made, batch); FAILED(hr)) {
                return hr;
            }
        }
        RowBuilder& rows = *batch.tables.back().rows;
        made->columns = rows.Columns(kind == TableKind::Hierarchy || kind == TableKind::DeepHierarchy
                                         ? HierarchyFirstColumns()
                                         : ContentsFirstColumns());
        rows.FillMissing(made->columns);
        DynamicTagArray tags(made->columns);
        if (HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                     nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, tags.Array(), &made->data);
            FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = mapi::table::SetRowValueSource(made->data, std::make_shared<StoredValueSource>(db_));
            FAILED(hr)) {
            return hr;
        }
        for (auto& values : rows.rows) {
            SRow row{0, static_cast<ULONG>(values.size()), values.data()};
            if (HRESULT hr = made->data->HrModifyRow(&row); FAILED(hr)) {
                return hr;
            }
            if (const SPropValue* key = mapi::table::FindValue(values.data(), row.cValues, PR_INSTANCE_KEY)) {
                made->keys.insert(InstanceKeyNode(*key));
            }
        }
        made->views = 1;
        live = made;
        std::lock_guard lock(tablesMutex_);
        tables_[made.get()] = made;
    }
    auto* ticket = new ViewTicket{weak_from_this(), live.get()};
    if (HRESULT hr = live->data->HrGetView(nullptr, &ViewReleased, reinterpret_cast<ULONG_PTR>(ticket), table);
        FAILED(hr)) {
        ViewReleased(reinterpret_cast<ULONG_PTR>(ticket), nullptr, nullptr);
        return hr;
    }
    Watch();
    return S_OK;
}

}  // namespace mapi::localstore
