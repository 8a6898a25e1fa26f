#include "platform/mapi/localstore/table_rows.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/mapi/host/snapshot_table.h"
#include "platform/mapi/localstore/prop_logic.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/row_comparison.h"

namespace mapi::localstore {

std::vector<BYTE> RecordKey(const MAPIUID& uid, std::uint32_t node) {
    std::vector<BYTE> key(uid.ab, uid.ab + 16);
    for (int i = 0; i < 4; ++i) {
        key.push_back(static_cast<BYTE>(node >> (8 * i)));
    }
    return key;
}

std::vector<BYTE> InstanceKey(std::uint32_t node) {
    return {static_cast<BYTE>(node), static_cast<BYTE>(node >> 8), static_cast<BYTE>(node >> 16),
            static_cast<BYTE>(node >> 24)};
}

std::uint32_t InstanceKeyNode(const SPropValue& key) {
    if (PROP_TYPE(key.ulPropTag) != PT_BINARY || key.Value.bin.cb != 4 || key.Value.bin.lpb == nullptr) {
        return 0;
    }
    const BYTE* b = key.Value.bin.lpb;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

RowBuilder::~RowBuilder() {
    for (void* block : blocks) {
        MAPIFreeBuffer(block);
    }
}

void* RowBuilder::Block() {
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(8, &block))) {
        return nullptr;
    }
    blocks.push_back(block);
    return block;
}


void RowBuilder::AddStored(std::vector<SPropValue>& row, const PropMap& props, void* block) {
    for (const auto& [id, value] : props) {
        if (value.inFile || value.spill || IsBodyProperty(id)) {
            SPropValue mark{};
            mark.ulPropTag = PROP_TAG(PT_ERROR, id);
            mark.Value.err = MAPI_E_NOT_ENOUGH_MEMORY;
            row.push_back(mark);
            columns.insert(PROP_TAG(value.type, id));
            continue;
        }
        SPropValue decoded{};
        if (SUCCEEDED(DecodeValue(PROP_TAG(value.type, id), value.bytes, block, decoded))) {
            row.push_back(decoded);
            columns.insert(decoded.ulPropTag);
        }
    }
}

void RowBuilder::AddBinary(std::vector<SPropValue>& row, ULONG tag, const std::vector<BYTE>& bytes, void* block) {
    SPropValue value{};
    if (SUCCEEDED(SetBinary(bytes, block, tag, &value))) {
        row.push_back(value);
        columns.insert(tag);
    }
}

void RowBuilder::AddLong(std::vector<SPropValue>& row, ULONG tag, LONG v) {
    SPropValue value{};
    SetLong(tag, v, &value);
    row.push_back(value);
    columns.insert(tag);
}

std::vector<ULONG> RowBuilder::Columns(std::vector<ULONG> first) const {
    for (ULONG tag : columns) {
        if (std::find(first.begin(), first.end(), tag) == first.end()) {
            first.push_back(tag);
        }
    }
    return first;
}

void RowBuilder::FillMissing(const std::vector<ULONG>& wanted) {
    for (auto& row : rows) {
        for (ULONG tag : wanted) {
            const bool has = std::any_of(row.begin(), row.end(), [&](const SPropValue& v) {
                return v.ulPropTag == tag ||
                       (PROP_ID(v.ulPropTag) == PROP_ID(tag) && mapi::table::IsMarked(v));
            });
            if (!has) {
                SPropValue missing{};
                missing.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
                missing.Value.err = MAPI_E_NOT_FOUND;
                row.push_back(missing);
            }
        }
    }
}

HRESULT RowBuilder::Make(ULONG indexTag, std::vector<ULONG> first, LPMAPITABLE* table) {
    const std::vector<ULONG> all = Columns(std::move(first));
    FillMissing(all);
    DynamicTagArray tags(all);
    return mapi::host::MakeSnapshotTable(tags.Array(), indexTag, rows, table);
}

HRESULT AddMessageRow(StoreDb& db, const NodeRow& message, RowBuilder* rows) {
    PropMap props;
    if (HRESULT hr = db.LoadRowProps(message.node, &props); FAILED(hr)) {
        return hr;
    }
    void* block = rows->Block();
    if (block == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    rows->rows.emplace_back();
    auto& row = rows->rows.back();
    rows->AddStored(row, props, block);
    rows->AddBinary(row, PR_ENTRYID, MakeEntryId(db.Uid(), message.node), block);
    rows->AddBinary(row, PR_INSTANCE_KEY, InstanceKey(message.node), block);
    rows->AddBinary(row, PR_RECORD_KEY, RecordKey(db.Uid(), message.node), block);
    rows->AddBinary(row, PR_PARENT_ENTRYID, MakeEntryId(db.Uid(), message.parent), block);
    rows->AddLong(row, PR_MESSAGE_FLAGS, static_cast<LONG>(message.flags & 0xFFFFFFFF));
    rows->AddLong(row, PR_MESSAGE_SIZE, MessageSize(props));
    rows->AddLong(row, PR_OBJECT_TYPE, MAPI_MESSAGE);
    return S_OK;
}

HRESULT AddFolderRow(StoreDb& db, const NodeRow& folder, LONG depth, RowBuilder* rows) {
    PropMap props;
    if (HRESULT hr = db.LoadProps(folder.node, &props); FAILED(hr)) {
        return hr;
    }
    void* block = rows->Block();
    if (block == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ULONG subfolders = 0;
    ULONG count = 0;
    ULONG unread = 0;
    if (HRESULT hr = db.CountChildren(folder.node, kKindFolder, 0, 0, &subfolders); FAILED(hr)) {
        return hr;
    }
    static_cast<void>(db.CountChildren(folder.node, kKindMessage, MSGFLAG_ASSOCIATED, 0, &count));
    static_cast<void>(db.CountChildren(folder.node, kKindMessage, MSGFLAG_ASSOCIATED | MSGFLAG_READ, 0, &unread));
    rows->rows.emplace_back();
    auto& row = rows->rows.back();
    rows->AddStored(row, props, block);
    rows->AddBinary(row, PR_ENTRYID, MakeEntryId(db.Uid(), folder.node), block);
    rows->AddBinary(row, PR_INSTANCE_KEY, InstanceKey(folder.node), block);
    rows->AddBinary(row, PR_RECORD_KEY, RecordKey(db.Uid(), folder.node), block);
    rows->AddBinary(row, PR_PARENT_ENTRYID, MakeEntryId(db.Uid(), folder.parent), block);
    rows->AddLong(row, PR_DEPTH, depth);
    rows->AddLong(row, PR_FOLDER_TYPE, static_cast<LONG>(folder.num));
    rows->AddLong(row, PR_CONTENT_COUNT, static_cast<LONG>(count));
    rows->AddLong(row, PR_CONTENT_UNREAD, static_cast<LONG>(unread));
    rows->AddLong(row, PR_OBJECT_TYPE, MAPI_FOLDER);
    SPropValue has{};
    SetBool(PR_SUBFOLDERS, subfolders != 0, &has);
    row.push_back(has);
    rows->columns.insert(PR_SUBFOLDERS);
    return S_OK;
}

HRESULT ReadLeftOut(StoreDb& db, std::uint32_t node, const std::vector<ULONG>& ids, bool forCaller,
                    ULONG* count, LPSPropValue* values) {
    *count = 0;
    *values = nullptr;
    std::vector<std::pair<ULONG, StoredValue>> read;
    for (ULONG id : ids) {
        StoredValue value;
        HRESULT hr = db.ReadStored(node, id, forCaller ? kInlineValueBytes : SIZE_MAX, &value);
        if (hr == MAPI_E_NOT_FOUND || (SUCCEEDED(hr) && value.inFile)) {
            continue;  // gone since the row was made, or too big to hand out
        }
        if (FAILED(hr)) {
            return hr;
        }
        read.emplace_back(id, std::move(value));
    }
    if (read.empty()) {
        return S_OK;
    }
    LPSPropValue made = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(read.size() * sizeof(SPropValue)),
                                  reinterpret_cast<LPVOID*>(&made)))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ULONG n = 0;
    for (const auto& [id, value] : read) {
        SPropValue decoded{};
        if (SUCCEEDED(DecodeValue(PROP_TAG(value.type, id), value.bytes, made, decoded))) {
            made[n++] = decoded;
        }
    }
    *count = n;
    *values = made;
    return S_OK;
}

bool MatchStored(StoreDb& db, const SRestriction* restriction, const std::vector<SPropValue>& row) {
    const SPropValue* key =
        mapi::table::FindValue(row.data(), static_cast<ULONG>(row.size()), PR_INSTANCE_KEY);
    const std::uint32_t node = key != nullptr ? InstanceKeyNode(*key) : 0;
    return mapi::table::MatchesFetching(
        restriction, mapi::table::RestrictionPropIds(restriction), row.data(), static_cast<ULONG>(row.size()),
        [&](const std::vector<ULONG>& ids, ULONG* count, LPSPropValue* values) {
            return node == 0 ? MAPI_E_NOT_FOUND : ReadLeftOut(db, node, ids, false, count, values);
        });
}

HRESULT StoredValueSource::Fetch(const SPropValue& index, const std::vector<ULONG>& ids, bool forCaller,
                                 ULONG* count, LPSPropValue* values) {
    *count = 0;
    *values = nullptr;
    const std::uint32_t node = InstanceKeyNode(index);
    std::shared_ptr<StoreDb> db = db_.lock();
    if (node == 0 || db == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    std::lock_guard lock(db->Mutex());
    return ReadLeftOut(*db, node, ids, forCaller, count, values);
}

HRESULT ContentsRows(StoreDb& db, std::uint32_t folder, bool associated, RowBuilder* rows) {
    std::vector<NodeRow> messages;
    if (HRESULT hr = db.Children(folder, kKindMessage, &messages); FAILED(hr)) {
        return hr;
    }
    for (const NodeRow& message : messages) {
        if (((message.flags & MSGFLAG_ASSOCIATED) != 0) != associated) {
            continue;
        }
        if (HRESULT hr = AddMessageRow(db, message, rows); FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT HierarchyRows(StoreDb& db, std::uint32_t folder, bool deep, RowBuilder* rows) {
    std::vector<std::pair<NodeRow, LONG>> pending;
    // A parent link edited into a loop leads back to a folder already listed (the folder itself
    // among them): each is listed once, or the walk would never end.
    std::unordered_set<std::uint32_t> listed{folder};
    std::vector<NodeRow> children;
    if (HRESULT hr = db.Children(folder, kKindFolder, &children); FAILED(hr)) {
        return hr;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        pending.emplace_back(*it, 1);
    }
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        if (!listed.insert(at.node).second) {
            continue;
        }
        if (HRESULT hr = AddFolderRow(db, at, depth, rows); FAILED(hr)) {
            return hr;
        }
        if (deep) {
            std::vector<NodeRow> below;
            if (HRESULT hr = db.Children(at.node, kKindFolder, &below); FAILED(hr)) {
                return hr;
            }
            for (auto it = below.rbegin(); it != below.rend(); ++it) {
                pending.emplace_back(*it, depth + 1);
            }
        }
    }
    return S_OK;
}

}  // namespace mapi::localstore
