/*
 * Builds a table from rows held in memory: CreateTable makes a table data object, the rows are put
 * into it one by one, and the caller gets a view of it, or no view if a row fails.
 */
#include "platform/mapi/host/snapshot_table.h"

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::host {

HRESULT MakeSnapshotTable(LPSPropTagArray columns, ULONG indexTag, const std::vector<std::vector<SPropValue>>& rows,
                          LPMAPITABLE* table) {
    if (table == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPTABLEDATA data = nullptr;
    if (HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                                 TBLTYPE_SNAPSHOT, indexTag, columns, &data);
        FAILED(hr)) {
        return hr;
    }
    HRESULT hr = S_OK;
    for (const std::vector<SPropValue>& values : rows) {
        // The cast is there only because SRow has a non-const pointer.
        SRow row{0, static_cast<ULONG>(values.size()), const_cast<LPSPropValue>(values.data())};
        if (hr = data->HrModifyRow(&row); FAILED(hr)) {
            break;
        }
    }
    if (SUCCEEDED(hr)) {
        hr = data->HrGetView(nullptr, nullptr, 0, table);
    }
    // Released on success and failure alike; the view keeps the data it needs.
    data->Release();
    return hr;
}

}  // namespace mapi::host
