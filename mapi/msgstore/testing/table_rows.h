// Test support: every row of an open table view read from its start, a batch at a time, and a
// folder's long value, under the store's back-end lock (the view's table data and the folder's
// values change under that lock when pushes come).
#pragma once

#include <functional>

#include "mapi/common/backend/back_end.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan::testing {

// Calls `row` for each row of `view` in the view's order; false when the view cannot be read from
// its start.
inline bool ForEachRow(CBackEnd* backEnd, LPMAPITABLE view, const std::function<void(const SRow&)>& row) {
    CBackEnd::ScopedLock lock(backEnd);
    if (view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr) != S_OK) {
        return false;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        if (view->QueryRows(1000, 0, &rows) != S_OK || rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            return true;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            row(rows->aRow[r]);
        }
        FreeProws(rows);
    }
}

// A long property of `folder`; -1 when it has none.
inline LONG FolderLong(CBackEnd* backEnd, IMAPIFolder* folder, ULONG tag) {
    CBackEnd::ScopedLock lock(backEnd);
    SizedSPropTagArray<1> tags{1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    LONG result = -1;
    if (SUCCEEDED(folder->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 1 &&
        values[0].ulPropTag == tag) {
        result = values[0].Value.l;
    }
    MAPIFreeBuffer(values);
    return result;
}

}  // namespace sorvan::testing
