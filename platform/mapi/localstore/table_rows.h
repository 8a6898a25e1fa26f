// The rows of the local store's tables as the engine's table data keeps them: a message's
// contents row, a folder's hierarchy row, and the builder that decodes stored values into them.
// Internal to the library; callers hold the StoreDb's mutex while rows are read.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/mapi/localstore/store_db.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/prop_tags.h"

struct ITableData;

namespace mapi::localstore {

std::vector<BYTE> RecordKey(const MAPIUID& uid, std::uint32_t node);
// PR_INSTANCE_KEY of a row: the node number's 4 bytes.
std::vector<BYTE> InstanceKey(std::uint32_t node);
std::uint32_t InstanceKeyNode(const SPropValue& key);

// Rows of a table: the values decoded into one block per row, kept alive by `blocks`.
struct RowBuilder {
    std::vector<std::vector<SPropValue>> rows;
    std::vector<void*> blocks;
    std::set<ULONG> columns;

    RowBuilder() = default;
    ~RowBuilder();
    RowBuilder(const RowBuilder&) = delete;
    RowBuilder& operator=(const RowBuilder&) = delete;

    void* Block();
    // Adds the stored values, whole; those big enough to stay in the file until read (over
    // kInlineValueBytes) are left out, so a table never holds them in memory. Bodies below that
    // stay in rows: a content restriction on PR_BODY is evaluated on them.
    void AddStored(std::vector<SPropValue>& row, const PropMap& props, void* block);
    void AddBinary(std::vector<SPropValue>& row, ULONG tag, const std::vector<BYTE>& bytes, void* block);
    void AddLong(std::vector<SPropValue>& row, ULONG tag, LONG v);
    // The columns: `first`, then every other tag the rows brought. Each row then names every
    // one of them (a missing one as PT_ERROR with MAPI_E_NOT_FOUND).
    std::vector<ULONG> Columns(std::vector<ULONG> first) const;
    void FillMissing(const std::vector<ULONG>& columns);
    // A snapshot table of the rows.
    HRESULT Make(ULONG indexTag, std::vector<ULONG> first, LPMAPITABLE* table);
};

// The contents row of a message of `folder` (its own folder, or the search folder listing it).
HRESULT AddMessageRow(StoreDb& db, const NodeRow& message, RowBuilder* rows);
// The hierarchy row of a folder at `depth`.
HRESULT AddFolderRow(StoreDb& db, const NodeRow& folder, LONG depth, RowBuilder* rows);

// Every row of a contents table (normal or associated messages) and of a hierarchy table (one
// level, or every level when `deep`).
HRESULT ContentsRows(StoreDb& db, std::uint32_t folder, bool associated, RowBuilder* rows);
HRESULT HierarchyRows(StoreDb& db, std::uint32_t folder, bool deep, RowBuilder* rows);

inline const std::vector<ULONG>& ContentsFirstColumns() {
    static const std::vector<ULONG> columns{PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_FLAGS};
    return columns;
}
inline const std::vector<ULONG>& HierarchyFirstColumns() {
    static const std::vector<ULONG> columns{PR_ENTRYID, PR_INSTANCE_KEY, PR_DISPLAY_NAME_W, PR_DEPTH};
    return columns;
}

}  // namespace mapi::localstore
