// Test support shared by the reply tests and the fuzz target (no test framework): table data as
// the back end makes it for a message's recipients or a folder's contents, and the contents-table
// row the FETCH reader writes the UID into, the hierarchy row of the folder listing and the row of
// the outgoing queue.
#pragma once

#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/reply/outgoing_queue_parser.h"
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

// The caller's hierarchy row: tags and binary columns of their own.
struct HierarchyRow {
    HierarchyRow() {
        for (int i = 0; i < kListHierarchyRowCount; ++i) {
            values[i].ulPropTag = PROP_TAG(PT_LONG, 0x6700 + i);
        }
        const ULONG tags[] = {PR_INSTANCE_KEY, PR_ENTRYID,       PR_DISPLAY_NAME_W, PR_SUBFOLDERS,
                              PR_CONTENT_UNREAD, PR_CONTENT_COUNT, PR_RECORD_KEY,     PR_PARENT_ENTRYID};
        for (int i = 0; i < 8; ++i) {
            values[i].ulPropTag = tags[i];
        }
        values[16].ulPropTag = PR_ASSOC_CONTENT_COUNT;
        values[17].ulPropTag = PR_FOLDER_TYPE;
        values[19].ulPropTag = PR_ACCESS;
        values[20].ulPropTag = PROP_TAG(PT_I8, 0x6720);
        values[0].Value.bin = {8, key};
        values[1].Value.bin = {36, entry};
        values[6].Value.bin = {8, record};
        values[7].Value.bin = {36, parent};
        row.cValues = kListHierarchyRowCount;
        row.lpProps = values;
    }
    BYTE key[8] = {};
    BYTE entry[36] = {};
    BYTE record[8] = {};
    BYTE parent[36] = {};
    SPropValue values[kListHierarchyRowCount] = {};
    SRow row{};
};

// The outgoing queue's row: the UID columns, the flags, the dates; the rest filler.
struct QueueRow {
    QueueRow() {
        const ULONG tags[kOutgoingQueueRowCount] = {PR_INSTANCE_KEY,
                                                    PR_ENTRYID,
                                                    PROP_TAG(PT_LONG, 0x6702),
                                                    PROP_TAG(PT_LONG, 0x6703),
                                                    PR_MESSAGE_FLAGS,
                                                    PR_SUBMIT_FLAGS,
                                                    PROP_TAG(PT_LONG, 0x6706),
                                                    PR_CLIENT_SUBMIT_TIME,
                                                    PR_DEFERRED_DELIVERY_TIME};
        for (int i = 0; i < kOutgoingQueueRowCount; ++i) {
            values[i].ulPropTag = tags[i];
        }
        values[0].Value.bin = {4, key};
        values[1].Value.bin = {36, entry};
        row.cValues = kOutgoingQueueRowCount;
        row.lpProps = values;
    }
    BYTE key[4] = {};
    BYTE entry[36] = {};
    SPropValue values[kOutgoingQueueRowCount] = {};
    SRow row{};
};

// Reads the outgoing queue's reply from `input` (the command tagged `tag`) into `table`, as the
// back end does.
inline HRESULT ReadQueueReply(Stream* input, const char* tag, CProtocolStub* stub, ITableData* table) {
    QueueRow row;
    CFetchOutgoingQParser parser(input, tag, stub);
    return parser.Parse(0, &row.row, table);
}

}  // namespace sorvan::testing
