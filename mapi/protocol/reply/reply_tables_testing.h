// Test support shared by the reply tests and the fuzz target (no test framework): table data as
// the back end makes it for a message's recipients or a folder's contents, and the contents-table
// row the FETCH reader writes the UID into.
#pragma once

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan::testing {

// Table data keyed by `index` (PR_ROWID for recipients, PR_INSTANCE_KEY for contents); null when
// it cannot be made.
inline ITableData* NewTableKeyedBy(ULONG index) {
    ITableData* table = nullptr;
    SizedSPropTagArray<1> columns{1, {index}};
    if (CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                    TBLTYPE_DYNAMIC, index, columns.AsTagArray(), &table) != S_OK) {
        return nullptr;
    }
    return table;
}

// The three binary columns a contents row starts with: the instance key (the UID in bytes 0-3),
// the entry id (bytes 28-31) and the record key (bytes 4-7).
struct ContentsRow {
    ContentsRow() {
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin = {sizeof(key), key};
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin = {sizeof(entryId), entryId};
        values[2].ulPropTag = PR_RECORD_KEY;
        values[2].Value.bin = {sizeof(record), record};
        row.cValues = 3;
        row.lpProps = values;
    }
    ContentsRow(const ContentsRow&) = delete;
    ContentsRow& operator=(const ContentsRow&) = delete;

    BYTE key[4] = {};
    BYTE entryId[kStoreEntryIdSize] = {};
    BYTE record[8] = {};
    SPropValue values[3] = {};
    SRow row{};
};

}  // namespace sorvan::testing
