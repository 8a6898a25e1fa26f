// The rows of the local store's tables as the engine's table data keeps them: a message's
// contents row, a folder's hierarchy row, and the builder that decodes stored values into them.
// Internal to the library; callers hold the StoreDb's mutex while rows are read.
//
// A table never holds a body (IsBodyProperty, whatever its size) nor a value over
// kInlineValueBytes: the row carries the table engine's mark in its place (PT_ERROR with
// MAPI_E_NOT_ENOUGH_MEMORY under the property's identifier, table_data.h) and the column set names
// the property with its own type. The live tables' views get the marked values from the file
// through a StoredValueSource: a restriction on a body (Restrict, FindRow, a live view kept current)
// compares the message's real body by the engine's rules, and a search folder's criteria are
// evaluated the same way (MatchStored). A row handed to a caller (QueryRows, a notification) carries
// the value read from the file when it has at most kInlineValueBytes; a bigger one stays
// PT_ERROR MAPI_E_NOT_ENOUGH_MEMORY, for the caller to open the message (or the property as a
// stream). Sort keys on a marked property see it as missing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/mapi/localstore/store_db.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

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
    // Adds the stored values, whole; bodies and the values that stay in the file until read (over
    // kInlineValueBytes) as marks (above), so a table never holds them in memory.
    void AddStored(std::vector<SPropValue>& row, const PropMap& props, void* block);
    void AddBinary(std::vector<SPropValue>& row, ULONG tag, const std::vector<BYTE>& bytes, void* block);
    void AddLong(std::vector<SPropValue>& row, ULONG tag, LONG v);
    // The columns: `first`, then every other tag the rows brought. Each row then names every
    // one of them (a missing one as PT_ERROR with MAPI_E_NOT_FOUND; a marked one keeps its mark).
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

// The values of the node for the property identifiers `ids`, read from the file, in one
// MAPIAllocateBuffer block (null and 0 when there are none): every size when `forCaller` is
// false, otherwise only those of at most kInlineValueBytes.
HRESULT ReadLeftOut(StoreDb& db, std::uint32_t node, const std::vector<ULONG>& ids, bool forCaller,
                    ULONG* count, LPSPropValue* values);

// Whether a row that AddMessageRow made satisfies a restriction that CheckRestriction accepted,
// its marked values read from the file (the caller holds the StoreDb's mutex).
bool MatchStored(StoreDb& db, const SRestriction* restriction, const std::vector<SPropValue>& row);

// The row value source of the live tables: ReadLeftOut under the StoreDb's mutex, for the row
// whose PR_INSTANCE_KEY is given. Once the file is closed, nothing.
class StoredValueSource final : public mapi::table::RowValueSource {
public:
    explicit StoredValueSource(std::weak_ptr<StoreDb> db) : db_(std::move(db)) {}
    [[nodiscard]] HRESULT Fetch(const SPropValue& index, const std::vector<ULONG>& ids, bool forCaller,
                                ULONG* count, LPSPropValue* values) override;

private:
    std::weak_ptr<StoreDb> db_;
};

inline const std::vector<ULONG>& ContentsFirstColumns() {
    static const std::vector<ULONG> columns{PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_FLAGS};
    return columns;
}
inline const std::vector<ULONG>& HierarchyFirstColumns() {
    static const std::vector<ULONG> columns{PR_ENTRYID, PR_INSTANCE_KEY, PR_DISPLAY_NAME_W, PR_DEPTH};
    return columns;
}

}  // namespace mapi::localstore
